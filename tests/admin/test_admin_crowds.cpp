// Crowds of connections that never log on, on both administrative links:
// they are cut after the logon time, one address holds only a few at a time,
// and together they leave room for an administrator who logs on.
#include "AdminFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

// A TCP connection from a given loop-back source address; -1 on failure.
int ConnectFrom(const char* source, WORD port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Crowds : public AdminTest {
 protected:
  void TearDown() override {
    for (int fd : held) close(fd);
    AdminTest::TearDown();
  }
  std::vector<int> held;
};

TEST_F(Crowds, TrickleIdleAndStormingConnectionsLeaveRoomForAnAdministrator) {
  User("conf", "pw-conf", 8);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const int idle = lim.rlim_cur >= 2048 ? 600 : 300;
  // Sixteen connections that trickle a byte now and then, from one address.
  std::vector<int> trickle;
  for (int i = 0; i < 16; ++i) {
    const int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    trickle.push_back(fd);
    held.push_back(fd);
  }
  // Idle connections from six more addresses.
  for (int i = 0; i < idle; ++i) {
    const std::string source = "127.0.0." + std::to_string(3 + i % 6);
    const int fd = ConnectFrom(source.c_str(), port);
    if (fd >= 0) held.push_back(fd);
  }
  // And a storm of connect/close cycles from another.
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread storm([&] {
    while (!stop && cycles < 3000) {
      const int fd = ConnectFrom("127.0.0.9", port);
      if (fd >= 0) close(fd);
      ++cycles;
    }
  });
  std::thread trickler([&] {
    while (!stop) {
      for (int fd : trickle) (void)!send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  while (cycles < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The administrator logs on and runs a command meanwhile.
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(Logon(c, "conf", "pw-conf", "", &r));
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(c.Command(0x1000, &r, "still here"));
  EXPECT_EQ("still here", r.s[0]);
  stop = true;
  storm.join();
  trickler.join();
  // The crowd was refused at accept and cut to make room, never waited for.
  EXPECT_GT(KZ_AGENT_dwRefusedConnections.load(), 0u);
  EXPECT_GT(KZ_AGENT_dwEvictedConnections.load(), 0u);
  // A logged-on client keeps its connection; the trace holds a few lines of
  // the crowd, not one per connection.
  ASSERT_TRUE(c.Command(0x1000, &r, "again"));
  EXPECT_LT(Lines("refused"), 40);
  EXPECT_LT(Lines("Connected to"), 60);
}

TEST_F(Crowds, AConnectionThatDoesNotLogOnInTimeIsCut) {
  User("conf", "pw-conf", 8);
  KZ_AGENT_dwLogonTimeoutMs = 800;
  const DWORD before = KZ_AGENT_dwLogonTimeouts;
  // One that polls status before a logon, and one that logs on.
  qvpeer::GuiClient polling, admin;
  ASSERT_TRUE(Connect(polling));
  ASSERT_TRUE(Connect(admin));
  AdminRecord r;
  ASSERT_TRUE(Logon(admin, "conf", "pw-conf", "", &r));
  ASSERT_EQ(1, r.integer);
  polling.KeepAlive(100);
  EXPECT_TRUE(polling.WaitClosed(15000));
  polling.KeepAlive(0);
  EXPECT_GE(KZ_AGENT_dwLogonTimeouts.load(), before + 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(admin.Command(0x1000, &r, "kept"));
  EXPECT_EQ("kept", r.s[0]);

  // The command-line link cuts one as well.
  qvpeer::CliClient cli(NextCliAddress());
  ASSERT_TRUE(cli.Connect(KZ_CLI_S_GetListenPort(5000)));
  ASSERT_TRUE(cli.Command(0x1000, &r, "before logon"));
  EXPECT_TRUE(cli.Agent().WaitClosed(15000));
}

TEST_F(Crowds, OneAddressHoldsOnlyItsShareOfConnectionsNotLoggedOn) {
  KZ_AGENT_dwPendingPerAddress = 3;
  std::vector<qvpeer::GuiClient> clients(3);
  for (auto& c : clients) ASSERT_TRUE(Connect(c));
  const int fourth = ConnectFrom("127.0.0.1", port);
  ASSERT_GE(fourth, 0);
  held.push_back(fourth);
  char b;
  // Closed at once: the read sees the end.
  timeval tv{10, 0};
  setsockopt(fourth, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(0, recv(fourth, &b, 1, 0));
  // Another address is still served.
  const int other = ConnectFrom("127.0.0.5", port);
  ASSERT_GE(other, 0);
  held.push_back(other);
  timeval shortWait{0, 500000};
  setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
  EXPECT_EQ(-1, recv(other, &b, 1, 0));  // still open
  AdminRecord r;
  ASSERT_TRUE(clients[0].Command(0x1000, &r, "first"));
}

}  // namespace
