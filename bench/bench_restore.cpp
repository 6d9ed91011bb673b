// A volume restore of a 4 GiB FAT16 snapshot (one full snapshot; 4 GiB less
// 16 MiB, FAT16's largest with 64 KB clusters; QV_BENCH_RESTORE_GIB=1..3
// sizes it down for quick runs) onto a partition of a server image disk and
// onto a partition of a test agent's disk over loop-back (the disk data
// channel), run by "tDM" from its start (0x300) to its job end (0x101); and
// a whole-disk restore of four 256 MiB FAT16 snapshots ("restore A,B,C,D to
// <disk> boot A", the repository manager's actions 11 and 12, a new table
// and four restore jobs side by side) onto a blank image disk of the server
// and onto a blank disk of the test agent. Each is measured until its bytes
// are on the disk (the destination image flushed after the job end) and
// beside dd writing the same bytes to the same place right after it (bs=1M
// conv=fsync), from a flushed page cache both; each prints its MB/s, dd's
// and the ratio, and the job's own time without the flush.
#include "BenchAgentDisk.h"
#include "BenchFat16Snapshot.h"
#include "BenchSnapshotServer.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentRestore.h"
#include "agents/AGI.h"
#include "agents/Vab.h"
#include "service/Versions.h"
#include "admin/KzCli.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmRestore.h"
#include "datamover/DmSignature.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"
#include "platform/Root.h"
#include "repository/FsiAio.h"
#include "repository/RepFsiStore.h"
#include "repository/RepMgr.h"
#include "repository/ReplibListMgr.h"
#include "repository/Repository.h"
#include "repository/VcmLib.h"
#include "security/Security.h"
#include "service/CLog.h"
#include "service/ExternalNotification.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The volume: QV_BENCH_RESTORE_GIB GiB (1 to 3), else 4 GiB less 16 MiB.
QWORD SectorsFromEnvironment() {
  const char* gib = getenv("QV_BENCH_RESTORE_GIB");
  const int n = gib ? atoi(gib) : 4;
  return n >= 1 && n <= 3 ? QWORD(n) * 2097152 : 8355840;
}
const QWORD kSectors = SectorsFromEnvironment();
constexpr QWORD kStart = 2048;
constexpr DWORD kAgentDisk = 0x5eed0a01;
// The whole-disk restore: four snapshots (jobs 6 to 9, the first the boot
// one, its hidden sectors at kStart) onto a blank disk of this many sectors.
constexpr QWORD kPartSectors = 524288;  // 256 MiB
constexpr DWORD kFirstPartJob = 6, kParts = 4;
constexpr QWORD kBlankSectors = kParts * kPartSectors + 131072;
constexpr DWORD kBlankServerDisk = 0x2a40cafe, kBlankAgentDisk = 0x2a40beef;
std::string g_root, g_location, g_image, g_disk, g_agentDisk, g_blankDisk, g_blankAgentDisk;
std::vector<std::string> g_parts;  // the four volumes' images
// The test agent: its link, its discovery and restore answers and its disks.
struct TestAgentParts {
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
  std::unique_ptr<qvpeer::RestoreResponder> restores;
} g_agent;
DWORD g_blankAgentReported = 0;  // the blank disk's signature as the agent reports it
std::atomic<DWORD> g_finished{0};    // the last job whose end (0x101) arrived
std::atomic<DWORD> g_finishedJobs{0};  // how many ended

int Finished(DM_MESSAGE_def* m) {
  g_finished = m->dwJobID;
  ++g_finishedJobs;
  return 1;
}
int Unmounted(DM_MESSAGE_def* m) {
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0);
}

// An image disk of qwSectors with a DOS table of that signature holding one
// partition of qwPartition sectors at kStart (none for 0).
bool ImageDisk(const std::string& path, QWORD qwSectors, DWORD dwSignature, QWORD qwPartition) {
  char id[16];
  snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(dwSignature));
  const std::string partition =
      qwPartition ? "start=" + std::to_string(kStart) + ", size=" + std::to_string(qwPartition) + ", type=6\\n" : "";
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  return !BENCH_Sh("rm -f " + path + " && truncate -s " + std::to_string(qwSectors * 512) + " " + path) &&
         !BENCH_Sh("printf 'label: dos\\nlabel-id: " + std::string(id) + "\\n" + partition + "' | sfdisk -q " + path);
}

bool Fat16Snapshot(DWORD dwJob, const std::string& image, QWORD qwSectors, DWORD dwHidden) {
  return BENCH_Fat16Snapshot(g_location, dwJob, image, qwSectors, dwHidden);
}

// The agent interface on loop-back and a test agent "localhost" with two
// disks served over the agent link and the data channel, discovered: one
// holding a partition like the server's disk (g_agentDisk), one blank
// (g_blankAgentDisk, reported by the signature in its table).
bool StartAgent() {
  WORD linkPort = 0, dasPort = 0;
  if (!BENCH_StartAgentInterface(&linkPort, &dasPort)) return false;
  const char* address = "127.0.4.1";
  qvpeer::DiscoveryProfile profile;
  profile.name = "localhost";
  const QWORD sectors = kStart + kSectors + 2048;
  profile.disks.push_back({kAgentDisk, sectors, sectors / (255 * 63), 255, 63, 0, "/dev/sdq"});
  profile.disks.push_back(
      {kBlankAgentDisk, kBlankSectors, kBlankSectors / (255 * 63), 255, 63, 0, "/dev/sdr", g_blankAgentDisk});
  g_blankAgentReported = qvpeer::ReportedSignature(profile.disks.back(), profile.name);
  profile.address = ntohl(BenchAddress(address));
  g_agent.disks = BENCH_TestAgentDisks(address);
  g_agent.disks->AddDisk(kAgentDisk, g_agentDisk);
  g_agent.disks->AddDisk(g_blankAgentReported, g_blankAgentDisk);
  g_agent.link = BENCH_TestAgentLink(address);
  g_agent.discovery = std::make_unique<qvpeer::DiscoveryResponder>(*g_agent.link, profile);
  // The disk a whole-disk restore gives a new table is served under its new signature.
  g_agent.discovery->OnDiskChanged(
      [](uint32_t, uint32_t now, const std::string& path) { g_agent.disks->AddDisk(now, path); });
  g_agent.restores = std::make_unique<qvpeer::RestoreResponder>(*g_agent.link);
  DWORD agentId = 0;
  return BENCH_ConnectTestAgent(*g_agent.link, *g_agent.disks, address, linkPort, dasPort, &agentId);
}

// The partitions of a disk that are not extended, in the volume database's
// order: each one's start and volume signature.
std::vector<std::pair<QWORD, DWORD>> DiskPartitions(DWORD dwDiskSignature) {
  std::vector<std::pair<QWORD, DWORD>> out;
  VM_S_SuspendUpdate();
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (!p->psComponent || !p->psComponent->psVolume || !p->psDisk || !p->psDisk->pPhysicalDisk ||
        p->psDisk->pPhysicalDisk->dwDiskSignature != dwDiskSignature ||
        p->psComponent->psVolume->dwType == VMDB_VOLUME_TYPE_EXTENDED)
      continue;
    out.push_back({p->qwStart, p->psComponent->psVolume->physicalSig});
  }
  VM_S_ResumeUpdate();
  return out;
}

// Whether the volume database knows a disk of that signature.
bool DiskKnown(DWORD dwDiskSignature) {
  VM_S_SuspendUpdate();
  const bool known = VMDB_S_GetPhysicalDiskByPhysicalSignature(dwDiskSignature) != nullptr;
  VM_S_ResumeUpdate();
  return known;
}

// The store with one folder location, the block maps, the volume layer over
// two image disks (one holding a partition, one blank) and the test agent's
// disks, the data mover with its threads, the repository manager and the
// security module; job 5 holds every block of a 1 GiB FAT16 volume.
bool g_modulesStarted = false;
bool Started() {
  static bool ok = [] {
    g_root = BENCH_StartRepositoryRoot("bench_restore_");
    if (g_root.empty()) return false;
    if (BENCH_StartDataFolder().empty()) return false;
    g_location = BENCH_AddRepositoryLocation("D:\\rep");
    if (g_location.empty()) return false;
    char mapped[1024];
    GEN_flInitializationStageCompleted = 1;
    VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = 4;
    VOK_CONF_sStaticConfiguration.dwDMSize = 30000;
    if (!MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VCMLIB_INIT_S_Init() || !FSInitialize() || !FSI_S_Init() ||
        !FSI_AIO_S_Init() || !DM_SIGNATURE_S_Init() || !VM_S_Init() || !FSWINDOWS_S_Init() || !DC_S_Init() ||
        !SCAN_THREAD_S_Init() || !CLOG_S_Init() || !SECURITY_S_Init()) {
      fprintf(stderr, "a module did not start\n");
      return false;
    }
    g_modulesStarted = true;
    TBLINDX_S_Init();
    if (JOB_S_Init() != 1) return false;
    // No scheduler: it would look at the agents while their interface starts.
    MGR_S_Stop();
    g_image = g_root + "/fat16.img";
    if (!Fat16Snapshot(5, g_image, kSectors, 0)) return false;
    // The destinations: one partition of the volume's size on an image disk
    // and on the agent's disk; blank disks beside them.
    PLAT_MapPath("\\\\.\\PHYSICALDRIVE0", mapped, sizeof mapped);
    g_disk = mapped;
    PLAT_MapPath("\\\\.\\PHYSICALDRIVE1", mapped, sizeof mapped);
    g_blankDisk = mapped;
    g_agentDisk = g_root + "/agentdisk.img";
    g_blankAgentDisk = g_root + "/agentblank.img";
    if (!ImageDisk(g_disk, kStart + kSectors + 2048, 0x1d15c000, kSectors) ||
        !ImageDisk(g_blankDisk, kBlankSectors, kBlankServerDisk, 0) ||
        !ImageDisk(g_agentDisk, kStart + kSectors + 2048, kAgentDisk, kSectors) ||
        !ImageDisk(g_blankAgentDisk, kBlankSectors, kBlankAgentDisk, 0) || !StartAgent() ||
        !BENCH_RebuildVolumeDatabase() || !DM_S_Init() || REP_MGR_S_Init() != 1) {
      fprintf(stderr, "the disks, the agent, the data mover or the repository manager did not start\n");
      return false;
    }
    // The threads stop before the process ends (a worker left waiting keeps
    // the exit from destroying what it waits on).
    atexit([] {
      REP_MGR_S_Stop();
      DM_S_Stop();
      g_agent.link.reset();
      g_agent.restores.reset();
      g_agent.discovery.reset();
      g_agent.disks.reset();
      BENCH_StopAgentInterface();
      SCAN_THREAD_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      DM_SIGNATURE_S_Stop();
      FSI_AIO_S_Stop();
      REP_FSI_S_Stop();
      JOB_S_Stop();
      SECURITY_S_Stop();
      FS_S_Stop();
      EXTERNAL_NOTIFICATION_S_Stop();
      MSGQ_S_Stop();
    });
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmounted);
    return true;
  }();
  if (!ok && g_modulesStarted) {
    // Their stop is registered only once everything started: the process
    // ends here rather than destroy what the modules' threads still use.
    fprintf(stderr, "bench_restore: the set-up failed after the modules started; the run ends\n");
    fflush(nullptr);
    _exit(1);
  }
  return ok;
}

// The volume of the partition at kStart of the server's disk or the agent's.
FS_VOLUME_INFO_def* Destination(bool flAgentDisk) {
  const DWORD disk = flAgentDisk ? kAgentDisk : 0x1d15c000;
  for (const auto& [start, volume] : DiskPartitions(disk))
    if (start == kStart) return FindVolumeInfoBySignature(volume);
  fprintf(stderr, "no destination partition on disk 0x%x\n", static_cast<unsigned>(disk));
  return nullptr;
}

// Takes a finished job out of the queues and frees it (with its map and
// agents: freeing the map first as well would put its chunk twice into the
// pool's free list).
void Release(JOB_RECORD_def* j) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_RemoveJobFromQueues(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_FreeJOBMemory(j);
}

// Waits up to 5 minutes for n more job ends than `before`.
bool JobsEnded(DWORD before, DWORD n) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (g_finishedJobs.load() < before + n && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return g_finishedJobs.load() >= before + n;
}

// The page cache written back, so that a measurement does not pay for the
// writes of the one before it.
void Flushed() { sync(); }

// The bytes written to an image reach the disk; false when they could not.
bool FlushImage(const std::string& image) {
  const int fd = open(image.c_str(), O_RDWR);
  if (fd < 0) return false;
  const bool ok = fdatasync(fd) == 0;
  close(fd);
  return ok;
}

// dd writing `bytes` of the source at byte offset `at` of the image, bs=1M,
// flushed; its seconds, or 0 when it failed.
double DdSeconds(const std::string& source, const std::string& image, QWORD at) {
  Flushed();
  const auto began = std::chrono::steady_clock::now();
  if (BENCH_Sh("dd if=" + source + " of=" + image + " bs=1M oflag=seek_bytes seek=" + std::to_string(at) +
               " conv=notrunc,fsync 2>/dev/null"))
    return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The figures of a restore of `bytes` beside dd's.
void Figures(benchmark::State& state, QWORD bytes, double seconds, double jobSeconds, double ddSeconds) {
  const double mb = bytes / 1048576.0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = seconds > 0 ? mb / seconds : 0;
  state.counters["job MB/s"] = jobSeconds > 0 ? mb / jobSeconds : 0;
  state.counters["dd MB/s"] = ddSeconds > 0 ? mb / ddSeconds : 0;
  state.counters["ratio to dd"] = seconds > 0 && ddSeconds > 0 ? ddSeconds / seconds : 0;
}

// Restores job 5 onto the volume once per iteration, then dd writes the
// same bytes there.
void Restores(benchmark::State& state, bool flAgentDisk) {
  FS_VOLUME_INFO_def* psDestination = Destination(flAgentDisk);
  if (!psDestination) return state.SkipWithError("no destination");
  const std::string& image = flAgentDisk ? g_agentDisk : g_disk;
  static DWORD id = 100;
  double seconds = 0, jobSeconds = 0;
  for (auto _ : state) {
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    j->Id = ++id;
    j->eType = JOB_TYPE_RESTORE;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->eState = JOB_STATE_RUNNING;
    j->dwSourceJobID = 5;
    j->dwBaseJobID = psDestination->dwVolumeSignature;
    j->psTargetVolumeInfo = psDestination;
    j->dwMaximumOutstandingReads = 20;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    state.PauseTiming();
    Flushed();
    state.ResumeTiming();
    const DWORD before = g_finishedJobs.load();
    const auto began = std::chrono::steady_clock::now();
    DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0);
    if (!JobsEnded(before, 1) || g_finished.load() != id) {
      // Left in flight: the process ends with it.
      state.SkipWithError("the restore did not end in 5 minutes");
      break;
    }
    jobSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!FlushImage(image)) state.SkipWithError("the destination could not be flushed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (j->eState != JOB_STATE_COMPLETED) state.SkipWithError("the restore did not complete");
    Release(j);
  }
  const QWORD bytes = state.iterations() * kSectors * 512;
  if (BENCH_Sh("cmp -i 0:" + std::to_string(kStart * 512) + " -n " + std::to_string(kSectors * 512) + " " + g_image +
               " " + image))
    return state.SkipWithError("the partition differs from its source");
  double dd = 0;
  for (benchmark::IterationCount n = 0; n < state.iterations(); ++n) dd += DdSeconds(g_image, image, kStart * 512);
  Figures(state, bytes, seconds, jobSeconds, dd);
}

void BM_RestoreToAServerImageDisk(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  Restores(state, false);
}
BENCHMARK(BM_RestoreToAServerImageDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreToATestAgentsDisk(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  Restores(state, true);
}
BENCHMARK(BM_RestoreToATestAgentsDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Jobs 6 to 9: four 256 MiB FAT16 snapshots, the first with its hidden
// sectors at kStart, with the history fields a whole-disk restore reads.
bool FourSnapshots() {
  static bool ok = [] {
    for (DWORD k = 0; k < kParts; ++k) {
      const DWORD job = kFirstPartJob + k;
      g_parts.push_back(g_root + "/part" + std::to_string(k) + ".img");
      if (!Fat16Snapshot(job, g_parts.back(), kPartSectors, k ? 0 : kStart) ||
          !BENCH_SetRecordProperties(job, {{"Volume MBR Type", "6"},
                                           {"MGR Action Item ID", "3"},
                                           {"Class user friendly name", "Signature 0x5005 on host7"}}))
        return false;
    }
    return true;
  }();
  return ok;
}

// A restore administrator's login (an own account whose rights are cached).
SECURITY_SID_def* Administrator() {
  SECURITY_SID_def* s = SECURITY_AllocateSID();
  s->iAccountType = SECURITY_ACCOUNT_BRISKO;
  const BYTE sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0};
  memcpy(s->abySid, sid, sizeof sid);
  s->dwSidLength = sizeof sid;
  s->iVolumeRestore = 1;
  s->dwPrivilegesTime = static_cast<DWORD>(time(nullptr));
  return s;
}

std::atomic<int> g_answer{-1};  // the first step's answer

// The signature in a disk image's table.
DWORD TableSignature(const std::string& image) {
  DWORD sig = 0;
  if (FILE* f = fopen(image.c_str(), "rb")) {
    if (fseek(f, 440, SEEK_SET) != 0 || fread(&sig, 4, 1, f) != 1) sig = 0;
    fclose(f);
  }
  return sig;
}

// "restore 6,7,8,9 to <disk> boot 6" onto the blank disk (its signature as
// the volume database knows it, its image), once: the time from the request
// to the end of the fourth restore. Afterwards each partition is compared
// with its source; the time until the four restores were started (the
// second step, with its pauses for the disk to show up again) is a counter.
void DiskRestores(benchmark::State& state, DWORD dwDisk, const std::string& image) {
  if (!DiskKnown(dwDisk) || !DiskPartitions(dwDisk).empty())
    return state.SkipWithError("the disk is not there blank (one run per process)");
  double startedAfter = 0, seconds = 0, jobSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Flushed();
    state.ResumeTiming();
    char text[128];
    snprintf(text, sizeof text, "restore %u,%u,%u,%u to %x boot %u", kFirstPartJob, kFirstPartJob + 1,
             kFirstPartJob + 2, kFirstPartJob + 3, static_cast<unsigned>(dwDisk), kFirstPartJob);
    REP_MGR_MESSAGE_def m;
    REP_MGR_S_InitMessage(&m, REP_MGR_DISK_RESTORE, dwDisk);
    snprintf(m.szRestoreText, sizeof m.szRestoreText, "%s", text);
    m.psSecurityContext = Administrator();
    m.pfnCompletion = [](int r, DWORD) { g_answer = r; };
    g_answer = -1;
    dwLastError = 0;
    const DWORD before = g_finishedJobs.load();
    const auto began = std::chrono::steady_clock::now();
    if (!REP_MGR_S_PostMessage(&m)) return state.SkipWithError("the request was not posted");
    // The four restores in the active queue (the second step adds them under its lock).
    const auto limit = began + std::chrono::minutes(5);
    auto restores = [] {
      DWORD n = 0;
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e != &JOB_sActiveJobsList; e = e->Flink)
        n += CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink)->eType == JOB_TYPE_RESTORE;
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      return n;
    };
    while (g_finishedJobs.load() == before && restores() < kParts && g_answer.load() <= 0 && !dwLastError.load() &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    startedAfter += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (g_answer.load() > 0 || dwLastError.load()) {
      fprintf(stderr, "the request answered %d, then %u\n", g_answer.load(), static_cast<unsigned>(dwLastError.load()));
      return state.SkipWithError("the whole-disk restore failed");
    }
    if (!JobsEnded(before, kParts)) return state.SkipWithError("the restores did not end in 5 minutes");
    jobSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!FlushImage(image)) return state.SkipWithError("the disk could not be flushed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  }
  // The jobs, each completed, released; each partition holds its source.
  bool completed = true;
  for (;;) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_RECORD_def* j = IsListEmpty(&JOB_sActiveJobsList)
                            ? nullptr
                            : CONTAINING_RECORD(JOB_sActiveJobsList.Flink, JOB_RECORD_def, sQueueLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (!j) break;
    completed = completed && j->eState == JOB_STATE_COMPLETED;
    Release(j);
  }
  if (!completed) return state.SkipWithError("a restore did not complete");
  // The disk under the signature of its new table.
  const DWORD now = TableSignature(image);
  if (!DiskKnown(now)) BENCH_RebuildVolumeDatabase();
  const auto parts = DiskPartitions(now);
  if (parts.size() != kParts || parts[0].first != kStart) {
    fprintf(stderr, "%zu partitions on 0x%x\n", parts.size(), static_cast<unsigned>(now));
    return state.SkipWithError("the new table does not hold the four partitions");
  }
  for (DWORD k = 0; k < kParts; ++k)
    if (BENCH_Sh("cmp -i 0:" + std::to_string(parts[k].first * 512) + " -n " + std::to_string(kPartSectors * 512) + " " +
           g_parts[k] + " " + image))
      return state.SkipWithError("a partition differs from its source");
  // dd writing the four volumes where the restore put them.
  double dd = 0;
  for (benchmark::IterationCount n = 0; n < state.iterations(); ++n)
    for (DWORD k = 0; k < kParts; ++k) dd += DdSeconds(g_parts[k], image, parts[k].first * 512);
  Figures(state, state.iterations() * kParts * kPartSectors * 512, seconds, jobSeconds, dd);
  state.counters["restores_started_s"] = benchmark::Counter(startedAfter, benchmark::Counter::kAvgIterations);
}

void BM_FourPartitionDiskRestoreToABlankServerImageDisk(benchmark::State& state) {
  if (!Started() || !FourSnapshots()) return state.SkipWithError("set-up failed");
  DiskRestores(state, kBlankServerDisk, g_blankDisk);
}
BENCHMARK(BM_FourPartitionDiskRestoreToABlankServerImageDisk)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FourPartitionDiskRestoreToATestAgentsBlankDisk(benchmark::State& state) {
  if (!Started() || !FourSnapshots()) return state.SkipWithError("set-up failed");
  DiskRestores(state, g_blankAgentReported, g_blankAgentDisk);
}
BENCHMARK(BM_FourPartitionDiskRestoreToATestAgentsBlankDisk)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
