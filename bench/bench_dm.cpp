// The data mover's engine: messages per second through "tDM" (post,
// dispatch to a no-op handler, free) from 1 and 8 posting threads, the cost
// of a delayed post, and the round trip of a blocking scan-thread request.
#include "datamover/DM.h"
#include "datamover/ScanThread.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SemPool.h"
#include "jobs/JOB.h"
#include "service/GeneralConf.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<QWORD> g_handled{0};

int NoOp(DM_MESSAGE_def*) {
  g_handled.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int NoOpAction(void*) { return 1; }

JOB_RECORD_def* Job() {
  static JOB_RECORD_def* job = [] {
    auto* j = new JOB_RECORD_def();
    InitializeHeadList(&j->sAgentsList);
    j->Id = 7;
    j->eState = JOB_STATE_RUNNING;
    return j;
  }();
  return job;
}

void Init() {
  static const bool done = [] {
    MEM_S_Init();
    MSGQ_S_Init();
    SEM_POOL_S_Init();
    VOK_CONF_sStaticConfiguration.dwDMSize = 30000;
    DM_S_Init();
    SCAN_THREAD_S_Init();
    DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, NoOp);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, NoOp);
    SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_UPDATE_VIEW, NoOpAction);
    return true;
  }();
  (void)done;
}

void WaitHandled(QWORD target) {
  while (g_handled.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

// Posters each post their share of 0x601 messages of one job; "tDM" runs the
// no-op handler and frees each one. Items are messages handled.
void BM_DmPostDispatch(benchmark::State& state) {
  Init();
  const int posters = static_cast<int>(state.range(0));
  const DWORD perPoster = 400000 / posters;
  for (auto _ : state) {
    const QWORD target = g_handled.load() + static_cast<QWORD>(perPoster) * posters;
    std::vector<std::thread> threads;
    for (int t = 0; t < posters; ++t)
      threads.emplace_back([&] {
        for (DWORD i = 0; i < perPoster; ++i) DM_S_PostMessage(Job(), DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 1);
      });
    for (std::thread& t : threads) t.join();
    WaitHandled(target);
  }
  state.SetItemsProcessed(state.iterations() * perPoster * posters);
}
BENCHMARK(BM_DmPostDispatch)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The poster's cost of COW data of a job without quick COW (handed to the
// delay thread, due one second later); the messages are dispatched later.
void BM_DmDelayedPost(benchmark::State& state) {
  Init();
  for (auto _ : state) DM_S_PostMessage(Job(), DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, nullptr, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DmDelayedPost)->Iterations(20000);

// A blocking request to the scan threads with a no-op action, from a thread
// that is not a scan thread: post, run, release, wake.
void BM_ScanBlockingRoundTrip(benchmark::State& state) {
  Init();
  for (auto _ : state) SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_UPDATE_VIEW, nullptr, nullptr, nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScanBlockingRoundTrip);

}  // namespace
