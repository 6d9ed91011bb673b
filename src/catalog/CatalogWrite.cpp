// Writing a full catalog while a file-system reader walks a snapshot: the
// three scan callbacks give object IDs and link the records, and the write
// primitives put records, names and inode entries into the catalog's files.
#include "catalog/CatalogInfo.h"

#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "volumes/FSTree.h"

#include <cstring>

namespace {

// The gate of the three scan callbacks: 0 for a missing catalog or descriptor, 1 with no observer,
// else the observer's own answer. A 0 ends the callback before it gives an ID or writes a record.
int Observe(int kind, CatalogInfo* c, FS_FILE_INFO_ENTRY_def* e) {
  if (!c || !e) return 0;
  if (!c->psObserver || !c->psObserver->pfnOnCallback) return 1;
  return c->psObserver->pfnOnCallback(c->psObserver->pvContext, kind, c, e);
}

// The 22 bytes of scan data of a descriptor: inode, parent inode, the
// reader's sequence word, the security id.
void PutScanData(BYTE* out, const FS_FILE_INFO_ENTRY_def* fd) {
  // The fields lie packed at offsets 0, 8, 16 and 18, so 8 + 8 + 2 + 4 bytes make the 22; the last
  // one is not aligned.
  StoreLe64(out, fd->qwFileRefIndex);
  StoreLe64(out + 8, fd->qwParentRefIndex);
  StoreLe16(out + 16, fd->wFileRefSeq);
  StoreLe32(out + 18, fd->dwSecurityId);
}

// The fields every written record takes from its descriptor.
void FillRecord(const CatalogInfo* c, const FS_FILE_INFO_ENTRY_def* fd, CatalogEntry* r) {
  // The links to parent, next directory, subdirectory and file, and the name reference, are left
  // to the caller, which clears the record first.
  r->dwOlderVersion.set(CATALOG_NONE);
  PutScanData(r->abScanData, fd);
  r->qwSize.set(fd->qwFileRealSize);
  r->dwCatalogJobID.set(c->dwCurrentJobID);
  r->dwSnapshotJobID.set(c->dwCatalogedJobID);
  r->dwDeletedBy.set(0);
  r->dwCreated.set(static_cast<DWORD>(fd->sdwCreated));
  r->dwLastChanged.set(static_cast<DWORD>(fd->sdwLastChanged));
  r->dwAccessed.set(static_cast<DWORD>(fd->sdwLastAccessed));
  // Flags that mean something only in memory are masked out, so they do not reach the file.
  r->wFlags.set(static_cast<WORD>(fd->wFlags & ~CATALOG_MEMORY_ONLY_FLAGS));
  r->wAttributes.set(fd->wAttributes);
}

}  // namespace

// The length is in bytes, not characters, without the terminator: "ab" gives 4 in a Unicode
// catalog and 2 otherwise. The Unicode scan steps by pairs and stops only at two zero bytes, since
// one zero byte is part of an ordinary letter. The name buffer's size bounds both scans.
DWORD CATALOG_NameLength(const CatalogInfo* c, const BYTE* name) {
  DWORD n = 0;
  if (c->flIsUnicode) {
    while (n + 1 < FS_FILE_NAME_SIZE && (name[n] || name[n + 1])) n += 2;
  } else {
    while (n < FS_FILE_NAME_SIZE && name[n]) ++n;
  }
  return n;
}

// Numbers the children of a directory, not the directory itself: that got its ID when its parent
// was scanned, so parents must come first. Files and directories count separately, so the same ID
// can stand for one of each.
int CATALOG_S_OnScanDir(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  if (!Observe(CATALOG_SCAN_DIR, c, dir)) return 0;
  if (!c->flOpen) return 1;
  // The counter goes up on each call that gets here, hook or not. A hook that answers 0 ends the
  // scan.
  if (++c->dwDirCounter % CATALOG_PING_EVERY_DIRS == 0 && CATALOG_pfnPingJob &&
      !CATALOG_pfnPingJob(c->dwCurrentJobID, c->dwDirCounter))
    return 0;
  // No parent's scan has numbered the root, so it takes its directory ID here and has no siblings.
  if (!dir->psParent) {
    dir->dwObjectID = c->oNextDirID++;
    dir->dwParentObjectID = CATALOG_NONE;
    dir->dwNextDirObjectID = CATALOG_NONE;
  }
  // Must be read before the loop moves the counter. With oNextFileID at 10 and three files, the
  // directory links to 10, the files get 10, 11 and 12, and their next links are 11, 12 and
  // CATALOG_NONE.
  dir->dwNextFileObjectID = dir->psNextFile ? c->oNextFileID : CATALOG_NONE;
  for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f; f = f->psNextFile) {
    f->dwParentObjectID = dir->dwObjectID;
    f->dwObjectID = c->oNextFileID++;
    f->dwNextDirObjectID = f->dwSubDirObjectID = CATALOG_NONE;
  }
  // A second pass, because a link names the ID of the following file, which the first pass had not
  // given yet.
  for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f; f = f->psNextFile)
    f->dwNextFileObjectID = f->psNextFile ? f->psNextFile->dwObjectID : CATALOG_NONE;
  dir->dwSubDirObjectID = dir->psSubDir ? c->oNextDirID : CATALOG_NONE;
  for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d; d = d->psNextDir) {
    d->dwParentObjectID = dir->dwObjectID;
    d->dwObjectID = c->oNextDirID++;
    // A directory the walk never scans (it ends early) has no children.
    d->dwSubDirObjectID = d->dwNextFileObjectID = CATALOG_NONE;
  }
  for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d; d = d->psNextDir)
    d->dwNextDirObjectID = d->psNextDir ? d->psNextDir->dwObjectID : CATALOG_NONE;
  return 1;
}

// Writes the records of the directory's children; its own record is written when its parent ends,
// or by CATALOG_S_SaveRootDir. A subdirectory's record holds links to its own children, so its
// scan must have run before this call or they are still CATALOG_NONE.
int CATALOG_S_OnScanDirEnd(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir) {
  if (!Observe(CATALOG_SCAN_DIR_END, c, dir)) return 0;
  if (!c->flOpen) return 1;
  const int job = static_cast<int>(c->dwCurrentJobID);
  // One pooled record serves all the children in turn. Failures below leave the loops through
  // result, so that it still goes back to the pool at the end.
  CatalogEntry* r = static_cast<CatalogEntry*>(MEM_S_GetChunk(&CATALOG_sEntryPool));
  if (!r) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Read Dirs: error in memory allocation\n", job);
    return 0;
  }
  const QWORD parentInode = dir->qwFileRefIndex;
  int result = 1;
  DWORD files = 0;
  for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f && result; f = f->psNextFile) {
    // Exactly CATALOG_MAX_FILES_IN_DIR files pass; the next one fails the catalog, and
    // flLimitReached keeps the reason.
    if (++files > CATALOG_MAX_FILES_IN_DIR) {
      c->flLimitReached = 1;
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d CATALOG_S_OnScanDirEnd: CATALOG_MAX_FILES_IN_DIR at limit fail catalog\n",
                      job);
      result = 0;
      break;
    }
    // The record still holds the previous child, so it is cleared before it is filled again.
    memset(r, 0, sizeof *r);
    FillRecord(c, f, r);
    r->dwParent.set(f->dwParentObjectID);
    r->dwFile.set(f->dwNextFileObjectID);
    r->dwNextDir.set(CATALOG_NONE);
    r->dwSubDir.set(CATALOG_NONE);
    // The name goes first because the record stores its position. 0 can mean failure, as names lie
    // behind the file header.
    const DWORD name = CATALOG_S_AddName(c, &c->sFileNamespace, f->dwObjectID, f->abName);
    if (!name) {
      result = 0;
      break;
    }
    r->dwNameReference.set(name);
    if (!CATALOG_WriteObject(c, f->dwObjectID, r, 1)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d OnScanDirEnd: Write file failed\n", job);
      result = 0;
    } else if (!CATALOG_S_AddInode(c, f->qwFileRefIndex, f->psParent ? parentInode : ~0ull, f->dwObjectID,
                                   f->dwParentObjectID)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d OnScanDirEnd: Could not save file inode\n", job);
      result = 0;
    }
  }
  // The subdirectories are written only when the files all were.
  for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d && result; d = d->psNextDir) {
    memset(r, 0, sizeof *r);
    FillRecord(c, d, r);
    r->dwParent.set(d->dwParentObjectID);
    r->dwNextDir.set(d->dwNextDirObjectID);
    r->dwSubDir.set(d->dwSubDirObjectID);
    r->dwFile.set(d->dwNextFileObjectID);
    const DWORD name = CATALOG_S_AddName(c, &c->sDirNamespace, d->dwObjectID, d->abName);
    if (!name) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d OnScanDirEnd: Add name failed\n", job);
      result = 0;
      break;
    }
    r->dwNameReference.set(name);
    if (!CATALOG_WriteObject(c, d->dwObjectID, r, 0)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d OnScanDirEnd: Write dir failed\n", job);
      result = 0;
    } else if (!CATALOG_S_AddInode(c, d->qwFileRefIndex, d->psParent ? parentInode : ~0ull, d->dwObjectID,
                                   d->dwParentObjectID)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d OnScanDirEnd: Could not save dir inode\n", job);
      result = 0;
    }
  }
  MEM_S_FreeChunk(&CATALOG_sEntryPool, r);
  return result;
}

// Writes the one record that no parent's end writes. The root must have been scanned before, as
// its ID and its links to its first children come from CATALOG_S_OnScanDir.
int CATALOG_S_SaveRootDir(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* root) {
  if (!Observe(CATALOG_SCAN_SAVE_ROOT, c, root)) return 0;
  if (!c->flOpen) return 1;
  const int job = static_cast<int>(c->dwCurrentJobID);
  CatalogEntry* r = static_cast<CatalogEntry*>(MEM_S_GetChunk(&CATALOG_sEntryPool));
  if (!r) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d SaveRootDir: error in memory allocation\n", job);
    return 0;
  }
  memset(r, 0, sizeof *r);
  FillRecord(c, root, r);
  r->dwParent.set(CATALOG_NONE);
  r->dwNextDir.set(CATALOG_NONE);
  r->dwSubDir.set(root->dwSubDirObjectID);
  r->dwFile.set(root->dwNextFileObjectID);
  int result = 1;
  // A root without a name is no error: its name reference stays 0.
  DWORD name = 0;
  // In Unicode the first byte alone may be zero in a real letter, so the second is looked at too.
  if (root->abName[0] || (c->flIsUnicode && root->abName[1])) {
    name = CATALOG_S_AddName(c, &c->sDirNamespace, root->dwObjectID, root->abName);
    if (!name) result = 0;
  }
  if (result) {
    r->dwNameReference.set(name);
    if (!CATALOG_WriteObject(c, root->dwObjectID, r, 0)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d SaveRootDir: Write root failed\n", job);
      result = 0;
    } else if (!CATALOG_S_AddInode(c, root->qwFileRefIndex, ~0ull, root->dwObjectID, CATALOG_NONE)) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d SaveRootDir: Could not add inode\n", job);
      result = 0;
    }
  }
  MEM_S_FreeChunk(&CATALOG_sEntryPool, r);
  return result;
}

// Puts a record at the place its ID gives it, so records can come in any order and an ID written
// again replaces its record. The directory tree and the files each have a handle and a position.
int CATALOG_WriteObject(CatalogInfo* c, DWORD objectID, const CatalogEntry* r, int isFile) {
  const int job = static_cast<int>(c->dwCurrentJobID);
  const int h = isFile == 1 ? c->iFilesHandle : c->iDirTreeHandle;
  DWORD& position = isFile == 1 ? c->dwFilesPosition : c->dwDirTreePosition;
  // Widened before the multiplication, so that a large ID can not wrap around and pass the check
  // below.
  const QWORD slot = FILE_HEADER_LENGTH + static_cast<QWORD>(CATALOG_RECORD_SIZE) * objectID;
  // The whole record must end within 0x7FFFFFFF, because the seek takes a signed 32-bit offset.
  if (objectID == CATALOG_NONE || slot > 0x7FFFFFFFull - CATALOG_RECORD_SIZE) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d WriteObject: error in seek file\n", job);
    return 0;
  }
  // Records of the same file are mostly written in order: the position
  // after the last record spares the seeks.
  if (position != slot) {
    // Seeking to the end gives the file's length and also leaves the handle there, which is where
    // the filling below has to begin.
    const LONGLONG end = HANDLE_MGR_lseek(h, 0, 2);
    if (end < 0) {
      EVENT_LOG_TRACE(14, CATALOG, "CATALOG %d WriteObject: error in seek file\n", job);
      return 0;
    }
    // Slots skipped so far are filled with zeros. If the file ends after ID 4 and ID 7 comes,
    // slots 5 and 6 are zeroed and the handle then stands at slot 7.
    if (static_cast<QWORD>(end) < slot) {
      static const BYTE zeros[1024] = {};
      for (QWORD at = static_cast<QWORD>(end); at < slot;) {
        // A gap of 2500 bytes goes out as 1024, 1024 and 452.
        const unsigned piece = static_cast<unsigned>(slot - at < sizeof zeros ? slot - at : sizeof zeros);
        if (HANDLE_MGR_write(h, zeros, piece) != static_cast<int>(piece)) {
          EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Write: error in write to file\n", job);
          return 0;
        }
        at += piece;
      }
    } else if (HANDLE_MGR_lseek(h, static_cast<LONG>(slot), 0) != static_cast<LONGLONG>(slot)) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog CATALOG_CommitUpdate error in seek file\n");
      return 0;
    }
  }
  if (HANDLE_MGR_write(h, r, CATALOG_RECORD_SIZE) != CATALOG_RECORD_SIZE) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Write: error in write file\n", job);
    // After a failed write the handle may stand anywhere. 0 lies inside the header and matches no
    // slot, so the next call seeks.
    position = 0;
    return 0;
  }
  position = static_cast<DWORD>(slot + CATALOG_RECORD_SIZE);
  return 1;
}

// Appends a name record and returns its byte position in the name file, 0 on failure. The record
// is a 2-byte length, the 4-byte object ID and the name without terminator.
DWORD CATALOG_S_AddName(CatalogInfo* c, CatalogNamespace* ns, DWORD objectID, const BYTE* name) {
  char path[CATALOG_PATH_SIZE + 32];
  if (!CATALOG_LeaveOtherNameFile(c, ns, objectID, "Catalog Name Write")) return 0;
  const DWORD length = CATALOG_NameLength(c, name) + CATALOG_NAME_HEAD_SIZE;
  // This also keeps the copy into the record buffer below within its size.
  if (length > CATALOG_MAX_NAME_RECORD) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Write: name too long \n");
    return 0;
  }
  if (ns->iHandle == -1) {
    CATALOG_NameFilePath(c, ns, objectID, path, sizeof path);
    // An existing name file is appended to; a missing (or emptied) one gets
    // its header.
    ns->iHandle = File_CheckRepositoryHeader(path, ns->iHeaderKind, 1);
    if (ns->iHandle == -1) ns->iHandle = File_CreateRepositoryHeader(path, ns->iHeaderKind, 0);
    if (ns->iHandle == -1) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Write: error in create file header\n");
      return 0;
    }
    // Set as soon as the file is open, because the failure path of the write rebuilds the file's
    // path from it.
    ns->dwLastObjectID = objectID;
    const LONGLONG end = HANDLE_MGR_lseek(ns->iHandle, 0, 2);
    if (end < FILE_HEADER_LENGTH || end > 0x7FFFFFFF) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Write: error in seek file\n");
      File_CloseFileInRepository(ns->iHandle, 0);
      HANDLE_MGR_CloseByName(path);
      ns->iHandle = -1;
      return 0;
    }
    ns->dwPosition = static_cast<DWORD>(end);
  }
  // The open name file is written only here, always at its end: a read of
  // a name in between leaves the position inside the file.
  BYTE record[CATALOG_MAX_NAME_RECORD];
  // The stored length counts the head as well as the name.
  StoreLe16(record, static_cast<WORD>(length));
  StoreLe32(record + 2, objectID);
  memcpy(record + CATALOG_NAME_HEAD_SIZE, name, length - CATALOG_NAME_HEAD_SIZE);
  const LONGLONG end = HANDLE_MGR_lseek(ns->iHandle, 0, 2);
  // An end inside the header or beyond 31 bits becomes 0, which the next test treats as a failed
  // write.
  const DWORD at = end >= FILE_HEADER_LENGTH && end <= 0x7FFFFFFF ? static_cast<DWORD>(end) : 0;
  if (at == 0 || HANDLE_MGR_lseek(ns->iHandle, static_cast<LONG>(at), 0) != at ||
      HANDLE_MGR_write(ns->iHandle, record, length) != static_cast<int>(length)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Write: error in write file\n");
    CATALOG_NameFilePath(c, ns, ns->dwLastObjectID, path, sizeof path);
    File_CloseFileInRepository(ns->iHandle, 0);
    HANDLE_MGR_CloseByName(path);
    // With the handle at -1 the next name opens the file afresh.
    ns->iHandle = -1;
    return 0;
  }
  ns->dwPosition = at + length;
  ns->dwLastObjectID = objectID;
  return at;
}

// Only a failed allocation returns 0. An entry the index does not take still counts as added, so a
// hard link does not fail the scan. The chunk then belongs to the index or to the delayed list and
// is not freed here.
int CATALOG_S_AddInode(CatalogInfo* c, QWORD inode, QWORD parentInode, DWORD objectID, DWORD parentObjectID) {
  CatalogInode* i = static_cast<CatalogInode*>(MEM_S_GetChunk(&CATALOG_sInodePool));
  if (!i) {
    EVENT_LOG_TRACE(14, CATALOG, "CATALOG_S_AddInode: can not allocate memory.\n");
    return 0;
  }
  memset(i, 0, sizeof *i);
  i->dwObjectID.set(objectID);
  i->dwParentObjectID.set(parentObjectID);
  i->qwInode.set(inode);
  i->qwParentInode.set(parentInode);
  // The 64-bit inode is split into a low and a high key word: 0x500000007 gives 7 and 5. A missing
  // index is handled like a failed insert.
  const int inserted = c->psInodeIndex ? SKIP_LIST_S_Insert(c->psInodeIndex, static_cast<DWORD>(inode),
                                                           static_cast<DWORD>(inode >> 32), i)
                                       : SKIP_LIST_NO_MEMORY;
  if (inserted != SKIP_LIST_OK) {
    // A taken key (a hard link met again) waits on the delayed list.
    memcpy(i->adwListLink, &c->psDelayedInodes, sizeof c->psDelayedInodes);
    // The entry becomes the new head, so the list runs from the newest to the oldest. Its link is
    // copied as bytes because the field is an array of words, not a pointer.
    c->psDelayedInodes = i;
  }
  return 1;
}
