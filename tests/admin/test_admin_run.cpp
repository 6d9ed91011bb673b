// The run commands over real job records: the run-information line field by
// field, the icons, the joined and filtered job lists, the sorted listing
// against an independent sort, the abort of a policy's running jobs, the
// snapshots on demand with their refusals, retention and the restore
// refusals. The commands run as the executor runs them internally (no link,
// no lock), on the job-creation fixture (a test agent with two volumes).
#include "CliRun.h"
#include "admin/KzCli.h"
#include "admin/KzCliJobControl.h"
#include "admin/KzCliRun.h"
#include "catalog/cifs/CifsHostName.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "jobs/JobAddFixture.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "manager/MgrJobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  for (std::string f; std::getline(s, f, ',');) out.push_back(f);
  return out;
}

class RunCommands : public jobs_test::JobAddTest {
 protected:
  void SetUp() override {
    JobAddTest::SetUp();
    ASSERT_EQ(1, KZ_CLI_S_Init());
    JOB_flUseCleanUpAlgorithm = 0;
    KZCLI_ResetActionDone();
    session = std::make_unique<JavaClientInfo>();
    session->flLoggedOn = 1;
    session->flMayConfigure = 1;
  }
  void TearDown() override {
    DM_CLEANUP_S_SetCleanupHappening(0);
    DM_CLEANUP_S_SetCleanupChain(0, 0, 0);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (MGR_CLASS* g : groups) RemoveEntryList(&g->sLink);
    for (MGR_ACTION_ITEM_def* p : policies)
      for (LIST_ENTRY* head : {&p->sJobIDs, &p->sClassIDs})
        while (!IsListEmpty(head)) delete CONTAINING_RECORD(RemoveHeadList(head), MGR_ACTION_ITEM_ID, sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    for (MGR_CLASS* g : groups) {
      while (!IsListEmpty(&g->sVolumes)) delete CONTAINING_RECORD(RemoveHeadList(&g->sVolumes), MGR_CLASS_VOLUME, sLink);
      delete g;
    }
    JobAddTest::TearDown();
  }

  // A snapshot of the history with the fields of the golden line; more
  // properties override them.
  void Snap(DWORD id, std::initializer_list<std::pair<const char*, std::string>> more = {}) {
    ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                     {"Sub-Type", "2"},
                                     {"State", "67"},
                                     {"Sub State", "0"},
                                     {"Index type", "3"},
                                     {"Volume ID", "1a2b"},
                                     {"MGR Action Item ID", "5"},
                                     {"Action ITEM", "5"},
                                     {"MGR Class ID", "4"},
                                     {"MGR JOB ID", "6"},
                                     {"Percentage completed", "100"},
                                     {"Start time", "1000"},
                                     {"Last Updated time", "1100"},
                                     {"Size", "2048"},
                                     {"Class user friendly name", "Signature 1a2b on host1 VolLetter C:"},
                                     {"Job name", "Nightly"},
                                     {"Completion time", "1200"},
                                     {"Show until", "2000000000"},
                                     {"DB Quiesce", "1"},
                                     {"Flush with VSS", "1"},
                                     {"data type", "NTFS"},
                                     {"Content Aware", "1"},
                                     {"Is a repair job", "0"},
                                     {"Is a Check Point job", "0"}}));
    if (more.size()) { ASSERT_EQ(1, history.Record(id, more)); }
  }

  using Reply = admin_test::CliReply;
  Reply Run(DWORD code, const std::string& s1 = "", INT integer = 0, const std::string& s2 = "",
            const std::string& s3 = "", JavaClientInfo* psSession = nullptr) {
    KZCLI_EXEC_def e = {};
    e.psSession = psSession ? psSession : session.get();
    e.dwIPAddress = 0x0100007F;  // 127.0.0.1
    e.wPort = 4242;
    return cli.Run(code, s1, integer, s2, s3, e);
  }
  std::string Line(DWORD id) {
    const Reply r = Run(0x506, "1", static_cast<INT>(id));
    EXPECT_EQ(1, r.integer) << id;
    return r.s3;
  }

  // A volume group of the given volumes bound to the policy.
  void Group(MGR_ACTION_ITEM_def* p, INT id, std::initializer_list<DWORD> signatures) {
    auto* g = new MGR_CLASS{};
    g->iID = id;
    snprintf(g->szName, sizeof g->szName, "Group%d", id);
    InitializeHeadList(&g->sVolumes);
    int n = 0;
    for (DWORD sig : signatures) {
      auto* v = new MGR_CLASS_VOLUME{};
      InitializeHeadList(&v->sDatabases);
      snprintf(v->szVolume, sizeof v->szVolume, "%s on host1", n++ ? "/home" : "/data");
      v->dwSignature = sig;
      InsertTailList(&g->sVolumes, &v->sLink);
    }
    auto* bind = new MGR_ACTION_ITEM_ID{};
    bind->iID = id;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&MGR_sClassesList, &g->sLink);
    InsertTailList(&p->sClassIDs, &bind->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    groups.push_back(g);
  }
  void BindSchedule(MGR_ACTION_ITEM_def* p, INT schedule) {
    auto* bind = new MGR_ACTION_ITEM_ID{};
    bind->iID = schedule;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    InsertTailList(&p->sJobIDs, &bind->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }

  admin_test::CliRunner cli;
  std::unique_ptr<JavaClientInfo> session;
  std::vector<MGR_CLASS*> groups;
};

TEST_F(RunCommands, RunInformationLineMatchesItsGoldenFields) {
  Snap(21);
  Snap(22, {{"Class user friendly name", "Signature 1a on SRV1 VolLetter C:,x,y"},
            {"backup integrity level", "Uncertain"},
            {"Continuous snapshot", "1"},
            {"Show until", "2147483535"},  // the visible head of a hidden chain
            {"Chain Size", "4096"}});
  const std::vector<std::string> golden = {
      "5", "4", "6", "67", "1", "2", "100", "1000", "1100", "0", "0", "2048", "1A2B",
      "Signature 1a2b on host1 VolLetter C:", "Nightly", "1200", "0", "-1", "0", "0", "1", "0", "0", "1", "-1", "0",
      "0", "-1", "NTFS", "-1", "1", "0", "0", "0", "0", "0", "3", "0", "0", " ", "4"};
  const std::vector<std::string> got = Fields(Line(21));
  ASSERT_EQ(41u, golden.size());
  ASSERT_EQ(golden.size(), got.size()) << Line(21);
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(golden[i], got[i]) << "field " << i + 1;

  // Commas after "VolLetter" shown as '?'; the hidden chain's size; an
  // uncertain continuous snapshot's icon.
  const std::vector<std::string> other = Fields(Line(22));
  ASSERT_EQ(41u, other.size()) << Line(22);
  EXPECT_EQ("Signature 1a on SRV1 VolLetter C:?x?y", other[13]);
  EXPECT_EQ("4096", other[24]);
  EXPECT_EQ("Uncertain", other[27]);
  EXPECT_EQ("8", other[40]);

  // A failed job waiting for its retry: icon 3 whatever else holds.
  Snap(23, {{"State", "69"}});
  EXPECT_EQ("18", Fields(Line(23))[40]);
  ASSERT_EQ(1, MGR_AddNodeToAbortedPendingRetryJobsList(23, 5));
  const std::vector<std::string> retry = Fields(Line(23));
  EXPECT_EQ("1", retry[37]);
  EXPECT_EQ("3", retry[40]);

  // An unknown job: integer 0, nothing in string 3.
  const Reply none = Run(0x506, "1", 999);
  EXPECT_EQ(0, none.integer);
  EXPECT_EQ("", none.s3);
}

// A job that has ended stays in the in-progress file alone until the last
// job of its policy run records the run, and a recorded job leaves the
// in-progress file: 0x506 shows it whichever file was asked for, and the
// summary of 0x536 finds it.
TEST_F(RunCommands, AnEndedJobIsShownWhicheverFileHoldsIt) {
  JOB_RECORD_def* waiting = Snapshot(45, JOB_STATE_RUNNING);
  Activate(waiting);
  ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(waiting, JOB_WRITE_MODE_INPROGRESS));
  waiting->eState = JOB_STATE_COMPLETED;
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(waiting, JOB_WRITE_MODE_INPROGRESS));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  ASSERT_EQ(1, JOB_S_MoveJobToFinishedQueue(waiting));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  Snap(46);
  for (DWORD id : {45u, 46u})
    for (const char* source : {"0", "1"}) {
      const Reply r = Run(0x506, source, static_cast<INT>(id));
      EXPECT_EQ(1, r.integer) << id << " from " << source;
      const std::vector<std::string> f = Fields(r.s3);
      ASSERT_EQ(41u, f.size()) << r.s3;
      EXPECT_EQ("67", f[3]) << r.s3;
    }
  const Reply summary = Run(0x536, "", 45);
  EXPECT_EQ(1, summary.integer);
  EXPECT_EQ(0u, summary.s3.find("Job [45] State [Completed]")) << summary.s3;
  Release(waiting);
}

TEST_F(RunCommands, IconRules) {
  struct Case {
    int state, type, cont;
    const char* integrity;
    int catalogComplete, retry, expired, catalogSchedule, want;
  } cases[] = {
      {'"', 1, 2, "", 1, 0, 0, 0, 2},   // a running continuous snapshot
      {'"', 1, 0, "", 1, 0, 0, 0, 1},
      {'E', 1, 0, "", 1, 1, 1, 0, 3},   // failed, waiting for retry
      {'$', 1, 0, "", 1, 0, 1, 0, 20},
      {'E', 1, 0, "", 1, 0, 0, 0, 18},
      {' ', 1, 0, "", 1, 0, 0, 0, 0},
      {'!', 1, 0, "", 1, 0, 0, 0, 1},
      {'C', 1, 1, "", 0, 0, 0, 1, 5},   // uncatalogued under a "Catalog" schedule
      {'C', 1, 3, "", 0, 0, 0, 1, 6},
      {'C', 1, 0, "", 0, 0, 0, 1, 12},
      {'C', 1, 2, "", 0, 0, 1, 1, 15},
      {'C', 1, 0, "", 0, 0, 1, 1, 13},
      {'C', 2, 0, "", 0, 0, 0, 1, 4},   // a restore never takes the catalog rows
      {'C', 1, 0, "", 1, 0, 1, 0, 11},
      {'C', 1, 0, "Uncertain", 1, 0, 1, 0, 16},
      {'C', 1, 2, "", 1, 0, 1, 0, 14},
      {'C', 1, 2, "Uncertain", 1, 0, 1, 0, 17},
      {'C', 1, 7, "", 1, 0, 1, 0, 11},
      {'C', 1, 0, "Uncertain", 1, 0, 0, 0, 7},
      {'C', 1, 1, "", 1, 0, 0, 0, 9},
      {'C', 1, 1, "Uncertain", 1, 0, 0, 0, 8},
      {'C', 1, 3, "", 1, 0, 0, 0, 19},
      {'C', 1, 2, "Uncertain", 1, 0, 0, 0, 10},
      {'C', 1, 5, "", 1, 0, 0, 0, 4},
  };
  for (const Case& c : cases) {
    JOB_BROWSE_INFO_def i = {};
    i.dwState = static_cast<DWORD>(c.state);
    i.dwType = static_cast<DWORD>(c.type);
    i.dwSubType = 1;
    i.dwContinuousSnapshot = static_cast<DWORD>(c.cont);
    snprintf(i.szBackupIntegrityLevel, sizeof i.szBackupIntegrityLevel, "%s", c.integrity);
    EXPECT_EQ(c.want, KZCLI_IconOf(&i, c.catalogComplete, c.retry, c.expired, c.catalogSchedule))
        << "state " << static_cast<char>(c.state) << " type " << c.type << " cont " << c.cont;
  }
}

TEST_F(RunCommands, JobListsJoinedFilteredAndSummarised) {
  Snap(31);
  Snap(33);
  Snap(34, {{"Type", "3"}});                   // a catalog job
  Snap(35, {{"Sub-Type", "3"}});               // a consolidation
  Snap(36, {{"Type", "2"}, {"Restore of Job", "31"}});
  const Reply joined = Run(0x510, "31,33,");
  ASSERT_TRUE(joined.isData);
  EXPECT_EQ(Line(31) + "^" + Line(33), joined.data);
  EXPECT_EQ(Line(31) + "^" KZCLI_OBSOLETE_RECORD, Run(0x510, "31,777,").data);

  const Reply ids = Run(0x505, "", 1);
  ASSERT_TRUE(ids.isData);
  EXPECT_EQ(",31,33,36,", ids.data);
  // A restore shows what it restored.
  EXPECT_EQ("Signature 1a2b on host1 VolLetter C:", Fields(Line(36))[13]);

  const Reply summary = Run(0x536, "", 31);
  EXPECT_EQ(1, summary.integer);
  EXPECT_EQ("Job [31] State [Completed] Start time [Thu Jan  1 00:16:40 1970] Volume [] Type [Incremental] Sched name "
            "[Nightly] Duration [200] Size [2.00] DB Quiesce [1] Purge Exchange Logs [0] Chain Size [-1.00]",
            summary.s3);
  EXPECT_EQ("Job [778] was not found ", Run(0x536, "", 778).s3);
  // A snapshot without a catalog has no date folder.
  const Reply date = Run(0x705, "", 31);
  EXPECT_EQ(0, date.integer);
  EXPECT_EQ("", date.s3);
}

TEST_F(RunCommands, ActionDoneWalksThePolicysJobsOnce) {
  Snap(71);
  Snap(72, {{"Action ITEM", "8"}});  // another policy's
  Snap(73, {{"State", "69"}});
  Snap(74, {{"Class user friendly name", "Signature 1a2b on host1"}});
  const int c = 'C' << 16;
  // Each call goes on after the job the last one found; the search restarts
  // when asked.
  EXPECT_EQ(c + 2, Run(0x803, "5", 1).integer);
  EXPECT_EQ(c + 5, Run(0x803, "5").integer);
  EXPECT_EQ(3, Run(0x803, "5").integer);
  EXPECT_EQ(4, Run(0x803, "5").integer);
  const Reply last = Run(0x804, "", 5);
  EXPECT_EQ("71", last.s3);
  EXPECT_EQ(1, last.integer);
  EXPECT_EQ(0, Run(0x804, "", 8).integer);
  EXPECT_EQ(c + 2, Run(0x803, "5", 1).integer);
}

TEST_F(RunCommands, SortedRunsFollowAnIndependentSort) {
  JOB_S_ClearIndex();  // the table is the process's: no job of an earlier test
  std::mt19937 random(7);
  struct Job {
    DWORD id, start;
  };
  std::vector<Job> jobs;
  std::vector<DWORD> starts(100);
  for (DWORD i = 0; i < 100; ++i) starts[i] = 1000000 + i * 10;
  std::shuffle(starts.begin(), starts.end(), random);
  for (DWORD i = 0; i < 100; ++i) {
    const DWORD id = 200 + i;
    Completed(id, 1, 0x1a2b, starts[i], {{"Show until", i == 50 ? "50" : "2000000000"}});
    jobs.push_back({id, starts[i]});
  }
  auto expect = [&](bool byStart, bool backwards, DWORD hidden) {
    std::vector<Job> sorted = jobs;
    std::sort(sorted.begin(), sorted.end(),
              [&](const Job& a, const Job& b) { return byStart ? a.start < b.start : a.id < b.id; });
    if (backwards) std::reverse(sorted.begin(), sorted.end());
    std::string out = ",";
    for (const Job& j : sorted)
      if (j.id != hidden) out += std::to_string(j.id) + ",";
    return out;
  };
  struct Case {
    int key;
    bool byStart;
  } keys[] = {{0, false}, {4, true}, {9, false}};
  for (const Case& k : keys)
    for (int direction : {0, 1}) {
      const Reply r = Run(0x525, "1, " + std::to_string(k.key) + ", " + std::to_string(direction));
      ASSERT_TRUE(r.isData);
      EXPECT_EQ(expect(k.byStart, direction < 1, 0), r.data) << "key " << k.key << " direction " << direction;
    }
  // The cleanup's rule hides what it will erase, except from a technician.
  JOB_flUseCleanUpAlgorithm = 1;
  EXPECT_EQ(expect(false, false, 250), Run(0x525, "1, 0, 1").data);
  session->flTechnicianMode = 1;
  EXPECT_EQ(expect(false, false, 0), Run(0x525, "1, 0, 1").data);
  JOB_flUseCleanUpAlgorithm = 0;
  // A snapshot whose record carries the discard mark is not listed.
  JOB_RECORD_def* discarded = Snapshot(260, JOB_STATE_COMPLETED);
  discarded->flDiscard = 1;
  Activate(discarded);
  EXPECT_EQ(expect(false, false, 260), Run(0x525, "1, 0, 1").data);
  EXPECT_EQ(",", Run(0x525, "0, 0, 1").data);
  // An unreadable request: the record goes back.
  EXPECT_FALSE(Run(0x525, "sorted please").isData);
}

TEST_F(RunCommands, AbortsMarkTheJobsOfOnePolicyOnly) {
  JOB_RECORD_def* mine = Snapshot(41, JOB_STATE_RUNNING);
  JOB_RECORD_def* other = Snapshot(42, JOB_STATE_RUNNING);
  other->iPolicyID = 7;
  other->iScheduleID = 8;
  Activate(mine);
  Activate(other);
  EXPECT_EQ(1, Run(0x1230, "", 3).integer);
  EXPECT_EQ(0u, mine->flAbortedByAdministrator);
  EXPECT_EQ(1, Run(0x1230, "5,", 3).integer);
  EXPECT_EQ(1u, mine->flAbortedByAdministrator);
  EXPECT_EQ(1, mine->iAbortReason);
  EXPECT_EQ(0u, other->flAbortedByAdministrator);
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_RUNNING), other->eState);
  // A job no longer active counts as aborted.
  EXPECT_EQ(1, Run(0x801, "", 999).integer);
  // Stopping continuous protection of a job without it stops nothing.
  EXPECT_EQ(0, Run(0x1203, "", 41).integer);
  EXPECT_EQ(0, Run(0x1203, "", 999).integer);
}

TEST_F(RunCommands, SnapshotsOfAPolicyOnDemand) {
  Policy(5, 6, MGR_JOB_TYPE_FULL);
  MGR_ACTION_ITEM_def* p = policies[0];
  p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  snprintf(schedules[0]->szName, sizeof schedules[0]->szName, "Daily");
  BindSchedule(p, 6);
  ASSERT_TRUE(DiscoveryQuiet());
  // No volume group any more: 2, and the policy is back to waiting.
  EXPECT_EQ(KZCLI_SNAP_NOT_FOUND, Run(0x1320, "JobID:6,PolicyID:5,Type:1").integer);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), p->dwState);
  EXPECT_EQ(KZCLI_SNAP_NOT_FOUND, Run(0x1320, "JobID:6,PolicyID:99,Type:1").integer);
  EXPECT_EQ(KZCLI_SNAP_NOT_FOUND, Run(0x1320, "policy five").integer);
  EXPECT_TRUE(Active().empty());

  // A cleanup holds one of the two volumes: the other gets its job, answer 5.
  Group(p, 4, {volA, volB});
  DM_CLEANUP_S_SetCleanupHappening(1);
  DM_CLEANUP_S_SetCleanupChain(5, volA, 5);
  EXPECT_EQ(KZCLI_SNAP_CLEANUP, Run(0x1320, "JobID:6,PolicyID:5,Type:2").integer);
  const std::vector<JOB_RECORD_def*> active = Active();
  ASSERT_EQ(1u, active.size());
  EXPECT_EQ(volB, active[0]->dwVolumeSignature);
  EXPECT_EQ(static_cast<INT>(JOB_SUB_TYPE_FULL), active[0]->eSubType);  // no valid snapshot yet: a full
  EXPECT_EQ(1, Clogs("5512"));
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_RUNNING), p->dwState);
  // While the policy runs: 4, no more jobs.
  EXPECT_EQ(KZCLI_SNAP_RUNNING, Run(0x1320, "JobID:6,PolicyID:5,Type:1").integer);
  EXPECT_EQ(1u, Active().size());
  EXPECT_EQ(1, Run(0x802, "", 5).integer);
  EXPECT_EQ(3, Run(0x802, "", 77).integer);
  // One volume of an existing snapshot: refused while the policy runs, and
  // for a snapshot the history does not hold.
  Snap(31, {{"Volume ID", "abcdef"}});
  EXPECT_EQ(KZCLI_SNAP_RUNNING, Run(0x1321, "RunID:31,Type:2").integer);
  EXPECT_EQ(KZCLI_SNAP_RUNNING, Run(0x1321, "RunID:777,Type:2").integer);
  // A volume the server does not know: the job is refused, 2, and the
  // policy waits again.
  p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  EXPECT_EQ(KZCLI_SNAP_NOT_FOUND, Run(0x1321, "RunID:31,Type:2").integer);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), p->dwState);
  EXPECT_EQ(1u, Active().size());
}

TEST_F(RunCommands, SnapshotTexts) {
  char text[256];
  struct Case {
    int kind;
    DWORD last;
    const char* want;
  } cases[] = {{1, 9, "1a2b FULL |p"},
               {2, 0, "1a2b FULL |p"},
               {2, 9, "00001a2b INCREMENTAL JOB9  |p"},
               {8, 9, "DIFFERENTIAL JOB9  |p"}};
  for (const Case& c : cases) {
    ASSERT_EQ(1, KZCLI_BuildSnapshotText(text, sizeof text, c.kind, 0x1a2b, c.last, " |p"));
    EXPECT_STREQ(c.want, text);
  }
  EXPECT_EQ(0, KZCLI_BuildSnapshotText(text, sizeof text, 5, 0x1a2b, 9, " |p"));
}

TEST_F(RunCommands, RetentionChecksTheChainAndTheRight) {
  Policy(5, 6, MGR_JOB_TYPE_FULL);
  policies[0]->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  Snap(51);
  const DWORD posted = JOB_dwRetentionPolicyMessagesCounter.load();
  // An erase on a running chain: the record reply carries the status.
  const Reply busy = Run(0x524, "Retension Command: 2, 51", 0, "ActionType:0");
  EXPECT_FALSE(busy.isData);
  EXPECT_EQ(4, busy.integer);
  EXPECT_EQ(4, Run(0x524, "Retension Command: 5, 51").integer);
  // A "User" logon lists and asks, but erases nothing.
  JavaClientInfo* user = session.get();
  user->flMayConfigure = 0;
  for (const char* erase : {"Retension Command: 2, 51", "Retension Command: 3, 51", "Retension Command: 4, 51,52",
                            "Retension Command: 6, 51"}) {
    const Reply r = Run(0x524, erase, 0, "ActionType:0", "", user);
    EXPECT_EQ(0, r.integer) << erase;
  }
  EXPECT_EQ(4, Run(0x524, "Retension Command: 5, 51", 0, "", "", user).integer);
  EXPECT_EQ(posted, JOB_dwRetentionPolicyMessagesCounter.load());
  // A list with no jobs: the warning between at signs.
  const Reply empty = Run(0x524, "Retension Command: 0, 777", 0, "ActionType:0", "", user);
  ASSERT_TRUE(empty.isData);
  ASSERT_GE(empty.data.size(), 2u);
  EXPECT_EQ('@', empty.data.front());
  EXPECT_EQ('@', empty.data.back());
  EXPECT_EQ(0, Run(0x908).integer);
}

TEST_F(RunCommands, RestoreRefusals) {
  Snap(61, {{"Class user friendly name", "Signature 1a2b on host1 VolLetter C:"}});
  Snap(62, {{"backup integrity level", "Uncertain"}});
  Policy(5, 6, MGR_JOB_TYPE_FULL);
  const std::string longName(90, 'n');
  char sig[16];
  snprintf(sig, sizeof sig, "0x%08x", volB);
  struct Case {
    DWORD code;
    std::string s1, s2, s3;
    int message;
  } cases[] = {
      {0x901, "restore it all", "", "", 7100},
      {0x901, "RunId: 61, Signature: 0x1a2b | Computer: host1 | Cont[0]", "", "", 7101},  // nobody logged on
      {0x910, "Disk 61 to 0", "", "", 7113},
      {0x910, "Disk 61,62 to 1234ABCD", "", "", 7118},
      {0x910, "Disk 61,63 to 1234ABCD", "", "", 7117},
      {0x910, "Disk61,62to 1234ABCD", "", "", 7116},
      {0x910, "Disk 61 from 1234ABCD", "", "", 7116},
      {0x910, "Disk 61,62 to 1234ABCD", "", KZCLI_IGNORE_INCONSISTENCY, 7114},  // checked, then no logon
      {0x912, "SourceVolumeSignature: 0x00001a2b, DestinationVolumeSignature: " + std::string(sig) +
                  ", RestoreType: 0, Destination Computer: " + longName,
       "Policy5", "", 7105},
      {0x912, "SourceVolumeSignature: 0x00001a2b, DestinationVolumeSignature: " + std::string(sig) +
                  ", RestoreType: 0, Destination Computer: host1",
       "NoSuchPolicy", "", 7111},
      {0x912, "SourceVolumeSignature: 0x00001a2b, DestinationVolumeSignature: " + std::string(sig) +
                  ", RestoreType: 0, Destination Computer: host1",
       "Policy5", "", 7106},
      {0x912, "the last one", "Policy5", "", 7100},
  };
  for (const Case& c : cases) {
    const Reply r = Run(c.code, c.s1, 0, c.s2, c.s3);
    EXPECT_EQ(0, r.integer) << c.s1;
    EXPECT_EQ("QVS" + std::to_string(c.message), r.s3.substr(0, 7)) << c.s1 << " -> " << r.s3;
    if (c.message == 7118) {
      EXPECT_EQ("7118", r.s2);
    }
    if (c.message == 7111) {
      EXPECT_NE(std::string::npos, r.s3.find("NoSuchPolicy")) << r.s3;
    }
  }
  EXPECT_TRUE(Active().empty());
  // The snapshot's path in the advanced share, with its terminator.
  char server[64] = "";
  ASSERT_EQ(1, CIFS_S_GetServerName(server));
  char date[64] = "";
  DATE_CreateDateRestore(1000, date);
  const Reply path = Run(0x911, "RunId: 61");
  ASSERT_TRUE(path.isData);
  const std::string head = "\\\\" + std::string(server) + "\\advanced\\host1\\",
                    tail = "\\C_\\all_snapshots\\" + std::string(date) + std::string(1, '\0');
  ASSERT_GT(path.data.size(), head.size() + tail.size()) << path.data;
  EXPECT_EQ(head, path.data.substr(0, head.size()));
  EXPECT_EQ(tail, path.data.substr(path.data.size() - tail.size()));
  // An unknown run, or a text without one: one zero byte.
  for (const char* text : {"RunId: 778", "RunId: -3", "RunId: x", ""}) {
    const Reply none = Run(0x911, text);
    ASSERT_TRUE(none.isData) << text;
    EXPECT_EQ(std::string(1, '\0'), none.data) << text;
  }
}

TEST_F(RunCommands, ParsersRefuseWhatTheyCannotRead) {
  KZCLI_VOLUME_RESTORE_def v;
  ASSERT_EQ(1, KZCLI_ParseVolumeRestore("RunId: 7, Signature: 0xab, RestoreType: 2 | Computer: Viewable Storage | Cont[3]", &v));
  EXPECT_EQ(7, v.iRun);
  EXPECT_EQ(0xabu, v.dwSignature);
  EXPECT_EQ(2, v.iRestoreType);
  EXPECT_STREQ("Viewable_Storage", v.szComputer);
  EXPECT_EQ(3, v.iCont);
  ASSERT_EQ(1, KZCLI_ParseVolumeRestore("RunId: 7, Signature: 0xab | Computer: h | Cont[0]", &v));
  EXPECT_EQ(0, v.iRestoreType);
  EXPECT_EQ(0, KZCLI_ParseVolumeRestore("RunId: 7, Signature: 0xab | Computer: h", &v));
  const char* cursor = "5,7,x9";
  int id = 0;
  std::vector<int> ids;
  while (KZCLI_NextListedId(&cursor, &id)) ids.push_back(id);
  EXPECT_EQ((std::vector<int>{5, 7}), ids);
  DWORD disk = 0;
  const char* jobs = nullptr;
  size_t n = 0;
  ASSERT_EQ(1, KZCLI_ParseDiskRestore("Disk 1,2 to ff", &disk, &jobs, &n));
  EXPECT_EQ(0xffu, disk);
  EXPECT_EQ("1,2 ", std::string(jobs, n));
  EXPECT_EQ(0, KZCLI_ParseDiskRestore("Disk 1,2", &disk, &jobs, &n));
}

}  // namespace
