#include "admin/UpdateStatus.h"

static DWORD s_dwAllCategories = 0;

void SetUpdateStatusAll(DWORD dwCategory, DWORD dwFlag) {
  if (dwCategory >= UPDATE_STATUS_CATEGORIES) return;
  if (dwFlag)
    __atomic_fetch_or(&s_dwAllCategories, 1u << dwCategory, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&s_dwAllCategories, ~(1u << dwCategory), __ATOMIC_RELAXED);
}

DWORD UPDATE_STATUS_S_GetAllCategories(void) { return __atomic_load_n(&s_dwAllCategories, __ATOMIC_RELAXED); }
