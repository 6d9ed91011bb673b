// Named threads: every thread of the server starts through
// QUELM_WIN_CreateThread, which enters it in the process-wide thread table,
// names it for debuggers and runs its function inside the crash guard.
//
// The crash guard: SIGSEGV, SIGBUS, SIGFPE and SIGILL of a named thread are
// caught on the thread's own alternate signal stack and handed to the crash
// filter (StackWalkFilter), which writes the first dump of the process run.
// With "Catch Exception Enabled" the thread then raises the manager's restart
// flag and parks until the process ends itself (exit code -1) after
// OS_dwCrashExitDelaySeconds; with it cleared the fault takes its default
// action and ends the process. Faults of threads started otherwise keep the
// disposition they had before.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

// Constants of the thread table and the crash guard.
#define OS_MAX_THREADS_IN_TABLE 256
#define OS_THREAD_NAME_SIZE 520
#define OS_ALT_STACK_SIZE (128 * 1024)
#define OS_DEFAULT_CRASH_EXIT_DELAY_SECONDS 600
// Windows priorities a caller may pass; any other value leaves the thread at
// normal priority.
#define OS_THREAD_PRIORITY_IDLE (-15)
#define OS_THREAD_PRIORITY_TIME_CRITICAL 15

typedef void (*QUELM_THREAD_FUNCTION)(void* pArg);
typedef void (*OS_PRINT_FUNCTION)(const char* pszFormat, ...);

// Start record of a named thread: function, argument, 520-byte name buffer.
struct OS_THREAD_START_def {
  QUELM_THREAD_FUNCTION pfnFunction;
  void* pArg;
  char* pszName;
};

// One entry of the thread table; the entry keeps its own copy of the name.
struct OS_THREAD_TABLE_ENTRY_def {
  DWORD dwThreadId;
  void* pStackAddress;
  char szName[OS_THREAD_NAME_SIZE];
};

// Globals. "Catch Exception Enabled" (section "Debug", default 1): set by the
// general configuration at start-up.
extern Relaxed<int> OS_iCatchExceptionEnabled;
// How long a crashed thread parks before it ends the process (600 s; tests
// shorten it).
extern Relaxed<DWORD> OS_dwCrashExitDelaySeconds;
// Where OS_S_PrintThreadsList writes its lines (PrintToTrace).
extern OS_PRINT_FUNCTION OS_pfnThreadsListPrint;

// Public operations.

// Start a named thread; the handle (never closed here) or null.
HANDLE QUELM_WIN_CreateThread(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                              int iPriority);
HANDLE QUELM_WIN_CreateThreadTID(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                                 int iPriority, DWORD* pdwThreadId);
// Starts startRoutine(arg) with the given stack size (0: default) and sets the
// thread's priority (a refused value is ignored). The handle or null.
HANDLE WIN_CreateThreadTID(const char* pszName, PLAT_THREAD_ROUTINE pfnStartRoutine, DWORD dwStackSize, void* pArg,
                           int iPriority, DWORD* pdwThreadId);

int AddThreadToThreadsList(const char* pszName, DWORD dwThreadId, void* pStackAddress);
void OS_S_PrintThreadsList(void);

// Read access to the table (tests, dumps): entries in start order.
DWORD OS_S_GetThreadCount(void);
const OS_THREAD_TABLE_ENTRY_def* OS_S_GetThreadEntry(DWORD dwIndex);
