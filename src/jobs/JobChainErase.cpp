/*
 * Collects the snapshots that share one policy and volume, with the jobs that depend on them, and
 * lists, marks or erases them. One walk does the work: it reads the given job, gathers members
 * from the history and from the jobs in progress, marks and filters them, finds the dependents,
 * then hands over the lists or removes their jobs from the tail. The public erase puts a
 * one-at-a-time flag, the chain lock and the job queue semaphore around it, in that order. Records
 * come from one browse pool, and whoever ends up with a list must return them there.
 */
#include "jobs/JobChainErase.h"

#include "admin/UpdateStatus.h"
#include "catalog/CatalogAccess.h"
#include "cow/Scs.h"
#include "datamover/DmCleanup.h"
#include "datamover/FsiRemove.h"
#include "foundation/Infrastructure.h"
#include "foundation/MemPool.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationSizes.h"
#include "jobs/QvdbAccess.h"
#include "manager/DrMgr.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrRemoveJob.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/VcmLib.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/State.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTrace = 14;
constexpr DWORD kNoPolicy = 0xFFFFFFFFu;
constexpr const char* kCheckpointTitle = "Chains with next job being special";
constexpr const char* kCheckpointValue = "checkpoint";
constexpr const char* kLastSuccessTitle = "Last succesfull snapshot";

using Info = JOB_BROWSE_INFO_def;

Info* Record(LIST_ENTRY* e) { return CONTAINING_RECORD(e, Info, sLink); }

// A zeroed record from the pool asking for the fields of a chain member, or
// of a job that may depend on one.
Info* TakeRecord(bool flMember) {
  Info* r = static_cast<Info*>(MEM_S_GetChunk(&JOB_sBrowsingInfoMemoryPool));
  if (!r) return nullptr;
  memset(r, 0, sizeof *r);
  // A nonzero field is a request for the reader to fill it in, so the ones must not be taken for
  // data until the read has succeeded.
  r->dwSubType = r->dwState = r->dwBaseJob = r->dwBaseDifferentialJob = r->dwStartTime = 1;
  r->iPolicyID = 1;
  if (flMember) {
    r->dwVolumeID = r->dwLastUpdated = r->dwSize = r->dwSoftMirror = 1;
    r->szRepositoryLocations[0] = 1;
    r->szJobLocationSizes[0] = 1;
  } else {
    r->dwSnapshotJob = r->dwRestoreOfJob = 1;
  }
  return r;
}

void GiveRecord(Info* r, int iPlace) {
  if (r && !MEM_S_FreeChunk(&JOB_sBrowsingInfoMemoryPool, r))
    EVENT_LOG_TRACE(12, JOB, "JOB_GetJOBChainByJOBID: can't return a browse record to its pool (%d)\n", iPlace);
}

void InitList(LIST_ENTRY* psList) {
  if (psList) InitializeHeadList(psList);
}

// Waits while the graphical client's activity flag is up.
void WaitForClientActivity(const char* pszText) {
  // Polls once a second without a limit, so an erase pauses between two jobs for as long as the
  // flag stays up, with the caller's locks still held.
  while (MGR_flBriskoManagerActivityInProgress.load(std::memory_order_relaxed)) {
    EVENT_LOG_TRACE(4, JOB, "%s", pszText);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  }
}

bool IsActiveJob(DWORD dwJobID) { return JOB_S_GetActiveJobByID(dwJobID) != nullptr; }


// Removes a job's history record under its lock; 1/0.
int RemoveHistoryRecord(DWORD dwJobID) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) return 0;
  if (!QVDB_ACCESS_S_RemoveJob(db, dwJobID)) {
    QVDB_ACCESS_S_UnLockJob(db, dwJobID);
    return 0;
  }
  return QVDB_ACCESS_S_Commit(db, 1) ? 1 : 0;
}

int RemoveRepositoryData(const Info* r) {
  return JOB_S_RemoveJobDirectoryFromRepository(r->dwJobID, 1, 0, 0, r->szRepositoryLocations,
                                                r->szJobLocationSizes[0] ? r->szJobLocationSizes : nullptr, 1, 1);
}

bool DirectoryStays(DWORD dwJobID) {
  char dir[32];
  snprintf(dir, sizeof dir, "JOB%u\\", static_cast<unsigned>(dwJobID));
  return REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore && REP_FSI_S_DoesDirectoryExistInRepository(dir);
}


// Fails the walk: both lists back to the pool.
int Fail(int* piResult, int iCode, LIST_ENTRY* psChain, LIST_ENTRY* psRelated) {
  *piResult = iCode;
  // Only the walk's own lists are emptied here. The caller's lists were made empty at the start
  // and stay so, which means that a failed walk leaves the caller nothing to free.
  JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, psChain, psRelated);
  return 0;
}

}  // namespace

int JOB_S_FreeMemoryToBrowsingInfoMemoryPool(void* psRecord, LIST_ENTRY* psList1, LIST_ENTRY* psList2) {
  int ok = 1;
  if (psRecord && !MEM_S_FreeChunk(&JOB_sBrowsingInfoMemoryPool, psRecord)) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_FreeMemoryToBrowsingInfoMemoryPool: can't free the record\n");
    ok = 0;
  }
  for (LIST_ENTRY* list : {psList1, psList2}) {
    if (!list || !list->Flink) continue;
    while (list->Flink != list) {
      LIST_ENTRY* e = list->Flink;
      // The entry is unlinked before its chunk is freed because the link lives in that chunk. This
      // also ends the loop when the pool refuses a chunk: the failure is remembered, and the entry
      // is not met again.
      RemoveEntryList(e);
      if (!MEM_S_FreeChunk(&JOB_sBrowsingInfoMemoryPool, Record(e))) {
        EVENT_LOG_TRACE(12, JOB, "JOB_S_FreeMemoryToBrowsingInfoMemoryPool: can't free a list record\n");
        ok = 0;
      }
    }
  }
  return ok;
}

int JOB_GetJOBChainByJOBID(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int flForConsolidation,
                           int flErase, int, int* piResult, int iMode) {
  int dummy = 0;
  if (!piResult) piResult = &dummy;
  *piResult = JOB_ERASE_DONE;
  LIST_ENTRY chain, related;
  InitializeHeadList(&chain);
  InitializeHeadList(&related);
  InitList(psChainList);
  InitList(psRelatedList);
  if (flErase && flForConsolidation) return Fail(piResult, JOB_ERASE_INTERNAL, &chain, &related);

  // 1. The job itself.
  Info job;
  memset(&job, 0, sizeof job);
  job.dwState = job.dwVolumeID = job.dwStartTime = job.dwLastUpdated = 1;
  job.iPolicyID = 1;
  if (JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &job, 1, 1) != 1)
    return Fail(piResult, JOB_ERASE_UNREADABLE, &chain, &related);
  if (job.dwType != JOB_TYPE_SNAPSHOT) return Fail(piResult, JOB_ERASE_NOT_SNAPSHOT, &chain, &related);
  const DWORD policy = static_cast<DWORD>(job.iPolicyID);

  // 2. The chain's snapshots of the history.
  for (const JOB_INDEX_INFO_def& node : JOB_S_IndexNodesByJobID()) {
    if (node.dwPolicyID != policy) continue;
    Info* r = TakeRecord(true);
    if (!r) return Fail(piResult, JOB_ERASE_INTERNAL, &chain, &related);
    if (JOB_S_GetJOBBrowseInfoFromFileByID(node.dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, r, 1, 1) == 1 &&
        r->dwType == JOB_TYPE_SNAPSHOT && r->dwVolumeID == job.dwVolumeID &&
        static_cast<DWORD>(r->iPolicyID) == policy) {
      // The marks below overwrite dwState, so the state from the file is kept here;
      // JOB_S_RemoveOlderAbortedSnapshots finds the failed snapshots by it.
      r->dwNotRead = r->dwState;
      InsertTailList(&chain, &r->sLink);
    } else {
      GiveRecord(r, 1);
    }
    std::this_thread::yield();
  }
  // 4. Its snapshots still in progress.
  std::vector<DWORD> seen;
  for (DWORD id = JOB_S_GetNextJobIDInFile(0, JOB_BROWSE_INFO_FROM_INPROGRESS, 1); id;
       id = JOB_S_GetNextJobIDInFile(id, JOB_BROWSE_INFO_FROM_INPROGRESS, 1)) {
    bool again = false;
    // A repeated ID means the enumeration has turned back, and going on could loop for ever. With
    // the answers 5, 9, 5 the walk stops at the second 5.
    for (DWORD s : seen) again = again || s == id;
    if (again) break;
    seen.push_back(id);
    Info* r = TakeRecord(true);
    if (!r) return Fail(piResult, JOB_ERASE_INTERNAL, &chain, &related);
    // Unlike an unreadable history record, an unreadable job in progress fails the whole walk,
    // because it might be a running member of this chain.
    if (JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_INPROGRESS, r, 1, 0) != 1) {
      GiveRecord(r, 2);
      return Fail(piResult, JOB_ERASE_UNREADABLE, &chain, &related);
    }
    if (r->dwType == JOB_TYPE_SNAPSHOT && r->dwVolumeID == job.dwVolumeID && static_cast<DWORD>(r->iPolicyID) == policy) {
      r->dwNotRead = r->dwState;
      // The state is replaced so that the marking step can tell jobs in progress from history
      // records. These members go in after the history ones, so they sit at the tail and are the
      // first to be erased.
      r->dwState = JOB_CHAIN_STATE_RUNNING;
      InsertTailList(&chain, &r->sLink);
    } else {
      GiveRecord(r, 3);
    }
  }

  // 5. Marks; 6. the members outside the mode dropped.
  bool refused = false;
  for (LIST_ENTRY* e = chain.Flink; e != &chain; e = e->Flink) {
    Info* r = Record(e);
    // For consolidation the job and everything before it are marked for merging, and later members
    // are kept. If jobs 20 and 21 both started at 1000, the higher ID makes 21 the later one, so
    // for job 20 the walk marks 20 and keeps 21. Running members do not refuse this mode.
    if (flForConsolidation) {
      r->dwState = JOB_S_IsLaterInChain(r->dwStartTime, r->dwJobID, job.dwStartTime, job.dwJobID) ? JOB_CHAIN_MARK_KEEP
                                                                                                    : JOB_CHAIN_MARK_ERASE;
      continue;
    }
    // The recorded state alone does not refuse the walk; the job must also be active now. The test
    // comes before the mode filter and thus covers members the mode would drop.
    if ((r->dwState == JOB_CHAIN_STATE_RUNNING || r->dwState == JOB_STATE_NEW) && IsActiveJob(r->dwJobID)) {
      *piResult = JOB_ERASE_MEMBER_RUNNING;
      refused = true;
    }
    r->dwState = JOB_CHAIN_MARK_ERASE;
  }
  for (LIST_ENTRY* e = chain.Flink; e != &chain;) {
    Info* r = Record(e);
    e = e->Flink;
    // The job is not later than itself, so before is false for it: mode BEFORE drops it and mode
    // FROM keeps it. A refusal drops every member, which leaves nothing to erase and nothing for
    // the dependency test to match.
    const bool before = JOB_S_IsLaterInChain(job.dwStartTime, job.dwJobID, r->dwStartTime, r->dwJobID);
    if (refused || (iMode == JOB_CHAIN_MODE_BEFORE && !before) || (iMode == JOB_CHAIN_MODE_FROM && before)) {
      RemoveEntryList(&r->sLink);
      GiveRecord(r, 4);
    }
  }

  // 7. The jobs that depend on the members.
  auto member = [&chain](DWORD id, bool flErasedOnly) {
    for (LIST_ENTRY* e = chain.Flink; e != &chain; e = e->Flink)
      if (Record(e)->dwJobID == id && (!flErasedOnly || Record(e)->dwState == JOB_CHAIN_MARK_ERASE)) return true;
    return false;
  };
  // Client activity during an erase abandons the scan, and after a second it starts again with a
  // new copy of the index. The related list is emptied on each start, or dependents found before
  // the pause would be listed twice.
  for (bool restart = true; restart;) {
    restart = false;
    JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, &related, nullptr);
    for (const JOB_INDEX_INFO_def& node : JOB_S_IndexNodesByJobID()) {
      if (flErase && MGR_flBriskoManagerActivityInProgress.load(std::memory_order_relaxed)) {
        EVENT_LOG_TRACE(4, JOB, "JOB_GetJOBChainByJOBID: Delay activity of cleanup because of BriskoManager activity \n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        restart = true;
        break;
      }
      if (node.dwType < JOB_TYPE_SNAPSHOT || node.dwType > JOB_TYPE_CATALOG) continue;
      if (node.dwPolicyID != policy && node.dwPolicyID != kNoPolicy) continue;
      if (member(node.dwJobID, false)) continue;  // already in the chain list
      Info* r = TakeRecord(false);
      if (!r) return Fail(piResult, JOB_ERASE_INTERNAL, &chain, &related);
      bool dependent = false;
      if (JOB_S_GetJOBBrowseInfoFromFileByID(node.dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, r, 1, 1) == 1) {
        // Catalogs follow their snapshot whether it is erased or kept, while restores and
        // snapshots count only when their source or base is to be erased. A snapshot qualifies
        // only if it has not completed; a base of zero means none and is not looked up.
        if (r->dwType == JOB_TYPE_CATALOG)
          dependent = member(r->dwSnapshotJob, false);
        else if (r->dwType == JOB_TYPE_RESTORE)
          dependent = member(r->dwRestoreOfJob, true);
        else if (r->dwType == JOB_TYPE_SNAPSHOT)
          dependent = r->dwState != JOB_STATE_COMPLETED && r->dwJobID != dwJobID &&
                      ((r->dwBaseJob && member(r->dwBaseJob, true)) ||
                       (r->dwBaseDifferentialJob && member(r->dwBaseDifferentialJob, true)));
      }
      if (dependent)
        InsertTailList(&related, &r->sLink);
      else
        GiveRecord(r, 5);
    }
  }

  // 8. Listing only, or refused.
  if (!flErase || refused) {
    auto hand = [](LIST_ENTRY* from, LIST_ENTRY* to) {
      if (!to) {
        JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, from, nullptr);
        return;
      }
      while (from->Flink != from) {
        LIST_ENTRY* e = from->Flink;
        RemoveEntryList(e);
        InsertTailList(to, e);
      }
    };
    hand(&chain, psChainList);
    hand(&related, psRelatedList);
    return 1;
  }

  // 9. The members, newest first.
  while (chain.Blink != &chain) {
    Info* r = Record(chain.Blink);
    WaitForClientActivity("JOB_GetJOBChainByJOBID: Delay activity of cleanup because of BriskoManager activity (2) \n");
    // The history record goes first, and failing to remove it stops the erase before the job's
    // data is touched. Failures further down are only traced, since the job is already out of the
    // history.
    if (!RemoveHistoryRecord(r->dwJobID)) {
      EVENT_LOG_TRACE(12, JOB, "JOB_GetJOBChainByJOBID: Can't remove the history record of JOB [%d] \n",
                      static_cast<int>(r->dwJobID));
      return Fail(piResult, JOB_ERASE_INTERNAL, &chain, &related);
    }
    EVENT_LOG_TRACE(4, JOB, "JOB_GetJOBChainByJOBID: removing JOB [%d] \n", static_cast<int>(r->dwJobID));
    if (!SCS_FinalizeContinuousJob(r->dwJobID, 2))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_GetJOBChainByJOBID: SCS_FinalizeContinuousJob failed for JOB [%d] \n",
                      static_cast<int>(r->dwJobID));
    // The removal may report a failure although the folder is gone, so the folder is looked for
    // before the job is put on the failed list, which JOB_RemoveFailedToBeDeletedJobs works
    // through.
    if (!RemoveRepositoryData(r) && DirectoryStays(r->dwJobID)) {
      EVENT_LOG_TRACE(12, JOB, "JOB_GetJOBChainByJOBID: Can't remove the folder of JOB [%d] \n",
                      static_cast<int>(r->dwJobID));
      JOB_AddToFailedToBeDeletedJobs(r->dwJobID);
    }
    MGR_S_MarkModuleAsAlive();
    JOB_S_RemoveJobFromIndex(r->dwJobID, 0);
    RemoveEntryList(&r->sLink);
    GiveRecord(r, 6);
  }
  // 10. The jobs that depended on them.
  while (related.Blink != &related) {
    Info* r = Record(related.Blink);
    WaitForClientActivity("JOB_GetJOBChainByJOBID: Delay activity of cleanup because of BriskoManager activity (3) \n");
    // A catalog may be open in the cache or in use by file-level actions, so it has to be released
    // before its data goes. This is the one failure that stops the loop; for dependents the rest
    // is only traced.
    if (r->dwType == JOB_TYPE_CATALOG && !JOB_S_ReleaseCatalogForRemoval(r->dwJobID, r, "JOB_GetJOBChainByJOBID"))
      return Fail(piResult, JOB_ERASE_INTERNAL, &chain, &related);
    if (!RemoveHistoryRecord(r->dwJobID))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_GetJOBChainByJOBID: Can't remove the history record of related JOB [%d] \n",
                      static_cast<int>(r->dwJobID));
    if (!RemoveRepositoryData(r))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_GetJOBChainByJOBID: Can't remove the folder of related JOB [%d] \n",
                      static_cast<int>(r->dwJobID));
    MGR_S_MarkModuleAsAlive();
    JOB_S_RemoveJobFromIndex(r->dwJobID, 0);
    RemoveEntryList(&r->sLink);
    GiveRecord(r, 7);
  }
  // 11.
  SetUpdateStatusAll(6, 1);
  return 1;
}

int JOB_S_EraseChainOfJOBS(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int flListOnly,
                           int flPolicyTest, int iMode) {
  const int id = static_cast<int>(dwJobID);
  // 1. One erase at a time; none beside a cleanup or disaster recovery.
  DWORD idle = 0;
  // Only the caller that turns 0 into 1 goes on. The refused one returns directly and must not use
  // done, which would clear the flag of the erase that is running.
  if (!JOB_flInManualEraseChain.compare_exchange_strong(idle, 1)) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_EraseChainOfJOBS: another erase runs, job [%d] refused\n", id);
    return JOB_ERASE_ANOTHER_ERASE;
  }
  // Each return after this point goes through done; one that did not would leave the flag set and
  // have later erases refused.
  auto done = [](int code) {
    JOB_flInManualEraseChain = 0;
    return code;
  };
  if (DM_CLEANUP_S_IsCleanupHappeningNoLocking()) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_EraseChainOfJOBS: a cleanup runs, job [%d] refused\n", id);
    return done(JOB_ERASE_CLEANUP_RUNNING);
  }
  if (DRMGR_sProtectionSemaphore && DRMGR_S_IsDRRunning()) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_EraseChainOfJOBS: disaster recovery runs, job [%d] refused\n", id);
    return done(JOB_ERASE_DR_RUNNING);
  }
  // 2. The job and its chain's lock.
  Info job;
  memset(&job, 0, sizeof job);
  job.dwSubType = job.dwState = job.dwVolumeID = 1;
  job.iPolicyID = 1;
  // A failed read is not the end yet: the chain lock is skipped, because policy and volume could
  // still be the request values, and the walk below reads the job again and reports the code.
  const bool read = JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &job, 1, 1) == 1;
  const DWORD policy = static_cast<DWORD>(job.iPolicyID), volume = job.dwVolumeID;
  if (read) {
    DWORD approval = 0;
    if (!MGR_S_LockChainForOperation(policy, volume, MGR_CHAIN_OPERATION_ERASE, &approval, nullptr) ||
        approval != MGR_CHAIN_LOCK_GRANTED) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_EraseChainOfJOBS: the chain of job [%d] is locked\n", id);
      return done(JOB_ERASE_CHAIN_LOCKED);
    }
  }
  auto unlock = [&] {
    if (read) MGR_S_UnlockChainForOperation(policy, volume, MGR_CHAIN_OPERATION_ERASE);
  };
  // 3.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // 4. A failed snapshot goes alone.
  if (read && job.dwType == JOB_TYPE_SNAPSHOT && job.dwState == JOB_STATE_FAILED) {
    const int removed = MGR_S_RemoveJobFromRepository(dwJobID, 1);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    unlock();
    if (!removed) return done(JOB_ERASE_INTERNAL);
    MGR_S_RedundentConfigurationFiles(1);
    return done(JOB_ERASE_DONE);
  }
  // 5.
  if (iMode == JOB_CHAIN_MODE_BEFORE) flPolicyTest = 0;
  int code = JOB_ERASE_DONE;
  const int walked =
      JOB_GetJOBChainByJOBID(dwJobID, psChainList, psRelatedList, 0, flListOnly ? 0 : 1, flPolicyTest, &code, iMode);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!walked) {
    // 7.
    EVENT_LOG_TRACE(12, JOB, "JOB_S_EraseChainOfJOBS: Can't JOB_GetJOBChainByJOBID for job %d\n", id);
    unlock();
    // A walk that failed without a code must not look like success, so a zero becomes
    // JOB_ERASE_INTERNAL.
    return done(code ? code : JOB_ERASE_INTERNAL);
  }
  // 6.
  if (!flListOnly && code == JOB_ERASE_DONE) {
    // This mode removes the job and the chain's later snapshots, so the last-successful entry
    // could name an erased job; it is cleared, and the chain is set to checkpoint. Failures are
    // only traced because the erase itself is done.
    if (iMode == JOB_CHAIN_MODE_FROM) {
      if (!STATE_S_SetChainStatus(policy, volume, kCheckpointTitle, kCheckpointValue))
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_EraseChainOfJOBS: can't mark the chain of job [%d] checkpoint\n", id);
      if (!STATE_S_ClearChainStatus(policy, volume, kLastSuccessTitle))
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_EraseChainOfJOBS: can't clear the last snapshot of job [%d]'s chain\n", id);
    }
    MGR_S_RedundentConfigurationFiles(1);
  }
  unlock();
  return done(code);
}

int JOB_S_PopulateChainLists(DWORD dwJobID, LIST_ENTRY* psChainList, LIST_ENTRY* psRelatedList, int* piResult) {
  return JOB_GetJOBChainByJOBID(dwJobID, psChainList, psRelatedList, 1, 0, 1, piResult, JOB_CHAIN_MODE_WHOLE);
}

int JOB_S_RemoveOlderAbortedSnapshots(DWORD dwJobID) {
  LIST_ENTRY chain;
  int code = 0;
  // The walk initialises the chain head before it can fail, so the head needs no setup here and
  // holds nothing after a failure. Passing no related list makes the walk return the dependents
  // itself.
  if (!JOB_GetJOBChainByJOBID(dwJobID, &chain, nullptr, 0, 0, 0, &code, JOB_CHAIN_MODE_BEFORE)) return 0;
  for (LIST_ENTRY* e = chain.Flink; e != &chain; e = e->Flink) {
    Info* r = Record(e);
    // dwState holds the erase mark by now, so the original state is read from dwNotRead. A job
    // that cannot be removed is traced and the rest still get their turn.
    if (r->dwNotRead == JOB_STATE_FAILED && !MGR_S_RemoveJobFromRepository(r->dwJobID, 1))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_RemoveOlderAbortedSnapshots: can't remove job [%d]\n",
                      static_cast<int>(r->dwJobID));
  }
  JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, &chain, nullptr);
  return 1;
}

int JOB_S_RemoveJobDirectoryFromRepository(DWORD dwJobID, int flRemoveEvents, int iUnused1, int iUnused2,
                                           const char* pszLocations, const char* pszJobLocationSizes,
                                           int flSearchIndex, int flLast) {
  // 1. The block maps leave the caches unsaved.
  VolumeControlHandle_def handle;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&handle, dwJobID);
  VCMLIB_S_RemoveVolumeControlData(&handle, 0, 0);
  // 2. The folder on every location.
  char dir[32];
  snprintf(dir, sizeof dir, "JOB%u\\", static_cast<unsigned>(dwJobID));
  // The folder removal alone decides the result; a failure to subtract the sizes afterwards is
  // only traced.
  const int removed =
      FSI_S_RemoveSubDirectoriesInRepository(dir, flRemoveEvents, iUnused1, iUnused2, pszLocations, flSearchIndex, flLast);
  if (!removed)
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_RemoveJobDirectoryFromRepository: Can't remove [%s]\n", dir);
  // 3. Its sizes leave the locations.
  if (!JOB_S_AddOrRemoveJobSizeToJobLocations(dwJobID, 0, pszJobLocationSizes, 0))
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_RemoveJobDirectoryFromRepository: Can't subtract the sizes of job [%d]\n",
                    static_cast<int>(dwJobID));
  return removed;
}

int JOB_S_RemoveJobDirectoryFromRepository(DWORD dwJobID, int flRemoveEvents, int, const char* pszLocations, int,
                                           int flLast, int) {
  return JOB_S_RemoveJobDirectoryFromRepository(dwJobID, flRemoveEvents, 0, 0, pszLocations, nullptr, 1, flLast);
}

int JOB_AddToFailedToBeDeletedJobs(DWORD dwJobID) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int ok = 0;
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_AddToFailedToBeDeletedJobs: can't open the state file\n");
  } else {
    char entry[32];
    snprintf(entry, sizeof entry, "JOB%d", static_cast<int>(dwJobID));
    ok = CONF_S_WriteToList(h, JOB_FAILED_TO_DELETE_TITLE, JOB_FAILED_TO_DELETE_SUBJECT, entry) == 1;
    if (!ok) EVENT_LOG_TRACE(kTrace, JOB, "JOB_AddToFailedToBeDeletedJobs: can't list [%s]\n", entry);
    if (CONF_S_CloseFile(h) != 1) ok = 0;
    if (!MGR_S_RedundantConfigurationFile(szMGRState, 1)) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_AddToFailedToBeDeletedJobs: can't refresh the state file's copies\n");
      ok = 0;
    }
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return ok ? 1 : 0;
}

int JOB_RemoveFailedToBeDeletedJobs(void) {
  if (!MGR_hConfigurationFilesProtectionSemaphore) return 1;
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_RemoveFailedToBeDeletedJobs: can't open the state file\n");
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    return 1;
  }
  std::vector<std::string> entries;
  char entry[64];
  DWORD len = sizeof entry;
  // The whole list is copied out before any folder is removed, as the buffer is reused. The length
  // is set again before each read because the call takes it by address, and an empty entry ends
  // the loop.
  for (int32_t c = CONF_S_ReadFirstInList(h, JOB_FAILED_TO_DELETE_TITLE, JOB_FAILED_TO_DELETE_SUBJECT, entry, &len);
       c && entry[0]; len = sizeof entry, c = CONF_S_ReadNextInList(h, c, entry, &len))
    entries.emplace_back(entry);
  for (const std::string& name : entries) {
    // Only job folder names: the list is the server's, but its file is not.
    DWORD job = 0;
    char tail = 0;
    // The trailing %c catches text after the number: JOB42 converts one field and passes, JOB42x
    // converts two and is skipped, as is JOB0. The name becomes a folder to be removed, so other
    // names have to stop here.
    if (sscanf(name.c_str(), "JOB%u%c", &job, &tail) != 1 || !job) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_RemoveFailedToBeDeletedJobs: skipping [%s]\n", name.c_str());
      continue;
    }
    char dir[32];
    snprintf(dir, sizeof dir, "%s%c", name.c_str(), '\\');
    if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) continue;
    REP_FSI_S_RemoveSubDirectoriesInRepository(dir, 1);
    if (REP_FSI_S_DoesDirectoryExistInRepository(dir))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_RemoveFailedToBeDeletedJobs: Couldn't delete %s directory\n", dir);
  }
  CONF_S_RemoveList(h, JOB_FAILED_TO_DELETE_TITLE, JOB_FAILED_TO_DELETE_SUBJECT);
  CONF_S_CloseFile(h);
  MGR_S_RedundantConfigurationFile(szMGRState, 1);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return 1;
}

std::vector<JOB_INDEX_INFO_def> JOB_S_IndexNodesByJobID(void) {
  std::vector<JOB_INDEX_INFO_def> nodes;
  TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
  if (!table) return nodes;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  // Rows without data are passed over. The nodes are copied because callers sleep and read records
  // while going through them; a copy may be out of date, so they read each job's record again.
  for (int more = TBLINDX_S_GetFirst(table, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0); more;
       more = TBLINDX_S_GetNext(table, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor))
    if (data) nodes.push_back(*static_cast<JOB_INDEX_INFO_def*>(data));
  TBLINDX_S_EndGetting(table);
  // A row added since the table's last sort stands at the head of the
  // column: the order is made here, not taken from the walk.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const JOB_INDEX_INFO_def& a, const JOB_INDEX_INFO_def& b) { return a.dwJobID < b.dwJobID; });
  return nodes;
}

bool JOB_S_ReleaseCatalogForRemoval(DWORD dwJobID, const JOB_BROWSE_INFO_def* r, const char* pszCaller) {
  // The exclusive take answers the file-level actions running; once all of
  // them have given their references back it answers -(readers + 1). A
  // negative first answer is another erasure holding the counter: its end
  // is waited for as long as the readers would be.
  int readers = FLR_S_TakeCatalogReference(1);
  int steps = 0;
  for (; readers < 0; readers = FLR_S_TakeCatalogReference(1)) {
    if (++steps >= JOB_CATALOG_WAIT_STEPS) {
      EVENT_LOG_TRACE(12, JOB, "%s: Can't FLR_S_TakeCatalogReference: another erasure holds it ", pszCaller);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(JOB_CATALOG_WAIT_STEP_MS));
  }
  steps = 0;
  // With two readers the first answer is 2, and the loop waits for -3; with none it is 0 and the
  // access is held at once. The step count starts again, so each of the three waits has its own
  // limit of about 30 seconds.
  while (readers > 0 && FLR_S_TakeCatalogReference(1) != -1 - readers) {
    if (++steps >= JOB_CATALOG_WAIT_STEPS) {
      FLR_S_GiveCatalogReference(1);
      EVENT_LOG_TRACE(12, JOB, "%s: Can't FLR_S_TakeCatalogReference ", pszCaller);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(JOB_CATALOG_WAIT_STEP_MS));
  }
  if (CAT_CACHE_ENTRY_def* catalog = CAT_CACHE_S_GetCacheCatalog(dwJobID, 0, 1); catalog && catalog != CAT_CACHE_UNUSABLE) {
    for (steps = 0; !CAT_CACHE_S_CloseCacheCatalog(catalog, 0); ++steps) {
      if (steps >= JOB_CATALOG_WAIT_STEPS) {
        FLR_S_GiveCatalogReference(1);
        EVENT_LOG_TRACE(12, JOB, "%s: Can't CAT_CACHE_S_CloseCacheCatalog ", pszCaller);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(JOB_CATALOG_WAIT_STEP_MS));
    }
  }
  // The view update is queued while the exclusive access is still held, and only then are
  // file-level actions let in again.
  CLCACHE_S_UpdateLogicView(1, r);
  FLR_S_GiveCatalogReference(1);
  return true;
}
