// The NTFS used-block map on images made by mkntfs and ntfscp (and the
// libntfs-3g helper for a volume full of holes): per megablock exactly the
// 16 KB blocks that cover a cluster blkls lists as allocated, plus the block
// of the backup boot sector; a $Bitmap that cannot be read or reaches too few
// clusters fails the map.
#include "UsedBlocksFixture.h"

#include "filesystems/NtfsInternal.h"

namespace {

using namespace used_blocks;

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

class NtfsMapTest : public UsedBlocksTest {
 protected:
  // mkntfs on the image (kept as the same file, so that the disk layer's
  // handle stays valid) and a few files copied in.
  bool MakeNtfs(DWORD cluster, const std::string& size) {
    if (Sh("truncate -s 0 " + Image() + " && truncate -s " + size + " " + Image() + " && mkntfs -F -f -q -c " +
           std::to_string(cluster) + " " + Image()) != 0)
      return false;
    std::string big(2 * 1024 * 1024 + 777, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 40503u >> 7);
    return Put("big.bin", big) && Put("small.txt", "small") && Put("mid.bin", big.substr(0, 90000));
  }
  QWORD Sectors() { return static_cast<QWORD>(std::stoull(Output("stat -c %s " + Image()))) / 512; }
  // blkls's allocated clusters as blocks, and the backup boot sector's block
  // (the volume's last sector).
  std::set<QWORD> Expected(DWORD cluster) {
    std::set<QWORD> want = BlocksOf(AllocatedUnits(Image()), cluster);
    want.insert((Sectors() - 1) / 32);
    return want;
  }
  void Again() {
    FS_S_Stop();
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    DC_S_ClearDiskCache(0);
  }
};

TEST_F(NtfsMapTest, TheMapOfEveryClusterSizeIsTheBlocksBlklsListsAsAllocated) {
  struct Case {
    DWORD dwCluster;
    const char* pszSize;
  };
  // Sizes that are not whole megablocks trim the last one; the 64 KB case
  // has one bitmap sector for two megablocks.
  for (const Case& c : {Case{512, "150M"}, Case{1024, "40M"}, Case{4096, "300M"}, Case{32768, "290M"},
                        Case{65536, "530M"}}) {
    SCOPED_TRACE(c.dwCluster);
    ASSERT_TRUE(MakeNtfs(c.dwCluster, c.pszSize));
    FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_NTFS, Sectors());
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(c.dwCluster / 512, v->bSectorsPerCluster);
    std::set<QWORD> got;
    ASSERT_TRUE(Map(v, Sectors(), &got));
    const std::set<QWORD> want = Expected(c.dwCluster);
    EXPECT_EQ(got.size(), want.size()) << Differences(got, want);
    EXPECT_TRUE(got == want) << Differences(got, want);
    Again();
  }
}

// A volume whose every other cluster is free, so that the bitmap alternates.
TEST_F(NtfsMapTest, AVolumeFullOfHolesMapsExactly) {
  if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
  ASSERT_TRUE(MakeNtfs(4096, "24M"));
  const std::string helper = std::string(kFixture) + " " + Image();
  ASSERT_EQ(0, Sh(helper + " mkdir /d"));
  ASSERT_EQ(0, Sh(helper + " fragment /d frag 3000000"));
  FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_NTFS, Sectors());
  ASSERT_NE(nullptr, v);
  std::set<QWORD> got;
  ASSERT_TRUE(Map(v, Sectors(), &got));
  const std::set<QWORD> want = Expected(4096);
  EXPECT_TRUE(got == want) << Differences(got, want);
}

// The $Bitmap descriptor's list shortened by hand (as a run refused on a
// resized volume leaves it) or split in two extents inside one megablock.
TEST_F(NtfsMapTest, ASplitBitmapMarksBothSidesAndAShortOneFailsTheMap) {
  ASSERT_TRUE(MakeNtfs(512, "150M"));
  FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_NTFS, Sectors());
  ASSERT_NE(nullptr, v);
  const std::set<QWORD> want = Expected(512);
  FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
  ASSERT_NE(nullptr, copy);
  ASSERT_EQ(1, copy->pfnInitialize(copy));
  ASSERT_EQ(1, ReadBitMapFile(copy));
  NTFS_VOLUME_INFO_def* n = NtfsOf(copy);
  FS_SECTORS_LIST_def& list = n->psBitmapFile->sSectorsList;
  ASSERT_NE(nullptr, list.psFirst);
  ASSERT_EQ(1, list.psFirst->bCount);  // mkntfs writes $Bitmap in one run
  const QWORD start = list.psFirst->asExtents[0].dwStart, length = list.psFirst->asExtents[0].dwLength;
  ASSERT_GT(length, 40u);
  // Split at bitmap sector 37, inside megablock 0 (64 bitmap sectors each).
  FreeSectorsBlock(&list);
  FS_SECTORS_BLOCK_def* last = nullptr;
  InsertEntryToSectorsList(start, 37, &list, &last);
  InsertEntryToSectorsList(start + 37, length - 37, &list, &last);
  auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
  std::set<QWORD> got;
  const QWORD blocks = Sectors() / 32;
  for (QWORD k = 0; k * FSI_BLOCKS_IN_MEGABLOCK < blocks; ++k) {
    memset(lut.get(), 0xFF, sizeof *lut);
    const QWORD count = std::min<QWORD>(FSI_BLOCKS_IN_MEGABLOCK, blocks - k * FSI_BLOCKS_IN_MEGABLOCK);
    ASSERT_NE(~0ull, NTFSCreateMegaBlockLut(copy, lut.get(), FSI_BLOCK_SIZE, count,
                                            k * FSI_BLOCKS_IN_MEGABLOCK * FSI_BLOCK_SIZE, kJob));
    for (QWORD l = 0; l < count; ++l)
      if (lut->asEntries[l].dwOffset == FSI_LUT_OFFSET_NOT_READ) got.insert(k * FSI_BLOCKS_IN_MEGABLOCK + l);
  }
  EXPECT_TRUE(got == want) << Differences(got, want);
  FreeVolumeInfo(copy);

  // A list that reaches fewer clusters than the volume holds.
  copy = GetCopyOfVolumeInfo(v);
  ASSERT_NE(nullptr, copy);
  ASSERT_EQ(1, copy->pfnInitialize(copy));
  ASSERT_EQ(1, ReadBitMapFile(copy));
  FS_SECTORS_LIST_def& shortList = NtfsOf(copy)->psBitmapFile->sSectorsList;
  FreeSectorsBlock(&shortList);
  last = nullptr;
  InsertEntryToSectorsList(start, 37, &shortList, &last);
  memset(lut.get(), 0xFF, sizeof *lut);
  EXPECT_EQ(~0ull, NTFSCreateMegaBlockLut(copy, lut.get(), FSI_BLOCK_SIZE, FSI_BLOCKS_IN_MEGABLOCK,
                                          FSI_BLOCKS_IN_MEGABLOCK * FSI_BLOCK_SIZE, kJob));
  FreeVolumeInfo(copy);
}

// Without the job at the synchroniser the bitmap cannot be read in step with
// copy-on-write: the map fails.
TEST_F(NtfsMapTest, AFailingBitmapReadFailsTheMap) {
  ASSERT_TRUE(MakeNtfs(4096, "40M"));
  FS_VOLUME_INFO_def* v = EnterAs(VMDB_VOLUME_TYPE_NTFS, Sectors());
  ASSERT_NE(nullptr, v);
  std::set<QWORD> got;
  EXPECT_FALSE(Map(v, Sectors(), &got, kJob + 1));
  EXPECT_TRUE(TraceHas("NTFSCreateMegaBlockLut:$Bitmap Fail:Read Sectors Fails"));
}

}  // namespace
