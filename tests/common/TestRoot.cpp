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

std::string SourceFile(const char* pszFile) {
  std::string file = pszFile ? pszFile : "";
  if (file.empty() || file[0] == '/') return file;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return file;
  self[n] = 0;
  std::string dir(self);
  while (dir.rfind('/') != std::string::npos && dir.rfind('/') > 0) {
    dir.resize(dir.rfind('/'));
    std::string candidate = dir + "/" + file;
    if (access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return file;
}
