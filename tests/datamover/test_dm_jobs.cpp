// Job start, abort, finish and scripts on the data mover's thread, with the
// real job manager's records, events and in-progress file.
#include "DmFixture.h"

#include "foundation/RelaxedCounter.h"
#include "foundation/ScriptLauncher.h"
#include "jobs/JobFixture.h"
#include "jobs/JobMount.h"
#include "manager/MgrConfLists.h"

#include <memory>

using namespace dm_test;

namespace {

class DmJobs : public jobs_test::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    schedule = {};
    schedule.iID = 6;
    InsertTailList(&MGR_sJobsList, &schedule.sLink);
    // The jobs belong to a running policy run that has more jobs to go, so a
    // finished job waits in the finished queue for the run's end.
    policy = std::make_unique<MGR_ACTION_ITEM_def>();
    policy->iID = 5;
    policy->iCurrentJobID = 6;
    policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    policy->dwRunningJobs = 1000;
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    {
      std::lock_guard<std::mutex> g(g_seenLock);
      g_seen.clear();
    }
    // The job mounts run the jobs' scripts (none here) through the launcher.
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath(data.c_str()));
    mkdir((data + "/scripts").c_str(), 0755);
    ASSERT_EQ(1, DM_S_Init());
  }
  void TearDown() override {
    DM_S_Stop();
    SCRIPT_LAUNCHER_S_Stop();
    JOB_MOUNT_S_Stop();
    for (JOB_RECORD_def* j : later) Release(j);
    for (DWORD c = 0; c <= DM_LAST_INDEXED_CODE; ++c)
      if (DM_szCommandsNumberPerIndex[c] >= 0) DM_S_RegisterHandler(c, nullptr);
    DATE_S_SetNowSource(nullptr);
    RemoveEntryList(&schedule.sLink);
    JobTest::TearDown();
  }
  static std::vector<std::string> Events(JOB_RECORD_def* j) {
    std::vector<std::string> out;
    M_SemaphoreTake(JOB_hJobEventListsSemaphore);
    for (LIST_ENTRY* e = j->sEventsList.Flink; e != &j->sEventsList; e = e->Flink)
      out.push_back(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText);
    M_SemaphoreGive(JOB_hJobEventListsSemaphore);
    return out;
  }
  static bool HasEvent(JOB_RECORD_def* j, const std::string& text) {
    for (const std::string& e : Events(j))
      if (e.find(text) != std::string::npos) return true;
    return false;
  }
  static DWORD State(JOB_RECORD_def* j) { return Ld(j->eState); }
  // Aborted: aborting, or already failed once nothing was in flight.
  static bool Aborted(JOB_RECORD_def* j) { return State(j) == JOB_STATE_ABORTING || State(j) == JOB_STATE_FAILED; }
  // Released after "tDM" has stopped, which may still hold the record.
  void Later(JOB_RECORD_def* j) { later.push_back(j); }
  // A new snapshot job of the running policy run.
  JOB_RECORD_def* Snapshot(DWORD id, DWORD state = JOB_STATE_NEW) {
    JOB_RECORD_def* j = JobTest::Snapshot(id, state);
    j->psPolicy = policy.get();
    // A server volume without scripts, as job creation leaves it.
    JOB_MOUNT_S_ParseMountPath(j->szClassUserFriendlyName, &j->sMountInfo.sPath);
    j->flAgentVolume = 0;
    return j;
  }
  MGR_JOB schedule;
  std::unique_ptr<MGR_ACTION_ITEM_def> policy;
  std::vector<JOB_RECORD_def*> later;
};

// Each step records its code and whether the in-progress file held the
// job's section when it ran, then runs the real handler.
std::atomic<bool> g_sectionMissing{false};
std::string g_inprogress;
DWORD g_watchedJob = 0;

template <DM_HANDLER_def Real>
int Spy(DM_MESSAGE_def* m) {
  dm_test::Record(m);
  if (ReadWholeFile(g_inprogress).find("[JOB" + std::to_string(g_watchedJob) + "]") == std::string::npos)
    g_sectionMissing = true;
  return Real(m);
}

// The pre-script's reply as the job mounts settle it for a volume of the
// volume table (the settling itself is tested with the job mounts): the
// snapshot starts.
int SettledPreScript(DM_MESSAGE_def* m) {
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0);
}

// The snapshot step: the job completes and its post-script follows.
int CompleteSnapshot(DM_MESSAGE_def* m) {
  dm_test::Record(m);
  St(m->psJob->eState, static_cast<DWORD>(JOB_STATE_COMPLETED));
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, nullptr, 0);
}

TEST_F(DmJobs, ScheduledFullWalksFromStartToFinish) {
  g_inprogress = data + "/inprogress.txt";
  g_watchedJob = 101;
  g_sectionMissing = false;
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT, Spy<DM_JOB_RunPreScript>);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, Spy<SettledPreScript>);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, CompleteSnapshot);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, Spy<DM_JOB_RunPostScript>);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY, Spy<DM_JOB_RunPostScriptReply>);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Spy<DM_JOB_Finilize>);
  JOB_RECORD_def* j = Snapshot(101);
  Activate(j);
  ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_JOB_INITIALIZE, nullptr, 0));
  ASSERT_TRUE(WaitFor([&] {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool finished = JOB_S_GetFinishedJobByID(101) == j;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return finished;
  }));
  std::vector<DWORD> walk;
  for (const Seen& s : SeenSoFar()) walk.push_back(s.dwCommand);
  // Without a post-script the post step finishes the job at once.
  EXPECT_EQ((std::vector<DWORD>{0x203, 0x205, 0x200, 0x204, 0x101}), walk);
  EXPECT_FALSE(g_sectionMissing.load());
  EXPECT_TRUE(HasEvent(j, "Job 101 started."));
  EXPECT_TRUE(HasEvent(j, "Job 101 completed."));
  Later(j);
}

TEST_F(DmJobs, JobWithoutItsScheduleIsAborted) {
  JOB_RECORD_def* j = Snapshot(102);
  j->iScheduleID = 66;
  Activate(j);
  ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_JOB_INITIALIZE, nullptr, 0));
  ASSERT_TRUE(WaitFor([&] { return Aborted(j); }));
  EXPECT_EQ(DM_EVENT_HANDLER_FAILED, AbortReason(j));
  EXPECT_TRUE(WaitFor([] { return TraceHas("DM_JOB_Initialize : can't find a schedule for this job"); }));
  Later(j);
}

TEST_F(DmJobs, PostScriptErrorStillFinishesTheJob) {
  JOB_RECORD_def* j = Snapshot(103, JOB_STATE_COMPLETED);
  Activate(j);
  j->sDataMoverA.iPostScriptResult = 3;
  DM_S_SetPendingOperation(j, DM_PENDING_POST_SCRIPT);
  ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY, nullptr, 0));
  ASSERT_TRUE(WaitFor([&] { return HasEvent(j, "Job 103 completed."); }));
  EXPECT_TRUE(WaitFor([] { return TraceHas("DM_JOB_RunPostScriptReply: post script returned error 3 for job 103"); }));
  EXPECT_EQ(DM_PENDING_NONE, DM_S_GetPendingOperation(j));
  Later(j);
}

TEST_F(DmJobs, FailedJobEventDependsOnItsEndReason) {
  for (DWORD reason : {2u, 7u}) {
    JOB_RECORD_def* j = Snapshot(110 + reason, JOB_STATE_FAILED);
    j->sDataMoverA.dwEndReason = reason;
    Activate(j);
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0));
    const std::string id = std::to_string(j->Id);
    // 1044 for reasons 2, 3 and 5, else 7037.
    ASSERT_TRUE(WaitFor([&] { return HasEvent(j, "Job " + id + (reason == 2 ? " failed." : " did not complete.")); }));
    Later(j);
  }
}

// Six abort requests while the job's volume map is on a scan thread give
// five trace lines; the abort happens once the marker is cleared.
TEST_F(DmJobs, AbortWaitsWhileTheVolumeMapIsOnAScanThread) {
  g_now = DATE_S_GetNowInMilisecs() / 1000 * 1000 + 100;
  DATE_S_SetNowSource(FakeNow);
  JOB_RECORD_def* j = Snapshot(104, JOB_STATE_RUNNING);
  Activate(j);
  DM_S_SetPendingOperation(j, DM_PENDING_SCAN_THREAD);
  BYTE p[DM_MESSAGE_PAYLOAD_SIZE] = {};
  const DWORD id = 104;
  memcpy(p, &id, sizeof id);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_ABORT, p, 0));
  ASSERT_TRUE(WaitFor([] { return TraceCount("postponing abort since job [104]") == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(5, TraceCount("postponing abort since job [104]"));
  EXPECT_EQ(JOB_STATE_RUNNING, State(j));
  DM_S_SetPendingOperation(j, DM_PENDING_NONE);
  g_now += 2000;
  EXPECT_TRUE(WaitFor([&] { return Aborted(j); }));
  EXPECT_EQ(5, TraceCount("postponing abort since job [104]"));
  Later(j);
}

TEST_F(DmJobs, AgentGoneAbortsTheRunningJobsThatListIt) {
  JOB_AGENT_INFO_def agents[3] = {};
  JOB_RECORD_def* listed = Snapshot(105, JOB_STATE_RUNNING);
  JOB_RECORD_def* other = Snapshot(106, JOB_STATE_RUNNING);
  JOB_RECORD_def* suspended = Snapshot(107, JOB_STATE_SUSPENDED);
  agents[0].dwAgentID = 3;
  agents[1].dwAgentID = 4;
  agents[2].dwAgentID = 3;
  InsertTailList(&listed->sAgentsList, &agents[0].sListEntry);
  InsertTailList(&other->sAgentsList, &agents[1].sListEntry);
  InsertTailList(&suspended->sAgentsList, &agents[2].sListEntry);
  for (JOB_RECORD_def* j : {listed, other, suspended}) Activate(j);
  BYTE p[DM_MESSAGE_PAYLOAD_SIZE] = {};
  const DWORD agent = 3;
  memcpy(p, &agent, sizeof agent);
  ASSERT_EQ(1, DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, p, 0));
  ASSERT_TRUE(WaitFor([&] { return Aborted(listed); }));
  EXPECT_EQ(7022, AbortReason(listed));
  EXPECT_EQ(JOB_STATE_RUNNING, State(other));
  EXPECT_EQ(JOB_STATE_SUSPENDED, State(suspended));
  DM_S_Stop();
  for (JOB_RECORD_def* j : {listed, other, suspended}) {
    InitializeHeadList(&j->sAgentsList);
    Release(j);
  }
}

// A restore script must be a plain file name inside the scripts folder.
TEST_F(DmJobs, RestoreScriptWithAPathIsRefused) {
  // The aborted restore's finish is only recorded: the job stays aborting.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_RESTORE_FINILIZE, dm_test::Record);
  static MGR_ACTION_ITEM_def policies[4];
  DWORD n = 0;
  for (const char* name : {"../x", "/bin/sh", "..", "a\\b"}) {
    MGR_ACTION_ITEM_def& policy = policies[n];
    snprintf(policy.sScripts[4].szName, sizeof policy.sScripts[4].szName, "%s", name);
    JOB_RECORD_def* j = Snapshot(130 + n++, JOB_STATE_RUNNING);
    j->eType = JOB_TYPE_RESTORE;
    j->psPolicy = &policy;
    Activate(j);
    BYTE p[DM_MESSAGE_PAYLOAD_SIZE] = {};
    const DWORD type = 4;
    memcpy(p, &type, sizeof type);
    const int before = TraceCount("policy script type [4] failed to build path");
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_RUN_SCRIPT, p, 0));
    ASSERT_TRUE(WaitFor([&] { return State(j) == JOB_STATE_ABORTING; })) << name;
    EXPECT_EQ(DM_EVENT_HANDLER_FAILED, AbortReason(j)) << name;
    EXPECT_TRUE(WaitFor([&] { return TraceCount("policy script type [4] failed to build path") == before + 1; })) << name;
    Later(j);
  }
}

TEST_F(DmJobs, RestoreScriptCallBackCutsItsTargetAndPostsTheReply) {
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, dm_test::Record);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY, Spy<DM_JOB_RunScriptReply>);
  g_inprogress = data + "/inprogress.txt";
  JOB_RECORD_def* j = Snapshot(121, JOB_STATE_RUNNING);
  j->eType = JOB_TYPE_RESTORE;
  Activate(j);
  EXPECT_EQ(0, DM_JOB_RunScriptCallBack(0, 121, "OTHER_SCRIPT<C:>"));
  EXPECT_EQ(0, DM_JOB_RunScriptCallBack(0, 999, "PRE_VOLUME_RESTORE_SCRIPT"));
  EXPECT_EQ(1, DM_JOB_RunScriptCallBack(7, 121, "PRE_VOLUME_RESTORE_SCRIPT<C:>"));
  ASSERT_TRUE(WaitFor([] { return SeenCount() == 2; }));
  std::vector<Seen> s = SeenSoFar();
  EXPECT_EQ(DM_EXECUTION_JOB_RUN_SCRIPT_REPLY, s[0].dwCommand);
  EXPECT_EQ(4u, s[0].dwFirstWord);
  EXPECT_EQ(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, s[1].dwCommand);
  Later(j);
}

}  // namespace
