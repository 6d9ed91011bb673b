// A finished job's history record: the creation-time and running-state
// properties written into it, and the marks of a purge of a snapshot's
// Exchange logs.
#include "jobs/JOB.h"
#include "jobs/JobIndex.h"
#include "jobs/JobProperties.h"
#include "jobs/QvdbAccess.h"

#include "admin/KzCli.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <string>

namespace {

// Locks the job's record, creating it when it does not exist; 1/0.
int LockOrCreate(void* db, DWORD id, const char* who) {
  // Both ways out count as holding the record: callers go on to set properties and unlock without
  // asking which one happened.
  if (QVDB_ACCESS_S_LockJob(db, id)) return 1;
  if (QVDB_ACCESS_S_CreateJob(db, id)) {
    EVENT_LOG_TRACE(14, JOB, "%s:QVDB_ACCESS_S_CreateJob created Job [%d]\n", who, static_cast<int>(id));
    return 1;
  }
  EVENT_LOG_TRACE(18, JOB, "%s:Failed QVDB_ACCESS_S_CreateJob [%d]\n", who, static_cast<int>(id));
  return 0;
}

// Sets the properties in list order and stops at the first one refused. On success the record
// stays locked for CommitAndUnlock; on failure the lock is already given back, so a caller just
// returns 0 and must not unlock again.
int SetAll(void* db, DWORD id, const std::vector<JOB_PROPERTY_def>& props, const char* who) {
  for (const JOB_PROPERTY_def& p : props) {
    if (QVDB_ACCESS_S_SetRecordProperty(db, id, p.pszKey, p.sValue.c_str())) continue;
    EVENT_LOG_TRACE(18, JOB, "%s: Failed QVDB_ACCESS_S_SetRecordProperty \"%s\" - %s, on Job [%d]\n", who, p.pszKey,
                    p.sValue.c_str(), static_cast<int>(id));
    if (!QVDB_ACCESS_S_UnLockJob(db, id))
      EVENT_LOG_TRACE(18, JOB, "%s:Failed QVDB_ACCESS_S_UnLockJob [%d]\n", who, static_cast<int>(id));
    return 0;
  }
  return 1;
}

// The unlock is tried even when the commit failed, so that a bad commit does not leave the record
// locked. The answer is 1 only when both worked: committed 1 with unlocked 0 still returns 0.
int CommitAndUnlock(void* db, DWORD id, const char* who) {
  const int committed = QVDB_ACCESS_S_CommitJob(db, id);
  const int unlocked = QVDB_ACCESS_S_UnLockJob(db, id);
  if (committed && unlocked) return 1;
  EVENT_LOG_TRACE(18, JOB, "%s: Failed QVDB_ACCESS_S_CommitJob Job [%d], commited [%d], unlocked [%d]\n", who,
                  static_cast<int>(id), committed, unlocked);
  return 0;
}

}  // namespace

// Writes the whole job: w and the running-state list u go into one locked record, which is
// committed and unlocked before the database itself is committed.
int JOB_S_WriteToConfigurationFile_QVDB(JOB_RECORD_def* psJob, void* pvDB) {
  static const char* const kWho = "JOB_S_WriteToConfigurationFile_QVDB";
  if (!psJob) return 0;
  std::vector<JOB_PROPERTY_def> w, u;
  JOB_BuildProperties(psJob, &w, &u);
  const DWORD id = psJob->Id;
  if (!LockOrCreate(pvDB, id, kWho)) return 0;
  // The running-state properties go in under the same lock: a reader, who
  // locks the record too, never meets a finished job's record with its state
  // and without its size, percentage or completion time.
  if (!SetAll(pvDB, id, w, kWho) || !SetAll(pvDB, id, u, kWho)) return 0;
  if (!CommitAndUnlock(pvDB, id, kWho)) return 0;
  // This commit names no job and works on the database as a whole. When it fails the call returns
  // 0 with the index not refreshed, although the record's own commit went through.
  if (!QVDB_ACCESS_S_Commit(pvDB, 1)) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_WriteToConfigurationFile_QVDB: Failed QVDB_ACCESS_S_Commit on Job [%d]\n",
                    static_cast<int>(id));
    return 0;
  }
  MGR_flFilesWereRedundentReBuildIndex = 1;
  // The record is committed by now, so an index that cannot be refreshed is logged and the call
  // still returns 1.
  if (!JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 0, 0))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_WriteToConfigurationFile: Can't update index\n");
  return 1;
}

// Unlike the full write, this sets just the running-state list u, always works on
// QVDB_ACCESS_pvHistoryDB, and writes the job's events as well.
int JOB_S_UpdateConfigurationFile_QVDB(JOB_RECORD_def* psJob) {
  static const char* const kWho = "JOB_S_UpdateConfigurationFile_QVDB";
  if (!psJob) return 0;
  std::vector<JOB_PROPERTY_def> w, u;
  JOB_BuildProperties(psJob, &w, &u);
  const DWORD id = psJob->Id;
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!LockOrCreate(db, id, kWho)) return 0;
  if (!SetAll(db, id, u, kWho)) return 0;
  if (!CommitAndUnlock(db, id, kWho)) return 0;
  // A failure here returns 0 although the properties are already committed, and the index is then
  // not refreshed.
  if (!JOB_S_WriteEventsToFile(id, &psJob->sEventsList, 0, 1)) return 0;
  if (!JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 0, 0))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdateConfigurationFile: Can't update index\n");
  return 1;
}

// Builds no text; it tells whether the class name in the job's history record contains "for",
// case-sensitively. "Logs for DB1" gives 1, while "Logs" or a record that cannot be read gives 0.
int JOB_BuildPurgeLogsEvent(DWORD dwJobID, char* pszEvent, const char* pszText) {
  (void)pszEvent;
  (void)pszText;
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.szClassUserFriendlyName[0] = 1;
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_BuildPurgeLogsEvent: failed to get szClassUserFriendlyName\n");
    return 0;
  }
  if (strstr(info.szClassUserFriendlyName, "for")) return 1;
  EVENT_LOG_TRACE(14, JOB, "JOB_BuildPurgeLogsEvent: failed to get DB type\n");
  return 0;
}

// Does two separate things: a non-empty psEvents is written to the job's events, and a non-zero
// flPurged sets the marks in its record. With flPurged 0 the record is left alone, and with no
// events the checks on class name and state are skipped.
int JOB_S_UpdatePurgeLogsInConfigurationFile(DWORD dwJobID, int flPurged, LIST_ENTRY* psEvents, char* pszText) {
  static const char* const kWho = "JOB_S_UpdatePurgeLogsInConfigurationFile";
  // The caller's own buffer is changed, so it must be writable. Each character is replaced singly:
  // a "\r\n" pair becomes two spaces.
  if (pszText)
    for (char* p = pszText; *p; ++p)
      if (*p == '\r' || *p == '\n') *p = ' ';
  if (psEvents && !IsListEmpty(psEvents)) {
    // A purge of a job without "for" in its class name ends here as a success, with neither events
    // nor marks written.
    if (flPurged && !JOB_BuildPurgeLogsEvent(dwJobID, nullptr, pszText)) return 1;
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.dwCatalogJob = info.dwState = 1;
    if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1)) {
      EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdatePurgeLogsInConfigurationFile: failed to get catalog job ID\n");
      return 0;
    }
    // Events are accepted for a completed job alone; for another state the call ends with 0 before
    // the marks are reached.
    if (info.dwState != JOB_STATE_COMPLETED) {
      EVENT_LOG_TRACE(18, JOB,
                      "JOB_S_UpdatePurgeLogsInConfigurationFile: failed to get catalog job ID (Job state is not "
                      "completed)\n");
      return 0;
    }
    // Lost events do not stop the purge from being marked, so this failure is only logged.
    if (!JOB_S_WriteEventsToFile(dwJobID, psEvents, 1, 1))
      EVENT_LOG_TRACE(18, JOB, "JOB_S_UpdatePurgeLogsInConfigurationFile: JOB_S_WriteEventsToFile failed\n");
  }
  if (!flPurged) return 1;
  void* db = QVDB_ACCESS_pvHistoryDB;
  // A plain lock and not LockOrCreate: a job without a history record must not gain one holding
  // nothing but the two marks.
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(18, JOB, "%s: Failed QVDB_ACCESS_S_LockJob on Job [%d]\n", kWho, static_cast<int>(dwJobID));
    return 0;
  }
  // Both marks change under one lock and one commit, so a reader that locks the record does not
  // find the job purged and still requiring a purge.
  const std::vector<JOB_PROPERTY_def> marks = {{"Exchange Logs Purged", "1", false},
                                               {"Purge Exchange Logs Require", "0", false}};
  if (!SetAll(db, dwJobID, marks, kWho)) return 0;
  SetJobUpdatedBit(dwJobID);
  if (!CommitAndUnlock(db, dwJobID, kWho)) return 0;
  if (!JOB_S_UpdateJobInIndex(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, 0, 0))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdatePurgeLogsInConfigurationFile: Can't update index\n");
  return 1;
}
