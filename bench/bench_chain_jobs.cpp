// The end of the road of a snapshot: the folder-size walk of a job folder of
// 24,576 files, the erase of a chain of 1,000 snapshots (history records,
// index nodes, folders, sizes), and JOB_S_Finish plus the run's
// finalisation per job for a policy run of 50 volumes.
#include "BenchRepositoryRoot.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/Infrastructure.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobFinish.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/JobLocationList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "platform/Root.h"
#include "repository/FsiRedundant.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "repository/VcmLib.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// The three benchmarks share one repository root, made on first use, and each builds its own input
// outside the timed part. The folder walk makes its tree once before its loop; the chain erase and
// the job finish build fresh records in every pass with the timer paused, because the timed calls
// use them up. Job IDs therefore move on from pass to pass: the erase counts up from 1 and the
// finish from 100000, so the two ranges stay apart. A failed preparation, erase or finish ends the
// benchmark with an error instead of a figure.
std::string g_root, g_data;
DWORD g_location = 0;

// A root with the location list, the file store, one folder location, the
// history database, the job manager, the block maps and the chain locks.
bool Prepare() {
  // The lambda runs on the first call only and its result is kept, so a failed start is not tried
  // again and later benchmarks are skipped too.
  static bool ready = [] {
    g_root = BENCH_StartRepositoryRoot("bench_chain_jobs_");
    if (g_root.empty()) return false;
    TBLINDX_S_Init();
    g_data = BENCH_StartDataFolder();
    if (g_data.empty() || JOB_LOCATION_LIST_S_Init() != 1 ||
        BENCH_AddRepositoryLocation("D:\\repo", 0x40000000, "bench").empty())
      return false;
    g_location = REPLIB_LISTMGR_S_LocationIDOfPath("D:\\repo\\");
    if (VCMLIB_INIT_S_Init() != 1 || JOB_S_Init() != 1) return false;
    // Erase needs no lock-file entry here: the lock file is not what is measured.
    MEM_S_CreateMEMPool(&MGR_sChainOperationLockingMemoryPool, sizeof(MGR_CHAIN_OPERATION_LOCK), 20, 5,
                        "MGR_sChainOperationLockingMemoryPool");
    MGR_hChainOperationLockProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitializeHeadList(&MGR_sChainOperationLockingList);
    MGR_bChainOperationRules[MGR_CHAIN_OPERATION_ERASE] = 0xFF;
    InitializeHeadList(&MGR_sJobsList);
    InitializeHeadList(&MGR_sActionItemsList);
    return true;
  }();
  return ready;
}

// The path D:\repo lies at D/repo under the root on the host, so job 12 is in <root>/D/repo/JOB12.
// The walk's D:\walk is mapped the same way.
std::string JobFolder(DWORD id) { return g_root + "/D/repo/JOB" + std::to_string(id); }

// The tree is 24 folders of 1,024 empty files: 24 * 1,024 = 24,576. The library may call this
// function several times to settle its iteration count; making the same folders and files again
// leaves the count unchanged.
void BM_FolderSizeWalk24576Files(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  const std::string base = g_root + "/D/walk";
  for (int d = 0; d < 24; ++d) {
    const std::string dir = base + "/" + std::to_string(d);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 1024; ++i)
      if (FILE* f = fopen((dir + "/MBLK" + std::to_string(i) + ".DAT").c_str(), "wb")) fclose(f);
  }
  DWORD files = 0;
  for (auto _ : state) {
    // Cleared for each pass, so the check after the loop sees the count of one walk and not a sum.
    files = 0;
    benchmark::DoNotOptimize(JOB_LOCATION_ASSIGNMENT_GetFolderSize("D:\\walk", &files, nullptr));
  }
  if (files != 24576) state.SkipWithError("the walk missed files");
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_FolderSizeWalk24576Files)->Unit(benchmark::kMillisecond);

void BM_EraseChainOf1000Snapshots(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  DWORD first = 1;
  for (auto _ : state) {
    state.PauseTiming();
    void* db = QVDB_ACCESS_pvHistoryDB;
    char sizes[48];
    // The location's ID in hex, then a size of 4: an ID of 1 gives "0x1=4,". The longest text is
    // 13 characters, well within the buffer.
    snprintf(sizes, sizeof sizes, "0x%x=4,", g_location);
    for (DWORD id = first; id < first + 1000; ++id) {
      QVDB_ACCESS_S_CreateJob(db, id);
      // Only the first job of the chain gets sub-type 1, the other 999 get 2. The start time is
      // the job's ID, so times rise along the chain in the order of the IDs.
      const std::pair<const char*, std::string> props[] = {
          {"Type", "1"}, {"Sub-Type", id == first ? "1" : "2"}, {"State", "67"}, {"Volume ID", "1a2b"},
          {"MGR Action Item ID", "5"}, {"Start time", std::to_string(id)}, {"Job Location Sizes", sizes},
          {"Repository Locations", ""}};
      for (const auto& p : props) QVDB_ACCESS_S_SetRecordProperty(db, id, p.first, p.second.c_str());
      QVDB_ACCESS_S_CommitJob(db, id);
      QVDB_ACCESS_S_UnLockJob(db, id);
      std::filesystem::create_directories(JobFolder(id));
      // An empty file gives the erase something to delete inside each folder as well as the folder
      // itself.
      if (FILE* f = fopen((JobFolder(id) + "/MBLK0000.DAT").c_str(), "wb")) fclose(f);
      JOB_LOCATION_LIST_S_AddJobLocation(id, g_location, JOB_LOCATION_LIST_ROLE_PRIMARY);
      // The history is named as the source here, so this follows the commit of the record.
      JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 1, 1);
    }
    // Sorted once after all thousand updates and before the timer resumes, which keeps the sorting
    // out of the erase's time.
    TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots);
    state.ResumeTiming();
    if (JOB_S_EraseChainOfJOBS(first, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE) != JOB_ERASE_DONE)
      return state.SkipWithError("the erase failed");
    // The first pass erases jobs 1 to 1000, the second 1001 to 2000.
    first += 1000;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EraseChainOf1000Snapshots)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// One policy object serves all the jobs. They hold a plain pointer to it, so it must outlive every
// finish in the loop. Its ID 7 and current job ID 8 match the policy and schedule IDs set in each
// job.
void BM_FinishAndFinaliseARunOf50Volumes(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  auto policy = std::make_unique<MGR_ACTION_ITEM_def>();
  policy->iID = 7;
  policy->iCurrentJobID = 8;
  InitializeHeadList(&policy->sJobIDs);
  InitializeHeadList(&policy->sClassIDs);
  DWORD next = 100000;
  for (auto _ : state) {
    state.PauseTiming();
    // Set again in each pass, so every run starts from a running policy whatever the last one left
    // behind.
    policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    std::vector<JOB_RECORD_def*> jobs;
    for (int v = 0; v < 50; ++v) {
      JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
      j->Id = next++;
      j->eType = JOB_TYPE_SNAPSHOT;
      j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
      j->eState = JOB_STATE_RUNNING;
      j->psPolicy = policy.get();
      j->iPolicyID = 7;
      j->iScheduleID = 8;
      // The 50 jobs get distinct volumes, 0x1000 to 0x1031.
      j->dwVolumeSignature = j->dwVolumeID = 0x1000 + static_cast<DWORD>(v);
      j->iStartTime = 1700000000;
      snprintf(j->szClassUserFriendlyName, sizeof j->szClassUserFriendlyName, "Signature 0x%x on host VolLetter C:",
               j->dwVolumeID);
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      JOB_S_InsertActiveJob(j);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      // The job is written as in progress while its state is still running; the completed state is
      // set in memory afterwards, just before the finish is timed.
      JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS);
      JOB_LOCATION_LIST_S_AddJobLocation(j->Id, g_location, JOB_LOCATION_LIST_ROLE_PRIMARY);
      VolumeControlHandle_def h;
      VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, j->Id);
      VCMLIB_S_CreateVolumeControlData(&h, 1);
      // One is added per job during the set-up, so all 50 are counted before the first finish.
      ++policy->dwRunningJobs;
      j->eState = JOB_STATE_COMPLETED;
      jobs.push_back(j);
    }
    state.ResumeTiming();
    for (JOB_RECORD_def* j : jobs)
      if (!JOB_S_Finish(j, nullptr)) return state.SkipWithError("a finish failed");
  }
  state.SetItemsProcessed(state.iterations() * 50);
}
BENCHMARK(BM_FinishAndFinaliseARunOf50Volumes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
