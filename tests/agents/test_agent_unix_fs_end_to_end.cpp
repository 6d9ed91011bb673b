// UFS, VxFS and ReiserFS volumes on a test agent's disk, end to end. The
// agent serves a disk whose partition at 2048 was made by makefs (UFS1 in
// both byte orders, its root directory rewritten into the Solaris entry
// layout), by the VxFS generator of tests/fixtures (big-endian, layouts 1, 2
// and 4) or by mkreiserfs. The volume layer enters the volume with its type
// and, for UFS, the number "KZ.id" holds; a "Content Aware" full snapshot
// holds per megablock exactly the 16 KB blocks the file system uses
// (sleuthkit's blkls for UFS, the generator's allocation for VxFS, every
// block for ReiserFS), each as the partition held it; files read from the
// snapshot through the readers are icat's or the generator's bytes. A
// little-endian UFS volume gets its map but no snapshot volume. On the
// layout-4 volume the agent rewrites the AU-state file while the map is
// being built, and the map still follows the AU states as they were when
// copy-on-write started.
#include "AgentCowFixture.h"
#include "AgentJobFixture.h"
#include "datamover/SnapshotChecks.h"
#include "common/Blkls.h"
#include "fixtures/vxfs_image.h"

#include "filesystems/Ufs.h"
#include "filesystems/Unix.h"
#include "filesystems/VxFS.h"
#include "foundation/Endian.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JobFinish.h"
#include "volumes/FSTree.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace datamover_test;

namespace {

constexpr DWORD kJob = 1;
constexpr QWORD kMegablockSectors = QWORD{FSI_BLOCKS_IN_MEGABLOCK} * 32;

enum class Fs { kUfs, kVxfs, kReiser };

struct Case {
  const char* pszName;
  Fs eFs;
  const char* pszOrder;  // UFS: makefs -B
  DWORD dwBlock;         // UFS and VxFS
  DWORD dwFragment;      // UFS
  DWORD dwLayout;        // VxFS
  DWORD dwInodeSize;     // VxFS
};
void PrintTo(const Case& i, std::ostream* os) { *os << i.pszName; }

std::string FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

QWORD FileSectors(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<QWORD>(st.st_size) / 512 : 0;
}

// The text after key up to the end of its line.
std::string Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The 16 KB blocks covering the units (fragments) blkls lists as allocated.
std::set<QWORD> BlklsBlocks(const std::string& image, QWORD qwUnitBytes) {
  return BlocksOf(AllocatedUnits(image), qwUnitBytes);
}

// The blocks the job's block map holds, from the independent reader's dump.
std::set<QWORD> MappedBlocks(const std::string& dump) {
  std::ifstream in(dump);
  std::set<QWORD> out;
  std::string word;
  QWORD block;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    if (words >> word >> block && word == "entry") out.insert(block);
  }
  return out;
}

// makefs writes 4.4BSD directory entries (byte 6 the type, byte 7 the name
// length); Solaris keeps a 16-bit name length at 6. The root directory's
// entries are rewritten in place, at the fragments istat lists.
bool SolarisRootDirectory(const std::string& image, bool flBigEndian) {
  const std::string report = ShOutput("istat " + image + " 2");
  const size_t at = report.find("Direct Blocks:");
  const std::string size = Field(report, "size: ");
  const std::string fragmentSize = Field(ShOutput("fsstat " + image), "Fragment Size: ");
  if (at == std::string::npos || size.empty() || fragmentSize.empty()) return false;
  std::istringstream in(report.substr(at + 14));
  QWORD fragment = 0;
  if (!(in >> fragment)) return false;
  const QWORD bytes = std::stoull(size);
  if (bytes > 8192) return false;
  std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
  const auto offset = static_cast<std::streamoff>(fragment * std::stoull(fragmentSize));
  std::string dir(bytes, '\0');
  if (!f.seekg(offset) || !f.read(&dir[0], static_cast<std::streamsize>(bytes))) return false;
  for (size_t pos = 0; pos + 8 <= dir.size();) {
    BYTE* e = reinterpret_cast<BYTE*>(&dir[pos]);
    const DWORD length = flBigEndian ? LoadBe16(e + 4) : LoadLe16(e + 4);
    const BYTE nameLength = e[7];
    e[6] = flBigEndian ? 0 : nameLength;
    e[7] = flBigEndian ? nameLength : 0;
    if (!length) return false;
    pos += length;
  }
  return static_cast<bool>(f.seekp(offset).write(dir.data(), static_cast<std::streamsize>(bytes)).flush());
}

class AgentUnixFsTest : public AgentCowTest, public ::testing::WithParamInterface<Case> {
 public:
  AgentUnixFsTest() {
    m_tools = {"sfdisk"};
    if (GetParam().eFs == Fs::kUfs) m_tools.insert(m_tools.end(), {"makefs", "blkls", "fls", "istat", "fsstat", "icat"});
    if (GetParam().eFs == Fs::kReiser) m_tools.push_back("mkreiserfs");
  }

 protected:
  bool BigEndianUfs() const { return GetParam().eFs == Fs::kUfs && std::string(GetParam().pszOrder) == "be"; }

  // The partition and the blocks its file system uses.
  void MakePartition() {
    const Case& i = GetParam();
    m_partition = root / "partition.img";
    if (i.eFs == Fs::kUfs) {
      // A 160 MiB volume (two megablocks, groups straddling their boundary)
      // of a small tree holding "KZ.id".
      const std::string tree = root / "tree";
      std::string big(300000, '\0');
      for (size_t n = 0; n < big.size(); ++n) big[n] = static_cast<char>(n * 7 + n / 1001);
      ASSERT_EQ(0, Sh("mkdir -p " + tree + "/d"));
      WriteWholeFile(tree + "/KZ.id", "12345");
      WriteWholeFile(tree + "/big", big);
      WriteWholeFile(tree + "/d/small", "small\n");
      ASSERT_EQ(0, Sh("makefs -t ffs -B " + std::string(i.pszOrder) + " -o version=1,bsize=" +
                      std::to_string(i.dwBlock) + ",fsize=" + std::to_string(i.dwFragment) + " -s 160m " +
                      m_partition + " " + tree));
      m_listing = ShOutput("fls -r -p " + m_partition);
      ASSERT_TRUE(SolarisRootDirectory(m_partition, BigEndianUfs()));
      m_used = BlklsBlocks(m_partition, i.dwFragment);
    } else if (i.eFs == Fs::kVxfs) {
      vxfs_image::Options o;
      o.version = i.dwLayout;
      o.reversed = true;  // big-endian on this host
      o.blockSize = i.dwBlock;
      o.inodeSize = i.dwInodeSize;
      o.blocks = (160ull << 20) / i.dwBlock;
      o.auLength = i.dwBlock >= 4096 ? 4096 : 8192;
      o.fullAU = i.dwLayout == 4;
      m_gen = std::make_unique<vxfs_image::Generator>(o);
      ASSERT_TRUE(m_gen->Write(m_partition));
      m_used = m_gen->UsedEntries();
    } else {
      // Little more than the standard journal (a smaller one makes the
      // other format's magic): the snapshot copies every block.
      ASSERT_EQ(0, Sh("truncate -s 40M " + m_partition + " && mkreiserfs -q -f -f -l Small-Home " + m_partition));
      for (QWORD b = 0; b < FileSectors(m_partition) / 32; ++b) m_used.insert(b);
    }
    m_sectors = FileSectors(m_partition);
    ASSERT_EQ(0u, m_sectors % 32);
    ASSERT_FALSE(m_used.empty());
  }

  // The agent's disk: a DOS label holding the partition at kFirst, 1 MiB
  // left after it; the agent serves it, discovered and connected.
  void StartAgentWithDisk() {
    m_image = root / "agentdisk.img";
    const QWORD disk = kFirst + m_sectors + 2048;
    // 0x82, the older Solaris type: a type with bit 0x10 would ask the
    // volume's first sector for a DOS boot mark.
    const char* type = GetParam().eFs == Fs::kReiser ? "83" : "82";
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(disk * 512) + " " + m_image +
                    " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=" + std::to_string(kFirst) +
                    ", size=" + std::to_string(m_sectors) + ", type=" + type + "\\n' | sfdisk -q " + m_image +
                    " && dd if=" + m_partition + " of=" + m_image + " bs=1M seek=" + std::to_string(kFirst * 512) +
                    " oflag=seek_bytes conv=notrunc,sparse"));
    ASSERT_NO_FATAL_FAILURE(StartAgent(disk, true));
  }

  // The agent rewrites every AU's state to "wholly used" while the map of
  // the first megablock waits for its mark of the AU-state file; the second
  // megablock's map reads that file from the disk again afterwards.
  void RewriteAUStatesDuringTheMap() {
    ASSERT_TRUE(m_peer->WaitSnapshot(kWait));
    ASSERT_TRUE(m_marks->WaitMarks(1, 60000));
    const std::vector<qvpeer::PeerMarkRequest> held = m_marks->Marks();
    m_stateSector = kFirst + m_gen->AUStateBlock() * GetParam().dwBlock / 512;
    ASSERT_EQ(m_stateSector, held[0].start);
    ASSERT_NE(0u, m_peer->Write(m_stateSector, qvpeer::Bytes(512, 0x55)));
    m_marks->SetAnswerMarks(true);
    for (const qvpeer::PeerMarkRequest& r : held) ASSERT_TRUE(m_marks->AnswerMark(r));
  }

  // A "Content Aware" full snapshot of the agent's volume as kJob, finished.
  void ContentAwareSnapshot() {
    const bool rewrite = GetParam().eFs == Fs::kVxfs && GetParam().dwLayout == 4;
    m_marks->SetAnswerMarks(!rewrite);
    s_postScripts = 0;
    JOB_RECORD_def* j = SnapshotOfVolume(kJob, m_volume, m_sectors);
    j->dwContentAware = 1;
    ASSERT_NE(nullptr, AddTestJobAgent(j, m_agentId));
    Activate(j);
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    if (rewrite) { ASSERT_NO_FATAL_FAILURE(RewriteAUStatesDuringTheMap()); }
    const bool done = WaitFor([] { return s_postScripts.load() > 0; }, 300000);
    std::string events;
    for (const std::string& e : TestJobEvents(j)) events += e + "\n";
    ASSERT_TRUE(done) << "state " << Ld(j->eState) << "\n" << events;
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(j->eState)) << events;
    EXPECT_EQ(m_used.size(), j->dwTotalNumberOfBlocksRead);
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }

  // Every file of the big-endian UFS volume read from the snapshot as icat
  // reads it from the partition.
  void ExpectUfsFilesAsIcat(FS_VOLUME_INFO_def* snapshot) {
    std::istringstream lines(m_listing);
    int files = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("r/r ", 0) != 0) continue;
      SCOPED_TRACE(line);
      const QWORD inode = std::stoull(line.substr(4));
      const std::string expect = ShOutput("icat " + m_partition + " " + std::to_string(inode));
      FS_FILE_INFO_ENTRY_def* f = CreateUnixFileDescriptorFromInode(inode, snapshot);
      ASSERT_NE(nullptr, f);
      const DWORD length = static_cast<DWORD>(expect.size() < 512 ? 512 : (expect.size() + 511) / 512 * 512);
      std::string data(length, '\0');
      EXPECT_EQ(static_cast<int>(length), UFSReadFileData(kJob, f, reinterpret_cast<BYTE*>(&data[0]), 0, length));
      EXPECT_TRUE(data.compare(0, expect.size(), expect) == 0);
      FreeFileInfoEntry(f);
      ++files;
    }
    EXPECT_EQ(3, files);
    UnixFreeAllocatedResourcesForScan(snapshot);
  }

  // Every file the generator wrote, read from the snapshot.
  void ExpectVxfsFilesAsGenerated(FS_VOLUME_INFO_def* snapshot) {
    int files = 0;
    for (const vxfs_image::File& file : m_gen->Files()) {
      SCOPED_TRACE(file.name);
      FS_FILE_INFO_ENTRY_def* f = nullptr;
      ASSERT_EQ(1, VxFSReadInodeInfo(snapshot, file.inode, &f));
      ASSERT_NE(nullptr, f);
      const DWORD length = static_cast<DWORD>((file.data.size() + 511) / 512 * 512);
      std::string data(length + 512, '\0');
      const int got = VxFSReadFileData(kJob, f, reinterpret_cast<BYTE*>(&data[0]), 0, length);
      if (file.sparse) {
        EXPECT_EQ(0, got);  // a hole would read other bytes in its place
      } else if (file.org == 2) {
        EXPECT_EQ(static_cast<int>(file.data.size()), got);
        EXPECT_EQ(file.data, data.substr(0, file.data.size()));
      } else {
        EXPECT_EQ(static_cast<int>(length < 512 ? 512 : length), got);
        EXPECT_TRUE(data.compare(0, file.data.size(), file.data) == 0);
      }
      FreeFileInfoEntry(f);
      ++files;
    }
    EXPECT_GE(files, 11);
  }

  std::string m_partition, m_listing;
  QWORD m_sectors = 0, m_stateSector = 0;
  std::set<QWORD> m_used;  // 16 KB blocks of the volume
  std::unique_ptr<vxfs_image::Generator> m_gen;
};

TEST_P(AgentUnixFsTest, TheVolumeIsEnteredAndAContentAwareSnapshotHoldsItsUsedBlocksAndFiles) {
  const Case& i = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakePartition());
  ASSERT_NO_FATAL_FAILURE(StartAgentWithDisk());
  const BYTE type = i.eFs == Fs::kVxfs     ? FS_TYPE_VXFS
                    : i.eFs == Fs::kReiser ? FS_TYPE_REISER_FS
                    : BigEndianUfs()       ? FS_TYPE_SPARC_UFS
                                           : FS_TYPE_X86_UFS;
  ASSERT_EQ(type, m_volume->bFileSystemType);
  EXPECT_EQ(m_sectors, m_volume->qwSize);
  if (i.eFs == Fs::kUfs) {
    EXPECT_EQ(1u, m_volume->flUFSSignatureValid);
    EXPECT_EQ(12345u, m_volume->qwUFSSignature);
  }
  if (i.eFs == Fs::kReiser) { EXPECT_STREQ("Small-Home", m_volume->szLogicalName); }

  ASSERT_NO_FATAL_FAILURE(ContentAwareSnapshot());
  if (m_stateSector) {
    // The second megablock's map marked the AU-state file again, after the
    // agent had rewritten it on its disk.
    const std::vector<qvpeer::PeerMarkRequest> marks = m_marks->Marks();
    size_t stateMarks = 0;
    for (const qvpeer::PeerMarkRequest& r : marks) stateMarks += r.start == m_stateSector;
    EXPECT_EQ(2u, stateMarks);
    EXPECT_EQ(std::string(512, '\x55'), FileBytes(m_image).substr(m_stateSector * 512, 512));
  }

  // Per megablock exactly the used blocks.
  const std::set<QWORD> mapped = MappedBlocks(DumpBlockMap(RepositoryRoot(), kJob));
  for (QWORD m = 0; m * kMegablockSectors < m_sectors; ++m) {
    SCOPED_TRACE("megablock " + std::to_string(m));
    const QWORD from = m * FSI_BLOCKS_IN_MEGABLOCK, to = from + FSI_BLOCKS_IN_MEGABLOCK;
    EXPECT_EQ(std::set<QWORD>(m_used.lower_bound(from), m_used.lower_bound(to)),
              std::set<QWORD>(mapped.lower_bound(from), mapped.lower_bound(to)));
  }

  FS_VOLUME_INFO_def* snapshot = FSI_S_GetCacheVolumeMapping(kJob);
  if (i.eFs == Fs::kUfs && !BigEndianUfs()) {
    // No snapshot volume for x86 UFS: its files cannot be read from one.
    EXPECT_EQ(nullptr, snapshot);
    if (snapshot) FSI_S_ReleaseCacheVolumeMapping(kJob);
    FS_FILE_INFO_ENTRY_def* f = CreateUnixFileDescriptorFromInode(UFS_ROOT_INODE, m_volume);
    ASSERT_NE(nullptr, f);
    BYTE buffer[512];
    EXPECT_EQ(-1, UFSReadFileData(kJob, f, buffer, 0, 512));
    FreeFileInfoEntry(f);
    UnixFreeAllocatedResourcesForScan(m_volume);
    return;
  }
  ASSERT_NE(nullptr, snapshot);
  // Each block read back is the partition's (as it was before the agent
  // wrote into its disk).
  const std::string volume = FileBytes(m_partition);
  std::string block(16384, '\0');
  size_t differing = 0;
  for (QWORD b : m_used) {
    if (FSI_S_ReadCachedSectors(kJob, &block[0], b * 32, 32) != 1 || volume.compare(b * 16384, 16384, block) != 0) {
      if (!differing++) ADD_FAILURE() << "block " << b << " of the snapshot differs";
    }
  }
  EXPECT_EQ(0u, differing);
  if (i.eFs == Fs::kUfs) ExpectUfsFilesAsIcat(snapshot);
  if (i.eFs == Fs::kVxfs) ExpectVxfsFilesAsGenerated(snapshot);
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(kJob));
}

INSTANTIATE_TEST_SUITE_P(
    Images, AgentUnixFsTest,
    ::testing::Values(Case{"ufs_be_4k", Fs::kUfs, "be", 4096, 512, 0, 0},
                      Case{"ufs_le_4k", Fs::kUfs, "le", 4096, 1024, 0, 0},
                      Case{"ufs_be_8k", Fs::kUfs, "be", 8192, 1024, 0, 0},
                      Case{"ufs_le_8k", Fs::kUfs, "le", 8192, 2048, 0, 0},
                      Case{"ufs_be_16k", Fs::kUfs, "be", 16384, 2048, 0, 0},
                      Case{"ufs_le_16k", Fs::kUfs, "le", 16384, 4096, 0, 0},
                      Case{"vxfs_layout1_8k", Fs::kVxfs, nullptr, 8192, 0, 1, 256},
                      Case{"vxfs_layout2_4k", Fs::kVxfs, nullptr, 4096, 0, 2, 512},
                      Case{"vxfs_layout4_1k", Fs::kVxfs, nullptr, 1024, 0, 4, 256},
                      Case{"reiserfs", Fs::kReiser, nullptr, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.pszName); });

}  // namespace
