// Logon of the administrative clients, what each logon may run, and the
// permission check of restores.
#include "AdminFixture.h"
#include "jobs/JOB.h"
#include "foundation/RepFSI.h"

#include <gtest/gtest.h>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

// Counts entries into the 0x552 handler, so a test can tell a command refused before its handler
// from one that ran. It outlives each fixture, so SetUp zeroes it.
std::atomic<int> g_addUserCalls{0};

// What a handler writes to pszString3 and iInteger is what the client reads as r.s[2] and
// r.integer.
int VersionHandler(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "test-version");
  e->iInteger = 1;
  return 1;
}

int AddUserHandler(KZCLI_EXEC_def* e) {
  ++g_addUserCalls;
  e->iInteger = 1;
  return 1;
}

// Replaces two commands with handlers that differ in their class: 0x1005 needs no right, 0x552
// needs the configuration right. The tests then send 0x552 to probe what a session may do, without
// changing any real user.
class AdminLogon : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    g_addUserCalls = 0;
    ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x1005, VersionHandler, KZCLI_CLASS_NONE, 0));
    ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x552, AddUserHandler, KZCLI_CLASS_CONFIG, 0));
  }
};

TEST_F(AdminLogon, BeforeLogonOnlyStatusQueriesRun) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1005, &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("test-version", r.s[2]);
  // The request carries 5, so the 0 that comes back is the server's refusal and not the sent
  // integer returned unchanged.
  ASSERT_TRUE(c.Command(0x552, &r, "user", "", "", 5));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(0, g_addUserCalls);
  EXPECT_EQ(1, Lines("KZCLI: command 0x552 refused for [127.0.0.1]"));
}

TEST_F(AdminLogon, ConfigurationGroupAnswersConfigAndRunsCommands) {
  // The third argument decides the answer to the logon: 8 gives "Config" here, 0 gives "User" in
  // the next test.
  User("conf", "pw-conf", 8);
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(Logon(c, "conf", "pw-conf", "", &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("Config", r.s[2]);
  // The SID is looked up by the client's address and port, so it belongs to this one connection. A
  // logon through an account leaves one; the built-in login further down does not.
  EXPECT_NE(nullptr, KZ_AGENT_S_GetJavaClientSID(Loopback(), WirePort(c)));
  ASSERT_TRUE(c.Command(0x552, &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ(1, g_addUserCalls);
  // The password never reaches the trace.
  for (const std::string& l : TraceLines()) EXPECT_EQ(std::string::npos, l.find("pw-conf")) << l;
}

TEST_F(AdminLogon, UserWithoutTheRightAnswersUserAndIsRefusedConfiguration) {
  User("file", "pw-file", 0, "^All#");
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(Logon(c, "file", "pw-file", "", &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("User", r.s[2]);
  ASSERT_TRUE(c.Command(0x552, &r));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(0, g_addUserCalls);
  // A read any logon may run.
  ASSERT_TRUE(c.Command(0x519, &r));
  EXPECT_EQ(1, r.integer);
}

TEST_F(AdminLogon, WrongPasswordIsRefused) {
  User("conf", "pw-conf", 8);
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(Logon(c, "conf", "wrong", "", &r));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("", r.s[2]);
  // A failed logon leaves the connection open: the next command still gets a reply, but a refusal.
  ASSERT_TRUE(c.Command(0x552, &r));
  EXPECT_EQ(0, r.integer);
}

TEST_F(AdminLogon, BuiltInLoginWorksOnlyWithoutUsableRepositoryAndASetPassword) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  // The setting empty: off.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  ASSERT_TRUE(Logon(c, "ADMIN", "", "BRISKO-RESTORE", &r));
  EXPECT_EQ(0, r.integer);
  JOB_S_SetShellLoginPassword("Bu1lt-in!");
  // The same name was refused above while no password was set, so an empty password does not match
  // an empty setting.
  ASSERT_TRUE(Logon(c, "ADMIN", "Bu1lt-in!", "BRISKO-RESTORE", &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("Config", r.s[2]);
  // The built-in session has the "Config" right but no SID. Commands such as 0x552 go by the right
  // and run, while the permission check of restores needs the SID and refuses.
  EXPECT_EQ(nullptr, KZ_AGENT_S_GetJavaClientSID(Loopback(), WirePort(c)));
  ASSERT_TRUE(c.Command(0x552, &r));
  EXPECT_EQ(1, r.integer);
  // Compared case-sensitively.
  qvpeer::GuiClient d;
  ASSERT_TRUE(Connect(d));
  ASSERT_TRUE(Logon(d, "technician", "bu1lt-in!", "", &r));
  EXPECT_EQ(0, r.integer);
  // Once the repository is usable the name goes through the account check.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  // The trace may already hold such lines, so the count is taken first. Exactly one more shows
  // that the logon, with the password accepted before, now went to the account look-up, which
  // knows no ADMIN.
  const int checked = Lines("SECURITY_S_GetSecurityByAcount failed");
  ASSERT_TRUE(Logon(d, "ADMIN", "Bu1lt-in!", "BRISKO-RESTORE", &r));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(checked + 1, Lines("SECURITY_S_GetSecurityByAcount failed"));
}

TEST_F(AdminLogon, LogonBySidAndTextWithTwoLineFeedsAreRefused) {
  User("conf", "pw-conf", 8);
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1101, &r, qvpeer::HexText({1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0, 0, 0, 0}), "", "host"));
  EXPECT_EQ(0, r.integer);
  // Name and password are correct, but the text has two line feeds where three are needed, so it
  // is refused for its form alone.
  ASSERT_TRUE(c.Command(0x1100, &r, qvpeer::LogonBlock(key, "conf\npw-conf\n"), "host"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(1, Lines("Invalid login command."));
  ASSERT_TRUE(c.Command(0x1100, &r, qvpeer::LogonBlock(key, "\npw-conf\n\n"), "host"));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(c.Command(0x1100, &r, "not hex", "host"));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(c.Command(0x552, &r));
  EXPECT_EQ(0, r.integer);
}

// The result is 1 for a usable text, 0 for a malformed one and -1 for an empty name. Each of the
// three fields must end in a line feed; what follows the third is ignored, and an empty domain
// becomes "brisko-restore".
TEST_F(AdminLogon, SplitOfTheLogonText) {
  char name[520], password[520], domain[520];
  const std::string full = "alice\nsecret\n\nignored";
  ASSERT_EQ(1, KZCLI_SplitLogonText(full.data(), static_cast<DWORD>(full.size()), name, password, domain));
  EXPECT_STREQ("alice", name);
  EXPECT_STREQ("secret", password);
  EXPECT_STREQ("brisko-restore", domain);
  const std::string two = "alice\nsecret\ndomain";
  EXPECT_EQ(0, KZCLI_SplitLogonText(two.data(), static_cast<DWORD>(two.size()), name, password, domain));
  const std::string noName = "\nsecret\nd\n";
  EXPECT_EQ(-1, KZCLI_SplitLogonText(noName.data(), static_cast<DWORD>(noName.size()), name, password, domain));
  // 600 characters do not fit the 520-byte buffer; the text is refused, not cut to a shorter name.
  const std::string longName = std::string(600, 'n') + "\np\nd\n";
  EXPECT_EQ(0, KZCLI_SplitLogonText(longName.data(), static_cast<DWORD>(longName.size()), name, password, domain));
}

TEST_F(AdminLogon, SourceServerIsTheTextAfterTheLastOnUpToVolLetter) {
  const struct {
    const char* volume;
    int result;
    const char* server;
  } rows[] = {
      {"Signature 1a2b for 3 on backup on host9 VolLetter C:", 1, "host9"},
      {"Signature 1a2b on host1", 1, "host1"},
      {"Signature 1a2b for 3 VolLetter C:", 0, ""},
  };
  for (const auto& row : rows) {
    // Cleared for each row, so that the row without a server cannot pass or fail on the "host1" of
    // the row before.
    char server[64] = "";
    EXPECT_EQ(row.result, KZCLI_S_SourceServerOfVolume(row.volume, server, sizeof server)) << row.volume;
    EXPECT_STREQ(row.server, server) << row.volume;
  }
}

// Stands in for the job look-up. The name buffer works both ways: the caller's first byte says
// what is wanted, and the text then overwrites it.
int BrowseInfo(DWORD, int, JOB_BROWSE_INFO_def* info, int, int) {
  if (info->szClassUserFriendlyName[0] != 1) return 0;  // the check asks for the display text
  snprintf(info->szClassUserFriendlyName, sizeof info->szClassUserFriendlyName,
           "Signature 1a2b for 3 on host1 VolLetter C:");
  return 1;
}

TEST_F(AdminLogon, PermissionCheckRefusesABuiltInLogonSession) {
  KZCLI_pfnGetJOBBrowseInfo = BrowseInfo;
  User("super", "pw-super", 0);
  JOB_S_SetShellLoginPassword("Bu1lt-in!");
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  // The built-in name is accepted in lower case and with an empty domain too; only the password
  // has to match in case.
  ASSERT_TRUE(Logon(c, "admin", "Bu1lt-in!", "", &r));
  ASSERT_EQ(1, r.integer);
  // No context: nothing to check the restore against.
  INT keep = -1;
  EXPECT_EQ(0, KZCLI_CheckPermissions(12, 0, "host2", &keep, Loopback(), WirePort(c)));
  EXPECT_EQ(1, Lines("KZCLI_CheckPermissions: User not loged on."));
  // An own account's session goes on to the security module's check.
  qvpeer::GuiClient d;
  ASSERT_TRUE(Connect(d));
  // With the repository usable again, the second logon goes through the account check and gets the
  // context that the first session lacks.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  ASSERT_TRUE(Logon(d, "super", "pw-super", "", &r));
  ASSERT_EQ(1, r.integer);
  // The verdict is left unchecked, as it is the security module's. That the check got that far
  // shows in the refusal line still counted once and in keep changing from -1 to 0.
  KZCLI_CheckPermissions(12, 0, "host2", &keep, Loopback(), WirePort(d));
  EXPECT_EQ(1, Lines("KZCLI_CheckPermissions: User not loged on."));
  EXPECT_EQ(0, keep);  // set by the security module: an own account
}

}  // namespace
