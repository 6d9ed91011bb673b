// The manager's names that lower modules reach upward to: the restart and
// dump flags, the configuration-files lock and the queue-overflow reaction.
// The manager proper grows here when its own subsystem lands.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Raised by any module to make the server save its state, dump and restart;
// what the raiser wrote before is seen by the thread that restarts.
extern Published<DWORD> MGR_flResetAppliance;
// 1 once the crash filter started the dump of this process run.
extern Relaxed<DWORD> MGR_flStackDumped;
// Number of crash-dump slots kept in the repository.
extern DWORD MGR_dwMaxDumpsNumber;
// Non-zero while the manager's cleanup process runs.
extern Relaxed<DWORD> MGR_flCleanUpProcessActive;
// Guards the configuration files, the in-progress file and the state file.
extern M_SEMAPHORE_HANDLE_def* MGR_hConfigurationFilesProtectionSemaphore;

// Reaction to a queue that passed its job-abort threshold or refused a post:
// kind 0 a plain queue (MSGQ_def), 1 a priority queue (MSGQPRIORITY_def).
// 1 when a job abort was decided, else 0. Called with no queue lock held.
int MGR_S_MSGQResourcesExceeded(void* pQueue, void* pMessage, int iKind);

// Configuration files (MgrConfFiles.cpp)
// Paths of the in-progress, state and policies files in the data folder,
// set when the manager starts ("" until then).
extern char szMGRInprogress[MAX_PATH * 2];
extern char szMGRState[MAX_PATH * 2];
extern char szMGRConf[MAX_PATH * 2];

// Opens the in-progress, state or policies file through the configuration
// engine's opener, under the tag that records its creation. A handle or -1.
int MGR_S_OpenHistoryEnvelop(const char* pszPath, int iOpenType, int iCheckFlag, const char* pszTag);
// Refreshes the signature file and the redundant copy of a configuration or
// state file after a change; 1 or 0.
int MGR_S_RedundantConfigurationFile(const char* pszPath, int iFlag);
// The default sender address of the heart-beat mail: host name "@" domain.
void HEART_BEAT_S_GetDefaultSender(char* pszOut, DWORD dwSize);
