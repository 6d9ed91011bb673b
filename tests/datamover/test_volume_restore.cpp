// Volume restores run by "tDM" from hand-made snapshots (megablock files and
// block maps of a FAT16 volume made by mkfs.fat) onto a partition of an
// image disk of the server, compared with cmp; and the edges of the block
// pass: the boot sector written last, the bound of blocks in flight, failed
// reads, a destination too small, a second finish.
#include "RestoreFixture.h"

#include "datamover/DmCleanup.h"
#include "datamover/DmRestore.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "service/State.h"
#include "jobs/JobControl.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace datamover_test;

namespace {

constexpr DWORD kSource = 5;
constexpr QWORD kStart = 2048;

std::mutex g_lock;
std::vector<DWORD> g_finished;  // jobs whose 0x101 arrived
std::atomic<int> g_unmounts{0};
// The volume writes in order, a run's block by block: block number and
// whether its first sector was zero.
std::vector<std::pair<QWORD, bool>> g_writes;

int RecordWrite(DM_MESSAGE_def* m) {
  DM_BLOCK_REPLY_PAYLOAD_def r;
  memcpy(&r, m->abPayload, sizeof r);
  {
    std::lock_guard<std::mutex> g(g_lock);
    const DWORD blocks = r.psBlock->dwBlocks ? r.psBlock->dwBlocks : 1;
    for (DWORD k = 0; k < blocks; ++k) {
      const BYTE* data = r.psBlock->pbData + QWORD{k} * kBlock;
      bool zero = true;
      for (int i = 0; i < 512 && zero; ++i) zero = data[i] == 0;
      g_writes.push_back({QWORD{r.psBlock->dwMegablock} * 8192 + r.psBlock->dwBlock + k, zero});
    }
  }
  return DM_RESTORE_JOB_WriteBlock(m);
}
std::vector<std::pair<QWORD, bool>> Writes() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_writes;
}

int Finished(DM_MESSAGE_def* m) {
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(m->dwJobID);
  return 1;
}
// A server disk has no agent to ask: the unmount answers at once.
int Unmount(DM_MESSAGE_def* m) {
  ++g_unmounts;
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0);
}

class VolumeRestoreTest : public RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    std::lock_guard<std::mutex> g(g_lock);
    g_finished.clear();
    g_writes.clear();
    g_unmounts = 0;
  }
  // A restore job of the snapshot onto the volume, active, its first
  // command posted with "tDM" running.
  JOB_RECORD_def* Restore(DWORD dwJob, DWORD dwSnapshot, FS_VOLUME_INFO_def* psDestination) {
    JOB_RECORD_def* j = RestoreJob(dwJob, dwSnapshot, psDestination);
    jobs.push_back(j);
    Activate(j);
    return j;
  }
  void Run(JOB_RECORD_def* j) {
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmount);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK, RecordWrite);
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0));
  }
  static bool Done(DWORD dwJob, int ms = 120000) {
    for (int i = 0; i < ms / 10; ++i) {
      {
        std::lock_guard<std::mutex> g(g_lock);
        for (DWORD d : g_finished)
          if (d == dwJob) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The destination partition as a file.
  std::string Partition(QWORD qwSectors) {
    const std::string out = root / "partition.img";
    WriteWholeFile(out, Slice(kStart, qwSectors));
    return out;
  }
  static bool EventHas(JOB_RECORD_def* j, const std::string& text) {
    for (LIST_ENTRY* e = j->sEventsList.Flink; e != &j->sEventsList; e = e->Flink)
      if (std::string(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText).find(text) != std::string::npos)
        return true;
    return false;
  }
  using DataMoverTest::Run;
  std::vector<JOB_RECORD_def*> jobs;
};

// A full snapshot of a 32 MiB FAT16 volume restored onto a partition of the
// same size equals the source; the job completed and nothing is left in
// flight.
TEST_F(VolumeRestoreTest, AFullSnapshotRestoredOntoAServerDiskEqualsItsSource) {
  const QWORD sectors = 65536;
  const std::string source = Fat16(sectors, 1);
  Snapshot(kSource, source, sectors);
  FS_VOLUME_INFO_def* dest = Destination(sectors);
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(300, kSource, dest);
  Run(j);
  const bool done = Done(300);
  if (!done)
    for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
  EXPECT_EQ(1, g_unmounts.load());
  EXPECT_EQ(2048u, j->sMount.dwRestoredBlocks - 1);  // block 0 twice
  int status = -1;
  EXPECT_EQ("", Run("cmp " + source + " " + Partition(sectors) + " 2>&1", &status));
  EXPECT_EQ(0, status);
  // Block 0 first with its boot sector zeroed, last whole; every other block once.
  const auto w = Writes();
  ASSERT_EQ(2049u, w.size());
  EXPECT_EQ(std::make_pair(QWORD{0}, true), w.front());
  EXPECT_EQ(std::make_pair(QWORD{0}, false), w.back());
  std::set<QWORD> seen;
  for (size_t i = 1; i + 1 < w.size(); ++i) EXPECT_TRUE(seen.insert(w[i].first).second) << w[i].first;
  EXPECT_EQ(2047u, seen.size());
  EXPECT_EQ(0u, seen.count(0));
  // The destination is written front to back, whatever order the reads end in.
  for (size_t i = 1; i + 1 < w.size(); ++i) EXPECT_LT(w[i - 1].first, w[i].first) << i;
}

// A snapshot whose first valid block is not block 0 rewrites that block at
// the end and zeroes nothing; the blocks land where they were.
TEST_F(VolumeRestoreTest, AFirstValidBlockOtherThanBlockZeroIsWrittenAgainAtTheEndUnzeroed) {
  const QWORD sectors = 65536;
  const std::string source = Fat16(sectors, 2);
  Snapshot(kSource, source, sectors, {3, 7, 100});
  FS_VOLUME_INFO_def* dest = Destination(sectors);
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(301, kSource, dest);
  Run(j);
  ASSERT_TRUE(Done(301));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  const auto w = Writes();
  ASSERT_EQ(4u, w.size());
  EXPECT_EQ(3u, w[0].first);
  EXPECT_EQ(3u, w[3].first);
  const std::string all = ReadWholeFile(source), got = ReadWholeFile(Partition(sectors));
  for (QWORD b : {3, 7, 100}) EXPECT_EQ(all.substr(b * kBlock, kBlock), got.substr(b * kBlock, kBlock)) << b;
  EXPECT_EQ(std::string(kBlock, '\0'), got.substr(0, kBlock));
}

// An incremental whose own files hold 1 % of the blocks, the others in its
// base's, restored onto a partition equals the volume at its time.
TEST_F(VolumeRestoreTest, AnIncrementalRestoredOntoAServerDiskEqualsTheVolumeAtItsTime) {
  const QWORD sectors = 65536;
  const std::string source = Fat16(sectors, 11);
  Snapshot(kSource, source, sectors);
  std::set<QWORD> changed;
  for (QWORD b = 7; b < sectors / 32; b += 100) changed.insert(b);
  const std::string later = Changed(source, changed, 12);
  Incremental(kSource + 1, kSource, later, sectors, changed);
  FS_VOLUME_INFO_def* dest = Destination(sectors);
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(303, kSource + 1, dest);
  Run(j);
  ASSERT_TRUE(Done(303));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  int status = -1;
  EXPECT_EQ("", Run("cmp " + later + " " + Partition(sectors) + " 2>&1", &status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(2049u, Writes().size());
}

// A snapshot without valid blocks finishes at once.
TEST_F(VolumeRestoreTest, ASnapshotWithoutBlocksEndsAtOnce) {
  SnapshotRecord(kSource, VMDB_VOLUME_TYPE_RAW, 65536);
  std::filesystem::create_directories(JobFile(kSource, ""));
  VolumeControlHandle_def h = Map(kSource);
  const FSI_MEGABLOCK_LUT_ENTRY_def none{FSI_LUT_INVALID, 0, 0xFF};
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, 0, &none));
  ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, 0, 0));
  FS_VOLUME_INFO_def* dest = Destination(65536);
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(302, kSource, dest);
  Run(j);
  ASSERT_TRUE(Done(302));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  EXPECT_TRUE(Writes().empty());
}

// A restore's destination looked up while the volume database is rebuilt
// again and again is found every time: a rebuild unbinds the volumes until it
// binds them again, and the look-up waits for it to end.
TEST_F(VolumeRestoreTest, TheDestinationIsFoundWhileTheVolumeDatabaseIsRebuilt) {
  FS_VOLUME_INFO_def* dest = Destination(65536);
  ASSERT_NE(nullptr, dest);
  const DWORD signature = dest->dwVolumeSignature;
  std::atomic<bool> stop{false};
  std::atomic<int> rebuilds{0};
  std::thread rebuilder([&] {
    while (!stop.load()) {
      if (VM_S_Update(VM_ALL_AGENTS) == 1) ++rebuilds;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int missed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (rebuilds.load() < 20 && std::chrono::steady_clock::now() < end) {
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    j->eType = JOB_TYPE_RESTORE;
    JOB_S_FindRestoreDestination(j, signature);
    if (j->psTargetVolumeInfo != dest) ++missed;
    JOB_S_FreeJOBMemory(j);
  }
  stop = true;
  rebuilder.join();
  EXPECT_GE(rebuilds.load(), 20);
  EXPECT_EQ(0, missed);
}

// A destination smaller than the snapshot aborts with 1045 before any write.
TEST_F(VolumeRestoreTest, ADestinationSmallerThanTheSnapshotAbortsWith1045) {
  const QWORD sectors = 65536;
  const std::string source = Fat16(sectors, 3);
  Snapshot(kSource, source, sectors);
  FS_VOLUME_INFO_def* dest = Destination(sectors / 2);
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(303, kSource, dest);
  Run(j);
  ASSERT_TRUE(Done(303));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_FAILED), j->eState);
  EXPECT_TRUE(EventHas(j, "smaller"));
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
}

// The steps on their own, with "tDM" stopped: the bound of blocks in
// flight, failed reads, a second finish.
class RestoreStepTest : public VolumeRestoreTest {
 public:
  JOB_RECORD_def* Job(DWORD dwValid, DWORD dwId = 310) {
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    j->Id = dwId;
    j->eType = JOB_TYPE_RESTORE;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->eState = JOB_STATE_RUNNING;
    j->dwSourceJobID = kSource;
    j->dwMaximumOutstandingReads = 20;
    j->psVolumeMap = FSI_S_AllocateVolumeMapping();
    j->psVolumeMap->dwNumberOfValidBlocks = dwValid;
    j->psVolumeMap->dwBlockMapJobID = kSource;
    jobs.push_back(j);
    Activate(j);
    return j;
  }
  DM_STORAGE_BLOCK_CONTROL_def* InFlight(JOB_RECORD_def* j, DWORD dwState) {
    DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
    b->psJob = j;
    b->dwJobID = j->Id;
    b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
    b->dwState = dwState;
    b->dwBlock = 4;
    b->pbData = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    InsertTailList(&j->sDataMoverList, &b->sLink);
    ++j->dwCurrentNumberOfStorageBlocks;
    return b;
  }
  static DM_MESSAGE_def Message(JOB_RECORD_def* j, DWORD dwCommand, DM_STORAGE_BLOCK_CONTROL_def* b, DWORD dwResult) {
    DM_MESSAGE_def m{};
    m.psJob = j;
    m.dwJobID = j->Id;
    m.dwCommand = dwCommand;
    DM_BLOCK_REPLY_PAYLOAD_def r{};
    r.psBlock = b;
    r.dwResult = dwResult;
    memcpy(m.abPayload, &r, sizeof r);
    return m;
  }
};

TEST_F(RestoreStepTest, WithTwentyInFlightTheReadWaitsAndTheNextWriteCompletionRestartsIt) {
  Snapshot(kSource, Fat16(65536, 4), 65536, {0, 1, 2, 3, 4, 5});
  JOB_RECORD_def* j = Job(30);
  std::vector<DM_STORAGE_BLOCK_CONTROL_def*> blocks;
  for (int i = 0; i < 20; ++i) blocks.push_back(InFlight(j, 3));
  DM_MESSAGE_def read = Message(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, nullptr, 0);
  EXPECT_EQ(1, DM_RESTORE_JOB_ReadNextRepositoryBlock(&read));
  EXPECT_TRUE(DM_S_GetPostedMessages().empty());
  DM_MESSAGE_def done = Message(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY, blocks[0], 0);
  EXPECT_EQ(1, DM_RESTORE_JOB_WriteBlockReply(&done));
  EXPECT_EQ(1u, Posted(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK).size());
  EXPECT_EQ(19u, j->dwCurrentNumberOfStorageBlocks);
  // The next completion below the bound posts no read.
  DM_S_ClearPostedMessages();
  done = Message(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY, blocks[1], 0);
  EXPECT_EQ(1, DM_RESTORE_JOB_WriteBlockReply(&done));
  EXPECT_TRUE(Posted(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK).empty());
  for (size_t i = 2; i < blocks.size(); ++i) {
    done = Message(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY, blocks[i], 0);
    EXPECT_EQ(1, DM_RESTORE_JOB_WriteBlockReply(&done));
  }
  EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
}

// A read failing with EINVAL aborts with 7050 and asks for no repair; any
// other failed read marks the holding chain; either block goes on to the
// write step, which drops it once the job aborts.
TEST_F(RestoreStepTest, FailedReadsAbortAndOnlyNonEinvalOnesAskForARepair) {
  Snapshot(kSource, Fat16(65536, 5), 65536, {0, 4});
  ASSERT_EQ(1, history.Record(kSource, {{"MGR Action Item ID", "9"}}));
  auto marked = [] {
    char mark[260] = "";
    return STATE_S_GetChainStatus(9, 0x1a2b, JOB_CHAINS_NEED_REPAIR_STATUS, mark) == 1 &&
           std::string(mark) == JOB_NEEDS_REPAIR_VALUE;
  };
  for (DWORD result : {22u, 4u}) {
    SCOPED_TRACE(result);
    JOB_RECORD_def* j = Job(2, 310 + result);
    DM_STORAGE_BLOCK_CONTROL_def* b = InFlight(j, 1);
    DM_MESSAGE_def reply = Message(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK_REPLY, b, result);
    EXPECT_EQ(1, DM_RESTORE_JOB_ReadNextRepositoryBlockReply(&reply));
    // The abort reaches the job through the engine's queue.
    EXPECT_EQ(1u, Posted(DM_EXECUTION_JOB_JOB_ABORT).size());
    EXPECT_TRUE(EventHas(j, "sectors 128 to 160"));
    EXPECT_TRUE(TraceHas("Failure in read from job [5]"));
    if (result == 22) {
      EXPECT_TRUE(TraceHas("Got the insane EINVAL error"));
    }
    EXPECT_EQ(result != 22, marked());
    ASSERT_EQ(1u, Posted(DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK).size());
    DM_S_ClearPostedMessages();
    j->eState = JOB_STATE_ABORTING;
    DM_MESSAGE_def write = Message(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK, b, 0);
    EXPECT_EQ(1, DM_RESTORE_JOB_WriteBlock(&write));
    EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
    EXPECT_EQ(1u, Posted(DM_EXECUTION_JOB_RESTORE_FINILIZE).size());
    DM_S_ClearPostedMessages();
  }
}

TEST_F(RestoreStepTest, ASecondFinishIsIgnored) {
  JOB_RECORD_def* j = Job(0);
  DM_MESSAGE_def finish = Message(j, DM_EXECUTION_JOB_RESTORE_FINILIZE, nullptr, 0);
  EXPECT_EQ(1, DM_RESTORE_JOB_Finilize(&finish));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  EXPECT_EQ(1u, Posted(DM_EXECUTION_JOB_JOB_FINILIZE).size());
  EXPECT_EQ(1, DM_RESTORE_JOB_Finilize(&finish));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  EXPECT_EQ(1u, Posted(DM_EXECUTION_JOB_JOB_FINILIZE).size());
  EXPECT_TRUE(TraceHas("ReCall to DM_RESTORE_JOB_Finilize"));
}

}  // namespace

namespace {

// The destination's kind decides the start: RAID-5 (1050) and spanned
// (1051) destinations are refused, a simple dynamic volume is noted (1070)
// and goes on to the unmount.
TEST_F(RestoreStepTest, RaidAndSpannedDestinationsAreRefusedADynamicOneGoesOn) {
  vmdb_build::Reset();
  const struct {
    const char* what;
    DWORD component;
    int components;
    DWORD dynamic;
    int result;
    const char* event;
  } cases[] = {
      {"RAID-5", VMDB_COMPONENT_TYPE_RAID5, 1, 1, 0, "RAID-5"},
      {"spanned", VMDB_COMPONENT_TYPE_BASIC, 2, 1, 0, "more than one component"},
      {"dynamic", VMDB_COMPONENT_TYPE_BASIC, 1, 1, 1, "dynamic volume"},
      {"basic", VMDB_COMPONENT_TYPE_BASIC, 1, 0, 1, "restores restore"},
  };
  DWORD id = 320;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VMDB_DISK* d = vmdb_build::Disk(id, 0xD000 + id);
    d->pPhysicalDisk->flDynamic = c.dynamic;
    VMDB_VOLUME* v = vmdb_build::Volume(0xE000 + id, 65536);
    for (int k = 0; k < c.components; ++k)
      vmdb_build::Partition(vmdb_build::Component(v, k ? VMDB_COMPONENT_TYPE_BASIC : c.component), d, 2048 + k * 65536,
                            65536);
    FS_VOLUME_INFO_def info{};
    info.psVMDBVolume = v;
    info.dwVolumeSignature = v->physicalSig;
    JOB_RECORD_def* j = Job(0, id++);
    j->psTargetVolumeInfo = &info;
    snprintf(j->szJobName, sizeof j->szJobName, "restore");
    DM_MESSAGE_def start = Message(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0);
    EXPECT_EQ(c.result, DM_RESTORE_JOB_Initialize(&start));
    EXPECT_TRUE(EventHas(j, c.event));
    EXPECT_EQ(c.result == 1, EventHas(j, "restores restore"));
    EXPECT_EQ(static_cast<size_t>(c.result), Posted(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES).size());
    DM_S_ClearPostedMessages();
    j->psTargetVolumeInfo = nullptr;
  }
}

}  // namespace
