// The cleanup's answers to other modules until the cleanup engine lands: the
// permission rules on the chain a cleanup works on, the general cleanup's
// mark in the state file, and a recording start of a chain's cleanup.
#include "datamover/DmCleanup.h"

#include "manager/MGR.h"
#include "repository/RepMgr.h"
#include "service/Conf.h"
#include "service/EventLog.h"

#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {
// The mutexes and containers here are allocated once and never deleted, so a thread still running
// at process exit never meets a destroyed object.
std::mutex& g_lock = *new std::mutex;
DWORD g_dwPolicy = 0, g_dwVolume = 0, g_dwState = 0;
int g_iInitiateResult = 0;
DWORD g_flInitiateHeld = 0;
std::vector<std::pair<DWORD, DWORD>>& g_calls = *new std::vector<std::pair<DWORD, DWORD>>;
std::string& g_refusal = *new std::string;  // a test's refusal naming a chain; empty none
}  // namespace

void DM_CLEANUP_S_SetOperationRefusal(const char* pszChain) {
  std::lock_guard<std::mutex> g(g_lock);
  g_refusal = pszChain ? pszChain : "";
}

void DM_CLEANUP_S_SetCleanupChain(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwState) {
  std::lock_guard<std::mutex> g(g_lock);
  g_dwPolicy = dwPolicyID;
  g_dwVolume = dwVolumeSignature;
  g_dwState = dwState;
}

// Refusals are checked in order: a set refusal text, unfinished initialization, no cleanup
// running, then the rule for the operation. A 0 does not always come with a text, because the two
// middle refusals leave the description empty. A non-null buffer must hold
// DM_CLEANUP_DESCRIPTION_SIZE bytes.
int DM_CLEANUP_S_IsOperationAllowed(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation,
                                    char* pszDescription) {
  if (pszDescription) pszDescription[0] = 0;
  {
    // The lock is dropped at the end of this block, so the two state queries below run without it.
    // It is taken again before the chain fields are read.
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_refusal.empty()) {
      if (pszDescription) snprintf(pszDescription, DM_CLEANUP_DESCRIPTION_SIZE, "%s", g_refusal.c_str());
      return 0;
    }
  }
  if (!DM_CLEANUP_S_HasCleanupFinishedInitialization()) return 0;
  if (!DM_CLEANUP_S_IsCleanupHappening())
    return dwOperation == DM_CLEANUP_OPERATION_GENERAL && REP_MGR_flIsRemoveRepositoryHappening ? 0 : 1;
  std::lock_guard<std::mutex> g(g_lock);
  // Without a chain named (the engine has not landed) only the general
  // cleanup's step and type 5 are refused.
  const bool chain = g_dwPolicy || g_dwVolume;
  bool allowed;
  switch (dwOperation) {
    case DM_CLEANUP_OPERATION_SNAPSHOT:
    case DM_CLEANUP_OPERATION_ERASE:
      // With policy 3, volume A and state 5, a snapshot of (3, A) is refused and one of (3, B) is
      // allowed. At state 4 both are allowed.
      allowed = !(chain && g_dwPolicy == dwPolicyID && g_dwVolume == dwVolumeSignature && g_dwState >= 5);
      break;
    case DM_CLEANUP_OPERATION_CATALOG:
      // The volume plays no part here. With policy 3 at state 7, policy 4 may go on and policy 3
      // may not; from state 8 on every policy is refused.
      allowed = !chain || (g_dwPolicy != dwPolicyID && g_dwState < 8);
      break;
    case DM_CLEANUP_OPERATION_GENERAL:
    case DM_CLEANUP_OPERATION_OTHER:
      allowed = false;
      break;
    default:
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_IsOperationAllowed: unknown operation [%u]\n", dwOperation);
      allowed = false;
      break;
  }
  if (!allowed && pszDescription)
    snprintf(pszDescription, DM_CLEANUP_DESCRIPTION_SIZE, "policy %u volume %x", g_dwPolicy, g_dwVolume);
  return allowed ? 1 : 0;
}

void DM_CLEANUP_S_SetInitiateResult(int iResult, DWORD flHeld) {
  std::lock_guard<std::mutex> g(g_lock);
  g_iInitiateResult = iResult;
  g_flInitiateHeld = flHeld;
}

int DM_CLEANUP_S_InitiateCleanupOnChain(DWORD dwPolicyID, DWORD dwVolumeSignature, int flAutomatic, DWORD* pflHeld) {
  (void)flAutomatic;
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.emplace_back(dwPolicyID, dwVolumeSignature);
  // The held flag is passed on only with a result of 0; any other result reports 0 for it.
  if (pflHeld) *pflHeld = g_iInitiateResult ? 0 : g_flInitiateHeld;
  return g_iInitiateResult;
}

// Returns the number of recorded calls, which can exceed what was copied: with 5 calls and iMax 3,
// three pairs are written and 5 is returned.
int DM_CLEANUP_S_InitiateCalls(DWORD* pdwPolicies, DWORD* pdwVolumes, int iMax) {
  std::lock_guard<std::mutex> g(g_lock);
  int n = 0;
  for (const auto& c : g_calls) {
    if (n >= iMax) break;
    pdwPolicies[n] = c.first;
    pdwVolumes[n++] = c.second;
  }
  return static_cast<int>(g_calls.size());
}

void DM_CLEANUP_S_ClearInitiateCalls(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_calls.clear();
}

int DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(int flOn, int flTakeLock) {
  // With flTakeLock 0 nothing is taken here, so the caller must already keep others away from the
  // file.
  if (flTakeLock && MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int result = 0;
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_EXISTING, 1);
  if (h != -1) {
    // Turning on must report 1 to count as done. Turning off counts as done whatever the removal
    // returns.
    result = flOn ? CONF_S_WriteString(h, "Current Cleanup State", "Cleanup Process", "On") == 1
                  : (CONF_S_RemoveSubject(h, "Current Cleanup State", "Cleanup Process"), 1);
    if (CONF_S_CloseFile(h) != 1) result = 0;
    // The redundant copy is made only after a successful close.
    if (result) MGR_S_RedundantConfigurationFile(szMGRState, 1);
  }
  if (flTakeLock && MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return result;
}

namespace {
std::mutex& g_postLock = *new std::mutex;
std::deque<std::pair<DWORD, void*>>& g_posted = *new std::deque<std::pair<DWORD, void*>>;
int g_iPostResult = 1;
}  // namespace

int DM_CLEANUP_S_PostMessage(DWORD dwType, void* pvData) {
  std::lock_guard<std::mutex> g(g_postLock);
  // The queue keeps the bare pointer and never frees it. With a post result of 0 nothing is
  // queued.
  if (g_iPostResult) g_posted.emplace_back(dwType, pvData);
  return g_iPostResult;
}

void DM_CLEANUP_S_SetPostResult(int iResult) {
  std::lock_guard<std::mutex> g(g_postLock);
  g_iPostResult = iResult;
}

// Takes messages in posting order. A null output is skipped, but the message is removed all the
// same.
int DM_CLEANUP_S_TakePostedMessage(DWORD* pdwType, void** ppvData) {
  std::lock_guard<std::mutex> g(g_postLock);
  if (g_posted.empty()) return 0;
  if (pdwType) *pdwType = g_posted.front().first;
  if (ppvData) *ppvData = g_posted.front().second;
  g_posted.pop_front();
  return 1;
}
