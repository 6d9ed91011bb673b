// Relocation of a repository location's jobs: when a location is removed
// with its data kept, its job folders move to the other locations before it
// goes. One task per location runs on a thread of its own
// ("tReolcationTask_%d") while the requester waits for it; the task runs
// passes, each into one target location chosen from the locations sorted by
// free space, until everything that belongs to a job of the location has
// moved, a few complete passes still leave something behind, or too many
// passes failed in a row.
//
// What moves: every file at the location's root but its signature file, and
// every root folder "JOB<n>" (or "Mirror<n>", compared without regard to
// case) of a job n whose location list names the location. A moved job's
// location list names the target instead, and its per-location sizes are
// counted again. The deduplicating store's data ("sn_data") and its
// access-test file never move; a location holding the store's data is not
// relocated, since every deduplicated file's chunks live there.
//
// Lock order: DDLM_RELOCATION_hRelocationListSemaphore and
// DDLM_RELOCATION_hDataProtectSemaphore are each held only for short list
// and counter updates, never while copying, and nothing is locked under them.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/QuelmThread.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define DDLM_RELOCATION_PATH_SIZE 520
#define DDLM_RELOCATION_THREAD_STACK_SIZE 65536u
#define DDLM_RELOCATION_MAX_FAILED_PASSES 20
#define DDLM_RELOCATION_MAX_COMPLETE_PASSES 5
#define DDLM_RELOCATION_PAUSE_AFTER_SECONDS 10000u
#define DDLM_RELOCATION_PAUSE_MS 50u
// Task states: then the result of the last pass.
#define DDLM_RELOCATION_STATE_CREATED 1u
#define DDLM_RELOCATION_STATE_RUNNING 2u
#define DDLM_RELOCATION_PASS_COMPLETE 3
#define DDLM_RELOCATION_PASS_PARTIAL 4
#define DDLM_RELOCATION_PASS_FAILED 5
// Customer-log entries: a pass starts (allowance in GB, source path); the
// location was emptied (source path).
#define DDLM_RELOCATION_MSG_PASS_STARTED 1525
#define DDLM_RELOCATION_MSG_COMPLETED 1526
#define DDLM_RELOCATION_SIGNATURE_FILE "KZSignature.txt"

// Records
// One running relocation, a chunk of DDLM_RELOCATION_sRelocationTaskMemPool,
// in DDLM_RELOCATION_sRelocationTaskList while its thread runs. Only the task
// thread writes it after it is listed; the requester reads the result cell
// after the wake-up.
struct DDLM_RELOCATION_TASK_def {
  LIST_ENTRY sLink;
  char szSourcePath[DDLM_RELOCATION_PATH_SIZE];
  char szTargetPath[DDLM_RELOCATION_PATH_SIZE];
  DWORD dwSourceLocationID;
  DWORD dwTargetLocationID;
  DWORD dwStartTime;
  ULONGLONG qwAllowance;
  ULONGLONG qwMoved;
  ULONGLONG qwRate;  // bytes a day; all bits set: no limit
  DWORD dwState;
  DWORD flKeepSourceLocked;  // the caller locked the source and unlocks it itself
  M_SEMAPHORE_HANDLE_def* hWakeUp;
  int* piResult;
};

typedef HANDLE (*DDLM_RELOCATION_THREAD_START_def)(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize,
                                                   void* pArg, int iPriority);

// Globals
// Guards DDLM_RELOCATION_sRelocationTaskList and
// DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening's changes.
extern M_SEMAPHORE_HANDLE_def* DDLM_RELOCATION_hRelocationListSemaphore;
extern LIST_ENTRY DDLM_RELOCATION_sRelocationTaskList;
extern MEM_POOL_def DDLM_RELOCATION_sRelocationTaskMemPool;
// The passes copying now (read without the lock by the status indications).
extern Relaxed<DWORD> DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening;
// Guards DDLM_RELOCATION_dwCounterOfThread.
extern M_SEMAPHORE_HANDLE_def* DDLM_RELOCATION_hDataProtectSemaphore;
extern DWORD DDLM_RELOCATION_dwCounterOfThread;
// How a task's thread is started (QUELM_WIN_CreateThread; tests make it fail).
extern Relaxed<DDLM_RELOCATION_THREAD_START_def> DDLM_RELOCATION_pfnStartThread;

// Operations
// Start-up step: the task list, its locks and pool; 1, or 0 (traced). A
// second call finds them made.
int DDLM_S_Init(void);
// Lifetime checks of locations belong to the long-term edition: 1.
int DDLM_S_CheckAndStartRelocation(void);
// Moves the location's jobs to the other locations and waits for the end:
// 1 when every job folder moved, 0 otherwise (also when the location is
// being relocated already, holds the deduplicated store's data, or its task
// cannot start). flAlreadyLocked: the caller locked the location and keeps
// it locked until it unlocks it itself; otherwise the task unlocks it at its
// end. The rate words are accepted and not limited.
int DDLM_RELOCATION_S_Relocate(DWORD dwLocationID, DWORD dwRateLow, DWORD dwRateHigh, int flAlreadyLocked,
                               int flWait);

// The parts (also for tests)
// The job number of a folder path's last component "job<n>" (role 1) or
// "Mirror<n>" (role 2), letter case aside; 1, or 0 when it names none.
int GetJobOrMirrorNumberFromPath(const char* pszPath, DWORD* pdwNumber, DWORD* pdwMirror);
// 1 when job n's location list names the location in the role (mirror 1:
// role 2, else role 1).
int IsJobInLocation(DWORD dwJobID, DWORD dwLocationID, DWORD flMirror);
// Bytes of every file below the folder (ending in a separator); with
// flTopLevel the signature file directly in it is left out.
ULONGLONG GetDirectorySize(const char* pszFolder, int flTopLevel);
