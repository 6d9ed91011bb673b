// Job creation and control: JOB_S_Add turns a job text into a running job;
// abort, suspend and resume; the relevant agents of a job and the questions
// about active jobs; the chain repair marks and each run's result per chain.
//
// Locking: the caller of JOB_S_Add, of the "WithoutTakingSemaphore" forms and
// of every operation with a take-lock flag of 0 holds
// MGR_hJobQueuesProtectionSemaphore; the others take it themselves.
#pragma once

#include "platform/WinTypes.h"

#include <cstdarg>

struct JOB_RECORD_def;
struct MGR_ACTION_ITEM_def;
struct SECURITY_SID_def;

// Constants
#define JOB_PLACEHOLDER_ID 0xABBBBBBAu
#define JOB_MAX_OUTSTANDING_READS 20
#define JOB_RESCAN_INTERVAL_SECONDS 3600
#define JOB_RESTORE_AGENT_ATTEMPTS 60
#define JOB_DISK_RESTORE_NAME "Disk_Restore"
#define JOB_NJC_MARK " [NJC]"
// Data-mover commands.
#define DM_EXECUTION_JOB_JOB_INITIALIZE 0x100u
#define DM_EXECUTION_JOB_JOB_ABORT 0x103u
#define DM_EXECUTION_JOB_SNAPSHOT_FINILIZE 0x201u
#define DM_EXECUTION_JOB_SNAPSHOT_PAUSE 0x209u
#define DM_EXECUTION_JOB_SNAPSHOT_RESUME 0x210u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK 0x601u
// Customer-log entries and job events.
#define JOB_CLOG_VOLUME_IN_USE 1061
#define JOB_CLOG_PARALLEL_FULLS 5505
#define JOB_CLOG_VOLUME_NOT_FOUND 5506
#define JOB_CLOG_AGENT_UPDATING 5507
#define JOB_CLOG_RESTORE_AGENT_UPDATING 5508
#define JOB_EVENT_NJC_DIFFERENTIAL 1022
#define JOB_EVENT_NJC_FULL 1023
#define JOB_EVENT_ABORTED 1056
#define JOB_EVENT_RESUMED 1058
#define JOB_EVENT_UNCERTAIN 7069
#define JOB_CLOG_REPAIR_CHAIN_1 7550
#define JOB_CLOG_REPAIR_CHAIN_2 7551
#define JOB_CLOG_REPAIR_CHAIN_3 7552
#define JOB_CLOG_REPAIR_MARK_FAILED 7526
#define JOB_NEEDS_REPAIR_VALUE "Needs repair"
#define JOB_UNCERTAIN_VALUE "Uncertain"
// The abort reason of a general abort.
#define JOB_ABORT_REASON_GENERAL 0

// Globals
// The check of a login's rights to restore job S to the destination named:
// 1 allowed, 0 failed, 2 denied; *piKeepContext 0 when the job needs no
// destination checks (the login context is then freed). Tests may replace it.
typedef int (*JOB_RESTORE_RIGHTS_CHECK_def)(DWORD dwSnapshotJob, const char* pszDestination, DWORD dwArgument1,
                                            DWORD dwArgument2, INT* piKeepContext);
extern JOB_RESTORE_RIGHTS_CHECK_def JOB_pfnCheckRestoreRights;
// Seconds a disk restore waits for an updating agent (tests shorten it).
extern DWORD JOB_dwDiskRestoreWaitMs;

// Operations: creation (JobAdd.cpp)
// Registers the catalogue texts of job creation and control (once).
void JOB_RegisterControlMessages(void);
// Creates and starts a job of type 1, 2 or 3 from its text; the caller holds
// the job-queues lock. A restore's login context passes to the job on success
// and is freed on refusal. 1 created (or, for a restore, nothing to restore),
// 0 refused.
int JOB_S_Add(DWORD dwType, const char* pszText, MGR_ACTION_ITEM_def* psPolicy, int flLock,
              SECURITY_SID_def* psLogin = nullptr);
// Reads a snapshot text's tail into the job (IDs, names, mount path); 1, or
// 0 for a malformed tail. Cuts " [NJC]" off the text first (*pflNJC set).
int JOB_ParseSnapshotTail(JOB_RECORD_def* psJob, const char* pszText, int* pflNJC);
void JOB_SearchinKnownVolumes(JOB_RECORD_def* psJob, DWORD dwSignature);
// A restore's destination volume into the job (psTargetVolumeInfo), as
// JOB_SearchinKnownVolumes. A rebuild of the volume database unbinds the
// volumes it rebuilds until it binds them again, so a destination missed
// while one runs is looked up again when it ends (waited for at most
// JOB_dwRestoreRebuildWaitMs, the job-queues lock given meanwhile when the
// caller holds it).
void JOB_S_FindRestoreDestination(JOB_RECORD_def* psJob, DWORD dwSignature);
extern DWORD JOB_dwRestoreRebuildWaitMs;
int JOB_PerformRescan(JOB_RECORD_def* psJob);
int JOB_S_GetMountedVolumeSignature(const char* pszText, DWORD* pflMounted, DWORD* pdwSignature);
// The next free job ID after the counter, moving it on (wrap 990000 -> 1); 0 when none.
DWORD JOB_AllocateJobID(void);

// Operations: abort, suspend, resume and questions (JobAbort.cpp)
int JOB_S_Abort(DWORD dwJobID, const char* pszReason);
int JOB_S_AbortWithoutTakingSemaphore(DWORD dwJobID, const char* pszReason);
int JOB_S_AbortWithoutTakingSemaphoreEx(DWORD dwJobID, INT iMessage, ...);
int JOB_Abort(DWORD dwJobID);
int CleanupScriptsFiles(JOB_RECORD_def* psJob);
int JOB_S_Suspend(DWORD dwJobID);
int JOB_S_Resume(DWORD dwType, const char* pszText, MGR_ACTION_ITEM_def* psPolicy);
int JOB_Resume(DWORD dwType, const char* pszText, MGR_ACTION_ITEM_def* psPolicy, int flTakeLock);
int JOB_S_GetListOfRelevantAgents(JOB_RECORD_def* psJob, DWORD* pflUpdating);
struct JOB_AGENT_INFO_def* JOB_S_GetNextJobAgentInfo(JOB_RECORD_def* psJob, struct JOB_AGENT_INFO_def* psEntry);
int JOB_S_IsRestoreInProgress(int flTakeLock);
int JOB_S_IsRestoreOrSnapshotInProgressBySignature(DWORD dwSignature, int flTakeLock);
JOB_RECORD_def* JOB_S_GetActiveSnapshotOrRestoreJob(int flTakeLock);
JOB_RECORD_def* JOB_GetActiveConsolidationJob(void);
int JOB_S_PauseConsolidationJob(void);
int JOB_S_ResumeConsolidationJob(void);

// Operations: chain repair marks and results (JobChainRepair.cpp)
int JOB_S_ScheduleRepairJob(DWORD dwVolumeSignature, INT iPolicyID, DWORD dwDamagedJob, DWORD dwFirstJob);
int JOB_S_CheckIfChainHadBeenRepairedAfterSnapshot(DWORD dwJobID, INT iPolicyID, DWORD dwVolumeSignature,
                                                   int* pflRepaired, DWORD* pdwRepairingJob);
int JOB_MarkAllUncertainJobsBeforeRepair(INT iPolicyID, DWORD dwVolumeSignature, DWORD dwFirstJob, DWORD dwEndJob);
int JOB_S_MarkUncertainJob(DWORD dwJobID);
int JOB_WriteLastSuccessfullSnapshotToStateFile(DWORD dwJobID, DWORD dwSnapshotTime, DWORD dwVolumeSignature,
                                               INT iPolicyID);
int JOB_WriteLastFailedSnapShot(DWORD dwVolumeSignature, INT iPolicyID);
