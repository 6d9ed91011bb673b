// Where the server's agent link listens, tried on the server executable in a
// network namespace of the test's own (skipped where namespaces are not
// allowed): start-up waits for an adapter, saying so once; the registry
// value "Primary Adapter" picks the adapter among several; --listen picks
// the address. A test agent connects in each case.
#include "TestAgent.h"
#include "service/WinUtilsCards.h"
#include "platform/Process.h"
#include "platform/mlWin.h"
#include "service/ServerProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sched.h>

namespace {

const std::vector<std::string> kFast = {"--agent-port", "0", "--clock-scale", "20", "--admin-port", "0", "--cli-port", "0", "--status-port", "0"};

std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

class ListenAddressTest : public RootedTest {
 protected:
  void SetUp() override {
    ip = Program("ip");
    if (ip.empty()) GTEST_SKIP() << "ip (iproute2) is not installed";
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "network namespaces are not allowed here: " << strerror(errno);
    ASSERT_EQ(0, Ip({"link", "set", "lo", "up"}));
  }

  // Runs ip (fixed words of the test's own) in the test's namespace; its exit status.
  int Ip(const std::vector<std::string>& args) {
    std::string command = ip;
    for (const std::string& a : args) command += " " + a;
    return PROC_S_System((command + " >/dev/null 2>&1").c_str());
  }

  // A dummy adapter (a veth pair where the kernel has no dummy type) with
  // the address, up.
  void AddAdapter(const std::string& name, const std::string& cidr) {
    if (Ip({"link", "add", name, "type", "dummy"}) != 0) {
      ASSERT_EQ(0, Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"})) << name;
      ASSERT_EQ(0, Ip({"link", "set", name + "p", "up"}));
    }
    ASSERT_EQ(0, Ip({"addr", "add", cidr, "dev", name}));
    ASSERT_EQ(0, Ip({"link", "set", name, "up"}));
  }

  std::string Root() const { return root.Path(); }
  std::string Console() const { return root / "console.txt"; }
  std::string ConsoleText() const { return ReadWholeFile(Console()); }
  bool Complete() const { return ConsoleText().find("Start-up complete") != std::string::npos; }

  // Starts the server, waits for start-up to complete: the agent link's
  // "address:port" from the summary.
  std::string StartServer(ServerProcess& server, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = kFast;
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(server.Start(Root(), args, Console()));
    EXPECT_TRUE(WaitFor([&] { return Complete(); }, 30000)) << ConsoleText();
    return SummaryValue(ConsoleText(), "agent link");
  }

  std::string ip;
};

TEST_F(ListenAddressTest, StartUpWaitsForAnAdapterSayingSoOnce) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(Root(), kFast, Console()));
  const std::string wait = "Start-up waits for a network adapter other than loop-back that is up and has an IPv4 address";
  ASSERT_TRUE(WaitFor([&] { return ConsoleText().find(wait) != std::string::npos; }, 30000)) << ConsoleText();
  // Many passes of the wait later the line is still there once.
  ASSERT_TRUE(WaitFor([&] { return EventsWithId(Root(), 7062).size() >= 10; }, 30000));
  std::string text = ConsoleText();
  EXPECT_EQ(text.find(wait), text.rfind(wait)) << text;
  EXPECT_FALSE(Complete());

  AddAdapter("qv0", "10.50.0.2/24");
  ASSERT_TRUE(WaitFor([&] { return Complete(); }, 30000)) << ConsoleText();
  text = ConsoleText();
  EXPECT_EQ(text.find(wait), text.rfind(wait)) << text;
  const std::string link = SummaryValue(text, "agent link");
  EXPECT_EQ(0u, link.rfind("10.50.0.2:", 0)) << text;
  EXPECT_TRUE(Connects(link));
  server.Signal(SIGTERM);
  EXPECT_EQ(0, server.Wait(10000));
}

TEST_F(ListenAddressTest, PrimaryAdapterValueOrListenOptionDecidesTheAddress) {
  AddAdapter("qv0", "10.60.0.2/24");
  AddAdapter("qv1", "10.61.0.2/24");
  // The registry names the second adapter: the link listens there, not on the first.
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(key, WIN_UTILS_PRIMARY_ADAPTER_VALUE, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>("qv1"), 4));
  ml_RegCloseKey(key);

  struct Case {
    std::vector<std::string> options;
    const char* address;     // where the link must listen
    const char* agentFrom;   // the test agent's own address
    const char* notThere;    // an address where it must not listen
  };
  const Case cases[] = {
      {{}, "10.61.0.2", "10.61.0.2", "10.60.0.2"},
      {{"--listen", "127.0.0.1"}, "127.0.0.1", "127.0.0.2", "10.61.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    unlink(Console().c_str());
    ServerProcess server;
    const std::string link = StartServer(server, c.options);
    ASSERT_EQ(0u, link.rfind(std::string(c.address) + ":", 0)) << ConsoleText();
    const uint16_t port = static_cast<uint16_t>(std::stoi(link.substr(link.rfind(':') + 1)));
    EXPECT_FALSE(Connects(c.notThere + (":" + std::to_string(port))));
    qvpeer::TestAgentOptions options;
    options.bindAddress = c.agentFrom;
    qvpeer::TestAgent agent(options);
    ASSERT_TRUE(agent.Connect(port, c.address));
    EXPECT_TRUE(agent.WaitServerHello(10000));
    agent.Close();
    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.Wait(10000));
  }
}

// A machine with only the loop-back adapter: --listen 127.0.0.1 makes it the
// primary adapter, and start-up goes on without waiting; SIGTERM stops a
// server that waits for an adapter.
TEST_F(ListenAddressTest, LoopBackOnlyStartsWithListenAndAWaitStopsOnSigterm) {
  {
    ServerProcess server;
    const std::string link = StartServer(server, {"--listen", "127.0.0.1"});
    EXPECT_EQ(0u, link.rfind("127.0.0.1:", 0)) << ConsoleText();
    EXPECT_EQ(std::string::npos, ConsoleText().find("Start-up waits for a network adapter")) << ConsoleText();
    server.Signal(SIGTERM);
    EXPECT_EQ(0, server.Wait(10000));
  }
  unlink(Console().c_str());
  ServerProcess waiting;
  ASSERT_TRUE(waiting.Start(Root(), kFast, Console()));
  ASSERT_TRUE(WaitFor([&] { return ConsoleText().find("Start-up waits for a network adapter") != std::string::npos; },
                      30000))
      << ConsoleText();
  waiting.Signal(SIGTERM);
  EXPECT_EQ(0, waiting.Wait(10000)) << ConsoleText();
}

}  // namespace
