// Fuzz target of the agents' monitor-control replies (0x1000): any mode,
// event flags, job, previous job, multi-message, range and agent, through
// the agent interface's dispatcher to the reply handler, while a running job
// of the agent is active and its request is open (awaiting the agent alone,
// the agent and another, or killed) or closed.
//
// Input: byte 0 picks the sending agent (bit 0), the request's state (bits
// 1-2: closed, awaiting the agent, awaiting it and another, killed) and the
// request's mode (bits 3-4: start, refine, changed bitmaps, activate), bit 5
// names the open request in the reply and bit 6 the job; then up to 778
// argument bytes in wire order.
#include "FuzzAgentRecord.h"
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/DAS.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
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

static const DWORD kAgents[] = {1, 2};
static const DWORD kModes[] = {0x1001, 0x1003, 0x1004, 0x1002};
static const DWORD kJob = 40;
static JOB_RECORD_def g_job;
static JOB_AGENT_INFO_def g_jobAgent;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MEM_S_Init() || !MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VERSION_S_Init() ||
      !SignaturesList_S_Init())
    __builtin_trap();
  if (!DAS_S_Init() || !AGI_S_Init() || !JOB_S_InitAgentsInfoPool()) __builtin_trap();
  if (!MEM_S_CreateMEMPool(&JOB_sEventsMemoryPool, sizeof(JOB_EVENT_def), 10, 1, "JOB_sEventsMemoryPool"))
    __builtin_trap();
  JOB_hJobEventListsSemaphore = WIN_DebugSemaphoreCreate(1);
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  // The data mover's and the synchroniser's queues without their threads:
  // what the replies post waits there and is dropped after each input.
  if (!DM_S_Init() || !COW_SYNC_S_Init()) __builtin_trap();
  DM_S_Stop();
  COW_SYNC_S_Stop();
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  for (DWORD a : kAgents) VAC_C_UpdateAgentState(a, 1);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  for (LIST_ENTRY* l : {&g_job.sEventsList, &g_job.sAgentsList, &g_job.sDatabasesList, &g_job.sRefineList})
    InitializeHeadList(l);
  g_job.Id = kJob;
  g_job.eState = JOB_STATE_RUNNING;
  g_job.eType = JOB_TYPE_SNAPSHOT;
  g_job.iPolicyID = 3;
  g_jobAgent.dwAgentID = kAgents[0];
  InsertTailList(&g_job.sAgentsList, &g_jobAgent.sListEntry);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_InsertActiveJob(&g_job);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BYTE pick = data[0];
  ++data;
  --size;
  const DWORD agent = kAgents[pick & 1];
  const DWORD state = (pick >> 1) & 3;
  VAC_AGENT_COMMAND_INFORMATION* rec = FuzzAgentRecord(0x1000, data, size);
  DWORD id = 0;
  if (state) {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    AGI_MULTI_MESSAGE_def* m = AGI_S_GetMultiMessage();
    if (!m || !AGI_S_AddAgentToMultiMessage(m, agent)) __builtin_trap();
    m->dwJobID = kJob;
    m->dwMode = kModes[(pick >> 3) & 3];
    m->dwCoverFlags = pick >> 7;
    if (state >= 2 && !AGI_S_AddAgentToMultiMessage(m, 77)) __builtin_trap();
    if (state == 3) m->flKilled = 1;
    id = m->dwID;
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    if (pick & 0x20) StoreBe32(rec->abArguments + 20, id);
  }
  if (pick & 0x40) StoreBe32(rec->abArguments + 8, kJob);
  AGI_MESSAGE_def message = {0, agent, rec};
  int keep = 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_Action(&message, &keep);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (id) {
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    if (AGI_MULTI_MESSAGE_def* left = AGI_S_FindMultiMessageByID(id)) AGI_S_FreeMultiMessage(left);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  }
  AGI_S_FreeCommand(rec);
  DM_S_ClearPostedMessages();
  COW_SYNC_S_ClearPostedMessages();
  M_SemaphoreTake(JOB_hJobEventListsSemaphore);
  while (!IsListEmpty(&g_job.sEventsList))
    MEM_S_FreeChunk(&JOB_sEventsMemoryPool, CONTAINING_RECORD(RemoveHeadList(&g_job.sEventsList), JOB_EVENT_def, sListEntry));
  M_SemaphoreGive(JOB_hJobEventListsSemaphore);
  return 0;
}
