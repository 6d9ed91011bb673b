// Whole-disk restores on the server: two FAT16 snapshots (the boot one's
// hidden sectors at its start) put back onto a blank image disk through the
// repository manager's actions 11 and 12 with the agent interface and the
// data mover running; and the first step's refusals.
#include "RestoreFixture.h"

#include "agents/AGI.h"
#include "agents/DAS.h"
#include "service/Versions.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include "datamover/DmCleanup.h"
#include "datamover/DmDiskRestore.h"
#include "admin/KzCli.h"
#include "repository/RepMgr.h"
#include "security/Security.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "foundation/Date.h"
#include "volumes/VMUpdate.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace datamover_test;

namespace {

std::mutex g_lock;
std::vector<DWORD> g_finished;  // restore jobs whose 0x101 arrived
std::atomic<int> g_result{-1};   // the request's answer

int Finished(DM_MESSAGE_def* m) {
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(m->dwJobID);
  return 1;
}
size_t FinishedCount() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_finished.size();
}

class DiskRestoreTest : public RestoreTest {
 public:
  void SetUp() override {
    RestoreTest::SetUp();
    // No scheduler here: the job manager's start would have it look at the
    // agents while this fixture is still starting their interface.
    MGR_S_Stop();
    if (!volumes) return;
    ASSERT_EQ(1, SECURITY_S_Init());
    // The agent interface without agents: the disk's agents are none.
    ASSERT_EQ(1, VERSION_S_Init());
    MGR_flConfigurationInitialized = 1;
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    ASSERT_EQ(1, AGI_S_Init());
    ASSERT_EQ(1, REP_MGR_S_Init());
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_finished.clear();
    }
    g_result = -1;
    started = true;
  }
  void TearDown() override {
    if (started) {
      REP_MGR_S_Stop();
      DM_S_Stop();
      while (MGR_UNMOUNT_DISK_VOLUMES* c = MGR_S_GetPendingDiskRestore(0)) {
        DWORD e, o;
        MGR_S_DiskRestoreContinue(c, &e, &o, 0);
      }
      DAS_S_Stop();
      AGI_S_Stop();
      SECURITY_S_Stop();
      DM_CLEANUP_S_SetCleanupHappening(0);
    }
    RestoreTest::TearDown();
  }
  // The history record's fields a whole-disk restore reads.
  void Snapshot(DWORD dwJob, const std::string& image, QWORD qwSectors) {
    RestoreTest::Snapshot(dwJob, image, qwSectors);
    ASSERT_EQ(1, history.Record(dwJob, {{"Volume MBR Type", "6"},
                                        {"MGR Action Item ID", "3"},
                                        {"Class user friendly name", "Signature 0x5005 on host7"}}));
  }
  // A blank image disk with an empty table; its signature.
  DWORD BlankDisk(QWORD qwSectors) {
    int status = -1;
    Run("truncate -s " + std::to_string(qwSectors * 512) + " " + Image() + " 2>&1", &status);
    Run("printf 'label: dos\\nlabel-id: 0x2a40cafe\\n' | sfdisk -q " + Image() + " 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(Rebuilt());
    VMDB_PHYSICAL_DISK* d = VMDB_GetPhysicalDiskByPhysicalID(0);
    return d ? d->dwDiskSignature : 0;
  }
  static void Done(int r, DWORD) { g_result = r; }
  // Action 11 through the repository manager.
  void Request(DWORD dwSignature, const std::string& text, SECURITY_SID_def* psLogin) {
    REP_MGR_MESSAGE_def m;
    REP_MGR_S_InitMessage(&m, REP_MGR_DISK_RESTORE, dwSignature);
    snprintf(m.szRestoreText, sizeof m.szRestoreText, "%s", text.c_str());
    m.psSecurityContext = psLogin;
    m.pfnCompletion = Done;
    ASSERT_EQ(1, REP_MGR_S_PostMessage(&m));
  }
  void StartDataMover() {
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
  }
  static std::string Hex(DWORD v) {
    char s[16];
    snprintf(s, sizeof s, "%x", static_cast<unsigned>(v));
    return s;
  }
  bool started = false;
};

// "restore 5,6 to <disk> boot 5" onto a blank image disk: a table with the
// boot partition at its hidden sectors, two restores, each partition equal
// to its source.
TEST_F(DiskRestoreTest, TwoSnapshotsRestoredOntoABlankServerDisk) {
  const QWORD sectors = 40960;
  const std::string boot = Fat16(sectors, 1, 4096), data = Fat16(sectors, 2, 0);
  Snapshot(5, boot, sectors);
  Snapshot(6, data, sectors);
  const DWORD sig = BlankDisk(204800);
  ASSERT_NE(0u, sig);
  StartDataMover();
  char text[64];
  snprintf(text, sizeof text, "restore 5,6 to %x boot 5", static_cast<unsigned>(sig));
  Request(sig, text, Admin());
  dwLastError = 0;
  ASSERT_TRUE(WaitFor([] { return g_result.load() != -1; }, 60000));
  EXPECT_EQ(0, g_result.load());
  const bool done = WaitFor([] { return FinishedCount() == 2; }, 60000);
  if (!done)
    for (const std::string& l : TraceLines())
      if (l.find("MGR_S_") != std::string::npos || l.find("JOB_S_Add") != std::string::npos) printf("%s\n", l.c_str());
  ASSERT_TRUE(done);
  EXPECT_EQ(0u, dwLastError.load());  // no failure reported
  int status = -1;
  const std::string table = Run("sfdisk -d " + Image() + " 2>&1", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, table.find("start=        4096")) << table;
  EXPECT_NE(std::string::npos, table.find("type=6")) << table;
  // The partitions in the table's order hold the sources.
  std::vector<std::pair<QWORD, QWORD>> parts;
  VM_S_SuspendUpdate();  // the restore's device events may still rebuild the database
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->psComponent && p->psComponent->psVolume->dwType != VMDB_VOLUME_TYPE_EXTENDED)
      parts.push_back({p->qwStart, p->qwSize});
  }
  VM_S_ResumeUpdate();
  ASSERT_EQ(2u, parts.size()) << table;
  EXPECT_EQ(4096u, parts[0].first);
  EXPECT_GE(parts[0].second, sectors);
  EXPECT_GE(parts[1].second, sectors);
  EXPECT_TRUE(Slice(parts[0].first, sectors) == ReadWholeFile(boot));
  EXPECT_TRUE(Slice(parts[1].first, sectors) == ReadWholeFile(data));
}

// Failures of the second step: a layout larger than the disk writes
// nothing (105); a chain a cleanup holds is named in the customer log (5514,
// 108); a job whose restore can't be started is named there too and the
// request answers 100 once the other restore started.
TEST_F(DiskRestoreTest, TheSecondStepReportsWhatItCouldNotDo) {
  CLOG_flEnabled = 1;
  const QWORD sectors = 40960;
  const std::string boot = Fat16(sectors, 4, 2048);
  Snapshot(5, boot, sectors);
  Snapshot(6, Fat16(sectors, 5, 0), sectors);
  StartDataMover();
  auto clog = [&](const std::string& text) {
    for (const std::string& l : SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES))
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  {
    SCOPED_TRACE("too small");
    dwLastError = 0;
    const DWORD sig = BlankDisk(30000);
    const std::string before = ReadWholeFile(Image());
    Request(sig, "restore 5 to " + Hex(sig) + " boot 5", Admin());
    // The second step's answer reaches the administrator's last error.
    ASSERT_TRUE(WaitFor([] { return dwLastError.load() != 0; }, 60000));
    EXPECT_EQ(105u, dwLastError.load());
    EXPECT_EQ(0, g_result.load());  // the first step had started
    EXPECT_TRUE(before == ReadWholeFile(Image()));
  }
  {
    SCOPED_TRACE("cleanup");
    g_result = -1;
    dwLastError = 0;
    const DWORD sig = BlankDisk(204800);
    // A cleanup works on the chain of job 5 past its state 5.
    JOB_BROWSE_INFO_def chain{};
    chain.dwVolumeID = chain.iPolicyID = 1;
    ASSERT_EQ(1, JOB_S_GetJOBBrowseInfoFromFileByID(5, JOB_BROWSE_INFO_FROM_HISTORY, &chain, 1, 1));
    DM_CLEANUP_S_SetCleanupChain(static_cast<DWORD>(chain.iPolicyID), chain.dwVolumeID, 5);
    char named[64];
    snprintf(named, sizeof named, "[%d], ", chain.iPolicyID);
    Request(sig, "restore 5 to " + Hex(sig), Admin());
    // The second step's answer reaches the administrator's last error.
    ASSERT_TRUE(WaitFor([] { return dwLastError.load() != 0; }, 60000));
    EXPECT_EQ(108u, dwLastError.load());
    EXPECT_EQ(0, g_result.load());  // the first step had started
    EXPECT_TRUE(WaitFor([&] { return clog(named); }, 10000));
    DM_CLEANUP_S_SetCleanupHappening(0);
  }
  {
    SCOPED_TRACE("second not started");
    g_result = -1;
    dwLastError = 0;
    const DWORD sig = BlankDisk(204800);
    // Job 6 is no snapshot for the job manager: its restore is refused.
    ASSERT_EQ(1, history.Record(6, {{"Type", "3"}}));
    Request(sig, "restore 5,6 to " + Hex(sig) + " boot 5", Admin());
    // The second step's answer reaches the administrator's last error.
    ASSERT_TRUE(WaitFor([] { return dwLastError.load() != 0; }, 60000));
    EXPECT_EQ(100u, dwLastError.load());
    EXPECT_EQ(0, g_result.load());  // the first step had started
    EXPECT_TRUE(WaitFor([&] { return clog("The restore of job 6 was not started"); }, 10000));
    ASSERT_TRUE(WaitFor([] { return FinishedCount() == 1; }, 60000));
    EXPECT_TRUE(Slice(2048, sectors) == ReadWholeFile(boot));
  }
}

// The first step's refusals, each before any agent is asked.
TEST_F(DiskRestoreTest, TheFirstStepRefusesWithItsCode) {
  const QWORD sectors = 40960;
  Snapshot(5, Fat16(sectors, 3, 63), sectors);
  const DWORD sig = BlankDisk(204800);
  char s[16];
  snprintf(s, sizeof s, "%x", static_cast<unsigned>(sig));
  const struct {
    std::string text;
    DWORD error;
    int admin;
  } cases[] = {
      {"rebuild 5 to " + std::string(s), 101, 1},
      {"restore 5 " + std::string(s), 101, 1},
      {"restore x to " + std::string(s), 101, 1},
      {"restore 5 to " + std::string(s) + " boot 0", 101, 1},
      {"restore 5 to 12345678", 102, 1},
      {"restore 77 to " + std::string(s), 103, 1},
      {"restore 5 to " + std::string(s), 108, 0},  // the source's server is not the login's
      {"restore " + std::string(1100, '5') + " to " + std::string(s), 101, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    DWORD error = 0;
    SECURITY_SID_def* login = Admin(c.admin);
    EXPECT_EQ(0, MGR_S_DiskRestore(c.text.c_str(), login, &error, 0, 0, 0, 0));
    EXPECT_EQ(c.error, error);
    SECURITY_S_FreeSID(login);
  }
  // An empty list does nothing and succeeds.
  DWORD error = 7;
  SECURITY_SID_def* login = Admin();
  EXPECT_EQ(1, MGR_S_DiskRestore(("restore to " + std::string(s)).c_str(), login, &error, 0, 0, 0, 0));
  EXPECT_EQ(0u, error);
  EXPECT_EQ(0, MGR_S_DiskRestore("restore 5 to 1", nullptr, &error, 0, 0, 0, 0));
  EXPECT_EQ(100u, error);
  SECURITY_S_FreeSID(login);
  EXPECT_EQ(0u, MGR_S_PendingDiskRestores());
}

// Hand-made snapshots of RAW volumes whose sector 0 carries an OEM name and
// hidden sectors: a boot job starts at its hidden sectors when the name is
// "NTFS", "MSWIN" or "MSDOS", else at the disk's default; a plain job starts
// at the default with 0x8E written as 0x83; a boot job whose type has bit
// 0x10 makes an "E" entry and the job after it boot-style. The layout is
// read from the request's record before its second step.
TEST_F(DiskRestoreTest, LayoutEntriesFollowTheSnapshotsFirstSectors) {
  REP_MGR_S_Stop();  // the second step is not posted: the record waits
  const DWORD sig = BlankDisk(204800);
  ASSERT_NE(0u, sig);
  VMDB_PHYSICAL_DISK* disk = VMDB_GetPhysicalDiskByPhysicalID(0);
  ASSERT_NE(nullptr, disk);
  const std::string def = std::to_string(disk->dwSectorsPerTrack);
  // A RAW snapshot of 64 sectors: its type, OEM name and hidden sectors.
  auto raw = [&](DWORD job, const char* type, const char* oem, DWORD hidden) {
    std::string data(64 * 512, '\0');
    memcpy(&data[3], oem, strlen(oem));
    memcpy(&data[0x1C], &hidden, 4);
    data[510] = 0x55;
    data[511] = static_cast<char>(0xAA);
    const std::string path = root / ("raw" + std::to_string(job) + ".img");
    WriteWholeFile(path, data);
    RestoreTest::Snapshot(job, path, 64);
    ASSERT_EQ(1, history.Record(job, {{"Volume MBR Type", type}}));
  };
  raw(21, "7", "NTFS    ", 4096);
  raw(22, "b", "MSWIN4.1", 4200);
  raw(23, "6", "MSDOS5.0", 4300);
  raw(24, "6", "mkfs.fat", 4400);
  raw(25, "8e", "MSDOS5.0", 4500);
  raw(26, "1c", "MSDOS5.0", 4600);
  raw(27, "83", "other   ", 4700);
  const std::string s = Hex(sig);
  const struct {
    std::string request, layout;
  } cases[] = {
      {"restore 21 to " + s + " boot 21", "B[07][4096]64"},
      {"restore 22 to " + s + " boot 22", "B[0B][4200]64"},
      {"restore 23 to " + s + " boot 23", "B[06][4300]64"},
      {"restore 24 to " + s + " boot 24", "B[06][" + def + "]64"},
      {"restore 25 to " + s, "[83][" + def + "]64"},
      {"restore 23,25 to " + s + " boot 23", "B[06][4300]64,[83][" + def + "]64"},
      {"restore 26,27,25 to " + s + " boot 26", "E[1C][4600]64,B[83][" + def + "]64,[83][" + def + "]64"},
      {"restore 26,21 to " + s + " boot 26", "E[1C][4600]64,B[07][4096]64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    DWORD error = 0;
    SECURITY_SID_def* login = Admin();
    // No agent sees the disk: the second step would follow at once, but its
    // post fails with the repository manager stopped.
    EXPECT_EQ(0, MGR_S_DiskRestore(c.request.c_str(), login, &error, 0, 0, 0, 0));
    SECURITY_S_FreeSID(login);
    MGR_UNMOUNT_DISK_VOLUMES* r = MGR_S_GetPendingDiskRestore(0);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ(c.layout.c_str(), r->szLayout);
    EXPECT_EQ(sig, r->dwPhysicalDiskSignature);
    DWORD e, o;
    EXPECT_EQ(0, MGR_S_DiskRestoreContinue(r, &e, &o, 0));  // not unmounted: nothing written
    EXPECT_EQ(0u, MGR_S_PendingDiskRestores());
    EXPECT_TRUE(NoUpdateSuspensionLeft());
  }
}

// A snapshot or a restore running on a volume of the destination refuses the
// request with 106 and resumes the volume-database updates.
TEST_F(DiskRestoreTest, ARunningJobOnTheDestinationRefusesWith106) {
  const QWORD sectors = 40960;
  Snapshot(5, Fat16(sectors, 8, 0), sectors);
  int status = -1;
  Run("truncate -s " + std::to_string(204800 * 512) + " " + Image() + " && printf 'label: dos\\nlabel-id: " +
          "0x2a40cafe\\nstart=2048, size=40960, type=6\\n' | sfdisk -q " + Image() + " 2>&1",
      &status);
  ASSERT_EQ(0, status);
  ASSERT_TRUE(Rebuilt());
  DWORD volume = 0;
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->qwStart == 2048 && p->psComponent) volume = p->psComponent->psVolume->physicalSig;
  }
  ASSERT_NE(0u, volume);
  const DWORD sig = VMDB_GetPhysicalDiskByPhysicalID(0)->dwDiskSignature;
  JOB_RECORD_def* running = JOB_S_AllocateJOBMemory();
  running->Id = 40;
  running->eType = JOB_TYPE_SNAPSHOT;
  running->eSubType = JOB_SUB_TYPE_FULL;
  running->eState = JOB_STATE_RUNNING;
  running->dwVolumeSignature = volume;
  Activate(running);
  DWORD error = 0;
  SECURITY_SID_def* login = Admin();
  EXPECT_EQ(0, MGR_S_DiskRestore(("restore 5 to " + Hex(sig)).c_str(), login, &error, 0, 0, 0, 0));
  SECURITY_S_FreeSID(login);
  EXPECT_EQ(106u, error);
  EXPECT_EQ(0u, MGR_S_PendingDiskRestores());
  EXPECT_TRUE(NoUpdateSuspensionLeft());
  EXPECT_TRUE(Rebuilt());
}

// The injected clock: each look moves it half a second on.
std::atomic<LONGLONG> g_now{0};
LONGLONG FastNow() { return g_now += 500; }

// A disk that does not show up under its new signature (the volume database
// is held from updating) ends the second step with 102 once 120 seconds of
// the "now" source have passed; the step's own hold on the updates is
// released.
TEST_F(DiskRestoreTest, ADiskThatNeverReappearsGives102After120Seconds) {
  const DWORD sig = BlankDisk(204800);
  ASSERT_NE(0u, sig);
  MGR_UNMOUNT_DISK_VOLUMES* r = MGR_S_NewUnmountRecord(sig, 0);
  ASSERT_NE(nullptr, r);
  snprintf(r->szRequest, sizeof r->szRequest, "restore 5 to %x", static_cast<unsigned>(sig));
  snprintf(r->szLayout, sizeof r->szLayout, "B[06][2048]40960");
  // The first step's hold, and the test's own.
  ASSERT_EQ(1, VM_S_SuspendUpdate());
  ASSERT_EQ(1, VM_S_SuspendUpdate());
  g_now = DATE_S_GetNowInMilisecs();
  DATE_S_SetNowSource(FastNow);
  const LONGLONG began = DATE_S_GetNowInMilisecs();
  DWORD error = 0, disk = 7;
  EXPECT_EQ(0, MGR_S_DiskRestoreContinue(r, &error, &disk, 1));
  const LONGLONG waited = DATE_S_GetNowInMilisecs() - began;
  DATE_S_SetNowSource(nullptr);
  EXPECT_EQ(102u, error);
  EXPECT_EQ(0u, disk);
  EXPECT_GE(waited, 120000);
  EXPECT_LT(waited, 200000);
  EXPECT_EQ(1u, VM_uiProtectionSemaphoreSuspendConter);  // the test's own
  EXPECT_EQ(0u, MGR_S_PendingDiskRestores());
  ASSERT_EQ(1, VM_S_ResumeUpdate());
  // The table was written: once updates run, the disk is there under its new signature.
  int status = -1;
  EXPECT_NE(std::string::npos, Run("sfdisk -d " + Image() + " 2>&1", &status).find("start=        2048"));
  EXPECT_TRUE(Rebuilt());
}

}  // namespace
