// The job manager: in-progress updates with 50 jobs in the file (one
// immediate update; the data mover's progress updates of 50 jobs together),
// the time to append 10,000 events to one job, and the start-up fill of the
// indexed job table from 100,000 history records.
#include "BenchJobRoot.h"
#include "datamover/FSI.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobInProgress.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "foundation/RepFSI.h"
#include "service/Conf.h"
#include "service/ConfIo.h"
#include "service/Init.h"
#include "service/Migrate.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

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

// 50 running jobs in the file, each with a volume map so that its progress
// shows in "Percentage completed".
std::vector<JOB_RECORD_def*> FiftyJobs() {
  FSI_S_Init();
  std::vector<JOB_RECORD_def*> jobs;
  for (DWORD id = 1001; id <= 1050; ++id) {
    JOB_RECORD_def* j = Job(id);
    FSI_VOLUME_MAP_def* map = FSI_S_AllocateVolumeMapping();
    if (!map) abort();
    map->dwNumberOfValidBlocks = 1u << 20;
    map->dwBlockMapJobID = id;
    j->psVolumeMap = map;
    JOB_S_InsertActiveJob(j);
    JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS);
    jobs.push_back(j);
  }
  return jobs;
}

void ReleaseJobs(std::vector<JOB_RECORD_def*>& jobs) {
  for (JOB_RECORD_def* j : jobs) {
    JOB_S_RemoveJobFromQueues(j);
    JOB_S_FreeJOBMemory(j);
  }
  jobs.clear();
}

// One immediate update (a state change: the whole job in one replacement of
// the file), with 50 jobs in the file.
void BM_InProgressImmediateUpdate50Jobs(benchmark::State& state) {
  Start(10);
  std::vector<JOB_RECORD_def*> jobs = FiftyJobs();
  size_t n = 0;
  const uint64_t replaced = CONF_IO_ReplaceCount();
  for (auto _ : state) {
    JOB_RECORD_def* j = jobs[n++ % jobs.size()];
    j->dwTotalNumberOfBlocksRead++;
    benchmark::DoNotOptimize(JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["replacements_per_update"] =
      static_cast<double>(CONF_IO_ReplaceCount() - replaced) / static_cast<double>(state.iterations());
  ReleaseJobs(jobs);
  JOB_S_Stop();
}
BENCHMARK(BM_InProgressImmediateUpdate50Jobs)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The data mover's progress updates of 50 jobs together: recorded on its
// thread, written by the writer every few hundred milliseconds. The time
// includes the last write after the loop, so every update counted is in the
// file when the time stops.
void BM_InProgressUpdates50JobsTogether(benchmark::State& state) {
  Start(10);
  std::vector<JOB_RECORD_def*> jobs = FiftyJobs();
  JOB_S_StopProgressWriter();
  const DWORD writes = JOB_S_ProgressWrites();
  const DWORD written = JOB_S_ProgressRecordsWritten();
  size_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    JOB_RECORD_def* j = jobs[n++ % jobs.size()];
    j->dwTotalNumberOfBlocksRead++;
    benchmark::DoNotOptimize(JOB_S_RecordProgress(j));
  }
  JOB_S_StopProgressWriter();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double perSecond = static_cast<double>(n) / seconds;
  state.SetItemsProcessed(state.iterations());
  state.counters["updates_per_s"] = perSecond;
  state.counters["file_writes_per_s"] = static_cast<double>(JOB_S_ProgressWrites() - writes) / seconds;
  state.counters["job_records_written"] = static_cast<double>(JOB_S_ProgressRecordsWritten() - written);
  if (n > 1000)
    printf("50 jobs together: %.0f in-progress updates per second (target 1,000: ratio %.1f), %u writes of the "
           "file in %.2f s\n",
           perSecond, perSecond / 1000.0, static_cast<unsigned>(JOB_S_ProgressWrites() - writes), seconds);
  ReleaseJobs(jobs);
  JOB_S_Stop();
}
BENCHMARK(BM_InProgressUpdates50JobsTogether)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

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
