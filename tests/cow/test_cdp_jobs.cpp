// Continuous jobs: stops of each kind, their persisted properties, a running
// history record read back after a restart, the failed-snapshot update and
// the pieces of the time-line.
#include "cow/CdpFixture.h"
#include "cow/Csm.h"
#include "foundation/TableIndex.h"
#include "jobs/JobIndex.h"
#include "manager/MgrCyclic.h"

#include <cstring>
#include <filesystem>

namespace {

using cdp_test::CdpJobTest;

struct StopCase {
  const char* name;
  std::vector<std::pair<DWORD, DWORD>> stops;  // (kind, end time)
  const char *state, *kind, *end;
};

TEST_F(CdpJobTest, StopsLowerTheEndTimeAndAStopByTheUserIsFinal) {
  const StopCase cases[] = {
      {"normal then abort", {{1, 1000}, {2, 900}}, "2", "2", "0000000900"},
      {"abort then normal", {{2, 900}, {1, 1000}}, "3", "1", "0000000900"},
      {"user then others", {{3, 1200}, {1, 1000}, {2, 900}}, "4", "3", "0000001200"},
      {"unknown kind is an abort", {{7, 950}}, "2", "2", "0000000950"},
  };
  DWORD job = 100;
  for (const StopCase& c : cases) {
    ++job;
    ASSERT_EQ(1, CONT_JOB_S_Add(job, 500, 5, 0x1a2b)) << c.name;
    EXPECT_EQ("1", Value(job, "Cont state"));
    EXPECT_EQ("0000000500", Value(job, "Cont start time"));
    for (const auto& s : c.stops) EXPECT_EQ(1, CONT_JOB_S_Stop(job, s.first, s.second)) << c.name;
    EXPECT_EQ(c.state, Value(job, "Cont state")) << c.name;
    EXPECT_EQ(c.kind, Value(job, "Continuous snapshot")) << c.name;
    EXPECT_EQ(c.end, Value(job, "Cont end time")) << c.name;
    CONT_JOB_def live;
    ASSERT_EQ(1, CONT_JOB_S_GetContinuousJobClone(job, &live, 1)) << "still in the in-progress file: stays listed";
  }
  EXPECT_EQ(0, CONT_JOB_S_Stop(999, 1, 1));
  // In the history, a stop (not by the user) ends its life in the list.
  ASSERT_EQ(1, CONT_JOB_S_Add(120, 500, 5, 0x1a2b));
  ASSERT_EQ(1, CONT_JOB_S_SetInHistory(120));
  ASSERT_EQ(1, CONT_JOB_S_Stop(120, 1, 800));
  EXPECT_EQ(nullptr, CONT_JOB_S_GetContinuousJob(120, 1));
  EXPECT_EQ("3", history.Get(120, "Cont state"));
  EXPECT_EQ("0000000800", history.Get(120, "Cont end time"));
}

TEST_F(CdpJobTest, ARunningHistoryRecordOfAJobNotLiveReadsBackAbortedAtItsLastOperation) {
  ASSERT_EQ(1, history.Record(130, {{"Continuous snapshot", "1"}, {"Cont state", "1"}, {"Cont start time", "1000"}}));
  WritePair(130, 0, {{2 * 7500, 4}});  // the last write 7.5 s after the start
  CONT_BROWSING_INFO_def b{};
  b.dwEndTime = CONT_JOB_BROWSE_ASK;
  ASSERT_EQ(1, CONT_JOB_S_GetJOBBrowseInfoFromFileByID(130, CONT_JOB_FROM_HISTORY, &b, 1));
  EXPECT_EQ(2, b.iState);
  EXPECT_EQ(1007u, b.dwEndTime);
  EXPECT_EQ("2", history.Get(130, "Cont state"));
  EXPECT_EQ("1007", history.Get(130, "Cont end time"));
  // Without data the end is at least a second after the start.
  ASSERT_EQ(1, history.Record(131, {{"Continuous snapshot", "1"}, {"Cont state", "1"}, {"Cont start time", "1000"}}));
  b = {};
  ASSERT_EQ(1, CONT_JOB_S_GetJOBBrowseInfoFromFileByID(131, CONT_JOB_FROM_HISTORY, &b, 1));
  EXPECT_EQ(1001u, b.dwLastOperationTime);
  // No continuous property: not a continuous job.
  ASSERT_EQ(1, history.Record(132, {{"Cont state", "1"}}));
  EXPECT_EQ(0, CONT_JOB_S_GetJOBBrowseInfoFromFileByID(132, CONT_JOB_FROM_HISTORY, &b, 1));
}

TEST_F(CdpJobTest, AFailedSnapshotMarksItsJobFiveAndACompletedPreviousOneAborted) {
  // Live: the aborted job and its completed predecessor.
  ASSERT_EQ(1, CONT_JOB_S_Add(140, 500, 5, 0x1a2b));
  ASSERT_EQ(1, CONT_JOB_S_Stop(140, 1, 600));
  ASSERT_EQ(1, CONT_JOB_S_Add(141, 600, 5, 0x1a2b));
  ASSERT_EQ(1, CONT_JOB_S_UpdateCDPStatesAfterAbortJob(141, 140));
  EXPECT_EQ("5", Value(141, "Cont state"));
  EXPECT_EQ("2", Value(141, "Continuous snapshot"));
  EXPECT_EQ("2", Value(140, "Cont state"));
  EXPECT_EQ("2", Value(140, "Continuous snapshot"));
  // An abort stop leaves state 5 in place.
  ASSERT_EQ(1, CONT_JOB_S_Stop(141, 2, 700));
  EXPECT_EQ("5", Value(141, "Cont state"));
  // Not live (as after a restart): the history records change.
  ASSERT_EQ(1, history.Record(150, {{"Continuous snapshot", "1"}, {"Cont state", "3"}}));
  ASSERT_EQ(1, history.Record(151, {{"Continuous snapshot", "1"}, {"Cont state", "1"}}));
  ASSERT_EQ(1, CONT_JOB_S_UpdateCDPStatesAfterAbortJob(151, 150));
  EXPECT_EQ("5", history.Get(151, "Cont state"));
  EXPECT_EQ("2", history.Get(151, "Continuous snapshot"));
  EXPECT_EQ("2", history.Get(150, "Cont state"));
  EXPECT_EQ("2", history.Get(150, "Continuous snapshot"));
}

TEST_F(CdpJobTest, TheFirstRecordStopsOnlyOlderRunningJobsOfItsPolicyAndVolume) {
  ASSERT_EQ(1, CONT_JOB_S_Add(160, 100, 5, 0x1a2b));
  ASSERT_EQ(1, CONT_JOB_S_Add(161, 100, 6, 0x1a2b));  // another policy
  ASSERT_EQ(1, CONT_JOB_S_Add(162, 100, 5, 0x9999));  // another volume
  ASSERT_EQ(1, CONT_JOB_S_Add(164, 100, 5, 0x1a2b));  // newer
  ASSERT_EQ(1, CONT_JOB_S_Add(163, 200, 5, 0x1a2b));
  ASSERT_EQ(1, CONT_JOB_S_StopOldRunningJobs(163));
  EXPECT_EQ("3", Value(160, "Cont state"));
  for (DWORD j : {161u, 162u, 163u, 164u}) EXPECT_EQ("1", Value(j, "Cont state")) << j;
  EXPECT_EQ(0, CONT_JOB_S_StopOldRunningJobs(999));
}

TEST_F(CdpJobTest, EventEntriesAndLabelsAreCleanedAndBuffersComeFromTheirSizeClass) {
  const std::string e = CONT_JOB_FormatEventEntry(4, 86400, "My App", "a|b [x]");
  EXPECT_EQ(" [86400|Event:Info:From(My_App)a_b_(x)|(Fri_Jan__2_00:00:00_1970)From(My_App)a_b_(x)]", e);
  EXPECT_NE(std::string::npos, CONT_JOB_FormatEventEntry(99, 0, "", "").find("Event:Unknown:"));
  EXPECT_LE(CONT_JOB_FormatEventEntry(1, 0, std::string(2000, 's').c_str(), "m").size(), 512u);
  char t[] = "a b\tc|d";
  EXPECT_EQ(1, CONT_JOB_ReplaceChar(t, " \t|", '_'));
  EXPECT_STREQ("a_b_c_d", t);
  EXPECT_EQ(0, CONT_JOB_ReplaceChar(nullptr, "x", '_'));

  struct { DWORD size, counted; } classes[] = {{1, 8272}, {8272, 8272}, {8273, 24800}, {74384, 74384}, {74385, 74385}};
  for (const auto& c : classes) {
    const QWORD before = CSM_S_GetTotalAllocated();
    BYTE* b = CSM_S_AllocBuffer(c.size);
    ASSERT_NE(nullptr, b);
    memset(b, 0x5a, c.size);  // the whole request is usable
    EXPECT_EQ(before + c.counted, CSM_S_GetTotalAllocated()) << c.size;
    EXPECT_EQ(1, CSM_S_FreeBuffer(b, c.size));
    EXPECT_EQ(before, CSM_S_GetTotalAllocated());
  }
  EXPECT_EQ(0, CSM_S_FreeBuffer(nullptr, 10));
}

// A host's "Application" log is its file in the data folder, read newest
// first; lines that do not parse and host names that are no plain file
// name give nothing.
TEST_F(CdpJobTest, AHostsEventLogIsReadNewestFirstWithinTheStretch) {
  std::filesystem::create_directories(std::string(szFilesPath) + "/eventlogs");
  WriteWholeFile(std::string(szFilesPath) + "/eventlogs/host1.tsv",
                 "4\t1000\tMy App\tfirst\n"
                 "x\t1200\tBad\tnot a type\n"
                 "2\t1500\tDisk\ta|b [x]\n" +
                     std::string(5000, 'L') + "\n" +
                     "1\t2500\tLate\tafter the stretch\n");
  WriteWholeFile(std::string(szFilesPath) + "/host1.tsv", "4\t1000\tOutside\tthe folder\n");
  struct Case {
    const char* host;
    std::string expected;
  } cases[] = {
      {"host1", CONT_JOB_FormatEventEntry(2, 1500, "Disk", "a|b [x]") +
                    CONT_JOB_FormatEventEntry(4, 1000, "My App", "first")},
      {"host2", ""},
      {"../host1", ""},
      {"..", ""},
  };
  for (const Case& c : cases) {
    char out[4096] = "";
    DWORD used = 0;
    EXPECT_EQ(1, CONT_JOB_ReadEventLogEntries(c.host, 900, 2000, out, sizeof out, &used, 0)) << c.host;
    EXPECT_EQ(c.expected, std::string(out, used)) << c.host;
  }
}

}  // namespace

namespace {

class CdpChainTest : public CdpJobTest {
 public:
  void TearDown() override {
    if (HasFailure())
      for (const std::string& l : TraceLines())
        if (l.find("CONT_JOB") != std::string::npos) printf("%s\n", l.c_str());
    CdpJobTest::TearDown();
  }
  // A completed continuous snapshot of policy 5 on volume 0x1a2b in the
  // history and the indexed job table.
  void ContinuousSnapshot(DWORD id, const char* state, DWORD start, DWORD end, const char* kind = "1") {
  ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                      {"Sub-Type", "1"},
                                      {"State", "67"},
                                      {"Volume ID", "1a2b"},
                                      {"MGR Action Item ID", "5"},
                                      {"Start time", std::to_string(start)},
                                      {"Class user friendly name", "Signature 1a2b on host1 VolLetter /data"},
                                      {"Continuous snapshot", kind},
                                      {"Cont state", state},
                                      {"Cont start time", std::to_string(start)},
                                      {"Cont end time", std::to_string(end)}}));
  ASSERT_EQ(1, JOB_S_UpdateJobInIndex(id, JOB_BROWSE_INFO_FROM_HISTORY, 1, 0));
  ASSERT_EQ(1, TBLINDX_S_SortIndexes(JOB_sIndexedTableOfSnapShots));
  }
};

TEST_F(CdpChainTest, TheTimeLineListsUsableStretchesAndAPointInAFailedSnapshotsJobReplaysTheOneBefore) {
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(200, "3", 1000, 2000));
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(201, "3", 1500, 3000));
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(202, "5", 3000, 4000, "2"));
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(203, "2", 4000, 5000, "2"));  // after a 5: not listed
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(204, "3", 5000, 0));           // no end: not listed
  MGR_flDoNotAddEventsToJavaLayout = 1;  // the flag file: no events, no script
  char text[2048];
  DWORD length = sizeof text;
  ASSERT_EQ(1, CONT_JOB_S_BuildJavaInformation(201, text, &length));
  const std::string s(text);
  EXPECT_EQ(0u, s.find("JOB200 Start[1000] End[2000] [Consistency_point|Snapshot_consistency_point]\n"
                       "JOB201 Start[2000] End[3000] [Consistency_point|Snapshot_consistency_point]\n"
                       "JOB202 Start[3000] End[4000] [Consistency_point|Snapshot_consistency_point_(Aborted)]\n"
                       "Time["))
      << s;
  EXPECT_EQ(s.size(), length);
  // Too small a buffer: the text ends before the line that does not fit.
  length = 100;
  ASSERT_EQ(1, CONT_JOB_S_BuildJavaInformation(201, text, &length));
  EXPECT_EQ("JOB200 Start[1000] End[2000] [Consistency_point|Snapshot_consistency_point]\n", std::string(text));
  length = sizeof text;
  EXPECT_EQ(0, CONT_JOB_S_BuildJavaInformation(999, text, &length));
  EXPECT_EQ(0u, length);

  struct { DWORD point, job, delta, next, nextDelta; } cases[] = {
      {2500, 201, 1000, 0, 0},      // in 201 (200 ended before)
      {3500, 201, 2000, 202, 500},  // in the failed snapshot's job: 201 first, then 202
      {9000, 203, 5000, 0, 0},      // after every job: the one that starts before and ends last
  };
  for (const auto& c : cases) {
    CONT_RESTORE_INFO_def info{};
    ASSERT_EQ(1, CONT_JOB_GetRestoreInformation(200, c.point, &info)) << c.point;
    EXPECT_EQ(c.job, info.dwJobToRestore) << c.point;
    EXPECT_EQ(c.delta, info.dwDeltaInJob) << c.point;
    EXPECT_EQ(c.next, info.dwNextJobToRestore) << c.point;
    EXPECT_EQ(c.nextDelta, info.dwDeltaInNextJob) << c.point;
  }
  CONT_RESTORE_INFO_def info{};
  EXPECT_EQ(0, CONT_JOB_GetRestoreInformation(200, 500, &info));  // before every job
}

TEST_F(CdpChainTest, StartUpRepairEndsUnfinishedJobsAtTheirLastWriteAndMakesJobsWithoutDataPlain) {
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(210, "1", 1000, 0));
  WritePair(210, 0, {{2 * 4000, 7}});
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(211, "1", 1000, 0));  // no data
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(212, "3", 1000, 1500));  // ended: unchanged
  WritePair(212, 0, {{2 * 400, 7}});
  ASSERT_NO_FATAL_FAILURE(ContinuousSnapshot(213, "3", 1000, 1500));  // a damaged second pair
  WritePair(213, 0, {{2 * 300, 7}});
  WriteFile(213, 1, true, Control({{2 * 900, 8}}));
  ASSERT_EQ(1, SCS_fixContSnapshotsInHistory());
  EXPECT_EQ("2", history.Get(210, "Cont state"));
  EXPECT_EQ("2", history.Get(210, "Continuous snapshot"));
  EXPECT_EQ("0000001004", history.Get(210, "Cont end time"));
  EXPECT_EQ("1", history.Get(210, "Cont size in sectors"));
  EXPECT_EQ("", history.Get(211, "Continuous snapshot"));
  EXPECT_EQ("3", history.Get(212, "Cont state"));
  EXPECT_EQ("1500", history.Get(212, "Cont end time"));
  EXPECT_EQ("2", history.Get(213, "Cont state"));  // truncated: aborted at its last kept write
  EXPECT_EQ("0000001001", history.Get(213, "Cont end time"));  // 0.3 s in: a second after the start
  EXPECT_TRUE(Exists(213, 1, true, ".old"));
}

}  // namespace
