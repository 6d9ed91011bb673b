// Chain results and the uncertain mark: the state file's record of a chain's
// last successful snapshot and of its failures, and a completed job whose
// reads met errors marked "Uncertain".
//
// STAND-IN: the chain repair marks module (JOB_S_ScheduleRepairJob and its
// kin) owns these names; they are defined here (JobChainResults.cpp) with
// the behaviour the policy-run finalisation needs until that module lands,
// which then keeps its own definitions and this file goes.
#pragma once

#include "platform/WinTypes.h"

// Operations (1 success, 0 failure)
// "backup integrity level" = "Uncertain" in the job's history record and
// event 7069 added (an uncertain job gets no history-record file).
int JOB_S_MarkUncertainJob(DWORD dwJobID);
// "Last succesfull snapshot" = "JOB%d" for the chain and a success in the
// chain statistics; a volume signature of 0 is refused.
int JOB_WriteLastSuccessfullSnapshotToStateFile(DWORD dwJobID, DWORD dwSnapshotTime, DWORD dwVolumeSignature,
                                                DWORD dwPolicyID);
// A failure in the chain statistics; a volume signature of 0 is refused.
int JOB_WriteLastFailedSnapShot(DWORD dwVolumeSignature, DWORD dwPolicyID);
