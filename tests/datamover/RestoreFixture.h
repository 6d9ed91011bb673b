// Restores on the server's own disks: the data mover's fixture with the
// volume layer over image disks under the test's root, the scan threads and
// "tDM"; FAT16 source volumes made by mkfs.fat and hand-made full or sparse
// snapshots of them (megablock files, block maps, history records).
#pragma once

#include "DataMoverFixture.h"

#include "datamover/ScanThread.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "security/Security.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"
#include "volumes/VmdbBuild.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace datamover_test {

class RestoreTest : public DataMoverTest {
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
    volumes = true;
  }
  void TearDown() override {
    if (volumes) {
      DM_S_Stop();
      DM_S_ClearPostedMessages();
      // Every job left in the active queue (made by a test or by a request).
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      while (!IsListEmpty(&JOB_sActiveJobsList)) {
        JOB_RECORD_def* j = CONTAINING_RECORD(JOB_sActiveJobsList.Flink, JOB_RECORD_def, sQueueLink);
        JOB_S_RemoveJobFromQueues(j);
        // JOB_S_FreeJOBMemory frees the job's map.
        while (!IsListEmpty(&j->sAgentsList))
          MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, RemoveHeadList(&j->sAgentsList));
        JOB_S_FreeJOBMemory(j);
      }
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      SCAN_THREAD_S_Stop();
      // The disk manager's thread reads the volume database: it stops before
      // the database is emptied.
      FS_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      vmdb_build::Reset();
    }
    DataMoverTest::TearDown();
  }
  std::string Image() { return root / "disks/PHYSICALDRIVE0"; }
  // A FAT16 volume of n sectors over a pattern, OEM name "MSDOS5.0", its
  // hidden sectors as given.
  std::string Fat16(QWORD qwSectors, unsigned seed, DWORD dwHidden = 0) {
    const std::string path = root / ("fat" + std::to_string(seed) + ".img");
    std::string data(qwSectors * 512, '\0');
    std::mt19937 rng(seed);
    for (size_t i = 0; i < data.size(); i += 4) {
      const DWORD x = rng();
      memcpy(&data[i], &x, 4);
    }
    WriteWholeFile(path, data);
    int status = -1;
    Run("mkfs.fat -F 16 -h " + std::to_string(dwHidden) + " " + path + " 2>&1", &status);
    EXPECT_EQ(0, status);
    Run("printf MSDOS5.0 | dd of=" + path + " bs=1 seek=3 conv=notrunc 2>&1", &status);
    EXPECT_EQ(0, status);
    return path;
  }
  // Job dwJob holds the given blocks of the volume image in its own data
  // files (every block when the list is empty), with its history record.
  void Snapshot(DWORD dwJob, const std::string& image, QWORD qwSectors, std::vector<QWORD> blocks = {}) {
    std::set<QWORD> own(blocks.begin(), blocks.end());
    if (blocks.empty())
      for (QWORD b = 0; b < (qwSectors + 31) / 32; ++b) own.insert(b);
    JobData(dwJob, 0, image, qwSectors, own);
  }
  // Job dwJob is an incremental over dwBase: the given blocks of the image
  // (the volume at its time) in its own data files, every other block where
  // the base's map has it; its map names a place for every block.
  void Incremental(DWORD dwJob, DWORD dwBase, const std::string& image, QWORD qwSectors,
                   const std::set<QWORD>& changed) {
    JobData(dwJob, dwBase, image, qwSectors, changed);
  }
  // The blocks of the image in job dwJob's own data files, the others (with
  // a base job) where the base's map has them; its history record.
  void JobData(DWORD dwJob, DWORD dwBase, const std::string& image, QWORD qwSectors, const std::set<QWORD>& own) {
    const std::string all = ReadWholeFile(image);
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob), base = Map(dwBase);
    std::map<DWORD, std::string> files;
    for (QWORD b = 0; b < (qwSectors + 31) / 32; ++b) {
      const DWORD m = static_cast<DWORD>(b / kBlocksInMegablock);
      FSI_MEGABLOCK_LUT_ENTRY_def e{};
      if (own.count(b)) {
        std::string& file = files[m];
        e = {static_cast<DWORD>(file.size() / 512), dwJob, 0xFF};
        std::string block = all.substr(b * kBlock, kBlock);
        block.resize(kBlock, '\0');
        file += block;
      } else if (!dwBase) {
        continue;
      } else {
        ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&base, b, &e));
      }
      ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, b, &e));
      ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, 1));
    }
    for (const auto& [m, file] : files) {
      char name[32];
      snprintf(name, sizeof name, "MBLK%04x.DAT", m);
      WriteWholeFile(JobFile(dwJob, name), file);
    }
    SnapshotRecord(dwJob, VMDB_VOLUME_TYPE_RAW, qwSectors);
  }
  // A copy of the image with the given blocks overwritten by new bytes.
  std::string Changed(const std::string& image, const std::set<QWORD>& blocks, unsigned seed) {
    std::string data = ReadWholeFile(image);
    std::mt19937 rng(seed);
    for (QWORD b : blocks)
      for (size_t i = b * kBlock; i < (b + 1) * kBlock && i < data.size(); ++i) data[i] = static_cast<char>(rng());
    const std::string path = image + ".changed";
    WriteWholeFile(path, data);
    return path;
  }
  // A running full restore job "restore" of the snapshot onto the volume
  // (not yet active).
  static JOB_RECORD_def* RestoreJob(DWORD dwJob, DWORD dwSnapshot, FS_VOLUME_INFO_def* psDestination) {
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
    return j;
  }
  // No suspension of volume-database updates is left, read under its lock.
  // The disk manager's dump suspends updates for a moment of its own, so a
  // few seconds are allowed for that one to end.
  static bool NoUpdateSuspensionLeft() {
    return WaitFor(
        [] {
          M_SemaphoreTake(VM_hSuspendUpdateProtectionSemaphore);
          const DWORD n = VM_uiProtectionSemaphoreSuspendConter;
          M_SemaphoreGive(VM_hSuspendUpdateProtectionSemaphore);
          return n == 0;
        },
        5000);
  }
  // A rebuild of the volume database; one the disk manager runs at the same
  // time makes it wait for a later try.
  static bool Rebuilt() {
    for (int i = 0; i < 100; ++i) {
      if (VM_S_Update(VM_ALL_AGENTS) == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The server's image disk made one partition of n sectors at sector
  // 2048, seen by the volume database; its volume info.
  FS_VOLUME_INFO_def* Destination(QWORD qwSectors) {
    constexpr QWORD kFirst = 2048;
    int status = -1;
    Run("truncate -s " + std::to_string((kFirst + qwSectors + 2048) * 512) + " " + Image() + " 2>&1", &status);
    EXPECT_EQ(0, status);
    Run("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, size=" + std::to_string(qwSectors) +
            ", type=83\\n' | sfdisk -q " + Image() + " 2>&1",
        &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(Rebuilt());
    for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e != &VMDB_sPartitonList; e = e->Flink) {
      auto* p = reinterpret_cast<VMDB_PARTITION*>(e);
      if (p->qwStart == kFirst && p->psComponent && p->psDisk && p->psDisk->pPhysicalDisk &&
          !VMDB_IS_AGENT_DISK_NUMBER(p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber))
        return FindVolumeInfoBySignature(p->psComponent->psVolume->physicalSig);
    }
    return nullptr;
  }
  // The sectors of the image disk.
  std::string Slice(QWORD qwStart, QWORD qwSectors) {
    return ReadWholeFile(Image()).substr(qwStart * 512, qwSectors * 512);
  }
  // A restore administrator's login (an own account whose rights are cached;
  // flAdmin 0: without the volume-restore right).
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
  static bool WaitFor(const std::function<bool()>& f, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
  bool volumes = false;
};

}  // namespace datamover_test
