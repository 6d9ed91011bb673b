// Adapter settings over rtnetlink.
#include "platform/NetConfig.h"

#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Root.h"
#include "platform/mlWin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Lists network adapters and changes their IPv4 settings by exchanging rtnetlink messages with the
// kernel. The inner request and dump helpers return 0 or a positive errno, while the NETCFG_S_
// functions return 1 or 0 and set the last error through this function or FailErrno. Reading
// merges three dumps, of links, addresses and default routes, by interface index. Changes first
// pass ManagedIndex, which checks the registry list; SetStatic then takes a snapshot, applies its
// steps in order and puts the snapshot back when a step fails. DHCP is left to an external
// program.
int Fail(DWORD err) {
  SetLastError(err);
  return 0;
}

int FailErrno(int err) { return Fail(PLAT_ErrorFromErrno(err)); }

// One rtnetlink socket for one exchange.
class Netlink {
 public:
  // The constructor cannot report failure, so callers test Ok and return errno straight away,
  // before another call changes it.
  Netlink() { m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE); }
  ~Netlink() {
    if (m_fd >= 0) close(m_fd);
  }
  Netlink(const Netlink&) = delete;
  Netlink& operator=(const Netlink&) = delete;
  bool Ok() const { return m_fd >= 0; }

  // Sends a request and reads the answer: each data message goes to the
  // callback; 0 on success, else a positive errno.
  template <typename F>
  int Exchange(nlmsghdr* req, F&& onMessage) {
    static uint32_t seq = 1;
    // Atomic because threads may share the counter. The number ties answers to this request.
    req->nlmsg_seq = __atomic_fetch_add(&seq, 1, __ATOMIC_RELAXED);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(m_fd, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return errno;
    // NLM_F_DUMP is two bits, and NLM_F_REPLACE shares one of them, so both must be set. Testing
    // for any common bit would take a replace request for a dump.
    bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
      ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n < 0) {
        // A signal only interrupts the wait; the request has been sent, so reading goes on without
        // sending it again.
        if (errno == EINTR) continue;
        return errno;
      }
      if (n == 0) return EIO;
      size_t left = static_cast<size_t>(n);
      // One datagram can hold several messages, and a dump can span several datagrams, hence the
      // two loops.
      for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        // Skips messages that do not answer this request.
        if (h->nlmsg_seq != req->nlmsg_seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
          // The kernel sends errno negated; turning the sign gives the positive value callers
          // expect.
          int err = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
          return err;  // 0: the acknowledgement
        }
        onMessage(h);
        // A dump runs on until NLMSG_DONE; any other request is finished by its first data
        // message.
        if (!dump) return 0;
      }
    }
  }

 private:
  int m_fd = -1;
};

// A request buffer with room for attributes.
struct Request {
  alignas(nlmsghdr) char buf[1024] = {};
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf); }
  template <typename T>
  T* Begin(uint16_t type, uint16_t flags) {
    // The length covers the header and T: with the 8-byte ifaddrmsg it is 16 + 8 = 24.
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    hdr()->nlmsg_type = type;
    hdr()->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    return static_cast<T*>(NLMSG_DATA(hdr()));
  }
  void Add(uint16_t type, const void* data, size_t len) {
    // Attributes start on 4-byte boundaries. A 4-byte value takes 8 bytes with its header, so a
    // length of 24 grows to 32. The requests built here add at most three of these, far below the
    // buffer's size; Add itself does not check the room.
    size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    rtattr* a = reinterpret_cast<rtattr*>(buf + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    memcpy(RTA_DATA(a), data, len);
    hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(a->rta_len));
  }
  void Add32(uint16_t type, uint32_t v) { Add(type, &v, sizeof v); }
};

struct Link {
  int index;
  std::string name;
};

// One IPv4 address as the kernel reports it. leased means that the address lacks the permanent
// flag, so it has a lifetime.
struct Address {
  int index;
  DWORD address;  // network order
  int prefix;
  bool leased;
};

// A default route of the main table. A gateway of 0 means the route names none, and a metric of 0
// that the kernel sent no priority.
struct Route {
  int oif;
  DWORD gateway;
  uint32_t metric;
  int prefix;
  uint32_t table;
};

int DumpLinks(std::vector<Link>* links) {
  Netlink nl;
  if (!nl.Ok()) return errno;
  Request r;
  auto* ifi = r.Begin<ifinfomsg>(RTM_GETLINK, NLM_F_DUMP);
  ifi->ifi_family = AF_UNSPEC;
  return nl.Exchange(r.hdr(), [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* m = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    // Leaves the loopback out, so it has no place in the adapter list either.
    if (m->ifi_flags & IFF_LOOPBACK) return;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (rtattr* a = IFLA_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len))
      if (a->rta_type == IFLA_IFNAME)
        links->push_back(Link{m->ifi_index, std::string(static_cast<char*>(RTA_DATA(a)),
                                                        strnlen(static_cast<char*>(RTA_DATA(a)), RTA_PAYLOAD(a)))});
  });
}

int DumpAddresses(std::vector<Address>* addrs) {
  Netlink nl;
  if (!nl.Ok()) return errno;
  Request r;
  auto* ifa = r.Begin<ifaddrmsg>(RTM_GETADDR, NLM_F_DUMP);
  ifa->ifa_family = AF_INET;
  return nl.Exchange(r.hdr(), [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* m = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (m->ifa_family != AF_INET) return;
    // The header has room for 8 flag bits only; IFA_FLAGS, when present, carries the full 32 and
    // replaces them below.
    uint32_t flags = m->ifa_flags;
    DWORD local = 0, address = 0;
    bool haveLocal = false;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (rtattr* a = IFA_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the adapter's
      // own, so the local one wins whichever comes first.
      if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) >= 4) {
        memcpy(&local, RTA_DATA(a), 4);
        haveLocal = true;
      } else if (a->rta_type == IFA_ADDRESS && RTA_PAYLOAD(a) >= 4) {
        memcpy(&address, RTA_DATA(a), 4);
      } else if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= 4) {
        memcpy(&flags, RTA_DATA(a), 4);
      }
    }
    addrs->push_back(Address{static_cast<int>(m->ifa_index), haveLocal ? local : address, m->ifa_prefixlen,
                             (flags & IFA_F_PERMANENT) == 0});
  });
}

int DumpRoutes(std::vector<Route>* routes) {
  Netlink nl;
  if (!nl.Ok()) return errno;
  Request r;
  auto* rt = r.Begin<rtmsg>(RTM_GETROUTE, NLM_F_DUMP);
  rt->rtm_family = AF_INET;
  return nl.Exchange(r.hdr(), [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* m = static_cast<rtmsg*>(NLMSG_DATA(h));
    // A destination length of 0 marks a default route; routes to single networks are of no use
    // here.
    if (m->rtm_family != AF_INET || m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) return;
    // The header's table field is 8 bits wide; RTA_TABLE below overrides it where the kernel sends
    // the full number.
    Route route{0, 0, 0, m->rtm_dst_len, m->rtm_table};
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (rtattr* a = RTM_RTA(m); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) >= 4) memcpy(&route.gateway, RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) memcpy(&route.oif, RTA_DATA(a), 4);
      if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) memcpy(&route.metric, RTA_DATA(a), 4);
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) memcpy(&route.table, RTA_DATA(a), 4);
    }
    // A route without an output interface cannot be matched to an adapter and is dropped.
    if (route.table == RT_TABLE_MAIN && route.oif) routes->push_back(route);
  });
}

// For 24 the shift leaves 0x000000FF, whose complement is 0xFFFFFF00, or 255.255.255.0. 32 is
// handled apart because shifting a 32-bit value by 32 is undefined.
DWORD MaskFromPrefix(int prefix) { return prefix <= 0 ? 0 : htonl(prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix)); }

// The prefix length of a contiguous mask, or -1.
int PrefixFromMask(DWORD mask) {
  uint32_t m = ntohl(mask);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return (n == 32 || (m << n) == 0) ? n : -1;
}

// A value of another type counts as absent, so callers need not interpret foreign data.
bool RegistryRead(const char* key, const char* value, DWORD wantType, std::string* out) {
  DWORD type = REG_NONE;
  return ml_RegReadLocalMachineValue(key, value, &type, out) && type == wantType;
}

// Splits at zero bytes and skips empty items, so the closing double zero adds nothing:
// "eth0\0eth1\0\0" gives eth0 and eth1. A last item without its zero is still taken.
std::vector<std::string> MultiSz(const std::string& data) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string::npos) end = data.size();
    if (end > at) items.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

std::string FindProgram(const std::string& name) {
  // A name with a slash is used as a path and not searched for.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = getenv("PATH");
  // The usual system directories follow PATH, so the program is found even when PATH is unset or
  // lacks the sbin directories.
  std::stringstream ss(std::string(env ? env : "") + ":/usr/sbin:/sbin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH element traditionally means the current directory; it is not searched here.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Runs the DHCP client with the arguments; 1 when it ended with 0.
int RunDhcpClient(const std::vector<std::string>& args) {
  std::string client;
  if (!RegistryRead(NETCFG_SETTINGS_KEY, NETCFG_DHCP_CLIENT_VALUE, REG_SZ, &client) || client.empty())
    client = NETCFG_DEFAULT_DHCP_CLIENT;
  // Cuts at the first zero byte, since registry string data can include its terminator, which
  // would otherwise become part of the file name.
  client = std::string(client.c_str());
  std::string prog = FindProgram(client);
  if (prog.empty()) return Fail(ERROR_FILE_NOT_FOUND);
  std::vector<std::string> argv = {prog};
  argv.insert(argv.end(), args.begin(), args.end());
  int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  int fds[3] = {devNull, devNull, devNull};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
  if (devNull >= 0) close(devNull);
  if (!h) return 0;
  // Starts nonzero, so a run whose exit code cannot be read counts as failed.
  DWORD code = STILL_ACTIVE;
  if (WaitForSingleObject(h, NETCFG_PROGRAM_TIMEOUT_MS) != WAIT_OBJECT_0) {
    // After a minute the client is ended. The second wait, of at most 5 s, gives it time to go
    // before its exit code is read.
    TerminateProcess(h, static_cast<UINT>(-1));
    WaitForSingleObject(h, 5000);
  }
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  if (code != 0) return Fail(ERROR_INVALID_FUNCTION);
  return 1;
}

// The pid and lease files of the DHCP client of one adapter.
std::string RunFile(const char* name, const char* ext) {
  std::string dir = std::string(PLAT_S_GetRoot()) + "/run";
  // The result is not looked at, because the directory normally exists already.
  mkdir(dir.c_str(), 0755);
  return dir + "/dhclient." + name + "." + ext;
}

// The managed adapter's index, or 0 with the error set.
int ManagedIndex(const char* name) {
  // IF_NAMESIZE counts the terminator, so names have at most 15 characters.
  if (!name || !*name || strlen(name) >= IF_NAMESIZE) return Fail(ERROR_INVALID_PARAMETER);
  // Asked before the index is looked up, so an unmanaged name gets ERROR_ACCESS_DENIED whether or
  // not such an interface exists.
  if (!NETCFG_S_IsManaged(name)) return Fail(ERROR_ACCESS_DENIED);
  unsigned int index = if_nametoindex(name);
  if (!index) return Fail(ERROR_DEV_NOT_EXIST);
  return static_cast<int>(index);
}

// Adds or deletes one address and waits for the acknowledgement that NLM_F_ACK asks for. Returns
// an errno, so 0 is success here, unlike in the NETCFG_S_ functions.
int AddressRequest(uint16_t type, uint16_t flags, int index, DWORD address, int prefix) {
  Netlink nl;
  if (!nl.Ok()) return errno;
  Request r;
  auto* ifa = r.Begin<ifaddrmsg>(type, static_cast<uint16_t>(NLM_F_ACK | flags));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix);
  ifa->ifa_index = static_cast<unsigned int>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  if (type == RTM_NEWADDR) ifa->ifa_flags = IFA_F_PERMANENT;
  r.Add(IFA_LOCAL, &address, 4);
  r.Add(IFA_ADDRESS, &address, 4);
  if (type == RTM_NEWADDR && prefix < 31) {
    DWORD broadcast = address | ~MaskFromPrefix(prefix);
    r.Add(IFA_BROADCAST, &broadcast, 4);
  }
  return nl.Exchange(r.hdr(), [](nlmsghdr*) {});
}

int RouteRequest(uint16_t type, uint16_t flags, int oif, DWORD gateway, uint32_t metric) {
  Netlink nl;
  if (!nl.Ok()) return errno;
  Request r;
  auto* rt = r.Begin<rtmsg>(type, static_cast<uint16_t>(NLM_F_ACK | flags));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 0;
  rt->rtm_table = RT_TABLE_MAIN;
  // A deletion matches any protocol and scope; a new route is a static one.
  rt->rtm_protocol = type == RTM_DELROUTE ? RTPROT_UNSPEC : RTPROT_STATIC;
  rt->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE;
  rt->rtm_type = RTN_UNICAST;
  // Without a gateway the attribute is left out, and the route names only the interface.
  if (gateway) r.Add(RTA_GATEWAY, &gateway, 4);
  r.Add32(RTA_OIF, static_cast<uint32_t>(oif));
  r.Add32(RTA_PRIORITY, metric);
  return nl.Exchange(r.hdr(), [](nlmsghdr*) {});
}

}  // namespace

int NETCFG_S_ListAdapters(std::vector<NETCFG_ADAPTER_def>* pAdapters) {
  if (!pAdapters) return Fail(ERROR_INVALID_PARAMETER);
  pAdapters->clear();
  std::vector<Link> links;
  std::vector<Address> addrs;
  std::vector<Route> routes;
  int err = DumpLinks(&links);
  if (!err) err = DumpAddresses(&addrs);
  if (!err) err = DumpRoutes(&routes);
  if (err) return FailErrno(err);
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });
  for (const Link& l : links) {
    // Zeroed, so an adapter without an address or default route reports 0 for them.
    NETCFG_ADAPTER_def a{};
    snprintf(a.szName, sizeof a.szName, "%s", l.name.c_str());
    a.iIndex = l.index;
    for (const Address& ad : addrs)
      if (ad.index == l.index) {
        a.dwAddress = ad.address;
        a.dwMask = MaskFromPrefix(ad.prefix);
        a.flDhcp = ad.leased ? 1 : 0;
        // Only the first address of the adapter counts; further ones are not reported.
        break;
      }
    uint32_t best = 0xFFFFFFFFu;
    for (const Route& r : routes)
      if (r.oif == l.index && r.gateway && r.metric <= best) {
        if (r.metric < best || !a.dwGateway) a.dwGateway = r.gateway;
        best = r.metric;
      }
    pAdapters->push_back(a);
  }
  return 1;
}

// Picks the adapter from a full listing, so each call costs three dumps. The name must match
// exactly, and *pAdapter is written only on success.
int NETCFG_S_GetAdapter(const char* pszName, NETCFG_ADAPTER_def* pAdapter) {
  if (!pszName || !pAdapter) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<NETCFG_ADAPTER_def> all;
  if (!NETCFG_S_ListAdapters(&all)) return 0;
  for (const NETCFG_ADAPTER_def& a : all)
    if (strcmp(a.szName, pszName) == 0) {
      *pAdapter = a;
      return 1;
    }
  return Fail(ERROR_DEV_NOT_EXIST);
}

// Reads the registry on each call, so a changed list counts from the next call on. When the value
// is missing, no adapter is managed. Names are compared with case.
int NETCFG_S_IsManaged(const char* pszName) {
  if (!pszName || !*pszName) return 0;
  std::string data;
  if (!RegistryRead(NETCFG_SETTINGS_KEY, NETCFG_MANAGED_VALUE, REG_MULTI_SZ, &data)) return 0;
  for (const std::string& n : MultiSz(data))
    if (n == pszName) return 1;
  return 0;
}

int NETCFG_S_SetStatic(const char* pszName, DWORD dwAddress, DWORD dwMask, DWORD dwGateway, DWORD dwMetric) {
  int index = ManagedIndex(pszName);
  if (!index) return 0;
  int prefix = PrefixFromMask(dwMask);
  // A prefix of 0 or less covers both an empty mask and one with gaps.
  if (dwAddress == 0 || dwAddress == 0xFFFFFFFFu || prefix <= 0) return Fail(ERROR_INVALID_PARAMETER);
  // The gateway must be reachable on the adapter's own network.
  if (dwGateway && ((dwGateway ^ dwAddress) & dwMask) != 0) return Fail(ERROR_INVALID_PARAMETER);
  // Everything is read before the first change, since this snapshot is what a failure restores.
  std::vector<Address> all;
  std::vector<Route> routes;
  int err = DumpAddresses(&all);
  if (!err) err = DumpRoutes(&routes);
  if (err) return FailErrno(err);
  std::vector<Address> old;
  for (const Address& a : all)
    if (a.index == index) old.push_back(a);
  std::vector<Route> oldRoutes;
  for (const Route& r : routes)
    if (r.oif == index) oldRoutes.push_back(r);

  // The former addresses go first (removing a primary address takes the
  // others of its network with it), then the new one comes, then the
  // default routes through the adapter are replaced.
  for (const Address& a : old)
    if (a.address != dwAddress || a.prefix != prefix) {
      err = AddressRequest(RTM_DELADDR, 0, index, a.address, a.prefix);
      // The kernel may have removed this one together with its primary address; that is the wanted
      // state.
      if (err == EADDRNOTAVAIL) err = 0;
      if (err) break;
    }
  // NLM_F_REPLACE lets this succeed when the address was kept above; a plain create would fail
  // because it exists.
  if (!err) err = AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, dwAddress, prefix);
  if (!err)
    for (const Route& r : oldRoutes) {
      err = RouteRequest(RTM_DELROUTE, 0, index, r.gateway, r.metric);
      // Removing an address can take its routes with it, so a route that is gone is no error.
      if (err == ESRCH) err = 0;
      if (err) break;
    }
  // Comes after the address, because the kernel accepts a gateway only if it can reach it.
  if (!err && dwGateway) err = RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, index, dwGateway, dwMetric);
  if (!err) return 1;

  // Put back what the adapter had.
  std::vector<Address> now;
  // Reads again, as the failed step decides which addresses exist by now. Results of the restoring
  // requests are ignored, so the caller gets the error that caused the failure. Addresses return
  // before routes, which depend on them.
  DumpAddresses(&now);
  for (const Address& a : now)
    if (a.index == index) AddressRequest(RTM_DELADDR, 0, index, a.address, a.prefix);
  for (const Address& a : old) AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, a.address, a.prefix);
  for (const Route& r : oldRoutes) RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, index, r.gateway, r.metric);
  return FailErrno(err);
}

int NETCFG_S_StartDhcp(const char* pszName) {
  if (!ManagedIndex(pszName)) return 0;
  // With -nw dhclient goes to the background at once, so 1 means it was started, not that a lease
  // was obtained.
  return RunDhcpClient({"-nw", "-pf", RunFile(pszName, "pid"), "-lf", RunFile(pszName, "leases"), pszName});
}

int NETCFG_S_StopDhcp(const char* pszName) {
  if (!ManagedIndex(pszName)) return 0;
  // -x stops the running client, found through the same pid file that the start names, without
  // releasing its lease.
  return RunDhcpClient({"-x", "-pf", RunFile(pszName, "pid"), pszName});
}

int NETCFG_S_NotifyConfigChange(const char* pszName, DWORD dwAddress, DWORD dwMask) {
  if (!ManagedIndex(pszName)) return 0;
  NETCFG_ADAPTER_def a;
  if (!NETCFG_S_GetAdapter(pszName, &a)) return 0;
  // An address of 0 skips the comparison, and a mask of 0 compares the address alone.
  if (dwAddress && (a.dwAddress != dwAddress || (dwMask && a.dwMask != dwMask))) return Fail(ERROR_INVALID_DATA);
  return 1;
}
