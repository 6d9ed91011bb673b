// Fuzz target of the agents' answers about mark sectors, job bitmaps and
// job changes: arbitrary 0x1104, 0x3020 and 0x5040 records (any job,
// multi-message and agent) are dispatched as "tAGI" dispatches them, with
// multi-messages of marks, of bitmaps and of other kinds open, answered,
// killed by an agent's disconnection or gone. One active job has agents 1
// and 2; agent 3 is registered and belongs to no job.
//
// Input: a sequence of steps, each a byte picking the step, then its bytes:
// - open: kind (marks, bitmaps, other), job (the active one or not), agents
//   (bits 0 to 2 for agents 1 to 3);
// - kill: the agent (0 to 3) whose link closes;
// - record: code (0x1104, 0x3020, 0x5040), agent (0 to 3), a byte that,
//   when odd, puts the ID of an open multi-message (picked by the byte's
//   upper bits) into the record's multi-message word, two bytes of length,
//   then that many argument bytes in wire order.
#include "FuzzAgentRecord.h"
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/DAS.h"
#include "cow/AgiBitmaps.h"
#include "cow/AgiCowMarks.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "foundation/Bitmap.h"
#include "foundation/Endian.h"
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
#include <vector>

static const DWORD kJob = 71;
static const DWORD kCodes[] = {AGI_CMD_MARK_SECTORS_REPLY, AGI_CMD_AGENT_CHANGE_JOB, AGI_CMD_BITMAP_RESPONSE};
static JOB_RECORD_def s_job;
static JOB_AGENT_INFO_def s_jobAgents[2];

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MEM_S_Init() || !MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VERSION_S_Init())
    __builtin_trap();
  if (!DAS_S_Init() || !AGI_S_Init() || !BITMAP_S_Init() || !SignaturesList_S_Init() || !COW_SYNC_S_Init())
    __builtin_trap();
  // This thread dispatches; the synchroniser's messages wait in its queue.
  AGI_S_Stop();
  COW_SYNC_S_Stop();
  if (!JOB_S_InitAgentsInfoPool()) __builtin_trap();
  if (!MEM_S_CreateMEMPool(&JOB_sEventsMemoryPool, sizeof(JOB_EVENT_def), 10, 1, "JOB_sEventsMemoryPool"))
    __builtin_trap();
  JOB_hJobEventListsSemaphore = WIN_DebugSemaphoreCreate(1);
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  for (LIST_ENTRY* l : {&s_job.sEventsList, &s_job.sAgentsList, &s_job.sDatabasesList}) InitializeHeadList(l);
  s_job.Id = kJob;
  s_job.eState = JOB_STATE_RUNNING;
  s_job.eType = JOB_TYPE_SNAPSHOT;
  for (DWORD i = 0; i < 2; ++i) {
    s_jobAgents[i].dwAgentID = i + 1;
    InsertTailList(&s_job.sAgentsList, &s_jobAgents[i].sListEntry);
  }
  JOB_S_InsertActiveJob(&s_job);
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  for (DWORD a = 1; a <= 3; ++a) VAC_C_UpdateAgentState(a, 1);  // their questions find no link
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  for (DWORD a = 1; a <= 3; ++a)
    if (!AGI_GetAgentInformationByID(a)) __builtin_trap();
  return 0;
}

// The open multi-messages' IDs, in list order.
static std::vector<DWORD> OpenIDs() {
  std::vector<DWORD> ids;
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  for (LIST_ENTRY* e = AGI_sMultiMessageList.Flink; e != &AGI_sMultiMessageList; e = e->Flink)
    ids.push_back(CONTAINING_RECORD(e, AGI_MULTI_MESSAGE_def, sListEntry)->dwID);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  return ids;
}

static void Open(uint8_t kind, uint8_t job, uint8_t agents) {
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  if (AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage()) {
    mm->dwJobID = job & 1 ? kJob : job;
    mm->dwCallerValue = kind % 3 == 0 ? AGI_CMD_MARK_SECTORS : kind % 3 == 1 ? 0x5010u : kind;
    for (DWORD a = 1; a <= 3; ++a)
      if (agents & (1u << (a - 1))) AGI_S_AddAgentToMultiMessage(mm, a);
  }
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
}

static void Record(const uint8_t* p, size_t n) {
  const DWORD code = kCodes[p[0] % 3];
  const DWORD agent = p[1] % 4;
  const uint8_t pick = p[2];
  const size_t length = (size_t{p[3]} << 8) | p[4];
  p += 5;
  n -= 5;
  VAC_AGENT_COMMAND_INFORMATION* rec = FuzzAgentRecord(code, p, length < n ? length : n);
  const std::vector<DWORD> ids = OpenIDs();
  if ((pick & 1) && !ids.empty()) {
    const DWORD offset = code == AGI_CMD_MARK_SECTORS_REPLY ? 28 : 12;
    StoreBe32(rec->abArguments + offset, ids[(pick >> 1) % ids.size()]);
  }
  AGI_MESSAGE_def message = {0, agent, rec};
  int keep = 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_Action(&message, &keep);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  AGI_S_FreeCommand(rec);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  while (size >= 1) {
    const uint8_t step = data[0] % 3;
    if (step == 0 && size >= 4) {
      Open(data[1], data[2], data[3]);
      data += 4;
      size -= 4;
    } else if (step == 1 && size >= 2) {
      AGI_S_KillMultiMessageByAgent(data[1] % 4);
      data += 2;
      size -= 2;
    } else if (step == 2 && size >= 6) {
      const size_t length = (size_t{data[4]} << 8) | data[5];
      const size_t used = 6 + (length < size - 6 ? length : size - 6);
      Record(data + 1, used - 1);
      data += used;
      size -= used;
    } else {
      break;
    }
  }
  // The next input starts from nothing open, an empty queue and the job as it was.
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  while (!IsListEmpty(&AGI_sMultiMessageList))
    AGI_S_FreeMultiMessage(CONTAINING_RECORD(AGI_sMultiMessageList.Flink, AGI_MULTI_MESSAGE_def, sListEntry));
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  COW_SYNC_S_DispatchPosted();
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_FreeEventsList(&s_job.sEventsList);
  s_job.eState = JOB_STATE_RUNNING;
  s_job.iAbortReason = JOB_ABORT_REASON_NONE;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 0;
}
