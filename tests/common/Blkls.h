// What sleuthkit's blkls lists as allocated in an image, and the 16 KB
// blocks that cover it: the expected used-block maps of the reader tests.
#pragma once

#include "QuietShell.h"

#include <cctype>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// The addresses blkls -a lists (allocated units: fragments, clusters); type
// is blkls's -f file-system type, empty to let it detect.
inline std::vector<uint64_t> AllocatedUnits(const std::string& image, const std::string& type = "") {
  std::istringstream in(ShOutput("blkls -a -l " + (type.empty() ? "" : "-f " + type + " ") + image));
  std::vector<uint64_t> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || line.compare(bar, 3, "|a") != 0 || !isdigit(static_cast<unsigned char>(line[0])))
      continue;
    out.push_back(std::stoull(line.substr(0, bar)));
  }
  return out;
}

// The 16 KB blocks that cover those units.
inline std::set<uint64_t> BlocksOf(const std::vector<uint64_t>& units, uint64_t unitBytes) {
  std::set<uint64_t> out;
  for (uint64_t u : units)
    for (uint64_t b = u * unitBytes / 16384; b <= ((u + 1) * unitBytes - 1) / 16384; ++b) out.insert(b);
  return out;
}
