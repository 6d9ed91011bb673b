// The retention thread "tRET": it serves the requests of the administrative
// interface (erase a chain, consolidate by job, remove catalogs) and of
// continuous data protection (erase old continuous jobs) from
// JOB_sRetentionPolicyMessageQueue, one at a time.
#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "catalog/CatalogAccess.h"
#include "cow/ContJob.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/MsgQ.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "platform/KernelObjects.h"
#include "repository/RepMgr.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace {

// Step of the polling waits in this module: for the erase flag, for running cleanups and for the
// next message.
constexpr DWORD kWaitStepMs = 100;
constexpr DWORD kLastErrorRetention = 22;
constexpr DWORD kLastErrorChainLocked = 41;
constexpr DWORD kUpdateCategoryLastError = 5;
constexpr DWORD kUpdateCategoryJobs = 6;

// A code outside the table, or one with a null entry, gives an empty text, so the "%s" in the
// traces never gets a null pointer.
const char* CodeText(int iCode) {
  const char* text = iCode >= 0 && iCode < JOB_RETENTION_WARNINGS ? JOB_RetentionPolicyWarinngAsString[iCode] : nullptr;
  return text ? text : "";
}

bool EraseRunsOrRepositoryGoes() { return JOB_flInManualEraseChain || REP_MGR_flIsRemoveRepositoryHappening; }

// The first catalog node of the table matching the snapshot's chain (every
// catalog when the policy is -1); 0 when none.
DWORD FirstCatalog(INT iPolicy, DWORD dwVolume, bool flAll) {
  TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
  // Without a table the answer is the same 0 as for no match, which ends the removal loop of the
  // caller.
  if (!table) return 0;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0, found = 0;
  // The walk stops at the first match, and every way out of it reaches TBLINDX_S_EndGetting below.
  // Keep it so when adding exits.
  for (int more = TBLINDX_S_GetFirst(table, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0); more && !found;
       more = TBLINDX_S_GetNext(table, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor)) {
    const auto* n = static_cast<const JOB_INDEX_INFO_def*>(data);
    if (!n || n->dwType != JOB_TYPE_CATALOG) continue;
    // It is flAll, not the policy's value, that lifts the chain match. Otherwise policy and volume
    // must both agree, since one policy can cover several volumes.
    if (!flAll && (static_cast<INT>(n->dwPolicyID) != iPolicy || n->dwVolumeID != dwVolume)) continue;
    found = n->dwJobID;
  }
  TBLINDX_S_EndGetting(table);
  return found;
}

// Removes one catalog, its link from its snapshot, its record, its data and
// its index node; false when its record could not be locked.
bool RemoveCatalog(DWORD dwCatalog) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwCatalog)) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: can't lock catalog [%d]\n",
                    static_cast<int>(dwCatalog));
    return false;
  }
  char value[64] = "";
  DWORD length = sizeof value;
  if (QVDB_ACCESS_S_GetRecordProperty(db, dwCatalog, "Snapshot Job", value, &length) == 1) {
    // A value that isn't a number reads as 0, and then no link is looked for.
    const DWORD snapshot = static_cast<DWORD>(strtoul(value, nullptr, 10));
    EVENT_LOG_TRACE(4, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: removing catalog link [%d] from snapshot [%d] \n",
                    static_cast<int>(dwCatalog), static_cast<int>(snapshot));
    // The link is removed under the snapshot's own lock, taken while the catalog's is still held.
    // If that lock can't be had, the link stays and the catalog is removed all the same.
    if (snapshot && QVDB_ACCESS_S_LockJob(db, snapshot)) {
      if (!QVDB_ACCESS_S_RemoveProperty(db, snapshot, "Catalog JOB") || !QVDB_ACCESS_S_CommitJob(db, snapshot))
        EVENT_LOG_TRACE(12, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: can't remove the link of [%d]\n",
                        static_cast<int>(snapshot));
      QVDB_ACCESS_S_UnLockJob(db, snapshot);
    }
  }
  // From here on a failure is only traced. The steps below still run, and the result is true.
  if (!QVDB_ACCESS_S_RemoveJob(db, dwCatalog) || !QVDB_ACCESS_S_CommitJob(db, dwCatalog))
    EVENT_LOG_TRACE(12, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: can't remove catalog [%d]\n",
                    static_cast<int>(dwCatalog));
  QVDB_ACCESS_S_UnLockJob(db, dwCatalog);
  JOB_S_RemoveJobDirectoryFromRepository(dwCatalog, 1, 0, 0, nullptr, nullptr, 1, 1);
  // The caller's loop depends on this step: FirstCatalog starts from the beginning each time and
  // would return the same catalog again if its node stayed in the index.
  JOB_S_RemoveJobFromIndex(dwCatalog, 0);
  return true;
}

// Reports a failed request through the last error: 41 when the chain was locked, 22 for any other
// code. A failure in catalog removal alone leaves the code at JOB_ERASE_DONE and so also gives 22.
void SetFailure(int iCode) {
  dwLastError = iCode == JOB_ERASE_CHAIN_LOCKED ? kLastErrorChainLocked : kLastErrorRetention;
  SetUpdateStatus(kUpdateCategoryLastError, 1);
}

}  // namespace

// A restore belongs to the chain of the job it restores, so the policy is read from the history
// record of dwSourceJobID. The semaphore is held over the whole walk, history reads included; pass
// 0 for flTakeLock only when the caller already holds it.
int JOB_S_IsRestoreInProgressOnChain(INT iPolicyID, DWORD dwVolumeSignature, int flTakeLock) {
  if (flTakeLock) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  int found = 0;
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e != &JOB_sActiveJobsList && !found; e = e->Flink) {
    const JOB_RECORD_def* j = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
    // The tests on the record in memory come first and spare a history read for jobs that can't
    // match.
    if (j->eType != JOB_TYPE_RESTORE || j->dwVolumeSignature != dwVolumeSignature) continue;
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.iPolicyID = 1;
    // The policy counts only after a successful read; otherwise the 1 preset above would pass for
    // policy 1.
    if (JOB_S_GetJOBBrowseInfoFromFileByID(j->dwSourceJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1) &&
        info.iPolicyID == iPolicyID)
      found = 1;
  }
  if (flTakeLock) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return found;
}

// Removes the catalogs of the snapshot's chain one by one, then commits the history and lets the
// policy make catalogs again. Job 0 skips the lookup and the policy step and removes every catalog
// in the index. Returns 1 when done, also when there was nothing to remove, and 0 when the job is
// unreadable or no snapshot, a catalog can't be locked, the commit fails or the threads are
// stopping.
int JOB_S_DeleteAllCatalogsAndLinksToSnapshots(DWORD dwSnapshotJobID) {
  // 1.
  JOB_BROWSE_INFO_def snapshot;
  memset(&snapshot, 0, sizeof snapshot);
  if (dwSnapshotJobID) {
    snapshot.dwState = snapshot.dwVolumeID = 1;
    snapshot.iPolicyID = 1;
    if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwSnapshotJobID, JOB_BROWSE_INFO_FROM_HISTORY, &snapshot, 1, 1)) {
      EVENT_LOG_TRACE(12, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: can't read job [%d]\n",
                      static_cast<int>(dwSnapshotJobID));
      return 0;
    }
    if (snapshot.dwType != JOB_TYPE_SNAPSHOT) {
      EVENT_LOG_TRACE(12, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: [%d] Is not a snapshot job\n",
                      static_cast<int>(dwSnapshotJobID));
      return 0;
    }
    // A failed snapshot counts as done: its chain is left alone and the erase flag is not touched.
    if (snapshot.dwState == JOB_STATE_FAILED) return 1;
  }
  // 2.-3. The erase flag admits one chain operation at a time.
  DWORD idle = 0;
  while (!JOB_flInManualEraseChain.compare_exchange_strong(idle, 1)) {
    // A failed exchange stores the flag's current value in idle. Without this reset the next try
    // would compare 1 with 1, succeed, and enter while another operation still holds the flag.
    idle = 0;
    // The flag belongs to someone else at this point, so it must not be cleared on this way out.
    if (JOB_StandInThreadsStopping()) return 0;
    Sleep(kWaitStepMs);
  }
  for (DWORD catalog; (catalog = FirstCatalog(snapshot.iPolicyID, snapshot.dwVolumeID, dwSnapshotJobID == 0));) {
    if (!RemoveCatalog(catalog)) {
      // Past the wait loop the flag is ours, and each exit has to clear it, or later chain
      // operations would wait for good.
      JOB_flInManualEraseChain = 0;
      return 0;
    }
    sched_yield();
    // While the manager is busy, each removed catalog is followed by a pause of one second.
    if (MGR_flBriskoManagerActivityInProgress.load(std::memory_order_relaxed)) {
      EVENT_LOG_TRACE(4, JOB, "WinUtils_S_LockJobList: Delay activity of cleanup because of BriskoManager activity (2) \n");
      Sleep(1000);
    }
  }
  // 4.-5.
  JOB_flInManualEraseChain = 0;
  if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1)) return 0;
  if (dwSnapshotJobID) {
    // The semaphore covers both the lookup and the write, so that the action item isn't used after
    // the lock is given back.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(snapshot.iPolicyID))
      p->flCatalogAllowed = 1;
    else
      EVENT_LOG_TRACE(12, JOB, "JOB_S_DeleteAllCatalogsAndLinksToSnapshots: no policy [%d]\n", snapshot.iPolicyID);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  SetUpdateStatusAll(kUpdateCategoryJobs, 1);
  return 1;
}

// Checks that the job's chain may be worked on, then either fills the two lists (flListOnly) or
// starts a cleanup on the chain. The erase flag is only tested here, not taken, and refuses
// listing as well; a running cleanup refuses only the real operation. flRefuseWhileRunning also
// turns down a policy in progress.
int JOB_S_ConsolidateAndEraseByJOB(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int flListOnly,
                                   int flRefuseWhileRunning) {
  if (JOB_flInManualEraseChain) return JOB_ERASE_ANOTHER_ERASE;
  if (!flListOnly && DM_CLEANUP_S_IsCleanupHappening()) return JOB_ERASE_CLEANUP_RUNNING;
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.dwVolumeID = 1;
  info.iPolicyID = 1;
  // Policy lookup and state test happen under one hold of the semaphore. Failures set code rather
  // than return, so that it is given back on each path before the chain walk or the cleanup
  // begins.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  int code = JOB_ERASE_DONE;
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1)) {
    code = JOB_ERASE_UNREADABLE;
  } else if (MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(info.iPolicyID); !p) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_ConsolidateAndEraseByJOB: no action item for [%d] \n", static_cast<int>(dwJobID));
    code = JOB_ERASE_NO_POLICY;
  } else if (flRefuseWhileRunning && p->dwState == MGR_ACTION_ITEM_STATE_RUNNING) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_ConsolidateAndEraseByJOB: action item in progress for [%d] \n", static_cast<int>(dwJobID));
    code = JOB_ERASE_POLICY_RUNNING;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (code != JOB_ERASE_DONE) return code;
  if (flListOnly) {
    int result = JOB_ERASE_DONE;
    if (!JOB_GetJOBChainByJOBID(dwJobID, psChainList, psRelatedList, 1, 0, 1, &result, JOB_CHAIN_MODE_WHOLE)) {
      EVENT_LOG_TRACE(12, JOB, "JOB_S_ConsolidateAndEraseByJOB: the chain walk of [%d] failed\n", static_cast<int>(dwJobID));
      // A walk that failed but left a zero result is reported as an internal error, so the failure
      // isn't lost.
      return result ? result : JOB_ERASE_INTERNAL;
    }
    return result;
  }
  DWORD held = 0;
  if (!DM_CLEANUP_S_InitiateCleanupOnChain(static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, 0, &held)) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_ConsolidateAndEraseByJOB: Can't initiate cleanup on job [%d]\n", static_cast<int>(dwJobID));
    return JOB_ERASE_CLEANUP_NOT_STARTED;
  }
  return JOB_ERASE_DONE;
}

// Copies the fields into a chunk of the queue and posts it. Returns 1 when posted, 0 when there is
// no queue or no free chunk, and -1 when posting failed. After a successful post the chunk is the
// retention thread's to free; after a failed one it is freed here.
int JOB_S_PostRetentionMessage(const JOB_RETENTION_MESSAGE_def& sFields) {
  MSGQ_def* q = JOB_sRetentionPolicyMessageQueue;
  auto* m = q ? static_cast<JOB_RETENTION_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(q)) : nullptr;
  if (!m) return 0;
  *m = sFields;
  // Set after the copy, so a sequence number given by the caller is overwritten. A failed post
  // uses up its number too.
  m->dwSequence = ++JOB_dwRetentionPolicyMessagesCounter;
  if (MSGQ_S_PostMessage(q, m, 0)) return 1;
  MSGQ_S_FreeMessage(q, m);
  return -1;
}

// Serves one request and returns 1 for done, 0 for failed and 2 for try again later; the message
// stays the caller's. With dwWait at 1 it first waits until no erase, repository removal or
// cleanup runs, or the threads are stopping.
int JOB_S_ServeRetentionMessage(const JOB_RETENTION_MESSAGE_def* m) {
  // 1.
  if (m->dwWait == 1)
    while ((JOB_flInManualEraseChain || REP_MGR_flIsRemoveRepositoryHappening || DM_CLEANUP_S_IsCleanupHappening()) &&
           !JOB_StandInThreadsStopping())
      Sleep(kWaitStepMs);
  // 2.-3.
  JOB_flRetentionPolicyInProgress.store(1, std::memory_order_relaxed);
  int failed = 0, code = JOB_ERASE_DONE, retry = 0;
  switch (m->dwType) {
    case JOB_RETENTION_MESSAGE_TYPE_ERASE_CHAIN:
      // During a repository removal the request is dropped without an error, and the result is 1.
      if (REP_MGR_flIsRemoveRepositoryHappening) break;
      if (!JOB_S_DeleteAllCatalogsAndLinksToSnapshots(m->dwJobID)) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RetentionPolicyCyclic: Sorry, JOB_S_DeleteAllCatalogsAndLinksToSnapshots failed\n");
        failed = 1;
      }
      // The chain erase is tried even when the catalogs could not all be removed; the request then
      // still counts as failed.
      code = JOB_S_EraseChainOfJOBS(m->dwJobID, nullptr, nullptr, 0, static_cast<int>(m->dwCheckPolicy),
                                    static_cast<int>(m->dwEraseMode));
      if (code != JOB_ERASE_DONE) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RetentionPolicyCyclic: Sorry, JOB_S_EraseChainOfJOBS error [%s]\n", CodeText(code));
        failed = 1;
      }
      break;
    case JOB_RETENTION_MESSAGE_TYPE_CONSOLIDATE:
      if (REP_MGR_flIsRemoveRepositoryHappening) break;
      code = JOB_S_ConsolidateAndEraseByJOB(m->dwJobID, nullptr, nullptr, 0, 1);
      if (code != JOB_ERASE_DONE) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RetentionPolicyCyclic: Sorry, JOB_S_ConsolidateAndEraseByJOB error [%s]\n",
                        CodeText(code));
        failed = 1;
      }
      break;
    case JOB_RETENTION_MESSAGE_TYPE_DELETE_CATALOGS:
      if (!REP_MGR_flIsRemoveRepositoryHappening && !JOB_S_DeleteAllCatalogsAndLinksToSnapshots(m->dwJobID)) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RetentionPolicyCyclic: Sorry, JOB_S_DeleteAllCatalogsAndLinksToSnapshots failed\n");
        failed = 1;
      }
      break;
    case JOB_RETENTION_MESSAGE_TYPE_ERASE_OLD_CDP_JOBS: {
      // Both conditions are worked out before either is acted on, so that each gets its trace. The
      // restore check takes the queue semaphore itself and has given it back before the erase
      // below takes it again.
      const bool cleanup = !DM_CLEANUP_S_IsOperationAllowed(m->dwPolicyID, m->dwVolumeID, DM_CLEANUP_OPERATION_SNAPSHOT,
                                                            nullptr);
      const bool restore = JOB_S_IsRestoreInProgressOnChain(static_cast<INT>(m->dwPolicyID), m->dwVolumeID, 1) != 0;
      if (cleanup)
        EVENT_LOG_TRACE(4, JOB, "JOB_RetentionPolicyCyclic: Erase Old CDP jobs not allowed(Cleanup running on this chain). We will erase it latter.\n");
      if (restore)
        EVENT_LOG_TRACE(4, JOB, "JOB_RetentionPolicyCyclic: Erase Old CDP jobs not allowed(Restore running on this chain). We will erase it latter.\n");
      if (cleanup || restore || EraseRunsOrRepositoryGoes()) {
        // A postponed request is no failure: the last error stays as it was.
        retry = 1;
        break;
      }
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      if (!CONT_JOB_S_EraseOldJobs(static_cast<INT>(m->dwPolicyID), m->dwVolumeID)) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RetentionPolicyCyclic: Sorry, CONT_JOB_S_EraseOldJobs failed\n");
        failed = 1;
      }
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      // Refreshed after the semaphore is given back, and also when the erase failed.
      if (m->dwIndexJobID) JOB_S_UpdateJobInIndex(m->dwIndexJobID, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1);
      break;
    }
    default:
      EVENT_LOG_TRACE(12, JOB, "JOB_RetentionPolicyCyclic: Unknown message from message [%d] \n", static_cast<int>(m->dwType));
      failed = 1;
      break;
  }
  // 4.-5.
  JOB_flRetentionPolicyInProgress.store(0, std::memory_order_relaxed);
  if (failed) SetFailure(code);
  return retry ? 2 : failed ? 0 : 1;
}

// Reads the queue pointer anew on each pass, so the thread may start before the queue exists. Each
// message taken is either freed at the end of the pass or handed back to the queue.
void JOB_RetentionPolicyCyclic(void* pArg) {
  (void)pArg;
  while (!JOB_StandInThreadsStopping()) {
    MSGQ_def* queue = JOB_sRetentionPolicyMessageQueue;
    auto* m = queue ? static_cast<JOB_RETENTION_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 0)) : nullptr;
    if (!m) {
      Sleep(kWaitStepMs);
      continue;
    }
    // 6. A request that must wait comes back 60 s of the server's clock later.
    if (JOB_S_ServeRetentionMessage(m) == 2) {
      // The due time is in whole seconds: a request put off at second 1000 comes due at 1060.
      const DWORD due = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000) + JOB_RETENTION_RETRY_SECONDS;
      // Once posted again the message belongs to the queue, so the free below must be skipped. If
      // posting fails, the message is freed and the request is lost.
      if (MSGQ_S_PostDelayedMessage(queue, m, due)) continue;
      EVENT_LOG_TRACE(12, JOB, "MSGQ_S_PostDelayedMessage Failed, can't post message (2)\n");
    }
    MSGQ_S_FreeMessage(queue, m);
  }
}
