// Small helpers of the tests and benchmarks that run outside programs on
// loop-back: a program on the usual paths, a free port, whether a port
// listens. Nothing here needs the test framework.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

// The program's path in the usual folders, "" when it is not installed.
inline std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A loop-back TCP port that was free a moment ago; 0 when none was found.
// It is drawn at random below the kernel's ephemeral range, which the
// outgoing connections of tests running side by side take their ports
// from: a port the kernel handed out for bind(0) and that was then closed
// again is the next such connection's likeliest port, so a program started
// with it a moment later could find it taken.
inline int FreePort() {
  auto bindable = [](int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int bound = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      bound = ntohs(a.sin_port);
    close(s);
    return bound;
  };
  int low = 32768;
  if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d", &low) != 1) low = 32768;
    fclose(f);
  }
  if (low > 12000) {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int attempt = 0; attempt < 64; ++attempt)
      if (int port = bindable(pick(seed))) return port;
  }
  return bindable(0);
}

// Whether something accepts connections on the loop-back port.
inline bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}
