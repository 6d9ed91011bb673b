// Runs a call while this process may write files of at most a given size, so
// that a write fails half-way as on a full file system.
#pragma once

#include <csignal>
#include <sys/resource.h>

template <typename F>
auto WithFileSizeLimit(rlim_t bytes, F call) {
  signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = call();
  setrlimit(RLIMIT_FSIZE, &old);
  return result;
}
