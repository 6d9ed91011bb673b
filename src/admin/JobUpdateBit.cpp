/*
 * Counts job marks and keeps the latest job ID in two separate relaxed atomics, so a reader may
 * see one change without the other.
 */
#include "admin/JobUpdateBit.h"

#include <atomic>

namespace {
std::atomic<DWORD> g_dwLastJob{0};
std::atomic<DWORD> g_dwMarks{0};
}  // namespace

int SetJobUpdatedBit(DWORD dwJobID) {
  g_dwLastJob.store(dwJobID, std::memory_order_relaxed);
  g_dwMarks.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

DWORD ADMIN_S_LastJobUpdated(void) { return g_dwLastJob.load(std::memory_order_relaxed); }
DWORD ADMIN_S_JobUpdatesCount(void) { return g_dwMarks.load(std::memory_order_relaxed); }
