// Policy-run finalisation. When the last job of a policy run finishes, job
// completion calls MGR_S_ActionItemFinalize with
// MGR_hJobQueuesProtectionSemaphore held: every finished job of the run goes
// into the history, the run leaves the in-progress file, the chains' last
// successful or failed snapshots are recorded in the state file, the agents
// are told to stop copy-on-write (0x501, four words per agent: job ID, state,
// policy ID, agent ID) and the jobs are released; a failed snapshot is
// retried soon when its window allows (MGR_UpdateActionItem).
//
// Also here: the run counters "SCHD_JOB%d_ACTION_ITEM%d" under "Scheduling
// JOBS" of the state file, the time-out that frees a policy whose agents do
// not answer the stop-COW request, and the retry's move of a schedule's next
// activation (MGR_ChangeActivationTime).
#pragma once

#include "platform/WinTypes.h"

struct JOB_RECORD_def;
struct MGR_ACTION_ITEM_def;

// Constants
#define MGR_FINALIZE_MAX_JOBS 512
#define MGR_SCHEDULING_JOBS_TITLE "Scheduling JOBS"
#define MGR_STOP_REPLY_CHECKS 7        // checks before a policy is freed
#define MGR_STOP_REPLY_LOCK_WAIT_MS 200

// Operations
// 1 when the run was finalised, 0 at the first failure (logged). The caller
// holds MGR_hJobQueuesProtectionSemaphore.
int MGR_S_ActionItemFinalize(MGR_ACTION_ITEM_def* psPolicy);
// Removes "JOB%d" from "In progress JOBS" of the in-progress file; 1/0.
int MGR_RemoveJobFromInprogress(DWORD dwJobID);
// The retry decision after a run that finalised a snapshot; 1.
int MGR_UpdateActionItem(MGR_ACTION_ITEM_def* psPolicy, int flAllOk, int flConsolidation);
// Moves the policy's current schedule to now plus "Time in seconds to
// reschedule" when that is earlier, counting a retry; 1. The caller holds
// the lists.
int MGR_ChangeActivationTime(MGR_ACTION_ITEM_def* psPolicy);
// The stop-reply time-out, every 10 ticks of the manager: a run whose agents
// left stop replies unanswered for eight checks returns to state 16. 0 when
// the job-queues lock was not had within 200 ms.
int MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage(void);
// The run count of (schedule, policy), after adding iDelta (0 only reads);
// 0 when a new count could not be written.
DWORD MGR_IncreaseHistoryJobCountByID(INT iPolicyID, INT iScheduleID, int iDelta);
// Takes and gives the continuous-data lock around a run that holds a
// continuous-data job.
void MGR_LockCDPWritesDuringAIFinalize(int flLock);
void MGR_UnlockCDPWritesDuringAIFinalize(int* pflLocked);
// Posts the stop-COW request once per agent of the job, counting each in the
// policy's pending stop replies; 0 when a post failed. The caller holds
// MGR_hJobQueuesProtectionSemaphore.
int MGR_PostStopCow(JOB_RECORD_def* psJob, MGR_ACTION_ITEM_def* psPolicy);
