// A consolidation job run by the data mover on a chain of a FAT16 volume (a
// full and three incrementals, each changing known blocks): the cleanup map
// built when the job starts, then the copy of every block of the base image
// that lies in a removed job into the consolidation job's data file, after
// which the cleanup waits in state 3; then the stages that make it permanent,
// after which the kept snapshot still reads as the volume it was taken of.
#include "RestoreFixture.h"
#include "SnapshotChecks.h"

#include "datamover/DmCleanup.h"
#include "jobs/JobIndex.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrConfLists.h"

using namespace datamover_test;

namespace {

constexpr QWORD kStart = 2048;
constexpr INT kPolicy = 5;
constexpr DWORD kVolume = 0x1a2b;
constexpr DWORD kConsolidation = 40;

std::mutex g_lock;
std::vector<DWORD> g_finished;

// The job's end, recorded once the cleanup has heard of it.
int Finished(DM_MESSAGE_def* m) {
  const DWORD id = m->dwJobID;
  const int r = DM_JOB_Finilize(m);
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(id);
  return r;
}

// The cleanup's state, read under its lock.
DWORD CleanupState() {
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  const DWORD s = DM_CLEANUP_GeneralInfo.eCleanupState;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  return s;
}

class ConsolidationTest : public RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    if (IsSkipped()) return;
    policy = new MGR_ACTION_ITEM_def{};
    policy->iID = kPolicy;
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&MGR_sActionItemsList, &policy->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_EQ(1, DM_CLEANUP_S_CreateQueue());
    while (DM_CLEANUP_S_TakePostedMessage(nullptr, nullptr)) {
    }
  }
  void TearDown() override {
    DM_CLEANUP_S_SetCleanupHappening(0);
    if (policy) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      RemoveEntryList(&policy->sLink);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      delete policy;
    }
    RestoreTest::TearDown();
  }
  // The history fields the chain's walks read, and the job's index node.
  void Member(DWORD job, DWORD subType, DWORD start, size_t ownBlocks) {
    ASSERT_EQ(1, history.Record(job, {{"Sub-Type", std::to_string(subType)},
                                      {"State", "67"},
                                      {"MGR Action Item ID", std::to_string(kPolicy)},
                                      {"Start time", std::to_string(start)},
                                      {"Size", std::to_string(ownBlocks * 16)},
                                      {"Show until", "1000"},
                                      {"Class User Friendly Name", "Signature 1a2b on host1 VolLetter /data"}}));
    ASSERT_EQ(1, JOB_S_UpdateJobInIndex(job, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0));
  }
  static bool Done(DWORD dwJob, int ms = 20000) {
    return WaitFor([dwJob] {
      std::lock_guard<std::mutex> g(g_lock);
      for (DWORD d : g_finished)
        if (d == dwJob) return true;
      return false;
    }, ms);
  }
  // The chain (31 a full, 32 to 34 incrementals whose own blocks are in
  // mine[k]) and its consolidation job 40, run to its end; the cleanup
  // waits in state 3 with message 2 taken. Sets the newest image's path.
  void Consolidate(std::set<QWORD>* mine, std::string& image) {
    const std::string source = Fat16(sectors, 21);
    Snapshot(31, source, sectors);
    image = source;
    for (DWORD k = 2; k <= 4; ++k) {
      for (QWORD b = 3 * k; b < blocks; b += 97) mine[k].insert(b);
      image = Changed(image, mine[k], 20 + k);
      Incremental(30 + k, 30 + k - 1, image, sectors, mine[k]);
    }
    Member(31, JOB_SUB_TYPE_FULL, 5000, blocks);
    for (DWORD k = 2; k <= 4; ++k) Member(30 + k, JOB_SUB_TYPE_INCREMENTAL, 5000 + 10 * k, mine[k].size());
    ASSERT_EQ(1, TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots));

    FS_VOLUME_INFO_def* v = Destination(sectors);
    ASSERT_NE(nullptr, v);
    JOB_RECORD_def* c = jobs_test::JobTest::Snapshot(kConsolidation, JOB_STATE_RUNNING);
    c->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
    c->iPolicyID = kPolicy;
    c->dwVolumeSignature = c->dwVolumeID = kVolume;
    c->psSourceVolumeInfo = v;
    c->dwDestinationJobID = c->dwBaseJobID = 34;
    c->dwMaximumOutstandingReads = 20;
    Activate(c);
    DM_CLEANUP_S_SetCleanupChain(kPolicy, kVolume, DM_CLEANUP_STATE_INITIATED);

    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    ASSERT_EQ(1, DM_S_PostMessage(c, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0));
    // The cleanup's thread: the map message, then the state's next one.
    DWORD type = 0;
    void* data = nullptr;
    ASSERT_TRUE(WaitFor([&] { return DM_CLEANUP_S_TakePostedMessage(&type, &data) == 1; }, 20000));
    if (type != DM_CLEANUP_MSG_TYPE_BUILD_BITMAP)
      for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
    ASSERT_EQ(static_cast<DWORD>(DM_CLEANUP_MSG_TYPE_BUILD_BITMAP), type);
    DM_CLEANUP_MESSAGE_def m{type, data};
    ASSERT_EQ(1, DM_CLEANUP_Dispatch(&m));
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS), CleanupState());
    const bool done = Done(kConsolidation);
    if (!done)
      for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
    ASSERT_TRUE(done);
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED), CleanupState());
    ASSERT_TRUE(WaitFor([&] { return DM_CLEANUP_S_TakePostedMessage(&type, &data) == 1; }, 5000));
    EXPECT_EQ(static_cast<DWORD>(DM_CLEANUP_MSG_TYPE_STAGE_1), type);
  }
  static constexpr QWORD sectors = 65536, blocks = sectors / 32;
  MGR_ACTION_ITEM_def* policy = nullptr;
};

TEST_F(ConsolidationTest, TheConsolidationJobCopiesEveryBlockOfTheBaseImageInARemovedJob) {
  std::set<QWORD> mine[5];
  std::string image;
  Consolidate(mine, image);
  ASSERT_FALSE(HasFatalFailure());

  // Its data file holds exactly the copied blocks, each equal to the base
  // image's block at its place.
  const std::string base = ReadWholeFile(image), file = ReadWholeFile(JobFile(kConsolidation, "MBLK0000.DAT"));
  EXPECT_EQ((blocks - mine[4].size()) * kBlock, file.size());
  VolumeControlHandle_def h = Map(kConsolidation);
  QWORD copied = 0;
  for (QWORD b = 0; b < blocks; ++b) {
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, b, &e));
    if (mine[4].count(b)) {
      EXPECT_EQ(0xFFFFFFFFu, DWORD{e.dwJobId}) << b;
      continue;
    }
    ASSERT_EQ(kConsolidation, DWORD{e.dwJobId}) << b;
    ASSERT_LE(QWORD{e.dwOffset} * 512 + kBlock, file.size()) << b;
    EXPECT_EQ(base.substr(b * kBlock, kBlock), file.substr(QWORD{e.dwOffset} * 512, kBlock)) << b;
    ++copied;
  }
  EXPECT_EQ(blocks - mine[4].size(), copied);
}

// The stages after the copy: the base job 34 reads back through the
// snapshot-volume cache as the volume it was taken of, its map reads with the
// independent reader, the consolidation job is 33 (the newest removed job)
// and the removed jobs' folders are gone.
TEST_F(ConsolidationTest, AfterTheStagesTheKeptSnapshotReadsAsBefore) {
  std::set<QWORD> mine[5];
  std::string image;
  Consolidate(mine, image);
  ASSERT_FALSE(HasFatalFailure());
  DM_CLEANUP_S_SetStageWaits(0, 1000);
  jobs_test::StartChainLockTable();
  DWORD approval = 0;
  ASSERT_EQ(1, MGR_S_LockChainForOperation(kPolicy, kVolume, MGR_CHAIN_OPERATION_CLEANUP, &approval, nullptr));
  // The chain's maps on disk, as the jobs' ends leave them.
  for (DWORD j = 31; j <= 34; ++j) {
    VolumeControlHandle_def h = Map(j);
    ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0)) << j;
  }
  // The consolidation job's history record, as its end leaves it.
  ASSERT_EQ(1, history.Record(kConsolidation, {{"Type", "1"}, {"Sub-Type", "3"}, {"State", "67"},
                                               {"MGR Action Item ID", std::to_string(kPolicy)},
                                               {"Start time", "9000"}, {"Size", std::to_string((blocks - mine[4].size()) * 16)}}));
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  DM_CLEANUP_GeneralInfo.dwBaseJob = 34;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  std::vector<DWORD> seen;
  DWORD type = DM_CLEANUP_MSG_TYPE_STAGE_1;
  void* data = nullptr;
  for (;;) {
    seen.push_back(type);
    DM_CLEANUP_MESSAGE_def m{type, data};
    DM_CLEANUP_Dispatch(&m);
    if (!DM_CLEANUP_S_TakePostedMessage(&type, &data)) break;
  }
  EXPECT_EQ((std::vector<DWORD>{DM_CLEANUP_MSG_TYPE_STAGE_1, DM_CLEANUP_MSG_TYPE_STAGE_2,
                                DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME, DM_CLEANUP_MSG_TYPE_STAGE_3,
                                DM_CLEANUP_MSG_TYPE_STAGE_4, DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN}),
            seen);
  if (HasFailure())
    for (const std::string& l : TraceLines())
      if (l.find("CLEANUP") != std::string::npos || l.find("E1") != std::string::npos) printf("%s\n", l.c_str());
  EXPECT_EQ(0u, CleanupState());
  for (DWORD j : {31u, 32u, kConsolidation}) EXPECT_FALSE(std::filesystem::exists(JobFile(j, ""))) << j;
  EXPECT_TRUE(std::filesystem::exists(JobFile(33, "MBLK0000.DAT")));
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, kConsolidation));
  EXPECT_EQ(0, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 31));
  DumpBlockMap(RepositoryRoot(), 34);
  DumpBlockMap(RepositoryRoot(), 33);
  ExpectReadBackEqual(34, root / "read34", image, 0, sectors);
}

}  // namespace
