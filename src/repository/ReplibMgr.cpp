#include "repository/ReplibMgr.h"

#include "service/EventLog.h"

Relaxed<DWORD> flInProgress = 0;
Relaxed<DWORD> REPLIB_MGR_eLimitedModeReason = 0;
Relaxed<DWORD> REPLIB_MGR_dwFilterDriverVersion = REPLIB_MGR_ACCEPTED_DRIVER_VERSION;
Relaxed<DWORD> REP_MGR_flIsRecoveryHappening = 0;
Relaxed<DWORD> REP_MGR_eCurrentLongOperationState = 0;
const char* const REP_MGR_szLongOperationStateAsString[REP_MGR_LONG_OPERATIONS] = {
    "",
    "Optimizing disk performance",
    "Taking repository",
    "Removing repository",
    "Managing repository",
    "Checking repository",
    "Restoring disk",
    "Rebuilding Repository",
    "Performing Recovery",
    "Performing Auto-Verification",
};

void REPLIB_MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree) {
  if (pqwTotal) *pqwTotal = ~0ull;
  if (pqwFree) *pqwFree = ~0ull;
}

int VNTLGetStatistics(VNTL_STATISTICS_def* psStatistics) {
  (void)psStatistics;
  EVENT_LOG_TRACE(14, REP, "VNTLGetStatistics: VNTL not initialized. repository is set to null.\n");
  return 0;
}
