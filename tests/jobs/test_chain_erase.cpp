// Chain collection and erasure over a real history database, in-progress
// file and folder location: the walk's marks and modes, the erase newest
// first with its catalogs and restores, the refusals (a running member,
// another erase, a catalog a client keeps), a failed snapshot erased alone,
// and a folder that cannot be deleted, deleted at the next start.
#include "JobFixture.h"
#include "catalog/CatalogAccess.h"
#include "common/MountTool.h"
#include "service/WinUtilsSync.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobLocationSizes.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCyclic.h"
#include "repository/ReplibSync.h"
#include "service/State.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using jobs_test::JobTest;

constexpr DWORD kPolicy = 5;
constexpr DWORD kVolume = 0x1a2b;

// The chain locks as the manager's start-up leaves them, and the lock file.
void StartChainLocks(const std::string& folder) {
  jobs_test::StartChainLockTable();
  MGR_bChainOperationRules[MGR_CHAIN_OPERATION_ERASE] = 0xFF;
  MGR_flChainOperationRequiresExternalLock[MGR_CHAIN_OPERATION_ERASE] = 1;
  std::filesystem::create_directories(folder);
  snprintf(szSyncFile, sizeof szSyncFile, "%s", folder.c_str());
  REPLIB_MGR_S_InitPrcessesSynchronization(szSyncFile);
}

class ChainErase : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    UseMountToolGroup(root.Path());
    StartChainLocks(root / "sync");
    MGR_flBriskoManagerActivityInProgress = 0;
  }
  void TearDown() override {
    MGR_flBriskoManagerActivityInProgress = 0;
    EXPECT_EQ(nullptr, MGR_FindChainInOperationLockList(kPolicy, kVolume));  // every erase unlocked its chain
    JobTest::TearDown();
  }
  // A snapshot of the chain in the history, with a folder and its sizes.
  void Snapshot(DWORD id, char state = 'C', DWORD volume = kVolume) {
    char vol[16];
    snprintf(vol, sizeof vol, "%x", volume);
    ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                     {"Sub-Type", id == 1 ? "1" : "2"},
                                     {"State", std::to_string(static_cast<int>(state))},
                                     {"Volume ID", vol},
                                     {"MGR Action Item ID", std::to_string(kPolicy)},
                                     {"Start time", std::to_string(1000 + id)},
                                     {"Last Updated time", std::to_string(1000 + id)},
                                     {"Base Job", std::to_string(id > 1 ? id - 1 : 0)}}));
    if (state == 'C') { ASSERT_EQ(1, history.Record(id, {{JOB_LOCATION_SIZES_KEY, Sizes(100)}})); }
    Folder(id);
  }
  void Catalog(DWORD id, DWORD snapshot) {
    ASSERT_EQ(1, history.Record(id, {{"Type", "3"}, {"State", "67"}, {"MGR Action Item ID", std::to_string(kPolicy)},
                                     {"Snapshot Job", std::to_string(snapshot)}, {"Start time", "3000"}}));
    Folder(id);
  }
  void Restore(DWORD id, DWORD of) {
    ASSERT_EQ(1, history.Record(id, {{"Type", "2"}, {"State", "67"}, {"MGR Action Item ID", std::to_string(kPolicy)},
                                     {"Restore of Job", std::to_string(of)}, {"Start time", "3000"}}));
    Folder(id);
  }
  void Folder(DWORD id) {
    ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(id, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
    std::filesystem::create_directories(FolderOf(id) + "/v");
    WriteWholeFile(FolderOf(id) + "/v/MBLK0000.DAT", "data");
  }
  std::string FolderOf(DWORD id) { return OnLocation(location, "JOB" + std::to_string(id)); }
  std::string Sizes(int bytes) {
    char t[48];
    snprintf(t, sizeof t, "0x%x=%d,", location, bytes);
    return t;
  }
  bool InHistory(DWORD id) { return QVDB_ACCESS_S_IsJobExist(history.Handle(), id) == 1; }
  bool InIndex(DWORD id) {
    JOB_INDEX_INFO_def n;
    return JOB_S_GetJobInfoFromTBLIndx(id, &n) == 1;
  }
  ULONGLONG LocationSize() {
    ULONGLONG size = 0;
    REP_DB_GetFolderSizeCalculatedFromHistory(Location(location), &size);
    return size;
  }
  // The chain of five snapshots, a catalog of 3, a restore of 4 and another
  // volume's snapshot; then the job manager's start-up indexes them.
  void SampleChain() {
    for (DWORD id = 1; id <= 5; ++id) Snapshot(id);
    Catalog(6, 3);
    Restore(7, 4);
    Snapshot(8, 'C', 0x9999);
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(Location(location), 10000));
  }
  // The order of the "removing JOB" lines of the trace.
  std::vector<DWORD> Removed() {
    std::vector<DWORD> ids;
    for (const std::string& l : TraceLines()) {
      size_t at = l.find("JOB_GetJOBChainByJOBID: removing JOB [");
      if (at != std::string::npos) ids.push_back(static_cast<DWORD>(atoi(l.c_str() + at + 38)));
    }
    return ids;
  }
  std::string ChainStatus(const char* title) {
    char value[520] = {};
    STATE_S_GetChainStatus(kPolicy, kVolume, title, value);
    return value;
  }
};

TEST_F(ChainErase, ListingForConsolidationMarksAndListsTheCatalogs) {
  SampleChain();
  LIST_ENTRY chain, related;
  int code = -1;
  ASSERT_EQ(1, JOB_S_PopulateChainLists(3, &chain, &related, &code));
  EXPECT_EQ(JOB_ERASE_DONE, code);
  std::vector<std::pair<DWORD, DWORD>> marks;
  for (LIST_ENTRY* e = chain.Flink; e != &chain; e = e->Flink) {
    auto* r = CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink);
    marks.emplace_back(r->dwJobID, r->dwState);
    EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), r->dwNotRead);
  }
  const std::vector<std::pair<DWORD, DWORD>> expected = {
      {1, JOB_CHAIN_MARK_ERASE}, {2, JOB_CHAIN_MARK_ERASE}, {3, JOB_CHAIN_MARK_ERASE},
      {4, JOB_CHAIN_MARK_KEEP},  {5, JOB_CHAIN_MARK_KEEP}};
  EXPECT_EQ(expected, marks);
  std::vector<DWORD> dependent;
  for (LIST_ENTRY* e = related.Flink; e != &related; e = e->Flink)
    dependent.push_back(CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink)->dwJobID);
  EXPECT_EQ(std::vector<DWORD>{6}, dependent);  // the restore's job 4 is kept
  EXPECT_EQ(1, JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, &chain, &related));
  EXPECT_TRUE(IsListEmpty(&chain));
  for (DWORD id = 1; id <= 8; ++id) EXPECT_TRUE(InHistory(id)) << id;
}

TEST_F(ChainErase, AModeThreeEraseRemovesTheNewerMembersNewestFirstWithTheirCatalogAndRestore) {
  SampleChain();
  ASSERT_EQ(1, STATE_S_SetChainStatus(kPolicy, kVolume, "Last succesfull snapshot", "5"));
  const size_t before = Removed().size();
  EXPECT_EQ(JOB_ERASE_DONE, JOB_S_EraseChainOfJOBS(3, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_FROM));

  const std::vector<DWORD> removed = Removed();
  EXPECT_EQ((std::vector<DWORD>{5, 4, 3}), std::vector<DWORD>(removed.begin() + static_cast<long>(before), removed.end()));
  for (DWORD id : {3u, 4u, 5u, 6u, 7u}) {
    EXPECT_FALSE(InHistory(id)) << id;
    EXPECT_FALSE(InIndex(id)) << id;
    EXPECT_FALSE(std::filesystem::exists(FolderOf(id))) << id;
  }
  for (DWORD id : {1u, 2u, 8u}) {
    EXPECT_TRUE(InHistory(id)) << id;
    EXPECT_TRUE(InIndex(id)) << id;
    EXPECT_TRUE(std::filesystem::exists(FolderOf(id))) << id;
  }
  EXPECT_EQ(10000u - 300u, LocationSize());
  EXPECT_EQ("checkpoint", ChainStatus("Chains with next job being special"));
  EXPECT_EQ("", ChainStatus("Last succesfull snapshot"));
  EXPECT_EQ(0u, JOB_flInManualEraseChain.load());
}

TEST_F(ChainErase, AChainWithARunningMemberIsRefusedWhole) {
  SampleChain();
  JOB_RECORD_def* running = JobTest::Snapshot(9, JOB_STATE_RUNNING);
  Activate(running);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(running, JOB_WRITE_MODE_INPROGRESS));
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(running, JOB_WRITE_MODE_INPROGRESS));
  const size_t before = Removed().size();
  EXPECT_EQ(JOB_ERASE_MEMBER_RUNNING, JOB_S_EraseChainOfJOBS(1, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE));
  for (DWORD id = 1; id <= 8; ++id) EXPECT_TRUE(InHistory(id)) << id;
  EXPECT_EQ(before, Removed().size());
  Release(running);
}

TEST_F(ChainErase, AFailedSnapshotIsErasedAlone) {
  for (DWORD id = 1; id <= 3; ++id) Snapshot(id);
  Snapshot(4, 'E');
  ASSERT_EQ(1, JOB_S_Init());
  EXPECT_EQ(JOB_ERASE_DONE, JOB_S_EraseChainOfJOBS(4, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE));
  EXPECT_FALSE(InHistory(4));
  EXPECT_FALSE(InIndex(4));
  EXPECT_FALSE(std::filesystem::exists(FolderOf(4)));
  for (DWORD id = 1; id <= 3; ++id) EXPECT_TRUE(InHistory(id)) << id;
}

// A file-level action that stays past the wait keeps the catalog: the erase
// fails and gives the counter back, and once the action ends the counter is
// 0 and the next action runs.
TEST_F(ChainErase, ACatalogAClientKeepsStopsTheEraseAndGivesTheAccessBack) {
  SampleChain();
  ASSERT_EQ(1, FLR_S_TakeCatalogReference(0));  // the staying action
  EXPECT_EQ(JOB_ERASE_INTERNAL, JOB_S_EraseChainOfJOBS(1, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE));
  EXPECT_TRUE(TraceHas("JOB_GetJOBChainByJOBID: Can't FLR_S_TakeCatalogReference"));
  EXPECT_TRUE(InHistory(6));
  FLR_S_GiveCatalogReference(0);
  EXPECT_EQ(0, FLR_S_TakeCatalogReference(1));  // nothing runs and nothing holds it
  FLR_S_GiveCatalogReference(1);
  EXPECT_EQ(1, FLR_S_TakeCatalogReference(0));  // the next action runs
  FLR_S_GiveCatalogReference(0);
}

// An action running when the erase starts is waited for; the catalog is
// erased once it has given its reference back.
TEST_F(ChainErase, AnEraseWaitsForTheActionRunningAndThenErases) {
  SampleChain();
  ASSERT_EQ(1, FLR_S_TakeCatalogReference(0));
  std::thread reader([] {
    // Ends while the erase waits: the erase's exclusive take answers
    // negative to a new action from then on.
    for (int i = 0; i < 1000 && FLR_S_TakeCatalogReference(0) >= 0; ++i) {
      FLR_S_GiveCatalogReference(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FLR_S_GiveCatalogReference(0);
  });
  EXPECT_EQ(JOB_ERASE_DONE, JOB_S_EraseChainOfJOBS(1, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE));
  reader.join();
  EXPECT_FALSE(InHistory(6));
  EXPECT_EQ(1, FLR_S_TakeCatalogReference(0));
  FLR_S_GiveCatalogReference(0);
}

// An erase that finds another erasure holding the counter waits for it to
// let go, then takes the counter itself and erases (it neither goes on
// beside the other nor clears the other's mark).
TEST_F(ChainErase, AnEraseWaitsForAnotherErasureHoldingTheCounter) {
  SampleChain();
  ASSERT_EQ(0, FLR_S_TakeCatalogReference(1));  // the other erasure
  std::thread other([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FLR_S_GiveCatalogReference(1);
  });
  EXPECT_EQ(JOB_ERASE_DONE, JOB_S_EraseChainOfJOBS(1, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE));
  other.join();
  EXPECT_FALSE(InHistory(6));
  EXPECT_EQ(1, FLR_S_TakeCatalogReference(0));
  FLR_S_GiveCatalogReference(0);
}

TEST_F(ChainErase, AFolderThatCannotBeDeletedIsDeletedAtTheNextStart) {
  SampleChain();
  const std::string stuck = FolderOf(5) + "/v/MBLK0000.DAT";
  if (system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  EXPECT_EQ(JOB_ERASE_DONE, JOB_S_EraseChainOfJOBS(5, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_FROM));
  ASSERT_EQ(0, system(("chattr -i '" + stuck + "'").c_str()));
  EXPECT_FALSE(InHistory(5));
  EXPECT_TRUE(std::filesystem::exists(FolderOf(5)));
  EXPECT_NE(std::string::npos, Section(ReadWholeFile(szMGRState), "FAILED_TO_BE_DELETED_JOBS").find("JOB5"));
  EXPECT_EQ(1, JOB_RemoveFailedToBeDeletedJobs());
  EXPECT_FALSE(std::filesystem::exists(FolderOf(5)));
  EXPECT_EQ(std::string::npos, Section(ReadWholeFile(szMGRState), "FAILED_TO_BE_DELETED_JOBS").find("JOB5"));
}

TEST_F(ChainErase, TwoErasesAtOnceGiveOneEraseAndOneRefusal) {
  SampleChain();
  // The first erase waits in its walk while the graphical client is busy.
  MGR_flBriskoManagerActivityInProgress = 1;
  std::atomic<int> first{-1};
  std::thread t([&] { first = JOB_S_EraseChainOfJOBS(1, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE); });
  for (int i = 0; i < 400 && !JOB_flInManualEraseChain.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(JOB_ERASE_ANOTHER_ERASE, JOB_S_EraseChainOfJOBS(3, nullptr, nullptr, 0, 1, JOB_CHAIN_MODE_WHOLE));
  MGR_flBriskoManagerActivityInProgress = 0;
  t.join();
  EXPECT_EQ(JOB_ERASE_DONE, first.load());
  for (DWORD id = 1; id <= 7; ++id) EXPECT_FALSE(InHistory(id)) << id;
  EXPECT_TRUE(InHistory(8));
}

}  // namespace
