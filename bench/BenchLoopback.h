// The loop-back address the benchmarks of the administrative links listen on.
#pragma once

#include "platform/WinTypes.h"

#include <arpa/inet.h>

// 127.0.0.1 in network order.
inline DWORD BENCH_Loopback() {
  in_addr a{};
  inet_pton(AF_INET, "127.0.0.1", &a);
  return a.s_addr;
}
