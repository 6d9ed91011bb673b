// Fuzz target of the agent link's receive path: arbitrary bytes arrive on a
// peer's connection, cut into reads at places the input chooses, and go
// through packet assembly, acknowledgement, duplicate dropping, payload
// checks, delivery and the peer state machine; every delivered command's
// record is converted from wire order, and the input's first bytes are
// converted as a record both ways.
//
// Input: byte 0 picks the peer type, bytes 1-2 seed the read sizes, the rest
// is the byte stream of the connection.
#include "agents/VacCommand.h"
#include "agents/VokAgentInternal.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQPriority.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>

static VOK_AGENT_INFO_def* s_instances[2];
static VOK_AGENT_SERVER_INFO_def* s_nodes[2];

static int ReceiveCommand(VOK_AGENT_SERVER_INFO_def*, const BYTE* data, DWORD n) {
  if (n < VAC_COMMAND_RECORD_SIZE) return 0;
  VAC_AGENT_COMMAND_INFORMATION record;
  memcpy(&record, data, sizeof record);
  VAC_S_SwapCommand(&record, VAC_SWAP_FROM_WIRE);
  return 1;
}

static int ReceiveBuffer(VOK_AGENT_SERVER_INFO_def*, DWORD, const BYTE* data, DWORD n) {
  volatile BYTE sum = 0;
  for (DWORD i = 0; i < n; ++i) sum += data[i];
  return 1;
}

static int SendCommandReply(ULONG_PTR, VOK_AGENT_SERVER_INFO_def*) { return 1; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MEM_S_Init();
  MSGQPRIORITY_S_Init();
  for (int t = 0; t < 2; ++t) {
    VOK_AGENT_INFO_def* inst = new VOK_AGENT_INFO_def{};
    inst->dwPeerType = static_cast<DWORD>(t);
    inst->sHooks.pfnReceiveCommand = ReceiveCommand;
    inst->sHooks.pfnReceiveBuffer = ReceiveBuffer;
    inst->sHooks.pfnSendCommandReply = SendCommandReply;
    if (!VOK_AGENT_CreateInstanceObjects(inst, t ? "fuzzKZC" : "fuzzVA")) __builtin_trap();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);
    s_nodes[t] = VOK_AGENT_StartAgentServerInfoNode(inst, -1, &address);
    if (!s_nodes[t]) __builtin_trap();
    s_instances[t] = inst;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int t = data[0] & 1;
  VOK_AGENT_INFO_def* inst = s_instances[t];
  VOK_AGENT_SERVER_INFO_def* node = s_nodes[t];
  uint32_t seed = (static_cast<uint32_t>(data[1]) << 8) | data[2];
  data += 3;
  size -= 3;

  // A fresh connection: nothing assembled, nothing accepted, handshaken.
  VOK_AGENT_S_CleanServerMessages(inst, node);
  while (!IsListEmpty(&node->sSpoolList)) {
    LIST_ENTRY* e = RemoveHeadList(&node->sSpoolList);
    VOK_AGENT_FreeMessage(inst, CONTAINING_RECORD(e, VOK_AGENT_SEND_MESSAGE_def, sSpoolEntry));
  }
  MSGQPRIORITY_S_EmptyPriority(inst->psSendQueue, VOK_AGENT_PRIORITY_CONTROL);
  node->flConnected = 1;
  node->flHandshaken = 1;
  node->iSocket = -1;
  node->eState = VOK_AGENT_STATE_RECEIVE;
  node->dwAssembledBytes = node->dwReadBytes = node->dwReadPosition = 0;
  node->dwLastAcceptedNumber = 0;
  node->flAcceptedOnConnection = node->flPeerNamedOurNumber = 0;
  node->dwNackCount = node->dwSilentCycles = 0;
  inst->iConnectedPeers = 1;

  // A pending data packet, so that acknowledgements and NACKs have one.
  const BYTE command[4] = {1, 2, 3, 4};
  VOK_AGENT_S_SendCommands(inst, 1, 10, 1, sizeof command, command, node, VOK_AGENT_NO_NUMBER);
  auto* pending = static_cast<VOK_AGENT_SEND_MESSAGE_def*>(
      MSGQPRIORITY_S_GetNextValidMessage(inst->psSendQueue, 0, node->dwID));
  if (pending) {
    pending->dwSendNumber = seed & 3;
    node->psPendingMessage = pending;
  }

  size_t offset = 0;
  while (offset < size && node->flConnected) {
    seed = seed * 1103515245u + 12345u;
    size_t piece = 1 + (seed >> 16) % VOK_AGENT_MAX_READ_LENGTH;
    if (seed & 0x100) piece = 1 + (seed >> 20) % 64;
    if (piece > size - offset) piece = size - offset;
    memcpy(node->abReadBuffer, data + offset, piece);
    offset += piece;
    node->dwReadBytes = static_cast<DWORD>(piece);
    node->dwReadPosition = 0;
    switch (VOK_AGENT_GetData(node)) {
      case VOK_AGENT_ASSEMBLY_ERROR:
        node->eState = VOK_AGENT_STATE_DISCONNECT;
        break;
      case VOK_AGENT_ASSEMBLY_COMPLETE:
        node->eState = VOK_AGENT_STATE_PROCESS;
        break;
      default:
        node->eState = VOK_AGENT_STATE_RECEIVE;
        break;
    }
    // The cycle: the state machine, and a pending packet written (here: kept).
    VOK_AGENT_HandleServer(inst, node);
    if (node->eState == VOK_AGENT_STATE_SEND_PENDING) node->eState = VOK_AGENT_STATE_RECEIVE;
    while (node->flConnected && node->eState == VOK_AGENT_STATE_RECEIVE && node->dwReadPosition < node->dwReadBytes) {
      VOK_AGENT_HandleServer(inst, node);
      if (node->eState == VOK_AGENT_STATE_SEND_PENDING) node->eState = VOK_AGENT_STATE_RECEIVE;
    }
  }
  if (node->flConnected) {
    node->eState = VOK_AGENT_STATE_DISCONNECT;
    VOK_AGENT_HandleServer(inst, node);
  }

  // The record conversion on raw bytes: from the wire and back restores
  // them, and a code outside the table leaves them untouched.
  if (size >= VAC_COMMAND_RECORD_SIZE) {
    VAC_AGENT_COMMAND_INFORMATION record;
    memcpy(&record, data, sizeof record);
    if (VAC_S_SwapCommand(&record, VAC_SWAP_FROM_WIRE)) {
      if (!VAC_S_SwapCommand(&record, VAC_SWAP_TO_WIRE)) __builtin_trap();
    }
    if (memcmp(&record, data, sizeof record) != 0) __builtin_trap();
  }
  return 0;
}
