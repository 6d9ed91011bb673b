// The cleanup's answer to other operations until the cleanup engine lands.
#include "datamover/DmCleanup.h"

int DM_CLEANUP_S_IsOperationAllowed(DWORD, DWORD, DWORD dwOperation, char* pszDescription) {
  if (pszDescription) pszDescription[0] = 0;
  if (!DM_CLEANUP_S_IsCleanupHappening()) return 1;
  return dwOperation == 1 || dwOperation == 5 ? 0 : 1;
}
