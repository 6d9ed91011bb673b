#include "foundation/KeeperThreads.h"
#include "foundation/QuelmThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int ReturnSeven(void* p) {
  *static_cast<int*>(p) += 1;
  return 7;
}

// Blocks until released, then writes into its own data only.
struct Blocker {
  std::atomic<int> entered{0};
  std::atomic<int> release{0};
  std::atomic<int> returned{0};
};

int BlockUntilReleased(void* p) {
  Blocker* b = static_cast<Blocker*>(p);
  b->entered = 1;
  while (!b->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  b->returned = 1;
  return 1;
}

bool InTable(const std::string& name) {
  for (DWORD i = 0; i < OS_S_GetThreadCount(); ++i)
    if (name == OS_S_GetThreadEntry(i)->szName) return true;
  return false;
}

class Keeper : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(KEEP_S_Init(), 1); }
};

}  // namespace

TEST_F(Keeper, FinishedCallGivesResultAndThreadsCountUp) {
  const DWORD first = KEEP_dwMsgId;
  EXPECT_EQ(first, 1u);
  for (int i = 0; i < 2; ++i) {
    int calls = 0;
    int out = -1;
    EXPECT_EQ(KEEP_S_Keep(ReturnSeven, &calls, 10000, &out), 1);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(calls, 1);
  }
  EXPECT_TRUE(InTable("KEEP_Running_1"));
  EXPECT_TRUE(InTable("KEEP_Running_2"));
  EXPECT_EQ(KEEP_dwMsgId, 3u);
  // Without an out value the call still runs.
  int calls = 0;
  EXPECT_EQ(KEEP_S_Keep(ReturnSeven, &calls, 10000, nullptr), 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(Keeper, OverrunIsAbandonedAndFinishesHarmlessly) {
  Blocker* b = new Blocker;  // outlives the call: the abandoned function still uses it
  int out = -1;
  const DWORD limitMs = 200;
  const auto t0 = Clock::now();
  EXPECT_EQ(KEEP_S_Keep(BlockUntilReleased, b, limitMs, &out), 1);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(limitMs));
  EXPECT_EQ(out, 0);
  EXPECT_EQ(b->entered.load(), 1);
  EXPECT_EQ(b->returned.load(), 0);  // returned before the function did

  // Let the abandoned call end: it must not touch the caller's result.
  b->release = 1;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!b->returned.load() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(b->returned.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(out, 0);

  // The module keeps working after an abandoned run.
  int calls = 0;
  EXPECT_EQ(KEEP_S_Keep(ReturnSeven, &calls, 10000, &out), 1);
  EXPECT_EQ(out, 7);
  delete b;
}

TEST_F(Keeper, NullFunctionIsRefused) {
  int out = 5;
  const DWORD before = KEEP_dwMsgId;
  EXPECT_EQ(KEEP_S_Keep(nullptr, nullptr, 100, &out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(KEEP_dwMsgId, before);
}
