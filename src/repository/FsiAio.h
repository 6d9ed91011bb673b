// The repository I/O threads: the data mover posts its block reads and
// writes of megablock files ("REP:/" handles of the handle manager) to
// "FSI_AIO_MessageQ"; one of "Number of repository IO threads" threads
// ("tFSI_AIO_1" ...) carries each out under the lock the request names and
// calls its completion with 0 (success) or 4 (failure).
//
// The threads take turns reading the queue (it has one reader at a time)
// and carry out requests side by side. A thread takes with its turn what is
// already waiting, up to FSI_AIO_RUN_MAXIMUM requests: consecutive writes of
// one native file (appends, or positioned writes each starting where the
// previous ends) go to the disk in one call of at most FSI_AIO_RUN_BYTES,
// and each request still gets its own completion and offset. The requests a
// thread holds are all the memory this adds: up to 16 queue messages per
// thread, whose buffers belong to the blocks in flight.
//
// Native files are read and written at their offsets (pread/pwrite), under
// no lock of the store: only appends to one file go one at a time, each
// learning the file's end as its offset. Reads are tried five times 1 s
// apart, writes five times 1 ms apart; a write first checks that its job
// still runs. A write that fails half-way cuts the file back to its length
// before the write, so that the next append stays on the block grid; a run
// that fails is cut back and its requests written one by one. Deduplicated
// files go through the deduplicating store.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQ.h"
#include "platform/WinTypes.h"

struct JOB_RECORD_def;
class DurationCounter;

// Constants
#define FSI_AIO_QUEUE_NAME "FSI_AIO_MessageQ"
#define FSI_AIO_THREAD_NAME_FORMAT "tFSI_AIO_%d"
#define FSI_AIO_READ 1
#define FSI_AIO_READ_AND_CLOSE 2
#define FSI_AIO_WRITE 3
#define FSI_AIO_CLOSE 4
// Closes the repository file named by pBuffer (its store name) for good, as
// HANDLE_MGR_CloseByName does; a written megablock file is flushed first.
// Its completion is pfnCompletion.
#define FSI_AIO_CLOSE_BY_NAME 5
#define FSI_AIO_OK 0
#define FSI_AIO_FAILED 4
#define FSI_AIO_APPEND 0xFFFFFFFFu
#define FSI_AIO_ATTEMPTS 5
#define FSI_AIO_READ_RETRY_MS 1000
#define FSI_AIO_WRITE_RETRY_MS 1
#define FSI_AIO_UNKNOWN_OFFSET 0xDEADDEADu
// The longest run of requests a thread takes at once, and the bytes of one write.
#define FSI_AIO_RUN_MAXIMUM 16
#define FSI_AIO_RUN_BYTES 0x100000u

// Records
typedef void (*FSI_AIO_WRITE_COMPLETION_def)(DWORD dwResult, void* pContext, DWORD dwOffsetLow, DWORD dwOffsetHigh,
                                             DWORD dwError);
typedef void (*FSI_AIO_READ_COMPLETION_def)(DWORD dwResult, void* pContext, DWORD dwError);
typedef void (*FSI_AIO_COMPLETION_def)(DWORD dwResult, void* pContext);

// One request of "FSI_AIO_MessageQ".
struct FSI_AIO_MESSAGE_def {
  DWORD dwType;      // FSI_AIO_READ ... FSI_AIO_CLOSE_BY_NAME; others do nothing
  DWORD dwReserved;
  union {            // the one that matches the type, or null
    FSI_AIO_WRITE_COMPLETION_def pfnWriteCompletion;
    FSI_AIO_READ_COMPLETION_def pfnReadCompletion;
    FSI_AIO_COMPLETION_def pfnCompletion;
  };
  void* pContext;
  M_SEMAPHORE_HANDLE_def* hLock;  // held while the request runs, or null
  DWORD dwJobID;
  JOB_RECORD_def* pJob;
  INT hFile;         // the handle manager's handle
  DWORD dwOffsetLow;
  DWORD dwOffsetHigh;
  void* pBuffer;
  DWORD dwSectors;
};

// Globals
extern DWORD FSI_NoAIOTasks;
extern MSGQ_def* FSI_AIO_MsgQ;
extern DurationCounter* pFsi_aio_RepositoryWriteCounter;
extern DurationCounter* pFsi_aio_RepositoryReadCounter;

// Operations
int FSI_AIO_S_Init(void);
// Ends and joins the threads (tests and shutdown); 1.
int FSI_AIO_S_Stop(void);
// Runs one request in the caller's thread, as a thread would; the result.
DWORD FSI_AIODispatch(FSI_AIO_MESSAGE_def* psRequest);
DWORD FSI_AIO_S_FSRead(FSI_AIO_MESSAGE_def* psRequest, DWORD* pdwError);
DWORD FSI_AIO_S_FSWrite(FSI_AIO_MESSAGE_def* psRequest, QWORD* pqwWrittenOffset, DWORD* pdwError);
DWORD FSI_AIO_FSClose(FSI_AIO_MESSAGE_def* psRequest);
