// Temporary folders of the benchmarks: made in the system's temporary folder
// (TMPDIR when it is set), never at a fixed path, so that a run writes only
// where its caller points it.
#pragma once

#include <stdlib.h>

#include <filesystem>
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
