#include "repository/RebDb.h"

using namespace KZ_INFRASTRUCTURE;

ILogger* REB_DB_piLogger = nullptr;

int REB_DB_SetLoggerFunction(ILogger* piLogger) {
  if (!piLogger) return 0;
  REB_DB_piLogger = piLogger;
  REB_DB_piLogger->trace(eLogInformation, "REB_DB_SetLoggerFunction: Set logger function done");
  return 1;
}
