/*
 * Splits a policy's two point-in-time scripts by iBriskClientsUse: a named script with 1 is
 * flagged for the agents, any other named one is run here. Both paths read the policy under the
 * job-queues lock. The server run copies what it needs and gives that lock before it waits for the
 * script, then takes it again to set dwMonitorControl, which keeps a later call from running the
 * script again.
 */
#include "cow/AgiPolicyScripts.h"

#include "foundation/DebugSemaphore.h"
#include "foundation/FileWrappers.h"
#include "manager/MGR.h"
#include "manager/MgrPolicyScripts.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>

int AGI_S_GetAgentScriptTags(INT iPolicyID, AGI_POLICY_SCRIPT_TAGS_def* psTags) {
  memset(psTags, 0, sizeof *psTags);
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iPolicyID);
  if (p) {
    const MGR_ACTION_ITEM_SCRIPT& pre = p->sScripts[MGR_SCRIPT_TYPE_PRE_PIT];
    const MGR_ACTION_ITEM_SCRIPT& post = p->sScripts[MGR_SCRIPT_TYPE_POST_PIT];
    psTags->flPre = pre.szName[0] && pre.iBriskClientsUse == 1;
    psTags->flPost = post.szName[0] && post.iBriskClientsUse == 1;
    psTags->flPreFlag = pre.iFlag;
    psTags->flPostFlag = post.iFlag;
    psTags->iTimeout = p->iScriptsTimeout;
    // The precision limits the read to the field's size, so a name that fills the field without a
    // terminator is not read past its end.
    snprintf(psTags->szPreName, sizeof psTags->szPreName, "%.*s", static_cast<int>(sizeof pre.szName), pre.szName);
    snprintf(psTags->szPostName, sizeof psTags->szPostName, "%.*s", static_cast<int>(sizeof post.szName), post.szName);
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return p ? 1 : 0;
}

int AGI_S_RunServerPitScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, DWORD dwJobID, DWORD dwJobState) {
  if (!psPolicy || !MGR_hJobQueuesProtectionSemaphore || dwType > MGR_SCRIPT_TYPE_POST_PIT) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const MGR_ACTION_ITEM_SCRIPT& s = psPolicy->sScripts[dwType];
  const bool due = s.szName[0] && s.iBriskClientsUse != 1 && !psPolicy->dwMonitorControl[dwType];
  const INT policyID = psPolicy->iID;
  const INT timeout = psPolicy->iScriptsTimeout;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!due) return 0;
  M_SEMAPHORE_HANDLE_def* sem = MGR_S_GetPolicyScriptSemaphore(policyID);
  if (!sem) return 0;
  // Taken before the script starts, so that the timed take below waits until the semaphore is
  // given again or the time is up.
  M_SemaphoreTake(sem);
  char descriptor[64];
  snprintf(descriptor, sizeof descriptor, "<%s|%d|%d>", " ", static_cast<int>(dwJobID), static_cast<int>(dwJobState));
  if (MGR_S_MgrRunPolicyScript(psPolicy, dwType, 0, descriptor)) {
    if (dwType == MGR_SCRIPT_TYPE_PRE_PIT) EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: waiting for script to finish\n");
    // A timeout of 30 seconds becomes 30000 ms; zero or a negative value becomes 0.
    const DWORD ms = timeout > 0 ? static_cast<DWORD>(timeout) * 1000u : 0u;
    if (M_SemaphoreTakeWithTimeout(sem, ms))
      EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Script finished\n");
    else
      EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Waiting for script timeout\n");
  } else {
    EVENT_LOG_TRACE(8, AGI, dwType == MGR_SCRIPT_TYPE_PRE_PIT ? "AGI_SendMonitorCtrl: sorry, PER PIT script failed\n"
                                                              : "AGI_SendMonitorCtrl: sorry, POST PIT script failed\n");
  }
  M_SemaphoreGive(sem);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // Set after a failed start or a timeout too, so the script is not tried again while the mark
  // stands.
  psPolicy->dwMonitorControl[dwType] = 1;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}
