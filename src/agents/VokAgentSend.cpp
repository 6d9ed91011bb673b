// The send queue and the input/output step of the agent link's cycle:
// queueing commands and buffers, the send loop that writes valid packets per
// peer, the splitting of buffers into fragments, and the poll() step that
// reads, assembles and writes pending packets.
#include "agents/VokAgentInternal.h"
#include "foundation/Crc32.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

// Carries messages from their callers to the peers' sockets and waits for what comes back.
// Commands and buffers become messages in one priority queue keyed by node ID, and each post
// writes a wake-up byte so that the poll in VOK_AGENT_Select returns. VOK_AGENT_SendMessages makes
// a message the node's single pending one and writes it; while one is pending,
// VOK_AGENT_S_CheckMessage lets no other go to that node. A buffer is queued as a descriptor, from
// which one fragment is cut per turn. VOK_AGENT_Select reads eState to choose what to poll a node
// for and sets it from the outcome.
VOK_AGENT_SEND_MESSAGE_def* VOK_AGENT_NewMessage(VOK_AGENT_INFO_def* psInstance) {
  MSGQPRIORITY_def* queue = psInstance->psSendQueue;
  if (!queue) return nullptr;
  BYTE* chunk = static_cast<BYTE*>(MEM_S_GetChunk(&queue->sPool));
  if (!chunk) {
    EVENT_LOG_TRACE(18, VOK_Agent, "Could not allocate new message");
    return nullptr;
  }
  // The pool's chunk starts with the queue's own header; the message lies behind it, and
  // VOK_AGENT_FreeMessage steps back by the same size.
  auto* message = reinterpret_cast<VOK_AGENT_SEND_MESSAGE_def*>(chunk + MSGQ_MESSAGE_HEADER_SIZE);
  // The body is written before it is read; only the fields need clearing.
  memset(message, 0, offsetof(VOK_AGENT_SEND_MESSAGE_def, abBody));
  // Zero is a real number after the counter wraps, so an unnumbered message needs its own mark;
  // VOK_AGENT_Send numbers only messages that carry it.
  message->dwSendNumber = VOK_AGENT_NO_NUMBER;
  message->dwCommandNumber = VOK_AGENT_NO_NUMBER;
  message->dwPriority = 0;
  message->hOwner = 0;
  message->psNode = nullptr;
  message->sSpoolEntry.Flink = message->sSpoolEntry.Blink = nullptr;
  message->flFromChunkDescriptor = 0;
  return message;
}

// The pointer must come from VOK_AGENT_NewMessage of the same instance, since the chunk's start is
// computed from it and goes back to that instance's pool.
void VOK_AGENT_FreeMessage(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SEND_MESSAGE_def* psMessage) {
  if (!psMessage) return;
  MEM_S_FreeChunk(&psInstance->psSendQueue->sPool, reinterpret_cast<BYTE*>(psMessage) - MSGQ_MESSAGE_HEADER_SIZE);
}

void VOK_AGENT_InternalSend(VOK_AGENT_INFO_def* psInstance) {
  if (!psInstance->flInternalSocketsCreated) return;
  // The flag is tested again under the semaphore, because the sockets can be closed between the
  // first test and the take. The send does not block, so a posting thread is not held up by a full
  // connection.
  M_SemaphoreTake(psInstance->hInternalSocketsSemaphore);
  if (psInstance->flInternalSocketsCreated && psInstance->sSendSocket >= 0) {
    // A full wake-up connection already holds wake-ups enough.
    if (send(psInstance->sSendSocket, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
        errno != EWOULDBLOCK)
      EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_InternalSend: error on sending X, Sock Error no. [%d]", errno);
  }
  M_SemaphoreGive(psInstance->hInternalSocketsSemaphore);
}

// Any priority other than control counts as data. A positive delta is added as it is, while any
// other value takes off exactly one.
void VOK_AGENT_CountQueued(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwPriority, int iDelta) {
  std::atomic<DWORD>& count = dwPriority == VOK_AGENT_PRIORITY_CONTROL ? psNode->dwQueuedControl : psNode->dwQueuedData;
  if (iDelta > 0) {
    count.fetch_add(static_cast<DWORD>(iDelta), std::memory_order_acq_rel);
    return;
  }
  // A count that a drop of the queue already cleared stays at 0.
  DWORD now = count.load(std::memory_order_acquire);
  // A plain subtraction would turn 0 into 0xFFFFFFFF. When another thread changes the count, the
  // failed exchange reloads it, and the loop ends as soon as it reads 0.
  while (now && !count.compare_exchange_weak(now, now - 1, std::memory_order_acq_rel)) {
  }
}

// The queue is emptied before the counts are cleared. A control message taken from the queue just
// before may still bring its -1 after the store of 0; VOK_AGENT_CountQueued then leaves the count
// at 0.
void VOK_AGENT_EmptyControlPackets(VOK_AGENT_INFO_def* psInstance) {
  MSGQPRIORITY_S_EmptyPriority(psInstance->psSendQueue, VOK_AGENT_PRIORITY_CONTROL);
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  for (LIST_ENTRY* e = psInstance->sNodeList.Flink; e != &psInstance->sNodeList; e = e->Flink)
    CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink)->dwQueuedControl.store(0, std::memory_order_release);
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
}

// Takes over the message, whose psNode must be set. After the call the caller must not touch it:
// on failure it is already freed, and on success the sending side may have written and freed it.
int VOK_AGENT_PostMessage(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SEND_MESSAGE_def* psMessage) {
  VOK_AGENT_SERVER_INFO_def* node = psMessage->psNode;
  // Counted before the post, because the message can be taken at once. Were it counted afterwards,
  // the -1 of the taker could meet a count of 0 and be lost, and the late +1 would then stay for
  // good.
  VOK_AGENT_CountQueued(node, psMessage->dwPriority, 1);
  if (!MSGQPRIORITY_S_PostMessage(psInstance->psSendQueue, psMessage->dwPriority, psMessage, node->dwID, 0)) {
    VOK_AGENT_CountQueued(node, psMessage->dwPriority, -1);
    EVENT_LOG_TRACE(18, VOK_Agent, "Failed to post the send message");
    VOK_AGENT_FreeMessage(psInstance, psMessage);
    return 0;
  }
  // The wake-up follows the post; the other way round, the byte could be read before the message
  // is in the queue, and the message would wait for the next cycle.
  VOK_AGENT_InternalSend(psInstance);
  return 1;
}

// The queueing step of commands and chunk descriptors: a data message with
// the payload header and the payload, posted at priority 1.
static int VOK_AGENT_QueueData(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwPayloadType,
                               const BYTE* pbHead, DWORD dwHeadBytes, const void* pData, DWORD dwDataBytes,
                               DWORD dwPayloadLengthField, ULONG_PTR hOwner, DWORD dwCommandNumber) {
  // The node's ID is its key in the queue. VOK_AGENT_SendMessages ends its loop on a key outside
  // this range, so such a message must not get in.
  if (psNode->dwID >= VOK_AGENT_QUEUE_KEYS) {
    EVENT_LOG_TRACE(18, VOK_Agent, "Failed to post the send message");
    return 0;
  }
  const DWORD body = VOK_AGENT_PAYLOAD_HEADER_LENGTH + dwHeadBytes + dwDataBytes;
  if (body > VOK_AGENT_MAX_BUILT_BODY_LENGTH) {
    EVENT_LOG_TRACE(18, VOK_Agent, "Failed to create the send message");
    return 0;
  }
  VOK_AGENT_SEND_MESSAGE_def* message = VOK_AGENT_NewMessage(psInstance);
  if (!message) return 0;
  message->eAgentCmd = VOK_AGENT_CMD_DATA;
  message->dwLength = body;
  StoreBe32(message->abBody, dwPayloadType);
  // For a command this is the length of its header and data. For a descriptor it is only
  // provisional: VOK_AGENT_SendChunk writes the data bytes of the fragment here.
  StoreBe32(message->abBody + 4, dwPayloadLengthField);
  memcpy(message->abBody + VOK_AGENT_PAYLOAD_HEADER_LENGTH, pbHead, dwHeadBytes);
  if (dwDataBytes) memcpy(message->abBody + VOK_AGENT_PAYLOAD_HEADER_LENGTH + dwHeadBytes, pData, dwDataBytes);
  // A new message starts at priority 0, that of control packets, so data has to be moved to its
  // own priority before the post.
  message->dwPriority = VOK_AGENT_PRIORITY_DATA;
  message->hOwner = hOwner;
  message->psNode = psNode;
  message->dwCommandNumber = dwCommandNumber;
  return VOK_AGENT_PostMessage(psInstance, message);
}

// Copies the data into the message, so pData need only live until the return. A result of 1 means
// queued, not written; hOwner comes back through pfnSendCommandReply, once the command is written
// or acknowledged.
int VOK_AGENT_S_SendCommands(VOK_AGENT_INFO_def* psInstance, ULONG_PTR hOwner, DWORD dwPayloadType, DWORD dwMarker,
                             DWORD dwLength, const void* pData, VOK_AGENT_SERVER_INFO_def* psNode,
                             DWORD dwCommandNumber) {
  if (!psNode) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_S_SendCommands: Invalid Server Information (null)");
    return 0;
  }
  if (!psInstance || !psInstance->psSendQueue) return 0;
  // The header is taken off the limit instead of being added to dwLength, so a huge length cannot
  // wrap round and pass.
  if (dwLength >= VOK_AGENT_COMMAND_SEND_LIMIT - VOK_AGENT_dwCommandLength || (dwLength && !pData)) return 0;
  // A number lower than the last one queued is only logged here, and the command is queued all the
  // same. With 8 queued last, 5 still goes in; VOK_AGENT_SendMessages makes the decision against
  // the last number sent.
  if (dwCommandNumber != VOK_AGENT_NO_NUMBER) {
    M_SemaphoreTake(psNode->hSentMessageSemaphore);
    const DWORD last = psNode->dwLastCommandNumberQueued;
    if (last != VOK_AGENT_NO_NUMBER && VOK_AGENT_IsNumberAfter(last, dwCommandNumber))
      EVENT_LOG_TRACE(12, VOK_Agent, "%%%%%%%%%%%%%%%%%%%%%%We are posting command %d instead of above %d",
                      static_cast<int>(dwCommandNumber), static_cast<int>(last));
    psNode->dwLastCommandNumberQueued = dwCommandNumber;
    M_SemaphoreGive(psNode->hSentMessageSemaphore);
  }
  BYTE head[VOK_AGENT_dwCommandLength];
  StoreBe32(head, dwPayloadType);
  StoreBe32(head + 4, dwMarker);
  StoreBe32(head + 8, dwLength);
  StoreBe32(head + 12, dwLength ? CalcHashValueWithLength(pData, 0xFFFFFFFFu, dwLength) : 0);
  return VOK_AGENT_QueueData(psInstance, psNode, VOK_AGENT_PAYLOAD_COMMAND, head, sizeof head, pData, dwLength,
                             VOK_AGENT_dwCommandLength + dwLength, hOwner, dwCommandNumber);
}

// Queues a descriptor that points at the buffer, not a copy of it, so the buffer must stay
// readable until its last fragment is cut. dwPosition and dwEnd are offsets into it;
// VOK_AGENT_SendChunk calls this again with a later dwPosition for the rest.
int VOK_AGENT_S_SendChunks(VOK_AGENT_INFO_def* psInstance, const void* pBuffer, DWORD dwSourceKind, DWORD dwChunkID,
                           DWORD dwFragmentLength, DWORD dwPosition, DWORD dwEnd, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!pBuffer || !psNode || !psInstance || !psInstance->psSendQueue) return 0;
  // A length of 0 or one above the maximum means the maximum, so a descriptor made here never has
  // an empty step and its fragments advance.
  if (dwFragmentLength == 0 || dwFragmentLength > VOK_AGENT_MAX_FRAGMENT_LENGTH)
    dwFragmentLength = VOK_AGENT_MAX_FRAGMENT_LENGTH;
  VOK_AGENT_CHUNK_DESCRIPTOR_def descriptor;
  memset(&descriptor, 0, sizeof descriptor);
  descriptor.dwSourceKind = dwSourceKind;
  descriptor.dwChunkID = dwChunkID;
  descriptor.dwFragmentLength = dwFragmentLength;
  descriptor.dwPosition = dwPosition;
  descriptor.dwEnd = dwEnd;
  descriptor.pbBuffer = static_cast<const BYTE*>(pBuffer);
  // The chunk ID travels as hOwner, which is how pfnOnBufferSent and pfnSendBufferReply later name
  // the buffer.
  return VOK_AGENT_QueueData(psInstance, psNode, VOK_AGENT_PAYLOAD_CHUNK_DESCRIPTOR,
                             reinterpret_cast<const BYTE*>(&descriptor), sizeof descriptor, nullptr, 0,
                             VOK_AGENT_dwChunkHeadLength, dwChunkID, VOK_AGENT_NO_NUMBER);
}

// The rule for when a message may go: its node is connected, has nothing pending, and has finished
// the handshake, unless the message is the hello itself. It does not take hSentMessageSemaphore,
// so the flag and the pointer are read atomically.
int VOK_AGENT_S_CheckMessage(void* pMessage) {
  auto* message = static_cast<VOK_AGENT_SEND_MESSAGE_def*>(pMessage);
  VOK_AGENT_SERVER_INFO_def* node = message ? message->psNode : nullptr;
  if (!node) return 0;
  if (!__atomic_load_n(&node->flConnected, __ATOMIC_ACQUIRE)) return 0;
  if (__atomic_load_n(&node->psPendingMessage, __ATOMIC_ACQUIRE)) return 0;
  return node->flHandshaken || message->eAgentCmd == VOK_AGENT_CMD_HELLO;
}

// Queues the rest of the buffer, then rewrites the pending chunk descriptor
// as its next fragment. 1 when a fragment is to be written, 0 when nothing is
// left to send, -1 when the rest could not be queued: the descriptor is then
// left as it was, and no fragment goes, since the peer would wait for ever
// for the rest of a buffer it got only in part. Under hSentMessageSemaphore.
static int VOK_AGENT_SendChunk(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode,
                               VOK_AGENT_SEND_MESSAGE_def* psMessage) {
  // Copied out first, because the fragment's headers and data are written over the very bytes that
  // hold the descriptor.
  VOK_AGENT_CHUNK_DESCRIPTOR_def d;
  memcpy(&d, psMessage->abBody + VOK_AGENT_PAYLOAD_HEADER_LENGTH, sizeof d);
  // An empty buffer goes as one empty last fragment, so that its peer,
  // which waits for the last fragment, is answered.
  if (d.dwPosition > d.dwEnd || (d.dwPosition == d.dwEnd && d.dwEnd != 0)) return 0;
  const DWORD length = d.dwFragmentLength;
  // For a buffer of 2500 bytes and fragments of 1000, the positions 0, 1000 and 2000 give 1000,
  // 1000 and 500 bytes. The last is shorter than a fragment, so nothing is queued after it.
  const DWORD n = d.dwEnd - d.dwPosition < length ? d.dwEnd - d.dwPosition : length;
  const DWORD next = d.dwPosition + n;
  const BYTE* data = d.pbBuffer + d.dwPosition;
  // The rest is queued while the descriptor is still intact, which is what allows the -1 to leave
  // it untouched. The caller holds hSentMessageSemaphore, so nothing on this queueing path may
  // take it; VOK_AGENT_S_SendChunks does not.
  if (n == length && next < d.dwEnd &&
      !VOK_AGENT_S_SendChunks(psInstance, d.pbBuffer, d.dwSourceKind, d.dwChunkID, length, next, d.dwEnd, psNode))
    return -1;
  memset(psMessage->abBody, 0, VOK_AGENT_PAYLOAD_HEADER_LENGTH + VOK_AGENT_CHUNK_HEADER_LENGTH);
  StoreBe32(psMessage->abBody, VOK_AGENT_PAYLOAD_CHUNK);
  StoreBe32(psMessage->abBody + 4, n);
  BYTE* head = psMessage->abBody + VOK_AGENT_PAYLOAD_HEADER_LENGTH;
  StoreBe32(head, d.dwChunkID);
  // The flag for the last fragment is little-endian, unlike the fields around it; peers depend on
  // this byte order.
  StoreLe32(head + 4, next >= d.dwEnd ? 1u : 0u);
  StoreBe32(head + 8, n ? CalcHashValueWithLength(data, 0xFFFFFFFFu, n) : 0);
  memcpy(head + VOK_AGENT_CHUNK_HEADER_LENGTH, data, n);
  psMessage->dwLength = VOK_AGENT_PAYLOAD_HEADER_LENGTH + VOK_AGENT_CHUNK_HEADER_LENGTH + n;
  // The descriptor is gone from the body now, so these fields keep what
  // VOK_AGENT_AcknowledgePending needs to tell whether this was the last fragment.
  psMessage->dwChunkPosition = next;
  psMessage->dwChunkFragmentLength = length;
  psMessage->dwChunkEnd = d.dwEnd;
  psMessage->dwChunkDataBytes = n;
  psMessage->flFromChunkDescriptor = 1;
  psNode->dwLastChunkIDSent = d.dwChunkID;
  return 1;
}

// Takes one message per turn, makes it the node's pending message, prepares it by payload type,
// writes it and sets eState from the result. The loop ends when no valid message is left, or, with
// the normal pacing, also when the chosen node is unknown or its socket cannot take data now. What
// is still queued waits for the next cycle.
void VOK_AGENT_SendMessages(VOK_AGENT_INFO_def* psInstance) {
  MSGQPRIORITY_def* queue = psInstance->psSendQueue;
  const int oldPacing = GEN_flCancelBugFix2008 != 0;
  const DWORD limit = oldPacing ? VOK_AGENT_SEND_BURST_OLD_PACING : VOK_AGENT_SEND_BURST;
  DWORD written = 0;
  // Every turn writes a packet or drops one, except when a peer's key shows a
  // valid message that is gone by the time it is taken; bound those turns.
  DWORD emptyTurns = 0;
  for (;;) {
    VOK_AGENT_SERVER_INFO_def* node = nullptr;
    VOK_AGENT_SEND_MESSAGE_def* message = nullptr;
    // The old pacing takes the next valid message directly, rotating over the keys, without first
    // testing whether the socket is writable. The other way picks the key first, so a message
    // leaves the queue only when its node can be written to.
    if (oldPacing) {
      message = static_cast<VOK_AGENT_SEND_MESSAGE_def*>(
          MSGQPRIORITY_S_GetNextValidMessage(queue, 0, MSGQPRIORITY_ROTATE_KEYS));
      if (!message) break;
      node = message->psNode;
    } else {
      DWORD key = MSGQPRIORITY_NO_KEY;
      if (!MSGQPRIORITY_S_GetNextKeyOfValidMessage(queue, &key) || key >= VOK_AGENT_QUEUE_KEYS) break;
      node = VOK_AGENT_S_GetNodeByID(psInstance, key);
      if (!node) {
        EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_SendMessages: Failed to find agent/server with ID [%d]\n",
                        static_cast<int>(key));
        break;
      }
      // One microsecond rounds down to a wait of 0, so this is a bare test. The message has not
      // been taken yet and stays in the queue. The counter keeps the log short: the line appears
      // at every 51st such failure.
      if (VOK_AGENT_SelectOnSend(psInstance, node, 0, 1) != 2) {
        if (++psInstance->iSendMessagesCounter > 50) {
          EVENT_LOG_TRACE(12, VOK_Agent,
                          "VOK_AGENT_SendMessages: VOK_AGENT_SelectOnSend failed, not sending the message\n");
          psInstance->iSendMessagesCounter = 0;
        }
        break;
      }
      message = static_cast<VOK_AGENT_SEND_MESSAGE_def*>(MSGQPRIORITY_S_GetNextValidMessage(queue, 0, key));
      if (!message) {
        EVENT_LOG_TRACE(12, VOK_Agent,
                        "VOK_AGENT_SendMessages: Failed MSGQPRIORITY_S_GetNextValidMessage for agent/server with ID "
                        "[%d], valid key but no message\n",
                        static_cast<int>(key));
        // The count runs over the whole call, not over consecutive turns.
        if (++emptyTurns > VOK_AGENT_QUEUE_KEYS) break;
        continue;
      }
    }

    // Matches the +1 of VOK_AGENT_PostMessage, now that the message has left the queue.
    VOK_AGENT_CountQueued(message->psNode, message->dwPriority, -1);
    M_SemaphoreTake(node->hSentMessageSemaphore);
    // From here on VOK_AGENT_S_CheckMessage refuses every other message of this node. The release
    // store pairs with its atomic load, which runs without the semaphore.
    __atomic_store_n(&node->psPendingMessage, message, __ATOMIC_RELEASE);
    int send = 1;
    const DWORD payload = VOK_AGENT_PayloadType(message);
    if (payload == VOK_AGENT_PAYLOAD_CHUNK_DESCRIPTOR) {
      VOK_AGENT_CHUNK_DESCRIPTOR_def d;
      memcpy(&d, message->abBody + VOK_AGENT_PAYLOAD_HEADER_LENGTH, sizeof d);
      // The buffer is read only while its owner vouches for it: the owner
      // may have given it back since the descriptor was queued.
      const VOK_AGENT_HOOKS_def& hooks = psInstance->sHooks;
      void* hold = nullptr;
      // With no hold hook set, only a null buffer is refused. dwEnd is passed along so the owner
      // can check the whole extent, not only the next fragment.
      if (!d.pbBuffer || (hooks.pfnHoldChunkBuffer &&
                          !hooks.pfnHoldChunkBuffer(node, d.dwChunkID, d.pbBuffer, d.dwEnd, &hold))) {
        EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_SendMessages - msg %d, send cancelled due to invalid pointer(%p)",
                        static_cast<int>(message->dwCommandNumber), static_cast<const void*>(d.pbBuffer));
        send = 0;
      } else {
        send = VOK_AGENT_SendChunk(psInstance, node, message);
        // The hold can end here because VOK_AGENT_SendChunk has copied the fragment into the
        // message; writing it, or writing it again later, no longer touches the buffer.
        if (hooks.pfnHoldChunkBuffer && hooks.pfnReleaseChunkBuffer) hooks.pfnReleaseChunkBuffer(hold);
      }
      if (send < 0) {
        // The queue is full: the buffer cannot go whole, so the peer is
        // dropped, which tells it and the buffer's owner that the transfer
        // failed. The untouched descriptor stays pending until the close.
        EVENT_LOG_TRACE(18, VOK_Agent,
                        "Disconnecting from [%d.%d.%d.%d] - the rest of buffer %u could not be queued\n",
                        VOK_AGENT_NODE_IP(node), static_cast<unsigned>(d.dwChunkID));
        M_SemaphoreGive(node->hSentMessageSemaphore);
        // The pending descriptor keeps further messages of this node from being valid, so the loop
        // goes on with the other nodes.
        node->eState = VOK_AGENT_STATE_DISCONNECT;
        continue;
      }
    } else if (payload == VOK_AGENT_PAYLOAD_COMMAND) {
      const DWORD number = message->dwCommandNumber;
      const DWORD last = node->dwLastCommandNumberSent;
      // Only a later number goes out: after 8, both 8 and 7 are dropped and 9 is sent. Commands
      // without a number skip the test.
      if (number != VOK_AGENT_NO_NUMBER && last != VOK_AGENT_NO_NUMBER && !VOK_AGENT_IsNumberAfter(number, last)) {
        EVENT_LOG_TRACE(12, VOK_Agent,
                        "&&&&&&&&&&&&&&&&&&&&&&&&&&We should send command %d and are sending command %d",
                        static_cast<int>(last), static_cast<int>(number));
        send = 0;
      }
      node->dwLastCommandNumberSent = number;
    }
    if (!send) {
      // The pointer is cleared before the message is freed, so the node never shows a message that
      // is back in the pool, and it can take its next one.
      __atomic_store_n(&node->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr), __ATOMIC_RELEASE);
      M_SemaphoreGive(node->hSentMessageSemaphore);
      VOK_AGENT_FreeMessage(psInstance, message);
      continue;
    }
    // Given back before the write, because VOK_AGENT_Send takes the same semaphore itself.
    M_SemaphoreGive(node->hSentMessageSemaphore);

    const int result = VOK_AGENT_Send(psInstance, node);
    if (result == VOK_AGENT_SEND_FAILED) {
      EVENT_LOG_TRACE(18, VOK_Agent, "Disconnecting from Server [%d.%d.%d.%d] - send failed", VOK_AGENT_NODE_IP(node));
      node->eState = VOK_AGENT_STATE_DISCONNECT;
    } else if (result == VOK_AGENT_SEND_BUSY) {
      node->eState = VOK_AGENT_STATE_WAIT;
    } else {
      node->eState = VOK_AGENT_STATE_RECEIVE;
      const DWORD before = written++;
      // Commands to an agent peer do not wait for their acknowledgement while the burst lasts: the
      // owner is answered at once and the message is freed, so the next one can follow. With a
      // limit of 3, the packets that find 0, 1 or 2 written before them are released this way. The
      // fourth stays pending until the peer acknowledges it, which holds back the rest. The count
      // includes packets of every kind written in this call.
      if (payload == VOK_AGENT_PAYLOAD_COMMAND && node->dwPeerType == VOK_AGENT_PEER_AGENT) {
        if (before < limit) {
          M_SemaphoreTake(node->hSentMessageSemaphore);
          // The semaphore was free since the write, so the message may have been settled
          // elsewhere. The pointer is compared before anything is read through it.
          if (node->psPendingMessage == message) {
            __atomic_store_n(&node->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr),
                             __ATOMIC_RELEASE);
            M_SemaphoreGive(node->hSentMessageSemaphore);
            // Runs after the semaphore is given back. The message can still be read, because the
            // node no longer points to it and it is freed only afterwards.
            if (psInstance->sHooks.pfnSendCommandReply && !psInstance->sHooks.pfnSendCommandReply(message->hOwner, node))
              EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_SendMessages: can't VAC_C_SendCommandReply [%d]\n",
                              static_cast<int>(message->dwCommandNumber));
            VOK_AGENT_FreeMessage(psInstance, message);
          } else {
            M_SemaphoreGive(node->hSentMessageSemaphore);
          }
        } else {
          EVENT_LOG_TRACE(4, VOK_Agent, "VOK_AGENT_SendMessages: Sent [%d] message in a row, waiting \n",
                          static_cast<int>(written));
        }
      }
    }

    // Control packets leave the node once written; a fragment reports it.
    M_SemaphoreTake(node->hSentMessageSemaphore);
    // Read afresh, since the pending message may have been released above or acknowledged in the
    // meantime.
    VOK_AGENT_SEND_MESSAGE_def* pending = node->psPendingMessage;
    DWORD transaction = 0;
    int fragmentSent = 0;
    // No acknowledgement is awaited for a control packet; left pending, it would block every later
    // message of the node.
    if (pending && pending->eAgentCmd != VOK_AGENT_CMD_DATA) {
      __atomic_store_n(&node->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr), __ATOMIC_RELEASE);
      VOK_AGENT_FreeMessage(psInstance, pending);
    } else if (pending && pending->flFromChunkDescriptor) {
      fragmentSent = 1;
      // Copied under the semaphore, because the message may be freed as soon as it is given back;
      // the hook then runs without it.
      transaction = static_cast<DWORD>(pending->hOwner);
    }
    M_SemaphoreGive(node->hSentMessageSemaphore);
    if (fragmentSent && psInstance->sHooks.pfnOnBufferSent) psInstance->sHooks.pfnOnBufferSent(node, transaction);
  }
  sched_yield();
}

// Returns 2 when the socket can be written, 1 on a time-out or an error, and 0 when there is no
// socket. Callers go on only with 2.
int VOK_AGENT_SelectOnSend(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwSeconds,
                           DWORD dwMicroseconds) {
  (void)psInstance;
  if (psNode->iSocket < 0) {
    EVENT_LOG_TRACE(12, VOK_Agent, "Trying to send to an invalid socket");
    return 0;
  }
  if (dwSeconds > 30) {
    EVENT_LOG_TRACE(12, VOK_Agent, "*****************************************************\n");
    EVENT_LOG_TRACE(12, VOK_Agent, "* AGENT SEND: We have been waiting for %d seconds\n", static_cast<int>(dwSeconds));
    EVENT_LOG_TRACE(12, VOK_Agent, "* the other side might have disconnected!!!\n");
    EVENT_LOG_TRACE(12, VOK_Agent, "*****************************************************\n");
  }
  struct pollfd p = {psNode->iSocket, POLLOUT, 0};
  // poll() counts in milliseconds: a wait of a few microseconds is a bare test.
  int timeout = static_cast<int>(dwSeconds * 1000 + dwMicroseconds / 1000);
  int r;
  do {
    // An interrupted wait starts again with the full time, so signals can stretch it beyond what
    // was asked for.
    r = poll(&p, 1, timeout);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    VOK_AGENT_COMM_ERROR(psNode->sAddress.sin_addr.s_addr, "select on send");
    EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_SelectOnSend:Socket error. Select for send failed \n");
    return 1;
  }
  // A socket in error is not reported as writable here, even if POLLOUT is set too.
  // VOK_AGENT_Select does the opposite and lets the write find the error.
  return r > 0 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLNVAL)) ? 2 : 1;
}

// Overwrites the read buffer from its start, so it may be called only when all bytes of the last
// read are used up; VOK_AGENT_Select polls a node for reading only then. A normal result is that
// of VOK_AGENT_GetData and covers at most one packet, even if the read brought several.
int VOK_AGENT_Receive(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  ssize_t r;
  do {
    r = recv(psNode->iSocket, psNode->abReadBuffer, VOK_AGENT_MAX_READ_LENGTH, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    VOK_AGENT_COMM_ERROR(psNode->sAddress.sin_addr.s_addr, "recv");
    return VOK_AGENT_ASSEMBLY_ERROR;
  }
  if (r == 0) {
    VOK_AGENT_NODE_TRACE(psNode, 4, "Connection was gracefully closed by the other side \n");
    return VOK_AGENT_ASSEMBLY_CLOSED;
  }
  PERFMON_S_UpdateCounter(psNode->dwID == 0 ? 7 : 5, static_cast<QWORD>(r) * 8);
  VOK_AGENT_VACOMM(psInstance, "Read %d bytes from [%d.%d.%d.%d]\n", static_cast<int>(r), VOK_AGENT_NODE_IP(psNode));
  psNode->dwReadBytes = static_cast<DWORD>(r);
  psNode->dwReadPosition = 0;
  return VOK_AGENT_GetData(psNode);
}

// Whether a socket is still an open socket.
static int VOK_AGENT_IsSocket(int iSocket) {
  int type = 0;
  socklen_t len = sizeof type;
  // Asking for the type fails on a closed descriptor and on one that is not a socket. It cannot
  // tell whether the number has since been given to another socket.
  return getsockopt(iSocket, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// One input and output step of the cycle. It chooses the nodes by eState, waits for them and the
// wake-up connection together, then reads or writes those that are ready. It handles packets only
// as far as assembling them: a complete one leaves the node in the process state, and a node that
// has been idle for a cycle is put in the wait state.
void VOK_AGENT_Select(VOK_AGENT_INFO_def* psInstance) {
  // Room for a full set of reads, a full set of writes and the wake-up socket; the limits in step
  // 1 keep the count within this.
  struct pollfd fds[2 * VOK_AGENT_MAX_SOCKETS_PER_SET + 1];
  VOK_AGENT_SERVER_INFO_def* owners[2 * VOK_AGENT_MAX_SOCKETS_PER_SET + 1];
  int count = 0, reads = 0, writes = 0;

  // 1. The sets. When more nodes wait than a set holds, the next cycle
  // starts at the first node left out, so every node is served within a few
  // cycles however many others wait, and a crowded cycle waits briefly.
  thread_local std::vector<std::pair<VOK_AGENT_SERVER_INFO_def*, DWORD>> candidates;
  candidates.clear();
  int leftOver = 0;
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  DWORD position = 0;
  for (LIST_ENTRY* e = psInstance->sNodeList.Flink; e != &psInstance->sNodeList; e = e->Flink, ++position) {
    VOK_AGENT_SERVER_INFO_def* node = CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
    // Cleared for every node, also those not polled, so that step 4 cannot match an index left
    // from an earlier cycle.
    node->iReadPollIndex = node->iWritePollIndex = -1;
    if (!node->flConnected) continue;
    if (node->iSocket < 0) {
      EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_Select: socket is not valid\n");
      node->eState = VOK_AGENT_STATE_DISCONNECT;
      continue;
    }
    // Leftover bytes keep a node out of the read set, because a new read would overwrite them.
    const int wantRead = node->eState == VOK_AGENT_STATE_RECEIVE && node->dwReadPosition >= node->dwReadBytes;
    const int wantWrite = node->eState == VOK_AGENT_STATE_SEND_PENDING;
    // Bytes of the last read still to handle (a read of many small packets
    // is handled over several cycles): the cycle must not wait.
    if (node->dwReadPosition < node->dwReadBytes) leftOver = 1;
    if (!wantRead && !wantWrite) continue;
    if (!VOK_AGENT_IsSocket(node->iSocket)) {
      EVENT_LOG_TRACE(12, VOK_Agent,
                      "VOK_AGENT_Select: We are trying to add to the FD socket [0x%x] which is not a socket (%s) , "
                      "closing connection and skipping \n",
                      node->iSocket, wantRead ? "RECV" : "SEND");
      node->eState = VOK_AGENT_STATE_DISCONNECT;
      continue;
    }
    candidates.emplace_back(node, position);
  }
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
  // Positions count all nodes in the list, not only the candidates. With room for 2 and readers at
  // 0 to 4, the cycles serve 0 and 1, then 2 and 3, then 4 and 0, and the next starts at 1. If no
  // candidate reaches the stored position, the modulo below starts again at the first.
  size_t start = 0;
  while (start < candidates.size() && candidates[start].second < psInstance->dwSelectRotation) ++start;
  int crowded = 0;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const auto& [node, at] = candidates[(start + k) % candidates.size()];
    const int wantRead = node->eState == VOK_AGENT_STATE_RECEIVE;
    int& used = wantRead ? reads : writes;
    // Reads and writes have separate limits, so the loop goes on after one set is full. Only the
    // first node left out sets where the next cycle starts.
    if (used >= static_cast<int>(VOK_AGENT_MAX_SOCKETS_PER_SET)) {
      if (!crowded) psInstance->dwSelectRotation = at;
      crowded = 1;
      continue;
    }
    VOK_AGENT_Trace_SetToSelect(node->iSocket);
    (wantRead ? node->iReadPollIndex : node->iWritePollIndex) = count;
    owners[count] = node;
    fds[count++] = {node->iSocket, static_cast<short>(wantRead ? POLLIN : POLLOUT), 0};
    ++used;
  }
  if (!crowded) psInstance->dwSelectRotation = 0;

  // 2. The wake-up connection.
  int wakeIndex = -1;
  if (psInstance->flInternalSocketsCreated) {
    if (!VOK_AGENT_IsSocket(psInstance->sReceiveSocket)) {
      EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_Select: Changing the flag flInternalSocketsCreated  to FALSE\n");
      VOK_AGENT_CloseInternalSockets(psInstance);
      if (VOK_AGENT_CreateSockets(psInstance))
        EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_Select: New internal sockets created \n");
      else
        EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_Select: Can't VOK_AGENT_CreateSockets \n");
    }
    // The flag is tested again because the rebuild above may have failed. Without the wake-up
    // socket a posted message waits until the poll returns for another reason.
    if (psInstance->flInternalSocketsCreated) {
      wakeIndex = count;
      // The null owner makes the loop over the nodes in step 4 skip this entry.
      owners[count] = nullptr;
      fds[count++] = {psInstance->sReceiveSocket, POLLIN, 0};
    }
  }

  // 3. The wait.
  const DWORD cycleMs = psInstance->sSettings.dwSelectTimeoutMs ? psInstance->sSettings.dwSelectTimeoutMs
                                                                : VOK_AGENT_DEFAULT_SELECT_TIMEOUT_MS;
  // Only the wait is shortened; cycleMs keeps its value, since step 5 measures idle time against
  // it.
  DWORD timeoutMs = crowded && cycleMs > VOK_AGENT_CROWDED_WAIT_MS ? VOK_AGENT_CROWDED_WAIT_MS : cycleMs;
  if (leftOver) timeoutMs = 0;
  if (timeoutMs > 30000) {
    EVENT_LOG_TRACE(12, VOK_Agent, "*****************************************************\n");
    EVENT_LOG_TRACE(12, VOK_Agent, "* AGENT SELECT: We have been waiting for %d seconds\n",
                    static_cast<int>(timeoutMs / 1000));
    EVENT_LOG_TRACE(12, VOK_Agent, "* the other side might have disconnected!!!\n");
    EVENT_LOG_TRACE(12, VOK_Agent, "*****************************************************\n");
  }
  int ready;
  do {
    ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR && !psInstance->flStop);
  if (ready < 0) {
    const int error = errno;
    VOK_AGENT_COMM_ERROR(0, "select on recv");
    EVENT_LOG_TRACE(18, VOK_Agent, "Select failed \n");
    char log[2048];
    size_t used = 0;
    log[0] = 0;
    // An entry takes at most 12 characters, 8 hex digits, the three of the direction and a comma,
    // so the 16 bytes kept free also hold the closing zero.
    for (int i = 0; i < count && used + 16 < sizeof log; ++i)
      used += static_cast<size_t>(snprintf(log + used, sizeof log - used, "%x%s,", fds[i].fd,
                                           fds[i].events & POLLOUT ? "(W)" : "(R)"));
    EVENT_LOG_TRACE(18, VOK_Agent, "Log:%s\n", log);
    int sockets[2 * VOK_AGENT_MAX_SOCKETS_PER_SET + 1];
    for (int i = 0; i < count; ++i) sockets[i] = fds[i].fd;
    VOK_AGENT_Trace_SelectError(error, sockets, count);
  }

  // 4. Reads, wake-ups and writes.
  if (ready > 0) {
    if (wakeIndex >= 0 && (fds[wakeIndex].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) {
      // What the bytes say does not matter, and one read swallows up to 100 wake-ups at once,
      // since a single cycle serves them all. Any that remain make the next poll return at once.
      char discard[100];
      ssize_t r = recv(psInstance->sReceiveSocket, discard, sizeof discard, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        EVENT_LOG_TRACE(18, VOK_Agent,
                        "VOK_AGENT_Select: Error on recv - Sock error no. [%d], calling closesocket on sReceiveSocket, "
                        "and sSendSocket\n",
                        r == 0 ? 0 : errno);
        VOK_AGENT_CloseInternalSockets(psInstance);
        // During a stop the connection is not built again.
        if (!psInstance->flStop && !VOK_AGENT_CreateSockets(psInstance))
          EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_Select: Can't VOK_AGENT_CreateSockets \n");
      }
    }
    for (int i = 0; i < count; ++i) {
      VOK_AGENT_SERVER_INFO_def* node = owners[i];
      if (!node || !node->flConnected) continue;
      if (node->iReadPollIndex == i) {
        // An error or hang-up also leads to the read, which then reports it as a failure or a
        // close.
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        switch (VOK_AGENT_Receive(psInstance, node)) {
          case VOK_AGENT_ASSEMBLY_ERROR:
            EVENT_LOG_TRACE(18, VOK_Agent, "Disconnecting from Server [%d.%d.%d.%d] - receive failed",
                            VOK_AGENT_NODE_IP(node));
            node->eState = VOK_AGENT_STATE_DISCONNECT;
            break;
          case VOK_AGENT_ASSEMBLY_CLOSED:
            node->eState = VOK_AGENT_STATE_WAIT;
            break;
          case VOK_AGENT_ASSEMBLY_COMPLETE:
            node->eState = VOK_AGENT_STATE_PROCESS;
            node->dwSilentCycles = 0;
            // Only a complete packet restarts the idle clock. A peer that sends single bytes
            // without ever finishing a packet still counts as silent.
            node->qwIdleSinceMs = VOK_AGENT_NowMs();
            break;
          default:
            node->eState = VOK_AGENT_STATE_RECEIVE;
            break;
        }
      } else if (node->iWritePollIndex == i) {
        // A socket in error counts as writable, as select() reports it: the
        // write then finds the error at once.
        if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) {
          // Writes the message that is still pending on the node; if it was numbered before, it
          // goes out under the same number.
          switch (VOK_AGENT_Send(psInstance, node)) {
            case VOK_AGENT_SEND_FAILED:
              EVENT_LOG_TRACE(18, VOK_Agent, "Disconnecting from Agent [%d.%d.%d.%d] - send (select) failed",
                              VOK_AGENT_NODE_IP(node));
              node->eState = VOK_AGENT_STATE_DISCONNECT;
              break;
            case VOK_AGENT_SEND_BUSY:
              node->eState = VOK_AGENT_STATE_WAIT;
              break;
            default:
              node->eState = VOK_AGENT_STATE_RECEIVE;
              break;
          }
          M_SemaphoreTake(node->hSentMessageSemaphore);
          VOK_AGENT_SEND_MESSAGE_def* pending = node->psPendingMessage;
          // As in VOK_AGENT_SendMessages, only data remains pending for an acknowledgement.
          if (pending && pending->eAgentCmd != VOK_AGENT_CMD_DATA) {
            __atomic_store_n(&node->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr),
                             __ATOMIC_RELEASE);
            VOK_AGENT_FreeMessage(psInstance, pending);
          }
          M_SemaphoreGive(node->hSentMessageSemaphore);
        }
        // Not writable: the node stays waiting to write (step 5).
      }
    }
  }

  // 5. Idle cycles, counted per node: a node had one when its peer completed
  // no packet for a whole cycle's time while it waited to read, or to write
  // and could not. On a busy server the wait seldom runs out, so the wait's
  // own time-out cannot be the measure; a node still waiting to write within
  // the cycle's time tries again in the next cycle.
  const QWORD now = VOK_AGENT_NowMs();
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  for (LIST_ENTRY* e = psInstance->sNodeList.Flink; e != &psInstance->sNodeList; e = e->Flink) {
    VOK_AGENT_SERVER_INFO_def* node = CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
    if (!node->flConnected) continue;
    // The read half is the same test as in step 1: a node with leftover bytes is not waiting for
    // its peer, so it is not idle.
    const int waiting = node->eState == VOK_AGENT_STATE_SEND_PENDING ||
                        (node->eState == VOK_AGENT_STATE_RECEIVE && node->dwReadPosition >= node->dwReadBytes);
    // A tenth of the cycle is allowed for waits that end a little early: with a cycle of 1000 ms,
    // a node counts as idle from 900 ms on. Restarting its clock below makes the next idle cycle
    // take its full time again.
    if (waiting && now - node->qwIdleSinceMs + cycleMs / 10 >= cycleMs) {
      node->eState = VOK_AGENT_STATE_WAIT;
      node->qwIdleSinceMs = now;
    }
  }
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
}
