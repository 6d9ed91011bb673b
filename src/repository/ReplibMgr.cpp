#include "repository/ReplibMgr.h"

#include "repository/ReplibListMgr.h"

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

DWORD REPLIB_MGR_S_GetRepositoryType(void) { return REP_DB_GetRepositoryType(REPLIB_LISTMGR_szRepositoryName); }
