// The manager's start-up: its pools, locks, change marks and threads, the
// tick of "tMGR_C", and a whole server that stays alive past one
// liveness verification period.
#include "ManagerFixture.h"
#include "foundation/DirSearch.h"
#include "foundation/QuelmThread.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "service/ServerProcess.h"

#include <signal.h>

#include <string>

namespace {

int g_iPoolCalls = 0;

// Succeeds (without making anything) for the first ten pools.
int FailEleventhPool(MEM_POOL_def*, DWORD, DWORD, DWORD, const char*) { return ++g_iPoolCalls <= 10 ? 1 : 0; }

// First in the file: in one process it runs before any successful start-up.
TEST(MgrInit, EleventhPoolFailureStopsBeforeLocksAndThreads) {
  ASSERT_NO_FATAL_FAILURE(InitConfModules());
  const DWORD threads = OS_S_GetThreadCount();
  EXPECT_EQ(MGR_S_InitEx(FailEleventhPool), 0);
  EXPECT_EQ(g_iPoolCalls, 11);
  EXPECT_EQ(MGR_hBackupDefinitionsConfFileProtectionSemaphore, nullptr);
  EXPECT_EQ(MGR_hChainOperationLockProtectionSemaphore, nullptr);
  EXPECT_EQ(MGR_hLTDumpSemaphore, nullptr);
  EXPECT_EQ(MGR_flShouldUpdateJobs.load(), 0u);
  EXPECT_EQ(OS_S_GetThreadCount(), threads);
}

class MgrStarted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitConfModules();
    OpenTestSession();
    ASSERT_EQ(MGR_S_Init(), 1);
  }
  static void TearDownTestSuite() { MGR_S_Stop(); }
};

TEST_F(MgrStarted, ListsMarkedChangedAndStateSet) {
  EXPECT_EQ(MGR_flShouldUpdateJobs.load(), 1u);
  EXPECT_EQ(MGR_flShouldUpdateClasses.load(), 1u);
  EXPECT_EQ(MGR_flShouldUpdateActionItems.load(), 1u);
  EXPECT_EQ(TakeUpdateMask() & 7u, 7u);
  EXPECT_EQ(MGR_flConfigurationInitialized.load(), 0u);
  EXPECT_EQ(MGR_flIsHistoryFilesValid.load(), 1u);
  EXPECT_NE(MGR_hJobQueuesProtectionSemaphore, nullptr);
  EXPECT_NE(MGR_hConfigurationFilesProtectionSemaphore, nullptr);
  EXPECT_NE(MGR_hLTDumpSemaphore, nullptr);
  EXPECT_EQ(MGR_bChainOperationRules[32], 0x7F);
  EXPECT_EQ(MGR_bChainOperationRules[128], 0x40);
  EXPECT_EQ(MGR_bChainOperationRules[3], 0);
  EXPECT_EQ(MGR_flChainOperationRequiresExternalLock[64], 0u);
  EXPECT_EQ(MGR_flChainOperationRequiresExternalLock[16], 1u);
  const std::string data = szFilesPath;
  EXPECT_EQ(std::string(szMGRConf), data + "/conf.txt");
  EXPECT_TRUE(IsListEmpty(&MGR_sJobsList));
  for (const char* name : {"tMGR_C", "tMGR_C3", "tMGR_C2", "tMGR_LT", "tMGR_WatchDog", "tMGR_DAS", "tMGR_HISTORY_LOG"}) {
    auto listed = [name] {
      for (DWORD i = 0; i < OS_S_GetThreadCount(); ++i)
        if (const OS_THREAD_TABLE_ENTRY_def* t = OS_S_GetThreadEntry(i); t && std::string(t->szName) == name) return true;
      return false;
    };
    EXPECT_TRUE(WaitFor(listed, 5000)) << name;
  }
  EXPECT_EQ(MGR_S_StartJobScheduler(), 1);
}

TEST_F(MgrStarted, ProbeTwiceLeavesThePingRaised) {
  EXPECT_EQ(MGR_S_PeriodicCheck(), 1);
  EXPECT_EQ(MGR_S_PeriodicCheck(), 1);
  EXPECT_EQ(MGR_flPeriodicCheckPing.load(), 1u);  // no tick before the end of start-up
}

TEST_F(MgrStarted, SecondStartUpWithTheThreadsRunningKeepsTheState) {
  MGR_flResetAppliance = 1;  // a restart asked for meanwhile
  MGR_uiHardResetCheckCounter = 5;
  EXPECT_EQ(MGR_S_Init(), 1);
  EXPECT_EQ(MGR_flResetAppliance.load(), 1u);
  EXPECT_EQ(MGR_uiHardResetCheckCounter.load(), 5u);
  MGR_flResetAppliance = 0;
  MGR_uiHardResetCheckCounter = 0;
}

// After the suite above in one process: its threads have stopped, and these
// start with start-up already completed.
TEST(MgrTicking, TickRunsPastItsTenthAndStampsTheWatchdogTime) {
  ASSERT_NO_FATAL_FAILURE(InitConfModules());
  INI_S_SetClockScale(20);
  GEN_flInitializationStageCompleted = 1;
  ASSERT_EQ(MGR_S_Init(), 1);
  const DWORD ticks = MGR_uiMGRCyclicCounter.load();
  // The tick goes on past its tenth (the idle-handle close).
  EXPECT_TRUE(WaitFor([&] { return MGR_uiMGRCyclicCounter.load() >= ticks + 11; }, 20000));
  EXPECT_NE(MGR_PeriodicCheckWatchDogTime.load(), 0u);
  MGR_S_Stop();
  GEN_flInitializationStageCompleted = 0;
  INI_S_SetClockScale(1);
}

TEST(MgrServer, RunsPastOneLivenessPeriodWithoutA7500) {
  TestRoot root;
  const std::string data = DataFolderOf(root.Path());
  DIR_SEARCH_CreateSubDirectories((data + "/").c_str());
  WriteWholeFile(data + "/quelm_conf.txt",
                 "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n\n"
                 "[General configuration]\nPeriodic Check Reset Timeout\t=\t1\n");
  ServerProcess server;
  const std::string console = root / "console.txt";
  ASSERT_TRUE(server.Start(root.Path(), {"--agent-port", "0", "--clock-scale", "60"}, console));
  ASSERT_TRUE(WaitFor([&] { return !EventsWithId(root.Path(), 1531).empty(); }, 30000)) << ReadWholeFile(console);
  // Three minutes of the server's clock: more than one verification period.
  sleep(3);
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(20000));
  EXPECT_FALSE(AnyLineHas(ServerClog(root.Path()), "QVS7500E")) << ReadWholeFile(console);
  EXPECT_FALSE(AnyLineHas(ServerTrace(root.Path()), "didn't answer"));
}

}  // namespace
