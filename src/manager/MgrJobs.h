// The manager's names the job manager calls at start-up, with the least
// behaviour until the policy-run follow-up lists land: the list of aborted
// jobs that wait for a retry.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Enters a job on the aborted-pending-retry list (a job already listed is
// not entered again); 1.
int MGR_AddNodeToAbortedPendingRetryJobsList(DWORD dwJobID, INT iPolicyID);
// 1 when the job is on that list (tests).
int MGR_S_IsJobPendingRetry(DWORD dwJobID);
// Empties that list (tests).
void MGR_S_ClearAbortedPendingRetryJobsList(void);
