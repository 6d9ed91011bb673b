// The manager's common header: the manager runs the job scheduler, its
// cyclic checks, the job queues and the cleanup process (each declared in its
// own header, MgrCyclic.h, MgrJobs.h, MgrCleanup.h, ...). Declared here is
// what its parts and the modules above share: the cleanup and rebuild flags,
// the job-queues lock, the count of active jobs, the reaction to overflowing
// message queues, the configuration files of the data folder (history,
// in-progress, state, policies and version files, their signatures and
// redundant copies), the repository sizes its space checks read and its
// catalogue texts. The restart and dump flags and the configuration-files
// lock, which the ground floor raises or takes, are in
// foundation/ServerFlags.h; the manager reads them there, and the service
// registers the manager's queue-overflow reaction there at start-up.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/ServerFlags.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

// Non-zero while the manager's cleanup process runs.
extern Relaxed<DWORD> MGR_flCleanUpProcessActive;
// Guards the job queues; the refresh of all protected files and the start-up
// reconciliation take it before the configuration-files lock.
extern M_SEMAPHORE_HANDLE_def* MGR_hJobQueuesProtectionSemaphore;
// Raised after every refresh of all protected files and after the start-up
// reconciliation: the files may have changed under the configuration engine.
extern std::atomic<DWORD> MGR_flFilesWereRedundentReBuildIndex;

// The manager's reaction to a queue that passed its job-abort threshold or
// refused a post (MGR_QUEUE_OVERFLOW_def): kind 0 a plain queue (MSGQ_def),
// 1 a priority queue (MSGQPRIORITY_def). 1 when a job abort was decided,
// else 0. Called with no queue lock held.
int MGR_S_MSGQResourcesExceeded(void* pQueue, void* pMessage, int iKind);

// Jobs in the job manager's active queue (snapshots, restores, ...); only
// the job manager writes it, under MGR_hJobQueuesProtectionSemaphore, as it
// inserts a job into the active queue and takes one out.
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
// From the start-up's check of the signed files on: the in-progress, state
// and policies files are signed as each write through the configuration
// engine ends.
void MGR_S_SignFilesWhenWritten(void);
// The end of the process (once the start-up found the files sound): takes
// the job-queues and configuration-files locks (waiting up to the time for
// each) and keeps them, then commits the history and signs and spreads
// every file. 1, or 0 when a lock was not free in time (nothing done).
int MGR_S_SignAndSpreadForExit(unsigned uMilliseconds);
// A data folder without an install record whose files have no ".sig" (as
// servers before signatures left it) is adopted: each such file is signed in
// place and the install record gets the markers of the files present; 1.
int MGR_S_AdoptUnsignedFiles(void);
// The start-up reconciliation of the protected files with their copies;
// returns 1 when no counted file was taken from a copy, and otherwise
// raises the reset flag and never returns (the server restarts). 0 when a
// protected file or its ".sig" is a folder or unreadable, or a damaged one
// could not be moved aside: the start stops.
int MGR_S_SyncRedundentConfigurationFiles(void);
// Before a protected file is read and written back at start-up (ahead of
// the reconciliation): the version found of a damaged one is put in
// "OldConfFiles" first, so that nothing is written over it unkept. The
// general configuration, which the operator may edit by hand, is copied
// there and taken as edited; another file is moved there. 0 when it is a
// folder or unreadable, or no copy could be kept.
int MGR_S_CheckSignedFileBeforeUse(const char* pszPath);
// Whether a protected file may be signed again during start-up: not when its
// ".sig" says it is damaged (the reconciliation deals with it).
int MGR_S_MaySignAtStartUp(const char* pszPath);
// The default sender address of the heart-beat mail: host name "@" domain.
void HEART_BEAT_S_GetDefaultSender(char* pszOut, DWORD dwSize);

// The repository's total and free size in sectors as the manager's space
// checks read them; tests may set another source.
typedef void (*MGR_REPOSITORY_SIZES_def)(QWORD* pqwTotal, QWORD* pqwFree);
void MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree);
void MGR_S_SetRepositorySizesSource(MGR_REPOSITORY_SIZES_def pfnSource);

// Registers the catalogue texts of the manager's entries (once).
void MGR_S_RegisterMessages(void);
