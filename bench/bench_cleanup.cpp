// The cleanup of a chain: the time of the cleanup map for a chain of five
// jobs over a 500 GiB volume (a full holding every block, four incrementals
// each changing 1 % of the blocks, block maps made here), and the
// consolidation copy of a chain of a 1 GiB FAT16 volume (a full and an
// incremental changing 1 % of the blocks) run by "tDM" from the job's start
// (0x200) to its end (0x101), its blocks per second beside dd copying the
// same bytes between files; and stage 1 of a cleanup alone (the temporary
// look-up tables and bitmaps of the base job and of the two following jobs,
// each owning 40 megablocks of 8,192 entries); and a whole cleanup of a
// chain of five jobs (a full and four incrementals, each changing 1 % of the
// volume's blocks), the consolidation copy and the stages that make it
// permanent, with and without the rename of whole megablock files, beside
// cp copying the full's data files. The chain's volume is 512 MiB;
// QV_BENCH_CLEANUP_GIB=4 makes it 4 GiB.
#include "BenchSnapshotServer.h"

#include "datamover/DM.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmCleanupFiles.h"
#include "datamover/DmSnapshot.h"
#include "datamover/FSI.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationList.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "repository/VcmLib.h"
#include "service/GeneralConf.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr INT kPolicy = 7;
constexpr DWORD kMegablock = 8192;
constexpr QWORD kMapMegablocks = (500ull << 30) / 16384 / kMegablock;  // 4000: 500 GiB
constexpr DWORD kMapVolume = 0x500a, kCopyVolume = 0x1a2b;
constexpr QWORD kCopySectors = 2097152;  // 1 GiB
std::string g_root, g_location;
std::atomic<DWORD> g_finished{0};
MGR_ACTION_ITEM_def g_policy;

// The job's end (the job manager keeps no record of these jobs): the
// cleanup hears of the completed consolidation as at a job's end.
int Finished(DM_MESSAGE_def* m) {
  DM_CLEANUP_S_ChangeState(m->psJob && m->psJob->eState == JOB_STATE_COMPLETED ? DM_CLEANUP_STATE_CONSOLIDATION_FINISHED
                                                                               : DM_CLEANUP_STATE_CONSOLIDATION_FAILED);
  g_finished = m->dwJobID;
  return 1;
}
int NoCopy(JOB_RECORD_def*) { return 1; }

// A completed snapshot of the chain in the history and the indexed table.
bool Member(DWORD job, DWORD subType, DWORD volume, DWORD start, QWORD kb) {
  char vol[16];
  snprintf(vol, sizeof vol, "%x", static_cast<unsigned>(volume));
  const std::string sub = std::to_string(subType), when = std::to_string(start), size = std::to_string(kb),
                    policy = std::to_string(kPolicy);
  return BENCH_SetRecordProperties(job, {{"Type", "1"},
                                         {"Sub-Type", sub.c_str()},
                                         {"State", "67"},
                                         {"Volume ID", vol},
                                         {"MGR Action Item ID", policy.c_str()},
                                         {"Start time", when.c_str()},
                                         {"Size", size.c_str()},
                                         {"Show until", "1000"},
                                         {"Class User Friendly Name", "Signature 1a2b on host1 VolLetter /data"}}) &&
         JOB_S_UpdateJobInIndex(job, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0) == 1;
}

bool Started() {
  static bool ok = [] {
    if (!BENCH_StartSnapshotServer("bench_cleanup_", &g_root, &g_location, false) || !DM_S_Init() ||
        !DM_CLEANUP_S_CreateQueue() || JOB_LOCATION_LIST_S_Init() != 1)
      return false;
    InitializeHeadList(&g_policy.sJobIDs);
    InitializeHeadList(&g_policy.sClassIDs);
    g_policy.iID = kPolicy;
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    InsertTailList(&MGR_sActionItemsList, &g_policy.sLink);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    atexit([] {
      DM_S_Stop();
      BENCH_StopSnapshotServer();
      std::filesystem::remove_all(g_root);
    });
    return true;
  }();
  return ok;
}

JOB_RECORD_def* ConsolidationJob(DWORD id, DWORD base, DWORD volume) {
  JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
  j->Id = id;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
  j->eState = JOB_STATE_RUNNING;
  j->iPolicyID = kPolicy;
  j->dwVolumeSignature = j->dwVolumeID = volume;
  j->dwDestinationJobID = j->dwBaseJobID = base;
  j->psSourceVolumeInfo = nullptr;
  j->dwMaximumOutstandingReads = 20;
  snprintf(j->szJobName, sizeof j->szJobName, "consolidation");
  return j;
}

// Starts the consolidation job on "tDM", handles the cleanup's map message
// as its thread would and waits for the job's end; null, or what failed.
const char* RunConsolidation(JOB_RECORD_def* j, int iMinutes) {
  if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0)) return "the job did not start";
  DWORD type = 0;
  void* data = nullptr;
  while (!DM_CLEANUP_S_TakePostedMessage(&type, &data)) std::this_thread::yield();
  DM_CLEANUP_MESSAGE_def m{type, data};
  if (type != DM_CLEANUP_MSG_TYPE_BUILD_BITMAP || DM_CLEANUP_Dispatch(&m) != 1) return "the map was not built";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(iMinutes);
  while (g_finished.load() != j->Id && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return nullptr;
}

void Release(JOB_RECORD_def* j) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_RemoveJobFromQueues(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_FreeJOBMemory(j);
}

// Jobs 11 (full) to 15: the full holds every block of 4000 megablocks; each
// incremental changes 40 megablocks' worth of blocks (1 %).
bool MapChain() {
  static bool ok = [] {
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e(kMegablock);
    for (DWORD k = 0; k < 5; ++k) {
      const DWORD job = 11 + k;
      VolumeControlHandle_def h, prev;
      VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job);
      VCMLIB_INIT_S_InitializeVolumeControlHandle(&prev, job - 1);
      if (!(k ? VCMLIB_S_CopyVolumeControlData(&prev, &h) : VCMLIB_S_CreateVolumeControlData(&h, 0))) return false;
      const QWORD first = k ? (k - 1) * 1000 : 0, count = k ? kMapMegablocks / 100 : kMapMegablocks;
      for (QWORD m = first; m < first + count; ++m) {
        for (DWORD i = 0; i < kMegablock; ++i) e[i] = {i * 32, job, 0};
        if (!VCMLIB_S_SetBlocksControlData(&h, m * kMegablock, kMegablock, e.data()) ||
            !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, static_cast<DWORD>(m), kMegablock))
          return false;
      }
      if (!VCMLIB_S_FlushVolumeControlData(&h, 0) ||
          !Member(job, k ? JOB_SUB_TYPE_INCREMENTAL : JOB_SUB_TYPE_FULL, kMapVolume, 9000 + k,
                  count * kMegablock * 16))
        return false;
    }
    return TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots) == 1;
  }();
  return ok;
}

// The map of the chain's base job (15) into a new consolidation job, once
// per iteration.
void CleanupMap(benchmark::State& state) {
  if (!Started() || !MapChain()) return state.SkipWithError("the chain could not be made");
  DM_S_SetReadVolumeMappingReply(NoCopy);
  VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = 1;
  static DWORD id = 100;
  for (auto _ : state) {
    state.PauseTiming();
    JOB_RECORD_def* j = ConsolidationJob(++id, 15, kMapVolume);
    DM_CLEANUP_S_SetCleanupChain(kPolicy, kMapVolume, DM_CLEANUP_STATE_INITIATED);
    state.ResumeTiming();
    const int built = DM_CLEANUP_BuildCleanUpMAP(j);
    state.PauseTiming();
    const DWORD moved = j->psVolumeMap ? j->psVolumeMap->dwNumberOfValidBlocks : 0;
    state.counters["moved_blocks"] = moved;
    JOB_S_FreeJOBMemory(j);
    DM_CLEANUP_S_SetCleanupHappening(0);
    JOB_S_RemoveJobDirectoryFromRepository(id, 0, 0, nullptr, 0, 0, 0);
    state.ResumeTiming();
    if (!built) return state.SkipWithError("the map was not built");
  }
  state.counters["megablocks"] = static_cast<double>(kMapMegablocks);
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(kMapMegablocks * kMegablock), benchmark::Counter::kIsIterationInvariantRate);
  DM_S_SetReadVolumeMappingReply(DM_S_SnapshotReadVolumeMappingReply);
}
BENCHMARK(CleanupMap)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Stage 1 of a cleanup of base job 13 (jobs 11 and 12 removed, 14 and 15
// following it with 40 megablocks of 8,192 entries each): the temporary
// tables of 13 (all 4,000 megablocks), 14, 15 and the consolidation job,
// once per iteration; the temporary files are removed between iterations.
void Stage1(benchmark::State& state) {
  if (!Started() || !MapChain()) return state.SkipWithError("the chain could not be made");
  DM_S_SetReadVolumeMappingReply(NoCopy);
  VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = 1;
  DM_CLEANUP_S_SetStageWaits(0, 1000);
  const DWORD C = 300;
  JOB_RECORD_def* j = ConsolidationJob(C, 13, kMapVolume);
  DM_CLEANUP_S_SetCleanupChain(kPolicy, kMapVolume, DM_CLEANUP_STATE_INITIATED);
  const int built = DM_CLEANUP_BuildCleanUpMAP(j);
  JOB_S_FreeJOBMemory(j);
  if (!built) return state.SkipWithError("the map was not built");
  for (auto _ : state) {
    state.PauseTiming();
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED);
    state.ResumeTiming();
    const int ran = DM_CLEANUP_CleanupStage1();
    state.PauseTiming();
    M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
    const DWORD reached = DM_CLEANUP_GeneralInfo.eCleanupState;
    M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
    for (DWORD job : {C, 13u, 14u, 15u}) DM_CLEANUP_RollbackStage1Job(job);
    state.ResumeTiming();
    if (!ran || reached != DM_CLEANUP_STATE_STAGE_1_FINISHED) return state.SkipWithError("stage 1 failed");
  }
  DM_CLEANUP_FreeJobLists();
  DM_CLEANUP_S_SetCleanupHappening(0);
  JOB_S_RemoveJobDirectoryFromRepository(C, 0, 0, nullptr, 0, 0, 0);
  state.counters["megablocks"] = static_cast<double>(kMapMegablocks + 2 * kMapMegablocks / 100);
  DM_S_SetReadVolumeMappingReply(DM_S_SnapshotReadVolumeMappingReply);
}
BENCHMARK(Stage1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Jobs 21 (a full of a 1 GiB FAT16 volume, its bytes in its own files) and
// 22 (1 % of the blocks changed).
QWORD g_copied = 0;
bool CopyChain() {
  static bool ok = [] {
    const std::string image = g_root + "/fat16.img", folder = g_location + "/JOB21";
    if (BENCH_Sh("head -c " + std::to_string(kCopySectors * 512) + " /dev/urandom > " + image) ||
        BENCH_Sh("mkfs.fat -F 16 -s 64 " + image))
      return false;
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(g_location + "/JOB22");
    VolumeControlHandle_def full, inc;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&full, 21);
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&inc, 22);
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e(kMegablock);
    const DWORD megablocks = static_cast<DWORD>(kCopySectors / 32 / kMegablock);
    for (DWORD m = 0; m < megablocks; ++m) {
      char name[64];
      snprintf(name, sizeof name, "/MBLK%04x.DAT", m);
      if (BENCH_Sh("dd if=" + image + " of=" + folder + name + " bs=1M skip=" + std::to_string(m * 128) + " count=128"))
        return false;
      for (DWORD i = 0; i < kMegablock; ++i) e[i] = {i * 32, 21, 0};
      if (!VCMLIB_S_SetBlocksControlData(&full, QWORD{m} * kMegablock, kMegablock, e.data()) ||
          !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&full, m, kMegablock))
        return false;
    }
    if (!VCMLIB_S_FlushVolumeControlData(&full, 0) || !VCMLIB_S_CopyVolumeControlData(&full, &inc)) return false;
    // The incremental's changed blocks: every hundredth, in its own file.
    const std::string changed = g_location + "/JOB22/MBLK0000.DAT";
    QWORD own = 0;
    for (QWORD b = 0; b < kCopySectors / 32; b += 100, ++own) {
      FSI_MEGABLOCK_LUT_ENTRY_def x{static_cast<uint32_t>(own * 32), 22, 0};
      if (!VCMLIB_S_SetBlockControlData(&inc, b, &x)) return false;
    }
    if (BENCH_Sh("head -c " + std::to_string(own * 16384) + " /dev/urandom > " + changed) ||
        !VCMLIB_S_FlushVolumeControlData(&inc, 0) || !Member(21, JOB_SUB_TYPE_FULL, kCopyVolume, 8000, kCopySectors / 2) ||
        !Member(22, JOB_SUB_TYPE_INCREMENTAL, kCopyVolume, 8010, own * 16))
      return false;
    g_copied = kCopySectors / 32 - own;
    return TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots) == 1;
  }();
  return ok;
}

// A consolidation job of base job 22 copies 99 % of the volume's blocks from
// job 21 into its own file, once per iteration (every block copied: the
// whole-file renames are off).
void ConsolidationCopy(benchmark::State& state) {
  if (!Started() || !CopyChain()) return state.SkipWithError("the chain could not be made");
  VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = 0;
  VOK_CONF_sStaticConfiguration.dwConsolidationPausingThreshold = 0;
  static DWORD id = 200;
  for (auto _ : state) {
    state.PauseTiming();
    JOB_RECORD_def* j = ConsolidationJob(++id, 22, kCopyVolume);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    DM_CLEANUP_S_SetCleanupChain(kPolicy, kCopyVolume, DM_CLEANUP_STATE_INITIATED);
    state.ResumeTiming();
    if (const char* problem = RunConsolidation(j, 5)) return state.SkipWithError(problem);
    state.PauseTiming();
    const bool done = g_finished.load() == id && DM_CLEANUP_GeneralInfo.eCleanupState == DM_CLEANUP_STATE_CONSOLIDATION_FINISHED;
    if (!done)
      fprintf(stderr, "job %u: finished %u state %u cleanup %u last 0x%x read %u of %u\n", static_cast<unsigned>(id),
              static_cast<unsigned>(g_finished.load()), static_cast<unsigned>(j->eState),
              static_cast<unsigned>(DM_CLEANUP_GeneralInfo.eCleanupState), static_cast<unsigned>(DM_S_GetLastCommand(j)),
              static_cast<unsigned>(j->dwTotalNumberOfBlocksRead),
              static_cast<unsigned>(j->psVolumeMap ? j->psVolumeMap->dwNumberOfValidBlocks : 0));
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
    DM_CLEANUP_S_SetCleanupHappening(0);
    Release(j);
    JOB_S_RemoveJobDirectoryFromRepository(id, 0, 0, nullptr, 0, 0, 0);
    state.ResumeTiming();
    if (!done) return state.SkipWithError("the consolidation did not complete");
  }
  state.counters["blocks_per_s"] =
      benchmark::Counter(static_cast<double>(g_copied), benchmark::Counter::kIsIterationInvariantRate);
  // dd copying the same bytes between files.
  const std::string out = g_root + "/dd.out";
  const auto t0 = std::chrono::steady_clock::now();
  BENCH_Sh("dd if=" + g_root + "/fat16.img of=" + out + " bs=16k count=" + std::to_string(g_copied) + " conv=fsync");
  const double dd = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove(out);
  const double ddRate = g_copied / dd;
  state.counters["dd_blocks_per_s"] = ddRate;
  state.counters["ratio_to_dd"] = benchmark::Counter(static_cast<double>(g_copied) / ddRate,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ConsolidationCopy)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// ---- a five-job chain cleaned up from its consolidation copy to stage 4

// The chain's volume in sectors: 512 MiB, or QV_BENCH_CLEANUP_GIB GiB.
QWORD ChainSectors() {
  const char* v = getenv("QV_BENCH_CLEANUP_GIB");
  const QWORD gib = v && atoi(v) > 0 ? static_cast<QWORD>(atoi(v)) : 0;
  return gib ? gib * 2097152 : 1048576;
}

// The chain locks as the manager's start-up makes them.
bool ChainLocks() {
  static bool ok = [] {
    MEM_S_CreateMEMPool(&MGR_sChainOperationLockingMemoryPool, sizeof(MGR_CHAIN_OPERATION_LOCK), 20, 5,
                        "MGR_sChainOperationLockingMemoryPool");
    MGR_hChainOperationLockProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitializeHeadList(&MGR_sChainOperationLockingList);
    return MGR_hChainOperationLockProtectionSemaphore != nullptr;
  }();
  return ok;
}

// The full's megablock files, made once from random bytes; each run's full
// gets a copy of them.
std::string ChainSource() {
  static std::string folder = [] {
    const std::string f = g_root + "/chain_source";
    std::filesystem::create_directories(f);
    const DWORD megablocks = static_cast<DWORD>(ChainSectors() / 32 / kMegablock);
    for (DWORD m = 0; m < megablocks; ++m) {
      char name[64];
      snprintf(name, sizeof name, "/MBLK%04x.DAT", m);
      if (BENCH_Sh("head -c " + std::to_string(QWORD{kMegablock} * 16384) + " /dev/urandom > " + f + name)) return std::string();
    }
    return f;
  }();
  return folder;
}

// Jobs first+1 (the full) to first+5 of the volume: incremental k holds 1 %
// of the volume's blocks (at most a quarter megablock), the k-th such stretch
// of megablock 0, in its own file; the other megablocks are the full's alone.
bool MakeFiveJobChain(DWORD first, DWORD volume, QWORD* pqwChanged) {
  const QWORD blocks = ChainSectors() / 32;
  const DWORD megablocks = static_cast<DWORD>(blocks / kMegablock);
  // At most a quarter of a megablock each, so that the four fit in the first.
  const QWORD changed = std::min<QWORD>(blocks / 100, kMegablock / 4);
  const std::string source = ChainSource();
  if (source.empty()) return false;
  std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> e(kMegablock);
  for (DWORD k = 0; k < 5; ++k) {
    const DWORD job = first + 1 + k;
    const std::string folder = g_location + "/JOB" + std::to_string(job);
    std::filesystem::create_directories(folder);
    VolumeControlHandle_def h, prev;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job);
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&prev, job - 1);
    if (k == 0) {
      if (BENCH_Sh("cp " + source + "/MBLK*.DAT " + folder) || !VCMLIB_S_CreateVolumeControlData(&h, 0)) return false;
      for (DWORD m = 0; m < megablocks; ++m) {
        for (DWORD i = 0; i < kMegablock; ++i) e[i] = {i * 32, job, 0};
        if (!VCMLIB_S_SetBlocksControlData(&h, QWORD{m} * kMegablock, kMegablock, e.data()) ||
            !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, kMegablock))
          return false;
      }
    } else {
      char name[64];
      snprintf(name, sizeof name, "/MBLK%04x.DAT", 0);
      if (!VCMLIB_S_CopyVolumeControlData(&prev, &h) ||
          BENCH_Sh("head -c " + std::to_string(changed * 16384) + " /dev/urandom > " + folder + name))
        return false;
      for (QWORD i = 0; i < changed; ++i) {
        FSI_MEGABLOCK_LUT_ENTRY_def x{static_cast<uint32_t>(i * 32), job, 0};
        if (!VCMLIB_S_SetBlockControlData(&h, (k - 1) * changed + i, &x)) return false;
      }
    }
    if (!VCMLIB_S_FlushVolumeControlData(&h, 0) ||
        !Member(job, k ? JOB_SUB_TYPE_INCREMENTAL : JOB_SUB_TYPE_FULL, volume, 20000 + first + k,
                k ? changed * 16 : blocks * 16))
      return false;
  }
  *pqwChanged = changed;
  return TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots) == 1;
}

// One cleanup of the chain whose newest job is the base: the consolidation
// job copies (or, with the rename, moves whole files of) what the base needs
// of the four removed jobs, then stages 1 to 4 run as the cleanup's thread
// runs them. Every iteration cleans a new chain.
void FiveJobChainCleanup(benchmark::State& state) {
  if (!Started() || !ChainLocks() || ChainSource().empty()) return state.SkipWithError("the server could not start");
  const bool rename = state.range(0) != 0;
  VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization = rename ? 1 : 0;
  VOK_CONF_sStaticConfiguration.dwConsolidationPausingThreshold = 0;
  VOK_CONF_sStaticConfiguration.dwDROptimizationPercentage = 0;
  DM_CLEANUP_S_SetStageWaits(0, 1000);
  static DWORD first = 400;
  const QWORD bytes = ChainSectors() * 512;
  double seconds = 0;  // the timed part of the runs
  for (auto _ : state) {
    state.PauseTiming();
    first += 10;
    const DWORD volume = 0x7000 + first, base = first + 5, C = first + 9;
    QWORD changed = 0;
    if (!MakeFiveJobChain(first, volume, &changed)) return state.SkipWithError("the chain could not be made");
    DWORD approval = 0;
    if (!MGR_S_LockChainForOperation(kPolicy, volume, MGR_CHAIN_OPERATION_CLEANUP, &approval, nullptr))
      return state.SkipWithError("the chain lock was refused");
    JOB_RECORD_def* j = ConsolidationJob(C, base, volume);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_InsertActiveJob(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    DM_CLEANUP_S_SetCleanupChain(kPolicy, volume, DM_CLEANUP_STATE_INITIATED);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    if (const char* problem = RunConsolidation(j, 10)) return state.SkipWithError(problem);
    M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
    const bool copied = DM_CLEANUP_GeneralInfo.eCleanupState == DM_CLEANUP_STATE_CONSOLIDATION_FINISHED;
    DM_CLEANUP_GeneralInfo.dwBaseJob = base;
    M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
    if (!copied || g_finished.load() != C) return state.SkipWithError("the consolidation did not complete");
    // The job's end: its record in the history, the job out of the queues.
    const std::string size = std::to_string(j->psVolumeMap ? QWORD{j->psVolumeMap->dwNumberOfValidBlocks} * 16 : 0),
                      policy = std::to_string(kPolicy);
    Release(j);
    if (!BENCH_SetRecordProperties(C, {{"Type", "1"},
                                       {"Sub-Type", "3"},
                                       {"State", "67"},
                                       {"MGR Action Item ID", policy.c_str()},
                                       {"Start time", "30000"},
                                       {"Size", size.c_str()}}))
      return state.SkipWithError("no record of the consolidation job");
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
    DWORD type = DM_CLEANUP_MSG_TYPE_STAGE_1;
    void* data = nullptr;
    for (;;) {
      DM_CLEANUP_MESSAGE_def m{type, data};
      DM_CLEANUP_Dispatch(&m);
      if (!DM_CLEANUP_S_TakePostedMessage(&type, &data)) break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.PauseTiming();
    M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
    const DWORD end = DM_CLEANUP_GeneralInfo.eCleanupState;
    M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
    const bool cleaned = end == DM_CLEANUP_STATE_NONE && !std::filesystem::exists(g_location + "/JOB" + std::to_string(first + 1)) &&
                         std::filesystem::exists(g_location + "/JOB" + std::to_string(first + 4));
    DM_CLEANUP_S_SetCleanupHappening(0);
    MGR_S_UnlockChainForOperation(kPolicy, volume, MGR_CHAIN_OPERATION_CLEANUP);
    if (cleaned)
      for (DWORD job = first + 1; job <= C; ++job) JOB_S_RemoveJobDirectoryFromRepository(job, 0, 0, nullptr, 0, 0, 0);
    state.ResumeTiming();
    if (!cleaned) {
      fprintf(stderr, "cleanup of jobs %u-%u ended in state %u; folders of %u and %u: %d %d\n",
              static_cast<unsigned>(first + 1), static_cast<unsigned>(first + 5), static_cast<unsigned>(end),
              static_cast<unsigned>(first + 1), static_cast<unsigned>(first + 4),
              static_cast<int>(std::filesystem::exists(g_location + "/JOB" + std::to_string(first + 1))),
              static_cast<int>(std::filesystem::exists(g_location + "/JOB" + std::to_string(first + 4))));
      return state.SkipWithError("the cleanup did not end with the consolidated chain");
    }
  }
  // cp of the full's data files, as many bytes as the volume.
  const std::string out = g_root + "/cp.out";
  const auto t0 = std::chrono::steady_clock::now();
  BENCH_Sh("mkdir -p " + out + " && cp " + ChainSource() + "/MBLK*.DAT " + out + " && sync -f " + out);
  const double cp = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove_all(out);
  state.counters["MiB"] = static_cast<double>(bytes >> 20);
  state.counters["cp_s"] = cp;
  state.counters["ratio_to_cp"] = seconds / static_cast<double>(state.iterations()) / cp;
}
BENCHMARK(FiveJobChainCleanup)->ArgName("rename")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
