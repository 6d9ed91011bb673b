// Whole-disk restores on the server: two FAT16 snapshots (the boot one's
// hidden sectors at its start) put back onto a blank image disk through the
// repository manager's actions 11 and 12 with the agent interface and the
// data mover running; and the first step's refusals.
#include "DataMoverFixture.h"

#include "agents/AGI.h"
#include "agents/DAS.h"
#include "service/Versions.h"
#include "manager/MGR.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include "datamover/DmCleanup.h"
#include "datamover/DmDiskRestore.h"
#include "datamover/ScanThread.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "repository/RepMgr.h"
#include "security/Security.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <sys/stat.h>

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

class DiskRestoreTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    if (std::system("command -v sfdisk >/dev/null && command -v mkfs.fat >/dev/null") != 0)
      GTEST_SKIP() << "sfdisk or mkfs.fat is not installed";
    StartThreads();
    ASSERT_EQ(1, CLOG_S_Init());
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, SECURITY_S_Init());
    // The agent interface without agents: the disk's agents are none.
    ASSERT_EQ(1, VERSION_S_Init());
    MGR_flConfigurationInitialized = 1;
    DAS_sSettings.dwListenAddress = htonl(INADDR_LOOPBACK);
    DAS_sSettings.wListenPort = 0;
    ASSERT_EQ(1, DAS_S_Init());
    ASSERT_EQ(1, AGI_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    ASSERT_EQ(1, REP_MGR_S_Init());
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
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
      DM_S_ClearPostedMessages();
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      while (!IsListEmpty(&JOB_sActiveJobsList)) {
        JOB_RECORD_def* j = CONTAINING_RECORD(JOB_sActiveJobsList.Flink, JOB_RECORD_def, sQueueLink);
        JOB_S_RemoveJobFromQueues(j);
        if (j->psVolumeMap) FSI_S_FreeVolumeMapping(j->psVolumeMap);
        MGR_S_FreeAgentsInformationList(&j->sAgentsList);
        JOB_S_FreeJOBMemory(j);
      }
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      while (MGR_UNMOUNT_DISK_VOLUMES* c = MGR_S_GetPendingDiskRestore(0)) {
        DWORD e, o;
        MGR_S_DiskRestoreContinue(c, &e, &o, 0);
      }
      SCAN_THREAD_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      DAS_S_Stop();
      AGI_S_Stop();
      SECURITY_S_Stop();
      vmdb_build::Reset();
      DM_CLEANUP_S_SetOperationRefusal(nullptr);
    }
    DataMoverTest::TearDown();
  }
  std::string Image() { return root / "disks/PHYSICALDRIVE0"; }
  // A FAT16 volume of n sectors over a pattern, OEM name "MSDOS5.0",
  // hidden sectors as given.
  std::string Fat16(QWORD qwSectors, unsigned seed, DWORD dwHidden) {
    const std::string path = root / ("fat" + std::to_string(seed) + ".img");
    std::string data(qwSectors * 512, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    WriteWholeFile(path, data);
    int status = -1;
    Run("mkfs.fat -F 16 -h " + std::to_string(dwHidden) + " " + path + " 2>&1", &status);
    EXPECT_EQ(0, status);
    Run("printf MSDOS5.0 | dd of=" + path + " bs=1 seek=3 conv=notrunc 2>&1", &status);
    EXPECT_EQ(0, status);
    return path;
  }
  // Job dwJob holds every block of the image, with its history record.
  void Snapshot(DWORD dwJob, const std::string& image, QWORD qwSectors) {
    const std::string all = ReadWholeFile(image);
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob);
    const QWORD n = (qwSectors + 31) / 32;
    std::string file;
    for (QWORD b = 0; b < n; ++b) {
      std::string block = all.substr(b * kBlock, kBlock);
      block.resize(kBlock, '\0');
      file += block;
      const FSI_MEGABLOCK_LUT_ENTRY_def e{static_cast<DWORD>(b * 32), dwJob, 0xFF};
      ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, b, &e));
    }
    ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, 0, static_cast<int>(n)));
    WriteWholeFile(JobFile(dwJob, "MBLK0000.DAT"), file);
    SnapshotRecord(dwJob, VMDB_VOLUME_TYPE_RAW, qwSectors, 0x5000 + dwJob);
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
    EXPECT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
    VMDB_PHYSICAL_DISK* d = VMDB_GetPhysicalDiskByPhysicalID(0);
    return d ? d->dwDiskSignature : 0;
  }
  // A restore administrator's login (an own account whose rights are cached).
  static SECURITY_SID_def* Admin(int flAdmin = 1) {
    SECURITY_SID_def* s = SECURITY_AllocateSID();
    s->iAccountType = SECURITY_ACCOUNT_BRISKO;
    const BYTE sid[] = {1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0};
    memcpy(s->abySid, sid, sizeof sid);
    s->dwSidLength = sizeof sid;
    s->iVolumeRestore = flAdmin;
    s->dwPrivilegesTime = static_cast<DWORD>(time(nullptr));
    return s;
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
  static bool WaitFor(const std::function<bool()>& f, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
  std::string Slice(QWORD qwStart, QWORD qwSectors) {
    const std::string all = ReadWholeFile(Image());
    return all.substr(qwStart * 512, qwSectors * 512);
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
  ASSERT_TRUE(WaitFor([] { return g_result.load() != -1; }, 60000));
  EXPECT_EQ(0, g_result.load());
  const bool done = WaitFor([] { return FinishedCount() == 2; }, 60000);
  if (!done)
    for (const std::string& l : TraceLines())
      if (l.find("MGR_S_") != std::string::npos || l.find("JOB_S_Add") != std::string::npos) printf("%s\n", l.c_str());
  ASSERT_TRUE(done);
  int status = -1;
  const std::string table = Run("sfdisk -d " + Image() + " 2>&1", &status);
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, table.find("start=        4096")) << table;
  EXPECT_NE(std::string::npos, table.find("type=6")) << table;
  // The partitions in the table's order hold the sources.
  std::vector<std::pair<QWORD, QWORD>> parts;
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
    auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
    if (p->psComponent && p->psComponent->psVolume->dwType != VMDB_VOLUME_TYPE_EXTENDED)
      parts.push_back({p->qwStart, p->qwSize});
  }
  ASSERT_EQ(2u, parts.size()) << table;
  EXPECT_EQ(4096u, parts[0].first);
  EXPECT_GE(parts[0].second, sectors);
  EXPECT_GE(parts[1].second, sectors);
  EXPECT_TRUE(Slice(parts[0].first, sectors) == ReadWholeFile(boot));
  EXPECT_TRUE(Slice(parts[1].first, sectors) == ReadWholeFile(data));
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

}  // namespace
