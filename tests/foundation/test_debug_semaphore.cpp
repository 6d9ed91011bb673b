/*
 * Checks a semaphore that remembers where it was last taken and last given. The first two tests
 * stay on one thread and read the record straight from the handle's fields. The third lets a
 * second thread take and give while the main thread copies the last taker's file name, so there
 * the name goes through the copying function instead of the fields. Each test creates and deletes
 * its own semaphore.
 */
#include "foundation/DebugSemaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

TEST(DebugSemaphore, TakeAndGiveRecordTheirSites) {
  M_SEMAPHORE_HANDLE_def* s = WIN_DebugSemaphoreCreate(1);
  ASSERT_NE(s, nullptr);
  // This call and the __LINE__ line after it must stay adjacent, because __LINE__ - 1 stands for
  // the line of the call. The give below has the same tie.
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
  // A new take resets the give record to an empty name and line -1, the same line value as before
  // the first give.
  EXPECT_EQ(s->szLastGiveFile[0], 0);
  EXPECT_EQ(s->iLastGiveLine, -1);
  M_SemaphoreGive(s);
  EXPECT_NE(strstr(s->szLastGiveFile, "test_debug_semaphore.cpp"), nullptr);  // the whole name again
  EXPECT_TRUE(WIN_DebugSemaphoreDelete(s));
}

TEST(DebugSemaphore, GiveOnFreeLockLeavesItFree) {
  M_SEMAPHORE_HANDLE_def* s = WIN_DebugSemaphoreCreate(1);
  // Gives on a free lock must not add up: after two of them one take succeeds and the next one
  // times out.
  M_SemaphoreGive(s);
  M_SemaphoreGive(s);
  EXPECT_EQ(M_SemaphoreTakeWithTimeout(s, 0), 1);
  const int takeLine = s->iLastTakeLine;
  EXPECT_EQ(M_SemaphoreTakeWithTimeout(s, 30), 0);  // held: times out
  EXPECT_EQ(s->iLastTakeLine, takeLine);              // record untouched
  M_SemaphoreGive(s);
  WIN_DebugSemaphoreDelete(s);
}

// A timed-out taker names the last taker in its message while other threads
// take and give the lock from two sites: the copy is whole, terminated and
// cut to the caller's buffer.
TEST(DebugSemaphore, TheLastTakersFileIsCopiedBesideTakesElsewhere) {
  M_SEMAPHORE_HANDLE_def* s = WIN_DebugSemaphoreCreate(1);
  ASSERT_NE(s, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread taker([&] {
    for (; !stop.load(); ++rounds) {
      WIN_DebugSemaphoreTake(s, "first/site.cpp", 1);
      WIN_DebugSemaphoreGive(s, "first/site.cpp", 2);
      WIN_DebugSemaphoreTake(s, "second/other.cpp", 3);
      WIN_DebugSemaphoreGive(s, "second/other.cpp", 4);
    }
  });
  // Both conditions must be met before the loop ends, so a taker thread that starts late still
  // gets 1000 rounds beside the copies.
  for (int i = 0; i < 20000 || rounds.load() < 1000; ++i) {
    char whole[sizeof s->szLastTakeFile], cut[6];
    WIN_DebugSemaphoreLastTakeFile(s, whole, sizeof whole);
    WIN_DebugSemaphoreLastTakeFile(s, cut, sizeof cut);
    // The longer name has 16 characters, so a greater length means a mixed or unterminated copy.
    // The six-byte buffer holds five characters and the terminator.
    ASSERT_LE(strlen(whole), strlen("second/other.cpp"));
    ASSERT_LE(strlen(cut), 5u);
  }
  stop = true;
  taker.join();
  char name[64];
  WIN_DebugSemaphoreTake(s, "third/last.cpp", 5);
  WIN_DebugSemaphoreLastTakeFile(s, name, sizeof name);
  EXPECT_STREQ("third/last.cpp", name);
  WIN_DebugSemaphoreGive(s, "third/last.cpp", 6);
  // A null handle empties the buffer, which still held "third/last.cpp".
  WIN_DebugSemaphoreLastTakeFile(nullptr, name, sizeof name);
  EXPECT_STREQ("", name);
  WIN_DebugSemaphoreDelete(s);
}
