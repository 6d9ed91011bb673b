// Lines written before the trace opens: kept, shown on the console when
// asked, written to the trace when it opens (filtered by the trace level).
#include "foundation/EventLog.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

namespace {

using EarlyLinesTest = LoggingTest;

TEST_F(EarlyLinesTest, KeptEchoedAndWrittenWhenTheTraceOpens) {
  EVENT_LOG_S_FlushEarlyLines();  // what the set-up left
  EVENT_LOG_flIsInitialized = 0;
  EVENT_LOG_TRACE(18, CONF, "early error %d\n", 1);
  PrintToTrace("early information\n");
  testing::internal::CaptureStdout();
  EVENT_LOG_S_EchoEarlyLines(7);
  EVENT_LOG_TRACE(10, USER, "early warning\n");
  EVENT_LOG_TRACE(3, USER, "early detail\n");
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("early error 1"), std::string::npos) << console;
  EXPECT_NE(console.find("early warning"), std::string::npos) << console;
  EXPECT_EQ(console.find("early information"), std::string::npos) << console;
  EXPECT_EQ(console.find("early detail"), std::string::npos) << console;
  EXPECT_FALSE(TraceHas("early error 1"));

  EVENT_LOG_flIsInitialized = 1;
  EVENT_LOG_iTraceLevel = 5;
  EVENT_LOG_S_FlushEarlyLines();
  EVENT_LOG_iTraceLevel = 1;
  EXPECT_TRUE(TraceHas("E18.CONF") && TraceHas("early error 1"));
  EXPECT_TRUE(TraceHas("early warning"));
  EXPECT_FALSE(TraceHas("early information")) << "below the trace level";
  // Once written they are gone, and nothing is echoed any more.
  testing::internal::CaptureStdout();
  EVENT_LOG_S_FlushEarlyLines();
  EVENT_LOG_TRACE(18, CONF, "after the trace opened\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(TraceHas("after the trace opened"));
}

// The kept lines are bounded; those beyond are counted in the trace.
TEST_F(EarlyLinesTest, BoundedWithACountOfTheRest) {
  EVENT_LOG_S_FlushEarlyLines();  // what the set-up left
  EVENT_LOG_flIsInitialized = 0;
  for (int i = 0; i < EVENT_LOG_EARLY_LINES_MAX + 10; ++i) EVENT_LOG_TRACE(14, CONF, "line %d\n", i);
  EVENT_LOG_flIsInitialized = 1;
  EVENT_LOG_S_FlushEarlyLines();
  // Ten of the test's lines at least; another thread of the process may have
  // written while the trace counted as closed.
  unsigned dropped = 0;
  for (const std::string& l : TraceLines()) {
    const size_t at = l.find(" more lines before the trace opened were not kept");
    if (at == std::string::npos) continue;
    const size_t from = l.rfind(' ', at - 1);
    dropped = static_cast<unsigned>(strtoul(l.c_str() + (from == std::string::npos ? 0 : from + 1), nullptr, 10));
  }
  EXPECT_GE(dropped, 10u);
  EXPECT_LE(dropped, 100u);
}

}  // namespace
