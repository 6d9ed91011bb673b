// Network shares against a local smbd of the test's own (read back with
// smbclient -L), the UNC look-ups over a share table, connections, and file
// access lists.
#include "service/WinUtilsShares.h"

#include "common/LocalSmbd.h"
#include "platform/Acl.h"
#include "platform/LastError.h"
#include "platform/Samba.h"
#include "platform/mlWin.h"
#include "repository/ReplibListMgr.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The two Samba settings are pointed at files below the test's root, so the calls under test work
// on those instead of the machine's own configuration. The base SetUp has to run before root is
// used.
class SharesTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // This global outlives a test, and a later test expects exactly 1 after one refused account.
    REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
    sharesFile = root / "samba/shares.conf";
    machineConf = root / "smb/smb.conf";
    // Only the folder is made here. The machine's configuration stays absent until a test writes
    // it.
    mkdir((root / "smb").c_str(), 0755);
    SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_SHARES_FILE_VALUE, sharesFile);
    SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, machineConf);
    host = ACC_S_ComputerName();
  }
  // Reads the file again on each call, so an expectation sees the state after the latest change.
  std::string Shares() { return ReadWholeFile(sharesFile); }
  std::string sharesFile, machineConf, host;
};

TEST_F(SharesTest, AShareForOneAccountIsListedBySmbclientAndGoneAfterRemoval) {
  std::string folder = root / "repository";
  mkdir(folder.c_str(), 0755);
  WriteWholeFile(sharesFile, "");
  LocalSmbd smbd;
  std::string why;
  // A machine may be unable to run smbd. The checks on the shares file are made in either case,
  // and why keeps the reason for the skip at the end.
  bool running = smbd.Start(root / "smbd", sharesFile, &why);
  if (running) SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, smbd.Conf());

  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "QV_REP_OF_1f", 0, "Repository share",
                                                               folder.c_str()));
  EXPECT_TRUE(TraceHas("WinUtils_S_CreateNetShare: Share QV_REP_OF_1f to path " + folder + " added successfully"));
  // The definition smbd reads: the one account, read only.
  EXPECT_NE(std::string::npos, Shares().find("[QV_REP_OF_1f]\n\tpath = " + folder + "\n\tcomment = Repository share\n"
                                             "\tvalid users = \"nobody\"\n\tread only = yes\n"))
      << Shares();
  if (running) {
    std::string list = smbd.List();
    EXPECT_NE(std::string::npos, list.find("QV_REP_OF_1f")) << list;
    EXPECT_NE(std::string::npos, list.find("Repository share")) << list;
  }

  ASSERT_EQ(1, WinUtils_S_RemoveNetShare("QV_REP_OF_1f"));
  EXPECT_EQ(std::string::npos, Shares().find("QV_REP_OF_1f"));
  if (running) {
    std::string list = smbd.List();
    // IPC$ must still be listed. That shows smbd answered, so the missing share below means it was
    // removed and not that the listing was empty.
    EXPECT_NE(std::string::npos, list.find("IPC$")) << list;
    EXPECT_EQ(std::string::npos, list.find("QV_REP_OF_1f")) << list;
  }
  // The skip stands last because it ends the test: everything that needs no smbd has been checked
  // by then.
  if (!running) GTEST_SKIP() << "the share definition was checked, but no smbd could run here: " << why;
}

TEST_F(SharesTest, CreatingAnExistingShareKeepsTheOldOne) {
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "Data", 1, "first", "/srv/first"));
  EXPECT_NE(std::string::npos, Shares().find("\twrite list = \"nobody\"\n"));
  // Share names match without regard to case, so DATA meets Data. The call returns 1 although
  // nothing of the second request takes effect; a caller can't conclude from 1 that its path or
  // account is in force.
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("root", "", "DATA", 0, "second", "/srv/second"));
  EXPECT_TRUE(TraceHas("WinUtils_S_CreateNetShare: Share DATA to path /srv/second already exists"));
  EXPECT_NE(std::string::npos, Shares().find("path = /srv/first\n"));
  EXPECT_EQ(std::string::npos, Shares().find("second"));

  // So does one the machine's own configuration defines.
  WriteWholeFile(machineConf, "[global]\n  workgroup = X\n  pid directory = " + root / "smb" + "\n[homes]\n  browseable = no\n[Machine]\n  path = /srv/m\n");
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "machine", 0, "", "/srv/other"));
  EXPECT_EQ(std::string::npos, Shares().find("[machine]"));
  // The share is found but can't be removed, because its definition is in the machine's
  // configuration and not in the shares file.
  EXPECT_EQ(0, WinUtils_S_RemoveNetShare("Machine"));
  EXPECT_TRUE(TraceHas("WinUtils_S_RemoveNetShare: Share Machine removed Failed , Access senied."));
}

TEST_F(SharesTest, RefusedAccountsRightsAndTexts) {
  // An account the system does not know.
  EXPECT_EQ(0, WinUtils_S_CreateNetShareForUserByUserAndDomain("no-such-user-qv", "HOST", "S1", 0, "", "/srv/s1"));
  // The flag is raised for an account that can't be found, which lets a caller tell this failure
  // from others.
  EXPECT_EQ(1u, REPLIB_LISTMGR_flNetShareUserAndDomainProblem);
  EXPECT_TRUE(TraceHas("account no-such-user-qv@HOST not found in windows"));

  // An access right that is neither read nor full shares to nobody.
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "S2", 3, "", "/srv/s2"));
  EXPECT_TRUE(TraceHas("WinUtils_S_CreateNetShareForUserByUserAndDomain: Error: invalid access right: 3"));
  EXPECT_TRUE(TraceHas("DEBUG_STOP_EXECUTION at"));
  // The call still returns 1 and writes a section, but one that shuts the account out and is
  // marked unavailable. Right 0 gives a read only share, right 1 adds a write list.
  EXPECT_NE(std::string::npos, Shares().find("\tinvalid users = \"nobody\"\n\tread only = yes\n\tbrowseable = yes\n"
                                             "\tavailable = no\n"));

  // Texts that would change the meaning of the configuration.
  struct Case {
    const char* name;
    const char* remark;
    const char* path;
  } bad[] = {{"a]\n[b", "", "/srv/x"},  {"S3", "x\n[evil]\npath = /", "/srv/x"}, {"S4", "", "/srv/%u"},
             {"S5", "", "/srv/x\npath=/"}, {"global", "", "/srv/x"}};
  // A line break in a name, remark or path would start a new line of configuration, Samba replaces
  // %u with a user name, and [global] holds server settings instead of a share. Each such request
  // is refused whole, not trimmed.
  for (const Case& c : bad) EXPECT_EQ(0, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", c.name, 0,
                                                                                         c.remark, c.path)) << c.name;
  EXPECT_EQ(std::string::npos, Shares().find("evil"));
  EXPECT_EQ(std::string::npos, Shares().find("%u"));
  // A remark ending in a backslash would join the next line: it is cut.
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "S6", 0, "tail\\", "/srv/s6"));
  // The next line is the one that limits the share to its account, so joining it to the comment
  // would lose that limit.
  EXPECT_NE(std::string::npos, Shares().find("\tcomment = tail\n\tvalid users = \"nobody\"\n"));
}

TEST_F(SharesTest, ExistingShareGetsOneReadEntryForTheAccount) {
  // Starts at a value that is neither answer, so the 0 below proves the call wrote it.
  int exists = 7;
  EXPECT_EQ(0, WinUtils_S_IsNetShareExistsAndSetUser("Missing", &exists, nullptr, nullptr));
  EXPECT_EQ(0, exists);
  EXPECT_TRUE(TraceHas("WinUtils_S_IsNetShareExists: NetShareGetInfo FAILED on Missing (error is 2310)"));

  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("root", "", "Rep", 1, "r", "/srv/rep"));
  ASSERT_EQ(1, WinUtils_S_IsNetShareExistsAndSetUser("rep", &exists, nullptr, nullptr));
  EXPECT_EQ(1, exists);
  ASSERT_EQ(1, WinUtils_S_IsNetShareExistsAndSetUser("rep", &exists, "nobody", ""));
  // The section keeps its spelling, path and remark, while its accounts are replaced: root had
  // full access, and now nobody alone may read. No write list stands between the two last lines.
  EXPECT_NE(std::string::npos, Shares().find("[Rep]\n\tpath = /srv/rep\n\tcomment = r\n\tvalid users = \"nobody\"\n"
                                             "\tread only = yes\n"))
      << Shares();
  EXPECT_EQ(std::string::npos, Shares().find("root"));

  EXPECT_EQ(0, WinUtils_S_RemoveNetShare("Missing"));
  EXPECT_TRUE(TraceHas("WinUtils_S_RemoveNetShare: Share Missing removed Failed , Net Share not found."));
}

TEST_F(SharesTest, UncPathsOfLocalPathsAndLocalPathsOfUncPaths) {
  std::string srv = root / "srv";
  // C$ covers the whole of srv, and the include leads to a second file whose shares must be found
  // as well. The printable shares must never be the answer.
  WriteWholeFile(machineConf, "[global]\n  pid directory = " + root / "smb" + "\n  include = " + root / "smb/more.conf" + "\n[C$]\n  path = " + srv +
                                  "\n[printers]\n  path = /var/spool\n  printable = yes\n");
  // The path of plain ends in a slash, which must not show up as a doubled separator in the
  // results. The share pr has the same folder but is printable.
  WriteWholeFile(root / "smb/more.conf", "[plain]\n  path = " + srv + "/data/\n[pr]\n  path = " + srv +
                                             "/data\n  printable = yes\n");
  char out[512];
  int unc = -1;
  struct Case {
    std::string in;
    int found;
    std::string want;
    // Tells the form of the input and not whether it was found: an unknown share or another host
    // still gives 1.
    int isUnc;
  } cases[] = {
      // Inside the administrative share and the plain one: the plain one.
      {srv + "/data/x", 1, "\\\\" + host + "\\plain\\x\\", 0},
      {srv + "/data", 1, "\\\\" + host + "\\plain\\", 0},
      // A folder whose name only begins like a share's folder.
      {srv + "/data2/y/", 1, "\\\\" + host + "\\C$\\data2\\y\\", 0},
      {root / "elsewhere", 0, "", 0},
      {"\\\\" + host + "\\Plain\\sub\\dir", 1, srv + "/data/sub/dir/", 1},
      {"\\\\" + host + "\\nosuch\\dir", 0, "", 1},
      {"\\\\otherhost\\plain\\dir", 0, "", 1},
  };
  // The deepest share folder wins. For srv/data/x both C$ (srv) and plain (srv/data) fit, so plain
  // is taken and x remains, giving \\host\plain\x\. For srv/data2/y/ the match with srv/data ends
  // inside a folder name, so only C$ fits. The buffer is reused, so a case that finds nothing must
  // also empty it.
  for (const Case& c : cases) {
    EXPECT_EQ(c.found, WinUtils_S_GetUNCPathIfExists(c.in.c_str(), out, sizeof out, &unc)) << c.in;
    EXPECT_EQ(c.want, out) << c.in;
    EXPECT_EQ(c.isUnc, unc) << c.in;
  }
  EXPECT_TRUE(TraceHas("WinUtils_S_GetUNCPathIfExists: Didn't found any maching path."));
  // The answer needs 11 characters besides the host name and the terminator, so 8 bytes can't hold
  // it. The call must then fail with an empty text and not a path cut short.
  char tiny[8] = "x";
  EXPECT_EQ(0, WinUtils_S_GetUNCPathIfExists((srv + "/data/x").c_str(), tiny, sizeof tiny, nullptr));
  EXPECT_STREQ("", tiny);
}

TEST_F(SharesTest, ConnectionsOfUncPathsOnly) {
  // A local path needs no connection.
  EXPECT_EQ(1, WinUtils_S_AddConnection("C:\\repository\\x", "user", "secret"));
  EXPECT_EQ(1, WinUtils_S_AddConnection("/srv/repository", nullptr, nullptr));
  // An account that would add mount options is refused before anything runs.
  EXPECT_EQ(0, WinUtils_S_AddConnection("\\\\127.0.0.1\\share\\dir", "bob,uid=0", "pw-never-logged"));
  // The trace names only the server and share; the folder below them is not part of the
  // connection.
  EXPECT_TRUE(TraceHas("WinUtils_S_AddConnection:add connection to \\\\127.0.0.1\\share FAILED (0x57)"));
  // A server without a share name gives nothing to connect to.
  EXPECT_EQ(0, WinUtils_S_AddConnection("\\\\127.0.0.1", "bob", "pw-never-logged"));
  // Checked after both refused calls, since failure messages are where a password could slip into
  // the trace.
  EXPECT_FALSE(TraceHas("pw-never-logged"));
}

TEST_F(SharesTest, AccessEntriesOfFilesAndFolders) {
  std::string file = root / "f.txt", dir = root / "d";
  WriteWholeFile(file, "x");
  mkdir(dir.c_str(), 0755);
  // The number of this account differs between machines, and entries are looked up by number, so
  // it is asked for here.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  ACL_ACCOUNT_def user{ACL_KIND_USER, static_cast<unsigned int>(nobody->pw_uid)};
  ACL_ACCOUNT_def everyone{ACL_KIND_EVERYONE, 0};
  unsigned int perms = 0;

  ASSERT_EQ(1, WinUtils_S_AddAccessRights(file.c_str(), "nobody", GENERIC_READ | GENERIC_WRITE, nullptr));
  ASSERT_EQ(1, ACL_S_GetEntry(file.c_str(), &user, false, &perms));
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_WRITE, perms);
  // A second grant replaces the account's entry.
  ASSERT_EQ(1, WinUtils_S_AddAccessRights(file.c_str(), "nobody", 0xa2120000u, nullptr));
  ASSERT_EQ(1, ACL_S_GetEntry(file.c_str(), &user, false, &perms));
  // Write access from the first grant is gone: grants are not added together.
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_EXECUTE, perms);
  ASSERT_EQ(1, WinUtils_S_RemoveAccessRights(file.c_str(), "nobody", nullptr));
  // The entry itself is gone, which differs from an entry that grants nothing.
  EXPECT_EQ(0, ACL_S_GetEntry(file.c_str(), &user, false, &perms));

  // A folder's entry is also inherited by what is made in it.
  ASSERT_EQ(1, WinUtils_S_AddAccessRights(dir.c_str(), "nobody", GENERIC_READ, nullptr));
  ASSERT_EQ(1, ACL_S_GetEntry(dir.c_str(), &user, true, &perms));
  // On a folder, read access brings execute with it, which is the right to enter the folder. The
  // file above got no execute from its read and write grant.
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_EXECUTE, perms);
  // The child has to be made after the grant, because entries are inherited at the moment of
  // creation.
  WriteWholeFile(dir + "/child", "y");
  ASSERT_EQ(1, ACL_S_GetEntry((dir + "/child").c_str(), &user, false, &perms));
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_EXECUTE, perms);
  ASSERT_EQ(1, WinUtils_S_RemoveAccessRights(dir.c_str(), "nobody", nullptr));
  EXPECT_EQ(0, ACL_S_GetEntry(dir.c_str(), &user, true, &perms));

  // Everyone is the other entry.
  ASSERT_EQ(1, WinUtils_S_RemoveAccessRights(file.c_str(), "Everyone", nullptr));
  ASSERT_EQ(1, ACL_S_GetEntry(file.c_str(), &everyone, false, &perms));
  // The entry for others is part of every file's mode and can't be deleted, so removing it leaves
  // it in place with no rights.
  EXPECT_EQ(0u, perms);

  DWORD err = 0;
  EXPECT_EQ(0, WinUtils_S_AddAccessRights(file.c_str(), "no-such-user-qv", GENERIC_ALL, &err));
  EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), err);
  EXPECT_TRUE(TraceHas("LookupAccountName() failed. Error 1332"));
  // The account is a known one this time, so the missing file is the only possible cause of the
  // error.
  EXPECT_EQ(0, WinUtils_S_AddAccessRights((root / "missing").c_str(), "nobody", GENERIC_ALL, &err));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), err);
  EXPECT_TRUE(TraceHas("GetFileSecurity() failed. Error 2"));
}

}  // namespace
