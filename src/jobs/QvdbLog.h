// The history database's trace: every class logs through the class-wide
// logger set by CDBAccess::Init (nothing is written before it is set).
#pragma once

#include "jobs/Qvdb.h"

#define QVDB_LOG(severity, ...)                                                              \
  do {                                                                                       \
    if (CDBAccess::QVDB_piLogger) CDBAccess::QVDB_piLogger->trace((severity), __VA_ARGS__); \
  } while (0)
