// The data mover's block paths: the block signature on 16 KB blocks (on one
// thread and on four, beside the table walk it replaced), sequential 16 KB
// and random 4 KB reads of a snapshot of a three-job chain through
// FSI_S_ReadCachedSectors, the full map of a 2 TB volume, and 16 KB appends
// through FSI_S_WriteRepositoryBlock (the repository I/O threads, then the
// signature threads) beside dd
// writing the same bytes to the same disk.
#include "BenchRepositoryRoot.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmSignature.h"
#include "datamover/FSI.h"
#include "foundation/Crc32.h"
#include "foundation/Infrastructure.h"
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
#include "verify/Aver.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// 16384 bytes are 32 sectors of 512, the 32 that turns block numbers into sector numbers below. A
// megablock of 8192 such blocks is 262144 sectors, or 128 MB.
constexpr DWORD kBlock = 16384;
constexpr DWORD kBlocks = 8192;  // one megablock

// The same seed gives the same bytes on every run, so two benchmarks that use the same seed work
// on equal data.
std::vector<BYTE> RandomBlock(unsigned seed) {
  std::vector<BYTE> b(kBlock);
  std::mt19937 rng(seed);
  for (BYTE& x : b) x = static_cast<BYTE>(rng());
  return b;
}

void BM_SignatureOf16KBlocks(benchmark::State& state) {
  // Each thread fills a block of its own, seeded by its index, so four threads share no buffer and
  // the table walk below hashes the same bytes.
  std::vector<BYTE> block = RandomBlock(static_cast<unsigned>(state.thread_index()));
  DWORD sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += AVER_S_CalculateMemoryBlockCRC(block.data(), kBlock));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_SignatureOf16KBlocks)->Threads(1)->Threads(4)->UseRealTime();

void BM_SignatureOf16KBlocksByTableWalk(benchmark::State& state) {
  std::vector<BYTE> block = RandomBlock(static_cast<unsigned>(state.thread_index()));
  DWORD sum = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sum += CalcHashValueWithLengthSliced(block.data(), ~0u, kBlock));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_SignatureOf16KBlocksByTableWalk)->Threads(1)->Threads(4)->UseRealTime();

// Filled in once by Started and only read afterwards. g_job is handed to the active job list and
// to the storage blocks by address, so it has to live as long as the process.
std::string g_root, g_location;
JOB_RECORD_def g_job = {};

// The store with one folder location, the block maps, the history database and
// the data mover's volume maps, block I/O and signature threads.
bool Started() {
  // The static runs the start-up once, whichever benchmark asks first. A failure is kept too:
  // later callers get false at once and skip, with no second try.
  static bool ok = [] {
    g_root = BENCH_StartRepositoryRoot("bench_datamover_");
    if (g_root.empty()) return false;
    if (BENCH_StartDataFolder().empty()) return false;
    g_location = BENCH_AddRepositoryLocation("D:\\rep");
    if (g_location.empty()) return false;
    VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = 4;
    if (!VCMLIB_INIT_S_Init() || !FSInitialize() || !FSI_S_Init() || !FSI_AIO_S_Init() || !DM_SIGNATURE_S_Init())
      return false;
    // The data mover's queue without "tDM": the acknowledgements stay in it.
    VOK_CONF_sStaticConfiguration.dwDMSize = 30000;
    if (!DM_S_Init()) return false;
    DM_S_Stop();
    // The list head has to be initialised before g_job is inserted, since an insert links into the
    // existing head.
    InitializeHeadList(&JOB_sActiveJobsList);
    g_job.Id = 1;
    g_job.eType = JOB_TYPE_SNAPSHOT;
    g_job.eState = JOB_STATE_RUNNING;
    JOB_S_InsertActiveJob(&g_job);
    return true;
  }();
  return ok;
}

void Record(DWORD dwJob, QWORD qwSectors) { BENCH_RecordSnapshot(dwJob, qwSectors); }

// Job 12 stores one megablock; job 13 changes every third block, job 14
// every fifth: a read of job 14 follows blocks to all three files.
bool ChainMade() {
  // Made once, in job order, because each job starts from a finished copy of the map of the job
  // before it.
  static bool ok = [] {
    if (!Started()) return false;
    const DWORD jobs[3] = {12, 13, 14}, every[3] = {1, 3, 5};
    for (int k = 0; k < 3; ++k) {
      const DWORD job = jobs[k];
      std::filesystem::create_directories(g_location + "/JOB" + std::to_string(job));
      VolumeControlHandle_def h;
      VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job);
      // Job 12 has no base. Jobs 13 and 14 inherit every entry and then overwrite only their own,
      // so block 1 still leads to job 12, block 3 to job 13, and blocks 5 and 15 to job 14.
      if (k) {
        VolumeControlHandle_def base;
        VCMLIB_INIT_S_InitializeVolumeControlHandle(&base, jobs[k - 1]);
        if (!VCMLIB_S_CopyVolumeControlData(&base, &h)) return false;
      }
      const std::string file = g_location + "/JOB" + std::to_string(job) + "/MBLK0000.DAT";
      int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      std::vector<BYTE> data = RandomBlock(job);
      // b is the block's place in the volume, slot its place in this job's file, which holds
      // changed blocks only, back to back. In job 14, block 10 is the third one written: slot 2,
      // sector offset 64.
      DWORD slot = 0;
      for (DWORD b = 0; b < kBlocks; b += every[k], ++slot) {
        if (write(fd, data.data(), kBlock) != static_cast<ssize_t>(kBlock)) return false;
        const FSI_MEGABLOCK_LUT_ENTRY_def e{slot * 32, job, 0xFF};
        if (!VCMLIB_S_SetBlockControlData(&h, b, &e)) return false;
      }
      close(fd);
      // After the loop slot equals the number of blocks written: 8192 for job 12, 2731 for job 13
      // and 1639 for job 14.
      if (!VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, 0, static_cast<int>(slot))) return false;
      // The recorded size is the whole volume, 262144 sectors, even for the jobs that store only
      // part of it.
      Record(job, QWORD{kBlocks} * 32);
    }
    return FSI_S_GetCacheVolumeMapping(14) != nullptr;  // held for the whole run
  }();
  return ok;
}

void BM_SequentialSnapshotReads16K(benchmark::State& state) {
  if (!ChainMade()) return state.SkipWithError("the chain could not be made");
  std::vector<BYTE> buffer(kBlock);
  DWORD block = 0;
  for (auto _ : state) {
    if (!FSI_S_ReadCachedSectors(14, buffer.data(), QWORD{block} * 32, 32)) return state.SkipWithError("read failed");
    // The fixed 8192 iterations make exactly one pass, so no block is read twice within a run.
    block = (block + 1) % kBlocks;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock));
}
BENCHMARK(BM_SequentialSnapshotReads16K)->Iterations(kBlocks)->UseRealTime();

void BM_RandomSnapshotReads4K(benchmark::State& state) {
  if (!ChainMade()) return state.SkipWithError("the chain could not be made");
  std::vector<BYTE> buffer(4096);
  std::mt19937 rng(5);
  for (auto _ : state) {
    // Picks one of 32768 aligned 4 KB pieces. The highest start is sector 262136, so a read ends
    // at 262144 at the latest, and since 8 divides 32 it never crosses from one 16 KB block into
    // the next.
    const QWORD sector = (rng() % (QWORD{kBlocks} * 32 / 8)) * 8;
    if (!FSI_S_ReadCachedSectors(14, buffer.data(), sector, 8)) return state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomSnapshotReads4K)->UseRealTime();

// Every block of a 2 TB volume: one uniform entry and 16,384 megablock counts.
void BM_FullMapOf2TBVolume(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the store did not start");
  FS_VOLUME_INFO_def info{};
  // This comes to 2^32 sectors, one more than a DWORD can hold, hence the 64-bit constant. Divided
  // by 32 and by 8192 it gives the 16,384 megablocks.
  info.qwSize = (2ull << 40) / 512;
  DWORD job = 100;
  for (auto _ : state) {
    FSI_VOLUME_MAP_def map{};
    map.psVolumeInfo = &info;
    if (!FSI_S_BuildFullVolumeMAP(&map, job)) return state.SkipWithError("the map failed");
    state.PauseTiming();
    VolumeControlHandle_def h;
    // The handle names the job whose map was just built; the increment then gives the next
    // iteration a fresh number. Removing the map is kept out of the measured time.
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job++);
    VCMLIB_S_RemoveVolumeControlData(&h, 0, 1);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FullMapOf2TBVolume)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Walks the whole posted queue on each call and adds one for each message with this command. The
// append benchmark polls it to learn when its blocks are finished.
size_t Acknowledged() {
  size_t n = 0;
  for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages()) n += m.dwCommand == 0x1605;
  return n;
}

// A megablock of 16 KB appends, each acknowledged after its signature.
void BM_AppendsThroughTheRepositoryIO(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the store did not start");
  std::vector<DM_STORAGE_BLOCK_CONTROL_def*> blocks(kBlocks);
  std::vector<BYTE> data = RandomBlock(1);
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, 1);
  // An append's place in the file is not known beforehand, so the entry carries a marker where
  // ChainMade stores slot * 32.
  const FSI_MEGABLOCK_LUT_ENTRY_def e{FSI_LUT_OFFSET_NOT_READ, 1, 0xFF};
  DWORD megablock = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The count must start from zero: 8192 acknowledgements left from the previous iteration would
    // end the wait below at once.
    DM_S_ClearPostedMessages();
    // The first block number of this megablock, such as 16384 for megablock 2.
    VCMLIB_S_SetBlocksControlDataUniform(&h, QWORD{megablock} * kBlocks, kBlocks, &e);
    char path[64];
    snprintf(path, sizeof path, "JOB1\\MBLK%04x.DAT", megablock);
    for (DWORD i = 0; i < kBlocks; ++i) {
      DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
      b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
      b->dwJobID = 1;
      b->psJob = &g_job;
      b->dwMegablock = megablock;
      b->dwBlock = i;
      // All 8192 blocks point at one buffer, which must stay alive and unchanged until the last of
      // them is acknowledged.
      b->pbData = data.data();
      blocks[i] = b;
    }
    state.ResumeTiming();
    // The measured time covers starting all the writes and then waiting, in steps of 1 ms, until
    // every block is acknowledged.
    for (DWORD i = 0; i < kBlocks; ++i)
      if (FSI_S_WriteRepositoryBlock(blocks[i], path, FSI_APPEND_OFFSET, data.data(), 32, 1, &g_job) != 1)
        return state.SkipWithError("a write failed to start");
    while (Acknowledged() < kBlocks) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.PauseTiming();
    // Blocks are freed only after the wait, when none is still in the hands of the I/O or
    // signature threads. The file is then closed by name, as the next iteration appends to another
    // one.
    for (DM_STORAGE_BLOCK_CONTROL_def* b : blocks) DM_S_FreeStorageBlock(b);
    HANDLE_MGR_CloseByName(path);
    ++megablock;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock) * kBlocks);
}
BENCHMARK(BM_AppendsThroughTheRepositoryIO)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdWritesOfTheSameBytes(benchmark::State& state) {
  if (!Started()) return state.SkipWithError("the store did not start");
  // 8192 blocks of 16 KB match one iteration of the append benchmark, and the file lies in the
  // same repository folder. Each iteration writes dd.bin anew.
  const std::string command = "dd if=/dev/zero of=" + g_location + "/dd.bin bs=16k count=8192 2>/dev/null";
  for (auto _ : state)
    if (system(command.c_str()) != 0) return state.SkipWithError("dd failed");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock) * kBlocks);
}
BENCHMARK(BM_DdWritesOfTheSameBytes)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
