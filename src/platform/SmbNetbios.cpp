// The SMB server component's socket layer: the session listener and the
// batch routine that serves one request of a connection, the wake-up
// datagram socket, the socket table's logon extras, and the NetBIOS name
// (UDP 137) and datagram (UDP 138) services with the host announcements.
#include "platform/SmbInternal.h"
#include "platform/SmbServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace smbi;

namespace {

// The sockets the component opened and their ports (under g_lock).
std::map<int, uint16_t> g_sockPorts;
// It is -1 unless nbdd_main is serving. nb_AnnounceHost reads it and sends while holding g_lock,
// and nbdd_main clears it under the same lock before closing the socket.
int g_dgramFd = -1;  // the datagram service's socket, for announcements (under g_lock)

// The service loops look at this flag between waits of 100 or 200 ms, so a stop needs no signal
// and no closing of a socket from another thread.
Relaxed<int> g_stop{0};
Published<int> g_running{0};
// The port really bound, in host order, and 0 while the service is not bound. With a configured
// port of 0 the kernel chooses one, so the configuration alone cannot tell it.
Relaxed<uint16_t> g_namePort{0};
Relaxed<uint16_t> g_dgramPort{0};
// 1 while the name service answers, -1 after its port could not be bound, 0 before the start and
// after a normal end.
Relaxed<int> g_nameState{0};
// The step in the announcement schedule. It stops rising at 4, and it also goes out as the update
// count of the announcement.
Relaxed<int> g_announcements{0};
// Set once nb_InitComponent has the identity: the services wait for it.
Published<int> g_initialised{0};

// The budget for one whole reply. The deadline is taken once before the first send, so a client
// that drains its socket slowly does not earn a new wait with each piece.
constexpr int kSendWaitMs = 10000;

uint32_t Address(uint32_t* pBroadcast) {
  SMB_HOST_HOOKS_def h;
  {
    std::lock_guard<std::mutex> l(g_lock);
    h = g_hooks;
  }
  uint32_t a = htonl(INADDR_LOOPBACK), b = htonl(INADDR_BROADCAST);
  if (h.pfnGetIPAddr) h.pfnGetIPAddr(giAdapter, &a, &b);
  if (pBroadcast) *pBroadcast = b;
  return a;
}

// Asks the kernel rather than the configuration, since a bind to port 0 ends on a port of the
// kernel's choice. The result is in host order; 0 means that the socket has no readable address.
uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// Takes the address in network order but the port in host order. The socket is a blocking one, so
// the senders and receivers in the service loops pass MSG_DONTWAIT themselves. On failure nothing
// stays open and the result is -1.
int BindUdp(uint32_t addr, uint16_t port, bool broadcast) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Client sockets are non-blocking, so one send may take just part of a reply; the loop goes on
// from the bytes done and polls while the socket buffer is full. False means a broken connection
// or a spent deadline, in which case part of the reply may already be out.
bool SendAll(int fd, const std::vector<uint8_t>& v) {
  size_t done = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendWaitMs);
  while (done < v.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error. Without it the default
    // action of SIGPIPE would end the process.
    ssize_t n = send(fd, v.data() + done, v.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, static_cast<int>(left.count()));
      continue;
    }
    return false;
  }
  return true;
}

// Sends what a request produced; 0 when the connection must close.
int Finish(int fd, int rc, const std::vector<uint8_t>& out) {
  // The output goes out even when rc is 0, so a negative session response still reaches the client
  // before the close. A failed send overrides rc, because the stream can no longer be kept in
  // step.
  if (!out.empty() && !SendAll(fd, out)) {
    Log("smb_Batch: Closing a socket after writing to a closed socket at client's side.\n");
    return 0;
  }
  return rc;
}

}  // namespace

// Starts the component afresh: connections left from an earlier run are released, then the host
// loads its shares and its name. A hook that answers non-zero ends this with 0 and leaves
// g_initialised as it was, so waiting services keep waiting.
int nb_InitComponent(void) {
  std::vector<std::unique_ptr<Conn>> old;
  SMB_HOST_HOOKS_def h;
  {
    std::lock_guard<std::mutex> l(g_lock);
    // The entries are moved out first and released after the lock is gone, because ReleaseConn
    // takes g_lock itself and calls the host's callbacks.
    for (auto& [fd, c] : g_conns) old.push_back(std::move(c));
    g_conns.clear();
    h = g_hooks;
  }
  for (auto& c : old) ReleaseConn(*c);
  if (h.pfnInitShareTable && h.pfnInitShareTable() != 0) return 0;
  if (h.pfnGetHostName && h.pfnGetHostName() != 0) return 0;
  g_initialised = 1;
  return 1;
}

// On failure *piFailed tells which socket it was, 1 for the datagram socket and 2 for the
// listener, and both outputs stay -1. On success *piFailed is not written.
int nb_OpenSmbSockets(int* piDatagramFd, int* piListenFd, int* piFailed) {
  *piDatagramFd = *piListenFd = -1;
  uint32_t addr = Address(nullptr);
  int d = BindUdp(addr, 0, false);
  if (d < 0) {
    *piFailed = 1;
    return 0;
  }
  // The listener is non-blocking, so an accept for a client that has already gone returns at once
  // instead of stalling the SMB thread.
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(SMB_sPorts.wSessionPort);
  // Lets the listener bind again after a restart while old connections on the port are still in
  // TIME_WAIT.
  if (l >= 0) setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l < 0 || bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 50) != 0) {
    if (l >= 0) close(l);
    close(d);
    *piFailed = 2;
    return 0;
  }
  // The port table gets its entries after both sockets are ready, so the failure paths above have
  // nothing to take back.
  std::lock_guard<std::mutex> lk(g_lock);
  g_sockPorts[d] = BoundPort(d);
  g_sockPorts[l] = BoundPort(l);
  *piDatagramFd = d;
  *piListenFd = l;
  return 1;
}

// Drops the port entry alone; the descriptor itself stays open and remains the caller's to close.
void nb_ForgetSocket(int iSocket) {
  std::lock_guard<std::mutex> l(g_lock);
  g_sockPorts.erase(iSocket);
}

uint16_t nb_GetSockPortFromDB(int iSocket) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_sockPorts.find(iSocket);
  return it == g_sockPorts.end() ? 0 : it->second;
}

// Returns a non-blocking descriptor, as smb_Batch and SendAll expect, or -1. The connection record
// is made before the return, and SMB_S_NewConnection releases a record still stored under the same
// descriptor number. The client address is in network order.
int nb_Accept(int iListenFd, uint32_t* pdwClientAddress) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int fd = accept4(iListenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  // Requests and replies alternate on this socket, so holding back small replies to merge them
  // would just add delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (pdwClientAddress) *pdwClientAddress = sa.sin_addr.s_addr;
  SMB_S_NewConnection(fd, sa.sin_addr.s_addr);
  return fd;
}

// Serves at most one frame per call. The result 1 keeps the connection, also when the frame is
// still incomplete, and 0 asks the caller to close it. Bytes of an incomplete frame wait in c->rx
// for the next call.
int smb_Batch(int iSocket, uint32_t dwClientAddress, char* pszClientName) {
  Conn* c = FindConn(iSocket);
  if (!c) {
    SMB_S_NewConnection(iSocket, dwClientAddress);
    c = FindConn(iSocket);
  }
  // Read exactly one frame, so that a next request stays in the socket and
  // the wait sees it.
  size_t want = 4;
  // A header left by an earlier call gives the length again. It has 17 bits, the top one in the
  // low bit of the second byte: 00 00 00 2F makes want 4 + 47 = 51, and 00 01 00 00 makes it 4 +
  // 65536. The other flag bits were checked when the header became complete.
  if (c->rx.size() >= 4) want = 4 + ((static_cast<size_t>(c->rx[1] & 1) << 16) | (c->rx[2] << 8) | c->rx[3]);
  for (;;) {
    size_t have = c->rx.size();
    // The buffer is grown for recv and cut back to what arrived, on the error path too, so that
    // rx.size() stays the number of bytes really received.
    c->rx.resize(want);
    ssize_t n = recv(iSocket, c->rx.data() + have, want - have, 0);
    if (n <= 0) {
      c->rx.resize(have);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 1;
      Log(n == 0 ? "smb_Batch: reading from a closed socket.\n"
                 : "smb_Batch: errors in reading from socket, or reading 0 data.\n");
      return 0;
    }
    c->rx.resize(have + static_cast<size_t>(n));
    if (c->rx.size() < want) return 1;
    // The header has just become complete, so the length of the body is now known. A frame without
    // a body, such as the keep-alive 85 00 00 00, is whole at 4 bytes and goes on to processing.
    if (want == 4) {
      want = 4 + ((static_cast<size_t>(c->rx[1] & 1) << 16) | (c->rx[2] << 8) | c->rx[3]);
      if (c->rx[1] & 0xFE) {
        Log("smb_Batch: bad NetBIOS frame flags 0x%x, closing the connection\n", c->rx[1]);
        return 0;
      }
      if (want > 4) continue;
    }
    break;
  }
  std::vector<uint8_t> frame;
  // Taking the bytes out leaves c->rx empty before the request runs, so the next call begins with
  // a new header.
  frame.swap(c->rx);
  std::vector<uint8_t> out;
  int rc = ProcessFrame(*c, frame, false, &out);
  // Copied after the processing, since it is the session request in this very frame that may set
  // the name. The caller's buffer must hold SMB_NAME_SIZE bytes.
  if (pszClientName) snprintf(pszClientName, SMB_NAME_SIZE, "%s", c->clientName);
  return Finish(iSocket, rc, out);
}

// Runs a parked frame again with the resumed flag set. A connection that is gone or has nothing
// parked gives 1, as there is nothing to close for.
int SMB_S_ResumeParked(int iSocket) {
  Conn* c = FindConn(iSocket);
  if (!c || c->parked.empty()) return 1;
  std::vector<uint8_t> frame;
  // The frame leaves c->parked first, because ProcessFrame may park it again and would then assign
  // to the very buffer it is reading from.
  frame.swap(c->parked);
  std::vector<uint8_t> out;
  int rc = ProcessFrame(*c, frame, true, &out);
  return Finish(iSocket, rc, out);
}

// Tells whether the peer is gone: no record, a closed descriptor, an end of stream or a hard error
// give 1. Waiting data and a merely quiet socket give 0. MSG_PEEK leaves the byte in place for
// smb_Batch.
int nb_IsConnectionEmpty(int iSocket) {
  if (!FindConn(iSocket)) return 1;
  if (fcntl(iSocket, F_GETFD) == -1) return 1;
  char b;
  ssize_t n = recv(iSocket, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? 1 : 0;
}

// The record leaves the table before its release, so no other thread can find it half released.
// The socket itself is not closed here.
void nb_ClearConnection(int iSocket) {
  std::unique_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_conns.find(iSocket);
    if (it == g_conns.end()) return;
    c = std::move(it->second);
    g_conns.erase(it);
  }
  ReleaseConn(*c);
}

void nb_ReleaseSocketTable(void) {
  std::vector<std::unique_ptr<Conn>> old;
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (auto& [fd, c] : g_conns) old.push_back(std::move(c));
    g_conns.clear();
  }
  for (auto& c : old) ReleaseConn(*c);
}

// ------------------------------------------------------------ logon extras

uint64_t nb_getSessionID(int iSocket) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_conns.find(iSocket);
  // 0 stands both for an unknown socket and for a connection whose id has not been set.
  return it == g_conns.end() ? 0 : it->second->qwSessionId;
}

uint64_t nb_SetSessionID(int iSocket, uint64_t qwId) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_conns.find(iSocket);
  if (it == g_conns.end()) return 0;
  return it->second->qwSessionId = qwId;
}

// Copies up to the terminator but at most SMB_USER_NAME_SIZE / 2 - 1 units, so a string without a
// terminator ends there. A null pointer gives an empty string.
static std::u16string NB_Bounded(const char16_t* p) {
  std::u16string s;
  if (!p) return s;
  for (size_t i = 0; i < SMB_USER_NAME_SIZE / 2 - 1 && p[i]; ++i) s.push_back(p[i]);
  return s;
}

// The flag and both names change under one lock, so nb_getSessionAuthorizedByID cannot see the
// flag of one logon with the names of another. The result is the session id, 0 when the socket is
// unknown.
uint64_t nb_setSessionAuthorizedByID(int iSocket, int flAuthorised, const char16_t* pszUser,
                                     const char16_t* pszDomain) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_conns.find(iSocket);
  if (it == g_conns.end()) return 0;
  it->second->flAuthorised = flAuthorised;
  it->second->sUser = NB_Bounded(pszUser);
  it->second->sDomain = NB_Bounded(pszDomain);
  return it->second->qwSessionId;
}

// For an unknown socket the outputs keep what the caller had in them, so the caller must set them
// beforehand or test the result.
uint64_t nb_getSessionAuthorizedByID(int iSocket, int* pflAuthorised, std::u16string* psUser,
                                     std::u16string* psDomain) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_conns.find(iSocket);
  if (it == g_conns.end()) return 0;
  if (pflAuthorised) *pflAuthorised = it->second->flAuthorised;
  if (psUser) *psUser = it->second->sUser;
  if (psDomain) *psDomain = it->second->sDomain;
  return it->second->qwSessionId;
}

// ------------------------------------------------------------ announcements

std::vector<uint8_t> nb_BuildHostAnnouncement(void) {
  // The packet is built from the inside out: the announcement, then an SMB transaction that writes
  // it to the browse mailslot, then the NetBIOS datagram header around both.
  std::string name = SMB_S_NetbiosName(), domain = SMB_S_Domain(), comment = Comment();
  uint32_t bcast = 0;
  uint32_t addr = Address(&bcast);
  std::vector<uint8_t> ann;  // the browser's host announcement
  ann.push_back(1);          // HostAnnouncement
  ann.push_back(static_cast<uint8_t>(g_announcements.load()));
  // The interval in milliseconds, low byte first: 1 minute is 60000 = 0xEA60 and goes out as 60 EA
  // 00 00. Peeking does not advance the schedule.
  uint32_t period = static_cast<uint32_t>(nb_PeekAnnouncementMinutes()) * 60000u;
  for (int i = 0; i < 4; ++i) ann.push_back(static_cast<uint8_t>(period >> (8 * i)));
  uint8_t sn[16] = {};
  memcpy(sn, name.data(), std::min<size_t>(name.size(), 15));
  ann.insert(ann.end(), sn, sn + 16);
  ann.push_back(static_cast<uint8_t>(gNqVersionMajor.load()));
  ann.push_back(static_cast<uint8_t>(gNqVersionMinor.load()));
  uint32_t type = gServerType.load();
  for (int i = 0; i < 4; ++i) ann.push_back(static_cast<uint8_t>(type >> (8 * i)));
  ann.push_back(15);  // browser protocol 15.1
  ann.push_back(1);
  ann.push_back(0x55);
  ann.push_back(0xAA);
  ann.insert(ann.end(), comment.begin(), comment.end());
  ann.push_back(0);

  static const char kSlot[] = "\\MAILSLOT\\BROWSE";
  std::vector<uint8_t> smb = {0xFF, 'S', 'M', 'B', 0x25};
  smb.resize(32, 0);
  // The fourteen fixed words and three setup words. With the 17 bytes of the slot name this puts
  // the byte area at 32 + 1 + 34 + 2 = 69 and the announcement at 69 + 17 = 86, counted from the
  // SMB header.
  const size_t wc = 17;
  const size_t bytesStart = 32 + 1 + 2 * wc + 2;
  const size_t dataOff = bytesStart + sizeof kSlot;
  smb.push_back(wc);
  auto w16 = [&](uint16_t v) {
    smb.push_back(static_cast<uint8_t>(v));
    smb.push_back(static_cast<uint8_t>(v >> 8));
  };
  w16(0);                                            // total parameters
  w16(static_cast<uint16_t>(ann.size()));            // total data
  w16(0), w16(0);                                    // max parameters, max data
  smb.push_back(0), smb.push_back(0);                // max setup, reserved
  w16(0);                                            // flags
  w16(0), w16(0);                                    // timeout
  w16(0);                                            // reserved
  w16(0);                                            // parameter count
  w16(static_cast<uint16_t>(dataOff));               // parameter offset
  w16(static_cast<uint16_t>(ann.size()));            // data count
  w16(static_cast<uint16_t>(dataOff));               // data offset
  smb.push_back(3), smb.push_back(0);                // setup count, reserved
  w16(1), w16(1), w16(2);                            // mailslot write, priority, class
  w16(static_cast<uint16_t>(sizeof kSlot + ann.size()));
  smb.insert(smb.end(), kSlot, kSlot + sizeof kSlot);
  smb.insert(smb.end(), ann.begin(), ann.end());

  std::vector<uint8_t> d = {0x11, 0x02, 0, 0};       // direct group datagram, first fragment, B node
  static Relaxed<uint16_t> id{1};
  uint16_t dgmId = id++;
  d[2] = static_cast<uint8_t>(dgmId >> 8);
  d[3] = static_cast<uint8_t>(dgmId);
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
  d.insert(d.end(), a, a + 4);
  // Replies belong to the port the datagram service is bound to; 138 stands in while it is not
  // bound.
  uint16_t port = g_dgramPort ? g_dgramPort.load() : 138;
  d.push_back(static_cast<uint8_t>(port >> 8));
  d.push_back(static_cast<uint8_t>(port));
  size_t lenAt = d.size();
  d.push_back(0), d.push_back(0);                    // length, below
  d.push_back(0), d.push_back(0);                    // packet offset
  uint8_t src[34], dst[34];
  nb_EncodeName(name.c_str(), 0x00, src);
  nb_EncodeName(domain.c_str(), 0x1D, dst);
  d.insert(d.end(), src, src + 34);
  d.insert(d.end(), dst, dst + 34);
  d.insert(d.end(), smb.begin(), smb.end());
  // The length leaves out the 14 bytes up to and including the packet offset, and so counts the
  // two encoded names and the SMB message. It is stored high byte first, unlike the SMB fields.
  size_t len = d.size() - 14;
  d[lenAt] = static_cast<uint8_t>(len >> 8);
  d[lenAt + 1] = static_cast<uint8_t>(len);
  return d;
}

// Gives 1, 2, 4 and 8 minutes for the first steps and 12 from then on.
int nb_PeekAnnouncementMinutes(void) {
  static const int kSchedule[] = {1, 2, 4, 8, 12};
  int n = g_announcements;
  return kSchedule[n < 4 ? n : 4];
}

// Returns the interval of the current step and then advances. An announcement built before this
// call therefore carries the same interval that the caller now waits.
int nb_NextAnnouncementMinutes(void) {
  int m = nb_PeekAnnouncementMinutes();
  if (g_announcements < 4) ++g_announcements;
  return m;
}

void nb_AnnounceHost(void) {
  std::vector<uint8_t> d = nb_BuildHostAnnouncement();
  uint32_t bcast = 0;
  Address(&bcast);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = bcast;
  to.sin_port = htons(138);
  // Taken after the packet is built, because the builder takes g_lock several times. Holding it
  // over the send keeps nbdd_main from closing the socket meanwhile, and MSG_DONTWAIT keeps the
  // hold short.
  std::lock_guard<std::mutex> l(g_lock);
  if (g_dgramFd >= 0)
    sendto(g_dgramFd, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// ------------------------------------------------------------ name service

namespace {

// The answer to a name-service packet, empty when there is none.
std::vector<uint8_t> NameAnswer(std::span<const uint8_t> q, uint32_t addr) {
  std::vector<uint8_t> r;
  if (q.size() < 12) return r;
  uint16_t flags = static_cast<uint16_t>((q[2] << 8) | q[3]);
  // Responses are dropped, so two servers cannot answer each other's answers.
  if (flags & 0x8000) return r;              // a response
  if (((flags >> 11) & 0xF) != 0) return r;  // only queries
  if (((q[4] << 8) | q[5]) < 1) return r;
  char name[16];
  size_t next = 0;
  // The type and class words must follow the name, hence the 4 bytes beyond its end.
  if (!nb_DecodeName(q, 12, name, &next) || next + 4 > q.size()) return r;
  uint16_t qtype = static_cast<uint16_t>((q[next] << 8) | q[next + 1]);
  std::string ours = SMB_S_NetbiosName();
  std::string asked(name, 15);
  while (!asked.empty() && asked.back() == ' ') asked.pop_back();
  for (char& ch : asked) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  uint8_t suffix = static_cast<uint8_t>(name[15]);
  // The query's id, the flags for an authoritative response, and one answer record with no
  // question repeated.
  r = {q[0], q[1], 0x85, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
  if (!(flags & 0x0100)) r[3] = 0x00, r[2] = 0x84;  // recursion desired echoed
  r.insert(r.end(), q.begin() + 12, q.begin() + 12 + 34);  // the name without a scope
  if (qtype == 0x20 && asked == ours && (suffix == 0x00 || suffix == 0x20)) {
    // An address record with a lifetime of 0x000493E0 = 300000 seconds and 6 bytes of data: two
    // flag bytes for a unique name of a B node, then the address.
    r.insert(r.end(), {0x00, 0x20, 0x00, 0x01, 0x00, 0x04, 0x93, 0xE0, 0x00, 0x06, 0x00, 0x00});
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
    r.insert(r.end(), a, a + 4);
    return r;
  }
  // A status query may name the server or use the wildcard "*", with which a client that knows
  // just the address asks for the names.
  if (qtype == 0x21 && (asked == ours || name[0] == '*')) {  // node status
    std::string domain = SMB_S_Domain();
    std::vector<uint8_t> rd;
    struct {
      std::string n;
      uint8_t suffix;
      uint16_t flags;
    } names[] = {{ours, 0x00, 0x0400}, {ours, 0x20, 0x0400}, {domain, 0x00, 0x8400}};
    rd.push_back(3);
    for (auto& e : names) {
      uint8_t b[16];
      memset(b, ' ', 15);
      memcpy(b, e.n.data(), std::min<size_t>(e.n.size(), 15));
      b[15] = e.suffix;
      rd.insert(rd.end(), b, b + 16);
      rd.push_back(static_cast<uint8_t>(e.flags >> 8));
      rd.push_back(static_cast<uint8_t>(e.flags));
    }
    // With the statistics the data has 1 + 3 * 18 + 46 = 101 bytes, so the length below goes out
    // as 00 65.
    rd.resize(rd.size() + 46, 0);  // statistics
    r.insert(r.end(), {0x00, 0x21, 0x00, 0x01, 0, 0, 0, 0});
    r.push_back(static_cast<uint8_t>(rd.size() >> 8));
    r.push_back(static_cast<uint8_t>(rd.size()));
    r.insert(r.end(), rd.begin(), rd.end());
    return r;
  }
  // The header was already put in, and the callers take a non-empty vector for an answer to send.
  r.clear();
  return r;
}

// Leaves a service thread counted out.
struct Running {
  // Counting in the constructor and destructor covers the early returns of the service threads
  // too, so nb_StopServices does not wait for a thread that has given up.
  Running() { ++g_running; }
  ~Running() { --g_running; }
};

}  // namespace

std::vector<uint8_t> nb_NameServiceAnswer(std::span<const uint8_t> query) { return NameAnswer(query, Address(nullptr)); }

// The packet has 12 + 34 + 4 + 18 = 68 bytes. The id goes out high byte first, while the address
// is copied as it stands, being in network order already.
std::vector<uint8_t> nb_BuildRegistration(uint8_t bSuffix, uint16_t wId) {
  uint32_t addr = Address(nullptr);
  // Registration, recursion desired, broadcast; one question, one record.
  std::vector<uint8_t> r = {static_cast<uint8_t>(wId >> 8), static_cast<uint8_t>(wId), 0x29, 0x10, 0, 1, 0, 0, 0, 0,
                            0, 1};
  uint8_t n[34];
  nb_EncodeName(SMB_S_NetbiosName().c_str(), bSuffix, n);
  r.insert(r.end(), n, n + 34);
  r.insert(r.end(), {0x00, 0x20, 0x00, 0x01});
  // The record names the question (a pointer to offset 12).
  r.insert(r.end(), {0xC0, 0x0C, 0x00, 0x20, 0x00, 0x01, 0x00, 0x04, 0x93, 0xE0, 0x00, 0x06, 0x00, 0x00});
  const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
  r.insert(r.end(), a, a + 4);
  return r;
}

// Waits until the component is initialised; false when stopped first.
static bool NB_WaitInitialised(void) {
  while (!g_initialised)
    if (g_stop) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return true;
}

void nbnd_main(void*) {
  Running running;
  if (!NB_WaitInitialised()) return;
  uint32_t bcast = 0;
  uint32_t addr = Address(&bcast);
  int fds[2] = {BindUdp(addr, SMB_sPorts.wNamePort, true), -1};
  // A port that cannot be bound ends this thread alone; the state -1 lets the host see it.
  if (fds[0] < 0) {
    g_nameState = -1;
    Log("nbnd_main: Error, the name service cannot bind UDP port %u: %s\n", SMB_sPorts.wNamePort, strerror(errno));
    return;
  }
  g_namePort = BoundPort(fds[0]);
  // Broadcast queries reach a socket bound to the broadcast address.
  if (bcast != addr && SMB_sPorts.wNamePort) fds[1] = BindUdp(bcast, g_namePort, false);
  // The server's names are registered by broadcast (a B node: whoever
  // holds one already says so; the server answers for it all the same).
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = bcast;
  to.sin_port = htons(137);
  uint16_t id = static_cast<uint16_t>(getpid());
  for (uint8_t suffix : {0x00, 0x20}) {
    std::vector<uint8_t> reg = nb_BuildRegistration(suffix, id++);
    sendto(fds[0], reg.data(), reg.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  g_nameState = 1;
  while (!g_stop) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // The second socket is left out of the poll when it could not be opened. The 200 ms limit
    // bounds how long a stop goes unnoticed.
    int n = poll(p, fds[1] >= 0 ? 2 : 1, 200);
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !(p[i].revents & POLLIN)) continue;
      uint8_t buf[1024];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(fds[i], buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got <= 0) continue;
      // The answer leaves through the first socket even when the query came in on the broadcast
      // one, so its source is the server's own address.
      std::vector<uint8_t> answer = NameAnswer(std::span<const uint8_t>(buf, static_cast<size_t>(got)), addr);
      if (!answer.empty())
        sendto(fds[0], answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  for (int fd : fds)
    if (fd >= 0) close(fd);
  g_namePort = 0;
  g_nameState = 0;
}

void nbdd_main(void*) {
  Running running;
  if (!NB_WaitInitialised()) return;
  uint32_t addr = Address(nullptr);
  int fd = BindUdp(addr, SMB_sPorts.wDatagramPort, true);
  if (fd < 0) {
    Log("nbdd_main: Error, the datagram service cannot bind UDP port %u: %s\n", SMB_sPorts.wDatagramPort,
        strerror(errno));
    return;
  }
  g_dgramPort = BoundPort(fd);
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_dgramFd = fd;
  }
  while (!g_stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t buf[1024];
    (void)recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // browser traffic: nothing to answer
  }
  {
    // The descriptor is withdrawn before it is closed. In the other order nb_AnnounceHost could
    // send on a number that already belongs to another socket.
    std::lock_guard<std::mutex> l(g_lock);
    g_dgramFd = -1;
  }
  close(fd);
  g_dgramPort = 0;
}

// Waits up to 100 * 50 ms = 5 s for the threads to count themselves out. The flag must stay set
// until then, as a loop that has not seen it would run on. Afterwards the schedule starts over,
// and new services wait for nb_InitComponent again.
void nb_StopServices(void) {
  g_stop = 1;
  for (int i = 0; i < 100 && g_running > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  g_stop = 0;
  g_announcements = 0;
  g_initialised = 0;
}

uint16_t nb_GetNamePort(void) { return g_namePort; }
uint16_t nb_GetDatagramPort(void) { return g_dgramPort; }
int nb_NameServiceState(void) { return g_nameState; }
