// Performance counters and status indications: the smoothing, the counter
// calls, and the six indications computed from the counters and the states
// of the neighbouring modules.
#include "service/PerfMon.h"

#include "admin/SearchStatus.h"
#include "foundation/Date.h"
#include "jobs/JobFlags.h"
#include "manager/DrConf.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibMgr.h"
#include "service/GeneralConf.h"
#include "common/LogFixture.h"
#include "service/Versions.h"
#include "volumes/VMUpdate.h"

namespace {

// Drives the performance counters by hand and reads back the indications computed from them. Bits
// are added with PERFMON_S_UpdateCounter, PERFMON_Action turns them into smoothed rates, and
// PERFMON_Analysis then derives a state and a text for each indication. The analysis also looks at
// globals of neighbouring modules, which the tests set directly and TearDown puts back. The last
// test checks the ratio text that the disaster recovery indication shows.
class PerfMonTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, PERFMON_S_Init());
    // The repository cases count on this threshold of 85 percent.
    VOK_CONF_sStaticConfiguration.dwAlertRepositoryPercentage = 85;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  }
  void TearDown() override {
    PERFMON_S_Stop();
    // These globals belong to other modules and outlive the test; a value left here would change
    // the indications of the next one.
    REPLIB_MGR_eLimitedModeReason = 0;
    REP_MGR_flIsRecoveryHappening = 0;
    REP_MGR_eCurrentLongOperationState = 0;
    MGR_flCleanUpProcessActive = 0;
    VM_flInUpdating = 0;
    DRMGR_sDRReportData = {};
    sConfigData_Global = {};
    indexProcessStatus = 0;
    LoggingTest::TearDown();
  }
  // One tick of the thread: smoothing and analysis with the given sizes.
  void Tick(QWORD qwTotal = 1000, QWORD qwFree = 900) {
    // The order matters: the action empties the counters into the rates, and the analysis works on
    // those rates.
    ASSERT_EQ(1, PERFMON_Action(1));
    ASSERT_EQ(1, PERFMON_Analysis(1, qwTotal, qwFree));
  }
  INT State(DWORD dwIndex) {
    // No state used here is -1, so a call that writes nothing shows up as a failed comparison.
    INT state = -1;
    PERFMON_S_GetIndication(dwIndex, &state, nullptr);
    return state;
  }
  std::string Text(DWORD dwIndex) {
    char text[PERFMON_INDICATION_TEXT_SIZE];
    PERFMON_S_GetIndication(dwIndex, nullptr, text);
    return text;
  }
};

// Each tick takes 80 % of the new bits and 20 % of the old rate, cut to a whole number. From 0,
// 8388608 gives 6710886; then 6710886.4 + 1342177.2 gives 8053063, and the third tick gives
// 8321499. The rate settles one below the input, because 6710886.4 + 1677721.4 is 8388607.8 and
// the fraction is dropped.
TEST_F(PerfMonTest, SteadyRateIsSmoothedTowardsItself) {
  // 1 MB/s of CIFS writes.
  const QWORD expected[] = {6710886, 8053063, 8321499};
  QWORD last = 0;
  for (int tick = 1; tick <= 12; ++tick) {
    ASSERT_EQ(1, PERFMON_S_UpdateCounter(PERFMON_CIFS_RECEIVED, 8388608));
    ASSERT_EQ(1, PERFMON_Action(1));
    last = PERFMON_qwBitsPerSecond[PERFMON_CIFS_RECEIVED];
    if (tick <= 3) {
      EXPECT_EQ(expected[tick - 1], last) << tick;
    }
    if (tick == 10) {
      EXPECT_EQ(8388607u, last);
    }
    // The action takes the counter's bits away, so each tick sees only what was added since the
    // one before.
    EXPECT_EQ(0u, PERFMON_qwBitsCounter[PERFMON_CIFS_RECEIVED]);
  }
  EXPECT_EQ(8388607u, last);
  EXPECT_NE(0u, PERFMON_dwLastCIFSActivityTime);
  EXPECT_EQ(0, PERFMON_Action(0));
}

// The number of counters is itself the first index refused, and the same holds for indications.
// Adding zero bits is accepted and changes nothing, while two additions of 16 between ticks sum to
// 32.
TEST_F(PerfMonTest, CounterOutOfRangeIsRefused) {
  EXPECT_EQ(0, PERFMON_S_UpdateCounter(PERFMON_COUNTERS, 8));
  EXPECT_TRUE(TraceHas("PERFMON_S_UpdateCounter: Internal error (eCounterType out of range)"));
  EXPECT_EQ(1, PERFMON_S_UpdateCounter(PERFMON_DISK_READ, 0));
  EXPECT_EQ(0u, PERFMON_qwBitsCounter[PERFMON_DISK_READ]);
  EXPECT_EQ(1, PERFMON_S_UpdateCounter(PERFMON_DISK_READ, 16));
  EXPECT_EQ(1, PERFMON_S_UpdateCounter(PERFMON_DISK_READ, 16));
  EXPECT_EQ(32u, PERFMON_qwBitsCounter[PERFMON_DISK_READ]);
  EXPECT_EQ(0, PERFMON_S_GetIndication(PERFMON_INDICATIONS, nullptr, nullptr));
}

TEST_F(PerfMonTest, NetworkIndicationIgnoresSlowClientTraffic) {
  // The smoothed rate climbs towards 4000 bits and never passes it, which is too little to count
  // as network activity.
  for (int tick = 0; tick < 5; ++tick) {
    PERFMON_S_UpdateCounter(PERFMON_CLIENTS_SENT, 4000);
    Tick();
  }
  EXPECT_EQ(1, State(PERFMON_NETWORK));
  EXPECT_EQ("", Text(PERFMON_NETWORK));
  EXPECT_NE(0u, PERFMON_sIndication[PERFMON_NETWORK].dwTime);
  // After one tick 80 % of the rates count: 2 Mbit/s to agents and 1 Mbit/s
  // over the channel.
  PERFMON_S_UpdateCounter(PERFMON_LINK_SENT, 2621440);
  PERFMON_S_UpdateCounter(PERFMON_CHANNEL_SENT, 1310720);
  Tick();
  EXPECT_EQ(2, State(PERFMON_NETWORK));
  // The first figure is the sum of both rates: 2621440 and 1310720 bits become 2097152 and 1048576
  // after the 80 %, that is 2.00 and 1.00 Mbit/s.
  EXPECT_EQ("3.00 Mbit/s channel 1.00 Mbit/s", Text(PERFMON_NETWORK));
}

// The used share comes from the total and the free size: 1000 and 150 give 85 %, and reaching the
// alert value is enough to count as full. Sizes of all ones stand for unknown and are shown as 100
// % used.
TEST_F(PerfMonTest, RepositoryIndication) {
  struct {
    const char* what;
    QWORD total, free;
    DWORD status, recovery, limited, cleanup;
    INT state;
    const char* text;
  } cases[] = {
      {"half used", 1000, 500, 1, 0, 0, 0, 1, "50% used"},
      {"85% used at an alert of 85", 1000, 150, 1, 0, 0, 0, 3, "85% used - repository full"},
      {"sizes unknown", ~0ull, ~0ull, 1, 0, 0, 0, 3, "100% used - repository full"},
      {"no repository", 0, 0, 2, 0, 0, 0, 3, "No repository"},
      {"recovery", 1000, 500, 3, 1, 0, 0, 6, "Repository recovery in progress"},
      {"limited mode 2", 1000, 500, 3, 0, 2, 0, 7, "Repository problem"},
      {"cleanup", 1000, 500, 1, 0, 0, 1, 4, "50% usedCleanup 75%"},
  };
  // One node left of four at the last rebuild means three are done, hence the 75 % in the cleanup
  // row. The other rows leave the cleanup flag at 0 and don't show it.
  JOB_sCleanUpChainInformation.dwNodes = 1;
  JOB_sCleanUpChainInformation.dwNodesAtLastRebuild = 4;
  for (const auto& c : cases) {
    // Each row sets all four inputs, so nothing carries over from the row before.
    REPLIB_MGR_eRepositoryStatus = c.status;
    REP_MGR_flIsRecoveryHappening = c.recovery;
    REPLIB_MGR_eLimitedModeReason = c.limited;
    MGR_flCleanUpProcessActive = c.cleanup;
    Tick(c.total, c.free);
    EXPECT_EQ(c.state, State(PERFMON_REPOSITORY)) << c.what;
    EXPECT_EQ(c.text, Text(PERFMON_REPOSITORY)) << c.what;
  }
}

TEST_F(PerfMonTest, RefusedAgentMarksTheServer) {
  ASSERT_EQ(1, VERSION_S_Init());
  Tick();
  EXPECT_EQ(2, State(PERFMON_SERVER));
  EXPECT_EQ(0u, Text(PERFMON_SERVER).find("Server "));
  // A return of 0 means the module was refused; the next tick must then move the server indication
  // from state 2 to 5.
  EXPECT_EQ(0, VERSION_S_AddModule("[0017][06]/[01]/[05].[0001][1][host_agent]"));
  Tick();
  EXPECT_EQ(5, State(PERFMON_SERVER));
  // " ", the word after the type (from its comma to the next blank) and the
  // mismatch text.
  EXPECT_NE(std::string::npos, Text(PERFMON_SERVER).find(":  ,host_agentversion mismatch")) << Text(PERFMON_SERVER);
}

TEST_F(PerfMonTest, DisksSearchAndDisasterRecoveryIndications) {
  Tick();
  EXPECT_EQ(1, State(PERFMON_PRIMARY_DISKS));
  EXPECT_EQ(1, State(PERFMON_DISASTER_RECOVERY));
  EXPECT_EQ("Disaster recovery: 0 of 0 chains copied, last run never", Text(PERFMON_DISASTER_RECOVERY));
  VM_flInUpdating = 1;
  Tick();
  EXPECT_EQ(5, State(PERFMON_PRIMARY_DISKS));
  EXPECT_EQ("Updating volume database", Text(PERFMON_PRIMARY_DISKS));
  // The flag is cleared before the long operation is set, so the next text can only come from the
  // operation.
  VM_flInUpdating = 0;
  REP_MGR_eCurrentLongOperationState = 6;
  Tick();
  EXPECT_EQ("Restoring disk", Text(PERFMON_PRIMARY_DISKS));

  struct {
    DWORD process;
    INT state;
  } search[] = {{0, 1}, {2, 2}, {3, 2}, {4, 5}, {9, 3}};
  for (const auto& s : search) {
    indexProcessStatus = s.process;
    Tick();
    EXPECT_EQ(s.state, State(PERFMON_SEARCH_INDEX)) << s.process;
  }

  // The ratio is built from sums of run and chain: 300 + 200 transferred over 150 + 50 sent is 500
  // / 200, shown as 2.50.
  DRMGR_sDRReportData.flInProgress = 1;
  DRMGR_sDRReportData.dwProgress = 40;
  DRMGR_sDRReportData.dwAverageRate = 12;
  DRMGR_sDRReportData.qwRunTransferred = 300;
  DRMGR_sDRReportData.qwChainTransferred = 200;
  DRMGR_sDRReportData.qwRunSent = 150;
  DRMGR_sDRReportData.qwChainSent = 50;
  sConfigData_Global.eLocationType = DR_LOCATION_QRM_TYPE;
  sConfigData_Global.sQRM.flDedupe = 1;
  Tick();
  EXPECT_EQ(2, State(PERFMON_DISASTER_RECOVERY));
  EXPECT_NE(std::string::npos, Text(PERFMON_DISASTER_RECOVERY).find(", 12 MB/min, 40% done, deduplication ratio 2.50"));
  EXPECT_EQ(2, State(PERFMON_NETWORK));  // a running copy is network activity
  EXPECT_EQ(" disaster recovery running", Text(PERFMON_NETWORK));
}

// Two decimals are kept unless both are zero: 1001 / 1000 rounds to 1.00 and shows as 1. A
// physical size of 0 gives 100 in place of a division by zero, and a null buffer is refused with
// 0.
TEST(RatioText, WholeRatiosLoseTheirDecimals) {
  char text[DRMGR_RATIO_TEXT_SIZE];
  struct {
    QWORD expected, physical;
    const char* text;
  } cases[] = {{500, 200, "2.50"}, {400, 200, "2"}, {1001, 1000, "1"}, {7, 0, "100"}};
  for (const auto& c : cases) {
    ASSERT_EQ(1, DRMGR_S_GetRatioStringForDisplay(text, c.expected, c.physical));
    EXPECT_STREQ(c.text, text);
  }
  EXPECT_EQ(0, DRMGR_S_GetRatioStringForDisplay(nullptr, 1, 1));
}

}  // namespace
