// Used-block maps of large sparse images, read locally: NTFS made by
// "mkntfs -Q" (256 GiB and 2 TiB, 4 KB clusters) and EXT2 made by mke2fs on a
// 1 TiB sparse file. Each run maps every megablock of the volume through the
// reader's bound operation on a copy of the volume record, as the map builder
// does, and prints beside its time the time of "blkls -a -l" on the same
// image (the reference) and their ratio, and the growth of the process's peak
// memory during the maps.
#include "BenchFsReaders.h"
#include "BenchTemp.h"

#include "cow/CowSync.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "platform/Root.h"
#include "repository/BlockMapRecords.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "../tests/volumes/VmdbBuild.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr DWORD kJob = 91;

long PeakKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Seconds(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct World {
  std::string folder, image;
  bool ok = false;
  World() {
    folder = BENCH_MakeTempFolder("qvbench-fsmaps-");
    if (folder.empty() || !PLAT_S_SetRoot(folder.c_str())) return;
    mkdir((folder + "/disks").c_str(), 0755);
    image = folder + "/disks/PHYSICALDRIVE0";
    MEM_S_Init();
    MSGQ_S_Init();
    MSGQPRIORITY_S_Init();
    HASH_InitializeHashModule();
    VM_S_Init();
    GEN_flInitializationStageCompleted = 1;
    FSWINDOWS_S_Init();
    DC_S_Init();
    SEM_POOL_S_Init();
    SignaturesList_S_Init();
    ok = BENCH_RegisterCowJob(kJob);
  }
  ~World() {
    if (!folder.empty()) std::system(("rm -rf " + folder).c_str());
  }
};

World& Shared() {
  static World w;
  return w;
}

// Makes the image (bytes, command after the truncate) and enters it as a
// volume of that type; the record or null.
FS_VOLUME_INFO_def* Enter(World& w, unsigned long long bytes, const std::string& make, DWORD type) {
  FS_S_Stop();
  vmdb_build::Reset();
  if (std::system(("truncate -s 0 " + w.image + " && truncate -s " + std::to_string(bytes) + " " + w.image + " && " +
                   make + " " + w.image + " >/dev/null 2>&1")
                      .c_str()) != 0)
    return nullptr;
  if (!FSInitialize()) return nullptr;
  DC_S_ClearDiskCache(0);
  const QWORD sectors = bytes / 512;
  VMDB_DISK* d = vmdb_build::Disk(0, 0x1234, sectors);
  VMDB_VOLUME* v = vmdb_build::Volume(0x9abc, sectors, type);
  vmdb_build::Partition(vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
  return FS_AddPhysicalVolume(v, nullptr) ? GetPVolumeInfoByVMVolume(v) : nullptr;
}

// Every megablock of the volume mapped; the blocks marked, or -1.
long long MapAll(FS_VOLUME_INFO_def* v, QWORD sectors, FSI_MEGABLOCK_LUT* lut) {
  FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
  if (!copy || !copy->pfnInitialize(copy)) {
    FreeVolumeInfo(copy);
    return -1;
  }
  const QWORD blocks = sectors / 32;
  long long marked = 0;
  for (QWORD k = 0; k * FSI_BLOCKS_IN_MEGABLOCK < blocks; ++k) {
    memset(lut, 0xFF, sizeof *lut);
    const QWORD left = blocks - k * FSI_BLOCKS_IN_MEGABLOCK;
    const QWORD used = copy->pfnCreateMegaBlockLut(copy, lut, FSI_BLOCK_SIZE, left < 8192 ? left : 8192,
                                                   k * FSI_BLOCK_SIZE * FSI_BLOCKS_IN_MEGABLOCK, kJob);
    if (used == ~0ull) {
      marked = -1;
      break;
    }
    marked += static_cast<long long>(used);
  }
  FreeVolumeInfo(copy);
  return marked;
}

void Run(benchmark::State& state, unsigned long long bytes, const std::string& make, DWORD type) {
  World& w = Shared();
  FS_VOLUME_INFO_def* v = w.ok ? Enter(w, bytes, make, type) : nullptr;
  if (!v) {
    state.SkipWithError("the image could not be made or entered");
    return;
  }
  auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
  const long before = PeakKb();
  long long marked = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    marked = MapAll(v, bytes / 512, lut.get());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  if (marked < 0) {
    state.SkipWithError("a megablock failed");
    return;
  }
  const double blkls = Seconds("blkls -a -l " + w.image);
  const double map = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
  state.counters["blocks_marked"] = static_cast<double>(marked);
  state.counters["megablocks"] = static_cast<double>((bytes / FSI_BLOCK_SIZE + 8191) / 8192);
  state.counters["peak_growth_kb"] = static_cast<double>(PeakKb() - before);
  state.counters["map_s"] = map;
  state.counters["blkls_s"] = blkls;
  // The map's mean time over blkls's on the same image, from the same run.
  state.counters["map_per_blkls"] = blkls > 0 ? map / blkls : 0;
}

void BM_NtfsMap256G(benchmark::State& s) {
  Run(s, 256ull << 30, "mkntfs -Q -F -q -c 4096", VMDB_VOLUME_TYPE_NTFS);
}
void BM_NtfsMap2T(benchmark::State& s) { Run(s, 2ull << 40, "mkntfs -Q -F -q -c 4096", VMDB_VOLUME_TYPE_NTFS); }
void BM_Ext2Map1T(benchmark::State& s) {
  Run(s, 1ull << 40, "mke2fs -q -F -t ext2 -b 4096 -T largefile4", VMDB_VOLUME_TYPE_X86_EXT2);
}
BENCHMARK(BM_NtfsMap256G)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NtfsMap2T)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Ext2Map1T)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
