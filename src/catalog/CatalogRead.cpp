// Reading catalog records back into file descriptors: one object, the
// children of a directory, a subtree, names, versions and the inode index.
//
// The files come from the repository and may be damaged: every walk over
// record links is bounded by the number of objects the catalog holds, so a
// link back to an object already met ends the walk with a trace and a
// failure instead of looping, and a name reference or length outside its
// name file fails the name.
#include "catalog/CatCache.h"
#include "catalog/CatalogInfo.h"
#include "catalog/CatalogViews.h"

#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "volumes/FSTree.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

void CountDescriptors(CatalogInfo* c, int delta) {
  if (!c->pDescriptorLock) return;
  std::lock_guard<std::mutex> g(*static_cast<std::mutex*>(c->pDescriptorLock));
  c->dwDescriptorCount += static_cast<DWORD>(delta);
}

// Whether an object of a kind may exist in the catalog: an ID below the
// kind's next free ID. Walks take at most that many steps.
DWORD ObjectsOfKind(const CatalogInfo* c, int isFile) { return isFile ? c->oNextFileID : c->oNextDirID; }

// Fills a descriptor from a record of the catalog.
void FillDescriptor(CatalogInfo* c, const CatalogEntry* r, FS_FILE_INFO_ENTRY_def* fd, int isFile) {
  fd->dwCatalogKind = isFile ? CATALOG_KIND_FILE : CATALOG_KIND_DIRECTORY;
  fd->dwParentObjectID = r->dwParent.get();
  fd->dwNextDirObjectID = isFile ? CATALOG_NONE : r->dwNextDir.get();
  fd->dwSubDirObjectID = isFile ? CATALOG_NONE : r->dwSubDir.get();
  fd->dwNextFileObjectID = r->dwFile.get();
  fd->dwOlderVersionObjectID = r->dwOlderVersion.get();
  fd->dwCatalogJobID = r->dwCatalogJobID.get();
  fd->dwEntryJobID = r->dwSnapshotJobID.get();
  fd->dwDeletedBy = r->dwDeletedBy.get();
  fd->dwCatalogOwnJobID = c->dwJobID;
  fd->psNewestVersion = fd;
  fd->qwFileRefIndex = LoadLe64(r->abScanData);
  fd->qwParentRefIndex = LoadLe64(r->abScanData + 8);
  fd->wFileRefSeq = LoadLe16(r->abScanData + 16);
  fd->dwSecurityId = LoadLe32(r->abScanData + 18);
  fd->qwFileRealSize = isFile ? r->qwSize.get() : 0;
  fd->sdwCreated = static_cast<INT>(r->dwCreated.get());
  fd->sdwLastAccessed = static_cast<INT>(r->dwAccessed.get());
  fd->sdwLastModified = fd->sdwMFTChanged = fd->sdwLastChanged = static_cast<INT>(r->dwLastChanged.get());
  // Bits that only mean something in memory never come from a file: a
  // pooled descriptor marked not pooled would never go back to its pool.
  fd->wFlags = static_cast<WORD>(r->wFlags.get() & ~CATALOG_MEMORY_ONLY_FLAGS);
  fd->wAttributes = r->wAttributes.get();
}

// One block of a catalog file read ahead for a chain walk: a directory's
// children, their records and their names mostly lie one after another, so
// one read serves many. A block serves one walk only, in which nothing
// writes the catalog.
constexpr DWORD kReadAheadBytes = 16384;

class ReadAhead {
 public:
  // Bytes [offset, offset + length) of the file behind handle h (the tag
  // tells apart files that take turns on one handle): copied out of the
  // block, which is read again from offset when it does not hold them all.
  // A read leaves the handle's file position in *pdwPosition. False when
  // the bytes can't all be read.
  bool Read(int h, DWORD tag, QWORD offset, void* out, DWORD length, DWORD* pdwPosition) {
    if (h != iHandle || tag != dwTag || offset < qwStart || offset + length > qwStart + dwValid) {
      iHandle = -1;
      if (abBlock.empty()) abBlock.resize(kReadAheadBytes);
      if (offset > 0x7FFFFFFFull ||
          HANDLE_MGR_lseek(h, static_cast<LONG>(offset), 0) != static_cast<LONGLONG>(offset)) {
        *pdwPosition = 0;
        return false;
      }
      const int n = HANDLE_MGR_read(h, abBlock.data(), kReadAheadBytes);
      if (n < 0) {
        *pdwPosition = 0;
        return false;
      }
      iHandle = h;
      dwTag = tag;
      qwStart = offset;
      dwValid = static_cast<DWORD>(n);
      *pdwPosition = static_cast<DWORD>(offset + dwValid);
      if (offset + length > qwStart + dwValid) return false;
    }
    memcpy(out, abBlock.data() + (offset - qwStart), length);
    return true;
  }

 private:
  std::vector<BYTE> abBlock;
  int iHandle = -1;
  DWORD dwTag = 0;
  QWORD qwStart = 0;
  DWORD dwValid = 0;
};

// The blocks of one chain walk: records and names.
struct ChainReads {
  ReadAhead sRecords;
  ReadAhead sNames;
};

int ReadRecord(CatalogInfo* c, DWORD objectID, CatalogEntry* r, int isFile, ChainReads* ahead) {
  if (!ahead) return CATALOG_ReadObject(c, objectID, r, isFile);
  const int h = isFile == 1 ? c->iFilesHandle : c->iDirTreeHandle;
  DWORD& position = isFile == 1 ? c->dwFilesPosition : c->dwDirTreePosition;
  const QWORD slot = FILE_HEADER_LENGTH + static_cast<QWORD>(CATALOG_RECORD_SIZE) * objectID;
  if (objectID == CATALOG_NONE || slot > 0x7FFFFFFFull - CATALOG_RECORD_SIZE ||
      !ahead->sRecords.Read(h, static_cast<DWORD>(isFile), slot, r, CATALOG_RECORD_SIZE, &position)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d: CATALOG_ReadObject: Read - Can't read from file (fd=%d)\n",
                    static_cast<int>(c->dwJobID), h);
    position = 0;
    return 0;
  }
  return 1;
}

int ReadName(CatalogInfo* c, CatalogNamespace* ns, DWORD objectID, DWORD reference, BYTE* buffer, ChainReads* ahead);

FS_FILE_INFO_ENTRY_def* ReadObject(CatalogInfo* c, DWORD objectID, int isFile, ChainReads* ahead = nullptr) {
  const int job = static_cast<int>(c->dwJobID);
  CatalogEntry* r = static_cast<CatalogEntry*>(MEM_S_GetChunk(&CATALOG_sEntryPool));
  if (!r) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Read Dirs: error in memory allocation\n", job);
    return nullptr;
  }
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) {
    EVENT_LOG_TRACE(14, CATALOG,
                    isFile ? "Catalog %d Read Files: error in alloc memory(%d)\n" : "Catalog %d Read Dirs: error in alloc mem (%d)\n",
                    job, static_cast<int>(objectID));
    MEM_S_FreeChunk(&CATALOG_sEntryPool, r);
    return nullptr;
  }
  fd->dwObjectID = objectID;
  bool ok = ReadRecord(c, objectID, r, isFile, ahead) == 1;
  if (!ok) {
    EVENT_LOG_TRACE(14, CATALOG,
                    isFile ? "Catalog %d Read Files: error in read file(%d)\n" : "Catalog %d Read Dirs: error in read file\n",
                    job, static_cast<int>(objectID));
  } else {
    FillDescriptor(c, r, fd, isFile);
    CatalogNamespace* ns = isFile ? &c->sFileNamespace : &c->sDirNamespace;
    const int length = ReadName(c, ns, objectID, r->dwNameReference.get(), fd->abName, ahead);
    // Only the root may be nameless: the NTFS root (inode 5) or, on other
    // file systems, directory 0 without a parent.
    const bool nameless_root = !isFile && (fd->qwFileRefIndex == CATALOG_NTFS_ROOT_INODE ||
                                           (objectID == 0 && fd->dwParentObjectID == CATALOG_NONE));
    if (length < 0 || (length == 0 && !nameless_root)) {
      EVENT_LOG_TRACE(14, CATALOG,
                      isFile ? "Catalog %d Read Files: error in read file name(%d)\n"
                             : "Catalog %d Read Dirs: error in read file name\n",
                      job, static_cast<int>(objectID));
      ok = false;
    }
  }
  MEM_S_FreeChunk(&CATALOG_sEntryPool, r);
  if (!ok) {
    FreeFileInfoEntry(fd);
    return nullptr;
  }
  CountDescriptors(c, 1);
  return fd;
}

void FreeChain(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* first, bool dirs) {
  while (first) {
    FS_FILE_INFO_ENTRY_def* next = dirs ? first->psNextDir : first->psNextFile;
    // A file's file link is its next sibling, not a child.
    if (dirs) CATALOG_S_ClearBranch(first, 1, 0);
    CATALOG_S_FreeFileInfoEntry(first, 1, 1, 0);
    CountDescriptors(c, -1);
    first = next;
  }
}

// Reads a chain of siblings from the first ID; the retained ones, linked, or
// false after a failure (nothing kept).
bool ReadChain(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* parent, DWORD first, int isFile, int withDeleted,
               FS_FILE_INFO_ENTRY_def** out) {
  FS_FILE_INFO_ENTRY_def* head = nullptr;
  FS_FILE_INFO_ENTRY_def* tail = nullptr;
  const DWORD limit = ObjectsOfKind(c, isFile);
  DWORD steps = 0;
  ChainReads ahead;
  for (DWORD id = first; id != CATALOG_NONE;) {
    if (++steps > limit) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d: the %s chain from %u does not end; the catalog is damaged\n",
                      static_cast<int>(c->dwJobID), isFile ? "file" : "directory", static_cast<unsigned>(first));
      FreeChain(c, head, !isFile);
      return false;
    }
    FS_FILE_INFO_ENTRY_def* fd = ReadObject(c, id, isFile, &ahead);
    if (!fd) {
      FreeChain(c, head, !isFile);
      return false;
    }
    id = isFile ? fd->dwNextFileObjectID : fd->dwNextDirObjectID;
    if (!withDeleted && fd->dwDeletedBy) {
      CATALOG_S_FreeFileInfoEntry(fd, 0, 0, 0);
      CountDescriptors(c, -1);
      continue;
    }
    fd->psParent = parent;
    if (parent) fd->dwOrdinal = ++parent->dwChildCount;
    if (tail) {
      if (isFile)
        tail->psNextFile = fd;
      else
        tail->psNextDir = fd;
    } else {
      head = fd;
    }
    tail = fd;
  }
  *out = head;
  return true;
}

}  // namespace

int CATALOG_ReadObject(CatalogInfo* c, DWORD objectID, CatalogEntry* r, int isFile) {
  const int h = isFile == 1 ? c->iFilesHandle : c->iDirTreeHandle;
  DWORD& position = isFile == 1 ? c->dwFilesPosition : c->dwDirTreePosition;
  const QWORD slot = FILE_HEADER_LENGTH + static_cast<QWORD>(CATALOG_RECORD_SIZE) * objectID;
  if (objectID == CATALOG_NONE || slot > 0x7FFFFFFFull - CATALOG_RECORD_SIZE ||
      HANDLE_MGR_lseek(h, static_cast<LONG>(slot), 0) != static_cast<LONGLONG>(slot)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d:CATALOG_ReadObject: Can't seek in file (fd=%d)\n",
                    static_cast<int>(c->dwJobID), h);
    position = 0;
    return 0;
  }
  if (HANDLE_MGR_read(h, r, CATALOG_RECORD_SIZE) != CATALOG_RECORD_SIZE) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d: CATALOG_ReadObject: Read - Can't read from file (fd=%d)\n",
                    static_cast<int>(c->dwJobID), h);
    position = 0;
    return 0;
  }
  position = static_cast<DWORD>(slot + CATALOG_RECORD_SIZE);
  return 1;
}

CatalogEntry* CATALOG_S_GetObject(CatalogInfo* c, DWORD objectID, int isFile) {
  CatalogEntry* r = static_cast<CatalogEntry*>(MEM_S_GetChunk(&CATALOG_sEntryPool));
  if (!r) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog Read Dirs: error in memory allocation\n");
    return nullptr;
  }
  if (!CATALOG_ReadObject(c, objectID, r, isFile)) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog Read Catalog entry File: error in seek file\n");
    MEM_S_FreeChunk(&CATALOG_sEntryPool, r);
    return nullptr;
  }
  return r;
}

FS_FILE_INFO_ENTRY_def* CATALOG_ReadDir(CatalogInfo* c, DWORD objectID) { return ReadObject(c, objectID, 0); }

FS_FILE_INFO_ENTRY_def* CATALOG_ReadFile(CatalogInfo* c, DWORD objectID) { return ReadObject(c, objectID, 1); }

FS_FILE_INFO_ENTRY_def* CATALOG_S_GetByOID(CatalogInfo* c, DWORD objectID, int kind) {
  if (kind == 1) return CATALOG_ReadFile(c, objectID);
  if (kind == 2) return CATALOG_ReadDir(c, objectID);
  return nullptr;
}

int CATALOG_S_ReadChildren(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir, FS_FILE_INFO_ENTRY_def** firstSubDir,
                           int withFiles, int withDeleted) {
  if (!c) return 0;
  FS_FILE_INFO_ENTRY_def* dirs = nullptr;
  if (dir && dir->psSubDir) {
    dirs = dir->psSubDir;
  } else {
    const DWORD first = dir ? dir->dwSubDirObjectID : 0;
    if (!ReadChain(c, dir, first, 0, withDeleted, &dirs)) return 0;
    if (dir) dir->psSubDir = dirs;
  }
  if (firstSubDir) *firstSubDir = dirs;
  if (!withFiles) return 1;
  if (!dir) {
    EVENT_LOG_TRACE(2, CATALOG, "Catalog %d Read Files: no parent dir\n", static_cast<int>(c->dwJobID));
    return 1;
  }
  if (dir->psNextFile) return 1;
  FS_FILE_INFO_ENTRY_def* files = nullptr;
  if (!ReadChain(c, dir, dir->dwNextFileObjectID, 1, withDeleted, &files)) return 0;
  dir->psNextFile = files;
  return 1;
}

int CATALOG_S_ReadAllChildren(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* dir, int withFilesBelow, int withDeleted) {
  if (!c || !dir) return 0;
  FS_FILE_INFO_ENTRY_def* first = nullptr;
  if (!CATALOG_S_ReadChildren(c, dir, &first, 1, withDeleted)) return 0;
  // A sub-directory link back to an ancestor would make the subtree endless:
  // no catalog holds more directories than it numbered.
  DWORD visited = 0;
  FS_FILE_INFO_ENTRY_def* parent = nullptr;
  for (FS_FILE_INFO_ENTRY_def* d = CATALOG_S_GotoNextDir(dir, dir, &parent); d;
       d = CATALOG_S_GotoNextDir(dir, d, &parent)) {
    if (++visited > c->oNextDirID) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d: the subtree of directory %u does not end; the catalog is damaged\n",
                      static_cast<int>(c->dwJobID), static_cast<unsigned>(dir->dwObjectID));
      return 0;
    }
    if (!CATALOG_S_ReadChildren(c, d, &first, withFilesBelow, withDeleted)) return 0;
  }
  return 1;
}

FS_FILE_INFO_ENTRY_def* CATALOG_S_GotoNextDir(FS_FILE_INFO_ENTRY_def* top, FS_FILE_INFO_ENTRY_def* current,
                                              FS_FILE_INFO_ENTRY_def** parent) {
  if (parent) *parent = nullptr;
  if (!current) return nullptr;
  if (current->psSubDir) return current->psSubDir;
  if (current == top) return nullptr;
  if (current->psNextDir) return current->psNextDir;
  for (FS_FILE_INFO_ENTRY_def* p = current->psParent; p && p != top; p = p->psParent) {
    if (parent) *parent = p;
    if (p->psNextDir) return p->psNextDir;
  }
  return nullptr;
}

int CATALOG_S_ReadName(CatalogInfo* c, CatalogNamespace* ns, DWORD objectID, DWORD reference, BYTE* buffer) {
  return ReadName(c, ns, objectID, reference, buffer, nullptr);
}

namespace {

int ReadName(CatalogInfo* c, CatalogNamespace* ns, DWORD objectID, DWORD reference, BYTE* buffer, ChainReads* ahead) {
  buffer[0] = buffer[1] = 0;
  if (reference == 0) return 0;
  char path[CATALOG_PATH_SIZE + 32];
  if (!CATALOG_LeaveOtherNameFile(c, ns, objectID, "Catalog Name Read")) return -1;
  if (ns->iHandle == -1) {
    CATALOG_NameFilePath(c, ns, objectID, path, sizeof path);
    ns->iHandle = File_CheckRepositoryHeader(path, ns->iHeaderKind, 1);
    if (ns->iHandle == -1) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Read: error in open file\n");
      return -1;
    }
    ns->dwLastObjectID = objectID;
    ns->dwPosition = FILE_HEADER_LENGTH;
  }
  auto fail = [&](const char* text) {
    EVENT_LOG_TRACE(14, CATALOG, "%s", text);
    CATALOG_NameFilePath(c, ns, ns->dwLastObjectID, path, sizeof path);
    File_CloseFileInRepository(ns->iHandle, 0);
    HANDLE_MGR_CloseByName(path);
    ns->iHandle = -1;
    return -1;
  };
  // A reference into the header cannot start a record.
  if (reference < FILE_HEADER_LENGTH || reference > 0x7FFFFFFFu ||
      (!ahead && HANDLE_MGR_lseek(ns->iHandle, static_cast<LONG>(reference), 0) != static_cast<LONGLONG>(reference)))
    return fail("Catalog Name Read: error in seek file\n");
  // The name file of the object: a walk may pass from one to the next.
  const DWORD file = objectID >> CATALOG_NAME_FILE_SHIFT;
  DWORD position = 0;
  BYTE head[CATALOG_NAME_HEAD_SIZE];
  if (ahead ? !ahead->sNames.Read(ns->iHandle, file, reference, head, sizeof head, &position)
            : HANDLE_MGR_read(ns->iHandle, head, sizeof head) != static_cast<int>(sizeof head))
    return fail("Catalog Name Read: error in read file\n");
  const int length = static_cast<int>(LoadLe16(head)) - CATALOG_NAME_HEAD_SIZE;
  if (length < 0) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Read: invalid name length\n");
    return -1;
  }
  if (length > CATALOG_MAX_NAME_BYTES) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog Name Read: name too long\n");
    return -1;
  }
  if (length &&
      (ahead ? !ahead->sNames.Read(ns->iHandle, file, reference + CATALOG_NAME_HEAD_SIZE, buffer,
                                   static_cast<DWORD>(length), &position)
             : HANDLE_MGR_read(ns->iHandle, buffer, static_cast<unsigned>(length)) != length))
    return fail("Catalog Name Read: error in read file\n");
  buffer[length] = 0;
  buffer[length + 1] = 0;
  ns->dwPosition = reference + CATALOG_NAME_HEAD_SIZE + static_cast<DWORD>(length);
  return length;
}

}  // namespace

int CATALOG_S_ReadVersions(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* fd) {
  if (!fd) {
    EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Read Versions: no current FD\n", c ? static_cast<int>(c->dwJobID) : 0);
    return 0;
  }
  if (!c || fd->psOlderVersion) return fd->psOlderVersion ? 1 : 0;
  const int isFile = fd->dwCatalogKind == CATALOG_KIND_FILE ? 1 : 0;
  CatalogInfo* inUse = c;
  DWORD versionCatalog = c->dwJobID;
  CAT_CACHE_ENTRY_def* locked = nullptr;
  FS_FILE_INFO_ENTRY_def* current = fd;
  int result = 1;
  // Each step reads one older record; a chain longer than the objects of
  // its kind in every catalog it may pass through is a cycle.
  DWORD steps = 0;
  DWORD limit = ObjectsOfKind(c, isFile) + 1;
  for (;;) {
    const DWORD older = current->dwOlderVersionObjectID;
    if (older == CATALOG_NONE) break;
    if (++steps > limit) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Read Versions: the version chain of %u does not end\n",
                      static_cast<int>(c->dwJobID), static_cast<unsigned>(fd->dwObjectID));
      result = 0;
      break;
    }
    if (current->wFlags & CATALOG_FLAG_FORMER_BASE) {
      versionCatalog = inUse->dwFormerBaseJobID;
      current->wFlags &= static_cast<WORD>(~CATALOG_FLAG_FORMER_BASE);
    }
    if (versionCatalog != inUse->dwJobID) {
      CAT_CACHE_ENTRY_def* e = CAT_CACHE_S_GetFromCacheAndLock(versionCatalog);
      if (!e) {
        EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Read Versions: failed to read version\n", static_cast<int>(c->dwJobID));
        result = 0;
        break;
      }
      if (locked) CAT_CACHE_S_UnlockEntry(locked);
      locked = e;
      inUse = e->psCatalog;
      limit += ObjectsOfKind(inUse, isFile) + 1;
    }
    FS_FILE_INFO_ENTRY_def* prev = isFile ? CATALOG_ReadFile(inUse, older) : CATALOG_ReadDir(inUse, older);
    if (!prev) {
      EVENT_LOG_TRACE(14, CATALOG, "Catalog %d Read Versions: failed to read version\n", static_cast<int>(c->dwJobID));
      result = 0;
      break;
    }
    if (current->wFlags & CATALOG_FLAG_UNCHANGED) {
      current->dwOlderVersionObjectID = prev->dwOlderVersionObjectID;
      current->dwCatalogJobID = prev->dwCatalogJobID;
      current->dwCatalogOwnJobID = prev->dwCatalogOwnJobID;
      // The copy's own link into the previous full catalog carries on.
      current->wFlags = static_cast<WORD>((current->wFlags & ~CATALOG_FLAG_UNCHANGED) |
                                          (prev->wFlags & CATALOG_FLAG_FORMER_BASE));
      CATALOG_S_FreeFileInfoEntry(prev, 0, 0, 0);
      CountDescriptors(inUse, -1);
      continue;
    }
    current->psOlderVersion = prev;
    prev->psNewestVersion = fd;
    current = prev;
  }
  if (locked) CAT_CACHE_S_UnlockEntry(locked);
  return result;
}

int CATALOG_S_GetObjectIDfromInode(CatalogInfo* c, QWORD inode, DWORD* objectID, DWORD* parentObjectID,
                                   QWORD* parentInode) {
  *objectID = *parentObjectID = CATALOG_NONE;
  *parentInode = ~0ull;
  void* data = nullptr;
  if (!c || !c->psInodeIndex ||
      SKIP_LIST_S_Find(c->psInodeIndex, static_cast<DWORD>(inode), static_cast<DWORD>(inode >> 32), &data) !=
          SKIP_LIST_OK ||
      !data)
    return 0;
  const CatalogInode* i = static_cast<const CatalogInode*>(data);
  *objectID = i->dwObjectID.get();
  *parentObjectID = i->dwParentObjectID.get();
  *parentInode = i->qwParentInode.get();
  return 1;
}

int CATALOG_S_FreeFileInfoEntry(FS_FILE_INFO_ENTRY_def* fd, int withVersions, int withPartners, int) {
  if (!fd) return 0;
  // Persistent copies of the node find their way back by path; a file's
  // history entries go with it.
  SHARE_S_FreeFD(fd);
  if (fd->dwCatalogKind == CATALOG_KIND_FILE) CATALOG_FreeFileHistoryView(fd);
  if (withVersions == 1) {
    FS_FILE_INFO_ENTRY_def* v = fd->psOlderVersion;
    while (v && v != fd) {
      FS_FILE_INFO_ENTRY_def* next = v->psOlderVersion;
      SHARE_S_FreeFD(v);
      FreeFileInfoEntry(v);
      v = next;
    }
    fd->psOlderVersion = nullptr;
  }
  if (withPartners == 1) {
    FS_FILE_INFO_ENTRY_def* a = fd->psPartner;
    FS_FILE_INFO_ENTRY_def* b = fd->psReplacement;
    if (a && a != fd) FreeFileInfoEntry(a);
    if (b && b != fd && b != a) FreeFileInfoEntry(b);
    fd->psPartner = fd->psReplacement = nullptr;
  }
  return FreeFileInfoEntry(fd);
}

void CATALOG_S_ClearBranch(FS_FILE_INFO_ENTRY_def* dir, int withVersions, int withShareData) {
  if (!dir) return;
  // Iterative: scan threads have small stacks.
  std::vector<FS_FILE_INFO_ENTRY_def*> pending;
  std::vector<FS_FILE_INFO_ENTRY_def*> all;
  for (FS_FILE_INFO_ENTRY_def* d = dir->psSubDir; d; d = d->psNextDir) pending.push_back(d);
  for (FS_FILE_INFO_ENTRY_def* f = dir->psNextFile; f; f = f->psNextFile) all.push_back(f);
  while (!pending.empty()) {
    FS_FILE_INFO_ENTRY_def* d = pending.back();
    pending.pop_back();
    all.push_back(d);
    for (FS_FILE_INFO_ENTRY_def* s = d->psSubDir; s; s = s->psNextDir) pending.push_back(s);
    for (FS_FILE_INFO_ENTRY_def* f = d->psNextFile; f; f = f->psNextFile) all.push_back(f);
  }
  for (FS_FILE_INFO_ENTRY_def* e : all) CATALOG_S_FreeFileInfoEntry(e, withVersions, 1, withShareData);
  dir->psSubDir = dir->psNextFile = nullptr;
  dir->dwChildCount = 0;
}
