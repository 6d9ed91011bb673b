#include "repository/RepDb.h"

#include "service/EventLog.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

char REPLIB_LISTMGR_szRepositoryName[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE] = "";

namespace {

// The repository's own lock and what it guards.
std::mutex g_lock;
std::map<DWORD, std::unique_ptr<CLocation>> g_locations;
DWORD g_type = REPLIB_MGR_REPOSITORY_TYPE_NATIVE;

bool HasFolderSize(const CLocation* p) {
  return p && (p->dwType == REPOSITORY_LOCATION_TYPE_FOLDER || p->dwType == REPOSITORY_LOCATION_TYPE_NET_SHARE);
}

}  // namespace

CLocation* REP_DB_FindLocationByID(const char* pszRepositoryName, DWORD dwLocationId) {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_locations.empty()) {
    EVENT_LOG_TRACE(14, REP, "REP_DB_FindLocationByID: the repository library is not initialized\n");
    return nullptr;
  }
  if (!pszRepositoryName || strcmp(pszRepositoryName, REPLIB_LISTMGR_szRepositoryName) != 0) {
    EVENT_LOG_TRACE(14, REP, "REP_DB_FindLocationByID: unknown repository %s\n",
                    pszRepositoryName ? pszRepositoryName : "(null)");
    return nullptr;
  }
  auto it = g_locations.find(dwLocationId);
  if (it == g_locations.end()) {
    EVENT_LOG_TRACE(14, REP, "REP_DB_FindLocationByID: no location with ID %u\n", static_cast<unsigned>(dwLocationId));
    return nullptr;
  }
  return it->second.get();
}

int REP_DB_GetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG* pqwSize) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!HasFolderSize(pLocation) || !pqwSize) return 0;
  *pqwSize = pLocation->qwFolderSizeFromHistory;
  return 1;
}

int REP_DB_SetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG qwSize) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!HasFolderSize(pLocation)) return 0;
  pLocation->qwFolderSizeFromHistory = qwSize;
  return 1;
}

DWORD REPLIB_MGR_S_GetRepositoryType(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_type;
}

CLocation* REP_DB_S_AddLocation(DWORD dwLocationId, DWORD dwType) {
  std::lock_guard<std::mutex> g(g_lock);
  auto location = std::make_unique<CLocation>();
  location->dwID = dwLocationId;
  location->dwType = dwType;
  CLocation* p = location.get();
  g_locations[dwLocationId] = std::move(location);
  return p;
}

void REP_DB_S_SetRepositoryType(DWORD dwType) {
  std::lock_guard<std::mutex> g(g_lock);
  g_type = dwType;
}

void REP_DB_S_ClearDataBase(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_locations.clear();
  g_type = REPLIB_MGR_REPOSITORY_TYPE_NATIVE;
}
