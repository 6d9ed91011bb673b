// What the tests of the built programs share: the build folder (found from
// the server executable's path), shell quoting, and running a command line.
#pragma once

#include "service/ServerProcess.h"

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace quickstart_test {

inline std::string BuildFolder() {
  const std::string server = ServerExecutable();
  const std::string tail = "/src/server/quorvane-server";
  return server.size() > tail.size() ? server.substr(0, server.size() - tail.size()) : ".";
}

inline std::string AdminClient() { return BuildFolder() + "/tests/peers/quorvane-test-admin"; }

inline std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its exit status and its output (with errors).
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
  const int status = pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace quickstart_test
