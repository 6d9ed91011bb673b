// The restore, retention and run commands over the graphical link for
// logged-on clients: the permission check of a volume restore (a user with
// the agent's restore right, one without, the built-in logon), the
// uncertain snapshot and the text too long, the erasures and the cleanup
// refused to a "User" logon that may still list, and the changed jobs a
// client polls for. The jobs' views come from a reader of the test's own.
#include "AdminFixture.h"
#include "admin/KzCliJobControl.h"
#include "admin/KzCliRun.h"
#include "datamover/DmCleanup.h"
#include "jobs/JOB.h"
#include "jobs/ShellLogin.h"
#include "manager/MgrConfLists.h"
#include "security/UsersOps.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;
using qvpeer::Bytes;

// Two snapshots of host1's volume C: of policy 5: job 61 certain, job 62
// uncertain.
int Reader(DWORD id, int, JOB_BROWSE_INFO_def* i, int, int) {
  if (id != 61 && id != 62) return 0;
  const JOB_BROWSE_INFO_def mask = *i;
  i->dwJobID = id;
  i->dwType = 1;
  if (mask.dwSubType == 1) i->dwSubType = 1;
  if (mask.iPolicyID == 1) i->iPolicyID = 5;
  if (mask.dwVolumeID == 1) i->dwVolumeID = 0x1a2b;
  if (mask.szClassUserFriendlyName[0] == 1)
    snprintf(i->szClassUserFriendlyName, sizeof i->szClassUserFriendlyName, "Signature 1a2b on host1 VolLetter C:");
  if (mask.szBackupIntegrityLevel[0] == 1)
    snprintf(i->szBackupIntegrityLevel, sizeof i->szBackupIntegrityLevel, "%s", id == 62 ? "Uncertain" : "");
  return 1;
}

class RunRestores : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    KZCLI_pfnGetJOBBrowseInfo = Reader;
    DM_CLEANUP_flCleanupInitIsFinished = 1;
    if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_sActionItemsList.Flink) InitializeHeadList(&MGR_sActionItemsList);
    if (!MGR_sJobsList.Flink) InitializeHeadList(&MGR_sJobsList);
    if (!MGR_sClassesList.Flink) InitializeHeadList(&MGR_sClassesList);
    Restorer("keeper", "pw-keeper", "^All#");
    Restorer("stranger", "pw-stranger", "host9#");
    User("user", "pw-user", 0);
  }
  void TearDown() override {
    KZCLI_pfnGetJOBBrowseInfo = JOB_S_GetJOBBrowseInfoFromFileByID;
    AdminTest::TearDown();
  }
  // A user whose group may restore volumes of the listed agents.
  void Restorer(const char* name, const char* password, const char* agents) {
    const int id = USER_S_AddUsersGroup("", (std::string("group-") + name).c_str(), "");
    ASSERT_GE(id, 0);
    char section[USER_SECTION_NAME_SIZE];
    USER_MakeGroupSection(id, section, sizeof section);
    ASSERT_EQ(1, USER_S_UpdateGroupAgentsList(section, agents, USER_AGENTS_VOLUMES));
    const std::string data = std::string(name) + "@" + password;
    const int uid = USER_S_AddUser("", data.c_str(), static_cast<DWORD>(data.size()), "", id);
    ASSERT_GE(uid, 0);
    ASSERT_EQ(1, USER_S_UpdateGroupUsersList(section, (std::to_string(uid) + "#").c_str(), 0));
  }
  bool LoggedOn(qvpeer::GuiClient& c, const char* name, const char* password) {
    AdminRecord r;
    return Connect(c) && Logon(c, name, password, "", &r) && r.integer == 1;
  }
  static std::string Restore(int run, const std::string& computer = "host1") {
    return "RunId: " + std::to_string(run) + ", Signature: 0x2b3c, RestoreType: 0 | Computer: " + computer +
           " | Cont[0]";
  }
  static std::string Message(const AdminRecord& r) { return r.s[2].substr(0, 7); }
};

TEST_F(RunRestores, VolumeRestoreRefusals) {
  qvpeer::GuiClient keeper, stranger;
  ASSERT_TRUE(LoggedOn(keeper, "keeper", "pw-keeper"));
  ASSERT_TRUE(LoggedOn(stranger, "stranger", "pw-stranger"));
  struct Case {
    qvpeer::GuiClient* client;
    std::string s1, s3;
    const char* message;
  } cases[] = {
      {&keeper, Restore(62), "", "QVS7560"},
      {&keeper, Restore(61, std::string(90, 'n')), "", "QVS7105"},
      {&keeper, Restore(63), "", "QVS7101"},  // no such snapshot: nothing to check the right against
      {&stranger, Restore(61), "", "QVS7101"},
      {&keeper, "RunId: 61 to host1", "", "QVS7100"},
  };
  for (const Case& c : cases) {
    AdminRecord r;
    ASSERT_TRUE(c.client->Command(0x901, &r, c.s1, "", c.s3));
    EXPECT_EQ(0, r.integer) << c.s1;
    EXPECT_EQ(c.message, Message(r)) << c.s1 << " -> " << r.s[2];
    if (std::string(c.message) == "QVS7560") {
      EXPECT_EQ("7560", r.s[1]);
    }
  }
  // Told to ignore the inconsistency, the uncertain snapshot goes on to the
  // checks that follow.
  AdminRecord r;
  ASSERT_TRUE(keeper.Command(0x901, &r, Restore(62), "", KZCLI_IGNORE_INCONSISTENCY));
  EXPECT_NE("QVS7560", Message(r)) << r.s[2];
  EXPECT_NE("QVS7101", Message(r)) << r.s[2];
  EXPECT_EQ("QVS", r.s[2].substr(0, 3)) << r.s[2];
}

TEST_F(RunRestores, BuiltInLogonIsRefusedByThePermissionCheck) {
  JOB_S_SetShellLoginPassword("Bu1lt-in!");
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  qvpeer::GuiClient c;
  ASSERT_TRUE(LoggedOn(c, "admin", "Bu1lt-in!"));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x901, &r, Restore(61)));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("QVS7101", Message(r)) << r.s[2];
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
}

TEST_F(RunRestores, UserLogonListsButErasesNothing) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(LoggedOn(c, "user", "pw-user"));
  AdminRecord r;
  // The chain's status may be asked (policy 5 is unknown: free).
  ASSERT_TRUE(c.Command(0x524, &r, "Retension Command: 5, 61"));
  EXPECT_EQ(1, r.integer);
  Bytes data;
  const DWORD posted = JOB_dwRetentionPolicyMessagesCounter.load();
  ASSERT_TRUE(c.Command(0x524, &r, "Retension Command: 2, 61"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(posted, JOB_dwRetentionPolicyMessagesCounter.load());
  ASSERT_TRUE(c.Command(0x1322, &r, "", "", "", 1));
  EXPECT_EQ(0, r.integer);

  // The changed jobs it polls for: "$" then each job once.
  ASSERT_EQ(1, SetJobUpdatedBit(61));
  ASSERT_TRUE(c.DataCommand(0x508, &data));
  EXPECT_EQ("$61$", std::string(data.begin(), data.end()));
  ASSERT_TRUE(c.DataCommand(0x508, &data));
  EXPECT_EQ("$", std::string(data.begin(), data.end()));
}

}  // namespace
