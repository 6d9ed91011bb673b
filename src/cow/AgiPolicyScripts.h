// The policy's point-in-time scripts around the start of copy-on-write: the
// ones that run on the agents travel as tags of the start's text; the ones
// that run on the server run here, once per policy run each, the pre script
// while the start is sent and the post script when the agents' start replies
// come in, each under the policy's script semaphore.
#pragma once

#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

// Records
struct AGI_POLICY_SCRIPT_TAGS_def {
  DWORD flPre;   // a pre script runs on the agents
  DWORD flPost;  // a post script runs on the agents
  INT flPreFlag;
  INT flPostFlag;
  INT iTimeout;  // the policy's "Scripts timeout", seconds
  char szPreName[MGR_SCRIPT_NAME_SIZE];
  char szPostName[MGR_SCRIPT_NAME_SIZE];
};

// Operations
// The policy's point-in-time scripts that run on the agents; 0 when the
// policy is not known.
int AGI_S_GetAgentScriptTags(INT iPolicyID, AGI_POLICY_SCRIPT_TAGS_def* psTags);
// Runs the policy's pre (0) or post (1) point-in-time script on the server
// when it exists there and has not run in this policy run yet, and waits for
// its end for at most the policy's "Scripts timeout"; then it counts as run.
// 1 when it ran (or had nothing to run), 0 when there was no such script.
int AGI_S_RunServerPitScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, DWORD dwJobID, DWORD dwJobState);
