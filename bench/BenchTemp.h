// Temporary folders of the benchmarks: made in the system's temporary folder
// (TMPDIR when it is set), never at a fixed path, so that a run writes only
// where its caller points it.
#pragma once

#include "platform/Root.h"

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

// Makes a new folder "<temporary folder>/<prefix>XXXXXX"; its path, or ""
// when it cannot be made.
inline std::string BENCH_MakeTempFolder(const char* pszPrefix) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  std::string folder = (dir / (std::string(pszPrefix) + "XXXXXX")).string();
  return mkdtemp(folder.data()) ? folder : "";
}

// Removes the folder when the program ends. The path is kept where no
// destructor reaches it: a static object made after the handler was
// registered is destroyed before the handler runs.
inline void BENCH_RemoveAtExit(const std::string& folder) {
  static std::vector<std::string>* folders = [] {
    auto* list = new std::vector<std::string>;
    atexit([] {
      for (const std::string& f : *folders) {
        std::error_code ec;
        std::filesystem::remove_all(f, ec);
      }
    });
    return list;
  }();
  folders->push_back(folder);
}

// The first of the programs that is not installed, or "".
inline std::string BENCH_MissingTool(std::initializer_list<const char*> tools) {
  for (const char* tool : tools)
    if (system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0) return tool;
  return "";
}

// A server root for a benchmark: a new temporary folder, removed at exit,
// made the root, with its "disks" and "devices" folders; "" when it cannot be
// made.
inline std::string BENCH_MakeServerRoot(const char* pszPrefix) {
  const std::string root = BENCH_MakeTempFolder(pszPrefix);
  if (root.empty()) return "";
  BENCH_RemoveAtExit(root);
  PLAT_S_SetRoot(root.c_str());
  std::error_code ec;
  std::filesystem::create_directories(root + "/disks", ec);
  std::filesystem::create_directories(root + "/devices", ec);
  return root;
}
