#include "foundation/DebugSemaphore.h"

#include <cstdlib>
#include <cstring>
#include <thread>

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

namespace {

// Holds the record of a lock while it is written.
class RecordGuard {
 public:
  explicit RecordGuard(M_SEMAPHORE_HANDLE_def* p) : m_p(p) {
    while (m_p->flRecordBusy.exchange(true, std::memory_order_acquire))
      while (m_p->flRecordBusy.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  ~RecordGuard() { m_p->flRecordBusy.store(false, std::memory_order_release); }
  RecordGuard(const RecordGuard&) = delete;
  RecordGuard& operator=(const RecordGuard&) = delete;

 private:
  M_SEMAPHORE_HANDLE_def* m_p;
};

void CopyName(char* pszOut, size_t dwSize, const char* pszFile) {
  size_t n = strnlen(pszFile, dwSize - 1);
  memcpy(pszOut, pszFile, n);
  pszOut[n] = 0;
}

}  // namespace

void WIN_DebugSemaphoreRecordTake(M_SEMAPHORE_HANDLE_def* p, const char* file, int line) {
  RecordGuard g(p);
  CopyName(p->szLastTakeFile, sizeof p->szLastTakeFile, file);
  p->iLastTakeLine = line;
  p->dwLastTakeThreadId = GetCurrentThreadId();
  p->szLastGiveFile[0] = 0;
  p->iLastGiveLine = -1;
}

void WIN_DebugSemaphoreTake(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine) {
  while (WaitForSingleObjectEx(pLock->hSemaphore, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
  }
  WIN_DebugSemaphoreRecordTake(pLock, pszFile, iLine);
}

int WIN_DebugSemaphoreTakeWithTimeout(M_SEMAPHORE_HANDLE_def* pLock, DWORD dwMilliseconds, const char* pszFile,
                                      int iLine) {
  DWORD r;
  while ((r = WaitForSingleObjectEx(pLock->hSemaphore, dwMilliseconds, TRUE)) == WAIT_IO_COMPLETION) {
  }
  if (r != WAIT_OBJECT_0) return 0;
  WIN_DebugSemaphoreRecordTake(pLock, pszFile, iLine);
  return 1;
}

void WIN_DebugSemaphoreGive(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine) {
  {
    RecordGuard g(pLock);
    CopyName(pLock->szLastGiveFile, sizeof pLock->szLastGiveFile, pszFile);
    pLock->iLastGiveLine = iLine;
  }
  ReleaseSemaphore(pLock->hSemaphore, 1, nullptr);  // fails silently on a free lock
}
