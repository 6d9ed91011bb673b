/*
 * Keeps keyed nodes in levels of linked lists, where level 0 holds every node in key order and
 * higher levels skip ahead. SKIP_LIST_Walk does the searching: insert, delete and both look-ups go
 * through it and then test the one candidate it gives. Insert and delete also take from it the
 * link cells to rewrite. SKIP_LIST_S_Init must succeed first, since headers and nodes come from
 * the pools it makes. Dumping writes level 0 in order with node numbers in place of pointers, and
 * loading relinks all levels in one pass.
 */
#include "foundation/SkipList.h"

#include "foundation/HandleMgr.h"
#include "foundation/EventLog.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

MEM_POOL_def SKIP_LIST_sListMemPool;
// Indexed by a list's dwSizeClass. A node is taken from and given back to the same entry, so the
// class of a list must not change while it has nodes.
MEM_POOL_def SKIP_LIST_sNodeMemPools[SKIP_LIST_SIZE_CLASSES];

static bool SKIP_LIST_flPoolsMade = false;

// Dump I/O goes through a buffer of this size.
static const size_t SKIP_LIST_IO_BUFFER_SIZE = 64 * 1024;

// ---------------------------------------------------------------------------
// Pools

// Links a node of a size class can hold: classes take (maximum level + 1)
// of 3c to 3c + 2, and no list goes above 14 links.
static DWORD SKIP_LIST_LinksOfClass(DWORD dwSizeClass) {
  // The largest link count of the class: class 0 gives 2, class 1 gives 5, and class 4 gives 14,
  // which is just the cap.
  DWORD links = 3 * dwSizeClass + 2;
  return links > SKIP_LIST_MAX_LEVEL + 1 ? SKIP_LIST_MAX_LEVEL + 1 : links;
}

DWORD SKIP_LIST_S_NodeChunkSize(DWORD dwSizeClass) {
  if (dwSizeClass >= SKIP_LIST_SIZE_CLASSES) return 0;
  // The forward links are a flexible array at the end of the node, so the chunk is the fixed part
  // plus the links of the class. Rounding up to the class maximum lets lists of up to three
  // maximum levels share a pool.
  return static_cast<DWORD>(offsetof(SKIP_LIST_NODE_def, apForward) +
                            SKIP_LIST_LinksOfClass(dwSizeClass) * sizeof(SKIP_LIST_NODE_def*));
}

int SKIP_LIST_S_Init(void) {
  if (SKIP_LIST_flPoolsMade) return 1;
  if (!MEM_S_CreateMEMPool(&SKIP_LIST_sListMemPool, sizeof(SKIP_LIST_def), SKIP_LIST_HEADER_POOL_INITIAL,
                           SKIP_LIST_HEADER_POOL_GROWTH, SKIP_LIST_POOL_NAME))
    return 0;
  for (DWORD c = 0; c < SKIP_LIST_SIZE_CLASSES; ++c) {
    char name[MEM_POOL_NAME_SIZE];
    // Pool names count from 1 while classes count from 0, so class 0 gets the name ending in 1.
    snprintf(name, sizeof name, "%s%u", SKIP_LIST_POOL_NAME, c + 1);
    if (!MEM_S_CreateMEMPool(&SKIP_LIST_sNodeMemPools[c], SKIP_LIST_S_NodeChunkSize(c), SKIP_LIST_NODE_POOL_INITIAL,
                             SKIP_LIST_NODE_POOL_GROWTH, name))
      return 0;
  }
  // Set after the last pool is made, so a call that failed part way does not make the next one
  // report success.
  SKIP_LIST_flPoolsMade = true;
  return 1;
}

// ---------------------------------------------------------------------------
// Search

static inline QWORD SKIP_LIST_Key(DWORD dwLow, DWORD dwHigh) { return (static_cast<QWORD>(dwHigh) << 32) | dwLow; }

// The high word decides first: (high 1, low 0) lies above (high 0, low 0xFFFFFFFF). The answer
// describes the node relative to the key, so swapping the argument pairs would reverse the list
// order.
int SKIP_LIST_S_DefaultCompareFunction(DWORD dwNodeKeyLow, DWORD dwNodeKeyHigh, DWORD dwKeyLow, DWORD dwKeyHigh) {
  QWORD node = SKIP_LIST_Key(dwNodeKeyLow, dwNodeKeyHigh);
  QWORD key = SKIP_LIST_Key(dwKeyLow, dwKeyHigh);
  return node < key ? SKIP_LIST_BELOW : node == key ? SKIP_LIST_EQUAL : SKIP_LIST_ABOVE;
}

// Walks from the current level down, passing at each level the nodes for
// which below(node) holds; update[i] (when given) receives the link cell of
// the last node passed at level i (or of the head). Gives the candidate: the
// node after the last one passed at level 0, or the end marker.
template <class Below>
static inline SKIP_LIST_NODE_def* SKIP_LIST_Walk(SKIP_LIST_def* psList, Below below,
                                                 SKIP_LIST_NODE_def*** update) {
  // The end marker is the address of the head array, not a real node. It is compared by address
  // and must never be read as a node, which is why the loop tests it before calling below.
  SKIP_LIST_NODE_def* const end = SKIP_LIST_EndMarker(psList);
  // The links reached on one level carry over to the next lower one, so no node already passed is
  // visited again. This needs below to hold for a leading run of the nodes and for none after it.
  // With keys 10, 20 and 30 and a search for 25, the walk passes 10 and 20 and gives 30.
  SKIP_LIST_NODE_def** links = psList->apHead;
  for (int i = static_cast<int>(psList->dwCurrentLevel); i >= 0; --i) {
    SKIP_LIST_NODE_def* next;
    while ((next = links[i]) != end && below(next)) links = next->apForward;
    // Only cells of levels 0 to the current level are filled; a caller that needs higher ones sets
    // them itself.
    if (update) update[i] = &links[i];
  }
  return links[0];
}

static SKIP_LIST_NODE_def* SKIP_LIST_Search(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh,
                                            SKIP_LIST_NODE_def*** update) {
  // The default order is compared inline, without a call through a pointer at each node. Both
  // branches must order keys alike, since SKIP_LIST_S_DefaultCompareFunction is also called
  // directly when a load checks key order.
  if (psList->pfnCompare == SKIP_LIST_S_DefaultCompareFunction) {
    const QWORD key = SKIP_LIST_Key(dwKeyLow, dwKeyHigh);
    return SKIP_LIST_Walk(
        psList, [key](const SKIP_LIST_NODE_def* n) { return SKIP_LIST_Key(n->dwKeyLow, n->dwKeyHigh) < key; },
        update);
  }
  const SKIP_LIST_COMPARE_FUNC compare = psList->pfnCompare;
  return SKIP_LIST_Walk(
      psList,
      [=](const SKIP_LIST_NODE_def* n) {
        return compare(n->dwKeyLow, n->dwKeyHigh, dwKeyLow, dwKeyHigh) == SKIP_LIST_BELOW;
      },
      update);
}

// Whether the candidate carries the key.
static inline bool SKIP_LIST_IsKey(SKIP_LIST_def* psList, SKIP_LIST_NODE_def* psNode, DWORD dwKeyLow,
                                   DWORD dwKeyHigh) {
  // Must come first: the end marker has no key fields to read.
  if (psNode == SKIP_LIST_EndMarker(psList)) return false;
  if (psList->pfnCompare == SKIP_LIST_S_DefaultCompareFunction)
    return psNode->dwKeyLow == dwKeyLow && psNode->dwKeyHigh == dwKeyHigh;
  return psList->pfnCompare(psNode->dwKeyLow, psNode->dwKeyHigh, dwKeyLow, dwKeyHigh) == SKIP_LIST_EQUAL;
}

// The level of a new node: each step up is taken while the run-time
// library's 15-bit random value is at least 0x3FFF (glibc's rand() gives 31
// bits, of which the low 15 are used).
static DWORD SKIP_LIST_RandomLevel(DWORD dwMaxLevel) {
  // Draws of 0x3FFF to 0x7FFF pass, 16385 of 32768 values, so each level keeps about half the
  // nodes of the one below. The cap keeps the node's links inside its chunk; a maximum level of 0
  // gives a plain linked list.
  DWORD level = 0;
  while (level < dwMaxLevel && (static_cast<DWORD>(rand()) & 0x7FFF) >= SKIP_LIST_LEVEL_DRAW_LIMIT) ++level;
  return level;
}

// ---------------------------------------------------------------------------
// Lists

static SKIP_LIST_def* SKIP_LIST_NewHeader(DWORD dwMaxLevel, SKIP_LIST_COMPARE_FUNC pfnCompare,
                                          SKIP_LIST_FREE_DATA_FUNC pfnFreeData, SKIP_LIST_LOAD_DATA_FUNC pfnLoadData,
                                          SKIP_LIST_RANGE_COMPARE_FUNC pfnRangeCompare, DWORD dwDataSize) {
  auto* list = static_cast<SKIP_LIST_def*>(MEM_S_GetChunk(&SKIP_LIST_sListMemPool));
  if (!list) return nullptr;
  memset(list, 0, sizeof *list);
  list->dwMaxLevel = dwMaxLevel;
  list->dwCurrentLevel = 0;
  // All 15 head links get the end marker, including those above the maximum level, so that a dump
  // writes them as 0. As the marker is an address inside the header, a header can't be copied or
  // moved while links refer to it.
  for (SKIP_LIST_NODE_def*& head : list->apHead) head = SKIP_LIST_EndMarker(list);
  list->dwNodeCount = 0;
  // Numbers start at 1 because 0 stands for the end marker in a dump.
  list->dwNextNodeNumber = 1;
  // For example, maximum level 7 needs 8 links and gives class 2, whose chunks hold 8. Loading
  // checks a dump's class against this same formula.
  list->dwSizeClass = (dwMaxLevel + 1) / 3;
  // Storing the default function instead of null lets the search recognise it by address and lets
  // other code call pfnCompare without a test.
  list->pfnCompare = pfnCompare ? pfnCompare : SKIP_LIST_S_DefaultCompareFunction;
  list->pfnFreeData = pfnFreeData;
  list->pfnLoadData = pfnLoadData;
  list->pfnRangeCompare = pfnRangeCompare;
  list->dwDataSize = dwDataSize;
  return list;
}

SKIP_LIST_def* SKIP_LIST_S_InitList(DWORD dwMaxLevel, SKIP_LIST_COMPARE_FUNC pfnCompare,
                                    SKIP_LIST_FREE_DATA_FUNC pfnFreeData, SKIP_LIST_LOAD_DATA_FUNC pfnLoadData,
                                    SKIP_LIST_RANGE_COMPARE_FUNC pfnRangeCompare, DWORD dwDataSize) {
  // Higher levels would need more links than the largest node chunk has.
  if (dwMaxLevel > SKIP_LIST_MAX_LEVEL) return nullptr;
  return SKIP_LIST_NewHeader(dwMaxLevel, pfnCompare, pfnFreeData, pfnLoadData, pfnRangeCompare, dwDataSize);
}

int SKIP_LIST_S_Insert(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh, void* pData) {
  if (!psList) return SKIP_LIST_NO_MEMORY;
  SKIP_LIST_NODE_def** update[SKIP_LIST_HEAD_LINKS];
  // The search runs before anything is allocated, so a duplicate key costs no chunk and leaves the
  // list and its numbering as they were.
  SKIP_LIST_NODE_def* candidate = SKIP_LIST_Search(psList, dwKeyLow, dwKeyHigh, update);
  if (SKIP_LIST_IsKey(psList, candidate, dwKeyLow, dwKeyHigh)) return SKIP_LIST_ALREADY_EXISTS;

  DWORD level = SKIP_LIST_RandomLevel(psList->dwMaxLevel);
  auto* node = static_cast<SKIP_LIST_NODE_def*>(MEM_S_GetChunk(&SKIP_LIST_sNodeMemPools[psList->dwSizeClass]));
  if (!node) return SKIP_LIST_NO_MEMORY;
  // Raised only once the node exists, so running out of memory leaves the list unchanged. The
  // search did not fill update for these new levels; on them the new node comes first, so its cell
  // is the head's.
  if (level > psList->dwCurrentLevel) {
    for (DWORD i = psList->dwCurrentLevel + 1; i <= level; ++i) update[i] = &psList->apHead[i];
    psList->dwCurrentLevel = level;
  }
  node->dwKeyLow = dwKeyLow;
  node->dwKeyHigh = dwKeyHigh;
  node->pData = pData;
  node->dwNodeNumber = psList->dwNextNodeNumber++;
  // The new node takes over the old target before the cell is pointed at it. Inserting 20 between
  // 10 and 30 gives 20 the link to 30, then 10 the link to 20.
  for (DWORD i = 0; i <= level; ++i) {
    node->apForward[i] = *update[i];
    *update[i] = node;
  }
  SKIP_LIST_NODE_def* const end = SKIP_LIST_EndMarker(psList);
  // Chunks come without cleared links, and the dump reads links up to the maximum level, so the
  // unused ones must hold the end marker.
  for (DWORD i = level + 1; i <= psList->dwMaxLevel; ++i) node->apForward[i] = end;
  ++psList->dwNodeCount;
  return SKIP_LIST_OK;
}

int SKIP_LIST_S_Delete(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh) {
  if (!psList) return SKIP_LIST_NOT_FOUND;
  SKIP_LIST_NODE_def** update[SKIP_LIST_HEAD_LINKS];
  SKIP_LIST_NODE_def* node = SKIP_LIST_Search(psList, dwKeyLow, dwKeyHigh, update);
  if (!SKIP_LIST_IsKey(psList, node, dwKeyLow, dwKeyHigh)) return SKIP_LIST_NOT_FOUND;
  // The node is on levels 0 up to its own, so the first cell that does not point at it ends the
  // work. The bound on the current level keeps the loop to the cells the search filled.
  for (DWORD i = 0; i <= psList->dwCurrentLevel && *update[i] == node; ++i) *update[i] = node->apForward[i];
  // Called whatever the data size is, and with a null pointer too if that was stored;
  // SKIP_LIST_FreeAll is stricter on both points.
  if (psList->pfnFreeData) psList->pfnFreeData(node->pData);
  MEM_S_FreeChunk(&SKIP_LIST_sNodeMemPools[psList->dwSizeClass], node);
  // If the deleted node was the last on the top levels, the current level drops to the highest one
  // that still has a node, or to 0, so that searches skip empty levels.
  SKIP_LIST_NODE_def* const end = SKIP_LIST_EndMarker(psList);
  while (psList->dwCurrentLevel > 0 && psList->apHead[psList->dwCurrentLevel] == end) --psList->dwCurrentLevel;
  --psList->dwNodeCount;
  return SKIP_LIST_OK;
}

int SKIP_LIST_S_Find(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh, void** ppData) {
  if (!psList) return SKIP_LIST_NOT_FOUND;
  SKIP_LIST_NODE_def* node = SKIP_LIST_Search(psList, dwKeyLow, dwKeyHigh, nullptr);
  if (!SKIP_LIST_IsKey(psList, node, dwKeyLow, dwKeyHigh)) return SKIP_LIST_NOT_FOUND;
  // A null ppData makes the call a plain test for presence. When the key is not found, *ppData is
  // left as it was.
  if (ppData) *ppData = node->pData;
  return SKIP_LIST_OK;
}

int SKIP_LIST_S_FindRange(SKIP_LIST_def* psList, DWORD dwKeyLow, DWORD dwKeyHigh, void* pContext, void** ppData) {
  if (!psList || !psList->pfnRangeCompare) return SKIP_LIST_NOT_FOUND;
  const SKIP_LIST_RANGE_COMPARE_FUNC range = psList->pfnRangeCompare;
  // The callback's order must agree with the key order, with the ranges below the key coming
  // first. With nodes for 0 to 9 and 20 to 29, key 25 passes the first and matches the second; key
  // 15 also stops at the second, which answers above, and is not found.
  SKIP_LIST_NODE_def* node = SKIP_LIST_Walk(
      psList,
      [=](const SKIP_LIST_NODE_def* n) {
        return range(n->dwKeyLow, n->dwKeyHigh, n->pData, dwKeyLow, dwKeyHigh, pContext) == SKIP_LIST_BELOW;
      },
      nullptr);
  if (node == SKIP_LIST_EndMarker(psList) ||
      range(node->dwKeyLow, node->dwKeyHigh, node->pData, dwKeyLow, dwKeyHigh, pContext) != SKIP_LIST_EQUAL)
    return SKIP_LIST_NOT_FOUND;
  if (ppData) *ppData = node->pData;
  return SKIP_LIST_OK;
}

// Frees the nodes on level 0 and the header; data through free data when
// the list dumps data and the node has any (a node of a refused load may not).
static void SKIP_LIST_FreeAll(SKIP_LIST_def* psList) {
  SKIP_LIST_NODE_def* const end = SKIP_LIST_EndMarker(psList);
  MEM_POOL_def* pool = &SKIP_LIST_sNodeMemPools[psList->dwSizeClass];
  // With a data size of 0 the data pointers are left alone, and whoever stored them still has to
  // release them.
  bool freeData = psList->dwDataSize != 0 && psList->pfnFreeData;
  for (SKIP_LIST_NODE_def* n = psList->apHead[0]; n != end;) {
    // Read before the chunk goes back to the pool, since the link lies inside it.
    SKIP_LIST_NODE_def* next = n->apForward[0];
    if (freeData && n->pData) psList->pfnFreeData(n->pData);
    MEM_S_FreeChunk(pool, n);
    n = next;
  }
  // The header goes last, because the loop still reads the free callback from it.
  MEM_S_FreeChunk(&SKIP_LIST_sListMemPool, psList);
}

int SKIP_LIST_S_FreeList(SKIP_LIST_def* psList) {
  if (!psList) return 0;
  SKIP_LIST_FreeAll(psList);
  return 1;
}

// ---------------------------------------------------------------------------
// Dump and load

static inline void SKIP_LIST_Put32(BYTE* p, DWORD v) {
  // Shifts fix the byte order whatever the machine's own is: 0x01020304 is stored as 04 03 02 01.
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

static inline DWORD SKIP_LIST_Get32(const BYTE* p) {
  // Each byte is widened to DWORD before the shift; a top byte of 0x80 or more shifted by 24 as an
  // int would not fit.
  return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
         static_cast<DWORD>(p[3]) << 24;
}

namespace {

// Collects the dump's bytes and writes them in large pieces.
struct SkipListWriter {
  int iHandle;
  std::unique_ptr<BYTE[]> buffer;
  // Bytes waiting in the buffer. Nothing writes them when the writer is destroyed, so a dump must
  // end with Flush.
  size_t used = 0;

  bool Flush() {
    if (!used) return true;
    int n = HANDLE_MGR_write(iHandle, buffer.get(), static_cast<unsigned int>(used));
    // A partial write counts as a failure and is not retried.
    if (n != static_cast<int>(used)) return false;
    used = 0;
    return true;
  }
  // Splits the bytes over as many buffers as needed; a null p puts that many zeros. With 65,500
  // bytes waiting, a put of 100 copies 36, flushes the full buffer and copies the other 64.
  bool Put(const void* p, size_t length) {
    const BYTE* b = static_cast<const BYTE*>(p);
    while (length) {
      if (used == SKIP_LIST_IO_BUFFER_SIZE && !Flush()) return false;
      size_t n = SKIP_LIST_IO_BUFFER_SIZE - used;
      if (n > length) n = length;
      if (b) {
        memcpy(buffer.get() + used, b, n);
        b += n;
      } else {
        memset(buffer.get() + used, 0, n);
      }
      used += n;
      length -= n;
    }
    return true;
  }
};

// Reads the dump in large pieces; Finish moves the file position back to the
// first byte after what was consumed.
struct SkipListReader {
  int iHandle;
  std::unique_ptr<BYTE[]> buffer;
  // The bytes from position up to length have been read from the file but not yet consumed; when
  // the two are equal, the next Get reads again.
  size_t position = 0;
  size_t length = 0;

  bool Get(void* p, size_t count) {
    BYTE* b = static_cast<BYTE*>(p);
    while (count) {
      if (position == length) {
        int n = HANDLE_MGR_read(iHandle, buffer.get(), static_cast<unsigned int>(SKIP_LIST_IO_BUFFER_SIZE));
        // The end of the file and a read error both fail here, though p may already be partly
        // filled. A read that gives fewer bytes than asked is fine, as the loop goes on for the
        // rest.
        if (n <= 0) return false;
        position = 0;
        length = static_cast<size_t>(n);
      }
      size_t n = length - position;
      if (n > count) n = count;
      memcpy(b, buffer.get() + position, n);
      b += n;
      position += n;
      count -= n;
    }
    return true;
  }
  bool Finish() {
    size_t unread = length - position;
    if (!unread) return true;
    // Having read 65,536 bytes and used 1,000, the reader moves back 64,536, so whatever follows
    // the dump can be read next.
    return HANDLE_MGR_lseek(iHandle, -static_cast<LONG>(unread), 1) != -1;
  }
};

}  // namespace

static inline DWORD SKIP_LIST_NumberOf(SKIP_LIST_def* psList, SKIP_LIST_NODE_def* psTarget) {
  // The marker test must precede the field read, as the marker is not a node.
  return psTarget == SKIP_LIST_EndMarker(psList) ? 0 : psTarget->dwNodeNumber;
}

int SKIP_LIST_S_DumpList(SKIP_LIST_def* psList, int iFileHandle) {
  if (!psList) return 0;
  SkipListWriter w{iFileHandle, std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[SKIP_LIST_IO_BUFFER_SIZE])};
  if (!w.buffer) return 0;

  BYTE header[SKIP_LIST_DUMP_HEADER_SIZE] = {};
  // Word k of the header lies at byte 4k: the 15 head links fill bytes 8 to 67, which puts the
  // node count, word 17, at 68.
  SKIP_LIST_Put32(header + 0, psList->dwMaxLevel);
  SKIP_LIST_Put32(header + 4, psList->dwCurrentLevel);
  for (DWORD i = 0; i < SKIP_LIST_HEAD_LINKS; ++i)
    SKIP_LIST_Put32(header + 8 + 4 * i, SKIP_LIST_NumberOf(psList, psList->apHead[i]));
  SKIP_LIST_Put32(header + 68, psList->dwNodeCount);
  SKIP_LIST_Put32(header + 72, psList->dwNextNodeNumber);
  SKIP_LIST_Put32(header + 76, psList->dwSizeClass);
  // Words 20 to 23, the callbacks, stay 0.
  SKIP_LIST_Put32(header + 96, psList->dwDataSize);
  if (!w.Put(header, sizeof header)) return 0;

  const DWORD links = psList->dwMaxLevel + 1;
  // The fixed 20 bytes already count the level-0 link, so maximum level 7 gives 48 bytes: 16 for
  // the first four words and 32 for 8 links.
  const size_t recordSize = SKIP_LIST_DUMP_NODE_FIXED + 4 * psList->dwMaxLevel;
  SKIP_LIST_NODE_def* const end = SKIP_LIST_EndMarker(psList);
  for (SKIP_LIST_NODE_def* n = psList->apHead[0]; n != end; n = n->apForward[0]) {
    BYTE record[SKIP_LIST_DUMP_NODE_FIXED + 4 * SKIP_LIST_MAX_LEVEL];
    SKIP_LIST_Put32(record + 0, n->dwKeyLow);
    SKIP_LIST_Put32(record + 4, n->dwKeyHigh);
    SKIP_LIST_Put32(record + 8, 0);
    SKIP_LIST_Put32(record + 12, n->dwNodeNumber);
    DWORD number = 1;
    for (DWORD i = 0; i < links; ++i) {
      // Where a level has ended, all higher ones have too, so after the first 0 the rest are
      // written as 0 without a look at the links. The starting value of 1 only lets the first link
      // through.
      if (number) number = SKIP_LIST_NumberOf(psList, n->apForward[i]);
      SKIP_LIST_Put32(record + 16 + 4 * i, number);
    }
    if (!w.Put(record, recordSize)) return 0;
    // A node without data dumps zeros.
    if (psList->dwDataSize && !w.Put(n->pData, psList->dwDataSize)) return 0;
  }
  // Sends the last partly filled buffer. On failure, earlier pieces may already be in the file.
  return w.Flush() ? 1 : 0;
}

// Frees a partly loaded list, says why and gives null.
static SKIP_LIST_def* SKIP_LIST_RefuseLoad(SKIP_LIST_def* psList, const char* pszWhy, DWORD dwNode) {
  EVENT_LOG_TRACE(18, GENERAL, "SKIP_LIST_S_LoadList: %s (node %u), the list is not loaded\n", pszWhy, dwNode);
  // Works at any stage of a load because each node is linked on level 0, with its other links at
  // the end marker, before a check can refuse it.
  if (psList) SKIP_LIST_FreeAll(psList);
  return nullptr;
}

SKIP_LIST_def* SKIP_LIST_S_LoadList(SKIP_LIST_COMPARE_FUNC pfnCompare, SKIP_LIST_FREE_DATA_FUNC pfnFreeData,
                                    SKIP_LIST_LOAD_DATA_FUNC pfnLoadData, SKIP_LIST_RANGE_COMPARE_FUNC pfnRangeCompare,
                                    int iFileHandle) {
  SkipListReader r{iFileHandle, std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[SKIP_LIST_IO_BUFFER_SIZE])};
  if (!r.buffer) return SKIP_LIST_RefuseLoad(nullptr, "no memory for the read buffer", 0);

  BYTE header[SKIP_LIST_DUMP_HEADER_SIZE];
  if (!r.Get(header, sizeof header)) return SKIP_LIST_RefuseLoad(nullptr, "short header", 0);
  const DWORD maxLevel = SKIP_LIST_Get32(header + 0);
  const DWORD currentLevel = SKIP_LIST_Get32(header + 4);
  const DWORD count = SKIP_LIST_Get32(header + 68);
  const DWORD nextNumber = SKIP_LIST_Get32(header + 72);
  const DWORD sizeClass = SKIP_LIST_Get32(header + 76);
  const DWORD dataSize = SKIP_LIST_Get32(header + 96);
  // Range checks come before the formula below: a maximum level of 0xFFFFFFFF would wrap to 0 when
  // 1 is added and seem to fit class 0.
  if (sizeClass >= SKIP_LIST_SIZE_CLASSES || maxLevel > SKIP_LIST_MAX_LEVEL || currentLevel > SKIP_LIST_MAX_LEVEL)
    return SKIP_LIST_RefuseLoad(nullptr, "bad header", 0);
  // The nodes' chunks must hold their links, and the head no link above the
  // current level.
  if (sizeClass != (maxLevel + 1) / 3 || currentLevel > maxLevel)
    return SKIP_LIST_RefuseLoad(nullptr, "inconsistent levels in the header", 0);
  if (dataSize > SKIP_LIST_MAX_DATA_SIZE) return SKIP_LIST_RefuseLoad(nullptr, "data size too large", 0);
  if (dataSize && !pfnLoadData) return SKIP_LIST_RefuseLoad(nullptr, "no load callback for the node data", 0);
  // A link above the current level is refused like any link that names no
  // following node.
  DWORD expected[SKIP_LIST_HEAD_LINKS];
  for (DWORD i = 0; i < SKIP_LIST_HEAD_LINKS; ++i) {
    expected[i] = SKIP_LIST_Get32(header + 8 + 4 * i);
    if (i > currentLevel && expected[i]) return SKIP_LIST_RefuseLoad(nullptr, "head link above the current level", 0);
  }

  // The node count starts at 0 and grows with each linked node; the count in the file only bounds
  // the loop.
  SKIP_LIST_def* list = SKIP_LIST_NewHeader(maxLevel, pfnCompare, pfnFreeData, pfnLoadData, pfnRangeCompare, dataSize);
  if (!list) return SKIP_LIST_RefuseLoad(nullptr, "no memory for the list", 0);
  list->dwCurrentLevel = currentLevel;
  list->dwNextNodeNumber = nextNumber;

  std::unique_ptr<BYTE[]> data;
  if (dataSize) {
    data.reset(new (std::nothrow) BYTE[dataSize]);
    if (!data) return SKIP_LIST_RefuseLoad(list, "no memory for the node data", 0);
  }
  SKIP_LIST_NODE_def* const end = SKIP_LIST_EndMarker(list);
  MEM_POOL_def* pool = &SKIP_LIST_sNodeMemPools[sizeClass];
  // slot[i]: the link cell the next node of level i goes into; expected[i]:
  // the number the file says that node carries (0: the level has ended).
  SKIP_LIST_NODE_def** slot[SKIP_LIST_HEAD_LINKS];
  for (DWORD i = 0; i < SKIP_LIST_HEAD_LINKS; ++i) slot[i] = &list->apHead[i];
  const DWORD links = maxLevel + 1;
  const size_t recordSize = SKIP_LIST_DUMP_NODE_FIXED + 4 * maxLevel;
  SKIP_LIST_NODE_def* previous = nullptr;

  for (DWORD k = 0; k < count; ++k) {
    BYTE record[SKIP_LIST_DUMP_NODE_FIXED + 4 * SKIP_LIST_MAX_LEVEL];
    if (!r.Get(record, recordSize)) return SKIP_LIST_RefuseLoad(list, "short node record", k);
    const DWORD number = SKIP_LIST_Get32(record + 12);
    // Nodes must arrive in the order of the level-0 links. The test for 0 matters when the level
    // has ended, since expected[0] is then 0 as well.
    if (number == 0 || number != expected[0])
      return SKIP_LIST_RefuseLoad(list, "level-0 link does not name the next node", k);
    auto* node = static_cast<SKIP_LIST_NODE_def*>(MEM_S_GetChunk(pool));
    if (!node) return SKIP_LIST_RefuseLoad(list, "no memory for a node", k);
    node->dwKeyLow = SKIP_LIST_Get32(record + 0);
    node->dwKeyHigh = SKIP_LIST_Get32(record + 4);
    node->pData = nullptr;
    node->dwNodeNumber = number;
    // Ends the list at this node on every level before it is linked, so a refusal later in this
    // pass can still walk and free the list.
    for (DWORD i = 0; i < links; ++i) node->apForward[i] = end;
    *slot[0] = node;
    slot[0] = &node->apForward[0];
    ++list->dwNodeCount;
    expected[0] = SKIP_LIST_Get32(record + 16);

    // Equal keys are refused too. The order is that of the caller's compare, so a dump has to be
    // loaded with the order it was built with.
    if (previous && list->pfnCompare(previous->dwKeyLow, previous->dwKeyHigh, node->dwKeyLow, node->dwKeyHigh) !=
                        SKIP_LIST_BELOW)
      return SKIP_LIST_RefuseLoad(list, "keys out of order", k);
    // The node is on level i when level i - 1 has it and level i's link
    // names it; a level it is not on must not have a link of it.
    bool onLevel = true;
    // Take node 5 with maximum level 2 and expected numbers 5, 5 and 9. Level 1 names it, so it is
    // linked there and its link becomes the next expected number; level 2 waits for 9, so this
    // node's level-2 link must be 0.
    for (DWORD i = 1; i < links; ++i) {
      const DWORD link = SKIP_LIST_Get32(record + 16 + 4 * i);
      if (onLevel && expected[i] == number) {
        *slot[i] = node;
        slot[i] = &node->apForward[i];
        expected[i] = link;
      } else {
        if (expected[i] == number || link) return SKIP_LIST_RefuseLoad(list, "bad link above level 0", k);
        onLevel = false;
      }
    }
    if (dataSize) {
      if (!r.Get(data.get(), dataSize)) return SKIP_LIST_RefuseLoad(list, "short node data", k);
      void* loaded = nullptr;
      // The byte buffer is reused for the next node and freed at the end, so the callback must
      // copy what it keeps. After a refusal pData is still null and the free callback is not run
      // for this node.
      if (pfnLoadData(data.get(), &loaded) != 1) return SKIP_LIST_RefuseLoad(list, "node data refused", k);
      node->pData = loaded;
    }
    previous = node;
  }
  // Each level must have ended by now. A count smaller than the real number of nodes leaves
  // expected[0] set and is refused here.
  for (DWORD i = 0; i < links; ++i)
    if (expected[i]) return SKIP_LIST_RefuseLoad(list, "a link names no following node", count);
  // The list itself is complete at this point, so a failed seek is logged and the list still
  // returned.
  if (!r.Finish())
    EVENT_LOG_TRACE(14, GENERAL, "SKIP_LIST_S_LoadList: can't seek back to the end of the list in the file\n");
  return list;
}
