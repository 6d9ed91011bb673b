// Buffers for continuous-data records: three pools of fixed size classes and
// the heap above the largest class.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/RelaxedCounter.h"
#include "platform/WinTypes.h"

// Constants
#define CSM_SMALL_CHUNK_SIZE 8272u
#define CSM_MEDIUM_CHUNK_SIZE 24800u
#define CSM_LARGE_CHUNK_SIZE 74384u

// Globals
// Guards the class choice, the allocations and the counter below.
extern M_SEMAPHORE_HANDLE_def* CSM_hProtectionSemaphore;
// Bytes handed out: the class size of a pooled buffer, the exact size of a
// heap buffer. Under CSM_hProtectionSemaphore.
extern QWORD uiTotalAllocatedContData;

// Operations
// The three pools and the lock; 1, or 0. A second call returns 1.
int CSM_S_Init(void);
// A buffer of at least dwSize bytes, or null (logged).
BYTE* CSM_S_AllocBuffer(DWORD dwSize);
// Gives back a buffer taken with that size; 1, or 0 for a null buffer.
int CSM_S_FreeBuffer(BYTE* pbBuffer, DWORD dwSize);
// The bytes counted for a buffer of that size: its class size or itself.
DWORD CSM_S_CountedSize(DWORD dwSize);
// The counter read under its lock.
QWORD CSM_S_GetTotalAllocated(void);
