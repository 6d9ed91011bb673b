// A volume restore of a 1 GiB FAT16 snapshot (eight megablocks of one full
// snapshot) onto a partition of a server image disk and onto a partition of
// a test agent's disk over loop-back (the disk data channel), run by "tDM"
// from its start (0x300) to its job end (0x101), each beside dd writing the
// same bytes to the same partition.
#include "BenchAgentLink.h"
#include "BenchRepositoryRoot.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "agents/AGI.h"
#include "agents/Vab.h"
#include "service/Versions.h"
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
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr QWORD kSectors = 2097152;  // 1 GiB
constexpr QWORD kStart = 2048;
constexpr DWORD kAgentDisk = 0x5eed0a01;
std::string g_root, g_location, g_image, g_disk, g_agentDisk;
FS_VOLUME_INFO_def* g_destination = nullptr;  // on the server's disk
FS_VOLUME_INFO_def* g_agentDestination = nullptr;
// The test agent: its link, its discovery answers and its disk.
struct TestAgentParts {
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
} g_agent;
std::atomic<DWORD> g_finished{0};

int Sh(const std::string& command) {
  const int r = system(("set -e; (" + command + ") >/dev/null 2>&1").c_str());
  if (r) fprintf(stderr, "failed: %s\n", command.c_str());
  return r;
}

int Finished(DM_MESSAGE_def* m) {
  g_finished = m->dwJobID;
  return 1;
}
int Unmounted(DM_MESSAGE_def* m) {
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0);
}

// The agent interface on loop-back and a test agent "localhost" with one disk
// (g_agentDisk) served over the agent link and the data channel, discovered.
bool StartAgent() {
  if (VERSION_S_Init() != 1) return false;
  MGR_flConfigurationInitialized = 1;
  DAS_sSettings.dwListenAddress = BenchAddress("127.0.0.1");
  DAS_sSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.dwListenAddress = BenchAddress("127.0.0.1");
  VOK_AGENT_sAgentLinkSettings.wListenPort = 0;
  VOK_AGENT_sAgentLinkSettings.wInternalPort = 0;
  if (DAS_S_Init() != 1 || AGI_S_Init() != 1 || VAB_S_Init() != 1 || VOK_AGENT_S_Init() != 1) return false;
  const WORD linkPort = VOK_AGENT_S_GetListenPort(&VOK_AGENT_sVokAgentInfo, 5000), dasPort = DAS_S_GetListenPort(5000);
  if (!linkPort || !dasPort) return false;
  const char* address = "127.0.4.1";
  qvpeer::DiscoveryProfile profile;
  profile.name = "localhost";
  const QWORD sectors = kStart + kSectors + 2048;
  profile.disks.push_back({kAgentDisk, sectors, sectors / (255 * 63), 255, 63, 0, "/dev/sdq"});
  profile.address = ntohl(BenchAddress(address));
  qvpeer::DiskChannelOptions diskOptions;
  diskOptions.bindAddress = address;
  g_agent.disks = std::make_unique<qvpeer::DiskChannelAgent>(diskOptions);
  g_agent.disks->AddDisk(kAgentDisk, g_agentDisk);
  qvpeer::TestAgentOptions options;
  options.bindAddress = address;
  options.keepFrames = false;
  options.keepCommands = false;
  g_agent.link = std::make_unique<qvpeer::TestAgent>(options);
  g_agent.discovery = std::make_unique<qvpeer::DiscoveryResponder>(*g_agent.link, profile);
  qvpeer::ServeDisksOverLink(*g_agent.link, *g_agent.disks);
  if (!g_agent.link->Connect(linkPort) || !g_agent.link->WaitServerHello(5000)) return false;
  AGI_AGENT_INFORMATION_def* info = nullptr;
  for (int t = 0; t < 10000 && !info; ++t) {
    if (const DWORD id = AGI_S_GetAgentIDByAddress(BenchAddress(address))) info = AGI_GetAgentInformationByID(id);
    if (!info) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  bool discovered = false;
  for (int t = 0; t < 10000 && info && !discovered; ++t) {
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    discovered = info->sValidInformationFlags.flAllInformationValid == 1;
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    if (!discovered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!discovered || !g_agent.disks->Connect(dasPort)) {
    fprintf(stderr, "the test agent was not discovered or did not connect its disk\n");
    return false;
  }
  return true;
}

// The store with one folder location, the block maps, the volume layer over
// one image disk and a test agent's disk, and the data mover with its
// threads; job 5 holds every block of a 1 GiB FAT16 volume.
bool Started() {
  static bool ok = [] {
    g_root = BENCH_StartRepositoryRoot("bench_restore_");
    if (g_root.empty()) return false;
    if (BENCH_StartDataFolder().empty()) return false;
    g_location = BENCH_AddRepositoryLocation("D:\\rep");
    if (g_location.empty()) return false;
    std::filesystem::create_directories(g_location + "/JOB5");
    char mapped[1024];
    GEN_flInitializationStageCompleted = 1;
    VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = 4;
    VOK_CONF_sStaticConfiguration.dwDMSize = 30000;
    if (!MSGQPRIORITY_S_Init() || !SEM_POOL_S_Init() || !VCMLIB_INIT_S_Init() || !FSInitialize() || !FSI_S_Init() ||
        !FSI_AIO_S_Init() || !DM_SIGNATURE_S_Init() || !VM_S_Init() || !FSWINDOWS_S_Init() || !DC_S_Init() ||
        !SCAN_THREAD_S_Init()) {
      fprintf(stderr, "a module did not start\n");
      return false;
    }
    TBLINDX_S_Init();
    if (JOB_S_Init() != 1) return false;
    BENCH_RecordSnapshot(5, kSectors);
    // The source: a FAT16 volume over random bytes, cut into its megablock files.
    g_image = g_root + "/fat16.img";
    if (Sh("head -c " + std::to_string(kSectors * 512) + " /dev/urandom > " + g_image) ||
        Sh("mkfs.fat -F 16 -s 64 " + g_image) || Sh("printf MSDOS5.0 | dd of=" + g_image + " bs=1 seek=3 conv=notrunc"))
      return false;
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, 5);
    for (DWORD m = 0; m < kSectors / 262144; ++m) {
      char name[64];
      snprintf(name, sizeof name, "/JOB5/MBLK%04x.DAT", m);
      if (Sh("dd if=" + g_image + " of=" + g_location + name + " bs=1M skip=" + std::to_string(m * 128) +
             " count=128"))
        return false;
      std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e(8192);
      for (DWORD i = 0; i < 8192; ++i) e[i] = {i * 32, 5, 0xFF};
      if (!VCMLIB_S_SetBlocksControlData(&h, QWORD{m} * 8192, 8192, e.data()) ||
          !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, 8192))
        return false;
    }
    // The destination: one partition of the volume's size on an image disk.
    PLAT_MapPath("\\\\.\\PHYSICALDRIVE0", mapped, sizeof mapped);
    g_disk = mapped;
    std::filesystem::create_directories(std::filesystem::path(g_disk).parent_path());
    if (Sh("truncate -s " + std::to_string((kStart + kSectors + 2048) * 512) + " " + g_disk) ||
        Sh("printf 'label: dos\\nstart=2048, size=" + std::to_string(kSectors) + ", type=6\\n' | sfdisk -q " + g_disk))
      return false;
    // A test agent whose disk holds the same partition, discovered, its data connection made.
    g_agentDisk = g_root + "/agentdisk.img";
    if (Sh("truncate -s " + std::to_string((kStart + kSectors + 2048) * 512) + " " + g_agentDisk) ||
        Sh("printf 'label: dos\\nstart=2048, size=" + std::to_string(kSectors) + ", type=6\\n' | sfdisk -q " +
           g_agentDisk) ||
        !StartAgent())
      return false;
    // A rebuild the disk manager runs at the same time holds this one up.
    int rebuilt = 0;
    for (int i = 0; i < 100 && rebuilt != 1; ++i) {
      rebuilt = VM_S_Update(VM_ALL_AGENTS);
      if (rebuilt != 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (rebuilt != 1) {
      fprintf(stderr, "the volume database was not rebuilt\n");
      return false;
    }
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart != kStart || !p->psComponent || !p->psDisk || !p->psDisk->pPhysicalDisk) continue;
      FS_VOLUME_INFO_def* v = FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
      (VMDB_IS_AGENT_DISK_NUMBER(p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber) ? g_agentDestination : g_destination) =
          v;
    }
    if (!g_destination || !g_agentDestination || !DM_S_Init()) {
      fprintf(stderr, "no destination partition on %s or on the agent's disk\n", g_disk.c_str());
      return false;
    }
    // The threads stop before the process ends (a worker left waiting keeps
    // the exit from destroying what it waits on).
    atexit([] {
      DM_S_Stop();
      g_agent.link.reset();
      g_agent.discovery.reset();
      g_agent.disks.reset();
      VAI_S_Stop(&VOK_AGENT_sVokAgentInfo);
      DAS_S_Stop();
      AGI_S_Stop();
      SCAN_THREAD_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      DM_SIGNATURE_S_Stop();
      FS_S_Stop();
    });
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmounted);
    return true;
  }();
  return ok;
}

// Restores job 5 onto the volume once per iteration.
void Restores(benchmark::State& state, FS_VOLUME_INFO_def* psDestination) {
  static DWORD id = 100;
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
    DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (g_finished.load() != id && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (g_finished.load() != id) {
      // Left in flight: the process ends with it.
      state.SkipWithError("the restore did not end in 5 minutes");
      break;
    }
    if (j->eState != JOB_STATE_COMPLETED) state.SkipWithError("the restore did not complete");
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_RemoveJobFromQueues(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    FSI_S_FreeVolumeMapping(j->psVolumeMap);
    JOB_S_FreeJOBMemory(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSectors * 512));
}

void BM_RestoreOf1GiBToAServerImageDisk(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  Restores(state, g_destination);
}
BENCHMARK(BM_RestoreOf1GiBToAServerImageDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// dd writing the volume's bytes into the partition of the disk image.
void DdWrites(benchmark::State& state, const std::string& disk) {
  const std::string command = "dd if=" + g_image + " of=" + disk + " bs=16k seek=" + std::to_string(kStart / 32) +
                              " conv=notrunc 2>/dev/null";
  for (auto _ : state)
    if (system(command.c_str()) != 0) return state.SkipWithError("dd failed");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSectors * 512));
}

void BM_DdWritesTheSameBytesThere(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  DdWrites(state, g_disk);
}
BENCHMARK(BM_DdWritesTheSameBytesThere)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RestoreOf1GiBToATestAgentsDisk(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  Restores(state, g_agentDestination);
}
BENCHMARK(BM_RestoreOf1GiBToATestAgentsDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdWritesTheSameBytesIntoTheAgentsImage(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  DdWrites(state, g_agentDisk);
}
BENCHMARK(BM_DdWritesTheSameBytesIntoTheAgentsImage)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
