// The command record's pools, its entry into the executor, and the replies
// on either link: records (the three strings each followed by a zero byte)
// and raw data from the session's reply buffer (copied first on the
// command-line link, which sends it in fragments as the client takes them).
#include "admin/KzCli.h"

#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/TraceThrottle.h"

#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

static TRACE_THROTTLE_def s_sLateTrace;

MEM_POOL_def KZCLI_IF_sAgentsCommandsBufferMemoryPool;
MEM_POOL_def KZCLI_IF_sAgentCommandsMemoryPool;
DWORD KZCLI_IF_dwCommandCounter = 0;
static VOK_AGENT_INFO_def s_sFirstCliInstance;
VOK_AGENT_INFO_def* KZ_CLI_psVokAgentInfo = &s_sFirstCliInstance;
VOK_AGENT_SETTINGS_def KZ_CLI_sLinkSettings = {0, VOK_AGENT_KZCLI_DEFAULT_PORT, VOK_AGENT_KZCLI_DEFAULT_INTERNAL_PORT, 0};

static bool s_flPoolsCreated = false;

// A data reply on the command-line link, copied out of the session's reply
// buffer. The link builds its fragments one at a time, each when the client
// has acknowledged the one before, reading the copy through the hold hook;
// the copy goes once its last fragment is built, or with its connection.
struct KZCLI_REPLY_COPY_def {
  DWORD dwConnection;
  DWORD dwChunkID;
  DWORD dwLength;
  DWORD dwFragments;  // the fragments it goes in; an empty reply goes in one
  DWORD dwBuilt;      // fragments built so far
  std::unique_ptr<BYTE[]> pbData;  // at least one byte: the link refuses a null buffer
};
// Taken by the hold hook and given back by the release hook, so a copy stays
// while its fragment is built. Inside the link's hSentMessageSemaphore.
static std::mutex s_sReplyCopiesLock;  // guards s_sReplyCopies and s_qwReplyCopyBytes
static std::list<KZCLI_REPLY_COPY_def> s_sReplyCopies;
static QWORD s_qwReplyCopyBytes = 0;

QWORD KZCLI_IF_S_ReplyCopyBytes(void) {
  std::lock_guard<std::mutex> g(s_sReplyCopiesLock);
  return s_qwReplyCopyBytes;
}

// Drops the copies of one connection, or all with null. Under the lock.
static void KZCLI_IF_DropReplyCopiesLocked(const DWORD* pdwConnection) {
  for (auto it = s_sReplyCopies.begin(); it != s_sReplyCopies.end();) {
    if (pdwConnection && it->dwConnection != *pdwConnection) {
      ++it;
      continue;
    }
    s_qwReplyCopyBytes -= it->dwLength;
    it = s_sReplyCopies.erase(it);
  }
}

static void KZCLI_IF_DropReplyCopies(const DWORD* pdwConnection) {
  std::lock_guard<std::mutex> g(s_sReplyCopiesLock);
  KZCLI_IF_DropReplyCopiesLocked(pdwConnection);
}

// The link's hold hook: 1, with the lock held until the release, when the
// chunk's copy is still here and holds dwEnd bytes.
static int KZCLI_IF_HoldReplyCopy(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbBuffer, DWORD dwEnd,
                                  void** ppHold) {
  if (!psNode || !ppHold) return 0;
  s_sReplyCopiesLock.lock();
  for (KZCLI_REPLY_COPY_def& c : s_sReplyCopies) {
    if (c.dwChunkID != dwChunkID || c.dwConnection != psNode->dwID || c.pbData.get() != pbBuffer || dwEnd > c.dwLength)
      continue;
    ++c.dwBuilt;
    *ppHold = &c;
    return 1;
  }
  s_sReplyCopiesLock.unlock();
  EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI: reply %u to connection %u is gone before it was sent\n",
                  static_cast<unsigned>(dwChunkID), static_cast<unsigned>(psNode->dwID));
  return 0;
}

// The release hook: the fragment is built; after the last one the copy goes.
static void KZCLI_IF_ReleaseReplyCopy(void* pHold) {
  auto* held = static_cast<KZCLI_REPLY_COPY_def*>(pHold);
  if (held && held->dwBuilt >= held->dwFragments) {
    for (auto it = s_sReplyCopies.begin(); it != s_sReplyCopies.end(); ++it)
      if (&*it == held) {
        s_qwReplyCopyBytes -= it->dwLength;
        s_sReplyCopies.erase(it);
        break;
      }
  }
  s_sReplyCopiesLock.unlock();
}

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
    KZCLI_IF_DropReplyCopies(&psNode->dwID);
    if (!AddNewJavaClientInfo(address, port, 1)) {
      EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_IF_NotifyQueLM: Couldn't create JavaClient Info\n");
      return 0;
    }
    return 1;
  }
  // Queued fragments read the reply copies: they go first.
  VOK_AGENT_S_CleanServerMessages(psNode->psInstance, psNode);
  KZCLI_IF_DropReplyCopies(&psNode->dwID);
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
  hooks.pfnHoldChunkBuffer = KZCLI_IF_HoldReplyCopy;
  hooks.pfnReleaseChunkBuffer = KZCLI_IF_ReleaseReplyCopy;
  // A new instance: the connections of the one before are gone.
  KZCLI_IF_DropReplyCopies(nullptr);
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
  if (!node || (dwLength && !pbBuffer)) return 0;
  const DWORD chunk = KZCLI_IF_NextCounter();
  const BYTE* copy = nullptr;
  {
    std::lock_guard<std::mutex> g(s_sReplyCopiesLock);
    QWORD waiting = 0;
    for (const KZCLI_REPLY_COPY_def& c : s_sReplyCopies)
      if (c.dwConnection == dwConnection) waiting += c.dwLength;
    if (waiting + dwLength > KZCLI_REPLY_COPY_CLIENT_LIMIT ||
        s_qwReplyCopyBytes + dwLength > KZCLI_REPLY_COPY_TOTAL_LIMIT) {
      const BYTE* ip = reinterpret_cast<const BYTE*>(&node->sAddress.sin_addr.s_addr);
      EVENT_LOG_TRACE(18, KZ_CLI,
                      "KZCLI: [%d.%d.%d.%d] has %llu bytes of replies waiting unsent; a reply of %u bytes is dropped\n",
                      ip[0], ip[1], ip[2], ip[3], static_cast<unsigned long long>(waiting),
                      static_cast<unsigned>(dwLength));
      return 0;
    }
    KZCLI_REPLY_COPY_def c;
    c.dwConnection = dwConnection;
    c.dwChunkID = chunk;
    c.dwLength = dwLength;
    c.dwFragments = dwLength ? (dwLength + VOK_AGENT_MAX_FRAGMENT_LENGTH - 1) / VOK_AGENT_MAX_FRAGMENT_LENGTH : 1;
    c.dwBuilt = 0;
    c.pbData.reset(new BYTE[dwLength ? dwLength : 1]);
    if (dwLength) memcpy(c.pbData.get(), pbBuffer, dwLength);
    copy = c.pbData.get();
    s_qwReplyCopyBytes += dwLength;
    s_sReplyCopies.push_back(std::move(c));
  }
  if (VOK_AGENT_S_SendChunks(&KZ_CLI_sVokAgentInfo, copy, VOK_AGENT_CHUNK_SOURCE_BUFFER, chunk,
                             VOK_AGENT_MAX_FRAGMENT_LENGTH, 0, dwLength, node))
    return 1;
  std::lock_guard<std::mutex> g(s_sReplyCopiesLock);
  for (auto it = s_sReplyCopies.begin(); it != s_sReplyCopies.end(); ++it)
    if (it->dwChunkID == chunk && it->dwConnection == dwConnection) {
      s_qwReplyCopyBytes -= it->dwLength;
      s_sReplyCopies.erase(it);
      break;
    }
  return 0;
}
