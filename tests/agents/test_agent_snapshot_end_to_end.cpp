// Snapshots of a test agent's disk end to end: the agent on 127.0.0.2 serves
// a 512 MiB disk image with one FAT16 volume (mkfs.fat, OEM name "MSDOS5.0",
// data area patterned) over the disk data channel, and answers copy-on-write
// control, the job's bitmaps and the change-bitmap request as an agent does.
// "tDM" runs a full and then an incremental of the volume through the
// synchroniser and the agent interface; the megablock files are checked by
// the independent block-map reader against the image, read back through the
// snapshot-volume cache, and the agent's command log shows the order of what
// the server asked.
#include "AgentDiskFixture.h"
#include "AgentVolumeFixture.h"
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "TestAgentScripts.h"
#include "datamover/CatalogTreeChecks.h"
#include "datamover/Fat16ImageDisk.h"
#include "datamover/RestoreFixture.h"
#include "datamover/ScheduledPolicy.h"
#include "datamover/SnapshotChecks.h"

#include "agents/DAS.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "datamover/DmCow.h"
#include "datamover/DmSnapshot.h"
#include "datamover/ScanThread.h"
#include "foundation/Bitmap.h"
#include "foundation/Date.h"
#include "foundation/ScriptLauncher.h"
#include "foundation/SkipList.h"
#include "jobs/JobFixture.h"
#include "jobs/JobMount.h"
#include "manager/MgrScheduler.h"
#include "manager/MgrSchedule.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SignatureList.h"
#include "jobs/JobFinish.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrFinalize.h"
#include "volumes/VMUpdate.h"
#include "volumes/VMDB.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <filesystem>
#include <set>
#include <thread>

using namespace datamover_test;

namespace {

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kNtfsFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kNtfsFixture = nullptr;
#endif

constexpr QWORD kFirst = 2048;
constexpr QWORD kDiskSectors = 1048576;               // 512 MiB
constexpr QWORD kSectors = kDiskSectors - kFirst - 2048;  // the volume, ending 1 MiB before the disk
constexpr int kWait = 10000;

std::atomic<int> g_postScripts{0};
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}

// One command the agent received: its code and, for 0x1010, the record.
struct Seen {
  uint32_t code = 0;
  qvpeer::PeerMonitorCommand monitor;
};

class AgentSnapshotTest : public AgentVolumeTest {
 public:
  // The agent's disk: a 512 MiB image whose FAT16 partition at 2048 holds a
  // pattern from 4 MiB into the volume to its end.
  void MakeDisk() {
    m_image = root / "agentdisk.img";
    ASSERT_EQ(0, MakeFat16ImageDisk(m_image, kFirst, kSectors, kDiskSectors));
    ASSERT_EQ(0, WriteNumberedBlocks(m_image, kFirst, kSectors));
  }

  // The agent on 127.0.0.2: discovered with the disk, its data connection
  // made, answering copy-on-write control, bitmaps and marks.
  void StartAgent() { StartTestAgent("127.0.0.2", kDiskSectors, kFirst, kSectors, m_volumeNames); }

  // The agent's partition at 2048 as the volume database sees it.
  FS_VOLUME_INFO_def* AgentVolume() {
    EXPECT_TRUE(Rebuilt());
    return AgentVolumeAt(kFirst);
  }

  // Runs snapshot dwJob of the agent's volume from 0x200 to its post-script
  // step; the end of the policy run then stops copy-on-write on the agent
  // (0x501, as the run's finalisation posts it) and the job is finished
  // into the history.
  void Run(DWORD dwJob, INT iSubType, DWORD dwBase) {
    Start(dwJob, iSubType, dwBase);
    if (HasFatalFailure()) return;
    Complete(dwJob);
  }
  // Posts 0x200 of snapshot dwJob (with quick copy-on-write allowed when
  // asked).
  void Start(DWORD dwJob, INT iSubType, DWORD dwBase, bool flQuick = false) {
    FS_VOLUME_INFO_def* info = AgentVolume();
    ASSERT_NE(nullptr, info);
    g_postScripts = 0;
    job = SnapshotOfVolume(dwJob, info, kSectors, iSubType, dwBase);
    job->sDataMoverB.sCow.flQuickCOWAllowed = flQuick ? 1 : 0;
    ASSERT_NE(nullptr, AddTestJobAgent(job, m_agentId));
    Activate(job);
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
  }
  // Waits for the job's post-script step, stops copy-on-write on the agent
  // and finishes the job.
  void Complete(DWORD dwJob) {
    const bool done = WaitFor([] { return g_postScripts.load() != 0; }, 120000);
    std::string events;
    for (const std::string& e : TestJobEvents(job)) events += e + "\n";
    ASSERT_TRUE(done) << "state " << Ld(job->eState) << " read " << Ld(job->dwTotalNumberOfBlocksRead) << " last command "
                      << DM_S_GetLastCommand(job) << "\n"
                      << events;
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(job->eState)) << events;
    read = job->dwTotalNumberOfBlocksRead;
    const size_t before = m_cow->Log().size();
    MGR_ACTION_ITEM_def policy{};
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_EQ(1, MGR_PostStopCow(job, &policy));
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_TRUE(m_cow->WaitLog(before + 1, kWait));
    // The job's finalisation drops it from the synchroniser once the agent
    // has answered the stop the agent just logged.
    EXPECT_TRUE(WaitFor(
        [dwJob] {
          M_SemaphoreTake(hCowJobListsSemaphore);
          const bool gone = FindMatchingJobInList(dwJob) == nullptr;
          M_SemaphoreGive(hCowJobListsSemaphore);
          return gone;
        },
        kWait));
    JOB_RECORD_def* j = job;
    job = nullptr;
    while (!IsListEmpty(&j->sAgentsList)) MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&j->sAgentsList));
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }

  // The commands the agent received since the mark, each 0x1010 with its
  // record.
  std::vector<Seen> Commands(size_t fromCode) {
    const std::vector<uint32_t> codes = m_cow->Codes();
    const std::vector<qvpeer::PeerMonitorCommand> monitor = m_cow->Log();
    std::vector<Seen> out;
    size_t m = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
      Seen s;
      s.code = codes[i];
      if (s.code == 0x1010 && m < monitor.size()) s.monitor = monitor[m++];
      if (i >= fromCode) out.push_back(s);
    }
    return out;
  }

  // The order of one job's copy-on-write commands: start, the change-bitmap
  // request of an incremental, the bitmaps announced, activate once, the end
  // of the job last; refines with ascending starts and a last length of 0
  // come after the bitmaps (a small volume's reads can refine before the
  // agents' activation comes back).
  static void ExpectJobCommands(const std::vector<Seen>& seen, DWORD dwJob, bool flIncremental) {
    std::vector<std::string> order;
    std::vector<uint64_t> refineStarts;
    uint64_t lastLength = ~0ull;
    for (const Seen& s : seen) {
      if (s.code == 0x1010) {
        EXPECT_EQ(dwJob, s.monitor.job);
        char t[16];
        snprintf(t, sizeof t, "1010/%x", s.monitor.subType);
        if (s.monitor.subType == 0x1003) {
          EXPECT_NE(order.end(), std::find(order.begin(), order.end(), "5010")) << "a refine before the bitmaps";
        } else if (order.empty() || order.back() != t) {
          order.push_back(t);
        }
        if (s.monitor.subType == 0x1003) {
          refineStarts.push_back(s.monitor.start);
          lastLength = s.monitor.length;
        }
      } else if (s.code == 0x5000 || s.code == 0x5010) {
        char t[16];
        snprintf(t, sizeof t, "%x", s.code);
        order.push_back(t);
      }
    }
    std::vector<std::string> expected = {"1010/1001", "5010", "1010/1002", "1010/2001"};
    if (flIncremental) expected.insert(expected.begin() + 1, "5000");
    EXPECT_EQ(expected, order);
    ASSERT_FALSE(refineStarts.empty());
    EXPECT_TRUE(std::is_sorted(refineStarts.begin(), refineStarts.end()));
    EXPECT_EQ(0u, lastLength);
  }

  // The independent reader's dump of a job's block map.
  std::string Dump(DWORD dwJob) { return DumpBlockMap(RepositoryRoot(), dwJob); }
  // The checker's output over the dumps (the job's first) against the image.
  std::string Check(const std::string& dumps, DWORD dwJob, int* pStatus, const std::string& image = "") {
    return CheckSnapshot(dumps, image.empty() ? m_image : image, kFirst, kSectors, RepositoryRoot(), dwJob, pStatus);
  }
  // The finished snapshot read through the snapshot-volume cache equals the
  // volume's bytes on the agent's image under cmp.
  void ExpectReadBackEqual(DWORD dwJob, const std::string& image = "") {
    const std::string out = root / ("readback" + std::to_string(dwJob));
    datamover_test::ExpectReadBackEqual(dwJob, out, image.empty() ? m_image : image, kFirst, kSectors);
    std::remove(out.c_str());
  }

  std::vector<std::string> m_volumeNames;  // names the agent reports for its volume
  DWORD read = 0;
};

TEST_F(AgentSnapshotTest, AFullAndAnIncrementalOfATestAgentsDiskHoldItsBlocksAndReadBackEqual) {
  MakeDisk();
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  // The post-script step is the job manager's; here it only counts.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  const QWORD blocks = (kSectors + 31) / 32;

  // The full: every block in the job's own files.
  Run(1, JOB_SUB_TYPE_FULL, 0);
  EXPECT_EQ(blocks, read);
  int status = -1;
  std::string out = Check(Dump(1), 1, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\n", out);
  ExpectReadBackEqual(1);
  ExpectJobCommands(Commands(0), 1, false);
  const size_t mark = m_cow->Codes().size();

  // The agent rewrites 1 % of the volume's blocks, spread over it, and
  // records them as written after job 1.
  m_marks->EndJob(1);
  std::mt19937 rng(33);
  std::set<QWORD> changed;
  while (changed.size() < blocks / 100) changed.insert(rng() % (blocks - 1));
  std::vector<uint8_t> data(16384);
  for (QWORD b : changed) {
    for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
    ASSERT_TRUE(m_disks->WriteImage(m_signature, kFirst + b * 32, data.data(), 32));
    m_marks->NoteWrite((kFirst + b * 32) / 32);
  }

  // The incremental copies exactly those blocks; its tables point into the
  // full's files for every other block.
  Run(2, JOB_SUB_TYPE_INCREMENTAL, 1);
  EXPECT_EQ(changed.size(), read);
  out = Check(Dump(2) + "," + Dump(1), 2, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob 1 blocks " + std::to_string(blocks - changed.size()) + "\njob 2 blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectReadBackEqual(2);
  ExpectJobCommands(Commands(mark), 2, true);
}

// The same full while the agent rewrites random blocks of the volume with
// quick copy-on-write: each block's first write after copy-on-write was
// activated pushes its old contents over the data connection before the
// write (a block written again is not pushed again). The snapshot equals the
// image as it was at activation, and the job waits for the agent's
// finalising frame.
TEST_F(AgentSnapshotTest, AFullWhileTheAgentWritesWithQuickCopyOnWriteHoldsTheImageAtActivation) {
  MakeDisk();
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  const QWORD blocks = (kSectors + 31) / 32;
  const std::string atActivation = root / "at-activation.img";
  const auto seen = [&](uint32_t subType, bool flLast) {
    for (const qvpeer::PeerMonitorCommand& c : m_cow->Log())
      if (c.job == 1 && c.subType == subType && (!flLast || c.length == 0)) return true;
    return false;
  };
  std::atomic<int> preserved{0}, rewritten{0};
  std::atomic<bool> failed{false};
  Start(1, JOB_SUB_TYPE_FULL, 0, true);
  std::thread writer([&] {
    if (!WaitFor([&] { return seen(0x1002, false); }, 60000)) return;
    std::error_code e;
    if (!std::filesystem::copy_file(m_image, atActivation, e)) return;
    std::mt19937 rng(34);
    std::set<QWORD> pushed;
    std::vector<uint8_t> data(16384);
    // Blocks from a pool of 300 so that some are written twice, until the
    // server's last refine releases the volume.
    std::vector<QWORD> pool;
    for (int i = 0; i < 300; ++i) pool.push_back(rng() % (blocks - 1));
    for (int i = 0; i < 400 && !seen(0x1003, true); ++i) {
      const QWORD b = pool[rng() % pool.size()];
      for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
      const QWORD sector = kFirst + b * 32;
      bool ok;
      if (pushed.insert(b).second) {
        ok = m_disks->QuickCowWrite(1, 900 + i, m_signature, sector, data.data());
        ++preserved;
      } else {
        ok = m_disks->WriteImage(m_signature, sector, data.data(), 32);
        ++rewritten;
      }
      if (!ok) failed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  writer.join();
  ASSERT_FALSE(failed.load());
  ASSERT_TRUE(std::filesystem::exists(atActivation));
  EXPECT_GE(preserved.load(), 100);
  EXPECT_GE(rewritten.load(), 1);
  // Every block is read and the last refine answered, but the job waits for
  // the finalising frame.
  ASSERT_TRUE(WaitFor([&] { return seen(0x1003, true); }, 120000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(0, g_postScripts.load());
  EXPECT_EQ(JOB_STATE_RUNNING, Ld(job->eState));
  ASSERT_TRUE(m_disks->QuickCowFinalise(1));
  Complete(1);
  if (HasFatalFailure()) return;
  int status = -1;
  const std::string out = Check(Dump(1), 1, &status, atActivation);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\n", out);
  ExpectReadBackEqual(1, atActivation);
  // The image has moved on since.
  EXPECT_NE(0, Sh("cmp " + m_image + " " + atActivation));
}

using scheduled_test::g_shiftMs;
using scheduled_test::ScheduleClock;

// A policy over the test agent's volume with a full and an incremental
// schedule, each made due by the test; the scheduler's walk of due
// schedules ("tJobSched") creates the jobs, whose pre- and post-scripts run
// on the agent as long-text scripts, and "tDM" runs them to their end in
// the history.
class ScheduledAgentSnapshotTest : public AgentSnapshotTest {
 public:
  void SetUp() override {
    AgentSnapshotTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    g_shiftMs = 0;
    DATE_S_SetNowSource(ScheduleClock);
    clockStarted = true;
    jobs_test::StartCustomerLog();
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
      MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitManagerLists();
    WriteWholeFile(szMGRState,
                   "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
  }
  void TearDown() override {
    if (scanThreads) {
      SCAN_THREAD_S_Stop();
      CAT_CACHE_S_Flush();
    }
    DM_S_Stop();
    m_scripts.reset();
    plan.Unlink();
    AgentSnapshotTest::TearDown();
    JOB_MOUNT_S_Stop();
    plan.Free();
    jobs_test::StopCustomerLog();
    if (clockStarted) DATE_S_SetNowSource(nullptr);
  }
  // The policy, its group with the agent's volume and its two schedules, none due yet.
  void MakePolicy(DWORD dwSignature) {
    char volume[128];
    snprintf(volume, sizeof volume, "Signature %x on agent2 VolLetter DATA", dwSignature);
    plan.Make(dwSignature, volume, "Agents", "Nightly agents");
  }
  static bool IsActive(DWORD dwJob) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool active = JOB_S_GetActiveJobByID(dwJob) != nullptr;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return active;
  }
  // The job's events while it runs, for a failure's message.
  static std::string EventsOf(DWORD dwJob) {
    std::string out;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJob)) {
      out = "state " + std::to_string(Ld(j->eState)) + " last command " + std::to_string(DM_S_GetLastCommand(j)) + "\n";
      M_SemaphoreTake(JOB_hJobEventListsSemaphore);
      for (LIST_ENTRY* e = j->sEventsList.Flink; e != &j->sEventsList; e = e->Flink)
        out += std::string(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText) + "\n";
      M_SemaphoreGive(JOB_hJobEventListsSemaphore);
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return out;
  }
  // Waits until the job has left the active jobs (finished by 0x101).
  // Generous: under the thread sanitizer on a loaded machine a job takes minutes.
  static bool Finished(DWORD dwJob) { return WaitFor([dwJob] { return !IsActive(dwJob); }, 300000); }
  // The job scripts the agent ran for the job: (activation name, job ID).
  std::vector<std::string> ScriptsOf(DWORD dwJob) {
    std::vector<std::string> out;
    for (const qvpeer::PeerScriptRequest& r : m_scripts->Requests())
      if (r.code == 0x8100 && r.id == dwJob) out.push_back(r.name + " " + r.text.substr(0, r.text.find('|')));
    return out;
  }

  ScheduledPolicy plan;
  bool clockStarted = false;
  bool scanThreads = false;  // the catalog's scan threads run
  std::unique_ptr<qvpeer::ScriptResponder> m_scripts;
};

TEST_F(ScheduledAgentSnapshotTest, ADueFullAndIncrementalOfAnAgentsVolumeRunWithTheirScriptsAnsweredByTheAgent) {
  MakeDisk();
  // The policy names the volume by its label; the site's job pre-script
  // reports the path the agent knows it by, "E:", as the volume to copy.
  m_volumeNames = {"E:"};
  StartAgent();
  m_scripts = std::make_unique<qvpeer::ScriptResponder>(*m_link);
  m_scripts->SetAnswer("LT_SCRIPT", {0, "snapshot volume path : E:\r\n"});
  FS_VOLUME_INFO_def* info = AgentVolume();
  ASSERT_NE(nullptr, info);
  MakePolicy(info->dwVolumeSignature);
  ASSERT_EQ(1, DM_S_Init());
  const QWORD blocks = (kSectors + 31) / 32;

  // The due full: created by the scheduler's walk, its pre-script answered
  // by the agent (0x203), the volume copied, its post-script answered (0x205)
  // and the job finished into the history.
  const DWORD full = plan.RunDue(plan.schedules[0]);
  ASSERT_NE(0u, full);
  ASSERT_TRUE(Finished(full)) << EventsOf(full);
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));
  // The volume's length in sectors, less one, as the volume database has it.
  EXPECT_EQ(std::to_string(kSectors - 1), history.Get(full, "Volume Length"));
  std::vector<std::string> scripts = ScriptsOf(full);
  ASSERT_EQ(2u, scripts.size());
  EXPECT_EQ(0u, scripts[0].rfind("LT_SCRIPT ", 0)) << scripts[0];
  EXPECT_NE(std::string::npos, scripts[0].find("pre_")) << scripts[0];
  EXPECT_NE(std::string::npos, scripts[1].find("post_")) << scripts[1];
  int status = -1;
  std::string out = Check(Dump(full), full, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\n", out);
  ExpectReadBackEqual(full);

  // The agent rewrites 1 % of the blocks; a day later the incremental runs
  // the same way and copies exactly those.
  m_marks->EndJob(full);
  std::mt19937 rng(41);
  std::set<QWORD> changed;
  while (changed.size() < blocks / 100) changed.insert(rng() % (blocks - 1));
  std::vector<uint8_t> data(16384);
  for (QWORD b : changed) {
    for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
    ASSERT_TRUE(m_disks->WriteImage(m_signature, kFirst + b * 32, data.data(), 32));
    m_marks->NoteWrite((kFirst + b * 32) / 32);
  }
  // The site removed its job scripts: the agent answers the pre-script
  // "not found" (a pre-script that made a snapshot volume without a change
  // bitmap would turn the incremental into a differential), the job copies
  // the volume itself and runs no post-script.
  m_scripts->SetAnswer("LT_SCRIPT", {JOB_MOUNT_RESULT_NOT_FOUND, ""});
  g_shiftMs += 86400000;
  const DWORD incremental = plan.RunDue(plan.schedules[1]);
  ASSERT_NE(0u, incremental);
  ASSERT_TRUE(Finished(incremental)) << EventsOf(incremental);
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(incremental, "State"));
  scripts = ScriptsOf(incremental);
  ASSERT_EQ(1u, scripts.size());
  EXPECT_NE(std::string::npos, scripts[0].find("pre_")) << scripts[0];
  out = Check(Dump(incremental) + "," + Dump(full), incremental, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob " + std::to_string(full) + " blocks " +
                std::to_string(blocks - changed.size()) + "\njob " + std::to_string(incremental) + " blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectReadBackEqual(incremental);
}

// The catalog step end to end on an agent: the agent's volume is an NTFS
// partition made by mkntfs and the libntfs-3g helper (more than 1,000 nested
// files). The policy's due full snapshots it through the agent; the due
// catalog schedule then makes the catalog job of that snapshot, which reads
// the snapshot from the repository on a scan thread. The independent reader's
// tree of the catalog equals sleuthkit's listing of the partition.
TEST_F(ScheduledAgentSnapshotTest, ADueCatalogScheduleCataloguesTheAgentsSnapshotTheDueFullTook) {
  for (const char* tool : {"mkntfs", "fls", "istat", "python3", "sfdisk"})
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  if (!kNtfsFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  const std::string partition = root / "ntfs.img";
  m_image = root / "agentdisk.img";
  std::string make = "truncate -s " + std::to_string(kSectors * 512) + " " + partition +
                     " && mkntfs -F -f -q -c 4096 -p " + std::to_string(kFirst) + " " + partition;
  std::vector<std::string> c = {"mkdir /docs", "mkdir /docs/deep", "mkdir /many", "files /docs/deep f 1000",
                                "files /docs a 3"};
  for (int i = 0; i < 40; ++i) {
    c.push_back("mkdir /many/d" + std::to_string(i));
    c.push_back("files /many/d" + std::to_string(i) + " g 2");
  }
  for (const std::string& command : c) make += " && " + std::string(kNtfsFixture) + " " + partition + " " + command;
  ASSERT_EQ(0, Sh(make));
  ASSERT_EQ(0, Sh("truncate -s " + std::to_string(kDiskSectors * 512) + " " + m_image +
                  " && printf 'label: dos\\nlabel-id: 0x2345bcde\\nstart=" + std::to_string(kFirst) +
                  ", size=" + std::to_string(kSectors) + ", type=7\\n' | sfdisk -q " + m_image + " && dd if=" +
                  partition + " of=" + m_image + " bs=1M seek=" + std::to_string(kFirst * 512) +
                  " oflag=seek_bytes conv=notrunc,sparse status=none"));
  m_volumeNames = {"E:"};
  StartAgent();
  m_scripts = std::make_unique<qvpeer::ScriptResponder>(*m_link);
  m_scripts->SetAnswer("LT_SCRIPT", {JOB_MOUNT_RESULT_NOT_FOUND, ""});
  FS_VOLUME_INFO_def* info = AgentVolume();
  ASSERT_NE(nullptr, info);
  MakePolicy(info->dwVolumeSignature);
  MGR_JOB* catalog = plan.AddSchedule(8, MGR_JOB_TYPE_CATALOG);
  ASSERT_EQ(1, SKIP_LIST_S_Init());
  ASSERT_EQ(1, CATALOG_S_Init());
  ASSERT_EQ(1, CAT_CACHE_S_Init());
  ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  scanThreads = true;
  ASSERT_EQ(1, DM_S_Init());

  const DWORD full = plan.RunDue(plan.schedules[0]);
  ASSERT_NE(0u, full);
  ASSERT_TRUE(Finished(full)) << EventsOf(full);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));
  EXPECT_EQ(std::to_string(VMDB_VOLUME_TYPE_NTFS), history.Get(full, "Volume Type"));
  EXPECT_EQ("0", history.Get(full, "Catalog JOB"));
  // The run ends when the agent has answered the stop of copy-on-write;
  // only then may the policy catalogue.
  ASSERT_TRUE(WaitFor(
      [this] {
        M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
        const bool idle = plan.policy->dwState == MGR_ACTION_ITEM_STATE_SCHEDUALED && plan.policy->flCatalogAllowed;
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
        return idle;
      },
      kWait));

  // The fixture's history holds (empty) records of the counter's next IDs:
  // the catalog job takes the first free one.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const DWORD counter = JOB_dwCounter;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  const bool taken = QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, counter);
  plan.RunDue(catalog);
  const DWORD job = static_cast<DWORD>(std::stoul("0" + history.Get(full, "Catalog JOB")));
  ASSERT_NE(0u, job) << "no catalog job was made";
  if (taken) {
    EXPECT_GT(job, counter);
  }
  ASSERT_TRUE(Finished(job)) << EventsOf(job);
  EXPECT_EQ(std::to_string(JOB_TYPE_CATALOG), history.Get(job, "Type"));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(job, "State"));
  const std::vector<int> events = CatalogJobEvents(job);
  for (int code : {1046, 1047})
    EXPECT_NE(events.end(), std::find(events.begin(), events.end(), code)) << ::testing::PrintToString(events);
  const std::string folder = RepositoryRoot() + "/JOB" + std::to_string(job) + "/CATALOG";
  ASSERT_NO_FATAL_FAILURE(ExpectCatalogTreeEqualsFls(folder, job, partition, 1100));
}

}  // namespace
