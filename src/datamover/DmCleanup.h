// The cleanup (consolidation) of snapshot chains. A cleanup shortens one
// chain (policy, volume): the base job is the newest snapshot kept as it is;
// the older jobs whose data is mostly no longer needed are removed, the
// blocks of the base image that lie in them are moved into a consolidation
// job (a snapshot job of sub-type 3 that copies them, or renames whole
// megablock files), which then takes the place of the newest removed job.
//
// At most one cleanup runs in the server. Its record, DM_CLEANUP_GeneralInfo,
// moves through the states below; every state change is written as one line
// of the state file (title "Current Cleanup State", subject "state"), so that
// a restart resumes (or rolls back) the cleanup where it stood. One thread,
// "DM_CLEANUP_Cyclic_Thread", reads "DM_CLEANUP_MessageQ" (8-byte messages)
// and runs the cleanup map, the stages, their rollbacks, the finish and the
// recovery (a handler registered for a stage message replaces the stage).
//
// Lock order: DM_CLEANUP_hProtectionSemaphore (guards DM_CLEANUP_GeneralInfo)
// first, then MGR_hConfigurationFilesProtectionSemaphore. Under the cleanup
// lock the job-queues lock is only tried for one second. The chain is held
// with the chain lock of operation 128 from initiation to finish.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MsgQ.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

struct JOB_RECORD_def;

// Constants: message types
#define DM_CLEANUP_MSG_TYPE_BUILD_BITMAP 1
#define DM_CLEANUP_MSG_TYPE_STAGE_1 2
#define DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_1 3
#define DM_CLEANUP_MSG_TYPE_STAGE_2 4
#define DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2 5
#define DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME 6
#define DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME 7
#define DM_CLEANUP_MSG_TYPE_STAGE_3 8
#define DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_3 9
#define DM_CLEANUP_MSG_TYPE_STAGE_4 10
#define DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN 11
#define DM_CLEANUP_RECOVER_CLEANUP_STATE 12
// Not a message type: ends the thread (DM_CLEANUP_S_Stop).
#define DM_CLEANUP_MSG_TYPE_STOP 0xFFFFFFFFu

// Constants: states (eCleanupState); 16 and 17 are not used
#define DM_CLEANUP_STATE_NONE 0
#define DM_CLEANUP_STATE_INITIATED 1
#define DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS 2
#define DM_CLEANUP_STATE_CONSOLIDATION_FINISHED 3
#define DM_CLEANUP_STATE_CONSOLIDATION_FAILED 4
#define DM_CLEANUP_STATE_STAGE_1_IN_PROGRESS 5
#define DM_CLEANUP_STATE_STAGE_1_FINISHED 6
#define DM_CLEANUP_STATE_STAGE_1_FAILED 7
#define DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS 8
#define DM_CLEANUP_STATE_STAGE_2_FINISHED 9
#define DM_CLEANUP_STATE_STAGE_2_FAILED 10
#define DM_CLEANUP_STATE_STAGE_3_IN_PROGRESS 11
#define DM_CLEANUP_STATE_STAGE_3_FINISHED 12
#define DM_CLEANUP_STATE_STAGE_3_FAILED 13
#define DM_CLEANUP_STATE_STAGE_4_IN_PROGRESS 14
#define DM_CLEANUP_STATE_STAGE_4_FINISHED 15
#define DM_CLEANUP_STATE_STAGE_2_5_RENAME_IN_PROGRESS 18
#define DM_CLEANUP_STATE_STAGE_2_5_RENAME_FINISHED 19
#define DM_CLEANUP_STATE_STAGE_2_5_RENAME_FAILED 20
#define DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME 21
#define DM_CLEANUP_STATE_LAST 21

// Constants: operation types asked of DM_CLEANUP_S_IsOperationAllowed
#define DM_CLEANUP_OPERATION_START_CLEANUP 1  // the general cleanup's next chain
#define DM_CLEANUP_OPERATION_SNAPSHOT 2       // a snapshot operation on a chain
#define DM_CLEANUP_OPERATION_RESTORE 3        // a volume or disk restore
#define DM_CLEANUP_OPERATION_CATALOG 4        // catalog work of a policy (volume ignored)
#define DM_CLEANUP_OPERATION_IDLE_TASK 5      // verification's idle check
#define DM_CLEANUP_DESCRIPTION_SIZE 520

// Constants: the queue, the thread and the state file
#define DM_CLEANUP_QUEUE_NAME "DM_CLEANUP_MessageQ"
#define DM_CLEANUP_QUEUE_INITIAL 20
#define DM_CLEANUP_QUEUE_GROWTH 50
#define DM_CLEANUP_QUEUE_MAXIMUM 2000
#define DM_CLEANUP_QUEUE_ALERT 1980
#define DM_CLEANUP_THREAD_NAME "DM_CLEANUP_Cyclic_Thread"
#define DM_CLEANUP_STATE_TITLE "Current Cleanup State"
#define DM_CLEANUP_PROCESS_SUBJECT "Cleanup Process"
#define DM_CLEANUP_STATE_SUBJECT "state"
// For crash tests: the environment variable naming a state (a number) that a
// cleanup of this process does not leave; its thread sleeps there, with the
// state written and the state's work done, until the process is killed.
#define DM_CLEANUP_HOLD_STATE_VARIABLE "QV_TEST_CLEANUP_HOLD_STATE"
// Customer-log messages.
#define DM_CLEANUP_CLOG_RESUMED 1512
#define DM_CLEANUP_CLOG_ROLLBACK_END 1513
#define DM_CLEANUP_CLOG_ROLLBACK_RETRY 1514
#define DM_CLEANUP_CLOG_CHAIN_LOCK_REFUSED 7527
#define DM_CLEANUP_CLOG_RESTART_OPEN_FILES 7528
#define DM_CLEANUP_CLOG_CHAIN_STAYS_LOCKED 7530
#define DM_CLEANUP_CLOG_TOTAL_FREED 1515
#define DM_CLEANUP_CLOG_STARTED 1516
#define DM_CLEANUP_CLOG_FINISHED 1517
#define DM_CLEANUP_CLOG_NOTHING_DONE 1518
#define DM_CLEANUP_CLOG_NO_RESTART 7529
#define DM_CLEANUP_CLOG_FAILED 7531
// Marks of the inquiry hash after the decision on a job.
#define DM_CLEANUP_INQUIRY_REMOVED (-1)
#define DM_CLEANUP_INQUIRY_RETAINED (-2)

// Records
// The running cleanup. Zeroed (both lists empty) at start-up, initiation,
// finish and whenever recovery gives up. Guarded by
// DM_CLEANUP_hProtectionSemaphore; the lists are touched only on the
// cleanup thread.
struct DM_CLEANUP_GENERAL_INFO_def {
  DWORD dwActionItemID;        // policy of the chain being cleaned
  DWORD dwVolumeSignature;     // volume of the chain
  DWORD dwConsolidationJobID;  // 0 until the map is built, and in a delete-only cleanup
  DWORD dwNewIDAfterCleanup;   // newest removed job; the consolidation job takes its ID
  DWORD dwBaseJob;             // newest snapshot kept unchanged
  DWORD eCleanupState;         // DM_CLEANUP_STATE_*; 0 no cleanup
  LIST_ENTRY sChainJobsList;       // browse records of the chain's snapshots, oldest first
  LIST_ENTRY sAdditionalJobsList;  // browse records of the dependent jobs
  DWORD flRecoveredAfterReset;
  DWORD flRollbackAndRetry;
  DWORD flDeleteOnlyCleanup;
  DWORD flChainFromCleanupList;
  DWORD dwStage1LockRetries;
  DWORD dwStage2LockRetries;
  DWORD flNothingToDo;
  DWORD dwKBFreedOnChain;
  DWORD flResetActivateOnOpenHandle;
};

// One message of the queue: the type and a data word (the consolidation
// job's record for type 1, otherwise null).
struct DM_CLEANUP_MESSAGE_def {
  DWORD dwType;
  void* pvData;
};

// The values of a state line, in the order written.
struct DM_CLEANUP_STATE_LINE_def {
  DWORD dwVolumeSignature;
  DWORD dwActionItemID;
  DWORD dwConsolidationJobID;
  DWORD dwBaseJob;
  DWORD dwNewIDAfterCleanup;
  DWORD eCleanupState;
  QWORD qwKBFreed;
  DWORD flResetActivateOnOpenHandle;
};

// A stage handler (messages 2 to 10); 1 done.
typedef int (*DM_CLEANUP_STAGE_HANDLER_def)(void);

// Globals
extern DM_CLEANUP_GENERAL_INFO_def DM_CLEANUP_GeneralInfo;
extern M_SEMAPHORE_HANDLE_def* DM_CLEANUP_hProtectionSemaphore;
extern MSGQ_def* DM_CLEANUP_MsgQ;
// 0 from DM_CLEANUP_S_Init until recovery has ended; 1 while the module was
// never started (nothing to recover).
extern Published<DWORD> DM_CLEANUP_flCleanupInitIsFinished;
// 1 while the cleanup restarts the server.
extern Relaxed<DWORD> DM_CLEANUP_flCleanupIsResettingBriskoServer;

// Operations: module
// The cleanup lock, made on first use.
M_SEMAPHORE_HANDLE_def* DM_CLEANUP_ProtectionSemaphore(void);
// The queue, the thread, the lock and the inquiry hash, then message 12
// (recovery); 1, or 0 (logged) on a fatal failure.
int DM_CLEANUP_S_Init(void);
// Ends and joins the thread (tests and a clean exit), giving up any wait of
// a recovery; the record stays. 1.
int DM_CLEANUP_S_Stop(void);
// Handles one message as the thread does; the handler's result.
int DM_CLEANUP_Dispatch(const DM_CLEANUP_MESSAGE_def* psMessage);
// Posts a message; 1 posted, 0 failed (logged).
int DM_CLEANUP_S_PostMessage(DWORD dwType, void* pvData);
// The same, due the given number of seconds from now.
int DM_CLEANUP_PostMessageDelayed(DWORD dwType, void* pvData, DWORD dwSeconds);
// Registers the handler of a stage message (2 to 10).
void DM_CLEANUP_S_RegisterStageHandler(DWORD dwType, DM_CLEANUP_STAGE_HANDLER_def pfn);

// Operations: states
// Sets the state and writes the state line; the caller holds the cleanup
// lock. A failed write is logged; 1.
int DM_CLEANUP_ChangeState(DWORD dwState);
// The same, taking the cleanup lock; 1.
int DM_CLEANUP_S_ChangeState(DWORD dwState);
// Posts the message the current state leads to (none in a state that waits);
// 1.
int DM_CLEANUP_S_Proceed(void);
// The message a state leads to, or 0 for none; a delete-only cleanup in
// state 4 leads to 2 (after its state became 3).
DWORD DM_CLEANUP_NextMessageOfState(DWORD dwState);
// What recovery makes of a persisted state; *pflRollbackAndRetry receives
// the flag it sets, *pflLockDataStage whether the chain is locked again for
// the cleanup data stage (operation 32).
DWORD DM_CLEANUP_StateAfterRestart(DWORD dwState, DWORD* pflRollbackAndRetry, DWORD* pflLockDataStage);

// Operations: a cleanup's life
// Starts a cleanup of the chain: takes its chain lock (operation 128) and
// creates the consolidation job. 1 created; 0 otherwise, *pdwBusy 1 only when
// the chain lock was not granted (the caller retries later). flFromList: the
// chain comes from the manager's list of chains waiting for cleanup.
int DM_CLEANUP_S_InitiateCleanupOnChain(DWORD dwPolicyID, DWORD dwVolumeSignature, int flFromList, DWORD* pdwBusy);
// Message 11: ends the cleanup of the chain; 1, or 0 in a state that has not
// ended.
int DM_CLEANUP_FinishCleanupOnChain(void);
// Message 12: resumes the cleanup the state file names; 1, or 0 when it gave
// up (the process indicator is then off).
int DM_CLEANUP_RecoverCleanupState(void);
// Restarts the server (sets the flags and sleeps until stopped).
void DM_CLEANUP_ResetBriskoServer(void);
// Marks the chain being cleaned for a repair job; 1 when none is cleaned.
int DM_CLEANUP_S_ScheduleRepairJob(void);

// Operations: queries
// Whether an operation of that type may run on (policy, volume) now; on
// refusal the description (DM_CLEANUP_DESCRIPTION_SIZE bytes, may be null)
// names the chain being cleaned. 1 allowed, 0 refused.
int DM_CLEANUP_S_IsOperationAllowed(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation,
                                    char* pszDescription);
// 1 while a cleanup runs (under the cleanup lock).
int DM_CLEANUP_S_IsCleanupHappening(void);
// The same without the lock (may be stale; reports only).
int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void);
int DM_CLEANUP_S_HasCleanupFinishedInitialization(void);

// Operations: the state file
// Writes "Cleanup Process" = "On" or removes it; 0 when the file cannot be
// opened or written, else the result of the copy refresh.
int DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(int flOn, int flTakeLock);
// Writes the current state line as subject "state"; 1/0 (logged).
int DM_CLEANUP_WriteCleanupStateToFile(int flTakeLock);
// Removes the subject "state", under the configuration-files lock; 1/0.
int DM_CLEANUP_RemoveCleanupStateFromFile(void);
// Formats the state line of the values.
void DM_CLEANUP_FormatStateLine(const DM_CLEANUP_STATE_LINE_def* psLine, char* pszOut, DWORD dwSize);
// Parses a state line (at most dwLength bytes, a NUL ends it earlier): the
// number of values read, 7 or 8, or 0 for a line of another shape (fewer or
// more values, a malformed or out-of-range number, anything after the last).
int DM_CLEANUP_ParseStateLine(const char* pszLine, DWORD dwLength, DM_CLEANUP_STATE_LINE_def* psOut);

// Operations: the cleanup map (DmCleanupMap.cpp)
// Picks the base job of the chain in DM_CLEANUP_GeneralInfo and creates the
// consolidation job; 1 created.
int DM_CLEANUP_StartConsolidationJob(void);
// Message 1: decides the removed jobs and writes the consolidation job's
// block map, then starts its copy; 1, or 0 when the job is to be aborted
// (DM_CLEANUP_GeneralInfo.flNothingToDo 1 when nothing was worth doing).
int DM_CLEANUP_BuildCleanUpMAP(JOB_RECORD_def* psJob);
int DM_CLEANUP_WriteCleanUpInfoToHistory(DWORD dwJobID, int flInvalidate, DWORD dwDeletedBy);
int DM_CLEANUP_IsJobMarkedForDeletion(DWORD dwJobID);
// Re-marks 0xAFFA every 0xDEAD record of the chain list whose history does
// not name the consolidation job in "To be deleted by"; 1.
int DM_CLEANUP_CrossDeadJobListWithHistory(void);
// Returns both job lists' records to the browse pool.
void DM_CLEANUP_FreeJobLists(void);
// The inquiry hash (cleanup thread only).
int DM_CLEANUP_IncrementBitmapInquiryBlockCountForJob(DWORD dwJobID);
int DM_CLEANUP_GetBitmapInquiryBlockCountForJob(DWORD dwJobID, INT* piCount);
int DM_CLEANUP_MarkBitmapInquiryJobAsDelete(DWORD dwJobID, int flRemoved);
int DM_CLEANUP_GetBitmapInquiryJobMark(DWORD dwJobID, int* pflRemoved);
void DM_CLEANUP_ResetBitmapInquiryBlockCountHash(void);

// Operations: the stages (DmCleanupStages.cpp). Each runs on the cleanup
// thread, enters its in-progress state and ends in its finished or failed
// state, then proceeds; C is the consolidation job, N the new ID, B the base.
int DM_CLEANUP_CleanupStage1(void);
int DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation(void);
int DM_CLEANUP_CleanupStage2(void);
int DM_CLEANUP_SwitchControlFiles(void);
int DM_CLEANUP_SwitchControlFilesJob(DWORD dwJobID);
int DM_CLEANUP_CleanupStage2_5_Rename(void);
int DM_CLEANUP_PerformRenameOnMegablock(DWORD dwFromJob, DWORD dwToJob, DWORD dwMegablock);
// Moves one file (names relative to the location's physical root) on one
// location; *pflFound 1 when it was found at either place. 1, or 0 when the
// move failed or the file is at both places (a repair job is scheduled).
int DM_CLEANUP_CheckAndRenameOnLocation(const char* pszFrom, const char* pszTo, const char* pszLocationRoot,
                                        int* pflFound);
int DM_CLEANUP_CleanupStage3(void);
// 1 switched, 0 failed, -1 when it restarted the server to release N's
// folder (state 9 written; the stage then changes nothing more).
int DM_CLEANUP_SwitchConsolidationJobWithOldJob(DWORD dwSizeKB, const char* pszLocationSizes);
int DM_CLEANUP_SetConsolidationJobNewType(DWORD dwSizeKB);
int DM_CLEANUP_CleanupStage4(void);
int DM_CLEANUP_DeleteAdditionalJobs(int* pflCatalogDeleted);
int DM_CLEANUP_CleanOldControlFiles(void);
int DM_CLEANUP_CleanOldControlFilesJob(DWORD dwJobID);
int DM_CLEANUP_RemoveCatalogLinks(void);
int DM_CLEANUP_RemoveCatalogLinksJob(DWORD dwJobID);
// Rollbacks (messages 3, 5, 7, 9).
int DM_CLEANUP_RollbackStage1(void);
int DM_CLEANUP_RollbackStage1Job(DWORD dwJobID);
int DM_CLEANUP_RollbackStage2(void);
int DM_CLEANUP_RollbackStage2Job(DWORD dwJobID);
int DM_CLEANUP_RollbackStage2_5_Rename(void);
int DM_CLEANUP_RollbackStage3(void);
// In every regular file "X" + from of the folder: X + mid becomes X + to,
// then X + from becomes X + mid; no rename replaces a file. 1 or 0.
int DM_CLEANUP_S_SwapFilesByTypeOverRepository(const char* pszFolder, const char* pszFrom, const char* pszMid,
                                               const char* pszTo);
// The last two components of a path (job folder and file name), or null.
const char* DM_CLEANUP_GetPathLogicalFileName(const char* pszPath);
// The built-in stage of a message (2 to 10), or null.
DM_CLEANUP_STAGE_HANDLER_def DM_CLEANUP_StageOfMessage(DWORD dwType);
// Test hooks of the stages: the wait after a disaster-recovery copy, the
// job-queue lock's try, and a failure injected into the rename of the
// consolidation job's folder (stage 3) or the removal of N's folder.
void DM_CLEANUP_S_SetStageWaits(DWORD dwDrWaitMs, DWORD dwJobQueueTryMs);
void DM_CLEANUP_S_InjectStage3Failure(int flFailFolderRename, int flFailRemoveNewFolder);

// Test hooks: put the record in a state without running a cleanup.
// SetCleanupHappening(1) enters state 1 on chain (0, 0) when no cleanup
// runs, (0) zeroes the record; SetCleanupChain names the chain and state.
void DM_CLEANUP_S_SetCleanupHappening(int flHappening);
void DM_CLEANUP_S_SetCleanupChain(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwState);
// Makes every post fail (0) or work again (1).
void DM_CLEANUP_S_SetPostResult(int iResult);
// Creates the queue alone (no thread), so that posts stay there to be seen.
int DM_CLEANUP_S_CreateQueue(void);
// Takes the oldest message of the queue without waiting; 1, or 0 when none.
int DM_CLEANUP_S_TakePostedMessage(DWORD* pdwType, void** ppvData);
