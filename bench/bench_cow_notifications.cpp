// Copy-on-write notifications that "tCOWSync" handles per second while
// 1,000 block reads of the job are open (their disk reads never complete, so
// each stays in the job's new list). Each notification, as the agent
// interface hands it over (one sector, its old and new signature, the job
// list), lands on one of the open blocks and attaches to its read. Items per
// second is the rate, from posting a batch until the last of it is handled.
#include "BenchAgentLink.h"
#include "BenchConfRoot.h"
#include "cow/CowReads.h"
#include "cow/CowSignatures.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "volumes/FS.h"

#include "../tests/volumes/VmdbBuild.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr DWORD kJob = 88;
constexpr DWORD kAgent = 3;
constexpr DWORD kDisk = 0xB0C0;
constexpr DWORD kVolume = 0xC1;
constexpr QWORD kBase = 2048;
constexpr QWORD kVolumeSectors = 1u << 20;
constexpr DWORD kOpenReads = 1000;
constexpr DWORD kBatch = 10000;

void Fail(const char* what) { BenchFail("bench_cow_notifications", what); }

int Keep(DM_MESSAGE_def*) { return 1; }  // the disk reads stay out

DWORD Counter(DWORD COW_JOB_def::*field) {
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* j = FindMatchingJobInList(kJob);
  const DWORD n = j ? j->*field : 0;
  M_SemaphoreGive(hCowJobListsSemaphore);
  return n;
}

// A one-sector write at a logical sector of the volume.
void Post(DWORD cow, QWORD logical, DWORD signature) {
  COW_DATA* n = GetNewCOWData();
  if (!n) Fail("notification record");
  n->eType = COW_QUELM_NOTIFICATION_TYPE;
  n->dwID = cow;
  n->dwAgent = kAgent;
  n->dwDisk = kDisk;
  n->dwJobID = kJob;
  n->qwStartSector = n->qwWriteStart = kBase + logical;
  n->qwLengthInSectors = n->qwWriteLength = 1;
  if (!SignaturesList_S_Add(kJob, &n->psJobList) || !SignaturesList_S_Add(signature, &n->psReadSignatures) ||
      !SignaturesList_S_Add(~signature, &n->psWriteSignatures))
    Fail("signature list");
  if (!COW_SYNC_S_AddMessage(COW_NOTIFICATION_MESSAGE, n, kJob, 0)) Fail("post");
}

void WaitNotifications(DWORD n) {
  while (Counter(&COW_JOB_def::dwClientNotifications) < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  BENCH_StartConfModules();
  if (MSGQ_S_Init() != 1 || MSGQPRIORITY_S_Init() != 1 || SEM_POOL_S_Init() != 1) Fail("foundation");
  MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  InitializeHeadList(&JOB_sActiveJobsList);
  InitializeHeadList(&JOB_sFinishedJobsList);
  if (VM_S_Init() != 1 || FSInitialize() != 1) Fail("volume layer");
  vmdb_build::Reset();
  VMDB_VOLUME* v = vmdb_build::Volume(kVolume, kVolumeSectors, VMDB_VOLUME_TYPE_UNFORMATTED);
  vmdb_build::Partition(vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC), vmdb_build::Disk(0, kDisk), kBase,
                        kVolumeSectors);
  if (FS_AddPhysicalVolume(v, nullptr) != 1) Fail("volume");
  if (DM_S_Init() != 1) Fail("data mover");
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK, Keep);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_START_COW_REPLY, Keep);
  if (SignaturesList_S_Init() != 1 || COW_SYNC_S_Init() != 1) Fail("synchroniser");
  // The job is registered with the synchroniser; no agent is asked to start.
  COW_SYNC_S_StartCow(kJob, nullptr, 0, 0, kVolumeSectors, 0);
  M_SemaphoreTake(hCowJobListsSemaphore);
  const bool registered = FindMatchingJobInList(kJob) != nullptr;
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!registered) Fail("start of copy-on-write");
  // One write per block opens its read.
  for (DWORD b = 0; b < kOpenReads; ++b) Post(0x100 + b, QWORD{b} * 32 + 5, b);
  WaitNotifications(kOpenReads);
  if (Counter(&COW_JOB_def::dwCOWReads) != kOpenReads) Fail("open reads");
}

void BM_NotificationsWithOpenReads(benchmark::State& state) {
  Setup();
  DWORD cow = 0x10000, handled = Counter(&COW_JOB_def::dwClientNotifications);
  uint64_t seed = 12345;
  for (auto _ : state) {
    for (DWORD i = 0; i < kBatch; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const QWORD block = (seed >> 33) % kOpenReads, sector = (seed >> 20) % 32;
      Post(cow++, block * 32 + sector, static_cast<DWORD>(seed >> 7));
    }
    handled += kBatch;
    WaitNotifications(handled);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
  state.counters["reads_open"] = Counter(&COW_JOB_def::dwCOWReads);
}
BENCHMARK(BM_NotificationsWithOpenReads)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
