// A network namespace of a test's own: the calling thread moves into a new
// namespace whose loop-back interface is brought up, so that every thread
// and process it starts afterwards (servers, relays, smbd, smbclient) sees
// only the test's own listeners; the thread returns to its namespace at the
// end. It needs CAP_SYS_ADMIN (a test run as root); without it the test
// stays in the shared namespace.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

class OwnNetworkNamespace {
 public:
  OwnNetworkNamespace() = default;
  OwnNetworkNamespace(const OwnNetworkNamespace&) = delete;
  OwnNetworkNamespace& operator=(const OwnNetworkNamespace&) = delete;
  ~OwnNetworkNamespace() { Leave(); }

  // Enters a new namespace with loop-back up; false (and why) when the
  // thread stays where it was.
  bool Enter(std::string* why) {
    if (m_original >= 0) return true;
    const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) return *why = std::string("no namespace file: ") + strerror(errno), false;
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare: ") + strerror(errno);
      close(original);
      return false;
    }
    m_original = original;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP | IFF_RUNNING, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
    if (!up) *why = std::string("loop-back not up: ") + strerror(errno);
    if (s >= 0) close(s);
    if (!up) Leave();
    return up;
  }
  // Back in the namespace the thread came from.
  void Leave() {
    if (m_original < 0) return;
    setns(m_original, CLONE_NEWNET);
    close(m_original);
    m_original = -1;
  }

 private:
  int m_original = -1;  // the thread's namespace before Enter
};
