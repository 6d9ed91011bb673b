#include "catalog/CatalogAccess.h"

#include <map>
#include <mutex>

std::atomic<int> FLR_iStandInStayingReaders{0};
std::atomic<DWORD> CAT_CACHE_flStandInBusy{0};
std::atomic<DWORD> CLCACHE_dwStandInLogicViewUpdates{0};
std::atomic<DWORD> CAT_CACHE_dwStandInCloses{0};

namespace {
// The reference counter: -1 minus the readers still holding it while
// exclusive, 0 otherwise.
std::atomic<int> g_iReference{0};
std::mutex g_lastShownLock;
std::map<DWORD, DWORD> g_lastShown;  // guarded by g_lastShownLock
}  // namespace

int FLR_S_TakeCatalogReference(int flExclusive) {
  if (!flExclusive) return 0;
  int expected = 0;
  const int readers = FLR_iStandInStayingReaders.load(std::memory_order_relaxed);
  if (g_iReference.compare_exchange_strong(expected, -1 - readers, std::memory_order_acq_rel)) return readers;
  return expected;
}

int FLR_S_GiveCatalogReference(int flExclusive) {
  if (flExclusive) g_iReference.store(0, std::memory_order_release);
  return 1;
}

void* CAT_CACHE_S_GetCacheCatalog(DWORD dwJobID, int, int) {
  static char token;
  return dwJobID ? &token : nullptr;
}

int CAT_CACHE_S_CloseCacheCatalog(void* pCatalog, int) {
  if (!pCatalog || CAT_CACHE_flStandInBusy.load(std::memory_order_relaxed)) return 0;
  CAT_CACHE_dwStandInCloses.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int CLCACHE_S_UpdateLogicView(int, const JOB_BROWSE_INFO_def*) {
  CLCACHE_dwStandInLogicViewUpdates.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int CATALOG_S_SetLastShownSnapshot(DWORD dwCatalogJobID, DWORD dwSnapshotJobID, int) {
  std::lock_guard<std::mutex> g(g_lastShownLock);
  g_lastShown[dwCatalogJobID] = dwSnapshotJobID;
  return 1;
}

DWORD CATALOG_S_GetStandInLastShownSnapshot(DWORD dwCatalogJobID) {
  std::lock_guard<std::mutex> g(g_lastShownLock);
  auto it = g_lastShown.find(dwCatalogJobID);
  return it == g_lastShown.end() ? 0 : it->second;
}
