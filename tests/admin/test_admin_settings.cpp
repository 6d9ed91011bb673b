// The server settings and general settings commands through the
// administrative test client, and the small text helpers of the commands.
#include "AdminFixture.h"
#include "admin/KzCliConf.h"
#include "admin/KzCliText.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrPolicyScripts.h"
#include "manager/MGR.h"
#include "service/GeneralConf.h"
#include "volumes/FS.h"
#include "service/Init.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"

#include "service/WinUtilsCards.h"
#include "platform/mlWin.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

class Settings : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    // The start-up reads (and so writes) the general configuration first.
    UnderCommandsLock([] { GEN_CONF_S_GetAllParams(); });
    User("conf", "pw-conf", 8);
    User("viewer", "pw-view", 0);
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, "conf", "pw-conf", "", &r));
    ASSERT_EQ(1, r.integer);
    Mask();
  }
  int Cmd(uint32_t code, const std::string& s1 = "", int32_t integer = 0, AdminRecord* out = nullptr,
          const std::string& s2 = "", const std::string& s3 = "") {
    AdminRecord r;
    if (!c.Command(code, &r, s1, s2, s3, integer)) return -1000;
    if (out) *out = r;
    return r.integer;
  }
  // The update mask, read (and so cleared).
  int Mask() {
    AdminRecord r;
    if (!c.Command(0x514, &r)) return -1;
    return atoi(r.s[2].c_str());
  }
  qvpeer::GuiClient c;
};

TEST_F(Settings, GetterSetterPairsScaleStoreAndMarkCategoryEight) {
  EXPECT_EQ(1, Cmd(0x1010, "", 5));
  // The executor changes the record under the commands lock.
  UnderCommandsLock([] { EXPECT_EQ(300, VOK_CONF_sStaticConfiguration.dwAutoReschedulingDelay); });
  EXPECT_EQ(1 << 8, Mask());
  EXPECT_EQ(5, Cmd(0x1009));
  // After a restart the value comes from quelm_conf.txt.
  UnderCommandsLock([] {
    VOK_CONF_sStaticConfiguration.dwAutoReschedulingDelay = 0;
    GEN_CONF_S_GetAllParams();
  });
  EXPECT_EQ(5, Cmd(0x1009));
  struct Pair {
    uint32_t get, set;
    int value;
  };
  for (const Pair& p : {Pair{0x1003, 0x1004, 86400}, Pair{0x1007, 0x1008, 4}, Pair{0x1011, 0x1012, 85},
                        Pair{0x1110, 0x1109, 5}, Pair{0x1130, 0x1131, 40}, Pair{0x1272, 0x1271, 12}}) {
    EXPECT_EQ(1, Cmd(p.set, "", p.value)) << std::hex << p.set;
    EXPECT_EQ(1 << 8, Mask()) << std::hex << p.set;
    EXPECT_EQ(p.value, Cmd(p.get)) << std::hex << p.get;
  }
  // 0x1999 restores the defaults of 0x1109 and 0x1131 through the setters.
  EXPECT_EQ(1, Cmd(0x1999, "", 0x1109));
  EXPECT_EQ(GEN_CONF_S_GetMaximumParallelFullsDefault(), Cmd(0x1110));
  EXPECT_EQ(1, Cmd(0x1999, "", 0x1131));
  EXPECT_EQ(GEN_CONF_S_GetDROptimizationPercentageDefault(), Cmd(0x1130));
  EXPECT_EQ(1 << 8, Mask());
  EXPECT_EQ(0, Cmd(0x1999, "", 0x1010));
  // A user without the configuration right reads but does not set.
  qvpeer::GuiClient v;
  ASSERT_TRUE(Connect(v));
  AdminRecord r;
  ASSERT_TRUE(Logon(v, "viewer", "pw-view", "", &r));
  ASSERT_TRUE(v.Command(0x1010, &r, "", "", "", 9));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(v.Command(0x1009, &r));
  EXPECT_EQ(5, r.integer);
}

TEST_F(Settings, TraceVersionFlagsTimeoutsAndDomain) {
  AdminRecord r;
  Cmd(0x526, "", 7, &r);
  EXPECT_EQ("-1,-1", r.s[2]);
  EXPECT_EQ(1, Cmd(0x527, "Type: 0, Enabled: 1, Level: 9", 0, &r));
  EXPECT_EQ(1, Cmd(0x526, "", 0, &r));
  EXPECT_EQ("1,9", r.s[2]);
  EXPECT_EQ(1, Cmd(0x1005, "", 0, &r));
  EXPECT_EQ("2.7", r.s[2]);
  EXPECT_EQ(1, Cmd(0x518, "", 0x5));
  EXPECT_EQ(1, Cmd(0x517, "", 0, &r));
  EXPECT_EQ("5", r.s[2]);
  EXPECT_EQ(1, Cmd(0x1107, "Quiesce:30,Activity:600"));
  EXPECT_EQ(1, Cmd(0x1108, "", 0, &r));
  EXPECT_EQ("Quiesce:30,Activity:600", r.s[2]);
  EXPECT_EQ(0, Cmd(0x1107, "Quiesce:x"));
  Mask();
  EXPECT_EQ(1, Cmd(0x1016, "BACKUPS"));
  EXPECT_EQ(1 << 8, Mask());
  EXPECT_EQ(1, Cmd(0x1017, "", 0, &r));
  EXPECT_EQ("BACKUPS", r.s[2]);
  EXPECT_EQ(1, Cmd(0x1290, "30;80;1000;60;5;"));
  EXPECT_EQ(1, Cmd(0x1291, "", 0, &r));
  EXPECT_EQ("30;80;1000;60;5;", r.s[2]);
  EXPECT_EQ(0, Cmd(0x1290, "30;80;"));
}

TEST_F(Settings, LongTermValuesHidePasswordsAndRefuseBadTexts) {
  const std::string good = "Vault|10.0.0.9|9000|2|vuser|vpw|1|a;b|suser|spw|luser|lpw|login.ini|rep|\\\\s\\p|15|3|";
  EXPECT_EQ(1, Cmd(0x1150, good));
  UnderCommandsLock([] {
    EXPECT_STREQ("vpw", VOK_CONF_sStaticConfiguration.szVaultPassword);
    EXPECT_EQ(180, VOK_CONF_sStaticConfiguration.dwLTScriptTimeOut);
  });
  AdminRecord r;
  EXPECT_EQ(1, Cmd(0x1151, "", 0, &r));
  EXPECT_EQ("Vault|10.0.0.9|9000|2|vuser|********|1|a;b|suser|********|luser|********|login.ini|rep|\\\\s\\p|15|3|",
            r.s[2]);
  // The masks sent back keep the stored passwords.
  EXPECT_EQ(1, Cmd(0x1150, r.s[2]));
  UnderCommandsLock([] {
    EXPECT_STREQ("vpw", VOK_CONF_sStaticConfiguration.szVaultPassword);
    EXPECT_STREQ("spw", VOK_CONF_sStaticConfiguration.szSharePassword);
    EXPECT_STREQ("lpw", VOK_CONF_sStaticConfiguration.szLocalPassword);
  });
  Mask();
  // Sixteen values, or a password over 40 bytes, write nothing.
  EXPECT_EQ(0, Cmd(0x1150, "Vault|10.0.0.9|9000|2|vuser|vpw|1|a;b|suser|spw|luser|lpw|login.ini|rep|s|15"));
  const std::string longPw = "Other|1|2|3|u|" + std::string(41, 'p') + "|0|l|s|spw|l|lpw|f|r|s|1|1|";
  EXPECT_EQ(0, Cmd(0x1150, longPw));
  EXPECT_EQ(0, Mask());
  UnderCommandsLock([] { EXPECT_STREQ("Vault", VOK_CONF_sStaticConfiguration.szAccessType); });
}

TEST_F(Settings, AccountPolicyVolumesAndNetworkSelectors) {
  AdminRecord r;
  EXPECT_EQ(1, Cmd(0x1061, "Retries:4,LockPeriod:30,PasswdExp:90"));
  EXPECT_EQ(1 << 8, Mask());
  EXPECT_EQ(1, Cmd(0x1060, "", 0, &r));
  EXPECT_EQ("Retries:4,LockPeriod:30,PasswdExp:90", r.s[2]);
  EXPECT_EQ(0, Cmd(0x1061, "Retries:4"));
  EXPECT_EQ(0, Mask());
  // Selector 25 answers 0 and leaves string 3 as it came.
  EXPECT_EQ(0, Cmd(0x1015, "25;-3", 0, &r, "", "keep"));
  EXPECT_EQ("keep", r.s[2]);
  if (Cmd(0x1015, "20;-3", 0, &r) == 1) {
    EXPECT_TRUE(r.s[2] == "1" || r.s[2] == "0");
  }
  // Without a repository the main network path is empty, the integer as sent.
  EXPECT_EQ(9, Cmd(0x1430, "", 9, &r));
  EXPECT_EQ("", r.s[2]);
  // The adapters offered for the CIFS server, as data: "%d;%s," each.
  qvpeer::SetDataReply(0x1050, true);
  qvpeer::AdminReply adapters;
  ASSERT_TRUE(c.Exchange(0x1050, &adapters));
  const std::string list(adapters.data.begin(), adapters.data.end());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(',', list.back());
  EXPECT_NE(std::string::npos, list.find("0;"));
  // No volume in the file-system layer's list.
  EXPECT_EQ(0, Cmd(0x502));
  EXPECT_EQ(0, Cmd(0x602, "", 0));
  // Two volumes in the list (the executor walks it under the commands lock
  // here, where the file-system layer is not started): the count and "%s,%x".
  FS_VOLUME_INFO_def first{}, second{};
  snprintf(first.szLogicalName, sizeof first.szLogicalName, "C: on agent-1");
  first.dwVolumeSignature = 0xabc;
  snprintf(second.szLogicalName, sizeof second.szLogicalName, "D: on agent-2");
  second.dwVolumeSignature = 0x1f;
  first.psNext = &second;
  FS_VOLUME_INFO_def* saved = nullptr;
  UnderCommandsLock([&] {
    saved = sHeadVolumeInfo;
    sHeadVolumeInfo = &first;
  });
  EXPECT_EQ(2, Cmd(0x502));
  EXPECT_EQ(1, Cmd(0x602, "", 1, &r));
  EXPECT_EQ("D: on agent-2,1f", r.s[2]);
  EXPECT_EQ(1, Cmd(0x602, "", 0, &r));
  EXPECT_EQ("C: on agent-1,abc", r.s[2]);
  EXPECT_EQ(0, Cmd(0x602, "", 2));
  EXPECT_EQ(0, Cmd(0x602, "", -1));
  UnderCommandsLock([&] { sHeadVolumeInfo = saved; });
}

TEST_F(Settings, PolicyScriptRunsOnlyForAKnownIdlePolicy) {
  UnderCommandsLock([] {
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  });
  MGR_ACTION_ITEM_def policy{};
  policy.iID = 77;
  policy.dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  snprintf(policy.szScriptParameters, sizeof policy.szScriptParameters, "kept");
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  InsertTailList(&MGR_sActionItemsList, &policy.sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(2, Cmd(0x1350, "78|0", 1));
  // A running policy: 4, and nothing is touched.
  EXPECT_EQ(4, Cmd(0x1350, "77|0", 1));
  // The policy is read and changed under the job-queues lock.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_STREQ("kept", policy.szScriptParameters);
  // An idle one whose slot holds no script: the run is tried, fails, and the
  // policy is idle again with its parameters cleared.
  policy.dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(1, Cmd(0x1350, "77|0", 1));
  EXPECT_TRUE(TraceHas("KZCLI_ExecuteScriptNow : Failed running script [1] on policy [77]"));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  EXPECT_EQ(static_cast<DWORD>(MGR_ACTION_ITEM_STATE_SCHEDUALED), policy.dwState);
  EXPECT_STREQ("", policy.szScriptParameters);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // The lock held elsewhere: 3 after the wait.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1350, &r, "77|0", "", "", 1, 10000));
  EXPECT_EQ(3, r.integer);
  RemoveEntryList(&policy.sLink);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

TEST_F(Settings, SetTimeMovesTheServersClockAndRestartsOnlyWhenAsked) {
  // The server's clock runs scaled, so a set moves its own "now", never the machine's.
  ASSERT_EQ(1, INI_S_SetClockScale(2));
  DATE_ulLocalTimeZoneInSec = 3600;
  AdminRecord r;
  flUserInitiatedResetStack = 0;
  MGR_flResetAppliance = 0;
  EXPECT_EQ(1, Cmd(0x1001, "Year 2031, Month 5, Day 17, Weekday 6, 13:45:10", 0, &r));
  const LONGLONG expected = 1936791910LL - 3600;  // 2031-05-17 13:45:10 local, one hour east of UTC
  EXPECT_NEAR(static_cast<double>(expected), static_cast<double>(DATE_S_GetNowInMilisecs() / 1000), 5);
  EXPECT_NEAR(static_cast<double>(expected), atof(r.s[2].c_str()), 5);
  EXPECT_EQ(0u, flUserInitiatedResetStack.load());
  EXPECT_EQ(1 << 8, Mask());
  // With 1 the server takes its self-restart road.
  EXPECT_EQ(1, Cmd(0x1001, "Year 2031, Month 5, Day 18, Weekday 0, 01:00:00", 1));
  EXPECT_EQ(1u, flUserInitiatedResetStack.load());
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
  flUserInitiatedResetStack = 0;
  MGR_flResetAppliance = 0;
  for (const char* bad : {"Year 2031, Month 4, Day 31, Weekday 0, 01:00:00", "Year 2031, Month 13, Day 1, Weekday 0, 1:0:0",
                          "Year 2031, Month 1, Day 1, Weekday 0, 24:00:00", "Year 1969, Month 1, Day 1, Weekday 0, 1:0:0",
                          "Year 2031"})
    EXPECT_EQ(0, Cmd(0x1001, bad, 0)) << bad;
  INI_S_SetClockScale(1);
  DATE_ulLocalTimeZoneInSec = 0;
}

TEST_F(Settings, IndicatorsAnswerBeforeALogonAsTheStatusDatagramDoes) {
  qvpeer::GuiClient anonymous;
  ASSERT_TRUE(Connect(anonymous));
  AdminRecord r;
  std::string datagram;
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSERT_TRUE(anonymous.Command(0x1090, &r));
    char text[COM_UDP_BUFFER_SIZE];
    DWORD n = 0;
    getBriskServerStatus(&n, text, sizeof text);
    datagram.assign(text, n);
    if (datagram == r.s[2]) break;  // else the second turned in between
  }
  EXPECT_EQ(datagram, r.s[2]);
  EXPECT_EQ(1, r.integer);
  // The version too; a setting is refused before a logon.
  ASSERT_TRUE(anonymous.Command(0x1005, &r));
  EXPECT_EQ("2.7", r.s[2]);
  ASSERT_TRUE(anonymous.Command(0x1010, &r, "", "", "", 5));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(anonymous.Command(0x1009, &r, "", "", "", 77));
  EXPECT_EQ(0, r.integer);
}

// The host name changes only inside a UTS namespace of the test's own, made
// before the server's threads start so that they share it.
class HostName : public Settings {
 protected:
  void SetUp() override {
    unshared = unshare(CLONE_NEWUTS) == 0;
    Settings::SetUp();
  }
  static void SetServerValue(const char* value, DWORD type, const std::string& data) {
    HKEY h = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SERVER_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                               nullptr, &h, &disposition));
    ASSERT_EQ(ERROR_SUCCESS, ml_RegSetValueEx(h, value, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                                              static_cast<DWORD>(data.size())));
    ml_RegCloseKey(h);
  }
  static std::string Host() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
  }
  bool unshared = false;
};

TEST_F(HostName, RenamesOnlyWhenTheServerManagesTheHostName) {
  if (!unshared) GTEST_SKIP() << "no UTS namespace for this process";
  const std::string before = Host();
  const std::string file = Folder() + "/hostname";
  EXPECT_EQ(0, Cmd(0x1014, "qv-renamed", 0, nullptr, "21;-3"));
  EXPECT_EQ(before, Host());
  SetServerValue(WIN_UTILS_HOST_NAME_FILE_VALUE, REG_SZ, file + std::string(1, '\0'));
  const DWORD one = 1;
  SetServerValue(WIN_UTILS_MANAGE_HOST_NAME_VALUE, REG_DWORD, std::string(reinterpret_cast<const char*>(&one), 4));
  EXPECT_EQ(1, Cmd(0x1014, "qv-renamed", 0, nullptr, "21;-3"));
  EXPECT_EQ("qv-renamed", Host());
  std::ifstream f(file);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ("qv-renamed", line);
  EXPECT_EQ(0, Cmd(0x1014, "bad name!", 0, nullptr, "21;-3"));
  EXPECT_EQ("qv-renamed", Host());
  AdminRecord r;
  EXPECT_EQ(1, Cmd(0x1015, "21;-3", 0, &r));
  EXPECT_EQ("qv-renamed", r.s[2]);
  // A multi-parameter text: a domain holding ";" and a host name, each length-prefixed.
  EXPECT_EQ(1, Cmd(0x1014, "24 7 DOM;AIN;21 6 host-b", 0, nullptr, "23;-3"));
  EXPECT_EQ("host-b", Host());
  EXPECT_EQ(1, Cmd(0x1017, "", 0, &r));
  EXPECT_EQ("DOM;AIN", r.s[2]);
  EXPECT_EQ(0, Cmd(0x1014, "21 99 short", 0, nullptr, "23;-3"));
  EXPECT_EQ(1, Cmd(0x1014, "", 0, nullptr, "23;-3"));
  EXPECT_EQ(0u, flUserInitiatedResetStack.load());
}

TEST(KzCliText, LengthPrefixedNamesAndLowerCase) {
  char out[16];
  DWORD size = sizeof out;
  EXPECT_EQ(1, KZCLI_ExtractNameByLength("5 a;b c;rest", out, &size));
  EXPECT_STREQ("a;b c", out);
  EXPECT_EQ(5u, size);
  struct Bad {
    const char* text;
  };
  for (const char* text : {"5a;b c", "x 1", "16 0123456789abcdef", "9 short", "", " 1 a"}) {
    size = sizeof out;
    EXPECT_EQ(0, KZCLI_ExtractNameByLength(text, out, &size)) << text;
  }
  char text[] = "MiXeD Ä";
  EXPECT_EQ(1, tolowerStr(text));
  EXPECT_EQ(0, strncmp(text, "mixed ", 6));
}

TEST(KzCliText, ParsersOfTheSettingsTexts) {
  INT v[5];
  EXPECT_EQ(1, KZCLI_ParseDDLM("1;2;3;4;5;", v));
  EXPECT_EQ(0, KZCLI_ParseDDLM("1;2;3;4;5", v));
  EXPECT_EQ(1, KZCLI_ParseAccountsPolicy("Retries:1,LockPeriod:2,PasswdExp:3", v));
  EXPECT_EQ(0, KZCLI_ParseAccountsPolicy("Retries:1,LockPeriod:2", v));
  std::string lt[17];
  EXPECT_EQ(17, KZCLI_SplitLongTerm("a||c|d|e|f|1|h|i|j|k|l|m|n|o|p|3|", lt));
  EXPECT_EQ("", lt[1]);
  EXPECT_EQ("3", lt[16]);
  EXPECT_EQ(16, KZCLI_SplitLongTerm("a||c|d|e|f|1|h|i|j|k|l|m|n|o|p", lt));
  KZCLI_CHUNK_RANGE_def range;
  EXPECT_EQ(1, KZCLI_ParseChunkRange("File: a.txt From: 0 To: 10 ChunkLoc: 3 FileLoc: 3", &range));
  EXPECT_STREQ("a.txt", range.szFile);
  EXPECT_EQ(0, KZCLI_ParseChunkRange("File: a.txt From: 0 To: 10 ChunkLoc: 4 FileLoc: 3", &range));
  EXPECT_EQ(0, KZCLI_ParseChunkRange("File: a.txt From: 0", &range));
}

}  // namespace
