// The graphical administrative link: "tKZJ_accept" accepts the clients, one
// "tKZJ_%d:%d" thread per client assembles its frames, runs its commands and
// sends their replies; a client silent for 30 rounds of one second is cut.
// Also the start and stop of the administrative side as a whole.
//
// Connections that have not logged on are held to account, so that a crowd
// of them cannot lock an administrator out: each must log on within the
// logon time or is closed; one address has at most a few of them at a time
// (a further one is refused at accept); together they leave the last slots
// free, and when they would take them, the oldest one of the address that
// holds most is closed to make room. Accept never waits for a slot.
#include "admin/KzCli.h"

#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/PerfMon.h"
#include "service/TraceThrottle.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

M_SEMAPHORE_HANDLE_def* KZ_AGENT_hServerInListSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* KZ_hServerConnectSemaphore = nullptr;
KZ_AGENT_SETTINGS_def KZ_AGENT_sSettings = {0, KZ_AGENT_DEFAULT_PORT, KZ_AGENT_DEFAULT_UDP_PORT, 1};
struct sockaddr_in KZ_AGENT_sListenAdr;
Relaxed<DWORD> KZ_AGENT_dwReceiveRoundMs = 1000;
Relaxed<DWORD> KZ_AGENT_dwFailThreadStarts = 0;
Relaxed<DWORD> KZ_AGENT_dwLogonTimeoutMs = KZ_AGENT_DEFAULT_LOGON_SECONDS * 1000u;
Relaxed<DWORD> KZ_AGENT_dwPendingPerAddress = KZ_AGENT_DEFAULT_PER_ADDRESS;
Relaxed<DWORD> KZ_AGENT_dwReservedConnections = KZ_AGENT_DEFAULT_RESERVED;
Relaxed<DWORD> KZ_AGENT_dwRefusedConnections = 0;
Relaxed<DWORD> KZ_AGENT_dwEvictedConnections = 0;
Relaxed<DWORD> KZ_AGENT_dwLogonTimeouts = 0;

DWORD KZ_AGENT_RegistryCount(const char* pszValue, DWORD dwDefault);
void KZCLI_IF_SetLinkHooks(void);
void KZ_Agent_UDP_Stop(void);

static MEM_POOL_def KZ_AGENT_sServerInfoMemoryPool;
static bool s_flConnectionPoolCreated = false;
static LIST_ENTRY KZ_AGENT_sServerInfoList;              // under KZ_AGENT_hServerInListSemaphore
static LIST_ENTRY KZ_Agent_sToBeDeletedServerInfoList;   // the same
static DWORD s_dwNextConnection = 0;                     // the same
static int s_iListenSocket = -1;
static HANDLE s_hListenThread = nullptr;
static Relaxed<DWORD> s_flStop = 0;
static Relaxed<WORD> s_wListenPort = 0;
static bool s_flStarted = false;
static bool s_flCliStarted = false;
static DWORD s_dwConnectionCount = KZ_AGENT_DEFAULT_CONNECTIONS;  // the pool's size
// Per-connection trace lines, counted per source address.
static TRACE_THROTTLE_def s_sTrace;

// How long the listener waits for the record of a connection it closed to
// make room (its thread ends at once).
#define KZ_AGENT_RECORD_WAIT_ROUNDS 50
#define KZ_AGENT_RECORD_WAIT_MS 10

static QWORD KZ_AGENT_NowMs() {
  return static_cast<QWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

#define KZ_AGENT_IP(c) \
  reinterpret_cast<const BYTE*>(&(c)->sAddress.sin_addr.s_addr)[0], \
  reinterpret_cast<const BYTE*>(&(c)->sAddress.sin_addr.s_addr)[1], \
  reinterpret_cast<const BYTE*>(&(c)->sAddress.sin_addr.s_addr)[2], \
  reinterpret_cast<const BYTE*>(&(c)->sAddress.sin_addr.s_addr)[3]

// ------------------------------------------------------------ look-ups

// The connection of a number among the active ones; the list lock is held.
static KZ_AGENT_SERVER_INFO_def* KZ_AGENT_Find(DWORD dwConnection) {
  for (LIST_ENTRY* e = KZ_AGENT_sServerInfoList.Flink; e != &KZ_AGENT_sServerInfoList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, KZ_AGENT_SERVER_INFO_def, sLink);
    if (c->dwConnection == dwConnection) return c;
  }
  return nullptr;
}

int KZ_AGENT_S_GetConnectedIpPort(DWORD dwConnection, DWORD* pdwAddress, WORD* pwPort) {
  if (!KZ_AGENT_hServerInListSemaphore || !pdwAddress || !pwPort) return 0;
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  KZ_AGENT_SERVER_INFO_def* c = KZ_AGENT_Find(dwConnection);
  int r = 0;
  if (c) {
    M_SemaphoreTake(KZ_hServerConnectSemaphore);
    if (c->flConnected) {
      *pdwAddress = c->sAddress.sin_addr.s_addr;
      *pwPort = c->sAddress.sin_port;
      r = 1;
    }
    M_SemaphoreGive(KZ_hServerConnectSemaphore);
  }
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  return r;
}

int KZ_AGENT_S_PeerGone(DWORD dwConnection) {
  if (!KZ_AGENT_hServerInListSemaphore) return 1;
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  KZ_AGENT_SERVER_INFO_def* c = KZ_AGENT_Find(dwConnection);
  int gone = 1;
  if (c) {
    M_SemaphoreTake(KZ_hServerConnectSemaphore);
    if (c->flConnected && c->iSocket >= 0) {
      struct pollfd p = {c->iSocket, POLLRDHUP, 0};
      gone = poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ? 1 : 0;
    }
    M_SemaphoreGive(KZ_hServerConnectSemaphore);
  }
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  return gone;
}

// ------------------------------------------------------------ close and send

static void KZ_AGENT_CloseConnection(KZ_AGENT_SERVER_INFO_def* c) {
  M_SemaphoreTake(KZ_hServerConnectSemaphore);
  const DWORD was = c->flConnected;
  c->flConnected = 0;
  const int fd = c->iSocket;
  if (was) c->iSocket = -1;
  M_SemaphoreGive(KZ_hServerConnectSemaphore);
  if (!was) {
    TRACE_THROTTLED(s_sTrace, c->sAddress.sin_addr.s_addr, 4, KZ_AGENT, "Java already disconnected\n");
    return;
  }
  if (fd >= 0) close(fd);
  TRACE_THROTTLED(s_sTrace, c->sAddress.sin_addr.s_addr, 4, KZ_AGENT, "Socket closed\n");
  c->dwAssembled = c->dwReadBytes = c->dwReadPosition = 0;
  memset(c->abReceiveFrame, 0, KZ_AGENT_dwHeaderLength);
}

// Waits up to 200 ms for the socket to take more bytes; 1 when it will.
static int KZ_AGENT_SelectOnSend(int fd) {
  if (fd < 0) {
    EVENT_LOG_TRACE(10, KZ_AGENT, "Trying to send to an invalid socket\n");
    return 0;
  }
  struct pollfd p = {fd, POLLOUT, 0};
  const int r = poll(&p, 1, KZ_AGENT_SEND_WAIT_MS);
  if (r < 0) {
    EVENT_LOG_TRACE(4, KZ_AGENT, "Time out: select for send failed \n");
    return 0;
  }
  if (r == 0) {
    EVENT_LOG_TRACE(4, KZ_AGENT, "Time out: select for send timed out \n");
    return 0;
  }
  return (p.revents & (POLLERR | POLLNVAL)) ? 0 : 1;
}

// Sends n bytes; a wait that expires twice ends the phase with a failure.
static int KZ_AGENT_SendPhase(int fd, const BYTE* p, DWORD n) {
  int waitsExpired = 0;
  while (n) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      PERFMON_S_UpdateCounter(2, 8ull * static_cast<QWORD>(w));
      p += w;
      n -= static_cast<DWORD>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
    if (!KZ_AGENT_SelectOnSend(fd) && ++waitsExpired >= 2) return 0;
  }
  return 1;
}

int KZ_AGENT_S_Send(DWORD dwConnection, DWORD dwLength, const BYTE* pbBytes) {
  if (dwLength > KZ_AGENT_MAX_FRAME_LENGTH || (dwLength && !pbBytes) || !KZ_AGENT_hServerInListSemaphore) return 0;
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  KZ_AGENT_SERVER_INFO_def* c = KZ_AGENT_Find(dwConnection);
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  // Sends to a client happen only on its own thread, which alone ends the record.
  if (!c) return 0;
  M_SemaphoreTake(KZ_hServerConnectSemaphore);
  const int fd = c->flConnected ? c->iSocket : -1;
  M_SemaphoreGive(KZ_hServerConnectSemaphore);
  if (fd < 0) {
    EVENT_LOG_TRACE(10, KZ_AGENT, "Trying to send on closed connection\n");
    return 0;
  }
  if (dwLength) memcpy(c->abSendFrame + KZ_AGENT_dwHeaderLength, pbBytes, dwLength);
  StoreBe32(c->abSendFrame, dwLength);
  if (!KZ_AGENT_SendPhase(fd, c->abSendFrame, KZ_AGENT_dwHeaderLength) ||
      !KZ_AGENT_SendPhase(fd, c->abSendFrame + KZ_AGENT_dwHeaderLength, dwLength)) {
    EVENT_LOG_TRACE(10, KZ_AGENT, "disconnected after send error\n");
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ receive and frames

// Fills the receive buffer: up to 30 one-second rounds of waiting. 1, 0 on
// failure, close, silence or stop.
static int KZ_AGENT_Receive(KZ_AGENT_SERVER_INFO_def* c) {
  DWORD waitedMs = 0;
  const DWORD address = c->sAddress.sin_addr.s_addr;
  for (DWORD round = 1; round <= KZ_AGENT_RECEIVE_ROUNDS; ++round) {
    if (s_flStop) return 0;
    DWORD roundMs = KZ_AGENT_dwReceiveRoundMs;
    // Before a logon the connection has the logon time, whatever it sends.
    const DWORD logonMs = KZ_AGENT_dwLogonTimeoutMs;
    if (!c->flLoggedOn && logonMs) {
      const QWORD age = KZ_AGENT_NowMs() - c->qwAcceptedAtMs;
      if (age >= logonMs) {
        ++KZ_AGENT_dwLogonTimeouts;
        TRACE_THROTTLED(s_sTrace, address, 12, KZ_AGENT,
                        "Brisko Manager [%d.%d.%d.%d] did not log on within %u ms; disconnected\n", KZ_AGENT_IP(c),
                        logonMs);
        return 0;
      }
      roundMs = static_cast<DWORD>(std::min<QWORD>(roundMs, logonMs - age));
    }
    struct pollfd p = {c->iSocket, POLLIN | POLLPRI, 0};
    const int r = poll(&p, 1, static_cast<int>(roundMs));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      EVENT_LOG_TRACE(4, KZ_AGENT, "Select failed \n");
      PrintToTrace("KZ_AGENT_Receive: Select Failed\n");
      return 0;
    }
    if (r == 0) {
      waitedMs += roundMs;
      if (round == KZ_AGENT_ACTIVITY_ROUND) {
        PERFMON_dwLastBriskoManagerActivityTime = static_cast<DWORD>(time(nullptr));
        PrintToTrace("KZ_AGENT_Receive: Starting BriskoManager activity \n");
      }
      continue;
    }
    if (waitedMs > 28 * roundMs) {
      PrintToTrace("*****************************************************\n");
      PrintToTrace("* JAVA SELECT: We have been waiting for %d seconds\n", static_cast<int>(waitedMs / 1000));
      PrintToTrace("* the other side might have disconnected!!!\n");
      PrintToTrace("*****************************************************\n");
    }
    const ssize_t n = recv(c->iSocket, c->abReceiveBuffer, KZ_AGENT_RECEIVE_BUFFER_SIZE, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      TRACE_THROTTLED_PRINT(s_sTrace, address, "KZ_AGENT_Receive: Receive Failed with socket error\n");
      return 0;
    }
    if (n == 0) {
      EVENT_LOG_TRACE(4, KZ_AGENT, "Connection was gracefully closed by the other side \n");
      TRACE_THROTTLED_PRINT(s_sTrace, address, "KZ_AGENT_Receive: Connection was gracefully closed by the other side \n");
      return 0;
    }
    c->dwReadBytes = static_cast<DWORD>(n);
    c->dwReadPosition = 0;
    PERFMON_S_UpdateCounter(3, 8ull * static_cast<QWORD>(n));
    return 1;
  }
  PrintToTrace("KZ_AGENT_Receive: Select Failed 0\n");
  return 0;
}

int KZ_AGENT_CopyReceiveBuff(KZ_AGENT_SERVER_INFO_def* c, INT* piLength) {
  for (;;) {
    const DWORD left = c->dwReadBytes - c->dwReadPosition;
    if (c->dwAssembled < KZ_AGENT_dwHeaderLength) {
      const DWORD n = std::min(KZ_AGENT_dwHeaderLength - c->dwAssembled, left);
      memcpy(c->abReceiveFrame + c->dwAssembled, c->abReceiveBuffer + c->dwReadPosition, n);
      c->dwAssembled += n;
      c->dwReadPosition += n;
      if (c->dwReadPosition == c->dwReadBytes) c->dwReadBytes = c->dwReadPosition = 0;
      if (c->dwAssembled < KZ_AGENT_dwHeaderLength) return 0;
      const DWORD length = LoadBe32(c->abReceiveFrame);
      memcpy(c->abReceiveFrame, &length, sizeof length);  // host order from now on
      *piLength = static_cast<INT>(length);
      if (length == 0) return 1;
      if (static_cast<INT>(length) < 0 || length > KZ_AGENT_MAX_FRAME_LENGTH) return -1;
      continue;
    }
    DWORD length = 0;
    memcpy(&length, c->abReceiveFrame, sizeof length);
    *piLength = static_cast<INT>(length);
    const DWORD want = length + KZ_AGENT_dwHeaderLength - c->dwAssembled;
    const DWORD n = std::min(want, c->dwReadBytes - c->dwReadPosition);
    memcpy(c->abReceiveFrame + c->dwAssembled, c->abReceiveBuffer + c->dwReadPosition, n);
    c->dwAssembled += n;
    c->dwReadPosition += n;
    if (c->dwReadPosition == c->dwReadBytes) c->dwReadBytes = c->dwReadPosition = 0;
    return c->dwAssembled == length + KZ_AGENT_dwHeaderLength ? 1 : 0;
  }
}

// One whole frame: 1 with its length, 0 when the connection is to end.
static int KZ_AGENT_GetData(KZ_AGENT_SERVER_INFO_def* c, INT* piLength) {
  for (;;) {
    if (c->dwReadBytes == c->dwReadPosition && !KZ_AGENT_Receive(c)) {
      TRACE_THROTTLED_PRINT(s_sTrace, c->sAddress.sin_addr.s_addr, "KZ_AGENT_CopyReceiveBuff: Receive Failed\n");
      return 0;
    }
    const int r = KZ_AGENT_CopyReceiveBuff(c, piLength);
    if (r == 1) return 1;
    if (r < 0) {
      TRACE_THROTTLED(s_sTrace, c->sAddress.sin_addr.s_addr, 10, KZ_AGENT,
                      "Java client disconnected after packet length error\n");
      TRACE_THROTTLED_PRINT(s_sTrace, c->sAddress.sin_addr.s_addr, "Java client disconnected after packet length error %d\n",
                            static_cast<int>(*piLength));
      return 0;
    }
  }
}

// ------------------------------------------------------------ client thread

static void KZ_AGENT_Cyclic(void* pArg) {
  auto* c = static_cast<KZ_AGENT_SERVER_INFO_def*>(pArg);
  const DWORD address = c->sAddress.sin_addr.s_addr;
  TRACE_THROTTLED(s_sTrace, address, 4, KZ_AGENT, "Brisko Restore Server is connected to Brisko Manager [%d.%d.%d.%d] \n",
                  KZ_AGENT_IP(c));
  JavaClientInfo* session = AddNewJavaClientInfo(address, c->sAddress.sin_port, 1);
  if (!session) {
    TRACE_THROTTLED_PRINT(s_sTrace, address, "KZ_AGENT_Cyclic: Couldn't create JavaClient Info\n");
  } else {
    INT length = 0;
    while (KZ_AGENT_GetData(c, &length)) {
      if (length > 0)
        KZCLI_C_ReceiveCommand(c->dwConnection, c->abReceiveFrame + KZ_AGENT_dwHeaderLength,
                               static_cast<DWORD>(length), KZCLI_LINK_GUI);
      else
        TRACE_THROTTLED_PRINT(s_sTrace, address,
                              "************************** Received a message from the Java clint with length 0\n");
      memset(c->abReceiveFrame, 0, KZ_AGENT_dwHeaderLength);
      c->dwAssembled = 0;
      // The command ran on this thread: a logon it made is in the session.
      if (!c->flLoggedOn && KZ_AGENT_S_IsJavaClientLoggedOn(address, c->sAddress.sin_port, nullptr) == 1)
        c->flLoggedOn = 1;
    }
    TRACE_THROTTLED(s_sTrace, address, 4, KZ_AGENT,
                    "Brisko Restore Server is disconnected from Brisko Manager [%d.%d.%d.%d] \n", KZ_AGENT_IP(c));
    DeleteJavaClientInfo(session, 1);
  }
  KZ_AGENT_CloseConnection(c);
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  RemoveEntryList(&c->sLink);
  c->qwQueuedAtMs = KZ_AGENT_NowMs();
  InsertHeadList(&KZ_Agent_sToBeDeletedServerInfoList, &c->sLink);
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  c->flThreadEnded = 1;
}

// Frees every queued record whose thread has ended (joined first). With
// iAll, waits for every one. The list lock is not held.
static void KZ_AGENT_ReleaseEnded(int iAll) {
  for (;;) {
    KZ_AGENT_SERVER_INFO_def* ended = nullptr;
    M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
    for (LIST_ENTRY* e = KZ_Agent_sToBeDeletedServerInfoList.Flink; e != &KZ_Agent_sToBeDeletedServerInfoList;
         e = e->Flink) {
      auto* c = CONTAINING_RECORD(e, KZ_AGENT_SERVER_INFO_def, sLink);
      if (c->flThreadEnded || iAll) {
        ended = c;
        RemoveEntryList(&c->sLink);
        break;
      }
    }
    M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
    if (!ended) return;
    if (ended->hThread) {
      WaitForSingleObject(ended->hThread, INFINITE);
      CloseHandle(ended->hThread);
      ended->hThread = nullptr;
    }
    MEM_S_FreeChunk(&KZ_AGENT_sServerInfoMemoryPool, ended);
  }
}

// ------------------------------------------------------------ listener

// Decides on a new connection under the list lock: 1 to take it, 0 to
// refuse it (its address already holds its share of connections not logged
// on, or every slot is held by logged-on clients). May close the oldest
// connection not logged on of the address holding most to make room.
static int KZ_AGENT_Admit(const struct sockaddr_in& peer) {
  const DWORD perAddress = KZ_AGENT_dwPendingPerAddress;
  const DWORD reserved = std::min<DWORD>(KZ_AGENT_dwReservedConnections, s_dwConnectionCount - 1);
  std::unordered_map<DWORD, DWORD> pendingOf;
  DWORD pending = 0, live = 0;
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  for (LIST_ENTRY* e = KZ_AGENT_sServerInfoList.Flink; e != &KZ_AGENT_sServerInfoList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, KZ_AGENT_SERVER_INFO_def, sLink);
    if (c->flEvicted) continue;
    ++live;
    if (c->flLoggedOn) continue;
    ++pending;
    ++pendingOf[c->sAddress.sin_addr.s_addr];
  }
  const DWORD own = pendingOf.count(peer.sin_addr.s_addr) ? pendingOf[peer.sin_addr.s_addr] : 0;
  if (perAddress && own >= perAddress) {
    M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
    return 0;
  }
  if (pending + 1 + reserved <= s_dwConnectionCount && live < s_dwConnectionCount) {
    M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
    return 1;
  }
  // Room is made from the address that holds most, its oldest first.
  // (Connections that are not logged on fill the slots; logged-on ones are
  // never closed to make room.)
  KZ_AGENT_SERVER_INFO_def* victim = nullptr;
  DWORD victimCount = 0;
  for (LIST_ENTRY* e = KZ_AGENT_sServerInfoList.Flink; e != &KZ_AGENT_sServerInfoList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, KZ_AGENT_SERVER_INFO_def, sLink);
    if (c->flEvicted || c->flLoggedOn) continue;
    const DWORD count = pendingOf[c->sAddress.sin_addr.s_addr];
    if (!victim || count > victimCount || (count == victimCount && c->qwAcceptedAtMs < victim->qwAcceptedAtMs)) {
      victim = c;
      victimCount = count;
    }
  }
  // Only an address that would still hold more than the newcomer's gives
  // way; otherwise the newcomer is refused, which costs nothing.
  if (victim && victimCount <= own + 1) victim = nullptr;
  if (victim) {
    victim->flEvicted = 1;
    M_SemaphoreTake(KZ_hServerConnectSemaphore);
    if (victim->flConnected && victim->iSocket >= 0) shutdown(victim->iSocket, SHUT_RDWR);
    M_SemaphoreGive(KZ_hServerConnectSemaphore);
    ++KZ_AGENT_dwEvictedConnections;
    TRACE_THROTTLED(s_sTrace, victim->sAddress.sin_addr.s_addr, 12, KZ_AGENT,
                    "Brisko Manager [%d.%d.%d.%d] had not logged on; disconnected to make room\n", KZ_AGENT_IP(victim));
  }
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  return victim ? 1 : 0;
}

static void KZ_AGENT_StartClient(int fd, const struct sockaddr_in& peer) {
  if (!KZ_AGENT_Admit(peer)) {
    ++KZ_AGENT_dwRefusedConnections;
    TRACE_THROTTLED(s_sTrace, peer.sin_addr.s_addr, 12, KZ_AGENT,
                    "Brisko Manager [%d.%d.%d.%d] refused: its address holds %u connections not logged on, or no slot "
                    "is free\n",
                    reinterpret_cast<const BYTE*>(&peer.sin_addr.s_addr)[0],
                    reinterpret_cast<const BYTE*>(&peer.sin_addr.s_addr)[1],
                    reinterpret_cast<const BYTE*>(&peer.sin_addr.s_addr)[2],
                    reinterpret_cast<const BYTE*>(&peer.sin_addr.s_addr)[3], KZ_AGENT_dwPendingPerAddress.load());
    close(fd);
    return;
  }
  // Records of clients that just went come back once their threads end; a
  // connection closed to make room ends at once.
  KZ_AGENT_SERVER_INFO_def* c = nullptr;
  for (int attempt = 0; attempt < KZ_AGENT_RECORD_WAIT_ROUNDS && !c && !s_flStop; ++attempt) {
    if (attempt) SleepEx(KZ_AGENT_RECORD_WAIT_MS, TRUE);
    KZ_AGENT_ReleaseEnded(0);
    c = static_cast<KZ_AGENT_SERVER_INFO_def*>(MEM_S_GetChunk(&KZ_AGENT_sServerInfoMemoryPool));
  }
  if (!c) {
    ++KZ_AGENT_dwRefusedConnections;
    TRACE_THROTTLED(s_sTrace, peer.sin_addr.s_addr, 18, MSG_Q,
                    "Can't allocate agent server info struct in KZ_AGENT_StartAgentServerInfoNode \n");
    close(fd);
    return;
  }
  c->iSocket = fd;
  c->sAddress = peer;
  c->dwAssembled = c->dwReadBytes = c->dwReadPosition = 0;
  c->hThread = nullptr;
  c->flThreadEnded = 0;
  c->flConnected = 0;
  c->flLoggedOn = 0;
  c->flEvicted = 0;
  c->qwAcceptedAtMs = KZ_AGENT_NowMs();
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  if (++s_dwNextConnection == 0) s_dwNextConnection = 1;
  c->dwConnection = s_dwNextConnection;
  InsertHeadList(&KZ_AGENT_sServerInfoList, &c->sLink);
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  M_SemaphoreTake(KZ_hServerConnectSemaphore);
  c->flConnected = 1;
  M_SemaphoreGive(KZ_hServerConnectSemaphore);
  char name[32];
  snprintf(name, sizeof name, "tKZJ_%d:%d", reinterpret_cast<const BYTE*>(&peer.sin_addr.s_addr)[3],
           static_cast<int>(peer.sin_port));
  const bool fail = KZ_AGENT_dwFailThreadStarts > 0;
  if (fail) --KZ_AGENT_dwFailThreadStarts;
  HANDLE h = fail ? nullptr : QUELM_WIN_CreateThread(name, KZ_AGENT_Cyclic, KZ_AGENT_THREAD_STACK_SIZE, c, 0);
  if (!h) {
    // This client alone goes; the listener accepts the next one.
    PrintToTrace("Thread %s not created\n", name);
    KZ_AGENT_CloseConnection(c);
    M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
    RemoveEntryList(&c->sLink);
    M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
    MEM_S_FreeChunk(&KZ_AGENT_sServerInfoMemoryPool, c);
    return;
  }
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  c->hThread = h;
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  TRACE_THROTTLED_PRINT(s_sTrace, peer.sin_addr.s_addr, "KZ_AGENT_EstablishConnection: Connected to [%d.%d.%d.%d]\n",
                        KZ_AGENT_IP(c));
}

static void KZ_AGENT_EstablishConnection(void*) {
  while (!GEN_flInitializationStageCompleted && !s_flStop) SleepEx(100, TRUE);
  while (!s_flStop) {
    struct pollfd p = {s_iListenSocket, POLLIN, 0};
    const int r = poll(&p, 1, 200);
    if (r <= 0) continue;
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    const int fd = accept(s_iListenSocket, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) SleepEx(200, TRUE);
      continue;
    }
    if (MGR_flStopBriskoClients) {
      close(fd);
      continue;
    }
    KZ_AGENT_StartClient(fd, peer);
  }
}

static int KZ_AGENT_OpenListener(void) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  memset(&KZ_AGENT_sListenAdr, 0, sizeof KZ_AGENT_sListenAdr);
  KZ_AGENT_sListenAdr.sin_family = AF_INET;
  KZ_AGENT_sListenAdr.sin_port = htons(KZ_AGENT_sSettings.wListenPort);
  KZ_AGENT_sListenAdr.sin_addr.s_addr =
      KZ_AGENT_sSettings.dwListenAddress ? KZ_AGENT_sSettings.dwListenAddress : WinUtils_S_GetListenAddress();
  if (bind(fd, reinterpret_cast<sockaddr*>(&KZ_AGENT_sListenAdr), sizeof KZ_AGENT_sListenAdr) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    EVENT_LOG_TRACE(18, KZ_AGENT, "KZ_AGENT_EstablishConnection: bind or listen failed (%d)\n", errno);
    close(fd);
    return 0;
  }
  struct sockaddr_in bound = {};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  KZ_AGENT_sListenAdr.sin_port = bound.sin_port;
  s_wListenPort = ntohs(bound.sin_port);
  s_iListenSocket = fd;
  return 1;
}

// ------------------------------------------------------------ start and stop

static int KZ_AGENT_StartCliLink(void) {
  // A fresh instance at every start after the first: a stopped one keeps its
  // pools listed for the life of the process.
  static bool s_flEverStarted = false;
  if (s_flEverStarted) KZ_CLI_psVokAgentInfo = new VOK_AGENT_INFO_def{};
  s_flEverStarted = true;
  KZ_CLI_sVokAgentInfo.dwPeerType = VOK_AGENT_PEER_KZCLI;
  KZ_CLI_sVokAgentInfo.sSettings = KZ_CLI_sLinkSettings;
  KZCLI_IF_SetLinkHooks();
  if (VAI_S_Init(&KZ_CLI_sVokAgentInfo, "tKZC", KZ_CLI_sLinkSettings.wListenPort, KZ_CLI_sLinkSettings.wInternalPort) !=
      1) {
    EVENT_LOG_TRACE(18, KZ_AGENT, "failed to initialize communication\n");
    return 0;
  }
  s_flCliStarted = true;
  return 1;
}

int KZ_AGENT_S_Init(void) {
  if (s_flStarted) return 1;
  if (!KZCLI_IF_S_Init()) return 0;
  if (!InitJavaClientInfo()) return 0;
  if (!KZ_AGENT_StartCliLink()) return 3;
  if (!KZ_AGENT_hServerInListSemaphore) {
    KZ_AGENT_hServerInListSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!KZ_AGENT_hServerInListSemaphore) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create KZ_AGENT_hServerInListSemaphore in KZ_AGENT_S_Init \n");
      return 0;
    }
  }
  if (!KZ_hServerConnectSemaphore) {
    KZ_hServerConnectSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!KZ_hServerConnectSemaphore) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create KZ_hServerConnectSemaphore in KZ_AGENT_S_Init \n");
      return 0;
    }
  }
  KZ_AGENT_dwLogonTimeoutMs = KZ_AGENT_RegistryCount(KZ_AGENT_LOGON_SECONDS_VALUE, KZ_AGENT_DEFAULT_LOGON_SECONDS) * 1000u;
  KZ_AGENT_dwPendingPerAddress = KZ_AGENT_RegistryCount(KZ_AGENT_PER_ADDRESS_VALUE, KZ_AGENT_DEFAULT_PER_ADDRESS);
  KZ_AGENT_dwReservedConnections = KZ_AGENT_RegistryCount(KZ_AGENT_RESERVED_VALUE, KZ_AGENT_DEFAULT_RESERVED);
  if (!s_flConnectionPoolCreated) {
    const DWORD count = KZ_AGENT_RegistryCount(KZ_AGENT_CONNECTIONS_VALUE, KZ_AGENT_DEFAULT_CONNECTIONS);
    s_dwConnectionCount = count;
    if (!MEM_S_CreateMEMPool(&KZ_AGENT_sServerInfoMemoryPool, sizeof(KZ_AGENT_SERVER_INFO_def), count, 0,
                             "KZ_AGENT_sServerInfoMemoryPool")) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create memory for the Server Info. \n");
      return 0;
    }
    s_flConnectionPoolCreated = true;
  }
  InitializeHeadList(&KZ_AGENT_sServerInfoList);
  InitializeHeadList(&KZ_Agent_sToBeDeletedServerInfoList);
  s_flStop = 0;
  // A port that cannot be bound leaves the server without the graphical
  // link, as the status datagrams without theirs; the start goes on.
  if (KZ_AGENT_OpenListener()) {
    s_hListenThread = QUELM_WIN_CreateThread("tKZJ_accept", KZ_AGENT_EstablishConnection, KZ_AGENT_THREAD_STACK_SIZE,
                                             nullptr, 0);
    if (!s_hListenThread) {
      PrintToTrace("Thread %s not created\n", "tKZJ_accept");
      close(s_iListenSocket);
      s_iListenSocket = -1;
      s_wListenPort = 0;
      return 0;
    }
    PrintToTrace("Thread %s created\n", "tKZJ_accept");
  }
  s_flStarted = true;
  if (KZ_AGENT_sSettings.flUdp) KZ_Agent_UDP_Init(KZ_AGENT_sSettings.wUdpPort);
  return 1;
}

int KZ_AGENT_S_Stop(void) {
  if (s_flCliStarted) {
    VAI_S_Stop(&KZ_CLI_sVokAgentInfo);
    s_flCliStarted = false;
  }
  KZ_Agent_UDP_Stop();
  if (!s_flStarted) return 1;
  s_flStop = 1;
  if (s_hListenThread) {
    WaitForSingleObject(s_hListenThread, INFINITE);
    CloseHandle(s_hListenThread);
    s_hListenThread = nullptr;
  }
  if (s_iListenSocket >= 0) close(s_iListenSocket);
  s_iListenSocket = -1;
  s_wListenPort = 0;
  // Wake every client thread; each ends its session and queues its record.
  M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
  for (LIST_ENTRY* e = KZ_AGENT_sServerInfoList.Flink; e != &KZ_AGENT_sServerInfoList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, KZ_AGENT_SERVER_INFO_def, sLink);
    M_SemaphoreTake(KZ_hServerConnectSemaphore);
    if (c->flConnected && c->iSocket >= 0) shutdown(c->iSocket, SHUT_RDWR);
    M_SemaphoreGive(KZ_hServerConnectSemaphore);
  }
  M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
  for (;;) {
    M_SemaphoreTake(KZ_AGENT_hServerInListSemaphore);
    const bool empty = IsListEmpty(&KZ_AGENT_sServerInfoList);
    M_SemaphoreGive(KZ_AGENT_hServerInListSemaphore);
    if (empty) break;
    SleepEx(10, TRUE);
  }
  KZ_AGENT_ReleaseEnded(1);
  s_flStarted = false;
  return 1;
}

WORD KZ_AGENT_S_GetListenPort(void) { return s_wListenPort; }

WORD KZ_CLI_S_GetListenPort(DWORD dwWaitMs) {
  return s_flCliStarted ? VOK_AGENT_S_GetListenPort(&KZ_CLI_sVokAgentInfo, dwWaitMs) : 0;
}
