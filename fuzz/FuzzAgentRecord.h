// An agent command record as the fuzz targets of the agent interface's
// handlers feed it: the code and up to 778 argument bytes in wire order (as
// "tAGI" receives them), then the extra bytes (at most 16,384) in an extra
// buffer. The record comes from the interface's pool; AGI_S_FreeCommand
// gives both back.
#pragma once

#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "foundation/Endian.h"
#include "foundation/MemPool.h"

#include <cstdint>
#include <cstring>

inline VAC_AGENT_COMMAND_INFORMATION* FuzzAgentRecord(DWORD code, const uint8_t* data, size_t size) {
  auto* rec = static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  if (!rec) __builtin_trap();
  memset(rec, 0, sizeof *rec);
  const size_t args = size < VAC_COMMAND_ARGUMENTS_SIZE ? size : VAC_COMMAND_ARGUMENTS_SIZE;
  memcpy(rec->abArguments, data, args);
  StoreBe32(&rec->dwCommandCode, code);
  data += args;
  size -= args;
  if (size) {
    auto* extra = static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
    if (!extra) __builtin_trap();
    extra->dwLength = static_cast<DWORD>(size < AGI_EXTRA_BUFFER_DATA_SIZE ? size : AGI_EXTRA_BUFFER_DATA_SIZE);
    memcpy(extra->bBufferData, data, extra->dwLength);
    rec->hExtraBuffer.set(AGI_S_NewHandle(extra));
  }
  return rec;
}
