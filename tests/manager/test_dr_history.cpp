// Disaster-recovery chain histories and the report: the history file written
// and read back (a file cut inside a line keeps the lines before it), the
// failure and success bookkeeping, removed policies and their retention, the
// report figures from the programs' statistics file, the failing-chain text
// and the size and ratio texts. On an injected clock.
#include "manager/DrReport.h"

#include "foundation/Date.h"
#include "platform/mlWin.h"
#include "service/GeneralConf.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

namespace {

// The injected clock, read by the trace log's thread too.
std::atomic<LONGLONG> g_now{0};
// Gives the time in milliseconds, as the callers that set it from seconds multiply by 1000.
// Relaxed order is enough because the value stands alone and no other data is published with it.
LONGLONG Now() { return g_now.load(std::memory_order_relaxed); }

// Each row has seven fields in this order, with the volume signature in hexadecimal with 0x and
// the rest in decimal; a time of 0 means that the event has not happened.
const char kHeader[] =
    "Action Item ID,Volume Signature,Time of Last Start,Number of Last Failures,Time of Last Failure,"
    "Time of Last Success,Time of Policy Removal\n";

// Drives the history bookkeeping without running a program: a test sets the shared run state, ends
// chains through EndChain and compares the whole history file.
class DrHistoryTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    g_now = 1700000000000LL;
    DATE_S_SetNowSource(Now);
    ASSERT_EQ(1, DRMGR_S_InitHistories());
    // The report data and the run state are globals that outlive a test, so both are reset before
    // each one.
    DRMGR_ClearReportDataStruct(&DRMGR_sDRReportData);
    DRMGR_sRunState = {};
    VOK_CONF_sStaticConfiguration.dwDRRemovedPolicyRetentionTime = DRMGR_REMOVED_POLICY_RETENTION_DAYS;
  }
  void TearDown() override {
    DRMGR_ClearReportDataStruct(&DRMGR_sDRReportData);
    // The real clock is put back before the base class takes down the log, whose thread reads the
    // time as well.
    DATE_S_SetNowSource(nullptr);
    LoggingTest::TearDown();
  }
  // Ends one chain at dwNow, given in seconds. The start time is not set here: it is taken from
  // dwRunStartTime, which the caller sets beforehand and which the chains of one run share.
  // flDelete is stored on each call, so a delete run does not carry over into the next one.
  static void EndChain(DWORD dwPolicy, DWORD dwVolume, int flSuccess, DWORD dwNow, int flDelete = 0) {
    g_now = static_cast<LONGLONG>(dwNow) * 1000;
    DRMGR_sRunState.dwCurrentPolicyId = dwPolicy;
    DRMGR_sRunState.dwCurrentVolumeSignature = dwVolume;
    DRMGR_sRunState.flDeleteChain = flDelete;
    DRMGR_UpdateCurrentChainHistoriesFinished(flSuccess);
  }
  static std::string File() { return ReadWholeFile(DRMGR_szDRChainHistoryFilePath); }
};

}  // namespace

TEST_F(DrHistoryTest, TwoFailuresThenASuccessClearTheCountAndKeepTheLastFailure) {
  DRMGR_sRunState.dwRunStartTime = 1000;
  EndChain(5, 0x1a2b, 0, 1100);
  EndChain(5, 0x1a2b, 0, 1200);
  // Both failures belong to the run started at 1000: the count is 2 and the last failure is 1200,
  // with no success and no removal yet.
  EXPECT_EQ(std::string(kHeader) + "5,0x1a2b,1000,2,1200,0,0\n", File());
  DRMGR_sRunState.dwRunStartTime = 2000;
  EndChain(5, 0x1a2b, 1, 2100);
  EndChain(0, 0, 0, 2200);  // the static chain has no history
  EXPECT_EQ(std::string(kHeader) + "5,0x1a2b,2000,0,1200,2100,0\n", File());
  // The end time is the later of the last failure and the last success, here 2100 and not 1200; a
  // chain without a history gives 0.
  EXPECT_EQ(2100u, DRMGR_S_GetChainLastEndTime(5, 0x1a2b));
  EXPECT_EQ(0u, DRMGR_S_GetChainLastEndTime(6, 0x1a2b));

  // Read back into an empty list.
  DRMGR_ClearReportDataStruct(nullptr);
  // The file is the sole source now, so equal figures below prove that writing and reading agree
  // on the order of the fields.
  ASSERT_EQ(1, DRMGR_RecoverAllChainHistoriesFromFile());
  ASSERT_EQ(1u, DRMGR_lChainHistories.size());
  const DRMGR_CHAIN_HISTORY_def& h = DRMGR_lChainHistories.front();
  EXPECT_EQ(0u, h.dwFailuresInARow);
  EXPECT_EQ(1200u, h.dwTimeOfLastFailure);
  EXPECT_EQ(2100u, h.dwTimeOfLastSuccess);
  EXPECT_EQ(2000u, h.dwTimeOfLastStart);
}

TEST_F(DrHistoryTest, AFileCutInsideALineKeepsTheLinesBeforeItAndAMissingFileIsAnEmptyStart) {
  // A missing file is a normal first start and returns 1 with an empty list.
  ASSERT_EQ(1, DRMGR_RecoverAllChainHistoriesFromFile());
  EXPECT_TRUE(DRMGR_lChainHistories.empty());
  WriteWholeFile(DRMGR_szDRChainHistoryFilePath,
                 std::string(kHeader) + "1,0x10,5,1,6,4,0\n2,0xffffffff,7,0,0,8,9\n3,0x30,7,0,0");
  // The result is 0 because the third row has five of its seven fields, yet the two complete rows
  // stay loaded. A caller must not take 0 for an empty list.
  EXPECT_EQ(0, DRMGR_RecoverAllChainHistoriesFromFile());
  ASSERT_EQ(2u, DRMGR_lChainHistories.size());
  EXPECT_EQ(0xffffffffu, DRMGR_lChainHistories.back().dwVolumeSignature);
  EXPECT_EQ(9u, DRMGR_lChainHistories.back().dwTimeOfPolicyRemoval);
  // The next change rewrites the file from memory.
  DRMGR_sRunState.dwRunStartTime = 10;
  EndChain(1, 0x10, 1, 20);
  // The cut third row is gone for good, since it never reached memory. Chain 1 keeps its last
  // failure at 6, while its count drops from 1 to 0.
  EXPECT_EQ(std::string(kHeader) + "1,0x10,10,0,6,20,0\n2,0xffffffff,7,0,0,8,9\n", File());
  // A file without its header fails.
  WriteWholeFile(DRMGR_szDRChainHistoryFilePath, "");
  DRMGR_ClearReportDataStruct(nullptr);
  // An empty file is an error, unlike a missing one, because the header line is expected as soon
  // as the file exists.
  EXPECT_EQ(0, DRMGR_RecoverAllChainHistoriesFromFile());
}

TEST_F(DrHistoryTest, ARemovedPolicyIsDeletedOnceAfterItsRetentionAndAReturningOneIsKept) {
  DRMGR_sRunState.dwRunStartTime = 100;
  EndChain(1, 0x10, 1, 110);
  EndChain(2, 0x20, 1, 120);
  g_now = 200000LL;  // 200 s
  // The argument lists the chains that still exist. Chain 1 is not in it and gets the current
  // time, 200, as its removal time; chain 2 keeps 0.
  DRMGR_MarkRemovedChainsForDeletion({{2, 0x20}});
  EXPECT_EQ(std::string(kHeader) + "1,0x10,100,0,0,110,200\n2,0x20,100,0,0,120,0\n", File());
  DRMGR_sRunState.dwRunStartTime = 200 + 14 * DRMGR_DAY_SECONDS;  // exactly the retention: kept
  EXPECT_TRUE(DRMGR_SetChainsThatPassedRetentionTimeForRemoval().empty());
  // The comparison is strict: removed at 200 with 14 days of retention, a chain becomes due from
  // second 201 after those days.
  DRMGR_sRunState.dwRunStartTime = 201 + 14 * DRMGR_DAY_SECONDS;
  auto due = DRMGR_SetChainsThatPassedRetentionTimeForRemoval();
  ASSERT_EQ(1u, due.size());
  EXPECT_EQ(std::make_pair(DWORD(1), DWORD(0x10)), due[0]);
  // Its delete-chain copy succeeds: the history goes.
  EndChain(1, 0x10, 1, 300 + 14 * DRMGR_DAY_SECONDS, 1);
  EXPECT_EQ(std::string(kHeader) + "2,0x20,100,0,0,120,0\n", File());
  // A policy that comes back clears its removal time.
  DRMGR_MarkRemovedChainsForDeletion({});
  // A second removal marks chain 2 first, so that the 0 checked after its return is a real change.
  EXPECT_NE(0u, DRMGR_lChainHistories.front().dwTimeOfPolicyRemoval);
  DRMGR_MarkRemovedChainsForDeletion({{2, 0x20}});
  EXPECT_EQ(0u, DRMGR_lChainHistories.front().dwTimeOfPolicyRemoval);
}

TEST_F(DrHistoryTest, TheReportCountsCurrentChainsAtRestAndReadsTheStatisticsWhileRunning) {
  DRMGR_sRunState.dwRunStartTime = 100;
  EndChain(1, 0x10, 0, 150);
  EndChain(2, 0x20, 1, 170);
  EndChain(3, 0x30, 1, 160);
  DRMGR_lChainHistories.back().dwTimeOfPolicyRemoval = 999;  // not current: not counted
  DRMGR_REPORT_DATA_def r = {};
  ASSERT_EQ(1, DRMGR_S_UpdateDRReportData(&r, 1));
  EXPECT_EQ(0u, r.flInProgress);
  // Chain 1 failed and chain 2 succeeded; chain 3 also succeeded but has a removal time, so the
  // success count is 1 and not 2.
  EXPECT_EQ(1u, r.dwFailedChains);
  EXPECT_EQ(1u, r.dwSucceededChains);
  EXPECT_EQ(170u, r.dwLastEndTime);

  DRMGR_sRunState.flInProgress = 1;
  DRMGR_sRunState.dwRunStartTime = 500;
  DRMGR_sRunState.dwChainsTotal = 4;
  DRMGR_sRunState.dwChainsLeft = 2;
  mkdir(DRMGR_szDRFilesPath, 0755);
  std::string stats = std::string(DRMGR_szDRFilesPath) + "/" + DRMGR_STATUS_FILE_NAME;
  WriteWholeFile(stats, "[Statistics]\nAvg data transfer rate=33\nData transferred=50\nTotal data size=100\n");
  ASSERT_EQ(1, DRMGR_S_UpdateDRReportData(&r, 1));
  EXPECT_EQ(1u, r.flInProgress);
  EXPECT_EQ(500u, r.dwStartTime);
  // Two of four chains are finished, which is 50 percent. The running chain has moved 50 of 100,
  // and half of its quarter adds 50 / 4 = 12 in whole numbers, so the result is 62.
  EXPECT_EQ(50u + 50 / 4, r.dwProgress);
  EXPECT_EQ(33u, r.dwAverageRate);
  EXPECT_EQ(50u, r.qwChainTransferred);
  EXPECT_EQ(50u, r.qwChainSent);  // no WAN figure: the transferred one
  EXPECT_EQ(0u, r.dwFailedChains);
  WriteWholeFile(stats, "[Statistics]\nData transferred=50\nTotal data size=0\nData transferred on WAN=7\n");
  // A total size of 0 must not be used as a divisor; the running chain then adds nothing to the
  // progress.
  ASSERT_EQ(1, DRMGR_S_UpdateDRReportData(&r, 0));
  EXPECT_EQ(50u, r.dwProgress);  // nothing beyond the finished chains
  EXPECT_EQ(7u, r.qwChainSent);
  DRMGR_sRunState.dwChainsTotal = 0;
  ASSERT_EQ(1, DRMGR_S_UpdateDRReportData(&r, 0));
  // With no chains in the run there is nothing to divide by, and the progress is 0.
  EXPECT_EQ(0u, r.dwProgress);
}

TEST_F(DrHistoryTest, TheFailingChainsTextListsCurrentFailingChainsAndStopsWhenFull) {
  DRMGR_sRunState.dwRunStartTime = 100;
  // Chain 1 has never succeeded and shows "Undocumented", chain 2 fails twice after a success and
  // shows that date, and chain 3 has no failures and is left out.
  EndChain(1, 0x10, 0, 150);
  EndChain(2, 0x20, 1, 1700000000);
  EndChain(2, 0x20, 0, 1700000100);
  EndChain(2, 0x20, 0, 1700000200);
  EndChain(3, 0x30, 1, 170);
  char text[1024];
  ASSERT_EQ(1, DRMGR_S_FormatFailedDRHistoriesToString(text, sizeof text));
  char date[64];
  // The expected date comes from the same formatter, so the test does not depend on the machine's
  // time zone.
  Date_FormatBriskoManagerTooltipStyleTime(1700000000, date);
  std::string expected = "\tPolicy [1], Volume 0x10 - 1 failures (Last Successful DR: Undocumented)\n"
                         "\tPolicy [2], Volume 0x20 - 2 failures (Last Successful DR: " + std::string(date) + ")\n";
  EXPECT_EQ(expected, text);
  size_t first = expected.find('\n') + 1;
  // Room for the first line and its terminator only.
  ASSERT_EQ(0, DRMGR_S_FormatFailedDRHistoriesToString(text, static_cast<DWORD>(first + 1)));
  EXPECT_EQ(expected.substr(0, first), text);
  // One byte less than the line and its terminator need: no partial line is written, and the text
  // is empty but terminated.
  ASSERT_EQ(0, DRMGR_S_FormatFailedDRHistoriesToString(text, static_cast<DWORD>(first)));
  EXPECT_STREQ("", text);
}

TEST(DrSizeText, SizesInMegabytesAndRatios) {
  // The values are in units of which 1024 make a megabyte. 10 / 1024 is 0.0098, below a hundredth,
  // and shows as "0"; 11 / 1024 is 0.0107 and shows as "0.01".
  struct {
    QWORD value;
    const char* text;
  } sizes[] = {{0, "0"}, {10, "0"}, {11, "0.01"}, {1024, "1.00"}, {1536, "1.50"}};
  char text[DRMGR_SIZE_TEXT_SIZE];
  for (const auto& s : sizes) {
    ASSERT_EQ(1, DRMGR_S_GetSizeStringForDisplayInMB(text, s.value));
    EXPECT_STREQ(s.text, text) << s.value;
  }
  EXPECT_EQ(0, DRMGR_S_GetSizeStringForDisplayInMB(nullptr, 1));
  // A divisor of 0 gives the fixed text "100" and no division. A whole ratio drops its decimals,
  // so 8 / 4 is "2", whereas a whole size keeps them, as in "1.00".
  struct {
    QWORD a, b;
    const char* text;
  } ratios[] = {{5, 0, "100"}, {10, 4, "2.50"}, {8, 4, "2"}};
  for (const auto& r : ratios) {
    ASSERT_EQ(1, DRMGR_S_GetRatioStringForDisplay(text, r.a, r.b));
    EXPECT_STREQ(r.text, text);
  }
}
