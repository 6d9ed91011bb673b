#include "foundation/QuelmThread.h"

#include "foundation/DebugSemaphore.h"
#include "service/EventLog.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

static OS_THREAD_TABLE_ENTRY_def threads[OS_MAX_THREADS_IN_TABLE];
static DWORD dwThreadCount = 0;
static M_SEMAPHORE_HANDLE_def* hThreadsListProtectionSemaphore = nullptr;
static pthread_once_t g_tableOnce = PTHREAD_ONCE_INIT;

static void CreateTableLock(void) { hThreadsListProtectionSemaphore = WIN_DebugSemaphoreCreate(1); }

int AddThreadToThreadsList(const char* pszName, DWORD dwThreadId, void* pStackAddress) {
  pthread_once(&g_tableOnce, CreateTableLock);
  M_SemaphoreTake(hThreadsListProtectionSemaphore);
  if (dwThreadCount < OS_MAX_THREADS_IN_TABLE) {
    OS_THREAD_TABLE_ENTRY_def* e = &threads[dwThreadCount];
    e->dwThreadId = dwThreadId;
    e->pStackAddress = pStackAddress;
    strncpy(e->szName, pszName, sizeof e->szName - 1);
    e->szName[sizeof e->szName - 1] = 0;
    ++dwThreadCount;
  }
  M_SemaphoreGive(hThreadsListProtectionSemaphore);
  return 1;
}

DWORD OS_S_GetThreadCount(void) { return __atomic_load_n(&dwThreadCount, __ATOMIC_ACQUIRE); }

const OS_THREAD_TABLE_ENTRY_def* OS_S_GetThreadEntry(DWORD dwIndex) {
  return dwIndex < OS_S_GetThreadCount() ? &threads[dwIndex] : nullptr;
}

void OS_S_PrintThreadsList(void) {
  if (!hThreadsListProtectionSemaphore) return;
  M_SemaphoreTake(hThreadsListProtectionSemaphore);
  char ruler[90];
  ruler[0] = '|';
  memset(ruler + 1, '-', 84);
  ruler[85] = '|';
  ruler[86] = '\n';
  ruler[87] = 0;
  PrintToTrace("%s", ruler);
  PrintToTrace("|-------------------------------   THREAD TABLE:..   --------------------------------|\n");
  PrintToTrace("%s", ruler);
  for (DWORD i = 0; i + 1 < dwThreadCount; i += 2) {
    PrintToTrace("|  %4x = %-32.519s |  %4x = %-32.519s|\n", threads[i].dwThreadId, threads[i].szName,
                 threads[i + 1].dwThreadId, threads[i + 1].szName);
  }
  PrintToTrace("%s", ruler);
  M_SemaphoreGive(hThreadsListProtectionSemaphore);
}

static unsigned int QUELM_Thread(void* p) {
  OS_THREAD_START_def* start = static_cast<OS_THREAD_START_def*>(p);
  QUELM_THREAD_FUNCTION fn = start->pfnFunction;
  void* arg = start->pArg;
  DWORD tid = GetCurrentThreadId();
  int stackMarker = 0;
  AddThreadToThreadsList(start->pszName, tid, &stackMarker);
  // Debuggers show the kernel's 15-byte name; a leading "t" is dropped.
  const char* shown = start->pszName[0] == 't' ? start->pszName + 1 : start->pszName;
  char comm[16];
  strncpy(comm, shown, sizeof comm - 1);
  comm[sizeof comm - 1] = 0;
  pthread_setname_np(pthread_self(), comm);
  EVENT_LOG_TRACE(4, INI, "Creating thread %s (ID 0x%x) with try-catch\n", start->pszName, tid);
  fn(arg);
  free(start->pszName);
  free(start);
  return 0;
}

HANDLE QUELM_WIN_CreateThreadTID(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                                 int iPriority, DWORD* pdwThreadId) {
  auto* start = static_cast<OS_THREAD_START_def*>(calloc(1, sizeof(OS_THREAD_START_def)));
  if (!start) return nullptr;
  start->pszName = static_cast<char*>(calloc(1, 520));
  if (!start->pszName) {
    free(start);
    return nullptr;
  }
  strncpy(start->pszName, pszName ? pszName : "", 519);
  start->pfnFunction = pfn;
  start->pArg = pArg;
  (void)iPriority;  // priorities are not mapped: every thread runs at the normal priority
  HANDLE h = PLAT_CreateThread(QUELM_Thread, start, dwStackSize, pdwThreadId);
  if (!h) {
    free(start->pszName);
    free(start);
  }
  return h;
}

HANDLE QUELM_WIN_CreateThread(const char* pszName, QUELM_THREAD_FUNCTION pfn, DWORD dwStackSize, void* pArg,
                              int iPriority) {
  return QUELM_WIN_CreateThreadTID(pszName, pfn, dwStackSize, pArg, iPriority, nullptr);
}
