// Stand-in of the agent-script requests: recorded, answered with a settable
// result.
#include "agents/AgiScripts.h"

#include "service/EventLog.h"

#include <cstring>
#include <deque>
#include <mutex>

namespace {
constexpr size_t kKept = 10000;
constexpr DWORD kLongTextMax = 16383;
std::mutex& g_lock = *new std::mutex;
std::deque<AGI_SCRIPT_REQUEST_def>& g_requests = *new std::deque<AGI_SCRIPT_REQUEST_def>;  // under g_lock
int g_result = 1;                                                                        // under g_lock

int Record(AGI_SCRIPT_REQUEST_def&& r) {
  std::lock_guard<std::mutex> g(g_lock);
  g_requests.push_back(std::move(r));
  if (g_requests.size() > kKept) g_requests.pop_front();
  return g_result;
}
}  // namespace

int AGI_S_ActivateScript(DWORD dwAgentID, const char* pszScript, const DWORD adwParameters[AGI_SCRIPT_PARAMETERS],
                         const char* pszText) {
  if (!pszScript || strlen(pszScript) > AGI_SCRIPT_NAME_MAX) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateScript: script name too long\n");
    return 0;
  }
  AGI_SCRIPT_REQUEST_def r{};
  r.iKind = 0;
  r.dwAgentID = dwAgentID;
  r.sName = pszScript;
  if (adwParameters) memcpy(r.adwParameters, adwParameters, sizeof r.adwParameters);
  if (pszText) r.sText = pszText;
  return Record(std::move(r));
}

int AGI_S_ActivateLTScript(DWORD dwAgentID, const char* pbText, DWORD dwLength, DWORD dwJobID,
                           const char* pszActivation, INT iTimeOut) {
  if (!pbText || dwLength > kLongTextMax) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateLTScript: text too long [%u]\n", static_cast<unsigned>(dwLength));
    return 0;
  }
  AGI_SCRIPT_REQUEST_def r{};
  r.iKind = 1;
  r.dwAgentID = dwAgentID;
  r.sName = pszActivation ? pszActivation : "";
  r.sText.assign(pbText, dwLength);
  r.dwJobID = dwJobID;
  r.iTimeOut = iTimeOut;
  return Record(std::move(r));
}

int AGI_S_ActivateAgentScriptWrapper(DWORD dwSlot, const char* pbParameters, DWORD dwLength, INT iPolicyID,
                                     DWORD dwAgentID, const char* pszTag, INT iTimeOut) {
  if (dwLength > kLongTextMax || (!pbParameters && dwLength)) return 0;
  AGI_SCRIPT_REQUEST_def r{};
  r.iKind = 2;
  r.dwAgentID = dwAgentID;
  r.sName = pszTag ? pszTag : "";
  if (pbParameters) r.sText.assign(pbParameters, dwLength);
  r.dwJobID = static_cast<DWORD>(iPolicyID);
  r.dwSlot = dwSlot;
  r.iTimeOut = iTimeOut;
  return Record(std::move(r));
}

std::vector<AGI_SCRIPT_REQUEST_def> AGI_S_GetScriptRequests(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return {g_requests.begin(), g_requests.end()};
}

void AGI_S_ClearScriptRequests(void) {
  std::lock_guard<std::mutex> g(g_lock);
  g_requests.clear();
}

void AGI_S_SetScriptRequestResult(int iResult) {
  std::lock_guard<std::mutex> g(g_lock);
  g_result = iResult;
}
