// The buffer callbacks of preserved sectors from an agent and the hand-over
// of the finished data record to the copy-on-write synchroniser.
//
// While a transfer runs, the data record's qwWriteStart is the next sector
// expected and qwWriteLength the sectors still expected; its chunks are
// chained newest first and put in sector order when the record is taken.
// The handle in a command record's slot is taken back only when this file
// issued it for that very record: the slot's bytes come from the agent and
// may hold anything.
#include "cow/CowData.h"

#include "agents/AgiInternal.h"
#include "cow/AgiCowData.h"
#include "cow/CowSync.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {
std::mutex& g_handlesLock = *new std::mutex;
// Handles issued for data records, with the command record that holds each.
std::unordered_map<DWORD, const void*>& g_handles = *new std::unordered_map<DWORD, const void*>;  // under g_handlesLock

DWORD NewDataHandle(COW_DATA* psData, const void* pvRecord) {
  const DWORD h = AGI_S_NewHandle(psData);
  if (!h) return 0;
  std::lock_guard<std::mutex> g(g_handlesLock);
  g_handles[h] = pvRecord;
  return h;
}

// The data record of the record's slot, or null; with take, the handle is
// given back and the slot cleared.
COW_DATA* DataOfRecord(VAC_AGENT_COMMAND_INFORMATION* psRecord, bool take) {
  if (!psRecord) return nullptr;
  const DWORD h = psRecord->hExtraBuffer.get();
  {
    std::lock_guard<std::mutex> g(g_handlesLock);
    auto it = g_handles.find(h);
    if (it == g_handles.end() || it->second != psRecord) return nullptr;
    if (take) g_handles.erase(it);
  }
  if (!take) return static_cast<COW_DATA*>(AGI_S_ResolveHandle(h));
  psRecord->hExtraBuffer.set(0);
  return static_cast<COW_DATA*>(AGI_S_ReleaseHandle(h));
}

// Chains a new chunk for the record's next sector and hands it out; 0 when
// no chunk can be had.
int NextChunk(COW_DATA* psData, AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize) {
  auto* c = msCOWSectorMemPool.hLock ? static_cast<COW_SECTOR_CHUNK_def*>(MEM_S_GetChunk(&msCOWSectorMemPool)) : nullptr;
  if (!c) return 0;
  memset(c, 0, sizeof *c);
  c->qwSector = psData->qwWriteStart++;
  --psData->qwWriteLength;
  c->psNext = psData->psSectorChunks;
  psData->psSectorChunks = c;
  psNext->pfnNext = AGI_COWDataGetNextSector;
  *ppbBuffer = c->abData;
  *pdwSize = AGI_COW_SECTOR_BYTES;
  return 1;
}

bool IsDataCommand(const VAC_AGENT_COMMAND_INFORMATION* psRecord) {
  return psRecord->dwCommandCode.get() == AGI_COW_DATA_COMMAND &&
         VAC_S_GetArgument32(psRecord, 0) == AGI_COW_DATA_SUB_CODE;
}
}  // namespace

int AGI_COWDataCreateCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  if (pbFirstBuffer) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetFirstFunc: previous buffer received\n");
    return 0;
  }
  auto* record = static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  if (!record) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetFirstFunc: error in memory allocation (%d)\n", 1);
    return 0;
  }
  memset(record, 0, sizeof *record);
  psNext->pfnNext = AGI_COWDataGetCtrlBlock;
  *ppbBuffer = reinterpret_cast<BYTE*>(record);
  *pdwSize = VAC_COMMAND_RECORD_SIZE;
  return 1;
}

int AGI_COWDataGetCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbFirstBuffer);
  if (!record) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: no previous buffer\n");
    return 0;
  }
  // The slot's bytes came from the agent: they are no handle of ours.
  record->hExtraBuffer.set(0);
  if (!VAC_S_SwapCommand(record, VAC_SWAP_FROM_WIRE)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: error in VAC-Swap\n");
    return 0;
  }
  if (!IsDataCommand(record)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: invalid parameter (%d)\n", 1);
    return 0;
  }
  // A first chunk is taken at once, so at least one sector must come.
  const DWORD sectors = VAC_S_GetArgument32(record, 28);
  if (sectors == 0 || sectors > AGI_COW_DATA_MAX_SECTORS) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: invalid number of sectors [%u] for job [%d]\n", sectors,
                    static_cast<int>(VAC_S_GetArgument32(record, 4)));
    return 0;
  }
  COW_DATA* data = msCOWDataMemPool.hLock ? GetNewCOWData() : nullptr;
  if (!data) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: error in memory allocation (%d)\n", 1);
    return 0;
  }
  data->eType = COW_QUELM_AGENT_DATA_TYPE;
  data->dwJobID = VAC_S_GetArgument32(record, 4);
  data->dwID = VAC_S_GetArgument32(record, 8);
  data->dwDisk = VAC_S_GetArgument32(record, 12);
  data->dwAnsweredReadID = VAC_S_GetArgument32(record, 16);
  data->qwStartSector = VAC_S_GetArgument64(record, 20);
  data->qwLengthInSectors = sectors;
  data->qwWriteStart = data->qwStartSector;
  data->qwWriteLength = sectors;
  const DWORD handle = NewDataHandle(data, record);
  if (!handle) {
    ReleaseCOWData(data);
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: error in memory allocation (%d)\n", 2);
    return 0;
  }
  record->hExtraBuffer.set(handle);
  if (!NextChunk(data, psNext, ppbBuffer, pdwSize)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetCtrlBlock: error in memory allocation (%d)\n", 3);
    return 0;  // the data record goes with the record when the transfer is dropped
  }
  return 1;
}

int AGI_COWDataGetNextSector(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbFirstBuffer);
  COW_DATA* data = DataOfRecord(record, false);
  if (!data) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetNextSector: invalid parameter (%d)\n", 2);
    return 0;
  }
  if (!IsDataCommand(record)) EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetNextSector: invalid parameter (%d)\n", 1);
  if (data->qwWriteLength == 0) {
    VAC_S_SwapCommand(record, VAC_SWAP_TO_WIRE);
    psNext->pfnNext = nullptr;
    *ppbBuffer = pbFirstBuffer;
    *pdwSize = 0;
    return 1;
  }
  if (!NextChunk(data, psNext, ppbBuffer, pdwSize)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataGetNextSector: error in memory allocation (%d)\n", 1);
    return 0;
  }
  return 1;
}

COW_DATA* AGI_COWDataTakeCompleted(VAC_AGENT_COMMAND_INFORMATION* psRecord) {
  COW_DATA* data = DataOfRecord(psRecord, false);
  if (!data || data->qwWriteLength != 0) return nullptr;
  data = DataOfRecord(psRecord, true);
  COW_SECTOR_CHUNK_def* ordered = nullptr;
  for (COW_SECTOR_CHUNK_def* c = data->psSectorChunks; c;) {
    COW_SECTOR_CHUNK_def* next = c->psNext;
    c->psNext = ordered;
    ordered = c;
    c = next;
  }
  data->psSectorChunks = ordered;
  return data;
}

int AGI_COWDataReleaseRecordData(VAC_AGENT_COMMAND_INFORMATION* psRecord) {
  COW_DATA* data = DataOfRecord(psRecord, true);
  if (!data) return 0;
  AGI_ReleaseCOWMemory(data);
  return 1;
}

void AGI_COWDataAbandon(BYTE* pbFirstBuffer) {
  if (!pbFirstBuffer) return;
  AGI_COWDataReleaseRecordData(reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbFirstBuffer));
  if (!MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, pbFirstBuffer))
    EVENT_LOG_TRACE(12, AGI, "AGI_COWDataAbandon: Can't MEM_S_FreeChunk of AGI_sAgentCommandsMemoryPool\n");
}

int AGI_COWDataDeliver(DWORD dwAgentID, COW_DATA* psData) {
  if (!psData) return 0;
  if (!AGI_COW_S_TakeAccept(dwAgentID, psData->dwJobID, psData->dwAnsweredReadID)) {
    EVENT_LOG_TRACE(8, AGI,
                    "AGI_COWDataAvailable: data of job [%d] for read [0x%x] from agent [%d] refused: no accept was "
                    "sent to it\n",
                    static_cast<int>(psData->dwJobID), psData->dwAnsweredReadID, static_cast<int>(dwAgentID));
    AGI_ReleaseCOWMemory(psData);
    return 0;
  }
  psData->dwAgent = dwAgentID;
  if (!COW_SYNC_S_AddMessage(COW_AGENT_DATA_MESSAGE, psData, 0, 0)) {
    AGI_ReleaseCOWMemory(psData);
    return 0;
  }
  return 1;
}
