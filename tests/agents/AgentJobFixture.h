// A job record for the agent tests that check which agent a job belongs to:
// the job queues' lock and lists as the job module keeps them, and a running
// job with its lists set up, not yet queued.
#pragma once

#include "jobs/JOB.h"
#include "manager/MGR.h"

inline void InitTestJobQueues() {
  if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!JOB_sActiveJobsList.Flink) InitializeHeadList(&JOB_sActiveJobsList);
  if (!JOB_sFinishedJobsList.Flink) InitializeHeadList(&JOB_sFinishedJobsList);
}

inline void InitTestJob(JOB_RECORD_def& job, DWORD dwJobID) {
  job = {};
  for (LIST_ENTRY* l : {&job.sQueueLink, &job.sEventsList, &job.sAgentsList, &job.sCOWInReadProtectedBlocks,
                        &job.sDataMoverList, &job.sRefineList, &job.sSecondDataMoverList, &job.sDatabasesList})
    InitializeHeadList(l);
  job.iAbortReason = JOB_ABORT_REASON_NONE;
  job.Id = dwJobID;
  job.eState = JOB_STATE_RUNNING;
  job.dwVolumeSignature = 0x1234;
}
