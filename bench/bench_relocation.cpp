// Relocation of a folder location's job folders to another folder location,
// on the same file system and onto a second one (an ext4 image mounted over
// a loop device, as root only), beside `cp -r` of the same folders between
// the same places. QV_BENCH_RELOCATION_GIB sets the amount (default 10 GiB
// in ten job folders of 64 MiB files); the megabytes a second are the
// counters.
#include "BenchRepositoryRoot.h"
#include "jobs/JobLocationList.h"
#include "repository/RepDb.h"
#include "verify/DdlmRelocation.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
constexpr DWORD kJobs = 10;
constexpr size_t kFileBytes = 64u << 20;
// Each folder location may use 64 GiB of the volumes' 1 TiB.
constexpr DWORD kLocationSectors = static_cast<DWORD>((64ull << 30) / 512);

ULONGLONG Bytes() {
  const char* v = getenv("QV_BENCH_RELOCATION_GIB");
  const ULONGLONG gib = v && atoi(v) > 0 ? static_cast<ULONGLONG>(atoi(v)) : 10;
  return gib << 30;
}

std::string Mapped(const std::string& path) {
  char out[1024];
  PLAT_MapPath(path.c_str(), out, sizeof out);
  return out;
}

bool Started() {
  static const bool ok = [] {
    if (BENCH_StartRepositoryRoot("qvbench-relocation-").empty() || BENCH_StartDataFolder().empty()) return false;
    if (BENCH_AddRepositoryLocation("D:\\b", kLocationSectors).empty()) return false;
    return JOB_LOCATION_LIST_S_Init() == 1 && DDLM_S_Init() == 1;
  }();
  return ok;
}

// A second file system mounted at drive E (an ext4 image on a loop device);
// false where that cannot be made.
bool SecondFileSystem() {
  static const bool ok = [] {
    if (geteuid() != 0) return false;
    const std::string image = std::string(PLAT_S_GetRoot()) + "/e.img";
    const std::string folder = Mapped("E:\\");
    fs::create_directories(folder);
    const ULONGLONG size = Bytes() + Bytes() / 4 + (1ull << 30);
    const std::string make = "truncate -s " + std::to_string(size) + " " + image + " && mkfs.ext4 -q -F " + image +
                             " >/dev/null 2>&1 && mount -o loop " + image + " " + folder + " 2>/dev/null";
    if (system(make.c_str()) != 0) return false;
    atexit([] { umount2(Mapped("E:\\").c_str(), MNT_DETACH); });
    fs::create_directories(Mapped("E:\\rep"));
    return REPLIB_LISTMGR_S_AddRepositoryPath("E:\\rep", nullptr, static_cast<DWORD>(size / 512),
                                              static_cast<DWORD>((size / 512) >> 32), "", 0, 0, 0) != 0;
  }();
  return ok;
}

DWORD LocationOf(const std::string& path) { return REPLIB_LISTMGR_S_LocationIDOfPath(path.c_str()); }

// Fills location "D:\a" (made anew) with the job folders, listed there.
DWORD FillSource() {
  const std::string folder = Mapped("D:\\a");
  fs::create_directories(folder);
  const DWORD id = LocationOf("D:\\a\\");
  if (!REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id) &&
      !REPLIB_LISTMGR_S_AddRepositoryPath("D:\\a", nullptr, kLocationSectors, 0, "", 0, 0, 0))
    return 0;
  std::vector<char> data(kFileBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 12));
  const ULONGLONG perJob = Bytes() / kJobs;
  for (DWORD job = 1; job <= kJobs; ++job) {
    BENCH_SetRecordProperties(job, {{"Type", "1"}, {"State", "67"}});
    JOB_LOCATION_LIST_S_AddJobLocation(job, id, JOB_LOCATION_LIST_ROLE_PRIMARY);
    const std::string dir = folder + "/JOB" + std::to_string(job);
    fs::create_directories(dir);
    for (ULONGLONG done = 0, n = 0; done < perJob; done += kFileBytes, ++n) {
      const std::string file = dir + "/MBLK" + std::to_string(n) + ".DAT";
      const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
      close(fd);
    }
  }
  return id;
}

// Every location but the source and the target locked, so the one target takes it all.
void OnlyTarget(DWORD source, DWORD target) {
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    const DWORD id = REP_DB_GetLocationParams(l)->Signature;
    REP_DB_LockLocation(l, id != target ? 1 : 0);
  }
  (void)source;
}

void Clear(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind("JOB", 0) == 0) fs::remove_all(e.path());
}

void Run(benchmark::State& state, bool relocation, bool secondFileSystem) {
  if (!Started()) return state.SkipWithError("the repository root could not be made");
  if (secondFileSystem && !SecondFileSystem()) return state.SkipWithError("no second file system (needs root)");
  const std::string targetPath = secondFileSystem ? "E:\\rep\\" : "D:\\b\\";
  const DWORD target = LocationOf(targetPath);
  for (auto _ : state) {
    const DWORD source = FillSource();
    if (!source) return state.SkipWithError("the source location could not be added");
    sync();
    double seconds = 0;
    if (relocation) {
      OnlyTarget(source, target);
      const auto start = std::chrono::steady_clock::now();
      const int ok = DDLM_RELOCATION_S_Relocate(source, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 1);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!ok) return state.SkipWithError("the relocation failed");
    } else {
      const std::string cmd = "cp -r " + Mapped("D:\\a") + "/JOB* " + Mapped(targetPath);
      const auto start = std::chrono::steady_clock::now();
      if (system(cmd.c_str()) != 0) return state.SkipWithError("cp -r failed");
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetIterationTime(seconds);
    state.counters["MB_per_s"] = static_cast<double>(Bytes()) / 1e6 / seconds;
    Clear(Mapped(targetPath));
    Clear(Mapped("D:\\a"));
  }
}

void BM_RelocationSameFileSystem(benchmark::State& s) { Run(s, true, false); }
void BM_CpSameFileSystem(benchmark::State& s) { Run(s, false, false); }
void BM_RelocationTwoFileSystems(benchmark::State& s) { Run(s, true, true); }
void BM_CpTwoFileSystems(benchmark::State& s) { Run(s, false, true); }

}  // namespace

BENCHMARK(BM_RelocationSameFileSystem)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CpSameFileSystem)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RelocationTwoFileSystems)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CpTwoFileSystems)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
