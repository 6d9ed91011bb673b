// Job abort, suspend and resume, the relevant agents of a job, and the
// questions about active jobs.
#include "jobs/JobControl.h"

#include "agents/AGI.h"
#include "agents/AgiScripts.h"
#include "cow/CowStandIns.h"
#include "cow/CowSync.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmRestore.h"
#include "datamover/DmSnapshot.h"
#include "datamover/DmPost.h"
#include "datamover/FSI.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {



// With a zero flag the caller must already hold the job-queues lock. Give has to receive the same
// flag as the matching Take, or the lock is released without being taken, or stays held.
void Take(int flTakeLock) {
  if (flTakeLock) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
}
void Give(int flTakeLock) {
  if (flTakeLock) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

// Walks the circular active-jobs list from its front and returns the first record that match
// accepts, or nullptr. Takes no lock itself: the job-queues lock must be held during the walk, and
// the returned record is covered only while the caller keeps that lock.
template <typename F>
JOB_RECORD_def* FirstActive(F match) {
  // The null test on e covers a list head that has not been initialised yet, whose Flink is still
  // null. An initialised empty list points back to its own head, so the second test ends the loop
  // at once.
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink) {
    JOB_RECORD_def* j = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
    if (match(j)) return j;
  }
  return nullptr;
}

// A consolidation carries the same eType as an ordinary snapshot, so only the subtype tells them
// apart. A test on eType alone would count both.
bool IsSnapshotNotConsolidation(const JOB_RECORD_def* j) {
  return j->eType == JOB_TYPE_SNAPSHOT && j->eSubType != JOB_SUB_TYPE_CONSOLIDATION;
}

// Before the job manager's start-up there is no job to act on. The list head
// is read under the job-queues lock (taken here unless the caller holds it).
bool JobsStarted(const char* pszCaller, DWORD dwJobID, bool flLockHeld = false) {
  bool started = false;
  // The semaphore handle itself may not exist before start-up, so it is tested before being taken.
  // A missing handle and a null list head both give false.
  if (MGR_hJobQueuesProtectionSemaphore) {
    if (!flLockHeld) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    started = JOB_sActiveJobsList.Flink != nullptr;
    if (!flLockHeld) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  if (started) return true;
  EVENT_LOG_TRACE(14, JOB, "%s: no active jobs yet, job [%d]\n", pszCaller, static_cast<int>(dwJobID));
  return false;
}

// The first blank-delimited word of an event text (its identifier).
std::string FirstWord(const char* pszText) { return std::string(pszText, strcspn(pszText, " ")); }

// Shared body of the two variadic abort calls. It records the reason, formats the message text and
// hands both to the abort variant that matches flTakeLock. args is consumed here at most once;
// va_start and va_end stay with the callers.
int FormatAndAbort(DWORD dwJobID, INT iMessage, va_list args, bool flTakeLock) {
  JOB_RegisterControlMessages();
  // The message number is kept as the job's abort reason when it has none
  // yet: the data mover tells the aborts of its own causes apart by it.
  if (flTakeLock && !JobsStarted("JOB_S_AbortEx", dwJobID)) return 0;
  // The lock covers only the lookup and the reason, and is released before the abort because
  // JOB_S_Abort takes it again. The job is then looked up afresh by its ID, so one that has left
  // the list in between makes that call return 0.
  if (flTakeLock) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The first reason wins. JOB_Abort likewise fills in its general reason only when none is set,
  // so the message number stored here survives until then.
  if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID))
    if (job->iAbortReason == JOB_ABORT_REASON_NONE) job->iAbortReason = iMessage;
  if (flTakeLock) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  char* text = nullptr;
  // An unknown message or a failed format leaves text null. The abort still goes ahead, with the
  // standard aborted event instead of a formatted one, and nothing is freed afterwards.
  if (!ml_catIsMessageKnown(iMessage) || !ml_catVsprintf(&text, iMessage, args)) text = nullptr;
  int r = flTakeLock ? JOB_S_Abort(dwJobID, text) : JOB_S_AbortWithoutTakingSemaphore(dwJobID, text);
  if (text) ml_catFreeNotNull(text);
  return r;
}

// Returns a resumed job's volume map and record after a failure.
int FailResume(JOB_RECORD_def* psJob, bool flActive, int flTakeLock) {
  // flActive says whether JOB_S_InsertActiveJob has already run. An inserted record must leave the
  // queues under the lock before it is freed, or a walk of the active list would reach released
  // memory.
  if (flActive) {
    Take(flTakeLock);
    JOB_S_RemoveJobFromQueues(psJob);
    Give(flTakeLock);
  }
  FSI_S_FreeVolumeMapping(psJob->psVolumeMap);
  psJob->psVolumeMap = nullptr;
  // Undoes the increment made in JOB_Resume, under the same conditions: a policy is attached and
  // the job is not a consolidation. The test for a nonzero count keeps the counter from dropping
  // below zero.
  if (psJob->psPolicy && psJob->eSubType != JOB_SUB_TYPE_CONSOLIDATION && psJob->psPolicy->dwRunningJobs)
    --psJob->psPolicy->dwRunningJobs;
  JOB_S_FreeJOBMemory(psJob);
  // Always 0, so JOB_Resume can clean up and report failure in one return statement.
  return 0;
}

}  // namespace

// Returns 1 once the abort request has been posted, which does not mean that the job has stopped.
int JOB_S_Abort(DWORD dwJobID, const char* pszReason) {
  if (!JobsStarted("JOB_S_Abort", dwJobID)) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  int r = JOB_S_AbortWithoutTakingSemaphore(dwJobID, pszReason);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return r;
}

int JOB_S_AbortEx(DWORD dwJobID, INT iMessage, ...) {
  va_list args;
  va_start(args, iMessage);
  int r = FormatAndAbort(dwJobID, iMessage, args, true);
  va_end(args);
  return r;
}

// For callers that already hold the job-queues lock; the start-up check is skipped on this path as
// well.
int JOB_S_AbortWithoutTakingSemaphoreEx(DWORD dwJobID, INT iMessage, ...) {
  va_list args;
  va_start(args, iMessage);
  int r = FormatAndAbort(dwJobID, iMessage, args, false);
  va_end(args);
  return r;
}

// Only requests the abort: it writes an event and posts a message, and leaves eState untouched.
// The state change and the clean-up are in JOB_Abort. The caller must hold the job-queues lock.
// Returns 0 when the job is not active, is already completed, or the message cannot be posted.
int JOB_S_AbortWithoutTakingSemaphore(DWORD dwJobID, const char* pszReason) {
  JOB_RegisterControlMessages();
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (!job) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Abort: Can't JOB_S_GetActiveJobByID [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  if (job->eState == JOB_STATE_COMPLETED) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_AbortWithoutTakingSemaphore: Can't abort an already completed job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  // A job that is already aborting or failed gets no further event, but the abort message is still
  // posted for it.
  if (job->eState != JOB_STATE_ABORTING && job->eState != JOB_STATE_FAILED) {
    if (pszReason)
      JOB_S_AddEvent(job, pszReason, FirstWord(pszReason).c_str());
    else
      JOB_S_AddEventEx(job, JOB_EVENT_ABORTED);
  }
  // The payload: the job ID, then the record reference.
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  // Copied bytewise because the pointer follows a 4-byte ID and so starts at offset 4, which is
  // not aligned for an 8-byte pointer. Whoever reads the payload must use the same layout; the
  // rest of it stays zero.
  memcpy(payload, &dwJobID, sizeof dwJobID);
  memcpy(payload + sizeof dwJobID, &job, sizeof job);
  if (!DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_ABORT, payload, 0)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Abort : Sorry, can't DM_EXECUTION_JOB_JOB_ABORT job \n");
    return 0;
  }
  return 1;
}

// Carries the abort out: marks the job, notifies the other components, then does the work
// particular to the job type. The lock is taken once at the top, so each exit path has to release
// it exactly once. Aborting a job that is already aborting or failed counts as success.
int JOB_Abort(DWORD dwJobID) {
  if (!JobsStarted("JOB_Abort", dwJobID)) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (!job) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, JOB, "JOB_Abort: Can't JOB_S_GetActiveJobByID [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  // Keeps a more specific reason that FormatAndAbort may have stored earlier.
  if (job->iAbortReason == JOB_ABORT_REASON_NONE) job->iAbortReason = JOB_ABORT_REASON_GENERAL;
  if (job->eState == JOB_STATE_ABORTING || job->eState == JOB_STATE_FAILED) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(8, JOB, "JOB_Abort: Re-aborting of a JOB [%d]\n", static_cast<int>(dwJobID));
    return 1;
  }
  // Set under the lock and before any message goes out, so that a second call for the same job
  // stops at the check above and does not repeat the steps below.
  St(job->eState, static_cast<DWORD>(JOB_STATE_ABORTING));
  COW_SYNC_S_AddMessage(COW_SHOW_STATUS_MESSAGE, nullptr, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE);
  // A failure here is only traced, whereas failing to queue COW_DROP_JOB ends the call with 0
  // before any type-specific step.
  if (!SCS_S_PostMessage(CONT_COMMAND_JOB_STOPPED, dwJobID))
    EVENT_LOG_TRACE(14, JOB, "JOB_Abort: Can't post CONT_COMMAND_JOB_STOPPED on job [%d]\n", static_cast<int>(dwJobID));
  if (!COW_SYNC_S_AddMessage(COW_DROP_JOB, nullptr, dwJobID, COW_SYNC_NO_VALUE)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_Abort : Can't send COW_DROP_JOB message on job  [%d] \n", static_cast<int>(dwJobID));
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return 0;
  }
  switch (job->eType) {
    case JOB_TYPE_SNAPSHOT: {
      EVENT_LOG_TRACE(8, JOB, "JOB_Abort: SNAPSHOT job [%d] aborted\n", static_cast<int>(dwJobID));
      if (!CleanupScriptsFiles(job))
        EVENT_LOG_TRACE(14, JOB, "JOB_Abort: CleanupScriptsFiles failed on job [%d]\n", static_cast<int>(dwJobID));
      // The agent IDs are copied while the lock is held, because the agent list belongs to the job
      // record. The agent calls can then run without holding up the job queues.
      std::vector<DWORD> agents;
      for (JOB_AGENT_INFO_def* a = JOB_S_GetNextJobAgentInfo(job, nullptr); a; a = JOB_S_GetNextJobAgentInfo(job, a))
        agents.push_back(a->dwAgentID);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      for (DWORD agent : agents) {
        // An agent that is no longer known is skipped, and the remaining ones are still told to
        // delete the job.
        if (!AGI_GetAgentInformationByID(agent)) {
          EVENT_LOG_TRACE(14, JOB, "JOB_Abort: Can't find agent [%d]\n", static_cast<int>(agent));
          continue;
        }
        if (!AGI_S_ChangeJob(agent, AGI_CHANGE_JOB_DELETE, dwJobID, 0))
          EVENT_LOG_TRACE(14, JOB, "JOB_Abort: Can't AGI_S_ChangeJob on agent [%d]\n", static_cast<int>(agent));
      }
      // Failures in the snapshot branch are traced but do not change the result, which is 1 from
      // here on.
      if (!DM_SNAPSHOT_RefineAndFinilizeIfNeeded(job))
        EVENT_LOG_TRACE(14, JOB, "JOB_Abort: DM_SNAPSHOT_RefineAndFinilizeIfNeeded failed [%d]\n",
                        static_cast<int>(dwJobID));
      return 1;
    }
    case JOB_TYPE_RESTORE:
      EVENT_LOG_TRACE(8, JOB, "JOB_Abort: RESTORE job [%d] aborted\n", static_cast<int>(dwJobID));
      // Released first, so that finishing the restore does not run under the job-queues lock.
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      DM_RESTORE_JOB_FinilizeIfNeeded(job);
      return 1;
    case JOB_TYPE_CATALOG:
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      return 1;
    default:
      EVENT_LOG_TRACE(14, JOB, "JOB_Abort: unsupported job type [%d]\n", static_cast<int>(job->eType));
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      return 0;
  }
}

// Finds the agent and the kind of clean-up by parsing the job's display name. "X for 1 on HOST
// VolLetter C" gives kind '1' and agent name HOST. Returns 1 when there is nothing to do (no job,
// or flDBQuiesce not set) and 0 when the text does not have this shape.
int CleanupScriptsFiles(JOB_RECORD_def* psJob) {
  if (!psJob || !psJob->flDBQuiesce) return 1;
  const char* text = psJob->szClassUserFriendlyName;
  const char* forAt = strstr(text, " for ");
  if (!forAt) return 0;
  const char kind = forAt[5];
  const char* on = strstr(forAt + 5, " on ");
  const char* letter = on ? strstr(on + 4, " VolLetter ") : nullptr;
  // letter equal to on + 4 means that nothing stands between the two markers, so the agent name
  // would be empty.
  if (!on || !letter || letter == on + 4) return 0;
  std::string name(on + 4, letter);
  DWORD agent = AGI_S_GetAgentIDByName(name.c_str());
  // Both 0 and all ones are taken as no such agent.
  if (agent == 0xFFFFFFFFu || agent == 0) return 0;
  // Only the element at index 6, the job ID, varies from call to call; the others are fixed.
  const DWORD values[AGI_SCRIPT_PARAMETERS] = {6, 0, 0, 0, 0, 0, psJob->Id, 0, 1, 0};
  if (kind == '1') {
    // JOB_Abort gets here with the job-queues lock held, so this lock nests inside that one. Code
    // that took the two in the opposite order could deadlock.
    M_SemaphoreTake(JOB_hDatabasesListsSemaphore);
    int result = 1;
    if (IsListEmpty(&psJob->sDatabasesList)) {
      EVENT_LOG_TRACE(14, JOB, "CleanupScriptsFiles: Databases list is empty on Job ID [%d]\n",
                      static_cast<int>(psJob->Id));
      result = 0;
    }
    for (LIST_ENTRY* e = psJob->sDatabasesList.Flink; e != &psJob->sDatabasesList; e = e->Flink) {
      char line[260];
      snprintf(line, sizeof line, ";%.255s;", CONTAINING_RECORD(e, JOB_DATABASE_NAME_def, sListEntry)->szName);
      int r = AGI_S_ActivateScript(agent, "cleanup_scripts_files", values, line);
      EVENT_LOG_TRACE(8, JOB, "CleanupScriptsFiles: [%s] on Job ID [%d]: %d\n", line, static_cast<int>(psJob->Id), r);
      // The script has already run when its result is merged, so one failing database does not
      // keep the others from being handled. The final result is nonzero only if every call
      // succeeded.
      result = result && r;
    }
    M_SemaphoreGive(JOB_hDatabasesListsSemaphore);
    return result;
  }
  // This kind needs a single call without a database name. Any other character ends in 0.
  if (kind == '2') return AGI_S_ActivateScript(agent, "cleanup_scripts_files", values, nullptr);
  return 0;
}

// Changes the state directly under the lock and posts no message. Consolidations pass the type
// check too, since they share the snapshot type.
int JOB_S_Suspend(DWORD dwJobID) {
  if (!JobsStarted("JOB_S_Suspend", dwJobID)) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  int r = 0;
  if (!job) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Suspend: Can't JOB_S_GetActiveJobByID [%d]\n", static_cast<int>(dwJobID));
  } else if (job->eType != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Suspend: job type is not a snapshot [%d]\n", static_cast<int>(dwJobID));
  } else {
    St(job->eState, static_cast<DWORD>(JOB_STATE_SUSPENDED));
    EVENT_LOG_TRACE(8, JOB, "%d -> SNAPSHOT [volume -> %x] Suspended [%d]\n", static_cast<int>(time(nullptr)),
                    job->dwVolumeSignature, static_cast<int>(dwJobID));
    r = 1;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return r;
}

int JOB_S_Resume(DWORD dwType, const char* pszText, MGR_ACTION_ITEM_def* psPolicy) {
  return JOB_Resume(dwType, pszText, psPolicy, 1);
}

// Rebuilds a job record from the history, makes it active again, moves its stored entry from the
// history to the in-progress file and posts the next data mover message. Only a snapshot for which
// no block has been stored qualifies, and it starts over from the beginning. After the record is
// allocated, failures up to that final post go through FailResume, with flActive false before the
// insertion and true after it.
int JOB_Resume(DWORD dwType, const char* pszText, MGR_ACTION_ITEM_def* psPolicy, int flTakeLock) {
  JOB_RegisterControlMessages();
  unsigned id = 0;
  // "JOB42" yields 42, while "JOB0" or text without the prefix is refused, as 0 is not a usable
  // job ID.
  if (!pszText || sscanf(pszText, "JOB%u", &id) != 1 || id == 0) {
    EVENT_LOG_TRACE(14, JOB, "JOB_Resume: dwCurrentJobID is 0 \n");
    return 0;
  }
  // The flag is inverted because JobsStarted asks whether the lock is held, while flTakeLock asks
  // whether to take it.
  if (dwType != JOB_TYPE_SNAPSHOT || !JobsStarted("JOB_Resume", id, !flTakeLock)) return 0;
  JOB_BROWSE_INFO_def info{};
  info.dwSubType = info.dwState = info.iPolicyID = info.iScheduleID = info.iVolumeGroupID = 1;
  info.dwVolumeID = info.dwLastValidMegaBlock = 1;
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0) ||
      info.dwType != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, JOB, "JOB_Resume: eType is not snapshot (2) [%d] \n", static_cast<int>(id));
    return 0;
  }
  if (info.dwState != JOB_STATE_RUNNING && info.dwState != JOB_STATE_ENDED) {
    EVENT_LOG_TRACE(14, JOB, "JOB_Resume: eState is not ipprogress/suspend [%d] \n", static_cast<int>(id));
    return 0;
  }
  // 3: the record.
  JOB_RECORD_def* job = JOB_S_AllocateJOBMemory();
  if (!job) return 0;
  job->Id = id;
  job->iPolicyID = info.iPolicyID;
  job->iScheduleID = info.iScheduleID;
  job->iVolumeGroupID = info.iVolumeGroupID;
  job->eSubType = static_cast<INT>(info.dwSubType);
  // The volume ID from the history serves as the signature too, and the lookup below searches by
  // it.
  job->dwVolumeSignature = job->dwVolumeID = info.dwVolumeID;
  // 4: the volume.
  FS_VOLUME_INFO_def* volume = GetPVolumeInfoBySignature(info.dwVolumeID);
  // The volume must be present and valid now, not just when the job first ran. No policy is
  // attached yet, so FailResume has no running count to undo.
  if (!FS_IsBound(volume) || Ld(volume->flValid) != 1) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Resume: Sorry, can't find the volume [%x][%d]\n", info.dwVolumeID,
                    static_cast<int>(id));
    return FailResume(job, false, flTakeLock);
  }
  job->psSourceVolumeInfo = volume;
  if (psPolicy) {
    job->psPolicy = psPolicy;
    // Consolidations keep their policy pointer but are not counted as running jobs. FailResume
    // tests the same condition, so change both together.
    if (job->eSubType != JOB_SUB_TYPE_CONSOLIDATION) {
      Take(flTakeLock);
      ++psPolicy->dwRunningJobs;
      Give(flTakeLock);
    }
  }
  // 5: the volume map.
  job->psVolumeMap = FSI_S_AllocateVolumeMapping();
  if (!job->psVolumeMap) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Resume: Could not get a volume map.\n");
    return FailResume(job, false, flTakeLock);
  }
  job->psVolumeMap->psVolumeInfo = volume;
  job->psVolumeMap->psJob = job;
  job->psVolumeMap->qwEndSector = FS_VolumeSectors(volume);
  DWORD valid = 0;
  if (!FSI_ReadMegaBlockBITMAP(id, nullptr, &valid, nullptr)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Resume: Could not FSI_ReadMegaBlockBITMAP.\n");
    return FailResume(job, false, flTakeLock);
  }
  job->psVolumeMap->dwNumberOfValidBlocks = valid;
  // 6: only a job with nothing stored continues.
  if (info.dwLastValidMegaBlock != 0xFFFFFFFFu) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Resume:  dwNewStartMegaBlock is (-1) [%d]\n", static_cast<int>(id));
    return FailResume(job, false, flTakeLock);
  }
  // A second, independent check: the history must show no last valid block, and the bitmap read
  // above must count none either. A count of 3, for example, refuses the resume even if the
  // history shows nothing stored.
  if (job->psVolumeMap->dwNumberOfValidBlocks != 0) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Resume:  dwNumberOfValidBlocksUpToNow <> dwNumberOfValidBlocks [%d] \n",
                    static_cast<int>(id));
    return FailResume(job, false, flTakeLock);
  }
  // 7: from the beginning.
  job->dwNextMegaBlock = 0xFFFFFFFFu;
  // All ones means no block here, the same value that step 6 requires of the last valid block.
  job->dwLastRefinedBlock = 0xFFFFFFFFu;
  EVENT_LOG_TRACE(8, JOB, "We continue from the begining \n");
  // 8: active.
  Take(flTakeLock);
  // Type, state and reason are set before the insertion and under the same lock, so a search of
  // the active list does not meet a half-filled record. The reason must be cleared because the
  // abort code keeps whatever reason it finds.
  job->eType = JOB_TYPE_SNAPSHOT;
  St(job->eState, static_cast<DWORD>(JOB_STATE_RUNNING));
  job->iAbortReason = JOB_ABORT_REASON_NONE;
  JOB_S_InsertActiveJob(job);
  memset(job->adwDataMoverCounters, 0, sizeof job->adwDataMoverCounters);
  job->dwMaximumOutstandingReads = JOB_MAX_OUTSTANDING_READS;
  Give(flTakeLock);
  // 9: out of the history.
  bool removed = QVDB_ACCESS_S_LockJob(QVDB_ACCESS_pvHistoryDB, id) &&
                 QVDB_ACCESS_S_RemoveJob(QVDB_ACCESS_pvHistoryDB, id) &&
                 QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1);
  // The chain above stops at its first failure, so a job that could not be locked is not removed,
  // and a failed removal is not committed.
  if (!removed) {
    QVDB_ACCESS_S_UnLockJob(QVDB_ACCESS_pvHistoryDB, id);
    EVENT_LOG_TRACE(14, JOB, "JOB_Resume: Failed removing Job [%d]\n", static_cast<int>(id));
    return FailResume(job, true, flTakeLock);
  }
  // 10: into the in-progress file.
  if (!JOB_S_WriteToConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS) ||
      !JOB_S_UpdateConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_Resume: Failed writing Job [%d] to the in-progress file\n", static_cast<int>(id));
    return FailResume(job, true, flTakeLock);
  }
  // 11: go on reading, or finish.
  if (job->flContinuousSnapshot && job->dwContinuousState != 2) {
    DWORD updating = 0;
    Take(flTakeLock);
    // Called under the lock because it adds entries to the agent list of a job that other threads
    // can already find.
    int agents = JOB_S_GetListOfRelevantAgents(job, &updating);
    Give(flTakeLock);
    // agents is a success flag, not a count: it is 1 even if no agent matched. A nonzero updating
    // means that some connected agent has not delivered all its information, so the relevant
    // agents cannot be settled yet.
    if (!agents || updating) {
      CLOG_Add(JOB_CLOG_AGENT_UPDATING);
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: There is an updating agent, can't start JOB\n");
      return FailResume(job, true, flTakeLock);
    }
    JOB_S_AddEventEx(job, JOB_EVENT_RESUMED);
    EVENT_LOG_TRACE(8, JOB, "JOB [volume -> %x] Moving [%d] blocks (%d) left to go out of (%d) \n",
                    job->dwVolumeSignature, 0, 0, 0);
    DM_S_ClearDiskCache(job);
    return DM_S_PostMessage(job, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0);
  }
  // Jobs that are not continuous, or whose continuous state is 2, have nothing more to read and go
  // straight to the final step.
  return DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0);
}

// Pass nullptr to get the first entry, then the previous result to get the next; nullptr marks the
// end. The entry passed in must still be linked, as the step follows its Flink. A null link, as in
// a list never initialised, also ends the walk.
JOB_AGENT_INFO_def* JOB_S_GetNextJobAgentInfo(JOB_RECORD_def* psJob, JOB_AGENT_INFO_def* psEntry) {
  if (!psJob) return nullptr;
  LIST_ENTRY* e = psEntry ? psEntry->sListEntry.Flink : psJob->sAgentsList.Flink;
  return !e || e == &psJob->sAgentsList ? nullptr : CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
}

// Adds to the job's agent list each connected agent that knows a physical disk lying under the
// job's volume. Existing entries are kept and not duplicated, so repeated calls can only extend
// the list. The result 1 says that the search ran, not that an agent was found.
int JOB_S_GetListOfRelevantAgents(JOB_RECORD_def* psJob, DWORD* pflUpdating) {
  if (!pflUpdating || !psJob) return 0;
  *pflUpdating = 0;
  // A snapshot reads from its source volume and a restore writes to its target, so the disks that
  // matter differ by type.
  FS_VOLUME_INFO_def* volume = psJob->eType == JOB_TYPE_SNAPSHOT  ? psJob->psSourceVolumeInfo
                               : psJob->eType == JOB_TYPE_RESTORE ? psJob->psTargetVolumeInfo
                                                                  : nullptr;
  if (psJob->eType != JOB_TYPE_SNAPSHOT && psJob->eType != JOB_TYPE_RESTORE) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetListOfRelevantAgents : Invalid eType [%d] \n", static_cast<int>(psJob->eType));
    return 0;
  }
  VM_PHYSICAL_PARTITION_def* extents = nullptr;
  // The extents belong to this function from here on, and each exit below has to free them.
  FS_BoundCover(volume, 0, &extents);
  // Without an agent registry there are no agents.
  if (AGI_hProtectionSemaphore) {
    LIST_ENTRY* list = AGI_S_GetAGI_sAgentInformationList();
    if (!list) {
      VM_S_FreeExtents(extents);
      return 0;
    }
    // The agent list must be handed back after the walk, so do not return from inside this loop.
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
      AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
      const bool connected = Ld(a->flConnected) != 0;
      // Such an agent is reported through pflUpdating and not added, because its disk list may be
      // incomplete. The walk goes on with the others.
      if (connected && !Ld(a->sValidInformationFlags.flAllInformationValid)) {
        *pflUpdating = 1;
        continue;
      }
      if (!connected) continue;
      bool listed = false;
      for (JOB_AGENT_INFO_def* j = JOB_S_GetNextJobAgentInfo(psJob, nullptr); j; j = JOB_S_GetNextJobAgentInfo(psJob, j))
        if (j->dwAgentID == a->dwAgentID) listed = true;
      // Skipped altogether when the agent is already listed. Setting listed inside also ends both
      // loops, so an agent that matches on several disks gets one entry.
      for (LIST_ENTRY* d = a->sKnownPhysicalDisks.Flink; !listed && d != &a->sKnownPhysicalDisks; d = d->Flink) {
        const AGI_AGENT_KNOWN_PHYSICAL_DISK* disk = CONTAINING_RECORD(d, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry);
        for (const VM_PHYSICAL_PARTITION_def* x = extents; x && !listed; x = x->psNext) {
          // Extents name disks by number while agents report signatures, so the number is first
          // translated through VMDB. An extent on disk 2 matches only if the signature recorded
          // for disk 2 equals one the agent knows.
          const VMDB_PHYSICAL_DISK* p = VMDB_GetPhysicalDiskByPhysicalID(x->dwDiskNumber);
          if (!p || p->dwDiskSignature != disk->dwSignature) continue;
          auto* info = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
          if (!info) break;
          memset(info, 0, sizeof *info);
          info->dwAgentID = a->dwAgentID;
          snprintf(info->szAgentName, sizeof info->szAgentName, "%s", a->szLogicName);
          InsertHeadList(&psJob->sAgentsList, &info->sListEntry);
          listed = true;
        }
      }
    }
    AGI_S_ReturnAGI_sAgentInformationList();
  }
  VM_S_FreeExtents(extents);
  return 1;
}

int JOB_S_IsRestoreInProgress(int flTakeLock) {
  Take(flTakeLock);
  int r = FirstActive([](const JOB_RECORD_def* j) { return j->eType == JOB_TYPE_RESTORE; }) ? 1 : 0;
  Give(flTakeLock);
  return r;
}

// A restore is matched through its target volume, which may be unset, and a snapshot through the
// signature in its own record. A consolidation on the same volume does not count.
int JOB_S_IsRestoreOrSnapshotInProgressBySignature(DWORD dwSignature, int flTakeLock) {
  Take(flTakeLock);
  int r = FirstActive([dwSignature](const JOB_RECORD_def* j) {
            if (j->eType == JOB_TYPE_RESTORE)
              return j->psTargetVolumeInfo && j->psTargetVolumeInfo->dwVolumeSignature == dwSignature;
            return IsSnapshotNotConsolidation(j) && j->dwVolumeSignature == dwSignature;
          })
              ? 1
              : 0;
  Give(flTakeLock);
  return r;
}

// With a nonzero flag the lock is already released when the pointer is returned. A caller that
// goes on to use the record should hold the lock itself and pass 0.
JOB_RECORD_def* JOB_S_GetActiveSnapshotOrRestoreJob(int flTakeLock) {
  Take(flTakeLock);
  JOB_RECORD_def* j = FirstActive([](const JOB_RECORD_def* x) {
    return x->eType == JOB_TYPE_RESTORE || IsSnapshotNotConsolidation(x);
  });
  Give(flTakeLock);
  return j;
}

// Takes no lock, so the caller must hold the job-queues lock. The same applies to the pause and
// resume calls below.
JOB_RECORD_def* JOB_GetActiveConsolidationJob(void) {
  return FirstActive([](const JOB_RECORD_def* j) {
    return j->eType == JOB_TYPE_SNAPSHOT && j->eSubType == JOB_SUB_TYPE_CONSOLIDATION;
  });
}

int JOB_S_PauseConsolidationJob(void) {
  JOB_RECORD_def* j = JOB_GetActiveConsolidationJob();
  // Having no consolidation to pause counts as success.
  return j ? DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_PAUSE, nullptr, 0) : 1;
}

int JOB_S_ResumeConsolidationJob(void) {
  JOB_RECORD_def* j = JOB_GetActiveConsolidationJob();
  if (!j) return 1;
  // The search leaves out consolidations, so the paused job does not block itself. A busy job also
  // gives 1, so that result does not prove that the consolidation was resumed.
  if (JOB_RECORD_def* busy = JOB_S_GetActiveSnapshotOrRestoreJob(0)) {
    EVENT_LOG_TRACE(8, JOB, "JOB_S_ResumeConsolidationJob : can not resume. active jobs [%d]\n",
                    static_cast<int>(busy->Id));
    return 1;
  }
  return DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_RESUME, nullptr, 0);
}
