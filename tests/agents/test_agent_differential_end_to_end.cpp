// Differential snapshots of a test agent's disk end to end: the agent on
// 127.0.0.2 serves a 512 MiB disk image with one FAT16 volume (mkfs.fat,
// OEM name "MSDOS5.0") over the disk data channel, answers copy-on-write
// control and block-signature requests (0x7500, the CRC of each live block
// as the server computes it). After a full, the agent changes 1 % of the
// blocks and a differential runs: the agent is asked for the signature of
// every used block, only the changed blocks travel, the job's tables point
// into the full's files for every other block, and the snapshot reads back
// equal to the changed volume.
#include "AgentDiskFixture.h"
#include "AgentVolumeFixture.h"
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "TestAgentScripts.h"
#include "datamover/Fat16ImageDisk.h"
#include "datamover/RestoreFixture.h"
#include "datamover/ScheduledPolicy.h"
#include "datamover/SnapshotChecks.h"

#include "agents/DAS.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "datamover/DmDifferential.h"
#include "datamover/DmSnapshot.h"
#include "foundation/Bitmap.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SignatureList.h"
#include "jobs/JobFinish.h"
#include "jobs/JobFixture.h"
#include "jobs/JobMount.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrSchedule.h"
#include "manager/MgrScheduler.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

using namespace datamover_test;

namespace {

constexpr QWORD kFirst = 2048;
constexpr QWORD kDiskSectors = 1048576;                   // 512 MiB
constexpr QWORD kSectors = kDiskSectors - kFirst - 2048;  // the volume, ending 1 MiB before the disk
// A small disk for the cases that need only a few blocks.
constexpr QWORD kSmallDiskSectors = 32768;  // 16 MiB
// Two megablocks' worth, for the tests that run four jobs: the base's blocks
// lie in two data files, and each job asks about ten thousand blocks (at
// 512 MiB four such jobs outrun their time under the sanitizers).
constexpr QWORD kMediumDiskSectors = 327680;  // 160 MiB
constexpr int kWait = 10000;

std::atomic<int> g_postScripts{0};
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}

// A look at a job's comparison from "tDM" itself, where it is kept, and a
// change of the job's agents made there.
std::atomic<JOB_RECORD_def*> g_probed{nullptr};
std::atomic<int> g_probes{0};
std::atomic<int> g_probeItems{-1};
std::atomic<long> g_probeWaiting{-1};
// An agent put first in the job's agents (so that the batches go to it) or
// taken out again: 0 nothing.
std::atomic<DWORD> g_probeFirstAgent{0};
std::atomic<bool> g_probeTakeFirst{false};
int Probe(DM_MESSAGE_def*) {
  if (JOB_RECORD_def* j = g_probed.load()) {
    g_probeItems = static_cast<int>(DM_S_DifferentialItemsOf(j));
    if (Ld(j->eState) == JOB_STATE_RUNNING) g_probeWaiting = j->sDataMoverA.dwBlocksWaitingForCompare;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (const DWORD agent = g_probeFirstAgent.exchange(0)) {
      auto* a = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
      memset(a, 0, sizeof *a);
      a->dwAgentID = agent;
      InsertHeadList(&j->sAgentsList, &a->sListEntry);
    }
    if (g_probeTakeFirst.exchange(false)) MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&j->sAgentsList));
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  ++g_probes;
  return 1;
}

class AgentDifferentialTest : public AgentVolumeTest {
 public:
  // The agent also answers signature requests.
  void AddResponders() override { m_signatures = std::make_unique<qvpeer::SignatureResponder>(*m_link, *m_disks); }
  void ResetResponders() override { m_signatures.reset(); }
  // The agent's disk: the 512 MiB one, or a disk of that many sectors.
  void MakeDisk(QWORD qwDiskSectors = kDiskSectors) {
    m_diskSectors = qwDiskSectors;
    m_sectors = qwDiskSectors - kFirst - 2048;
    m_image = root / "agentdisk.img";
    ASSERT_EQ(0, MakeFat16ImageDisk(m_image, kFirst, m_sectors, m_diskSectors));
    ASSERT_EQ(0, WriteNumberedBlocks(m_image, kFirst, m_sectors));
  }
  QWORD Blocks() const { return (m_sectors + 31) / 32; }
  void StartAgent() { StartTestAgent("127.0.0.2", m_diskSectors, kFirst, m_sectors, {"E:"}); }
  // Runs snapshot dwJob of the agent's volume to its post-script step, stops
  // copy-on-write on the agent and finishes the job into the history.
  void Run(DWORD dwJob, INT iSubType, DWORD dwBase, bool flStoredSignatures = false) {
    Start(dwJob, iSubType, dwBase, flStoredSignatures);
    if (HasFatalFailure()) return;
    Complete();
  }
  void Start(DWORD dwJob, INT iSubType, DWORD dwBase, bool flStoredSignatures = false) {
    ASSERT_TRUE(Rebuilt());
    if (!m_cuts.empty()) SplitVolume();
    if (m_beforeStart) m_beforeStart();
    FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
    ASSERT_NE(nullptr, info);
    g_postScripts = 0;
    job = SnapshotOfVolume(dwJob, info, m_sectors, iSubType, iSubType == JOB_SUB_TYPE_INCREMENTAL ? dwBase : 0);
    job->dwBaseDifferentialJob = dwBase;
    job->flUseSignaturesFromFiles = flStoredSignatures ? 1 : 0;
    ASSERT_NE(nullptr, AddTestJobAgent(job, m_agentId));
    Activate(job);
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
  }
  // The volume's partition cut at these sectors of the volume into pieces
  // that follow each other on the disk, each a partition of its own: the
  // data stay where they are, and a block over a cut maps to two or three
  // extents of the agent's disk, as a spanned volume's block does.
  void SplitVolume() {
    VM_S_SuspendUpdate();
    M_SemaphoreTake(VM_hDBProtectionSemaphore);
    VMDB_PARTITION* p = nullptr;
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList && !p; e = e->Flink) {
      auto* q = reinterpret_cast<VMDB_PARTITION*>(e);
      if (q->qwStart == kFirst && q->psComponent && q->psDisk && q->psDisk->pPhysicalDisk &&
          VMDB_IS_AGENT_DISK_NUMBER(q->psDisk->pPhysicalDisk->uiPhysicalDiskNumber))
        p = q;
    }
    if (p) {
      const QWORD size = p->qwSize;
      p->qwSize = m_cuts.front();
      for (size_t i = 0; i < m_cuts.size(); ++i) {
        const QWORD end = i + 1 < m_cuts.size() ? m_cuts[i + 1] : size;
        vmdb_build::Partition(p->psComponent, p->psDisk, kFirst + m_cuts[i], end - m_cuts[i], m_cuts[i]);
      }
    }
    M_SemaphoreGive(VM_hDBProtectionSemaphore);
    VM_S_ResumeUpdate();
    ASSERT_NE(nullptr, p);
  }
  // The physical extents of a block of the volume.
  std::vector<std::pair<QWORD, QWORD>> ExtentsOf(QWORD qwBlock) {
    FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
    VM_PHYSICAL_PARTITION_def* list = nullptr;
    std::vector<std::pair<QWORD, QWORD>> out;
    if (!info || !VM_S_GetPhysicalSectorsFromLogicalSectors(info->psVMDBVolume, qwBlock * 32, 32, &list)) return out;
    for (VM_PHYSICAL_PARTITION_def* x = list; x; x = x->psNext) out.push_back({x->qwStartSector, x->qwLength});
    VM_S_FreeExtents(list);
    return out;
  }
  // Runs the probe on "tDM" once for the job.
  void ProbeJob() {
    g_probed = job;
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, Probe);
    const int before = g_probes.load();
    ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0));
    ASSERT_TRUE(WaitFor([&] { return g_probes.load() > before; }, kWait));
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr);
    g_probed = nullptr;
  }
  // Waits for the started job's post-script step, stops copy-on-write on the
  // agent and finishes the job into the history.
  void Complete() {
    const bool done = WaitFor([] { return g_postScripts.load() != 0; }, 300000);
    std::string events;
    for (const std::string& e : TestJobEvents(job)) events += e + "\n";
    // (The comparison's counters and lists belong to "tDM" while the job runs:
    // the trace has them.)
    ASSERT_TRUE(done) << "state " << Ld(job->eState) << " read " << Ld(job->dwTotalNumberOfBlocksRead)
                      << " last command " << DM_S_GetLastCommand(job) << "\n"
                      << events;
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(job->eState)) << events;
    EXPECT_EQ(0u, DM_S_DifferentialItemsOf(job));
    read = job->dwTotalNumberOfBlocksRead;
    const size_t before = m_cow->Log().size();
    MGR_ACTION_ITEM_def policy{};
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_EQ(1, MGR_PostStopCow(job, &policy));
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_TRUE(m_cow->WaitLog(before + 1, kWait));
    JOB_RECORD_def* j = job;
    job = nullptr;
    while (!IsListEmpty(&j->sAgentsList)) MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&j->sAgentsList));
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }
  // The agent rewrites these blocks with random bytes and notes them.
  void Change(const std::set<QWORD>& blocks, std::mt19937& rng) {
    std::vector<uint8_t> data(16384);
    for (QWORD b : blocks) {
      for (uint8_t& x : data) x = static_cast<uint8_t>(rng());
      ASSERT_TRUE(m_disks->WriteImage(m_signature, kFirst + b * 32, data.data(), 32));
    }
  }
  // The blocks the agent was asked about, from the first request on: each
  // non-empty entry's block; the batches' sizes.
  std::vector<uint32_t> AskedBlocks(size_t from, std::vector<size_t>* pSizes) {
    std::vector<uint32_t> out;
    const std::vector<qvpeer::PeerSignatureRequest> requests = m_signatures->Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      size_t n = 0;
      for (const qvpeer::PeerSignatureEntry& e : requests[i].entries) {
        if (e.block == 0xFFFFFFFEu || (e.block == 0 && e.disk == 0 && e.sectors == 0)) break;
        EXPECT_EQ(m_signature, e.disk);
        EXPECT_EQ(32u, e.sectors + e.secondSectors);
        out.push_back(e.block);
        ++n;
      }
      if (pSizes) pSizes->push_back(n);
    }
    return out;
  }
  // The agent rewrites these blocks after job dwAfterJob and notes them in
  // its change bitmap, as an incremental asks for it.
  void ChangeNoted(DWORD dwAfterJob, const std::set<QWORD>& blocks, std::mt19937& rng) {
    m_marks->EndJob(dwAfterJob);
    Change(blocks, rng);
    for (QWORD b : blocks) m_marks->NoteWrite((kFirst + b * 32) / 32);
  }
  std::string Dump(DWORD dwJob) { return DumpBlockMap(RepositoryRoot(), dwJob); }
  std::string Check(const std::string& dumps, DWORD dwJob, int* pStatus) {
    return CheckSnapshot(dumps, m_image, kFirst, m_sectors, RepositoryRoot(), dwJob, pStatus);
  }
  void ExpectReadBackEqual(DWORD dwJob) {
    const std::string out = root / ("readback" + std::to_string(dwJob));
    datamover_test::ExpectReadBackEqual(dwJob, out, m_image, kFirst, m_sectors);
    std::remove(out.c_str());
  }

  QWORD m_diskSectors = kDiskSectors, m_sectors = kSectors;
  std::vector<QWORD> m_cuts;  // sectors of the volume where SplitVolume cuts its partition
  std::function<void()> m_beforeStart;  // run by Start once the volumes are read
  std::unique_ptr<qvpeer::SignatureResponder> m_signatures;
  DWORD read = 0;
};

TEST_F(AgentDifferentialTest, ADifferentialAfterAFullReadsOnlyTheBlocksTheAgentChanged) {
  MakeDisk(kMediumDiskSectors);
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  const QWORD blocks = Blocks();

  Run(1, JOB_SUB_TYPE_FULL, 0);
  ASSERT_EQ(blocks, read);
  EXPECT_TRUE(m_signatures->Requests().empty());

  // 1 % of the blocks change.
  std::mt19937 rng(57);
  std::set<QWORD> changed;
  while (changed.size() < blocks / 100) changed.insert(rng() % blocks);
  Change(changed, rng);

  // The differential: every used block is asked about once, twenty a
  // request but the last; only the changed blocks are read.
  Run(2, JOB_SUB_TYPE_DIFFERENTIAL, 1);
  EXPECT_EQ(changed.size(), read);
  std::vector<size_t> sizes;
  std::vector<uint32_t> asked = AskedBlocks(0, &sizes);
  EXPECT_EQ(blocks, asked.size());
  EXPECT_EQ(blocks, std::set<uint32_t>(asked.begin(), asked.end()).size());
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(20u, sizes[i]) << i;
  EXPECT_EQ(blocks % 20 ? blocks % 20 : 20, sizes.back());
  int status = -1;
  std::string out = Check(Dump(2) + "," + Dump(1), 2, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob 1 blocks " + std::to_string(blocks - changed.size()) + "\njob 2 blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectReadBackEqual(2);

  // Nothing changed: the job ends without reading a block.
  size_t mark = m_signatures->Requests().size();
  Run(3, JOB_SUB_TYPE_DIFFERENTIAL, 2);
  EXPECT_EQ(0u, read);
  EXPECT_EQ(blocks, AskedBlocks(mark, nullptr).size());
  ExpectReadBackEqual(3);

  // The agent reports one unchanged block with a wrong signature and cannot
  // read another (status 0): both are copied beside the changed ones, taking
  // the stored signatures from the tables.
  std::set<QWORD> more;
  while (more.size() < 20) more.insert(rng() % blocks);
  Change(more, rng);
  QWORD mismatch = 0, failed = 0;
  for (QWORD b = 0; b < blocks; ++b)
    if (!more.count(b)) {
      if (!mismatch) mismatch = b;
      else if (!failed) failed = b;
    }
  m_signatures->SetMismatch(static_cast<uint32_t>(mismatch));
  m_signatures->SetFailed(static_cast<uint32_t>(failed));
  Run(4, JOB_SUB_TYPE_DIFFERENTIAL, 3, true);
  EXPECT_EQ(more.size() + 2, read);
  ExpectReadBackEqual(4);
}

// A block over two extents of the agent's disk is asked about with both in
// its entry, and one over three is read by the server itself; each is
// compared with its stored copy, kept when equal and read (over its
// extents) when changed.
TEST_F(AgentDifferentialTest, BlocksOverTwoAndThreeExtentsAreComparedAndReadRight) {
  MakeDisk(kSmallDiskSectors);
  // Block 10 is cut at 8 sectors and block 30 at 24 (two extents each);
  // blocks 20 and 40 at 8 and 24 (three extents each).
  m_cuts = {10 * 32 + 8, 20 * 32 + 8, 20 * 32 + 24, 30 * 32 + 24, 40 * 32 + 8, 40 * 32 + 24};
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  const QWORD blocks = Blocks();
  Run(1, JOB_SUB_TYPE_FULL, 0);
  ASSERT_EQ(blocks, read);
  ExpectReadBackEqual(1);
  ASSERT_EQ(2u, ExtentsOf(10).size());
  ASSERT_EQ(3u, ExtentsOf(20).size());

  // Blocks 30 and 40 change, 10 and 20 do not.
  std::mt19937 rng(5);
  const std::set<QWORD> changed = {30, 40, 100, 500};
  Change(changed, rng);
  Run(2, JOB_SUB_TYPE_DIFFERENTIAL, 1);
  EXPECT_EQ(changed.size(), read);
  const std::vector<uint32_t> asked = AskedBlocks(0, nullptr);
  EXPECT_EQ(blocks - 2, asked.size());
  const std::set<uint32_t> askedSet(asked.begin(), asked.end());
  EXPECT_EQ(0u, askedSet.count(20));
  EXPECT_EQ(0u, askedSet.count(40));
  // The entries of the two-extent blocks carry both pieces.
  for (QWORD b : {10u, 30u}) {
    SCOPED_TRACE(b);
    const auto pieces = ExtentsOf(b);
    ASSERT_EQ(2u, pieces.size());
    int seen = 0;
    for (const qvpeer::PeerSignatureRequest& r : m_signatures->Requests())
      for (const qvpeer::PeerSignatureEntry& e : r.entries)
        if (e.block == b && e.sectors) {
          ++seen;
          EXPECT_EQ(m_signature, e.disk);
          EXPECT_EQ(pieces[0], std::make_pair(QWORD{e.start}, QWORD{e.sectors}));
          EXPECT_EQ(m_signature, e.secondDisk);
          EXPECT_EQ(pieces[1], std::make_pair(QWORD{e.secondStart}, QWORD{e.secondSectors}));
        }
    EXPECT_EQ(1, seen);
  }
  int status = -1;
  const std::string out = Check(Dump(2) + "," + Dump(1), 2, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob 1 blocks " + std::to_string(blocks - changed.size()) + "\njob 2 blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectReadBackEqual(2);
}

// The agent's link drops while a differential asks it for signatures: no
// batch can be sent to it any more, the batches it held are never answered,
// and its disks are gone. The job ends as failed (it neither waits for
// ever nor reports success) and leaves no block under comparison.
TEST_F(AgentDifferentialTest, ADifferentialWhoseAgentIsLostEndsFailedWithNothingLeftUnderComparison) {
  MakeDisk(kSmallDiskSectors);
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  const QWORD blocks = Blocks();
  Run(1, JOB_SUB_TYPE_FULL, 0);
  ASSERT_EQ(blocks, read);

  std::mt19937 rng(77);
  Change({3, 64, 300, 700}, rng);
  m_signatures->Hold(true);
  Start(2, JOB_SUB_TYPE_DIFFERENTIAL, 1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(m_signatures->WaitRequests(1, 60000));
  m_link->Close();
  ASSERT_TRUE(WaitFor([this] { return AGI_S_IsAgentConnected(m_agentId) != 1; }, kWait));
  ASSERT_TRUE(WaitFor(
      [this] {
        const DWORD state = Ld(job->eState);
        return state != JOB_STATE_RUNNING && state != JOB_STATE_ABORTING;
      },
      120000))
      << "state " << Ld(job->eState);
  EXPECT_NE(JOB_STATE_COMPLETED, Ld(job->eState));
  // (The failed job's end posts its post-script too; whether "tDM" takes it
  // before the abort releases the job's record is a matter of timing, so the
  // post-scripts are not counted here.)
  // Looked at from "tDM", where the lists live: nothing is left in them.
  ProbeJob();
  EXPECT_EQ(0, g_probeItems.load());
}

// The batches go to an agent that is known but no longer connected (put
// first among the job's agents once copy-on-write runs): their sends fail,
// their blocks are copied, and the job completes with every block right.
TEST_F(AgentDifferentialTest, BatchesWhoseSendFailsAreCopiedAndTheJobCompletes) {
  MakeDisk(kSmallDiskSectors);
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  // A second agent says hello and leaves; the registry keeps its record.
  const std::string gone = "127.0.0.3";
  std::unique_ptr<qvpeer::TestAgent> other = TestAgentLinkAt(gone, false);
  ASSERT_TRUE(other->Connect(m_port));
  ASSERT_TRUE(other->WaitServerHello(5000));
  DWORD goneId = 0;
  ASSERT_TRUE(WaitFor([&] { return (goneId = AGI_S_GetAgentIDByAddress(AddressWord(gone))) != 0; }, kWait));
  other->Close();
  ASSERT_TRUE(WaitFor([&] { return AGI_S_IsAgentConnected(goneId) != 1; }, kWait));
  const QWORD blocks = Blocks();
  Run(1, JOB_SUB_TYPE_FULL, 0);
  ASSERT_EQ(blocks, read);

  std::mt19937 rng(77);
  const std::set<QWORD> changed = {3, 64, 300, 700};
  Change(changed, rng);
  // The job's first read of the volume (its map's) waits until the gone
  // agent is put first among the job's agents, and the last block's read
  // until it is taken out again.
  const uint64_t last = kFirst + (blocks - 1) * 32;
  m_beforeStart = [&] {
    m_disks->HoldReads(m_signature, kFirst, static_cast<uint32_t>(m_sectors));
    m_disks->HoldReads(m_signature, last, 32);
  };
  const size_t commands = m_cow->Log().size();
  Start(2, JOB_SUB_TYPE_DIFFERENTIAL, 1);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(m_disks->WaitHeld(m_signature, kFirst, static_cast<uint32_t>(m_sectors), 60000));
  ASSERT_GT(m_cow->Log().size(), commands) << "copy-on-write is not started before the map is read";
  g_probeFirstAgent = goneId;
  ProbeJob();
  ASSERT_FALSE(HasFatalFailure());
  m_beforeStart = nullptr;
  EXPECT_EQ(1u, m_disks->ReleaseHeld(m_signature, kFirst, static_cast<uint32_t>(m_sectors)));
  bool settled = false;
  for (int i = 0; i < 600 && !settled; ++i) {
    ProbeJob();
    ASSERT_FALSE(HasFatalFailure());
    settled = g_probeWaiting.load() == 0;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(settled) << "waiting " << g_probeWaiting.load();
  g_probeTakeFirst = true;
  ProbeJob();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(m_disks->WaitHeld(m_signature, last, 32, 60000));
  EXPECT_EQ(1u, m_disks->ReleaseHeld(m_signature, last, 32));
  Complete();
  ASSERT_FALSE(HasFatalFailure());
  // The blocks the agent was asked about were compared (the changed ones
  // among them read); every other block was copied.
  std::set<QWORD> asked;
  for (const qvpeer::PeerSignatureRequest& r : m_signatures->Requests())
    for (const qvpeer::PeerSignatureEntry& e : r.entries)
      if (e.sectors) asked.insert(e.block);
  EXPECT_LT(asked.size(), blocks);
  size_t changedAsked = 0;
  for (QWORD b : changed) changedAsked += asked.count(b);
  EXPECT_EQ(blocks - asked.size() + changedAsked, read) << "asked " << asked.size();
  ExpectReadBackEqual(2);
}

// A chain of a full, an incremental and a differential over the incremental:
// the differential's base holds most of its blocks in the full's files, and
// the job still compares every used block and reads only the changed ones.
TEST_F(AgentDifferentialTest, ADifferentialOverAnIncrementalComparesTheBlocksTheFullStores) {
  MakeDisk(kMediumDiskSectors);
  StartAgent();
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  const QWORD blocks = Blocks();
  std::mt19937 rng(91);
  Run(1, JOB_SUB_TYPE_FULL, 0);
  ASSERT_EQ(blocks, read);

  std::set<QWORD> first;
  while (first.size() < blocks / 100) first.insert(rng() % blocks);
  ChangeNoted(1, first, rng);
  Run(2, JOB_SUB_TYPE_INCREMENTAL, 1);
  ASSERT_EQ(first.size(), read);

  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored signatures" : "stored copies read back");
    const DWORD id = stored ? 4 : 3;
    std::set<QWORD> second;
    while (second.size() < blocks / 100) second.insert(rng() % blocks);
    ChangeNoted(id - 1, second, rng);
    const size_t mark = m_signatures->Requests().size();
    Run(id, JOB_SUB_TYPE_DIFFERENTIAL, id - 1, stored);
    EXPECT_EQ(second.size(), read);
    EXPECT_EQ(blocks, AskedBlocks(mark, nullptr).size());
    ExpectReadBackEqual(id);
  }
}

using scheduled_test::g_shiftMs;
using scheduled_test::ScheduleClock;

// A policy over the agent's volume with a full and a differential schedule,
// each made due by the test; the scheduler's walk of due schedules
// ("tJobSched") creates the jobs, whose scripts the agent answers, and "tDM"
// runs them to their end in the history.
class ScheduledAgentDifferentialTest : public AgentDifferentialTest {
 public:
  void SetUp() override {
    AgentDifferentialTest::SetUp();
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
    DM_S_Stop();
    m_scripts.reset();
    plan.Unlink();
    AgentDifferentialTest::TearDown();
    JOB_MOUNT_S_Stop();
    plan.Free();
    jobs_test::StopCustomerLog();
    if (clockStarted) DATE_S_SetNowSource(nullptr);
  }
  // The policy and its group with the agent's volume; beside its full and
  // incremental schedules a differential one, none due yet.
  MGR_JOB* MakePolicy(DWORD dwSignature) {
    char volume[128];
    snprintf(volume, sizeof volume, "Signature %x on agent2 VolLetter DATA", dwSignature);
    plan.Make(dwSignature, volume, "Agents", "Nightly agents");
    auto* s = new MGR_JOB{};
    s->iID = 8;
    s->dwType = MGR_JOB_TYPE_DIFFERENTIAL;
    s->dwNextActivationTime = MGR_NO_TIME;
    snprintf(s->szName, sizeof s->szName, "Schedule8");
    InitializeHeadList(&s->sSchedulingPoints);
    auto* id = new MGR_ACTION_ITEM_ID{};
    id->iID = s->iID;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    plan.schedules.push_back(s);
    InsertTailList(&plan.policy->sJobIDs, &id->sLink);
    InsertTailList(&MGR_sJobsList, &s->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return s;
  }
  // The policy waits for its next due schedule (its last run has ended).
  bool PolicyScheduled() {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool scheduled = plan.policy->dwState == MGR_ACTION_ITEM_STATE_SCHEDUALED;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return scheduled;
  }
  static bool IsActive(DWORD dwJob) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool active = JOB_S_GetActiveJobByID(dwJob) != nullptr;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return active;
  }
  // The job's state and events while it runs, for a failure's message.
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
  // Waits until the job has left the active jobs (generous: under a
  // sanitizer on a loaded machine a job takes minutes).
  static bool Finished(DWORD dwJob) { return WaitFor([dwJob] { return !IsActive(dwJob); }, 300000); }

  ScheduledPolicy plan;
  bool clockStarted = false;
  std::unique_ptr<qvpeer::ScriptResponder> m_scripts;
};

// A due full and, after the agent changed 1 % of the blocks, a due
// differential: the differential asks the agent about every used block in
// batches of twenty, stores only the changed blocks in its own files, keeps
// the full's copy of every other one, and reads back equal to the changed
// volume.
TEST_F(ScheduledAgentDifferentialTest, ADueDifferentialAfterADueFullCopiesOnlyTheChangedBlocks) {
  MakeDisk();
  StartAgent();
  m_scripts = std::make_unique<qvpeer::ScriptResponder>(*m_link);
  m_scripts->SetAnswer("LT_SCRIPT", {0, "snapshot volume path : E:\r\n"});
  ASSERT_TRUE(Rebuilt());
  FS_VOLUME_INFO_def* info = AgentVolumeAt(kFirst);
  ASSERT_NE(nullptr, info);
  MGR_JOB* differential = MakePolicy(info->dwVolumeSignature);
  ASSERT_EQ(1, DM_S_Init());
  const QWORD blocks = Blocks();

  const DWORD full = plan.RunDue(plan.schedules[0]);
  ASSERT_NE(0u, full);
  ASSERT_TRUE(Finished(full)) << EventsOf(full);
  ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(full, "State"));
  EXPECT_TRUE(m_signatures->Requests().empty());

  std::mt19937 rng(29);
  std::set<QWORD> changed;
  while (changed.size() < blocks / 100) changed.insert(rng() % blocks);
  Change(changed, rng);

  // The policy's run ends after its job left the active jobs.
  ASSERT_TRUE(WaitFor([this] { return PolicyScheduled(); }, 60000));
  g_shiftMs += 86400000;
  const DWORD diff = plan.RunDue(differential);
  ASSERT_NE(0u, diff);
  ASSERT_TRUE(Finished(diff)) << EventsOf(diff);
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(diff, "State"));
  std::vector<size_t> sizes;
  const std::vector<uint32_t> asked = AskedBlocks(0, &sizes);
  EXPECT_EQ(blocks, asked.size());
  EXPECT_EQ(blocks, std::set<uint32_t>(asked.begin(), asked.end()).size());
  ASSERT_FALSE(sizes.empty());
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(20u, sizes[i]) << i;
  int status = -1;
  const std::string out = Check(Dump(diff) + "," + Dump(full), diff, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob " + std::to_string(full) + " blocks " +
                std::to_string(blocks - changed.size()) + "\njob " + std::to_string(diff) + " blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectReadBackEqual(diff);
}


}  // namespace
