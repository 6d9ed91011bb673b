// The volume side's figures: sequential 16 KB reads of a volume on an image
// disk through the disk cache and without it, a full volume-manager rebuild
// over 40 image disks of 4 partitions each, and the marking of used blocks of
// one 128 MiB megablock from a bitmap of 4 KB clusters.
#include "BenchTemp.h"
#include "agents/VokAgent.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/Root.h"
#include "repository/BlockMapRecords.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

const QWORD kVolumeSectors = 200ull << 11;  // 200 MB
std::string g_root;
FS_VOLUME_INFO_def* g_volume = nullptr;

int Sh(const std::string& cmd) { return std::system(("set -e; " + cmd + " >/dev/null 2>&1").c_str()); }

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  g_root = BENCH_MakeTempFolder("qvbench-dc-");
  if (g_root.empty()) abort();
  PLAT_S_SetRoot(g_root.c_str());
  mkdir((g_root + "/disks").c_str(), 0755);
  MEM_S_Init();
  HASH_InitializeHashModule();
  MSGQ_S_Init();
  const std::string image = g_root + "/disks/PHYSICALDRIVE0";
  if (Sh("dd if=/dev/urandom of=" + image + " bs=1M count=210") ||
      Sh("printf 'label: dos\\nstart=2048, size=" + std::to_string(kVolumeSectors) + ", type=83\\n' | sfdisk -q " +
         image))
    abort();
  // Forty more disks of four partitions each for the rebuild.
  for (int d = 1; d <= 40; ++d) {
    const std::string img = g_root + "/disks/PHYSICALDRIVE" + std::to_string(d);
    if (Sh("truncate -s 8M " + img) ||
        Sh("printf 'label: dos\\nstart=2048, size=2048\\nstart=4096, size=2048\\nstart=6144, size=2048\\n"
           "start=8192, size=2048\\n' | sfdisk -q " + img))
      abort();
  }
  GEN_flInitializationStageCompleted = 1;
  VM_S_Init();
  FSWINDOWS_S_Init();
  DC_S_Init();
  FSInitialize();
  VM_S_Update(VM_ALL_AGENTS);
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->psDisk && p->psDisk != VMDB_DEAD_POINTER && p->psDisk->pPhysicalDisk &&
        p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber == 0 && p->psComponent)
      g_volume = FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
  }
  if (!g_volume) abort();
  atexit([] {
    FS_S_Stop();
    DC_S_Stop();
    FSWINDOWS_S_Stop();
    Sh("rm -rf " + g_root);
  });
}

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  static void Done(DWORD, void* a) {
    auto* w = static_cast<Waiter*>(a);
    std::lock_guard<std::mutex> g(w->m);
    w->done = true;
    w->cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
    done = false;
  }
};

void BM_SequentialReads(benchmark::State& state, bool cached) {
  Setup();
  std::vector<BYTE> buf(16384);
  Waiter w;
  QWORD sector = 0;
  for (auto _ : state) {
    if (cached)
      DC_S_ReadLogicalBlock(sector, 32, buf.data(), g_volume, Waiter::Done, &w);
    else
      FS_IO_S_ReadLogicalBlock(sector, 32, buf.data(), g_volume, Waiter::Done, &w);
    w.Wait();
    sector = (sector + 32) % kVolumeSectors;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
void BM_DiskCacheSequential16K(benchmark::State& state) { BM_SequentialReads(state, true); }
void BM_RoutingSequential16K(benchmark::State& state) { BM_SequentialReads(state, false); }

void BM_FullRebuild41Disks(benchmark::State& state) {
  Setup();
  for (auto _ : state) VM_S_Update(VM_ALL_AGENTS);
  state.counters["volumes"] = VMDB_uiNumberOfVolumes;
}

void BM_MegaBlockMarking4K(benchmark::State& state) {
  const QWORD megablock = 128ull << 20, cluster = 4096, bits = megablock / cluster;
  std::vector<BYTE> lut(sizeof(FSI_MEGABLOCK_LUT), 0xFF), bitmap(bits / 8);
  for (size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = static_cast<BYTE>(i * 37);
  DWORD job = 1;
  for (auto _ : state) {
    QWORD last = ~0ull;
    benchmark::DoNotOptimize(SetMegaBlockLutByBitMap(reinterpret_cast<FSI_MEGABLOCK_LUT*>(lut.data()), 0, 16384,
                                                     8192, 0, bitmap.data(), bits, cluster, ++job, &last, nullptr,
                                                     nullptr));
  }
  state.counters["bits/s"] = benchmark::Counter(static_cast<double>(bits) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_DiskCacheSequential16K)->UseRealTime();
BENCHMARK(BM_RoutingSequential16K)->UseRealTime();
BENCHMARK(BM_FullRebuild41Disks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MegaBlockMarking4K);
