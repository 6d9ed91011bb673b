// STAND-IN for the policy scripts module (see MgrPolicyScripts.h).
#include "manager/MgrPolicyScripts.h"

#include "manager/MgrConfLists.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::vector<std::string> g_runs;  // guarded by g_lock
}  // namespace

int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, DWORD, const char* pszParameters) {
  std::lock_guard<std::mutex> g(g_lock);
  g_runs.push_back(std::to_string(psPolicy ? psPolicy->iID : -1) + "|" + std::to_string(dwType) + "|" +
                   (pszParameters ? pszParameters : ""));
  return 1;
}

std::vector<std::string> MGR_S_GetPolicyScriptRuns(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_runs;
}
