// The catalog cache over real catalog folders: eviction of the oldest free
// entry, a full cache of locked entries, a missing catalog, the zombie check
// on an injected clock, a flush that waits for a holder, and the readers
// bound by volume type.
#include "CatalogFixture.h"

#include "filesystems/Ntfs.h"
#include "filesystems/NtfsSecurity.h"
#include "foundation/Date.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace catalog_test;

// Counts in milliseconds: the idle test adds 299'000 to move the clock by 299 seconds. Only that
// test installs Now as the time source; the others run without it.
std::atomic<LONGLONG> g_nowMs{0};
LONGLONG Now() { return g_nowMs.load(); }

class CatalogCache : public CatalogTest {
 protected:
  void TearDown() override {
    CatalogTest::TearDown();
    // Comes after the base teardown, so that teardown still sees the injected clock, and the next
    // test starts without it.
    DATE_S_SetNowSource(nullptr);
  }
  // A catalog of one nameless root for the job.
  void Make(int job, DWORD type = CATALOG_VOLUME_NTFS) {
    Folder(job);
    CatalogInfo c{};
    ASSERT_EQ(1, CATALOG_S_Create(&c, job, type, 1, 0, 1000 + job, job));
    FS_FILE_INFO_ENTRY_def* root = Fd("", true, 5);
    ASSERT_EQ(1, Walk(&c, root));
    ASSERT_EQ(1, CATALOG_S_Close(&c, 1, 1, 1));
  }
  // The second argument 0 only looks the job up, whereas 1 also opens a catalog that is not
  // cached. With 1 here, an evicted job would be loaded again and the check would disturb what it
  // measures.
  static bool Cached(int job) { return CAT_CACHE_S_GetCacheCatalog(job, 0, 1) != nullptr; }
};

TEST_F(CatalogCache, TheSixthCatalogEvictsTheOldestFreeOne) {
  for (int job = 1; job <= 6; ++job) Make(job);
  for (int job = 1; job <= 5; ++job) {
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(job);
    ASSERT_NE(nullptr, e);
    EXPECT_NE(nullptr, e->psCatalog->psRoot);
    // Job 1 keeps its lock. Jobs 2 to 5 are free but stay cached, so all five places are taken
    // before job 6 is asked for.
    if (job != 1) CAT_CACHE_S_UnlockEntry(e);
  }
  // Job 1 is locked, job 2 referenced: job 3 goes.
  CAT_CACHE_S_GetCacheCatalog(2, 0, 1)->dwReferences = 1;
  // Failure has two forms, a null pointer and CAT_CACHE_UNUSABLE, so both are ruled out before the
  // entry counts as loaded.
  CAT_CACHE_ENTRY_def* sixth = CAT_CACHE_S_GetCacheCatalog(6, 1, 1);
  ASSERT_NE(nullptr, sixth);
  ASSERT_NE(CAT_CACHE_UNUSABLE, sixth);
  EXPECT_EQ((std::vector<bool>{true, true, false, true, true, true}),
            (std::vector<bool>{Cached(1), Cached(2), Cached(3), Cached(4), Cached(5), Cached(6)}));
  EXPECT_EQ(5u, CAT_CACHE_CatalogCacheInCacheNum.load());
  CAT_CACHE_S_GetCacheCatalog(1, 0, 1)->sLock.release();
  CAT_CACHE_S_GetCacheCatalog(2, 0, 1)->dwReferences = 0;
}

TEST_F(CatalogCache, AFullCacheOfLockedEntriesFailsAfterTenTriesAndAMissingCatalogAtOnce) {
  for (int job = 1; job <= 6; ++job) Make(job);
  std::vector<CAT_CACHE_ENTRY_def*> held;
  // With every one of the five places locked, no entry can be evicted for job 6.
  for (int job = 1; job <= 5; ++job) held.push_back(CAT_CACHE_S_GetFromCacheAndLock(job));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(nullptr, CAT_CACHE_S_GetFromCacheAndLock(6));
  const auto waited = std::chrono::steady_clock::now() - start;
  // Nine waits of 200, 230, ... 440 ms (2880 ms) between ten tries.
  EXPECT_GE(waited, std::chrono::milliseconds(2800));
  EXPECT_TRUE(TraceHas("CAT_CACHE_S_GetFromCacheAndLock: Could not get catalog - 6"));
  for (CAT_CACHE_ENTRY_def* e : held) CAT_CACHE_S_UnlockEntry(e);

  Folder(40);  // a folder without CATALOG.CFG
  // The plain look-up reports a catalog that fails to open as CAT_CACHE_UNUSABLE; the locking one
  // below turns the same failure into a null pointer.
  EXPECT_EQ(CAT_CACHE_UNUSABLE, CAT_CACHE_S_GetCacheCatalog(40, 1, 1));
  EXPECT_EQ(nullptr, CAT_CACHE_S_GetFromCacheAndLock(40));
  // One open for each call: the look-up with lock did not try again.
  EXPECT_EQ(2, TraceCount("Catalog 40 Open: error in open config file"));
  EXPECT_FALSE(FileExists(Folder(40) + "CATALOG.CFG"));
}

TEST_F(CatalogCache, AnEntryIdleForThreeHundredSecondsIsClosedUnlessHeld) {
  g_nowMs = 1'000'000'000'000LL;
  // Set before the catalogs are opened, so that their last use and the later checks are measured
  // on the same clock.
  DATE_S_SetNowSource(Now);
  for (int job = 1; job <= 3; ++job) {
    Make(job);
    CAT_CACHE_S_UnlockEntry(CAT_CACHE_S_GetFromCacheAndLock(job));
  }
  // Two different holds are tried: job 2 has a reference but no lock, job 3 a lock but no
  // reference. Job 1 has neither.
  CAT_CACHE_S_GetCacheCatalog(2, 0, 1)->dwReferences = 1;
  CAT_CACHE_ENTRY_def* locked = CAT_CACHE_S_GetCacheCatalog(3, 0, 1);
  ASSERT_TRUE(locked->sLock.try_acquire());
  g_nowMs += 299'000;
  CATALOG_S_CheckZombiCatalogsInCache();
  EXPECT_TRUE(Cached(1));
  // Idle time is now 299 + 1 = 300 seconds, so the limit itself already closes an entry. The
  // Cached(1) look-up at 299 seconds must not count as a use, or job 1 would survive this check.
  g_nowMs += 1'000;
  CATALOG_S_CheckZombiCatalogsInCache();
  EXPECT_FALSE(Cached(1));
  EXPECT_TRUE(Cached(2));
  EXPECT_TRUE(Cached(3));
  locked->sLock.release();
  CAT_CACHE_S_GetCacheCatalog(2, 0, 1)->dwReferences = 0;
}

TEST_F(CatalogCache, AFlushWaitsForTheHolderAndClosesEverything) {
  Make(1);
  Make(2);
  CAT_CACHE_ENTRY_def* held = CAT_CACHE_S_GetFromCacheAndLock(1);
  ASSERT_NE(nullptr, held);
  ASSERT_NE(nullptr, CAT_CACHE_S_GetFromCacheAndLock(2));
  CAT_CACHE_S_UnlockEntry(CAT_CACHE_S_GetCacheCatalog(2, 0, 1));
  // The lock is taken on the test's thread and given back on this one, so the flush has to block
  // until then. The flush runs on the test's thread, which therefore cannot do the unlocking
  // itself.
  std::thread holder([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    CAT_CACHE_S_UnlockEntry(held);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(1, CAT_CACHE_S_Flush());
  // The bound is 50 ms under the holder's sleep, because the sleep may begin before start is read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  holder.join();
  EXPECT_EQ(0u, CAT_CACHE_CatalogCacheInCacheNum.load());
  EXPECT_FALSE(Cached(1));
}

TEST_F(CatalogCache, ReadersAreBoundByVolumeType) {
  struct Case {
    DWORD type;
    bool opens;
    // A null reader means that the address is not compared; for UFS the test only asks that some
    // reader is set.
    DWORD (*reader)(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE*, QWORD, DWORD);
    bool security;
  } cases[] = {{CATALOG_VOLUME_NTFS, true, NTFSReadFile, true},
               {CATALOG_VOLUME_UFS, true, nullptr, false},
               {CATALOG_VOLUME_VXFS, true, nullptr, false},
               {4, false, nullptr, false}};
  int job = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.type);
    Make(job, k.type);
    CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(job, 1, 1);
    if (!k.opens) {
      // Creating a catalog of type 4 succeeds and only opening it is refused, here with a null
      // pointer and not CAT_CACHE_UNUSABLE.
      EXPECT_EQ(nullptr, e);
      EXPECT_TRUE(TraceHas("unknown volume type"));
      continue;
    }
    ASSERT_NE(nullptr, e);
    if (k.reader) {
      EXPECT_EQ(k.reader, e->psCatalog->pfnReadFile);
    }
    if (k.type == CATALOG_VOLUME_UFS) {
      EXPECT_NE(nullptr, e->psCatalog->pfnReadFile);
    }
    EXPECT_EQ(k.security, e->psCatalog->pfnGetSecurityDescriptor != nullptr);
    ++job;
  }
}

// The oldest shown version reaches the cached catalog's settings at once.
TEST_F(CatalogCache, TheLastShownVersionIsWrittenThroughTheCache) {
  Make(7);
  EXPECT_EQ(0, CATALOG_S_SetLastShownSnapshot(0, 3, 1));
  ASSERT_EQ(1, CATALOG_S_SetLastShownSnapshot(7, 3, 1));
  // Read while the catalog is still cached, which shows that the setter writes the file itself and
  // does not leave it to the flush. The -1 in the text comes back below as 0xFFFFFFFF, since the
  // field is unsigned.
  EXPECT_NE(std::string::npos, File(7, "CATALOG.CFG").find("dwLastShownCatalogJobID\t=\t-1"));
  CAT_CACHE_S_Flush();
  CatalogInfo c{};
  ASSERT_EQ(1, CATALOG_S_Open(&c, 7, 0));
  EXPECT_EQ(0xFFFFFFFFu, c.dwLastShownCatalogJobID);
  CATALOG_S_Close(&c, 1, 1, 0);
}

}  // namespace
