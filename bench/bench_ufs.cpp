// The used-block map of a 4 GiB UFS volume made by makefs (big-endian, 8 KB
// blocks, 1 KB fragments, a few hundred MB of files): every megablock mapped
// on a private copy of the volume info as the map builder does, read from an
// own image disk; beside `blkls -a` (sleuthkit) listing the same volume's
// allocated fragments, and their ratio from the same run. Then the reader's
// file reads of the volume's 64 MB file (UFSReadFile in 1 MB pieces, the read
// UFSReadFileData makes on a snapshot volume) beside icat writing the same
// file, in MB/s and as a ratio.
#include "BenchFsReaders.h"
#include "BenchTemp.h"
#include "filesystems/Ufs.h"
#include "filesystems/Unix.h"
#include "platform/Root.h"
#include "repository/BlockMapRecords.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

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
  double mapSeconds = 0, blklsSeconds = 0, readMBps = 0;
};

World& TheWorld() {
  static World w = [] {
    World w;
    w.folder = BENCH_MakeServerRoot("qvbench-ufs-");
    if (w.folder.empty()) Fail("folder");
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
    if (!BENCH_StartFsReaders()) Fail("start-up");
    // The map reads the groups' bitmaps through the copy-on-write
    // synchroniser, which serves a job it knows: job 1, as from its start of
    // copy-on-write.
    if (!BENCH_RegisterCowJob(1)) Fail("copy-on-write job");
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

// The standard output of a command ("" when it cannot run).
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// The inode of the volume's 64 MB file, as sleuthkit finds it (0 when it
// cannot).
QWORD BigFileInode(const World& w) {
  const std::string found = Output("ifind -n file6 " + w.image);
  return found.empty() || !isdigit(static_cast<unsigned char>(found[0])) ? 0 : std::stoull(found);
}

void BM_UfsReadFile(benchmark::State& state) {
  World& w = TheWorld();
  const QWORD inode = BigFileInode(w);
  if (!inode) return state.SkipWithError("ifind is not installed");
  FS_FILE_INFO_ENTRY_def* f = CreateUnixFileDescriptorFromInode(inode, w.volume);
  if (!f) Fail("descriptor");
  const QWORD size = f->qwFileRealSize;
  std::vector<BYTE> buffer(1 << 20);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (QWORD at = 0; at < size; at += buffer.size()) {
      const DWORD n = static_cast<DWORD>(size - at < buffer.size() ? size - at : buffer.size());
      if (UFSReadFile(at, n, f, buffer.data(), w.volume) < n) Fail("read");
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  FreeFileInfoEntry(f);
  UnixFreeAllocatedResourcesForScan(w.volume);
  w.readMBps = size / 1048576.0 * state.iterations() / seconds;
  state.SetBytesProcessed(static_cast<int64_t>(size * state.iterations()));
  state.counters["MB/s"] = w.readMBps;
}
BENCHMARK(BM_UfsReadFile)->Unit(benchmark::kMillisecond);

// The reference: icat writes the same file to /dev/null.
void BM_IcatReference(benchmark::State& state) {
  World& w = TheWorld();
  const QWORD inode = BigFileInode(w);
  if (!inode) return state.SkipWithError("ifind is not installed");
  const std::string command = "icat " + w.image + " " + std::to_string(inode) + " >/dev/null 2>&1";
  const QWORD size = 64ull << 20;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) return state.SkipWithError("icat is not installed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double mbps = size / 1048576.0 * state.iterations() / seconds;
  state.counters["MB/s"] = mbps;
  if (w.readMBps > 0) state.counters["read_vs_icat_speed"] = w.readMBps / mbps;
  printf("UFS file reads of a 64 MB file: %.0f MB/s, icat %.0f MB/s (ratio %.2f)\n", w.readMBps, mbps,
         w.readMBps > 0 ? w.readMBps / mbps : 0.0);
}
BENCHMARK(BM_IcatReference)->Unit(benchmark::kMillisecond);

}  // namespace
