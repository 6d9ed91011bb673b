#include "manager/MgrJobs.h"

#include "admin/KzCli.h"
#include "service/EventLog.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {
std::mutex g_lock;
std::vector<DWORD>& g_retry = *new std::vector<DWORD>;  // guarded by g_lock
}  // namespace

int MGR_AddNodeToAbortedPendingRetryJobsList(DWORD dwJobID, INT iPolicyID) {
  (void)iPolicyID;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (std::find(g_retry.begin(), g_retry.end(), dwJobID) != g_retry.end()) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_S_AddNodeToAbortedPendingRetryJobsList: The job [%d] already exist in the "
                      "MGR_sAbortedPendingRetryJobsList list\n",
                      static_cast<int>(dwJobID));
      return 1;
    }
    g_retry.insert(g_retry.begin(), dwJobID);
  }
  SetJobUpdatedBit(dwJobID);
  return 1;
}

int MGR_S_IsJobPendingRetry(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_lock);
  return std::find(g_retry.begin(), g_retry.end(), dwJobID) != g_retry.end() ? 1 : 0;
}

void MGR_S_ClearAbortedPendingRetryJobsList(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_retry.clear();
}
