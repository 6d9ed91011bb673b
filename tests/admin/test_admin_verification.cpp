// Verification from a graphical client, the verification thread running: a
// chain of a full and two incrementals made by hand on a folder location is
// signed through 0x1273, compared as valid by the next 0x1273 without
// further requests, and after one byte of the newest job's data changed,
// that job becomes invalid and the chain is marked for a repair snapshot;
// the chain lock is free after each walk.
#include "AdminFixture.h"
#include "admin/AdvancedSearch.h"
#include "foundation/Date.h"
#include "jobs/JobControl.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCyclic.h"
#include "service/State.h"
#include "verify/AutoVerify.h"
#include "verify/VerifyFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;
using verify_test::kPolicy;
using verify_test::kVolume;

// Milliseconds since the epoch. The value stands still until a test moves it, which lets
// VerifyChain compare recorded times for exact equality. It is atomic because the verification
// thread can read it through TestNow while the test thread adds to it.
std::atomic<LONGLONG> g_nowMs{1750000000000LL};
LONGLONG TestNow() { return g_nowMs.load(); }

// The folder-location helpers of the repository fixture.
struct Locations : repository_test::RepositoryTest {
  using RepositoryTest::AddFolder;
  using RepositoryTest::OnLocation;
};

// Each test starts with a chain of three jobs on one folder location, the job and verification
// services started, and a client logged on as a user added with rights value 0. Tests drive the
// walk through that client and read the results from the history database, the job folders and the
// chain state.
class AdminVerification : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    DATE_S_SetNowSource(TestNow);
    ASSERT_TRUE(repository_test::StartLocationStore(DataFolder()));
    ASSERT_EQ(1, JOB_LOCATION_LIST_S_Init());
    history.Open(DataFolder());
    ASSERT_EQ(1, TBLINDX_S_Init());
    // Created only when still null, because TearDown leaves these two semaphores in place and a
    // later test in the same process uses them again.
    if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    const std::string data = DataFolder();
    snprintf(szFilesPath, sizeof szFilesPath, "%s", data.c_str());
    snprintf(szMGRInprogress, sizeof szMGRInprogress, "%s/inprogress.txt", data.c_str());
    snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", data.c_str());
    MGR_S_ResetInstallTxt();
    location = Locations::AddFolder("D:\\repo");
    ASSERT_NE(0u, location);
    jobs_test::StartChainLockTable();
    MGR_bChainOperationRules[MGR_CHAIN_OPERATION_VERIFICATION] = MGR_CHAIN_OPERATION_ERASE;
    // Job 1 gets subtype 1, the full; jobs 2 and 3 get subtype 2, the incrementals. They must
    // exist before the job and verification services start below.
    for (DWORD id = 1; id <= 3; ++id) Snapshot(id, id == 1 ? 1 : 2);
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, AVER_S_Init());
    User("plain", "plain-pw", 0);
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, "plain", "plain-pw", "", &r));
    c.KeepAlive(1000);
  }
  // Undoes SetUp roughly backwards: verification stops before the jobs, and both before the
  // location store and the history they work on are closed. The real clock returns only after
  // that.
  void TearDown() override {
    c.KeepAlive(0);
    AVER_S_Stop();
    JOB_S_Stop();
    repository_test::StopLocationStore();
    history.Close();
    DATE_S_SetNowSource(nullptr);
    AdminTest::TearDown();
  }
  // The signature table is computed from the same string that is written as data, so every job
  // starts out consistent.
  void Snapshot(DWORD id, DWORD subType) {
    ASSERT_EQ(1, verify_test::RecordSnapshot(history, id, subType));
    ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(id, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
    const std::string folder = Folder(id);
    std::filesystem::create_directories(folder);
    const std::string data = verify_test::Blocks(id, 0, 2);
    WriteWholeFile(folder + "/MBLK0000.DAT", data);
    WriteWholeFile(folder + "/MBLK0000.SIG", verify_test::TableOf(id, 0, data));
  }
  std::string Folder(DWORD id) { return Locations::OnLocation(location, "JOB" + std::to_string(id)); }
  // An empty value converts to 0, so a job not yet verified never matches the time awaited.
  long Time(DWORD id) { return atol(history.Get(id, "Last Verification time").c_str()); }
  std::string Status(DWORD id) { return history.Get(id, "Verification status"); }
  // The list is searched under its semaphore, and the entry found is only compared with null,
  // never used after the release.
  static bool ChainFree() {
    M_SemaphoreTake(MGR_hChainOperationLockProtectionSemaphore);
    const bool free = MGR_FindChainInOperationLockList(kPolicy, kVolume) == nullptr;
    M_SemaphoreGive(MGR_hChainOperationLockProtectionSemaphore);
    return free;
  }
  // Asks for the chain of job 1 and waits until every job carries the time
  // and the chain lock is free again.
  void VerifyChain(long when) {
    AdminRecord r;
    ASSERT_TRUE(c.Command(0x1273, &r, "", "", "", 1));
    ASSERT_EQ(1, r.integer);
    // The time awaited must differ from that of the previous walk, or the old values would satisfy
    // this at once. Hence the tests move the clock between calls.
    ASSERT_TRUE(WaitFor([&] { return Time(1) == when && Time(2) == when && Time(3) == when && ChainFree(); }, 20000))
        << Time(1) << " " << Time(2) << " " << Time(3) << [] { std::string a; for (auto& l : TraceLines()) if (l.find("AVER") != std::string::npos) a += l + "\n"; return a; }();
  }
  std::string RepairMark() {
    char value[520] = {};
    STATE_S_GetChainStatus(kPolicy, kVolume, JOB_CHAINS_NEED_REPAIR_STATUS, value);
    return value;
  }
  // Seconds in local time: 1750000000000 ms with a zone offset of 3600 gives 1750003600.
  long LocalNow() { return static_cast<long>(g_nowMs / 1000 + DATE_ulLocalTimeZoneInSec.load()); }

  TestHistoryDb history;
  DWORD location = 0;
  qvpeer::GuiClient c;
};

TEST_F(AdminVerification, AChainIsSignedComparedAndMarkedForRepairFromTheClient) {
  VerifyChain(LocalNow());
  for (DWORD id = 1; id <= 3; ++id) {
    EXPECT_TRUE(std::filesystem::exists(Folder(id) + "/JOBSignatures.txt")) << id;
    EXPECT_EQ("1", Status(id)) << id;
  }
  g_nowMs += 10000;
  VerifyChain(LocalNow());
  for (DWORD id = 1; id <= 3; ++id) EXPECT_EQ("1", Status(id)) << id;
  EXPECT_EQ("", RepairMark());
  std::string newest = ReadWholeFile(Folder(3) + "/MBLK0000.DAT");
  // Flipping the lowest bit always changes the byte and keeps the file's length.
  newest[0] = static_cast<char>(newest[0] ^ 1);
  WriteWholeFile(Folder(3) + "/MBLK0000.DAT", newest);
  g_nowMs += 10000;
  VerifyChain(LocalNow());
  EXPECT_EQ("1", Status(1));
  EXPECT_EQ("1", Status(2));
  EXPECT_EQ("0", Status(3));
  EXPECT_EQ(JOB_NEEDS_REPAIR_VALUE, RepairMark());
}

}  // namespace

namespace {

// Asking from job 2 or from job 3 reaches the whole chain, older and newer jobs alike.
TEST_F(AdminVerification, TheIndexedSearchWalksTheChainOfAJob) {
  User("root", "root-pw", 8);
  qvpeer::GuiClient root;
  ASSERT_TRUE(Connect(root));
  AdminRecord r;
  ASSERT_TRUE(Logon(root, "root", "root-pw", "", &r));
  ASSERT_TRUE(root.Command(0x1253, &r, "", "", "", 2));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("1;2;3;", r.s[2]);
  // The list may already hold entries, so only the growth by three and the last three items are
  // checked.
  const size_t before = ADVANCED_SEARCH_S_GetDeindexedJobs().size();
  ASSERT_TRUE(root.Command(0x1256, &r, "", "", "", 3));
  EXPECT_EQ(1, r.integer);
  const std::vector<DWORD> after = ADVANCED_SEARCH_S_GetDeindexedJobs();
  ASSERT_EQ(before + 3, after.size());
  EXPECT_EQ((std::vector<DWORD>{1, 2, 3}), std::vector<DWORD>(after.end() - 3, after.end()));
  // A job without a chain.
  ASSERT_TRUE(root.Command(0x1253, &r, "", "", "", 77));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("", r.s[2]);
}

}  // namespace
