/*
 * Tests a chained list of fixed-size blocks of DWORD signatures, built by adds through a pointer
 * to the list head and read back along pNext. Values and Blocks read the chain directly, so the
 * tests can compare its real layout with the look-ups, the printed text and the count that freeing
 * returns. The first block also carries a hint, pLast and dwBlocks, which spares an add the walk
 * to the end. A list past the block limit ends the process, so those tests build it in a forked
 * child and the parent examines the files it left.
 */
#include "foundation/SignatureList.h"

#include "foundation/CrashDump.h"
#include "common/TestRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

class SignatureListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(SignaturesList_S_Init(), 1);
  }
};

// Reads bCount values from each block, so unused slots of a part-filled block stay out. A null
// list gives an empty vector.
std::vector<DWORD> Values(SIGNATURES_LIST_BLOCK_def* list) {
  std::vector<DWORD> out;
  for (SIGNATURES_LIST_BLOCK_def* b = list; b; b = b->pNext)
    for (int i = 0; i < b->bCount; ++i) out.push_back(b->adwValues[i]);
  return out;
}

DWORD Blocks(SIGNATURES_LIST_BLOCK_def* list) {
  DWORD n = 0;
  for (; list; list = list->pNext) ++n;
  return n;
}

// A list of n values made by n adds.
SIGNATURES_LIST_BLOCK_def* ListOf(DWORD n) {
  // The list starts as null, so the first add has to create the block and store it through the
  // pointer.
  SIGNATURES_LIST_BLOCK_def* list = nullptr;
  for (DWORD i = 0; i < n; ++i) SignaturesList_S_Add(i, &list);
  return list;
}

}  // namespace

TEST_F(SignatureListTest, BlocksFillInOrderAndFreeCountsTheValues) {
  // The pool is shared by all lists in the process, so the test compares against this starting
  // count and not against zero.
  const INT blocksInUse = SignaturesList_sFreeListPool.iInUse;
  SIGNATURES_LIST_BLOCK_def* list = nullptr;
  EXPECT_EQ(SignaturesList_S_DoesExist(5, list), 0);
  std::vector<DWORD> added;
  for (DWORD i = 0; i < 16; ++i) {
    ASSERT_EQ(SignaturesList_S_Add(1000 + i, &list), 1);
    added.push_back(1000 + i);
  }
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Blocks(list), 1u);
  EXPECT_EQ(list->bCount, 16);
  // The first 16 values filled the first block, so the 17th has to open a second one.
  ASSERT_EQ(SignaturesList_S_Add(7, &list), 1);
  added.push_back(7);
  EXPECT_EQ(Blocks(list), 2u);
  EXPECT_EQ(list->pNext->bCount, 1);
  EXPECT_EQ(Values(list), added);
  EXPECT_EQ(SignaturesList_S_DoesExist(1015, list), 1);
  EXPECT_EQ(SignaturesList_S_DoesExist(7, list), 1);
  EXPECT_EQ(SignaturesList_S_DoesExist(8, list), 0);
  EXPECT_EQ(SignaturesList_sFreeListPool.iInUse, blocksInUse + 2);

  // The return value counts values, not blocks: 16 in the first block plus 1 in the second.
  EXPECT_EQ(SignaturesList_S_FreeBlock(list), 17u);
  EXPECT_EQ(SignaturesList_sFreeListPool.iInUse, blocksInUse);
  EXPECT_EQ(SignaturesList_S_FreeBlock(nullptr), 0u);
}

TEST_F(SignatureListTest, PrintShowsEachBlocksPositionsAndSegments) {
  SIGNATURES_LIST_BLOCK_def* list = nullptr;
  // Values above 2147483647 would print as negative numbers if they were formatted as signed.
  for (DWORD i = 0; i < 17; ++i) SignaturesList_S_Add(4000000000u + i, &list);
  std::string expected;
  // Positions restart at 0 in each block, so the 17th value prints as position 0 after the segment
  // line.
  for (int i = 0; i < 16; ++i) expected += std::to_string(i) + ". Signature " + std::to_string(4000000000u + i) + "\n";
  expected += "---------------- New Segment ----------------------\n";
  expected += "0. Signature 4000000016\n";
  testing::internal::CaptureStdout();
  PrintSignatures(list);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  SignaturesList_S_FreeBlock(list);
}

// A list whose first block lost its hint is walked from the first block:
// the value still lands after the last one, and the hint is made again.
TEST_F(SignatureListTest, ListWithoutHintIsWalked) {
  SIGNATURES_LIST_BLOCK_def* list = ListOf(40);
  std::vector<DWORD> expected = Values(list);
  list->pLast = nullptr;
  list->dwBlocks = 0;
  // The 40 values fill two blocks and half of a third. The values 40 to 47 complete the third
  // block and 48 opens the fourth, so both the walk and the renewed hint are used.
  for (DWORD v : {40u, 41u, 42u, 43u, 44u, 45u, 46u, 47u, 48u}) {
    ASSERT_EQ(SignaturesList_S_Add(v, &list), 1);
    expected.push_back(v);
  }
  EXPECT_EQ(Values(list), expected);
  EXPECT_EQ(Blocks(list), 4u);
  EXPECT_EQ(list->dwBlocks, 4u);
  EXPECT_EQ(list->pLast, list->pNext->pNext->pNext);
  EXPECT_EQ(SignaturesList_S_FreeBlock(list), 49u);
}

TEST_F(SignatureListTest, TenThousandFullBlocksTakeOneMoreBlock) {
  // 10,000 blocks of 16 values make 160,000. The limit does not stop the add that opens block
  // 10,001.
  const DWORD full = SIGNATURES_LIST_MAX_BLOCKS * SIGNATURES_LIST_VALUES_PER_BLOCK;
  SIGNATURES_LIST_BLOCK_def* list = ListOf(full);
  EXPECT_EQ(Blocks(list), 10000u);
  ASSERT_EQ(SignaturesList_S_Add(0xABCDu, &list), 1);
  EXPECT_EQ(Blocks(list), 10001u);
  EXPECT_EQ(list->pLast->bCount, 1);
  EXPECT_EQ(list->pLast->adwValues[0], 0xABCDu);
  EXPECT_EQ(SignaturesList_S_FreeBlock(list), full + 1);
}

namespace {

// 10,001 full blocks: 10,000 filled by adds, then the 10,001st block started
// by one more add and marked full.
SIGNATURES_LIST_BLOCK_def* OverlongList() {
  SIGNATURES_LIST_BLOCK_def* list = ListOf(SIGNATURES_LIST_MAX_BLOCKS * SIGNATURES_LIST_VALUES_PER_BLOCK + 1);
  list->pLast->bCount = SIGNATURES_LIST_VALUES_PER_BLOCK;
  return list;
}

}  // namespace

// The stop writes a dump through the crash filter, sleeps ten seconds and
// ends the process with exit code -1. The child is forked without exec so
// that it writes into this test's root.
class SignatureListStop : public RootedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(SignaturesList_S_Init(), 1);
    // The semaphore outlives a single test, so it is made only when none exists yet.
    if (!GEN_DumpCreationSemaphore) GEN_DumpCreationSemaphore = WIN_DebugSemaphoreCreate(1);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", root.Path().c_str());
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  void TearDown() override { szFilesPath[0] = 0; }

  void ExpectDumpWritten() {
    // The parent reads what the child wrote, which works because both use the same root directory.
    EXPECT_NE(ReadWholeFile(root / CRASH_RECORD_FILE_NAME).find("Dump Cause is  SYSTEM_RECOVERY"), std::string::npos);
    int dumps = 0;
    for (const auto& e : std::filesystem::directory_iterator(root.Path()))
      if (e.path().filename().string().rfind("memory_dump_", 0) == 0) ++dumps;
    EXPECT_EQ(dumps, 1);
  }
};

TEST_F(SignatureListStop, AddToOverlongListDumpsAndEndsTheProcess) {
  // The parent sees only the low eight bits of the exit code, so -1 arrives as 255.
  EXPECT_EXIT(
      {
        SIGNATURES_LIST_BLOCK_def* list = OverlongList();
        SignaturesList_S_Add(1, &list);
      },
      ::testing::ExitedWithCode(255), "");
  ExpectDumpWritten();
}

TEST_F(SignatureListStop, AddWalkingAnOverlongListDumpsAndEndsTheProcess) {
  EXPECT_EXIT(
      {
        SIGNATURES_LIST_BLOCK_def* list = OverlongList();
        list->pLast = nullptr;  // no hint: the add walks the list
        SignaturesList_S_Add(1, &list);
      },
      ::testing::ExitedWithCode(255), "");
  ExpectDumpWritten();
}

// One lock serves every list: threads filling lists of their own at once
// leave each list whole and in order.
TEST_F(SignatureListTest, ThreadsFillTheirOwnListsAtOnce) {
  constexpr int kThreads = 6;
  constexpr DWORD kValues = 3000;
  // The vector has its full size before the threads start, so &lists[t] stays valid and each
  // thread writes only its own element.
  std::vector<SIGNATURES_LIST_BLOCK_def*> lists(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (DWORD i = 0; i < kValues; ++i) SignaturesList_S_Add(static_cast<DWORD>(t) * kValues + i, &lists[t]);
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<DWORD> v = Values(lists[t]);
    ASSERT_EQ(v.size(), kValues);
    // Each thread has its own range of values, for example 6000 to 8999 for thread 2, so a value
    // that strayed into another list would show here.
    for (DWORD i = 0; i < kValues; ++i) ASSERT_EQ(v[i], static_cast<DWORD>(t) * kValues + i);
    EXPECT_EQ(SignaturesList_S_DoesExist(static_cast<DWORD>(t) * kValues + kValues - 1, lists[t]), 1);
    EXPECT_EQ(SignaturesList_S_FreeBlock(lists[t]), kValues);
  }
}
