// The administrative links on loop-back with free ports, over the security
// fixture (users file, cipher, security module), with the administrative
// test client of tests/peers.
#pragma once

#include "AdminClient.h"
#include "foundation/RelaxedCounter.h"
#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "agents/LinkFixture.h"
#include "foundation/MsgQPriority.h"
#include "jobs/ShellLogin.h"
#include "security/SecurityFixture.h"
#include "service/PerfMon.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace admin_test {

inline DWORD Loopback() {
  in_addr a{};
  inet_pton(AF_INET, "127.0.0.1", &a);
  return a.s_addr;
}

// A new loop-back address for every command-line client of the process.
inline std::string NextCliAddress() {
  static std::atomic<unsigned> next{0};
  const unsigned n = next++;
  return "127.0.3." + std::to_string(1 + n % 250);
}

class AdminTest : public security_test::SecurityTest {
 protected:
  void SetUp() override {
    security_test::SecurityTest::SetUp();
    ASSERT_EQ(MSGQPRIORITY_S_Init(), 1);
    GEN_flInitializationStageCompleted = 1;
    MGR_flConfigurationInitialized = 1;
    KZ_AGENT_sSettings = {Loopback(), 0, 0, 1};
    KZ_CLI_sLinkSettings = {Loopback(), 0, 0, 100};
    ASSERT_EQ(KZ_CLI_S_Init(), 1);
    ASSERT_EQ(KZ_AGENT_S_Init(), 1);
    port = KZ_AGENT_S_GetListenPort();
    ASSERT_NE(0, port);
    ASSERT_TRUE(qvpeer::ReadCryptoKey(Folder() + "/crypto.key", key));
  }
  void TearDown() override {
    KZ_AGENT_S_Stop();
    JOB_S_SetShellLoginPassword("");
    security_test::SecurityTest::TearDown();
  }

  // A group with the given permissions (8: configuration) and one user in it.
  void User(const char* name, const char* password, int permissions, const char* files = nullptr) {
    const int id = USER_S_AddUsersGroup("", (std::string("group-") + name).c_str(), "");
    ASSERT_GE(id, 0);
    char section[USER_SECTION_NAME_SIZE];
    USER_MakeGroupSection(id, section, sizeof section);
    if (files) {
      ASSERT_EQ(1, USER_S_UpdateGroupAgentsList(section, files, USER_AGENTS_FILES));
    }
    const std::string data = std::string(name) + "@" + password;
    const int uid = USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", id);
    ASSERT_GE(uid, 0);
    const std::string users = std::to_string(uid) + "#";
    ASSERT_EQ(1, USER_S_UpdateGroupUsersList(section, users.c_str(), permissions));
  }

  // A client connected to the graphical link, its session made.
  bool Connect(qvpeer::GuiClient& c) {
    return c.Connect(port) &&
           WaitFor([&] { return GetJavaClientInfo(Loopback(), WirePort(c), 1) != nullptr; }, 5000);
  }
  static WORD WirePort(const qvpeer::GuiClient& c) { return htons(c.LocalPort()); }

  // The server's answer to a logon by account.
  bool Logon(qvpeer::GuiClient& c, const std::string& name, const std::string& password, const std::string& domain,
             qvpeer::AdminRecord* reply) {
    return c.Logon(key, name, password, domain, reply);
  }

  // Runs f with the commands lock held (what the executor reads under it).
  static void UnderCommandsLock(const std::function<void()>& f) {
    M_SemaphoreTake(clientCommandsSemaphore);
    f();
    M_SemaphoreGive(clientCommandsSemaphore);
  }
  // Runs f with the session-list lock held.
  static void UnderSessionLock(const std::function<void()>& f) {
    M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
    f();
    M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
  }
  // The pool's count changes atomically, without its lock when a chunk is given back.
  static INT InUse(MEM_POOL_def& pool) { return Ld(pool.iInUse); }

  static int Lines(const std::string& text) {
    int n = 0;
    for (const std::string& l : TraceLines()) n += l.find(text) != std::string::npos;
    return n;
  }

  WORD port = 0;
  uint8_t key[24] = {};
};

}  // namespace admin_test
