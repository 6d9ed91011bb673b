// A full snapshot of a test agent's 1 GiB FAT16 volume (read over the disk
// data channel on loop-back) while the agent writes into it at 0, 10 and
// 50 MB/s with regular copy-on-write: random writes of 1 to 256 sectors, each
// reported with a notification in one to three parts, the preserved sectors
// sent when the server accepts them; the agent stops reporting writes in the
// ranges the server's refines released. Prints the snapshot's MB/s, the rate
// the agent reached, its writes and how many of them it reported, and the
// time the writes added to the job against the run without writes. Fake check
// points are posted every 5 s, as the manager's cyclic thread does.
#include "BenchAgentDisk.h"
#include "BenchSnapshotServer.h"
#include "TestAgentCowControl.h"
#include "TestAgentCowNotify.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "agents/AGI.h"
#include "agents/Vab.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmSignature.h"
#include "datamover/DmSnapshot.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "foundation/Bitmap.h"
#include "foundation/SignatureList.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "repository/FsiAio.h"
#include "repository/VcmLib.h"
#include "service/Versions.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

constexpr QWORD kSectors = 2097152;  // 1 GiB
constexpr QWORD kStart = 2048;
constexpr DWORD kAgentDisk = 0x5e0000c1;
constexpr const char* kAddress = "127.0.4.2";
std::string g_root, g_location, g_agentDisk;
FS_VOLUME_INFO_def* g_volume = nullptr;
DWORD g_agentId = 0;
std::atomic<int> g_finished{0};
std::atomic<bool> g_stopTicker{false};
std::thread g_ticker;
DWORD g_nextJob = 100;
double g_quietSeconds = 0;  // the run without writes

// The test agent: link, discovery answers, disk, copy-on-write control and
// notifications, and the job bitmaps' answers.
struct TestAgentParts {
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
  std::unique_ptr<qvpeer::CowNotifyPeer> writer;
  std::unique_ptr<qvpeer::CowControlResponder> control;
  std::unique_ptr<qvpeer::MarksPeer> marks;
} g_agent;

int PostScript(DM_MESSAGE_def*) {
  ++g_finished;
  return 1;
}
int NoDatabases(DM_MESSAGE_def*) { return 1; }

bool StartAgent() {
  WORD linkPort = 0, dasPort = 0;
  if (!BENCH_StartAgentInterface(&linkPort, &dasPort)) return false;
  const qvpeer::DiscoveryProfile profile = BENCH_OneDiskProfile("localhost", kAddress, kAgentDisk, kStart + kSectors + 2048);
  g_agent.disks = BENCH_TestAgentDisks(kAddress);
  g_agent.disks->AddDisk(kAgentDisk, g_agentDisk);
  g_agent.link = BENCH_TestAgentLink(kAddress);
  g_agent.discovery = std::make_unique<qvpeer::DiscoveryResponder>(*g_agent.link, profile);
  // The writer follows the start before the responder answers it.
  g_agent.writer = std::make_unique<qvpeer::CowNotifyPeer>(*g_agent.link, kAgentDisk, 0);
  g_agent.writer->UseDisk(*g_agent.disks, kAgentDisk);
  g_agent.writer->FollowCowControl();
  g_agent.control = std::make_unique<qvpeer::CowControlResponder>(*g_agent.link);
  g_agent.marks = std::make_unique<qvpeer::MarksPeer>(*g_agent.link);
  return BENCH_ConnectTestAgent(*g_agent.link, *g_agent.disks, kAddress, linkPort, dasPort, &g_agentId);
}

// The store with one folder location, the block maps, the volume layer, the
// synchroniser and the data mover with their threads, and the test agent
// with its FAT16 volume at sector 2048 (data area patterned).
bool Started() {
  static bool ok = [] {
    if (!BENCH_StartSnapshotServer("bench_cow_writes_", &g_root, &g_location, true)) return false;
    g_agentDisk = g_root + "/agentdisk.img";
    if (BENCH_MakeFat16PatternDisk(g_agentDisk, kAgentDisk, kSectors) || !StartAgent() ||
        !BENCH_RebuildVolumeDatabase())
      return false;
    g_volume = BENCH_AgentVolumeAt(kStart);
    if (!g_volume || !DM_S_Init()) {
      fprintf(stderr, "no volume on the agent's disk\n");
      return false;
    }
    // The manager's cyclic thread's fake check points, every 5 s.
    g_ticker = std::thread([] {
      for (int n = 1; !g_stopTicker.load(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (n % 50 == 0) COW_SYNC_S_FakeCheckpoints();
      }
    });
    atexit([] {
      g_stopTicker = true;
      if (g_ticker.joinable()) g_ticker.join();
      DM_S_Stop();
      if (g_agent.writer) g_agent.writer->Stop();
      g_agent.link.reset();
      g_agent.control.reset();
      g_agent.marks.reset();
      g_agent.writer.reset();
      g_agent.discovery.reset();
      g_agent.disks.reset();
      BENCH_StopAgentInterface();
      BENCH_StopSnapshotServer();
    });
    DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
    return true;
  }();
  return ok;
}

JOB_RECORD_def* NewJob() {
  JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
  j->Id = ++g_nextJob;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->eSubType = JOB_SUB_TYPE_FULL;
  j->eState = JOB_STATE_RUNNING;
  j->iPolicyID = -1;
  j->dwVolumeSignature = j->dwVolumeID = g_volume->dwVolumeSignature;
  j->dwVolumeType = g_volume->psVMDBVolume->dwType;
  j->qwVolumeLength = g_volume->psVMDBVolume->qwSize - 1;
  j->psSourceVolumeInfo = g_volume;
  j->dwMaximumOutstandingReads = 20;
  if (!BENCH_AddJobAgent(j, g_agentId)) fprintf(stderr, "no agent record\n");
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_InsertActiveJob(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return j;
}

// One full snapshot while the agent writes at the rate (MB/s, 0: none).
void BM_FullSnapshotWhileTheAgentWrites(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  if (MGR_flResetAppliance.load()) MGR_flResetAppliance = 0;  // no server to restart here
  const uint64_t rate = static_cast<uint64_t>(state.range(0)) << 20;
  double seconds = 0, writeSeconds = 0;
  QWORD bytes = 0, written = 0;
  size_t writes = 0, reported = 0;
  double tailSeconds = 0;
  for (auto _ : state) {
    JOB_RECORD_def* j = NewJob();
    g_finished = 0;
    const auto started = std::chrono::steady_clock::now();
    DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0);
    if (rate) {
      qvpeer::CowWriterOptions w;
      w.first = kStart + 8192;
      w.sectors = kSectors - 8192;
      w.maxSectors = 256;
      w.maxParts = 3;
      w.repeatPercent = 20;
      w.bytesPerSecond = rate;
      w.seed = static_cast<uint32_t>(j->Id);
      g_agent.writer->StartWriter(w);
    }
    // The last refine (length 0) goes out once every block is read; what
    // follows is the wait for the last copy-on-write reads to ripen.
    const auto limit = started + std::chrono::minutes(10);
    const size_t refinesBefore = g_agent.control->Log(0x1003).size();
    auto lastRefine = started;
    bool refined = false;
    while (!g_finished.load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!refined) {
        const std::vector<qvpeer::PeerMonitorCommand> r = g_agent.control->Log(0x1003);
        if (r.size() > refinesBefore && r.back().length == 0) {
          refined = true;
          lastRefine = std::chrono::steady_clock::now();
        }
      }
    }
    const auto ended = std::chrono::steady_clock::now();
    if (refined) tailSeconds += std::chrono::duration<double>(ended - lastRefine).count();
    seconds += std::chrono::duration<double>(ended - started).count();
    g_agent.writer->StopWriter();
    g_agent.writer->StopSnapshot();
    for (const qvpeer::CowWrite& w : g_agent.writer->Writes()) {
      written += QWORD{w.count} * 512;
      reported += !w.reported.empty();
    }
    writes += g_agent.writer->Writes().size();
    writeSeconds += std::chrono::duration<double>(ended - started).count();
    if (!g_finished.load()) {
      fprintf(stderr, "job %u: state %c, %u of %u blocks read, last command 0x%x\n", static_cast<unsigned>(j->Id),
              static_cast<char>(j->eState), j->dwTotalNumberOfBlocksRead,
              j->psVolumeMap ? j->psVolumeMap->dwNumberOfValidBlocks : 0,
              static_cast<unsigned>(DM_S_GetLastCommand(j)));
      state.SkipWithError("the snapshot did not end in 10 minutes");  // left in flight: the process ends with it
      break;
    }
    if (j->eState != JOB_STATE_COMPLETED) {
      fprintf(stderr, "job %u ended in state %c, reason %d\n", static_cast<unsigned>(j->Id), static_cast<char>(j->eState),
              static_cast<int>(j->iAbortReason));
      state.SkipWithError("the snapshot did not complete");
    }
    bytes += kSectors * 512;
    BENCH_DropJobAndItsData(j, g_location);
    while (!IsListEmpty(&j->sAgentsList)) MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&j->sAgentsList));
    FSI_S_FreeVolumeMapping(j->psVolumeMap);
    j->psVolumeMap = nullptr;
    JOB_S_FreeJOBMemory(j);
  }
  if (!rate && state.iterations()) g_quietSeconds = seconds / state.iterations();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = bytes / 1048576.0 / seconds;
  state.counters["agent MB/s"] = written / 1048576.0 / writeSeconds;
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["reported"] = static_cast<double>(reported);
  state.counters["after last refine s"] = tailSeconds / std::max<double>(1, state.iterations());
  state.counters["added s"] = g_quietSeconds ? seconds / state.iterations() - g_quietSeconds : 0;
}
// In this order: the run without writes first (the others' added time is
// measured against it).
BENCHMARK(BM_FullSnapshotWhileTheAgentWrites)->Arg(0)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
