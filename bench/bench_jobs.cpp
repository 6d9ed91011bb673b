// The job manager: in-progress updates per second with 50 jobs in the file,
// the time to append 10,000 events to one job, and the start-up fill of the
// indexed job table from 100,000 history records.
#include "BenchConfRoot.h"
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
#include "repository/RepFSI.h"
#include "service/Conf.h"
#include "service/Init.h"
#include "service/Migrate.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string g_data;

// A history file of n completed snapshots with the properties the index reads.
void MakeHistory(const std::string& path, int n) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, "6.1.4.000001");
  fwrite(header, 1, sizeof header, f);
  for (int id = 1; id <= n; ++id) {
    char slot[QVDB_RECORD_SIZE];
    CRecord::FillSlot(slot, sizeof slot);
    int at = snprintf(slot, sizeof slot,
                      "[JOB%d]\nClass user friendly name\t=\tSignature 0x%x on host%d VolLetter C:\n"
                      "Completion time\t=\t%d\nMGR Action Item ID\t=\t%d\nMGR Class ID\t=\t1\nMGR JOB ID\t=\t2\n"
                      "Show until\t=\t000002147483531\nSize\t=\t%d\nStart time\t=\t%d\nState\t=\t67\nSub-Type\t=\t1\n"
                      "Type\t=\t1\nVolume ID\t=\t%x\n",
                      id, id % 97, id % 13, 1000 + id * 2, id % 50, id * 16, 1000 + id, id % 97);
    slot[at] = ' ';
    fwrite(slot, 1, sizeof slot, f);
  }
  fclose(f);
}

// A job manager over a root with a history of n records.
void Start(int records) {
  static bool once = [] {
    BENCH_StartConfModules();
    MSGQ_S_Init();
    TBLINDX_S_Init();
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    g_data = std::string(PLAT_S_GetCommonAppDataFolder()) + "/" + INIT_DATA_FOLDER_PARENT + "/" + INIT_DATA_FOLDER_NAME;
    std::filesystem::create_directories(g_data);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", g_data.c_str());
    snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s/inprogress.txt", g_data.c_str());
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", g_data.c_str());
    MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    MGR_S_ResetInstallTxt();
    JOB_LOCATION_LIST_S_Init();
    return true;
  }();
  (void)once;
  const std::string history = g_data + "/history" + std::to_string(records) + ".txt";
  MakeHistory(history, records);
  if (QVDB_ACCESS_pvHistoryDB) QVDB_S_Destroy(QVDB_ACCESS_pvHistoryDB);
  QVDB_ACCESS_pvHistoryDB = QVDB_ACCESS_S_Initialize();
  if (!QVDB_ACCESS_S_FileLoad(QVDB_ACCESS_pvHistoryDB, history.c_str())) abort();
  if (!JOB_S_Init()) abort();
}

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
