// Message queues: a module that owns a thread owns a bounded queue of
// fixed-size messages, read by that one thread and written by any thread.
//
// A sender takes a buffer with MSGQ_S_GetChunkForMessage, fills it (the first
// 32-bit word is the message type) and posts it at the tail, at the head or
// at a due time; the reader takes messages with MSGQ_S_GetMessage and gives
// each buffer back to the queue's pool with MSGQ_S_FreeMessage.
// Posts return 0 (not posted: the buffer stays with the sender), 1 (posted)
// or 2 (posted, and the queue is now above its alert level). Above the abort
// threshold a post asks the manager to abort a running snapshot job.
//
// Every queue has a lock of its own, never held together with a pool's lock.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define MSGQ_NAME_SIZE 100
#define MSGQ_FIFO 0
#define MSGQ_LIFO 1
// The hidden link in front of every message.
#define MSGQ_MESSAGE_HEADER_SIZE sizeof(LIST_ENTRY)
#define MSGQ_DELAY_THREAD_NAME "tMSGQ_DelayMessagesCyclic"
#define MSGQ_DELAY_THREAD_PRIORITY 251
// The delay thread looks at the due times at least this often (milliseconds).
#define MSGQ_DELAY_MAX_WAIT_MS 100

// The hidden list link in front of every message buffer, and back.
inline LIST_ENTRY* MSGQ_LinkOf(void* message) {
  return reinterpret_cast<LIST_ENTRY*>(static_cast<BYTE*>(message) - MSGQ_MESSAGE_HEADER_SIZE);
}
inline void* MSGQ_MessageOf(LIST_ENTRY* link) { return reinterpret_cast<BYTE*>(link) + MSGQ_MESSAGE_HEADER_SIZE; }

// Records
struct MSGQ_def {
  char szName[MSGQ_NAME_SIZE];  // NUL-terminated, at most 99 bytes
  LIST_ENTRY sLink;              // in MSGQ_sBaseMessageQueueList
  LIST_ENTRY sMessages;          // posted messages; the head end is taken first
  MEM_POOL_def sPool;            // "mem->NAME", chunks of message size + header
  DWORD dwMaximum;               // most messages the queue holds
  DWORD dwCount;                 // messages in the queue
  DWORD dwAlertLevel;            // count above which a post returns 2
  DWORD dwPeak;                  // highest count reached
  M_SEMAPHORE_HANDLE_def* hLock;                     // the queue's own lock: guards its messages and counts
  M_SEMAPHORE_HANDLE_def* hGettingHoldingSemaphore;  // given by every post
  M_SEMAPHORE_HANDLE_def* hPostingHoldingSemaphore;  // given by every take
  INT iFlag;                     // the creator's flag, kept and not used
  INT iMode;                     // MSGQ_FIFO or MSGQ_LIFO
  DWORD dwAbortThreshold;        // count above which a post requests a job abort
};

// A pool chunk of the queue: the link, then the sender's message.
struct MSGQ_MESSAGE_def {
  LIST_ENTRY sLink;
};

// A message waiting for its due time.
struct MSGQ_DELAYED_MESSAGE_def {
  LIST_ENTRY sLink;      // in MSGQ_sDelayedMessageList
  DWORD dwDueTime;       // seconds since 1970
  MSGQ_def* psQueue;
  void* pMessage;
};

// Globals
extern MEM_POOL_def MSGQ_sMSGQObjectsMemoryPool;
extern MEM_POOL_def MSGQ_sDelayedMessagesMemoryPool;
// Guards MSGQ_sBaseMessageQueueList.
extern M_SEMAPHORE_HANDLE_def* MSGQ_hListsProtectionSemaphore;
// Guards the list of delayed messages waiting for their time.
extern M_SEMAPHORE_HANDLE_def* MSGQ_hDelayedMessagesProtectionSemaphore;
extern LIST_ENTRY MSGQ_sBaseMessageQueueList;
extern LIST_ENTRY MSGQ_sDelayedMessageList;

// Operations
// Creates the pools, locks and lists once and starts the delay thread; 1/0.
int MSGQ_S_Init(void);
// Stops and joins the delay thread (delayed messages stay listed; a later
// MSGQ_S_Init starts it again); returns 1.
int MSGQ_S_Stop(void);
MSGQ_def* MSGQ_S_Create(const char* pszName, DWORD dwMessageSize, DWORD dwInitialCount, DWORD dwGrowth,
                        DWORD dwMaximum, int iMode, int iFlag, DWORD dwAlertLevel);
// A message buffer of the queue's message size (not cleared), or null.
void* MSGQ_S_GetChunkForMessage(MSGQ_def* queue);
// Gives a buffer from MSGQ_S_GetChunkForMessage or MSGQ_S_GetMessage back to
// the queue's pool.
void MSGQ_S_FreeMessage(MSGQ_def* queue, void* message);
// For a message that must get through, such as a thread's end message: a
// buffer, waiting 10 ms at a time until the pool gives one.
void* MSGQ_S_WaitForChunk(MSGQ_def* queue);
// Posts as MSGQ_S_PostMessageNoTrace, waiting 10 ms at a time for room.
void MSGQ_S_PostWaitingForRoom(MSGQ_def* queue, void* message);
// Tail (head for a LIFO queue), with the resource check.
int MSGQ_S_PostMessage(MSGQ_def* queue, void* message, int wait);
// Head, with the resource check.
int MSGQ_S_PostMessageOnHead(MSGQ_def* queue, void* message, int wait);
// Head; no resource check after a successful post.
int MSGQ_S_PostUrgentMessage(MSGQ_def* queue, void* message, int wait);
// As MSGQ_S_PostMessage without any trace line or resource check.
int MSGQ_S_PostMessageNoTrace(MSGQ_def* queue, void* message, int wait);
// Posts the message (without waiting) once dueTime (seconds since 1970) has come; 1/0.
int MSGQ_S_PostDelayedMessage(MSGQ_def* queue, void* message, DWORD dwDueTime);
// The message at the head, or null when empty and wait is 0.
void* MSGQ_S_GetMessage(MSGQ_def* queue, int wait);
int MSGQ_S_IsEmpty(MSGQ_def* queue);
DWORD MSGQ_S_Size(MSGQ_def* queue);
// count × 100 / maximum.
DWORD MSGQ_S_GetInUsagePercentage(MSGQ_def* queue);
// Moves the abort threshold and requests a job abort when due (or forced); 1 when requested.
int MSGQ_S_CheckResources(MSGQ_def* queue, void* message, int forced);
int MSGQ_S_ShowTable(void);
void MSGQ_S_Show(MSGQ_def* queue, int withMessages);
void MSGQ_S_ShowAll(int withMessages);
