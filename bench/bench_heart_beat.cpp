// One heart-beat collection of chain statistics over 1,000 chains whose
// one-minute schedules have been idle for a year: the missed-run count steps
// through every activation since each chain's last job (525,600 per chain),
// so the time shows what bound the count needs.
#include "manager/HeartBeat.h"

#include <benchmark/benchmark.h>

namespace {

int EveryMinute(DWORD, DWORD dwFrom, DWORD* pdwActivation, DWORD*, DWORD*) {
  *pdwActivation = (dwFrom + 59) / 60 * 60;
  return 1;
}

void BM_HeartBeatChainStatisticsIdleYear(benchmark::State& state) {
  const DWORD chains = static_cast<DWORD>(state.range(0));
  const DWORD now = 1700000000u / 60 * 60;
  const DWORD yearAgo = now - 365u * 86400u;
  HEART_BEAT_CONFIGURATION_def config;
  std::vector<HEART_BEAT_JOB_def> jobs;
  for (DWORD i = 1; i <= chains; ++i) {
    config.mSchedules[i] = {i, 0};
    config.vPolicies.push_back({i, "p" + std::to_string(i), 0, {i}, {}});
    jobs.push_back({i, HEART_BEAT_JOB_TYPE_SNAPSHOT, 'C', i, 0x1000 + i, yearAgo});
  }
  HEART_BEAT_SOURCES_def sources = {nullptr, nullptr, nullptr, EveryMinute};
  HEART_BEAT_S_RegisterSources(&sources);
  for (auto _ : state) {
    auto stats = HEART_BEAT_InitChainStatistics(jobs, config, now);
    benchmark::DoNotOptimize(stats);
  }
  HEART_BEAT_S_RegisterSources(nullptr);
  state.counters["activations"] = static_cast<double>(chains) * 365 * 1440;
}

BENCHMARK(BM_HeartBeatChainStatisticsIdleYear)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
