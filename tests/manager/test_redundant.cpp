// The redundant configuration files: signatures (checked against Python's
// CRC-32), the staging copy, the reconciliation of a file with its copies at
// folder locations, the restart it asks for, the moving aside of bad versions,
// the users file rule, the deletion of old crash dumps, the install record and
// the guarded open.
#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "security/Users.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadSig(const std::string& path, const char* subject) {
  int h = CONF_S_OpenFile((path + ".sig").c_str(), CONF_OPEN_READ_ONLY, 0);
  if (h == -1) return "<no sig>";
  char value[128] = {};
  DWORD len = sizeof value;
  int r = CONF_S_ReadString(h, "Parameters", subject, value, &len);
  CONF_S_CloseFile(h);
  return r == 1 ? value : "<none>";
}

void SetMtime(const std::string& path, time_t when) {
  struct timespec t[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), t, 0);
}

class RedundantTest : public RootedTest {
 protected:
  static void SetUpTestSuite() {
    InitConfModules();
    MIGRATE_flAllFilesWereMigrated = 1;
    if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  }
  void SetUp() override {
    data = std::string(PLAT_S_GetCommonAppDataFolder()) + "/" + INIT_DATA_FOLDER_PARENT + "/" + INIT_DATA_FOLDER_NAME;
    fs::create_directories(data);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", data.c_str());
    const struct {
      char* p;
      const char* n;
    } paths[] = {{szMGRHistory, "history.txt"}, {szMGRInprogress, "inprogress.txt"}, {szMGRState, "state.txt"},
                 {szMGRConf, "conf.txt"},       {szMGRKZVersionFile, "KZVersion.txt"}};
    for (const auto& x : paths) snprintf(x.p, MAX_PATH * 2, "%s/%s", data.c_str(), x.n);
    snprintf(szUSERUsers_Enc, sizeof szUSERUsers_Enc, "%s/users_enc.txt", data.c_str());
    snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s/quelm_conf.txt", data.c_str());
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    GEN_flInitializationStageCompleted = 1;
  }
  void TearDown() override {
    GEN_flInitializationStageCompleted = 0;
    CONF_S_SetWriteHooks(nullptr, nullptr);
  }
  // Three folder locations loc1..loc3, in this order.
  void AddLocations() {
    snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "%s", "server@WORKGROUP");
    REP_DB_Init();
    REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName);
    for (int i = 1; i <= 3; ++i) {
      const std::string folder = root / ("loc" + std::to_string(i)) + "/";
      fs::create_directories(folder);
      locations.push_back(folder);
      _REPOSITORY_LOCATION_PARAMATERS_def r = {};
      r.Signature = 100 + i;
      r.Status = 3;
      r.Type = REPOSITORY_LOCATION_TYPE_FOLDER;
      r.SubType = 2;
      snprintf(r.Owner, sizeof r.Owner, "%.254s", REPLIB_LISTMGR_szRepositoryName);
      snprintf(r.PhysicalPath, sizeof r.PhysicalPath, "%s", folder.c_str());
      ASSERT_EQ(1, REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &r, nullptr, nullptr, nullptr, nullptr));
    }
  }
  // A file and its signature (outside the data folder: no staging copy).
  void Signed(const std::string& path, const std::string& text) {
    WriteWholeFile(path, text);
    ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_SIGN, 0)) << path;
    unlink((path + ".tmp").c_str());
  }
  std::vector<std::string> OldConfFiles() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data + "/OldConfFiles", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Four threads each rename `versions` new versions of the state file into
  // place, calling `after` behind each.
  static void Writers(int versions, const std::function<void()>& after) {
    const std::string path = szMGRState;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < versions; ++i) {
          const std::string temp = path + ".w" + std::to_string(t);
          WriteWholeFile(temp, std::string(20000 + 997 * t + i, static_cast<char>('a' + t)));
          ASSERT_EQ(0, rename(temp.c_str(), path.c_str()));
          after();
        }
      });
    for (std::thread& w : writers) w.join();
  }
  std::string data;
  std::vector<std::string> locations;
};

// Writers of one data-folder file sign it from several threads at once,
// each after its own rename of a new version into place, as the jobs, the
// cleanup and the disaster-recovery threads do with the state file: the
// ".sig" left at the end is the signature of the file left at the end.
TEST_F(RedundantTest, ConcurrentSignersLeaveTheSignatureOfTheLastVersion) {
  const std::string path = szMGRState;
  for (int round = 0; round < 6; ++round) {
    Writers(4, [&] { FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_SIGN, 0); });
    ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0)) << "round " << round;
  }
}

// The same writers each spreading their version to the locations, as every
// change of a configuration file does: each copy at a location is one
// version with that version's ".sig", and the private pairs taken for the
// spreads are gone.
TEST_F(RedundantTest, ConcurrentSpreadsLeaveEveryCopyWithItsOwnSignature) {
  AddLocations();
  const std::string path = szMGRState;
  for (int round = 0; round < 4; ++round) {
    Writers(3, [&] { MGR_S_RedundantConfigurationFile(path.c_str(), 1); });
    for (const std::string& l : locations)
      EXPECT_EQ(FSI_FOUND_GOOD, FSI_REDUNDENT_S_CheckFile((l + "state.txt").c_str(), 0, nullptr))
          << l << " round " << round;
  }
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".pair")) << e.path();
}

TEST_F(RedundantTest, SignaturesMatchPythonsCrc32) {
  const size_t sizes[] = {0, 1, 255, 256, 1000, 70000};
  std::string args;
  for (size_t n : sizes) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += static_cast<char>((i * 131 + n) & 0xFF);
    const std::string path = root / ("f" + std::to_string(n));
    WriteWholeFile(path, text);
    ASSERT_NE(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_SIGN, 0));
    args += " '" + path + "'";
    EXPECT_EQ("f" + std::to_string(n), ReadSig(path, "File name"));
    EXPECT_NE("<none>", ReadSig(path, "On"));
  }
  EXPECT_EQ("0xffffffff", ReadSig(root / "f0", "Siganture"));
  std::string script = "import sys,zlib\nfor p in sys.argv[1:]: print('0x%x' % (zlib.crc32(open(p,'rb').read()) ^ 0xFFFFFFFF))\n";
  WriteWholeFile(root / "crc.py", script);
  FILE* p = popen(("python3 '" + (root / "crc.py") + "'" + args).c_str(), "r");
  ASSERT_NE(nullptr, p);
  char line[64];
  for (size_t n : sizes) {
    ASSERT_NE(nullptr, fgets(line, sizeof line, p));
    line[strcspn(line, "\n")] = 0;
    EXPECT_EQ(std::string(line), ReadSig(root / ("f" + std::to_string(n)), "Siganture")) << n;
  }
  pclose(p);
}

TEST_F(RedundantTest, VerificationReadsNameSignatureAndStamp) {
  const std::string path = root / "conf.txt";
  Signed(path, "[A]\nb\t=\tc\n");
  EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0));
  // "File name" in another case still verifies.
  int h = CONF_S_OpenFile((path + ".sig").c_str(), CONF_OPEN_EXISTING, 0);
  ASSERT_NE(-1, h);
  ASSERT_EQ(1, CONF_S_WriteString(h, "Parameters", "File name", "CONF.TXT"));
  CONF_S_CloseFile(h);
  EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0));
  // A changed byte fails; so does a ".sig" without "On".
  WriteWholeFile(path, "[A]\nb\t=\td\n");
  EXPECT_EQ(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0));
  Signed(path, "[A]\nb\t=\tc\n");
  h = CONF_S_OpenFile((path + ".sig").c_str(), CONF_OPEN_EXISTING, 0);
  ASSERT_EQ(1, CONF_S_RemoveSubject(h, "Parameters", "On"));
  CONF_S_CloseFile(h);
  EXPECT_EQ(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0));
  // No ".sig" at all.
  unlink((path + ".sig").c_str());
  EXPECT_EQ(0u, FSI_REDUNDENT_SignatureFile(path.c_str(), FSI_REDUNDENT_VERIFY, 0));
}

// A file of the data folder is signed over its staging copy, which the
// spread copies to the locations and then removes.
TEST_F(RedundantTest, DataFolderFileIsSignedOverItsStagingCopyAndSpread) {
  AddLocations();
  WriteWholeFile(szMGRConf, "[Jobs information]\nJobs counter\t=\t4\n");
  uint64_t value = FSI_REDUNDENT_SignatureFile(szMGRConf, FSI_REDUNDENT_SIGN, 0);
  ASSERT_NE(0u, value);
  const std::string tmp = std::string(szMGRConf) + ".tmp";
  EXPECT_EQ(ReadWholeFile(szMGRConf), ReadWholeFile(tmp));
  ASSERT_EQ(1, MGR_S_RedundantConfigurationFile(szMGRConf, 1));
  EXPECT_FALSE(FileExists(tmp));
  for (const std::string& l : locations) {
    EXPECT_EQ(ReadWholeFile(szMGRConf), ReadWholeFile(l + "conf.txt"));
    EXPECT_EQ(value, FSI_REDUNDENT_SignatureFile((l + "conf.txt").c_str(), FSI_REDUNDENT_VERIFY, 0));
  }
}

// Two different valid copies: the later location's is in force and the
// start-up reconciliation asks for a restart.
TEST_F(RedundantTest, LaterValidCopyWinsAndAsksForARestart) {
  AddLocations();
  Signed(szMGRConf, "server\n");
  Signed(locations[0] + "conf.txt", "first copy\n");
  Signed(locations[2] + "conf.txt", "third copy\n");
  int copied = 0;
  ASSERT_EQ(1, FSI_REDUNDENT_SyncRedundentConfigurationFile(szMGRConf, nullptr, &copied));
  EXPECT_EQ(1, copied);
  EXPECT_EQ("third copy\n", ReadWholeFile(szMGRConf));
  EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(szMGRConf, FSI_REDUNDENT_VERIFY, 0));
  EXPECT_TRUE(OldConfFiles().empty());

  // The whole reconciliation in a child: it raises the reset flag and waits
  // for the restart road, which the child stands in for by ending.
  Signed(szMGRConf, "server again\n");
  INI_S_SetClockScale(20);
  pid_t pid = fork();
  if (pid == 0) {
    std::thread([] { MGR_S_SyncRedundentConfigurationFiles(); }).detach();
    for (int i = 0; i < 200 && !MGR_flResetAppliance; ++i) usleep(50000);
    _exit(MGR_flResetAppliance ? 42 : 1);
  }
  INI_S_SetClockScale(1);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  EXPECT_EQ("third copy\n", ReadWholeFile(szMGRConf));
}

// A better in-progress file is taken without a restart; a valid local users
// file is never replaced by a location's.
TEST_F(RedundantTest, InProgressCopyAndUsersFileRestartNothing) {
  AddLocations();
  Signed(szMGRInprogress, "old\n");
  Signed(locations[1] + "inprogress.txt", "newer\n");
  Signed(szUSERUsers_Enc, "our users\n");
  Signed(locations[0] + "users_enc.txt", "someone else's users\n");
  EXPECT_EQ(1, MGR_S_SyncRedundentConfigurationFiles());
  EXPECT_EQ("newer\n", ReadWholeFile(szMGRInprogress));
  EXPECT_EQ("our users\n", ReadWholeFile(szUSERUsers_Enc));
  EXPECT_EQ(0u, MGR_flResetAppliance);
  // A users file that fails its signature is taken from a valid copy.
  WriteWholeFile(szUSERUsers_Enc, "tampered\n");
  pid_t pid = fork();
  if (pid == 0) {
    INI_S_SetClockScale(20);
    std::thread([] { MGR_S_SyncRedundentConfigurationFiles(); }).detach();
    for (int i = 0; i < 200 && !MGR_flResetAppliance; ++i) usleep(50000);
    _exit(MGR_flResetAppliance ? 42 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
  EXPECT_EQ("someone else's users\n", ReadWholeFile(szUSERUsers_Enc));
}

// Once the start-up has found the files sound, a write of a signed file
// through the engine is signed as it ends. A process ended between such a
// write and its signing (the staging copy kept before the write still
// matches the ".sig") gets the signed version back at the next start, and
// one ended within a signing (the staging copy already holds the new bytes)
// gets the file signed again: neither is taken for damage. A file with no
// staging copy to tell it by is left for the damage check.
TEST_F(RedundantTest, AWriteOrASigningCutShortIsMendedNotTakenForDamage) {
  AddLocations();
  MGR_S_SignFilesWhenWritten();
  auto found = [] { return FSI_REDUNDENT_S_CheckFile(szMGRConf, 0, nullptr); };
  WriteWholeFile(szMGRConf, "[Jobs information]\nJobs counter\t=\t3\n");
  int h = CONF_S_OpenFile(szMGRConf, CONF_OPEN_EXISTING, 0);
  ASSERT_NE(-1, h);
  ASSERT_EQ(1, CONF_S_WriteString(h, "Jobs information", "Jobs counter", "4"));
  ASSERT_EQ(1, CONF_S_CloseFile(h));
  EXPECT_EQ(FSI_FOUND_GOOD, found());
  ASSERT_EQ(1, MGR_S_RedundantConfigurationFile(szMGRConf, 1));
  const std::string signedText = ReadWholeFile(szMGRConf);
  const std::string staging = std::string(szMGRConf) + ".tmp";
  ASSERT_FALSE(FileExists(staging));  // the spread removed it

  // A write whose signing never ran.
  FSI_REDUNDENT_S_StageBeforeWrite(szMGRConf);
  EXPECT_EQ(signedText, ReadWholeFile(staging));
  WriteWholeFile(szMGRConf, signedText + "[Cut]\nx\t=\t1\n");
  int copied = 1;
  ASSERT_EQ(1, FSI_REDUNDENT_SyncRedundentConfigurationFile(szMGRConf, nullptr, &copied));
  EXPECT_EQ(0, copied);
  EXPECT_EQ(signedText, ReadWholeFile(szMGRConf));
  EXPECT_EQ(FSI_FOUND_GOOD, found());
  EXPECT_TRUE(OldConfFiles().empty());

  // A signing cut between its staging copy and its ".sig".
  const std::string newer = signedText + "[Cut]\nx\t=\t2\n";
  WriteWholeFile(szMGRConf, newer);
  WriteWholeFile(staging, newer);
  EXPECT_EQ(1, FSI_REDUNDENT_S_MendCutSigning(szMGRConf));
  EXPECT_EQ(newer, ReadWholeFile(szMGRConf));
  EXPECT_EQ(FSI_FOUND_GOOD, found());

  // A changed file with no staging copy.
  unlink(staging.c_str());
  WriteWholeFile(szMGRConf, "damaged\n");
  EXPECT_EQ(0, FSI_REDUNDENT_S_MendCutSigning(szMGRConf));
  EXPECT_EQ(FSI_FOUND_MISMATCH, found());
  EXPECT_TRUE(OldConfFiles().empty());
}

TEST_F(RedundantTest, InvalidFileWithoutAValidCopyIsMovedAside) {
  AddLocations();
  Signed(szMGRState, "[State]\n");
  WriteWholeFile(szMGRState, "[State] changed\n");
  int copied = 1;
  ASSERT_EQ(1, FSI_REDUNDENT_SyncRedundentConfigurationFile(szMGRState, nullptr, &copied));
  EXPECT_EQ(0, copied);
  EXPECT_FALSE(FileExists(szMGRState));
  EXPECT_FALSE(FileExists(std::string(szMGRState) + ".sig"));
  std::vector<std::string> old = OldConfFiles();
  ASSERT_EQ(2u, old.size());
  const std::string stamp = old[0].substr(strlen("state.txt."), old[0].size() - strlen("state.txt.") - 4);
  EXPECT_EQ("state.txt." + stamp + ".OLD", old[0]);
  EXPECT_EQ("state.txt.sig." + stamp + ".OLD", old[1]);
  EXPECT_EQ("[State] changed\n", ReadWholeFile(data + "/OldConfFiles/" + old[0]));
}

TEST_F(RedundantTest, CrashDumpsAndOldVersionsGoAfterThirtyDays) {
  const std::string prefix = data + "/memory_dump_" + CRASH_PROGRAM_NAME + "_";
  fs::create_directories(data + "/OldConfFiles");
  // Start at the beginning of a second, so "exactly 30 days" stays exact.
  time_t start = time(nullptr);
  while (time(nullptr) == start) usleep(1000);
  const time_t now = time(nullptr);
  const struct {
    std::string path;
    time_t age;
    bool kept;
  } files[] = {{prefix + "a.dmp", FSI_REDUNDENT_OLD_FILE_AGE_SECONDS + 1, false},
               {prefix + "b.dmp", FSI_REDUNDENT_OLD_FILE_AGE_SECONDS, true},
               {data + "/memory_dump_Other_c.dmp", FSI_REDUNDENT_OLD_FILE_AGE_SECONDS + 100, true},
               {data + "/OldConfFiles/conf.txt.x.OLD", FSI_REDUNDENT_OLD_FILE_AGE_SECONDS + 1, false},
               {data + "/OldConfFiles/conf.txt.y.OLD", 10, true}};
  for (const auto& f : files) {
    WriteWholeFile(f.path, "x");
    SetMtime(f.path, now - f.age);
  }
  EXPECT_EQ(1, FSI_REDUNDENT_S_DeleteOldConfAndDumpFiles());
  for (const auto& f : files) EXPECT_EQ(f.kept, FileExists(f.path)) << f.path;
}

// The install record keeps a recorded file from being created afresh.
TEST_F(RedundantTest, GuardedOpenCreatesARecordedFileOnlyOnce) {
  WriteWholeFile(data + "/install.txt", "");
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  ASSERT_NE(-1, h);
  CONF_S_CloseFile(h);
  EXPECT_EQ("created state", ReadWholeFile(data + "/install.txt"));
  unlink(szMGRState);
  EXPECT_EQ(-1, CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1));
  EXPECT_FALSE(FileExists(szMGRState));
  // A marker past the record's first 519 bytes is not seen.
  WriteWholeFile(data + "/install.txt", std::string(519, '.') + "created state");
  EXPECT_EQ(0, MGR_S_CheckInstallTxt("created state"));
  // An unreadable record counts every marker as present.
  unlink((data + "/install.txt").c_str());
  EXPECT_EQ(1, MGR_S_CheckInstallTxt("created conf"));
}

// A fresh policies file gets its counters; a policies file placed before the
// first start is left alone.
TEST_F(RedundantTest, ValidationCreatesTheFilesWithCountersAndSignatures) {
  WriteWholeFile(data + "/install.txt", "");
  ASSERT_EQ(1, MGR_S_ValidateHistory());
  for (const char* p : {szMGRInprogress, szMGRState, szMGRConf}) {
    EXPECT_TRUE(FileExists(p)) << p;
    EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(p, FSI_REDUNDENT_VERIFY, 0)) << p;
  }
  const std::string conf = ReadWholeFile(szMGRConf);
  for (const char* line : {"Jobs counter\t=\t0", "Classes counter\t=\t0", "Action Items counter\t=\t0"})
    EXPECT_NE(std::string::npos, conf.find(line)) << line;
  EXPECT_EQ("created inprogresscreated statecreated conf", ReadWholeFile(data + "/install.txt"));

  // Without its markers, an existing policies file is not touched.
  WriteWholeFile(data + "/install.txt", "created inprogresscreated state");
  WriteWholeFile(szMGRConf, "placed by hand\n");
  unlink((std::string(szMGRConf) + ".sig").c_str());
  ASSERT_EQ(1, MGR_S_ValidateHistory());
  EXPECT_EQ("placed by hand\n", ReadWholeFile(szMGRConf));

  // A recorded file that is gone fails the validation.
  unlink(szMGRState);
  EXPECT_EQ(0, MGR_S_ValidateHistory());
  EXPECT_FALSE(FileExists(szMGRState));
}

// A data folder from before signatures: every file signed in place, its
// bytes unchanged, the markers of the files present recorded, nothing moved
// aside; a second pass changes nothing.
TEST_F(RedundantTest, UnsignedRootIsAdoptedOnce) {
  AddLocations();
  const std::vector<std::pair<const char*, std::string>> files = {
      {szMGRInprogress, "[In progress]\n"}, {szMGRState, "[State]\n"}, {szMGRConf, "[Jobs information]\n"},
      {szUSERUsers_Enc, "users"},           {szGeneralConfQuelmConf, "[General]\n"}};
  for (const auto& [p, text] : files) WriteWholeFile(p, text);
  EXPECT_EQ(1, MGR_S_SyncRedundentConfigurationFiles());
  for (const auto& [p, text] : files) {
    EXPECT_EQ(text, ReadWholeFile(p)) << p;
    EXPECT_NE(0u, FSI_REDUNDENT_SignatureFile(p, FSI_REDUNDENT_VERIFY, 0)) << p;
  }
  EXPECT_TRUE(OldConfFiles().empty());
  const std::string install = ReadWholeFile(data + "/install.txt");
  EXPECT_EQ("created inprogresscreated statecreated conf", install);
  EXPECT_EQ(1, MGR_S_SyncRedundentConfigurationFiles());
  for (const auto& [p, text] : files) EXPECT_EQ(text, ReadWholeFile(p)) << p;
  EXPECT_EQ(install, ReadWholeFile(data + "/install.txt"));
  EXPECT_TRUE(OldConfFiles().empty());
}

}  // namespace

// What the check of a signed file finds, for each way it can be damaged; the
// check changes nothing.
TEST_F(RedundantTest, CheckNamesWhatWasFound) {
  const std::string path = root / "state.txt";
  const struct {
    const char* pszCase;
    std::function<void()> damage;
    int iFound;
  } cases[] = {
      {"good", [] {}, FSI_FOUND_GOOD},
      {"flipped byte", [&] { WriteWholeFile(path, "[State]\nb\t=\td\n"); }, FSI_FOUND_MISMATCH},
      {"cut", [&] { WriteWholeFile(path, "[Sta"); }, FSI_FOUND_MISMATCH},
      {"no .sig", [&] { unlink((path + ".sig").c_str()); }, FSI_FOUND_NO_SIG},
      {".sig of another file",
       [&] {
         int h = CONF_S_OpenFile((path + ".sig").c_str(), CONF_OPEN_EXISTING, 0);
         CONF_S_WriteString(h, "Parameters", "File name", "conf.txt");
         CONF_S_CloseFile(h);
       },
       FSI_FOUND_NAME_MISMATCH},
      {".sig without its values", [&] { WriteWholeFile(path + ".sig", "garbage\n"); }, FSI_FOUND_SIG_DAMAGED},
      {".sig is a folder",
       [&] {
         unlink((path + ".sig").c_str());
         mkdir((path + ".sig").c_str(), 0755);
       },
       FSI_FOUND_UNUSABLE},
      {"file is a folder",
       [&] {
         unlink(path.c_str());
         mkdir(path.c_str(), 0755);
       },
       FSI_FOUND_UNUSABLE},
      {"no file", [&] { unlink(path.c_str()); }, FSI_FOUND_ABSENT},
  };
  for (const auto& c : cases) {
    fs::remove_all(path);
    fs::remove_all(path + ".sig");
    Signed(path, "[State]\nb\t=\tc\n");
    c.damage();
    const bool wasFile = fs::is_regular_file(path);
    const std::string before = wasFile ? ReadWholeFile(path) : "";
    uint64_t value = 7;
    EXPECT_EQ(c.iFound, FSI_REDUNDENT_S_CheckFile(path.c_str(), 0, &value)) << c.pszCase;
    EXPECT_EQ(c.iFound == FSI_FOUND_GOOD, value != 0) << c.pszCase;
    EXPECT_EQ(c.iFound != FSI_FOUND_UNUSABLE, FSI_REDUNDENT_S_CheckUsable(path.c_str()) == 1) << c.pszCase;
    if (wasFile) {
      EXPECT_EQ(before, ReadWholeFile(path)) << c.pszCase;
    }
  }
}

// A damaged server file goes aside with its ".sig" before the valid copy is
// written in its place, and both steps reach the event log.
TEST_F(RedundantTest, DamagedFileIsMovedAsideBeforeTheCopyIsTakenAndSaidSo) {
  ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(INIT_EVENT_SOURCE_NAME));
  AddLocations();
  Signed(szMGRState, "[State] ours\n");
  WriteWholeFile(szMGRState, "[State] ourz\n");
  Signed(locations[1] + "state.txt", "[State] copy\n");
  int copied = 0;
  ASSERT_EQ(1, FSI_REDUNDENT_SyncRedundentConfigurationFile(szMGRState, nullptr, &copied));
  EXPECT_EQ(1, copied);
  EXPECT_EQ("[State] copy\n", ReadWholeFile(szMGRState));
  const std::string events = ReadWholeFile(root / "eventlog.txt");
  EXPECT_NE(std::string::npos, events.find(std::string("The file ") + szMGRState + " was found damaged (signature mismatch) and was moved aside to "))
      << events;
  EXPECT_NE(std::string::npos,
            events.find(std::string("The file ") + szMGRState + " was restored from its valid copy " + locations[1] + "state.txt"))
      << events;
  std::vector<std::string> old = OldConfFiles();
  ASSERT_FALSE(old.empty());
  EXPECT_EQ("[State] ourz\n", ReadWholeFile(data + "/OldConfFiles/" + old[0]));
}
