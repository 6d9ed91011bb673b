// A server set up from scratch while it runs: a fresh root with an own user
// of a configuration group, written before the first start; the client logs
// on, adds the first folder location, and the server, registered as a
// service, restarts for it through a stand-in systemctl; started again, it
// runs with the location and the user logs on again.
#include "AdminClient.h"
#include "UserBeforeStart.h"
#include "common/TestRoot.h"
#include "fixtures/ldap/Slapd.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

class AdminFromScratch : public RootedTest {
 protected:
  std::string Data() const { return DataFolderOf(root.Path()); }
  size_t Starts() const {
    size_t n = 0;
    for (const std::string& l : ServerClog(root.Path())) n += l.find("QVS1501I") != std::string::npos;
    return n;
  }
  // Starts the server as systemd would start the service (its systemctl is
  // the stand-in); true once its start-up is complete.
  bool Start(ServerProcess& server) {
    const size_t before = Starts();
    const std::vector<std::string> args = {"--listen", "127.0.0.1", "--agent-port", "0", "--disk-channel-port", "0",
                                           "--clock-scale", "20", "--admin-port", std::to_string(port), "--cli-port",
                                           "0", "--status-port", "0"};
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    if (!server.Start(root.Path(), args, root / "console.txt",
                      {"PATH=" + root / "bin" + ":" + path, "INVOCATION_ID=0123456789abcdef"}))
      return false;
    return WaitFor([&] { return Starts() > before || server.Wait(0) != -1; }, 90000) && Starts() > before;
  }
  bool LogOn(qvpeer::GuiClient& c) {
    uint8_t key[24];
    qvpeer::AdminRecord r;
    return qvpeer::ReadCryptoKey(Data() + "/crypto.key", key) && c.Connect(static_cast<uint16_t>(port)) &&
           c.Logon(key, "ops", "Ops pass 1", "", &r) && r.integer == 1 && r.s[2] == "Config";
  }
  int port = 0;
};

TEST_F(AdminFromScratch, TheFirstLocationAddedByAClientRestartsTheServerWithIt) {
  port = test_ldap::FreePort();
  ASSERT_NE(0, port);
  ASSERT_TRUE(WriteUserBeforeStart("ops", "Ops pass 1"));
  fs::create_directories(root / "D/first");
  // Registered as a service: its restart goes through systemctl.
  const std::string calls = RegisterWithStandInSystemctl(root.Path());
  ASSERT_FALSE(calls.empty()) << ReadWholeFile(root / "console.txt");

  {
    ServerProcess server;
    ASSERT_TRUE(Start(server)) << ReadWholeFile(root / "console.txt");
    qvpeer::GuiClient c;
    ASSERT_TRUE(LogOn(c));
    c.KeepAlive(5000);
    qvpeer::AdminRecord r;
    ASSERT_TRUE(c.Command(0x1292, &r, "5\t \tD:\\first\\\t1000\tfirst\t \t1\t0", "", "", 15, 30000));
    EXPECT_EQ(1, r.integer);
    c.KeepAlive(0);
    // The server ends for its restart, which asks the service manager.
    EXPECT_EQ(0, server.Wait(120000));
  }
  EXPECT_TRUE(fs::exists(root / "D/first/KZSignature.txt"));
  EXPECT_NE(std::string::npos, ReadWholeFile(Data() + "/Locations.ini").find("D:\\first\\"));
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(calls).find("start") != std::string::npos; }, 90000))
      << ReadWholeFile(Data() + "/rerun.sh") << ReadWholeFile(Data() + "/rerun.log")
      << ReadWholeFile(root / "console.txt");

  // Started again (as systemd would), it runs with the location.
  ServerProcess again;
  ASSERT_TRUE(Start(again)) << ReadWholeFile(root / "console.txt");
  qvpeer::GuiClient c;
  EXPECT_TRUE(LogOn(c));
  c.Close();
  again.Signal(SIGTERM);
  EXPECT_EQ(0, again.Wait(120000));
}

}  // namespace
