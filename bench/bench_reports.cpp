// The reports for the administrative clients: the volume-database dump of a
// full database (230 disks, 400 volumes on 600 partitions) as text and as the
// HTML disk map, and the job-monitor filter's listing over a history of
// 100,000 jobs (every job, and a state filter that keeps one in two).
#include "BenchConfRoot.h"
#include "jobs/JobMonitorFilter.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "service/Init.h"
#include "volumes/VM.h"
#include "volumes/VMReport.h"
#include "volumes/VMUpdate.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// 230 disks of 8 GiB; 400 simple volumes and 200 second partitions of
// spanned volumes, so that every list is at its limit.
void FillDatabase() {
  // The library calls BM_DumpDatabase again for each format and while it settles on an iteration
  // count. The lists are already full after the first fill, so a second one would get no free
  // entry and abort.
  static bool done = false;
  if (done) return;
  done = true;
  BENCH_StartConfModules();
  if (!VM_S_Init()) abort();
  GEN_flInitializationStageCompleted = 1;
  std::vector<VMDB_DISK*> disks;
  for (DWORD n = 0; n < VMDB_MAX_DISKS; ++n) {
    VMDB_PHYSICAL_DISK* pd = VMDB_AddPhysicalDisk();
    VMDB_DISK* d = VMDB_AddDisk();
    if (!pd || !d) abort();
    pd->uiPhysicalDiskNumber = n;
    pd->dwDiskSignature = 0x1000 + n;
    // The size is in 512-byte sectors: 16777216 * 512 is 8 GiB.
    pd->qwSize = 16777216;
    pd->flValid = 1;
    snprintf(pd->szName, sizeof pd->szName, "VENDOR-MODEL%u", n);
    snprintf(pd->szSerialNumber, sizeof pd->szSerialNumber, "SERIAL%08u", n);
    snprintf(d->szName, sizeof d->szName, "BasicDisk-%u", n);
    d->pPhysicalDisk = pd;
    disks.push_back(d);
  }
  for (DWORD v = 0; v < VMDB_MAX_VOLUMES; ++v) {
    VMDB_VOLUME* vol = VMDB_AddVolume();
    VMDB_COMPONENT* c = VMDB_AddComponent();
    if (!vol || !c) abort();
    vol->physicalSig = 0x50000 + v;
    vol->dwType = v % 2 ? VMDB_VOLUME_TYPE_NTFS : VMDB_VOLUME_TYPE_X86_EXT3;
    snprintf(vol->VolumeName, sizeof vol->VolumeName, "Volume-%u", v);
    // Both list heads must be set up before the inserts below, since InsertTailList follows the
    // links of the head it is given.
    InitializeHeadList(&vol->sComponentList);
    InitializeHeadList(&c->sPartitionList);
    c->eComponentType = VMDB_COMPONENT_TYPE_BASIC;
    c->psVolume = vol;
    InsertTailList(&vol->sComponentList, &c->sVolumeLink);
    vol->dwComponents = 1;
    // Volumes 0 to 199 get two partitions and 200 to 399 get one: 200 * 2 + 200 = 600.
    const DWORD parts = v < 200 ? 2 : 1;
    for (DWORD k = 0; k < parts; ++k) {
      VMDB_PARTITION* p = VMDB_AddPartition();
      if (!p) abort();
      // k stays below 3, so no two partitions share a slot, and the signatures made from it below
      // are unique.
      const DWORD slot = v * 3 + k;  // three pieces a disk at most
      p->psDisk = disks[slot % VMDB_MAX_DISKS];
      // Slots that fall on the same disk differ by a multiple of the disk count and so start at
      // least 4194304 sectors apart, more than the 4000000 each takes. With 230 disks, slot 230 is
      // on disk 0 at 2048 + 4194304 = 4196352.
      p->qwStart = 2048 + (slot / VMDB_MAX_DISKS) * 4194304;
      p->qwSize = 4000000;
      p->psComponent = c;
      p->dwPhysicalSignature = 0x90000 + slot;
      InsertTailList(&c->sPartitionList, &p->sComponentLink);
      ++c->dwPartitionsAdded;
      vol->qwSize += p->qwSize;
    }
  }
}

void BM_DumpDatabase(benchmark::State& state) {
  FillDatabase();
  const DWORD format = static_cast<DWORD>(state.range(0));
  std::vector<char> buffer(4 << 20);
  DWORD length = 0;
  for (auto _ : state) {
    // The length goes in as the buffer's capacity and comes back as the bytes written, so it is
    // set again before each dump; otherwise the next one would be offered only the size of the
    // last output.
    length = static_cast<DWORD>(buffer.size());
    if (!VM_S_DumpDataBaseToBuffer(buffer.data(), &length, format)) abort();
  }
  state.counters["bytes"] = length;
  state.SetLabel(format == VM_DUMP_FORMAT_HTML ? "disk map" : "text");
}
BENCHMARK(BM_DumpDatabase)->Arg(VM_DUMP_FORMAT_TEXT)->Arg(VM_DUMP_FORMAT_HTML)->Unit(benchmark::kMillisecond);

// A history of n snapshots, half of them completed.
void LoadHistory(int n) {
  // Only the first call builds the history; a later call returns at once, whatever its n.
  static bool done = false;
  if (done) return;
  done = true;
  const std::string root = BENCH_StartConfModules();
  snprintf(szMGRHistory, sizeof szMGRHistory, "%s/history.txt", root.c_str());
  FILE* f = fopen(szMGRHistory, "wb");
  char header[QVDB_HEADER_SIZE];
  QVDB_FillVersionHeader(header, "6.1.4.000001");
  fwrite(header, 1, sizeof header, f);
  for (int id = 1; id <= n; ++id) {
    char slot[QVDB_RECORD_SIZE];
    CRecord::FillSlot(slot, sizeof slot);
    // Odd ids get state 67 and even ones 69: job 1 is state 67 with start time 1000001, job 2 is
    // state 69 with 1000002.
    int at = snprintf(slot, sizeof slot,
                      "[JOB%d]\nType\t=\t1\nState\t=\t%d\nStart time\t=\t%d\nVolume ID\t=\t1a2b\nMGR Class ID\t=\t4\n"
                      "MGR JOB ID\t=\t6\nMGR Action Item ID\t=\t5\n",
                      id, id % 2 ? 67 : 69, 1000000 + id);
    // snprintf ends its text with a null byte; the space replaces it so that the slot holds no
    // terminator before its fill. The text must be shorter than the slot for this index to be
    // valid.
    slot[at] = ' ';
    fwrite(slot, 1, sizeof slot, f);
  }
  // The close writes out what stdio still buffers, so it has to come before the load reads the
  // file.
  fclose(f);
  void* db = QVDB_ACCESS_S_Initialize();
  if (!db || !QVDB_ACCESS_S_FileLoad(db, szMGRHistory)) abort();
  QVDB_ACCESS_pvHistoryDB = db;
}

void BM_FilterListing(benchmark::State& state) {
  const int jobs = 100000;
  LoadHistory(jobs);
  const char* filter = state.range(0) ? "ST: 67" : "";
  // At 11 bytes a job this is 1,100,001 bytes, while the ids have six digits at most.
  std::vector<char> out(jobs * 11 + 1);
  DWORD written = 0;
  for (auto _ : state) {
    int cut = 0;
    written = JOBMF_S_GetFilterQualifiedJobsIDs(filter, out.data(), static_cast<DWORD>(out.size()), 1, &cut);
    // A cut listing would be timed for less than the full output, so it ends the run.
    if (cut) abort();
  }
  // Items are the jobs in the history, not those the filter keeps, so the rates of both arguments
  // compare directly.
  state.SetItemsProcessed(state.iterations() * jobs);
  state.counters["bytes"] = written;
  state.SetLabel(state.range(0) ? "ST: 67" : "every job");
}
BENCHMARK(BM_FilterListing)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
