// Sectors lists, the file tree and the marking of used blocks in a megablock
// look-up table.
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "repository/BlockMapRecords.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(AllocateFreeSectrosList(), 1);
    ASSERT_EQ(AllocateFreeFileInfoBlock(), 1);
  }
  FS_FILE_INFO_ENTRY_def* Entry(const char* name, bool dir, FS_FILE_INFO_ENTRY_def* parent) {
    FS_FILE_INFO_ENTRY_def* e = GetFreeFileInfoEntry();
    snprintf(reinterpret_cast<char*>(e->abName), sizeof e->abName, "%s", name);
    if (dir) e->wFlags |= FS_FD_DIRECTORY;
    e->psParent = parent;
    return e;
  }
};

TEST_F(TreeTest, ExtentsFillTwoANodeAndLongLengthsAreCut) {
  FS_SECTORS_LIST_def list{};
  FS_SECTORS_BLOCK_def* last = nullptr;
  InsertEntryToSectorsList(10, 5, &list, &last);
  InsertEntryToSectorsList(100, 7, &list, &last);
  InsertEntryToSectorsList(200, 3, &list, &last);
  ASSERT_NE(list.psFirst, nullptr);
  EXPECT_EQ(list.psFirst->bCount, 2);
  ASSERT_NE(list.psFirst->psNext, nullptr);
  EXPECT_EQ(last, list.psFirst->psNext);
  EXPECT_EQ(last->bCount, 1);
  EXPECT_EQ(GetTotalSectorsInList(&list), 15u);
  EXPECT_EQ(GetMaxSectorsInList(&list), 7u);
  // Offsets: 0 is the first extent, the total is beyond the end.
  for (auto [offset, index, inside] : std::vector<std::tuple<QWORD, int, QWORD>>{{0, 0, 0}, {6, 1, 1}, {12, 0, 0}}) {
    FS_SECTORS_BLOCK_def* node = list.psFirst;
    QWORD off = offset;
    EXPECT_EQ(FindStartEntryInSectorList(&node, &off), index) << offset;
    EXPECT_EQ(off, inside) << offset;
  }
  FS_SECTORS_BLOCK_def* node = list.psFirst;
  QWORD off = 15;
  EXPECT_EQ(FindStartEntryInSectorList(&node, &off), -1);
  // A start above 32 bits is refused; a length of 2^32 or more is cut into following pieces.
  InsertEntryToSectorsList(0x100000000ull, 1, &list, &last);
  EXPECT_EQ(GetTotalSectorsInList(&list), 15u);
  FS_SECTORS_LIST_def big{};
  FS_SECTORS_BLOCK_def* bigLast = nullptr;
  InsertEntryToSectorsList(0, 0x100000000ull, &big, &bigLast);
  EXPECT_EQ(GetTotalSectorsInList(&big), 0x100000000ull);
  // The node is packed: its fields are read by value, never bound to a reference.
  const DWORD firstLength = big.psFirst->asExtents[0].dwLength, secondStart = big.psFirst->asExtents[1].dwStart,
              secondLength = big.psFirst->asExtents[1].dwLength;
  EXPECT_EQ(firstLength, 0xFFFFFFFFu);
  EXPECT_EQ(secondStart, 0xFFFFFFFFu);
  EXPECT_EQ(secondLength, 1u);
  FreeSectorsBlock(&list);
  FreeSectorsBlock(&big);
  EXPECT_EQ(list.psFirst, nullptr);
}

TEST_F(TreeTest, TheLiveDescriptorLimitHolds) {
  const DWORD live = dwAllocatedFDNumber.load();
  dwAllocatedFDNumber = FS_MAX_LIVE_FILE_DESCRIPTORS - 1;  // as if that many were live
  FS_FILE_INFO_ENTRY_def* last = GetFreeFileInfoEntry();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->dwCRC, 0xFFFFFFFFu);
  EXPECT_EQ(GetFreeFileInfoEntry(), nullptr);  // the 1,048,577th
  FreeFileInfoEntry(last);
  FS_FILE_INFO_ENTRY_def* again = GetFreeFileInfoEntry();
  EXPECT_NE(again, nullptr);
  FreeFileInfoEntry(again);
  dwAllocatedFDNumber = live;
}

TEST_F(TreeTest, WalkPathAndRemoval) {
  // root/{d1/{d11/{f111}, f11}, d2}, root files f1, f2.
  FS_FILE_INFO_ENTRY_def* root = Entry("/", true, nullptr);
  FS_FILE_INFO_ENTRY_def* d1 = Entry("d1/", true, root);
  FS_FILE_INFO_ENTRY_def* d2 = Entry("d2/", true, root);
  FS_FILE_INFO_ENTRY_def* d11 = Entry("d11/", true, d1);
  FS_FILE_INFO_ENTRY_def* f111 = Entry("f111", false, d11);
  FS_FILE_INFO_ENTRY_def* f11 = Entry("f11", false, d1);
  FS_FILE_INFO_ENTRY_def* f1 = Entry("f1", false, root);
  FS_FILE_INFO_ENTRY_def* f2 = Entry("f2", false, root);
  root->psSubDir = d1;
  AddTailNextDir(d1, d2);
  d1->psSubDir = d11;
  d11->psNextFile = f111;
  d1->psNextFile = f11;
  root->psNextFile = f1;
  AddTailNextFile(f1, f2);
  std::vector<std::string> order;
  for (FS_FILE_INFO_ENTRY_def* e = GotoNextEntry(root, root, 1); e; e = GotoNextEntry(root, e, 1))
    order.push_back(reinterpret_cast<char*>(e->abName));
  EXPECT_EQ(order, (std::vector<std::string>{"d1/", "d11/", "f111", "f11", "d2/", "f1", "f2"}));
  char path[64];
  EXPECT_EQ(BuildFileNameBottomUp(f111, path, sizeof path), 0);
  EXPECT_STREQ(path, "/d1/d11/f111");
  char small[8];
  EXPECT_EQ(BuildFileNameBottomUp(f111, small, sizeof small), -1);  // refused, not cut
  EXPECT_STREQ(small, "");
  EXPECT_EQ(RemoveBranch(f1), f1);  // a file is left alone
  const DWORD live = dwAllocatedFDNumber.load();
  EXPECT_EQ(RemoveBranch(root), root);
  EXPECT_EQ(dwAllocatedFDNumber.load(), live - 7);
  EXPECT_EQ(root->psSubDir, nullptr);
  EXPECT_EQ(root->psNextFile, nullptr);
  EXPECT_EQ(GotoNextEntry(root, root, 1), nullptr);
  FreeFileInfoEntry(root);
}

// A look-up table preset to "nothing stored".
std::vector<BYTE> Lut() { return std::vector<BYTE>(sizeof(FSI_MEGABLOCK_LUT), 0xFF); }
FSI_MEGABLOCK_LUT* L(std::vector<BYTE>& b) { return reinterpret_cast<FSI_MEGABLOCK_LUT*>(b.data()); }

TEST(MegaBlockTest, ClustersMarkTheBlocksTheyCover) {
  const QWORD M = 1ull << 27, B = 16384;
  struct Case {
    QWORD cluster, bitmapStart;
    std::vector<QWORD> bits;
    std::vector<QWORD> marked;
    QWORD changed, last;
  };
  const std::vector<Case> cases = {
      {65536, M, {0, 2}, {0, 1, 2, 3, 8, 9, 10, 11}, 8, 11},          // 4 blocks a cluster
      {4096, M, {0, 1, 2, 3, 4}, {0, 1}, 2, 1},                       // 4 clusters a block, counted once
      {4096, M - 8 * 4096, {7, 8, 12}, {0, 1}, 2, 1},                 // the bitmap starts before the megablock
      {65536, M, {2047, 2048}, {8188, 8189, 8190, 8191}, 4, 8191},    // a bit beyond the table ends the walk
  };
  for (const Case& c : cases) {
    std::vector<BYTE> lut = Lut();
    std::vector<BYTE> bitmap(1024, 0);
    for (QWORD b : c.bits) bitmap[b / 8] |= BYTE(1u << (b % 8));
    QWORD last = ~0ull;
    EXPECT_EQ(SetMegaBlockLutByBitMap(L(lut), M, B, 8192, c.bitmapStart, bitmap.data(), 8192, c.cluster, 9, &last,
                                      nullptr, nullptr),
              c.changed)
        << c.cluster;
    EXPECT_EQ(last, c.last);
    std::vector<QWORD> marked;
    for (QWORD i = 0; i < 8192; ++i)
      if (L(lut)->asEntries[i].dwOffset == FSI_LUT_OFFSET_NOT_READ) marked.push_back(i);
    EXPECT_EQ(marked, c.marked) << c.cluster;
    // The same job again changes nothing; another job re-marks and counts.
    EXPECT_EQ(SetMegaBlockLutByBitMap(L(lut), M, B, 8192, c.bitmapStart, bitmap.data(), 8192, c.cluster, 9, &last,
                                      nullptr, nullptr),
              0u);
    EXPECT_EQ(SetMegaBlockLutByBitMap(L(lut), M, B, 8192, c.bitmapStart, bitmap.data(), 8192, c.cluster, 10, &last,
                                      nullptr, nullptr),
              c.changed);
    EXPECT_EQ(L(lut)->asEntries[c.marked[0]].dwJobId, 10u);
    EXPECT_EQ(L(lut)->asEntries[c.marked[0]].bState, 0xFF);  // the state byte is left alone
  }
}

}  // namespace
