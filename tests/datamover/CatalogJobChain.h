// Catalog jobs over a chain of NTFS snapshots: an mkntfs image changed by
// the libntfs-3g helper is stored as a finished snapshot (its megablock file
// and block map, every block its own, and its history record), and the job
// manager's catalog job of it is run by the data mover's thread and a scan
// thread to its end.
#pragma once

#include "DataMoverFixture.h"

#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "common/LogFixture.h"
#include "common/QuietShell.h"
#include "datamover/ScanThread.h"
#include "foundation/SkipList.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationAssignment.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace datamover_test {

#ifdef NTFS_FIXTURE_PROGRAM
inline const char* const kNtfsHelper = NTFS_FIXTURE_PROGRAM;
#else
inline const char* const kNtfsHelper = nullptr;
#endif

// The job manager creates the catalog job of the snapshot; its ID (a failure
// to add it is reported with the trace's lines of why).
inline DWORD AddCatalogJob(DWORD dwSnapshot) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const DWORD id = JOB_dwCounter;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  const std::string text = "JOB" + std::to_string(dwSnapshot);
  const int added = JOB_S_Add(JOB_TYPE_CATALOG, text.c_str(), nullptr, 1, nullptr);
  std::string why;
  if (added != 1)
    for (const std::string& l : TraceLines())
      if (l.find("JOB_S_Add") != std::string::npos) why += l + "\n";
  EXPECT_EQ(1, added) << why;
  return id;
}

// Waits, up to the limit, until the job has left the active list.
inline bool CatalogJobEnded(DWORD dwJob, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const bool active = JOB_S_GetActiveJobByID(dwJob) != nullptr;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (!active) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class CatalogJobChainTest : public DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* tool : {"mkntfs", "fls", "python3"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!kNtfsHelper) GTEST_SKIP() << "libntfs-3g is not installed";
    StartThreads();
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, CATALOG_S_Init());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    ASSERT_NO_FATAL_FAILURE(StartMore());
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
    ASSERT_EQ(1, DM_S_Init());
    CATALOG_pfnPingJob = nullptr;
    JOB_dwCounter = 600;  // past the fixture's records
    started = true;
  }
  void TearDown() override {
    if (started) {
      DM_S_Stop();
      SCAN_THREAD_S_Stop();
      StopMore();
      CAT_CACHE_S_Flush();
    }
    DataMoverTest::TearDown();
  }
  // The modules a test adds before the scan threads start, and stops after.
  virtual void StartMore() {}
  virtual void StopMore() {}

  std::string Image() { return root / "ntfs.img"; }
  int Helper(const std::string& command) { return Sh(std::string(kNtfsHelper) + " " + Image() + " " + command); }
  // A new image of `sectors` and the helper's commands on it.
  void MakeImage(const std::vector<std::string>& commands) {
    ASSERT_EQ(0, Sh("truncate -s " + std::to_string(sectors * 512) + " " + Image() + " && mkntfs -F -f -q -c 4096 " +
                    Image()));
    for (const std::string& c : commands) ASSERT_EQ(0, Helper(c)) << c;
  }
  // The image as finished snapshot dwJob of the chain, with these history
  // values besides its own.
  void StoreSnapshot(DWORD dwJob, INT iSubType, DWORD dwBase,
                     const std::vector<std::pair<std::string, std::string>>& more = {}) {
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob);
    const DWORD blocks = static_cast<DWORD>(sectors / 32);
    ASSERT_LE(blocks, kBlocksInMegablock);
    ASSERT_EQ(0, Sh("dd if=" + Image() + " of=" + JobFile(dwJob, "MBLK0000.DAT") + " bs=16K conv=sparse status=none"));
    std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(blocks);
    for (DWORD i = 0; i < blocks; ++i) entries[i] = {i * 32, dwJob, 0xFF};
    ASSERT_EQ(1, VCMLIB_S_SetBlocksControlData(&h, 0, blocks, entries.data()));
    ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, 0, static_cast<int>(blocks)));
    ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 1));
    ASSERT_EQ(1, history.Record(dwJob, {{"Type", "1"},
                                        {"Sub-Type", std::to_string(iSubType)},
                                        {"State", std::to_string(JOB_STATE_COMPLETED)},
                                        {"Volume Type", std::to_string(VMDB_VOLUME_TYPE_NTFS)},
                                        {"Volume ID", "11"},
                                        {"Volume Length", std::to_string(sectors - 1)},
                                        {"Base Job", std::to_string(dwBase)},
                                        {"Start time", std::to_string(kChainStart + dwJob)},
                                        {"MGR Action Item ID", "5"}}));
    for (const auto& [key, value] : more) ASSERT_EQ(1, history.Record(dwJob, {{key.c_str(), value}}));
  }
  // The job manager's catalog job of the snapshot, run to its end; its ID.
  DWORD Catalogue(DWORD dwSnapshot) {
    const DWORD id = AddCatalogJob(dwSnapshot);
    EXPECT_TRUE(CatalogJobEnded(id)) << "catalog job " << id << " never ended";
    return id;
  }
  std::string CatalogFolder(DWORD dwJob) { return JobFile(dwJob, "CATALOG"); }

  static constexpr DWORD kChainStart = 1700000000;
  QWORD sectors = 32768;  // 16 MiB
  bool started = false;
};

}  // namespace datamover_test
