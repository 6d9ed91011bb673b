// Shell commands of the tests that make disk images and file systems: run
// quietly, their status only.
#pragma once

#include <cstdlib>
#include <string>

// Runs the commands with "set -e" and the output of every one discarded; 0
// when every step succeeded.
inline int Sh(const std::string& cmd) { return std::system(("{ set -e; " + cmd + "; } >/dev/null 2>&1").c_str()); }

// Whether the tool is on the path.
inline bool HaveTool(const char* tool) { return Sh(std::string("command -v ") + tool) == 0; }
