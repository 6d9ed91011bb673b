#include "datamover/DmCleanup.h"

#include <atomic>

namespace {
std::atomic<int> g_flCleanupHappening{0};
}

int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void) { return g_flCleanupHappening.load(std::memory_order_relaxed); }

int DM_CLEANUP_S_IsCleanupHappening(void) { return g_flCleanupHappening.load(std::memory_order_relaxed); }

void DM_CLEANUP_S_SetCleanupHappening(int flHappening) {
  g_flCleanupHappening.store(flHappening ? 1 : 0, std::memory_order_relaxed);
}

// The cleanup keeps no persisted state yet, so it is ready at once.
int DM_CLEANUP_S_HasCleanupFinishedInitialization(void) { return 1; }

int DM_CLEANUP_S_ChangeState(DWORD) { return 1; }

int DM_CLEANUP_S_Proceed(void) { return 1; }

static std::atomic<DWORD> s_dwRepairJobsAsked{0};

int DM_CLEANUP_S_ScheduleRepairJob(void) {
  s_dwRepairJobsAsked.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

DWORD DM_CLEANUP_S_RepairJobsAsked(void) { return s_dwRepairJobsAsked.load(std::memory_order_relaxed); }
