/*
 * Locks a job's history record, reads where the job's files lie, drops the record and the index
 * entry when asked, and then removes the folder from those locations. The location lists are read
 * first because the folder removal at the end still needs them after the record is gone. Apart
 * from a failed lock, a failing step is traced and the rest goes on.
 */
#include "manager/MgrRemoveJob.h"

#include "admin/UpdateStatus.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrJobs.h"
#include "foundation/EventLog.h"

int MGR_S_RemoveJobFromRepository(DWORD dwJobID, int flRemoveHistoryRecord) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  const int id = static_cast<int>(dwJobID);
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveJobFromRepository: Can't QVDB_ACCESS_S_LockJob on job [%d]\n", id);
    return 0;
  }
  JOB_BROWSE_INFO_def info{};
  info.szRepositoryLocations[0] = 1;
  info.szJobLocationSizes[0] = 1;
  bool lists = JOB_S_GetJOBBrowseInfoFromFileByID_QVDB(dwJobID, &info, 0) == 1;
  if (!lists) {
    EVENT_LOG_TRACE(14, MGR,
                    "MGR_S_RemoveJobFromRepository: JOB_S_GetJOBBrowseInfoFromFileByID failed for job [%d], will "
                    "continue with no location list or location size list\n",
                    id);
    // Clears the 1 set before the read, so that it is not taken for the start of a real list. The
    // empty size list is then passed on as null.
    info.szRepositoryLocations[0] = 0;
    info.szJobLocationSizes[0] = 0;
  }
  bool locked = true;
  if (flRemoveHistoryRecord) {
    if (QVDB_ACCESS_S_RemoveJob(db, dwJobID)) {
      locked = false;  // the record and its lock are gone
      if (!QVDB_ACCESS_S_Commit(db, 1))
        EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveJobFromRepository: Can't QVDB_ACCESS_S_Commit [%d] failed\n", id);
    } else {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveJobFromRepository: Failed on QVDB_ACCESS_S_RemoveJob on Job [%d]\n", id);
    }
  }
  // Reached with the lock still held when the record was to stay or could not be removed.
  if (locked && !QVDB_ACCESS_S_UnLockJob(db, dwJobID))
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveJobFromRepository: Can't QVDB_ACCESS_S_UNLockJob on job [%d]\n", id);
  if (flRemoveHistoryRecord && !JOB_S_RemoveJobFromIndex(dwJobID, 0))
    EVENT_LOG_TRACE(14, MGR, "MGR_S_RemoveJobFromRepository: JOB_S_RemoveJobFromIndex failed on job [%d] \n", id);
  // The folder's removal answers 0 only while the folder is still there.
  const int removed = JOB_S_RemoveJobDirectoryFromRepository(
      dwJobID, 1, 0, 0, info.szRepositoryLocations, info.szJobLocationSizes[0] ? info.szJobLocationSizes : nullptr, 1,
      flRemoveHistoryRecord);
  if (!removed)
    EVENT_LOG_TRACE(8, MGR, "MGR_S_RemoveJobFromRepository: JOB_S_RemoveJobDirectoryFromRepository failed for job [%d]\n",
                    id);
  // Announced even when the folder stays, since the record may already be gone.
  SetUpdateStatusAll(MGR_UPDATE_CATEGORY_JOB_REMOVED, 1);
  return removed ? 1 : 0;
}
