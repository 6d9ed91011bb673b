// File-level access: the actions on the scan threads, opening, stepping and
// closing descriptors, the catalog reference counter, and reading file data
// and security descriptors from the snapshots behind the catalogs.
#include "catalog/Flr.h"

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "catalog/FlrInternal.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "foundation/DataList.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "volumes/FSTree.h"

#include <chrono>
#include <cstring>
#include <thread>

// Both directory pools are made by FLR_S_Init, so nothing may be taken from them before it has
// returned 1.
MEM_POOL_def FLR_DirEntryDataMemoryPool;
MEM_POOL_def FLR_DirDataMemoryPool;
// Guards the catalog reference counter below.
std::mutex FLR_CatalogSemaphore;

namespace {

// The catalog reference counter: the actions running, and the mark of an
// erasure with the actions that ran when it took the counter. Guarded by
// FLR_CatalogSemaphore.
int g_iRunning = 0;
// While this is set new actions are refused, but those already running go on and still lower
// g_iRunning.
bool g_flExclusive = false;
// Kept so that a refused caller can be told how many actions have ended since the mark was set.
int g_iRunningAtExclusive = 0;

std::once_flag g_initOnce;
// Becomes true only when the three pools exist. The set-up runs once, so its first outcome holds
// for later calls too.
bool g_initialised = false;

// The cache entry whose lock the security request on this thread holds: the
// nested read of "$Secure" uses it without taking it again.
thread_local CAT_CACHE_ENTRY_def* t_psHeldEntry = nullptr;

// Names the held entry for one scope and then puts back the previous one, so scopes can nest.
struct HeldEntry {
  explicit HeldEntry(CAT_CACHE_ENTRY_def* e) : saved(t_psHeldEntry) { t_psHeldEntry = e; }
  ~HeldEntry() { t_psHeldEntry = saved; }
  CAT_CACHE_ENTRY_def* saved;
};

DWORD NowSeconds() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Such descriptors come from the logical views: no cache entry is locked or counted for them here.
bool IsLogical(const FS_FILE_INFO_ENTRY_def* fd) {
  return (fd->wFlags & (CLCACHE_FLAG_LOGICAL | CLCACHE_FLAG_JOB_FOLDER)) != 0;
}

// Counts one open descriptor in the entry; FLR_CloseFD or Release takes it back. The time of use
// is renewed with it.
void AddReference(CAT_CACHE_ENTRY_def* e) {
  if (!e) return;
  e->dwReferences = e->dwReferences + 1;
  e->dwLastUsed = NowSeconds();
}

// Reconnects a persistent descriptor. A copy counts in the entry its
// psCacheEntry names: one cut from its node counts nowhere (CatalogViews.h)
// and counts again in the entry it reconnects to.
bool Reconnect(FS_FILE_INFO_ENTRY_def* fd) {
  // A descriptor that is not a copy, or a copy still linked to its node, needs no work; only null
  // fails here.
  if (!fd || !fd->flPersistent || fd->psUnderlying) return fd != nullptr;
  // Kept because reconnecting overwrites psCacheEntry. A cut copy has null here, so it is counted
  // again; one whose entry did not change is already counted.
  CAT_CACHE_ENTRY_def* before = fd->psCacheEntry;
  if (!SHARE_S_ReconnectPersistentFD(fd)) return false;
  if (!IsLogical(fd) && fd->psCacheEntry && fd->psCacheEntry != before) AddReference(fd->psCacheEntry);
  return true;
}

// Posts the action and waits for it; false when it could not be posted.
bool Submit(FLR_ACTION_def* a) {
  // The record lies on the submitter's stack and also takes the results, so it must stay in place
  // until the action has ended.
  void* word = a;  // the action's data: a word holding the record's address
  return SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_FILE_LEVEL, &word, nullptr, nullptr) == 1;
}

FS_FILE_INFO_ENTRY_def* FLR_GetNextInDir(FS_FILE_INFO_ENTRY_def* dir, int persistent, DWORD pathType, int resume);
FS_FILE_INFO_ENTRY_def* FLR_GetPhisicalPath(DWORD job, const BYTE* rest, int persistent, int* history,
                                            DWORD pathType, DWORD unicode, int userCheck, SECURITY_SID_def* login,
                                            const char* agent, int shareRoot, const char* shareName);

// The read action's tries.
int ReadWithTries(FLR_ACTION_def* a) {
  // Reconnects before each try, since the node can be cut between two of them. Only -1 is tried
  // again; a short read is returned as it is.
  FS_FILE_INFO_ENTRY_def* fd = a->psDescriptor;
  if (!fd) return -1;
  int result = -1;
  for (int t = 0; t < FLR_READ_TRIES; ++t) {
    if (fd->flPersistent && !Reconnect(fd)) {
      EVENT_LOG_TRACE(10, CATALOG, "FLR_S_PerformAction: failed to reconnect persistent FD.\n");
      result = -1;
      continue;
    }
    result = FLR_Read(a->pbBuffer, fd, a->qwOffset, a->dwLength);
    if (result != -1) break;
    // No wait follows the last try, nor an offset at or past the end of the file, where waiting
    // brings no data.
    if (t + 1 < FLR_READ_TRIES && a->qwOffset < fd->qwFileRealSize)
      std::this_thread::sleep_for(std::chrono::milliseconds(FLR_READ_RETRY_WAIT_MS));
  }
  return result;
}

int AclAction(FLR_ACTION_def* a) {
  FS_FILE_INFO_ENTRY_def* fd = a->psDescriptor;
  if (!fd) return 0;
  if (fd->flPersistent && !Reconnect(fd)) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_S_PerformAction: failed to reconnect persistent FD.\n");
    return 0;
  }
  // A logical descriptor gets no lock; FLR_GetAclForFD then answers 0 for it. For the others the
  // lock is taken here, because that function expects it to be held.
  CAT_CACHE_ENTRY_def* e = IsLogical(fd) ? nullptr : fd->psCacheEntry;
  if (e && !CAT_CACHE_S_LockCacheEntry(e, fd->dwCacheEntryJob, 1)) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_S_PerformAction: failed to lock catalog cache entry.[%d]\n",
                    static_cast<int>(fd->dwCacheEntryJob));
    return 0;
  }
  // The offset came in as 32 bits, so the narrowing loses nothing.
  const int result = FLR_GetAclForFD(fd, static_cast<DWORD>(a->qwOffset), a->dwLength, a->pbBuffer, a->pdwCount,
                                     a->pdwSize);
  if (e) CAT_CACHE_S_UnlockEntry(e);
  return result;
}

// One call of the catalog's file-data reader; the bytes read, 0 on failure.
DWORD ReadRange(CatalogInfo* c, DWORD job, FS_FILE_INFO_ENTRY_def* fd, BYTE* to, QWORD at, DWORD length) {
  if (!length) return 0;
  const DWORD got = c->pfnReadFile(job, fd, to, at, length);
  // A count above the requested length can not be right and is taken as a failure.
  return got > length ? 0 : got;
}

// The sectors of a read at a sector boundary: whole sectors straight into
// the buffer, the last partial one through the scratch sector. -1 on a
// failed call; a failed last partial sector only fails when flStrict.
int ReadFromBoundary(CatalogInfo* c, DWORD job, FS_FILE_INFO_ENTRY_def* fd, BYTE* to, QWORD at, DWORD n,
                     bool flStrict) {
  // Taking a sector of 512 bytes, a read of 1300 has 1024 bytes in whole sectors and a tail of
  // 276.
  const DWORD whole = n / FLR_SECTOR_SIZE * FLR_SECTOR_SIZE;
  DWORD done = 0;
  if (whole) {
    done = ReadRange(c, job, fd, to, at, whole);
    if (!done) return -1;
    // After a short read the tail is not fetched, since it would leave a gap in the buffer.
    if (done < whole) return static_cast<int>(done);
  }
  const DWORD tail = n - whole;
  if (!tail) return static_cast<int>(done);
  BYTE scratch[FLR_SECTOR_SIZE];
  // A full sector is asked for even when few bytes are wanted. It goes through the scratch sector,
  // so nothing is written behind the caller's range.
  const DWORD got = ReadRange(c, job, fd, scratch, at + whole, FLR_SECTOR_SIZE);
  if (!got) {
    // When not strict, the bytes already in the buffer are still returned, 0 if there were none.
    if (flStrict) return -1;
    EVENT_LOG_TRACE(12, CATALOG, "FLR_Read: failed to read the last sector of the range.\n");
    return static_cast<int>(done);
  }
  const DWORD take = got < tail ? got : tail;
  memcpy(to + whole, scratch, take);
  return static_cast<int>(done + take);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and the counter

namespace {
// Declared ahead because FLR_S_Init hands it out as the hook by which cut copies find a node
// again.
FS_FILE_INFO_ENTRY_def* Reopen(const BYTE* path, DWORD pathType, DWORD unicode);
void FreeDirectoryDataHook(FS_FILE_INFO_ENTRY_def* fd) { FLR_FreeDirectoryData(fd); }
}  // namespace

// May be called again: the pools are made once, while the hooks are simply set to the same
// functions. With a pool missing the hooks are not set and the result is 0.
int FLR_S_Init(void) {
  std::call_once(g_initOnce, [] {
    if (!MEM_S_CreateMEMPool(&FLR_DirEntryDataMemoryPool, sizeof(FLR_DIR_ENTRY_def), FLR_DIR_ENTRY_POOL_FIRST,
                             FLR_DIR_POOL_GROWTH, FLR_DIR_ENTRY_POOL_NAME)) {
      EVENT_LOG_TRACE(18, CATALOG, "FLR_S_Init: Could not create FLR_DirEntryDataMemoryPool.\n");
      return;
    }
    if (!MEM_S_CreateMEMPool(&FLR_DirDataMemoryPool, sizeof(FLR_DIR_DATA_def), FLR_DIR_DATA_POOL_FIRST,
                             FLR_DIR_POOL_GROWTH, FLR_DIR_DATA_POOL_NAME)) {
      EVENT_LOG_TRACE(18, CATALOG, "FLR_S_Init: Could not create FLR_DirDataMemoryPool.\n");
      return;
    }
    // The opened-path pool is shared with the logical views, which make it.
    if (!CLCACHE_S_Init()) {
      EVENT_LOG_TRACE(18, CATALOG, "FLR_S_Init: Could not create FLR_OpenedPathMemoryPool.\n");
      return;
    }
    g_initialised = true;
  });
  if (!g_initialised) return 0;
  SHARE_S_SetReopenHook(Reopen);
  SHARE_S_SetFreeDirectoryDataHook(FreeDirectoryDataHook);
  return 1;
}

// A shared caller gets the new count, at least 1, and an exclusive one the number of actions still
// running, without waiting for them. Once the mark is set both kinds get a negative number: with 3
// running at the mark and 1 ended since, -1 - (3 - 2) = -2, and -4 when all have ended.
int FLR_S_TakeCatalogReference(int flExclusive) {
  std::lock_guard<std::mutex> g(FLR_CatalogSemaphore);
  if (g_flExclusive) return -1 - (g_iRunningAtExclusive - g_iRunning);
  if (flExclusive) {
    g_flExclusive = true;
    g_iRunningAtExclusive = g_iRunning;
    return g_iRunning;
  }
  return ++g_iRunning;
}

// The argument must match the one of the successful take. An exclusive return only clears the
// mark; a shared one lowers the count, also while the mark is set, which is how the running
// actions drain.
int FLR_S_GiveCatalogReference(int flExclusive) {
  std::lock_guard<std::mutex> g(FLR_CatalogSemaphore);
  if (flExclusive) {
    g_flExclusive = false;
    g_iRunningAtExclusive = 0;
  } else if (g_iRunning > 0) {
    --g_iRunning;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The actions

int FLR_S_PerformAction(void* pv) {
  // The return value is 1 in all cases; the outcome is in the record. After a refusal or a failed
  // reconnect the record keeps the null or 0 its submitter put there.
  auto* a = static_cast<FLR_ACTION_def*>(pv);
  if (!a) return 1;
  // A close takes no reference, so it is carried out even while an erasure holds the counter.
  const bool shared = a->dwAction != FLR_ACTION_CLOSE;
  if (shared && FLR_S_TakeCatalogReference(0) < 0) return 1;  // an erasure holds it: the refusal stays
  switch (a->dwAction) {
    case FLR_ACTION_GET_NEXT:
      // The descriptor matters only without a path; with one, the path is opened from its start.
      if (!a->pbPath && a->psDescriptor && !Reconnect(a->psDescriptor)) {
        EVENT_LOG_TRACE(10, CATALOG, "FLR_S_PerformAction: failed to reconnect persistent FD.\n");
        break;
      }
      a->psResult = FLR_GetNext(a->pbPath, a->psDescriptor, 1, nullptr, a->dwPathType, a->flUnicode, 1,
                                a->iResumeIndex, a->psLogin, 0);
      break;
    case FLR_ACTION_CLOSE: a->iResult = FLR_CloseFD(a->psDescriptor); break;
    case FLR_ACTION_READ: a->iResult = ReadWithTries(a); break;
    case FLR_ACTION_GET_ACL: a->iResult = AclAction(a); break;
    case FLR_ACTION_DIRECTORY_DATA:
      if (!a->psDescriptor || !Reconnect(a->psDescriptor)) {
        EVENT_LOG_TRACE(12, CATALOG, "FLR_S_PerformAction: failed to reconnect persistent FD.\n");
        break;
      }
      a->iResult = FLR_GetDirectoryData(a->psDescriptor, reinterpret_cast<FLR_DIR_DATA_def*>(a->pbBuffer));
      break;
    default: EVENT_LOG_TRACE(12, CATALOG, "FLR_S_PerformAction: unknown action %u.\n", a->dwAction); break;
  }
  // The cases end in a break, not a return, so the reference is given back after a failure too.
  if (shared) FLR_S_GiveCatalogReference(0);
  return 1;
}

// With a path this opens it; with a null path it returns the next child of psDirectory. The result
// is a persistent copy, which the caller ends with FLR_S_CloseFD.
FS_FILE_INFO_ENTRY_def* FLR_S_GetNext(const BYTE* pbPath, FS_FILE_INFO_ENTRY_def* psDirectory, DWORD dwPathType,
                                      DWORD flUnicode, int iResumeIndex, SECURITY_SID_def* psLogin) {
  FLR_ACTION_def a{};
  a.dwAction = FLR_ACTION_GET_NEXT;
  a.pbPath = pbPath;
  a.psDescriptor = psDirectory;
  a.dwPathType = dwPathType;
  a.flUnicode = flUnicode;
  a.iResumeIndex = iResumeIndex;
  a.psLogin = psLogin;
  a.psResult = nullptr;
  if (!Submit(&a)) return nullptr;
  return a.psResult;
}

// Returns the bytes read or -1 for a failed read; 0 also stands for an action that was not posted
// or was refused.
int FLR_S_Read(BYTE* pbBuffer, FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffsetLow, DWORD dwOffsetHigh,
               DWORD dwLength) {
  FLR_ACTION_def a{};
  a.dwAction = FLR_ACTION_READ;
  a.pbBuffer = pbBuffer;
  a.psDescriptor = psFile;
  // The high half is widened before the shift: high 1 and low 0x10 give 0x100000010.
  a.qwOffset = static_cast<QWORD>(dwOffsetHigh) << 32 | dwOffsetLow;
  a.dwLength = dwLength;
  a.iResult = 0;
  if (!Submit(&a)) return 0;
  return a.iResult;
}

int FLR_S_GetAclForFD(FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer, DWORD* pdwCount,
                      DWORD* pdwSize) {
  FLR_ACTION_def a{};
  a.dwAction = FLR_ACTION_GET_ACL;
  a.psDescriptor = psFile;
  a.qwOffset = dwOffset;
  a.dwLength = dwLength;
  a.pbBuffer = pbBuffer;
  a.pdwCount = pdwCount;
  a.pdwSize = pdwSize;
  a.iResult = 0;
  if (!Submit(&a)) return 0;
  return a.iResult;
}

int FLR_S_GetDirectoryData(FS_FILE_INFO_ENTRY_def* psDirectory, FLR_DIR_DATA_def* psBuffer) {
  FLR_ACTION_def a{};
  a.dwAction = FLR_ACTION_DIRECTORY_DATA;
  a.psDescriptor = psDirectory;
  // The buffer travels in the record's byte pointer, and the action casts it back to its type.
  a.pbBuffer = reinterpret_cast<BYTE*>(psBuffer);
  a.iResult = 0;
  if (!Submit(&a)) return 0;
  return a.iResult;
}

// Runs on the calling thread, without the scan threads and the reference counter.
int FLR_S_CloseFD(FS_FILE_INFO_ENTRY_def* psFile) { return FLR_CloseFD(psFile); }

int FLR_S_WasFileUpdatedInInterval(FS_FILE_INFO_ENTRY_def* fd, DWORD dwFrom, DWORD dwTo, DWORD* pflUpdated) {
  if (!fd) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_S_WasFileUpdatedInInterval: NULL input.\n");
    return 0;
  }
  if (!CAT_CACHE_S_LockCacheEntry(fd->psCacheEntry, fd->dwCacheEntryJob, 1)) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_S_WasFileUpdatedInInterval: failed to lock cache entry - [%d].\n",
                    static_cast<int>(fd->dwCacheEntryJob));
    return 0;
  }
  // The question is put to the tree's node when the copy still has one. The link is read under the
  // entry's lock, because FLR_CloseFD clears trees under that lock.
  FS_FILE_INFO_ENTRY_def* node = fd->flPersistent && fd->psUnderlying ? fd->psUnderlying : fd;
  const int result = CATALOG_S_WasFileUpdatedInInterval(node, dwFrom, dwTo, pflUpdated);
  CAT_CACHE_S_UnlockEntry(fd->psCacheEntry);
  return result;
}

// ---------------------------------------------------------------------------
// Opening, stepping, closing

FS_FILE_INFO_ENTRY_def* FLR_GetNext(const BYTE* pbPath, FS_FILE_INFO_ENTRY_def* dir, int persistent, int* pflHistory,
                                    DWORD pathType, DWORD unicode, int userCheck, int resume,
                                    SECURITY_SID_def* login, int listing) {
  // Set first, so that the early returns below leave a defined value.
  if (pflHistory) *pflHistory = 0;
  if (!pbPath) {
    if (!dir) return nullptr;
    if (dir->wFlags & CLCACHE_FLAG_LOGICAL) {
      FS_FILE_INFO_ENTRY_def* r = CLCACHE_S_GetNext(dir, static_cast<int>(pathType), resume,
                                                    static_cast<int>(unicode), persistent);
      if (r && persistent) r->dwPathType = pathType;
      return r;
    }
    return FLR_GetNextInDir(dir, persistent, pathType, resume);
  }
  // The internal path types switch the user check off, whatever the caller passed.
  if (pathType == FLR_PATH_INTERNAL_SIMPLE || pathType == FLR_PATH_INTERNAL_ADVANCED) userCheck = 0;
  BYTE buffer[CLCACHE_PATH_SIZE];
  // The work is done on a private buffer: rest can point into it, and it is kept whole as the
  // opened path of a persistent result.
  FlrCopyText(buffer, sizeof buffer, pbPath, static_cast<int>(unicode));
  DWORD job = 0;
  BYTE* rest = nullptr;
  char agent[CLCACHE_NAME_SIZE] = "", node[CLCACHE_NAME_SIZE] = "";
  int shareRoot = 0, share = 0;
  if (!CLCACHE_S_GetStartOfPhisicalPath(buffer, &job, &rest, static_cast<int>(pathType), static_cast<int>(unicode),
                                        userCheck, agent, &shareRoot, node, listing, &share)) {
    EVENT_LOG_TRACE(10, CATALOG, "FLR_GetNext: failed to get start of phisical path.\n");
    return nullptr;
  }
  if (userCheck && agent[0] && !FLR_CheckAuthentication(login, agent)) {
    EVENT_LOG_TRACE(8, CATALOG, "FLR_GetNext: User not authenticated for %s.\n", agent);
    return nullptr;
  }
  FS_FILE_INFO_ENTRY_def* result = nullptr;
  // Without a rest the path has not led into a catalog yet, so the logical views are asked first.
  if (!rest) {
    int catalogPath = 0, logicalShare = 0;
    result = CLCACHE_S_GetLogicalPath(buffer, &catalogPath, static_cast<int>(pathType), static_cast<int>(unicode),
                                      persistent, -1, &logicalShare);
    if (!result && !catalogPath) {
      if (persistent) EVENT_LOG_TRACE(12, CATALOG, "FLR_GetNext: failed to create persistent FD.\n");
      return nullptr;
    }
    if (result && persistent) result->dwPathType = pathType;
    // The views say that the path means a catalog but give no node: an empty rest, at the
    // terminator of the buffer, makes FLR_GetPhisicalPath open the catalog with an empty path.
    if (!result) rest = buffer + FlrTextBytes(buffer, static_cast<int>(unicode));
  }
  if (!result) {
    result = FLR_GetPhisicalPath(job, rest, persistent, pflHistory, pathType, unicode, userCheck, login, agent,
                                 shareRoot, node);
    if (result && persistent) result->flShare = share ? 1 : 0;
  }
  // A copy owns its opened path, from which Reconnect finds a node again; FLR_CloseFD returns the
  // chunk. When the pool gives none, the descriptor still works but can not be reconnected once it
  // is cut.
  if (result && persistent) {
    auto* opened = static_cast<BYTE*>(MEM_S_GetChunk(&FLR_OpenedPathMemoryPool));
    if (opened) {
      memcpy(opened, buffer, CLCACHE_PATH_SIZE);
      // Two zero bytes end the text in either form, one byte or two bytes a character.
      opened[CLCACHE_PATH_SIZE - 1] = opened[CLCACHE_PATH_SIZE - 2] = 0;
    }
    result->pbOpenedPath = opened;
  }
  return result;
}

namespace {

FS_FILE_INFO_ENTRY_def* Reopen(const BYTE* path, DWORD pathType, DWORD unicode) {
  // Not persistent, so the result is the tree's own node, which SHARE_S_ReconnectPersistentFD
  // links to the copy. It runs without user check and login.
  return FLR_GetNext(path, nullptr, 0, nullptr, pathType, unicode, 0, 0, nullptr, 0);
}

// Gives back a persistent copy that a refused check or a failed step made.
void Release(FS_FILE_INFO_ENTRY_def* copy, CAT_CACHE_ENTRY_def* e) {
  // The node's back link is cut before the entry returns to the pool; otherwise the node would
  // point at an entry in other use. The copy has no opened path yet, so none is freed.
  SHARE_S_FreePersistentFD(copy);
  FreeFileInfoEntry(copy);
  if (e && e->dwReferences) e->dwReferences = e->dwReferences - 1;
}

FS_FILE_INFO_ENTRY_def* FLR_GetPhisicalPath(DWORD job, const BYTE* rest, int persistent, int* pflHistory,
                                            DWORD pathType, DWORD unicode, int userCheck, SECURITY_SID_def* login,
                                            const char* agent, int shareRoot, const char* shareName) {
  // Job 0 names no catalog and fails without a lookup.
  CAT_CACHE_ENTRY_def* e = job ? CAT_CACHE_S_GetFromCacheAndLock(job) : nullptr;
  if (!e) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetPhisicalPath: Failed to lock catalog in cache [%d].\n",
                    static_cast<int>(job));
    return nullptr;
  }
  // Set and cleared under the entry's lock, and only when a bare node is handed out. There is no
  // return between the two places.
  if (!persistent) e->flBusy = 1;
  CatalogInfo* c = e->psCatalog;
  const int catalogUnicode = static_cast<int>(c->flIsUnicode);
  BYTE path[CLCACHE_PATH_SIZE];
  // The catalog may keep its names in the other text form, so the path is converted before it is
  // looked up.
  FlrConvertText(path, sizeof path, rest, static_cast<int>(unicode), catalogUnicode);
  FlrNormaliseCatalogPath(path, catalogUnicode);
  int history = 0, versionFound = 0;
  DWORD versionTime = 0;
  FS_FILE_INFO_ENTRY_def* obj = CATALOG_S_OpenObject(e, path, &history, &versionFound, &versionTime);
  FS_FILE_INFO_ENTRY_def* result = obj;
  if (!obj) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetPhisicalPath: Failed to open path in catalog.\n");
  } else if (persistent) {
    FS_FILE_INFO_ENTRY_def* copy = SHARE_S_CreatePersistentFD(obj);
    if (!copy) {
      EVENT_LOG_TRACE(14, CATALOG, "FLR_GetPhisicalPath: Could not create persistent FD.\n");
      result = nullptr;
    } else {
      // The name changes to the caller's text form together with flUnicode, which tells later
      // calls how to read it.
      FlrConvertName(copy->abName, sizeof copy->abName, obj->abName, catalogUnicode, static_cast<int>(unicode), 0);
      copy->flUnicode = unicode;
      copy->psUnderlying = obj;
      copy->psCacheEntry = e;
      copy->dwCacheEntryJob = e->dwJobID;
      copy->dwPathType = pathType;
      // A file with entries below it, reached through a history path, is shown as a directory so
      // that those can be listed. Only the copy changes, not the node.
      if (history && (obj->wFlags & CATALOG_FLAG_FILE) && obj->psSubDir)
        copy->wFlags = static_cast<WORD>((copy->wFlags & ~CATALOG_FLAG_FILE) | FS_FD_DIRECTORY);
      // Counted before the rights are checked, because Release takes the count back when they are
      // refused.
      AddReference(e);
      result = copy;
    }
  }
  // Runs for bare nodes as well as copies. A refused copy has to be released, while a bare node
  // stays with its tree and is just not returned.
  if (result && !FLR_CheckRights(result, obj, e, login, userCheck, agent, shareRoot, shareName, path, history,
                                 versionFound, versionTime)) {
    if (persistent) Release(result, e);
    result = nullptr;
  }
  if (!persistent) e->flBusy = 0;
  CAT_CACHE_S_UnlockEntry(e);
  if (pflHistory) *pflHistory = history;
  return result;
}

FS_FILE_INFO_ENTRY_def* FLR_GetNextInDir(FS_FILE_INFO_ENTRY_def* dir, int persistent, DWORD pathType, int resume) {
  CAT_CACHE_ENTRY_def* e = dir->psCacheEntry;
  if (!CAT_CACHE_S_LockCacheEntry(e, dir->dwCacheEntryJob, 1)) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetNextInDir: failed to lock catalog in cache [%d].\n",
                    static_cast<int>(dir->dwCacheEntryJob));
    return nullptr;
  }
  e->flBusy = 1;
  FS_FILE_INFO_ENTRY_def* child = nullptr;
  // Ordinary path types leave after the first step. The internal ones number the entries and step
  // on until one lies behind the resume index.
  for (;;) {
    child = CATALOG_S_GetNextInDir(dir, static_cast<int>(pathType));
    if (!child || (pathType != FLR_PATH_INTERNAL_SIMPLE && pathType != FLR_PATH_INTERNAL_ADVANCED)) break;
    // The number is kept on the newest version, so that the versions of one entry share it.
    FS_FILE_INFO_ENTRY_def* holder = child->psNewestVersion ? child->psNewestVersion : child;
    if (!holder->dwEntryIndex) {
      // The counter belongs to the directory's node and not to the copy, so several copies of one
      // directory number its entries alike.
      FS_FILE_INFO_ENTRY_def* base = dir->flPersistent && dir->psUnderlying ? dir->psUnderlying : dir;
      FS_FILE_INFO_ENTRY_def* counter = base->psNewestVersion ? base->psNewestVersion : base;
      // Raised before use: the first entry gets 1, and 0 keeps meaning not numbered yet.
      holder->dwEntryIndex = ++counter->dwNextIndex;
    }
    // With a resume index of 5 the entries 1 to 5 are passed over and 6 is returned; 0 skips none.
    if (static_cast<int>(holder->dwEntryIndex) > resume) break;
  }
  FS_FILE_INFO_ENTRY_def* result = child;
  if (child && persistent) {
    FS_FILE_INFO_ENTRY_def* copy = SHARE_S_CreatePersistentFD(child);
    if (!copy) {
      EVENT_LOG_TRACE(18, CATALOG, "FLR_GetNextInDir: Could not create persistent FD.\n");
      result = nullptr;
    } else {
      const int catalogUnicode = e->psCatalog ? static_cast<int>(e->psCatalog->flIsUnicode) : 1;
      // A history entry's mark says that it is a deletion entry, whose name
      // says so already: it keeps its mark and its name.
      const bool entry = child->dwViewKind == CATALOG_VIEW_FILE_HISTORY;
      const bool deleted = !entry && child->flDeletedMark && (child->wFlags & CATALOG_FLAG_FILE);
      FlrConvertName(copy->abName, sizeof copy->abName, child->abName, catalogUnicode,
                     static_cast<int>(dir->flUnicode), deleted ? 1 : 0);
      if (!entry) {
        // The mark is used up by this copy. Left on the node, it would also mark the name of a
        // later copy.
        child->flDeletedMark = 0;
        copy->flDeletedMark = 0;
      }
      copy->flUnicode = dir->flUnicode;
      copy->psUnderlying = child;
      copy->dwPathType = pathType;
      AddReference(e);
      result = copy;
    }
  }
  // The child takes over the entry and the job of its directory. FLR_CloseFD needs both to lock
  // the entry and take back the reference counted above.
  if (result) {
    result->psCacheEntry = dir->psCacheEntry;
    result->dwCacheEntryJob = dir->dwCacheEntryJob;
  }
  e->flBusy = 0;
  CAT_CACHE_S_UnlockEntry(e);
  return result;
}

}  // namespace

// Ends a persistent copy: its reference, its opened path, its directory data and its link all go
// before the entry itself returns to the pool. The pointer must not be used afterwards.
int FLR_CloseFD(FS_FILE_INFO_ENTRY_def* fd) {
  if (!fd) return 1;
  if (!IsLogical(fd)) {
    CAT_CACHE_ENTRY_def* e = fd->psCacheEntry;
    // When the entry can not be locked for the descriptor's job, its count is left alone and only
    // the descriptor is released.
    if (e && CAT_CACHE_S_LockCacheEntry(e, fd->dwCacheEntryJob, 1)) {
      if (e->dwReferences) e->dwReferences = e->dwReferences - 1;
      CatalogInfo* c = e->psCatalog;
      // A large tree is dropped only when the last open descriptor of the catalog goes, as nobody
      // is then stepping through it.
      if (!e->dwReferences && c && c->dwDescriptorCount > FLR_TREE_CLEAR_DESCRIPTORS && c->psRoot) {
        CATALOG_S_ClearBranch(c->psRoot, 1, 1);
        std::lock_guard<std::mutex> g(*static_cast<std::mutex*>(c->pDescriptorLock));
        // The root is all that stays counted after the clearing. The counter has a lock of its own
        // besides the entry's.
        c->dwDescriptorCount = 1;
      }
      CAT_CACHE_S_UnlockEntry(e);
    }
  }
  if (fd->pbOpenedPath) MEM_S_FreeChunk(&FLR_OpenedPathMemoryPool, fd->pbOpenedPath);
  fd->pbOpenedPath = nullptr;
  FLR_FreeDirectoryData(fd);
  SHARE_S_FreePersistentFD(fd);
  FreeFileInfoEntry(fd);
  return 1;
}

// ---------------------------------------------------------------------------
// File data

int FLR_Read(BYTE* pbBuffer, FS_FILE_INFO_ENTRY_def* fd, QWORD qwOffset, DWORD dwLength) {
  if (!fd || !pbBuffer) return -1;
  CAT_CACHE_ENTRY_def* e = fd->psCacheEntry;
  // Decides about the lock here and about the unlock at the end, so a lock taken further out on
  // this thread is not given up.
  const bool held = e && e == t_psHeldEntry;
  if (!held && !CAT_CACHE_S_LockCacheEntry(e, fd->dwCacheEntryJob, 1)) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_Read: failed to lock cache entry - [%d].\n",
                    static_cast<int>(fd->dwCacheEntryJob));
    return -1;
  }
  e->dwLastUsed = NowSeconds();
  const QWORD size = fd->qwFileRealSize;
  // Cut to what the file holds: size 1000, offset 900 and length 300 give 100. The offset is
  // compared first, since the subtraction would wrap below zero past the end.
  const DWORD n = qwOffset >= size ? 0 : (size - qwOffset < dwLength ? static_cast<DWORD>(size - qwOffset) : dwLength);
  CatalogInfo* c = e->psCatalog;
  int result = -1;
  if (!(fd->wFlags & (CATALOG_FLAG_FILE | FS_FD_RESIDENT_DATA))) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_Read: FD is not file.\n");
  } else if (!n) {
    // The result stays -1: a read at or past the end is a failure here, not a read of 0 bytes.
    EVENT_LOG_TRACE(12, CATALOG, "FLR_Read: file size is (0).\n");
  } else if (!c || !c->pfnReadFile) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_Read: no file-data reader for the catalog.\n");
  } else {
    // The data is read from the snapshot of the version's job if one is set, else from that of the
    // entry's own job.
    const DWORD job = fd->dwVersionSnapshotJob ? fd->dwVersionSnapshotJob : fd->dwEntryJobID;
    // Taking a sector of 512 bytes, offset 700 and n 1000 give in = 188: the first sector, from
    // 512, yields 324 bytes, and the other 676 are read from 1024 on as 512 whole and 164 through
    // the scratch sector.
    const DWORD in = static_cast<DWORD>(qwOffset % FLR_SECTOR_SIZE);
    if (!in) {
      result = ReadFromBoundary(c, job, fd, pbBuffer, qwOffset, n, false);
    } else {
      BYTE scratch[FLR_SECTOR_SIZE];
      const QWORD sector = qwOffset - in;
      const DWORD got = ReadRange(c, job, fd, scratch, sector, FLR_SECTOR_SIZE);
      if (got) {
        DWORD take = FLR_SECTOR_SIZE - in;
        if (take > n) take = n;
        // A short first sector may end before the wanted offset; then nothing is copied and the
        // result is 0.
        const DWORD available = got > in ? got - in : 0;
        if (take > available) take = available;
        memcpy(pbBuffer, scratch + in, take);
        result = static_cast<int>(take);
        // Goes on only if the first sector was used up to its end, since a short one would leave a
        // gap before the next bytes.
        if (take < n && take == FLR_SECTOR_SIZE - in) {
          // Strict, so a failed call in the rest fails the whole read with -1.
          const int more = ReadFromBoundary(c, job, fd, pbBuffer + take, sector + FLR_SECTOR_SIZE, n - take, true);
          result = more < 0 ? -1 : result + more;
        }
      }
    }
    if (result < 0) EVENT_LOG_TRACE(18, CATALOG, "FLR_S_Read: Failed to read range from file.\n");
  }
  if (!held) CAT_CACHE_S_UnlockEntry(e);
  return result;
}

// ---------------------------------------------------------------------------
// Security descriptors

FS_FILE_INFO_ENTRY_def* FLR_S_OpenSecurityFileByJobID(DWORD dwCatalogJobID, DWORD dwVersion) {
  CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetCacheCatalog(dwCatalogJobID, 1, 1);
  // There are two refusals, null and the CAT_CACHE_UNUSABLE marker, and neither may be used as an
  // entry.
  if (!e || e == CAT_CACHE_UNUSABLE) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_S_OpenSecurityFileByJobID: failed to lock cache entry [%d].\n",
                    static_cast<int>(dwCatalogJobID));
    return nullptr;
  }
  return CATALOG_S_OpenSecurityFile(e, dwVersion);
}

DWORD FLR_GetAclData(FS_FILE_INFO_ENTRY_def* fd, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer) {
  if (!fd || !pbBuffer) return 0;
  DATA_LIST_CHUNK_def* p = fd->psSecurityDescriptor;
  // Finds the chunk where the range begins: with chunks of 100 and 50 bytes, offset 120 becomes
  // offset 20 in the second.
  while (p && dwOffset >= p->dwLength) {
    dwOffset -= p->dwLength;
    p = p->pNext;
  }
  DWORD done = 0;
  // The offset counts in the first chunk only and is 0 for the following ones.
  for (; p && done < dwLength; p = p->pNext, dwOffset = 0) {
    // The chunk's own offset and length are held against the size of its data array, so the copy
    // stays inside it even if they do not fit together.
    const DWORD usable = p->dwOffset <= DATA_LIST_CHUNK_DATA_SIZE ? DATA_LIST_CHUNK_DATA_SIZE - p->dwOffset : 0;
    const DWORD length = p->dwLength < usable ? p->dwLength : usable;
    if (dwOffset >= length) continue;
    DWORD take = length - dwOffset;
    if (take > dwLength - done) take = dwLength - done;
    memcpy(pbBuffer + done, p->abData + p->dwOffset + dwOffset, take);
    done += take;
  }
  return done;
}

// The caller must hold the lock of the descriptor's cache entry, as AclAction does. The result
// tells that the request was carried out, not that a descriptor was found: the count and size may
// then be 0.
int FLR_GetAclForFD(FS_FILE_INFO_ENTRY_def* fd, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer, DWORD* pdwCount,
                    DWORD* pdwSize) {
  if (!fd || IsLogical(fd)) return 0;
  const DWORD job = fd->dwEntryJobID;
  FS_VOLUME_INFO_def* volume = job ? FSI_S_GetCacheVolumeMapping(job) : nullptr;
  if (!volume) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_GetAclForFD: Could not get cached volume mapping. [%d]\n",
                    static_cast<int>(job));
    return 0;
  }
  CAT_CACHE_ENTRY_def* e = fd->psCacheEntry;
  if (e) e->psSecurityVolume = volume;
  fd->pvVolumeMapping = volume;
  // Once the volume mapping has been obtained, each way out has to call this.
  auto giveBack = [&] {
    if (!FSI_S_ReleaseCacheVolumeMapping(job))
      EVENT_LOG_TRACE(12, CATALOG, "FLR_GetAclForFD: Sorry, can't release volume mapping [%d]\n",
                      static_cast<int>(job));
  };
  // On NTFS "$Secure" is the file that stores the security descriptors, so it is not asked for its
  // own. A copy's name is in the caller's text form, a node's in the catalog's.
  CatalogInfo* c = e ? e->psCatalog : nullptr;
  if (!c || !c->pfnGetSecurityDescriptor ||
      (c->eVolumeType == CATALOG_VOLUME_NTFS &&
       FlrNameIs(fd->abName, static_cast<int>(fd->flPersistent ? fd->flUnicode : c->flIsUnicode), "$Secure"))) {
    giveBack();
    return 0;
  }
  // Fetched once and kept on the descriptor, so that further calls for other ranges are served
  // from the same chunks.
  if (!fd->psSecurityDescriptor) {
    CAT_CACHE_ENTRY_def* owner = e;
    CAT_CACHE_ENTRY_def* other = nullptr;
    // Data that belongs to another catalog is read through that catalog's entry, which is locked
    // just for this call; the descriptor's own entry is locked already.
    if (fd->dwOwningCatalog && fd->dwOwningCatalog != c->dwJobID) {
      other = CAT_CACHE_S_GetFromCacheAndLock(fd->dwOwningCatalog);
      if (!other) {
        giveBack();
        return 0;
      }
      owner = other;
    }
    FS_VOLUME_INFO_def* const ownVolume = fd->psVolume;
    // The mapping is lent to a descriptor without a volume and taken away again after the call,
    // since it is released below.
    if (!fd->psVolume) fd->psVolume = volume;
    {
      // Reading the descriptor can open and read "$Secure" on this same thread; with the owner
      // noted here, FLR_Read does not lock it a second time.
      HeldEntry held(owner);
      owner->psCatalog->pfnGetSecurityDescriptor(owner->psCatalog, fd);
    }
    fd->psVolume = ownVolume;
    if (other) CAT_CACHE_S_UnlockEntry(other);
  }
  if (pbBuffer && pdwCount) *pdwCount = FLR_GetAclData(fd, dwOffset, dwLength, pbBuffer);
  // The size is that of the whole descriptor, whatever range was asked for, so a caller can pass a
  // null buffer first to learn how much it needs.
  if (pdwSize) {
    DWORD size = 0;
    for (DATA_LIST_CHUNK_def* p = fd->psSecurityDescriptor; p; p = p->pNext) size += p->dwLength;
    *pdwSize = size;
  }
  giveBack();
  return 1;
}
