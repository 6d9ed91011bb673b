// Operations the agent link's source files share among themselves; nothing
// outside src/agents uses them, except the link's fuzz target.
#pragma once

#include "agents/VokAgent.h"
#include "foundation/EventLog.h"
#include "service/TraceThrottle.h"

// Constants
// Results of the packet assembly and of a read.
#define VOK_AGENT_ASSEMBLY_ERROR 0
#define VOK_AGENT_ASSEMBLY_CLOSED 1
#define VOK_AGENT_ASSEMBLY_COMPLETE 2
#define VOK_AGENT_ASSEMBLY_MORE 3
// Results of a write: failed, socket busy (the packet stays pending), written.
#define VOK_AGENT_SEND_FAILED 0
#define VOK_AGENT_SEND_BUSY 1
#define VOK_AGENT_SEND_DONE 2
// Outcome of processing a packet that failed.
#define VOK_AGENT_PROCESS_FAILURE 0

// The four bytes of an address in network order, for "%d.%d.%d.%d".
#define VOK_AGENT_IP_BYTES(dw)                                                                             \
  static_cast<int>(reinterpret_cast<const BYTE*>(&(dw))[0]), static_cast<int>(reinterpret_cast<const BYTE*>(&(dw))[1]), \
      static_cast<int>(reinterpret_cast<const BYTE*>(&(dw))[2]), static_cast<int>(reinterpret_cast<const BYTE*>(&(dw))[3])
#define VOK_AGENT_NODE_IP(node) VOK_AGENT_IP_BYTES((node)->sAddress.sin_addr.s_addr)

// Operations: numbers
// Serial-number order of 32-bit counters: 1 when a comes after b.
inline int VOK_AGENT_IsNumberAfter(DWORD a, DWORD b) { return static_cast<int32_t>(a - b) > 0; }
// The data number after n: 0xFFFFFFFF is never used.
inline DWORD VOK_AGENT_NextNumber(DWORD n) { return n >= 0xFFFFFFFEu ? 0 : n + 1; }

// Operations: instance objects (no threads, no sockets)
int VOK_AGENT_CreateInstanceObjects(VOK_AGENT_INFO_def* psInstance, const char* pszName);
// The node for a connection from an address, made or reused and reset for
// the new socket (the old connection closed first); null when none can be had.
VOK_AGENT_SERVER_INFO_def* VOK_AGENT_StartAgentServerInfoNode(VOK_AGENT_INFO_def* psInstance, int iSocket,
                                                              const struct sockaddr_in* psAddress);

// The node after psNode in the node list (the first for null), or null; the
// list lock is held only for the step.
VOK_AGENT_SERVER_INFO_def* VOK_AGENT_NextNode(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);

// Operations: send messages
VOK_AGENT_SEND_MESSAGE_def* VOK_AGENT_NewMessage(VOK_AGENT_INFO_def* psInstance);
void VOK_AGENT_FreeMessage(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SEND_MESSAGE_def* psMessage);
// Posts under the message's priority and the node's key and wakes the cyclic
// thread; the message goes back to the pool when the post fails. 1/0.
int VOK_AGENT_PostMessage(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SEND_MESSAGE_def* psMessage);
// Writes the wake-up byte.
void VOK_AGENT_InternalSend(VOK_AGENT_INFO_def* psInstance);
// Queues a control packet at priority 0, dropping every queued control packet
// of the instance when the queue is full. 1/0 (0 also sets state 10).
int VOK_AGENT_QueueControlPacket(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwType);
// Payload type of a data message, 0 for others.
DWORD VOK_AGENT_PayloadType(const VOK_AGENT_SEND_MESSAGE_def* psMessage);

// Operations: packets
// Numbers, frames and writes the node's pending message.
int VOK_AGENT_Send(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);
int VOK_AGENT_SelectOnSend(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwSeconds,
                           DWORD dwMicroseconds);
int VOK_AGENT_Receive(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);
// Moves bytes of the read buffer into the incoming packet.
int VOK_AGENT_GetData(VOK_AGENT_SERVER_INFO_def* psNode);
// Acknowledgement, duplicate test and delivery of the complete incoming
// packet: its type, or VOK_AGENT_PROCESS_FAILURE.
DWORD VOK_AGENT_ProccessData(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);

// Operations: the cycle
void VOK_AGENT_SendMessages(VOK_AGENT_INFO_def* psInstance);
void VOK_AGENT_Select(VOK_AGENT_INFO_def* psInstance);
void VOK_AGENT_HandleServer(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);
// The close proper; cyclic thread only.
void VOK_AGENT_CloseNode(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);
// Puts a pending message back at priority 1; under hSentMessageSemaphore.
void VOK_AGENT_RequeuePending(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);
// Builds the wake-up connection. 1/0.
int VOK_AGENT_CreateSockets(VOK_AGENT_INFO_def* psInstance);
void VOK_AGENT_CloseInternalSockets(VOK_AGENT_INFO_def* psInstance);

// Operations: time and counts
// Monotonic milliseconds, for the per-node idle clock.
QWORD VOK_AGENT_NowMs(void);
// Counts a packet of the node entering (+1) or leaving (-1) the send queue
// at a priority; a count never goes below 0.
void VOK_AGENT_CountQueued(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwPriority, int iDelta);
// Empties priority 0 of the whole send queue and the nodes' control counts.
void VOK_AGENT_EmptyControlPackets(VOK_AGENT_INFO_def* psInstance);

// Operations: diagnostics
// The lines a peer's packets and connections cause go through one throttle,
// per peer address and kind of line (its format): the first line of a kind
// in a minute is written, the others are counted and the count goes out with
// the next one written, so that a flood of bad or repeated packets writes a
// few lines a minute and the start-up lines stay in the trace files.
extern TRACE_THROTTLE_def VOK_AGENT_sPeerTrace;
#define VOK_AGENT_PEER_TRACE(address, level, format, ...) \
  TRACE_THROTTLED(VOK_AGENT_sPeerTrace, (address), (level), VOK_Agent, format, ##__VA_ARGS__)
#define VOK_AGENT_NODE_TRACE(node, level, format, ...) \
  VOK_AGENT_PEER_TRACE((node)->sAddress.sin_addr.s_addr, (level), format, ##__VA_ARGS__)
void VOK_AGENT_Print_Communication_Error(DWORD dwAddress, const char* pszWhat, const char* pszFile, int iLine);
#define VOK_AGENT_COMM_ERROR(address, what) VOK_AGENT_Print_Communication_Error((address), (what), __FILE__, __LINE__)
void VOK_AGENT_CustomerLog(DWORD dwMessage, int a, int b, int c, int d);
// Detailed lines of the agent instance (the communication debug print).
#define VOK_AGENT_VACOMM(instance, ...) \
  do {                                  \
    if ((instance)->dwPeerType == VOK_AGENT_PEER_AGENT) EVENT_LOG_PrintVAComm(__VA_ARGS__); \
  } while (0)
// The socket-state tracer; each does nothing outside communication debug mode.
void VOK_AGENT_Trace_Opened(int iSocket);
void VOK_AGENT_Trace_Connected(int iSocket);
void VOK_AGENT_Trace_SetToSelect(int iSocket);
void VOK_AGENT_Trace_Closed(int iSocket);
void VOK_AGENT_Trace_SelectError(int iError, const int* piSockets, int iCount);
// Closes a socket the link opened, through the tracer.
void VOK_AGENT_CloseSocket(int iSocket);
