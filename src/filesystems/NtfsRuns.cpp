// NTFS data runs, the MFT run list with its skip-list index, record location,
// update-sequence fix-ups and the attribute walk of one record.
#include "filesystems/NtfsInternal.h"

#include "foundation/FileWrappers.h"
#include "platform/mlString.h"
#include "foundation/EventLog.h"
#include "volumes/FSIO.h"

#include <cstring>
#include <mutex>

namespace {

// Both pools serve the skip lists of all volumes. InsertToSkipList calls
// AllocateMFTSectorsSkipList before it takes a chunk from either.
MEM_POOL_def msMFTSectorsFreeSkipListControl;
MEM_POOL_def msMFTSectorsFreeSkipListEntry;
std::mutex g_skipPoolsLock;  // guards the creation of the two pools above
bool g_skipPoolsReady = false;  // guarded by g_skipPoolsLock

MFT_SECTORS_BLOCK_def* GetFreeMFTSectorsBlock() {
  auto* b = static_cast<MFT_SECTORS_BLOCK_def*>(MEM_S_GetChunk(&msMFTSectorsFreeList));
  if (!b) {
    EVENT_LOG_TRACE(18, NTFS, "GetFreeMFTSectorsBlock: FATAL Error could not allocate single entry for sectors list.\n");
    return nullptr;
  }
  // The list walks stop at a null psNext, so a block must be zeroed before it is linked in at the
  // tail.
  memset(b, 0, sizeof *b);
  return b;
}

MFT_SECTORS_SKIP_ENTRY_def* GetFreeSkipListEntryBlock() {
  auto* e = static_cast<MFT_SECTORS_SKIP_ENTRY_def*>(MEM_S_GetChunk(&msMFTSectorsFreeSkipListEntry));
  if (!e) {
    EVENT_LOG_TRACE(18, NTFS,
                    "GetFreeSkipListEntryBlock: FATAL Error could not allocate single entry for Skip List Entry.\n");
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  return e;
}

MFT_SECTORS_SKIP_LEVEL_def* GetFreeSkipListControlBlock() {
  auto* l = static_cast<MFT_SECTORS_SKIP_LEVEL_def*>(MEM_S_GetChunk(&msMFTSectorsFreeSkipListControl));
  if (!l) {
    EVENT_LOG_TRACE(18, NTFS,
                    "GetFreeSkipListControlBlock: FATAL Error could not allocate single entry for Skip List Control.\n");
    return nullptr;
  }
  memset(l, 0, sizeof *l);
  return l;
}

void FreeSkipEntry(MFT_SECTORS_SKIP_ENTRY_def* e) {
  if (!MEM_S_FreeChunk(&msMFTSectorsFreeSkipListEntry, e))
    EVENT_LOG_TRACE(14, NTFS, "BuildNewLevel: Free Chunk to msMFTSectorsFreeSkipListEntry FAILED.\n");
}

// A level on top with two entries: the first run's and the new run's.
void BuildNewLevel(NTFS_VOLUME_INFO_def* n, MFT_SECTORS_BLOCK_def* psNew) {
  // All three chunks are taken before anything is linked. If one is missing, the others go back
  // and the index stays as it was; lookups still work, they only walk further along the run list.
  MFT_SECTORS_SKIP_ENTRY_def* first = GetFreeSkipListEntryBlock();
  MFT_SECTORS_SKIP_ENTRY_def* second = GetFreeSkipListEntryBlock();
  MFT_SECTORS_SKIP_LEVEL_def* level = first && second ? GetFreeSkipListControlBlock() : nullptr;
  if (!level) {
    if (first) FreeSkipEntry(first);
    if (second) FreeSkipEntry(second);
    return;
  }
  MFT_SECTORS_SKIP_LEVEL_def* top = n->psMFTSkipListTop;
  first->qwKey = n->psMFTSectorsHead->qwLastRecord;
  second->qwKey = psNew->qwLastRecord;
  // What pvDown points at depends on the level: on the bottom level (psDown null) it is a run of
  // the MFT list, on a higher level an entry of the level below. CalcMFTStartSector casts by the
  // same rule.
  first->pvDown = top ? static_cast<void*>(top->psFirst) : n->psMFTSectorsHead;
  second->pvDown = top ? static_cast<void*>(top->psLast) : psNew;
  first->psNext = second;
  level->psFirst = first;
  level->psLast = second;
  level->psDown = top;
  // The count leaves out the first run's entry. The bottom level is built with 1 at run 10 and
  // stands at 2 after run 20, so it reaches the fan-out of ten at run 100.
  level->dwCount = 1;
  n->psMFTSkipListTop = level;
}

// Descends to the bottom level and, on the way back, appends an entry to each
// level whose level below reached a multiple of ten. False when an entry
// could not be had (the insertion stops there).
bool RecursiveInseret(MFT_SECTORS_SKIP_LEVEL_def* psLevel, MFT_SECTORS_BLOCK_def* psNode, DWORD dwNodes) {
  bool add;
  if (psLevel->psDown) {
    if (!RecursiveInseret(psLevel->psDown, psNode, dwNodes)) return false;
    // The level below has just grown, since a false return would have ended the insertion above.
    // Its new count therefore decides whether this level is due as well.
    add = psLevel->psDown->dwCount % NTFS_SKIP_FANOUT == 0;
  } else {
    add = dwNodes % NTFS_SKIP_FANOUT == 0;
  }
  // False also means that this level is not due for an entry yet, and the levels above are then
  // left untouched.
  if (!add) return false;
  MFT_SECTORS_SKIP_ENTRY_def* e = GetFreeSkipListEntryBlock();
  if (!e) {
    EVENT_LOG_TRACE(14, NTFS, "RecursiveInseret: FATAL Error could not allocate single entry for Skiplist.\n");
    return false;
  }
  e->qwKey = psNode->qwLastRecord;
  // The last entry of the level below is the one just appended for the same run, so both carry the
  // same key.
  e->pvDown = psLevel->psDown ? static_cast<void*>(psLevel->psDown->psLast) : psNode;
  psLevel->psLast->psNext = e;
  psLevel->psLast = e;
  ++psLevel->dwCount;
  return true;
}

void InsertToSkipList(NTFS_VOLUME_INFO_def* n, MFT_SECTORS_BLOCK_def* psNode) {
  if (n->dwMFTSectorsCount < NTFS_SKIP_FANOUT) return;
  if (!AllocateMFTSectorsSkipList()) return;
  // No index exists at the tenth run, or when an earlier attempt to build one failed. The new
  // level then spans from the list's head to this run.
  if (!n->psMFTSkipListTop) {
    BuildNewLevel(n, psNode);
    return;
  }
  RecursiveInseret(n->psMFTSkipListTop, psNode, n->dwMFTSectorsCount);
  // The test is for equality, so one level is added at the moment the top fills. At run 100 the
  // bottom level reaches ten and a second level goes on top, with entries for runs 1 and 100.
  if (n->psMFTSkipListTop->dwCount == NTFS_SKIP_FANOUT) BuildNewLevel(n, psNode);
}

// Last record and half state of a run of n sectors after a run of state P
// whose last record was F - 1.
void PlaceRun(MFT_SECTORS_BLOCK_def* b, QWORD F, BYTE P, QWORD n) {
  // A record takes two sectors, and a run may end between them. State 0 starts and ends on whole
  // records, 1 ends with a first half, 2 starts with a second half, 3 does both. After state 1 or
  // 3, the first sector here still belongs to record F - 1.
  const bool secondHalfFirst = P == 1 || P == 3;
  // Say a first run has 5 sectors: it holds records 0 and 1 and the first half of 2, so the last
  // record is 2 and the state 1. A following run of 4 has F = 3: second half of 2, all of 3, first
  // half of 4, giving last record 4 and state 3.
  if (n % 2 == 0) {
    b->qwLastRecord = F + n / 2 - 1;
    b->bHalfState = secondHalfFirst ? 3 : 0;
  } else if (!secondHalfFirst) {
    b->qwLastRecord = F + (n + 1) / 2 - 1;
    b->bHalfState = 1;
  } else {
    // With a single sector this gives F - 1: the run holds only the second half of the previous
    // record and adds no record of its own.
    b->qwLastRecord = F + (n - 1) / 2 - 1;
    b->bHalfState = 2;
  }
}

void InsertOneMFTRun(QWORD qwStart, DWORD dwSectors, NTFS_VOLUME_INFO_def* n) {
  MFT_SECTORS_BLOCK_def* head = n->psMFTSectorsHead;
  // While the list has one run, a run that starts right behind it is merged: a head of 50 sectors
  // at 100 absorbs a run starting at 150. No skip list exists yet, so no key goes stale when the
  // last record changes. The sum must still fit dwSectors.
  if (head && n->dwMFTSectorsCount == 1 && head->dwStartSector + static_cast<QWORD>(head->dwSectors) == qwStart &&
      static_cast<QWORD>(head->dwSectors) + dwSectors <= 0xFFFFFFFFull) {
    head->dwSectors += dwSectors;
    PlaceRun(head, 0, 0, head->dwSectors);
    n->psMFTSectorsAppend = head;
    return;
  }
  if (qwStart > 0xFFFFFFFFull) {
    EVENT_LOG_TRACE(18, NTFS,
                    "InsertEntryToMFTSectorsList: Error could not add entry for sectors list,the start sector is "
                    "bigger then max dword.\n");
    // The flag stops InsertEntryToMFTSectorsList from adding later pieces or runs. A gap in the
    // list would shift the record numbers of everything behind it.
    n->flMFTSectorsFailure = 1;
    return;
  }
  MFT_SECTORS_BLOCK_def* b = GetFreeMFTSectorsBlock();
  if (!b) {
    n->flMFTSectorsFailure = 1;
    return;
  }
  b->dwStartSector = static_cast<DWORD>(qwStart);
  b->dwSectors = dwSectors;
  MFT_SECTORS_BLOCK_def* prev = n->psMFTSectorsTail;
  if (prev) {
    // Record numbers are not stored on their own; they follow from the previous run's last record
    // and half state. Runs must therefore arrive in the order in which they make up the MFT.
    PlaceRun(b, prev->qwLastRecord + 1, prev->bHalfState, dwSectors);
    prev->psNext = b;
  } else {
    PlaceRun(b, 0, 0, dwSectors);
    n->psMFTSectorsHead = b;
  }
  n->psMFTSectorsTail = b;
  n->psMFTSectorsAppend = b;
  ++n->dwMFTSectorsCount;
  if (n->dwMFTSectorsCount % NTFS_SKIP_FANOUT == 0) InsertToSkipList(n, b);
}

}  // namespace

// ---- the MFT run list

int AllocateMFTSectorsSkipList(void) {
  // The lock is held through the whole creation, so two threads that arrive together cannot both
  // create a pool.
  std::lock_guard<std::mutex> hold(g_skipPoolsLock);
  if (g_skipPoolsReady) return 1;
  // A pool that has its hLock was made by an earlier call that failed on the second one; it is
  // kept and not created again.
  if (!msMFTSectorsFreeSkipListControl.hLock &&
      !MEM_S_CreateMEMPool(&msMFTSectorsFreeSkipListControl, sizeof(MFT_SECTORS_SKIP_LEVEL_def), 2, 2,
                           "msMFTSectorsFreeSkipListControl")) {
    EVENT_LOG_TRACE(18, NTFS, "AllocateMFTSectorsSkipListControl: FATAL Error could not allocate MFT Sectors List.\n");
    return 0;
  }
  if (!msMFTSectorsFreeSkipListEntry.hLock &&
      !MEM_S_CreateMEMPool(&msMFTSectorsFreeSkipListEntry, sizeof(MFT_SECTORS_SKIP_ENTRY_def), 5, 5,
                           "msMFTSectorsFreeSkipListEntry")) {
    EVENT_LOG_TRACE(18, NTFS, "AllocateMFTSectorsSkipListEntry: FATAL Error could not allocate MFT Sectors List.\n");
    return 0;
  }
  g_skipPoolsReady = true;
  return 1;
}

void InsertEntryToMFTSectorsList(QWORD qwStartSector, QWORD qwSectors, NTFS_VOLUME_INFO_def* psNTFS) {
  // A run of 2^32 sectors or more goes in as consecutive pieces.
  while (qwSectors && !psNTFS->flMFTSectorsFailure) {
    // The largest piece is even, so a cut leaves the half state as it was before the piece. A run
    // of 0xFFFFFFFF sectors already goes in as two pieces, 0xFFFFFFFE and 1.
    const DWORD piece = qwSectors > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<DWORD>(qwSectors);
    InsertOneMFTRun(qwStartSector, piece, psNTFS);
    qwStartSector += piece;
    qwSectors -= piece;
  }
}

// The index goes before the runs it points to. Each element is unlinked before its chunk is given
// back, so the loops end even when a pool refuses the chunk, and psNext is not read after the
// free.
void FreeSkipListAndMFTSectorList(NTFS_VOLUME_INFO_def* n) {
  while (MFT_SECTORS_SKIP_LEVEL_def* level = n->psMFTSkipListTop) {
    n->psMFTSkipListTop = level->psDown;
    while (MFT_SECTORS_SKIP_ENTRY_def* e = level->psFirst) {
      level->psFirst = e->psNext;
      if (!MEM_S_FreeChunk(&msMFTSectorsFreeSkipListEntry, e))
        EVENT_LOG_TRACE(14, NTFS,
                        "FreeSkipListAndMFTSectorList: Free Chunk List to msMFTSectorsFreeSkipListEntry FAILED.\n");
    }
    if (!MEM_S_FreeChunk(&msMFTSectorsFreeSkipListControl, level))
      EVENT_LOG_TRACE(14, NTFS, "FreeSkipListAndMFTSectorList: Free Chunk to msMFTSectorsFreeSkipListControl FAILED.\n");
  }
  while (MFT_SECTORS_BLOCK_def* b = n->psMFTSectorsHead) {
    n->psMFTSectorsHead = b->psNext;
    if (!MEM_S_FreeChunk(&msMFTSectorsFreeList, b))
      EVENT_LOG_TRACE(14, NTFS, "FreeSkipListAndMFTSectorList: Free Chunk List to msMFTSectorsFreeList FAILED.\n");
  }
  n->psMFTSectorsTail = nullptr;
  n->psMFTSectorsAppend = nullptr;
  n->flMFTSectorsFailure = 0;
}

// Finds the sector of record R by descending the skip list and then walking the runs. With runs of
// 5 sectors at 1000 and 4 at 5000, record 2 gives 1004 and 5000 as its second half, and record 3
// gives 5001. *pqwSecond stays 0 when both sectors lie together.
QWORD CalcMFTStartSector(NTFS_VOLUME_INFO_def* n, QWORD R, QWORD* pqwSecond) {
  LARGE_INTEGER watch;
  StartTime(&watch);
  if (pqwSecond) *pqwSecond = 0;
  MFT_SECTORS_BLOCK_def* node = n->psMFTSectorsHead;
  // Each level moves right while the next key, a run's last record, is still below R. The descent
  // ends on the head or on a run that lies wholly before R, never past the run that holds it.
  if (MFT_SECTORS_SKIP_LEVEL_def* level = n->psMFTSkipListTop) {
    MFT_SECTORS_SKIP_ENTRY_def* e = level->psFirst;
    for (;;) {
      while (e->psNext && e->psNext->qwKey < R) e = e->psNext;
      if (!level->psDown) break;
      e = static_cast<MFT_SECTORS_SKIP_ENTRY_def*>(e->pvDown);
      level = level->psDown;
    }
    node = static_cast<MFT_SECTORS_BLOCK_def*>(e->pvDown);
  }
  // F is the first record that starts in the current run. Zero is right for the head; a later run
  // reached through the index has a last record below R, so the loop sets F from it before F is
  // used.
  QWORD F = 0;
  QWORD sector = NTFS_NOT_FOUND_SECTOR;
  for (; node; node = node->psNext) {
    if (R > node->qwLastRecord) {
      F = node->qwLastRecord + 1;
      continue;
    }
    // In states 2 and 3 the run's first sector completes the previous record, so its own records
    // begin one sector later.
    sector = node->dwStartSector + (R - F) * 2 + (node->bHalfState >= 2 ? 1 : 0);
    if (R == node->qwLastRecord && (node->bHalfState == 1 || node->bHalfState == 3) && node->psNext && pqwSecond)
      *pqwSecond = node->psNext->dwStartSector;
    break;
  }
  n->qwLocateMilliseconds += EndTime(&watch);
  if (sector == NTFS_NOT_FOUND_SECTOR) {
    EVENT_LOG_TRACE(16, NTFS, "CalcMFTStartSector: FATAL Error could not find MFT Record Index is 0x%llx, %llu\n",
                    static_cast<unsigned long long>(R), static_cast<unsigned long long>(R));
    PrintToTrace("****************************************************************\n");
    PrintToTrace("**  CalcMFTStartSector: FATAL Error could not find MFT Record Index  **\n");
    PrintToTrace("**  (0x%llx) \t\t                **\n", static_cast<unsigned long long>(R));
    PrintToTrace("NTFS catalog error\n");
  }
  return sector;
}

// ---- data runs

int BuildSectorsList(const BYTE* pbRunList, DWORD dwLength, int iSectorsPerCluster, FS_SECTORS_LIST_def* psList,
                     FS_SECTORS_BLOCK_def** ppsAppend, NTFS_VOLUME_INFO_def* psMFTOwner, DWORD flSwap) {
  if (iSectorsPerCluster <= 0) return 0;
  const QWORD spc = static_cast<QWORD>(iSectorsPerCluster);
  // Each run's offset is a signed distance from the previous run's start, and this is the running
  // sum. Unswapped, with 8 sectors per cluster, bytes 21 10 00 01 give 16 clusters at 256 (sector
  // 2048), and 11 08 F0 then gives 8 clusters at 240 (sector 1920).
  long long cluster = 0;
  DWORD at = 0;
  // A zero header byte ends the list, and so does the end of the buffer; both count as success.
  while (at < dwLength && pbRunList[at] != 0) {
    const DWORD lw = pbRunList[at] & 0x0F;
    const DWORD ow = pbRunList[at] >> 4;
    if (lw > 8) {
      EVENT_LOG_TRACE(16, NTFS, "BuildSectorsList: run length field of %u bytes refused.\n", lw);
      return 0;
    }
    // NTFS writes a sparse run with no offset field. Such a run is refused here, and the rest of
    // the list with it.
    if (ow < 1 || ow > 8) {
      EVENT_LOG_TRACE(16, NTFS, "BuildSectorsList: Invalid sectors nibble length.\n");
      return 0;
    }
    // at is below dwLength here, so the subtraction cannot wrap.
    if (1 + lw + ow > dwLength - at) {
      EVENT_LOG_TRACE(16, NTFS, "BuildSectorsList: run at byte %u runs past the run list (%u bytes).\n", at,
                      dwLength);
      return 0;
    }
    const BYTE* p = pbRunList + at + 1;
    QWORD clusters = 0;
    for (DWORD i = 0; i < lw; ++i) clusters |= static_cast<QWORD>(p[flSwap ? lw - 1 - i : i]) << (8 * i);
    QWORD raw = 0;
    for (DWORD i = 0; i < ow; ++i) raw |= static_cast<QWORD>(p[lw + (flSwap ? ow - 1 - i : i)]) << (8 * i);
    // The offset is sign-extended from its top bit: the single byte F0 becomes -16. An eight-byte
    // offset is already full width, and a shift by 64 would be undefined.
    if (ow < 8 && (raw >> (8 * ow - 1)) & 1) raw |= ~0ull << (8 * ow);
    const long long delta = static_cast<long long>(raw);
    at += 1 + lw + ow;
    // A one-byte offset of 0 after the first run would start a run where the
    // previous one starts: it is passed over. The first run may start at
    // cluster 0 (the boot file's does).
    const bool first = at == 1 + lw + ow;
    if (ow == 1 && raw == 0 && !first) continue;
    if (__builtin_add_overflow(cluster, delta, &cluster) || cluster < 0) {
      EVENT_LOG_TRACE(16, NTFS, "BuildSectorsList: run before the volume's first cluster refused.\n");
      return 0;
    }
    QWORD start = 0, sectors = 0;
    if (__builtin_mul_overflow(static_cast<QWORD>(cluster), spc, &start) || start > 0xFFFFFFFFull ||
        __builtin_mul_overflow(clusters, spc, &sectors)) {
      EVENT_LOG_TRACE(16, NTFS, "BuildSectorsList: run at cluster 0x%llx beyond sector 0xFFFFFFFF refused.\n",
                      static_cast<unsigned long long>(cluster));
      return 0;
    }
    // Runs go in as they are decoded, so a return of 0 can leave the earlier ones in the list. For
    // the MFT itself, a failed insertion shows only in flMFTSectorsFailure, not in the return
    // value.
    if (psMFTOwner) {
      InsertEntryToMFTSectorsList(start, sectors, psMFTOwner);
    } else {
      InsertEntryToSectorsList(start, sectors, psList, ppsAppend);
    }
  }
  return 1;
}

// ---- fix-ups

namespace {

// NTFS replaces the last word of each sector with a sequence number and keeps the original words
// in an array behind that number. This checks every covered sector and puts its word back. A
// two-sector record has a count of 3: the number and two saved words.
int ExchSequence(BYTE* pbRecord, DWORD dwSectors, DWORD flSwap, DWORD dwArrayOffset, const char* pszName) {
  const DWORD count = NtfsGet16(pbRecord + 6, flSwap);
  if (count == 0 || count - 1 > dwSectors) {
    EVENT_LOG_TRACE(16, NTFS, "%s: mismatch between block length (%u) and update sequence array size(%u).\n",
                    pszName, dwSectors, count);
    return 0;
  }
  // The array itself must lie inside the first sector, before its end word.
  if (dwArrayOffset + 2ull * count > NTFS_SECTOR_SIZE - 2) {
    EVENT_LOG_TRACE(16, NTFS, "%s: update sequence array at 0x%x of %u words outside its sector.\n", pszName,
                    dwArrayOffset, count);
    return 0;
  }
  const BYTE* seq = pbRecord + dwArrayOffset;
  for (DWORD i = 0; i + 1 < count; ++i) {
    BYTE* end = pbRecord + NTFS_SECTOR_SIZE * i + NTFS_SECTOR_SIZE - 2;
    // A differing word means the sector was not written together with the rest. Sectors before it
    // are already restored, so after a 0 the buffer must not be used. Nor may a buffer go through
    // twice, because its restored words would then be compared with the number.
    if (end[0] != seq[0] || end[1] != seq[1]) {
      EVENT_LOG_TRACE(16, NTFS, "%s: mismatch between Update Sequence (0x%x) and Sequence at the end of block (0x%x).\n",
                      pszName, static_cast<unsigned>(seq[0] | seq[1] << 8), static_cast<unsigned>(end[0]));
      return 0;
    }
    // Both bytes are copied as they stand on disk, so the byte order does not matter here.
    end[0] = seq[2 * (i + 1)];
    end[1] = seq[2 * (i + 1) + 1];
  }
  return 1;
}

}  // namespace

int ExchFILESequenceNo(BYTE* pbRecord, DWORD dwSectors, DWORD flSwap) {
  return ExchSequence(pbRecord, dwSectors, flSwap, NtfsGet16(pbRecord + 4, flSwap), "ExchFILESequenceNo");
}

int ExchINDXSequenceNo(BYTE* pbRecord, DWORD dwSectors, DWORD flSwap) {
  // The array's place is fixed for index blocks, whereas a FILE record gives it in the word at
  // offset 4.
  return ExchSequence(pbRecord, dwSectors, flSwap, 0x28, "ExchINDXSequenceNo");
}

// ---- attributes

int IsLegalAttributeType(DWORD t) {
  // WalkAttributes uses this to notice that a length has led it to something other than an
  // attribute: 0x80 passes, 0x85 and 0xF0 do not.
  return (t >= 0x10 && t <= 0x100 && t % 0x10 == 0 && t != 0xF0) || t == NTFS_FA_END ? 1 : 0;
}

namespace {

// Steps from attribute to attribute by their length fields. When nothing matches, the result is
// the end marker's address, not null; null means the chain is broken. Callers have to check the
// type of what they get.
BYTE* WalkAttributes(BYTE* pbRecord, DWORD dwType, bool flById, WORD wId, DWORD flSwap) {
  DWORD at = NtfsGet16(pbRecord + 20, flSwap);
  for (;;) {
    if (at + 4 > NTFS_MFT_RECORD_SIZE) return nullptr;
    const DWORD type = NtfsGet32(pbRecord + at, flSwap);
    if (type == NTFS_FA_END) return pbRecord + at;
    // Sixteen bytes cover the length at offset 4 and the id at offset 14, which are read next.
    if (at + 16 > NTFS_MFT_RECORD_SIZE) return nullptr;
    if (type == dwType && (!flById || NtfsGet16(pbRecord + at + 14, flSwap) == wId)) return pbRecord + at;
    const DWORD length = NtfsGet32(pbRecord + at + 4, flSwap);
    // A length of zero would keep the walk on the same attribute forever.
    if (length == 0 || length > 1023 || at + length > NTFS_MFT_RECORD_SIZE) return nullptr;
    at += length;
    if (at + 4 > NTFS_MFT_RECORD_SIZE || !IsLegalAttributeType(NtfsGet32(pbRecord + at, flSwap))) return nullptr;
  }
}

}  // namespace

BYTE* FindFileAttr(BYTE* pbRecord, DWORD dwType, DWORD flSwap) {
  return WalkAttributes(pbRecord, dwType, false, 0, flSwap);
}

BYTE* FindFileAttrByAttrTypeAndId(BYTE* pbRecord, DWORD dwType, WORD wId, DWORD flSwap) {
  return WalkAttributes(pbRecord, dwType, true, wId, flSwap);
}

// Returns 1 for a match, unlike strcmp. It does not stop at a terminating zero, so the caller's
// iCount must stay within both strings. A count of 0 matches.
int FileNameCompare(const char* pszA, const char* pszB, int iCount) {
  for (int i = 0; i < iCount; ++i)
    if (ml_toupper(static_cast<unsigned char>(pszA[i])) != ml_toupper(static_cast<unsigned char>(pszB[i]))) return 0;
  return 1;
}

// Checks one attribute header against the record's bounds and fills a view whose pointers lead
// into the record, so the view lasts only as long as that buffer's content. After false, v may be
// partly filled.
bool NtfsAttrView(const BYTE* pbRecord, const BYTE* pbAttr, DWORD flSwap, NTFS_ATTR_VIEW_def* v) {
  if (pbAttr < pbRecord) return false;
  const size_t at = static_cast<size_t>(pbAttr - pbRecord);
  if (at + 24 > NTFS_MFT_RECORD_SIZE) return false;
  memset(v, 0, sizeof *v);
  v->dwType = NtfsGet32(pbAttr, flSwap);
  v->dwLength = NtfsGet32(pbAttr + 4, flSwap);
  if (v->dwLength < 24 || v->dwLength > 1023 || at + v->dwLength > NTFS_MFT_RECORD_SIZE) return false;
  v->bNonResident = pbAttr[8];
  v->bNameLength = pbAttr[9];
  const DWORD nameOffset = NtfsGet16(pbAttr + 10, flSwap);
  // pbName is set even for an attribute without a name, where its offset is not checked; readers
  // must go by bNameLength.
  if (v->bNameLength && nameOffset + 2u * v->bNameLength > v->dwLength) return false;
  v->pbName = pbAttr + nameOffset;
  v->wId = NtfsGet16(pbAttr + 14, flSwap);
  if (!v->bNonResident) {
    v->dwValueLength = NtfsGet32(pbAttr + 16, flSwap);
    const DWORD valueOffset = NtfsGet16(pbAttr + 20, flSwap);
    // The offset is checked first so that the subtraction cannot wrap; adding a large value length
    // to the offset could.
    if (valueOffset > v->dwLength || v->dwValueLength > v->dwLength - valueOffset) return false;
    v->pbValue = pbAttr + valueOffset;
    return true;
  }
  if (v->dwLength < 64) return false;
  v->qwFirstVCN = NtfsGet64(pbAttr + 16, flSwap);
  v->qwLastVCN = NtfsGet64(pbAttr + 24, flSwap);
  const DWORD runsOffset = NtfsGet16(pbAttr + 32, flSwap);
  if (runsOffset > v->dwLength) return false;
  v->pbRuns = pbAttr + runsOffset;
  // This length runs to the end of the attribute, including any padding; BuildSectorsList stops
  // earlier at the zero byte.
  v->dwRunsLength = v->dwLength - runsOffset;
  v->qwDataSize = NtfsGet64(pbAttr + 48, flSwap);
  return true;
}

bool NtfsFileNameIs(const NTFS_ATTR_VIEW_def& v, const char* pszName, DWORD flSwap) {
  // The fixed part of a $FILE_NAME value is 66 bytes: the length in UTF-16 units is at 64, the
  // name space at 65, and the name follows.
  if (v.bNonResident || v.dwValueLength < 66) return false;
  const DWORD units = v.pbValue[64];
  if (66 + 2 * units > v.dwValueLength || units != strlen(pszName)) return false;
  for (DWORD i = 0; i < units; ++i) {
    const WORD c = NtfsGet16(v.pbValue + 66 + 2 * i, flSwap);
    // Only ASCII names can match, compared without regard to case; any other unit is turned down
    // before it reaches ml_tolower.
    if (c > 0x7F || ml_tolower(c) != ml_tolower(static_cast<unsigned char>(pszName[i]))) return false;
  }
  return true;
}

void NtfsUtf16ToUtf8(const BYTE* pbText, DWORD dwUnits, DWORD flSwap, char* pszOut, size_t dwSize) {
  size_t o = 0;
  for (DWORD i = 0; i < dwUnits; ++i) {
    DWORD c = NtfsGet16(pbText + 2 * i, flSwap);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < dwUnits) {
      const DWORD low = NtfsGet16(pbText + 2 * (i + 1), flSwap);
      if (low >= 0xDC00 && low < 0xE000) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and the second unit is skipped.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    // Half of a surrogate pair on its own has no UTF-8 form, so it becomes the replacement
    // character.
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;
    char b[4];
    size_t n;
    if (c < 0x80) {
      b[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      b[0] = static_cast<char>(0xC0 | c >> 6);
      b[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | c >> 12);
      b[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | c >> 18);
      b[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
      b[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
      b[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    // A character goes in whole or not at all, with one byte kept for the terminator, so a cut
    // text is still valid UTF-8. With a size of 0 nothing is written.
    if (o + n + 1 > dwSize) break;
    memcpy(pszOut + o, b, n);
    o += n;
  }
  if (dwSize) pszOut[o] = 0;
}

// ---- reading records

DWORD NtfsReadSectors(FS_VOLUME_INFO_def* psVolume, QWORD qwSector, QWORD qwCount, void* pBuffer) {
  return FS_IO_S_ReadLogicalBlock(qwSector, qwCount, pBuffer, psVolume, nullptr, nullptr);
}

int NtfsReadRecordAt(FS_VOLUME_INFO_def* psVolume, QWORD qwFirst, QWORD qwSecond, BYTE* pbRecord) {
  // A second sector of 0 means that the record lies in one piece. Otherwise its halves come from
  // two runs and are joined in the buffer.
  if (qwSecond)
    return NtfsReadSectors(psVolume, qwFirst, 1, pbRecord) == 0 &&
                   NtfsReadSectors(psVolume, qwSecond, 1, pbRecord + NTFS_SECTOR_SIZE) == 0
               ? 1
               : 0;
  return NtfsReadSectors(psVolume, qwFirst, NTFS_MFT_RECORD_SECTORS, pbRecord) == 0 ? 1 : 0;
}

int NTFSReadMFTRecord(FS_VOLUME_INFO_def* psVolume, QWORD qwRecord, BYTE* pbRecord) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(psVolume);
  if (!n) return 0;
  QWORD second = 0;
  // The low 48 bits of a file reference are the record number; the upper 16 hold a sequence
  // number, which is not compared here.
  const QWORD first = CalcMFTStartSector(n, qwRecord & 0xFFFFFFFFFFFFull, &second);
  if (first == NTFS_NOT_FOUND_SECTOR || !NtfsReadRecordAt(psVolume, first, second, pbRecord)) return 0;
  if (!NtfsIsFileRecord(pbRecord)) return 0;
  return ExchFILESequenceNo(pbRecord, NTFS_MFT_RECORD_SECTORS, psVolume->flBigEndian);
}
