// Message-queue throughput: post+take pairs (with the buffer's get and free)
// on one queue by one thread, on four queues with two posters and one reader
// each, and a take from a priority queue with one busy key among 1,000.
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kMessageSize = 552;  // a data-mover command

void Init() {
  static const bool done = [] {
    MEM_S_Init();
    MSGQ_S_Init();
    MSGQPRIORITY_S_Init();
    return true;
  }();
  (void)done;
}

void Release(MSGQ_def* q, void* m) { MEM_S_FreeChunk(&q->sPool, static_cast<BYTE*>(m) - MSGQ_MESSAGE_HEADER_SIZE); }

// One thread: get a buffer, post it, take it, free it.
void BM_QueuePairOneThread(benchmark::State& state) {
  Init();
  static MSGQ_def* q = MSGQ_S_Create("benchOne", kMessageSize, 64, 64, 30000, MSGQ_FIFO, 1, 27000);
  for (auto _ : state) {
    auto* m = static_cast<DWORD*>(MSGQ_S_GetChunkForMessage(q));
    m[0] = 0x601;
    MSGQ_S_PostMessage(q, m, 0);
    void* got = MSGQ_S_GetMessage(q, 0);
    benchmark::DoNotOptimize(got);
    Release(q, got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePairOneThread);

// One poster thread and the reader on one queue.
void BM_QueuePairPosterAndReader(benchmark::State& state) {
  Init();
  static MSGQ_def* q = MSGQ_S_Create("benchPosterReader", kMessageSize, 1024, 1024, 30000, MSGQ_FIFO, 1, 27000);
  const DWORD perRun = 200000;
  for (auto _ : state) {
    std::thread reader([&] {
      for (DWORD i = 0; i < perRun; ++i) Release(q, MSGQ_S_GetMessage(q, 1));
    });
    for (DWORD i = 0; i < perRun; ++i) {
      auto* m = static_cast<DWORD*>(MSGQ_S_GetChunkForMessage(q));
      m[0] = i;
      MSGQ_S_PostMessage(q, m, 1);
    }
    reader.join();
  }
  state.SetItemsProcessed(state.iterations() * perRun);
}
BENCHMARK(BM_QueuePairPosterAndReader)->UseRealTime()->Unit(benchmark::kMillisecond);

// Four queues, two posters and one reader each (twelve threads).
void BM_QueuePairsFourQueuesTwoPostersEach(benchmark::State& state) {
  Init();
  static MSGQ_def* queues[4] = {
      MSGQ_S_Create("benchFour0", kMessageSize, 1024, 1024, 30000, MSGQ_FIFO, 1, 27000),
      MSGQ_S_Create("benchFour1", kMessageSize, 1024, 1024, 30000, MSGQ_FIFO, 1, 27000),
      MSGQ_S_Create("benchFour2", kMessageSize, 1024, 1024, 30000, MSGQ_FIFO, 1, 27000),
      MSGQ_S_Create("benchFour3", kMessageSize, 1024, 1024, 30000, MSGQ_FIFO, 1, 27000)};
  const DWORD perPoster = 100000;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (MSGQ_def* q : queues) {
      threads.emplace_back([q] {
        for (DWORD i = 0; i < 2 * perPoster; ++i) Release(q, MSGQ_S_GetMessage(q, 1));
      });
      for (int p = 0; p < 2; ++p)
        threads.emplace_back([q] {
          for (DWORD i = 0; i < perPoster; ++i) {
            auto* m = static_cast<DWORD*>(MSGQ_S_GetChunkForMessage(q));
            m[0] = i;
            MSGQ_S_PostMessage(q, m, 1);
          }
        });
    }
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * 4 * 2 * perPoster);
}
BENCHMARK(BM_QueuePairsFourQueuesTwoPostersEach)->UseRealTime()->Unit(benchmark::kMillisecond);

// A priority queue of 5 priorities by 1,000 keys (the agent link's send queue)
// where one key is busy: each iteration posts one message for it and takes
// one with key rotation.
void BM_PriorityTakeOneBusyKeyOf1000(benchmark::State& state) {
  Init();
  static MSGQPRIORITY_def* q =
      MSGQPRIORITY_S_Create("benchPriority", 64, 256, 256, 200000, 5, 1000, 0, 199000, nullptr);
  const DWORD busy = 777;
  const DWORD backlog = static_cast<DWORD>(state.range(0));
  for (DWORD i = 0; i < backlog; ++i)
    MSGQPRIORITY_S_PostMessage(q, 2, static_cast<BYTE*>(MEM_S_GetChunk(&q->sPool)) + MSGQ_MESSAGE_HEADER_SIZE, busy, 0);
  for (auto _ : state) {
    void* m = static_cast<BYTE*>(MEM_S_GetChunk(&q->sPool)) + MSGQ_MESSAGE_HEADER_SIZE;
    MSGQPRIORITY_S_PostMessage(q, 2, m, busy, 0);
    void* got = MSGQPRIORITY_S_GetNextValidMessage(q, 0, MSGQPRIORITY_ROTATE_KEYS);
    benchmark::DoNotOptimize(got);
    MEM_S_FreeChunk(&q->sPool, static_cast<BYTE*>(got) - MSGQ_MESSAGE_HEADER_SIZE);
  }
  state.SetItemsProcessed(state.iterations());
  MSGQPRIORITY_S_EmptyKey(q, busy);
}
BENCHMARK(BM_PriorityTakeOneBusyKeyOf1000)->Arg(0)->Arg(100);

}  // namespace
