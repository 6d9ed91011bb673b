// Directory data of file-level access: a directory's entries with a status
// record each, built in pieces on a scan thread (20,000 steps first, 300 in
// each later request) and kept with the directory descriptor until it is
// closed.
#include "catalog/FlrInternal.h"

#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "volumes/FSTree.h"

#include <cstring>

namespace {

bool InCatalog(const FS_FILE_INFO_ENTRY_def* fd) {
  return !(fd->wFlags & (CLCACHE_FLAG_LOGICAL | CLCACHE_FLAG_JOB_FOLDER)) && fd->psCacheEntry;
}

// The name form of a descriptor's catalog (locking its entry for the read),
// or of a node of the logical views; -1 when the entry cannot be locked.
int NameForm(const FS_FILE_INFO_ENTRY_def* fd) {
  if (!InCatalog(fd)) return static_cast<int>(fd->flUnicode);
  CAT_CACHE_ENTRY_def* e = fd->psCacheEntry;
  if (!CAT_CACHE_S_LockCacheEntry(e, fd->dwCacheEntryJob, 1)) return -1;
  const int form = e->psCatalog ? static_cast<int>(e->psCatalog->flIsUnicode) : 1;
  CAT_CACHE_S_UnlockEntry(e);
  return form;
}

void FillStatus(FLR_STATUS_def* s, FS_FILE_INFO_ENTRY_def* from) {
  memset(s, 0, sizeof *s);
  const bool dir = (from->wFlags & FS_FD_DIRECTORY) != 0;
  s->psDescriptor = from;
  s->dwInode = static_cast<DWORD>(from->qwFileRefIndex);
  s->wMode = dir ? FLR_DIR_MODE_DIRECTORY : FLR_DIR_MODE_FILE;
  s->wLinks = 1;
  s->qwSize = dir ? FLR_DIR_BLOCK_SIZE_DIRECTORY : from->qwFileRealSize;
  if (from->sdwLastModified == FLR_VIEW_FOLDER_TIME) {
    s->dwAccessed = s->dwModified = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
    s->dwCreated = 1;
  } else {
    s->dwAccessed = static_cast<DWORD>(from->sdwLastAccessed);
    s->dwModified = static_cast<DWORD>(from->sdwLastModified);
    s->dwCreated = static_cast<DWORD>(from->sdwCreated);
  }
  s->dwBlockSize = dir ? FLR_DIR_BLOCK_SIZE_DIRECTORY : FLR_DIR_BLOCK_SIZE_FILE;
  s->dwBlocks = dir ? 1 : (static_cast<DWORD>(from->qwFileRealSize) + FLR_DIR_BLOCK_SIZE_FILE) >> 14;
  s->bAttributes = static_cast<BYTE>((dir ? 0x10 : 0) + (from->wAttributes & 0x27));
}

// One name and status: the name from the name source in its form
// (pszFixedName, when given, instead), the status from the status source.
void FLR_SetBrowseData(FS_FILE_INFO_ENTRY_def* nameSource, FS_FILE_INFO_ENTRY_def* statusSource, BYTE* nameTarget,
                       FLR_STATUS_def* statusTarget, int callerForm, int sourceForm, const char* pszFixedName) {
  if (pszFixedName) {
    std::u16string u;
    for (const char* p = pszFixedName; *p; ++p) u += static_cast<char16_t>(*p);
    memset(nameTarget, 0, FLR_NAME_FIELD_SIZE);
    FlrPutUnits(nameTarget, FLR_NAME_FIELD_SIZE, u, callerForm);
  } else {
    // A history entry's mark names a deletion entry, whose name says so.
    const bool deleted = nameSource->dwViewKind != CATALOG_VIEW_FILE_HISTORY && nameSource->flDeletedMark &&
                         (statusSource->wFlags & CATALOG_FLAG_FILE);
    FlrConvertName(nameTarget, FLR_NAME_FIELD_SIZE, nameSource->abName, sourceForm, callerForm, deleted ? 1 : 0);
    if (deleted) nameSource->flDeletedMark = 0;
  }
  FillStatus(statusTarget, statusSource);
}

// The path prefix of the directory's children: its opened path with one
// backslash at its end, in the caller's form.
std::u16string Prefix(const FS_FILE_INFO_ENTRY_def* dir) {
  std::u16string p = FlrUnits(dir->pbOpenedPath, static_cast<int>(dir->flUnicode), CLCACHE_PATH_SIZE);
  if (p.empty() || p.back() != u'\\') p += u'\\';
  return p;
}

FLR_DIR_ENTRY_def* LastEntry(FLR_DIR_DATA_def* d) {
  FLR_DIR_ENTRY_def* last = d->psFirst;
  while (last && last->psNext) last = last->psNext;
  return last;
}

enum class Step { kAdded, kLeftOut, kStop };

// One child: opened by its full path for its status, and added. With
// flKindCheck a child that opens as the other kind is left out.
//
// The child and its status are objects of the catalog, shared with the other
// scan threads that walk it (an open sets their entry and view fields): when
// the directory lies in a catalog, they are read only while its cache entry
// is locked. The children of a node of the logical views are nodes of their
// own, read as they are.
Step AddChild(FLR_DIR_DATA_def* d, FLR_DIR_ENTRY_def** last, FS_FILE_INFO_ENTRY_def* dir,
              FS_FILE_INFO_ENTRY_def* child, const std::u16string& prefix, bool flKindCheck, const char* caller) {
  const int callerForm = static_cast<int>(dir->flUnicode);
  CAT_CACHE_ENTRY_def* const shared = InCatalog(dir) ? dir->psCacheEntry : nullptr;
  const DWORD sharedJob = dir->dwCacheEntryJob;
  auto lockShared = [&]() {
    if (!shared || CAT_CACHE_S_LockCacheEntry(shared, sharedJob, 1)) return true;
    EVENT_LOG_TRACE(12, CATALOG, "%s: failed to lock cache entry [%d]\n", caller, static_cast<int>(sharedJob));
    return false;
  };
  if (!lockShared()) return Step::kStop;
  int childForm = 1;
  if (shared) {
    childForm = shared->psCatalog ? static_cast<int>(shared->psCatalog->flIsUnicode) : 1;
  } else {
    childForm = NameForm(child);
    if (childForm < 0) {
      EVENT_LOG_TRACE(12, CATALOG, "%s: failed to lock cache entry [%d]\n", caller,
                      static_cast<int>(child->dwCacheEntryJob));
      return Step::kStop;
    }
  }
  std::u16string name = FlrUnits(child->abName, childForm, FS_FILE_NAME_SIZE);
  const bool childInCatalog = InCatalog(child);
  const bool childFile = (child->wFlags & CATALOG_FLAG_FILE) != 0, childDir = (child->wFlags & FS_FD_DIRECTORY) != 0;
  if (shared) CAT_CACHE_S_UnlockEntry(shared);
  if (!callerForm)
    for (char16_t& c : name) c = static_cast<char16_t>(c & 0xFF);
  int history = 0;
  FS_FILE_INFO_ENTRY_def* status = nullptr;
  if (childInCatalog &&
      (dir->dwViewKind == CATALOG_VIEW_CURRENT_IMAGE || dir->dwViewKind == CATALOG_VIEW_ALL_SNAPSHOTS)) {
    // In these views the child stepped to is the object its path opens (the
    // version valid in the directory's version): opening each child again
    // by its path would walk the directory's children once per child.
    status = child;
  } else {
    BYTE path[CLCACHE_PATH_SIZE];
    FlrPutUnits(path, sizeof path, prefix + name, callerForm);
    status = FLR_GetNext(path, nullptr, 0, &history, dir->dwPathType, dir->flUnicode, 0, 0, nullptr, 1);
  }
  if (!status) return Step::kLeftOut;
  CAT_CACHE_ENTRY_def* e = shared;
  DWORD job = sharedJob;
  if (!shared && InCatalog(status)) {
    e = status->psCacheEntry;
    job = status->dwCacheEntryJob;
  }
  if (e && !CAT_CACHE_S_LockCacheEntry(e, job, 1)) {
    EVENT_LOG_TRACE(12, CATALOG, "%s: failed to lock cache entry [%d]\n", caller, static_cast<int>(job));
    return Step::kStop;
  }
  const bool statusFile = (status->wFlags & CATALOG_FLAG_FILE) != 0,
             statusDir = (status->wFlags & FS_FD_DIRECTORY) != 0;
  if (flKindCheck && ((childFile && statusDir && !statusFile) || (childDir && statusFile))) {
    if (e) CAT_CACHE_S_UnlockEntry(e);
    EVENT_LOG_TRACE(12, CATALOG, "FLR_CreateDirectoryData: opened wrong FD (probably diff view)\n");
    return Step::kLeftOut;
  }
  auto* entry = static_cast<FLR_DIR_ENTRY_def*>(MEM_S_GetChunk(&FLR_DirEntryDataMemoryPool));
  if (!entry) {
    if (e) CAT_CACHE_S_UnlockEntry(e);
    EVENT_LOG_TRACE(12, CATALOG, "%s: Could not allocate dir entry data.\n", caller);
    return Step::kStop;
  }
  memset(entry, 0, sizeof *entry);
  if (*last)
    (*last)->psNext = entry;
  else
    d->psFirst = entry;
  *last = entry;
  entry->dwNumber = d->dwCount++;
  FLR_SetBrowseData(child, status, entry->abName, &entry->sStatus, callerForm, childForm, nullptr);
  if (history && (status->wFlags & CATALOG_FLAG_FILE) && status->psSubDir) entry->sStatus.bAttributes += 0x10;
  if (e) CAT_CACHE_S_UnlockEntry(e);
  return Step::kAdded;
}

FS_FILE_INFO_ENTRY_def* NextChild(FS_FILE_INFO_ENTRY_def* dir) {
  return FLR_GetNext(nullptr, dir, 0, nullptr, dir->dwPathType, dir->flUnicode, 0, 0, nullptr, 1);
}

// A scratch copy of the directory for the two dot entries, owning nothing.
FS_FILE_INFO_ENTRY_def* Scratch(const FS_FILE_INFO_ENTRY_def* dir) {
  FS_FILE_INFO_ENTRY_def* s = GetFreeFileInfoEntry();
  if (!s) return nullptr;
  const WORD notPooled = s->wFlags & FS_FD_NOT_POOLED;
  memcpy(static_cast<void*>(s), dir, sizeof *s);
  s->wFlags = static_cast<WORD>((dir->wFlags & ~FS_FD_NOT_POOLED) | notPooled);
  s->sSectorsList.psFirst = nullptr;
  s->psSecurityDescriptor = nullptr;
  s->pbOpenedPath = nullptr;
  s->pvDirectoryData = nullptr;
  s->psUnderlying = nullptr;
  for (auto& b : s->apsBackLinks) b = nullptr;
  return s;
}

int FLR_CreateDirectoryData(FS_FILE_INFO_ENTRY_def* dir) {
  if (dir->pvDirectoryData) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_CreateDirectoryData: directory data exists\n");
    return 0;
  }
  const int form = NameForm(dir);
  if (form < 0) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_CreateDirectoryData: Could not lock cache entry. [%d]\n",
                    static_cast<int>(dir->dwCacheEntryJob));
    return 0;
  }
  auto* d = static_cast<FLR_DIR_DATA_def*>(MEM_S_GetChunk(&FLR_DirDataMemoryPool));
  if (!d) {
    EVENT_LOG_TRACE(18, CATALOG, "FLR_CreateDirectoryData: Could not allocate dir data.\n");
    return 0;
  }
  memset(d, 0, sizeof *d);
  const int callerForm = static_cast<int>(dir->flUnicode);
  // A persistent descriptor's name is in the caller's form already.
  FLR_SetBrowseData(dir, dir, d->abName, &d->sStatus, callerForm, dir->flPersistent ? callerForm : form, nullptr);
  dir->pvDirectoryData = d;
  const std::u16string prefix = Prefix(dir);
  FS_FILE_INFO_ENTRY_def* scratch = Scratch(dir);
  if (!scratch) {
    EVENT_LOG_TRACE(18, CATALOG, "FLR_CreateDirectoryData: Could not allocate FD for (.)(..)\n");
    FLR_FreeDirectoryData(dir);
    return 0;
  }
  FLR_DIR_ENTRY_def* last = nullptr;
  bool stopped = false;
  for (int step = 1; step <= FLR_DIR_FIRST_STEPS + 1 && !stopped; ++step) {
    if (step > FLR_DIR_FIRST_STEPS) {
      EVENT_LOG_TRACE(12, CATALOG, "FLR_CreateDirectoryData: %d entries added to dir stop creation.\n",
                      FLR_DIR_FIRST_STEPS);
      break;
    }
    if (step <= 2) {
      auto* entry = static_cast<FLR_DIR_ENTRY_def*>(MEM_S_GetChunk(&FLR_DirEntryDataMemoryPool));
      if (!entry) {
        EVENT_LOG_TRACE(12, CATALOG, "FLR_CreateDirectoryData: Could not allocate dir entry data.\n");
        stopped = true;
        break;
      }
      memset(entry, 0, sizeof *entry);
      if (last)
        last->psNext = entry;
      else
        d->psFirst = entry;
      last = entry;
      entry->dwNumber = d->dwCount++;
      FLR_SetBrowseData(scratch, scratch, entry->abName, &entry->sStatus, callerForm, callerForm,
                        step == 1 ? "." : "..");
      continue;
    }
    FS_FILE_INFO_ENTRY_def* child = NextChild(dir);
    if (!child) break;
    if (AddChild(d, &last, dir, child, prefix, true, "FLR_CreateDirectoryData") == Step::kStop) stopped = true;
  }
  FreeFileInfoEntry(scratch);
  if (stopped) {
    FLR_FreeDirectoryData(dir);
    return 0;
  }
  d->dwReserved = 0;
  d->psResume = nullptr;
  return 1;
}

int FLR_ContinueCreateDirectoryData(FS_FILE_INFO_ENTRY_def* dir) {
  auto* d = static_cast<FLR_DIR_DATA_def*>(dir->pvDirectoryData);
  if (!d) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_ContinueCreateDirectoryData: directory data does not exist\n");
    return 0;
  }
  if (dir->psListingCursor == FS_FD_CURSOR_END) return 1;
  if (NameForm(dir) < 0) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_ContinueCreateDirectoryData: Could not lock cache entry. [%d]\n",
                    static_cast<int>(dir->dwCacheEntryJob));
    return 0;
  }
  const std::u16string prefix = Prefix(dir);
  FLR_DIR_ENTRY_def* last = LastEntry(d);
  for (int step = 0; step < FLR_DIR_NEXT_STEPS; ++step) {
    FS_FILE_INFO_ENTRY_def* child = NextChild(dir);
    if (!child) return 1;
    if (AddChild(d, &last, dir, child, prefix, false, "FLR_ContinueCreateDirectoryData") == Step::kStop) {
      FLR_FreeDirectoryData(dir);
      return 0;
    }
  }
  EVENT_LOG_TRACE(12, CATALOG, "FLR_ContinueCreateDirectoryData: 300 entries added to dir stop creation.\n");
  return 1;
}

}  // namespace

int FLR_GetDirectoryData(FS_FILE_INFO_ENTRY_def* dir, FLR_DIR_DATA_def* buffer) {
  if (!dir || !buffer) return 0;
  if (InCatalog(dir)) dir->psCacheEntry->dwLastUsed = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
  if (!(dir->wFlags & FS_FD_DIRECTORY)) {
    EVENT_LOG_TRACE(12, CATALOG, "FLR_GetDirectoryData: FD is not directory\n");
    return 0;
  }
  if (!dir->pvDirectoryData) {
    if (!FLR_CreateDirectoryData(dir)) {
      EVENT_LOG_TRACE(14, CATALOG, "FLR_GetDirectoryData: Could not create dir data.\n");
      return 0;
    }
  } else if (!FLR_ContinueCreateDirectoryData(dir)) {
    EVENT_LOG_TRACE(14, CATALOG, "FLR_GetDirectoryData: Could not continue create dir data.\n");
    return 0;
  }
  memcpy(buffer, dir->pvDirectoryData, sizeof *buffer);
  return 1;
}

int FLR_FreeDirectoryData(FS_FILE_INFO_ENTRY_def* dir) {
  auto* d = dir ? static_cast<FLR_DIR_DATA_def*>(dir->pvDirectoryData) : nullptr;
  if (!d) return 0;
  dir->pvDirectoryData = nullptr;
  for (FLR_DIR_ENTRY_def* e = d->psFirst; e;) {
    FLR_DIR_ENTRY_def* next = e->psNext;
    MEM_S_FreeChunk(&FLR_DirEntryDataMemoryPool, e);
    e = next;
  }
  MEM_S_FreeChunk(&FLR_DirDataMemoryPool, d);
  return 1;
}

int FLR_S_SetDirectoryDataLocation(FS_FILE_INFO_ENTRY_def* dir, int number) {
  auto* d = dir ? static_cast<FLR_DIR_DATA_def*>(dir->pvDirectoryData) : nullptr;
  if (!d) return 0;
  if (d->psResume == FLR_DIR_RESUME_END) return 1;
  if (number == -1) {
    d->psResume = FLR_DIR_RESUME_END;
    return 1;
  }
  for (FLR_DIR_ENTRY_def* e = d->psResume ? d->psResume : d->psFirst; e; e = e->psNext)
    if (static_cast<int>(e->dwNumber) == number) {
      d->psResume = e;
      return 1;
    }
  EVENT_LOG_TRACE(12, CATALOG, "FLR_S_SetDirectoryDataLocation: can not find location.\n");
  return 0;
}
