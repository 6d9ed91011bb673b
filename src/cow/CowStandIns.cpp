// The job abort's post of the continuous-data stop, recorded.
#include "cow/CowStandIns.h"

#include <deque>
#include <mutex>

namespace {
// Keeps a bounded log of named calls under one lock and forwards the two-argument post to the
// three-argument one after logging it; lock and log are never destroyed, so calls during process
// exit still find them.
std::mutex& g_lock = *new std::mutex;
std::deque<COW_CALL_def>& g_calls = *new std::deque<COW_CALL_def>;  // under g_lock
}  // namespace

void COW_S_RecordCall(const char* pszName, DWORD dwCode, DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.push_back({pszName, dwCode, dwJobID});
  // The 10,001st call pushes out the oldest.
  if (g_calls.size() > 10000) g_calls.pop_front();
}

int SCS_S_PostMessage(DWORD dwCommand, DWORD dwJobID) {
  COW_S_RecordCall("SCS_S_PostMessage", dwCommand, dwJobID);
  return SCS_S_PostMessage(dwCommand, nullptr, dwJobID);
}

std::vector<COW_CALL_def> COW_S_GetCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_calls.begin(), g_calls.end()};
}

void COW_S_ClearCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.clear();
}
