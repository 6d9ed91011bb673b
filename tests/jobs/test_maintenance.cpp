// The manager's maintenance duties on a job manager with a repository: the
// "tMGR_C" duty table and its periods, the repository-space alert, the
// memory check's reporting and restart rules, the queue guard's job abort,
// the cleanup process, the history log and the self-watchdog.
#include "JobAddFixture.h"

#include "catalog/CatalogAccess.h"
#include "catalog/cifs/Ccmain.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/DirSearch.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrMaintenance.h"
#include "manager/MgrPaths.h"
#include "platform/mlFileFunctions.h"
#include "service/Init.h"

#include <algorithm>

namespace jobs_test {
namespace {

// The repository's use as the manager's space checks see it.
std::atomic<QWORD> g_usedPercent{0};
void Sizes(QWORD* total, QWORD* free) {
  *total = 1000;
  *free = 1000 - g_usedPercent.load() * 10;
}

// The memory status of the next check.
std::atomic<QWORD> g_availableMB{0}, g_virtualMB{4096};
int Memory(MGR_MEMORY_STATUS_def* s) {
  *s = {};
  s->qwTotalPhysical = 1000ull << 20;
  s->qwAvailablePhysical = g_availableMB.load() << 20;
  s->qwTotalVirtual = 8192ull << 20;
  s->qwAvailableVirtual = g_virtualMB.load() << 20;
  return 1;
}

class Maintenance : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    StartCustomerLog();
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    COW_S_ClearCalls();
    // The synchroniser's queue without its thread: its posts stay to be seen.
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, HASH_InitializeHashModule());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    COW_SYNC_S_Stop();
    MGR_S_SetRepositorySizesSource(Sizes);
    MGR_S_SetMemoryStatusSource(Memory);
    MGR_LastKnownRepositorySpaceInPercentage = 0;
    MGR_dwLastOccupiedMemoryPercentage = 0;
    MGR_flResetAppliance = 0;
    VOK_CONF_sStaticConfiguration.dwAlertRepositoryPercentage = 80;
    ASSERT_EQ(1, CCMAIN_S_StartRelay());
  }
  void TearDown() override {
    MGR_S_SetRepositorySizesSource(nullptr);
    MGR_S_SetMemoryStatusSource(nullptr);
    MGR_flResetAppliance = 0;
    MGR_flCleanUpProcessActive = 0;
    CCMAIN_S_StopRelay();
    StopCustomerLog();
    JobTest::TearDown();
  }
  static int Posts(DWORD command) {
    int n = 0;
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages()) n += m.dwCommand == command;
    return n;
  }
  static int CowStatusPosts() {
    int n = 0;
    for (const COW_SYNC_MESSAGE_def& m : COW_SYNC_S_GetPostedMessages()) n += m.dwCode == COW_SHOW_STATUS_MESSAGE;
    return n;
  }
};

TEST_F(Maintenance, TheFirstTickRunsEveryDutyAndEachPeriodHolds) {
  MGR_uiMGRCyclicCounter = 0;
  const DWORD catalogs = CATALOG_dwZombieChecks, logons = CCMAIN_dwDeadSessionChecks;
  MGR_S_CyclicTick();
  EXPECT_EQ(1u, MGR_uiMGRCyclicCounter.load());
  EXPECT_EQ(catalogs + 1, CATALOG_dwZombieChecks.load());
  // The pass-through logons' dead-session check, posted to their thread.
  EXPECT_TRUE(WaitFor([&] { return CCMAIN_dwDeadSessionChecks == logons + 1; }, 5000));
  EXPECT_EQ(1, Posts(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS));
  EXPECT_EQ(1, CowStatusPosts());
  EXPECT_NE(0u, MGR_PeriodicCheckWatchDogTime.load());
  // Ticks 1 to 19: the 10-second duties once more.
  for (int i = 1; i < 20; ++i) MGR_S_CyclicTick();
  EXPECT_EQ(catalogs + 2, CATALOG_dwZombieChecks.load());
  EXPECT_EQ(2, Posts(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS));
  EXPECT_EQ(1, CowStatusPosts());  // every 600 ticks
  // An acceleration request moves the counter to 55: the cleanup step comes 5 ticks on.
  MGR_flAccelarateCallingContinueCleanUpProcessOnTimer = 1;
  MGR_S_CyclicTick();
  EXPECT_EQ(56u, MGR_uiMGRCyclicCounter.load());
  EXPECT_EQ(0u, MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.load());
}

TEST_F(Maintenance, TheSpaceAlertComesOnEveryFivePointStepAtOrAboveTheAlertLevel) {
  std::vector<int> alerts;
  for (QWORD used : {79, 80, 84, 85, 80}) {
    g_usedPercent = used;
    const int before = CustomerLogCount("5503");
    MGR_CheckOutOfRepositorySpace();
    if (CustomerLogCount("5503") > before) alerts.push_back(static_cast<int>(used));
  }
  EXPECT_EQ((std::vector<int>{80, 85, 80}), alerts);
}

TEST_F(Maintenance, MemoryUseIsReportedPastFivePointsOrPast80AndRestartsAt85OrLowAddressSpace) {
  const auto check = [](QWORD usedPercent) {
    g_availableMB = 1000 - usedPercent * 10;
    MGR_S_CheckMemoryConsumption();
    return MGR_dwLastOccupiedMemoryPercentage.load();
  };
  EXPECT_EQ(30u, check(30));
  EXPECT_EQ(30u, check(33));
  EXPECT_EQ(36u, check(36));
  EXPECT_EQ(36u, check(20));  // a fall is not recorded
  MGR_dwLastOccupiedMemoryPercentage = 81;
  EXPECT_EQ(82u, check(82));
  EXPECT_EQ(0u, MGR_flResetAppliance.load());
  g_virtualMB = 149;
  check(10);
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
  g_virtualMB = 4096;
  MGR_flResetAppliance = 0;
  check(85);
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
}

TEST_F(Maintenance, AnOverflowingDataMoverQueueAbortsARunningSnapshotOnly) {
  JOB_RECORD_def* suspended = Snapshot(301, JOB_STATE_SUSPENDED);
  Activate(suspended);
  DM_MESSAGE_def message{};
  message.dwCommand = DM_EXECUTION_JOB_JOB_INITIALIZE;
  EXPECT_EQ(1, MGR_S_MSGQResourcesExceeded(DM_sMessageQueue, &message, 0));
  EXPECT_EQ(0, Posts(DM_EXECUTION_JOB_JOB_ABORT));  // never a suspended one
  Release(suspended);
  JOB_RECORD_def* running = Snapshot(302, JOB_STATE_RUNNING);
  Activate(running);
  // The abort's own message calls for no abort.
  message.dwCommand = DM_EXECUTION_JOB_JOB_ABORT;
  EXPECT_EQ(0, MGR_S_MSGQResourcesExceeded(DM_sMessageQueue, &message, 0));
  EXPECT_EQ(0, Posts(DM_EXECUTION_JOB_JOB_ABORT));
  message.dwCommand = DM_EXECUTION_JOB_JOB_INITIALIZE;
  EXPECT_EQ(1, MGR_S_MSGQResourcesExceeded(DM_sMessageQueue, &message, 0));
  EXPECT_EQ(1, Posts(DM_EXECUTION_JOB_JOB_ABORT));
  // A queue of no interest calls for nothing.
  MSGQ_def other{};
  snprintf(other.szName, sizeof other.szName, "SomeQueue");
  EXPECT_EQ(0, MGR_S_MSGQResourcesExceeded(&other, nullptr, 0));
  Release(running);
}

TEST_F(Maintenance, TheCleanupProcessHonoursItsFlagFileStartsOnceAndReportsWholeMegabytes) {
  MGR_S_FormPaths();
  DIR_SEARCH_CreateSubDirectories(std::string(szMGRDoNotRunCleanUpExists).substr(0, std::string(szMGRDoNotRunCleanUpExists).rfind('/') + 1).c_str());
  FILE* flag = ml_fopen(szMGRDoNotRunCleanUpExists, "wb");
  ASSERT_NE(nullptr, flag);
  fclose(flag);
  DWORD started = 7;
  EXPECT_EQ(1, MGR_S_InitiateCleanUpProcessIfAllowed(&started));
  EXPECT_EQ(0u, started);
  EXPECT_EQ(0u, MGR_flCleanUpProcessActive.load());
  ml_unlink(szMGRDoNotRunCleanUpExists);
  EXPECT_EQ(1, MGR_S_InitiateCleanUpProcessIfAllowed(&started));
  EXPECT_EQ(1u, started);
  EXPECT_EQ(1u, MGR_flCleanUpProcessActive.load());
  EXPECT_EQ(1, CustomerLogCount("1519"));
  JOB_sCleanUpChainInformation.flRebuild = 0;
  EXPECT_EQ(1, MGR_S_InitiateCleanUpProcessIfAllowed(&started));  // only the rebuild is asked
  EXPECT_EQ(0u, started);
  EXPECT_EQ(1u, JOB_sCleanUpChainInformation.flRebuild.load());
  EXPECT_EQ(0, MGR_S_InitiateCleanUpProcessIfAllowed(nullptr));
  // No chain is due: the first step ends the zombie stage and the process.
  g_usedPercent = 10;
  MGR_qwSizeOfRepositoryCleanedUpInKBytes = 1048575;
  MGR_S_StopCleanUpProcessASAP();
  ASSERT_EQ(1, MGR_S_ContinueCleanUpProcessOnTimer());
  EXPECT_EQ(0u, MGR_flCleanUpProcessActive.load());
  ASSERT_EQ(1, CustomerLogCount("1520"));
  const std::vector<std::string> lines = CustomerLogLines();
  const auto report = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("MB") != std::string::npos; });
  ASSERT_NE(report, lines.end());
  EXPECT_NE(std::string::npos, report->find("1023"));
  EXPECT_EQ(std::string::npos, report->find("1024"));
}

TEST_F(Maintenance, TheHistoryLogRotatesItsFoldersOncePerDay) {
  const DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
  const auto stored = [&](DWORD point, DWORD name) {
    MGR_HISTORY_LOG_CONTROL_def c{point, name};
    ASSERT_EQ(1, MGR_CyclicHistoryLogSetLastTimePointAndName(&c));
  };
  // Folder 30 a day and more ago: the next is folder 1.
  stored(now - 86401 - 5, 30);
  MGR_HISTORY_LOG_CONTROL_def c{};
  ASSERT_EQ(1, MGR_CyclicHistoryLogPerform(&c));
  EXPECT_EQ(1u, c.dwLogName);
  EXPECT_GE(c.dwTimePoint, now);
  MGR_HISTORY_LOG_CONTROL_def read{};
  ASSERT_EQ(1, MGR_CyclicHistoryLogGetLastTimePointAndName(&read));
  EXPECT_EQ(1u, read.dwLogName);
  EXPECT_TRUE(FileExists(data + "/HistoryLog/Log1"));
  // A time point in the future: no copy until a day after it.
  stored(now + 1000, 4);
  ASSERT_EQ(1, MGR_CyclicHistoryLogPerform(&c));
  EXPECT_EQ(4u, c.dwLogName);
  EXPECT_FALSE(FileExists(data + "/HistoryLog/Log5"));
}

TEST_F(Maintenance, TheWatchdogEndsAProcessWhoseTickStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
  MGR_PeriodicCheckWatchDogTime = now;
  EXPECT_EQ(1, MGR_S_WatchDogCheck(now + MGR_WATCHDOG_LIMIT));
  EXPECT_EQ(0, MGR_S_WatchDogCheck(now + MGR_WATCHDOG_LIMIT + 1));
  DM_CLEANUP_S_SetCleanupHappening(1);
  EXPECT_EQ(1, MGR_S_WatchDogCheck(now + MGR_WATCHDOG_LIMIT + 1));  // 43,200 s during a cleanup
  DM_CLEANUP_S_SetCleanupHappening(0);
  // A child whose tick stopped 1,201 s ago on a clock 1000 times faster ends
  // with the watchdog's code at its first check.
  EXPECT_EXIT(
      {
        INI_S_SetClockScale(1000);
        GEN_flInitializationStageCompleted = 1;
        MGR_PeriodicCheckWatchDogTime = now - MGR_WATCHDOG_LIMIT - 1;
        MGR_CyclicPeriodicCheckWatchDog(nullptr);
        _exit(0);
      },
      ::testing::ExitedWithCode(MGR_WATCHDOG_EXIT_CODE & 0xFF), "");
}

}  // namespace
}  // namespace jobs_test
