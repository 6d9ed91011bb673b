// Chain repair marks and each run's result per chain.
#include "jobs/JobControl.h"

#include "admin/KzCli.h"
#include "foundation/TableIndex.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "manager/ChainMgr.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/State.h"

#include <cstring>
#include <vector>

namespace {



// A null node counts as no match. The signed policy is cast because the index stores it unsigned,
// so -1 compares equal to 0xFFFFFFFF. Snapshots that have not completed are left out.
bool IsChainSnapshot(const JOB_INDEX_INFO_def* n, INT iPolicyID, DWORD dwVolumeSignature) {
  return n && n->dwType == JOB_TYPE_SNAPSHOT && n->dwState == JOB_STATE_COMPLETED &&
         n->dwPolicyID == static_cast<DWORD>(iPolicyID) && n->dwVolumeID == dwVolumeSignature;
}

}  // namespace

// The answer is in *pflRepaired; the return value only says whether it could be found: 0 for a
// null pointer or an unreadable sub-type, else 1. Without a repairing snapshot *pdwRepairingJob
// stays 0xFFFFFFFF.
int JOB_S_CheckIfChainHadBeenRepairedAfterSnapshot(DWORD dwJobID, INT iPolicyID, DWORD dwVolumeSignature,
                                                   int* pflRepaired, DWORD* pdwRepairingJob) {
  if (!pflRepaired) return 0;
  *pflRepaired = 0;
  if (pdwRepairingJob) *pdwRepairingJob = 0xFFFFFFFFu;
  // The newer completed snapshots of the chain, newest first.
  std::vector<DWORD> candidates;
  void *data = nullptr, *cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int more = TBLINDX_S_GetLast(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  if (cursor) {
    for (; more; more = TBLINDX_S_GetPrevious(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data,
                                              &value, &cursor)) {
      auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
      if (!n) continue;
      // Going back by start time, the first ID not above the given one ends the walk, which relies
      // on IDs rising with start time. With jobs 12, 15 and 18 and dwJobID 12, the walk takes 18
      // and 15 and stops at 12.
      if (n->dwJobID <= dwJobID) break;
      if (IsChainSnapshot(n, iPolicyID, dwVolumeSignature)) candidates.push_back(n->dwJobID);
    }
    TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  }
  // The history is read only after the table walk has ended. The candidates run newest first, so
  // the job reported is the newest full snapshot, which needs no earlier one and so starts the
  // chain afresh.
  for (DWORD id : candidates) {
    char subType[32] = "";
    DWORD length = sizeof subType;
    if (!QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, id, "Sub-Type", subType, &length)) return 0;
    if (atoi(subType) == JOB_SUB_TYPE_FULL) {
      *pflRepaired = 1;
      if (pdwRepairingJob) *pdwRepairingJob = id;
      EVENT_LOG_TRACE(8, JOB,
                      "JOB_S_CheckIfChainHadBeenRepairedAfterSnapshot: Chain is already repaired by snapshot [%d] \n",
                      static_cast<int>(id));
      break;
    }
  }
  return 1;
}

int JOB_S_MarkUncertainJob(DWORD dwJobID) {
  JOB_RegisterControlMessages();
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't lock job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  // The commit is skipped if the property could not be set, but the lock is given back in either
  // case, and a failed unlock also makes the marking fail.
  int ok = QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, "backup integrity level", JOB_UNCERTAIN_VALUE) &&
           QVDB_ACCESS_S_CommitJob(db, dwJobID);
  if (!QVDB_ACCESS_S_UnLockJob(db, dwJobID)) ok = 0;
  if (!ok) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't mark job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  // The mark is committed by now, so a failure to add the event or rewrite the record file is
  // traced without changing the result.
  if (!JOB_S_writeEventToCompletedJobEx(dwJobID, JOB_EVENT_UNCERTAIN))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't add event to job [%d]\n", static_cast<int>(dwJobID));
  if (!JOB_S_WriteJobHistoryRecordFile(dwJobID))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_MarkUncertainJob: Can't rewrite the record file of job [%d]\n",
                    static_cast<int>(dwJobID));
  SetJobUpdatedBit(dwJobID);
  return 1;
}

// dwEndJob is exclusive: from 10 to 15 the snapshots 10 to 14 are marked and the full snapshot 15
// that repaired the chain is not. IDs are collected first, so the table walk is over before
// marking takes history locks.
int JOB_MarkAllUncertainJobsBeforeRepair(INT iPolicyID, DWORD dwVolumeSignature, DWORD dwFirstJob, DWORD dwEndJob) {
  std::vector<DWORD> marks;
  void *data = nullptr, *cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  if (cursor) {
    for (; more;
         more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
      auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
      if (IsChainSnapshot(n, iPolicyID, dwVolumeSignature) && n->dwJobID >= dwFirstJob && n->dwJobID < dwEndJob)
        marks.push_back(n->dwJobID);
    }
    TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  }
  // The first failure ends the run; snapshots marked before it keep their mark, as each was
  // committed on its own.
  for (DWORD id : marks)
    if (!JOB_S_MarkUncertainJob(id)) return 0;
  if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1))
    EVENT_LOG_TRACE(12, JOB, "JOB_MarkAllUncertainJobsBeforeRepair: Can't commit the history\n");
  return 1;
}

int JOB_S_ScheduleRepairJob(DWORD dwVolumeSignature, INT iPolicyID, DWORD dwDamagedJob, DWORD dwFirstJob) {
  JOB_RegisterControlMessages();
  const DWORD policy = static_cast<DWORD>(iPolicyID);
  char mark[260] = "";
  // Calling again for a chain already marked returns 1 here, before its snapshots are gone through
  // again.
  if (STATE_S_GetChainStatus(policy, dwVolumeSignature, JOB_CHAINS_NEED_REPAIR_STATUS, mark) == 1 &&
      strcmp(mark, JOB_NEEDS_REPAIR_VALUE) == 0) {
    EVENT_LOG_TRACE(8, JOB,
                    "JOB_S_ScheduleRepairJob: Chain (AI: %d, VOl: 0x%x) is already marked for repair, nothing to do "
                    "here\n",
                    iPolicyID, dwVolumeSignature);
    return 1;
  }
  int repaired = 0;
  DWORD repairing = 0xFFFFFFFFu;
  // The return value is not needed: if the check fails, repaired stays 0, and the chain is handled
  // as still damaged, with no upper end to the marking.
  JOB_S_CheckIfChainHadBeenRepairedAfterSnapshot(dwDamagedJob, iPolicyID, dwVolumeSignature, &repaired, &repairing);
  int marked = JOB_MarkAllUncertainJobsBeforeRepair(iPolicyID, dwVolumeSignature, dwFirstJob,
                                                    repaired ? repairing : 0xFFFFFFFFu);
  if (!marked) EVENT_LOG_TRACE(14, JOB, "JOB_S_ScheduleRepairJob: Failed marking the chain's snapshots\n");
  // Both conditions are needed to skip the repair, so a chain whose snapshots could not all be
  // marked is scheduled even if a newer full snapshot exists.
  if (marked && repaired) {
    EVENT_LOG_TRACE(8, JOB,
                    "JOB_S_ScheduleRepairJob: Chain (AI: %d, VOl: 0x%x) is already repaired, we won't schedule a "
                    "repair job\n",
                    iPolicyID, dwVolumeSignature);
    return 1;
  }
  char chain[CHAIN_MGR_DESCRIPTION_SIZE] = "";
  CHAIN_MGR_S_GetChainDescription(policy, dwVolumeSignature, chain);
  CLOG_Add(JOB_CLOG_REPAIR_CHAIN_1, chain);
  CLOG_Add(JOB_CLOG_REPAIR_CHAIN_2, chain);
  CLOG_Add(JOB_CLOG_REPAIR_CHAIN_3);
  int r = STATE_S_SetChainStatus(policy, dwVolumeSignature, JOB_CHAINS_NEED_REPAIR_STATUS, JOB_NEEDS_REPAIR_VALUE);
  if (!r) {
    CLOG_Add(JOB_CLOG_REPAIR_MARK_FAILED, chain);
    EVENT_LOG_TRACE(14, JOB, "JOB_S_ScheduleRepairJob: Can't mark chain (AI: %d, VOl: 0x%x) for repair\n", iPolicyID,
                    dwVolumeSignature);
  }
  return r;
}

int JOB_WriteLastSuccessfullSnapshotToStateFile(DWORD dwJobID, DWORD dwSnapshotTime, DWORD dwVolumeSignature,
                                               INT iPolicyID) {
  if (!dwVolumeSignature) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastSuccessfullSnapthoToStateFile: Volume signature is invalid (zero) \n");
    return 0;
  }
  char value[24];
  snprintf(value, sizeof value, "JOB%d", static_cast<int>(dwJobID));
  // Job 42 is stored as JOB42. This write decides the result; a failure of the statistics that
  // follow is only traced.
  if (!STATE_S_SetChainStatus(static_cast<DWORD>(iPolicyID), dwVolumeSignature, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS,
                              value)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastSuccessfullSnapshotToStateFile: Can't write the chain's mark\n");
    return 0;
  }
  if (!STATE_S_ChainStatisticsUpdateChain(static_cast<DWORD>(iPolicyID), dwVolumeSignature, dwSnapshotTime, 1, 1))
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastSuccessfullSnapshotToStateFile: Failed at  STATE_S_ChainStatisticsUpdateChain \n");
  return 1;
}

int JOB_WriteLastFailedSnapShot(DWORD dwVolumeSignature, INT iPolicyID) {
  if (!dwVolumeSignature) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastFailedSnapShot: Volume signature is invalid (zero) \n");
    return 0;
  }
  // Here the statistics are the only write, so their failure is the result. Compared with a
  // success, the time and the argument after it are passed as 0.
  if (!STATE_S_ChainStatisticsUpdateChain(static_cast<DWORD>(iPolicyID), dwVolumeSignature, 0, 0, 1)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_WriteLastFailedSnapShot: Failed at  STATE_S_ChainStatisticsUpdateChain \n");
    return 0;
  }
  return 1;
}
