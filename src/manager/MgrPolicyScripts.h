// The policy's scripts as the end of a policy run needs them.
//
// STAND-IN: the policy scripts module owns MGR_S_MgrRunPolicyScript; it is
// defined here (MgrPolicyScripts.cpp) with the least behaviour (the call is
// recorded, nothing runs) until that module lands and replaces it.
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

struct MGR_ACTION_ITEM_def;

// Runs the policy's scripts of a type (2: end of run) with the parameter
// text; 1.
int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, DWORD dwFlag, const char* pszParameters);
// The calls so far, "ID|type|parameters" (tests).
std::vector<std::string> MGR_S_GetPolicyScriptRuns(void);
