// The lock file shared with the mount tool, against a stand-in mount tool:
// a shell script that takes the same flock on the file for each access.
#include "service/WinUtilsSync.h"

#include "common/LocalSmbd.h"
#include "common/MountTool.h"
#include "platform/Acl.h"
#include "platform/Samba.h"
#include "repository/ReplibListMgr.h"
#include "platform/mlWin.h"
#include "service/Conf.h"
#include "common/LogFixture.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Polls up to 400 times with 25 ms between, about 10 seconds, so a tool that never starts fails
// the test instead of hanging it.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    if (FileExists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Prepares the folder, the script and the path but leaves Init to the tests, because some must put
// a lock file in place before start-up. Tests then compare the lock file's exact text, so tabs and
// blank lines count.
class SyncTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, CONF_S_Init());
    MIGRATE_flAllFilesWereMigrated = 1;
    group = UseMountToolGroup(root.Path());
    // A skip raised in SetUp also keeps the test body from running.
    if (group.empty()) GTEST_SKIP() << "no group on this machine to stand for the mount tool's";
    folder = root / "ProgramData/Corvat/QRM/Quorvane/QuorvaneSync";
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
    lockFile = folder + "/BriskMDRLocks.txt";
    WriteWholeFile(root / "mount_tool.sh", kMountTool);
    std::string server = folder;
    std::replace(server.begin(), server.end(), '/', '\\');
    // The path goes in as a folder with backslashes. Init replaces it with the lock file's full
    // path, which the later calls need.
    snprintf(szSyncFile, sizeof szSyncFile, "%s", server.c_str());
    char host[256] = {};
    DWORD size = sizeof host;
    ASSERT_TRUE(ml_GetComputerName(host, &size));
    keepAlive = host;
    // The entry is the host name in lower case plus the suffix: HostA gives hosta_keep_alive. The
    // inner cast matters because tolower is undefined for negative char values.
    for (char& c : keepAlive) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    keepAlive += "_keep_alive";
  }

  int Init() { return WinUtils_S_SyncInit(szSyncFile, "Everyone", "TORVILBRISKO"); }

  // Runs the stand-in mount tool and waits for it: its exit code.
  int MountTool(const std::vector<std::string>& args) {
    HANDLE h = Start(args);
    // A tool that did not start gives -1, and 99 remains if no exit code could be read, so neither
    // passes for success.
    if (!h) return -1;
    WaitForSingleObject(h, 30000);
    DWORD code = 99;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return static_cast<int>(code);
  }
  // The handle belongs to the caller, who must close it.
  HANDLE Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", root / "mount_tool.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return PROC_S_Spawn(argv, nullptr, nullptr, nullptr, true, nullptr);
  }

  std::string group, folder, lockFile, keepAlive;
};

TEST_F(SyncTest, StartUpSharesTheFolderToTheMountToolAndClearsTheServersChains) {
  WriteWholeFile(lockFile,
                 "\n[BriskoServers]\n" + keepAlive + "\t=\t41\nJobs\t@\n\t0000000100000002\n\t0000000300000004\n"
                 "\n[BriskoMounts]\nJobs\t@\n\tmounter_0000000500000006\n");
  // Opens the file to others on purpose, so that their missing access further down proves Init
  // took it away.
  chmod(lockFile.c_str(), 0666);

  ASSERT_EQ(1, Init());
  EXPECT_EQ(lockFile, szSyncFile);
  std::string text = ReadWholeFile(lockFile);
  // The server's Jobs list goes together with its heading, while the keep alive count and the
  // mount tool's own section stay as they were.
  EXPECT_EQ("\n[BriskoServers]\n" + keepAlive + "\t=\t41\n\n[BriskoMounts]\nJobs\t@\n\tmounter_0000000500000006\n", text);

  // The share names the server's account and the mount tool's group, never everyone.
  std::string shares = ReadWholeFile(SAMBA_S_SharesFile());
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(nullptr, me);
  // The plus sign marks a Unix group in Samba's account lists. Init was asked for Everyone, yet
  // that name does not appear.
  EXPECT_NE(std::string::npos, shares.find("[QuorvaneSync]\n\tpath = " + folder + "\n"
                                           "\tcomment = Synchronizes between Quorvane Server and Quorvane Mount\n"
                                           "\tvalid users = \"" + std::string(me->pw_name) + "\", \"+" + group + "\"\n"))
      << shares;
  EXPECT_NE(std::string::npos, shares.find("\tread only = yes\n"));
  EXPECT_EQ(std::string::npos, shares.find("read only = no"));

  // The file: read and write for the mount tool's group, nothing for others.
  ACL_ACCOUNT_def mountGroup{ACL_KIND_GROUP, static_cast<unsigned int>(getgrnam(group.c_str())->gr_gid)};
  ACL_ACCOUNT_def everyone{ACL_KIND_EVERYONE, 0};
  unsigned int perms = 0;
  ASSERT_EQ(1, ACL_S_GetEntry(lockFile.c_str(), &mountGroup, false, &perms));
  EXPECT_EQ(ACL_PERM_READ | ACL_PERM_WRITE, perms);
  ASSERT_EQ(1, ACL_S_GetEntry(lockFile.c_str(), &everyone, false, &perms));
  EXPECT_EQ(0u, perms);

  // A second start makes the share anew.
  char again[WIN_UTILS_SYNC_PATH_SIZE];
  // The first start turned szSyncFile into a file path, so the second needs a fresh copy of the
  // folder. This one has forward slashes, and both forms are accepted.
  snprintf(again, sizeof again, "%s", folder.c_str());
  ASSERT_EQ(1, WinUtils_S_SyncInit(again, "Everyone", "TORVILBRISKO"));
  // The old section is replaced; appending would give a count of 2.
  EXPECT_EQ(1, Count(ReadWholeFile(SAMBA_S_SharesFile()), "[QuorvaneSync]"));
}

TEST_F(SyncTest, WithoutTheMountToolsAccountNothingIsSharedButTheFileIsPrepared) {
  SetRegistryText(WIN_UTILS_SYNC_SETTINGS_KEY, WIN_UTILS_SYNC_MOUNT_GROUP_VALUE, "no-such-group-qv");
  REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
  WriteWholeFile(lockFile, "\n[BriskoServers]\nJobs\t@\n\t0000000100000002\n");
  chmod(lockFile.c_str(), 0666);
  // A result of 0 speaks for the share alone: the chains are still cleared and the access of
  // others is still withdrawn, as checked below.
  EXPECT_EQ(0, Init());
  EXPECT_TRUE(TraceHas("WinUtils_S_SyncInit: Error creating net share QuorvaneSync."));
  EXPECT_EQ(0u, REPLIB_LISTMGR_flNetShareUserAndDomainProblem);  // not the repository share user's fault
  EXPECT_EQ(std::string::npos, ReadWholeFile(SAMBA_S_SharesFile()).find("QuorvaneSync"));
  EXPECT_EQ("\n[BriskoServers]\n", ReadWholeFile(lockFile));
  struct stat st;
  ASSERT_EQ(0, stat(lockFile.c_str(), &st));
  EXPECT_EQ(0, static_cast<int>(st.st_mode & S_IRWXO));

  // The repository share user stands for the mount tool when one is configured.
  char again[WIN_UTILS_SYNC_PATH_SIZE];
  snprintf(again, sizeof again, "%s", folder.c_str());
  // With the group still unknown, the account passed in takes its place. Everyone was passed in
  // the same way above and was not accepted.
  ASSERT_EQ(1, WinUtils_S_SyncInit(again, "nobody", ""));
  EXPECT_NE(std::string::npos, ReadWholeFile(SAMBA_S_SharesFile()).find("\"nobody\"\n"));
}

TEST_F(SyncTest, StartUpMakesTheMissingFile) {
  ASSERT_EQ(1, Init());
  EXPECT_TRUE(FileExists(lockFile));
  // A new file is empty; the section headings come with the first entry.
  EXPECT_EQ("", ReadWholeFile(lockFile));
}

TEST_F(SyncTest, AChainTheMountToolHoldsIsNotLockedAndNamesTheHolder) {
  ASSERT_EQ(1, Init());
  ASSERT_EQ(0, MountTool({"add", lockFile, "mounthost_00000012abcdef01"}));

  char holder[WIN_UTILS_SYNC_HOLDER_SIZE] = "stale";
  // The two numbers are written as eight hex digits each, so 0x12 and 0xabcdef01 give
  // 00000012abcdef01. What stands before the underscore in the tool's entry is returned as the
  // holder.
  EXPECT_EQ(0, WinUtils_S_LockJob(szSyncFile, 0x12, 0xabcdef01, holder));
  EXPECT_STREQ("mounthost", holder);
  EXPECT_TRUE(TraceHas("WinUtils_S_LockJob:chain 00000012abcdef01 already Locked"));
  EXPECT_EQ(1, WinUtils_S_IsChainLocked(0x12, 0xabcdef01));
  // A refused lock leaves no trace in the file, not even an empty section.
  EXPECT_EQ(std::string::npos, ReadWholeFile(lockFile).find("[BriskoServers]"));

  // Another chain is the server's to take.
  EXPECT_EQ(1, WinUtils_S_LockJob(szSyncFile, 0x12, 0xabcdef02, holder));
  EXPECT_STREQ("", holder);
  // The server holds this chain itself, yet the answer is 0: the question is whether the mount
  // tool has it.
  EXPECT_EQ(0, WinUtils_S_IsChainLocked(0x12, 0xabcdef02));
}

TEST_F(SyncTest, WhileTheMountToolHasTheFileEveryAccessFailsAtOnce) {
  ASSERT_EQ(1, Init());
  HANDLE tool = Start({"hold", lockFile, root / "held", root / "release"});
  ASSERT_NE(nullptr, tool);
  // The tool ends with the test whatever happens.
  struct Ender {
    HANDLE h;
    std::string release;
    // Runs also when an assertion leaves the test early. The release file lets the tool finish; if
    // it hasn't after 10 seconds, the negative number makes kill reach the whole process group,
    // including children of the shell.
    ~Ender() {
      WriteWholeFile(release, "");
      if (WaitForSingleObject(h, 10000) != WAIT_OBJECT_0) kill(-static_cast<pid_t>(GetProcessId(h)), SIGKILL);
      CloseHandle(h);
    }
  } ender{tool, root / "release"};
  // Going on before the tool has the file would let the calls below succeed by chance.
  ASSERT_TRUE(WaitForFile(root / "held"));

  char holder[WIN_UTILS_SYNC_HOLDER_SIZE] = "stale";
  EXPECT_EQ(0, WinUtils_S_LockJob(szSyncFile, 7, 8, holder));
  // An empty holder separates a busy file from a chain someone holds.
  EXPECT_STREQ("", holder);
  EXPECT_TRUE(TraceHas("WinUtils_S_LockJob:sopen Failed"));
  EXPECT_EQ(0, WinUtils_S_UnLockJob(szSyncFile, 7, 8));
  EXPECT_EQ(0, WinUtils_S_SendSyncKeepAlive(szSyncFile));
  // When the file can't be read the chain counts as locked, although 7 and 8 are in no list. The
  // doubtful case thus keeps the server off the chain.
  EXPECT_EQ(1, WinUtils_S_IsChainLocked(7, 8));

  WriteWholeFile(root / "release", "");
  // The file is free for certain only once the tool has ended.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(tool, 30000));
  EXPECT_EQ(1, WinUtils_S_LockJob(szSyncFile, 7, 8, holder));
  EXPECT_EQ(0, WinUtils_S_IsChainLocked(7, 8));
}

TEST_F(SyncTest, TheServersListHoldsAChainOnce) {
  ASSERT_EQ(1, Init());
  WriteWholeFile(lockFile, "\n[BriskoServers]\nJobs\t@\n\t0000000a0000000b\n\t0000000c0000000d\n\t0000000a0000000b\n");
  ASSERT_EQ(1, WinUtils_S_LockJob(szSyncFile, 0xa, 0xb, nullptr));
  ASSERT_EQ(1, WinUtils_S_LockJob(szSyncFile, 0xa, 0xb, nullptr));
  // Locking a chain that is listed twice leaves one entry, and locking it again adds none.
  EXPECT_EQ("\n[BriskoServers]\nJobs\t@\n\t0000000a0000000b\n\t0000000c0000000d\n", ReadWholeFile(lockFile));

  // The test of a chain leaves the server's own entry where it is.
  EXPECT_EQ(0, WinUtils_S_IsChainLocked(0xa, 0xb));
  EXPECT_EQ(1, Count(ReadWholeFile(lockFile), "\t0000000a0000000b\n"));

  EXPECT_EQ(1, WinUtils_S_UnLockJob(szSyncFile, 0xa, 0xb));
  // Unlocking is harmless to repeat: a chain that isn't listed still gives 1, unlike a busy file,
  // which gives 0.
  EXPECT_EQ(1, WinUtils_S_UnLockJob(szSyncFile, 0xa, 0xb));  // no longer listed
  EXPECT_EQ(1, WinUtils_S_UnLockJob(szSyncFile, 0x99, 0x98));
  EXPECT_EQ("\n[BriskoServers]\nJobs\t@\n\t0000000c0000000d\n", ReadWholeFile(lockFile));
}

TEST_F(SyncTest, KeepAliveCountsUpAndStartsAgainFromOne) {
  ASSERT_EQ(1, Init());
  // Cuts out the text between the separator, three characters long, and the end of the line. A
  // missing entry gives a question mark, which matches no expected value.
  auto value = [&] {
    std::string text = ReadWholeFile(lockFile);
    size_t at = text.find(keepAlive + "\t=\t");
    return at == std::string::npos ? std::string("?") : text.substr(at + keepAlive.size() + 3,
                                                                    text.find('\n', at) - at - keepAlive.size() - 3);
  };
  for (const char* want : {"1", "2", "3"}) {
    ASSERT_EQ(1, WinUtils_S_SendSyncKeepAlive(szSyncFile));
    EXPECT_EQ(want, value());
  }
  struct Case {
    const char* stored;
    const char* next;
  } cases[] = {{"9999998", "9999999"}, {"9999999", "1"}, {"abc", "1"}, {"12345678", "1"}, {"-5", "1"}, {"", "1"}};
  // One more than 9999999 reaches the limit of 10000000, so counting restarts at 1. Text that is
  // no number, too long, negative or empty is treated as no count and also gives 1.
  for (const Case& c : cases) {
    WriteWholeFile(lockFile, "\n[BriskoServers]\n" + keepAlive + "\t=\t" + c.stored + "\n");
    ASSERT_EQ(1, WinUtils_S_SendSyncKeepAlive(szSyncFile)) << c.stored;
    EXPECT_EQ(c.next, value()) << c.stored;
  }
  EXPECT_TRUE(TraceHas("WinUtils_S_SendSyncKeepAlive: Reached the 10000000 limit, starting keep alive from 1 again"));

  // A file the mount tool deleted is made again.
  unlink(lockFile.c_str());
  ASSERT_EQ(1, WinUtils_S_SendSyncKeepAlive(szSyncFile));
  // The last case left the count at 1, so a count remembered outside the file would give 2 here.
  EXPECT_EQ("1", value());
}

}  // namespace
