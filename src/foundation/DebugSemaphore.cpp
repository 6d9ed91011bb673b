#include "foundation/DebugSemaphore.h"

#include <cstdlib>
#include <cstring>

M_SEMAPHORE_HANDLE_def* WIN_DebugSemaphoreCreate(LONG lInitialCount) {
  auto* p = static_cast<M_SEMAPHORE_HANDLE_def*>(calloc(1, sizeof(M_SEMAPHORE_HANDLE_def)));
  if (!p) return nullptr;
  p->hSemaphore = PLAT_CreateSemaphore(lInitialCount, 1, nullptr);
  if (!p->hSemaphore) {
    free(p);
    return nullptr;
  }
  return p;
}

BOOL WIN_DebugSemaphoreDelete(M_SEMAPHORE_HANDLE_def* pLock) {
  if (!pLock) return FALSE;
  BOOL r = CloseHandle(pLock->hSemaphore);
  free(pLock);
  return r;
}

static inline void RecordTake(M_SEMAPHORE_HANDLE_def* p, const char* file, int line) {
  size_t n = strnlen(file, sizeof p->szLastTakeFile - 1);
  memcpy(p->szLastTakeFile, file, n);
  p->szLastTakeFile[n] = 0;
  p->iLastTakeLine = line;
  p->dwLastTakeThreadId = GetCurrentThreadId();
  p->szLastGiveFile[0] = 0;
  p->iLastGiveLine = -1;
}

void WIN_DebugSemaphoreTake(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine) {
  while (WaitForSingleObjectEx(pLock->hSemaphore, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
  }
  RecordTake(pLock, pszFile, iLine);
}

int WIN_DebugSemaphoreTakeWithTimeout(M_SEMAPHORE_HANDLE_def* pLock, DWORD dwMilliseconds, const char* pszFile,
                                      int iLine) {
  DWORD r;
  while ((r = WaitForSingleObjectEx(pLock->hSemaphore, dwMilliseconds, TRUE)) == WAIT_IO_COMPLETION) {
  }
  if (r != WAIT_OBJECT_0) return 0;
  RecordTake(pLock, pszFile, iLine);
  return 1;
}

void WIN_DebugSemaphoreGive(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine) {
  size_t n = strnlen(pszFile, sizeof pLock->szLastGiveFile - 1);
  memcpy(pLock->szLastGiveFile, pszFile, n);
  pLock->szLastGiveFile[n] = 0;
  pLock->iLastGiveLine = iLine;
  ReleaseSemaphore(pLock->hSemaphore, 1, nullptr);  // fails silently on a free lock
}
