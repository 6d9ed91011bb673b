#include "volumes/FSWindows.h"

#include "agents/VokAgent.h"
#include "foundation/MsgQ.h"
#include "foundation/QuelmThread.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"
#include "service/PerfMon.h"
#include "volumes/FS.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

HANDLE FS_WINDOWS_hPhysicalDrive[FSWINDOWS_SLOTS];
DWORD FS_WINDOWS_dwAsyncronousRequests[FSWINDOWS_SLOTS];
M_SEMAPHORE_HANDLE_def* FS_WINDOWS_hListsProtectionSemaphore = nullptr;
std::atomic<DWORD> FSWINDOWS_dwCyclicThread{0};
MEM_POOL_def FSWINDOWS_sAsyncronicEventsMemPool;
MEM_POOL_def FSWINDOWS_sOverlappedEventsMemPool;

namespace {

// A message of the "tFSWINDOWS" queue.
struct FSWINDOWS_MESSAGE_def {
  DWORD dwType;  // FSWINDOWS_WM_USER, FSWINDOWS_WM_DEVICE_CHANGE or kStopMessage
  DWORD dwStatus;
  OVERLAPPED* psOverlapped;
};
const DWORD kStopMessage = 0xFFFF0001u;
const QWORD kMaxSector = (~0ULL >> 1) / PLAT_SECTOR_SIZE;  // beyond it no byte offset exists

MSGQ_def* g_psQueue = nullptr;
HANDLE g_hThread = nullptr;
std::atomic<FSWINDOWS_FAULT_HOOK_def> g_pfnFault{nullptr};

// The workers of the asynchronous reads: a worker takes the oldest queued
// read, and ends at the stop once none is left. Each read queued wakes one
// worker (after the lock is let go, so the woken worker does not wait for
// the poster to leave it). A counting semaphore served here before: a
// release that found the count above zero woke nobody, so a burst of reads
// woke one worker and left the others asleep with reads waiting.
std::mutex g_workLock;
std::condition_variable g_workWake;            // a read queued, or the stop
std::deque<FSWINDOWS_ASYNC_READ_def*> g_work;  // guarded by g_workLock
bool g_flWorkersStop = false;                  // guarded by g_workLock
// Never destroyed at exit: a process that ends without FSWINDOWS_S_Stop leaves them running.
std::vector<std::thread>& g_workers = *new std::vector<std::thread>;
// Handles closed while their disk had asynchronous reads outstanding (a
// worker may still be reading through them), with their disk numbers: each
// is closed when its disk's last outstanding read ends, or at the stop.
// Guarded by FS_WINDOWS_hListsProtectionSemaphore.
std::vector<std::pair<DWORD, HANDLE>>& g_retired = *new std::vector<std::pair<DWORD, HANDLE>>;

// Under the lock: the disk's handle, opened when closed; null when it cannot be opened.
HANDLE FSWINDOWS_Open(DWORD disk) {
  HANDLE& h = FS_WINDOWS_hPhysicalDrive[disk];
  if (h != INVALID_HANDLE_VALUE) return h;
  char name[64];
  snprintf(name, sizeof name, "\\\\.\\PHYSICALDRIVE%u", disk);
  h = ml_CreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Under the lock: the slot is closed; its handle goes at once, or with the
// disk's last outstanding asynchronous read.
void FSWINDOWS_CloseSlot(DWORD disk) {
  HANDLE& h = FS_WINDOWS_hPhysicalDrive[disk];
  if (h == INVALID_HANDLE_VALUE) return;
  if (FS_WINDOWS_dwAsyncronousRequests[disk])
    g_retired.emplace_back(disk, h);
  else
    CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

// Under the lock: one asynchronous read of the disk has ended.
void FSWINDOWS_ReadEnded(DWORD disk) {
  if (FS_WINDOWS_dwAsyncronousRequests[disk] == 0) {
    EVENT_LOG_TRACE(6, VM_IF, "FSWINDOWS_Cyclic: FS_WINDOWS_dwAsyncronousRequests is already zero\n");
    return;
  }
  if (--FS_WINDOWS_dwAsyncronousRequests[disk] || g_retired.empty()) return;
  for (size_t i = g_retired.size(); i-- > 0;)
    if (g_retired[i].first == disk) {
      CloseHandle(g_retired[i].second);
      g_retired.erase(g_retired.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Checks a request of a local disk and takes the lock with the disk open: the
// handle with the lock held, or null (lock not held). A read's start is not
// checked: sectors beyond any offset come back marked.
HANDLE FSWINDOWS_Begin(DWORD disk, QWORD start, QWORD count, const void* buffer, bool checkStart) {
  if (disk >= FSWINDOWS_LOCAL_DISKS || !FS_WINDOWS_hListsProtectionSemaphore || !buffer) return nullptr;
  if (count > 0xFFFFFFFFu / PLAT_SECTOR_SIZE) return nullptr;
  if (checkStart && (start > kMaxSector || count > kMaxSector - start)) return nullptr;
  M_SemaphoreTake(FS_WINDOWS_hListsProtectionSemaphore);
  HANDLE h = FSWINDOWS_Open(disk);
  if (!h) M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  return h;
}

// One transfer of count sectors; 0 or the error.
DWORD FSWINDOWS_Read(HANDLE h, DWORD disk, QWORD start, QWORD count, void* buf) {
  if (DWORD fault = FSWINDOWS_S_Fault(disk, FSWINDOWS_REQUEST_READ, start, count)) return fault;
  if (start > kMaxSector || count > kMaxSector - start) return ERROR_INVALID_PARAMETER;
  if (PLAT_ReadAt(h, start * PLAT_SECTOR_SIZE, buf, static_cast<DWORD>(count * PLAT_SECTOR_SIZE))) return 0;
  DWORD e = GetLastError();
  return e ? e : ERROR_READ_FAULT;
}

// Runs the completion of a finished read and returns its records: on "tFSWINDOWS".
void FSWINDOWS_Complete(OVERLAPPED* o, DWORD status) {
  auto* ctx = static_cast<FSWINDOWS_ASYNC_READ_def*>(o->hEvent);
  if (ctx->dwDisk < FSWINDOWS_SLOTS) {
    M_SemaphoreTake(FS_WINDOWS_hListsProtectionSemaphore);
    FSWINDOWS_ReadEnded(ctx->dwDisk);
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  }
  if (ctx->pAlignedBuffer) {
    memcpy(ctx->pBuffer, ctx->pAlignedBuffer, ctx->dwLength);
    free(ctx->pAlignedBuffer);
    ctx->pAlignedBuffer = nullptr;
  }
  if (ctx->pfnCompletion) ctx->pfnCompletion(status, ctx->dwUserData);
  if (!MEM_S_FreeChunk(&FSWINDOWS_sAsyncronicEventsMemPool, ctx))
    EVENT_LOG_TRACE(6, VM_IF, "FSWINDOWS_Cyclic: sorry, can't MEM_S_FreeChunk of psAsyncReadParams\n");
  if (!MEM_S_FreeChunk(&FSWINDOWS_sOverlappedEventsMemPool, o))
    EVENT_LOG_TRACE(6, VM_IF, "FSWINDOWS_Cyclic: sorry, can't MEM_S_FreeChunk of lpOverlapped\n");
}

// The end of a read of FSWINDOWS_S_ReadAsync, on the thread that did it: a
// short transfer is read again with the rescue; the record goes back to its
// pool before the callback.
void FSWINDOWS_FinishRead(FSWINDOWS_ASYNC_READ_def* ctx, DWORD error, DWORD done, bool outstanding) {
  if (!error && done < ctx->dwLength)
    error = WinNTReadBlock(ctx->dwDisk, ctx->qwStartSector, ctx->dwLength / PLAT_SECTOR_SIZE, ctx->pBuffer);
  if (outstanding) {
    M_SemaphoreTake(FS_WINDOWS_hListsProtectionSemaphore);
    FSWINDOWS_ReadEnded(ctx->dwDisk);
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  }
  const FSWINDOWS_READ_CALLBACK_def callback = ctx->pfnRead;
  void* argument = ctx->pArgument;
  if (!MEM_S_FreeChunk(&FSWINDOWS_sAsyncronicEventsMemPool, ctx))
    EVENT_LOG_TRACE(6, VM_IF, "FSWINDOWS_Cyclic: sorry, can't MEM_S_FreeChunk of psAsyncReadParams\n");
  callback(error ? 4 : 0, argument);
}

void FSWINDOWS_Worker() {
  for (;;) {
    FSWINDOWS_ASYNC_READ_def* ctx;
    bool stopping;
    {
      std::unique_lock<std::mutex> g(g_workLock);
      g_workWake.wait(g, [] { return !g_work.empty() || g_flWorkersStop; });
      if (g_work.empty()) return;
      ctx = g_work.front();
      g_work.pop_front();
      stopping = g_flWorkersStop;
    }
    OVERLAPPED* o = ctx->psOverlapped;
    const QWORD offset = ctx->qwStartSector * PLAT_SECTOR_SIZE;
    BYTE* target = static_cast<BYTE*>(ctx->pAlignedBuffer ? ctx->pAlignedBuffer : ctx->pBuffer);
    DWORD error = 0, done = 0;
    if (stopping) error = ERROR_READ_FAULT;
    while (!error && done < ctx->dwLength) {
      ssize_t n = pread(ctx->iFd, target + done, ctx->dwLength - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) error = PLAT_SetLastErrorFromErrno();
      if (n <= 0) break;
      done += static_cast<DWORD>(n);
    }
    ctx->iFd = -1;  // the slot's: it stays open while the read is counted outstanding
    if (o)
      WINNTAsyncReadDone(error, done, o);
    else
      FSWINDOWS_FinishRead(ctx, error, done, true);
  }
}

}  // namespace

void FSWINDOWS_S_SetFaultHook(FSWINDOWS_FAULT_HOOK_def pfnHook) { g_pfnFault.store(pfnHook); }

DWORD FSWINDOWS_S_Fault(DWORD disk, int request, QWORD sector, QWORD count) {
  FSWINDOWS_FAULT_HOOK_def f = g_pfnFault.load();
  return f ? f(disk, request, sector, count) : 0;
}

int FSWINDOWS_S_Init(void) {
  if (g_hThread) return 1;
  FSWINDOWS_dwCyclicThread = 0;
  if (!FS_WINDOWS_hListsProtectionSemaphore) {
    if (!(FS_WINDOWS_hListsProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
      EVENT_LOG_TRACE(18, VM_IF, "FSWINDOWS_S_Init: Can't create FS_WINDOWS_hListsProtectionSemaphore \n");
      return 0;
    }
    for (int i = 0; i < FSWINDOWS_SLOTS; ++i) {
      FS_WINDOWS_dwAsyncronousRequests[i] = 0;
      FS_WINDOWS_hPhysicalDrive[i] = INVALID_HANDLE_VALUE;
    }
  }
  if (!FSWINDOWS_sOverlappedEventsMemPool.hLock &&
      !MEM_S_CreateMEMPool(&FSWINDOWS_sOverlappedEventsMemPool, sizeof(OVERLAPPED), FSWINDOWS_POOL_INITIAL,
                           FSWINDOWS_POOL_GROWTH, "FSWINDOWS_sOverlappedEventsMemPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "FSWINDOWS_S_Init: Could not create FSWINDOWS_sOverlappedEventsMemPool.\n");
    return 0;
  }
  if (!FSWINDOWS_sAsyncronicEventsMemPool.hLock &&
      !MEM_S_CreateMEMPool(&FSWINDOWS_sAsyncronicEventsMemPool, sizeof(FSWINDOWS_ASYNC_READ_def),
                           FSWINDOWS_POOL_INITIAL, FSWINDOWS_POOL_GROWTH, "FSWINDOWS_sAsyncronicEventsMemPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "FSWINDOWS_S_Init: Could not create FSWINDOWS_sAsyncronicEventsMemPool.\n");
    return 0;
  }
  // Raw disk I/O starts before the other queues: the queue layer is made ready here.
  if (!g_psQueue && (!MSGQ_S_Init() || !(g_psQueue = MSGQ_S_Create("tFSWINDOWS", sizeof(FSWINDOWS_MESSAGE_def), 100,
                                                                    100, 100000, MSGQ_FIFO, 0, 90)))) {
    EVENT_LOG_TRACE(18, VM_IF, "FSWINDOWS_S_Init: Could not create the tFSWINDOWS queue.\n");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(g_workLock);
    g_flWorkersStop = false;
  }
  for (int i = 0; i < FSWINDOWS_ASYNC_WORKERS; ++i) g_workers.emplace_back(FSWINDOWS_Worker);
  g_hThread = QUELM_WIN_CreateThread("tFSWINDOWS", FSWINDOWS_Cyclic, 64 * 1024, nullptr, THREAD_PRIORITY_ABOVE_NORMAL);
  if (!g_hThread) {
    EVENT_LOG_TRACE(18, VM_IF, "FSWINDOWS_S_Init: Could not create FSWINDOWS_Cyclic thread.\n");
    FSWINDOWS_S_Stop();
    return 0;
  }
  while (!FSWINDOWS_dwCyclicThread) Sleep(1);
  return 1;
}

int FSWINDOWS_S_Stop(void) {
  {
    std::lock_guard<std::mutex> g(g_workLock);
    g_flWorkersStop = true;
  }
  g_workWake.notify_all();
  for (std::thread& t : g_workers) t.join();
  g_workers.clear();
  if (g_hThread) {
    auto* m = static_cast<FSWINDOWS_MESSAGE_def*>(MSGQ_S_WaitForChunk(g_psQueue));
    *m = {kStopMessage, 0, nullptr};
    MSGQ_S_PostWaitingForRoom(g_psQueue, m);
    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    g_hThread = nullptr;
  }
  if (FS_WINDOWS_hListsProtectionSemaphore) {
    M_SemaphoreTake(FS_WINDOWS_hListsProtectionSemaphore);
    for (DWORD i = 0; i < FSWINDOWS_SLOTS; ++i) FSWINDOWS_CloseSlot(i);
    // No worker is left to read through a handle whose close was put off.
    for (const auto& r : g_retired) CloseHandle(r.second);
    g_retired.clear();
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  }
  return 1;
}

DWORD ReadBlock(QWORD qwStartSector, QWORD qwSectors, void* pBuffer, DWORD dwDisk) {
  return WinNTReadBlock(dwDisk, qwStartSector, qwSectors, pBuffer);
}

DWORD WriteBlock(QWORD qwStartSector, QWORD qwSectors, const void* pBuffer, DWORD dwDisk) {
  return WinNTWriteBlock(dwDisk, qwStartSector, qwSectors, pBuffer);
}

DWORD WinNTReadBlock(DWORD disk, QWORD start, QWORD count, void* buffer) {
  HANDLE h = FSWINDOWS_Begin(disk, start, count, buffer, false);
  if (!h) return 4;
  DWORD error = FSWINDOWS_Read(h, disk, start, count, buffer);
  if (!error) {
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    PERFMON_S_UpdateCounter(8, count * PLAT_SECTOR_SIZE * 8);
    return 0;
  }
  if (error != FSWINDOWS_ERROR_NOT_READY)
    EVENT_LOG_TRACE(14, VM_IF, "WinNTReadBlock: Failed in reading sector [%llu] length [%llu] Error [%d]\n",
                    static_cast<unsigned long long>(start), static_cast<unsigned long long>(count),
                    static_cast<int>(error));
  // Sector by sector: an unreadable one is zero-filled and marked.
  BYTE* p = static_cast<BYTE*>(buffer);
  for (QWORD i = 0; i < count; ++i, p += PLAT_SECTOR_SIZE) {
    const QWORD sector = start + i;
    DWORD e = FSWINDOWS_Read(h, disk, sector, 1, p);
    if (!e) continue;
    if (e != FSWINDOWS_ERROR_NOT_READY)
      EVENT_LOG_TRACE(14, VM_IF, "WinNTReadBlock: Failed in reading sector [%llu] Error [%d]\n",
                      static_cast<unsigned long long>(sector), static_cast<int>(e));
    memset(p, 0, PLAT_SECTOR_SIZE);
    snprintf(reinterpret_cast<char*>(p), PLAT_SECTOR_SIZE, "%s sector [%llu] Error [%d]", FSWINDOWS_UNREAD_TEXT,
             static_cast<unsigned long long>(sector), static_cast<int>(e));
  }
  M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  PERFMON_S_UpdateCounter(8, count * 4096);
  return 0;
}

DWORD WinNTWriteBlock(DWORD disk, QWORD start, QWORD count, const void* buffer) {
  // Slot 256 and above belong to mounted volumes: no write reaches them.
  HANDLE h = FSWINDOWS_Begin(disk, start, count, buffer, true);
  if (!h) return 4;
  const DWORD bytes = static_cast<DWORD>(count * PLAT_SECTOR_SIZE);
  if (!FSWINDOWS_S_Fault(disk, FSWINDOWS_REQUEST_WRITE, start, count) &&
      PLAT_WriteAt(h, start * PLAT_SECTOR_SIZE, buffer, bytes)) {
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    PERFMON_S_UpdateCounter(9, static_cast<QWORD>(bytes) * 8);
    return 0;
  }
  FSWINDOWS_CloseSlot(disk);
  M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  return 4;
}

namespace {
// Under the lock: hands a read to the workers, reading through the slot's
// handle h; false when it cannot be issued (refused by a test's fault hook,
// no descriptor, the workers stopped).
bool FSWINDOWS_Queue(FSWINDOWS_ASYNC_READ_def* ctx, HANDLE h, QWORD start, QWORD count) {
  if (FSWINDOWS_S_Fault(ctx->dwDisk, FSWINDOWS_REQUEST_ASYNC_ISSUE, start, count)) return false;
  if ((ctx->iFd = PLAT_FdFromHandle(h)) < 0) return false;
  {
    std::lock_guard<std::mutex> g(g_workLock);
    if (g_flWorkersStop || g_workers.empty()) {
      ctx->iFd = -1;
      return false;
    }
    g_work.push_back(ctx);
  }
  g_workWake.notify_one();
  return true;
}
}  // namespace

DWORD WinNTAsyncReadBlock(DWORD disk, QWORD start, QWORD count, void* buffer, FSWINDOWS_COMPLETION_def pfnCompletion,
                          DWORD dwUserData) {
  HANDLE h = FSWINDOWS_Begin(disk, start, count, buffer, true);
  if (!h) return 4;
  auto* ctx = static_cast<FSWINDOWS_ASYNC_READ_def*>(MEM_S_GetChunk(&FSWINDOWS_sAsyncronicEventsMemPool));
  if (!ctx) {
    EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not MEM_S_GetChunk from FSWINDOWS_sAsyncronicEventsMemPool\n");
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    return 4;
  }
  auto* o = static_cast<OVERLAPPED*>(MEM_S_GetChunk(&FSWINDOWS_sOverlappedEventsMemPool));
  if (!o) {
    EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not MEM_S_GetChunk from FSWINDOWS_sOverlappedEventsMemPool\n");
    MEM_S_FreeChunk(&FSWINDOWS_sAsyncronicEventsMemPool, ctx);
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    return 4;
  }
  const DWORD bytes = static_cast<DWORD>(count * PLAT_SECTOR_SIZE);
  *ctx = {pfnCompletion, buffer, bytes, nullptr, dwUserData, disk, start, -1, o, nullptr, nullptr};
  memset(o, 0, sizeof *o);
  const QWORD offset = start * PLAT_SECTOR_SIZE;
  o->Offset = static_cast<DWORD>(offset);
  o->OffsetHigh = static_cast<DWORD>(offset >> 32);
  o->hEvent = ctx;
  if (reinterpret_cast<uintptr_t>(buffer) % PLAT_SECTOR_SIZE &&
      posix_memalign(&ctx->pAlignedBuffer, PLAT_SECTOR_SIZE, bytes ? bytes : PLAT_SECTOR_SIZE) != 0) {
    ctx->pAlignedBuffer = nullptr;
    if (!MEM_S_FreeChunk(&FSWINDOWS_sAsyncronicEventsMemPool, ctx))
      EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not MEM_S_FreeChunk on FSWINDOWS_sAsyncronicEventsMemPool\n");
    if (!MEM_S_FreeChunk(&FSWINDOWS_sOverlappedEventsMemPool, o))
      EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not MEM_S_FreeChunk on FSWINDOWS_sOverlappedEventsMemPool\n");
    FSWINDOWS_CloseSlot(disk);
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    return 4;
  }
  ++FS_WINDOWS_dwAsyncronousRequests[disk];
  if (FSWINDOWS_Queue(ctx, h, start, count)) {
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    PERFMON_S_UpdateCounter(8, static_cast<QWORD>(bytes) * 8);
    return 0;
  }
  EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not read from sector [%d] \n", static_cast<int>(start));
  M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  DWORD r = WinNTReadBlock(disk, start, count, ctx->pAlignedBuffer ? ctx->pAlignedBuffer : buffer);
  WINNTAsyncReadDone(r, r ? 0 : bytes, o);
  return r ? 4 : 0;
}

DWORD FSWINDOWS_S_ReadAsync(DWORD disk, QWORD start, QWORD count, void* buffer, FSWINDOWS_READ_CALLBACK_def pfnCallback,
                            void* pArgument) {
  if (!pfnCallback) return 4;
  HANDLE h = FSWINDOWS_Begin(disk, start, count, buffer, true);
  if (!h) return 4;
  auto* ctx = static_cast<FSWINDOWS_ASYNC_READ_def*>(MEM_S_GetChunk(&FSWINDOWS_sAsyncronicEventsMemPool));
  if (!ctx) {
    EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not MEM_S_GetChunk from FSWINDOWS_sAsyncronicEventsMemPool\n");
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    return 4;
  }
  const DWORD bytes = static_cast<DWORD>(count * PLAT_SECTOR_SIZE);
  *ctx = {nullptr, buffer, bytes, nullptr, 0, disk, start, -1, nullptr, pfnCallback, pArgument};
  ++FS_WINDOWS_dwAsyncronousRequests[disk];
  if (FSWINDOWS_Queue(ctx, h, start, count)) {
    M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
    PERFMON_S_UpdateCounter(8, static_cast<QWORD>(bytes) * 8);
    return 0;
  }
  --FS_WINDOWS_dwAsyncronousRequests[disk];
  M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  EVENT_LOG_TRACE(16, VM_IF, "WinNTAsyncReadBlock: Could not read from sector [%d] \n", static_cast<int>(start));
  // Not issued: read here, with the rescue, and complete as the workers do.
  FSWINDOWS_FinishRead(ctx, WinNTReadBlock(disk, start, count, buffer), bytes, false);
  return 0;
}

void WINNTAsyncReadDone(DWORD dwError, DWORD dwBytes, OVERLAPPED* o) {
  auto* ctx = static_cast<FSWINDOWS_ASYNC_READ_def*>(o->hEvent);
  if (!dwError && dwBytes < ctx->dwLength) {
    // A short transfer is read again, with the rescue of unreadable sectors.
    dwError = WinNTReadBlock(ctx->dwDisk, ctx->qwStartSector, ctx->dwLength / PLAT_SECTOR_SIZE,
                             ctx->pAlignedBuffer ? ctx->pAlignedBuffer : ctx->pBuffer);
  }
  const DWORD status = dwError ? 4 : 0;
  if (FSWINDOWS_dwCyclicThread.load() && g_psQueue) {
    auto* m = static_cast<FSWINDOWS_MESSAGE_def*>(MSGQ_S_WaitForChunk(g_psQueue));
    *m = {FSWINDOWS_WM_USER, status, o};
    MSGQ_S_PostWaitingForRoom(g_psQueue, m);
    return;
  }
  FSWINDOWS_Complete(o, status);  // no thread to post to: complete here
}

int FSWINDOWS_S_CloseAllHandlers(void) {
  if (!FS_WINDOWS_hListsProtectionSemaphore) return 1;
  M_SemaphoreTake(FS_WINDOWS_hListsProtectionSemaphore);
  for (DWORD i = 0; i < FSWINDOWS_SLOTS; ++i)
    if (FS_WINDOWS_dwAsyncronousRequests[i] == 0) FSWINDOWS_CloseSlot(i);
  M_SemaphoreGive(FS_WINDOWS_hListsProtectionSemaphore);
  return 1;
}

int FSWINDOWS_S_PostThreadMessage(DWORD dwMessage) {
  if (!FSWINDOWS_dwCyclicThread.load() || !g_psQueue) return 0;
  auto* m = static_cast<FSWINDOWS_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(g_psQueue));
  if (!m) return 0;
  *m = {dwMessage, 0, nullptr};
  if (!MSGQ_S_PostMessage(g_psQueue, m, 0)) {
    MSGQ_S_FreeMessage(g_psQueue, m);
    return 0;
  }
  return 1;
}

void FSWINDOWS_Cyclic(void*) {
  FSWINDOWS_dwCyclicThread = GetCurrentThreadId();
  for (;;) {
    auto* m = static_cast<FSWINDOWS_MESSAGE_def*>(MSGQ_S_GetMessage(g_psQueue, 1));
    if (!m) {
      EVENT_LOG_TRACE(18, VM_IF, "FSWINDOWS_Cyclic: Could not PeekMessage.\n");
      continue;
    }
    const FSWINDOWS_MESSAGE_def msg = *m;
    MSGQ_S_FreeMessage(g_psQueue, m);
    if (msg.dwType == kStopMessage) break;
    // Nothing is handled before start-up has completed; a stop still ends the wait.
    while (!GEN_flInitializationStageCompleted && !MSGQ_S_Size(g_psQueue)) Sleep(100);
    switch (msg.dwType) {
      case FSWINDOWS_WM_USER:
        FSWINDOWS_Complete(msg.psOverlapped, msg.dwStatus);
        break;
      case FSWINDOWS_WM_DEVICE_CHANGE:
        FS_S_Send_VM_S_Update(static_cast<DWORD>(-1));
        break;
      default:
        EVENT_LOG_TRACE(6, VM_IF, "FSWINDOWS_Cyclic: Got unknown message.[%d]\n", static_cast<int>(msg.dwType));
    }
  }
  FSWINDOWS_dwCyclicThread = 0;
}
