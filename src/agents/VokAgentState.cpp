// The peer state machine of the agent link: after each poll() step the
// cyclic thread runs it for every connected node, and it answers packets,
// keeps silent peers alive, drops peers that stay silent and closes failed
// connections.
#include "agents/VokAgentInternal.h"

#include <cstring>

// Most states one call passes through.
#define VOK_AGENT_MAX_STATES_PER_CALL 1000

// Queues a packet that is only a command, with length 0, for one peer. It returns 1 once the
// packet is posted and 0 after setting eState to VOK_AGENT_STATE_DISCONNECT, so a caller that gets
// 0 must leave eState alone and let the state loop run the disconnect.
int VOK_AGENT_QueueControlPacket(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwType) {
  // A peer that provokes answers faster than it takes them is dropped before
  // its backlog grows without bound.
  const DWORD backlog = psNode->dwQueuedControl.load(std::memory_order_acquire);
  if (backlog >= VOK_AGENT_MAX_CONTROL_BACKLOG) {
    VOK_AGENT_NODE_TRACE(psNode, 18, "Disconnecting from [%d.%d.%d.%d] - %u control packets wait unsent\n",
                    VOK_AGENT_NODE_IP(psNode), backlog);
    psNode->eState = VOK_AGENT_STATE_DISCONNECT;
    return 0;
  }
  // A failed allocation and a failed post are treated alike: the first failure empties the queued
  // control packets to make room and tries once more, the second gives the peer up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    VOK_AGENT_SEND_MESSAGE_def* message = VOK_AGENT_NewMessage(psInstance);
    if (message) {
      message->eAgentCmd = dwType;
      message->dwLength = 0;
      message->dwPriority = VOK_AGENT_PRIORITY_CONTROL;
      message->psNode = psNode;
      // The packet is counted before it is posted, so the counter does not lag behind a message
      // already in the queue. A failed post takes the count back and frees the message, which
      // still belongs to this function.
      VOK_AGENT_CountQueued(psNode, VOK_AGENT_PRIORITY_CONTROL, 1);
      if (MSGQPRIORITY_S_PostMessage(psInstance->psSendQueue, VOK_AGENT_PRIORITY_CONTROL, message, psNode->dwID, 0)) {
        VOK_AGENT_InternalSend(psInstance);
        return 1;
      }
      VOK_AGENT_CountQueued(psNode, VOK_AGENT_PRIORITY_CONTROL, -1);
      VOK_AGENT_FreeMessage(psInstance, message);
    }
    if (attempt == 0) VOK_AGENT_EmptyControlPackets(psInstance);
  }
  EVENT_LOG_TRACE(18, VOK_Agent, "Could not get communication message after flashing base priority messages\n");
  psNode->eState = VOK_AGENT_STATE_DISCONNECT;
  return 0;
}

// Takes back the message that was in flight when a connection starts over. Data is queued again,
// while a control packet is freed because it meant something only to the old exchange. The callers
// here hold hSentMessageSemaphore, and with no pending message the call does nothing.
void VOK_AGENT_RequeuePending(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  VOK_AGENT_SEND_MESSAGE_def* pending = psNode->psPendingMessage;
  if (!pending) return;
  // The pointer is cleared before the message is freed, posted or spooled, so psPendingMessage
  // does not name a message that has already been handed on.
  __atomic_store_n(&psNode->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr), __ATOMIC_RELEASE);
  if (pending->eAgentCmd != VOK_AGENT_CMD_DATA) {
    VOK_AGENT_FreeMessage(psInstance, pending);
    return;
  }
  pending->dwPriority = VOK_AGENT_PRIORITY_DATA;
  VOK_AGENT_CountQueued(psNode, VOK_AGENT_PRIORITY_DATA, 1);
  if (MSGQPRIORITY_S_PostMessage(psInstance->psSendQueue, VOK_AGENT_PRIORITY_DATA, pending, psNode->dwID, 0)) {
    VOK_AGENT_InternalSend(psInstance);
    return;
  }
  VOK_AGENT_CountQueued(psNode, VOK_AGENT_PRIORITY_DATA, -1);
  // The queue is full: keep the packet for the peer's next connection.
  EVENT_LOG_TRACE(18, VOK_Agent, "Failed to post the send message");
  InsertTailList(&psNode->sSpoolList, &pending->sSpoolEntry);
}

// Sets state 1; 1 when bytes of the last read are left to handle.
static int VOK_AGENT_ContinueInReceive(VOK_AGENT_SERVER_INFO_def* psNode) {
  // The return value tells the loop whether another pass is worthwhile: at position 40 of 100
  // bytes it is 1, at 100 of 100 it is 0 and the peer rests in the receive state until a later
  // call.
  psNode->eState = VOK_AGENT_STATE_RECEIVE;
  return psNode->dwReadPosition < psNode->dwReadBytes;
}

// Handles one state; 1 to go on with the next one, 0 to stop.
static int VOK_AGENT_HandleState(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  // A packet usually goes from receive to process, perhaps through an answer state, and back to
  // receive. One call can go round several times when a single read brought several packets.
  switch (psNode->eState) {
    case VOK_AGENT_STATE_HELLO: {
      M_SemaphoreTake(psNode->hSentMessageSemaphore);
      VOK_AGENT_RequeuePending(psInstance, psNode);
      M_SemaphoreGive(psNode->hSentMessageSemaphore);
      // On failure the state is already disconnect. Returning 1 runs it in the same call, whereas
      // VOK_AGENT_ContinueInReceive would overwrite it with receive and lose the disconnect.
      if (!VOK_AGENT_QueueControlPacket(psInstance, psNode, VOK_AGENT_CMD_HELLO)) return 1;
      // This peer type is reported as up once our hello is queued; VOK_AGENT_PEER_AGENT is
      // reported only when the peer's own hello has been processed.
      if (psInstance->dwPeerType == VOK_AGENT_PEER_KZCLI && psInstance->sHooks.pfnUpdatePeerState)
        psInstance->sHooks.pfnUpdatePeerState(psNode, 1);
      return VOK_AGENT_ContinueInReceive(psNode);
    }

    case VOK_AGENT_STATE_RECEIVE:
      if (psNode->dwReadPosition >= psNode->dwReadBytes) return 0;
      switch (VOK_AGENT_GetData(psNode)) {
        case VOK_AGENT_ASSEMBLY_ERROR:
          VOK_AGENT_NODE_TRACE(psNode, 18, "Disconnecting from [%d.%d.%d.%d] - Packet too long\n",
                          VOK_AGENT_NODE_IP(psNode));
          psNode->eState = VOK_AGENT_STATE_DISCONNECT;
          return 1;
        case VOK_AGENT_ASSEMBLY_COMPLETE:
          // Only a fully assembled packet ends the silence; a peer that sends mere fragments still
          // counts as silent.
          psNode->dwSilentCycles = 0;
          psNode->qwIdleSinceMs = VOK_AGENT_NowMs();
          psNode->eState = VOK_AGENT_STATE_PROCESS;
          return 1;
        default:
          return VOK_AGENT_ContinueInReceive(psNode);
      }

    case VOK_AGENT_STATE_PROCESS: {
      const DWORD outcome = VOK_AGENT_ProccessData(psInstance, psNode);
      // The assembled bytes are dropped only after they have been processed, and for every
      // outcome, so the next packet starts with an empty assembly.
      psNode->dwAssembledBytes = 0;
      switch (outcome) {
        case VOK_AGENT_CMD_HELLO:
          psNode->flHandshaken = 1;
          if (psInstance->dwPeerType == VOK_AGENT_PEER_AGENT && psInstance->sHooks.pfnUpdatePeerState)
            psInstance->sHooks.pfnUpdatePeerState(psNode, 1);
          M_SemaphoreTake(psNode->hSentMessageSemaphore);
          VOK_AGENT_RequeuePending(psInstance, psNode);
          M_SemaphoreGive(psNode->hSentMessageSemaphore);
          return VOK_AGENT_ContinueInReceive(psNode);
        case VOK_AGENT_CMD_DATA: {
          M_SemaphoreTake(psNode->hSentMessageSemaphore);
          VOK_AGENT_SEND_MESSAGE_def* pending = psNode->psPendingMessage;
          // A message that is already pending carries the number of the last accepted packet, so
          // no separate acknowledgement is queued. The semaphore covers the write into the
          // message; after it is given back the pointer is only tested, not followed.
          if (pending) pending->dwRecievedNumber = psNode->dwLastAcceptedNumber;
          M_SemaphoreGive(psNode->hSentMessageSemaphore);
          if (pending) {
            psNode->eState = VOK_AGENT_STATE_SEND_PENDING;
            return 0;
          }
          psNode->eState = VOK_AGENT_STATE_ACKNOWLEDGE;
          return 1;
        }
        case VOK_AGENT_CMD_KEEP_ALIVE:
          if (psNode->psPendingMessage) {
            psNode->eState = VOK_AGENT_STATE_SEND_PENDING;
            return 0;
          }
          psNode->eState = VOK_AGENT_STATE_ANSWER_POLL;
          return 1;
        case VOK_AGENT_CMD_KEEP_ALIVE_ANSWER:
        case VOK_AGENT_CMD_ACK:
          return VOK_AGENT_ContinueInReceive(psNode);
        case VOK_AGENT_CMD_NACK:
          VOK_AGENT_NODE_TRACE(psNode, 4, "Got NACK on last message\n");
          // If the limit were 3, the first two NACKs would lead to the send-pending state. The
          // third adds 3 to dwNackTotal, restarts the count at 0 and moves the message to the
          // spool list, so one refused message does not hold up the link.
          if (++psNode->dwNackCount < VOK_AGENT_dwMaxNumberOfReTries) {
            psNode->eState = VOK_AGENT_STATE_SEND_PENDING;
            return 0;
          }
          psNode->dwNackTotal += VOK_AGENT_dwMaxNumberOfReTries;
          psNode->dwNackCount = 0;
          VOK_AGENT_NODE_TRACE(psNode, 18, "Got %d NACKs from [%d.%d.%d.%d]\n", static_cast<int>(psNode->dwNackTotal),
                          VOK_AGENT_NODE_IP(psNode));
          M_SemaphoreTake(psNode->hSentMessageSemaphore);
          if (psNode->psPendingMessage) {
            VOK_AGENT_SEND_MESSAGE_def* pending = psNode->psPendingMessage;
            __atomic_store_n(&psNode->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr),
                             __ATOMIC_RELEASE);
            InsertTailList(&psNode->sSpoolList, &pending->sSpoolEntry);
          } else {
            VOK_AGENT_NODE_TRACE(psNode, 12, "Multiple NACKs on NULL message with no function\n");
          }
          M_SemaphoreGive(psNode->hSentMessageSemaphore);
          return VOK_AGENT_ContinueInReceive(psNode);
        case VOK_AGENT_PROCESS_FAILURE:
          VOK_AGENT_NODE_TRACE(psNode, 18, "VOK_AGENT_HandleServer: Data with failure (Probably CRC)\n");
          psNode->eState = VOK_AGENT_STATE_DISCONNECT;
          return 1;
        default:
          // A packet type the link does not know: the connection is closed.
          VOK_AGENT_NODE_TRACE(psNode, 18,
                          "VOK_AGENT_HandleServer: Sorry, we got into the default case of return status [%d] from "
                          "VOK_AGENT_ProccessData\n",
                          static_cast<int>(outcome));
          VOK_AGENT_NODE_TRACE(psNode, 18, "VOK_AGENT_HandleServer: Data with failure (Probably CRC)\n");
          psNode->eState = VOK_AGENT_STATE_DISCONNECT;
          return 1;
      }
    }

    case VOK_AGENT_STATE_SEND_PENDING:
      // This case leaves eState unchanged, so later calls stop here too until something outside
      // this switch changes it. Bytes left from the last read keep their place meanwhile.
      return 0;

    case VOK_AGENT_STATE_WAIT:
      ++psNode->dwSilentCycles;
      // The higher limit must be tested first, or the lower test would catch every case and the
      // peer would never be dropped. With limits of 3 and 2 extra, cycles 1 and 2 go back to
      // receive, 3 and 4 prompt the peer, and 5 disconnects.
      if (psNode->dwSilentCycles >= VOK_AGENT_dwMaxNumberOfReTries + VOK_AGENT_IDLE_DROP_EXTRA) {
        VOK_AGENT_NODE_TRACE(psNode, 18, "Disconnected after time out\n");
        psNode->eState = VOK_AGENT_STATE_DISCONNECT;
        return 1;
      }
      if (psNode->dwSilentCycles >= VOK_AGENT_dwMaxNumberOfReTries) {
        psNode->eState = psNode->flHandshaken ? VOK_AGENT_STATE_KEEP_ALIVE : VOK_AGENT_STATE_HELLO;
        return 1;
      }
      return VOK_AGENT_ContinueInReceive(psNode);

    case VOK_AGENT_STATE_KEEP_ALIVE:
      // A message already waiting to go out takes the place of the keep-alive.
      if (psNode->psPendingMessage) {
        psNode->eState = VOK_AGENT_STATE_SEND_PENDING;
        return 0;
      }
      if (!psNode->flHandshaken) {
        psNode->eState = VOK_AGENT_STATE_HELLO;
        return 1;
      }
      if (!VOK_AGENT_QueueControlPacket(psInstance, psNode, VOK_AGENT_CMD_KEEP_ALIVE)) return 1;
      return VOK_AGENT_ContinueInReceive(psNode);

    // Only hellos leave for a peer that has not said hello: an answer or
    // acknowledgement queued for it could never be sent.
    case VOK_AGENT_STATE_ANSWER_POLL:
      // A peer without a hello is not dropped here; the answer is skipped and reading goes on, so
      // its hello can still arrive.
      if (!psNode->flHandshaken) {
        VOK_AGENT_NODE_TRACE(psNode, 12, "No answer to a poll from [%d.%d.%d.%d] before its hello\n",
                            VOK_AGENT_NODE_IP(psNode));
      } else if (!VOK_AGENT_QueueControlPacket(psInstance, psNode, VOK_AGENT_CMD_KEEP_ALIVE_ANSWER)) {
        return 1;
      }
      return VOK_AGENT_ContinueInReceive(psNode);

    case VOK_AGENT_STATE_ACKNOWLEDGE:
      if (!psNode->flHandshaken) {
        VOK_AGENT_NODE_TRACE(psNode, 12, "No acknowledgement to data from [%d.%d.%d.%d] before its hello\n",
                            VOK_AGENT_NODE_IP(psNode));
      } else if (!VOK_AGENT_QueueControlPacket(psInstance, psNode, VOK_AGENT_CMD_ACK)) {
        return 1;
      }
      return VOK_AGENT_ContinueInReceive(psNode);

    case VOK_AGENT_STATE_DISCONNECT:
      // With a limit of 3, the fourth disconnect writes the trace and starts the count again from
      // 0.
      if (++psNode->dwDisconnectCount > VOK_AGENT_dwMaxNumberOfReTries) {
        VOK_AGENT_NODE_TRACE(psNode, 12, "Server at [%d.%d.%d.%d] disconnected %d times\n", VOK_AGENT_NODE_IP(psNode),
                        static_cast<int>(psNode->dwDisconnectCount));
        psNode->dwDisconnectCount = 0;
      }
      // Only this peer's control packets go: emptying those of every peer
      // would take the hellos of connections that have just been accepted.
      M_SemaphoreTake(psNode->hSentMessageSemaphore);
      MSGQPRIORITY_S_EmptyPriorityOfKey(psInstance->psSendQueue, VOK_AGENT_PRIORITY_CONTROL, psNode->dwID);
      // Emptying the queue does not go through VOK_AGENT_CountQueued, so the counter is set to 0
      // by hand under the same semaphore. A stale count would push the next connection towards the
      // control backlog limit.
      psNode->dwQueuedControl.store(0, std::memory_order_release);
      M_SemaphoreGive(psNode->hSentMessageSemaphore);
      VOK_AGENT_CloseNode(psInstance, psNode);
      return 0;

    default:
      EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_HandleServer: Sorry, we got into the default case [psServerInfo->eState = %d].\n",
                      static_cast<int>(psNode->eState));
      return 0;
  }
}

void VOK_AGENT_HandleServer(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psNode->flConnected) return;
  const DWORD backlog = psNode->dwQueuedData.load(std::memory_order_acquire);
  // A long data backlog alone does not drop a peer. It must also have gone VOK_AGENT_DATA_STALL_MS
  // without an acknowledgement, or exceed the larger burst limit, which drops it at once. Peers
  // before their hello are exempt.
  if (backlog > VOK_AGENT_MAX_DATA_BACKLOG && psNode->flHandshaken && psNode->eState != VOK_AGENT_STATE_DISCONNECT) {
    M_SemaphoreTake(psNode->hSentMessageSemaphore);
    const QWORD silentMs = VOK_AGENT_NowMs() - psNode->qwAcknowledgedAtMs;
    M_SemaphoreGive(psNode->hSentMessageSemaphore);
    if (silentMs >= VOK_AGENT_DATA_STALL_MS || backlog > VOK_AGENT_MAX_DATA_BURST) {
      VOK_AGENT_NODE_TRACE(psNode, 18, "Disconnecting from [%d.%d.%d.%d] - %u data packets wait unsent\n",
                      VOK_AGENT_NODE_IP(psNode), backlog);
      // The state is set ahead of the loop, so its first pass closes the connection.
      psNode->eState = VOK_AGENT_STATE_DISCONNECT;
    }
  }
  for (int passes = 0; passes < VOK_AGENT_MAX_STATES_PER_CALL; ++passes) {
    if (!VOK_AGENT_HandleState(psInstance, psNode)) return;
    // The flag is read again after each pass so that no further state runs on a connection closed
    // in the meantime.
    if (!psNode->flConnected) return;
  }
  // Reached only when every allowed pass asked for another one. The state is kept, so the next
  // call carries on from there.
  EVENT_LOG_TRACE(18, VOK_Agent, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
}
