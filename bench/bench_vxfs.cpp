// The used-block map of a 64 GiB sparse VxFS volume made by the test
// generator (8 KB blocks; layout 4 with its AU-state and extent-bitmap files,
// and layout 2 with an extent map per AU): every megablock mapped on a
// private copy of the volume info as the map builder does, read from an own
// image disk through the copy-on-write synchroniser's bitmap reads (a job is
// registered as from its start of copy-on-write). The figure is the volume's
// GiB mapped per second.
#include "BenchFsReaders.h"
#include "BenchTemp.h"
#include "filesystems/VxFS.h"
#include "platform/Root.h"
#include "repository/BlockMapRecords.h"
#include "volumes/FS.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../tests/fixtures/vxfs_image.h"
#include "../tests/volumes/VmdbBuild.h"

namespace {

constexpr QWORD kBytes = 64ull << 30;
constexpr QWORD kSectors = kBytes / 512;
constexpr QWORD kMegablocks = kSectors / (FSI_BLOCKS_IN_MEGABLOCK * 32);
constexpr DWORD kJob = 1;

void Fail(const char* what) {
  fprintf(stderr, "bench_vxfs: %s\n", what);
  abort();
}

struct World {
  std::string folder;
  FS_VOLUME_INFO_def* volumes[2] = {nullptr, nullptr};  // layouts 4 and 2
  QWORD used[2] = {0, 0};                                // blocks the generator allocated
};

World& TheWorld() {
  static World w = [] {
    World w;
    w.folder = BENCH_MakeServerRoot("qvbench-vxfs-");
    if (w.folder.empty()) Fail("folder");
    if (!BENCH_StartFsReaders()) Fail("start-up");
    if (!BENCH_RegisterCowJob(kJob)) Fail("copy-on-write job");
    vmdb_build::Reset();
    const uint32_t versions[2] = {4, 2};
    for (DWORD i = 0; i < 2; ++i) {
      vxfs_image::Options o;
      o.version = versions[i];
      o.reversed = true;
      o.blockSize = 8192;
      o.blocks = kBytes / 8192;
      o.auLength = 32768;
      o.fullAU = true;
      vxfs_image::Generator g(o);
      if (!g.Write(w.folder + "/disks/PHYSICALDRIVE" + std::to_string(i))) Fail("generator");
      w.used[i] = g.UsedBlocks();
      VMDB_DISK* d = vmdb_build::Disk(i, 0x1234 + i, kSectors);
      VMDB_VOLUME* v = vmdb_build::Volume(0x9abc + i, kSectors, VMDB_VOLUME_TYPE_SOLARIS_VXFS);
      vmdb_build::Partition(vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC), d, 0, kSectors);
      if (!FS_AddPhysicalVolume(v, nullptr) || !(w.volumes[i] = GetPVolumeInfoByVMVolume(v))) Fail("volume");
    }
    return w;
  }();
  return w;
}

void BM_VxfsUsedBlockMap(benchmark::State& state) {
  World& w = TheWorld();
  FS_VOLUME_INFO_def* volume = w.volumes[state.range(0) == 4 ? 0 : 1];
  auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
  QWORD marked = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // One copy for the map, read once, as the map builder does.
    FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(volume);
    if (!copy || !copy->pfnInitialize || !copy->pfnInitialize(copy)) Fail("initialise");
    for (QWORD m = 0; m < kMegablocks; ++m) {
      memset(lut.get(), 0xFF, sizeof *lut);
      const QWORD n = copy->pfnCreateMegaBlockLut(copy, lut.get(), 16384, FSI_BLOCKS_IN_MEGABLOCK,
                                                  m * FSI_BLOCKS_IN_MEGABLOCK * 16384, kJob);
      if (n == ~0ull) Fail("map");
      marked += n;
    }
    FreeVolumeInfo(copy);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double perMap = seconds / state.iterations();
  state.counters["blocks_marked"] = static_cast<double>(marked / state.iterations());
  state.counters["GiB/s"] = 64.0 / perMap;
  printf("VxFS layout %d: used-block map of a 64 GiB volume in %.3f s (%.1f GiB/s), %llu entries marked\n",
         static_cast<int>(state.range(0)), perMap, 64.0 / perMap,
         static_cast<unsigned long long>(marked / state.iterations()));
}
BENCHMARK(BM_VxfsUsedBlockMap)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
