// "Content Aware" full snapshots of a test agent's NTFS and EXT3 volumes, end
// to end: the agent serves a disk whose partition was made by mkntfs or
// mke2fs (files added), and once copy-on-write has started and the first
// bitmap piece is being marked, it writes into its disk every sector in
// which a copy of the partition with a large file added differs from it, so
// that the allocation bitmaps change under copy-on-write. Marking a run, the
// agent reports again what it preserved there; the used-block map is the
// one blkls gives for the partition as it was when copy-on-write started, the
// snapshot copies only those blocks, and the snapshot read back is a sound
// file system whose files read as the originals.
#include "AgentCowFixture.h"
#include "AgentDiskFixture.h"
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowControl.h"
#include "TestAgentCowNotify.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "datamover/RestoreFixture.h"
#include "datamover/SnapshotChecks.h"
#include "common/Blkls.h"
#include "common/QuietShell.h"

#include "agents/DAS.h"
#include "cow/CowBitmapReads.h"
#include "cow/CowSync.h"
#include "filesystems/Ntfs.h"
#include "service/Init.h"
#include "foundation/Bitmap.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/SignatureList.h"
#include "jobs/JobFinish.h"
#include "manager/MgrCyclic.h"
#include "volumes/FSTree.h"

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace datamover_test;

namespace {

constexpr QWORD kSectors = 131072;  // 64 MiB

std::string Output(const std::string& cmd) { return ShOutput(cmd); }

// The 16 KB blocks covering the units blkls lists as allocated.
std::set<QWORD> UsedBlocks(const std::string& image, QWORD unitBytes) {
  return BlocksOf(AllocatedUnits(image), unitBytes);
}

std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Kind {
  const char* pszName;
  const char* pszPartitionType;  // sfdisk's
  QWORD qwUnitBytes;             // cluster or block
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.pszName; }

class AgentUsedBlocksBase : public AgentCowTest {
 public:
  AgentUsedBlocksBase() { m_tools = {"mkntfs", "ntfscp", "ntfsfix", "mke2fs", "debugfs", "e2fsck", "blkls", "icat", "fls"}; }

  // The partition (files added), the changed copy (a large file more), and
  // the agent's disk with the partition at kFirst.
  void MakeImages(const Kind& k) {
    m_partition = root / "partition.img";
    m_changed = root / "changed.img";
    m_image = root / "agentdisk.img";
    const std::string tree = root / "tree";
    mkdir(tree.c_str(), 0755);
    std::string big(1500000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 11);
    WriteWholeFile(tree + "/one.bin", big);
    WriteWholeFile(tree + "/two.txt", "two");
    WriteWholeFile(root / "large.bin", big + big + big);
    const std::string size = std::to_string(kSectors * 512);
    if (std::string(k.pszName) == "ntfs") {
      ASSERT_EQ(0, Sh("truncate -s " + size + " " + m_partition + " && mkntfs -F -f -q -c 4096 " + m_partition));
      ASSERT_EQ(0, Sh("ntfscp -f " + m_partition + " " + tree + "/one.bin one.bin && ntfscp -f " + m_partition + " " +
                      tree + "/two.txt two.txt"));
      ASSERT_EQ(0, Sh("cp " + m_partition + " " + m_changed + " && ntfscp -f " + m_changed + " " + root / "large.bin" +
                      " large.bin"));
    } else {
      ASSERT_EQ(0, Sh("truncate -s " + size + " " + m_partition + " && mke2fs -q -F -t ext3 -b 4096 -d " + tree + " " +
                      m_partition));
      ASSERT_EQ(0, Sh("cp " + m_partition + " " + m_changed + " && debugfs -w -R 'write " + root / "large.bin" +
                      " large.bin' " + m_changed));
    }
    const QWORD disk = kFirst + kSectors + 2048;
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(disk * 512) + " " + m_image +
                    " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) +
                    ", size=" + std::to_string(kSectors) + ", type=" + k.pszPartitionType + "\\n' | sfdisk -q " +
                    m_image + " && dd if=" + m_partition + " of=" + m_image + " bs=512 seek=" + std::to_string(kFirst) +
                    " conv=notrunc"));
  }

  void StartAgent() { ASSERT_NO_FATAL_FAILURE(AgentCowTest::StartAgent(kFirst + kSectors + 2048, true)); }

  std::string m_partition, m_changed;
};

class AgentUsedBlocksTest : public AgentUsedBlocksBase, public ::testing::WithParamInterface<Kind> {};

TEST_P(AgentUsedBlocksTest, TheMapIsTheBitmapAtTheStartOfCopyOnWriteAndTheSnapshotReadsBackWhole) {
  const Kind k = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeImages(k));
  std::set<QWORD> want = UsedBlocks(m_partition, k.qwUnitBytes);
  std::set<QWORD> changed = UsedBlocks(m_changed, k.qwUnitBytes);
  if (std::string(k.pszName) == "ntfs") {
    want.insert((kSectors - 1) / 32);  // the backup boot sector
    changed.insert((kSectors - 1) / 32);
  }
  ASSERT_FALSE(want.empty());
  ASSERT_NE(want, changed);
  ASSERT_NO_FATAL_FAILURE(StartAgent());
  EXPECT_EQ(k.pszName == std::string("ntfs") ? FS_TYPE_NTFS : FS_TYPE_EXT2, m_volume->bFileSystemType);

  m_marks->SetAnswerMarks(false);
  s_postScripts = 0;
  JOB_RECORD_def* j = SnapshotOfVolume(1, m_volume, kSectors);
  j->dwContentAware = 1;
  ASSERT_NE(nullptr, AddTestJobAgent(j, m_agentId));
  Activate(j);
  ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
  ASSERT_TRUE(m_peer->WaitSnapshot(kWait));
  // The first bitmap piece is being marked: the agent now writes every
  // sector in which the changed copy differs.
  ASSERT_TRUE(m_marks->WaitMarks(1, 60000));
  const std::string before = Bytes(m_partition), after = Bytes(m_changed);
  ASSERT_EQ(before.size(), after.size());
  size_t written = 0;
  for (QWORD s = 0; s < kSectors;) {
    if (before.compare(s * 512, 512, after, s * 512, 512) == 0) {
      ++s;
      continue;
    }
    QWORD e = s + 1;
    while (e < kSectors && e - s < 32 && before.compare(e * 512, 512, after, e * 512, 512) != 0) ++e;
    m_peer->Write(kFirst + s, qvpeer::Bytes(after.begin() + static_cast<long>(s * 512),
                                            after.begin() + static_cast<long>(e * 512)));
    written += e - s;
    s = e;
  }
  ASSERT_LT(0u, written);
  // The held mark is answered; later ones at once.
  const std::vector<qvpeer::PeerMarkRequest> held = m_marks->Marks();
  m_marks->SetAnswerMarks(true);
  for (const qvpeer::PeerMarkRequest& r : held) ASSERT_TRUE(m_marks->AnswerMark(r));

  const bool done = WaitFor([] { return s_postScripts.load() > 0; }, 300000);
  ASSERT_TRUE(done) << "state " << Ld(j->eState);
  ASSERT_EQ(JOB_STATE_COMPLETED, Ld(j->eState));
  ASSERT_NE(nullptr, j->psVolumeMap);
  EXPECT_EQ(want.size(), j->psVolumeMap->dwInitialNumberOfValidBlocks);
  EXPECT_EQ(want.size(), j->dwTotalNumberOfBlocksRead);
  ASSERT_EQ(1, JOB_S_Finish(j, nullptr));

  // The snapshot read back is the file system as it was: sound, its files
  // the originals.
  const std::string readBack = root / "readback.img";
  ASSERT_TRUE(FSI_S_GetCacheVolumeMapping(1));
  {
    // Block by block: a block outside the map holds nothing in the
    // snapshot and reads back as zeros.
    std::string image(kSectors * 512, '\0');
    for (QWORD b = 0; b < kSectors / 32; ++b)
      if (FSI_S_ReadCachedSectors(1, &image[b * 16384], b * 32, 32) != 1) memset(&image[b * 16384], 0, 16384);
    WriteWholeFile(readBack, image);
  }
  if (std::string(k.pszName) == "ntfs") {
    // The NTFS reader's own file reads of the snapshot give the originals'
    // bytes: a file of many clusters in whole sectors, a resident one.
    for (const char* name : {"one.bin", "two.txt"}) {
      const std::string inode = Output("ifind -n " + std::string(name) + " " + m_partition);
      ASSERT_FALSE(inode.empty()) << name;
      const std::string expect = Output("icat " + m_partition + " " + inode.substr(0, inode.find('\n')));
      const DWORD length = static_cast<DWORD>((expect.size() + 511) / 512 * 512);
      std::string got(length, '\0');
      FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
      ASSERT_NE(nullptr, fd);
      fd->qwFileRefIndex = std::stoull(inode);
      const DWORD n = NTFSReadFile(1, fd, reinterpret_cast<BYTE*>(&got[0]), 0, length);
      FreeFileInfoEntry(fd);
      EXPECT_EQ(expect.size() < 512 ? expect.size() : length, n) << name;
      EXPECT_TRUE(got.substr(0, expect.size()) == expect) << name;
    }
  }
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(1));
  if (std::string(k.pszName) == "ntfs") {
    EXPECT_EQ(0, Sh("ntfsfix -n " + readBack));
    for (const char* name : {"one.bin", "two.txt"}) {
      const std::string inode = Output("ifind -n " + std::string(name) + " " + m_partition);
      ASSERT_FALSE(inode.empty()) << name;
      const std::string id = inode.substr(0, inode.find('\n'));
      EXPECT_TRUE(Output("icat " + readBack + " " + id) == Output("icat " + m_partition + " " + id)) << name;
    }
    // The file added after the start is not in the snapshot.
    EXPECT_NE(std::string::npos, Output("ifind -n large.bin " + readBack).find("not found"));
  } else {
    EXPECT_EQ(0, Sh("e2fsck -fn " + readBack));
    for (const char* name : {"one.bin", "two.txt"})
      EXPECT_TRUE(Output("debugfs -R 'cat " + std::string(name) + "' " + readBack) ==
                  Output("debugfs -R 'cat " + std::string(name) + "' " + m_partition))
          << name;
  }
}

// Bitmap reads of the agent's volume called directly, for a job the
// synchroniser knows and the agent serves: the agent preserves what it
// overwrites from the job's start.
class BitmapReadTest : public AgentUsedBlocksBase {
 protected:
  static constexpr DWORD kJob = 2;
  static constexpr QWORD kPiece = 96;  // logical, 32 sectors
  void SetUp() override {
    AgentUsedBlocksBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(MakeImages(Kind{"ntfs", "7", 4096}));
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    m_job = SnapshotOfVolume(kJob, m_volume, kSectors);
    ASSERT_NE(nullptr, AddTestJobAgent(m_job, m_agentId));
    Activate(m_job);
    M_SemaphoreTake(hCowJobListsSemaphore);
    COW_JOB_def* c = GetNewCOWJob();
    ASSERT_NE(nullptr, c);
    c->dwJobID = kJob;
    c->dwState = COW_JOB_STATE_RUNNING;
    InsertTailList(&sJOBList, &c->sListEntry);
    M_SemaphoreGive(hCowJobListsSemaphore);
    m_peer->StartSnapshot(kJob);
    // Its writes are reported only when a mark asks for them.
    m_peer->SetNotificationBehaviour({0, false, true});
    m_original = Bytes(m_partition).substr(kPiece * 512, 32 * 512);
  }
  void TearDown() override {
    COW_SYNC_S_ReleaseJobMemory(kJob);
    INI_S_SetClockScale(1);
    AgentUsedBlocksBase::TearDown();
  }
  // The agent overwrites 4 sectors inside the piece.
  void Overwrite() {
    ASSERT_NE(0u, m_peer->Write(kFirst + kPiece + 4, qvpeer::Bytes(4 * 512, 0xAB)));
  }
  static bool WaitingReads() {
    return CowTestWithJob([](COW_JOB_def* j) { return j && !IsListEmpty(&j->sWaitingForAgentResponseList); });
  }
  template <class F>
  static bool CowTestWithJob(F f) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    const bool r = f(FindMatchingJobInList(kJob));
    M_SemaphoreGive(hCowJobListsSemaphore);
    return r;
  }
  JOB_RECORD_def* m_job = nullptr;
  std::string m_original;
};

TEST_F(BitmapReadTest, APieceTheAgentOverwroteReadsAsItWasAndIsMarkedOnce) {
  Overwrite();
  if (HasFatalFailure()) return;
  std::vector<BYTE> buffer(32 * 512);
  ASSERT_EQ(1, COW_SYNC_S_ReadBitMapBlock(kPiece, 32, m_volume, kJob, buffer.data()));
  EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == m_original);
  // The disk holds the new bytes; the read gave the old ones.
  EXPECT_NE(m_original, Bytes(m_image).substr((kFirst + kPiece) * 512, 32 * 512));
  const std::vector<qvpeer::PeerMarkRequest> marks = m_marks->Marks();
  ASSERT_EQ(1u, marks.size());
  EXPECT_EQ(kFirst + kPiece, marks[0].start);
  EXPECT_EQ(32u, marks[0].length);
  EXPECT_EQ(m_reported, marks[0].disk);
  EXPECT_FALSE(WaitingReads());
  EXPECT_TRUE(CowTestWithJob([](COW_JOB_def* j) { return j && j->dwState == COW_JOB_STATE_RUNNING; }));
}

TEST_F(BitmapReadTest, AReleaseDuringTheWaitEndsTheReadWithAFailure) {
  m_marks->SetAnswerMarks(false);
  std::atomic<int> result{-1};
  std::vector<BYTE> buffer(32 * 512);
  std::thread reader([&] { result = COW_SYNC_S_ReadBitMapBlock(kPiece, 32, m_volume, kJob, buffer.data()); });
  const bool marked = m_marks->WaitMarks(1, kWait);
  if (marked) COW_SYNC_S_ReleaseJobMemory(kJob);
  const bool ended = WaitFor([&] { return result.load() >= 0; }, kWait);
  if (!ended) COW_SYNC_S_ReleaseJobMemory(kJob);
  reader.join();
  ASSERT_TRUE(marked);
  EXPECT_TRUE(ended);
  EXPECT_EQ(0, result.load());
}

// The reader gives up (the wait scaled to 300 ms) while the agent's answer
// is held; the answer and the preserved sectors come afterwards and land in
// the read's own buffer: the caller's is freed by then (ASan would see a
// write into it).
TEST_F(BitmapReadTest, DataArrivingAfterATimeOutNeverReachesTheCallersBuffer) {
  Overwrite();
  if (HasFatalFailure()) return;
  ASSERT_EQ(1, INI_S_SetClockScale(1000));
  m_marks->SetAnswerMarks(false);
  auto* buffer = new BYTE[32 * 512];
  std::atomic<int> result{-1};
  std::thread reader([&] { result = COW_SYNC_S_ReadBitMapBlock(kPiece, 32, m_volume, kJob, buffer); });
  ASSERT_TRUE(m_marks->WaitMarks(1, kWait));
  // The notification reaches the read while its reader still waits.
  ASSERT_EQ(1u, m_peer->ReportPreserved(kJob, m_reported, kFirst + kPiece, 32));
  reader.join();
  EXPECT_EQ(0, result.load());
  memset(buffer, 0x5A, 32 * 512);
  delete[] buffer;
  INI_S_SetClockScale(1);
  ASSERT_TRUE(WaitingReads());  // detached, still waiting for its answer
  const std::vector<qvpeer::PeerMarkRequest> held = m_marks->Marks();
  ASSERT_EQ(1u, held.size());
  ASSERT_TRUE(m_marks->AnswerMark(held[0]));
  EXPECT_TRUE(WaitFor([&] { return !m_peer->DataSent().empty(); }, kWait));
  EXPECT_TRUE(WaitFor([] { return !WaitingReads(); }, kWait));
  EXPECT_TRUE(TraceHas("returned with time out"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentUsedBlocksTest,
                         ::testing::Values(Kind{"ntfs", "7", 4096}, Kind{"ext3", "83", 4096}),
                         [](const ::testing::TestParamInfo<Kind>& i) { return std::string(i.param.pszName); });

}  // namespace
