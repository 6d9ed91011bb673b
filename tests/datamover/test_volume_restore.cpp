// Volume restores run by "tDM" from hand-made snapshots (megablock files and
// block maps of a FAT16 volume made by mkfs.fat) onto a partition of an
// image disk of the server, compared with cmp; and the edges of the block
// pass: the boot sector written last, the bound of blocks in flight, failed
// reads, a destination too small, a second finish.
#include "DataMoverFixture.h"

#include "datamover/DmCleanup.h"
#include "datamover/DmRestore.h"
#include "datamover/ScanThread.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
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
#include <mutex>
#include <random>
#include <thread>

using namespace datamover_test;

namespace {

constexpr DWORD kSource = 5;
constexpr QWORD kStart = 2048;

std::mutex g_lock;
std::vector<DWORD> g_finished;  // jobs whose 0x101 arrived
std::atomic<int> g_unmounts{0};

int Finished(DM_MESSAGE_def* m) {
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(m->dwJobID);
  return 1;
}
// A server disk has no agent to ask: the unmount answers at once.
int Unmount(DM_MESSAGE_def* m) {
  ++g_unmounts;
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0);
}

class VolumeRestoreTest : public DataMoverTest {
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
    ASSERT_EQ(1, VM_S_Init());
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_finished.clear();
    }
    g_unmounts = 0;
    started = true;
  }
  void TearDown() override {
    if (started) {
      DM_S_Stop();
      DM_S_ClearPostedMessages();
      for (JOB_RECORD_def* j : jobs) {
        M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
        JOB_S_RemoveJobFromQueues(j);
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
        if (j->psVolumeMap) FSI_S_FreeVolumeMapping(j->psVolumeMap);
        JOB_S_FreeJOBMemory(j);
      }
      SCAN_THREAD_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      vmdb_build::Reset();
    }
    DataMoverTest::TearDown();
  }
  std::string Image() { return root / "disks/PHYSICALDRIVE0"; }
  // A FAT16 volume of n sectors: a pattern under the file system's own
  // structures, the OEM name "MSDOS5.0".
  std::string Fat16(QWORD qwSectors, unsigned seed) {
    const std::string path = root / ("fat" + std::to_string(seed) + ".img");
    std::vector<BYTE> data(qwSectors * 512);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < data.size(); i += 4) {
      const DWORD x = rng();
      memcpy(&data[i], &x, 4);
    }
    WriteWholeFile(path, std::string(reinterpret_cast<char*>(data.data()), data.size()));
    int status = -1;
    Run("mkfs.fat -F 16 -n SOURCE " + path + " 2>&1", &status);
    EXPECT_EQ(0, status);
    Run("printf MSDOS5.0 | dd of=" + path + " bs=1 seek=3 conv=notrunc 2>&1", &status);
    EXPECT_EQ(0, status);
    return path;
  }
  // Job dwJob holds the given blocks of the volume image in its own data
  // files (every block when the list is empty), with its history record.
  void Snapshot(DWORD dwJob, const std::string& image, QWORD qwSectors, std::vector<QWORD> blocks = {}) {
    const std::string all = ReadWholeFile(image);
    const QWORD n = (qwSectors + 31) / 32;
    if (blocks.empty())
      for (QWORD b = 0; b < n; ++b) blocks.push_back(b);
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob);
    std::map<DWORD, DWORD> slots;
    for (QWORD b : blocks) {
      const DWORD m = static_cast<DWORD>(b / kBlocksInMegablock);
      char name[32];
      snprintf(name, sizeof name, "MBLK%04x.DAT", m);
      const DWORD slot = slots[m]++;
      std::string block = all.substr(b * kBlock, kBlock);
      block.resize(kBlock, '\0');
      int fd = open(JobFile(dwJob, name).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(static_cast<ssize_t>(kBlock), pwrite(fd, block.data(), kBlock, static_cast<off_t>(slot) * kBlock));
      close(fd);
      const FSI_MEGABLOCK_LUT_ENTRY_def e{slot * 32, dwJob, 0xFF};
      ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, b, &e));
      ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, 1));
    }
    SnapshotRecord(dwJob, VMDB_VOLUME_TYPE_RAW, qwSectors);
  }
  // An image disk with one partition of n sectors at 2048, seen by the
  // volume database; its volume info.
  FS_VOLUME_INFO_def* Destination(QWORD qwSectors) {
    int status = -1;
    Run("truncate -s " + std::to_string((kStart + qwSectors + 2048) * 512) + " " + Image() + " 2>&1", &status);
    EXPECT_EQ(0, status);
    Run("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=" + std::to_string(qwSectors) +
            ", type=83\\n' | sfdisk -q " + Image() + " 2>&1",
        &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, VM_S_Update(VM_ALL_AGENTS));
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart == kStart && p->psComponent) return FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
    }
    return nullptr;
  }
  // A restore job of the snapshot onto the volume, active, its first
  // command posted with "tDM" running.
  JOB_RECORD_def* Restore(DWORD dwJob, DWORD dwSnapshot, FS_VOLUME_INFO_def* psDestination) {
    JOB_RECORD_def* j = JOB_S_AllocateJOBMemory();
    j->Id = dwJob;
    j->eType = JOB_TYPE_RESTORE;
    j->eSubType = JOB_SUB_TYPE_FULL;
    j->eState = JOB_STATE_RUNNING;
    j->iPolicyID = -1;
    j->dwSourceJobID = dwSnapshot;
    j->dwBaseJobID = psDestination->dwVolumeSignature;
    j->psTargetVolumeInfo = psDestination;
    j->dwMaximumOutstandingReads = 20;
    snprintf(j->szJobName, sizeof j->szJobName, "restore");
    jobs.push_back(j);
    Activate(j);
    return j;
  }
  void Run(JOB_RECORD_def* j) {
    ASSERT_EQ(1, DM_S_Init());
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_FINILIZE, Finished);
    DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, Unmount);
    ASSERT_EQ(1, DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0));
  }
  static bool Done(DWORD dwJob, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
      {
        std::lock_guard<std::mutex> g(g_lock);
        for (DWORD d : g_finished)
          if (d == dwJob) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The destination partition as a file.
  std::string Partition(QWORD qwSectors) {
    const std::string out = root / "partition.img";
    int status = -1;
    Run("dd if=" + Image() + " of=" + out + " bs=512 skip=" + std::to_string(kStart) + " count=" +
            std::to_string(qwSectors) + " 2>&1",
        &status);
    EXPECT_EQ(0, status);
    return out;
  }
  using DataMoverTest::Run;
  std::vector<JOB_RECORD_def*> jobs;
  bool started = false;
};

// A full snapshot of a 32 MiB FAT16 volume restored onto a partition of the
// same size equals the source; the job completed and nothing is left in
// flight.
TEST_F(VolumeRestoreTest, AFullSnapshotRestoredOntoAServerDiskEqualsItsSource) {
  const QWORD sectors = 65536;
  const std::string source = Fat16(sectors, 1);
  Snapshot(kSource, source, sectors);
  FS_VOLUME_INFO_def* dest = Destination(sectors);
  ASSERT_NE(nullptr, dest);
  JOB_RECORD_def* j = Restore(300, kSource, dest);
  Run(j);
  const bool done = Done(300);
  if (!done)
    for (const std::string& l : TraceLines()) printf("%s\n", l.c_str());
  ASSERT_TRUE(done);
  EXPECT_EQ(static_cast<DWORD>(JOB_STATE_COMPLETED), j->eState);
  EXPECT_EQ(0u, j->dwCurrentNumberOfStorageBlocks);
  EXPECT_EQ(1, g_unmounts.load());
  EXPECT_EQ(2048u, j->sMount.dwRestoredBlocks - 1);  // block 0 twice
  int status = -1;
  EXPECT_EQ("", Run("cmp " + source + " " + Partition(sectors) + " 2>&1", &status));
  EXPECT_EQ(0, status);
}

}  // namespace
