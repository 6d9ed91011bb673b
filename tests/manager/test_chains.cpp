// Chain work lists built from an indexed job table, their take-front,
// requeue, fail and drop operations, chain descriptions, and the deleted
// policies record of the state file.
#include "ManagerFixture.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "manager/ChainMgr.h"
#include "manager/MgrDeleted.h"
#include "manager/MgrSources.h"
#include "foundation/RepFSI.h"
#include "service/Init.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

class Chains : public ManagerTest {
 protected:
  static void SetUpTestSuite() {
    ManagerTest::SetUpTestSuite();
    ASSERT_EQ(TBLINDX_S_Init(), 1);
    ASSERT_EQ(CHAIN_MGR_S_Init(), 1);
    JOB_sIndexedTableOfSnapShots =
        TBLINDX_S_Create("JOB_sIndexedTableOfSnapShots", 9, "JOBID        ", "Type         ", "State        ",
                         "Start time  ", "Volume name  ", "Job scheduler", "Duration     ", "Size         ",
                         "Agent OS     ");
    ASSERT_NE(JOB_sIndexedTableOfSnapShots, nullptr);
  }
  void SetUp() override {
    ManagerTest::SetUp();
    CHAIN_MGR_S_InitChainList(&list);
  }
  void TearDown() override {
    CHAIN_MGR_S_ClearAllChains(&list);
    TBLINDX_S_RemoveAllNodes(JOB_sIndexedTableOfSnapShots);
    ManagerTest::TearDown();
  }
  // A job of the table; the volume-name column groups a volume's jobs.
  void AddJob(DWORD id, DWORD type, char state, DWORD policy, DWORD volume) {
    auto job = std::make_unique<JOB_INDEX_INFO_def>();
    *job = {id, static_cast<DWORD>(state), type, 1000 + id, volume, 1, 1, policy, 0};
    ASSERT_EQ(TBLINDX_S_AddNode(JOB_sIndexedTableOfSnapShots, job.get(), id, type, static_cast<DWORD>(state), 1000 + id,
                                volume, 0u, 0u, 0u, 0u),
              1);
    jobs.push_back(std::move(job));
  }
  std::vector<std::pair<DWORD, DWORD>> Listed() {
    std::vector<std::pair<DWORD, DWORD>> out;
    for (LIST_ENTRY* e = list.sHead.Flink; e != &list.sHead; e = e->Flink) {
      auto* n = CONTAINING_RECORD(e, CHAIN_MGR_CHAIN_NODE_def, sLink);
      out.emplace_back(n->dwActionItemID, n->dwVolumeSignature);
    }
    return out;
  }
  void SampleTable() {
    AddJob(1, JOB_TYPE_SNAPSHOT, 'C', 1, 0xA);
    AddJob(2, JOB_TYPE_SNAPSHOT, 'C', 1, 0xA);
    AddJob(3, JOB_TYPE_SNAPSHOT, 'C', 1, 0xA);
    AddJob(4, JOB_TYPE_SNAPSHOT, 'E', 1, 0xB);   // a failed job alone makes no chain
    AddJob(5, JOB_TYPE_RESTORE, 'C', 2, 0xC);    // not a snapshot
    AddJob(6, JOB_TYPE_SNAPSHOT, '"', 2, 0xC);   // still running
    AddJob(7, JOB_TYPE_SNAPSHOT, 'C', 2, 0xD);
    AddJob(8, JOB_TYPE_SNAPSHOT, 'C', 3, 0xE);
    ASSERT_EQ(TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots), 1);
  }
  CHAIN_MGR_CHAIN_LIST_def list;
  std::vector<std::unique_ptr<JOB_INDEX_INFO_def>> jobs;
};

int NotJob7(DWORD id) { return id != 7; }
int OnlyVolumeA(MGR_ACTION_ITEM_def*, DWORD volume) { return volume == 0xA; }

TEST_F(Chains, BuiltFromCompletedSnapshots) {
  SampleTable();
  ASSERT_EQ(CHAIN_MGR_S_CreateNewListOfChains(&list, nullptr, nullptr), 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<DWORD, DWORD>>{{1, 0xA}, {2, 0xD}, {3, 0xE}}));
  EXPECT_EQ(list.dwCount, 3u);
  EXPECT_EQ(list.dwTotal, 3u);

  CHAIN_MGR_S_ClearAllChains(&list);
  ASSERT_EQ(CHAIN_MGR_S_CreateNewListOfChains(&list, NotJob7, nullptr), 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<DWORD, DWORD>>{{1, 0xA}, {3, 0xE}}));

  // A policy filter needs the policies: policy 3 is not in "conf.txt".
  WriteConf();
  LoadAll();
  CHAIN_MGR_S_ClearAllChains(&list);
  ASSERT_EQ(CHAIN_MGR_S_CreateNewListOfChains(&list, nullptr, OnlyVolumeA), 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<DWORD, DWORD>>{{1, 0xA}}));
}

TEST_F(Chains, TakeRequeueFailAndDrop) {
  DWORD policy = 0, volume = 0, failures = 9, attempts = 9, v1 = 0, v2 = 0;
  // An empty list.
  EXPECT_EQ(CHAIN_MGR_S_GetFrontChain(&list, &policy, &volume), 1);
  EXPECT_EQ(policy, 0xFFFFFFFFu);
  EXPECT_EQ(volume, 0xFFFFFFFFu);
  EXPECT_EQ(CHAIN_MGR_S_MoveFirstNodeToBack(&list, 0, 1), 0);
  EXPECT_EQ(CHAIN_MGR_S_FailFirstChain(&list, 3, nullptr), 0);
  EXPECT_EQ(CHAIN_MGR_S_RemoveFirstChain(&list), 0);
  EXPECT_EQ(CHAIN_MGR_S_GetFrontChain(nullptr, &policy, &volume), 0);

  EXPECT_EQ(CHAIN_MGR_S_AddChainToList(&list, 1, 0xA, 11, 12, nullptr), 1);
  EXPECT_EQ(CHAIN_MGR_S_AddChainToList(&list, 2, 0xB, 21, 22, nullptr), 1);
  // With a failure limit of 3 the front chain is requeued three times and
  // removed at the fourth failure.
  int removed = -1;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(CHAIN_MGR_S_FailFirstChain(&list, 3, &removed), 1);
    EXPECT_EQ(removed, 0);
    CHAIN_MGR_S_MoveFirstNodeToBack(&list, 0, 1);  // the other chain's turn
  }
  ASSERT_EQ(CHAIN_MGR_S_GetFrontChainEx(&list, &policy, &volume, &failures, &attempts, &v1, &v2), 1);
  EXPECT_EQ(policy, 1u);
  EXPECT_EQ(failures, 3u);
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(v1, 11u);
  ASSERT_EQ(CHAIN_MGR_S_FailFirstChain(&list, 3, &removed), 1);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<DWORD, DWORD>>{{2, 0xB}}));
  EXPECT_EQ(list.dwCount, 1u);

  // Adding a listed chain keeps its place, resets its counts and takes the new values.
  EXPECT_EQ(CHAIN_MGR_S_AddChainToList(&list, 3, 0xC, 0, 0, nullptr), 1);
  EXPECT_EQ(CHAIN_MGR_S_AddChainToList(&list, 2, 0xB, 5, 6, nullptr), 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<DWORD, DWORD>>{{2, 0xB}, {3, 0xC}}));
  ASSERT_EQ(CHAIN_MGR_S_GetFrontChainEx(&list, &policy, &volume, &failures, &attempts, &v1, &v2), 1);
  EXPECT_EQ(failures, 0u);
  EXPECT_EQ(attempts, 0u);
  EXPECT_EQ(v1, 5u);
  EXPECT_EQ(v2, 6u);
  int found = 0;
  EXPECT_EQ(CHAIN_MGR_S_IsChainInList(&list, 3, 0xC, &found), 1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(CHAIN_MGR_S_IsChainInList(&list, 3, 0xA, &found), 1);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(CHAIN_MGR_S_IsChainInList(&list, 3, 0xA, nullptr), 0);
  EXPECT_EQ(CHAIN_MGR_S_RemoveFirstChain(&list), 1);
  EXPECT_EQ(Listed(), (std::vector<std::pair<DWORD, DWORD>>{{3, 0xC}}));
}

int NeverSame(void*, void*) { return 0; }

// The disaster-recovery base job: newest first, the smallest job ID down to
// the first snapshot shown until 100 or less. Jobs 10 and 11 share a second
// (11 is the later of the chain), job 12 is newer and shown long, job 9 is
// older and shown briefly, job 13 is another policy's; the table
// keeps 10 and 11 in the order of their last update, and either order gives
// the same base.
TEST_F(Chains, TheDrBaseJobOrdersSnapshotsOfOneSecondByTheChain) {
  struct Case {
    DWORD showUntil10, showUntil11, base;
  };
  const Case cases[] = {
      {200, 50, 11},   // 11 ends the walk: 10 is older
      {50, 50, 11},    // both could end it: 11, the later, does
      {50, 200, 10},   // 10 ends it, 11 is newer
      {200, 200, 9},   // neither ends it: the older job 9 does
  };
  for (const Case& c : cases)
    for (bool elevenLast : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.showUntil10 << "/" << c.showUntil11 << (elevenLast ? ", 11 last" : ", 10 last"));
      TBLINDX_S_RemoveAllNodes(JOB_sIndexedTableOfSnapShots);
      jobs.clear();
      // A row at its sorted place, behind the rows of its second.
      auto add = [&](DWORD id, DWORD start, DWORD showUntil, DWORD policy) {
        auto job = std::make_unique<JOB_INDEX_INFO_def>();
        *job = {id, static_cast<DWORD>('C'), JOB_TYPE_SNAPSHOT, start, 0xA, 1, 1, policy, showUntil};
        ASSERT_EQ(1, TBLINDX_S_UpdateNode(JOB_sIndexedTableOfSnapShots, NeverSame, job.get(), id,
                                          static_cast<DWORD>(JOB_TYPE_SNAPSHOT), static_cast<DWORD>('C'), start, 0xAu,
                                          0u, 0u, 0u, 0u));
        jobs.push_back(std::move(job));
      };
      add(9, 400, 50, 1);
      add(12, 600, 300, 1);
      add(13, 700, 50, 2);  // another policy's
      add(elevenLast ? 10 : 11, 500, elevenLast ? c.showUntil10 : c.showUntil11, 1);
      add(elevenLast ? 11 : 10, 500, elevenLast ? c.showUntil11 : c.showUntil10, 1);
      EXPECT_EQ(c.base, MGR_S_GetChainBaseJobForDR(1, 0xA));
    }
}

TEST_F(Chains, Descriptions) {
  WriteConf("VolLetter D:", std::string("VolLetter D:\n\tSignature 9 on ") + std::string(60, 'n') +
                                  " VolLetter E:\n\tSignature 8 on x SAN_Layout 1\n\tSignature 7 on y Z:");
  LoadAll();
  char text[CHAIN_MGR_DESCRIPTION_SIZE];
  struct {
    DWORD policy, volume;
    int full;
    std::string text;
  } const cases[] = {
      {1, 0x1A2B, 1, "Policy: 'Policy one' Volume: C: on alpha"},
      {1, 0xFFFFFFFF, 1, "Policy: 'Policy one' Volume: V: on vault"},
      {2, 0x9, 1, "Policy: 'Policy two' Volume: E: on " + std::string(49, 'n')},
      {2, 0x8, 1, "Policy: 'Policy two' Volume: Storage layout"},
      {2, 0x7, 0, "Policy [2], Volume 0x7"},        // no "VolLetter"
      {1, 0x3C4D, 0, "Policy [1], Volume 0x3c4d"},  // not a volume of the policy
      {5, 0x1A2B, 0, "Policy [5], Volume 0x1a2b"},  // no such policy
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CHAIN_MGR_S_GetChainDescription(c.policy, c.volume, text), c.full) << c.text;
    EXPECT_EQ(std::string(text), c.text);
  }
  EXPECT_EQ(CHAIN_MGR_S_CreateMLClassFriendlyDescription("no agent here", text), 0);
}

TEST_F(Chains, WaitsReturnWhenReady) {
  EXPECT_EQ(CHAIN_MGR_S_ArePoliciesLoaded(), 0);
  WriteConf();
  LoadAll();
  EXPECT_EQ(CHAIN_MGR_S_ArePoliciesLoaded(), 1);
  EXPECT_EQ(CHAIN_MGR_S_AssurePoliciesAreLoaded(nullptr), 1);
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  EXPECT_EQ(CHAIN_MGR_S_CheckSanityStatusAfterReset(), 1);
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
  MGR_S_Stop();  // the manager's threads must not see start-up end
  GEN_flInitializationStageCompleted = 1;
  EXPECT_EQ(CHAIN_MGR_S_CheckSanityStatusAfterReset(), 0);
  GEN_flInitializationStageCompleted = 0;
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
}

using DeletedPolicies = ManagerTest;

std::vector<INT> ReadDeleted(DWORD capacity, int* result) {
  std::vector<INT> ids(capacity + 1, -7);
  DWORD count = 99;
  *result = MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile(ids.data(), capacity, &count);
  ids.resize(*result ? count : 0);
  return ids;
}

TEST_F(DeletedPolicies, RecordReadAndClear) {
  int r = 0;
  EXPECT_EQ(MGR_S_AddIDToDeletedActionItemSectionInStateFile(5), 1);
  EXPECT_EQ(MGR_S_AddIDToDeletedActionItemSectionInStateFile(5), 1);
  std::vector<INT> ids = ReadDeleted(10, &r);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(ids, (std::vector<INT>{5, 5}));
  EXPECT_EQ(MGR_S_CheckIfTitleIsActionItemAndAddToStateFile("Jobs information"), 1);
  EXPECT_EQ(MGR_S_CheckIfTitleIsActionItemAndAddToStateFile("ACTION ITEM-12"), 1);
  EXPECT_EQ(MGR_S_CheckIfTitleIsActionItemAndAddToStateFile("ACTION ITEM-x"), 0);
  EXPECT_EQ(ReadDeleted(3, &r).size(), 3u);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(MGR_S_AddIDToDeletedActionItemSectionInStateFile(6), 1);
  ReadDeleted(3, &r);  // four entries, room for three
  EXPECT_EQ(r, 0);
  EXPECT_EQ(MGR_S_RemoveAllIDsFromDeletedActionItemSectionInStateFile(), 1);
  EXPECT_TRUE(ReadDeleted(3, &r).empty());
  EXPECT_EQ(r, 1);
  DWORD count = 0;
  EXPECT_EQ(MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile(nullptr, 3, &count), 0);
}

TEST_F(DeletedPolicies, BadEntryIsSkippedAndAllPoliciesRecorded) {
  WriteWholeFile(szMGRState, ReadWholeFile(szMGRState) +
                                 "\n[Deleted Action Items]\nIDs\t@\n\tACTION_ITEM3\n\tACTION_ITEMx\n\tACTION_ITEM4\n");
  int r = 0;
  EXPECT_EQ(ReadDeleted(10, &r), (std::vector<INT>{3, 4}));
  WriteConf();
  LoadAll();
  EXPECT_EQ(MGR_S_AddAllActionItemsToStateFile(), 1);
  std::vector<INT> ids = ReadDeleted(10, &r);
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 1), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), 2), ids.end());
}

}  // namespace
