// The agent link engine: link instances, their accept and cyclic threads,
// the loop-back wake-up connection, peer nodes and their look-ups, closing,
// the denied list of agents that reconnect too often, and diagnostics.
#include "agents/VokAgentInternal.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "foundation/RelaxedCounter.h"
#include "service/TraceThrottle.h"
#include "service/WinUtilsCards.h"
#include "platform/KernelObjects.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <algorithm>
#include <net/if.h>
#include <new>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

VOK_AGENT_INFO_def VOK_AGENT_sVokAgentInfo;
// A listen address of 0 leaves the choice to WinUtils_S_GetListenAddress. VOK_AGENT_S_Init copies
// the record into the instance, so an address or port changed later does not move a running
// listener, while VOK_AGENT_S_GetIdleDropMs reads the select timeout from here at each call.
VOK_AGENT_SETTINGS_def VOK_AGENT_sAgentLinkSettings = {0, VOK_AGENT_DEFAULT_PORT, VOK_AGENT_DEFAULT_INTERNAL_PORT,
                                                        VOK_AGENT_DEFAULT_SELECT_TIMEOUT_MS};
// Used as a number of select cycles: VOK_AGENT_S_GetIdleDropMs multiplies it by the cycle time.
DWORD VOK_AGENT_dwMaxNumberOfReTries = 60;
Relaxed<DWORD> VOK_AGENT_flCommunicationDebug = 0;
MEM_POOL_def AgentConnectionHistoryMemPool;
LIST_ENTRY sAgentConnectionHistoryList;
// Null until VOK_AGENT_InitHistory has made it. The denied-list functions test it first; without
// it connections pass unchecked.
M_SEMAPHORE_HANDLE_def* hAgentConnectionHistoryListSemaphore = nullptr;
VOK_AGENT_CUSTOMER_LOG_FUNC VOK_AGENT_pfnCustomerLog = nullptr;

// Attempts and pauses of the wake-up connection.
#define VOK_AGENT_INTERNAL_ATTEMPTS 60
// With 60 attempts the pauses add up to 60 x 1000 ms, one minute. The same product bounds the
// accepting side's wait for its peer.
#define VOK_AGENT_INTERNAL_RETRY_MS 1000
// How often the accept thread looks at its stop flag.
#define VOK_AGENT_ACCEPT_POLL_MS 100

// ---------------------------------------------------------------- diagnostics

void VOK_AGENT_CustomerLog(DWORD dwMessage, int a, int b, int c, int d) {
  // An installed function takes the message over completely; the trace below is then not written.
  if (VOK_AGENT_pfnCustomerLog) {
    VOK_AGENT_pfnCustomerLog(dwMessage, a, b, c, d);
    return;
  }
  EVENT_LOG_TRACE(12, VOK_Agent, "Customer log %u: %d %d %d %d\n", dwMessage, a, b, c, d);
}

void VOK_AGENT_Print_Communication_Error(DWORD dwAddress, const char* pszWhat, const char* pszFile, int iLine) {
  // Read before anything else, since the trace calls may change errno.
  const int error = errno;
  VOK_AGENT_PEER_TRACE(dwAddress, 18, "Conection to [%d.%d.%d.%d] Error in %s : Error no %d, location(%s:%d), thread %x\n",
                       VOK_AGENT_IP_BYTES(dwAddress), pszWhat, error, pszFile, iLine,
                       static_cast<unsigned>(GetCurrentThreadId()));
  if (VOK_AGENT_flCommunicationDebug && (strncmp(pszWhat, "select", 6) == 0 || strcmp(pszWhat, "accept") == 0))
    EVENT_LOG_TRACE(18, VOK_Agent, "#3054 Error in %s", pszWhat);
  // Cleared so that a later report whose own call set no error does not show this one again.
  errno = 0;
}

// The steady clock does not jump when the system time is set, so differences between two readings
// hold. Its values cannot be compared with those of DATE_S_GetNowInMilisecs, which the denied list
// uses.
QWORD VOK_AGENT_NowMs(void) {
  return static_cast<QWORD>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

TRACE_THROTTLE_def VOK_AGENT_sPeerTrace;

// The socket-state tracer: which sockets the link opened, connected and
// closed, kept only in communication debug mode.
class VOK_AGENT_Trace {
 public:
  // The system hands out descriptor numbers again, so a number still in m_opened points to a close
  // that was not traced. The number may also sit in m_closed from its former use, until OnConnect
  // takes it out.
  void OnOpen(int s) {
    EVENT_LOG_TRACE(4, VOK_Agent, "OnOpen::Socket %x", s);
    if (!_AddIfNotFound(m_opened, s)) EVENT_LOG_TRACE(12, VOK_Agent, "#3054 Socket %x already %s", s, "opened");
  }
  void OnClose(int s) {
    if (!_Remove(m_opened, s)) EVENT_LOG_TRACE(12, VOK_Agent, "#3054 Attempt to close not opened socket(%x)", s);
    _Remove(m_connected, s);
    _AddIfNotFound(m_closed, s);
  }
  void OnConnect(int s) {
    if (!_Find(m_opened, s)) EVENT_LOG_TRACE(12, VOK_Agent, "#3054 Connected not opened socket(%x)???", s);
    _Remove(m_closed, s);
    _AddIfNotFound(m_connected, s);
  }
  void OnSetSelectList(int s) {
    if (!_Find(m_connected, s))
      EVENT_LOG_TRACE(12, VOK_Agent, "#3054 Attempt to call select on non connected socket(%x)", s);
  }
  void OnSelectError(int iError, const int* piSockets, int iCount) {
    EVENT_LOG_TRACE(12, VOK_Agent, "Select Failed with error #%d", iError);
    for (int i = 0; i < iCount; ++i) {
      int value = 0;
      socklen_t len = sizeof value;
      char text[32];
      // Reading SO_ERROR also clears it in the socket, so a later query of the same socket no
      // longer sees the error printed here.
      if (getsockopt(piSockets[i], SOL_SOCKET, SO_ERROR, &value, &len) == 0)
        snprintf(text, sizeof text, "%d", value);
      else
        snprintf(text, sizeof text, "failed,");
      EVENT_LOG_TRACE(12, VOK_Agent, "%x:Err=%s RdSet=%d, WrSet=%d, ErrSet=%d%s", piSockets[i], text, 1, 0, 1,
                      _Find(m_closed, piSockets[i]) ? " In Closed sockets list" : "");
    }
  }
  std::mutex m_lock;  // entered through VOK_AGENT_LeaveCSOnExitScope

 private:
  static bool _Find(const std::vector<int>& v, int s) {
    for (int x : v)
      if (x == s) return true;
    return false;
  }
  static bool _AddIfNotFound(std::vector<int>& v, int s) {
    if (_Find(v, s)) return false;
    v.push_back(s);
    return true;
  }
  static bool _Remove(std::vector<int>& v, int s) {
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == s) {
        v.erase(v.begin() + static_cast<long>(i));
        return true;
      }
    return false;
  }
  std::vector<int> m_opened, m_connected, m_closed;
};

static VOK_AGENT_Trace VAC_Tracer;

// Enters the tracer's lock for the scope.
class VOK_AGENT_LeaveCSOnExitScope {
 public:
  explicit VOK_AGENT_LeaveCSOnExitScope(VOK_AGENT_Trace& t) : m_guard(t.m_lock) {}

 private:
  std::lock_guard<std::mutex> m_guard;
};

// Runs call(tracer) under the tracer's lock while communication debugging is
// on; a call that throws is dropped.
template <class Call>
static void VOK_AGENT_TraceUnderLock(Call call) {
  // Outside debug mode this test is the whole cost: no lock is taken and the lists stay as they
  // are. In debug mode the lists can throw when memory runs out, and that must not end a link
  // thread over a trace line.
  if (!VOK_AGENT_flCommunicationDebug) return;
  try {
    VOK_AGENT_LeaveCSOnExitScope cs(VAC_Tracer);
    call(VAC_Tracer);
  } catch (...) {
  }
}

void VOK_AGENT_Trace_Opened(int s) {
  VOK_AGENT_TraceUnderLock([&](VOK_AGENT_Trace& t) { t.OnOpen(s); });
}
void VOK_AGENT_Trace_Connected(int s) {
  VOK_AGENT_TraceUnderLock([&](VOK_AGENT_Trace& t) { t.OnConnect(s); });
}
void VOK_AGENT_Trace_SetToSelect(int s) {
  VOK_AGENT_TraceUnderLock([&](VOK_AGENT_Trace& t) { t.OnSetSelectList(s); });
}
void VOK_AGENT_Trace_Closed(int s) {
  VOK_AGENT_TraceUnderLock([&](VOK_AGENT_Trace& t) { t.OnClose(s); });
}
void VOK_AGENT_Trace_SelectError(int iError, const int* piSockets, int iCount) {
  VOK_AGENT_TraceUnderLock([&](VOK_AGENT_Trace& t) { t.OnSelectError(iError, piSockets, iCount); });
}

void VOK_AGENT_CloseSocket(int iSocket) {
  if (iSocket < 0) return;
  // Traced before the close. Once closed, the number may at once go to a socket another thread
  // opens, whose OnOpen would then find it still listed as open.
  VOK_AGENT_Trace_Closed(iSocket);
  close(iSocket);
}

static int VOK_AGENT_OpenSocket(void) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the server starts; a child holding it would
  // keep the port or the connection alive after the close here.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s >= 0) VOK_AGENT_Trace_Opened(s);
  return s;
}

// ---------------------------------------------------------------- socket helpers

int VOK_AGENT_SetSockOptionTcpNoDelay(int iSocket) {
  // With the flag set the option is left alone and the call still counts as a success. Otherwise
  // small writes, such as a wake-up byte, go out without being held back to be joined with later
  // ones.
  if (GEN_flCancelBugFix2008) return 1;
  int on = 1;
  if (setsockopt(iSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_SetSockOptionTcpNoDelay: Can't set socket option - TCP_NODELAY");
    return 0;
  }
  return 1;
}

int VOK_AGENT_S_GetSockError(int iSocket) {
  int value = 0;
  socklen_t len = sizeof value;
  // The query takes the pending error out of the socket, so a second call reports 0 unless a new
  // error came up. A result of -1 means the query itself failed.
  if (getsockopt(iSocket, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
    EVENT_LOG_TRACE(12, VOK_Agent, "VOK_AGENT_S_GetSockError: error %d\n", errno);
    return -1;
  }
  return value;
}

void VOK_AGENT_SetSockOptions(void) {}

// ---------------------------------------------------------------- wake-up connection

static void VOK_AGENT_ReceiveSocketThread(void* pArg) {
  // The accepting half of the wake-up connection, run beside VOK_AGENT_CreateSockets, which
  // connects to it. The two meet through instance fields: wBoundInternalPort gives the port to
  // connect to, sSendSocket shows which socket connected, and flReceiveSocketThreadDone says that
  // sReceiveSocket is final. The done flag is set after success, failure and stop alike, because
  // the other side waits for it without a time limit.
  auto* inst = static_cast<VOK_AGENT_INFO_def*>(pArg);
  int accepted = -1;
  for (int attempt = 0; attempt < VOK_AGENT_INTERNAL_ATTEMPTS && accepted < 0 && !inst->flStop; ++attempt) {
    int listener = VOK_AGENT_OpenSocket();
    if (listener < 0) {
      VOK_AGENT_COMM_ERROR(htonl(INADDR_LOOPBACK), "internal socket 1");
      continue;
    }
    int on = 1;
    // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = inst->sInternalAddress;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      VOK_AGENT_COMM_ERROR(a.sin_addr.s_addr, "internal bind");
      VOK_AGENT_CloseSocket(listener);
      Sleep(VOK_AGENT_INTERNAL_RETRY_MS);
      continue;
    }
    if (listen(listener, 1) != 0) {
      VOK_AGENT_COMM_ERROR(a.sin_addr.s_addr, "internal listen");
      VOK_AGENT_CloseSocket(listener);
      Sleep(VOK_AGENT_INTERNAL_RETRY_MS);
      continue;
    }
    socklen_t len = sizeof a;
    // With a port of 0 the system picks a free one, and getsockname tells which.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    // A port other than 0 is the signal to connect, so it is stored after listen succeeded;
    // earlier, the connect would be refused.
    inst->wBoundInternalPort.store(ntohs(a.sin_port), std::memory_order_release);
    // Only the link's own connecting socket may become the receiving end:
    // another local program that connects first is turned away.
    for (int waited = 0; waited < VOK_AGENT_INTERNAL_ATTEMPTS * VOK_AGENT_INTERNAL_RETRY_MS && !inst->flStop;) {
      // Idle polls of 50 ms count towards the 60,000 ms limit, 1200 of them. A refused connection
      // adds nothing to the count.
      struct pollfd p = {listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        waited += 50;
        continue;
      }
      struct sockaddr_in peer;
      socklen_t plen = sizeof peer;
      int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (s < 0) {
        VOK_AGENT_COMM_ERROR(a.sin_addr.s_addr, "internal accept");
        continue;
      }
      VOK_AGENT_Trace_Opened(s);
      // The connecting side publishes its socket once connected.
      struct sockaddr_in mine;
      socklen_t mlen = sizeof mine;
      // A connection can be accepted before the connecting thread has returned from connect and
      // stored its socket. The loop gives it 500 rounds of 2 ms, one second, before the newcomer
      // counts as a stranger.
      int sender = -1;
      for (int i = 0; i < 500 && (sender = __atomic_load_n(&inst->sSendSocket, __ATOMIC_ACQUIRE)) < 0 && !inst->flStop;
           ++i)
        Sleep(2);
      // The local address and port of the sending socket must equal the peer address that accept
      // reported. If the system gave the sender port 40001, a connection from port 40002 is closed
      // and the wait goes on.
      if (sender >= 0 && getsockname(sender, reinterpret_cast<sockaddr*>(&mine), &mlen) == 0 &&
          mine.sin_port == peer.sin_port && mine.sin_addr.s_addr == peer.sin_addr.s_addr) {
        accepted = s;
        break;
      }
      EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_CreateSockets: refused a connection from [%d.%d.%d.%d:%d]\n",
                      VOK_AGENT_IP_BYTES(peer.sin_addr.s_addr), ntohs(peer.sin_port));
      VOK_AGENT_CloseSocket(s);
    }
    VOK_AGENT_CloseSocket(listener);
  }
  if (accepted >= 0) {
    VOK_AGENT_Trace_Connected(accepted);
    VOK_AGENT_SetSockOptionTcpNoDelay(accepted);
    // Written before the release store of the done flag, which is what lets
    // VOK_AGENT_CreateSockets read it without the lock.
    inst->sReceiveSocket = accepted;
  }
  inst->flReceiveSocketThreadDone.store(1u, std::memory_order_release);
}

void VOK_AGENT_CloseInternalSockets(VOK_AGENT_INFO_def* psInstance) {
  // The flag and both descriptors change under one hold of the lock, so whoever takes it finds a
  // complete connection or none. A descriptor of -1 is skipped by VOK_AGENT_CloseSocket, so this
  // also serves after a set-up that got only one end, or neither.
  M_SemaphoreTake(psInstance->hInternalSocketsSemaphore);
  psInstance->flInternalSocketsCreated = 0;
  VOK_AGENT_CloseSocket(psInstance->sSendSocket);
  VOK_AGENT_CloseSocket(psInstance->sReceiveSocket);
  psInstance->sSendSocket = -1;
  psInstance->sReceiveSocket = -1;
  M_SemaphoreGive(psInstance->hInternalSocketsSemaphore);
}

// Makes the loop-back connection whose bytes end the cyclic thread's wait. The calling thread
// plays the connecting side and a helper thread the accepting one. It returns once both are
// finished: 1 with both sockets in place, 0 with both closed.
int VOK_AGENT_CreateSockets(VOK_AGENT_INFO_def* psInstance) {
  VOK_AGENT_INFO_def* inst = psInstance;
  // "localhost" resolved to its IPv4 address.
  struct addrinfo hints, *res = nullptr;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  memset(&inst->sInternalAddress, 0, sizeof inst->sInternalAddress);
  inst->sInternalAddress.sin_family = AF_INET;
  if (getaddrinfo("localhost", nullptr, &hints, &res) == 0 && res) {
    inst->sInternalAddress.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  } else {
    VOK_AGENT_COMM_ERROR(0, "ml_gethostbyname failed");
    inst->sInternalAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  inst->sInternalAddress.sin_port = htons(inst->wInternalPort);
  // Port and done flag are reset before the thread starts. Values left by an earlier start would
  // send the connect to an old port or end the loop below at its first test.
  inst->wBoundInternalPort.store(static_cast<WORD>(0), std::memory_order_release);
  inst->flReceiveSocketThreadDone.store(0u, std::memory_order_release);
  M_SemaphoreTake(inst->hInternalSocketsSemaphore);
  // Must be -1 by the time the thread runs, since it takes a value of 0 or more as the published
  // sending socket.
  inst->sSendSocket = -1;
  inst->sReceiveSocket = -1;
  M_SemaphoreGive(inst->hInternalSocketsSemaphore);

  HANDLE thread = QUELM_WIN_CreateThread("recv_sock", VOK_AGENT_ReceiveSocketThread, VOK_AGENT_THREAD_STACK_SIZE,
                                         inst, THREAD_PRIORITY_NORMAL);
  int sender = -1;
  if (thread) {
    for (int attempt = 0; attempt < VOK_AGENT_INTERNAL_ATTEMPTS && sender < 0 && !inst->flStop; ++attempt) {
      // Wait for the listener (or the thread's end).
      WORD port = 0;
      // One attempt waits up to 100 rounds of 10 ms, one second, for the port. If none appears,
      // the attempt is used up and the next one waits again.
      for (int i = 0; i < VOK_AGENT_INTERNAL_RETRY_MS / 10; ++i) {
        if ((port = inst->wBoundInternalPort.load(std::memory_order_acquire)) != 0) break;
        if (inst->flReceiveSocketThreadDone.load(std::memory_order_acquire)) break;
        Sleep(10);
      }
      // The accepting side has already finished without this connection, so there is nothing left
      // to connect to.
      if (inst->flReceiveSocketThreadDone.load(std::memory_order_acquire)) break;
      if (!port) continue;
      int s = VOK_AGENT_OpenSocket();
      if (s < 0) {
        VOK_AGENT_COMM_ERROR(inst->sInternalAddress.sin_addr.s_addr, "internal socket 2");
        Sleep(VOK_AGENT_INTERNAL_RETRY_MS);
        continue;
      }
      struct sockaddr_in a = inst->sInternalAddress;
      a.sin_port = htons(port);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        VOK_AGENT_COMM_ERROR(a.sin_addr.s_addr, "internal connect");
        VOK_AGENT_CloseSocket(s);
        Sleep(VOK_AGENT_INTERNAL_RETRY_MS);
        continue;
      }
      VOK_AGENT_Trace_Connected(s);
      VOK_AGENT_SetSockOptionTcpNoDelay(s);
      sender = s;
      // Published after connect, when the socket has its local port, because the accepting thread
      // compares that port with the one of its newcomer.
      __atomic_store_n(&inst->sSendSocket, s, __ATOMIC_RELEASE);
    }
    while (!inst->flReceiveSocketThreadDone.load(std::memory_order_acquire)) Sleep(10);
    // The done flag is stored by the thread shortly before it returns; the wait makes sure it has
    // left the instance before the handle goes.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  // Both ends are tested, since connect already succeeds when the connection enters the backlog,
  // even if the other side then stops without accepting it.
  if (sender < 0 || inst->sReceiveSocket < 0) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VOK_AGENT_CreateSockets: Can't create internal sockets \n");
    EVENT_LOG_TRACE(18, VOK_Agent, "*******************\n");
    EVENT_LOG_TRACE(18, VOK_Agent, "* VOK_AGENT_CreateSockets: Internal Socket creation failed\n");
    EVENT_LOG_TRACE(18, VOK_Agent, "*******************\n");
    VOK_AGENT_CloseInternalSockets(inst);
    return 0;
  }
  // A requested port of 0 is replaced by the one in use, and a later VOK_AGENT_CreateSockets on
  // this instance would ask for that port again.
  inst->wInternalPort = inst->wBoundInternalPort.load(std::memory_order_acquire);
  M_SemaphoreTake(inst->hInternalSocketsSemaphore);
  inst->flInternalSocketsCreated = 1;
  M_SemaphoreGive(inst->hInternalSocketsSemaphore);
  return 1;
}

// The idle time after which a peer is dropped, counted in cycles and turned into milliseconds.
// With 60 retries and a select timeout of 1000 ms it is 60,000 ms plus one second for each cycle
// of VOK_AGENT_IDLE_DROP_EXTRA. A timeout setting of 0 stands for the default, so the result does
// not shrink to 0.
DWORD VOK_AGENT_S_GetIdleDropMs(void) {
  const DWORD cycleMs = VOK_AGENT_sAgentLinkSettings.dwSelectTimeoutMs ? VOK_AGENT_sAgentLinkSettings.dwSelectTimeoutMs
                                                                       : VOK_AGENT_DEFAULT_SELECT_TIMEOUT_MS;
  return (VOK_AGENT_dwMaxNumberOfReTries + VOK_AGENT_IDLE_DROP_EXTRA) * cycleMs;
}

// ---------------------------------------------------------------- nodes

VOK_AGENT_SERVER_INFO_def* VOK_AGENT_S_GetNodeByID(VOK_AGENT_INFO_def* psInstance, DWORD dwID) {
  if (!psInstance || dwID >= VOK_AGENT_QUEUE_KEYS) return nullptr;
  // Read without a lock: the pointer is stored with release order after the node was filled in.
  // Nodes in the list are not freed by this code, but VOK_AGENT_ReuseNode may give one to another
  // address, so a remembered ID can come to mean another peer.
  return __atomic_load_n(&psInstance->apsNodesByID[dwID], __ATOMIC_ACQUIRE);
}

// One step of a walk, starting with a null psNode. The list lock is held for the step and not for
// the whole walk, so the caller may close nodes on the way. This works because nodes stay in the
// list once inserted. New ones enter at the head, so a walk already under way does not meet them.
VOK_AGENT_SERVER_INFO_def* VOK_AGENT_NextNode(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psInstance->hServerInListSemaphore) return nullptr;
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  LIST_ENTRY* e = psNode ? psNode->sLink.Flink : psInstance->sNodeList.Flink;
  VOK_AGENT_SERVER_INFO_def* next =
      e == &psInstance->sNodeList ? nullptr : CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
  return next;
}

int VOK_AGENT_S_GetNextConnectedServer(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode,
                                       VOK_AGENT_SERVER_INFO_def** ppsNext) {
  // A missing result pointer is the one case that returns 0. The end of the list, or an instance
  // without its lock, returns 1 with a null node, so callers have to test the node.
  if (!ppsNext) return 0;
  *ppsNext = nullptr;
  if (!psInstance || !psInstance->hServerInListSemaphore) return 1;
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  LIST_ENTRY* e = psNode ? psNode->sLink.Flink : psInstance->sNodeList.Flink;
  for (; e != &psInstance->sNodeList; e = e->Flink) {
    VOK_AGENT_SERVER_INFO_def* node = CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
    // A peer that is connected but has not finished its hello is passed over.
    if (node->flHandshaken) {
      *ppsNext = node;
      break;
    }
  }
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
  return 1;
}

// A node's address is read without the link's locks (VOK_AGENT_S_GetAgentIp)
// while the cyclic thread gives the node to a new address: it changes whole.
static void VOK_AGENT_SetAddress(VOK_AGENT_SERVER_INFO_def* psNode, const struct sockaddr_in* psAddress) {
  psNode->sAddress.sin_family = psAddress->sin_family;
  psNode->sAddress.sin_port = psAddress->sin_port;
  St(psNode->sAddress.sin_addr.s_addr, psAddress->sin_addr.s_addr);
}

DWORD VOK_AGENT_S_GetAgentIp(VOK_AGENT_SERVER_INFO_def* psNode) {
  // In network byte order, as sockaddr_in holds it; 0 stands for no node.
  return psNode ? Ld(psNode->sAddress.sin_addr.s_addr) : 0;
}

// The node of an address; under hServerInfoHashSemaphore.
static VOK_AGENT_SERVER_INFO_def* VOK_AGENT_FindNodeByAddress(VOK_AGENT_INFO_def* psInstance, DWORD dwAddress) {
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  VOK_AGENT_SERVER_INFO_def* found = nullptr;
  for (LIST_ENTRY* e = psInstance->sNodeList.Flink; e != &psInstance->sNodeList; e = e->Flink) {
    VOK_AGENT_SERVER_INFO_def* node = CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
    // The port is left out of the comparison. A peer that reconnects comes from another port and
    // must find its old node, with its ID, its spool and its queued messages.
    if (node->sAddress.sin_addr.s_addr == dwAddress) {
      found = node;
      break;
    }
  }
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
  return found;
}

void VOK_AGENT_S_HoldNode(VOK_AGENT_SERVER_INFO_def* psNode) {
  // A hold does not keep the connection open. It keeps VOK_AGENT_ReuseNode from giving the node,
  // and with it the ID, to another address while the owner still refers to it.
  if (psNode) psNode->dwHolds.fetch_add(1, std::memory_order_acq_rel);
}

void VOK_AGENT_S_ReleaseNode(VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psNode) return;
  // A compare-and-swap loop instead of a plain subtraction: a release too many leaves the count at
  // 0, where a subtraction would wrap to 0xFFFFFFFF and keep the node held for good.
  DWORD holds = psNode->dwHolds.load(std::memory_order_acquire);
  while (holds && !psNode->dwHolds.compare_exchange_weak(holds, holds - 1, std::memory_order_acq_rel)) {
  }
}

// After a search found no node to give, the next search waits this long
// unless a node closed meanwhile: a crowd of new addresses does not search
// the whole list at every try.
#define VOK_AGENT_REUSE_RETRY_MS 5000u

// Once every ID is in use: the node that no one needs any more (its peer
// away, nothing pending, spooled or queued for it, and not held, or held by
// an owner that lets go of it) and that closed longest ago, made ready for a
// new address with its ID. Under hServerInfoHashSemaphore, on the cyclic
// thread (which alone connects and closes nodes).
static VOK_AGENT_SERVER_INFO_def* VOK_AGENT_ReuseNode(VOK_AGENT_INFO_def* psInstance,
                                                     const struct sockaddr_in* psAddress) {
  const QWORD now = VOK_AGENT_NowMs();
  const DWORD closes = psInstance->dwNodeCloses;
  // After a failure at 10,000 ms, searches are refused until 15,000 ms, unless dwNodeCloses moved
  // on, since a close may have freed a node. A hold given up without a close is noticed only when
  // the time is over. A stored time of 0 means that no failure is remembered.
  if (psInstance->qwReuseFailedAtMs && closes == psInstance->dwClosesAtReuseFailure &&
      now - psInstance->qwReuseFailedAtMs < VOK_AGENT_REUSE_RETRY_MS)
    return nullptr;
  std::vector<VOK_AGENT_SERVER_INFO_def*> candidates;
  M_SemaphoreTake(psInstance->hServerInListSemaphore);
  for (LIST_ENTRY* e = psInstance->sNodeList.Flink; e != &psInstance->sNodeList; e = e->Flink) {
    VOK_AGENT_SERVER_INFO_def* node = CONTAINING_RECORD(e, VOK_AGENT_SERVER_INFO_def, sLink);
    if (__atomic_load_n(&node->flConnected, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&node->psPendingMessage, __ATOMIC_ACQUIRE) || !IsListEmpty(&node->sSpoolList) ||
        node->dwQueuedData.load(std::memory_order_acquire) || __atomic_load_n(&node->flCloseRequested, __ATOMIC_ACQUIRE))
      continue;
    candidates.push_back(node);
  }
  M_SemaphoreGive(psInstance->hServerInListSemaphore);
  // Puts the node that closed longest ago first, so the loop below can stop at the first one it
  // may take.
  std::sort(candidates.begin(), candidates.end(),
            [](const VOK_AGENT_SERVER_INFO_def* a, const VOK_AGENT_SERVER_INFO_def* b) {
              return a->qwClosedAtMs < b->qwClosedAtMs;
            });
  // The owner is asked without the list lock: it takes its own locks, which
  // come before the link's.
  VOK_AGENT_SERVER_INFO_def* best = nullptr;
  for (VOK_AGENT_SERVER_INFO_def* node : candidates) {
    // A node without holds is taken at once. For a held one the hook is asked to let go, and the
    // count is read again after its yes, because another owner may hold the node too.
    if (!node->dwHolds.load(std::memory_order_acquire) ||
        (psInstance->sHooks.pfnReleaseNode && psInstance->sHooks.pfnReleaseNode(node, psAddress->sin_addr.s_addr) &&
         !node->dwHolds.load(std::memory_order_acquire))) {
      best = node;
      break;
    }
  }
  if (!best) {
    // Remembers the failure for the wait above. The count was read before the search, so a close
    // that came during it also lifts the wait.
    psInstance->qwReuseFailedAtMs = now;
    psInstance->dwClosesAtReuseFailure = closes;
    // Logged once per shortage: flNodesHeldSaid stays set until a later search succeeds, so
    // repeated refusals do not fill the customer's log.
    if (!psInstance->flNodesHeldSaid && psInstance->dwPeerType == VOK_AGENT_PEER_AGENT)
      VOK_AGENT_CustomerLog(VOK_AGENT_CLOG_NODES_HELD, VOK_AGENT_IP_BYTES(psAddress->sin_addr.s_addr));
    psInstance->flNodesHeldSaid = 1;
    return nullptr;
  }
  psInstance->qwReuseFailedAtMs = 0;
  psInstance->flNodesHeldSaid = 0;
  EVENT_LOG_TRACE(12, VOK_Agent, "Node %u of [%d.%d.%d.%d] is given to [%d.%d.%d.%d]\n", best->dwID,
                  VOK_AGENT_NODE_IP(best), VOK_AGENT_IP_BYTES(psAddress->sin_addr.s_addr));
  // The search asked only that no data was queued, so control messages for the former peer may
  // still lie under this ID. They would reach the new peer if they stayed. Queue, counters and
  // send numbers are reset under the one lock, so that no sender finds them half changed.
  M_SemaphoreTake(best->hSentMessageSemaphore);
  MSGQPRIORITY_S_EmptyKey(psInstance->psSendQueue, best->dwID);
  best->dwQueuedControl.store(0, std::memory_order_release);
  best->dwQueuedData.store(0, std::memory_order_release);
  best->dwSendCounter = 0;
  best->dwLastCommandNumberSent = VOK_AGENT_NO_NUMBER;
  best->dwLastCommandNumberQueued = VOK_AGENT_NO_NUMBER;
  M_SemaphoreGive(best->hSentMessageSemaphore);
  best->dwLastChunkIDSent = 0;
  best->dwLastChunkIDReceived = 0;
  best->dwNackCount = 0;
  best->dwNackTotal = 0;
  best->dwDisconnectCount = 0;
  VOK_AGENT_SetAddress(best, psAddress);
  return best;
}

// Finds the connection a node in one of three ways: the node the address had before, a new one
// while IDs last, or a used one from VOK_AGENT_ReuseNode. Search and creation run under
// hServerInfoHashSemaphore, so an address does not get two nodes. On null the socket still belongs
// to the caller. On success flConnected is still 0, and VOK_AGENT_TakeConnection sets it once the
// node is complete.
VOK_AGENT_SERVER_INFO_def* VOK_AGENT_StartAgentServerInfoNode(VOK_AGENT_INFO_def* psInstance, int iSocket,
                                                              const struct sockaddr_in* psAddress) {
  M_SemaphoreTake(psInstance->hServerInfoHashSemaphore);
  VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_FindNodeByAddress(psInstance, psAddress->sin_addr.s_addr);
  if (!node && psInstance->dwNextNodeID >= VOK_AGENT_QUEUE_KEYS) {
    // The send queue has a key per node ID: a new address takes the ID of a
    // node no one needs any more.
    node = VOK_AGENT_ReuseNode(psInstance, psAddress);
    if (!node) {
      static TRACE_THROTTLE_def s_sRefusals(60000, 1);
      TRACE_THROTTLED(s_sRefusals, 0, 18, VOK_Agent,
                      "Can't allocate agent server info struct in VOK_AGENT_StartAgentServerInfoNode: all %u nodes are "
                      "in use\n",
                      psInstance->dwNextNodeID);
      M_SemaphoreGive(psInstance->hServerInfoHashSemaphore);
      return nullptr;
    }
  } else if (!node) {
    void* chunk = MEM_S_GetChunk(&psInstance->sServerInfoMemoryPool);
    if (!chunk) {
      EVENT_LOG_TRACE(18, VOK_Agent, "Can't allocate agent server info struct in VOK_AGENT_StartAgentServerInfoNode \n");
      M_SemaphoreGive(psInstance->hServerInfoHashSemaphore);
      return nullptr;
    }
    // The pool hands out raw memory; the empty braces give the fields their initial values before
    // any of them is used.
    node = new (chunk) VOK_AGENT_SERVER_INFO_def{};
    InitializeHeadList(&node->sSpoolList);
    // Zero is a valid descriptor, so a node without a socket has to hold -1.
    node->iSocket = -1;
    node->dwLastCommandNumberSent = VOK_AGENT_NO_NUMBER;
    node->dwLastCommandNumberQueued = VOK_AGENT_NO_NUMBER;
    node->psInstance = psInstance;
    node->hSentMessageSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!node->hSentMessageSemaphore)
      EVENT_LOG_TRACE(18, VOK_Agent,
                      "Can't create psServerInfo->hSentMessageSemaphore in VOK_AGENT_StartAgentServerInfoNode \n");
    node->hConnectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!node->hConnectionSemaphore)
      EVENT_LOG_TRACE(18, VOK_Agent,
                      "Can't create psServerInfo->hConnectionSemaphore in VOK_AGENT_StartAgentServerInfoNode \n");
    // Either lock may be the one that failed. The other is deleted, and the chunk goes back before
    // the node has entered the list or used up an ID.
    if (!node->hSentMessageSemaphore || !node->hConnectionSemaphore) {
      if (node->hSentMessageSemaphore) WIN_DebugSemaphoreDelete(node->hSentMessageSemaphore);
      if (node->hConnectionSemaphore) WIN_DebugSemaphoreDelete(node->hConnectionSemaphore);
      MEM_S_FreeChunk(&psInstance->sServerInfoMemoryPool, node);
      M_SemaphoreGive(psInstance->hServerInfoHashSemaphore);
      return nullptr;
    }
    // Set before the node becomes visible in the list, where look-ups compare it.
    VOK_AGENT_SetAddress(node, psAddress);
    M_SemaphoreTake(psInstance->hServerInListSemaphore);
    // The ID is also the node's key in the send queue. IDs run from 0 to VOK_AGENT_QUEUE_KEYS - 1
    // and are not handed back; after the last one, nodes have to be reused.
    node->dwID = psInstance->dwNextNodeID++;
    InsertHeadList(&psInstance->sNodeList, &node->sLink);
    // The release store comes last, so VOK_AGENT_S_GetNodeByID, which takes no lock, finds a node
    // with its ID and links in place.
    __atomic_store_n(&psInstance->apsNodesByID[node->dwID], node, __ATOMIC_RELEASE);
    M_SemaphoreGive(psInstance->hServerInListSemaphore);
  } else if (node->flConnected) {
    // The peer came back before the loss of its old connection was noticed. The old one is closed
    // first, so that its descriptor is not overwritten and lost below, its owner is told, and
    // iConnectedPeers goes down before it goes up again.
    VOK_AGENT_CloseNode(psInstance, node);
  }
  node->flClosing = 0;
  // A close request still waiting was meant for the former connection and must not end the new
  // one. VOK_AGENT_TakeRequests handles new connections before close requests, so such a request
  // is dropped here.
  node->flCloseRequested = 0;
  node->eState = VOK_AGENT_STATE_HELLO;
  node->dwPeerType = psInstance->dwPeerType;
  node->dwSilentCycles = 0;
  // Bytes of a packet that the former connection left unfinished must not be joined to the first
  // bytes of this one.
  node->dwReadBytes = 0;
  node->dwReadPosition = 0;
  node->dwAssembledBytes = 0;
  node->flConnected = 0;
  node->flHandshaken = 0;
  node->flAcceptedOnConnection = 0;
  node->flPeerNamedOurNumber = 0;
  node->qwIdleSinceMs = VOK_AGENT_NowMs();
  M_SemaphoreTake(node->hSentMessageSemaphore);
  // Starts the acknowledgement time with the connection, so that the time the peer was away does
  // not count as silence.
  node->qwAcknowledgedAtMs = node->qwIdleSinceMs;
  M_SemaphoreGive(node->hSentMessageSemaphore);
  node->iSocket = iSocket;
  VOK_AGENT_SetAddress(node, psAddress);
  // Matched by the decrement in VOK_AGENT_CloseNode. While the count is 0 the cyclic thread skips
  // its sending and receiving steps.
  __atomic_add_fetch(&psInstance->iConnectedPeers, 1, __ATOMIC_ACQ_REL);
  M_SemaphoreGive(psInstance->hServerInfoHashSemaphore);
  return node;
}

void VOK_AGENT_S_CleanServerMessages(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psNode || !psInstance || !psInstance->psSendQueue) return;
  // Drops the message taken for sending and everything queued for the node, and sets both queue
  // counters to 0 under the same lock so that they agree with the queue. The spool list is not
  // touched: spooled messages are queued again at the next connection.
  M_SemaphoreTake(psNode->hSentMessageSemaphore);
  VOK_AGENT_SEND_MESSAGE_def* pending = psNode->psPendingMessage;
  // The pointer is taken out of the node before the message is freed, since VOK_AGENT_ReuseNode
  // reads it without this lock.
  __atomic_store_n(&psNode->psPendingMessage, static_cast<VOK_AGENT_SEND_MESSAGE_def*>(nullptr), __ATOMIC_RELEASE);
  if (pending) VOK_AGENT_FreeMessage(psInstance, pending);
  MSGQPRIORITY_S_EmptyKey(psInstance->psSendQueue, psNode->dwID);
  psNode->dwQueuedControl.store(0, std::memory_order_release);
  psNode->dwQueuedData.store(0, std::memory_order_release);
  M_SemaphoreGive(psNode->hSentMessageSemaphore);
}

// Re-queues a copy of every spooled message of a node that connected.
static void VOK_AGENT_RequeueSpooled(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  // Copies are posted and the originals stay in the spool, so the same messages can be queued once
  // more if this connection is lost too. When no message can be had, the rest waits in the spool
  // for the next connection.
  for (LIST_ENTRY* e = psNode->sSpoolList.Flink; e != &psNode->sSpoolList; e = e->Flink) {
    VOK_AGENT_SEND_MESSAGE_def* spooled = CONTAINING_RECORD(e, VOK_AGENT_SEND_MESSAGE_def, sSpoolEntry);
    VOK_AGENT_SEND_MESSAGE_def* copy = VOK_AGENT_NewMessage(psInstance);
    if (!copy) return;
    // Copies the part before the body and the body bytes in use, not the full size of the record.
    // The fields set below do not rely on lying within that range.
    memcpy(copy, spooled, offsetof(VOK_AGENT_SEND_MESSAGE_def, abBody) + spooled->dwLength);
    copy->dwPriority = spooled->dwPriority;
    copy->hOwner = spooled->hOwner;
    copy->psNode = psNode;
    copy->flFromChunkDescriptor = spooled->flFromChunkDescriptor;
    // The copy has not been sent on this connection, so it must not carry a number from an earlier
    // sending.
    copy->dwSendNumber = VOK_AGENT_NO_NUMBER;
    copy->dwRecievedNumber = 0;
    // The copy is not in the spool list; links taken over from the original would point into it.
    copy->sSpoolEntry.Flink = copy->sSpoolEntry.Blink = nullptr;
    VOK_AGENT_PostMessage(psInstance, copy);
  }
}

// Steps 7 and 8 of a connection, on the cyclic thread.
static void VOK_AGENT_TakeConnection(VOK_AGENT_INFO_def* psInstance, int iSocket, const struct sockaddr_in* psAddress) {
  VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_StartAgentServerInfoNode(psInstance, iSocket, psAddress);
  if (!node) {
    VOK_AGENT_CloseSocket(iSocket);
    return;
  }
  // Set with release order after the node was fully reset, so that a thread which sees the flag
  // also sees the new socket and state.
  __atomic_store_n(&node->flConnected, 1u, __ATOMIC_RELEASE);
  const DWORD ip = psAddress->sin_addr.s_addr;
  if (psInstance->dwPeerType == VOK_AGENT_PEER_AGENT)
    VOK_AGENT_CustomerLog(VOK_AGENT_CLOG_CONNECTED, VOK_AGENT_IP_BYTES(ip));
  VOK_AGENT_PEER_TRACE(ip, 12, "Connected to [%d.%d.%d.%d]", VOK_AGENT_IP_BYTES(ip));
  VOK_AGENT_RequeueSpooled(psInstance, node);
  // The cycle's wait ends at once, so that the hello goes without delay.
  VOK_AGENT_InternalSend(psInstance);
}

// ---------------------------------------------------------------- closing

void VOK_AGENT_CloseNode(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  // The test of flConnected under this lock makes a second close return without effect, so that
  // log, peer count and hook see one close per connection. Queued and pending messages are left
  // alone; VOK_AGENT_S_CleanServerMessages drops those.
  M_SemaphoreTake(psNode->hConnectionSemaphore);
  if (!psNode->flConnected) {
    M_SemaphoreGive(psNode->hConnectionSemaphore);
    return;
  }
  __atomic_store_n(&psNode->flConnected, 0u, __ATOMIC_RELEASE);
  // Both values serve VOK_AGENT_ReuseNode: the time puts its candidates in order, and the count
  // ends its wait after a failed search.
  psNode->qwClosedAtMs = VOK_AGENT_NowMs();
  ++psInstance->dwNodeCloses;
  const DWORD ip = psNode->sAddress.sin_addr.s_addr;
  if (psInstance->dwPeerType == VOK_AGENT_PEER_AGENT)
    VOK_AGENT_CustomerLog(VOK_AGENT_CLOG_DISCONNECTED, VOK_AGENT_IP_BYTES(ip));
  else
    VOK_AGENT_PEER_TRACE(ip, 12, "Disconnected from [%d.%d.%d.%d]\n", VOK_AGENT_IP_BYTES(ip));
  if (psNode->dwPeerType == VOK_AGENT_PEER_AGENT) {
    VOK_AGENT_PEER_TRACE(ip, 12, "Disconnected from Agent\n");
    if (!SCS_S_LostConnectionToClientBYIPAddress(ip))
      EVENT_LOG_TRACE(12, VOK_Agent, "SCS_S_LostConnectionToClientBYIPAddress failes\n");
  } else if (psNode->dwPeerType == VOK_AGENT_PEER_KZCLI) {
    VOK_AGENT_PEER_TRACE(ip, 12, "Disconnected from KZCLI\n");
  } else {
    VOK_AGENT_PEER_TRACE(ip, 12, "Disconnected from Unknown\n");
  }
  VOK_AGENT_CloseSocket(psNode->iSocket);
  // The system may give the closed number to another socket at once, so the node must not keep it.
  psNode->iSocket = -1;
  VOK_AGENT_PEER_TRACE(ip, 4, "Socket closed\n");
  psNode->dwSilentCycles = 0;
  psNode->eState = VOK_AGENT_STATE_HELLO;
  psNode->dwAssembledBytes = 0;
  psNode->dwReadBytes = 0;
  psNode->dwReadPosition = 0;
  psNode->dwNackCount = 0;
  psNode->dwLastAcceptedNumber = 0;
  psNode->flAcceptedOnConnection = 0;
  psNode->flPeerNamedOurNumber = 0;
  psNode->flCloseRequested = 0;
  memset(psNode->abIncomingPacket, 0, VOK_AGENT_dwHeaderLength);
  __atomic_sub_fetch(&psInstance->iConnectedPeers, 1, __ATOMIC_ACQ_REL);
  // The hook gets 0 for a lost peer. It runs when flConnected is already down and the socket
  // closed, but flHandshaken still up; that one falls after it.
  if (psInstance->sHooks.pfnUpdatePeerState) psInstance->sHooks.pfnUpdatePeerState(psNode, 0);
  psNode->flHandshaken = 0;
  M_SemaphoreGive(psNode->hConnectionSemaphore);
}

// Nodes are closed on the cyclic thread, which also uses their sockets; a close from elsewhere
// could take a descriptor away in the middle of its work. Another thread therefore leaves a
// request and wakes the cyclic one. A thread ID of 0 means that no cyclic thread runs, and the
// caller closes the node itself. So a result of 1 means closed or requested.
int VOK_AGENT_CloseConnection(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psInstance || !psNode) return 0;
  const DWORD cyclic = psInstance->dwCyclicThreadId.load(std::memory_order_acquire);
  if (cyclic == 0 || cyclic == GetCurrentThreadId()) {
    VOK_AGENT_CloseNode(psInstance, psNode);
    return 1;
  }
  // The node's flag is set before the instance's. VOK_AGENT_TakeRequests clears the instance flag
  // first and then looks at the nodes; in the other order it could pass this node too early and
  // leave the request lying until another one comes.
  __atomic_store_n(&psNode->flCloseRequested, 1u, __ATOMIC_RELEASE);
  psInstance->flCloseRequests.store(1u, std::memory_order_release);
  VOK_AGENT_InternalSend(psInstance);
  return 1;
}

int VOK_AGENT_S_CloseConnection(VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psNode || !psNode->psInstance) return 0;
  // Marks the node from the moment the close is asked for. The mark stays through the close and is
  // cleared when the node gets its next connection.
  __atomic_store_n(&psNode->flClosing, 1u, __ATOMIC_RELEASE);
  VOK_AGENT_INFO_def* inst = psNode->psInstance;
  // When the owner has installed this hook, the close takes its way and the hook's result is
  // passed on unchanged; otherwise the link closes the node directly.
  if (inst->sHooks.pfnPostCloseRequest) return inst->sHooks.pfnPostCloseRequest(psNode);
  return VOK_AGENT_CloseConnection(inst, psNode);
}

// ---------------------------------------------------------------- denied list

static int VOK_AGENT_InitHistory(void) {
  static std::once_flag once;
  static int ok = 0;
  // VOK_AGENT_S_Init and VAI_S_Init both come here, and the pool, lock and list must be made once.
  // A failure is final: the block does not run again, ok stays 0, and later calls return 0.
  std::call_once(once, [] {
    if (!MEM_S_CreateMEMPool(&AgentConnectionHistoryMemPool, sizeof(VOK_AGENT_CONNECTION_HISTORY_def), 1, 2,
                             "AgentConnectionHistoryMemPool")) {
      EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init:Can't create memory for the AgentConnectionHistoryMemPool. \n");
      return;
    }
    hAgentConnectionHistoryListSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!hAgentConnectionHistoryListSemaphore) {
      EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't create hAgentConnectionHistoryListSemaphore semaphore \n");
      return;
    }
    InitializeHeadList(&sAgentConnectionHistoryList);
    ok = 1;
  });
  return ok;
}

// Under the history lock.
static VOK_AGENT_CONNECTION_HISTORY_def* VOK_AGENT_FindHistory(DWORD dwAddress) {
  for (LIST_ENTRY* e = sAgentConnectionHistoryList.Flink; e != &sAgentConnectionHistoryList; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, VOK_AGENT_CONNECTION_HISTORY_def, sLink);
    if (r->dwAddress == dwAddress) return r;
  }
  return nullptr;
}

VOK_AGENT_CONNECTION_HISTORY_def* VOK_AGENT_S_GetAgentConnectionHistory(DWORD dwAddress) {
  if (!hAgentConnectionHistoryListSemaphore) return nullptr;
  M_SemaphoreTake(hAgentConnectionHistoryListSemaphore);
  VOK_AGENT_CONNECTION_HISTORY_def* r = VOK_AGENT_FindHistory(dwAddress);
  M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
  return r;
}

// Parked sockets and history records in use, and the order of parking;
// under the history lock.
static DWORD VOK_AGENT_dwParkedSockets = 0;
static DWORD VOK_AGENT_dwHistoryRecords = 0;
// A counter and not a time, so sockets parked within the same second still have a clear order.
static QWORD VOK_AGENT_qwParkOrder = 0;

// Closes a record's parked socket, if any. Under the history lock.
static void VOK_AGENT_Unpark(VOK_AGENT_CONNECTION_HISTORY_def* psRecord) {
  // A record without a parked socket passes through unchanged, so callers need not test first and
  // the count is not lowered twice.
  if (psRecord->iParkedSocket < 0) return;
  VOK_AGENT_CloseSocket(psRecord->iParkedSocket);
  psRecord->iParkedSocket = -1;
  psRecord->psParkingInstance = nullptr;
  if (VOK_AGENT_dwParkedSockets) --VOK_AGENT_dwParkedSockets;
}

// Parks the latest connection of a denied address in place of its previous
// one; when the bound is reached, the socket parked longest ago is closed
// (its address stays denied). Under the history lock.
static void VOK_AGENT_Park(VOK_AGENT_INFO_def* psInstance, VOK_AGENT_CONNECTION_HISTORY_def* psRecord, int iSocket) {
  // The record's own former socket goes first and frees a place. At the bound, an address that
  // keeps coming back thus replaces its own connection and does not push out another's.
  VOK_AGENT_Unpark(psRecord);
  if (VOK_AGENT_dwParkedSockets >= VOK_AGENT_MAX_PARKED_SOCKETS) {
    VOK_AGENT_CONNECTION_HISTORY_def* oldest = nullptr;
    for (LIST_ENTRY* e = sAgentConnectionHistoryList.Flink; e != &sAgentConnectionHistoryList; e = e->Flink) {
      auto* r = CONTAINING_RECORD(e, VOK_AGENT_CONNECTION_HISTORY_def, sLink);
      if (r->iParkedSocket >= 0 && (!oldest || r->qwParkedOrder < oldest->qwParkedOrder)) oldest = r;
    }
    if (oldest) {
      EVENT_LOG_TRACE(12, VOK_Agent, "Closing the parked connection of denied agent [%d.%d.%d.%d]: %u are parked\n",
                      VOK_AGENT_IP_BYTES(oldest->dwAddress), VOK_AGENT_dwParkedSockets);
      VOK_AGENT_Unpark(oldest);
    }
  }
  psRecord->iParkedSocket = iSocket;
  // Lets VOK_AGENT_CloseParkedSockets tell which instance has to close the socket when it stops.
  psRecord->psParkingInstance = psInstance;
  psRecord->qwParkedOrder = ++VOK_AGENT_qwParkOrder;
  ++VOK_AGENT_dwParkedSockets;
}

// A new history record; at the bound the record of the address, not denied,
// that connected least recently gives way. Null when none can be had. Under
// the history lock.
static VOK_AGENT_CONNECTION_HISTORY_def* VOK_AGENT_NewHistory(void) {
  if (VOK_AGENT_dwHistoryRecords >= VOK_AGENT_MAX_HISTORY_RECORDS) {
    VOK_AGENT_CONNECTION_HISTORY_def* oldest = nullptr;
    for (LIST_ENTRY* e = sAgentConnectionHistoryList.Flink; e != &sAgentConnectionHistoryList; e = e->Flink) {
      auto* r = CONTAINING_RECORD(e, VOK_AGENT_CONNECTION_HISTORY_def, sLink);
      // Compares times so that a wrap of the 32-bit seconds does no harm. For r at 100 and oldest
      // at 130 the difference is 0xFFFFFFE2, above half the range, so r is the earlier one. Denied
      // records are passed over, or a crowd of new addresses would lift denials.
      if (!r->flDenied && (!oldest || r->dwLastConnect - oldest->dwLastConnect > 0x7FFFFFFFu)) oldest = r;
    }
    // Every record is denied. The caller then lets the connection pass without a history.
    if (!oldest) return nullptr;
    // The record leaves the list and the count, so the caller can clear, link and count it just
    // like a fresh chunk. It has no parked socket to close, since only denied addresses have one.
    RemoveEntryList(&oldest->sLink);
    --VOK_AGENT_dwHistoryRecords;
    return oldest;
  }
  auto* r = static_cast<VOK_AGENT_CONNECTION_HISTORY_def*>(MEM_S_GetChunk(&AgentConnectionHistoryMemPool));
  return r;
}

// 1 when the connection may go on, 0 when the address is denied (the socket
// is then parked).
static int VOK_AGENT_CheckDeniedList(VOK_AGENT_INFO_def* psInstance, int iSocket, DWORD dwAddress) {
  if (!hAgentConnectionHistoryListSemaphore) return 1;
  const DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
  M_SemaphoreTake(hAgentConnectionHistoryListSemaphore);
  VOK_AGENT_CONNECTION_HISTORY_def* r = VOK_AGENT_FindHistory(dwAddress);
  if (!r) {
    r = VOK_AGENT_NewHistory();
    if (r) {
      memset(r, 0, sizeof *r);
      r->dwAddress = dwAddress;
      r->adwConnectTimes[0] = now;
      r->dwRingIndex = 1;
      r->iParkedSocket = -1;
      r->dwLastConnect = now;
      InsertTailList(&sAgentConnectionHistoryList, &r->sLink);
      ++VOK_AGENT_dwHistoryRecords;
    }
    M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
    // A first connection passes, also when no record could be had for it.
    return 1;
  }
  // The ring index points at the oldest time kept, so elapsed is the time taken by the last full
  // round of the ring. In a ring of three, connections at 100, 110 and 120 seconds fill the slots,
  // and a fourth at 130 finds the 100 and gets 30. A slot not used yet holds 0, which makes
  // elapsed the whole of now.
  const DWORD elapsed = now - r->adwConnectTimes[r->dwRingIndex];
  r->adwConnectTimes[r->dwRingIndex] = now;
  r->dwRingIndex = (r->dwRingIndex + 1) % VOK_AGENT_HISTORY_CONNECTS;
  r->dwLastConnect = now;
  if (r->flDenied) {
    // The record takes the socket over. After a result of 0 the caller must neither use nor close
    // it.
    VOK_AGENT_Park(psInstance, r, iSocket);
    M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
    VOK_AGENT_PEER_TRACE(dwAddress, 12, "Agent with ip [%d.%d.%d.%d] is in denied list.", VOK_AGENT_IP_BYTES(dwAddress));
    return 0;
  }
  // Too many connections within the window. The denial has no end time; it lasts until
  // VOK_AGENT_S_RemoveAgentFromDeniedList takes the record out.
  if (elapsed < VOK_AGENT_DENY_WINDOW_SECONDS) {
    r->flDenied = 1;
    VOK_AGENT_Park(psInstance, r, iSocket);
    M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
    VOK_AGENT_PEER_TRACE(dwAddress, 18, "Add Agent with ip [%d.%d.%d.%d] to denied list.", VOK_AGENT_IP_BYTES(dwAddress));
    // Called after the history lock was given back, as in VOK_AGENT_S_RemoveAgentFromDeniedList.
    SetUpdateStatus(4, 1);
    return 0;
  }
  M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
  return 1;
}

// Lists the denied addresses as name, bar, address in hexadecimal and comma. On return *pdwLength
// is the size needed with the closing zero, whatever fitted. A null buffer only asks for that size
// and returns 1; a buffer too small returns 0, and its text is then not terminated.
int VOK_AGENT_S_PrintAlldeniedAgent(char* pszBuffer, DWORD* pdwLength) {
  if (!pdwLength) return 0;
  const DWORD size = pszBuffer ? *pdwLength : 0;
  DWORD used = 0;  // text bytes, written while they fit
  if (hAgentConnectionHistoryListSemaphore) {
    M_SemaphoreTake(hAgentConnectionHistoryListSemaphore);
    for (LIST_ENTRY* e = sAgentConnectionHistoryList.Flink; e != &sAgentConnectionHistoryList; e = e->Flink) {
      auto* r = CONTAINING_RECORD(e, VOK_AGENT_CONNECTION_HISTORY_def, sLink);
      if (!r->flDenied) continue;
      char name[VOK_AGENT_AGENT_NAME_SIZE + 1];
      if (r->szAgentName[0]) {
        snprintf(name, sizeof name, "%.*s", VOK_AGENT_AGENT_NAME_SIZE - 1, r->szAgentName);
      } else {
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = r->dwAddress;
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes the look-up fail when there is no name, where it would otherwise
        // return the address as text. The branch below then writes the address. A name found is
        // cut at its first dot.
        if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) {
          char* dot = strchr(host, '.');
          if (dot) *dot = 0;
          snprintf(name, sizeof name, "%.240s", host);
        } else {
          snprintf(name, sizeof name, "%d.%d.%d.%d", VOK_AGENT_IP_BYTES(r->dwAddress));
        }
      }
      char line[VOK_AGENT_AGENT_NAME_SIZE + 32];
      const int n = snprintf(line, sizeof line, "%s|%8x,", name, r->dwAddress);
      if (n > 0) {
        // Strictly less, to keep a byte for the closing zero: a line of 30 bytes is not copied
        // into a buffer of 30, and the caller learns that 31 are needed. The sum grows either way,
        // so no later line can slip in behind one that was left out.
        if (used + static_cast<DWORD>(n) < size) memcpy(pszBuffer + used, line, static_cast<size_t>(n));
        used += static_cast<DWORD>(n);
      }
      EVENT_LOG_TRACE(4, VOK_Agent, "Agent with ip [%s] is in denied list.", name);
    }
    M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
  }
  *pdwLength = used + 1;
  if (!pszBuffer) return 1;
  if (size < used + 1) return 0;
  pszBuffer[used] = 0;
  return 1;
}

int VOK_AGENT_S_RemoveAgentFromDeniedList(DWORD dwAddress) {
  if (!hAgentConnectionHistoryListSemaphore) return 1;
  M_SemaphoreTake(hAgentConnectionHistoryListSemaphore);
  VOK_AGENT_CONNECTION_HISTORY_def* r = VOK_AGENT_FindHistory(dwAddress);
  if (r) {
    // The whole record goes, not just the denied flag. With the old connection times kept, the
    // agent's next connection could fall into the window again and be denied at once. An address
    // without a record is no error; the result is 1 as well.
    RemoveEntryList(&r->sLink);
    --VOK_AGENT_dwHistoryRecords;
    VOK_AGENT_Unpark(r);
    MEM_S_FreeChunk(&AgentConnectionHistoryMemPool, r);
  }
  M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
  if (r) SetUpdateStatus(4, 1);
  return 1;
}

int VOK_AGENT_S_SetAgentNameByIP(const char* pszName, DWORD dwAddress) {
  if (!pszName || !hAgentConnectionHistoryListSemaphore) return 0;
  M_SemaphoreTake(hAgentConnectionHistoryListSemaphore);
  VOK_AGENT_CONNECTION_HISTORY_def* r = VOK_AGENT_FindHistory(dwAddress);
  // A name is kept only for an address that has a record, and is cut to the field's size. The list
  // of denied agents shows it in place of a host look-up.
  if (r) snprintf(r->szAgentName, sizeof r->szAgentName, "%s", pszName);
  M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
  return r ? 1 : 0;
}

// Closes the sockets an instance parked, for its stop.
static void VOK_AGENT_CloseParkedSockets(VOK_AGENT_INFO_def* psInstance) {
  if (!hAgentConnectionHistoryListSemaphore) return;
  M_SemaphoreTake(hAgentConnectionHistoryListSemaphore);
  for (LIST_ENTRY* e = sAgentConnectionHistoryList.Flink; e != &sAgentConnectionHistoryList; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, VOK_AGENT_CONNECTION_HISTORY_def, sLink);
    // The list serves all instances, so sockets parked by another one stay open. The addresses
    // remain denied.
    if (r->iParkedSocket >= 0 && r->psParkingInstance == psInstance) VOK_AGENT_Unpark(r);
  }
  M_SemaphoreGive(hAgentConnectionHistoryListSemaphore);
}

// ---------------------------------------------------------------- threads

// The address the listener binds to: the setting, else the one address all
// of the server's listeners use (the primary adapter's, or --listen).
static DWORD VOK_AGENT_ListenAddress(const VOK_AGENT_INFO_def* psInstance) {
  if (psInstance->sSettings.dwListenAddress) return psInstance->sSettings.dwListenAddress;
  return WinUtils_S_GetListenAddress();
}

// Hands an accepted connection to the cyclic thread; waits while the hand-over
// ring is full. 0 when the instance stops meanwhile.
static int VOK_AGENT_HandOver(VOK_AGENT_INFO_def* psInstance, int iSocket, const struct sockaddr_in* psAddress) {
  while (!psInstance->flStop) {
    M_SemaphoreTake(psInstance->hNewConnectionsSemaphore);
    if (psInstance->dwNewConnections < VOK_AGENT_NEW_CONNECTIONS_SIZE) {
      VOK_AGENT_NEW_CONNECTION_def& c = psInstance->asNewConnections[psInstance->dwNewConnections++];
      c.iSocket = iSocket;
      c.sAddress = *psAddress;
      M_SemaphoreGive(psInstance->hNewConnectionsSemaphore);
      // Without the wake-up the connection would wait until the cyclic thread's current wait runs
      // out.
      VOK_AGENT_InternalSend(psInstance);
      return 1;
    }
    M_SemaphoreGive(psInstance->hNewConnectionsSemaphore);
    // The lock is free during the pause, so the cyclic thread can empty the ring.
    Sleep(10);
  }
  return 0;
}

// Creates the listening socket and binds it to the listen address and port.
// A port that cannot be bound fails the instance's creation. 1/0.
static int VOK_AGENT_BindListener(VOK_AGENT_INFO_def* psInstance) {
  VOK_AGENT_INFO_def* inst = psInstance;
  inst->iListenSocket = -1;
  int listener = VOK_AGENT_OpenSocket();
  if (listener < 0) {
    VOK_AGENT_COMM_ERROR(0, "socket");
    return 0;
  }
  VOK_AGENT_SetSockOptionTcpNoDelay(listener);
  int on = 1;
  // Lets a restarted server bind its port while connections of the former run are still in
  // TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  memset(&inst->sListenAddress, 0, sizeof inst->sListenAddress);
  inst->sListenAddress.sin_family = AF_INET;
  inst->sListenAddress.sin_addr.s_addr = VOK_AGENT_ListenAddress(inst);
  inst->sListenAddress.sin_port = htons(inst->wListenPort);
  if (bind(listener, reinterpret_cast<sockaddr*>(&inst->sListenAddress), sizeof inst->sListenAddress) != 0) {
    // Kept for the message below, since the error report in between may change errno.
    const int error = errno;
    VOK_AGENT_COMM_ERROR(inst->sListenAddress.sin_addr.s_addr, "bind");
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: %s can't listen on [%d.%d.%d.%d:%u]: %s\n", inst->szName,
                    VOK_AGENT_IP_BYTES(inst->sListenAddress.sin_addr.s_addr), inst->wListenPort, strerror(error));
    VOK_AGENT_CloseSocket(listener);
    return 0;
  }
  struct sockaddr_in bound;
  socklen_t blen = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &blen);
  // A configured port of 0 makes the system choose one; this is the port peers can really reach,
  // in host order.
  inst->wBoundListenPort = ntohs(bound.sin_port);
  inst->iListenSocket = listener;
  return 1;
}

static void VOK_AGENT_EstablishConnection(void* pArg) {
  auto* inst = static_cast<VOK_AGENT_INFO_def*>(pArg);
  const int listener = inst->iListenSocket;
  // The socket is already bound, but until listen is called the system refuses connections to it.
  // So no peer gets in before the server's start-up is complete, and for the KZCLI type not before
  // the configuration is there as well.
  while (!inst->flStop && (!GEN_flInitializationStageCompleted ||
                           (inst->dwPeerType == VOK_AGENT_PEER_KZCLI && !MGR_flConfigurationInitialized)))
    Sleep(10);
  // The system's backlog: a short one drops the last step of the hand-shake
  // of peers that connect together, so they wait, seeing a connection that
  // is not yet accepted, until their retries get through.
  if (inst->flStop || listen(listener, SOMAXCONN) != 0) {
    if (!inst->flStop) VOK_AGENT_COMM_ERROR(inst->sListenAddress.sin_addr.s_addr, "listen");
    return;
  }
  // Set after listen succeeded, so that VOK_AGENT_S_GetListenPort does not hand out a port that
  // still refuses connections.
  inst->flListening.store(1u, std::memory_order_release);

  int outOfDescriptors = 0;
  while (!inst->flStop) {
    struct pollfd p = {listener, POLLIN, 0};
    // Nothing wakes this poll when the instance stops, so its time limit decides how soon the stop
    // flag is seen.
    if (poll(&p, 1, VOK_AGENT_ACCEPT_POLL_MS) <= 0) continue;
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    int s = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (s < 0) {
      // The connection not taken stays in the backlog, and poll would report it again at once.
      // Without the pause this loop would run at full speed until a descriptor is free.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: said once, and the peer waits in the backlog
        // while the thread pauses.
        if (!outOfDescriptors++)
          EVENT_LOG_TRACE(18, VOK_Agent, "%s: can't accept connections: %s; retrying every %u ms\n", inst->szName,
                          strerror(errno), VOK_AGENT_ACCEPT_BACKOFF_MS);
        Sleep(VOK_AGENT_ACCEPT_BACKOFF_MS);
      } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
        // The errors left out above come from a signal or from a peer that gave up before it was
        // accepted. They are routine and the loop simply goes on.
        VOK_AGENT_COMM_ERROR(inst->sListenAddress.sin_addr.s_addr, "accept");
      }
      continue;
    }
    if (outOfDescriptors) {
      EVENT_LOG_TRACE(18, VOK_Agent, "%s: accepting again after %d failed attempts\n", inst->szName, outOfDescriptors);
      outOfDescriptors = 0;
    }
    VOK_AGENT_Trace_Opened(s);
    VOK_AGENT_Trace_Connected(s);
    VOK_AGENT_SetSockOptionTcpNoDelay(s);
    if (MGR_flStopBriskoClients) {
      // Accepted and closed at once, so that the peer sees the end of the connection; left in the
      // backlog it would look established to the peer.
      VOK_AGENT_CloseSocket(s);
      Sleep(100);
      continue;
    }
    // Only agents are checked. After a 0 the denied list owns the socket, so it is not closed
    // here.
    if (inst->dwPeerType == VOK_AGENT_PEER_AGENT && !VOK_AGENT_CheckDeniedList(inst, s, peer.sin_addr.s_addr)) {
      Sleep(100);
      continue;
    }
    // Bounds how long a send to a peer that stopped reading can hold the cyclic thread, on which
    // the other peers depend too. Milliseconds are split into seconds and microseconds: 1500 would
    // become 1 and 500,000.
    struct timeval tv = {VOK_AGENT_SEND_TIMEOUT_MS / 1000, (VOK_AGENT_SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (!VOK_AGENT_HandOver(inst, s, &peer)) VOK_AGENT_CloseSocket(s);
  }
}

// Connections from the accept thread and close requests from other threads.
static void VOK_AGENT_TakeRequests(VOK_AGENT_INFO_def* psInstance) {
  // The ring is copied and emptied under the lock and handled after it is given back, so the
  // accept thread can fill it again while the nodes are set up. Each socket is now this thread's
  // to keep or close.
  VOK_AGENT_NEW_CONNECTION_def taken[VOK_AGENT_NEW_CONNECTIONS_SIZE];
  M_SemaphoreTake(psInstance->hNewConnectionsSemaphore);
  const DWORD n = psInstance->dwNewConnections;
  memcpy(taken, psInstance->asNewConnections, n * sizeof taken[0]);
  psInstance->dwNewConnections = 0;
  M_SemaphoreGive(psInstance->hNewConnectionsSemaphore);
  for (DWORD i = 0; i < n; ++i) VOK_AGENT_TakeConnection(psInstance, taken[i].iSocket, &taken[i].sAddress);

  // Cleared before the walk. A request that arrives during it sets the flag again and is found at
  // the next call, even if the walk had already passed its node.
  if (!psInstance->flCloseRequests.exchange(0u, std::memory_order_acq_rel)) return;
  for (VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_NextNode(psInstance, nullptr); node;
       node = VOK_AGENT_NextNode(psInstance, node))
    if (__atomic_exchange_n(&node->flCloseRequested, 0u, __ATOMIC_ACQ_REL)) VOK_AGENT_CloseNode(psInstance, node);
}

// Waits up to the given time for a wake-up byte (a queued packet, a new
// connection, a stop), and swallows what came.
static void VOK_AGENT_WaitForWakeUp(VOK_AGENT_INFO_def* psInstance, int iMilliseconds) {
  // Without the wake-up connection nothing can end the wait early, so the full time is slept.
  if (!psInstance->flInternalSocketsCreated) {
    Sleep(static_cast<DWORD>(iMilliseconds));
    return;
  }
  struct pollfd p = {psInstance->sReceiveSocket, POLLIN, 0};
  if (poll(&p, 1, iMilliseconds) > 0) {
    char discard[100];
    // Several wake-ups may have come together, and up to 100 bytes are taken at once. What is left
    // makes the next poll return immediately, which costs one extra cycle but loses nothing.
    // MSG_DONTWAIT keeps the thread from blocking if there is nothing to read after all.
    ssize_t r = recv(psInstance->sReceiveSocket, discard, sizeof discard, MSG_DONTWAIT);
    (void)r;
  }
}

static void VOK_AGENT_Cyclic(void* pArg) {
  auto* inst = static_cast<VOK_AGENT_INFO_def*>(pArg);
  // From here on VOK_AGENT_CloseConnection leaves requests for this thread in place of closing
  // nodes on its caller's.
  inst->dwCyclicThreadId.store(GetCurrentThreadId(), std::memory_order_release);
  while (!inst->flStop) {
    VOK_AGENT_TakeRequests(inst);
    LONG peers = __atomic_load_n(&inst->iConnectedPeers, __ATOMIC_ACQUIRE);
    if (peers < 0) {
      __atomic_store_n(&inst->iConnectedPeers, 0, __ATOMIC_RELEASE);
      peers = 0;
    }
    // With no peer there is nothing to send or read. The wake-up connection still ends this wait
    // when a connection is handed over or the instance stops.
    if (peers == 0) {
      if (inst->dwPeerType == VOK_AGENT_PEER_AGENT) EVENT_LOG_TRACE(1, VOK_Agent, "No connection, sleeping 100 ms");
      VOK_AGENT_WaitForWakeUp(inst, 100);
      continue;
    }
    // Sending comes before the wait in VOK_AGENT_Select, so a packet whose wake-up byte ended the
    // previous wait leaves in this cycle. Each node is then handled with what arrived.
    VOK_AGENT_SendMessages(inst);
    VOK_AGENT_Select(inst);
    for (VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_NextNode(inst, nullptr); node; node = VOK_AGENT_NextNode(inst, node))
      VOK_AGENT_HandleServer(inst, node);
    // Runs once per cycle, and only while a peer is connected, so time-outs checked there are no
    // finer than the cycle.
    if (inst->sHooks.pfnHandleZombieTransactions) inst->sHooks.pfnHandleZombieTransactions();
  }
  // The stop: every connection is closed and its owner told.
  VOK_AGENT_TakeRequests(inst);
  // Closing goes through VOK_AGENT_CloseNode, so the hooks hear of lost peers just as they do
  // during normal running.
  for (VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_NextNode(inst, nullptr); node; node = VOK_AGENT_NextNode(inst, node))
    VOK_AGENT_CloseNode(inst, node);
  // Stored after the last node is closed. A later VOK_AGENT_CloseConnection finds no cyclic thread
  // and closes on its caller's thread.
  inst->dwCyclicThreadId.store(0u, std::memory_order_release);
}

// ---------------------------------------------------------------- start-up and stop

int VOK_AGENT_CreateInstanceObjects(VOK_AGENT_INFO_def* psInstance, const char* pszName) {
  VOK_AGENT_INFO_def* inst = psInstance;
  inst->iConnectedPeers = 0;
  inst->dwNextNodeID = 0;
  inst->qwReuseFailedAtMs = 0;
  inst->dwClosesAtReuseFailure = 0;
  inst->flNodesHeldSaid = 0;
  // Set before anything can fail, because 0 would count as an open descriptor in a later clean-up.
  inst->sSendSocket = -1;
  inst->sReceiveSocket = -1;
  snprintf(inst->szName, sizeof inst->szName, "%s", pszName);
  // The queue has one key per node ID, so VOK_AGENT_QUEUE_KEYS also limits how many nodes an
  // instance can have.
  inst->psSendQueue = MSGQPRIORITY_S_Create(inst->szName, sizeof(VOK_AGENT_SEND_MESSAGE_def), VOK_AGENT_QUEUE_INITIAL,
                                            VOK_AGENT_QUEUE_GROWTH, VOK_AGENT_QUEUE_MAXIMUM, VOK_AGENT_QUEUE_PRIORITIES,
                                            VOK_AGENT_QUEUE_KEYS, 0, VOK_AGENT_QUEUE_ALERT_LEVEL,
                                            VOK_AGENT_S_CheckMessage);
  if (!inst->psSendQueue) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't create the send queue %s\n", inst->szName);
    return 0;
  }
  InitializeHeadList(&inst->sNodeList);
  if (!(inst->hServerInfoHashSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't create psVokAgentInfo->hServerInfoHashSemaphore in VOK_AGENT_S_Init \n");
    return 0;
  }
  if (!(inst->hServerInListSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't create psVokAgentInfo->hServerInListSemaphore in VOK_AGENT_S_Init \n");
    return 0;
  }
  if (!(inst->hInternalSocketsSemaphore = WIN_DebugSemaphoreCreate(1)) ||
      !(inst->hNewConnectionsSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't create the internal locks of %s\n", inst->szName);
    return 0;
  }
  char poolName[MEM_POOL_NAME_SIZE];
  snprintf(poolName, sizeof poolName, "%.90s ServerInfo", inst->szName);
  if (!MEM_S_CreateMEMPool(&inst->sServerInfoMemoryPool, sizeof(VOK_AGENT_SERVER_INFO_def), 0, 1, poolName)) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't create memory for the Server Info. \n");
    return 0;
  }
  return 1;
}

static void VOK_AGENT_CloseListener(VOK_AGENT_INFO_def* psInstance) {
  if (psInstance->iListenSocket >= 0) VOK_AGENT_CloseSocket(psInstance->iListenSocket);
  psInstance->iListenSocket = -1;
}

// Starts an instance whose dwPeerType, sSettings and hooks the caller has already filled in; peer
// type and listen address are used during the start itself. The listener is bound before any
// thread runs, so a port already taken shows up as a failed start. The wake-up connection is made
// before the two threads, because both depend on it. A port of 0 lets the system choose.
int VAI_S_Init(VOK_AGENT_INFO_def* psInstance, const char* pszName, WORD wPort, WORD wInternalPort) {
  // A name that would not fit szName is refused, not cut.
  if (!psInstance || !pszName || strlen(pszName) >= VOK_AGENT_NAME_SIZE) return 0;
  VOK_AGENT_INFO_def* inst = psInstance;
  inst->wListenPort = wPort;
  inst->wInternalPort = wInternalPort;
  inst->flStop = 0;
  inst->flListening = 0;
  inst->iListenSocket = -1;
  if (inst->dwPeerType == VOK_AGENT_PEER_AGENT && !VOK_AGENT_InitHistory()) return 0;
  if (!VOK_AGENT_CreateInstanceObjects(inst, pszName)) return 0;
  if (!VOK_AGENT_BindListener(inst)) return 0;
  if (!VOK_AGENT_CreateSockets(inst)) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Can't VOK_AGENT_CreateSockets \n");
    VOK_AGENT_CloseListener(inst);
    return 0;
  }
  char name[VOK_AGENT_NAME_SIZE + 16];
  snprintf(name, sizeof name, "%s_connect", pszName);
  inst->hConnectThread = QUELM_WIN_CreateThread(name, VOK_AGENT_EstablishConnection, VOK_AGENT_THREAD_STACK_SIZE, inst,
                                                THREAD_PRIORITY_NORMAL);
  if (!inst->hConnectThread) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Thread %s not created\n", name);
    // No link thread runs yet, so the sockets can be closed directly.
    VOK_AGENT_CloseInternalSockets(inst);
    VOK_AGENT_CloseListener(inst);
    return 0;
  }
  snprintf(name, sizeof name, "%s_cyclic", pszName);
  inst->hCyclicThread =
      QUELM_WIN_CreateThread(name, VOK_AGENT_Cyclic, VOK_AGENT_THREAD_STACK_SIZE, inst, THREAD_PRIORITY_NORMAL);
  if (!inst->hCyclicThread) {
    EVENT_LOG_TRACE(18, VOK_Agent, "VAI_S_Init: Thread %s not created\n", name);
    // The accept thread is already running and uses the listener. VAI_S_Stop waits for its end
    // before it closes the sockets, which closing them here would not do.
    VAI_S_Stop(inst);
    return 0;
  }
  return 1;
}

// Stops an instance, complete or half started, which is why each part is tested before it is used.
// The order matters: the flag, a wake-up, the end of both threads, and only then the sockets they
// used. The accept thread is waited for first, so no connection enters the ring after it is
// emptied below. Nodes, queue and locks are not freed here.
int VAI_S_Stop(VOK_AGENT_INFO_def* psInstance) {
  if (!psInstance) return 0;
  VOK_AGENT_INFO_def* inst = psInstance;
  inst->flStop = 1;
  VOK_AGENT_InternalSend(inst);
  if (inst->hConnectThread) {
    WaitForSingleObject(inst->hConnectThread, INFINITE);
    CloseHandle(inst->hConnectThread);
    inst->hConnectThread = nullptr;
  }
  if (inst->hCyclicThread) {
    WaitForSingleObject(inst->hCyclicThread, INFINITE);
    CloseHandle(inst->hCyclicThread);
    inst->hCyclicThread = nullptr;
  }
  // Connections the cyclic thread never took.
  if (inst->hNewConnectionsSemaphore) {
    M_SemaphoreTake(inst->hNewConnectionsSemaphore);
    // Handed over after the cyclic thread's last look at the ring; these sockets have no node, so
    // nothing else would close them.
    for (DWORD i = 0; i < inst->dwNewConnections; ++i) VOK_AGENT_CloseSocket(inst->asNewConnections[i].iSocket);
    inst->dwNewConnections = 0;
    M_SemaphoreGive(inst->hNewConnectionsSemaphore);
  }
  VOK_AGENT_CloseParkedSockets(inst);
  if (inst->hInternalSocketsSemaphore) VOK_AGENT_CloseInternalSockets(inst);
  // The queue exists only after VAI_S_Init has set iListenSocket. In an instance that was not
  // started the field may still be 0, which would close a descriptor that is not the link's.
  if (inst->psSendQueue) VOK_AGENT_CloseListener(inst);
  inst->flListening = 0;
  return 1;
}

// Waits in steps of 5 ms until the listener accepts connections and returns the port really bound.
// The result is 0 when dwWaitMs runs out or the instance stops; with dwWaitMs at 0 it answers at
// once.
WORD VOK_AGENT_S_GetListenPort(VOK_AGENT_INFO_def* psInstance, DWORD dwWaitMs) {
  if (!psInstance) return 0;
  for (DWORD waited = 0; !psInstance->flListening.load(std::memory_order_acquire); waited += 5) {
    if (waited >= dwWaitMs || psInstance->flStop) return 0;
    Sleep(5);
  }
  return psInstance->wBoundListenPort;
}

int VOK_AGENT_S_Init(void) {
  char path[CRASH_FOLDER_SIZE + 64];
  snprintf(path, sizeof path, "%s/CommunicationDebug.txt", szFilesPath);
  // The file's existence alone turns on the debug mode; its content is not read. The test is made
  // here once, so a file added later has no effect until the next start.
  if (FILE* f = fopen(path, "r")) {
    fclose(f);
    EVENT_LOG_TRACE(18, VOK_Agent, "In Debug Mode (CommunicationDebug.txt exists)");
    VOK_AGENT_flCommunicationDebug = 1;
  }
  // Set before VAI_S_Init, which takes from it whether the denied list is needed.
  VOK_AGENT_sVokAgentInfo.dwPeerType = VOK_AGENT_PEER_AGENT;
  if (!VOK_AGENT_InitHistory()) return 0;
  VOK_AGENT_sVokAgentInfo.sSettings = VOK_AGENT_sAgentLinkSettings;
  return VAI_S_Init(&VOK_AGENT_sVokAgentInfo, "tVA", VOK_AGENT_sAgentLinkSettings.wListenPort,
                    VOK_AGENT_sAgentLinkSettings.wInternalPort);
}
