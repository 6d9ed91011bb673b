#include "foundation/MsgQ.h"
#include "foundation/MsgQShared.h"
#include "foundation/ListRecords.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SharedFlag.h"

#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "foundation/ServerFlags.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <time.h>
#include <vector>

MEM_POOL_def MSGQ_sMSGQObjectsMemoryPool;
MEM_POOL_def MSGQ_sDelayedMessagesMemoryPool;
M_SEMAPHORE_HANDLE_def* MSGQ_hListsProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* MSGQ_hDelayedMessagesProtectionSemaphore = nullptr;
LIST_ENTRY MSGQ_sBaseMessageQueueList;
LIST_ENTRY MSGQ_sDelayedMessageList;

static int s_flInitialized = 0;
static HANDLE s_hDelayThread = nullptr;
static HANDLE s_hDelayStopEvent = nullptr;
static Relaxed<int> s_flDelayStop = 0;

// How a post links its message and what it reports.
enum MSGQ_POST_KIND {
  MSGQ_POST_NORMAL,    // tail (head for LIFO), traced and checked
  MSGQ_POST_ON_HEAD,   // head, traced and checked
  MSGQ_POST_URGENT,    // head, no check after a successful post
  MSGQ_POST_NO_TRACE,  // tail (head for LIFO), no trace and no check at all
};


// Threads asleep (or about to sleep) on a queue's holding semaphores, counted
// by queue address in a small table: a post or take that finds its slot at 0
// gives nothing, and one that finds a waiter wakes one. A count changes and
// is read under its queue's lock; queues that share a slot only cost a
// wake-up nobody needed. One slot a cache line, readers and posters apart.
namespace {
struct alignas(64) MSGQ_WAITERS_SLOT {
  Relaxed<DWORD> dwReaders{0};
  Relaxed<DWORD> dwPosters{0};
};
constexpr size_t kWaiterSlots = 64;
MSGQ_WAITERS_SLOT s_asWaiters[kWaiterSlots];

MSGQ_WAITERS_SLOT& WaitersOf(const MSGQ_def* q) {
  const uint64_t a = reinterpret_cast<uintptr_t>(q);
  return s_asWaiters[(a * 0x9E3779B97F4A7C15ull) >> 58];
}
}  // namespace

static const char* MSGQ_ModeName(int mode) {
  return mode == MSGQ_FIFO ? "FIFO" : mode == MSGQ_LIFO ? "LIFO" : "UNKNOWN";
}

// The threshold arithmetic with the count the caller saw.
static int MSGQ_CheckResourcesWithCount(MSGQ_def* q, void* message, int forced, DWORD count) {
  int request = msgq_shared::PassAbortThreshold(q, count) ? 1 : 0;
  if (forced) request = 1;
  if (request) {
    PrintToTrace("Requesting a job abort by message queue %s, after %d messages\n", q->szName,
                 static_cast<int>(count));
    EVENT_LOG_TRACE(4, MSG_Q, "Requesting a job abort by message queue %s, after %d messages\n", q->szName,
                    static_cast<int>(count));
    MGR_S_QueueOverflow(q, message, 0);
  }
  return request;
}

int MSGQ_S_CheckResources(MSGQ_def* queue, void* message, int forced) {
  if (!queue) return 0;
  return MSGQ_CheckResourcesWithCount(queue, message, forced, Ld(queue->dwCount));
}

static int MSGQ_Post(MSGQ_def* q, void* message, int wait, MSGQ_POST_KIND kind) {
  if (!q || !message) return 0;
  M_SEMAPHORE_HANDLE_def* lock = q->hLock;
  MSGQ_WAITERS_SLOT& waiters = WaitersOf(q);
  M_SemaphoreTake(lock);
  while (q->dwCount >= q->dwMaximum) {
    DWORD count = q->dwCount;
    if (!wait) {
      M_SemaphoreGive(lock);
      if (kind != MSGQ_POST_NO_TRACE) {
        PrintToTrace("Problem in posting message on the message queue %s, after %d messages\n", q->szName,
                     static_cast<int>(count));
        EVENT_LOG_TRACE(4, MSG_Q, "Problem in posting message on the message queue %s, after %d messages\n",
                        q->szName, static_cast<int>(count));
        MSGQ_CheckResourcesWithCount(q, message, 1, count);
      }
      return 0;
    }
    // Counted as waiting under the lock, so that a take after this sees it
    // and gives the semaphore.
    ++waiters.dwPosters;
    M_SemaphoreGive(lock);
    M_SemaphoreTake(q->hPostingHoldingSemaphore);
    M_SemaphoreTake(lock);
    --waiters.dwPosters;
  }
  DWORD count = q->dwCount + 1;
  St(q->dwCount, count);
  if (count > q->dwPeak) St(q->dwPeak, count);
  LIST_ENTRY* link = MSGQ_LinkOf(message);
  if (kind == MSGQ_POST_ON_HEAD || kind == MSGQ_POST_URGENT || q->iMode == MSGQ_LIFO)
    InsertHeadList(&q->sMessages, link);
  else
    InsertTailList(&q->sMessages, link);
  // A reader waits: wake one. A poster woken with room still left passes
  // the wake-up on, since one give wakes one waiter.
  const bool wakeReader = waiters.dwReaders != 0;
  const bool wakePoster = waiters.dwPosters != 0 && count < q->dwMaximum;
  M_SemaphoreGive(lock);
  if (wakeReader) M_SemaphoreGive(q->hGettingHoldingSemaphore);
  if (wakePoster) M_SemaphoreGive(q->hPostingHoldingSemaphore);
  if (kind == MSGQ_POST_NORMAL || kind == MSGQ_POST_ON_HEAD) MSGQ_CheckResourcesWithCount(q, message, 0, count);
  return count > q->dwAlertLevel ? 2 : 1;
}

int MSGQ_S_PostMessage(MSGQ_def* queue, void* message, int wait) {
  return MSGQ_Post(queue, message, wait, MSGQ_POST_NORMAL);
}

int MSGQ_S_PostMessageOnHead(MSGQ_def* queue, void* message, int wait) {
  return MSGQ_Post(queue, message, wait, MSGQ_POST_ON_HEAD);
}

int MSGQ_S_PostUrgentMessage(MSGQ_def* queue, void* message, int wait) {
  return MSGQ_Post(queue, message, wait, MSGQ_POST_URGENT);
}

int MSGQ_S_PostMessageNoTrace(MSGQ_def* queue, void* message, int wait) {
  return MSGQ_Post(queue, message, wait, MSGQ_POST_NO_TRACE);
}

void* MSGQ_S_GetMessage(MSGQ_def* queue, int wait) {
  if (!queue) return nullptr;
  M_SEMAPHORE_HANDLE_def* lock = queue->hLock;
  MSGQ_WAITERS_SLOT& waiters = WaitersOf(queue);
  M_SemaphoreTake(lock);
  while (queue->dwCount == 0) {
    if (!wait) {
      M_SemaphoreGive(lock);
      return nullptr;
    }
    ++waiters.dwReaders;
    M_SemaphoreGive(lock);
    M_SemaphoreTake(queue->hGettingHoldingSemaphore);
    M_SemaphoreTake(lock);
    --waiters.dwReaders;
  }
  const DWORD left = queue->dwCount - 1;
  St(queue->dwCount, left);
  LIST_ENTRY* link = RemoveHeadList(&queue->sMessages);
  const bool wakePoster = waiters.dwPosters != 0;
  const bool wakeReader = waiters.dwReaders != 0 && left != 0;
  M_SemaphoreGive(lock);
  if (wakePoster) M_SemaphoreGive(queue->hPostingHoldingSemaphore);
  if (wakeReader) M_SemaphoreGive(queue->hGettingHoldingSemaphore);
  return MSGQ_MessageOf(link);
}

void* MSGQ_S_GetChunkForMessage(MSGQ_def* queue) {
  if (!queue) return nullptr;
  void* chunk = MEM_S_GetChunk(&queue->sPool);
  return chunk ? static_cast<BYTE*>(chunk) + MSGQ_MESSAGE_HEADER_SIZE : nullptr;
}

void MSGQ_S_FreeMessage(MSGQ_def* queue, void* message) {
  MEM_S_FreeChunk(&queue->sPool, static_cast<BYTE*>(message) - MSGQ_MESSAGE_HEADER_SIZE);
}

void* MSGQ_S_WaitForChunk(MSGQ_def* queue) {
  void* chunk;
  while (!(chunk = MSGQ_S_GetChunkForMessage(queue))) Sleep(10);
  return chunk;
}

void MSGQ_S_PostWaitingForRoom(MSGQ_def* queue, void* message) {
  while (!MSGQ_S_PostMessageNoTrace(queue, message, 0)) Sleep(10);
}

int MSGQ_S_IsEmpty(MSGQ_def* queue) { return MSGQ_S_Size(queue) == 0; }

DWORD MSGQ_S_Size(MSGQ_def* queue) {
  if (!queue) return 0;
  M_SemaphoreTake(queue->hLock);
  DWORD n = queue->dwCount;
  M_SemaphoreGive(queue->hLock);
  return n;
}

DWORD MSGQ_S_GetInUsagePercentage(MSGQ_def* queue) {
  if (!queue) return 0;
  M_SemaphoreTake(queue->hLock);
  DWORD n = queue->dwCount, max = queue->dwMaximum;
  M_SemaphoreGive(queue->hLock);
  return msgq_shared::UsagePercentage(n, max);
}

int MSGQ_S_PostDelayedMessage(MSGQ_def* queue, void* message, DWORD dwDueTime) {
  if (!queue || !message) return 0;
  auto* d = static_cast<MSGQ_DELAYED_MESSAGE_def*>(MEM_S_GetChunk(&MSGQ_sDelayedMessagesMemoryPool));
  if (!d) {
    PrintToTrace("MSGQ_S_PostDelayedMessage: Can't MEM_S_GetChunk \n");
    return 0;
  }
  d->dwDueTime = dwDueTime;
  d->psQueue = queue;
  d->pMessage = message;
  M_SemaphoreTake(MSGQ_hDelayedMessagesProtectionSemaphore);
  InsertTailList(&MSGQ_sDelayedMessageList, &d->sLink);
  M_SemaphoreGive(MSGQ_hDelayedMessagesProtectionSemaphore);
  return 1;
}

// Milliseconds from now to just past the start of the next second of the
// "now" source, so that a message is posted as soon as its due second has
// begun; at most MSGQ_DELAY_MAX_WAIT_MS, since an injected source may run
// faster than the system clock or be moved ahead of it.
static DWORD MSGQ_MillisecondsToNextSecond(void) {
  LONGLONG ms = DATE_S_GetNowInMilisecs() % 1000;
  if (ms < 0) ms += 1000;
  const DWORD wait = static_cast<DWORD>(1000 - ms) + 2;
  return wait < MSGQ_DELAY_MAX_WAIT_MS ? wait : MSGQ_DELAY_MAX_WAIT_MS;
}

// Due times are seconds of the "now" source (tests and --clock-scale move it).
static DWORD MSGQ_Now(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Posts every delayed message whose due time has come, in the order handed over.
static void MSGQ_PostDueMessages(DWORD now) {
  M_SemaphoreTake(MSGQ_hDelayedMessagesProtectionSemaphore);
  LIST_ENTRY* e = MSGQ_sDelayedMessageList.Flink;
  while (e != &MSGQ_sDelayedMessageList) {
    LIST_ENTRY* next = e->Flink;
    MSGQ_DELAYED_MESSAGE_def* d = CONTAINING_RECORD(e, MSGQ_DELAYED_MESSAGE_def, sLink);
    if (d->dwDueTime <= now) {
      RemoveEntryList(e);
      // The record goes back to its pool before the message is posted, so a
      // reader that has the message never sees the record still in use.
      MSGQ_def* queue = d->psQueue;
      void* message = d->pMessage;
      if (!MEM_S_FreeChunk(&MSGQ_sDelayedMessagesMemoryPool, d))
        PrintToTrace("MSGQ_DelayMessagesCyclic: Can't free chunk \n");
      if (!MSGQ_S_PostMessage(queue, message, 0)) {
        PrintToTrace("MSGQ_DelayMessagesCyclic: Failed putting the message [0x%llx] on message->Q [%s] \n",
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(message)), queue->szName);
        // Not delivered: the buffer goes back to its queue's pool.
        MEM_S_FreeChunk(&queue->sPool, MSGQ_LinkOf(message));
      }
    }
    e = next;
  }
  M_SemaphoreGive(MSGQ_hDelayedMessagesProtectionSemaphore);
}

static void MSGQ_DelayMessagesCyclic(void*) {
  for (;;) {
    if (WaitForSingleObject(s_hDelayStopEvent, MSGQ_MillisecondsToNextSecond()) == WAIT_OBJECT_0 ||
        s_flDelayStop)
      return;
    MSGQ_PostDueMessages(MSGQ_Now());
  }
}

int MSGQ_S_Init(void) {
  if (!s_flInitialized) {
    if (!MSGQ_sMSGQObjectsMemoryPool.hLock &&
        !MEM_S_CreateMEMPool(&MSGQ_sMSGQObjectsMemoryPool, sizeof(MSGQ_def), 0, 1, "MSGQ_sMSGQObjectsMemoryPool")) {
      EVENT_LOG_TRACE(18, MSG_Q, "Can't create message queue info memory pool. \n");
      return 0;
    }
    if (!MSGQ_sDelayedMessagesMemoryPool.hLock &&
        !MEM_S_CreateMEMPool(&MSGQ_sDelayedMessagesMemoryPool, sizeof(MSGQ_DELAYED_MESSAGE_def), 0, 1,
                             "MSGQ_sDelayedMessagesMemoryPool")) {
      EVENT_LOG_TRACE(18, MSG_Q, "Can't create MSGQ_sDelayedMessagesMemoryPool \n");
      return 0;
    }
    if (!MSGQ_hListsProtectionSemaphore && !(MSGQ_hListsProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
      EVENT_LOG_TRACE(18, MSG_Q, "MSGQ_S_Init: Can't create MSGQ_hListsProtectionSemaphore \n");
      return 0;
    }
    if (!MSGQ_hDelayedMessagesProtectionSemaphore &&
        !(MSGQ_hDelayedMessagesProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
      EVENT_LOG_TRACE(18, MSG_Q, "MSGQ_S_Init: Can't create MSGQ_hDelayedMessagesProtectionSemaphore \n");
      return 0;
    }
    if (!s_hDelayStopEvent && !(s_hDelayStopEvent = PLAT_CreateEvent(FALSE, FALSE, nullptr))) {
      EVENT_LOG_TRACE(18, MSG_Q, "MSGQ_S_Init: Could not create the tMSGQ_DelayMessagesCyclic thread.\n");
      return 0;
    }
    InitializeHeadList(&MSGQ_sBaseMessageQueueList);
    InitializeHeadList(&MSGQ_sDelayedMessageList);
    s_flInitialized = 1;
  }
  if (!s_hDelayThread) {
    s_flDelayStop = 0;
    ResetEvent(s_hDelayStopEvent);
    s_hDelayThread = QUELM_WIN_CreateThread(MSGQ_DELAY_THREAD_NAME, MSGQ_DelayMessagesCyclic, 0, nullptr,
                                            MSGQ_DELAY_THREAD_PRIORITY);
    if (!s_hDelayThread) {
      EVENT_LOG_TRACE(18, MSG_Q, "MSGQ_S_Init: Could not create the tMSGQ_DelayMessagesCyclic thread.\n");
      return 0;
    }
  }
  return 1;
}

int MSGQ_S_Stop(void) {
  if (!s_hDelayThread) return 1;
  s_flDelayStop = 1;
  SetEvent(s_hDelayStopEvent);
  WaitForSingleObject(s_hDelayThread, INFINITE);
  CloseHandle(s_hDelayThread);
  s_hDelayThread = nullptr;
  return 1;
}

MSGQ_def* MSGQ_S_Create(const char* pszName, DWORD dwMessageSize, DWORD dwInitialCount, DWORD dwGrowth,
                        DWORD dwMaximum, int iMode, int iFlag, DWORD dwAlertLevel) {
  if (!pszName) pszName = "";
  auto* q = static_cast<MSGQ_def*>(MEM_S_GetChunk(&MSGQ_sMSGQObjectsMemoryPool));
  if (!q) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't get a new MSGQ object [%s]", pszName);
    return nullptr;
  }
  memset(q, 0, sizeof *q);
  if (strlen(pszName) >= MSGQ_NAME_SIZE) {
    EVENT_LOG_TRACE(18, MSG_Q, "The name of the message queue is too long [%s]", pszName);
    MEM_S_FreeChunk(&MSGQ_sMSGQObjectsMemoryPool, q);
    return nullptr;
  }
  strcpy(q->szName, pszName);
  // Everything that can fail comes before the pool: a pool, once made, is
  // listed for good and must not live in a record that is given back.
  if (iMode != MSGQ_FIFO && iMode != MSGQ_LIFO) {
    EVENT_LOG_TRACE(18, MSG_Q, "This is not a valid MSGQ type. \n");
    MEM_S_FreeChunk(&MSGQ_sMSGQObjectsMemoryPool, q);
    return nullptr;
  }
  q->hGettingHoldingSemaphore = WIN_DebugSemaphoreCreate(0);
  if (!q->hGettingHoldingSemaphore) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create hGettingHoldingSemaphore \n");
    MEM_S_FreeChunk(&MSGQ_sMSGQObjectsMemoryPool, q);
    return nullptr;
  }
  q->hPostingHoldingSemaphore = WIN_DebugSemaphoreCreate(0);
  if (!q->hPostingHoldingSemaphore) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create hPostingHoldingSemaphore \n");
    WIN_DebugSemaphoreDelete(q->hGettingHoldingSemaphore);
    MEM_S_FreeChunk(&MSGQ_sMSGQObjectsMemoryPool, q);
    return nullptr;
  }
  // The queue's own lock: posts and takes of different queues never wait
  // for each other.
  M_SEMAPHORE_HANDLE_def* hLock = WIN_DebugSemaphoreCreate(1);
  if (!hLock) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create the lock of message queue [%s]\n", q->szName);
    WIN_DebugSemaphoreDelete(q->hGettingHoldingSemaphore);
    WIN_DebugSemaphoreDelete(q->hPostingHoldingSemaphore);
    MEM_S_FreeChunk(&MSGQ_sMSGQObjectsMemoryPool, q);
    return nullptr;
  }
  char poolName[MEM_POOL_NAME_SIZE];
  snprintf(poolName, sizeof poolName, "mem->%s", q->szName);
  int blockMode = strcasecmp(q->szName, "DI_sMessageQueue") == 0 || strcasecmp(q->szName, "DAS_sMessageQueue") == 0;
  unsigned long long dataSize = static_cast<unsigned long long>(dwMessageSize) + MSGQ_MESSAGE_HEADER_SIZE;
  if (dataSize > MEM_POOL_MAX_DATA_SIZE ||
      !MEM_S_CreateMEMPoolEx(&q->sPool, static_cast<DWORD>(dataSize), dwInitialCount, dwGrowth, poolName,
                             blockMode)) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create message queue messages memory pool. \n");
    WIN_DebugSemaphoreDelete(q->hGettingHoldingSemaphore);
    WIN_DebugSemaphoreDelete(q->hPostingHoldingSemaphore);
    WIN_DebugSemaphoreDelete(hLock);
    MEM_S_FreeChunk(&MSGQ_sMSGQObjectsMemoryPool, q);
    return nullptr;
  }
  InitializeHeadList(&q->sMessages);
  q->dwMaximum = dwMaximum;
  q->dwAlertLevel = dwAlertLevel;
  q->dwAbortThreshold = dwAlertLevel;
  q->hLock = hLock;
  q->iFlag = iFlag;
  q->iMode = iMode;
  M_SemaphoreTake(MSGQ_hListsProtectionSemaphore);
  InsertTailList(&MSGQ_sBaseMessageQueueList, &q->sLink);
  M_SemaphoreGive(MSGQ_hListsProtectionSemaphore);
  return q;
}

// The queues made so far, copied out under the lists' lock, so that a queue
// made meanwhile is seen whole or not at all; queues never leave the list,
// so they are shown after the lock is given back (showing posts to the
// trace log's own queue).
static std::vector<MSGQ_def*> MSGQ_ListedQueues(void) {
  if (!MSGQ_hListsProtectionSemaphore) return {};
  M_SemaphoreTake(MSGQ_hListsProtectionSemaphore);
  std::vector<MSGQ_def*> queues = ListRecords<MSGQ_def>(&MSGQ_sBaseMessageQueueList, offsetof(MSGQ_def, sLink));
  M_SemaphoreGive(MSGQ_hListsProtectionSemaphore);
  return queues;
}

int MSGQ_S_ShowTable(void) {
  msgq_shared::PrintTableHead(
      "Message Queues Table",
      "|Message Queue                 |Curr  |Max   |Num B4|Num B4|Peek   |  Node  |Used    |Total   |Message |\n");
  for (MSGQ_def* q : MSGQ_ListedQueues()) msgq_shared::PrintTableRow(q, MSGQ_ModeName(q->iMode));
  return 1;
}

void MSGQ_S_Show(MSGQ_def* queue, int withMessages) {
  if (!queue) return;
  msgq_shared::PrintShowId(queue);
  PrintToTrace("Task Queueing mode\t\t: %s\n", queue->iMode == MSGQ_LIFO ? "LIFO" : "FIFO");
  msgq_shared::PrintShowCounters(queue);
  if (!withMessages) return;
  // Copy the addresses under the lock and print after giving it: printing
  // may post to the trace log's own queue.
  M_SemaphoreTake(queue->hLock);
  DWORD n = queue->dwCount;
  void** messages = n ? static_cast<void**>(malloc(n * sizeof(void*))) : nullptr;
  DWORD got = 0;
  if (messages) {
    for (LIST_ENTRY* e = queue->sMessages.Flink; e != &queue->sMessages && got < n; e = e->Flink)
      messages[got++] = MSGQ_MessageOf(e);
  }
  M_SemaphoreGive(queue->hLock);
  if (got == 0) {
    PrintToTrace("There are no messages in the queue \n");
  } else {
    PrintToTrace("List of message pointers :\n");
    for (DWORD i = 0; i < got; ++i)
      PrintToTrace("Message [%d] value pointer is [%llx] \n", static_cast<int>(i),
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(messages[i])));
  }
  free(messages);
}

void MSGQ_S_ShowAll(int withMessages) {
  for (MSGQ_def* q : MSGQ_ListedQueues()) MSGQ_S_Show(q, withMessages);
}
