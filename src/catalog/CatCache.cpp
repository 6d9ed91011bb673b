// The catalog cache: the list of open catalogs, their entry locks, eviction,
// the zombie check and the flush.
#include "catalog/CatCache.h"

#include "filesystems/Ntfs.h"
#include "filesystems/NtfsSecurity.h"
#include "filesystems/Ufs.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "foundation/MemPool.h"

#include <chrono>
#include <thread>

// Changes together with the list: GetLocked raises it once an entry is linked, Dispose lowers it
// for an entry already unlinked, both under the cache lock.
Relaxed<DWORD> CAT_CACHE_CatalogCacheInCacheNum{0};
Relaxed<DWORD> CATALOG_dwZombieChecks{0};

namespace {

// The cache lock. A plain mutex: the holder sleeps under it between tries,
// as the look-up with lock does.
std::mutex g_cacheLock;
CAT_CACHE_ENTRY_def* g_first = nullptr;  // guarded by g_cacheLock; new entries at the tail
Published<DWORD> g_initialised{0};

DWORD NowSeconds() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

void WaitMs(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The volume reader gives a signed count. Zero and negative results both become 0 here, since a
// negative one turned into a DWORD would look like a huge length.
DWORD UfsReadFile(DWORD job, FS_FILE_INFO_ENTRY_def* file, BYTE* buffer, QWORD offset, DWORD length) {
  const int got = UFSReadFileData(job, file, buffer, offset, length);
  return got > 0 ? static_cast<DWORD>(got) : 0;
}

// Compares addresses without reading through e, so it can also be asked about a pointer whose
// entry has since been closed and freed. The caller holds the cache lock.
bool InList(const CAT_CACHE_ENTRY_def* e) {
  for (CAT_CACHE_ENTRY_def* x = g_first; x; x = x->psNext)
    if (x == e) return true;
  return false;
}

void Unlink(CAT_CACHE_ENTRY_def* e) {
  for (CAT_CACHE_ENTRY_def** p = &g_first; *p; p = &(*p)->psNext)
    if (*p == e) {
      *p = e->psNext;
      return;
    }
}

void FreeInfo(CatalogInfo* c) {
  if (c) MEM_S_FreeChunk(&CATALOG_sInfoPool, c);
}

// Closes an unlinked entry's catalog and frees it; true when the close
// succeeded.
bool Dispose(CAT_CACHE_ENTRY_def* e, int mode) {
  // The entry leaves memory and the count even when the close fails; the result only reports the
  // failure.
  bool ok = true;
  if (e->psCatalog) {
    ok = CATALOG_S_Close(e->psCatalog, 1, mode, 0) == 1;
    if (!ok) EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_S_CloseCacheCatalog: Can not cose the catalog\n");
    // The lock lives inside the entry deleted below, so the pointer is cleared before the info
    // chunk goes back to its pool.
    e->psCatalog->pDescriptorLock = nullptr;
    FreeInfo(e->psCatalog);
  }
  delete e;
  CAT_CACHE_CatalogCacheInCacheNum = CAT_CACHE_CatalogCacheInCacheNum - 1;
  return ok;
}

CAT_CACHE_ENTRY_def* GetLocked(DWORD job, int open) {
  for (CAT_CACHE_ENTRY_def* e = g_first; e; e = e->psNext)
    if (e->dwJobID == job) return e;
  if (!open) return nullptr;
  // Room is made before anything is opened. When none of the five can be evicted the answer is
  // null, which GetFromCacheAndLock takes as a reason to wait and try again.
  if (CAT_CACHE_CatalogCacheInCacheNum >= CAT_CACHE_MAX_CATALOGS && !CAT_CACHE_CloseCacheCatalog(nullptr, 1))
    return nullptr;
  CAT_CACHE_ENTRY_def* e = new (std::nothrow) CAT_CACHE_ENTRY_def;
  if (!e) {
    EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_GetCacheCatalog: Could not create cache entry.\n");
    return nullptr;
  }
  e->psNext = nullptr;
  e->dwJobID = job;
  e->psSecurityVolume = nullptr;
  e->dwLastUsed = NowSeconds();
  CatalogInfo* c = static_cast<CatalogInfo*>(MEM_S_GetChunk(&CATALOG_sInfoPool));
  if (!c) {
    EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_GetCacheCatalog: Could not create catalog info entry.\n");
    delete e;
    return nullptr;
  }
  // A failed open answers CAT_CACHE_UNUSABLE rather than null, so the retry loop ends at once
  // instead of waiting for a catalog that will not open.
  if (!CATALOG_S_Open(c, job, 0)) {
    EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_GetCacheCatalog: Could not open catalog.\n");
    FreeInfo(c);
    delete e;
    return CAT_CACHE_UNUSABLE;
  }
  switch (c->eVolumeType) {
    case CATALOG_VOLUME_NTFS:
      c->pfnReadFile = NTFSReadFile;
      c->pfnGetSecurityDescriptor = NTFS_ACLGetAcl;
      break;
    case CATALOG_VOLUME_UFS:
      c->pfnReadFile = UfsReadFile;
      c->pfnGetSecurityDescriptor = nullptr;
      break;
    case CATALOG_VOLUME_VXFS:
      // The VxFS file-data reader is bound once that reader exists.
      c->pfnReadFile = nullptr;
      c->pfnGetSecurityDescriptor = nullptr;
      break;
    default:
      EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_CATALOG_Scan: Sorry, unknown volume type\n");
      CATALOG_S_Close(c, 1, 1, 0);
      FreeInfo(c);
      delete e;
      return nullptr;
  }
  c->pDescriptorLock = &e->sDescriptorLock;
  c->dwDescriptorCount = 1;
  c->psCacheEntry = e;
  e->psCatalog = c;
  // New entries go to the tail, so eviction, which searches from the head, takes the idle catalog
  // opened earliest, not the one least recently used.
  CAT_CACHE_ENTRY_def** tail = &g_first;
  while (*tail) tail = &(*tail)->psNext;
  *tail = e;
  CAT_CACHE_CatalogCacheInCacheNum = CAT_CACHE_CatalogCacheInCacheNum + 1;
  return e;
}

}  // namespace

int CAT_CACHE_S_Init(void) {
  if (!CATALOG_S_Init()) {
    EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_S_Init: Could not create FLR_CatalogInfoMemoryPool.\n");
    return 0;
  }
  g_initialised = 1;
  return 1;
}

// The mutex is not recursive: a caller that already holds the cache lock must pass takeLock 0.
CAT_CACHE_ENTRY_def* CAT_CACHE_S_GetCacheCatalog(DWORD job, int open, int takeLock) {
  if (!takeLock) return GetLocked(job, open);
  std::lock_guard<std::mutex> g(g_cacheLock);
  return GetLocked(job, open);
}

int CAT_CACHE_S_CheckIfInCacheAndLock(CAT_CACHE_ENTRY_def* e, int takeLock) {
  std::unique_lock<std::mutex> g(g_cacheLock, std::defer_lock);
  if (takeLock) g.lock();
  // Membership is tested first, so the entry's semaphore is touched only while the entry is known
  // to exist.
  return InList(e) && e->sLock.try_acquire() ? 1 : 0;
}

int CAT_CACHE_S_LockCacheEntry(CAT_CACHE_ENTRY_def* e, DWORD job, int takeLock) {
  {
    std::unique_lock<std::mutex> g(g_cacheLock, std::defer_lock);
    if (takeLock) g.lock();
    // The job is compared as well as the address, because a new entry for another job may have
    // been allocated where a closed one was.
    if (!InList(e) || e->dwJobID != job) {
      EVENT_LOG_TRACE(8, CATALOG, "CAT_CACHE_S_LockCacheEntry: Could not lock entry entry ID changed - %d.\n",
                      static_cast<int>(job));
      return 0;
    }
  }
  // Ten tries have nine waits between them, 200, 230 and so on up to 440 ms, 2880 ms in all. With
  // takeLock the cache lock is free during the waits; without it the caller keeps it throughout.
  DWORD wait = CAT_CACHE_FIRST_WAIT_MS;
  for (int tries = 0; tries < CAT_CACHE_TRIES; ++tries) {
    if (CAT_CACHE_S_CheckIfInCacheAndLock(e, takeLock)) {
      e->dwLastUsed = NowSeconds();
      return 1;
    }
    if (tries + 1 < CAT_CACHE_TRIES) {
      WaitMs(wait);
      wait += CAT_CACHE_WAIT_STEP_MS;
    }
  }
  EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_S_LockCacheEntry: Could not lock entry - %d\n", static_cast<int>(job));
  return 0;
}

CAT_CACHE_ENTRY_def* CAT_CACHE_S_GetFromCacheAndLock(DWORD job) {
  // The cache lock is held across both the look-up and the wait for the entry lock, so the entry
  // cannot be closed in between. Waiting still makes sense, since CAT_CACHE_S_UnlockEntry does not
  // need the cache lock.
  std::lock_guard<std::mutex> g(g_cacheLock);
  CAT_CACHE_ENTRY_def* e = nullptr;
  DWORD wait = CAT_CACHE_FIRST_WAIT_MS;
  for (int tries = 0; tries < CAT_CACHE_TRIES; ++tries) {
    e = GetLocked(job, 1);
    if (e) break;
    if (tries + 1 < CAT_CACHE_TRIES) {
      WaitMs(wait);
      wait += CAT_CACHE_WAIT_STEP_MS;
    }
  }
  if (!e || e == CAT_CACHE_UNUSABLE) {
    EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_S_GetFromCacheAndLock: Could not get catalog - %d\n", static_cast<int>(job));
    return nullptr;
  }
  if (!CAT_CACHE_S_LockCacheEntry(e, job, 0)) {
    EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_S_GetFromCacheAndLock: Could not lock catalog - %d\n", static_cast<int>(job));
    return nullptr;
  }
  return e;
}

void CAT_CACHE_S_UnlockEntry(CAT_CACHE_ENTRY_def* e) {
  if (!e) return;
  // Stamped before the release: once the lock is free another thread may close the entry and free
  // it.
  e->dwLastUsed = NowSeconds();
  e->sLock.release();
}

int CAT_CACHE_CloseCacheCatalog(CAT_CACHE_ENTRY_def* e, int mode) {
  if (e) {
    if (!InList(e)) {
      EVENT_LOG_TRACE(14, CATALOG, "CAT_CACHE_CloseCacheCatalog: trying to close not valid catalog in cache\n");
      return 1;
    }
    // Only mode 1 respects open references; mode 0 closes despite them.
    if (mode == 1 && e->dwReferences) return 0;
    // A holder of the entry lock is using the catalog: it is not closed
    // under it; the caller tries again.
    if (!e->sLock.try_acquire()) return 0;
    // The lock was taken only to learn that it is free. It can be given back before the close
    // because entry locks are taken under the cache lock, which the caller holds.
    e->sLock.release();
  } else {
    for (CAT_CACHE_ENTRY_def* x = g_first; x && !e; x = x->psNext) {
      if (x->dwReferences || !x->sLock.try_acquire()) continue;
      x->sLock.release();
      e = x;
    }
    if (!e) return 0;
  }
  Unlink(e);
  return Dispose(e, mode) ? 1 : 0;
}

int CAT_CACHE_S_CloseCacheCatalog(CAT_CACHE_ENTRY_def* e, int mode) {
  std::lock_guard<std::mutex> g(g_cacheLock);
  return CAT_CACHE_CloseCacheCatalog(e, mode);
}

int CATALOG_S_CheckZombiCatalogsInCache(void) {
  CATALOG_dwZombieChecks = CATALOG_dwZombieChecks + 1;
  std::lock_guard<std::mutex> g(g_cacheLock);
  const DWORD now = NowSeconds();
  for (CAT_CACHE_ENTRY_def* e = g_first; e;) {
    // Read before the close, which frees the entry.
    CAT_CACHE_ENTRY_def* next = e->psNext;
    const DWORD used = e->dwLastUsed;
    // The second test covers a clock set back: with now 100 and used 130 the unsigned difference
    // wraps to 4294967266 and would pass for a long idle time.
    if (now - used >= CAT_CACHE_ZOMBIE_SECONDS && now >= used && e->sLock.try_acquire()) {
      e->sLock.release();
      CAT_CACHE_CloseCacheCatalog(e, 1);
    }
    e = next;
  }
  return 1;
}

int CAT_CACHE_S_Flush(void) {
  if (!g_initialised) return 1;
  std::lock_guard<std::mutex> g(g_cacheLock);
  // Each successful close moves the head on without using up a wait; a busy head is tried again
  // after 100 ms. The cache lock stays held, so no new catalog can be opened meanwhile, and the
  // limit is about 300 s of waiting.
  for (int waits = 0; g_first && waits < CAT_CACHE_FLUSH_WAITS;) {
    // The close takes the entry's lock only when it is free.
    if (CAT_CACHE_CloseCacheCatalog(g_first, 0)) continue;
    WaitMs(CAT_CACHE_FLUSH_WAIT_MS);
    ++waits;
  }
  return 1;
}

void CATALOG_S_CheckZombiFiles(void) {}
