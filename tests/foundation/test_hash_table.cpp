/*
 * Drives the chained hash table through insertion, look-up, removal, cleaning, statistics and name
 * search, then through concurrent use. A key belongs to the chain numbered by its remainder after
 * division by the chain count, and the tests choose keys that share a chain so that order and
 * relinking show. ChainData reads a chain back, and the result is checked along with dwNodes and
 * the node pool's in-use counter. Tables are not destroyed when a test ends, so pool counts are
 * compared with a value taken in the same test.
 */
#include "foundation/HashTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class HashTableTest : public ::testing::Test {
 protected:
  // The memory module comes up before the hash module. When tests share a process, both calls must
  // also return 1 on repeated use.
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(HASH_InitializeHashModule(), 1);
  }
};

// Data items are addresses of these; the tables never look inside them
// except through the callbacks below.
struct Item {
  int id;
  int group;
};

// The data of one chain, first node first.
std::vector<void*> ChainData(HASH_TABLE_def* t, DWORD chain) {
  // The walk ends at the first null, so a node stored with null data would hide those behind it.
  // Each step is a separate call, so no other thread may change the chain meanwhile.
  std::vector<void*> out;
  for (DWORD pos = 1;; ++pos) {
    void* d = HASH_GetSpecificDataFromHashEntry(pos, chain, t);
    if (!d) return out;
    out.push_back(d);
  }
}

// Ignores id: items 1 and 3 in group 1 count as the same item though their addresses differ.
int SameGroup(void* a, void* b) { return static_cast<Item*>(a)->group == static_cast<Item*>(b)->group; }

}  // namespace

TEST_F(HashTableTest, KeysLandInTheirChainInInsertionOrder) {
  // After the chain count and name come three flags, for move-forward, locking and duplicate keys,
  // then the compare callback.
  HASH_TABLE_def* t = HASH_CreateNewHash(10, "placement", 0, 0, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Item a{1, 0}, b{2, 0}, c{3, 0}, d{4, 0};
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(10, &a, t), &a);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(0xFFFFFFFFu, &b, t), &b);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(0, &c, t), &c);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(20, &d, t), &d);
  // With 10 chains, keys 10, 0 and 20 leave remainder 0, and 0xFFFFFFFF is 4294967295, which
  // leaves 5.
  EXPECT_EQ(ChainData(t, 0), (std::vector<void*>{&a, &c, &d}));
  EXPECT_EQ(ChainData(t, 5), (std::vector<void*>{&b}));
  EXPECT_EQ(t->dwNodes, 4u);
  EXPECT_EQ(HASH_GetDataFromHash(0xFFFFFFFFu, t), &b);
  EXPECT_EQ(HASH_GetDataFromHash(20, t), &d);
  EXPECT_EQ(HASH_GetDataFromHash(30, t), nullptr);  // chain not empty, key absent
  EXPECT_EQ(HASH_GetDataFromHash(3, t), nullptr);   // empty chain

  // Positions are 1-based; 0, a position past the end and a chain past the
  // last one give nothing.
  EXPECT_EQ(HASH_GetSpecificDataFromHashEntry(1, 0, t), &a);
  EXPECT_EQ(HASH_GetSpecificDataFromHashEntry(0, 0, t), nullptr);
  EXPECT_EQ(HASH_GetSpecificDataFromHashEntry(4, 0, t), nullptr);
  EXPECT_EQ(HASH_GetSpecificDataFromHashEntry(1, 10, t), nullptr);
}

TEST_F(HashTableTest, ATakenKeyRefusesOtherDataAndAcceptsTheSameData) {
  HASH_TABLE_def* t = HASH_CreateNewHash(10, "unique", 0, 1, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Item first{1, 0}, second{2, 0};
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(7, &first, t), &first);
  // Null means that other data holds the key. Inserting the same pointer again returns it just as
  // a first insertion does, so the return value alone does not tell whether a node was added.
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(7, &second, t), nullptr);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(7, &first, t), &first);
  EXPECT_EQ(t->dwNodes, 1u);
  EXPECT_EQ(ChainData(t, 7), (std::vector<void*>{&first}));
}

TEST_F(HashTableTest, MoveForwardTradesPlacesWithThePredecessor) {
  HASH_TABLE_def* mf = HASH_CreateNewHash(10, "move forward", 1, 1, 0, nullptr);
  HASH_TABLE_def* still = HASH_CreateNewHash(10, "still", 0, 0, 0, nullptr);
  ASSERT_TRUE(mf && still);
  Item A{1, 0}, B{2, 0}, C{3, 0};
  // Keys 3, 13 and 23 all leave remainder 3, so both tables start with the chain A, B, C.
  for (HASH_TABLE_def* t : {mf, still}) {
    HASH_InsertGenericNodeIntoHash(3, &A, t);
    HASH_InsertGenericNodeIntoHash(13, &B, t);
    HASH_InsertGenericNodeIntoHash(23, &C, t);
  }

  EXPECT_EQ(HASH_GetDataFromHash(23, mf), &C);
  // C was found at position 3 and swapped with B alone, not brought to the front; the next look-up
  // finds it at position 2 and swaps it with A.
  EXPECT_EQ(ChainData(mf, 3), (std::vector<void*>{&A, &C, &B}));
  EXPECT_EQ(mf->dwLongestSearch, 3u);
  EXPECT_EQ(HASH_GetDataFromHash(23, mf), &C);
  EXPECT_EQ(ChainData(mf, 3), (std::vector<void*>{&C, &A, &B}));
  EXPECT_EQ(mf->dwLongestSearch, 3u);  // the greatest position so far
  EXPECT_EQ(HASH_GetDataFromHash(23, mf), &C);  // already first: stays
  EXPECT_EQ(ChainData(mf, 3), (std::vector<void*>{&C, &A, &B}));

  // The node look-up moves too but does not count as a search.
  HASH_NODE_def* n = HASH_GetNodeFromHash(13, mf);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->dwKey, 13u);
  // The swap is done before the node is returned, so n is the node that holds key 13 afterwards,
  // and writing its data changes what that key yields.
  EXPECT_EQ(ChainData(mf, 3), (std::vector<void*>{&C, &B, &A}));
  Item D{4, 0};
  n->pData = &D;  // the caller may change the data in place
  EXPECT_EQ(HASH_GetDataFromHash(13, mf), &D);
  EXPECT_EQ(ChainData(mf, 3), (std::vector<void*>{&D, &C, &A}));

  EXPECT_EQ(HASH_GetDataFromHash(23, still), &C);
  EXPECT_EQ(HASH_GetNodeFromHash(23, still)->pData, &C);
  EXPECT_EQ(ChainData(still, 3), (std::vector<void*>{&A, &B, &C}));
  EXPECT_EQ(still->dwLongestSearch, 3u);
}

TEST_F(HashTableTest, RemovalUnlinksOneNodeAndGivesItBack) {
  // With 4 chains, keys 1, 5, 9 and 13 all leave remainder 1, while 2 falls in an empty chain.
  HASH_TABLE_def* t = HASH_CreateNewHash(4, "removal", 0, 1, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Item a{1, 0}, b{2, 0}, c{3, 0}, other{9, 0};
  HASH_InsertGenericNodeIntoHash(1, &a, t);
  HASH_InsertGenericNodeIntoHash(5, &b, t);
  HASH_InsertGenericNodeIntoHash(9, &c, t);
  // Taken after the three insertions, so the later check expects exactly three nodes fewer.
  const INT nodesInUse = HASH_sFreeHashNodesPool.iInUse;

  EXPECT_EQ(HASH_RemoveNodeFromHash(13, t, 1), nullptr);  // absent key in a used chain
  EXPECT_EQ(HASH_RemoveNodeFromHash(2, t, 1), nullptr);   // empty chain
  // The key exists but holds another pointer; key and data must both match.
  EXPECT_EQ(HASH_RemoveSpecificDataFromHash(5, &other, t, 1), nullptr);
  EXPECT_EQ(ChainData(t, 1), (std::vector<void*>{&a, &b, &c}));
  EXPECT_EQ(t->dwNodes, 3u);

  // The removals cover the link cases in turn: b from the middle, a from the front, then c as the
  // only node left.
  EXPECT_EQ(HASH_RemoveSpecificDataFromHash(5, &b, t, 1), &b);
  EXPECT_EQ(ChainData(t, 1), (std::vector<void*>{&a, &c}));
  // A caller that holds the table's lock removes without taking it.
  M_SemaphoreTake(t->hLock);
  // The last argument 0 says that the caller holds the lock; 1 makes the call take it itself.
  EXPECT_EQ(HASH_RemoveNodeFromHash(1, t, 0), &a);
  M_SemaphoreGive(t->hLock);
  EXPECT_EQ(ChainData(t, 1), (std::vector<void*>{&c}));
  EXPECT_EQ(HASH_RemoveNodeFromHash(9, t, 1), &c);
  EXPECT_EQ(ChainData(t, 1), std::vector<void*>{});
  EXPECT_EQ(t->dwNodes, 0u);
  EXPECT_EQ(HASH_sFreeHashNodesPool.iInUse, nodesInUse - 3);
  // The emptied chain takes new nodes again.
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(5, &b, t), &b);
  EXPECT_EQ(HASH_GetDataFromHash(5, t), &b);
}

TEST_F(HashTableTest, DuplicateKeysAreToldApartByTheCompareCallback) {
  // Move-forward is asked for but turned off. A look-up by key returns the first match, and
  // swapping nodes with equal keys would change which item that is.
  HASH_TABLE_def* t = HASH_CreateNewHash(8, "doubles", 1, 1, 1, SameGroup);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->iMoveForward, 0);  // off with duplicates
  Item g1{1, 1}, g2{2, 2}, g1again{3, 1};
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g1, t), &g1);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g2, t), &g2);
  // SameGroup finds g1again equal to g1, so the second pointer is refused, while g2, in group 2,
  // got a node of its own.
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g1again, t), nullptr);  // same item, other data
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g2, t), &g2);           // same item, same data
  EXPECT_EQ(t->dwNodes, 2u);
  EXPECT_EQ(HASH_GetDataFromHash(4, t), &g1);
  EXPECT_EQ(HASH_GetDataFromHash(4, t), &g1);  // never moves
  EXPECT_EQ(HASH_RemoveSpecificDataFromHash(4, &g2, t, 1), &g2);
  EXPECT_EQ(ChainData(t, 4), (std::vector<void*>{&g1}));

  // Without a compare callback only the same pointer is the same item.
  HASH_TABLE_def* plain = HASH_CreateNewHash(8, "doubles without compare", 0, 0, 1, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g1, plain), &g1);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g1again, plain), &g1again);
  EXPECT_EQ(HASH_InsertGenericNodeIntoHash(4, &g1, plain), &g1);
  EXPECT_EQ(plain->dwNodes, 2u);
}

namespace {
// The release callback receives only the data pointer, so what it saw is kept in a global that
// must be cleared before each use.
std::vector<void*> g_released;
void Release(void* d) { g_released.push_back(d); }
// arg is the pointer handed to HASH_CleanHashTable; a nonzero result selects the node for removal.
int InGroup(void* d, void* arg) { return static_cast<Item*>(d)->group == *static_cast<int*>(arg); }
}  // namespace

TEST_F(HashTableTest, CleanReleasesEveryNodeOrTheFilteredOnes) {
  Item items[6] = {{0, 1}, {1, 2}, {2, 1}, {3, 2}, {4, 1}, {5, 2}};
  const INT nodesInUse = HASH_sFreeHashNodesPool.iInUse;

  HASH_TABLE_def* t = HASH_CreateNewHash(3, "clean", 1, 1, 0, nullptr);
  ASSERT_NE(t, nullptr);
  for (Item& it : items) HASH_InsertGenericNodeIntoHash(static_cast<DWORD>(it.id), &it, t);
  g_released.clear();
  EXPECT_EQ(HASH_CleanHashTable(t, nullptr, nullptr, Release), 1);
  // Ids 0 to 5 over 3 chains pair up as 0 and 3, 1 and 4, 2 and 5. Cleaning goes chain by chain,
  // first node first, which yields this order.
  EXPECT_EQ(g_released, (std::vector<void*>{&items[0], &items[3], &items[1], &items[4], &items[2], &items[5]}));
  EXPECT_EQ(t->dwNodes, 0u);
  for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(t->ppChains[i], nullptr);
  EXPECT_EQ(HASH_sFreeHashNodesPool.iInUse, nodesInUse);

  HASH_TABLE_def* d = HASH_CreateNewHash(3, "clean doubles", 0, 1, 1, nullptr);
  ASSERT_NE(d, nullptr);
  // The group is the key here, so three items share key 1 and three share key 2; that needs a
  // table which allows duplicates.
  for (Item& it : items) HASH_InsertGenericNodeIntoHash(static_cast<DWORD>(it.group), &it, d);
  g_released.clear();
  int group = 1;
  EXPECT_EQ(HASH_CleanHashTable(d, &group, nullptr, Release), 0);  // a filter is required
  EXPECT_EQ(d->dwNodes, 6u);
  EXPECT_EQ(HASH_CleanHashTable(d, &group, InGroup, Release), 1);
  EXPECT_EQ(g_released, (std::vector<void*>{&items[0], &items[2], &items[4]}));
  EXPECT_EQ(ChainData(d, 2), (std::vector<void*>{&items[1], &items[3], &items[5]}));
  EXPECT_EQ(d->dwNodes, 3u);
  group = 2;
  EXPECT_EQ(HASH_CleanHashTable(d, &group, InGroup, nullptr), 1);  // no release callback
  EXPECT_EQ(d->dwNodes, 0u);
  EXPECT_EQ(HASH_sFreeHashNodesPool.iInUse, nodesInUse);
}

namespace {
std::vector<void*> g_printed;
void Print(void* d) { g_printed.push_back(d); }
}  // namespace

TEST_F(HashTableTest, StatisticsNamesAndPrinting) {
  HASH_TABLE_def* t = HASH_CreateNewHash(4, "HASH_TEST_Statistics", 0, 0, 0, nullptr);
  ASSERT_NE(t, nullptr);
  Item items[4] = {};
  HASH_InsertGenericNodeIntoHash(2, &items[0], t);
  HASH_InsertGenericNodeIntoHash(6, &items[1], t);
  HASH_InsertGenericNodeIntoHash(10, nullptr, t);  // null data is stored but not printed
  HASH_InsertGenericNodeIntoHash(3, &items[2], t);
  HASH_InsertGenericNodeIntoHash(0, &items[3], t);
  DWORD mx = 99, mn = 99;
  EXPECT_EQ(HASH_GetMaxAndMinValues(t, &mx, &mn), 1);
  // Keys 2, 6 and 10 share chain 2, and the node with null data counts, which makes 3; chain 1 got
  // no key and gives the 0.
  EXPECT_EQ(mx, 3u);
  EXPECT_EQ(mn, 0u);
  g_printed.clear();
  HASH_PrintHash(t, Print);
  // Printing follows the chains upwards: key 0, then 2 and 6, then 3.
  EXPECT_EQ(g_printed, (std::vector<void*>{&items[3], &items[0], &items[1], &items[2]}));

  // The shortest chain is reported as at most 200.
  HASH_TABLE_def* one = HASH_CreateNewHash(1, "HASH_TEST_OneChain", 0, 0, 0, nullptr);
  ASSERT_NE(one, nullptr);
  for (DWORD k = 0; k < 250; ++k) HASH_InsertGenericNodeIntoHash(k, &items[0], one);
  EXPECT_EQ(HASH_GetMaxAndMinValues(one, &mx, &mn), 1);
  EXPECT_EQ(mx, 250u);
  EXPECT_EQ(mn, 200u);

  EXPECT_EQ(HASH_GetHashTableByName("HASH_TEST_Statistics"), t);
  EXPECT_EQ(HASH_GetHashTableByName("HASH_TEST_OneChain"), one);
  EXPECT_EQ(HASH_GetHashTableByName("HASH_TEST_Statistic"), nullptr);
  EXPECT_EQ(HASH_GetHashTableByName("hash_test_statistics"), nullptr);
}

TEST_F(HashTableTest, CreationRefusesNoChainsAndCutsLongNames) {
  EXPECT_EQ(HASH_CreateNewHash(0, "no chains", 0, 0, 0, nullptr), nullptr);
  std::string longName(400, 'n');
  HASH_TABLE_def* t = HASH_CreateNewHash(2, longName.c_str(), 0, 1, 0, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->szName), longName.substr(0, HASH_TABLE_NAME_SIZE - 1));
  EXPECT_NE(t->hLock, nullptr);
  EXPECT_EQ(t->iLocked, 1);
  HASH_TABLE_def* u = HASH_CreateNewHash(2, nullptr, 0, 0, 0, nullptr);
  ASSERT_NE(u, nullptr);
  // Only a table created with the locking flag has a lock to take, so hLock is null here.
  EXPECT_EQ(u->hLock, nullptr);
  EXPECT_STREQ(u->szName, "");
}

TEST_F(HashTableTest, FileNodeIndexIsEmpty) {
  int node = 0;
  InitializeHashTable();
  UnixInitializeHashTable();
  EXPECT_EQ(AddHashNode(&node), 0);
  EXPECT_EQ(UnixAddHashNode(&node), 0);
  EXPECT_EQ(FindHashNodeByName("a"), nullptr);
  EXPECT_EQ(FindHashNodeByCrc(1), nullptr);
  EXPECT_EQ(UnixFindHashNodeByCrcAndVolume(1, 2), nullptr);
  RemoveHashNodeByCRC(1);
  UnixRemoveHashNodeByCRCAndVolume(1, 2);
  UnixClearHashTable();
}

// Threads share a locked move-forward table: each owns its keys, which all
// fall into a few chains that every thread walks and reorders.
TEST_F(HashTableTest, LockedTableStaysWholeUnderConcurrentUse) {
  // 1200 keys over 7 chains make up to 172 nodes in a chain, so a thread's walks cross nodes that
  // others are moving or removing.
  HASH_TABLE_def* t = HASH_CreateNewHash(7, "concurrent", 1, 1, 0, nullptr);
  ASSERT_NE(t, nullptr);
  constexpr int kThreads = 6, kKeys = 200, kRounds = 30;
  // Sized before the threads start: the table stores addresses of these elements, and a growing
  // vector would move them.
  std::vector<Item> items(kThreads * kKeys);
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < kKeys; ++k) {
          // Thread 2, for example, uses keys 400 to 599. No two threads share a key, so each
          // result is predictable.
          DWORD key = static_cast<DWORD>(th * kKeys + k);
          if (HASH_InsertGenericNodeIntoHash(key, &items[key], t) != &items[key]) ++faults;
        }
        for (int k = kKeys - 1; k >= 0; --k) {
          DWORD key = static_cast<DWORD>(th * kKeys + k);
          if (HASH_GetDataFromHash(key, t) != &items[key]) ++faults;
        }
        DWORD mx, mn;
        HASH_GetMaxAndMinValues(t, &mx, &mn);
        // Remove all but the last round's keys, half of them by data.
        if (round + 1 < kRounds) {
          for (int k = 0; k < kKeys; ++k) {
            DWORD key = static_cast<DWORD>(th * kKeys + k);
            void* r = (k & 1) ? HASH_RemoveNodeFromHash(key, t, 1) : HASH_RemoveSpecificDataFromHash(key, &items[key], t, 1);
            if (r != &items[key]) ++faults;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(t->dwNodes, static_cast<DWORD>(kThreads * kKeys));
  size_t total = 0;
  // The walk checks the links themselves: a node lost from its chain would make total smaller than
  // dwNodes.
  for (DWORD c = 0; c < 7; ++c) total += ChainData(t, c).size();
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kKeys));
}
