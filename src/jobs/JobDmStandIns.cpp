// STAND-INS for the job manager's abort performer, consolidation resume and
// job mounts, with the least behaviour the
// data mover needs until the job-completion and job-mount issues land them;
// their own definitions replace this file's.
#include "datamover/DM.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobDmServices.h"
#include "manager/MGR.h"

int JOB_Abort(DWORD dwJobID) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (job) St(job->eState, static_cast<DWORD>(JOB_STATE_ABORTING));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return job ? 1 : 0;
}

int JOB_S_ResumeConsolidationJob(void) { return 1; }

// No script runs yet: the reply is posted at once.
int JOB_MOUNT_S_RunPreScript(JOB_RECORD_def* psJob) {
  return DM_S_PostMessage(psJob, DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, nullptr, 0);
}

int JOB_MOUNT_S_RunPostScript(JOB_RECORD_def* psJob) {
  psJob->sDataMoverA.iPostScriptResult = 0;
  return DM_S_PostMessage(psJob, DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY, nullptr, 0);
}

int JOB_MOUNT_S_CheckPreScriptAfterRun(JOB_RECORD_def*) { return 1; }

int JOB_MOUNT_S_SetJobInfoAfterPreScript(JOB_RECORD_def*) { return 1; }

int JOB_MOUNT_S_SetJobTypeAfterPreScript(JOB_RECORD_def*) { return 1; }
