#include "cow/ContJob.h"

int CONT_JOB_S_UpdateCDPStatesAfterAbortJob(DWORD, DWORD) { return 1; }

#include <atomic>

static std::atomic<DWORD> s_dwAdded{0};

int CONT_JOB_S_Add(DWORD, DWORD, INT, DWORD) {
  s_dwAdded.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

DWORD CONT_JOB_S_GetAddedCount(void) { return s_dwAdded.load(std::memory_order_relaxed); }

namespace {
std::atomic<DWORD> g_dwEraseOldJobsCalls{0};
}  // namespace

int CONT_JOB_S_EraseOldJobs(INT iPolicyID, DWORD dwVolumeSignature) {
  (void)iPolicyID;
  (void)dwVolumeSignature;
  g_dwEraseOldJobsCalls.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

DWORD CONT_JOB_S_GetEraseOldJobsCount(void) { return g_dwEraseOldJobsCalls.load(std::memory_order_relaxed); }
