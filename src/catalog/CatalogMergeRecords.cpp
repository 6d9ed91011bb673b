// Versioned record updates, the inode index's upkeep and the look-up list of
// a catalog job (CatalogMerge.h).
#include "catalog/CatalogMerge.h"

#include "catalog/CatalogInfo.h"
#include "catalog/Isorg.h"
#include "foundation/Endian.h"
#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "volumes/FSTree.h"

#include <cstring>

namespace {

// The low 48 bits of an NTFS file reference are the record number and the upper 16 its sequence
// number, so 0x0005000000000009 masks to 9.
constexpr QWORD kRecordMask = 0xFFFFFFFFFFFFull;
// Set on a copied object by CATALOG_S_AddObjectID and stripped again when CATALOG_S_UpdateObjectID
// writes a new version.
constexpr WORD kCopyFlags = CATALOG_FLAG_FORMER_BASE | CATALOG_FLAG_UNCHANGED;

// 1 a file, 0 a directory, -1 neither.
int KindOf(const FS_FILE_INFO_ENTRY_def* fd) {
  // The directory flag is tested first, so an entry carrying both flags counts as a directory.
  if (fd->wFlags & CATALOG_FLAG_DIRECTORY) return 0;
  if (fd->wFlags & CATALOG_FLAG_FILE) return 1;
  return -1;
}

// Files and directories draw from separate counters, so the same number can name one of each; an
// ID is only meaningful together with its kind. The ID is spent even if the write that follows
// fails.
DWORD TakeID(CatalogInfo* c, int isFile) { return isFile ? c->oNextFileID++ : c->oNextDirID++; }

// Packs 22 bytes with no padding: two 8-byte references, the 2-byte sequence at 16 and the 4-byte
// security ID at 18. The last is not aligned, hence the byte-wise stores.
void PutScanData(BYTE* out, const FS_FILE_INFO_ENTRY_def* fd) {
  StoreLe64(out, fd->qwFileRefIndex);
  StoreLe64(out + 8, fd->qwParentRefIndex);
  StoreLe16(out + 16, fd->wFileRefSeq);
  StoreLe32(out + 18, fd->dwSecurityId);
}

// The version fields a new version takes from its descriptor.
void TakeVersion(const CatalogInfo* c, const FS_FILE_INFO_ENTRY_def* fd, DWORD job, WORD flags, CatalogEntry* r) {
  // Parent, sibling and older-version links, the name reference and the deleted-by mark are not
  // touched here; a caller that needs them changed must set them itself.
  r->qwSize.set(fd->qwFileRealSize);
  r->dwCatalogJobID.set(job);
  r->dwSnapshotJobID.set(c->dwCatalogedJobID);
  r->dwCreated.set(static_cast<DWORD>(fd->sdwCreated));
  r->dwLastChanged.set(static_cast<DWORD>(fd->sdwLastChanged));
  r->dwAccessed.set(static_cast<DWORD>(fd->sdwLastAccessed));
  r->wFlags.set(static_cast<WORD>(flags & ~CATALOG_MEMORY_ONLY_FLAGS));
  r->wAttributes.set(fd->wAttributes);
  PutScanData(r->abScanData, fd);
}

// CATALOG_NONE is refused before any read, so callers can pass a link field straight in and treat
// the end of a chain like a failed read.
bool ReadRecord(CatalogInfo* c, DWORD id, CatalogEntry* r, int isFile) {
  return id != CATALOG_NONE && CATALOG_ReadObject(c, id, r, isFile) == 1;
}

// Seeks to its own recorded position before each write and moves it on only after all 12 bytes
// went out. The first entry lands at 64, the second at 76; after a failed write the next entry
// reuses the same slot.
bool Append(CatalogInfo* c, DWORD objectID, DWORD kind) {
  BYTE raw[sizeof(CATALOG_LOOKUP_ENTRY_def)];
  StoreLe32(raw, 0);
  StoreLe32(raw + 4, objectID);
  StoreLe32(raw + 8, kind);
  if (HANDLE_MGR_lseek(c->iLookupHandle, static_cast<LONG>(c->dwLookupPosition), 0) !=
          static_cast<LONGLONG>(c->dwLookupPosition) ||
      HANDLE_MGR_write(c->iLookupHandle, raw, sizeof raw) != static_cast<int>(sizeof raw)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddToIncrementalLookUpList: failed to write to file\n");
    return false;
  }
  c->dwLookupPosition += sizeof raw;
  return true;
}

// Creating and closing the list both build the path here, so the current job ID must not change in
// between. Job 7 gives the sub-folder JOB7 under the catalog path.
void LookupPath(const CatalogInfo* c, char* path, size_t size) {
  snprintf(path, size, CATALOG_LOOKUP_FOLDER_FORMAT, c->szPath, '\\', static_cast<int>(c->dwCurrentJobID), '\\',
           CATALOG_LOOKUP_NAME);
}

}  // namespace

int CATALOG_S_AddObjectID(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* parent, FS_FILE_INFO_ENTRY_def* predecessor,
                          FS_FILE_INFO_ENTRY_def* fd, DWORD catalogJob, DWORD deletedBy) {
  if (!c || !parent || !predecessor || !fd) return 0;
  const int job = static_cast<int>(c->dwCurrentJobID);
  // Must be taken before the fresh ID overwrites the descriptor's: for a copied object the ID it
  // came with becomes its older version.
  const DWORD older = deletedBy ? fd->dwObjectID : CATALOG_NONE;
  if (deletedBy) fd->wFlags |= kCopyFlags;
  const int isFile = KindOf(fd);
  if (isFile < 0) return 0;
  const DWORD id = TakeID(c, isFile);
  fd->dwObjectID = id;
  CatalogEntry r;
  if (isFile) {
    predecessor->dwNextFileObjectID = id;
    // The record field dwFile has two roles: in a directory it names the first file, in a file the
    // next sibling. With directory 4 still empty, adding file 10 sets it in directory 4; adding
    // file 11 after that sets it in file 10.
    const int predecessorIsFile = predecessor == parent ? 0 : 1;
    // The stored record is read back and only its link changed, so the predecessor's other fields
    // stay as they are on disk.
    if (!ReadRecord(c, predecessor->dwObjectID, &r, predecessorIsFile)) return 0;
    r.dwFile.set(id);
    if (!CATALOG_WriteObject(c, predecessor->dwObjectID, &r, predecessorIsFile)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d AddObjectID: Write failed\n", job);
      return 0;
    }
  } else {
    if (!ReadRecord(c, predecessor->dwObjectID, &r, 0)) return 0;
    // Directories use two separate links: the parent's dwSubDir names its first child, and a
    // sibling's dwNextDir names the one after it.
    if (predecessor == parent) {
      predecessor->dwSubDirObjectID = id;
      r.dwSubDir.set(id);
    } else {
      predecessor->dwNextDirObjectID = id;
      r.dwNextDir.set(id);
    }
    if (!CATALOG_WriteObject(c, predecessor->dwObjectID, &r, 0)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d AddObjectID: Write failed\n", job);
      return 0;
    }
  }
  fd->dwParentObjectID = parent->dwObjectID;
  // The new object is the last of its kind and has no children yet, so every forward link ends
  // here.
  fd->dwNextDirObjectID = fd->dwSubDirObjectID = fd->dwNextFileObjectID = CATALOG_NONE;
  fd->dwOlderVersionObjectID = older;
  // The buffer still holds the predecessor's record; without clearing it, fields not set below
  // would leak into the new one.
  memset(&r, 0, sizeof r);
  r.dwParent.set(parent->dwObjectID);
  r.dwFile.set(CATALOG_NONE);
  r.dwNextDir.set(CATALOG_NONE);
  r.dwSubDir.set(CATALOG_NONE);
  r.dwOlderVersion.set(older);
  TakeVersion(c, fd, catalogJob, fd->wFlags, &r);
  r.dwDeletedBy.set(deletedBy);
  // The name is stored under the new ID first because the record needs its reference; 0 means it
  // could not be stored.
  const DWORD name = CATALOG_S_AddName(c, isFile ? &c->sFileNamespace : &c->sDirNamespace, id, fd->abName);
  if (!name) return 0;
  r.dwNameReference.set(name);
  if (!CATALOG_WriteObject(c, id, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d AddObjectID: Write failed\n", job);
    return 0;
  }
  // A copy of a deleted object gets no inode entry, since its inode may by now belong to a live
  // object.
  if (!deletedBy &&
      !CATALOG_S_AddInode(c, fd->qwFileRefIndex, parent->qwFileRefIndex, id, parent->dwObjectID)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d AddObjectID: Could not save inode\n", job);
    return 0;
  }
  return 1;
}

// The object keeps its ID, so links from its parent and siblings stay valid, and the former record
// moves away instead. If object 5 has older version 3 and the fresh ID is 12, record 12 keeps the
// link to 3 and record 5 points to 12, giving the chain 5, 12, 3.
int CATALOG_S_UpdateObjectID(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* fd, DWORD catalogJob) {
  if (!c || !fd) return 0;
  const int job = static_cast<int>(c->dwCurrentJobID);
  const int isFile = KindOf(fd);
  CatalogEntry r;
  if (isFile < 0 || !ReadRecord(c, fd->dwObjectID, &r, isFile)) return 0;
  const DWORD older = TakeID(c, isFile);
  // The former record is saved before its place is overwritten; if this write fails, the current
  // version is still intact.
  if (!CATALOG_WriteObject(c, older, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d UpdateObjectID: Write failed\n", job);
    return 0;
  }
  r.dwOlderVersion.set(older);
  TakeVersion(c, fd, catalogJob, static_cast<WORD>(fd->wFlags & ~kCopyFlags), &r);
  if (!CATALOG_WriteObject(c, fd->dwObjectID, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_UpdateObjectID: Write failed\n");
    return 0;
  }
  fd->dwOlderVersionObjectID = older;
  return 1;
}

// The former record is read at catalogFD's object ID and the new one written at fd's, so both
// descriptors must carry the same ID and kind. The parent and sibling links of the former record
// carry over to the new one.
int CATALOG_S_ReplaceObjectID(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* newParent, FS_FILE_INFO_ENTRY_def* catalogFD,
                              FS_FILE_INFO_ENTRY_def* fd, DWORD catalogJob) {
  if (!c || !newParent || !catalogFD || !fd) return 0;
  const int job = static_cast<int>(c->dwCurrentJobID);
  const int isFile = KindOf(fd);
  CatalogEntry r;
  if (isFile < 0 || !ReadRecord(c, catalogFD->dwObjectID, &r, isFile)) return 0;
  const DWORD older = TakeID(c, isFile);
  // A record deleted earlier keeps the job that deleted it, and its inode entry is not removed a
  // second time.
  if (r.dwDeletedBy.get() == 0) {
    r.dwDeletedBy.set(catalogJob);
    if (!CATALOG_S_RemoveInode(c, catalogFD->qwFileRefIndex)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d ReplaceObjectID: Inode delete failed\n", job);
      return 0;
    }
  }
  if (!CATALOG_WriteObject(c, older, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d ReplaceObjectID: Write failed replaced\n", job);
    return 0;
  }
  r.dwOlderVersion.set(older);
  TakeVersion(c, fd, catalogJob, fd->wFlags, &r);
  // The buffer still carries the mark meant for the older copy; the object now at this ID is live.
  r.dwDeletedBy.set(0);
  if (!CATALOG_WriteObject(c, fd->dwObjectID, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d ReplaceObjectID: Write failed replacing\n", job);
    return 0;
  }
  fd->dwOlderVersionObjectID = older;
  // The parent's object ID comes from fd, not from newParent, so the caller must have filled it
  // in.
  if (!CATALOG_S_AddInode(c, fd->qwFileRefIndex, newParent->qwFileRefIndex, fd->dwObjectID, fd->dwParentObjectID)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d ReplaceObjectID: Could not save inode\n", job);
    return 0;
  }
  return 1;
}

int CATALOG_S_DeleteObjectID(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* fd, DWORD catalogJob, int* marked) {
  // Cleared before any check, so every failing return also reports that nothing was marked.
  if (marked) *marked = 0;
  if (!c || !fd) return 0;
  const int job = static_cast<int>(c->dwCurrentJobID);
  const int isFile = KindOf(fd);
  CatalogEntry r;
  if (isFile < 0 || !ReadRecord(c, fd->dwObjectID, &r, isFile)) return 0;
  // A version this job wrote gives way to the former one, marked.
  if (r.dwCatalogJobID.get() == catalogJob && !ReadRecord(c, r.dwOlderVersion.get(), &r, isFile)) return 0;
  // Success with *marked still 0 lets the caller tell a fresh deletion from an old one and skip
  // listing it again.
  if (r.dwDeletedBy.get() != 0) return 1;
  r.dwDeletedBy.set(catalogJob);
  if (!CATALOG_WriteObject(c, fd->dwObjectID, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d DeleteObjectID: Write failed\n", job);
    return 0;
  }
  if (!CATALOG_S_RemoveInode(c, fd->qwFileRefIndex)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d DeleteObjectID: Inode delete failed %d\n", job,
                    static_cast<int>(fd->qwFileRefIndex));
    return 0;
  }
  fd->dwDeletedBy = catalogJob;
  if (marked) *marked = 1;
  return 1;
}

// The 64-bit inode is the index key, split into low and high halves: 0x0003000000000A21 becomes
// 0x00000A21 and 0x00030000. Inserts and look-ups must split it the same way.
int CATALOG_S_RemoveInode(CatalogInfo* c, QWORD inode) {
  if (!c || !c->psInodeIndex ||
      SKIP_LIST_S_Delete(c->psInodeIndex, static_cast<DWORD>(inode), static_cast<DWORD>(inode >> 32)) !=
          SKIP_LIST_OK) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_RemoveInode: can not remove from skip list.\n");
    return 0;
  }
  return 1;
}

int CATALOG_S_DumpDelayed(CatalogInfo* c) {
  if (!c) return 0;
  // Takes entries off the head until the list is empty. Each one either ends up in the index,
  // which then holds it, or goes back to the pool.
  while (CatalogInode* i = c->psDelayedInodes) {
    CatalogInode* next = nullptr;
    memcpy(&next, i->adwListLink, sizeof next);
    c->psDelayedInodes = next;
    // While an entry waits, this field holds the pointer to the next one; it is cleared before the
    // index takes the entry over.
    memset(i->adwListLink, 0, sizeof i->adwListLink);
    const QWORD inode = i->qwInode.get();
    const DWORD low = static_cast<DWORD>(inode), high = static_cast<DWORD>(inode >> 32);
    // A missing index is treated like exhausted memory, so the waiting entries are still released
    // and the loop ends.
    int inserted = c->psInodeIndex ? SKIP_LIST_S_Insert(c->psInodeIndex, low, high, i) : SKIP_LIST_NO_MEMORY;
    // The record number was reused: the object that still holds it goes.
    if (inserted == SKIP_LIST_ALREADY_EXISTS && CATALOG_S_DeleteByInodeUpdateParent(c, inode, nullptr) == 1)
      inserted = SKIP_LIST_S_Insert(c->psInodeIndex, low, high, i);
    // An entry that cannot be inserted is logged and dropped; the function still answers 1.
    if (inserted != SKIP_LIST_OK) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DumpDelayed: inode %llu left out of the index\n",
                      static_cast<unsigned long long>(inode));
      MEM_S_FreeChunk(&CATALOG_sInodePool, i);
    }
  }
  return 1;
}

int CATALOG_S_DeleteByInodeUpdateParent(CatalogInfo* c, QWORD inode, ISORG_FOREST_def* forest) {
  DWORD oid = CATALOG_NONE, parentOid = CATALOG_NONE;
  QWORD parentInode = ~0ull;
  if (!CATALOG_S_GetObjectIDfromInode(c, inode, &oid, &parentOid, &parentInode)) {
    // With a forest given, an inode unknown to the catalog is no error; without one the caller
    // expected to find it.
    if (forest) return 1;
    EVENT_LOG_TRACE(14, CATALOG,
                    "CATALOG_S_DeleteByInodeUpdateParent: faile to Check if the FD is in the old catalog using its "
                    "inode number\n");
    return 0;
  }
  void* pending = nullptr;
  // A parent waiting in the forest ends the work here with 1, and nothing is deleted by this call.
  if (forest && forest->psIndex &&
      SKIP_LIST_S_Find(forest->psIndex, static_cast<DWORD>(parentInode), static_cast<DWORD>(parentInode >> 32),
                       &pending) == SKIP_LIST_OK) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DeleteByInodeUpdateParent: parent found in org forest\n");
    return 1;
  }
  FS_FILE_INFO_ENTRY_def* parent = parentOid == CATALOG_NONE ? nullptr : CATALOG_ReadDir(c, parentOid);
  if (!parent) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DeleteByInodeUpdateParent: parent not found in catalog\n");
    return 0;
  }
  // The index gives an object ID but not its kind, and directory 7 and file 7 can both exist. The
  // directory is tried first and accepted only if its inode matches, then the file.
  FS_FILE_INFO_ENTRY_def* object = CATALOG_ReadDir(c, oid);
  if (object && object->qwFileRefIndex != inode) {
    FreeFileInfoEntry(object);
    object = nullptr;
  }
  if (!object) {
    object = CATALOG_ReadFile(c, oid);
    if (object && (object->qwFileRefIndex != inode || object->dwDeletedBy != 0)) {
      FreeFileInfoEntry(object);
      object = nullptr;
    }
  }
  int result = 1;
  int marked = 0;
  if (!object) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DeleteByInodeUpdateParent: deleted not found in catalog\n");
    result = 0;
  } else if (!CATALOG_S_DeleteObjectID(c, object, c->dwCurrentJobID, &marked)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DeleteByInodeUpdateParent: can not delete from catalog\n");
    result = 0;
  } else {
    if (marked) CATALOG_AddToIncrementalLookUpList(c, object, 0);
    // A parent already written by this job needs no second version. Failures from here on are only
    // logged, because the object itself is already deleted.
    if (parent->dwCatalogJobID != c->dwCurrentJobID) {
      if (!CATALOG_S_UpdateObjectID(c, parent, c->dwCurrentJobID))
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DeleteByInodeUpdateParent: can not update catalog\n");
      if (!CATALOG_AddToIncrementalLookUpList(c, parent, 0))
        EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_DeleteByInodeUpdateParent: can not update incremental look up list\n");
    }
  }
  // Both descriptors belong to this function once read; the earlier returns happen before either
  // is held.
  if (object) FreeFileInfoEntry(object);
  FreeFileInfoEntry(parent);
  return result;
}

int CATALOG_CreateIncrementalLookUpList(CatalogInfo* c) {
  if (!c) return 0;
  // An open list counts as success, so the call may be repeated within a job.
  if (c->iLookupHandle != -1) return 1;
  char path[CATALOG_PATH_SIZE + 64];
  LookupPath(c, path, sizeof path);
  c->iLookupHandle = File_CreateRepositoryHeader(path, FILE_HEADER_CATALOG_INCREMENT_LIST, 0);
  if (c->iLookupHandle == -1) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CreatencrementalLookUpList: error in create file\n");
    return 0;
  }
  c->dwLookupPosition = FILE_HEADER_LENGTH;
  return 1;
}

// The object ID alone is the key and no value is stored. Each kind has its own index because file
// and directory IDs can coincide.
int CATALOG_TryToAddToIndex(CatalogInfo* c, const CATALOG_LOOKUP_ENTRY_def* e) {
  SKIP_LIST_def* index = e->dwKind.get() == CATALOG_LOOKUP_KIND_DIRECTORY ? c->psDirLookup : c->psFileLookup;
  const DWORD id = e->dwObjectID.get();
  switch (index ? SKIP_LIST_S_Insert(index, id, 0, nullptr) : SKIP_LIST_NO_MEMORY) {
    case SKIP_LIST_OK: return 1;
    case SKIP_LIST_ALREADY_EXISTS: return 2;
    default: return 0;
  }
}

int CATALOG_AddToIncrementalLookUpList(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* fd, int) {
  if (!c || !fd) return 0;
  // The NTFS security file changes with every snapshot and is never listed.
  if (c->eVolumeType == CATALOG_VOLUME_NTFS && (fd->qwFileRefIndex & kRecordMask) == CATALOG_NTFS_SECURITY_INODE)
    return 1;
  // Set before anything can fail, so the change is noted even if the object cannot be listed.
  c->flChangesRecorded = 1;
  if (!c->psDirLookup &&
      !(c->psDirLookup = SKIP_LIST_S_InitList(CATALOG_LOOKUP_INDEX_MAX_LEVEL, nullptr, nullptr, nullptr, nullptr, 0))) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddToIncrementalLookUpList: error in create index dir\n");
    return 0;
  }
  if (!c->psFileLookup &&
      !(c->psFileLookup = SKIP_LIST_S_InitList(CATALOG_LOOKUP_INDEX_MAX_LEVEL, nullptr, nullptr, nullptr, nullptr, 0))) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddToIncrementalLookUpList: error in create index file\n");
    return 0;
  }
  if (c->iLookupHandle == -1 && !CATALOG_CreateIncrementalLookUpList(c)) return 0;
  // Unlike the record updates, which refuse an entry of neither kind, this treats it as a file.
  const int isFile = KindOf(fd) == 0 ? 0 : 1;
  CATALOG_LOOKUP_ENTRY_def e;
  e.dwReserved.set(0);
  e.dwObjectID.set(fd->dwObjectID);
  e.dwKind.set(isFile ? CATALOG_LOOKUP_KIND_FILE : CATALOG_LOOKUP_KIND_DIRECTORY);
  // The index is asked before the file is written, which keeps an object from being appended
  // twice.
  switch (CATALOG_TryToAddToIndex(c, &e)) {
    case 2: return 1;
    case 0: EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddToIncrementalLookUpList: can not insert to index\n"); return 0;
    default: break;
  }
  if (!Append(c, fd->dwObjectID, e.dwKind.get())) return 0;
  CatalogEntry r;
  if (!ReadRecord(c, fd->dwObjectID, &r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddToIncrementalLookUpList: failed to open file\n");
    return 0;
  }
  // Every directory is climbed at most once: the climb is bounded by the
  // directories the catalog holds even on a damaged parent chain.
  DWORD parent = r.dwParent.get();
  // Stops at the first directory already listed, as an earlier climb passed through it. Listing a
  // file in directory 9, under 4, under 1, appends the file, 9, 4 and 1; a later file in directory
  // 4 appends only itself.
  for (DWORD steps = 0; parent != CATALOG_NONE && steps <= c->oNextDirID; ++steps) {
    CatalogEntry d;
    // The record is read before the directory is listed, so an unreadable parent is left out and
    // ends the climb without an error.
    if (!ReadRecord(c, parent, &d, 0)) return 1;
    switch (SKIP_LIST_S_Insert(c->psDirLookup, parent, 0, nullptr)) {
      case SKIP_LIST_OK: break;
      case SKIP_LIST_ALREADY_EXISTS: return 1;
      default: EVENT_LOG_TRACE(14, CATALOG, "CATALOG_AddToIncrementalLookUpList: can not insert to index\n"); return 0;
    }
    if (!Append(c, parent, CATALOG_LOOKUP_KIND_DIRECTORY)) return 0;
    parent = d.dwParent.get();
  }
  return 1;
}

int CATALOG_CloseIncrementalLookUpList(CatalogInfo* c) {
  // Closing a list that was never opened is a success, so a job without changes can call this too.
  if (!c || c->iLookupHandle == -1) return 1;
  char path[CATALOG_PATH_SIZE + 64];
  LookupPath(c, path, sizeof path);
  const int closed = File_CloseFileInRepository(c->iLookupHandle, 0);
  // Reset before the result is checked, so a failed close is not tried again on the same handle.
  c->iLookupHandle = -1;
  HANDLE_MGR_CloseByName(path);
  if (!closed) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_CloseIncrementalLookUpList: failed to close file in repository\n");
    return 0;
  }
  return 1;
}

// These three steps touch no catalog state and accept a null catalog.
int CATALOG_CreateIncrementalChangesList(CatalogInfo*) { return 1; }
int CATALOG_CloseIncrementalChangesList(CatalogInfo*) { return 1; }
int CATALOG_CreateIncrementalChangesListForFull(CatalogInfo*) { return 1; }
