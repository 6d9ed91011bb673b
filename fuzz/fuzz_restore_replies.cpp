// Fuzz target of the restore road's readers: the disk layout text of a
// whole-disk restore, and the agent interface's handlers of the restore
// replies (unmount of a volume and of a disk's volumes, both permission
// forms, mount, the share list whose length word may pass its data) and of
// the log-purge result of a script reply. Each reply finds an open
// multi-message that awaits the agent, with no job and no disk restore
// behind it, so that the handlers run to their ends.
//
// Input: byte 0 picks the reader, then the layout text, or up to 778
// argument bytes in wire order followed by the extra bytes (at most 16,384).
#include "FuzzAgentRecord.h"
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/AgiRestore.h"
#include "agents/DAS.h"
#include "cow/COW.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "jobs/JOB.h"
#include "service/Versions.h"
#include "volumes/VMLayout.h"

#include <cstdint>
#include <cstring>
#include <vector>

static const DWORD kCodes[] = {0x1200, 0x1201, 0x1203, 0x9001, 0x8006, 0x8001};
static const DWORD kAgent = 1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MEM_S_Init() || !MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VERSION_S_Init())
    __builtin_trap();
  if (!DAS_S_Init() || !AGI_S_Init() || !JOB_S_InitAgentsInfoPool()) __builtin_trap();
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  VAC_C_UpdateAgentState(kAgent, 1);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BYTE pick = data[0];
  ++data;
  --size;
  if (pick % 8 == 7) {
    std::vector<VM_LAYOUT_PARTITION_def> parts;
    VM_ParseDiskLayoutText(reinterpret_cast<const char*>(data), static_cast<DWORD>(size), &parts);
    return 0;
  }
  const DWORD code = kCodes[pick % (sizeof kCodes / sizeof kCodes[0])];
  VAC_AGENT_COMMAND_INFORMATION* rec = FuzzAgentRecord(code, data, size);
  // An open request awaiting the agent, named by the reply unless bit 3 says otherwise.
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* m = AGI_S_GetMultiMessage();
  if (!m || !AGI_S_AddAgentToMultiMessage(m, kAgent)) __builtin_trap();
  const DWORD id = m->dwID;
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  if (!(pick & 8)) {
    const DWORD offset = code == 0x1203 ? 4 : 8;
    StoreBe32(rec->abArguments + offset, id);
  }
  AGI_MESSAGE_def message = {0, kAgent, rec};
  int keep = 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_Action(&message, &keep);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  if (AGI_MULTI_MESSAGE_def* left = AGI_S_FindMultiMessageByID(id)) AGI_S_FreeMultiMessage(left);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  AGI_S_FreeCommand(rec);
  return 0;
}
