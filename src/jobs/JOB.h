// The job manager: the job record every running snapshot, restore and
// catalog job lives in from its creation to its end, the active and
// finished queues, the start-up of the module, the persisted view of any job
// (browse information), the job events, and the writers of a job into the
// in-progress file "inprogress.txt" and into its history record.
//
// Locking: both queues, and every record reached through them, are guarded
// by MGR_hJobQueuesProtectionSemaphore, which the callers of the look-ups
// hold. The in-progress file is read and written under
// MGR_hConfigurationFilesProtectionSemaphore; history records under their
// record lock (QvdbAccess.h). Lock order: the job-queues lock, then the
// configuration-files lock.
#pragma once

#include "datamover/DmJobAreas.h"
#include "datamover/FSI.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "jobs/JobMountTypes.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <cstdarg>

struct MGR_ACTION_ITEM_def;
struct SECURITY_SID_def;

// Constants
#define JOB_MAX_JOB_ID 990000
#define JOB_RELEASED_ID_MARK 0x0F000000u
#define JOB_QUEUE_MARK_ACTIVE 2
#define JOB_QUEUE_MARK_FINISHED 4
#define JOB_ABORT_REASON_NONE 15
#define JOB_NO_STATE 32  // what readers use when a job has no "State"
#define JOB_SHOW_UNTIL_NEVER 2147483531  // 0x7FFFFF8B
#define JOB_CLASS_NAME_SIZE 2048
#define JOB_NAME_SIZE 200
#define JOB_SCRIPT_TEXT_SIZE 2048
#define JOB_SNAPSHOT_TAG_SIZE 384
#define JOB_LOCATION_SIZES_SIZE 520
#define JOB_CLIENT_OS_SIZE 255
#define JOB_AGENT_NAME_SIZE 520
#define JOB_RESTORE_TO_NAME_SIZE 100
#define JOB_DATABASE_NAME_SIZE 247  // a databases-list node is 263 bytes
#define JOB_EVENT_TEXT_SIZE 255
#define JOB_EVENT_ID_SIZE 52
// Lines written to a job's section or history record are cut to this.
#define JOB_PROPERTY_LINE_SIZE 519
#define JOB_BROWSE_TEXT_SIZE 200
#define JOB_BROWSE_LOCATIONS_SIZE 520
// Kept for the external notification's copies of a volume description.
#define JOB_VOLUME_DESCRIPTION_SIZE 520
#define JOB_POLICY_NAME_SIZE JOB_NAME_SIZE

// Sources of JOB_S_GetJOBBrowseInfoFromFileByID and of the index updates.
#define JOB_BROWSE_INFO_FROM_INPROGRESS 0
#define JOB_BROWSE_INFO_FROM_HISTORY 1
// Modes of the writers.
#define JOB_WRITE_MODE_INPROGRESS 0
#define JOB_WRITE_MODE_HISTORY 1

#define JOB_INPROGRESS_PARAMETERS_TITLE "Parameters"
#define JOB_INPROGRESS_COUNTER_SUBJECT "Job ID counter"
#define JOB_INPROGRESS_LIST_SUBJECT "In progress JOBS"
#define JOB_UNDOCUMENTED_FILE_NAME "Undocumented_Jobs.txt"
#define JOB_REBUILD_HISTORY_RECORDS_FLAG "RebuildHistoryRecords"
#define JOB_RETRY_AFTER_RESTART_STATUS "Retry after restrat"
#define JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS "Last succesfull snapshot"
#define JOB_CHAINS_NEED_REPAIR_STATUS "Chains that need repair job"

// Customer-log and catalogue messages of the job manager.
#define JOB_MSG_UNDOCUMENTED_JOBS 5509
#define JOB_RETENTION_WARNINGS 16

// Records
enum JOB_TYPE_def : DWORD { JOB_TYPE_SNAPSHOT = 1, JOB_TYPE_RESTORE = 2, JOB_TYPE_CATALOG = 3 };

enum JOB_SUB_TYPE_def : INT {
  JOB_SUB_TYPE_NOT_SET = 0,
  JOB_SUB_TYPE_FULL = 1,
  JOB_SUB_TYPE_INCREMENTAL = 2,
  JOB_SUB_TYPE_CONSOLIDATION = 3,
  JOB_SUB_TYPE_DIFFERENTIAL = 4
};

// A job's state, one character persisted as its code. 'C', 'D' and 'E' are
// final; 'D' is a job that ended while suspended.
enum JOB_STATE_def : DWORD {
  JOB_STATE_NEW = '!',        // 33
  JOB_STATE_RUNNING = '"',    // 34
  JOB_STATE_SUSPENDED = '#',  // 35
  JOB_STATE_ABORTING = '$',   // 36
  JOB_STATE_COMPLETED = 'C',  // 67
  JOB_STATE_ENDED = 'D',      // 68
  JOB_STATE_FAILED = 'E'      // 69
};

// One agent of a job's agents list (also the entries of the agent
// registry's and the multi-messages' agent lists). The agent is named by the
// registry's id (its node's dwID + 1).
struct JOB_AGENT_INFO_def {
  LIST_ENTRY sListEntry;
  DWORD dwAgentID;
  DWORD flAnswered;  // a multi-message's agent that answered
  char szAgentName[JOB_AGENT_NAME_SIZE];
};

// One job event: "date text", at most 254 bytes of text.
struct JOB_EVENT_def {
  LIST_ENTRY sListEntry;
  char szText[JOB_EVENT_TEXT_SIZE];
};

// One database name of a job's databases list.
struct JOB_DATABASE_NAME_def {
  LIST_ENTRY sListEntry;
  char szName[JOB_DATABASE_NAME_SIZE];
};

// The mount and restore block: how the job's volume text names a mounted
// snapshot, and the restore's choices (filled by the job's creation).
struct JOB_MOUNT_RESTORE_def {
  DWORD flMounted;  // catalogs: the snapshot's volume ID
  char szMountText[JOB_AGENT_NAME_SIZE];
  SECURITY_SID_def* psLogin;  // a restore's requesting login, may be null
  DWORD flChosenByChain;
  DWORD flMountAfterRestore;
  DWORD flIncrementalRestore;
  DWORD flMode2;
  DWORD dwBuildOnSnapshot;
  DWORD dwContPoint;
  DWORD dwContSnapshotJob;
  DWORD dwContRestoreSnapshot;
  DWORD dwContOffsetSeconds;
  DWORD adwContValues[2];
  QWORD qwContBytesToRestore;
  QWORD qwContBytesRestored;
  DWORD dwRestoredBlocks;
  DWORD dwMaximum;
  DWORD dwFourthNumber;
  char szRestoreToName[JOB_RESTORE_TO_NAME_SIZE];  // the destination's name ("Restore to")
};

// The job record, one chunk of JOB_sMemoryPool from creation to release.
// The field order follows the record's documented layout; the queue link
// leads back to the record by CONTAINING_RECORD.
struct JOB_RECORD_def {
  DWORD Id;                // 1 ... 990000; JOB_RELEASED_ID_MARK or-ed in when released
  INT iPolicyPriority;     // "Action Item Priority" of the policy
  LIST_ENTRY sQueueLink;   // in JOB_sActiveJobsList or JOB_sFinishedJobsList
  DWORD dwQueueMark;       // JOB_QUEUE_MARK_*
  DWORD eState;            // JOB_STATE_def
  INT iSubState;           // "Sub State": non-zero when the work was interrupted
  INT iAbortReason;        // JOB_ABORT_REASON_NONE at creation
  DWORD eType;             // JOB_TYPE_def
  INT eSubType;            // JOB_SUB_TYPE_def
  union {                  // snapshot: the volume; restore: "Restore of Job"; catalog: "Snapshot Job"
    FS_VOLUME_INFO_def* psSourceVolumeInfo;
    DWORD dwSourceJobID;
  };
  DWORD dwVolumeSignature;
  DWORD dwVolumeID;
  DWORD dwBaseJobID;       // restore: the destination volume's signature
  union {                  // restore: the destination; consolidation: the job; catalog: "Incrementing Catalog"
    FS_VOLUME_INFO_def* psTargetVolumeInfo;
    DWORD dwDestinationJobID;
  };
  DWORD dwBaseDifferentialJob;  // catalog: the snapshot's sub-type
  DWORD dwCatalogVolumeType;    // consolidation: the second number of its job text
  DWORD dwCatalogPolicyID;
  JOB_MOUNT_RESTORE_def sMount;
  char szScriptText[JOB_SCRIPT_TEXT_SIZE];
  char szPreviousSnapshotTag[JOB_SNAPSHOT_TAG_SIZE];
  INT flConsolidationCleanupChain;
  INT flAgentVolume;
  DM_JOB_AREA_A_def sDataMoverA;
  char szSnapshotTag[JOB_SNAPSHOT_TAG_SIZE];
  DWORD flIsRepairJob;
  DWORD flIsCheckPointJob;
  INT flUseSignaturesFromFiles;
  char szBackupIntegrityLevel[32];
  char szDataType[32];
  char szJobLocationSizes[JOB_LOCATION_SIZES_SIZE];
  LIST_ENTRY sEventsList;        // JOB_EVENT_def, oldest first
  LIST_ENTRY sAgentsList;        // JOB_AGENT_INFO_def
  LIST_ENTRY sCOWInReadProtectedBlocks;
  FSI_VOLUME_MAP_def* psVolumeMap;  // may be null
  DWORD dwMaximumOutstandingReads;
  LIST_ENTRY sDataMoverList;
  DWORD dwCurrentNumberOfStorageBlocks;
  DWORD dwNextMegaBlock;         // "Last Valid MegaBlock" + 1
  DWORD adwDataMoverCounters[3];
  DWORD dwTotalNumberOfBlocksRead;
  // When the changed-block bitmaps were sent to the agents (seconds), 0 once
  // they activated copy-on-write; relaxed atomics (Ld/St).
  DWORD dwBitmapSentTime;
  INT dwNumberOfInProgressCheckPoints;
  DWORD dwDataMoverFlags;
  MGR_ACTION_ITEM_def* psPolicy;  // null for a job without a policy
  DWORD dwDataMoverWord;
  INT iPolicyID;                 // "MGR Action Item ID", -1 for none
  INT iScheduleID;               // "MGR JOB ID", -1 for none
  INT iVolumeGroupID;            // "MGR Class ID", -1 for none
  char szClassUserFriendlyName[JOB_CLASS_NAME_SIZE];
  char szJobName[JOB_NAME_SIZE];
  char szClientName[JOB_NAME_SIZE];
  char szPolicyName[JOB_NAME_SIZE];
  INT iStartTime;                // local seconds since 1970
  INT iCompletionTime;
  INT flDiscard;
  DWORD dwLastRefinedBlock;      // -1 at creation
  LIST_ENTRY sRefineList;
  DWORD dwContentAware;
  DWORD dwFlushWithVSS;
  DWORD dwFourthNumber;
  INT flDBQuiesce;
  DWORD dwPurgeExchangeLogs;
  INT flDataMover;
  INT flContinuousSnapshot;
  DWORD dwVolumeType;
  QWORD qwVolumeLength;          // sectors minus one
  BYTE bVolumeMBRType;
  LIST_ENTRY sSecondDataMoverList;
  DM_JOB_AREA_B_def sDataMoverB;
  LIST_ENTRY sDatabasesList;     // JOB_DATABASE_NAME_def, under JOB_hDatabasesListsSemaphore
  char szClientOSInformation[JOB_CLIENT_OS_SIZE];
  // Copied from the policy at creation: its disaster-recovery switch and the
  // time stamp of its current run ("Enable DR", "Action ITEM time").
  DWORD dwPolicyEnableDR;
  DWORD dwPolicyRunTime;
  // Owned by other subsystems, read at the end of a policy run: the errors
  // the data mover met while reading the job, and whether an administrator
  // aborted the run the job belongs to.
  QWORD qwErrorCount;
  DWORD flAbortedByAdministrator;
  // The mount path of the volume and what its scripts reported.
  JOB_MOUNT_INFO_def sMountInfo;
  // A continuous snapshot's state as the continuous-data receiver keeps it.
  DWORD dwContinuousState;
};

// The persisted view of a job. Before a read the caller zeroes it and puts 1
// into every field (the first byte of a text) it wants; "Type" is always read.
struct JOB_BROWSE_INFO_def {
  DWORD dwJobID;
  DWORD dwType;
  DWORD dwSubType;
  DWORD dwState;
  DWORD dwNotRead;
  DWORD dwSubState;
  DWORD dwIndexType;
  DWORD dwVolumeType;
  DWORD dwVolumeMBRType;
  QWORD qwVolumeLength;
  DWORD dwVolumeID;
  DWORD dwSnapshotJob;
  DWORD dwCatalogJob;
  INT iPolicy;
  DWORD dwPolicyTime;
  DWORD dwLastUpdated;
  DWORD dwLastValidMegaBlock;
  INT iPolicyID;
  INT iScheduleID;
  INT iVolumeGroupID;
  INT iPercentage;
  char szClassUserFriendlyName[JOB_BROWSE_TEXT_SIZE];
  char szJobName[JOB_BROWSE_TEXT_SIZE];
  char szClientName[JOB_BROWSE_TEXT_SIZE];
  char szPolicyName[JOB_BROWSE_TEXT_SIZE];
  DWORD dwStartTime;
  DWORD dwCompletionTime;
  DWORD dwIncrementingCatalog;
  DWORD dwSize;
  DWORD dwBaseJob;
  DWORD dwBaseDifferentialJob;
  DWORD dwSnapshotJob2;
  DWORD dwRestoreOfJob;
  DWORD dwRestoreTo;
  DWORD dwShowUntil;
  DWORD dwChainSize;
  char szRestoreToName[JOB_RESTORE_TO_NAME_SIZE];
  DWORD dwDBQuiesce;
  DWORD dwPurgeLogsRequired;
  DWORD dwLogsPurged;
  DWORD dwContentAware;
  DWORD dwSoftMirror;
  DWORD dwFlushWithVSS;
  DWORD dwInvalidateRestore;
  DWORD dwEnableDR;
  LIST_ENTRY sLink;
  char szSnapshotTag[JOB_BROWSE_TEXT_SIZE];
  char szBackupIntegrityLevel[64];
  char szDataType[64];
  INT iRepairJob;
  INT iCheckPointJob;
  char szRepositoryLocations[JOB_BROWSE_LOCATIONS_SIZE];
  DWORD dwMBRDiskSignature;
  DWORD dwIndexFailures;
  char szJobLocationSizes[JOB_BROWSE_LOCATIONS_SIZE];
  DWORD dwContSize;
  DWORD dwContinuousSnapshot;
  DWORD dwMountAfterRestore;
  char szClientOSInformation[JOB_CLIENT_OS_SIZE];
};

// Globals
extern MEM_POOL_def JOB_sMemoryPool;
extern MEM_POOL_def JOB_sBrowsingInfoMemoryPool;
extern MEM_POOL_def JOB_sCleanupChainInfoNodesMemoryPool;
extern MEM_POOL_def JOB_sIndexInfoMemoryPool;
extern MEM_POOL_def JOB_sCOWProtectedReadMemoryPool;
extern MEM_POOL_def JOB_sEventsMemoryPool;
extern MEM_POOL_def JOB_sAgentsInfoMemoryPool;
extern MEM_POOL_def JOB_sDatabaseNamesMemoryPool;
// The queues: walked and changed under the job-queues lock; changed only
// through the routines below, which also take the queue links' own lock that
// the look-ups by ID (JOB_S_GetActiveJobByID, JOB_S_GetFinishedJobByID) hold.
extern LIST_ENTRY JOB_sActiveJobsList;
extern LIST_ENTRY JOB_sFinishedJobsList;
extern DWORD JOB_dwCounter;  // the next job ID candidate; under the job-queues lock
extern std::atomic<DWORD> JOB_flFirstTimeOpenInprogressFill;
extern std::atomic<DWORD> JOB_flFirstTimeOpenHistoryFill;
extern std::atomic<DWORD> JOB_flRemoveZombiJobsNow;
extern std::atomic<DWORD> JOB_flRemovingZombieJobsNow;
extern std::atomic<DWORD> JOB_flRetentionPolicyInProgress;
extern std::atomic<DWORD> JOB_dwRetentionPolicyMessagesCounter;
extern char* JOB_RetentionPolicyWarinngAsString[JOB_RETENTION_WARNINGS];
// Serialises the writes of a job's history record file (JOB_S_WriteJobHistoryRecordFile).
extern M_SEMAPHORE_HANDLE_def* JOB_hLockForWritingHistoryRecordFileOperation;
// Guards every job's sDatabasesList.
extern M_SEMAPHORE_HANDLE_def* JOB_hDatabasesListsSemaphore;
// Guards the adding of events to a job's sEventsList.
extern M_SEMAPHORE_HANDLE_def* JOB_hJobEventListsSemaphore;
extern MSGQ_def* JOB_sRetentionPolicyMessageQueue;
extern MSGQ_def* JOB_sUpdateShowUntilMessageQueue;

// Operations: start-up and the queues (JobManager.cpp)
int JOB_S_Init(void);
// Stops the threads JOB_S_Init started (a clean exit and tests); 1.
int JOB_S_Stop(void);
// The caller holds MGR_hJobQueuesProtectionSemaphore for these (a look-up
// by ID without it is safe in itself, but its record may go at once).
JOB_RECORD_def* JOB_S_GetActiveJobByID(DWORD dwJobID);
JOB_RECORD_def* JOB_S_GetFinishedJobByID(DWORD dwJobID);
JOB_RECORD_def* JOB_S_GetNextFinishedJob(JOB_RECORD_def* psJob);
// Runs pfn(record, context) while the record is in the active queue under that
// ID, so that it cannot be released meanwhile (pfn takes no lock); 1 when it
// ran, 0 when the job is no longer there. For threads that hold a record's
// address from a message but not the job queues' lock.
int JOB_S_WithActiveJob(JOB_RECORD_def* psJob, DWORD dwJobID, void (*pfn)(JOB_RECORD_def*, void*), void* pContext);
// With *pdwJobID 0 the first active job's ID, else the one after it (0 at
// the end); 1, or 0 with next 0 when *pdwJobID is no longer active.
int JOB_S_GetNextActiveJobId(const DWORD* pdwJobID, DWORD* pdwNextJobID);
INT JOB_S_TranslateJobRunId(DWORD dwJobID);
// A zeroed record from the pool with its lists empty, or null.
JOB_RECORD_def* JOB_S_AllocateJOBMemory(void);
// Puts a created record at the head of the active queue (mark 2).
void JOB_S_InsertActiveJob(JOB_RECORD_def* psJob);
// Moves an active record to the head of the finished queue (mark 4); 1/0.
int JOB_S_MoveJobToFinishedQueue(JOB_RECORD_def* psJob);
// Takes a record out of whichever queue holds it.
void JOB_S_RemoveJobFromQueues(JOB_RECORD_def* psJob);
int JOB_S_FreeJOBMemory(JOB_RECORD_def* psJob);
// 1 when the record still carries the job ID (not released or replaced).
int JOB_S_IsJobActive(DWORD dwJobId, const JOB_RECORD_def* psJob);
int JOB_S_IsCleanupJob(const JOB_RECORD_def* psJob);
// Asks for the abort of an active job with the catalogue message given as
// its reason (JobAbort.cpp); 1, or 0 for a job that is not active or already
// completed. Takes the job-queues lock.
int JOB_S_AbortEx(DWORD dwJobID, INT iMessage, ...);
// The job an agent should keep of a job it reports; 0 when it should be
// deleted. Jobs are not renamed yet: 0.
DWORD JOB_S_GetAgentRenamedJobID(DWORD dwJobID);
// Kept for the agent registry: the agents pool exists once JOB_S_Init ran or
// after this call; 1/0.
int JOB_S_InitAgentsInfoPool(void);
// Cuts a free text into a property value: at most iSize - 1 bytes, carriage
// returns and line feeds turned into blanks.
void JOB_CleanPropertyText(char* pszOut, DWORD dwSize, const char* pszText);

// Operations: the in-progress file (JobInProgress.cpp)
int JOB_S_WriteToConfigurationFile(JOB_RECORD_def* psJob, int iMode);
int JOB_S_UpdateConfigurationFile(JOB_RECORD_def* psJob, int iMode);
int JOB_S_GetInProgressParameters(void);
DWORD JOB_S_GetNextJobIDInFile(DWORD dwJobID, int iFileType, int iLock);
int JOB_S_GetListOfRelevantDatabases(DWORD dwJobID, LIST_ENTRY* psList);
int JOB_S_FreeDatabasesList(LIST_ENTRY* psList);
int JOB_ReadLocationListForMirror(DWORD dwJobID, const char* pszPath, char* pszText);
int JOB_ReportUndocumentedJobsInRepository(void);
int AddChainToRetryIfNeeded(DWORD dwJobID, INT iPolicyID, DWORD dwVolumeID);
// The computed "backup integrity level" and "data type" of a snapshot.
const char* JOB_IntegrityLevelOf(const JOB_RECORD_def* psJob);
const char* JOB_DataTypeOf(const JOB_RECORD_def* psJob);

// Operations: history properties (JobHistoryProperties.cpp)
int JOB_S_WriteToConfigurationFile_QVDB(JOB_RECORD_def* psJob, void* pvDB);
int JOB_S_UpdateConfigurationFile_QVDB(JOB_RECORD_def* psJob);
int JOB_S_UpdatePurgeLogsInConfigurationFile(DWORD dwJobID, int flPurged, LIST_ENTRY* psEvents, char* pszText);
int JOB_BuildPurgeLogsEvent(DWORD dwJobID, char* pszEvent, const char* pszText);

// Operations: browse information (JobBrowse.cpp)
int JOB_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobId, int iFileType, JOB_BROWSE_INFO_def* psInfo, int iLock,
                                       int iExist);
int JOB_S_GetJOBBrowseInfoFromFileByID_QVDB(DWORD dwJobId, JOB_BROWSE_INFO_def* psInfo, int iLock);
void JOB_SetJobBrowseInfoLocationListForMirror(JOB_BROWSE_INFO_def* psInfo);
DWORD JOB_S_GetLastHistoryValidSnapShot(INT iPolicyID, DWORD dwVolumeID);
int JOB_S_GetLastHistoryValidSnapShotAndRestore(INT iPolicyID, DWORD dwVolumeID, DWORD dwDestination,
                                                DWORD* pdwSnapshot, DWORD* pdwRestore, DWORD* pdwRestoredJob);
DWORD JOB_S_GetLastHistoryValidFullCatalog(INT iPolicyID, DWORD dwVolumeID);
DWORD JOB_S_CalculateJobProgress(const JOB_RECORD_def* psJob);

// Operations: events (JobEvents.cpp)
int JOB_S_AddEvent(JOB_RECORD_def* psJob, const char* pszText, const char* pszId);
int JOB_S_AddEventEx(JOB_RECORD_def* psJob, INT iMessage, ...);
int JOB_S_WriteEventsToFile(DWORD dwJobID, LIST_ENTRY* psEvents, int flAppend, int flClose);
int JOB_S_GetJOBRunEventsFromFileByID(DWORD dwJobID, int iUnused, char* pszReply, DWORD* pdwLength);
int JOB_S_RemoveEventsFile(DWORD dwJobID);
int JOB_S_writeEventToCompletedJob(DWORD dwJobID, const char* pszText, const char* pszId);
int JOB_S_writeEventToCompletedJobEx(DWORD dwJobID, INT iMessage, ...);
// The events folder copy's path of a job ("<data>/events/1/2/3/EventsOfJob1234.txt").
void JOB_EventsFilePath(DWORD dwJobID, char* pszPath, DWORD dwSize);
// Returns every event of a list to the pool.
void JOB_FreeEventsList(LIST_ENTRY* psEvents);

// Operations: history record files and the job debug state (JobHistoryRecord.cpp)
int JOB_S_WriteJobHistoryRecordFile(DWORD dwJobID);
int JOB_RecreateAllJobHistoryRecordFiles(void);
int JOB_S_DebugUpdateJobStatus(int iKind, DWORD dwJobID, INT iValue);
int JOB_S_LockAllJobsMirrorLocationsFromUnmount(DWORD dwJobID);
int JOB_S_UnlockAllJobsMirrorLocationsFromUnmount(DWORD dwJobID);

// Per-location sizes (JobLocationSizes.cpp): every folder and share
// location's size made anew from the history; 1.
int JOB_S_SetAllLocationSizesCalculatedFromHistory(void);
// The failed-to-delete list (JobChainErase.cpp): every listed folder is
// deleted again and the list dropped; 1.
int JOB_RemoveFailedToBeDeletedJobs(void);
// One job's repository data (JobChainErase.cpp; the full form is in
// JobChainErase.h): the sizes stored with the job are subtracted.
int JOB_S_RemoveJobDirectoryFromRepository(DWORD dwJobID, int flRemoveEvents, int flSearchIndex,
                                          const char* pszLocations, int iReserved, int flLast, int iReserved2);

// Names of later parts of the job manager, with the least behaviour
// (JobStandIns.cpp).
// "tShowUntilUpdater" (JobShowUntil.cpp) runs the show-until rule for every
// chain queued; "tRET" drains its queue. Both run until stopped.
void JOB_UpdateShowUntilCyclic(void* pArg);
void JOB_RetentionPolicyCyclic(void* pArg);

// Retention requests of JOB_sRetentionPolicyMessageQueue (JobRetention.cpp),
// served by "tRET": 2 remove a chain's catalogs and erase the chain, 3
// consolidate and erase by job, 4 remove a chain's catalogs, 5 erase old
// continuous jobs of (policy, volume), re-posted 60 s later while a cleanup
// or a restore holds the chain.
#define JOB_RETENTION_MESSAGE_TYPE_ERASE_CHAIN 2
#define JOB_RETENTION_MESSAGE_TYPE_CONSOLIDATE 3
#define JOB_RETENTION_MESSAGE_TYPE_DELETE_CATALOGS 4
#define JOB_RETENTION_MESSAGE_TYPE_ERASE_OLD_CDP_JOBS 5
#define JOB_RETENTION_RETRY_SECONDS 60
struct JOB_RETENTION_MESSAGE_def {
  DWORD dwSequence;     // JOB_dwRetentionPolicyMessagesCounter after the poster's increment
  DWORD dwType;
  DWORD dwPolicyID;     // type 5
  DWORD dwVolumeID;     // type 5
  DWORD dwIndexJobID;   // type 5: the job whose index node is refreshed
  DWORD dwJobID;        // types 2, 3, 4: the snapshot naming the chain
  DWORD dwWait;         // 1: wait while a chain erase, a repository removal or a cleanup runs
  DWORD dwCheckPolicy;  // type 2: the chain erase's policy test
  DWORD dwEraseMode;    // type 2: 2 before the job, 3 from it, else the whole chain
  DWORD dwReserved[2];
};
static_assert(sizeof(JOB_RETENTION_MESSAGE_def) == 44, "a retention request is 44 bytes");
// Posts a request with the given fields, its sequence number set here; 1
// posted, 0 when no message could be had, -1 when the post failed (the
// message is given back).
int JOB_S_PostRetentionMessage(const JOB_RETENTION_MESSAGE_def& sFields);
// Serves one request; 1 done or dropped, 0 failed (dwLastError set), 2 to
// be retried later.
int JOB_S_ServeRetentionMessage(const JOB_RETENTION_MESSAGE_def* psMessage);
// Removes the catalogs of the snapshot's chain (0: every catalog) and their
// links; 1 or 0.
int JOB_S_DeleteAllCatalogsAndLinksToSnapshots(DWORD dwSnapshotJobID);
// 1 when an active restore restores a snapshot of the chain.
int JOB_S_IsRestoreInProgressOnChain(INT iPolicyID, DWORD dwVolumeSignature, int flTakeLock);
// Starts the cleanup of the job's chain (or, list-only, lists the chain);
// the result code of the chain operations.
int JOB_S_ConsolidateAndEraseByJOB(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int flListOnly,
                                   int flRefuseWhileRunning);
// Removes the jobs of policies the state file lists as deleted (JobZombie.cpp):
// all of them, snapshots first, when JOB_flRemoveZombiJobsNow is raised;
// otherwise one job per call while the repository is within 10 % of its
// alert level. 2 one job removed (more may follow), 1 nothing (more) to do,
// 0 failure. The caller holds MGR_hJobQueuesProtectionSemaphore, which is
// given back and taken again around the refresh of the redundant copies.
int JOB_RemoveZombiJobsIfNeeded(void);
// Lets the two threads run, asks them to end, and tells them so.
void JOB_StandInThreadsRun(void);
void JOB_StandInThreadsStop(void);
int JOB_StandInThreadsStopping(void);
