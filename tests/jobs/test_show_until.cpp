// Show-until ordering over a real history database and job table: the
// newest completed snapshots of a chain stay shown, the older ones are
// hidden, the oldest shown one carries the hidden part's size and the
// chain's last full catalog is told; a second run writes nothing. The
// automatic consolidation rotation: offers, skips and the drop with 7518.
#include "JobFixture.h"
#include "catalog/CatalogAccess.h"
#include "foundation/SkipList.h"
#include "volumes/FSTree.h"
#include "jobs/JobShowUntil.h"
#include "manager/MgrConfLists.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using jobs_test::JobTest;

class ShowUntil : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    policy = std::make_unique<MGR_ACTION_ITEM_def>();
    policy->iID = 5;
    snprintf(policy->szName, sizeof policy->szName, "Servers");
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    InsertHeadList(&MGR_sActionItemsList, &policy->sLink);
  }
  void TearDown() override {
    CAT_CACHE_S_Flush();
    RemoveEntryList(&policy->sLink);
    JobTest::TearDown();
  }
  void Snapshot(DWORD id, char state = 'C', DWORD volume = 0x1a2b, DWORD catalog = 0) {
    char vol[16];
    snprintf(vol, sizeof vol, "%x", volume);
    ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                     {"Sub-Type", "2"},
                                     {"State", std::to_string(static_cast<int>(state))},
                                     {"Volume ID", vol},
                                     {"MGR Action Item ID", "5"},
                                     {"Start time", std::to_string(1000 + id)},
                                     {"Size", "100"},
                                     {"Show until", "000002147483647"},
                                     {"Catalog JOB", std::to_string(catalog)}}));
  }
  // Five completed snapshots, a failed one among them, and a full catalog of
  // the newest; the job manager's start-up indexes them.
  // Snapshot 4 was catalogued by job 8.
  void SampleChain() {
    for (DWORD id = 1; id <= 5; ++id) Snapshot(id, 'C', 0x1a2b, id == 4 ? 8 : 0);
    Snapshot(6, 'E');
    ASSERT_EQ(1, history.Record(9, {{"Type", "3"}, {"Sub-Type", "1"}, {"State", "67"}, {"MGR Action Item ID", "5"},
                                    {"Snapshot Job", "5"}, {"Start time", "2000"}}));
    ASSERT_EQ(1, JOB_S_Init());
    // The full catalog of job 9 in the repository.
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, AllocateFreeSectrosList());
    ASSERT_EQ(1, AllocateFreeFileInfoBlock());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    std::filesystem::create_directories(OnLocation(location, "JOB9/CATALOG"));
    CatalogInfo catalog{};
    ASSERT_EQ(1, CATALOG_S_Create(&catalog, 9, CATALOG_VOLUME_NTFS, 1, 0, 2000, 5));
    ASSERT_EQ(1, CATALOG_S_Close(&catalog, 1, 1, 1));
  }
  // The catalog's oldest shown version as its settings hold it.
  std::string LastShown() {
    CAT_CACHE_S_Flush();
    const std::string cfg = ReadWholeFile(OnLocation(location, "JOB9/CATALOG/CATALOG.CFG"));
    const std::string key = "dwLastShownCatalogJobID\t=\t";
    const size_t at = cfg.find(key);
    if (at == std::string::npos) return "missing";
    return cfg.substr(at + key.size(), cfg.find_first_of("\r\n", at) - at - key.size());
  }
  std::string Get(DWORD id, const char* key) { return history.Get(id, key); }
  std::unique_ptr<MGR_ACTION_ITEM_def> policy;
};

TEST_F(ShowUntil, WithMoreToKeepThanCompletedSnapshotsNothingIsHidden) {
  SampleChain();
  policy->iErasingTime = 10;
  ASSERT_EQ(1, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(5, 0x1a2b));
  for (DWORD id = 1; id <= 6; ++id) {
    EXPECT_EQ("000002147483647", Get(id, "Show until")) << id;
    EXPECT_EQ("", Get(id, "Chain Size")) << id;
  }
  EXPECT_EQ("0", LastShown());
}

TEST_F(ShowUntil, TheOlderSnapshotsAreHiddenAndTheOldestShownCarriesTheirSize) {
  SampleChain();
  ASSERT_EQ(1, history.Record(5, {{"Invalidate Restore", "1"}}));  // hidden even among the newest
  policy->iErasingTime = 2;
  ASSERT_EQ(1, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(5, 0x1a2b));
  // Newest first: 6 failed (not counted), 5 invalidated (hidden, yet the
  // first completed), 4 shown, 3, 2 and 1 hidden. The snapshot passed just
  // before the first hidden one marks the boundary.
  EXPECT_EQ("000000000000013", Get(5, "Show until"));
  EXPECT_EQ("000002147483647", Get(4, "Show until"));
  for (DWORD id : {1u, 2u, 3u}) EXPECT_EQ("000000000000013", Get(id, "Show until")) << id;
  EXPECT_EQ("000002147483535", Get(6, "Show until"));
  EXPECT_EQ("000000000000500", Get(6, "Chain Size"));  // 5, 4 (the last kept) and 3, 2, 1
}

TEST_F(ShowUntil, TheHiddenPartsSizeAndTheCatalogAreWrittenOnceOnly) {
  SampleChain();
  policy->iErasingTime = 2;
  ASSERT_EQ(1, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(5, 0x1a2b));
  // Newest first: 6 failed, 5 and 4 shown; 3, 2 and 1 hidden; 4, the
  // oldest shown, carries 4's size and the hidden ones'.
  for (DWORD id : {5u, 6u}) EXPECT_EQ("000002147483647", Get(id, "Show until")) << id;
  for (DWORD id : {1u, 2u, 3u}) EXPECT_EQ("000000000000013", Get(id, "Show until")) << id;
  EXPECT_EQ("000002147483535", Get(4, "Show until"));
  EXPECT_EQ("000000000000400", Get(4, "Chain Size"));
  // The catalog keeps the oldest shown snapshot's catalog job.
  EXPECT_EQ("8", LastShown());
  EXPECT_TRUE(std::filesystem::exists(OnLocation(location, "JOB3/history_record.txt")));

  // A second run changes nothing: the history and the record files stay.
  std::filesystem::remove(OnLocation(location, "JOB3/history_record.txt"));
  const std::string before = ReadWholeFile(data + "/history.txt");
  ASSERT_EQ(1, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(5, 0x1a2b));
  EXPECT_EQ(before, ReadWholeFile(data + "/history.txt"));
  EXPECT_FALSE(std::filesystem::exists(OnLocation(location, "JOB3/history_record.txt")));
}

TEST_F(ShowUntil, AnUnknownPolicyIsRefused) {
  EXPECT_EQ(0, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(77, 0x1a2b));
}

TEST_F(ShowUntil, AChainInTheRotationIsOfferedAfterGrowingSkipsThenDropped) {
  Snapshot(1, 'C', 0x1a2b);
  Snapshot(2, 'C', 0x3c4d);
  ASSERT_EQ(1, JOB_S_Init());
  JOB_sCleanUpChainInformation.flRebuild = 1;
  std::vector<std::pair<DWORD, DWORD>> offered;
  for (int call = 0; call < 12; ++call) {
    DWORD p = 9, v = 9;
    ASSERT_EQ(1, JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy(&p, &v));
    offered.emplace_back(p, v);
  }
  EXPECT_EQ(2u, JOB_sCleanUpChainInformation.dwNodesAtLastRebuild.load());
  // Each chain (in the job table's volume order): offered, then after one
  // call that skips it, then after two, then dropped.
  const std::pair<DWORD, DWORD> a{5, 0x1a2b}, b{5, 0x3c4d}, none{0, 0};
  const std::vector<std::pair<DWORD, DWORD>> expected = {b, a, none, b, a, none, none, b, a, none, none, none};
  EXPECT_EQ(expected, offered);
  EXPECT_EQ(0u, JOB_sCleanUpChainInformation.dwNodes.load());
  EXPECT_TRUE(TraceHas("was moved to end of the list"));
}

TEST_F(ShowUntil, RemovingWithVolumeZeroEmptiesTheRotation) {
  Snapshot(1, 'C', 0x1a2b);
  Snapshot(2, 'C', 0x3c4d);
  ASSERT_EQ(1, JOB_S_Init());
  JOB_sCleanUpChainInformation.flRebuild = 1;
  DWORD p = 0, v = 0;
  ASSERT_EQ(1, JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy(&p, &v));
  EXPECT_EQ(2u, JOB_sCleanUpChainInformation.dwNodes.load());
  EXPECT_EQ(1, JOB_S_RemoveCleanUpChainInfoNodesFromList(5, 0x3c4d));
  EXPECT_EQ(1u, JOB_sCleanUpChainInformation.dwNodes.load());
  EXPECT_EQ(1, JOB_S_RemoveCleanUpChainInfoNodesFromList(0, 0));
  EXPECT_EQ(0u, JOB_sCleanUpChainInformation.dwNodes.load());
}

}  // namespace
