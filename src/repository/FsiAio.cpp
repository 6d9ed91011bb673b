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
#include <mutex>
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
  if (HANDLE_MGR_lseek(r->hFile, static_cast<LONG>(r->dwOffsetLow), 0) == -1) {
    EVENT_LOG_TRACE(16, FSI, " FSI_AIO_S_FSRead: Read AIO - Can't seek in file (fd=%d)\n", r->hFile);
    return FSI_AIO_FAILED;
  }
  unsigned bytes = r->dwSectors * 512;
  for (int attempt = 0; attempt < FSI_AIO_ATTEMPTS; ++attempt) {
    int n = HANDLE_MGR_read(r->hFile, r->pBuffer, bytes);
    if (n >= 0 && static_cast<unsigned>(n) == bytes) {
      PERFMON_S_UpdateCounter(PERFMON_REPOSITORY_READ, static_cast<QWORD>(bytes) * 8);
      return FSI_AIO_OK;
    }
    *pdwError = static_cast<DWORD>(errno);
    EVENT_LOG_TRACE(18, FSI, "FSI_AIO_S_FSRead: Read failure: (Retry=%d) tried to read [%u] bytes from offset [%d], returned [%d] bytes, errno is [%d]\n",
                    attempt, bytes, (int)r->dwOffsetLow, n, errno);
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

DWORD WriteNative(FSI_AIO_MESSAGE_def* r, QWORD* pqwWritten, DWORD* pdwError) {
  if (!JOB_S_IsJobActive(r->dwJobID, r->pJob)) {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: job not active [%d]\n", (int)r->dwJobID);
    return FSI_AIO_FAILED;
  }
  *pqwWritten = FSI_AIO_UNKNOWN_OFFSET;
  LONGLONG at;
  if (r->dwOffsetLow != FSI_AIO_APPEND) {
    if (HANDLE_MGR_lseek(r->hFile, static_cast<LONG>(r->dwOffsetLow), 0) == -1) {
      EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: Write AIO - Can't seek in file (fd=%d)\n", r->hFile);
      return FSI_AIO_FAILED;
    }
    at = HANDLE_MGR_tell(r->hFile);
  } else {
    at = HANDLE_MGR_lseek(r->hFile, 0, 2);
  }
  if (at < 0) {
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: Can't find were I Am (fd=%d)\n", r->hFile);
    return FSI_AIO_FAILED;
  }
  *pqwWritten = static_cast<QWORD>(at);
  LONGLONG lengthBefore = HANDLE_MGR_filelength(r->hFile);
  unsigned bytes = r->dwSectors * 512;
  int n = -1;
  errno = 0;
  for (int attempt = 0; attempt < FSI_AIO_ATTEMPTS; ++attempt) {
    n = HANDLE_MGR_write(r->hFile, r->pBuffer, bytes);
    if (n != -1) break;
    *pdwError = static_cast<DWORD>(errno);
    EVENT_LOG_TRACE(6, FSI, "FSI_AIO_S_FSWrite: Write AIO - Can't write to file (fd=%d)(Retry=%d)(result=%d)(errno=%d)\n",
                    r->hFile, attempt, n, errno);
    HANDLE_MGR_S_PrintHandleInformation(r->hFile);
    INI_S_Sleep(FSI_AIO_WRITE_RETRY_MS);
  }
  if (n >= 0 && static_cast<unsigned>(n) == bytes) {
    PERFMON_S_UpdateCounter(PERFMON_REPOSITORY_WRITE, static_cast<QWORD>(bytes) * 8);
    return FSI_AIO_OK;
  }
  if (n != -1) *pdwError = static_cast<DWORD>(errno ? errno : ENOSPC);
  // Bytes of a write that failed half-way would move the next append off the block grid.
  if (lengthBefore >= 0 && HANDLE_MGR_chsize(r->hFile, lengthBefore) != 0)
    EVENT_LOG_TRACE(16, FSI, "FSI_AIO_S_FSWrite: can't cut file (fd=%d) back to %lld bytes\n", r->hFile,
                    (long long)lengthBefore);
  HANDLE_MGR_lseek(r->hFile, 0, 2);
  PrintToTrace("FSI_AIO_S_FSWrite: Write AIO - Can't write to file (fd=%d)(at=%d)(length=%d)(returned=%d)(error=%d) \n",
               r->hFile, (int)at, (int)bytes, n, (int)*pdwError);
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

void Worker(void*) {
  for (;;) {
    // A queue has one reader at a time: the threads take turns waiting on it,
    // and each carries out its request after giving the turn on.
    FSI_AIO_MESSAGE_def* r;
    {
      std::lock_guard<std::mutex> turn(g_readTurn);
      r = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_GetMessage(FSI_AIO_MsgQ, 1));
    }
    if (!r) continue;
    if (r->dwType == kStop) {
      MSGQ_S_FreeMessage(FSI_AIO_MsgQ, r);
      return;
    }
    DWORD result = FSI_AIODispatch(r);
    MSGQ_S_FreeMessage(FSI_AIO_MsgQ, r);
    if (result != FSI_AIO_OK) EVENT_LOG_TRACE(8, FSI, "FSI_AIOCyclicTasks: Dispatch failed\n");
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
    default:
      break;
  }
  if (r->hLock) M_SemaphoreGive(r->hLock);
  if (!r->pfnCompletion) return result;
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
