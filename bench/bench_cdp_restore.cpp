// A point-in-time restore run by "tDM" onto a partition of a server image
// disk, its time split into its two parts: the snapshot part (a full
// snapshot of a FAT16 volume written onto the partition, from the restore's
// start to its first continuous-data step) and the replay part (the job's
// continuous pairs, runs of 1 to 31 sectors at random places of the volume,
// written over it up to the point, from that step to the job's end). Each
// part's rate is printed beside dd writing the same bytes into the same
// partition: the volume's image for the snapshot part, the pairs' data
// files for the replay part (dd writes them in one sequential stream, the
// replay run by run where they belong).
//
// The volume is BENCH_CDP_VOLUME_MB large (a multiple of 128, default 256),
// the replayed data BENCH_CDP_MB (default 64).
#include "BenchCdpPairs.h"
#include "BenchFat16Snapshot.h"
#include "BenchSnapshotServer.h"

#include "datamover/DM.h"
#include "datamover/DmRestore.h"
#include "foundation/HandleMgr.h"
#include "jobs/JobControl.h"
#include "manager/MgrCyclic.h"
#include "platform/Root.h"
#include "service/CLog.h"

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

using Clock = std::chrono::steady_clock;

constexpr DWORD kSnapshot = 5;
constexpr QWORD kStart = 2048;
constexpr DWORD kDiskLabel = 0x1d15c0de;

QWORD MegabytesOf(const char* name, QWORD fallback, QWORD multiple) {
  const char* e = getenv(name);
  const long long mb = e ? atoll(e) : 0;
  return mb > 0 && mb % static_cast<long long>(multiple) == 0 ? static_cast<QWORD>(mb) : fallback;
}
const QWORD kSectors = MegabytesOf("BENCH_CDP_VOLUME_MB", 256, 128) * 2048;
const QWORD kReplayBytes = MegabytesOf("BENCH_CDP_MB", 64, 1) << 20;

std::string g_root, g_location, g_image, g_disk;
INT g_pairs = 0;
std::atomic<DWORD> g_finished{0};  // the last job whose end (0x101) arrived
std::atomic<int> g_steps{0};       // the replay's steps of the running job
std::atomic<LONGLONG> g_replayStartNs{0}, g_endNs{0};

LONGLONG Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int Finished(DM_MESSAGE_def* m) {
  g_endNs = Now();
  g_finished = m->dwJobID;
  return 1;
}
int Unmounted(DM_MESSAGE_def* m) {
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0);
}
// The replay's step, its first call marking the end of the snapshot part.
int ContinuousStep(DM_MESSAGE_def* m) {
  if (g_steps++ == 0) g_replayStartNs = Now();
  return DM_RESTORE_JOB_ReadWriteNextContinuousBlock(m);
}

// The modules a restore runs through, the snapshot and its continuous
// pairs, and the destination: a server image disk with one partition of
// the volume's size at kStart.
bool Started() {
  static bool ok = [] {
    if (!BENCH_StartSnapshotServer("bench_cdp_restore_", &g_root, &g_location, false) || !CLOG_S_Init() ||
        SCS_S_InitReadBackPools() != 1) {
      fprintf(stderr, "a module did not start\n");
      return false;
    }
    MGR_S_Stop();  // no scheduler
    g_image = g_root + "/fat16.img";
    if (!BENCH_Fat16Snapshot(g_location, kSnapshot, g_image, kSectors, 0)) return false;
    std::filesystem::create_directories(g_location + "/JOB" + std::to_string(kSnapshot) + "/ContSnap");
    g_pairs = BENCH_MakeCdpPairs(g_location, kSnapshot, kReplayBytes, kSectors);
    char mapped[1024];
    PLAT_MapPath("\\\\.\\PHYSICALDRIVE0", mapped, sizeof mapped);
    g_disk = mapped;
    char label[16];
    snprintf(label, sizeof label, "0x%08x", static_cast<unsigned>(kDiskLabel));
    std::filesystem::create_directories(std::filesystem::path(g_disk).parent_path());
    if (!g_pairs ||
        BENCH_Sh("truncate -s " + std::to_string((kStart + kSectors + 2048) * 512) + " " + g_disk) ||
        BENCH_Sh("printf 'label: dos\\nlabel-id: " + std::string(label) + "\\nstart=" + std::to_string(kStart) +
                 ", size=" + std::to_string(kSectors) + ", type=6\\n' | sfdisk -q " + g_disk) ||
        !BENCH_RebuildVolumeDatabase() || !DM_S_Init()) {
      fprintf(stderr, "the pairs, the disk or the data mover did not start\n");
      return false;
    }
    atexit([] {
      DM_S_Stop();
      BENCH_StopSnapshotServer();
      JOB_S_Stop();
      FS_S_Stop();
      MSGQ_S_Stop();
    });
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmounted);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK, ContinuousStep);
    return true;
  }();
  return ok;
}

// The volume of the partition at kStart of the image disk.
FS_VOLUME_INFO_def* Destination() {
  FS_VOLUME_INFO_def* found = nullptr;
  VM_S_SuspendUpdate();
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList && !found; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->qwStart == kStart && p->psComponent && p->psComponent->psVolume && p->psDisk && p->psDisk->pPhysicalDisk &&
        p->psDisk->pPhysicalDisk->dwDiskSignature == kDiskLabel)
      found = FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
  }
  VM_S_ResumeUpdate();
  return found;
}

// Seconds dd takes to write the input into the partition in 16 KB blocks.
double DdSeconds(const std::string& input) {
  const auto t0 = Clock::now();
  const std::string command = input + " | dd of=" + g_disk + " bs=16k iflag=fullblock seek=" +
                              std::to_string(kStart / 32) + " conv=notrunc status=none";
  if (system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_PointInTimeRestoreSnapshotThenReplay(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  FS_VOLUME_INFO_def* psDestination = Destination();
  if (!psDestination) return state.SkipWithError("no destination partition");
  std::string dataFiles;
  for (INT n = 0; n < g_pairs; ++n) dataFiles += " " + BENCH_CdpPairPath(g_location, kSnapshot, n, false);
  QWORD replayed = 0;
  for (INT n = 0; n < g_pairs; ++n)
    replayed += std::filesystem::file_size(BENCH_CdpPairPath(g_location, kSnapshot, n, false));
  static DWORD id = 100;
  double snapshot = 0, replay = 0, ddSnapshot = 0, ddReplay = 0;
  int steps = 0;
  for (auto _ : state) {
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    j->Id = ++id;
    j->eType = JOB_TYPE_RESTORE;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->eState = JOB_STATE_RUNNING;
    j->iPolicyID = -1;
    j->dwSourceJobID = kSnapshot;
    j->dwBaseJobID = psDestination->dwVolumeSignature;
    j->psTargetVolumeInfo = psDestination;
    j->dwMaximumOutstandingReads = 20;
    // Replayed up to a point after every record.
    j->flContinuousSnapshot = 1;
    j->sMount.dwContPoint = 1700000000;
    j->sMount.dwContSnapshotJob = kSnapshot;
    j->sMount.dwContOffsetSeconds = 1000000;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    g_steps = 0;
    g_replayStartNs = 0;
    const LONGLONG start = Now();
    DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0);
    const auto limit = Clock::now() + std::chrono::minutes(10);
    while (g_finished.load() != id && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (g_finished.load() != id) {
      // Left in flight: the process ends with it.
      state.SkipWithError("the restore did not end in 10 minutes");
      return;
    }
    if (j->eState != JOB_STATE_COMPLETED || !g_replayStartNs.load()) {
      state.SkipWithError("the restore did not complete with its replay");
      return;
    }
    snapshot += static_cast<double>(g_replayStartNs.load() - start) / 1e9;
    replay += static_cast<double>(g_endNs.load() - g_replayStartNs.load()) / 1e9;
    steps = g_steps.load();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_RemoveJobFromQueues(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_FreeJOBMemory(j);
    // The references, the same bytes into the same partition (not timed).
    state.PauseTiming();
    const double a = DdSeconds("cat " + g_image), b = DdSeconds("cat" + dataFiles);
    state.ResumeTiming();
    if (a < 0 || b < 0) return state.SkipWithError("dd failed");
    ddSnapshot += a;
    ddReplay += b;
  }
  const double n = static_cast<double>(state.iterations());
  const double volumeMB = static_cast<double>(kSectors * 512) / 1e6, replayMB = static_cast<double>(replayed) / 1e6;
  state.counters["snapshot_s"] = snapshot / n;
  state.counters["replay_s"] = replay / n;
  state.counters["snapshot_MB_s"] = volumeMB * n / snapshot;
  state.counters["dd_snapshot_MB_s"] = volumeMB * n / ddSnapshot;
  state.counters["replay_MB_s"] = replayMB * n / replay;
  state.counters["dd_replay_MB_s"] = replayMB * n / ddReplay;
  state.counters["replay_steps"] = steps;
  printf("point-in-time restore: snapshot part %.0f MB in %.2f s (%.1f MB/s, dd %.1f MB/s: %.2f of dd); replay part "
         "%.0f MB in %.2f s (%.1f MB/s, dd %.1f MB/s: %.2f of dd), %d steps\n",
         volumeMB, snapshot / n, volumeMB * n / snapshot, volumeMB * n / ddSnapshot, ddSnapshot / snapshot, replayMB,
         replay / n, replayMB * n / replay, replayMB * n / ddReplay, ddReplay / replay, steps);
}
BENCHMARK(BM_PointInTimeRestoreSnapshotThenReplay)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
