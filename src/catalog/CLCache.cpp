#include "catalog/CLCache.h"

static DWORD s_dwFreeCount = 0;

int CLCACHE_S_FreeLogicView(void) {
  __atomic_fetch_add(&s_dwFreeCount, 1u, __ATOMIC_RELAXED);
  return 1;
}

DWORD CLCACHE_S_GetFreeLogicViewCount(void) { return __atomic_load_n(&s_dwFreeCount, __ATOMIC_RELAXED); }

