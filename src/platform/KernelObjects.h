// Waitable system objects behind HANDLE: semaphores, mutexes, events and
// threads, with the wait, release and close calls the modules use. Other
// handle kinds (files, processes) derive from PLAT_OBJECT_def in their own
// stand-ins, so that CloseHandle closes any of them.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// What an object behind a HANDLE is, so that the calls on a kind of object
// find it with one compare instead of a run-time type look-up. Objects of
// the other stand-ins (files, processes, registry keys) are all "other".
enum PLAT_OBJECT_KIND : uint32_t {
  PLAT_KIND_OTHER = 0,
  PLAT_KIND_SEMAPHORE,
  PLAT_KIND_MUTEX,
  PLAT_KIND_EVENT,
  PLAT_KIND_THREAD,
};

// Base of every object behind a HANDLE.
struct PLAT_OBJECT_def {
  static constexpr uint32_t kMagic = 0x4F424A31u;  // "OBJ1"
  uint32_t dwMagic = kMagic;
  uint32_t dwKind = PLAT_KIND_OTHER;  // set once by the object's constructor
  std::atomic<int> iRefs{1};
  PLAT_OBJECT_def() = default;
  explicit PLAT_OBJECT_def(PLAT_OBJECT_KIND kind) : dwKind(kind) {}
  PLAT_OBJECT_def(const PLAT_OBJECT_def&) = delete;
  PLAT_OBJECT_def& operator=(const PLAT_OBJECT_def&) = delete;
  virtual ~PLAT_OBJECT_def();
  // Waits until the object is signalled: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
  virtual DWORD Wait(DWORD dwMilliseconds);
  // Releases what the handle holds when its last reference goes. 1/0.
  virtual BOOL Close() { return TRUE; }
};

// Returns the object behind a handle, or null when it is no live object.
PLAT_OBJECT_def* PLAT_ObjectFromHandle(HANDLE h);
// Takes one more reference on an object (for handles shared with a thread).
void PLAT_AddRef(PLAT_OBJECT_def* o);
// Drops a reference; the last one closes and frees the object.
BOOL PLAT_Release(PLAT_OBJECT_def* o);

// Named objects live in one process-wide name table; a second create of the
// same name returns the existing object and sets ERROR_ALREADY_EXISTS.
HANDLE PLAT_CreateSemaphore(LONG lInitialCount, LONG lMaximumCount, const char* pszName);
HANDLE PLAT_CreateMutex(BOOL bInitialOwner, const char* pszName);
HANDLE PLAT_CreateEvent(BOOL bManualReset, BOOL bInitialState, const char* pszName);

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LONG* plPreviousCount);
BOOL ReleaseMutex(HANDLE hMutex);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
BOOL CloseHandle(HANDLE hObject);

// There are no asynchronous procedure calls, so an alertable wait never ends
// with WAIT_IO_COMPLETION.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);

// Threads: fn(arg) on a new thread with the given stack size (0: default).
// The handle is signalled when the thread ends.
typedef unsigned int (*PLAT_THREAD_ROUTINE)(void* pArg);
HANDLE PLAT_CreateThread(PLAT_THREAD_ROUTINE fn, void* pArg, size_t dwStackSize, DWORD* pdwThreadId);
BOOL GetExitCodeThread(HANDLE hThread, DWORD* pdwExitCode);
#define STILL_ACTIVE 259

DWORD GetCurrentThreadId(void);
DWORD GetCurrentProcessId(void);
void Sleep(DWORD dwMilliseconds);
DWORD SleepEx(DWORD dwMilliseconds, BOOL bAlertable);
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
