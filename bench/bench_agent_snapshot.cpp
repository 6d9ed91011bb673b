// Snapshots of a test agent's 4 GiB disk over loop-back: a FAT16 volume at
// sector 2048 served by the test agent over the disk data channel, with the
// agent answering copy-on-write control, the job's bitmaps and its change
// bitmap. "tDM" runs a full from the snapshot's start (0x200) to its
// post-script step, beside dd writing the same bytes to the same disk; then
// an incremental after the agent rewrote 1 % of the volume's blocks spread
// over it, and one after 1 % in one run, each timed as a fraction of the
// full's time.
#include "BenchAgentDisk.h"
#include "BenchSnapshotServer.h"
#include "TestAgentCowControl.h"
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
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/FsiAio.h"
#include "repository/VcmLib.h"
#include "service/Init.h"
#include "service/Versions.h"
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
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr QWORD kStart = 2048;
constexpr QWORD kSectors = 8355840;  // 4 GiB less 16 MiB: FAT16's largest with 64 KB clusters
constexpr QWORD kDiskSectors = kStart + kSectors + 2048;
constexpr QWORD kBlocks = kSectors / 32;
std::string g_root, g_location, g_image;
FS_VOLUME_INFO_def* g_volume = nullptr;
DWORD g_agentId = 0, g_signature = 0;
std::atomic<int> g_finished{0};
DWORD g_nextJob = 100;
double g_fullSeconds = 0;  // the last full's time
// What the last run asked of the test agent: read requests and their
// sectors, refines; and the mean time from a block's read request to its
// write reply.
struct RunFigures {
  size_t reads = 0, refines = 0;
  QWORD sectors = 0;
  double readToWriteMs = 0;
} g_figures;

// The test agent: its link, its discovery, copy-on-write and bitmap answers, its disk.
struct TestAgentParts {
  std::unique_ptr<qvpeer::DiskChannelAgent> disks;
  std::unique_ptr<qvpeer::TestAgent> link;
  std::unique_ptr<qvpeer::DiscoveryResponder> discovery;
  std::unique_ptr<qvpeer::CowControlResponder> cow;
  std::unique_ptr<qvpeer::MarksPeer> marks;
} g_agent;

int PostScript(DM_MESSAGE_def*) {
  ++g_finished;
  return 1;
}

// The agent interface on loop-back and the test agent with the disk image,
// discovered, its data connection made.
bool StartAgent() {
  WORD linkPort = 0, dasPort = 0;
  if (!BENCH_StartAgentInterface(&linkPort, &dasPort)) return false;
  const char* address = "127.0.0.2";
  qvpeer::DiscoveryProfile profile;
  profile.name = "agent2";
  profile.disks.push_back({0, kDiskSectors, kDiskSectors / (255 * 63), 255, 63, 0, "/dev/sdq", g_image, false});
  g_signature = qvpeer::ReportedSignature(profile.disks.back(), profile.name);
  profile.address = ntohl(BenchAddress(address));
  g_agent.disks = BENCH_TestAgentDisks(address);
  g_agent.disks->AddDisk(g_signature, g_image);
  g_agent.link = BENCH_TestAgentLink(address);
  g_agent.discovery = std::make_unique<qvpeer::DiscoveryResponder>(*g_agent.link, profile);
  g_agent.cow = std::make_unique<qvpeer::CowControlResponder>(*g_agent.link);
  g_agent.marks = std::make_unique<qvpeer::MarksPeer>(*g_agent.link);
  g_agent.marks->SetChangeDisk(g_signature, kDiskSectors);
  return BENCH_ConnectTestAgent(*g_agent.link, *g_agent.disks, address, linkPort, dasPort, &g_agentId);
}

// The store with one folder location, the block maps, the volume layer, the
// copy-on-write synchroniser, the data mover with its threads, and the test
// agent serving the disk image (its volume's data area a pattern).
bool Started() {
  static bool ok = [] {
    if (!BENCH_StartSnapshotServer("bench_agent_snapshot_", &g_root, &g_location, true)) return false;
    g_image = g_root + "/agentdisk.img";
    // The pattern: every 4 KB names its own number, from 4 MiB into the volume.
    if (BENCH_MakeFat16PatternDisk(g_image, 0x5e0a0001, kSectors) || !StartAgent() || !BENCH_RebuildVolumeDatabase())
      return false;
    g_volume = BENCH_AgentVolumeAt(kStart);
    if (!g_volume || !DM_S_Init()) {
      fprintf(stderr, "no volume on the agent's disk\n");
      return false;
    }
    atexit([] {
      DM_S_Stop();
      COW_SYNC_S_Stop();
      g_agent.link.reset();
      g_agent.cow.reset();
      g_agent.marks.reset();
      g_agent.discovery.reset();
      g_agent.disks.reset();
      BENCH_StopAgentInterface();
      BENCH_StopSnapshotServer();
    });
    DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
    if (MGR_flResetAppliance.load()) MGR_flResetAppliance = 0;  // no server to restart here
    return true;
  }();
  return ok;
}

// Runs one snapshot of the agent's volume to its post-script step; its
// seconds, or -1 (*pdwRead: blocks read); sets g_figures.
double RunSnapshot(INT iSubType, DWORD dwBase, DWORD* pdwJob, DWORD* pdwRead) {
  JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
  j->Id = ++g_nextJob;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->eSubType = iSubType;
  j->eState = JOB_STATE_RUNNING;
  j->iPolicyID = -1;
  j->dwBaseJobID = dwBase;
  j->dwVolumeSignature = j->dwVolumeID = g_volume->dwVolumeSignature;
  j->dwVolumeType = g_volume->psVMDBVolume->dwType;
  j->qwVolumeLength = kSectors - 1;
  j->psSourceVolumeInfo = g_volume;
  j->dwMaximumOutstandingReads = 20;
  j->dwNextMegaBlock = 1;
  if (!BENCH_AddJobAgent(j, g_agentId)) {
    fprintf(stderr, "no agent record\n");
    return -1;
  }
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_InsertActiveJob(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  g_finished = 0;
  const size_t requestsBefore = g_agent.disks->Requests().size();
  const size_t commandsBefore = g_agent.cow->Log().size();
  DM_S_ResetBlockLatency();
  const auto started = std::chrono::steady_clock::now();
  DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0);
  const auto limit = started + std::chrono::minutes(10);
  while (!g_finished.load() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!g_finished.load() || j->eState != JOB_STATE_COMPLETED) {
    fprintf(stderr, "job %u: state %c, %u blocks read\n", static_cast<unsigned>(j->Id), static_cast<char>(j->eState),
            j->dwTotalNumberOfBlocksRead);
    return -1;
  }
  *pdwJob = j->Id;
  *pdwRead = j->dwTotalNumberOfBlocksRead;
  const std::vector<qvpeer::DiskRequest> requests = g_agent.disks->Requests();
  g_figures = {};
  for (size_t i = requestsBefore; i < requests.size(); ++i)
    if (requests[i].operation == qvpeer::kDiskRead) {
      ++g_figures.reads;
      g_figures.sectors += requests[i].sectors;
    }
  const std::vector<qvpeer::PeerMonitorCommand> commands = g_agent.cow->Log();
  for (size_t i = commandsBefore; i < commands.size(); ++i) g_figures.refines += commands[i].subType == 0x1003;
  QWORD count = 0, sum = 0;
  DM_S_GetBlockLatency(&count, &sum);
  g_figures.readToWriteMs = count ? sum / 1e6 / count : 0;
  // Its block map written and dropped from memory, as the job's end does;
  // the next incremental copies it.
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, j->Id);
  const int saved = VCMLIB_S_RemoveVolumeControlData(&h, 1, 0);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_RemoveJobFromQueues(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Gives back the job's agents and its volume map too (once: a map given
  // back twice is handed to two later jobs).
  JOB_S_FreeJOBMemory(j);
  if (saved != 1) {
    fprintf(stderr, "the block map of job %u was not written\n", static_cast<unsigned>(*pdwJob));
    return -1;
  }
  return seconds;
}

// The agent rewrites the blocks of the volume and notes them as written
// after the job.
void Rewrite(DWORD dwAfterJob, const std::vector<QWORD>& blocks) {
  g_agent.marks->EndJob(dwAfterJob);
  std::vector<uint8_t> data(16384, 0xC3);
  for (QWORD b : blocks) {
    data[0] = static_cast<uint8_t>(b);
    g_agent.disks->WriteImage(g_signature, kStart + b * 32, data.data(), 32);
    g_agent.marks->NoteWrite((kStart + b * 32) / 32);
  }
}

DWORD g_lastJob = 0;

void Figures(benchmark::State& state) {
  state.counters["agent reads"] = static_cast<double>(g_figures.reads);
  state.counters["KB/read"] = g_figures.reads ? g_figures.sectors * 0.5 / g_figures.reads : 0;
  state.counters["read->write ms"] = g_figures.readToWriteMs;
  state.counters["refines"] = static_cast<double>(g_figures.refines);
}

void BM_FullSnapshotOfATestAgents4GiBDisk(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  QWORD bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    DWORD job = 0, read = 0;
    const double s = RunSnapshot(JOB_SUB_TYPE_FULL, 0, &job, &read);
    if (s < 0) return state.SkipWithError("the full did not complete");
    seconds += s;
    bytes += QWORD{read} * 16384;
    g_lastJob = job;
    g_fullSeconds = s;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = bytes / 1048576.0 / seconds;
  Figures(state);
}
BENCHMARK(BM_FullSnapshotOfATestAgents4GiBDisk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// dd reading the agent's image and writing the same bytes to the location's disk.
void BM_DdWritesTheSameBytesToTheLocation(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  const std::string out = g_location + "/dd.out";
  const std::string command = "dd if=" + g_image + " of=" + out + " bs=16k skip=" + std::to_string(kStart / 32) +
                              " count=" + std::to_string(kBlocks) + " 2>/dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) return state.SkipWithError("dd failed");
    state.PauseTiming();
    std::filesystem::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kSectors * 512));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kSectors * 512) / 1048576.0,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DdWritesTheSameBytesToTheLocation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An incremental over the previous job after the agent rewrote 1 % of the
// blocks: spread over the volume (0) or in one run (1). Prints its time as a
// fraction of the full's.
void BM_IncrementalAfterOnePercentChanged(benchmark::State& state) {
  if (!Started() || !g_lastJob || g_fullSeconds <= 0) return state.SkipWithError("no full ran before");
  const bool run = state.range(0) == 1;
  double seconds = 0;
  DWORD read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QWORD> blocks;
    std::mt19937 rng(33);
    const QWORD n = kBlocks / 100;
    const QWORD first = rng() % (kBlocks - n);
    for (QWORD i = 0; i < n; ++i) blocks.push_back(run ? first + i : (i * 100 + rng() % 100) % kBlocks);
    Rewrite(g_lastJob, blocks);
    state.ResumeTiming();
    DWORD job = 0;
    const double s = RunSnapshot(JOB_SUB_TYPE_INCREMENTAL, g_lastJob, &job, &read);
    if (s < 0) return state.SkipWithError("the incremental did not complete");
    seconds += s;
    g_lastJob = job;
  }
  state.counters["blocks read"] = read;
  state.counters["of the full's time"] = seconds / state.iterations() / g_fullSeconds;
  Figures(state);
}
BENCHMARK(BM_IncrementalAfterOnePercentChanged)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
