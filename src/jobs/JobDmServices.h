// What the data mover's job start, abort and finish call of the job manager
// beyond JOB.h: the abort performer, the finish, the consolidation resume,
// the location assignment and the job mounts (the job's pre- and
// post-scripts). Stand-ins until the job manager's own issues land them
// (JobDmStandIns.cpp).
#pragma once

#include "platform/WinTypes.h"

struct JOB_RECORD_def;

// Performs the abort of an active job (state aborting); 1, also for a job
// already aborting; 0 for a job that is not active.
int JOB_Abort(DWORD dwJobID);
// Ends an active job; 1 on success; on failure *pflNeedsReset is set when
// the server must restart.
int JOB_S_Finish(JOB_RECORD_def* psJob, int* pflNeedsReset);
// Posts 0x210 for a paused consolidation when no snapshot or restore is
// active; 1 on success.
int JOB_S_ResumeConsolidationJob(void);
// Closes the job's location assignment; 1 on success.
int JOB_LOCATION_ASSIGNMENT_S_JobFinished(DWORD dwJobID);
// Start the job's scripts; 1 when started; their completion posts 0x205 or
// 0x206 (the post-script's exit status in the job's iPostScriptResult).
int JOB_MOUNT_S_RunPreScript(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_RunPostScript(JOB_RECORD_def* psJob);
// Read the pre-script's result into the job; 1 on success.
int JOB_MOUNT_S_CheckPreScriptAfterRun(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_SetJobInfoAfterPreScript(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_SetJobTypeAfterPreScript(JOB_RECORD_def* psJob);
