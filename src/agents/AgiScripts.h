// Script requests to agents: the named scripts (command 0x8000), the long-
// text scripts of job mounts (0x8100) and the policy scripts. Until the
// agent-script commands land on the link, every request is recorded (the
// newest 10,000) and answered with a settable result, so that the modules
// that send them can be checked.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Constants
#define AGI_SCRIPT_PARAMETERS 10
#define AGI_SCRIPT_NAME_MAX 64

// Records
// One recorded request.
struct AGI_SCRIPT_REQUEST_def {
  int iKind;  // 0 named script, 1 long-text script, 2 policy script
  DWORD dwAgentID;
  std::string sName;  // script name, activation name or tag
  DWORD adwParameters[AGI_SCRIPT_PARAMETERS];
  std::string sText;  // the text (with its zeros for long-text and policy scripts)
  DWORD dwJobID;      // long-text: the job; policy script: the policy
  DWORD dwSlot;       // policy script: the slot
  INT iTimeOut;
};

// Operations
// Asks the agent to run a named script with ten values and an optional text
// (null: none); 1 when sent, 0 for a name over 64 characters or a refusal.
int AGI_S_ActivateScript(DWORD dwAgentID, const char* pszScript, const DWORD adwParameters[AGI_SCRIPT_PARAMETERS],
                         const char* pszText);
// Sends a long-text script (at most 16383 bytes) of a job; the reply comes
// back through the activation name's callback. 1 when sent.
int AGI_S_ActivateLTScript(DWORD dwAgentID, const char* pbText, DWORD dwLength, DWORD dwJobID,
                           const char* pszActivation, INT iTimeOut);
// Sends a policy script: the slot, its parameters, the policy, the tag and
// the time-out; 1 when sent.
int AGI_S_ActivateAgentScriptWrapper(DWORD dwSlot, const char* pbParameters, DWORD dwLength, INT iPolicyID,
                                     DWORD dwAgentID, const char* pszTag, INT iTimeOut);
// The requests recorded so far, oldest first; clearing; the result the next
// requests get (1 by default).
std::vector<AGI_SCRIPT_REQUEST_def> AGI_S_GetScriptRequests(void);
void AGI_S_ClearScriptRequests(void);
void AGI_S_SetScriptRequestResult(int iResult);
