// The changes forest of an NTFS snapshot (NtfsChanges.h).
#include "filesystems/NtfsChanges.h"

#include "catalog/CatalogInfo.h"
#include "catalog/Isorg.h"
#include "datamover/FSI.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsScan.h"
#include "filesystems/NtfsSecurity.h"
#include "foundation/EventLog.h"
#include "foundation/SkipList.h"
#include "volumes/FS.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr QWORD kNoSector = ~0ull;
constexpr QWORD kFirstScannedRecord = 5;
constexpr QWORD kFirstUserRecord = 16;

QWORD End(const NTFS_RANGE_def& r) { return r.qwStartSector + r.dwSectors; }

// The searched range of a look-up rides in the context.
int RangeCompare(DWORD dwNodeKeyLow, DWORD dwNodeKeyHigh, void* pNodeData, DWORD dwKeyLow, DWORD dwKeyHigh,
                 void* pContext) {
  const QWORD a = static_cast<QWORD>(dwNodeKeyHigh) << 32 | dwNodeKeyLow;
  const QWORD b = static_cast<QWORD>(dwKeyHigh) << 32 | dwKeyLow;
  const auto* A = static_cast<const NTFS_RANGE_def*>(pNodeData);
  const auto* B = static_cast<const NTFS_RANGE_def*>(pContext);
  if (a + A->dwSectors <= b) return SKIP_LIST_BELOW;
  if (a < b + B->dwSectors) return SKIP_LIST_EQUAL;
  return SKIP_LIST_ABOVE;
}

const NTFS_RANGE_def* FirstOverlap(SKIP_LIST_def* index, const NTFS_RANGE_def& c) {
  void* data = nullptr;
  NTFS_RANGE_def searched = c;
  if (SKIP_LIST_S_FindRange(index, static_cast<DWORD>(c.qwStartSector), static_cast<DWORD>(c.qwStartSector >> 32),
                            &searched, &data) != SKIP_LIST_OK)
    return nullptr;
  return static_cast<const NTFS_RANGE_def*>(data);
}

void FreeTree(FS_FILE_INFO_ENTRY_def* f) {
  RemoveBranch(f);
  FreeFileInfoEntry(f);
}

// $FILE_NAME attributes of the record just parsed outside the DOS namespace.
int LinkNames(FS_VOLUME_INFO_def* v) {
  int names = 0;
  NTFS_ATTR_VIEW_def a;
  for (int i = 0; NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a); ++i)
    if (!a.bNonResident && a.dwValueLength >= 66 && a.pbValue[65] != 2) ++names;
  return names;
}

// A re-read file with several links stands in the catalog once per link but
// enters the forest once: it takes the parent and name of the object the
// inode index names, so that the merge updates that object in place. False
// when that object's size or times differ: the other links' objects would
// keep stale ones, so the forest fails and a full catalog is built.
bool TakeLinkedObject(FS_FILE_INFO_ENTRY_def* fd, CatalogInfo* cat) {
  DWORD oid = CATALOG_NONE, parentOid = CATALOG_NONE;
  QWORD parentInode = ~0ull;
  if (!cat || !cat->flOpen ||
      !CATALOG_S_GetObjectIDfromInode(cat, fd->qwFileRefIndex, &oid, &parentOid, &parentInode))
    return true;  // a new file: nothing to keep in step with
  FS_FILE_INFO_ENTRY_def* known = CATALOG_ReadFile(cat, oid);
  if (!known) return true;
  const bool same = known->qwFileRealSize == fd->qwFileRealSize && known->sdwCreated == fd->sdwCreated &&
                    known->sdwLastChanged == fd->sdwLastChanged;
  if (same) {
    memcpy(fd->abName, known->abName, sizeof fd->abName);
    fd->qwParentRefIndex = parentInode;
  } else {
    EVENT_LOG_TRACE(14, NTFS,
                    "NTFSScanInodesInRange: hard-linked record %llu changed, the changes can't be merged\n",
                    static_cast<unsigned long long>(fd->qwFileRefIndex));
  }
  FreeFileInfoEntry(known);
  return same;
}

}  // namespace

void NTFSFreeRecord(void* pvRange) {
  if (pvRange && !MEM_S_FreeChunk(&msNTFSRange, pvRange))
    EVENT_LOG_TRACE(14, NTFS, "NTFSFreeRecord: Free Chunk to msNTFSRange FAILED.\n");
}

SKIP_LIST_def* NTFSCreateInodesRangesIndex(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n) return nullptr;
  SKIP_LIST_def* index = SKIP_LIST_S_InitList(NTFS_RANGES_INDEX_MAX_LEVEL, nullptr, NTFSFreeRecord, nullptr,
                                              RangeCompare, sizeof(NTFS_RANGE_def));
  if (!index) {
    EVENT_LOG_TRACE(18, FS, "NTFSCreateInodesRangesIndex: Can't allocate psInodesIndex \n");
    return nullptr;
  }
  QWORD first = 0;
  DWORD half = 0;
  for (const MFT_SECTORS_BLOCK_def* b = n->psMFTSectorsHead; b; b = b->psNext) {
    if (b->dwSectors == 0) continue;
    auto* r = static_cast<NTFS_RANGE_def*>(MEM_S_GetChunk(&msNTFSRange));
    if (!r) {
      SKIP_LIST_S_FreeList(index);
      return nullptr;
    }
    r->qwStartSector = b->dwStartSector;
    r->dwSectors = b->dwSectors;
    r->qwFirstRecord = first;
    r->flBeginsWithHalf = half;
    EVENT_LOG_TRACE(6, NTFS, "NTFSCreateInodesRangesIndex:(VOl signature 0x%x) range start %d sector len %d.\n",
                    v->dwVolumeSignature, static_cast<int>(b->dwStartSector), static_cast<int>(b->dwSectors));
    const int inserted =
        SKIP_LIST_S_Insert(index, static_cast<DWORD>(r->qwStartSector), static_cast<DWORD>(r->qwStartSector >> 32), r);
    if (inserted == SKIP_LIST_ALREADY_EXISTS) {
      EVENT_LOG_TRACE(18, NTFS, "NTFSCreateInodesRangesIndex: duplicate range ???.\n");
      if (!MEM_S_FreeChunk(&msNTFSRange, r))
        EVENT_LOG_TRACE(14, NTFS, "NTFSCreateInodesRangesIndex: Free Chunk to msNTFSRange FAILED.\n");
    } else if (inserted != SKIP_LIST_OK) {
      MEM_S_FreeChunk(&msNTFSRange, r);
      SKIP_LIST_S_FreeList(index);
      return nullptr;
    }
    // The run's last record: with a leading half, the half is record F and
    // every further two sectors one more record.
    const QWORD last = half ? first + b->dwSectors / 2 : first + (b->dwSectors - 1) / 2;
    const bool endsMidRecord = half ? b->dwSectors % 2 == 0 : b->dwSectors % 2 == 1;
    if (endsMidRecord) {
      first = last;
      half = 1;
    } else {
      first = last + 1;
      half = 0;
    }
  }
  return index;
}

int NTFSIsIndexInUse(FS_VOLUME_INFO_def* v, QWORD qwRecord) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n || !n->psMFTBitMap) return 0;
  const QWORD byte = qwRecord / 8;
  if (byte >= n->qwMFTBitMapBytes) return 0;
  const NTFS_MFT_BITMAP_CHUNK_def* c = n->psMFTBitMap;
  for (QWORD k = byte / NTFS_MFT_BITMAP_CHUNK_BYTES; k && c; --k) c = c->psNext;
  if (!c) return 0;
  return (c->abBits[byte % NTFS_MFT_BITMAP_CHUNK_BYTES] >> (qwRecord % 8)) & 1;
}

int NTFS_ValidateVolumeInfo(FS_VOLUME_INFO_def* v) {
  const NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  return n && n->psScanINDXBuffer ? 1 : 0;
}

int NTFSScanInodesInRange(FS_VOLUME_INFO_def* v, ISORG_FOREST_def* forest, const NTFS_RANGE_def* c,
                          const NTFS_RANGE_def* m, CatalogInfo* cat) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n || !forest || !c || !m) return 0;
  const QWORD h = m->flBeginsWithHalf ? 1 : 0;
  const QWORD overlapEnd = End(*c) < End(*m) ? End(*c) : End(*m);
  QWORD record = 0;
  QWORD sectors = 0;  // from the first record's first sector
  if (c->qwStartSector > m->qwStartSector) {
    if (overlapEnd <= c->qwStartSector) return 1;
    const QWORD d = c->qwStartSector - (m->qwStartSector + h);
    record = m->qwFirstRecord + h + d / 2;
    sectors = overlapEnd - c->qwStartSector + (d % 2);
  } else {
    if (overlapEnd <= m->qwStartSector) return 1;
    record = m->qwFirstRecord;
    sectors = overlapEnd - m->qwStartSector + h;
  }
  const QWORD firstRecord = record;
  QWORD used = 0;
  if (record < kFirstScannedRecord) {
    used += 2 * (kFirstScannedRecord - record);
    record = kFirstScannedRecord;
  }
  while (used < sectors) {
    FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
    if (!fd) {
      EVENT_LOG_TRACE(18, NTFS, "NTFSScanInodesInRange: FATAL Error could not allocate FreeFileInfoEntry.\n");
      if (cat) cat->iFailureMark = 1;
      return 0;
    }
    const QWORD current = record;
    fd->psVolume = v;
    fd->qwFileRefIndex = current;
    fd->dwCRC = v->dwVolumeSignature ? v->dwVolumeSignature : ~0u;
    if (current == kFirstScannedRecord) {
      record = kFirstUserRecord;
      used += 2 * (kFirstUserRecord - kFirstScannedRecord);
    } else {
      ++record;
      used += 2;
    }
    bool linked = false;
    if (NTFSIsIndexInUse(v, current)) {
      const int parsed = ReadParseMFT(v, fd, 0, 0, nullptr, cat);
      fd->flParsedWhole = parsed == NTFS_PARSE_OK ? 1 : 0;
      linked = parsed == NTFS_PARSE_OK && !(fd->wFlags & FS_FD_DIRECTORY) && LinkNames(v) > 1;
      NTFSFreeScanChunks(n);
      if (linked && !TakeLinkedObject(fd, cat)) {
        FreeTree(fd);
        return 0;
      }
      if (parsed == NTFS_PARSE_NOT_IN_USE) {
        fd->dwCatalogState = NTFS_CATALOG_STATE_NOT_LIVE;
      } else if (parsed != NTFS_PARSE_OK) {
        // An extension record or one that can't be read.
        FreeTree(fd);
        continue;
      }
    } else {
      fd->dwCatalogState = NTFS_CATALOG_STATE_NOT_LIVE;
    }
    if (ISORG_S_ReachedMaxFDCount(forest)) {
      EVENT_LOG_TRACE(18, NTFS, "NTFSScanInodesInRange: FATAL Error maximum FD number reached.\n");
      if (cat) cat->iFailureMark = 2;
      FreeTree(fd);
      return 0;
    }
    if (!(linked ? ISORG_S_InsertLinkedFD(forest, fd) : ISORG_S_InsertFD(forest, fd))) {
      FreeTree(fd);
      // The overlap's first record came already through the previous one.
      if (current == firstRecord) continue;
      return 1;
    }
  }
  return 1;
}

int NTFSScanChangedRange(FS_VOLUME_INFO_def* v, ISORG_FOREST_def* forest, SKIP_LIST_def* index, QWORD qwStart,
                         DWORD dwSectors, CatalogInfo* cat) {
  NTFS_RANGE_def c{};
  c.qwStartSector = qwStart;
  c.dwSectors = dwSectors;
  const NTFS_RANGE_def* m = FirstOverlap(index, c);
  while (m) {
    if (!NTFSScanInodesInRange(v, forest, &c, m, cat)) {
      EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: Could not NTFSScanInodesInRange.\n");
      return 0;
    }
    if (End(c) <= End(*m)) break;
    const QWORD from = End(*m);
    c.dwSectors = static_cast<DWORD>(End(c) - from);
    c.qwStartSector = from;
    m = FirstOverlap(index, c);
  }
  return 1;
}

namespace {

// Whether sectors [qwStart, qwEnd) meet a run.
bool Meets(const std::vector<NTFS_SECTOR_RUN_def>& runs, QWORD qwStart, QWORD qwEnd) {
  // The runs lie apart in order, so their ends are ordered too.
  auto at = std::upper_bound(runs.begin(), runs.end(), qwStart,
                             [](QWORD s, const NTFS_SECTOR_RUN_def& r) { return s < r.qwEnd; });
  return at != runs.end() && at->qwStart < qwEnd;
}

// Whether a cluster of a non-resident attribute's runs lies in a changed
// run; true also when its run list can't be decoded.
bool RunsMeet(FS_VOLUME_INFO_def* v, const NTFS_ATTR_VIEW_def& a, const std::vector<NTFS_SECTOR_RUN_def>& runs) {
  FS_SECTORS_LIST_def list{};
  FS_SECTORS_BLOCK_def* tail = nullptr;
  bool meets = !BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &list, &tail, nullptr,
                                 v->flBigEndian);
  for (const FS_SECTORS_BLOCK_def* b = list.psFirst; b && !meets; b = b->psNext)
    for (int i = 0; i < b->bCount && i < 2 && !meets; ++i) {
      const QWORD start = b->asExtents[i].dwStart;
      meets = Meets(runs, start, start + b->asExtents[i].dwLength);
    }
  FreeSectorsBlock(&list);
  return meets;
}

}  // namespace

int NTFSChangedSectorRuns(FS_VOLUME_INFO_def* v, std::vector<NTFS_SECTOR_RUN_def>* runs, size_t dwMaxRuns) {
  if (!runs) return 0;
  runs->clear();
  if (!v || !v->psVolumeMap) return 0;
  QWORD position = kNoSector;
  for (;;) {
    QWORD start = kNoSector;
    DWORD length = 0;
    if (!FSI_S_GetNextLogicalSectorRange(v->psVolumeMap, position, &start, &length)) break;
    if (start == kNoSector || length == 0) return 1;
    // A map that does not move forward would never end.
    if (position != kNoSector && start <= position) break;
    position = start + length - 1;
    if (!runs->empty() && runs->back().qwEnd == start) {
      runs->back().qwEnd = start + length;  // a long run goes on
      continue;
    }
    if (runs->size() >= dwMaxRuns) break;
    runs->push_back({start, start + length});
  }
  runs->clear();
  return 0;
}

int NTFSListingMayHaveChanged(FS_VOLUME_INFO_def* v, QWORD qwRecord, const std::vector<NTFS_SECTOR_RUN_def>& runs) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n) return 1;
  const DWORD sw = v->flBigEndian;
  QWORD second = 0;
  const QWORD first = CalcMFTStartSector(n, qwRecord & 0xFFFFFFFFFFFFull, &second);
  if (first == 0 || first == NTFS_NOT_FOUND_SECTOR) return 1;
  if (second ? Meets(runs, first, first + 1) || Meets(runs, second, second + 1)
             : Meets(runs, first, first + NTFS_MFT_RECORD_SECTORS))
    return 1;
  BYTE r[NTFS_MFT_RECORD_SIZE];
  if (!NtfsReadRecordAt(v, first, second, r) || !NtfsIsFileRecord(r) ||
      !ExchFILESequenceNo(r, NTFS_MFT_RECORD_SECTORS, sw))
    return 1;
  // An in-use directory's base record.
  if ((NtfsGet16(r + 22, sw) & 3) != 3 || NtfsGet64(r + 32, sw) != 0) return 1;
  for (DWORD at = NtfsGet16(r + 20, sw);;) {
    if (at + 4 > NTFS_MFT_RECORD_SIZE) return 1;
    if (NtfsGet32(r + at, sw) == NTFS_FA_END) return 0;
    NTFS_ATTR_VIEW_def a;
    if (!NtfsAttrView(r, r + at, sw, &a)) return 1;
    // Attributes in other records: their records are not looked at.
    if (a.dwType == NTFS_FA_ATTRIBUTE_LIST) return 1;
    if ((a.dwType == NTFS_FA_INDEX_ALLOCATION || a.dwType == NTFS_FA_BITMAP) && a.bNonResident &&
        NtfsAttrNameIs(a, "$I30", sw) && RunsMeet(v, a, runs))
      return 1;
    at += a.dwLength;
  }
}

namespace {

// Step 5: the security file's descriptor, its look-up file and its place in
// the forest. False when no descriptor could be had.
bool AddSecurityFile(FS_VOLUME_INFO_def* v, ISORG_FOREST_def* forest, CatalogInfo* cat) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  FS_FILE_INFO_ENTRY_def* sec = GetFreeFileInfoEntry();
  if (!sec) {
    EVENT_LOG_TRACE(18, NTFS,
                    "NTFSCreateChangesForest: FATAL Error could not allocate FreeFileInfoEntry for Security File "
                    "Descriptor.\n");
    if (cat) cat->iFailureMark = 1;
    return false;
  }
  sec->psVolume = v;
  sec->qwFileRefIndex = NTFS_SECURE_RECORD;
  sec->dwCRC = v->dwVolumeSignature ? v->dwVolumeSignature : ~0u;
  sec->wAttributes |= 0x04;
  sec->psNextFile = nullptr;
  v->psSecurityFile = sec;
  FS_FILE_INFO_ENTRY_def* root = v->psRootDirectory;
  const bool borrowedRoot = root == nullptr;
  FS_FILE_INFO_ENTRY_def* savedNext = nullptr;
  if (borrowedRoot) {
    v->psRootDirectory = sec;
  } else {
    // A root of the volume keeps its own file chain once the look-up is built.
    savedNext = root->psNextFile;
    root->psNextFile = sec;
  }
  sec->flParsedWhole = ReadParseMFT(v, sec, 1, 1, nullptr, cat) == NTFS_PARSE_OK ? 1 : 0;
  NTFSFreeScanChunks(n);
  NTFS_ACLBuildSecurityLUT(cat, v);
  if (borrowedRoot) {
    v->psRootDirectory = nullptr;
    sec->psNextFile = nullptr;
  } else {
    root->psNextFile = savedNext;
  }
  // The forest owns the descriptor from now on and frees it with itself: the
  // volume keeps no pointer to it.
  v->psSecurityFile = nullptr;
  sec->psParent = nullptr;
  if (!ISORG_S_InsertFD(forest, sec)) {
    EVENT_LOG_TRACE(14, NTFS, "NTFSCreateChangesForest: ISORG_S_InsertFD for Security File Descriptor FAILED.\n");
    FreeTree(sec);
  }
  return true;
}

}  // namespace

int NTFSCreateChangesForest(DWORD dwJobID, ISORG_FOREST_def* forest, CatalogInfo* cat) {
  if (!forest) return 0;
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(dwJobID);
  if (!v) return 0;
  bool ownResources = false;
  if (!NTFS_ValidateVolumeInfo(v)) {
    // The volume's scan resources went with an earlier scan: they are taken
    // again, with the MFT's run list, for this call only.
    NTFS_VOLUME_INFO_def* n = NtfsOf(v);
    if (n) {
      FreeSkipListAndMFTSectorList(n);
      if (NTFSAllocateResourcesForScan(v)) {
        ownResources = true;
        if (!GetMetaFilesInfo(v)) {
          EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: can not read $MFT of job [%d]\n",
                          static_cast<int>(dwJobID));
          NTFSFreeAllocatedResourcesForScan(v);
          ownResources = false;
        }
      }
    }
    if (!ownResources) {
      if (!FSI_S_ReleaseCacheVolumeMapping(dwJobID))
        EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: Sorry, can't release volume mapping\n");
      return 0;
    }
  }
  int result = 0;
  SKIP_LIST_def* index = nullptr;
  if (!CreateMFTBitMap(v)) {
    // Without the bitmap every record would look free and every changed file
    // deleted: the catalog job builds a full catalog instead.
    EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: Could not read the MFT bitmap of job [%d].\n",
                    static_cast<int>(dwJobID));
  } else if (!(index = NTFSCreateInodesRangesIndex(v))) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: Could not create the inodes ranges index.\n");
  } else {
    bool ok = true;
    QWORD position = kNoSector;
    for (;;) {
      QWORD start = kNoSector;
      DWORD length = 0;
      if (!FSI_S_GetNextLogicalSectorRange(v->psVolumeMap, position, &start, &length)) {
        EVENT_LOG_TRACE(18, NTFS,
                        "NTFSCreateChangesForest: FSI_S_GetNextLogicalSectorRange failed for job[%d], start sector "
                        "%lld\n",
                        static_cast<int>(dwJobID), static_cast<long long>(position));
        ok = false;
        break;
      }
      if (start == kNoSector || length == 0) break;
      const QWORD next = start + length - 1;
      if (position != kNoSector && next <= position) {
        // A map that does not move forward would never end.
        EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: sector ranges of job[%d] do not advance at %lld\n",
                        static_cast<int>(dwJobID), static_cast<long long>(position));
        ok = false;
        break;
      }
      position = next;
      if (!NTFSScanChangedRange(v, forest, index, start, length, cat)) {
        ok = false;
        break;
      }
    }
    if (ok && AddSecurityFile(v, forest, cat)) result = 1;
  }
  FreeMFTBitMap(v);
  if (index) SKIP_LIST_S_FreeList(index);
  if (ownResources) NTFSFreeAllocatedResourcesForScan(v);
  if (!FSI_S_ReleaseCacheVolumeMapping(dwJobID)) {
    PrintToTrace("NTFSCreateChangesForest: Sorry, can't release volume mapping\n");
    EVENT_LOG_TRACE(18, NTFS, "NTFSCreateChangesForest: Sorry, can't release volume mapping\n");
  }
  return result;
}
