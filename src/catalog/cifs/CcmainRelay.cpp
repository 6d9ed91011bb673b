// The pass-through relay of CIFS logons (Ccmain.h): the records, the queue
// CCMAIN_MSGQ, the thread "tCCMAIN" and its network exchanges with the
// pass-through server, and the wake-up of the SMB thread.
#include "catalog/cifs/Ccmain.h"

#include "catalog/cifs/UsrCifs.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "foundation/MsgQ.h"
#include "foundation/QuelmThread.h"
#include "platform/mlWin.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Relaxed<DWORD> CCMAIN_dwDeadSessionChecks{0};

namespace {

// Posted at the head by CCMAIN_S_StopRelay; never a command of the table.
constexpr DWORD kStopCommand = 0xFFFF0000u;

// Guards the pool of records (flInUse and every field of a record in use)
// and CCMAIN_qwNextSessionKey.
std::mutex CCMAIN_ProtectionSemaphore;
CCMAIN_SESSION_INFO_def CCMAIN_sSessionInfoMemoryPool[CCMAIN_POOL_RECORDS];
uint64_t CCMAIN_qwNextSessionKey = 1;

Published<MSGQ_def*> CCMAIN_MSGQ{nullptr};
// Start-up and stop only.
std::mutex g_startLock;  // guards g_hThread
HANDLE g_hThread = nullptr;
// The wake-up socket: "tCCMAIN" alone uses it once started.
int sUDPsock = -1;
Relaxed<DWORD> g_dwWaitMs{CCMAIN_WAIT_MS};

DWORD Now(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Under the lock.
CCMAIN_SESSION_INFO_def* FindById(uint64_t id) {
  if (!id) return nullptr;
  for (CCMAIN_SESSION_INFO_def& r : CCMAIN_sSessionInfoMemoryPool)
    if (r.flInUse && r.qwSessionId == id) return &r;
  return nullptr;
}
CCMAIN_SESSION_INFO_def* FindByConnection(int iConnection) {
  for (CCMAIN_SESSION_INFO_def& r : CCMAIN_sSessionInfoMemoryPool)
    if (r.flInUse && r.iConnection == iConnection) return &r;
  return nullptr;
}
CCMAIN_SESSION_INFO_def* TakeRecord(void) {
  for (CCMAIN_SESSION_INFO_def& r : CCMAIN_sSessionInfoMemoryPool)
    if (!r.flInUse) {
      r = CCMAIN_SESSION_INFO_def{};
      r.flInUse = 1;
      return &r;
    }
  return nullptr;
}

// Runs f on the record of the id under the lock; false when there is none.
template <class F>
bool Update(uint64_t id, F f) {
  std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
  CCMAIN_SESSION_INFO_def* r = FindById(id);
  if (!r) return false;
  f(*r);
  return true;
}

// Closes a record's socket and gives the record back; "tCCMAIN" only, under the lock.
void FreeRecord(CCMAIN_SESSION_INFO_def& r, DWORD dwState) {
  r.dwState = dwState;
  r.dwCloseTime = r.dwActivityTime = Now();
  if (r.iServerSocket > 0) close(r.iServerSocket);
  r = CCMAIN_SESSION_INFO_def{};
}

// Takes a message of the queue; null (logged) when none.
CCMAIN_MESSAGE_def* TakeMessage(const char* pszWho) {
  MSGQ_def* q = CCMAIN_MSGQ;
  void* m = q ? MSGQ_S_GetChunkForMessage(q) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(18, CIFS, "%s: got null message.\n", pszWho);
    return nullptr;
  }
  memset(m, 0, sizeof(CCMAIN_MESSAGE_def));
  return static_cast<CCMAIN_MESSAGE_def*>(m);
}

// Posts a message; 1 posted, 0 not (the message freed).
int Post(CCMAIN_MESSAGE_def* m, const char* pszWho) {
  MSGQ_def* q = CCMAIN_MSGQ;
  const int rc = MSGQ_S_PostMessage(q, m, 0);
  if (rc == 0) {
    MSGQ_S_FreeMessage(q, m);
    EVENT_LOG_TRACE(18, CIFS, "%s: can not dispatch command.\n", pszWho);
    return 0;
  }
  if (rc == 2) EVENT_LOG_TRACE(18, CIFS, "%s: alert on msgq.\n", pszWho);
  return 1;
}

void CopyRequest(BYTE* pRoom, const BYTE* pRequest, DWORD dwLength) {
  if (pRequest && dwLength) memcpy(pRoom + CCMAIN_NB_HEADER_ROOM, pRequest, std::min<DWORD>(dwLength, CCMAIN_REQUEST_ROOM));
}

// ------------------------------------------------------------ network

// A blank-padded, upper-case NetBIOS name (15 characters, suffix 0x20), encoded.
void EncodeName(const std::string& name, BYTE out[34]) {
  char n[16];
  memset(n, ' ', sizeof n);
  for (size_t i = 0; i < name.size() && i < 15; ++i) n[i] = static_cast<char>(toupper(static_cast<unsigned char>(name[i])));
  out[0] = 32;
  for (int i = 0; i < 16; ++i) {
    const BYTE c = static_cast<BYTE>(n[i]);
    out[1 + 2 * i] = static_cast<BYTE>('A' + (c >> 4));
    out[2 + 2 * i] = static_cast<BYTE>('A' + (c & 0xF));
  }
  out[33] = 0;
}

// A TCP connection within the wait; the socket, -1 when no connection
// came, -2 when no socket could be made.
int ConnectWithin(DWORD dwAddress, WORD wPort) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -2;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = dwAddress;
  a.sin_port = htons(wPort);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      close(s);
      return -1;
    }
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (poll(&p, 1, static_cast<int>(g_dwWaitMs.load())) != 1 || getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 ||
        error != 0) {
      close(s);
      return -1;
    }
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Sends all bytes within the wait; true when sent.
bool SendAll(int s, std::span<const BYTE> m) {
  size_t sent = 0;
  while (sent < m.size()) {
    ssize_t n = send(s, m.data() + sent, m.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{s, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(g_dwWaitMs.load())) == 1) continue;
    }
    return false;
  }
  return true;
}

// The configured server's address and called name; false (logged) when it
// cannot be found.
bool ResolveServer(const std::string& server, DWORD* pdwAddress, std::string* psCalled) {
  in_addr a{};
  if (inet_pton(AF_INET, server.c_str(), &a) == 1) {
    *pdwAddress = a.s_addr;
    *psCalled = CCMAIN_ANY_SERVER_NAME;
    return true;
  }
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(server.c_str(), nullptr, &hints, &res) != 0 || !res) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: the pass-through server %s is not found.\n", server.c_str());
    return false;
  }
  *pdwAddress = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  *psCalled = server.substr(0, server.find('.'));
  return true;
}

// ------------------------------------------------------------ the commands

// The wake-up datagram to the SMB thread.
void CCMAIN_SignalCIFS(void) {
  const int fd = MUM_sock_fd;
  const uint16_t port = fd >= 0 ? nb_GetSockPortFromDB(fd) : 0;
  if (!port) return;  // the SMB thread is not up
  sockaddr_in sUDPaddr{};
  sUDPaddr.sin_family = AF_INET;
  sUDPaddr.sin_port = htons(port);
  uint32_t address = 0;
  sysGetIPAddr(giAdapter, &address, nullptr);
  sUDPaddr.sin_addr.s_addr = address ? address : htonl(INADDR_LOOPBACK);
  const BYTE wake[CCMAIN_WAKE_UP_SIZE] = {};
  if (sUDPsock >= 0 &&
      sendto(sUDPsock, wake, sizeof wake, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sUDPaddr), sizeof sUDPaddr) ==
          static_cast<ssize_t>(sizeof wake))
    return;
  EVENT_LOG_TRACE(18, CIFS, "CCMAIN_SignalCIFS: can not send the wake-up datagram (%s).\n", strerror(errno));
  if (sUDPsock >= 0) close(sUDPsock);
  sUDPsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// The connect of command 1: the NetBIOS session and the relayed negotiate.
// The result (the record's fields updated on the way).
DWORD ConnectExchange(uint64_t id, std::vector<BYTE> negotiate) {
  std::string server;
  uint16_t port = 0;
  if (!CCMAIN_S_PassThroughServer(&server, &port)) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: no pass-through server is configured.\n");
    return CCMAIN_RESULT_NO_CHALLENGE;
  }
  DWORD address = 0;
  std::string called;
  if (!ResolveServer(server, &address, &called)) return CCMAIN_RESULT_NO_CHALLENGE;
  std::vector<BYTE> request = {0x81, 0, 0, 68};
  BYTE name[34];
  EncodeName(called, name);
  request.insert(request.end(), name, name + 34);
  EncodeName(SMB_S_NetbiosName(), name);
  request.insert(request.end(), name, name + 34);
  Update(id, [](CCMAIN_SESSION_INFO_def& r) { r.dwState = CCMAIN_STATE_NB_REQUESTED; });

  int s = -1;
  int attempts = CCMAIN_CONNECT_ATTEMPTS, unknownLeft = CCMAIN_UNKNOWN_ANSWER_RETRIES;
  bool session = false;
  while (attempts > 0 && !session) {
    s = ConnectWithin(address, port);
    if (s == -2) {
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not create socket.\n");
      return CCMAIN_RESULT_NO_CHALLENGE;
    }
    if (s < 0) {
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not connect to session initiator client for microsoft networks.\n");
      return CCMAIN_RESULT_NO_CHALLENGE;
    }
    Update(id, [&](CCMAIN_SESSION_INFO_def& r) {
      r.dwNbConnectTime = r.dwActivityTime = Now();
      r.dwServerAddress = address;
      r.wServerPort = port;
    });
    std::vector<BYTE> answer;
    if (!CCMAIN_NBSendBlockOnReceive(s, request, &answer)) {
      close(s);
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not send to domain server.\n");
      return CCMAIN_RESULT_NO_CHALLENGE;
    }
    DWORD newAddress = 0;
    WORD newPort = 0;
    switch (CCMAIN_ParseSessionAnswer(answer, &newAddress, &newPort)) {
      case CCMAIN_NB_POSITIVE:
        session = true;
        break;
      case CCMAIN_NB_NEGATIVE:
        close(s);
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not create NB session.\n");
        return CCMAIN_RESULT_NO_CHALLENGE;
      case CCMAIN_NB_RETARGET:
        close(s);
        address = newAddress;
        port = newPort;
        Update(id, [](CCMAIN_SESSION_INFO_def& r) { r.dwState = CCMAIN_STATE_RETARGETED; });
        --attempts;
        break;
      default:
        close(s);
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: unknown answer 0x%02x to the session request.\n",
                        answer.empty() ? 0u : answer[0]);
        if (unknownLeft-- <= 0) attempts = 0;
        break;
    }
  }
  if (!session) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not create socket.\n");
    return CCMAIN_RESULT_NO_CONNECTION;
  }
  Update(id, [&](CCMAIN_SESSION_INFO_def& r) {
    r.dwState = CCMAIN_STATE_NEGOTIATED;
    r.iServerSocket = s;
  });
  // The saved negotiate without extended security, behind a session-message header.
  const size_t smbLength = negotiate.size() - CCMAIN_NB_HEADER_ROOM;
  negotiate[0] = 0;
  negotiate[1] = 0;
  negotiate[2] = static_cast<BYTE>(smbLength >> 8);
  negotiate[3] = static_cast<BYTE>(smbLength);
  negotiate[CCMAIN_NB_HEADER_ROOM + 11] &= static_cast<BYTE>(~0x08);
  std::vector<BYTE> answer;
  if (!CCMAIN_NBSendBlockOnReceive(s, negotiate, &answer)) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not send to domain server.\n");
    return CCMAIN_RESULT_NO_CHALLENGE;
  }
  BYTE challenge[CCMAIN_CHALLENGE_ROOM];
  const char* why = "";
  if (!CCMAIN_ParseNegotiateAnswer(answer, challenge, &why)) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: bad negotiate response.\n");
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: %s.\n", why);
    return CCMAIN_RESULT_NO_CHALLENGE;
  }
  Update(id, [&](CCMAIN_SESSION_INFO_def& r) {
    memcpy(r.abChallenge, challenge, sizeof challenge);
    r.dwChallengeLength = sizeof challenge;
    r.dwNegotiateTime = r.dwActivityTime = Now();
  });
  return CCMAIN_RESULT_CHALLENGE;
}

int CCMAIN_Connect(const CCMAIN_MESSAGE_def& m) {
  std::vector<BYTE> negotiate;
  const bool found = Update(m.qwSessionId, [&](CCMAIN_SESSION_INFO_def& r) {
    r.dwConnectTime = r.dwActivityTime = Now();
    r.dwState = CCMAIN_STATE_CONNECTING;
    memcpy(r.abNegotiate, m.abRequest, sizeof r.abNegotiate);
    r.dwNegotiateLength = m.dwLength;
    r.dwClientAddress = m.dwClientAddress;
    memcpy(r.szClientName, m.szClientName, sizeof r.szClientName);
    r.szClientName[SMB_NAME_SIZE - 1] = 0;
    if (m.dwLength <= CCMAIN_REQUEST_ROOM)
      negotiate.assign(m.abRequest, m.abRequest + CCMAIN_NB_HEADER_ROOM + m.dwLength);
  });
  if (!found) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: can not find session.\n");
    CCMAIN_SignalCIFS();
    return 0;
  }
  DWORD result = CCMAIN_RESULT_NO_CHALLENGE;
  if (m.dwLength > CCMAIN_REQUEST_ROOM || m.dwLength < 35)
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Connect: a negotiate request of %u bytes is not relayed.\n", m.dwLength);
  else
    result = ConnectExchange(m.qwSessionId, std::move(negotiate));
  Update(m.qwSessionId, [&](CCMAIN_SESSION_INFO_def& r) {
    r.dwResult = result;
    r.dwActivityTime = Now();
    // Without a challenge the session to the server is of no use.
    if (result != CCMAIN_RESULT_CHALLENGE && r.iServerSocket > 0) {
      close(r.iServerSocket);
      r.iServerSocket = 0;
    }
  });
  CCMAIN_SignalCIFS();
  return 1;
}

int CCMAIN_CreateSession(const CCMAIN_MESSAGE_def& m) {
  int s = 0;
  const bool found = Update(m.qwSessionId, [&](CCMAIN_SESSION_INFO_def& r) {
    memcpy(r.abSetup, m.abRequest, sizeof r.abSetup);
    r.dwSetupLength = m.dwLength;
    r.dwState = CCMAIN_STATE_SETUP_RELAYED;
    r.dwActivityTime = Now();
    s = r.iServerSocket;
  });
  if (!found) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_CreateSession: can not find session.\n");
    CCMAIN_SignalCIFS();
    return 0;
  }
  DWORD result = CCMAIN_RESULT_REFUSED;
  std::vector<BYTE> relay;
  if (m.dwLength <= CCMAIN_REQUEST_ROOM)
    relay = CCMAIN_SetupToRelay(std::span<const BYTE>(m.abRequest + CCMAIN_NB_HEADER_ROOM, m.dwLength));
  std::vector<BYTE> answer;
  const char* why = "";
  if (relay.empty()) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_CreateSession: a session setup of %u bytes is not relayed.\n", m.dwLength);
  } else if (s <= 0 || !CCMAIN_NBSendBlockOnReceive(s, relay, &answer)) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_CreateSession: can not send to domain server.\n");
  } else if ((result = CCMAIN_ParseSetupAnswer(answer, &why)) != CCMAIN_RESULT_ACCEPTED) {
    EVENT_LOG_TRACE(18, CIFS, "%s", answer.size() < 4 + 32 ? "CCMAIN_CreateSession: bad response.\n"
                                                           : "CCMAIN_Connect: bad session set up response.\n");
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_CreateSession: %s.\n", why);
  }
  Update(m.qwSessionId, [&](CCMAIN_SESSION_INFO_def& r) {
    r.dwResult = result;
    r.dwActivityTime = Now();
    if (result == CCMAIN_RESULT_ACCEPTED) r.dwSetupTime = r.dwActivityTime;
  });
  CCMAIN_SignalCIFS();
  return 1;
}

int CCMAIN_CloseSession(const CCMAIN_MESSAGE_def& m) {
  std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
  CCMAIN_SESSION_INFO_def* r = FindById(m.qwSessionId);
  if (!r && !m.qwSessionId) r = FindByConnection(m.iConnection);
  if (!r) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_CloseSession: can not find session.\n");
    return 0;
  }
  FreeRecord(*r, CCMAIN_STATE_CLOSED);
  return 1;
}

int CCMAIN_CheckZombies(void) {
  const DWORD now = Now();
  {
    std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
    for (CCMAIN_SESSION_INFO_def& r : CCMAIN_sSessionInfoMemoryPool) {
      if (!r.flInUse) continue;
      if (r.dwState == CCMAIN_STATE_EXPIRED || (now > r.dwActivityTime && now - r.dwActivityTime > CCMAIN_IDLE_LIMIT_S))
        FreeRecord(r, CCMAIN_STATE_EXPIRED);
    }
  }
  ++CCMAIN_dwDeadSessionChecks;
  return 1;
}

int CCMAIN_Dispatch(const CCMAIN_MESSAGE_def& m) {
  switch (m.dwCommand) {
    case CCMAIN_CMD_CONNECT:
      return CCMAIN_Connect(m);
    case CCMAIN_CMD_CREATE_SESSION:
      return CCMAIN_CreateSession(m);
    case CCMAIN_CMD_CLOSE_SESSION:
      return CCMAIN_CloseSession(m);
    case CCMAIN_CMD_CHECK_ZOMBIES:
      return CCMAIN_CheckZombies();
    default:
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Dispatch: can not dispatch %u \n", m.dwCommand);
      return 0;
  }
}

void CCMAIN_Cyclic(void*) {
  MSGQ_def* q = CCMAIN_MSGQ;
  for (;;) {
    auto* m = static_cast<CCMAIN_MESSAGE_def*>(MSGQ_S_GetMessage(q, 1));
    if (!m) continue;
    const DWORD command = m->dwCommand;
    if (command == kStopCommand) {
      MSGQ_S_FreeMessage(q, m);
      return;
    }
    if (!CCMAIN_Dispatch(*m)) EVENT_LOG_TRACE(18, CIFS, "CCMAIN_Cyclic: command activation failed %u \n", command);
    MSGQ_S_FreeMessage(q, m);
  }
}

// A connection the SMB component forgets takes its record along.
void CCMAIN_ConnectionEnd(int iSocket, uint64_t qwSessionId) {
  if (qwSessionId) CCMAIN_S_CloseSession(iSocket, qwSessionId);
}

}  // namespace

// ------------------------------------------------------------ parsing

size_t CCMAIN_FrameLength(std::span<const BYTE> b) {
  if (b.size() < 4) return 0;
  return 4 + ((static_cast<size_t>(b[1] & 1) << 16) | (static_cast<size_t>(b[2]) << 8) | b[3]);
}

CCMAIN_NB_ANSWER_def CCMAIN_ParseSessionAnswer(std::span<const BYTE> f, DWORD* pdwAddress, WORD* pwPort) {
  if (f.size() < 4 || CCMAIN_FrameLength(f) != f.size()) return CCMAIN_NB_UNKNOWN;
  switch (f[0]) {
    case 0x82:
      return CCMAIN_NB_POSITIVE;
    case 0x83:
      return CCMAIN_NB_NEGATIVE;
    case 0x84: {
      if (f.size() != 10) return CCMAIN_NB_UNKNOWN;
      DWORD address;
      memcpy(&address, f.data() + 4, 4);
      const WORD port = static_cast<WORD>(f[8] << 8 | f[9]);
      if (!address || !port) return CCMAIN_NB_UNKNOWN;
      if (pdwAddress) *pdwAddress = address;
      if (pwPort) *pwPort = port;
      return CCMAIN_NB_RETARGET;
    }
    default:
      return CCMAIN_NB_UNKNOWN;
  }
}

namespace {
// The SMB message of a session-message frame with the command; null and
// the reason when it is not one.
const BYTE* SmbOf(std::span<const BYTE> f, BYTE bCommand, const char** ppszWhy) {
  const char* dummy;
  const char** why = ppszWhy ? ppszWhy : &dummy;
  if (f.size() < 4 + 32 || CCMAIN_FrameLength(f) != f.size() || f[0] != 0x00) return *why = "not an SMB message", nullptr;
  const BYTE* m = f.data() + 4;
  if (m[0] != 0xFF || m[1] != 'S' || m[2] != 'M' || m[3] != 'B') return *why = "not an SMB1 message", nullptr;
  if (m[4] != bCommand) return *why = "an answer to another command", nullptr;
  if (m[5] || m[6] || m[7] || m[8]) return *why = "an error status", nullptr;
  return m;
}
}  // namespace

int CCMAIN_ParseNegotiateAnswer(std::span<const BYTE> f, BYTE abChallenge[CCMAIN_CHALLENGE_ROOM],
                                const char** ppszWhy) {
  const char* dummy;
  const char** why = ppszWhy ? ppszWhy : &dummy;
  const BYTE* m = SmbOf(f, 0x72, why);
  if (!m) return 0;
  const size_t n = f.size() - 4;
  if (n < 33 || m[32] != 17) return *why = "not an NT LM 0.12 answer", 0;
  const size_t bytesAt = 33 + 34 + 2;
  if (n < bytesAt) return *why = "a short answer", 0;
  if ((m[33] | m[34] << 8) == 0xFFFF) return *why = "no dialect accepted", 0;
  const BYTE keyLength = m[33 + 33];
  const size_t byteCount = m[33 + 34] | m[33 + 35] << 8;
  if (keyLength != CCMAIN_CHALLENGE_ROOM) return *why = "a challenge that is not 8 bytes long", 0;
  if (byteCount < keyLength || bytesAt + byteCount > n) return *why = "a challenge beyond the answer", 0;
  memcpy(abChallenge, m + bytesAt, CCMAIN_CHALLENGE_ROOM);
  return 1;
}

int CCMAIN_ParseSetupAnswer(std::span<const BYTE> f, const char** ppszWhy) {
  const char* dummy;
  const char** why = ppszWhy ? ppszWhy : &dummy;
  const BYTE* m = SmbOf(f, 0x73, why);
  if (!m) return CCMAIN_RESULT_REFUSED;
  const size_t n = f.size() - 4;
  if (n < 33 + 6 || m[32] < 3) return *why = "a short answer", CCMAIN_RESULT_REFUSED;
  const WORD action = static_cast<WORD>(m[33 + 4] | m[33 + 5] << 8);
  if (action & 1) return *why = "the user was logged on as a guest", CCMAIN_RESULT_REFUSED;
  return CCMAIN_RESULT_ACCEPTED;
}

std::vector<BYTE> CCMAIN_SetupToRelay(std::span<const BYTE> smb) {
  // Header 32, word count, 13 words, byte count.
  if (smb.size() < 61 || smb[32] != 13) return {};
  const size_t byteCount = smb[59] | smb[60] << 8;
  const size_t own = 61 + byteCount;
  if (own > smb.size()) return {};
  std::vector<BYTE> f = {0, 0, static_cast<BYTE>(own >> 8), static_cast<BYTE>(own)};
  f.insert(f.end(), smb.begin(), smb.begin() + static_cast<std::ptrdiff_t>(own));
  f[4 + 11] &= static_cast<BYTE>(~0x08);  // extended security off
  f[4 + 33] = 0xFF;                       // no chained command
  f[4 + 35] = 0;                          // nor its offset
  f[4 + 36] = 0;
  return f;
}

int CCMAIN_NBSendBlockOnReceive(int iSocket, std::span<const BYTE> message, std::vector<BYTE>* pAnswer) {
  BYTE buffer[CCMAIN_RECEIVE_BUFFER];
  size_t got = 0;
  int resends = 0, emptyReads = 0;
  pAnswer->clear();
  if (!SendAll(iSocket, message)) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: can not send.\n");
    return 0;
  }
  for (;;) {
    pollfd p{iSocket, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(g_dwWaitMs.load()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: select failed.\n");
      return 0;
    }
    if (ready == 0) {
      if (++resends > CCMAIN_MAX_RESENDS) {
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: out of retries.\n");
        return 0;
      }
      // Nothing yet: the request again; a part of an answer: wait on.
      if (got == 0 && !SendAll(iSocket, message)) {
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: can not send.\n");
        return 0;
      }
      continue;
    }
    const ssize_t n = recv(iSocket, buffer + got, sizeof buffer - got, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: receive.\n");
      return 0;
    }
    if (n == 0) {
      if (++emptyReads >= CCMAIN_MAX_EMPTY_READS) {
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: out of retries.\n");
        return 0;
      }
      continue;
    }
    got += static_cast<size_t>(n);
    for (;;) {
      const size_t frame = CCMAIN_FrameLength(std::span<const BYTE>(buffer, got));
      if (!frame) break;
      if (frame > sizeof buffer) {
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: an answer of %zu bytes is beyond the %u-byte buffer.\n",
                        frame, CCMAIN_RECEIVE_BUFFER);
        return 0;
      }
      if (got < frame) break;
      if (buffer[0] != 0x85) {
        pAnswer->assign(buffer, buffer + frame);
        return 1;
      }
      // A keep-alive: dropped, counted against the empty reads.
      memmove(buffer, buffer + frame, got - frame);
      got -= frame;
      if (++emptyReads >= CCMAIN_MAX_EMPTY_READS) {
        EVENT_LOG_TRACE(18, CIFS, "CCMAIN_NBSendBlockOnReceive: out of retries.\n");
        return 0;
      }
    }
  }
}

// ------------------------------------------------------------ operations

int CCMAIN_S_PassThroughServer(std::string* psServer, uint16_t* pwPort) {
  DWORD type = 0;
  std::string text;
  std::string server;
  if (ml_RegReadLocalMachineValue(INIT_SERVER_KEY, CCMAIN_PASS_THROUGH_SERVER_VALUE, &type, &text) && type == REG_SZ)
    server.assign(text.c_str());
  while (!server.empty() && isspace(static_cast<unsigned char>(server.back()))) server.pop_back();
  while (!server.empty() && isspace(static_cast<unsigned char>(server.front()))) server.erase(0, 1);
  uint16_t port = CCMAIN_PASS_THROUGH_DEFAULT_PORT;
  if (ml_RegReadLocalMachineValue(INIT_SERVER_KEY, CCMAIN_PASS_THROUGH_PORT_VALUE, &type, &text)) {
    long value = -1;
    if (type == REG_DWORD && text.size() >= 4) {
      DWORD d;
      memcpy(&d, text.data(), 4);
      value = static_cast<long>(d);
    } else if (type == REG_SZ) {
      char* end = nullptr;
      const std::string t(text.c_str());
      value = strtol(t.c_str(), &end, 10);
      if (t.empty() || (end && *end)) value = -1;
    }
    if (value >= 1 && value <= 65535)
      port = static_cast<uint16_t>(value);
    else
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN: the %s setting is not a port; %u is used.\n", CCMAIN_PASS_THROUGH_PORT_VALUE,
                      CCMAIN_PASS_THROUGH_DEFAULT_PORT);
  }
  if (psServer) *psServer = server;
  if (pwPort) *pwPort = port;
  return server.empty() ? 0 : 1;
}

void CCMAIN_S_SetRelayWaitMs(DWORD dwMs) { g_dwWaitMs = dwMs ? dwMs : CCMAIN_WAIT_MS; }

int CCMAIN_S_StartRelay(void) {
  std::lock_guard<std::mutex> l(g_startLock);
  if (g_hThread) return 1;
  if (!CCMAIN_MSGQ) {
    MSGQ_def* q = MSGQ_S_Init() ? MSGQ_S_Create(CCMAIN_QUEUE_NAME, sizeof(CCMAIN_MESSAGE_def), CCMAIN_QUEUE_INITIAL,
                                                 CCMAIN_QUEUE_GROWTH, CCMAIN_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                                                 CCMAIN_QUEUE_ALERT)
                                : nullptr;
    if (!q) {
      EVENT_LOG_TRACE(18, CIFS, "CCMAIN_S_Init: Could not create CCMAIN_MSGQ.\n");
      return 0;
    }
    CCMAIN_MSGQ = q;
  }
  if (sUDPsock < 0) sUDPsock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  g_hThread = QUELM_WIN_CreateThread(CCMAIN_THREAD_NAME, CCMAIN_Cyclic, CCMAIN_THREAD_STACK, nullptr,
                                     THREAD_PRIORITY_ABOVE_NORMAL);
  if (!g_hThread) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_S_Init: Could not create the CCMAIN cyclic process.\n");
    return 0;
  }
  SMB_S_SetConnectionEnd(CCMAIN_ConnectionEnd);
  return 1;
}

int CCMAIN_S_RelayRunning(void) {
  std::lock_guard<std::mutex> l(g_startLock);
  return g_hThread ? 1 : 0;
}

void CCMAIN_S_StopRelay(void) {
  std::lock_guard<std::mutex> l(g_startLock);
  if (!g_hThread) return;
  SMB_S_SetConnectionEnd(nullptr);
  MSGQ_def* q = CCMAIN_MSGQ;
  auto* m = static_cast<CCMAIN_MESSAGE_def*>(MSGQ_S_WaitForChunk(q));
  m->dwCommand = kStopCommand;
  MSGQ_S_PostUrgentMessage(q, m, 0);
  WaitForSingleObject(g_hThread, INFINITE);
  CloseHandle(g_hThread);
  g_hThread = nullptr;
  {
    std::lock_guard<std::mutex> r(CCMAIN_ProtectionSemaphore);
    for (CCMAIN_SESSION_INFO_def& s : CCMAIN_sSessionInfoMemoryPool)
      if (s.flInUse) FreeRecord(s, CCMAIN_STATE_CLOSED);
  }
  // Messages left in the queue are dropped with the records they named.
  while (void* left = MSGQ_S_GetMessage(q, 0)) MSGQ_S_FreeMessage(q, left);
  if (sUDPsock >= 0) close(sUDPsock);
  sUDPsock = -1;
}

uint64_t CCMAIN_S_Connect(int iConnection, const char* pszClientName, DWORD dwClientAddress, const BYTE* pRequest,
                          DWORD dwLength) {
  CCMAIN_MESSAGE_def* m = TakeMessage("CCMAIN_S_Connect");
  if (!m) return 0;
  uint64_t id = 0, oldId = 0;
  {
    std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
    if (CCMAIN_SESSION_INFO_def* old = FindByConnection(iConnection)) {
      // A challenge that waits for this connection is its answer.
      if (old->dwResult == CCMAIN_RESULT_CHALLENGE) {
        MSGQ_S_FreeMessage(CCMAIN_MSGQ, m);
        return old->qwSessionId;
      }
      // Closed below; until then it no longer answers for the connection.
      oldId = old->qwSessionId;
      old->iConnection = -1;
    }
    if (CCMAIN_SESSION_INFO_def* r = TakeRecord()) {
      id = CCMAIN_qwNextSessionKey++;
      r->qwSessionId = id;
      r->dwState = CCMAIN_STATE_CREATED;
      r->dwResult = CCMAIN_RESULT_PENDING;
      r->iConnection = iConnection;
      r->dwActivityTime = Now();
    }
  }
  if (oldId) CCMAIN_S_CloseSession(-1, oldId);
  if (!id) {
    MSGQ_S_FreeMessage(CCMAIN_MSGQ, m);
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_S_Connect: can not allocate info struct.\n");
    return 0;
  }
  m->dwCommand = CCMAIN_CMD_CONNECT;
  m->iConnection = iConnection;
  snprintf(m->szClientName, sizeof m->szClientName, "%s", pszClientName ? pszClientName : "");
  m->dwClientAddress = dwClientAddress;
  CopyRequest(m->abRequest, pRequest, dwLength);
  m->dwLength = pRequest ? dwLength : 0;
  m->qwSessionId = id;
  if (!Post(m, "CCMAIN_S_Connect")) {
    CCMAIN_S_CloseSession(iConnection, id);
    return 0;
  }
  return id;
}

int CCMAIN_S_CreateSession(int iConnection, uint64_t qwSessionId, const BYTE* pRequest, DWORD dwLength) {
  {
    std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
    CCMAIN_SESSION_INFO_def* r = FindById(qwSessionId);
    if (!r || r->iConnection != iConnection) return 0;
    // The relay's verdict is awaited from now on.
    r->dwResult = CCMAIN_RESULT_PENDING;
  }
  CCMAIN_MESSAGE_def* m = TakeMessage("CCMAIN_S_CreateSession");
  if (!m) return 0;
  m->dwCommand = CCMAIN_CMD_CREATE_SESSION;
  m->iConnection = iConnection;
  m->qwSessionId = qwSessionId;
  CopyRequest(m->abRequest, pRequest, dwLength);
  m->dwLength = pRequest ? dwLength : 0;
  if (Post(m, "CCMAIN_S_CreateSession")) return 1;
  Update(qwSessionId, [](CCMAIN_SESSION_INFO_def& r) { r.dwResult = CCMAIN_RESULT_REFUSED; });
  return 0;
}

int CCMAIN_S_CloseSession(int iConnection, uint64_t qwSessionId) {
  CCMAIN_MESSAGE_def* m = TakeMessage("CCMAIN_S_CloseSession");
  if (!m) return 0;
  m->dwCommand = CCMAIN_CMD_CLOSE_SESSION;
  m->iConnection = iConnection;
  m->qwSessionId = qwSessionId;
  return Post(m, "CCMAIN_S_CloseSession");
}

int CCMAIN_S_CheckZombies(void) {
  CCMAIN_MESSAGE_def* m = TakeMessage("CCMAIN_S_CheckZombies");
  if (!m) return 0;
  m->dwCommand = CCMAIN_CMD_CHECK_ZOMBIES;
  return Post(m, "CCMAIN_S_CheckZombies");
}

int CCMAIN_S_CheckIfSet(uint64_t qwSessionId) {
  std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
  CCMAIN_SESSION_INFO_def* r = FindById(qwSessionId);
  if (!r) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_S_CheckForResponse: can not find session.\n");
    return 0;
  }
  return r->dwResult != CCMAIN_RESULT_PENDING ? 1 : 0;
}

int CCMAIN_S_CheckForResponse(uint64_t qwSessionId, BYTE* pRequest, DWORD* pdwRequestLength, BYTE* pChallenge,
                              DWORD* pdwChallengeLength) {
  std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
  CCMAIN_SESSION_INFO_def* r = FindById(qwSessionId);
  if (!r) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_S_CheckForResponse: can not find session.\n");
    return CCMAIN_RESULT_UNKNOWN;
  }
  const DWORD result = r->dwResult;
  const bool negotiate = result >= CCMAIN_RESULT_NO_CONNECTION && result <= CCMAIN_RESULT_NO_CHALLENGE;
  const bool setup = result == CCMAIN_RESULT_REFUSED || result == CCMAIN_RESULT_ACCEPTED;
  if (negotiate || setup) {
    const BYTE* saved = (negotiate ? r->abNegotiate : r->abSetup) + CCMAIN_NB_HEADER_ROOM;
    const DWORD length = std::min<DWORD>(negotiate ? r->dwNegotiateLength : r->dwSetupLength, CCMAIN_REQUEST_ROOM);
    if (pRequest) memcpy(pRequest, saved, length);
    if (pdwRequestLength) *pdwRequestLength = length;
  }
  if (result == CCMAIN_RESULT_CHALLENGE) {
    const DWORD length = std::min<DWORD>(r->dwChallengeLength, CCMAIN_CHALLENGE_ROOM);
    if (pChallenge) memcpy(pChallenge, r->abChallenge, length);
    if (pdwChallengeLength) *pdwChallengeLength = length;
    r->dwResult = CCMAIN_RESULT_PENDING;
  }
  return static_cast<int>(result);
}

int CCMAIN_S_GetSessionAuthStatus(uint64_t qwSessionId) {
  std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
  CCMAIN_SESSION_INFO_def* r = FindById(qwSessionId);
  if (!r) {
    EVENT_LOG_TRACE(18, CIFS, "CCMAIN_S_GetSessionAuthStatus: can not find session.\n");
    return CCMAIN_RESULT_UNKNOWN;
  }
  return static_cast<int>(r->dwResult);
}

DWORD CCMAIN_S_SessionCount(void) {
  std::lock_guard<std::mutex> l(CCMAIN_ProtectionSemaphore);
  DWORD n = 0;
  for (const CCMAIN_SESSION_INFO_def& r : CCMAIN_sSessionInfoMemoryPool) n += r.flInUse ? 1 : 0;
  return n;
}
