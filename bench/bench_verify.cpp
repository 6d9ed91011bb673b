// Verification of a job of 1 GiB (eight data files of 128 MiB and their
// tables on one folder location): signing, comparing, and cat of the same
// files to /dev/null beside them; and the signature's speed over 16 KB pieces.
#include "BenchRepositoryRoot.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobLocationList.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/BlockMapRecords.h"
#include "repository/FsiRedundant.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "verify/Aver.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Measures how fast a job's signatures are made, compared and composed as text, with a plain cat
// of the same files as the yardstick. Four of the five benchmarks first call Prepare, which on its
// first call builds the repository, the job and its files and signs them; later calls reuse that
// state through g_root and g_folder. The comparison needs that first signing, because it reads the
// job's stored signature back from the history. The last benchmark works on a buffer in memory and
// needs no repository.
constexpr DWORD kJob = 1;
constexpr int kDataFiles = 8;
constexpr size_t kDataFileBytes = 128u << 20;

std::string g_root, g_folder;

bool Prepare() {
  // The static initialiser runs once, so a failure is remembered too: later benchmarks skip at
  // once instead of trying again on a half-made root.
  static bool ready = [] {
    g_root = BENCH_StartRepositoryRoot("bench_verify_");
    if (g_root.empty()) return false;
    TBLINDX_S_Init();
    if (BENCH_StartDataFolder().empty() || JOB_LOCATION_LIST_S_Init() != 1 ||
        BENCH_AddRepositoryLocation("D:\\repo", 0x40000000, "bench").empty())
      return false;
    const DWORD location = REPLIB_LISTMGR_S_LocationIDOfPath("D:\\repo\\");
    // The chain stops at the first step that fails; the property is set between creating and
    // committing the job, and the job is unlocked last.
    if (!QVDB_ACCESS_S_CreateJob(QVDB_ACCESS_pvHistoryDB, kJob) ||
        !QVDB_ACCESS_S_SetRecordProperty(QVDB_ACCESS_pvHistoryDB, kJob, "Type", "1") ||
        !QVDB_ACCESS_S_CommitJob(QVDB_ACCESS_pvHistoryDB, kJob) || !QVDB_ACCESS_S_UnLockJob(QVDB_ACCESS_pvHistoryDB, kJob))
      return false;
    if (!JOB_LOCATION_LIST_S_AddJobLocation(kJob, location, JOB_LOCATION_LIST_ROLE_PRIMARY)) return false;
    if (!AVER_S_InitSignaturePools()) return false;
    // Eight data files of pseudo-random bytes, their tables made by signing.
    g_folder = g_root + "/D/repo/JOB" + std::to_string(kJob);
    std::filesystem::create_directories(g_folder);
    std::vector<uint32_t> block(kDataFileBytes / 4);
    // x carries on from file to file, so the files differ. The generator wraps at 32 bits and has
    // a full period of 2^32, while the eight files take 2^28 words, so no word value comes up
    // twice.
    uint32_t x = 0x9E3779B9u;
    for (int i = 0; i < kDataFiles; ++i) {
      for (uint32_t& w : block) w = (x = x * 1664525u + 1013904223u);
      char name[32];
      snprintf(name, sizeof name, "/MBLK%04x.DAT", i);
      FILE* d = fopen((g_folder + name).c_str(), "wb");
      // With an element size of 1 fwrite returns bytes, which makes a short write visible; fclose
      // is checked because it flushes what is still buffered.
      if (!d || fwrite(block.data(), 1, kDataFileBytes, d) != kDataFileBytes || fclose(d) != 0) return false;
    }
    // This signing is outside every timed loop and leaves a stored signature even when only the
    // comparison is selected to run.
    return AVER_CreateJobSignatures(kJob) == 1;
  }();
  return ready;
}

void BM_SignJobOf1GiB(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  for (auto _ : state) benchmark::DoNotOptimize(AVER_CreateJobSignatures(kJob));
  // Counts the data files only: 8 * 134,217,728 = 1,073,741,824 bytes an iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataFiles * kDataFileBytes);
}
// Wall-clock time is used so that waiting for the disk counts in the rate, which CPU time would
// leave out.
BENCHMARK(BM_SignJobOf1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CompareJobOf1GiB(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  DWORD stored = 0, now = 0, when = 0, status = 0;
  AVER_S_ReadVerificationInformationFromHistory(kJob, &when, &status, &stored, 0);
  for (auto _ : state) {
    if (AVER_CompareJobSignatures(kJob, stored, &now) != 1) return state.SkipWithError("the job compared invalid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataFiles * kDataFileBytes);
}
BENCHMARK(BM_CompareJobOf1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CatOfTheSameFiles(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  // The shell expands MBLK*, so the pattern takes in whatever in the job folder starts with that
  // name, not just the .DAT files.
  const std::string command = "cat " + g_folder + "/MBLK* > /dev/null";
  for (auto _ : state)
    if (system(command.c_str()) != 0) return state.SkipWithError("cat failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataFiles * kDataFileBytes);
}
BENCHMARK(BM_CatOfTheSameFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The text of a job of 16,384 megablocks (a data file and a table each)
// composed through the engine's buffer.
void BM_ComposeSignatureTextOf16384Megablocks(benchmark::State& state) {
  if (!Prepare()) return state.SkipWithError("the repository did not start");
  AVER_SIGNATURE_FILE_DATA_def d;
  InitializeHeadList(&d.sList);
  d.dwJobID = 123456;
  d.dwNumberOfFilesInJob = 0;
  // Sized in full before any linking: the list links lie inside the elements, and a vector that
  // grew would move them and leave the list dangling.
  std::vector<AVER_SIGNATURE_FILE_NODE_def> nodes(2 * 16384);
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Two nodes share a number: i = 0 and 1 give MBLK0000.DAT and MBLK0000.SIG, and the last, i =
    // 32767, gives MBLK3fff.SIG.
    snprintf(nodes[i].szPath, sizeof nodes[i].szPath, "JOB123456/MBLK%04x.%s", static_cast<unsigned>(i / 2),
             i % 2 ? "SIG" : "DAT");
    nodes[i].dwSignature = static_cast<DWORD>(i * 2654435761u);
    InsertTailList(&d.sList, &nodes[i].sLink);
    ++d.dwNumberOfFilesInJob;
  }
  for (auto _ : state) {
    // Starts empty on each pass, so allocating the buffer, and freeing it below, are part of the
    // measured time.
    CONF_BUFFER_def b = {};
    if (!AVER_ComposeJobSignatureText(&d, 1700000000, &b)) return state.SkipWithError("no buffer");
    benchmark::DoNotOptimize(b.dwUsed);
    free(b.pData);
  }
}
BENCHMARK(BM_ComposeSignatureTextOf16384Megablocks)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SignatureOf16KBPieces(benchmark::State& state) {
  std::vector<uint8_t> piece(FSI_BLOCK_SIZE);
  // The cast keeps the low byte: 7, 38, 69 and so on, with i = 9 wrapping from 286 to 30.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) benchmark::DoNotOptimize(AVER_S_CalculateMemoryBlockCRC(piece.data(), FSI_BLOCK_SIZE));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FSI_BLOCK_SIZE);
}
BENCHMARK(BM_SignatureOf16KBPieces);

}  // namespace
