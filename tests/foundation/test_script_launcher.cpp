// The script launcher with real shell scripts: replies, time-outs, single
// instances, failed starts, many runs at once, environments and stops.
#include "foundation/ScriptLauncher.h"

#include "platform/mlWin.h"
#include "common/NameValueLines.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Runs real shell scripts through the launcher and checks what comes back through its callback.
// Run starts a command with Collect as the callback and an argument chosen by the test; Collect
// stores the outcome in g_results under g_lock and wakes WaitForResults. Tests mostly look an
// outcome up by its argument, since runs that overlap may end in any order, and read the trace for
// what the callback does not tell. The fixture starts the launcher with an empty result list and
// stops it afterwards, so keys and result counts begin afresh in each test.
struct Result {
  // Either the script's own exit code, such as 42, or one of the SCRIPT_LAUNCHER_STATUS_ values
  // when the launcher refused or stopped the run.
  DWORD status;
  // Kept apart from the text because Collect stores an empty string for a null reply too.
  bool replyIsNull;
  std::string reply;
  DWORD argument;
  std::string tag;
};

// Every callback of the test, in arrival order.
std::mutex g_lock;
// Goes with g_lock and is notified once per stored result.
std::condition_variable g_cv;
std::vector<Result> g_results;

// May run on a thread other than the test's, hence the lock. The reply is copied by its length, so
// the stored text does not depend on the launcher's buffer or on a closing zero.
int Collect(DWORD status, const BYTE* reply, DWORD length, DWORD argument, const char* tag) {
  std::lock_guard<std::mutex> g(g_lock);
  g_results.push_back({status, reply == nullptr,
                       reply ? std::string(reinterpret_cast<const char*>(reply), length) : std::string(), argument,
                       tag ? tag : ""});
  g_cv.notify_all();
  return 1;
}

class ScriptLauncherTest : public LoggingTest {
 protected:
  // The base fixture is set up first and torn down last, so the launcher's whole life lies within
  // it. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    LoggingTest::SetUp();
    {
      std::lock_guard<std::mutex> g(g_lock);
      // The list is global and outlives a test: results left from an earlier one would satisfy
      // WaitForResults too soon.
      g_results.clear();
    }
    mkdir((root / "scripts").c_str(), 0755);
    mkdir((root / "data").c_str(), 0755);
    ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath((root / "data").c_str()));
  }
  void TearDown() override {
    // Also reached when a test has already stopped the module itself, so a second stop in a row
    // has to be harmless. After a failed ASSERT it ends the sleepers still running.
    SCRIPT_LAUNCHER_S_Stop();
    LoggingTest::TearDown();
  }

  // A shell script under ROOT/scripts; its full path.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = root / ("scripts/" + name);
    WriteWholeFile(path, "#!/bin/sh\n" + body + "\n");
    // The launcher is given the script's own path, so the file needs its execute bit.
    chmod(path.c_str(), 0755);
    return path;
  }

  // Returns the key the launcher gave the run, counted from 1 after an Init. The call must return
  // non-zero even for a run that cannot start; that failure arrives through the callback.
  static DWORD Run(const std::string& command, DWORD argument, DWORD timeOut = SCRIPT_LAUNCHER_NO_TIMEOUT,
                   const std::string& env = "", const char* tag = "TEST_SCRIPT") {
    DWORD key = 0;
    // The block holds zero bytes between its texts, so it goes as data and size; an empty one goes
    // as null with size 0.
    EXPECT_NE(0, SCRIPT_LAUNCHER_S_RunScript(command.c_str(), env.empty() ? nullptr : env.data(),
                                             static_cast<DWORD>(env.size()), Collect, argument, timeOut, 0, &key,
                                             tag));
    return key;
  }

  // Waits until n callbacks have come.
  static bool WaitForResults(size_t n, int seconds = 20) {
    std::unique_lock<std::mutex> g(g_lock);
    // The condition is tested before the first wait, so callbacks that came earlier count. n is
    // the total since the test began, not the number of new ones: after three results the next
    // wait asks for 4.
    return g_cv.wait_for(g, std::chrono::seconds(seconds), [&] { return g_results.size() >= n; });
  }
  // Hands out a copy, so callers can walk it without the lock while further callbacks arrive.
  static std::vector<Result> Results() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_results;
  }
  // Takes the first match, so a test must give each run its own argument. If there is none, the
  // test is marked failed and a zeroed Result is returned, whose status 0 looks like success.
  static Result ResultFor(DWORD argument) {
    for (const Result& r : Results())
      if (r.argument == argument) return r;
    ADD_FAILURE() << "no result for " << argument;
    return {};
  }
  static bool WaitUntilRunning(DWORD key) {
    // 500 looks 10 ms apart, about 5 s. A script that ends between two looks can be missed, so
    // tests use this with scripts that sleep for a second or more.
    for (int i = 0; i < 500; ++i) {
      if (SCRIPT_LAUNCHER_S_IsScriptRunning(key)) return true;
      Sleep(10);
    }
    return false;
  }
  // NAME=value lines of an env dump.
  static std::map<std::string, std::string> EnvOf(const std::string& path) {
    return NameValueLines(ReadWholeFile(path));
  }
};

// Builds an environment block: names and values in turn, each closed by a zero byte. {"DELTA",
// "4"} gives 8 bytes, the last zero included.
std::string Block(const std::vector<std::string>& texts) {
  std::string block;
  for (const std::string& t : texts) {
    block += t;
    block += '\0';
  }
  return block;
}

// Ended, or left only as a zombie for init to reap.
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the process name, which stands in parentheses and may contain some
    // itself, so the last one is searched. In "41 (sleep) Z 1" it is at index 9 and the state at
    // 11.
    size_t paren = stat.rfind(')');
    if (stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0)) return true;
    Sleep(10);
  }
  return false;
}

}  // namespace

// The full reply is rebuilt here and cut at the limit, so the test shows that the beginning is
// kept and the end dropped. The limit has to lie below 10240 for the cut to be tested.
TEST_F(ScriptLauncherTest, ReplyIsCutToItsLimitAndTheReplyFileRemoved) {
  // 1024 lines of ten bytes: 10240 bytes of reply.
  std::string reply = Script("reply.sh",
                             "i=0; while [ $i -lt 1024 ]; do printf '%09d\\n' $i; i=$((i+1)); done "
                             "> \"$response_file_name\"\nexit 42");
  std::string silent = Script("silent.sh", "exit 0");
  EXPECT_EQ(1u, Run(reply, 7001, SCRIPT_LAUNCHER_NO_TIMEOUT, "", "POLICY_SCRIPT"));
  EXPECT_EQ(2u, Run(silent, 7002));
  ASSERT_TRUE(WaitForResults(2));

  std::string expected;
  for (int i = 0; i < 1024; ++i) {
    char line[16];
    snprintf(line, sizeof line, "%09d\n", i);
    expected += line;
  }
  Result r = ResultFor(7001);
  EXPECT_EQ(42u, r.status);
  EXPECT_EQ(static_cast<size_t>(SCRIPT_LAUNCHER_MAX_REPLY_SIZE), r.reply.size());
  EXPECT_EQ(expected.substr(0, SCRIPT_LAUNCHER_MAX_REPLY_SIZE), r.reply);
  EXPECT_EQ("POLICY_SCRIPT", r.tag);
  // The run's key is part of the reply file's name: key 1 gives run_1.rsp.
  EXPECT_FALSE(FileExists(root / "data/script_reply/run_1.rsp"));

  // No reply file is no failure: the status and an empty reply.
  Result s = ResultFor(7002);
  EXPECT_EQ(0u, s.status);
  EXPECT_TRUE(s.replyIsNull);
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_Win_FinishScript: failed to open reply file [2]"));
}

TEST_F(ScriptLauncherTest, ARunPastItsTimeOutIsStoppedWithItsChildren) {
  // The script starts a child, notes its process id and waits, so that two processes are alive
  // when the time-out strikes.
  std::string sleeper = Script("sleeper.sh", "sleep 30 &\necho $! > \"" + (root / "child.pid") + "\"\nwait");
  auto start = std::chrono::steady_clock::now();
  DWORD key = Run(sleeper, 1, 1);
  ASSERT_TRUE(WaitForResults(1));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_STOPPED), ResultFor(1).status);
  EXPECT_GE(seconds, 1.0);
  // Far below the 30 s the child sleeps, so the run cannot have ended by itself.
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_CheckForTimeOut: script timed out [" + std::to_string(key) + "]"));
  // The script's own child went with it.
  pid_t child = static_cast<pid_t>(std::stol(ReadWholeFile(root / "child.pid")));
  // The child may vanish a little after the callback, so this polls for up to 2 s.
  EXPECT_TRUE(ProcessGone(child));
}

TEST_F(ScriptLauncherTest, ASingleInstanceScriptRunsOnceAtATime) {
  std::string single = Script("single.sh", "sleep 1");
  std::string shared = Script("shared.sh", "sleep 1");
  ASSERT_NE(0, SCRIPT_LAUNCHER_S_SetSingleInstaceScript(single.c_str(), 0, 0));
  // Registering the same command again is no error: the call still returns non-zero, and the trace
  // checked below shows that the entry was found.
  ASSERT_NE(0, SCRIPT_LAUNCHER_S_SetSingleInstaceScript(single.c_str(), 0, 0));
  DWORD first = Run(single, 1);
  // Without this wait the second run could be started before the first counts as running, and
  // would not be refused.
  ASSERT_TRUE(WaitUntilRunning(first));
  Run(single, 2);
  // A command not registered runs any number of times at once.
  DWORD a = Run(shared, 3);
  DWORD b = Run(shared, 4);
  ASSERT_TRUE(WaitUntilRunning(a));
  ASSERT_TRUE(WaitUntilRunning(b));
  ASSERT_TRUE(WaitForResults(4));
  std::vector<Result> results = Results();
  EXPECT_EQ(2u, results[0].argument);  // refused at once, long before the others end
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_ALREADY_RUNNING), results[0].status);
  EXPECT_TRUE(results[0].replyIsNull);
  EXPECT_EQ(0u, ResultFor(1).status);
  EXPECT_EQ(0u, ResultFor(3).status);
  EXPECT_EQ(0u, ResultFor(4).status);
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_AddSingleInstaceScript found in list [" + single + "]"));
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_RunScript: the script is Single Instance and is currently running"));
}

TEST_F(ScriptLauncherTest, RunsThatCannotStartReportTheirStatus) {
  // A script that would run, so that the last two cases fail for their bare name and their
  // environment alone.
  std::string ok = Script("ok.sh", "exit 0");
  struct Case {
    std::string command;
    std::string env;
    DWORD status;
  } cases[] = {
      {root / "scripts/missing.sh", "", SCRIPT_LAUNCHER_STATUS_NOT_FOUND},
      {root / "nofolder/missing.sh", "", SCRIPT_LAUNCHER_STATUS_NOT_FOUND},
      {root / "scripts", "", SCRIPT_LAUNCHER_STATUS_NOT_FOUND},
      {"ok.sh", "", SCRIPT_LAUNCHER_STATUS_CREATE_FAILED},
      {ok, Block({"=bad", "x"}), SCRIPT_LAUNCHER_STATUS_ENVIRONMENT},
  };
  DWORD argument = 100;
  // Arguments are 100 to 104 in the order of the cases; the loop below counts the same way to pair
  // each result with its case.
  for (const Case& c : cases) Run(c.command, argument++, SCRIPT_LAUNCHER_NO_TIMEOUT, c.env);
  ASSERT_TRUE(WaitForResults(std::size(cases)));
  argument = 100;
  for (const Case& c : cases) {
    Result r = ResultFor(argument++);
    EXPECT_EQ(c.status, r.status) << c.command;
    EXPECT_TRUE(r.replyIsNull) << c.command;
  }
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_RunScript: failed to extract folder part from script path [ok.sh]"));
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_ScriptFailedToRun: finish script [1]"));
  // Nothing was left running or listed; a record is freed right after its
  // callback, so stop the threads to look.
  SCRIPT_LAUNCHER_S_Stop();
  EXPECT_EQ(0, msRunningScripts.iInUse);
}

TEST_F(ScriptLauncherTest, FiftyConcurrentRunsFinishAndTheOldestStillTimesOut) {
  // The oldest of 51 runs is beyond the 50 waited for: its time-out still
  // stops it at 2 s, but its end is noticed only once a newer run ends.
  std::string longSleeper = Script("long.sh", "sleep 30");
  // Longer than the 2 s time-out of the oldest run, so that all 51 are still running when it
  // strikes.
  std::string shortSleeper = Script("short.sh", "sleep 4");
  DWORD oldest = Run(longSleeper, 1000, 2);
  // Makes sure that this run is listed before the fifty others and thus is the oldest.
  ASSERT_TRUE(WaitUntilRunning(oldest));
  for (DWORD i = 0; i < 50; ++i) Run(shortSleeper, i);
  ASSERT_TRUE(WaitForResults(51, 60));
  std::vector<Result> results = Results();
  // The oldest is killed at about 2 s, but the short ones end at about 4 s, and one of those must
  // be reported before it.
  EXPECT_NE(1000u, results[0].argument);
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_STOPPED), ResultFor(1000).status);
  for (DWORD i = 0; i < 50; ++i) EXPECT_EQ(0u, ResultFor(i).status) << i;
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_BuildCurrentRunningHandleArray: max scripts number exceeded"));
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_CheckForTimeOut: script timed out [" + std::to_string(oldest) + "]"));
  // A record is freed right after its callback: stop the threads to look.
  SCRIPT_LAUNCHER_S_Stop();
  EXPECT_EQ(0, msRunningScripts.iInUse);
}

TEST_F(ScriptLauncherTest, AScriptSeesExactlyTheEnvironmentItWasGiven) {
  // The dump goes to the path given as the script's first argument, which also shows that a
  // command may carry arguments after the script's path. The working folder is added as a line of
  // its own.
  std::string dump = Script("dump.sh", "env > \"$1\"\necho \"CWD=$(pwd)\" >> \"$1\"");
  std::string first = root / "first.env";
  std::string second = root / "second.env";
  // The block ends after a name: the name stays unset.
  Run(dump + " " + first, 1, SCRIPT_LAUNCHER_NO_TIMEOUT,
      Block({"ALPHA", "one two", "BETA", "x=y", "GAMMA", "\xC3\xBCn\xC3\xAF", "LONELY"}),
      "POST_SNAPSHOT_SCRIPT_3|17|2>");
  // The first run must be over before the second starts, so that anything it left behind would
  // show up there.
  ASSERT_TRUE(WaitForResults(1));
  Run(dump + " " + second, 2, SCRIPT_LAUNCHER_NO_TIMEOUT, Block({"DELTA", "4"}), "PRE_SNAPSHOT_SCRIPT");
  ASSERT_TRUE(WaitForResults(2));

  std::map<std::string, std::string> env = EnvOf(first);
  EXPECT_EQ("one two", env["ALPHA"]);
  EXPECT_EQ("x=y", env["BETA"]);
  EXPECT_EQ("\xC3\xBCn\xC3\xAF", env["GAMMA"]);
  // Both job variables come from the tag, not from the block: the parts after the bars of
  // "POST_SNAPSHOT_SCRIPT_3|17|2>" give 17 and 2, the closing bracket dropped.
  EXPECT_EQ("17", env["JobID"]);
  EXPECT_EQ("2", env["JobStatus"]);
  EXPECT_EQ(root / "data/script_reply/run_1.rsp", env["response_file_name"]);
  EXPECT_EQ(root / "scripts", env["CWD"]);
  // Asked with count, since reading by index would give an empty string for an unset name and a
  // name set to nothing alike.
  EXPECT_EQ(0u, env.count("LONELY"));
  EXPECT_EQ(getenv("PATH") ? getenv("PATH") : "", env["PATH"]);
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_SetEnvironmentVariables: missing variable data"));

  // Nothing of the first run reaches the second, nor the server itself.
  std::map<std::string, std::string> later = EnvOf(second);
  EXPECT_EQ("4", later["DELTA"]);
  EXPECT_EQ(root / "data/script_reply/run_2.rsp", later["response_file_name"]);
  // The second tag has no bars, so the job variables must be absent as well as those of the first
  // block.
  for (const char* name : {"ALPHA", "BETA", "GAMMA", "JobID", "JobStatus"}) {
    EXPECT_EQ(0u, later.count(name)) << name;
    std::string value;
    EXPECT_FALSE(PROC_S_GetEnv(name, &value)) << name;
  }
  std::string value;
  EXPECT_FALSE(PROC_S_GetEnv("response_file_name", &value));
}

TEST_F(ScriptLauncherTest, StopOneStopAllAndStopTheModule) {
  std::string sleeper = Script("sleeper.sh", "sleep 30");
  DWORD k1 = Run(sleeper, 1), k2 = Run(sleeper, 2), k3 = Run(sleeper, 3);
  for (DWORD k : {k1, k2, k3}) ASSERT_TRUE(WaitUntilRunning(k));
  // A key that belongs to no run is not an error for the caller.
  EXPECT_NE(0, SCRIPT_LAUNCHER_S_StopRunningScript(999));
  EXPECT_NE(0, SCRIPT_LAUNCHER_S_StopRunningScript(k2));
  ASSERT_TRUE(WaitForResults(1));
  // The single result so far is that of the stopped run; the other two must go on undisturbed.
  EXPECT_EQ(2u, Results()[0].argument);
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_STOPPED), Results()[0].status);
  EXPECT_TRUE(SCRIPT_LAUNCHER_S_IsScriptRunning(k1));
  EXPECT_FALSE(SCRIPT_LAUNCHER_S_IsScriptRunning(k2));

  EXPECT_NE(0, SCRIPT_LAUNCHER_S_StopAllRunningScripts());
  // Three in total: the one stopped before and the two stopped now.
  ASSERT_TRUE(WaitForResults(3));
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_STOPPED), ResultFor(1).status);
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_STOPPED), ResultFor(3).status);
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_Win_StopAllRunningScripts: kill script [" + std::to_string(k1) + "]"));

  // Stopping the module reports what still runs; it starts again afresh.
  ASSERT_TRUE(WaitUntilRunning(Run(sleeper, 4)));
  ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Stop());
  ASSERT_TRUE(WaitForResults(4));
  EXPECT_EQ(static_cast<DWORD>(SCRIPT_LAUNCHER_STATUS_STOPPED), ResultFor(4).status);
  ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
  // The files folder is set again after the restart, as SetUp does.
  ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath((root / "data").c_str()));
  // Key 1 again shows that numbering restarts with the module, while g_results still holds the
  // four earlier results.
  EXPECT_EQ(1u, Run(Script("quick.sh", "exit 3"), 5));
  ASSERT_TRUE(WaitForResults(5));
  EXPECT_EQ(3u, ResultFor(5).status);
  // A record is freed right after its callback: stop the threads to look.
  SCRIPT_LAUNCHER_S_Stop();
  EXPECT_EQ(0, msRunningScripts.iInUse);
}

TEST_F(ScriptLauncherTest, ListsArePrintedToTheTrace) {
  std::string sleeper = Script("sleeper.sh", "sleep 30");
  std::string single = Script("single.sh", "exit 0");
  // Registered but never run: this list shows registrations, the other one live runs.
  SCRIPT_LAUNCHER_S_SetSingleInstaceScript(single.c_str(), 0, 0);
  DWORD key = Run(sleeper, 1);
  ASSERT_TRUE(WaitUntilRunning(key));
  // Must come while the sleeper is running, hence the wait before it and the stop after it.
  SCRIPT_LAUNCHER_S_PrintListOfRunningScripts();
  SCRIPT_LAUNCHER_S_PrintListOfSingleInstanceScripts();
  SCRIPT_LAUNCHER_S_StopAllRunningScripts();
  ASSERT_TRUE(WaitForResults(1));
  EXPECT_TRUE(TraceHas("*************  All Running Scripts  ****************"));
  EXPECT_TRUE(TraceHas("************* Single Instance Script ****************"));
  EXPECT_TRUE(TraceHas("*  1. " + sleeper));
  EXPECT_TRUE(TraceHas("*  1. " + single));
}

TEST_F(ScriptLauncherTest, CommonScriptsPathComesFromTheRegistry) {
  char buffer[600];
  DWORD size = sizeof buffer;
  // Relies on the install path not being in the registry when the test starts.
  EXPECT_EQ(0, SCRIPT_LAUNCHER_S_GetCommonScriptsPath(buffer, &size));
  EXPECT_TRUE(TraceHas("SCRIPT_LAUNCHER_GetCommonScriptsPath: key not in registry"));

  HKEY key = nullptr;
  ASSERT_EQ(0, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, SCRIPT_LAUNCHER_REGISTRY_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                 nullptr, &key, nullptr));
  const char install[] = "C:\\Program Files\\Quorvane\\";
  ASSERT_EQ(0, ml_RegSetValueEx(key, "InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(install),
                                sizeof install));
  ml_RegCloseKey(key);
  // Set anew before each call, because the launcher gets its address and may change it.
  size = sizeof buffer;
  ASSERT_EQ(1, SCRIPT_LAUNCHER_S_GetCommonScriptsPath(buffer, &size));
  EXPECT_STREQ("C:\\Program Files\\Quorvane\\server\\Scripts\\", buffer);
  // No room for the folder after the install path.
  char small[sizeof install + 4];
  // The whole path needs 42 bytes: 26 for the install path, 15 for the folder after it and the
  // closing zero. This buffer has 31, so the install path alone would fit.
  size = sizeof small;
  EXPECT_EQ(0, SCRIPT_LAUNCHER_S_GetCommonScriptsPath(small, &size));
}
