// The run commands over a history of completed snapshots: run-information
// lines (0x506's text) per second over 10,000 jobs, and the sorted listing
// of 0x525 over 100,000 jobs by job ID and by start time, both directions
// (to read beside bench_reports' filter listing of a history of that size).
#include "BenchJobRoot.h"
#include "admin/KzCli.h"
#include "admin/KzCliRun.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void BM_RunInformation(benchmark::State& state) {
  const int jobs = 10000;
  static bool started = [] {
    Start(10000);
    return true;
  }();
  (void)started;
  char text[KZCLI_RUN_INFO_SIZE];
  int id = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    id = id % jobs + 1;
    if (!getRunInformation(text, sizeof text, id, 1, 0, 0, 1)) abort();
    bytes += strlen(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["line bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunInformation)->Unit(benchmark::kMicrosecond);

void BM_SortedRuns(benchmark::State& state) {
  const int jobs = 100000;
  static bool started = [] {
    Start(100000);
    if (!KZ_CLI_S_Init()) abort();
    return true;
  }();
  (void)started;
  static char strings[3][KZCLI_STRING_LIMIT];
  std::vector<BYTE> reply(KZ_AGENT_REPLY_BUFFER_SIZE);
  auto session = std::make_unique<JavaClientInfo>();
  snprintf(strings[0], sizeof strings[0], "1, %d, %d", static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  DWORD length = 0;
  for (auto _ : state) {
    strings[1][0] = strings[2][0] = 0;
    KZCLI_EXEC_def e = {};
    e.dwCommand = 0x525;
    e.pszString1 = strings[0];
    e.pszString2 = strings[1];
    e.pszString3 = strings[2];
    e.dwString3Capacity = KZCLI_S3_CAPACITY;
    e.pbReplyBuffer = reply.data();
    e.psSession = session.get();
    if (!KZCLI_S_RunHandler(&e) || e.dwReplyKind != KZCLI_REPLY_DATA) abort();
    length = e.dwDataLength;
  }
  state.SetItemsProcessed(state.iterations() * jobs);
  state.counters["reply bytes"] = length;
  state.SetLabel(std::string(state.range(0) == 0 ? "by job ID" : "by start time") +
                 (state.range(1) < 1 ? ", backwards" : ", forwards"));
}
BENCHMARK(BM_SortedRuns)->Args({0, 1})->Args({0, 0})->Args({4, 1})->Args({4, 0})->Unit(benchmark::kMillisecond);

}  // namespace
