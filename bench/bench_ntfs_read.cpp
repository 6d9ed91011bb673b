// File reads of an NTFS volume: a 1 GiB file of a mkntfs image (64 KiB
// clusters) on a server image disk, fragmented into about ten thousand runs
// by the NTFS tests' helper over libntfs-3g (one contiguous file copied in
// with ntfscp when the helper was not built), read whole through the reader
// in 1 MiB pieces (the volume layer and the sectors list the reader builds
// from the file's runs), beside sleuthkit's icat writing the same file to
// /dev/null, from the same run and the same page cache. "ratio" is the
// reader's speed over icat's. Making the image takes about half a minute.
// Skips (with a message) when mkntfs, ntfscp or icat is missing.
#include "BenchTemp.h"
#include "filesystems/Ntfs.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SFile.h"
#include "platform/Root.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

#include "../tests/volumes/VmdbBuild.h"

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr QWORD kFileBytes = 1ull << 30;
constexpr DWORD kPiece = 1u << 20;
constexpr QWORD kImageSectors = (2300ull << 20) / 512;

int Sh(const std::string& command) { return system((command + " >/dev/null 2>&1").c_str()); }

struct NtfsBench {
  std::string root, image, error;
  FS_VOLUME_INFO_def* v = nullptr;
  QWORD record = 0;

  NtfsBench() {
    const std::string missing = BENCH_MissingTool({"mkntfs", "ntfscp", "icat", "ifind"});
    if (!missing.empty()) {
      error = missing + " is not installed";
      return;
    }
    root = BENCH_MakeServerRoot("qvbench-ntfs-");
    if (root.empty()) {
      error = "no temporary folder";
      return;
    }
    image = root + "/disks/PHYSICALDRIVE0";
    if (Sh("truncate -s " + std::to_string(kImageSectors * 512) + " " + image + " && mkntfs -F -f -q -c 65536 " +
           image)) {
      error = "mkntfs failed";
      return;
    }
#ifdef NTFS_FIXTURE_PROGRAM
    const std::string helper = NTFS_FIXTURE_PROGRAM;
    const std::string name = "/fill/file.bin";
    if (Sh(helper + " " + image + " mkdir /fill && " + helper + " " + image + " fragment /fill file.bin " +
           std::to_string(kFileBytes))) {
      error = "the helper could not fragment the file";
      return;
    }
#else
    const std::string name = "file.bin";
    const std::string source = root + "/file.bin";
    if (Sh("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + source + " && ntfscp -f " + image + " " +
           source + " file.bin")) {
      error = "ntfscp failed";
      return;
    }
    std::filesystem::remove(source);
#endif
    FILE* p = popen(("ifind -n " + name + " " + image + " 2>/dev/null").c_str(), "r");
    unsigned long long found = 0;
    if (!p || fscanf(p, "%llu", &found) != 1) error = "ifind found no file";
    if (p) pclose(p);
    record = found;
    if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
        MSGQPRIORITY_S_Init() != 1 ||
        VM_S_Init() != 1)
      error = "the modules did not start";
    SFILE_S_Init();
    GEN_flInitializationStageCompleted = 1;
    if (error.empty() && (FSWINDOWS_S_Init() != 1 || DC_S_Init() != 1 || FSInitialize() != 1))
      error = "the volume layer did not start";
    if (!error.empty()) return;
    using namespace vmdb_build;
    Reset();
    VMDB_DISK* d = Disk(0, 0x1234, kImageSectors);
    VMDB_VOLUME* vol = Volume(0x9abc, kImageSectors, VMDB_VOLUME_TYPE_NTFS);
    Partition(Component(vol, VMDB_COMPONENT_TYPE_BASIC), d, 0, kImageSectors);
    if (!FS_AddPhysicalVolume(vol, nullptr) || !(v = GetPVolumeInfoByVMVolume(vol)))
      error = "the volume was not entered";
    else if (NTFSInitVolumeInfo(v) != 1)
      error = "the reader did not take the volume";
  }
  static NtfsBench& Shared() {
    static NtfsBench s;
    return s;
  }
};

// Reads the whole file through the reader; the bytes read.
QWORD ReadThroughReader(NtfsBench& s, std::vector<BYTE>& buffer) {
  FS_FILE_INFO_ENTRY_def* file = GetFreeFileInfoEntry();
  file->qwFileRefIndex = s.record;
  QWORD done = 0;
  for (QWORD offset = 0; offset < kFileBytes; offset += kPiece) {
    const DWORD got = NTFS_S_ReadFileOnVolume(s.v, file, buffer.data(), offset, kPiece);
    done += got;
    if (got != kPiece) break;
  }
  FreeFileInfoEntry(file);
  return done;
}

double SecondsOfIcat(NtfsBench& s) {
  const auto start = std::chrono::steady_clock::now();
  Sh("icat " + s.image + " " + std::to_string(s.record) + " > /dev/null");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_NtfsReadFileBesideIcat(benchmark::State& state) {
  NtfsBench& s = NtfsBench::Shared();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<BYTE> buffer(kPiece);
  SecondsOfIcat(s);  // both from the page cache
  if (ReadThroughReader(s, buffer) != kFileBytes) {
    state.SkipWithError("the reader did not read the whole file");
    return;
  }
  double reader = 0, icat = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ReadThroughReader(s, buffer));
    reader += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    icat += SecondsOfIcat(s);
    state.ResumeTiming();
  }
  const double mb = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["reader_MB_s"] = mb / reader;
  state.counters["icat_MB_s"] = mb / icat;
  state.counters["ratio"] = icat / reader;
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}
BENCHMARK(BM_NtfsReadFileBesideIcat)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
