// The changes forest (Isorg.h).
#include "catalog/Isorg.h"

#include "catalog/CatalogInfo.h"
#include "foundation/EventLog.h"
#include "volumes/FSTree.h"

#include <cstring>
#include <mutex>

MEM_POOL_def ISORG_sForestPool;
MEM_POOL_def ISORG_sEntryPool;

namespace {

std::mutex g_initLock;
bool g_initialised = false;  // guarded by g_initLock

DWORD KeyLow(QWORD k) { return static_cast<DWORD>(k); }
DWORD KeyHigh(QWORD k) { return static_cast<DWORD>(k >> 32); }

bool IsDirectory(const FS_FILE_INFO_ENTRY_def* f) { return (f->wFlags & FS_FD_DIRECTORY) != 0; }

constexpr QWORD kRecordMask = 0xFFFFFFFFFFFFull;

// A node of a root's inode that stands for another link of that file: under
// another name or another parent than the root's.
bool OtherLink(const ISORG_FOREST_ENTRY_def* r, const FS_FILE_INFO_ENTRY_def* x) {
  const FS_FILE_INFO_ENTRY_def* root = r->psFile;
  if (!r->flSeveralLinks || IsDirectory(root) || IsDirectory(x)) return false;
  if (memcmp(root->abName, x->abName, sizeof x->abName) != 0) return true;
  return x->psParent && (x->psParent->qwFileRefIndex & kRecordMask) != (root->qwParentRefIndex & kRecordMask);
}

// The pending root of that inode, or null.
ISORG_FOREST_ENTRY_def* PendingRoot(ISORG_FOREST_def* f, QWORD qwInode) {
  void* data = nullptr;
  if (SKIP_LIST_S_Find(f->psIndex, KeyLow(qwInode), KeyHigh(qwInode), &data) != SKIP_LIST_OK) return nullptr;
  return static_cast<ISORG_FOREST_ENTRY_def*>(data);
}

// Descriptors of a subtree, its root included.
DWORD CountSubtree(FS_FILE_INFO_ENTRY_def* root) {
  DWORD n = 0;
  for (FS_FILE_INFO_ENTRY_def* x = root; x; x = GotoNextEntry(root, x, 1)) ++n;
  return n;
}

void FreeTree(FS_FILE_INFO_ENTRY_def* f) {
  if (!f) return;
  RemoveBranch(f);
  FreeFileInfoEntry(f);
}

// Unlinks an entry from the pending list.
void UnlinkPending(ISORG_FOREST_def* f, ISORG_FOREST_ENTRY_def* e) {
  (e->psPrev ? e->psPrev->psNext : f->psPendingHead) = e->psNext;
  (e->psNext ? e->psNext->psPrev : f->psPendingTail) = e->psPrev;
  e->psNext = e->psPrev = nullptr;
  --f->dwPendingCount;
}

// Where the last replacement of one walk left each kind's sibling chain: the
// walk meets a parent's children in chain order, so the next stale child is
// found from there without walking the chain from its head again.
struct PlaceHint {
  FS_FILE_INFO_ENTRY_def* psParent = nullptr;
  FS_FILE_INFO_ENTRY_def** ppLink = nullptr;
};

// The link that points at node in the chain starting at head; the hint's
// place is tried before the head.
FS_FILE_INFO_ENTRY_def** FindLink(FS_FILE_INFO_ENTRY_def** head, FS_FILE_INFO_ENTRY_def* node, bool dir,
                                  const PlaceHint& hint) {
  auto next = [dir](FS_FILE_INFO_ENTRY_def* x) { return dir ? &x->psNextDir : &x->psNextFile; };
  if (hint.psParent == node->psParent && hint.ppLink)
    for (FS_FILE_INFO_ENTRY_def** l = hint.ppLink; *l; l = next(*l))
      if (*l == node) return l;
  for (FS_FILE_INFO_ENTRY_def** l = head; *l; l = next(*l))
    if (*l == node) return l;
  return nullptr;
}

// Puts the root in the place of a stale node of another subtree; false when
// the node's link could not be found (its parent's chain does not hold it).
bool TakePlace(FS_FILE_INFO_ENTRY_def* node, FS_FILE_INFO_ENTRY_def* root, PlaceHint hints[2]) {
  FS_FILE_INFO_ENTRY_def* parent = node->psParent;
  if (!parent) return false;
  const bool dir = IsDirectory(node);
  PlaceHint& hint = hints[dir ? 1 : 0];
  FS_FILE_INFO_ENTRY_def** link = FindLink(dir ? &parent->psSubDir : &parent->psNextFile, node, dir, hint);
  if (!link) return false;
  if (dir)
    root->psNextDir = node->psNextDir;
  else
    root->psNextFile = node->psNextFile;
  root->psParent = parent;
  *link = root;
  // The root stays in this chain for the rest of the walk.
  hint.psParent = parent;
  hint.ppLink = dir ? &root->psNextDir : &root->psNextFile;
  node->psParent = nullptr;
  node->psNextDir = nullptr;
  if (!dir) node->psNextFile = nullptr;
  FreeTree(node);
  return true;
}

int CompareKeys(DWORD nodeLow, DWORD nodeHigh, DWORD keyLow, DWORD keyHigh) {
  const QWORD a = static_cast<QWORD>(nodeHigh) << 32 | nodeLow;
  const QWORD b = static_cast<QWORD>(keyHigh) << 32 | keyLow;
  return a < b ? SKIP_LIST_BELOW : a == b ? SKIP_LIST_EQUAL : SKIP_LIST_ABOVE;
}

void FreeNothing(void*) {}

void FreeList(ISORG_FOREST_ENTRY_def* e) {
  while (e) {
    ISORG_FOREST_ENTRY_def* next = e->psNext;
    FreeTree(e->psFile);
    MEM_S_FreeChunk(&ISORG_sEntryPool, e);
    e = next;
  }
}

}  // namespace

// The index's comparison (unsigned 64-bit inodes) and free callback.
int ISORG_SkipListCompare(DWORD dwNodeKeyLow, DWORD dwNodeKeyHigh, DWORD dwKeyLow, DWORD dwKeyHigh) {
  return CompareKeys(dwNodeKeyLow, dwNodeKeyHigh, dwKeyLow, dwKeyHigh);
}
void ISORG_SkipListFree(void* pData) { FreeNothing(pData); }
void ISORG_FreeForestList(ISORG_FOREST_ENTRY_def* psHead) { FreeList(psHead); }

int ISORG_S_Init(void) {
  std::lock_guard<std::mutex> g(g_initLock);
  if (g_initialised) return 1;
  if (MEM_S_CreateMEMPool(&ISORG_sForestPool, sizeof(ISORG_FOREST_def), 10, 1, ISORG_FOREST_POOL_NAME) != 1) {
    EVENT_LOG_TRACE(18, CATALOG, "Can't create memory for the forests. \n");
    return 0;
  }
  if (MEM_S_CreateMEMPool(&ISORG_sEntryPool, sizeof(ISORG_FOREST_ENTRY_def), 50, 10, ISORG_ENTRY_POOL_NAME) != 1) {
    EVENT_LOG_TRACE(18, CATALOG, "Can't create memory for the forest fds. \n");
    return 0;
  }
  g_initialised = true;
  return 1;
}

ISORG_FOREST_def* ISORG_S_CreateForest(void) {
  // A job may run before the start-up sequence in a test: the pools are made
  // on first use then.
  if (!ISORG_S_Init()) return nullptr;
  auto* f = static_cast<ISORG_FOREST_def*>(MEM_S_GetChunk(&ISORG_sForestPool));
  if (!f) {
    EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_CreateForest: Could not initialize Skip list\n");
    return nullptr;
  }
  memset(f, 0, sizeof *f);
  f->psIndex = SKIP_LIST_S_InitList(ISORG_INDEX_MAX_LEVEL, ISORG_SkipListCompare, ISORG_SkipListFree, nullptr,
                                    nullptr, 0);
  if (!f->psIndex) {
    EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_CreateForest: Could not initialize Skip list\n");
    MEM_S_FreeChunk(&ISORG_sForestPool, f);
    return nullptr;
  }
  return f;
}

namespace {

int Insert(ISORG_FOREST_def* f, FS_FILE_INFO_ENTRY_def* fd, bool severalLinks) {
  if (!f || !fd) return 0;
  auto* e = static_cast<ISORG_FOREST_ENTRY_def*>(MEM_S_GetChunk(&ISORG_sEntryPool));
  if (!e) {
    EVENT_LOG_TRACE(18, CATALOG, "ISORG_S_InsertFD: Can't get memory for the forest fd. \n");
    return 0;
  }
  e->psNext = nullptr;
  e->psPrev = f->psPendingTail;
  e->psFile = fd;
  e->flSeveralLinks = severalLinks ? 1 : 0;
  if (SKIP_LIST_S_Insert(f->psIndex, KeyLow(fd->qwFileRefIndex), KeyHigh(fd->qwFileRefIndex), e) != SKIP_LIST_OK) {
    MEM_S_FreeChunk(&ISORG_sEntryPool, e);
    EVENT_LOG_TRACE(18, CATALOG, "ISORG_S_InsertFD: Can't insert leaf to skip list. \n");
    return 0;
  }
  (f->psPendingTail ? f->psPendingTail->psNext : f->psPendingHead) = e;
  f->psPendingTail = e;
  ++f->dwPendingCount;
  f->dwCount += CountSubtree(fd);
  return 1;
}

}  // namespace

int ISORG_S_InsertFD(ISORG_FOREST_def* f, FS_FILE_INFO_ENTRY_def* fd) { return Insert(f, fd, false); }
int ISORG_S_InsertLinkedFD(ISORG_FOREST_def* f, FS_FILE_INFO_ENTRY_def* fd) { return Insert(f, fd, true); }

int ISORG_S_ReachedMaxFDCount(const ISORG_FOREST_def* f) { return f && f->dwCount > ISORG_MAX_FD_COUNT ? 1 : 0; }

int ISORG_S_ConssistencyCheck(ISORG_FOREST_def* f) {
  if (!f) return 0;
  for (ISORG_FOREST_ENTRY_def* e = f->psPendingHead; e; e = e->psNext) {
    FS_FILE_INFO_ENTRY_def* top = e->psFile;
    for (FS_FILE_INFO_ENTRY_def* x = top; x; x = GotoNextEntry(top, x, 1)) {
      ISORG_FOREST_ENTRY_def* r = PendingRoot(f, x->qwFileRefIndex);
      if (!r || r->psFile == x || OtherLink(r, x)) continue;
      if (IsDirectory(r->psFile) != IsDirectory(x) ||
          memcmp(r->psFile->abName, x->abName, sizeof x->abName) != 0) {
        EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_ConssistencyCheck: inode %llu is seen as two different objects\n",
                        static_cast<unsigned long long>(x->qwFileRefIndex));
        return 0;
      }
    }
  }
  return 1;
}

int ISORG_S_Orgenize(ISORG_FOREST_def* f, CatalogInfo* c) {
  if (!f || !ISORG_S_ConssistencyCheck(f)) return 0;
  for (ISORG_FOREST_ENTRY_def* e = f->psPendingHead; e;) {
    FS_FILE_INFO_ENTRY_def* top = e->psFile;
    FS_FILE_INFO_ENTRY_def* x = top;
    PlaceHint hints[2];
    while (x) {
      ISORG_FOREST_ENTRY_def* r = x == top ? nullptr : PendingRoot(f, x->qwFileRefIndex);
      if (!r || r == e || OtherLink(r, x)) {
        x = GotoNextEntry(top, x, 1);
        continue;
      }
      FS_FILE_INFO_ENTRY_def* inner = r->psFile;
      if (SKIP_LIST_S_Delete(f->psIndex, KeyLow(inner->qwFileRefIndex), KeyHigh(inner->qwFileRefIndex)) !=
          SKIP_LIST_OK) {
        EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_Orgenize: Can not delete from skip list\n");
        return 0;
      }
      if (!TakePlace(x, inner, hints)) {
        EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_Orgenize: a node is not linked under its parent\n");
        return 0;
      }
      // The entry handled next stays valid: step past the one removed.
      UnlinkPending(f, r);
      MEM_S_FreeChunk(&ISORG_sEntryPool, r);
      // The walk goes on from the root that took the node's place, into its
      // own subtree.
      x = GotoNextEntry(top, inner, 1);
    }
    e = e->psNext;
  }
  while (ISORG_FOREST_ENTRY_def* e = f->psPendingHead) {
    FS_FILE_INFO_ENTRY_def* fd = e->psFile;
    if (SKIP_LIST_S_Delete(f->psIndex, KeyLow(fd->qwFileRefIndex), KeyHigh(fd->qwFileRefIndex)) != SKIP_LIST_OK) {
      EVENT_LOG_TRACE(14, CATALOG, "ISORG_S_Orgenize: Can not delete from skip list\n");
      return 0;
    }
    UnlinkPending(f, e);
    DWORD oid = CATALOG_NONE, parentOid = CATALOG_NONE;
    QWORD parentInode = ~0ull;
    if (!c || !CATALOG_S_GetObjectIDfromInode(c, fd->qwFileRefIndex, &oid, &parentOid, &parentInode))
      oid = CATALOG_NONE;
    fd->dwObjectID = oid;
    (f->psOrganisedTail ? f->psOrganisedTail->psNext : f->psOrganisedHead) = e;
    f->psOrganisedTail = e;
    ++f->dwOrganisedCount;
  }
  return 1;
}

FS_FILE_INFO_ENTRY_def* ISORG_S_GetNextInForest(ISORG_FOREST_def* f) {
  if (!f || !f->psOrganisedHead) return nullptr;
  ISORG_FOREST_ENTRY_def* e = f->psOrganisedHead;
  f->psOrganisedHead = e->psNext;
  if (!f->psOrganisedHead) f->psOrganisedTail = nullptr;
  --f->dwOrganisedCount;
  FS_FILE_INFO_ENTRY_def* fd = e->psFile;
  MEM_S_FreeChunk(&ISORG_sEntryPool, e);
  return fd;
}

int ISORG_S_FreeForest(ISORG_FOREST_def* f) {
  if (!f) return 1;
  ISORG_FreeForestList(f->psPendingHead);
  ISORG_FreeForestList(f->psOrganisedHead);
  SKIP_LIST_S_FreeList(f->psIndex);
  MEM_S_FreeChunk(&ISORG_sForestPool, f);
  return 1;
}
