// STAND-INS for the manager's policy-script handling: the slot is the
// policy's script of that index, the parameters name the job and the policy,
// and a finished run is only counted down.
#include "manager/MgrPolicyScripts.h"

#include <cstdio>
#include <cstring>

MGR_ACTION_ITEM_SCRIPT* MGR_S_GetMgrPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType) {
  if (!psPolicy || dwType >= MGR_SCRIPT_SLOTS || !psPolicy->sScripts[dwType].szName[0]) return nullptr;
  return &psPolicy->sScripts[dwType];
}

int MGR_S_BuildParameterString(DWORD dwJobID, INT iPolicyID, const char* pszTarget, const char* pszVolumes,
                               char* pszOut, DWORD dwSize, DWORD* pdwLength) {
  const char* names[] = {"QV_JOB_ID", "QV_POLICY_ID", "QV_TARGET", "QV_VOLUMES"};
  char job[16];
  char policy[16];
  snprintf(job, sizeof job, "%u", static_cast<unsigned>(dwJobID));
  snprintf(policy, sizeof policy, "%d", static_cast<int>(iPolicyID));
  const char* values[] = {job, policy, pszTarget ? pszTarget : "", pszVolumes ? pszVolumes : ""};
  DWORD used = 0;
  for (int i = 0; i < 4; ++i) {
    for (const char* text : {names[i], values[i]}) {
      const size_t n = strlen(text) + 1;
      if (used + n > dwSize) return 0;
      memcpy(pszOut + used, text, n);
      used += static_cast<DWORD>(n);
    }
  }
  if (pdwLength) *pdwLength = used;
  return 1;
}

int MGR_S_HandleScriptCallBack(INT, DWORD, DWORD, DWORD, const char*) { return 1; }
