// The merge of an organised changes forest into a catalog as a new version
// (CatalogIncrement.h): each root's subtree is matched by name against the
// catalog directories on its path, and the differences are written with the
// versioned record operations of CatalogMerge.h.
//
// Listings that the forest does not hold (a directory whose entries must be
// compared, the parent of a new root, the subtree of a new directory) are
// read again from the snapshot's volume through the catalog's re-parse
// operation; a directory's names are read once a merge and looked up by
// their folded form. The merge runs on the catalog job's scan thread with
// the catalog held by that job.
#include "catalog/CatalogIncrement.h"

#include "catalog/CatalogInfo.h"
#include "catalog/CatalogMerge.h"
#include "datamover/FSI.h"
#include "filesystems/Ntfs.h"
#include "filesystems/NtfsChanges.h"
#include "filesystems/NtfsInternal.h"
#include "foundation/AutoStr.h"
#include "foundation/Endian.h"
#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "volumes/FSTree.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using FD = FS_FILE_INFO_ENTRY_def;

constexpr DWORD kDeleted = 0;
constexpr DWORD kChanged = 1;
constexpr DWORD kAdded = 2;
constexpr DWORD kReplaced = 3;
constexpr DWORD kUnchanged = 4;
constexpr DWORD kGone = NTFS_CATALOG_STATE_NOT_LIVE;
constexpr DWORD kListingToCompare = 6;

constexpr QWORD kRecordMask = 0xFFFFFFFFFFFFull;

bool IsDir(const FD* f) { return (f->wFlags & FS_FD_DIRECTORY) != 0; }

void FreeTree(FD* f) {
  if (!f) return;
  RemoveBranch(f);
  FreeFileInfoEntry(f);
}

bool SameName(const CatalogInfo* c, const FD* a, const FD* b) {
  return autoStrICmp(a->abName, b->abName, static_cast<int>(c->flIsUnicode)) == 0;
}

// The rule of a changed object: a new descriptor with a change time whose
// time, attributes or security id differ from the catalog's, the security
// file, or a file whose size differs.
bool ObjectChanged(const FD* catalogFD, const FD* newFD, bool always = false) {
  if (!always && newFD->sdwLastChanged == 0) return false;
  if (newFD->sdwLastChanged != catalogFD->sdwLastChanged) return true;
  if (newFD->wAttributes != catalogFD->wAttributes) return true;
  if (newFD->dwSecurityId != catalogFD->dwSecurityId) return true;
  if ((newFD->qwFileRefIndex & kRecordMask) == CATALOG_NTFS_SECURITY_INODE) return true;
  return !IsDir(newFD) && newFD->qwFileRealSize != catalogFD->qwFileRealSize;
}

// A name folded as the case-blind comparison (autoStrICmp) folds it.
std::u16string FoldedName(const FD* f, int unicode) {
  std::u16string key;
  if (unicode) {
    for (size_t i = 0; i + 1 < sizeof f->abName; i += 2) {
      WCHAR w;
      memcpy(&w, f->abName + i, sizeof w);
      if (w == 0) break;
      key.push_back(static_cast<char16_t>(autoStrFold(w, 1)));
    }
  } else {
    for (size_t i = 0; i < sizeof f->abName && f->abName[i]; ++i)
      key.push_back(static_cast<char16_t>(autoStrFold(f->abName[i], 0)));
  }
  return key;
}

// The names of a directory's listing, folded, by kind.
struct ListingNames {
  std::unordered_set<std::u16string> asDirs;
  std::unordered_set<std::u16string> asFiles;
};

ListingNames NamesOf(const FD* listing, int unicode) {
  ListingNames names;
  for (const FD* d = listing->psSubDir; d; d = d->psNextDir) names.asDirs.insert(FoldedName(d, unicode));
  for (const FD* f = listing->psNextFile; f; f = f->psNextFile)
    if (!IsDir(f)) names.asFiles.insert(FoldedName(f, unicode));
  return names;
}

// Whether the listing holds an object of that name and kind.
bool Holds(const ListingNames& names, const FD* like, int unicode) {
  return (IsDir(like) ? names.asDirs : names.asFiles).count(FoldedName(like, unicode)) != 0;
}

}  // namespace

// What one merge works with: the catalog, the forest, the snapshot volume
// borrowed for re-reads, the pacing clock, the added children of each
// catalog directory (in the order they are written) and the snapshot
// listings read so far.
struct CATALOG_MERGE_CONTEXT_def {
  CatalogInfo* psCatalog = nullptr;
  ISORG_FOREST_def* psForest = nullptr;
  FS_VOLUME_INFO_def* psVolume = nullptr;
  bool flOwnResources = false;
  bool flVolumeFailed = false;
  std::chrono::steady_clock::time_point sLastPause;
  std::unordered_map<FD*, std::vector<FD*>> mAdded;
  // Name indexes of large catalog directories of the root being merged
  // (directories first, then files): each folded name to its first holder.
  std::unordered_map<const FD*, std::unordered_map<std::u16string, FD*>> mNames[2];
  // By the directory's inode: the snapshot does not change under the merge.
  std::unordered_map<QWORD, ListingNames> mListings;
  // The runs of sectors the snapshot holds itself, read on first need (1
  // read, -1 not to be had).
  std::vector<NTFS_SECTOR_RUN_def> vChangedRuns;
  int iChangedRuns = 0;
};

namespace {

using Context = CATALOG_MERGE_CONTEXT_def;

// The snapshot's volume, borrowed once for the whole merge; null when it
// can't be had (traced once).
FS_VOLUME_INFO_def* SnapshotVolume(Context* m) {
  if (m->psVolume || m->flVolumeFailed) return m->psVolume;
  CatalogInfo* c = m->psCatalog;
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(c->dwCatalogedJobID);
  if (!v) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to get volume info job - %d\n",
                    static_cast<int>(c->dwCatalogedJobID));
    m->flVolumeFailed = true;
    return nullptr;
  }
  if (c->eVolumeType == CATALOG_VOLUME_NTFS && !NTFS_ValidateVolumeInfo(v)) {
    // The volume's scan resources went with an earlier scan: taken again for
    // this merge only.
    NTFS_VOLUME_INFO_def* n = NtfsOf(v);
    bool ok = false;
    if (n) {
      FreeSkipListAndMFTSectorList(n);
      if (NTFSAllocateResourcesForScan(v)) {
        ok = GetMetaFilesInfo(v) != 0;
        if (!ok) NTFSFreeAllocatedResourcesForScan(v);
      }
    }
    if (!ok) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to get volume info job - %d\n",
                      static_cast<int>(c->dwCatalogedJobID));
      if (!FSI_S_ReleaseCacheVolumeMapping(c->dwCatalogedJobID))
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: Sorry, can't release volume mapping\n");
      m->flVolumeFailed = true;
      return nullptr;
    }
    m->flOwnResources = true;
  }
  m->psVolume = v;
  return v;
}

void ReleaseSnapshotVolume(Context* m) {
  if (!m->psVolume) return;
  if (m->flOwnResources) NTFSFreeAllocatedResourcesForScan(m->psVolume);
  if (!FSI_S_ReleaseCacheVolumeMapping(m->psCatalog->dwCatalogedJobID))
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: Sorry, can't release volume mapping\n");
  m->psVolume = nullptr;
  m->flOwnResources = false;
}

// Re-parses a descriptor's record from the snapshot: its own fields and, for
// a directory, its children (dropped first). False on failure.
bool Reparse(Context* m, FD* fd) {
  CatalogInfo* c = m->psCatalog;
  FS_VOLUME_INFO_def* v = SnapshotVolume(m);
  if (!v || !c->pfnReadMFTRecord) return false;
  const bool wasDir = IsDir(fd) || (fd->qwFileRefIndex & kRecordMask) == CATALOG_NTFS_ROOT_INODE;
  if (wasDir) {
    fd->wFlags |= FS_FD_DIRECTORY;
    RemoveBranch(fd);
    fd->psSubDir = nullptr;
    fd->psNextFile = nullptr;
  }
  fd->psVolume = v;
  if (fd->dwCRC == 0) fd->dwCRC = ~0u;
  const int parsed = c->pfnReadMFTRecord(v, fd, 0, 0, nullptr, c);
  if (wasDir) fd->wFlags |= FS_FD_DIRECTORY;
  fd->flParsedWhole = parsed == 0 ? 1 : 0;
  return parsed == 0;
}

// The snapshot's listing of a directory of the catalog: a fresh descriptor
// of its inode holding the children; null on failure.
FD* SnapshotListing(Context* m, const FD* dir) {
  FD* l = GetFreeFileInfoEntry();
  if (!l) return nullptr;
  l->qwFileRefIndex = dir->qwFileRefIndex;
  l->wFlags = FS_FD_DIRECTORY;
  memcpy(l->abName, dir->abName, sizeof l->abName);
  if (!Reparse(m, l)) {
    FreeTree(l);
    return nullptr;
  }
  return l;
}

// The names of the snapshot's listing of a catalog directory, read once a
// merge; null when it can't be read.
const ListingNames* SnapshotNames(Context* m, const FD* dir) {
  auto at = m->mListings.find(dir->qwFileRefIndex);
  if (at != m->mListings.end()) return &at->second;
  FD* listing = SnapshotListing(m, dir);
  if (!listing) return nullptr;
  ListingNames names = NamesOf(listing, static_cast<int>(m->psCatalog->flIsUnicode));
  FreeTree(listing);
  return &m->mListings.emplace(dir->qwFileRefIndex, std::move(names)).first->second;
}

// Runs beyond which a snapshot's changed sectors are not held in memory: its
// directories' listings are then compared.
constexpr size_t kMaxChangedRuns = 1u << 20;

// Whether the snapshot left a catalog directory's listing as it was: its
// record and index lie outside every sector run the snapshot holds itself.
bool ListingKept(Context* m, const FD* dir) {
  if (m->psCatalog->eVolumeType != CATALOG_VOLUME_NTFS) return false;
  FS_VOLUME_INFO_def* v = SnapshotVolume(m);
  if (!v) return false;
  if (m->iChangedRuns == 0) m->iChangedRuns = NTFSChangedSectorRuns(v, &m->vChangedRuns, kMaxChangedRuns) ? 1 : -1;
  return m->iChangedRuns == 1 && !NTFSListingMayHaveChanged(v, dir->qwFileRefIndex, m->vChangedRuns);
}

// Whether a new descriptor holds its own record's fields: re-read from the
// snapshot, or given its times by whoever made it; an entry of its parent's
// index alone gives neither times, size nor parent.
bool OwnRecordRead(const FD* f) { return f->flParsedWhole || f->sdwLastChanged != 0 || f->sdwCreated != 0; }

// Catalog descriptors know their kind from the record; the directory flag
// is made sure of, since the NTFS root's record may lack it.
void MarkKind(FD* f) {
  if (f && f->dwCatalogKind == CATALOG_KIND_DIRECTORY) f->wFlags |= FS_FD_DIRECTORY;
}

bool ReadCatalogChildren(CatalogInfo* c, FD* dir) {
  if (dir->flChildrenRead) return true;
  if (!CATALOG_S_ReadChildren(c, dir, nullptr, 1, 1)) return false;
  dir->flChildrenRead = 1;
  for (FD* d = dir->psSubDir; d; d = d->psNextDir) MarkKind(d);
  return true;
}

void Pace(Context* m) {
  const auto now = std::chrono::steady_clock::now();
  if (now - m->sLastPause > std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m->sLastPause = std::chrono::steady_clock::now();
  }
}

// A catalog object of that ID and kind that holds the inode; null otherwise.
FD* ReadObjectOfInode(CatalogInfo* c, DWORD oid, bool dir, QWORD inode) {
  if (oid == CATALOG_NONE) return nullptr;
  if (oid >= (dir ? c->oNextDirID : c->oNextFileID)) return nullptr;
  FD* f = dir ? CATALOG_ReadDir(c, oid) : CATALOG_ReadFile(c, oid);
  if (f && (f->qwFileRefIndex & kRecordMask) != (inode & kRecordMask)) {
    FreeFileInfoEntry(f);
    return nullptr;
  }
  MarkKind(f);
  return f;
}

}  // namespace

// Tree iterators: pre-order, each directory's sub-directories (with their
// subtrees) before its files.
#define CATALOG_DIRECTION_SAME 1
#define CATALOG_DIRECTION_DOWN 2
#define CATALOG_DIRECTION_UP 3

static FD* CATALOG_NextOnLevel(FD* node, int* direction) {
  if (!IsDir(node)) {
    if (node->psNextFile) {
      *direction = CATALOG_DIRECTION_SAME;
      return node->psNextFile;
    }
    return nullptr;
  }
  if (node->psNextDir) {
    *direction = CATALOG_DIRECTION_SAME;
    return node->psNextDir;
  }
  if (node->psParent && node->psParent->psNextFile) {
    *direction = CATALOG_DIRECTION_SAME;
    return node->psParent->psNextFile;
  }
  return nullptr;
}

static FD* CATALOG_Down(FD* node, int descend, int honourSkipFlag, int* direction) {
  if (!descend || !IsDir(node)) return nullptr;
  if (honourSkipFlag && (node->wFlags & FS_FD_STREAMS)) return nullptr;
  FD* first = node->psSubDir ? node->psSubDir : node->psNextFile;
  if (first) *direction = CATALOG_DIRECTION_DOWN;
  return first;
}

FD* CATALOG_GetNext(FD* node, FD* top, int* direction, int* levels, int descend, int honourSkipFlag) {
  *levels = 0;
  if (!node) return nullptr;
  if (FD* d = CATALOG_Down(node, descend, honourSkipFlag, direction)) return d;
  *direction = CATALOG_DIRECTION_UP;
  if (node == top) return top;
  if (FD* s = CATALOG_NextOnLevel(node, direction)) return s;
  int n = 1;
  for (FD* p = node->psParent; p; p = p->psParent, ++n) {
    *direction = CATALOG_DIRECTION_UP;
    *levels = n;
    if (p == top) return top;
    if (p->psNextDir) return p->psNextDir;
    if (p->psParent && p->psParent->psNextFile) return p->psParent->psNextFile;
  }
  return nullptr;
}

FD* CATALOG_ADD_GetNext(FD* node, FD* top, int* direction, int* levels, int descend, int honourSkipFlag) {
  *levels = 0;
  if (!node) return nullptr;
  if (FD* d = CATALOG_Down(node, descend, honourSkipFlag, direction)) return d;
  *direction = CATALOG_DIRECTION_UP;
  if (node == top) return top;
  if (FD* s = CATALOG_NextOnLevel(node, direction)) return s;
  *direction = CATALOG_DIRECTION_UP;
  *levels = 1;
  return node->psParent;
}

void CATALOG_GetLastFileDirInFD(FD* dir, FD** lastFile, FD** lastDir) {
  *lastFile = *lastDir = dir;
  for (FD* d = dir->psSubDir; d; d = d->psNextDir) *lastDir = d;
  for (FD* f = dir->psNextFile; f; f = f->psNextFile) *lastFile = f;
}

FD* CATALOG_GetParentInCatalog(FD* node, int levels) {
  for (int i = 0; node && i < levels; ++i) node = node->psParent;
  if (!node) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_GetParentInCatalog: can't get parrent in catalog\n");
  return node;
}

// A catalog child's claim on a new descriptor of the same name: another
// inode, a deleted object or a different spelling is replaced.
static FD* MarkEquivalent(FD* found, FD* newFD, int unicode) {
  if (found && ((found->qwFileRefIndex & kRecordMask) != (newFD->qwFileRefIndex & kRecordMask) || found->dwDeletedBy ||
                autoStrCmp(found->abName, newFD->abName, unicode) != 0))
    found->psReplacement = newFD;
  return found;
}

FD* CATALOG_GetEquivalent(CatalogInfo* c, FD* catalogDir, FD* newFD, int unicode) {
  FD* found = nullptr;
  if (IsDir(newFD)) {
    for (FD* d = catalogDir->psSubDir; d && !found; d = d->psNextDir)
      if (autoStrICmp(d->abName, newFD->abName, unicode) == 0) found = d;
  } else {
    for (FD* f = catalogDir->psNextFile; f && !found; f = f->psNextFile)
      if (autoStrICmp(f->abName, newFD->abName, unicode) == 0) found = f;
  }
  (void)c;
  return MarkEquivalent(found, newFD, unicode);
}

namespace {

// Children of one kind from which a directory's name look-ups go through an
// index instead of its sibling chain.
constexpr size_t kIndexedChildren = 64;

// CATALOG_GetEquivalent with an index for directories of many children, so
// that matching a large listing costs one look-up per name.
FD* EquivalentOf(Context* m, FD* catalogDir, FD* newFD, int unicode) {
  const bool dir = IsDir(newFD);
  FD* first = dir ? catalogDir->psSubDir : catalogDir->psNextFile;
  auto& indexes = m->mNames[dir ? 0 : 1];
  auto at = indexes.find(catalogDir);
  if (at == indexes.end()) {
    size_t n = 0;
    for (FD* x = first; x && n < kIndexedChildren; x = dir ? x->psNextDir : x->psNextFile) ++n;
    if (n < kIndexedChildren) return CATALOG_GetEquivalent(m->psCatalog, catalogDir, newFD, unicode);
    auto& names = indexes[catalogDir];
    for (FD* x = first; x; x = dir ? x->psNextDir : x->psNextFile) names.emplace(FoldedName(x, unicode), x);
    at = indexes.find(catalogDir);
  }
  auto hit = at->second.find(FoldedName(newFD, unicode));
  return MarkEquivalent(hit == at->second.end() ? nullptr : hit->second, newFD, unicode);
}

}  // namespace

static int CATALOG_UpdateFDToCatalogIn(Context* m, FD* newFD, DWORD status, FD* catalogParent, FD** catalogFD,
                                       FD* equivalent) {
  CatalogInfo* c = m->psCatalog;
  if (!catalogParent) {
    if (equivalent) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateFDToCatalog: catalog FD is NULL\n");
      return 0;
    }
    if (newFD->dwObjectID == CATALOG_NONE) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateFDToCatalog: object ID is NULL\n");
      return 0;
    }
    FD* object = ReadObjectOfInode(c, newFD->dwObjectID, IsDir(newFD), newFD->qwFileRefIndex);
    if (!object) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateFDToCatalog: failed to get parent FD [%d]\n",
                      static_cast<int>(newFD->dwObjectID));
      return 0;
    }
    status = ObjectChanged(object, newFD) ? kChanged : IsDir(newFD) ? kListingToCompare : kUnchanged;
    equivalent = object;
    *catalogFD = object;
  } else {
    *catalogFD = catalogParent;
    if (status != kAdded && !equivalent) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateFDToCatalog: status is add and catalog FD is NULL\n");
      return 0;
    }
  }
  switch (status) {
    case kChanged:
    case kListingToCompare:
      newFD->psPartner = equivalent;
      equivalent->psPartner = newFD;
      equivalent->psNewCounterpart = newFD;
      newFD->dwChangeStatus = equivalent->dwChangeStatus = status;
      newFD->dwObjectID = equivalent->dwObjectID;
      return 1;
    case kAdded: {
      std::vector<FD*>& added = m->mAdded[catalogParent];
      added.push_back(newFD);
      catalogParent->psAddedChildren = added.front();
      newFD->dwChangeStatus = kAdded;
      return 1;
    }
    case kReplaced:
      newFD->dwChangeStatus = equivalent->dwChangeStatus = kReplaced;
      equivalent->psReplacement = newFD;
      equivalent->psNewCounterpart = newFD;
      newFD->dwObjectID = equivalent->dwObjectID;
      return 1;
    case kUnchanged:
      newFD->dwChangeStatus = equivalent->dwChangeStatus = kUnchanged;
      equivalent->psNewCounterpart = newFD;
      return 1;
    default:
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_UpdateFDToCatalog: illegal change status\n");
      return 0;
  }
}

static bool ListObject(CatalogInfo* c, FD* fd) {
  if (CATALOG_AddToIncrementalLookUpList(c, fd, 0)) return true;
  EVENT_LOG_TRACE(14, CATALOG, "Failed to add %s to the incremental look up list\n",
                  reinterpret_cast<const char*>(fd->abName));
  return false;
}

// Directories in one listing hold at most 20,480 files.
static bool CountFile(CatalogInfo* c, DWORD* counter, const char* text) {
  if (++*counter <= CATALOG_MAX_FILES_IN_DIR) return true;
  c->flLimitReached = 1;
  EVENT_LOG_TRACE(14, CATALOG, "%s", text);
  return false;
}

int CATALOG_AddBranch(Context* m, FD* newDir) {
  CatalogInfo* c = m->psCatalog;
  if (!SnapshotVolume(m)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddBranch: failed to get volume mapping [%d]\n",
                    static_cast<int>(c->dwCatalogedJobID));
    return 0;
  }
  if (!Reparse(m, newDir)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddBranch: failed to scan children 1\n");
    return 0;
  }
  // The last object of each kind added under each directory so far.
  std::unordered_map<FD*, std::pair<FD*, FD*>> last;
  std::vector<DWORD> counters{0};
  int direction = 0, levels = 0;
  int descend = 1;
  for (FD* node = CATALOG_ADD_GetNext(newDir, newDir, &direction, &levels, 1, 0); node && node != newDir;
       node = CATALOG_ADD_GetNext(node, newDir, &direction, &levels, descend, 0)) {
    descend = 1;
    if (direction == CATALOG_DIRECTION_UP) {
      // A directory met on the way up: its subtree is written.
      RemoveBranch(node);
      node->psSubDir = nullptr;
      node->psNextFile = nullptr;
      if (counters.size() > 1) counters.pop_back();
      descend = 0;
      continue;
    }
    if (IsDir(node)) {
      if (!Reparse(m, node)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddBranch: failed to scan children 2\n");
        return 0;
      }
    } else {
      if (!Reparse(m, node)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddBranch: failed to scan children 3\n");
        return 0;
      }
      if (!CountFile(c, &counters.back(), "CATALOG_AddBranch: failed CATALOG_MAX_FILES_IN_DIR on limit\n")) return 0;
    }
    FD* parent = node->psParent;
    auto& [lastDir, lastFile] = last.try_emplace(parent, parent, parent).first->second;
    FD* predecessor = IsDir(node) ? lastDir : lastFile;
    DWORD oid = CATALOG_NONE, parentOid = CATALOG_NONE;
    QWORD parentInode = 0;
    if (CATALOG_S_GetObjectIDfromInode(c, node->qwFileRefIndex, &oid, &parentOid, &parentInode) &&
        !CATALOG_S_DeleteByInodeUpdateParent(c, node->qwFileRefIndex, m->psForest)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddBranch: failed to CATALOG_S_DeleteByInodeUpdateParent\n");
      return 0;
    }
    if (!CATALOG_S_AddObjectID(c, parent, predecessor, node, c->dwCurrentJobID, 0)) return 0;
    ListObject(c, node);
    (IsDir(node) ? lastDir : lastFile) = node;
    if (IsDir(node)) counters.push_back(0);
  }
  return 1;
}

// A directory's listing decides whether it changed: added children, or
// catalog children that the snapshot's listing no longer holds.
int CATALOG_CheckIfChildrenChanged(Context* m, FD* dir) {
  CatalogInfo* c = m->psCatalog;
  if (dir->psAddedChildren) {
    dir->dwChangeStatus = kChanged;
    return 1;
  }
  if (dir->flChildrenRead) {
    if (dir->dwChangeStatus != kChanged) dir->dwChangeStatus = kUnchanged;
    return 1;
  }
  const FD* counterpart = dir->psNewCounterpart;
  // Its record and index as the snapshot before left them (a directory
  // known from its parent's index only): no child went, nothing is read.
  if (counterpart && ListingKept(m, dir)) {
    dir->dwChangeStatus = kUnchanged;
    return 1;
  }
  if (!ReadCatalogChildren(c, dir)) return 0;
  const int unicode = static_cast<int>(c->flIsUnicode);
  const ListingNames* listing = counterpart ? SnapshotNames(m, dir) : nullptr;
  bool missing = false;
  if (listing) {
    for (FD* d = dir->psSubDir; d; d = d->psNextDir) {
      if (d->dwDeletedBy) continue;
      d->dwChangeStatus = Holds(*listing, d, unicode) ? kUnchanged : kDeleted;
      missing |= d->dwChangeStatus == kDeleted;
    }
    for (FD* f = dir->psNextFile; f; f = f->psNextFile) {
      if (f->dwDeletedBy) continue;
      f->dwChangeStatus = Holds(*listing, f, unicode) ? kUnchanged : kDeleted;
      missing |= f->dwChangeStatus == kDeleted;
    }
  } else {
    // Nothing to compare: the catalog's children stand.
    for (FD* d = dir->psSubDir; d; d = d->psNextDir) d->dwChangeStatus = kUnchanged;
    for (FD* f = dir->psNextFile; f; f = f->psNextFile) f->dwChangeStatus = kUnchanged;
  }
  dir->dwChangeStatus = missing ? kChanged : kUnchanged;
  return 1;
}

int CATALOG_DeleteBranchInCatalog(Context* m, FD* dir) {
  CatalogInfo* c = m->psCatalog;
  // The subtree is read into a copy, so that the merge's own tree keeps
  // only what it compared.
  FD* top = CATALOG_ReadDir(c, dir->dwObjectID);
  if (!top || !CATALOG_S_ReadAllChildren(c, top, 1, 0)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_DeleteBranchInCatalog: failed to CATALOG_S_ReadAllChildren\n");
    FreeTree(top);
    return 0;
  }
  MarkKind(top);
  std::vector<FD*> pending{top};
  int result = 1;
  while (!pending.empty() && result) {
    FD* d = pending.back();
    pending.pop_back();
    MarkKind(d);
    for (FD* s = d->psSubDir; s; s = s->psNextDir) pending.push_back(s);
    std::vector<FD*> objects{d};
    for (FD* f = d->psNextFile; f; f = f->psNextFile) objects.push_back(f);
    for (FD* o : objects) {
      int marked = 0;
      if (!CATALOG_S_DeleteObjectID(c, o, c->dwCurrentJobID, &marked)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_DeleteBranchInCatalog: failed to CATALOG_S_DeleteObjectID\n");
        result = 0;
        break;
      }
      if (marked) ListObject(c, o);
    }
  }
  // The copy's descriptors are the catalog's own: freed without partners.
  std::vector<FD*> all{top};
  for (size_t i = 0; i < all.size(); ++i) {
    for (FD* s = all[i]->psSubDir; s; s = s->psNextDir) all.push_back(s);
  }
  for (FD* d : all) {
    for (FD* f = d->psNextFile; f;) {
      FD* next = f->psNextFile;
      FreeFileInfoEntry(f);
      f = next;
    }
  }
  for (FD* d : all) FreeFileInfoEntry(d);
  return result;
}

// Writes the differences of a catalog subtree and its new counterpart.
int CATALOG_DumpUpdatesToCatalog(Context* m, FD* catalogRoot, FD* newRoot) {
  CatalogInfo* c = m->psCatalog;
  (void)newRoot;
  if (++c->dwDirCounter % CATALOG_PING_EVERY_DIRS == 0 && CATALOG_pfnPingJob &&
      !CATALOG_pfnPingJob(c->dwCurrentJobID, c->dwDirCounter)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_DumpUpdatesToCatalog: failed to DM_CATALOG_JOB_PingJob\n");
    return 0;
  }
  const DWORD job = c->dwCurrentJobID;
  int direction = 0, levels = 0;
  FD* node = catalogRoot;
  while (node) {
    int descend = 0;
    if (!node->flDone) {
      if (IsDir(node) && (node->dwChangeStatus == kChanged || node->dwChangeStatus == kListingToCompare) &&
          !CATALOG_CheckIfChildrenChanged(m, node))
        return 0;
      switch (node->dwChangeStatus) {
        case kDeleted:
          if (!node->dwDeletedBy) {
            if (IsDir(node)) {
              if (!CATALOG_DeleteBranchInCatalog(m, node)) return 0;
            } else {
              int marked = 0;
              if (!CATALOG_S_DeleteObjectID(c, node, job, &marked)) return 0;
              if (marked) ListObject(c, node);
            }
          }
          break;
        case kAdded:
        case kUnchanged:
          descend = 1;
          break;
        default: {
          if (node->dwChangeStatus == kChanged) {
            FD* partner = node->psPartner;
            if (!partner || !OwnRecordRead(partner)) {
              // Changed by its listing only: the catalog's own fields stand
              // (an entry of its parent's index gives no times nor parent).
              partner = node;
            }
            if (IsDir(node)) partner->wFlags |= FS_FD_DIRECTORY;
            if (!CATALOG_S_UpdateObjectID(c, partner, job)) return 0;
          } else {
            FD* replacement = node->psReplacement;
            if (!replacement) return 0;
            replacement->dwParentObjectID = node->dwParentObjectID;
            FD* newParent = replacement->psParent ? replacement->psParent : node->psParent;
            if (!newParent || !CATALOG_S_ReplaceObjectID(c, newParent, node, replacement, job)) {
              EVENT_LOG_TRACE(14, CATALOG, "CATALOG_DumpUpdatesToCatalog: failed to CATALOG_S_ReplaceObjectID\n");
              return 0;
            }
          }
          ListObject(c, node);
          auto added = m->mAdded.find(node);
          if (IsDir(node) && added != m->mAdded.end()) {
            FD* lastFile = nullptr;
            FD* lastDir = nullptr;
            CATALOG_GetLastFileDirInFD(node, &lastFile, &lastDir);
            for (FD* child : added->second) {
              const bool dir = IsDir(child);
              // A child known only from its directory's index is read whole
              // before its record is written.
              if (!OwnRecordRead(child) && !Reparse(m, child)) {
                EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to scan file job - %d\n",
                                static_cast<int>(c->dwCatalogedJobID));
                return 0;
              }
              if (!CATALOG_S_AddObjectID(c, node, dir ? lastDir : lastFile, child, job, 0)) {
                EVENT_LOG_TRACE(14, CATALOG,
                                dir ? "CATALOG_DumpUpdatesToCatalog: failed to CATALOG_S_AddObjectID 1\n"
                                    : "CATALOG_DumpUpdatesToCatalog: failed to CATALOG_S_AddObjectID 2\n");
                return 0;
              }
              ListObject(c, child);
              (dir ? lastDir : lastFile) = child;
              if (dir && !CATALOG_AddBranch(m, child)) {
                EVENT_LOG_TRACE(14, CATALOG, "CATALOG_DumpUpdatesToCatalog: failed to CATALOG_AddBranch\n");
                return 0;
              }
            }
            m->mAdded.erase(added);
            node->psAddedChildren = nullptr;
          }
          descend = 1;
          break;
        }
      }
    }
    node = CATALOG_GetNext(node, catalogRoot, &direction, &levels, descend, 0);
    if (node == catalogRoot) break;
  }
  return 1;
}

// A root the catalog does not hold under its own name: added under the
// catalog directory of its parent inode, when the snapshot's listing of that
// directory names it.
int CATALOG_AddByFatherInode(Context* m, FD* newFD, FD* oldObject) {
  CatalogInfo* c = m->psCatalog;
  DWORD parentOid = CATALOG_NONE, grandOid = CATALOG_NONE;
  QWORD grandInode = 0;
  if (!CATALOG_S_GetObjectIDfromInode(c, newFD->qwParentRefIndex, &parentOid, &grandOid, &grandInode)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: can not get object ID from inode\n");
    return 0;
  }
  FD* parent = ReadObjectOfInode(c, parentOid, true, newFD->qwParentRefIndex);
  if (!parent) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: can not find parent by OID\n");
    return 0;
  }
  parent->wFlags |= FS_FD_DIRECTORY;
  int result = 1;
  const ListingNames* listing = SnapshotNames(m, parent);
  do {
    if (!listing) {
      EVENT_LOG_TRACE(14, CATALOG,
                      "CATALOG_AddByFatherInode: failed to scan all the scaned FD children from the new incremental in "
                      "repository\n");
      result = 0;
      break;
    }
    if (!Holds(*listing, newFD, static_cast<int>(c->flIsUnicode))) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: failed to get equivalent\n");
      break;
    }
    if (!ReadCatalogChildren(c, parent)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: failed to read children for the catalog parent\n");
      result = 0;
      break;
    }
    if (oldObject && !CATALOG_S_DeleteByInodeUpdateParent(c, oldObject->qwFileRefIndex, m->psForest)) {
      result = 0;
      break;
    }
    FD* lastFile = nullptr;
    FD* lastDir = nullptr;
    CATALOG_GetLastFileDirInFD(parent, &lastFile, &lastDir);
    if (!CATALOG_S_AddObjectID(c, parent, IsDir(newFD) ? lastDir : lastFile, newFD, c->dwCurrentJobID, 0)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: failed to CATALOG_S_AddObjectID\n");
      result = 0;
      break;
    }
    if (IsDir(newFD) && !CATALOG_AddBranch(m, newFD)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: can not add branch\n");
      result = 0;
      break;
    }
    if (!CATALOG_AddToIncrementalLookUpList(c, newFD, 0))
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: can not update FD in incremental look up list\n");
    // The parent's record as it stands now: a new version unless this job
    // wrote it already.
    CatalogEntry r;
    if (CATALOG_ReadObject(c, parent->dwObjectID, &r, 0) && r.dwCatalogJobID.get() != c->dwCurrentJobID) {
      if (!CATALOG_S_UpdateObjectID(c, parent, c->dwCurrentJobID))
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: can not update father to catalog\n");
      if (!CATALOG_AddToIncrementalLookUpList(c, parent, 0))
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddByFatherInode: can not update father in incremental look up list\n");
    }
  } while (false);
  FreeTree(parent);
  return result;
}

namespace {

// Frees a merged root's two trees: the new side and the catalog side.
void FreeRootTrees(FD* root, FD* catalogFD) {
  FreeTree(root);
  if (catalogFD && catalogFD != root) FreeTree(catalogFD);
}

// Walks one directory root against the catalog; 1/0.
int MergeDirectory(Context* m, FD* root, FD* catalogFD) {
  CatalogInfo* c = m->psCatalog;
  const int unicode = static_cast<int>(c->flIsUnicode);
  FD* catDir = catalogFD;
  FD* previousEquivalent = catalogFD;
  DWORD counter = 0;
  int direction = 0, levels = 0;
  int descend = 1;
  for (FD* node = CATALOG_GetNext(root, root, &direction, &levels, 1, 0); node && node != root;
       node = CATALOG_GetNext(node, root, &direction, &levels, descend, 0)) {
    if (direction == CATALOG_DIRECTION_DOWN) {
      catDir = previousEquivalent;
      if (!catDir || !IsDir(catDir) || !ReadCatalogChildren(c, catDir)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: faile to read children for the catalog parent \n");
        return 0;
      }
      counter = 0;
    } else if (direction == CATALOG_DIRECTION_UP) {
      if (catDir->psNewCounterpart) {
        if (!CATALOG_DumpUpdatesToCatalog(m, catDir, catDir->psNewCounterpart)) {
          EVENT_LOG_TRACE(14, CATALOG,
                          "CATALOG_S_IncrementCatalog: faile to dump updates for the last catalog FD handled before "
                          "taking up direction\n");
          return 0;
        }
        catDir->flDone = 1;
      }
      counter = 0;
      if (!(catDir = CATALOG_GetParentInCatalog(catDir, levels))) return 0;
    }
    if (!IsDir(node) && !CountFile(c, &counter, "CATALOG_S_IncrementCatalog: failed CATALOG_MAX_FILES_IN_DIR on limit\n"))
      return 0;
    FD* eq = EquivalentOf(m, catDir, node, unicode);
    Pace(m);
    previousEquivalent = eq;
    descend = 0;
    FD* out = nullptr;
    if (!eq) {
      if (!CATALOG_UpdateFDToCatalogIn(m, node, kAdded, catDir, &out, nullptr)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_UpdateFDToCatalog 1\n");
        return 0;
      }
      continue;
    }
    if (eq->psReplacement == node) {
      if (!CATALOG_UpdateFDToCatalogIn(m, node, kReplaced, catDir, &out, eq)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_UpdateFDToCatalog 2\n");
        return 0;
      }
      // Another object under the same name: read whole from the snapshot.
      if (!Reparse(m, node)) {
        EVENT_LOG_TRACE(14, CATALOG, IsDir(node) ? "CATALOG_S_IncrementCatalog: failed to scan children job - %d\n"
                                                 : "CATALOG_S_IncrementCatalog: failed to scan file job - %d\n",
                        static_cast<int>(c->dwCatalogedJobID));
        return 0;
      }
      if (IsDir(node))
        for (FD* f = node->psNextFile; f; f = f->psNextFile)
          if (!Reparse(m, f)) {
            EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to scan file job - %d\n",
                            static_cast<int>(c->dwCatalogedJobID));
            return 0;
          }
      descend = 1;
      continue;
    }
    const DWORD status = ObjectChanged(eq, node) ? kChanged : IsDir(node) ? kListingToCompare : kUnchanged;
    if (!CATALOG_UpdateFDToCatalogIn(m, node, status, catDir, &out, eq)) {
      EVENT_LOG_TRACE(14, CATALOG, status == kChanged ? "CATALOG_S_IncrementCatalog: faile to CATALOG_UpdateFDToCatalog 3\n"
                                                      : "CATALOG_S_IncrementCatalog: faile to CATALOG_UpdateFDToCatalog 4\n");
      return 0;
    }
    descend = 1;
  }
  if (!CATALOG_DumpUpdatesToCatalog(m, catalogFD, root)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: faile to CATALOG_DumpUpdatesToCatalog 3\n");
    return 0;
  }
  return 1;
}

// One organised root; 1/0. The root and everything read for it are freed.
int MergeRoot(Context* m, FD* root) {
  CatalogInfo* c = m->psCatalog;
  if ((root->qwFileRefIndex & kRecordMask) == CATALOG_NTFS_ROOT_INODE) root->wFlags |= FS_FD_DIRECTORY;
  if (root->dwCatalogState == kGone) {
    const int ok = CATALOG_S_DeleteByInodeUpdateParent(c, root->qwFileRefIndex, m->psForest);
    if (!ok) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_S_DeleteByInodeUpdateParent\n");
    FreeTree(root);
    return ok;
  }
  if (root->dwObjectID == CATALOG_NONE) {
    const int ok = CATALOG_AddByFatherInode(m, root, nullptr);
    if (!ok) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_AddByFatherInode 1\n");
    FreeTree(root);
    return ok;
  }
  FD* object = ReadObjectOfInode(c, root->dwObjectID, IsDir(root), root->qwFileRefIndex);
  if (!object) {
    FD* other = ReadObjectOfInode(c, root->dwObjectID, !IsDir(root), root->qwFileRefIndex);
    const int ok = CATALOG_AddByFatherInode(m, root, other);
    if (!ok)
      EVENT_LOG_TRACE(14, CATALOG, other ? "CATALOG_S_IncrementCatalog: failed to CATALOG_AddByFatherInode 3\n"
                                         : "CATALOG_S_IncrementCatalog: failed to CATALOG_AddByFatherInode 2\n");
    FreeTree(other);
    FreeTree(root);
    return ok;
  }
  const bool volumeRoot = (root->qwFileRefIndex & kRecordMask) == CATALOG_NTFS_ROOT_INODE;
  if (!volumeRoot && !SameName(c, object, root)) {
    const int ok = CATALOG_AddByFatherInode(m, root, object);
    if (!ok) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_AddByFatherInode 4\n");
    FreeTree(object);
    FreeTree(root);
    return ok;
  }
  FreeTree(object);
  FD* catalogFD = nullptr;
  if (!CATALOG_UpdateFDToCatalogIn(m, root, 1, nullptr, &catalogFD, nullptr)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_UpdateFDToCatalog 1\n");
    FreeTree(root);
    return 0;
  }
  int ok = 1;
  if (!IsDir(root)) {
    ok = CATALOG_DumpUpdatesToCatalog(m, catalogFD, root);
    if (!ok) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: failed to CATALOG_DumpUpdatesToCatalog 1\n");
  } else {
    ok = MergeDirectory(m, root, catalogFD);
  }
  m->mAdded.clear();
  for (auto& names : m->mNames) names.clear();
  FreeRootTrees(root, catalogFD);
  return ok;
}

// Appends the version entry; "IncCount" counts it only once it is whole.
int AppendIncrementEntry(CatalogInfo* c, DWORD snapshotTime) {
  if (c->iIncrementsHandle == -1) return 0;
  CATALOG_INCREMENT_ENTRY_def e;
  e.dwReserved.set(0);
  e.dwCatalogJobID.set(c->dwCurrentJobID);
  e.dwSnapshotJobID.set(c->dwCatalogedJobID);
  e.dwSnapshotTime.set(snapshotTime);
  e.flChanges.set(c->flChangesRecorded ? 1 : 0);
  e.flFull.set(0);
  const LONGLONG end = HANDLE_MGR_lseek(c->iIncrementsHandle, 0, 2);
  if (end < 0 || HANDLE_MGR_write(c->iIncrementsHandle, &e, sizeof e) != static_cast<int>(sizeof e)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: error in write file\n");
    return 0;
  }
  c->dwIncrementsPosition = static_cast<DWORD>(end + static_cast<LONGLONG>(sizeof e));
  ++c->dwIncCount;
  return 1;
}

}  // namespace

int CATALOG_S_IncrementCatalog(CatalogInfo* c, ISORG_FOREST_def* forest, DWORD snapshotTime) {
  if (!c || !forest) return 0;
  c->flChangesRecorded = 0;
  if (!CATALOG_CreateIncrementalLookUpList(c)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: can not create the changes look up list\n");
    return 0;
  }
  if (!CATALOG_CreateIncrementalChangesList(c)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: can not create the changes list\n");
    CATALOG_CloseIncrementalLookUpList(c);
    return 0;
  }
  Context m;
  m.psCatalog = c;
  m.psForest = forest;
  m.sLastPause = std::chrono::steady_clock::now();
  bool ok = true;
  while (FD* root = ISORG_S_GetNextInForest(forest)) {
    if (!MergeRoot(&m, root)) {
      ok = false;
      break;
    }
  }
  ReleaseSnapshotVolume(&m);
  if (!ok) {
    if (!CATALOG_CloseIncrementalLookUpList(c))
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: can not close look up list\n");
    CATALOG_CloseIncrementalChangesList(c);
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: increment failed\n");
    return 0;
  }
  CATALOG_S_DumpDelayed(c);
  int result = 1;
  if (!CATALOG_CloseIncrementalLookUpList(c)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_IncrementCatalog: can not close look up list\n");
    result = 0;
  }
  CATALOG_CloseIncrementalChangesList(c);
  if (result && !AppendIncrementEntry(c, snapshotTime)) result = 0;
  return result;
}
