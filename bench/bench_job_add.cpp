// Job creation: JOB_S_Add calls per second for full snapshots of distinct
// volumes (mounted snapshots, so that no volume search or agent is needed),
// and the worst case of job ID allocation: a wrapped counter in front of a
// history of 100,000 consecutive IDs.
#include "BenchJobRoot.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQ.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "service/Init.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

void ReleaseAll() {
  while (!IsListEmpty(&JOB_sActiveJobsList)) {
    JOB_RECORD_def* j = CONTAINING_RECORD(JOB_sActiveJobsList.Flink, JOB_RECORD_def, sQueueLink);
    JOB_S_RemoveJobFromQueues(j);
    JOB_S_FreeJOBMemory(j);
  }
}

void BM_AddFullsOnDistinctVolumes(benchmark::State& state) {
  Start(0);
  // The data mover's queue without its thread: a job's first message stays
  // there until it is cleared below.
  static const bool queue = [] {
    if (DM_S_Init() != 1) return false;
    DM_S_Stop();
    return true;
  }();
  if (!queue) {
    state.SkipWithError("the data mover's queue cannot be made");
    return;
  }
  DM_S_ClearPostedMessages();
  long n = 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (auto _ : state) {
    char text[256];
    snprintf(text, sizeof text, "%x FULL |0,1,1,1,0,0,5,6,4|Signature 0 on local VolLetter r\\pol\\srv\\v%ld|s|c",
             static_cast<unsigned>(n + 1), n);
    ++n;
    if (!JOB_S_Add(JOB_TYPE_SNAPSHOT, text, nullptr, 1)) state.SkipWithError("refused");
    if (n % 64 == 0) {  // the active queue stays short, as the data mover keeps it
      state.PauseTiming();
      ReleaseAll();
      DM_S_ClearPostedMessages();
      state.ResumeTiming();
    }
  }
  ReleaseAll();
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  state.SetItemsProcessed(state.iterations());
  JOB_S_Stop();
}
BENCHMARK(BM_AddFullsOnDistinctVolumes)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_AllocateIdWrappedOver100000Taken(benchmark::State& state) {
  Start(100000);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (auto _ : state) {
    JOB_dwCounter = 1;  // wrapped: 1 ... 100000 are taken
    if (JOB_AllocateJobID() != 100001) state.SkipWithError("wrong ID");
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_Stop();
}
BENCHMARK(BM_AllocateIdWrappedOver100000Taken)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
