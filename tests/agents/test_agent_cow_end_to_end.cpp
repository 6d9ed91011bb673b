// Full snapshots of a test agent's FAT16 volume with regular copy-on-write,
// end to end: the agent serves a disk image made by sfdisk and mkfs.fat over
// the disk data channel, answers the monitor-control commands, and reports
// every write it makes into the image during the snapshot with notifications
// (one part or several, per-sector CRC-32 of old and new contents), sending
// its preserved sectors when the server accepts them. "tDM" reads the volume,
// "tCOWSync" patches the blocks that changed, and the snapshot read back
// through the snapshot-volume cache is compared with the image as it was when
// copy-on-write started. Also: the comparison of two fulls of the agent's
// volume.
#include "AgentCowFixture.h"
#include "AgentDiskFixture.h"
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentCowNotify.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "datamover/Fat16ImageDisk.h"
#include "datamover/RestoreFixture.h"
#include "datamover/SnapshotChecks.h"

#include "agents/DAS.h"
#include "cow/CowSync.h"
#include "datamover/DmUtil.h"
#include "foundation/Bitmap.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SignatureList.h"
#include "jobs/JobFinish.h"
#include "manager/MgrCyclic.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace datamover_test;

namespace {

// kAgentDisk is the label id MakeFat16ImageDisk writes.
class AgentCowEndToEndTest : public AgentCowTest {
 public:
  // An agent "localhost" with one disk whose table holds a FAT16 partition
  // of n sectors at 2048 (data area patterned from 4 MiB on), discovered,
  // its data connection made; it answers copy-on-write control and reports
  // its writes during a snapshot.
  void StartAgent(QWORD qwSectors) {
    m_sectors = qwSectors;
    m_image = root / "agentdisk.img";
    ASSERT_EQ(0, MakeFat16ImageDisk(m_image, kFirst, qwSectors, kFirst + qwSectors + 2048));
    ASSERT_EQ(0, WriteNumberedBlocks(m_image, kFirst, qwSectors));
    ASSERT_NO_FATAL_FAILURE(AgentCowTest::StartAgent(kFirst + qwSectors + 2048, false));
  }

  // Starts full snapshot dwJob of the agent's volume, the agent one of its
  // agents.
  JOB_RECORD_def* StartFull(DWORD dwJob) {
    s_postScripts = 0;
    JOB_RECORD_def* j = SnapshotOfVolume(dwJob, m_volume, m_sectors);
    EXPECT_NE(nullptr, AddTestJobAgent(j, m_agentId));
    Activate(j);
    EXPECT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    return j;
  }
  // Waits for the job to reach its post-script, then finishes it as the
  // post-script's reply would (block map flushed, recorded in the history).
  void Finish(JOB_RECORD_def* j, int ms = 300000) {
    const bool done = WaitFor([] { return s_postScripts.load() > 0; }, ms);
    ASSERT_TRUE(done) << "state " << Ld(j->eState) << " read " << Ld(j->dwTotalNumberOfBlocksRead) << " of "
                      << (j->psVolumeMap ? j->psVolumeMap->dwNumberOfValidBlocks : 0) << " last command "
                      << DM_S_GetLastCommand(j);
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(j->eState)) << Events(j);
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }
  static std::string Events(JOB_RECORD_def* j) {
    std::string out;
    for (const std::string& e : TestJobEvents(j)) out += e + "\n";
    return out;
  }
  // The finished snapshot read through the snapshot-volume cache into a
  // file; its path.
  std::string ReadBack(DWORD dwJob) {
    const std::string out = root / ("readback" + std::to_string(dwJob));
    EXPECT_TRUE(ReadBackSnapshot(dwJob, m_sectors, out));
    return out;
  }
  // cmp's output comparing a read-back volume with the partition in a disk
  // image (empty when equal), its status through *pStatus.
  std::string Cmp(const std::string& volume, const std::string& disk, int* pStatus) {
    return CmpVolume(volume, disk, kFirst, m_sectors, pStatus);
  }

  QWORD m_sectors = 0;

  // A copy of the agent's disk image as it is now; its path.
  std::string CopyOfImage() {
    const std::string copy = root / "atstart.img";
    std::filesystem::copy_file(m_image, copy);
    return copy;
  }
  // Snapshot dwJob read back equals the partition in the image copy, and
  // differs from the agent's image as it is now.
  void ExpectSnapshotEqualsCopyNotImage(DWORD dwJob, const std::string& copy) {
    int status = -1;
    const std::string readBack = ReadBack(dwJob);
    const std::string diff = Cmp(readBack, copy, &status);
    EXPECT_EQ(0, status) << diff;
    Cmp(readBack, m_image, &status);
    EXPECT_EQ(1, status);
  }
  // The refines the agent received, in order.
  std::vector<qvpeer::PeerMonitorCommand> Refines() { return m_cow->Log(0x1003); }

  // Whether "tCOWSync" has a read of the job's 16 KB block at the logical
  // sector that has seen no check point yet and is ripe (its disk read
  // completed), looked at under the synchroniser's lock.
  static bool RipeUnseenRead(DWORD dwJob, QWORD qwLogical) {
    bool found = false;
    M_SemaphoreTake(hCowJobListsSemaphore);
    if (COW_JOB_def* job = FindMatchingJobInList(dwJob))
      for (LIST_ENTRY* v = job->sNewCOWDataList.Flink; v != &job->sNewCOWDataList; v = v->Flink) {
        COW_VOLUME_def* volume = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
        for (LIST_ENTRY* d = volume->sCOWData.Flink; d != &volume->sCOWData; d = d->Flink) {
          const COW_DATA* r = CONTAINING_RECORD(d, COW_DATA, sVolumeLink);
          if (r->qwStartSector == qwLogical && (r->eFlags & COW_FLAG_RIPE)) found = true;
        }
      }
    M_SemaphoreGive(hCowJobListsSemaphore);
    return found;
  }
  // The disk requests of the agent's disk that overlap the 16 KB block at
  // the physical sector.
  size_t RequestsOfBlock(QWORD qwSector) {
    size_t n = 0;
    for (const qvpeer::DiskRequest& r : m_disks->Requests())
      n += r.disk == m_reported && r.start < qwSector + 32 && qwSector < r.start + r.sectors;
    return n;
  }
};

// While the agent rewrites random sectors of its volume (some twice, each
// write reported in one to three parts), the snapshot equals the volume as
// it was when copy-on-write started. Once a refine released the first
// megablock's range, the agent's writes there are no longer reported, and
// the job completes while they go on. The agent's log: one acknowledge per
// notification; accepts name only sectors their write changed, and the first
// reported write of every changed sector is accepted; every notification is
// discarded in the end, so nothing stays preserved.
TEST_F(AgentCowEndToEndTest, SnapshotTakenWhileTheAgentWritesEqualsTheVolumeAtTheStartOfCopyOnWrite) {
  constexpr QWORD kSectors = 1048576;  // 512 MiB
  constexpr QWORD kMegablockSectors = 262144;
  StartAgent(kSectors);
  if (HasFatalFailure()) return;
  const std::string atStart = CopyOfImage();
  const size_t asked = m_disks->Requests().size();
  JOB_RECORD_def* j = StartFull(1);
  ASSERT_TRUE(m_peer->WaitSnapshot(kWait));
  // The writes begin once the server reads (counted at the agent: the job's
  // counters are the data mover's): some land behind its reads, some ahead
  // of them. Not in the first 4 MiB (the file system's tables).
  ASSERT_TRUE(m_disks->WaitRequests(asked + 512, 60000));
  qvpeer::CowWriterOptions w;
  w.first = kFirst + 8192;
  w.sectors = kSectors - 8192;
  w.writes = 300;
  w.maxSectors = 48;  // up to three 16 KB blocks
  w.maxParts = 3;
  w.repeatPercent = 20;
  w.bytesPerSecond = 2 << 20;  // about 2 s of writes, spread over the reads
  m_peer->StartWriter(w);
  ASSERT_TRUE(m_peer->WaitWriter(120000));
  const std::vector<qvpeer::CowWrite> writes = m_peer->Writes();
  ASSERT_EQ(300u, writes.size());
  // Writes into the first megablock once a refine released it, until the
  // job ends: none is reported.
  ASSERT_TRUE(WaitFor([&] { return !Refines().empty(); }, 120000));
  ASSERT_LE(kMegablockSectors, Refines().front().start);
  w.first = kFirst + 8192;
  w.sectors = kMegablockSectors - 8192;
  w.writes = 0;
  w.seed = 2;
  m_peer->StartWriter(w);
  Finish(j);
  m_peer->StopWriter();
  if (HasFatalFailure()) return;
  const std::vector<qvpeer::CowWrite> released = m_peer->Writes();
  EXPECT_LT(0u, released.size());
  for (const qvpeer::CowWrite& x : released) EXPECT_TRUE(x.reported.empty()) << x.sector;
  ExpectSnapshotEqualsCopyNotImage(1, atStart);
  // The released ranges grew; the last refine released everything.
  const std::vector<qvpeer::PeerMonitorCommand> all = Refines();
  for (size_t k = 1; k < all.size(); ++k) EXPECT_LE(all[k - 1].start, all[k].start);
  EXPECT_EQ(0u, all.back().length);

  // The agent's log.
  std::map<uint32_t, qvpeer::CowReported> byCow;
  std::map<uint64_t, uint32_t> firstWriter;  // sector -> COW ID of its first reported write
  for (const qvpeer::CowWrite& x : writes)
    for (const qvpeer::CowReported& r : x.reported) {
      byCow[r.cow] = r;
      for (uint64_t s = r.sector; s < r.sector + r.count; ++s) firstWriter.emplace(s, r.cow);
    }
  EXPECT_LT(0u, byCow.size());
  ASSERT_TRUE(WaitFor([&] { return m_peer->PreservedSectors() == 0; }, kWait)) << m_peer->PreservedSectors();
  std::map<uint32_t, int> acks, discards;
  std::set<uint64_t> accepted;  // first writes' sectors accepted
  for (const qvpeer::CowServerCommand& c : m_peer->Received()) {
    ASSERT_EQ(1u, byCow.count(c.cow)) << std::hex << c.cow;
    const qvpeer::CowReported& x = byCow[c.cow];
    if (c.kind == 0x110) ++acks[c.cow];
    if (c.kind == 0x300) ++discards[c.cow];
    if (c.kind != 0x200) continue;
    EXPECT_GE(c.start, x.sector) << std::hex << c.cow;
    EXPECT_LE(c.start + c.length, x.sector + x.count) << std::hex << c.cow;
    for (uint64_t s = c.start; s < c.start + c.length; ++s)
      if (firstWriter[s] == c.cow) accepted.insert(s);
  }
  for (const auto& [cow, x] : byCow) {
    EXPECT_EQ(1, acks[cow]) << std::hex << cow;
    EXPECT_LE(1, discards[cow]) << std::hex << cow;
  }
  EXPECT_EQ(firstWriter.size(), accepted.size());
}

// Two fulls of the unchanged volume compare as equal; a third taken after
// the agent changed 10 sectors (no snapshot running) differs from the first
// in exactly those sectors.
TEST_F(AgentCowEndToEndTest, FullsOfTheAgentsVolumeCompareEqualOrListTheTenChangedSectors) {
  constexpr QWORD kSectors = 131072;  // 64 MiB
  StartAgent(kSectors);
  if (HasFatalFailure()) return;
  for (DWORD id : {1u, 2u}) {
    Finish(StartFull(id));
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(1, DM_SNAPSHOT_JOB_Compare("JOB1,JOB2"));
  const auto report = [&](int a, int b) {
    return ReadWholeFile(data + "/comparisonJob" + std::to_string(a) + "ToJob" + std::to_string(b) + ".txt");
  };
  EXPECT_NE(std::string::npos, report(1, 2).find("COMPARISON of jobs 1 and 2 succeeded\n")) << report(1, 2);

  const std::vector<QWORD> changed = {9000, 9001, 9031, 9032, 20000, 40000, 65535, 65536, 100000, kSectors - 1};
  for (QWORD s : changed) {
    qvpeer::Bytes sector = m_peer->Sectors(kFirst + s, 1);
    ASSERT_EQ(512u, sector.size());
    sector[100] ^= 0xA5;
    ASSERT_TRUE(m_disks->WriteImage(m_reported, kFirst + s, sector.data(), 1));
  }
  Finish(StartFull(3));
  if (HasFatalFailure()) return;
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Compare("JOB1,JOB3"));
  const std::string r = report(1, 3);
  int listed = 0;
  for (size_t at = r.find(" is different \n"); at != std::string::npos; at = r.find(" is different \n", at + 1)) ++listed;
  EXPECT_EQ(10, listed) << r;
  for (QWORD s : changed)
    EXPECT_NE(std::string::npos, r.find("Sector " + std::to_string(s) + " is different \n")) << s;
  EXPECT_NE(std::string::npos, r.find("COMPARISON of jobs 1 and 3 failed\n"));
}

// Copy-on-write data for a block whose regular read is still in flight is
// put off by the data mover and written after the read's block. The agent
// holds the server's read of a block B in the fourth megablock and writes
// into B; the synchroniser's own read of B (a second request, not held)
// completes. It asks the agent for the preserved sectors only after three
// check points (one with each refine the agent answers) and an agent refine
// beyond the one of the data mover's when it completed; the data mover
// refines megablock after megablock, never past B's while B is read. So a
// read in each of the three megablocks before B's is held too, from before
// the write until the synchroniser's read of B has completed (before any
// check point: it ripens at once), then let go one at a time: three refines.
// The preserved sectors reach the data mover while B's read is held: put
// off. B's read is then answered with the image as it is then (the write in
// it), and the snapshot still equals the image from before the write: the
// deferred block came after the read's block and replaced it.
TEST_F(AgentCowEndToEndTest, CopyOnWriteDataForABlockUnderReadIsDeferredAndWrittenAfterTheRead) {
  constexpr QWORD kSectors = 1048576;  // 512 MiB: four megablocks
  constexpr QWORD kMegablock = 262144;  // sectors
  constexpr QWORD kBlockAt = 1000 * 32;  // a block's place in its megablock, past the file system's tables
  StartAgent(kSectors);
  if (HasFatalFailure()) return;
  const std::string atStart = CopyOfImage();
  const QWORD block = kFirst + 3 * kMegablock + kBlockAt;  // B, physical
  for (QWORD mb = 0; mb < 4; ++mb) m_disks->HoldReads(m_reported, kFirst + mb * kMegablock + kBlockAt, 32);
  const qvpeer::Bytes before = m_disks->ReadImage(m_reported, block, 32);
  ASSERT_EQ(16384u, before.size());

  JOB_RECORD_def* j = StartFull(1);
  ASSERT_TRUE(m_peer->WaitSnapshot(kWait));
  for (QWORD mb = 0; mb < 4; ++mb)
    ASSERT_TRUE(m_disks->WaitHeld(m_reported, kFirst + mb * kMegablock + kBlockAt, 32, 60000)) << mb;
  EXPECT_EQ(1u, RequestsOfBlock(block));
  ASSERT_EQ(0u, Refines().size());

  // Eight sectors of B rewritten, reported in two parts.
  qvpeer::Bytes data(8 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t cow = m_peer->Write(block + 4, data, 2);
  ASSERT_NE(0u, cow);
  ASSERT_TRUE(m_peer->WaitReceived(0x110, 1, kWait));
  ASSERT_TRUE(WaitFor([&] { return RequestsOfBlock(block) == 2; }, kWait)) << "no protected read of the block";
  ASSERT_TRUE(WaitFor([&] { return RipeUnseenRead(1, 3 * kMegablock + kBlockAt); }, kWait));

  // The first three megablocks complete one after the other.
  for (QWORD mb = 0; mb < 3; ++mb) {
    ASSERT_EQ(1u, m_disks->ReleaseHeld(m_reported, kFirst + mb * kMegablock + kBlockAt, 32)) << mb;
    ASSERT_TRUE(WaitFor([&] { return Refines().size() == mb + 1; }, 60000)) << mb;
  }
  // The read asks for the preserved sectors; they come while B's read is
  // held, and the data mover puts them off.
  ASSERT_TRUE(m_peer->WaitReceived(0x200, 1, 60000));
  ASSERT_TRUE(WaitFor([&] { return m_peer->DataSent().size() == 1; }, kWait));
  EXPECT_EQ(cow, m_peer->DataSent()[0]);
  const std::string deferred = "Re-sending a cow message";
  const std::string where = "to the DM on [3]/[1000]";
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& l : TraceLines())
          if (l.find(deferred) != std::string::npos && l.find(where) != std::string::npos) return true;
        return false;
      },
      60000))
      << "no deferral";
  EXPECT_EQ(2u, RequestsOfBlock(block));

  // B's read is answered with the block as it is now: the write in it.
  EXPECT_NE(before, m_disks->ReadImage(m_reported, block, 32));
  ASSERT_EQ(1u, m_disks->ReleaseHeld(m_reported, block, 32));
  Finish(j);
  if (HasFatalFailure()) return;
  ExpectSnapshotEqualsCopyNotImage(1, atStart);
  // The agent was told to drop what it kept.
  EXPECT_TRUE(WaitFor([&] { return m_peer->PreservedSectors() == 0; }, kWait)) << m_peer->PreservedSectors();
}

}  // namespace
