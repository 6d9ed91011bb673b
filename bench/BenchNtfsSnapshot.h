// A large file in a snapshot stored in the repository and catalogued by the
// NTFS reader, as the NTFS end-to-end tests store theirs (an mkntfs image
// filled by ntfscp, its megablock files and block map, its history record
// and catalog), and catalogs written directly from file descriptors, for
// directories of many entries that no image needs to hold.
#pragma once

#include "BenchCatalogServer.h"
#include "BenchTemp.h"
#include "datamover/DataMoverFixture.h"
#include "common/QuietShell.h"
#include "filesystems/NtfsScan.h"
#include "foundation/DataList.h"
#include "foundation/Date.h"
#include "repository/VcmLib.h"

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "catalog/Flr.h"
#include "datamover/ScanThread.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SkipList.h"
#include "security/Security.h"
#include "volumes/FSTree.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// A directory of the root of a written catalog: "f0" ... files and "s0" ... directories.
struct BENCH_WIDE_DIR_def {
  const char* name;
  DWORD files, dirs;
};

// Writes NTFS catalog dwCatalog of snapshot dwSnapshot (its job folder's
// CATALOG folder must exist): the wide directories below the root and, when
// qwBigFile is not 0, a file "big" of that size in the root. 1 on success.
inline bool BENCH_WriteWideCatalog(DWORD dwCatalog, DWORD dwSnapshot, const std::vector<BENCH_WIDE_DIR_def>& wide,
                                   QWORD qwBigFile) {
  CatalogInfo c{};
  if (!CATALOG_S_Create(&c, dwCatalog, CATALOG_VOLUME_NTFS, 1, 0, BENCH_kSnapshotTime, dwSnapshot)) return false;
  QWORD inode = 100;
  FS_FILE_INFO_ENTRY_def* root = BENCH_CatalogEntry("", true, 5, nullptr);
  std::vector<FS_FILE_INFO_ENTRY_def*> all{root};
  FS_FILE_INFO_ENTRY_def* lastDir = nullptr;
  for (const auto& w : wide) {
    FS_FILE_INFO_ENTRY_def* d = BENCH_CatalogEntry(w.name, true, inode++, root);
    all.push_back(d);
    (lastDir ? lastDir->psNextDir : root->psSubDir) = d;
    lastDir = d;
    FS_FILE_INFO_ENTRY_def* lastSub = nullptr;
    for (DWORD i = 0; i < w.dirs; ++i) {
      FS_FILE_INFO_ENTRY_def* s = BENCH_CatalogEntry("s" + std::to_string(i), true, inode++, d);
      all.push_back(s);
      (lastSub ? lastSub->psNextDir : d->psSubDir) = s;
      lastSub = s;
    }
    FS_FILE_INFO_ENTRY_def* lastFile = nullptr;
    for (DWORD i = 0; i < w.files; ++i) {
      FS_FILE_INFO_ENTRY_def* f = BENCH_CatalogEntry("f" + std::to_string(i), false, inode++, d);
      all.push_back(f);
      (lastFile ? lastFile->psNextFile : d->psNextFile) = f;
      lastFile = f;
    }
  }
  if (qwBigFile) {
    FS_FILE_INFO_ENTRY_def* big = BENCH_CatalogEntry("big", false, inode++, root);
    big->qwFileRealSize = qwBigFile;
    root->psNextFile = big;
    all.push_back(big);
  }
  bool ok = CATALOG_S_OnScanDir(&c, root) == 1;
  for (FS_FILE_INFO_ENTRY_def* d = root->psSubDir; ok && d; d = d->psNextDir) {
    ok = CATALOG_S_OnScanDir(&c, d) == 1;
    for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; ok && s; s = s->psNextDir)
      ok = CATALOG_S_OnScanDir(&c, s) == 1 && CATALOG_S_OnScanDirEnd(&c, s) == 1;
    ok = ok && CATALOG_S_OnScanDirEnd(&c, d) == 1;
  }
  ok = ok && CATALOG_S_OnScanDirEnd(&c, root) == 1 && CATALOG_S_SaveRootDir(&c, root) == 1;
  ok = CATALOG_S_Close(&c, 1, 1, 1) == 1 && ok;
  for (FS_FILE_INFO_ENTRY_def* fd : all) FreeFileInfoEntry(fd);
  return ok;
}

// The data mover's fixture (Base: DataMoverTest or one built on it) on a
// private root (TMPDIR): the job manager's file store with one folder
// location, the history database, the block maps and the repository I/O
// threads, with the catalog and file-level access running over them.
template <class Base>
class SnapshotFileOn : public Base {
 public:
  using Base::history;
  using Base::JobFile;
  using Base::Map;
  using Base::root;

  static constexpr DWORD kSnapshot = 5, kCatalog = 6;
  void TestBody() override {}

  // Makes the snapshot (with that many repository I/O threads); "" or why
  // it could not.
  std::string Make(QWORD fileBytes, DWORD dwIoThreads = 1) {
    this->SetUp();
    if (this->HasFatalFailure()) return "the fixture did not start";
    set = true;
    this->StartThreads(dwIoThreads);
    if (this->HasFatalFailure()) return "the repository threads did not start";
    if (SKIP_LIST_S_Init() != 1 || DATA_LIST_S_Init() != 1 || CATALOG_S_Init() != 1 || CAT_CACHE_S_Init() != 1 ||
        MSGQPRIORITY_S_Init() != 1 || SECURITY_S_Init() != 1 || FLR_S_Init() != 1 || CLCACHE_S_Init() != 1 ||
        SCAN_THREAD_S_Init() != 1)
      return "a module did not start";
    threads = true;
    // The volume: the file, a quarter more and 64 MiB for the file system, in
    // whole blocks (ntfscp finds no room for a gigabyte in 64 MiB more, nor for
    // 256 MiB in 96 MiB more).
    sectors = ((fileBytes + fileBytes / 4 + (64ull << 20)) / datamover_test::kBlock) * (datamover_test::kBlock / 512);
    image = root / "ntfs.img";
    const std::string host = root / "big.bin";
    if (Sh("truncate -s " + std::to_string(sectors * 512) + " " + image + " && mkntfs -F -f -q -c 4096 " + image +
           " && head -c " + std::to_string(fileBytes) + " /dev/urandom > " + host + " && ntfscp -f " + image + " " +
           host + " big.bin") != 0)
      return "the image could not be made";
    if (!Store()) return "the snapshot could not be stored";
    if (!Catalogue()) return "the snapshot could not be catalogued";
    return "";
  }
  ~SnapshotFileOn() override {
    if (threads) {
      SCAN_THREAD_S_Stop();
      CLCACHE_S_FreeLogicView();
      CAT_CACHE_S_Flush();
    }
    if (set) this->TearDown();
  }

  // The image as finished snapshot kSnapshot: its megablock files (8,192
  // blocks of 16 KB each), their block maps and its history record.
  bool Store() {
    std::filesystem::create_directories(JobFile(kSnapshot, ""));
    VolumeControlHandle_def h = Map(kSnapshot);
    const DWORD blocks = static_cast<DWORD>(sectors / 32);
    const DWORD megablocks = (blocks + datamover_test::kBlocksInMegablock - 1) / datamover_test::kBlocksInMegablock;
    for (DWORD m = 0; m < megablocks; ++m) {
      char name[32];
      snprintf(name, sizeof name, "MBLK%04X.DAT", static_cast<unsigned>(m));
      const unsigned mib = datamover_test::kBlocksInMegablock * datamover_test::kBlock >> 20;
      if (Sh("dd if=" + image + " of=" + JobFile(kSnapshot, name) + " bs=1M skip=" + std::to_string(m * mib) +
             " count=" + std::to_string(mib) + " conv=sparse") != 0)
        return false;
      const DWORD first = m * datamover_test::kBlocksInMegablock;
      const DWORD count = std::min(blocks - first, datamover_test::kBlocksInMegablock);
      std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> entries(count);
      for (DWORD i = 0; i < count; ++i) entries[i] = {i * 32, kSnapshot, 0xFF};
      if (VCMLIB_S_SetBlocksControlData(&h, first, count, entries.data()) != 1 ||
          VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, m, static_cast<int>(count)) != 1)
        return false;
    }
    return VCMLIB_S_FlushVolumeControlData(&h, 1) == 1 &&
           history.Record(kSnapshot, {{"Type", "1"},
                                      {"Sub-Type", std::to_string(JOB_SUB_TYPE_FULL)},
                                      {"State", std::to_string(JOB_STATE_COMPLETED)},
                                      {"Volume Type", std::to_string(VMDB_VOLUME_TYPE_NTFS)},
                                      {"Volume ID", "11"},
                                      {"Volume Length", std::to_string(sectors - 1)},
                                      {"Base Job", "0"},
                                      {"Start time", std::to_string(BENCH_kSnapshotTime + kSnapshot)},
                                      {"Catalog JOB", std::to_string(kCatalog)},
                                      {"MGR Action Item ID", "5"},
                                      {"Action ITEM name", "Daily"},
                                      {"Class user friendly name", "Signature 0x11 on SRV1 VolLetter C:"}}) == 1;
  }
  // Catalog kCatalog of the snapshot, written by the NTFS reader.
  bool Catalogue() {
    if (history.Record(kCatalog, {{"Type", "3"},
                                  {"Sub-Type", "1"},
                                  {"State", std::to_string(JOB_STATE_COMPLETED)},
                                  {"Snapshot Job", std::to_string(kSnapshot)}}) != 1)
      return false;
    std::filesystem::create_directories(JobFile(kCatalog, "CATALOG"));
    CatalogInfo cat{};
    if (CATALOG_S_Create(&cat, kCatalog, CATALOG_VOLUME_NTFS, 1, 0, BENCH_kSnapshotTime + kSnapshot, kSnapshot) != 1) return false;
    const bool scanned = NTFSScanPath(nullptr, kSnapshot, &cat) == 1 && !cat.iErrorMark;
    return CATALOG_S_Close(&cat, 1, 1, 1) == 1 && scanned;
  }
  FS_FILE_INFO_ENTRY_def* Open() {
    char date[CATALOG_DATE_TEXT_SIZE] = "";
    DATE_CreateDateRestore(BENCH_kSnapshotTime + kSnapshot, date);
    const std::string path = "\\SRV1\\Daily\\C_\\all_snapshots\\" + std::string(date) + "\\big.bin";
    return FLR_S_GetNext(reinterpret_cast<const BYTE*>(path.c_str()), nullptr, FLR_PATH_INTERNAL_ADVANCED, 0, 0,
                         nullptr);
  }
  // The sum of every 4,096th byte of the file copied into the image.
  uint64_t SourceSum() {
    std::ifstream in(root / "big.bin", std::ios::binary);
    std::vector<char> buffer(65536);
    uint64_t total = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); i += 4096) total += static_cast<BYTE>(buffer[static_cast<size_t>(i)]);
      if (!in) break;
    }
    return total;
  }
  // The file's address in the image, as fls lists it ("" when not listed).
  std::string Address() {
    std::istringstream in(ShOutput("fls -p " + image));
    std::string line;
    while (std::getline(in, line)) {
      const size_t tab = line.find('\t'), colon = line.find(':');
      if (tab == std::string::npos || colon == std::string::npos || line.substr(tab + 1) != "big.bin") continue;
      std::string address = line.substr(4, colon - 4);
      address.erase(0, address.find_first_not_of(' '));
      return address;
    }
    return "";
  }

  QWORD sectors = 0;
  std::string image;
  bool set = false, threads = false;
};

using SnapshotFile = SnapshotFileOn<datamover_test::DataMoverTest>;
