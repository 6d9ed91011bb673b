// The lock of the whole server: a binary semaphore that records where it was
// last taken (file, line, thread) and last given (file, line), so that a dump
// or a debugger shows who holds what. A give on a free lock leaves it free;
// a lock is not re-entrant. Created with count 0 the same object is a one-bit
// signal between threads.
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

struct M_SEMAPHORE_HANDLE_def {
  char szLastTakeFile[520];
  int32_t iLastTakeLine;
  DWORD dwLastTakeThreadId;
  char szLastGiveFile[520];
  int32_t iLastGiveLine;
  HANDLE hSemaphore;
  // The names the two file fields were last copied from: a site that takes
  // or gives again from the same file does not copy its name again.
  const char* pszTakeFileSource;
  const char* pszGiveFileSource;
};

// Creates a lock, free with initial count 1, taken with 0. Null on failure.
M_SEMAPHORE_HANDLE_def* WIN_DebugSemaphoreCreate(LONG lInitialCount);
// Closes and frees the lock; the close result (non-zero on success).
BOOL WIN_DebugSemaphoreDelete(M_SEMAPHORE_HANDLE_def* pLock);

// Takes and gives with the call site's file and line. The timed take returns
// 1 when the lock was taken and 0 after the time-out (the record untouched).
void WIN_DebugSemaphoreTake(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine);
int WIN_DebugSemaphoreTakeWithTimeout(M_SEMAPHORE_HANDLE_def* pLock, DWORD dwMilliseconds, const char* pszFile,
                                      int iLine);
void WIN_DebugSemaphoreGive(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine);
// 1 when the calling thread holds the lock (taken and not yet given by it).
int WIN_DebugSemaphoreHeldByCaller(M_SEMAPHORE_HANDLE_def* pLock);
// Records a take made by a bare wait on hSemaphore.
void WIN_DebugSemaphoreRecordTake(M_SEMAPHORE_HANDLE_def* pLock, const char* pszFile, int iLine);
// Copies the file of the lock's last take (cut to dwSize - 1 bytes) for a
// message, with the same relaxed loads its writers store with: a reader that
// does not hold the lock may do so while another thread takes it.
void WIN_DebugSemaphoreLastTakeFile(const M_SEMAPHORE_HANDLE_def* pLock, char* pszOut, size_t dwSize);

#define M_SemaphoreTake(lock) WIN_DebugSemaphoreTake((lock), __FILE__, __LINE__)
#define M_SemaphoreTakeWithTimeout(lock, ms) WIN_DebugSemaphoreTakeWithTimeout((lock), (ms), __FILE__, __LINE__)
#define M_SemaphoreGive(lock) WIN_DebugSemaphoreGive((lock), __FILE__, __LINE__)
