/*
 * Holds a scanned file system in memory as a tree of pooled descriptors, each with a list of the
 * sector extents of its data. The two pools must be created before descriptors or sector lists are
 * requested. Subdirectories hang on psSubDir and are chained by psNextDir, while psNextFile leads
 * from a directory to its first file and from there to the next. A file flagged as having streams
 * uses psSubDir for them instead, so the walking and freeing code looks at the flags before
 * following that link.
 */
#include "volumes/FSTree.h"

#include "foundation/Crc32.h"
#include "foundation/DataList.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"

#include <cstring>
#include <vector>

// Counts the descriptors now out of the pool: GetFreeFileInfoEntry raises it and
// ReturnFileInfoEntryToMemPool lowers it.
std::atomic<DWORD> dwAllocatedFDNumber{0};

static MEM_POOL_def msSectorsFreeList;
static MEM_POOL_def msFileInfoFreeList;
static const char kStopFile[] = "Server/FileSystem/FSTree";

// ---- sectors lists

int AllocateFreeSectrosList(void) {
  // A set lock handle shows that the pool exists, so a repeated call keeps it.
  if (!msSectorsFreeList.hLock &&
      !MEM_S_CreateMEMPool(&msSectorsFreeList, sizeof(FS_SECTORS_BLOCK_def), 3000, 500, "msSectorsFreeList")) {
    EVENT_LOG_TRACE(18, GENERAL, "AllocateFreeSectrosList: FATAL Error could not allocate Sectors List.\n");
    FatalError();
  }
  return 1;
}

FS_SECTORS_BLOCK_def* GetFreeSectorsBlock(void) {
  auto* b = static_cast<FS_SECTORS_BLOCK_def*>(MEM_S_GetChunk(&msSectorsFreeList));
  if (!b) {
    EVENT_LOG_TRACE(18, GENERAL,
                    "GetFreeSectorsBlock: FATAL Error could not allocate single entry for sectors list.\n");
    FatalError();
  }
  // Clearing gives a count of 0 and a null psNext, which the append and walk code rely on.
  memset(b, 0, sizeof *b);
  return b;
}

// Appends a fresh node after *ppsLast (or as the first) and makes it the last.
static FS_SECTORS_BLOCK_def* AppendNode(FS_SECTORS_LIST_def* l, FS_SECTORS_BLOCK_def** last) {
  FS_SECTORS_BLOCK_def* b = GetFreeSectorsBlock();
  if (!l->psFirst) {
    l->psFirst = b;
  } else {
    FS_SECTORS_BLOCK_def* t = *last;
    // Without a known last node the end is found by walking, so callers that add many extents
    // should keep passing the same cursor.
    if (!t)
      for (t = l->psFirst; t->psNext;) t = t->psNext;
    t->psNext = b;
  }
  *last = b;
  return b;
}

// Adds a run of sectors, split where its length does not fit 32 bits. A length of 0x100000004 from
// sector 0 is stored as 0xFFFFFFFF sectors at 0 and 5 sectors at 0xFFFFFFFF. The body runs at
// least once, so a zero length still stores an extent.
void InsertEntryToSectorsList(QWORD qwStart, QWORD qwLength, FS_SECTORS_LIST_def* psList,
                              FS_SECTORS_BLOCK_def** ppsLast) {
  do {
    // In an empty list the cursor is not read, so it may hold anything on the first call.
    FS_SECTORS_BLOCK_def* b = psList->psFirst ? *ppsLast : nullptr;
    if (!b) b = AppendNode(psList, ppsLast);
    // A node holds two extents; the third goes to a new node.
    if (b->bCount >= 2) b = AppendNode(psList, ppsLast);
    // Starts are kept in 32 bits, and a larger one would be cut to a wrong sector.
    if (qwStart > 0xFFFFFFFFull) {
      EVENT_LOG_TRACE(18, GENERAL,
                      "InsertEntryToSectorsList: Error could not add entry for sectors list, the start sector is "
                      "bigger then max dword.\n");
      return;
    }
    const DWORD piece = qwLength > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(qwLength);
    b->asExtents[b->bCount].dwStart = static_cast<DWORD>(qwStart);
    b->asExtents[b->bCount].dwLength = piece;
    ++b->bCount;
    qwStart += piece;
    qwLength -= piece;
  } while (qwLength);
}

// Adds to whatever the target already holds. The tail is found once and then carried along in the
// cursor.
void CopySectorsBlock(const FS_SECTORS_LIST_def* psSource, FS_SECTORS_LIST_def* psTarget) {
  FS_SECTORS_BLOCK_def* last = psTarget->psFirst;
  while (last && last->psNext) last = last->psNext;
  for (const FS_SECTORS_BLOCK_def* b = psSource->psFirst; b; b = b->psNext)
    for (int i = 0; i < b->bCount; ++i)
      InsertEntryToSectorsList(b->asExtents[i].dwStart, b->asExtents[i].dwLength, psTarget, &last);
}

void FreeSectorsBlock(FS_SECTORS_LIST_def* psList) {
  while (FS_SECTORS_BLOCK_def* b = psList->psFirst) {
    // The head moves on before its node is freed, and the list ends up empty and ready for use
    // again.
    psList->psFirst = b->psNext;
    MEM_S_FreeChunk(&msSectorsFreeList, b);
  }
}

QWORD GetTotalSectorsInList(const FS_SECTORS_LIST_def* psList) {
  QWORD total = 0;
  for (const FS_SECTORS_BLOCK_def* b = psList->psFirst; b; b = b->psNext)
    for (int i = 0; i < b->bCount; ++i) total += b->asExtents[i].dwLength;
  return total;
}

DWORD GetMaxSectorsInList(const FS_SECTORS_LIST_def* psList) {
  DWORD most = 0;
  for (const FS_SECTORS_BLOCK_def* b = psList->psFirst; b; b = b->psNext)
    for (int i = 0; i < b->bCount; ++i)
      if (b->asExtents[i].dwLength > most) most = b->asExtents[i].dwLength;
  return most;
}

// Finds the extent that holds a sector offset, and leaves in *pqwOffset the distance into that
// extent. With extents of 10 and 20 sectors, offset 15 gives index 1 and leaves 5. Past the end it
// returns -1 with the node unchanged but the offset already reduced.
int FindStartEntryInSectorList(FS_SECTORS_BLOCK_def** ppsNode, QWORD* pqwOffset) {
  for (FS_SECTORS_BLOCK_def* b = *ppsNode; b; b = b->psNext)
    for (int i = 0; i < b->bCount; ++i) {
      if (*pqwOffset < b->asExtents[i].dwLength) {
        *ppsNode = b;
        return i;
      }
      *pqwOffset -= b->asExtents[i].dwLength;
    }
  return -1;
}

// ---- file descriptors

int AllocateFreeFileInfoBlock(void) {
  if (!msFileInfoFreeList.hLock &&
      !MEM_S_CreateMEMPool(&msFileInfoFreeList, sizeof(FS_FILE_INFO_ENTRY_def), 5000, 2000, "msFileInfoFreeList")) {
    EVENT_LOG_TRACE(18, GENERAL, "AllocateFreeFileInfoBlock: FATAL Error could not allocate File Info blocks.\n");
    FatalError();
  }
  return 1;
}

FS_FILE_INFO_ENTRY_def* GetFreeFileInfoEntry(void) {
  // The limit is taken before the pool is asked, so that concurrent scans never pass it.
  DWORD live = dwAllocatedFDNumber.load(std::memory_order_relaxed);
  // A failed exchange reloads live, so the limit is tested again against the newest count.
  do {
    if (live >= FS_MAX_LIVE_FILE_DESCRIPTORS) {
      EVENT_LOG_TRACE(16, GENERAL, "GetFreeFileInfoEntry: FATAL Error Max allocation exeeded.\n");
      return nullptr;
    }
  } while (!dwAllocatedFDNumber.compare_exchange_weak(live, live + 1, std::memory_order_relaxed));
  auto* e = static_cast<FS_FILE_INFO_ENTRY_def*>(MEM_S_GetChunk(&msFileInfoFreeList));
  if (!e) {
    // Gives back the place reserved above, since no descriptor came of it.
    dwAllocatedFDNumber.fetch_sub(1, std::memory_order_relaxed);
    EVENT_LOG_TRACE(16, GENERAL, "GetFreeFileInfoEntry: FATAL Error could not get new file info entry.\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  // All ones is also the seed RemoveBranchByName uses to hash a full path, so a fresh descriptor
  // starts from the same value.
  e->dwCRC = 0xFFFFFFFFu;
  return e;
}

// Does not release the sectors list, whose nodes would be lost; FreeFileInfoEntry does both in the
// right order. Entries marked as not pooled are left alone and do not touch the count.
void ReturnFileInfoEntryToMemPool(FS_FILE_INFO_ENTRY_def* psEntry) {
  if (!psEntry || (psEntry->wFlags & FS_FD_NOT_POOLED)) return;
  if (psEntry->psSecurityDescriptor) DATA_LIST_S_FreeChunkList(psEntry->psSecurityDescriptor);
  psEntry->psSecurityDescriptor = nullptr;
  MEM_S_FreeChunk(&msFileInfoFreeList, psEntry);
  DWORD live = dwAllocatedFDNumber.load(std::memory_order_relaxed);
  do {
    // Stops at zero, because wrapping round would make the count look full and block every later
    // allocation.
    if (!live) {
      EVENT_LOG_TRACE(18, GENERAL, "ReturnFileInfoEntryToMemPool: dwAllocatedFDNumber is 0 probably double free.\n");
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
      return;
    }
  } while (!dwAllocatedFDNumber.compare_exchange_weak(live, live - 1, std::memory_order_relaxed));
}

// The sectors go first, while the descriptor is still ours. For an entry that is not pooled, only
// its sectors are released.
int FreeFileInfoEntry(FS_FILE_INFO_ENTRY_def* psEntry) {
  if (!psEntry) return 0;
  FreeSectorsBlock(&psEntry->sSectorsList);
  ReturnFileInfoEntryToMemPool(psEntry);
  return 1;
}

// The copy has the same tree links as the original, but no neighbour is changed to point to it.
// Its sectors list is its own. The security descriptor is not carried over and stays null, so
// freeing both entries releases it once.
FS_FILE_INFO_ENTRY_def* CopyFDIntoNewFD(const FS_FILE_INFO_ENTRY_def* psEntry) {
  FS_FILE_INFO_ENTRY_def* e = psEntry ? GetFreeFileInfoEntry() : nullptr;
  if (!e) {
    EVENT_LOG_TRACE(16, GENERAL, "CopyFDIntoNewFD: FATAL Error could not allocate File Info blocks.\n");
    return nullptr;
  }
  e->psNextDir = psEntry->psNextDir;
  e->psSubDir = psEntry->psSubDir;
  e->psParent = psEntry->psParent;
  e->psNextFile = psEntry->psNextFile;
  e->dwCRC = psEntry->dwCRC;
  e->qwFileRefIndex = psEntry->qwFileRefIndex;
  e->wFileRefSeq = psEntry->wFileRefSeq;
  e->qwFileRealSize = psEntry->qwFileRealSize;
  e->sdwLastModified = psEntry->sdwLastModified;
  e->sdwLastChanged = psEntry->sdwLastChanged;
  // The copy comes from the pool, and with this flag it could never be returned there.
  e->wFlags = psEntry->wFlags & ~FS_FD_NOT_POOLED;
  e->psVolume = psEntry->psVolume;
  memcpy(e->abName, psEntry->abName, sizeof e->abName);
  e->qwParentRefIndex = psEntry->qwParentRefIndex;
  e->dwSecurityId = psEntry->dwSecurityId;
  e->sdwCreated = psEntry->sdwCreated;
  e->sdwMFTChanged = psEntry->sdwMFTChanged;
  e->sdwLastAccessed = psEntry->sdwLastAccessed;
  e->wAttributes = psEntry->wAttributes;
  e->dwCatalogJobID = psEntry->dwCatalogJobID;
  e->dwEntryJobID = psEntry->dwEntryJobID;
  e->dwCatalogState = psEntry->dwCatalogState;
  CopySectorsBlock(&psEntry->sSectorsList, &e->sSectorsList);
  return e;
}

// ---- tree

template <FS_FILE_INFO_ENTRY_def* FS_FILE_INFO_ENTRY_def::*Link>
static FS_FILE_INFO_ENTRY_def* AddTail(FS_FILE_INFO_ENTRY_def* start, FS_FILE_INFO_ENTRY_def* entry) {
  // Returns the entry that was last before, not the new one. With a null start nothing is linked,
  // and the caller has to store the entry as the head itself.
  if (!start) return nullptr;
  while (start->*Link) start = start->*Link;
  start->*Link = entry;
  return start;
}

FS_FILE_INFO_ENTRY_def* AddTailNextDir(FS_FILE_INFO_ENTRY_def* s, FS_FILE_INFO_ENTRY_def* e) {
  return AddTail<&FS_FILE_INFO_ENTRY_def::psNextDir>(s, e);
}
FS_FILE_INFO_ENTRY_def* AddTailSubDir(FS_FILE_INFO_ENTRY_def* s, FS_FILE_INFO_ENTRY_def* e) {
  return AddTail<&FS_FILE_INFO_ENTRY_def::psSubDir>(s, e);
}
FS_FILE_INFO_ENTRY_def* AddTailNextFile(FS_FILE_INFO_ENTRY_def* s, FS_FILE_INFO_ENTRY_def* e) {
  return AddTail<&FS_FILE_INFO_ENTRY_def::psNextFile>(s, e);
}

// Gives the next entry of a walk without a stack: subdirectories first, then the directory's own
// files, then its next sibling. For a root with directories D1 and D2 and file F, where D1 holds
// file X, the order is D1, X, D2, F, and then null.
FS_FILE_INFO_ENTRY_def* GotoNextEntry(FS_FILE_INFO_ENTRY_def* psRoot, FS_FILE_INFO_ENTRY_def* psCurrent,
                                      int flSkipStreams) {
  if (!psCurrent) return nullptr;
  if (psCurrent->psSubDir && (!flSkipStreams || !(psCurrent->wFlags & FS_FD_STREAMS))) return psCurrent->psSubDir;
  if (psCurrent->psNextFile && psCurrent != psRoot) return psCurrent->psNextFile;
  // Reached when the root has no subdirectory to enter: its own files come next, and its siblings
  // are never followed.
  if (psCurrent == psRoot) return psRoot->psNextFile;
  if (psCurrent->psNextDir) return psCurrent->psNextDir;
  for (FS_FILE_INFO_ENTRY_def* p = psCurrent;;) {
    FS_FILE_INFO_ENTRY_def* q = p->psParent;
    if (!q) return nullptr;
    // Coming up from a subdirectory, the parent's files are still due. Coming up from a file they
    // have just been visited, so the flag of p prevents a second round.
    if (q->psNextFile && (p->wFlags & FS_FD_DIRECTORY)) return q->psNextFile;
    // Tested after the root's files and before its siblings, which keeps the walk inside the
    // branch.
    if (q == psRoot) return nullptr;
    if (q->psNextDir) return q->psNextDir;
    p = q;
  }
}

// Puts each parent's name in front of what is already there: "c" under "ab" gives "abc". No
// separator is added, so names must bring their own. Returns 1 if a name reaches
// FS_MAX_NAME_IN_PATH and -1, with an empty string, if the buffer is too small.
int BuildFileNameBottomUp(const FS_FILE_INFO_ENTRY_def* psEntry, char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer || !dwSize) return -1;
  pszBuffer[0] = 0;
  int result = 0;
  DWORD used = 0;
  for (const FS_FILE_INFO_ENTRY_def* e = psEntry; e; e = e->psParent) {
    // An entry that is its own parent would keep this loop going for ever.
    if (e->psParent == e) {
      EVENT_LOG_TRACE(18, GENERAL, "BuildFilenameBottomUp: Error while building the filename\n");
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
      return 0;
    }
    // The bound covers a name that fills its array without a terminator.
    const size_t n = strnlen(reinterpret_cast<const char*>(e->abName), sizeof e->abName);
    if (n >= FS_MAX_NAME_IN_PATH) result = 1;
    if (used + n + 1 > dwSize) {
      pszBuffer[0] = 0;
      return -1;
    }
    // Moves used + 1 bytes so that the terminator travels with the text.
    memmove(pszBuffer + n, pszBuffer, used + 1);
    memcpy(pszBuffer, e->abName, n);
    used += static_cast<DWORD>(n);
  }
  return result;
}

FS_FILE_INFO_ENTRY_def* FindFileInDirectory(FS_FILE_INFO_ENTRY_def* psDirectory, const char* pszName) {
  if (!psDirectory || !pszName) return nullptr;
  // The hash continues from the directory's own value, so equal names in different directories
  // hash differently; entries are compared by this hash alone, subdirectories before files.
  const DWORD crc = CalcHashValueForFileSystem(pszName, psDirectory->dwCRC);
  for (FS_FILE_INFO_ENTRY_def* e = psDirectory->psSubDir; e; e = e->psNextDir)
    if (e->dwCRC == crc) return e;
  for (FS_FILE_INFO_ENTRY_def* e = psDirectory->psNextFile; e; e = e->psNextFile)
    if (e->dwCRC == crc) return e;
  return nullptr;
}

// Releases a chain of files linked through psNextFile, with the stream
// entries hung on each.
static void FreeFiles(FS_FILE_INFO_ENTRY_def* f) {
  while (f) {
    FS_FILE_INFO_ENTRY_def* next = f->psNextFile;
    // In a directory psSubDir leads to subdirectories, not streams, so those are left to
    // RemoveDirectoryContent.
    if (!(f->wFlags & FS_FD_DIRECTORY) && (f->wFlags & FS_FD_STREAMS))
      for (FS_FILE_INFO_ENTRY_def* s = f->psSubDir; s;) {
        FS_FILE_INFO_ENTRY_def* following = s->psNextFile;
        FreeFileInfoEntry(s);
        s = following;
      }
    FreeFileInfoEntry(f);
    f = next;
  }
}

// Releases everything below the directory, keeping it with both links cleared.
static void RemoveDirectoryContent(FS_FILE_INFO_ENTRY_def* dir) {
  FreeFiles(dir->psNextFile);
  dir->psNextFile = nullptr;
  // Directories still to be freed wait in this list instead of on the call stack, so a deep tree
  // cannot exhaust it.
  std::vector<FS_FILE_INFO_ENTRY_def*> pending;
  for (FS_FILE_INFO_ENTRY_def* s = dir->psSubDir; s; s = s->psNextDir) pending.push_back(s);
  dir->psSubDir = nullptr;
  while (!pending.empty()) {
    FS_FILE_INFO_ENTRY_def* e = pending.back();
    pending.pop_back();
    FreeFiles(e->psNextFile);
    // The children are noted before their parent is freed, as its link is the only way to reach
    // them.
    for (FS_FILE_INFO_ENTRY_def* s = e->psSubDir; s; s = s->psNextDir) pending.push_back(s);
    FreeFileInfoEntry(e);
  }
}

// Empties a directory but neither frees nor unlinks the entry itself, which is returned for the
// caller to handle. An entry that is not a directory comes back unchanged.
FS_FILE_INFO_ENTRY_def* RemoveBranch(FS_FILE_INFO_ENTRY_def* psEntry) {
  if (!psEntry) return nullptr;
  if (psEntry->wFlags & FS_FD_DIRECTORY) RemoveDirectoryContent(psEntry);
  return psEntry;
}

int RemoveBranchByName(const char* pszPath) {
  // The file-node hash keeps no nodes: nothing is found and nothing changes.
  if (!pszPath) return 0;
  FindHashNodeByCrc(CalcHashValueForFileSystem(pszPath, 0xFFFFFFFFu));
  return 0;
}

// Gives the space held by the file's extents, not qwFileRealSize: extents of 8 and 3 sectors make
// 5632 bytes. Data flagged as resident has a fixed length of 1024, whatever its sectors list
// holds.
QWORD GetFileLength(const FS_FILE_INFO_ENTRY_def* psEntry) {
  if (!psEntry) return 0;
  if (psEntry->wFlags & FS_FD_RESIDENT_DATA) return 1024;
  return GetTotalSectorsInList(&psEntry->sSectorsList) * 512;
}
