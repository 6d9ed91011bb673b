/*
 * Ends a job: settles its final state, takes it off the active queue and releases what it held.
 * JOB_S_Finish runs common steps first, then splits: a consolidation or a job without a policy
 * goes through FinishAlone, which writes the history and frees the record, while a policy's job
 * counts down the run and the last one finalises it. Both ways then meet to close repository
 * files, clear up after unsuccessful snapshots and update the browse cache. The record may be gone
 * after the split, so later steps work from values copied at the start. The job-queues lock is
 * held from the active check to the end of the repository work, with the configuration-files lock
 * taken inside it.
 */
#include "jobs/JobFinish.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "catalog/CatalogAccess.h"
#include "datamover/DmPost.h"
#include "foundation/Infrastructure.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobLocationList.h"
#include "jobs/JobLocationSizes.h"
#include "jobs/JobShowUntil.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrJobs.h"
#include "manager/MgrPolicyScripts.h"
#include "repository/RepFsiStore.h"
#include "repository/VcmLib.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/State.h"
#include "volumes/FS.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int kTrace = 14;

// An entry with %s needs one string argument from whoever formats it, so such a text and its
// callers must change together.
const ML_CAT_MESSAGE_def kMessages[] = {
    {JOB_MSG_TURNED_TO_FAILED, "The snapshot's block maps could not be written: the job failed"},
    {JOB_MSG_SNAPSHOT_COMPLETED, "The snapshot completed"},
    {JOB_MSG_SNAPSHOT_NOT_COMPLETED, "The snapshot did not complete"},
    {JOB_MSG_UNCERTAIN, "Errors were met while reading the volume: the snapshot is uncertain"},
    {1508, "The automatic consolidation of %s failed; it will be tried again"},
    {7518, "The automatic consolidation of %s failed again; the chain leaves the automatic consolidation"},
    {7526, "A policy run could not be finalised"},
    {7550, "The agents did not answer the request to stop copy-on-write"},
    {7551, "The snapshot will be retried"},
    {7552, "The snapshot is not retried: its window ends before the retry"},
};

// A consolidation is also of type snapshot but fails this test, so it gets no completion event, no
// show-until update and no stop of copy-on-write.
bool IsMainSnapshot(DWORD type, INT sub) {
  return type == JOB_TYPE_SNAPSHOT &&
         (sub == JOB_SUB_TYPE_FULL || sub == JOB_SUB_TYPE_INCREMENTAL || sub == JOB_SUB_TYPE_DIFFERENTIAL);
}

// Whether another restore is active; the caller holds the job-queues lock.
bool AnyRestoreActive(void) {
  // The call comes after the finishing job was moved to the finished queue, so that a restore does
  // not find itself here. The null test covers a list head that was not initialised.
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink)
    if (CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink)->eType == JOB_TYPE_RESTORE) return true;
  return false;
}

// Removes the job's section and its entry of "In progress JOBS"; 1/0 (logged).
int RemoveFromInProgressFile(DWORD dwJobID) {
  // The caller already holds the job-queues lock. Taking this one second is the order path B uses
  // too, and reversing it in one place could deadlock the two.
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  const int id = static_cast<int>(dwJobID);
  int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
  if (h == -1) {
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: Can't open file [%s] for writing\n", szMGRInprogress);
    return 0;
  }
  char title[32];
  snprintf(title, sizeof title, "JOB%d", id);
  // Holds the first failure as a format string that is later given the job ID, so each text
  // assigned to it needs exactly one %d.
  const char* failure = nullptr;
  // The section and the list entry go in one replacement of the file.
  CONF_S_BeginChanges(h);
  // If the section cannot be removed, the list entry is not tried. The file is closed either way,
  // and a close error is reported when nothing failed before it.
  if (CONF_S_RemoveTitle(h, title) != 1)
    failure = "JOB_S_Finish: can't remove JOB from ip process file [%d] \n";
  else if (CONF_S_RemoveFromList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, title) != 1)
    failure = "JOB_S_Finish: can't remove JOB from ip process file list [%d] \n";
  if (CONF_S_CloseFile(h) != 1 && !failure) failure = "JOB_S_Finish: Can't close in process file [%d] \n";
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (failure) {
    EVENT_LOG_TRACE(12, JOB, failure, id);
    return 0;
  }
  return 1;
}

// Path A: a job without a policy or a consolidation is recorded (unless an
// unfinished consolidation) and leaves the in-progress file and memory. 0
// when the record or the file could not be changed (logged).
int FinishAlone(JOB_RECORD_def* j, DWORD* pdwState) {
  const DWORD id = j->Id;
  // An unexpected state is turned into failed both in the record and in the caller's copy, so that
  // the history and the caller's later repository clean-up agree on the outcome.
  if (j->eState != JOB_STATE_COMPLETED && j->eState != JOB_STATE_ENDED && j->eState != JOB_STATE_FAILED) {
    EVENT_LOG_TRACE(12, JOB, "DEBUG_STOP_EXECUTION at %s(%d)\n", "JOB_S_Finish", __LINE__);
    j->eState = JOB_STATE_FAILED;
    *pdwState = JOB_STATE_FAILED;
  }
  const bool consolidation = j->eType == JOB_TYPE_SNAPSHOT && j->eSubType == JOB_SUB_TYPE_CONSOLIDATION;
  // A consolidation that did not complete skips the history altogether. Other jobs are recorded
  // even when they failed.
  if (!(consolidation && j->eState != JOB_STATE_COMPLETED)) {
    // The three writes run in order and stop at the first failure. The return then comes before
    // the job's section is taken out of the in-progress file, so its entry there remains.
    if (!JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_HISTORY) || !JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_HISTORY) ||
        !JOB_LOCATION_LIST_S_MoveLocationListToHistory(id)) {
      EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: Sorry, can't write to history file [%d] \n", static_cast<int>(id));
      return 0;
    }
    if (IsMainSnapshot(j->eType, j->eSubType) && !JOB_S_UpdateShowUntilForChain(static_cast<DWORD>(j->iPolicyID), j->dwVolumeSignature))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Can't JOB_S_UpdateShowUntilForChain [%d]\n", static_cast<int>(id));
  }
  // The record must be out of the queues before its memory is freed, or a list would still link to
  // it. From here on the code uses the copied ID.
  JOB_S_RemoveJobFromQueues(j);
  if (!RemoveFromInProgressFile(id)) return 0;
  if (!JOB_S_FreeJOBMemory(j)) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: Sorry, can't free JOB information [%d] \n", static_cast<int>(id));
    return 0;
  }
  return 1;
}

}  // namespace

int JOB_S_RegisterFinishMessages(void) {
  // The once flag makes repeated and concurrent finishes register the table a single time.
  static std::once_flag once;
  std::call_once(once, [] { ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]); });
  return 1;
}

// Returns 1 when the job was finished and 0 otherwise. *pflActive starts at 1 and drops to 0 only
// if the queue mark shows that the job was not active, which lets the caller tell that refusal
// from other failures. After a return of 1 the record may have been freed, so the caller must not
// touch psJob.
int JOB_S_Finish(JOB_RECORD_def* psJob, int* pflActive) {
  if (pflActive) *pflActive = 1;
  if (!psJob) return 0;
  JOB_S_RegisterFinishMessages();
  JOB_RECORD_def* j = psJob;
  // 1. What the later steps need once the record may be gone.
  const DWORD id = j->Id, type = j->eType;
  const INT sub = j->eSubType;
  // Not constant, unlike its neighbours: a failed flush of the block maps or FinishAlone can still
  // turn it to failed, and the later steps test this copy.
  DWORD state = j->eState;
  MGR_ACTION_ITEM_def* policy = j->psPolicy;
  const bool snapshot = type == JOB_TYPE_SNAPSHOT;
  const bool consolidation = snapshot && sub == JOB_SUB_TYPE_CONSOLIDATION;
  const int iid = static_cast<int>(id);
  // 2.
  if (IsMainSnapshot(type, sub))
    JOB_S_AddEventEx(j, state == JOB_STATE_COMPLETED ? JOB_MSG_SNAPSHOT_COMPLETED : JOB_MSG_SNAPSHOT_NOT_COMPLETED);
  // 3.
  if (snapshot && !consolidation && state == JOB_STATE_COMPLETED &&
      !STATE_S_ClearChainStatus(static_cast<DWORD>(j->iPolicyID), j->dwVolumeID, "Last succesfull snapshot"))
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Sorry, can't write to inprogress file [%d] \n", iid);
  // 4.
  char mirror[JOB_LOCATION_LIST_TEXT_SIZE] = {};
  // Read now because the job's entries may leave the in-progress file before step 15 hands this
  // text to the directory removal.
  JOB_ReadLocationListForMirror(id, szMGRInprogress, mirror);
  // 5.
  const DWORD secondNumber = j->dwCatalogVolumeType;
  const INT cleanupChain = j->flConsolidationCleanupChain;
  const DWORD policyID = static_cast<DWORD>(j->iPolicyID), volume = j->dwVolumeSignature;
  // 6.
  if (!JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS))
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Sorry, can't write to inprogress file [%d] \n", iid);

  // 7.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // Tested under the lock, so the answer still holds when the job is moved to the finished queue
  // below.
  if (j->dwQueueMark != JOB_QUEUE_MARK_ACTIVE) {
    if (pflActive) *pflActive = 0;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: Sorry, can only finish, a non active job [%d] \n", iid);
    return 0;
  }
  // 8. The browse cache's view of the job.
  JOB_BROWSE_INFO_def view{};
  view.dwJobID = id;
  view.dwType = type;
  view.dwSubType = static_cast<DWORD>(sub);
  // Must be read here, while the record exists. The view's state is filled in at step 17, since it
  // can still change.
  if (type == JOB_TYPE_CATALOG) view.dwSnapshotJob = j->dwSourceJobID;
  if (!JOB_S_MoveJobToFinishedQueue(j)) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: Sorry, can only finish, a non active job [%d] \n", iid);
    return 0;
  }
  // 9.
  if (type == JOB_TYPE_RESTORE && !AnyRestoreActive()) FS_S_Send_VM_S_Update(FS_ALL_AGENTS);
  // 10. The snapshot's block maps.
  if (snapshot) {
    VolumeControlHandle_def handle;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&handle, id);
    // A failed job's maps are dropped, and in any other state they are flushed. If the flush
    // fails, the job itself becomes failed and its maps are dropped too.
    if (state == JOB_STATE_FAILED) {
      if (!VCMLIB_S_RemoveVolumeControlData(&handle, 0, 0))
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: After aborting, VCMLIB_S_RemoveVolumeControlData failed\n");
    } else if (!VCMLIB_S_FlushVolumeControlData(&handle, 1)) {
      EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: VCMLIB_S_FlushVolumeControlData failed for job [%d].The job will abort.\n",
                      iid);
      // Both copies change: the record for the in-progress file written below, the local one for
      // the steps that follow. A completed snapshot thus skips the location sizes, joins the retry
      // list if it has a policy, and loses its repository directory.
      j->eState = state = JOB_STATE_FAILED;
      j->iAbortReason = JOB_ABORT_REASON_BLOCK_MAPS;
      JOB_S_AddEventEx(j, JOB_MSG_TURNED_TO_FAILED);
      if (!JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS))
        EVENT_LOG_TRACE(kTrace, JOB,
                        "JOB_S_Finish: Failed changing state to abort , can't write to inprogress file [%d] \n", iid);
      VCMLIB_S_RemoveVolumeControlData(&handle, 0, 0);
    }
  }
  // 11. A completed snapshot's share of each location.
  if (snapshot && state == JOB_STATE_COMPLETED) {
    if (!JOB_CalculateAndFormatJobLocationSizeString(id, j->szJobLocationSizes))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: JOB_CalculateAndFormatJobLocationSizeString failed for job [%d].\n",
                      iid);
    else if (!JOB_S_AddOrRemoveJobSizeToJobLocations(id, 1, j->szJobLocationSizes, 1))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: JOB_S_AddOrRemoveJobSizeToJobLocations failed for job [%d].\n", iid);
  }

  bool copyFiles = false;
  bool finalised = false;
  DWORD catalogAllowed = 0;
  if (!policy || consolidation) {
    // 12. Path A.
    copyFiles = true;
    // The state goes by address because FinishAlone may correct it to failed.
    if (!FinishAlone(j, &state)) {
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      return 0;
    }
    j = nullptr;
  } else {
    // 13. Path B.
    if (policy->dwState != MGR_ACTION_ITEM_STATE_RUNNING) {
      policy->flCatalogAllowed = 1;
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      EVENT_LOG_TRACE(18, JOB,
                      "JOB_S_Finish: We are on this action item, it can't be. Job must be in progress [%d]. We Will "
                      "Reset BriskoServer.\n",
                      iid);
      return 0;
    }
    char parameter[JOB_SCRIPT_TEXT_SIZE + 32] = {};
    // With script text "go" and job 12 this gives "<go|12|" followed by the state's number and
    // ">". Signs, two numbers and the end mark take at most 27 bytes, within the 32 added to the
    // text size. It is built before the finalisation releases the record.
    if (snapshot) snprintf(parameter, sizeof parameter, "<%s|%d|%d>", j->szScriptText, iid, static_cast<int>(state));
    if (snapshot && state == JOB_STATE_FAILED && !MGR_AddNodeToAbortedPendingRetryJobsList(id, j->iPolicyID))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: MGR_S_AddNodeToAbortedPendingRetryJobsList failed on job [%d]\n", iid);
    // The count is unsigned, so taking 1 from 0 would wrap to 4294967295 and the run would look
    // unfinished. With three jobs it goes 3, 2, 1, 0, and the job that reaches 0 takes the
    // finalising branch.
    if (policy->dwRunningJobs) --policy->dwRunningJobs;
    if (policy->dwRunningJobs) {
      M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
      if (!MGR_S_RedundantConfigurationFile(szMGRInprogress, 1))
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Can't MGR_S_RedundantConfigurationFile of the inprogress file\n");
      M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
      if (IsMainSnapshot(type, sub) && !MGR_PostStopCow(j, policy)) {
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
        EVENT_LOG_TRACE(12, JOB, "JOB_S_Finish: Sorry, can't DM_EXECUTION_JOB_AGENT_STOP_COW on job \n");
        return 0;
      }
    } else {
      if (snapshot) {
        MGR_S_MgrRunPolicyScript(policy, 2, 0, parameter);
        policy->szScriptParameters[0] = 0;
      }
      copyFiles = true;
      policy->dwMonitorControl[0] = policy->dwMonitorControl[1] = 0;
      j = nullptr;  // the finalisation releases every finished job of the run
      // On failure the policy is set back to scheduled under the lock, so it is not left marked as
      // running.
      if (!MGR_S_ActionItemFinalize(policy)) {
        policy->flCatalogAllowed = 1;
        policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
        EVENT_LOG_TRACE(18, JOB, "JOB_S_Finish: Sorry, can't finilize action item [%d] \n", policy->iID);
        EVENT_LOG_TRACE(18, JOB, "JOB_S_Finish: We will reset because of problem finilizing job [%d] \n", iid);
        return 0;
      }
      // While stop replies are outstanding, the policy keeps the state and the flag it has after
      // the finalisation.
      if (!policy->dwPendingStopReplies) {
        policy->flCatalogAllowed = 1;
        policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
      }
      catalogAllowed = policy->flCatalogAllowed;
      finalised = true;
    }
  }
  // 14.
  char prefix[32];
  // The trailing backslash ends the job number: "JOB1\" does not match the files of job 12, as
  // "JOB1" would. The files are closed before the directory may be removed below.
  snprintf(prefix, sizeof prefix, "JOB%d%c", iid, '\\');
  REP_FSI_S_CloseAllFilesInRepository(prefix);
  REP_FSI_S_DecrementRepositoryLocationOpenFilesForJob(id);
  // 15. A consolidation of the automatic rotation takes its chain out of it;
  // a snapshot that did not complete leaves nothing in the repository.
  if (consolidation && secondNumber == 1 && cleanupChain && !JOB_S_RemoveCleanUpChainInfoNodesFromList(policyID, volume))
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Can't JOB_S_RemoveCleanUpChainInfoNodesFromList [%d]\n", iid);
  if (snapshot && state != JOB_STATE_COMPLETED) {
    // The job stays in the history (or waits for it): its events file stays.
    JOB_S_RemoveJobDirectoryFromRepository(id, 0, 0, 0, mirror, nullptr, 1, 1);
    // Only a consolidation whose second number is 0 sets the last error. One with another value
    // changes no status here.
    if (!consolidation) {
      SetUpdateStatusAll(6, 1);
    } else if (secondNumber == 0) {
      dwLastError = 22;
      SetUpdateStatusAll(UPDATE_STATUS_CATEGORY_LAST_ERROR, 1);
    }
  }
  // 16.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Runs after path A or the last job of a policy run, so a run of several jobs commits the
  // history once, and does so without holding the job-queues lock.
  if (copyFiles) {
    if (QVDB_ACCESS_pvHistoryDB) QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1);
    if (!MGR_S_RedundentConfigurationFiles(1))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Sorry, can't MGR_S_RedundentConfigurationFiles \n");
  }
  // 17.
  view.dwState = state;
  if (!CLCACHE_S_UpdateLogicView(0, &view)) EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_Finish: Sorry, can't CLCACHE_S_UpdateLogicView \n");
  if (finalised) {
    // The lock was given back at step 16, so it is taken again to write the flag value noted right
    // after the finalisation. The policy is reached through the pointer copied at the start, as
    // the job's record is gone.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    policy->flCatalogAllowed = catalogAllowed;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  return 1;
}
