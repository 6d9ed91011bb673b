// The policy's point-in-time scripts that run on the server around the start
// of copy-on-write: each runs once per policy run, under the policy's script
// semaphore, and the caller goes on only once it ended (or its time-out
// passed). Real shell scripts in the install's scripts folder, started by the
// script launcher.
#include "manager/PolicyScriptFixture.h"

#include "cow/AgiPolicyScripts.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace jobs_test {
namespace {

class PitScriptTest : public PolicyScriptFixture {
 protected:
  void SetUp() override {
    PolicyScriptFixture::SetUp();
    runs = root / "runs.txt";
  }
  // A script of the slot that sleeps, then appends its name to runs.txt.
  void Script(DWORD type, const std::string& name, double sleep, int onAgents = 0) {
    WriteWholeFile(scripts + name, "#!/bin/sh\nsleep " + std::to_string(sleep) + "\necho " + name + " >> '" + runs +
                                       "'\nexit 0\n");
    chmod((scripts + name).c_str(), 0755);
    Slot(type, name.c_str(), onAgents);
  }
  std::string Runs() const { return ReadWholeFile(runs); }
  // True when the policy's script semaphore is free (it is taken and given
  // back).
  bool SemaphoreFree() {
    M_SEMAPHORE_HANDLE_def* s = MGR_S_GetPolicyScriptSemaphore(policy->iID);
    if (!M_SemaphoreTakeWithTimeout(s, 0)) return false;
    M_SemaphoreGive(s);
    return true;
  }
  std::string runs;
};

// The pre script runs at the first start of the run and the caller goes on
// after its end; the post script likewise at the first start reply; later
// calls of the run do nothing, and a new run (the marks cleared as the run's
// end clears them) runs both again.
TEST_F(PitScriptTest, PreAndPostRunOncePerPolicyRunAndTheCallerWaitsForTheirEnd) {
  Script(MGR_SCRIPT_TYPE_PRE_PIT, "pre.sh", 0.3);
  Script(MGR_SCRIPT_TYPE_POST_PIT, "post.sh", 0.3);
  for (int run = 1; run <= 2; ++run) {
    const std::string before = Runs();
    ASSERT_EQ(1, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_PRE_PIT, 40 + run, JOB_STATE_RUNNING));
    EXPECT_EQ(before + "pre.sh\n", Runs());
    EXPECT_EQ(0, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_PRE_PIT, 50 + run, JOB_STATE_RUNNING));
    ASSERT_EQ(1, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_POST_PIT, 40 + run, JOB_STATE_RUNNING));
    EXPECT_EQ(before + "pre.sh\npost.sh\n", Runs());
    EXPECT_EQ(0, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_POST_PIT, 50 + run, JOB_STATE_RUNNING));
    EXPECT_EQ(1u, policy->dwMonitorControl[0]);
    EXPECT_EQ(1u, policy->dwMonitorControl[1]);
    EXPECT_TRUE(SemaphoreFree());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(before + "pre.sh\npost.sh\n", Runs());
    policy->dwMonitorControl[0] = policy->dwMonitorControl[1] = 0;
  }
}

// While another holder has the policy's script semaphore, the script does
// not start; it starts once the semaphore is given back.
TEST_F(PitScriptTest, AScriptWaitsForThePolicysScriptSemaphore) {
  Script(MGR_SCRIPT_TYPE_PRE_PIT, "pre.sh", 0);
  M_SEMAPHORE_HANDLE_def* s = MGR_S_GetPolicyScriptSemaphore(policy->iID);
  M_SemaphoreTake(s);
  std::atomic<int> result{-1};
  std::thread caller([&] { result = AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_PRE_PIT, 41, JOB_STATE_RUNNING); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(-1, result.load());
  EXPECT_EQ("", Runs());
  M_SemaphoreGive(s);
  caller.join();
  EXPECT_EQ(1, result.load());
  EXPECT_EQ("pre.sh\n", Runs());
  EXPECT_TRUE(SemaphoreFree());
}

// Scripts that run on the agents (they travel in the start's text) and
// empty slots run nothing here and leave the run's marks alone.
TEST_F(PitScriptTest, AgentScriptsAndEmptySlotsRunNothingOnTheServer) {
  EXPECT_EQ(0, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_PRE_PIT, 41, JOB_STATE_RUNNING));
  Script(MGR_SCRIPT_TYPE_POST_PIT, "post.sh", 0, 1);
  EXPECT_EQ(0, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_POST_PIT, 41, JOB_STATE_RUNNING));
  EXPECT_EQ(0, AGI_S_RunServerPitScript(nullptr, MGR_SCRIPT_TYPE_PRE_PIT, 41, JOB_STATE_RUNNING));
  EXPECT_EQ(0u, policy->dwMonitorControl[0]);
  EXPECT_EQ(0u, policy->dwMonitorControl[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ("", Runs());
}

// A script longer than the policy's "Scripts timeout" holds the caller only
// that long and is stopped; it counts as run, and the semaphore is free
// again, also once the script's end was reported.
TEST_F(PitScriptTest, AScriptPastItsTimeoutLetsTheCallerGoOnAndCountsAsRun) {
  policy->iScriptsTimeout = 1;
  Script(MGR_SCRIPT_TYPE_PRE_PIT, "slow.sh", 3);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(1, AGI_S_RunServerPitScript(policy, MGR_SCRIPT_TYPE_PRE_PIT, 41, JOB_STATE_RUNNING));
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(2900));
  EXPECT_EQ("", Runs());
  EXPECT_EQ(1u, policy->dwMonitorControl[0]);
  EXPECT_TRUE(SemaphoreFree());
  ASSERT_TRUE(Eventually([&] {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const DWORD n = policy->dwRunningScripts;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return n == 0;
  }));
  EXPECT_TRUE(SemaphoreFree());
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ("", Runs());
}

}  // namespace
}  // namespace jobs_test
