// Own test program: the whole road of a cleanup on running threads, kept apart from the stage tests.
// A chain taken by the scheduler and cleaned up by it: a test agent on
// 127.0.0.2 serves a 16 MiB disk image with one FAT16 volume (mkfs.fat, OEM
// name "MSDOS5.0"); a policy that keeps two snapshots takes a due full and
// three due incrementals of it, the agent rewriting known blocks between
// them. The due cleanup schedule starts the cleanup process, whose timer step
// (the manager's cyclic thread's) picks the chain; the consolidation job runs
// on "tDM" and the stages on the cleanup's thread. Run with threshold 0 and
// the rename of whole megablock files, and with threshold 50 % without it
// (each run takes half a minute; the stage tests cover the other pairs).
#include "agents/AgentVolumeFixture.h"
#include "TestAgentScripts.h"
#include "Fat16ImageDisk.h"
#include "ScheduledPolicy.h"
#include "SnapshotChecks.h"

#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "jobs/JobFixture.h"
#include "jobs/JobMount.h"
#include "jobs/JobShowUntil.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "foundation/RepFSI.h"
#include "service/State.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <tuple>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kDiskSectors = 32768;                     // 16 MiB
constexpr QWORD kSectors = kDiskSectors - kFirst - 2048;  // the volume, ending 1 MiB before the disk
constexpr QWORD kBlocks = (kSectors + 31) / 32;
constexpr INT kCleanupSchedule = 9;

// The clock of the scheduled runs: real time moved to a fixed date, so that
// the pipeline's own delays still pass, and moved on by the test between runs.
constexpr LONGLONG kEpochMs = 1800000000000LL;
std::atomic<LONGLONG> g_shiftMs{0};
const std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();
LONGLONG ScheduleClock() {
  return kEpochMs + g_shiftMs.load(std::memory_order_relaxed) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started).count();
}

bool IsLeftover(const std::string& name) {
  for (const char* s : {".OLD", ".TMP", ".STP", ".DTP", ".ODD"})
    if (name.find(s) != std::string::npos) return true;
  return false;
}

// (threshold in percent, rename of whole megablock files)
class ScheduledCleanupTest : public AgentVolumeTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
 public:
  void SetUp() override {
    AgentVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"sfdisk", "mkfs.fat", "python3", "cmp"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    g_shiftMs = 0;
    DATE_S_SetNowSource(ScheduleClock);
    clockStarted = true;
    jobs_test::StartCustomerLog();
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    mountStarted = true;
    if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
      MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitManagerLists();
    WriteWholeFile(szMGRState,
                   "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    jobs_test::StartChainLockTable();
    VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = std::get<1>(GetParam()) ? 1 : 0;
    // No disaster-recovery copy to wait for; the job-queue lock tried briefly.
    DM_CLEANUP_S_SetStageWaits(0, 1000);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    MGR_flCleanUpProcessActive = 0;
  }
  void TearDown() override {
    if (cleanupStarted) DM_CLEANUP_S_Stop();
    DM_S_Stop();
    m_scripts.reset();
    plan.Unlink();
    if (cleanup) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      RemoveEntryList(&cleanup->sLink);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      delete cleanup;
    }
    AgentVolumeTest::TearDown();
    if (mountStarted) JOB_MOUNT_S_Stop();
    plan.Free();
    jobs_test::StopCustomerLog();
    DM_CLEANUP_S_SetCleanupHappening(0);
    MGR_flCleanUpProcessActive = 0;
    if (clockStarted) DATE_S_SetNowSource(nullptr);
  }

  static bool IsActive(DWORD dwJob) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool active = JOB_S_GetActiveJobByID(dwJob) != nullptr;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return active;
  }
  static bool Finished(DWORD dwJob) { return WaitFor([dwJob] { return !IsActive(dwJob); }, 300000); }
  static DWORD CleanupState() {
    M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
    const DWORD s = DM_CLEANUP_GeneralInfo.eCleanupState;
    M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
    return s;
  }
  // The running consolidation job, 0 for none.
  static DWORD ConsolidationJob() {
    DWORD id = 0;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink) {
      JOB_RECORD_def* j = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
      if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) id = j->Id;
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return id;
  }
  std::string Property(DWORD dwJob, const char* key) { return history.Get(dwJob, key); }
  std::string Folder(DWORD dwJob) { return RepositoryRoot() + "/JOB" + std::to_string(dwJob); }
  std::string ImageAt(DWORD dwJob) { return root / ("at" + std::to_string(dwJob) + ".img"); }

  // The due schedule's job, run to its end in the history; the image as the
  // job saw it is kept beside the test.
  DWORD RunScheduled(MGR_JOB* s) {
    g_shiftMs += 3600000;
    const DWORD job = plan.RunDue(s);
    EXPECT_NE(0u, job);
    if (!job) return 0;
    EXPECT_TRUE(Finished(job));
    EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), Property(job, "State")) << job;
    // The run ends when the agent has answered the stop of copy-on-write;
    // only then does the policy take its next job.
    EXPECT_TRUE(WaitFor(
        [this] {
          M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
          const bool idle = plan.policy->dwState == MGR_ACTION_ITEM_STATE_SCHEDUALED;
          M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
          return idle;
        },
        60000));
    EXPECT_EQ(0, Sh("cp " + m_image + " " + ImageAt(job)));
    return job;
  }
  // The agent rewrites the blocks (random bytes) and notes them as written
  // after job dwAfter.
  void Rewrite(DWORD dwAfter, const std::set<QWORD>& blocks, unsigned seed) {
    m_marks->EndJob(dwAfter);
    std::mt19937 rng(seed);
    std::vector<uint8_t> data(16384);
    for (QWORD b : blocks) {
      for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
      ASSERT_TRUE(m_disks->WriteImage(m_signature, kFirst + b * 32, data.data(), 32));
      m_marks->NoteWrite((kFirst + b * 32) / 32);
    }
  }
  // Every block's bytes in each checked job's tables are the volume's as
  // the job saw it: the independent reader's dump of the job checked against
  // that image with the dumps of the chain's other jobs, which hold some of
  // its blocks; and the job read back through the snapshot-volume cache.
  void ExpectSnapshotsAsTaken(const std::vector<DWORD>& checked, const std::vector<DWORD>& chain) {
    std::map<DWORD, std::string> dumps;
    for (DWORD j : chain) dumps[j] = DumpBlockMap(RepositoryRoot(), j);
    for (DWORD job : checked) {
      std::string list = dumps[job];
      for (DWORD j : chain)
        if (j != job) list += "," + dumps[j];
      int status = -1;
      const std::string out = CheckSnapshot(list, ImageAt(job), kFirst, kSectors, RepositoryRoot(), job, &status);
      EXPECT_EQ(0, status) << job << ": " << out;
      const std::string back = root / ("readback" + std::to_string(job));
      ExpectReadBackEqual(job, back, ImageAt(job), kFirst, kSectors);
      std::remove(back.c_str());
    }
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(RepositoryRoot(), ec))
      if (e.is_regular_file() && IsLeftover(e.path().filename().string())) out.push_back(e.path().string());
    return out;
  }

  ScheduledPolicy plan;
  MGR_JOB* cleanup = nullptr;
  std::unique_ptr<qvpeer::ScriptResponder> m_scripts;
  bool clockStarted = false, mountStarted = false, cleanupStarted = false;
};

// The chain is the full F and the incrementals I1, I2, I3; keeping two
// snapshots makes I2 the base job, so F and I1 are removed and the
// consolidation job C copies what I2's image needs of them, then takes I1's
// number, folder and record. Afterwards I2 and I3 read back as the volume
// was when they were taken, through the snapshot-volume cache and under the
// independent block-map reader; I1 is the chain's full and I2 is based on
// it; F's folder, C's number and every temporary or old control file are
// gone; the state file holds no cleanup and the process has ended (1517).
// With a threshold of 50 % I2 needs most of F, which stays, and nothing of
// I1: one job with nothing to move leaves the chain as it was.
TEST_P(ScheduledCleanupTest, ADueCleanupConsolidatesTheChainAndTheKeptSnapshotsReadAsTheyWere) {
  m_image = root / "agentdisk.img";
  ASSERT_EQ(0, MakeFat16ImageDisk(m_image, kFirst, kSectors, kDiskSectors));
  ASSERT_EQ(0, WriteNumberedBlocks(m_image, kFirst, kSectors));
  StartTestAgent("127.0.0.2", kDiskSectors, kFirst, kSectors, {"E:"});
  ASSERT_FALSE(HasFatalFailure());
  m_scripts = std::make_unique<qvpeer::ScriptResponder>(*m_link);
  m_scripts->SetAnswer("LT_SCRIPT", {JOB_MOUNT_RESULT_NOT_FOUND, ""});
  ASSERT_TRUE(Rebuilt());
  FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
  ASSERT_NE(nullptr, info);
  const DWORD volume = info->dwVolumeSignature;
  char name[128];
  snprintf(name, sizeof name, "Signature %x on agent2 VolLetter DATA", volume);
  plan.Make(volume, name, "Agents", "Two kept");
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  plan.policy->iErasingTime = 2;
  plan.policy->iCleanupOptimizationPercentage = std::get<0>(GetParam());
  // The cleanup's own schedule, of no policy.
  cleanup = new MGR_JOB{};
  cleanup->iID = kCleanupSchedule;
  cleanup->dwType = MGR_JOB_TYPE_CLEANUP;
  cleanup->dwNextActivationTime = MGR_NO_TIME;
  snprintf(cleanup->szName, sizeof cleanup->szName, "Cleanup");
  InitializeHeadList(&cleanup->sSchedulingPoints);
  InsertTailList(&MGR_sJobsList, &cleanup->sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  ASSERT_EQ(1, DM_S_Init());
  ASSERT_EQ(1, DM_CLEANUP_S_Init());
  cleanupStarted = true;
  ASSERT_TRUE(WaitFor([] { return DM_CLEANUP_S_HasCleanupFinishedInitialization() != 0; }, 20000));

  // The chain: each incremental after rewriting blocks spread over the
  // volume, a few of them the previous job's too.
  std::vector<DWORD> jobs;
  jobs.push_back(RunScheduled(plan.schedules[0]));
  ASSERT_FALSE(HasFailure());
  std::set<QWORD> changed;
  for (unsigned k = 1; k <= 3; ++k) {
    // I2 rewrites every block I1 did and more, so that I2 needs nothing of
    // I1; I3 rewrites others.
    if (k == 3) changed.clear();
    for (QWORD b = 7 * k; b < kBlocks - 1; b += 61 + 10 * k) changed.insert(b);
    ASSERT_NO_FATAL_FAILURE(Rewrite(jobs.back(), changed, 50 + k));
    jobs.push_back(RunScheduled(plan.schedules[1]));
    ASSERT_FALSE(HasFailure());
  }
  const DWORD F = jobs[0], I1 = jobs[1], I2 = jobs[2], I3 = jobs[3];
  for (DWORD j : {I1, I2, I3}) EXPECT_EQ(std::to_string(JOB_SUB_TYPE_INCREMENTAL), Property(j, "Sub-Type")) << j;
  // The retention's view of the chain: the two newest shown.
  ASSERT_EQ(1, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(ScheduledPolicy::kPolicy, volume));

  // The due cleanup starts the process; the manager's timer runs it until
  // it has no chain left.
  g_shiftMs += 3600000;
  EXPECT_EQ(0u, plan.RunDue(cleanup));
  ASSERT_NE(0u, MGR_flCleanUpProcessActive.load());
  DWORD C = 0;  // the consolidation job, seen while it runs
  int polls = 0;
  const bool ended = WaitFor(
      [&] {
        if (!C) C = ConsolidationJob();
        // The timer's step every quarter second (the manager's is slower).
        if (polls++ % 12 == 0) MGR_S_ContinueCleanUpProcessOnTimer();
        return MGR_flCleanUpProcessActive.load() == 0 && CleanupState() == DM_CLEANUP_STATE_NONE;
      },
      300000);
  if (!ended || HasFailure())
    for (const std::string& l : TraceLines())
      if (l.find("CLEANUP") != std::string::npos) printf("%s\n", l.c_str());
  ASSERT_TRUE(ended) << "state " << CleanupState();
  ASSERT_NE(0u, C);
  EXPECT_FALSE(std::filesystem::exists(Folder(C)));
  std::vector<DWORD> kept;
  if (std::get<0>(GetParam()) == 0) {
    // F and I1 removed: the consolidation job is I1 now, the chain's full,
    // and I2 is based on it.
    EXPECT_EQ(1, jobs_test::CustomerLogCount(std::to_string(DM_CLEANUP_CLOG_FINISHED)));
    EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, C));
    EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, F));
    EXPECT_FALSE(std::filesystem::exists(Folder(F)));
    EXPECT_EQ(std::to_string(JOB_SUB_TYPE_FULL), Property(I1, "Sub-Type"));
    EXPECT_EQ(std::to_string(I1), Property(I2, "Base Job"));
    kept = {I1, I2, I3};
  } else {
    // I2 needs 97 % of F, more than half: F stays. Of I1 it needs nothing,
    // and one job with nothing to move is not worth a cleanup: the chain
    // stays as it was.
    EXPECT_EQ(1, jobs_test::CustomerLogCount(std::to_string(DM_CLEANUP_CLOG_NOTHING_DONE)));
    EXPECT_EQ(0, jobs_test::CustomerLogCount(std::to_string(DM_CLEANUP_CLOG_FINISHED)));
    for (DWORD j : {F, I1}) EXPECT_EQ(1, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, j)) << j;
    EXPECT_EQ(std::to_string(JOB_SUB_TYPE_FULL), Property(F, "Sub-Type"));
    EXPECT_EQ(std::to_string(I1), Property(I2, "Base Job"));
    kept = {F, I1, I2, I3};
  }
  for (DWORD j : kept) EXPECT_TRUE(std::filesystem::exists(Folder(j))) << j;
  EXPECT_EQ(std::vector<std::string>{}, Leftovers());
  EXPECT_EQ(std::string::npos, ReadWholeFile(szMGRState).find(DM_CLEANUP_PROCESS_SUBJECT)) << ReadWholeFile(szMGRState);
  // The kept snapshots, as they were.
  ExpectSnapshotsAsTaken({I2, I3}, kept);
  if (HasFailure())
    for (const std::string& l : TraceLines())
      if (l.find("CLEANUP") != std::string::npos || l.find("will be") != std::string::npos) printf("%s\n", l.c_str());
}

INSTANTIATE_TEST_SUITE_P(ThresholdAndRename, ScheduledCleanupTest,
                         ::testing::Values(std::make_tuple(0, true), std::make_tuple(50, false)),
                         [](const ::testing::TestParamInfo<std::tuple<int, bool>>& p) {
                           return "Threshold" + std::to_string(std::get<0>(p.param)) +
                                  (std::get<1>(p.param) ? "WithRename" : "WithoutRename");
                         });

}  // namespace
