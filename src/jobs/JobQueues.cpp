/*
 * Keeps job records in two queues in order of arrival, and the abort reasons in a map by job ID. A
 * job enters the active queue, may be marked as aborting there, and moves to the end of the
 * finished queue until it is removed. One mutex guards the queues and the map, but only during
 * each call: the record pointers handed out are used without it, and the queues never free a
 * record.
 */
#include "jobs/JobQueues.h"

#include "service/EventLog.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace {
std::mutex g_lock;
// The containers are allocated and never destroyed, so threads still running at process exit don't
// meet a destroyed queue.
std::vector<JOB_RECORD_def*>& g_active = *new std::vector<JOB_RECORD_def*>;    // guarded by g_lock
std::vector<JOB_RECORD_def*>& g_finished = *new std::vector<JOB_RECORD_def*>;  // guarded by g_lock
std::map<DWORD, DWORD>& g_reasons = *new std::map<DWORD, DWORD>;               // guarded by g_lock

std::vector<JOB_RECORD_def*>::iterator FindIn(std::vector<JOB_RECORD_def*>& q, DWORD id) {
  return std::find_if(q.begin(), q.end(), [id](JOB_RECORD_def* j) { return j->dwJobID == id; });
}
}  // namespace

int JOB_S_GetNextActiveJobId(DWORD dwJobID, DWORD* pdwNext) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_active.begin();
  if (dwJobID) {
    it = FindIn(g_active, dwJobID);
    if (it == g_active.end()) return -1;
    ++it;
  }
  if (it == g_active.end()) return 0;
  *pdwNext = (*it)->dwJobID;
  return 1;
}

JOB_RECORD_def* JOB_S_GetActiveJobByID(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = FindIn(g_active, dwJobID);
  return it == g_active.end() ? nullptr : *it;
}

JOB_RECORD_def* JOB_S_GetNextFinishedJob(JOB_RECORD_def* psJob) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_finished.begin();
  if (psJob) {
    it = std::find(g_finished.begin(), g_finished.end(), psJob);
    if (it == g_finished.end()) return nullptr;
    ++it;
  }
  return it == g_finished.end() ? nullptr : *it;
}

int JOB_S_AbortEx(DWORD dwJobID, INT iReason, ...) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = FindIn(g_active, dwJobID);
    if (it != g_active.end()) {
      (*it)->cJobState = JOB_STATE_ABORTING;
      // A repeated abort overwrites the earlier reason. The entry outlives the move to the
      // finished queue and goes only with JOB_S_RemoveJob.
      g_reasons[dwJobID] = static_cast<DWORD>(iReason);
      return 1;
    }
  }
  EVENT_LOG_TRACE(14, JOB, "JOB_S_AbortEx: job [%u] reason [%d]: no such job\n", dwJobID, iReason);
  return 0;
}

void JOB_S_AddActiveJob(JOB_RECORD_def* psJob) {
  std::lock_guard<std::mutex> g(g_lock);
  g_active.push_back(psJob);
}

int JOB_S_FinishJob(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = FindIn(g_active, dwJobID);
  if (it == g_active.end()) return 0;
  // The pointer must be copied before the erase, which invalidates the iterator.
  g_finished.push_back(*it);
  g_active.erase(it);
  return 1;
}

void JOB_S_RemoveJob(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  if (auto it = FindIn(g_active, dwJobID); it != g_active.end()) g_active.erase(it);
  if (auto it = FindIn(g_finished, dwJobID); it != g_finished.end()) g_finished.erase(it);
  g_reasons.erase(dwJobID);
}

DWORD JOB_S_GetAbortReason(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = g_reasons.find(dwJobID);
  return it == g_reasons.end() ? 0 : it->second;
}
