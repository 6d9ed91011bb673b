// The zombie-job watchdog on an injected clock (one 0x102 check per ten
// seconds), the dump switch and the restart in child processes, the debug
// error dump, and the diagnostics over hand-made snapshots: look-up tables,
// volume maps, sector dumps and the comparison of two snapshots.
#include "DataMoverFixture.h"

#include "datamover/DmUtil.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "manager/MgrConfLists.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>

using namespace datamover_test;

namespace {

std::atomic<LONGLONG> g_nowMs{1800000000000LL};
LONGLONG Now() { return g_nowMs.load(std::memory_order_relaxed); }

class Watchdog : public DataMoverTest {
 protected:
  void SetUp() override {
    DataMoverTest::SetUp();
    g_nowMs = 1800000000000LL;
    DATE_S_SetNowSource(Now);
    jobs_test::StartCustomerLog();
  }
  void TearDown() override {
    jobs_test::StopCustomerLog();
    for (JOB_RECORD_def* j : jobs) Release(j);
    DEBUG_S_FreeJobRecords(0);
    DF_S_DIFFERENTIAL_DEBUG = 0;
    JOB_flRetentionPolicyInProgress = 0;
    MGR_flResetAppliance = 0;
    DATE_S_SetNowSource(nullptr);
    DataMoverTest::TearDown();
  }
  // An active job of the kind and state; not resumed.
  JOB_RECORD_def* Job(DWORD id, DWORD state, DWORD type = JOB_TYPE_SNAPSHOT) {
    JOB_RECORD_def* j = Snapshot(id, state);
    j->eType = type;
    j->dwNextMegaBlock = 0;
    Activate(j);
    jobs.push_back(j);
    return j;
  }
  // Ten seconds later, one check.
  static void Tick() {
    g_nowMs += 10000;
    DM_MESSAGE_def m{};
    m.dwCommand = DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS;
    ASSERT_EQ(1, DM_Action(&m));
  }
  static bool AbortPosted(DWORD id) {
    for (const DM_POSTED_MESSAGE_def& m : Posted(DM_EXECUTION_JOB_JOB_ABORT))
      if (m.dwFirstWord == id) return true;
    return false;
  }
  static bool FinishPosted(const JOB_RECORD_def* j) {
    for (const DM_POSTED_MESSAGE_def& m : Posted(DM_EXECUTION_JOB_JOB_FINILIZE))
      if (m.psJob == j) return true;
    return false;
  }
  static bool HasEvent(JOB_RECORD_def* j, const std::string& text) {
    M_SemaphoreTake(JOB_hJobEventListsSemaphore);
    bool found = false;
    for (LIST_ENTRY* e = j->sEventsList.Flink; e != &j->sEventsList; e = e->Flink)
      found |= std::string(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText).find(text) != std::string::npos;
    M_SemaphoreGive(JOB_hJobEventListsSemaphore);
    return found;
  }
  std::vector<JOB_RECORD_def*> jobs;
};

TEST_F(Watchdog, TwoChecksInOneSecondDoOneAndRetentionSkipsTheCheck) {
  JOB_RECORD_def* j = Job(11, JOB_STATE_NEW);
  Tick();  // arms
  EXPECT_EQ(DM_ZOMBIE_ARMED, DM_S_GetLastCommand(j));
  Tick();
  EXPECT_EQ(1u, j->sDataMoverA.dwTimeOutTicks);
  // A second 0x102 in the same second does nothing.
  DM_MESSAGE_def m{};
  m.dwCommand = DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS;
  ASSERT_EQ(1, DM_Action(&m));
  EXPECT_EQ(1u, j->sDataMoverA.dwTimeOutTicks);
  // While the retention policy runs no job is looked at.
  JOB_flRetentionPolicyInProgress = 1;
  Tick();
  EXPECT_EQ(1u, j->sDataMoverA.dwTimeOutTicks);
  JOB_flRetentionPolicyInProgress = 0;
  Tick();
  EXPECT_EQ(2u, j->sDataMoverA.dwTimeOutTicks);
}

// A running job: the check that aborts it (counted from the check that
// armed it), or 0 for one that is never aborted within the checks run.
struct RunningCase {
  const char* name;
  DWORD type;
  DWORD blockEveryTicks;  // 0: no block ever
  DWORD pending;
  INT scriptsTimeout;     // of the job's policy, -1 without a policy
  DWORD nextMegablock;    // non-zero: a resumed job
  int checks;
  int abortedAt;
};

TEST_F(Watchdog, RunningJobsAreAbortedWith7023WhenTheyObtainNoBlockForTheirLimit) {
  const RunningCase cases[] = {
      {"a block every 9 minutes", JOB_TYPE_SNAPSHOT, 54, DM_PENDING_NONE, -1, 0, 400, 0},
      {"no block for 20 minutes", JOB_TYPE_SNAPSHOT, 0, DM_PENDING_NONE, -1, 0, 130, 120},
      {"a catalog job gets 60 minutes", JOB_TYPE_CATALOG, 0, DM_PENDING_NONE, -1, 0, 370, 360},
      {"start of copy-on-write awaited, 600 s scripts", JOB_TYPE_SNAPSHOT, 0, DM_PENDING_START_COW, 600, 0, 190, 180},
      {"scripts time-out only while the start is awaited", JOB_TYPE_SNAPSHOT, 0, DM_PENDING_NONE, 600, 0, 130, 120},
      {"a resumed job gets the activity time-out", JOB_TYPE_SNAPSHOT, 0, DM_PENDING_NONE, -1, 7, 70, 60},
  };
  DWORD id = 100;
  for (const RunningCase& c : cases) {
    SCOPED_TRACE(c.name);
    DM_S_ClearPostedMessages();
    JOB_RECORD_def* j = Job(++id, JOB_STATE_RUNNING, c.type);
    std::unique_ptr<MGR_ACTION_ITEM_def> policy;
    if (c.scriptsTimeout >= 0) {
      policy = std::make_unique<MGR_ACTION_ITEM_def>();
      policy->iScriptsTimeout = c.scriptsTimeout;
      j->psPolicy = policy.get();
    }
    j->sDataMoverA.dwPendingOperation = c.pending;
    j->dwNextMegaBlock = c.nextMegablock;
    j->dwTotalNumberOfBlocksRead = 0x1FFFF;  // only the low 16 bits are compared
    int abortedAt = 0;
    for (int check = 0; check <= c.checks && !abortedAt; ++check) {
      if (c.blockEveryTicks && check && check % c.blockEveryTicks == 0) ++j->dwTotalNumberOfBlocksRead;
      Tick();
      if (AbortPosted(id)) abortedAt = check;
    }
    EXPECT_EQ(c.abortedAt, abortedAt);
    if (c.abortedAt) {
      EXPECT_TRUE(HasEvent(j, "QVS7023E"));
      EXPECT_EQ(0u, DM_S_GetLastCommand(j));  // disarmed
    }
    j->psPolicy = nullptr;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    JOB_S_RemoveJobFromQueues(j);  // out of the later cases' walks
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  // Without the switch file an abort writes no dump.
  EXPECT_FALSE(std::filesystem::exists(data + "/" + CRASH_RECORD_FILE_NAME));
}

TEST_F(Watchdog, AnyMessageOfTheJobResetsItsWatch) {
  JOB_RECORD_def* j = Job(21, JOB_STATE_RUNNING);
  for (int i = 0; i <= 100; ++i) Tick();
  EXPECT_EQ(100u, j->sDataMoverA.dwTimeOutTicks);
  DM_S_PingJob(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK);  // a message that made no progress
  Tick();  // re-armed with no ticks
  EXPECT_EQ(0u, j->sDataMoverA.dwTimeOutTicks);
  for (int i = 0; i < 119; ++i) Tick();
  EXPECT_FALSE(AbortPosted(21));
  Tick();
  EXPECT_TRUE(AbortPosted(21));
}

TEST_F(Watchdog, PausedAndConsolidationJobsAreNeverTimed) {
  JOB_RECORD_def* paused = Job(31, JOB_STATE_RUNNING);
  paused->sDataMoverA.dwPendingOperation = DM_PENDING_CONSOLIDATION_PAUSED;
  JOB_RECORD_def* mirror = Job(32, JOB_STATE_RUNNING);
  mirror->sDataMoverA.dwPendingOperation = DM_PENDING_MIRROR;
  JOB_RECORD_def* consolidation = Job(33, JOB_STATE_NEW);
  consolidation->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
  for (int i = 0; i < 400; ++i) Tick();
  for (JOB_RECORD_def* j : {paused, mirror, consolidation}) {
    EXPECT_EQ(0u, DM_S_GetLastCommand(j));
    EXPECT_EQ(0u, j->sDataMoverA.dwTimeOutTicks);
  }
  EXPECT_TRUE(DM_S_GetPostedMessages().empty());
}

TEST_F(Watchdog, StuckJobsAreFinalisedAsFailed) {
  // An aborting job on the sixth check after it was armed.
  JOB_RECORD_def* aborting = Job(41, JOB_STATE_ABORTING);
  Tick();  // arms
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_FALSE(FinishPosted(aborting));
  Tick();
  EXPECT_TRUE(FinishPosted(aborting));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_FAILED), Ld(aborting->eState));
  EXPECT_TRUE(TraceHas("Aborting job [41] is about to be finilized (1 min)"));

  // New and completed jobs after (activity 10 + quiesce 20 minutes) x 6 checks.
  DM_S_ClearPostedMessages();
  JOB_RECORD_def* fresh = Job(42, JOB_STATE_NEW);
  JOB_RECORD_def* done = Job(43, JOB_STATE_COMPLETED);
  Tick();  // arms both (the failed one is armed again)
  for (int i = 0; i < 179; ++i) Tick();
  EXPECT_FALSE(FinishPosted(fresh));
  Tick();
  EXPECT_TRUE(FinishPosted(fresh));
  EXPECT_TRUE(FinishPosted(done));
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_FAILED), Ld(fresh->eState));
  EXPECT_TRUE(TraceHas("Initializing/Completed job [42] is about to be finilized (30 min)"));
}

TEST_F(Watchdog, ADifferentialDebugDumpListsTheBlocksWithoutANormalHistory) {
  DF_S_DIFFERENTIAL_DEBUG = 1;
  JOB_RECORD_def* j = Job(51, JOB_STATE_RUNNING);
  DEBUG_S_GetJobBlockRecord(51, 0, 5)->dwReads = 1;             // read, never written
  DEBUG_JOB_BLOCK_RECORD_def* normal = DEBUG_S_GetJobBlockRecord(51, 2, 6);
  normal->dwReads = normal->dwWrites = 1;                       // a normal history
  DEBUG_S_GetJobBlockRecord(51, 3, 7)->dwCowNew = 1;            // new data without old
  EXPECT_EQ(nullptr, DEBUG_S_GetJobBlockRecord(51, 0, FSI_BLOCKS_IN_MEGABLOCK));
  EXPECT_EQ(2, DEBUG_FillJobErrorBuf(j));
  Tick();  // arms
  Tick();  // no block: the dump
  EXPECT_TRUE(TraceHas("***** DUMP ERRORS IN (JOB 51)... *****"));
  EXPECT_TRUE(TraceHas("0.5: read=1,write=0,cowNew=0,cowOld=0,status=0"));
  EXPECT_TRUE(TraceHas("3.7: read=0,write=0,cowNew=1,cowOld=0,status=0"));
  EXPECT_FALSE(TraceHas("2.6: read="));
  // Off: no records are kept.
  DF_S_DIFFERENTIAL_DEBUG = 0;
  EXPECT_EQ(nullptr, DEBUG_S_GetJobBlockRecord(51, 0, 5));
}

// Runs a case of WatchdogChild in a process of its own; its exit status.
int RunChild(const std::string& name) {
  const std::string cmd = "QV_WATCHDOG_CHILD=1 /proc/" + std::to_string(getpid()) +
                          "/exe --gtest_filter=WatchdogChild." + name + " >/dev/null 2>&1";
  const int status = system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The cases that end in a restart, each run by a test below in a process of
// its own, with "tDM" running.
class WatchdogChild : public Watchdog {
 protected:
  static bool Wanted() { return getenv("QV_WATCHDOG_CHILD") != nullptr; }
  // One check, ten seconds later, on "tDM"; true once the restart flag is up.
  static bool CheckRaisesTheRestartFlag() {
    g_nowMs += 10000;
    BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
    return DM_S_Init() == 1 && DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, payload, 0) == 1 &&
           jobs_test::Eventually([] { return MGR_flResetAppliance.load() == 1; });
  }
};

TEST_F(WatchdogChild, BitmapTimeout) {
  if (!Wanted()) GTEST_SKIP() << "run by BitmapsSentLongAgoWithoutActivationRestartTheServer";
  JOB_RECORD_def* j = Job(61, JOB_STATE_RUNNING);
  j->dwBitmapSentTime = static_cast<DWORD>(Now() / 1000) + 10 - 1801;
  ASSERT_TRUE(CheckRaisesTheRestartFlag());
  EXPECT_EQ(1, jobs_test::CustomerLogCount("7543"));
  EXPECT_TRUE(TraceHas("Job [61], timeout elapsed while sending bitmap, restarting the server"));
  DM_S_Stop();  // ends the check's wait for the restart
}

TEST_F(Watchdog, BitmapsSentLongAgoWithoutActivationRestartTheServer) {
  JOB_RECORD_def* j = Job(61, JOB_STATE_RUNNING);
  j->dwBitmapSentTime = static_cast<DWORD>(Now() / 1000) + 10 - 1800;  // 1,800 seconds at the check: not yet
  Tick();
  EXPECT_EQ(0u, MGR_flResetAppliance.load());
  EXPECT_EQ(0, jobs_test::CustomerLogCount("7543"));
  EXPECT_EQ(0, RunChild("BitmapTimeout"));
}

TEST_F(WatchdogChild, DumpOnTimeout) {
  if (!Wanted()) GTEST_SKIP() << "run by WithTheSwitchFileATimedOutJobWritesADumpAndRestartsInstead";
  JOB_RECORD_def* j = Job(71, JOB_STATE_RUNNING);
  WriteWholeFile(data + "/" + DM_DUMP_ON_TIMEOUT_FILE_NAME, "");
  // Armed 119 checks ago without a block since.
  j->sDataMoverA.dwLastCommand = DM_ZOMBIE_ARMED;
  j->sDataMoverA.dwTimeOutTicks = 119;
  ASSERT_TRUE(CheckRaisesTheRestartFlag());
  EXPECT_TRUE(std::filesystem::exists(data + "/" + CRASH_RECORD_FILE_NAME));
  EXPECT_FALSE(HasEvent(j, "QVS7023E"));  // parked before the abort
  DM_S_Stop();  // ends the park
}

TEST_F(Watchdog, WithTheSwitchFileATimedOutJobWritesADumpAndRestartsInstead) {
  EXPECT_EQ(0, RunChild("DumpOnTimeout"));
  // Without the file nothing happens, and the check never makes the file.
  EXPECT_EQ(0, DM_CheckIfNeedToDumpWhenJobTimesOutAndDump());
  EXPECT_FALSE(std::filesystem::exists(data + "/" + DM_DUMP_ON_TIMEOUT_FILE_NAME));
  EXPECT_FALSE(std::filesystem::exists(data + "/" + CRASH_RECORD_FILE_NAME));
}

// ------------------------------------------------------------ diagnostics

class Diagnostics : public DataMoverTest {
 protected:
  // A finished RAW snapshot of the blocks 0 to blocks - 1, sector s of the
  // volume holding the pattern of s, with the listed sectors changed.
  // With a set extra block the snapshot also holds that block, after a gap.
  void MakeSnapshot(DWORD dwJob, DWORD dwBlocks, const std::vector<DWORD>& changed = {}, DWORD dwExtraBlock = 0) {
    std::vector<QWORD> held;
    for (DWORD b = 0; b < dwBlocks; ++b) held.push_back(b);
    if (dwExtraBlock) held.push_back(dwExtraBlock);
    Holds(dwJob, held);
    if (dwExtraBlock) dwBlocks = dwExtraBlock + 1;
    std::filesystem::create_directories(JobFile(dwJob, ""));
    std::string bytes(static_cast<size_t>(dwBlocks) * kBlock, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('A' + (i / 512 + i) % 26);
    for (DWORD s : changed) bytes[static_cast<size_t>(s) * 512 + 17] ^= 0x5A;
    WriteWholeFile(JobFile(dwJob, "MBLK0000.DAT"), bytes);
    SnapshotRecord(dwJob, VMDB_VOLUME_TYPE_RAW, static_cast<QWORD>(dwBlocks) * 32);
  }
  static DWORD References(DWORD dwJob) {
    for (LIST_ENTRY* l = FSI_sVolumeMappingCacheListEntry.Flink; l != &FSI_sVolumeMappingCacheListEntry;
         l = l->Flink) {
      auto* e = CONTAINING_RECORD(l, FSI_VOLUME_MAPPING_CACHE_ENTRY_def, sLink);
      if (e->dwJobID == dwJob) return e->dwReferenceCount;
    }
    return 0xFFFFFFFFu;
  }
  std::string Report(int a, int b) {
    return ReadWholeFile(data + "/comparisonJob" + std::to_string(a) + "ToJob" + std::to_string(b) + ".txt");
  }
};

TEST_F(Diagnostics, TwoEqualSnapshotsCompareAsSucceeded) {
  MakeSnapshot(201, 40);
  MakeSnapshot(202, 40);
  EXPECT_EQ(1, DM_SNAPSHOT_JOB_Compare("JOB201,JOB202"));
  const std::string report = Report(201, 202);
  EXPECT_NE(std::string::npos, report.find("COMPARISON of jobs 201 and 202 Started\n"));
  EXPECT_NE(std::string::npos, report.find("[0] Sectors are diffrent out of [1280] sectors\n"));
  EXPECT_NE(std::string::npos, report.find("COMPARISON of jobs 201 and 202 succeeded\n"));
  EXPECT_EQ(0u, References(201));  // both borrowed and given back
  EXPECT_EQ(0u, References(202));
}

TEST_F(Diagnostics, TenChangedSectorsAreListedAndTheComparisonFails) {
  const std::vector<DWORD> changed = {0, 31, 32, 100, 511, 512, 700, 1001, 1200, 1279};
  MakeSnapshot(211, 40);
  MakeSnapshot(212, 40, changed);
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Compare("JOB211,JOB212"));
  const std::string report = Report(211, 212);
  int listed = 0;
  for (size_t at = report.find(" is different \n"); at != std::string::npos; at = report.find(" is different \n", at + 1))
    ++listed;
  EXPECT_EQ(10, listed);
  for (DWORD s : changed) {
    EXPECT_NE(std::string::npos, report.find("Sector " + std::to_string(s) + " is different \n")) << s;
    EXPECT_NE(std::string::npos, report.find("Sector " + std::to_string(s) + " in Job 212\n")) << s;
  }
  EXPECT_NE(std::string::npos, report.find("[10] Sectors are diffrent out of [1280] sectors\n"));
  EXPECT_NE(std::string::npos, report.find("COMPARISON of jobs 211 and 212 failed\n"));
  EXPECT_EQ(0u, References(211));
}

TEST_F(Diagnostics, SnapshotsOfDifferentRunsOrWrongNamesFail) {
  MakeSnapshot(221, 40);
  MakeSnapshot(222, 41);  // one block more
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Compare("JOB221,JOB222"));
  EXPECT_NE(std::string::npos, Report(221, 222).find("COMPARISON of jobs 221 and 222 failed\n"));
  // The second holds a block after the first one's last run.
  MakeSnapshot(223, 40, {}, 60);
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Compare("JOB221,JOB223"));
  EXPECT_NE(std::string::npos, Report(221, 223).find("COMPARISON of jobs 221 and 223 failed\n"));
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Compare("JOB0,JOB222"));
  EXPECT_NE(std::string::npos, Report(0, 222).find("Sorry, wrong JOB numbers \n"));
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_Compare("JOB221,JOB999"));  // not a snapshot
  EXPECT_EQ(0u, References(221));
}

TEST_F(Diagnostics, PrintsOfACachedSnapshotBorrowAndGiveBackItsVolume) {
  MakeSnapshot(231, 3);
  EXPECT_EQ(1, DM_SHOW_VolumeMappingInformation(231));
  EXPECT_TRUE(TraceHas("MegaBlock [0] has [3] valid blocks, counted [3], on this job [3]"));
  EXPECT_TRUE(TraceHas("There are [3] valid blocks in the volume mapping, counted [3], belong to this job [3]"));
  EXPECT_EQ(0u, References(231));

  EXPECT_EQ(1, DM_SNAPSHOT_JOB_DumpSectors(231, 33, 1));
  EXPECT_TRUE(TraceHas("Dumping information of sector [33] from job [231]"));
  // The first line: offset, the 16 bytes in hexadecimal and as characters.
  std::string hex, text;
  for (size_t i = 33 * 512; i < 33 * 512 + 16; ++i) {
    const char c = static_cast<char>('A' + (i / 512 + i) % 26);
    char h[4];
    snprintf(h, sizeof h, "%02X ", static_cast<unsigned>(c));
    hex += h;
    text += c;
  }
  EXPECT_TRUE(TraceHas("000 " + hex + " [" + text + "]")) << hex;
  EXPECT_EQ(0u, References(231));

  EXPECT_EQ(1, DM_SHOW_JobMegaBlockLUT(231, 0));
  EXPECT_TRUE(TraceHas("There are [3] valid blocks in the LUT"));
  EXPECT_TRUE(TraceHas("002 Block [2] is from JOB [231] in offset [64]"));

  EXPECT_EQ(0, DM_SHOW_VolumeMappingInformation(239));
  EXPECT_TRUE(TraceHas("Sorry can't find JOB [239] in cahce"));
  EXPECT_EQ(0, DM_SNAPSHOT_JOB_DumpSectors(239, 0, 1));
}

TEST_F(Diagnostics, AnActiveJobsVolumeMapIsPrintedFromTheJob) {
  MakeSnapshot(241, 2);
  JOB_RECORD_def* j = Snapshot(241, JOB_STATE_RUNNING);
  FSI_VOLUME_MAP_def map{};
  map.dwBlockMapJobID = 241;
  map.dwNumberOfValidBlocks = 2;
  j->psVolumeMap = &map;
  Activate(j);
  EXPECT_EQ(1, DM_SHOW_VolumeMappingInformation(241));
  EXPECT_TRUE(TraceHas("Got volume mapping from active JOB [241]"));
  EXPECT_EQ(0xFFFFFFFFu, References(241));  // the cache was not asked
  j->psVolumeMap = nullptr;
  Release(j);
}

}  // namespace
