// Snapshots of a test agent's 4 GiB disk over loop-back: a FAT16 volume at
// sector 2048 served by the test agent over the disk data channel, the agent
// answering copy-on-write control, the job's bitmaps, its change bitmap and
// the block-signature requests (0x7500, twenty blocks each). "tDM" runs each
// snapshot from its start (0x200) to its post-script step: a full beside dd
// writing the same bytes to the same disk; then, each after the agent
// rewrote 1 % of the volume's blocks, an incremental (the change spread over
// the volume, then in one run) and differentials, which compare every used
// block with the stored copy's signature and read only the changed ones.
// Each prints the blocks it read, the agent's disk reads and its time
// against the full's; a differential also the signature entries asked for.
#include "BenchAgentDisk.h"
#include "BenchSnapshotServer.h"
#include "TestAgentCowControl.h"
#include "TestAgentDiscovery.h"
#include "TestAgentDiskChannel.h"
#include "TestAgentMarks.h"
#include "TestAgentScripts.h"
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
#include "jobs/QvdbAccess.h"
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
  size_t reads = 0, refines = 0, signatures = 0;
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
  std::unique_ptr<qvpeer::SignatureResponder> signatures;
} g_agent;
void* g_history = nullptr;

// A finished snapshot is known to the history as a differential's base is
// looked up: its type, volume and length.
bool RecordInHistory(DWORD dwJob) {
  if (!g_history) return false;
  char volume[16];
  snprintf(volume, sizeof volume, "%x", static_cast<unsigned>(g_volume->dwVolumeSignature));
  if (!QVDB_ACCESS_S_LockJob(g_history, dwJob) && !QVDB_ACCESS_S_CreateJob(g_history, dwJob)) return false;
  const std::string type = std::to_string(g_volume->psVMDBVolume->dwType), length = std::to_string(kSectors - 1);
  int ok = QVDB_ACCESS_S_SetRecordProperty(g_history, dwJob, "Type", "1");
  ok &= QVDB_ACCESS_S_SetRecordProperty(g_history, dwJob, "Volume Type", type.c_str());
  ok &= QVDB_ACCESS_S_SetRecordProperty(g_history, dwJob, "Volume ID", volume);
  ok &= QVDB_ACCESS_S_SetRecordProperty(g_history, dwJob, "Volume Length", length.c_str());
  ok &= QVDB_ACCESS_S_CommitJob(g_history, dwJob);
  ok &= QVDB_ACCESS_S_UnLockJob(g_history, dwJob);
  return ok == 1;
}

// An empty history database of the root, the server's own.
bool OpenHistory() {
  const std::string path = g_root + "/history.txt";
  snprintf(szMGRHistory, sizeof szMGRHistory, "%s", path.c_str());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  QVDB_AddVersionHeaderToFile(f);
  fclose(f);
  g_history = QVDB_ACCESS_S_Initialize();
  if (!g_history || !QVDB_ACCESS_S_FileLoad(g_history, path.c_str())) return false;
  QVDB_ACCESS_pvHistoryDB = g_history;
  return true;
}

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
  g_agent.signatures = std::make_unique<qvpeer::SignatureResponder>(*g_agent.link, *g_agent.disks);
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
    if (BENCH_MakeFat16PatternDisk(g_image, 0x5e0a0001, kSectors) || !OpenHistory() || !StartAgent() ||
        !BENCH_RebuildVolumeDatabase())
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
      g_agent.signatures.reset();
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
double RunSnapshot(INT iSubType, DWORD dwBase, DWORD* pdwJob, DWORD* pdwRead, bool flStoredSignatures = false) {
  JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
  j->Id = ++g_nextJob;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->eSubType = iSubType;
  j->eState = JOB_STATE_RUNNING;
  j->iPolicyID = -1;
  j->dwBaseJobID = iSubType == JOB_SUB_TYPE_INCREMENTAL ? dwBase : 0;
  j->dwBaseDifferentialJob = dwBase;
  j->flUseSignaturesFromFiles = flStoredSignatures ? 1 : 0;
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
  const size_t signaturesBefore = g_agent.signatures->Requests().size();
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
  const std::vector<qvpeer::PeerSignatureRequest> asked = g_agent.signatures->Requests();
  for (size_t i = signaturesBefore; i < asked.size(); ++i)
    for (const qvpeer::PeerSignatureEntry& e : asked[i].entries)
      if (e.block != 0xFFFFFFFEu && (e.block || e.disk || e.sectors)) ++g_figures.signatures;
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
  while (!IsListEmpty(&j->sAgentsList)) MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&j->sAgentsList));
  // Its volume map goes back to the pool with the record, once: a second
  // return would hand the same map to the next job and to the reader of its
  // base at the same time.
  JOB_S_FreeJOBMemory(j);
  if (saved != 1 || !RecordInHistory(*pdwJob)) {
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
  state.counters["signatures asked"] = static_cast<double>(g_figures.signatures);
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

// dd reading the agent's image and writing the same bytes to the location's
// disk (bs=1M conv=fsync: the copy ends once the bytes are on the disk).
void BM_DdWritesTheSameBytesToTheLocation(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("set-up failed");
  const std::string out = g_location + "/dd.out";
  const std::string command = "dd if=" + g_image + " of=" + out + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                              std::to_string(static_cast<uint64_t>(kStart) * 512) + " count=" +
                              std::to_string(static_cast<uint64_t>(kBlocks) * 16384) + " conv=fsync 2>/dev/null";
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

// A snapshot over the previous job after the agent rewrote 1 % of the
// blocks, spread over the volume or in one run: an incremental (the agent's
// change bitmap names them) or a differential (every used block compared by
// signature). Prints the blocks read against the full's and the time as a
// fraction of the full's.
void RunAfterOnePercentChanged(benchmark::State& state, INT iSubType, int iSeed, bool flStoredSignatures = false,
                               bool flOneRun = false) {
  if (!Started() || !g_lastJob || g_fullSeconds <= 0) return state.SkipWithError("no full ran before");
  double seconds = 0;
  DWORD read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<QWORD> blocks;
    std::mt19937 rng(iSeed);
    const QWORD n = kBlocks / 100;
    const QWORD first = rng() % (kBlocks - n);
    for (QWORD i = 0; i < n; ++i) blocks.push_back(flOneRun ? first + i : (i * 100 + rng() % 100) % kBlocks);
    Rewrite(g_lastJob, blocks);
    state.ResumeTiming();
    DWORD job = 0;
    const double s = RunSnapshot(iSubType, g_lastJob, &job, &read, flStoredSignatures);
    if (s < 0) return state.SkipWithError("the snapshot did not complete");
    seconds += s;
    g_lastJob = job;
  }
  state.counters["blocks read"] = read;
  state.counters["of the full's blocks"] = static_cast<double>(read) / kBlocks;
  state.counters["of the full's time"] = seconds / state.iterations() / g_fullSeconds;
  state.counters["volume MB/s"] = kSectors * 512 / 1048576.0 / (seconds / state.iterations());
  Figures(state);
}

// 0: the change spread over the volume; 1: in one run.
void BM_IncrementalAfterOnePercentChanged(benchmark::State& state) {
  RunAfterOnePercentChanged(state, JOB_SUB_TYPE_INCREMENTAL, 33, false, state.range(0) == 1);
}
BENCHMARK(BM_IncrementalAfterOnePercentChanged)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 1: the stored copies' signatures come from the base's signature tables
// (what the job manager asks of a differential that is not a check point);
// 0: every stored copy is read back from the repository.
void BM_DifferentialAfterOnePercentChanged(benchmark::State& state) {
  RunAfterOnePercentChanged(state, JOB_SUB_TYPE_DIFFERENTIAL, 34 + static_cast<int>(state.range(0)), state.range(0) == 1);
}
BENCHMARK(BM_DifferentialAfterOnePercentChanged)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
