// Job creation with test agents on the agent link and their volumes in the
// volume table: snapshot texts, refusals and their customer-log entries, the
// parallel-fulls limit, ID allocation, catalogs and restores; abort,
// suspend and resume; chain repair marks.
#include "JobAddFixture.h"

#include "foundation/Date.h"

#include <chrono>

namespace jobs_test {
namespace {

constexpr LONGLONG kClockAheadMs = 100LL * 86400 * 1000;
LONGLONG ClockAhead() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() +
         kClockAheadMs;
}

TEST_F(JobAddTest, AFullIsCreatedWithItsFieldsAndASecondOnTheVolumeIsRefused) {
  JOB_dwCounter = 500;
  // The server's clock, a hundred days ahead of the machine's: the start and
  // completion times are its local seconds, as the data mover's later
  // completion time is.
  DATE_S_SetNowSource(ClockAhead);
  const int added = Add(1, Hex(volA) + " FULL" + Tail());
  const DWORD serverNow =
      static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000) + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load());
  DATE_S_SetNowSource(nullptr);
  ASSERT_EQ(1, added);
  ASSERT_EQ(1u, Active().size());
  EXPECT_LE(serverNow - 2, static_cast<DWORD>(Active()[0]->iStartTime));
  EXPECT_GE(serverNow, static_cast<DWORD>(Active()[0]->iStartTime));
  EXPECT_EQ(Active()[0]->iStartTime, Active()[0]->iCompletionTime);
  std::vector<JOB_RECORD_def*> jobs = Active();
  ASSERT_EQ(1u, jobs.size());
  JOB_RECORD_def* j = jobs[0];
  EXPECT_EQ(500u, j->Id);
  EXPECT_EQ(501u, JOB_dwCounter);
  EXPECT_EQ(JOB_SUB_TYPE_FULL, j->eSubType);
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_NEW), j->eState);
  EXPECT_EQ(volA, j->dwVolumeSignature);
  EXPECT_EQ(5, j->iPolicyID);
  EXPECT_EQ(6, j->iScheduleID);
  EXPECT_EQ(4, j->iVolumeGroupID);
  EXPECT_STREQ("vol", j->szClassUserFriendlyName);
  EXPECT_STREQ("sched", j->szJobName);
  EXPECT_STREQ("class", j->szClientName);
  EXPECT_EQ(1u, j->sDataMoverB.dwEnableSoftMirror == 0 && j->dwContentAware == 1 ? 1u : 0u);
  EXPECT_EQ(1, j->flAgentVolume);
  EXPECT_NE(nullptr, j->psSourceVolumeInfo);
  EXPECT_EQ(20u, j->dwMaximumOutstandingReads);
  EXPECT_EQ(0, j->flDiscard);
  ASSERT_EQ(1, Posts(DM_EXECUTION_JOB_JOB_INITIALIZE));
  EXPECT_EQ(j, DM_S_GetPostedMessages()[0].psJob);
  // The same volume again: in use.
  EXPECT_EQ(0, Add(1, Hex(volA) + " FULL" + Tail()));
  EXPECT_EQ(1, Clogs("1061"));
  EXPECT_EQ(1u, Active().size());
  // " [NJC]" skips the test and carries event 1023.
  ASSERT_EQ(1, Add(1, Hex(volA) + " FULL" + Tail() + " [NJC]"));
  ASSERT_EQ(2u, Active().size());
  EXPECT_EQ(1u, Events(Active()[0]));
  // A volume nobody has: 5506.
  EXPECT_EQ(0, Add(1, "0badbad0 FULL" + Tail()));
  EXPECT_EQ(1, Clogs("5506"));
  // Malformed tails are refused.
  EXPECT_EQ(0, Add(1, Hex(volB) + " FULL |0,1,1|vol|sched|class"));
  EXPECT_EQ(0, Add(1, Hex(volB) + " FULL |0,1,1,1,0,0,5,6,4|vol|sched"));
  EXPECT_EQ(0, Add(1, Hex(volB) + " FULL |0,1,1,1,0,0,5,6,4|" + std::string(3000, 'v') + "|sched|class"));
  EXPECT_EQ(0, Add(7, "x"));
}

TEST_F(JobAddTest, TheParallelFullsLimitRefusesADifferentialAndDiscardsAFullOfANonFullSchedule) {
  VOK_CONF_sStaticConfiguration.dwMaximumNumberOfParallelFulls = 1;
  Policy(5, 6, MGR_JOB_TYPE_INCREMENTAL);
  Policy(8, 9, MGR_JOB_TYPE_FULL);
  ASSERT_EQ(1, Add(1, Hex(volA) + " FULL" + Tail(8, 9)));  // one full runs
  Completed(70, 1, volB, 1000);
  EXPECT_EQ(0, Add(1, "DIFFERENTIAL JOB70" + Tail()));
  EXPECT_EQ(1, Clogs("5505"));
  // A full over the limit from a FULL schedule is made as it is...
  ASSERT_EQ(1, Add(1, Hex(volB) + " FULL" + Tail(8, 9) + " [NJC]"));
  EXPECT_EQ(0, Active()[0]->flDiscard);
  // ...from another schedule it is made with the discard flag.
  ASSERT_EQ(1, Add(1, Hex(volB) + " FULL" + Tail(5, 6) + " [NJC]"));
  EXPECT_EQ(1, Active()[0]->flDiscard);
  EXPECT_EQ(2, Clogs("5505"));
}

TEST_F(JobAddTest, AnIncrementalWithoutAgentsBecomesADifferentialAndAnAgentInDiscoveryRefuses) {
  Completed(71, 1, volB, 1000, {{"snapshot tag", "tag71"}});
  ASSERT_EQ(1, Add(1, Hex(volB) + " INCREMENTAL JOB71" + Tail()));
  JOB_RECORD_def* j = Active()[0];
  EXPECT_EQ(JOB_SUB_TYPE_DIFFERENTIAL, j->eSubType);  // no agent covers the volume's extents
  EXPECT_EQ(71u, j->dwBaseJobID);
  EXPECT_STREQ("tag71", j->szPreviousSnapshotTag);
  // A connected agent whose discovery has not completed.
  qvpeer::DiscoveryProfile slow;
  slow.name = "slow";
  slow.unanswered = {0x400};
  Connect(slow);
  ASSERT_TRUE(WaitFor([] { return AGI_S_GetFirstNotAllValidAgent(nullptr) != 0; }, 5000));
  EXPECT_EQ(0, Add(1, Hex(volA) + " FULL" + Tail()));
  EXPECT_EQ(1, Clogs("5507"));
}

TEST_F(JobAddTest, JobIDsWrapAndSkipTakenOnes) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_dwCounter = 990000;
  EXPECT_EQ(990000u, JOB_AllocateJobID());
  EXPECT_EQ(1u, JOB_dwCounter);
  ASSERT_EQ(1, history.Record(30, {{"Type", "1"}}));
  ASSERT_EQ(1, history.Record(31));  // pre-created without "Type": free
  JOB_dwCounter = 30;
  EXPECT_EQ(31u, JOB_AllocateJobID());
  EXPECT_EQ(32u, JOB_dwCounter);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

TEST_F(JobAddTest, ACatalogOfADifferentialWalksBackToACompletedFullCatalog) {
  // Full 80 (catalog 90, completed), incremental 81 (catalog 91, an incremental catalog), differential 82.
  Completed(80, 1, volA, 100, {{"Catalog JOB", "90"}});
  Completed(81, 2, volA, 200, {{"Base Job", "80"}, {"Catalog JOB", "91"}});
  Completed(82, 4, volA, 300, {{"Base Job", "81"}, {"Volume Type", "3"}});
  ASSERT_EQ(1, history.Record(90, {{"Type", "3"}, {"Sub-Type", "1"}, {"State", "67"}}));
  ASSERT_EQ(1, history.Record(91, {{"Type", "3"}, {"Sub-Type", "2"}, {"State", "67"}}));
  JOB_dwCounter = 600;
  ASSERT_EQ(1, Add(3, "JOB82"));
  JOB_RECORD_def* c = Active()[0];
  EXPECT_EQ(600u, c->Id);
  EXPECT_EQ(JOB_SUB_TYPE_INCREMENTAL, c->eSubType);
  EXPECT_EQ(82u, c->dwSourceJobID);
  EXPECT_EQ(90u, c->dwDestinationJobID);  // the base catalog
  EXPECT_EQ(80u, c->dwBaseJobID);
  EXPECT_EQ(volA, c->dwVolumeID);
  EXPECT_EQ("600", history.Get(82, "Catalog JOB"));
  // Without 81's catalog the walk ends with -1.
  ASSERT_EQ(1, history.Record(81, {{"Catalog JOB", "0"}}));
  ASSERT_EQ(1, Add(3, "JOB82"));
  EXPECT_EQ(0xFFFFFFFFu, Active()[0]->dwDestinationJobID);
  // Not a snapshot: refused, and the pre-created ID is not offered again.
  const DWORD before = JOB_dwCounter;
  EXPECT_EQ(0, Add(3, "JOB90"));
  EXPECT_EQ(before + 1, JOB_dwCounter);
}

TEST_F(JobAddTest, RestoresByChainNeedTheRightsAndANameWithBlanksKeepsItsContext) {
  Completed(85, 1, volA, 100);
  static int s_answer;
  static std::string s_destination;
  JOB_pfnCheckRestoreRights = [](DWORD, const char* destination, DWORD, DWORD, INT* keep) {
    s_destination = destination;
    *keep = 1;
    return s_answer;
  };
  char text[200];
  snprintf(text, sizeof text, "JOB0,0x5,0x%X,0x%X,0,1,2,0,my target disk", volA, volB);
  s_answer = 2;  // denied
  EXPECT_EQ(0, Add(2, text));
  EXPECT_EQ("my target disk", s_destination);
  EXPECT_TRUE(Active().empty());
  s_answer = 1;
  ASSERT_EQ(1, Add(2, text));
  JOB_RECORD_def* r = Active()[0];
  EXPECT_STREQ("my target disk", r->sMount.szRestoreToName);
  EXPECT_EQ(85u, r->dwSourceJobID);
  EXPECT_EQ(volB, r->dwBaseJobID);
  EXPECT_EQ(1u, r->sMount.flChosenByChain);
  // By job ID with mode 1 there is nothing to restore: 1 and no job.
  snprintf(text, sizeof text, "JOB85,0x%x,1,0,a b c", volB);
  EXPECT_EQ(1, Add(2, text));
  EXPECT_EQ(1u, Active().size());
  JOB_pfnCheckRestoreRights = nullptr;
  EXPECT_EQ(0, Add(2, "JOB0,0x5,0x1,0x2,0,1,2,0,x"));
}

TEST_F(JobAddTest, AbortPostsAtTheHeadOnceAndTheExecutionTellsTheAgents) {
  ASSERT_EQ(1, Add(1, Hex(volA) + " FULL" + Tail()));
  JOB_RECORD_def* j = Active()[0];
  const DWORD id = j->Id;
  EXPECT_EQ(1, JOB_S_Abort(id, nullptr));
  EXPECT_EQ(1, JOB_S_Abort(id, "OPERATOR stopped it"));  // still posts; one event only after the state changes
  EXPECT_EQ(2, Posts(DM_EXECUTION_JOB_JOB_ABORT));
  // Urgent: both aborts wait ahead of the job's 0x100.
  const std::vector<DM_POSTED_MESSAGE_def> posted = DM_S_GetPostedMessages();
  ASSERT_EQ(3u, posted.size());
  EXPECT_EQ(DM_EXECUTION_JOB_JOB_ABORT, posted[0].dwCommand);
  EXPECT_EQ(id, posted[0].dwFirstWord);
  EXPECT_EQ(DM_EXECUTION_JOB_JOB_INITIALIZE, posted[2].dwCommand);
  ASSERT_EQ(1, JOB_Abort(id));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_ABORTING), j->eState);
  EXPECT_EQ(0, j->iAbortReason);
  const size_t events = Events(j);
  EXPECT_EQ(1, JOB_S_Abort(id, nullptr));
  EXPECT_EQ(events, Events(j));  // no second event
  EXPECT_EQ(1, JOB_Abort(id));    // re-abort changes nothing
  const std::vector<COW_SYNC_MESSAGE_def> cow = COW_SYNC_S_GetPostedMessages();
  ASSERT_EQ(2u, cow.size());
  EXPECT_EQ(COW_SHOW_STATUS_MESSAGE, cow[0].dwCode);
  EXPECT_EQ(COW_DROP_JOB, cow[1].dwCode);
  EXPECT_EQ(id, cow[1].dwJobID);
  ASSERT_EQ(1u, COW_S_GetCalls().size());
  EXPECT_EQ(CONT_COMMAND_JOB_STOPPED, COW_S_GetCalls()[0].dwCode);
  // Nothing in flight: the aborted snapshot is finalised at once.
  size_t finalise = 0;
  for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
    if (m.dwCommand == DM_EXECUTION_JOB_SNAPSHOT_FINILIZE && m.psJob == j) ++finalise;
  EXPECT_EQ(1u, finalise);
  // A completed job is not aborted, and gets no event.
  j->eState = JOB_STATE_COMPLETED;
  const size_t before = Events(j);
  EXPECT_EQ(0, JOB_S_Abort(id, nullptr));
  EXPECT_EQ(before, Events(j));
  EXPECT_EQ(0, JOB_S_Abort(99999, nullptr));
}

TEST_F(JobAddTest, AbortingACatalogOnlyMarksItAndSuspendTakesSnapshotsOnly) {
  Completed(86, 1, volA, 100);
  JOB_dwCounter = 700;
  ASSERT_EQ(1, Add(3, "JOB86"));
  JOB_RECORD_def* c = Active()[0];
  ASSERT_EQ(1, JOB_Abort(c->Id));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_ABORTING), c->eState);
  for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())  // no finishing step
    EXPECT_FALSE(m.psJob == c && (m.dwCommand == DM_EXECUTION_JOB_SNAPSHOT_FINILIZE ||
                                  m.dwCommand == DM_EXECUTION_JOB_RESTORE_FINILIZE))
        << m.dwCommand;
  EXPECT_EQ(0, JOB_S_Suspend(c->Id));
  ASSERT_EQ(1, Add(1, Hex(volB) + " FULL" + Tail()));
  JOB_RECORD_def* s = Active()[0];
  EXPECT_EQ(1, JOB_S_Suspend(s->Id));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_SUSPENDED), s->eState);
}

TEST_F(JobAddTest, ResumeOfAnEndedJobWithNothingStoredFinalisesAndAFailedResumeLeavesNothing) {
  char vol[16];
  snprintf(vol, sizeof vol, "%x", volA);
  const std::initializer_list<std::pair<const char*, std::string>> record = {
      {"Type", "1"}, {"Sub-Type", "1"}, {"State", "68"}, {"Volume ID", vol}, {"Last Valid MegaBlock", "4294967295"},
      {"MGR Action Item ID", "5"}, {"MGR JOB ID", "6"}, {"MGR Class ID", "4"}};
  ASSERT_EQ(1, history.Record(87, record));
  // Job 87's block map exists and holds no block.
  VOK_CONF_sStaticConfiguration.dwLUTCacheSize = 100;
  ASSERT_EQ(1, VCMLIB_INIT_S_Init());
  VolumeControlHandle_def map;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&map, 87);
  ASSERT_EQ(1, VCMLIB_S_CreateVolumeControlData(&map, 0));
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&map, 0));
  // Something stored already: a failure after the record and the volume map
  // were taken, which leaves nothing active and the volume free.
  ASSERT_EQ(1, history.Record(88, record));
  ASSERT_EQ(1, history.Record(88, {{"Last Valid MegaBlock", "3"}}));
  EXPECT_EQ(0, JOB_S_Resume(1, "JOB88", nullptr));
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(0, JOB_S_IsRestoreOrSnapshotInProgressBySignature(volA, 1));
  ASSERT_EQ(1, JOB_S_Resume(1, "JOB87", nullptr));
  EXPECT_EQ(1, Posts(DM_EXECUTION_JOB_SNAPSHOT_FINILIZE));
  ASSERT_EQ(1u, Active().size());
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_RUNNING), Active()[0]->eState);
  EXPECT_NE(1, QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, 87));  // out of the history
  EXPECT_EQ(0, JOB_S_Resume(1, "JOB0", nullptr));
  EXPECT_EQ(1u, Active().size());
}

TEST_F(JobAddTest, ARepairBehindANewerFullMarksUncertainAndSchedulesNothing) {
  Completed(60, 1, volA, 100);
  Completed(61, 2, volA, 200);
  Completed(62, 1, volA, 300);
  Completed(63, 2, volA, 400);
  int repaired = 0;
  DWORD by = 0;
  ASSERT_EQ(1, JOB_S_CheckIfChainHadBeenRepairedAfterSnapshot(60, 5, volA, &repaired, &by));
  EXPECT_EQ(1, repaired);
  EXPECT_EQ(62u, by);
  ASSERT_EQ(1, JOB_S_ScheduleRepairJob(volA, 5, 60, 60));
  EXPECT_EQ("Uncertain", history.Get(60, "backup integrity level"));
  EXPECT_EQ("Uncertain", history.Get(61, "backup integrity level"));
  EXPECT_EQ("", history.Get(62, "backup integrity level"));
  EXPECT_EQ(0, STATE_S_GetChainStatus(5, volA, JOB_CHAINS_NEED_REPAIR_STATUS, nullptr));
  // Damage after the last full: the chain is marked, and a second request marks nothing.
  ASSERT_EQ(1, JOB_S_ScheduleRepairJob(volA, 5, 63, 63));
  EXPECT_EQ("Uncertain", history.Get(63, "backup integrity level"));
  EXPECT_EQ(1, STATE_S_GetChainStatus(5, volA, JOB_CHAINS_NEED_REPAIR_STATUS, nullptr));
  EXPECT_EQ(1, Clogs("7550"));
  ASSERT_EQ(1, history.Record(62, {{"backup integrity level", "Fine"}}));
  ASSERT_EQ(1, JOB_S_ScheduleRepairJob(volA, 5, 61, 61));
  EXPECT_EQ("Fine", history.Get(62, "backup integrity level"));
  EXPECT_EQ(1, Clogs("7550"));
  // Results per chain: none for signature 0.
  EXPECT_EQ(0, JOB_WriteLastFailedSnapShot(0, 5));
  EXPECT_EQ(1, JOB_WriteLastSuccessfullSnapshotToStateFile(63, 400, volA, 5));
  char value[260];
  ASSERT_EQ(1, STATE_S_GetChainStatus(5, volA, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS, value));
  EXPECT_STREQ("JOB63", value);
}

}  // namespace
}  // namespace jobs_test
