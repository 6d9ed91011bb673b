/*
 * Finds a process by matching part of the path behind its /proc exe link, and judges a program
 * hung by the timestamps of a file it touches. The two checks share no state and both answer 1 or
 * 0. CheckHangs can block its caller: each failed stat is followed by a 2000 ms sleep, the fifth
 * included, so an unreadable file takes about 10 s to give 1.
 */
#include "manager/ProcUtils.h"

#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static std::string PROC_UTILS_Lower(const char* psz) {
  std::string s(psz);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

int GetProcess(const char* pszName, DWORD* pdwProcessId) {
  if (!pszName) return 0;
  // The name is cut to 519 characters, the longest path the link buffer below can hold. An empty
  // name is contained in any path, so it picks the lowest ID whose link can be read.
  std::string name = PROC_UTILS_Lower(std::string(pszName).substr(0, PROC_UTILS_NAME_SIZE - 1).c_str());
  DIR* d = opendir("/proc");
  if (!d) return 0;
  std::vector<DWORD> ids;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    unsigned long id = strtoul(e->d_name, &end, 10);
    // The whole entry name must be a number: 412 is kept, self is not.
    if (end != e->d_name && !*end) ids.push_back(static_cast<DWORD>(id));
  }
  closedir(d);
  // The directory is read in no promised order; sorting makes the lowest matching ID win.
  std::sort(ids.begin(), ids.end());
  for (DWORD id : ids) {
    char link[64], path[PROC_UTILS_NAME_SIZE];
    snprintf(link, sizeof link, "/proc/%u/exe", id);
    // A process that cannot be looked into (another user's, or gone) is skipped.
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) continue;
    // readlink writes no terminator, hence the byte held back from its size.
    path[n] = 0;
    if (PROC_UTILS_Lower(path).find(name) == std::string::npos) continue;
    if (pdwProcessId) *pdwProcessId = id;
    return 1;
  }
  return 0;
}

int CheckHangs(const char* pszStateFile, DWORD dwLimitSecs) {
  struct stat st;
  int tries = 0;
  while (ml_stat(pszStateFile, &st) != 0) {
    INI_S_Sleep(PROC_UTILS_STAT_RETRY_MS);
    if (++tries == PROC_UTILS_STAT_TRIES) {
      EVENT_LOG_TRACE(8, MGR, "CheckHangs::can not obtain state file information [%s]\n",
                      pszStateFile ? pszStateFile : "");
      return 1;
    }
  }
  // The program writes its file on the system clock, so it is compared with
  // the system clock, never with the (possibly scaled) service clock.
  time_t fileTime = std::max(st.st_atime, st.st_mtime);
  time_t now = time(nullptr);
  // With a limit of 60 and a file time of 1000, the program is alive at 1060 and hung at 1061. A
  // file time in the future also counts as alive.
  if (now <= fileTime + static_cast<time_t>(dwLimitSecs)) return 0;
  struct tm n, f;
  gmtime_r(&now, &n);
  gmtime_r(&fileTime, &f);
  EVENT_LOG_TRACE(8, MGR,
                  "CheckHangs::application hanged (current time is %02d:%02d:%02d, file time is %02d:%02d:%02d) [%s]\n",
                  n.tm_hour, n.tm_min, n.tm_sec, f.tm_hour, f.tm_min, f.tm_sec, pszStateFile);
  return 1;
}
