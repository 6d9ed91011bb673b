// What the data mover's job start, abort and finish call of the job manager
// beyond JOB.h: the abort performer, the finish (JobFinish.h), the
// consolidation resume, the location assignment (JobLocationAssignment.h)
// and the job mounts (the job's pre- and post-scripts). Stand-ins until the
// job manager's own issues land them (JobDmStandIns.cpp).
#pragma once

#include "jobs/JobFinish.h"
#include "jobs/JobLocationAssignment.h"
#include "platform/WinTypes.h"

struct JOB_RECORD_def;

// Performs the abort of an active job (state aborting); 1, also for a job
// already aborting; 0 for a job that is not active.
int JOB_Abort(DWORD dwJobID);
// Posts 0x210 for a paused consolidation when no snapshot or restore is
// active; 1 on success.
int JOB_S_ResumeConsolidationJob(void);
// Start the job's scripts; 1 when started; their completion posts 0x205 or
// 0x206 (the post-script's exit status in the job's iPostScriptResult).
int JOB_MOUNT_S_RunPreScript(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_RunPostScript(JOB_RECORD_def* psJob);
// Read the pre-script's result into the job; 1 on success.
int JOB_MOUNT_S_CheckPreScriptAfterRun(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_SetJobInfoAfterPreScript(JOB_RECORD_def* psJob);
int JOB_MOUNT_S_SetJobTypeAfterPreScript(JOB_RECORD_def* psJob);
