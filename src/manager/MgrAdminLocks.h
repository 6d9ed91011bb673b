// The manager's names the administrative sessions reach: the lock a writing
// configuration session holds over "conf.txt" and the time the manager last
// ignored the administrators.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

// Guards the backup definitions "conf.txt"; made by the manager's start-up,
// or by the first user that finds it null (MGR_S_CreateBackupDefinitionsLock).
extern M_SEMAPHORE_HANDLE_def* MGR_hBackupDefinitionsConfFileProtectionSemaphore;
// The time the manager last ignored the administrators (MgrMaintenance.cpp).
extern std::atomic<DWORD> MGR_dwLastTimeBriskoManagerIgnored;
// Creates the backup-definitions lock when it is missing; 1/0. Start-up only.
int MGR_S_CreateBackupDefinitionsLock(void);
