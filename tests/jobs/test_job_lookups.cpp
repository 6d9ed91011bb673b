// Job look-ups: the job an agent should keep, the catalog base, the snapshot
// a user names by a text, the order of two catalogs' snapshots and the size
// check of a restore target.
#include "jobs/JobFixture.h"
#include "jobs/JobLookups.h"

#include "foundation/Date.h"

namespace jobs_test {
namespace {

LONGLONG Now() { return 1700000500000LL; }

class LookupTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    DATE_S_SetNowSource(Now);
  }
  void TearDown() override {
    DATE_S_SetNowSource(nullptr);
    JobTest::TearDown();
  }
  // The local-time text of a moment (the machine's offset, as the server keeps it).
  static std::string Local(LONGLONG utc) { return std::to_string(utc + DATE_ulLocalTimeZoneInSec.load()); }
  // A completed snapshot of the chain (policy 5, schedule 6, volume group 4).
  void Snap(DWORD id, DWORD start, const char* name = "Signature 0x1a2b on host7 VolLetter C:", const char* state = "67",
            const char* policy = "5") {
    ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                     {"Sub-Type", "1"},
                                     {"State", state},
                                     {"Start time", std::to_string(start)},
                                     {"MGR Action Item ID", policy},
                                     {"MGR JOB ID", "6"},
                                     {"MGR Class ID", "4"},
                                     {"Class user friendly name", name}}));
  }
};

TEST_F(LookupTest, TheJobAnAgentShouldKeep) {
  Snap(40, 1000);
  Snap(41, 2000);
  Snap(42, 3000, "Signature 0x1a2b on host7 VolLetter C:", "67", "9");  // another policy
  Snap(43, 4000, "Signature 0x9999 on host7 VolLetter D:");            // another volume
  ASSERT_EQ(1, JOB_S_Init());
  // Only in the history: the newest completed snapshot of its chain.
  EXPECT_EQ(41u, JOB_S_GetAgentRenamedJobID(40));
  EXPECT_EQ(41u, JOB_S_GetAgentRenamedJobID(41));
  EXPECT_EQ(43u, JOB_S_GetAgentRenamedJobID(43));
  // Running and also in the history, or in neither: to be deleted.
  JOB_RECORD_def* running = Snapshot(40, JOB_STATE_RUNNING);
  Activate(running);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(running, JOB_WRITE_MODE_INPROGRESS));
  EXPECT_EQ(0u, JOB_S_GetAgentRenamedJobID(40));
  EXPECT_EQ(0u, JOB_S_GetAgentRenamedJobID(777));
  // Only running: kept as it is.
  JOB_RECORD_def* fresh = Snapshot(50, JOB_STATE_RUNNING);
  Activate(fresh);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(fresh, JOB_WRITE_MODE_INPROGRESS));
  EXPECT_EQ(50u, JOB_S_GetAgentRenamedJobID(50));
  // A catalog in the history is not kept.
  ASSERT_EQ(1, history.Record(60, {{"Type", "3"}, {"State", "67"}}));
  EXPECT_EQ(0u, JOB_S_GetAgentRenamedJobID(60));
  Release(running);
  Release(fresh);
}

TEST_F(LookupTest, TheSnapshotAUserNames) {
  Snap(70, 1700000000);
  Snap(71, 1700000400);
  Snap(72, 1700000450, "Signature 0x1a2b on host7 VolLetter C:", "69");  // failed
  Snap(73, 1700000100, "Signature 0x77 on host8 VolLetter /home");
  struct Case {
    std::string text;
    DWORD want;
  } cases[] = {
      {"job17 on anything", 17},
      {"JOB5", 5},
      {"c: on host7", 0},                        // no time part
      {"c: on host7 before now", 71},
      {"C: ON HOST7 BEFORE now", 71},
      {"c: on host7 before " + Local(1700000400), 71},  // a time in local time
      {"c: on host7 before " + Local(1700000399), 70},
      {"c: on host7 before " + Local(1699999999), 0},
      {"/home on host8 before now", 73},
      {"/home on host7 before now", 0},
      {"d: on host7 before now", 0},
      {"c: host7 before now", 0},
      {"c: on host7 before", 0},
      {"", 0},
      {"job", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, JOB_S_GetJobByUserFriendlyString(c.text.c_str())) << c.text;
  EXPECT_EQ(0u, JOB_S_GetJobByUserFriendlyString(std::string(2000, 'c').c_str()));
  EXPECT_EQ(0u, JOB_S_GetJobByUserFriendlyString(nullptr));
}

TEST_F(LookupTest, CatalogBasesAndOrder) {
  // 80 full <- 81 incremental <- 82 incremental; catalogs 90 (full, of 80),
  // 91 (incremental, of 81).
  ASSERT_EQ(1, history.Record(80, {{"Type", "1"}, {"Base Job", "0"}, {"Catalog JOB", "90"}, {"Start time", "100"}}));
  ASSERT_EQ(1, history.Record(81, {{"Type", "1"}, {"Base Job", "80"}, {"Catalog JOB", "91"}, {"Start time", "200"}}));
  ASSERT_EQ(1, history.Record(82, {{"Type", "1"}, {"Base Job", "81"}, {"Catalog JOB", "0"}, {"Start time", "300"}}));
  ASSERT_EQ(1, history.Record(90, {{"Type", "3"}, {"Sub-Type", "1"}, {"Snapshot Job", "80"}}));
  ASSERT_EQ(1, history.Record(91, {{"Type", "3"}, {"Sub-Type", "2"}, {"Snapshot Job", "81"}}));
  ASSERT_EQ(1, history.Record(92, {{"Type", "3"}, {"Sub-Type", "2"}, {"Snapshot Job", "81"}}));
  EXPECT_EQ(0u, JOB_S_GetOriginalJobID(80));  // no base
  EXPECT_EQ(90u, JOB_S_GetOriginalJobID(81));
  EXPECT_EQ(90u, JOB_S_GetOriginalJobID(82));  // through 81's incremental catalog to 80's full one
  EXPECT_EQ(0u, JOB_S_GetOriginalJobID(999));
  // A base chain that loops ends.
  ASSERT_EQ(1, history.Record(85, {{"Base Job", "86"}, {"Catalog JOB", "0"}}));
  ASSERT_EQ(1, history.Record(86, {{"Base Job", "85"}, {"Catalog JOB", "0"}}));
  EXPECT_EQ(0u, JOB_S_GetOriginalJobID(85));

  DWORD later = 7, start = 0;
  ASSERT_EQ(1, JOB_S_IsFirstCatalogJobLaterThenSconed(91, 92, &later));
  EXPECT_EQ(0u, later);  // one snapshot: neither earlier nor later
  ASSERT_EQ(1, JOB_S_IsFirstCatalogJobLaterThenSconed(91, 90, &later));
  EXPECT_EQ(1u, later);
  ASSERT_EQ(1, JOB_S_IsFirstCatalogJobLaterThenSconed(90, 91, &later));
  EXPECT_EQ(0u, later);
  EXPECT_EQ(0, JOB_S_IsFirstCatalogJobLaterThenSconed(90, 999, &later));
  ASSERT_EQ(1, JOB_S_GetTimeForSnapshotOfCatalog(91, &start));
  EXPECT_EQ(200u, start);
  DWORD fits = 9;
  EXPECT_EQ(0, JOB_S_CheckSizeMatchForRestore(999, 0x1234, &fits));
}

}  // namespace
}  // namespace jobs_test
