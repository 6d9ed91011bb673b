// The manager's configuration lists: a reload of a "conf.txt" of 100
// schedules, 100 volume groups and 100 policies (the three lists rebuilt from
// the file), and next-activation computations over 1,000 schedules of mixed
// kinds (daily, weekly, monthly by day and by weekday, yearly, with and
// without ranges and repeat intervals).
#include "BenchConfRoot.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrSchedule.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Times two separate costs of the manager's lists. Prepare generates the configuration file once
// per process, and BM_ReloadConf then has the manager rebuild its lists from it on each iteration.
// BM_NextActivation leaves that file alone: it parses the kKinds strings straight into jobs of its
// own and asks for each job's next activation at a moment that moves on with every iteration.
constexpr int kItems = 100;
constexpr int kSchedules = 1000;

// Both users index this with i % 8, so the number of entries and that 8 must change together. The
// 1,000 in-memory schedules get 125 of each kind; the file's jobs count from 1, so JOB-1 takes the
// second entry and JOB-8 the first.
const char* const kKinds[] = {
    "Daily Every DAY,Window START 79200,Window DURATION 7200",
    "Daily Every 3,Window START 3600,Window DURATION 600,Range START 1790000000",
    "Weekly Every 1 on 62,Window START 36000,Window DURATION 3600",
    "Weekly Every 2 on 65,Window START 0,Window DURATION 3600,Window RECURRENCE 4",
    "Monthly Every 1 on 31,Window START 0,Window DURATION 3600",
    "Monthly Every 2 on quarter 5 on 0,Window START 7200,Window DURATION 60,Range END_BY 1900000000",
    "Yearly Every 11 25,Window START 0,Window DURATION 60",
    "Yearly The 1 1 of 8,Window START 0,Window DURATION 60,Range EVERY 30",
};

// A private root with the manager started and a "conf.txt" of 100 of each.
void Prepare() {
  // The library may call a benchmark function several times while it settles the iteration count;
  // the static initialiser keeps this setup to one run.
  static bool done = [] {
    const std::string tmpl = BENCH_StartConfModules();
    if (!MGR_S_Init()) abort();
    atexit([] { MGR_S_Stop(); });  // before the root goes
    snprintf(szMGRConf, sizeof szMGRConf, "%s/conf.txt", tmpl.c_str());
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", tmpl.c_str());
    // The literal is split after the byte order mark because a hex escape takes in every hex digit
    // that follows, and the C of the next word is one.
    std::string text =
        "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n";
    // The counters are spelled out as 100 while the loop below runs to kItems, so the two must
    // change together.
    std::string jobs = "\n[Jobs information]\nJobs counter\t=\t100\nJobs list\t@\n";
    std::string classes = "\n[Classes information]\nClasses counter\t=\t100\nClasses list\t@\n";
    std::string policies = "\n[Action Items information]\nAction Items counter\t=\t100\nAction Items list\t@\n";
    std::string sections;
    for (int i = 1; i <= kItems; ++i) {
      const std::string n = std::to_string(i);
      jobs += "\tJOB-" + n + "\n";
      classes += "\tCLASS-" + n + "\n";
      policies += "\tACTION ITEM-" + n + "\n";
      sections += "\n[JOB-" + n + "]\nJob ID\t=\t" + n + "\nJob Name\t=\tSchedule " + n + "\nJob Type\t=\t" +
                  std::to_string(1 + i % 2) + "\nJob Scheduling\t@\n\t" + kKinds[i % 8] + "\n";
      char volumes[256];
      // Signatures do not repeat across groups: group 1 gets 1002 and 1003, group 2 gets 1004 and
      // 1005.
      snprintf(volumes, sizeof volumes, "\tSignature %x on agent%d VolLetter C:\n\tSignature %x on agent%d VolLetter D:\n",
               0x1000 + 2 * i, i, 0x1001 + 2 * i, i);
      sections += "\n[CLASS-" + n + "]\nClass ID\t=\t" + n + "\nClass Name\t=\tGroup " + n + "\nClass Volumes\t@\n" +
                  volumes;
      sections += "\n[ACTION ITEM-" + n + "]\nAction Item ID\t=\t" + n + "\nAction Item Name\t=\tPolicy " + n +
                  "\nAction Item Jobs\t@\n\t" + n + "\nAction Item Classes\t@\n\t" + n +
                  "\nScripts\t@\n\t<TYPE 1><NAME pre.sh><FLAG 0><BRISKCLIENTS_USE 0>\n";
    }
    std::ofstream(szMGRConf, std::ios::binary) << text << jobs << classes << policies << sections;
    return true;
  }();
  (void)done;
}

void BM_ReloadConf(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    if (!MGR_UpdateJobList() || !MGR_UpdateClassList() || !MGR_UpdateActionItemsList())
      state.SkipWithError("reload failed");
  }
  state.counters["reloads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReloadConf)->Unit(benchmark::kMillisecond);

void BM_NextActivation(benchmark::State& state) {
  std::vector<std::unique_ptr<MGR_JOB>> jobs;
  std::vector<std::unique_ptr<MGR_JOB_SCHEDUALING_POINT>> points;
  for (int i = 0; i < kSchedules; ++i) {
    jobs.push_back(std::make_unique<MGR_JOB>());
    // The head must point at itself before InsertTailList can link through it.
    InitializeHeadList(&jobs.back()->sSchedulingPoints);
    points.push_back(std::make_unique<MGR_JOB_SCHEDUALING_POINT>());
    std::string text = kKinds[i % 8];
    MGR_SetSchedulingPointFromUserFriendlyString(points.back().get(), text.data());
    InsertTailList(&jobs.back()->sSchedulingPoints, &points.back()->sLink);
  }
  // Starts between the Range START and END_BY values in kKinds; at 3607 a step, it passes END_BY
  // after about 28,500 iterations.
  DWORD now = 1797206400u;
  for (auto _ : state) {
    for (auto& job : jobs) benchmark::DoNotOptimize(MGR_GetNextActivationTime(job.get(), now));
    now += 3607;
  }
  state.counters["activations/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSchedules, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NextActivation)->Unit(benchmark::kMillisecond);

}  // namespace
