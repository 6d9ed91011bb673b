// Priority message queues: fixed-size messages sorted by priority (0 first)
// and, within a priority, by key (in the server, the peer a packet is for).
// Each (priority, key) pair is a FIFO list of its own. The reader serves keys
// in rotation so that one busy peer cannot starve the others, and asks a
// validity callback about the first message of each list, so that messages
// for a peer that cannot take them now are held back while others go ahead.
// Priority 0 may fill the queue to its maximum, every other priority only to
// the alert level.
//
// Messages come from the queue's own pool with a hidden link in front, as in
// plain queues: a sender takes one with
//     (BYTE*)MEM_S_GetChunk(&queue->sPool) + MSGQ_MESSAGE_HEADER_SIZE
// and the reader gives it back with
//     MEM_S_FreeChunk(&queue->sPool, (BYTE*)message - MSGQ_MESSAGE_HEADER_SIZE);
//
// Each priority queue has its own lock; the validity callback runs under it
// and must not post to or take from the same queue.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define MSGQPRIORITY_NAME_SIZE 100
// A key argument with this bit set asks for rotation over all keys.
#define MSGQPRIORITY_ROTATE_KEYS 0x80000000u
// The key reported when no message can be taken.
#define MSGQPRIORITY_NO_KEY 0xFFFFFFFFu

// Records
// 1 when the message may be taken now, 0 to hold it back.
typedef int (*MSGQPRIORITY_CHECK_MESSAGE_FUNC)(void* message);

struct MSGQPRIORITY_def {
  char szName[MSGQPRIORITY_NAME_SIZE];  // NUL-terminated, at most 99 bytes
  LIST_ENTRY sLink;                      // in the list of priority queues
  LIST_ENTRY* psLists;                   // priorities × keys heads; (p, k) at p × keys + k
  MEM_POOL_def sPool;                    // "mem->NAME", never in block mode
  DWORD dwMaximum;                       // most messages in the queue
  DWORD dwCount;                         // messages in the queue
  DWORD dwAlertLevel;                    // limit of priorities other than 0; above it a post returns 2
  DWORD dwPeak;                          // highest count reached
  DWORD dwPriorities;
  DWORD dwKeys;
  M_SEMAPHORE_HANDLE_def* hListSemaphore;            // the queue's own lock
  M_SEMAPHORE_HANDLE_def* hGettingHoldingSemaphore;  // given by a post while a reader waits
  M_SEMAPHORE_HANDLE_def* hPostingHoldingSemaphore;  // given by a take while a poster waits
  // Threads asleep (or about to sleep) on the two semaphores above; changed
  // and read under hListSemaphore, so that a post or take that finds none
  // gives nothing.
  DWORD dwWaitingReaders;
  DWORD dwWaitingPosters;
  INT iFlag;                             // the creator's flag, kept and not used
  DWORD dwLastKey;                       // the key served last
  MSGQPRIORITY_CHECK_MESSAGE_FUNC pfnCheckMessage;
  DWORD dwAbortThreshold;                // as in plain queues; starts at the alert level
  // Which lists hold messages, one bit per key, dwKeyWords words per priority,
  // so that a take steps over empty lists without visiting them.
  uint64_t* pqwNonEmptyKeys;
  DWORD dwKeyWords;
};

// Globals
extern MEM_POOL_def MSGQPRIORITY_sMSGQObjectsMemoryPool;
extern LIST_ENTRY MSGQPRIORITY_sBaseMessageQueueList;

// Operations
// Creates the record pool and the list once; 1/0.
int MSGQPRIORITY_S_Init(void);
// A null callback selects MSGQPRIORITY_DefaultCheckMessage.
MSGQPRIORITY_def* MSGQPRIORITY_S_Create(const char* pszName, DWORD dwMessageSize, DWORD dwInitialCount,
                                        DWORD dwGrowth, DWORD dwMaximum, DWORD dwPriorities, DWORD dwKeys,
                                        int iFlag, DWORD dwAlertLevel,
                                        MSGQPRIORITY_CHECK_MESSAGE_FUNC pfnCheckMessage);
// The default validity callback: every message may be taken.
int MSGQPRIORITY_DefaultCheckMessage(void* message);
// Tail of list (priority, key); 0 not posted, 1 posted, 2 posted above the alert level.
int MSGQPRIORITY_S_PostMessage(MSGQPRIORITY_def* queue, DWORD dwPriority, void* message, DWORD dwKey, int wait);
// key: one key, or MSGQPRIORITY_ROTATE_KEYS for rotation; waiting (for an
// empty queue only) is allowed with rotation only.
void* MSGQPRIORITY_S_GetNextValidMessage(MSGQPRIORITY_def* queue, int wait, DWORD dwKey);
// 1 and the key of the next message the callback accepts (not removed, and
// recorded as the last key served), or 0 with MSGQPRIORITY_NO_KEY.
int MSGQPRIORITY_S_GetNextKeyOfValidMessage(MSGQPRIORITY_def* queue, DWORD* pdwKey);
// Drop every message of one priority (all keys) or one key (all priorities).
void MSGQPRIORITY_S_EmptyPriority(MSGQPRIORITY_def* queue, DWORD dwPriority);
void MSGQPRIORITY_S_EmptyKey(MSGQPRIORITY_def* queue, DWORD dwKey);
// Drop the messages of one key at one priority.
void MSGQPRIORITY_S_EmptyPriorityOfKey(MSGQPRIORITY_def* queue, DWORD dwPriority, DWORD dwKey);
int MSGQPRIORITY_S_CheckResources(MSGQPRIORITY_def* queue, void* message, int forced);
int MSGQPRIORITY_S_IsEmpty(MSGQPRIORITY_def* queue);
DWORD MSGQPRIORITY_S_GetInUsagePercentage(MSGQPRIORITY_def* queue);
int MSGQPRIORITY_S_ShowTable(void);
void MSGQPRIORITY_S_Show(MSGQPRIORITY_def* queue, int withMessages);
