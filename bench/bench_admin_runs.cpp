// The run commands over a history of completed snapshots: run-information
// lines (0x506's text) per second over 10,000 jobs, and the sorted listing
// of 0x525 over 100,000 jobs by job ID and by start time, both directions
// (to read beside bench_reports' filter listing of a history of that size),
// and one 0x508 poll of a client for which 10,000 jobs changed.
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

// Runs a data-reply command of a session on the strings given; the reply's length.
DWORD RunDataCommand(DWORD dwCode, char (*strings)[KZCLI_STRING_LIMIT], BYTE* pbReply, JavaClientInfo* psSession,
                     DWORD dwAddress, WORD wPort) {
  KZCLI_EXEC_def e = {};
  e.dwCommand = dwCode;
  e.pszString1 = strings[0];
  e.pszString2 = strings[1];
  e.pszString3 = strings[2];
  e.dwString3Capacity = KZCLI_S3_CAPACITY;
  e.pbReplyBuffer = pbReply;
  e.psSession = psSession;
  e.dwIPAddress = dwAddress;
  e.wPort = wPort;
  if (!KZCLI_S_RunHandler(&e) || e.dwReplyKind != KZCLI_REPLY_DATA) abort();
  return e.dwDataLength;
}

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
    length = RunDataCommand(0x525, strings, reply.data(), session.get(), 0, 0);
  }
  state.SetItemsProcessed(state.iterations() * jobs);
  state.counters["reply bytes"] = length;
  state.SetLabel(std::string(state.range(0) == 0 ? "by job ID" : "by start time") +
                 (state.range(1) < 1 ? ", backwards" : ", forwards"));
}
BENCHMARK(BM_SortedRuns)->Args({0, 1})->Args({0, 0})->Args({4, 1})->Args({4, 0})->Unit(benchmark::kMillisecond);

// One poll of the changed jobs ("$" then "%d$" per job) after every job of a
// 10,000-job history changed; the marking is outside the timing.
void BM_UpdatedRunsPoll(benchmark::State& state) {
  const int jobs = 10000;
  static bool started = [] {
    Start(10000);
    if (!KZ_CLI_S_Init() || !InitJavaClientInfo()) abort();
    return true;
  }();
  (void)started;
  const DWORD address = 0x0100007F;
  const WORD port = 0x3412;
  KZ_AGENT_S_DeleteJavaClientInfoByIPPort(address, port, 1);
  JavaClientInfo* session = AddNewJavaClientInfo(address, port, 1);
  if (!session) abort();
  static char strings[3][KZCLI_STRING_LIMIT];
  std::vector<BYTE> reply(KZ_AGENT_REPLY_BUFFER_SIZE);
  DWORD length = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int id = 1; id <= jobs; ++id) SetJobUpdatedBit(static_cast<DWORD>(id));
    state.ResumeTiming();
    strings[0][0] = strings[1][0] = strings[2][0] = 0;
    length = RunDataCommand(0x508, strings, reply.data(), session, address, port);
  }
  // Every job listed once: "$" and "%d$" for 1 ... 10,000.
  if (length != 1 + 9 * 2 + 90 * 3 + 900 * 4 + 9000 * 5 + 6) abort();
  state.SetItemsProcessed(state.iterations() * jobs);
  state.counters["reply bytes"] = length;
  KZ_AGENT_S_DeleteJavaClientInfoByIPPort(address, port, 1);
}
BENCHMARK(BM_UpdatedRunsPoll)->Unit(benchmark::kMillisecond);

}  // namespace
