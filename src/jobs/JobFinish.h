// Job completion: JOB_S_Finish ends an active job whatever its outcome. It
// gives the job its final state, flushes (or, for a failed snapshot, drops)
// the snapshot's block maps, records a completed snapshot's sizes in its
// locations and moves the job to the finished queue. A job without a policy,
// or a consolidation, is then written to the history and leaves the
// in-progress file at once; a job of a policy run waits in the finished
// queue, and the run's last job has the whole run finalised
// (MGR_S_ActionItemFinalize).
//
// Called by the data mover holding no job lock. Takes
// MGR_hJobQueuesProtectionSemaphore, and inside it
// MGR_hConfigurationFilesProtectionSemaphore.
#pragma once

#include "platform/WinTypes.h"

struct JOB_RECORD_def;

// Constants: job events of a finish
#define JOB_MSG_SNAPSHOT_COMPLETED 1069
#define JOB_MSG_SNAPSHOT_NOT_COMPLETED 7070
#define JOB_MSG_TURNED_TO_FAILED 1024
#define JOB_MSG_UNCERTAIN 7069
// The abort reason of a snapshot whose block maps could not be written.
#define JOB_ABORT_REASON_BLOCK_MAPS 4

// Operations
// 1 when the job was finished; 0 when it was not active (*pflActive 0) or a
// step that must not fail failed (the job then stays where it was).
int JOB_S_Finish(JOB_RECORD_def* psJob, int* pflActive);
// Registers the catalogue texts of job completion and policy-run
// finalisation (also done by the first finish); 1.
int JOB_S_RegisterFinishMessages(void);
