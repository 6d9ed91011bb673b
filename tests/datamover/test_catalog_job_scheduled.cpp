// The catalog step of the scheduler end to end: a server image disk holds an
// NTFS partition made by mkntfs and the libntfs-3g helper (more than 1,000
// nested files); a policy's due full schedule snapshots it from job start to
// job end, then the policy's due catalog schedule makes the catalog job of
// that snapshot, which "tDM" and a scan thread run to its end. The catalog
// folder is read by the independent reader and compared with sleuthkit's
// listing of the partition.
#include "CatalogTreeChecks.h"
#include "ImageDiskFixture.h"
#include "ScheduledPolicy.h"

#include "agents/DAS.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "datamover/DmCatalog.h"
#include "datamover/ScanThread.h"
#include "foundation/Date.h"
#include "foundation/ScriptLauncher.h"
#include "foundation/SkipList.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/JobMount.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrScheduler.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

using namespace datamover_test;

namespace {

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 65536;  // 32 MiB
constexpr INT kCatalogSchedule = 8;

// The clock of the scheduled runs: real time moved to a fixed date, so that
// the pipeline's own delays still pass.
constexpr LONGLONG kEpochMs = 1800000000000LL;
const std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();
LONGLONG ScheduleClock() {
  return kEpochMs +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started).count();
}

// A volume of the server's own disk has no application database to thaw.
int NoDatabases(DM_MESSAGE_def*) { return 1; }

class ScheduledCatalogTest : public ImageDiskTest {
 public:
  void SetUp() override {
    ImageDiskTest::SetUp();
    // The test walks the due schedules itself: no scheduler thread.
    MGR_S_Stop();
    if (IsSkipped()) return;
    for (const char* tool : {"mkntfs", "fls", "istat", "python3"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    dasStarted = true;
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
    DATE_S_SetNowSource(ScheduleClock);
    clockStarted = true;
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath(data.c_str()));
    mkdir((data + "/scripts").c_str(), 0755);
    if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
      MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitManagerLists();
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, CATALOG_S_Init());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
    JOB_dwCounter = 600;  // past the fixture's history records
  }
  void StopUsers() override {
    SCAN_THREAD_S_Stop();
    CAT_CACHE_S_Flush();
    if (dasStarted) DAS_S_Stop();
    SCRIPT_LAUNCHER_S_Stop();
    JOB_MOUNT_S_Stop();
    plan.Unlink();
    plan.Free();
    if (clockStarted) DATE_S_SetNowSource(nullptr);
  }

  std::string Partition() { return root / "ntfs.img"; }
  // The partition made by mkntfs and the helper's commands, put at kFirst
  // of the server's first image disk (one NTFS partition, type 7).
  void MakeDisk(const std::vector<std::string>& commands) {
    std::string all = "truncate -s " + std::to_string(kSectors * 512) + " " + Partition() +
                      " && mkntfs -F -f -q -c 4096 -p " + std::to_string(kFirst) + " " + Partition();
    for (const std::string& c : commands) all += " && " + std::string(kFixture) + " " + Partition() + " " + c;
    ASSERT_EQ(0, Sh(all));
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string((kFirst + kSectors + 2048) * 512) + " " + Image() +
                    " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) +
                    ", size=" + std::to_string(kSectors) + ", type=7\\n' | sfdisk -q " + Image() + " && dd if=" +
                    Partition() + " of=" + Image() + " bs=512 seek=" + std::to_string(kFirst) +
                    " conv=notrunc status=none"));
  }
  static JOB_RECORD_def* Active(DWORD dwJob) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJob);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return j;
  }
  // Waits until the job has left the active jobs.
  static bool Finished(DWORD dwJob) {
    for (int i = 0; i < 1200 && Active(dwJob); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return !Active(dwJob);
  }
  static DWORD NextJob() {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const DWORD id = JOB_dwCounter;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return id;
  }
  std::string CatalogFolder(DWORD dwJob) { return RepositoryRoot() + "/JOB" + std::to_string(dwJob) + "/CATALOG"; }

  ScheduledPolicy plan;
  bool dasStarted = false;
  bool clockStarted = false;
};

// /docs/deep holds 1,000 files, /docs three more, /many 40 directories
// with two files each. The due full snapshots the volume; the due catalog
// schedule then makes the catalog job of that snapshot (the policy's only
// completed snapshot without a catalog), which completes with 1046 and
// 1047, names itself on the snapshot and leaves every catalog file; the
// reader's tree of it equals fls's listing of the partition.
TEST_F(ScheduledCatalogTest, ADueCatalogScheduleCataloguesTheSnapshotTheDueFullTook) {
  std::vector<std::string> c = {"mkdir /docs", "mkdir /docs/deep", "mkdir /many", "files /docs/deep f 1000",
                                "files /docs a 3"};
  for (int i = 0; i < 40; ++i) {
    c.push_back("mkdir /many/d" + std::to_string(i));
    c.push_back("files /many/d" + std::to_string(i) + " g 2");
  }
  ASSERT_NO_FATAL_FAILURE(MakeDisk(c));
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  FS_VOLUME_INFO_def* info = VolumeAt(kFirst);
  ASSERT_NE(nullptr, info);
  char volume[128];
  snprintf(volume, sizeof volume, "Signature %x on SAN_Layout VolLetter (DATA)", info->dwVolumeSignature);
  plan.Make(info->dwVolumeSignature, volume, "Servers", "Nightly servers");
  MGR_JOB* catalog = plan.AddSchedule(kCatalogSchedule, MGR_JOB_TYPE_CATALOG);
  StartThreads();
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);

  // Before any snapshot the catalog schedule finds nothing to catalogue.
  const DWORD none = NextJob();
  plan.RunDue(catalog);
  EXPECT_EQ(none, NextJob());

  const DWORD full = plan.RunDue(plan.schedules[0]);
  ASSERT_NE(0u, full);
  ASSERT_TRUE(Finished(full));
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));
  EXPECT_EQ(std::to_string(VMDB_VOLUME_TYPE_NTFS), history.Get(full, "Volume Type"));
  EXPECT_EQ("0", history.Get(full, "Catalog JOB"));

  const DWORD job = NextJob();
  plan.RunDue(catalog);
  ASSERT_EQ(job + 1, NextJob()) << "no catalog job was made";
  ASSERT_TRUE(Finished(job));
  EXPECT_EQ(std::to_string(JOB_TYPE_CATALOG), history.Get(job, "Type"));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(job, "State"));
  EXPECT_EQ(std::to_string(job), history.Get(full, "Catalog JOB"));
  const std::vector<int> events = CatalogJobEvents(job);
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), 1046)) << ::testing::PrintToString(events);
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), 1047)) << ::testing::PrintToString(events);
  for (const char* f : {"CATALOG.CFG", "DIR-TREE.DAT", "FILES.DAT", "INODE.DAT", "INCREMENTS.LST"})
    EXPECT_TRUE(std::filesystem::exists(CatalogFolder(job) + "/" + f)) << f;
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), plan.policy->dwState);
  ASSERT_NO_FATAL_FAILURE(ExpectCatalogTreeEqualsFls(CatalogFolder(job), job, Partition(), 1100));

  // The snapshot has its catalog now: the next due catalog makes none.
  plan.RunDue(catalog);
  EXPECT_EQ(job + 1, NextJob());
}

}  // namespace
