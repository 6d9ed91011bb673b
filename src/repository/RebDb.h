// The logger of the location database: the C interface (RepDb.h) and the
// repository objects (Repository.h) write their lines through it.
#pragma once

#include "foundation/Infrastructure.h"

// Globals
// The location database's logger; null (nothing logged) until one is set.
extern KZ_INFRASTRUCTURE::ILogger* REPLIB_g_piLogger;

// Operations
// Keeps the logger (null switches logging off) and, with one, says so through
// it; 1.
int REB_DB_SetLoggerFunction(KZ_INFRASTRUCTURE::ILogger* piLogger);

// Writes one line through the logger when one is set.
#define REPLIB_LOG(severity, ...)                                          \
  do {                                                                     \
    if (KZ_INFRASTRUCTURE::ILogger* piLog__ = REPLIB_g_piLogger)           \
      piLog__->trace(KZ_INFRASTRUCTURE::severity, __VA_ARGS__);            \
  } while (0)
