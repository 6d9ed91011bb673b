// The liveness check and the restart road: which modules are judged silent
// and when, the restart script's loop, the in-progress copy, and a whole
// server (this test program as a child process) whose fake data mover stops
// answering and that restarts itself through the stand-in service manager.
#include "foundation/Date.h"
#include "foundation/DirSearch.h"
#include "manager/MGR.h"
#include "repository/ReplibMgr.h"
#include "service/CLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "service/ServerProcess.h"
#include "service/ServiceHost.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// ------------------------------------------------------------ the check in this process

Relaxed<LONGLONG> g_nowMs = 1700000000000LL;  // the fake clock, read by the trace's threads too
int g_dmProbes = 0;
int g_dmAnswersLeft = 0;  // probes the fake data mover still answers; -1 for ever

int FakeDmProbe() {
  ++g_dmProbes;
  if (g_dmAnswersLeft != 0) {
    INI_S_AnswerPeriodicCheck(DM);
    if (g_dmAnswersLeft > 0) --g_dmAnswersLeft;
  }
  return 1;
}
int SilentCowProbe() { return 1; }

class PeriodicCheckTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    DATE_S_SetNowSource([] { return g_nowMs.load(); });
    VOK_CONF_sStaticConfiguration.dwPeriodicCheckResetTimeout = 1;  // six passes of 10 seconds
    GEN_flInitializationStageCompleted = 1;
    MGR_flResetAppliance = 0;
    flInProgress = 0;
    INI_S_ClearPeriodicCheckTable();
    ASSERT_EQ(1, INI_S_SetPeriodicCheckProbe(DM, FakeDmProbe));
    ASSERT_EQ(1, INI_S_SetPeriodicCheckProbe(COW_SYNC, SilentCowProbe));
    g_dmProbes = 0;
  }
  void TearDown() override {
    INI_S_SetPeriodicCheckProbe(DM, nullptr);
    INI_S_SetPeriodicCheckProbe(COW_SYNC, nullptr);
    GEN_flInitializationStageCompleted = 0;
    flInProgress = 0;
    DATE_S_SetNowSource(nullptr);
    LoggingTest::TearDown();
  }
  // The manager's tick, once a second, for that many seconds; the second of
  // the first reset, or -1.
  int Tick(int iSeconds) {
    for (int s = 0; s < iSeconds; ++s) {
      g_nowMs += 1000;
      INI_S_PeriodicCheck();
      if (MGR_flResetAppliance) return s + 1;
    }
    return -1;
  }
};

TEST_F(PeriodicCheckTest, AnsweringModulesAndNeverStampedOnesAreNotJudged) {
  g_dmAnswersLeft = -1;
  EXPECT_EQ(-1, Tick(600));
  EXPECT_EQ(60, g_dmProbes);  // one probe pass every 10 seconds
  EXPECT_EQ(0u, INI_dwModulePeriodicCheckTimes[COW_SYNC][INI_CURRENT_STAMP]);
}

TEST_F(PeriodicCheckTest, ModuleSilentForAWholePeriodAsksForTheRestart) {
  // Four answers: the stamp moves before the verification of pass 6 and not
  // before that of pass 12 (second 111).
  g_dmAnswersLeft = 4;
  const int second = Tick(600);
  EXPECT_GE(second, 100);
  EXPECT_LE(second, 120);
  EXPECT_EQ(1u, MGR_flResetAppliance);
  // The module's name as the trace's table writes it.
  EXPECT_TRUE(TraceHas("INI_S_PeriodicCheck: Sorry, module [DM       ] didn't answer after 1 minutes, we will initiate "
                       "a reset"));
  EXPECT_TRUE(TraceHas("INI_S_PeriodicCheck: We need to reset the box, sorry"));
}

TEST_F(PeriodicCheckTest, NothingIsJudgedWhileARepositoryDiskChanges) {
  g_dmAnswersLeft = 1;
  flInProgress = 1;
  EXPECT_EQ(-1, Tick(600));
  EXPECT_EQ(0, g_dmProbes);
  EXPECT_EQ(0u, INI_dwModulePeriodicCheckTimes[DM][INI_CURRENT_STAMP]);
  // Watching starts afresh: one answer, then a whole period before a judgement.
  flInProgress = 0;
  const int second = Tick(600);
  EXPECT_GE(second, 60);
  EXPECT_LE(second, 130);
}

TEST_F(PeriodicCheckTest, OnlyTheProbedModulesTakeAProbe) {
  EXPECT_EQ(0, INI_S_SetPeriodicCheckProbe(GENERAL, FakeDmProbe));
  EXPECT_EQ(0, INI_S_SetPeriodicCheckProbe(INI_PERIODIC_CHECK_MODULES, FakeDmProbe));
  for (DWORD m : {DM, MGR, COW_SYNC, AGI, DAS}) EXPECT_EQ(1, INI_S_SetPeriodicCheckProbe(m, nullptr)) << m;
}

// ------------------------------------------------------------ the restart script and the in-progress copy

class RestartScriptTest : public RootedTest {
 protected:
  void SetUp() override {
    snprintf(szFilesPath, sizeof szFilesPath, "%s", (root / "data").c_str());
    mkdir(szFilesPath, 0755);
    INI_S_SetClockScale(60000);  // the minute's wait takes a millisecond
  }
  void TearDown() override {
    INI_S_SetClockScale(1);
    szFilesPath[0] = 0;
    szMGRInprogress[0] = 0;
  }
  int Lines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RestartScriptTest, EndsAfterAStartThatSucceedsOrSixThatFail) {
  struct {
    const char* result;
    int attempts;
    const char* errorlevel;
  } cases[] = {{"true", 1, "errorlevel [0]"}, {"false", 6, "errorlevel [1]"}};
  for (const auto& c : cases) {
    const std::string script = root / "rerun.sh", counter = root / "attempts";
    unlink(counter.c_str());
    unlink((root / "data/rerun.log").c_str());
    const std::string command = "echo try >> '" + counter + "'; " + c.result;
    ASSERT_EQ(1, INI_S_WriteRestartScript(script.c_str(), command.c_str()));
    EXPECT_NE(std::string::npos, ReadWholeFile(script).find("\nsleep 0.001\n"));
    ASSERT_EQ(0, system(("/bin/sh '" + script + "'").c_str()));
    EXPECT_EQ(c.attempts, Lines(ReadWholeFile(counter), "try")) << c.result;
    const std::string log = ReadWholeFile(root / "data/rerun.log");
    EXPECT_EQ(0u, log.find("start script\n"));
    EXPECT_EQ(c.attempts, Lines(log, "before start service\n"));
    EXPECT_EQ(c.attempts, Lines(log, c.errorlevel));
    EXPECT_EQ(c.attempts - 1, Lines(log, "retry to start service\n"));
    EXPECT_NE(std::string::npos, log.find("exit script\n"));
  }
}

TEST_F(RestartScriptTest, InProgressFileIsCopiedUnderTheTime) {
  snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s", (root / "data/inprogress.txt").c_str());
  EXPECT_EQ(0, Init_S_SaveInprogressFile());  // nothing to copy yet
  WriteWholeFile(szMGRInprogress, "[JOB1]\n");
  ASSERT_NE(0, Init_S_SaveInprogressFile());
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(root / "data/OldConfFiles"))
    copies.push_back(e.path().filename().string());
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ(0u, copies[0].find("inprogress.txt."));
  EXPECT_EQ(copies[0].size() - 4, copies[0].rfind(".SAV"));
  EXPECT_EQ("[JOB1]\n", ReadWholeFile(root / ("data/OldConfFiles/" + copies[0])));
}

TEST_F(RestartScriptTest, RestartRoadThatCannotWriteItsScriptSaysSoBeforeEnding) {
  // The data folder is missing, so the script cannot be written.
  snprintf(szFilesPath, sizeof szFilesPath, "%s", (root / "gone").c_str());
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    if (!OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME)) _exit(98);
    INI_S_TakeRestartRoad(SVCHOST_SERVICE_NAME, FALSE);
    _exit(97);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  const std::vector<std::string> events = EventsWithId(root.Path(), 7505);
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find("does not restart itself: the restart script could not be written"))
      << events[0];
}

// ------------------------------------------------------------ a whole server that hangs

TEST(LivenessRestart, SilentModuleRestartsTheServerThroughTheServiceManager) {
  TestRoot root;
  const std::string console = root / "console.txt", calls = root / "systemctl.calls";
  // The root is a registered service, and systemctl records its calls.
  {
    ServerProcess reg;
    ASSERT_TRUE(reg.Start(root.Path(), {"-Service"}, console));
    ASSERT_EQ(0, reg.Wait(10000));
  }
  mkdir((root / "bin").c_str(), 0755);
  WriteWholeFile(root / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nexit 0\n");
  chmod((root / "bin/systemctl").c_str(), 0755);
  const std::string data = DataFolderOf(root.Path());
  DIR_SEARCH_CreateSubDirectories((data + "/").c_str());
  WriteWholeFile(data + "/quelm_conf.txt",
                 "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n\n"
                 "[General configuration]\nPeriodic Check Reset Timeout\t=\t1\n");

  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The server, with a data mover that answers four probes and then hangs.
    // A "minute" of the service clock is 3 s: on a loaded machine a real
    // module must still answer its probes in time, so that only the data
    // mover is found silent.
    setenv("PATH", (root.Path() + "/bin:" + getenv("PATH")).c_str(), 1);
    setenv("INVOCATION_ID", "0123456789abcdef", 1);
    if (!freopen(console.c_str(), "a", stdout)) _exit(99);
    dup2(fileno(stdout), 2);
    g_dmAnswersLeft = 4;
    // The real data mover registers its probe at start-up: the fake one
    // takes its place once start-up is complete.
    std::thread([] {
      while (!GEN_flInitializationStageCompleted) usleep(1000);
      INI_S_SetPeriodicCheckProbe(DM, FakeDmProbe);
    }).detach();
    std::string rootArg = root.Path();
    char* argv[] = {const_cast<char*>("quorvane-server"), const_cast<char*>("--root"), rootArg.data(),
                    const_cast<char*>("--agent-port"), const_cast<char*>("0"), const_cast<char*>("--disk-channel-port"),
                    const_cast<char*>("0"), const_cast<char*>("--clock-scale"), const_cast<char*>("20"),
                    const_cast<char*>("--admin-port"), const_cast<char*>("0"), const_cast<char*>("--cli-port"),
                    const_cast<char*>("0"), const_cast<char*>("--status-port"), const_cast<char*>("0"), nullptr};
    SVCHOST_S_EndProcess(SVCHOST_S_Main(15, argv));
  }
  int status = -1;
  ASSERT_TRUE(WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 180000)) << ReadWholeFile(console);
  if (waitpid(child, nullptr, WNOHANG) == 0) kill(child, SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_TRUE(AnyLineHas(ServerClog(root.Path()), "QVS7500E Server module 18 stopped answering"));
  const std::vector<std::string> trace = ServerTrace(root.Path());
  EXPECT_TRUE(AnyLineHas(trace, "INI_S_PeriodicCheck: Sorry, module [DM       ] didn't answer after 1 minutes"));
  EXPECT_TRUE(AnyLineHas(trace, "MAIN: script created"));
  EXPECT_TRUE(FileExists(data + "/DebugDumpCreate.txt"));
  EXPECT_NE(std::string::npos, ReadWholeFile(data + "/rerun.sh").find("\nsystemctl start 'quorvane-server.service'\n"));
  // The service stopped, and the script outlived it and started it again.
  EXPECT_EQ(1u, EventsWithId(root.Path(), 5008).size());
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(data + "/rerun.log").find("exit script") != std::string::npos; },
                      20000))
      << ReadWholeFile(data + "/rerun.log");
  EXPECT_EQ("start quorvane-server.service\n", ReadWholeFile(calls));
  EXPECT_NE(std::string::npos, ReadWholeFile(data + "/rerun.log").find("errorlevel [0]"));
}

}  // namespace
