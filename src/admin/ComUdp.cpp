// Status datagrams: any datagram to the status port is answered, to its
// sender, with {0xAABBAABB, 16 + text length, 513, ID} (big-endian) and the
// text of the six server-status indicators and the local time. One thread,
// "COM_UDP_Dispatcher", waits on every UDP connection; a socket that fails is
// closed, and after 30 seconds opened again, without ending the thread.
//
// A status port that answered every datagram would reflect a flood at a
// spoofed sender many times over: each address gets a few answers a second
// and all together a bounded number; the rest are dropped unanswered and
// without a trace line each, and one line a minute counts them.
#include "admin/KzCli.h"

#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/PerfMon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <unordered_map>

// Runs the status port from a socket to its reply. The dispatcher's thread polls the registered
// connections; a readable one receives a datagram, asks the answer budget, has the callback write
// the text behind the header space, and sends the result back. Connections register themselves on
// construction, and the dispatcher deletes those still registered when it is destroyed. Its lock
// guards the connection table, and a pipe wakes the thread when the table changes or it must stop.
// Sockets are opened before registration and closed after removal.
COM_UDP_Dispatcher* UDP_Dispatcher = nullptr;
// Seconds of the pause before failed sockets are opened again (tests shorten it).
Relaxed<DWORD> COM_UDP_dwRecoverySeconds = COM_UDP_RECOVERY_SECONDS;

// A rate of 0 switches that limit off, here and for the common rate below.
Relaxed<DWORD> COM_UDP_dwAnswersPerSecondPerAddress = COM_UDP_DEFAULT_ANSWERS_PER_ADDRESS;
Relaxed<DWORD> COM_UDP_dwAnswersPerSecond = COM_UDP_DEFAULT_ANSWERS;
Relaxed<DWORD> COM_UDP_dwDropped = 0;

// Not owned here: the dispatcher deletes the connection, and KZ_Agent_UDP_Stop then clears this
// pointer.
static COM_UDP_Connection* s_psStatusConnection = nullptr;

// The answer budget: a bucket per sender address and one for all, each
// filled at its rate per second up to two seconds' worth. Only the
// dispatcher thread reads and writes it.
namespace {
// Tokens are fractional so that short gaps add up: at 5 a second, 100 ms bring half a token.
struct Bucket {
  double dTokens;
  QWORD qwLastMs;
};
#define COM_UDP_MAX_SENDERS 4096u
#define COM_UDP_DROP_LINE_MS 60000u
std::unordered_map<DWORD, Bucket> g_mSenders;
Bucket g_sAll = {0, 0};
DWORD g_dwDroppedSinceLine = 0;
QWORD g_qwDropLineMs = 0;

// Refills by the time passed, then spends one token if a whole one is there. At a rate of 5 a new
// sender can get 10 answers at once, is then refused, and has its next one 200 ms later. The time
// is stored on a refusal too, or the same interval would be credited twice.
bool Take(Bucket& b, DWORD dwRate, QWORD qwNow, bool fresh) {
  const double cap = 2.0 * dwRate;
  if (fresh) b = {cap, qwNow};
  b.dTokens = std::min(cap, b.dTokens + static_cast<double>(qwNow - b.qwLastMs) * dwRate / 1000.0);
  b.qwLastMs = qwNow;
  if (b.dTokens < 1.0) return false;
  b.dTokens -= 1.0;
  return true;
}

// 1 when the sender may be answered now; counts and reports the drops.
bool COM_UDP_MayAnswer(DWORD dwAddress) {
  const QWORD now = DATE_S_GetTimeInMilisecs();
  const DWORD perAddress = COM_UDP_dwAnswersPerSecondPerAddress, all = COM_UDP_dwAnswersPerSecond;
  bool ok = true;
  if (perAddress) {
    auto it = g_mSenders.find(dwAddress);
    bool fresh = it == g_mSenders.end();
    // The table is swept only when it is full and a new address arrives. After 2000 ms a bucket is
    // full at whatever rate, so forgetting it changes nothing for its sender.
    if (fresh && g_mSenders.size() >= COM_UDP_MAX_SENDERS) {
      // Forget the senders whose bucket has filled again.
      for (auto e = g_mSenders.begin(); e != g_mSenders.end();)
        e = now - e->second.qwLastMs >= 2000 ? g_mSenders.erase(e) : std::next(e);
    }
    // If the sweep freed no place, the new sender is refused without an entry, which bounds the
    // table's memory.
    if (fresh && g_mSenders.size() >= COM_UDP_MAX_SENDERS)
      ok = false;
    else
      ok = Take(g_mSenders[dwAddress], perAddress, now, fresh);
  }
  // The common budget is charged after the sender's own, so datagrams refused per address do not
  // use it up for the others. Its bucket counts as new until its first use sets the time.
  if (ok && all) ok = Take(g_sAll, all, now, g_sAll.qwLastMs == 0);
  if (!ok) {
    ++COM_UDP_dwDropped;
    ++g_dwDroppedSinceLine;
  }
  // Tested on answered datagrams as well, so drops still waiting to be reported come out with
  // later traffic.
  if (g_dwDroppedSinceLine && now - g_qwDropLineMs >= COM_UDP_DROP_LINE_MS) {
    EVENT_LOG_TRACE(12, KZ_AGENT, "COM_UDP: %u status datagrams were dropped unanswered (over the answer rate)\n",
                    g_dwDroppedSinceLine);
    g_dwDroppedSinceLine = 0;
    g_qwDropLineMs = now;
  }
  return ok;
}
}  // namespace

// ------------------------------------------------------------ indicators

int getIndicatorsValuesImpl(DWORD* pdwLength, char* pszOut, DWORD dwSize) {
  // The result is 1 only if each indicator could be read. A missing one is left out, and the rest
  // of the text is still built, with its length and terminator.
  if (!pdwLength || !pszOut || dwSize == 0) return 0;
  DWORD n = 0;
  int all = 1;
  auto append = [&](const char* text) {
    const size_t l = strlen(text);
    // One byte stays reserved for the terminator, and n never passes dwSize - 1, so this cannot
    // wrap below zero. Text that does not fit is cut.
    const size_t room = dwSize - 1 - n;
    const size_t k = l < room ? l : room;
    memcpy(pszOut + n, text, k);
    n += static_cast<DWORD>(k);
  };
  for (DWORD i = 0; i < PERFMON_INDICATIONS; ++i) {
    INT value = 0;
    char text[PERFMON_INDICATION_TEXT_SIZE] = "";
    if (!PERFMON_S_GetIndication(i, &value, text)) {
      all = 0;
      continue;
    }
    text[PERFMON_INDICATION_TEXT_SIZE - 1] = 0;
    char part[PERFMON_INDICATION_TEXT_SIZE + 32];
    if (text[0])
      snprintf(part, sizeof part, "%d|%s|", static_cast<int>(value), text);
    else
      snprintf(part, sizeof part, "%d|0|", static_cast<int>(value));
    append(part);
  }
  char tail[32];
  // Each indicator ends in a bar and this part begins with one, so the time follows a double bar:
  // "1|text|0|0||" and then the seconds.
  snprintf(tail, sizeof tail, "|%d", static_cast<int>(static_cast<LONG>(time(nullptr)) + DATE_ulLocalTimeZoneInSec.load()));
  // The time part always goes whole: indicator text gives way to it.
  const size_t t = strlen(tail);
  // Moves the end back to make room. With dwSize 20, 15 characters of text and a tail of 11, n
  // becomes 8, and 8 + 11 leaves one byte for the terminator.
  if (n + t > dwSize - 1) n = t > dwSize - 1 ? 0 : static_cast<DWORD>(dwSize - 1 - t);
  append(tail);
  pszOut[n] = 0;
  *pdwLength = n;
  return all;
}

int getBriskServerStatus(DWORD* pdwLength, char* pszOut, DWORD dwSize) {
  return getIndicatorsValuesImpl(pdwLength, pszOut, dwSize);
}

int KZ_Agent_UDP_NewPacketCallback(DGRAM_DATA_STRUCT& data) {
  const DWORD capacity = COM_UDP_BUFFER_SIZE - COM_UDP_HEADER_LENGTH;
  DWORD n = 0;
  // The text may fill the area: the reply carries no terminator.
  static thread_local char text[COM_UDP_BUFFER_SIZE];
  // The extra byte holds the terminator in the scratch buffer, so it never takes space in the
  // datagram. The result is not examined: a text with indicators missing is sent as well.
  getBriskServerStatus(&n, text, capacity + 1);
  memcpy(data.abBuffer + COM_UDP_HEADER_LENGTH, text, n);
  data.dwLength = n;
  return 1;
}

// Turns the received datagram into the reply in the same buffer and returns the length to send, 0
// for none. A wrong magic or length is merely traced, and the answer still goes out.
DWORD COM_UDP_S_Answer(DGRAM_DATA_STRUCT* psData, DWORD dwReceived, COM_UDP_Connection::Callback pfnCallback) {
  if (dwReceived > COM_UDP_BUFFER_SIZE) dwReceived = COM_UDP_BUFFER_SIZE;
  // Words the datagram does not hold read as 0.
  BYTE header[COM_UDP_HEADER_LENGTH] = {};
  // The header is copied first, so the ID survives whatever the callback writes into the buffer.
  memcpy(header, psData->abBuffer, dwReceived < COM_UDP_HEADER_LENGTH ? dwReceived : COM_UDP_HEADER_LENGTH);
  const DWORD magic = LoadBe32(header), length = LoadBe32(header + 4), id = LoadBe32(header + 12);
  if (magic != COM_UDP_MAGIC || length != dwReceived)
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", "KZ_AGENT/COM_UDP", __LINE__);
  // This field carries the received length into the callback and the length of the reply text out
  // of it; 0 suppresses the reply. A text of 100 bytes makes a datagram of 116.
  psData->dwLength = dwReceived;
  if (pfnCallback) pfnCallback(*psData);
  if (psData->dwLength == 0 || psData->dwLength > COM_UDP_BUFFER_SIZE - COM_UDP_HEADER_LENGTH) return 0;
  const DWORD total = psData->dwLength + COM_UDP_HEADER_LENGTH;
  StoreBe32(psData->abBuffer, COM_UDP_MAGIC);
  StoreBe32(psData->abBuffer + 4, total);
  StoreBe32(psData->abBuffer + 8, COM_UDP_REPLY_CODE);
  StoreBe32(psData->abBuffer + 12, id);
  return total;
}

// ------------------------------------------------------------ connection

COM_UDP_Connection::COM_UDP_Connection(DWORD dwPort, DWORD dwAddress, Callback pfnCallback)
    : m_dwPort(dwPort), m_dwAddress(dwAddress), m_pfnCallback(pfnCallback) {
  // Opening comes first because it can throw: a connection that failed to open is then never in
  // the dispatcher's table.
  Open();
  if (!UDP_Dispatcher) UDP_Dispatcher = new COM_UDP_Dispatcher();
  UDP_Dispatcher->AddConnector(this);
}

COM_UDP_Connection::~COM_UDP_Connection() {
  // Removal waits for the dispatcher's lock, so the thread is not using this object when its
  // socket is closed.
  if (UDP_Dispatcher) UDP_Dispatcher->DeleteConnector(this);
  Close();
}

void COM_UDP_Connection::Open() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Exception(static_cast<DWORD>(errno));
  const int one = 1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(m_dwPort));
  a.sin_addr.s_addr = m_dwAddress;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    close(fd);
    throw Exception(static_cast<DWORD>(err));
  }
  struct sockaddr_in bound = {};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  m_wBoundPort = ntohs(bound.sin_port);
  // A port the system chose is kept, so that a reopened socket answers on it.
  if (m_dwPort == 0) m_dwPort = m_wBoundPort;
  // Stored only after the bind succeeded, so a failed reopening leaves the connection without a
  // socket and the dispatcher tries again later.
  m_iSocket = fd;
}

void COM_UDP_Connection::Close() {
  // The exchange hands the descriptor to a single caller, so closing again after a recovery is
  // harmless and cannot hit a reused number.
  const int fd = m_iSocket.exchange(-1);
  if (fd >= 0) close(fd);
}

void COM_UDP_Connection::Receive() {
  DGRAM_DATA_STRUCT data;
  struct sockaddr_in from = {};
  socklen_t len = sizeof from;
  // The dispatcher holds its lock during this call, so it must not block when the datagram is
  // already gone.
  const ssize_t n = recvfrom(m_iSocket, data.abBuffer, sizeof data.abBuffer, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return;
  // Asked before the reply is built, so a dropped datagram costs little more than its receipt.
  if (!COM_UDP_MayAnswer(from.sin_addr.s_addr)) return;
  data.dwAddress = from.sin_addr.s_addr;
  data.dwPort = from.sin_port;
  const DWORD total = COM_UDP_S_Answer(&data, static_cast<DWORD>(n), m_pfnCallback);
  if (total)
    sendto(m_iSocket, data.abBuffer, total, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from), sizeof from);
}

// ------------------------------------------------------------ dispatcher

static void COM_UDP_ThreadEntry(void* pArg) { static_cast<COM_UDP_Dispatcher*>(pArg)->ThreadSvc(); }

COM_UDP_Dispatcher::COM_UDP_Dispatcher() : m_dwConnections(0), m_aiWake{-1, -1}, m_hThread(nullptr) {
  m_hLock = WIN_DebugSemaphoreCreate(1);
  memset(m_apsConnections, 0, sizeof m_apsConnections);
  // Both ends are non-blocking, so draining stops when the pipe is empty and a wake cannot hang on
  // a full one. Without a pipe the descriptors stay -1, which poll ignores, and the thread goes by
  // its timeouts.
  if (pipe2(m_aiWake, O_CLOEXEC | O_NONBLOCK) != 0) m_aiWake[0] = m_aiWake[1] = -1;
  UDP_Dispatcher = this;
  // Started last, because the thread uses the lock, the table and the pipe at once.
  m_hThread = QUELM_WIN_CreateThread("COM_UDP_Dispatcher", COM_UDP_ThreadEntry, COM_UDP_THREAD_STACK_SIZE, this, 0);
}

COM_UDP_Dispatcher::~COM_UDP_Dispatcher() {
  m_flStop = 1;
  Wake();
  if (m_hThread) {
    // The thread must have ended before the connections, the pipe and the lock it uses are
    // destroyed.
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
  }
  for (;;) {
    M_SemaphoreTake(m_hLock);
    COM_UDP_Connection* c = m_dwConnections ? m_apsConnections[0] : nullptr;
    // Given back before the delete, because the connection's destructor takes the same lock to
    // remove itself. It does so through UDP_Dispatcher, which is therefore cleared only after this
    // loop.
    M_SemaphoreGive(m_hLock);
    if (!c) break;
    delete c;  // removes itself
  }
  if (UDP_Dispatcher == this) UDP_Dispatcher = nullptr;
  for (int fd : m_aiWake)
    if (fd >= 0) close(fd);
  WIN_DebugSemaphoreDelete(m_hLock);
}

void COM_UDP_Dispatcher::AddConnector(COM_UDP_Connection* psConnection) {
  M_SemaphoreTake(m_hLock);
  if (m_dwConnections < COM_UDP_MAX_CONNECTIONS) m_apsConnections[m_dwConnections++] = psConnection;
  M_SemaphoreGive(m_hLock);
  // Ends a running poll, so the next round's set includes the new socket.
  Wake();
}

void COM_UDP_Dispatcher::DeleteConnector(COM_UDP_Connection* psConnection) {
  M_SemaphoreTake(m_hLock);
  for (DWORD i = 0; i < m_dwConnections; ++i) {
    if (m_apsConnections[i] != psConnection) continue;
    memmove(&m_apsConnections[i], &m_apsConnections[i + 1], (m_dwConnections - i - 1) * sizeof m_apsConnections[0]);
    --m_dwConnections;
    break;
  }
  M_SemaphoreGive(m_hLock);
}

// The byte's value means nothing. A write that fails on a full pipe can be ignored, since the
// bytes already waiting wake the thread.
void COM_UDP_Dispatcher::Wake() {
  if (m_aiWake[1] >= 0) {
    const char b = 1;
    (void)!write(m_aiWake[1], &b, 1);
  }
}

// Waits on the pipe, so a stop ends the pause at once. Returns true when the time is up and false
// on a stop; other wakes are drained, and the wait goes on for what remains.
bool COM_UDP_Dispatcher::_Sleep(DWORD dwMs) {
  struct pollfd p = {m_aiWake[0], POLLIN, 0};
  const QWORD end = DATE_S_GetTimeInMilisecs() + dwMs;
  while (!m_flStop) {
    const QWORD now = DATE_S_GetTimeInMilisecs();
    if (now >= end) return true;
    poll(&p, 1, static_cast<int>(end - now));
    char drain[64];
    while (read(m_aiWake[0], drain, sizeof drain) > 0) {
    }
  }
  return false;
}

// Entry i of the set must belong to connection i of the table. The caller makes sure of this and
// holds the lock.
void COM_UDP_Dispatcher::_HandleRcv(const struct pollfd* psSet, int iCount) {
  for (int i = 0; i < iCount; ++i)
    if (psSet[i].revents & POLLIN) m_apsConnections[i]->Receive();
}

void COM_UDP_Dispatcher::_HandleErr(const struct pollfd* psSet, int iCount) {
  for (int i = 0; i < iCount; ++i)
    if (psSet[i].revents & (POLLERR | POLLPRI)) m_apsConnections[i]->Error();
}

// Closes the sockets of all connections, not just the failed one. The lock is released for the
// pause, so connections can still be added or removed meanwhile.
void COM_UDP_Dispatcher::_ErrorRecovery() {
  M_SemaphoreTake(m_hLock);
  for (DWORD i = 0; i < m_dwConnections; ++i) m_apsConnections[i]->Close();
  M_SemaphoreGive(m_hLock);
  for (DWORD s = 0; s < COM_UDP_dwRecoverySeconds; ++s)
    if (!_Sleep(1000)) return;
  M_SemaphoreTake(m_hLock);
  for (DWORD i = 0; i < m_dwConnections; ++i) {
    // Caught for each connection, so one that cannot be opened does not keep the others closed.
    // Its missing socket starts another recovery in the next round.
    try {
      m_apsConnections[i]->Open();
    } catch (const COM_UDP_Connection::Exception& e) {
      PrintToTrace("COM_UDP_Connection Create Error %d\n", static_cast<int>(e.Error()));
    }
  }
  M_SemaphoreGive(m_hLock);
}

void COM_UDP_Dispatcher::ThreadSvc() {
  while (!m_flStop) {
    // One place more than the connections, for the wake pipe.
    struct pollfd set[COM_UDP_MAX_CONNECTIONS + 1];
    int count = 0;
    bool failed = false;
    M_SemaphoreTake(m_hLock);
    for (DWORD i = 0; i < m_dwConnections; ++i) {
      COM_UDP_Connection* c = m_apsConnections[i];
      const int fd = c->Handle();
      int err = c->TakeInjectedError();
      if (fd < 0) {
        PrintToTrace("UDP Connection on port %d socket is invalid\n", static_cast<int>(c->Port()));
        failed = true;
        continue;
      }
      socklen_t len = sizeof err;
      // Reading SO_ERROR also clears it, so the value found here must be acted on in this round.
      if (!err && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err) {
        PrintToTrace("UDP Connection on port %d socket error(%d)\n", static_cast<int>(c->Port()), err);
        failed = true;
        continue;
      }
      set[count++] = {fd, POLLIN | POLLPRI, 0};
    }
    // Remembered to detect, after the unlocked poll, that the table has changed its size.
    const DWORD connections = m_dwConnections;
    M_SemaphoreGive(m_hLock);
    // A socket that is invalid or in error: close, wait, open again.
    if (failed) {
      _ErrorRecovery();
      continue;
    }
    // With nothing to poll the thread looks again after a second.
    if (count == 0 || static_cast<DWORD>(count) != connections) {
      _Sleep(1000);
      continue;
    }
    set[count] = {m_aiWake[0], POLLIN, 0};
    // Polled without the lock, which would otherwise hold up adding or removing a connection for
    // the whole wait.
    const int r = poll(set, static_cast<nfds_t>(count + 1), COM_UDP_WAIT_MS);
    if (r < 0) {
      if (errno == EINTR) continue;
      PrintToTrace("COM_UDP_Dispatcher::ThreadSvc Select Error #%d\n", errno);
      _ErrorRecovery();
      continue;
    }
    if (set[count].revents & POLLIN) {
      char drain[64];
      // Without emptying the pipe the next poll would return immediately.
      while (read(m_aiWake[0], drain, sizeof drain) > 0) {
      }
    }
    if (r == 0 || m_flStop) continue;
    M_SemaphoreTake(m_hLock);
    // After a change in the count the indexes of the set no longer fit the table, so this round is
    // given up. The datagram stays in its socket and is reported by the next poll.
    if (m_dwConnections == connections) {
      _HandleRcv(set, count);
      _HandleErr(set, count);
    }
    M_SemaphoreGive(m_hLock);
  }
}

// ------------------------------------------------------------ the server's connection

DWORD KZ_AGENT_RegistryCount(const char* pszValue, DWORD dwDefault);

// A second call while the connection exists returns 1 and ignores its port. After a failure the
// pointer is still null, so the call can be repeated.
int KZ_Agent_UDP_Init(DWORD dwPort) {
  if (s_psStatusConnection) return 1;
  // The rates are set before the connection is made, as its dispatcher thread starts answering
  // right away.
  COM_UDP_dwAnswersPerSecondPerAddress =
      KZ_AGENT_RegistryCount(COM_UDP_ANSWERS_PER_ADDRESS_VALUE, COM_UDP_DEFAULT_ANSWERS_PER_ADDRESS);
  COM_UDP_dwAnswersPerSecond = KZ_AGENT_RegistryCount(COM_UDP_ANSWERS_VALUE, COM_UDP_DEFAULT_ANSWERS);
  const DWORD address = KZ_AGENT_sSettings.dwListenAddress ? KZ_AGENT_sSettings.dwListenAddress
                                                           : WinUtils_S_GetListenAddress();
  try {
    s_psStatusConnection = new COM_UDP_Connection(dwPort, address, KZ_Agent_UDP_NewPacketCallback);
  } catch (const COM_UDP_Connection::Exception& e) {
    PrintToTrace("COM_UDP_Connection Create Error %d\n", static_cast<int>(e.Error()));
    return 0;
  }
  return 1;
}

// Stopping before a start, or twice, does nothing, since deleting a null pointer is harmless.
// Afterwards KZ_Agent_UDP_Init can start the port again.
void KZ_Agent_UDP_Stop(void) {
  delete UDP_Dispatcher;  // deletes the connections with it
  s_psStatusConnection = nullptr;
}

// Gives the port really bound, which matters when port 0 let the system choose; 0 means that no
// connection exists.
WORD KZ_AGENT_S_GetUdpPort(void) { return s_psStatusConnection ? s_psStatusConnection->BoundPort() : 0; }

// Tests: make the status socket report an error at the dispatcher's next look.
void KZ_Agent_UDP_InjectError(int iError) {
  // Stored before the wake, so the dispatcher finds the error when it looks at its connections
  // again.
  if (s_psStatusConnection) s_psStatusConnection->InjectError(iError);
  if (UDP_Dispatcher) UDP_Dispatcher->Wake();
}
