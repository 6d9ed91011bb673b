// The run of a policy's script (job creation's): the least the
// administrative script command needs until job creation lands.
#pragma once

#include "manager/MgrConfLists.h"

// Hands the policy's script of the type to the script launcher or its
// agents; 1 when started. Stand-in until job creation lands: starts nothing
// and answers 0.
int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, INT iScriptType, INT iImmediate, char* pszText);
