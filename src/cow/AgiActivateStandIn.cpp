// Stand-in until the monitor-control commands reach the agents: activating
// copy-on-write sends nothing; the job counts as activated (its
// dwBitmapSentTime is cleared) and the call is recorded for the tests.
#include "cow/AgiCowControl.h"

#include "cow/AgiActivateStandIn.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "service/EventLog.h"

#include <mutex>
#include <vector>

namespace {
std::mutex& g_lock = *new std::mutex;
std::vector<DWORD>& g_calls = *new std::vector<DWORD>;  // under g_lock
}  // namespace

int AGI_S_ActivateCOW(DWORD dwJobID) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_calls.size() < 1000) g_calls.push_back(dwJobID);
  }
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  if (j && j->Id == dwJobID) St(j->dwBitmapSentTime, DWORD{0});
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!j) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateCOW: can't find Job [%d] info\n", static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}

std::vector<DWORD> AGI_S_TakeActivateCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<DWORD> out;
  out.swap(g_calls);
  return out;
}
