// The copy-on-write synchroniser: queue, thread, records, job registration
// and release, liveness and the status print.
#include "cow/CowSync.h"

#include "cow/AgiCowControl.h"
#include "cow/CowReads.h"
#include "datamover/DM.h"
#include "foundation/Bitmap.h"
#include "foundation/QuelmThread.h"
#include "jobs/JOB.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "service/Liveness.h"
#include "volumes/VM.h"

#include <atomic>
#include <cstring>

// Serves the copy-on-write work of the jobs on one thread. COW_SYNC_S_AddMessage posts coded
// messages, COW_SYNC_Cyclic takes them off the queue, and COW_SYNC_Dispatch does the work itself
// or hands it to a registered handler. COW_SYNC_S_StartCow enters a job in sJOBList, and
// COW_SYNC_S_ReleaseJobMemory takes it out with all its lists still hold. The lists group reads by
// volume ID, then by start sector, and are used under hCowJobListsSemaphore. COW_SYNC_S_Init has
// to come first; COW_SYNC_S_Stop empties queue and jobs but leaves locks, pools and queue for a
// later Init.
LIST_ENTRY sJOBList;
LIST_ENTRY sRefinesToRegenerateList;
MSGQ_def* COW_SYNC_MsgQ = nullptr;
SEM_POOL_def COW_SYNC_sBitMapsSemPool;
M_SEMAPHORE_HANDLE_def* hCowJobListsSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* hAgentRequestsCounterSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* hPendingCOWCounterSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* hRefinesToRegenerateSemaphore = nullptr;
MEM_POOL_def msCOWRefineMessages;
MEM_POOL_def msCOWJobs;
MEM_POOL_def msCOWVolumes;
MEM_POOL_def msCOWDataMemPool;
MEM_POOL_def msCOWSectorMemPool;
// The next ID GetNewReadID gives out; COW_SYNC_S_Stop sets it back, so IDs repeat after a restart
// of the synchroniser.
DWORD dwStaticReadCOWID = COW_SYNC_FIRST_READ_ID;

namespace {

// Posted at the head by COW_SYNC_S_Stop; never a code of the table.
constexpr DWORD kStopCode = 0xFFFF0000u;
// The codes whose work their owners register, and their entries.
constexpr DWORD kHandledCodes[] = {COW_NOTIFICATION_MESSAGE, COW_AGENT_DATA_MESSAGE, COW_BITMAP_REPLY_MESSAGE,
                                   COW_CHECKPOINT_MESSAGE, COW_READ_COMPLETED_MESSAGE};
// Slot i serves kHandledCodes[i] and is null until its owner registers. Atomic, as an entry may
// change while the thread dispatches.
std::atomic<COW_SYNC_HANDLER_def> s_apfnHandlers[sizeof kHandledCodes / sizeof kHandledCodes[0]];

// The same pointer as COW_SYNC_MsgQ, stored with release order once the queue is complete; a
// poster that loads null has no queue to post to.
std::atomic<MSGQ_def*> s_psQueue{nullptr};
HANDLE s_hThread = nullptr;  // start-up and stop only
// Confirms a kStopCode message: the thread ends only when code and flag are both there.
std::atomic<bool> s_flStop{false};
bool s_flListsReady = false;  // start-up and stop only
bool s_flBitmapPoolMade = false;

// The slot of a code: COW_AGENT_DATA_MESSAGE gives 1, a code outside the table -1.
int HandlerIndex(DWORD dwCode) {
  for (size_t i = 0; i < sizeof kHandledCodes / sizeof kHandledCodes[0]; ++i)
    if (kHandledCodes[i] == dwCode) return static_cast<int>(i);
  return -1;
}

// Null both for a code outside the table and for one whose owner has not registered.
COW_SYNC_HANDLER_def HandlerOf(DWORD dwCode) {
  const int i = HandlerIndex(dwCode);
  return i < 0 ? nullptr : s_apfnHandlers[i].load(std::memory_order_acquire);
}

// An existing lock counts as success, so a repeated Init passes over what an earlier, partly
// failed one made.
bool MakeLock(M_SEMAPHORE_HANDLE_def** lock, const char* pszError) {
  if (*lock) return true;
  *lock = WIN_DebugSemaphoreCreate(1);
  if (*lock) return true;
  EVENT_LOG_TRACE(18, COW_SYNC, "%s", pszError);
  return false;
}

// A pool whose hLock is set counts as made, which keeps a repeated Init from creating it again
// over chunks in use.
bool MakePool(MEM_POOL_def* pool, DWORD size, DWORD initial, DWORD growth, const char* name, const char* pszError) {
  if (pool->hLock || MEM_S_CreateMEMPool(pool, size, initial, growth, name)) return true;
  EVENT_LOG_TRACE(18, COW_SYNC, "%s", pszError);
  return false;
}

// Releases what a message carries when nobody handles it.
void ReleaseCarried(COW_SYNC_MESSAGE_def* m) {
  // psData is cleared after a release so that no later step frees it again; for codes not named
  // below the pointer is left as it is.
  if (!m->psData) return;
  if (m->dwCode == COW_NOTIFICATION_MESSAGE || m->dwCode == COW_AGENT_DATA_MESSAGE) {
    COW_SYNC_S_FreeNotification(m->psData);
    m->psData = nullptr;
  }
  // A completed read (0x213) stays in its job's lists, or goes when its job
  // was released meanwhile.
  if (m->dwCode == COW_READ_COMPLETED_MESSAGE) {
    COW_READS_S_DropReadCompletion(m->psData);
    m->psData = nullptr;
  }
}

void LogNoEntry(DWORD dwCode, DWORD dwJobID) {
  EVENT_LOG_TRACE(8, COW_SYNC, "COW_SYNC_Dispatch: no handler for [0x%x] on job [%d], released\n", dwCode,
                  static_cast<int>(dwJobID));
}

// An entry's work, or the log line and release without one.
int RunEntry(COW_SYNC_MESSAGE_def* m) {
  // Without a handler the message counts as served (1), so the agent-data case of
  // COW_SYNC_Dispatch does not abort the job for it.
  if (COW_SYNC_HANDLER_def pfn = HandlerOf(m->dwCode)) return pfn(m);
  LogNoEntry(m->dwCode, m->dwJobID);
  ReleaseCarried(m);
  return 1;
}

// A copy of a notification for one job: every field but the volume ID, the
// logical piece and the job list; the signature lists are shared.
COW_DATA* CopyNotification(const COW_DATA* n, DWORD dwJobID) {
  COW_DATA* c = GetNewCOWData();
  if (!c) return nullptr;
  // This also copies the original's list links, which would tie the copy into the original's
  // lists; hence the two initialisations that follow.
  memcpy(c, n, sizeof *c);
  InitializeHeadList(&c->sNotifications);
  InitializeHeadList(&c->sVolumeLink);
  c->dwVolumeID = 0;
  // The original frees its piece, job list and sector chunks with itself; pointers left in the
  // copy would free them twice.
  c->psLogicalPiece = nullptr;
  c->psJobList = nullptr;
  c->psRead = nullptr;
  c->psSectorChunks = nullptr;
  c->dwJobID = dwJobID;
  return c;
}

// 0x200: one copy per job listed on the notification.
int FanOutNotification(COW_SYNC_MESSAGE_def* m) {
  COW_DATA* n = m->psData;
  if (!n) return 0;
  if (!n->psJobList) {
    EVENT_LOG_TRACE(16, COW_SYNC, "COW_SYNC_Dispatch: no jobs marked on this cow notification [0x%x]\n", n->dwID);
    COW_SYNC_S_FreeNotification(n);
    m->psData = nullptr;
    return 0;
  }
  int result = 1;
  // The job list is a chain of blocks with bCount IDs each: blocks of 3 and 1 IDs give four
  // copies. A failure for one job aborts that job alone, and the loop goes on with the others.
  for (SIGNATURES_LIST_BLOCK_def* b = n->psJobList; b; b = b->pNext) {
    for (BYTE i = 0; i < b->bCount; ++i) {
      const DWORD job = b->adwValues[i];
      COW_DATA* copy = CopyNotification(n, job);
      if (!copy) {
        EVENT_LOG_TRACE(16, COW_SYNC, "Failed in creating a copy of the notification data 0x%x\n", n->dwID);
        JOB_S_AbortEx(job, 1018);
        result = 0;
        continue;
      }
      COW_SYNC_MESSAGE_def one{COW_NOTIFICATION_MESSAGE, copy, job, COW_SYNC_NO_VALUE};
      COW_SYNC_HANDLER_def pfn = HandlerOf(COW_NOTIFICATION_MESSAGE);
      if (!pfn) {
        LogNoEntry(COW_NOTIFICATION_MESSAGE, job);
        copy->psReadSignatures = copy->psWriteSignatures = nullptr;  // shared with the original
        ReleaseCOWData(copy);
        result = 1;
        continue;
      }
      // On success the copy is the handler's, but the signature lists are freed with the original
      // after the loops, so the handler must be done with them when it returns.
      result = pfn(&one);
      if (!result) {
        EVENT_LOG_TRACE(16, COW_SYNC, "COW_SYNC_Dispatch: Failed in adding copy of the notification data to job [%d] 0x%x\n",
                        static_cast<int>(job), n->dwID);
        // Otherwise freeing the copy would also free lists that the original and the copies still
        // to come use.
        copy->psReadSignatures = copy->psWriteSignatures = nullptr;
        COW_SYNC_S_FreeNotification(copy);
        JOB_S_AbortEx(job, 1032);
      }
    }
  }
  // The original goes last, since the loops walk its job list and the copies share its signatures.
  COW_SYNC_S_FreeNotification(n);
  m->psData = nullptr;
  return result;
}

// Releases the reads of one of a job's lists; the number released.
DWORD ReleasePendingCOWData(COW_JOB_def* job, LIST_ENTRY* list) {
  DWORD released = 0;
  // v is read anew in each round, because RemoveCOWReadFromList frees the volume record together
  // with its last read. The caller holds hCowJobListsSemaphore.
  while (!IsListEmpty(list)) {
    COW_VOLUME_def* v = CONTAINING_RECORD(list->Flink, COW_VOLUME_def, sListEntry);
    if (IsListEmpty(&v->sCOWData)) {  // an empty record is not kept
      RemoveEntryList(&v->sListEntry);
      ReleaseCOWVolume(v);
      continue;
    }
    COW_DATA* r = CONTAINING_RECORD(v->sCOWData.Flink, COW_DATA, sVolumeLink);
    // The notifications go without a message to the agent.
    while (!IsListEmpty(&r->sNotifications)) {
      COW_DATA* n = CONTAINING_RECORD(RemoveHeadList(&r->sNotifications), COW_DATA, sNotifications);
      InitializeHeadList(&n->sNotifications);
      COW_SYNC_S_FreeNotification(n);
    }
    SignaturesManagment_S_ReleaseBlock(r->psSignatures);
    r->psSignatures = nullptr;
    RemoveCOWReadFromList(r);  // releases v when emptied
    ++released;
    // How the read ends depends on who may still use it: a bitmap read can have a caller to wake,
    // a disk read in flight still needs its record, and the other reads are finished here, buffer
    // included.
    if (r->eType == COW_QUELM_BITMAP_BLOCK_TYPE) {
      if (r->eFlags & COW_FLAG_BITMAP_DETACHED)
        delete[] r->pbBuffer;  // its reader gave up waiting: the read's own
      else if (job->hBitMapSemaphore)
        M_SemaphoreGive(job->hBitMapSemaphore->hSemaphore);
      r->pbBuffer = nullptr;  // else the caller's
      ReleaseCOWData(r);
    } else if (r->eFlags & COW_FLAG_DISK_READ_IN_FLIGHT) {
      // The disk read's completion frees it.
      r->eFlags &= ~COW_FLAG_DISK_READ_IN_FLIGHT;
    } else {
      if (r->pbBuffer) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, r->pbBuffer);
      r->pbBuffer = nullptr;
      ReleaseCOWData(r);
    }
  }
  return released;
}

// pdwWalked and pflStopped run on across the lists and jobs of one status print, so the walk limit
// holds for the whole print, not per list. With iDetail 0 only the totals per volume appear.
void PrintReadList(LIST_ENTRY* list, const char* pszEnd, int iDetail, DWORD* pdwWalked, bool* pflStopped) {
  if (IsListEmpty(list)) return;
  for (LIST_ENTRY* e = list->Flink; e != list && !*pflStopped; e = e->Flink) {
    const COW_VOLUME_def* v = CONTAINING_RECORD(e, COW_VOLUME_def, sListEntry);
    DWORD reads = 0, notices = 0;
    for (LIST_ENTRY* d = v->sCOWData.Flink; d != &v->sCOWData; d = d->Flink) {
      // Read links damaged into a loop would otherwise keep this walk going forever with
      // hCowJobListsSemaphore held. The volume line printed after a stop covers just the reads
      // counted so far.
      if (++*pdwWalked > COW_SYNC_STATUS_WALK_LIMIT) {
        PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", "COW_SYNC_S_ShowCOWStatus", __LINE__);
        *pflStopped = true;
        break;
      }
      const COW_DATA* r = CONTAINING_RECORD(d, COW_DATA, sVolumeLink);
      ++reads;
      notices += GetListEntriesCount(&r->sNotifications);
      if (!iDetail) continue;
      // A type other than the two named, such as a bitmap read, prints as "Read ".
      const char* kind = r->eType == COW_QUELM_NOTIFICATION_TYPE ? "Notice " : r->eType == COW_QUELM_AGENT_DATA_TYPE ? "Data " : "Read ";
      PrintToTrace("Type: %s", kind);
      PrintToTrace("ID = 0x%x, dwVolumeID = %d, Data Requested on %d. eFlags = 0x%x, qwStartSector = %lld,"
                   "qwLengthInSectors = %lld,(Last refine Recieved = %lld) agent = 0x%x \n",
                   r->dwID, static_cast<int>(r->dwVolumeID), static_cast<int>(r->dwRequestedAt), r->eFlags,
                   static_cast<long long>(r->qwStartSector), static_cast<long long>(r->qwLengthInSectors),
                   static_cast<long long>(r->qwRefineAtCompletion), r->dwAgent);
    }
    PrintToTrace("Volume ID 0x%x, %d Cow Data, %d Client notifications \n", v->dwVolumeID, static_cast<int>(reads),
                 static_cast<int>(notices));
  }
  PrintToTrace("%s", pszEnd);
  PrintToTrace("-----------------------------------\n");
}

// The lists of every job to the COW debug print.
void PrintListsToCowFile(void) {
  // Titles and lists pair up by index, so a further list needs its title at the same place and a
  // higher loop bound.
  static const char* const kTitles[] = {"New COW Data\n", "Single Checkpoint Data\n", "Double Checkpoint Data\n",
                                        "Data Waiting for Agent\n"};
  M_SemaphoreTake(hCowJobListsSemaphore);
  for (LIST_ENTRY* e = sJOBList.Flink; e != &sJOBList; e = e->Flink) {
    COW_JOB_def* j = CONTAINING_RECORD(e, COW_JOB_def, sListEntry);
    LIST_ENTRY* lists[] = {&j->sNewCOWDataList, &j->sSingleCheckPointList, &j->sDoubleCheckPointList,
                           &j->sWaitingForAgentResponseList};
    for (int i = 0; i < 4; ++i) {
      EVENT_LOG_PrintCow("%s", kTitles[i]);
      for (LIST_ENTRY* v = lists[i]->Flink; v != lists[i]; v = v->Flink) {
        const COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
        for (LIST_ENTRY* d = vol->sCOWData.Flink; d != &vol->sCOWData; d = d->Flink) {
          const COW_DATA* r = CONTAINING_RECORD(d, COW_DATA, sVolumeLink);
          EVENT_LOG_PrintCow("JOB%d ID = 0x%x, dwVolumeID = 0x%x, eFlags = 0x%x, qwStartSector = %lld\n",
                             static_cast<int>(j->dwJobID), r->dwID, r->dwVolumeID, r->eFlags,
                             static_cast<long long>(r->qwStartSector));
        }
      }
    }
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
}

// The thread's body. It frees each message after the dispatch whatever the result; what the
// message carried is up to Dispatch and the handlers.
void COW_SYNC_Cyclic(void*) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  for (;;) {
    auto* m = static_cast<COW_SYNC_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 1));
    if (!m) continue;
    // A stop code without the flag goes on to COW_SYNC_Dispatch, which logs it as unknown and
    // returns 0.
    if (m->dwCode == kStopCode && s_flStop.load(std::memory_order_acquire)) {
      MSGQ_S_FreeMessage(queue, m);
      return;
    }
    if (!COW_SYNC_Dispatch(m))
      EVENT_LOG_TRACE(8, COW_SYNC, "COW_SYNC_Cyclic: Dispatch failed in action [%d] on job [%d] \n",
                      static_cast<int>(m->dwCode), static_cast<int>(m->dwJobID));
    MSGQ_S_FreeMessage(queue, m);
  }
}

// Makes what is still missing, step by step. After a failure the finished parts stay, and the next
// call resumes at the one that failed.
bool CreateOnce(void) {
  // Initialising the heads a second time would lose the entries already linked to them.
  if (!s_flListsReady) {
    InitializeHeadList(&sJOBList);
    InitializeHeadList(&sRefinesToRegenerateList);
    dwStaticReadCOWID = COW_SYNC_FIRST_READ_ID;
    s_flListsReady = true;
  }
  if (!MakeLock(&hCowJobListsSemaphore, "COW_SYNC_S_Init: Could not create hCowJobListsSemaphore \n") ||
      !MakeLock(&hAgentRequestsCounterSemaphore, "COW_SYNC_S_Init: Could not create hAgentRequestsCounterSemaphore \n") ||
      !MakeLock(&hPendingCOWCounterSemaphore, "COW_SYNC_S_Init: Could not create hPendingCOWCounterSemaphore \n") ||
      !MakeLock(&hRefinesToRegenerateSemaphore, "COW_SYNC_S_Init: Could not create hRefinesToRegenerateSemaphore \n"))
    return false;
  if (!s_flBitmapPoolMade) {
    if (!SEM_POOL_S_Create(&COW_SYNC_sBitMapsSemPool, 0, SEM_POOL_STATE_TAKEN, COW_SYNC_BITMAP_SEMAPHORES, 0,
                           "COW_SYNC_sBitMapsSemPool")) {
      EVENT_LOG_TRACE(18, COW_SYNC, "COW_SYNC_S_Init: Could not create COW_SYNC_sBitMapsSemPool \n");
      return false;
    }
    s_flBitmapPoolMade = true;
  }
  if (!COW_SYNC_MsgQ) {
    COW_SYNC_MsgQ = MSGQ_S_Create(COW_SYNC_QUEUE_NAME, sizeof(COW_SYNC_MESSAGE_def), COW_SYNC_QUEUE_INITIAL,
                                  COW_SYNC_QUEUE_GROWTH, COW_SYNC_QUEUE_MAXIMUM, MSGQ_FIFO, 0, COW_SYNC_QUEUE_ALERT);
    if (!COW_SYNC_MsgQ) {
      EVENT_LOG_TRACE(18, COW_SYNC, "COW_SYNC_S_Init: Could not create COW_SYNC_MsgQ.\n");
      return false;
    }
    // Published last: from here on posters can reach the queue, and the locks exist already.
    s_psQueue.store(COW_SYNC_MsgQ, std::memory_order_release);
  }
  return true;
}

// Stops at the first pool that fails; MakePool lets a repeated call pass over the earlier ones.
bool CreatePools(void) {
  return MakePool(&msCOWRefineMessages, sizeof(COW_REFINE_def), 40, 20, "msCOWRefineMessages",
                  "COW_SYNC_S_Init: Could not allocate Refine messages for COW Data.\n") &&
         MakePool(&msCOWJobs, sizeof(COW_JOB_def), 40, 20, "msCOWJobs",
                  "COW_SYNC_S_Init: Could not allocate Jobs for COW Data.\n") &&
         MakePool(&msCOWVolumes, sizeof(COW_VOLUME_def), 100, 50, "msCOWVolumes",
                  "COW_SYNC_S_Init: Could not allocate Volumes for COW Data.\n") &&
         MakePool(&msCOWDataMemPool, sizeof(COW_DATA), 100, 50, "msCOWDataMemPool",
                  "COW_SYNC_S_Init: Could not allocate COW Data.\n") &&
         MakePool(&msCOWSectorMemPool, sizeof(COW_SECTOR_CHUNK_def), 128, 128, "msCOWSectorMemPool",
                  "COW_SYNC_S_Init: Could not allocate COW Sector Data.\n");
}

}  // namespace

// Lists, locks and queue come before the thread that uses them, and the liveness probe comes last,
// when the rest is ready to answer it. A failure returns 0 without undoing the earlier steps; a
// later call completes them.
int COW_SYNC_S_Init(void) {
  if (!CreateOnce()) return 0;
  // A thread left by an earlier call is kept, as two threads on one queue would handle messages
  // side by side and lose their order.
  if (!s_hThread) {
    // An earlier COW_SYNC_S_Stop left the flag set, so it is cleared before the new thread can
    // look at it.
    s_flStop.store(false, std::memory_order_release);
    s_hThread = QUELM_WIN_CreateThread(COW_SYNC_THREAD_NAME, COW_SYNC_Cyclic, COW_SYNC_THREAD_STACK_SIZE, nullptr,
                                       THREAD_PRIORITY_ABOVE_NORMAL);
    if (!s_hThread) {
      EVENT_LOG_TRACE(18, COW_SYNC, "COW_SYNC_S_Init: Could not create the COW Sync Task .\n");
      return 0;
    }
  }
  if (!CreatePools()) return 0;
  if (!SignaturesManagment_S_Init()) {
    EVENT_LOG_TRACE(18, COW_SYNC, "COW_SYNC_S_Init: Could not initialize the Read signatures list.\n");
    return 0;
  }
  COW_READS_S_RegisterHandlers();
  INI_S_SetPeriodicCheckProbe(COW_SYNC, COW_SYNC_S_PeriodicCheck);
  return 1;
}

int COW_SYNC_S_Stop(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  // No queue means that Init never got as far as starting the thread.
  if (!queue) return 1;
  // Withdrawn first, so that no new probe is asked of a thread about to end.
  INI_S_SetPeriodicCheckProbe(COW_SYNC, nullptr);
  if (s_hThread) {
    s_flStop.store(true, std::memory_order_release);
    auto* m = static_cast<COW_SYNC_MESSAGE_def*>(MSGQ_S_WaitForChunk(queue));
    *m = {kStopCode, nullptr, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE};
    // The thread finishes the message in hand and then ends; the backlog is left for
    // COW_SYNC_S_ClearPostedMessages.
    MSGQ_S_PostUrgentMessage(queue, m, 1);
    // The thread has to be gone before the jobs are released, because its handlers work on the
    // same records.
    WaitForSingleObject(s_hThread, INFINITE);
    CloseHandle(s_hThread);
    s_hThread = nullptr;
  }
  COW_SYNC_S_ClearPostedMessages();
  // Every job still registered goes, with its reads and refines.
  for (;;) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    // Only the ID is taken under the lock, which is then given back because
    // COW_SYNC_S_ReleaseJobMemory takes it itself.
    const DWORD job =
        IsListEmpty(&sJOBList) ? 0 : CONTAINING_RECORD(sJOBList.Flink, COW_JOB_def, sListEntry)->dwJobID;
    // A job with ID 0 could not be told from the empty list by the ID alone.
    const bool none = IsListEmpty(&sJOBList);
    M_SemaphoreGive(hCowJobListsSemaphore);
    if (none) break;
    if (!COW_SYNC_S_ReleaseJobMemory(job)) {
      // A bitmap that would not go: the job goes without it.
      M_SemaphoreTake(hCowJobListsSemaphore);
      // In this state the next round skips the bitmap deletion that failed. Without the change the
      // loop would meet the same job and the same refusal again and again.
      if (COW_JOB_def* j = FindMatchingJobInList(job)) j->dwState = COW_JOB_STATE_RUNNING;
      M_SemaphoreGive(hCowJobListsSemaphore);
    }
  }
  M_SemaphoreTake(hCowJobListsSemaphore);
  // The job list lock is taken first and the refine lock second; code that nests them the other
  // way round could deadlock with this.
  M_SemaphoreTake(hRefinesToRegenerateSemaphore);
  while (!IsListEmpty(&sRefinesToRegenerateList))
    ReleaseCOWRefineMessage(CONTAINING_RECORD(RemoveHeadList(&sRefinesToRegenerateList), COW_REFINE_def, sListEntry));
  M_SemaphoreGive(hRefinesToRegenerateSemaphore);
  dwStaticReadCOWID = COW_SYNC_FIRST_READ_ID;
  M_SemaphoreGive(hCowJobListsSemaphore);
  return 1;
}

// On 0 psData is untouched and stays with the caller; on 1 it travels with the message, and the
// caller must not free it.
int COW_SYNC_S_AddMessage(DWORD dwCode, COW_DATA* psData, DWORD dwJobID, DWORD dwCOWID) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  auto* m = queue ? static_cast<COW_SYNC_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(16, COW_SYNC, "COW_SYNC_S_AddMessage: Can't allocate free COW_SYNC Request (1)\n");
    return 0;
  }
  // The range test relies on the numeric order of the codes: a new code placed inside it keeps its
  // job ID without a change here. A COW ID is kept for a bitmap reply only, so a checkpoint posted
  // with job 7 and COW ID 9 arrives with job 7 and COW_SYNC_NO_VALUE.
  const bool keepsJob = dwCode == COW_BITMAP_REPLY_MESSAGE || (dwCode >= COW_CHECKPOINT_MESSAGE && dwCode <= COW_REFINE_REPLY_MESSAGE);
  m->dwCode = dwCode;
  m->psData = psData;
  m->dwJobID = keepsJob ? dwJobID : COW_SYNC_NO_VALUE;
  m->dwCOWID = dwCode == COW_BITMAP_REPLY_MESSAGE ? dwCOWID : COW_SYNC_NO_VALUE;
  if (MSGQ_S_PostMessage(queue, m, 0)) return 1;
  EVENT_LOG_TRACE(16, COW_SYNC, "COW_SYNC_S_AddMessage: can't post COW_SYNC message \n");
  MSGQ_S_FreeMessage(queue, m);
  return 0;
}

// Posts the probe at the head, so that a long backlog does not pass for a hung thread. The answer
// comes from COW_SYNC_Dispatch, which shows that messages are really being served.
int COW_SYNC_S_PeriodicCheck(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  auto* m = queue ? static_cast<COW_SYNC_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) return 0;
  memset(m, 0, sizeof *m);
  m->dwCode = COW_PERIODIC_CHECK_MESSAGE;
  if (MSGQ_S_PostMessageOnHead(queue, m, 0)) return 1;
  MSGQ_S_FreeMessage(queue, m);
  return 0;
}

// A null pfnHandler withdraws the entry; messages of that code are then logged and released. Codes
// outside kHandledCodes give 0.
int COW_SYNC_S_RegisterHandler(DWORD dwCode, COW_SYNC_HANDLER_def pfnHandler) {
  const int i = HandlerIndex(dwCode);
  if (i < 0) return 0;
  s_apfnHandlers[i].store(pfnHandler, std::memory_order_release);
  return 1;
}

// Deals with a message's contents only; the chunk itself is freed by the caller, which also logs a
// 0.
int COW_SYNC_Dispatch(COW_SYNC_MESSAGE_def* psMessage) {
  switch (psMessage->dwCode) {
    case COW_NOTIFICATION_MESSAGE:
      return FanOutNotification(psMessage);
    case COW_AGENT_DATA_MESSAGE: {
      // Read before the entry runs, because the handler or ReleaseCarried may free psData.
      const DWORD job = psMessage->psData ? psMessage->psData->dwJobID : 0;
      const int r = RunEntry(psMessage);
      if (!r) {
        EVENT_LOG_TRACE(16, COW_SYNC,
                        "COW_SYNC_Dispatch: Failed in receiving agent's data, check if this have the JOB ID \n");
        JOB_S_AbortEx(job, 1033);
      }
      return r;
    }
    case COW_BITMAP_REPLY_MESSAGE:
    case COW_CHECKPOINT_MESSAGE:
    case COW_READ_COMPLETED_MESSAGE:
      // The entry's result is dropped, so a failure in these three codes is not reported as a
      // failed dispatch.
      RunEntry(psMessage);
      return 1;
    case COW_DROP_JOB:
      COW_SYNC_S_ReleaseJobMemory(psMessage->dwJobID);
      return 1;
    case COW_REFINE_REPLY_MESSAGE:
      COW_SYNC_S_RefineCOWReply(psMessage->dwJobID, 0, 0, nullptr, 1);
      return 1;
    case COW_SHOW_STATUS_MESSAGE:
      if (GEN_flDebugPrintCOWSyncronizer) PrintListsToCowFile();
      COW_SYNC_S_ShowCOWStatus(0);
      return 1;
    case COW_PERIODIC_CHECK_MESSAGE:
      INI_S_AnswerPeriodicCheck(COW_SYNC);
      return 1;
    default:
      EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_Dispatch : unknown command [0x%x]\n", psMessage->dwCode);
      return 0;
  }
}

// The job is listed before the agent is asked to start, so a notification that arrives before
// AGI_S_StartCOW returns already finds it. A failed start returns 0 and leaves the job listed
// until COW_SYNC_S_ReleaseJobMemory or COW_DROP_JOB removes it.
int COW_SYNC_S_StartCow(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                        QWORD qwLength, DWORD dwBaseJobID) {
  if (!hCowJobListsSemaphore) return 0;
  M_SemaphoreTake(hCowJobListsSemaphore);
  // Of two records with one ID, FindMatchingJobInList would reach only the first, so a duplicate
  // is refused.
  if (FindMatchingJobInList(dwJobID)) {
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_StartCow: This job already exists [%d], this should not happen\n",
                    static_cast<int>(dwJobID));
    M_SemaphoreGive(hCowJobListsSemaphore);
    return 0;
  }
  EVENT_LOG_TRACE(4, COW_SYNC, "COW_SYNC_S_StartCow: creating new job %d\n", static_cast<int>(dwJobID));
  COW_JOB_def* job = GetNewCOWJob();
  if (!job) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    return 0;
  }
  job->dwCheckPoints = 0;
  job->dwJobID = dwJobID;
  job->dwState = COW_JOB_STATE_RUNNING;
  job->qwLastAgentRefineStart = 0;
  job->qwLastDMRefineStart = 0;
  job->qwLastAgentRefineLength = ~0ull;
  // Finds the first job with a larger ID and inserts in front of it: with jobs 3 and 7, job 5 goes
  // before 7. When the walk ends at the head, the job is appended.
  LIST_ENTRY* e = sJOBList.Flink;
  while (e != &sJOBList && CONTAINING_RECORD(e, COW_JOB_def, sListEntry)->dwJobID <= dwJobID) e = e->Flink;
  InsertTailList(e, &job->sListEntry);
  // Given back before the agent call, so that other jobs are served meanwhile.
  M_SemaphoreGive(hCowJobListsSemaphore);
  const int result = AGI_S_StartCOW(dwJobID, psVolumeInfo, dwPriority, qwStartSector, qwLength, dwBaseJobID);
  if (!result)
    EVENT_LOG_TRACE(16, COW_SYNC, "COW_SYNC_S_StartCow: Failed AGI_S_StartCOW on job ID %d\n", static_cast<int>(dwJobID));
  return result;
}

// Takes hCowJobListsSemaphore itself, so the caller must not hold it. An unknown job gives 1, so a
// second release does no harm; 0 means that the bitmap could not be deleted.
int COW_SYNC_S_ReleaseJobMemory(DWORD dwJobID) {
  if (!hCowJobListsSemaphore) return 1;
  M_SemaphoreTake(hCowJobListsSemaphore);
  EVENT_LOG_TRACE(4, COW_SYNC, "GetNewCOWVolume: COW ReleaseJobMemory called for job %d\n", static_cast<int>(dwJobID));
  COW_JOB_def* job = FindMatchingJobInList(dwJobID);
  if (!job) {
    EVENT_LOG_TRACE(12, COW_SYNC, "ReleaseJobMemory: Can't find cow job id %d\n", static_cast<int>(dwJobID));
    M_SemaphoreGive(hCowJobListsSemaphore);
    return 1;
  }
  // Tested before anything is released, so a refusal leaves the job whole and the call can be
  // repeated.
  if (job->dwState == COW_JOB_STATE_BITMAP_READ && !BITMAP_S_DeleteBitmapInTransitionByJobID(dwJobID)) {
    EVENT_LOG_TRACE(12, COW_SYNC, "ReleaseJobMemory: Could not delete the bitmap \n");
    M_SemaphoreGive(hCowJobListsSemaphore);
    return 0;
  }
  // A further list of reads in COW_JOB_def needs a row here, or its reads would outlive the job.
  struct {
    LIST_ENTRY* list;
    const char* text;
  } lists[] = {
      {&job->sNewCOWDataList, "ReleaseJobMemory: psCOWJob->sNewCOWDataList Is Not Empty \n"},
      {&job->sSingleCheckPointList, "ReleaseJobMemory: psCOWJob->sSingleCheckPointList Is Not Empty \n"},
      {&job->sDoubleCheckPointList, "ReleaseJobMemory: psCOWJob->sDoubleCheckPointList Is Not Empty \n"},
      {&job->sWaitingForAgentMarkList, "ReleaseJobMemory: psCOWJob->sWaitingForAgentMarkList Is Not Empty \n"},
      {&job->sWaitingForAgentResponseList, "ReleaseJobMemory: psCOWJob->sWaitingForAgentResponseList Is Not Empty \n"},
  };
  DWORD released = 0;
  for (auto& l : lists) {
    if (IsListEmpty(l.list)) continue;
    EVENT_LOG_TRACE(10, COW_SYNC, "%s", l.text);
    released += ReleasePendingCOWData(job, l.list);
  }
  COW_SYNC_S_ForgetRefines(job);
  job->dwBitmapResult = 0;
  // Unlinked before the reader is woken and the record freed, so that later lookups do not return
  // freed memory.
  RemoveEntryList(&job->sListEntry);
  // A bitmap reader still waiting wakes, finds the job gone and fails.
  if (job->hBitMapSemaphore) M_SemaphoreGive(job->hBitMapSemaphore->hSemaphore);
  ReleaseCOWJob(job);
  EVENT_LOG_TRACE(4, COW_SYNC, "ReleaseJobMemory: Released %d COW Reads (and sent discard messages for all)\n",
                  static_cast<int>(released));
  M_SemaphoreGive(hCowJobListsSemaphore);
  return 1;
}

// Holds the list lock for the whole print, so work on the lists waits until it ends.
int COW_SYNC_S_ShowCOWStatus(int iDetail) {
  if (!hCowJobListsSemaphore) return 1;
  M_SemaphoreTake(hCowJobListsSemaphore);
  PrintToTrace("**************************************************************\n");
  PrintToTrace("\t\tCOW Synchronize status \n");
  PrintToTrace("**************************************************************\n");
  DWORD walked = 0;
  bool stopped = false;
  for (LIST_ENTRY* e = sJOBList.Flink; e != &sJOBList && !stopped; e = e->Flink) {
    COW_JOB_def* j = CONTAINING_RECORD(e, COW_JOB_def, sListEntry);
    PrintToTrace("*****  JOB ID %d *****\n", static_cast<int>(j->dwJobID));
    PrintToTrace("Job State %d\n", static_cast<int>(j->dwState));
    // The counter has its own lock, held just for the copy and nested inside the list lock.
    M_SemaphoreTake(hPendingCOWCounterSemaphore);
    const DWORD pending = j->dwPendingCOW;
    M_SemaphoreGive(hPendingCOWCounterSemaphore);
    PrintToTrace("Number of checkpoints [%d], Number of pending COW [%d]\n", static_cast<int>(j->dwCheckPoints),
                 static_cast<int>(pending));
    PrintToTrace("Refines: From DM [%d], From Client [%d], To DM [%d] \n", static_cast<int>(j->dwRefinesFromDM),
                 static_cast<int>(j->dwRefinesFromAgent), static_cast<int>(j->dwRefinesToDM));
    PrintToTrace("COW Reads [%d], Client Notifications: [%d]\n", static_cast<int>(j->dwCOWReads),
                 static_cast<int>(j->dwClientNotifications));
    PrintToTrace("COW Pending for DM response [%d]\n", static_cast<int>(j->dwCOWPendingForDMResponse));
    PrintToTrace("Sectors requested [%d], sectors received [%d]\n", static_cast<int>(j->dwSectorsRequested),
                 static_cast<int>(j->dwSectorsReceived));
    PrintReadList(&j->sNewCOWDataList, " End of new COW Data \n", iDetail, &walked, &stopped);
    PrintReadList(&j->sSingleCheckPointList, " End of Single Checkpoint COW Data \n", iDetail, &walked, &stopped);
    PrintReadList(&j->sDoubleCheckPointList, " End of Double Checkpoint COW Data \n", iDetail, &walked, &stopped);
    PrintReadList(&j->sWaitingForAgentResponseList, " End of COW Data waiting for agent\n", iDetail, &walked, &stopped);
    PrintToTrace("*****  END OF JOB ID %d *****\n", static_cast<int>(j->dwJobID));
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  return 1;
}

// Copies the messages and leaves them queued. The psData pointers in the result still belong to
// the queued messages and may be stale once those are dispatched.
std::vector<COW_SYNC_MESSAGE_def> COW_SYNC_S_GetPostedMessages(void) {
  std::vector<COW_SYNC_MESSAGE_def> out;
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue) return out;
  M_SemaphoreTake(queue->hLock);
  for (LIST_ENTRY* e = queue->sMessages.Flink; e != &queue->sMessages; e = e->Flink)
    out.push_back(*static_cast<const COW_SYNC_MESSAGE_def*>(MSGQ_MessageOf(e)));
  M_SemaphoreGive(queue->hLock);
  return out;
}

// Does the thread's work on the calling thread, and returns 0 at once while the thread exists, so
// that two threads do not dispatch together. Messages that handlers post during the loop are
// served and counted too.
int COW_SYNC_S_DispatchPosted(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue || s_hThread) return 0;
  int n = 0;
  while (auto* m = static_cast<COW_SYNC_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 0))) {
    if (!COW_SYNC_Dispatch(m))
      EVENT_LOG_TRACE(8, COW_SYNC, "COW_SYNC_Cyclic: Dispatch failed in action [%d] on job [%d] \n",
                      static_cast<int>(m->dwCode), static_cast<int>(m->dwJobID));
    MSGQ_S_FreeMessage(queue, m);
    ++n;
  }
  return n;
}

// Nothing is dispatched here: the messages' work is dropped and ReleaseCarried frees what they
// carry.
void COW_SYNC_S_ClearPostedMessages(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue) return;
  while (auto* m = static_cast<COW_SYNC_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 0))) {
    ReleaseCarried(m);
    MSGQ_S_FreeMessage(queue, m);
  }
}

// Record operations.

namespace {

// A zeroed record of the pool, or null (logged) when it is empty.
template <class T>
T* TakeZeroed(MEM_POOL_def* pool, const char* pszError) {
  // The thread starts before CreatePools runs, so a request may come while a pool has no hLock
  // yet; it fails like an empty pool.
  auto* r = pool->hLock ? static_cast<T*>(MEM_S_GetChunk(pool)) : nullptr;
  if (!r) {
    EVENT_LOG_TRACE(16, COW_SYNC, "%s", pszError);
    return nullptr;
  }
  // A reused chunk may hold old contents, while the release functions go by null pointers.
  memset(r, 0, sizeof *r);
  return r;
}

}  // namespace

COW_JOB_def* GetNewCOWJob(void) {
  static const char kError[] = "GetNewCOWJob: Could not allocate new Job for COW Data\n";
  auto* j = TakeZeroed<COW_JOB_def>(&msCOWJobs, kError);
  if (!j) return nullptr;
  // A zeroed head is not an empty list: IsListEmpty expects it to point to itself.
  for (LIST_ENTRY* l : {&j->sListEntry, &j->sNewCOWDataList, &j->sSingleCheckPointList, &j->sDoubleCheckPointList,
                        &j->sWaitingForAgentMarkList, &j->sWaitingForAgentResponseList, &j->sRefineForJobList})
    InitializeHeadList(l);
  // The pool's semaphores start out taken, so a bitmap reader waits until somebody gives this one.
  j->hBitMapSemaphore = SEM_S_Get(&COW_SYNC_sBitMapsSemPool);
  if (!j->hBitMapSemaphore) {
    EVENT_LOG_TRACE(16, COW_SYNC, "%s", kError);
    MEM_S_FreeChunk(&msCOWJobs, j);
    return nullptr;
  }
  return j;
}

COW_VOLUME_def* GetNewCOWVolume(void) {
  auto* v = TakeZeroed<COW_VOLUME_def>(&msCOWVolumes, "GetNewCOWVolume: Could not allocate new volume for COW Data\n");
  if (!v) return nullptr;
  InitializeHeadList(&v->sListEntry);
  InitializeHeadList(&v->sCOWData);
  return v;
}

COW_DATA* GetNewCOWData(void) {
  auto* d = TakeZeroed<COW_DATA>(&msCOWDataMemPool, "GetNewCOWData: Could not allocate new COW Data\n");
  if (!d) return nullptr;
  InitializeHeadList(&d->sNotifications);
  InitializeHeadList(&d->sVolumeLink);
  d->dwRequestedAt = COW_SYNC_NO_VALUE;
  return d;
}

COW_REFINE_def* GetNewCOWRefineMessage(void) {
  auto* r = TakeZeroed<COW_REFINE_def>(&msCOWRefineMessages,
                                       "GetNewCOWRefineMessage: Could not allocate new Refine Message for COW Data\n");
  if (r) InitializeHeadList(&r->sListEntry);
  return r;
}

// The semaphore goes back first, as its handle is lost with the record. The job must be unlinked
// and its lists emptied beforehand.
void ReleaseCOWJob(COW_JOB_def* psJob) {
  if (!psJob) return;
  if (psJob->hBitMapSemaphore) SEM_S_Free(&COW_SYNC_sBitMapsSemPool, psJob->hBitMapSemaphore);
  MEM_S_FreeChunk(&msCOWJobs, psJob);
}

void ReleaseCOWVolume(COW_VOLUME_def* psVolume) {
  if (psVolume) MEM_S_FreeChunk(&msCOWVolumes, psVolume);
}

// Frees the record alone; what its pointers lead to must be released already or belong to someone
// else.
void ReleaseCOWData(COW_DATA* psData) {
  if (psData) MEM_S_FreeChunk(&msCOWDataMemPool, psData);
}

void ReleaseCOWRefineMessage(COW_REFINE_def* psRefine) {
  if (psRefine) MEM_S_FreeChunk(&msCOWRefineMessages, psRefine);
}

// Does not unlink the record, so a notification in a read's list has to be removed first. Pointers
// shared with another record must be nulled before the call, as FanOutNotification does.
void COW_SYNC_S_FreeNotification(COW_DATA* psData) {
  if (!psData) return;
  if (psData->psJobList) SignaturesList_S_FreeBlock(psData->psJobList);
  if (psData->psReadSignatures) SignaturesList_S_FreeBlock(psData->psReadSignatures);
  if (psData->psWriteSignatures) SignaturesList_S_FreeBlock(psData->psWriteSignatures);
  if (psData->psLogicalPiece) MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, psData->psLogicalPiece);
  for (COW_SECTOR_CHUNK_def* c = psData->psSectorChunks; c;) {
    // Fetched before the free, since the link lies in the chunk being freed.
    COW_SECTOR_CHUNK_def* next = c->psNext;
    MEM_S_FreeChunk(&msCOWSectorMemPool, c);
    c = next;
  }
  ReleaseCOWData(psData);
}

// Relies on the ascending order kept by COW_SYNC_S_StartCow: among 3, 7 and 9 a search for 5 stops
// at 7. The caller must hold hCowJobListsSemaphore for as long as it uses the result.
COW_JOB_def* FindMatchingJobInList(DWORD dwJobID) {
  for (LIST_ENTRY* e = sJOBList.Flink; e != &sJOBList; e = e->Flink) {
    COW_JOB_def* j = CONTAINING_RECORD(e, COW_JOB_def, sListEntry);
    if (j->dwJobID == dwJobID) return j;
    if (j->dwJobID > dwJobID) break;
  }
  return nullptr;
}

// Stops early in the same way, on the volume order that InsertCOWReadInList keeps.
COW_VOLUME_def* FindCOWVolumeInList(DWORD dwVolumeID, LIST_ENTRY* psList) {
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    COW_VOLUME_def* v = CONTAINING_RECORD(e, COW_VOLUME_def, sListEntry);
    if (v->dwVolumeID == dwVolumeID) return v;
    if (v->dwVolumeID > dwVolumeID) break;
  }
  return nullptr;
}

// The first call after Init gives COW_SYNC_FIRST_READ_ID. The counter has no lock of its own, so
// calls must not overlap.
DWORD GetNewReadID(void) { return dwStaticReadCOWID++; }

// 0 means that no volume record could be had; the read is then in no list and still the caller's.
int InsertCOWReadInList(LIST_ENTRY* psList, COW_DATA* psRead) {
  COW_VOLUME_def* v = FindCOWVolumeInList(psRead->dwVolumeID, psList);
  if (!v) {
    v = GetNewCOWVolume();
    if (!v) return 0;
    v->dwVolumeID = psRead->dwVolumeID;
    // With volumes 2 and 6 present, volume 4 goes in front of 6; equal IDs cannot occur, as the
    // search above found none.
    LIST_ENTRY* e = psList->Flink;
    while (e != psList && CONTAINING_RECORD(e, COW_VOLUME_def, sListEntry)->dwVolumeID < psRead->dwVolumeID)
      e = e->Flink;
    InsertTailList(e, &v->sListEntry);
  }
  // Reads with the same start keep their order of arrival: into 100, 200, 300 a second 200 goes
  // right before 300.
  LIST_ENTRY* e = v->sCOWData.Flink;
  while (e != &v->sCOWData && CONTAINING_RECORD(e, COW_DATA, sVolumeLink)->qwStartSector <= psRead->qwStartSector)
    e = e->Flink;
  InsertTailList(e, &psRead->sVolumeLink);
  psRead->psCOWVolume = v;
  return 1;
}

// May free the volume record, so a caller walking the volumes must not touch it afterwards. The
// read itself stays allocated.
void RemoveCOWReadFromList(COW_DATA* psRead) {
  RemoveEntryList(&psRead->sVolumeLink);
  // Linked to itself, the read can be removed a second time without disturbing the list it left.
  InitializeHeadList(&psRead->sVolumeLink);
  COW_VOLUME_def* v = psRead->psCOWVolume;
  psRead->psCOWVolume = nullptr;
  if (v && IsListEmpty(&v->sCOWData)) {
    RemoveEntryList(&v->sListEntry);
    ReleaseCOWVolume(v);
  }
}
