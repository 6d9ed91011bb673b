// The repository manager's thread: its actions one at a time with their
// completions and long-operation states, the event callback, the storage
// notices and the restore targets' protection flags.
#include "RepositoryFixture.h"
#include "admin/KzCli.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmDiskRestore.h"
#include "manager/MGR.h"
#include "platform/FilterDriver.h"
#include "repository/RepLibUtils.h"
#include "repository/RepMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "service/Init.h"
#include "service/PerfMon.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace repository_test;

constexpr DWORD kWait = 20000;

class RepMgrTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    if (HasFatalFailure()) return;
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(VM_S_Init(), 1);
    ASSERT_EQ(FSWINDOWS_S_Init(), 1);
    ASSERT_EQ(DC_S_Init(), 1);
    ASSERT_EQ(FSInitialize(), 1);
    vmdb_build::Reset();
    ASSERT_EQ(1, REP_MGR_S_Init());
    MGR_flResetAppliance = 0;
    dwLastError = 0;
    started = true;
  }
  void TearDown() override {
    if (started) {
      REP_MGR_S_Stop();
      FS_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      vmdb_build::Reset();
      DM_CLEANUP_S_SetCleanupHappening(0);
      REP_MGR_flRunningClaim = 0;
      MGR_flResetAppliance = 0;
      while (MGR_UNMOUNT_DISK_VOLUMES* c = MGR_S_GetPendingDiskRestore(1)) {
        DWORD e, o;
        MGR_S_DiskRestoreContinue(c, &e, &o, 0);
      }
    }
    RepositoryTest::TearDown();
  }
  // Stops the watch of the machine's device events (other tests attach loop
  // devices) and waits until no rebuild of the volume database has happened
  // for half a second; the number of rebuilds so far.
  static DWORD QuietVolumeUpdates() {
    REP_MGR_StopNotifyThread();
    DWORD rebuilds = VM_dwRebuilds.load();
    for (int quiet = 0; quiet < 100;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const DWORD now = VM_dwRebuilds.load();
      quiet = now == rebuilds ? quiet + 1 : 0;
      rebuilds = now;
    }
    return rebuilds;
  }
  // Runs one action through the queue and returns its result.
  static int Run(REP_MGR_MESSAGE_def& m) {
    int r = -1000;
    EXPECT_EQ(1, REP_MGR_S_PostAndWait(&m, kWait, &r)) << "action " << m.dwAction;
    return r;
  }
  static int Run(DWORD action, DWORD subject) {
    REP_MGR_MESSAGE_def m;
    REP_MGR_S_InitMessage(&m, action, subject);
    return Run(m);
  }
  // An image disk n of the given size whose sector 0 carries the signature.
  void ImageDisk(DWORD n, DWORD signature, off_t bytes = 8 << 20) {
    mkdir((root / "disks").c_str(), 0755);
    const std::string path = root / ("disks/PHYSICALDRIVE" + std::to_string(n));
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, bytes));
    BYTE s[512] = {};
    memcpy(s + 440, &signature, 4);
    s[510] = 0x55;
    s[511] = 0xAA;
    ASSERT_EQ(512, pwrite(fd, s, 512, 0));
    close(fd);
  }
  // A volume of one partition on disk n, made while the volume database's
  // update lock is held: the disk manager's last rebuild may still be
  // writing its dump of the database.
  static VMDB_VOLUME* VolumeOn(DWORD n, DWORD signature) {
    const int suspended = VM_S_SuspendUpdate();
    VMDB_DISK* d = vmdb_build::Disk(n, signature);
    VMDB_VOLUME* v = vmdb_build::Volume(signature + 1, 2048);
    VMDB_COMPONENT* c = vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC);
    vmdb_build::Partition(c, d, 63, 2048);
    if (suspended) VM_S_ResumeUpdate();
    return v;
  }
  bool started = false;
};

// Actions that need no disk: the table's fixed answers.
TEST_F(RepMgrTest, FixedAnswersOfTheTable) {
  const struct {
    DWORD action;
    int result;
  } cases[] = {{REP_MGR_NOP, 0},
               {REP_MGR_NOT_AN_ACTION, -1},
               {21, -1},
               {REP_MGR_REBUILD_PRIMARY_REPOSITORY, 4},
               {REP_MGR_REBUILD_SECONDARY_REPOSITORY, 4},
               {REP_MGR_PERFORM_RECOVERY, 4},
               {REP_MGR_PERFORM_AVER_ON_PAIR, 4},
               {REP_MGR_VM_UPDATE, 0}};
  for (const auto& c : cases) EXPECT_EQ(c.result, Run(c.action, 0)) << "action " << c.action;
  // Subjects that are neither a known disk nor a location.
  for (DWORD a : {REP_MGR_ADD_NEW_FAT32, REP_MGR_MOVE, REP_MGR_CHKDSK, REP_MGR_SAFE_DELETE, REP_MGR_DISK_RESTORE})
    EXPECT_EQ(5, Run(a, 0x1234567)) << "action " << a;
  EXPECT_EQ(0u, REP_MGR_eCurrentLongOperationState.load());
}

// Actions run in the order posted, each with its own completion.
TEST_F(RepMgrTest, ActionsRunInOrderWithTheirCompletions) {
  static std::vector<std::pair<int, DWORD>> done;
  static std::mutex lock;
  done.clear();
  for (DWORD i = 0; i < 20; ++i) {
    REP_MGR_MESSAGE_def m;
    REP_MGR_S_InitMessage(&m, i % 2 ? REP_MGR_REBUILD_PRIMARY_REPOSITORY : REP_MGR_NOP, 0);
    m.pfnCompletion = [](int r, DWORD u) {
      std::lock_guard<std::mutex> g(lock);
      done.emplace_back(r, u);
    };
    m.dwUserData = i;
    ASSERT_NE(0, REP_MGR_S_PostMessage(&m));
  }
  int last = 0;
  ASSERT_EQ(1, REP_MGR_S_PostAndWait([] {
              static REP_MGR_MESSAGE_def m;
              REP_MGR_S_InitMessage(&m, REP_MGR_NOP, 0);
              return &m;
            }(), kWait, &last));
  std::lock_guard<std::mutex> g(lock);
  ASSERT_EQ(20u, done.size());
  for (DWORD i = 0; i < 20; ++i) {
    EXPECT_EQ(i, done[i].second);
    EXPECT_EQ(i % 2 ? 4 : 0, done[i].first);
  }
}

// A removal while a cleanup runs is refused with 40 and changes nothing.
TEST_F(RepMgrTest, RemovalDuringACleanupIsRefused) {
  const DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  DM_CLEANUP_S_SetCleanupHappening(1);
  EXPECT_EQ(40, Run(REP_MGR_SAFE_DELETE, id));
  EXPECT_EQ(40, Run(REP_MGR_SAFE_DELETE_MOVE_JOBS, id));
  EXPECT_NE(nullptr, Location(id));
  EXPECT_EQ(0u, REP_MGR_flIsRemoveRepositoryHappening.load());
  EXPECT_EQ(0u, REP_DB_GetLocationLongOperationState(Location(id)));
}

// Performance tests: agents' disks and any write test from disk 256 on give 23.
TEST_F(RepMgrTest, PerformanceTestsRefuseOtherDisks) {
  vmdb_build::Disk(10000, 0xA0000001);
  vmdb_build::Disk(300, 0xA0000002);
  vmdb_build::Disk(45000, 0xA0000003);
  EXPECT_EQ(23, Run(REP_MGR_READ_PERFORMANCE, 0xA0000001));
  EXPECT_EQ(23, Run(REP_MGR_WRITE_PERFORMANCE, 0xA0000001));
  EXPECT_EQ(23, Run(REP_MGR_WRITE_PERFORMANCE, 0xA0000002));
  EXPECT_EQ(23, Run(REP_MGR_READ_PERFORMANCE, 0xA0000003));  // slot 5256, past the cache's slots
  // A local disk that holds a volume: the disk cache refuses its write test.
  ImageDisk(1, 0xA0000004);
  VolumeOn(1, 0xA0000004);
  EXPECT_EQ(23, Run(REP_MGR_WRITE_PERFORMANCE, 0xA0000004));
  EXPECT_EQ(0u, DC_S_GetLongOperationState(1));
  EXPECT_EQ(0u, REP_MGR_eCurrentLongOperationState.load());
}

// The first location restarts the server once the list is saved.
TEST_F(RepMgrTest, TheFirstLocationRestartsTheServerAfterTheSave) {
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  std::filesystem::create_directories(Linux("D:\\first"));
  const DWORD saves = REPLIB_LISTMGR_dwSaveCount.load();
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, REP_MGR_ADD_REPOSITORY, 0);
  m.sLocation.dwLocationType = REPOSITORY_LOCATION_TYPE_FOLDER;
  m.sLocation.qwSizeLimit = 10ull << 30;
  snprintf(m.sLocation.szPath, sizeof m.sLocation.szPath, "D:\\first");
  snprintf(m.szNotes, sizeof m.szNotes, "first");
  const int r = Run(m);
  EXPECT_TRUE(r == 0 || r == 35) << r;
  EXPECT_GT(REPLIB_LISTMGR_dwSaveCount.load(), saves);
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
  EXPECT_EQ(0u, REPLIB_LISTMGR_flAddingNewRepositoryInProgress.load());
  EXPECT_NE(std::string::npos, ReadWholeFile(DataFolder() + "/Locations.ini").find("first"));
}

// A whole-disk restore: a first step that fails gives its code back and
// leaves no state; the second step's result follows the agents' unmount
// status and ends state 6; a failed check ends it with its code.
TEST_F(RepMgrTest, AWholeDiskRestoreKeepsItsStateUntilItEnds) {
  vmdb_build::Disk(1, 0xB0000001);
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, REP_MGR_DISK_RESTORE, 0xB0000001);
  snprintf(m.szRestoreText, sizeof m.szRestoreText, "restore 1 to b0000001");
  EXPECT_EQ(100, Run(m));  // no login
  EXPECT_EQ(0u, DC_S_GetLongOperationState(1));
  EXPECT_EQ(0u, MGR_S_PendingDiskRestores());
  const struct {
    DWORD unmount;
    int result;
  } cases[] = {{4, 109}, {2, 107}, {3, 107}, {0, 107}};
  for (const auto& c : cases) {
    DC_S_SetLongOperationState(1, 6);
    MGR_UNMOUNT_DISK_VOLUMES* ctx = MGR_S_NewUnmountRecord(0xB0000001, 1);
    ASSERT_NE(nullptr, ctx);
    EXPECT_EQ(ctx, MGR_S_GetPendingDiskRestore(1));
    ctx->dwUnmountStatus = c.unmount;
    REP_MGR_S_InitMessage(&m, REP_MGR_DISK_RESTORE_CONTINUE, 0);
    m.pvRestoreContext = ctx;
    EXPECT_EQ(c.result, Run(m)) << "unmount result " << int(c.unmount);
    EXPECT_EQ(0u, DC_S_GetLongOperationState(1));
    EXPECT_EQ(0u, MGR_S_PendingDiskRestores());
  }
  // The check failed: the error is the result, sent through RepMgrCallback.
  ASSERT_NE(0, REP_MGR_S_SendDiskRestoreCheckFailed(0xB0000001, 108));
  EXPECT_EQ(0, Run(REP_MGR_NOP, 0));  // after the posted one
  EXPECT_EQ(108u, dwLastError.load());
  EXPECT_EQ(0u, DC_S_GetLongOperationState(1));
  // The continuation through its posting operation.
  MGR_UNMOUNT_DISK_VOLUMES* ctx = MGR_S_NewUnmountRecord(0xB0000001, 1);
  ctx->dwUnmountStatus = 4;
  ASSERT_NE(0, REP_MGR_S_SendDiskRestoreContinue(ctx));
  EXPECT_EQ(0, Run(REP_MGR_NOP, 0));
  EXPECT_EQ(109u, dwLastError.load());
  // Snapshots mounted as disks are no restore targets.
  vmdb_build::Disk(40001, 0xB0000002);
  EXPECT_EQ(5, Run(REP_MGR_DISK_RESTORE, 0xB0000002));
}

// The repository library's events.
TEST_F(RepMgrTest, TheEventCallbackRestartsUnlessAClaimRuns) {
  REP_MGR_flRunningClaim = 1;
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESTART, 0);
  EXPECT_EQ(0u, MGR_flResetAppliance.load());
  REP_MGR_flRunningClaim = 0;
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESTART, 0);
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
  const DWORD saves = REPLIB_LISTMGR_dwSaveCount.load();
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_SAVE_LIST, 0);
  EXPECT_EQ(saves + 1, REPLIB_LISTMGR_dwSaveCount.load());
}

TEST_F(RepMgrTest, ResettingTheCachesWaitsForAnIdleSystem) {
  {
    RunningJob running;
    EXPECT_EQ(0, MGR_S_IsSystemInIdleState());
    EXPECT_EQ(15, Run(REP_MGR_RESET_FC, 0));
  }
  // A volume-database update in progress is not idle either.
  VM_flInUpdating = 1;
  EXPECT_EQ(0, MGR_S_IsSystemInIdleState());
  EXPECT_EQ(15, Run(REP_MGR_RESET_FC, 0));
  VM_flInUpdating = 0;
  EXPECT_EQ(1, MGR_S_IsSystemInIdleState());
  EXPECT_EQ(0, Run(REP_MGR_RESET_FC, 0));
}

// Kernel device events of the block subsystem, and what each asks.
TEST(RepMgrNotice, UeventsOfBlockDevices) {
  auto parse = [](const std::string& s) { return REPDispatcher_ParseUevent(s.data(), static_cast<DWORD>(s.size())); };
  using namespace std::string_literals;
  const struct {
    std::string data;
    DWORD kind;
  } cases[] = {
      {"add@/devices/virtual/block/loop0\0ACTION=add\0SUBSYSTEM=block\0DEVTYPE=disk\0"s, REP_MGR_DEVICE_ADD},
      {"remove@/x/sdb1\0ACTION=remove\0SUBSYSTEM=block\0DEVTYPE=partition\0"s, REP_MGR_DEVICE_REMOVE},
      {"change@/x/loop3\0ACTION=change\0DEVTYPE=disk\0SUBSYSTEM=block"s, REP_MGR_DEVICE_CHANGE},
      {"bind@/x/sdb\0ACTION=bind\0SUBSYSTEM=block\0DEVTYPE=disk\0"s, REP_MGR_DEVICE_OTHER},
      {"add@/x/eth0\0ACTION=add\0SUBSYSTEM=net\0DEVTYPE=disk\0"s, 0},
      {"add@/x/q\0ACTION=add\0SUBSYSTEM=block\0"s, 0},
      {"libudev\0ACTION=add\0SUBSYSTEM=block\0DEVTYPE=disk\0"s, 0},
      {"ACTION=add"s, 0},
      {"add@\0SUBSYSTEM=blockx\0DEVTYPE=disk"s, 0},
      {""s, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, parse(c.data)) << c.data;
}

TEST_F(RepMgrTest, ABlockDeviceEventAsksOneUpdateOfAllAgents) {
  // Events of the machine (other tests attach loop devices) must not count here.
  const DWORD rebuilds = QuietVolumeUpdates();
  const DWORD count = REPDispatcher_GetNotifyCount();
  EXPECT_EQ(0, REPDispatcher_NotifyStorageChange(REP_MGR_DEVICE_OTHER));
  GEN_flInitializationStageCompleted = 0;
  EXPECT_EQ(0, REPDispatcher_NotifyStorageChange(REP_MGR_DEVICE_ADD));
  GEN_flInitializationStageCompleted = 1;
  EXPECT_EQ(count, REPDispatcher_GetNotifyCount());
  EXPECT_EQ(1, REPDispatcher_NotifyStorageChange(REP_MGR_DEVICE_ADD));
  EXPECT_EQ(count + 1, REPDispatcher_GetNotifyCount());
  for (int i = 0; i < 2000 && VM_dwRebuilds.load() == rebuilds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rebuilds + 1, VM_dwRebuilds.load());
}

// A loop device attached on the machine: the kernel's event reaches
// "tSTORENOTIFY", which asks the update of all agents.
TEST_F(RepMgrTest, ALoopDeviceAttachedAsksAnUpdate) {
  if (geteuid() != 0 || std::system("command -v losetup >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "attaching a loop device needs root and losetup";
  const std::string image = root / "loop.img";
  WriteWholeFile(image, std::string(1 << 20, '\0'));
  const DWORD before = REPDispatcher_GetNotifyCount();
  bool seen = false;
  // The listener binds as its thread starts: an early attach may pass unseen.
  for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
    char device[64] = "";
    FILE* f = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r");
    if (!f || !fgets(device, sizeof device, f)) {
      if (f) pclose(f);
      GTEST_SKIP() << "no loop device could be attached";
    }
    pclose(f);
    device[strcspn(device, "\n")] = 0;
    for (int i = 0; i < 200 && REPDispatcher_GetNotifyCount() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = REPDispatcher_GetNotifyCount() > before;
    EXPECT_EQ(0, std::system(("losetup -d " + std::string(device)).c_str()));
  }
  EXPECT_TRUE(seen);
}

// Restore targets: own disks open with 5 and close with 0, repository disks
// keep 3, agents' disks are not opened.
TEST_F(RepMgrTest, RestoreTargetsAreOpenedThroughTheFilterFlags) {
  QuietVolumeUpdates();  // a rebuild would drop the volumes made by hand below
  ImageDisk(1, 0xC0000001);
  ImageDisk(2, 0xC0000002);
  VMDB_VOLUME* own = VolumeOn(1, 0xC0000001);
  VMDB_VOLUME* repository = VolumeOn(2, 0xC0000002);
  VMDB_VOLUME* agents = VolumeOn(10000, 0xC0000003);
  VMDB_VOLUME* missing = VolumeOn(3, 0xC0000004);  // no image behind disk 3
  HANDLE h = RepLib_Utils_S_OpenDisk(2, 1);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(1, PLAT_FILTER_SetDiskProtect(h, PLAT_FILTER_FLAGS_REPOSITORY));
  CloseHandle(h);

  EXPECT_EQ(1, REP_WIN_UTILS_S_OpenDiskForRestore(own));
  EXPECT_EQ(5u, PLAT_FILTER_GetFlagsOfSignature(0xC0000001));
  EXPECT_EQ(1, REP_WIN_UTILS_S_CloseDiskAfterRestore(own));
  EXPECT_EQ(0u, PLAT_FILTER_GetFlagsOfSignature(0xC0000001));

  EXPECT_EQ(1, REP_WIN_UTILS_S_OpenDiskForRestore(repository));
  EXPECT_EQ(3u, PLAT_FILTER_GetFlagsOfSignature(0xC0000002));
  EXPECT_EQ(1, REP_WIN_UTILS_S_CloseDiskAfterRestore(repository));
  EXPECT_EQ(3u, PLAT_FILTER_GetFlagsOfSignature(0xC0000002));

  EXPECT_EQ(1, REP_WIN_UTILS_S_OpenDiskForRestore(agents));
  EXPECT_EQ(1, REP_WIN_UTILS_S_CloseDiskAfterRestore(agents));
  EXPECT_EQ(0, REP_WIN_UTILS_S_OpenDiskForRestore(missing));
  EXPECT_EQ(0, REP_WIN_UTILS_S_CloseDiskAfterRestore(missing));
}

// Posting needs the running thread; a stopped manager refuses.
TEST_F(RepMgrTest, PostingAfterTheStopIsRefused) {
  REP_MGR_S_Stop();
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, REP_MGR_NOP, 0);
  EXPECT_EQ(0, REP_MGR_S_PostMessage(&m));
  int r = 0;
  EXPECT_EQ(0, REP_MGR_S_PostAndWait(&m, 100, &r));
  ASSERT_EQ(1, REP_MGR_S_Init());  // a second start takes its queue again
  EXPECT_EQ(0, Run(REP_MGR_NOP, 0));
}

}  // namespace
