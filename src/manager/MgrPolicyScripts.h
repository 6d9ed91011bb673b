// The policy scripts around a volume restore, as the data mover runs them:
// the script slot, the parameter string and the record of a finished run.
// Least behaviour until the manager's script handling lands
// (MgrPolicyScriptsStandIns.cpp).
#pragma once

#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

// Operations
// The policy's script slot of that type, or null when the policy has none.
MGR_ACTION_ITEM_SCRIPT* MGR_S_GetMgrPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType);
// The script's environment block (name\0value\0 pairs) into pszOut, at most
// dwSize bytes; *pdwLength its length. 1, or 0 when it does not fit.
int MGR_S_BuildParameterString(DWORD dwJobID, INT iPolicyID, const char* pszTarget, const char* pszVolumes,
                               char* pszOut, DWORD dwSize, DWORD* pdwLength);
// Records a finished policy script; 1.
int MGR_S_HandleScriptCallBack(INT iPolicyID, DWORD dwType, DWORD dwResult, DWORD dwReserved, const char* pszSuffix);
