// STAND-IN for the chain repair marks module (see JobChainResults.h).
#include "jobs/JobChainResults.h"

#include "admin/UpdateStatus.h"
#include "jobs/JOB.h"
#include "jobs/QvdbAccess.h"
#include "service/EventLog.h"
#include "service/State.h"

#include <cstdio>

// The property and its commit run under the job's lock in the history database, and the unlock
// follows on success and failure alike. A failed property write skips the commit. The event and
// the status update come after the unlock.
int JOB_S_MarkUncertainJob(DWORD dwJobID) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't lock job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  const int ok = QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, "backup integrity level", "Uncertain") &&
                 QVDB_ACCESS_S_CommitJob(db, dwJobID);
  QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  if (!ok) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't mark job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  // The mark is committed by now, so a missing event is logged and the call still returns 1.
  if (!JOB_S_writeEventToCompletedJobEx(dwJobID, 7069))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't add event to job [%d]\n", static_cast<int>(dwJobID));
  SetUpdateStatusAll(6, 1);
  return 1;
}

int JOB_WriteLastSuccessfullSnapshotToStateFile(DWORD dwJobID, DWORD dwSnapshotTime, DWORD dwVolumeSignature,
                                                DWORD dwPolicyID) {
  if (!dwVolumeSignature) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastSuccessfullSnapthoToStateFile: Volume signature is invalid (zero) \n");
    return 0;
  }
  char value[32];
  snprintf(value, sizeof value, "JOB%d", static_cast<int>(dwJobID));
  if (!STATE_S_SetChainStatus(dwPolicyID, dwVolumeSignature, "Last succesfull snapshot", value)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastSuccessfullSnapthoToStateFile: Can't write the chain status\n");
    return 0;
  }
  // The chain status written above stands, so a failure of the statistics is logged and does not
  // turn the result to 0.
  if (!STATE_S_ChainStatisticsUpdateChain(dwPolicyID, dwVolumeSignature, dwSnapshotTime, 1, 1))
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastSuccessfullSnapthoToStateFile: Failed at STATE_S_ChainStatisticsUpdateChain \n");
  return 1;
}

// The statistics are the whole result here, so their failure returns 0, unlike in the success call
// above. The time and the argument after it are 0, where that call passes the snapshot time and 1.
int JOB_WriteLastFailedSnapShot(DWORD dwVolumeSignature, DWORD dwPolicyID) {
  if (!dwVolumeSignature) return 0;
  if (!STATE_S_ChainStatisticsUpdateChain(dwPolicyID, dwVolumeSignature, 0, 0, 1)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastFailedSnapShot: Failed at  STATE_S_ChainStatisticsUpdateChain \n");
    return 0;
  }
  return 1;
}
