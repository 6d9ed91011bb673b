// The data mover's cleanup state as the status indications read it, until
// the cleanup (consolidation) engine lands here.
#pragma once

#include "platform/WinTypes.h"

// Operations
// 1 while a cleanup job runs in the data mover, else 0; no lock.
int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void);
// 1 once the cleanup module has reloaded its persisted state after start-up.
int DM_CLEANUP_S_HasCleanupFinishedInitialization(void);
// Moves the running cleanup to a state; 1 (no cleanup runs yet).
int DM_CLEANUP_S_ChangeState(DWORD dwState);
// Lets a waiting cleanup go on after a job ended; 1 (no cleanup runs yet).
int DM_CLEANUP_S_Proceed(void);
// 1 while a cleanup runs (read by the repository manager before a removal).
int DM_CLEANUP_S_IsCleanupHappening(void);
// Sets what DM_CLEANUP_S_IsCleanupHappening answers until the cleanup engine lands.
void DM_CLEANUP_S_SetCleanupHappening(int flHappening);
// Marks the chain being cleaned for a repair job when a consolidation meets
// a block it can't read; until the cleanup engine lands every call is
// counted and answered 1.
int DM_CLEANUP_S_ScheduleRepairJob(void);
// The calls of DM_CLEANUP_S_ScheduleRepairJob so far.
DWORD DM_CLEANUP_S_RepairJobsAsked(void);

#define DM_CLEANUP_DESCRIPTION_SIZE 520

// Whether an operation may run on (policy, volume) now: type 1 the start of
// a cleanup, 2 a snapshot, 3 a restore, 4 a catalog job, 5 idle work. On
// refusal the description (520 bytes, may be null) names the chain being
// cleaned. 1 allowed, 0 refused.
int DM_CLEANUP_S_IsOperationAllowed(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation,
                                    char* pszDescription);
// Until the cleanup engine lands every operation is allowed unless a test
// made the answer a refusal naming a chain (empty: allowed again).
void DM_CLEANUP_S_SetOperationRefusal(const char* pszChain);
