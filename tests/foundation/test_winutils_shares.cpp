// Network shares against a local smbd of the test's own (read back with
// smbclient -L), the UNC look-ups over a share table, connections, and file
// access lists.
#include "foundation/WinUtilsShares.h"

#include "platform/Acl.h"
#include "platform/LastError.h"
#include "platform/Samba.h"
#include "platform/mlWin.h"
#include "repository/ReplibListMgr.h"
#include "service/LogFixture.h"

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

// Stores a text value under HKEY_LOCAL_MACHINE, creating the key if needed. The ASSERTs only leave
// this helper, so a caller goes on after a failure, though the test is marked as failed.
void SetRegistryText(const char* key, const char* value, const std::string& text) {
  HKEY h = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                             &disposition));
  // The size of a REG_SZ value includes the terminating zero, hence the + 1.
  ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                            static_cast<DWORD>(text.size() + 1)));
  ml_RegCloseKey(h);
}

// Looks in the usual system folders in turn and gives the first path that can be executed, or an
// empty string if there is none.
std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The port is left at 0 in the bind, so the kernel picks an unused one and getsockname tells
// which. The socket is closed again so that smbd can bind that port. Returns -1 if either call
// fails.
int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A connection that succeeds is the only sign looked for; it is closed at once without sending
// anything.
bool Listening(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// Runs a program with its output into a file; the exit code, or -1.
int Run(const std::vector<std::string>& argv, const std::string& output) {
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Standard output and standard error go to the same file, so error messages appear in the text
  // the tests print.
  int fds[3] = {-1, fd, fd};
  HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, fds, false, nullptr);
  close(fd);
  if (!h) return -1;
  DWORD code = 99;
  // A program still running after 60 seconds is ended, so a hanging tool cannot block the test
  // run.
  if (WaitForSingleObject(h, 60000) != WAIT_OBJECT_0) TerminateProcess(h, 9);
  GetExitCodeProcess(h, &code);
  CloseHandle(h);
  return static_cast<int>(code);
}

// An smbd of the test's own: its own configuration, folders and loopback
// port, including the server's shares file.
class LocalSmbd {
 public:
  // Ends the server also when a failed ASSERT leaves the test early.
  ~LocalSmbd() { Stop(); }

  // Returns true once smbd accepts connections. Otherwise it returns false with the reason in
  // "why", which lets a test go on without a server and report the cause.
  bool Start(const std::string& dir, const std::string& sharesFile, std::string* why) {
    std::string smbd = Program("smbd");
    if (smbd.empty()) return *why = "smbd is not installed", false;
    m_dir = dir;
    m_port = FreePort();
    // The empty name comes first and makes the folder itself, because mkdir creates only one level
    // at a time.
    for (const char* sub : {"", "/lock", "/state", "/cache", "/pid", "/private", "/ncalrpc"})
      mkdir((dir + sub).c_str(), 0755);
    m_conf = dir + "/smb.conf";
    // Every folder, the port and the password database are the test's own, and only the loopback
    // interface is served, so the server can run beside one the machine already has. The include
    // at the end brings in the shares file, so shares written by the functions under test show up
    // in this server.
    WriteWholeFile(m_conf, "[global]\n"
                           "  server role = standalone server\n"
                           "  smb ports = " + std::to_string(m_port) + "\n"
                           "  bind interfaces only = yes\n"
                           "  interfaces = lo\n"
                           "  disable netbios = yes\n"
                           "  lock directory = " + dir + "/lock\n"
                           "  state directory = " + dir + "/state\n"
                           "  cache directory = " + dir + "/cache\n"
                           "  pid directory = " + dir + "/pid\n"
                           "  private dir = " + dir + "/private\n"
                           "  ncalrpc dir = " + dir + "/ncalrpc\n"
                           "  log file = " + dir + "/log.%m\n"
                           "  passdb backend = tdbsam:" + dir + "/private/passdb.tdb\n"
                           "  load printers = no\n"
                           "  printcap name = /dev/null\n"
                           "  disable spoolss = yes\n"
                           "  include = " + sharesFile + "\n");
    int fd = open((dir + "/smbd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int fds[3] = {-1, fd, fd};
    m_smbd = PROC_S_Spawn({smbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", m_conf}, nullptr,
                          nullptr, fds, true, nullptr);
    close(fd);
    if (!m_smbd) return *why = "smbd cannot be started", false;
    // Up to 200 rounds of 50 ms give smbd about 10 seconds to come up. The wait on the process
    // serves as the pause and also notices at once if smbd has exited.
    for (int i = 0; i < 200; ++i) {
      if (Listening(m_port)) return true;
      if (WaitForSingleObject(m_smbd, 50) == WAIT_OBJECT_0) break;
    }
    *why = "smbd did not come up: " + ReadWholeFile(dir + "/smbd.out");
    Stop();
    return false;
  }

  // The share list smbclient reads from the server.
  std::string List() {
    std::string out = m_dir + "/list.out";
    // -N asks for no password, and -s makes smbclient read the test's configuration instead of the
    // machine's.
    Run({Program("smbclient"), "-L", "//127.0.0.1", "-p", std::to_string(m_port), "-N", "-s", m_conf}, out);
    return ReadWholeFile(out);
  }

  const std::string& Conf() const { return m_conf; }

  void Stop() {
    // The helper smbd started for its RPC services, then smbd's own group.
    std::string helper = ReadWholeFile(m_dir + "/pid/samba-dcerpcd.pid");
    // A null handle means that nothing was started or that Stop has already run, so the destructor
    // may call it again.
    if (!m_smbd) return;
    // Text without a number gives 0 and is skipped: kill with process 0 would signal the test's
    // own process group.
    if (int pid = atoi(helper.c_str()); pid > 0) kill(pid, SIGTERM);
    pid_t group = static_cast<pid_t>(GetProcessId(m_smbd));
    // A negative id signals the whole process group, so the children smbd forked for its
    // connections end with it. This relies on smbd being the leader of its group.
    kill(-group, SIGTERM);
    // The group gets 10 seconds to end in order before it is killed.
    if (WaitForSingleObject(m_smbd, 10000) != WAIT_OBJECT_0) kill(-group, SIGKILL);
    CloseHandle(m_smbd);
    m_smbd = nullptr;
  }

 private:
  std::string m_dir, m_conf;
  int m_port = -1;
  HANDLE m_smbd = nullptr;
};

// Points the registry values for the shares file and the Samba configuration at files under the
// test's own root. The share functions then read and write there, and the tests check the outcome
// by reading the files back.
class SharesTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // This global outlives a test, and one test expects it to have been set by a refused account,
    // so each test starts with it cleared.
    REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
    sharesFile = root / "samba/shares.conf";
    machineConf = root / "smb/smb.conf";
    mkdir((root / "smb").c_str(), 0755);
    SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_SHARES_FILE_VALUE, sharesFile);
    SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, machineConf);
    // The UNC paths the look-ups return begin with this computer's name, so the expected texts are
    // built from it.
    host = ACC_S_ComputerName();
  }
  std::string Shares() { return ReadWholeFile(sharesFile); }
  std::string sharesFile, machineConf, host;
};

TEST_F(SharesTest, AShareForOneAccountIsListedBySmbclientAndGoneAfterRemoval) {
  std::string folder = root / "repository";
  mkdir(folder.c_str(), 0755);
  // The empty file is there before smbd starts, since the server's configuration includes it.
  WriteWholeFile(sharesFile, "");
  LocalSmbd smbd;
  std::string why;
  bool running = smbd.Start(root / "smbd", sharesFile, &why);
  // From here on the share functions work with the running server's configuration instead of the
  // fixture's, which this test never writes.
  if (running) SetRegistryText(SAMBA_SETTINGS_KEY, SAMBA_CONFIGURATION_VALUE, smbd.Conf());

  // The 0 before the remark asks for read access, which appears as "read only = yes" in the
  // definition; a 1 gives the account a write list.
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
    // smbd offers IPC$ by itself. Finding it proves that the listing worked, so the missing share
    // is really gone and not just lost in a failed call.
    EXPECT_NE(std::string::npos, list.find("IPC$")) << list;
    EXPECT_EQ(std::string::npos, list.find("QV_REP_OF_1f")) << list;
  }
  // The skip comes last, so the checks on the shares file have been made even where no server
  // could run.
  if (!running) GTEST_SKIP() << "the share definition was checked, but no smbd could run here: " << why;
}

TEST_F(SharesTest, CreatingAnExistingShareKeepsTheOldOne) {
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "Data", 1, "first", "/srv/first"));
  EXPECT_NE(std::string::npos, Shares().find("\twrite list = \"nobody\"\n"));
  // Share names are compared without regard to case, so DATA meets the existing Data. The call
  // still returns 1, but the first path stays and nothing of the second definition is written.
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("root", "", "DATA", 0, "second", "/srv/second"));
  EXPECT_TRUE(TraceHas("WinUtils_S_CreateNetShare: Share DATA to path /srv/second already exists"));
  EXPECT_NE(std::string::npos, Shares().find("path = /srv/first\n"));
  EXPECT_EQ(std::string::npos, Shares().find("second"));

  // So does one the machine's own configuration defines.
  WriteWholeFile(machineConf, "[global]\n  workgroup = X\n  pid directory = " + root / "smb" + "\n[homes]\n  browseable = no\n[Machine]\n  path = /srv/m\n");
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "machine", 0, "", "/srv/other"));
  EXPECT_EQ(std::string::npos, Shares().find("[machine]"));
  // Removal works only on shares kept in the shares file. This one is defined in the machine's
  // configuration, so the call returns 0 and reports that access was refused.
  EXPECT_EQ(0, WinUtils_S_RemoveNetShare("Machine"));
  EXPECT_TRUE(TraceHas("WinUtils_S_RemoveNetShare: Share Machine removed Failed , Access senied."));
}

TEST_F(SharesTest, RefusedAccountsRightsAndTexts) {
  // An account the system does not know.
  EXPECT_EQ(0, WinUtils_S_CreateNetShareForUserByUserAndDomain("no-such-user-qv", "HOST", "S1", 0, "", "/srv/s1"));
  // Besides returning 0, the call raises this flag, so a caller can tell an account problem from
  // other failures.
  EXPECT_EQ(1u, REPLIB_LISTMGR_flNetShareUserAndDomainProblem);
  EXPECT_TRUE(TraceHas("account no-such-user-qv@HOST not found in windows"));

  // An access right that is neither read nor full shares to nobody.
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "S2", 3, "", "/srv/s2"));
  EXPECT_TRUE(TraceHas("WinUtils_S_CreateNetShareForUserByUserAndDomain: Error: invalid access right: 3"));
  EXPECT_TRUE(TraceHas("DEBUG_STOP_EXECUTION at"));
  // The call returns 1 and the share is written, but it is closed twice over: the account is
  // listed as invalid and the share is marked as not available.
  EXPECT_NE(std::string::npos, Shares().find("\tinvalid users = \"nobody\"\n\tread only = yes\n\tbrowseable = yes\n"
                                             "\tavailable = no\n"));

  // Texts that would change the meaning of the configuration.
  struct Case {
    const char* name;
    const char* remark;
    const char* path;
  } bad[] = {{"a]\n[b", "", "/srv/x"},  {"S3", "x\n[evil]\npath = /", "/srv/x"}, {"S4", "", "/srv/%u"},
             {"S5", "", "/srv/x\npath=/"}, {"global", "", "/srv/x"}};
  for (const Case& c : bad) EXPECT_EQ(0, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", c.name, 0,
                                                                                         c.remark, c.path)) << c.name;
  // The refused texts must not have reached the file even in part, as smbd would read whatever
  // stands there.
  EXPECT_EQ(std::string::npos, Shares().find("evil"));
  EXPECT_EQ(std::string::npos, Shares().find("%u"));
  // A remark ending in a backslash would join the next line: it is cut.
  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("nobody", "", "S6", 0, "tail\\", "/srv/s6"));
  EXPECT_NE(std::string::npos, Shares().find("\tcomment = tail\n\tvalid users = \"nobody\"\n"));
}

TEST_F(SharesTest, ExistingShareGetsOneReadEntryForTheAccount) {
  // Starts at a value the call does not give, so the 0 checked below must have been written by the
  // call, even though it failed.
  int exists = 7;
  EXPECT_EQ(0, WinUtils_S_IsNetShareExistsAndSetUser("Missing", &exists, nullptr, nullptr));
  EXPECT_EQ(0, exists);
  EXPECT_TRUE(TraceHas("WinUtils_S_IsNetShareExists: NetShareGetInfo FAILED on Missing (error is 2310)"));

  ASSERT_EQ(1, WinUtils_S_CreateNetShareForUserByUserAndDomain("root", "", "Rep", 1, "r", "/srv/rep"));
  // Without an account the call only reports whether the share exists. The name is again matched
  // without regard to case: "rep" finds "Rep".
  ASSERT_EQ(1, WinUtils_S_IsNetShareExistsAndSetUser("rep", &exists, nullptr, nullptr));
  EXPECT_EQ(1, exists);
  // With an account, the share's access is replaced and not extended: root had full access, and
  // afterwards nobody is the only account and may only read. Path, remark and the spelling of the
  // name stay.
  ASSERT_EQ(1, WinUtils_S_IsNetShareExistsAndSetUser("rep", &exists, "nobody", ""));
  EXPECT_NE(std::string::npos, Shares().find("[Rep]\n\tpath = /srv/rep\n\tcomment = r\n\tvalid users = \"nobody\"\n"
                                             "\tread only = yes\n"))
      << Shares();
  EXPECT_EQ(std::string::npos, Shares().find("root"));

  EXPECT_EQ(0, WinUtils_S_RemoveNetShare("Missing"));
  EXPECT_TRUE(TraceHas("WinUtils_S_RemoveNetShare: Share Missing removed Failed , Net Share not found."));
}

TEST_F(SharesTest, UncPathsOfLocalPathsAndLocalPathsOfUncPaths) {
  std::string srv = root / "srv";
  // C$ covers the whole srv folder, and the included file adds a narrower share on srv/data, so
  // some paths lie in two shares at once. It also shows that included files are searched.
  WriteWholeFile(machineConf, "[global]\n  pid directory = " + root / "smb" + "\n  include = " + root / "smb/more.conf" + "\n[C$]\n  path = " + srv +
                                  "\n[printers]\n  path = /var/spool\n  printable = yes\n");
  // The share pr has the same folder as plain but is printable. The expected results name plain,
  // so printer shares must be passed over. The slash at the end of plain's path must make no
  // difference.
  WriteWholeFile(root / "smb/more.conf", "[plain]\n  path = " + srv + "/data/\n[pr]\n  path = " + srv +
                                             "/data\n  printable = yes\n");
  char out[512];
  int unc = -1;
  // "found" is the return value, "want" the text left in the buffer and "isUnc" whether the input
  // was itself a UNC path. A UNC path is turned into a local one and a local path into a UNC one;
  // both results end in a separator.
  struct Case {
    std::string in;
    int found;
    std::string want;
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
  for (const Case& c : cases) {
    EXPECT_EQ(c.found, WinUtils_S_GetUNCPathIfExists(c.in.c_str(), out, sizeof out, &unc)) << c.in;
    // Also checked for failed look-ups: the buffer must then hold an empty string and not the
    // result of the case before.
    EXPECT_EQ(c.want, out) << c.in;
    EXPECT_EQ(c.isUnc, unc) << c.in;
  }
  EXPECT_TRUE(TraceHas("WinUtils_S_GetUNCPathIfExists: Didn't found any maching path."));
  char tiny[8] = "x";
  // The path lies in a share, but its UNC form does not fit into 8 bytes. The call then returns 0
  // and empties the buffer instead of cutting the path short. The last argument may be null.
  EXPECT_EQ(0, WinUtils_S_GetUNCPathIfExists((srv + "/data/x").c_str(), tiny, sizeof tiny, nullptr));
  EXPECT_STREQ("", tiny);
}

TEST_F(SharesTest, ConnectionsOfUncPathsOnly) {
  // A local path needs no connection.
  EXPECT_EQ(1, WinUtils_S_AddConnection("C:\\repository\\x", "user", "secret"));
  EXPECT_EQ(1, WinUtils_S_AddConnection("/srv/repository", nullptr, nullptr));
  // An account that would add mount options is refused before anything runs.
  EXPECT_EQ(0, WinUtils_S_AddConnection("\\\\127.0.0.1\\share\\dir", "bob,uid=0", "pw-never-logged"));
  // 0x57 is ERROR_INVALID_PARAMETER. The connection is made to the share, so the trace names
  // server and share without the folder below them.
  EXPECT_TRUE(TraceHas("WinUtils_S_AddConnection:add connection to \\\\127.0.0.1\\share FAILED (0x57)"));
  // A server name alone, with no share after it, cannot be connected to.
  EXPECT_EQ(0, WinUtils_S_AddConnection("\\\\127.0.0.1", "bob", "pw-never-logged"));
  // Both refused calls were given this password, so the trace of a failure must not contain it.
  EXPECT_FALSE(TraceHas("pw-never-logged"));
}

TEST_F(SharesTest, AccessEntriesOfFilesAndFolders) {
  std::string file = root / "f.txt", dir = root / "d";
  WriteWholeFile(file, "x");
  mkdir(dir.c_str(), 0755);
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nullptr, nobody);
  // Entries are looked up by user id, so the account name is resolved here independently of the
  // functions under test.
  ACL_ACCOUNT_def user{ACL_KIND_USER, static_cast<unsigned int>(nobody->pw_uid)};
  ACL_ACCOUNT_def everyone{ACL_KIND_EVERYONE, 0};
  unsigned int perms = 0;

  ASSERT_EQ(1, WinUtils_S_AddAccessRights(file.c_str(), "nobody", GENERIC_READ | GENERIC_WRITE, nullptr));
  ASSERT_EQ(1, ACL_S_GetEntry(file.c_str(), &user, false, &perms));
  // On a file, read and write rights give exactly those two permissions, without execute.
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_WRITE, perms);
  // A second grant replaces the account's entry.
  ASSERT_EQ(1, WinUtils_S_AddAccessRights(file.c_str(), "nobody", 0xa2120000u, nullptr));
  ASSERT_EQ(1, ACL_S_GetEntry(file.c_str(), &user, false, &perms));
  // Write permission is gone, which shows that the new rights took the place of the old ones and
  // were not added to them.
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_EXECUTE, perms);
  ASSERT_EQ(1, WinUtils_S_RemoveAccessRights(file.c_str(), "nobody", nullptr));
  EXPECT_EQ(0, ACL_S_GetEntry(file.c_str(), &user, false, &perms));

  // A folder's entry is also inherited by what is made in it.
  ASSERT_EQ(1, WinUtils_S_AddAccessRights(dir.c_str(), "nobody", GENERIC_READ, nullptr));
  // Passing true asks for the folder's default entry, the one that new files inside it receive;
  // false asks for the entry on the object itself.
  ASSERT_EQ(1, ACL_S_GetEntry(dir.c_str(), &user, true, &perms));
  // Only read was asked for, but a folder also gets execute: without it the account could list the
  // folder but not open anything in it.
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_EXECUTE, perms);
  WriteWholeFile(dir + "/child", "y");
  // The child was created after the grant and has the account's entry without a call of its own.
  ASSERT_EQ(1, ACL_S_GetEntry((dir + "/child").c_str(), &user, false, &perms));
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_EXECUTE, perms);
  ASSERT_EQ(1, WinUtils_S_RemoveAccessRights(dir.c_str(), "nobody", nullptr));
  // Removing the rights of a folder must clear the inherited entry too, or files made later would
  // still let the account in.
  EXPECT_EQ(0, ACL_S_GetEntry(dir.c_str(), &user, true, &perms));

  // Everyone is the other entry.
  ASSERT_EQ(1, WinUtils_S_RemoveAccessRights(file.c_str(), "Everyone", nullptr));
  // Unlike a named account's entry, the one for others is part of every file's mode and cannot be
  // taken away. Removing the rights therefore leaves the entry in place with no permissions.
  ASSERT_EQ(1, ACL_S_GetEntry(file.c_str(), &everyone, false, &perms));
  EXPECT_EQ(0u, perms);

  DWORD err = 0;
  EXPECT_EQ(0, WinUtils_S_AddAccessRights(file.c_str(), "no-such-user-qv", GENERIC_ALL, &err));
  // The error code arrives through the last argument, and the trace shows the same number: 1332 is
  // ERROR_NONE_MAPPED, an account name that cannot be resolved.
  EXPECT_EQ(static_cast<DWORD>(ERROR_NONE_MAPPED), err);
  EXPECT_TRUE(TraceHas("LookupAccountName() failed. Error 1332"));
  EXPECT_EQ(0, WinUtils_S_AddAccessRights((root / "missing").c_str(), "nobody", GENERIC_ALL, &err));
  // Here the account is known but the file is missing, so the code is 2, ERROR_FILE_NOT_FOUND, and
  // the trace names a different step as the one that failed.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), err);
  EXPECT_TRUE(TraceHas("GetFileSecurity() failed. Error 2"));
}

}  // namespace
