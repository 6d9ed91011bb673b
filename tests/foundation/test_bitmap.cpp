#include "foundation/Bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Runs = std::vector<std::pair<uint64_t, uint64_t>>;  // (start, length)

class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(BITMAP_S_Init(), 1);
  }
};

struct PoolCounts {
  int blocks, luts, maps, controls, holders;
  bool operator==(const PoolCounts&) const = default;
};

PoolCounts InUse() {
  return {sBitmap_BlockPool.iInUse, sBitmap_LutPool.iInUse, sBitmap_MapPool.iInUse, sBitmap_Control_Pool.iInUse,
          sBitmap_Control_Holder_Pool.iInUse};
}

void PrintTo(const PoolCounts& p, std::ostream* os) {
  *os << "{blocks " << p.blocks << ", luts " << p.luts << ", maps " << p.maps << ", controls " << p.controls
      << ", holders " << p.holders << "}";
}

// Runs of a sorted set of unique positions.
Runs RunsOf(const std::vector<uint64_t>& sorted) {
  Runs r;
  for (uint64_t p : sorted) {
    if (!r.empty() && r.back().first + r.back().second == p)
      ++r.back().second;
    else
      r.push_back({p, 1});
  }
  return r;
}

// Compares run lists, naming the first difference.
::testing::AssertionResult SameRuns(const Runs& got, const Runs& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return ::testing::AssertionSuccess();
  auto show = [](const Runs& r, size_t k) {
    return k < r.size() ? "(" + std::to_string(r[k].first) + ", " + std::to_string(r[k].second) + ")"
                        : std::string("end");
  };
  return ::testing::AssertionFailure() << "run " << i << " of " << got.size() << "/" << want.size() << ": got "
                                       << show(got, i) << ", want " << show(want, i);
}

// Every run the bitmap reports, walking from its start.
Runs RunsOf(BITMAP_def* b) {
  Runs r;
  uint64_t pos = 0, start = 0, len = 0;
  while (BITMAP_S_GetNextSetRange(b, pos, &start, &len) == 1 && len) {
    r.push_back({start, len});
    pos = start + len;
  }
  return r;
}

// The complement of runs within [from, to).
Runs Complement(const Runs& runs, uint64_t from, uint64_t to) {
  Runs r;
  uint64_t at = from;
  for (auto [s, l] : runs) {
    if (s > at) r.push_back({at, s - at});
    at = s + l;
  }
  if (at < to) r.push_back({at, to - at});
  return r;
}

// Positions set at random in 256 windows scattered over the whole range, so
// that they cover every page and many blocks without filling memory.
std::vector<uint64_t> RandomPositions(std::mt19937_64& rng, uint64_t range, size_t count, uint64_t window) {
  std::vector<uint64_t> bases(256);
  for (auto& b : bases) b = rng() % (range - window);
  std::vector<uint64_t> v(count);
  for (auto& p : v) p = bases[rng() % bases.size()] + rng() % window;
  return v;
}

void Unique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

TEST_F(BitmapTest, MillionRandomBitsOverFullRangeGiveReferenceRuns) {
  const uint64_t start = 1000, size = BITMAP_MAX_BITS;
  BITMAP_def* b = BITMAP_S_Create(start, size, 0);
  ASSERT_NE(b, nullptr);
  std::mt19937_64 rng(20240611);
  std::vector<uint64_t> bits = RandomPositions(rng, size, 1000000, 1 << 14);
  // Long runs over a page boundary, a block boundary and the very last bit.
  for (uint64_t p = (1ULL << 33) - 3000; p < (1ULL << 33) + 3000; ++p) bits.push_back(p);
  for (uint64_t p = 5 * (1ULL << 19) - 20; p < 5 * (1ULL << 19) + 20; ++p) bits.push_back(p);
  bits.push_back(size - 1);
  BITMAP_POSITION_CURSOR_def cursor{};
  for (uint64_t bit : bits) BITMAP_S_UpdateBit(b, start + bit, 1, 0, &cursor);
  // Clear some again: every seventh of the first 100,000.
  Unique(bits);
  std::vector<uint64_t> kept;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (i < 100000 && i % 7 == 0)
      EXPECT_EQ(BITMAP_S_UpdateBit(b, start + bits[i], 0, 0, nullptr), 1);
    else
      kept.push_back(start + bits[i]);
  }
  Runs expected = RunsOf(kept);
  Runs got = RunsOf(b);
  EXPECT_TRUE(SameRuns(got, expected));
  EXPECT_EQ(got.back().first + got.back().second, start + size);

  // Reading a window bit by bit through one cursor agrees too.
  BITMAP_POSITION_CURSOR_def c{};
  const uint64_t from = start + (1ULL << 33) - 70000;
  size_t k = std::lower_bound(kept.begin(), kept.end(), from) - kept.begin();
  for (uint64_t p = from; p < from + 140000; ++p) {
    int want = k < kept.size() && kept[k] == p;
    ASSERT_EQ(BITMAP_S_GetBit(b, p, 0, &c), want) << p;
    if (want) ++k;
  }
  EXPECT_EQ(c.dwSequential, 1u);
  EXPECT_EQ(BITMAP_S_Delete(b), 1);
}

TEST_F(BitmapTest, FirstSetBitAllocatesOnePageAndOneBlock) {
  PoolCounts before = InUse();
  BITMAP_def* b = BITMAP_S_Create(0, 1ULL << 36, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 12345678, 0, 0, nullptr), 0);  // clearing a clear bit allocates nothing
  EXPECT_EQ(InUse().luts, before.luts);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 12345678, 1, 0, nullptr), 0);
  PoolCounts one = InUse();
  EXPECT_EQ(one.luts, before.luts + 1);
  EXPECT_EQ(one.blocks, before.blocks + 1);
  EXPECT_EQ(BITMAP_S_CountBlocks(b), 1);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 12345678, 1, 0, nullptr), 1);  // already set
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 12345679, 1, 0, nullptr), 0);  // same block
  EXPECT_EQ(InUse(), one);
  EXPECT_EQ(BITMAP_S_GetBit(b, 12345678, 0, nullptr), 1);
  EXPECT_EQ(BITMAP_S_GetBit(b, 12345677, 0, nullptr), 0);
  EXPECT_EQ(BITMAP_S_Delete(b), 1);
  EXPECT_EQ(InUse(), before);
}

TEST_F(BitmapTest, PositionsOutsideOrAboveMaximumAreRefused) {
  PoolCounts before = InUse();
  BITMAP_def* b = BITMAP_S_Create(100, 1ULL << 40, 0);  // more units than bits can address
  ASSERT_NE(b, nullptr);
  BITMAP_POSITION_CURSOR_def c{};
  // start + size and anything before start lie outside.
  EXPECT_EQ(BITMAP_S_GetBit(b, 100 + (1ULL << 40), 0, &c), 0);
  EXPECT_EQ(c.dwInRange, 0u);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 100 + (1ULL << 40), 1, 0, nullptr), 0);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 99, 1, 0, nullptr), 0);
  // Bit number 2^39 is inside the range but above the last page.
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 100 + (1ULL << 39), 1, 0, &c), 0);
  EXPECT_EQ(c.dwInRange, 0u);
  EXPECT_EQ(BITMAP_S_GetBit(b, 100 + (1ULL << 39), 0, nullptr), 0);
  // A scale that pushes the bit number past the maximum is refused the same way.
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 100 + (1ULL << 30), 1, 10, nullptr), 0);
  EXPECT_EQ(BITMAP_S_CountBlocks(b), 0);
  uint64_t s = 1, l = 1;
  EXPECT_EQ(BITMAP_S_GetNextSetRange(b, 100 + (1ULL << 39), &s, &l), 1);
  EXPECT_EQ(l, 0u);
  EXPECT_EQ(BITMAP_S_Delete(b), 1);
  EXPECT_EQ(InUse(), before);
  EXPECT_EQ(BITMAP_S_Create(0, 10, -1), nullptr);
  EXPECT_EQ(BITMAP_S_Create(~0ULL - 5, 10, 0), nullptr);
  EXPECT_EQ(BITMAP_S_GetBit(nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(BITMAP_S_UpdateBit(nullptr, 0, 1, 0, nullptr), 0);
}

// The agent link marks received all-set pieces straight into the tables.
TEST_F(BitmapTest, ClearingInsideAgentMarkedAllSetRegions) {
  PoolCounts before = InUse();
  BITMAP_def* b = BITMAP_S_Create(0, 1ULL << 39, 0);
  ASSERT_NE(b, nullptr);
  BITMAP_LUT_def* page = BITMAP_S_GetNewLutPage();
  ASSERT_NE(page, nullptr);
  b->apsPages[0] = page;
  page->apbyBlocks[5] = BITMAP_ALL_SET_BLOCK;  // an all-set block
  b->apsPages[3] = BITMAP_ALL_SET_PAGE;        // an all-set page
  EXPECT_EQ(BITMAP_S_CountBlocks(b), 1 + BITMAP_LUT_ENTRIES);

  const uint64_t inBlock = 5 * (1ULL << 19) + 1000;
  PoolCounts marked = InUse();
  EXPECT_EQ(BITMAP_S_UpdateBit(b, inBlock, 0, 0, nullptr), 1);
  EXPECT_EQ(InUse().blocks, marked.blocks + 1);
  EXPECT_EQ(InUse().luts, marked.luts);
  const uint64_t inPage = 3 * (1ULL << 33) + 7 * (1ULL << 19) + 3;
  EXPECT_EQ(BITMAP_S_UpdateBit(b, inPage, 0, 0, nullptr), 1);
  EXPECT_EQ(InUse().blocks, marked.blocks + 2);
  EXPECT_EQ(InUse().luts, marked.luts + 1);

  Runs expected = {{5 * (1ULL << 19), 1000},
                   {inBlock + 1, 6 * (1ULL << 19) - inBlock - 1},
                   {3 * (1ULL << 33), inPage - 3 * (1ULL << 33)},
                   {inPage + 1, 4 * (1ULL << 33) - inPage - 1}};
  EXPECT_TRUE(SameRuns(RunsOf(b), expected));
  EXPECT_EQ(BITMAP_S_Delete(b), 1);
  EXPECT_EQ(InUse(), before);
}

TEST_F(BitmapTest, NextSetRangeEdges) {
  uint64_t s = 7, l = 7;
  BITMAP_def* empty = BITMAP_S_Create(50, 1000, 0);
  EXPECT_EQ(BITMAP_S_GetNextSetRange(empty, 0, &s, &l), 1);
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(l, 0u);
  EXPECT_EQ(BITMAP_S_GetNextSetRange(nullptr, 0, &s, &l), 0);
  BITMAP_S_Delete(empty);

  // The last block is all set and the range ends inside it.
  const uint64_t start = 100, size = 3 * (1ULL << 19) + 1000;
  BITMAP_def* b = BITMAP_S_Create(start, size, 0);
  b->apsPages[0] = BITMAP_S_GetNewLutPage();
  b->apsPages[0]->apbyBlocks[3] = BITMAP_ALL_SET_BLOCK;
  EXPECT_EQ(BITMAP_S_GetNextSetRange(b, 0, &s, &l), 1);
  EXPECT_EQ(s, start + 3 * (1ULL << 19));
  EXPECT_EQ(s + l, start + size);
  // A position inside the run starts the run there.
  EXPECT_EQ(BITMAP_S_GetNextSetRange(b, s + 10, &s, &l), 1);
  EXPECT_EQ(s + l, start + size);
  EXPECT_EQ(l, 990u);
  BITMAP_S_Delete(b);

  // Each bit of a shifted bitmap stands for 32 units; the last one is cut at the end.
  BITMAP_def* sh = BITMAP_S_Create(64, 1000, 5);
  EXPECT_EQ(BITMAP_S_UpdateBit(sh, 64 + 40, 1, 0, nullptr), 0);
  EXPECT_EQ(BITMAP_S_UpdateBit(sh, 64 + 999, 1, 0, nullptr), 0);
  EXPECT_EQ(BITMAP_S_GetBit(sh, 64 + 63, 0, nullptr), 1);
  Runs expected = {{64 + 32, 32}, {64 + 992, 8}};
  EXPECT_TRUE(SameRuns(RunsOf(sh), expected));
  BITMAP_S_Delete(sh);
}

// A cursor carried across bytes, a block boundary and a page boundary, for
// sets and clears alike.
TEST_F(BitmapTest, SequentialUpdatesThroughOneCursor) {
  BITMAP_def* b = BITMAP_S_Create(7, 1ULL << 39, 0);
  for (uint64_t edge : {1ULL << 19, 1ULL << 33}) {
    const uint64_t from = 7 + edge - 20;
    BITMAP_POSITION_CURSOR_def c{};
    for (uint64_t p = from; p < from + 40; ++p) EXPECT_EQ(BITMAP_S_UpdateBit(b, p, 1, 0, &c), 0);
    BITMAP_POSITION_CURSOR_def k{};
    for (uint64_t p = from; p < from + 40; ++p) EXPECT_EQ(BITMAP_S_UpdateBit(b, p, (p - from) % 3 != 1, 0, &k), 1);
    EXPECT_EQ(k.dwSequential, 1u);
  }
  // Every third bit from the second one was cleared.
  Runs want;
  for (uint64_t edge : {1ULL << 19, 1ULL << 33}) {
    const uint64_t from = 7 + edge - 20;
    want.push_back({from, 1});
    for (uint64_t p = from + 2; p < from + 40; p += 3) want.push_back({p, std::min<uint64_t>(2, from + 40 - p)});
  }
  EXPECT_TRUE(SameRuns(RunsOf(b), want));
  BITMAP_S_Delete(b);
}

// A write at a coarser scale covers every bit of the position, also when the
// first of them was already set and when the run spans several blocks.
TEST_F(BitmapTest, CoarseScaleWritesWholeRun) {
  BITMAP_def* b = BITMAP_S_Create(0, 1ULL << 36, 0);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 160, 1, 0, nullptr), 0);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 5, 1, 5, nullptr), 1);  // block 5 of 32 units: bits 160..191
  Runs expected = {{160, 32}};
  EXPECT_TRUE(SameRuns(RunsOf(b), expected));
  EXPECT_EQ(BITMAP_S_GetBit(b, 5, 5, nullptr), 1);
  // 2^20 bits from bit 3 * 2^20: two whole bit blocks.
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 3, 1, 20, nullptr), 0);
  expected.push_back({3ULL << 20, 1ULL << 20});
  EXPECT_TRUE(SameRuns(RunsOf(b), expected));
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 3, 0, 20, nullptr), 1);
  EXPECT_EQ(BITMAP_S_UpdateBit(b, 5, 0, 5, nullptr), 1);
  EXPECT_TRUE(RunsOf(b).empty());
  BITMAP_S_Delete(b);
}

// Random bits plus marked blocks and pages in each of two bitmaps.
BITMAP_def* MakeRandom(std::mt19937_64& rng, uint64_t size, std::vector<uint64_t>& ref) {
  BITMAP_def* b = BITMAP_S_Create(0, size, 0);
  std::vector<uint64_t> bits = RandomPositions(rng, size, 200000, 1 << 13);
  for (uint64_t p : bits) BITMAP_S_UpdateBit(b, p, 1, 0, nullptr);
  ref.insert(ref.end(), bits.begin(), bits.end());
  for (int i = 0; i < 4; ++i) {  // whole blocks marked all set
    uint64_t blk = rng() % (size >> 19);
    uint64_t page = blk >> 14, entry = blk & 0x3FFF;
    if (b->apsPages[page] == BITMAP_ALL_SET_PAGE) continue;
    if (!b->apsPages[page]) b->apsPages[page] = BITMAP_S_GetNewLutPage();
    BYTE*& e = b->apsPages[page]->apbyBlocks[entry];
    if (e && e != BITMAP_ALL_SET_BLOCK) BITMAP_S_FreeBitBlock(e);
    e = BITMAP_ALL_SET_BLOCK;
    for (uint64_t p = blk << 19; p < (blk + 1) << 19; ++p) ref.push_back(p);
  }
  uint64_t page = rng() % (size >> 33);  // one whole page
  if (b->apsPages[page] && b->apsPages[page] != BITMAP_ALL_SET_PAGE) {
    for (auto& e : b->apsPages[page]->apbyBlocks)
      if (e && e != BITMAP_ALL_SET_BLOCK) BITMAP_S_FreeBitBlock(e);
    BITMAP_S_FreeLutPage(b->apsPages[page]);
  }
  b->apsPages[page] = BITMAP_ALL_SET_PAGE;
  for (uint64_t p = page << 33; p < (page + 1) << 33; p += 1 << 19) ref.push_back(p);  // marker rows
  return b;
}

// The reference of a marked page holds one entry per block; expand it into runs.
Runs Expand(std::vector<uint64_t> ref, const std::vector<uint64_t>& pages) {
  Unique(ref);
  std::vector<uint64_t> keep;
  for (uint64_t p : ref)
    if (std::find(pages.begin(), pages.end(), p >> 33) == pages.end()) keep.push_back(p);
  Runs runs = RunsOf(keep);
  for (uint64_t pg : pages) runs.push_back({pg << 33, 1ULL << 33});
  std::sort(runs.begin(), runs.end());
  Runs merged;
  for (auto r : runs) {
    if (!merged.empty() && merged.back().first + merged.back().second >= r.first)
      merged.back().second = std::max(merged.back().first + merged.back().second, r.first + r.second) -
                             merged.back().first;
    else
      merged.push_back(r);
  }
  return merged;
}

std::vector<uint64_t> MarkedPages(BITMAP_def* b) {
  std::vector<uint64_t> v;
  for (uint64_t p = 0; p < BITMAP_PAGES; ++p)
    if (b->apsPages[p] == BITMAP_ALL_SET_PAGE) v.push_back(p);
  return v;
}

TEST_F(BitmapTest, MergeInvertAndDuplicateAgreeWithReference) {
  PoolCounts before = InUse();
  const uint64_t size = 1ULL << 37;  // 16 pages
  std::mt19937_64 rng(77);
  std::vector<uint64_t> refA, refB;
  BITMAP_def* a = MakeRandom(rng, size, refA);
  BITMAP_def* b = MakeRandom(rng, size, refB);
  std::vector<uint64_t> pagesA = MarkedPages(a), pagesB = MarkedPages(b);
  Runs runsA = Expand(refA, pagesA), runsB = Expand(refB, pagesB);
  ASSERT_TRUE(SameRuns(RunsOf(a), runsA));
  ASSERT_TRUE(SameRuns(RunsOf(b), runsB));

  std::vector<uint64_t> refU = refA;
  refU.insert(refU.end(), refB.begin(), refB.end());
  std::vector<uint64_t> pagesU = pagesA;
  pagesU.insert(pagesU.end(), pagesB.begin(), pagesB.end());
  Runs runsU = Expand(refU, pagesU);

  // Copying merge: destination is the union, source unchanged.
  BITMAP_def* dup = BITMAP_S_Duplicate(a);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(BITMAP_S_Merge(dup, b, 1), 1);
  EXPECT_TRUE(SameRuns(RunsOf(dup), runsU));
  EXPECT_TRUE(SameRuns(RunsOf(b), runsB));
  EXPECT_TRUE(SameRuns(RunsOf(a), runsA));  // the duplicate shares nothing with its original

  // Moving merge: same union; blocks the destination lacked leave the source.
  BITMAP_def* dup2 = BITMAP_S_Duplicate(a);
  EXPECT_EQ(BITMAP_S_Merge(dup2, b, 0), 1);
  EXPECT_TRUE(SameRuns(RunsOf(dup2), runsU));
  for (uint64_t p = 0; p < BITMAP_PAGES; ++p) {
    BITMAP_LUT_def* sp = b->apsPages[p];
    BITMAP_LUT_def* ap = a->apsPages[p];
    if (!sp || sp == BITMAP_ALL_SET_PAGE || ap == BITMAP_ALL_SET_PAGE) continue;
    for (int e = 0; e < BITMAP_LUT_ENTRIES; ++e) {
      BYTE* ablk = ap ? ap->apbyBlocks[e] : nullptr;
      if (!ablk && sp->apbyBlocks[e] != BITMAP_ALL_SET_BLOCK) {
        EXPECT_EQ(sp->apbyBlocks[e], nullptr);
      }
    }
  }
  EXPECT_EQ(BITMAP_S_Delete(b), 1);

  // Invert: the complement within the range (the table beyond is all set).
  EXPECT_EQ(BITMAP_S_Invert(dup), 1);
  EXPECT_TRUE(SameRuns(RunsOf(dup), Complement(runsU, 0, size)));
  EXPECT_EQ(BITMAP_S_Invert(dup), 1);
  EXPECT_TRUE(SameRuns(RunsOf(dup), runsU));

  // Parameters must match; a failed merge changes nothing.
  BITMAP_def* other = BITMAP_S_Create(0, size, 1);
  BITMAP_S_UpdateBit(other, 12, 1, 0, nullptr);
  EXPECT_EQ(BITMAP_S_Merge(a, other, 1), 0);
  EXPECT_TRUE(SameRuns(RunsOf(a), runsA));
  EXPECT_EQ(BITMAP_S_Merge(nullptr, a, 1), 0);
  EXPECT_EQ(BITMAP_S_Merge(a, nullptr, 1), 1);

  for (BITMAP_def* x : {a, dup, dup2, other}) EXPECT_EQ(BITMAP_S_Delete(x), 1);
  EXPECT_EQ(InUse(), before);
}

TEST_F(BitmapTest, Log2) {
  const std::pair<DWORD, INT> cases[] = {{1, 0}, {32, 5}, {0x80000000u, 31}, {0, -1}, {24, -1}, {3, -1}};
  for (auto [v, want] : cases) EXPECT_EQ(BITMAP_S_log2(v), want) << v;
}

TEST_F(BitmapTest, FreeingMarkersIsRefused) {
  EXPECT_EQ(BITMAP_S_FreeBitBlock(nullptr), 0);
  EXPECT_EQ(BITMAP_S_FreeBitBlock(BITMAP_ALL_SET_BLOCK), 0);
  EXPECT_EQ(BITMAP_S_FreeLutPage(BITMAP_ALL_SET_PAGE), 0);
  BYTE* blk = BITMAP_S_GetNewBitBlock();
  ASSERT_NE(blk, nullptr);
  EXPECT_TRUE(std::all_of(blk, blk + BITMAP_BLOCK_BYTES, [](BYTE x) { return x == 0; }));
  EXPECT_EQ(BITMAP_S_FreeBitBlock(blk), 1);
}

// A received set: a registered holder with registered controls, as the agent link builds it.
BITMAP_CONTROL_def* AddReceived(BITMAP_CONTROL_LIST_HOLDER_def* h, DWORD id, DWORD expected, DWORD state) {
  BITMAP_def* b = BITMAP_S_Create(0, 1 << 20, 0);
  BITMAP_S_UpdateBit(b, id * 100, 1, 0, nullptr);
  BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(b);
  c->dwJobID = h->dwJobID;
  c->dwSource = h->dwSource;
  c->dwBitmapID = id;
  c->dwBlocksExpected = expected;
  c->dwState = state;
  c->psHolder = h;
  InsertTailList(&h->sControls, &c->sHolderLink);
  return c;
}

TEST_F(BitmapTest, ControlsRefuseDeletionUntilStableAndTransitDropsAnyway) {
  PoolCounts before = InUse();
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(41, 2, 9, 1, 7);
  ASSERT_NE(h, nullptr);
  BITMAP_CONTROL_def* done = AddReceived(h, 1, 0, BITMAP_CONTROL_STATE_STABLE);
  BITMAP_CONTROL_def* pending = AddReceived(h, 2, 3, BITMAP_CONTROL_STATE_RECEIVING);
  EXPECT_EQ(BITMAP_S_FindControlListHolderByIDAndSource(41, 7), h);
  EXPECT_EQ(BITMAP_S_FindControlListHolderByIDAndSource(41, 8), nullptr);
  EXPECT_EQ(BITMAP_S_FindControlByIDJobIDAndSource(2, 41, 7), pending);
  EXPECT_EQ(BITMAP_S_FindControlByPointer(done->psBitmap), done);

  EXPECT_EQ(BITMAP_S_Delete(pending->psBitmap), 0);  // pieces still expected
  pending->dwBlocksExpected = 0;
  EXPECT_EQ(BITMAP_S_Delete(pending->psBitmap), 0);  // not stable
  EXPECT_EQ(BITMAP_S_DeleteControlListHolder(h), 0);  // stops at the refusal...
  EXPECT_EQ(BITMAP_S_FindControlByIDJobIDAndSource(1, 41, 7), nullptr);  // ...after deleting the first
  EXPECT_EQ(BITMAP_S_FindControlListHolderByIDAndSource(41, 7), h);

  // A second holder of the same job; both go in one call, whatever their state.
  BITMAP_CONTROL_LIST_HOLDER_def* h2 = BITMAP_S_CreateControlListHolder(41, 1, 9, 1, 8);
  AddReceived(h2, 1, 5, BITMAP_CONTROL_STATE_RECEIVING);
  BITMAP_CONTROL_LIST_HOLDER_def* other = BITMAP_S_CreateControlListHolder(42, 1, 0, 1, 7);
  BITMAP_CONTROL_def* kept = AddReceived(other, 1, 0, BITMAP_CONTROL_STATE_STABLE);
  EXPECT_EQ(BITMAP_S_DeleteBitmapInTransitionByJobID(41), 1);
  EXPECT_EQ(BITMAP_S_FindControlListHolderByIDAndSource(41, 7), nullptr);
  EXPECT_EQ(BITMAP_S_FindControlListHolderByIDAndSource(41, 8), nullptr);
  EXPECT_EQ(BITMAP_S_DeleteBitmapInTransitionByJobID(41), 1);
  EXPECT_EQ(BITMAP_S_FindControlByPointer(kept->psBitmap), kept);

  // A registered holder disappears with its last control.
  EXPECT_EQ(BITMAP_S_Delete(kept->psBitmap), 1);
  EXPECT_EQ(BITMAP_S_FindControlListHolderByIDAndSource(42, 7), nullptr);
  EXPECT_TRUE(IsListEmpty(&sBitmapsControlList));
  EXPECT_TRUE(IsListEmpty(&sBitmapsControlListHolders));
  EXPECT_EQ(InUse(), before);
}

TEST_F(BitmapTest, DeleteControlListHolderReleasesAStableSet) {
  PoolCounts before = InUse();
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(5, 3, 0, 2, 1);
  for (DWORD i = 0; i < 3; ++i) AddReceived(h, i, 0, BITMAP_CONTROL_STATE_STABLE);
  EXPECT_EQ(BITMAP_S_DeleteControlListHolder(h), 1);
  EXPECT_EQ(BITMAP_S_DeleteControlListHolder(nullptr), 1);
  EXPECT_EQ(InUse(), before);
}

}  // namespace
