// Policy scripts on the server and their end handling, the parameter text,
// the retry list and the removal of one job.
#include "PolicyScriptFixture.h"

#include "foundation/ScriptLauncher.h"
#include "jobs/JobMount.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrJobs.h"
#include "manager/MgrPolicyScripts.h"
#include "platform/mlWin.h"
#include "service/CLog.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace jobs_test {
namespace {

class PolicyScriptTest : public PolicyScriptFixture {
 protected:
  static int Clogs(const std::string& number) { return CustomerLogCount(number); }
  // GetListEntriesCount takes a non-const list, hence the cast; it takes no lock here, so a caller
  // racing a running script must hold the job queues semaphore.
  static size_t Events(const JOB_RECORD_def* j) { return GetListEntriesCount(const_cast<LIST_ENTRY*>(&j->sEventsList)); }
};

// The script writes its own environment value to a file, so reading back "<7>" shows that the
// policy ID reaches it wrapped in angle brackets.
TEST_F(PolicyScriptTest, AServerScriptRunsWithThePolicyIDAndItsEndAddsEventsToTheRunsJobs) {
  const std::string out = root / "param.txt";
  WriteWholeFile(scripts + "post.sh", "#!/bin/sh\nprintf '%s' \"$SCRIPT_PARAM_POLICYID\" > '" + out + "'\nexit 0\n");
  chmod((scripts + "post.sh").c_str(), 0755);
  Slot(2, "post.sh");
  JOB_RECORD_def* j = Snapshot(31);
  Activate(j);
  // Slot 2 with immediate flag 0; the job list names job 31 between the bars, which is how the end
  // handling finds the record whose events are counted below.
  ASSERT_EQ(1, MGR_S_MgrRunPolicyScript(policy, 2, 0, "<a|31|b>"));
  ASSERT_TRUE(Eventually([&] { return ReadWholeFile(out) == "<7>"; }));
  ASSERT_TRUE(Eventually([&] {
    // The script ends while this thread polls, so the event list is read only under the semaphore
    // that guards the job queues.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    size_t n = Events(j);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return n == 2;
  }));  // "started" and "ended"
  EXPECT_EQ(0u, policy->dwRunningScripts);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), policy->dwState);  // not immediate
  EXPECT_EQ(0, Clogs("5516"));
  Release(j);
}

TEST_F(PolicyScriptTest, NamesThatLeaveTheScriptsFolderAndEmptySlotsAreRefused) {
  EXPECT_EQ(0, MGR_S_MgrRunPolicyScript(policy, 0, 1, nullptr));  // empty slot
  EXPECT_EQ(0, MGR_S_MgrRunPolicyScript(nullptr, 0, 1, nullptr));
  // The link has a plain name and sits inside the scripts folder, so only looking at what it
  // points to can refuse it.
  symlink("/bin/sh", (scripts + "link.sh").c_str());
  for (const char* name : {"../x", "/bin/sh", "a\\b", "..", "link.sh"}) {
    Slot(0, name);
    EXPECT_EQ(0, MGR_S_MgrRunPolicyScript(policy, 0, 1, nullptr)) << name;
  }
  // A refused start must leave the count of running scripts as it was.
  EXPECT_EQ(0u, policy->dwRunningScripts);
}

TEST_F(PolicyScriptTest, AnImmediateScriptEndingWithAnErrorGivesCustomerLog5516AndNoEvent) {
  Slot(2, "post.sh");
  JOB_RECORD_def* j = Snapshot(32);
  Activate(j);
  snprintf(policy->szScriptParameters, sizeof policy->szScriptParameters, "<x|32|y>");
  // The callback is called directly with no script started, so the count that a start would have
  // raised is set by hand.
  policy->dwRunningScripts = 1;
  // The first argument is the exit status, here 2 for an error; the tag carries both the kind of
  // script and the job list.
  EXPECT_EQ(1, MGR_S_MgrRunPolicyScriptCallBack(2, nullptr, 0, 7, "POST_SNAPSHOT_SCRIPT_IMIDIATE<x|32|y>"));
  EXPECT_EQ(0u, Events(j));
  EXPECT_EQ(1, Clogs("5516"));
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), policy->dwState);  // the last immediate script
  // A non-immediate end with status 0 adds the event; unknown and null tags are refused.
  policy->dwRunningScripts = 1;
  // The immediate end above left the policy scheduled, so it is set back to running to show that a
  // non-immediate end keeps that state.
  policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  EXPECT_EQ(1, MGR_S_MgrRunPolicyScriptCallBack(0, nullptr, 0, 7, "POST_SNAPSHOT_SCRIPT<x|32|y>"));
  EXPECT_EQ(1u, Events(j));
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), policy->dwState);
  EXPECT_EQ(0, MGR_S_MgrRunPolicyScriptCallBack(0, nullptr, 0, 7, "OTHER_SCRIPT<x|32|y>"));
  EXPECT_EQ(0, MGR_S_MgrRunPolicyScriptCallBack(0, nullptr, 0, 7, nullptr));
  Release(j);
}

TEST(PolicyScriptText, ParametersInTheirOrderAndBoundedByTheRoom) {
  char out[256];
  // The length goes in as the room in the buffer and comes back as the bytes used.
  DWORD length = sizeof out;
  ASSERT_EQ(1, MGR_S_BuildParameterString(17, 7, "/mnt/x", "<a><b>", out, &length));
  static const char kExpected[] =
      "SCRIPT_PARAM_VOLUME_MOUNT_POINT\0/mnt/x\0SCRIPT_PARAM_LIST_OF_COMPANIAN_VOLUMES\0<a><b>\0"
      "SCRIPT_PARAM_JOBID\0<17>\0SCRIPT_PARAM_POLICYID\0<7>";
  // sizeof counts the literal's own closing null, which is the terminator of the last value "<7>".
  EXPECT_EQ(std::string(kExpected, sizeof kExpected), std::string(out, length));
  // The job ID pair takes 19 + 5 = 24 bytes and the policy ID pair 22 + 4 = 26, so the second does
  // not fit in 30; it is left out whole and the call still returns 1.
  length = 30;  // room for the job ID only
  ASSERT_EQ(1, MGR_S_BuildParameterString(17, 7, nullptr, "", out, &length));
  EXPECT_EQ(std::string("SCRIPT_PARAM_JOBID\0<17>\0", 24), std::string(out, length));
}

TEST_F(PolicyScriptTest, TheRetryListKeepsOneNodePerJobAndRemovalByPolicyChoosesTheRepository) {
  ASSERT_EQ(1, history.Record(50, {{"Type", "1"}}));
  ASSERT_EQ(1, history.Record(51, {{"Type", "1"}}));
  EXPECT_EQ(1, MGR_AddNodeToAbortedPendingRetryJobsList(50, 7));
  // Adding the same job again also returns 1; only the trace tells that no second node was made.
  EXPECT_EQ(1, MGR_AddNodeToAbortedPendingRetryJobsList(50, 7));
  EXPECT_EQ(1, MGR_AddNodeToAbortedPendingRetryJobsList(51, 8));
  EXPECT_TRUE(TraceHas("The job [50] already exist"));
  EXPECT_EQ(1, MGR_IsJobInAbortedPendingRetryJobsList(50));
  // Without removal the job stays in the history.
  EXPECT_EQ(1, MGR_RemoveJobFromPendingRetryJobsListByActionItemID(7, 0));
  EXPECT_EQ(0, MGR_IsJobInAbortedPendingRetryJobsList(50));
  EXPECT_EQ(1, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 50));
  // With removal its history record goes.
  EXPECT_EQ(1, MGR_RemoveJobFromPendingRetryJobsListByActionItemID(8, 1));
  EXPECT_EQ(0, MGR_IsJobInAbortedPendingRetryJobsList(51));
  // Job 51 belongs to policy 8, so its record going now also shows that the removal for policy 7
  // left it in the list.
  EXPECT_NE(1, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 51));
}

}  // namespace
}  // namespace jobs_test
