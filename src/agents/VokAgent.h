// The agent link: one reliable, numbered and acknowledged TCP link per peer,
// run by a link instance for a population of peers. Two instances exist: the
// agent instance (port 11406, wake-up port 11415, threads "tVA_connect" and
// "tVA_cyclic", peer type 0) and the command-line administrative instance
// (11506/11515, "tKZC", peer type 1), which its owner creates with VAI_S_Init.
//
// A packet is a 16-byte big-endian header and up to 17,428 body bytes. Data
// packets (type 2) are numbered by the sender, acknowledged by the receiver's
// "last accepted" number in every packet it sends, and delivered once; hello
// (1), keep-alive poll (3), poll answer (4), bare acknowledgement (5) and NACK
// (6) carry no body. A data packet carries a command (payload type 10: a
// 16-byte command header with the CRC-32 of its data) or a chunk fragment
// (type 25: a 12-byte chunk header, whose last-fragment word alone is
// little-endian, and up to 17,408 data bytes).
//
// Each instance keeps one peer node per peer IPv4 address for the life of the
// process, queues every outgoing packet in one priority send queue (priority
// 0 control packets, 1 data; the key is the node's ID), and runs two threads:
// the accept thread, which applies the denied list and hands new connections
// to the cyclic thread, and the cyclic thread, which alone owns the peers'
// sockets: it writes queued packets, waits in poll() for input and for the
// loop-back wake-up connection, and runs each peer's state machine.
//
// Packet numbers and command numbers are compared as serial numbers (RFC 1982
// on 32 bits), so a counter that wraps keeps working; the first data packet
// of a connection is new whatever its number, and a peer's acknowledgement of
// 0 counts only once it has named a number of ours on that connection.
//
// What arrives is handed to the instance's owner through the hooks it
// registers before VAI_S_Init: the agent interface on the agent instance, the
// administrative-client interface on the command-line instance.
#pragma once

#include "admin/UpdateStatus.h"
#include "foundation/SharedFlag.h"
#include "service/PerfMon.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/Endian.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQPriority.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <netinet/in.h>

// Constants
#define VOK_AGENT_dwHeaderLength 16u
#define VOK_AGENT_dwCommandLength 16u
#define VOK_AGENT_PAYLOAD_HEADER_LENGTH 8u
#define VOK_AGENT_CHUNK_HEADER_LENGTH 12u
// Largest body accepted on receipt.
#define VOK_AGENT_MAX_BODY_LENGTH 17428u
// Largest body built for sending, largest fragment, largest single read.
#define VOK_AGENT_MAX_BUILT_BODY_LENGTH 17408u
#define VOK_AGENT_MAX_FRAGMENT_LENGTH 0x4400u
#define VOK_AGENT_MAX_READ_LENGTH 17408u
// Command data of this length or more is refused on receipt.
#define VOK_AGENT_COMMAND_DATA_LIMIT 17421u
// A command whose header and data reach this length is refused on sending.
#define VOK_AGENT_COMMAND_SEND_LIMIT 17409u
#define VOK_AGENT_INCOMING_PACKET_SIZE (VOK_AGENT_dwHeaderLength + VOK_AGENT_MAX_BODY_LENGTH)

// Packet types (eAgentCmd).
#define VOK_AGENT_CMD_HELLO 1u
#define VOK_AGENT_CMD_DATA 2u
#define VOK_AGENT_CMD_KEEP_ALIVE 3u
#define VOK_AGENT_CMD_KEEP_ALIVE_ANSWER 4u
#define VOK_AGENT_CMD_ACK 5u
#define VOK_AGENT_CMD_NACK 6u

// Payload types; 20 lives only in the send queue.
#define VOK_AGENT_PAYLOAD_COMMAND 10u
#define VOK_AGENT_PAYLOAD_CHUNK_DESCRIPTOR 20u
#define VOK_AGENT_PAYLOAD_CHUNK 25u
#define VOK_AGENT_COMMAND_MARKER 1u
// Source kind of a chunk descriptor: a buffer in memory.
#define VOK_AGENT_CHUNK_SOURCE_BUFFER 2u

// A packet or command without a number.
#define VOK_AGENT_NO_NUMBER 0xFFFFFFFFu

// Peer types.
#define VOK_AGENT_PEER_AGENT 0u
#define VOK_AGENT_PEER_KZCLI 1u

// Peer states (eState).
#define VOK_AGENT_STATE_HELLO 0u
#define VOK_AGENT_STATE_RECEIVE 1u
#define VOK_AGENT_STATE_PROCESS 2u
#define VOK_AGENT_STATE_SEND_PENDING 3u
#define VOK_AGENT_STATE_WAIT 4u
#define VOK_AGENT_STATE_KEEP_ALIVE 5u
#define VOK_AGENT_STATE_ANSWER_POLL 6u
#define VOK_AGENT_STATE_ACKNOWLEDGE 7u
#define VOK_AGENT_STATE_DISCONNECT 10u

// Send queue: message counts, priorities, keys (so node IDs stay below 1000).
#define VOK_AGENT_QUEUE_INITIAL 10u
#define VOK_AGENT_QUEUE_GROWTH 10u
#define VOK_AGENT_QUEUE_MAXIMUM 200000u
#define VOK_AGENT_QUEUE_ALERT_LEVEL 199000u
#define VOK_AGENT_QUEUE_PRIORITIES 5u
#define VOK_AGENT_QUEUE_KEYS 1000u
#define VOK_AGENT_PRIORITY_CONTROL 0u
#define VOK_AGENT_PRIORITY_DATA 1u

// Packets one pass of the send loop writes before commands to agents are
// kept until acknowledged (the second while GEN_flCancelBugFix2008 is raised).
#define VOK_AGENT_SEND_BURST 18u
#define VOK_AGENT_SEND_BURST_OLD_PACING 60u
// Silent cycles after the keep-alive threshold at which a peer is dropped.
#define VOK_AGENT_IDLE_DROP_EXTRA 10u
// Most sockets in each poll set of one cycle. When more nodes wait, the next
// cycle starts with the first node left out, and the cycle waits at most
// VOK_AGENT_CROWDED_WAIT_MS so that every node is read within a few cycles.
#define VOK_AGENT_MAX_SOCKETS_PER_SET 64u
#define VOK_AGENT_CROWDED_WAIT_MS 100u
// A peer's backlog of unsent packets: beyond these counts its connection is
// closed (control packets it provoked, data packets queued for it). A peer
// that still acknowledges our data keeps its connection over the data count
// (the server itself may queue bursts for it, such as the accepts and
// discards of copy-on-write) until it has acknowledged nothing for
// VOK_AGENT_DATA_STALL_MS or its backlog passes VOK_AGENT_MAX_DATA_BURST.
#define VOK_AGENT_MAX_CONTROL_BACKLOG 256u
#define VOK_AGENT_MAX_DATA_BACKLOG 1024u
#define VOK_AGENT_MAX_DATA_BURST 32768u
#define VOK_AGENT_DATA_STALL_MS 5000u
// Most sockets parked for denied addresses; a further one closes the oldest.
#define VOK_AGENT_MAX_PARKED_SOCKETS 64u
// Most denied-list records; beyond it the record of the address that
// connected least recently, and is not denied, is dropped.
#define VOK_AGENT_MAX_HISTORY_RECORDS 4096u
// The accept thread's pause after accept ran out of descriptors.
#define VOK_AGENT_ACCEPT_BACKOFF_MS 200u

// Default ports and timings.
#define VOK_AGENT_DEFAULT_PORT 11406
#define VOK_AGENT_DEFAULT_INTERNAL_PORT 11415
#define VOK_AGENT_KZCLI_DEFAULT_PORT 11506
#define VOK_AGENT_KZCLI_DEFAULT_INTERNAL_PORT 11515
#define VOK_AGENT_DEFAULT_SELECT_TIMEOUT_MS 3000u
#define VOK_AGENT_SEND_TIMEOUT_MS 5000
#define VOK_AGENT_THREAD_STACK_SIZE 131072u
#define VOK_AGENT_NAME_SIZE 101

// Denied list: connects kept per address, and the window within which the
// sixth connect denies the address.
#define VOK_AGENT_HISTORY_CONNECTS 5u
#define VOK_AGENT_DENY_WINDOW_SECONDS 300u
#define VOK_AGENT_AGENT_NAME_SIZE 255

// Customer-log messages of the link.
#define VOK_AGENT_CLOG_CONNECTED 1502u
#define VOK_AGENT_CLOG_DISCONNECTED 1503u
// Every ID is held and no node can be given to a new address (the address's
// four bytes); said once until a node can be given again.
#define VOK_AGENT_CLOG_NODES_HELD 7556u
#define VOK_AGENT_CLOG_SOCKETS_FAILED 7507u

// Records
// The packet header.
struct VOK_AGENT_PACKET_HEADER_def {
  be32 eAgentCmd;         // 0: packet type 1 to 6
  be32 dwLength;          // 4: body bytes that follow
  be32 dwRecievedNumber;  // 8: the last data packet the sender accepted on this connection
  be32 dwSendNumber;      // 12: a data packet's number; else the sender's current counter
};
static_assert(sizeof(VOK_AGENT_PACKET_HEADER_def) == 16 && alignof(VOK_AGENT_PACKET_HEADER_def) == 1);

// First bytes of a data packet's body.
struct VOK_AGENT_PAYLOAD_HEADER_def {
  be32 dwPayloadType;    // 0: 10 command, 25 chunk fragment
  be32 dwPayloadLength;  // 4: type 10: 16 + n; type 25: n
};
static_assert(sizeof(VOK_AGENT_PAYLOAD_HEADER_def) == 8 && alignof(VOK_AGENT_PAYLOAD_HEADER_def) == 1);

// Head of a command payload; n data bytes follow.
struct VOK_AGENT_COMMAND_HEADER_def {
  be32 dwPayloadType;  // 0: 10, not examined on receipt
  be32 dwMarker;       // 4: 1, not examined on receipt
  be32 dwLength;       // 8: n
  be32 dwCrc;          // 12: CRC-32 of the n bytes, 0 when n is 0
};
static_assert(sizeof(VOK_AGENT_COMMAND_HEADER_def) == 16 && alignof(VOK_AGENT_COMMAND_HEADER_def) == 1);

// Head of a chunk fragment; n data bytes follow.
struct VOK_AGENT_CHUNK_HEADER_def {
  be32 dwChunkID;       // 0: the buffer transaction
  le32 dwLastFragment;  // 4: 1 on the fragment that reaches the buffer's end
  be32 dwCrc;           // 8: CRC-32 of the n bytes, 0 when n is 0
};
static_assert(sizeof(VOK_AGENT_CHUNK_HEADER_def) == 12 && alignof(VOK_AGENT_CHUNK_HEADER_def) == 1);

// A buffer to be sent as fragments: the local payload of type 20, host order.
struct VOK_AGENT_CHUNK_DESCRIPTOR_def {
  DWORD dwSourceKind;      // 2
  DWORD dwChunkID;
  DWORD dwFragmentLength;  // at most 17,408
  DWORD dwPosition;        // next byte to send
  DWORD dwEnd;
  const BYTE* pbBuffer;
};
#define VOK_AGENT_dwChunkHeadLength ((DWORD)sizeof(VOK_AGENT_CHUNK_DESCRIPTOR_def))

struct VOK_AGENT_SERVER_INFO_def;
struct VOK_AGENT_INFO_def;

// One element of the send queue: a packet, header in host order and body as
// it goes on the wire (a chunk descriptor's payload excepted).
struct VOK_AGENT_SEND_MESSAGE_def {
  DWORD eAgentCmd;
  DWORD dwLength;
  DWORD dwRecievedNumber;
  DWORD dwSendNumber;  // VOK_AGENT_NO_NUMBER until first sent
  // Fragments only: position after this fragment, fragment length, end
  // position, data bytes in this fragment.
  DWORD dwChunkPosition;
  DWORD dwChunkFragmentLength;
  DWORD dwChunkEnd;
  DWORD dwChunkDataBytes;
  DWORD dwCommandNumber;  // VOK_AGENT_NO_NUMBER for none
  BYTE abBody[VOK_AGENT_MAX_BODY_LENGTH];
  DWORD dwPriority;
  ULONG_PTR hOwner;  // a command's owner record, or a chunk's transaction ID
  VOK_AGENT_SERVER_INFO_def* psNode;
  LIST_ENTRY sSpoolEntry;
  DWORD flFromChunkDescriptor;  // 1 for a fragment built from a descriptor
};

// One peer node. Every field is the cyclic thread's, except those that other
// threads touch under the locks named.
struct VOK_AGENT_SERVER_INFO_def {
  LIST_ENTRY sLink;       // in the instance's node list
  LIST_ENTRY sSpoolList;  // messages given up after 60 NACKs, re-queued at every connect
  DWORD eState;
  DWORD dwPeerType;
  DWORD dwID;                  // key of the node's messages in the send queue
  DWORD dwSendCounter;         // kept across reconnects
  DWORD dwLastAcceptedNumber;  // 0 at every close
  DWORD dwSilentCycles;
  DWORD dwLastChunkIDSent;
  DWORD dwLastChunkIDReceived;
  DWORD dwLastCommandNumberSent;
  DWORD dwLastCommandNumberQueued;  // under hSentMessageSemaphore
  int iSocket;                      // -1 when closed
  struct sockaddr_in sAddress;      // as accept filled it
  DWORD dwNackCount;
  DWORD dwNackTotal;
  DWORD dwAssembledBytes;
  DWORD dwDisconnectCount;
  DWORD dwReadBytes;
  DWORD dwReadPosition;
  DWORD flConnected;
  Published<DWORD> flHandshaken;  // read by the threads that send
  VOK_AGENT_SEND_MESSAGE_def* psPendingMessage;  // under hSentMessageSemaphore
  // Guards psPendingMessage and dwLastCommandNumberQueued (the message awaiting
  // the peer's acknowledgement and its requeue).
  M_SEMAPHORE_HANDLE_def* hSentMessageSemaphore;
  // Serialises the node's close (VOK_AGENT_CloseNode), so flConnected drops once.
  M_SEMAPHORE_HANDLE_def* hConnectionSemaphore;
  BYTE abReadBuffer[VOK_AGENT_MAX_BODY_LENGTH];
  BYTE abIncomingPacket[VOK_AGENT_INCOMING_PACKET_SIZE];
  DWORD flClosing;  // raised by VOK_AGENT_S_CloseConnection, cleared at the next connect
  VOK_AGENT_INFO_def* psInstance;
  DWORD flAcceptedOnConnection;   // a data packet was accepted on this connection
  DWORD flPeerNamedOurNumber;     // the peer acknowledged a number of ours on this connection
  DWORD flCloseRequested;         // another thread asked the cyclic thread to close it
  int iReadPollIndex;             // this cycle's poll entries, -1 when none
  int iWritePollIndex;
  // Packets of this node in the send queue: control (priority 0) and data.
  std::atomic<DWORD> dwQueuedControl;
  std::atomic<DWORD> dwQueuedData;
  // Holds taken with VOK_AGENT_S_HoldNode: while any is held, the node keeps
  // its address, ID and queue key when its peer is away.
  std::atomic<DWORD> dwHolds;
  // Cyclic thread only: when the peer last completed a packet or was last
  // counted idle, and when it was last closed (monotonic milliseconds).
  QWORD qwIdleSinceMs;
  QWORD qwClosedAtMs;
  // When the peer last acknowledged a packet of ours, or connected (under
  // hSentMessageSemaphore).
  QWORD qwAcknowledgedAtMs;
};

// What the owner of an instance is told. Every hook may be null; the hooks
// run on the cyclic thread. On the agent instance: the command receiver
// (VAC_C_ReceiveCommand), the command's release when written or acknowledged
// (VAC_C_SendCommandReply), the buffer layer's receive, last-fragment
// acknowledged, fragment-written and zombie hooks and its hold of the buffers
// that queued chunks name, the agent registry's state change (1 at the peer's
// hello, 0 at close) and the agent interface's close request poster. On the
// command-line instance: KZCLI_C_ReceiveCommand,
// KZCLI_C_SendCommandReply and KZCLI_IF_NotifyQueLM (1 when the hello is
// queued for a new connection, 0 at close).
struct VOK_AGENT_HOOKS_def {
  int (*pfnReceiveCommand)(VOK_AGENT_SERVER_INFO_def* psNode, const BYTE* pbData, DWORD dwLength);
  int (*pfnSendCommandReply)(ULONG_PTR hOwner, VOK_AGENT_SERVER_INFO_def* psNode);
  int (*pfnReceiveBuffer)(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbData, DWORD dwLength);
  int (*pfnSendBufferReply)(DWORD dwTransactionID, VOK_AGENT_SERVER_INFO_def* psNode);
  void (*pfnOnBufferSent)(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwTransactionID);
  void (*pfnHandleZombieTransactions)(void);
  int (*pfnUpdatePeerState)(VOK_AGENT_SERVER_INFO_def* psNode, int iState);
  int (*pfnPostCloseRequest)(VOK_AGENT_SERVER_INFO_def* psNode);
  // Once every ID is in use and a new address connects: asked, oldest-closed
  // first, about each node the owner holds whose peer is away; 1 when the
  // owner let go of it (released its hold) so that the new address (IPv4,
  // network order) may take it, 0 when it keeps it. On the cyclic thread.
  int (*pfnReleaseNode)(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwNewAddress);
  // Asked by the send loop before it reads the buffer a queued chunk names,
  // since the buffer's owner may have given it back meanwhile (a buffer
  // transaction that moved on without its acknowledgement): 1 when the
  // buffer of that chunk is still the owner's and holds dwEnd bytes, and it
  // then stays so until pfnReleaseChunkBuffer(*ppHold); 0 when it is gone, and
  // the chunk is dropped unsent. Without it a buffer must outlive its queued
  // chunks. Called under the node's hSentMessageSemaphore, on the cyclic thread.
  int (*pfnHoldChunkBuffer)(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbBuffer, DWORD dwEnd,
                            void** ppHold);
  void (*pfnReleaseChunkBuffer)(void* pHold);
  void* pContext;  // the owner's, untouched by the link
};

// Where an instance listens and how long its cycle waits.
struct VOK_AGENT_SETTINGS_def {
  DWORD dwListenAddress;    // IPv4, network order; 0: the primary adapter's address
  WORD wListenPort;         // 0: any free port (read it back with VOK_AGENT_S_GetListenPort)
  WORD wInternalPort;       // 0: any free port
  DWORD dwSelectTimeoutMs;  // one idle cycle; 0: the default 3 seconds
};

// A new connection on its way from the accept thread to the cyclic thread.
struct VOK_AGENT_NEW_CONNECTION_def {
  int iSocket;
  struct sockaddr_in sAddress;
};
#define VOK_AGENT_NEW_CONNECTIONS_SIZE 16u

// One link instance.
struct VOK_AGENT_INFO_def {
  LONG iConnectedPeers;  // a negative value is taken as 0
  DWORD dwNextNodeID;
  WORD wListenPort;
  WORD wInternalPort;
  LIST_ENTRY sNodeList;  // new nodes at the head
  M_SEMAPHORE_HANDLE_def* hServerInfoHashSemaphore;  // the look-up of nodes by address
  M_SEMAPHORE_HANDLE_def* hServerInListSemaphore;    // the node list
  DWORD dwPeerType;                                  // set by the creator before VAI_S_Init
  MEM_POOL_def sServerInfoMemoryPool;
  int sSendSocket;     // the two ends of the wake-up connection
  int sReceiveSocket;
  struct sockaddr_in sInternalAddress;
  struct sockaddr_in sListenAddress;
  MSGQPRIORITY_def* psSendQueue;
  Relaxed<DWORD> flInternalSocketsCreated;
  Relaxed<DWORD> flReceiveSocketThreadDone;
  char szName[VOK_AGENT_NAME_SIZE];
  VOK_AGENT_SETTINGS_def sSettings;  // set by the creator before VAI_S_Init
  VOK_AGENT_HOOKS_def sHooks;        // set by the creator before VAI_S_Init
  DWORD iSendMessagesCounter;        // failed writability tests across passes
  // Threads and their stop.
  HANDLE hConnectThread;
  HANDLE hCyclicThread;
  Relaxed<DWORD> dwCyclicThreadId;
  Relaxed<DWORD> flStop;
  Relaxed<DWORD> flListening;          // the listening socket is bound
  Relaxed<WORD> wBoundListenPort;      // the port it is bound to
  Relaxed<WORD> wBoundInternalPort;    // the wake-up listener's port
  // Guards sSendSocket against its rebuild while any thread writes the wake-up byte.
  M_SEMAPHORE_HANDLE_def* hInternalSocketsSemaphore;
  // New connections handed from the accept thread to the cyclic thread.
  M_SEMAPHORE_HANDLE_def* hNewConnectionsSemaphore;
  VOK_AGENT_NEW_CONNECTION_def asNewConnections[VOK_AGENT_NEW_CONNECTIONS_SIZE];
  DWORD dwNewConnections;
  Relaxed<DWORD> flCloseRequests;  // some node's close was asked for by another thread
  // Nodes by ID, for the send loop's look-up of a queue key.
  VOK_AGENT_SERVER_INFO_def* apsNodesByID[VOK_AGENT_QUEUE_KEYS];
  // The listening socket, bound by VAI_S_Init; the accept thread owns it after.
  int iListenSocket;
  // Cyclic thread only: where the next poll set starts in the node list.
  DWORD dwSelectRotation;
  // The frame being written; only the cyclic thread writes packets.
  BYTE abSendFrame[VOK_AGENT_INCOMING_PACKET_SIZE];
  // Node reuse once every ID is in use (cyclic thread only): when a search
  // for a node to give found none, the closes counted then, and whether the
  // refusal was said in the customer log. Closes of nodes, counted.
  QWORD qwReuseFailedAtMs;
  DWORD dwClosesAtReuseFailure;
  DWORD flNodesHeldSaid;
  Relaxed<DWORD> dwNodeCloses;
};

// The record of one agent address that ever connected (agent instance only).
struct VOK_AGENT_CONNECTION_HISTORY_def {
  LIST_ENTRY sLink;
  DWORD dwAddress;                                // IPv4, network order
  DWORD adwConnectTimes[VOK_AGENT_HISTORY_CONNECTS];  // seconds, a ring
  DWORD dwRingIndex;                              // 0 to 4
  int iParkedSocket;                              // the last connection of a denied address, -1 none
  VOK_AGENT_INFO_def* psParkingInstance;          // the instance that parked it
  DWORD flDenied;                                 // 1 from the denial to the removal of the record
  DWORD dwLastConnect;                            // seconds, the latest connect
  QWORD qwParkedOrder;                            // which parked socket is oldest
  char szAgentName[VOK_AGENT_AGENT_NAME_SIZE];
};

// Globals
// The agent instance.
extern VOK_AGENT_INFO_def VOK_AGENT_sVokAgentInfo;
// Where the agent instance listens; VOK_AGENT_S_Init reads it.
extern VOK_AGENT_SETTINGS_def VOK_AGENT_sAgentLinkSettings;
// NACKs in a row after which a pending packet is spooled; also the silent
// cycles after which a peer is polled.
extern DWORD VOK_AGENT_dwMaxNumberOfReTries;
// Raised once at start-up when "CommunicationDebug.txt" exists in the data folder.
extern Relaxed<DWORD> VOK_AGENT_flCommunicationDebug;
// The denied list of the agent instance.
extern MEM_POOL_def AgentConnectionHistoryMemPool;
extern LIST_ENTRY sAgentConnectionHistoryList;
// Guards sAgentConnectionHistoryList and the records in it.
extern M_SEMAPHORE_HANDLE_def* hAgentConnectionHistoryListSemaphore;
// Where the link's customer-log messages go (connected 1502, disconnected
// 1503 with the four address bytes; sockets failed 7507 with 2, 2). Until the
// customer log lands they go to the trace; set to reroute them.
typedef void (*VOK_AGENT_CUSTOMER_LOG_FUNC)(DWORD dwMessage, int a, int b, int c, int d);
extern VOK_AGENT_CUSTOMER_LOG_FUNC VOK_AGENT_pfnCustomerLog;

// Names of neighbouring modules that the link reads or calls. Each is defined
// (weak) in this folder until its owner's module lands.
extern Published<DWORD> GEN_flCancelBugFix2008;              // older send pacing without TCP_NODELAY
extern Published<DWORD> GEN_flInitializationStageCompleted;  // start-up has finished
extern Relaxed<DWORD> MGR_flStopBriskoClients;             // close new connections at once
extern Published<DWORD> MGR_flConfigurationInitialized;      // the command-line instance listens after it
void EVENT_LOG_PrintVAComm(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
int SCS_S_LostConnectionToClientBYIPAddress(DWORD dwAddress);

// Operations: start-up and stop
// Tests once for "CommunicationDebug.txt", creates the denied list and starts
// the agent instance on VOK_AGENT_sAgentLinkSettings. 1/0.
int VOK_AGENT_S_Init(void);
// Creates an instance: queue, locks, pool, wake-up connection, and the threads
// NAME_connect and NAME_cyclic. The creator sets the peer type, settings and
// hooks first; ports 0 take free ports. 1/0.
int VAI_S_Init(VOK_AGENT_INFO_def* psInstance, const char* pszName, WORD wPort, WORD wInternalPort);
// Stops and joins the instance's threads, closes its connections (telling the
// owner), its listening, parked and wake-up sockets. The record stays in use
// by its pools and queue: do not free it. 1/0.
int VAI_S_Stop(VOK_AGENT_INFO_def* psInstance);
// The port the instance listens on, waiting up to dwWaitMs for the accept
// thread to bind; 0 when it has not.
WORD VOK_AGENT_S_GetListenPort(VOK_AGENT_INFO_def* psInstance, DWORD dwWaitMs);
// How long the agent instance lets a peer stay silent before it drops it
// (the silent cycles of the keep-alive and the drop after it), in milliseconds.
DWORD VOK_AGENT_S_GetIdleDropMs(void);

// Operations: control of peers
// Raises the node's closing flag and asks for its close through the owner's
// close-request hook (the agent interface's queue); without one, the cyclic
// thread closes it. 1/0.
int VOK_AGENT_S_CloseConnection(VOK_AGENT_SERVER_INFO_def* psNode);
// Closes a connected node. On the cyclic thread at once; from any other
// thread the close is handed to the cyclic thread, which alone closes sockets.
int VOK_AGENT_CloseConnection(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);
// Releases the node's pending message and every queued message of its key.
void VOK_AGENT_S_CleanServerMessages(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode);

// A node that is held keeps its address, its ID and its queue key while its
// peer is away; one that is not may be given to a new address once every ID
// is in use (the owner that keeps a node between connections holds it, as
// the agent registry does for the agents it knows). Holds are counted.
void VOK_AGENT_S_HoldNode(VOK_AGENT_SERVER_INFO_def* psNode);
void VOK_AGENT_S_ReleaseNode(VOK_AGENT_SERVER_INFO_def* psNode);

// Operations: look-ups
VOK_AGENT_SERVER_INFO_def* VOK_AGENT_S_GetNodeByID(VOK_AGENT_INFO_def* psInstance, DWORD dwID);
// The first handshaken node after psNode (after the head for null), or null. Returns 1.
int VOK_AGENT_S_GetNextConnectedServer(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode,
                                       VOK_AGENT_SERVER_INFO_def** ppsNext);
// The node's IPv4 address (network order), 0 for null.
DWORD VOK_AGENT_S_GetAgentIp(VOK_AGENT_SERVER_INFO_def* psNode);

// Operations: denied list (agent instance)
VOK_AGENT_CONNECTION_HISTORY_def* VOK_AGENT_S_GetAgentConnectionHistory(DWORD dwAddress);
// Appends "%s|%8x," per denied address; 0 when the buffer is too small. The
// bytes needed (with the terminating NUL) come back in *pdwLength; a null
// buffer only measures.
int VOK_AGENT_S_PrintAlldeniedAgent(char* pszBuffer, DWORD* pdwLength);
int VOK_AGENT_S_RemoveAgentFromDeniedList(DWORD dwAddress);
int VOK_AGENT_S_SetAgentNameByIP(const char* pszName, DWORD dwAddress);

// Operations: socket helpers shared with the disk data channel
int VOK_AGENT_SetSockOptionTcpNoDelay(int iSocket);
int VOK_AGENT_S_GetSockError(int iSocket);
void VOK_AGENT_SetSockOptions(void);

// Operations: queueing (any thread)
// Queues n bytes of command data for the node at priority 1. 1/0.
int VOK_AGENT_S_SendCommands(VOK_AGENT_INFO_def* psInstance, ULONG_PTR hOwner, DWORD dwPayloadType,
                             DWORD dwMarker, DWORD dwLength, const void* pData, VOK_AGENT_SERVER_INFO_def* psNode,
                             DWORD dwCommandNumber);
// Queues a buffer, from position to end, to go as fragments of at most the
// fragment length (0 or above 17,408: 17,408); an empty buffer goes as one
// empty last fragment. The buffer must stay valid until its last fragment is
// built (or the owner's hold hook vouches for it). 1/0.
int VOK_AGENT_S_SendChunks(VOK_AGENT_INFO_def* psInstance, const void* pBuffer, DWORD dwSourceKind,
                           DWORD dwChunkID, DWORD dwFragmentLength, DWORD dwPosition, DWORD dwEnd,
                           VOK_AGENT_SERVER_INFO_def* psNode);
// The send queue's validity callback: 1 when the message may leave now.
int VOK_AGENT_S_CheckMessage(void* pMessage);
