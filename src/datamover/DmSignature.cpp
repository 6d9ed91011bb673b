// The block signature threads.
#include "datamover/DmSignature.h"

#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmPost.h"
#include "foundation/QuelmThread.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "repository/VcmLib.h"
#include "foundation/EventLog.h"
#include "verify/Aver.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

// Computes the signature of a storage block on a pool of threads, away from the caller, and then
// answers the job. A caller queues a block with its reply payload; a thread takes it in a batch,
// calculates the CRC, stores it through the volume control handle and posts the payload on to the
// job as the write reply. Blocks whose job is no longer active go back to the pools without a
// reply. Init must have made the queue before a post can succeed, and stopping ends the threads
// but keeps the queue.
MSGQ_def* DM_SIG_MsgQ = nullptr;

namespace {

constexpr DWORD kWriteRepositoryBlockReply = 0x1605;
static const char kStopFile[] = "Server/DataMover/dmSignature";

// Guards g_threads, so that starting and stopping can't overlap; the thread loop itself takes only
// g_readTurn.
std::mutex g_threadsLock;
std::vector<HANDLE> g_threads;
// A queue has one reader at a time: the threads take turns waiting on it and
// compute their signatures side by side.
std::mutex g_readTurn;

// The block's buffer and record go back to the data mover's pools.
int FreeBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  // A failure to free the buffer doesn't stop the record from being released; either failure makes
  // the result 0.
  int ok = 1;
  if (psBlock->pbData && !MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, psBlock->pbData)) ok = 0;
  psBlock->pbData = nullptr;
  if (!DM_S_FreeStorageBlock(psBlock)) ok = 0;
  if (!ok) EVENT_LOG_TRACE(14, DM, "DM_SIGNATURE_CalcBlockSignature : Sorry, can't MEM_S_FreeChunk in job \n");
  return ok;
}

// The active job of a block, looked up under the job-queue lock; a batch
// of blocks of one job looks it up once.
struct JobLookup {
  DWORD dwJobID = 0;
  JOB_RECORD_def* psJob = nullptr;
  // Tells "not looked up yet" from "looked up and not active", as psJob is null in both cases.
  bool flDone = false;
};

JOB_RECORD_def* ActiveJob(DWORD dwJobID, JobLookup* psLast) {
  if (psLast && psLast->flDone && psLast->dwJobID == dwJobID) return psLast->psJob;
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (psLast) *psLast = {dwJobID, job, true};
  return job;
}

int DM_SIGNATURE_CalcBlockSignature(DM_SIGNATURE_MESSAGE_def* m, JobLookup* psLast) {
  DM_STORAGE_BLOCK_CONTROL_def* b = m->psBlock;
  if (!b) return 0;
  JOB_RECORD_def* job = ActiveJob(b->dwJobID, psLast);
  if (!job) {
    EVENT_LOG_TRACE(8, DM, "DM_SIGNATURE_CalcBlockSignature: Job [%d] not in progress anymore, nothing to do\n",
                    static_cast<int>(b->dwJobID));
    // With no job to answer, the block ends here, and a successful release counts as success.
    return FreeBlock(b);
  }
  DM_BLOCK_REPLY_PAYLOAD_def reply;
  // The payload is raw bytes, so it is copied into a typed structure before its offset is read.
  memcpy(&reply, m->abPayload, sizeof reply);
  // The slot is the block's place in its data file, not its index.
  const DWORD slot = static_cast<DWORD>(reply.qwOffset / FSI_BLOCK_SIZE);
  const DWORD signature = AVER_S_CalculateMemoryBlockCRC(b->pbData, FSI_BLOCK_SIZE);
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, b->dwJobID);
  if (!VCMLIB_S_SetBlockSignature(&h, b->dwMegablock, slot, signature))
    EVENT_LOG_TRACE(14, DM, "DM_SIGNATURE_Dispatch: JOB [%d] : can't VCMLIB_S_SetBlockSignature [%d]/[%d] \n",
                    static_cast<int>(b->dwJobID), static_cast<int>(b->dwMegablock), static_cast<int>(b->dwBlock));
  // Posted after the signature step, with the payload unchanged. A signature that couldn't be
  // stored is only logged, and the reply still goes out.
  if (!DM_S_PostMessage(job, kWriteRepositoryBlockReply, m->abPayload, 0)) {
    EVENT_LOG_TRACE(14, DM, "FSI_S_ReplaWriteRepositoryBlock: Can't post message.\n");
    return 0;
  }
  return 1;
}

int Dispatch(DM_SIGNATURE_MESSAGE_def* psMessage, JobLookup* psLast) {
  if (!psMessage) return 0;
  if (psMessage->dwType == DM_SIGNATURE_CALCULATE_BLOCK) return DM_SIGNATURE_CalcBlockSignature(psMessage, psLast);
  EVENT_LOG_TRACE(8, DM, "DM_SIGNATURE_Dispatch: unknown message type [%u]\n", static_cast<unsigned>(psMessage->dwType));
  return 0;
}

void DM_SIGNATURE_CyclicTasks(void*) {
  for (;;) {
    // The reader takes with its turn what is already waiting (up to a
    // batch, and no further than one end request) and computes the batch
    // after giving the turn on, so that the threads hand the turn over once
    // per batch rather than once per block.
    DM_SIGNATURE_MESSAGE_def* taken[DM_SIGNATURE_BATCH_MAXIMUM];
    int count = 0;
    {
      std::lock_guard<std::mutex> turn(g_readTurn);
      void* m = MSGQ_S_GetMessage(DM_SIG_MsgQ, 1);
      while (m) {
        taken[count++] = static_cast<DM_SIGNATURE_MESSAGE_def*>(m);
        // Tested after the count goes up, so taken never overflows, and an end request is always
        // the last entry of its batch.
        if (taken[count - 1]->dwType == DM_SIGNATURE_STOP || count == DM_SIGNATURE_BATCH_MAXIMUM) break;
        m = MSGQ_S_GetMessage(DM_SIG_MsgQ, 0);
      }
    }
    bool stop = false;
    // Lives for one batch only, so the next batch looks its job up afresh.
    JobLookup last;
    for (int i = 0; i < count; ++i) {
      if (taken[i]->dwType == DM_SIGNATURE_STOP)
        stop = true;
      else if (Dispatch(taken[i], &last) != 1)
        EVENT_LOG_TRACE(8, DM, "DM_SIGNATURE_CyclicTasks: Dispatch failed\n");
      // Freed only after the dispatch, which still reads the payload out of the message.
      MSGQ_S_FreeMessage(DM_SIG_MsgQ, taken[i]);
    }
    // Leaving after the loop lets the blocks taken ahead of the end request be computed first.
    if (stop) return;
  }
}

}  // namespace

// Without a batch there is no remembered lookup, so each call searches for the job itself.
int DM_SIGNATURE_Dispatch(DM_SIGNATURE_MESSAGE_def* psMessage) { return Dispatch(psMessage, nullptr); }

int DM_SIGNATURE_S_Init(void) {
  std::lock_guard<std::mutex> g(g_threadsLock);
  // A queue left from an earlier start is reused.
  if (!DM_SIG_MsgQ)
    DM_SIG_MsgQ = MSGQ_S_Create(DM_SIGNATURE_QUEUE_NAME, sizeof(DM_SIGNATURE_MESSAGE_def), 100, 300,
                                DM_SIGNATURE_QUEUE_MAXIMUM, MSGQ_FIFO, 0, DM_SIGNATURE_QUEUE_ALERT);
  if (!DM_SIG_MsgQ) {
    EVENT_LOG_TRACE(18, DM, "DM_SIGNATURE_S_Init: Could not create DM_SIG_MsgQ.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 0;
  }
  // Only the missing threads are created: with 2 running and DM_NoSIGTasks at 4, i runs over 3 and
  // 4. A second call with all of them running creates none.
  for (int i = static_cast<int>(g_threads.size()) + 1; i <= DM_NoSIGTasks; ++i) {
    char name[32];
    snprintf(name, sizeof name, DM_SIGNATURE_THREAD_NAME_FORMAT, i);
    HANDLE h = QUELM_WIN_CreateThread(name, DM_SIGNATURE_CyclicTasks, 128 * 1024, nullptr, THREAD_PRIORITY_HIGHEST);
    if (!h) {
      EVENT_LOG_TRACE(18, DM, "DM_SIGNATURE_S_Init: Could not create the FSI AIO Task no=%d .\n", i);
      return 0;
    }
    g_threads.push_back(h);
  }
  return 1;
}

int DM_SIGNATURE_S_Stop(void) {
  std::lock_guard<std::mutex> g(g_threadsLock);
  // One end request per thread is enough, because a thread stops reading at the first one it takes
  // and so leaves the others for the rest.
  for (size_t i = 0; i < g_threads.size(); ++i) {
    auto* m = static_cast<DM_SIGNATURE_MESSAGE_def*>(MSGQ_S_WaitForChunk(DM_SIG_MsgQ));
    memset(m, 0, sizeof *m);
    m->dwType = DM_SIGNATURE_STOP;
    MSGQ_S_PostWaitingForRoom(DM_SIG_MsgQ, m);
  }
  for (HANDLE h : g_threads) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  g_threads.clear();
  return 1;
}

// Returns 1 once the message is queued. On 0 the block has not been released here and remains the
// caller's.
int DM_SIGNATURE_S_PostMessage(DWORD dwType, const BYTE* pbPayload, DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  auto* m = DM_SIG_MsgQ ? static_cast<DM_SIGNATURE_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DM_SIG_MsgQ)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(8, DM, "DM_SIGNATURE_S_PostMessage: Out of memory\n");
    return 0;
  }
  memset(m, 0, sizeof *m);
  m->dwType = dwType;
  // Copies the full size of abPayload, so the caller's buffer must be at least that long; a null
  // payload leaves zeros.
  if (pbPayload) memcpy(m->abPayload, pbPayload, sizeof m->abPayload);
  m->psBlock = psBlock;
  if (!MSGQ_S_PostMessage(DM_SIG_MsgQ, m, 1)) {
    MSGQ_S_FreeMessage(DM_SIG_MsgQ, m);
    EVENT_LOG_TRACE(8, DM, "DM_SIGNATURE_S_PostMessage: MSGQ_S_PostMessage Failed\n");
    return 0;
  }
  return 1;
}
