// Many posters on several queues with one reader each: a million messages,
// none lost, each poster's order kept, head posts overtaking what is queued,
// delayed messages on time, and every message buffer back in its pool.
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"

#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

// kFiller: put behind a pause by the controller when the posters left the
// queue empty, so that every head post overtakes something; read and dropped.
enum : DWORD { kData = 1, kPause = 2, kHead = 3, kDelayed = 4, kStop = 5, kFiller = 6 };

struct StressMessage {
  DWORD dwType;
  DWORD dwPoster;
  DWORD dwSeq;
  DWORD dwDue;
};

constexpr int kQueues = 4;      // flooded queues; one more, quiet, takes the delayed messages
constexpr int kPostersPerQueue = 3;
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer slows every queue operation some tenfold and the suite runs
// beside it: a tenth of the flood still crosses every wait for room.
constexpr DWORD kPerPoster = 8334;
#else
constexpr DWORD kPerPoster = 83334;  // 12 posters: 1,000,008 messages
#endif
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
  int fillers = 0;
  int outOfOrder = 0;
  std::atomic<int> done{0};
};

// The reader of queue 0 also plays the pause game: on a pause message it
// stops reading until the controller has put a head message on a non-empty
// queue; the first message it takes afterwards must be that head message.
struct PauseGate {
  std::atomic<int> paused{0};
  std::atomic<int> resume{0};
  std::atomic<int> fillers{0};  // posted by the controller, before the round's resume
};

void Reader(MSGQ_def* q, DWORD expectedData, int expectedDelayed, int expectedHeads, PauseGate* gate,
            ReaderResult* r) {
  int pausesDone = 0;
  bool expectHead = false;
  while (r->data < expectedData || r->delayed < expectedDelayed || r->heads < expectedHeads ||
         (gate && r->fillers < gate->fillers.load())) {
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
      case kFiller:
        ++r->fillers;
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

// The pool table last written to the trace: name -> chunks in use.
std::map<std::string, int> PoolsInUseFromTrace() {
  std::vector<std::string> lines = TraceLines();
  size_t start = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (RecordText(lines[i]) == "Mem Pool Show Table") start = i;
  std::map<std::string, int> inUse;
  for (size_t i = start; i < lines.size(); ++i) {
    std::string text = RecordText(lines[i]);
    if (text.rfind("|TOTALS:", 0) == 0) break;
    if (text.size() < 2 || text[0] != '|' || text[1] == '-' || text[1] == ' ' || text.rfind("|Mem Pool ", 0) == 0)
      continue;
    std::vector<std::string> cells;
    std::stringstream row(text.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 3) continue;
    std::string name = cells[0].substr(0, cells[0].find_last_not_of(' ') + 1);
    inUse[name] = std::stoi(cells[2]);
  }
  return inUse;
}

class QueueStress : public LoggingTest {};

}  // namespace

TEST_F(QueueStress, MillionMessagesOnFourQueues) {
  // The small queues live above their alert level, where every post asks for
  // a job abort and traces it: keep the trace quiet during the flood.
  EVENT_LOG_iTraceLevel = 20;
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
  for (int round = 1; round <= kHeadRounds; ++round) {
    ASSERT_GE(MSGQ_S_PostMessage(queues[0], NewMessage(queues[0], kPause, 0, round), 1), 1);
    while (gates[0].paused.load() < round) std::this_thread::yield();
    // Posters are still at it: wait until something is queued behind the pause.
    for (int spin = 0; spin < 100000 && MSGQ_S_Size(queues[0]) == 0; ++spin) std::this_thread::yield();
    // On a slow machine the posters may be done already: something to overtake.
    if (MSGQ_S_Size(queues[0]) == 0) {
      ++gates[0].fillers;
      ASSERT_GE(MSGQ_S_PostMessage(queues[0], NewMessage(queues[0], kFiller, 0, round), 1), 1);
    }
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
  EXPECT_EQ(results[kQueues].delayed, kDelayedCount);
  EXPECT_EQ(results[kQueues].delayedEarly, 0);
  EXPECT_EQ(results[kQueues].delayedLate, 0);
  for (int i = 0; i <= kQueues; ++i) EXPECT_TRUE(MSGQ_S_IsEmpty(queues[i])) << names[i];

  // Every message buffer is back: the pool table in the trace shows no chunk
  // in use in the pools of the queues, of delayed messages or of block
  // descriptors, and only the queue records themselves in theirs.
  EVENT_LOG_iTraceLevel = 1;
  // The delay thread gives its records back after posting, within its pass
  // under its lock: once the lock is free, that pass is over.
  M_SemaphoreTake(MSGQ_hDelayedMessagesProtectionSemaphore);
  M_SemaphoreGive(MSGQ_hDelayedMessagesProtectionSemaphore);
  MSGQ_S_ShowTable();
  EXPECT_EQ(MEM_S_ShowTable(), 1);
  std::map<std::string, int> inUse = PoolsInUseFromTrace();
  for (int i = 0; i <= kQueues; ++i) {
    std::string pool = std::string("mem->") + names[i];
    ASSERT_EQ(inUse.count(pool), 1u) << pool;
    EXPECT_EQ(inUse[pool], 0) << pool;
  }
  const std::string delayedPool = std::string("MSGQ_sDelayedMessagesMemoryPool").substr(0, 29);  // cut to the column
  ASSERT_EQ(inUse.count(delayedPool), 1u);
  EXPECT_EQ(inUse[delayedPool], 0);
  ASSERT_EQ(inUse.count("BlocksToFreePool"), 1u);
  EXPECT_EQ(inUse["BlocksToFreePool"], 0);
  EXPECT_EQ(inUse["MSGQ_sMSGQObjectsMemoryPool"], MSGQ_sMSGQObjectsMemoryPool.iInUse);
  EXPECT_TRUE(IsListEmpty(&queues[2]->sPool.sBlocks));  // block mode gave its memory back
}

// The tables of pools and queues are shown (as the overflow reaction and the
// manager's cyclic pass do) while another thread makes queues of both kinds,
// each with its pool: every walk of a list meets the makes under the list's
// lock, so a queue or pool made meanwhile is listed whole or not yet (under
// ThreadSanitizer a walk without the lock is a reported race), and the last
// table lists every one made.
TEST_F(QueueStress, TablesShownWhileQueuesAreMadeListEachWhole) {
  ASSERT_EQ(MSGQPRIORITY_S_Init(), 1);
  constexpr int kMade = 40;
  std::atomic<bool> made{false};
  std::thread maker([&] {
    for (int i = 0; i < kMade; ++i) {
      const std::string name = "tableQ" + std::to_string(i);
      EXPECT_NE(MSGQ_S_Create(name.c_str(), 32, 4, 4, 100, MSGQ_FIFO, 1, 90), nullptr);
      EXPECT_NE(MSGQPRIORITY_S_Create(("tableP" + std::to_string(i)).c_str(), 32, 4, 4, 100, 2, 4, 0, 90, nullptr),
                nullptr);
    }
    made = true;
  });
  for (int shown = 0; !made.load() || shown < 3; ++shown) {
    EXPECT_EQ(MEM_S_ShowTable(), 1);
    EXPECT_EQ(MSGQ_S_ShowTable(), 1);
    EXPECT_EQ(MSGQPRIORITY_S_ShowTable(), 1);
    MSGQ_S_ShowAll(0);
  }
  maker.join();
  EXPECT_EQ(MEM_S_ShowTable(), 1);
  std::map<std::string, int> inUse = PoolsInUseFromTrace();
  for (int i = 0; i < kMade; ++i) {
    for (const char* kind : {"mem->tableQ", "mem->tableP"}) {
      const std::string pool = kind + std::to_string(i);
      ASSERT_EQ(inUse.count(pool), 1u) << pool;
      EXPECT_EQ(inUse[pool], 0) << pool;
    }
  }
}
