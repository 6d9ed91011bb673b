// The disk data channel: start-up and stop, the three threads, block
// requests, their replies and their expiry. The disk table is in DasTable.cpp,
// the bytes of the wire in DasWire.cpp.
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/DasInternal.h"
#include "agents/VacCommand.h"
#include "agents/VokAgent.h"
#include "cow/ContJob.h"
#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "foundation/mlCat.h"
#include "platform/KernelObjects.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "service/PerfMon.h"
#include "service/TraceThrottle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

static void DAS_FreeMessage(DAS_MESSAGE_def* m);

DAS_SETTINGS_def DAS_sSettings = {0, DAS_DEFAULT_PORT, 0u, 0u};
M_SEMAPHORE_HANDLE_def* DAS_hProtectionSemaphore = nullptr;
MSGQ_def* DAS_sMessageQueue = nullptr;
LIST_ENTRY DAS_sStorageBlockInformationList;
LIST_ENTRY DAS_sConnectionsInformationList;
DWORD DAS_dwStorageBlockInfomrationCounter = DAS_FIRST_REQUEST_ID;
DWORD DAS_dwConnectionCounter = DAS_FIRST_CONNECTION_ID;
DWORD DAS_dwMessageSequence = DAS_FIRST_MESSAGE_SEQUENCE;
MEM_POOL_def DAS_sLogicalBlocksInformationMemoryPool;
MEM_POOL_def DAS_sCOWDataBlockChunkMemoryPool;
MEM_POOL_def DAS_sStorageBlockInformationMemoryPool;
MEM_POOL_def DAS_sConnectionInfomrationMemoryPool;
MEM_POOL_def DAS_sWaitersMemoryPool;
SEM_POOL_def DAS_sSemPool;

static bool DAS_flObjectsCreated = false;
static HANDLE DAS_hCyclicThread = nullptr;
static HANDLE DAS_hAcceptThread = nullptr;
static std::atomic<DWORD> DAS_flStop{0};
static std::atomic<WORD> DAS_wBoundPort{0};

// One receiving thread: its wait set of sockets and the event that wakes it
// at a stop. Made by DAS_S_Init and taken apart by DAS_S_Stop while the thread
// does not run; the list of its sockets and their count are guarded by
// DAS_hProtectionSemaphore.
struct DAS_RECEIVER_def {
  HANDLE hThread = nullptr;
  int iEpoll = -1;
  int iWakeFd = -1;
  LIST_ENTRY sSockets = {nullptr, nullptr};  // DAS_SOCKET_def by sReceiverLink
  DWORD dwSockets = 0;
};
static DAS_RECEIVER_def DAS_asReceivers[DAS_RECEIVE_THREADS];
// The message sequence is taken by posting threads, without the lock.
static std::atomic<DWORD> DAS_dwSequence{DAS_FIRST_MESSAGE_SEQUENCE};
// Messages posted to the queue and not yet wholly handled by "tDAS" (a read
// counts until its frame went out), counted by posting thread: each thread
// takes a slot when it first posts (threads may share one). Raised by the
// posting thread before its post, lowered by "tDAS" under the lock after the
// handling; a read sent from its caller's thread only while the caller's
// slot is 0 overtakes no earlier message of that caller.
#define DAS_POSTER_SLOTS 64u
static Relaxed<DWORD> DAS_adwUnhandledMessages[DAS_POSTER_SLOTS];
// Requests of each slot that have not ended; guarded by
// DAS_hProtectionSemaphore. A caller with reads in flight keeps its pipe
// full anyway, and its reads go through "tDAS", which sends those waiting
// for one connection with one send.
static DWORD DAS_adwRequestsInFlight[DAS_POSTER_SLOTS];
static std::atomic<DWORD> DAS_dwNextPosterSlot{0};

static DWORD DAS_PosterSlot(void) {
  static thread_local const DWORD slot =
      DAS_dwNextPosterSlot.fetch_add(1, std::memory_order_relaxed) % DAS_POSTER_SLOTS;
  return slot;
}
// Connections closed at accept for an address no known agent has.
static std::atomic<DWORD> DAS_dwRefusedConnections{0};
// The refusals' trace line: one a minute whatever the addresses (one key).
static TRACE_THROTTLE_def DAS_sRefusalTrace(60000, 1);
// The customer-log line of a close: one a minute per address.
static TRACE_THROTTLE_def DAS_sCloseLines(60000, 512);
static const char DAS_szCloseLine[] = "7553";
// The trace lines of one address's connections: each kind once a minute per
// address, the rest counted.
static TRACE_THROTTLE_def DAS_sConnectionTrace(60000, 512);

static const ML_CAT_MESSAGE_def DAS_asMessages[] = {
    // (new agent, disk signature, previous agent)
    {7548, "QVS7548E Agent %s reports disk 0x%x, which is not a cluster disk and belongs to agent %s."},
    // (the four address bytes)
    {7553, "QVS7553E The disk data connection from %d.%d.%d.%d was closed."},
};

// ---------------------------------------------------------------- helpers

#define DAS_ADDRESS_BYTES(a)                                                         \
  static_cast<int>((a) & 0xFF), static_cast<int>(((a) >> 8) & 0xFF), static_cast<int>(((a) >> 16) & 0xFF), \
      static_cast<int>(((a) >> 24) & 0xFF)

static DWORD DAS_ScaledMs(DWORD dwMilliseconds) {
  const DWORD scale = INI_S_GetClockScale();
  DWORD real = dwMilliseconds / (scale ? scale : 1);
  return real ? real : 1;
}

static void DAS_CloseSocket(int iSocket) {
  if (iSocket < 0) return;
  shutdown(iSocket, SHUT_RDWR);
  close(iSocket);
}

// ---------------------------------------------------------------- sockets

// A connection's socket with its receive buffer and one reference for the
// record and one for the receiving thread; null when there is no memory.
static DAS_SOCKET_def* DAS_NewSocket(int iFd, DWORD dwConnectionID, DWORD dwAddress) {
  auto* s = new (std::nothrow) DAS_SOCKET_def;
  if (!s) return nullptr;
  s->pbBuffer = static_cast<BYTE*>(malloc(DAS_RECEIVE_BUFFER_SIZE));
  if (!s->pbBuffer) {
    delete s;
    return nullptr;
  }
  s->iFd = iFd;
  s->dwConnectionID = dwConnectionID;
  s->dwAddress = dwAddress;
  s->dwReferences = 2;
  s->dwReceiver = 0;
  s->sReceiverLink.Flink = s->sReceiverLink.Blink = nullptr;
  s->dwHave = 0;
  s->qwProgressMs = 0;
  s->dwWaits = 0;
  s->flPartial = false;
  s->flClosed = 0;
  return s;
}

// Lets go of one reference; the last closes the socket and frees the record.
static void DAS_ReleaseSocket(DAS_SOCKET_def* psSocket) {
  if (--psSocket->dwReferences) return;
  close(psSocket->iFd);
  free(psSocket->pbBuffer);
  delete psSocket;
}

// Hands a new socket to the receiving thread with the fewest; 0 when it
// cannot be watched.
static int DAS_AssignReceiver_ASSUME_LOCK(DAS_SOCKET_def* psSocket) {
  DWORD best = 0;
  for (DWORD i = 1; i < DAS_RECEIVE_THREADS; ++i)
    if (DAS_asReceivers[i].dwSockets < DAS_asReceivers[best].dwSockets) best = i;
  DAS_RECEIVER_def& r = DAS_asReceivers[best];
  psSocket->dwReceiver = best;
  InsertTailList(&r.sSockets, &psSocket->sReceiverLink);
  ++r.dwSockets;
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = psSocket;
  if (epoll_ctl(r.iEpoll, EPOLL_CTL_ADD, psSocket->iFd, &ev) == 0) return 1;
  RemoveEntryList(&psSocket->sReceiverLink);
  --r.dwSockets;
  return 0;
}

DWORD DAS_AgentAddress(DWORD dwAgentID) { return AGI_S_GetAgentIp(dwAgentID); }

// The idle time of a connection being taken. The agent link's settings are
// read here, on "tDAS": the agent said hello on the link, which was started
// with them, before its connection got this far.
static DWORD DAS_IdleTimeoutMs(void) {
  const DWORD ms = DAS_sSettings.dwIdleTimeoutMs;
  return ms ? ms : VOK_AGENT_S_GetIdleDropMs();
}

DWORD DAS_S_GetRefusedConnections(void) { return DAS_dwRefusedConnections.load(std::memory_order_relaxed); }

// The address the listener binds: the setting, else the address the agent
// link listens on.
static DWORD DAS_ListenAddress(void) {
  if (DAS_sSettings.dwListenAddress) return DAS_sSettings.dwListenAddress;
  return WinUtils_S_GetListenAddress();
}

// ---------------------------------------------------------------- waiters

// Lets go of one reference; the last gives the semaphore back and frees it.
static void DAS_ReleaseWaiter_ASSUME_LOCK(DAS_WAITER_def* psWaiter) {
  if (--psWaiter->dwReferences) return;
  SEM_S_Free(&DAS_sSemPool, psWaiter->psSemaphore);
  MEM_S_FreeChunk(&DAS_sWaitersMemoryPool, psWaiter);
}

// A callback whose call waits until the receiving thread gave the lock.
struct DAS_DEFERRED_CALLBACK_def {
  DAS_BLOCK_CALLBACK_def pfnCallback;
  void* pArgument;
  DWORD dwStatus;
};
// Set by a receiving thread while it hands frames to their handlers: the
// callbacks of the requests they end are called after the lock is given, so
// that one agent's caller, woken by its callback, does not hold up the
// frames of the other agents behind the channel's lock. The channel's own
// callback that counts a logical request's parts keeps running under it.
static thread_local std::vector<DAS_DEFERRED_CALLBACK_def>* DAS_ptDeferredCallbacks = nullptr;

// Tells a request's caller once: the callback with the status, or the
// synchronous waiter (unless it gave up) its result.
void DAS_Notify_ASSUME_LOCK(DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument, DAS_WAITER_def* psWaiter,
                            DWORD dwStatus) {
  if (pfnCallback) {
    if (DAS_ptDeferredCallbacks && !DAS_IsLogicalPartCallback(pfnCallback)) {
      try {
        DAS_ptDeferredCallbacks->push_back({pfnCallback, pArgument, dwStatus});
        return;
      } catch (...) {
        // No room to keep it: called now, as without the deferral.
      }
    }
    pfnCallback(dwStatus, pArgument);
    return;
  }
  if (!psWaiter) return;
  if (!psWaiter->flDetached) {
    psWaiter->dwResult = dwStatus == DAS_STATUS_SUCCESS ? 1 : 0;
    psWaiter->flCompleted = 1;
    M_SemaphoreGive(psWaiter->psSemaphore->hSemaphore);
  }
  DAS_ReleaseWaiter_ASSUME_LOCK(psWaiter);
}

// Unlinks, tells and frees a pending request.
void DAS_EndRequest_ASSUME_LOCK(DAS_STORAGE_BLOCK_INFORMATION_def* psRequest, DWORD dwStatus) {
  RemoveEntryList(&psRequest->sLink);
  if (DAS_adwRequestsInFlight[psRequest->dwPosterSlot]) --DAS_adwRequestsInFlight[psRequest->dwPosterSlot];
  DAS_Notify_ASSUME_LOCK(psRequest->pfnCallback, psRequest->pArgument, psRequest->psWaiter, dwStatus);
  if (!MEM_S_FreeChunk(&DAS_sStorageBlockInformationMemoryPool, psRequest))
    EVENT_LOG_TRACE(16, DAS, "DAS_S_ReadBlockReply: Could not free memory of psBlockInformation\n");
}

static DAS_STORAGE_BLOCK_INFORMATION_def* DAS_FindRequest_ASSUME_LOCK(DWORD dwRequestID) {
  for (LIST_ENTRY* e = DAS_sStorageBlockInformationList.Flink; e != &DAS_sStorageBlockInformationList;
       e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, DAS_STORAGE_BLOCK_INFORMATION_def, sLink);
    if (r->dwRequestID == dwRequestID) return r;
  }
  return nullptr;
}

// ---------------------------------------------------------------- connections

static DAS_CONNECTION_INFORMATION_def* DAS_FindConnectionByAddress_ASSUME_LOCK(DWORD dwAddress) {
  for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink);
    if (c->dwAddress == dwAddress) return c;
  }
  return nullptr;
}

static DAS_CONNECTION_INFORMATION_def* DAS_FindConnectionByID_ASSUME_LOCK(DWORD dwID) {
  for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink);
    if (c->dwConnectionID == dwID) return c;
  }
  return nullptr;
}

static int DAS_CloseConnection_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* psConnection) {
  const DWORD a = psConnection->dwAddress;
  TRACE_THROTTLED(DAS_sConnectionTrace, a, 14, DAS, "DAS_CloseConnection: Disconnected from [%d.%d.%d.%d] \n",
                  DAS_ADDRESS_BYTES(a));
  // Only known agents' connections get here; an agent that connects and
  // leaves over and over writes one line a minute, the rest counted.
  DWORD counted = 0;
  if (DAS_sCloseLines.Allow(a, DAS_szCloseLine, &counted)) {
    if (counted)
      EVENT_LOG_TRACE(14, DAS, "DAS_CloseConnection: %u more closes of [%d.%d.%d.%d] were counted\n", counted,
                      DAS_ADDRESS_BYTES(a));
    CLOG_Add(7553, DAS_ADDRESS_BYTES(a));
  }
  // Its receiving thread sees the end and lets go of its own reference.
  if (DAS_SOCKET_def* s = psConnection->psSocket) {
    s->flClosed = 1;
    shutdown(s->iFd, SHUT_RDWR);
    DAS_ReleaseSocket(s);
  }
  psConnection->psSocket = nullptr;
  psConnection->iSocket = -1;
  RemoveEntryList(&psConnection->sLink);
  if (!MEM_S_FreeChunk(&DAS_sConnectionInfomrationMemoryPool, psConnection)) {
    EVENT_LOG_TRACE(16, DAS, "DAS_CloseConnection: Could not free chunk of psConnectionInformation\n");
    return 0;
  }
  return 1;
}

// The socket of a connection, given to a receiving thread; null (the socket
// closed) when there is no memory or it cannot be watched.
static DAS_SOCKET_def* DAS_WatchSocket_ASSUME_LOCK(int iSocket, DWORD dwConnectionID, DWORD dwAddress) {
  DAS_SOCKET_def* s = DAS_NewSocket(iSocket, dwConnectionID, dwAddress);
  if (!s) {
    EVENT_LOG_TRACE(16, DAS, "DAS_AddNewConnection: Could not allocate the receive buffer \n");
    DAS_CloseSocket(iSocket);
    return nullptr;
  }
  if (!DAS_AssignReceiver_ASSUME_LOCK(s)) {
    EVENT_LOG_TRACE(16, DAS, "DAS_AddNewConnection: Could not watch the socket, error [%d] \n", errno);
    s->dwReferences = 1;
    DAS_ReleaseSocket(s);
    return nullptr;
  }
  return s;
}

// A new connection: a known address keeps its record and id with the new socket.
static int DAS_AddNewConnection_ASSUME_LOCK(DWORD dwAddress, int iSocket) {
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByAddress_ASSUME_LOCK(dwAddress);
  if (c) {
    if (DAS_SOCKET_def* old = c->psSocket) {
      old->flClosed = 1;
      shutdown(old->iFd, SHUT_RDWR);
      DAS_ReleaseSocket(old);
    }
    c->psSocket = DAS_WatchSocket_ASSUME_LOCK(iSocket, c->dwConnectionID, dwAddress);
    c->iSocket = c->psSocket ? iSocket : -1;
    c->qwActiveAtMs = GetTickCount64();
    c->dwIdleTimeoutMs = DAS_IdleTimeoutMs();
    if (!c->psSocket) DAS_CloseConnection_ASSUME_LOCK(c);
    return 1;
  }
  c = static_cast<DAS_CONNECTION_INFORMATION_def*>(MEM_S_GetChunk(&DAS_sConnectionInfomrationMemoryPool));
  if (!c) {
    EVENT_LOG_TRACE(16, DAS, "DAS_AddNewConnection: Could not add new psConnectionInformation \n");
    DAS_CloseSocket(iSocket);
    return 0;
  }
  memset(c, 0, sizeof *c);
  c->dwConnectionID = DAS_dwConnectionCounter;
  c->psSocket = DAS_WatchSocket_ASSUME_LOCK(iSocket, c->dwConnectionID, dwAddress);
  if (!c->psSocket) {
    MEM_S_FreeChunk(&DAS_sConnectionInfomrationMemoryPool, c);
    return 0;
  }
  ++DAS_dwConnectionCounter;
  c->dwAddress = dwAddress;
  c->iSocket = iSocket;
  c->qwActiveAtMs = GetTickCount64();
  c->dwIdleTimeoutMs = DAS_IdleTimeoutMs();
  InsertTailList(&DAS_sConnectionsInformationList, &c->sLink);
  return 1;
}

// ---------------------------------------------------------------- sending

// One send of a whole part (and of a second one after it, a write's data)
// with the lock released around it and the socket's send lock held. The send
// holds a reference to the socket, so a close meanwhile cannot hand its
// number to another connection. 1 when all went out (on the connection
// still registered, or on one closed meanwhile); *piPart tells which part
// fell short (1 or 2).
static int DAS_AfterSend_ASSUME_LOCK(DWORD dwConnectionID, DAS_SOCKET_def* socketBefore, ssize_t sent, DWORD dwLength,
                                     int* piSent);
// Runs `send(fd)` (bytes sent, or -1) on the connection's socket with the
// lock released and the send lock held; *pdwLength is what it meant to send.
template <class Send>
static int DAS_SendUnlocked_ASSUME_LOCK(DWORD dwConnectionID, const DWORD* pdwLength, int* piSent, int* piError,
                                        Send&& send) {
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByID_ASSUME_LOCK(dwConnectionID);
  if (!c || !c->psSocket) return 0;
  DAS_SOCKET_def* const socketBefore = c->psSocket;
  ++socketBefore->dwReferences;
  const int fd = socketBefore->iFd;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  ssize_t sent;
  {
    std::lock_guard<std::mutex> g(socketBefore->sSendLock);
    sent = send(fd);
  }
  const DWORD length = *pdwLength;
  *piError = sent < 0 ? errno : sent == static_cast<ssize_t>(length) ? 0 : VOK_AGENT_S_GetSockError(fd);
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  return DAS_AfterSend_ASSUME_LOCK(dwConnectionID, socketBefore, sent, length, piSent);
}

static int DAS_SendPart_ASSUME_LOCK(DWORD dwConnectionID, const BYTE* pbData, DWORD dwLength, int* piSent,
                                    int* piError, const BYTE* pbMore = nullptr, DWORD dwMoreLength = 0,
                                    int* piPart = nullptr) {
  return DAS_SendUnlocked_ASSUME_LOCK(dwConnectionID, &dwLength, piSent, piError, [&](int fd) {
    ssize_t sent = send(fd, pbData, dwLength, MSG_NOSIGNAL);
    if (piPart) *piPart = 1;
    if (sent == static_cast<ssize_t>(dwLength) && pbMore) {
      if (piPart) *piPart = 2;
      dwLength = dwMoreLength;
      sent = send(fd, pbMore, dwMoreLength, MSG_NOSIGNAL);
    }
    return sent;
  });
}

// The same for a gather list: every piece in one sendmsg, the lock released
// around it. 1 when all went out, as for DAS_SendPart_ASSUME_LOCK.
static int DAS_SendVector_ASSUME_LOCK(DWORD dwConnectionID, const struct iovec* psParts, DWORD dwParts,
                                      DWORD dwLength, int* piSent, int* piError) {
  return DAS_SendUnlocked_ASSUME_LOCK(dwConnectionID, &dwLength, piSent, piError, [&](int fd) {
    struct msghdr h {};
    h.msg_iov = const_cast<struct iovec*>(psParts);
    h.msg_iovlen = dwParts;
    ssize_t sent;
    do sent = sendmsg(fd, &h, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
  });
}

// What a send of dwLength bytes that returned `sent` means, the lock taken
// again; lets go of the send's reference to the socket. As for
// DAS_SendPart_ASSUME_LOCK.
static int DAS_AfterSend_ASSUME_LOCK(DWORD dwConnectionID, DAS_SOCKET_def* socketBefore, ssize_t sent, DWORD dwLength,
                                     int* piSent) {
  DAS_ReleaseSocket(socketBefore);
  *piSent = static_cast<int>(sent);
  if (sent > 0) PERFMON_S_UpdateCounter(PERFMON_CHANNEL_SENT, static_cast<QWORD>(sent) * 8);
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByID_ASSUME_LOCK(dwConnectionID);
  // Closed meanwhile (the agent's answer may already have been read and
  // refused): what went out whole was delivered, and its request waits for
  // its expiry or its disk's removal like any other.
  if (!c) return sent == static_cast<ssize_t>(dwLength) ? 1 : 0;
  // A replacing connection arrived meanwhile: this part went nowhere, and the
  // new socket is not to blame.
  if (c->psSocket != socketBefore) return -2;
  if (sent == static_cast<ssize_t>(dwLength)) {
    c->qwActiveAtMs = GetTickCount64();
    return 1;
  }
  return -1;
}

// Sends a request header (and a write's data) to the agent's connection.
// Lock held on entry and exit, released around each send. 1/0.
// The agent's data connection, which now has the request outstanding (it is
// not idle); null when the agent has none.
static DAS_CONNECTION_INFORMATION_def* DAS_ConnectionForRequest_ASSUME_LOCK(DWORD dwAgentID, DWORD dwRequestID) {
  const DWORD address = DAS_AgentAddress(dwAgentID);
  DAS_CONNECTION_INFORMATION_def* c = address ? DAS_FindConnectionByAddress_ASSUME_LOCK(address) : nullptr;
  if (c)
    if (DAS_STORAGE_BLOCK_INFORMATION_def* request = DAS_FindRequest_ASSUME_LOCK(dwRequestID))
      request->dwSentToAddress = address;
  return c;
}

static int DAS_SendFrame_ASSUME_LOCK(DWORD dwAgentID, const BYTE* pbHeader, const BYTE* pbData, DWORD dwDataLength,
                                     DWORD dwRequestID, DWORD dwSignature, QWORD qwStart) {
  const bool write = pbData != nullptr;
  DAS_CONNECTION_INFORMATION_def* c = DAS_ConnectionForRequest_ASSUME_LOCK(dwAgentID, dwRequestID);
  if (!c) {
    if (!write)
      EVENT_LOG_TRACE(8, DAS, "DAS_SendPacketRequestToAgent: Failed to find agent ID [%d] [%d (disk 0x%x/sector %d)]\n",
                      static_cast<int>(dwAgentID), static_cast<int>(dwRequestID), dwSignature,
                      static_cast<int>(qwStart));
    return 0;
  }
  const DWORD id = c->dwConnectionID;
  // A write's head and data go out together: no other frame comes between.
  int sent = 0, error = 0, part = 1;
  const int r = DAS_SendPart_ASSUME_LOCK(id, pbHeader, DAS_REQUEST_HEADER_SIZE, &sent, &error, pbData, dwDataLength,
                                         &part);
  if (r == 0 && !write)
    EVENT_LOG_TRACE(8, DAS, "DAS_SendPacketRequestToAgent: Failed to find connection ID [%d] [%d (disk 0x%x/sector %d)]\n",
                    static_cast<int>(id), static_cast<int>(dwRequestID), dwSignature, static_cast<int>(qwStart));
  if (r == -1) {
    if (part == 2)
      EVENT_LOG_TRACE(12, DAS, "DAS_SendPacketToAgent: Send Failed SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                      error, sent);
    else
      EVENT_LOG_TRACE(12, DAS,
                      write ? "DAS_SendPacketToAgent: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n"
                            : "DAS_SendPacketRequestToAgent: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                      error, sent);
    if ((c = DAS_FindConnectionByID_ASSUME_LOCK(id))) DAS_CloseConnection_ASSUME_LOCK(c);
  }
  return r == 1;
}

// The agent-link fallback of one read or one write piece. 1 when posted.
static int DAS_PostOverAgentLink(DWORD dwAgentID, DWORD dwCode, DWORD dwSignature, QWORD qwStart, DWORD dwSectors,
                                 DWORD dwRequestID, const BYTE* pbData) {
  VAC_AGENT_COMMAND_INFORMATION record;
  memset(&record, 0, sizeof record);
  VAC_S_SetArgument32(&record, 0, dwSignature);
  VAC_S_SetArgument64(&record, 4, qwStart);
  VAC_S_SetArgument32(&record, 12, dwSectors);
  VAC_S_SetArgument32(&record, 16, dwRequestID);
  AGI_EXTRA_BUFFER_def* extra = nullptr;
  if (pbData) {
    extra = static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
    if (!extra) {
      EVENT_LOG_TRACE(16, DAS, "DAS_WriteBlock: Could not allocate psCommandBuffer\n");
      return 0;
    }
    extra->dwLength = dwSectors * DAS_SECTOR_SIZE;
    memcpy(extra->bBufferData, pbData, extra->dwLength);
  }
  return AGI_PostAgentCommand(dwAgentID, dwCode, record.abArguments, extra);
}

// ---------------------------------------------------------------- messages

// Fails a block message before it has a request record.
static void DAS_FailMessage_ASSUME_LOCK(const DAS_MESSAGE_def* psMessage) {
  DAS_Notify_ASSUME_LOCK(psMessage->pfnCallback, psMessage->pArgument, psMessage->psWaiter, DAS_STATUS_FAILED);
}

static DAS_STORAGE_BLOCK_INFORMATION_def* DAS_NewRequest_ASSUME_LOCK(const DAS_MESSAGE_def* m, DWORD dwSignature,
                                                                   bool bWrite) {
  auto* r = static_cast<DAS_STORAGE_BLOCK_INFORMATION_def*>(MEM_S_GetChunk(&DAS_sStorageBlockInformationMemoryPool));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  r->dwRequestID = DAS_dwStorageBlockInfomrationCounter++;
  r->dwDiskSignature = dwSignature;
  r->dwAgentID = m->dwAgentID;
  r->bWrite = bWrite ? 1 : 0;
  r->qwStartSector = m->qwStartSector;
  r->dwNumberOfSectors = m->dwNumberOfSectors;
  r->pbBuffer = m->pbBuffer;
  r->bSuccess = 1;
  r->pfnCallback = m->pfnCallback;
  r->pArgument = m->pArgument;
  r->psWaiter = m->psWaiter;
  r->dwPostedTime = INI_S_GetTimeInSecs();
  r->dwPosterSlot = m->dwPosterSlot % DAS_POSTER_SLOTS;
  ++DAS_adwRequestsInFlight[r->dwPosterSlot];
  InsertHeadList(&DAS_sStorageBlockInformationList, &r->sLink);
  return r;
}

// The disk of a read or write (a read by signature names it itself) and a
// pending request for it; null after failing the message.
static DAS_STORAGE_BLOCK_INFORMATION_def* DAS_StartRequest_ASSUME_LOCK(const DAS_MESSAGE_def* m, bool bWrite,
                                                                     DWORD* pdwSignature, DWORD* pdwAgent) {
  const char* name = bWrite ? "DAS_WriteBlock" : "DAS_ReadBlock";
  *pdwSignature = m->dwDiskSignature;
  *pdwAgent = m->dwAgentID;
  if (m->dwOperation != DAS_MSG_READ_BY_SIGNATURE) {
    DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(m->dwDiskNumber);
    if (!d) {
      EVENT_LOG_TRACE(12, DM, "%s: Could not find disk [%d]\n", name, static_cast<int>(m->dwDiskNumber));
      DAS_FailMessage_ASSUME_LOCK(m);
      return nullptr;
    }
    *pdwSignature = d->dwDiskSignature;
    *pdwAgent = d->dwAgentID;
  }
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_NewRequest_ASSUME_LOCK(m, *pdwSignature, bWrite);
  if (!r) {
    EVENT_LOG_TRACE(16, DM, "%s: Could not get psStorageBlockInformation", name);
    DAS_FailMessage_ASSUME_LOCK(m);
  }
  return r;
}

// A read whose frame did not go out on the data connection: over the agent
// link, else it fails with 4. 1 when it went, or ended meanwhile.
static int DAS_ReadOverAgentLink_ASSUME_LOCK(DWORD dwRequestID, DWORD dwAgentID, DWORD dwSignature, QWORD qwStart,
                                             DWORD dwSectors) {
  // The request may have ended while the lock was released.
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_FindRequest_ASSUME_LOCK(dwRequestID);
  if (!r) return 1;
  EVENT_LOG_TRACE(8, DAS,
                  "DAS_ReadBlock: Could not post command to agent [%d] [%d (disk 0x%x/sector %d)], using "
                  "DAS_SendPacketRequestToAgent\n",
                  static_cast<int>(dwAgentID), static_cast<int>(dwRequestID), dwSignature, static_cast<int>(qwStart));
  if (DAS_PostOverAgentLink(dwAgentID, DAS_AGENT_COMMAND_READ, dwSignature, qwStart, dwSectors, dwRequestID, nullptr))
    return 1;
  EVENT_LOG_TRACE(12, DAS,
                  "DAS_ReadBlock: Could not post command to agent [%d] [%d (disk 0x%x/sector %d)], using "
                  "AGI_PostAgentCommand\n",
                  static_cast<int>(dwAgentID), static_cast<int>(dwRequestID), dwSignature, static_cast<int>(qwStart));
  if ((r = DAS_FindRequest_ASSUME_LOCK(dwRequestID))) DAS_EndRequest_ASSUME_LOCK(r, DAS_STATUS_FAILED);
  return 0;
}

// The read frames of one pass of "tDAS", gathered by connection and sent
// with one send for each connection. They go out before any other message
// of the pass is handled, so that a connection carries its frames in the
// order of their messages. At most DAS_READS_PER_PASS frames.
#define DAS_READS_PER_PASS 64u
struct DAS_PENDING_READ_def {
  DWORD dwConnectionID;
  DWORD dwRequestID;
  DWORD dwAgentID;
  DWORD dwSignature;
  DWORD dwSectors;
  QWORD qwStart;
  BYTE abFrame[DAS_REQUEST_HEADER_SIZE];
};
struct DAS_SEND_BATCH_def {
  DWORD dwFrames;
  DAS_PENDING_READ_def asReads[DAS_READS_PER_PASS];
};

// Sends the gathered frames, one send for each connection in the order of
// their first frames; the reads of a connection whose send failed go over
// the agent link.
static void DAS_FlushReads_ASSUME_LOCK(DAS_SEND_BATCH_def* psBatch) {
  bool done[DAS_READS_PER_PASS] = {};
  for (DWORD first = 0; first < psBatch->dwFrames; ++first) {
    if (done[first]) continue;
    const DWORD id = psBatch->asReads[first].dwConnectionID;
    BYTE frames[DAS_READS_PER_PASS * DAS_REQUEST_HEADER_SIZE];
    DWORD mine[DAS_READS_PER_PASS];
    DWORD count = 0;
    for (DWORD k = first; k < psBatch->dwFrames; ++k) {
      if (done[k] || psBatch->asReads[k].dwConnectionID != id) continue;
      done[k] = true;
      memcpy(frames + count * DAS_REQUEST_HEADER_SIZE, psBatch->asReads[k].abFrame, DAS_REQUEST_HEADER_SIZE);
      mine[count++] = k;
    }
    int sent = 0, error = 0;
    const int r = DAS_SendPart_ASSUME_LOCK(id, frames, count * DAS_REQUEST_HEADER_SIZE, &sent, &error);
    if (r == 1) continue;
    if (r == -1) {
      EVENT_LOG_TRACE(12, DAS, "DAS_SendPacketRequestToAgent: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                      error, sent);
      if (DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByID_ASSUME_LOCK(id)) DAS_CloseConnection_ASSUME_LOCK(c);
    }
    for (DWORD k = 0; k < count; ++k) {
      const DAS_PENDING_READ_def& p = psBatch->asReads[mine[k]];
      if (r == 0)
        EVENT_LOG_TRACE(8, DAS,
                        "DAS_SendPacketRequestToAgent: Failed to find connection ID [%d] [%d (disk 0x%x/sector %d)]\n",
                        static_cast<int>(id), static_cast<int>(p.dwRequestID), p.dwSignature,
                        static_cast<int>(p.qwStart));
      DAS_ReadOverAgentLink_ASSUME_LOCK(p.dwRequestID, p.dwAgentID, p.dwSignature, p.qwStart, p.dwSectors);
    }
  }
  psBatch->dwFrames = 0;
}

// 257 and 259. With a batch, a frame for a data connection is gathered
// rather than sent.
static int DAS_ReadBlock_ASSUME_LOCK(const DAS_MESSAGE_def* m, DAS_SEND_BATCH_def* psBatch) {
  DWORD signature = 0, agent = 0;
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_StartRequest_ASSUME_LOCK(m, false, &signature, &agent);
  if (!r) return 0;
  const DWORD id = r->dwRequestID;
  BYTE header[DAS_REQUEST_HEADER_SIZE];
  DAS_S_EncodeRequest(header, DAS_OPERATION_READ, id, signature, m->dwNumberOfSectors, m->qwStartSector);
  if (psBatch && psBatch->dwFrames < DAS_READS_PER_PASS) {
    const DWORD address = DAS_AgentAddress(agent);
    DAS_CONNECTION_INFORMATION_def* c = address ? DAS_FindConnectionByAddress_ASSUME_LOCK(address) : nullptr;
    if (c && c->psSocket) {
      DAS_PENDING_READ_def& p = psBatch->asReads[psBatch->dwFrames++];
      p.dwConnectionID = c->dwConnectionID;
      p.dwRequestID = id;
      p.dwAgentID = agent;
      p.dwSignature = signature;
      p.dwSectors = m->dwNumberOfSectors;
      p.qwStart = m->qwStartSector;
      memcpy(p.abFrame, header, sizeof header);
      // The connection now has this request outstanding: it is not idle.
      r->dwSentToAddress = address;
      return 1;
    }
  }
  if (DAS_SendFrame_ASSUME_LOCK(agent, header, nullptr, 0, id, signature, m->qwStartSector)) return 1;
  return DAS_ReadOverAgentLink_ASSUME_LOCK(id, agent, signature, m->qwStartSector, m->dwNumberOfSectors);
}

// Frames of one write that go out with one send, at most.
#define DAS_WRITE_FRAMES_PER_SEND 64u

// Sends the frames of a write's next pieces (up to DAS_WRITE_FRAMES_PER_SEND)
// on the agent's data connection with one send; the pieces that went out
// whole (0 when there is no connection or the send failed at once; the
// connection is closed after a failed send, so the pieces left take the
// road of a single frame).
static DWORD DAS_SendWriteFrames_ASSUME_LOCK(DWORD dwAgentID, DWORD dwRequestID, DWORD dwSignature, QWORD qwStart,
                                             const BYTE* pbData, DWORD dwSectors) {
  DAS_CONNECTION_INFORMATION_def* c = DAS_ConnectionForRequest_ASSUME_LOCK(dwAgentID, dwRequestID);
  if (!c || !c->psSocket) return 0;
  const DWORD id = c->dwConnectionID;
  BYTE headers[DAS_WRITE_FRAMES_PER_SEND][DAS_REQUEST_HEADER_SIZE];
  struct iovec parts[2 * DAS_WRITE_FRAMES_PER_SEND];
  DWORD ends[DAS_WRITE_FRAMES_PER_SEND];  // bytes up to the end of each frame
  DWORD frames = 0, length = 0;
  for (DWORD done = 0; done < dwSectors && frames < DAS_WRITE_FRAMES_PER_SEND; ++frames) {
    const DWORD n = dwSectors - done < DAS_SECTORS_PER_WRITE_FRAME ? dwSectors - done : DAS_SECTORS_PER_WRITE_FRAME;
    DAS_S_EncodeRequest(headers[frames], DAS_OPERATION_WRITE, dwRequestID, dwSignature, n, qwStart + done);
    parts[2 * frames] = {headers[frames], DAS_REQUEST_HEADER_SIZE};
    parts[2 * frames + 1] = {const_cast<BYTE*>(pbData) + QWORD{done} * DAS_SECTOR_SIZE, n * DAS_SECTOR_SIZE};
    length += DAS_REQUEST_HEADER_SIZE + n * DAS_SECTOR_SIZE;
    ends[frames] = length;
    done += n;
  }
  int sent = 0, error = 0;
  const int r = DAS_SendVector_ASSUME_LOCK(id, parts, 2 * frames, length, &sent, &error);
  if (r == 1) return frames;
  if (r == -1) {
    EVENT_LOG_TRACE(12, DAS, "DAS_SendPacketToAgent: Send Failed SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                    error, sent);
    if ((c = DAS_FindConnectionByID_ASSUME_LOCK(id))) DAS_CloseConnection_ASSUME_LOCK(c);
  }
  DWORD whole = 0;
  while (whole < frames && sent >= 0 && ends[whole] <= static_cast<DWORD>(sent)) ++whole;
  return whole;
}

// 258: pieces of at most 32 sectors, one request id. The frames go out
// together on the data connection; a piece that could not go there is sent
// on its own and, failing that, over the agent link.
static int DAS_WriteBlock_ASSUME_LOCK(const DAS_MESSAGE_def* m) {
  DWORD signature = 0, agent = 0;
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_StartRequest_ASSUME_LOCK(m, true, &signature, &agent);
  if (!r) return 0;
  const DWORD id = r->dwRequestID;
  QWORD start = m->qwStartSector;
  const BYTE* data = m->pbBuffer;
  DWORD remaining = m->dwNumberOfSectors;
  while (remaining) {
    DWORD n = std::min(remaining,
                       DAS_SendWriteFrames_ASSUME_LOCK(agent, id, signature, start, data, remaining) *
                           DAS_SECTORS_PER_WRITE_FRAME);
    if (!n) {
      if (!DAS_FindRequest_ASSUME_LOCK(id)) return 1;
      n = std::min(remaining, DAS_SECTORS_PER_WRITE_FRAME);
      BYTE header[DAS_REQUEST_HEADER_SIZE];
      DAS_S_EncodeRequest(header, DAS_OPERATION_WRITE, id, signature, n, start);
      if (!DAS_SendFrame_ASSUME_LOCK(agent, header, data, n * DAS_SECTOR_SIZE, id, signature, start)) {
        if (!DAS_FindRequest_ASSUME_LOCK(id)) return 1;
        EVENT_LOG_TRACE(8, DAS, "DAS_WriteBlock: Could not post command to agent [%x], using DAS_SendPacketToAgent\n",
                        agent);
        if (!DAS_PostOverAgentLink(agent, DAS_AGENT_COMMAND_WRITE, signature, start, n, id, data)) {
          EVENT_LOG_TRACE(12, DAS, "DAS_WriteBlock: Could not post command to agent [%x], using AGI_PostAgentCommand\n",
                          agent);
          if ((r = DAS_FindRequest_ASSUME_LOCK(id))) DAS_EndRequest_ASSUME_LOCK(r, DAS_STATUS_FAILED);
          return 0;
        }
      }
    }
    // Ended meanwhile (expired, or its disk removed): the rest is not sent.
    if (!DAS_FindRequest_ASSUME_LOCK(id)) return 1;
    start += n;
    data += n * DAS_SECTOR_SIZE;
    remaining -= n;
  }
  return 1;
}

// 260: a continuous-data command on the connection of that address.
static int DAS_ContinuousCommand_ASSUME_LOCK(const DAS_MESSAGE_def* m) {
  if (m->dwCommand != CONT_S2C_COMMAND_DISCARD_DATA && m->dwCommand != CONT_S2C_COMMAND_REQUEST_DATA &&
      m->dwCommand != CONT_COMMAND_JOB_STOPPED) {
    EVENT_LOG_TRACE(8, DAS, "DAS_SendContinuousData: Unsupported command\n");
    EVENT_LOG_TRACE(8, DAS, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByAddress_ASSUME_LOCK(m->dwAddress);
  if (!c) {
    EVENT_LOG_TRACE(8, DAS, "DAS_SendContinuousData: Couldn't find a connection to send the request on\n");
    return 0;
  }
  BYTE header[DAS_REQUEST_HEADER_SIZE];
  DAS_S_EncodeRequest(header, DAS_OPERATION_READ, m->dwCommand, m->dwDiskSignature, DAS_MARKER_CONTINUOUS, 0);
  int sent = 0, error = 0;
  const DWORD id = c->dwConnectionID;
  const int r = DAS_SendPart_ASSUME_LOCK(id, header, sizeof header, &sent, &error);
  if (r == -1) {
    EVENT_LOG_TRACE(12, DAS, "DAS_SendContinuousData: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                    error, sent);
    if ((c = DAS_FindConnectionByID_ASSUME_LOCK(id)) && !DAS_CloseConnection_ASSUME_LOCK(c))
      EVENT_LOG_TRACE(12, DAS, "DAS_SendContinuousData: DAS_CloseConnection failed\n");
  }
  return r == 1;
}

// Handles one message; reads are gathered in the batch when there is one,
// and anything else sends what was gathered first.
static int DAS_ActionInBatch_ASSUME_LOCK(DAS_MESSAGE_def* m, DAS_SEND_BATCH_def* psBatch) {
  const bool read = m->dwOperation == DAS_MSG_READ || m->dwOperation == DAS_MSG_READ_BY_SIGNATURE;
  if (psBatch && psBatch->dwFrames && (!read || psBatch->dwFrames == DAS_READS_PER_PASS))
    DAS_FlushReads_ASSUME_LOCK(psBatch);
  switch (m->dwOperation) {
    case DAS_MSG_READ:
    case DAS_MSG_READ_BY_SIGNATURE:
      return DAS_ReadBlock_ASSUME_LOCK(m, psBatch);
    case DAS_MSG_WRITE:
      return DAS_WriteBlock_ASSUME_LOCK(m);
    case DAS_MSG_CONTINUOUS_COMMAND:
      return DAS_ContinuousCommand_ASSUME_LOCK(m);
    case DAS_MSG_NEW_CONNECTION:
      return DAS_AddNewConnection_ASSUME_LOCK(m->dwAddress, m->iSocket);
    case DAS_MSG_PERIODIC_CHECK:
      INI_S_AnswerPeriodicCheck(DAS);
      return 1;
    default:
      return 1;
  }
}

int DAS_Action_ASSUME_LOCK(DAS_MESSAGE_def* m) { return DAS_ActionInBatch_ASSUME_LOCK(m, nullptr); }

// "tDAS": takes the messages waiting (up to a pass's worth) and handles them
// under one take of the lock; the read frames of the pass go out together,
// one send for each connection.
static void DAS_Cyclic(void* pArg) {
  (void)pArg;
  DAS_SEND_BATCH_def batch;
  batch.dwFrames = 0;
  DAS_MESSAGE_def* pass[DAS_READS_PER_PASS];
  for (;;) {
    auto* m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_GetMessage(DAS_sMessageQueue, 1));
    if (!m) continue;
    DWORD n = 0;
    pass[n++] = m;
    while (n < DAS_READS_PER_PASS && m->dwOperation != DAS_MSG_STOP &&
           (m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_GetMessage(DAS_sMessageQueue, 0))))
      pass[n++] = m;
    bool stop = false;
    int results[DAS_READS_PER_PASS];
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    for (DWORD i = 0; i < n; ++i) {
      if (pass[i]->dwOperation == DAS_MSG_STOP) {
        stop = true;
        results[i] = 1;
        continue;
      }
      results[i] = DAS_ActionInBatch_ASSUME_LOCK(pass[i], &batch);
    }
    if (batch.dwFrames) DAS_FlushReads_ASSUME_LOCK(&batch);
    for (DWORD i = 0; i < n; ++i)
      if (pass[i]->dwOperation != DAS_MSG_STOP) --DAS_adwUnhandledMessages[pass[i]->dwPosterSlot];
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    for (DWORD i = 0; i < n; ++i) {
      if (!results[i])
        EVENT_LOG_TRACE(12, DM, "DAS_Cyclic: Message activation failed [%d],[%d]\n",
                        static_cast<int>(pass[i]->dwOperation), static_cast<int>(pass[i]->dwSequence));
      if (pass[i]->dwOperation == DAS_MSG_STOP) MSGQ_S_FreeMessage(DAS_sMessageQueue, pass[i]);
      else DAS_FreeMessage(pass[i]);
    }
    if (stop) return;
  }
}

// ---------------------------------------------------------------- replies

int DAS_ReadBlockReply_ASSUME_LOCK(DWORD dwRequestID, DWORD dwStatus, DWORD dwOffset, const BYTE* pbData,
                                   DWORD dwLength) {
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_FindRequest_ASSUME_LOCK(dwRequestID);
  if (!r || r->bWrite) {
    EVENT_LOG_TRACE(8, DM, "DAS_S_ReadBlockReply: Could not find block infomration with ID [%d] \n",
                    static_cast<int>(dwRequestID));
    return 0;
  }
  if (dwOffset >= r->dwNumberOfSectors) {
    EVENT_LOG_TRACE(12, DM, "DAS_S_ReadBlockReply: Sorry, offset out of range [%d] in block infomration with ID [%d] \n",
                    static_cast<int>(dwOffset), static_cast<int>(dwRequestID));
    return 0;
  }
  if (dwLength % DAS_SECTOR_SIZE || static_cast<QWORD>(dwOffset) + dwLength / DAS_SECTOR_SIZE > r->dwNumberOfSectors) {
    EVENT_LOG_TRACE(12, DM,
                    "DAS_S_ReadBlockReply: Sorry, offset and length are out of range [%d] [%d] in block infomration "
                    "with ID [%d] \n",
                    static_cast<int>(dwOffset), static_cast<int>(dwLength), static_cast<int>(dwRequestID));
    return 0;
  }
  if (dwLength) memcpy(r->pbBuffer + static_cast<size_t>(dwOffset) * DAS_SECTOR_SIZE, pbData, dwLength);
  r->bSuccess &= static_cast<BYTE>(dwStatus & 0xFF);
  r->dwReceivedSectors += dwLength / DAS_SECTOR_SIZE;
  if (r->dwReceivedSectors >= r->dwNumberOfSectors)
    DAS_EndRequest_ASSUME_LOCK(r, r->bSuccess ? DAS_STATUS_SUCCESS : DAS_STATUS_FAILED);
  return 1;
}

int DAS_WriteBlockReply_ASSUME_LOCK(DWORD dwRequestID, DWORD dwStatus, DWORD dwSectors) {
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_FindRequest_ASSUME_LOCK(dwRequestID);
  if (!r || !r->bWrite) {
    EVENT_LOG_TRACE(8, DM, "DAS_S_WriteBlockReply: Could not find block infomration with ID [%d] \n",
                    static_cast<int>(dwRequestID));
    return 0;
  }
  r->bSuccess &= static_cast<BYTE>(dwStatus & 0xFF);
  const QWORD sum = static_cast<QWORD>(r->dwReceivedSectors) + dwSectors;
  r->dwReceivedSectors = sum > r->dwNumberOfSectors ? r->dwNumberOfSectors : static_cast<DWORD>(sum);
  if (r->dwReceivedSectors >= r->dwNumberOfSectors)
    DAS_EndRequest_ASSUME_LOCK(r, r->bSuccess ? DAS_STATUS_SUCCESS : DAS_STATUS_FAILED);
  return 1;
}

int DAS_S_ReadBlockReply(DWORD dwRequestID, DWORD dwStatus, DWORD dwSectorOffset, const BYTE* pbData,
                         DWORD dwLength) {
  if (!pbData) {
    EVENT_LOG_TRACE(12, DM, "DAS_S_ReadBlockReply gets a NULL psData.\n");
    return 0;
  }
  // Markers belong to a data connection; over the agent link they mean nothing.
  if (dwSectorOffset == DAS_MARKER_CONTINUOUS || dwSectorOffset == DAS_MARKER_COW_TRANSACTION ||
      dwSectorOffset == DAS_MARKER_QUICK_COW) {
    EVENT_LOG_TRACE(12, DM, "DAS_S_ReadBlockReply: Sorry, marker offset [0x%x] over the agent link, ID [%d] \n",
                    dwSectorOffset, static_cast<int>(dwRequestID));
    return 0;
  }
  if (!DAS_hProtectionSemaphore) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  const int r = DAS_ReadBlockReply_ASSUME_LOCK(dwRequestID, dwStatus, dwSectorOffset, pbData, dwLength);
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return r;
}

int DAS_S_WriteBlockReply(DWORD dwRequestID, DWORD dwStatus, DWORD dwSectors) {
  if (!DAS_hProtectionSemaphore) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  const int r = DAS_WriteBlockReply_ASSUME_LOCK(dwRequestID, dwStatus, dwSectors);
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return r;
}

// ---------------------------------------------------------------- expiry

int DAS_S_RemoveZombiStorageBlockNodes(void) {
  if (!DAS_hProtectionSemaphore) return 1;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  const DWORD now = INI_S_GetTimeInSecs();
  LIST_ENTRY* e = DAS_sStorageBlockInformationList.Flink;
  while (e != &DAS_sStorageBlockInformationList) {
    auto* r = CONTAINING_RECORD(e, DAS_STORAGE_BLOCK_INFORMATION_def, sLink);
    e = e->Flink;
    QWORD limit = static_cast<QWORD>(r->dwNumberOfSectors) * DAS_EXPIRY_SECONDS_PER_SECTOR;
    if (limit > DAS_EXPIRY_MAX_SECONDS) limit = DAS_EXPIRY_MAX_SECONDS;
    if (limit < DAS_EXPIRY_MIN_SECONDS) limit = DAS_EXPIRY_MIN_SECONDS;
    if (static_cast<QWORD>(r->dwPostedTime) + limit >= now) continue;
    EVENT_LOG_TRACE(4, DAS,
                    "DAS_S_RemoveZombiStorageBlockNodes: Sorry, I am getting rid of [%d (disk 0x%x/sector %d)] %d "
                    "secs passed and no answer from agent [%d] sectors were requested \n",
                    static_cast<int>(r->dwRequestID), r->dwDiskSignature, static_cast<int>(r->qwStartSector),
                    static_cast<int>(now - r->dwPostedTime), static_cast<int>(r->dwNumberOfSectors));
    DAS_EndRequest_ASSUME_LOCK(r, DAS_STATUS_TIMED_OUT);
  }
  DAS_RemoveZombiCOWChunks_ASSUME_LOCK();
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return 1;
}

// Ends every pending request of a disk with status 4.
void DAS_EndRequestsOfDisk_ASSUME_LOCK(DWORD dwSignature) {
  LIST_ENTRY* e = DAS_sStorageBlockInformationList.Flink;
  while (e != &DAS_sStorageBlockInformationList) {
    auto* r = CONTAINING_RECORD(e, DAS_STORAGE_BLOCK_INFORMATION_def, sLink);
    e = e->Flink;
    if (r->dwDiskSignature == dwSignature) DAS_EndRequest_ASSUME_LOCK(r, DAS_STATUS_FAILED);
  }
}

// ---------------------------------------------------------------- posting

// A cleared message with its sequence number and operation, or null.
static DAS_MESSAGE_def* DAS_NewMessage(DWORD dwOperation) {
  auto* m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DAS_sMessageQueue));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->dwSequence = DAS_dwSequence.fetch_add(1, std::memory_order_relaxed);
  m->dwOperation = dwOperation;
  m->dwPosterSlot = DAS_PosterSlot();
  return m;
}

// A message goes back to its queue's pool with the data copy it owns.
static void DAS_FreeMessage(DAS_MESSAGE_def* m) {
  free(m->pbOwnedData);
  MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
}

// A read with a callback, sent from its caller's thread when that thread
// has nothing waiting for "tDAS" and no request in flight, and its agent has
// a data connection: one hand-off fewer on the road of a lone read, and the
// lock is taken once when the frame goes out whole. 1 when it went so (the
// callback comes as for any read), 0 when it is to be posted.
static int DAS_ReadFromCaller(DWORD dwOperation, DWORD dwDiskNumber, DWORD dwSignature, DWORD dwAgentID,
                              QWORD qwStartSector, DWORD dwSectors, void* pBuffer, DAS_BLOCK_CALLBACK_def pfnCallback,
                              void* pArgument) {
  const DWORD slot = DAS_PosterSlot();
  if (DAS_adwUnhandledMessages[slot]) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  if (DAS_adwUnhandledMessages[slot] || DAS_adwRequestsInFlight[slot] || DAS_flStop.load(std::memory_order_relaxed) ||
      DAS_S_IsFatallyStopped()) {
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    return 0;
  }
  DWORD agent = dwAgentID;
  if (dwOperation == DAS_MSG_READ) {
    const DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber);
    agent = d ? d->dwAgentID : 0;
  }
  const DWORD address = agent ? DAS_AgentAddress(agent) : 0;
  DAS_CONNECTION_INFORMATION_def* c = address ? DAS_FindConnectionByAddress_ASSUME_LOCK(address) : nullptr;
  if (!c || !c->psSocket) {
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    return 0;
  }
  DAS_MESSAGE_def m;
  memset(&m, 0, sizeof m);
  m.dwSequence = DAS_dwSequence.fetch_add(1, std::memory_order_relaxed);
  m.dwOperation = dwOperation;
  m.dwDiskNumber = dwDiskNumber;
  m.dwDiskSignature = dwSignature;
  m.dwAgentID = dwAgentID;
  m.qwStartSector = qwStartSector;
  m.dwNumberOfSectors = dwSectors;
  m.pbBuffer = static_cast<BYTE*>(pBuffer);
  m.pfnCallback = pfnCallback;
  m.pArgument = pArgument;
  m.dwPosterSlot = slot;
  DWORD signature = 0;
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_StartRequest_ASSUME_LOCK(&m, false, &signature, &agent);
  if (!r) {
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    return 1;  // failed and told, as "tDAS" would have
  }
  const DWORD id = r->dwRequestID;
  r->dwSentToAddress = address;
  BYTE header[DAS_REQUEST_HEADER_SIZE];
  DAS_S_EncodeRequest(header, DAS_OPERATION_READ, id, signature, dwSectors, qwStartSector);
  const DWORD connection = c->dwConnectionID;
  DAS_SOCKET_def* const s = c->psSocket;
  ++s->dwReferences;
  // Counted while its frame is on its way, so that a request of the same
  // slot cannot overtake it through the queue.
  ++DAS_adwUnhandledMessages[slot];
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  ssize_t sent;
  {
    std::lock_guard<std::mutex> g(s->sSendLock);
    sent = send(s->iFd, header, sizeof header, MSG_NOSIGNAL);
  }
  if (sent == static_cast<ssize_t>(sizeof header) && !s->flClosed) {
    DAS_ReleaseSocket(s);
    --DAS_adwUnhandledMessages[slot];
    PERFMON_S_UpdateCounter(PERFMON_CHANNEL_SENT, sizeof header * 8);
    return 1;
  }
  const int error = sent < 0 ? errno : sent == static_cast<ssize_t>(sizeof header) ? 0 : VOK_AGENT_S_GetSockError(s->iFd);
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  int written = 0;
  const int result = DAS_AfterSend_ASSUME_LOCK(connection, s, sent, sizeof header, &written);
  if (result == -1) {
    EVENT_LOG_TRACE(12, DAS, "DAS_SendPacketRequestToAgent: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                    error, written);
    if ((c = DAS_FindConnectionByID_ASSUME_LOCK(connection))) DAS_CloseConnection_ASSUME_LOCK(c);
  }
  if (result != 1 &&
      !DAS_ReadOverAgentLink_ASSUME_LOCK(id, agent, signature, qwStartSector, dwSectors))
    EVENT_LOG_TRACE(12, DM, "DAS_Cyclic: Message activation failed [%d],[%d]\n", static_cast<int>(dwOperation),
                    static_cast<int>(m.dwSequence));
  --DAS_adwUnhandledMessages[slot];
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return 1;
}

static int DAS_PostBlockRequest(DWORD dwOperation, DWORD dwDiskNumber, DWORD dwSignature, DWORD dwAgentID,
                                QWORD qwStartSector, DWORD dwSectors, void* pBuffer, DAS_BLOCK_CALLBACK_def pfnCallback,
                                void* pArgument, const char* pszName) {
  if (!DAS_sMessageQueue || !DAS_hProtectionSemaphore) return 0;
  if (pfnCallback && dwOperation != DAS_MSG_WRITE &&
      DAS_ReadFromCaller(dwOperation, dwDiskNumber, dwSignature, dwAgentID, qwStartSector, dwSectors, pBuffer,
                         pfnCallback, pArgument))
    return 1;
  DAS_MESSAGE_def* m = DAS_NewMessage(dwOperation);
  if (!m) {
    EVENT_LOG_TRACE(16, DAS, "%s: Could not allocate new message \n", pszName);
    return 0;
  }
  m->dwDiskNumber = dwDiskNumber;
  m->dwDiskSignature = dwSignature;
  m->dwAgentID = dwAgentID;
  m->qwStartSector = qwStartSector;
  m->dwNumberOfSectors = dwSectors;
  m->pbBuffer = static_cast<BYTE*>(pBuffer);
  // Frames of a write are sent with the lock released, so the request can
  // end (expired, disk removed, connection closed) and its caller free the
  // buffer while a frame is still on its way: a write sends its own copy.
  if (dwOperation == DAS_MSG_WRITE && pBuffer && dwSectors) {
    m->pbOwnedData = static_cast<BYTE*>(malloc(static_cast<size_t>(dwSectors) * DAS_SECTOR_SIZE));
    if (!m->pbOwnedData) {
      MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
      EVENT_LOG_TRACE(16, DAS, "%s: Could not allocate the data of a write \n", pszName);
      return 0;
    }
    memcpy(m->pbOwnedData, pBuffer, static_cast<size_t>(dwSectors) * DAS_SECTOR_SIZE);
    m->pbBuffer = m->pbOwnedData;
  }
  m->pfnCallback = pfnCallback;
  m->pArgument = pArgument;
  DAS_WAITER_def* waiter = nullptr;
  if (!pfnCallback) {
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    waiter = static_cast<DAS_WAITER_def*>(MEM_S_GetChunk(&DAS_sWaitersMemoryPool));
    SEM_POOL_ENTRY_def* sem = waiter ? SEM_S_Get(&DAS_sSemPool) : nullptr;
    if (!sem) {
      if (waiter) MEM_S_FreeChunk(&DAS_sWaitersMemoryPool, waiter);
      M_SemaphoreGive(DAS_hProtectionSemaphore);
      DAS_FreeMessage(m);
      EVENT_LOG_TRACE(16, DAS, "%s: Could not allocate new message \n", pszName);
      return 0;
    }
    memset(waiter, 0, sizeof *waiter);
    waiter->psSemaphore = sem;
    waiter->dwResult = 1;
    waiter->dwReferences = 2;
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    m->psWaiter = waiter;
  }
  ++DAS_adwUnhandledMessages[m->dwPosterSlot];
  if (!MSGQ_S_PostMessage(DAS_sMessageQueue, m, 0)) {
    --DAS_adwUnhandledMessages[m->dwPosterSlot];
    EVENT_LOG_TRACE(16, DAS, "%s: Could not send message \n", pszName);
    DAS_FreeMessage(m);
    if (waiter) {
      M_SemaphoreTake(DAS_hProtectionSemaphore);
      waiter->dwReferences = 1;
      DAS_ReleaseWaiter_ASSUME_LOCK(waiter);
      M_SemaphoreGive(DAS_hProtectionSemaphore);
    }
    return 0;
  }
  if (pfnCallback) return 1;
  // A read gives up after its wait; writes and reads by signature wait for good.
  const bool timed = dwOperation == DAS_MSG_READ;
  int got = timed ? M_SemaphoreTakeWithTimeout(waiter->psSemaphore->hSemaphore,
                                               DAS_ScaledMs(DAS_SYNC_READ_WAIT_SECONDS * 1000))
                  : (M_SemaphoreTake(waiter->psSemaphore->hSemaphore), 1);
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  int result = 0;
  if (!got && waiter->flCompleted) got = M_SemaphoreTakeWithTimeout(waiter->psSemaphore->hSemaphore, 0) || 1;
  if (got) {
    result = static_cast<int>(waiter->dwResult);
  } else {
    waiter->flDetached = 1;
  }
  DAS_ReleaseWaiter_ASSUME_LOCK(waiter);
  DWORD owner = static_cast<DWORD>(-1);
  if (!got) {
    DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber);
    if (d) owner = d->dwAgentID;
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  if (!got) {
    EVENT_LOG_TRACE(12, DAS, "DAS_S_ReadBlock: Message reply timed out after [%d] seconds, semaphore status [%d] \n",
                    static_cast<int>(DAS_SYNC_READ_WAIT_SECONDS), WAIT_TIMEOUT);
    if (owner == static_cast<DWORD>(-1)) {
      EVENT_LOG_TRACE(12, DM, "DAS_Action: Could not find disk [%d]\n", static_cast<int>(dwDiskNumber));
    } else if (VOK_AGENT_SERVER_INFO_def* node = AGI_S_GetAgentNode(owner)) {
      VOK_AGENT_S_CloseConnection(node);
    }
  }
  return result;
}

int DAS_S_ReadBlock(DWORD dwDiskNumber, QWORD qwStartSector, DWORD dwSectors, void* pBuffer,
                    DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument) {
  return DAS_PostBlockRequest(DAS_MSG_READ, dwDiskNumber, 0, 0, qwStartSector, dwSectors, pBuffer, pfnCallback,
                              pArgument, "DAS_S_ReadBlock");
}

int DAS_S_WriteBlock(DWORD dwDiskNumber, QWORD qwStartSector, DWORD dwSectors, void* pBuffer,
                     DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument) {
  return DAS_PostBlockRequest(DAS_MSG_WRITE, dwDiskNumber, 0, 0, qwStartSector, dwSectors, pBuffer, pfnCallback,
                              pArgument, "DAS_S_WriteBlock");
}

int DAS_S_ReadBlockBySignatureAndAgentID(DWORD dwSignature, DWORD dwAgentID, QWORD qwStartSector, DWORD dwSectors,
                                         void* pBuffer, DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument) {
  return DAS_PostBlockRequest(DAS_MSG_READ_BY_SIGNATURE, 0, dwSignature, dwAgentID, qwStartSector, dwSectors, pBuffer,
                              pfnCallback, pArgument, "DAS_S_ReadBlock");
}

int DAS_S_PostContinuousMessage(DWORD dwCommand, DWORD dwAgentAddress, DWORD dwDataIdOrJob) {
  if (!DAS_sMessageQueue) return 0;
  DAS_MESSAGE_def* m = DAS_NewMessage(DAS_MSG_CONTINUOUS_COMMAND);
  if (!m) {
    EVENT_LOG_TRACE(12, DAS, "DAS_S_PostContinuousMessage: Could not allocate new message \n");
    return 0;
  }
  m->dwCommand = dwCommand;
  m->dwAddress = dwAgentAddress;
  m->dwDiskSignature = dwDataIdOrJob;
  ++DAS_adwUnhandledMessages[m->dwPosterSlot];
  if (MSGQ_S_PostMessage(DAS_sMessageQueue, m, 0)) return 1;
  --DAS_adwUnhandledMessages[m->dwPosterSlot];
  MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
  EVENT_LOG_TRACE(12, DAS, "DAS_S_PostContinuousMessage: Could not post message \n");
  return 0;
}

int DAS_S_PeriodicCheck(void) {
  if (!DAS_sMessageQueue) return 0;
  DAS_MESSAGE_def* m = DAS_NewMessage(DAS_MSG_PERIODIC_CHECK);
  if (!m) {
    EVENT_LOG_TRACE(16, DM, "DAS_S_PeriodicCheck: Message Allocation\n");
    return 0;
  }
  ++DAS_adwUnhandledMessages[m->dwPosterSlot];
  if (MSGQ_S_PostMessageOnHead(DAS_sMessageQueue, m, 0)) return 1;
  --DAS_adwUnhandledMessages[m->dwPosterSlot];
  MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
  EVENT_LOG_TRACE(16, DM, "DAS_S_PeriodicCheck: Message Allocation\n");
  return 0;
}

// ---------------------------------------------------------------- receiving

int DAS_DispatchFrame_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* c, const BYTE* pbFrame, DWORD dwFrameLength) {
  DAS_REPLY_def reply;
  const int kind = DAS_S_DecodeReply(pbFrame, dwFrameLength, &reply);
  switch (kind) {
    case DAS_FRAME_READ_PIECE:
      if (!DAS_ReadBlockReply_ASSUME_LOCK(reply.dwRequestID, reply.dwStatus, reply.dwOffset, reply.pbData,
                                          reply.dwDataLength))
        EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: DAS_ReadBlockReply failed \n");
      return 1;
    case DAS_FRAME_WRITE_ACK:
      if (!DAS_WriteBlockReply_ASSUME_LOCK(reply.dwRequestID, reply.dwStatus, reply.dwOffset))
        EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: DAS_WriteBlockReply failed \n");
      return 1;
    case DAS_FRAME_CONTINUOUS:
    case DAS_FRAME_COW_TRANSACTION:
    case DAS_FRAME_QUICK_COW: {
      int close = 0;
      if (!DAS_AgentData_ASSUME_LOCK(kind, reply, c->dwAddress, &close))
        EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: DAS_ReadBlockReply failed \n");
      return close ? 0 : 1;
    }
    default:
      EVENT_LOG_TRACE(12, DAS,
                      "DAS_S_CommunicationCyclic: DAS_WriteBlockReply unknonw "
                      "DAS_sGlobalConnectionPacketMemoryLocation.bOperation [%d] \n",
                      static_cast<int>(reply.bOperation));
      return 0;
  }
}

int DAS_ReadFrame_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* c) {
  BYTE frame[DAS_MAX_REPLY_FRAME];
  auto receive = [&](BYTE* p, DWORD n) {
    while (n) {
      const ssize_t r = recv(c->iSocket, p, n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: Receive Failed, iBytesRead [%d], SockErrorNo [%d]\n",
                        static_cast<int>(r), r < 0 ? errno : 0);
        return false;
      }
      p += r;
      n -= static_cast<DWORD>(r);
    }
    return true;
  };
  if (!receive(frame, DAS_REPLY_PREAMBLE_SIZE)) return 0;
  DWORD length = 0;
  const int preamble = DAS_S_CheckReplyPreamble(frame, &length);
  if (preamble == DAS_PREAMBLE_BAD_SIGNATURE) {
    EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: dwStartSignature failed, got [0x%x] instead of [0x%x]\n",
                    LoadBe32(frame), DAS_START_SIGNATURE);
    return 0;
  }
  if (preamble == DAS_PREAMBLE_TOO_LARGE) {
    EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: Receive a large recv size, iBytesRead [%d]\n",
                    static_cast<int>(length));
    return 0;
  }
  if (!receive(frame + DAS_REPLY_PREAMBLE_SIZE, DAS_REPLY_HEADER_SIZE + length)) return 0;
  return DAS_DispatchFrame_ASSUME_LOCK(c, frame, DAS_REPLY_PREAMBLE_SIZE + DAS_REPLY_HEADER_SIZE + length);
}

// 1 when a request of the channel went out on the connection of that address
// and has not ended.
static int DAS_HasRequestOn_ASSUME_LOCK(DWORD dwAddress) {
  for (LIST_ENTRY* e = DAS_sStorageBlockInformationList.Flink; e != &DAS_sStorageBlockInformationList;
       e = e->Flink)
    if (CONTAINING_RECORD(e, DAS_STORAGE_BLOCK_INFORMATION_def, sLink)->dwSentToAddress == dwAddress) return 1;
  return 0;
}

// Closes the connections that have no request outstanding and carried no
// frame for the idle time, except those of the addresses spared (agents that
// send a running continuous job's records, which the server's 276, 277 and
// 768 must reach); the shortest idle time of those left (2 seconds when none
// is shorter).
static DWORD DAS_CloseIdleConnections_ASSUME_LOCK(const std::vector<DWORD>& spared) {
  const QWORD now = GetTickCount64();
  DWORD shortest = 2000;
  LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink;
  while (e != &DAS_sConnectionsInformationList) {
    auto* c = CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink);
    e = e->Flink;
    if (!c->psSocket) continue;
    if (now < c->qwActiveAtMs || now - c->qwActiveAtMs < c->dwIdleTimeoutMs || DAS_HasRequestOn_ASSUME_LOCK(c->dwAddress) ||
        std::find(spared.begin(), spared.end(), c->dwAddress) != spared.end()) {
      if (c->dwIdleTimeoutMs < shortest) shortest = c->dwIdleTimeoutMs;
      continue;
    }
    EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: [%d.%d.%d.%d] idle for %u ms, closed\n",
                    DAS_ADDRESS_BYTES(c->dwAddress), c->dwIdleTimeoutMs);
    DAS_CloseConnection_ASSUME_LOCK(c);
  }
  return shortest;
}

static void DAS_WaitForInitialization(void) {
  while (!GEN_flInitializationStageCompleted && !DAS_flStop.load(std::memory_order_relaxed)) Sleep(100);
}

// The connection a socket serves, or null when it was closed or given
// another socket meanwhile.
static DAS_CONNECTION_INFORMATION_def* DAS_ConnectionOfSocket_ASSUME_LOCK(const DAS_SOCKET_def* s) {
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByID_ASSUME_LOCK(s->dwConnectionID);
  return c && c->psSocket == s ? c : nullptr;
}

// Ends a connection whose socket failed while it was read.
static void DAS_Disconnected_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* c) {
  TRACE_THROTTLED(DAS_sConnectionTrace, c->dwAddress, 16, DAS,
                  "DAS_S_CommunicationCyclic: Disconnected from [%d.%d.%d.%d] (2) \n", DAS_ADDRESS_BYTES(c->dwAddress));
  DAS_CloseConnection_ASSUME_LOCK(c);
}

// Hands the whole frames at the head of the socket's buffer to their
// handlers, all under one take of the lock, and keeps the part of a frame
// that follows them. 0 when the connection has ended.
static int DAS_TakeFrames(DAS_SOCKET_def* s) {
  BYTE* const buffer = s->pbBuffer;
  DWORD at = 0;
  int keep = 1;
  static thread_local std::vector<DAS_DEFERRED_CALLBACK_def> deferred;
  deferred.clear();
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_ptDeferredCallbacks = &deferred;
  DAS_CONNECTION_INFORMATION_def* c = DAS_ConnectionOfSocket_ASSUME_LOCK(s);
  if (!c) keep = 0;
  else c->qwActiveAtMs = GetTickCount64();
  while (keep && s->dwHave - at >= DAS_REPLY_PREAMBLE_SIZE) {
    DWORD length = 0;
    const int preamble = DAS_S_CheckReplyPreamble(buffer + at, &length);
    if (preamble == DAS_PREAMBLE_BAD_SIGNATURE) {
      EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: dwStartSignature failed, got [0x%x] instead of [0x%x]\n",
                      LoadBe32(buffer + at), DAS_START_SIGNATURE);
      keep = 0;
    } else if (preamble == DAS_PREAMBLE_TOO_LARGE) {
      // Refused on its head, before its data is read.
      EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: Receive a large recv size, iBytesRead [%d]\n",
                      static_cast<int>(length));
      keep = 0;
    }
    if (!keep) {
      DAS_Disconnected_ASSUME_LOCK(c);
      break;
    }
    const DWORD frame = DAS_REPLY_PREAMBLE_SIZE + DAS_REPLY_HEADER_SIZE + length;
    if (s->dwHave - at < frame) break;
    if (!DAS_DispatchFrame_ASSUME_LOCK(c, buffer + at, frame)) {
      DAS_Disconnected_ASSUME_LOCK(c);
      keep = 0;
      break;
    }
    at += frame;
    // A handler may have ended the connection.
    if (!(c = DAS_ConnectionOfSocket_ASSUME_LOCK(s))) keep = 0;
  }
  DAS_ptDeferredCallbacks = nullptr;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  // In the order the requests ended.
  for (const DAS_DEFERRED_CALLBACK_def& d : deferred) d.pfnCallback(d.dwStatus, d.pArgument);
  if (!keep) return 0;
  if (at) {
    memmove(buffer, buffer + at, s->dwHave - at);
    s->dwHave -= at;
  }
  return 1;
}

// Reads what a ready socket holds, to its end, and takes the whole frames
// of each read. 0 when the connection has ended.
static int DAS_ReceiveFrames(DAS_SOCKET_def* s, uint32_t dwEvents) {
  if ((dwEvents & EPOLLERR) && !(dwEvents & EPOLLIN)) {
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    if (DAS_CONNECTION_INFORMATION_def* c = DAS_ConnectionOfSocket_ASSUME_LOCK(s)) {
      TRACE_THROTTLED(DAS_sConnectionTrace, c->dwAddress, 4, DAS,
                      "DAS_S_CommunicationCyclic: Disconnected from [%d.%d.%d.%d] (1) \n",
                      DAS_ADDRESS_BYTES(c->dwAddress));
      DAS_CloseConnection_ASSUME_LOCK(c);
    }
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    return 0;
  }
  for (;;) {
    const DWORD room = DAS_RECEIVE_BUFFER_SIZE - s->dwHave;
    const ssize_t n = recv(s->iFd, s->pbBuffer + s->dwHave, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (n <= 0) {
      const int error = n < 0 ? errno : VOK_AGENT_S_GetSockError(s->iFd);
      M_SemaphoreTake(DAS_hProtectionSemaphore);
      // A socket shut down by the channel itself (closed or replaced) ends quietly.
      if (DAS_CONNECTION_INFORMATION_def* c = DAS_ConnectionOfSocket_ASSUME_LOCK(s)) {
        TRACE_THROTTLED(DAS_sConnectionTrace, c->dwAddress, 12, DAS,
                        "DAS_S_CommunicationCyclic: Receive Failed, iBytesRead [%d], SockErrorNo [%d]\n",
                        static_cast<int>(n), error);
        DAS_Disconnected_ASSUME_LOCK(c);
      }
      M_SemaphoreGive(DAS_hProtectionSemaphore);
      return 0;
    }
    PERFMON_S_UpdateCounter(PERFMON_CHANNEL_RECEIVED, static_cast<QWORD>(n) * 8);
    s->dwHave += static_cast<DWORD>(n);
    s->qwProgressMs = GetTickCount64();
    s->dwWaits = 0;
    if (!DAS_TakeFrames(s)) return 0;
    // A read that did not fill the room took all there was: the wait says
    // when more comes.
    if (static_cast<DWORD>(n) < room) return 1;
  }
}

// A receiving thread lets go of a socket whose connection has ended.
static void DAS_Unwatch(DAS_RECEIVER_def& r, DAS_SOCKET_def* s, std::vector<DAS_SOCKET_def*>& partial) {
  epoll_ctl(r.iEpoll, EPOLL_CTL_DEL, s->iFd, nullptr);
  if (s->flPartial) {
    for (size_t i = 0; i < partial.size(); ++i)
      if (partial[i] == s) {
        partial[i] = partial.back();
        partial.pop_back();
        break;
      }
  }
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  RemoveEntryList(&s->sReceiverLink);
  --r.dwSockets;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  DAS_ReleaseSocket(s);
}

// A frame that stopped growing: each wait of DAS_RECV_WAIT_SECONDS without a
// byte is logged, and after DAS_RECV_WAIT_TRIES of them the connection ends.
// The milliseconds until the next such wait runs out (at most dwLimitMs).
static QWORD DAS_WatchPartialFrames(DAS_RECEIVER_def& r, std::vector<DAS_SOCKET_def*>& partial, QWORD qwLimitMs) {
  const QWORD now = GetTickCount64();
  const DWORD waitMs = DAS_ScaledMs(DAS_RECV_WAIT_SECONDS * 1000);
  QWORD next = qwLimitMs;
  for (size_t i = 0; i < partial.size();) {
    DAS_SOCKET_def* s = partial[i];
    if (now - s->qwProgressMs < waitMs) {
      if (s->qwProgressMs + waitMs - now < next) next = s->qwProgressMs + waitMs - now;
      ++i;
      continue;
    }
    ++s->dwWaits;
    s->qwProgressMs = now;
    EVENT_LOG_TRACE(8, DAS,
                    "DAS_S_CommunicationCyclic: select before recv failed returning [%d] lastError [%d] bytes read up "
                    "to now [%d] time [%d] retry [%d]\n",
                    0, 0, static_cast<int>(s->dwHave), static_cast<int>(DAS_RECV_WAIT_SECONDS),
                    static_cast<int>(s->dwWaits));
    if (s->dwWaits < DAS_RECV_WAIT_TRIES) {
      if (waitMs < next) next = waitMs;
      ++i;
      continue;
    }
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    if (DAS_CONNECTION_INFORMATION_def* c = DAS_ConnectionOfSocket_ASSUME_LOCK(s)) DAS_Disconnected_ASSUME_LOCK(c);
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    DAS_Unwatch(r, s, partial);  // takes it off the list in place of the one at i
  }
  return next;
}

// A receiving thread: waits for its sockets to become ready and reads each
// ready one to its end; the first also closes idle connections.
static void DAS_S_CommunicationCyclic(void* pArg) {
  const DWORD index = static_cast<DWORD>(reinterpret_cast<uintptr_t>(pArg));
  DAS_RECEIVER_def& r = DAS_asReceivers[index];
  DAS_WaitForInitialization();
  std::vector<DAS_SOCKET_def*> partial;  // the sockets holding part of a frame
  struct epoll_event events[DAS_EVENTS_PER_WAIT];
  QWORD lastIdlePassMs = 0;
  DWORD shortestIdleMs = 2000;
  while (!DAS_flStop.load(std::memory_order_relaxed)) {
    // After a fatal stop the thread does no further work until the reset.
    if (DAS_S_IsFatallyStopped()) {
      Sleep(100);
      continue;
    }
    QWORD timeout = 1000;
    if (index == 0) {
      // The idle pass at most every 100 ms; a short idle time is looked at
      // more often than a long one.
      const QWORD now = GetTickCount64();
      if (now - lastIdlePassMs >= 100) {
        lastIdlePassMs = now;
        const std::vector<DWORD> spared = CONT_JOB_S_GetProtectedAgentAddresses();
        M_SemaphoreTake(DAS_hProtectionSemaphore);
        shortestIdleMs = DAS_CloseIdleConnections_ASSUME_LOCK(spared);
        M_SemaphoreGive(DAS_hProtectionSemaphore);
      }
      timeout = shortestIdleMs / 2 + 1;
    }
    timeout = DAS_WatchPartialFrames(r, partial, timeout);
    const int ready = epoll_wait(r.iEpoll, events, DAS_EVENTS_PER_WAIT, static_cast<int>(timeout));
    for (int i = 0; i < ready && !DAS_flStop.load(std::memory_order_relaxed); ++i) {
      auto* s = static_cast<DAS_SOCKET_def*>(events[i].data.ptr);
      if (!s) {
        uint64_t count;
        ssize_t n = read(r.iWakeFd, &count, sizeof count);
        (void)n;
        continue;
      }
      if (!DAS_ReceiveFrames(s, events[i].events)) {
        DAS_Unwatch(r, s, partial);
        continue;
      }
      if (s->dwHave && !s->flPartial) {
        s->flPartial = true;
        partial.push_back(s);
      } else if (!s->dwHave && s->flPartial) {
        s->flPartial = false;
        for (size_t k = 0; k < partial.size(); ++k)
          if (partial[k] == s) {
            partial[k] = partial.back();
            partial.pop_back();
            break;
          }
      }
    }
  }
}

static void DAS_S_AcceptCyclic(void* pArg) {
  (void)pArg;
  DAS_WaitForInitialization();
  if (DAS_flStop.load(std::memory_order_relaxed)) return;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_AcceptCyclic: Could not create the listen socket \n");
    return;
  }
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = DAS_ListenAddress();
  address.sin_port = htons(DAS_sSettings.wListenPort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_AcceptCyclic: Could not bind listen socket \n");
    close(listener);
    return;
  }
  // The system's backlog: agents that connect together are not made to wait
  // for retries of their hand-shake.
  if (listen(listener, SOMAXCONN) != 0) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_AcceptCyclic: Could not listen on socket \n");
    close(listener);
    return;
  }
  socklen_t len = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len);
  DAS_wBoundPort.store(ntohs(address.sin_port), std::memory_order_release);
  while (!DAS_flStop.load(std::memory_order_relaxed)) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    struct sockaddr_in peer = {};
    socklen_t peerLength = sizeof peer;
    const int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (s < 0) continue;
    const DWORD a = peer.sin_addr.s_addr;
    // Only agents the registry knows (they said hello on the agent link)
    // have a data connection; any other is closed before it costs anything.
    if (!DAS_sSettings.flAnyAddress && !AGI_S_GetAgentIDByAddress(a)) {
      close(s);
      const DWORD refused = DAS_dwRefusedConnections.fetch_add(1, std::memory_order_relaxed) + 1;
      TRACE_THROTTLED(DAS_sRefusalTrace, 0, 12, DAS,
                      "DAS_S_AcceptCyclic: [%d.%d.%d.%d] is no known agent, connection closed (%u refused so far)\n",
                      DAS_ADDRESS_BYTES(a), refused);
      continue;
    }
    TRACE_THROTTLED(DAS_sConnectionTrace, a, 4, DAS, "DAS_S_AcceptCyclic: Connected to [%d.%d.%d.%d]\n",
                    DAS_ADDRESS_BYTES(a));
    VOK_AGENT_SetSockOptionTcpNoDelay(s);
    struct timeval timeout = {DAS_SEND_TIMEOUT_MS / 1000, (DAS_SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    DAS_MESSAGE_def* m = DAS_NewMessage(DAS_MSG_NEW_CONNECTION);
    if (!m) {
      EVENT_LOG_TRACE(16, DAS, "DAS_S_ReadBlock: Could not allocate new message \n");
      DAS_CloseSocket(s);
      continue;
    }
    m->dwAddress = a;
    m->iSocket = s;
    // Waits while the queue is full.
    int posted = 0;
    ++DAS_adwUnhandledMessages[m->dwPosterSlot];
    while (!(posted = MSGQ_S_PostMessage(DAS_sMessageQueue, m, 0)) && !DAS_flStop.load(std::memory_order_relaxed) &&
           MSGQ_S_Size(DAS_sMessageQueue) >= DAS_QUEUE_MAXIMUM)
      Sleep(10);
    if (!posted) {
      --DAS_adwUnhandledMessages[m->dwPosterSlot];
      EVENT_LOG_TRACE(16, DAS, "DAS_S_ReadBlock: Could not send message \n");
      MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
      DAS_CloseSocket(s);
    }
  }
  DAS_wBoundPort.store(0, std::memory_order_release);
  close(listener);
}

// ---------------------------------------------------------------- start and stop

static int DAS_CreateObjects(void) {
  if (DAS_flObjectsCreated) return 1;
  if (!SEM_POOL_S_Create(&DAS_sSemPool, 0, SEM_POOL_STATE_TAKEN, DAS_SEM_POOL_INITIAL, DAS_SEM_POOL_GROWTH,
                         "DAS_sSemPool")) {
    EVENT_LOG_TRACE(18, FSI, "FSI_AIO_S_Init: Could not Allocate SemPool.\n");
    return 0;
  }
  struct {
    MEM_POOL_def* pool;
    DWORD size;
    const char* name;
  } pools[] = {
      {&DAS_sLogicalBlocksInformationMemoryPool, sizeof(DAS_LOGICAL_BLOCK_INFORMATION_def),
       "DAS_sLogicalBlocksInformationMemoryPool"},
      {&DAS_sPhysicalDiskInformationMemoryPool, sizeof(DAS_PHYSICAL_DISK_INFORMATION_def),
       "DAS_sPhysicalDiskInformationMemoryPool"},
      {&DAS_sCOWDataBlockChunkMemoryPool, sizeof(DAS_COW_DATA_CHUNK_def), "DAS_sCOWDataBlockChunkMemoryPool"},
      {&DAS_sStorageBlockInformationMemoryPool, sizeof(DAS_STORAGE_BLOCK_INFORMATION_def),
       "DAS_sStorageBlockInformationMemoryPool"},
      {&DAS_sConnectionInfomrationMemoryPool, sizeof(DAS_CONNECTION_INFORMATION_def),
       "DAS_sConnectionInfomrationMemoryPool"},
      {&DAS_sWaitersMemoryPool, sizeof(DAS_WAITER_def), "DAS_sWaitersMemoryPool"},
  };
  for (auto& p : pools) {
    if (!MEM_S_CreateMEMPool(p.pool, p.size, DAS_POOL_INITIAL, DAS_POOL_GROWTH, p.name)) {
      EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create %s.\n", p.name);
      return 0;
    }
  }
  DAS_sMessageQueue = MSGQ_S_Create("DAS_sMessageQueue", sizeof(DAS_MESSAGE_def), 1000, 1000, DAS_QUEUE_MAXIMUM,
                                    MSGQ_FIFO, 0, DAS_QUEUE_ALERT_LEVEL);
  if (!DAS_sMessageQueue) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create DAS_sMessageQueue.\n");
    return 0;
  }
  DAS_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!DAS_hProtectionSemaphore) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create DAS_hProtectionSemaphore.\n");
    return 0;
  }
  InitializeHeadList(&DAS_sPhysicalDisksList);
  InitializeHeadList(&DAS_sStorageBlockInformationList);
  InitializeHeadList(&DAS_sConnectionsInformationList);
  InitializeHeadList(&DAS_sCOWDataBlockChunksList);
  DAS_flObjectsCreated = true;
  return 1;
}

// The receiving threads' wait sets and wake-up events; 0 (what was made
// taken apart again) when one cannot be made.
static void DAS_CloseReceivers(void);
static int DAS_OpenReceivers(void) {
  for (DAS_RECEIVER_def& r : DAS_asReceivers) r.iEpoll = r.iWakeFd = -1;
  for (DAS_RECEIVER_def& r : DAS_asReceivers) {
    r.hThread = nullptr;
    r.dwSockets = 0;
    InitializeHeadList(&r.sSockets);
    r.iEpoll = epoll_create1(EPOLL_CLOEXEC);
    r.iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (r.iEpoll < 0 || r.iWakeFd < 0 || epoll_ctl(r.iEpoll, EPOLL_CTL_ADD, r.iWakeFd, &ev) != 0) {
      EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create the wake-up event.\n");
      DAS_CloseReceivers();
      return 0;
    }
  }
  return 1;
}

// With the receiving threads ended: their references to the sockets go,
// and so do their wait sets.
static void DAS_CloseReceivers(void) {
  for (DAS_RECEIVER_def& r : DAS_asReceivers) {
    while (r.sSockets.Flink && !IsListEmpty(&r.sSockets)) {
      auto* s = CONTAINING_RECORD(r.sSockets.Flink, DAS_SOCKET_def, sReceiverLink);
      RemoveEntryList(&s->sReceiverLink);
      DAS_ReleaseSocket(s);
    }
    r.dwSockets = 0;
    if (r.iEpoll >= 0) close(r.iEpoll);
    if (r.iWakeFd >= 0) close(r.iWakeFd);
    r.iEpoll = r.iWakeFd = -1;
  }
}

int DAS_S_Init(void) {
  if (DAS_hCyclicThread) return 1;
  ml_catRegisterMessages(DAS_asMessages, sizeof DAS_asMessages / sizeof DAS_asMessages[0]);
  if (!DAS_CreateObjects()) return 0;
  DAS_dwConnectionCounter = DAS_FIRST_CONNECTION_ID;
  DAS_dwStorageBlockInfomrationCounter = DAS_FIRST_REQUEST_ID;
  DAS_dwMessageSequence = DAS_FIRST_MESSAGE_SEQUENCE;
  DAS_dwSequence.store(DAS_FIRST_MESSAGE_SEQUENCE, std::memory_order_relaxed);
  for (Relaxed<DWORD>& count : DAS_adwUnhandledMessages) count = 0;
  memset(DAS_adwRequestsInFlight, 0, sizeof DAS_adwRequestsInFlight);
  DAS_ResetSlots();
  // Ready before "tDAS" can hand them a connection.
  if (!DAS_OpenReceivers()) return 0;
  DAS_flStop.store(0, std::memory_order_relaxed);
  DAS_hCyclicThread = QUELM_WIN_CreateThread("tDAS", DAS_Cyclic, DAS_THREAD_STACK_SIZE, nullptr,
                                             THREAD_PRIORITY_NORMAL);
  if (!DAS_hCyclicThread) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create DAS_Cyclic thread.\n");
    DAS_CloseReceivers();
    return 0;
  }
  static const char* const names[DAS_RECEIVE_THREADS] = {"tDAS_C", "tDAS_C2", "tDAS_C3", "tDAS_C4"};
  bool receiving = true;
  for (DWORD i = 0; i < DAS_RECEIVE_THREADS; ++i) {
    DAS_asReceivers[i].hThread =
        QUELM_WIN_CreateThread(names[i], DAS_S_CommunicationCyclic, DAS_THREAD_STACK_SIZE,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(i)), THREAD_PRIORITY_NORMAL);
    if (!DAS_asReceivers[i].hThread) receiving = false;
  }
  DAS_hAcceptThread =
      QUELM_WIN_CreateThread("tDAS_A", DAS_S_AcceptCyclic, DAS_THREAD_STACK_SIZE, nullptr, THREAD_PRIORITY_NORMAL);
  if (!receiving || !DAS_hAcceptThread) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create %s thread.\n",
                    receiving ? "DAS_S_AcceptCyclic" : "DAS_S_CommunicationCyclic");
    DAS_S_Stop();
    return 0;
  }
  INI_S_SetPeriodicCheckProbe(DAS, DAS_S_PeriodicCheck);
  return 1;
}

WORD DAS_S_GetListenPort(DWORD dwWaitMs) {
  for (DWORD waited = 0;; waited += 10) {
    const WORD port = DAS_wBoundPort.load(std::memory_order_acquire);
    if (port || waited >= dwWaitMs) return port;
    Sleep(10);
  }
}

int DAS_S_Stop(void) {
  bool receiving = false;
  for (const DAS_RECEIVER_def& r : DAS_asReceivers) receiving = receiving || r.hThread;
  if (!DAS_hCyclicThread && !receiving && !DAS_hAcceptThread) return 1;
  INI_S_SetPeriodicCheckProbe(DAS, nullptr);
  DAS_flStop.store(1, std::memory_order_relaxed);
  for (const DAS_RECEIVER_def& r : DAS_asReceivers) {
    const uint64_t one = 1;
    if (r.iWakeFd >= 0 && write(r.iWakeFd, &one, sizeof one) < 0) {
      // The wait ends within its own time-out all the same.
    }
  }
  if (DAS_hCyclicThread) {
    auto* m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_WaitForChunk(DAS_sMessageQueue));
    memset(m, 0, sizeof *m);
    m->dwOperation = DAS_MSG_STOP;
    MSGQ_S_PostWaitingForRoom(DAS_sMessageQueue, m);
  }
  std::vector<HANDLE*> threads = {&DAS_hCyclicThread, &DAS_hAcceptThread};
  for (DAS_RECEIVER_def& r : DAS_asReceivers) threads.push_back(&r.hThread);
  for (HANDLE* h : threads) {
    if (!*h) continue;
    WaitForSingleObject(*h, INFINITE);
    CloseHandle(*h);
    *h = nullptr;
  }
  // Messages still queued: their callers are told of the failure.
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  while (auto* m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_GetMessage(DAS_sMessageQueue, 0))) {
    if (m->dwOperation == DAS_MSG_READ || m->dwOperation == DAS_MSG_WRITE ||
        m->dwOperation == DAS_MSG_READ_BY_SIGNATURE)
      DAS_FailMessage_ASSUME_LOCK(m);
    if (m->dwOperation == DAS_MSG_NEW_CONNECTION) DAS_CloseSocket(m->iSocket);
    DAS_FreeMessage(m);
  }
  while (!IsListEmpty(&DAS_sStorageBlockInformationList))
    DAS_EndRequest_ASSUME_LOCK(
        CONTAINING_RECORD(DAS_sStorageBlockInformationList.Flink, DAS_STORAGE_BLOCK_INFORMATION_def, sLink),
        DAS_STATUS_FAILED);
  while (!IsListEmpty(&DAS_sConnectionsInformationList))
    DAS_CloseConnection_ASSUME_LOCK(
        CONTAINING_RECORD(DAS_sConnectionsInformationList.Flink, DAS_CONNECTION_INFORMATION_def, sLink));
  DAS_CloseReceivers();
  DAS_RemoveAllDisks_ASSUME_LOCK();
  DAS_FreeAllCOWChunks_ASSUME_LOCK();
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return 1;
}
