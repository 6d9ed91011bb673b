// Fuzz target of bitmap transfer from agents: arbitrary 0x5010, 0x5020 and
// 0x5030 records go to their handlers, and arbitrary chunk fragments to the
// buffer layer's receiving side, for one agent in the registry; records the
// buffer layer finishes are handled like the agent interface would.
//
// Input: a sequence of steps, each a byte picking the step (0x5010, 0x5020,
// 0x5030 or a fragment), two bytes of length, then that many bytes (the
// argument bytes in wire order, or the fragment).
#include "FuzzAgentRecord.h"
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/DAS.h"
#include "agents/Vab.h"
#include "foundation/Bitmap.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "service/Versions.h"

#include <cstdint>
#include <cstring>

static const DWORD kAgent = 1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MEM_S_Init() || !MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VERSION_S_Init())
    __builtin_trap();
  if (!DAS_S_Init() || !AGI_S_Init() || !VAB_S_Init()) __builtin_trap();
  // Records the buffer layer finishes stay queued for this thread.
  AGI_S_Stop();
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  VAC_C_UpdateAgentState(kAgent, 1);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (!AGI_GetAgentInformationByID(kAgent)) __builtin_trap();
  return 0;
}

static void Handle(VAC_AGENT_COMMAND_INFORMATION* rec) {
  if (!VAC_S_SwapCommand(rec, VAC_SWAP_FROM_WIRE)) return;
  switch (rec->dwCommandCode.get()) {
    case 0x5010:
      VAB_StartReceivingJobBitmap(kAgent, rec);
      break;
    case 0x5020:
      VAB_StartReceivingBitmap(kAgent, rec);
      break;
    case 0x5030:
      VAB_ReceiveSingleBitmap(kAgent, rec);
      break;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const DWORD kCodes[] = {0x5010, 0x5020, 0x5030};
  while (size >= 3) {
    const uint8_t step = data[0] % 4;
    size_t n = (size_t(data[1]) << 8) | data[2];
    data += 3;
    size -= 3;
    if (n > size) n = size;
    if (step < 3) {
      VAC_AGENT_COMMAND_INFORMATION* rec = FuzzAgentRecord(kCodes[step], data, n < 778 ? n : 778);
      Handle(rec);
      AGI_S_FreeCommand(rec);
    } else {
      VAB_ReceiveBuffer(kAgent, 7, data, static_cast<DWORD>(n));
      while (auto* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetMessage(AGI_sMessageQueue, 0))) {
        Handle(m->psCommand);
        AGI_S_FreeCommand(m->psCommand);
        MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
      }
    }
    data += n;
    size -= n;
  }
  // Nothing carries over: every holder and its bitmaps go.
  while (!IsListEmpty(&sBitmapsControlListHolders)) {
    auto* h = CONTAINING_RECORD(sBitmapsControlListHolders.Flink, BITMAP_CONTROL_LIST_HOLDER_def, sGlobalLink);
    BITMAP_S_DeleteBitmapInTransitionByJobID(h->dwJobID);
  }
  return 0;
}
