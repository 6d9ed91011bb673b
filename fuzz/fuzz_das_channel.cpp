// Fuzz target of the disk data channel's receive path: arbitrary bytes arrive
// on a data connection and are read frame by frame, as the receive thread
// does, against two pending requests (a 40-sector read with id 4660 and a
// 70-sector write with id 4661) whose buffers are exactly their size; the
// input is also parsed as the text of a continuous-data message. What agents
// push (continuous data, copy-on-write chunks, quick copy-on-write chunks)
// goes to the intake, for jobs that are not running here; chunks left over
// are expired 200 seconds later on the injected clock.
#include "agents/DAS.h"
#include "agents/DasInternal.h"
#include "foundation/Date.h"
#include "foundation/MemPool.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "foundation/MsgQ.h"
#include "foundation/SemPool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

static int s_completions;
static LONGLONG s_now = 1700000000000LL;
static LONGLONG Now() { return s_now; }

static void Completed(DWORD, void*) { ++s_completions; }

static void AddRequest(DWORD id, DWORD sectors, bool write, std::vector<BYTE>& buffer) {
  auto* r = static_cast<DAS_STORAGE_BLOCK_INFORMATION_def*>(MEM_S_GetChunk(&DAS_sStorageBlockInformationMemoryPool));
  memset(r, 0, sizeof *r);
  r->dwRequestID = id;
  r->bWrite = write ? 1 : 0;
  r->dwNumberOfSectors = sectors;
  buffer.assign(size_t(sectors) * DAS_SECTOR_SIZE, 0);
  r->pbBuffer = buffer.data();
  r->bSuccess = 1;
  r->pfnCallback = Completed;
  InsertHeadList(&DAS_sStorageBlockInformationList, &r->sLink);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MEM_S_Init();
  MSGQ_S_Init();
  SEM_POOL_S_Init();
  // The threads wait for the end of start-up, which never comes here.
  if (!DAS_S_Init()) __builtin_trap();
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  DATE_S_SetNowSource(Now);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DAS_CONTINUOUS_TEXT_def text;
  DAS_S_ParseContinuousText(data, static_cast<DWORD>(size), &text);
  if (size > 200000) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  int room = 1 << 20;
  setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (size && write(pair[1], data, size) != static_cast<ssize_t>(size)) {
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  shutdown(pair[1], SHUT_WR);
  std::vector<BYTE> readBuffer, writeBuffer;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  AddRequest(4660, 40, false, readBuffer);
  AddRequest(4661, 70, true, writeBuffer);
  DAS_CONNECTION_INFORMATION_def connection = {};
  connection.iSocket = pair[0];
  while (DAS_ReadFrame_ASSUME_LOCK(&connection)) {
  }
  s_now += 200 * 1000;
  DAS_RemoveZombiCOWChunks_ASSUME_LOCK();
  while (!IsListEmpty(&DAS_sStorageBlockInformationList))
    DAS_EndRequest_ASSUME_LOCK(
        CONTAINING_RECORD(DAS_sStorageBlockInformationList.Flink, DAS_STORAGE_BLOCK_INFORMATION_def, sLink),
        DAS_STATUS_FAILED);
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  close(pair[0]);
  close(pair[1]);
  return 0;
}
