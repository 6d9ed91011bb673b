// Temporary folders of the benchmarks: made in the system's temporary folder
// (TMPDIR when it is set), never at a fixed path, so that a run writes only
// where its caller points it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

// Makes a new folder "<temporary folder>/<prefix>XXXXXX"; its path, or ""
// when it cannot be made.
inline std::string BENCH_MakeTempFolder(const char* pszPrefix) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "";
  std::string folder = (dir / (std::string(pszPrefix) + "XXXXXX")).string();
  return mkdtemp(folder.data()) ? folder : "";
}
