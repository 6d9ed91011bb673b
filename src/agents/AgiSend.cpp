// The agent interface's side of the agent link: records that arrive are
// copied onto "AGI_MSGQ"; records that leave are numbered, turned into wire
// order and queued, and released once the link has written (or the agent
// acknowledged) them.
#include "agents/AGI.h"
#include "agents/AgiInternal.h"

#include "foundation/RelaxedCounter.h"
#include "foundation/EventLog.h"

#include <cstring>

// Record and extra bytes of the command being sent; under the post-command lock.
static BYTE s_abPayload[VAC_COMMAND_RECORD_SIZE + AGI_EXTRA_BUFFER_DATA_SIZE];

// Copies the received bytes into pooled chunks and posts them as a message, so the caller's buffer
// is not needed after the return. Each failure gives back what was taken up to that point.
int VAC_C_ReceiveCommand(VOK_AGENT_SERVER_INFO_def* psNode, const BYTE* pbData, DWORD dwLength) {
  // A length equal to the record size is valid and means that no extra data came.
  if (!psNode || !pbData || dwLength < VAC_COMMAND_RECORD_SIZE ||
      dwLength > VAC_COMMAND_RECORD_SIZE + AGI_EXTRA_BUFFER_DATA_SIZE) {
    EVENT_LOG_TRACE(18, AGI, "VAC_C_ReceiveCommand: The command is too long\n");
    EVENT_LOG_TRACE(18, AGI, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  if (!AGI_sMessageQueue) return 0;
  AGI_EXTRA_BUFFER_def* extra = nullptr;
  DWORD hExtra = 0;
  const DWORD extraBytes = dwLength - VAC_COMMAND_RECORD_SIZE;
  if (extraBytes) {
    extra = static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
    if (!extra) {
      EVENT_LOG_TRACE(18, AGI, "VAC_C_ReceiveCommand: Can't allocate command additional buffer chunk\n");
      return 0;
    }
    extra->dwLength = extraBytes;
    memcpy(extra->bBufferData, pbData + VAC_COMMAND_RECORD_SIZE, extraBytes);
    // The record refers to its extra buffer by a handle and not by a pointer, so the buffer must
    // be registered before the record is filled.
    hExtra = AGI_S_NewHandle(extra);
    if (!hExtra) {
      AGI_S_FreeExtraBuffer(extra);
      return 0;
    }
  }
  AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sMessageQueue));
  if (!m) EVENT_LOG_TRACE(18, AGI, "VAC_C_ReceiveCommand: Can't allocate %s message \n", AGI_QUEUE_NAME);
  VAC_AGENT_COMMAND_INFORMATION* rec =
      m ? static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool)) : nullptr;
  if (m && !rec) EVENT_LOG_TRACE(18, AGI, "VAC_C_ReceiveCommand: Can't allocate command chunk\n");
  // A null record covers both failures, as it is not even requested without a message. The buffer
  // is reached through its handle, so the handle is released as well.
  if (!rec) {
    if (m) MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
    AGI_S_FreeExtraBuffer(static_cast<AGI_EXTRA_BUFFER_def*>(AGI_S_ReleaseHandle(hExtra)));
    return 0;
  }
  memcpy(rec, pbData, VAC_COMMAND_RECORD_SIZE);
  // Must follow the copy, which brings in whatever the agent had in this field. It is set even
  // when it is 0, so that a foreign value is not taken for one of our handles.
  rec->hExtraBuffer.set(hExtra);
  m->dwMessageNumber = AGI_dwMessageCounter++;
  // The sender is identified by its link node and not by anything in the record; the reply
  // handlers compare this ID with the agents of a job.
  m->dwAgentID = AGI_S_GetAgentIDOfNode(psNode);
  m->psCommand = rec;
  const int r = MSGQ_S_PostMessage(AGI_sMessageQueue, m, 0);
  if (!r) {
    MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
    AGI_S_FreeCommand(rec);
    EVENT_LOG_TRACE(18, AGI, "VAC_C_ReceiveCommand: Can't post message to %s\n", AGI_QUEUE_NAME);
    return 0;
  }
  // A result of 2 still means posted, so it is only traced and counts as success.
  if (r == 2)
    EVENT_LOG_TRACE(14, AGI,
                    "VAC_C_ReceiveCommand: The message was posted successfully but the space in %s is going to end up "
                    "soon\n",
                    AGI_QUEUE_NAME);
  return 1;
}

// The bytes to send are in pData. The record pointer goes along as the owner value, which
// VAC_C_SendCommandReply turns back into the record to free it.
int VAC_C_SendCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwAgentID, const void* pData, DWORD dwLength,
                      DWORD dwCommandNumber) {
  VOK_AGENT_SERVER_INFO_def* node = AGI_S_GetAgentNode(dwAgentID);
  if (!node) return 0;
  return VOK_AGENT_S_SendCommands(&VOK_AGENT_sVokAgentInfo, reinterpret_cast<ULONG_PTR>(psCommand),
                                  VOK_AGENT_PAYLOAD_COMMAND, VOK_AGENT_COMMAND_MARKER, dwLength, pData, node,
                                  dwCommandNumber);
}

// A record that was sent is in wire order: its sender's handle is ours.
static void AGI_FreeSentCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand) {
  AGI_S_ReleaseHandle(LoadBe32(&psCommand->hSenderHandle));
  AGI_S_FreeCommand(psCommand);
}

int VAC_C_SendCommandReply(ULONG_PTR hOwner, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!AGI_GetAgentInformationByID(AGI_S_GetAgentIDOfNode(psNode))) return 0;
  VAC_AGENT_COMMAND_INFORMATION* rec = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(hOwner);
  if (rec) AGI_FreeSentCommand(rec);
  return 1;
}

// Takes over psExtra on every path, so callers must not use or free it afterwards, even when 0 is
// returned. Up to the allocation of the record, failures free it directly; later it belongs to the
// record.
int AGI_PostAgentCommand(DWORD dwAgentID, DWORD dwCommandCode, const BYTE* pbArguments,
                         AGI_EXTRA_BUFFER_def* psExtra) {
  if (!AGI_hPostAgentCommandProtectionSemaphore) {
    AGI_S_FreeExtraBuffer(psExtra);
    return 0;
  }
  // Held until the command is handed to the link: it guards the command counter and the shared
  // s_abPayload, and keeps commands going out in the order of their numbers.
  M_SemaphoreTake(AGI_hPostAgentCommandProtectionSemaphore);
  AGI_AGENT_INFORMATION_def* agent = AGI_GetAgentInformationByID(dwAgentID);
  if (!agent) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PostAgentCommand: Could not find the agent by ID [%d]\n", static_cast<int>(dwAgentID));
    M_SemaphoreGive(AGI_hPostAgentCommandProtectionSemaphore);
    AGI_S_FreeExtraBuffer(psExtra);
    return 0;
  }
  if (!Ld(agent->flConnected)) {
    EVENT_LOG_TRACE(12, AGI, "AGI_PostAgentCommand: Could not send to a disconnected Brisko Client ID [%d], name [%s]\n",
                    static_cast<int>(dwAgentID), agent->szLogicName);
    M_SemaphoreGive(AGI_hPostAgentCommandProtectionSemaphore);
    AGI_S_FreeExtraBuffer(psExtra);
    return 0;
  }
  VAC_AGENT_COMMAND_INFORMATION* rec =
      static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  if (!rec) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PostAgentCommand: Could not allocate AGI_sAgentCommandsMemoryPool\n");
    M_SemaphoreGive(AGI_hPostAgentCommandProtectionSemaphore);
    AGI_S_FreeExtraBuffer(psExtra);
    return 0;
  }
  memset(rec, 0, sizeof *rec);
  const DWORD number = AGI_dwCommandCounter;
  // The last number is still used; the command after it gets 0.
  AGI_dwCommandCounter = number >= AGI_LAST_COMMAND_NUMBER ? 0 : number + 1;
  rec->dwCommandNumber.set(number);
  rec->hSenderHandle.set(AGI_S_NewHandle(rec));
  rec->dwCommandCode.set(dwCommandCode);
  // Copies the full argument block, so a non-null pbArguments must point to
  // VAC_COMMAND_ARGUMENTS_SIZE bytes, however few are in use.
  if (pbArguments) memcpy(rec->abArguments, pbArguments, VAC_COMMAND_ARGUMENTS_SIZE);
  DWORD extraBytes = 0;
  if (psExtra) {
    rec->hExtraBuffer.set(AGI_S_NewHandle(psExtra));
    // The cap keeps the copy below within s_abPayload.
    extraBytes = psExtra->dwLength > AGI_EXTRA_BUFFER_DATA_SIZE ? AGI_EXTRA_BUFFER_DATA_SIZE : psExtra->dwLength;
  }
  EVENT_LOG_PrintVAComm("AGI_Action: AGI: Posting command [%.4X] \n", dwCommandCode);
  // From here on the record's fields are in wire order, so the number and the extra length are
  // used from locals. The extra bytes are not swapped; whoever fills the buffer stores them as the
  // agent expects.
  VAC_S_SwapCommand(rec, VAC_SWAP_TO_WIRE);
  memcpy(s_abPayload, rec, VAC_COMMAND_RECORD_SIZE);
  if (extraBytes) memcpy(s_abPayload + VAC_COMMAND_RECORD_SIZE, psExtra->bBufferData, extraBytes);
  if (!VAC_C_SendCommand(rec, dwAgentID, s_abPayload, VAC_COMMAND_RECORD_SIZE + extraBytes, number)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_PostAgentCommand: Failed on VAC_C_SendCommand to Agent [%d]\n",
                    static_cast<int>(dwAgentID));
    AGI_FreeSentCommand(rec);
    M_SemaphoreGive(AGI_hPostAgentCommandProtectionSemaphore);
    return 0;
  }
  M_SemaphoreGive(AGI_hPostAgentCommandProtectionSemaphore);
  return 1;
}
