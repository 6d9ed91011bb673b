// The verification walk on the injected clock, its queue dispatched on the
// test's thread: the idle test, signing and comparing a chain to its end
// with the chain lock held meanwhile, the chain marked for repair when its
// newest job is invalid, a full snapshot clearing the chain-invalid mark,
// the forcing of every job, and a chain whose lock is refused taken later.
#include "VerifyFixture.h"
#include "foundation/Date.h"
#include "jobs/JobControl.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCyclic.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/State.h"
#include "verify/AutoVerify.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace verify_test;

std::atomic<LONGLONG> g_nowMs{1700000000000LL};
LONGLONG TestNow() { return g_nowMs.load(); }

class VerificationProcess : public VerifyTest {
 public:
  void SetUp() override {
    VerifyTest::SetUp();
    DATE_S_SetNowSource(TestNow);
    jobs_test::StartChainLockTable();
    MGR_bChainOperationRules[MGR_CHAIN_OPERATION_VERIFICATION] = MGR_CHAIN_OPERATION_ERASE;
    MGR_bChainOperationRules[MGR_CHAIN_OPERATION_ERASE] = 0xFF;
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, AVER_S_InitEx(0));
    jobs_test::StartCustomerLog();
  }
  void TearDown() override {
    jobs_test::StopCustomerLog();
    AVER_S_Stop();
    DATE_S_SetNowSource(nullptr);
    JobTest::TearDown();
  }
  // Jobs 1 to n of the chain (full where the list says so), then the index.
  void Chain(std::initializer_list<DWORD> subTypes, DWORD volume = kVolume, DWORD first = 1) {
    DWORD id = first;
    for (DWORD s : subTypes) Snapshot(id++, s, false, volume);
  }
  void Index() { ASSERT_EQ(1, JOB_S_Init()); }
  static int Run() { return AVER_S_RunQueuedMessages(); }
  static void Advance(int seconds) { g_nowMs += seconds * 1000LL; }
  std::string Status(DWORD id) { return Property(id, "Verification status"); }
  long Time(DWORD id) { return atol(Property(id, "Last Verification time").c_str()); }
  static bool ChainLocked(DWORD volume = kVolume) {
    M_SemaphoreTake(MGR_hChainOperationLockProtectionSemaphore);
    const bool held = MGR_FindChainInOperationLockList(kPolicy, volume) != nullptr;
    M_SemaphoreGive(MGR_hChainOperationLockProtectionSemaphore);
    return held;
  }
  std::string RepairMark(DWORD volume = kVolume) {
    char value[520] = {};
    STATE_S_GetChainStatus(kPolicy, volume, JOB_CHAINS_NEED_REPAIR_STATUS, value);
    return value;
  }
  // Every job of the chain signed at once by a verify-chain request.
  void SignAll(DWORD last) {
    ASSERT_EQ(1, AVER_S_ManualAddChainToVerificationProcess(1));
    Run();
    for (DWORD id = 1; id <= last; ++id) ASSERT_EQ("1", Status(id)) << id;
    for (DWORD id = 1; id <= last; ++id) ASSERT_GT(Time(id), 0) << id;
  }
};

TEST_F(VerificationProcess, ARequestOnABusySystemStopsAtTheIdleTest) {
  Chain({1, 2, 2});
  Index();
  JOB_RECORD_def* active = JobTest::Snapshot(40, JOB_STATE_RUNNING);
  Activate(active);
  ASSERT_EQ(1, AVER_S_ManualAddChainToVerificationProcess(1));
  EXPECT_EQ(2, Run());  // the request and the one continue it posted
  EXPECT_EQ(-1, Time(1));
  EXPECT_FALSE(ChainLocked());
  Release(active);
}

TEST_F(VerificationProcess, AnIdleSystemSignsTheChainAtOnceAndThenComparesIt) {
  Chain({1, 2, 2});
  Index();
  SignAll(3);
  for (DWORD id = 1; id <= 3; ++id) EXPECT_NE("", SignatureText(id)) << id;
  EXPECT_FALSE(ChainLocked());
  // A second request compares every job, valid, without further requests.
  Advance(5);
  const long signedAt = Time(3);
  ASSERT_EQ(1, AVER_S_ManualAddChainToVerificationProcess(2));
  Run();
  for (DWORD id = 1; id <= 3; ++id) {
    EXPECT_EQ("1", Status(id)) << id;
    EXPECT_EQ(signedAt + 5, Time(id)) << id;
  }
  EXPECT_FALSE(ChainLocked());
  EXPECT_EQ("", RepairMark());
}

TEST_F(VerificationProcess, AnInvalidNewestJobMarksTheChainForRepair) {
  Chain({1, 2, 2});
  Index();
  SignAll(3);
  Flip(location, 3, "MBLK0000.DAT", 100);
  Advance(5);
  ASSERT_EQ(1, AVER_S_ManualAddChainToVerificationProcess(1));
  Run();
  EXPECT_EQ("1", Status(1));
  EXPECT_EQ("1", Status(2));
  EXPECT_EQ("0", Status(3));
  EXPECT_EQ(JOB_NEEDS_REPAIR_VALUE, RepairMark());
  EXPECT_FALSE(ChainLocked());
  // The repair snapshot's completion reports the chain valid again.
  EXPECT_EQ(1, AVER_ReportChainAsValid(3));
  EXPECT_EQ(1, jobs_test::CustomerLogCount("1521"));
}

TEST_F(VerificationProcess, AFullSnapshotClearsTheChainInvalidMark) {
  Chain({1, 2, 1, 2});
  Index();
  SignAll(4);
  Flip(location, 1, "MBLK0000.DAT", 7);
  Advance(5);
  const long before = Time(2);
  ASSERT_EQ(1, AVER_S_ManualAddChainToVerificationProcess(1));
  Run();
  EXPECT_EQ("0", Status(1));
  // Job 2 is recorded invalid without a comparison (signature 0).
  EXPECT_EQ("0", Status(2));
  EXPECT_EQ("0x00000000", Property(2, "Verification signature"));
  EXPECT_EQ(before + 5, Time(2));
  // Job 3 is a full snapshot: it and the job after it are compared again.
  EXPECT_EQ("1", Status(3));
  EXPECT_EQ("1", Status(4));
  EXPECT_EQ("", RepairMark());
}

TEST_F(VerificationProcess, VerifyAllComparesEveryJobUnderTheIdleRules) {
  Chain({1, 2});
  Chain({1}, 0x2000, 3);
  Index();
  // While a job runs nothing happens.
  JOB_RECORD_def* active = JobTest::Snapshot(40, JOB_STATE_RUNNING);
  Activate(active);
  ASSERT_EQ(1, AVER_S_ReVerifyAllChainsNow());
  EXPECT_EQ(2, Run());
  EXPECT_EQ(-1, Time(1));
  Release(active);
  // Idle: every chain's jobs are signed, then compared at once though the
  // verification interval has not passed.
  ASSERT_EQ(1, AVER_S_ReVerifyAllChainsNow());
  Run();
  for (DWORD id = 1; id <= 3; ++id) ASSERT_GT(Time(id), 0) << id;
  Advance(30);
  const long signedAt = Time(1);
  ASSERT_EQ(1, AVER_S_ReVerifyAllChainsNow());
  Run();
  for (DWORD id = 1; id <= 3; ++id) {
    EXPECT_EQ(signedAt + 30, Time(id)) << id;
    EXPECT_EQ("1", Status(id)) << id;
  }
  EXPECT_FALSE(ChainLocked());
  EXPECT_FALSE(ChainLocked(0x2000));
}

TEST_F(VerificationProcess, AChainWhoseLockIsRefusedIsTakenLater) {
  Chain({1});
  Chain({1}, 0x2000, 2);
  Index();
  DWORD approval = 0;
  ASSERT_EQ(1, MGR_S_LockChainForOperation(kPolicy, kVolume, MGR_CHAIN_OPERATION_ERASE, &approval, nullptr));
  ASSERT_EQ(MGR_CHAIN_LOCK_GRANTED, approval);
  ASSERT_EQ(1, AVER_S_ReVerifyAllChainsNow());
  Run();
  EXPECT_EQ(-1, Time(1));
  EXPECT_GT(Time(2), 0);
  ASSERT_EQ(1, MGR_S_UnlockChainForOperation(kPolicy, kVolume, MGR_CHAIN_OPERATION_ERASE));
  ASSERT_EQ(1, AVER_S_ReVerifyAllChainsNow());
  Run();
  EXPECT_GT(Time(1), 0);
  EXPECT_FALSE(ChainLocked());
}

}  // namespace
