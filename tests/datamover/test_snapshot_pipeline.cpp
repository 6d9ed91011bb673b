// The snapshot pipeline's steps on a job with a real block map, called as
// "tDM" calls them, with the data mover's posts taken off its queue and
// looked at; and the copy-on-write arrival's decisions on the same maps.
#include "DataMoverFixture.h"

#include "datamover/DmBlockIter.h"
#include "datamover/DmCow.h"
#include "datamover/DmSnapshot.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "datamover/DmCleanup.h"
#include "jobs/JobControl.h"
#include "jobs/JobFlags.h"
#include "jobs/JobInProgress.h"
#include "manager/MgrConfLists.h"
#include "repository/ReplibMgr.h"
#include "service/State.h"
#include "verify/Aver.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

using namespace datamover_test;

namespace {

constexpr QWORD kMegablockSectors = 262144;

// The injected clock of the posting rules' delays (milliseconds).
std::atomic<LONGLONG> g_now{0};
LONGLONG FakeNow() { return g_now.load(); }

class PipelineTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
  }
  void TearDown() override {
    DM_S_ClearPostedMessages();
    for (JOB_RECORD_def* j : jobs) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      j->psVolumeMap = nullptr;  // its map and volume are the test's
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      Release(j);
    }
    DataMoverTest::TearDown();
  }
  // A running job over a volume of that many sectors whose every block is to
  // be read (a full map).
  JOB_RECORD_def* Job(DWORD id, QWORD qwSectors, BYTE bPartitionType = 0, INT subType = JOB_SUB_TYPE_FULL) {
    auto vmdb = std::make_unique<VMDB_VOLUME>();
    vmdb->qwSize = qwSectors;
    vmdb->bPartitionType = bPartitionType;
    vmdb->physicalSig = 0x1a2b;
    auto info = std::make_unique<FS_VOLUME_INFO_def>();
    info->qwSize = qwSectors;
    info->psVMDBVolume = vmdb.get();
    info->dwVolumeSignature = 0x1a2b;
    auto map = std::make_unique<FSI_VOLUME_MAP_def>();
    map->psVolumeInfo = info.get();
    EXPECT_EQ(1, FSI_S_BuildFullVolumeMAP(map.get(), id));
    JOB_RECORD_def* j = Snapshot(id, JOB_STATE_RUNNING);
    j->eSubType = subType;
    j->psSourceVolumeInfo = info.get();
    j->psVolumeMap = map.get();
    map->psJob = j;
    Activate(j);
    jobs.push_back(j);
    vmdbs.push_back(std::move(vmdb));
    infos.push_back(std::move(info));
    maps.push_back(std::move(map));
    return j;
  }
  static DM_MESSAGE_def Message(JOB_RECORD_def* j, DWORD dwCommand, const void* pvPayload = nullptr, size_t size = 0) {
    DM_MESSAGE_def m{};
    m.psJob = j;
    m.dwJobID = j ? j->Id : 0;
    m.dwCommand = dwCommand;
    if (pvPayload) memcpy(m.abPayload, pvPayload, size);
    return m;
  }
  // A block of the job as the read step leaves it: in flight, its entry
  // marked 0xAE, its buffer holding stale bytes.
  static DM_STORAGE_BLOCK_CONTROL_def* InFlight(JOB_RECORD_def* j, DWORD dwMegablock, DWORD dwBlock) {
    DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
    b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
    b->psJob = j;
    b->dwJobID = j->Id;
    b->dwMegablock = dwMegablock;
    b->dwBlock = dwBlock;
    b->pbData = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    memset(b->pbData, 0x5A, kBlock);
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ_REQUESTED;
    InsertHeadList(&j->sDataMoverList, &b->sLink);
    ++j->dwCurrentNumberOfStorageBlocks;
    ++j->dwTotalNumberOfBlocksRead;
    SetEntry(j, QWORD{dwMegablock} * kBlocksInMegablock + dwBlock, DM_OFFSET_READ_IN_FLIGHT, j->Id,
             DM_BLOCK_STATE_READ_REQUESTED);
    return b;
  }
  static void SetEntry(JOB_RECORD_def* j, QWORD block, DWORD offset, DWORD job, BYTE state) {
    VolumeControlHandle_def h = Map(j->Id);
    const FSI_MEGABLOCK_LUT_ENTRY_def e{offset, job, state};
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, block, &e));
  }
  static FSI_MEGABLOCK_LUT_ENTRY_def Entry(JOB_RECORD_def* j, QWORD block) {
    VolumeControlHandle_def h = Map(j->Id);
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    EXPECT_EQ(1, VCMLIB_S_GetBlockControlData(&h, block, &e));
    return e;
  }
  static int ReadReply(DM_STORAGE_BLOCK_CONTROL_def* b, DWORD result) {
    DM_BLOCK_REPLY_PAYLOAD_def r{b, result, 0};
    DM_MESSAGE_def m = Message(b->psJob, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK_REPLY, &r, sizeof r);
    return DM_SNAPSHOT_JOB_ReadNextBlockReply(&m);
  }
  static int WriteReply(DM_STORAGE_BLOCK_CONTROL_def* b, DWORD result, QWORD offset) {
    DM_BLOCK_REPLY_PAYLOAD_def r{b, result, offset};
    DM_MESSAGE_def m = Message(nullptr, DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK_REPLY, &r, sizeof r);
    return DM_SNAPSHOT_JOB_WriteRepositoryBlockReply(&m);
  }
  // Every message waiting on the data mover's queue, taken off it.
  static std::vector<DM_MESSAGE_def> Take() {
    std::vector<DM_MESSAGE_def> out;
    while (!DM_S_GetPostedMessages().empty()) {
      auto* m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0));
      if (!m) break;
      out.push_back(*m);
      MSGQ_S_FreeMessage(DM_sMessageQueue, m);
    }
    return out;
  }
  static size_t Count(const std::vector<DM_MESSAGE_def>& ms, DWORD dwCommand) {
    size_t n = 0;
    for (const DM_MESSAGE_def& m : ms) n += m.dwCommand == dwCommand;
    return n;
  }
  static bool HasEvent(JOB_RECORD_def* j, const std::string& text) {
    bool found = false;
    M_SemaphoreTake(JOB_hJobEventListsSemaphore);
    for (LIST_ENTRY* e = j->sEventsList.Flink; e != &j->sEventsList; e = e->Flink)
      found |= std::string(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText).find(text) != std::string::npos;
    M_SemaphoreGive(JOB_hJobEventListsSemaphore);
    return found;
  }
  static size_t EventCount(JOB_RECORD_def* j) { return GetListEntriesCount(&j->sEventsList); }
  static DWORD State(JOB_RECORD_def* j) { return Ld(j->eState); }

  std::vector<JOB_RECORD_def*> jobs;
  std::vector<std::unique_ptr<VMDB_VOLUME>> vmdbs;
  std::vector<std::unique_ptr<FS_VOLUME_INFO_def>> infos;
  std::vector<std::unique_ptr<FSI_VOLUME_MAP_def>> maps;
};

TEST_F(PipelineTest, AMapWithoutValidBlocksFinalisesAtOnce) {
  JOB_RECORD_def* j = Job(401, 64);
  j->psVolumeMap->dwNumberOfValidBlocks = 0;
  DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_ReadNextBlock(&m));
  const std::vector<DM_MESSAGE_def> posted = Take();
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ(DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, posted[0].dwCommand);
}

// Five unreadable blocks pass with event 5007 and are stored as zeros; the
// sixth aborts the job with 7053; a read result of 16 aborts at once (7052).
TEST_F(PipelineTest, ReadErrorsPassUpToTheLimitAsZeroedBlocks) {
  JOB_RECORD_def* j = Job(402, 64 * 32);
  for (DWORD i = 0; i < 6; ++i) {
    DM_STORAGE_BLOCK_CONTROL_def* b = InFlight(j, 0, i);
    ASSERT_EQ(1, ReadReply(b, 2)) << i;
    EXPECT_EQ(i < 5 ? JOB_STATE_RUNNING : JOB_STATE_ABORTING, State(j)) << i;
    EXPECT_EQ(std::string(kBlock, '\0'), std::string(reinterpret_cast<char*>(b->pbData), kBlock)) << i;
    EXPECT_EQ(static_cast<DWORD>(DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ), b->dwState);
    EXPECT_EQ(1u, b->dwNewSlot);
  }
  EXPECT_TRUE(HasEvent(j, "could not be read or written"));
  EXPECT_TRUE(HasEvent(j, "sectors 128 to 160"));
  EXPECT_TRUE(HasEvent(j, "too many blocks"));
  EXPECT_EQ(6u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK));

  JOB_RECORD_def* k = Job(403, 64 * 32);
  ASSERT_EQ(1, ReadReply(InFlight(k, 0, 3), DM_READ_RESULT_FATAL));
  EXPECT_EQ(JOB_STATE_ABORTING, State(k));
  EXPECT_TRUE(HasEvent(k, "can no longer be read"));
  EXPECT_FALSE(HasEvent(k, "could not be read or written"));
}

// Block 0 of a volume whose partition type has bit 0x10 must end in 55 AA.
TEST_F(PipelineTest, ABootSectorWithoutItsSignatureAbortsTheJob) {
  JOB_RECORD_def* j = Job(404, 64, 0x16);
  DM_STORAGE_BLOCK_CONTROL_def* b = InFlight(j, 0, 0);
  ASSERT_EQ(1, ReadReply(b, 0));
  EXPECT_EQ(JOB_STATE_ABORTING, State(j));
  EXPECT_TRUE(HasEvent(j, "boot sector has no signature"));
  JOB_RECORD_def* k = Job(405, 64, 0x16);
  b = InFlight(k, 0, 0);
  b->pbData[510] = 0x55;
  b->pbData[511] = 0xAA;
  ASSERT_EQ(1, ReadReply(b, 0));
  EXPECT_EQ(JOB_STATE_RUNNING, State(k));
  JOB_RECORD_def* l = Job(406, 64, 0x06);  // no boot sector is asked for
  ASSERT_EQ(1, ReadReply(InFlight(l, 0, 0), 0));
  EXPECT_EQ(JOB_STATE_RUNNING, State(l));
  Take();
}

// The read loop stops at 20 blocks in flight; a write reply restarts it only
// when it had stopped there.
TEST_F(PipelineTest, AWriteReplyRestartsTheReadLoopOnlyAtTheBound) {
  StartThreads();
  JOB_RECORD_def* j = Job(407, 100 * 32);
  std::vector<DM_STORAGE_BLOCK_CONTROL_def*> blocks;
  for (DWORD i = 0; i < 20; ++i) blocks.push_back(InFlight(j, 0, i));
  DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_ReadNextBlock(&m));
  EXPECT_TRUE(Take().empty());
  for (DWORD i = 0; i < 2; ++i) {
    blocks[i]->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED;
    blocks[i]->dwNewSlot = 1;
    ASSERT_EQ(1, WriteReply(blocks[i], 0, QWORD{i} * kBlock));
    EXPECT_EQ(i == 0 ? 1u : 0u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK)) << i;
    EXPECT_EQ(19u - i, j->dwCurrentNumberOfStorageBlocks);
    const FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(j, i);
    EXPECT_EQ(i * 32, e.dwOffset);
    EXPECT_EQ(DM_BLOCK_STATE_NONE, e.bState);
  }
  DWORD written = 0;
  VolumeControlHandle_def h = Map(j->Id);
  ASSERT_EQ(1, VCMLIB_S_GetMegablockNumberOfWrittenBlocks(&h, 0, &written));
  EXPECT_EQ(2u, written);
  for (DWORD i = 2; i < 20; ++i) {
    RemoveEntryList(&blocks[i]->sLink);
    DM_SNAPSHOT_JOB_FreeStorageBlock(blocks[i]);
  }
  j->dwCurrentNumberOfStorageBlocks = 0;
}

// A failed write adds 5007 and aborts; with nothing left in flight the job
// is finalised, and ends failed.
TEST_F(PipelineTest, AFailedWriteAbortsTheJobWhichEndsFailed) {
  JOB_RECORD_def* j = Job(408, 64);
  DM_STORAGE_BLOCK_CONTROL_def* b = InFlight(j, 0, 1);
  b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED;
  b->dwNewSlot = 1;
  ASSERT_EQ(1, WriteReply(b, 4, 0));
  EXPECT_EQ(JOB_STATE_ABORTING, State(j));
  EXPECT_TRUE(HasEvent(j, "could not be read or written"));
  EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
  const std::vector<DM_MESSAGE_def> posted = Take();
  EXPECT_GE(Count(posted, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE), 1u);
  DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Finilize(&m));
  EXPECT_EQ(JOB_STATE_FAILED, State(j));
  // A second finalise of the ended job changes nothing and posts nothing.
  Take();
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Finilize(&m));
  EXPECT_EQ(JOB_STATE_FAILED, State(j));
  EXPECT_TRUE(Take().empty());
}

// A completed megablock above a pending protected read waits for the read;
// the last refine, with every block obtained, carries length 0.
TEST_F(PipelineTest, ARefineWaitsForAProtectedReadBelowIt) {
  JOB_RECORD_def* j = Job(409, 2 * kMegablockSectors + 64);
  for (DWORD mb : {0u, 1u}) {
    auto* r = static_cast<DM_REFINE_WAITING_ENTRY_def*>(MEM_S_GetChunk(&DM_sRefineWaitingListMemoryPool));
    r->dwMegablock = mb;
    r->flComplete = 1;
    InsertTailList(&j->sRefineList, &r->sLink);
  }
  j->dwTotalNumberOfBlocksRead = j->psVolumeMap->dwNumberOfValidBlocks;
  DM_COW_PROTECTED_READ_NODE_def node{};
  node.qwBlockNumber = kBlocksInMegablock + 5;  // in megablock 1
  InsertTailList(&j->sCOWInReadProtectedBlocks, &node.sBlock.sLink);
  ASSERT_EQ(1, DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j));
  std::vector<DM_MESSAGE_def> posted = Take();
  ASSERT_EQ(1u, posted.size());  // megablock 0 only
  DM_REFINE_PAYLOAD_def refine;
  memcpy(&refine, posted[0].abPayload, sizeof refine);
  EXPECT_EQ(DM_EXECUTION_JOB_AGENT_REFINE_COW, posted[0].dwCommand);
  EXPECT_EQ(kMegablockSectors, refine.qwFirstSector);
  EXPECT_EQ(0u, refine.qwLength);
  EXPECT_EQ(kBlocksInMegablock, j->sDataMoverA.dwRefinedUpToBlock);
  EXPECT_EQ(1, j->dwNumberOfInProgressCheckPoints);
  // The read is answered: megablock 1 goes, up to the volume's end.
  RemoveEntryList(&node.sBlock.sLink);
  ASSERT_EQ(1, DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j));
  posted = Take();
  ASSERT_EQ(1u, posted.size());
  memcpy(&refine, posted[0].abPayload, sizeof refine);
  EXPECT_EQ(2 * kMegablockSectors, refine.qwFirstSector);
  EXPECT_EQ(0u, refine.qwLength);
  // Both refines answered: the job is finalised.
  for (int i = 0; i < 2; ++i) {
    const DWORD id = j->Id;
    DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY, &id, sizeof id);
    ASSERT_EQ(1, DM_COW_RefineReply(&m));
  }
  EXPECT_EQ(0, j->dwNumberOfInProgressCheckPoints);
  EXPECT_EQ(1u, Count(Take(), DM_EXECUTION_JOB_SNAPSHOT_FINILIZE));
}

// A job whose reads all ended before its agents took the bitmaps and
// activated copy-on-write waits for the activation, which finalises it.
TEST_F(PipelineTest, AFinaliseBeforeTheAgentsActivatedWaitsForTheActivation) {
  JOB_RECORD_def* j = Job(410, 64);
  j->dwBitmapSentTime = 12345;
  DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Finilize(&m));
  EXPECT_EQ(JOB_STATE_RUNNING, State(j));
  EXPECT_EQ(12345u, j->dwBitmapSentTime);
  EXPECT_TRUE(Take().empty());
  // Another job's activation changes nothing; this job's posts the end once.
  DM_SNAPSHOT_S_CowActivated(411);
  EXPECT_TRUE(Take().empty());
  j->dwBitmapSentTime = 0;
  DM_SNAPSHOT_S_CowActivated(410);
  EXPECT_EQ(1u, Count(Take(), DM_EXECUTION_JOB_SNAPSHOT_FINILIZE));
  DM_SNAPSHOT_S_CowActivated(410);
  EXPECT_TRUE(Take().empty());
  // A finalise for a job already completed only logs.
  j->eState = JOB_STATE_COMPLETED;
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Finilize(&m));
  EXPECT_EQ(JOB_STATE_COMPLETED, State(j));
  EXPECT_TRUE(Take().empty());
}

// The chain's marks make an incremental a repair full, a differential
// check point or a full.
TEST_F(PipelineTest, ChainMarksChangeTheKindOfSnapshot) {
  struct Case {
    const char* title;
    const char* value;
    INT subType;
    DWORD repair, checkpoint;
  } cases[] = {
      {"Chains that need repair job", "Needs repair", JOB_SUB_TYPE_FULL, 1, 0},
      {"Chains with next job being special", "CheckPoint", JOB_SUB_TYPE_DIFFERENTIAL, 0, 1},
      {"Chains with next job being special", "full", JOB_SUB_TYPE_FULL, 0, 0},
      {nullptr, nullptr, JOB_SUB_TYPE_INCREMENTAL, 0, 0},
  };
  DWORD id = 420;
  for (const Case& c : cases) {
    JOB_RECORD_def* j = Job(id, 64, 0, JOB_SUB_TYPE_INCREMENTAL);
    j->dwVolumeSignature = id;
    j->flUseSignaturesFromFiles = 1;
    // What a former run of the job record left of the differential mode.
    j->sDataMoverA.dwBlocksWaitingForCompare = 3;
    j->sDataMoverA.flLookAheadStarted = 1;
    j->sDataMoverA.dwLookAheadMegablock = 2;
    if (c.title) {
      ASSERT_EQ(1, STATE_S_SetChainStatus(5, id, c.title, c.value));
    }
    DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE);
    ASSERT_EQ(1, DM_SNAPSHOT_JOB_Initialize(&m)) << id;
    EXPECT_EQ(c.subType, j->eSubType) << id;
    EXPECT_EQ(c.repair, j->flIsRepairJob) << id;
    EXPECT_EQ(c.checkpoint, j->flIsCheckPointJob) << id;
    EXPECT_EQ(0, j->sDataMoverA.dwBlocksWaitingForCompare);
    EXPECT_EQ(0u, j->sDataMoverA.flLookAheadStarted);
    EXPECT_EQ(0u, j->sDataMoverA.dwLookAheadMegablock);
    if (c.checkpoint) {
      EXPECT_EQ(0, j->flUseSignaturesFromFiles);
    }
    const std::vector<DM_MESSAGE_def> posted = Take();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(DM_EXECUTION_JOB_AGENT_START_COW, posted[0].dwCommand);
    DM_START_COW_PAYLOAD_def start;
    memcpy(&start, posted[0].abPayload, sizeof start);
    EXPECT_EQ(id, start.dwJobID);
    EXPECT_EQ(64u, start.qwVolumeLength);
    ++id;
  }
}

// A consolidation's start hands the job to the cleanup, which builds its
// map, once the chain's older failed snapshots are gone; the manual-erase
// mark is put back as it was. Without the cleanup algorithm it reads its
// map at once.
TEST_F(PipelineTest, AConsolidationStartsThroughTheCleanup) {
  JOB_RECORD_def* j = Job(435, 64, 0, JOB_SUB_TYPE_CONSOLIDATION);
  SnapshotRecord(434, 6, 64);
  j->dwBaseJobID = 434;
  ASSERT_EQ(1, DM_CLEANUP_S_CreateQueue());  // the cleanup's queue without its thread
  while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
  }
  JOB_flInManualEraseChain = 1;
  DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Initialize(&m));
  EXPECT_EQ(1u, JOB_flInManualEraseChain.load());
  DWORD type = 0;
  void* data = nullptr;
  ASSERT_EQ(1, DM_CLEANUP_S_TakePostedMessage(&type, &data));
  EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_MSG_TYPE_BUILD_BITMAP), type);
  EXPECT_EQ(static_cast<void*>(j), data);
  EXPECT_TRUE(Take().empty());
  // The cleanup's queue refuses: the job fails.
  DM_CLEANUP_S_SetPostResult(0);
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Initialize(&m));
  DM_CLEANUP_S_SetPostResult(1);
  JOB_flInManualEraseChain = 0;
  JOB_flUseCleanUpAlgorithm = 0;
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Initialize(&m));
  JOB_flUseCleanUpAlgorithm = 1;
  EXPECT_EQ(1u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING));
  EXPECT_EQ(0, DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr));
}

// A consolidation pauses unless the repository is used at or above the
// threshold; at 100 or more it always pauses.
TEST_F(PipelineTest, AConsolidationPausesByTheRepositorysUse) {
  JOB_RECORD_def* j = Job(430, 64, 0, JOB_SUB_TYPE_CONSOLIDATION);
  QWORD total = 0, free = 0;
  REPLIB_MGR_S_GetRepositorySizes(&total, &free);
  ASSERT_GT(total, 0u);
  const INT used = static_cast<INT>(100 - free * 100 / total);
  struct Case {
    INT threshold;
    DWORD paused;
  } cases[] = {{100, 1}, {150, 1}, {used + 1 <= 99 ? used + 1 : 99, used + 1 <= 99 ? 1u : 0u}, {used, 0}};
  for (const Case& c : cases) {
    VOK_CONF_sStaticConfiguration.dwConsolidationPausingThreshold = c.threshold;
    DM_S_SetPendingOperation(j, DM_PENDING_NONE);
    DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_SNAPSHOT_PAUSE);
    ASSERT_EQ(1, DM_SNAPSHOT_JOB_Pause(&m));
    EXPECT_EQ(c.paused ? DM_PENDING_CONSOLIDATION_PAUSED : DM_PENDING_NONE, DM_S_GetPendingOperation(j)) << c.threshold;
  }
  // Resumed: the stopped repository read goes on.
  VOK_CONF_sStaticConfiguration.dwConsolidationPausingThreshold = 100;
  DM_MESSAGE_def pause = Message(j, DM_EXECUTION_JOB_SNAPSHOT_PAUSE);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Pause(&pause));
  j->sDataMoverA.flConsolidationReadStopped = 1;
  DM_MESSAGE_def resume = Message(j, DM_EXECUTION_JOB_SNAPSHOT_RESUME);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Resume(&resume));
  EXPECT_EQ(DM_PENDING_NONE, DM_S_GetPendingOperation(j));
  EXPECT_EQ(1u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK));
  VOK_CONF_sStaticConfiguration.dwConsolidationPausingThreshold = 80;
}

// ---- copy-on-write arrival

class CowTest : public PipelineTest {
 public:
  // A job with quick copy-on-write: its 0x2100 are not held back a second.
  JOB_RECORD_def* Job(DWORD id, QWORD qwSectors, BYTE bPartitionType = 0, INT subType = JOB_SUB_TYPE_FULL) {
    JOB_RECORD_def* j = PipelineTest::Job(id, qwSectors, bPartitionType, subType);
    j->sDataMoverB.sCow.eQuickCOWOnThisJob = 1;
    return j;
  }
  // A copy-on-write block handed in by the synchroniser, taken off the queue.
  DM_MESSAGE_def Arrive(JOB_RECORD_def* j, QWORD block, BYTE fill, DWORD flQuick = 0) {
    auto* data = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    memset(data, fill, kBlock);
    EXPECT_EQ(1, DM_COW_S_CowData(j->Id, block, data, 0, 0, flQuick));
    std::vector<DM_MESSAGE_def> posted = Take();
    EXPECT_EQ(1u, posted.size());
    return posted.empty() ? DM_MESSAGE_def{} : posted[0];
  }
  static DWORD Waiting(JOB_RECORD_def* j) { return j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests; }
  // Makes a megablock's data file as the write step does: it counts as one
  // open file of the job on the test's location.
  static void Create(DWORD dwJob, DWORD dwMegablock) {
    char file[64];
    DM_SNAPSHOT_DataFileName(file, sizeof file, dwJob, dwMegablock);
    const int h = HANDLE_MGR_Open((std::string("REP:/") + file).c_str(), repository_test::kCreate, 0);
    ASSERT_GE(h, 0) << file;
    HANDLE_MGR_Close(h);
  }
  // The job's open megablock files on the test's location.
  DWORD OpenFiles(DWORD dwJob) const {
    DWORD n = 0;
    M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
    for (LIST_ENTRY* l = REP_FSI_sRepositoryLocationOpenFileList.Flink; l != &REP_FSI_sRepositoryLocationOpenFileList;
         l = l->Flink) {
      const auto* r = CONTAINING_RECORD(l, REP_FSI_LOCATION_OPEN_FILES_def, sLinks);
      if (r->dwLocationID == location && r->dwJobID == dwJob) n += r->dwOpenFiles;
    }
    M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
    return n;
  }

  static DM_STORAGE_BLOCK_CONTROL_def* WriteOf(const DM_MESSAGE_def& m) {
    DM_STORAGE_BLOCK_CONTROL_def* b;
    memcpy(&b, m.abPayload, sizeof b);
    return b;
  }
};

TEST_F(CowTest, ABlockNotYetReadIsAppendedAndCountedAsRead) {
  JOB_RECORD_def* j = Job(440, 64 * 32);
  DM_MESSAGE_def m = Arrive(j, 7, 0x11);
  EXPECT_EQ(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, m.dwCommand);
  EXPECT_EQ(1u, Waiting(j));
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  std::vector<DM_MESSAGE_def> posted = Take();
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ(DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK, posted[0].dwCommand);
  DM_STORAGE_BLOCK_CONTROL_def* b = WriteOf(posted[0]);
  EXPECT_EQ(1u, b->dwNewSlot);
  EXPECT_EQ(1u, j->dwTotalNumberOfBlocksRead);
  EXPECT_EQ(1u, Waiting(j));
  FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(j, 7);
  EXPECT_EQ(DM_OFFSET_COW_IN_FLIGHT, e.dwOffset);
  EXPECT_EQ(DM_BLOCK_STATE_COW_TAKEN, e.bState);
  // The reader skips it.
  BYTE state = 0;
  for (DWORD i = 0; i < 7; ++i) ASSERT_EQ(1, DM_GetNextSnaphotBlockToReadFrom(j, &state));
  ASSERT_EQ(1, DM_GetNextSnaphotBlockToReadFrom(j, &state));
  EXPECT_EQ(8u, j->sDataMoverA.dwCurrentBlock);
  // A second regular block of it is a duplicate, a quick one too.
  m = Arrive(j, 7, 0x12);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  m = Arrive(j, 7, 0x13, 1);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  EXPECT_EQ(0u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK));
  EXPECT_EQ(1u, Waiting(j));
  DM_COW_FreeMemoryForAgentCOWBlock(b);
}

TEST_F(CowTest, ABlockTheJobHoldsIsOverwrittenInPlace) {
  JOB_RECORD_def* j = Job(441, 64 * 32);
  SetEntry(j, 3, 96, j->Id, DM_BLOCK_STATE_NONE);
  DM_MESSAGE_def m = Arrive(j, 3, 0x21);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  std::vector<DM_MESSAGE_def> posted = Take();
  ASSERT_EQ(1u, posted.size());
  DM_STORAGE_BLOCK_CONTROL_def* b = WriteOf(posted[0]);
  EXPECT_EQ(0u, b->dwNewSlot);
  EXPECT_EQ(96u * 512, b->qwFileOffset);
  EXPECT_EQ(0u, j->dwTotalNumberOfBlocksRead);
  DM_COW_FreeMemoryForAgentCOWBlock(b);
}

// A copy-on-write block written into a megablock whose completion was
// already recorded and refined leaves the in-progress record alone (it was
// rewritten, with its syncs, once per such block); the megablock's first
// completion still records it.
TEST_F(CowTest, AWriteIntoARefinedMegablockLeavesTheInProgressRecord) {
  JOB_RECORD_def* j = Job(446, 4 * 32);
  // Every block of its one megablock read and written.
  VolumeControlHandle_def h = Map(j->Id);
  for (DWORD k = 0; k < 4; ++k) {
    SetEntry(j, k, 32 * k, j->Id, DM_BLOCK_STATE_NONE);
    ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&h, 0));
  }
  for (const bool refined : {true, false}) {
    SCOPED_TRACE(refined ? "refined" : "waiting for its refine");
    DM_REFINE_WAITING_ENTRY_def* r = nullptr;
    if (!refined) {
      r = static_cast<DM_REFINE_WAITING_ENTRY_def*>(MEM_S_GetChunk(&DM_sRefineWaitingListMemoryPool));
      r->dwMegablock = 0;
      r->flComplete = 0;
      r->dwFlushesInFlight = 0;
      InsertTailList(&j->sRefineList, &r->sLink);
    }
    const std::string before =
        "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n\n[JOB446]\nType\t=\t1\n";
    WriteWholeFile(szMGRInprogress, before);
    DM_MESSAGE_def m = Arrive(j, refined ? 2 : 3, 0x31);  // one block each: a second is a duplicate
    ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
    std::vector<DM_MESSAGE_def> posted = Take();
    ASSERT_EQ(1u, Count(posted, DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK));
    DM_STORAGE_BLOCK_CONTROL_def* b = WriteOf(posted[0]);
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITE_REQUESTED;  // as the write step leaves it
    WriteReply(b, 0, b->qwFileOffset);
    Take();
    // The record reaches the file through the progress writer.
    ASSERT_EQ(1, JOB_S_FlushProgress());
    EXPECT_EQ(refined, ReadWholeFile(szMGRInprogress) == before);
  }
}

// A megablock's data file is counted off its location's open files once, at
// the megablock's first completion: a copy-on-write block written later into
// the refined megablock leaves the count of the job's other file, still
// open, as it is. A job that the read step gives no entries (a
// consolidation) counts its completion all the same.
TEST_F(CowTest, AMegablockFileLeavesItsLocationsOpenFilesOnce) {
  // Megablock 0 whole and four blocks of megablock 1; the read step has
  // reached megablock 1, its file made as megablock 0's.
  JOB_RECORD_def* j = Job(447, kMegablockSectors + 4 * 32);
  for (DWORD mb : {0u, 1u}) {
    Create(j->Id, mb);
    auto* r = static_cast<DM_REFINE_WAITING_ENTRY_def*>(MEM_S_GetChunk(&DM_sRefineWaitingListMemoryPool));
    r->dwMegablock = mb;
    r->flComplete = 0;
    r->dwFlushesInFlight = 0;
    InsertTailList(&j->sRefineList, &r->sLink);
  }
  j->dwLastRefinedBlock = 1;
  ASSERT_EQ(2u, OpenFiles(j->Id));
  // The last block of megablock 0 written completes it, which is refined.
  VolumeControlHandle_def h = Map(j->Id);
  for (DWORD k = 0; k + 1 < kBlocksInMegablock; ++k) ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&h, 0));
  DM_STORAGE_BLOCK_CONTROL_def* last = InFlight(j, 0, kBlocksInMegablock - 1);
  last->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED;
  last->dwNewSlot = 1;
  ASSERT_EQ(1, WriteReply(last, 0, QWORD{kBlocksInMegablock - 1} * kBlock));
  EXPECT_EQ(1u, Count(Take(), DM_EXECUTION_JOB_AGENT_REFINE_COW));
  ASSERT_EQ(1u, GetListEntriesCount(&j->sRefineList));  // megablock 0's entry released
  EXPECT_EQ(1u, OpenFiles(j->Id));
  // Copy-on-write blocks into the refined megablock: megablock 1's file stays counted.
  for (DWORD block : {5u, 6u}) {
    SCOPED_TRACE(block);
    SetEntry(j, block, 32 * block, j->Id, DM_BLOCK_STATE_NONE);
    DM_MESSAGE_def m = Arrive(j, block, 0x41);
    ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
    std::vector<DM_MESSAGE_def> posted = Take();
    ASSERT_EQ(1u, Count(posted, DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK));
    DM_STORAGE_BLOCK_CONTROL_def* b = WriteOf(posted[0]);
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITE_REQUESTED;  // as the write step leaves it
    ASSERT_EQ(1, WriteReply(b, 0, b->qwFileOffset));
    Take();
    EXPECT_EQ(1u, OpenFiles(j->Id));
  }

  JOB_RECORD_def* c = Job(448, 4 * 32, 0, JOB_SUB_TYPE_CONSOLIDATION);
  Create(c->Id, 0);
  ASSERT_EQ(1u, OpenFiles(c->Id));
  VolumeControlHandle_def ch = Map(c->Id);
  for (DWORD k = 0; k < 3; ++k) ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&ch, 0));
  last = InFlight(c, 0, 3);
  last->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED;
  last->dwNewSlot = 1;
  ASSERT_EQ(1, WriteReply(last, 0, 3 * kBlock));
  Take();
  EXPECT_EQ(0u, OpenFiles(c->Id));
}

// A completed megablock's data file is flushed on a repository I/O thread
// while "tDM" goes on: the megablock counts complete, is refined and leaves
// its location's open files only once the flush is back (0x1609), and an end
// asked for meanwhile waits for it.
TEST_F(CowTest, AMegablockIsRecordedCompleteOnlyOnceItsFileIsFlushed) {
  StartThreads();
  JOB_RECORD_def* j = Job(449, 4 * 32);
  Create(j->Id, 0);
  auto* r = static_cast<DM_REFINE_WAITING_ENTRY_def*>(MEM_S_GetChunk(&DM_sRefineWaitingListMemoryPool));
  r->dwMegablock = 0;
  r->flComplete = 0;
  r->dwFlushesInFlight = 0;
  InsertTailList(&j->sRefineList, &r->sLink);
  j->dwLastRefinedBlock = 0;
  VolumeControlHandle_def h = Map(j->Id);
  for (DWORD k = 0; k < 3; ++k) ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&h, 0));
  DM_STORAGE_BLOCK_CONTROL_def* last = InFlight(j, 0, 3);
  last->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED;
  last->dwNewSlot = 1;
  ASSERT_EQ(1, WriteReply(last, 0, 3 * kBlock));
  EXPECT_EQ(0u, r->flComplete);
  EXPECT_EQ(1u, j->sDataMoverA.dwMegablockFlushesInFlight);
  std::vector<DM_MESSAGE_def> posted;
  for (int i = 0; i < 2000 && !Count(posted, DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY); ++i) {
    for (const DM_MESSAGE_def& m : Take()) posted.push_back(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(1u, Count(posted, DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY));
  EXPECT_EQ(0u, Count(posted, DM_EXECUTION_JOB_AGENT_REFINE_COW));
  EXPECT_EQ(1u, OpenFiles(j->Id));

  DM_MESSAGE_def end = Message(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_Finilize(&end));
  EXPECT_EQ(JOB_STATE_RUNNING, State(j));

  DM_MESSAGE_def flushed{};
  for (const DM_MESSAGE_def& m : posted)
    if (m.dwCommand == DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY) flushed = m;
  ASSERT_EQ(j, flushed.psJob);
  ASSERT_EQ(1, DM_SNAPSHOT_JOB_MegablockFlushedReply(&flushed));
  EXPECT_EQ(0u, j->sDataMoverA.dwMegablockFlushesInFlight);
  EXPECT_EQ(1u, Count(Take(), DM_EXECUTION_JOB_AGENT_REFINE_COW));
  EXPECT_EQ(0u, GetListEntriesCount(&j->sRefineList));  // complete, refined and released
  EXPECT_EQ(0u, OpenFiles(j->Id));
}

// A block whose read is in flight is put off (0xEC) and comes back later; a
// second regular block meanwhile is dropped; while the job aborts a
// deferral posts nothing and leaves the count as before.
TEST_F(CowTest, ABlockUnderReadIsDeferred) {
  JOB_RECORD_def* j = Job(442, 64 * 32);
  DM_STORAGE_BLOCK_CONTROL_def* read = InFlight(j, 0, 4);
  DM_MESSAGE_def m = Arrive(j, 4, 0x31);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  EXPECT_EQ(DM_BLOCK_STATE_COW_DEFERRED_ON_READ, Entry(j, 4).bState);
  EXPECT_EQ(1u, Waiting(j));
  // The deferral is delayed by the posting rules: nothing is due yet.
  EXPECT_TRUE(Take().empty());
  DM_MESSAGE_def second = Arrive(j, 4, 0x32);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&second));
  EXPECT_EQ(1u, Waiting(j));
  // The deferred block comes back while the read is still in flight: put off again.
  DM_COW_DATA_PAYLOAD_def p;
  memcpy(&p, m.abPayload, sizeof p);
  p.flDeferred = 1;
  DM_MESSAGE_def again = Message(j, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, &p, sizeof p);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&again));
  EXPECT_EQ(DM_BLOCK_STATE_COW_DEFERRED_ON_READ, Entry(j, 4).bState);
  EXPECT_EQ(1u, Waiting(j));  // the new deferral's message
  // The job aborts: a block put off now is not re-posted, and its message
  // counts no more.
  j->eState = JOB_STATE_ABORTING;
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&again));
  EXPECT_EQ(0u, Waiting(j));
  RemoveEntryList(&read->sLink);
  DM_SNAPSHOT_JOB_FreeStorageBlock(read);
  j->dwCurrentNumberOfStorageBlocks = 0;
  j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests = 0;
  DM_S_ClearPostedMessages();
}

// A deferred block comes back as copy-on-write data two seconds later on
// the data mover's clock, one second later for a job without quick
// copy-on-write (whose every block arrives a second late).
TEST_F(CowTest, ADeferralComesBackAfterTwoSecondsOrOneWithoutQuickCow) {
  g_now = DATE_S_GetNowInMilisecs() / 1000 * 1000 + 100;
  DATE_S_SetNowSource(FakeNow);
  // Waits (real time) for the next message of the queue; none within the time, a zeroed one.
  auto next = [](int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      std::vector<DM_MESSAGE_def> posted = Take();
      if (!posted.empty()) return posted[0];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return DM_MESSAGE_def{};
  };
  DWORD id = 446;
  for (DWORD quick : {1u, 0u}) {
    JOB_RECORD_def* j = Job(id++, 64 * 32);
    j->sDataMoverB.sCow.eQuickCOWOnThisJob = quick;
    DM_STORAGE_BLOCK_CONTROL_def* read = InFlight(j, 0, 4);
    auto* data = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    ASSERT_EQ(1, DM_COW_S_CowData(j->Id, 4, data, 0, 0, 0));
    if (!quick) {
      EXPECT_EQ(0u, next(300).dwCommand);
      g_now += 1000;
    }
    DM_MESSAGE_def m = next(2000);
    ASSERT_EQ(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, m.dwCommand) << quick;
    ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
    EXPECT_EQ(DM_BLOCK_STATE_COW_DEFERRED_ON_READ, Entry(j, 4).bState);
    EXPECT_EQ(0u, next(300).dwCommand);
    g_now += 1000;
    if (quick) {
      EXPECT_EQ(0u, next(300).dwCommand);
      g_now += 1000;
    }
    DM_MESSAGE_def back = next(2000);
    ASSERT_EQ(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, back.dwCommand) << quick;
    DM_COW_DATA_PAYLOAD_def p;
    memcpy(&p, back.abPayload, sizeof p);
    EXPECT_EQ(1u, p.flDeferred);
    EXPECT_EQ(WriteOf(m), p.psBlock);
    DM_COW_FreeMemoryForAgentCOWBlock(p.psBlock);
    RemoveEntryList(&read->sLink);
    DM_SNAPSHOT_JOB_FreeStorageBlock(read);
    j->dwCurrentNumberOfStorageBlocks = 0;
    j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests = 0;
  }
  DATE_S_SetNowSource(nullptr);
}

TEST_F(CowTest, ABlockOfAMegablockTheJobDoesNotOwnIsDropped) {
  JOB_RECORD_def* j = Job(443, 64 * 32);
  DM_MESSAGE_def m = Arrive(j, kBlocksInMegablock + 1, 0x41);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  EXPECT_EQ(0u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK));
  EXPECT_EQ(0u, Waiting(j));
}

// In a differential job a block equal to the base's copy is dropped and the
// job has one valid block less.
TEST_F(CowTest, ADifferentialBlockEqualToTheBaseIsDropped) {
  JOB_RECORD_def* j = Job(444, 64 * 32, 0, JOB_SUB_TYPE_DIFFERENTIAL);
  const DWORD base = 299;
  std::vector<BYTE> same(kBlock, 0x51);
  Holds(base, {2});
  VolumeControlHandle_def hb = Map(base);
  ASSERT_EQ(1, VCMLIB_S_SetBlockSignature(&hb, 0, 2, AVER_S_CalculateMemoryBlockCRC(same.data(), kBlock)));
  SetEntry(j, 9, 64, base, DM_BLOCK_STATE_WAIT_FOR_COMPARE);
  j->flUseSignaturesFromFiles = 1;
  j->sDataMoverA.dwBlocksWaitingForCompare = 1;
  const DWORD valid = j->psVolumeMap->dwNumberOfValidBlocks;
  DM_MESSAGE_def m = Arrive(j, 9, 0x51);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  EXPECT_EQ(valid - 1, j->psVolumeMap->dwNumberOfValidBlocks);
  EXPECT_EQ(DM_BLOCK_STATE_COW_SAME_AS_BASE, Entry(j, 9).bState);
  EXPECT_EQ(0, j->sDataMoverA.dwBlocksWaitingForCompare);
  EXPECT_EQ(0u, Count(Take(), DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK));
  // A changed one is taken over by the job and appended.
  SetEntry(j, 10, 64, base, DM_BLOCK_STATE_WAIT_FOR_COMPARE);
  m = Arrive(j, 10, 0x52);
  ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&m));
  std::vector<DM_MESSAGE_def> posted = Take();
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ(j->Id, Entry(j, 10).dwJobId);
  EXPECT_EQ(DM_OFFSET_COW_IN_FLIGHT, Entry(j, 10).dwOffset);
  DM_COW_FreeMemoryForAgentCOWBlock(WriteOf(posted[0]));
}

// The agents' replies: a refused start aborts; stops count down the policy.
TEST_F(CowTest, StartAndStopReplies) {
  JOB_RECORD_def* j = Job(445, 64);
  DM_COW_START_REPLY_PAYLOAD_def start{};
  start.dwJobID = j->Id;
  DM_MESSAGE_def m = Message(j, DM_EXECUTION_JOB_AGENT_START_COW_REPLY, &start, sizeof start);
  ASSERT_EQ(1, DM_COW_StartReply(&m));
  std::vector<DM_MESSAGE_def> posted = Take();
  ASSERT_EQ(2u, posted.size());
  EXPECT_EQ(DM_EXECUTION_JOB_FILESYSTEM_GET_VOLUME_MAPPING, posted[0].dwCommand);
  EXPECT_EQ(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, posted[1].dwCommand);
  start.dwStatus = DM_COW_START_REFUSED;
  m = Message(j, DM_EXECUTION_JOB_AGENT_START_COW_REPLY, &start, sizeof start);
  ASSERT_EQ(1, DM_COW_StartReply(&m));
  EXPECT_EQ(DM_EVENT_HANDLER_FAILED, j->iAbortReason);
  Take();

  auto policy = std::make_unique<MGR_ACTION_ITEM_def>();
  policy->iID = 77;
  policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  policy->dwPendingStopReplies = 2;
  InitializeHeadList(&policy->sJobIDs);
  InitializeHeadList(&policy->sClassIDs);
  if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
  InsertTailList(&MGR_sActionItemsList, &policy->sLink);
  DM_COW_STOP_PAYLOAD_def stop{j->Id, 'C', 77, 3};
  DM_MESSAGE_def s = Message(nullptr, DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY, &stop, sizeof stop);
  ASSERT_EQ(1, DM_COW_StopReply(&s));
  EXPECT_EQ(1u, policy->dwPendingStopReplies);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), policy->dwState);
  ASSERT_EQ(1, DM_COW_StopReply(&s));
  EXPECT_EQ(0u, policy->dwPendingStopReplies);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), policy->dwState);
  stop.dwPolicyID = 78;
  s = Message(nullptr, DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY, &stop, sizeof stop);
  EXPECT_EQ(0, DM_COW_StopReply(&s));
  RemoveEntryList(&policy->sLink);
}

}  // namespace
