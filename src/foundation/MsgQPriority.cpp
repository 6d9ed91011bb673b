/*
 * Keeps bounded message queues whose messages are filed in a grid of lists, one list for each pair
 * of priority and key. A post appends to its list and sets a bit in that priority's bitmap; a take
 * walks the priorities upward from 0, rotates over the keys whose bits are set, and unlinks the
 * first message the queue's callback accepts. Lists, bitmaps, count and rotation position change
 * under hListSemaphore, while threads that must wait sleep on one of two holding semaphores and
 * are counted, so that a semaphore is given only when somebody waits. MSGQPRIORITY_S_Init has to
 * succeed before the first create.
 */
#include "foundation/MsgQPriority.h"
#include "foundation/MsgQShared.h"
#include "foundation/ListRecords.h"
#include "foundation/RelaxedCounter.h"

#include "foundation/FileWrappers.h"
#include "foundation/ServerFlags.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

MEM_POOL_def MSGQPRIORITY_sMSGQObjectsMemoryPool;
LIST_ENTRY MSGQPRIORITY_sBaseMessageQueueList;

static int s_flInitialized = 0;
// Guards appends to the list of priority queues (the table reads it without).
static std::mutex s_queuesListLock;  // guards MSGQPRIORITY_sBaseMessageQueueList

// The lists lie row by row: with 10 keys, priority 2 and key 3 give entry 23. The cast keeps the
// product from wrapping at 32 bits. Nothing is checked here, so callers must have verified both
// ranges.
static inline LIST_ENTRY* ListOf(MSGQPRIORITY_def* q, DWORD p, DWORD k) {
  return &q->psLists[static_cast<size_t>(p) * q->dwKeys + k];
}
// First bitmap word of a priority; with 100 keys a priority has 2 words, so priority 3 starts at
// word 6.
static inline uint64_t* BitsOf(MSGQPRIORITY_def* q, DWORD p) {
  return &q->pqwNonEmptyKeys[static_cast<size_t>(p) * q->dwKeyWords];
}
// Key 70 sets bit 6 of word 1. This is a read and a write back, so it needs the queue's lock.
static inline void MarkNonEmpty(MSGQPRIORITY_def* q, DWORD p, DWORD k) {
  BitsOf(q, p)[k >> 6] |= 1ULL << (k & 63);
}
// The bit must follow the list. A bit cleared over a list that still holds messages would hide
// them from rotation, from emptying a priority and from the display; a bit left set on an empty
// list only costs a look.
static inline void MarkEmpty(MSGQPRIORITY_def* q, DWORD p, DWORD k) {
  BitsOf(q, p)[k >> 6] &= ~(1ULL << (k & 63));
}

// First key in [from, to) whose list holds messages, or to.
static DWORD MSGQPRIORITY_NextNonEmptyKey(const uint64_t* bits, DWORD from, DWORD to) {
  // Works a word at a time. With keys 3 and 70 set, from 5 and to 100: word 0 shifted right by 5
  // is 0, so k jumps to 64; word 1 then has its lowest set bit at 6, which gives 70.
  DWORD k = from;
  while (k < to) {
    uint64_t w = bits[k >> 6] >> (k & 63);
    // The zero test has to come first, because __builtin_ctzll is undefined for 0.
    if (w) {
      k += static_cast<DWORD>(__builtin_ctzll(w));
      // The word can have bits set at or beyond the end of the range, as when the second pass of a
      // rotation stops in the middle of a word, so the hit is cut back to the limit.
      return k < to ? k : to;
    }
    // First key of the next word: 5 becomes 64, and 64 becomes 128.
    k = (k | 63) + 1;
  }
  return to;
}

// Stands in when the creator gives no callback. The answer 1 passes both tests in
// MSGQPRIORITY_Offer, the non-zero one and the exactly-one one.
int MSGQPRIORITY_DefaultCheckMessage(void*) { return 1; }

// A repeated call returns early, which matters because initializing the list head again would drop
// the queues already listed.
int MSGQPRIORITY_S_Init(void) {
  if (s_flInitialized) return 1;
  if (!MSGQPRIORITY_sMSGQObjectsMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&MSGQPRIORITY_sMSGQObjectsMemoryPool, sizeof(MSGQPRIORITY_def), 0, 1,
                           "MSGQPRIORITY_sMSGQObjectsMemoryPool")) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create message queue with priority memory pool. \n");
    return 0;
  }
  InitializeHeadList(&MSGQPRIORITY_sBaseMessageQueueList);
  s_flInitialized = 1;
  return 1;
}

// Undoes a creation that failed part of the way, relying on the record having been zeroed so that
// null marks what was not made. It neither deletes the message pool nor unlinks the record, so it
// must not be used on a queue that was completed.
static void MSGQPRIORITY_FreeRecord(MSGQPRIORITY_def* q) {
  if (q->hListSemaphore) WIN_DebugSemaphoreDelete(q->hListSemaphore);
  if (q->hGettingHoldingSemaphore) WIN_DebugSemaphoreDelete(q->hGettingHoldingSemaphore);
  if (q->hPostingHoldingSemaphore) WIN_DebugSemaphoreDelete(q->hPostingHoldingSemaphore);
  KZ_SafeFree(q->psLists);
  free(q->pqwNonEmptyKeys);
  MEM_S_FreeChunk(&MSGQPRIORITY_sMSGQObjectsMemoryPool, q);
}

// Returns a listed, ready queue, or null after giving back what was made so far. The steps that
// can fail come first and the listing last, so other threads find the queue in the list only when
// its fields are set.
MSGQPRIORITY_def* MSGQPRIORITY_S_Create(const char* pszName, DWORD dwMessageSize, DWORD dwInitialCount,
                                        DWORD dwGrowth, DWORD dwMaximum, DWORD dwPriorities, DWORD dwKeys,
                                        int iFlag, DWORD dwAlertLevel,
                                        MSGQPRIORITY_CHECK_MESSAGE_FUNC pfnCheckMessage) {
  if (!pszName) pszName = "";
  auto* q = static_cast<MSGQPRIORITY_def*>(MEM_S_GetChunk(&MSGQPRIORITY_sMSGQObjectsMemoryPool));
  if (!q) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can not get memory for new priority message queue\n");
    return nullptr;
  }
  // MSGQPRIORITY_FreeRecord depends on these zeros, and the count, the peak and the numbers of
  // waiting threads start from them.
  memset(q, 0, sizeof *q);
  if (strlen(pszName) >= MSGQPRIORITY_NAME_SIZE) {
    EVENT_LOG_TRACE(18, MSG_Q, "The name of the priority message queue is too long [%s]", pszName);
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  strcpy(q->szName, pszName);
  // Zero keys would make the rotation divide by zero, and the upper bound keeps key numbers apart
  // from the rotate flag, which a reader passes in the same argument.
  if (dwPriorities == 0 || dwKeys == 0 || dwKeys >= MSGQPRIORITY_ROTATE_KEYS) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_Create: %u priorities by %u keys is no queue [%s]\n", dwPriorities,
                    dwKeys, pszName);
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  q->dwPriorities = dwPriorities;
  q->dwKeys = dwKeys;
  // Rounded up: 64 keys need 1 word, 65 keys need 2.
  q->dwKeyWords = (dwKeys + 63) / 64;
  size_t lists = static_cast<size_t>(dwPriorities) * dwKeys;
  const size_t listBytes = lists * sizeof(LIST_ENTRY);
  // A larger size leaves psLists null and so ends in the failure branch below; within the limit
  // the cast to DWORD loses nothing.
  if (listBytes <= 0x7FFFFFFFu) q->psLists = static_cast<LIST_ENTRY*>(KZ_SafeMalloc(static_cast<DWORD>(listBytes)));
  // All bits start at 0, which matches the lists, initialized as empty below.
  q->pqwNonEmptyKeys = static_cast<uint64_t*>(calloc(static_cast<size_t>(dwPriorities) * q->dwKeyWords, 8));
  if (!q->psLists || !q->pqwNonEmptyKeys) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't Allocate message list. \n");
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  for (size_t i = 0; i < lists; ++i) InitializeHeadList(&q->psLists[i]);
  if (!(q->hListSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create hListSemaphore \n");
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  // The holding semaphores start at 0 so that a take sleeps until somebody gives, whereas the lock
  // above starts at 1, meaning free.
  if (!(q->hGettingHoldingSemaphore = WIN_DebugSemaphoreCreate(0))) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create hGettingHoldingSemaphore \n");
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  if (!(q->hPostingHoldingSemaphore = WIN_DebugSemaphoreCreate(0))) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create hPostingHoldingSemaphore \n");
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  // The pool comes last: once made it is listed for good and must not live
  // in a record that is given back.
  char poolName[MEM_POOL_NAME_SIZE];
  snprintf(poolName, sizeof poolName, "mem->%s", q->szName);
  // Added in 64 bits, so that a message size close to the DWORD limit fails the check below
  // instead of wrapping round to a tiny chunk.
  unsigned long long dataSize = static_cast<unsigned long long>(dwMessageSize) + MSGQ_MESSAGE_HEADER_SIZE;
  if (dataSize > MEM_POOL_MAX_DATA_SIZE ||
      !MEM_S_CreateMEMPool(&q->sPool, static_cast<DWORD>(dataSize), dwInitialCount, dwGrowth, poolName)) {
    EVENT_LOG_TRACE(18, MSG_Q, "Can't create priority message queue messages memory pool. \n");
    MSGQPRIORITY_FreeRecord(q);
    return nullptr;
  }
  q->dwMaximum = dwMaximum;
  q->dwAlertLevel = dwAlertLevel;
  q->dwAbortThreshold = dwAlertLevel;
  q->iFlag = iFlag;
  q->dwLastKey = dwKeys - 1;  // rotation begins with key 0
  q->pfnCheckMessage = pfnCheckMessage ? pfnCheckMessage : MSGQPRIORITY_DefaultCheckMessage;
  {
    std::lock_guard<std::mutex> g(s_queuesListLock);
    InsertTailList(&MSGQPRIORITY_sBaseMessageQueueList, &q->sLink);
  }
  return q;
}

// The count is handed in because the posts call this after giving the lock, when dwCount may
// already have moved on. PassAbortThreshold is called first even when the request is forced.
static int MSGQPRIORITY_CheckResourcesWithCount(MSGQPRIORITY_def* q, void* message, int forced, DWORD count) {
  int request = msgq_shared::PassAbortThreshold(q, count) ? 1 : 0;
  if (forced) request = 1;
  if (request) {
    PrintToTrace("MSGQPRIORITY_S_CheckResources: Requesting a job abort by message queue %s, after %d messages\n",
                 q->szName, static_cast<int>(count));
    EVENT_LOG_TRACE(4, MSG_Q,
                    "MSGQPRIORITY_S_CheckResources: Requesting a job abort by message queue %s, after %d messages\n",
                    q->szName, static_cast<int>(count));
    MGR_S_QueueOverflow(q, message, 1);
  }
  return request;
}

// Reads the count without the lock, so the decision rests on a momentary value.
int MSGQPRIORITY_S_CheckResources(MSGQPRIORITY_def* queue, void* message, int forced) {
  if (!queue) return 0;
  return MSGQPRIORITY_CheckResourcesWithCount(queue, message, forced, Ld(queue->dwCount));
}

// Returns 0 when the message was not posted and still belongs to the caller, 1 when it was posted,
// and 2 when the count then exceeds the alert level.
int MSGQPRIORITY_S_PostMessage(MSGQPRIORITY_def* queue, DWORD dwPriority, void* message, DWORD dwKey, int wait) {
  if (!queue || !message) return 0;
  if (dwPriority >= queue->dwPriorities || dwKey >= queue->dwKeys) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_PostMessage: priority %u key %u out of range on [%s]\n", dwPriority,
                    dwKey, queue->szName);
    return 0;
  }
  // Room above the alert level is reserved for priority 0. With a maximum of 100 and an alert
  // level of 80, priority 1 is refused or waits once 80 messages are queued, while priority 0 goes
  // on to 100. Posts of other priorities therefore do not return 2.
  const DWORD limit = dwPriority == 0 ? queue->dwMaximum : queue->dwAlertLevel;
  M_SemaphoreTake(queue->hListSemaphore);
  // A loop, since another post may use up the room between the wake-up and retaking the lock.
  while (queue->dwCount >= limit) {
    DWORD count = queue->dwCount;
    if (!wait) {
      M_SemaphoreGive(queue->hListSemaphore);
      EVENT_LOG_TRACE(4, MSG_Q, "Problem in posting message on the message queue \n");
      // A refused post forces the abort request, whatever the threshold says.
      MSGQPRIORITY_CheckResourcesWithCount(queue, message, 1, count);
      return 0;
    }
    // Counted as waiting under the lock, so that a take after this sees it
    // and gives the semaphore.
    ++queue->dwWaitingPosters;
    // The lock must be given before sleeping, or no reader could take a message and make room.
    M_SemaphoreGive(queue->hListSemaphore);
    M_SemaphoreTake(queue->hPostingHoldingSemaphore);
    M_SemaphoreTake(queue->hListSemaphore);
    --queue->dwWaitingPosters;
  }
  DWORD count = queue->dwCount + 1;
  St(queue->dwCount, count);
  if (count > queue->dwPeak) St(queue->dwPeak, count);
  // Link, bit and count change within one hold of the lock, so a reader sees them agree.
  InsertTailList(ListOf(queue, dwPriority, dwKey), MSGQ_LinkOf(message));
  MarkNonEmpty(queue, dwPriority, dwKey);
  const int alert = count > queue->dwAlertLevel;
  // A reader waits: wake one. A poster woken while room is left passes the
  // wake-up on (it looks at its own limit again), since one give wakes one.
  const bool wakeReader = queue->dwWaitingReaders != 0;
  const bool wakePoster = queue->dwWaitingPosters != 0 && count < queue->dwMaximum;
  M_SemaphoreGive(queue->hListSemaphore);
  if (wakeReader) M_SemaphoreGive(queue->hGettingHoldingSemaphore);
  if (wakePoster) M_SemaphoreGive(queue->hPostingHoldingSemaphore);
  MSGQPRIORITY_CheckResourcesWithCount(queue, message, 0, count);
  return alert ? 2 : 1;
}

// Takes the first message of list (p, k); under the lock.
static void* MSGQPRIORITY_Unlink(MSGQPRIORITY_def* q, DWORD p, DWORD k) {
  // The list must not be empty. The caller ensures this by unlinking in the same hold of the lock
  // in which MSGQPRIORITY_Offer accepted the message.
  LIST_ENTRY* head = ListOf(q, p, k);
  LIST_ENTRY* link = RemoveHeadList(head);
  if (IsListEmpty(head)) MarkEmpty(q, p, k);
  St(q->dwCount, q->dwCount - 1);
  // One position serves all priorities: after a take from key 1 of 4, the next rotation tries 2,
  // 3, 0, 1 in whichever priority it walks.
  q->dwLastKey = k;
  return MSGQ_MessageOf(link);
}

// Offers the first message of list (p, k) to the callback; accepted when the
// callback's answer passes `accepts`. Under the lock.
static inline int MSGQPRIORITY_Offer(MSGQPRIORITY_def* q, DWORD p, DWORD k, int exactlyOne) {
  // Only the head is offered, so a rejected first message holds back those behind it in the same
  // list. The callback runs with the lock held and delays the queue's posts and takes for as long
  // as it lasts.
  LIST_ENTRY* head = ListOf(q, p, k);
  if (IsListEmpty(head)) return 0;
  int r = q->pfnCheckMessage(MSGQ_MessageOf(head->Flink));
  // An answer of 2, for example, lets a message be taken but does not count when only the key is
  // asked for.
  return exactlyOne ? r == 1 : r != 0;
}

// Walks priority p from key last + 1 round to key last, over lists that hold
// messages, and returns the first key whose first message is accepted, or
// MSGQPRIORITY_NO_KEY. Under the lock.
static DWORD MSGQPRIORITY_RotateOverKeys(MSGQPRIORITY_def* q, DWORD p, int exactlyOne) {
  const uint64_t* bits = BitsOf(q, p);
  // With 5 keys and last key 2, start is 3: the first loop tries 3 and 4, the second 0, 1 and 2.
  // The key served last thus comes up last, and a busy key cannot starve its neighbours in the
  // same priority.
  const DWORD start = (q->dwLastKey + 1) % q->dwKeys;
  for (DWORD k = MSGQPRIORITY_NextNonEmptyKey(bits, start, q->dwKeys); k < q->dwKeys;
       k = MSGQPRIORITY_NextNonEmptyKey(bits, k + 1, q->dwKeys)) {
    if (MSGQPRIORITY_Offer(q, p, k, exactlyOne)) return k;
  }
  for (DWORD k = MSGQPRIORITY_NextNonEmptyKey(bits, 0, start); k < start;
       k = MSGQPRIORITY_NextNonEmptyKey(bits, k + 1, start)) {
    if (MSGQPRIORITY_Offer(q, p, k, exactlyOne)) return k;
  }
  return MSGQPRIORITY_NO_KEY;
}

// Returns null when no offered message is accepted, even with wait set, because waiting only
// covers an empty queue.
void* MSGQPRIORITY_S_GetNextValidMessage(MSGQPRIORITY_def* queue, int wait, DWORD dwKey) {
  if (!queue) return nullptr;
  const int rotate = (dwKey & MSGQPRIORITY_ROTATE_KEYS) != 0;
  // The wait loop below watches the total count and cannot tell which key a message arrived on, so
  // waiting for a single key is refused.
  if (wait && !rotate) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_GetNextValidMessage: Blocking on a specific key is not supported, on [%s]\n",
                    queue->szName);
    return nullptr;
  }
  if (!rotate && dwKey >= queue->dwKeys) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_GetNextValidMessage: key %u out of range on [%s]\n", dwKey,
                    queue->szName);
    return nullptr;
  }
  M_SemaphoreTake(queue->hListSemaphore);
  // Checked again after each wake-up, since another reader may have emptied the queue first.
  while (queue->dwCount == 0) {
    if (!wait) {
      M_SemaphoreGive(queue->hListSemaphore);
      return nullptr;
    }
    ++queue->dwWaitingReaders;
    M_SemaphoreGive(queue->hListSemaphore);
    M_SemaphoreTake(queue->hGettingHoldingSemaphore);
    M_SemaphoreTake(queue->hListSemaphore);
    --queue->dwWaitingReaders;
  }
  void* message = nullptr;
  // Priority 0 is searched first, and a lower priority is reached only when nothing in the ones
  // before it was accepted.
  for (DWORD p = 0; p < queue->dwPriorities && !message; ++p) {
    DWORD k = rotate ? MSGQPRIORITY_RotateOverKeys(queue, p, 0) : (MSGQPRIORITY_Offer(queue, p, dwKey, 0) ? dwKey
                                                                                                         : MSGQPRIORITY_NO_KEY);
    if (k != MSGQPRIORITY_NO_KEY) message = MSGQPRIORITY_Unlink(queue, p, k);
  }
  // Room appears only if a message was really taken.
  const bool wakePoster = message && queue->dwWaitingPosters != 0;
  // A post wakes one reader, so this one passes the wake-up on while messages remain, even if it
  // took none itself.
  const bool wakeReader = queue->dwWaitingReaders != 0 && queue->dwCount != 0;
  M_SemaphoreGive(queue->hListSemaphore);
  if (wakePoster) M_SemaphoreGive(queue->hPostingHoldingSemaphore);
  if (wakeReader) M_SemaphoreGive(queue->hGettingHoldingSemaphore);
  return message;
}

// Reports a key without taking its message. The answer is a snapshot, and another reader may take
// that message before the caller acts on it.
int MSGQPRIORITY_S_GetNextKeyOfValidMessage(MSGQPRIORITY_def* queue, DWORD* pdwKey) {
  if (!pdwKey) return 0;
  *pdwKey = MSGQPRIORITY_NO_KEY;
  if (!queue) return 0;
  int found = 0;
  M_SemaphoreTake(queue->hListSemaphore);
  if (queue->dwCount > 0) {
    for (DWORD p = 0; p < queue->dwPriorities; ++p) {
      DWORD k = MSGQPRIORITY_RotateOverKeys(queue, p, 1);
      if (k != MSGQPRIORITY_NO_KEY) {
        *pdwKey = k;
        // Moves the rotation on although nothing is unlinked: with accepted messages on keys 1 and
        // 3 of one priority, repeated calls answer 1, 3, 1.
        queue->dwLastKey = k;
        found = 1;
        break;
      }
    }
  }
  M_SemaphoreGive(queue->hListSemaphore);
  return found;
}

// Drops every message of list (p, k); under the lock. Returns how many.
static DWORD MSGQPRIORITY_EmptyList(MSGQPRIORITY_def* q, DWORD p, DWORD k) {
  LIST_ENTRY* head = ListOf(q, p, k);
  DWORD n = 0;
  while (!IsListEmpty(head)) {
    LIST_ENTRY* link = RemoveHeadList(head);
    // Without this test an unsigned count of 0 would wrap to its largest value and the queue would
    // look full.
    if (q->dwCount == 0)
      PrintToTrace("Removing a double mesage\n");
    else
      St(q->dwCount, q->dwCount - 1);
    // The link sits at the start of the chunk, so it is the address the pool expects; a message
    // pointer would first need the header size subtracted.
    MEM_S_FreeChunk(&q->sPool, link);
    ++n;
  }
  MarkEmpty(q, p, k);
  return n;
}

// A poster waiting for room is woken when an emptied list made some (it
// looks at the count again, so a wake-up too many is harmless). Under the
// lock: whether to wake; the give itself comes after the lock is given.
static bool MSGQPRIORITY_PosterToWake(const MSGQPRIORITY_def* q, DWORD removed) {
  return removed && q->dwWaitingPosters != 0;
}
static void MSGQPRIORITY_WakePoster(MSGQPRIORITY_def* q, bool wake) {
  if (wake) M_SemaphoreGive(q->hPostingHoldingSemaphore);
}

void MSGQPRIORITY_S_EmptyPriority(MSGQPRIORITY_def* queue, DWORD dwPriority) {
  if (!queue) return;
  if (dwPriority >= queue->dwPriorities) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_EmptyPriority: priority %u out of range on [%s]\n", dwPriority,
                    queue->szName);
    return;
  }
  DWORD removed = 0;
  M_SemaphoreTake(queue->hListSemaphore);
  const uint64_t* bits = BitsOf(queue, dwPriority);
  // Emptying a list clears its bit in the bitmap being scanned, which does not disturb the walk,
  // as it goes on from k + 1.
  for (DWORD k = MSGQPRIORITY_NextNonEmptyKey(bits, 0, queue->dwKeys); k < queue->dwKeys;
       k = MSGQPRIORITY_NextNonEmptyKey(bits, k + 1, queue->dwKeys))
    removed += MSGQPRIORITY_EmptyList(queue, dwPriority, k);
  const bool wake = MSGQPRIORITY_PosterToWake(queue, removed);
  M_SemaphoreGive(queue->hListSemaphore);
  MSGQPRIORITY_WakePoster(queue, wake);
}

void MSGQPRIORITY_S_EmptyKey(MSGQPRIORITY_def* queue, DWORD dwKey) {
  // A shortcut without the lock: a message posted at the same moment may stay queued. On an empty
  // queue even a key out of range returns here, unlogged.
  if (!queue || Ld(queue->dwCount) == 0) return;
  if (dwKey >= queue->dwKeys) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_EmptyKey: key %u out of range on [%s]\n", dwKey, queue->szName);
    return;
  }
  DWORD removed = 0;
  M_SemaphoreTake(queue->hListSemaphore);
  // The bitmaps run along the keys of one priority, so they cannot speed up a walk down a single
  // key; empty lists simply yield 0.
  for (DWORD p = 0; p < queue->dwPriorities; ++p) removed += MSGQPRIORITY_EmptyList(queue, p, dwKey);
  const bool wake = MSGQPRIORITY_PosterToWake(queue, removed);
  M_SemaphoreGive(queue->hListSemaphore);
  MSGQPRIORITY_WakePoster(queue, wake);
}

void MSGQPRIORITY_S_EmptyPriorityOfKey(MSGQPRIORITY_def* queue, DWORD dwPriority, DWORD dwKey) {
  if (!queue || Ld(queue->dwCount) == 0) return;
  if (dwPriority >= queue->dwPriorities || dwKey >= queue->dwKeys) {
    EVENT_LOG_TRACE(18, MSG_Q, "MSGQPRIORITY_S_EmptyPriorityOfKey: priority %u or key %u out of range on [%s]\n",
                    dwPriority, dwKey, queue->szName);
    return;
  }
  M_SemaphoreTake(queue->hListSemaphore);
  // The list is emptied first, as an argument, and the waiting posters are looked at afterwards,
  // still under the lock.
  const bool wake = MSGQPRIORITY_PosterToWake(queue, MSGQPRIORITY_EmptyList(queue, dwPriority, dwKey));
  M_SemaphoreGive(queue->hListSemaphore);
  MSGQPRIORITY_WakePoster(queue, wake);
}

int MSGQPRIORITY_S_IsEmpty(MSGQPRIORITY_def* queue) {
  // A null queue counts as empty, so a caller that drains until empty stops.
  if (!queue) return 1;
  M_SemaphoreTake(queue->hListSemaphore);
  DWORD n = queue->dwCount;
  M_SemaphoreGive(queue->hListSemaphore);
  return n == 0;
}

// Count and maximum are read together under the lock and the division is done outside it; a null
// queue gives 0.
DWORD MSGQPRIORITY_S_GetInUsagePercentage(MSGQPRIORITY_def* queue) {
  if (!queue) return 0;
  M_SemaphoreTake(queue->hListSemaphore);
  DWORD n = queue->dwCount, max = queue->dwMaximum;
  M_SemaphoreGive(queue->hListSemaphore);
  return msgq_shared::UsagePercentage(n, max);
}

int MSGQPRIORITY_S_ShowTable(void) {
  msgq_shared::PrintTableHead(
      "Message Queues Priority Table",
      "|Message Queue Priority        |Curr  |Max   |Num B4|Num B4|Peek   |  Node  |Used    |Total   |Message |\n");
  // Copied out under the list's lock (a queue made meanwhile is seen whole
  // or not at all) and shown after it: queues never leave the list.
  std::vector<MSGQPRIORITY_def*> queues;
  {
    std::lock_guard<std::mutex> g(s_queuesListLock);
    queues = ListRecords<MSGQPRIORITY_def>(&MSGQPRIORITY_sBaseMessageQueueList, offsetof(MSGQPRIORITY_def, sLink));
  }
  for (MSGQPRIORITY_def* q : queues) msgq_shared::PrintTableRow(q, "PRIORITY");
  return 1;
}

// One message as copied for printing. The address is only printed, not followed, because the
// message may be gone once the lock is given.
struct MSGQPRIORITY_SHOWN_def {
  DWORD dwPriority;
  DWORD dwKey;
  void* pMessage;
};

void MSGQPRIORITY_S_Show(MSGQPRIORITY_def* queue, int withMessages) {
  if (!queue) return;
  msgq_shared::PrintShowId(queue);
  PrintToTrace("Number of prairities in the message queue\t: %d\n", static_cast<int>(queue->dwPriorities));
  msgq_shared::PrintShowCounters(queue);
  if (!withMessages) return;
  // Copy under the lock, print after giving it.
  M_SemaphoreTake(queue->hListSemaphore);
  DWORD n = queue->dwCount, got = 0;
  auto* shown = n ? static_cast<MSGQPRIORITY_SHOWN_def*>(malloc(n * sizeof(MSGQPRIORITY_SHOWN_def))) : nullptr;
  if (shown) {
    for (DWORD p = 0; p < queue->dwPriorities && got < n; ++p) {
      const uint64_t* bits = BitsOf(queue, p);
      for (DWORD k = MSGQPRIORITY_NextNonEmptyKey(bits, 0, queue->dwKeys); k < queue->dwKeys && got < n;
           k = MSGQPRIORITY_NextNonEmptyKey(bits, k + 1, queue->dwKeys)) {
        LIST_ENTRY* head = ListOf(queue, p, k);
        // The bound on got keeps the copy inside the array, which was sized from the count.
        for (LIST_ENTRY* e = head->Flink; e != head && got < n; e = e->Flink) shown[got++] = {p, k, MSGQ_MessageOf(e)};
      }
    }
  }
  M_SemaphoreGive(queue->hListSemaphore);
  if (got == 0) {
    PrintToTrace("There are no messages in the queue \n");
  } else {
    PrintToTrace("List of message pointers :\n");
    DWORD lastP = MSGQPRIORITY_NO_KEY, lastK = MSGQPRIORITY_NO_KEY;
    int index = 0;
    for (DWORD i = 0; i < got; ++i) {
      if (shown[i].dwPriority != lastP) {
        PrintToTrace("Priority %d:\n", static_cast<int>(shown[i].dwPriority));
        lastP = shown[i].dwPriority;
        // Forgetting the key makes its heading appear again under a new priority, as when key 3 of
        // priority 0 is followed by key 3 of priority 1.
        lastK = MSGQPRIORITY_NO_KEY;
      }
      if (shown[i].dwKey != lastK) {
        PrintToTrace("Key %d:\n", static_cast<int>(shown[i].dwKey));
        lastK = shown[i].dwKey;
        index = 0;
      }
      PrintToTrace("Message [%d] value pointer is [%llx] \n", index++,
                   static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(shown[i].pMessage)));
    }
  }
  free(shown);
}
