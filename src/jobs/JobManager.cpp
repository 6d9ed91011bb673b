// The job manager's start-up, its pools, the active and finished queues and
// the release of a job record.
#include "jobs/JOB.h"

#include "datamover/DmCow.h"

#include "jobs/JobFlags.h"
#include "jobs/JobFinish.h"
#include "jobs/JobIndex.h"
#include "jobs/JobShowUntil.h"

#include "foundation/Bitmap.h"
#include "foundation/CrashDump.h"
#include "foundation/QuelmThread.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "manager/MGR.h"
#include "security/Security.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrJobs.h"
#include "platform/KernelObjects.h"
#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <mutex>

MEM_POOL_def JOB_sMemoryPool;
MEM_POOL_def JOB_sBrowsingInfoMemoryPool;
MEM_POOL_def JOB_sCleanupChainInfoNodesMemoryPool;
MEM_POOL_def JOB_sIndexInfoMemoryPool;
MEM_POOL_def JOB_sCOWProtectedReadMemoryPool;
MEM_POOL_def JOB_sEventsMemoryPool;
MEM_POOL_def JOB_sAgentsInfoMemoryPool;
MEM_POOL_def JOB_sDatabaseNamesMemoryPool;
LIST_ENTRY JOB_sActiveJobsList = {&JOB_sActiveJobsList, &JOB_sActiveJobsList};
LIST_ENTRY JOB_sFinishedJobsList = {&JOB_sFinishedJobsList, &JOB_sFinishedJobsList};
DWORD JOB_dwCounter = 1;
std::atomic<DWORD> JOB_flFirstTimeOpenInprogressFill{1};
std::atomic<DWORD> JOB_flFirstTimeOpenHistoryFill{1};
std::atomic<DWORD> JOB_flRemoveZombiJobsNow{0};
std::atomic<DWORD> JOB_flRemovingZombieJobsNow{0};
std::atomic<DWORD> JOB_flRetentionPolicyInProgress{0};
std::atomic<DWORD> JOB_dwRetentionPolicyMessagesCounter{0};
char* JOB_RetentionPolicyWarinngAsString[JOB_RETENTION_WARNINGS];
M_SEMAPHORE_HANDLE_def* JOB_hLockForWritingHistoryRecordFileOperation = nullptr;
M_SEMAPHORE_HANDLE_def* JOB_hDatabasesListsSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* JOB_hJobEventListsSemaphore = nullptr;
MSGQ_def* JOB_sRetentionPolicyMessageQueue = nullptr;
MSGQ_def* JOB_sUpdateShowUntilMessageQueue = nullptr;

namespace {

// The catalogue texts of the job manager: the retention warnings, the
// undocumented-jobs report and the events it adds.
const ML_CAT_MESSAGE_def kMessages[] = {
    {1056, "JOB_DISCARDED The snapshot was discarded: too many full snapshots run in parallel"},
    {1062, "Retention policy:"},
    {5009, "the chain is being erased"},
    {5010, "the job is in use by a restore"},
    {5011, "the job is mounted"},
    {5012, "the job's catalog is in use"},
    {5013, "a cleanup runs on the chain"},
    {5014, "disaster recovery runs on the chain"},
    {JOB_MSG_UNDOCUMENTED_JOBS, "%d job folders of the repository are documented by no job; they are listed in %s"},
    {7064, "could not remove job"},
    {7065, "could not consolidate job"},
    {7066, "could not remove catalog of job"},
    {7067, "could not erase chain of job"},
};
const INT kRetentionMessages[JOB_RETENTION_WARNINGS] = {1062, 7064, 7065, 5009, 7064, 5010, 7066, 5012,
                                                       5011, 5011, 5012, 7067, 5012, 5013, 7064, 5014};

#define JOB_RETENTION_MESSAGE_SIZE 44
#define JOB_SHOW_UNTIL_MESSAGE_SIZE 8
#define JOB_THREAD_STACK_SIZE (64 * 1024)

HANDLE g_hShowUntilThread = nullptr;
HANDLE g_hRetentionThread = nullptr;

bool CreatePool(MEM_POOL_def* pool, DWORD size, DWORD initial, const char* name) {
  if (MEM_S_CreateMEMPool(pool, size, initial, 1, name)) return true;
  EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not create %s.\n", name);
  return false;
}

bool CreateLock(M_SEMAPHORE_HANDLE_def** lock, const char* name) {
  if (*lock) return true;
  *lock = WIN_DebugSemaphoreCreate(1);
  if (*lock) return true;
  EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Can't create %s semaphore \n", name);
  return false;
}

// Pools, queues and locks live as long as the process: a second start-up
// (tests, a maintenance run) finds them in place.
bool CreatePools() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = CreatePool(&JOB_sBrowsingInfoMemoryPool, sizeof(JOB_BROWSE_INFO_def), 1, "JOB_sBrowsingInfoMemoryPool") &&
         CreatePool(&JOB_sCleanupChainInfoNodesMemoryPool, sizeof(JOB_BROWSE_INFO_def), 1,
                    "JOB_sCleanupChainInfoNodesMemoryPool") &&
         CreatePool(&JOB_sIndexInfoMemoryPool, sizeof(JOB_INDEX_INFO_def), 1, "JOB_sIndexInfoMemoryPool") &&
         CreatePool(&JOB_sMemoryPool, sizeof(JOB_RECORD_def), 100, "JOB_sMemoryPool") &&
         CreatePool(&JOB_sCOWProtectedReadMemoryPool, sizeof(DM_COW_PROTECTED_READ_NODE_def), 10, "JOB_sCOWProtectedReadMemoryPool") &&
         CreatePool(&JOB_sEventsMemoryPool, sizeof(JOB_EVENT_def), 100, "JOB_sEventsMemoryPool") &&
         JOB_S_InitAgentsInfoPool() &&
         CreatePool(&JOB_sDatabaseNamesMemoryPool, sizeof(JOB_DATABASE_NAME_def), 1, "JOB_sDatabaseNamesMemoryPool");
  });
  return ok;
}

// Guards the links of the two queues against look-ups by ID from threads
// that cannot take the job queues' lock (the repository's file look-ups run
// under callers that may hold it): the queues change under both locks, the
// look-ups by ID take this one. It is a leaf: nothing is taken under it. Never
// destroyed, as threads may look up during the process's exit.
std::mutex& QueueLinksLock() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// The caller holds QueueLinksLock().
JOB_RECORD_def* FindInLocked(LIST_ENTRY* head, DWORD id) {
  if (!head->Flink) return nullptr;  // before the job manager's start-up
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
    JOB_RECORD_def* j = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
    if (j->Id == id) return j;
  }
  return nullptr;
}

JOB_RECORD_def* FindIn(LIST_ENTRY* head, DWORD id) {
  std::lock_guard<std::mutex> links(QueueLinksLock());
  return FindInLocked(head, id);
}

void FillRetentionTexts() {
  for (int i = 0; i < JOB_RETENTION_WARNINGS; ++i) {
    ml_catFreeNotNull(JOB_RetentionPolicyWarinngAsString[i]);
    JOB_RetentionPolicyWarinngAsString[i] = nullptr;
    ml_catSprintf(&JOB_RetentionPolicyWarinngAsString[i], kRetentionMessages[i]);
  }
}

}  // namespace

int JOB_S_InitAgentsInfoPool(void) {
  static std::once_flag once;
  static int ok = 0;
  std::call_once(once, [] {
    ok = MEM_S_CreateMEMPool(&JOB_sAgentsInfoMemoryPool, sizeof(JOB_AGENT_INFO_def), 100, 1,
                             "JOB_sAgentsInfoMemoryPool");
    if (!ok) EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not create JOB_sAgentsInfoMemoryPool.\n");
  });
  return ok;
}

int JOB_S_Init(void) {
  // 1: flags, counters, list heads.
  JOB_flFirstTimeOpenInprogressFill = 1;
  JOB_flFirstTimeOpenHistoryFill = 1;
  JOB_flInManualEraseChain = 0;
  JOB_flRemoveZombiJobsNow = 0;
  JOB_flRemovingZombieJobsNow = 0;
  JOB_flRetentionPolicyInProgress = 0;
  JOB_dwRetentionPolicyMessagesCounter = 0;
  JOB_S_InitCleanUpChainInformation();
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  MGR_dwNumberOfActiveJobs = 0;
  JOB_dwCounter = 1;
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  JOB_S_RegisterFinishMessages();
  // 2: pools.
  if (!CreatePools()) return 0;
  // 3: the indexed job table, filled from the files.
  if (!JOB_sIndexedTableOfSnapShots) {
    JOB_sIndexedTableOfSnapShots = TBLINDX_S_Create("JOB_sIndexedTableOfSnapShots", JOB_INDEX_COLUMNS,
                                                    JOB_INDEX_COLUMN_NAMES);
    if (!JOB_sIndexedTableOfSnapShots) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not JOB_sIndexedTableOfSnapShots.\n");
      return 0;
    }
  } else {
    JOB_S_ClearIndex();
  }
  if (!JOB_UpdateDataBase()) EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not JOB_UpdateDataBase.\n");
  // 4.
  if (!CreateLock(&JOB_hLockForWritingHistoryRecordFileOperation, "JOB_hLockForWritingHistoryRecordFileOperation"))
    return 0;
  // The in-progress reload writes events and database lists: their locks
  // are made before it (they are step 8's; making them early changes nothing).
  if (!CreateLock(&JOB_hDatabasesListsSemaphore, "JOB_hDatabasesListsSemaphore") ||
      !CreateLock(&JOB_hJobEventListsSemaphore, "JOB_hJobEventListsSemaphore"))
    return 0;
  // 5.
  if (!JOB_S_GetInProgressParameters()) EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not JOB_S_GetInProgressParameters.\n");
  // 6.
  if (!JOB_S_SetAllLocationSizesCalculatedFromHistory())
    EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not JOB_S_SetAllLocationSizesCalculatedFromHistory.\n");
  // 7.
  if (!JOB_sRetentionPolicyMessageQueue) {
    JOB_sRetentionPolicyMessageQueue = MSGQ_S_Create("JOB_sRetentionPolicyMessageQueue", JOB_RETENTION_MESSAGE_SIZE,
                                                     1, 2, 3000, MSGQ_FIFO, 0, 2990);
    if (!JOB_sRetentionPolicyMessageQueue) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not create JOB_sRetentionPolicyMessageQueue.\n");
      return 0;
    }
  }
  if (!JOB_sUpdateShowUntilMessageQueue) {
    JOB_sUpdateShowUntilMessageQueue = MSGQ_S_Create("JOB_sUpdateShowUntilMessageQueue", JOB_SHOW_UNTIL_MESSAGE_SIZE,
                                                     1, 2, 1000, MSGQ_FIFO, 0, 500);
    if (!JOB_sUpdateShowUntilMessageQueue) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not create JOB_sUpdateShowUntilMessageQueue.\n");
      return 0;
    }
  }
  // 8 (made above).
  // 9: the two threads.
  JOB_S_Stop();
  JOB_StandInThreadsRun();
  g_hShowUntilThread = QUELM_WIN_CreateThread("tShowUntilUpdater", JOB_UpdateShowUntilCyclic, JOB_THREAD_STACK_SIZE,
                                              nullptr, THREAD_PRIORITY_NORMAL);
  if (!g_hShowUntilThread) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Can't create tShowUntilUpdater thread \n");
    return 0;
  }
  g_hRetentionThread = QUELM_WIN_CreateThread("tRET", JOB_RetentionPolicyCyclic, JOB_THREAD_STACK_SIZE, nullptr,
                                              THREAD_PRIORITY_NORMAL);
  // 10.
  if (!MGR_S_StartJobScheduler()) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not MGR_S_StartJobScheduler.\n");
    return 0;
  }
  // 11.
  char flag[MAX_PATH * 2 + 64];  // the data folder and the flag's name
  snprintf(flag, sizeof flag, "%s/%s", szFilesPath, JOB_REBUILD_HISTORY_RECORDS_FLAG);
  if (ml_access(flag, 0) == 0) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Flagfile: %s exists, we will now recreate all history record files!\n", flag);
    if (!JOB_RecreateAllJobHistoryRecordFiles())
      EVENT_LOG_TRACE(18, JOB, "JOB_S_Init: Could not JOB_RecreateAllJobHistoryRecordFiles.\n");
  }
  // 12.
  FillRetentionTexts();
  return 1;
}

int JOB_S_Stop(void) {
  // The scheduler JOB_S_Init started first: its pass may hand work to the
  // threads below.
  MGR_S_StopJobScheduler();
  JOB_StandInThreadsStop();
  for (HANDLE* h : {&g_hShowUntilThread, &g_hRetentionThread}) {
    if (!*h) continue;
    WaitForSingleObject(*h, INFINITE);
    CloseHandle(*h);
    *h = nullptr;
  }
  return 1;
}

JOB_RECORD_def* JOB_S_GetActiveJobByID(DWORD dwJobID) { return FindIn(&JOB_sActiveJobsList, dwJobID); }

JOB_RECORD_def* JOB_S_GetFinishedJobByID(DWORD dwJobID) { return FindIn(&JOB_sFinishedJobsList, dwJobID); }

int JOB_S_WithActiveJob(JOB_RECORD_def* psJob, DWORD dwJobID, void (*pfn)(JOB_RECORD_def*, void*), void* pContext) {
  if (!psJob || !pfn) return 0;
  std::lock_guard<std::mutex> links(QueueLinksLock());
  if (!JOB_sActiveJobsList.Flink) return 0;
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e != &JOB_sActiveJobsList; e = e->Flink)
    if (CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink) == psJob) {
      if (psJob->Id != dwJobID) return 0;
      pfn(psJob, pContext);
      return 1;
    }
  return 0;
}

JOB_RECORD_def* JOB_S_GetNextFinishedJob(JOB_RECORD_def* psJob) {
  LIST_ENTRY* e = psJob ? psJob->sQueueLink.Flink : JOB_sFinishedJobsList.Flink;
  if (psJob && psJob->dwQueueMark != JOB_QUEUE_MARK_FINISHED) return nullptr;
  return e == &JOB_sFinishedJobsList ? nullptr : CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
}

int JOB_S_GetNextActiveJobId(const DWORD* pdwJobID, DWORD* pdwNextJobID) {
  *pdwNextJobID = 0;
  // The walk and the next job's ID under the links' lock: a job that
  // finishes meanwhile leaves the list (and may be freed) under it.
  std::lock_guard<std::mutex> links(QueueLinksLock());
  if (!JOB_sActiveJobsList.Flink) return *pdwJobID ? 0 : 1;  // before the job manager's start-up
  LIST_ENTRY* e = JOB_sActiveJobsList.Flink;
  if (*pdwJobID) {
    JOB_RECORD_def* j = FindInLocked(&JOB_sActiveJobsList, *pdwJobID);
    if (!j) return 0;
    e = j->sQueueLink.Flink;
  }
  if (e != &JOB_sActiveJobsList) *pdwNextJobID = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink)->Id;
  return 1;
}

INT JOB_S_TranslateJobRunId(DWORD dwJobID) {
  JOB_RECORD_def* j = FindIn(&JOB_sActiveJobsList, dwJobID);
  return j ? j->iScheduleID : -1;
}

JOB_RECORD_def* JOB_S_AllocateJOBMemory(void) {
  auto* j = static_cast<JOB_RECORD_def*>(MEM_S_GetChunk(&JOB_sMemoryPool));
  if (!j) return nullptr;
  memset(static_cast<void*>(j), 0, sizeof *j);
  InitializeHeadList(&j->sQueueLink);
  for (LIST_ENTRY* l : {&j->sEventsList, &j->sAgentsList, &j->sCOWInReadProtectedBlocks, &j->sDataMoverList,
                        &j->sRefineList, &j->sSecondDataMoverList, &j->sDatabasesList})
    InitializeHeadList(l);
  j->iAbortReason = JOB_ABORT_REASON_NONE;
  j->dwMaximumOutstandingReads = 20;
  j->dwLastRefinedBlock = 0xFFFFFFFFu;
  j->iPolicyID = j->iScheduleID = j->iVolumeGroupID = -1;
  j->sDataMoverB.dwLastVerificationTime = 0xFFFFFFFFu;
  j->sDataMoverB.dwVerificationStatus = 1;
  return j;
}

void JOB_S_InsertActiveJob(JOB_RECORD_def* psJob) {
  psJob->dwQueueMark = JOB_QUEUE_MARK_ACTIVE;
  std::lock_guard<std::mutex> links(QueueLinksLock());
  InsertHeadList(&JOB_sActiveJobsList, &psJob->sQueueLink);
  MGR_dwNumberOfActiveJobs = MGR_dwNumberOfActiveJobs + 1;
}

int JOB_S_MoveJobToFinishedQueue(JOB_RECORD_def* psJob) {
  if (!psJob || psJob->dwQueueMark != JOB_QUEUE_MARK_ACTIVE) return 0;
  std::lock_guard<std::mutex> links(QueueLinksLock());
  RemoveEntryList(&psJob->sQueueLink);
  if (MGR_dwNumberOfActiveJobs) MGR_dwNumberOfActiveJobs = MGR_dwNumberOfActiveJobs - 1;
  psJob->dwQueueMark = JOB_QUEUE_MARK_FINISHED;
  InsertHeadList(&JOB_sFinishedJobsList, &psJob->sQueueLink);
  return 1;
}

void JOB_S_RemoveJobFromQueues(JOB_RECORD_def* psJob) {
  if (!psJob || (psJob->dwQueueMark != JOB_QUEUE_MARK_ACTIVE && psJob->dwQueueMark != JOB_QUEUE_MARK_FINISHED)) return;
  if (psJob->dwQueueMark == JOB_QUEUE_MARK_ACTIVE && MGR_dwNumberOfActiveJobs)
    MGR_dwNumberOfActiveJobs = MGR_dwNumberOfActiveJobs - 1;
  std::lock_guard<std::mutex> links(QueueLinksLock());
  RemoveEntryList(&psJob->sQueueLink);
  InitializeHeadList(&psJob->sQueueLink);
  psJob->dwQueueMark = 0;
}

int JOB_S_FreeJOBMemory(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  const int id = static_cast<int>(psJob->Id);
  if (psJob->psVolumeMap) {
    if (!FSI_S_FreeVolumeMapping(psJob->psVolumeMap)) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_FreeJOBMemory: Can't FSI_S_FreeVolumeMapping [%d]\n", id);
      return 0;
    }
    psJob->psVolumeMap = nullptr;
  }
  if (psJob->sDataMoverB.psIncrementalVolumeMap) {
    if (!FSI_S_FreeVolumeMapping(psJob->sDataMoverB.psIncrementalVolumeMap)) {
      EVENT_LOG_TRACE(18, JOB,
                      "JOB_S_FreeJOBMemory: Can't FSI_S_FreeVolumeMapping for incremental volume mapping [%d]\n", id);
      return 0;
    }
    psJob->sDataMoverB.psIncrementalVolumeMap = nullptr;
  }
  // The agents' change bitmaps of an incremental that ended before its map was made.
  if (auto* h = static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(psJob->sDataMoverA.psChangeBitmapHolder)) {
    if (!BITMAP_S_DeleteControlListHolder(h))
      EVENT_LOG_TRACE(18, JOB, "JOB_S_FreeJOBMemory: Can't delete the change bitmaps of Job ID [%d]\n", id);
    psJob->sDataMoverA.psChangeBitmapHolder = nullptr;
  }
  JOB_FreeEventsList(&psJob->sEventsList);
  while (!IsListEmpty(&psJob->sAgentsList)) {
    LIST_ENTRY* e = RemoveHeadList(&psJob->sAgentsList);
    if (!MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry))) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_FreeJOBMemory: Can't free JOB_sAgentsInfoMemoryPool memory for Job ID [%d]\n",
                      id);
      return 0;
    }
  }
  // The refine list's entries belong to the data mover's refine pool; none
  // is made before the data mover lands.
  InitializeHeadList(&psJob->sRefineList);
  if (!JOB_S_FreeDatabasesList(&psJob->sDatabasesList))
    EVENT_LOG_TRACE(18, JOB, "JOB_S_FreeJOBMemory: Can't JOB_S_FreeDatabasesList for Job ID [%d]\n", id);
  // A restore owns its login context.
  if (psJob->sMount.psLogin) {
    SECURITY_S_FreeSID(psJob->sMount.psLogin);
    psJob->sMount.psLogin = nullptr;
  }
  psJob->Id |= JOB_RELEASED_ID_MARK;
  if (!MEM_S_FreeChunk(&JOB_sMemoryPool, psJob)) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_FreeJOBMemory: Can't free JOB_sMemoryPool memory for Job ID [%d]\n", id);
    return 0;
  }
  return 1;
}

// Job records live in a pool that never gives its memory back, so a reference
// kept after its job ended (a queued message's, a storage block's) still
// points at a record of that pool, free or taken by another job: its ID tells.
// The pool marks its free records for AddressSanitizer; this one read of a
// record that may be free is exempt from its check.
__attribute__((no_sanitize_address)) static DWORD IdOfMaybeFreeRecord(const JOB_RECORD_def* psJob) {
  return psJob->Id;
}

int JOB_S_IsJobActive(DWORD dwJobId, const JOB_RECORD_def* psJob) {
  return psJob && IdOfMaybeFreeRecord(psJob) == dwJobId ? 1 : 0;
}

int JOB_S_IsCleanupJob(const JOB_RECORD_def* psJob) {
  return psJob && psJob->eSubType == JOB_SUB_TYPE_CONSOLIDATION ? 1 : 0;
}


void JOB_CleanPropertyText(char* pszOut, DWORD dwSize, const char* pszText) {
  if (!dwSize) return;
  DWORD i = 0;
  for (; pszText && pszText[i] && i + 1 < dwSize; ++i)
    pszOut[i] = pszText[i] == '\r' || pszText[i] == '\n' ? ' ' : pszText[i];
  pszOut[i] = 0;
}
