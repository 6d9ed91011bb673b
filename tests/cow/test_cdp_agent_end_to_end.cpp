// Point in time end to end with a test agent: the agent on its own loop-back
// address serves an 18 MiB disk with one FAT16 volume (mkfs.fat, OEM name
// "MSDOS5.0") over the disk data channel; "tDM" takes a full of the volume
// at T0 with continuous protection; the agent then writes under protection
// (its records over the data channel, the data sent when the server asks
// for it), after the snapshot job finished and past the channel's idle time.
// Point-in-time restores onto a partition of a server image disk equal the
// agent's volume at each chosen moment under cmp, also when the point lies
// in the next continuous job.
#include "agents/AgentDiskFixture.h"
#include "agents/AgentVolumeFixture.h"
#include "agents/AgentJobFixture.h"
#include "agents/AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentMarks.h"
#include "datamover/Fat16ImageDisk.h"
#include "datamover/RestoreFixture.h"
#include "RestoreEnds.h"

#include "agents/DAS.h"
#include "cow/ContJob.h"
#include "cow/CowSync.h"
#include "cow/Scs.h"
#include "cow/ScsReadBack.h"
#include "datamover/DmRestore.h"
#include "datamover/DmSnapshot.h"
#include "foundation/Bitmap.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SignatureList.h"
#include "jobs/JobFinish.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrFinalize.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 32768;  // 16 MiB
constexpr QWORD kDiskSectors = kFirst + kSectors + 2048;
constexpr QWORD kDestination = 2048;  // the restores' partition on the server's image disk
constexpr DWORD kJob = 1, kNextJob = 2;
constexpr int kWait = 10000;

std::atomic<int> g_postScripts{0};
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}
using namespace cow_test;

class CdpAgentTest : public AgentVolumeTest {
 public:
  void SetUp() override {
    AgentVolumeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(1, SCS_S_Init());
    m_receiver = true;
    std::lock_guard<std::mutex> g(g_lock);
    g_finished.clear();
  }
  void TearDown() override {
    if (HasFailure())
      for (const std::string& l : TraceLines())
        if (l.find("REQUEST_DATA") == std::string::npos && l.find("couldn't find disk") == std::string::npos)
          printf("%s\n", l.c_str());
    AgentVolumeTest::TearDown();
    DAS_sSettings.dwIdleTimeoutMs = 0;
  }
  void StopServices() override {
    if (m_receiver) SCS_S_Stop();
  }

  void StartAgent() {
    m_image = root / "agentdisk.img";
    ASSERT_EQ(0, MakeFat16ImageDisk(m_image, kFirst, kSectors, kDiskSectors));
    StartTestAgent(NextAgentAddress(), kDiskSectors, kFirst, kSectors, {"E:"});
  }

  // The full of the agent's volume with continuous protection, run to its
  // post-script step and finished into the history; copy-on-write stopped
  // on the agent as the policy run's end does.
  void Full(FS_VOLUME_INFO_def* info) {
    JOB_RECORD_def* job = SnapshotOfVolume(kJob, info, kSectors, JOB_SUB_TYPE_FULL, 0);
    ASSERT_NE(nullptr, AddTestJobAgent(job, m_agentId));
    job->flContinuousSnapshot = 1;
    job->sDataMoverA.flContinuousJob = 1;
    ASSERT_EQ(1, CONT_JOB_S_Add(kJob, CONT_JOB_Now(), -1, info->dwVolumeSignature));
    Activate(job);
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    ASSERT_TRUE(WaitFor([] { return g_postScripts.load() != 0; }, 120000)) << Ld(job->eState);
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(job->eState));
    const size_t before = m_cow->Log().size();
    MGR_ACTION_ITEM_def policy{};
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_EQ(1, MGR_PostStopCow(job, &policy));
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_TRUE(m_cow->WaitLog(before + 1, kWait));
    while (!IsListEmpty(&job->sAgentsList))
      MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&job->sAgentsList));
    ASSERT_EQ(1, JOB_S_Finish(job, nullptr));
    ASSERT_EQ(1, CONT_JOB_S_SetInHistory(kJob));  // as the policy run's end sets it
    DM_S_Stop();
    DM_S_ClearPostedMessages();
  }

  // Writes under protection at the given moment: runs of random bytes of
  // the lengths given at random places of the volume.
  void WriteAt(uint32_t ms, const std::vector<uint32_t>& lengths, unsigned seed) {
    m_disks->SetContinuousClockMs(ms);
    std::mt19937 rng(seed);
    for (uint32_t n : lengths) {
      std::vector<uint8_t> data(n * 512);
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      const QWORD at = rng() % (kSectors - n);
      ASSERT_TRUE(m_disks->ContinuousWrite(kFirst + at, data.data(), n));
    }
  }
  // The continuous job's state (0 when it is not live).
  static DWORD StateOf(DWORD dwJob) {
    CONT_JOB_def j{};
    return CONT_JOB_S_GetContinuousJobClone(dwJob, &j, 1) ? j.dwState : 0;
  }
  // The records are all written into the job's pairs.
  void Settle() {
    ASSERT_TRUE(m_disks->WaitNoKeptRecords(kWait)) << m_disks->KeptRecords() << " records kept";
    ASSERT_EQ(1, SCS_S_WaitIdle(kWait));
  }
  // The agent's volume as it is now.
  std::string Volume(const std::string& name) {
    std::ifstream f(m_image, std::ios::binary);
    std::string s(kSectors * 512, '\0');
    f.seekg(static_cast<std::streamoff>(kFirst * 512));
    f.read(&s[0], s.size());
    const std::string path = root / name;
    WriteWholeFile(path, s);
    return path;
  }
  // A restore of the full as it was dwSeconds into its continuous data (and
  // then dwNextSeconds into the next job's, which a failed snapshot left:
  // the fields the job creation fills from the point's look-up), compared
  // with the image under cmp.
  void ExpectRestoreEquals(DWORD dwId, FS_VOLUME_INFO_def* dest, DWORD dwSeconds, DWORD dwNext, DWORD dwNextSeconds,
                           const std::string& image) {
    SCOPED_TRACE(testing::Message() << "restore " << dwId << " at " << dwSeconds << " s, next " << dwNext << " at "
                                    << dwNextSeconds << " s");
    JOB_RECORD_def* j = RestoreJob(dwId, kJob, dest);
    j->flContinuousSnapshot = 1;
    j->sMount.dwContPoint = CONT_JOB_Now();
    j->sMount.dwContSnapshotJob = kJob;
    j->sMount.dwContOffsetSeconds = dwSeconds;
    j->sMount.adwContValues[0] = dwNext;
    j->sMount.adwContValues[1] = dwNextSeconds;
    Activate(j);
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmount);
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0));
    ASSERT_TRUE(WaitFor(
        [dwId] {
          std::lock_guard<std::mutex> g(g_lock);
          return std::find(g_finished.begin(), g_finished.end(), dwId) != g_finished.end();
        },
        60000));
    DM_S_Stop();  // "tDM" is done with the job before it is looked at
    EXPECT_EQ(JOB_STATE_COMPLETED, Ld(j->eState));
    const std::string restored = root / "restored.img";
    WriteWholeFile(restored, ReadWholeFile(Image()).substr(kDestination * 512, kSectors * 512));
    int status = -1;
    EXPECT_EQ("", Run("cmp " + image + " " + restored + " 2>&1", &status));
    EXPECT_EQ(0, status);
    DM_S_ClearPostedMessages();
  }

  bool m_receiver = false;
};

TEST_F(CdpAgentTest, RestoresToPointsOfAnAgentsContinuousDataEqualTheVolumeAtThoseMoments) {
  StartAgent();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Rebuilt());
  FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
  ASSERT_NE(nullptr, info);
  const DWORD volume = info->dwVolumeSignature;
  Full(info);
  if (HasFatalFailure()) return;

  // The agent's data connection made again with a short idle time: it must
  // outlive it while the agent's continuous job runs.
  DAS_sSettings.dwIdleTimeoutMs = 300;
  ASSERT_TRUE(m_disks->Connect(m_dasPort));

  // After the snapshot job finished: writes at 1 s (T1) and 4 s (T2) of its
  // continuous job, with a pause past the channel's idle time between them.
  m_disks->StartContinuous(kJob, m_signature);
  WriteAt(1000, {1, 16, 31, 8}, 1);
  Settle();
  const std::string t1 = Volume("t1.img");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(m_disks->Connected()) << "the idle close took the connection of a protected agent";
  WriteAt(4000, {31, 2, 64}, 2);
  Settle();
  const std::string t2 = Volume("t2.img");
  EXPECT_EQ(m_disks->ContinuousHeadersSent(), m_disks->ContinuousDataSent());  // an agent's disk: 277 for each

  // The agent ends the job: its idle connection goes. The next continuous
  // job records writes at 1 s over a new connection, as an agent makes one
  // when it has records to send.
  ASSERT_TRUE(m_disks->EndContinuous(true));
  ASSERT_TRUE(WaitFor([] { return StateOf(kJob) != CONT_JOB_STATE_RUNNING; }, kWait));
  EXPECT_TRUE(m_disks->WaitClosed(5000));
  ASSERT_TRUE(m_disks->Connect(m_dasPort));
  ASSERT_EQ(1, CONT_JOB_S_Add(kNextJob, CONT_JOB_Now(), -1, volume));
  m_disks->StartContinuous(kNextJob, m_signature);
  WriteAt(1000, {4, 31}, 3);
  Settle();
  const std::string t3 = Volume("t3.img");
  ASSERT_TRUE(m_disks->EndContinuous(false));
  ASSERT_TRUE(WaitFor([] { return StateOf(kNextJob) != CONT_JOB_STATE_RUNNING; }, kWait));
  // With no continuous job left the idle connection goes.
  EXPECT_TRUE(m_disks->WaitClosed(5000));

  FS_VOLUME_INFO_def* dest = Destination(kSectors);
  ASSERT_NE(nullptr, dest);
  ExpectRestoreEquals(301, dest, 2, 0, 0, t1);
  ExpectRestoreEquals(302, dest, 5, 0, 0, t2);
  ExpectRestoreEquals(303, dest, 60, kNextJob, 2, t3);
}

}  // namespace
