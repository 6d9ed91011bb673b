// Packets of the agent link: assembly of incoming packets from reads,
// acknowledgement, duplicate dropping and delivery, and the numbering and
// framing of outgoing packets.
#include "agents/VokAgentInternal.h"
#include "foundation/Crc32.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>

// Turns the bytes of a read into packets, acts on them, and frames the node's pending message for
// the socket. VOK_AGENT_GetData copies read bytes into abIncomingPacket until header and body are
// whole, and VOK_AGENT_ProccessData then works on that buffer, so it needs a complete packet. The
// two directions meet in the node: the number of the last accepted data packet goes out as the
// acknowledgement field of the next frame, and the peer's acknowledgement field frees
// psPendingMessage. hSentMessageSemaphore guards the pending message in both directions.
DWORD VOK_AGENT_PayloadType(const VOK_AGENT_SEND_MESSAGE_def* psMessage) {
  if (!psMessage || psMessage->eAgentCmd != VOK_AGENT_CMD_DATA) return 0;
  return LoadBe32(psMessage->abBody);
}

// Stops at the first complete packet, so bytes of the next one can remain between dwReadPosition
// and dwReadBytes for a later call. dwAssembledBytes is not cleared here: it must be reset before
// the next packet, or the next call with bytes left copies nothing and reports the same packet
// complete again.
int VOK_AGENT_GetData(VOK_AGENT_SERVER_INFO_def* psNode) {
  while (psNode->dwReadPosition < psNode->dwReadBytes) {
    DWORD available = psNode->dwReadBytes - psNode->dwReadPosition;
    const BYTE* from = psNode->abReadBuffer + psNode->dwReadPosition;
    if (psNode->dwAssembledBytes < VOK_AGENT_dwHeaderLength) {
      DWORD take = VOK_AGENT_dwHeaderLength - psNode->dwAssembledBytes;
      if (take > available) take = available;
      memcpy(psNode->abIncomingPacket + psNode->dwAssembledBytes, from, take);
      psNode->dwAssembledBytes += take;
      psNode->dwReadPosition += take;
      if (psNode->dwAssembledBytes < VOK_AGENT_dwHeaderLength) return VOK_AGENT_ASSEMBLY_MORE;
      DWORD length = LoadBe32(psNode->abIncomingPacket + 4);
      // The length is the peer's word, so it is bounded before any body byte is copied; the sum
      // and the copy below rely on this bound, also when a later read continues the packet.
      if (length > VOK_AGENT_MAX_BODY_LENGTH) {
        VOK_AGENT_NODE_TRACE(psNode, 18, "Agent disconnected after packet length error");
        return VOK_AGENT_ASSEMBLY_ERROR;
      }
      // Without this a packet with no body whose header ends the read would leave the loop as MORE
      // and wait for the next read.
      if (length == 0) return VOK_AGENT_ASSEMBLY_COMPLETE;
      continue;
    }
    // The length is taken again from the stored header, since a body may span several calls. With
    // a body of 100 bytes of which 40 are in, 60 are missing; if the read holds 25, those are
    // copied and the result is MORE.
    DWORD total = VOK_AGENT_dwHeaderLength + LoadBe32(psNode->abIncomingPacket + 4);
    DWORD take = total - psNode->dwAssembledBytes;
    if (take > available) take = available;
    memcpy(psNode->abIncomingPacket + psNode->dwAssembledBytes, from, take);
    psNode->dwAssembledBytes += take;
    psNode->dwReadPosition += take;
    if (psNode->dwAssembledBytes == total) return VOK_AGENT_ASSEMBLY_COMPLETE;
  }
  return VOK_AGENT_ASSEMBLY_MORE;
}

// The owner of an acknowledged pending packet is told, and the packet freed.
// Under hSentMessageSemaphore.
static void VOK_AGENT_AcknowledgePending(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  // The pending message must not be null; VOK_AGENT_ProccessData tests it before the call.
  VOK_AGENT_SEND_MESSAGE_def* pending = psNode->psPendingMessage;
  const DWORD payload = VOK_AGENT_PayloadType(pending);
  const VOK_AGENT_HOOKS_def& hooks = psInstance->sHooks;
  VOK_AGENT_VACOMM(psInstance, "Packet %u acknowledged by [%d.%d.%d.%d]\n", pending->dwSendNumber,
                   VOK_AGENT_NODE_IP(psNode));
  if (payload == VOK_AGENT_PAYLOAD_COMMAND) {
    // A reply that fails is only logged: the peer has the packet, so it is freed all the same.
    if (hooks.pfnSendCommandReply && !hooks.pfnSendCommandReply(pending->hOwner, psNode))
      EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_SendMessages: can't VAC_C_SendCommandReply [%d]\n",
                      static_cast<int>(pending->dwCommandNumber));
  } else if (payload == VOK_AGENT_PAYLOAD_CHUNK && psInstance->dwPeerType == VOK_AGENT_PEER_AGENT) {
    // Either test marks the last fragment. With fragments of 1000, a buffer of 2500 ends with a
    // short one of 500 bytes, while one of 2000 ends with a full fragment whose position has
    // reached the end.
    const int last = pending->dwChunkDataBytes < pending->dwChunkFragmentLength ||
                     pending->dwChunkPosition >= pending->dwChunkEnd;
    if (last && hooks.pfnSendBufferReply) hooks.pfnSendBufferReply(static_cast<DWORD>(pending->hOwner), psNode);
  }
  // Clearing the pointer lets the node take its next message, see VOK_AGENT_S_CheckMessage.
  psNode->psPendingMessage = nullptr;
  psNode->dwNackCount = 0;
  psNode->qwAcknowledgedAtMs = VOK_AGENT_NowMs();
  VOK_AGENT_FreeMessage(psInstance, pending);
}

// A command payload: checked, then handed to the owner. 1, or 0 for a bad one.
static int VOK_AGENT_GetCommand(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode,
                                const BYTE* pbPayload, DWORD dwPayloadBytes) {
  // Must come first: the reads at offsets 8 and 12 and the subtraction below need a whole command
  // header.
  if (dwPayloadBytes < VOK_AGENT_dwCommandLength) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Command: Message shorter than its header (%u bytes)\n", dwPayloadBytes);
    return 0;
  }
  const DWORD n = LoadBe32(pbPayload + 8);
  if (n >= VOK_AGENT_COMMAND_DATA_LIMIT) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Command: Message length exceeds maximum limit");
    return 0;
  }
  if (n > dwPayloadBytes - VOK_AGENT_dwCommandLength) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Command: Message length %u exceeds the %u bytes of its packet\n", n,
                    dwPayloadBytes - VOK_AGENT_dwCommandLength);
    return 0;
  }
  const BYTE* data = pbPayload + VOK_AGENT_dwCommandLength;
  // The check sum covers the data only. For an empty command the sender stores 0 and the field is
  // not looked at here.
  if (n != 0 && CalcHashValueWithLength(data, 0xFFFFFFFFu, n) != LoadBe32(pbPayload + 12)) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Command: Message check sum failed");
    return 0;
  }
  // A refusal by the owner is logged but the packet still counts as good, so its number is
  // accepted and acknowledged; a 0 here would make the whole packet fail.
  if (psInstance->sHooks.pfnReceiveCommand && !psInstance->sHooks.pfnReceiveCommand(psNode, data, n))
    VOK_AGENT_NODE_TRACE(psNode, 18, "VOK_AGENT_GetCommand: Message operation failed");
  return 1;
}

// A chunk fragment: checked, then handed to the buffer layer on the agent
// instance. 1, or 0 for a bad one.
static int VOK_AGENT_GetChunk(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode,
                              const BYTE* pbPayload, DWORD dwPayloadBytes, DWORD dwDataBytes) {
  if (dwPayloadBytes < VOK_AGENT_CHUNK_HEADER_LENGTH) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Chunk: Message shorter than its header (%u bytes)\n", dwPayloadBytes);
    return 0;
  }
  // dwDataBytes comes from the payload header, so it is held against the bytes that really came
  // before the check sum reads them.
  if (dwDataBytes > dwPayloadBytes - VOK_AGENT_CHUNK_HEADER_LENGTH) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Chunk: Message length %u exceeds the %u bytes of its packet\n", dwDataBytes,
                    dwPayloadBytes - VOK_AGENT_CHUNK_HEADER_LENGTH);
    return 0;
  }
  const DWORD chunkID = LoadBe32(pbPayload);
  psNode->dwLastChunkIDReceived = chunkID;
  const BYTE* data = pbPayload + VOK_AGENT_CHUNK_HEADER_LENGTH;
  if (dwDataBytes != 0 && CalcHashValueWithLength(data, 0xFFFFFFFFu, dwDataBytes) != LoadBe32(pbPayload + 8)) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Chunk: Message check sum failed");
    return 0;
  }
  if (psInstance->dwPeerType == VOK_AGENT_PEER_AGENT && psInstance->sHooks.pfnReceiveBuffer)
    psInstance->sHooks.pfnReceiveBuffer(psNode, chunkID, data, dwDataBytes);
  return 1;
}

// The body of a new data packet. 1, or 0 when it is bad.
static int VOK_AGENT_ParseData(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode, const BYTE* pbBody,
                               DWORD dwLength) {
  // Covers both reads of the payload header, the type at 0 and the length at 4.
  if (dwLength < VOK_AGENT_PAYLOAD_HEADER_LENGTH) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Data packet of %u bytes has no payload header\n", dwLength);
    return 0;
  }
  const DWORD type = LoadBe32(pbBody);
  const BYTE* payload = pbBody + VOK_AGENT_PAYLOAD_HEADER_LENGTH;
  const DWORD payloadBytes = dwLength - VOK_AGENT_PAYLOAD_HEADER_LENGTH;
  switch (type) {
    case VOK_AGENT_PAYLOAD_COMMAND:
      return VOK_AGENT_GetCommand(psInstance, psNode, payload, payloadBytes);
    case VOK_AGENT_PAYLOAD_CHUNK:
      return VOK_AGENT_GetChunk(psInstance, psNode, payload, payloadBytes, LoadBe32(pbBody + 4));
    // A chunk descriptor has no case here: it is the local queue form of a buffer, which
    // VOK_AGENT_SendChunk turns into a fragment before it is written.
    default:
      VOK_AGENT_NODE_TRACE(psNode, 18, "Dispatch mistake 0x0x%x", type);
      return 0;
  }
}

// The acknowledgement is handled before the body, so it counts even when the data that came with
// it turns out bad.
DWORD VOK_AGENT_ProccessData(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  const BYTE* packet = psNode->abIncomingPacket;
  const DWORD type = LoadBe32(packet);
  const DWORD length = LoadBe32(packet + 4);
  const DWORD received = LoadBe32(packet + 8);
  const DWORD number = LoadBe32(packet + 12);
  VOK_AGENT_VACOMM(psInstance, "Got packet type %u length %u acknowledging %u numbered %u from [%d.%d.%d.%d]\n",
                   type, length, received, number, VOK_AGENT_NODE_IP(psNode));

  // 1. Acknowledgement. A peer reports 0 until it has accepted a packet of
  // ours on this connection, so 0 acknowledges only after it named one.
  if (type != VOK_AGENT_CMD_NACK) {
    M_SemaphoreTake(psNode->hSentMessageSemaphore);
    VOK_AGENT_SEND_MESSAGE_def* pending = psNode->psPendingMessage;
    if (received != 0) psNode->flPeerNamedOurNumber = 1;
    // Acknowledgements are cumulative: pending number 7 is settled by 7 or 9, not by 6. The order
    // holds across the wrap, so pending 0xFFFFFFFE is settled by 0. A message still without a
    // number has not been through VOK_AGENT_Send and cannot be meant.
    if (pending && pending->dwSendNumber != VOK_AGENT_NO_NUMBER && psNode->flPeerNamedOurNumber &&
        !VOK_AGENT_IsNumberAfter(pending->dwSendNumber, received))
      VOK_AGENT_AcknowledgePending(psInstance, psNode);
    M_SemaphoreGive(psNode->hSentMessageSemaphore);
  }

  // 2. A new data packet is parsed and delivered; a duplicate is only answered.
  if (type == VOK_AGENT_CMD_DATA) {
    // The first data packet of a connection is accepted whatever its number. After that only a
    // later number is new: with 5 accepted last, 5 and 4 are duplicates, while 6 and also 8 are
    // delivered.
    if (!psNode->flAcceptedOnConnection || VOK_AGENT_IsNumberAfter(number, psNode->dwLastAcceptedNumber)) {
      if (!VOK_AGENT_ParseData(psInstance, psNode, packet + VOK_AGENT_dwHeaderLength, length))
        return VOK_AGENT_PROCESS_FAILURE;
      // Recorded only after the body was parsed, because VOK_AGENT_Send reports this number to the
      // peer as received.
      psNode->dwLastAcceptedNumber = number;
      psNode->flAcceptedOnConnection = 1;
    } else {
      VOK_AGENT_VACOMM(psInstance, "Duplicate packet %u (last accepted %u)\n", number, psNode->dwLastAcceptedNumber);
    }
  }
  if (type == 0) return VOK_AGENT_PROCESS_FAILURE;
  return type;
}

// Header and body of the pending message as one frame; returns its length.
static DWORD VOK_AGENT_BuildFrame(const VOK_AGENT_SEND_MESSAGE_def* psMessage, BYTE* pbFrame) {
  StoreBe32(pbFrame, psMessage->eAgentCmd);
  StoreBe32(pbFrame + 4, psMessage->dwLength);
  StoreBe32(pbFrame + 8, psMessage->dwRecievedNumber);
  StoreBe32(pbFrame + 12, psMessage->dwSendNumber);
  DWORD body = psMessage->dwLength <= VOK_AGENT_MAX_BODY_LENGTH ? psMessage->dwLength : VOK_AGENT_MAX_BODY_LENGTH;
  memcpy(pbFrame + VOK_AGENT_dwHeaderLength, psMessage->abBody, body);
  return VOK_AGENT_dwHeaderLength + body;
}

int VOK_AGENT_Send(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psNode->flConnected) {
    EVENT_LOG_TRACE(12, VOK_Agent, "Trying to send to a disconnected server");
    return VOK_AGENT_SEND_FAILED;
  }
  // The frame buffer belongs to the instance, not to the node, so two sends of one instance must
  // not overlap.
  BYTE* frame = psInstance->abSendFrame;
  M_SemaphoreTake(psNode->hSentMessageSemaphore);
  VOK_AGENT_SEND_MESSAGE_def* message = psNode->psPendingMessage;
  if (!message) {
    M_SemaphoreGive(psNode->hSentMessageSemaphore);
    return VOK_AGENT_SEND_DONE;
  }
  // Refreshed on every attempt, so a packet sent again carries the newest acknowledgement and its
  // frame has to be built anew.
  message->dwRecievedNumber = psNode->dwLastAcceptedNumber;
  // A message is numbered once and keeps its number when sent again, which lets the peer recognise
  // a duplicate. Only data advances the counter: after data packet 5 a control packet also carries
  // 5, and the next data packet gets 6.
  if (message->dwSendNumber == VOK_AGENT_NO_NUMBER) {
    if (message->eAgentCmd == VOK_AGENT_CMD_DATA) psNode->dwSendCounter = VOK_AGENT_NextNumber(psNode->dwSendCounter);
    message->dwSendNumber = psNode->dwSendCounter;
  }
  const DWORD total = VOK_AGENT_BuildFrame(message, frame);
  VOK_AGENT_VACOMM(psInstance, "Sending packet type %u length %u acknowledging %u numbered %u to [%d.%d.%d.%d]\n",
                   message->eAgentCmd, message->dwLength, message->dwRecievedNumber, message->dwSendNumber,
                   VOK_AGENT_NODE_IP(psNode));
  DWORD sent = 0;
  int failures = 0;
  int result = VOK_AGENT_SEND_DONE;
  while (sent < total) {
    ssize_t r = send(psNode->iSocket, frame + sent, total - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<DWORD>(r);
      continue;
    }
    const int lastFailed = r < 0;
    if (lastFailed && errno == EINTR) continue;
    // One failure per frame is forgiven, if the socket becomes writable within three seconds;
    // progress in between does not renew the allowance. An interrupted call is not counted. The
    // node's semaphore stays held during this wait.
    if (failures++ == 0 && VOK_AGENT_SelectOnSend(psInstance, psNode, 3, 0) == 2) continue;
    VOK_AGENT_COMM_ERROR(psNode->sAddress.sin_addr.s_addr, "send");
    EVENT_LOG_TRACE(18, VOK_Agent, "Server disconnected after send error");
    // A frame cut short cannot be sent again on the same connection.
    result = lastFailed || sent > 0 ? VOK_AGENT_SEND_FAILED : VOK_AGENT_SEND_BUSY;
    break;
  }
  M_SemaphoreGive(psNode->hSentMessageSemaphore);
  if (sent) PERFMON_S_UpdateCounter(psNode->dwID == 0 ? 6 : 4, static_cast<QWORD>(sent) * 8);
  return result;
}
