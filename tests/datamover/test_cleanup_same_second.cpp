// Snapshots of one chain started in the same second (start times are whole
// seconds; quick incrementals often share one): the retention, the
// cleanup's choice of its base job and its marks of the removed jobs take
// the later job of such a pair as the newer one. And the cleanup's history
// marks leave one row per job in the indexed job table.
#include "CleanupFixture.h"
#include "jobs/JobShowUntil.h"

namespace jobs_test {
namespace {

constexpr DWORD kVolume = 0x5301;

class SameSecondCleanup : public Cleanup {
 protected:
  void Keep(INT snapshots) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(kPolicy);
    if (p) p->iErasingTime = snapshots;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    ASSERT_NE(nullptr, p);
  }
  bool ShownUntil(DWORD job) { return std::stoul("0" + Property(job, "Show until")) > 100; }
  static int IndexRows(DWORD job) {
    int rows = 0;
    for (const JOB_INDEX_INFO_def& n : JOB_S_IndexNodesByJobID()) rows += n.dwJobID == job;
    return rows;
  }
};

// The full 21 and the incrementals 22, 23, 24 all start in one second; the
// policy keeps two snapshots. The retention shows 23 and 24, again on a
// second run; the cleanup consolidates into 23 and removes 21 and 22, never
// the newer 24.
TEST_F(SameSecondCleanup, TheHigherJobIsTheNewerAndTheKeptSnapshotsStay) {
  chainStartStep = 0;
  Chain(20, kVolume, 160 * 16, 10 * 16, 50 * 16);
  Keep(2);
  for (int run = 1; run <= 2; ++run) {
    ASSERT_EQ(1, JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(kPolicy, kVolume));
    for (DWORD j : {23u, 24u}) EXPECT_TRUE(ShownUntil(j)) << j << " run " << run;
    for (DWORD j : {21u, 22u}) EXPECT_FALSE(ShownUntil(j)) << j << " run " << run;
  }

  JOB_RECORD_def* c = Start(kVolume, 23);
  ASSERT_NE(nullptr, c) << "the consolidation's base is not 23";
  ASSERT_EQ(1, DM_CLEANUP_BuildCleanUpMAP(c));
  EXPECT_EQ(22u, DM_CLEANUP_GeneralInfo.dwNewIDAfterCleanup);
  for (DWORD j : {21u, 22u}) EXPECT_EQ(std::to_string(c->Id), Property(j, "To be deleted by")) << j;
  for (DWORD j : {23u, 24u}) {
    EXPECT_NE("1", Property(j, "Invalidate Restore")) << j;
    EXPECT_TRUE(Property(j, "To be deleted by") == "" || Property(j, "To be deleted by") == "0") << j;
  }
  for (DWORD j : {21u, 22u, 23u, 24u}) EXPECT_EQ(1, IndexRows(j)) << j;
  Release(c);
}

// The cleanup's history mark refreshes the job's row in the indexed job
// table: a second row would make every chain walk see the job twice (stage
// 4 removed it twice, and a stale row outlived the job's removal).
TEST_F(SameSecondCleanup, AHistoryMarkKeepsOneIndexRowPerJob) {
  Job(41, JOB_SUB_TYPE_FULL, kVolume, 7000, 100);
  ASSERT_EQ(1, DM_CLEANUP_WriteCleanUpInfoToHistory(41, 1, 77));
  EXPECT_EQ(1, IndexRows(41));
  EXPECT_EQ("77", Property(41, "To be deleted by"));
  JOB_INDEX_INFO_def row{};
  ASSERT_EQ(1, JOB_S_GetJobInfoFromTBLIndx(41, &row));
  EXPECT_EQ(7000u, row.dwStartTime);
}

}  // namespace
}  // namespace jobs_test
