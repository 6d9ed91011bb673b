// Job mounts and job scripts: mount-path texts, script replies, parameter
// blocks and script paths; the shell tool's four command lines as a real
// shell tool of the test receives them through the script launcher; a job's
// pre- and post-script run on the server; the steps after the pre-script.
#include "datamover/DM.h"
#include "jobs/JobFixture.h"

#include "datamover/DmPost.h"
#include "foundation/ScriptLauncher.h"
#include "jobs/JobMount.h"
#include "jobs/ShellLogin.h"
#include "platform/Process.h"
#include "platform/mlWin.h"
#include "service/GeneralConf.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace jobs_test {
namespace {

// One text and every field expected from it. The kind is 0 for a text that is no mount, 1 for a
// vault, 2 for a share and 3 for a local folder.
struct PathCase {
  const char* text;
  int result;
  DWORD kind;
  const char* address;
  const char* port;
  const char* repository;
  const char* policy;
  const char* server;
  const char* volume;
};

// A result of 0 does not mean that nothing was read: a plain volume still yields its server and
// volume names, with the volume's characters made fit for a file name, so "C:" becomes "C_".
TEST(JobMountPath, TableOfTexts) {
  const PathCase cases[] = {
      {"Signature 1a2b on host1 VolLetter C:", 0, 0, "", "", "", "", "host1", "C_"},
      {"Signature 0 on vault VolLetter 10.0.0.1:2000\\safe1\\pol\\srv\\vol", 1, 1, "10.0.0.1", "2000", "safe1", "pol",
       "srv", "vol"},
      {"Signature 0 on share VolLetter host\\path\\pol\\srv\\vol", 1, 2, "", "", "\\\\host\\path\\", "pol", "srv", "vol"},
      {"Signature 0 on local VolLetter D(058)(092)snaps\\pol\\srv\\v(063)l", 1, 3, "", "", "D:\\snaps", "pol", "srv",
       "v?l"},
      {"Signature 0 on vault VolLetter 10.0.0.1\\safe1\\pol\\srv\\vol", 0, 0, "", "", "", "", "", ""},  // no port
      {"Signature 0 on share VolLetter host\\path\\pol\\srv", 0, 0, "", "", "", "", "", ""},          // no volume
      {"Signature 0 on tape VolLetter a\\b\\c\\d", 0, 0, "", "", "", "", "", ""},
      {"Signature 0 on vault", 0, 0, "", "", "", "", "", ""},
      {"Signature 2 on SAN_Layout VolLetter disk (data) x", 0, 0, "", "", "", "", "SAN_Layout", "data"},
      {"Signature 2 on SAN_Layout VolLetter disk x", 0, 0, "", "", "", "", "SAN_Layout", "no_label"},
      {"Signature 2 on SAN_Layout VolLetter (../../bin/x)", 0, 0, "", "", "", "", "SAN_Layout", ".._.._bin_x"},
      {"Signature 5 for 1 Exchange on host2 VolLetter E:\\db", 0, 0, "", "", "", "", "host2", "E_db"},
      {"garbage", 0, 0, "", "", "", "", "", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Left uninitialised on purpose of the checks below: the parser has to set each compared field
    // itself, also when it returns 0.
    JOB_MOUNT_PATH_def p;
    EXPECT_EQ(c.result, JOB_MOUNT_S_ParseMountPath(c.text, &p));
    EXPECT_EQ(static_cast<DWORD>(c.result), p.flMounted);
    EXPECT_EQ(c.kind, p.dwKind);
    EXPECT_STREQ(c.address, p.szAddress);
    EXPECT_STREQ(c.port, p.szPort);
    EXPECT_STREQ(c.repository, p.szRepositoryPath);
    EXPECT_STREQ(c.policy, p.szPolicyName);
    EXPECT_STREQ(c.server, p.szServerName);
    EXPECT_STREQ(c.volume, p.szVolumeName);
    // The date is checked for mounts only; the mount texts carry none, so the parser supplies this
    // one.
    if (c.result) { EXPECT_STREQ("last snapshot", p.szDate); }
  }
  JOB_MOUNT_PATH_def p;
  EXPECT_EQ(0, JOB_MOUNT_S_ParseMountPath("", &p));
  EXPECT_EQ(0, JOB_MOUNT_S_ParseMountPath(nullptr, &p));
}

// An escape is a character's three-digit decimal code in parentheses. Only the codes of characters
// illegal in file names are decoded, so (093) stays as it is.
TEST(JobMountPath, EscapesDecodeAndIllegalCharactersCollapse) {
  char a[] = "a(092)b(047)(058)(042)(063)(034)(060)(062)(124)(093)";
  JOB_MOUNT_RecreateIleagalChars(a);
  EXPECT_STREQ("a\\b/:*?\"<>|(093)", a);
  char b[] = "C:\\\\dir//x|y";
  // A run of illegal characters becomes a single underscore: the colon and two backslashes after
  // "C" give one, and so do the two slashes.
  JOB_MOUNT_RemoveIlligalChar(b);
  EXPECT_STREQ("C_dir_x_y", b);
  // A volume name that ends in a backslash gets a second one.
  JOB_MOUNT_PATH_def p;
  ASSERT_EQ(1, JOB_MOUNT_S_ParseMountPath("Signature 0 on local VolLetter r\\pol\\srv\\C:(092)", &p));
  // The escape is decoded first, giving "C:" and one backslash, and then the backslash is doubled.
  // Unlike a plain volume, a mount's volume name keeps its colon.
  EXPECT_STREQ("C:\\\\", p.szVolumeName);
}

// A reply is a series of "key : value" lines ended by CR, LF or both. Blanks around a value are
// dropped and lines with an unknown key are skipped.
TEST(JobMountReply, KeysBlanksAndLineEnds) {
  JOB_MOUNT_INFO_def m{};
  const std::string reply =
      "noise\r\nbackup integrity level : Crash consistent  \r\ndata type : NTFS\n\nbitmap file path :   \n"
      "snapshot tag : tag7\rsnapshot volume path : \\\\?\\Volume{1}\\\nsnapshot tag : unterminated";
  // The length goes along with the text, so the parser is told where the reply ends instead of
  // looking for a zero.
  ASSERT_EQ(1, JOB_MOUNT_ParseResultString(&m, reply.data(), static_cast<DWORD>(reply.size())));
  EXPECT_STREQ("Crash consistent", m.szBackupIntegrityLevel);
  EXPECT_STREQ("NTFS", m.szDataType);
  EXPECT_STREQ("", m.szBitmapFilePath);
  // The bitmap key was there but its value was blank; the flag follows the value, not the presence
  // of the key.
  EXPECT_EQ(0u, m.flBitmap);
  EXPECT_STREQ("tag7", m.szSnapshotTag);  // the last line has no line end: not read
  EXPECT_STREQ("\\\\?\\Volume{1}\\", m.szSnapshotVolumePath);
  const std::string bitmap = "bitmap file path : /tmp/b.dat\n" + std::string(200, 'x') + "\ndata type : " +
                             std::string(300, 'y') + "\n";
  // The same structure is filled again: the new data type replaces "NTFS", and the unknown line of
  // 200 characters does not disturb the lines after it.
  ASSERT_EQ(1, JOB_MOUNT_ParseResultString(&m, bitmap.data(), static_cast<DWORD>(bitmap.size())));
  EXPECT_EQ(1u, m.flBitmap);
  EXPECT_EQ(64u, strlen(m.szDataType));  // cut to its room
  EXPECT_EQ(0, JOB_MOUNT_ParseResultString(&m, nullptr, 5));
}

TEST(JobMountText, ParameterBlockAndAttributeRoom) {
  JOB_RECORD_def job{};
  // The text is no mount, hence the 0, but the server name "host1" and volume name "D_" needed for
  // the block are filled in.
  ASSERT_EQ(0, JOB_MOUNT_S_ParseMountPath("Signature 1a on host1 VolLetter D:", &job.sMountInfo.sPath));
  snprintf(job.szPolicyName, sizeof job.szPolicyName, "Nightly");
  snprintf(job.szPreviousSnapshotTag, sizeof job.szPreviousSnapshotTag, "t1");
  char block[256];
  DWORD length = 0;
  ASSERT_EQ(1, JOB_MOUNT_CreateScriptParameterString(&job, block, sizeof block, &length));
  // An array rather than a pointer, so that sizeof sees past the zeros inside. It also counts the
  // literal's closing zero, which is the one that ends "t1".
  static const char kBlock[] = "server_name\0host1\0policy_name\0Nightly\0volume_name\0D_\0last snapshot tag\0t1";
  const std::string expected(kBlock, sizeof kBlock);  // every text with its zero
  EXPECT_EQ(expected, std::string(block, length));
  // The first two pairs take 18 + 20 = 38 bytes, and the name "volume_name" with its zero needs 12
  // more. A block that does not fit in 40 is refused, not cut.
  EXPECT_EQ(0, JOB_MOUNT_CreateScriptParameterString(&job, block, 40, &length));
  char small[8];
  char* w = small;
  DWORD used = 0;
  EXPECT_EQ(1, JOB_MOUNT_S_SetAttributeInString(&w, "ab", "cd", &used, 6));
  // "ab" and "cd" with a zero each take 6 bytes, so an exact fit is accepted.
  EXPECT_EQ(6u, used);
  // The last argument is the room still left, here 8 - 6 = 2, while this pair needs 4.
  EXPECT_EQ(0, JOB_MOUNT_S_SetAttributeInString(&w, "e", "f", &used, 2));
}

TEST(JobMountText, QuotingIsTheExactInverseOfTheLaunchersSplit) {
  // The awkward cases for quoting: blanks, inner quotes, backslashes before a quote or at the end,
  // where they could swallow the closing quote, and an empty argument, which must not vanish.
  const std::vector<std::string> args = {"/opt/x y/QuorvaneShell.exe", "plain", "two words", "a\"b", "ends\\",
                                         "x\\\\\"y", "", "\\server\\share\\", "p\"\" q"};
  std::vector<std::string> back = PROC_S_ParseCommandLine(JOB_MOUNT_JoinCommandLine(args).c_str());
  EXPECT_EQ(args, back);
}

class JobMountTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, JOB_MOUNT_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_S_Init());
    ASSERT_EQ(1, SCRIPT_LAUNCHER_SetFilesPath(data.c_str()));
    mkdir((data + "/scripts").c_str(), 0755);
    install = root / "install/";
    mkdir(install.c_str(), 0755);
    mkdir((install + "Shell").c_str(), 0755);
    SetInstallPath(install);
    // The shell tool of the test: its arguments, one a line, to a file of the root.
    argsFile = root / "shell_args.txt";
    // Each run appends its arguments and closes with END, so one file keeps all runs in order and
    // Runs can tell them apart.
    Script(install + "Shell/QuorvaneShell.exe",
           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + argsFile + "'; done; echo END >> '" + argsFile + "'");
    VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
    snprintf(c.szVaultUser, sizeof c.szVaultUser, "vuser");
    snprintf(c.szVaultPassword, sizeof c.szVaultPassword, "vault-secret");
    // The account carries its domain before a backslash; the share mount below is expected to pass
    // the two as separate user= and domain= items.
    snprintf(c.szShareUser, sizeof c.szShareUser, "DOM\\suser");
    snprintf(c.szSharePassword, sizeof c.szSharePassword, "share-secret");
    snprintf(c.szRepositoryUser, sizeof c.szRepositoryUser, "luser");
    snprintf(c.szLocalPassword, sizeof c.szLocalPassword, "local-secret");
    c.szVaultLoginType[0] = 0;
    c.dwLTScriptTimeOut = 60;
    JOB_S_SetShellLoginPassword("admin-secret");
    JOB_MOUNT_dwVolumeWaitMs = 1;
    // The engine's queue without its thread: the posts stay there to be seen.
    ASSERT_EQ(1, DM_S_Init());
    DM_S_Stop();
    // Clears whatever was queued up to here, so Posted sees only what the test itself causes.
    DM_S_ClearPostedMessages();
  }
  void TearDown() override {
    // The launcher goes first, since its script callbacks work with jobs and the modules stopped
    // after it.
    SCRIPT_LAUNCHER_S_Stop();
    JOB_MOUNT_S_Stop();
    // The password is set outside the fixture's own objects, so it has to be taken back for later
    // tests.
    JOB_S_SetShellLoginPassword(nullptr);
    JobTest::TearDown();
  }
  static void Script(const std::string& path, const std::string& body) {
    WriteWholeFile(path, "#!/bin/sh\n" + body + "\n");
    // The launcher starts the file as a program, so it needs its execute bits.
    chmod(path.c_str(), 0755);
  }
  // An active snapshot job whose volume text is the one given.
  JOB_RECORD_def* Job(DWORD id, const char* volume) {
    JOB_RECORD_def* j = Snapshot(id);
    // The volume text goes through "%s" so that a percent sign in it is not read as a format.
    snprintf(j->szClassUserFriendlyName, sizeof j->szClassUserFriendlyName, "%s", volume);
    // The result is not asserted, because a plain volume text gives 0 here and is still a valid
    // job.
    JOB_MOUNT_S_ParseMountPath(volume, &j->sMountInfo.sPath);
    j->flAgentVolume = 0;
    Activate(j);
    return j;
  }
  static bool Posted(DWORD command, const JOB_RECORD_def* job) {
    // Command and job must both match, as several jobs in one test wait for the same kind of
    // reply.
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
      if (m.dwCommand == command && m.psJob == job) return true;
    return false;
  }
  // The argument lists the shell tool received, one per run.
  std::vector<std::vector<std::string>> Runs() const {
    std::vector<std::vector<std::string>> runs(1);
    std::string text = ReadWholeFile(argsFile);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line == "END")
        runs.emplace_back();
      else
        runs.back().push_back(line);
    }
    // The list starts with one empty run and every END opens another, so the last one is always
    // unfinished. Two ENDs make three lists, and dropping the last leaves the two completed runs.
    runs.pop_back();
    return runs;
  }
  // The expected mount target: the data folder with backslashes for slashes, followed by the
  // volume text exactly as given, escapes included.
  std::string Target(const std::string& t) const {
    std::string d = data;
    for (char& c : d)
      if (c == '/') c = '\\';
    return d + "\\" + t;
  }
  std::string install, argsFile;
};

TEST_F(JobMountTest, TheShellToolGetsTheArgumentsOfEachCommandAndTheTraceNoPassword) {
  using V = std::vector<std::string>;
  // Vault: dismount first, then the mount.
  JOB_RECORD_def* vault = Job(40, "Signature 0 on vault VolLetter 10.0.0.1:2000\\safe1\\po\"l x\\srv\\vol");
  ASSERT_EQ(1, JOB_MOUNT_S_RunPreScript(vault));
  // A pre-script for a mount makes two runs, the dismount and then the mount, so the count goes 2,
  // 4, 6 over the three jobs and the single post-script run makes it 7.
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Posted(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, vault); }));
  const std::string target = Target("10.0.0.1:2000\\safe1\\po\"l x\\srv\\vol");
  // The dismount logs in with the vault's own user, while the mount logs in as admin and passes
  // the vault user inside the -rep text. The quote and blank in the policy name must arrive as one
  // argument.
  EXPECT_EQ((V{"-c", "mount", "del", "-login", "vuser", "-pass", "vault-secret", "-domain", "brisko-restore", "-target",
               target, "-force"}),
            Runs()[0]);
  EXPECT_EQ((V{"-c", "mount", "add", "-login", "admin", "-pass", "admin-secret", "-domain", "brisko-restore", "-target",
               target, "-rep", "vault: ip=10.0.0.1 port=2000 user=vuser pass=vault-secret safe=safe1", "-policy",
               "po\"l x", "-server", "srv", "-volume", "vol", "-date", "last snapshot"}),
            Runs()[1]);
  // Share and local mounts (with a bitmap from an earlier reply), then a dismount.
  JOB_RECORD_def* share = Job(41, "Signature 0 on share VolLetter nas\\backups\\pol\\srv\\vol");
  ASSERT_EQ(1, JOB_MOUNT_S_RunPreScript(share));
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 4; }));
  // Index 2 is the share's dismount, 3 its mount. The repository path ends in one backslash after
  // parsing and is passed with two.
  EXPECT_EQ((V{"-c", "mount", "add", "-login", "admin", "-pass", "admin-secret", "-domain", "brisko-restore", "-target",
               Target("nas\\backups\\pol\\srv\\vol"), "-rep",
               "share: \\\\nas\\backups\\\\ user=suser pass=share-secret domain=DOM", "-policy", "pol", "-server", "srv",
               "-volume", "vol", "-date", "last snapshot"}),
            Runs()[3]);
  JOB_RECORD_def* local = Job(42, "Signature 0 on local VolLetter D(058)(092)snaps\\pol\\srv\\vol");
  // A bitmap path on the job is what adds the closing "-bitmap" argument. The repository is passed
  // decoded, as D:\snaps, while the target keeps the escaped text.
  snprintf(local->sMountInfo.szBitmapFilePath, sizeof local->sMountInfo.szBitmapFilePath, "/b.dat");
  ASSERT_EQ(1, JOB_MOUNT_S_RunPreScript(local));
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 6; }));
  EXPECT_EQ((V{"-c", "mount", "add", "-login", "luser", "-pass", "local-secret", "-domain", "brisko-restore", "-target",
               Target("D(058)(092)snaps\\pol\\srv\\vol"), "-rep", "D:\\snaps", "-policy", "pol", "-server", "srv",
               "-volume", "vol", "-date", "last snapshot", "-bitmap"}),
            Runs()[5]);
  // The pre-script's reply is in: its callback has finished with the job.
  ASSERT_TRUE(Eventually([&] { return Posted(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, local); }));
  // The post-script of a mounted volume is only the forced dismount, with the same login as the
  // mount's own dismount.
  ASSERT_EQ(1, JOB_MOUNT_S_RunPostScript(local));
  ASSERT_TRUE(Eventually([&] { return Runs().size() == 7; }));
  EXPECT_EQ((V{"-c", "mount", "del", "-login", "luser", "-pass", "local-secret", "-domain", "brisko-restore", "-target",
               Target("D(058)(092)snaps\\pol\\srv\\vol"), "-force"}),
            Runs()[6]);
  ASSERT_TRUE(Eventually([&] { return Posted(DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY, local); }));
  EXPECT_EQ(1u, local->sMountInfo.dwScriptPhase);
  // The commands are traced with their passwords masked. The check for the mask after the loop
  // proves that such lines were really written, so the loop cannot pass merely on an empty trace.
  for (const std::string& line : TraceLines())
    for (const char* secret : {"vault-secret", "share-secret", "local-secret", "admin-secret"})
      EXPECT_EQ(std::string::npos, line.find(secret)) << line;
  EXPECT_TRUE(TraceHas("-pass ****"));
  for (JOB_RECORD_def* j : {vault, share, local}) Release(j);
}

// No script file is created here. The start still returns 1, and the lack of a script is reported
// through the usual reply with result 5.
TEST_F(JobMountTest, AMissingPreScriptGivesFiveAndThePostStepFinishesTheJob) {
  JOB_RECORD_def* j = Job(43, "Signature 1a2b on host7 VolLetter C:");
  ASSERT_EQ(1, JOB_MOUNT_S_RunPreScript(j));
  ASSERT_TRUE(Eventually([&] { return Posted(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, j); }));
  EXPECT_EQ(5u, j->sMountInfo.dwScriptResult);
  // Result 5 counts as a pass and leaves no event on the job, unlike the result 3 in the next
  // test.
  EXPECT_EQ(1, JOB_MOUNT_S_CheckPreScriptAfterRun(j));
  EXPECT_TRUE(IsListEmpty(&j->sEventsList));
  ASSERT_EQ(1, JOB_MOUNT_S_RunPostScript(j));
  // With no post-script to wait for, the finishing step is already posted when the call returns,
  // so no Eventually is needed.
  EXPECT_TRUE(Posted(DM_EXECUTION_JOB_JOB_FINILIZE, j));
  Release(j);
}

TEST_F(JobMountTest, AServerScriptRunsWithItsParametersAndItsReplySettlesTheJob) {
  // The script prints its environment's parameters and a reply without a bitmap.
  const std::string out = root / "pre_env.txt";
  // The file name is "pre_" plus the cleaned volume name, so C: looks for pre_C_.cmd. The
  // parameters reach the script as environment variables, and it answers by writing to the file
  // named in response_file_name.
  Script(data + "/scripts/pre_C_.cmd", "printf '%s|%s|%s\\n' \"$server_name\" \"$policy_name\" \"$volume_name\" > '" +
                                           out + "'\nprintf 'snapshot tag : t9\\r\\nbitmap file path :  \\r\\n' > \"$response_file_name\"");
  JOB_RECORD_def* j = Job(44, "Signature 1a2b on host7 VolLetter C:");
  // Set to incremental first, so that the switch to differential after a reply with a blank bitmap
  // path can be seen.
  j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
  ASSERT_EQ(1, JOB_MOUNT_S_RunPreScript(j));
  ASSERT_TRUE(Eventually([&] { return Posted(DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, j); }));
  // The reply message comes after the script has ended, so its output file is complete by now.
  EXPECT_EQ("host7|Servers|C_\n", ReadWholeFile(out));
  EXPECT_EQ(0u, j->sMountInfo.dwScriptResult);
  ASSERT_EQ(1, JOB_MOUNT_S_SetJobTypeAfterPreScript(j));
  EXPECT_EQ(JOB_SUB_TYPE_DIFFERENTIAL, j->eSubType);  // no bitmap: a differential
  // A failing pre-script gives event 7030.
  j->sMountInfo.dwScriptResult = 3;
  EXPECT_EQ(0, JOB_MOUNT_S_CheckPreScriptAfterRun(j));
  EXPECT_FALSE(IsListEmpty(&j->sEventsList));
  Release(j);
}

TEST_F(JobMountTest, AVolumeNameThatLeavesTheScriptsFolderIsRefused) {
  // The label in parentheses becomes the volume name, here "..". It holds no character the parser
  // replaces, so the refusal has to come from the building of the script path.
  JOB_RECORD_def* j = Job(45, "Signature 2 on SAN_Layout VolLetter (..)");
  std::string path;
  EXPECT_EQ(0, JOB_MOUNT_CreateScriptPath(j, 1, 0, &path));
  // The refusal carries through: the pre-script is not started and the caller gets 0.
  EXPECT_EQ(0, JOB_MOUNT_S_RunPreScript(j));
  JOB_MOUNT_PATH_def& p = j->sMountInfo.sPath;
  snprintf(p.szVolumeName, sizeof p.szVolumeName, "C_");
  // The second argument picks pre (1) or post (0). The third asks for the path relative to the
  // files folder, without quotes.
  ASSERT_EQ(1, JOB_MOUNT_CreateScriptPath(j, 0, 1, &path));
  EXPECT_EQ("scripts/post_C_.cmd", path);
  ASSERT_EQ(1, JOB_MOUNT_CreateScriptPath(j, 1, 0, &path));
  // The full path comes in quotes, so that a data folder with blanks in its name stays one
  // argument on the command line.
  EXPECT_EQ("\"" + data + "/scripts/pre_C_.cmd\"", path);
  Release(j);
}

}  // namespace
}  // namespace jobs_test
