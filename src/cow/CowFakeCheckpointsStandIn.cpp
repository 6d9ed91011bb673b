// The synchroniser's completion of pending refines, called by the manager
// every 5 s; until the synchroniser lands there is no refine pending and the
// call is only counted.
#include "cow/CowFakeCheckpoints.h"

std::atomic<DWORD> COW_SYNC_dwStandInFakeCheckpoints{0};

int COW_SYNC_S_FakeCheckpoints(void) {
  COW_SYNC_dwStandInFakeCheckpoints.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
