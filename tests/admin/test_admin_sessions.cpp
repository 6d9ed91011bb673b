// Sessions of the administrative clients: change markers, the configuration
// session, idle cuts and the reuse of connection records.
#include "AdminFixture.h"
#include "manager/MGR.h"
#include "manager/MgrAdminLocks.h"

#include <gtest/gtest.h>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;

class Sessions : public AdminTest {};

TEST_F(Sessions, UpdateCategoryReachesEverySessionAndIsReadOnce) {
  qvpeer::GuiClient a, b;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  EXPECT_EQ(1, SetUpdateStatus(12, 1));
  AdminRecord r;
  ASSERT_TRUE(a.Command(0x514, &r));
  EXPECT_EQ("4096", r.s[2]);
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(a.Command(0x514, &r));
  EXPECT_EQ("0", r.s[2]);
  EXPECT_EQ(4096u, GetUpdateStatusMaskByIP(Loopback(), WirePort(b)));
  // Value 0 clears; SetUpdateStatusAll is the same for every session.
  SetUpdateStatusAll(3, 1);
  SetUpdateStatus(3, 0);
  EXPECT_EQ(0u, GetUpdateStatusMaskByIP(Loopback(), WirePort(b)));
}

TEST_F(Sessions, ChangedJobsAreWalkedInOrderAndClearTheFlag) {
  qvpeer::GuiClient a;
  ASSERT_TRUE(Connect(a));
  const DWORD ip = Loopback();
  const WORD port = WirePort(a);
  EXPECT_EQ(0, SetJobUpdatedBit(990000));
  EXPECT_EQ(0u, GetNextUpdatedJOB(ip, port, 0));
  EXPECT_EQ(1, SetJobUpdatedBit(989999));
  EXPECT_EQ(989999u, GetNextUpdatedJOB(ip, port, 989998));
  EXPECT_EQ(0u, GetNextUpdatedJOB(ip, port, 989999));
  SetJobUpdatedBit(5);
  SetJobUpdatedBit(7);
  EXPECT_EQ(5u, GetNextUpdatedJOB(ip, port, 0));
  EXPECT_EQ(7u, GetNextUpdatedJOB(ip, port, 5));
  EXPECT_EQ(0u, GetNextUpdatedJOB(ip, port, 7));
  UnderSessionLock([&] {
    JavaClientInfo* s = GetJavaClientInfo(ip, port, 0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(0u, s->flJobsChanged);
  });
  // The walk wraps: a job before the start is found after the end.
  SetJobUpdatedBit(3);
  EXPECT_EQ(3u, GetNextUpdatedJOB(ip, port, 500000));
}

TEST_F(Sessions, RepositoryCallbackStoresTheErrorForTheClients) {
  qvpeer::GuiClient a;
  ASSERT_TRUE(Connect(a));
  EXPECT_EQ(1, RepMgrCallback(107));
  EXPECT_EQ((1u << 5) | (1u << 3), GetUpdateStatusMaskByIP(Loopback(), WirePort(a)));
  User("conf", "pw-conf", 8);
  AdminRecord r;
  ASSERT_TRUE(Logon(a, "conf", "pw-conf", "", &r));
  ASSERT_TRUE(a.Command(0x519, &r));
  EXPECT_EQ("107", r.s[2]);
  EXPECT_EQ(1, r.integer);
  // A callback without an error marks the repository only.
  RepMgrCallback(0);
  EXPECT_EQ(1u << 3, GetUpdateStatusMaskByIP(Loopback(), WirePort(a)));
}

TEST_F(Sessions, WritingSessionWhileAnotherHoldsItLeavesTheLockFree) {
  qvpeer::GuiClient a, b;
  ASSERT_TRUE(Connect(a));
  ASSERT_TRUE(Connect(b));
  EXPECT_EQ(1, TakeConfSession(Loopback(), WirePort(a), 0));
  EXPECT_EQ(0, TakeConfSession(Loopback(), WirePort(b), 1));
  ASSERT_TRUE(M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore, 0));
  M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore);
  EXPECT_EQ(1, ReturnConfSession(Loopback(), WirePort(a)));
  EXPECT_EQ(1, TakeConfSession(Loopback(), WirePort(b), 1));
  EXPECT_FALSE(M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore, 0));
  EXPECT_EQ(1, ReturnConfSession(Loopback(), WirePort(b)));
  EXPECT_TRUE(M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore, 0));
  M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore);
}

TEST_F(Sessions, SilentClientIsCutAndItsSessionsAndLogonReleased) {
  KZ_AGENT_dwReceiveRoundMs = 40;
  User("conf", "pw-conf", 8);
  qvpeer::GuiClient a;
  ASSERT_TRUE(Connect(a));
  AdminRecord r;
  ASSERT_TRUE(Logon(a, "conf", "pw-conf", "", &r));
  ASSERT_EQ(1, r.integer);
  const WORD port = WirePort(a);
  ASSERT_EQ(1, TakeConfSession(Loopback(), port, 1));
  ASSERT_EQ(1, TakeHistorySession(Loopback(), port));
  // A client that polls stays.
  a.KeepAlive(200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  a.KeepAlive(0);
  ASSERT_NE(nullptr, GetJavaClientInfo(Loopback(), port, 1));
  // Then silence: 30 empty rounds.
  EXPECT_TRUE(a.WaitClosed(10000));
  EXPECT_TRUE(WaitFor([&] { return GetJavaClientInfo(Loopback(), port, 1) == nullptr; }, 5000));
  EXPECT_TRUE(M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore, 0));
  M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore);
  EXPECT_TRUE(M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, 0));
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  qvpeer::GuiClient b;
  ASSERT_TRUE(Connect(b));
  EXPECT_EQ(1, TakeConfSession(Loopback(), WirePort(b), 0));
  EXPECT_EQ(1, Lines("KZ_AGENT_Receive: Select Failed 0"));
}

TEST_F(Sessions, ConnectAndCloseCyclesLeaveTheNextClientServed) {
  for (int i = 0; i < 16; ++i) {
    qvpeer::GuiClient c;
    ASSERT_TRUE(Connect(c));
    c.Close();
  }
  qvpeer::GuiClient last;
  ASSERT_TRUE(Connect(last));
  AdminRecord r;
  ASSERT_TRUE(last.Command(0x1000, &r, "17th"));
  EXPECT_EQ("17th", r.s[0]);
}

TEST_F(Sessions, FailedThreadStartClosesThatClientOnly) {
  KZ_AGENT_dwFailThreadStarts = 1;
  qvpeer::GuiClient first;
  ASSERT_TRUE(first.Connect(port));
  EXPECT_TRUE(first.WaitClosed(5000));
  EXPECT_EQ(1, Lines("not created"));
  qvpeer::GuiClient next;
  ASSERT_TRUE(Connect(next));
  AdminRecord r;
  ASSERT_TRUE(next.Command(0x1000, &r));
  EXPECT_EQ(0x1000u, r.code);
}

}  // namespace
