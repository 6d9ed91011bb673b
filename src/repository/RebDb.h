// The repository location database as the infrastructure reaches it: the
// logger it writes through.
#pragma once

#include "foundation/Infrastructure.h"

// Globals
// The database's logger, null until one is set.
extern KZ_INFRASTRUCTURE::ILogger* REB_DB_piLogger;

// Operations
// Keeps the logger and says so through it; 1, or 0 for a null logger.
int REB_DB_SetLoggerFunction(KZ_INFRASTRUCTURE::ILogger* piLogger);
