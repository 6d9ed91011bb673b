// Continuous jobs: the live list, their persisted properties, stops, the
// relevant jobs of a policy and volume, point-in-time look-ups, erasing.
#include "cow/ContJob.h"

#include "agents/AGI.h"
#include "agents/VokAgent.h"
#include "cow/Scs.h"
#include "cow/ScsReadBack.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "foundation/MemPool.h"
#include "foundation/SharedFlag.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobConfLock.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationSizes.h"
#include "jobs/JobLookups.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "repository/RepFsiStore.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Null until CONT_JOB_S_Init has run, so the functions that take it first make sure that it
// exists. It guards the list links and the fields of the jobs in the live list.
M_SEMAPHORE_HANDLE_def* CONT_JOB_hSemaphore = nullptr;

namespace {
// Newest first, because CONT_JOB_S_Add inserts at the head.
// CONT_JOB_GetListOfRelevantContJobsInformations relies on this order when it stops at the first
// running job.
LIST_ENTRY s_sLiveJobs;  // under CONT_JOB_hSemaphore
MEM_POOL_def s_sJobsPool, s_sBrowsePool;
int CONT_JOB_flInitResult = -1;  // under CONT_JOB_S_Init's own lock
Published<int> s_flLiveListMade{0};  // set once the live list and its lock exist

const ML_CAT_MESSAGE_def kMessages[] = {
    {CONT_JOB_EVENT_STOPPED, "QVS1020I Continuous data protection of the snapshot ended."},
    {CONT_JOB_EVENT_STOPPED_BY_USER, "QVS1021I Continuous data protection of the snapshot was stopped by the user."},
    {CONT_JOB_EVENT_ABORTED, "QVS7021E Continuous data protection of the snapshot was aborted."},
    {5004, "QVS5004W Damaged continuous data of the snapshot was set aside at start-up."},
    {5005, "QVS5005W The snapshot has no continuous data and is kept as a plain snapshot."},
    {7024, "QVS7024E Continuous data protection of the snapshot was found unfinished at start-up and marked aborted."},
};

// Section name of a job in the in-progress file: job 42 gives "JOB42". Writer and reader both
// build it here, so they can't drift apart.
std::string Title(DWORD id) { return "JOB" + std::to_string(id); }

// The caller holds CONT_JOB_hSemaphore, and the pointer is good only while it stays held, since a
// stop can unlink and free the job.
CONT_JOB_def* FindLive_ASSUME_LOCK(DWORD id) {
  for (LIST_ENTRY* e = s_sLiveJobs.Flink; e != &s_sLiveJobs; e = e->Flink) {
    auto* j = CONTAINING_RECORD(e, CONT_JOB_def, sLink);
    if (j->dwJobID == id) return j;
  }
  return nullptr;
}

// The saved part of a job, copied by value so that the file or database write works on figures
// that can't change under it.
struct Props {
  DWORD state, stopKind, sectors;
  INT start, last, end;
};

Props PropsOf(const CONT_JOB_def& j) {
  return {j.dwState, j.dwStopKind, j.dwSectors, j.iStartTime, j.iLastDataTime, j.iEndTime};
}

// The same six keys go to the in-progress file and to the history record. Times are padded to ten
// digits, so 5 becomes "0000000005"; the readers below parse in base 10, where the leading zeros
// don't matter. "Continuous snapshot" carries the stop kind, and a stored 0 there reads back as
// "not a continuous job".
std::vector<std::pair<std::string, std::string>> Keys(const Props& p) {
  char start[16], last[16], end[16];
  snprintf(start, sizeof start, "%.10d", p.start);
  snprintf(last, sizeof last, "%.10d", p.last);
  snprintf(end, sizeof end, "%.10d", p.end);
  return {{"Cont state", std::to_string(p.state)},
          {"Cont start time", start},
          {"Last CDP Operation time", last},
          {"Cont end time", end},
          {"Cont size in sectors", std::to_string(p.sectors)},
          {"Continuous snapshot", std::to_string(p.stopKind)}};
}

// The configuration lock is held from the open to the redundant copy; the reader in
// CONT_JOB_S_GetJOBBrowseInfoFromFileByID takes the same lock for its own pass over the file.
int DumpToInProgress(DWORD id, const Props& p) {
  JOB_CONF_LOCK lock;
  int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_DumpToFile: Can't open file [%s] for writing \n", szMGRInprogress);
    return 0;
  }
  CONF_S_BeginChanges(h);
  const std::string title = Title(id);
  for (const auto& kv : Keys(p)) {
    if (CONF_S_WriteString(h, title.c_str(), kv.first.c_str(), kv.second.c_str()) != 1) {
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_DumpToFile: Can't write to file [%s][%d]\n", szMGRInprogress, h);
      CONF_S_CloseFile(h);
      return 0;
    }
  }
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_DumpToFile: Can't close file [%s][%d]\n", szMGRInprogress, h);
    return 0;
  }
  // Reached only after every key was written and the close succeeded, so a failed save is not
  // carried into the redundant file.
  MGR_S_RedundantConfigurationFile(szMGRInprogress, 1);
  return 1;
}

// Sets history properties of a job in one locked change; 1, or 0.
int SetHistory(DWORD id, const std::vector<std::pair<std::string, std::string>>& keys, const char* pszWho) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!db) return 0;
  // The lock fails for a job without a record, so a record is then created. The caller must not
  // hold the job's lock already, because it is taken here.
  if (!QVDB_ACCESS_S_LockJob(db, id) && !QVDB_ACCESS_S_CreateJob(db, id)) {  // a new record comes locked
    EVENT_LOG_TRACE(18, CDP, "%s: Failed QVDB_ACCESS_S_LockJob [%d]\n", pszWho, static_cast<int>(id));
    return 0;
  }
  for (const auto& kv : keys) {
    if (!QVDB_ACCESS_S_SetRecordProperty(db, id, kv.first.c_str(), kv.second.c_str())) {
      EVENT_LOG_TRACE(18, CDP, "%s: Failed to set [%s] of job [%d]\n", pszWho, kv.first.c_str(), static_cast<int>(id));
      // Gives the job lock without a commit, so the properties set before the failing one are not
      // committed here.
      QVDB_ACCESS_S_UnLockJob(db, id);
      return 0;
    }
  }
  // Commit and unlock both run before either result is looked at, so a failed commit can't leave
  // the record locked.
  const int committed = QVDB_ACCESS_S_CommitJob(db, id);
  const int unlocked = QVDB_ACCESS_S_UnLockJob(db, id);
  if (!committed || !unlocked) {
    EVENT_LOG_TRACE(18, CDP, "%s: Failed QVDB_ACCESS_S_CommitJob Job [%d], commited [%d], unlocked [%d]\n", pszWho,
                    static_cast<int>(id), committed, unlocked);
    return 0;
  }
  // From here on the job's record is committed. A failure of the database commit or of the record
  // file is only logged, and the result stays 1.
  if (!QVDB_ACCESS_S_Commit(db, 1)) EVENT_LOG_TRACE(18, CDP, "%s: Can't QVDB_ACCESS_S_Commit\n", pszWho);
  if (!JOB_S_WriteJobHistoryRecordFile(id))
    EVENT_LOG_TRACE(14, CDP, "%s: Can't JOB_S_WriteJobHistoryRecordFile [%d]\n", pszWho, static_cast<int>(id));
  return 1;
}

// A job is saved in one place at a time: the in-progress file until flInHistory is set, the
// history record afterwards.
int Dump(DWORD id, const Props& p, int flInHistory) {
  return flInHistory ? SetHistory(id, Keys(p), "CONT_JOB_DumpToFile_QVDB") : DumpToInProgress(id, p);
}

// A history property as a number; false when absent.
bool HistoryNumber(DWORD id, const char* key, long long* out) {
  // The callers hold the job's lock. An absent property leaves *out untouched, which is why they
  // set their variables to 0 first.
  char buf[64];
  DWORD len = sizeof buf;
  if (!QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, id, key, buf, &len)) return false;
  *out = strtoll(buf, nullptr, 10);
  return true;
}

// Like HistoryNumber, it leaves *out as it was when the key is missing. The file handle belongs to
// the caller, who also holds the configuration lock.
bool InProgressNumber(int h, const std::string& title, const char* key, long long* out) {
  char buf[64];
  DWORD len = sizeof buf;
  if (CONF_S_ReadString(h, title.c_str(), key, buf, &len) != 1) return false;
  *out = strtoll(buf, nullptr, 10);
  return true;
}

// Looks for the job among the active and then the finished records, under the queues lock. If
// neither has it, the event can't be added or the lock does not exist yet, the event is written to
// the completed job instead, after the lock was given.
void AddJobEvent(DWORD id, INT message) {
  bool added = false;
  if (MGR_hJobQueuesProtectionSemaphore) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_RECORD_def* j = JOB_S_GetActiveJobByID(id);
    if (!j) j = JOB_S_GetFinishedJobByID(id);
    if (j) added = JOB_S_AddEventEx(j, message) != 0;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  if (!added) JOB_S_writeEventToCompletedJobEx(id, message);
}

// Changes the record in memory only; the saved "Continuous snapshot" value is written by Dump.
// Nothing happens when the job has left both queues.
void SetJobRecordKind(DWORD id, DWORD kind) {
  if (!MGR_hJobQueuesProtectionSemaphore) return;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(id);
  if (!j) j = JOB_S_GetFinishedJobByID(id);
  if (j) j->flContinuousSnapshot = static_cast<INT>(kind);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

// Only queues the work: the erase itself runs later, on the retention thread. A failed post is
// logged and does not fail the stop that asked for it.
void PostEraseOldJobs(DWORD policy, DWORD volume, DWORD job) {
  JOB_RETENTION_MESSAGE_def r = {};
  r.dwType = JOB_RETENTION_MESSAGE_TYPE_ERASE_OLD_CDP_JOBS;
  r.dwPolicyID = policy;
  r.dwVolumeID = volume;
  r.dwIndexJobID = job;
  if (JOB_S_PostRetentionMessage(r) != 1)
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB: Can't post the erase of old continuous jobs of job [%d]\n",
                    static_cast<int>(job));
}

// Sends 768 for the job to every connected agent that lists its volume.
void SendStopToAgents(DWORD job, DWORD volume) {
  LIST_ENTRY agents;
  InitializeHeadList(&agents);
  // Without the agent interface's lock the list stays empty, and the function ends with the trace
  // below.
  if (AGI_hProtectionSemaphore) AGI_S_GetAgentsConnectedToVolume(nullptr, &agents, volume);
  if (IsListEmpty(&agents)) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_Stop: Can't get agentID for job [%d]\n", static_cast<int>(job));
    return;
  }
  while (!IsListEmpty(&agents)) {
    // The list entries are chunks of JOB_sAgentsInfoMemoryPool and belong to this function once
    // the call above filled the list, so each is freed even when no command goes out.
    auto* a = CONTAINING_RECORD(RemoveHeadList(&agents), JOB_AGENT_INFO_def, sListEntry);
    CONT_DATA_HEADER_def h{};
    h.DataID = static_cast<INT>(job);
    h.JOB = static_cast<INT>(job);
    h.dwPeerAddress = AGI_S_GetAgentIp(a->dwAgentID);
    // An agent whose address comes back as 0 is passed over; the loop goes on with the next one.
    if (h.dwPeerAddress) SCS_SendCommand(&h, CONT_COMMAND_JOB_STOPPED);
    MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, a);
  }
}

// The members set to nonzero are the request: they name the fields to fill in. The in-progress
// file is asked first and the history second.
bool ReadJobBrowse(DWORD id, JOB_BROWSE_INFO_def* info) {
  memset(info, 0, sizeof *info);
  info->dwState = info->dwContinuousSnapshot = info->dwVolumeID = 1;  // "Type" is always read
  info->iPolicyID = 1;
  info->szClassUserFriendlyName[0] = 1;
  // A successful read without a type counts as not found, so a section that lacks the job's own
  // data still leads on to the history.
  if (JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_INPROGRESS, info, 1, 0) && info->dwType)
    return true;
  // The first attempt may have overwritten the request, so it is built again from zero before the
  // second read.
  memset(info, 0, sizeof *info);
  info->dwState = info->dwContinuousSnapshot = info->dwVolumeID = 1;  // "Type" is always read
  info->iPolicyID = 1;
  info->szClassUserFriendlyName[0] = 1;
  return JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, info, 1, 0) != 0;
}
}  // namespace

DWORD CONT_JOB_Now(void) {
  // Milliseconds are cut to whole seconds before the zone offset is added: 1700000000500 ms with
  // an offset of 7200 gives 1700007200. Stop times made here are therefore in local time.
  return static_cast<DWORD>(static_cast<LONGLONG>(DATE_S_GetNowInMilisecs() / 1000) + DATE_ulLocalTimeZoneInSec.load());
}

int CONT_JOB_S_Init(void) {
  // The start-up makes the list; a failed snapshot's update may ask first.
  static std::mutex& once = *new std::mutex;
  // A separate mutex is needed because CONT_JOB_hSemaphore does not exist before the first call. A
  // second caller waits here until the first has finished.
  std::lock_guard<std::mutex> g(once);
  // The value -1 means "not tried yet". A failure is remembered as well, so later calls return 0
  // without another attempt.
  if (CONT_JOB_flInitResult >= 0) return CONT_JOB_flInitResult;
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  CONT_JOB_hSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&s_sLiveJobs);
  CONT_JOB_flInitResult =
      CONT_JOB_hSemaphore && MEM_S_CreateMEMPool(&s_sJobsPool, sizeof(CONT_JOB_def), 1, 1, "CONT_JOB_sContJobsMemoryPool") &&
              MEM_S_CreateMEMPool(&s_sBrowsePool, sizeof(CONT_BROWSING_INFO_def), 1, 1,
                                  "CONT_JOB_sBrowsingInforamtionMemoryPool")
          ? 1
          : 0;
  // Set last, because CONT_JOB_S_NoteSender and CONT_JOB_S_GetProtectedAgentAddresses test it
  // without a lock and then use the semaphore and the list straight away.
  if (CONT_JOB_flInitResult == 1) s_flLiveListMade = 1;
  return CONT_JOB_flInitResult;
}

int CONT_JOB_S_Add(DWORD dwJobID, DWORD dwStartTime, INT iPolicyID, DWORD dwVolumeSignature) {
  EVENT_LOG_TRACE(4, CDP, "CONT_JOB_S_Add: Adding new job [%d] start time [%d]\n", static_cast<int>(dwJobID),
                  static_cast<int>(dwStartTime));
  auto* j = CONT_JOB_hSemaphore ? static_cast<CONT_JOB_def*>(MEM_S_GetChunk(&s_sJobsPool)) : nullptr;
  if (!j) {
    EVENT_LOG_TRACE(18, CDP, "CONT_JOB_S_Add:  Can't get a new psContinuousJob\n");
    return 0;
  }
  memset(j, 0, sizeof *j);
  j->dwJobID = dwJobID;
  j->dwState = CONT_JOB_STATE_RUNNING;
  // The last data time starts at the start time, so a running job that has received nothing yet is
  // listed with an empty range instead of an end of 0.
  j->iStartTime = j->iLastDataTime = static_cast<INT>(dwStartTime);
  j->dwPolicyID = static_cast<DWORD>(iPolicyID);
  j->dwVolumeID = dwVolumeSignature;
  j->dwStopKind = CDP_TYPE_NORMAL;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  InsertHeadList(&s_sLiveJobs, &j->sLink);
  // Must be given before the save: CONT_JOB_S_DumpToFile takes the same semaphore to copy the job.
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  if (!CONT_JOB_S_DumpToFile(dwJobID)) {
    EVENT_LOG_TRACE(18, CDP, "CONT_JOB_S_Add: \n");
    return 0;
  }
  return 1;
}

// With flLock set, the lock is already given when the pointer comes back, so the result serves as
// a test that the job is live. To read fields, use CONT_JOB_S_GetContinuousJobClone, or hold the
// lock and pass flLock as 0.
CONT_JOB_def* CONT_JOB_S_GetContinuousJob(DWORD dwJobID, int flLock) {
  if (!CONT_JOB_hSemaphore) return nullptr;
  if (flLock) M_SemaphoreTake(CONT_JOB_hSemaphore);
  CONT_JOB_def* j = FindLive_ASSUME_LOCK(dwJobID);
  if (flLock) M_SemaphoreGive(CONT_JOB_hSemaphore);
  return j;
}

int CONT_JOB_S_GetContinuousJobClone(DWORD dwJobID, CONT_JOB_def* psOut, int flLock) {
  if (!CONT_JOB_hSemaphore || !psOut) return 0;
  if (flLock) M_SemaphoreTake(CONT_JOB_hSemaphore);
  CONT_JOB_def* j = FindLive_ASSUME_LOCK(dwJobID);
  if (j) *psOut = *j;
  if (flLock) M_SemaphoreGive(CONT_JOB_hSemaphore);
  if (!j) return 0;
  // The copied link still points at the original's neighbours in the live list. Pointing it at
  // itself keeps list work on the copy from changing that list.
  InitializeHeadList(&psOut->sLink);
  return 1;
}

// Works from a clone, so the lock is not held during the write. A job that is not live has nothing
// to save here, and that counts as success.
int CONT_JOB_S_DumpToFile(DWORD dwJobID) {
  CONT_JOB_def copy;
  if (!CONT_JOB_S_GetContinuousJobClone(dwJobID, &copy, 1)) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_DumpToFile: CONT_JOB_S_GetContinuousJob returned NULL for job %d \n",
                    static_cast<int>(dwJobID));
    return 1;
  }
  return Dump(dwJobID, PropsOf(copy), copy.flInHistory);
}

int CONT_JOB_S_SaveHistoryImage(DWORD dwJobID, DWORD dwState, INT iStart, INT iLastData, INT iEnd, DWORD dwSectors,
                                DWORD dwStopKind) {
  // The braces follow the order of Props (state, stop kind, sectors, then the three times), which
  // differs from the parameter order. The final 1 sends the values to the history record without a
  // look at the live list.
  return Dump(dwJobID, {dwState, dwStopKind, dwSectors, iStart, iLastData, iEnd}, 1);
}

int CONT_JOB_S_SetInHistory(DWORD dwJobID) {
  if (!CONT_JOB_hSemaphore) return 0;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  CONT_JOB_def* j = FindLive_ASSUME_LOCK(dwJobID);
  // From now on saves go to the history record, and a stop other than one by the user also takes
  // the job out of the live list.
  if (j) j->flInHistory = 1;
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  return j ? 1 : 0;
}

namespace {
// The stop itself; the lock is held on entry and on return, given meanwhile
// for the save unless flKeepLock (callers that walk the live list).
int Stop_ASSUME_LOCK(DWORD id, DWORD kind, DWORD end, bool flKeepLock) {
  // A stop runs in four steps: change the live job, save a copy of it, drop it from the list if it
  // is already in history, then tell the agents and the retention thread. The later steps use the
  // copy, since the job may be gone by then.
  CONT_JOB_def* j = FindLive_ASSUME_LOCK(id);
  if (!j) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_Stop: Can't find continuous job %d to stop", static_cast<int>(id));
    return 0;
  }
  EVENT_LOG_TRACE(8, CDP, "CONT_JOB_Stop: Stopping job [%d] as [%d] end time [%d] end time before [%d]\n",
                  static_cast<int>(id), static_cast<int>(kind), static_cast<int>(end), j->iEndTime);
  // An unknown kind is handled as an abort, so the branches below and the removal test see one of
  // the three known kinds.
  if (kind < CDP_TYPE_NORMAL || kind > CDP_TYPE_STOPPED_BY_USER) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_Stop: Stopping job [%d] with unknow CDP_TYPE [%d] \n", static_cast<int>(id),
                    static_cast<int>(kind));
    kind = CDP_TYPE_ABORTED;
  }
  bool wasAborted = false;
  INT event = 0;
  if (j->dwStopKind != CDP_TYPE_STOPPED_BY_USER) {
    // An end time that is already set can only move earlier. With 500 stored, a stop at 450 stores
    // 450, and a stop at 600 leaves 500. Zero means not set yet.
    if (j->iEndTime == 0 || static_cast<DWORD>(j->iEndTime) > end) j->iEndTime = static_cast<INT>(end);
    if (kind == CDP_TYPE_NORMAL) {
      j->dwState = CONT_JOB_STATE_COMPLETED;
      j->dwStopKind = CDP_TYPE_NORMAL;
      event = CONT_JOB_EVENT_STOPPED;
    } else if (kind == CDP_TYPE_STOPPED_BY_USER) {
      j->dwState = CONT_JOB_STATE_STOPPED_BY_USER;
      j->dwStopKind = CDP_TYPE_STOPPED_BY_USER;
      event = CONT_JOB_EVENT_STOPPED_BY_USER;
    } else {
      // Read before the kind is overwritten: a repeated abort must not send the stop command to
      // the agents a second time.
      wasAborted = j->dwStopKind == CDP_TYPE_ABORTED;
      // A job whose snapshot failed keeps that state, because CONT_JOB_GetRestoreInformation and
      // CONT_JOB_S_EraseSnapshot treat it differently from an ordinary abort.
      if (j->dwState != CONT_JOB_STATE_SNAPSHOT_FAILED) {
        j->dwState = CONT_JOB_STATE_ABORTED;
        j->dwStopKind = CDP_TYPE_ABORTED;
      }
      event = CONT_JOB_EVENT_ABORTED;
    }
  } else {
    wasAborted = true;  // a stop by the user is final: nothing more is sent
  }
  // Taken while the lock is still held, so the save sees a consistent set of fields even if
  // another thread changes the job meanwhile.
  CONT_JOB_def copy = *j;
  if (!flKeepLock) M_SemaphoreGive(CONT_JOB_hSemaphore);
  // No event is set when the user had already stopped the job, so neither the log entry nor the
  // record's kind is written again. The save below still takes place.
  if (event) {
    AddJobEvent(id, event);
    SetJobRecordKind(id, copy.dwStopKind);
  }
  if (!Dump(id, PropsOf(copy), copy.flInHistory)) EVENT_LOG_TRACE(14, CDP, "CONT_JOB_Stop: Can't CONT_JOB_S_DumpToFile\n");
  if (!flKeepLock) M_SemaphoreTake(CONT_JOB_hSemaphore);
  // The lock may have been given for the save, and another stop may have freed the job in that
  // time, so the old pointer can't be used.
  j = FindLive_ASSUME_LOCK(id);
  if (!j) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_Stop: Can't find continuous job %d to stop (2)", static_cast<int>(id));
    return 0;
  }
  // A stop by the user leaves the job in the list. When a stop of another kind follows, it finds
  // the user's stop recorded, leaves the fields alone and removes the job here, provided it is in
  // history.
  if (j->flInHistory && kind != CDP_TYPE_STOPPED_BY_USER) {
    RemoveEntryList(&j->sLink);
    MEM_S_FreeChunk(&s_sJobsPool, j);
  }
  // Sent for the first abort only; after a stop by the user wasAborted is true as well, which
  // keeps this quiet.
  if (kind == CDP_TYPE_ABORTED && !wasAborted) SendStopToAgents(id, copy.dwVolumeID);
  PostEraseOldJobs(copy.dwPolicyID, copy.dwVolumeID, id);
  return 1;
}
}  // namespace

int CONT_JOB_Stop_ASSUME_LOCK(DWORD dwJobID, DWORD dwKind, DWORD dwEndTime) {
  // Keeps the lock through the save and the event writing too, so other users of the live list
  // wait that long.
  return Stop_ASSUME_LOCK(dwJobID, dwKind, dwEndTime, true);
}

int CONT_JOB_S_Stop(DWORD dwJobID, DWORD dwKind, DWORD dwEndTime) {
  if (!CONT_JOB_hSemaphore) return 0;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  const int r = Stop_ASSUME_LOCK(dwJobID, dwKind, dwEndTime, false);
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  return r;
}

int CONT_JOB_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobID, int iSource, CONT_BROWSING_INFO_def* psInfo, int flForce) {
  if (!psInfo) return 0;
  psInfo->dwJobID = dwJobID;
  // CONT_JOB_BROWSE_ASK in a field asks for that field to be filled in; a field with another value
  // is normally left alone. Force always asks for the last operation time, which the repair
  // further down needs.
  if (flForce) psInfo->dwLastOperationTime = CONT_JOB_BROWSE_ASK;
  const bool askLast = psInfo->dwLastOperationTime == CONT_JOB_BROWSE_ASK;
  const bool askEnd = psInfo->dwEndTime == CONT_JOB_BROWSE_ASK;
  const DWORD L = askLast ? SCS_S_GetLastRelativeOperationTimeFromRepository(dwJobID) : 0;
  // Turns the relative milliseconds into a time in seconds that lies after the start. With a start
  // of 1000, 5500 ms gives 1005 and 900 ms gives 1001. A sum that wraps around also falls back to
  // start + 1.
  auto lastOf = [&](DWORD start) { return start + L / 1000 > start ? start + L / 1000 : start + 1; };
  long long kind = 0, start = 0, state = 0, end = 0;
  if (iSource == CONT_JOB_FROM_INPROGRESS) {
    JOB_CONF_LOCK lock;
    int h = JOB_OpenForReading(szMGRInprogress);
    if (h == -1) return 0;
    const std::string title = Title(dwJobID);
    if (!InProgressNumber(h, title, "Continuous snapshot", &kind) || kind == 0) {
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_GetJOBBrowseInfoFromFileByID: Job is not a continuous job [%d] \n",
                      static_cast<int>(dwJobID));
      CONF_S_CloseFile(h);
      return 0;
    }
    // A missing time or state stays 0 here and is no failure; only "Continuous snapshot" is
    // required in this file. The history branch below also insists on "Cont state".
    InProgressNumber(h, title, "Cont start time", &start);
    InProgressNumber(h, title, "Cont state", &state);
    if (askEnd) InProgressNumber(h, title, "Cont end time", &end);
    CONF_S_CloseFile(h);
    psInfo->dwStartTime = static_cast<DWORD>(start);
    if (askLast) psInfo->dwLastOperationTime = lastOf(psInfo->dwStartTime);
    psInfo->iState = static_cast<INT>(state);
    if (askEnd) psInfo->dwEndTime = static_cast<DWORD>(end);
    return 1;
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!db || !QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(18, CDP,
                    "CONT_JOB_S_GetJOBBrowseInfoFromFileByID_QVDB:Failed QVDB_ACCESS_S_LockJob [%d] - Job doesn't "
                    "exist\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!HistoryNumber(dwJobID, "Continuous snapshot", &kind) || kind == 0 ||
      !HistoryNumber(dwJobID, "Cont state", &state)) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_GetJOBBrowseInfoFromFileByID_QVDB: no [%s] for job [%d]\n",
                    kind ? "Cont state" : "Continuous snapshot", static_cast<int>(dwJobID));
    QVDB_ACCESS_S_UnLockJob(db, dwJobID);
    return 0;
  }
  HistoryNumber(dwJobID, "Cont start time", &start);
  if (askEnd) HistoryNumber(dwJobID, "Cont end time", &end);
  psInfo->dwStartTime = static_cast<DWORD>(start);
  if (askLast) psInfo->dwLastOperationTime = lastOf(psInfo->dwStartTime);
  psInfo->iState = static_cast<INT>(state);
  if (askEnd) psInfo->dwEndTime = static_cast<DWORD>(end);
  int ok = 1;
  // The history says running but the job is not in the live list, so nothing can end it any more.
  // It is turned into an aborted job that ends at its last operation, both in psInfo and in the
  // record. The end time is set here even if the caller did not ask for it.
  if (flForce && state == CONT_JOB_STATE_RUNNING && !CONT_JOB_S_GetContinuousJob(dwJobID, 1)) {
    EVENT_LOG_TRACE(8, CDP, "CONT_JOB_S_GetJOBBrowseInfoFromFileByID: Moving job [%d] from Running to aborted at [%d]\n",
                    static_cast<int>(dwJobID), static_cast<int>(psInfo->dwLastOperationTime));
    psInfo->iState = CONT_JOB_STATE_ABORTED;
    psInfo->dwEndTime = psInfo->dwLastOperationTime;
    // The text "2" is the aborted state as it is stored. The end time is written without padding,
    // which the number reader accepts.
    ok = QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, "Cont state", "2") &&
         QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, "Cont end time",
                                         std::to_string(psInfo->dwEndTime).c_str());
    // The call stands before "&& ok" so that it runs even after a failed property write. The
    // unlock below is written the same way and thus always happens.
    ok = QVDB_ACCESS_S_CommitJob(db, dwJobID) && ok;
  }
  ok = QVDB_ACCESS_S_UnLockJob(db, dwJobID) && ok;
  return ok ? 1 : 0;
}

int CONT_JOB_GetListOfRelevantContJobsInformations(LIST_ENTRY* psList, DWORD dwPolicyID, DWORD dwVolumeID,
                                                   DWORD* pdwCount, int flFinishedOnly) {
  if (!psList) return 0;
  // Done before anything can fail, so the caller may pass the list to
  // CONT_JOB_FreeListOfJobsInformations even when it stayed empty.
  InitializeHeadList(psList);
  DWORD count = 0;
  // 1. The snapshots of the policy and volume in the indexed job table.
  std::vector<DWORD> candidates;
  JOB_S_SelectIndexedJobs(
      [&](const JOB_INDEX_INFO_def& n) {
        return n.dwType == JOB_TYPE_SNAPSHOT && n.dwPolicyID == dwPolicyID && n.dwVolumeID == dwVolumeID;
      },
      &candidates);
  bool running = false;
  for (DWORD id : candidates) {
    JOB_BROWSE_INFO_def info{};
    // As in ReadJobBrowse, the ones request fields: type, state and the continuous kind.
    info.dwType = info.dwState = info.dwContinuousSnapshot = 1;
    if (!JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0)) continue;
    if (!info.dwContinuousSnapshot) continue;
    // For finished jobs only, a snapshot must be completed or failed according to its own job
    // state, which is separate from the continuous state read next.
    if (flFinishedOnly && ((info.dwState != JOB_STATE_COMPLETED && info.dwState != JOB_STATE_FAILED) ||
                           info.dwType != JOB_TYPE_SNAPSHOT))
      continue;
    // 2.
    auto* b = static_cast<CONT_BROWSING_INFO_def*>(MEM_S_GetChunk(&s_sBrowsePool));
    if (!b) continue;
    memset(b, 0, sizeof *b);
    b->dwEndTime = CONT_JOB_BROWSE_ASK;
    // Called with force, so merely listing the jobs can change the history: a record left as
    // running without a live job is marked aborted on the way.
    if (!CONT_JOB_S_GetJOBBrowseInfoFromFileByID(id, CONT_JOB_FROM_HISTORY, b, 1)) {
      MEM_S_FreeChunk(&s_sBrowsePool, b);
      continue;
    }
    CONT_JOB_def live;
    // A running job usually has no end time yet, so the time of its last data stands in as the end
    // of the range that can be restored.
    if (CONT_JOB_S_GetContinuousJobClone(id, &live, 1) && live.dwState == CONT_JOB_STATE_RUNNING) {
      b->flOnline = 1;
      b->iState = CONT_JOB_STATE_RUNNING;
      b->dwEndTime = static_cast<DWORD>(live.iLastDataTime);
      running = true;
    }
    InsertTailList(psList, &b->sLink);
    ++count;
    EVENT_LOG_TRACE(4, CDP, "- JOB [%d] state [%d] online [%d] \n", static_cast<int>(id), b->iState, b->flOnline);
  }
  // 3. The live jobs still in the in-progress file.
  if (!running && CONT_JOB_hSemaphore) {
    std::vector<CONT_JOB_def> live;
    // The jobs are copied under the lock and examined after it is given. The copies' links must
    // not be followed.
    M_SemaphoreTake(CONT_JOB_hSemaphore);
    for (LIST_ENTRY* e = s_sLiveJobs.Flink; e != &s_sLiveJobs; e = e->Flink)
      live.push_back(*CONTAINING_RECORD(e, CONT_JOB_def, sLink));
    M_SemaphoreGive(CONT_JOB_hSemaphore);
    for (const CONT_JOB_def& j : live) {
      // A job already in history belongs to step 1. The check against the candidates below covers
      // one whose record exists before flInHistory is set, so it isn't listed twice.
      if (j.flInHistory || j.dwPolicyID != dwPolicyID || j.dwVolumeID != dwVolumeID) continue;
      bool listed = false;
      for (DWORD id : candidates) listed = listed || id == j.dwJobID;
      if (listed) continue;
      auto* b = static_cast<CONT_BROWSING_INFO_def*>(MEM_S_GetChunk(&s_sBrowsePool));
      if (!b) break;
      memset(b, 0, sizeof *b);
      b->dwJobID = j.dwJobID;
      b->iState = static_cast<INT>(j.dwState);
      b->dwStartTime = static_cast<DWORD>(j.iStartTime);
      b->dwEndTime = static_cast<DWORD>(j.iEndTime);
      if (j.dwState == CONT_JOB_STATE_RUNNING) {
        b->flOnline = 1;
        b->dwEndTime = static_cast<DWORD>(j.iLastDataTime);
      }
      InsertTailList(psList, &b->sLink);
      ++count;
      // The newest job comes first in the live list, so the first running one found is the newest
      // and the search can end.
      if (b->flOnline) break;
    }
  }
  if (pdwCount) *pdwCount = count;
  return 1;
}

int CONT_JOB_FreeListOfJobsInformations(LIST_ENTRY* psList) {
  // A zeroed list head that was never initialised counts as empty.
  if (!psList || !psList->Flink) return 1;
  while (!IsListEmpty(psList))
    MEM_S_FreeChunk(&s_sBrowsePool, CONTAINING_RECORD(RemoveHeadList(psList), CONT_BROWSING_INFO_def, sLink));
  return 1;
}

// Success with an id of 0 means that the snapshot is continuous but no job of its policy and
// volume is running. A return of 0 means that it is not a continuous snapshot.
int CONT_JOB_S_GetLastContJobID(DWORD dwSnapshotJobID, DWORD* pdwJobID) {
  if (pdwJobID) *pdwJobID = 0;
  JOB_BROWSE_INFO_def info;
  if (!ReadJobBrowse(dwSnapshotJobID, &info) || info.dwType != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_GetLastContJobID: job is not a snapshot [%d] \n",
                    static_cast<int>(dwSnapshotJobID));
    return 0;
  }
  if (!info.dwContinuousSnapshot) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_GetLastContJobID: job is not continuous [%d] \n",
                    static_cast<int>(dwSnapshotJobID));
    return 0;
  }
  LIST_ENTRY list;
  CONT_JOB_GetListOfRelevantContJobsInformations(&list, static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, nullptr, 0);
  DWORD found = 0;
  for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) {
    auto* b = CONTAINING_RECORD(e, CONT_BROWSING_INFO_def, sLink);
    // There is no break, so if several jobs are online the last one in the list wins.
    if (b->flOnline && b->iState == static_cast<INT>(CONT_JOB_STATE_RUNNING)) found = b->dwJobID;
  }
  CONT_JOB_FreeListOfJobsInformations(&list);
  if (pdwJobID) *pdwJobID = found;
  return 1;
}

// Finds the job, and the seconds into it, that lead to time T. If job 7 covers 1000 to 1600, T =
// 1300 gives job 7 with delta 300. If no job covers T, the started job with the latest end is
// used: T = 1700 gives job 7 with delta 700.
int CONT_JOB_GetRestoreInformation(DWORD dwJobID, DWORD T, CONT_RESTORE_INFO_def* psInfo) {
  if (!psInfo) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_GetRestoreInformation: pdwJobToRestore is NULL \n");
    return 0;
  }
  *psInfo = {};
  JOB_BROWSE_INFO_def info;
  if (!ReadJobBrowse(dwJobID, &info) || info.dwType != JOB_TYPE_SNAPSHOT || !info.dwContinuousSnapshot) return 0;
  LIST_ENTRY list;
  CONT_JOB_GetListOfRelevantContJobsInformations(&list, static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, nullptr, 0);
  DWORD lastJob = 0, lastStart = 0, max = 0;
  for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) {
    auto* b = CONTAINING_RECORD(e, CONT_BROWSING_INFO_def, sLink);
    if (b->iState < 1 || b->iState > 5) continue;
    // Remembers the latest listed job with a usable snapshot, as the base for a failed one that
    // follows it.
    if (b->iState != static_cast<INT>(CONT_JOB_STATE_SNAPSHOT_FAILED)) {
      lastJob = b->dwJobID;
      lastStart = b->dwStartTime;
    }
    if (b->dwStartTime <= T && T <= b->dwEndTime) {
      // A job whose snapshot failed can't serve as the base. With job 7 started at 1000 and failed
      // job 8 covering 1600 to 1900, T = 1750 gives job 7 with delta 750 and next job 8 with delta
      // 150. Without an earlier job the base stays 0 and the function fails.
      if (b->iState == static_cast<INT>(CONT_JOB_STATE_SNAPSHOT_FAILED)) {
        psInfo->dwNextJobToRestore = b->dwJobID;
        psInfo->dwDeltaInNextJob = T - b->dwStartTime;
        psInfo->dwJobToRestore = lastJob;
        psInfo->dwDeltaInJob = lastJob ? T - lastStart : 0;
      } else {
        psInfo->dwJobToRestore = b->dwJobID;
        psInfo->dwDeltaInJob = T - b->dwStartTime;
      }
      break;
    }
    // Only a fallback: a covering job found later overwrites it. On equal end times the first one
    // listed stays.
    if (b->dwStartTime <= T && b->dwEndTime > max) {
      max = b->dwEndTime;
      psInfo->dwJobToRestore = b->dwJobID;
      psInfo->dwDeltaInJob = T - b->dwStartTime;
    }
  }
  CONT_JOB_FreeListOfJobsInformations(&list);
  if (!psInfo->dwJobToRestore) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_GetRestoreInformation: can't find a relevant job/delta for time [%d] from job [%d]\n",
                    static_cast<int>(T), static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}

int CONT_JOB_S_EraseSnapshot(DWORD dwJobID, int flRemoveFiles) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!db || !QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_EraseSnapshot:Failed QVDB_ACCESS_S_LockJob [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  long long state = 0;
  // Read while the record is locked; the value picks the folder to remove further down.
  HistoryNumber(dwJobID, "Cont state", &state);
  // Without "Continuous snapshot" the job is no longer listed as continuous and stops counting
  // against the number of windows. "Cont state" and the times stay in the record.
  for (const char* key : {"Continuous snapshot", "Cont size in sectors"}) {
    if (!QVDB_ACCESS_S_RemoveProperty(db, dwJobID, key)) {
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_EraseSnapshot: Can't remove [%s] of job [%d]\n", key,
                      static_cast<int>(dwJobID));
      QVDB_ACCESS_S_UnLockJob(db, dwJobID);
      return 0;
    }
  }
  EVENT_LOG_TRACE(8, CDP, "CONT_JOB_S_EraseSnapshot: Removing continuous JOB [%d] \n", static_cast<int>(dwJobID));
  const int committed = QVDB_ACCESS_S_CommitJob(db, dwJobID);
  // The unlock is evaluated first, so it also happens after a failed commit. Either failure
  // returns here, before any file is removed.
  if (!QVDB_ACCESS_S_UnLockJob(db, dwJobID) || !committed) return 0;
  JOB_S_WriteJobHistoryRecordFile(dwJobID);
  if (flRemoveFiles) {
    char dir[64];
    if (state == CONT_JOB_STATE_SNAPSHOT_FAILED)
      snprintf(dir, sizeof dir, "JOB%u\\", dwJobID);
    else
      snprintf(dir, sizeof dir, "JOB%u\\ContSnap\\", dwJobID);
    REP_FSI_S_RemoveSubDirectoriesInRepository(dir, 1);
  }
  return 1;
}

namespace {
// A plain call counter that orders no other data, so relaxed access is enough.
std::atomic<DWORD> s_dwEraseOldJobsCalls{0};
}  // namespace

DWORD CONT_JOB_S_GetEraseOldJobsCount(void) { return s_dwEraseOldJobsCalls.load(std::memory_order_relaxed); }

int CONT_JOB_S_EraseOldJobs(INT iPolicyID, DWORD dwVolumeSignature) {
  s_dwEraseOldJobsCalls.fetch_add(1, std::memory_order_relaxed);
  // The retention thread calls with the job-queues lock held.
  if (!MGR_S_GetActionItemByID(iPolicyID)) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_EraseOldJobs: Can't find the action item actionItem [%d] ] \n", iPolicyID);
    return 0;
  }
  const INT W = GEN_CONF_S_GetNumberOfCDPWindows();
  // A limit of zero or less means no limit, so nothing is erased.
  if (W <= 0) return 1;
  LIST_ENTRY list;
  DWORD C = 0;
  if (!CONT_JOB_GetListOfRelevantContJobsInformations(&list, static_cast<DWORD>(iPolicyID), dwVolumeSignature, &C, 1))
    return 0;
  EVENT_LOG_TRACE(8, CDP, "CONT_JOB_S_EraseOldJobs: We have [%d] jobs and we are allowes to have [%d] jobs\n",
                  static_cast<int>(C), W);
  if (C > static_cast<DWORD>(W)) {
    for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) {
      auto* b = CONTAINING_RECORD(e, CONT_BROWSING_INFO_def, sLink);
      // Online jobs are included in C but are not erased, so they use up part of the allowance.
      if (b->flOnline) continue;
      // With a limit of 3 and five finished jobs, the first two erased in list order bring C to 3,
      // and the rest are kept. A job with state 0 is erased even then.
      if (b->iState != 0 && static_cast<DWORD>(W) >= C) continue;
      if (CONT_JOB_S_EraseSnapshot(b->dwJobID, 1)) {
        // Lowered only after a successful erase, so after a failure the next job in the list is
        // tried instead.
        --C;
        if (!JOB_S_UpdateJobInIndex(b->dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1))
          EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_EraseOldJobs: Can't update index (JOB_S_UpdateJobInIndex) job [%d]\n",
                          static_cast<int>(b->dwJobID));
      }
      JOB_S_updateRepositoryFreeSpace(b->dwJobID);
    }
  }
  CONT_JOB_FreeListOfJobsInformations(&list);
  return 1;
}

int CONT_JOB_S_StopOldRunningJobs(DWORD dwJobID) {
  CONT_JOB_def self;
  if (!CONT_JOB_S_GetContinuousJobClone(dwJobID, &self, 1)) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_StopOldRunningJobs: can't find job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  // The ids are gathered first because a stop may free the list entry that the walk stands on. The
  // lock stays held in between, so the gathered jobs can't disappear.
  std::vector<DWORD> older;
  for (LIST_ENTRY* e = s_sLiveJobs.Flink; e != &s_sLiveJobs; e = e->Flink) {
    auto* j = CONTAINING_RECORD(e, CONT_JOB_def, sLink);
    // A lower job id counts as older; the new job itself and any later one are left running.
    if (j->dwJobID < dwJobID && j->dwVolumeID == self.dwVolumeID && j->dwPolicyID == self.dwPolicyID &&
        j->dwState == CONT_JOB_STATE_RUNNING)
      older.push_back(j->dwJobID);
  }
  for (DWORD id : older) {
    EVENT_LOG_TRACE(8, CDP, "CONT_JOB_S_StopOldRunningJobs: Stopping running JOB [%d]\n", static_cast<int>(id));
    Stop_ASSUME_LOCK(id, CDP_TYPE_NORMAL, CONT_JOB_Now(), true);
  }
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  PostEraseOldJobs(self.dwPolicyID, self.dwVolumeID, dwJobID);
  return 1;
}

int CONT_JOB_S_NoteSender(DWORD dwJobID, DWORD dwAddress) {
  // Address 0 is refused because it stands for "sender not known" in the live job.
  if (!s_flLiveListMade || !dwAddress) return 0;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  CONT_JOB_def* j = FindLive_ASSUME_LOCK(dwJobID);
  if (j) j->dwPeerAddress = dwAddress;
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  return j ? 1 : 0;
}

// Gives one address for each running job with a known sender, so an agent that protects several
// volumes can appear more than once.
std::vector<DWORD> CONT_JOB_S_GetProtectedAgentAddresses(void) {
  std::vector<DWORD> addresses;
  if (!s_flLiveListMade) return addresses;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  for (LIST_ENTRY* e = s_sLiveJobs.Flink; e != &s_sLiveJobs; e = e->Flink) {
    const auto* j = CONTAINING_RECORD(e, CONT_JOB_def, sLink);
    if (j->dwState == CONT_JOB_STATE_RUNNING && j->dwPeerAddress) addresses.push_back(j->dwPeerAddress);
  }
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  return addresses;
}

// Jobs are matched by volume alone: every live job on a volume that the agent lists is stopped as
// aborted. The result is 0 for an unknown agent and 1 otherwise, even if a single stop failed.
int CONT_JOB_S_AbortJobsByAgentID(DWORD dwAgentID) {
  std::vector<DWORD> volumes;
  if (!AGI_hProtectionSemaphore) return 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (a)
    for (LIST_ENTRY* e = a->sKnownVolumes.Flink; e && e != &a->sKnownVolumes; e = e->Flink)
      volumes.push_back(CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry)->dwSignature);
  // The volume signatures are copied, so this lock can be given before the live list's lock is
  // taken. After this the agent pointer is only compared with null.
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (!a || !CONT_JOB_hSemaphore) return 0;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  std::vector<DWORD> hit;
  for (LIST_ENTRY* e = s_sLiveJobs.Flink; e != &s_sLiveJobs; e = e->Flink) {
    auto* j = CONTAINING_RECORD(e, CONT_JOB_def, sLink);
    for (DWORD v : volumes)
      if (v == j->dwVolumeID) {
        hit.push_back(j->dwJobID);
        // One match is enough; a volume listed twice would otherwise stop the same job twice.
        break;
      }
  }
  for (DWORD id : hit)
    if (!Stop_ASSUME_LOCK(id, CDP_TYPE_ABORTED, CONT_JOB_Now(), true))
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_AbortJobsByAgentID: CONT_JOB_Stop on job [%d] FAILED\n", static_cast<int>(id));
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  return 1;
}

namespace {
// The history record of a job that is not live: the aborted one gets state
// 5, the previous one's completed state becomes aborted.
int ChangeStatesInHistoryAfterAbort(DWORD id, bool aborted) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!db || !QVDB_ACCESS_S_LockJob(db, id)) return 0;
  long long state = 0, kind = 0;
  HistoryNumber(id, "Cont state", &state);
  HistoryNumber(id, "Continuous snapshot", &kind);
  std::vector<std::pair<std::string, std::string>> keys;
  // The aborted job gets its state in any case, but its kind changes only from normal, so a
  // recorded stop by the user is kept.
  if (aborted) {
    keys.push_back({"Cont state", "5"});
    if (kind == CDP_TYPE_NORMAL) keys.push_back({"Continuous snapshot", "2"});
  } else {
    if (state == CONT_JOB_STATE_COMPLETED) keys.push_back({"Cont state", "2"});
    if (kind == CDP_TYPE_NORMAL) keys.push_back({"Continuous snapshot", "2"});
  }
  // Given before SetHistory, which takes the job's lock itself.
  QVDB_ACCESS_S_UnLockJob(db, id);
  // With nothing to change the record is left unwritten, and that is a success.
  return keys.empty() ? 1 : SetHistory(id, keys, "CONT_JOB_ChangeStatesInHistoryAfterAbort");
}
}  // namespace

int CONT_JOB_S_UpdateCDPStatesAfterAbortJob(DWORD dwJobID, DWORD dwBaseJobID) {
  // May run before the start-up has made the live list, so it makes sure of it.
  if (!CONT_JOB_S_Init()) return 0;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  CONT_JOB_def* j = FindLive_ASSUME_LOCK(dwJobID);
  if (j) {
    // Compared before the fields are set, so a repeated call does not save the same values again.
    const bool changed = j->dwState != CONT_JOB_STATE_SNAPSHOT_FAILED || j->dwStopKind != CDP_TYPE_ABORTED;
    j->dwState = CONT_JOB_STATE_SNAPSHOT_FAILED;
    j->dwStopKind = CDP_TYPE_ABORTED;
    const CONT_JOB_def copy = *j;
    // The lock is given before the save, which writes from the copy.
    M_SemaphoreGive(CONT_JOB_hSemaphore);
    if (changed) Dump(dwJobID, PropsOf(copy), copy.flInHistory);
  } else {
    M_SemaphoreGive(CONT_JOB_hSemaphore);
    if (!ChangeStatesInHistoryAfterAbort(dwJobID, true)) {
      EVENT_LOG_TRACE(14, CDP,
                      "CONT_JOB_S_UpdateCDPStatesAfterAbortJob: CONT_JOB_ChangeStatesInHistoryAfterAbort FAILED on "
                      "Current Continuous job %lu\n",
                      static_cast<unsigned long>(dwJobID));
      return 0;
    }
  }
  // A base job of 0 means that there is no previous job to correct.
  if (!dwBaseJobID) return 1;
  M_SemaphoreTake(CONT_JOB_hSemaphore);
  CONT_JOB_def* p = FindLive_ASSUME_LOCK(dwBaseJobID);
  if (p) {
    bool changed = false;
    // The previous job is corrected only from completed to aborted and from normal to aborted. One
    // that the user stopped keeps both its state and its kind, and is not saved again.
    if (p->dwState == CONT_JOB_STATE_COMPLETED) p->dwState = CONT_JOB_STATE_ABORTED, changed = true;
    if (p->dwStopKind == CDP_TYPE_NORMAL) p->dwStopKind = CDP_TYPE_ABORTED, changed = true;
    const CONT_JOB_def copy = *p;
    M_SemaphoreGive(CONT_JOB_hSemaphore);
    if (changed) Dump(dwBaseJobID, PropsOf(copy), copy.flInHistory);
    return 1;
  }
  M_SemaphoreGive(CONT_JOB_hSemaphore);
  if (!ChangeStatesInHistoryAfterAbort(dwBaseJobID, false)) {
    EVENT_LOG_TRACE(14, CDP,
                    "CONT_JOB_S_UpdateCDPStatesAfterAbortJob: CONT_JOB_ChangeStatesInHistoryAfterAbort FAILED on "
                    "Continuous job %lu\n",
                    static_cast<unsigned long>(dwBaseJobID));
    return 0;
  }
  return 1;
}
