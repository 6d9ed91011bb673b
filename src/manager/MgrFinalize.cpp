/*
 * Closes a policy's run: its finished jobs go from the in-progress file into the history, their
 * agents are told to stop copy-on-write, their records are freed, and the policy is either counted
 * as run or set up for a retry. The finalisation reads the job IDs first, then works on the
 * finished queue and the file in numbered steps whose order matters. The configuration-files
 * semaphore is held only around work on the files, while the CDP write lock, needed for continuous
 * jobs, spans the history writes and the release of the jobs. The stop-reply counters on the
 * policy link the finalisation to the periodic time-out check at the end.
 */
#include "manager/MgrFinalize.h"

#include "cow/ContJob.h"
#include "cow/Scs.h"
#include "datamover/DmErrors.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationList.h"
#include "jobs/JobShowUntil.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrRemoveJob.h"
#include "manager/MgrSchedule.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/State.h"
#include "verify/AutoVerify.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTrace = 14;
// Used when the configured value is zero or negative, so a setting of 0 means 3 retries, not none.
constexpr DWORD kDefaultRetries = 3;
// Added to MGR_S_GetLocalTime, so it is in the unit of that clock.
constexpr DWORD kDefaultRescheduleDelay = 180;

// Leaves out consolidation snapshots, which therefore get no show-until update, no clearing of the
// repair mark and no stop-COW messages.
bool IsMainSnapshot(const JOB_RECORD_def* j) {
  return j->eType == JOB_TYPE_SNAPSHOT && (j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_INCREMENTAL ||
                                           j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL);
}

DWORD Retries(void) {
  INT n = GEN_CONF_S_GetAutoReschedulingNumber();
  return n > 0 ? static_cast<DWORD>(n) : kDefaultRetries;
}

DWORD RescheduleDelay(void) {
  INT n = GEN_CONF_S_GetAutoReschedulingDelay();
  return n > 0 ? static_cast<DWORD>(n) : kDefaultRescheduleDelay;
}

// The state of a finalisation that ends early: what it holds is let go.
struct Finalizer {
  // Handle of the in-progress file; -1 when none is open, which tells Fail that there is nothing
  // to close.
  int h = -1;
  // Tells Fail whether it must take the semaphore itself, and makes a second Unlock do nothing.
  bool confLocked = false;
  // An int because its address goes to MGR_UnlockCDPWritesDuringAIFinalize, which clears it.
  int cdpLocked = 0;
  // Does not test confLocked, so it is to be called only while the flag is clear.
  void Lock() {
    M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    confLocked = true;
  }
  void Unlock() {
    if (confLocked) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    confLocked = false;
  }
  // Ends finalisation with its failure text ("%d" takes the job ID).
  int Fail(const char* pszText, DWORD dwJobID = 0, bool flMissingJob = false) {
    char text[256];
    // The text serves as the format; one without "%d" simply ignores the job ID.
    snprintf(text, sizeof text, pszText, static_cast<int>(dwJobID));
    EVENT_LOG_TRACE(12, MGR, "MGR_S_ActionItemFinalize: %s\n", text);
    if (h != -1) {
      // During step 4 the file stays open while the semaphore is free, so a failure there has to
      // take it before closing.
      if (!confLocked) Lock();
      if (CONF_S_CloseFile(h) != 1) EVENT_LOG_TRACE(12, MGR, "MGR_S_ActionItemFinalize: Can't close configuration file \n");
      h = -1;
    }
    Unlock();
    MGR_UnlockCDPWritesDuringAIFinalize(&cdpLocked);
    if (flMissingJob) EVENT_LOG_TRACE(12, MGR, "DEBUG_STOP_EXECUTION at %s(%d)\n", "MGR_S_ActionItemFinalize", __LINE__);
    return 0;
  }
};

}  // namespace

// Posts one message per agent of the job and counts each successful post as a reply to wait for.
// If the second of three posts fails, the count has grown by 1 and the result is 0; the message
// already posted is not taken back. The job's agent list must still exist, so this runs before the
// job's memory is freed.
int MGR_PostStopCow(JOB_RECORD_def* psJob, MGR_ACTION_ITEM_def* psPolicy) {
  for (LIST_ENTRY* e = psJob->sAgentsList.Flink; e && e != &psJob->sAgentsList; e = e->Flink) {
    const JOB_AGENT_INFO_def* a = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
    BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
    // Four DWORDs in this order open the payload; the rest of it stays zero.
    const DWORD words[4] = {psJob->Id, psJob->eState, static_cast<DWORD>(psJob->iPolicyID), a->dwAgentID};
    memcpy(payload, words, sizeof words);
    if (!DM_S_PostMessage(psJob, DM_EXECUTION_JOB_AGENT_STOP_COW, payload, 0)) return 0;
    ++psPolicy->dwPendingStopReplies;
  }
  return 1;
}

// Does nothing for a zero flag or when the semaphore does not exist; the caller keeps its own flag
// for the matching unlock.
void MGR_LockCDPWritesDuringAIFinalize(int flLock) {
  if (!flLock) return;
  if (SCS_hReadWriteProtectionSemaphore) M_SemaphoreTake(SCS_hReadWriteProtectionSemaphore);
}

// Clears the flag after the release, so a failure in step 11 can pass through Fail after step 10
// without giving the semaphore twice.
void MGR_UnlockCDPWritesDuringAIFinalize(int* pflLocked) {
  if (!pflLocked || !*pflLocked) return;
  if (SCS_hReadWriteProtectionSemaphore) M_SemaphoreGive(SCS_hReadWriteProtectionSemaphore);
  *pflLocked = 0;
}

// Takes the semaphore and opens its own handle, which is why the finalisation closes its handle
// and unlocks in step 5 before calling it. Job 7 is removed as "JOB7". The file is closed even
// when the removal failed, and either failure gives 0.
int MGR_RemoveJobFromInprogress(DWORD dwJobID) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
  if (h == -1) {
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    EVENT_LOG_TRACE(kTrace, MGR, "MGR_RemoveJobFromInprogress: %s\n", "Can't open file MGRInprogress for writing ");
    return 0;
  }
  char entry[32];
  snprintf(entry, sizeof entry, "JOB%d", static_cast<int>(dwJobID));
  int ok = 1;
  if (CONF_S_RemoveFromList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, entry) != 1) {
    EVENT_LOG_TRACE(kTrace, MGR, "MGR_RemoveJobFromInprogress: %s\n", "can't CONF_S_RemoveFromList");
    ok = 0;
  }
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(kTrace, MGR, "MGR_RemoveJobFromInprogress: Can't close inprocess file\n");
    ok = 0;
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return ok;
}

// A failure stops the work but undoes nothing: jobs already written to the history stay there, and
// jobs already released stay released.
int MGR_S_ActionItemFinalize(MGR_ACTION_ITEM_def* psPolicy) {
  if (!psPolicy) return 0;
  Finalizer f;
  const int policyID = psPolicy->iID;
  // 1.
  f.Lock();
  f.h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
  if (f.h == -1) {
    f.Unlock();
    EVENT_LOG_TRACE(12, MGR, "MGR_S_ActionItemFinalize: Can't open file [%s] for writing \n", szMGRInprogress);
    return 0;
  }
  // 2. The run's jobs, in list order; a run of more than 512 is finalised whole.
  EVENT_LOG_TRACE(4, MGR, "MGR_S_ActionItemFinalize: Finalizing action item [%d]\n", policyID);
  char title[48];
  snprintf(title, sizeof title, "ACTION ITEM%d", policyID);
  // The IDs are copied out because the semaphore is let go between jobs and the policy's own title
  // is removed in step 5.
  std::vector<DWORD> jobs;
  char entry[64];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInList(f.h, title, "JOB List", entry, &len); c && entry[0];
       len = sizeof entry, c = CONF_S_ReadNextInList(f.h, c, entry, &len)) {
    char* end = nullptr;
    // The whole entry must be a non-zero decimal number: "12" is taken, "12x" and "0" are skipped.
    unsigned long id = strtoul(entry, &end, 10);
    if (id && end && *end == 0) jobs.push_back(static_cast<DWORD>(id));
    if (jobs.size() > 100000) break;  // a damaged file ends the list
  }
  bool continuous = false;
  for (DWORD id : jobs) {
    // One continuous job is enough to need the CDP lock for the whole run, so the search ends
    // there; jobs after it are first looked up in step 4.
    if (continuous) break;
    JOB_RECORD_def* j = JOB_S_GetFinishedJobByID(id);
    if (!j) return f.Fail("A finished JOB is not in the finished QUEUE [%d]", id, true);
    continuous = j->flContinuousSnapshot != 0;
  }
  // 3.
  f.Unlock();
  // The configuration semaphore is released before the CDP lock is taken, because step 4 takes
  // them in the opposite nesting, CDP outside and configuration inside. Holding both the other way
  // round here could deadlock.
  if (continuous) {
    MGR_LockCDPWritesDuringAIFinalize(1);
    f.cdpLocked = 1;
  }
  // 4. Each job into the history.
  for (DWORD id : jobs) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_ActionItemFinalize: Finalizing job [%d]\n", static_cast<int>(id));
    JOB_RECORD_def* j = JOB_S_GetFinishedJobByID(id);
    if (!j) return f.Fail("A finished JOB is not in the finished QUEUE [%d]", id, true);
    // The history must receive a final state, so a job in any other state is recorded as failed,
    // and the tests below then treat it as failed.
    if (j->eState != JOB_STATE_COMPLETED && j->eState != JOB_STATE_ENDED && j->eState != JOB_STATE_FAILED) {
      EVENT_LOG_TRACE(12, MGR, "DEBUG_STOP_EXECUTION at %s(%d)\n", "MGR_S_ActionItemFinalize", __LINE__);
      j->eState = JOB_STATE_FAILED;
    }
    // The history is written before the job's title leaves the in-progress file further down, so a
    // stop in between leaves the job in both files, not in neither.
    if (!JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_HISTORY)) return f.Fail("Can't JOB_S_WriteToConfigurationFile");
    if (!JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_HISTORY))
      return f.Fail("JOB_S_UpdateConfigurationFile failed for job");
    const bool completed = j->eState == JOB_STATE_COMPLETED;
    if (completed && !JOB_LOCATION_LIST_S_MoveLocationListToHistory(id))
      return f.Fail("JOB_LOCATION_LIST_S_MoveLocationListToHistory has failed for job");
    if (completed && (j->eType == JOB_TYPE_SNAPSHOT || j->eType == JOB_TYPE_CATALOG)) {
      // With a maximum of 10, a job with 4 errors is marked uncertain, while one with 0 or 11
      // takes the other branch and gets its history record file. Failures of either call are only
      // logged.
      const QWORD errors = j->qwErrorCount;
      const DWORD maximum = DM_dwMaximumErrorsPerJob.load(std::memory_order_relaxed);
      if (errors >= 1 && errors <= maximum) {
        if (!JOB_S_MarkUncertainJob(id))
          EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: JOB_S_MarkUncertainJob failed for job [%d]\n",
                          static_cast<int>(id));
      } else if (!JOB_S_WriteJobHistoryRecordFile(id)) {
        EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: JOB_S_WriteJobHistoryRecordFile failed for job [%d]\n",
                        static_cast<int>(id));
      }
    }
    if (IsMainSnapshot(j) && !JOB_S_UpdateShowUntilForChain(static_cast<DWORD>(j->iPolicyID), j->dwVolumeID))
      EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: Can't JOB_S_UpdateShowUntilForChain [%d]\n",
                      static_cast<int>(id));
    if (j->flContinuousSnapshot) {
      // The job is in the history now: its continuous properties go there.
      if (CONT_JOB_S_SetInHistory(id) && !CONT_JOB_S_DumpToFile(id))
        EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: Can't CONT_JOB_S_DumpToFile job [%d]\n",
                        static_cast<int>(id));
      if (j->eState == JOB_STATE_FAILED) CONT_JOB_S_UpdateCDPStatesAfterAbortJob(id, j->dwBaseJobID);
    }
    if (j->eType == JOB_TYPE_SNAPSHOT && j->eSubType != JOB_SUB_TYPE_CONSOLIDATION) {
      const DWORD signature = j->dwVolumeSignature;
      if (completed && signature) {
        // Unlike most calls in this step, a failure to store the last successful snapshot ends the
        // finalisation. The job's title is still in the in-progress file then, and that file is
        // refreshed before leaving.
        STATE_S_ClearChainStatus(static_cast<DWORD>(j->iPolicyID), signature, "Retry after restrat");
        if (!JOB_WriteLastSuccessfullSnapshotToStateFile(id, static_cast<DWORD>(j->iStartTime), signature,
                                                         static_cast<DWORD>(j->iPolicyID))) {
          f.Lock();
          if (!MGR_S_RedundantConfigurationFile(szMGRInprogress, 1))
            EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: Can't MGR_S_RedundantConfigurationFile [%s], Snapshot ID [%d]\n",
                            szMGRInprogress, static_cast<int>(id));
          f.Unlock();
          EVENT_LOG_TRACE(12, MGR, "MGR_S_ActionItemFinalize: JOB_WriteLastSuccessfullSnapshotToStateFile has Failed for Job [%d] \n",
                          static_cast<int>(id));
          return f.Fail("JOB_WriteLastSuccessfullSnapshotToStateFile failed for job [%d]", id);
        }
      } else if (!completed && signature && psPolicy->dwRetryCount >= Retries()) {
        // The failure is recorded only once the retries are used up. With the default of 3, counts
        // 0 to 2 write nothing and 3 does; the count is still the one from before this run, as
        // step 11 changes it later.
        if (!JOB_WriteLastFailedSnapShot(signature, static_cast<DWORD>(j->iPolicyID)))
          EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: JOB_WriteLastFailedSnapShot failed for job [%d]\n",
                          static_cast<int>(id));
      }
    }
    f.Lock();
    snprintf(entry, sizeof entry, "JOB%d", static_cast<int>(id));
    if (CONF_S_RemoveTitle(f.h, entry) != 1) return f.Fail("can't CONF_S_RemoveTitle");
    f.Unlock();
  }
  // 5.
  f.Lock();
  // Removed after the titles of all its jobs, so until then the list of the run's jobs can still
  // be found in the file.
  if (CONF_S_RemoveTitle(f.h, title) != 1) {
    EVENT_LOG_TRACE(12, MGR, "MGR_S_ActionItemFinalize: Sorry, can't CONF_S_RemoveTitle [%s] \n", title);
    return f.Fail("can't CONF_S_RemoveTitle");
  }
  if (CONF_S_CloseFile(f.h) != 1) EVENT_LOG_TRACE(12, MGR, "MGR_S_ActionItemFinalize: Can't close in process file\n");
  // Also set when the close failed, so that a later Fail does not try the handle again.
  f.h = -1;
  f.Unlock();
  // 6. The run's outcome.
  bool snapshotFinalised = false, consolidation = false, allOk = true;
  for (JOB_RECORD_def* j = JOB_S_GetNextFinishedJob(nullptr); j; j = JOB_S_GetNextFinishedJob(j)) {
    // This pass goes over the finished queue rather than the ID list, so jobs are matched by their
    // policy pointer.
    if (j->psPolicy != psPolicy) continue;
    if (j->eType == JOB_TYPE_SNAPSHOT) snapshotFinalised = true;
    if (j->eType == JOB_TYPE_SNAPSHOT && j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) consolidation = true;
    if (!MGR_RemoveJobFromInprogress(j->Id)) return f.Fail("Can't Remove Job from Inprogress");
    // A discarded job or one aborted by the administrator does not make the run a failure, so by
    // itself it causes no retry.
    if (j->eState != JOB_STATE_COMPLETED && !j->flDiscard && !j->flAbortedByAdministrator) allOk = false;
    if (IsMainSnapshot(j) && j->eState == JOB_STATE_COMPLETED && j->flIsRepairJob) {
      if (!STATE_S_ClearChainStatus(static_cast<DWORD>(j->iPolicyID), j->dwVolumeID, "Chains that need repair job"))
        EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: can't clear the repair mark of job [%d]\n",
                        static_cast<int>(j->Id));
      AVER_ReportChainAsValid(j->Id);
    }
  }
  // 7.
  psPolicy->dwPendingStopReplies = 0;
  // Both counters are cleared before step 9, because MGR_PostStopCow adds to the first and the
  // time-out check counts its waiting rounds in the second.
  psPolicy->dwStopReplyWaitChecks = 0;
  // 9. Stop-COW and release.
  for (JOB_RECORD_def* j = JOB_S_GetNextFinishedJob(nullptr); j;) {
    // Fetched first, because the current record is unlinked and freed before the loop moves on.
    JOB_RECORD_def* next = JOB_S_GetNextFinishedJob(j);
    if (j->psPolicy == psPolicy) {
      // The ID, like the discard flag below, is copied because it is needed after the record is
      // freed.
      const DWORD id = j->Id;
      JOB_S_RemoveJobFromQueues(j);
      if (IsMainSnapshot(j) && !MGR_PostStopCow(j, psPolicy)) {
        // The job has already left the queues, so it is freed here; no later pass over the queue
        // would find it.
        JOB_S_FreeJOBMemory(j);
        return f.Fail("Can't DM_EXECUTION_JOB_AGENT_STOP_COW on job");
      }
      const bool discarded = j->flDiscard != 0;
      if (!JOB_S_FreeJOBMemory(j)) return f.Fail("can't JOB_S_FreeJOBMemory");
      if (discarded) {
        EVENT_LOG_TRACE(4, MGR,
                        "MGR_S_ActionItemFinalize: Removing JOB [%d] because it was aborted because agent forced full \n",
                        static_cast<int>(id));
        if (!MGR_S_RemoveJobFromRepository(id, 1))
          EVENT_LOG_TRACE(kTrace, MGR, "MGR_S_ActionItemFinalize: can't remove job [%d]\n", static_cast<int>(id));
      }
    }
    j = next;
  }
  // 10.
  MGR_UnlockCDPWritesDuringAIFinalize(&f.cdpLocked);
  // 11.
  if (snapshotFinalised && !MGR_UpdateActionItem(psPolicy, allOk, consolidation))
    return f.Fail("MGR_UpdateActionItem Failed");
  return 1;
}

// Raises the retry count even when the schedule is not found, which is not an error: both ways out
// return 1.
int MGR_ChangeActivationTime(MGR_ACTION_ITEM_def* psPolicy) {
  ++psPolicy->dwRetryCount;
  EVENT_LOG_TRACE(4, MGR, "MGR_ChangeActivationTime: A Snapshot on [%s] Failed; retry number [%d]\n", psPolicy->szName,
                  static_cast<int>(psPolicy->dwRetryCount));
  MGR_JOB* schedule = MGR_S_GetMgrJobByID(psPolicy->iCurrentJobID, 0);
  if (!schedule) return 1;
  const DWORD retry = MGR_S_GetLocalTime() + RescheduleDelay();
  // A retry only moves the activation earlier. With the clock at 1000 and a delay of 180, a next
  // activation of 5000 becomes 1180, while 1100 stays. MGR_NO_TIME is tested apart because it
  // stands for no planned activation and must not be compared as a time.
  if (schedule->dwNextActivationTime == MGR_NO_TIME || retry < schedule->dwNextActivationTime) {
    EVENT_LOG_TRACE(4, MGR, "MGR_ChangeActivationTime:Changing job [%s] to activate from [%d] to [%d]\n",
                    psPolicy->szName, static_cast<int>(schedule->dwNextActivationTime), static_cast<int>(retry));
    schedule->dwNextActivationTime = retry;
  }
  return 1;
}

// Decides what follows a run that contained a snapshot. With 3 retries, failures at counts 0, 1
// and 2 raise the count by one each; the fourth failure finds 3, resets it to 0 and counts the run
// in the history just as a success does.
int MGR_UpdateActionItem(MGR_ACTION_ITEM_def* psPolicy, int flAllOk, int flConsolidation) {
  if (flAllOk || psPolicy->dwRetryCount >= Retries()) {
    psPolicy->dwRetryCount = 0;
    if (!flConsolidation) MGR_IncreaseHistoryJobCountByID(psPolicy->iID, psPolicy->iCurrentJobID, 1);
    return 1;
  }
  // A failed consolidation uses up no retry and leaves the schedule alone.
  if (flConsolidation) {
    EVENT_LOG_TRACE(4, MGR, "MGR_UpdateActionItem: A Consolidation on [%s] Failed; \n", psPolicy->szName);
    return 1;
  }
  const DWORD retry = MGR_S_GetLocalTime() + RescheduleDelay();
  // A retry at or after the window's end is not scheduled, yet still counts: with the end at 1180
  // a retry at 1180 is too late, one at 1179 is not.
  if (psPolicy->dwWindowEnd <= retry) {
    ++psPolicy->dwRetryCount;
    EVENT_LOG_TRACE(4, MGR, "MGR_UpdateActionItem: A Snapshot on [%s] Failed; retry number [%d], next activation = [%d]\n",
                    psPolicy->szName, static_cast<int>(psPolicy->dwRetryCount), static_cast<int>(retry));
    EVENT_LOG_TRACE(4, MGR, "MGR_UpdateActionItem:NOT Changing job [%s] because out of window! End=[%d] <= Next=[%d]\n",
                    psPolicy->szName, static_cast<int>(psPolicy->dwWindowEnd), static_cast<int>(retry));
    return 1;
  }
  // Only logs; MGR_ChangeActivationTime looks the schedule up again and copes with its absence.
  if (!MGR_S_GetMgrJobByID(psPolicy->iCurrentJobID, 0))
    EVENT_LOG_TRACE(4, MGR, "MGR_UpdateActionItem:NOT Changing NextActivationTime [%s] because cannot found Job!\n",
                    psPolicy->szName);
  return MGR_ChangeActivationTime(psPolicy);
}

// Frees policies whose agents never answered the stop message. The wait for the queue semaphore is
// limited so that the calling thread is not held up; 0 means that nothing was checked this time.
int MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage(void) {
  if (!M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, MGR_STOP_REPLY_LOCK_WAIT_MS)) {
    EVENT_LOG_TRACE(kTrace, MGR,
                    "MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage: Semaphore timed out at %d milliseconds. "
                    "We'll try again later\n",
                    MGR_STOP_REPLY_LOCK_WAIT_MS);
    return 0;
  }
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e && e != &MGR_sActionItemsList; e = e->Flink) {
    MGR_ACTION_ITEM_def* p = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink);
    // Only a running policy with replies outstanding and no job still running is waiting just for
    // its agents.
    if (p->dwState != MGR_ACTION_ITEM_STATE_RUNNING || !p->dwPendingStopReplies || p->dwRunningJobs) continue;
    // The first MGR_STOP_REPLY_CHECKS rounds only count; the round after them gives up waiting.
    // The counter is cleared by the policy's next finalisation.
    if (p->dwStopReplyWaitChecks < MGR_STOP_REPLY_CHECKS) {
      ++p->dwStopReplyWaitChecks;
      continue;
    }
    EVENT_LOG_TRACE(kTrace, MGR,
                    "MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage: Not all agents returned stop replay "
                    "message on action item [%d] in 60 seconds, still waiting to [%d] messages,setting back to "
                    "MGR_ACTION_ITEM_STATE_SCHEDUALED\n",
                    p->iID, static_cast<int>(p->dwPendingStopReplies));
    p->dwPendingStopReplies = 0;
    p->flCatalogAllowed = 1;
    p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

// Reads and writes the count under one hold of the semaphore, so that two callers cannot both
// build on the same old value. A delta of 0 only reads. An old count of 4 with delta 1 stores "5"
// and returns 5. A failed write returns 0, which a caller cannot tell from a count of zero.
DWORD MGR_IncreaseHistoryJobCountByID(INT iPolicyID, INT iScheduleID, int iDelta) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  DWORD old = 0;
  if (!STATE_S_UpdateCounterOfSchedJob(static_cast<DWORD>(iPolicyID), static_cast<DWORD>(iScheduleID), iDelta, &old))
    old = 0;
  DWORD count = old;
  if (iDelta) {
    // The cast keeps negative deltas working through unsigned wrap-around: 5 with -1 gives 4.
    count = old + static_cast<DWORD>(iDelta);
    int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
    char key[64], value[16];
    // The schedule comes first in the key and the policy second: schedule 2 of policy 7 gives
    // "SCHD_JOB2_ACTION_ITEM7".
    snprintf(key, sizeof key, "SCHD_JOB%d_ACTION_ITEM%d", iScheduleID, iPolicyID);
    snprintf(value, sizeof value, "%d", static_cast<int>(count));
    if (h == -1 || CONF_S_WriteString(h, MGR_SCHEDULING_JOBS_TITLE, key, value) != 1) {
      if (h != -1 && CONF_S_CloseFile(h) != 1)
        EVENT_LOG_TRACE(kTrace, MGR, "MGR_IncreaseHistoryJobCountByID: Can't close file [%d] \n", h);
      M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
      EVENT_LOG_TRACE(kTrace, MGR, "MGR_IncreaseHistoryJobCountByID: Can't write to configutration file \n");
      return 0;
    }
    CONF_S_CloseFile(h);
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return count;
}
