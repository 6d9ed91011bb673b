// A catalogued snapshot of a real NTFS image: an image made by mkntfs and
// ntfscp (directories by the libntfs-3g helper) is stored as a finished
// snapshot's megablock files and block map, catalogued by the NTFS reader,
// (or by the job manager's catalog jobs, for a chain of snapshots) and placed
// in the logical views as SRV1 \ Daily \ C_; sleuthkit's fls and icat give
// what the image holds. The file including this header defines
// NTFS_FIXTURE_PROGRAM (the helper's path) when the helper was built.
#pragma once

#include "datamover/CatalogJobChain.h"
#include "datamover/DataMoverFixture.h"

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "catalog/Flr.h"
#include "common/QuietShell.h"
#include "datamover/ScanThread.h"
#include "filesystems/NtfsScan.h"
#include "foundation/DataList.h"
#include "foundation/Date.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SkipList.h"
#include "jobs/JobControl.h"
#include "jobs/JobLocationAssignment.h"
#include "security/Security.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ntfs_snapshot_test {

#ifdef NTFS_FIXTURE_PROGRAM
const char* const kFixture = NTFS_FIXTURE_PROGRAM;
#else
const char* const kFixture = nullptr;
#endif

constexpr QWORD kSectors = 32768;  // 16 MiB
constexpr DWORD kSnapshot = 5, kCatalog = 6;
constexpr DWORD kStart = 1700000000;

class NtfsSnapshotTest : public datamover_test::DataMoverTest {
 public:
  void SetUp() override {
    DataMoverTest::SetUp();
    if (HasFatalFailure()) return;
    for (const char* tool : {"mkntfs", "ntfscp", "fls", "icat"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!kFixture) GTEST_SKIP() << "libntfs-3g is not installed";
    StartThreads();
    ASSERT_EQ(1, SKIP_LIST_S_Init());
    ASSERT_EQ(1, DATA_LIST_S_Init());
    ASSERT_EQ(1, CATALOG_S_Init());
    ASSERT_EQ(1, CAT_CACHE_S_Init());
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SECURITY_S_Init());
    ASSERT_EQ(1, FLR_S_Init());
    ASSERT_EQ(1, CLCACHE_S_Init());
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    started = true;
  }
  void TearDown() override {
    if (catalogJobs) DM_S_Stop();
    for (FS_FILE_INFO_ENTRY_def* fd : open) FLR_S_CloseFD(fd);
    if (started) {
      SCAN_THREAD_S_Stop();
      CLCACHE_S_FreeLogicView();
      CAT_CACHE_S_Flush();
    }
    DataMoverTest::TearDown();
  }
  std::string Image() { return root / "ntfs.img"; }
  // The image (sparse, sectors long) with the files (name, size), their
  // bytes drawn from a seed; then the helper's commands.
  void MakeImage(const std::vector<std::pair<std::string, size_t>>& files, const std::vector<std::string>& more = {}) {
    std::string all = "truncate -s " + std::to_string(sectors * 512) + " " + Image() + " && mkntfs -F -f -q -c 4096 " +
                      Image();
    std::vector<std::string> dirs;
    for (const auto& file : files)
      for (size_t at = file.first.find('/'); at != std::string::npos; at = file.first.find('/', at + 1))
        if (std::find(dirs.begin(), dirs.end(), file.first.substr(0, at)) == dirs.end()) dirs.push_back(file.first.substr(0, at));
    for (const std::string& d : dirs) all += " && " + std::string(kFixture) + " " + Image() + " mkdir /" + d;
    std::mt19937 draw(7);
    for (const auto& [name, size] : files) {
      const std::string host = root / "src.bin";
      std::string bytes(size, '\0');
      for (size_t i = 0; i < size; i += 4) {
        const uint32_t word = draw();
        memcpy(&bytes[i], &word, std::min<size_t>(4, size - i));
      }
      std::ofstream(host, std::ios::binary) << bytes;
      ASSERT_EQ(0, Sh(all + " && ntfscp -f " + Image() + " " + host + " " + name)) << name;
      all = "true";
    }
    for (const std::string& c : more) ASSERT_EQ(0, Sh(std::string(kFixture) + " " + Image() + " " + c)) << c;
  }
  // The image as finished snapshot dwJob (its megablock files of 128 MiB,
  // their block maps and its history record as the logical views read it).
  void Store(DWORD dwJob, INT iSubType = JOB_SUB_TYPE_FULL, DWORD dwBase = 0) {
    using datamover_test::kBlocksInMegablock;
    std::filesystem::create_directories(JobFile(dwJob, ""));
    VolumeControlHandle_def h = Map(dwJob);
    const DWORD blocks = static_cast<DWORD>(sectors / 32);
    for (DWORD m = 0; m * kBlocksInMegablock < blocks; ++m) {
      char name[32];
      snprintf(name, sizeof name, "MBLK%04X.DAT", static_cast<unsigned>(m));
      ASSERT_EQ(0, Sh("dd if=" + Image() + " of=" + JobFile(dwJob, name) + " bs=16K conv=sparse skip=" +
                      std::to_string(m * kBlocksInMegablock) + " count=" + std::to_string(kBlocksInMegablock)));
      const DWORD first = m * kBlocksInMegablock, count = std::min(blocks - first, kBlocksInMegablock);
      std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(count);
      for (DWORD i = 0; i < count; ++i) entries[i] = {i * 32, dwJob, 0xFF};
      ASSERT_EQ(1, VCMLIB_S_SetBlocksControlData(&h, first, count, entries.data()));
      ASSERT_EQ(1, VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, static_cast<int>(count)));
    }
    ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 1));
    ASSERT_EQ(1, history.Record(dwJob, {{"Type", "1"},
                                        {"Sub-Type", std::to_string(iSubType)},
                                        {"State", std::to_string(JOB_STATE_COMPLETED)},
                                        {"Volume Type", std::to_string(VMDB_VOLUME_TYPE_NTFS)},
                                        {"Volume ID", volumeId},
                                        {"Volume Length", std::to_string(sectors - 1)},
                                        {"Base Job", std::to_string(dwBase)},
                                        {"Start time", std::to_string(kStart + dwJob)},
                                        {"MGR Action Item ID", "5"},
                                        {"Action ITEM name", "Daily"},
                                        {"Class user friendly name", "Signature 0x11 on " + agent + " VolLetter C:"}}));
  }
  // Snapshot kSnapshot with its catalog kCatalog written by the NTFS reader.
  void StoreAndCatalogue() {
    ASSERT_NO_FATAL_FAILURE(Store(kSnapshot));
    ASSERT_EQ(1, history.Record(kSnapshot, {{"Catalog JOB", std::to_string(kCatalog)}}));
    ASSERT_EQ(1, history.Record(kCatalog, {{"Type", "3"},
                                           {"Sub-Type", "1"},
                                           {"State", std::to_string(JOB_STATE_COMPLETED)},
                                           {"Snapshot Job", std::to_string(kSnapshot)}}));
    std::filesystem::create_directories(JobFile(kCatalog, "CATALOG"));
    CatalogInfo cat{};
    ASSERT_EQ(1, CATALOG_S_Create(&cat, kCatalog, CATALOG_VOLUME_NTFS, 1, 0, kStart + kSnapshot, kSnapshot));
    ASSERT_EQ(1, NTFSScanPath(nullptr, kSnapshot, &cat));
    EXPECT_EQ(0, cat.iErrorMark);
    ASSERT_EQ(1, CATALOG_S_Close(&cat, 1, 1, 1));
  }
  // The job manager's catalog jobs, run by the data mover's thread (job IDs
  // from 600 on, past the snapshots').
  void StartCatalogJobs() {
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
    ASSERT_EQ(1, DM_S_Init());
    CATALOG_pfnPingJob = nullptr;
    JOB_dwCounter = 600;
    catalogJobs = true;
  }
  // The job manager's catalog job of the snapshot, run to its end.
  void Catalogue(DWORD dwSnapshot) {
    const DWORD id = datamover_test::AddCatalogJob(dwSnapshot);
    ASSERT_TRUE(datamover_test::CatalogJobEnded(id, std::chrono::seconds(60)));
    ASSERT_EQ(std::to_string(JOB_STATE_COMPLETED), history.Get(id, "State"));
  }
  // The date folder's name of snapshot kSnapshot.
  static std::string SnapshotDate() {
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    DATE_CreateDateRestore(kStart + kSnapshot, date);
    return date;
  }
  std::string Path(const std::string& name) {
    return "\\" + agent + "\\Daily\\C_\\all_snapshots\\" + SnapshotDate() + (name.empty() ? "" : "\\" + name);
  }
  FS_FILE_INFO_ENTRY_def* Get(const std::string& path, DWORD type = FLR_PATH_INTERNAL_ADVANCED,
                              SECURITY_SID_def* login = nullptr) {
    FS_FILE_INFO_ENTRY_def* fd = FLR_S_GetNext(reinterpret_cast<const BYTE*>(path.c_str()), nullptr, type, 0, 0, login);
    if (fd) open.push_back(fd);
    return fd;
  }
  // The address of the file at that path of the image, as fls lists it.
  std::string Address(const std::string& name) {
    const std::string listing = ShOutput("fls -r -p " + Image());
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t');
      if (tab == std::string::npos || line.substr(tab + 1) != name) continue;
      const size_t colon = line.find(':');
      std::string address = line.substr(4, colon - 4);
      address.erase(0, address.find_first_not_of(' '));
      return address;
    }
    return "";
  }
  // icat's bytes of the file at that path of the image.
  std::string Icat(const std::string& name) {
    const std::string address = Address(name);
    return address.empty() ? "<not listed>" : ShOutput("icat " + Image() + " " + address);
  }
  std::string Read(FS_FILE_INFO_ENTRY_def* fd, QWORD at, DWORD length, int* result) {
    std::string out(length, '\0');
    *result = FLR_S_Read(reinterpret_cast<BYTE*>(out.data()), fd, static_cast<DWORD>(at), static_cast<DWORD>(at >> 32),
                         length);
    out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
    return out;
  }
  std::vector<FS_FILE_INFO_ENTRY_def*> open;
  bool started = false, catalogJobs = false;
  std::string agent = "SRV1", volumeId = "11";  // of the snapshots Store makes
  QWORD sectors = kSectors;
};

}  // namespace ntfs_snapshot_test
