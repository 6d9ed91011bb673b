// Many posters on several queues with one reader each: a million messages,
// none lost, each poster's order kept, head posts overtaking what is queued,
// delayed messages on time, and every message buffer back in its pool.
#include "foundation/MsgQ.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

enum : DWORD { kData = 1, kPause = 2, kHead = 3, kDelayed = 4, kStop = 5 };

struct StressMessage {
  DWORD dwType;
  DWORD dwPoster;
  DWORD dwSeq;
  DWORD dwDue;
};

constexpr int kQueues = 4;      // flooded queues; one more, quiet, takes the delayed messages
constexpr int kPostersPerQueue = 3;
constexpr DWORD kPerPoster = 83334;  // 12 posters: 1,000,008 messages
constexpr int kHeadRounds = 20;
constexpr int kDelayedCount = 6;

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct ReaderResult {
  std::vector<DWORD> lastSeq = std::vector<DWORD>(kPostersPerQueue, 0);
  DWORD data = 0;
  int delayed = 0;
  int delayedEarly = 0;
  int delayedLate = 0;
  int heads = 0;
  int headsNotFirst = 0;
  int outOfOrder = 0;
  std::atomic<int> done{0};
};

// The reader of queue 0 also plays the pause game: on a pause message it
// stops reading until the controller has put a head message on a non-empty
// queue; the first message it takes afterwards must be that head message.
struct PauseGate {
  std::atomic<int> paused{0};
  std::atomic<int> resume{0};
};

void Reader(MSGQ_def* q, DWORD expectedData, int expectedDelayed, int expectedHeads, PauseGate* gate,
            ReaderResult* r) {
  int pausesDone = 0;
  bool expectHead = false;
  while (r->data < expectedData || r->delayed < expectedDelayed || r->heads < expectedHeads) {
    auto* m = static_cast<StressMessage*>(MSGQ_S_GetMessage(q, 1));
    StressMessage msg = *m;
    MEM_S_FreeChunk(&q->sPool, reinterpret_cast<BYTE*>(m) - MSGQ_MESSAGE_HEADER_SIZE);
    if (expectHead) {
      if (msg.dwType != kHead) ++r->headsNotFirst;
      expectHead = false;
    }
    switch (msg.dwType) {
      case kData:
        if (msg.dwSeq != r->lastSeq[msg.dwPoster] + 1) ++r->outOfOrder;
        r->lastSeq[msg.dwPoster] = msg.dwSeq;
        ++r->data;
        break;
      case kDelayed: {
        double now = WallSeconds();
        if (now < msg.dwDue) ++r->delayedEarly;
        if (now >= msg.dwDue + 1.0) ++r->delayedLate;
        ++r->delayed;
        break;
      }
      case kHead:
        ++r->heads;
        break;
      case kStop:  // the test gave up waiting: report what arrived
        r->done = 1;
        return;
      case kPause:
        gate->paused = ++pausesDone;
        while (gate->resume.load() < pausesDone) std::this_thread::yield();
        expectHead = true;
        break;
    }
  }
  r->done = 1;
}

StressMessage* NewMessage(MSGQ_def* q, DWORD type, DWORD poster, DWORD seq, DWORD due = 0) {
  auto* m = static_cast<StressMessage*>(MSGQ_S_GetChunkForMessage(q));
  m->dwType = type;
  m->dwPoster = poster;
  m->dwSeq = seq;
  m->dwDue = due;
  return m;
}

}  // namespace

TEST(QueueStress, MillionMessagesOnFourQueues) {
  ASSERT_EQ(MEM_S_Init(), 1);
  ASSERT_EQ(MSGQ_S_Init(), 1);
  // Queue 0 holds more than is ever posted so that head posts never meet a
  // full queue; the others are small, so that posters keep waiting for room.
  // One is in block mode. The last, quiet one takes the delayed messages: a
  // delayed post does not wait, so it needs a queue with room.
  const char* names[kQueues + 1] = {"stressHeads", "stressSmall", "DAS_sMessageQueue", "stressTiny",
                                    "stressDelayed"};
  const DWORD maxima[kQueues + 1] = {2000000, 500, 1000, 64, 100};
  MSGQ_def* queues[kQueues + 1];
  for (int i = 0; i <= kQueues; ++i) {
    queues[i] = MSGQ_S_Create(names[i], sizeof(StressMessage), 16, 256, maxima[i], MSGQ_FIFO, 1, maxima[i] * 9 / 10);
    ASSERT_NE(queues[i], nullptr);
  }
  ASSERT_EQ(queues[2]->sPool.iBlockMode, 1);

  PauseGate gates[kQueues + 1];
  ReaderResult results[kQueues + 1];
  std::vector<std::thread> readers;
  for (int i = 0; i < kQueues; ++i)
    readers.emplace_back(Reader, queues[i], kPostersPerQueue * kPerPoster, 0, i == 0 ? kHeadRounds : 0, &gates[i],
                         &results[i]);
  readers.emplace_back(Reader, queues[kQueues], 0, kDelayedCount, 0, &gates[kQueues], &results[kQueues]);

  // Delayed messages due over the next seconds, handed over before the flood.
  const DWORD now = static_cast<DWORD>(WallSeconds());
  MSGQ_def* quiet = queues[kQueues];
  for (int d = 0; d < kDelayedCount; ++d) {
    const DWORD due = now + 1 + d / 2;
    ASSERT_EQ(MSGQ_S_PostDelayedMessage(quiet, NewMessage(quiet, kDelayed, 0, 0, due), due), 1);
  }

  std::atomic<int> failedPosts{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kQueues; ++i)
    for (int p = 0; p < kPostersPerQueue; ++p)
      posters.emplace_back([&, i, p] {
        MSGQ_def* q = queues[i];
        for (DWORD s = 1; s <= kPerPoster; ++s) {
          StressMessage* m = NewMessage(q, kData, static_cast<DWORD>(p), s);
          int r = (s & 1) ? MSGQ_S_PostMessage(q, m, 1) : MSGQ_S_PostMessageNoTrace(q, m, 1);
          if (r == 0) ++failedPosts;
        }
      });

  // The head game on queue 0, while its posters run.
  int headRefused = 0;
  int headOnEmpty = 0;
  for (int round = 1; round <= kHeadRounds; ++round) {
    ASSERT_GE(MSGQ_S_PostMessage(queues[0], NewMessage(queues[0], kPause, 0, round), 1), 1);
    while (gates[0].paused.load() < round) std::this_thread::yield();
    // Posters are still at it: wait until something is queued behind the pause.
    for (int spin = 0; spin < 100000 && MSGQ_S_Size(queues[0]) == 0; ++spin) std::this_thread::yield();
    if (MSGQ_S_Size(queues[0]) == 0) ++headOnEmpty;
    if (MSGQ_S_PostMessageOnHead(queues[0], NewMessage(queues[0], kHead, 0, round), 0) == 0) ++headRefused;
    gates[0].resume = round;
  }

  for (auto& t : posters) t.join();
  // A reader still waiting long after the posters ended waits for messages
  // that were lost: stop it so that the test reports instead of hanging.
  const double deadline = WallSeconds() + 30;
  for (int i = 0; i <= kQueues; ++i) {
    while (!results[i].done.load() && WallSeconds() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!results[i].done.load()) {
      ADD_FAILURE() << names[i] << ": reader still waiting";
      MSGQ_S_PostUrgentMessage(queues[i], NewMessage(queues[i], kStop, 0, 0), 1);
    }
  }
  for (auto& t : readers) t.join();

  EXPECT_EQ(failedPosts.load(), 0);
  EXPECT_EQ(headRefused, 0);
  for (int i = 0; i < kQueues; ++i) {
    SCOPED_TRACE(names[i]);
    const ReaderResult& r = results[i];
    EXPECT_EQ(r.data, kPostersPerQueue * kPerPoster);
    EXPECT_EQ(r.outOfOrder, 0);
    for (DWORD last : r.lastSeq) EXPECT_EQ(last, kPerPoster);
    EXPECT_EQ(r.headsNotFirst, 0);
    EXPECT_LE(queues[i]->dwPeak, maxima[i]);
  }
  EXPECT_EQ(results[0].heads, kHeadRounds);
  // The head posts met a queue with messages waiting (almost always: the
  // posters run free), so they overtook them.
  EXPECT_LT(headOnEmpty, kHeadRounds);
  EXPECT_EQ(results[kQueues].delayed, kDelayedCount);
  EXPECT_EQ(results[kQueues].delayedEarly, 0);
  EXPECT_EQ(results[kQueues].delayedLate, 0);
  for (int i = 0; i <= kQueues; ++i) EXPECT_TRUE(MSGQ_S_IsEmpty(queues[i])) << names[i];

  // Every message buffer is back: no pool of a queue, of delayed messages or
  // of block descriptors has a chunk in use.
  MSGQ_S_ShowTable();
  MEM_S_ShowTable();
  for (LIST_ENTRY* e = MEM_POOL_sBaseMemPoolList.Flink; e != &MEM_POOL_sBaseMemPoolList; e = e->Flink) {
    MEM_POOL_def* pool = CONTAINING_RECORD(e, MEM_POOL_def, sLink);
    if (pool == &MSGQ_sMSGQObjectsMemoryPool) {
      EXPECT_EQ(pool->iInUse, kQueues + 1);  // the queue records themselves
      continue;
    }
    EXPECT_EQ(pool->iInUse, 0) << pool->szName;
  }
  EXPECT_TRUE(IsListEmpty(&queues[2]->sPool.sBlocks));  // block mode gave its memory back
  MSGQ_S_Stop();
}
