/*
 * Keeps one process-wide atomic word of update marks, a bit per category: category 7 is 1u << 7 =
 * 0x80, and categories from UPDATE_STATUS_CATEGORIES up are ignored.
 */
#include "admin/UpdateStatus.h"

#include <atomic>

static std::atomic<DWORD> s_dwAllCategories{0};

void SetUpdateStatus(DWORD dwCategory, DWORD dwFlag) {
  if (dwCategory >= UPDATE_STATUS_CATEGORIES) return;
  if (dwFlag)
    s_dwAllCategories.fetch_or(1u << dwCategory, std::memory_order_relaxed);
  else
    s_dwAllCategories.fetch_and(~(1u << dwCategory), std::memory_order_relaxed);
}

void SetUpdateStatusAll(DWORD dwCategory, DWORD dwFlag) { SetUpdateStatus(dwCategory, dwFlag); }

DWORD UPDATE_STATUS_S_GetAllCategories(void) { return s_dwAllCategories.load(std::memory_order_relaxed); }
