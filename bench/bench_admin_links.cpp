// The administrative links on loop-back with the administrative test client:
// poll round trips with 1 and 8 graphical clients, a 1 MiB data reply on
// each link, a poll's latency while a long command holds the commands lock,
// and the changed-job marks of 10,000 jobs in 16 sessions and their walk.
#include "BenchTemp.h"
#include "AdminClient.h"
#include "BenchLoopback.h"
#include "admin/KzCli.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQPriority.h"
#include "platform/Root.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr DWORD kMiB = 1048576;
// Atomic, because the benchmark's thread sets it while LongHandler reads it on a thread of the
// server.
std::atomic<int> g_longMs{0};

int DataHandler(KZCLI_EXEC_def* e) {
  // The command's integer chooses the reply's length, at most 1 MiB. A negative one becomes a
  // large DWORD, so -1 also gives 1 MiB.
  const DWORD n = static_cast<DWORD>(e->iInteger) > kMiB ? kMiB : static_cast<DWORD>(e->iInteger);
  memset(e->pbReplyBuffer, 0x5A, n);
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = n;
  return 1;
}

int LongHandler(KZCLI_EXEC_def* e) {
  std::this_thread::sleep_for(std::chrono::milliseconds(g_longMs.load()));
  e->iInteger = 1;
  return 1;
}

// The links, started once for the whole run in a root of their own.
WORD ThePort() {
  // With eight benchmark threads several may arrive here together; the language lets one run the
  // initialiser while the others wait for the port.
  static WORD port = [] {
    const std::string folder = BENCH_MakeTempFolder("qv-bench-admin-");
    if (folder.empty() || !PLAT_S_SetRoot(folder.c_str())) abort();
    if (MEM_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1) abort();
    GEN_flInitializationStageCompleted = 1;
    MGR_flConfigurationInitialized = 1;
    KZ_AGENT_sSettings = {BENCH_Loopback(), 0, 0, 0};
    KZ_CLI_sLinkSettings = {BENCH_Loopback(), 0, 0, 100};
    if (KZ_CLI_S_Init() != 1 || KZ_AGENT_S_Init() != 1) abort();
    // Both codes now run the handlers above, so the benchmarks themselves set the reply's size and
    // the command's duration.
    KZCLI_S_SetCommandHandler(0x501, DataHandler, KZCLI_CLASS_NONE, 1);
    KZCLI_S_SetCommandHandler(0x500, LongHandler, KZCLI_CLASS_NONE, 0);
    return KZ_AGENT_S_GetListenPort();
  }();
  return port;
}

// Runs once in each benchmark thread, so every thread polls over a connection of its own; the
// library adds up the threads' items.
void BM_PollRoundTrips(benchmark::State& state) {
  qvpeer::GuiClient c;
  if (!c.Connect(ThePort())) {
    state.SkipWithError("connect");
    return;
  }
  qvpeer::AdminRecord r;
  for (auto _ : state)
    if (!c.Command(0x1000, &r)) state.SkipWithError("no reply");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollRoundTrips)->Threads(1)->Threads(8)->UseRealTime();

void BM_DataReplyGraphical(benchmark::State& state) {
  qvpeer::GuiClient c;
  if (!c.Connect(ThePort())) {
    state.SkipWithError("connect");
    return;
  }
  qvpeer::Bytes data;
  for (auto _ : state)
    if (!c.DataCommand(0x501, &data, "", static_cast<int32_t>(kMiB)) || data.size() != kMiB)
      state.SkipWithError("no reply");
  state.SetBytesProcessed(state.iterations() * kMiB);
}
BENCHMARK(BM_DataReplyGraphical)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DataReplyCommandLine(benchmark::State& state) {
  // Called only to start the links; the port it returns belongs to the graphical link, while this
  // client asks for the command-line one.
  ThePort();
  qvpeer::CliClient c("127.0.4.1");
  if (!c.Connect(KZ_CLI_S_GetListenPort(5000))) {
    state.SkipWithError("connect");
    return;
  }
  for (auto _ : state)
    if (!c.DataCommand(0x501, kMiB, "", static_cast<int32_t>(kMiB), 30000)) state.SkipWithError("no reply");
  state.SetBytesProcessed(state.iterations() * kMiB);
  c.Agent().Close();
}
BENCHMARK(BM_DataReplyCommandLine)->UseRealTime()->Unit(benchmark::kMillisecond);

// A second client keeps running 20 ms commands; the poll waits for the lock.
void BM_PollWhileLongCommandRuns(benchmark::State& state) {
  qvpeer::GuiClient poller, busy;
  if (!poller.Connect(ThePort()) || !busy.Connect(ThePort())) {
    state.SkipWithError("connect");
    return;
  }
  // Set before the thread starts, so that its first command already takes 20 ms.
  g_longMs = 20;
  std::atomic<bool> stop{false};
  std::thread t([&] {
    qvpeer::AdminRecord r;
    while (!stop) busy.Command(0x500, &r);
  });
  // Gives the second client time to get its commands going before the first poll is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  qvpeer::AdminRecord r;
  for (auto _ : state)
    if (!poller.Command(0x1000, &r)) state.SkipWithError("no reply");
  stop = true;
  // The thread uses stop and busy by reference, so it must end before they go out of scope; the
  // join waits out the command in progress.
  t.join();
  g_longMs = 0;
}
BENCHMARK(BM_PollWhileLongCommandRuns)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ChangedJobs10000In16Sessions(benchmark::State& state) {
  ThePort();
  // Sixteen sessions at one address, told apart by port, so each mark below has 16 sessions to
  // reach.
  for (WORD p = 1; p <= 16; ++p) AddNewJavaClientInfo(0x0200007F, p, 1);
  for (auto _ : state) {
    // Gives 10,000 different IDs, 97 apart, from 98 to 970001, so the marks are spread widely
    // instead of lying side by side.
    for (DWORD j = 1; j <= 10000; ++j) SetJobUpdatedBit(j * 97 % 989999 + 1);
    // The walk covers the session of port 1 only. Each ID found is passed back to get the next; 0
    // both starts and ends the walk.
    DWORD id = 0, found = 0;
    while ((id = GetNextUpdatedJOB(0x0200007F, 1, id)) != 0) ++found;
    benchmark::DoNotOptimize(found);
  }
  // The library may call this function several times to settle the iteration count, so each call
  // removes the sessions it added.
  for (WORD p = 1; p <= 16; ++p) KZ_AGENT_S_DeleteJavaClientInfoByIPPort(0x0200007F, p, 1);
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChangedJobs10000In16Sessions)->Unit(benchmark::kMillisecond);

}  // namespace
