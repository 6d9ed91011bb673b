// The getters of an agent copy-on-write transaction's buffers and its data
// object. Called on the disk data channel's receive thread with the channel
// lock held.
#include "cow/CowData.h"

#include "agents/AgiInternal.h"
#include "service/EventLog.h"

#include <cstdlib>
#include <cstring>

int AGI_COWDataCreateCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  if (pbFirstBuffer) return 0;
  auto* record = static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  if (!record) {
    EVENT_LOG_TRACE(12, AGI, "AGI_COWDataCreateCtrlBlock: Could not allocate chunk from AGI_sAgentCommandsMemoryPool\n");
    return 0;
  }
  memset(record, 0, sizeof *record);
  psNext->pfnNext = AGI_COWDataGetCtrlBlock;
  *ppbBuffer = reinterpret_cast<BYTE*>(record);
  *pdwSize = VAC_COMMAND_RECORD_SIZE;
  return 1;
}

// A new data buffer at the end of the object; 0 past the limit.
static int AGI_COWDataAddBuffer(AGI_COW_DATA_def* psData, BYTE** ppbBuffer, DWORD* pdwSize) {
  if (psData->dwBuffers >= AGI_COW_DATA_MAX_BUFFERS) {
    EVENT_LOG_TRACE(12, AGI, "AGI_COWDataGetDataBuffer: transaction of job [%d] passed %u buffers\n",
                    static_cast<int>(psData->dwJobID), AGI_COW_DATA_MAX_BUFFERS);
    return 0;
  }
  BYTE* b = static_cast<BYTE*>(calloc(1, AGI_COW_DATA_BUFFER_SIZE));
  if (!b) return 0;
  psData->apbBuffers[psData->dwBuffers++] = b;
  *ppbBuffer = b;
  *pdwSize = AGI_COW_DATA_BUFFER_SIZE;
  return 1;
}

int AGI_COWDataGetCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbFirstBuffer);
  if (!record || !VAC_S_SwapCommand(record, VAC_SWAP_FROM_WIRE)) {
    EVENT_LOG_TRACE(12, AGI, "AGI_COWDataGetCtrlBlock: error in VAC-Swap\n");
    return 0;
  }
  if (record->dwCommandCode.get() != AGI_COW_DATA_COMMAND ||
      VAC_S_GetArgument32(record, 0) != AGI_COW_DATA_SUB_CODE) {
    EVENT_LOG_TRACE(12, AGI, "AGI_COWDataGetCtrlBlock: invalid command [0x%x] sub-code [%u]\n",
                    record->dwCommandCode.get(), VAC_S_GetArgument32(record, 0));
    return 0;
  }
  auto* data = static_cast<AGI_COW_DATA_def*>(calloc(1, sizeof(AGI_COW_DATA_def)));
  if (!data) return 0;
  data->dwJobID = VAC_S_GetArgument32(record, 4);
  data->dwCowID = VAC_S_GetArgument32(record, 8);
  memcpy(&data->sCommand, record, sizeof *record);
  const DWORD handle = AGI_S_NewHandle(data);
  if (!handle || !AGI_COWDataAddBuffer(data, ppbBuffer, pdwSize)) {
    if (handle) AGI_S_ReleaseHandle(handle);
    AGI_COWDataFree(data);
    return 0;
  }
  record->hExtraBuffer.set(handle);
  psNext->pfnNext = AGI_COWDataGetDataBuffer;
  return 1;
}

int AGI_COWDataGetDataBuffer(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbFirstBuffer);
  auto* data = record ? static_cast<AGI_COW_DATA_def*>(AGI_S_ResolveHandle(record->hExtraBuffer.get())) : nullptr;
  if (!data || !AGI_COWDataAddBuffer(data, ppbBuffer, pdwSize)) return 0;
  psNext->pfnNext = AGI_COWDataGetDataBuffer;
  return 1;
}

AGI_COW_DATA_def* AGI_COWDataTakeObject(BYTE* pbFirstBuffer) {
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbFirstBuffer);
  if (!record) return nullptr;
  const DWORD handle = record->hExtraBuffer.get();
  record->hExtraBuffer.set(0);
  return handle ? static_cast<AGI_COW_DATA_def*>(AGI_S_ReleaseHandle(handle)) : nullptr;
}

void AGI_COWDataFree(AGI_COW_DATA_def* psData) {
  if (!psData) return;
  for (DWORD i = 0; i < psData->dwBuffers; ++i) free(psData->apbBuffers[i]);
  free(psData);
}

void AGI_COWDataAbandon(BYTE* pbFirstBuffer) {
  if (!pbFirstBuffer) return;
  AGI_COWDataFree(AGI_COWDataTakeObject(pbFirstBuffer));
  if (!MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, pbFirstBuffer))
    EVENT_LOG_TRACE(12, DAS, "DAS_ReadBlockReply: Can't MEM_S_FreeChunk of AGI_sAgentCommandsMemoryPool\n");
}
