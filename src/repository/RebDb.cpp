/*
 * Stores the database's logger first, so its confirming line reaches the new one.
 */
#include "repository/RebDb.h"

using namespace KZ_INFRASTRUCTURE;

ILogger* REPLIB_g_piLogger = nullptr;

int REB_DB_SetLoggerFunction(ILogger* piLogger) {
  REPLIB_g_piLogger = piLogger;
  REPLIB_LOG(eLogInformation, "REB_DB_SetLoggerFunction: Set logger function done\n");
  return 1;
}
