// Directory groups against a real directory server on loopback.
#include "security/AdGroups.h"

#include "fixtures/ldap/Slapd.h"
#include "platform/KernelObjects.h"
#include "platform/Ldap.h"
#include "security/Crypto.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"
#include "service/Migrate.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class AdGroups : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    if (!test_ldap::TestDirectory::Available()) GTEST_SKIP() << "slapd is not installed";
    std::string why;
    ASSERT_TRUE(directory.Start(root / "slapd", &why)) << why;
    LDAP_S_SetServer(directory.Uri().c_str(), "", "");
    LDAP_dwNetworkTimeoutMs = LDAP_DEFAULT_NETWORK_TIMEOUT_MS;
    LDAP_dwOperationTimeoutMs = LDAP_DEFAULT_OPERATION_TIMEOUT_MS;
    SECURITY_dwADGroupsWaitMs = SECURITY_AD_WAIT_MS;
    ASSERT_EQ(1, InitSecurityGR());
    ASSERT_EQ(1, setDomainCotrollerForResolution("127.0.0.1"));
  }
  void TearDown() override {
    LDAP_S_SetServer("", "", "");
    LoggingTest::TearDown();
  }

  int Check(const std::string& groups) {
    std::vector<char> text(groups.begin(), groups.end());
    text.push_back(0);
    return SECURITY_CreateADGroupsWithThread(text.data(), nullptr, SCREEN_BY_NONE);
  }

  test_ldap::TestDirectory directory;
};

TEST_F(AdGroups, MembershipThroughNestedGroupsAndItsAbsence) {
  ASSERT_EQ(1, setUserToFind("CORP", "alice"));
  EXPECT_EQ("01010101010101010101010101010101", g_wstrSIDtoFind);
  // alice is in nested, which is in admins.
  EXPECT_EQ(0, Check("CORP\\admins\tCORP\\backup\t"));
  EXPECT_EQ(1, checkInMap("alice", "corp"));
  // The dotted domain name names the same directory; bob is in backup only.
  ASSERT_EQ(1, setUserToFind("corp.example", "bob"));
  EXPECT_EQ(1, Check("CORP\\admins\t"));
  EXPECT_EQ(0, Check("CORP\\backup\t"));
}

TEST_F(AdGroups, ResultsOfGroupTexts) {
  ASSERT_EQ(1, setUserToFind("CORP", "alice"));
  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"\tCORP\\admins\t", 3},                // begins with a tab: no group
      {"admins\t", 3},                        // no domain: that walk fails
      {"CORP\\admins\tadmins\t", 2},          // found, another failed
      {"CORP\\loopA\t", 1},                   // a cycle of groups ends
      {"CORP\\broken\t", 3},                  // a member that does not exist
      {"OTHER\\admins\t", 3},                 // a domain the directory does not serve
      {"CORP\\nosuch\t", 3},                  // no such group
      {"CORP\\backup\tCORP\\loopB\t", 1},     // walked, not found
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, Check(c.text)) << c.text;
}

TEST_F(AdGroups, ScreeningPutsOnlyTheScreenedDomainIntoTheMap) {
  char text[] = "CORP\\admins\tOTHER\\admins\t";
  EXPECT_EQ(1, SECURITY_CreateADGroupsWithThread(text, "corp", SCREEN_BY_DOMAIN_AND_DONT_OPEN));
  EXPECT_EQ(1, checkInMap("admins", "CORP"));
  EXPECT_EQ(0, checkInMap("admins", "OTHER"));
  EXPECT_EQ(0, checkInMap(nullptr, "CORP"));
}

TEST_F(AdGroups, AnAccountNotFoundLeavesNoEarlierIdentity) {
  ASSERT_EQ(1, setUserToFind("CORP", "alice"));
  EXPECT_EQ(0, setUserToFind("CORP", "mallory"));
  EXPECT_TRUE(g_wstrSIDtoFind.empty());
  // The name is a value, never part of the filter: "al*ce" is no pattern.
  EXPECT_EQ(0, setUserToFind("CORP", "al*ce"));
  EXPECT_EQ(0, setUserToFind("CORP", "alice)(sAMAccountName=bob"));
  EXPECT_EQ(0, setUserToFind(nullptr, "alice"));
  // A walk without an identity finds nobody.
  EXPECT_EQ(1, Check("CORP\\admins\t"));
}

TEST_F(AdGroups, ObjectGroupsOfAnAccount) {
  std::vector<char> out(SECURITY_AD_GROUP_SLOTS * SECURITY_AD_GROUP_SLOT_SIZE);
  DWORD count = 0;
  ASSERT_EQ(1, SECURITY_GetObjectGroups("CORP", "alice", out.data(), &count));
  ASSERT_EQ(3u, count);
  EXPECT_STREQ("Domain Users", out.data());
  EXPECT_STREQ("admins", out.data() + SECURITY_AD_GROUP_SLOT_SIZE);
  EXPECT_STREQ("nested", out.data() + 2 * SECURITY_AD_GROUP_SLOT_SIZE);
  // carol's primary group is not in the directory.
  EXPECT_EQ(0, SECURITY_GetObjectGroups("CORP", "carol", out.data(), &count));
  EXPECT_TRUE(TraceHas("Not find the primary groups!"));
}

TEST_F(AdGroups, ADirectoryThatDoesNotAnswerEndsTheCheckWithinItsLimit) {
  ASSERT_EQ(1, setUserToFind("CORP", "alice"));
  test_ldap::SilentServer silent;
  LDAP_S_SetServer(silent.Uri().c_str(), nullptr, nullptr);
  SECURITY_dwADGroupsWaitMs = 1500;
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(3, Check("CORP\\admins\tCORP\\backup\t"));
  const ULONGLONG spent = GetTickCount64() - start;
  EXPECT_GE(spent, 1400u);
  EXPECT_LT(spent, 6000u);
  // The walks end at the same deadline the check waits for: each is either
  // abandoned while still running or has just given up; neither finds a group.
  EXPECT_TRUE(TraceHas("is still running") || TraceHas("return [THREAD_RET_FAILED]"));
  EXPECT_FALSE(TraceHas("return [THREAD_RET_FOUND]"));
  // The identity look-up is bounded by the check's deadline as well.
  SECURITY_ullADCheckDeadline = GetTickCount64() + 1000;
  EXPECT_EQ(0, setUserToFind("CORP", "alice"));
  EXPECT_LT(GetTickCount64() - start, 8000u);
  SECURITY_ullADCheckDeadline = 0;
}

}  // namespace

// The general configuration's directory keys name the directory that the
// group walk reaches.
TEST_F(AdGroups, TheGeneralConfigurationNamesTheDirectory) {
  LDAP_S_SetServer("", "", "");
  ASSERT_EQ(1, CONF_S_Init());
  ASSERT_EQ(1, CRYPTO_S_Init());
  MIGRATE_flAllFilesWereMigrated = 1;
  const std::string path = root / "quelm_conf.txt";
  snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s", path.c_str());
  ASSERT_EQ(1, GEN_CONF_S_GetAllParams());
  std::string text = ReadWholeFile(path);
  const std::string key = "\nDirectory Server\t=\t\n";
  const size_t at = text.find(key);
  ASSERT_NE(std::string::npos, at) << text;
  text.replace(at, key.size(), "\nDirectory Server\t=\t" + directory.Uri() + "\n");
  WriteWholeFile(path, text);
  ASSERT_EQ(1, GEN_CONF_S_GetAllParams());
  szGeneralConfQuelmConf[0] = 0;
  ASSERT_EQ(1, LDAP_S_IsConfigured());
  ASSERT_EQ(1, setUserToFind("CORP", "alice"));
  EXPECT_EQ(0, Check("CORP\\admins\t"));
  EXPECT_EQ(1, checkInMap("alice", "corp"));
}
