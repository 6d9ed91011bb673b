// Skip lists: order, numbering, levels, range look-ups against a model, and
// the dump format read by an independent reader written from the layout.
#include "foundation/SkipList.h"

#include "common/LogFixture.h"

#include <cstdint>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace {

// Base fixture for the list tests. The memory pools are shared by the process, so SetUp records
// how many chunks are in use and ExpectPoolsBack compares with those counts, which catches a list
// or node that a test or a failed load did not give back. Call it after the test has freed its
// lists.
class SkipListTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    headersInUse = SKIP_LIST_sListMemPool.iInUse;
    // Nodes come from one pool per size class, so each class has its own starting count; a total
    // could hide a chunk returned to the wrong pool.
    for (int c = 0; c < SKIP_LIST_SIZE_CLASSES; ++c) nodesInUse[c] = SKIP_LIST_sNodeMemPools[c].iInUse;
  }
  // Every header and node chunk taken since SetUp is back.
  void ExpectPoolsBack() {
    EXPECT_EQ(headersInUse, SKIP_LIST_sListMemPool.iInUse);
    for (int c = 0; c < SKIP_LIST_SIZE_CLASSES; ++c) EXPECT_EQ(nodesInUse[c], SKIP_LIST_sNodeMemPools[c].iInUse);
  }
  INT headersInUse = 0;
  INT nodesInUse[SKIP_LIST_SIZE_CLASSES] = {};
};

// The high word goes into the upper 32 bits: high 1 and low 7 give 4294967303.
uint64_t KeyOf(const SKIP_LIST_NODE_def* n) { return (uint64_t(n->dwKeyHigh) << 32) | n->dwKeyLow; }

// (key, node number, level) of every node in level-0 order, the level found
// by walking each level from the head. Checks the structure on the way: each
// level is in key order and a subset of the level below, links above a
// node's level and head links above the current level are the end marker.
struct NodeInfo {
  uint64_t key;
  DWORD number;
  DWORD level;
  // Compares numbers and levels as well as keys, so equal vectors mean the same shape of list and
  // not just the same contents.
  bool operator==(const NodeInfo& o) const { return key == o.key && number == o.number && level == o.level; }
};

// Goes up level by level, then once more along level 0 to build the result. Pass false for
// defaultOrder when the list uses another compare function, since the ascending key check would
// fail there. The checks are EXPECTs because gtest's fatal ASSERTs cannot be used in a function
// that returns a value.
std::vector<NodeInfo> Walk(SKIP_LIST_def* l, bool defaultOrder = true) {
  SKIP_LIST_NODE_def* end = SKIP_LIST_EndMarker(l);
  std::unordered_map<SKIP_LIST_NODE_def*, DWORD> level(l->dwNodeCount * 2);
  std::unordered_set<SKIP_LIST_NODE_def*> below;
  DWORD top = 0;
  for (DWORD i = 0; i <= l->dwMaxLevel; ++i) {
    std::unordered_set<SKIP_LIST_NODE_def*> here;
    SKIP_LIST_NODE_def* prev = nullptr;
    // Chains end at the list's end marker, not at null.
    for (SKIP_LIST_NODE_def* n = l->apHead[i]; n != end; n = n->apForward[i]) {
      if (i > 0) {
        EXPECT_TRUE(below.count(n)) << "level " << i << " node not on level " << i - 1;
      }
      if (prev && defaultOrder) {
        EXPECT_LT(KeyOf(prev), KeyOf(n));
      }
      // Higher levels overwrite the entry, so what remains is the highest level on which the node
      // is linked.
      level[n] = i;
      here.insert(n);
      prev = n;
      // Stays 0 for an empty list, which matches the current level that such a list must have.
      top = i;
    }
    // The next level is checked against this one, so a node that skips a level is reported.
    below = here;
  }
  // Runs over all head links, also those above the list's maximum level.
  for (DWORD i = l->dwCurrentLevel + 1; i < SKIP_LIST_HEAD_LINKS; ++i) EXPECT_EQ(end, l->apHead[i]);
  EXPECT_EQ(top, l->dwCurrentLevel);
  std::vector<NodeInfo> out;
  for (SKIP_LIST_NODE_def* n = l->apHead[0]; n != end; n = n->apForward[0]) {
    // A node that reaches level 2 in a list of maximum level 5 must have the end marker in links
    // 3, 4 and 5.
    for (DWORD i = level[n] + 1; i <= l->dwMaxLevel; ++i) EXPECT_EQ(end, n->apForward[i]);
    out.push_back({KeyOf(n), n->dwNodeNumber, level[n]});
  }
  // Ties the stored node count to the nodes that level 0 really reaches.
  EXPECT_EQ(out.size(), l->dwNodeCount);
  return out;
}

// Runs all the checks of Walk with the ascending order, so it suits only lists with the default
// compare.
std::vector<uint64_t> Keys(SKIP_LIST_def* l) {
  std::vector<uint64_t> keys;
  for (const NodeInfo& n : Walk(l)) keys.push_back(n.key);
  return keys;
}

// The list takes the key as two words, low word first. The cast to DWORD keeps the lower 32 bits
// and the shift supplies the upper ones.
int Insert(SKIP_LIST_def* l, uint64_t key, void* data = nullptr) {
  return SKIP_LIST_S_Insert(l, DWORD(key), DWORD(key >> 32), data);
}
int Delete(SKIP_LIST_def* l, uint64_t key) { return SKIP_LIST_S_Delete(l, DWORD(key), DWORD(key >> 32)); }
int Find(SKIP_LIST_def* l, uint64_t key, void** data) {
  return SKIP_LIST_S_Find(l, DWORD(key), DWORD(key >> 32), data);
}

// Node data of the dump tests: a heap word built from the key, counted.
int g_liveData = 0;
// Each node's data is its key XORed with this mask, so it can be recomputed from the key alone and
// data attached to the wrong node is noticed. The Python reader repeats the constant, so both must
// change together.
const uint64_t kDataMask = 0xA5A5A5A55A5A5A5Aull;
// Serves as the lists' free callback. The pointer must come from NewWord, or the count of live
// words goes wrong.
void FreeWord(void* p) {
  --g_liveData;
  delete static_cast<uint64_t*>(p);
}
uint64_t* NewWord(uint64_t v) {
  ++g_liveData;
  return new uint64_t(v);
}
// Refuses the value 0xBAD so a test can plant refused data.
int LoadWord(const void* bytes, void** out) {
  uint64_t v;
  // Copied byte by byte because the buffer need not be aligned for a 64-bit read.
  memcpy(&v, bytes, sizeof v);
  // Returns before NewWord, so a refused value adds nothing to the count of live words.
  if (v == 0xBAD) return 0;
  *out = NewWord(v);
  return 1;
}

}  // namespace

// A null compare argument selects the default compare function, and numbering starts at 1.
// Inserting 5, 1, 3 gives them the numbers 1, 2, 3, so in key order the walk meets the numbers 2,
// 3, 1.
TEST_F(SkipListTest, KeysComeOutInOrderAndNodesAreNumberedByInsertion) {
  SKIP_LIST_def* l = SKIP_LIST_S_InitList(8, nullptr, nullptr, nullptr, nullptr, 0);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(0u, l->dwCurrentLevel);
  EXPECT_EQ(1u, l->dwNextNodeNumber);
  EXPECT_EQ(0u, l->dwNodeCount);
  EXPECT_EQ(SKIP_LIST_S_DefaultCompareFunction, l->pfnCompare);
  for (SKIP_LIST_NODE_def* h : l->apHead) EXPECT_EQ(SKIP_LIST_EndMarker(l), h);

  for (uint64_t k : {5, 1, 3}) EXPECT_EQ(SKIP_LIST_OK, Insert(l, k));
  std::vector<NodeInfo> nodes = Walk(l);
  ASSERT_EQ(3u, nodes.size());
  EXPECT_EQ(1u, nodes[0].key);
  EXPECT_EQ(2u, nodes[0].number);
  EXPECT_EQ(3u, nodes[1].key);
  EXPECT_EQ(3u, nodes[1].number);
  EXPECT_EQ(5u, nodes[2].key);
  EXPECT_EQ(1u, nodes[2].number);
  EXPECT_EQ(4u, l->dwNextNodeNumber);

  // A key already present is refused wherever it sits, and nothing changes.
  for (uint64_t k : {1, 3, 5}) EXPECT_EQ(SKIP_LIST_ALREADY_EXISTS, Insert(l, k));
  // The comparison covers numbers and levels too, so a refused insert that relinked anything would
  // show.
  EXPECT_EQ(nodes, Walk(l));
  // A refused insert uses up no node number: the next one is still 4.
  EXPECT_EQ(4u, l->dwNextNodeNumber);
  EXPECT_EQ(1, SKIP_LIST_S_FreeList(l));
  ExpectPoolsBack();
}

TEST_F(SkipListTest, DefaultCompareOrdersBothWordsAsOneUnsignedNumber) {
  EXPECT_EQ(SKIP_LIST_EQUAL, SKIP_LIST_S_DefaultCompareFunction(7, 1, 7, 1));
  EXPECT_EQ(SKIP_LIST_BELOW, SKIP_LIST_S_DefaultCompareFunction(7, 0, 7, 1));
  // 4294967296 against 4294967295: the high word decides even though the low word points the other
  // way.
  EXPECT_EQ(SKIP_LIST_ABOVE, SKIP_LIST_S_DefaultCompareFunction(0, 1, 0xFFFFFFFF, 0));
  EXPECT_EQ(SKIP_LIST_BELOW, SKIP_LIST_S_DefaultCompareFunction(0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));

  SKIP_LIST_def* l = SKIP_LIST_S_InitList(5, nullptr, nullptr, nullptr, nullptr, 0);
  int a = 1, b = 2;
  // The larger key goes in first, so the order found below comes from the comparison and not from
  // the order of insertion. The two keys share the low word 7 and differ only in the high word.
  EXPECT_EQ(SKIP_LIST_OK, SKIP_LIST_S_Insert(l, 7, 1, &b));
  EXPECT_EQ(SKIP_LIST_OK, SKIP_LIST_S_Insert(l, 7, 0, &a));
  EXPECT_EQ(SKIP_LIST_OK, SKIP_LIST_S_Insert(l, 0xFFFFFFFF, 0, nullptr));
  EXPECT_EQ((std::vector<uint64_t>{7, 0xFFFFFFFF, (1ull << 32) | 7}), Keys(l));
  void* d = nullptr;
  EXPECT_EQ(SKIP_LIST_OK, SKIP_LIST_S_Find(l, 7, 0, &d));
  EXPECT_EQ(&a, d);
  EXPECT_EQ(SKIP_LIST_OK, SKIP_LIST_S_Find(l, 7, 1, &d));
  EXPECT_EQ(&b, d);
  EXPECT_EQ(SKIP_LIST_NOT_FOUND, SKIP_LIST_S_Find(l, 8, 0, &d));
  SKIP_LIST_S_FreeList(l);
}

TEST_F(SkipListTest, EmptyListsFindAndDeleteNothing) {
  SKIP_LIST_def* l = SKIP_LIST_S_InitList(10, nullptr, nullptr, nullptr, nullptr, 0);
  // The variable holds its own address as a value no look-up would produce, so the check after the
  // miss shows that Find left it alone.
  void* d = &d;
  EXPECT_EQ(SKIP_LIST_NOT_FOUND, Find(l, 0, &d));
  EXPECT_EQ(&d, d);
  EXPECT_EQ(SKIP_LIST_NOT_FOUND, Delete(l, 0));
  // The list has neither a range compare function nor a context here, and an empty list must
  // answer without needing them.
  EXPECT_EQ(SKIP_LIST_NOT_FOUND, SKIP_LIST_S_FindRange(l, 0, 0, nullptr, &d));
  // Emptied again after use: back to level 0 with every head at the end.
  for (uint64_t k = 0; k < 200; ++k) Insert(l, k);
  for (uint64_t k = 0; k < 200; ++k) ASSERT_EQ(SKIP_LIST_OK, Delete(l, k));
  EXPECT_EQ(0u, l->dwCurrentLevel);
  EXPECT_EQ(0u, l->dwNodeCount);
  for (SKIP_LIST_NODE_def* h : l->apHead) EXPECT_EQ(SKIP_LIST_EndMarker(l), h);
  EXPECT_EQ(SKIP_LIST_NOT_FOUND, Delete(l, 5));
  SKIP_LIST_S_FreeList(l);
  ExpectPoolsBack();
}

// The size class is (maximum level + 1) / 3, rounded down: level 1 gives 0, level 2 gives 1, level
// 10 gives 3 and level 13 gives 4. The cases sit on both sides of several of these steps.
TEST_F(SkipListTest, MaximumLevelSelectsTheNodePoolAndIsCappedAt13) {
  struct Case {
    DWORD maxLevel;
    DWORD sizeClass;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {5, 2}, {8, 3}, {10, 3}, {11, 4}, {13, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxLevel);
    SKIP_LIST_def* l = SKIP_LIST_S_InitList(c.maxLevel, nullptr, nullptr, nullptr, nullptr, 0);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(c.sizeClass, l->dwSizeClass);
    // The chunk holds every link of the level.
    EXPECT_GE(SKIP_LIST_S_NodeChunkSize(c.sizeClass),
              offsetof(SKIP_LIST_NODE_def, apForward) + (c.maxLevel + 1) * sizeof(void*));
    const INT before = SKIP_LIST_sNodeMemPools[c.sizeClass].iInUse;
    // 7919 shares no factor with 1000, so the 300 keys are all different and arrive in mixed
    // order: 0, 919, 838 and so on. That is why each insert must succeed.
    for (uint64_t k = 0; k < 300; ++k) ASSERT_EQ(SKIP_LIST_OK, Insert(l, k * 7919 % 1000));
    // One chunk per node, taken from the pool of the list's own size class.
    EXPECT_EQ(before + 300, SKIP_LIST_sNodeMemPools[c.sizeClass].iInUse);
    EXPECT_LE(l->dwCurrentLevel, c.maxLevel);
    Walk(l);
    SKIP_LIST_S_FreeList(l);
  }
  // A maximum level of 14 is refused with null, and the pool check that follows shows that the
  // refusal kept no chunk.
  EXPECT_EQ(nullptr, SKIP_LIST_S_InitList(14, nullptr, nullptr, nullptr, nullptr, 0));
  ExpectPoolsBack();
}

TEST_F(SkipListTest, LevelsAreDrawnWithProbabilityOneHalf) {
  SKIP_LIST_def* l = SKIP_LIST_S_InitList(13, nullptr, nullptr, nullptr, nullptr, 0);
  const int n = 20000;
  for (uint64_t k = 0; k < uint64_t(n); ++k) Insert(l, k);
  // One slot for each of the levels 0 to 13. A node of level 3 counts in slots 0 to 3, because it
  // is linked on all of them, so the ratio of two neighbouring slots is the chance of going one
  // level higher.
  std::vector<int> atLeast(14, 0);
  for (const NodeInfo& i : Walk(l))
    for (DWORD v = 0; v <= i.level; ++v) ++atLeast[v];
  // Each level holds about half the nodes of the one below.
  for (int v = 1; v <= 4; ++v) EXPECT_NEAR(0.5, double(atLeast[v]) / atLeast[v - 1], 0.05) << v;
  SKIP_LIST_S_FreeList(l);
}

// Each round removes every node that reaches the current top level, then walks the list afresh,
// until the list is empty. This covers all the steps down, including those where a level in
// between has no node of its own.
TEST_F(SkipListTest, DeletingTheLastNodeOfTheTopLevelLowersTheCurrentLevel) {
  SKIP_LIST_def* l = SKIP_LIST_S_InitList(10, nullptr, nullptr, nullptr, nullptr, 0);
  for (uint64_t k = 0; k < 2000; ++k) Insert(l, k);
  while (l->dwNodeCount) {
    std::vector<NodeInfo> nodes = Walk(l);
    const DWORD top = l->dwCurrentLevel;
    std::vector<uint64_t> onTop;
    // Stays 0 when no lower node is left, which is also the current level of an emptied list.
    DWORD nextHighest = 0;
    for (const NodeInfo& i : nodes) {
      if (i.level == top) onTop.push_back(i.key);
      else nextHighest = std::max(nextHighest, i.level);
    }
    ASSERT_FALSE(onTop.empty());
    // All but one of the top nodes go without changing the level; the last
    // one takes the level down to the highest that is left.
    for (size_t i = 1; i < onTop.size(); ++i) {
      ASSERT_EQ(SKIP_LIST_OK, Delete(l, onTop[i]));
      EXPECT_EQ(top, l->dwCurrentLevel);
    }
    // With top level 9 and the next highest node at 7, this one delete must take the current level
    // from 9 straight to 7.
    ASSERT_EQ(SKIP_LIST_OK, Delete(l, onTop[0]));
    EXPECT_EQ(nextHighest, l->dwCurrentLevel);
    // With top level 0 all remaining nodes were in onTop, so this round has emptied the list.
    if (top == 0) break;
  }
  Walk(l);
  SKIP_LIST_S_FreeList(l);
  ExpectPoolsBack();
}

namespace {
// A reversed order, to show that the list follows its compare callback.
int ReverseCompare(DWORD nl, DWORD nh, DWORD kl, DWORD kh) { return 2 - SKIP_LIST_S_DefaultCompareFunction(nl, nh, kl, kh); }
// Counts calls of the free callback. The random test resets it for each order it runs.
int g_freed = 0;
// Must not touch the pointer: the random test stores plain numbers cast to pointers, which cannot
// be read or freed.
void CountFree(void*) { ++g_freed; }
}  // namespace

// Runs the same kind of random inserts, deletes and look-ups on the list and on a std::map, and
// compares each result. The second pass uses ReverseCompare, whose 2 - result swaps below and
// above and keeps equal.
TEST_F(SkipListTest, RandomOperationsAgreeWithAnOrderedMap) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    g_freed = 0;
    SKIP_LIST_def* l = SKIP_LIST_S_InitList(5, reverse ? ReverseCompare : nullptr, CountFree, nullptr, nullptr, 0);
    std::map<uint64_t, uintptr_t> model;
    // Fixed seeds repeat the same sequence on each run, so a failure can be reproduced.
    std::mt19937_64 rng(reverse ? 7 : 11);
    int deletes = 0;
    for (int step = 0; step < 20000; ++step) {
      // Keys from a small range, with both words in play.
      uint64_t key = (rng() % 600) | ((rng() % 3) << 32);
      // The lowest bit is set so that the stored pointer is never null.
      uintptr_t value = uintptr_t(rng() | 1);
      void* d = nullptr;
      switch (rng() % 3) {
        case 0:
          ASSERT_EQ(model.count(key) ? SKIP_LIST_ALREADY_EXISTS : SKIP_LIST_OK, Insert(l, key, (void*)value));
          // emplace leaves an existing entry as it is, just as the list keeps its old data when it
          // refuses a key.
          model.emplace(key, value);
          break;
        case 1:
          ASSERT_EQ(model.count(key) ? SKIP_LIST_OK : SKIP_LIST_NOT_FOUND, Delete(l, key));
          // erase returns 1 or 0, so this counts only deletes that found a node; the free callback
          // must have run exactly that often.
          deletes += int(model.erase(key));
          break;
        default:
          if (model.count(key)) {
            ASSERT_EQ(SKIP_LIST_OK, Find(l, key, &d));
            ASSERT_EQ(model[key], uintptr_t(d));
          } else {
            ASSERT_EQ(SKIP_LIST_NOT_FOUND, Find(l, key, &d));
          }
      }
      ASSERT_EQ(model.size(), l->dwNodeCount);
    }
    EXPECT_EQ(deletes, g_freed);
    std::vector<uint64_t> expected;
    for (auto& [k, v] : model) expected.push_back(k);
    if (reverse) std::reverse(expected.begin(), expected.end());
    std::vector<uint64_t> got;
    // The ascending check is switched off for the reversed list; the order is checked against the
    // model instead.
    for (const NodeInfo& i : Walk(l, !reverse)) got.push_back(i.key);
    EXPECT_EQ(expected, got);
    // Without data to dump, freeing the list leaves the data alone.
    SKIP_LIST_S_FreeList(l);
    EXPECT_EQ(deletes, g_freed);
  }
  ExpectPoolsBack();
}

namespace {
// Runs of sectors keyed by their start: 0 when the node's run ends at or
// before the searched run, 1 when they overlap, 2 when it lies after it.
struct SectorRun {
  // Length of the run in the same unit as the keys: a node with key 20 and count 5 covers 20 to
  // 24.
  uint64_t count;
};
// The context points to the length of the searched run. Both runs are half-open, so touching ends
// do not overlap. For the run [20,25), a search for key 24 with length 1 passes the first test,
// since 25 <= 24 is false, and meets 20 < 25, so it is equal. Key 25 gives 25 <= 25, so the node
// lies below.
int RunCompare(DWORD nl, DWORD nh, void* data, DWORD kl, DWORD kh, void* context) {
  uint64_t a = (uint64_t(nh) << 32) | nl, b = (uint64_t(kh) << 32) | kl;
  uint64_t searched = *static_cast<uint64_t*>(context);
  if (a + static_cast<SectorRun*>(data)->count <= b) return SKIP_LIST_BELOW;
  if (a < b + searched) return SKIP_LIST_EQUAL;
  return SKIP_LIST_ABOVE;
}
}  // namespace

TEST_F(SkipListTest, RangeFindGivesTheFirstRunThatHoldsTheKey) {
  // The list holds pointers into the test's own arrays, so it gets no free callback and the arrays
  // must outlive it.
  SKIP_LIST_def* l = SKIP_LIST_S_InitList(10, nullptr, nullptr, nullptr, RunCompare, 24);
  // Runs [10,20) [20,25) [40,50) and one above 2^32.
  SectorRun runs[] = {{10}, {5}, {10}, {100}};
  const uint64_t starts[] = {10, 20, 40, (1ull << 32) + 5};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(SKIP_LIST_OK, Insert(l, starts[i], &runs[i]));
  // Many more runs far above, so the search has levels to descend.
  std::vector<SectorRun> more(3000, SectorRun{2});
  // These runs cover two keys out of every four. Run 1234 is [5936,5938), so key 5937 finds it and
  // 5938 falls into the gap.
  for (size_t i = 0; i < more.size(); ++i) ASSERT_EQ(SKIP_LIST_OK, Insert(l, 1000 + 4 * i, &more[i]));

  // Searches for [key, key + length). A null expected means no run overlaps. Key 18 with length 5
  // touches both [10,20) and [20,25), and the first in key order must be returned; key 30 with
  // length 15 reaches into [40,50).
  struct Case {
    uint64_t key, length;
    SectorRun* expected;
  } cases[] = {
      {10, 1, &runs[0]}, {15, 1, &runs[0]}, {19, 1, &runs[0]}, {20, 1, &runs[1]}, {24, 1, &runs[1]},
      {25, 1, nullptr},  {39, 1, nullptr},  {49, 1, &runs[2]}, {50, 1, nullptr},  {5, 1, nullptr},
      {5, 6, &runs[0]},  // overlaps the first run only at its start
      {18, 5, &runs[0]},  // overlaps two runs: the first in key order
      {30, 15, &runs[2]}, {(1ull << 32) + 104, 1, &runs[3]}, {(1ull << 32) + 105, 1, nullptr},
      {1000 + 4 * 1234 + 1, 1, &more[1234]}, {1000 + 4 * 1234 + 2, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The search takes a pointer to non-const as context, while the case is const, so it gets a
    // copy.
    uint64_t length = c.length;
    void* d = nullptr;
    int r = SKIP_LIST_S_FindRange(l, DWORD(c.key), DWORD(c.key >> 32), &length, &d);
    if (c.expected) {
      EXPECT_EQ(SKIP_LIST_OK, r);
      EXPECT_EQ(c.expected, d);
    } else {
      EXPECT_EQ(SKIP_LIST_NOT_FOUND, r);
    }
  }
  SKIP_LIST_S_FreeList(l);
}

// ---------------------------------------------------------------------------
// Dump and load

namespace {

// An independent reader of the dump format: checks every rule of the layout
// and writes "key number level" per node (level from the link chains).
const char* kReader = R"PY(
import struct, sys
path, offset, want_data, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
b = open(path, 'rb').read()
def fail(m):
    print('FAIL', m); sys.exit(1)
p = offset
if len(b) < p + 100: fail('short header')
h = struct.unpack_from('<25I', b, p); p += 100
maxl, cur, heads, count, nxt, cls, cbs, dsize = h[0], h[1], h[2:17], h[17], h[18], h[19], h[20:24], h[24]
if maxl > 13 or cur > maxl: fail('levels %d %d' % (maxl, cur))
if cls != (maxl + 1) // 3: fail('size class %d' % cls)
if dsize != want_data: fail('data size %d' % dsize)
if any(cbs): fail('callback words not zero')
if any(heads[cur + 1:]): fail('head link above current level')
links = maxl + 1
rec = maxl * 4 + 20
nodes = []
for k in range(count):
    if p + rec + dsize > len(b): fail('short node %d' % k)
    f = struct.unpack_from('<%dI' % (4 + links), b, p); p += rec
    if f[2] != 0: fail('data word')
    nodes.append((f[0] | f[1] << 32, f[3], f[4:], b[p:p + dsize])); p += dsize
if p != len(b) - 8: fail('%d bytes after the list, want the 8-byte trailer' % (len(b) - p))
pos = {}
for i, n in enumerate(nodes):
    if n[1] == 0 or n[1] >= nxt or n[1] in pos: fail('node number %d' % n[1])
    pos[n[1]] = i
for i in range(1, len(nodes)):
    if nodes[i - 1][0] >= nodes[i][0]: fail('key order at %d' % i)
# Level 0 is the file order.
first0 = nodes[0][1] if nodes else 0
if heads[0] != first0: fail('head level 0')
for i, n in enumerate(nodes):
    want = nodes[i + 1][1] if i + 1 < len(nodes) else 0
    if n[2][0] != want: fail('level-0 link of node %d' % i)
level = [0] * len(nodes)
prev_set = set(range(len(nodes)))
for lv in range(1, 15):
    chain, num, last = [], heads[lv], -1
    while num:
        if num not in pos: fail('level %d names node %d' % (lv, num))
        i = pos[num]
        if i <= last or i not in prev_set or lv > maxl: fail('level %d chain at node %d' % (lv, i))
        chain.append(i); last = i
        num = nodes[i][2][lv]
    for i in chain: level[i] = lv
    prev_set = set(chain)
for i, n in enumerate(nodes):
    for lv in range(level[i] + 1, links):
        if n[2][lv] != 0: fail('link above level of node %d' % i)
if max(level, default=0) != cur: fail('current level %d, top %d' % (cur, max(level, default=0)))
if dsize == 8:
    for n in nodes:
        if struct.unpack('<Q', n[3])[0] != n[0] ^ 0xA5A5A5A55A5A5A5A: fail('data of key %x' % n[0])
with open(out, 'w') as o:
    for i, n in enumerate(nodes): o.write('%d %d %d\n' % (n[0], n[1], level[i]))
print('OK', count, nxt, cur)
)PY";

// Filler in front of the list. It makes the dump start at byte 64, so a dump or load that assumed
// the start of the file would fail.
const char kFileHeader[] = "catalog-like 64-byte file header, the list follows it...........";
// 64 characters plus the terminating zero. The offset 64 is repeated in the seek of LoadFrom and
// in the command line of RunReader.
static_assert(sizeof kFileHeader == 65);
// Eight bytes after the dump. A load that reads too much or too little does not find them at its
// position, and the reader script insists on exactly eight bytes after the last node.
const char kTrailer[] = "TRAILER!";

}  // namespace

// Adds the path through a file: DumpTo writes a list, RunReader has a separate Python program
// check the bytes, and LoadFrom builds a new list from them. Each test must free every list it
// makes or loads, because TearDown expects no live data words.
class SkipListDumpTest : public SkipListTest {
 protected:
  // Writes the file header, the dump and the trailer; 1 when the dump succeeded.
  int DumpTo(SKIP_LIST_def* l, const std::string& path) {
    int h = HANDLE_MGR_Create(path.c_str(), _O_RDWR | _O_BINARY, 0);
    EXPECT_NE(-1, h);
    EXPECT_EQ(64, HANDLE_MGR_write(h, kFileHeader, 64));
    int r = SKIP_LIST_S_DumpList(l, h);
    // Written and closed even when the dump failed, so the caller gets the result without an open
    // handle left behind.
    EXPECT_EQ(8, HANDLE_MGR_write(h, kTrailer, 8));
    HANDLE_MGR_Close(h);
    return r;
  }
  // Loads from byte 64 and checks that the position is left on the trailer.
  SKIP_LIST_def* LoadFrom(const std::string& path, bool expectTrailer = true) {
    int h = HANDLE_MGR_Open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
    EXPECT_NE(-1, h);
    EXPECT_EQ(64, HANDLE_MGR_lseek(h, 64, 0));
    // A null compare argument gives the loaded list the default order. Data words are rebuilt by
    // LoadWord and later released by FreeWord.
    SKIP_LIST_def* l = SKIP_LIST_S_LoadList(nullptr, FreeWord, LoadWord, nullptr, h);
    // A refused dump gives null, and then the position in the file is not checked. The caller must
    // free a list it gets.
    if (l && expectTrailer) {
      char t[9] = {};
      EXPECT_EQ(8, HANDLE_MGR_read(h, t, 8));
      EXPECT_STREQ(kTrailer, t);
    }
    HANDLE_MGR_Close(h);
    return l;
  }
  // The independent reader's verdict and its node lines.
  std::string RunReader(const std::string& path, DWORD dataSize, std::vector<NodeInfo>* nodes) {
    WriteWholeFile(root / "reader.py", kReader);
    std::string out = root / "nodes.txt";
    // The system's interpreter when there is one: a version manager's shim
    // can cost seconds per start.
    std::string python = FileExists("/usr/bin/python3") ? "/usr/bin/python3 " : "python3 ";
    // The script gets the path, the list's offset, the expected data size and the output file.
    // Both output streams go into the verdict, so a Python error also shows up in a failed
    // comparison.
    std::string cmd = python + (root / "reader.py") + " " + path + " 64 " + std::to_string(dataSize) + " " + out +
                      " > " + (root / "verdict.txt") + " 2>&1";
    std::system(cmd.c_str());
    // The script writes this file only after all its checks passed, so the node lines mean
    // something only together with a verdict that starts with OK.
    std::ifstream f(out);
    uint64_t key;
    DWORD number, level;
    while (f >> key >> number >> level) nodes->push_back({key, number, level});
    std::string verdict = ReadWholeFile(root / "verdict.txt");
    while (!verdict.empty() && verdict.back() == '\n') verdict.pop_back();
    return verdict;
  }
  // Fills a list with random keys that the same seed reproduces, each with its key-derived data
  // word.
  SKIP_LIST_def* MakeList(DWORD maxLevel, int count, DWORD dataSize, uint64_t seed) {
    SKIP_LIST_def* l = SKIP_LIST_S_InitList(maxLevel, nullptr, FreeWord, LoadWord, nullptr, dataSize);
    std::mt19937_64 rng(seed);
    // Counts nodes, not attempts, since a repeated key is refused and must be drawn again.
    while (int(l->dwNodeCount) < count) {
      uint64_t k = rng();
      uint64_t* w = NewWord(k ^ kDataMask);
      // On success the list owns the word and frees it through its callback; on refusal it is
      // still ours and has to be freed here.
      if (Insert(l, k, w) != SKIP_LIST_OK) FreeWord(w);
    }
    return l;
  }
  void TearDown() override {
    // Checked after the test body, when both the built and the loaded lists should have released
    // their words.
    EXPECT_EQ(0, g_liveData);
    SkipListTest::TearDown();
  }
};

TEST_F(SkipListDumpTest, HundredThousandKeysDumpToTheLayoutAndLoadBackTheSame) {
  SKIP_LIST_def* l = MakeList(8, 100000, 8, 1);
  // Deletions leave gaps in the numbering, which the dump keeps.
  std::mt19937_64 rng(1);
  // A generator with the same seed as MakeList gives the same keys again, so this deletes the
  // nodes numbered 1 to 1000.
  for (int i = 0; i < 1000; ++i) Delete(l, rng());  // the first keys inserted
  ASSERT_EQ(99000u, l->dwNodeCount);
  std::vector<NodeInfo> before = Walk(l);
  const std::string path = root / "INODE.DAT";
  ASSERT_EQ(1, DumpTo(l, path));
  // A node takes 8 * 4 + 20 = 52 bytes at maximum level 8, plus 8 bytes of data. With the 64-byte
  // file header, the 100-byte list header and the trailer, 99,000 nodes make 5,940,172 bytes.
  EXPECT_EQ(64 + 100 + 99000 * (8 * 4 + 20 + 8) + 8, ReadWholeFile(path).size());

  std::vector<NodeInfo> read;
  // The next node number is still 100001, because deleting nodes does not give their numbers back.
  EXPECT_EQ("OK 99000 100001 " + std::to_string(l->dwCurrentLevel), RunReader(path, 8, &read));
  EXPECT_TRUE(read == before);

  SKIP_LIST_def* loaded = LoadFrom(path);
  ASSERT_NE(nullptr, loaded);
  EXPECT_TRUE(Walk(loaded) == before);
  EXPECT_EQ(l->dwMaxLevel, loaded->dwMaxLevel);
  EXPECT_EQ(l->dwCurrentLevel, loaded->dwCurrentLevel);
  EXPECT_EQ(l->dwNextNodeNumber, loaded->dwNextNodeNumber);
  EXPECT_EQ(l->dwSizeClass, loaded->dwSizeClass);
  EXPECT_EQ(8u, loaded->dwDataSize);
  EXPECT_EQ(FreeWord, loaded->pfnFreeData);
  EXPECT_EQ(SKIP_LIST_S_DefaultCompareFunction, loaded->pfnCompare);
  // Each list owns words of its own, so both can be freed independently.
  EXPECT_EQ(2 * 99000, g_liveData);
  // The data came back through the load callback, and the list works on.
  for (const NodeInfo& n : before) {
    void* d = nullptr;
    ASSERT_EQ(SKIP_LIST_OK, Find(loaded, n.key, &d));
    ASSERT_EQ(n.key ^ kDataMask, *static_cast<uint64_t*>(d));
  }
  uint64_t* w = NewWord(1);
  ASSERT_EQ(SKIP_LIST_OK, Insert(loaded, 12345, w));
  for (const NodeInfo& n : Walk(loaded)) {
    if (n.key == 12345) {
      // The new node continues from the next number stored in the dump, not from the count of
      // 99,000 loaded nodes.
      EXPECT_EQ(100001u, n.number);
    }
  }
  SKIP_LIST_S_FreeList(l);
  SKIP_LIST_S_FreeList(loaded);
  ExpectPoolsBack();
}

TEST_F(SkipListDumpTest, ListsWithoutDataAndEmptyListsRoundTrip) {
  // Covers a list with level 0 only, a single node, the highest permitted maximum level and an
  // empty list.
  struct Case {
    DWORD maxLevel;
    int count;
  } cases[] = {{0, 50}, {5, 1}, {13, 3000}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxLevel);
    SKIP_LIST_def* l = SKIP_LIST_S_InitList(c.maxLevel, nullptr, nullptr, nullptr, nullptr, 0);
    // The keys are shifted right by 0 to 63 bits, which mixes small and large ones. Small keys may
    // repeat and be refused, so the loop goes on until the node count is reached.
    std::mt19937_64 rng(c.count);
    while (int(l->dwNodeCount) < c.count) Insert(l, rng() >> (rng() % 64));
    std::vector<NodeInfo> before = Walk(l);
    const std::string path = root / "list.dat";
    ASSERT_EQ(1, DumpTo(l, path));
    std::vector<NodeInfo> read;
    std::string verdict = RunReader(path, 0, &read);
    // The blank after the count matters: without it, "OK 5" would also match a verdict that begins
    // with "OK 50".
    EXPECT_EQ(0u, verdict.find("OK " + std::to_string(c.count) + " ")) << verdict;
    EXPECT_TRUE(read == before);
    SKIP_LIST_def* loaded = LoadFrom(path);
    ASSERT_NE(nullptr, loaded);
    EXPECT_TRUE(Walk(loaded) == before);
    SKIP_LIST_S_FreeList(l);
    SKIP_LIST_S_FreeList(loaded);
  }
  ExpectPoolsBack();
}

TEST_F(SkipListDumpTest, DumpToAFileThatRefusesWritesFails) {
  SKIP_LIST_def* l = MakeList(5, 10, 8, 3);
  const std::string path = root / "ro.dat";
  // The file has to exist before it can be opened read-only. The handle is valid for reading, so
  // the failure comes from the first write.
  WriteWholeFile(path, "");
  int h = HANDLE_MGR_Open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
  EXPECT_EQ(0, SKIP_LIST_S_DumpList(l, h));
  HANDLE_MGR_Close(h);
  EXPECT_EQ(0, SKIP_LIST_S_DumpList(nullptr, h));
  SKIP_LIST_S_FreeList(l);
}

namespace {
// Writes the lowest byte first, the order the dump uses: 0xBAD becomes AD 0B 00 00. The four bytes
// must lie inside the string, as nothing checks the index.
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}
uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t comes first because a char may be signed, and a byte such as 0xFF would
  // otherwise fill the upper bits with ones.
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}
}  // namespace

TEST_F(SkipListDumpTest, TruncatedOrCorruptedDumpsAreRefusedAndFreed) {
  // Maximum level 5: node records of 40 bytes, then 8 data bytes.
  SKIP_LIST_def* l = MakeList(5, 60, 8, 5);
  const std::string good = root / "good.dat";
  ASSERT_EQ(1, DumpTo(l, good));
  const std::string dump = ReadWholeFile(good);
  // Within the list header, the maximum level is at 0, the current level at 4, the 15 head links
  // from 8, the node count at 68, the size class at 76 and the data size at 96. Within a node, the
  // key is at 0 and 4, the node number at 12, the links of levels 0 to 5 at 16 to 36 and the data
  // at 40.
  const size_t H = 64, N = H + 100, R = 40 + 8;  // file header, first node, node stride
  // Offset just past the last node, without the trailer.
  const size_t end = dump.size() - 8;
  // A node that is on level 1 or above, and the node after it.
  std::vector<NodeInfo> nodes = Walk(l);
  // Relies on at least one of the 60 nodes being above level 0; the fixed seed makes the result
  // the same on each run as long as the level draw does not change.
  size_t high = 0;
  while (nodes[high].level == 0) ++high;
  // One case below borrows the number of the node after this one, so that node must exist.
  ASSERT_LT(high + 1, nodes.size());
  // Freed before the cases run, so each of them can expect no live words and the pool counts from
  // SetUp.
  SKIP_LIST_S_FreeList(l);

  // Each case damages one thing in a copy of a good dump. Cuts are given as sizes: N + 5 * R + 20
  // is 424, which ends in the middle of the sixth node's record, and 20 + 24 bytes into it the
  // record is whole but its data is halved.
  struct Case {
    const char* what;
    std::function<void(std::string&)> corrupt;
  } cases[] = {
      {"header cut", [&](std::string& s) { s.resize(H + 50); }},
      {"no nodes after the header", [&](std::string& s) { s.resize(N); }},
      {"node record cut", [&](std::string& s) { s.resize(N + 5 * R + 20); }},
      {"node data cut", [&](std::string& s) { s.resize(N + 5 * R + 44); }},
      {"last byte missing", [&](std::string& s) { s.resize(end - 1); }},
      {"maximum level 14", [&](std::string& s) { Put32(s, H + 0, 14); }},
      {"current level 14", [&](std::string& s) { Put32(s, H + 4, 14); }},
      {"current level above the maximum", [&](std::string& s) { Put32(s, H + 4, 6); }},
      {"size class 5", [&](std::string& s) { Put32(s, H + 76, 5); }},
      {"size class too small for the links", [&](std::string& s) { Put32(s, H + 76, 0); }},
      {"huge data size", [&](std::string& s) { Put32(s, H + 96, 0x7FFFFFFF); }},
      {"head link above the current level", [&](std::string& s) { Put32(s, H + 8 + 4 * 7, 3); }},
      {"node count above the nodes", [&](std::string& s) { Put32(s, H + 68, 61); }},
      {"node count below the nodes", [&](std::string& s) { Put32(s, H + 68, 59); }},
      {"huge node count", [&](std::string& s) { Put32(s, H + 68, 0xFFFFFFFF); }},
      {"level-0 link to another node", [&](std::string& s) { Put32(s, N + 7 * R + 16, Get32(s, N + 9 * R + 12)); }},
      {"node number 0", [&](std::string& s) { Put32(s, N + 3 * R + 12, 0); }},
      {"keys out of order", [&](std::string& s) { Put32(s, N + 3 * R + 4, 0xFFFFFFFF); }},
      {"duplicate key",
       [&](std::string& s) {
         // Both key words of node 2 are copied into node 3. Keys must rise strictly, so an equal
         // neighbour is refused just like a smaller one.
         Put32(s, N + 3 * R + 0, Get32(s, N + 2 * R + 0));
         Put32(s, N + 3 * R + 4, Get32(s, N + 2 * R + 4));
       }},
      {"level-1 link to a node behind", [&](std::string& s) { Put32(s, N + high * R + 20, Get32(s, N + 12)); }},
      {"link above the node's level", [&](std::string& s) { Put32(s, N + high * R + 36, Get32(s, N + (high + 1) * R + 12)); }},
      {"data refused by the callback", [&](std::string& s) { Put32(s, N + 4 * R + 40, 0xBAD), Put32(s, N + 4 * R + 44, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so the damage does not add up.
    std::string bad = dump;
    c.corrupt(bad);
    const std::string path = root / "bad.dat";
    WriteWholeFile(path, bad);
    EXPECT_EQ(nullptr, LoadFrom(path));
    // Nodes read before the fault already had their data words, so the failed load must release
    // these as well as its header and node chunks.
    EXPECT_EQ(0, g_liveData);
    ExpectPoolsBack();
  }
  EXPECT_TRUE(TraceHas("SKIP_LIST_S_LoadList: short header (node 0), the list is not loaded"));
  // Nodes are counted from 0. The link of node 7 was changed to name node 9, and the mismatch is
  // reported for node 8, the one that really follows.
  EXPECT_TRUE(TraceHas("SKIP_LIST_S_LoadList: level-0 link does not name the next node (node 8)"));
  // The case wrote 0xBAD into the data of node 4, the value that LoadWord turns down.
  EXPECT_TRUE(TraceHas("SKIP_LIST_S_LoadList: node data refused (node 4)"));

  // The untouched dump still loads.
  SKIP_LIST_def* again = LoadFrom(good);
  ASSERT_NE(nullptr, again);
  SKIP_LIST_S_FreeList(again);
  ExpectPoolsBack();
}
