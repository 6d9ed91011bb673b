// The operation commands from a graphical client: repository-manager
// requests without a disk, the repository state before a logon, the resets
// and who may ask for them, the search results of a session that never
// searched, the bins of a disk without bins and the empty-history question.
#include "AdminFixture.h"
#include "admin/KzCliFamilies.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

class AdminOperations : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    User("root", "root-pw", 8);
    User("plain", "plain-pw", 0);
    MGR_flResetRepository = MGR_flResetConfigurationFile = MGR_flResetUsers = 0;
    MGR_flResetAppliance = 0;
  }
  void TearDown() override {
    MGR_flResetRepository = MGR_flResetConfigurationFile = MGR_flResetUsers = 0;
    MGR_flResetAppliance = 0;
    AdminTest::TearDown();
  }
  void LogOn(qvpeer::GuiClient& c, const char* name, const char* password, const char* kind) {
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, name, password, "", &r));
    ASSERT_EQ(kind, r.s[2]);
  }
  static bool Exists(const char* path) { return std::filesystem::exists(path); }
};

TEST_F(AdminOperations, RepositoryRequestsAndState) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  // The state runs before a logon; without the location list the sizes are
  // unknown.
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x903, &r));
  EXPECT_EQ("Storage busy", r.s[2]);
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(Logon(c, "root", "root-pw", "", &r));
  // Disk 0 posts nothing; another disk is handed to the (stopped) manager.
  ASSERT_TRUE(c.Command(0x902, &r, "ManageRep: Action=6, DiskID=0"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(0, Lines("KZCLI_COMMAND_TYPE_MANAGE_REPOSITORY: M_MSGQ"));
  ASSERT_TRUE(c.Command(0x902, &r, "ManageRep: Action=6, DiskID=1a2b"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(1, Lines("KZCLI_COMMAND_TYPE_MANAGE_REPOSITORY: M_MSGQ_GetMessage return NULL"));
  // A recovery onto a bin that does not exist is not posted either.
  ASSERT_TRUE(c.Command(0x902, &r, "ManageRep: Action=19, DiskID=1a2b", "BinLabel=B7 Type=1"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(1, Lines("KZCLI_COMMAND_TYPE_MANAGE_REPOSITORY: M_MSGQ_GetMessage return NULL"));
}

TEST_F(AdminOperations, ResetsNeedTheConfigurationRightAndDoOnlyWhatIsAsked) {
  qvpeer::GuiClient plain;
  LogOn(plain, "plain", "plain-pw", "User");
  AdminRecord r;
  ASSERT_TRUE(plain.Command(0x907, &r, "Reset: Rep=0, ResetApp=0, Conf=1, Users=0"));
  EXPECT_EQ(0, r.integer);
  EXPECT_FALSE(Exists(szKZCLIResetConfiguration));
  EXPECT_EQ(0u, MGR_flResetConfigurationFile.load());
  qvpeer::GuiClient root;
  LogOn(root, "root", "root-pw", "Config");
  ASSERT_TRUE(root.Command(0x907, &r, "Reset: Rep=0, ResetApp=0, Conf=1, Users=0"));
  EXPECT_EQ(1, r.integer);
  EXPECT_TRUE(Exists(szKZCLIResetConfiguration));
  EXPECT_FALSE(Exists(szKZCLIResetRepository));
  EXPECT_FALSE(Exists(szKZCLIResetUsers));
  EXPECT_EQ(1u, MGR_flResetConfigurationFile.load());
  EXPECT_EQ(0u, MGR_flResetRepository.load());
  EXPECT_EQ(0u, MGR_flResetUsers.load());
  EXPECT_EQ(0u, MGR_flResetAppliance.load());
}

TEST_F(AdminOperations, SearchBinsAndHistoryAnswersOfAnEmptyServer) {
  qvpeer::GuiClient c;
  LogOn(c, "plain", "plain-pw", "User");
  qvpeer::SetDataReply(0x1242, true);
  qvpeer::SetDataReply(0x1246, true);
  qvpeer::SetDataReply(0x1294, true);
  qvpeer::Bytes data;
  ASSERT_TRUE(c.DataCommand(0x1242, &data, "Start: 0 Length: 10"));
  EXPECT_EQ(qvpeer::Bytes{'$'}, data);
  ASSERT_TRUE(c.DataCommand(0x1246, &data, "Start: 0 Length: 10"));
  EXPECT_EQ(qvpeer::Bytes{'$'}, data);
  // An unknown disk is looked for again for five seconds.
  ASSERT_TRUE(c.DataCommand(0x1294, &data, "Disk1:1|Disk2:2", 0, 20000));
  EXPECT_EQ("err: Couldn't get disk infomation for disk 0x2", std::string(data.begin(), data.end()));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1241, &r));
  EXPECT_EQ(1, r.integer);  // a session that never searched has no hits
  EXPECT_EQ("0,0", r.s[2]);
  ASSERT_TRUE(c.Command(0x1299, &r));
  EXPECT_EQ(1, r.integer);
}

// The texts the operation commands parse.
TEST(AdminOperationTexts, Parsers) {
  DWORD action = 9, disk = 9;
  EXPECT_EQ(1, KZCLI_ParseManageRepository("ManageRep: Action=4, DiskID=1a2B", &action, &disk));
  EXPECT_EQ(4u, action);
  EXPECT_EQ(0x1a2bu, disk);
  EXPECT_EQ(0, KZCLI_ParseManageRepository("ManageRep: Action=4", &action, &disk));
  EXPECT_EQ(0u, disk);
  KZCLI_RESET_REQUEST_def reset;
  EXPECT_EQ(1, KZCLI_ParseResetRequest("Reset: Rep=1, ResetApp=0, Conf=0, Users=1", &reset));
  EXPECT_EQ(1u, reset.flRepository);
  EXPECT_EQ(1u, reset.flUsers);
  EXPECT_EQ(0u, reset.flConfiguration);
  EXPECT_EQ(0, KZCLI_ParseResetRequest("Reset: Rep=1", &reset));
  EXPECT_EQ(0u, reset.flRepository);
  char label[8];
  DWORD type = 0;
  EXPECT_EQ(1, KZCLI_ParseRecoveryBin("BinLabel=0 Type=2", label, sizeof label, &type));
  EXPECT_STREQ("0", label);
  EXPECT_EQ(2u, type);
  EXPECT_EQ(0, KZCLI_ParseRecoveryBin("BinLabel=toolongforit Type=2", label, sizeof label, &type));
  DWORD a = 0, b = 0;
  EXPECT_EQ(1, KZCLI_ParseBinsRequest("Disk1:a|Disk2:ff", &a, &b));
  EXPECT_EQ(0xffu, b);
}

}  // namespace
