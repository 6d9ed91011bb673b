// The repository events that the location list raises, recorded when no
// callback is registered, until the repository manager lands.
#include "repository/ReplibListMgr.h"

std::atomic<DWORD> REPLIB_MGR_dwLastEvent{0};
std::atomic<DWORD> REPLIB_MGR_dwEventCount{0};

static std::atomic<REPLIB_MGR_EVENT_FUNC_def> REPLIB_MGR_pFuncEvent{nullptr};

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
