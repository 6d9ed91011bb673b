// Stand-in of the copy-on-write synchroniser's message intake until the
// synchroniser lands: every call is recorded, and the data objects of agent
// copy-on-write data (0x201) are kept, the newest 1,000, for a test to take.
#include "cow/CowData.h"
#include "cow/CowStandIns.h"

#include <deque>
#include <mutex>

namespace {
std::mutex& g_lock = *new std::mutex;
std::deque<AGI_COW_DATA_def*>& g_data = *new std::deque<AGI_COW_DATA_def*>;  // under g_lock
}  // namespace

int COW_SYNC_S_AddMessage(DWORD dwCode, void* pData, DWORD dwJobID, DWORD dwCowID) {
  (void)dwJobID;
  (void)dwCowID;
  if (dwCode != COW_SYNC_AGENT_COW_DATA || !pData) return 1;
  std::lock_guard<std::mutex> g(g_lock);
  g_data.push_back(static_cast<AGI_COW_DATA_def*>(pData));
  if (g_data.size() > 1000) {
    AGI_COWDataFree(g_data.front());
    g_data.pop_front();
  }
  return 1;
}

std::vector<AGI_COW_DATA_def*> COW_SYNC_S_TakePostedData(void) {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<AGI_COW_DATA_def*> out(g_data.begin(), g_data.end());
  g_data.clear();
  return out;
}
