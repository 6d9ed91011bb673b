// Fuzz target of copy-on-write notifications and data from agents: arbitrary
// 0x2000 records (notification parts with any flags, lengths, signature
// bytes, COW ID and job, and data commands) from either of two agents, one of
// them the job's, go through the agent interface's dispatcher; arbitrary
// fragments go to the agent link's buffer receiving (application code
// "8192") and, as a disk data channel transaction does, straight through the
// buffer callbacks; accepts are noted for any agent, job and read ID. What
// reaches the synchroniser's queue is released after each input.
//
// Input: a sequence of steps, each a byte picking the step and the agent, two
// bytes of length, then that many bytes.
#include "FuzzAgentRecord.h"
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/DAS.h"
#include "agents/Vab.h"
#include "cow/AgiCowData.h"
#include "cow/CowData.h"
#include "cow/CowSync.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "service/Versions.h"

#include <cstdint>
#include <cstring>

static const DWORD kJob = 9;
static JOB_RECORD_def s_job;
static JOB_AGENT_INFO_def s_entry;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MEM_S_Init() || !MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VERSION_S_Init() ||
      !SignaturesList_S_Init())
    __builtin_trap();
  if (!COW_SYNC_S_Init() || !DAS_S_Init() || !AGI_S_Init() || !VAB_S_Init()) __builtin_trap();
  // What is posted stays queued for this thread.
  COW_SYNC_S_Stop();
  AGI_S_Stop();
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  VAC_C_UpdateAgentState(1, 1);
  VAC_C_UpdateAgentState(2, 1);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (!AGI_GetAgentInformationByID(1) || !AGI_GetAgentInformationByID(2)) __builtin_trap();
  // Job 9, run by agent 1 and already aborting: an abort only notes its reason.
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  for (LIST_ENTRY* l : {&s_job.sQueueLink, &s_job.sEventsList, &s_job.sAgentsList, &s_job.sCOWInReadProtectedBlocks,
                        &s_job.sDataMoverList, &s_job.sRefineList, &s_job.sSecondDataMoverList, &s_job.sDatabasesList})
    InitializeHeadList(l);
  s_job.Id = kJob;
  s_job.eState = JOB_STATE_ABORTING;
  s_entry.dwAgentID = 1;
  InsertTailList(&s_job.sAgentsList, &s_entry.sListEntry);
  JOB_S_InsertActiveJob(&s_job);
  return 0;
}

// Hands the records the agent link finished to the dispatcher.
static void DrainAgentQueue(void) {
  while (auto* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetMessage(AGI_sMessageQueue, 0))) {
    int keep = 1;
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    AGI_Action(m, &keep);
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    AGI_S_FreeCommand(m->psCommand);
    MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
  }
}

// The bytes poured through the buffer callbacks as one whole transaction,
// its data handed over when every sector came, as the disk data channel does.
static void Pour(DWORD dwAgentID, const uint8_t* data, size_t size) {
  AGI_COW_NEXT_def getter = {AGI_COWDataCreateCtrlBlock};
  BYTE* first = nullptr;
  BYTE* buffer = nullptr;
  DWORD length = 0, used = 0;
  size_t at = 0;
  bool ended = false;
  while (at < size) {
    if (used == length) {
      AGI_COW_NEXT_def next = {nullptr};
      BYTE* b = nullptr;
      DWORD l = 0;
      if (!getter.pfnNext(&next, &b, &l, first)) break;
      if (!first) first = b;
      if (!next.pfnNext || !l) {
        ended = true;  // more bytes than sectors
        break;
      }
      getter = next;
      buffer = b;
      length = l;
      used = 0;
    }
    const DWORD n = size - at < length - used ? static_cast<DWORD>(size - at) : length - used;
    memcpy(buffer + used, data + at, n);
    used += n;
    at += n;
  }
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(first);
  if (!ended && first && used == length)
    if (COW_DATA* d = AGI_COWDataTakeCompleted(record)) AGI_COWDataDeliver(dwAgentID, d);
  AGI_COWDataAbandon(first);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  while (size >= 3) {
    const uint8_t step = data[0];
    const DWORD agent = (step & 0x10) ? 2 : 1;
    size_t n = (size_t(data[1]) << 8) | data[2];
    data += 3;
    size -= 3;
    if (n > size) n = size;
    switch (step % 4) {
      case 0: {  // a 0x2000 record with its extra bytes, through the dispatcher
        VAC_AGENT_COMMAND_INFORMATION* rec = FuzzAgentRecord(AGI_COW_DATA_COMMAND, data, n);
        AGI_MESSAGE_def m = {1, agent, rec};
        int keep = 1;
        M_SemaphoreTake(AGI_hProtectionSemaphore);
        AGI_Action(&m, &keep);
        M_SemaphoreGive(AGI_hProtectionSemaphore);
        AGI_S_FreeCommand(rec);
        break;
      }
      case 1:  // a fragment of a buffer transaction on the agent link
        VAB_ReceiveBuffer(agent, 7, data, static_cast<DWORD>(n));
        DrainAgentQueue();
        break;
      case 2:  // a whole transaction as the disk data channel pours it
        Pour(agent, data, n);
        break;
      case 3:  // an accept for a job and read ID
        if (n >= 8) AGI_COW_S_NoteAccept(agent, LoadBe32(data), LoadBe32(data + 4));
        break;
    }
    data += n;
    size -= n;
  }
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_COW_S_ReleasePending(0);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  COW_SYNC_S_ClearPostedMessages();
  return 0;
}
