// The manager's names that lower modules reach upward to: the restart and
// dump flags, the configuration-files lock and the queue-overflow reaction.
// The manager proper grows here when its own subsystem lands.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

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
// Guards the job queues; the refresh of all protected files and the start-up
// reconciliation take it before the configuration-files lock.
extern M_SEMAPHORE_HANDLE_def* MGR_hJobQueuesProtectionSemaphore;
// Raised after every refresh of all protected files and after the start-up
// reconciliation: the files may have changed under the configuration engine.
extern std::atomic<DWORD> MGR_flFilesWereRedundentReBuildIndex;

// Reaction to a queue that passed its job-abort threshold or refused a post:
// kind 0 a plain queue (MSGQ_def), 1 a priority queue (MSGQPRIORITY_def).
// 1 when a job abort was decided, else 0. Called with no queue lock held.
int MGR_S_MSGQResourcesExceeded(void* pQueue, void* pMessage, int iKind);

// Jobs running now (snapshots, restores, ...), counted by the job module
// once it lands; until then set by tests.
extern Relaxed<DWORD> MGR_dwNumberOfActiveJobs;
// 1 when no job is active and the volume manager is not updating.
int MGR_S_IsSystemInIdleState(void);

// Configuration files (MgrConfFiles.cpp)
// Paths of the history, in-progress, state, policies and version files in
// the data folder, set when the manager starts ("" until then).
extern char szMGRHistory[MAX_PATH * 2];
extern char szMGRInprogress[MAX_PATH * 2];
extern char szMGRState[MAX_PATH * 2];
extern char szMGRConf[MAX_PATH * 2];
extern char szMGRKZVersionFile[MAX_PATH * 2];

// The install record "install.txt" of the data folder: markers appended
// without separators, present when found in the record's first 519 bytes.
#define MGR_INSTALL_FILE_NAME "install.txt"
#define MGR_INSTALL_READ_SIZE 519
#define MGR_VERSION_FILE_NAME "KZVersion.txt"
// 1 when the marker is recorded or the record cannot be read (every marker
// then counts as present), 0 when it is absent.
int MGR_S_CheckInstallTxt(const char* pszMarker);
// Appends the marker; 1, or 0 when the record cannot be opened or written.
int MGR_S_SetInstallTxt(const char* pszMarker);
// Empties the install record.
void MGR_S_ResetInstallTxt(void);
// The guarded open of the in-progress, state and policies files: a file
// whose marker is recorded is never created again (open-or-create becomes
// open-existing); a file opened without its marker gets it. A handle or -1.
int MGR_S_OpenHistoryEnvelop(const char* pszPath, int iOpenType, int iCheckFlag, const char* pszTag);
// Opens (creating when allowed) one of the three files, gives a new
// policies file its three counters and a file without a signature its
// ".sig"; 0 only when the file must be opened and cannot be.
int MGR_ValidateConfigFile(const char* pszPath);
// Start-up: validates the in-progress, state and policies files under the
// configuration-files lock; 1 when all three validate. Nothing to do (1)
// while no repository is defined; on failure customer-log 7504 is added.
int MGR_S_ValidateHistory(void);
// Writes the build's version into "KZVersion.txt" and re-signs and spreads
// it; 1, or 0 (traced).
int MGR_S_UpdateVersionInVersionFile(void);
// The reset-information check run before the history conversion: 1 when
// nothing is pending (no scheduler state is kept yet).
int MGR_ResetInformation(void);
// Refreshes the signature file (iFlag 1) and the redundant copies of a
// configuration or state file after a change; 1 or 0.
int MGR_S_RedundantConfigurationFile(const char* pszPath, int iFlag);
// Refreshes every protected file (the history through its database's commit
// when it is open; the version file always re-signed); 1.
int MGR_S_RedundentConfigurationFiles(int iSign);
// The start-up step: MGR_S_RedundentConfigurationFiles(1).
int MGR_S_RedundentConfigurationFilesStep(void);
// A data folder without an install record whose files have no ".sig" (as
// servers before signatures left it) is adopted: each such file is signed in
// place and the install record gets the markers of the files present; 1.
int MGR_S_AdoptUnsignedFiles(void);
// The start-up reconciliation of the protected files with their copies;
// returns 1 when no counted file was taken from a copy, and otherwise
// raises the reset flag and never returns (the server restarts).
int MGR_S_SyncRedundentConfigurationFiles(void);
// The default sender address of the heart-beat mail: host name "@" domain.
void HEART_BEAT_S_GetDefaultSender(char* pszOut, DWORD dwSize);

// The repository's total and free size in sectors as the manager's space
// checks read them; tests may set another source.
typedef void (*MGR_REPOSITORY_SIZES_def)(QWORD* pqwTotal, QWORD* pqwFree);
void MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree);
void MGR_S_SetRepositorySizesSource(MGR_REPOSITORY_SIZES_def pfnSource);

// Registers the catalogue texts of the manager's entries (once).
void MGR_S_RegisterMessages(void);
