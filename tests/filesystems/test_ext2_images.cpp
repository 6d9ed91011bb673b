// The EXT2/EXT3 reader on images made by mke2fs (files added with -d, some
// removed again with debugfs): the volume layer enters them with their label
// and size, and their used-block maps mark exactly the 16 KB blocks that
// cover the blocks blkls lists as allocated.
#include "UsedBlocksFixture.h"

#include "filesystems/Ext2.h"
#include "filesystems/Unix.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace used_blocks;

class Ext2Test : public UsedBlocksTest {
 protected:
  // A tree of small and large files, and the image made from it (sectors).
  bool MakeImage(const std::string& type, DWORD blockSize, const std::string& size, const std::string& label) {
    const std::string tree = root / "tree";
    Sh("rm -rf " + tree);
    mkdir(tree.c_str(), 0755);
    mkdir((tree + "/sub").c_str(), 0755);
    WriteWholeFile(tree + "/small.txt", "ten bytes!");
    std::string big(3 * 1024 * 1024 + 123, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
    WriteWholeFile(tree + "/sub/big.bin", big);
    WriteWholeFile(tree + "/sub/gone.bin", big.substr(0, 700000));
    for (int i = 0; i < 40; ++i) WriteWholeFile(tree + "/sub/f" + std::to_string(i), std::string(i * 997, 'x'));
    return Sh("truncate -s 0 " + Image() + " && truncate -s " + size + " " + Image() + " && mke2fs -q -F -t " + type +
              " -b " + std::to_string(blockSize) + " -L " + label + " -d " + tree + " " + Image()) == 0 &&
           Sh("debugfs -w -R 'rm /sub/gone.bin' " + Image()) == 0;
  }
  // The next image of the same test: a fresh volume table and disk cache.
  void Again() {
    FS_S_Stop();
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    DC_S_ClearDiskCache(0);
  }
  QWORD Sectors() { return static_cast<QWORD>(std::stoull(Output("stat -c %s " + Image()))) / 512; }
  // The map of the entered volume against blkls.
  void ExpectMapAsBlkls(FS_VOLUME_INFO_def* v, DWORD blockSize) {
    std::set<QWORD> got;
    ASSERT_TRUE(Map(v, Sectors(), &got));
    const std::set<QWORD> want = BlocksOf(AllocatedUnits(Image()), blockSize);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got.size(), want.size()) << Differences(got, want);
    EXPECT_TRUE(got == want) << Differences(got, want);
  }
  void Patch(QWORD offset, const std::string& bytes) {
    const int fd = open(Image().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)));
    close(fd);
  }
};

struct Kind {
  const char* pszType;
  DWORD dwBlockSize;
  DWORD dwVolumeType;
};

// Every block size the reader takes, in both types, on images of three
// megablocks and more, so that groups and bitmaps cross megablocks.
TEST_F(Ext2Test, TheMapOfEveryBlockSizeIsTheBlocksBlklsListsAsAllocated) {
  for (const Kind& k : {Kind{"ext2", 1024, VMDB_VOLUME_TYPE_X86_EXT2}, Kind{"ext2", 2048, VMDB_VOLUME_TYPE_X86_EXT2},
                        Kind{"ext3", 4096, VMDB_VOLUME_TYPE_X86_EXT3}, Kind{"ext3", 1024, VMDB_VOLUME_TYPE_X86_EXT3},
                        Kind{"ext2", 16384, VMDB_VOLUME_TYPE_X86_EXT2}}) {
    SCOPED_TRACE(std::string(k.pszType) + " " + std::to_string(k.dwBlockSize));
    ASSERT_TRUE(MakeImage(k.pszType, k.dwBlockSize, "300M", "lbl" + std::to_string(k.dwBlockSize)));
    FS_VOLUME_INFO_def* v = EnterAs(k.dwVolumeType, Sectors());
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(FS_TYPE_EXT2, v->bFileSystemType);
    EXPECT_STREQ(("lbl" + std::to_string(k.dwBlockSize)).c_str(), v->szLogicalName);
    EXPECT_EQ(Sectors(), v->qwSize);
    const UNIX_VOLUME_INFO_def* u = UnixOf(v);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(static_cast<DWORD>(UNIX_KIND_EXT2), u->dwKind);
    EXPECT_EQ(k.dwBlockSize, u->dwBlockSize);
    EXPECT_EQ(1u, u->flFileType);
    EXPECT_EQ(k.dwBlockSize == 1024 ? 1u : 0u, u->dwFirstDataBlock);
    ExpectMapAsBlkls(v, k.dwBlockSize);
    Again();
  }
}

TEST_F(Ext2Test, AVolumeWhosePrimarySuperBlockIsZeroedIsReadFromItsBackup) {
  for (DWORD blockSize : {1024u, 4096u}) {
    SCOPED_TRACE(blockSize);
    ASSERT_TRUE(MakeImage("ext2", blockSize, "200M", "backup"));
    const std::set<QWORD> want = BlocksOf(AllocatedUnits(Image()), blockSize);
    Patch(1024, std::string(1024, '\0'));
    FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_X86_EXT2, Sectors());
    ASSERT_NE(nullptr, v);
    EXPECT_STREQ("backup", v->szLogicalName);
    EXPECT_EQ(Sectors(), v->qwSize);
    std::set<QWORD> got;
    ASSERT_TRUE(Map(v, Sectors(), &got));
    EXPECT_TRUE(got == want) << Differences(got, want);
    Again();
  }
}

TEST_F(Ext2Test, AnExt4VolumeGetsEveryBlock) {
  ASSERT_TRUE(MakeImage("ext4", 4096, "200M", "four"));
  FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_X86_EXT3, Sectors());
  ASSERT_NE(nullptr, v);
  std::set<QWORD> got;
  ASSERT_TRUE(Map(v, Sectors(), &got));
  EXPECT_EQ(Sectors() / 32, got.size());
}

// Super blocks the reader refuses before any map runs: by block size (16 KB
// is the largest taken) and by a zero group size.
TEST_F(Ext2Test, SuperBlocksWithABlockSizeAbove16KOrZeroGroupSizesAreRefused) {
  struct Case {
    QWORD qwOffset;  // in the super block
    BYTE bValue;
    bool flEntered;
    const char* pszTrace;
  };
  for (const Case& c : {Case{0x18, 4, true, nullptr},
                        Case{0x18, 5, false, "Block size is bigger then 8k (32768)"},
                        Case{0x28, 0, false, "refused super block"}, Case{0x20, 0, false, "refused super block"}}) {
    SCOPED_TRACE(c.qwOffset);
    ASSERT_TRUE(MakeImage("ext2", 4096, "32M", "bad"));
    std::string field(4, '\0');
    field[0] = static_cast<char>(c.bValue);
    Patch(1024 + c.qwOffset, field);
    // The primary keeps its magic, so no backup is looked for.
    FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_X86_EXT2, Sectors());
    EXPECT_EQ(c.flEntered, v != nullptr);
    if (c.pszTrace) { EXPECT_TRUE(TraceHas(c.pszTrace)); }
    Again();
  }
}

// A backup whose magic is in the other byte order is refused once.
TEST_F(Ext2Test, ABackupInTheOtherByteOrderIsRefused) {
  ASSERT_TRUE(MakeImage("ext2", 4096, "200M", "swap"));
  Patch(1024, std::string(1024, '\0'));
  // Group 1's backup at block 32768: its magic swapped.
  Patch(32768ull * 4096 + 0x38, std::string("\xEF\x53", 2));
  EXPECT_EQ(nullptr, EnterAs(VMDB_VOLUME_TYPE_X86_EXT2, Sectors()));
  EXPECT_TRUE(TraceHas("could not find SuperBlock"));
}

// Without the job at the synchroniser no bitmap can be read in step with it:
// the map fails.
TEST_F(Ext2Test, AMapForAJobTheSynchroniserDoesNotKnowFails) {
  ASSERT_TRUE(MakeImage("ext3", 4096, "32M", "nojob"));
  FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_X86_EXT3, Sectors());
  ASSERT_NE(nullptr, v);
  std::set<QWORD> got;
  EXPECT_FALSE(Map(v, Sectors(), &got, kJob + 1));
  EXPECT_TRUE(TraceHas("there is no job for this bitmap read"));
}

}  // namespace
