// Show-until ordering: after a change to a chain (a job finished, a policy
// run finalised, a cleanup ended) the chain is queued to "tShowUntilUpdater",
// which shows the newest snapshots of the chain, as many completed ones as
// the policy keeps, and hides the older ones.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define JOB_SHOW_UNTIL_SHOWN 2147483647
#define JOB_SHOW_UNTIL_HIDDEN 13
#define JOB_SHOW_UNTIL_OLDEST_SHOWN 2147483535

// Records
// A message of JOB_sUpdateShowUntilMessageQueue.
struct JOB_SHOW_UNTIL_MESSAGE_def {
  DWORD dwPolicyID;
  DWORD dwVolumeSignature;
};
static_assert(sizeof(JOB_SHOW_UNTIL_MESSAGE_def) == 8, "the queue's messages are 8 bytes");

// Operations
// Queues the chain; 1, or 0 when no message can be had or posted (logged).
int JOB_S_UpdateShowUntilForChain(DWORD dwPolicyID, DWORD dwVolumeSignature);
