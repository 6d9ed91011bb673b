// Fuzz target of the agent interface's handlers of what agents send: the
// discovery replies (name and keys, versions, priority, disks, volumes,
// running jobs), the agent log line, the layout notices, and the script
// replies, block signatures and point-in-time reports, each dispatched
// as "tAGI" dispatches it, with the registry locked, for an agent that is in
// the registry (its link is absent, so every question it would ask fails).
//
// Input: byte 0 picks the code, byte 1 the reply's first argument word's
// shape (zero or not), then up to 778 argument bytes in wire order, then the
// extra bytes (at most 16,384).
#include "FuzzAgentRecord.h"
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/AgiScripts.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "agents/DAS.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "service/Versions.h"

#include <cstdint>
#include <cstring>

static const DWORD kCodes[] = {0x1300, 0x1301, 0x1400, 0x1500, 0x1501, 0x1750, 0x6000, 0x1250,
                               0x1001, 0x1202, 0x8001, 0x8101, 0x7510, 0x3022};
static const DWORD kAgent = 1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MEM_S_Init() || !MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VERSION_S_Init())
    __builtin_trap();
  if (!DAS_S_Init() || !AGI_S_Init()) __builtin_trap();
  // The job queues, empty: script replies and reports look their jobs up.
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  for (LIST_ENTRY* l : {&MGR_sActionItemsList, &MGR_sJobsList, &MGR_sClassesList}) InitializeHeadList(l);
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  VAC_C_UpdateAgentState(kAgent, 1);  // the record; its first question finds no link
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (!AGI_GetAgentInformationByID(kAgent)) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const DWORD code = kCodes[data[0] % (sizeof kCodes / sizeof kCodes[0])];
  const bool zeroWord = data[1] & 1;
  data += 2;
  size -= 2;
  VAC_AGENT_COMMAND_INFORMATION* rec = FuzzAgentRecord(code, data, size);
  if (zeroWord) memset(rec->abArguments, 0, 4);
  AGI_MESSAGE_def message = {0, kAgent, rec};
  int keep = 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_Action(&message, &keep);
  // A long-text reply's owner runs on "tAGI_Jobs": here, at once, too.
  if (code == AGI_CMD_LT_SCRIPT_REPLY) AGI_S_ActivateLTScriptReply(&message);
  // The next input finds the agent emptied and waiting for its name again:
  // discovery of a disconnected agent empties its lists.
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(kAgent);
  __atomic_store_n(&a->flConnected, 0u, __ATOMIC_RELAXED);
  memset(&a->sValidInformationFlags, 0, sizeof a->sValidInformationFlags);
  AGI_S_UpdateAgentInformation(kAgent);
  memset(&a->sValidInformationFlags, 0, sizeof a->sValidInformationFlags);
  __atomic_store_n(&a->flConnected, 1u, __ATOMIC_RELAXED);
  DAS_S_RemovePhysicalDisksByAgentID(kAgent);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  AGI_S_FreeCommand(rec);
  return 0;
}
