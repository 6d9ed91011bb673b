#include "foundation/MsgQPriority.h"

#include "common/LogFixture.h"
#include "foundation/ServerFlags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

struct Packet {
  DWORD key;
  DWORD seq;
};

// Keys the validity callback holds back, one flag per key.
std::atomic<int> g_heldBack[1000];
int HoldBackCheck(void* message) { return g_heldBack[static_cast<Packet*>(message)->key].load() ? 0 : 1; }

// The calls of the queue-overflow reaction for the queue "limits".
std::atomic<int> g_limitsOverflows{0};
int CountOverflow(void* pQueue, void*, int iKind) {
  if (iKind == 1 && !strcmp(static_cast<MSGQPRIORITY_def*>(pQueue)->szName, "limits")) ++g_limitsOverflows;
  return 0;
}

class MsgQPriorityTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(MSGQPRIORITY_S_Init(), 1);
    for (auto& h : g_heldBack) h = 0;
    g_limitsOverflows = 0;
    MGR_S_RegisterQueueOverflow(CountOverflow);
  }
  void TearDown() override {
    MGR_S_RegisterQueueOverflow(nullptr);
    LoggingTest::TearDown();
  }
  static MSGQPRIORITY_def* Make(const char* name, DWORD max, DWORD alert, DWORD priorities, DWORD keys,
                                MSGQPRIORITY_CHECK_MESSAGE_FUNC check = nullptr) {
    MSGQPRIORITY_def* q = MSGQPRIORITY_S_Create(name, sizeof(Packet), 10, 10, max, priorities, keys, 0, alert, check);
    EXPECT_NE(q, nullptr);
    return q;
  }
  static int Post(MSGQPRIORITY_def* q, DWORD priority, DWORD key, DWORD seq, int wait = 0) {
    auto* p = reinterpret_cast<Packet*>(static_cast<BYTE*>(MEM_S_GetChunk(&q->sPool)) + MSGQ_MESSAGE_HEADER_SIZE);
    p->key = key;
    p->seq = seq;
    int r = MSGQPRIORITY_S_PostMessage(q, priority, p, key, wait);
    if (r == 0) Release(q, p);
    return r;
  }
  static void Release(MSGQPRIORITY_def* q, void* m) {
    MEM_S_FreeChunk(&q->sPool, static_cast<BYTE*>(m) - MSGQ_MESSAGE_HEADER_SIZE);
  }
  // Takes one message; returns {key, seq}, or {NO_KEY, NO_KEY} when none.
  static Packet Take(MSGQPRIORITY_def* q, DWORD key = MSGQPRIORITY_ROTATE_KEYS, int wait = 0) {
    void* m = MSGQPRIORITY_S_GetNextValidMessage(q, wait, key);
    if (!m) return {MSGQPRIORITY_NO_KEY, MSGQPRIORITY_NO_KEY};
    Packet p = *static_cast<Packet*>(m);
    Release(q, m);
    return p;
  }
};

}  // namespace

TEST_F(MsgQPriorityTest, PriorityZeroFillsToMaximumOthersToAlertLevel) {
  MSGQPRIORITY_def* q = Make("limits", 10, 5, 2, 4);
  for (DWORD i = 0; i < 5; ++i) EXPECT_EQ(Post(q, 1, i % 4, i), 1);
  EXPECT_EQ(Post(q, 1, 0, 99), 0);  // the sixth at priority 1 is refused
  for (DWORD i = 5; i < 10; ++i) EXPECT_EQ(Post(q, 0, i % 4, i), 2);
  EXPECT_EQ(Post(q, 0, 0, 99), 0);
  // Each refusal is traced and forces an abort request (written as a debug
  // print and at level 4); every post above the threshold requests one too.
  EXPECT_EQ(TraceCount("Problem in posting message on the message queue"), 2);
  const std::string request = "MSGQPRIORITY_S_CheckResources: Requesting a job abort by message queue limits, after ";
  EXPECT_EQ(TraceCount(request + "5 messages"), 2);    // the refusal at priority 1
  EXPECT_EQ(TraceCount(request + "6 messages"), 2);    // the first post above 5
  EXPECT_EQ(TraceCount(request + "10 messages"), 4);   // the tenth post and the refusal
  EXPECT_EQ(g_limitsOverflows.load(), 7);
  EXPECT_EQ(MSGQPRIORITY_S_GetInUsagePercentage(q), 100u);
  EXPECT_EQ(q->dwPeak, 10u);
  EXPECT_EQ(Post(q, 5, 0, 0), 0);  // no such priority
  EXPECT_EQ(Post(q, 0, 4, 0), 0);  // no such key
  int n = 0;
  while (Take(q).key != MSGQPRIORITY_NO_KEY) ++n;
  EXPECT_EQ(n, 10);
  EXPECT_TRUE(MSGQPRIORITY_S_IsEmpty(q));
  EXPECT_EQ(q->sPool.iInUse, 0);
}

TEST_F(MsgQPriorityTest, RotationAndPriorityOrder) {
  MSGQPRIORITY_def* q = Make("rotation", 100, 90, 2, 3);
  EXPECT_EQ(q->dwLastKey, 2u);
  Post(q, 0, 2, 0);
  Post(q, 0, 0, 0);
  Post(q, 0, 1, 0);
  EXPECT_EQ(Take(q).key, 0u);
  EXPECT_EQ(Take(q).key, 1u);
  EXPECT_EQ(Take(q).key, 2u);

  // Priority 0 goes first, whatever the last key served.
  Post(q, 1, 0, 10);
  Post(q, 0, 2, 20);
  EXPECT_EQ(Take(q).seq, 20u);
  EXPECT_EQ(Take(q).seq, 10u);

  // Rotation continues after the key served last; within a key, FIFO.
  Post(q, 0, 0, 1);
  Post(q, 0, 0, 2);
  Post(q, 0, 2, 3);
  Post(q, 0, 1, 4);
  std::vector<DWORD> seqs;
  for (int i = 0; i < 4; ++i) seqs.push_back(Take(q).seq);
  EXPECT_EQ(seqs, (std::vector<DWORD>{4, 3, 1, 2}));  // last key was 0: 1, 2, 0, (1), (2), 0

  // A given key looks only at that key, priority by priority.
  Post(q, 1, 1, 5);
  Post(q, 0, 2, 6);
  Post(q, 0, 1, 7);
  EXPECT_EQ(Take(q, 1).seq, 7u);
  EXPECT_EQ(Take(q, 1).seq, 5u);
  EXPECT_EQ(Take(q, 1).key, MSGQPRIORITY_NO_KEY);
  EXPECT_EQ(Take(q, 7).key, MSGQPRIORITY_NO_KEY);  // no such key
  EXPECT_EQ(Take(q).seq, 6u);
}

TEST_F(MsgQPriorityTest, HeldBackMessagesKeepTheirOrder) {
  MSGQPRIORITY_def* q = Make("heldBack", 100, 90, 2, 3, HoldBackCheck);
  Post(q, 0, 1, 1);
  Post(q, 0, 1, 2);
  Post(q, 0, 2, 3);
  Post(q, 1, 1, 4);
  g_heldBack[1] = 1;
  DWORD key = 0;
  EXPECT_EQ(MSGQPRIORITY_S_GetNextKeyOfValidMessage(q, &key), 1);
  EXPECT_EQ(key, 2u);
  EXPECT_EQ(q->dwLastKey, 2u);
  EXPECT_EQ(Take(q).seq, 3u);  // key 1 is skipped at every priority
  EXPECT_EQ(Take(q).key, MSGQPRIORITY_NO_KEY);
  // Only held-back messages: no wait, even when asked to wait.
  EXPECT_EQ(Take(q, MSGQPRIORITY_ROTATE_KEYS, 1).key, MSGQPRIORITY_NO_KEY);
  EXPECT_EQ(MSGQPRIORITY_S_GetNextKeyOfValidMessage(q, &key), 0);
  EXPECT_EQ(key, MSGQPRIORITY_NO_KEY);
  g_heldBack[1] = 0;
  EXPECT_EQ(MSGQPRIORITY_S_GetNextKeyOfValidMessage(q, &key), 1);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(Take(q, key).seq, 1u);
  EXPECT_EQ(Take(q, key).seq, 2u);
  EXPECT_EQ(Take(q, key).seq, 4u);
  EXPECT_TRUE(MSGQPRIORITY_S_IsEmpty(q));
}

TEST_F(MsgQPriorityTest, WaitingIsForAnEmptyQueueWithRotationOnly) {
  MSGQPRIORITY_def* q = Make("waiting", 2, 2, 2, 8);
  EXPECT_EQ(MSGQPRIORITY_S_GetNextValidMessage(q, 1, 5), nullptr);  // refused at once
  EXPECT_TRUE(TraceHas("MSGQPRIORITY_S_GetNextValidMessage: Blocking on a specific key is not supported, on [waiting]"));
  std::atomic<DWORD> got{0};
  std::thread reader([&] { got = Take(q, MSGQPRIORITY_ROTATE_KEYS, 1).seq; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.load(), 0u);
  Post(q, 1, 5, 77);
  reader.join();
  EXPECT_EQ(got.load(), 77u);

  // A poster waiting on a full queue goes on after a take, and after an empty.
  Post(q, 0, 3, 1);
  Post(q, 0, 4, 2);
  std::atomic<int> posted{-1};
  std::thread poster([&] { posted = Post(q, 0, 6, 3, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(posted.load(), -1);
  EXPECT_EQ(Take(q).seq, 1u);
  poster.join();
  EXPECT_EQ(posted.load(), 1);
  posted = -1;
  std::thread poster2([&] { posted = Post(q, 0, 7, 4, 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(posted.load(), -1);
  MSGQPRIORITY_S_EmptyKey(q, 4);
  poster2.join();
  EXPECT_EQ(posted.load(), 1);
  EXPECT_EQ(Take(q).seq, 3u);
  EXPECT_EQ(Take(q).seq, 4u);
}

TEST_F(MsgQPriorityTest, EmptyingByPriorityAndByKey) {
  MSGQPRIORITY_def* q = Make("emptying", 100, 90, 3, 4);
  // Empty on an empty queue returns before taking the lock.
  M_SemaphoreTake(q->hListSemaphore);
  MSGQPRIORITY_S_EmptyKey(q, 2);
  M_SemaphoreGive(q->hListSemaphore);

  for (DWORD p = 0; p < 3; ++p)
    for (DWORD k = 0; k < 4; ++k) Post(q, p, k, p * 10 + k);
  MSGQPRIORITY_S_EmptyPriority(q, 1);
  EXPECT_EQ(q->dwCount, 8u);
  MSGQPRIORITY_S_EmptyKey(q, 2);
  EXPECT_EQ(q->dwCount, 6u);
  EXPECT_EQ(q->sPool.iInUse, 6);
  MSGQPRIORITY_S_EmptyPriority(q, 9);  // no such priority: nothing happens
  MSGQPRIORITY_S_EmptyKey(q, 9);
  std::vector<DWORD> seqs;
  for (Packet p = Take(q); p.key != MSGQPRIORITY_NO_KEY; p = Take(q)) seqs.push_back(p.seq);
  EXPECT_EQ(seqs, (std::vector<DWORD>{0, 1, 3, 20, 21, 23}));
  EXPECT_EQ(q->sPool.iInUse, 0);
  EXPECT_EQ(MSGQPRIORITY_S_ShowTable(), 1);
  EXPECT_TRUE(TraceHas("Message Queues Priority Table"));
  EXPECT_TRUE(TraceHas("|emptying                      |     0|   100|    90|    90|     12|      24|    0.00|    0.00|PRIORITY|"));
  Post(q, 2, 1, 1);
  MSGQPRIORITY_S_Show(q, 1);
  EXPECT_TRUE(TraceHas("Number of prairities in the message queue\t: 3"));
  EXPECT_TRUE(TraceHas("Priority 2:"));
  EXPECT_TRUE(TraceHas("Key 1:"));
  Take(q);
}

TEST_F(MsgQPriorityTest, CreationRules) {
  EXPECT_EQ(MSGQPRIORITY_S_Create(std::string(100, 'p').c_str(), 8, 1, 1, 10, 2, 2, 0, 5, nullptr), nullptr);
  EXPECT_EQ(MSGQPRIORITY_S_Create("noKeys", 8, 1, 1, 10, 2, 0, 0, 5, nullptr), nullptr);
  EXPECT_EQ(MSGQPRIORITY_S_Create("noPriorities", 8, 1, 1, 10, 0, 2, 0, 5, nullptr), nullptr);
  MSGQPRIORITY_def* q = MSGQPRIORITY_S_Create("tVA", 17488, 10, 10, 200000, 5, 1000, 0, 199000, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->pfnCheckMessage, MSGQPRIORITY_DefaultCheckMessage);
  EXPECT_STREQ(q->sPool.szName, "mem->tVA");
  EXPECT_EQ(q->sPool.iBlockMode, 0);
  EXPECT_EQ(q->sPool.dwDataSize, 17488 + MSGQ_MESSAGE_HEADER_SIZE);
  EXPECT_EQ(q->dwAbortThreshold, 199000u);
  EXPECT_EQ(q->dwLastKey, 999u);
  EXPECT_EQ(MSGQPRIORITY_sBaseMessageQueueList.Blink, &q->sLink);
}

// A thousand peers: keys are served in rotation, a held-back key keeps its
// own order, and the limits hold per priority.
TEST_F(MsgQPriorityTest, ThousandKeys) {
  const DWORD kKeys = 1000;
  MSGQPRIORITY_def* q = Make("thousandKeys", 5000, 4000, 3, kKeys, HoldBackCheck);
  std::vector<DWORD> keys(kKeys);
  for (DWORD k = 0; k < kKeys; ++k) keys[k] = k;
  std::mt19937 rng(7);
  for (DWORD round = 0; round < 3; ++round) {
    std::shuffle(keys.begin(), keys.end(), rng);
    for (DWORD k : keys) ASSERT_EQ(Post(q, 1, k, round), 1);
  }
  // Key 500 is held back for the first two rounds of the reader.
  g_heldBack[500] = 1;
  std::vector<Packet> order;
  for (int i = 0; i < 2 * 999; ++i) order.push_back(Take(q));
  g_heldBack[500] = 0;
  for (Packet p = Take(q); p.key != MSGQPRIORITY_NO_KEY; p = Take(q)) order.push_back(p);
  ASSERT_EQ(order.size(), 3u * kKeys);
  // First two passes: every key but 500, in key order, each pass in full.
  for (int pass = 0; pass < 2; ++pass)
    for (DWORD i = 0; i < 999; ++i) {
      const Packet& p = order[pass * 999 + i];
      EXPECT_EQ(p.key, i < 500 ? i : i + 1);
      EXPECT_EQ(p.seq, static_cast<DWORD>(pass));
    }
  // Third pass begins after key 999 with key 0; key 500 gets its turn like
  // any other key, once per pass, and keeps its own order.
  std::vector<DWORD> of500;
  for (size_t i = 2 * 999; i < order.size(); ++i)
    if (order[i].key == 500) of500.push_back(order[i].seq);
  EXPECT_EQ(of500, (std::vector<DWORD>{0, 1, 2}));
  EXPECT_EQ(order[2 * 999].key, 0u);
  EXPECT_EQ(order[2 * 999 + 500].key, 500u);
  EXPECT_EQ(order[2 * 999 + 501].key, 501u);
  EXPECT_EQ(order[order.size() - 3].key, 999u);
  EXPECT_EQ(order[order.size() - 2].key, 500u);
  EXPECT_EQ(order.back().key, 500u);

  // Limits: priorities 1 and 2 stop at the alert level, priority 0 fills up.
  DWORD n = 0;
  while (Post(q, 2, n % kKeys, n) != 0) ++n;
  EXPECT_EQ(n, 4000u);
  EXPECT_EQ(Post(q, 1, 3, 0), 0);
  while (Post(q, 0, n % kKeys, n) != 0) ++n;
  EXPECT_EQ(n, 5000u);
  EXPECT_EQ(q->dwCount, 5000u);
  // The priority-0 messages come out first, rotating from the key served last.
  Packet first = Take(q);
  EXPECT_GE(first.seq, 4000u);
  MSGQPRIORITY_S_EmptyPriority(q, 0);
  MSGQPRIORITY_S_EmptyPriority(q, 2);
  EXPECT_TRUE(MSGQPRIORITY_S_IsEmpty(q));
  EXPECT_EQ(q->sPool.iInUse, 0);
}

// Posters and readers that all wait, on a queue a few messages deep: every
// message arrives once, and each reader sees each key's messages in order. A
// wake-up lost between the waiters would hang it.
TEST_F(MsgQPriorityTest, WaitingPostersAndReadersLoseNoWakeUp) {
  MSGQPRIORITY_def* q = Make("waiters", 6, 3, 2, 4);
  constexpr DWORD kPosters = 4, kReaders = 2, kEach = 20000;
  std::atomic<DWORD> taken{0};
  std::atomic<bool> inOrder{true};
  std::vector<std::thread> threads;
  for (DWORD r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      DWORD last[kPosters] = {};
      for (;;) {
        Packet p = Take(q, MSGQPRIORITY_ROTATE_KEYS, 1);
        if (p.key == MSGQPRIORITY_NO_KEY) continue;
        if (p.seq == 0) return;  // the end mark, one per reader
        if (p.seq <= last[p.key]) inOrder = false;
        last[p.key] = p.seq;
        taken.fetch_add(1);
      }
    });
  for (DWORD k = 0; k < kPosters; ++k)
    threads.emplace_back([&, k] {
      for (DWORD i = 1; i <= kEach; ++i) EXPECT_NE(Post(q, k % 2, k, i, 1), 0);
    });
  for (size_t i = kReaders; i < threads.size(); ++i) threads[i].join();
  // The end marks go in once the readers have taken everything: at priority
  // 0 they would come out before priority-1 messages still queued.
  while (!MSGQPRIORITY_S_IsEmpty(q)) std::this_thread::yield();
  for (DWORD r = 0; r < kReaders; ++r) EXPECT_NE(Post(q, 0, 0, 0, 1), 0);
  for (DWORD r = 0; r < kReaders; ++r) threads[r].join();
  EXPECT_EQ(taken.load(), kPosters * kEach);
  EXPECT_TRUE(inOrder.load());
  EXPECT_EQ(MSGQPRIORITY_S_IsEmpty(q), 1);
}
