// File-level access over the views' catalog of three versions, placed below
// the logical views as SRV1 \ Daily \ C_ (job history of the three snapshots
// with their volume, policy and catalogs), with the scan threads running.
#pragma once

#include "ViewsFixture.h"

#include "catalog/CLCache.h"
#include "catalog/Flr.h"
#include "datamover/ScanThread.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "manager/MGR.h"
#include "security/Security.h"

#include <algorithm>
#include <string>
#include <vector>

namespace catalog_test {

// Builds on the views' catalog by adding the job history that places it in the logical tree, then
// starts the modules and scan threads that file-level access uses. Tests open descriptors by path
// with Get and step through a directory with Next; both register the result through Keep, so
// TearDown can close whatever a test left open.
class FlrTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so the failure has to be
    // checked here.
    if (HasFatalFailure()) return;
    if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    // Gives jobs 10, 11 and 12: the first has sub-type 1 and base job 0, the other two have
    // sub-type 2 and base job 10.
    for (DWORD i = 0; i < 3; ++i)
      ASSERT_EQ(1, history.Record(10 + i, {{"Sub-Type", i ? "2" : "1"},
                                           {"Base Job", i ? "10" : "0"},
                                           {"Volume ID", "11"},
                                           {"Volume Type", "3"},
                                           {"MGR Action Item ID", "5"},
                                           {"Action ITEM name", "Daily"},
                                           {"Class user friendly name", "Signature 0x11 on SRV1 VolLetter C:"}}));
    ASSERT_EQ(1, SECURITY_S_Init());
    ASSERT_EQ(1, FLR_S_Init());
    ASSERT_EQ(1, CLCACHE_S_Init());
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, SCAN_THREAD_S_Init());
    // Set only after every ASSERT above has passed, so TearDown does not stop scan threads whose
    // start was never reached.
    threads = true;
    // The actions lock the catalog's entry themselves.
    CAT_CACHE_S_UnlockEntry(entry);
    entry = nullptr;
  }
  void TearDown() override {
    // Open descriptors are closed first, while the scan threads still run and the logical view
    // still exists.
    for (FS_FILE_INFO_ENTRY_def* fd : open) FLR_S_CloseFD(fd);
    open.clear();
    if (threads) SCAN_THREAD_S_Stop();
    CLCACHE_S_FreeLogicView();
    ViewsTest::TearDown();
  }

  // A second catalog of its own, job 40 of snapshot 41 (D: of SRV1), made
  // empty into c.
  void CreateSecondCatalog(CatalogInfo* c) {
    // The two records refer to each other: snapshot 41 names catalog job 40, and job 40 names
    // snapshot 41.
    ASSERT_EQ(1, history.Record(41, {{"Type", "1"},
                                     {"Sub-Type", "1"},
                                     {"State", "67"},
                                     {"Start time", std::to_string(kT1)},
                                     {"Catalog JOB", "40"},
                                     {"Volume ID", "22"},
                                     {"Volume Type", "3"},
                                     {"MGR Action Item ID", "5"},
                                     {"Action ITEM name", "Daily"},
                                     {"Class user friendly name", "Signature 0x22 on SRV1 VolLetter D:"}}));
    ASSERT_EQ(1, history.Record(40, {{"Type", "3"}, {"Sub-Type", "1"}, {"State", "67"}, {"Snapshot Job", "41"}}));
    // Called for its side effect: it makes the job's CATALOG folder before the catalog is created.
    Folder(40);
    ASSERT_EQ(1, CATALOG_S_Create(c, 40, CATALOG_VOLUME_NTFS, 1, 0, kT1, 41));
  }
  static std::string C(const std::string& rest) { return "\\SRV1\\Daily\\C_" + rest; }
  // Null passes through unrecorded, so callers can test the result for the end of a listing or a
  // failed open.
  FS_FILE_INFO_ENTRY_def* Keep(FS_FILE_INFO_ENTRY_def* fd) {
    if (fd) open.push_back(fd);
    return fd;
  }
  FS_FILE_INFO_ENTRY_def* Get(const std::string& path, DWORD type = FLR_PATH_INTERNAL_ADVANCED,
                              SECURITY_SID_def* login = nullptr) {
    return Keep(FLR_S_GetNext(reinterpret_cast<const BYTE*>(path.c_str()), nullptr, type, 0, 0, login));
  }
  // Passes a directory descriptor and no path, the reverse of Get, so repeated calls on the same
  // dir step through its entries.
  FS_FILE_INFO_ENTRY_def* Next(FS_FILE_INFO_ENTRY_def* dir, DWORD type = FLR_PATH_INTERNAL_ADVANCED, int resume = 0) {
    return Keep(FLR_S_GetNext(nullptr, dir, type, 0, resume, nullptr));
  }
  // The names stepping the directory gives (8-bit caller).
  std::vector<std::string> Names(FS_FILE_INFO_ENTRY_def* dir, DWORD type = FLR_PATH_INTERNAL_ADVANCED, int resume = 0) {
    std::vector<std::string> out;
    // The limit of 100 names ends the loop even if stepping never returns null. The descriptors
    // stay open until TearDown.
    for (FS_FILE_INFO_ENTRY_def* c = Next(dir, type, resume); c && out.size() < 100; c = Next(dir, type, resume))
      out.push_back(NameOf(c, false));
    return out;
  }
  // Takes fd off the list so TearDown does not close it twice. It must still be on the list,
  // because erasing the end iterator is undefined.
  void Close(FS_FILE_INFO_ENTRY_def* fd) {
    open.erase(std::find(open.begin(), open.end(), fd));
    EXPECT_EQ(1, FLR_S_CloseFD(fd));
  }
  CatalogInfo* Catalog() {
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(20, 1, 1);
    // CAT_CACHE_UNUSABLE is a marker and not an entry, so it is ruled out before the pointer is
    // followed; both it and null give null.
    return e && e != CAT_CACHE_UNUSABLE ? e->psCatalog : nullptr;
  }

  std::vector<FS_FILE_INFO_ENTRY_def*> open;
  bool threads = false;
};

}  // namespace catalog_test
