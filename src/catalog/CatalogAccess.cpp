#include "catalog/CatalogAccess.h"

std::atomic<int> FLR_iStandInStayingReaders{0};

namespace {
// The reference counter: -1 minus the readers still holding it while
// exclusive, 0 otherwise.
std::atomic<int> g_iReference{0};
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
