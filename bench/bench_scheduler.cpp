// The scheduler's walk and the manager's maintenance tick: one pass over
// 1,000 schedules and 200 policies (each policy bound to five schedules and
// one volume group of one volume) with nothing due, the same pass with 50
// schedules due that each start a snapshot on one volume (job creation
// refuses them: no agent has the volumes, so the pass's own cost and the
// refusal are measured), and one "tMGR_C" tick with 50 agents' policies
// running (their stop-reply check walks them), the counter advancing so
// that every period's duties come in their proportion.
#include "BenchJobRoot.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrScheduler.h"
#include "manager/MgrSchedule.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kSchedules = 1000;
constexpr int kPolicies = 200;
constexpr int kDue = 50;
constexpr DWORD kNow = 1800000000;

std::vector<MGR_JOB*> g_schedules;
std::vector<MGR_ACTION_ITEM_def*> g_policies;

void Bind(LIST_ENTRY* head, INT id) {
  auto* e = new MGR_ACTION_ITEM_ID{};
  e->iID = id;
  InsertTailList(head, &e->sLink);
}

void Prepare() {
  static bool done = [] {
    Start(1);
    if (!MGR_S_Init()) abort();
    for (int i = 1; i <= kSchedules; ++i) {
      auto* s = new MGR_JOB{};
      s->iID = i;
      s->dwType = MGR_JOB_TYPE_FULL;
      s->dwNextActivationTime = MGR_NO_TIME;
      snprintf(s->szName, sizeof s->szName, "Schedule %d", i);
      InitializeHeadList(&s->sSchedulingPoints);
      InsertTailList(&MGR_sJobsList, &s->sLink);
      g_schedules.push_back(s);
    }
    for (int i = 1; i <= kPolicies; ++i) {
      auto* c = new MGR_CLASS{};
      c->iID = i;
      snprintf(c->szName, sizeof c->szName, "Group %d", i);
      InitializeHeadList(&c->sVolumes);
      auto* v = new MGR_CLASS_VOLUME{};
      InitializeHeadList(&v->sDatabases);
      v->dwSignature = 0x10000 + i;
      snprintf(v->szVolume, sizeof v->szVolume, "Signature %x on agent%d VolLetter C:", v->dwSignature, i);
      InsertTailList(&c->sVolumes, &v->sLink);
      InsertTailList(&MGR_sClassesList, &c->sLink);
      auto* p = new MGR_ACTION_ITEM_def{};
      p->iID = i;
      p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
      snprintf(p->szName, sizeof p->szName, "Policy %d", i);
      InitializeHeadList(&p->sJobIDs);
      InitializeHeadList(&p->sClassIDs);
      for (int k = 0; k < 5; ++k) Bind(&p->sJobIDs, (i - 1) * 5 + k + 1);
      Bind(&p->sClassIDs, i);
      InsertTailList(&MGR_sActionItemsList, &p->sLink);
      g_policies.push_back(p);
    }
    return true;
  }();
  (void)done;
}

void BM_SchedulerPassNothingDue(benchmark::State& state) {
  Prepare();
  for (auto _ : state) MGR_S_HandleDueSchedules(kNow);
  state.counters["schedules"] = kSchedules;
}
BENCHMARK(BM_SchedulerPassNothingDue)->Unit(benchmark::kMicrosecond);

void BM_SchedulerPass50VolumesDue(benchmark::State& state) {
  Prepare();
  for (auto _ : state) {
    state.PauseTiming();
    // The first schedule of each of 50 policies comes due.
    for (int i = 0; i < kDue; ++i) {
      g_policies[i]->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
      g_schedules[i * 5]->dwNextActivationTime = kNow - 1;
    }
    state.ResumeTiming();
    MGR_S_HandleDueSchedules(kNow);
  }
  state.counters["volumes"] = kDue;
}
BENCHMARK(BM_SchedulerPass50VolumesDue)->Unit(benchmark::kMicrosecond);

void BM_CyclicTick50Agents(benchmark::State& state) {
  Prepare();
  for (int i = 0; i < kDue; ++i) {
    g_policies[i]->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    g_policies[i]->dwPendingStopReplies = 1;
  }
  for (auto _ : state) MGR_S_CyclicTick();
  for (int i = 0; i < kDue; ++i) g_policies[i]->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
}
BENCHMARK(BM_CyclicTick50Agents)->Unit(benchmark::kMicrosecond);

}  // namespace
