// The used-block map of a 4 GiB UFS volume made by makefs (big-endian, 8 KB
// blocks, 1 KB fragments, a few hundred MB of files): every megablock mapped
// on a private copy of the volume info as the map builder does, read from an
// own image disk; beside `blkls -a` (sleuthkit) listing the same volume's
// allocated fragments, and their ratio from the same run.
#include "BenchTemp.h"
#include "filesystems/Ufs.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SFile.h"
#include "foundation/SemPool.h"
#include "foundation/MsgQPriority.h"
#include "platform/Root.h"
#include "repository/BlockMapRecords.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/volumes/VmdbBuild.h"

namespace {

constexpr QWORD kSectors = 4ull << 21;  // 4 GiB
constexpr QWORD kMegablocks = kSectors / (FSI_BLOCKS_IN_MEGABLOCK * 32);

void Fail(const char* what) {
  fprintf(stderr, "bench_ufs: %s\n", what);
  abort();
}

struct World {
  std::string folder, image;
  FS_VOLUME_INFO_def* volume = nullptr;
  double mapSeconds = 0, blklsSeconds = 0;
};

World& TheWorld() {
  static World w = [] {
    World w;
    w.folder = BENCH_MakeTempFolder("qvbench-ufs-");
    if (w.folder.empty() || !PLAT_S_SetRoot(w.folder.c_str())) Fail("folder");
    static std::string s_remove;
    s_remove = "rm -rf " + w.folder;
    std::atexit([] { (void)!std::system(s_remove.c_str()); });
    mkdir((w.folder + "/disks").c_str(), 0755);
    mkdir((w.folder + "/devices").c_str(), 0755);
    w.image = w.folder + "/disks/PHYSICALDRIVE0";
    // Files of 1 to 64 MB spread over the groups, then holes dug where the
    // image holds zeros.
    const std::string tree = w.folder + "/tree";
    mkdir(tree.c_str(), 0755);
    for (int i = 0; i < 12; ++i) {
      std::ofstream f(tree + "/file" + std::to_string(i), std::ios::binary);
      std::string chunk(1 << 20, static_cast<char>('a' + i));
      for (int m = 0; m < (1 << (i % 7)); ++m) f.write(chunk.data(), chunk.size());
    }
    if (std::system(("printf 12345 > " + tree + "/KZ.id && makefs -t ffs -B be -o version=1,bsize=8192,fsize=1024 -s 4g " +
                     w.image + " " + tree + " >/dev/null && fallocate -d " + w.image + " && rm -rf " + tree)
                        .c_str()) != 0)
      Fail("makefs");
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        MSGQPRIORITY_S_Init() != 1 || SEM_POOL_S_Init() != 1)
      Fail("start-up");
    SFILE_S_Init();
    VM_S_Init();
    GEN_flInitializationStageCompleted = 1;
    FSWINDOWS_S_Init();
    DC_S_Init();
    FSInitialize();
    vmdb_build::Reset();
    VMDB_DISK* d = vmdb_build::Disk(0, 0x1234, kSectors);
    VMDB_VOLUME* v = vmdb_build::Volume(0x9abc, kSectors, VMDB_VOLUME_TYPE_SPARC_UFS);
    vmdb_build::Partition(vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC), d, 0, kSectors);
    if (!FS_AddPhysicalVolume(v, nullptr) || !(w.volume = GetPVolumeInfoByVMVolume(v))) Fail("volume");
    return w;
  }();
  return w;
}

void BM_UfsUsedBlockMap(benchmark::State& state) {
  World& w = TheWorld();
  auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
  QWORD marked = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (QWORD m = 0; m < kMegablocks; ++m) {
      memset(lut.get(), 0xFF, sizeof *lut);
      FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(w.volume);
      const QWORD n = copy->pfnCreateMegaBlockLut(copy, lut.get(), 16384, FSI_BLOCKS_IN_MEGABLOCK,
                                                  m * FSI_BLOCKS_IN_MEGABLOCK * 16384, 1);
      if (n == ~0ull) Fail("map");
      marked += n;
      FreeVolumeInfo(copy);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  w.mapSeconds = seconds / state.iterations();
  state.counters["blocks_marked"] = static_cast<double>(marked / state.iterations());
  state.counters["GiB/s"] = 4.0 / w.mapSeconds;
}
BENCHMARK(BM_UfsUsedBlockMap)->Unit(benchmark::kMillisecond);

// The reference: sleuthkit lists the allocated fragments of the same image.
void BM_BlklsReference(benchmark::State& state) {
  World& w = TheWorld();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(("blkls -a -l " + w.image + " >/dev/null 2>&1").c_str()) != 0) {
      state.SkipWithError("blkls is not installed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  w.blklsSeconds = seconds / state.iterations();
  state.counters["GiB/s"] = 4.0 / w.blklsSeconds;
  if (w.mapSeconds > 0) state.counters["map_vs_blkls_speed"] = w.blklsSeconds / w.mapSeconds;
}
BENCHMARK(BM_BlklsReference)->Unit(benchmark::kMillisecond);

}  // namespace
