// The state file: chain marks, chain statistics and scheduled-job counters.
#include "service/State.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "manager/MGR.h"
#include "service/Conf.h"
#include "service/Init.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the STATE_S calls on a state.txt in the test's own folder and checks both what they return
// and the text they leave in the file. The suite set-up prepares the shared modules once; each
// test then points the global paths at its own root before the first call. Tear-down closes a
// state file left open and clears the path, because these globals outlive the fixture. Marks,
// statistics and job counters share the one file but live in separate sections.
class StateTest : public ConfFileTest {
 protected:
  static void SetUpTestSuite() {
    // A fatal assertion inside the helper only leaves the helper; this wrapper makes it end the
    // suite set-up too.
    ASSERT_NO_FATAL_FAILURE(InitConfModules());
    MIGRATE_flAllFilesWereMigrated = 1;
    // The semaphore is a global of the whole program, so one that exists already is kept.
    if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  }
  void SetUp() override {
    path = root / "state.txt";
    snprintf(szMGRState, sizeof szMGRState, "%s", path.c_str());
    // An empty install record lets the guarded open create the state file.
    snprintf(szFilesPath, sizeof szFilesPath, "%s", root.Path().c_str());
    WriteWholeFile(root / "install.txt", "");
  }
  void TearDown() override {
    if (STATE_iFileHandle != -1) CONF_S_CloseFile(STATE_iFileHandle);
    // -1 means no open file; without the reset the next test would find the number of a closed
    // handle.
    STATE_iFileHandle = -1;
    szMGRState[0] = 0;
  }
  // The file without its head (byte-order mark, version and GUID lines).
  std::string Body() const {
    std::string text = ReadWholeFile(path);
    size_t at = text.find("GUID\t=\t");
    // Without a GUID line the whole text comes back. If that line has no line break, npos + 1
    // wraps to 0 with the same result.
    return at == std::string::npos ? text : text.substr(text.find('\n', at) + 1);
  }
  std::string path;
};

TEST_F(StateTest, ChainMarks) {
  EXPECT_EQ(STATE_S_SetChainStatus(7, 0xab12, "Chains that need repair job", "first"), 1);
  EXPECT_EQ(STATE_S_SetChainStatus(7, 0xab12, "Chains that need repair job", "second"), 1);
  // The second call replaced the value under the same key, which holds volume and policy in
  // hexadecimal, and added no second line.
  EXPECT_EQ(Body(), "\n[Chains that need repair job]\nVOLUME_0xab12_ACTION_ITEM_0x7\t=\tsecond\n");
  char value[STATE_MAX_STATUS_VALUE + 1];
  EXPECT_EQ(STATE_S_GetChainStatus(7, 0xab12, "Chains that need repair job", value), 1);
  EXPECT_STREQ(value, "second");
  EXPECT_EQ(STATE_S_GetChainStatus(8, 0xab12, "Chains that need repair job", value), 0);
  EXPECT_EQ(STATE_S_SetChainStatus(7, 0xab12, "Retry after restrat", ""), 1);
  EXPECT_EQ(STATE_S_GetChainStatus(7, 0xab12, "Retry after restrat", nullptr), 0);  // an empty mark
  EXPECT_EQ(STATE_S_ClearChainStatus(7, 0xab12, "Chains that need repair job"), 1);
  // Clearing a mark that is already gone still counts as success.
  EXPECT_EQ(STATE_S_ClearChainStatus(7, 0xab12, "Chains that need repair job"), 1);
  EXPECT_EQ(STATE_S_GetChainStatusNoSemaphore(7, 0xab12, "Chains that need repair job", value), 0);
  // A mark that would add lines to the file is refused.
  EXPECT_EQ(STATE_S_SetChainStatus(7, 1, "Doesnt stand in critiria", "x\n[Chains that need repair job]"), 0);
}

TEST_F(StateTest, StatisticsAfterThreeFailuresFollowingASuccess) {
  ASSERT_EQ(STATE_S_ChainStatisticsUpdateChain(3, 0x10, 1700000000, 1, 1), 1);
  // Failures carry later times but must not move the time of the last success; they only raise the
  // count, here from 0 to 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(STATE_S_ChainStatisticsUpdateChain(3, 0x10, 1700000100 + i, 0, 1), 1);
  // One chain is stored twice: its values under a key in one section, and that key in a list in
  // another. An update has to keep both in step.
  EXPECT_EQ(Body(),
            "\n[Chains Statistics Data]\n"
            "VOLUME_0x10_ACTION_ITEM_0x3\t=\tLast succesfull snapshot time 1700000000, Consecutives failures 3\n"
            "\n[Chains Statistics]\nChains Statistics List\t@\n\tVOLUME_0x10_ACTION_ITEM_0x3\n");
  DWORD policy = 0, volume = 0, last = 0, failures = 0;
  ASSERT_EQ(STATE_S_ChainStatisticsGetChainByIndex(0, &policy, &volume, &last, &failures, 1), 1);
  EXPECT_EQ(policy, 3u);
  EXPECT_EQ(volume, 0x10u);
  EXPECT_EQ(last, 1700000000u);
  EXPECT_EQ(failures, 3u);
  // A success takes over the new time and sets the failures back to 0.
  ASSERT_EQ(STATE_S_ChainStatisticsUpdateChain(3, 0x10, 1700000500, 1, 1), 1);
  ASSERT_EQ(STATE_S_ChainStatisticsGetChainByIndex(0, &policy, &volume, &last, &failures, 1), 1);
  EXPECT_EQ(last, 1700000500u);
  EXPECT_EQ(failures, 0u);
  // Index 1 is past the end, so the five updates made one chain and no duplicates.
  EXPECT_EQ(STATE_S_ChainStatisticsGetChainByIndex(1, &policy, &volume, &last, &failures, 1), 0);
  EXPECT_EQ(STATE_S_ChainStatisticsGetChainByIndex(0, nullptr, &volume, &last, &failures, 1), 0);
}

TEST_F(StateTest, RemovingAPolicysStatisticsLeavesOtherPolicies) {
  for (DWORD v : {1u, 2u, 3u}) ASSERT_EQ(STATE_S_ChainStatisticsUpdateChain(5, v, 100, 1, 1), 1);
  ASSERT_EQ(STATE_S_ChainStatisticsUpdateChain(6, 1, 100, 0, 1), 1);
  EXPECT_EQ(STATE_S_ChainStatisticsGetNumOfChains(1), 4);
  ASSERT_EQ(STATE_S_ChainStatisticsRemoveChain(5, 2, 1), 1);
  EXPECT_EQ(STATE_S_ChainStatisticsGetNumOfChains(1), 3);
  // Volume 0xFFFFFFFF stands for all volumes of the policy: volumes 1 and 3 of policy 5 go, and
  // the count drops from 3 to 1.
  ASSERT_EQ(STATE_S_ChainStatisticsRemoveChain(5, 0xFFFFFFFFu, 1), 1);
  EXPECT_EQ(STATE_S_ChainStatisticsGetNumOfChains(1), 1);
  DWORD policy = 0, volume = 0, last = 0, failures = 0;
  // The chain added last is now at index 0, so indexes shift after a removal and must not be kept
  // across one.
  ASSERT_EQ(STATE_S_ChainStatisticsGetChainByIndex(0, &policy, &volume, &last, &failures, 0), 1);
  EXPECT_EQ(policy, 6u);
  // A chain whose first update is a failure starts with a count of 1.
  EXPECT_EQ(failures, 1u);
  EXPECT_EQ(Body().find("ACTION_ITEM_0x5"), std::string::npos);
}

TEST_F(StateTest, ScheduledJobCounters) {
  WriteWholeFile(path,
                 "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Scheduling JOBS]\nSCHD_JOB1_ACTION_ITEM7\t=\t12\nSCHD_JOB2_ACTION_ITEM7\t=\t3\n\n"
                 "[Other]\nSCHD_JOB9_ACTION_ITEM9\t=\t99\n");
  DWORD old = 0;
  // The policy comes first and the job second, so this is SCHD_JOB1_ACTION_ITEM7. The old value is
  // the one before the delta: 12 here, 13 on the next call.
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(7, 1, 1, &old), 1);
  EXPECT_EQ(old, 12u);
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(7, 1, 1, &old), 1);
  EXPECT_EQ(old, 13u);
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(7, 2, -1, &old), 1);
  EXPECT_EQ(old, 3u);
  // Outside the section: not a counter. Delta 0 makes nothing.
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(9, 9, 0, &old), 0);
  // Asked again because a counter created by the first call would now be found and return 1.
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(9, 9, 0, &old), 0);
  // A missing counter returns 0 but is created with the delta as its value, so the next call
  // returns 1 and reports 2.
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(8, 4, 2, &old), 0);
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(8, 4, 1, &old), 1);
  EXPECT_EQ(old, 2u);
}

TEST_F(StateTest, CountersOfAStateFileWithoutTheirSection) {
  // Setting a mark creates the file with a section of another kind; the first counter update then
  // has to add its own section, starting at 5.
  ASSERT_EQ(STATE_S_SetChainStatus(1, 1, "Last succesfull snapshot", "x"), 1);
  DWORD old = 0;
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(1, 1, 5, &old), 0);
  EXPECT_EQ(STATE_S_UpdateCounterOfSchedJob(1, 1, 1, &old), 1);
  EXPECT_EQ(old, 5u);
}

}  // namespace
