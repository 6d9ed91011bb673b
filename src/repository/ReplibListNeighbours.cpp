// The least of the sanity check, the list save and the repository events
// that the location list needs until those modules land: a counted sanity
// hold, a reconciliation of the locations' "Locations.ini" copies that finds
// no difference, a save that writes "Locations.ini" without signing or
// spreading it, and events recorded when no callback is registered.
#include "repository/ReplibListMgr.h"

#include "repository/RepDb.h"
#include "service/EventLog.h"

M_SEMAPHORE_HANDLE_def* REPLIB_LISTMGR_hSanityCheckSemaphore = nullptr;
std::atomic<DWORD> dwSanityLockCounter{0};
std::atomic<DWORD> REPLIB_LISTMGR_flSanityCheckInProgress{0};
std::atomic<DWORD> REPLIB_LISTMGR_dwSaveCount{0};
std::atomic<DWORD> REPLIB_MGR_dwLastEvent{0};
std::atomic<DWORD> REPLIB_MGR_dwEventCount{0};

static std::atomic<REPLIB_MGR_EVENT_FUNC_def> REPLIB_MGR_pFuncEvent{nullptr};

int REPLIB_LISTMGR_S_LockSanity(void) {
  dwSanityLockCounter.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int REPLIB_LISTMGR_S_UnLockSanity(void) {
  DWORD n = dwSanityLockCounter.load(std::memory_order_relaxed);
  while (n && !dwSanityLockCounter.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
  return n ? 1 : 0;
}

int REPLIB_LISTMGR_CheckLocationsFiles(int, int) { return 0; }

int RepLib_Utils_S_SaveDB(void) {
  if (!REPLIB_LISTMGR_S_LockSanity()) return 0;
  int r = REP_DB_Save(REPLIB_LISTMGR_szRepositoryName);
  REPLIB_LISTMGR_S_UnLockSanity();
  if (!r) EVENT_LOG_TRACE(14, REP, "RepLib_Utils_S_SaveDB: REP_DB_Save failed\n");
  REPLIB_LISTMGR_dwSaveCount.fetch_add(1, std::memory_order_relaxed);
  return r;
}

int REPLIB_MGR_S_SetEventNotificationFunc(REPLIB_MGR_EVENT_FUNC_def pfn) {
  REPLIB_MGR_pFuncEvent.store(pfn);
  return 1;
}

int REPLIB_MGR_NotifyEvent(DWORD dwCode, LONG lArgument) {
  REPLIB_MGR_dwLastEvent.store(dwCode, std::memory_order_relaxed);
  REPLIB_MGR_dwEventCount.fetch_add(1, std::memory_order_relaxed);
  REPLIB_MGR_EVENT_FUNC_def pfn = REPLIB_MGR_pFuncEvent.load();
  return pfn ? pfn(dwCode, lArgument) : 1;
}
