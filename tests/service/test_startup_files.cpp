// The server executable over damaged files of its data folder: what the
// configuration, general-configuration and users steps find before the
// trace opens reaches the trace, and a file they cannot use stops the start.
#include "foundation/DirSearch.h"
#include "service/ServerProcess.h"

#include <sys/stat.h>

namespace {

const std::vector<std::string> kFast = {"--agent-port", "0", "--clock-scale", "20", "--admin-port", "0", "--cli-port", "0", "--status-port", "0"};

// The number of completed starts the customer log records.
size_t Starts(const std::string& root) {
  size_t n = 0;
  for (const std::string& l : ServerClog(root)) n += l.find("QVS1501I") != std::string::npos;
  return n;
}

class StartupFilesTest : public RootedTest {
 protected:
  void SetUp() override {
    data = DataFolderOf(root.Path());
    DIR_SEARCH_CreateSubDirectories((data + "/").c_str());
  }
  std::string Console() const { return root / "console.txt"; }
  // Starts the server and waits until it is up; stops it again.
  void StartAndStop() {
    const size_t before = Starts(root.Path());
    ServerProcess server;
    ASSERT_TRUE(server.Start(root.Path(), kFast, Console()));
    ASSERT_TRUE(WaitFor([&] { return Starts(root.Path()) > before; }, 30000)) << ReadWholeFile(Console());
    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.Wait(10000));
  }
  // Starts the server over a file it cannot use: the step's event names it.
  void ExpectStepFails(const char* module) {
    const size_t clog = ServerClog(root.Path()).size();
    ServerProcess server;
    ASSERT_TRUE(server.Start(root.Path(), kFast, Console()));
    ASSERT_TRUE(WaitFor([&] { return !EventsWithId(root.Path(), 7541).empty(); }, 30000)) << ReadWholeFile(Console());
    EXPECT_NE(std::string::npos, EventsWithId(root.Path(), 7541)[0].find(std::string("module ") + module + " failed"))
        << EventsWithId(root.Path(), 7541)[0];
    EXPECT_EQ(ServerClog(root.Path()).size(), clog) << "the customer log was written";
    server.Signal(SIGKILL);
    server.Wait(10000);
  }
  std::string data;
};

// Warnings of the steps before the trace opens are in the trace.
TEST_F(StartupFilesTest, EarlyWarningsReachTheTrace) {
  WriteWholeFile(data + "/quelm_conf.txt",
                 "\xEF\xBB\xBF" "Configuration file version 06.XX (Torvil Ltd.)\n[Object information]\nGUID\t=\t1\n"
                 "Note\t=\t" + std::string(3000, 'n') + "\n");
  StartAndStop();
  ASSERT_EQ(chmod((data + "/crypto.key").c_str(), 0644), 0);
  StartAndStop();
  std::vector<std::string> trace = ServerTrace(root.Path());
  EXPECT_TRUE(AnyLineHas(trace, "line 4 of ")) << "no warning of the long line";
  EXPECT_TRUE(AnyLineHas(trace, "can be read by other accounts (mode 0644)")) << "no warning of the key file";
}

// A quelm_conf.txt that is a folder fails the general configuration step.
TEST_F(StartupFilesTest, UnusableConfigurationFileFailsItsStep) {
  ASSERT_EQ(mkdir((data + "/quelm_conf.txt").c_str(), 0755), 0);
  ExpectStepFails("General Configuration");
}

// A users file that is cut fails the users step and is left as it was.
TEST_F(StartupFilesTest, CutUsersFileFailsItsStep) {
  StartAndStop();  // makes the key
  const std::string cut(100, 'u');
  WriteWholeFile(data + "/users_enc.txt", cut);
  ExpectStepFails("USER_S");
  EXPECT_EQ(ReadWholeFile(data + "/users_enc.txt"), cut);
}

}  // namespace
