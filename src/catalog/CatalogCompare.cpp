// The comparison of a chain's new full catalog with its earlier one
// (CatalogIncrement.h): every object of the new catalog that the earlier one
// also holds links to its record there, vanished objects get deleted copies
// (ghosts) in the new catalog that link back and are marked deleted in the
// earlier one, the new catalog job's look-up list names what differs, and
// the new catalog takes over the earlier list of versions.
//
// Both catalogs are held by the catalog job for the whole comparison.
#include "catalog/CatalogIncrement.h"

#include "catalog/CatalogInfo.h"
#include "catalog/CatalogMerge.h"
#include "foundation/AutoStr.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"
#include "volumes/FSTree.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using FD = FS_FILE_INFO_ENTRY_def;

// The values of dwChangeStatus on new-side objects. Replaced means that the name matched but the
// record number differs, or that only a deleted earlier object bore the name.
constexpr DWORD kChanged = 1;
constexpr DWORD kAdded = 2;
constexpr DWORD kReplaced = 3;
constexpr DWORD kUnchanged = 4;
// The low 48 bits of an NTFS file reference are the record number, the upper 16 a sequence number.
// Masked, 0x0005000000000123 and 0x0007000000000123 both give 0x123 and count as the same record.
constexpr QWORD kRecordMask = 0xFFFFFFFFFFFFull;

bool IsDir(const FD* f) { return f->dwCatalogKind == CATALOG_KIND_DIRECTORY || (f->wFlags & FS_FD_DIRECTORY); }

void FreeCatalogTree(FD* top) {
  if (!top) return;
  // Directories are gathered in a list instead of by recursion, so a deep tree cannot exhaust the
  // stack. The top's own siblings are not followed; DropChildren walks those itself.
  std::vector<FD*> dirs{top};
  for (size_t i = 0; i < dirs.size(); ++i)
    for (FD* s = dirs[i]->psSubDir; s; s = s->psNextDir) dirs.push_back(s);
  for (FD* d : dirs)
    for (FD* f = d->psNextFile; f;) {
      FD* next = f->psNextFile;
      FreeFileInfoEntry(f);
      f = next;
    }
  for (FD* d : dirs) FreeFileInfoEntry(d);
}

// Empties a directory but keeps its descriptor, which still hangs in its parent's list.
// flChildrenRead stays set, so a later ReadChildren would find it empty and not read again.
void DropChildren(FD* dir) {
  for (FD* d = dir->psSubDir; d;) {
    FD* next = d->psNextDir;
    d->psNextDir = nullptr;
    FreeCatalogTree(d);
    d = next;
  }
  for (FD* f = dir->psNextFile; f;) {
    FD* next = f->psNextFile;
    FreeFileInfoEntry(f);
    f = next;
  }
  dir->psSubDir = dir->psNextFile = nullptr;
}

bool ReadChildren(CatalogInfo* c, FD* dir) {
  // Each directory is read once. The flag is set only after a successful read.
  if (dir->flChildrenRead) return true;
  if (!CATALOG_S_ReadChildren(c, dir, nullptr, 1, 1)) return false;
  dir->flChildrenRead = 1;
  for (FD* d = dir->psSubDir; d; d = d->psNextDir) d->wFlags |= FS_FD_DIRECTORY;
  return true;
}

bool Changed(const FD* earlier, const FD* now) {
  // Any one difference is enough. The object with the security inode's record number counts as
  // changed in every comparison, and the size is compared for files only.
  return now->sdwLastChanged != earlier->sdwLastChanged || now->wAttributes != earlier->wAttributes ||
         now->dwSecurityId != earlier->dwSecurityId ||
         (now->qwFileRefIndex & kRecordMask) == CATALOG_NTFS_SECURITY_INODE ||
         (!IsDir(now) && now->qwFileRealSize != earlier->qwFileRealSize);
}

// The earlier child of the new one's kind and name (case-insensitively),
// preferring one that is not deleted, not matched yet.
FD* Equivalent(const CatalogInfo* c, FD* earlierDir, const FD* now, int* identityDiffers) {
  FD* deleted = nullptr;
  // Searching only the list of the same kind means that a file never matches a directory of the
  // same name.
  FD* first = IsDir(now) ? earlierDir->psSubDir : earlierDir->psNextFile;
  for (FD* e = first; e; e = IsDir(now) ? e->psNextDir : e->psNextFile) {
    // Skipping matched objects lets names that differ only in case pair off one to one: if both
    // sides hold "a.txt" and "A.txt", the second new one gets the earlier object the first left
    // over.
    if (e->flDone || autoStrICmp(e->abName, now->abName, static_cast<int>(c->flIsUnicode)) != 0) continue;
    if (e->dwDeletedBy) {
      if (!deleted) deleted = e;
      continue;
    }
    *identityDiffers = (e->qwFileRefIndex & kRecordMask) != (now->qwFileRefIndex & kRecordMask);
    return e;
  }
  // A deleted object is only the second choice, and counts as a different identity whatever its
  // record number, so the new object becomes replaced, not unchanged.
  if (deleted) *identityDiffers = 1;
  return deleted;
}

struct Pacer {
  std::chrono::steady_clock::time_point sLast = std::chrono::steady_clock::now();
  // After more than 10 s of work the thread pauses for 100 ms, and the count starts again after
  // the pause.
  void Tick() {
    if (std::chrono::steady_clock::now() - sLast > std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sLast = std::chrono::steady_clock::now();
    }
  }
};

}  // namespace

// Does one of two jobs, chosen by newParentFD. With a parent, earlierFD has vanished and gets its
// ghost under that parent; without one, newFD's record is linked to earlierFD's, and lastDir and
// lastFile are not used.
int CATALOG_S_UpdateObjectIDFull(CatalogInfo* earlier, CatalogInfo* now, FD* earlierFD, FD* newFD, FD* newParentFD,
                                 FD** lastDir, FD** lastFile, DWORD* objectID) {
  if (!earlier || !now || !earlierFD) return 0;
  if (newParentFD) {
    // A vanished object: marked deleted in the earlier catalog, copied as a
    // ghost after the last object of its kind under the new-side parent.
    const int isFile = IsDir(earlierFD) ? 0 : 1;
    CatalogEntry r;
    if (!CATALOG_ReadObject(earlier, earlierFD->dwObjectID, &r, isFile)) return 0;
    // An object deleted before keeps its history. If its record names catalog job 40 and deleter
    // 55, the ghost gets 40 and 55 even when job 70 compares; one not yet deleted is marked with
    // 70 in the earlier catalog, and its ghost gets 70 for both.
    DWORD job = r.dwCatalogJobID.get();
    if (r.dwDeletedBy.get() == 0) {
      r.dwDeletedBy.set(now->dwCurrentJobID);
      job = now->dwCurrentJobID;
      if (!CATALOG_WriteObject(earlier, earlierFD->dwObjectID, &r, isFile)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_UpdateObjectIDFull: Write failed\n");
        return 0;
      }
    }
    earlierFD->wFlags = static_cast<WORD>(isFile ? (earlierFD->wFlags | CATALOG_FLAG_FILE) & ~FS_FD_DIRECTORY
                                                 : earlierFD->wFlags | FS_FD_DIRECTORY);
    // Directories and files form separate chains, each with its own last object. While a chain is
    // empty the parent itself is passed as the predecessor.
    FD*& last = isFile ? *lastFile : *lastDir;
    if (!CATALOG_S_AddObjectID(now, newParentFD, last ? last : newParentFD, earlierFD, job, r.dwDeletedBy.get()))
      return 0;
    // The next ghost of this kind is placed after this one, so the order of calls decides the
    // order of the ghosts.
    last = earlierFD;
    if (objectID) *objectID = earlierFD->dwObjectID;
    return 1;
  }
  if (!newFD) return 0;
  // An added object is refused, as it has no earlier record to link to.
  if (newFD->dwChangeStatus != kUnchanged && newFD->dwChangeStatus != kChanged && newFD->dwChangeStatus != kReplaced)
    return 0;
  const int isFile = IsDir(newFD) ? 0 : 1;
  CatalogEntry r;
  // The stored record is read first and then altered, so the fields not touched here keep their
  // values.
  if (!CATALOG_ReadObject(now, newFD->dwObjectID, &r, isFile)) return 0;
  r.dwOlderVersion.set(earlierFD->dwObjectID);
  WORD flags = static_cast<WORD>(r.wFlags.get() | CATALOG_FLAG_FORMER_BASE);
  if (newFD->dwChangeStatus == kUnchanged) flags |= CATALOG_FLAG_UNCHANGED;
  r.wFlags.set(flags);
  if (!CATALOG_WriteObject(now, newFD->dwObjectID, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_UpdateObjectIDFull: Write failed\n");
    return 0;
  }
  if (objectID) *objectID = newFD->dwObjectID;
  return 1;
}

namespace {

struct Compare {
  CatalogInfo* psEarlier;
  CatalogInfo* psNew;
  Pacer sPacer;

  void List(FD* fd) {
    // A failure to list an object is logged but does not stop the comparison.
    if (!CATALOG_AddToIncrementalLookUpList(psNew, fd, 0))
      EVENT_LOG_TRACE(14, CATALOG, "Failed to add %s to the incremental look up list\n",
                      reinterpret_cast<const char*>(fd->abName));
  }

  // A new object the earlier catalog lacks, with its whole subtree: listed.
  bool ListAdded(FD* top) {
    std::vector<FD*> pending{top};
    while (!pending.empty()) {
      FD* x = pending.back();
      pending.pop_back();
      List(x);
      if (!IsDir(x)) continue;
      // Sub-directories wait in pending for their own turn; files have nothing below them and are
      // listed at once.
      if (!ReadChildren(psNew, x)) return false;
      for (FD* s = x->psSubDir; s; s = s->psNextDir) pending.push_back(s);
      for (FD* f = x->psNextFile; f; f = f->psNextFile) List(f);
    }
    return true;
  }

  // An earlier object the new catalog lacks: its ghost under the new-side
  // parent, its own vanished children under the ghost.
  bool Ghost(FD* vanished, FD* newParent, FD** lastDir, FD** lastFile) {
    struct Step {
      FD* psVanished;
      FD* psParent;
    };
    std::vector<Step> pending{{vanished, newParent}};
    // The last ghost of each kind under each ghost directory.
    std::vector<std::pair<FD*, std::pair<FD*, FD*>>> lasts;
    while (!pending.empty()) {
      const Step s = pending.back();
      pending.pop_back();
      // Ghosts directly under newParent share the caller's slots and so follow the objects already
      // there. Deeper ones use the slots kept in lasts for their own ghost directory. The pointers
      // are looked up anew for each step, because the push_back below may move the elements of
      // lasts.
      FD** dirSlot = lastDir;
      FD** fileSlot = lastFile;
      if (s.psParent != newParent) {
        for (auto& l : lasts)
          if (l.first == s.psParent) {
            dirSlot = &l.second.first;
            fileSlot = &l.second.second;
          }
      }
      const bool dir = IsDir(s.psVanished);
      // The children are read from the earlier catalog while the descriptor still stands for the
      // earlier object. After the next call it stands for the ghost and serves as its children's
      // parent in the new catalog.
      if (dir && !ReadChildren(psEarlier, s.psVanished)) return false;
      DWORD id = CATALOG_NONE;
      if (!CATALOG_S_UpdateObjectIDFull(psEarlier, psNew, s.psVanished, nullptr, s.psParent, dirSlot, fileSlot, &id)) {
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_FI_DumpUpdatesToCatalogs: Failed to update deleted FD\n");
        return false;
      }
      List(s.psVanished);
      if (!dir) continue;
      // A new ghost directory has no children yet, so both of its slots start null.
      lasts.push_back({s.psVanished, {nullptr, nullptr}});
      // Children in their order: pushed in reverse.
      std::vector<FD*> children;
      // Sub-directories come first, then files. Pushing a, b, c in reverse makes a come off the
      // stack first, which keeps the ghosts in the earlier order.
      for (FD* d = s.psVanished->psSubDir; d; d = d->psNextDir) children.push_back(d);
      for (FD* f = s.psVanished->psNextFile; f; f = f->psNextFile) children.push_back(f);
      for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back({*it, s.psVanished});
    }
    return true;
  }

  // Compares one matched pair of directories, their subtrees first; true
  // when it completed. *pflDiffers: something differed below.
  bool Directories(FD* now, FD* earlier, bool* differs) {
    struct Frame {
      FD* psNew;
      FD* psEarlier;
      bool flExpanded;
      bool flDiffers;
    };
    // Each pair is handled twice. The first time its children are matched and its sub-directories
    // pushed above it; it comes up again when they are all finished, and is then linked.
    std::vector<Frame> stack{{now, earlier, false, false}};
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (!f.flExpanded) {
        f.flExpanded = true;
        if (!ReadChildren(psNew, f.psNew) || !ReadChildren(psEarlier, f.psEarlier)) {
          EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: failed to CATALOG_S_ReadChildren\n");
          return false;
        }
        FD* newDir = f.psNew;
        FD* earlierDir = f.psEarlier;
        bool here = false;
        std::vector<Frame> below;
        std::vector<FD*> children;
        for (FD* d = newDir->psSubDir; d; d = d->psNextDir) children.push_back(d);
        for (FD* x = newDir->psNextFile; x; x = x->psNextFile) children.push_back(x);
        for (FD* x : children) {
          sPacer.Tick();
          // Objects already deleted in the new catalog take no part: they are neither matched nor
          // linked.
          if (x->dwDeletedBy) continue;
          int identityDiffers = 0;
          FD* e = Equivalent(psNew, earlierDir, x, &identityDiffers);
          if (!e) {
            x->dwChangeStatus = kAdded;
            here = true;
            // There is nothing to compare below an added object, so its subtree is listed here and
            // gets no frame.
            if (!ListAdded(x)) return false;
            continue;
          }
          // Keeps the object from being matched again and from being taken for vanished below.
          e->flDone = 1;
          x->psNewCounterpart = e;
          // A differing identity outweighs the other tests: such an object is replaced even when
          // its time, attributes and size agree.
          x->dwChangeStatus = identityDiffers ? kReplaced : Changed(e, x) ? kChanged : kUnchanged;
          // The link of a matched directory waits, because what is found inside can still turn it
          // from unchanged to changed. Files and replaced directories are linked at once.
          if (IsDir(x) && !identityDiffers) {
            below.push_back({x, e, false, false});
            continue;
          }
          if (x->dwChangeStatus != kUnchanged) here = true;
          if (!Link(x, e)) return false;
        }
        // The vanished: earlier children left unmatched.
        FD* lastDir = nullptr;
        FD* lastFile = nullptr;
        // Taken before any ghost is made, so that the ghosts follow the objects the directory
        // already has.
        CATALOG_FI_LastIn(newDir, &lastDir, &lastFile);
        // Gathered first, so the walk over the earlier lists does not depend on descriptors that
        // Ghost is already working on.
        std::vector<FD*> vanished;
        for (FD* d = earlierDir->psSubDir; d; d = d->psNextDir)
          if (!d->flDone) vanished.push_back(d);
        for (FD* x = earlierDir->psNextFile; x; x = x->psNextFile)
          if (!x->flDone) vanished.push_back(x);
        for (FD* v : vanished) {
          // An object the earlier catalog had already marked deleted still gets its ghost, but its
          // absence is no new difference.
          if (!v->dwDeletedBy) here = true;
          if (!Ghost(v, newDir, &lastDir, &lastFile)) return false;
        }
        // Stored before the pushes, which may move the stack's elements and leave f dangling. It
        // tells of added, replaced or newly vanished entries and changed files; matched
        // sub-directories keep a flag of their own.
        f.flDiffers = here;
        // Pushed in reverse, so sub-directories are finished in their list order.
        for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
        continue;
      }
      // Every sub-directory is done: the directory's own link.
      Frame done = f;
      stack.pop_back();
      FD* x = done.psNew;
      // The top pair is left to the caller, which also compares the roots' own fields before
      // linking them.
      if (x != now) {
        // The status must be final before Link, which writes the unchanged flag and decides on
        // listing from it.
        if (done.flDiffers && x->dwChangeStatus == kUnchanged) x->dwChangeStatus = kChanged;
        if (!Link(x, done.psEarlier)) return false;
      } else {
        *differs = done.flDiffers;
      }
      // The subtrees below are finished with: only the directories stay.
      DropChildren(x);
      // Dropping finished subtrees as the walk goes on keeps both trees from being in memory
      // whole.
      DropChildren(done.psEarlier);
    }
    return true;
  }

  bool Link(FD* x, FD* e) {
    // Without a parent the call takes its linking branch. Unchanged objects are linked too, but
    // are not listed.
    if (!CATALOG_S_UpdateObjectIDFull(psEarlier, psNew, e, x, nullptr, nullptr, nullptr, nullptr)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_FI_DumpUpdatesToCatalogs: Failed to CATALOG_S_UpdateObjectIDFull\n");
      return false;
    }
    if (x->dwChangeStatus == kChanged || x->dwChangeStatus == kReplaced) List(x);
    return true;
  }

  static void CATALOG_FI_LastIn(FD* dir, FD** lastDir, FD** lastFile) {
    *lastDir = *lastFile = nullptr;
    // A kind with no objects leaves null, for which CATALOG_S_UpdateObjectIDFull uses the parent.
    for (FD* d = dir->psSubDir; d; d = d->psNextDir) *lastDir = d;
    for (FD* f = dir->psNextFile; f; f = f->psNextFile) *lastFile = f;
  }
};

// Checks "INCREMENTS.LST" from its start; positioned at byte 64 after it.
bool IncrementsReady(CatalogInfo* c) {
  // A handle of -1 stops the test before the file is touched. The final seek sets the position
  // behind the header, wherever the header check left it.
  return c->iIncrementsHandle != -1 && File_ResetRepositoryHeader(c->iIncrementsHandle, FILE_HEADER_CATALOG_INCREMENTAL_JOBS) &&
         HANDLE_MGR_lseek(c->iIncrementsHandle, FILE_HEADER_LENGTH, 0) == FILE_HEADER_LENGTH;
}

}  // namespace

int CATALOG_S_CompareFullCatalogs(CatalogInfo* earlier, CatalogInfo* now, DWORD snapshotTime) {
  if (!earlier || !now) return 0;
  // Cleared before the comparison, since its value afterwards becomes flChanges in the new
  // catalog's own entry.
  now->flChangesRecorded = 0;
  if (!CATALOG_CreateIncrementalLookUpList(now)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: can not create the changes look up list\n");
    return 0;
  }
  if (!CATALOG_CreateIncrementalChangesListForFull(now)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: can not create the changes list\n");
    // The look-up list is already open at this point and must not stay open on this way out.
    CATALOG_CloseIncrementalLookUpList(now);
    return 0;
  }
  FD* newRoot = CATALOG_ReadDir(now, 0);
  FD* earlierRoot = CATALOG_ReadDir(earlier, 0);
  bool ok = newRoot && earlierRoot;
  if (!newRoot) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: can not read root children for new\n");
  if (!earlierRoot) EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: can not read root children for old\n");
  if (ok) {
    // ReadChildren flags only the children it reads, so the two roots are flagged by hand.
    newRoot->wFlags |= FS_FD_DIRECTORY;
    earlierRoot->wFlags |= FS_FD_DIRECTORY;
    Compare cmp{earlier, now, {}};
    bool differs = false;
    ok = cmp.Directories(newRoot, earlierRoot, &differs);
    if (ok) {
      // The roots are paired without a name match, so the new root gets its status here, from what
      // differed directly in it or from its own fields.
      newRoot->dwChangeStatus = differs || Changed(earlierRoot, newRoot) ? kChanged : kUnchanged;
      ok = cmp.Link(newRoot, earlierRoot);
    }
  }
  // Runs after failures too: a root that could not be read is null, which the function accepts.
  // Both lists below are likewise closed whatever the result.
  FreeCatalogTree(newRoot);
  FreeCatalogTree(earlierRoot);
  if (!CATALOG_CloseIncrementalLookUpList(now))
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: can not close look up list\n");
  if (!CATALOG_CloseIncrementalChangesList(now))
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: can not close changes list\n");
  if (!ok) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: compare failed\n");
    return 0;
  }
  // The list of versions is touched only after a complete comparison, so a failed one adds no
  // entry for this catalog.
  if (!IncrementsReady(earlier) || !IncrementsReady(now)) return 0;
  // The earlier versions first, then the new catalog's own entry.
  DWORD written = 0;
  CATALOG_INCREMENT_ENTRY_def e;
  LONGLONG from = FILE_HEADER_LENGTH;
  for (;;) {
    // The copying ends at the first entry that cannot be read whole, which is how the end of the
    // list is found.
    if (HANDLE_MGR_lseek(earlier->iIncrementsHandle, static_cast<LONG>(from), 0) != from ||
        HANDLE_MGR_read(earlier->iIncrementsHandle, &e, sizeof e) != static_cast<int>(sizeof e))
      break;
    // The place follows from the count: with two entries written, the third goes to byte 64 plus
    // twice the entry size.
    const LONGLONG to = FILE_HEADER_LENGTH + static_cast<LONGLONG>(written) * sizeof e;
    if (HANDLE_MGR_lseek(now->iIncrementsHandle, static_cast<LONG>(to), 0) != to ||
        HANDLE_MGR_write(now->iIncrementsHandle, &e, sizeof e) != static_cast<int>(sizeof e)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: error in write file\n");
      return 0;
    }
    ++written;
    from += sizeof e;
  }
  // The buffer may still hold the last entry copied or read, so the reserved field is cleared
  // along with setting the others.
  e.dwReserved.set(0);
  e.dwCatalogJobID.set(now->dwCurrentJobID);
  e.dwSnapshotJobID.set(now->dwCatalogedJobID);
  e.dwSnapshotTime.set(snapshotTime);
  e.flChanges.set(now->flChangesRecorded ? 1 : 0);
  e.flFull.set(1);
  const LONGLONG to = FILE_HEADER_LENGTH + static_cast<LONGLONG>(written) * sizeof e;
  if (HANDLE_MGR_lseek(now->iIncrementsHandle, static_cast<LONG>(to), 0) != to ||
      HANDLE_MGR_write(now->iIncrementsHandle, &e, sizeof e) != static_cast<int>(sizeof e)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: error in write file\n");
    return 0;
  }
  // Three earlier versions give a count of 4, and the position is the byte just after the new
  // entry.
  now->dwIncCount = written + 1;
  now->dwIncrementsPosition = static_cast<DWORD>(to + static_cast<LONGLONG>(sizeof e));
  // The value is kept in memory and in the catalog's configuration file. Zero carries nothing
  // over, and a failed write is logged without failing the comparison.
  if (earlier->dwLastShownCatalogJobID != 0) {
    now->dwLastShownCatalogJobID = earlier->dwLastShownCatalogJobID;
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int>(now->dwLastShownCatalogJobID));
    if (!CATALOG_S_OpenConfigFile(now) ||
        CONF_S_WriteString(now->iConfigHandle, CATALOG_CFG_TITLE, "dwLastShownCatalogJobID", text) != 1)
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_CompareFullCatalogs: Catalog %d error in write to config file\n",
                      static_cast<int>(now->dwJobID));
  }
  return 1;
}
