#include "repository/FsiAio.h"

#include "foundation/HandleMgr.h"
#include "foundation/QuelmThread.h"
#include "foundation/FileWrappers.h"
#include "jobs/JOB.h"
#include "repository/FsiDurationCounter.h"
#include "foundation/RepFSI.h"
#include "repository/Vntl.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/PerfMon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

DWORD FSI_NoAIOTasks = 0;
MSGQ_def* FSI_AIO_MsgQ = nullptr;
DurationCounter* pFsi_aio_RepositoryWriteCounter = nullptr;
DurationCounter* pFsi_aio_RepositoryReadCounter = nullptr;

namespace {

// The threads' end request.
const DWORD kStop = 0x5709AA55u;
std::vector<HANDLE>& g_threads = *new std::vector<HANDLE>;  // the start-up and stop threads only
std::mutex g_readTurn;

bool Timing() { return VOK_CONF_sStaticConfiguration.flTraceRepositoryIOOperations != 0; }

// The copy flag of deduplicated I/O: a consolidation job copies data.
int CalledToCopyData(const FSI_AIO_MESSAGE_def* r) { return r->pJob && JOB_S_IsCleanupJob(r->pJob) ? 1 : 0; }

QWORD Offset(const FSI_AIO_MESSAGE_def* r) { return static_cast<QWORD>(r->dwOffsetHigh) << 32 | r->dwOffsetLow; }

DWORD ReadNative(FSI_AIO_MESSAGE_def* r, DWORD* pdwError) {
  const int fd = HANDLE_MGR_S_GetOSHandle(r->hFile);
  if (fd == -1) {
    EVENT_LOG_TRACE(16, FSI, " FSI_AIO_S_FSRead: Read AIO - Can't seek in file (fd=%d)\n", r->hFile);
    return FSI_AIO_FAILED;
  }
  unsigned bytes = r->dwSectors * 512;
  for (int attempt = 0; attempt < FSI_AIO_ATTEMPTS; ++attempt) {
    ssize_t n;
    do {
      n = pread(fd, r->pBuffer, bytes, static_cast<off_t>(r->dwOffsetLow));
    } while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<unsigned>(n) == bytes) {
      PERFMON_S_UpdateCounter(PERFMON_REPOSITORY_READ, static_cast<QWORD>(bytes) * 8);
      return FSI_AIO_OK;
    }
    *pdwError = static_cast<DWORD>(errno);
    EVENT_LOG_TRACE(18, FSI, "FSI_AIO_S_FSRead: Read failure: (Retry=%d) tried to read [%u] bytes from offset [%d], returned [%d] bytes, errno is [%d]\n",
                    attempt, bytes, (int)r->dwOffsetLow, (int)n, errno);
    HANDLE_MGR_S_PrintHandleInformation(r->hFile);
    INI_S_Sleep(FSI_AIO_READ_RETRY_MS);
  }
  return FSI_AIO_FAILED;
}

DWORD ReadDedupe(FSI_AIO_MESSAGE_def* r) {
  int h = HANDLE_MGR_S_GetOSHandle(r->hFile);
  if (h == -1) return FSI_AIO_FAILED;
  return VNTLFileRead(h, Offset(r), r->pBuffer, r->dwSectors * 512, CalledToCopyData(r)) ? FSI_AIO_OK : FSI_AIO_FAILED;
}

// The end of a file is where its next append goes: appends to one file are
// carried out one at a time under the stripe lock of the file's inode, so
// that each learns its own offset; positioned writes and reads take no lock.
constexpr size_t kAppendStripes = 64;
std::mutex g_appendStripes[kAppendStripes];  // each guards the end of the files whose inode hashes to it

std::mutex& StripeOf(int fd) {
  struct stat st;
  size_t key = fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_ino ^ (st.st_dev << 7)) : static_cast<size_t>(fd);
  return g_appendStripes[key % kAppendStripes];
}

LONGLONG LengthOf(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : -1;
}

// Writes all of the pieces at the offset, continuing after short writes; the
// bytes written (less than the total after an error, whose errno is kept).
size_t WriteFully(int fd, const iovec* piov, int count, QWORD qwAt, size_t total, int* piError) {
  iovec iov[FSI_AIO_RUN_MAXIMUM];
  memcpy(iov, piov, sizeof(iovec) * static_cast<size_t>(count));
  iovec* next = iov;
  size_t done = 0;
  *piError = 0;
  while (done < total) {
    ssize_t n = pwritev(fd, next, count, static_cast<off_t>(qwAt + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *piError = n < 0 ? errno : ENOSPC;
      return done;
    }
    done += static_cast<size_t>(n);
    while (count > 0 && static_cast<size_t>(n) >= next->iov_len) {
      n -= static_cast<ssize_t>(next->iov_len);
      ++next;
      --count;
    }
    if (count > 0 && n > 0) {
      next->iov_base = static_cast<BYTE*>(next->iov_base) + n;
      next->iov_len -= static_cast<size_t>(n);
    }
  }
  return done;
}

// After a write that failed half-way: bytes past the former end would move
// the next append off the block grid, so the file is cut back to where it
// ended, unless a later write already lies beyond this one.
void CutBack(int hFile, int fd, LONGLONG llLengthBefore, QWORD qwAt, size_t bytes) {
  LONGLONG now = LengthOf(fd);
  if (llLengthBefore < 0 || now <= llLengthBefore || static_cast<QWORD>(now) > qwAt + bytes) return;
  LONGLONG to = static_cast<LONGLONG>(qwAt) > llLengthBefore ? static_cast<LONGLONG>(qwAt) : llLengthBefore;
  if (ftruncate(fd, to) != 0)
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: can't cut file (fd=%d) back to %lld bytes\n", hFile, (long long)to);
}

DWORD WriteNative(FSI_AIO_MESSAGE_def* r, QWORD* pqwWritten, DWORD* pdwError) {
  if (!JOB_S_IsJobActive(r->dwJobID, r->pJob)) {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: job not active [%d]\n", (int)r->dwJobID);
    return FSI_AIO_FAILED;
  }
  *pqwWritten = FSI_AIO_UNKNOWN_OFFSET;
  const int fd = HANDLE_MGR_S_GetOSHandle(r->hFile);
  if (fd == -1) {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: Write AIO - Can't seek in file (fd=%d)\n", r->hFile);
    return FSI_AIO_FAILED;
  }
  const bool append = r->dwOffsetLow == FSI_AIO_APPEND;
  std::mutex& stripe = StripeOf(fd);
  // Appends hold the stripe for the whole write; a positioned write takes it
  // only to cut back a failure.
  std::unique_lock<std::mutex> end(stripe, std::defer_lock);
  if (append) end.lock();
  const LONGLONG lengthBefore = LengthOf(fd);
  const LONGLONG at = append ? lengthBefore : static_cast<LONGLONG>(r->dwOffsetLow);
  if (at < 0) {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: Can't find were I Am (fd=%d)\n", r->hFile);
    return FSI_AIO_FAILED;
  }
  *pqwWritten = static_cast<QWORD>(at);
  const size_t bytes = static_cast<size_t>(r->dwSectors) * 512;
  const iovec piece{r->pBuffer, bytes};
  size_t done = 0;
  int error = 0;
  for (int attempt = 0; attempt < FSI_AIO_ATTEMPTS; ++attempt) {
    done = WriteFully(fd, &piece, 1, static_cast<QWORD>(at), bytes, &error);
    if (done == bytes || done > 0) break;
    *pdwError = static_cast<DWORD>(error);
    EVENT_LOG_TRACE(6, FSI, "FSI_AIO_S_FSWrite: Write AIO - Can't write to file (fd=%d)(Retry=%d)(result=%d)(errno=%d)\n",
                    r->hFile, attempt, -1, error);
    HANDLE_MGR_S_PrintHandleInformation(r->hFile);
    INI_S_Sleep(FSI_AIO_WRITE_RETRY_MS);
  }
  if (done == bytes) {
    PERFMON_S_UpdateCounter(PERFMON_REPOSITORY_WRITE, static_cast<QWORD>(bytes) * 8);
    return FSI_AIO_OK;
  }
  *pdwError = static_cast<DWORD>(error ? error : ENOSPC);
  if (!append) end.lock();
  CutBack(r->hFile, fd, lengthBefore, static_cast<QWORD>(at), bytes);
  PrintToTrace("FSI_AIO_S_FSWrite: Write AIO - Can't write to file (fd=%d)(at=%d)(length=%d)(returned=%d)(error=%d) \n",
               r->hFile, (int)at, (int)bytes, (int)done, (int)*pdwError);
  EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: Write AIO - Can't write to file (fd=%d)\n", r->hFile);
  return FSI_AIO_FAILED;
}

DWORD WriteDedupe(FSI_AIO_MESSAGE_def* r, QWORD* pqwWritten) {
  int h = HANDLE_MGR_S_GetOSHandle(r->hFile);
  if (h == -1) return FSI_AIO_FAILED;
  DWORD bytes = r->dwSectors * 512;
  int ok;
  if (r->dwOffsetLow == FSI_AIO_APPEND) {
    ok = VNTLFileAppend(h, r->pBuffer, bytes, pqwWritten, CalledToCopyData(r));
  } else {
    *pqwWritten = Offset(r);
    ok = VNTLFileWrite(h, Offset(r), r->pBuffer, bytes, CalledToCopyData(r));
  }
  PERFMON_S_UpdateCounter(PERFMON_REPOSITORY_WRITE, static_cast<QWORD>(bytes) * 8);
  return ok ? FSI_AIO_OK : FSI_AIO_FAILED;
}

// Runs the request's completion with its result.
void Complete(FSI_AIO_MESSAGE_def* r, DWORD result, QWORD written, DWORD error) {
  if (!r->pfnCompletion) return;
  switch (r->dwType) {
    case FSI_AIO_WRITE:
      r->pfnWriteCompletion(result, r->pContext, static_cast<DWORD>(written), static_cast<DWORD>(written >> 32), error);
      break;
    case FSI_AIO_READ:
    case FSI_AIO_READ_AND_CLOSE:
      r->pfnReadCompletion(result, r->pContext, error);
      break;
    default:
      r->pfnCompletion(result, r->pContext);
      break;
  }
}

// What a queued write needs to join a run; fd -1 when it can't.
struct Pending {
  FSI_AIO_MESSAGE_def* r;
  int fd;
};

Pending Inspect(FSI_AIO_MESSAGE_def* r) {
  if (r->dwType != FSI_AIO_WRITE || !JOB_S_IsJobActive(r->dwJobID, r->pJob) ||
      HANDLE_MGR_S_GetType(r->hFile) != REP_FSI_FILE_TYPE_NATIVE)
    return {r, -1};
  return {r, HANDLE_MGR_S_GetOSHandle(r->hFile)};
}

// Whether b can follow a in one write: the same file and lock, both appends
// or b's offset where a ends.
bool Follows(const Pending& a, const Pending& b) {
  if (a.fd == -1 || b.fd != a.fd || a.r->hLock != b.r->hLock) return false;
  const bool appendA = a.r->dwOffsetLow == FSI_AIO_APPEND, appendB = b.r->dwOffsetLow == FSI_AIO_APPEND;
  if (appendA || appendB) return appendA && appendB;
  return static_cast<QWORD>(a.r->dwOffsetLow) + QWORD{a.r->dwSectors} * 512 == b.r->dwOffsetLow;
}

// Writes a run of requests of one file with one call and completes each with
// its own offset. A run that fails is cut back and its requests carried out
// one by one, so that each gets the result and retries a single write gets.
void WriteRun(const Pending* run, int n) {
  const int fd = run[0].fd;
  M_SEMAPHORE_HANDLE_def* lock = run[0].r->hLock;
  const bool append = run[0].r->dwOffsetLow == FSI_AIO_APPEND;
  iovec iov[FSI_AIO_RUN_MAXIMUM];
  size_t total = 0;
  for (int i = 0; i < n; ++i) {
    iov[i] = {run[i].r->pBuffer, static_cast<size_t>(run[i].r->dwSectors) * 512};
    total += iov[i].iov_len;
  }
  const bool timed = Timing();
  if (timed) DurationCounter_Start(pFsi_aio_RepositoryWriteCounter);
  if (lock) M_SemaphoreTake(lock);
  std::unique_lock<std::mutex> end(StripeOf(fd), std::defer_lock);
  if (append) end.lock();
  const LONGLONG lengthBefore = LengthOf(fd);
  const LONGLONG at = append ? lengthBefore : static_cast<LONGLONG>(run[0].r->dwOffsetLow);
  int error = 0;
  const size_t done = at < 0 ? 0 : WriteFully(fd, iov, n, static_cast<QWORD>(at), total, &error);
  if (done != total && done > 0) {
    if (!append) end.lock();
    CutBack(run[0].r->hFile, fd, lengthBefore, static_cast<QWORD>(at), total);
  }
  if (end.owns_lock()) end.unlock();
  if (lock) M_SemaphoreGive(lock);
  if (timed) DurationCounter_End(pFsi_aio_RepositoryWriteCounter);
  if (done != total) {
    EVENT_LOG_TRACE(6, FSI, "FSI_AIO_S_FSWrite: a run of %d blocks (fd=%d) failed (errno=%d); written one by one\n", n,
                    run[0].r->hFile, error);
    for (int i = 0; i < n; ++i)
      if (FSI_AIODispatch(run[i].r) != FSI_AIO_OK) EVENT_LOG_TRACE(8, FSI, "FSI_AIOCyclicTasks: Dispatch failed\n");
    return;
  }
  PERFMON_S_UpdateCounter(PERFMON_REPOSITORY_WRITE, static_cast<QWORD>(total) * 8);
  QWORD offset = static_cast<QWORD>(at);
  for (int i = 0; i < n; ++i) {
    Complete(run[i].r, FSI_AIO_OK, offset, 0);
    offset += iov[i].iov_len;
  }
}

void Worker(void*) {
  for (;;) {
    // A queue has one reader at a time: the threads take turns reading it.
    // The reader takes what is already waiting behind the first request (up
    // to a run's length, and no further than one end request), gives the
    // turn on and carries its requests out, consecutive writes of one file
    // in one call.
    FSI_AIO_MESSAGE_def* taken[FSI_AIO_RUN_MAXIMUM];
    int count = 0;
    bool stop = false;
    {
      std::lock_guard<std::mutex> turn(g_readTurn);
      void* m = MSGQ_S_GetMessage(FSI_AIO_MsgQ, 1);
      while (m) {
        taken[count++] = static_cast<FSI_AIO_MESSAGE_def*>(m);
        if (taken[count - 1]->dwType == kStop || count == FSI_AIO_RUN_MAXIMUM) break;
        m = MSGQ_S_GetMessage(FSI_AIO_MsgQ, 0);
      }
    }
    Pending pending[FSI_AIO_RUN_MAXIMUM];
    for (int i = 0; i < count; ++i) pending[i] = taken[i]->dwType == kStop ? Pending{taken[i], -1} : Inspect(taken[i]);
    for (int i = 0; i < count;) {
      FSI_AIO_MESSAGE_def* r = taken[i];
      if (r->dwType == kStop) {
        stop = true;
        ++i;
        continue;
      }
      int n = 1;
      QWORD bytes = QWORD{r->dwSectors} * 512;
      while (i + n < count && Follows(pending[i + n - 1], pending[i + n]) &&
             bytes + QWORD{taken[i + n]->dwSectors} * 512 <= FSI_AIO_RUN_BYTES) {
        bytes += QWORD{taken[i + n]->dwSectors} * 512;
        ++n;
      }
      if (n > 1) {
        WriteRun(pending + i, n);
      } else if (FSI_AIODispatch(r) != FSI_AIO_OK) {
        EVENT_LOG_TRACE(8, FSI, "FSI_AIOCyclicTasks: Dispatch failed\n");
      }
      i += n;
    }
    for (int i = 0; i < count; ++i) MSGQ_S_FreeMessage(FSI_AIO_MsgQ, taken[i]);
    if (stop) return;
  }
}

}  // namespace

DWORD FSI_AIO_S_FSRead(FSI_AIO_MESSAGE_def* r, DWORD* pdwError) {
  DWORD error = 0;
  bool timed = Timing();
  if (timed) DurationCounter_Start(pFsi_aio_RepositoryReadCounter);
  DWORD result;
  int type = HANDLE_MGR_S_GetType(r->hFile);
  if (type == REP_FSI_FILE_TYPE_NATIVE) {
    result = ReadNative(r, &error);
  } else if (type == REP_FSI_FILE_TYPE_DEDUPED) {
    result = ReadDedupe(r);
  } else {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSRead: Invalid file type: %d for file referenced by: %d.", type, r->hFile);
    result = FSI_AIO_FAILED;
  }
  if (timed) DurationCounter_End(pFsi_aio_RepositoryReadCounter);
  if (pdwError) *pdwError = result == FSI_AIO_OK ? 0 : error;
  return result;
}

DWORD FSI_AIO_S_FSWrite(FSI_AIO_MESSAGE_def* r, QWORD* pqwWrittenOffset, DWORD* pdwError) {
  DWORD error = 0;
  QWORD written = FSI_AIO_UNKNOWN_OFFSET;
  bool timed = Timing();
  if (timed) DurationCounter_Start(pFsi_aio_RepositoryWriteCounter);
  DWORD result;
  int type = HANDLE_MGR_S_GetType(r->hFile);
  if (type == REP_FSI_FILE_TYPE_NATIVE) {
    result = WriteNative(r, &written, &error);
  } else if (type == REP_FSI_FILE_TYPE_DEDUPED) {
    result = WriteDedupe(r, &written);
  } else {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: Invalid file type: %d for file referenced by: %d.", type, r->hFile);
    result = FSI_AIO_FAILED;
  }
  if (timed) DurationCounter_End(pFsi_aio_RepositoryWriteCounter);
  if (pqwWrittenOffset) *pqwWrittenOffset = written;
  if (pdwError) *pdwError = result == FSI_AIO_OK ? 0 : error;
  return result;
}

DWORD FSI_AIO_FSClose(FSI_AIO_MESSAGE_def* r) {
  if (HANDLE_MGR_Close(r->hFile) == -1) {
    PrintToTrace("FSI_AIO_FSClose: Close AIO - Can't close file (fd=%d)\n", r->hFile);
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_FSClose: Close AIO - Can't close file (fd=%d)\n", r->hFile);
    return FSI_AIO_FAILED;
  }
  return FSI_AIO_OK;
}

DWORD FSI_AIODispatch(FSI_AIO_MESSAGE_def* r) {
  if (r->hLock) M_SemaphoreTake(r->hLock);
  DWORD result = FSI_AIO_OK, error = 0;
  QWORD written = FSI_AIO_UNKNOWN_OFFSET;
  switch (r->dwType) {
    case FSI_AIO_READ:
      result = FSI_AIO_S_FSRead(r, &error);
      break;
    case FSI_AIO_READ_AND_CLOSE:
      result = FSI_AIO_S_FSRead(r, &error);
      if (result == FSI_AIO_OK) result = FSI_AIO_FSClose(r);
      break;
    case FSI_AIO_WRITE:
      result = FSI_AIO_S_FSWrite(r, &written, &error);
      break;
    case FSI_AIO_CLOSE:
      result = FSI_AIO_FSClose(r);
      break;
    case FSI_AIO_CLOSE_BY_NAME:
      // A file another handle still holds stays open (and was flushed).
      if (r->pBuffer) HANDLE_MGR_CloseByName(static_cast<const char*>(r->pBuffer));
      break;
    default:
      break;
  }
  if (r->hLock) M_SemaphoreGive(r->hLock);
  Complete(r, result, written, error);
  return result;
}

int FSI_AIO_S_Init(void) {
  int n = VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads;
  FSI_NoAIOTasks = n > 0 ? static_cast<DWORD>(n) : 1;
  if (!pFsi_aio_RepositoryWriteCounter) pFsi_aio_RepositoryWriteCounter = DurationCounter_Create(100, "Repository Write average time");
  if (!pFsi_aio_RepositoryReadCounter) pFsi_aio_RepositoryReadCounter = DurationCounter_Create(100, "Repository Read average time");
  if (!FSI_AIO_MsgQ)
    FSI_AIO_MsgQ = MSGQ_S_Create(FSI_AIO_QUEUE_NAME, sizeof(FSI_AIO_MESSAGE_def), 100, 300, 50000, MSGQ_FIFO, 0, 49900);
  if (!FSI_AIO_MsgQ) {
    PrintToTrace("FSI_AIO_S_Init: Could not create FSI_AIO_MsgQ.\n");
    EVENT_LOG_TRACE(18, FSI, "FSI_AIO_S_Init: Could not create FSI_AIO_MsgQ.\n");
    DEBUG_STOP_EXECUTION();
    return 0;
  }
  for (DWORD i = static_cast<DWORD>(g_threads.size()) + 1; i <= FSI_NoAIOTasks; ++i) {
    char name[32];
    snprintf(name, sizeof name, FSI_AIO_THREAD_NAME_FORMAT, static_cast<int>(i));
    HANDLE h = QUELM_WIN_CreateThread(name, Worker, 128 * 1024, nullptr, THREAD_PRIORITY_HIGHEST);
    if (!h) {
      PrintToTrace("FSI_AIO_S_Init: Could not create the FSI AIO Task no=%d .\n", static_cast<int>(i));
      EVENT_LOG_TRACE(18, FSI, "FSI_AIO_S_Init: Could not create the FSI AIO Task no=%d .\n", static_cast<int>(i));
      DEBUG_STOP_EXECUTION();
      return 0;
    }
    g_threads.push_back(h);
  }
  return 1;
}

int FSI_AIO_S_Stop(void) {
  for (size_t i = 0; i < g_threads.size(); ++i) {
    auto* m = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_WaitForChunk(FSI_AIO_MsgQ));
    *m = {};
    m->dwType = kStop;
    MSGQ_S_PostWaitingForRoom(FSI_AIO_MsgQ, m);
  }
  for (HANDLE h : g_threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  g_threads.clear();
  return 1;
}
