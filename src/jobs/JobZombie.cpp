// Removal of the jobs of deleted policies ("zombie" jobs): the snapshots,
// catalogs and restores of every policy the state file lists as deleted.
// Asked for at once (JOB_flRemoveZombiJobsNow) it removes everything, all
// snapshots before any catalog or restore; on the cleanup's cycle it
// removes one job per call and only while the repository fills up.
#include "foundation/TableIndex.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "datamover/DmCleanup.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrDeleted.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

constexpr DWORD kMaxDeleted = 1000;
constexpr size_t kMaxReported = 999;
constexpr INT kClogUnknownPolicy = 7517;
constexpr DWORD kEraseOperation = 1;

const ML_CAT_MESSAGE_def kMessages[] = {
    {kClogUnknownPolicy, "QVS7517W Jobs of the policy %d were found, but the policy is neither defined nor deleted"},
};

using Info = JOB_BROWSE_INFO_def;

// The indexed table's nodes, highest job ID first.
std::vector<JOB_INDEX_INFO_def> NodesHighestFirst() {
  std::vector<JOB_INDEX_INFO_def> nodes = JOB_S_IndexNodesByJobID();
  std::sort(nodes.begin(), nodes.end(), [](const auto& x, const auto& y) { return x.dwJobID > y.dwJobID; });
  return nodes;
}

// Fills the record from the history. Its contents may be used only when this returns true.
bool ReadRecord(DWORD dwJobID, Info* r) {
  memset(r, 0, sizeof *r);
  r->dwJobID = r->dwState = r->dwVolumeID = r->dwSnapshotJob = r->dwBaseJob = r->dwBaseDifferentialJob = 1;
  r->dwLastUpdated = r->dwShowUntil = r->dwRestoreOfJob = r->dwSubType = 1;
  r->iPolicyID = 1;
  r->szJobLocationSizes[0] = 1;
  r->szRepositoryLocations[0] = 1;
  return JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, r, 1, 1) == 1;
}

// The policy a snapshot record names, or false when it cannot be read.
bool SnapshotPolicy(DWORD dwJobID, INT* piPolicy) {
  // Job ID 0 names no snapshot and counts as unreadable.
  if (!dwJobID) return false;
  Info r;
  if (!ReadRecord(dwJobID, &r)) return false;
  *piPolicy = r.iPolicyID;
  return true;
}

// Removes and commits under the record lock, which is given back whether or not that worked. The
// commit is not tried when the removal fails.
bool RemoveHistoryRecord(DWORD dwJobID) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) return false;
  bool ok = QVDB_ACCESS_S_RemoveJob(db, dwJobID) && QVDB_ACCESS_S_CommitJob(db, dwJobID);
  QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  return ok;
}

}  // namespace

// Returns 1 when finished or when there was nothing to do, 2 when a cyclic call removed one job,
// and 0 on failure. The caller must hold MGR_hJobQueuesProtectionSemaphore, because the end of the
// function gives it up for a while and takes it again.
int JOB_RemoveZombiJobsIfNeeded(void) {
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
  // 1.-2.
  QWORD total = 0, free = 0;
  MGR_S_GetRepositorySizes(&total, &free);
  // Also keeps the division below from dividing by zero.
  if (total == 0) return 1;
  // Free space is capped at the total so that the unsigned subtraction cannot wrap. A total of 200
  // with 50 free gives 150 * 100 / 200 = 75 percent.
  const QWORD used = (total - std::min(free, total)) * 100 / total;
  const bool now = JOB_flRemoveZombiJobsNow.load(std::memory_order_relaxed) != 0;
  if (!now) {
    const DWORD alert = static_cast<DWORD>(VOK_CONF_sStaticConfiguration.dwAlertRepositoryPercentage);
    // Cyclic removal starts above ten points under the alert level: with an alert of 90, a use of
    // 80 returns here and 81 goes on.
    if (static_cast<QWORD>(static_cast<DWORD>(alert - 10)) >= used || JOB_flInManualEraseChain ||
        DM_CLEANUP_S_IsCleanupHappening())
      return 1;
  }
  // 3.-4.
  JOB_flRemoveZombiJobsNow.store(0, std::memory_order_relaxed);
  JOB_flRemovingZombieJobsNow.store(1, std::memory_order_relaxed);
  // Phase 0 takes jobs of any type in one go, phase 1 only snapshots, and phase 2 follows phase 1
  // without a type filter.
  int phase = now ? 1 : 0;
  EVENT_LOG_TRACE(4, JOB, now ? "JOB_RemoveZombiJobsIfNeeded: Starting first phase removing of snapshots \n"
                              : "JOB_RemoveZombiJobsIfNeeded: Starting removing \n");
  std::vector<INT> deleted(kMaxDeleted);
  DWORD count = 0;
  if (!MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile(deleted.data(), kMaxDeleted, &count)) {
    EVENT_LOG_TRACE(12, JOB, "JOB_RemoveZombiJobsIfNeeded: MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile Failed!\n");
    JOB_flRemovingZombieJobsNow.store(0, std::memory_order_relaxed);
    return 0;
  }
  // Cut to the entries filled in, so that an empty vector means no policy is listed as deleted.
  deleted.resize(count);
  const auto isDeleted = [&](INT id) { return std::find(deleted.begin(), deleted.end(), id) != deleted.end(); };
  std::set<INT> reported;
  // Remembers that a snapshot had to stay because its chain was in use, which decides below
  // whether the deleted IDs may be cleared.
  bool lockRefused = false;
  // 5.-10.
  for (;;) {
    bool removedOne = false;
    // The list is built anew after each removal. Its nodes are copies, so node stays readable once
    // the job has left the index.
    for (const JOB_INDEX_INFO_def& node : NodesHighestFirst()) {
      if (phase == 1 && node.dwType != JOB_TYPE_SNAPSHOT) continue;
      // A cheap test on the index alone, which spares reading the record of a job whose policy
      // still exists.
      if (MGR_S_GetActionItemByID(static_cast<INT>(node.dwPolicyID))) continue;
      Info r;
      if (!ReadRecord(node.dwJobID, &r)) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RemoveZombiJobsIfNeeded: Can't read the record of job [%d] \n",
                        static_cast<int>(node.dwJobID));
        continue;
      }
      if (r.iPolicyID == -1) {
        EVENT_LOG_TRACE(8, JOB, "JOB_RemoveZombiJobsIfNeeded: Can't get action item for job [%d] \n",
                        static_cast<int>(node.dwJobID));
        continue;
      }
      // 6.
      bool removable = false;
      // For a restore, the test below replaces this with the policy of the snapshot it restored,
      // so the restore is judged by that snapshot's policy.
      INT policy = r.iPolicyID;
      if (deleted.empty() && r.dwType == JOB_TYPE_RESTORE) {
        removable = true;
      } else if (r.dwType == JOB_TYPE_RESTORE && !SnapshotPolicy(r.dwRestoreOfJob, &policy)) {
        // The restored snapshot can no longer be read, so nothing is left to tie the restore to a
        // policy.
        removable = true;
      } else if (isDeleted(policy)) {
        removable = true;
      } else if (!MGR_S_GetActionItemByID(policy)) {
        // A policy that is neither defined nor deleted is logged once per call, and its jobs are
        // kept.
        if (!reported.count(policy) && reported.size() < kMaxReported) {
          reported.insert(policy);
          CLOG_Add(kClogUnknownPolicy, policy);
        }
      }
      if (!removable) continue;
      // 7.
      if (r.dwType == JOB_TYPE_SNAPSHOT) {
        DWORD approval = 0;
        // The chain counts as locked only when the call succeeds and the approval is not zero.
        if (!MGR_S_LockChainForOperation(static_cast<DWORD>(r.iPolicyID), r.dwVolumeID, kEraseOperation, &approval,
                                         nullptr) ||
            approval == 0) {
          lockRefused = true;
          EVENT_LOG_TRACE(10, JOB, "JOB_RemoveZombiJobsIfNeeded: MGR_S_LockChainForOperation failed .\n");
          continue;
        }
      } else {
        Info other;
        const DWORD of = r.dwType == JOB_TYPE_CATALOG ? r.dwSnapshotJob : r.dwRestoreOfJob;
        // A catalog or restore waits while the snapshot it refers to can still be read, so the
        // snapshot has to go first.
        if (of && ReadRecord(of, &other)) continue;
      }
      // 8.
      const auto unlockChain = [&] {
        // Only snapshots took the chain lock above, so for other types this does nothing. The
        // exits after this point have to call it.
        if (r.dwType == JOB_TYPE_SNAPSHOT &&
            !MGR_S_UnlockChainForOperation(static_cast<DWORD>(r.iPolicyID), r.dwVolumeID, kEraseOperation))
          EVENT_LOG_TRACE(12, JOB, "JOB_RemoveZombiJobsIfNeeded: MGR_S_UnlockChainForOperation failed .\n");
      };
      // The record goes before the directory and the index entry, so a failure here leaves both of
      // those in place.
      if (!RemoveHistoryRecord(node.dwJobID)) {
        EVENT_LOG_TRACE(12, JOB, "JOB_RemoveZombiJobsIfNeeded: Can't remove the record of job [%d] \n",
                        static_cast<int>(node.dwJobID));
        unlockChain();
        JOB_flRemovingZombieJobsNow.store(0, std::memory_order_relaxed);
        return 0;
      }
      if (r.dwType == JOB_TYPE_CATALOG && !JOB_S_ReleaseCatalogForRemoval(node.dwJobID, &r, "JOB_RemoveZombiJobsIfNeeded")) {
        unlockChain();
        JOB_flRemovingZombieJobsNow.store(0, std::memory_order_relaxed);
        return 0;
      }
      JOB_S_RemoveJobDirectoryFromRepository(node.dwJobID, 1, 0, 0, r.szRepositoryLocations,
                                             r.szJobLocationSizes[0] ? r.szJobLocationSizes : nullptr, 1, 1);
      JOB_S_RemoveJobFromIndex(node.dwJobID, 1);
      unlockChain();
      removedOne = true;
      break;
    }
    // 9.
    if (removedOne) {
      // The cyclic call stops after one job, before the clearing of deleted IDs and the final
      // commit below.
      if (!now) {
        JOB_flRemovingZombieJobsNow.store(0, std::memory_order_relaxed);
        return 2;
      }
      continue;
    }
    // 10.
    if (phase == 1) {
      EVENT_LOG_TRACE(4, JOB, "JOB_RemoveZombiJobsIfNeeded: Moving to second phase removing of catalogs and restores \n");
      phase = 2;
      continue;
    }
    break;
  }
  // After a refused lock the IDs must stay in the state file, or a later call could not recognise
  // the remaining snapshots as belonging to a deleted policy.
  if (!deleted.empty() && !lockRefused) MGR_S_RemoveAllIDsFromDeletedActionItemSectionInStateFile();
  if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1))
    EVENT_LOG_TRACE(12, JOB, "JOB_RemoveZombiJobsIfNeeded: QVDB_ACCESS_S_Commit failed\n");
  // The semaphore is released while the configuration files are handled and taken back before
  // returning, as the caller expects to hold it still.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  MGR_S_RedundentConfigurationFiles(1);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_flRemovingZombieJobsNow.store(0, std::memory_order_relaxed);
  return 1;
}
