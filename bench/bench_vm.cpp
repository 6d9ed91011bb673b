// Sector mapping and raw disk reads: forward mappings of one 16 KB block for
// simple, 3-column striped and RAID-5 volumes and reverse mappings, in a
// database of 600 partitions; 16 KB synchronous and asynchronous reads of an
// image disk, with dd reading the same file for comparison.
#include "BenchTemp.h"
#include "agents/VokAgent.h"
#include "foundation/MemPool.h"
#include "platform/Root.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures sector mapping in both directions and raw 16 KB reads, with dd on the same image for
// comparison. Setup runs once, from whichever benchmark comes first, and builds by hand a volume
// database of three disks plus an image file for disk 0. Forward and Reverse then walk through a
// volume or partition and give each returned list back to its memory pool, while the read
// benchmarks step through the image and wrap at its end. Volumes, paths and the last partition's
// start are shared through globals that hold nothing useful until Setup has run.
const QWORD kBlock = 32;                   // sectors of 16 KB
const QWORD kImageBytes = 256ull << 20;    // the image disk read by the I/O benchmarks

VMDB_VOLUME* g_simple = nullptr;
VMDB_VOLUME* g_stripe = nullptr;
VMDB_VOLUME* g_raid = nullptr;
std::string g_root, g_image;
QWORD g_lastFiller = 0;  // start of the partition at the end of the partition list

// Makes a physical disk and the disk record pointing to it. The signature is 0x1000 plus the
// number, which is how the reverse benchmarks name disks 0 and 2.
VMDB_DISK* Disk(DWORD number) {
  VMDB_PHYSICAL_DISK* pd = VMDB_AddPhysicalDisk();
  VMDB_DISK* d = VMDB_AddDisk();
  pd->uiPhysicalDiskNumber = number;
  pd->dwDiskSignature = 0x1000 + number;
  pd->flValid = 1;
  pd->qwSize = 1ull << 32;
  d->pPhysicalDisk = pd;
  return d;
}

// Builds a volume with one component. columns = 0 means a single partition holding the whole size;
// otherwise disks must have an entry for each column, and every partition begins at the same start
// sector.
VMDB_VOLUME* Volume(DWORD sig, QWORD size, DWORD type, QWORD stripe, DWORD columns, VMDB_DISK** disks, QWORD start) {
  VMDB_VOLUME* v = VMDB_AddVolume();
  v->physicalSig = sig;
  v->qwSize = size;
  InitializeHeadList(&v->sComponentList);
  VMDB_COMPONENT* c = VMDB_AddComponent();
  c->eComponentType = type;
  c->qwStripeSize = stripe;
  c->dwColumns = columns;
  c->bNumberOfParts = columns ? columns : 1;
  c->psVolume = v;
  InitializeHeadList(&c->sPartitionList);
  InsertTailList(&v->sComponentList, &c->sVolumeLink);
  v->dwComponents = 1;
  const DWORD parts = columns ? columns : 1;
  // RAID-5 gives one column's worth of space to parity, so the size is shared among one column
  // fewer. For 6,291,456 sectors and 3 columns a stripe gets 2,097,152 sectors a partition and
  // RAID-5 gets 3,145,728.
  const QWORD each = columns ? size / (type == VMDB_COMPONENT_TYPE_RAID5 ? columns - 1 : columns) : size;
  for (DWORD i = 0; i < parts; ++i) {
    VMDB_PARTITION* p = VMDB_AddPartition();
    p->qwStart = start;
    p->qwSize = each;
    p->dwColumn = i;
    p->psDisk = disks[i];
    p->psComponent = c;
    InsertTailList(&c->sPartitionList, &p->sComponentLink);
    ++c->dwPartitionsAdded;
  }
  return v;
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  g_root = BENCH_MakeTempFolder("qvbench-vm-");
  if (g_root.empty()) abort();
  PLAT_S_SetRoot(g_root.c_str());
  mkdir((g_root + "/disks").c_str(), 0755);
  g_image = g_root + "/disks/PHYSICALDRIVE0";
  MEM_S_Init();
  VM_S_Init();
  // The records are added directly below instead of being found by a scan, so the database is
  // marked valid by hand.
  VM_flDataBaseIsValid = 1;
  VMDB_DISK* disks[3] = {Disk(0), Disk(1), Disk(2)};
  // The shifts go left to right: 3 * 2^30 bytes / 512 = 6,291,456 sectors. The start sectors below
  // are far enough apart that these volumes do not overlap on a shared disk.
  const QWORD size = 3ull << 30 >> 9;  // 3 GB
  g_simple = Volume(1, size, VMDB_COMPONENT_TYPE_BASIC, 0, 0, disks, 2048);
  g_stripe = Volume(2, size, VMDB_COMPONENT_TYPE_STRIPE, 128, 3, disks, 20000000);
  g_raid = Volume(3, size, VMDB_COMPONENT_TYPE_RAID5, 128, 3, disks, 40000000);
  // Fill the partition list to its limit with spanned volumes of two
  // partitions on disk 2, beyond the others.
  for (QWORD at = 60000000; VMDB_uiNumberOfPartitons + 2 <= VMDB_MAX_PARTITIONS; at += 200000) {
    VMDB_DISK* d[2] = {disks[2], disks[2]};
    // The start sector doubles as the volume signature, which keeps the signatures of these
    // volumes distinct.
    Volume(static_cast<DWORD>(at), 200000, VMDB_COMPONENT_TYPE_BASIC, 0, 2, d, at);
    // After the loop this holds the start of the last volume added, where the reverse benchmark of
    // the last partition begins.
    g_lastFiller = at;
  }
  int fd = open(g_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Real data is written, 256 chunks of 1 MiB, so the image is not a sparse file.
  std::vector<char> chunk(1 << 20, 'q');
  for (QWORD i = 0; i < kImageBytes; i += chunk.size())
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) abort();
  close(fd);
  GEN_flInitializationStageCompleted = 1;
  FSWINDOWS_S_Init();
  // The disk layer stops before its image is deleted, and the folders go from the inside out
  // because rmdir removes only empty ones.
  atexit([] {
    FSWINDOWS_S_Stop();
    unlink(g_image.c_str());
    rmdir((g_root + "/disks").c_str());
    rmdir(g_root.c_str());
  });
}

// Takes the address of the global, not its value: the callers' arguments are evaluated before
// Setup runs, when the pointer may still be null.
void Forward(benchmark::State& state, VMDB_VOLUME** volume) {
  Setup();
  QWORD logical = 0;
  for (auto _ : state) {
    VM_PHYSICAL_PARTITION_def* list = nullptr;
    if (!VM_S_GetPhysicalSectorsFromLogicalSectors(*volume, logical, kBlock, &list)) state.SkipWithError("mapping");
    while (list) {
      // The link is read before the chunk goes back to the pool, as the node must not be touched
      // after that.
      VM_PHYSICAL_PARTITION_def* next = list->psNext;
      MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, list);
      list = next;
    }
    // Moves on 224 sectors each time. The modulus is the size less one block, so logical + 32
    // never passes the end of the volume.
    logical = (logical + 7 * kBlock) % ((*volume)->qwSize - kBlock);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ForwardSimple(benchmark::State& state) { Forward(state, &g_simple); }
void BM_ForwardStriped3(benchmark::State& state) { Forward(state, &g_stripe); }
void BM_ForwardRaid5(benchmark::State& state) { Forward(state, &g_raid); }

// A block of the first partition of the list, or of the last (a walk of all 600).
void Reverse(benchmark::State& state, DWORD signature, const QWORD* base) {
  Setup();
  // Read only after Setup, since g_lastFiller is 0 until the partition list has been filled.
  QWORD physical = *base;
  for (auto _ : state) {
    VM_LOGICAL_PARTITION_def* list = nullptr;
    // An empty list is an error here as well, because every sector asked for lies inside a
    // partition.
    if (!VM_S_GetLogicalSectorsFromPhysicalSectors(signature, physical, kBlock, kBlock, &list) || !list)
      state.SkipWithError("mapping");
    while (list) {
      VM_LOGICAL_PARTITION_def* next = list->psNext;
      MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, list);
      list = next;
    }
    // The offset from the base stays below 90,000, so a block ends within the 100,000 sectors of a
    // filler partition. For example 89,824 + 224 = 90,048 wraps to 48.
    physical = *base + (physical - *base + 7 * kBlock) % 90000;
  }
  state.SetItemsProcessed(state.iterations());
}

// Must equal the start sector Setup gives the simple volume on disk 0.
const QWORD kFirst = 2048;
void BM_ReverseFirstPartition(benchmark::State& state) { Reverse(state, 0x1000, &kFirst); }
void BM_ReverseLastPartition(benchmark::State& state) { Reverse(state, 0x1002, &g_lastFiller); }

void BM_SyncRead16K(benchmark::State& state) {
  Setup();
  std::vector<BYTE> buf(kBlock * 512);
  QWORD sector = 0;
  for (auto _ : state) {
    if (ReadBlock(sector, kBlock, buf.data(), 0) != 0) state.SkipWithError("read");
    // The image has 524,288 sectors, a multiple of 32, so the last block starts at 524,256 and the
    // next wraps exactly to 0.
    sector = (sector + kBlock) % (kImageBytes / 512);
  }
  state.SetBytesProcessed(state.iterations() * buf.size());
}

// Reads issued and not yet completed. Atomic because the completion callback may run on another
// thread than the benchmark loop.
std::atomic<int> g_pending{0};
void Done(DWORD, DWORD) { g_pending.fetch_sub(1); }

void BM_AsyncRead16K(benchmark::State& state) {
  Setup();
  const int depth = 16;
  // One 16 KB slot for each of the 16 reads allowed at once. The buffer is local, so the function
  // waits for the count to reach 0 before it returns.
  std::vector<BYTE> buf(depth * kBlock * 512);
  QWORD sector = 0;
  int slot = 0;
  for (auto _ : state) {
    while (g_pending.load() >= depth) std::this_thread::yield();
    // Counted before the call, since the read may complete and run Done before the call returns.
    g_pending.fetch_add(1);
    if (WinNTAsyncReadBlock(0, sector, kBlock, &buf[slot * kBlock * 512], Done, 0) != 0) state.SkipWithError("read");
    slot = (slot + 1) % depth;
    sector = (sector + kBlock) % (kImageBytes / 512);
  }
  while (g_pending.load() > 0) std::this_thread::yield();
  state.SetBytesProcessed(state.iterations() * kBlock * 512);
}

// dd reading the whole image in 16 KB blocks (its own figure is printed on stderr).
void BM_DdSameFile(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    // dd reports on stderr, so that is sent into the pipe; tail keeps the last line and puts it
    // back on stderr, away from the benchmark's results on stdout.
    const std::string cmd = "dd if=" + g_image + " of=/dev/null bs=16k 2>&1 | tail -1 >&2";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd");
  }
  state.SetBytesProcessed(state.iterations() * kImageBytes);
}

BENCHMARK(BM_ForwardSimple);
BENCHMARK(BM_ForwardStriped3);
BENCHMARK(BM_ForwardRaid5);
BENCHMARK(BM_ReverseFirstPartition);
BENCHMARK(BM_ReverseLastPartition);
BENCHMARK(BM_SyncRead16K);
BENCHMARK(BM_AsyncRead16K);
// dd works in a child process, whose CPU time is not this process's own, so only wall-clock time
// gives a meaningful rate.
BENCHMARK(BM_DdSameFile)->Iterations(3)->UseRealTime();

}  // namespace
