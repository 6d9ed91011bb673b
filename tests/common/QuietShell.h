// Shell commands of the tests that make disk images and file systems: run
// quietly, their status only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Runs the commands with "set -e" and the output of every one discarded; 0
// when every step succeeded.
inline int Sh(const std::string& cmd) { return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str()); }

// Whether the tool is on the path.
inline bool HaveTool(const char* tool) { return Sh(std::string("command -v ") + tool) == 0; }

// The standard output of a command, its errors discarded ("" when it cannot
// run).
inline std::string ShOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}
