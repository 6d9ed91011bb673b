// The job manager's active and finished job queues, as far as the volume
// table walks them when a removed volume's record is released. Until the job
// records land, the queues hold the records their callers (tests) put in.
#pragma once

#include "jobs/JOB.h"

// Operations: the walks
// The first active job after dwJobID (0: the first of all) into *pdwNext:
// 1, 0 at the end, -1 when dwJobID is no longer active.
int JOB_S_GetNextActiveJobId(DWORD dwJobID, DWORD* pdwNext);
// The active job's record, or null.
JOB_RECORD_def* JOB_S_GetActiveJobByID(DWORD dwJobID);
// The finished job queued after psJob (null: the first), or null at the end
// (also when psJob is no longer queued).
JOB_RECORD_def* JOB_S_GetNextFinishedJob(JOB_RECORD_def* psJob);
// JOB_S_AbortEx (JOB.h) aborts an active job of these queues.

// Operations: filling the queues
void JOB_S_AddActiveJob(JOB_RECORD_def* psJob);
// Moves an active job to the finished queue; 1/0.
int JOB_S_FinishJob(DWORD dwJobID);
// Takes a job out of both queues and forgets its abort reason.
void JOB_S_RemoveJob(DWORD dwJobID);
// The reason of the job's last abort, 0 for none.
DWORD JOB_S_GetAbortReason(DWORD dwJobID);
