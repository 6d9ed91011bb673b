// The server executable on a private root: it comes up through the whole
// start-up sequence and stays up, a stop signal ends it, a second instance
// waits, a failing fatal step or an unusable root ends the process with its
// reason, and the crash-loop guard refuses the fourth start within 900 seconds.
#include "common/LocalSmbd.h"
#include "foundation/DirSearch.h"
#include "service/WinUtilsSync.h"
#include "platform/Samba.h"
#include "platform/mlWin.h"
#include "service/Init.h"
#include "service/ServerProcess.h"
#include "service/ServiceHost.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// The service clock runs 20 times faster: the two one-second clock
// calibrations of the start take 50 ms each.
const std::vector<std::string> kFast = {"--agent-port", "0", "--disk-channel-port", "0", "--clock-scale", "20", "--admin-port", "0", "--cli-port", "0", "--status-port", "0"};

bool Started(const std::string& root) { return AnyLineHas(ServerClog(root), "QVS1501I"); }

class StartupTest : public RootedTest {
 protected:
  std::string Root() const { return root.Path(); }
  std::string Console() const { return root / "console.txt"; }
};

TEST_F(StartupTest, ComesUpThroughEveryStepAndStopsOnSigterm) {
  ASSERT_TRUE(AddFolderLocationBeforeStart());
  // The synchronisation share's group for the mount tool, one this machine
  // has; the machine's own Samba configuration stays out of the test.
  const char* group = getgrnam("nogroup") ? "nogroup" : "root";
  SetRegistryText(WIN_UTILS_SYNC_SETTINGS_KEY, WIN_UTILS_SYNC_MOUNT_GROUP_VALUE, group);
  SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, root / "no-smb.conf");
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), kFast, Console()));
  ASSERT_TRUE(WaitFor([&] { return Started(Root()); }, 30000)) << ReadWholeFile(Console());

  std::vector<std::string> trace = ServerTrace(Root());
  for (const char* banner : {"***         BriskoRestore          ***", "***          6.1.4.00001           ***"})
    EXPECT_TRUE(AnyLineHas(trace, banner)) << banner;
  // Every step of the table leaves one line, run or skipped, and never both.
  std::set<int> done, skipped, failed;
  for (const std::string& l : trace) {
    int step = 0;
    size_t at = l.find("INIT_S_InitializeModules: step ");
    if (at == std::string::npos || sscanf(l.c_str() + at, "INIT_S_InitializeModules: step %d", &step) != 1) continue;
    if (l.find("] done") != std::string::npos) done.insert(step);
    if (l.find("] skipped, its module is not built yet") != std::string::npos) skipped.insert(step);
    if (l.find("] failed") != std::string::npos) failed.insert(step);
  }
  for (int step = 6; step <= 101; ++step)
    EXPECT_TRUE(done.count(step) || skipped.count(step) || (step == 97 && failed.count(step))) << "step " << step;
  // Only logged: the build folder has no "mount", "NLS" and "Common" folders
  // for the mount tool's folder at the locations.
  EXPECT_EQ(std::set<int>{97}, failed);
  // Step 20 starts the filter driver; the version registry (step 39) still
  // accepts it.
  for (int step : {6, 10, 12, 13, 16, 17, 18, 20, 22, 28, 32, 38, 39, 59, 63, 68, 70, 71, 72, 73, 75, 98, 99, 100, 101})
    EXPECT_TRUE(done.count(step)) << step;
  EXPECT_TRUE(done.count(43) && done.count(46));
  EXPECT_TRUE(done.count(74));  // the relocation module
  EXPECT_TRUE(AnyLineHas(trace, "step 59 [VOK_AGENT_S_Init] done"));
  // Step 14 prepared the lock file shared with the mount tool.
  EXPECT_TRUE(AnyLineHas(trace, "step 14 [REPLIB_MGR_S_InitPrcessesSynchronization] done"));
  EXPECT_TRUE(FileExists(root / "ProgramData/Corvat/QRM/Quorvane/QuorvaneSync/" WIN_UTILS_SYNC_FILE_NAME));

  std::vector<std::string> clog = ServerClog(Root());
  EXPECT_TRUE(AnyLineHas(clog, "QVS1500I Quorvane Server 6.1.4.00001 is starting."));
  EXPECT_TRUE(AnyLineHas(clog, "QVS1501I Quorvane Server 6.1.4.00001 has started all its modules."));
  ASSERT_EQ(1u, EventsWithId(Root(), 1531).size());
  EXPECT_NE(std::string::npos, EventsWithId(Root(), 1531)[0].find("\tSUCCESS\t1531\tQVS1531I"));

  // It stays up until asked to stop.
  EXPECT_EQ(-1, server.Wait(500));
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(10000));
  ASSERT_EQ(1u, EventsWithId(Root(), 5008).size());
  EXPECT_NE(std::string::npos, EventsWithId(Root(), 5008)[0].find("\tWARNING\t5008\t"));

  // A normal start prints nothing that looks like a failure and reports no
  // error event.
  std::string console = ReadWholeFile(Console());
  for (char& c : console) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"error", "fail", "can't", "cannot", "sorry"})
    EXPECT_EQ(std::string::npos, console.find(word)) << word << " in:\n" << ReadWholeFile(Console());
  EXPECT_EQ(std::string::npos, ReadWholeFile(root / "eventlog.txt").find("\tERROR\t"))
      << ReadWholeFile(root / "eventlog.txt");
}

TEST_F(StartupTest, SecondInstanceWaitsAndSaysSo) {
  ServerProcess first, second;
  ASSERT_TRUE(first.Start(Root(), kFast, Console()));
  ASSERT_TRUE(WaitFor([&] { return Started(Root()); }, 30000));
  const std::string console2 = root / "console2.txt";
  ASSERT_TRUE(second.Start(Root(), kFast, console2));
  const std::string waiting = "Another server runs on the root " + Root() +
                              ": this one waits until it ends (SIGTERM or Ctrl-C stops waiting)\n";
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(console2).find(waiting) != std::string::npos; }, 10000));
  // It waits without starting anything of its own, and says so once.
  EXPECT_EQ(-1, second.Wait(1500));
  const std::string said = ReadWholeFile(console2);
  EXPECT_EQ(said.find(waiting), said.rfind(waiting)) << said;
  EXPECT_EQ(1u, EventsWithId(Root(), 1531).size());
  EXPECT_EQ(1u, EventsWithId(Root(), 1500).size());
  second.Signal(SIGTERM);
  EXPECT_EQ(0, second.Wait(10000));
  first.Signal(SIGINT);
  EXPECT_EQ(0, first.Wait(10000));
}

TEST_F(StartupTest, FailedStartUpEndsWithItsReason) {
  // Each case damages a fresh root so that one fatal step fails.
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> damage;
    const char* module;  // the failing step's name in event 7541 and on the console
    int step;
  };
  const Case cases[] = {
      {"a key file that is no key",
       [](const std::string& r) { WriteWholeFile(DataFolderOf(r) + "/crypto.key", "not a key\n"); }, "CRYPTO_S_Init",
       6},
      {"a registry that is a folder",
       [](const std::string& r) { ASSERT_EQ(0, mkdir((r + "/registry.txt").c_str(), 0755)); },
       "WriteStartTimeToRegistry", 17},
      // A "Dump File Name" of 99 characters makes the general configuration fail.
      {"an over-long dump name",
       [](const std::string& r) {
         WriteWholeFile(DataFolderOf(r) + "/quelm_conf.txt",
                        "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n\n"
                        "[File System]\nDump File Name\t=\t" + std::string(99, 'd') + "\n");
       },
       "General Configuration", 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string r = root / ("case" + std::to_string(c.step));
    DIR_SEARCH_CreateSubDirectories((DataFolderOf(r) + "/").c_str());
    c.damage(r);
    const std::string console = r + "-console.txt";
    ServerProcess server;
    ASSERT_TRUE(server.Start(r, kFast, console));
    // The process ends by itself, with a failure status and its reason.
    EXPECT_EQ(SVCHOST_EXIT_STARTUP_FAILED, server.Wait(30000)) << ReadWholeFile(console);
    const std::string text = ReadWholeFile(console);
    EXPECT_NE(std::string::npos, text.find("Start-up failed: step " + std::to_string(c.step) + " (" + c.module +
                                           ") failed. The server ends (event 7541 in the event log).\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("Quorvane Server stopped: start-up failed: step ")) << text;
    ASSERT_EQ(1u, EventsWithId(r, 7541).size());
    EXPECT_NE(std::string::npos,
              EventsWithId(r, 7541)[0].find(std::string("\tERROR\t7541\tQVS7541E The server module ") + c.module));
    // Nothing after the failing step ran, and no restart was prepared.
    EXPECT_TRUE(ServerClog(r).empty());
    EXPECT_TRUE(EventsWithId(r, 1531).empty());
    EXPECT_FALSE(FileExists(DataFolderOf(r) + "/rerun.sh"));
    EXPECT_EQ(1u, EventsWithId(r, 5008).size());
  }
}

// Roots on file systems of the test's own (tmpfs), in a mount namespace of
// the test's own; skipped where the test may not mount.
class MountedRootTest : public StartupTest {
 protected:
  void SetUp() override {
    if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "mount namespaces are not allowed here: " << strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "cannot make the mounts private: " << strerror(errno);
  }
  // Mounts a tmpfs with the flags and options on the folder; false when not allowed.
  bool Mount(const std::string& folder, unsigned long flags, const char* options) {
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
    return mount("tmpfs", folder.c_str(), "tmpfs", flags, options) == 0;
  }
};

TEST_F(MountedRootTest, LowSpaceWaitIsSaidOnceAndEndsWhenSpaceComes) {
  const std::string small = root / "small";
  if (!Mount(small, 0, "size=100m")) GTEST_SKIP() << "cannot mount a file system: " << strerror(errno);
  ServerProcess server;
  ASSERT_TRUE(server.Start(small, kFast, Console()));
  const std::string wait = "Start-up waits for 200 MB of free space on the file system of ";
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find(wait) != std::string::npos; }, 30000))
      << ReadWholeFile(Console());
  ASSERT_TRUE(WaitFor([&] { return EventsWithId(small, 7063).size() >= 10; }, 30000));
  std::string text = ReadWholeFile(Console());
  EXPECT_EQ(text.find(wait), text.rfind(wait)) << text;
  EXPECT_EQ(std::string::npos, text.find("Start-up complete"));
  // More room: start-up goes on.
  ASSERT_EQ(0, mount(nullptr, small.c_str(), nullptr, MS_REMOUNT, "size=700m")) << strerror(errno);
  EXPECT_TRUE(WaitFor([&] { return ReadWholeFile(Console()).find("Start-up complete") != std::string::npos; }, 30000))
      << ReadWholeFile(Console());
  text = ReadWholeFile(Console());
  EXPECT_EQ(text.find(wait), text.rfind(wait)) << text;
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(10000));
  umount2(small.c_str(), MNT_DETACH);
}

TEST_F(MountedRootTest, ReadOnlyRootFailsAtOnce) {
  const std::string ro = root / "ro";
  if (!Mount(ro, MS_RDONLY, "size=1m")) GTEST_SKIP() << "cannot mount a file system: " << strerror(errno);
  ServerProcess server;
  ASSERT_TRUE(server.Start(ro, kFast, Console()));
  const int status = server.Wait(10000);
  umount2(ro.c_str(), MNT_DETACH);
  EXPECT_EQ(SVCHOST_EXIT_STARTUP_FAILED, status) << ReadWholeFile(Console());
  const std::string text = ReadWholeFile(Console());
  const std::string warning = "Warning: QUELM APPLIANCE mutex could not be created (error 5)\n";
  EXPECT_NE(std::string::npos, text.find(warning)) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "said once, not every 4 seconds";
  EXPECT_NE(std::string::npos, text.find("Start-up failed: the single-instance lock file " + ro +
                                         "/QUELM APPLIANCE.lock cannot be created (error 5); the root folder must "
                                         "be writable."))
      << text;
}

// The "Start Time" value as the server left it.
std::string StartTimes() {
  HKEY key = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, INIT_SERVER_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
  char text[INIT_START_TIME_BUFFER_SIZE] = "";
  DWORD type = 0, size = sizeof text;
  LONG rc = ml_RegQueryValueEx(key, INIT_START_TIME_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  ml_RegCloseKey(key);
  return rc == ERROR_SUCCESS ? std::string(text) : "<no value>";
}

TEST_F(StartupTest, FourthStartWithin900SecondsIsRefused) {
  for (int start = 1; start <= 3; ++start) {
    ServerProcess server;
    ASSERT_TRUE(server.Start(Root(), kFast, Console()));
    ASSERT_TRUE(WaitFor([&] { return EventsWithId(Root(), 1531).size() == static_cast<size_t>(start); }, 30000));
    server.Signal(SIGTERM);
    ASSERT_EQ(0, server.Wait(10000));
    // The value keeps the last three starts, oldest first, 15 bytes each.
    std::string times = StartTimes();
    ASSERT_EQ(15u * start, times.size()) << times;
    EXPECT_EQ('[', times[0]);
    EXPECT_EQ("]\n", times.substr(13, 2));
  }
  ServerProcess fourth;
  ASSERT_TRUE(fourth.Start(Root(), kFast, Console()));
  // Refused: event 7540, the value emptied, the process ends by itself.
  ASSERT_TRUE(WaitFor([&] { return !EventsWithId(Root(), 7540).empty(); }, 30000)) << ReadWholeFile(Console());
  EXPECT_NE(std::string::npos, EventsWithId(Root(), 7540)[0].find("was started 4 times since"));
  EXPECT_EQ(0, fourth.Wait(10000));
  EXPECT_NE(std::string::npos, ReadWholeFile(Console()).find("Quorvane Server stopped: the start was refused: too "
                                                             "many starts within 900 seconds (event 7540)\n"));
  EXPECT_EQ("", StartTimes());
  EXPECT_EQ(3u, EventsWithId(Root(), 1531).size());
  // After a refusal the count starts afresh.
  ServerProcess fifth;
  ASSERT_TRUE(fifth.Start(Root(), kFast, Console()));
  ASSERT_TRUE(WaitFor([&] { return EventsWithId(Root(), 1531).size() == 4; }, 30000));
  fifth.Signal(SIGTERM);
  EXPECT_EQ(0, fifth.Wait(10000));
}

// Twenty starts and stops on one root, each stop at another moment: early in
// the start-up (the crash-loop guard has recorded the start), while the
// start-up writes the customer log (its first entry is there, the last not
// yet), and once it is up. A build with a sanitizer reports on the console
// and ends the process with another status than 0.
TEST_F(StartupTest, TwentyStartsAndStopsOnOneRootEndCleanly) {
  for (int start = 1; start <= 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    // Not a crash loop: the guard's record of recent starts is emptied.
    HKEY key = nullptr;
    if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, INIT_SERVER_KEY, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
      ml_RegDeleteValue(key, INIT_START_TIME_VALUE);
      ml_RegCloseKey(key);
    }
    const size_t starting = EventsWithId(Root(), 1500).size(), started = EventsWithId(Root(), 1501).size();
    const std::string console = root / ("console" + std::to_string(start) + ".txt");
    ServerProcess server;
    ASSERT_TRUE(server.Start(Root(), kFast, console));
    if (start % 3 == 0) {
      ASSERT_TRUE(WaitFor([&] { return StartTimes().size() >= 15; }, 60000)) << ReadWholeFile(console);
    } else if (start % 3 == 1) {
      ASSERT_TRUE(WaitFor([&] { return EventsWithId(Root(), 1500).size() > starting; }, 60000)) << ReadWholeFile(console);
    } else if (start % 3 == 2) {
      ASSERT_TRUE(WaitFor([&] { return EventsWithId(Root(), 1501).size() > started; }, 60000)) << ReadWholeFile(console);
    }
    server.Signal(SIGTERM);
    const int status = server.Wait(60000);
    const std::string text = ReadWholeFile(console);
    EXPECT_EQ(0, status) << text;
    EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << text;
    EXPECT_EQ(std::string::npos, text.find("runtime error")) << text;
    if (HasFailure()) break;
  }
}

}  // namespace
