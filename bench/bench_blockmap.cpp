// The block maps on the data path, through the VCMLIB_S_ functions as the
// data mover calls them: per-block calls per second (set the entry, set the
// signature, count the written block) for a full of 2^22 blocks (64 GiB, 512
// megablocks), for an incremental touching 1 % of the blocks spread over every
// megablock (copy-on-write of every table, and evictions: the two jobs' 1,024
// tables overflow the default cache of 1,000), and for a scan of the full's
// volume with VCMLIB_S_GetNextValidBlockForJob; on one thread and with four
// threads (each with a volume of its own, a quarter of the blocks each)
// contending for the library's lock. The files go to a temporary folder
// through plain POSIX calls; objects come from the server's pools.
#include "BenchTemp.h"
#include "foundation/Infrastructure.h"
#include "foundation/MemPool.h"
#include "repository/VcmLib.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

using namespace KZ_INFRASTRUCTURE;

namespace {

constexpr QWORD kVolumeBlocks = QWORD(1) << 22;

class QuietLogger : public ILogger {
 public:
  bool trace(eLogSeverity, const char*, ...) override { return true; }
};

class MutexLock : public ISemaphore {
 public:
  bool lock() override {
    m.lock();
    return true;
  }
  bool unlock() override {
    m.unlock();
    return true;
  }
  std::mutex m;
};

// "<folder>\JOB<n>\<name>" as plain files.
class FolderFiles : public IRepositoryIO {
 public:
  unsigned long open_file(const char* pszPath, unsigned long, unsigned long ulJobId, const char* pszName,
                          Mode eMode) override {
    std::string dir = std::string(pszPath) + "/JOB" + std::to_string(ulJobId);
    if (eMode != eRead) mkdir(dir.c_str(), 0777);
    int fd = open((dir + "/" + pszName).c_str(), eMode == eRead ? O_RDONLY : O_RDWR | O_CREAT, 0666);
    return fd < 0 ? 0 : static_cast<unsigned long>(fd) + 1;
  }
  bool close_file(unsigned long h) override { return close(static_cast<int>(h - 1)) == 0; }
  int read(unsigned long h, void* p, unsigned int n) override {
    return static_cast<int>(::read(static_cast<int>(h - 1), p, n));
  }
  int write(unsigned long h, const void* p, unsigned int n) override {
    return static_cast<int>(::write(static_cast<int>(h - 1), p, n));
  }
};

std::string g_folder;
std::atomic<DWORD> g_nextJob{100};

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    MEM_S_Init();
    static MemPoolObj pools[8];
    static MutexLock lock;
    static FolderFiles files;
    static QuietLogger logger;
    g_folder = BENCH_MakeTempFolder("bench_blockmap.");
    std::atexit([] { std::filesystem::remove_all(g_folder); });
    if (!VCMLIB_S_Init(100, 2001, 1000, 2001, &files, &lock, &pools[0], &pools[1], &pools[2], &pools[3], &pools[4],
                       &pools[5], &pools[6], &pools[7], &logger))
      abort();
  });
}

VolumeControlHandle_def Handle(DWORD job) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&h, g_folder.c_str());
  h.dwJobId = job;
  return h;
}

// What the data mover does for one stored block.
inline void StoreBlock(const VolumeControlHandle_def& h, QWORD block, DWORD place) {
  DWORD m = static_cast<DWORD>(block / 8192);
  FSI_MEGABLOCK_LUT_ENTRY_def e = {place * 32, h.dwJobId, 0xFF};
  if (!VCMLIB_S_SetBlockControlData(&h, block, &e) || !VCMLIB_S_SetBlockSignature(&h, m, place % 8192, place) ||
      !VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&h, m))
    abort();
}

// A full of the given blocks in a new job; the job's number.
DWORD StoreFull(QWORD blocks) {
  VolumeControlHandle_def h = Handle(g_nextJob++);
  for (QWORD b = 0; b < blocks; ++b) StoreBlock(h, b, static_cast<DWORD>(b % 8192));
  if (!VCMLIB_S_FlushVolumeControlData(&h, 0)) abort();
  return h.dwJobId;
}

// Blocks per second of one thread's wall clock; summed over the threads, the
// counter is the throughput of all of them together.
class Rate {
 public:
  Rate() : m_start(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state, double blocks) {
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - m_start;
    state.counters["blocks/s"] = blocks / elapsed.count();
  }

 private:
  std::chrono::steady_clock::time_point m_start;
};

void Finish(const VolumeControlHandle_def& h) {
  if (!VCMLIB_S_FlushVolumeControlData(&h, 0) || !VCMLIB_S_RemoveVolumeControlData(&h, 1, 1)) abort();
}

void BM_SequentialFull(benchmark::State& state) {
  Start();
  const QWORD blocks = kVolumeBlocks / static_cast<QWORD>(state.threads());
  Rate rate;
  for (auto _ : state) {
    VolumeControlHandle_def h = Handle(g_nextJob++);
    for (QWORD b = 0; b < blocks; ++b) StoreBlock(h, b, static_cast<DWORD>(b % 8192));
    Finish(h);
  }
  rate.Report(state, static_cast<double>(blocks) * static_cast<double>(state.iterations()));
}

void BM_Incremental(benchmark::State& state) {
  Start();
  const QWORD blocks = kVolumeBlocks / static_cast<QWORD>(state.threads());
  VolumeControlHandle_def base = Handle(StoreFull(blocks));
  if (!VCMLIB_S_RemoveVolumeControlData(&base, 1, 1)) abort();
  QWORD touched = 0;
  Rate rate;
  for (auto _ : state) {
    VolumeControlHandle_def h = Handle(g_nextJob++);
    if (!VCMLIB_S_CopyVolumeControlData(&base, &h)) abort();
    // Every hundredth block, moving through each megablock's blocks.
    DWORD place = 0;
    for (QWORD b = 0; b < blocks; b += 100, ++touched) StoreBlock(h, b, place++);
    Finish(h);
  }
  rate.Report(state, static_cast<double>(touched));
}

void BM_Scan(benchmark::State& state) {
  Start();
  const QWORD blocks = kVolumeBlocks / static_cast<QWORD>(state.threads());
  VolumeControlHandle_def h = Handle(StoreFull(blocks));
  QWORD found_total = 0;
  Rate rate;
  for (auto _ : state) {
    QWORD after = ~0ull, found = 0;
    while (VCMLIB_S_GetNextValidBlockForJob(&h, h.dwJobId, after, &found, nullptr, 0)) {
      after = found;
      ++found_total;
    }
  }
  rate.Report(state, static_cast<double>(found_total));
  if (found_total != blocks * state.iterations()) abort();
  VCMLIB_S_RemoveVolumeControlData(&h, 1, 1);
}

BENCHMARK(BM_SequentialFull)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Incremental)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
