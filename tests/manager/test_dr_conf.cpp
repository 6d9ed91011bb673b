// The disaster-recovery settings file through the profile-file layer: the
// keys each target type writes, the keys never overwritten, the reading of
// a non-standard file, the encipherment of a hand-edited plain FTP password
// by the running thread (deciphered again by openssl with the key file), and
// the configuration test against a fake second program written as a script.
#include "manager/DrConf.h"

#include "admin/KzCli.h"
#include "foundation/mlCat.h"
#include "platform/mlWin.h"
#include "security/Crypto.h"
#include "service/Init.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Runs the disaster-recovery settings code on real files in an install folder below the test's
// root. SetUp points the global install path there and asks the code itself for the file paths;
// the tests then write a target, check single keys through the profile-file layer, and read the
// record back. The install path, the global record, the service clock and the worker thread are
// shared by the whole process, so TearDown resets them. Tests that wait speed up the service
// clock, and a shell script stands in for the second program.
class DrConfTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, CRYPTO_S_Init());
    install = root / "install";
    mkdir(install.c_str(), 0755);
    // Must come before the two path calls below, which build on the install path; with an empty
    // path, reading and writing the settings return 0.
    snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", install.c_str());
    char p[MAX_PATH * 2];
    ASSERT_EQ(1, DR_GetDRIniFilePath(p, sizeof p));
    ini = p;
    DR_S_GetDRFilesPath(p, sizeof p);
    status = std::string(p) + "/" + DR_TEST_CONFIG_FILE_NAME;
    sConfigData_Global = {};
  }
  void TearDown() override {
    // The thread is stopped first, while the install path and the global record it may use are
    // still in place; they are cleared afterwards.
    DR_S_Stop();
    // The clock scale is global; left at 100 it would shorten the service-clock waits of later
    // tests.
    INI_S_SetClockScale(1);
    INIT_szInstallPath[0] = 0;
    sConfigData_Global = {};
    LoggingTest::TearDown();
  }
  std::string Get(const char* section, const char* key) {
    char v[DR_TEXT_SIZE];
    ml_GetPrivateProfileString(section, key, "<none>", v, sizeof v, ini.c_str());
    return v;
  }
  // The key goes onto an openssl command line, so the line end of the key file has to be removed.
  std::string Key() {
    std::string k = ReadWholeFile(DataFolder() + "/crypto.key");
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    return k;
  }
  // The second program as a script (its body given).
  void FakeSecondProgram(const std::string& body) {
    std::string path = install + "/Dr/" DR_PHASE2_FILE_NAME;
    WriteWholeFile(path, "#!/bin/sh\n" + body);
    // The file is written as plain data; without the execute permission it could not be started as
    // a program.
    chmod(path.c_str(), 0755);
  }
  std::string install, ini, status;
};

// szPasswordOrAsNode stays empty from the zeroing, and that is the case in which writing must
// remove an old QRMAsNode key.
DR_CONFIG_DATA_def Qrm() {
  DR_CONFIG_DATA_def d = {};
  d.eLocationType = DR_LOCATION_QRM_TYPE;
  snprintf(d.szServer, sizeof d.szServer, "central.example");
  snprintf(d.szBranchName, sizeof d.szBranchName, "north");
  snprintf(d.szUser, sizeof d.szUser, "node7");
  snprintf(d.sQRM.szPassword, sizeof d.sQRM.szPassword, "0a0b");
  d.sQRM.dwPort = 1600;
  d.sQRM.flDedupe = 1;
  return d;
}

// Uses szPasswordOrAsNode for the FTP password, while the other target type keeps its password in
// sQRM; the shared field depends on eLocationType.
DR_CONFIG_DATA_def Ftp() {
  DR_CONFIG_DATA_def d = {};
  d.eLocationType = DR_LOCATION_FTP_TYPE;
  snprintf(d.szServer, sizeof d.szServer, "ftp.example");
  snprintf(d.szBranchName, sizeof d.szBranchName, "north");
  snprintf(d.szUser, sizeof d.szUser, "drop");
  snprintf(d.szPasswordOrAsNode, sizeof d.szPasswordOrAsNode, "c0ffee");
  d.sFTP.flCompression = 1;
  return d;
}

}  // namespace

TEST_F(DrConfTest, ACentralServerTargetWritesItsKeysDropsAnEmptyAsNodeAndKeepsTheTransferSwitch) {
  // Written before the target itself, to show that an existing transfer switch survives the write.
  // The old QRMAsNode values seeded next must disappear instead.
  ASSERT_TRUE(ml_WritePrivateProfileString("data_transfer", "TransferUsingCabsQRM", "yes", ini.c_str()));
  for (const char* t : {"repository_target", "logs_target", "events_target"})
    ASSERT_TRUE(ml_WritePrivateProfileString(t, "QRMAsNode", "old", ini.c_str()));
  DR_CONFIG_DATA_def d = Qrm();
  ASSERT_EQ(1, DR_S_WriteConfigData(&d));
  EXPECT_EQ("yes", Get("data_transfer", "TransferUsingCabsQRM"));
  for (const char* s : {"repository_source", "logs_source", "events_source"}) EXPECT_EQ("Torvil", Get(s, "DRLocation"));
  for (const char* t : {"repository_target", "logs_target", "events_target"}) {
    EXPECT_EQ("<none>", Get(t, "QRMAsNode")) << t;
    EXPECT_EQ("QRM", Get(t, "DRLocation"));
    EXPECT_EQ("1600", Get(t, "QRMPort"));
    EXPECT_EQ("yes", Get(t, "QRMDedup"));
    EXPECT_EQ("Yes", Get(t, "QRMPasswdEncrypted"));
  }
  // The repository folder is "REP_" plus the branch name, so "north" gives "REP_north"; the two
  // log folders have fixed names.
  EXPECT_EQ("REP_north", Get("repository_target", "QRMDir"));
  EXPECT_EQ("Logs", Get("logs_target", "QRMDir"));
  EXPECT_EQ("LogEvents", Get("events_target", "QRMDir"));
  // The branch name is a key of its own in the events section, while in the repository section it
  // shows up just as part of the folder name.
  EXPECT_EQ("north", Get("events_target", "BranchName"));
  EXPECT_EQ("<none>", Get("repository_target", "BranchName"));
  EXPECT_EQ("1", Get("General", "Sync Frequency"));
  // The global record follows a successful write.
  DWORD type = 0, dedupe = 0;
  ASSERT_EQ(1, DR_S_GetDRLocationType(&type));
  ASSERT_EQ(1, DR_S_GetDRDedupeFlag(&dedupe));
  EXPECT_EQ(DR_LOCATION_QRM_TYPE, type);
  EXPECT_EQ(1u, dedupe);
  EXPECT_EQ(0, DR_S_GetDRLocationType(nullptr));

  // Read back; asked as FTP the file says it is not of that type.
  DR_CONFIG_DATA_def r = {};
  // The type is an input: it names the kind of target the caller expects, and the second argument
  // reports whether the file agrees.
  r.eLocationType = DR_LOCATION_QRM_TYPE;
  DWORD same = 0;
  ASSERT_EQ(1, DR_S_ReadConfigData(&r, &same));
  EXPECT_EQ(1u, same);
  EXPECT_STREQ("central.example", r.szServer);
  EXPECT_STREQ("node7", r.szUser);
  EXPECT_STREQ("", r.szPasswordOrAsNode);
  EXPECT_EQ(1600u, r.sQRM.dwPort);
  r = {};
  r.eLocationType = DR_LOCATION_FTP_TYPE;
  // A file of another type is not an error: the call returns 1 and sets the flag to 0. A caller
  // must look at both before it uses the record.
  ASSERT_EQ(1, DR_S_ReadConfigData(&r, &same));
  EXPECT_EQ(0u, same);
  // A type value outside the known ones is refused outright, unlike a mere mismatch with the file.
  r.eLocationType = 3;
  EXPECT_EQ(0, DR_S_ReadConfigData(&r, &same));
  // The earlier write has already filled the global record; clearing it proves that the next call
  // takes the type from the file.
  sConfigData_Global = {};
  ASSERT_EQ(1, DR_S_ReadConfigDataToGlobalStruct());
  EXPECT_EQ(DR_LOCATION_QRM_TYPE, sConfigData_Global.eLocationType);
}

TEST_F(DrConfTest, AnFtpTargetNeverOverwritesTheTransferSwitchAndANonStandardFileIsNotEditable) {
  ASSERT_TRUE(ml_WritePrivateProfileString("data_transfer", "TransferUsingCabsFTP", "no", ini.c_str()));
  DR_CONFIG_DATA_def d = Ftp();
  ASSERT_EQ(1, DR_S_WriteConfigData(&d));
  EXPECT_EQ("no", Get("data_transfer", "TransferUsingCabsFTP"));
  EXPECT_EQ("yes", Get("General", "Compression"));
  EXPECT_EQ("REP_north", Get("repository_target", "FTPDir"));
  EXPECT_EQ("c0ffee", Get("events_target", "FTPPass"));
  DR_CONFIG_DATA_def r = {};
  r.eLocationType = DR_LOCATION_FTP_TYPE;
  // The flag argument may be null when the caller does not need the comparison.
  ASSERT_EQ(1, DR_S_ReadConfigData(&r, nullptr));
  EXPECT_EQ(1u, r.sFTP.flSettingsEditable);
  EXPECT_EQ(1u, r.sFTP.flCompression);
  EXPECT_STREQ("north", r.szBranchName);
  // One section with a branch name different from the rest is enough to make the file
  // non-standard. It stays readable, and just the editable flag drops to 0.
  ASSERT_TRUE(ml_WritePrivateProfileString("logs_target", "BranchName", "south", ini.c_str()));
  ASSERT_EQ(1, DR_S_ReadConfigData(&r, nullptr));
  EXPECT_EQ(0u, r.sFTP.flSettingsEditable);
  // Without an install folder nothing is read or written.
  INIT_szInstallPath[0] = 0;
  EXPECT_EQ(0, DR_S_ReadConfigData(&r, nullptr));
  EXPECT_EQ(0, DR_S_WriteConfigData(&d));
}

// The file is edited from outside the program and no call tells the thread about it, so the change
// has to be found by its own periodic look.
TEST_F(DrConfTest, AHandEditedPlainPasswordIsEncipheredByTheThreadWithinFiveMinutes) {
  // A file set up by hand: an FTP target with a plain password.
  std::string cmd = "crudini --set '" + ini + "' repository_target FTPPass s3cret-pass";
  ASSERT_EQ(0, system(cmd.c_str())) << "crudini is needed (scripts/deps.txt)";
  ASSERT_EQ("s3cret-pass", Get("repository_target", "FTPPass"));
  // Set before the thread starts, so that its first wait already runs on the faster clock.
  ASSERT_EQ(1, INI_S_SetClockScale(100));  // 300 s in 3 s
  ASSERT_EQ(1, DR_S_Init());
  auto t0 = std::chrono::steady_clock::now();
  // Both keys change, one after the other.
  while ((Get("repository_target", "FTPIsPassEncrypted") != "Yes" ||
          Get("repository_target", "FTPPass") == "s3cret-pass") &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20))
    Sleep(20);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(waited, std::chrono::milliseconds(4500));  // 300 s of the service clock and a margin for load
  EXPECT_EQ("Yes", Get("repository_target", "FTPIsPassEncrypted"));
  std::string hex = Get("repository_target", "FTPPass");
  // 80 hex digits are 40 bytes: the password filled up to 32, plus one full padding block of 8.
  ASSERT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{80}"))) << hex;
  // openssl deciphers it with the key file's key: the text, zeros to 32,
  // then eight bytes 8.
  std::string bin;
  // Two hex digits at a time become one raw byte, since openssl reads the cipher text in binary
  // form.
  for (size_t i = 0; i < hex.size(); i += 2) bin += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  WriteWholeFile(root / "cipher.bin", bin);
  // With -nopad openssl leaves the padding block in its output, so the test can check it. Plain
  // des-ede3 is the ECB mode, which is why no initialisation vector is passed.
  cmd = "openssl enc -d -nopad -des-ede3 -K " + Key() + " -in '" + (root / "cipher.bin") + "' -out '" +
        (root / "plain.bin") + "'";
  ASSERT_EQ(0, system(cmd.c_str()));
  std::string plain = ReadWholeFile(root / "plain.bin");
  ASSERT_EQ(40u, plain.size());
  // "s3cret-pass" has 11 characters, so 21 zero bytes fill it up to 32.
  EXPECT_EQ(std::string("s3cret-pass") + std::string(21, '\0') + std::string(8, '\x08'), plain);
  // Already enciphered: left alone.
  ASSERT_EQ(1, DR_EncryptPassword());
  // The same cipher text after a second run shows that the FTPIsPassEncrypted key is respected;
  // enciphering twice would make the password unusable.
  EXPECT_EQ(hex, Get("repository_target", "FTPPass"));
}

TEST_F(DrConfTest, TheConfigurationTestReadsTheProgramsAnswer) {
  // The program counts its answers and reports success.
  FakeSecondProgram("[ \"$1\" = -TestConfig ] || exit 3\ncrudini --set '" + status +
                    "' General TestConfigStatus SUCCEEDED\ncrudini --set '" + status +
                    "' General TestConfigFailureReason 0\ncrudini --set '" + status + "' General Count 1\n");
  JavaClientInfo client = {};
  // Returns 1 because the script has put SUCCEEDED into the status file. The script exits at once
  // with 3 unless its first argument is -TestConfig, so the argument is checked as well.
  ASSERT_EQ(1, DR_TestConfiguration(&client));
  DWORD ok = 0;
  char text[256];
  ASSERT_EQ(1, DR_S_GetLastTestConfigStatus(&ok, text, sizeof text));
  EXPECT_EQ(1u, ok);
  char* expected = nullptr;
  // The message number is the first reason's number plus the reason stored in the file; reason 0
  // thus gives the first text. The call allocates the string, which is freed below.
  ml_catSprintf(&expected, DR_TEST_CONFIG_FIRST_REASON_TEXT);
  EXPECT_STREQ(expected, text);
  ml_catFreeNotNull(expected);
}

// The script ends normally but never touches the status file, so the wait for an answer runs to
// its limit; a clean exit of the program does not count as success.
TEST_F(DrConfTest, AProgramThatNeverAnswersEndsFailedWithReasonSevenAfter360Polls) {
  FakeSecondProgram("exit 0\n");
  // Starts at 1 so that the 0 expected below must have been written by the call.
  DWORD ok = 1;
  char text[256];
  // No test has answered yet: reason 7's text.
  ASSERT_EQ(1, DR_S_GetLastTestConfigStatus(&ok, text, sizeof text));
  EXPECT_EQ(0u, ok);
  char* noAnswer = nullptr;
  ml_catSprintf(&noAnswer, DR_TEST_CONFIG_FIRST_REASON_TEXT + DR_TEST_CONFIG_NO_ANSWER_REASON);
  EXPECT_STREQ(noAnswer, text);
  // At scale 100 the 180 seconds of polling take about 1.8 real seconds; the limit of 1700 ms
  // below leaves a little slack for rounding.
  ASSERT_EQ(1, INI_S_SetClockScale(100));
  JavaClientInfo client = {};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, DR_TestConfiguration(&client));
  // 360 polls of 500 ms: 180 s of the service clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1700));
  char v[64];
  ml_GetPrivateProfileString("General", "TestConfigStatus", "", v, sizeof v, status.c_str());
  EXPECT_STREQ("FAILED", v);
  EXPECT_EQ(7u, ml_GetPrivateProfileInt("General", "TestConfigFailureReason", 0, status.c_str()));
  // Missing program: "FAILED", 7 at once.
  unlink((install + "/Dr/" DR_PHASE2_FILE_NAME).c_str());
  // Empties the status file, so that the FAILED read next comes from this attempt and not from the
  // one before.
  WriteWholeFile(status, "");
  EXPECT_EQ(0, DR_TestConfiguration(&client));
  ml_GetPrivateProfileString("General", "TestConfigStatus", "", v, sizeof v, status.c_str());
  EXPECT_STREQ("FAILED", v);
  // A test posted through the queue reaches the thread.
  ASSERT_EQ(0, DR_S_KZCLI_TestConfiguration(nullptr));
  ASSERT_EQ(1, DR_S_Init());
  WriteWholeFile(status, "");
  // The result 1 says that the request was queued, not that the test passed: the program is still
  // missing, and the thread later writes FAILED.
  ASSERT_EQ(1, DR_S_KZCLI_TestConfiguration(&client));
  // The answer comes from another thread, so the file is polled, with an upper bound of 1000
  // rounds in case the request is never handled.
  for (int i = 0; i < 1000 && ReadWholeFile(status).find("FAILED") == std::string::npos; ++i) Sleep(10);
  EXPECT_NE(std::string::npos, ReadWholeFile(status).find("FAILED"));
  ml_catFreeNotNull(noAnswer);
}
