/*
 * Turns a location's sanity status into one line of text: status 0 or 1 gives a plain 0, any other
 * gives the date, time, source, description and recovery advice of the failure.
 */
#include "volumes/VMReports.h"

#include "foundation/Date.h"
#include "repository/RepDb.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <cstdio>
#include <cstring>

int VM_S_CreateFailureStringForManager(char* pBuffer, CLocation* pLocation, DWORD* pdwWritten) {
  if (!pBuffer || !pLocation || !pdwWritten) {
    EVENT_LOG_TRACE(12, VM_IF, "CreateFailureStringForManager: NULL Input\n");
    return 0;
  }
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(pLocation);
  if (!rec) {
    EVENT_LOG_TRACE(12, VM_IF, "CreateFailureStringForManager: Location Params returned NULL\n");
    return 0;
  }
  const DWORD s = rec->SanityStatus;
  const size_t room = 2200;
  int n;
  if (s == 0 || s == 1) {
    n = snprintf(pBuffer, room, "\tFailureDescription\t=\t0\n");
  } else {
    // Seconds shifted to local time; the clock is cut out of them by division, so 90061 gives hour
    // 25 % 24 = 1, minute 1, second 1.
    DWORD t = GEN_CONF_S_GetTimeRepositorySanityFailed() + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load());
    char date[64] = "";
    Date_S_FormatShortDate(t, date);
    n = snprintf(pBuffer, room, "\tFailureDescription\t=\tDate:%s|Time:%2d:%2d:%2d|Source:", date,
                 static_cast<int>(t / 3600 % 24), static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
    // A negative result would move the next write before the buffer.
    if (n < 0) n = 0;
    if (s == VM_REPORT_SANITY_CHKDSK_FAILED) {
      n += snprintf(pBuffer + n, room - n,
                    "Check Disk|Description:ChkDsk operation on this Disk/Partition Failed|Recovery: Please run "
                    "recovery to Fix the Disk/Partition\n");
    } else {
      // A status past the tables has no text of its own.
      const char* problem = s - 1 < VM_REPORT_SANITY_TEXTS ? MANAGER_DEFS_szSanityProblemString[s - 1] : "";
      // Status 1 never gets here, so the lowest index used is 1. Each text is cut at 800 bytes,
      // which keeps the whole line within the 2,200.
      const char* recovery = s - 1 < VM_REPORT_SANITY_TEXTS ? MANAGER_DEFS_szSanityProblemRecoveryString[s - 1] : "";
      n += snprintf(pBuffer + n, room - n, "Routine Repository Check|Description:%.*s|Recovery:%.*s\n", 800, problem,
                    800, recovery);
    }
  }
  *pdwWritten = static_cast<DWORD>(n < 0 ? 0 : n);
  return 1;
}
