// The scan-thread pool.
#include "datamover/ScanThread.h"

#include "catalog/CLCache.h"
#include "datamover/DM.h"
#include "foundation/QuelmThread.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"
#include "volumes/VMUpdate.h"

#include <atomic>
#include <cstdio>
#include <cstring>

// Runs long work on a fixed set of threads that share one message queue. A dispatch fills a
// request chunk taken from the queue and posts it; a worker picks it up, looks up the performer
// for its action number and calls it. The worker then either calls the completion and frees the
// request, or gives the request's semaphore and leaves the freeing to the waiting caller.
// SCAN_THREAD_S_Init has to come first, because a dispatch that needs the queue fails until the
// queue pointer is published.
MSGQ_def* SCAN_THREAD_MsgQ = nullptr;
SEM_POOL_def SCAN_THREAD_SemPool;
MEM_POOL_def SCAN_THREAD_sActionDataMemPool;

namespace {

// Lies outside 1 ... SCAN_THREAD_ACTIONS, so it cannot collide with a performer slot; the worker
// loop tests for it before RunAction.
constexpr DWORD kStopAction = 0xFFFFFFFFu;

// Null until CreateOnce has finished. The release store pairs with the acquire loads, so a thread
// that sees the pointer also sees the pools and performers set up before it.
std::atomic<MSGQ_def*> s_psQueue{nullptr};
// Indexed directly by action number, so slot 0 stays unused. The entries are atomic because a
// performer may be replaced while workers are loading it.
std::atomic<SCAN_THREAD_PERFORMER_def> s_apfnPerformers[SCAN_THREAD_ACTIONS + 1];
// A null entry is a slot without a thread. Init fills just the null slots and Stop sets them back
// to null, so Init can follow a Stop or a partial failure.
HANDLE s_ahThreads[SCAN_THREAD_Number] = {};
bool s_flCreated = false;
thread_local bool t_flOnScanThread = false;

// Copies the bytes instead of dereferencing, so the record needs no pointer alignment; it must
// hold at least one pointer's worth of bytes.
void* WordPointer(void* pvActionData) {
  void* p;
  memcpy(&p, pvActionData, sizeof p);
  return p;
}

int FileLevelAction(void* pvActionData) { return FLR_S_PerformAction(WordPointer(pvActionData)); }

// Gets the whole record, not just word 0, because the view request follows the job in it.
int UpdateViewAction(void* pvActionData) { return CLCACHE_UpdateLogicView(pvActionData); }

SCAN_THREAD_PERFORMER_def BuiltIn(DWORD dwAction) {
  switch (dwAction) {
    case SCAN_THREAD_ACTION_FILE_LEVEL: return FileLevelAction;
    case SCAN_THREAD_ACTION_UPDATE_VIEW: return UpdateViewAction;
    case SCAN_THREAD_ACTION_VOLUME_MAP_REPLY: return SCAN_THREAD_ReadVolumeMappingReply;
    default: return nullptr;
  }
}

// Runs one action with volume-database updates suspended; its result.
int RunAction(DWORD dwAction, void* pvActionData) {
  // Keeps both lookups by action number below within their arrays.
  if (dwAction < 1 || dwAction > SCAN_THREAD_ACTIONS) return 1;
  if (dwAction == SCAN_THREAD_ACTION_FILE_LEVEL) DM_S_SlowOperation(SCAN_THREAD_SLOW_WEIGHT);
  SCAN_THREAD_PERFORMER_def pfn = s_apfnPerformers[dwAction].load(std::memory_order_acquire);
  // The resume depends on this return value, so a suspend that reported 0 is not followed by an
  // unmatched resume.
  const int suspended = VM_S_SuspendUpdate();
  const int result = pfn ? pfn(pvActionData) : 0;
  if (suspended) VM_S_ResumeUpdate();
  if (result) return result;
  // Indexed by action number, hence the null at 0. Action 5 has no text because its built-in
  // performer logs for itself. A new action needs an entry here too.
  static const char* const kFailures[] = {
      nullptr,
      "SCAN_THREAD_GetBMP: Sorry, FSI_S_GetVolumeMap failed \n",
      "SCAN_THREAD_Scan: Sorry, DM_CATALOG_Scan failed \n",
      "SCAN_THREAD_Restore: Sorry, FLR_S_PerformAction failed \n",
      "SCAN_THREAD_Restore: Sorry, SCAN_THREAD_UpdateClcache failed \n",
      nullptr,
  };
  if (kFailures[dwAction]) EVENT_LOG_TRACE(14, CATALOG, "%s", kFailures[dwAction]);
  return result;
}

void SCAN_THREAD_CyclicTasks(void*) {
  t_flOnScanThread = true;
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  for (;;) {
    auto* request = static_cast<SCAN_THREAD_ACTION_def*>(MSGQ_S_GetMessage(queue, 1));
    // A null message is not an end signal; a stop request alone ends the loop.
    if (!request) continue;
    // The queue wakes one reader per post and a wake-up given while no
    // reader waits is kept only once: a reader that leaves requests behind
    // wakes the next one.
    if (!MSGQ_S_IsEmpty(queue)) M_SemaphoreGive(queue->hGettingHoldingSemaphore);
    // One stop request ends one thread, and nobody waits on it, so the worker frees it.
    if (request->dwAction == kStopAction) {
      MSGQ_S_FreeMessage(queue, request);
      return;
    }
    const int result = RunAction(request->dwAction, request->pvActionData);
    // With a completion the worker owns the request to the end. Without one, giving the semaphore
    // passes it to the caller, who may free it at once, so it must not be touched after that.
    if (request->pfnCompletion) {
      request->pfnCompletion(result, request->pvCompletionArgument);
      MSGQ_S_FreeMessage(queue, request);
      if (result != 1) EVENT_LOG_TRACE(12, CATALOG, "SCAN_THREADCyclicTasks: Dispatch failed\n");
    } else {
      // The waiting caller frees the request.
      M_SemaphoreGive(request->psSemaphore->hSemaphore);
    }
  }
}

int CreateOnce(void) {
  if (s_flCreated) return 1;
  SCAN_THREAD_MsgQ = MSGQ_S_Create(SCAN_THREAD_QUEUE_NAME, sizeof(SCAN_THREAD_ACTION_def), SCAN_THREAD_QUEUE_INITIAL,
                                   SCAN_THREAD_QUEUE_GROWTH, SCAN_THREAD_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                                   SCAN_THREAD_QUEUE_ALERT);
  if (!SCAN_THREAD_MsgQ) {
    EVENT_LOG_TRACE(18, CATALOG, "SCAN_THREAD_S_Init: Could not create SCAN_THREAD_MsgQ.\n");
    return 0;
  }
  if (!SEM_POOL_S_Create(&SCAN_THREAD_SemPool, 0, SEM_POOL_STATE_TAKEN, SCAN_THREAD_SEM_POOL_INITIAL,
                         SCAN_THREAD_SEM_POOL_GROWTH, "SCAN_THREAD_SemPool")) {
    EVENT_LOG_TRACE(18, CATALOG, "SCAN_THREAD_S_Init: Could not create SemPool.\n");
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&SCAN_THREAD_sActionDataMemPool, SCAN_THREAD_ACTION_DATA_SIZE, 100, 1,
                           "SCAN_THREAD_sActionDataMemPool")) {
    EVENT_LOG_TRACE(18, CATALOG, "SCAN_THREAD_S_Init: Could not create Mem pool for action data.\n");
    return 0;
  }
  // Fills empty slots only, so a performer registered before Init is kept.
  for (DWORD a = 1; a <= SCAN_THREAD_ACTIONS; ++a)
    if (!s_apfnPerformers[a].load(std::memory_order_relaxed)) s_apfnPerformers[a].store(BuiltIn(a), std::memory_order_release);
  s_psQueue.store(SCAN_THREAD_MsgQ, std::memory_order_release);
  s_flCreated = true;
  return 1;
}

}  // namespace

int SCAN_THREAD_S_Init(void) {
  // After a failure, threads already started keep running, and the next call goes on with the
  // empty slots.
  if (!CreateOnce()) return 0;
  for (int i = 0; i < SCAN_THREAD_Number; ++i) {
    if (s_ahThreads[i]) continue;
    char name[16];
    snprintf(name, sizeof name, SCAN_THREAD_NAME_FORMAT, i + 1);
    s_ahThreads[i] = QUELM_WIN_CreateThread(name, SCAN_THREAD_CyclicTasks, SCAN_THREAD_STACK_SIZE, nullptr,
                                            THREAD_PRIORITY_NORMAL);
    if (!s_ahThreads[i]) {
      EVENT_LOG_TRACE(18, CATALOG, "SCAN_THREAD_S_Init: Could not create Task no=%d .\n", i + 1);
      return 0;
    }
  }
  return 1;
}

int SCAN_THREAD_S_Stop(void) {
  if (!s_flCreated) return 1;
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  // All stops are posted before the first join: any thread may take any stop, so waiting on one
  // handle after one post could hang. Calling this on a scan thread would make it wait for itself.
  for (HANDLE& h : s_ahThreads) {
    if (!h) continue;
    auto* stop = static_cast<SCAN_THREAD_ACTION_def*>(MSGQ_S_WaitForChunk(queue));
    memset(stop, 0, sizeof *stop);
    stop->dwAction = kStopAction;
    MSGQ_S_PostUrgentMessage(queue, stop, 1);
  }
  for (HANDLE& h : s_ahThreads) {
    if (!h) continue;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    h = nullptr;
  }
  return 1;
}

int SCAN_THREAD_S_RegisterAction(DWORD dwAction, SCAN_THREAD_PERFORMER_def pfnPerformer) {
  if (dwAction < 1 || dwAction > SCAN_THREAD_ACTIONS) return 0;
  // A worker that has already loaded the old performer finishes its action with it.
  s_apfnPerformers[dwAction].store(pfnPerformer ? pfnPerformer : BuiltIn(dwAction), std::memory_order_release);
  return 1;
}

int SCAN_THREAD_S_DispatchAction(DWORD dwAction, void* pvActionData, SCAN_THREAD_COMPLETION_def pfnCompletion,
                                 void* pvCompletionArgument) {
  // Tested before the queue is used, so a nested blocking request needs neither a chunk nor a
  // semaphore.
  if (!pfnCompletion && t_flOnScanThread) {
    RunAction(dwAction, pvActionData);
    return 1;
  }
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  auto* request = queue ? static_cast<SCAN_THREAD_ACTION_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!request) {
    EVENT_LOG_TRACE(14, CATALOG, "SCAN_THREAD_S_DispatchAction: Failed to get message mem\n");
    return 0;
  }
  request->dwAction = dwAction;
  request->pfnCompletion = pfnCompletion;
  request->pvCompletionArgument = pvCompletionArgument;
  // Just the pointer travels and the pool does not free the data, so it must stay valid until the
  // performer is done with it.
  request->pvActionData = pvActionData;
  request->psSemaphore = nullptr;
  if (!pfnCompletion) {
    request->psSemaphore = SEM_S_Get(&SCAN_THREAD_SemPool);
    if (!request->psSemaphore) {
      EVENT_LOG_TRACE(14, CATALOG, "SCAN_THREAD_S_DispatchAction: Failed to get semaphore for blocking\n");
      MSGQ_S_FreeMessage(queue, request);
      return 0;
    }
  }
  // Copied before posting, because a worker may have run and freed an asynchronous request by the
  // time the post returns.
  SEM_POOL_ENTRY_def* semaphore = request->psSemaphore;
  if (!MSGQ_S_PostMessage(queue, request, 0)) {
    EVENT_LOG_TRACE(14, CATALOG, "SCAN_THREAD_S_DispatchAction: Failed to post message\n");
    if (semaphore) SEM_S_Free(&SCAN_THREAD_SemPool, semaphore);
    MSGQ_S_FreeMessage(queue, request);
    return 0;
  }
  if (semaphore) {
    // This take uses up the worker's give, so the semaphore goes back to its pool in the taken
    // state.
    M_SemaphoreTake(semaphore->hSemaphore);
    SEM_S_Free(&SCAN_THREAD_SemPool, semaphore);
    MSGQ_S_FreeMessage(queue, request);
  }
  return 1;
}

int SCAN_THREAD_ReadVolumeMappingReply(void* pvActionData) {
  auto* job = static_cast<JOB_RECORD_def*>(WordPointer(pvActionData));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const DWORD id = job ? job->Id : 0;
  // The lookup must return this very record; an id that now belongs to another record counts as
  // inactive.
  const bool active = job && JOB_S_GetActiveJobByID(id) == job;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!active) {
    EVENT_LOG_TRACE(18, CATALOG, "SCAN_THREAD_ReadVolumeMappingReply: No Active job [%d], aborting operation\n",
                    static_cast<int>(id));
    return 0;
  }
  if (DM_S_ReadVolumeMappingReply(job) == 1) return 1;
  // Uses the id copied under the semaphore, so the job record is not read again after the
  // continuation.
  if (!JOB_S_AbortEx(id, SCAN_THREAD_EVENT_MAP_FAILED, id))
    EVENT_LOG_TRACE(18, CATALOG, "SCAN_THREAD_ReadVolumeMappingReply: JOB_S_Abort failed on job [%d]\n",
                    static_cast<int>(id));
  return 0;
}
