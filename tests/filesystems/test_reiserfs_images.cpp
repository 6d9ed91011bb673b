// ReiserFS volumes made by mkreiserfs: the volume layer enters them with the
// label, size and blocks in use debugreiserfs reports; other formats and
// damaged super blocks are refused; snapshots get no used-block map.
#include "ImageVolumeFixture.h"

#include "filesystems/ReiserFs.h"

namespace {

using namespace image_volume;

class ReiserImageTest : public ImageVolumeTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"mkreiserfs", "debugreiserfs"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ImageVolumeTest::SetUp();
  }
  bool Make(const std::string& options, const std::string& size = "48M") {
    return Sh("rm -f " + Image() + " && truncate -s " + size + " " + Image() + " && mkreiserfs -q -f -f " + options +
              " " + Image()) == 0;
  }
  static std::string Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return text.substr(from, text.find('\n', from) - from);
  }
};

class ReiserBlockSizeTest : public ReiserImageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReiserBlockSizeTest, TheVolumeIsEnteredWithWhatDebugreiserfsReports) {
  {
    ASSERT_TRUE(Make(std::string("-b ") + GetParam() + " -l Backup-Home"));
    FS_VOLUME_INFO_def* v = Enter(VMDB_VOLUME_TYPE_REISER_FS);
    ASSERT_NE(nullptr, v);
    const std::string report = Output("debugreiserfs " + Image());
    const QWORD count = std::stoull(Field(report, "Count of blocks on the device: "));
    const QWORD free = std::stoull(Field(report, "Free blocks (count of blocks - used [journal, bitmaps, data, reserved] blocks): "));
    const DWORD size = static_cast<DWORD>(std::stoul(Field(report, "Blocksize: ")));
    auto* r = static_cast<REISER_FS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("Backup-Home", v->szLogicalName);
    EXPECT_STREQ(Field(report, "LABEL: ").c_str(), v->szLogicalName);
    EXPECT_EQ(size, r->dwBlockSize);
    EXPECT_EQ(count, r->dwBlockCount);
    EXPECT_EQ(count - free, r->dwBlocksInUse);
    EXPECT_EQ(std::stoul(Field(report, "Root block: ")), r->dwRootBlock);
    EXPECT_EQ(count * size / 512, v->qwSize);
    EXPECT_EQ(size * 8 * (size / 512), r->dwSectorsPerBitmap);
    // No used-block map: snapshots copy every block.
    EXPECT_EQ(nullptr, v->pfnCreateMegaBlockLut);
    // A copy for a map has its own record, released with it.
    FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(nullptr, copy->pvFSVolumeInfo);
    EXPECT_NE(v->pvFSVolumeInfo, copy->pvFSVolumeInfo);
    EXPECT_EQ(0, memcmp(v->pvFSVolumeInfo, copy->pvFSVolumeInfo, sizeof(REISER_FS_VOLUME_INFO_def)));
    FreeVolumeInfo(copy);
    // An update reads the super block again into the same record.
    EXPECT_EQ(1, FS_UpdatePhysicalVolume(v));
    EXPECT_EQ(r, v->pvFSVolumeInfo);
    // 4,096-byte blocks: one bitmap block covers 32,768 blocks of 8 sectors.
    if (size == 4096) { EXPECT_EQ(262144u, r->dwSectorsPerBitmap); }
  }
}
INSTANTIATE_TEST_SUITE_P(BlockSizes, ReiserBlockSizeTest, ::testing::Values("4096", "1024"));

TEST_F(ReiserImageTest, OtherFormatsAndDamagedSuperBlocksAreRefused) {
  ASSERT_TRUE(Make("--format 3.5 -l old"));
  EXPECT_EQ(nullptr, Enter(VMDB_VOLUME_TYPE_REISER_FS));
  // The magic text differing in one byte, or without its zero.
  struct Case {
    long lOffset;
    std::string sBytes;
  };
  const Case cases[] = {{65536 + 0x34, "r"}, {65536 + 0x3C, "S"}, {65536 + 0x3D, "x"},
                        {65536 + 0x2C, std::string("\x00\x00", 2)},      // block size 0
                        {65536 + 0x2C, std::string("\x00\x03", 2)},      // 768: not a power of two
                        {65536 + 0x04, std::string("\xff\xff\xff\x7f", 4)}};  // more free than blocks
  ASSERT_TRUE(Make("-l fine"));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.lOffset);
    const DWORD disk = static_cast<DWORD>(i + 1);
    ASSERT_TRUE(CopyImage(disk));
    ASSERT_TRUE(Patch(Image(disk), c.lOffset, c.sBytes.data(), c.sBytes.size()));
    EXPECT_EQ(nullptr, Enter(VMDB_VOLUME_TYPE_REISER_FS, disk));
  }
  // The unchanged image is entered.
  ASSERT_TRUE(CopyImage(9));
  EXPECT_NE(nullptr, Enter(VMDB_VOLUME_TYPE_REISER_FS, 9));
}

}  // namespace
