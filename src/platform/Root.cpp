/*
 * Holds the root directory and maps Windows-style paths to host paths, placing device, network and
 * drive paths below that root. The root is set by PLAT_S_SetRoot or, failing that, becomes "var"
 * under the current directory on first use. One mutex guards the root and the application data
 * folder derived from it. The getters return pointers into these shared strings, which callers may
 * use only until the root is set again.
 */
#include "platform/Root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_rootLock;
std::string g_root;
std::string g_appData;

void MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i < path.size(); ++i) {
    cur.push_back(path[i]);
    // Results are ignored because existing directories fail too; PLAT_S_SetRoot checks the outcome
    // with stat.
    if ((path[i] == '/' && i > 0) || i + 1 == path.size()) mkdir(cur.c_str(), 0755);
  }
}

std::string Absolute(const char* p) {
  std::string s(p);
  if (!s.empty() && s[0] == '/') return s;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return s;
  std::string r(cwd);
  if (s.rfind("./", 0) == 0) s.erase(0, 2);
  return r + "/" + s;
}

// Call with g_rootLock held; it does not lock by itself.
const std::string& RootLocked() {
  if (g_root.empty()) {
    g_root = Absolute("var");
    MakeDirs(g_root);
  }
  return g_root;
}

bool Append(std::string& out, const char* p) {
  for (; *p; ++p) out.push_back(*p == '\\' ? '/' : *p);
  return true;
}

}  // namespace

int PLAT_S_SetRoot(const char* pszRoot) {
  if (!pszRoot || !*pszRoot) return 0;
  std::lock_guard<std::mutex> g(g_rootLock);
  std::string r = Absolute(pszRoot);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  MakeDirs(r);
  struct stat st;
  if (stat(r.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  g_root = r;
  // Makes the next request derive the folder from the new root.
  g_appData.clear();
  return 1;
}

const char* PLAT_S_GetRoot(void) {
  std::lock_guard<std::mutex> g(g_rootLock);
  return RootLocked().c_str();
}

const char* PLAT_S_GetCommonAppDataFolder(void) {
  std::lock_guard<std::mutex> g(g_rootLock);
  if (g_appData.empty()) {
    g_appData = RootLocked() + "/ProgramData";
    MakeDirs(g_appData);
  }
  return g_appData.c_str();
}

int PLAT_MapPath(const char* pszPath, char* pszOut, size_t dwOutSize) {
  if (!pszPath || !pszOut || dwOutSize == 0) return 0;
  std::string out;
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  const char* p = pszPath;
  // Comes before the network test, which would accept '.' as well. "\\.\PHYSICALDRIVE0" becomes
  // ROOT/disks/PHYSICALDRIVE0.
  if (isSep(p[0]) && isSep(p[1]) && p[2] == '.' && isSep(p[3])) {
    // Device namespace.
    const char* name = p + 4;
    std::lock_guard<std::mutex> g(g_rootLock);
    out = RootLocked();
    if (strncmp(name, "PHYSICALDRIVE", 13) == 0)
      out += "/disks/";
    else
      out += "/devices/";
    Append(out, name);
  } else if (isSep(p[0]) && isSep(p[1]) && p[2] && p[2] != '?') {
    std::lock_guard<std::mutex> g(g_rootLock);
    out = RootLocked() + "/unc/";
    Append(out, p + 2);
  } else if (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    std::lock_guard<std::mutex> g(g_rootLock);
    out = RootLocked();
    out += '/';
    out += p[0];
    // Both "C:\a" and "C:a" give ROOT/C/a.
    if (p[2] && !isSep(p[2])) out += '/';
    Append(out, p + 2);
  } else {
    Append(out, p);
  }
  // Counts the terminator; a short buffer is left untouched.
  if (out.size() + 1 > dwOutSize) return 0;
  memcpy(pszOut, out.c_str(), out.size() + 1);
  return 1;
}

int PLAT_GetPhysicalDrivePath(unsigned int uDisk, char* pszOut, size_t dwOutSize) {
  char name[64];
  snprintf(name, sizeof name, "\\\\.\\PHYSICALDRIVE%u", uDisk);
  return PLAT_MapPath(name, pszOut, dwOutSize);
}
