#include "foundation/DebugSemaphore.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(DebugSemaphore, TakeAndGiveRecordTheirSites) {
  M_SEMAPHORE_HANDLE_def* s = WIN_DebugSemaphoreCreate(1);
  ASSERT_NE(s, nullptr);
  M_SemaphoreTake(s);
  const int takeLine = __LINE__ - 1;
  EXPECT_EQ(s->iLastTakeLine, takeLine);
  EXPECT_NE(strstr(s->szLastTakeFile, "test_debug_semaphore.cpp"), nullptr);
  EXPECT_EQ(s->dwLastTakeThreadId, GetCurrentThreadId());
  EXPECT_EQ(s->iLastGiveLine, -1);
  M_SemaphoreGive(s);
  const int giveLine = __LINE__ - 1;
  EXPECT_EQ(s->iLastGiveLine, giveLine);
  EXPECT_EQ(s->iLastTakeLine, takeLine);
  M_SemaphoreTake(s);
  EXPECT_EQ(s->szLastGiveFile[0], 0);
  EXPECT_EQ(s->iLastGiveLine, -1);
  M_SemaphoreGive(s);
  EXPECT_NE(strstr(s->szLastGiveFile, "test_debug_semaphore.cpp"), nullptr);  // the whole name again
  EXPECT_TRUE(WIN_DebugSemaphoreDelete(s));
}

TEST(DebugSemaphore, GiveOnFreeLockLeavesItFree) {
  M_SEMAPHORE_HANDLE_def* s = WIN_DebugSemaphoreCreate(1);
  M_SemaphoreGive(s);
  M_SemaphoreGive(s);
  EXPECT_EQ(M_SemaphoreTakeWithTimeout(s, 0), 1);
  const int takeLine = s->iLastTakeLine;
  EXPECT_EQ(M_SemaphoreTakeWithTimeout(s, 30), 0);  // held: times out
  EXPECT_EQ(s->iLastTakeLine, takeLine);              // record untouched
  M_SemaphoreGive(s);
  WIN_DebugSemaphoreDelete(s);
}
