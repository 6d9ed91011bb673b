// The disk data channel: start-up and stop, the three threads, block
// requests, their replies and their expiry. The disk table is in DasTable.cpp,
// the bytes of the wire in DasWire.cpp.
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/DasInternal.h"
#include "agents/VacCommand.h"
#include "agents/VokAgent.h"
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
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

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

// The frame being read; under DAS_hProtectionSemaphore.
static BYTE DAS_sGlobalConnectionPacketMemoryLocation[DAS_MAX_REPLY_FRAME];

static bool DAS_flObjectsCreated = false;
static HANDLE DAS_hCyclicThread = nullptr;
static HANDLE DAS_hCommunicationThread = nullptr;
static HANDLE DAS_hAcceptThread = nullptr;
static std::atomic<DWORD> DAS_flStop{0};
static std::atomic<WORD> DAS_wBoundPort{0};
// Wakes "tDAS_C" when a connection is added or the channel stops.
static int DAS_iWakeFd = -1;
// The message sequence is taken by posting threads, without the lock.
static std::atomic<DWORD> DAS_dwSequence{DAS_FIRST_MESSAGE_SEQUENCE};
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

static void DAS_Wake(void) {
  if (DAS_iWakeFd < 0) return;
  uint64_t one = 1;
  ssize_t r = write(DAS_iWakeFd, &one, sizeof one);
  (void)r;
}

static void DAS_CloseSocket(int iSocket) {
  if (iSocket < 0) return;
  shutdown(iSocket, SHUT_RDWR);
  close(iSocket);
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

// Tells a request's caller once: the callback with the status, or the
// synchronous waiter (unless it gave up) its result.
void DAS_Notify_ASSUME_LOCK(DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument, DAS_WAITER_def* psWaiter,
                            DWORD dwStatus) {
  if (pfnCallback) {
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
  DAS_CloseSocket(psConnection->iSocket);
  psConnection->iSocket = -1;
  RemoveEntryList(&psConnection->sLink);
  if (!MEM_S_FreeChunk(&DAS_sConnectionInfomrationMemoryPool, psConnection)) {
    EVENT_LOG_TRACE(16, DAS, "DAS_CloseConnection: Could not free chunk of psConnectionInformation\n");
    return 0;
  }
  return 1;
}

// A new connection: a known address keeps its record and id with the new socket.
static int DAS_AddNewConnection_ASSUME_LOCK(DWORD dwAddress, int iSocket) {
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByAddress_ASSUME_LOCK(dwAddress);
  if (c) {
    DAS_CloseSocket(c->iSocket);
    c->iSocket = iSocket;
    c->qwActiveAtMs = GetTickCount64();
    c->dwIdleTimeoutMs = DAS_IdleTimeoutMs();
    DAS_Wake();
    return 1;
  }
  c = static_cast<DAS_CONNECTION_INFORMATION_def*>(MEM_S_GetChunk(&DAS_sConnectionInfomrationMemoryPool));
  if (!c) {
    EVENT_LOG_TRACE(16, DAS, "DAS_AddNewConnection: Could not add new psConnectionInformation \n");
    DAS_CloseSocket(iSocket);
    return 0;
  }
  memset(c, 0, sizeof *c);
  c->dwConnectionID = DAS_dwConnectionCounter++;
  c->dwAddress = dwAddress;
  c->iSocket = iSocket;
  c->qwActiveAtMs = GetTickCount64();
  c->dwIdleTimeoutMs = DAS_IdleTimeoutMs();
  InsertTailList(&DAS_sConnectionsInformationList, &c->sLink);
  DAS_Wake();
  return 1;
}

// ---------------------------------------------------------------- sending

// One send of a whole part with the lock released around it. The socket is
// duplicated first, so a close meanwhile cannot hand its number to another
// connection. 1 when all went out (on the connection still registered, or
// on one closed meanwhile).
static int DAS_SendPart_ASSUME_LOCK(DWORD dwConnectionID, const BYTE* pbData, DWORD dwLength, int* piSent,
                                    int* piError) {
  DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByID_ASSUME_LOCK(dwConnectionID);
  if (!c || c->iSocket < 0) return 0;
  const int socketBefore = c->iSocket;
  const int fd = dup(socketBefore);
  if (fd < 0) {
    *piSent = -1;
    *piError = errno;
    return -1;
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  const ssize_t sent = send(fd, pbData, dwLength, MSG_NOSIGNAL);
  *piError = sent < 0 ? errno : VOK_AGENT_S_GetSockError(fd);
  close(fd);
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  *piSent = static_cast<int>(sent);
  if (sent > 0) PERFMON_S_UpdateCounter(PERFMON_CHANNEL_SENT, static_cast<QWORD>(sent) * 8);
  c = DAS_FindConnectionByID_ASSUME_LOCK(dwConnectionID);
  // Closed meanwhile (the agent's answer may already have been read and
  // refused): what went out whole was delivered, and its request waits for
  // its expiry or its disk's removal like any other.
  if (!c) return sent == static_cast<ssize_t>(dwLength) ? 1 : 0;
  // A replacing connection arrived meanwhile: this part went nowhere, and the
  // new socket is not to blame.
  if (c->iSocket != socketBefore) return -2;
  if (sent == static_cast<ssize_t>(dwLength)) {
    c->qwActiveAtMs = GetTickCount64();
    return 1;
  }
  return -1;
}

// Sends a request header (and a write's data) to the agent's connection.
// Lock held on entry and exit, released around each send. 1/0.
static int DAS_SendFrame_ASSUME_LOCK(DWORD dwAgentID, const BYTE* pbHeader, const BYTE* pbData, DWORD dwDataLength,
                                     DWORD dwRequestID, DWORD dwSignature, QWORD qwStart) {
  const bool write = pbData != nullptr;
  const DWORD address = DAS_AgentAddress(dwAgentID);
  DAS_CONNECTION_INFORMATION_def* c = address ? DAS_FindConnectionByAddress_ASSUME_LOCK(address) : nullptr;
  if (!c) {
    if (!write)
      EVENT_LOG_TRACE(8, DAS, "DAS_SendPacketRequestToAgent: Failed to find agent ID [%d] [%d (disk 0x%x/sector %d)]\n",
                      static_cast<int>(dwAgentID), static_cast<int>(dwRequestID), dwSignature,
                      static_cast<int>(qwStart));
    return 0;
  }
  const DWORD id = c->dwConnectionID;
  // The connection now has this request outstanding: it is not idle.
  if (DAS_STORAGE_BLOCK_INFORMATION_def* request = DAS_FindRequest_ASSUME_LOCK(dwRequestID))
    request->dwSentToAddress = address;
  int sent = 0, error = 0;
  int r = DAS_SendPart_ASSUME_LOCK(id, pbHeader, DAS_REQUEST_HEADER_SIZE, &sent, &error);
  if (r == 0 && !write)
    EVENT_LOG_TRACE(8, DAS, "DAS_SendPacketRequestToAgent: Failed to find connection ID [%d] [%d (disk 0x%x/sector %d)]\n",
                    static_cast<int>(id), static_cast<int>(dwRequestID), dwSignature, static_cast<int>(qwStart));
  if (r == -1) {
    EVENT_LOG_TRACE(12, DAS,
                    write ? "DAS_SendPacketToAgent: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n"
                          : "DAS_SendPacketRequestToAgent: Send Failed, SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
                    error, sent);
    if ((c = DAS_FindConnectionByID_ASSUME_LOCK(id))) DAS_CloseConnection_ASSUME_LOCK(c);
  }
  if (r != 1 || !write) return r == 1;
  r = DAS_SendPart_ASSUME_LOCK(id, pbData, dwDataLength, &sent, &error);
  if (r == -1) {
    EVENT_LOG_TRACE(12, DAS, "DAS_SendPacketToAgent: Send Failed SockErrorNo is: [%d], iNumberOfBytesSent: [%d]\n",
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

// 257 and 259.
static int DAS_ReadBlock_ASSUME_LOCK(const DAS_MESSAGE_def* m) {
  DWORD signature = 0, agent = 0;
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_StartRequest_ASSUME_LOCK(m, false, &signature, &agent);
  if (!r) return 0;
  const DWORD id = r->dwRequestID;
  BYTE header[DAS_REQUEST_HEADER_SIZE];
  DAS_S_EncodeRequest(header, DAS_OPERATION_READ, id, signature, m->dwNumberOfSectors, m->qwStartSector);
  if (DAS_SendFrame_ASSUME_LOCK(agent, header, nullptr, 0, id, signature, m->qwStartSector)) return 1;
  // The request may have ended while the lock was released.
  if (!(r = DAS_FindRequest_ASSUME_LOCK(id))) return 1;
  EVENT_LOG_TRACE(8, DAS,
                  "DAS_ReadBlock: Could not post command to agent [%d] [%d (disk 0x%x/sector %d)], using "
                  "DAS_SendPacketRequestToAgent\n",
                  static_cast<int>(agent), static_cast<int>(id), signature, static_cast<int>(m->qwStartSector));
  if (DAS_PostOverAgentLink(agent, DAS_AGENT_COMMAND_READ, signature, m->qwStartSector, m->dwNumberOfSectors, id,
                            nullptr))
    return 1;
  EVENT_LOG_TRACE(12, DAS,
                  "DAS_ReadBlock: Could not post command to agent [%d] [%d (disk 0x%x/sector %d)], using "
                  "AGI_PostAgentCommand\n",
                  static_cast<int>(agent), static_cast<int>(id), signature, static_cast<int>(m->qwStartSector));
  if ((r = DAS_FindRequest_ASSUME_LOCK(id))) DAS_EndRequest_ASSUME_LOCK(r, DAS_STATUS_FAILED);
  return 0;
}

// 258: pieces of at most 32 sectors, one request id.
static int DAS_WriteBlock_ASSUME_LOCK(const DAS_MESSAGE_def* m) {
  DWORD signature = 0, agent = 0;
  DAS_STORAGE_BLOCK_INFORMATION_def* r = DAS_StartRequest_ASSUME_LOCK(m, true, &signature, &agent);
  if (!r) return 0;
  const DWORD id = r->dwRequestID;
  QWORD start = m->qwStartSector;
  const BYTE* data = m->pbBuffer;
  DWORD remaining = m->dwNumberOfSectors;
  while (remaining) {
    const DWORD n = remaining < DAS_SECTORS_PER_WRITE_FRAME ? remaining : DAS_SECTORS_PER_WRITE_FRAME;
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

int DAS_Action_ASSUME_LOCK(DAS_MESSAGE_def* m) {
  switch (m->dwOperation) {
    case DAS_MSG_READ:
    case DAS_MSG_READ_BY_SIGNATURE:
      return DAS_ReadBlock_ASSUME_LOCK(m);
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

static void DAS_Cyclic(void* pArg) {
  (void)pArg;
  for (;;) {
    auto* m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_GetMessage(DAS_sMessageQueue, 1));
    if (!m) continue;
    if (m->dwOperation == DAS_MSG_STOP) {
      MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
      return;
    }
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    const int r = DAS_Action_ASSUME_LOCK(m);
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    if (!r)
      EVENT_LOG_TRACE(12, DM, "DAS_Cyclic: Message activation failed [%d],[%d]\n", static_cast<int>(m->dwOperation),
                      static_cast<int>(m->dwSequence));
    DAS_FreeMessage(m);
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
  return m;
}

// A message goes back to its queue's pool with the data copy it owns.
static void DAS_FreeMessage(DAS_MESSAGE_def* m) {
  free(m->pbOwnedData);
  MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
}

static int DAS_PostBlockRequest(DWORD dwOperation, DWORD dwDiskNumber, DWORD dwSignature, DWORD dwAgentID,
                                QWORD qwStartSector, DWORD dwSectors, void* pBuffer, DAS_BLOCK_CALLBACK_def pfnCallback,
                                void* pArgument, const char* pszName) {
  if (!DAS_sMessageQueue || !DAS_hProtectionSemaphore) return 0;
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
  if (!MSGQ_S_PostMessage(DAS_sMessageQueue, m, 0)) {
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
  if (MSGQ_S_PostMessage(DAS_sMessageQueue, m, 0)) return 1;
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
  if (MSGQ_S_PostMessageOnHead(DAS_sMessageQueue, m, 0)) return 1;
  MSGQ_S_FreeMessage(DAS_sMessageQueue, m);
  EVENT_LOG_TRACE(16, DM, "DAS_S_PeriodicCheck: Message Allocation\n");
  return 0;
}

// ---------------------------------------------------------------- receiving

// Waits until the socket is readable, DAS_RECV_WAIT_SECONDS at a time, at most
// DAS_RECV_WAIT_TRIES times; then one recv of what is still missing. 1 when
// all n bytes are in, 0 when the connection must end.
static int DAS_ReceiveExact_ASSUME_LOCK(int iSocket, DWORD dwAddress, BYTE* pbBuffer, DWORD dwWanted,
                                       DWORD dwAlready) {
  DWORD have = 0;
  while (have < dwWanted) {
    DWORD tries = 0;
    for (;;) {
      // Slices of at most 100 ms, so that a stop is seen.
      const DWORD waitMs = DAS_ScaledMs(DAS_RECV_WAIT_SECONDS * 1000);
      DWORD waited = 0;
      int ready = 0;
      while (waited < waitMs && !DAS_flStop.load(std::memory_order_relaxed)) {
        const DWORD slice = waitMs - waited < 100 ? waitMs - waited : 100;
        struct pollfd p = {iSocket, POLLIN, 0};
        ready = poll(&p, 1, static_cast<int>(slice));
        if (ready != 0) break;
        waited += slice;
      }
      if (DAS_flStop.load(std::memory_order_relaxed)) return 0;
      if (ready > 0) break;
      ++tries;
      EVENT_LOG_TRACE(8, DAS,
                      "DAS_S_CommunicationCyclic: select before recv failed returning [%d] lastError [%d] bytes read up "
                      "to now [%d] time [%d] retry [%d]\n",
                      ready, ready < 0 ? errno : 0, static_cast<int>(dwAlready + have),
                      static_cast<int>(DAS_RECV_WAIT_SECONDS), static_cast<int>(tries));
      if (tries >= DAS_RECV_WAIT_TRIES) return 0;
    }
    const ssize_t n = recv(iSocket, pbBuffer + have, dwWanted - have, 0);
    if (n <= 0) {
      TRACE_THROTTLED(DAS_sConnectionTrace, dwAddress, 12, DAS,
                      "DAS_S_CommunicationCyclic: Receive Failed, iBytesRead [%d], SockErrorNo [%d]\n",
                      static_cast<int>(n), n < 0 ? errno : VOK_AGENT_S_GetSockError(iSocket));
      return 0;
    }
    have += static_cast<DWORD>(n);
    PERFMON_S_UpdateCounter(PERFMON_CHANNEL_RECEIVED, static_cast<QWORD>(n) * 8);
  }
  return 1;
}

int DAS_ReadFrame_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* c) {
  BYTE* frame = DAS_sGlobalConnectionPacketMemoryLocation;
  if (!DAS_ReceiveExact_ASSUME_LOCK(c->iSocket, c->dwAddress, frame, DAS_REPLY_PREAMBLE_SIZE, 0)) return 0;
  c->qwActiveAtMs = GetTickCount64();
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
  if (!DAS_ReceiveExact_ASSUME_LOCK(c->iSocket, c->dwAddress, frame + DAS_REPLY_PREAMBLE_SIZE, DAS_REPLY_HEADER_SIZE + length,
                                    DAS_REPLY_PREAMBLE_SIZE))
    return 0;
  DAS_REPLY_def reply;
  const int kind = DAS_S_DecodeReply(frame, DAS_REPLY_PREAMBLE_SIZE + DAS_REPLY_HEADER_SIZE + length, &reply);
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

// 1 when a request of the channel went out on the connection of that address
// and has not ended.
static int DAS_HasRequestOn_ASSUME_LOCK(DWORD dwAddress) {
  for (LIST_ENTRY* e = DAS_sStorageBlockInformationList.Flink; e != &DAS_sStorageBlockInformationList;
       e = e->Flink)
    if (CONTAINING_RECORD(e, DAS_STORAGE_BLOCK_INFORMATION_def, sLink)->dwSentToAddress == dwAddress) return 1;
  return 0;
}

// Closes the connections that have no request outstanding and carried no
// frame for the idle time.
static void DAS_CloseIdleConnections_ASSUME_LOCK(void) {
  const QWORD now = GetTickCount64();
  LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink;
  while (e != &DAS_sConnectionsInformationList) {
    auto* c = CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink);
    e = e->Flink;
    if (c->iSocket < 0 || now < c->qwActiveAtMs || now - c->qwActiveAtMs < c->dwIdleTimeoutMs) continue;
    if (DAS_HasRequestOn_ASSUME_LOCK(c->dwAddress)) continue;
    EVENT_LOG_TRACE(12, DAS, "DAS_S_CommunicationCyclic: [%d.%d.%d.%d] idle for %u ms, closed\n",
                    DAS_ADDRESS_BYTES(c->dwAddress), c->dwIdleTimeoutMs);
    DAS_CloseConnection_ASSUME_LOCK(c);
  }
}

static void DAS_WaitForInitialization(void) {
  while (!GEN_flInitializationStageCompleted && !DAS_flStop.load(std::memory_order_relaxed)) Sleep(100);
}

static void DAS_S_CommunicationCyclic(void* pArg) {
  (void)pArg;
  DAS_WaitForInitialization();
  struct Entry {
    DWORD dwID;
    int iSocket;
  };
  Entry entries[DAS_MAX_SOCKETS_PER_PASS];
  struct pollfd fds[DAS_MAX_SOCKETS_PER_PASS + 1];
  // With more connections than one pass takes, each pass starts where the
  // last one stopped, so that every connection is read in turn.
  DWORD first = 0;
  QWORD lastIdlePassMs = 0;
  while (!DAS_flStop.load(std::memory_order_relaxed)) {
    // After a fatal stop the thread does no further work until the reset.
    if (DAS_S_IsFatallyStopped()) {
      Sleep(100);
      continue;
    }
    DWORD n = 0, total = 0, shortestIdleMs = 2000;
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    // The idle pass at most every 100 ms: a busy channel polls much more often.
    const QWORD now = GetTickCount64();
    if (now - lastIdlePassMs >= 100) {
      lastIdlePassMs = now;
      DAS_CloseIdleConnections_ASSUME_LOCK();
    }
    for (LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink; e != &DAS_sConnectionsInformationList; e = e->Flink)
      ++total;
    if (first >= total) first = 0;
    LIST_ENTRY* e = DAS_sConnectionsInformationList.Flink;
    for (DWORD skip = 0; skip < first; ++skip) e = e->Flink;
    for (DWORD walked = 0; walked < total && n < DAS_MAX_SOCKETS_PER_PASS; ++walked, e = e->Flink) {
      if (e == &DAS_sConnectionsInformationList) e = e->Flink;
      auto* c = CONTAINING_RECORD(e, DAS_CONNECTION_INFORMATION_def, sLink);
      if (c->iSocket < 0) continue;
      if (c->dwIdleTimeoutMs < shortestIdleMs) shortestIdleMs = c->dwIdleTimeoutMs;
      entries[n] = {c->dwConnectionID, c->iSocket};
      fds[n] = {c->iSocket, POLLIN, 0};
      ++n;
    }
    first = total > DAS_MAX_SOCKETS_PER_PASS ? (first + DAS_MAX_SOCKETS_PER_PASS) % total : 0;
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    fds[n] = {DAS_iWakeFd, POLLIN, 0};
    // Without connections this is the one-second sleep, cut short by a new
    // one; a short idle time is looked at more often.
    const int ready = poll(fds, n + 1, static_cast<int>(shortestIdleMs / 2 + 1));
    if (ready <= 0) continue;
    if (fds[n].revents & POLLIN) {
      uint64_t count;
      ssize_t r = read(DAS_iWakeFd, &count, sizeof count);
      (void)r;
    }
    M_SemaphoreTake(DAS_hProtectionSemaphore);
    for (DWORD i = 0; i < n && !DAS_flStop.load(std::memory_order_relaxed); ++i) {
      if (!fds[i].revents) continue;
      DAS_CONNECTION_INFORMATION_def* c = DAS_FindConnectionByID_ASSUME_LOCK(entries[i].dwID);
      if (!c || c->iSocket != entries[i].iSocket) continue;  // closed or replaced meanwhile
      if (!(fds[i].revents & POLLIN)) {
        TRACE_THROTTLED(DAS_sConnectionTrace, c->dwAddress, 4, DAS,
                        "DAS_S_CommunicationCyclic: Disconnected from [%d.%d.%d.%d] (1) \n",
                        DAS_ADDRESS_BYTES(c->dwAddress));
        DAS_CloseConnection_ASSUME_LOCK(c);
        continue;
      }
      if (!DAS_ReadFrame_ASSUME_LOCK(c)) {
        TRACE_THROTTLED(DAS_sConnectionTrace, c->dwAddress, 16, DAS,
                        "DAS_S_CommunicationCyclic: Disconnected from [%d.%d.%d.%d] (2) \n",
                        DAS_ADDRESS_BYTES(c->dwAddress));
        DAS_CloseConnection_ASSUME_LOCK(c);
      }
    }
    M_SemaphoreGive(DAS_hProtectionSemaphore);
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
    while (!(posted = MSGQ_S_PostMessage(DAS_sMessageQueue, m, 0)) && !DAS_flStop.load(std::memory_order_relaxed) &&
           MSGQ_S_Size(DAS_sMessageQueue) >= DAS_QUEUE_MAXIMUM)
      Sleep(10);
    if (!posted) {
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

int DAS_S_Init(void) {
  if (DAS_hCyclicThread) return 1;
  ml_catRegisterMessages(DAS_asMessages, sizeof DAS_asMessages / sizeof DAS_asMessages[0]);
  if (!DAS_CreateObjects()) return 0;
  DAS_dwConnectionCounter = DAS_FIRST_CONNECTION_ID;
  DAS_dwStorageBlockInfomrationCounter = DAS_FIRST_REQUEST_ID;
  DAS_dwMessageSequence = DAS_FIRST_MESSAGE_SEQUENCE;
  DAS_dwSequence.store(DAS_FIRST_MESSAGE_SEQUENCE, std::memory_order_relaxed);
  DAS_ResetSlots();
  DAS_iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (DAS_iWakeFd < 0) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create the wake-up event.\n");
    return 0;
  }
  DAS_flStop.store(0, std::memory_order_relaxed);
  DAS_hCyclicThread = QUELM_WIN_CreateThread("tDAS", DAS_Cyclic, DAS_THREAD_STACK_SIZE, nullptr,
                                             THREAD_PRIORITY_NORMAL);
  if (!DAS_hCyclicThread) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create DAS_Cyclic thread.\n");
    return 0;
  }
  DAS_hCommunicationThread = QUELM_WIN_CreateThread("tDAS_C", DAS_S_CommunicationCyclic, DAS_THREAD_STACK_SIZE,
                                                    nullptr, THREAD_PRIORITY_NORMAL);
  DAS_hAcceptThread =
      QUELM_WIN_CreateThread("tDAS_A", DAS_S_AcceptCyclic, DAS_THREAD_STACK_SIZE, nullptr, THREAD_PRIORITY_NORMAL);
  if (!DAS_hCommunicationThread || !DAS_hAcceptThread) {
    EVENT_LOG_TRACE(18, DAS, "DAS_S_Init: Could not create %s thread.\n",
                    DAS_hCommunicationThread ? "DAS_S_AcceptCyclic" : "DAS_S_CommunicationCyclic");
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
  if (!DAS_hCyclicThread && !DAS_hCommunicationThread && !DAS_hAcceptThread) return 1;
  INI_S_SetPeriodicCheckProbe(DAS, nullptr);
  DAS_flStop.store(1, std::memory_order_relaxed);
  DAS_Wake();
  if (DAS_hCyclicThread) {
    auto* m = static_cast<DAS_MESSAGE_def*>(MSGQ_S_WaitForChunk(DAS_sMessageQueue));
    memset(m, 0, sizeof *m);
    m->dwOperation = DAS_MSG_STOP;
    MSGQ_S_PostWaitingForRoom(DAS_sMessageQueue, m);
  }
  for (HANDLE* h : {&DAS_hCyclicThread, &DAS_hCommunicationThread, &DAS_hAcceptThread}) {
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
  DAS_RemoveAllDisks_ASSUME_LOCK();
  DAS_FreeAllCOWChunks_ASSUME_LOCK();
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  if (DAS_iWakeFd >= 0) close(DAS_iWakeFd);
  DAS_iWakeFd = -1;
  return 1;
}
