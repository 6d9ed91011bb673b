// The retention thread "tRET" and the removal of jobs of deleted policies:
// a request that waits for the chain operations to end, a continuous-job
// erase re-posted on the server's clock while a restore holds its chain, and
// the zombie removal's threshold, its complete removal and the 7517 report.
#include "JobAddFixture.h"

#include "admin/KzCli.h"
#include "cow/ContJob.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "service/WinUtilsSync.h"
#include "repository/ReplibSync.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrDeleted.h"

#include <algorithm>
#include <atomic>
#include <filesystem>

namespace jobs_test {
namespace {

std::atomic<QWORD> g_usedPercent{0};
void Sizes(QWORD* total, QWORD* free) {
  *total = 1000;
  *free = 1000 - g_usedPercent.load() * 10;
}

// The server's clock, moved by the tests ahead of the system's.
std::atomic<LONGLONG> g_offsetMs{0};
LONGLONG MovedNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         g_offsetMs.load();
}

class Retention : public JobAddTest {
 protected:
  void SetUp() override {
    JobAddTest::SetUp();
    ASSERT_EQ(1, MGR_S_Init());  // the chain locks' pool, lock and rules
    const std::string sync = DataFolder() + "/sync";
    std::filesystem::create_directories(sync);
    snprintf(szSyncFile, sizeof szSyncFile, "%s", sync.c_str());
    REPLIB_MGR_S_InitPrcessesSynchronization(szSyncFile);
    MGR_S_SetRepositorySizesSource(Sizes);
    VOK_CONF_sStaticConfiguration.dwAlertRepositoryPercentage = 80;
    dwLastError = 0;
  }
  void TearDown() override {
    DM_CLEANUP_S_SetCleanupHappening(0);
    DATE_S_SetNowSource(nullptr);
    MGR_S_SetRepositorySizesSource(nullptr);
    JobAddTest::TearDown();
    MGR_S_Stop();
  }
  static void Post(const JOB_RETENTION_MESSAGE_def& m) {
    auto* buffer = static_cast<JOB_RETENTION_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(JOB_sRetentionPolicyMessageQueue));
    ASSERT_NE(nullptr, buffer);
    *buffer = m;
    buffer->dwSequence = ++JOB_dwRetentionPolicyMessagesCounter;
    ASSERT_NE(0, MSGQ_S_PostMessage(JOB_sRetentionPolicyMessageQueue, buffer, 0));
  }
  std::string Type(DWORD id) { return history.Get(id, "Type"); }
};

TEST_F(Retention, ARequestThatWaitsIsServedOnceNoCleanupRuns) {
  DM_CLEANUP_S_SetCleanupHappening(1);
  JOB_RETENTION_MESSAGE_def m{};
  m.dwType = JOB_RETENTION_MESSAGE_TYPE_ERASE_CHAIN;
  m.dwJobID = 999;  // no such job: the request fails, which the last-error code shows
  m.dwWait = 1;
  Post(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(0u, dwLastError.load());
  DM_CLEANUP_S_SetCleanupHappening(0);
  EXPECT_TRUE(Eventually([] { return dwLastError.load() == 22; }));
}

TEST_F(Retention, AContinuousEraseWaitsSixtySecondsOfTheServersClockWhileARestoreHoldsTheChain) {
  DATE_S_SetNowSource(MovedNow);
  Completed(40, JOB_SUB_TYPE_FULL, volA, 1700000000);
  JOB_RECORD_def* restore = Snapshot(41, JOB_STATE_RUNNING);
  restore->eType = JOB_TYPE_RESTORE;
  restore->dwSourceJobID = 40;
  restore->dwVolumeSignature = volA;
  Activate(restore);
  const DWORD erased = CONT_JOB_S_GetEraseOldJobsCount();
  JOB_RETENTION_MESSAGE_def m{};
  m.dwType = JOB_RETENTION_MESSAGE_TYPE_ERASE_OLD_CDP_JOBS;
  m.dwPolicyID = 5;
  m.dwVolumeID = volA;
  Post(m);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(erased, CONT_JOB_S_GetEraseOldJobsCount());
  // A minute on, with the restore still running: back in the delayed list.
  g_offsetMs += 61000;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(erased, CONT_JOB_S_GetEraseOldJobsCount());
  Release(restore);
  // Not before the minute has passed on the server's clock...
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(erased, CONT_JOB_S_GetEraseOldJobsCount());
  // ...and then served.
  g_offsetMs += 61000;
  EXPECT_TRUE(Eventually([&] { return CONT_JOB_S_GetEraseOldJobsCount() == erased + 1; }));
}

TEST_F(Retention, JobsOfDeletedPoliciesGoOnlyPastTheThresholdOrAtOnceAndUnknownPoliciesAreReported) {
  // Policy 7 deleted: a full, an incremental on it and a catalog of the full;
  // policy 8 was never recorded as deleted.
  Completed(50, JOB_SUB_TYPE_FULL, volA, 1700000000, {{"MGR Action Item ID", "7"}});
  Completed(51, JOB_SUB_TYPE_INCREMENTAL, volA, 1700000100, {{"MGR Action Item ID", "7"}});
  ASSERT_EQ(1, history.Record(52, {{"Type", "3"}, {"State", "67"}, {"Volume ID", Hex(volA)}, {"MGR Action Item ID", "7"},
                                   {"Snapshot Job", "50"}, {"Start time", "1700000200"}}));
  ASSERT_EQ(1, JOB_S_UpdateJobInIndex(52, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0));
  Completed(60, JOB_SUB_TYPE_FULL, volB, 1700000300, {{"MGR Action Item ID", "8"}});
  ASSERT_EQ(1, MGR_S_AddIDToDeletedActionItemSectionInStateFile(7));
  // 70 % of an 80 % alert level: nothing unless asked at once.
  g_usedPercent = 70;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(1, JOB_RemoveZombiJobsIfNeeded());
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ("1", Type(50));
  EXPECT_EQ(0, Clogs("7517"));
  // Asked at once: everything of policy 7 goes; policy 8's job stays, reported.
  JOB_flRemoveZombiJobsNow = 1;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(1, JOB_RemoveZombiJobsIfNeeded());
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(0u, JOB_flRemoveZombiJobsNow.load());
  for (DWORD id : {50u, 51u, 52u}) EXPECT_EQ("", Type(id)) << id;
  EXPECT_EQ("1", Type(60));
  const std::vector<std::string> lines = CustomerLogLines();
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("policy 8 ") != std::string::npos;
            }));
  EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return l.find("policy 7 ") != std::string::npos;
            }));
  INT ids[8];
  DWORD count = 9;
  ASSERT_EQ(1, MGR_S_CreateArrayOfDeletedActionItemIDsFromStateFile(ids, 8, &count));
  EXPECT_EQ(0u, count);  // the list is removed after a complete pass
}

}  // namespace
}  // namespace jobs_test
