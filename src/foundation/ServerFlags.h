// The server-wide flags and the one lock that the ground floor raises or
// takes and the manager reads: the restart and dump flags, the number of
// crash-dump slots, the configuration-files lock, and the hook through which
// a message queue that passed its abort threshold reaches the manager's
// reaction. The manager registers that reaction at start-up; until it does,
// a queue's overflow is traced and nothing more happens.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Globals
// Raised by any module to make the server save its state, dump and restart;
// what the raiser wrote before is seen by the thread that restarts.
extern Published<DWORD> MGR_flResetAppliance;
// 1 once the crash filter started the dump of this process run.
extern Relaxed<DWORD> MGR_flStackDumped;
// Number of crash-dump slots kept in the repository.
extern DWORD MGR_dwMaxDumpsNumber;
// Guards the configuration files, the in-progress file and the state file
// (their reads, writes and redundant copies); created by the manager.
extern M_SEMAPHORE_HANDLE_def* MGR_hConfigurationFilesProtectionSemaphore;

// Operations
// Reaction to a queue that passed its job-abort threshold or refused a post:
// kind 0 a plain queue (MSGQ_def), 1 a priority queue (MSGQPRIORITY_def).
// 1 when a job abort was decided, else 0. Called with no queue lock held.
typedef int (*MGR_QUEUE_OVERFLOW_def)(void* pQueue, void* pMessage, int iKind);
// Registers the reaction (null unregisters); it must live for the rest of the process.
void MGR_S_RegisterQueueOverflow(MGR_QUEUE_OVERFLOW_def pfnReaction);
// Calls the registered reaction; 0 when none is registered.
int MGR_S_QueueOverflow(void* pQueue, void* pMessage, int iKind);
