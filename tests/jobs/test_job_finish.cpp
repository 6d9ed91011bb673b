// Job completion and policy-run finalisation over a real history database,
// in-progress and state files, a folder location and the block-map library:
// a job without a policy recorded at once, failed and unflushable snapshots,
// an unfinished consolidation, and a two-volume policy run with the data
// mover stood in (its posts recorded): history, in-progress and state files,
// stop-COW requests per agent, the retry decision, uncertain jobs and the
// stop-reply time-out.
#include "JobFixture.h"
#include "datamover/DM.h"
#include "datamover/DmErrors.h"
#include "datamover/DmPost.h"
#include "foundation/HashTable.h"
#include "jobs/JobFinish.h"
#include "jobs/JobLocationSizes.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrJobs.h"
#include "manager/MgrSchedule.h"
#include "repository/test_blockmap_fixture.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using jobs_test::JobTest;

// The policy-run test lists its expected requests in ascending agent order, so kAgentA must stay
// below kAgentB.
constexpr DWORD kAgentA = 3, kAgentB = 8;

// Gives each test one policy (ID 5) and one schedule (ID 6), with the data mover's posts held in a
// queue. A test builds jobs with Running(), sets their end state, calls JOB_S_Finish() and then
// reads the history, the in-progress and state files and the queue.
class JobFinish : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, HASH_InitializeHashModule());
    // The block-map library is started once per process, not once per test. The flag is set only
    // after the assertion has passed, so a failed start is tried again by the next test.
    static bool started = false;
    if (!started) {
      ASSERT_EQ(1, StartBlockMaps());
      started = true;
    }
    ASSERT_EQ(1, JOB_S_Init());
    // These list heads are globals that outlive a test. Only a head that was never set up is
    // initialised, because doing it again would drop whatever is linked there.
    if (!MGR_sJobsList.Flink) InitializeHeadList(&MGR_sJobsList);
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    // The engine's queue without its thread: the posts stay there to be seen.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    // Posts left by an earlier test would otherwise be counted by StopCows().
    DM_S_ClearPostedMessages();
    policy = std::make_unique<MGR_ACTION_ITEM_def>();
    policy->iID = 5;
    // Matches the schedule's iID below. The two IDs together form the state-file key the tests
    // look for, SCHD_JOB6_ACTION_ITEM5.
    policy->iCurrentJobID = 6;
    policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    snprintf(policy->szName, sizeof policy->szName, "Servers");
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    schedule = std::make_unique<MGR_JOB>();
    schedule->iID = 6;
    // Starting from "no time" lets a test tell whether a retry moved the activation.
    schedule->dwNextActivationTime = MGR_NO_TIME;
    InsertHeadList(&MGR_sJobsList, &schedule->sLink);
  }
  void TearDown() override {
    // The global lists hold links inside objects this fixture owns, so they are unlinked before
    // the unique_ptrs free them. The policy is linked only by a test that needs it, hence the
    // check on Flink.
    RemoveEntryList(&schedule->sLink);
    if (policy->sLink.Flink) RemoveEntryList(&policy->sLink);
    JobTest::TearDown();
  }
  // A running snapshot written to the in-progress file, its block maps made
  // (unless asked not to) and a file in its folder on the location.
  JOB_RECORD_def* Running(DWORD id, MGR_ACTION_ITEM_def* psPolicy, bool flBlockMaps = true,
                          std::vector<DWORD> agents = {}, DWORD volume = 0x1a2b) {
    JOB_RECORD_def* j = Snapshot(id, JOB_STATE_RUNNING);
    // The volume is part of the chain's key in the state file, so jobs given different volumes
    // keep separate "last successful" entries.
    j->dwVolumeSignature = j->dwVolumeID = volume;
    j->psPolicy = psPolicy;
    j->iPolicyID = psPolicy ? psPolicy->iID : -1;
    for (DWORD a : agents) {
      // The agent entry comes from the job module's own pool, not from new, and is cleared because
      // only its ID and link are filled in here.
      auto* info = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
      memset(info, 0, sizeof *info);
      info->dwAgentID = a;
      InsertTailList(&j->sAgentsList, &info->sListEntry);
    }
    Activate(j);
    // The order matters: a location can be added only to a job that some record documents, so the
    // section is written before the location list.
    EXPECT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
    EXPECT_EQ(1, JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
    EXPECT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(id, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
    if (flBlockMaps) {
      // Without this control data the finish cannot write the block maps and turns a completed job
      // into a failed one; the event 1024 test relies on that.
      VolumeControlHandle_def h;
      VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, id);
      EXPECT_EQ(1, VCMLIB_S_CreateVolumeControlData(&h, 1));
    }
    std::filesystem::create_directories(Folder(id));
    WriteWholeFile(Folder(id) + "/data.bin", std::string(1000, 'x'));
    // Stands in for the start of the job by the policy. The finish that finds no other job running
    // finalises the run, so create all jobs of a run before finishing the first.
    if (psPolicy) ++psPolicy->dwRunningJobs;
    return j;
  }
  std::string Folder(DWORD id) { return OnLocation(location, "JOB" + std::to_string(id)); }
  bool InHistory(DWORD id) { return QVDB_ACCESS_S_IsJobExist(history.Handle(), id) == 1; }
  ULONGLONG LocationSize() {
    ULONGLONG size = 0;
    REP_DB_GetFolderSizeCalculatedFromHistory(Location(location), &size);
    return size;
  }
  std::vector<DM_POSTED_MESSAGE_def> StopCows() {
    std::vector<DM_POSTED_MESSAGE_def> out;
    for (const auto& m : DM_S_GetPostedMessages())
      if (m.dwCommand == DM_EXECUTION_JOB_AGENT_STOP_COW) out.push_back(m);
    return out;
  }
  std::unique_ptr<MGR_ACTION_ITEM_def> policy;
  std::unique_ptr<MGR_JOB> schedule;
};

TEST_F(JobFinish, ACompletedSnapshotWithoutAPolicyIsRecordedAtOnce) {
  JOB_RECORD_def* j = Running(11, nullptr);
  j->eState = JOB_STATE_COMPLETED;
  const ULONGLONG before = LocationSize();
  // Neither possible answer, so the check below proves that the call wrote it.
  int active = -1;
  ASSERT_EQ(1, JOB_S_Finish(j, &active));
  EXPECT_EQ(1, active);
  ASSERT_TRUE(InHistory(11));
  EXPECT_EQ("67", history.Get(11, "State"));
  char item[24];
  snprintf(item, sizeof item, "0x%08x|1,", location);
  EXPECT_EQ(item, history.Get(11, "Repository Locations"));
  const std::string sizes = history.Get(11, JOB_LOCATION_SIZES_KEY);
  DWORD id = 0;
  LONGLONG bytes = 0;
  // Starting from 0 yields the first location of the string.
  ASSERT_EQ(1, JOB_S_GetNextLocationAndSizeFromString(sizes.c_str(), 0, &id, &bytes)) << sizes;
  EXPECT_EQ(location, id);
  // A lower bound only: data.bin has 1000 bytes, but the job's folder may hold other files as
  // well, such as history_record.txt.
  EXPECT_GE(bytes, 1000);
  // The location's total must grow by exactly the size recorded for this job.
  EXPECT_EQ(before + static_cast<ULONGLONG>(bytes), LocationSize());
  EXPECT_EQ("", Section(InProgress(), "JOB11"));
  EXPECT_EQ(std::string::npos, Section(InProgress(), "Parameters").find("JOB11"));
  EXPECT_TRUE(std::filesystem::exists(Folder(11)));
}

TEST_F(JobFinish, AFailedSnapshotIsDroppedUnsavedAndItsFolderDeleted) {
  JOB_RECORD_def* j = Running(12, nullptr);
  j->eState = JOB_STATE_FAILED;
  ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  // The record itself stays, with the failed state; only the folder and the location sizes are
  // missing.
  EXPECT_EQ("69", history.Get(12, "State"));
  EXPECT_FALSE(std::filesystem::exists(Folder(12)));
  EXPECT_EQ("", history.Get(12, JOB_LOCATION_SIZES_KEY));
}

TEST_F(JobFinish, ASnapshotWhoseBlockMapsCannotBeWrittenFailsWithEvent1024) {
  JOB_RECORD_def* j = Running(13, nullptr, false);
  // The job claims success; the finish has to overrule it.
  j->eState = JOB_STATE_COMPLETED;
  ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  EXPECT_EQ("69", history.Get(13, "State"));
  EXPECT_FALSE(std::filesystem::exists(Folder(13)));
  char path[1024];
  JOB_EventsFilePath(13, path, sizeof path);
  const std::string events = ReadWholeFile(path);
  EXPECT_NE(std::string::npos, events.find("block maps could not be written")) << path << ": " << events;
}

TEST_F(JobFinish, AConsolidationThatDidNotCompleteLeavesNoHistoryRecord) {
  JOB_RECORD_def* j = Running(14, nullptr);
  j->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
  j->eState = JOB_STATE_FAILED;
  ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  // Unlike a failed ordinary snapshot, which keeps a record with state 69.
  EXPECT_FALSE(InHistory(14));
  EXPECT_EQ("", Section(InProgress(), "JOB14"));
}

TEST_F(JobFinish, ATwoVolumeRunIsFinalisedByItsLastJob) {
  JOB_RECORD_def* first = Running(21, policy.get(), true, {kAgentA});
  JOB_RECORD_def* second = Running(22, policy.get(), true, {kAgentA, kAgentB}, 0x3c4d);
  first->eState = second->eState = JOB_STATE_COMPLETED;
  // Shows that the policy's section exists now, so finding it empty after the run means it was
  // removed.
  ASSERT_NE(std::string::npos, Section(InProgress(), "ACTION ITEM5").find("21"));

  ASSERT_EQ(1, JOB_S_Finish(first, nullptr));
  // Waiting for the run: no history record yet; its agent is told to stop.
  EXPECT_FALSE(InHistory(21));
  EXPECT_EQ(1u, policy->dwRunningJobs);
  ASSERT_EQ(1u, StopCows().size());
  // Finished twice: refused.
  int active = -1;
  EXPECT_EQ(0, JOB_S_Finish(first, &active));
  EXPECT_EQ(0, active);

  // Drops the request posted by the first finish, so those counted below come from the
  // finalisation alone.
  DM_S_ClearPostedMessages();
  ASSERT_EQ(1, JOB_S_Finish(second, nullptr));
  EXPECT_TRUE(InHistory(21));
  EXPECT_TRUE(InHistory(22));
  const std::string inprogress = InProgress();
  for (const char* gone : {"ACTION ITEM5", "JOB21", "JOB22"}) EXPECT_EQ("", Section(inprogress, gone)) << gone;
  // The prefix covers both JOB21 and JOB22.
  EXPECT_EQ(std::string::npos, Section(inprogress, "Parameters").find("JOB2"));
  const std::string state = ReadWholeFile(szMGRState);
  EXPECT_NE(std::string::npos, state.find("SCHD_JOB6_ACTION_ITEM5\t=\t1")) << state;
  // Each chain's last successful snapshot.
  EXPECT_NE(std::string::npos, state.find("VOLUME_0x1a2b_ACTION_ITEM_0x5\t=\tJOB21")) << state;
  EXPECT_NE(std::string::npos, state.find("VOLUME_0x3c4d_ACTION_ITEM_0x5\t=\tJOB22")) << state;
  // One request per agent of each job, four words each.
  std::vector<std::vector<DWORD>> words;
  for (const auto& m : StopCows()) words.push_back({m.adwWords[0], m.adwWords[1], m.adwWords[2], m.adwWords[3]});
  // The words are job, state, policy and agent. Job 21 appears again although its agent was
  // already told at its own finish, and agent 3 gets one request for each of its two jobs: three
  // in all. Posting order is not checked, so the words are sorted and this list is written in
  // sorted order.
  const std::vector<std::vector<DWORD>> expected = {
      {21, JOB_STATE_COMPLETED, 5, kAgentA}, {22, JOB_STATE_COMPLETED, 5, kAgentA}, {22, JOB_STATE_COMPLETED, 5, kAgentB}};
  std::sort(words.begin(), words.end());
  EXPECT_EQ(expected, words);
  EXPECT_EQ(3u, policy->dwPendingStopReplies);
  EXPECT_EQ(0u, policy->dwRetryCount);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), policy->dwState);  // until the replies come
}

TEST_F(JobFinish, AFailedSnapshotIsRetriedWhenItsWindowAllows) {
  struct Case {
    DWORD dwWindowLeft;
    bool bMoved;
  };
  // Both rounds use the same policy and schedule, so their fields are reset first, and the job IDs
  // differ (31 and 32, then 41 and 42) because the first round's jobs are already recorded.
  for (const Case& c : {Case{300, true}, Case{100, false}}) {
    schedule->dwNextActivationTime = MGR_NO_TIME;
    policy->dwRetryCount = 0;
    policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    const DWORD now = MGR_S_GetLocalTime();
    // A retry is due 180 s after the finish. With 300 s left it fits the window and the schedule
    // moves; with 100 s left it would fall past the end, so the schedule stays.
    policy->dwWindowEnd = now + c.dwWindowLeft;
    const DWORD base = c.bMoved ? 31 : 41;
    JOB_RECORD_def* ok = Running(base, policy.get());
    JOB_RECORD_def* failed = Running(base + 1, policy.get());
    ok->eState = JOB_STATE_COMPLETED;
    failed->eState = JOB_STATE_FAILED;
    // The failed job finishes first, so the run is finalised by a successful job and must still
    // remember the earlier failure.
    ASSERT_EQ(1, JOB_S_Finish(failed, nullptr));
    ASSERT_EQ(1, JOB_S_Finish(ok, nullptr));
    // The job is marked and the retry counted in both rounds; only the activation time depends on
    // the window.
    EXPECT_TRUE(MGR_S_IsJobPendingRetry(base + 1));
    EXPECT_EQ(1u, policy->dwRetryCount);
    if (c.bMoved) {  // 180 s from the moment of the finish, which a loaded machine makes late
      EXPECT_GE(schedule->dwNextActivationTime, now + 180);
      EXPECT_LE(schedule->dwNextActivationTime, MGR_S_GetLocalTime() + 182);
    } else {
      EXPECT_EQ(MGR_NO_TIME, schedule->dwNextActivationTime);
    }
    // The run counter moves only with a run that ended all ok.
    EXPECT_EQ(std::string::npos, ReadWholeFile(szMGRState).find("SCHD_JOB6_ACTION_ITEM5"));
  }
}

TEST_F(JobFinish, AJobAbortedByAnAdministratorCountsAsAllOk) {
  JOB_RECORD_def* j = Running(51, policy.get());
  j->eState = JOB_STATE_FAILED;
  // The state alone would count as a failure and cause a retry; this flag makes the run count as
  // all ok.
  j->flAbortedByAdministrator = 1;
  ASSERT_EQ(1, JOB_S_Finish(j, nullptr));
  EXPECT_EQ(0u, policy->dwRetryCount);
  EXPECT_NE(std::string::npos, ReadWholeFile(szMGRState).find("SCHD_JOB6_ACTION_ITEM5\t=\t1"));
}

TEST_F(JobFinish, ACompletedSnapshotWithFewErrorsIsMarkedUncertain) {
  DM_dwMaximumErrorsPerJob = 10;
  JOB_RECORD_def* uncertain = Running(61, policy.get());
  JOB_RECORD_def* clean = Running(62, policy.get());
  uncertain->eState = clean->eState = JOB_STATE_COMPLETED;
  // Two errors against a limit of 10: the job still completes but is marked. The second job, in
  // the same run without errors, shows that the mark belongs to the job and not to the run.
  uncertain->qwErrorCount = 2;
  ASSERT_EQ(1, JOB_S_Finish(uncertain, nullptr));
  ASSERT_EQ(1, JOB_S_Finish(clean, nullptr));
  EXPECT_EQ("Uncertain", history.Get(61, "backup integrity level"));
  // The mark rewrites the job's history-record file with it.
  EXPECT_NE(std::string::npos, ReadWholeFile(Folder(61) + "/history_record.txt").find("Uncertain"));
  EXPECT_EQ(std::string::npos, ReadWholeFile(Folder(62) + "/history_record.txt").find("Uncertain"));
  EXPECT_TRUE(std::filesystem::exists(Folder(62) + "/history_record.txt"));
}

TEST_F(JobFinish, UnansweredStopRequestsFreeThePolicyAfterEightChecks) {
  // The time-out check finds policies through this global list, where SetUp does not put them;
  // TearDown takes the policy out again.
  InsertHeadList(&MGR_sActionItemsList, &policy->sLink);
  policy->dwPendingStopReplies = 2;
  // Cleared by hand so that its return to 1 at the eighth check can be seen.
  policy->flCatalogAllowed = 0;
  for (int check = 1; check <= 7; ++check) {
    ASSERT_EQ(1, MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage());
    EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), policy->dwState) << check;
  }
  // The eighth check gives up on the two missing replies: the count drops to zero and the policy
  // can be scheduled again.
  ASSERT_EQ(1, MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage());
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), policy->dwState);
  EXPECT_EQ(0u, policy->dwPendingStopReplies);
  EXPECT_EQ(1u, policy->flCatalogAllowed);
}

}  // namespace
