// The continuous-data receiver: data records of 1 to 31 sectors at random
// places (as an agent's come) posted to "tContSnap" for a live continuous
// job of a volume of the server's own disk; each is translated to the volume
// and appended to the job's pair of files, and the job's properties are
// saved every 2,048 sectors. Records per second, beside dd appending the
// same bytes in 16 KB writes. BENCH_CDP_RECORDS records per run (default
// 20,000).
#include "BenchSnapshotServer.h"

#include "../tests/volumes/VmdbBuild.h"
#include "cow/ContJob.h"
#include "cow/Csm.h"
#include "cow/Scs.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDisk = 0x5c0d0001, kVolume = 0x5c0d0a01;
constexpr QWORD kFirst = 2048, kSectors = 8388608;  // a 4 GiB volume
constexpr INT kPolicy = 3;
std::string g_root, g_location;

size_t Records() {
  const char* e = getenv("BENCH_CDP_RECORDS");
  const long n = e ? atol(e) : 20000;
  return n > 0 ? static_cast<size_t>(n) : 20000;
}

bool Started() {
  static bool ok = [] {
    if (!BENCH_StartSnapshotServer("bench_cdp_receiver_", &g_root, &g_location, false)) return false;
    atexit([] {
      SCS_S_Stop();
      BENCH_StopSnapshotServer();
      std::filesystem::remove_all(g_root);
    });
    // The server's disk 0 with one volume, as the volume database holds it.
    using namespace vmdb_build;
    Reset();
    VMDB_DISK* d = Disk(0, kDisk, (kFirst + kSectors + 2048) * 512);
    VMDB_VOLUME* v = Volume(kVolume, kSectors * 512);
    if (!d || !v || !Partition(Component(v, VMDB_COMPONENT_TYPE_BASIC), d, kFirst, kSectors)) return false;
    return SCS_S_Init() == 1;
  }();
  return ok;
}

// Posts one data record of n sectors at sector first of the disk.
bool Post(DWORD job, DWORD id, QWORD first, DWORD n, DWORD time, const std::vector<BYTE>& bytes) {
  CONT_DATA_HEADER_def* h = SCS_S_GetNewContDataForComm();
  if (!h) return false;
  h->DataID = static_cast<INT>(id);
  h->JOB = static_cast<INT>(job);
  h->StartSector = static_cast<LONGLONG>(first);
  h->LengthInSectors = static_cast<INT>(n);
  h->DiskID = kDisk;
  h->UniqeRelativeTimeStamp = static_cast<INT>(time);
  h->AllocMemSize = static_cast<INT>(n * 512);
  h->pbData = CSM_S_AllocBuffer(n * 512);
  if (!h->pbData) return false;
  memcpy(h->pbData, bytes.data(), n * 512);
  return SCS_S_PostMessage(CONT_C2S_COMMAND_DATA, h, job) == 1;
}

// One run per iteration, each its own continuous job: the records posted
// as they come and the receiver waited for.
void BM_ReceiverRecordsBesideDd(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the server could not start");
  const size_t records = Records();
  std::mt19937_64 rng(9);
  std::vector<BYTE> bytes(31 * 512);
  for (BYTE& b : bytes) b = static_cast<BYTE>(rng());
  static DWORD job = 700;
  QWORD sectors = 0, saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++job;
    std::filesystem::create_directories(g_location + "/JOB" + std::to_string(job) + "/ContSnap");
    if (CONT_JOB_S_Add(job, 1000, kPolicy, kVolume) != 1) return state.SkipWithError("the job was not added");
    std::mt19937_64 places(job);
    sectors = 0;
    state.ResumeTiming();
    for (size_t r = 0; r < records; ++r) {
      const DWORD n = 1 + static_cast<DWORD>(places() % 31);
      const QWORD first = kFirst + places() % (kSectors - 32);
      if (!Post(job, static_cast<DWORD>(r + 1), first, n, static_cast<DWORD>(r * 2), bytes))
        return state.SkipWithError("a record could not be posted");
      sectors += n;
    }
    if (SCS_S_WaitIdle(600000) != 1) return state.SkipWithError("the receiver did not finish");
    state.PauseTiming();
    CONT_JOB_def j;
    const bool all = CONT_JOB_S_GetContinuousJobClone(job, &j, 1) == 1 && j.dwSectors == sectors &&
                     static_cast<size_t>(j.iRecords) == records;
    saves = sectors / SCS_SECTORS_BETWEEN_SAVES;
    std::filesystem::remove_all(g_location + "/JOB" + std::to_string(job));
    state.ResumeTiming();
    if (!all) return state.SkipWithError("the job did not take every record");
  }
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MiB"] = static_cast<double>(sectors * 512) / 1048576;
  state.counters["MiB_per_s"] =
      benchmark::Counter(static_cast<double>(sectors * 524) / 1048576, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["saves"] = static_cast<double>(saves);
  // dd appending the same bytes (data and the 12-byte index entries) in 16 KB writes.
  const std::string out = g_root + "/dd.out";
  const QWORD total = sectors * 524;
  const auto t0 = std::chrono::steady_clock::now();
  BENCH_Sh("dd if=/dev/zero of=" + out + " bs=16k count=" + std::to_string((total + 16383) / 16384) +
           " oflag=append conv=notrunc");
  const double dd = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove(out);
  state.counters["dd_MiB_s"] = static_cast<double>(total) / 1048576 / dd;
  state.counters["dd_s"] = dd;
}
BENCHMARK(BM_ReceiverRecordsBesideDd)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
