// The general configuration against real files in a private root.
#include "service/GeneralConf.h"

#include "common/TestRoot.h"
#include "service/ConfFixture.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "manager/MGR.h"
#include "platform/Ldap.h"
#include "security/Crypto.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/Migrate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>

namespace {

// Checks that the configuration record in memory and its text file agree, whichever of the two was
// changed. The fixture points szGeneralConfQuelmConf at a file in the test's root;
// GEN_CONF_S_GetAllParams creates or completes that file and fills the record, and calling it
// again plays the part of a restart. Tests either edit the file with SetKey and RemoveKey and read
// it again, or call a setter and look for the exact line in the file. The record, the trace level
// and the log switches are global, so a test that changes the trace level puts it back.
std::string FixturePath(const char* name) {
  return std::string(QV_TESTS_DIR) + "/fixtures/conf/" + name;
}

// The sender depends on the host, so the expected text is asked for at run time.
std::string DefaultSender() {
  char sender[520];
  HEART_BEAT_S_GetDefaultSender(sender, sizeof sender);
  return sender;
}

// The bytes that differ from one start to another: the GUID, the enciphered
// passwords (the key is a setting) and the host's sender address.
std::string Normalise(std::string text) {
  // The key and its separator take 4 + 3 = 7 characters, and the 16 after them are the GUID. A
  // text too short for that is left alone and then differs from the golden file.
  size_t at = text.find("GUID\t=\t");
  if (at != std::string::npos && at + 7 + 16 <= text.size()) text.replace(at + 7, 16, "################");
  // Only a value of exactly 120 digits is replaced, so any other length shows up as a difference.
  // The line break at the end is looked at but not consumed, because the next password line needs
  // it for its own match.
  static const std::regex password("(\n((Vault|Share|Local|Shell admin) pwd|Directory Bind Password)\t=\t)[0-9]{120}(?=\n)");
  text = std::regex_replace(text, password, "$1<120 digits>");
  std::string sender = "\nSMTP Sender Name\t=\t" + DefaultSender() + "\n";
  at = text.find(sender);
  if (at != std::string::npos) text.replace(at, sender.size(), "\nSMTP Sender Name\t=\t<sender>\n");
  return text;
}

class GeneralConfTest : public ConfFileTest {
 protected:
  static void SetUpTestSuite() {
    // A failed ASSERT inside the called function ends only that function; the wrapper ends the
    // set-up as well.
    ASSERT_NO_FATAL_FAILURE(InitConfModules());
    MIGRATE_flAllFilesWereMigrated = 1;
  }
  void SetUp() override {
    // Must come before the first read, which enciphers and deciphers the passwords in the file.
    ASSERT_EQ(CRYPTO_S_Init(), 1);
    path = root / "quelm_conf.txt";
    snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s", path.c_str());
  }
  // Empties the path so that nothing run later still names this test's file.
  void TearDown() override { szGeneralConfQuelmConf[0] = 0; }
  std::string File() const { return ReadWholeFile(path); }
  // Replaces the first line that starts with "key\t=\t" by one with the value.
  void SetKey(const std::string& key, const std::string& value) {
    // The line break in front ties the key to the start of a line, so a longer key that merely
    // ends in the same words does not match. A missing key fails the test but leaves only this
    // helper.
    std::string text = File();
    size_t at = text.find("\n" + key + "\t=\t");
    ASSERT_NE(at, std::string::npos) << key;
    size_t end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, key + "\t=\t" + value);
    WriteWholeFile(path, text);
  }
  void RemoveKey(const std::string& key) {
    std::string text = File();
    size_t at = text.find("\n" + key + "\t=\t");
    ASSERT_NE(at, std::string::npos) << key;
    size_t end = text.find('\n', at + 1);
    // Takes the line with its own line break, so no empty line stays behind.
    text.erase(at + 1, end - at);
    WriteWholeFile(path, text);
  }
  // Refers to the live record, so what it shows changes with the next read or setter. A test that
  // needs the former values must copy the record first.
  VOK_CONF_STATIC_CONFIGURATION_def& C() { return VOK_CONF_sStaticConfiguration; }
  std::string path;
};

TEST_F(GeneralConfTest, FreshRootGetsTheGoldenFileAndASecondStartLeavesItUnchanged) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  const std::string first = File();
  const std::string golden = ReadWholeFile(FixturePath("quelm_conf.golden"));
  // Stops here if the golden file could not be read, instead of reporting the whole text as a
  // difference.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(Normalise(first), golden);
  EXPECT_EQ(C().dwDMSize, 30000);
  // The default password is a single space. The record holds it in plain form while the file holds
  // 120 digits.
  EXPECT_STREQ(C().szVaultPassword, " ");
  EXPECT_STREQ(C().szSMTPSenderName, DefaultSender().c_str());
  EXPECT_STREQ(C().szRecipients[0], "No recipients");

  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // Compared without Normalise: the GUID and the enciphered passwords must also stay as they were
  // and not be made anew.
  EXPECT_EQ(File(), first);
  EXPECT_STREQ(C().szVaultPassword, " ");

  // A copy with carriage returns reads the same values and is not rewritten.
  std::string crlf;
  for (char ch : first) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  WriteWholeFile(path, crlf);
  VOK_CONF_STATIC_CONFIGURATION_def before = C();
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(File(), crlf);
  // Compares every byte, including those behind the ends of the strings, so a carriage return left
  // on a text value would show.
  EXPECT_EQ(memcmp(&before, &C(), sizeof before), 0);
}

TEST_F(GeneralConfTest, HandEditedValuesAndMissingKeys) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // Numbers are read from their leading digits: "abc" gives 0, not the default of 30000, and "30
  // hours" gives 30.
  SetKey("DM Size", "abc");
  SetKey("Hours From GMT", "30 hours");
  SetKey("Cifs Domain", "CORP");
  SetKey("SNTP Host Port", "70000");
  SetKey("Event Log Trace Level", "7");
  SetKey("Vault port", "123456789");  // wider than its field
  std::string share(300, 's');        // longer than the reader's 100 bytes, kept
  SetKey("Share point", share);
  SetKey("Repository Sanity failure time", "-1");
  // A missing key takes its default, here 10, and is written back to the file.
  RemoveKey("Job activity timeout");
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(C().dwDMSize, 0);
  EXPECT_EQ(C().dwHoursFromGMT, 30);
  EXPECT_STREQ(C().szCifsDomain, "CORP");
  // The field has 16 bits, so 70000 is kept as 70000 - 65536 = 4464.
  EXPECT_EQ(C().wSNTPHostPort, 70000 & 0xFFFF);
  EXPECT_EQ(C().dwEventLogTraceLevel, 7);
  // Reading the file also sets the live trace level, which is why the test resets it at its end.
  EXPECT_EQ(EVENT_LOG_iTraceLevel, 7);
  // The field holds five characters; the rest of the nine digits is cut off.
  EXPECT_STREQ(C().szVaultPort, "12345");
  EXPECT_EQ(std::string(C().szSharePoint), share);
  // The field is unsigned, so -1 becomes its largest value.
  EXPECT_EQ(C().uiTimeSanityCheckFailed, 0xFFFFFFFFu);
  EXPECT_EQ(C().dwJobActivityTimeout, 10);
  // The missing key came back at the top of its section.
  EXPECT_NE(File().find("[Manager]\nJob activity timeout\t=\t10\n"), std::string::npos);
  EXPECT_NE(File().find("Share point\t=\t" + share + "\n"), std::string::npos);
  EVENT_LOG_iTraceLevel = 1;
}

TEST_F(GeneralConfTest, SpecialKeys) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // 11 is kept as it is; 10 and 13, the neighbours on either side of the two accepted numbers,
  // both give 12.
  for (auto [text, expected] : {std::pair<const char*, int>{"11", 11}, {"10", 12}, {"12", 12}, {"13", 12}}) {
    SetKey("VMDB New Version", text);
    ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
    EXPECT_EQ(GEN_CONF_iVMDBNewVersion, expected) << text;
  }
  SetKey("SNTP Host IP Address", "10.1.2.3");
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // The address is stored with its first number in the lowest byte in memory, so it is checked
  // byte by byte and not as an integer.
  const BYTE* ip = reinterpret_cast<const BYTE*>(&C().dwSNTPHostIPAddress);
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(ip[3], 3);
  // A password that is not 99 digits is replaced by the enciphered
  // placeholder and the field keeps its default.
  SetKey("Vault pwd", "12345");
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_STREQ(C().szVaultPassword, " ");
  EXPECT_NE(File().find("[Long Term]\nVault pwd\t=\t"), std::string::npos);
  // A 99-character dump file name ends the reader.
  SetKey("Dump File Name", std::string(99, 'd'));
  EXPECT_EQ(GEN_CONF_S_GetAllParams(), 0);
  EXPECT_EQ(C().flUseFC, 0);
  // 98 characters still read. The failed read before it has no lasting effect: once the file is
  // corrected, the next read succeeds.
  SetKey("Dump File Name", std::string(98, 'd'));
  EXPECT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(std::string(C().szDumpFileName), std::string(98, 'd'));
}

TEST_F(GeneralConfTest, OneIntegerKey) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // The key is not in the file yet, so the default passed in is returned and also written, at the
  // top of its section.
  EXPECT_EQ(GEN_CONF_S_Get_DWORD_ValueFromConfFile("General configuration", "Maximum Number Of Error In Job", 5), 5);
  EXPECT_NE(File().find("[General configuration]\nMaximum Number Of Error In Job\t=\t5\nPeriodic Check Reset Timeout"),
            std::string::npos);
  SetKey("Maximum Number Of Error In Job", "8");
  // Once the key is in the file its value wins over the default passed in.
  EXPECT_EQ(GEN_CONF_S_Get_DWORD_ValueFromConfFile("General configuration", "Maximum Number Of Error In Job", 5), 8);
}

TEST_F(GeneralConfTest, SettersKeepRecordAndFileInStep) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // Each row pairs a setter with its getter and its line in the file, so a setter that updates
  // only one side, or writes another row's key, fails. Further settings of this kind can be added
  // as rows.
  struct {
    int (*set)(INT);
    INT (*get)(void);
    const char* line;
  } cases[] = {
      {GEN_CONF_S_SetAndWrite2FileRepositoryAlertPercentage, GEN_CONF_S_GetRepositoryAlertPercentage,
       "Alert repository percentage\t=\t91"},
      {GEN_CONF_S_SetAndWrite2FileMaximumParallelFulls, GEN_CONF_S_GetMaximumParallelFulls,
       "MaximumNumberOfParallelFulls\t=\t91"},
      {GEN_CONF_S_SetAndWrite2FileNumberOfCDPWindows, GEN_CONF_S_GetNumberOfCDPWindows, "Number of windows\t=\t91"},
      {GEN_CONF_S_SetAndWrite2FileJobVerificationInterval, GEN_CONF_S_GetJobVerificationInterval,
       "AutoVerification checking interval\t=\t91"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.set(91), 1) << c.line;
    EXPECT_EQ(c.get(), 91) << c.line;
    // The line breaks on both sides make this a match of the whole line; a value of 910 would not
    // pass.
    EXPECT_NE(File().find(std::string("\n") + c.line + "\n"), std::string::npos) << c.line;
  }
  // The default does not follow the setting, which was just changed to 91.
  EXPECT_EQ(GEN_CONF_S_GetMaximumParallelFullsDefault(), 3);
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileCifsDomain("DOMAIN"), 1);
  EXPECT_STREQ(GEN_CONF_S_GetCifsDomain(), "DOMAIN");
  EXPECT_EQ(GEN_CONF_S_SetAndWriteSearchDatabaseLocation("/srv/search"), 1);
  EXPECT_EQ(GEN_CONF_S_GetAccountsPolicyParam(3), -1);
  EXPECT_EQ(GEN_CONF_S_GetAccountsPolicyParam(0), 3);
  // A value that would break the file's lines is refused, record and file unchanged.
  const std::string before = File();
  // Written as it is, this value would end the Cifs Domain line and add a [Debug] section with a
  // key of its own.
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileCifsDomain("EVIL\n[Debug]\nCatch Exception Enabled\t=\t0"), 0);
  EXPECT_STREQ(GEN_CONF_S_GetCifsDomain(), "DOMAIN");
  EXPECT_EQ(File(), before);
  // Everything set reads back after a restart.
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(GEN_CONF_S_GetRepositoryAlertPercentage(), 91);
  EXPECT_STREQ(GEN_CONF_S_GetSearchDatabaseLocation(), "/srv/search");
  EXPECT_STREQ(GEN_CONF_S_GetCifsDomain(), "DOMAIN");
}

TEST_F(GeneralConfTest, TraceEnableIsStoredAndWrittenAsZeroOrOne) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // The first argument picks the log, 0 for the event log and 1 for the customer log; then come
  // level and enable. An enable of 2 is stored and written as 1, and so is the 7 further down.
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileTraceLevel(0, 5, 2), 1);
  EXPECT_EQ(C().flEventLogEnabled, 1);
  EXPECT_EQ(C().dwEventLogTraceLevel, 5);
  EXPECT_EQ(EVENT_LOG_iTraceLevel, 5);
  EXPECT_NE(File().find("Event Log Enabled\t=\t1\n"), std::string::npos);
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(C().flEventLogEnabled, 1);
  EXPECT_EQ(EVENT_LOG_flEnabled, 1u);
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileTraceLevel(1, 9, 0), 1);
  EXPECT_EQ(C().flCustomerLogEnable, 0);
  // The live switch follows the setter at once, without another read of the file.
  EXPECT_EQ(CLOG_flEnabled, 0u);
  EXPECT_EQ(C().dwCustomerLogTraceLevel, 9);
  EXPECT_NE(File().find("[Customer Log]\nCustomer Log Trace Level\t=\t9\nCustomer Log Enable\t=\t0\n"),
            std::string::npos);
  // These two calls also leave both logs enabled, since their switches outlast the test.
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileTraceLevel(0, 1, 1), 1);
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileTraceLevel(1, 1, 7), 1);
  EXPECT_EQ(C().flCustomerLogEnable, 1);
  EXPECT_EQ(CLOG_flEnabled, 1u);
  EVENT_LOG_iTraceLevel = 1;
}

TEST_F(GeneralConfTest, RepositoryKeysWriteOnlyChanges) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(GEN_CONF_S_SetTimeRepositorySanityFailed(1000), 1);
  EXPECT_EQ(GEN_CONF_S_SetTimeRepositorySanityFailed(2000), 1);  // the first time stays
  EXPECT_EQ(GEN_CONF_S_GetTimeRepositorySanityFailed(), 1000u);
  EXPECT_NE(File().find("Repository Sanity failure time\t=\t1000\n"), std::string::npos);
  // Zero is accepted although 2000 was not: it clears the stored time.
  EXPECT_EQ(GEN_CONF_S_SetTimeRepositorySanityFailed(0), 1);
  EXPECT_EQ(GEN_CONF_S_GetTimeRepositorySanityFailed(), 0u);
  EXPECT_NE(File().find("Repository Sanity failure time\t=\t0\n"), std::string::npos);
  EXPECT_EQ(GEN_CONF_S_SetUseRepositoryShareUser(0), 1);
  EXPECT_EQ(GEN_CONF_S_GetUseRepositoryShareUser(), 0);
  EXPECT_NE(File().find("Use Repository Share User\t=\t0\n"), std::string::npos);
  EXPECT_EQ(GEN_CONF_S_SetCatchExceptionFlag(0), 1);
  EXPECT_EQ(GEN_CONF_S_GetCatchExceptionFlag(), 0);
  INT expiration = 7, scheduling = 9;
  // A null pointer leaves its setting alone, so the default alert below keeps its value. The
  // fourth value is the one read back as the poll period.
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileDDLMInfo(&expiration, nullptr, nullptr, &scheduling, nullptr), 1);
  EXPECT_EQ(GEN_CONF_S_GetDDLMDefaultExpiration(), 7);
  EXPECT_EQ(GEN_CONF_S_GetDDLMPollPeriod(), 9);
  EXPECT_EQ(GEN_CONF_S_GetDDLMDefaultAlert(), 15552000);
}

TEST_F(GeneralConfTest, LongTermSettingsAndPasswords) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // 32 bytes is one more than the older 99-digit form could hold.
  const std::string password32(32, 'p');
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileLTParams("5", "\\\\srv\\share", "login.txt", "vault", "secret", "shareuser",
                                                password32.c_str(), "local", "pw", "type", "8080", "10.0.0.1",
                                                "Remote", "repo", 300, "a;b", 1),
            1);
  // The record keeps the password in plain form; only the file has it enciphered.
  EXPECT_STREQ(C().szVaultPassword, "secret");
  std::string text = File();
  EXPECT_EQ(text.find("secret"), std::string::npos);  // stored enciphered only
  EXPECT_NE(text.find("Vault user\t=\tvault\n"), std::string::npos);
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_STREQ(C().szVaultPassword, "secret");
  EXPECT_EQ(std::string(C().szSharePassword), password32);
  EXPECT_STREQ(C().szLocalPassword, "pw");
  EXPECT_STREQ(C().szVaultPort, "8080");
  EXPECT_STREQ(C().szAccessType, "Remote");
  EXPECT_EQ(C().dwLTScriptTimeOut, 300);
  EXPECT_EQ(C().dwUseVaultSafeList, 1);
  // A password of 40 bytes is kept whole; one of 41 is refused before
  // anything is written.
  const std::string password40(40, 'q');
  // The file uses three digits for a byte, so its 120 digits hold exactly 40 bytes.
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileLTParams("5", " ", " ", " ", password40.c_str(), " ", " ", " ", " ", " ", " ",
                                                " ", "Local", " ", 600, " ", 0),
            1);
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(std::string(C().szVaultPassword), password40);
  const std::string before = File();
  const std::string password41(41, 'p');
  // The refresh rate differs from the stored 5, so a call that wrote some values before refusing
  // the password would be noticed below.
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileLTParams("6", " ", " ", " ", password41.c_str(), " ", " ", " ", " ", " ", " ",
                                                " ", "Local", " ", 600, " ", 0),
            0);
  EXPECT_EQ(File(), before);
  EXPECT_STREQ(C().szRefreshRate, "5");
}

// Older files kept 33 of the enciphered bytes as 99 digits: such a value
// still reads back (for texts of up to 31 bytes, all that form could hold).
TEST_F(GeneralConfTest, OlderNinetyNineDigitPasswordsStillRead) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileLTParams("5", " ", " ", " ", "older-secret", " ", " ", " ", " ", " ", " ", " ",
                                                "Local", " ", 600, " ", 0),
            1);
  std::string text = File();
  const std::string key = "\nVault pwd\t=\t";
  size_t at = text.find(key);
  ASSERT_NE(at, std::string::npos);
  at += key.size();
  // Makes sure the value has the present form before it is cut down to the older one.
  ASSERT_EQ(text.find('\n', at) - at, 120u);
  // The first 99 digits are the first 33 of the 40 bytes, which is enough for this password of 12
  // characters.
  SetKey("Vault pwd", text.substr(at, 99));
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_STREQ(C().szVaultPassword, "older-secret");
}

TEST_F(GeneralConfTest, HeartBeatAndReportingTexts) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  char text[128] = "mail|a;b|30|3";
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileHeartBeatParams(text), 1);
  char out[128];
  GEN_CONF_S_GetHeartBeatParams(out, sizeof out);
  // The four fields come back in the same order, followed by a fifth that was not set here.
  EXPECT_STREQ(out, "mail|a;b|30|3|0");
  // The file's list holds them newest first, as the next start reads them.
  EXPECT_NE(File().find("Recipients\t@\n\tb\n\ta\n"), std::string::npos);
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  GEN_CONF_S_GetHeartBeatParams(out, sizeof out);
  // After the read the record has the order of the file, so a;b has become b;a.
  EXPECT_STREQ(out, "mail|b;a|30|3|0");
  // Empty numbers leave the earlier 30 and 3 in place. An empty recipient field clears the list:
  // the record shows the placeholder and the file loses its Recipients list.
  char none[64] = "smtp.example|||";
  ASSERT_EQ(GEN_CONF_S_SetAndWrite2FileHeartBeatParams(none), 1);
  GEN_CONF_S_GetHeartBeatParams(out, sizeof out);
  EXPECT_STREQ(out, "smtp.example|No recipients|30|3|0");
  EXPECT_EQ(File().find("Recipients\t@"), std::string::npos);
  // Two fields instead of four are refused.
  char bad[32] = "server only|a";
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileHeartBeatParams(bad), 0);
  // The line break would put a section heading into the file, so the whole text is refused.
  char injected[64] = "s|a\n[Debug]|30|3";
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileHeartBeatParams(injected), 0);

  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileReportingSettings("10.0.0.9|4000", 64), 1);
  GEN_CONF_S_GetReportingSettings(out, sizeof out);
  EXPECT_STREQ(out, "10.0.0.9|4000");
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileReportingSettings("no bar", 64), 0);
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileReportingSettings("abc|1", 3), 0);  // "|" beyond the first 2 bytes
  // Here the bar lies well within the given length; it is the address of 521 characters that is
  // too long.
  std::string longAddress = std::string(521, 'a') + "|1";
  EXPECT_EQ(GEN_CONF_S_SetAndWrite2FileReportingSettings(longAddress.c_str(), 1024), 0);
}

TEST_F(GeneralConfTest, ConcurrentSettersKeepTheFileWhole) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // Values of changing length move the file's tail on every write.
  auto run = [](int (*set)(INT), int seed) {
    // Even rounds write the seed times 1000, odd rounds the seed. The last round is 149, so the
    // final values are 7 and 9 whatever the order of the threads.
    for (int i = 0; i < 150; ++i) set(i % 2 ? seed : seed * 1000);
  };
  std::thread a(run, GEN_CONF_S_SetAndWrite2FileRepositoryAlertPercentage, 7);
  std::thread b(run, GEN_CONF_S_SetAndWrite2FileNumberOfCDPWindows, 9);
  std::thread c([] {
    // Zero clears the time so that the next round can store one again; round 149 leaves 0.
    for (int i = 0; i < 150; ++i) GEN_CONF_S_SetTimeRepositorySanityFailed(i % 2 ? 0 : 123456);
  });
  a.join();
  b.join();
  c.join();
  const std::string text = File();
  // The first three are the final values of the threads. No thread writes DM Size, so it shows
  // whether the other lines survived.
  for (const char* key : {"\nAlert repository percentage\t=\t7\n", "\nNumber of windows\t=\t9\n",
                          "\nRepository Sanity failure time\t=\t0\n", "\nDM Size\t=\t30000\n"}) {
    size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    // A second copy would mean that two writes had overlapped.
    EXPECT_EQ(text.find(key, at + 1), std::string::npos) << key;
  }
  EXPECT_EQ(text.find("DEADBEEF"), std::string::npos);
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // The read found nothing to add or repair in the file.
  EXPECT_EQ(File(), text);
}

TEST_F(GeneralConfTest, RecipientsListKeepsTheTenNewest) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // Opens the file that the read above has created. It is closed again before the next read.
  int h = CONF_S_OpenFile(path.c_str(), CONF_OPEN_EXISTING, 1);
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(CONF_S_WriteToList(h, "Heart Beat", "Recipients", ("r" + std::to_string(i)).c_str()), 1);
  CONF_S_CloseFile(h);
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_STREQ(C().szRecipients[0], "r12");
  // Twelve were added and ten are kept, newest first: index 9 holds r3, while r1 and r2 have
  // dropped out.
  EXPECT_STREQ(C().szRecipients[9], "r3");
}

}  // namespace

// A configuration file that is there but cannot be used (a folder, a file
// beyond 2 GB) fails the read of all settings instead of giving defaults.
TEST_F(GeneralConfTest, UnusableFileIsAnErrorNotDefaults) {
  // A folder at this path exists but cannot be read as a file, so it must not be taken for a
  // missing file that gets defaults.
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(GEN_CONF_S_GetAllParams(), 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  WriteWholeFile(path, "");
  // 3 << 30 is 3221225472, beyond the 2147483647 that a signed 32-bit offset can hold; the ll
  // suffix keeps the shift itself from overflowing.
  ASSERT_EQ(truncate(path.c_str(), 3ll << 30), 0);  // sparse: no disk used
  EXPECT_EQ(GEN_CONF_S_GetAllParams(), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3ll << 30) << "the file was changed";
}

TEST_F(GeneralConfTest, DirectoryKeysConfigureTheDirectoryServer) {
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  // Empty by default: the domain controller's address and an anonymous bind.
  EXPECT_STREQ(C().szDirectoryServer, "");
  EXPECT_STREQ(C().szDirectoryBindAccount, "");
  EXPECT_STREQ(C().szDirectoryBindPassword, "");
  // An empty server name counts as not configured.
  EXPECT_EQ(0, LDAP_S_IsConfigured());
  SetKey("Directory Server", "127.0.0.1:3890");
  SetKey("Directory Bind Account", "cn=reader,dc=example,dc=org");
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(1, LDAP_S_IsConfigured());
  EXPECT_EQ("127.0.0.1", LDAP_S_ConfiguredHost());
  SetKey("Directory Server", "ldaps://dir.example.org");
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ("dir.example.org", LDAP_S_ConfiguredHost());
  // Emptying the key and reading again switches the directory off, which also leaves no server
  // configured for later tests.
  SetKey("Directory Server", "");
  ASSERT_EQ(GEN_CONF_S_GetAllParams(), 1);
  EXPECT_EQ(0, LDAP_S_IsConfigured());
}
