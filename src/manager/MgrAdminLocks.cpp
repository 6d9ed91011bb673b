// Defined weak until the scheduler lands with its own definitions.
#include "manager/MgrAdminLocks.h"

__attribute__((weak)) M_SEMAPHORE_HANDLE_def* MGR_hBackupDefinitionsConfFileProtectionSemaphore = nullptr;
__attribute__((weak)) Relaxed<DWORD> MGR_dwLastTimeBriskoManagerIgnored = 0;

__attribute__((weak)) int MGR_S_CreateBackupDefinitionsLock(void) {
  if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
    MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  return MGR_hBackupDefinitionsConfFileProtectionSemaphore ? 1 : 0;
}
