// Chain operation locks: the rule table the manager's start-up fills, the
// lock file shared with the mount tool for erase, relocation, verification
// and the cleanup's data stage, and the start-up row that prepares that file.
#include "ManagerFixture.h"
#include "common/HistoryDb.h"
#include "common/MountTool.h"
#include "foundation/DebugSemaphore.h"
#include "service/WinUtilsSync.h"
#include "manager/MgrChainLocks.h"
#include "platform/Process.h"
#include "repository/ReplibSync.h"

#include <string>
#include <vector>

namespace {

// The operations a chain holds now (0 when it has no entry).
BYTE Held(DWORD dwPolicy, DWORD dwVolume) {
  M_SemaphoreTake(MGR_hChainOperationLockProtectionSemaphore);
  MGR_CHAIN_OPERATION_LOCK* e = MGR_FindChainInOperationLockList(dwPolicy, dwVolume);
  BYTE b = e ? e->bOperations : 0;
  M_SemaphoreGive(MGR_hChainOperationLockProtectionSemaphore);
  return b;
}

class ChainLocks : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    group = UseMountToolGroup(root.Path());
    if (group.empty()) GTEST_SKIP() << "no group on this machine to stand for the mount tool's";
    folder = root / "ProgramData/Corvat/QRM/Quorvane/QuorvaneSync";
    ASSERT_EQ(0, system(("mkdir -p '" + folder + "'").c_str()));
    lockFile = folder + "/" WIN_UTILS_SYNC_FILE_NAME;
    snprintf(szSyncFile, sizeof szSyncFile, "%s", folder.c_str());
    ASSERT_EQ(1, REPLIB_MGR_S_InitPrcessesSynchronization(szSyncFile));
    ASSERT_EQ(lockFile, szSyncFile);
    baseCount = MGR_dwNumberOfElementsInChainOperationLockingList;
  }
  void TearDown() override {
    // Every chain a test locked is released, so the suite's table is empty again.
    for (DWORD chain : touched)
      for (DWORD bit = 1; bit < 256; bit <<= 1)
        if (Held(kPolicy, chain) & bit) MGR_S_UnlockChainForOperation(kPolicy, chain, bit);
    EXPECT_EQ(baseCount, MGR_dwNumberOfElementsInChainOperationLockingList);
    ManagerTest::TearDown();
  }
  // Locks and gives the approval (-1 when the call failed).
  int Lock(DWORD dwVolume, DWORD dwOperation, char* pszHolder = nullptr) {
    touched.push_back(dwVolume);
    DWORD approval = 99;
    if (!MGR_S_LockChainForOperation(kPolicy, dwVolume, dwOperation, &approval, pszHolder)) return -1;
    return static_cast<int>(approval);
  }
  // Whether the server's list in the lock file names the chain.
  bool InLockFile(DWORD dwVolume) {
    char key[24];
    snprintf(key, sizeof key, "%08x%08x", kPolicy, dwVolume);
    return ReadWholeFile(lockFile).find(key) != std::string::npos;
  }
  int MountTool(const std::vector<std::string>& args) {
    WriteWholeFile(root / "mount_tool.sh", kMountTool);
    std::vector<std::string> argv = {"/bin/sh", root / "mount_tool.sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    HANDLE h = PROC_S_Spawn(argv, nullptr, nullptr, nullptr, true, nullptr);
    if (!h) return -1;
    WaitForSingleObject(h, 30000);
    DWORD code = 99;
    GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return static_cast<int>(code);
  }

  static constexpr DWORD kPolicy = 0x12;
  std::string group, folder, lockFile;
  std::vector<DWORD> touched;
  DWORD baseCount = 0;
};

// One step of a case: lock (or unlock) an operation and what it answers.
struct Step {
  bool bLock;
  DWORD dwOperation;
  int iExpected;  // the approval of a lock, the result of an unlock
};

struct Case {
  const char* pszName;
  std::vector<Step> steps;
  BYTE bHeldAtEnd;
};

TEST_F(ChainLocks, TheRuleTableDecidesEachRequest) {
  const std::vector<Case> cases = {
      {"recovery excludes cleanup until released", {{true, 64, 1}, {true, 128, 0}, {false, 64, 1}, {true, 128, 1}}, 128},
      {"a held operation answers 2", {{true, 1, 1}, {true, 1, 2}}, 1},
      {"erase is refused under recovery", {{true, 64, 1}, {true, 1, 0}}, 64},
      {"recovery is granted under erase", {{true, 1, 1}, {true, 64, 1}}, 65},
      {"the data stage only inside its cleanup", {{true, 32, 1}, {true, 128, 1}, {true, 16, 0}, {true, 8, 0}}, 160},
      {"the data stage is refused under verification", {{true, 16, 1}, {true, 32, 0}, {true, 2, 0}, {true, 4, 0}}, 16},
      {"a bit not held is not released", {{true, 128, 1}, {false, 1, 0}, {false, 128, 1}, {false, 128, 0}}, 0},
  };
  DWORD volume = 0x100;
  for (const Case& c : cases) {
    ++volume;
    for (const Step& s : c.steps) {
      int got = s.bLock ? Lock(volume, s.dwOperation) : MGR_S_UnlockChainForOperation(kPolicy, volume, s.dwOperation);
      EXPECT_EQ(s.iExpected, got) << c.pszName << ": " << (s.bLock ? "lock " : "unlock ") << s.dwOperation;
    }
    EXPECT_EQ(c.bHeldAtEnd, Held(kPolicy, volume)) << c.pszName;
  }
  // The last released bit removes the entry; a chain without one unlocks nothing.
  EXPECT_EQ(nullptr, MGR_FindChainInOperationLockList(kPolicy, 0x107));
  EXPECT_EQ(0, MGR_S_UnlockChainForOperation(kPolicy, 0x999, 1));
  // A null approval and a request that is not one operation bit.
  EXPECT_EQ(0, MGR_S_LockChainForOperation(kPolicy, 0x200, 1, nullptr, nullptr));
  EXPECT_EQ(0, Lock(0x200, 3));
  EXPECT_EQ(0, Lock(0x200, 0));
  EXPECT_EQ(0, Held(kPolicy, 0x200));
}

TEST_F(ChainLocks, TheLockFileHoldsTheChainWhileAnExternalOperationIsHeld) {
  ASSERT_EQ(1, Lock(0x300, 128));
  EXPECT_FALSE(InLockFile(0x300));  // the cleanup as a whole stays out of the file
  ASSERT_EQ(1, Lock(0x300, 32));
  EXPECT_TRUE(InLockFile(0x300));
  EXPECT_EQ(1, MGR_S_UnlockChainForOperation(kPolicy, 0x300, 32));
  EXPECT_FALSE(InLockFile(0x300));
  EXPECT_EQ(128, Held(kPolicy, 0x300));

  // Two external bits: the file keeps the chain until the last one goes.
  ASSERT_EQ(1, Lock(0x301, 1));
  ASSERT_EQ(1, Lock(0x301, 64));
  ASSERT_EQ(0, Lock(0x301, 16));
  EXPECT_TRUE(InLockFile(0x301));
  EXPECT_EQ(1, MGR_S_UnlockChainForOperation(kPolicy, 0x301, 64));
  EXPECT_TRUE(InLockFile(0x301));
  EXPECT_EQ(1, MGR_S_UnlockChainForOperation(kPolicy, 0x301, 1));
  EXPECT_FALSE(InLockFile(0x301));
}

TEST_F(ChainLocks, AChainTheMountToolHoldsIsRefusedAndLeavesNoEntry) {
  char key[40];
  snprintf(key, sizeof key, "mounthost_%08x%08x", kPolicy, 0x400u);
  ASSERT_EQ(0, MountTool({"add", lockFile, key}));
  const DWORD before = MGR_dwNumberOfElementsInChainOperationLockingList;

  char holder[WIN_UTILS_SYNC_HOLDER_SIZE] = "stale";
  EXPECT_EQ(0, Lock(0x400, 32, holder));
  EXPECT_STREQ("mounthost", holder);
  EXPECT_EQ(nullptr, MGR_FindChainInOperationLockList(kPolicy, 0x400));
  EXPECT_EQ(before, MGR_dwNumberOfElementsInChainOperationLockingList);
  // Operations that stay out of the file are not the mount tool's concern;
  // with the cleanup held, the data stage is still refused and the cleanup stays.
  EXPECT_EQ(1, Lock(0x400, 128));
  EXPECT_EQ(0, Lock(0x400, 32));
  EXPECT_EQ(128, Held(kPolicy, 0x400));
}

TEST_F(ChainLocks, AfterStartUpTheLockFileExistsAndAnEraseIsGranted) {
  // SetUp ran the start-up's preparation on the synchronisation folder.
  EXPECT_TRUE(FileExists(lockFile));
  EXPECT_EQ(1, Lock(0x500, 1));
  EXPECT_TRUE(InLockFile(0x500));
  // The next start clears the server's former list.
  snprintf(szSyncFile, sizeof szSyncFile, "%s", folder.c_str());
  ASSERT_EQ(1, REPLIB_MGR_S_InitPrcessesSynchronization(szSyncFile));
  EXPECT_FALSE(InLockFile(0x500));
  // An empty folder text prepares nothing.
  char empty[WIN_UTILS_SYNC_PATH_SIZE] = "";
  EXPECT_EQ(0, REPLIB_MGR_S_InitPrcessesSynchronization(empty));
  EXPECT_STREQ("", empty);
}

TEST_F(ChainLocks, AJobsChainIsLockedThroughItsHistoryRecord) {
  TestHistoryDb history;
  history.Open(root.Path());
  ASSERT_EQ(1, history.Record(9, {{"Type", "1"}, {"MGR Action Item ID", std::to_string(kPolicy)}, {"Volume ID", "600"}}));
  touched.push_back(0x600);
  DWORD approval = 99;
  ASSERT_EQ(1, MGR_S_LockChainForOperationByJobID(9, 128, &approval, nullptr));
  EXPECT_EQ(1u, approval);
  EXPECT_EQ(128, Held(kPolicy, 0x600));
  EXPECT_EQ(1, MGR_S_UnlockChainForOperationByJobID(9, 128));
  EXPECT_EQ(0, Held(kPolicy, 0x600));
  // A job the files do not know locks nothing.
  EXPECT_EQ(0, MGR_S_LockChainForOperationByJobID(77, 128, &approval, nullptr));
  EXPECT_EQ(0, MGR_S_UnlockChainForOperationByJobID(77, 128));
}

}  // namespace
