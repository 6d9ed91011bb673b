// The catalog cache: at most five open catalogs, each with an entry lock that
// gives one holder at a time the use of the cached CatalogInfo, and the
// readers of file data and security descriptors bound by volume type.
//
// Locks: the cache lock guards the list, its count and every entry's
// membership; an entry's lock guards the use of its CatalogInfo. Order: cache
// lock, then entry lock; the entry lock stays taken after the cache lock is
// given back. Closing never waits for an entry lock.
#pragma once

#include "catalog/CatalogInfo.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <mutex>
#include <semaphore>

struct FS_VOLUME_INFO_def;

// Constants
#define CAT_CACHE_MAX_CATALOGS 5
#define CAT_CACHE_TRIES 10
#define CAT_CACHE_FIRST_WAIT_MS 200
#define CAT_CACHE_WAIT_STEP_MS 30
#define CAT_CACHE_ZOMBIE_SECONDS 300
#define CAT_CACHE_FLUSH_WAITS 3001
#define CAT_CACHE_FLUSH_WAIT_MS 100
// The answer of CAT_CACHE_S_GetCacheCatalog for a catalog that cannot be opened.
#define CAT_CACHE_UNUSABLE (reinterpret_cast<CAT_CACHE_ENTRY_def*>(-1))

// Records
struct CAT_CACHE_ENTRY_def {
  CAT_CACHE_ENTRY_def* psNext;  // list link; guarded by the cache lock
  DWORD dwJobID;                // the catalog's own job (the key)
  CatalogInfo* psCatalog;
  FS_VOLUME_INFO_def* psSecurityVolume;  // the snapshot volume file-level access last used
  Relaxed<DWORD> dwReferences;           // file-level descriptors open on the catalog
  Relaxed<DWORD> dwLastUsed;             // seconds since 1970
  std::binary_semaphore sLock{1};        // the entry lock, taken without waiting
  Relaxed<DWORD> flBusy;                 // file-level access walks the catalog's tree
  std::mutex sDescriptorLock;            // guards the catalog's descriptor count
};

// Globals
// Catalogs in the cache; changed under the cache lock.
extern Relaxed<DWORD> CAT_CACHE_CatalogCacheInCacheNum;
// Zombie checks run since the process started.
extern Relaxed<DWORD> CATALOG_dwZombieChecks;

// Operations
int CAT_CACHE_S_Init(void);
// The cached catalog of the job, opened when asked; the entry lock is not
// taken. Null: not cached, no room or no memory (a retry may help);
// CAT_CACHE_UNUSABLE: the catalog cannot be opened.
CAT_CACHE_ENTRY_def* CAT_CACHE_S_GetCacheCatalog(DWORD dwJobID, int flOpenIfMissing, int flTakeCacheLock);
// Finds or opens the catalog and takes its entry lock (ten tries with
// growing waits each); the entry, or null.
CAT_CACHE_ENTRY_def* CAT_CACHE_S_GetFromCacheAndLock(DWORD dwJobID);
// Takes the lock of an entry the caller holds a pointer to, if it still
// belongs to the job; 1/0.
int CAT_CACHE_S_LockCacheEntry(CAT_CACHE_ENTRY_def* psEntry, DWORD dwJobID, int flTakeCacheLock);
// 1 when the entry is cached and its lock was free and is now taken.
int CAT_CACHE_S_CheckIfInCacheAndLock(CAT_CACHE_ENTRY_def* psEntry, int flTakeCacheLock);
// Gives an entry lock back (and stamps the time of last use).
void CAT_CACHE_S_UnlockEntry(CAT_CACHE_ENTRY_def* psEntry);
// Closes one cached catalog under the cache lock; mode 1 keeps an entry with
// open references. 1 closed (or not cached), 0 kept.
int CAT_CACHE_S_CloseCacheCatalog(CAT_CACHE_ENTRY_def* psEntry, int iMode);
// The same for a holder of the cache lock; no entry: evict the first entry
// without references whose lock is free.
int CAT_CACHE_CloseCacheCatalog(CAT_CACHE_ENTRY_def* psEntry, int iMode);
// Closes catalogs unused for 300 s (the manager calls it every 10 s).
int CATALOG_S_CheckZombiCatalogsInCache(void);
// Closes every cached catalog, waiting up to 3001 x 100 ms for busy ones; 1.
int CAT_CACHE_S_Flush(void);
// An empty hook of the erasure callers.
void CATALOG_S_CheckZombiFiles(void);
