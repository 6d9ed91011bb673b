// The manager's names the administrative sessions reach until the scheduler
// lands: the lock a writing configuration session holds over "conf.txt" and
// the time the manager last ignored the administrators.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Guards the backup definitions "conf.txt"; created by the first user that
// finds it null (MGR_S_CreateBackupDefinitionsLock).
extern M_SEMAPHORE_HANDLE_def* MGR_hBackupDefinitionsConfFileProtectionSemaphore;
extern Relaxed<DWORD> MGR_dwLastTimeBriskoManagerIgnored;
// Creates the backup-definitions lock when it is missing; 1/0. Start-up only.
int MGR_S_CreateBackupDefinitionsLock(void);
