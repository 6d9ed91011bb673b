// The job manager: in-progress updates per second with 50 jobs in the file,
// the time to append 10,000 events to one job, and the start-up fill of the
// indexed job table from 100,000 history records.
#include "BenchJobRoot.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "foundation/RepFSI.h"
#include "service/Conf.h"
#include "service/Init.h"
#include "service/Migrate.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

JOB_RECORD_def* Job(DWORD id) {
  JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
  j->Id = id;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->eSubType = JOB_SUB_TYPE_FULL;
  j->eState = JOB_STATE_RUNNING;
  j->iPolicyID = 5;
  j->dwVolumeSignature = j->dwVolumeID = 0x1a2b;
  j->iStartTime = 1700000000;
  snprintf(j->szClassUserFriendlyName, sizeof j->szClassUserFriendlyName, "Signature 0x1a2b on host7 VolLetter C:");
  snprintf(j->szJobName, sizeof j->szJobName, "Nightly");
  return j;
}

void BM_InProgressUpdate50Jobs(benchmark::State& state) {
  Start(10);
  std::vector<JOB_RECORD_def*> jobs;
  for (DWORD id = 1001; id <= 1050; ++id) {
    JOB_RECORD_def* j = Job(id);
    JOB_S_InsertActiveJob(j);
    JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS);
    jobs.push_back(j);
  }
  size_t n = 0;
  for (auto _ : state) {
    JOB_RECORD_def* j = jobs[n++ % jobs.size()];
    j->dwTotalNumberOfBlocksRead++;
    benchmark::DoNotOptimize(JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  }
  state.SetItemsProcessed(state.iterations());
  for (JOB_RECORD_def* j : jobs) {
    JOB_S_RemoveJobFromQueues(j);
    JOB_S_FreeJOBMemory(j);
  }
  JOB_S_Stop();
}
BENCHMARK(BM_InProgressUpdate50Jobs)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_Append10000EventsToOneJob(benchmark::State& state) {
  Start(10);
  DWORD job = 2000;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) JOB_S_writeEventToCompletedJob(job, "EVENT a job event of ordinary length", "EVENT");
    state.PauseTiming();
    JOB_S_RemoveEventsFile(job++);
    state.ResumeTiming();
  }
  JOB_S_Stop();
}
BENCHMARK(BM_Append10000EventsToOneJob)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FillIndexFrom100000Records(benchmark::State& state) {
  Start(100000);
  for (auto _ : state) {
    state.PauseTiming();
    JOB_S_ClearIndex();
    state.ResumeTiming();
    JOB_UpdateDataBase();
  }
  JOB_S_Stop();
}
BENCHMARK(BM_FillIndexFrom100000Records)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
