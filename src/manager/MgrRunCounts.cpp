// The run counters through the state file's counter list, under the
// configuration-files lock.
#include "manager/MgrRunCounts.h"

#include "manager/MGR.h"
#include "service/State.h"

DWORD MGR_IncreaseHistoryJobCountByID(INT iActionItemID, INT iJobID, INT iDelta) {
  if (!MGR_hConfigurationFilesProtectionSemaphore) return 0;
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  DWORD old = 0;
  int found = STATE_S_UpdateCounterOfSchedJob(static_cast<DWORD>(iActionItemID), static_cast<DWORD>(iJobID), iDelta, &old);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (found) return old + static_cast<DWORD>(iDelta);
  return iDelta > 0 ? static_cast<DWORD>(iDelta) : 0;
}
