#include "foundation/SignatureList.h"

#include "foundation/CrashDump.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

MEM_POOL_def SignaturesList_sFreeListPool;
M_SEMAPHORE_HANDLE_def* hSignatureListsSemaphore = nullptr;

int SignaturesList_S_Init(void) {
  if (!SignaturesList_sFreeListPool.hLock &&
      !MEM_S_CreateMEMPool(&SignaturesList_sFreeListPool, sizeof(SIGNATURES_LIST_BLOCK_def),
                           SIGNATURES_LIST_POOL_INITIAL, SIGNATURES_LIST_POOL_GROWTH, SIGNATURES_LIST_POOL_NAME)) {
    EVENT_LOG_TRACE(18, Internal, "SignaturesList_Init: FATAL Error could not allocate Signature List.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
  }
  if (!hSignatureListsSemaphore && !(hSignatureListsSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, MSG_Q, "MEM_S_Init: Can't create hSignatureListsSemaphore \n");
    return 0;
  }
  return SignaturesList_sFreeListPool.hLock ? 1 : 0;
}

// A cleared block, or null.
static SIGNATURES_LIST_BLOCK_def* GetFreeSignaturesBlock(void) {
  auto* b = static_cast<SIGNATURES_LIST_BLOCK_def*>(MEM_S_GetChunk(&SignaturesList_sFreeListPool));
  if (!b) {
    EVENT_LOG_TRACE(18, Internal,
                    "GetFreeSignaturesBlock: FATAL Error could not allocate single entry for sectors list.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return nullptr;
  }
  memset(b, 0, sizeof *b);
  return b;
}

// A list longer than any list can grow: memory is corrupt. Dump and end.
[[noreturn]] static void SignaturesList_StopOnEndlessList(void) {
  EVENT_LOG_TRACE(18, Internal, "SignaturesList_S_Add: INFINITE LOOP IN SignaturesList_S_Add\n");
  StackWalkFilter(nullptr);
  SleepEx(SIGNATURES_LIST_STOP_DELAY_MS, TRUE);
  fflush(nullptr);
  _exit(-1);
}

// The first block that is not full, or else the last block, found by
// walking from the first block; the walk stops the server when it passes
// SIGNATURES_LIST_MAX_BLOCKS blocks. *pdwWalked gets the blocks walked.
// Under hSignatureListsSemaphore.
static SIGNATURES_LIST_BLOCK_def* SignaturesList_WalkToTarget(SIGNATURES_LIST_BLOCK_def* first, DWORD* pdwWalked) {
  SIGNATURES_LIST_BLOCK_def* target = first;
  DWORD walked = 0;
  for (SIGNATURES_LIST_BLOCK_def* b = first;; b = b->pNext) {
    if (++walked > SIGNATURES_LIST_MAX_BLOCKS) {
      M_SemaphoreGive(hSignatureListsSemaphore);
      SignaturesList_StopOnEndlessList();
    }
    if (b->bCount > SIGNATURES_LIST_VALUES_PER_BLOCK) {
      EVENT_LOG_TRACE(18, Internal,
                      "SignaturesList_S_Add: SERIOUS ERROR: Detected potential memory corruption!.\n");
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    }
    target = b;
    if (b->bCount < SIGNATURES_LIST_VALUES_PER_BLOCK || !b->pNext) break;
  }
  *pdwWalked = walked;
  return target;
}

int SignaturesList_S_Add(DWORD dwValue, SIGNATURES_LIST_BLOCK_def** ppList) {
  if (!ppList || !hSignatureListsSemaphore) return 0;
  if (!*ppList) {
    SIGNATURES_LIST_BLOCK_def* first = GetFreeSignaturesBlock();
    if (!first) return 0;
    first->dwBlocks = 1;
    first->pLast = first;
    *ppList = first;
  }
  M_SemaphoreTake(hSignatureListsSemaphore);
  SIGNATURES_LIST_BLOCK_def* first = *ppList;
  // Every block but the last is full in a list that only this operation
  // fills, so the target of the walk is the last block, and the walk would
  // pass as many blocks as the list has: the hint gives both at once.
  SIGNATURES_LIST_BLOCK_def* target;
  SIGNATURES_LIST_BLOCK_def* last = first->pLast;
  if (last && !last->pNext && first->dwBlocks >= 1) {
    if (first->dwBlocks > SIGNATURES_LIST_MAX_BLOCKS) {
      M_SemaphoreGive(hSignatureListsSemaphore);
      SignaturesList_StopOnEndlessList();
    }
    if (last->bCount > SIGNATURES_LIST_VALUES_PER_BLOCK) {
      EVENT_LOG_TRACE(18, Internal,
                      "SignaturesList_S_Add: SERIOUS ERROR: Detected potential memory corruption!.\n");
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    }
    target = last;
  } else {
    DWORD walked = 0;
    target = SignaturesList_WalkToTarget(first, &walked);
    if (!target->pNext) {
      first->dwBlocks = walked;
      first->pLast = target;
    }
  }
  if (target->bCount >= SIGNATURES_LIST_VALUES_PER_BLOCK) {
    SIGNATURES_LIST_BLOCK_def* next = GetFreeSignaturesBlock();
    if (!next) {
      M_SemaphoreGive(hSignatureListsSemaphore);
      return 0;
    }
    // A full target is always the last block, so the hint follows it.
    target->pNext = next;
    target = next;
    first->pLast = next;
    ++first->dwBlocks;
  }
  target->adwValues[target->bCount++] = dwValue;
  M_SemaphoreGive(hSignatureListsSemaphore);
  return 1;
}

DWORD SignaturesList_S_FreeBlock(SIGNATURES_LIST_BLOCK_def* pList) {
  if (!pList) {
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  if (!hSignatureListsSemaphore) return 0;
  DWORD values = 0;
  M_SemaphoreTake(hSignatureListsSemaphore);
  while (pList) {
    SIGNATURES_LIST_BLOCK_def* next = pList->pNext;
    values += pList->bCount;
    MEM_S_FreeChunk(&SignaturesList_sFreeListPool, pList);
    pList = next;
  }
  M_SemaphoreGive(hSignatureListsSemaphore);
  return values;
}

// Values of a block that may be read: a corrupt count never reads past it.
static inline DWORD UsedValues(const SIGNATURES_LIST_BLOCK_def* b) {
  return b->bCount < SIGNATURES_LIST_VALUES_PER_BLOCK ? b->bCount : SIGNATURES_LIST_VALUES_PER_BLOCK;
}

int SignaturesList_S_DoesExist(DWORD dwValue, SIGNATURES_LIST_BLOCK_def* pList) {
  if (!pList || !hSignatureListsSemaphore) return 0;
  int found = 0;
  M_SemaphoreTake(hSignatureListsSemaphore);
  for (SIGNATURES_LIST_BLOCK_def* b = pList; b && !found; b = b->pNext) {
    DWORD n = UsedValues(b);
    for (DWORD i = 0; i < n; ++i) {
      if (b->adwValues[i] == dwValue) {
        found = 1;
        break;
      }
    }
  }
  M_SemaphoreGive(hSignatureListsSemaphore);
  return found;
}

void PrintSignatures(SIGNATURES_LIST_BLOCK_def* pList) {
  if (!pList || !hSignatureListsSemaphore) return;
  M_SemaphoreTake(hSignatureListsSemaphore);
  for (SIGNATURES_LIST_BLOCK_def* b = pList; b; b = b->pNext) {
    DWORD n = UsedValues(b);
    for (DWORD i = 0; i < n; ++i) printf("%d. Signature %lu\n", static_cast<int>(i), static_cast<unsigned long>(b->adwValues[i]));
    if (b->bCount >= SIGNATURES_LIST_VALUES_PER_BLOCK) printf("---------------- New Segment ----------------------\n");
  }
  fflush(stdout);
  M_SemaphoreGive(hSignatureListsSemaphore);
}
