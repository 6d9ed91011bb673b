// The command record's pools, its entry into the executor, and the replies
// on either link: records (the three strings each followed by a zero byte)
// and raw data from the session's reply buffer.
#include "admin/KzCli.h"

#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/TraceThrottle.h"

#include <chrono>
#include <cstring>
#include <vector>

static TRACE_THROTTLE_def s_sLateTrace;

MEM_POOL_def KZCLI_IF_sAgentsCommandsBufferMemoryPool;
MEM_POOL_def KZCLI_IF_sAgentCommandsMemoryPool;
DWORD KZCLI_IF_dwCommandCounter = 0;
static VOK_AGENT_INFO_def s_sFirstCliInstance;
VOK_AGENT_INFO_def* KZ_CLI_psVokAgentInfo = &s_sFirstCliInstance;
VOK_AGENT_SETTINGS_def KZ_CLI_sLinkSettings = {0, VOK_AGENT_KZCLI_DEFAULT_PORT, VOK_AGENT_KZCLI_DEFAULT_INTERNAL_PORT, 0};

static bool s_flPoolsCreated = false;

int KZCLI_IF_S_Init(void) {
  if (s_flPoolsCreated) return 1;
  if (!MEM_S_CreateMEMPool(&KZCLI_IF_sAgentsCommandsBufferMemoryPool, KZCLI_BUFFER_CHUNK_SIZE, KZCLI_POOL_GROWTH,
                           KZCLI_POOL_GROWTH, "KZCLI_IF_sAgentsCommandsBufferMemoryPool")) {
    EVENT_LOG_TRACE(18, INI, "KZCLI_IF_S_Init: Could not create KZCLI_IF_sAgentsCommandsBufferMemoryPool.\n");
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&KZCLI_IF_sAgentCommandsMemoryPool, sizeof(KZCLI_RECORD_CHUNK_def), KZCLI_POOL_GROWTH,
                           KZCLI_POOL_GROWTH, "KZCLI_IF_sAgentCommandsMemoryPool")) {
    EVENT_LOG_TRACE(18, INI, "ORI_S_Init: Could not create KZCLI_IF_sAgentCommandsMemoryPool.\n");
    return 0;
  }
  s_flPoolsCreated = true;
  return 1;
}

DWORD KZCLI_IF_NextCounter(void) {
  const DWORD c = KZCLI_IF_dwCommandCounter;
  KZCLI_IF_dwCommandCounter = c + 1 >= 0xFFFFFFFFu ? 0 : c + 1;
  return c;
}

int KZCLI_C_ReceiveCommand(DWORD dwConnection, const BYTE* pbBytes, DWORD dwLength, DWORD dwLinkKind) {
  if (!pbBytes || dwLength < KZCLI_RECORD_LENGTH || dwLength > KZCLI_RECORD_LENGTH + KZCLI_MAX_DATA_LENGTH) {
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_C_ReceiveCommand: Command to long, sorry \n");
    return 0;
  }
  BYTE* buffer = nullptr;
  if (dwLength > KZCLI_RECORD_LENGTH) {
    buffer = static_cast<BYTE*>(MEM_S_GetChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool));
    if (!buffer) {
      EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_C_ReceiveCommand: Sorry, cant get psCommandBuffer \n");
      return 0;
    }
    const DWORD n = dwLength - KZCLI_RECORD_LENGTH;
    memcpy(buffer, &n, sizeof n);
    memcpy(buffer + sizeof n, pbBytes + KZCLI_RECORD_LENGTH, n);
  }
  auto* record = static_cast<KZCLI_RECORD_CHUNK_def*>(MEM_S_GetChunk(&KZCLI_IF_sAgentCommandsMemoryPool));
  if (!record) {
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_C_ReceiveCommand: Sorry can't allocate psAgentCommand\n");
    if (buffer) MEM_S_FreeChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool, buffer);
    return 0;
  }
  memcpy(&record->sRecord, pbBytes, KZCLI_RECORD_LENGTH);
  record->pbBuffer = buffer;
  record->sRecord.dwConnection.set(dwConnection);
  // The message only carries the command into the executor; it is never posted.
  KZCLI_MESSAGE_def message = {0, dwConnection, dwLinkKind, record};
  KZCLI_QueLM_Exec_Command(&message, 1);
  return 1;
}

// The command-line link's hook: the node's ID is the connection.
static int KZCLI_C_ReceiveCommandHook(VOK_AGENT_SERVER_INFO_def* psNode, const BYTE* pbData, DWORD dwLength) {
  return KZCLI_C_ReceiveCommand(psNode->dwID, pbData, dwLength, KZCLI_LINK_CLI);
}

static int KZCLI_C_SendCommandReplyHook(ULONG_PTR hOwner, VOK_AGENT_SERVER_INFO_def*) {
  return KZCLI_C_SendCommandReply(reinterpret_cast<KZCLI_RECORD_CHUNK_def*>(hOwner));
}

int KZCLI_C_SendCommandReply(KZCLI_RECORD_CHUNK_def* psRecord) {
  if (!psRecord) return 1;
  int r = 1;
  if (psRecord->pbBuffer && !MEM_S_FreeChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool, psRecord->pbBuffer)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_C_SendCommandReply: can't free KZCLI_IF_sAgentsCommandsBufferMemoryPool \n");
    r = 0;
  }
  if (!MEM_S_FreeChunk(&KZCLI_IF_sAgentCommandsMemoryPool, psRecord)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "AGI_PostAgentCommand: can't free KZCLI_IF_sAgentCommandsMemoryPool \n");
    r = 0;
  }
  return r;
}

int KZCLI_IF_NotifyQueLM(VOK_AGENT_SERVER_INFO_def* psNode, int iConnected) {
  if (!psNode) return 0;
  const DWORD address = psNode->sAddress.sin_addr.s_addr;
  const WORD port = psNode->sAddress.sin_port;
  if (iConnected) {
    if (!AddNewJavaClientInfo(address, port, 1)) {
      EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_IF_NotifyQueLM: Couldn't create JavaClient Info\n");
      return 0;
    }
    return 1;
  }
  // Queued fragments read the session's reply buffer: they go first.
  VOK_AGENT_S_CleanServerMessages(psNode->psInstance, psNode);
  KZ_AGENT_S_DeleteJavaClientInfoByIPPort(address, port, 1);
  return 1;
}

// Closes the command-line connections that did not log on within the logon
// time (a connection without a session counts from its last packet). On the
// link's cyclic thread, which alone closes its sockets; at most twice a second.
static void KZCLI_IF_CloseLateLogons(void) {
  static QWORD s_qwLastMs = 0;  // only the command-line link's cyclic thread runs this
  const QWORD now = static_cast<QWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  const DWORD logonMs = KZ_AGENT_dwLogonTimeoutMs;
  if (!logonMs || now - s_qwLastMs < 500) return;
  s_qwLastMs = now;
  VOK_AGENT_INFO_def* inst = &KZ_CLI_sVokAgentInfo;
  if (!inst->hServerInListSemaphore) return;
  std::vector<VOK_AGENT_SERVER_INFO_def*> late;
  M_SemaphoreTake(inst->hServerInListSemaphore);
  for (LIST_ENTRY* e = inst->sNodeList.Flink; e != &inst->sNodeList; e = e->Flink) {
    VOK_AGENT_SERVER_INFO_def* node = CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
    if (__atomic_load_n(&node->flConnected, __ATOMIC_ACQUIRE)) late.push_back(node);
  }
  M_SemaphoreGive(inst->hServerInListSemaphore);
  for (VOK_AGENT_SERVER_INFO_def* node : late) {
    QWORD since = node->qwIdleSinceMs;
    const int logged = KZ_AGENT_S_IsJavaClientLoggedOn(node->sAddress.sin_addr.s_addr, node->sAddress.sin_port, &since);
    if (logged == 1 || now - since < logonMs) continue;
    ++KZ_AGENT_dwLogonTimeouts;
    const BYTE* ip = reinterpret_cast<const BYTE*>(&node->sAddress.sin_addr.s_addr);
    TRACE_THROTTLED(s_sLateTrace, node->sAddress.sin_addr.s_addr, 12, KZ_CLI,
                    "KZCLI: [%d.%d.%d.%d] did not log on within %u ms; disconnected\n", ip[0], ip[1], ip[2], ip[3],
                    logonMs);
    VOK_AGENT_CloseConnection(inst, node);
  }
}

void KZCLI_IF_SetLinkHooks(void) {
  VOK_AGENT_HOOKS_def& hooks = KZ_CLI_sVokAgentInfo.sHooks;
  memset(&hooks, 0, sizeof hooks);
  hooks.pfnReceiveCommand = KZCLI_C_ReceiveCommandHook;
  hooks.pfnSendCommandReply = KZCLI_C_SendCommandReplyHook;
  hooks.pfnUpdatePeerState = KZCLI_IF_NotifyQueLM;
  hooks.pfnHandleZombieTransactions = KZCLI_IF_CloseLateLogons;
}

int KZCLI_IF_Command_Send(DWORD dwConnection, const KZCLI_STRINGS_def* psStrings, DWORD dwCommand, DWORD dwLinkKind) {
  BYTE* buffer = static_cast<BYTE*>(MEM_S_GetChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool));
  if (!buffer) {
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_IF_Send_Command: sorry, can't allocate command buffer \n");
    return 0;
  }
  memset(buffer, 0, KZCLI_BUFFER_CHUNK_SIZE);
  BYTE parameters[28] = {};
  BYTE* data = buffer + sizeof(DWORD);
  DWORD offset = 0;
  for (int i = 0; i < 3; ++i) {
    const char* text = psStrings ? psStrings->pszString[i] : nullptr;
    if (!text) continue;
    const DWORD n = psStrings->adwLength[i];
    if (static_cast<QWORD>(offset) + n + 1 > KZCLI_MAX_DATA_LENGTH) {
      EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_IF_Send_Command: Command is too long \n");
      MEM_S_FreeChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool, buffer);
      return 0;
    }
    StoreLe32(parameters + 8 * i, offset);
    StoreLe32(parameters + 8 * i + 4, n);
    memcpy(data + offset, text, n);
    data[offset + n] = 0;
    offset += n + 1;
  }
  StoreLe32(parameters + 24, static_cast<DWORD>(psStrings ? psStrings->iInteger : 0));
  memcpy(buffer, &offset, sizeof offset);
  KZCLI_IF_PostCommand(dwConnection, dwCommand, parameters, buffer, dwLinkKind);
  MEM_S_FreeChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool, buffer);
  return 1;
}

int KZCLI_IF_PostCommand(DWORD dwConnection, DWORD dwCommand, const BYTE* pbParameters, BYTE* pbBuffer,
                         DWORD dwLinkKind) {
  auto* record = static_cast<KZCLI_RECORD_CHUNK_def*>(MEM_S_GetChunk(&KZCLI_IF_sAgentCommandsMemoryPool));
  if (!record) {
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_PostCommand: Sorry can't allocate psAgentCommand\n");
    return 0;
  }
  memset(record, 0, sizeof *record);
  const DWORD counter = KZCLI_IF_NextCounter();
  record->sRecord.dwCounter.set(counter);
  // The reference a client sees: the reply's own number (addresses do not fit 32 bits).
  record->sRecord.dwTag.set(counter);
  record->sRecord.dwConnection.set(dwConnection);
  record->sRecord.dwCommand.set(dwCommand);
  memcpy(&record->sRecord.dwOffset1, pbParameters, 28);
  DWORD dataLength = 0;
  if (pbBuffer) memcpy(&dataLength, pbBuffer, sizeof dataLength);
  if (dataLength > KZCLI_MAX_DATA_LENGTH) dataLength = KZCLI_MAX_DATA_LENGTH;
  static BYTE s_abOut[KZCLI_RECORD_LENGTH + KZCLI_MAX_DATA_LENGTH];  // under the commands lock
  memcpy(s_abOut, &record->sRecord, KZCLI_RECORD_LENGTH);
  if (dataLength) memcpy(s_abOut + KZCLI_RECORD_LENGTH, pbBuffer + sizeof(DWORD), dataLength);
  const DWORD total = KZCLI_RECORD_LENGTH + dataLength;
  int sent = 0;
  for (int attempt = 0; attempt < KZCLI_SEND_TRIES && !sent; ++attempt) {
    if (dwLinkKind == KZCLI_LINK_GUI) {
      sent = KZ_AGENT_S_Send(dwConnection, total, s_abOut);
    } else {
      VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_S_GetNodeByID(&KZ_CLI_sVokAgentInfo, dwConnection);
      // The link copies the bytes into its queue: nothing of ours stays held.
      sent = node ? VOK_AGENT_S_SendCommands(&KZ_CLI_sVokAgentInfo, 0, VOK_AGENT_PAYLOAD_COMMAND,
                                             VOK_AGENT_COMMAND_MARKER, total, s_abOut, node, counter)
                  : 0;
    }
    if (!sent && attempt + 1 < KZCLI_SEND_TRIES) SleepEx(KZCLI_SEND_RETRY_MS, TRUE);
  }
  if (!sent) EVENT_LOG_TRACE(18, KZ_CLI, "Sorry, can't KZCLI_SendCommand 0x%x.\n", static_cast<unsigned>(dwCommand));
  MEM_S_FreeChunk(&KZCLI_IF_sAgentCommandsMemoryPool, record);
  return sent ? 1 : 0;
}

int KZCLI_IF_Buffer_Send(const BYTE* pbBuffer, DWORD dwLength, DWORD dwConnection, DWORD dwLinkKind) {
  if (dwLinkKind == KZCLI_LINK_GUI) return KZ_AGENT_S_Send(dwConnection, dwLength, pbBuffer);
  VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_S_GetNodeByID(&KZ_CLI_sVokAgentInfo, dwConnection);
  if (!node) return 0;
  return VOK_AGENT_S_SendChunks(&KZ_CLI_sVokAgentInfo, pbBuffer, VOK_AGENT_CHUNK_SOURCE_BUFFER, KZCLI_IF_NextCounter(),
                                VOK_AGENT_MAX_FRAGMENT_LENGTH, 0, dwLength, node);
}
