// The user, group, domain and share-access commands through the
// administrative test client: the users file they write (deciphered without
// the server's code), the repository gate, the update marks, the share
// credentials, whose stored password never travels back, and the SMB logon
// of a user the client added.
#include "AdminFixture.h"
#include "admin/KzCliFamilies.h"
#include "catalog/CifsFixture.h"
#include "foundation/RepFSI.h"
#include "security/AccountsPolicy.h"
#include "security/GroupSid.h"
#include "service/GeneralConf.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

class AdminUsers : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    User("root", "root-pw", 8);
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, "root", "root-pw", "", &r));
    ASSERT_EQ("Config", r.s[2]);
  }
  std::string Data(uint32_t code, const std::string& s1 = "") {
    qvpeer::Bytes b;
    EXPECT_TRUE(c.DataCommand(code, &b, s1));
    return std::string(b.begin(), b.end());
  }
  qvpeer::GuiClient c;
};

TEST_F(AdminUsers, UserAndGroupAreAddedWithHashedPasswordsAndTheNewUserLogsOn) {
  qvpeer::GuiClient other;
  ASSERT_TRUE(Connect(other));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x514, &r));  // the logon's own marks read
  ASSERT_TRUE(c.Command(0x553, &r, "", "operators", "the night shift"));
  ASSERT_EQ(1, r.integer);
  const int group = std::stoi(r.s[2]);
  ASSERT_GE(group, 0);
  ASSERT_TRUE(c.Command(0x552, &r, "", "ops1@S3cret pw%", "", group));
  ASSERT_EQ(1, r.integer);
  const int uid = std::stoi(r.s[2]);
  ASSERT_GE(uid, 0);
  char section[USER_SECTION_NAME_SIZE];
  USER_MakeGroupSection(group, section, sizeof section);
  ASSERT_TRUE(c.Command(0x554, &r, section, "", std::to_string(uid) + "#", 8));
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(c.Command(0x555, &r, section, "agent-a#agent-b#", "", USER_AGENTS_FILES));
  EXPECT_EQ(1, r.integer);

  // The file deciphered on its own: the user, a PBKDF2 hash, no clear text.
  const std::string text = DecipherFile(UsersPath());
  EXPECT_NE(std::string::npos, text.find("operators"));
  EXPECT_NE(std::string::npos, text.find("agent-a"));
  EXPECT_EQ(std::string::npos, text.find("S3cret"));
  EXPECT_EQ(std::string::npos, ReadWholeFile(UsersPath()).find("S3cret"));
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\$pbkdf2-sha512\$210000\$[0-9a-f]{32}\$[0-9a-f]{128})")));

  // The lists: every password "-1", the group with its users and right.
  const std::string users = Data(0x550);
  EXPECT_EQ(std::string::npos, users.find("S3cret"));
  size_t items = 0;
  for (size_t at = users.find("#40|-1"); at != std::string::npos; at = users.find("#40|-1", at + 1)) ++items;
  EXPECT_EQ(2u, items);  // root and ops1
  const std::string groups = Data(0x551);
  EXPECT_NE(std::string::npos, groups.find("operators#" + std::to_string(group) + "#the night shift#"));

  // Another session is told to read its user views again (category 7).
  ASSERT_TRUE(other.Command(0x514, &r));
  EXPECT_TRUE(std::stoi(r.s[2]) & (1 << 7)) << r.s[2];

  // The new user logs on with the configuration right.
  qvpeer::GuiClient fresh;
  ASSERT_TRUE(Connect(fresh));
  ASSERT_TRUE(Logon(fresh, "ops1", "S3cret pw%", "", &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("Config", r.s[2]);

  // Deleting the user and the group.
  char userSection[USER_SECTION_NAME_SIZE];
  USER_MakeUserSection(uid, userSection, sizeof userSection);
  ASSERT_TRUE(c.Command(0x556, &r, userSection, section));
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(c.Command(0x557, &r, section));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ(std::string::npos, DecipherFile(UsersPath()).find("operators"));
}

TEST_F(AdminUsers, WritesWaitForAUsableRepository) {
  const std::string before = ReadWholeFile(UsersPath());
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x552, &r, "", "late@pw", "", 0));
  EXPECT_EQ(-3, r.integer);
  ASSERT_TRUE(c.Command(0x553, &r, "", "late-group", ""));
  EXPECT_EQ(-3, r.integer);
  ASSERT_TRUE(c.Command(0x554, &r, "GROUP-000", "", "", 0));
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(c.Command(0x1340, &r, "admins"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(before, ReadWholeFile(UsersPath()));
  // A logon without the configuration right is refused every change.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  User("viewer", "view-pw", 0);
  qvpeer::GuiClient v;
  ASSERT_TRUE(Connect(v));
  ASSERT_TRUE(Logon(v, "viewer", "view-pw", "", &r));
  ASSERT_EQ("User", r.s[2]);
  const std::string withViewer = ReadWholeFile(UsersPath());
  for (uint32_t code : {0x552u, 0x553u, 0x1340u, 0x1343u, 0x1300u, 0x1410u}) {
    ASSERT_TRUE(v.Command(code, &r, "x", "x@y", "", 0));
    EXPECT_EQ(0, r.integer) << std::hex << code;
  }
  EXPECT_EQ(withViewer, ReadWholeFile(UsersPath()));
}

TEST_F(AdminUsers, DirectoryGroupsDomainsAndFixedAnswers) {
  EXPECT_EQ("\t", Data(0x1342));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1340, &r, "Backup Admins"));
  EXPECT_EQ(1, r.integer);
  const std::string groups = Data(0x1342);
  EXPECT_NE(std::string::npos, groups.find("Backup Admins\t")) << groups;
  ASSERT_TRUE(c.Command(0x1343, &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("\t", Data(0x1342));

  ASSERT_TRUE(c.Command(0x1297, &r, "", "", "", 7));
  EXPECT_EQ(0, r.integer);
  // Credentials of 4,002 digits (2,001 bytes) are refused.
  ASSERT_TRUE(c.Command(0x1300, &r, std::string(4002, 'a')));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(c.Command(0x1300, &r, "not hex!"));
  EXPECT_EQ(0, r.integer);

  // The domain list: "3\t" and the host's domain or workgroup once built.
  char domain[SECURITY_LOCAL_DOMAIN_SIZE] = {};
  ASSERT_TRUE(WaitFor([&] { return SECURITY_S_GetHostDomainBackground(domain) && domain[0]; }, 10000));
  std::string list;
  ASSERT_TRUE(WaitFor([&] { return (list = Data(0x1102)).rfind("3\t", 0) == 0; }, 10000)) << list;
  EXPECT_NE(std::string::npos, list.find(std::string(domain) + "\t")) << list;
}

TEST_F(AdminUsers, ShareUserSwitchesAndEveryone) {
  AdminRecord r;
  // Only the pop-up switch.
  ASSERT_TRUE(c.Command(0x1295, &r, "DOM\tbackup", "", "", 1));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ(1, GEN_CONF_S_GetPopUpRepositoryShareMbox());
  EXPECT_EQ(0, GEN_CONF_S_GetUseRepositoryShareUser());
  char stored[USER_ENTRY_SIZE] = {};
  DWORD n = 0;
  USER_S_GetRepShareUser(stored, &n);
  EXPECT_EQ(std::string::npos, std::string(stored).find("backup"));
  // Both switches with a user.
  ASSERT_TRUE(c.Command(0x1295, &r, "DOM\tbackup", "", "", 3));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ(1, GEN_CONF_S_GetUseRepositoryShareUser());
  ASSERT_TRUE(c.Command(0x1296, &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("DOM\tbackup\t3", r.s[2]);
  // The Everyone group of the domain is stored as "Everyone".
  char everyone[520] = {};
  ASSERT_EQ(1, SECURITY_S_GetEveryoneGroupName("DOM", everyone));
  ASSERT_TRUE(c.Command(0x1295, &r, std::string("DOM\t") + everyone, "", "", 2));
  EXPECT_EQ(1, r.integer);
  USER_S_GetRepShareUser(stored, &n);
  EXPECT_EQ("DOM\tEveryone\t", std::string(stored));
  ASSERT_TRUE(c.Command(0x1296, &r));
  EXPECT_EQ(std::string("DOM\t") + everyone + "\t2", r.s[2]);
  // The share status: the flag, a tab and the locations without a share.
  const std::string status = Data(0x1298);
  EXPECT_TRUE(status == "0\t" || status == "1\t") << status;
}

TEST_F(AdminUsers, ShareCredentialsAnswerTheUserAndAMask) {
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1301, &r));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("", r.s[2]);
  ASSERT_TRUE(c.Command(0x1300, &r, qvpeer::LogonBlock(key, "DOM\\backup\tP@ss word")));
  EXPECT_EQ(1, r.integer);
  char user[USER_CREDENTIAL_TEXT_SIZE] = {}, password[USER_CREDENTIAL_TEXT_SIZE] = {};
  ASSERT_EQ(1, USER_S_GetRepositoryCredentials(user, password));
  EXPECT_STREQ("DOM\\backup", user);
  EXPECT_STREQ("P@ss word", password);

  ASSERT_TRUE(c.Command(0x1301, &r));
  EXPECT_EQ(1, r.integer);
  const size_t tab = r.s[2].find('\t');
  ASSERT_NE(std::string::npos, tab) << r.s[2];
  const std::string userHex = r.s[2].substr(0, tab), passwordHex = r.s[2].substr(tab + 1);
  EXPECT_EQ(80u, userHex.size());
  EXPECT_EQ(80u, passwordHex.size());
  EXPECT_STREQ("DOM\\backup", qvpeer::DecipherHex(key, userHex).c_str());
  EXPECT_STREQ(KZCLI_SECRET_MASK, qvpeer::DecipherHex(key, passwordHex).c_str());

  // The mask sent back keeps the stored password; a new user name is taken.
  ASSERT_TRUE(c.Command(0x1300, &r, qvpeer::LogonBlock(key, "DOM\\other\t" KZCLI_SECRET_MASK)));
  EXPECT_EQ(1, r.integer);
  ASSERT_EQ(1, USER_S_GetRepositoryCredentials(user, password));
  EXPECT_STREQ("DOM\\other", user);
  EXPECT_STREQ("P@ss word", password);
}

// The CIFS server with the server's logons over the in-memory file system.
class AdminUsersOverSmb : public AdminUsers {
 protected:
  void SetUp() override {
    AdminUsers::SetUp();
    if (HasFatalFailure()) return;
    if (Program("smbclient").empty()) GTEST_SKIP() << "smbclient is not installed";
    memfs::Build();
    const SMB_FS_CALLBACKS_def fs = memfs::Callbacks();
    smbPort = StartViewsServerWithLogons(root / "smb.conf", &fs);
    ASSERT_NE(0, smbPort) << "the SMB thread never listened";
  }
  void TearDown() override {
    CIFS_S_Stop();
    AdminUsers::TearDown();
  }
  // smbclient logged on as account of the own domain listing a folder; its
  // output (and its exit code in *code).
  std::string Smbclient(const std::string& account, int* code) {
    const std::string out = root / ("smbclient" + std::to_string(++runs) + ".out");
    *code = ::Run({Program("smbclient"), "//127.0.0.1/simple", "-p", std::to_string(smbPort), "-m", "NT1",
                   "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
                   "--option=client ipc signing=no", "-W", "brisko-restore", "-U", account, "-s", root / "smb.conf",
                   "-c", "ls docs\\deep\\*"},
                  out);
    return ReadWholeFile(out);
  }
  int smbPort = 0, runs = 0;
};

// The client adds carol with a password of 24 characters; she logs on over
// SMB with it, a wrong one is refused as a bad password, and the policy's
// retries lock her for this address over SMB and at the administrative link
// alike.
TEST_F(AdminUsersOverSmb, AUserTheClientAddedLogsOnOverSmbAndItsFailuresLockItAsAtTheLink) {
  const std::string password = "Carol's own, 24 letters.";
  ASSERT_EQ(24u, password.size());
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x553, &r, "", "smb readers", ""));
  ASSERT_EQ(1, r.integer);
  ASSERT_TRUE(c.Command(0x552, &r, "", "carol@" + password, "", std::stoi(r.s[2])));
  ASSERT_EQ(1, r.integer);

  int code = -1;
  std::string out = Smbclient("carol%" + password, &code);
  EXPECT_EQ(0, code) << out;
  EXPECT_NE(std::string::npos, out.find("note.txt")) << out;
  out = Smbclient("carol%" + password.substr(0, 23) + ",", &code);
  EXPECT_NE(0, code);
  EXPECT_NE(std::string::npos, out.find("ERRSRV:ERRbadpw")) << out;
  EXPECT_EQ(0, USER_S_IsUserLockedFrom("carol", "127.0.0.1"));

  // Two more failures make the default policy's three: locked for this
  // address, the right password refused over SMB and at the link.
  Smbclient("carol%x", &code);
  Smbclient("carol%y", &code);
  EXPECT_EQ(1, USER_S_IsUserLockedFrom("carol", "127.0.0.1"));
  out = Smbclient("carol%" + password, &code);
  EXPECT_NE(0, code) << out;
  EXPECT_EQ(std::string::npos, out.find("note.txt")) << out;
  qvpeer::GuiClient fresh;
  ASSERT_TRUE(Connect(fresh));
  ASSERT_TRUE(Logon(fresh, "carol", password, "", &r));
  EXPECT_NE(1, r.integer);
  EXPECT_EQ(0, USER_S_IsUserLockedFrom("carol", "192.0.2.9"));
}

}  // namespace
