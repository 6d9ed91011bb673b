// Stand-ins: recorded data-mover calls of a snapshot's abort.
#include "datamover/DmJobStandIns.h"

#include "jobs/JOB.h"

#include <deque>
#include <mutex>

namespace {
// Both containers are allocated once and not destroyed, so a call recorded during process shutdown
// still finds them alive.
std::mutex& g_lock = *new std::mutex;
std::deque<DM_JOB_CALL_def>& g_calls = *new std::deque<DM_JOB_CALL_def>;  // under g_lock
int g_result = 1;                                                         // under g_lock

// The lock covers the append and the read of the result. At 10,001 entries the oldest goes.
int Record(const char* pszName, DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.push_back({pszName, dwJobID});
  if (g_calls.size() > 10000) g_calls.pop_front();
  return g_result;
}
}  // namespace

// A null job is recorded with ID 0.
int DM_SNAPSHOT_RefineAndFinilizeIfNeeded(JOB_RECORD_def* psJob) {
  return Record("DM_SNAPSHOT_RefineAndFinilizeIfNeeded", psJob ? psJob->Id : 0);
}

std::vector<DM_JOB_CALL_def> DM_S_GetJobCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  // Returns a copy, built before the lock is released.
  return {g_calls.begin(), g_calls.end()};
}

void DM_S_ClearJobCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.clear();
}

void DM_S_SetJobCallResult(int iResult) {
  std::lock_guard<std::mutex> g(g_lock);
  g_result = iResult;
}
