// What a user logged on over SMB may see and do: smbclient logs on own users
// of the users file through the server's logon and browses the catalogued
// views below SRV1 \ Daily \ C_. A user whose group may restore files of
// SRV1 lists and reads them byte for byte through both shares; one whose
// group may restore files of another agent only learns nothing below SRV1,
// by listing, opening, reading or changing directory; and
// every request that would change something is refused with access denied.
#include "catalog/CifsFixture.h"
#include "catalog/FlrFixture.h"

#include "catalog/cifs/Ccmain.h"
#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "security/UsersOps.h"

#include <filesystem>
#include <regex>

namespace {

using namespace catalog_test;

BYTE Pattern(QWORD at) { return static_cast<BYTE>(at * 7 + (at >> 9)); }

DWORD PatternReader(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE* to, QWORD at, DWORD length) {
  for (DWORD i = 0; i < length; ++i) to[i] = Pattern(at + i);
  return length;
}

const char kAlice[] = "alice%Wonder land, 20 char";  // may restore files of SRV1
const char kBob[] = "bob%Builder of SRV2 only";       // may restore files of SRV2 only

class CifsRights : public FlrTest {
 protected:
  void SetUp() override {
    FlrTest::SetUp();
    if (HasFatalFailure()) return;
    if (Program("smbclient").empty()) GTEST_SKIP() << "smbclient is not installed";
    ASSERT_EQ(1, KZFS_Init());
    ASSERT_NE(nullptr, Catalog());
    Catalog()->pfnReadFile = PatternReader;

    // The users file: two groups, each with the agents whose files it may
    // restore, and one own user in each.
    StartEmptyUsersFile();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, USER_S_AddUsersGroup("", "restorers", ""));
    ASSERT_EQ(1, USER_S_AddUsersGroup("", "others", ""));
    ASSERT_EQ(1, USER_S_UpdateGroupAgentsList("GROUP-000", "SRV1#", USER_AGENTS_FILES));
    ASSERT_EQ(1, USER_S_UpdateGroupAgentsList("GROUP-001", "SRV2#", USER_AGENTS_FILES));
    for (const auto& [account, group] : {std::pair<std::string, int>{kAlice, 0}, {kBob, 1}}) {
      const std::string data = account.substr(0, account.find('%')) + "@" + account.substr(account.find('%') + 1);
      ASSERT_LE(0, USER_S_AddUser("", data.data(), static_cast<DWORD>(data.size()), "", group)) << account;
    }
    users = true;

    port = StartViewsServerWithLogons(root / "smb.conf");
    ASSERT_NE(0, port) << "the SMB thread never listened";
  }
  void TearDown() override {
    CIFS_S_Stop();
    if (users) {
      flUsersFileLoaded = 0;
      CRYPTO_S_Destroy();
    }
    FlrTest::TearDown();
  }

  // smbclient logged on as an own user, running one command line; its output.
  std::string Client(const std::string& account, const std::string& share, const std::string& commands) {
    const std::vector<std::string> argv = {
        Program("smbclient"), "//127.0.0.1/" + share, "-p", std::to_string(port), "-m", "NT1",
        "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no", "--option=client ipc signing=no",
        "-W", "brisko-restore", "-U", account, "-s", root / "smb.conf", "-c", commands};
    const std::string out = root / ("client" + std::to_string(++runs) + ".out");
    ::Run(argv, out);
    return ReadWholeFile(out);
  }

  bool users = false;
  int port = 0, runs = 0;
};

bool IsReport(const std::string& got) {
  if (got.size() != 40000) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (Pattern(i) != static_cast<BYTE>(got[i])) return false;
  return true;
}

TEST_F(CifsRights, AUserSeesOnlyTheAgentsItsGroupMayRestoreAndChangesNothing) {
  const std::string docs = "SRV1\\Daily\\C_\\current_image\\docs";
  const std::string report = docs + "\\report.txt";
  const std::string local = root / "local.txt";
  WriteWholeFile(local, "new");
  const std::string kDenied = "NT_STATUS_ACCESS_DENIED";
  const struct Row {
    const char* account;
    const char* share;
    std::string commands;
    std::string want;  // a pattern the output holds
    std::string leak;  // text that must not show (empty: none)
  } rows[] = {
      // alice: SRV1 is hers to browse and read.
      {kAlice, "advanced", "ls SRV1\\*", R"(\n\s+Daily\s+D\s)", ""},
      {kAlice, "advanced", "ls " + docs + "\\*", R"(\n\s+report\.txt\s+A\s+40000\s)", ""},
      {kAlice, "advanced", "cd " + docs + "; ls", R"(\n\s+report\.txt\s+A\s+40000\s)", ""},
      {kAlice, "simple", "ls SRV1\\C_\\current_image\\docs\\*", R"(\n\s+report\.txt\s+A\s+40000\s)", ""},
      // ... but nothing there changes.
      {kAlice, "advanced", "put " + local + " " + docs + "\\new.txt", kDenied, ""},
      {kAlice, "advanced", "mkdir " + docs + "\\new", kDenied, ""},
      {kAlice, "advanced", "rm " + report, kDenied, ""},
      {kAlice, "advanced", "rename " + report + " " + docs + "\\moved.txt", kDenied, ""},
      {kAlice, "advanced", "rmdir " + docs, kDenied, ""},
      {kAlice, "simple", "put " + local + " new.txt", kDenied, ""},
      // bob: below SRV1 every path is refused, whatever asks for it.
      {kBob, "advanced", "ls SRV1\\*", kDenied, "Daily"},
      {kBob, "advanced", "ls " + docs + "\\*", kDenied, "report.txt"},
      {kBob, "advanced", "get " + report + " " + (root / "bob.txt"), kDenied, ""},
      {kBob, "advanced", "ls " + report, kDenied, "40000"},
      {kBob, "advanced", "cd " + docs + "; ls", kDenied, "report.txt"},
      {kBob, "simple", "ls SRV1\\C_\\current_image\\docs\\*", kDenied, "report.txt"},
      {kBob, "simple", "get SRV1\\C_\\current_image\\docs\\report.txt " + (root / "bob.txt"), kDenied, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.account).substr(0, std::string(r.account).find('%')) + " \\" + r.share + ": " +
                 r.commands);
    const std::string out = Client(r.account, r.share, r.commands);
    EXPECT_TRUE(std::regex_search(out, std::regex(r.want))) << out;
    if (!r.leak.empty()) {
      EXPECT_EQ(std::string::npos, out.find(r.leak)) << out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(root / "bob.txt"));

  // alice's copies through either share are byte-identical.
  for (const auto& [share, path] : {std::pair<std::string, std::string>{"advanced", report},
                                    {"simple", "SRV1\\C_\\current_image\\docs\\report.txt"}}) {
    const std::string copy = root / (share + ".txt");
    const std::string out = Client(kAlice, share, "get " + path + " " + copy);
    EXPECT_TRUE(IsReport(ReadWholeFile(copy))) << share << "\n" << out;
  }
}

}  // namespace
