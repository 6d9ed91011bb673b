#include "foundation/DebugSemaphore.h"

#include "foundation/RelaxedCounter.h"

#include <cstddef>
#include <cstdint>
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

// The taker and the giver may write the record at once (a one-bit signal is
// given by another thread than the one that takes it): every part of it is
// stored as a relaxed atomic, so it is never a data race and costs no lock. A
// record read while it is written may mix the two sites. A name is copied
// only when the site's file changed, a word at a time (both name fields start
// on a word boundary of the record).
typedef uint64_t __attribute__((may_alias)) DS_WORD;
static_assert(offsetof(M_SEMAPHORE_HANDLE_def, szLastTakeFile) % sizeof(DS_WORD) == 0 &&
                  offsetof(M_SEMAPHORE_HANDLE_def, szLastGiveFile) % sizeof(DS_WORD) == 0,
              "the record's names are word-aligned");

static void StoreName(char* pszOut, size_t dwSize, const char*& pszSource, const char* pszFile) {
  if (Ld(pszSource) == pszFile) {
    St(pszOut[0], pszFile[0]);  // a take blanks only the give name's first character
    return;
  }
  const size_t n = strnlen(pszFile, dwSize - 1);
  size_t i = 0;
  for (; i + sizeof(DS_WORD) <= n; i += sizeof(DS_WORD)) {
    DS_WORD w;
    memcpy(&w, pszFile + i, sizeof w);
    St(*reinterpret_cast<DS_WORD*>(pszOut + i), w);
  }
  for (; i < n; ++i) St(pszOut[i], pszFile[i]);
  St(pszOut[n], '\0');
  St(pszSource, pszFile);
}

void WIN_DebugSemaphoreLastTakeFile(const M_SEMAPHORE_HANDLE_def* p, char* pszOut, size_t dwSize) {
  if (!pszOut || !dwSize) return;
  size_t i = 0;
  for (; p && i + 1 < dwSize && i < sizeof p->szLastTakeFile; ++i) {
    const char c = Ld(p->szLastTakeFile[i]);
    if (!c) break;
    pszOut[i] = c;
  }
  pszOut[i] = '\0';
}

void WIN_DebugSemaphoreRecordTake(M_SEMAPHORE_HANDLE_def* p, const char* file, int line) {
  StoreName(p->szLastTakeFile, sizeof p->szLastTakeFile, p->pszTakeFileSource, file);
  St(p->iLastTakeLine, static_cast<int32_t>(line));
  St(p->dwLastTakeThreadId, GetCurrentThreadId());
  St(p->szLastGiveFile[0], '\0');
  St(p->iLastGiveLine, static_cast<int32_t>(-1));
}

int WIN_DebugSemaphoreHeldByCaller(M_SEMAPHORE_HANDLE_def* pLock) {
  // While the lock is held its give line stays -1 and its take thread is the
  // holder's; only the holder changes them again.
  return pLock && Ld(pLock->iLastGiveLine) == -1 && Ld(pLock->dwLastTakeThreadId) == GetCurrentThreadId() ? 1 : 0;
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
  StoreName(pLock->szLastGiveFile, sizeof pLock->szLastGiveFile, pLock->pszGiveFileSource, pszFile);
  St(pLock->iLastGiveLine, static_cast<int32_t>(iLine));
  ReleaseSemaphore(pLock->hSemaphore, 1, nullptr);  // fails silently on a free lock
}
