// The external-process watchdog on a fast service clock: every fifth minute
// both entries of its table are visited, and with every control 0 nothing is
// started or stopped.
#include "jobs/Epwd.h"

#include "manager/ProcUtils.h"
#include "service/Init.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

namespace {

class EpwdTest : public LoggingTest {
 protected:
  void TearDown() override {
    EPWD_S_Stop();
    INI_S_SetClockScale(1);
    LoggingTest::TearDown();
  }
};

}  // namespace

TEST_F(EpwdTest, BothEntriesAreVisitedEveryFiveMinutesAndNothingIsStartedOrStopped) {
  for (const EPWD_PROCESS_CONTROL_def& e : sProcessControlArray) {
    EXPECT_EQ(0u, e.dwControl);
    EXPECT_EQ(5u, e.dwPeriod);
  }
  ASSERT_EQ(1, INI_S_SetClockScale(1000));  // a minute in 60 ms
  ASSERT_EQ(1, EPWD_S_Init());
  DWORD tick = 0;
  for (int i = 0; i < 20000 && tick < 16; ++i) {
    DWORD now = EPWD_dwTickCount;
    if (now != tick) {
      tick = now;
      EXPECT_EQ(EPWD_adwVisits[0].load(), EPWD_adwVisits[1].load());
    }
    Sleep(1);
  }
  ASSERT_TRUE(EPWD_S_Stop());
  ASSERT_GE(EPWD_dwTickCount.load(), 15u);
  DWORD ticks = EPWD_dwTickCount;
  for (int e = 0; e < EPWD_ENTRIES; ++e) {
    EXPECT_EQ(ticks / 5, EPWD_adwVisits[e].load());
    EXPECT_EQ(ticks / 5 * 5, EPWD_adwLastVisitTick[e].load());
  }
  // Neither program was started.
  EXPECT_EQ(0, GetProcess("quorvanemount.exe", nullptr));
  EXPECT_EQ(0, GetProcess("cisvc.exe", nullptr));
  EXPECT_EQ(0, EPWD_PerformProcessControl(nullptr));
}
