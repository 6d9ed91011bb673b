// Logins of own accounts, contexts and their copies.
#include "SecurityFixture.h"
#include "security/GroupSid.h"
#include "service/CLog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace security_test;

class Login : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    const int group = USER_S_AddUsersGroup("", "SuperAdminGroup", "");
    ASSERT_GE(group, 0);
    ASSERT_GE(USER_S_AddUser("", "Alice@Secret", 12, "", group), 0);
  }
  SECURITY_SID_def* LogIn(const char* user, const char* password, char* domain) {
    return SECURITY_S_GetSecurityByAcount(user, domain, password, "declared-host", "192.0.2.1");
  }
};

TEST_F(Login, OwnAccounts) {
  char domain[SECURITY_TEXT_SIZE] = "";
  SECURITY_SID_def* c = LogIn("alice", "Secret", domain);
  ASSERT_TRUE(c);
  // An empty domain is the own domain, written back to the caller.
  EXPECT_STREQ(SECURITY_BRISKO_DOMAIN, domain);
  EXPECT_EQ(SECURITY_ACCOUNT_BRISKO, c->iAccountType);
  EXPECT_STREQ("alice", c->szUserName);
  EXPECT_STREQ(SECURITY_BRISKO_DOMAIN, c->szDomain);
  EXPECT_STREQ("192.0.2.1", c->szPeerAddress);
  // The password is not kept once checked.
  EXPECT_STREQ("", c->szPassword);
  SECURITY_S_FreeSID(c);
  // The own domain in capitals; the password byte for byte.
  strcpy(domain, "BRISKO-RESTORE");
  c = LogIn("ALICE", "Secret", domain);
  ASSERT_TRUE(c);
  SECURITY_S_FreeSID(c);
  strcpy(domain, "brisko-restore");
  EXPECT_EQ(nullptr, LogIn("alice", "secret", domain));
  EXPECT_EQ(nullptr, LogIn("nobody", "Secret", domain));
  EXPECT_EQ(nullptr, LogIn(nullptr, "Secret", domain));
  EXPECT_EQ(1, SECURITY_S_CheckIfBriskoDomain("Brisko-Restore"));
  EXPECT_EQ(0, SECURITY_S_CheckIfBriskoDomain("CORP"));
}

TEST_F(Login, FailedLoginsLockTheAccount) {
  char domain[SECURITY_TEXT_SIZE] = "";
  for (int i = 0; i < USER_DEFAULT_LOGIN_RETRIES; ++i) EXPECT_EQ(nullptr, LogIn("alice", "guess", domain));
  EXPECT_EQ(1, USER_S_IsUserLocked("alice"));
  EXPECT_EQ(nullptr, LogIn("alice", "Secret", domain));
  EXPECT_TRUE(TraceHas("account alice is locked"));
  // After the lock period the right password logs in and clears the count.
  users_test::g_llNowSeconds += 60LL * USER_DEFAULT_LOCK_PERIOD_MINS + 1;
  SECURITY_SID_def* c = LogIn("alice", "Secret", domain);
  ASSERT_TRUE(c);
  EXPECT_EQ(0, USER_S_IsUserLocked("alice"));
  SECURITY_S_FreeSID(c);
}

// The customer-log lines written while a test runs.
std::mutex g_clogLock;  // guards g_clog
std::vector<std::string> g_clog;
int KeepCustomerLine(int, const char* line, const char*, void*, int) {
  std::lock_guard<std::mutex> g(g_clogLock);
  g_clog.push_back(line ? line : "");
  return 1;
}

TEST_F(Login, ALockOutHoldsForItsSourceOnlyAndIsInTheEventLog) {
  ASSERT_EQ(1, CLOG_S_Init());
  CLOG_flEnabled = 1;
  CLOG_pfnExternalNotification = &KeepCustomerLine;
  auto from = [](const char* user, const char* password, const char* address) {
    char domain[SECURITY_TEXT_SIZE] = "";
    return SECURITY_S_GetSecurityByAcount(user, domain, password, "declared-host", address);
  };
  for (int i = 0; i < USER_DEFAULT_LOGIN_RETRIES; ++i) EXPECT_EQ(nullptr, from("alice", "guess", "198.51.100.7"));
  // The outsider's address is locked out, even with the right password...
  EXPECT_EQ(1, USER_S_IsUserLockedFrom("ALICE", "198.51.100.7"));
  EXPECT_EQ(nullptr, from("alice", "Secret", "198.51.100.7"));
  // ...and the event log names the account and the address once.
  {
    std::lock_guard<std::mutex> g(g_clogLock);
    int lines = 0;
    for (const std::string& l : g_clog) lines += l.find("alice") != std::string::npos && l.find("198.51.100.7") != std::string::npos;
    EXPECT_EQ(1, lines);
  }
  // The user's own address still logs on; the file records the lock-out until
  // no source holds one.
  SECURITY_SID_def* c = from("alice", "Secret", "192.0.2.1");
  ASSERT_TRUE(c);
  SECURITY_S_FreeSID(c);
  EXPECT_EQ(1, USER_S_IsUserLockedFrom("alice", "198.51.100.7"));
  // Failures from a second address count apart from the first.
  for (int i = 0; i + 1 < USER_DEFAULT_LOGIN_RETRIES; ++i) EXPECT_EQ(nullptr, from("alice", "guess", "203.0.113.9"));
  EXPECT_EQ(0, USER_S_IsUserLockedFrom("alice", "203.0.113.9"));
  // The period ends every lock.
  users_test::g_llNowSeconds += 60LL * USER_DEFAULT_LOCK_PERIOD_MINS + 1;
  EXPECT_EQ(0, USER_S_IsUserLockedFrom("alice", "198.51.100.7"));
  c = from("alice", "Secret", "198.51.100.7");
  ASSERT_TRUE(c);
  SECURITY_S_FreeSID(c);
  CLOG_pfnExternalNotification = nullptr;
}

TEST_F(Login, AnAdministratorWhoClearsTheLockEndsItForEverySource) {
  for (int i = 0; i < USER_DEFAULT_LOGIN_RETRIES; ++i) EXPECT_EQ(1, USER_S_RecordLoginFailureFrom("alice", "198.51.100.7") ? 1 : 0);
  EXPECT_EQ(1, USER_S_IsUserLockedFrom("alice", "198.51.100.7"));
  EXPECT_EQ(1, USER_S_IsUserLocked("alice"));  // the file's record
  // A success from the only locked source clears the file's record.
  EXPECT_EQ(1, USER_S_RecordLoginSuccessFrom("alice", "198.51.100.7"));
  EXPECT_EQ(0, USER_S_IsUserLocked("alice"));
  for (int i = 0; i < USER_DEFAULT_LOGIN_RETRIES; ++i) USER_S_RecordLoginFailureFrom("alice", "198.51.100.8");
  EXPECT_EQ(1, USER_S_IsUserLockedFrom("alice", "198.51.100.8"));
  // The administrator's clearing is the file's record going to 0.
  EXPECT_EQ(1, USER_S_RecordLoginSuccess("alice"));
  EXPECT_EQ(0, USER_S_IsUserLockedFrom("alice", "198.51.100.8"));
  // Unknown names are never counted.
  EXPECT_EQ(0, USER_S_RecordLoginFailureFrom("nobody", "198.51.100.8"));
}

TEST_F(Login, ASidAloneLogsNobodyIn) {
  SECURITY_SID_def* host = HostContext();
  ASSERT_TRUE(host);
  // Even the SID of a real account of this host.
  EXPECT_EQ(nullptr, SECURITY_S_GetSecurityBySID(host->abySid, host->dwSidLength, "", "declared-host", "192.0.2.1"));
  SECURITY_S_FreeSID(host);
}

TEST_F(Login, ContextsWithoutPasswordAndCopies) {
  SECURITY_SID_def* own = SECURITY_S_GetGetSID("Alice", "brisko-restore", "h", "192.0.2.1");
  ASSERT_TRUE(own);
  EXPECT_EQ(SECURITY_ACCOUNT_BRISKO, own->iAccountType);
  EXPECT_EQ(nullptr, SECURITY_S_GetGetSID("nobody", "brisko-restore", "h", nullptr));
  EXPECT_EQ(nullptr, SECURITY_S_GetGetSID(nullptr, "brisko-restore", "h", nullptr));
  SECURITY_S_FreeSID(own);

  SECURITY_SID_def* c = HostContext();
  ASSERT_TRUE(c);
  EXPECT_EQ(UserSid(uid), Bytes(reinterpret_cast<const char*>(c->abySid), c->dwSidLength));
  ASSERT_TRUE(SECURITY_CACHE_GetGlobalSIDList(c));
  SECURITY_SID_def* copy = SECURITY_S_CloneSID(c);
  ASSERT_TRUE(copy);
  EXPECT_EQ(0, memcmp(c->abySid, copy->abySid, c->dwSidLength));
  EXPECT_STREQ(c->szPeerAddress, copy->szPeerAddress);
  EXPECT_TRUE(IsListEmpty(&copy->sGlobalSidList));
  EXPECT_EQ(0u, copy->dwGlobalSidListTime);
  EXPECT_FALSE(IsListEmpty(&c->sGlobalSidList));
  EXPECT_EQ(nullptr, SECURITY_S_CloneSID(nullptr));
  // The domain controller is cached for 300 seconds.
  char name[SECURITY_TEXT_SIZE], address[SECURITY_DC_ADDRESS_SIZE];
  ASSERT_EQ(1, SECURITY_CACHE_GetDomainController(copy, name, sizeof name, address, sizeof address));
  const DWORD stamp = copy->dwDomainControllerTime;
  EXPECT_EQ(std::string("\\\\") + host, name);
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(0, SECURITY_CACHE_GetDomainController(copy, name, 3, nullptr, 0));
  copy->dwDomainControllerTime -= SECURITY_DC_LIFETIME;
  ASSERT_EQ(1, SECURITY_CACHE_GetDomainController(copy, nullptr, 0, nullptr, 0));
  EXPECT_GE(copy->dwDomainControllerTime, stamp);
  EXPECT_EQ(1, SECURITY_S_FreeSID(copy));
  EXPECT_EQ(1, SECURITY_S_FreeSID(c));
}

}  // namespace
