#include "jobs/JobLocationList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
std::map<DWORD, std::string>& g_lists = *new std::map<DWORD, std::string>;  // guarded by g_lock

}  // namespace

DWORD JOB_LOCATION_LIST_S_JobIDFromName(const char* pszName) {
  const char* job = pszName ? strstr(pszName, "JOB") : nullptr;
  unsigned id = 0;
  return job && sscanf(job, "JOB%u", &id) == 1 ? id : 0;
}

int JOB_LOCATION_LIST_S_AddJobLocation(DWORD dwJobId, DWORD dwLocationId, DWORD dwRole) {
  if (!dwJobId || !dwLocationId || (dwRole != JOB_LOCATION_LIST_ROLE_PRIMARY && dwRole != JOB_LOCATION_LIST_ROLE_MIRROR))
    return 0;
  char item[32];
  snprintf(item, sizeof item, "0x%08x|", static_cast<unsigned>(dwLocationId));
  std::lock_guard<std::mutex> g(g_lock);
  std::string& list = g_lists[dwJobId];
  if (list.find(item) != std::string::npos) return 1;
  if (list.size() + strlen(item) + 3 > JOB_LOCATION_LIST_TEXT_SIZE) return 0;
  list += item;
  list += static_cast<char>('0' + dwRole);
  list += ',';
  return 1;
}

int JOB_LOCATION_LIST_S_GetJobLocationsString(const char* pszName, char* pszText, DWORD dwSize, DWORD* pdwJobId) {
  if (pszText && dwSize) pszText[0] = 0;
  DWORD id = JOB_LOCATION_LIST_S_JobIDFromName(pszName);
  if (pdwJobId) *pdwJobId = id;
  if (!id || !pszText || !dwSize) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_lists.find(id);
  if (it != g_lists.end()) snprintf(pszText, dwSize, "%s", it->second.c_str());
  return 1;
}

int JOB_LOCATION_LIST_S_GetNextLocation(DWORD dwJobId, DWORD dwPrevious, DWORD* pdwLocation, DWORD* pdwRole,
                                        const char* pszText) {
  if (!pdwLocation || !pdwRole) return 0;
  *pdwLocation = 0;
  *pdwRole = 0;
  std::string text;
  if (pszText) {
    text = pszText;
  } else {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_lists.find(dwJobId);
    if (it != g_lists.end()) text = it->second;
  }
  bool take = dwPrevious == 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) return 0;
    std::string entry = text.substr(pos, comma - pos);
    unsigned loc = 0;
    char role = 0;
    if (sscanf(entry.c_str(), "0x%x|%c", &loc, &role) != 2 || (role != '1' && role != '2')) return 0;
    if (take) {
      *pdwLocation = loc;
      *pdwRole = static_cast<DWORD>(role - '0');
      return 1;
    }
    if (loc == dwPrevious) take = true;
    pos = comma + 1;
  }
  return 1;
}

void JOB_LOCATION_LIST_S_Remove(DWORD dwJobId) {
  std::lock_guard<std::mutex> g(g_lock);
  g_lists.erase(dwJobId);
}
