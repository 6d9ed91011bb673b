// Keeper threads: one call that may hang (a volume query on a disk that no
// longer answers) runs on a named thread of its own while the caller waits a
// bounded time. When the time runs out the caller goes on without a result;
// the keeper thread is abandoned, not killed (a thread killed mid-call could
// leave a lock or the heap broken), and ends by itself when its call returns.
// The keeper record stays alive until both the caller and the keeper thread
// are done with it, and only the caller ever writes the caller's out value.
//
// Data handed to a kept function must stay valid until the function returns,
// which for an abandoned call may be after KEEP_S_Keep has returned.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants of the keeper threads.
#define KEEP_THREAD_NAME_FORMAT "KEEP_Running_%d"
#define KEEP_THREAD_STACK_SIZE (128 * 1024)
// States of a keeper run.
#define KEEP_STATE_RUNNING 0u
#define KEEP_STATE_FINISHED 1u
#define KEEP_STATE_ABANDONED 2u

// A function a keeper runs: one pointer in, a 32-bit result out.
typedef int (*KEEP_RUNNING_FUNCTION)(void* pData);

// One KEEP_S_Keep call, shared by the caller and its keeper thread.
struct KEEP_INFO_def {
  DWORD dwMsgId;                    // run number
  Relaxed<DWORD> dwThreadId;        // set by the keeper thread when it starts
  KEEP_RUNNING_FUNCTION pfnRunningFunc;
  void* pData;
  M_SEMAPHORE_HANDLE_def* hDone;    // given by the keeper thread when the function returned
  int* piOutValue;                  // the caller's result, written by the caller only
  Published<DWORD> flStarted;       // 1 once the keeper thread runs (and its id is set)
  int iResult;                      // the function's result, valid once finished
  DWORD dwState;                    // KEEP_STATE_*
  DWORD dwRefs;                     // caller and keeper thread; the last one frees the record
};

// The disk-number query that the repository keeps (the data of the keeper
// function for the basic-volume disk number).
struct WIN_KEEP_UTILS_DISK_NUMBER_def {
  const char* pszVolumeName;
  DWORD* pdwDiskNumber;
  ULONGLONG* pqwStartSector;  // or null
};

// Globals of the module: the lock of the run counter and the counter.
extern M_SEMAPHORE_HANDLE_def* KEEP_S_hSemaphore;
extern DWORD KEEP_dwMsgId;

// Public operations.

// Creates the lock and starts the run counter at 1; 1 on success, 0 logged.
int KEEP_S_Init(void);
// Runs pfn(pData) on a keeper thread and waits at most dwLimitMs. The out
// value is set to 0 first and gets the function's result only when the
// function finished within the limit. 1 when the run was attempted (finished
// or abandoned), 0 when it could not start (null function, no memory, no
// done signal).
int KEEP_S_Keep(KEEP_RUNNING_FUNCTION pfn, void* pData, DWORD dwLimitMs, int* piOutValue);
