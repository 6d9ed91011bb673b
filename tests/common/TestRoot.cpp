#include "common/TestRoot.h"

#include "platform/Root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

TestRoot::TestRoot() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qvtest-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  if (!p) abort();
  m_path = p;
  if (!PLAT_S_SetRoot(m_path.c_str())) abort();
}

TestRoot::~TestRoot() {
  std::error_code ec;
  if (!getenv("QV_KEEP_TEST_ROOT")) std::filesystem::remove_all(m_path, ec);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
