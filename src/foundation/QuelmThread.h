// Named threads: every thread of the server starts through
// QUELM_WIN_CreateThread, which enters it in the process-wide thread table,
// names it for debuggers and runs its function inside the crash guard.
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

typedef void (*QUELM_THREAD_FUNCTION)(void* pArg);

// Start record of a named thread: function, argument, 520-byte name.
struct OS_THREAD_START_def {
  QUELM_THREAD_FUNCTION pfnFunction;
  void* pArg;
  char* pszName;
};

struct OS_THREAD_TABLE_ENTRY_def {
  DWORD dwThreadId;
  void* pStackAddress;
  char szName[520];
};

#define OS_MAX_THREADS_IN_TABLE 256

// Returns the thread handle or null.
HANDLE QUELM_WIN_CreateThread(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                              int iPriority);
HANDLE QUELM_WIN_CreateThreadTID(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                                 int iPriority, DWORD* pdwThreadId);

int AddThreadToThreadsList(const char* pszName, DWORD dwThreadId, void* pStackAddress);
void OS_S_PrintThreadsList(void);

// Read access to the table (tests, dumps): entries in start order.
DWORD OS_S_GetThreadCount(void);
const OS_THREAD_TABLE_ENTRY_def* OS_S_GetThreadEntry(DWORD dwIndex);
