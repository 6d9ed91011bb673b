#include "foundation/MsgQ.h"

#include "common/LogFixture.h"
#include "foundation/ServerFlags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The calls of the queue-overflow reaction, by queue name.
std::atomic<int> g_limitsOverflows{0};
int CountOverflow(void* pQueue, void*, int iKind) {
  if (iKind == 0 && !strcmp(static_cast<MSGQ_def*>(pQueue)->szName, "limits")) ++g_limitsOverflows;
  return 0;
}

// Pools, queues and the trace log in a private root; the queue-overflow
// reaction counts its calls.
class MsgQTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    g_limitsOverflows = 0;
    MGR_S_RegisterQueueOverflow(CountOverflow);
  }
  void TearDown() override {
    MGR_S_RegisterQueueOverflow(nullptr);
    LoggingTest::TearDown();
  }

  static MSGQ_def* Make(const char* name, DWORD max, DWORD alert, int mode = MSGQ_FIFO, DWORD size = 8) {
    MSGQ_def* q = MSGQ_S_Create(name, size, 4, 4, max, mode, 1, alert);
    EXPECT_NE(q, nullptr) << name;
    return q;
  }
  static int* Msg(MSGQ_def* q, int value) {
    int* m = static_cast<int*>(MSGQ_S_GetChunkForMessage(q));
    m[0] = value;
    return m;
  }
  static void Release(MSGQ_def* q, void* m) {
    MEM_S_FreeChunk(&q->sPool, static_cast<BYTE*>(m) - MSGQ_MESSAGE_HEADER_SIZE);
  }
  // Takes every message without waiting and returns their values.
  static std::vector<int> Drain(MSGQ_def* q) {
    std::vector<int> v;
    while (void* m = MSGQ_S_GetMessage(q, 0)) {
      v.push_back(*static_cast<int*>(m));
      Release(q, m);
    }
    return v;
  }
  static DWORD Now() { return static_cast<DWORD>(time(nullptr)); }
};

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace

TEST_F(MsgQTest, DeliveryOrderOfFifoAndLifo) {
  MSGQ_def* fifo = Make("orderFifo", 100, 90);
  EXPECT_EQ(MSGQ_S_PostMessage(fifo, Msg(fifo, 'A'), 0), 1);
  EXPECT_EQ(MSGQ_S_PostMessage(fifo, Msg(fifo, 'B'), 0), 1);
  EXPECT_EQ(MSGQ_S_PostMessageOnHead(fifo, Msg(fifo, 'C'), 0), 1);
  EXPECT_EQ(Drain(fifo), (std::vector<int>{'C', 'A', 'B'}));

  // Head posts come out most recent first; urgent posts go to the head too.
  MSGQ_S_PostMessageNoTrace(fifo, Msg(fifo, 1), 0);
  MSGQ_S_PostMessageOnHead(fifo, Msg(fifo, 2), 0);
  MSGQ_S_PostUrgentMessage(fifo, Msg(fifo, 3), 0);
  MSGQ_S_PostMessage(fifo, Msg(fifo, 4), 0);
  EXPECT_EQ(Drain(fifo), (std::vector<int>{3, 2, 1, 4}));

  MSGQ_def* lifo = Make("orderLifo", 100, 90, MSGQ_LIFO);
  MSGQ_S_PostMessage(lifo, Msg(lifo, 'A'), 0);
  MSGQ_S_PostMessage(lifo, Msg(lifo, 'B'), 0);
  MSGQ_S_PostMessageNoTrace(lifo, Msg(lifo, 'C'), 0);
  EXPECT_EQ(Drain(lifo), (std::vector<int>{'C', 'B', 'A'}));
  EXPECT_EQ(MSGQ_S_GetMessage(lifo, 0), nullptr);
  EXPECT_EQ(lifo->sPool.iInUse, 0);
  EXPECT_EQ(fifo->dwPeak, 4u);
}

TEST_F(MsgQTest, MaximumAlertLevelAndFullQueue) {
  MSGQ_def* q = Make("limits", 2, 1);
  EXPECT_EQ(MSGQ_S_PostMessage(q, Msg(q, 1), 0), 1);
  EXPECT_EQ(MSGQ_S_PostMessage(q, Msg(q, 2), 0), 2);  // above the alert level
  int* refused = Msg(q, 3);
  EXPECT_EQ(MSGQ_S_PostMessage(q, refused, 0), 0);
  EXPECT_EQ(MSGQ_S_PostUrgentMessage(q, refused, 0), 0);
  EXPECT_EQ(MSGQ_S_PostMessageNoTrace(q, refused, 0), 0);
  EXPECT_EQ(MSGQ_S_Size(q), 2u);
  Release(q, refused);  // a refused message stays with the sender
  // Each traced refusal writes the full-queue line and the abort request,
  // both as a debug print and at level 4, and calls the overflow reaction; the second
  // post, which passed the threshold, requested an abort too; the untraced
  // refusal wrote nothing.
  EXPECT_EQ(TraceCount("Problem in posting message on the message queue limits, after 2 messages"), 4);
  EXPECT_EQ(TraceCount("Requesting a job abort by message queue limits, after 2 messages"), 6);
  EXPECT_EQ(g_limitsOverflows.load(), 3);
  EXPECT_EQ(Drain(q), (std::vector<int>{1, 2}));
  EXPECT_TRUE(MSGQ_S_IsEmpty(q));
  EXPECT_EQ(q->sPool.iInUse, 0);
  EXPECT_EQ(q->dwPeak, 2u);
}

TEST_F(MsgQTest, AbortThresholdStepsByATenthOfTheRoomLeft) {
  MSGQ_def* q = MSGQ_S_Create("threshold", 4, 1000, 10000, 100000, MSGQ_FIFO, 1, 90000);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->dwAbortThreshold, 90000u);
  auto post = [&](DWORD upTo) {
    while (q->dwCount < upTo) ASSERT_GE(MSGQ_S_PostMessage(q, Msg(q, 0), 0), 1);
  };
  post(90000);
  EXPECT_EQ(q->dwAbortThreshold, 90000u);
  post(90001);  // first request
  EXPECT_EQ(q->dwAbortThreshold, 90999u);
  post(90999);
  EXPECT_EQ(q->dwAbortThreshold, 90999u);
  post(91000);  // next request
  EXPECT_EQ(q->dwAbortThreshold, 91899u);
  post(100000);
  // Each step is a tenth of the room left, so near the maximum the steps
  // shrink to nothing and every further post requests an abort.
  const DWORD top = q->dwAbortThreshold;
  EXPECT_GE(top, 99990u);
  EXPECT_LT(top, 100000u);
  EXPECT_EQ(MSGQ_S_CheckResources(q, nullptr, 0), 1);
  EXPECT_EQ(q->dwAbortThreshold, top);
  EXPECT_EQ(MSGQ_S_CheckResources(q, nullptr, 1), 1);
  while (q->dwCount > top) Release(q, MSGQ_S_GetMessage(q, 0));
  EXPECT_EQ(MSGQ_S_CheckResources(q, nullptr, 0), 0);  // not above it any more
  EXPECT_EQ(MSGQ_S_CheckResources(q, nullptr, 1), 1);  // a forced check always requests

  // Re-armed at the alert level by the first checked post below 81,000.
  while (q->dwCount > 81000) Release(q, MSGQ_S_GetMessage(q, 0));
  MSGQ_S_PostMessage(q, Msg(q, 0), 0);  // 81,001: not below
  EXPECT_EQ(q->dwAbortThreshold, top);
  while (q->dwCount > 80000) Release(q, MSGQ_S_GetMessage(q, 0));
  MSGQ_S_PostMessageNoTrace(q, Msg(q, 0), 0);  // 80,001 but unchecked
  EXPECT_EQ(q->dwAbortThreshold, top);
  MSGQ_S_PostMessage(q, Msg(q, 0), 0);  // 80,002, checked
  EXPECT_EQ(q->dwAbortThreshold, 90000u);
  Drain(q);
  EXPECT_EQ(q->sPool.iInUse, 0);
}

TEST_F(MsgQTest, UrgentPostsRequestNoAbort) {
  MSGQ_def* q = Make("urgent", 100, 10);
  for (int i = 0; i < 11; ++i) MSGQ_S_PostMessage(q, Msg(q, i), 0);
  EXPECT_EQ(q->dwAbortThreshold, 18u);  // 10 + (100 - 11) / 10
  for (int i = 0; i < 8; ++i) EXPECT_EQ(MSGQ_S_PostUrgentMessage(q, Msg(q, i), 0), 2);
  EXPECT_EQ(q->dwCount, 19u);
  EXPECT_EQ(q->dwAbortThreshold, 18u);  // above it, yet no request
  EXPECT_EQ(TraceCount("Requesting a job abort by message queue urgent,"), 2);
  MSGQ_S_PostMessageOnHead(q, Msg(q, 0), 0);
  EXPECT_EQ(q->dwAbortThreshold, 26u);  // 18 + (100 - 20) / 10
  EXPECT_EQ(TraceCount("Requesting a job abort by message queue urgent, after 20 messages"), 2);
  Drain(q);
}

TEST_F(MsgQTest, UsagePercentage) {
  MSGQ_def* q = Make("usage", 1000, 900);
  for (int i = 0; i < 5; ++i) MSGQ_S_PostMessage(q, Msg(q, i), 0);
  EXPECT_EQ(MSGQ_S_GetInUsagePercentage(q), 0u);
  for (int i = 0; i < 10; ++i) MSGQ_S_PostMessage(q, Msg(q, i), 0);
  EXPECT_EQ(MSGQ_S_GetInUsagePercentage(q), 1u);
  Drain(q);
}

TEST_F(MsgQTest, CreationRulesAndBlockModeNames) {
  struct Case {
    const char* name;
    int blockMode;
  } cases[] = {{"DAS_sMessageQueue", 1}, {"das_SMESSAGEqueue", 1}, {"DI_sMessageQueue", 1},
               {"DAS_sMessageQueue2", 0}, {"DM_MSGQ", 0}};
  for (const Case& c : cases) {
    MSGQ_def* q = Make(c.name, 10, 9, MSGQ_FIFO, 44);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->sPool.iBlockMode, c.blockMode) << c.name;
    EXPECT_EQ(std::string(q->sPool.szName), std::string("mem->") + c.name);
    EXPECT_EQ(q->sPool.dwDataSize, 44 + MSGQ_MESSAGE_HEADER_SIZE);
    EXPECT_NE(q->hLock, nullptr);  // the queue's own lock
    EXPECT_NE(q->hLock, MSGQ_hListsProtectionSemaphore);
    EXPECT_NE(q->hLock, q->sPool.hLock);
    // Messages flow the same way through either kind of pool.
    MSGQ_S_PostMessage(q, Msg(q, 7), 0);
    EXPECT_EQ(Drain(q), (std::vector<int>{7}));
    EXPECT_EQ(q->sPool.iInUse, 0);
  }
  EXPECT_EQ(MSGQ_sBaseMessageQueueList.Blink, &MSGQ_S_Create("last", 4, 0, 1, 5, MSGQ_FIFO, 1, 4)->sLink);

  const DWORD pools = GetListEntriesCount(&MEM_POOL_sBaseMemPoolList);
  const DWORD queues = GetListEntriesCount(&MSGQ_sBaseMessageQueueList);
  EXPECT_NE(MSGQ_S_Create(std::string(99, 'q').c_str(), 4, 0, 1, 5, MSGQ_FIFO, 1, 4), nullptr);
  EXPECT_EQ(MSGQ_S_Create(std::string(100, 'q').c_str(), 4, 0, 1, 5, MSGQ_FIFO, 1, 4), nullptr);
  EXPECT_EQ(MSGQ_S_Create("badMode", 4, 0, 1, 5, 2, 1, 4), nullptr);
  EXPECT_EQ(MSGQ_S_Create("hugeMessages", 0xFFFFFFF0u, 0, 1, 5, MSGQ_FIFO, 1, 4), nullptr);
  // Failed creations leave no pool or queue behind.
  EXPECT_EQ(GetListEntriesCount(&MEM_POOL_sBaseMemPoolList), pools + 1);
  EXPECT_EQ(GetListEntriesCount(&MSGQ_sBaseMessageQueueList), queues + 1);
}

TEST_F(MsgQTest, WaitingReaderAndWaitingPoster) {
  MSGQ_def* q = Make("waiting", 1, 1);
  std::atomic<int> got{0};
  std::thread reader([&] {
    void* m = MSGQ_S_GetMessage(q, 1);
    got = *static_cast<int*>(m);
    Release(q, m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(MSGQ_S_PostMessage(q, Msg(q, 42), 0), 1);
  reader.join();
  EXPECT_EQ(got.load(), 42);

  MSGQ_S_PostMessage(q, Msg(q, 1), 0);  // full now
  std::atomic<int> posted{-1};
  std::thread poster([&] { posted = MSGQ_S_PostMessage(q, Msg(q, 2), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(posted.load(), -1);
  void* first = MSGQ_S_GetMessage(q, 0);
  EXPECT_EQ(*static_cast<int*>(first), 1);
  Release(q, first);
  poster.join();
  EXPECT_EQ(posted.load(), 1);
  EXPECT_EQ(Drain(q), (std::vector<int>{2}));
}

// Four readers asleep on an empty queue, then four posts in a burst: each
// reader takes one message and leaves. One give wakes one sleeper, so a
// reader that leaves messages behind must pass the wake-up on; the same for
// four posters asleep on a full queue that a reader empties in one go.
TEST_F(MsgQTest, ABurstWakesEverySleeperItHasWorkFor) {
  constexpr int kThreads = 4;
  MSGQ_def* q = Make("burst", kThreads, kThreads);
  std::atomic<int> sum{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kThreads; ++i)
    readers.emplace_back([&] {
      void* m = MSGQ_S_GetMessage(q, 1);
      sum += *static_cast<int*>(m);
      Release(q, m);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let them fall asleep
  for (int i = 1; i <= kThreads; ++i) EXPECT_GE(MSGQ_S_PostMessage(q, Msg(q, i), 0), 1);
  for (auto& t : readers) t.join();
  EXPECT_EQ(sum.load(), 1 + 2 + 3 + 4);

  for (int i = 0; i < kThreads; ++i) MSGQ_S_PostMessage(q, Msg(q, 0), 0);  // full
  std::vector<std::thread> posters;
  for (int i = 1; i <= kThreads; ++i)
    posters.emplace_back([&, i] { EXPECT_GE(MSGQ_S_PostMessage(q, Msg(q, 10 * i), 1), 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kThreads; ++i) {  // the four that filled it, in one go
    void* m = MSGQ_S_GetMessage(q, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*static_cast<int*>(m), 0);
    Release(q, m);
  }
  for (auto& t : posters) t.join();
  std::vector<int> late = Drain(q);
  std::sort(late.begin(), late.end());
  EXPECT_EQ(late, (std::vector<int>{10, 20, 30, 40}));
}

TEST_F(MsgQTest, DelayedMessagesArriveWhenDue) {
  MSGQ_def* q = Make("delayed", 10, 9);
  double start = WallSeconds();
  ASSERT_EQ(MSGQ_S_PostDelayedMessage(q, Msg(q, 0), Now() - 100), 1);  // already past
  int* past = static_cast<int*>(MSGQ_S_GetMessage(q, 1));
  EXPECT_EQ(*past, 0);
  EXPECT_LT(WallSeconds() - start, 1.5);
  Release(q, past);

  start = WallSeconds();
  const DWORD due = static_cast<DWORD>(start) + 2;
  ASSERT_EQ(MSGQ_S_PostDelayedMessage(q, Msg(q, 1), due), 1);
  ASSERT_EQ(MSGQ_S_PostDelayedMessage(q, Msg(q, 3), due + 1), 1);
  ASSERT_EQ(MSGQ_S_PostDelayedMessage(q, Msg(q, 2), due), 1);
  int* a = static_cast<int*>(MSGQ_S_GetMessage(q, 1));
  const double at = WallSeconds();
  int* b = static_cast<int*>(MSGQ_S_GetMessage(q, 1));
  EXPECT_EQ(*a, 1);  // same due second: the order they were handed over
  EXPECT_EQ(*b, 2);
  EXPECT_GE(at, static_cast<double>(due));
  EXPECT_LT(at, due + 1.0);
  int* c = static_cast<int*>(MSGQ_S_GetMessage(q, 1));
  EXPECT_EQ(*c, 3);
  EXPECT_GE(WallSeconds(), static_cast<double>(due + 1));
  Release(q, a);
  Release(q, b);
  Release(q, c);
  // The delay thread gives its record back after the post, under its lock.
  M_SemaphoreTake(MSGQ_hDelayedMessagesProtectionSemaphore);
  EXPECT_TRUE(IsListEmpty(&MSGQ_sDelayedMessageList));
  EXPECT_EQ(MSGQ_sDelayedMessagesMemoryPool.iInUse, 0);
  M_SemaphoreGive(MSGQ_hDelayedMessagesProtectionSemaphore);
}

TEST_F(MsgQTest, DelayedMessageThatCannotBePostedGoesBackToItsPool) {
  MSGQ_def* q = Make("delayedFull", 1, 1);
  MSGQ_S_PostMessage(q, Msg(q, 1), 0);
  ASSERT_EQ(MSGQ_S_PostDelayedMessage(q, Msg(q, 2), Now() - 1), 1);
  EXPECT_EQ(q->sPool.iInUse, 2);
  // The delay thread's pass (post, release, record back) runs under its lock.
  auto deadline = Clock::now() + std::chrono::seconds(3);
  for (bool waiting = true; waiting && Clock::now() < deadline;) {
    M_SemaphoreTake(MSGQ_hDelayedMessagesProtectionSemaphore);
    waiting = !IsListEmpty(&MSGQ_sDelayedMessageList);
    M_SemaphoreGive(MSGQ_hDelayedMessagesProtectionSemaphore);
    if (waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(q->sPool.iInUse, 1);
  EXPECT_EQ(Drain(q), (std::vector<int>{1}));
  EXPECT_EQ(MSGQ_sDelayedMessagesMemoryPool.iInUse, 0);
}

TEST_F(MsgQTest, DelayThreadStopsAndStartsAgain) {
  MSGQ_def* q = Make("delayedStop", 10, 9);
  EXPECT_EQ(MSGQ_S_Stop(), 1);
  MSGQ_S_PostDelayedMessage(q, Msg(q, 5), Now() - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(MSGQ_S_GetMessage(q, 0), nullptr);
  ASSERT_EQ(MSGQ_S_Init(), 1);
  int* m = static_cast<int*>(MSGQ_S_GetMessage(q, 1));
  EXPECT_EQ(*m, 5);
  Release(q, m);
}

TEST_F(MsgQTest, TablesAndDetails) {
  MSGQ_def* q = Make("shown", 10, 9, MSGQ_FIFO, 24);
  MSGQ_S_PostMessage(q, Msg(q, 1), 0);
  MSGQ_S_PostMessage(q, Msg(q, 2), 0);
  EXPECT_EQ(MSGQ_S_ShowTable(), 1);
  EXPECT_TRUE(TraceHas("Message Queues Table"));
  EXPECT_TRUE(TraceHas(
      "|Message Queue                 |Curr  |Max   |Num B4|Num B4|Peek   |  Node  |Used    |Total   |Message |"));
  // 24-byte messages plus the link: 40-byte chunks; 4 made at creation.
  EXPECT_TRUE(TraceHas("|shown                         |     2|    10|     9|     9|      2|      40|    0.00|    0.00|    FIFO|"));
  MSGQ_S_Show(q, 1);
  EXPECT_TRUE(TraceHas("Number of messages in queue\t: 2"));
  EXPECT_EQ(TraceCount("Message [1] value pointer is ["), 1);
  Drain(q);
  MSGQ_S_Show(q, 1);
  EXPECT_TRUE(TraceHas("There are no messages in the queue"));
  MSGQ_S_ShowAll(0);
}
