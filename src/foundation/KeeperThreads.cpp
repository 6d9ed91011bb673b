/*
 * Runs a function on a thread of its own and bounds how long the caller waits for it. KEEP_S_Keep
 * builds a shared record, starts KEEP_KeeperThread and waits on the done signal, which the thread
 * gives after storing the result. Whichever side first moves the state away from running decides
 * whether the result counts. Both sides then drop their reference through KEEP_Release.
 */
#include "foundation/KeeperThreads.h"

#include "foundation/QuelmThread.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstdlib>

M_SEMAPHORE_HANDLE_def* KEEP_S_hSemaphore = nullptr;
DWORD KEEP_dwMsgId = 1;

// Drops one reference; the last one deletes the done signal and the record.
static void KEEP_Release(KEEP_INFO_def* pInfo) {
  // The decrement is atomic and returns what is left, so just one of the two threads sees 0 and
  // frees.
  if (__atomic_sub_fetch(&pInfo->dwRefs, 1u, __ATOMIC_ACQ_REL) != 0) return;
  WIN_DebugSemaphoreDelete(pInfo->hDone);
  free(pInfo);
}

static void KEEP_KeeperThread(void* pArg) {
  KEEP_INFO_def* pInfo = static_cast<KEEP_INFO_def*>(pArg);
  pInfo->dwThreadId = GetCurrentThreadId();
  // Published after the id, so a reader that sees the flag also sees the id.
  pInfo->flStarted.store(1u, std::memory_order_release);
  pInfo->iResult = pInfo->pfnRunningFunc(pInfo->pData);
  DWORD running = KEEP_STATE_RUNNING;
  // Fails, leaving the state alone, when the caller has already abandoned the run. The result is
  // stored before this step so that a caller finding the run finished can read it.
  __atomic_compare_exchange_n(&pInfo->dwState, &running, KEEP_STATE_FINISHED, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
  // Must come before the release, since the last release deletes this signal.
  M_SemaphoreGive(pInfo->hDone);
  KEEP_Release(pInfo);
}

int KEEP_S_Init(void) {
  if (!KEEP_S_hSemaphore) {
    KEEP_S_hSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!KEEP_S_hSemaphore) {
      EVENT_LOG_TRACE(18, GENERAL, "KEEP_S_Init: Could not create KEEP_S_hSemaphore.\n");
      return 0;
    }
  }
  // A repeated call keeps the existing lock but restarts the numbering.
  KEEP_dwMsgId = 1;
  return 1;
}

int KEEP_S_Keep(KEEP_RUNNING_FUNCTION pfn, void* pData, DWORD dwLimitMs, int* piOutValue) {
  if (piOutValue) *piOutValue = 0;
  if (!pfn) {
    EVENT_LOG_TRACE(18, GENERAL, "KEEP_S_Keep: pRunnigFunc is NULL.\n");
    return 0;
  }
  auto* pInfo = static_cast<KEEP_INFO_def*>(calloc(1, sizeof(KEEP_INFO_def)));
  if (!pInfo) {
    EVENT_LOG_TRACE(18, GENERAL, "KEEP_S_Keep: Couldn't get mem chunk.\n");
    return 0;
  }
  pInfo->pfnRunningFunc = pfn;
  pInfo->pData = pData;
  pInfo->piOutValue = piOutValue;
  pInfo->dwState = KEEP_STATE_RUNNING;
  pInfo->hDone = WIN_DebugSemaphoreCreate(0);
  if (!pInfo->hDone) {
    free(pInfo);
    EVENT_LOG_TRACE(18, GENERAL, "KEEP_S_Keep: Couldn't create semaphore.\n");
    return 0;
  }

  if (KEEP_S_hSemaphore) M_SemaphoreTake(KEEP_S_hSemaphore);
  pInfo->dwMsgId = KEEP_dwMsgId++;
  if (KEEP_S_hSemaphore) M_SemaphoreGive(KEEP_S_hSemaphore);

  char name[64];
  snprintf(name, sizeof name, KEEP_THREAD_NAME_FORMAT, static_cast<int>(pInfo->dwMsgId));
  // Set before the thread is created, because it may finish and drop its reference before the
  // creating call returns.
  pInfo->dwRefs = 2;  // the caller and the keeper thread
  HANDLE h = QUELM_WIN_CreateThreadTID(name, KEEP_KeeperThread, KEEP_THREAD_STACK_SIZE, pInfo,
                                       THREAD_PRIORITY_NORMAL, nullptr);
  if (!h) {
    EVENT_LOG_TRACE(18, GENERAL, "KEEP_KeeperOnFunction: Could not create the thread %s .\n", name);
    // Nothing runs: no reason to wait out the limit.
    pInfo->dwRefs = 1;
    // The reference meant for the thread has no owner, so with the count at 1 this call frees the
    // record.
    KEEP_Release(pInfo);
    return 1;
  }
  // Closing the handle does not end the thread; completion is learned from hDone.
  CloseHandle(h);

  int signalled = M_SemaphoreTakeWithTimeout(pInfo->hDone, dwLimitMs);
  bool finished = signalled != 0;
  if (!finished) {
    // Abandon the run unless the function finished just now.
    DWORD running = KEEP_STATE_RUNNING;
    // The exchange fails if the thread finished between the timeout and this point; the result is
    // then used after all.
    finished = !__atomic_compare_exchange_n(&pInfo->dwState, &running, KEEP_STATE_ABANDONED, false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    if (!finished) {
      // The id is there once the thread says it started (0: not started yet).
      const DWORD tid = pInfo->flStarted ? pInfo->dwThreadId.load() : 0;
      EVENT_LOG_TRACE(4, GENERAL, "KEEP_KeeperOnFunction: Abandoning keeper thread ID [%d] after %u ms.\n",
                      static_cast<int>(tid), dwLimitMs);
    }
  }
  // Read before the release, after which the record may be gone.
  if (finished && piOutValue) *piOutValue = pInfo->iResult;
  KEEP_Release(pInfo);
  return 1;
}
