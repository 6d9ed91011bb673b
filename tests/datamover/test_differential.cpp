// Differential snapshots: the map preparation against the base's map, the
// comparison of a block's two values and the agent's signature reply, each
// on a job with a real block map and the data mover's posts taken off its
// queue; and differentials of a server image disk end to end on "tDM", where
// the server reads the live blocks itself.
#include "ImageDiskFixture.h"
#include "SnapshotChecks.h"

#include "agents/AgiScripts.h"
#include "agents/DAS.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmCow.h"
#include "datamover/DmDifferential.h"
#include "datamover/DmSnapshot.h"
#include "datamover/ScanThread.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JobFinish.h"
#include "manager/MgrCyclic.h"
#include "verify/Aver.h"

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

using namespace datamover_test;

namespace {

// ---- single steps

class DifferentialStepTest : public DataMoverTest {
 public:
  void TearDown() override {
    DM_S_ClearPostedMessages();
    for (JOB_RECORD_def* j : jobs) {
      DM_S_FinilizeDFLists(j);
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      j->psVolumeMap = nullptr;  // its map and volume are the test's
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      Release(j);
    }
    DataMoverTest::TearDown();
  }
  // A running differential over a volume of that many sectors whose every
  // block is used (a full map), its lists set up.
  JOB_RECORD_def* Job(DWORD id, QWORD qwSectors) {
    auto vmdb = std::make_unique<VMDB_VOLUME>();
    vmdb->qwSize = qwSectors;
    auto info = std::make_unique<FS_VOLUME_INFO_def>();
    info->qwSize = qwSectors;
    info->psVMDBVolume = vmdb.get();
    auto map = std::make_unique<FSI_VOLUME_MAP_def>();
    map->psVolumeInfo = info.get();
    EXPECT_EQ(1, FSI_S_BuildFullVolumeMAP(map.get(), id));
    JOB_RECORD_def* j = Snapshot(id, JOB_STATE_RUNNING);
    j->eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
    j->psSourceVolumeInfo = info.get();
    j->psVolumeMap = map.get();
    map->psJob = j;
    DM_S_JobDifferentialListsInit(j);
    Activate(j);
    jobs.push_back(j);
    vmdbs.push_back(std::move(vmdb));
    infos.push_back(std::move(info));
    maps.push_back(std::move(map));
    return j;
  }
  static void SetEntry(JOB_RECORD_def* j, QWORD block, DWORD offset, DWORD job, BYTE state) {
    VolumeControlHandle_def h = Map(j->Id);
    const FSI_MEGABLOCK_LUT_ENTRY_def e{offset, job, state};
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, block, &e));
  }
  static FSI_MEGABLOCK_LUT_ENTRY_def Entry(DWORD dwJob, QWORD block) {
    VolumeControlHandle_def h = Map(dwJob);
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    EXPECT_EQ(1, VCMLIB_S_GetBlockControlData(&h, block, &e));
    return e;
  }
  // A block of megablock 0 under comparison: its entry shared with the base
  // in state 0xB2, its item listed.
  static DM_NBLOCKS_AND_SIGNATURES_ITEM_def* Compared(JOB_RECORD_def* j, DWORD dwBlock, DWORD dwBase) {
    SetEntry(j, dwBlock, dwBlock * 32, dwBase, DM_BLOCK_STATE_COMPARE_REQUESTED);
    auto* item = static_cast<DM_NBLOCKS_AND_SIGNATURES_ITEM_def*>(MEM_S_GetChunk(&DM_sNBlocksAndSignaturesListMemoryPool));
    memset(item, 0, sizeof *item);
    item->dwBlock = dwBlock;
    item->dwVolumeBlock = dwBlock;
    InsertTailList(&j->sDataMoverA.sBlocksAndSignaturesList, &item->sLink);
    ++j->sDataMoverA.dwItemsInBlocksAndSignaturesList;
    return item;
  }
  static std::vector<DWORD> Commands() {
    std::vector<DWORD> out;
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages()) out.push_back(m.dwCommand);
    DM_S_ClearPostedMessages();
    return out;
  }

  std::vector<JOB_RECORD_def*> jobs;
  std::vector<std::unique_ptr<VMDB_VOLUME>> vmdbs;
  std::vector<std::unique_ptr<FS_VOLUME_INFO_def>> infos;
  std::vector<std::unique_ptr<FSI_VOLUME_MAP_def>> maps;
};

// Every used block the base stores is pointed at the base's copy and waits
// for comparison (0xB1); a block the new job does not use, or that the base
// does not store, is left as it is; megablocks the base does not hold are
// passed over.
TEST_F(DifferentialStepTest, TheMapPreparationPointsTheBlocksTheBaseStoresAtItsCopies) {
  const DWORD base = 300;
  // The base holds blocks 1, 2, 5 and one in megablock 1; block 6 it has
  // only as a block to read (a map never finished).
  Holds(base, {1, 2, 5, kBlocksInMegablock + 7});
  VolumeControlHandle_def hb = Map(base);
  const FSI_MEGABLOCK_LUT_ENTRY_def unread{FSI_LUT_OFFSET_NOT_READ, base, 0xFF};
  ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&hb, 6, &unread));
  // The new job uses megablock 0's first 64 blocks but block 2.
  JOB_RECORD_def* j = Job(301, 64 * 32);
  SetEntry(j, 2, FSI_LUT_INVALID, FSI_LUT_INVALID, 0xFF);
  FSI_VOLUME_MAP_def reference{};
  reference.dwBlockMapJobID = base;
  DWORD count = 99;
  ASSERT_EQ(1, DM_S_Differential_UpdateSectorsInVolumeMap(&reference, j->psVolumeMap, &count));
  EXPECT_EQ(2u, count);
  struct Case {
    QWORD block;
    DWORD offset, job;
    BYTE state;
  } cases[] = {
      {1, 32, base, DM_BLOCK_STATE_WAIT_FOR_COMPARE},
      {5, 5 * 32, base, DM_BLOCK_STATE_WAIT_FOR_COMPARE},
      {2, FSI_LUT_INVALID, FSI_LUT_INVALID, 0xFF},          // not used by the new job
      {6, FSI_LUT_OFFSET_NOT_READ, 301, 0xFF},               // the base has no copy
      {0, FSI_LUT_OFFSET_NOT_READ, 301, 0xFF},               // nor here
  };
  for (const Case& c : cases) {
    const FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(301, c.block);
    EXPECT_EQ(c.offset, e.dwOffset) << c.block;
    EXPECT_EQ(c.job, e.dwJobId) << c.block;
    EXPECT_EQ(c.state, e.bState) << c.block;
  }
  // Waiting blocks still count as valid.
  EXPECT_EQ(64u, j->psVolumeMap->dwNumberOfValidBlocks);

  // A base storing none of the used blocks: nothing waits, and the start of
  // the reads asks for no signature.
  JOB_RECORD_def* k = Job(302, 64 * 32);
  reference.dwBlockMapJobID = 303;
  ASSERT_EQ(1, DM_S_Differential_UpdateSectorsInVolumeMap(&reference, k->psVolumeMap, &count));
  EXPECT_EQ(0u, count);
  DM_S_ClearPostedMessages();
  ASSERT_EQ(1, FSI_S_CalculateFreeSpace(k));
  EXPECT_EQ(std::vector<DWORD>{DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK}, Commands());
  // With blocks waiting, the two first build steps are asked for instead.
  j->sDataMoverA.dwBlocksWaitingForCompare = static_cast<INT>(count ? count : 2);
  ASSERT_EQ(1, FSI_S_CalculateFreeSpace(j));
  EXPECT_EQ((std::vector<DWORD>{DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES,
                                DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES}),
            Commands());
}

// A map that holds fewer waiting blocks than were counted: the build step
// that finds none left clears the count and starts the read step, which
// nothing else would start with no comparison to conclude. A map given as
// its own reference is refused and left as it is.
TEST_F(DifferentialStepTest, AStepThatFindsNoWaitingBlockLeftStartsTheReads) {
  JOB_RECORD_def* j = Job(305, 64 * 32);
  j->sDataMoverA.dwBlocksWaitingForCompare = 3;
  DM_S_ClearPostedMessages();
  ASSERT_EQ(1, DM_S_BuildListOfNBlocksSignatures(j));
  EXPECT_EQ(0, j->sDataMoverA.dwBlocksWaitingForCompare);
  EXPECT_EQ(0u, DM_S_DifferentialItemsOf(j));
  EXPECT_EQ(std::vector<DWORD>{DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK}, Commands());

  FSI_VOLUME_MAP_def self{};
  self.dwBlockMapJobID = 305;
  DWORD count = 7;
  for (FSI_VOLUME_MAP_def* reference : {&self, j->psVolumeMap}) {
    EXPECT_EQ(0, DM_S_Differential_UpdateSectorsInVolumeMap(reference, j->psVolumeMap, &count));
    EXPECT_EQ(0u, count);
    const FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(305, 1);
    EXPECT_EQ(FSI_LUT_OFFSET_NOT_READ, e.dwOffset);
    EXPECT_EQ(0xFF, e.bState);
  }
}

// The two values of a block, in either order: equal only when both words
// match and the second is 0; a kind-3 value copies the block whatever was
// parked. An equal block stays shared and counts one valid block less (its
// megablock too); a different one becomes a block to read.
TEST_F(DifferentialStepTest, TwoValuesConcludeAComparisonAndOnlyEqualOnesKeepTheBaseCopy) {
  const DWORD base = 310;
  struct Value {
    BYTE kind;
    DWORD word1, word2;
  };
  struct Case {
    const char* name;
    Value first;
    bool parks;  // the first value waits for the second
    Value second;
    bool equal;
  } cases[] = {
      {"stored then live, equal", {1, 0xAA, 0}, true, {2, 0xAA, 0}, true},
      {"live then stored, equal", {2, 0xAA, 0}, true, {1, 0xAA, 0}, true},
      {"different first word", {1, 0xAA, 0}, true, {2, 0xAB, 0}, false},
      {"agent's second word set", {1, 0xAA, 0}, true, {2, 0xAA, 7}, false},
      {"stored read failed while the agent's value waits", {2, 0xAA, 0}, true, {3, 0, 0}, false},
      {"agent status 0 while the stored value waits", {1, 0xAA, 0}, true, {3, 0, 0}, false},
      {"a forced value alone", {3, 0, 0}, false, {0, 0, 0}, false},
  };
  JOB_RECORD_def* j = Job(311, 64 * 32);
  VolumeControlHandle_def h = Map(j->Id);
  DWORD block = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DM_NBLOCKS_AND_SIGNATURES_ITEM_def* item = Compared(j, block, base);
    const DWORD valid = j->psVolumeMap->dwNumberOfValidBlocks;
    DWORD megablockValid = 0;
    ASSERT_EQ(1, VCMLIB_S_GetNumberOfValidBlocks(&h, 0, &megablockValid));
    EXPECT_EQ(c.parks ? 0 : 1, CompareSignatures(j, item, c.first.word1, c.first.word2, c.first.kind));
    if (c.parks) {
      EXPECT_EQ(DM_BLOCK_STATE_COMPARE_REQUESTED, Entry(j->Id, block).bState);
      EXPECT_EQ(1, CompareSignatures(j, item, c.second.word1, c.second.word2, c.second.kind));
    }
    EXPECT_EQ(0u, DM_S_DifferentialItemsOf(j));
    EXPECT_EQ(0, j->sDataMoverA.dwItemsInBlocksAndSignaturesList);
    const FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(j->Id, block);
    EXPECT_EQ(DM_BLOCK_STATE_NONE, e.bState);
    EXPECT_EQ(c.equal ? block * 32 : FSI_LUT_OFFSET_NOT_READ, e.dwOffset);
    EXPECT_EQ(c.equal ? base : j->Id, e.dwJobId);
    EXPECT_EQ(c.equal ? valid - 1 : valid, j->psVolumeMap->dwNumberOfValidBlocks);
    DWORD after = 0;
    ASSERT_EQ(1, VCMLIB_S_GetNumberOfValidBlocks(&h, 0, &after));
    EXPECT_EQ(c.equal ? megablockValid - 1 : megablockValid, after);
    ++block;
  }
}

// The agent's reply: each entry concludes its block (status 0: copied); an
// entry naming no listed block is passed over; the first empty entry ends
// the reply once nothing waits. A comparison that concluded restarts the
// read step, and another build step is asked for.
TEST_F(DifferentialStepTest, TheAgentsReplyConcludesItsBlocksUpToItsFirstEmptyEntry) {
  const DWORD base = 320;
  JOB_RECORD_def* j = Job(321, 64 * 32);
  j->sDataMoverA.dwSignatureRequestsInFlight = 0;
  DM_NBLOCKS_AND_SIGNATURES_ITEM_def* items[3] = {Compared(j, 3, base), Compared(j, 4, base), Compared(j, 5, base)};
  for (DM_NBLOCKS_AND_SIGNATURES_ITEM_def* i : items) ASSERT_EQ(0, CompareSignatures(j, i, 0x1000 + i->dwBlock, 0, 1));
  DM_MESSAGE_def m{};
  m.psJob = j;
  m.dwJobID = j->Id;
  m.dwCommand = DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY;
  const auto put = [&](int i, DWORD block, DWORD word1, BYTE status) {
    BYTE* p = m.abPayload + i * AGI_SIGNATURE_REPLY_ENTRY_SIZE;
    memcpy(p, &block, 4);
    memcpy(p + 4, &word1, 4);
    p[12] = status;
  };
  for (int i = 0; i < AGI_SIGNATURE_ENTRIES; ++i) put(i, AGI_SIGNATURE_EMPTY_BLOCK, 0, 0);
  put(0, 3, 0x1003, 1);   // equal
  put(1, 4, 0x1004, 0);   // the agent could not read it
  put(2, 60, 0x1060, 1);  // no such item
  put(3, 0, 0, 0);        // all zero: the end
  put(4, 5, 0x1005, 1);   // after the end: not looked at
  ASSERT_EQ(1, DM_S_CalcBlocksSignaturesReply(&m));
  EXPECT_EQ(base, Entry(j->Id, 3).dwJobId);
  EXPECT_EQ(DM_BLOCK_STATE_NONE, Entry(j->Id, 3).bState);
  EXPECT_EQ(FSI_LUT_OFFSET_NOT_READ, Entry(j->Id, 4).dwOffset);
  EXPECT_EQ(DM_BLOCK_STATE_COMPARE_REQUESTED, Entry(j->Id, 5).bState);
  EXPECT_EQ(1u, DM_S_DifferentialItemsOf(j));
  EXPECT_EQ((std::vector<DWORD>{DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK,
                                DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES}),
            Commands());
  EXPECT_EQ(1, j->sDataMoverA.dwSignatureRequestsInFlight);
  // A reply for a job that stopped changes nothing.
  St(j->eState, DWORD{JOB_STATE_ABORTING});
  put(0, 5, 0x1005, 1);
  ASSERT_EQ(1, DM_S_CalcBlocksSignaturesReply(&m));
  EXPECT_EQ(1u, DM_S_DifferentialItemsOf(j));
  EXPECT_TRUE(Commands().empty());
  St(j->eState, DWORD{JOB_STATE_RUNNING});
}

// A batch whose send fails (its agent is no longer known): no signature
// will come for its blocks, so each is concluded as different and becomes a
// block to read, none is left under comparison, and the read step restarts.
TEST_F(DifferentialStepTest, ABatchWhoseSendFailsHasItsBlocksCopied) {
  const DWORD base = 315;
  JOB_RECORD_def* j = Job(316, 64 * 32);
  auto* agent = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
  ASSERT_NE(nullptr, agent);
  memset(agent, 0, sizeof *agent);
  agent->dwAgentID = 4242;
  InsertTailList(&j->sAgentsList, &agent->sListEntry);
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  // The last batch: seven blocks, nothing else waiting.
  const DWORD blocks[] = {2, 3, 5, 8, 13, 21, 34};
  for (DWORD b : blocks) {
    Compared(j, b, base);
    DM_BLOCK_SIGNATURE_REQUEST_def& r = a.sSignatureRequestTable[a.iCounterOfItemsInTblSendToAgent++];
    memset(&r, 0, sizeof r);
    r.dwBlock = b;
    r.qwStart = b * 32;
    r.qwSectors = 32;
  }
  a.dwBlocksWaitingForCompare = 0;
  a.dwSignatureRequestsInFlight = 1;
  DM_S_ClearPostedMessages();
  ASSERT_EQ(1, DM_S_BuildListOfNBlocksSignatures(j));
  for (DWORD b : blocks) {
    const FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(j->Id, b);
    EXPECT_EQ(DM_BLOCK_STATE_NONE, e.bState) << b;
    EXPECT_EQ(FSI_LUT_OFFSET_NOT_READ, e.dwOffset) << b;
    EXPECT_EQ(j->Id, e.dwJobId) << b;
  }
  EXPECT_EQ(0u, DM_S_DifferentialItemsOf(j));
  EXPECT_EQ(0, a.iCounterOfItemsInTblSendToAgent);
  EXPECT_EQ(0, a.dwSignatureRequestsInFlight);
  EXPECT_EQ(std::vector<DWORD>{DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK}, Commands());
  RemoveEntryList(&agent->sListEntry);
  MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, agent);
}

// Copy-on-write of a block in each state of the comparison: a block still
// waiting (0xB1) is settled by the arrival itself and leaves the count of
// waiting blocks; one whose comparison is under way (0xB2) has its data put
// off (0xE9 quick, 0xEA regular) until the comparison ends; a put-off
// arrival that comes back while the comparison still runs is put off again,
// and a second regular arrival for a block already put off is dropped.
TEST_F(DifferentialStepTest, CopyOnWriteOfABlockUnderComparisonIsSettledOrPutOffByItsState) {
  const DWORD base = 330;
  JOB_RECORD_def* j = Job(331, 64 * 32);
  j->sDataMoverB.sCow.eQuickCOWOnThisJob = 1;
  enum Outcome { kWritten, kPutOff, kDropped };
  struct Case {
    BYTE state;
    DWORD quick;
    bool deferred;  // the arrival was put off before
    BYTE after;     // the entry's state after the arrival
    Outcome outcome;
  } cases[] = {
      {DM_BLOCK_STATE_WAIT_FOR_COMPARE, 0, false, DM_BLOCK_STATE_COW_TAKEN, kWritten},
      {DM_BLOCK_STATE_COMPARE_REQUESTED, 1, false, DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE, kPutOff},
      {DM_BLOCK_STATE_COMPARE_REQUESTED, 0, false, DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE, kPutOff},
      {DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE, 1, true, DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE, kPutOff},
      {DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE, 0, true, DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE, kPutOff},
      {DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE, 0, false, DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE, kDropped},
  };
  DWORD block = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state) * 10 + static_cast<int>(c.deferred));
    SetEntry(j, block, block * 32, base, c.state);
    j->sDataMoverA.dwBlocksWaitingForCompare = 1;
    j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests = 0;
    auto* data = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
    memset(data, 0x33, kBlock);
    ASSERT_EQ(1, DM_COW_S_CowData(j->Id, block, data, 0, 0, c.quick));
    auto* m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0));
    ASSERT_NE(nullptr, m);
    DM_MESSAGE_def arrival = *m;
    MSGQ_S_FreeMessage(DM_sMessageQueue, m);
    DM_COW_DATA_PAYLOAD_def p;
    memcpy(&p, arrival.abPayload, sizeof p);
    p.flDeferred = c.deferred ? 1 : 0;
    memcpy(arrival.abPayload, &p, sizeof p);
    ASSERT_EQ(1, DM_COW_GotAgentCOWBlock(&arrival));
    EXPECT_EQ(c.after, Entry(j->Id, block).bState);
    EXPECT_EQ(c.state == DM_BLOCK_STATE_WAIT_FOR_COMPARE ? 0 : 1, j->sDataMoverA.dwBlocksWaitingForCompare);
    // A write is posted at once; a put-off block waits on the delay (and
    // counts as waiting for its write); a dropped one is gone.
    EXPECT_EQ(c.outcome == kDropped ? 0u : 1u, j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests);
    std::vector<DWORD> posted;
    while (!DM_S_GetPostedMessages().empty()) {
      auto* q = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0));
      if (!q) break;
      posted.push_back(q->dwCommand);
      DM_STORAGE_BLOCK_CONTROL_def* b;
      memcpy(&b, q->abPayload, sizeof b);
      if (q->dwCommand == DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK) DM_SNAPSHOT_JOB_FreeStorageBlock(b);
      MSGQ_S_FreeMessage(DM_sMessageQueue, q);
    }
    if (c.outcome == kWritten)
      EXPECT_EQ(std::vector<DWORD>{DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK}, posted);
    else
      EXPECT_TRUE(posted.empty());
    ++block;
  }
  j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests = 0;
}

// ---- end to end on a server disk

constexpr QWORD kFirst = 2048;
constexpr QWORD kSectors = 262144 + 100;  // 128 MiB and a short last block

std::atomic<int> g_postScripts{0};
int PostScript(DM_MESSAGE_def*) {
  ++g_postScripts;
  return 1;
}
int NoDatabases(DM_MESSAGE_def*) { return 1; }

class DifferentialEndToEndTest : public ImageDiskTest {
 public:
  void SetUp() override {
    ImageDiskTest::SetUp();
    MGR_S_Stop();
    if (IsSkipped()) return;
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    dasStarted = true;
    WriteWholeFile(szMGRState, "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n");
  }
  void StopUsers() override {
    SCAN_THREAD_S_Stop();
    if (job) Release(job);
    if (dasStarted) DAS_S_Stop();
  }
  void MakeDisk() {
    ASSERT_EQ(0, MakeFat16ImageDisk(Image(), kFirst, kSectors, kFirst + kSectors + 65536));
    ASSERT_EQ(0, WriteNumberedBlocks(Image(), kFirst, kSectors));
  }
  // Runs snapshot dwJob to its post-script and finishes it into the history.
  void Run(DWORD dwJob, INT iSubType, DWORD dwBase, bool flStoredSignatures = false) {
    FS_VOLUME_INFO_def* info = VolumeAt(kFirst);
    ASSERT_NE(nullptr, info);
    g_postScripts = 0;
    job = SnapshotOfVolume(dwJob, info, kSectors, iSubType, 0);
    job->dwBaseDifferentialJob = dwBase;
    job->flUseSignaturesFromFiles = flStoredSignatures ? 1 : 0;
    Activate(job);
    ASSERT_EQ(1, DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    for (int i = 0; i < 3000 && !g_postScripts.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // (The comparison's counters belong to "tDM" alone: the trace has them.)
    ASSERT_EQ(1, g_postScripts.load()) << "state " << Ld(job->eState) << " read "
                                        << Ld(job->dwTotalNumberOfBlocksRead) << " last command "
                                        << DM_S_GetLastCommand(job);
    ASSERT_EQ(JOB_STATE_COMPLETED, Ld(job->eState));
    EXPECT_EQ(0u, DM_S_DifferentialItemsOf(job));
    read = job->dwTotalNumberOfBlocksRead;
    JOB_RECORD_def* j = job;
    job = nullptr;
    ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  }
  // Rewrites blocks of the volume with a byte of their own.
  void Change(const std::vector<QWORD>& blocks, int iSeed) {
    const QWORD last = (kSectors + 31) / 32 - 1;
    std::string script = "import sys\nf=open(sys.argv[1],'r+b')\n";
    for (QWORD b : blocks)
      script += "f.seek(" + std::to_string((kFirst + b * 32) * 512) + ")\nf.write(bytes([" +
                std::to_string((b + iSeed) % 251) + "])*" +
                std::to_string(b == last ? (kSectors - b * 32) * 512 : 16384) + ")\n";
    ASSERT_EQ(0, Sh("python3 -c \"" + script + "\" " + Image()));
  }
  std::string Check(const std::string& dumps, DWORD dwJob, int* pStatus) {
    return CheckSnapshot(dumps, Image(), kFirst, kSectors, RepositoryRoot(), dwJob, pStatus);
  }
  std::string Dump(DWORD dwJob) { return DumpBlockMap(RepositoryRoot(), dwJob); }
  // Moves a job's megablock data files aside (and back).
  void HideDataFiles(DWORD dwJob, bool flHide) {
    const std::string folder = "JOB" + std::to_string(dwJob);
    for (const auto& e : std::filesystem::recursive_directory_iterator(RepositoryRoot())) {
      const std::string p = e.path().string();
      if (e.path().parent_path().filename() != folder) continue;
      if (flHide && e.path().extension() == ".DAT") std::filesystem::rename(p, p + ".away");
      if (!flHide && e.path().extension() == ".away") std::filesystem::rename(p, p.substr(0, p.size() - 5));
    }
  }
  JOB_RECORD_def* job = nullptr;
  DWORD read = 0;
  bool dasStarted = false;
};

// A full, then differentials of the server's own volume: the server reads
// the live block and the stored copy of each used block and copies only the
// ones that differ (the short last block among them); with nothing changed
// the job finishes without reading a block; with stored signatures the
// base's files are not read at all (they are moved away meanwhile).
TEST_F(DifferentialEndToEndTest, ADifferentialOfAServerVolumeCopiesOnlyTheChangedBlocks) {
  MakeDisk();
  ASSERT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
  StartThreads();
  ASSERT_EQ(1, SCAN_THREAD_S_Init());
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, PostScript);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, NoDatabases);
  const QWORD blocks = (kSectors + 31) / 32;

  Run(1, JOB_SUB_TYPE_FULL, 0);
  ASSERT_EQ(blocks, read);

  const std::vector<QWORD> changed = {0, 700, 8191, 8192, blocks - 1};
  Change(changed, 1);
  Run(2, JOB_SUB_TYPE_DIFFERENTIAL, 1);
  EXPECT_EQ(changed.size(), read);
  int status = -1;
  std::string out = Check(Dump(2) + "," + Dump(1), 2, &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ(std::to_string(blocks) + "\njob 1 blocks " + std::to_string(blocks - changed.size()) + "\njob 2 blocks " +
                std::to_string(changed.size()) + "\n",
            out);
  ExpectReadBackEqual(2, root / "readback2", Image(), kFirst, kSectors);

  // Nothing changed: every block is equal and the job ends without a read.
  Run(3, JOB_SUB_TYPE_DIFFERENTIAL, 2);
  EXPECT_EQ(0u, read);
  ExpectReadBackEqual(3, root / "readback3", Image(), kFirst, kSectors);

  // Stored signatures: the base's copies are never read.
  const std::vector<QWORD> again = {3, 4000};
  Change(again, 2);
  HideDataFiles(1, true);
  HideDataFiles(2, true);
  Run(4, JOB_SUB_TYPE_DIFFERENTIAL, 3, true);
  HideDataFiles(1, false);
  HideDataFiles(2, false);
  EXPECT_EQ(again.size(), read);
  ExpectReadBackEqual(4, root / "readback4", Image(), kFirst, kSectors);
}

}  // namespace
