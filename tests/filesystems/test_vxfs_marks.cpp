// The marking primitives of the VxFS and UFS used-block maps on small
// bitmaps: groups of bits by block size, bytes before the megablock, the
// boundary entry of two calls counted once, and ranges.
#include "filesystems/VxfsMarks.h"
#include "repository/BlockMapRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>

namespace {

constexpr QWORD S = 16384;
constexpr QWORD M = 5ull * 134217728;  // the sixth megablock
constexpr DWORD kJob = 9;
constexpr QWORD kUnset = ~0ull;

struct Table {
  Table() : lut(std::make_unique<FSI_MEGABLOCK_LUT>()) { memset(lut.get(), 0xFF, sizeof *lut); }
  std::set<QWORD> Marked() const {
    std::set<QWORD> out;
    for (QWORD i = 0; i < FSI_BLOCKS_IN_MEGABLOCK; ++i) {
      // Copied out: the table's entries are packed.
      const DWORD offset = lut->asEntries[i].dwOffset, job = lut->asEntries[i].dwJobId;
      if (offset == FSI_LUT_OFFSET_NOT_READ) {
        EXPECT_EQ(kJob, job);
        out.insert(i);
      } else {
        EXPECT_EQ(0xFFFFFFFFu, offset);
        EXPECT_EQ(0xFFFFFFFFu, job);
      }
    }
    return out;
  }
  std::unique_ptr<FSI_MEGABLOCK_LUT> lut;
};

struct BitmapCase {
  const char* pszName;
  QWORD qwBlockSize;
  long lStartFromM;  // B0 - M, bytes
  std::vector<BYTE> abBitmap;
  QWORD qwBits;
  std::set<QWORD> expected;
  QWORD qwCount;
};

TEST(VxfsMarks, BitmapsMarkTheEntriesOfTheirUsedGroups) {
  const BitmapCase cases[] = {
      // 8 KB blocks: 4 groups of 2 bits per byte; blocks 2 and 3 used.
      {"0xF3 with 8 KB blocks", 8192, 0, {0xF3}, 8, {1}, 1},
      // 1 KB blocks: a byte covers half an entry; a used block in each.
      {"two 0xFE with 1 KB blocks", 1024, 0, {0xFE, 0xFE}, 16, {0}, 1},
      // The span begins 48 KB before M: three groups in use before it, the
      // fourth (at M) free; the next byte's first group is entry 1.
      {"48 KB before the megablock", 8192, -49152, {0xC0, 0xFC}, 16, {1}, 1},
      // Fragments of 512 bytes: 32 bits per entry; one clear bit in the
      // third entry's bits.
      {"512-byte fragments", 512, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF}, 80, {2}, 1},
      // 16 KB blocks, one bit per entry; bits past the count are no blocks.
      {"16 KB blocks", 16384, 16384, {0x0A}, 3, {1, 3}, 2},
      // The megablock's last entry is its end: nothing beyond N.
      {"past the end", 16384, static_cast<long>(8190 * S), {0x00}, 8, {8190, 8191}, 2},
  };
  for (const BitmapCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    Table t;
    QWORD last = kUnset;
    EXPECT_EQ(c.qwCount, VxFSSetMegaBlockLutByBitMap(t.lut.get(), M, S, FSI_BLOCKS_IN_MEGABLOCK, M + c.lStartFromM,
                                                     c.abBitmap.data(), c.qwBits, c.qwBlockSize, kJob, &last));
    EXPECT_EQ(c.expected, t.Marked());
    EXPECT_EQ(*c.expected.rbegin(), last);
  }
}

TEST(VxfsMarks, AnEntryMarkedByTwoCallsIsCountedOnce) {
  Table t;
  QWORD last = kUnset;
  // 4 KB blocks (groups of 4 bits, one entry each): the first bitmap's last
  // used block and the second's first share entry 1.
  const BYTE a[] = {0x7F};  // block 7 used: bytes 28 K to 32 K, entry 1
  const BYTE b[] = {0xFE};  // from 16 K: block 0 used, entry 1
  EXPECT_EQ(1u, VxFSSetMegaBlockLutByBitMap(t.lut.get(), M, S, 8192, M, a, 8, 4096, kJob, &last));
  EXPECT_EQ(1u, last);
  EXPECT_EQ(0u, VxFSSetMegaBlockLutByBitMap(t.lut.get(), M, S, 8192, M + 16384, b, 8, 4096, kJob, &last));
  EXPECT_EQ((std::set<QWORD>{1}), t.Marked());
  // A range starting in the last entry marked counts only the new ones.
  EXPECT_EQ(2u, VxFSSetMegaBlockLutByRange(t.lut.get(), M, S, 8192, M + 20000, 40000, kJob, &last));
  EXPECT_EQ(3u, last);
  EXPECT_EQ((std::set<QWORD>{1, 2, 3}), t.Marked());
}

TEST(VxfsMarks, RangesMarkTheEntriesTheyReach) {
  struct Case {
    QWORD qwStart, qwLength, qwEntries;
    std::set<QWORD> expected;
  };
  const Case cases[] = {
      {M - 100, 200, 8192, {0}},                    // begins before the megablock
      {M + S, S, 8192, {1}},                        // exactly one entry
      {M + 8190 * S, 10 * S, 8192, {8190, 8191}},   // ends past it
      {M + 3 * S, 10 * S, 5, {3, 4}},               // a short last megablock
      {M + 8192 * S, S, 8192, {}},                  // after it: nothing
      {M - 2 * S, 2 * S, 8192, {}},                 // before it: nothing
  };
  for (const Case& c : cases) {
    Table t;
    QWORD last = kUnset;
    EXPECT_EQ(c.expected.size(),
              VxFSSetMegaBlockLutByRange(t.lut.get(), M, S, c.qwEntries, c.qwStart, c.qwLength, kJob, &last));
    EXPECT_EQ(c.expected, t.Marked());
  }
}

}  // namespace
