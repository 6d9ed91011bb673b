// The job history database and the redundant configuration files: the
// start-up load of a history file of 10,000 and 100,000 records; a job's
// update (lock, 13 properties, commit, unlock) per second; signing and
// spreading a 20 MB file to three folder locations.
#include "BenchTemp.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "jobs/QvdbCachePools.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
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

// Times three operations of the job store with Google Benchmark, on inputs it writes under one
// temporary root. The two history benchmarks generate a file, open a database with their own
// CServerFileIO, and destroy the database and delete the file when the loop ends. The third works
// on global repository state and a configuration file in the shared data folder. The first call of
// Root() starts the modules, so it has to come before any database or repository call; MakeHistory
// makes it for the history benchmarks.
class QuietLogger : public KZ_INFRASTRUCTURE::ILogger {
 public:
  bool trace(KZ_INFRASTRUCTURE::eLogSeverity, const char*, ...) override { return true; }
};
QuietLogger g_logger;
MemPoolObj g_recordPool;
MemPoolObj g_stringPool;

// The body runs once, on the first call; later calls return the same folder. The platform root is
// set first, because the data folder path is asked for afterwards and must lie under it.
const std::string& Root() {
  static std::string root = [] {
    const std::string folder = BENCH_MakeTempFolder("bench_history_");
    if (folder.empty()) abort();
    PLAT_S_SetRoot(folder.c_str());
    MEM_S_Init();
    HASH_InitializeHashModule();
    HANDLE_MGR_S_Init();
    CONF_S_Init();
    MIGRATE_flAllFilesWereMigrated = 1;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    std::string data = std::string(PLAT_S_GetCommonAppDataFolder()) + "/" + INIT_DATA_FOLDER_PARENT + "/" +
                       INIT_DATA_FOLDER_NAME;
    std::filesystem::create_directories(data);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", data.c_str());
    BENCH_RemoveAtExit(folder);
    return folder;
  }();
  return root;
}

// The database is handed a pointer to the caller's file object, so that object has to outlive
// QVDB_S_Destroy. The logger and the pools are globals that successive databases share.
void* NewDatabase(CServerFileIO* file) {
  return QVDB_S_Init(QVDB_CACHE_CAPACITY, QVDB_CACHE_BUCKETS, 1, file, &g_logger, &serverSemaphoreFactory,
                     &CacheManagerElementMemPool, &CacheManagerElementListMemPool, &CacheManagerElementListMemPool,
                     &g_recordPool, &g_stringPool);
}

// A history file of n records of 13 properties each.
std::string MakeHistory(int n) {
  const std::string path = Root() + "/history" + std::to_string(n) + ".txt";
  FILE* f = fopen(path.c_str(), "wb");
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, "6.1.4.000001");
  fwrite(header, 1, sizeof header, f);
  for (int id = 1; id <= n; ++id) {
    char slot[QVDB_RECORD_SIZE];
    CRecord::FillSlot(slot, sizeof slot);
    int at = snprintf(slot, sizeof slot, "[JOB%d]\n", id);
    // Each property starts on the NUL of the one before. For job 1 the heading takes 7 characters
    // and each property 22, so the text ends at offset 293.
    for (int k = 0; k < 13; ++k) at += snprintf(slot + at, sizeof slot - at, "Property %02d\t=\tvalue %d\n", k, id);
    // Replaces the NUL that snprintf left after the text, so that none stays inside the record.
    slot[at] = ' ';
    fwrite(slot, 1, sizeof slot, f);
  }
  fclose(f);
  return path;
}

void BM_LoadHistory(benchmark::State& state) {
  const std::string path = MakeHistory(static_cast<int>(state.range(0)));
  CServerFileIO io;
  void* db = NewDatabase(&io);
  for (auto _ : state) benchmark::DoNotOptimize(QVDB_ACCESS_S_FileLoad(db, path.c_str()));
  state.counters["records"] = static_cast<double>(state.range(0));
  QVDB_S_Destroy(db);
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadHistory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LockSetCommitUnlock(benchmark::State& state) {
  const std::string path = MakeHistory(3000);
  CServerFileIO io;
  void* db = NewDatabase(&io);
  QVDB_ACCESS_S_FileLoad(db, path.c_str());
  DWORD id = 1;
  int round = 0;
  for (auto _ : state) {
    QVDB_ACCESS_S_LockJob(db, id);
    for (int k = 0; k < 13; ++k) {
      char key[32], value[32];
      snprintf(key, sizeof key, "Property %02d", k);
      // The text differs from what the job holds, so each commit carries a change: job 1 goes from
      // "value 1" to "value 0" in round 0, and to "value 3000" in round 3000.
      snprintf(value, sizeof value, "%s%d", round % 2 ? "new value " : "value ", round);
      QVDB_ACCESS_S_SetRecordProperty(db, id, key, value);
    }
    QVDB_ACCESS_S_CommitJob(db, id);
    QVDB_ACCESS_S_UnLockJob(db, id);
    // Walks the jobs in turn and wraps within the file's IDs: 2999 gives 3000, and 3000 gives 1.
    id = id % 3000 + 1;
    ++round;
  }
  state.SetItemsProcessed(state.iterations());
  QVDB_S_Destroy(db);
  std::remove(path.c_str());
}
BENCHMARK(BM_LockSetCommitUnlock)->Unit(benchmark::kMicrosecond);

void BM_SignAndSpread20MB(benchmark::State& state) {
  // Called for its side effects: szFilesPath, used below, is filled there.
  Root();
  snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "%s", "bench@WORKGROUP");
  REP_DB_Init();
  REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName);
  for (int i = 1; i <= 3; ++i) {
    std::string folder = Root() + "/loc" + std::to_string(i) + "/";
    std::filesystem::create_directories(folder);
    _REPOSITORY_LOCATION_PARAMATERS_def r = {};
    // Signatures 101 to 103 keep the three locations distinct.
    r.Signature = 100 + i;
    r.Status = 3;
    r.Type = REPOSITORY_LOCATION_TYPE_FOLDER;
    r.SubType = 2;
    snprintf(r.Owner, sizeof r.Owner, "%.254s", REPLIB_LISTMGR_szRepositoryName);
    snprintf(r.PhysicalPath, sizeof r.PhysicalPath, "%s", folder.c_str());
    REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &r, nullptr, nullptr, nullptr, nullptr);
  }
  GEN_flInitializationStageCompleted = 1;
  const std::string path = std::string(szFilesPath) + "/conf.txt";
  std::string text(20 * 1024 * 1024, 'x');
  // Breaks the text into lines of 96 characters, with newlines at offsets 0, 97, 194 and so on.
  for (size_t i = 0; i < text.size(); i += 97) text[i] = '\n';
  FILE* f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  for (auto _ : state) benchmark::DoNotOptimize(MGR_S_RedundantConfigurationFile(path.c_str(), 1));
  // Counts the source file once per iteration, not once per location.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  GEN_flInitializationStageCompleted = 0;
}
BENCHMARK(BM_SignAndSpread20MB)->Unit(benchmark::kMillisecond);

}  // namespace
