// UFS1 volumes made by makefs in both byte orders: the volume layer enters
// them with the super block's geometry; the used-block map marks exactly the
// 16 KB blocks holding fragments sleuthkit lists as allocated; super blocks
// outside the search window, too large blocks and zero divisors are refused;
// a cylinder group with a damaged header is copied whole.
#include "ImageVolumeFixture.h"

#include "filesystems/Ufs.h"
#include "filesystems/Unix.h"
#include "foundation/Endian.h"
#include "volumes/FSTree.h"

namespace {

using namespace image_volume;

struct Geometry {
  const char* pszOrder;  // makefs -B
  DWORD dwBlock;
  DWORD dwFragment;
};

class UfsImageTest : public ImageVolumeTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"makefs", "blkls", "fsstat", "istat", "icat"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ImageVolumeTest::SetUp();
  }
  // A 160 MB volume (two megablocks, groups straddling their boundary) of a
  // small tree holding "KZ.id".
  bool Make(const Geometry& g, const std::string& signature = "12345") {
    const std::string tree = root / "tree";
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1001);
    Sh("rm -rf " + tree + " && mkdir -p " + tree + "/d");
    WriteWholeFile(tree + "/KZ.id", signature);
    WriteWholeFile(tree + "/big", big);
    WriteWholeFile(tree + "/d/small", "small\n");
    return Sh("rm -f " + Image() + " && makefs -t ffs -B " + g.pszOrder + " -o version=1,bsize=" +
              std::to_string(g.dwBlock) + ",fsize=" + std::to_string(g.dwFragment) + " -s 160m " + Image() + " " +
              tree) == 0 &&
           (listing = Output("fls -r -p " + Image()), SolarisRootDirectory(std::string(g.pszOrder) == "be"));
  }
  std::string listing;  // fls of the image as makefs wrote it
  // makefs writes 4.4BSD directory entries (byte 6 the type, byte 7 the name
  // length); Solaris keeps a 16-bit name length at 6. The root directory's
  // entries are rewritten in place, its fragments as istat lists them.
  bool SolarisRootDirectory(bool bigEndian) {
    const std::string report = Output("istat " + Image() + " 2");
    const size_t at = report.find("Direct Blocks:");
    const size_t size = report.find("size: ");
    if (at == std::string::npos || size == std::string::npos) return false;
    std::istringstream in(report.substr(at + 14));
    QWORD fragment = 0;
    if (!(in >> fragment)) return false;
    const QWORD bytes = std::stoull(report.substr(size + 6));
    const DWORD fragmentSize = static_cast<DWORD>(std::stoul(Field(Output("fsstat " + Image()), "Fragment Size: ")));
    std::string dir(bytes, '\0');
    const long offset = static_cast<long>(fragment * fragmentSize);
    if (bytes > 8192 || !Read(Image(), offset, &dir[0], bytes)) return false;
    for (size_t pos = 0; pos + 8 <= dir.size();) {
      BYTE* e = reinterpret_cast<BYTE*>(&dir[pos]);
      const DWORD length = bigEndian ? LoadBe16(e + 4) : LoadLe16(e + 4);
      const BYTE nameLength = e[7];
      if (bigEndian) {
        e[6] = 0;
      } else {
        e[6] = nameLength;
        e[7] = 0;
      }
      if (!length) return false;
      pos += length;
    }
    return Patch(Image(), offset, dir.data(), dir.size());
  }
  static std::string Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return text.substr(from, text.find('\n', from) - from);
  }
  static DWORD TypeOf(const Geometry& g) {
    return std::string(g.pszOrder) == "be" ? VMDB_VOLUME_TYPE_SPARC_UFS : VMDB_VOLUME_TYPE_X86_UFS;
  }
  // Writes a u32 super-block field in the image's byte order at every super
  // block of the search window (sectors 16 and 32).
  bool SetField(DWORD disk, bool bigEndian, long offset, DWORD value) {
    BYTE b[4];
    if (bigEndian)
      StoreBe32(b, value);
    else
      StoreLe32(b, value);
    return Patch(Image(disk), 16 * 512 + offset, b, 4) && Patch(Image(disk), 32 * 512 + offset, b, 4);
  }
};

class UfsGeometryTest : public UfsImageTest, public ::testing::WithParamInterface<Geometry> {};

TEST_P(UfsGeometryTest, TheVolumeIsEnteredAndItsMapHoldsTheAllocatedFragments) {
  const Geometry g = GetParam();
  const bool be = std::string(g.pszOrder) == "be";
  ASSERT_TRUE(Make(g));
  BYTE magic[4];
  ASSERT_TRUE(Read(Image(), 8192 + UFS_MAGIC_OFFSET, magic, 4));
  const BYTE beMagic[4] = {0x00, 0x01, 0x19, 0x54}, leMagic[4] = {0x54, 0x19, 0x01, 0x00};
  EXPECT_EQ(0, memcmp(magic, be ? beMagic : leMagic, 4));

  FS_VOLUME_INFO_def* v = Enter(TypeOf(g));
  ASSERT_NE(nullptr, v);
  const UNIX_VOLUME_INFO_def* u = UnixOf(v);
  ASSERT_NE(nullptr, u);
  const std::string fs = Output("fsstat " + Image());
  EXPECT_EQ(UNIX_KIND_UFS, u->dwKind);
  EXPECT_EQ(be ? 1u : 0u, u->flBigEndian);
  EXPECT_EQ(g.dwBlock, u->dwBlockSize);
  EXPECT_EQ(g.dwFragment, u->dwFragmentSize);
  EXPECT_EQ(g.dwBlock / g.dwFragment, u->dwFragmentsPerBlock);
  EXPECT_NE(std::string::npos, fs.find("Number of Cylinder Groups: " + std::to_string(u->sUfsGroups.dwGroups) + "\n"));
  EXPECT_NE(std::string::npos, fs.find("Inodes per group: " + std::to_string(u->dwInodesPerGroup) + "\n"));
  EXPECT_NE(std::string::npos,
            fs.find("Fragments per group: " + std::to_string(u->sUfsGroups.dwFragmentsPerGroup) + "\n"));
  EXPECT_EQ(ImageSectors(), v->qwSize);
  EXPECT_EQ(g.dwBlock / 512, v->bSectorsPerCluster);
  // 4 KB blocks give several groups, one straddling the two megablocks.
  if (g.dwBlock == 4096) { EXPECT_GT(u->sUfsGroups.dwGroups, 3u); }

  // Per megablock exactly the blocks covering allocated fragments; a block
  // that straddles two groups is counted once.
  const auto expected = AllocatedBlocks(g.dwFragment);
  ASSERT_EQ(2u, expected.size());
  for (QWORD m = 0; m < expected.size(); ++m) {
    SCOPED_TRACE(m);
    const MegablockMarks marks = Map(v, m);
    EXPECT_EQ(expected[m], marks.entries);
    EXPECT_EQ(marks.entries.size(), marks.qwReturned);
    if (m == 0) { EXPECT_FALSE(marks.entries.empty()); }
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, UfsGeometryTest,
                         ::testing::Values(Geometry{"be", 4096, 512}, Geometry{"le", 4096, 1024},
                                           Geometry{"be", 8192, 1024}, Geometry{"le", 8192, 2048},
                                           Geometry{"be", 16384, 2048}, Geometry{"le", 16384, 4096}),
                         [](const ::testing::TestParamInfo<Geometry>& g) {
                           return std::string(g.param.pszOrder) + "_" + std::to_string(g.param.dwBlock) + "_" +
                                  std::to_string(g.param.dwFragment);
                         });

TEST_F(UfsImageTest, SuperBlocksOutsideTheSearchOrWithUnusableFieldsAreRefused) {
  ASSERT_TRUE(Make(Geometry{"be", 8192, 1024}));
  BYTE sb[UFS_SUPER_BLOCK_SIZE];
  ASSERT_TRUE(Read(Image(), 16 * 512, sb, sizeof sb));
  const BYTE zero[4] = {};
  DWORD disk = 1;
  // Only the super block moved to sector 16 + 29 (offset 29 of the first
  // read) or 16 + 28: the first is not searched, the second is found.
  for (const DWORD sector : {45u, 44u}) {
    SCOPED_TRACE(sector);
    ASSERT_TRUE(CopyImage(disk));
    ASSERT_TRUE(Patch(Image(disk), 16 * 512 + UFS_MAGIC_OFFSET, zero, 4));
    ASSERT_TRUE(Patch(Image(disk), 32 * 512 + UFS_MAGIC_OFFSET, zero, 4));
    ASSERT_TRUE(Patch(Image(disk), sector * 512, sb, sizeof sb));
    FS_VOLUME_INFO_def* v = Enter(VMDB_VOLUME_TYPE_SPARC_UFS, disk++);
    if (sector == 45)
      EXPECT_EQ(nullptr, v);
    else
      EXPECT_NE(nullptr, v);
  }
  // Fields that the reader cannot use: a 32 KB block, zero divisors.
  struct Case {
    long lOffset;
    DWORD dwValue;
  };
  const Case cases[] = {{0x30, 32768}, {0xB8, 0}, {0xBC, 0}, {0x1C, 0}, {0x34, 0}, {0x2C, 0}, {0x64, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lOffset);
    ASSERT_TRUE(CopyImage(disk));
    ASSERT_TRUE(SetField(disk, true, c.lOffset, c.dwValue));
    EXPECT_EQ(nullptr, Enter(VMDB_VOLUME_TYPE_SPARC_UFS, disk++));
  }
  EXPECT_TRUE(TraceHas("Block size is bigger then buffer size (32768), buffer size is 16k."));
  // A 16 KB block is accepted.
  ASSERT_TRUE(Make(Geometry{"be", 16384, 2048}));
  ASSERT_TRUE(CopyImage(disk));
  EXPECT_NE(nullptr, Enter(VMDB_VOLUME_TYPE_SPARC_UFS, disk));
}

TEST_F(UfsImageTest, AGroupWithADamagedHeaderIsCopiedWhole) {
  for (const char* order : {"be", "le"}) {
    SCOPED_TRACE(order);
    ASSERT_TRUE(Make(Geometry{order, 4096, 1024}));
    const DWORD disk = std::string(order) == "be" ? 1 : 2;
    ASSERT_TRUE(CopyImage(disk));
    FS_VOLUME_INFO_def* v = Enter(disk == 1 ? VMDB_VOLUME_TYPE_SPARC_UFS : VMDB_VOLUME_TYPE_X86_UFS, disk);
    ASSERT_NE(nullptr, v);
    const UNIX_VOLUME_INFO_def* u = UnixOf(v);
    ASSERT_GT(u->sUfsGroups.dwGroups, 3u);
    // Group 2's header magic zeroed: its nominal range is marked.
    const QWORD base = 2 * u->qwSectorsPerGroup;
    const QWORD block = base + (2 % u->dwRotationModulus) * u->qwCylinderGroupStep + u->qwCylinderGroupOffset;
    const BYTE zero[4] = {};
    ASSERT_TRUE(Patch(Image(disk), static_cast<long>(block * 512 + 4), zero, 4));
    auto expected = AllocatedBlocks(1024);
    for (QWORD s = base; s < base + u->qwSectorsPerGroup; s += 32) expected[s / 32 / 8192].insert(s / 32 % 8192);
    for (QWORD m = 0; m < expected.size(); ++m) EXPECT_EQ(expected[m], Map(v, m, disk).entries) << m;
    EXPECT_TRUE(TraceHas("cylinder group 2 has a damaged header"));
  }
}

// Whether the Unix inode routines can read the volume's root directory
// (they come with the shared Unix module).
bool InodeRoutinesRead(FS_VOLUME_INFO_def* v) {
  FS_FILE_INFO_ENTRY_def* rootDirectory = CreateUnixFileDescriptorFromInode(UFS_ROOT_INODE, v);
  FreeFileInfoEntry(rootDirectory);
  UnixFreeAllocatedResourcesForScan(v);
  return rootDirectory != nullptr;
}

TEST_F(UfsImageTest, TheSignatureFileNamesTheVolumeAndFilesReadAsIcatGivesThem) {
  for (const char* order : {"be", "le"}) {
    SCOPED_TRACE(order);
    const bool be = std::string(order) == "be";
    ASSERT_TRUE(Make(Geometry{order, 8192, 1024}));
    const DWORD disk = be ? 1 : 2;
    ASSERT_TRUE(CopyImage(disk));
    FS_VOLUME_INFO_def* v = Enter(be ? VMDB_VOLUME_TYPE_SPARC_UFS : VMDB_VOLUME_TYPE_X86_UFS, disk);
    ASSERT_NE(nullptr, v);
    if (!InodeRoutinesRead(v)) GTEST_SKIP() << "the Unix inode routines are not linked";
    EXPECT_EQ(1u, v->flUFSSignatureValid);
    EXPECT_EQ(12345u, v->qwUFSSignature);
    QWORD inode = 0;
    EXPECT_EQ(12345, UFSGetSignatureFromFile(v, &inode));
    EXPECT_NE(std::string::npos, listing.find(" " + std::to_string(inode) + ":\tKZ.id\n"));
    // Every regular file reads, in whole sectors, as icat gives it.
    std::istringstream files_(listing);
    std::string line;
    int files = 0;
    while (std::getline(files_, line)) {
      if (line.rfind("r/r ", 0) != 0) continue;
      const QWORD number = std::stoull(line.substr(4));
      const std::string expect = Output("icat " + Image(disk) + " " + std::to_string(number));
      FS_FILE_INFO_ENTRY_def* f = CreateUnixFileDescriptorFromInode(number, v);
      ASSERT_NE(nullptr, f) << line;
      const DWORD length = static_cast<DWORD>((expect.size() + 511) / 512 * 512);
      std::string data(length < 512 ? 512 : length, '\0');
      EXPECT_EQ(length < 512 ? 512 : length,
                UFSReadFile(0, length, f, reinterpret_cast<BYTE*>(&data[0]), v)) << line;
      data.resize(expect.size());
      EXPECT_TRUE(data == expect) << line;
      // A read from the middle starts at the offset's sector.
      if (expect.size() > 5000) {
        std::string part(1024, '\0');
        EXPECT_EQ(1024u, UFSReadFile(4096 + 100, 1000, f, reinterpret_cast<BYTE*>(&part[0]), v));
        EXPECT_TRUE(part == expect.substr(4096, 1024));
      }
      FreeFileInfoEntry(f);
      ++files;
    }
    EXPECT_EQ(3, files);
    UnixFreeAllocatedResourcesForScan(v);
  }
}

TEST_F(UfsImageTest, AnEmptyOrTooLargeSignatureFileGivesNoSignature) {
  struct Case {
    std::string sText;
    int iExpected;
  };
  const Case cases[] = {{"", 0}, {std::string(512 - 5, ' ') + "54321", 54321}, {std::string(508, ' ') + "54321", 0},
                        {"  -77\n", -77}, {"none", 0}};
  DWORD disk = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sText.size());
    ASSERT_TRUE(Make(Geometry{"be", 8192, 1024}, c.sText));
    ASSERT_TRUE(CopyImage(disk));
    FS_VOLUME_INFO_def* v = Enter(VMDB_VOLUME_TYPE_SPARC_UFS, disk++);
    ASSERT_NE(nullptr, v);
    if (!InodeRoutinesRead(v)) GTEST_SKIP() << "the Unix inode routines are not linked";
    QWORD inode = 0;
    EXPECT_EQ(c.iExpected, UFSGetSignatureFromFile(v, &inode));
    EXPECT_NE(0u, inode);
    EXPECT_EQ(c.iExpected != 0 ? 1u : 0u, v->flUFSSignatureValid);
  }
}

}  // namespace
