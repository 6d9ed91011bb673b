// The scheduler's pass over due schedules with a test agent whose volume is
// in a volume group of a policy: fulls, incrementals on the last completed
// snapshot, the resumption of an unfinished full, catalogs, one run for two
// due fulls, the recurrence limit and the cleanup's refusal of a snapshot on the
// chain it works on.
#include "JobAddFixture.h"

#include "datamover/DmCleanup.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrScheduler.h"
#include "manager/MgrSchedule.h"

namespace jobs_test {
namespace {

constexpr INT kPolicy = 5;  // the policy of the fixture's completed snapshots
constexpr INT kGroup = 9;
constexpr DWORD kNow = 1800000000;

class SchedulerJobs : public JobAddTest {
 protected:
  void SetUp() override {
    JobAddTest::SetUp();
    if (!MGR_hBackupDefinitionsConfFileProtectionSemaphore)
      MGR_hBackupDefinitionsConfFileProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    // The volume group with host1's first volume.
    group = new MGR_CLASS{};
    group->iID = kGroup;
    snprintf(group->szName, sizeof group->szName, "Servers");
    InitializeHeadList(&group->sVolumes);
    volume = new MGR_CLASS_VOLUME{};
    InitializeHeadList(&volume->sDatabases);
    snprintf(volume->szVolume, sizeof volume->szVolume, "/home on host1");
    volume->dwSignature = volB;
    InsertTailList(&group->sVolumes, &volume->sLink);
    // The agent's thread walks the groups under the job queues' lock.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (!MGR_sClassesList.Flink) InitializeHeadList(&MGR_sClassesList);
    InsertTailList(&MGR_sClassesList, &group->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    DM_CLEANUP_S_SetCleanupHappening(0);
    ASSERT_TRUE(DiscoveryQuiet());
  }
  void TearDown() override {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    RemoveEntryList(&group->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    for (MGR_ACTION_ITEM_def* p : policies)
      for (LIST_ENTRY* head : {&p->sJobIDs, &p->sClassIDs})
        while (!IsListEmpty(head)) delete CONTAINING_RECORD(RemoveHeadList(head), MGR_ACTION_ITEM_ID, sLink);
    delete volume;
    delete group;
    DM_CLEANUP_S_SetCleanupHappening(0);
    DM_CLEANUP_S_SetCleanupChain(0, 0, 0);
    JobAddTest::TearDown();
  }
  static void Bind(LIST_ENTRY* head, INT id) {
    auto* e = new MGR_ACTION_ITEM_ID{};
    e->iID = id;
    InsertTailList(head, &e->sLink);
  }
  // A due schedule of the type bound to the policy (made on first use) with
  // the fixture's volume group.
  MGR_JOB* Due(INT schedule, DWORD type, INT policy = kPolicy) {
    MGR_ACTION_ITEM_def* p = nullptr;
    for (MGR_ACTION_ITEM_def* q : policies)
      if (q->iID == policy) p = q;
    if (!p) {
      Policy(policy, schedule, type);
      p = policies.back();
      p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
      p->flCatalogAllowed = 1;
      Bind(&p->sClassIDs, kGroup);
    } else {
      auto* s = new MGR_JOB{};
      s->iID = schedule;
      s->dwType = type;
      InitializeHeadList(&s->sSchedulingPoints);
      InsertTailList(&MGR_sJobsList, &s->sLink);
      schedules.push_back(s);
    }
    Bind(&p->sJobIDs, schedule);
    MGR_JOB* s = schedules.back();
    snprintf(s->szName, sizeof s->szName, "Nightly%d", schedule);
    s->dwNextActivationTime = kNow - 1;
    return s;
  }
  static std::string Text(const JOB_RECORD_def* j) { return j->szClassUserFriendlyName; }

  MGR_CLASS* group = nullptr;
  MGR_CLASS_VOLUME* volume = nullptr;
};

TEST_F(SchedulerJobs, ADueFullCreatesAFullWithThePolicysNamesAndTheScheduleAdvances) {
  MGR_JOB* s = Due(6, MGR_JOB_TYPE_FULL);
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  std::vector<JOB_RECORD_def*> jobs = Active();
  ASSERT_EQ(1u, jobs.size());
  EXPECT_EQ(JOB_SUB_TYPE_FULL, jobs[0]->eSubType);
  EXPECT_EQ(volB, jobs[0]->dwVolumeSignature);
  EXPECT_EQ(kPolicy, jobs[0]->iPolicyID);
  EXPECT_EQ(6, jobs[0]->iScheduleID);
  EXPECT_EQ(kGroup, jobs[0]->iVolumeGroupID);
  EXPECT_STREQ("Nightly6", jobs[0]->szJobName);
  EXPECT_EQ(1, Posts(DM_EXECUTION_JOB_JOB_INITIALIZE));
  EXPECT_EQ(kNow, s->dwLastActivationTime);
  EXPECT_EQ(MGR_NO_TIME, s->dwNextActivationTime);  // no scheduling point left
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), policies[0]->dwState);
  // Not due any more: a second pass starts nothing.
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow + 1));
  EXPECT_EQ(1u, Active().size());
}

TEST_F(SchedulerJobs, AnIncrementalBuildsOnTheLastCompletedSnapshotOrBecomesAFull) {
  // No completed snapshot: a full.
  Due(6, MGR_JOB_TYPE_INCREMENTAL);
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  ASSERT_EQ(1u, Active().size());
  EXPECT_EQ(JOB_SUB_TYPE_FULL, Active()[0]->eSubType);
  Release(Active()[0]);
  policies[0]->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  // A completed full of the chain: an incremental on it.
  Completed(40, JOB_SUB_TYPE_FULL, volB, 1700000000);
  schedules[0]->dwNextActivationTime = kNow - 1;
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  ASSERT_EQ(1u, Active().size());
  // Job creation makes it a differential: no agent covers the volume's extents.
  EXPECT_EQ(JOB_SUB_TYPE_DIFFERENTIAL, Active()[0]->eSubType);
  EXPECT_EQ(40u, Active()[0]->dwBaseJobID);
}

TEST_F(SchedulerJobs, AnIncrementalOnAChainWhoseLastSnapshotIsAnUnfinishedFullResumesIt) {
  char vol[16];
  snprintf(vol, sizeof vol, "%x", volB);
  ASSERT_EQ(1, history.Record(87, {{"Type", "1"}, {"Sub-Type", "1"}, {"State", "68"}, {"Volume ID", vol},
                                   {"Last Valid MegaBlock", "4294967295"}, {"MGR Action Item ID", "5"},
                                   {"MGR JOB ID", "6"}, {"MGR Class ID", "9"}, {"Start time", "1700000000"}}));
  // The chain's mark in the state file names it.
  ASSERT_EQ(1, STATE_S_SetChainStatus(kPolicy, volB, JOB_LAST_SUCCESSFUL_SNAPSHOT_STATUS, "JOB87"));
  // Its block map exists and holds no block.
  VOK_CONF_sStaticConfiguration.dwLUTCacheSize = 100;
  ASSERT_EQ(1, VCMLIB_INIT_S_Init());
  VolumeControlHandle_def map;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&map, 87);
  ASSERT_EQ(1, VCMLIB_S_CreateVolumeControlData(&map, 0));
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&map, 0));
  ASSERT_EQ(87u, JOB_S_GetLastHistoryValidSnapShot(kPolicy, volB));
  Due(6, MGR_JOB_TYPE_INCREMENTAL);
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  EXPECT_EQ(0, Posts(DM_EXECUTION_JOB_JOB_INITIALIZE));  // no new job
  ASSERT_EQ(1u, Active().size());
  EXPECT_EQ(87u, Active()[0]->Id);
}

TEST_F(SchedulerJobs, TwoDueFullsOfOnePolicyMakeOneRunAndTheRecurrenceLimitStartsNothing) {
  Due(6, MGR_JOB_TYPE_FULL);
  Due(7, MGR_JOB_TYPE_FULL);
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  ASSERT_EQ(1u, Active().size());
  EXPECT_EQ(6, policies[0]->iCurrentJobID);
  Release(Active()[0]);
  // Recurrences 3 after three runs: nothing, and the policy stays ready.
  policies[0]->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  MGR_JOB* limited = schedules[1];
  limited->dwRecurrences = 3;
  limited->dwNextActivationTime = kNow - 1;
  MGR_IncreaseHistoryJobCountByID(kPolicy, limited->iID, 3);
  DM_S_ClearPostedMessages();
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(0, Posts(DM_EXECUTION_JOB_JOB_INITIALIZE));
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), policies[0]->dwState);
}

TEST_F(SchedulerJobs, ACatalogScheduleCatalogsTheFirstCompletedSnapshotWithoutOne) {
  Completed(40, JOB_SUB_TYPE_FULL, volB, 1700000000);
  JOB_dwCounter = 600;  // past the fixture's records
  MGR_JOB* s = Due(6, MGR_JOB_TYPE_CATALOG);
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  ASSERT_EQ(1u, Active().size());
  EXPECT_EQ(static_cast<DWORD>(JOB_TYPE_CATALOG), Active()[0]->eType);
  EXPECT_EQ(1u, policies[0]->flCatalogAllowed);
  Release(Active()[0]);
  // The snapshot has its catalog now: the next run finds nothing to catalog.
  policies[0]->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  s->dwNextActivationTime = kNow - 1;
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(0u, policies[0]->flCatalogAllowed);
}

// Two snapshots of one second sit in the table in the order of their last
// update; the catalog goes to the earlier of the chain (the lower job ID)
// whichever comes first, and to the later once the earlier has one.
TEST_F(SchedulerJobs, ACatalogOfTwoSnapshotsOfOneSecondGoesToTheEarlierOfTheChain) {
  struct Case {
    DWORD updatedLast;   // the job whose index row was updated last
    bool earlierHasOne;  // job 40 already has a catalog
    DWORD catalogued;
  };
  const Case cases[] = {{41, false, 40}, {40, false, 40}, {41, true, 41}, {40, true, 41}};
  JOB_dwCounter = 600;  // past the fixture's records
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "updated last " << c.updatedLast << (c.earlierHasOne ? ", 40 catalogued" : ""));
    Completed(40, JOB_SUB_TYPE_FULL, volB, 1700000000, {{"Catalog JOB", c.earlierHasOne ? "7" : "0"}});
    Completed(41, JOB_SUB_TYPE_INCREMENTAL, volB, 1700000000, {{"Catalog JOB", "0"}});
    ASSERT_EQ(1, JOB_S_UpdateJobInIndex(c.updatedLast, JOB_BROWSE_INFO_FROM_HISTORY, 0, 0));
    std::vector<DWORD> order;
    void* data = nullptr;
    void* cursor = nullptr;
    DWORD value = 0;
    for (int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value,
                                       &cursor, 0);
         more; more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor))
      order.push_back(static_cast<JOB_INDEX_INFO_def*>(data)->dwJobID);
    TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
    ASSERT_EQ((std::vector<DWORD>{81 - c.updatedLast, c.updatedLast}), order);
    MGR_JOB* s = schedules.empty() ? Due(6, MGR_JOB_TYPE_CATALOG) : schedules[0];
    s->dwNextActivationTime = kNow - 1;
    policies[0]->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
    policies[0]->flCatalogAllowed = 1;
    ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
    ASSERT_EQ(1u, Active().size());
    EXPECT_EQ(c.catalogued, Active()[0]->dwSourceJobID);
    const DWORD catalog = Active()[0]->Id;
    Release(Active()[0]);
    for (DWORD id : {40u, 41u, catalog}) JOB_S_RemoveJobFromIndex(id, 0);
  }
}

TEST_F(SchedulerJobs, ACleanupOnTheChainRefusesTheSnapshotWith5512) {
  Due(6, MGR_JOB_TYPE_FULL);
  DM_CLEANUP_S_SetCleanupHappening(1);
  DM_CLEANUP_S_SetCleanupChain(kPolicy, volB, 5);
  ASSERT_EQ(1, MGR_S_HandleDueSchedules(kNow));
  EXPECT_TRUE(Active().empty());
  EXPECT_EQ(1, Clogs("5512"));
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), policies[0]->dwState);  // the run made no job
}

}  // namespace
}  // namespace jobs_test
