#include "foundation/SemPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class SemPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(SEM_POOL_S_Init(), 1);
  }
};

// Pool records stay in the list of memory pools for the life of the
// process, so tests never put one on the stack or free it.
SEM_POOL_def* NewPool() { return new SEM_POOL_def{}; }

// Whether the semaphore is free now; leaves it as it was.
bool IsFree(M_SEMAPHORE_HANDLE_def* s) {
  if (!M_SemaphoreTakeWithTimeout(s, 0)) return false;
  M_SemaphoreGive(s);
  return true;
}

}  // namespace

// Whatever state a previous user left a semaphore in, the next hand-out
// brings it into the pool's state.
TEST_F(SemPoolTest, HandOutCorrectsWhatThePreviousUserLeft) {
  struct Case {
    int poolState;
    bool userLeavesFree;
  };
  const Case cases[] = {{SEM_POOL_STATE_TAKEN, true},
                        {SEM_POOL_STATE_TAKEN, false},
                        {SEM_POOL_STATE_FREE, false},
                        {SEM_POOL_STATE_FREE, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pool state " << c.poolState << ", user leaves free " << c.userLeavesFree);
    SEM_POOL_def* pool = NewPool();
    ASSERT_EQ(SEM_POOL_S_Create(pool, 0, c.poolState, 1, 1, "SEM_TEST_State"), 1);
    SEM_POOL_ENTRY_def* e = SEM_S_Get(pool);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(IsFree(e->hSemaphore), c.poolState == SEM_POOL_STATE_FREE);

    if (c.userLeavesFree)
      M_SemaphoreGive(e->hSemaphore);
    else
      M_SemaphoreTakeWithTimeout(e->hSemaphore, 0);
    EXPECT_EQ(SEM_S_Free(pool, e), 1);

    SEM_POOL_ENTRY_def* again = SEM_S_Get(pool);
    ASSERT_EQ(again, e);  // the one free entry
    EXPECT_EQ(IsFree(again->hSemaphore), c.poolState == SEM_POOL_STATE_FREE);
    EXPECT_EQ(pool->iUsed, 1);
    EXPECT_EQ(pool->iFree, 0);
    SEM_S_Free(pool, again);
  }
}

TEST_F(SemPoolTest, GrowthAndItsLimits) {
  // Initial count 0 and growth 0: nothing to hand out, ever.
  SEM_POOL_def* none = NewPool();
  ASSERT_EQ(SEM_POOL_S_Create(none, 0, SEM_POOL_STATE_TAKEN, 0, 0, "SEM_TEST_None"), 1);
  EXPECT_EQ(SEM_S_Get(none), nullptr);

  // An empty pool grows by its growth count.
  SEM_POOL_def* grows = NewPool();
  ASSERT_EQ(SEM_POOL_S_Create(grows, 0, SEM_POOL_STATE_TAKEN, 2, 3, "SEM_TEST_Grows"), 1);
  EXPECT_EQ(grows->iFree, 2);
  std::vector<SEM_POOL_ENTRY_def*> got;
  for (int i = 0; i < 3; ++i) got.push_back(SEM_S_Get(grows));
  for (SEM_POOL_ENTRY_def* e : got) {
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(IsFree(e->hSemaphore));
  }
  EXPECT_EQ(grows->iUsed, 3);
  EXPECT_EQ(grows->iFree, 2);
  for (SEM_POOL_ENTRY_def* e : got) SEM_S_Free(grows, e);
  EXPECT_EQ(grows->iUsed, 0);
  EXPECT_EQ(grows->iFree, 5);

  // Growth 5 when memory allows only 2 more entries: the entry pool is
  // left with 2 free chunks and no growth of its own.
  SEM_POOL_def* tight = NewPool();
  ASSERT_EQ(SEM_POOL_S_Create(tight, 0, SEM_POOL_STATE_TAKEN, 0, 5, "SEM_TEST_Tight"), 1);
  void* held[3];
  for (void*& c : held) c = MEM_S_GetChunk(&tight->sChunks);
  ASSERT_EQ(tight->sChunks.iFree, 2);
  tight->sChunks.dwGrowth = 0;
  SEM_POOL_ENTRY_def* first = SEM_S_Get(tight);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tight->iUsed, 1);
  EXPECT_EQ(tight->iFree, 1);
  SEM_POOL_ENTRY_def* second = SEM_S_Get(tight);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(SEM_S_Get(tight), nullptr);  // not a single entry could be made
  EXPECT_EQ(tight->iUsed, 2);
  SEM_S_Free(tight, first);
  SEM_S_Free(tight, second);
  for (void* c : held) MEM_S_FreeChunk(&tight->sChunks, c);
}

// The use the pools exist for: requesters wait on their entry's semaphore
// until a worker thread has done the request and given it.
TEST_F(SemPoolTest, RequestersWaitForAWorkerThroughPooledSemaphores) {
  SEM_POOL_def* pool = NewPool();
  ASSERT_EQ(SEM_POOL_S_Create(pool, 0, SEM_POOL_STATE_TAKEN, 2, 2, "SEM_TEST_Requests"), 1);

  struct Request {
    SEM_POOL_ENTRY_def* entry;
    int input;
    int output;
  };
  // The request queue is the test's own plumbing.
  std::mutex queueMutex;
  std::condition_variable queueSignal;
  std::vector<Request*> queue;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lk(queueMutex);
    for (;;) {
      queueSignal.wait(lk, [&] { return stop || !queue.empty(); });
      if (queue.empty()) return;
      Request* r = queue.back();
      queue.pop_back();
      lk.unlock();
      r->output = r->input * 2;
      M_SemaphoreGive(r->entry->hSemaphore);
      lk.lock();
    }
  });

  constexpr int kRequesters = 4, kRequests = 300;
  std::atomic<int> faults{0};
  std::vector<std::thread> requesters;
  for (int t = 0; t < kRequesters; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        Request r{SEM_S_Get(pool), t * kRequests + i, -1};
        if (!r.entry) {
          ++faults;
          continue;
        }
        {
          std::lock_guard<std::mutex> lk(queueMutex);
          queue.push_back(&r);
        }
        queueSignal.notify_one();
        M_SemaphoreTake(r.entry->hSemaphore);  // the worker's answer
        if (r.output != r.input * 2) ++faults;
        SEM_S_Free(pool, r.entry);
      }
    });
  }
  for (auto& t : requesters) t.join();
  {
    std::lock_guard<std::mutex> lk(queueMutex);
    stop = true;
  }
  queueSignal.notify_one();
  worker.join();
  EXPECT_EQ(faults.load(), 0);
  EXPECT_EQ(pool->iUsed, 0);
  EXPECT_LE(pool->iFree, kRequesters + 2);
}

TEST_F(SemPoolTest, DeletionShowingAndBadArguments) {
  SEM_POOL_def* a = NewPool();
  SEM_POOL_def* b = NewPool();
  ASSERT_EQ(SEM_POOL_S_Create(a, 0, SEM_POOL_STATE_FREE, 3, 1, "SEM_TEST_A"), 1);
  ASSERT_EQ(SEM_POOL_S_Create(b, 0, SEM_POOL_STATE_TAKEN, 2, 1, "SEM_TEST_B"), 1);
  SEM_POOL_ENTRY_def* out = SEM_S_Get(a);
  ASSERT_NE(out, nullptr);

  testing::internal::CaptureStdout();
  SEM_POOL_S_ShowAll();
  std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find("\nSem pool SEM_TEST_A\n-----------------\n"
                       "   Number Of Free Nodes = 2, Number of Used= 1, Total =3\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\nSem pool SEM_TEST_B\n"), std::string::npos);

  // Deleting gives the free entries back and leaves the handed-out one alone.
  const INT chunksInUse = a->sChunks.iInUse;
  EXPECT_EQ(SEM_S_DeletePool(a), 1);
  EXPECT_EQ(a->sChunks.iInUse, chunksInUse - 2);
  EXPECT_EQ(a->iFree, 0);
  EXPECT_TRUE(IsFree(out->hSemaphore));
  EXPECT_EQ(SEM_S_DeletePool(a), 0);  // once only
  EXPECT_EQ(SEM_S_Get(a), nullptr);
  EXPECT_EQ(SEM_S_Free(a, out), 0);

  EXPECT_EQ(SEM_S_DeleteAllPools(), 1);
  EXPECT_TRUE(IsListEmpty(&SEM_POOL_sPoolsList));
  EXPECT_EQ(b->hLock, nullptr);

  // Refused records join no list: they go with the test.
  SEM_POOL_def refused[2] = {};
  EXPECT_EQ(SEM_POOL_S_Create(&refused[0], 0, SEM_POOL_STATE_TAKEN, -1, 1, "SEM_TEST_Negative"), 0);
  EXPECT_EQ(SEM_POOL_S_Create(&refused[1], 0, SEM_POOL_STATE_TAKEN, 1, -1, "SEM_TEST_Negative"), 0);
  EXPECT_EQ(SEM_S_Get(nullptr), nullptr);
  EXPECT_EQ(SEM_S_Free(b, nullptr), 0);
}
