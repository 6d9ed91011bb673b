/*
 * Drives the log writer and reads back the file it leaves, checking the byte order mark, the
 * two-line entry layout, the cut of long messages and entries written from two threads. The
 * fixture tests need a log that is already open when their body starts, which is why another init
 * returns 0 there. The last test takes no fixture and needs the log closed.
 */
#include "MlLogFixture.h"
#include "platform/LastError.h"

#include <regex>
#include <sys/stat.h>
#include <thread>

using MlLogger = MlLogTest;

TEST_F(MlLogger, NewLogStartsWithBomAndEntriesHaveTwoLines) {
  ml_Logger("first %d", 1);
  std::string t = LogText();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t.substr(0, 3), "\xEF\xBB\xBF");
  // Weekday, month, day, time, a point and the milliseconds without leading
  // zeros, the year; then a blank and the message.
  std::regex entry("\\w{3} \\w{3} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d\\.(0|[1-9]\\d{0,2}) \\d{4}\n first 1\n");
  EXPECT_TRUE(std::regex_match(t.substr(3), entry)) << t;
}

TEST_F(MlLogger, SecondInitKeepsTheFirstLogAndReopeningAddsNoSecondBom) {
  std::string other = root / "other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ml_LoggerInit(other.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ml_LoggerInit already initialized,returning\n");
  ml_Logger("still here");
  EXPECT_FALSE(FileExists(other + "/mlLog.txt"));
  // Only after this close does an init return 1 again; it uses the same folder, so the old file is
  // continued.
  ml_LoggerClose();
  ASSERT_EQ(ml_LoggerInit(root.Path().c_str()), 1);
  ml_Logger("again");
  std::string t = LogText();
  // The search starts at offset 3 to skip the mark that opens the file.
  EXPECT_EQ(t.find("\xEF\xBB\xBF", 3), std::string::npos);
  EXPECT_EQ(Messages(), (std::vector<std::string>{"still here", "again"}));
}

TEST_F(MlLogger, LongMessageIsCutTerminated) {
  std::string big(5000, 'x');
  ml_Logger("%s", big.c_str());
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].size(), 2047u);
}

TEST_F(MlLogger, TwoThreadsWriteCompleteEntries) {
  auto work = [](char c) {
    std::string msg(300, c);
    for (int i = 0; i < 200; ++i) ml_Logger("%s", msg.c_str());
  };
  std::thread a(work, 'a'), b(work, 'b');
  a.join();
  b.join();
  auto m = Messages();
  ASSERT_EQ(m.size(), 400u);
  for (auto& s : m) EXPECT_TRUE(s == std::string(300, 'a') || s == std::string(300, 'b'));
  // 2 threads of 200 entries give 400, and each entry takes two lines, so an interleaved or lost
  // line changes the 800.
  EXPECT_EQ(LineCount(), 800u);
}

TEST(MlLoggerClosed, LoggingBeforeInitOnlyPrintsAndKeepsLastError) {
  SetLastError(4321);
  testing::internal::CaptureStdout();
  ml_Logger("lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ml_Logger g_pFileLogger is NULL");
  // Logging must leave the caller's last error as it was, even when there is no log.
  EXPECT_EQ(GetLastError(), 4321u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ml_LoggerInit(nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ml_LoggerInit input parm is NULL\n");
}
