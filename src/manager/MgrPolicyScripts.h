// The policy's scripts as a policy run and a volume restore need them: the
// run of a type, the script slot, the parameter string and the record of a
// finished run.
//
// STAND-IN: the policy scripts module owns these names; they are defined here
// with the least behaviour (MgrPolicyScripts.cpp: the run is recorded and
// nothing runs; MgrPolicyScriptsStandIns.cpp: the rest) until that module
// lands and replaces them.
#pragma once

#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Operations
// Runs the policy's scripts of a type (2: end of run) with the parameter
// text; 1.
int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, DWORD dwFlag, const char* pszParameters);
// The calls so far, "ID|type|parameters" (tests).
std::vector<std::string> MGR_S_GetPolicyScriptRuns(void);
// The policy's script slot of that type, or null when the policy has none.
MGR_ACTION_ITEM_SCRIPT* MGR_S_GetMgrPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType);
// The script's environment block (name\0value\0 pairs) into pszOut, at most
// dwSize bytes; *pdwLength its length. 1, or 0 when it does not fit.
int MGR_S_BuildParameterString(DWORD dwJobID, INT iPolicyID, const char* pszTarget, const char* pszVolumes,
                               char* pszOut, DWORD dwSize, DWORD* pdwLength);
// Records a finished policy script; 1.
int MGR_S_HandleScriptCallBack(INT iPolicyID, DWORD dwType, DWORD dwResult, DWORD dwReserved, const char* pszSuffix);
