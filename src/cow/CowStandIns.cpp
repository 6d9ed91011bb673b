// Stand-ins: recorded continuous-data calls.
#include "cow/CowStandIns.h"

#include <deque>
#include <mutex>

namespace {
std::mutex& g_lock = *new std::mutex;
std::deque<COW_CALL_def>& g_calls = *new std::deque<COW_CALL_def>;  // under g_lock
bool g_hasRestore = false;                                          // under g_lock
CONT_RESTORE_INFO_def g_restore{};                                  // under g_lock

int Record(const char* pszName, DWORD dwCode, DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.push_back({pszName, dwCode, dwJobID});
  if (g_calls.size() > 10000) g_calls.pop_front();
  return 1;
}
}  // namespace

int SCS_S_PostMessage(DWORD dwCommand, DWORD dwJobID) { return Record("SCS_S_PostMessage", dwCommand, dwJobID); }

int CONT_JOB_S_BuildJavaInformation(DWORD dwJobID, char* pszText, DWORD* pdwLength) {
  if (pszText && pdwLength && *pdwLength) pszText[0] = 0;
  if (pdwLength) *pdwLength = 0;
  return Record("CONT_JOB_S_BuildJavaInformation", 0, dwJobID);
}

int CONT_JOB_GetRestoreInformation(DWORD dwJobID, DWORD dwPoint, CONT_RESTORE_INFO_def* psInfo) {
  Record("CONT_JOB_GetRestoreInformation", dwPoint, dwJobID);
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_hasRestore || !psInfo) return 0;
  *psInfo = g_restore;
  return 1;
}

std::vector<COW_CALL_def> COW_S_GetCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_calls.begin(), g_calls.end()};
}

void COW_S_ClearCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.clear();
}

void CONT_JOB_S_SetRestoreInformation(const CONT_RESTORE_INFO_def* psInfo) {
  std::lock_guard<std::mutex> g(g_lock);
  g_hasRestore = psInfo != nullptr;
  if (psInfo) g_restore = *psInfo;
}
