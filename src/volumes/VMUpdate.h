// The volume manager's update state, as far as the modules built so far
// need it: the rebuild lock and its counted suspension, the database lock and
// validity flag that the sector mapping checks, and the update flag read by
// the status indications and the redundant copies of the configuration
// files. The rebuild cycle itself grows here with the volume manager's update.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

// Globals
// Non-zero while the volume database is being updated.
extern Relaxed<DWORD> VM_flInUpdating;
extern std::atomic<DWORD> VM_flDelayedSpreadFilesInRepository;  // a location was added: spread the configuration files
// Held by a rebuild from start to end, and by suspenders of rebuilds.
extern M_SEMAPHORE_HANDLE_def* VM_hInVMUpdateProtectionSemaphore;
// Guards VM_flDataBaseIsValid; the mapping operations hold it while they read.
extern M_SEMAPHORE_HANDLE_def* VM_hDBProtectionSemaphore;
// 1 when the database is connected and signed.
extern std::atomic<DWORD> VM_flDataBaseIsValid;

// Operations
// Creates the two locks; 1/0 (a second call returns 1).
int VM_UPDATE_S_InitLocks(void);
// A counted suspension of rebuilds: the first suspender takes the update
// lock, the last resume gives it back; both do nothing before start-up has
// completed.
void VM_S_SuspendUpdate(void);
void VM_S_ResumeUpdate(void);
