// Recorder of copy-on-write control's monitor-control replies.
#include "cow/AgiMonitor.h"

#include <deque>
#include <mutex>

namespace {
// Allocated once and never deleted, so the queue and its lock stay usable during static
// destruction.
std::mutex& g_lock = *new std::mutex;
std::deque<AGI_MONITOR_CALL_def>& g_calls = *new std::deque<AGI_MONITOR_CALL_def>;  // under g_lock
}  // namespace

int AGI_S_MonitorCtrlReply(DWORD dwCode, DWORD, DWORD dwAgentID, DWORD, DWORD, DWORD dwReference, void* pHolder,
                           DWORD, void*, DWORD, DWORD) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.push_back({dwCode, dwAgentID, dwReference, pHolder});
  // Caps the queue at 1000 entries: the 1001st reply pushes out the oldest.
  if (g_calls.size() > 1000) g_calls.pop_front();
  return 1;
}

// Copy and clear share one lock, so no reply is handed out twice.
std::vector<AGI_MONITOR_CALL_def> AGI_S_TakeMonitorCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<AGI_MONITOR_CALL_def> out(g_calls.begin(), g_calls.end());
  g_calls.clear();
  return out;
}
