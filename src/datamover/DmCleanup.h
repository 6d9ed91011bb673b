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

// Operation types asked of the cleanup before other work on a chain.
#define DM_CLEANUP_OPERATION_GENERAL 1   // the general cleanup's next step
#define DM_CLEANUP_OPERATION_SNAPSHOT 2  // a snapshot (or an erase of old continuous jobs)
#define DM_CLEANUP_OPERATION_ERASE 3
#define DM_CLEANUP_OPERATION_CATALOG 4   // a policy's catalog job (volume 0)
#define DM_CLEANUP_OPERATION_OTHER 5
#define DM_CLEANUP_DESCRIPTION_SIZE 520

// Whether an operation may run on (policy, volume) now: while no cleanup
// runs every type is allowed but type 1 while a repository is removed;
// while one runs, type 1 and 5 are refused, types 2 and 3 when it works on
// the same chain and has reached its state 5, type 4 on the same policy or
// from its state 8. On refusal the description (520 bytes, may be null)
// names the chain being cleaned. 1 allowed, 0 refused.
int DM_CLEANUP_S_IsOperationAllowed(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation,
                                    char* pszDescription);
// Starts the cleanup (consolidation) of a chain, automatic 1 from the
// general cleanup, 0 from an administrator. Until the cleanup engine lands
// the call is recorded and answers what DM_CLEANUP_S_SetInitiateResult set
// (0 and not held at first); *pflHeld says another operation holds the chain.
int DM_CLEANUP_S_InitiateCleanupOnChain(DWORD dwPolicyID, DWORD dwVolumeSignature, int flAutomatic, DWORD* pflHeld);
// Records the general cleanup's state in the state file ("Cleanup Process"
// = "On" under "Current Cleanup State") or removes it; 1 on success.
int DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(int flOn, int flTakeLock);
// The chain a running cleanup works on and its state (tests and the engine).
void DM_CLEANUP_S_SetCleanupChain(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwState);
// Tests: every operation refused, naming that chain, until called with null.
void DM_CLEANUP_S_SetOperationRefusal(const char* pszChain);
// What the chain starts of the stand-in answer, and the chains asked so far
// ("policy:volume" in hexadecimal, in order).
void DM_CLEANUP_S_SetInitiateResult(int iResult, DWORD flHeld);
int DM_CLEANUP_S_InitiateCalls(DWORD* pdwPolicies, DWORD* pdwVolumes, int iMax);
void DM_CLEANUP_S_ClearInitiateCalls(void);

// Marks the chain being cleaned for a repair job when a consolidation meets
// a block it can't read; until the cleanup engine lands every call is
// counted and answered 1.
int DM_CLEANUP_S_ScheduleRepairJob(void);
// The calls of DM_CLEANUP_S_ScheduleRepairJob so far.
DWORD DM_CLEANUP_S_RepairJobsAsked(void);

// Messages of the cleanup's queue: 1 builds a consolidation job's map (its
// data the job record).
#define DM_CLEANUP_MSG_TYPE_BUILD_BITMAP 1
// Posts a message to the cleanup's queue; until the cleanup engine lands the
// message is recorded and answered with what DM_CLEANUP_S_SetPostResult set
// (1 at first). 1 posted, 0 failed.
int DM_CLEANUP_S_PostMessage(DWORD dwType, void* pvData);
void DM_CLEANUP_S_SetPostResult(int iResult);
// Takes the oldest recorded message; 1, or 0 when none is left.
int DM_CLEANUP_S_TakePostedMessage(DWORD* pdwType, void** ppvData);
