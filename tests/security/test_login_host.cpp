// Logins of host accounts: passwords through PAM (pam_wrapper with
// pam_matrix), accounts and groups through NSS (nss_wrapper), directory
// groups from slapd on loopback. The checks run in a child process of this
// program that has the wrappers preloaded; the parent prepares the accounts
// and the directory and reads the child's verdict.
#include "SecurityFixture.h"
#include "fixtures/ldap/Slapd.h"
#include "security/AdGroups.h"
#include "security/GroupSid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

using namespace security_test;

const char* const kPamWrapper = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
const char* const kNssWrapper = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
const char* const kPamMatrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";

// The checks of the child; skipped unless run by the parent below.
class HostLoginChild : public SecurityTest {
 protected:
  void SetUp() override {
    if (!getenv("QV_LOGIN_CHILD")) GTEST_SKIP() << "runs inside HostLogin.WithWrappedAccountsAndDirectory";
    SecurityTest::SetUp();
  }
  SECURITY_SID_def* Login(const char* user, const char* domain, const char* password) {
    char d[SECURITY_TEXT_SIZE];
    strcpy(d, domain);
    return SECURITY_S_GetSecurityByAcount(user, d, password, "declared-host", "192.0.2.1");
  }
};

TEST_F(HostLoginChild, Run) {
  // An account of the host's own domain: the right password logs in.
  SECURITY_SID_def* c = Login("alice", host.c_str(), "secret");
  ASSERT_TRUE(c);
  EXPECT_EQ(SECURITY_ACCOUNT_WINDOWS, c->iAccountType);
  EXPECT_STREQ("alice", c->szUserName);
  EXPECT_EQ(UserSid(20001), Bytes(reinterpret_cast<const char*>(c->abySid), c->dwSidLength));
  EXPECT_STREQ("", c->szPassword);
  EXPECT_STREQ("\\\\", std::string(c->szDomainControllerName).substr(0, 2).c_str());
  // Its groups come from the group database.
  LIST_ENTRY* global = SECURITY_CACHE_GetGlobalSIDList(c);
  ASSERT_TRUE(global);
  EXPECT_EQ(1, SECURITY_IsInSIDList(reinterpret_cast<const BYTE*>(GroupSid(20030).data()), global));
  EXPECT_EQ(1, SECURITY_IsInSIDList(reinterpret_cast<const BYTE*>(Everyone().data()), global));
  SECURITY_S_FreeSID(c);
  // A wrong password, an unknown account, and the same name in a domain NSS does not know.
  EXPECT_EQ(nullptr, Login("alice", host.c_str(), "wrong"));
  EXPECT_EQ(nullptr, Login("nobody", host.c_str(), "secret"));
  EXPECT_EQ(nullptr, Login("alice", "ELSEWHERE", "secret"));
  // The login thread's interactive log-on.
  char domain[SECURITY_TEXT_SIZE];
  strcpy(domain, host.c_str());
  c = SECURITY_S_LogInAcount("alice", domain, "secret");
  ASSERT_TRUE(c);
  SECURITY_S_FreeSID(c);
  strcpy(domain, host.c_str());
  EXPECT_EQ(nullptr, SECURITY_S_LogInAcount("alice", domain, "wrong"));

  // Directory accounts: CORP\alice is in nested, inside the configured admins.
  LDAP_S_SetServer(getenv("QV_LDAP_URI"), "", "");
  ASSERT_EQ(1, USER_S_addEntryToBuffer(USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, "CORP\\admins"));
  c = Login("alice", "CORP", "secret");
  ASSERT_TRUE(c);
  EXPECT_EQ(UserSid(20002), Bytes(reinterpret_cast<const char*>(c->abySid), c->dwSidLength));
  INT answer = -1;
  ASSERT_EQ(1, SECURITY_S_IsSuperAdmin(c, &answer));
  EXPECT_EQ(1, answer);
  ASSERT_EQ(1, SECURITY_S_IsRestoreAdmin(c, SECURITY_RESTORE_FILES, &answer));
  EXPECT_EQ(1, answer);
  ASSERT_EQ(1, SECURITY_S_IsConfigEnable(c, &answer));
  EXPECT_EQ(1, answer);
  SECURITY_S_FreeSID(c);
  c = Login("bob", "CORP", "bobpw");
  ASSERT_TRUE(c);
  ASSERT_EQ(1, SECURITY_S_IsSuperAdmin(c, &answer));
  EXPECT_EQ(0, answer);
  SECURITY_S_FreeSID(c);

  // A directory that does not answer: the check ends within its limit, no rights.
  test_ldap::SilentServer silent;
  LDAP_S_SetServer(silent.Uri().c_str(), nullptr, nullptr);
  SECURITY_dwADGroupsWaitMs = 1500;
  c = Login("alice", "CORP", "secret");
  ASSERT_TRUE(c);
  const ULONGLONG start = GetTickCount64();
  ASSERT_EQ(1, SECURITY_S_IsSuperAdmin(c, &answer));
  EXPECT_EQ(0, answer);
  EXPECT_LT(GetTickCount64() - start, 6000u);
  SECURITY_S_FreeSID(c);
}

class HostLogin : public RootedTest {};

TEST_F(HostLogin, WithWrappedAccountsAndDirectory) {
  for (const char* f : {kPamWrapper, kNssWrapper, kPamMatrix})
    if (access(f, R_OK) != 0) GTEST_SKIP() << f << " is not installed";
  if (!test_ldap::TestDirectory::Available()) GTEST_SKIP() << "slapd is not installed";
  test_ldap::TestDirectory directory;
  std::string why;
  ASSERT_TRUE(directory.Start(root / "slapd", &why)) << why;

  const std::string services = root / "pam.d", passdb = root / "passdb";
  mkdir(services.c_str(), 0700);
  std::ofstream(passdb) << "alice:secret:quorvane-server\nCORP\\alice:secret:quorvane-server\n"
                        << "CORP\\bob:bobpw:quorvane-server\n";
  std::ofstream(services + "/quorvane-server") << "auth required " << kPamMatrix << " passdb=" << passdb << "\n"
                                               << "account required " << kPamMatrix << " passdb=" << passdb << "\n";
  std::ofstream(root / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                 << "alice:x:20001:20001:Alice:/nonexistent:/bin/false\n"
                                 << "CORP\\alice:x:20002:20010:Alice:/nonexistent:/bin/false\n"
                                 << "CORP\\bob:x:20003:20010:Bob:/nonexistent:/bin/false\n";
  std::ofstream(root / "group") << "root:x:0:\nalice:x:20001:\ncorpusers:x:20010:\nbackup:x:20030:alice\n";

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  env.push_back(std::string("LD_PRELOAD=") + kPamWrapper + ":" + kNssWrapper);
  env.push_back("PAM_WRAPPER=1");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The wrappers load what they wrap with RTLD_DEEPBIND, which a sanitizer's
  // runtime refuses: the wrappers' own switches leave it out (pam_wrapper
  // reads its switch under uid_wrapper's name).
  env.push_back("UID_WRAPPER_DISABLE_DEEPBIND=1");
  env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded wrappers come before AddressSanitizer's runtime, which
  // otherwise insists on being first.
  std::string asanOptions = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (auto it = env.begin(); it != env.end(); ++it)
    if (it->rfind("ASAN_OPTIONS=", 0) == 0) {
      asanOptions = *it + ":verify_asan_link_order=0";
      env.erase(it);
      break;
    }
  env.push_back(asanOptions);
#endif
  env.push_back("PAM_WRAPPER_SERVICE_DIR=" + services);
  env.push_back("NSS_WRAPPER_PASSWD=" + (root / "passwd"));
  env.push_back("NSS_WRAPPER_GROUP=" + (root / "group"));
  env.push_back("QV_LOGIN_CHILD=1");
  env.push_back("QV_LDAP_URI=" + directory.Uri());
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = root / "child.out";
  std::string self = "/proc/self/exe", filter = "--gtest_filter=HostLoginChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()));
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  const std::string report = ReadWholeFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_NE(std::string::npos, report.find("[  PASSED  ] 1 test")) << report;
}

}  // namespace
