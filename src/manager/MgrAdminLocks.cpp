// The lock itself is the manager start-up's (MgrCyclic.cpp); this makes it
// where a user or the scheduler finds it missing.
#include "manager/MgrAdminLocks.h"

int MGR_S_CreateBackupDefinitionsLock(void) {
  if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
    MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  return MGR_hBackupDefinitionsConfFileProtectionSemaphore ? 1 : 0;
}
