// Watching outside programs: finding a process by part of its program path,
// the hang test by a state file's times, and ending a child's whole process
// group, all on real child processes and files in the test's root.
#include "manager/ProcUtils.h"

#include "platform/KernelObjects.h"
#include "platform/Process.h"
#include "service/Init.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ProcUtilsTest : public LoggingTest {
 protected:
  void TearDown() override {
    for (HANDLE h : children) {
      PROC_S_TerminateProcessGroup(h, 0);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
    INI_S_SetClockScale(1);
    LoggingTest::TearDown();
  }
  // A copy of sleep under a lower-case name of this test's own.
  std::string Program() {
    std::string p = root / ("qvprobe" + std::to_string(getpid()));
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    chmod(p.c_str(), 0755);
    return p;
  }
  DWORD Start(const std::vector<std::string>& argv) {
    DWORD pid = 0;
    HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, nullptr, true, &pid);
    EXPECT_NE(nullptr, h);
    if (h) children.push_back(h);
    return pid;
  }
  // Sets the file's change and access times so many seconds before now.
  static void Date(const std::string& path, int iModifiedAgo, int iAccessedAgo) {
    time_t now = time(nullptr);
    struct timespec t[2] = {{now - iAccessedAgo, 0}, {now - iModifiedAgo, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
  }
  std::vector<HANDLE> children;
};

}  // namespace

TEST_F(ProcUtilsTest, AProcessIsFoundByPartOfItsPathWithoutRegardToCaseTheFirstOfTwoWins) {
  std::string program = Program();
  DWORD first = Start({program, "30"});
  DWORD second = Start({program, "30"});
  std::string upper = fs::path(program).filename().string();
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  DWORD found = 0;
  ASSERT_EQ(1, GetProcess(upper.c_str(), &found));
  EXPECT_EQ(std::min(first, second), found);
  EXPECT_EQ(0, GetProcess("no-such-program-qv", &found));
  EXPECT_EQ(0, GetProcess(nullptr, &found));
}

TEST_F(ProcUtilsTest, AStateFileIsAliveWithinTheLimitAndHungBeyondIt) {
  std::string state = root / "state.txt";
  WriteWholeFile(state, "x");
  Date(state, 10, 10);
  EXPECT_EQ(0, CheckHangs(state.c_str(), 60));
  EXPECT_EQ(1, CheckHangs(state.c_str(), 5));
  // A program that only reads its file keeps the access time fresh.
  Date(state, 600, 1);
  EXPECT_EQ(0, CheckHangs(state.c_str(), 60));
}

TEST_F(ProcUtilsTest, AMissingStateFileIsHungAfterFiveTriesTwoSecondsApart) {
  ASSERT_EQ(1, INI_S_SetClockScale(20));  // 10 s of the service clock take 0.5 s
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(1, CheckHangs((root / "missing.txt").c_str(), 60));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 450);
}

TEST_F(ProcUtilsTest, TheGroupFormEndsTheChildrenToo) {
  std::string pidFile = root / "grandchild.pid";
  // The child ignores the console break and leaves a grandchild behind.
  std::string script = root / "parent.sh";
  WriteWholeFile(script, "trap '' INT\nsleep 60 &\necho $! > " + pidFile + "\nwait\n");
  DWORD pid = 0;
  HANDLE h = PROC_S_Spawn({script}, nullptr, nullptr, nullptr, true, &pid);
  ASSERT_NE(nullptr, h);
  for (int i = 0; i < 500 && ReadWholeFile(pidFile).empty(); ++i) Sleep(10);
  pid_t grandchild = atoi(ReadWholeFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(PROC_S_SignalProcessGroup(h, SIGINT));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 300));
  EXPECT_TRUE(PROC_S_TerminateProcessGroup(h, static_cast<UINT>(-2)));
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 10000));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(static_cast<DWORD>(-2), code);
  CloseHandle(h);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(grandchild, 0) != 0 || ReadWholeFile("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") != std::string::npos;
    if (!gone) Sleep(10);
  }
  EXPECT_TRUE(gone);
}
