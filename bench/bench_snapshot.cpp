// Full snapshots of FAT16 volumes of server image disks into a folder
// location, run by "tDM" from the snapshot's start (0x200) to its post-script
// step: one job over a 4 GiB volume, and four jobs at once over four 1 GiB
// volumes of four image disks (the same bytes in all, so that the location's
// disk holds one run's output at a time), beside dd copying the 4 GiB volume
// to the same file system (bs=1M conv=fsync: the snapshot's megablock files
// are on disk before it counts them complete). Each run prints its megabytes
// per second, its ratio to dd's, the messages per second through "DM_MSGQ"
// and the mean time from a block's read request to its write reply; a second
// run of the one job allows 64 blocks in flight in place of 20, to show
// whether that bound limits the job. The one job's run prints the process's
// peak resident size; the four jobs' run prints their time as a share of
// four single runs of one of them.
#include "BenchSnapshotServer.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmSignature.h"
#include "datamover/DmSnapshot.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "foundation/Bitmap.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/FsiAio.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "repository/VcmLib.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr QWORD kStart = 2048;
// QV_BENCH_SNAPSHOT_GIB=1..3 makes the one job's volume that many GiB and
// each of the four a quarter of it, for quick runs; by default 4 GiB (less
// 16 MiB: FAT16's largest with 64 KB clusters) and 1 GiB.
QWORD OneJobSectorsFromEnvironment() {
  const char* gib = getenv("QV_BENCH_SNAPSHOT_GIB");
  const int n = gib ? atoi(gib) : 4;
  return n >= 1 && n <= 3 ? QWORD(n) * 2097152 : 8355840;
}
const QWORD kOneJobSectors = OneJobSectorsFromEnvironment();
const QWORD kFourJobsSectors = kOneJobSectors == 8355840 ? 2097152 : kOneJobSectors / 4;
constexpr DWORD kDisks = 5;                  // disk 0 the 4 GiB one, disks 1 to 4 the others
std::string g_root, g_location;
std::string g_disks[kDisks];
FS_VOLUME_INFO_def* g_volumes[kDisks] = {};
std::atomic<int> g_finished{0};
DWORD g_nextJob = 100;

// The post-script step ends the run here; the volume of the server's own
// disk has no database to thaw.
int PostScript(DM_MESSAGE_def*) {
  ++g_finished;
  return 1;
}
int NoDatabases(DM_MESSAGE_def*) { return 1; }

QWORD SectorsOf(DWORD disk) { return disk == 0 ? kOneJobSectors : kFourJobsSectors; }

// The store with one folder location, the block maps, the volume layer over
// five image disks each holding one FAT16 volume at sector 2048 (its data
// area a pattern), the copy-on-write synchroniser and the data mover with its
// threads.
bool Started() {
  static bool ok = [] {
    char mapped[1024];
    if (!BENCH_StartSnapshotServer("bench_snapshot_", &g_root, &g_location, false)) return false;
    for (DWORD d = 0; d < kDisks; ++d) {
      PLAT_MapPath(("\\\\.\\PHYSICALDRIVE" + std::to_string(d)).c_str(), mapped, sizeof mapped);
      g_disks[d] = mapped;
      std::filesystem::create_directories(std::filesystem::path(g_disks[d]).parent_path());
      // The pattern: every 4 KB names its own number, from 4 MiB into the volume.
      if (BENCH_MakeFat16PatternDisk(g_disks[d], 0x5e000000 | (d + 1), SectorsOf(d))) return false;
    }
    if (!BENCH_RebuildVolumeDatabase()) return false;
    // Disk 0's volume is the only large one; the small ones are taken in any order.
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart != kStart || !p->psComponent) continue;
      FS_VOLUME_INFO_def* v = FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
      for (DWORD d = 0; v && v->psVMDBVolume && d < kDisks; ++d)
        if (!g_volumes[d] && v->psVMDBVolume->qwSize == SectorsOf(d)) {
          g_volumes[d] = v;
          break;
        }
    }
    for (DWORD d = 0; d < kDisks; ++d)
      if (!g_volumes[d]) {
        fprintf(stderr, "no volume on %s\n", g_disks[d].c_str());
        return false;
      }
    if (!DM_S_Init()) return false;
    // The threads stop before the objects they wait on go at exit.
    atexit([] {
      DM_S_Stop();
      BENCH_StopSnapshotServer();
    });
    DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
    return true;
  }();
  return ok;
}

// The engine's message counter; it wraps well above what a few
// milliseconds post, so the runs sample it that often.
DWORD Counter() {
  M_SemaphoreTake(DM_hProtectionSemaphore);
  const DWORD n = DM_dwMessageCounter;
  M_SemaphoreGive(DM_hProtectionSemaphore);
  return n;
}

JOB_RECORD_def* NewJob(FS_VOLUME_INFO_def* v, DWORD dwBound) {
  JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
  j->Id = ++g_nextJob;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->eSubType = JOB_SUB_TYPE_FULL;
  j->eState = JOB_STATE_RUNNING;
  j->iPolicyID = -1;
  j->dwVolumeSignature = j->dwVolumeID = v->dwVolumeSignature;
  j->dwVolumeType = v->psVMDBVolume->dwType;
  j->qwVolumeLength = v->psVMDBVolume->qwSize - 1;
  j->psSourceVolumeInfo = v;
  j->dwMaximumOutstandingReads = dwBound;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_InsertActiveJob(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return j;
}

// The 4 GiB volume copied by dd into the location's folder.
std::string DdCommand() {
  return "dd if=" + g_disks[0] + " of=" + g_location + "/dd.out bs=1M skip=" + std::to_string(kStart * 512 / 1048576) +
         " count=" + std::to_string(kOneJobSectors * 512 / 1048576) + " conv=fsync 2>/dev/null";
}

// dd's megabytes per second, measured once (0 when dd fails).
double DdMBps() {
  static const double mbps = [] {
    const auto started = std::chrono::steady_clock::now();
    const bool ok = system(DdCommand().c_str()) == 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::error_code ec;
    std::filesystem::remove(g_location + "/dd.out", ec);
    return ok && seconds > 0 ? kOneJobSectors * 512 / 1048576.0 / seconds : 0.0;
  }();
  return mbps;
}

// The process's peak resident size in megabytes since the last reset
// (writing 5 to clear_refs starts the peak again from the current size).
void ResetPeakResident() {
  if (FILE* f = fopen("/proc/self/clear_refs", "w")) {
    fputs("5", f);
    fclose(f);
  }
}
double PeakResidentMB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  fclose(f);
  return kb / 1024;
}

struct RunTotals {
  QWORD bytes = 0, messages = 0, count = 0, sum = 0;
  double seconds = 0;
  bool completed = true;
};

// Runs full snapshots of the given disks' volumes at once and adds to the
// totals; the jobs' folders and block maps are removed after the run.
void RunSnapshotsOnce(const std::vector<DWORD>& disks, DWORD dwBound, RunTotals& t) {
  std::vector<JOB_RECORD_def*> jobs;
  for (DWORD d : disks) jobs.push_back(NewJob(g_volumes[d], dwBound));
  g_finished = 0;
  DM_S_ResetBlockLatency();
  DWORD last = Counter();
  const auto started = std::chrono::steady_clock::now();
  for (JOB_RECORD_def* j : jobs) DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0);
  for (int waited = 0; g_finished.load() < static_cast<int>(jobs.size()); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const DWORD now = Counter();
    t.messages += now >= last ? now - last : now + (DM_MESSAGE_COUNTER_WRAP - 1) - last;
    last = now;
    if (waited % 15000 == 14999)
      for (JOB_RECORD_def* j : jobs)
        fprintf(stderr, "job %u: state %c, %u of %u blocks read, %u in flight, last command 0x%x\n",
                static_cast<unsigned>(j->Id), static_cast<char>(j->eState), j->dwTotalNumberOfBlocksRead,
                j->psVolumeMap ? j->psVolumeMap->dwNumberOfValidBlocks : 0, j->dwCurrentNumberOfStorageBlocks,
                static_cast<unsigned>(DM_S_GetLastCommand(j)));
  }
  t.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  QWORD c = 0, s = 0;
  DM_S_GetBlockLatency(&c, &s);
  t.count += c;
  t.sum += s;
  for (JOB_RECORD_def* j : jobs) {
    if (j->eState != JOB_STATE_COMPLETED) t.completed = false;
    t.bytes += QWORD{j->dwTotalNumberOfBlocksRead} * 16384;
    BENCH_DropJobAndItsData(j, g_location);
    JOB_S_FreeJOBMemory(j);
  }
}

// Runs full snapshots of the given disks' volumes at once and sets the
// counters. The one-job run also prints the peak resident size during it;
// the four-job run first times one of its jobs alone and prints the four
// together as a share of four such single runs.
void RunSnapshots(benchmark::State& state, const std::vector<DWORD>& disks, DWORD dwBound) {
  if (!Started()) return state.SkipWithError("set-up failed");
  // The repository's sanity check may see the status the set-up changed and
  // ask for a restart, which holds "tDM" up; this is no server to restart.
  if (MGR_flResetAppliance.load()) {
    fprintf(stderr, "a restart was asked for during the set-up; not here\n");
    MGR_flResetAppliance = 0;
  }
  const double dd = DdMBps();
  double single = 0;
  if (disks.size() > 1) {
    RunTotals alone;
    RunSnapshotsOnce({disks[0]}, dwBound, alone);
    if (!alone.completed) return state.SkipWithError("the single snapshot did not complete");
    single = alone.seconds;
  }
  RunTotals t;
  ResetPeakResident();
  for (auto _ : state) {
    RunSnapshotsOnce(disks, dwBound, t);
    if (!t.completed) state.SkipWithError("a snapshot did not complete");
  }
  const double mbps = t.bytes / 1048576.0 / t.seconds;
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes));
  state.counters["MB/s"] = mbps;
  state.counters["dd MB/s"] = dd;
  state.counters["ratio to dd"] = dd > 0 ? mbps / dd : 0;
  state.counters["DM_MSGQ msgs/s"] = t.messages / t.seconds;
  state.counters["read->write ms"] = t.count ? t.sum / 1e6 / t.count : 0;
  state.counters["peak RSS MB"] = PeakResidentMB();
  if (single > 0) {
    const double share = t.seconds / state.iterations() / (single * disks.size());
    state.counters["of single runs' time"] = share;
    printf("%zu jobs at once: %.2f s beside %zu single runs' %.2f s (ratio %.2f, target <= 0.6)\n", disks.size(),
           t.seconds / state.iterations(), disks.size(), single * disks.size(), share);
  } else {
    printf("full of %.0f MiB: %.1f MB/s beside dd %.1f MB/s (ratio %.2f, target >= 0.7); peak resident %.0f MB "
           "(target < 512)\n",
           kOneJobSectors * 512 / 1048576.0, mbps, dd, dd > 0 ? mbps / dd : 0, PeakResidentMB());
  }
}

void BM_FullSnapshotOf4GiB(benchmark::State& state) {
  RunSnapshots(state, {0}, static_cast<DWORD>(state.range(0)));
}
BENCHMARK(BM_FullSnapshotOf4GiB)->Arg(20)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourFullSnapshotsOf1GiBAtOnce(benchmark::State& state) { RunSnapshots(state, {1, 2, 3, 4}, 20); }
BENCHMARK(BM_FourFullSnapshotsOf1GiBAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdWritesTheSameBytesToTheLocation(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  const std::string command = DdCommand();
  for (auto _ : state) {
    if (system(command.c_str()) != 0) return state.SkipWithError("dd failed");
    state.PauseTiming();
    std::error_code ec;
    std::filesystem::remove(g_location + "/dd.out", ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kOneJobSectors * 512));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kOneJobSectors * 512) / 1048576.0,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DdWritesTheSameBytesToTheLocation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
