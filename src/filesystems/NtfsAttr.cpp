// The attribute table of one MFT record: the base record's attributes and,
// through its attribute list, those of its extension records, in one flat
// table sorted by type. Also the $MFT variant that gathers the MFT's own runs
// while it builds, and the data attributes of a file (size, sectors list,
// named streams).
#include "filesystems/NtfsInternal.h"

#include "foundation/EventLog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The running occurrence count of the table being built.
struct Occurrence {
  DWORD dwLastType = 0;
  DWORD dwOccurrence = 0;
  DWORD Next(DWORD type) {
    if (type == dwLastType) return ++dwOccurrence;
    dwLastType = type;
    return dwOccurrence = 0;
  }
};

int Append(NTFS_VOLUME_INFO_def* n, Occurrence* o, DWORD type, BYTE* attr, WORD slot, const char* who) {
  NTFS_FA_ENTRY_def& e = n->sFAsList[n->iFAsCount];
  e.dwType = type;
  e.pdwAttrAddress = attr;
  e.wRecordSlot = slot;
  e.dwOccurrence = o->Next(type);
  if (++n->iFAsCount >= NTFS_MAX_FA_ENTRIES) {
    EVENT_LOG_TRACE(12, NTFS, "%s, Maximum FA List exceeded\n", who);
    return 0;
  }
  return 1;
}

// A heap or pooled buffer for a non-resident attribute list.
struct ListBuffer {
  BYTE* pbData = nullptr;
  void* pvScan = nullptr;
  BYTE* pb16k = nullptr;
  BYTE* pbHeap = nullptr;
  ~ListBuffer() {
    if (pvScan) FreeScanBuffer(pvScan);
    if (pb16k) MEM_S_FreeChunk(&msScan16kBuffers, pb16k);
    free(pbHeap);
  }
};

// Appends a base-record $DATA of $MFT to the MFT run list.
int HandleFADataAttr(FS_VOLUME_INFO_def* v, const NTFS_ATTR_VIEW_def& a) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!a.bNonResident) {
    EVENT_LOG_TRACE(12, NTFS, "Try to read $Mft file and data file atribute is resident - Invalid\n");
    return 0;
  }
  return BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, nullptr, nullptr, n, v->flBigEndian) &&
                 !n->flMFTSectorsFailure
             ? 1
             : 0;
}

// The record table's slot of an MFT record, loaded into a scan chunk when it
// is not there yet; -1 (traced) on failure.
int RecordSlot(FS_VOLUME_INFO_def* v, QWORD ref, const char* who) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  for (int i = 1; i < n->iRecords; ++i)
    if (n->asRecords[i].qwRecordNumber == ref) return i;
  if (n->iRecords >= NTFS_MAX_RECORDS) {
    EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error more than %d records for one file.\n", who, NTFS_MAX_RECORDS);
    return -1;
  }
  NTFS_SCAN_CHUNK_def* c = n->psScanChunkTail;
  if (!c || c->dwRecords >= NTFS_RECORDS_PER_SCAN_CHUNK) {
    c = static_cast<NTFS_SCAN_CHUNK_def*>(AllocateScanBuffer());
    if (!c) {
      EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error cant get chank of msScanBuffers.\n", who);
      return -1;
    }
    c->psNext = nullptr;
    c->dwRecords = 0;
    (n->psScanChunkTail ? n->psScanChunkTail->psNext : n->psScanChunkHead) = c;
    n->psScanChunkTail = c;
  }
  BYTE* record = reinterpret_cast<BYTE*>(c) + NTFS_SCAN_CHUNK_HEAD + c->dwRecords * NTFS_MFT_RECORD_SIZE;
  QWORD second = 0;
  const QWORD first = CalcMFTStartSector(n, ref, &second);
  if (first == NTFS_NOT_FOUND_SECTOR) {
    EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error MFT Index 0x%llx not Exists.\n", who, static_cast<unsigned long long>(ref));
    return -1;
  }
  if (!NtfsReadRecordAt(v, first, second, record)) {
    EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error could not read MFT Index 0x%llx.\n", who,
                    static_cast<unsigned long long>(ref));
    return -1;
  }
  if (!ExchFILESequenceNo(record, NTFS_MFT_RECORD_SECTORS, v->flBigEndian)) {
    EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error ExchFILESequenceNo failed on MFT Index 0x%llx.\n", who,
                    static_cast<unsigned long long>(ref));
    return -1;
  }
  ++c->dwRecords;
  n->asRecords[n->iRecords].pbRecord = record;
  n->asRecords[n->iRecords].qwRecordNumber = ref;
  return n->iRecords++;
}

// One attribute-list entry, checked against the list.
struct ListEntry {
  DWORD dwType;
  QWORD qwRef;
  WORD wId;
};
bool NextEntry(const BYTE* list, QWORD length, QWORD* at, DWORD sw, ListEntry* e, const char* who) {
  const QWORD left = length - *at;
  const BYTE* p = list + *at;
  const DWORD entryLength = left >= 6 ? NtfsGet16(p + 4, sw) : 0;
  if (left < 26 || entryLength < 26 || entryLength > left) {
    EVENT_LOG_TRACE(18, NTFS, "%s: attribute list entry at byte %llu of %u bytes does not fit the list (%llu bytes).\n",
                    who, static_cast<unsigned long long>(*at), entryLength, static_cast<unsigned long long>(length));
    return false;
  }
  e->dwType = NtfsGet32(p, sw);
  e->qwRef = NtfsGet64(p + 16, sw) & 0xFFFFFFFFFFFFull;
  e->wId = NtfsGet16(p + 24, sw);
  *at += entryLength;
  return true;
}

// The entry walk: the attributes that the list places in other records.
int HandleMFTAttrListRecords(FS_VOLUME_INFO_def* v, Occurrence* o, const BYTE* list, QWORD length, const char* who) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  const QWORD base = n->asRecords[0].qwRecordNumber;
  QWORD at = 0;
  while (at < length) {
    ListEntry e;
    if (!NextEntry(list, length, &at, sw, &e, who)) return 0;
    if (e.dwType == NTFS_FA_STANDARD_INFORMATION) continue;
    if (e.dwType == NTFS_FA_END || !IsLegalAttributeType(e.dwType)) {
      EVENT_LOG_TRACE(12, NTFS, "FA Not Legal\n");
      return 0;
    }
    if (e.qwRef == base) {
      o->Next(e.dwType);
      continue;
    }
    const int slot = RecordSlot(v, e.qwRef, who);
    if (slot < 0) return 0;
    BYTE* record = n->asRecords[slot].pbRecord;
    BYTE* attr = FindFileAttrByAttrTypeAndId(record, e.dwType, e.wId, sw);
    NTFS_ATTR_VIEW_def a;
    if (!attr || NtfsGet32(attr, sw) != e.dwType || !NtfsAttrView(record, attr, sw, &a)) {
      EVENT_LOG_TRACE(18, NTFS, "%s: attribute 0x%x (id %u) is not sound in MFT Index 0x%llx.\n", who, e.dwType, e.wId,
                      static_cast<unsigned long long>(e.qwRef));
      return 0;
    }
    if (!Append(n, o, e.dwType, attr, static_cast<WORD>(slot), who)) return 0;
  }
  return 1;
}

// $MFT only: the runs of every extension record that holds $DATA, in list
// order, each record once.
int CollectMFTExtensionRuns(FS_VOLUME_INFO_def* v, const BYTE* list, QWORD length) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  const char* who = "HandleMFTAttrListRecordsWithFADataHandling";
  std::vector<QWORD> done;
  QWORD at = 0;
  while (at < length) {
    ListEntry e;
    if (!NextEntry(list, length, &at, sw, &e, who)) return 0;
    if (e.dwType != NTFS_FA_DATA || e.qwRef == 0 || std::find(done.begin(), done.end(), e.qwRef) != done.end())
      continue;
    done.push_back(e.qwRef);
    BYTE record[NTFS_MFT_RECORD_SIZE];
    QWORD second = 0;
    const QWORD first = CalcMFTStartSector(n, e.qwRef, &second);
    const char* failure = nullptr;
    NTFS_ATTR_VIEW_def a;
    BYTE* attr = nullptr;
    if (first == NTFS_NOT_FOUND_SECTOR) {
      failure = "HandleM_FTFA_DATA_Attrib: FATAL Error MFT Index 0x%llx not Exists.\n";
    } else if (!NtfsReadRecordAt(v, first, second, record)) {
      failure = "HandleM_FTFA_DATA_Attrib: FATAL Error could not read MFT Index 0x%llx.\n";
    } else if (!ExchFILESequenceNo(record, NTFS_MFT_RECORD_SECTORS, sw)) {
      failure = "HandleM_FTFA_DATA_Attrib: FATAL Error ExchFILESequenceNo failed on MFT Index 0x%llx.\n";
    } else if (!(attr = FindFileAttr(record, NTFS_FA_DATA, sw)) || NtfsGet32(attr, sw) != NTFS_FA_DATA ||
               !NtfsAttrView(record, attr, sw, &a) || !a.bNonResident ||
               !BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, nullptr, nullptr, n, sw) ||
               n->flMFTSectorsFailure) {
      failure = "HandleM_FTFA_DATA_Attrib: FATAL Error BuildMFTSectorsList Failed (MFT Index 0x%llx).\n";
    }
    if (failure) {
      EVENT_LOG_TRACE(18, NTFS, failure, static_cast<unsigned long long>(e.qwRef));
      EVENT_LOG_TRACE(18, NTFS,
                      "HandleMFTAttrListRecordsWithFADataHandling: FATAL Error HandleM_FTFA_DATA_Attrib Failed.\n");
      return 0;
    }
  }
  return 1;
}

// The value of the attribute list, read when non-resident, then walked.
int HandleMFTAttrList(FS_VOLUME_INFO_def* v, Occurrence* o, const BYTE* pbRecord, BYTE* pbAttr, bool mft) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  const char* who = mft ? "HandleMFTAttrListWithFADataHandling" : "HandleMFTAttrList";
  const char* walker = mft ? "HandleMFTAttrListRecordsWithFADataHandling" : "HandleMFTAttrListRecords";
  NTFS_ATTR_VIEW_def a;
  if (!NtfsAttrView(pbRecord, pbAttr, sw, &a)) return 0;
  if (!a.bNonResident) {
    if (mft && !CollectMFTExtensionRuns(v, a.pbValue, a.dwValueLength)) return 0;
    return HandleMFTAttrListRecords(v, o, a.pbValue, a.dwValueLength, walker);
  }
  const QWORD spc = v->bSectorsPerCluster;
  QWORD sectors = 0;
  if (a.qwLastVCN < a.qwFirstVCN || __builtin_mul_overflow(a.qwLastVCN - a.qwFirstVCN + 1, spc, &sectors) ||
      a.qwDataSize > sectors * NTFS_SECTOR_SIZE || a.qwDataSize > NTFS_MAX_ATTR_LIST_BYTES) {
    EVENT_LOG_TRACE(18, NTFS, "%s: attribute list of %llu bytes in clusters %llu to %llu refused.\n", who,
                    static_cast<unsigned long long>(a.qwDataSize), static_cast<unsigned long long>(a.qwFirstVCN),
                    static_cast<unsigned long long>(a.qwLastVCN));
    return 0;
  }
  if (mft && sectors > 32) {
    EVENT_LOG_TRACE(18, NTFS, "%s: One Chunk is not sufficient for Non resident Attribute list.\n", who);
    return 0;
  }
  FS_SECTORS_LIST_def runs{};
  FS_SECTORS_BLOCK_def* last = nullptr;
  if (!BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &runs, &last, nullptr, sw)) {
    FreeSectorsBlock(&runs);
    EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error BuildSectorsList failed.\n", who);
    return 0;
  }
  ListBuffer buffer;
  if (sectors <= 16) {
    if ((buffer.pvScan = AllocateScanBuffer())) buffer.pbData = static_cast<BYTE*>(buffer.pvScan) + NTFS_SCAN_CHUNK_HEAD;
  } else if (sectors <= 32) {
    if ((buffer.pb16k = static_cast<BYTE*>(MEM_S_GetChunk(&msScan16kBuffers)))) {
      memset(buffer.pb16k, 0, 16384);
      buffer.pbData = buffer.pb16k;
    }
  } else {
    EVENT_LOG_TRACE(8, NTFS, "%s: One Chunk is not sufficient for Non resident Attribute list (use malloc).\n", who);
    buffer.pbData = buffer.pbHeap = static_cast<BYTE*>(calloc(sectors + 1, NTFS_SECTOR_SIZE));
  }
  if (!buffer.pbData) {
    FreeSectorsBlock(&runs);
    EVENT_LOG_TRACE(18, NTFS, "%s: can't get chunk of scan buffer.\n", who);
    return 0;
  }
  QWORD read = 0;
  bool ok = GetTotalSectorsInList(&runs) <= sectors;
  for (FS_SECTORS_BLOCK_def* b = runs.psFirst; b && ok; b = b->psNext)
    for (int e = 0; e < b->bCount && ok; ++e) {
      const DWORD count = b->asExtents[e].dwLength;
      ok = NtfsReadSectors(v, b->asExtents[e].dwStart, count, buffer.pbData + read * NTFS_SECTOR_SIZE) == 0;
      read += count;
    }
  FreeSectorsBlock(&runs);
  if (!ok) {
    EVENT_LOG_TRACE(18, NTFS, "%s: FATAL Error could not read Non Resident Attr List FA.\n", who);
    return 0;
  }
  if (a.qwDataSize > read * NTFS_SECTOR_SIZE) {
    EVENT_LOG_TRACE(18, NTFS, "%s: attribute list of %llu bytes longer than its runs.\n", who,
                    static_cast<unsigned long long>(a.qwDataSize));
    return 0;
  }
  if (mft && !CollectMFTExtensionRuns(v, buffer.pbData, a.qwDataSize)) return 0;
  (void)n;
  return HandleMFTAttrListRecords(v, o, buffer.pbData, a.qwDataSize, walker);
}

int BuildTable(FS_VOLUME_INFO_def* v, bool mft) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  const char* who = "BuildFileAttrList";
  BYTE* record = n->asRecords[0].pbRecord;
  n->iFAsCount = 0;
  n->sFAsList[0].dwType = NTFS_FA_END;
  if (!record) return 0;
  Occurrence o;
  BYTE* list = nullptr;
  int result = 1;
  DWORD at = NtfsGet16(record + 20, sw);
  for (;;) {
    if (at + 8 > NTFS_MFT_RECORD_SIZE) {
      if (at + 4 <= NTFS_MFT_RECORD_SIZE && NtfsGet32(record + at, sw) == NTFS_FA_END) break;
      EVENT_LOG_TRACE(12, NTFS, "%s: attribute at 0x%x runs past its record.\n", who, at);
      result = 0;
      break;
    }
    const DWORD type = NtfsGet32(record + at, sw);
    if (type == NTFS_FA_END) break;
    if (!IsLegalAttributeType(type)) {
      EVENT_LOG_TRACE(12, NTFS, "FA Not Legal\n");
      result = 0;
      break;
    }
    const DWORD length = NtfsGet32(record + at + 4, sw);
    if (length == 0 || length > 1023) {
      EVENT_LOG_TRACE(12, NTFS, "BuildFileAttrList, Curren length is 0\n");
      result = 0;
      break;
    }
    NTFS_ATTR_VIEW_def a;
    if (!NtfsAttrView(record, record + at, sw, &a)) {
      EVENT_LOG_TRACE(12, NTFS, "%s: attribute 0x%x at 0x%x is malformed or runs past its record.\n", who, type, at);
      result = 0;
      break;
    }
    if (!Append(n, &o, type, record + at, 0, who)) {
      result = 0;
      break;
    }
    if (type == NTFS_FA_ATTRIBUTE_LIST) list = record + at;
    if (mft && type == NTFS_FA_DATA && !HandleFADataAttr(v, a)) {
      result = 0;
      break;
    }
    at += length;
  }
  if (result && list) {
    result = HandleMFTAttrList(v, &o, record, list, mft);
    if (result) SortFileAttributes(v);
  }
  if (!result) n->iFAsCount = 0;
  n->sFAsList[n->iFAsCount].dwType = NTFS_FA_END;
  return result;
}

FS_FILE_INFO_ENTRY_def* FindStream(FS_FILE_INFO_ENTRY_def* file, const BYTE* name, int units) {
  for (FS_FILE_INFO_ENTRY_def* s = file->psSubDir; s; s = s->psNextFile)
    if (memcmp(s->abName, name, 2 * units) == 0 && s->abName[2 * units] == 0 && s->abName[2 * units + 1] == 0)
      return s;
  return nullptr;
}

}  // namespace

int BuildFileAttrList(FS_VOLUME_INFO_def* psVolume) { return BuildTable(psVolume, false); }

int BuildMFTFileAttrList(FS_VOLUME_INFO_def* psVolume) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(psVolume);
  FreeSkipListAndMFTSectorList(n);
  n->dwMFTSectorsCount = 0;
  return BuildTable(psVolume, true);
}

int FindFileAttrInList(FS_VOLUME_INFO_def* psVolume, DWORD dwType, int* piIndex) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(psVolume);
  int i = *piIndex;
  if (i < 0 || i >= n->iFAsCount) {
    if (i >= 0 && i <= n->iFAsCount && n->sFAsList[i].dwType == NTFS_FA_END) {
      *piIndex = NTFS_FA_NOT_FOUND;
    } else {
      EVENT_LOG_TRACE(14, NTFS,
                      "FindFileAttrInList: FATAL Error, Try to read invalid entry at File Attributes List. Entry is %d, "
                      "Max Entries in List is %d.\n",
                      i, n->iFAsCount);
    }
    return 0;
  }
  while (i < n->iFAsCount && n->sFAsList[i].dwType < dwType) ++i;
  if (i >= n->iFAsCount || n->sFAsList[i].dwType != dwType) {
    *piIndex = NTFS_FA_NOT_FOUND;
    return 0;
  }
  *piIndex = i;
  return i + 1 < n->iFAsCount && n->sFAsList[i + 1].dwType == dwType ? 1 : 0;
}

void SortFileAttributes(FS_VOLUME_INFO_def* psVolume) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(psVolume);
  std::stable_sort(n->sFAsList, n->sFAsList + n->iFAsCount,
                   [](const NTFS_FA_ENTRY_def& a, const NTFS_FA_ENTRY_def& b) { return a.dwType < b.dwType; });
}

FS_FILE_INFO_ENTRY_def* AttachStreamFD(FS_FILE_INFO_ENTRY_def* psFile, const BYTE* pbName, int iNameLength) {
  if (iNameLength < 0 || 2 * iNameLength + 2 > FS_FILE_NAME_SIZE) return nullptr;
  if (FS_FILE_INFO_ENTRY_def* s = FindStream(psFile, pbName, iNameLength)) return s;
  FS_FILE_INFO_ENTRY_def* s = GetFreeFileInfoEntry();
  if (!s) return nullptr;
  memcpy(s->abName, pbName, 2 * iNameLength);
  s->dwCRC = psFile->dwCRC;
  s->wFlags = FS_FD_STREAMS;
  s->wFileRefSeq = psFile->wFileRefSeq;
  s->psVolume = psFile->psVolume;
  s->psParent = psFile;
  if (!psFile->psSubDir) {
    psFile->psSubDir = s;
  } else {
    FS_FILE_INFO_ENTRY_def* t = psFile->psSubDir;
    while (t->psNextFile) t = t->psNextFile;
    t->psNextFile = s;
  }
  return s;
}

void FADataHandler(BYTE* pbAttr, QWORD qwRecord, FS_FILE_INFO_ENTRY_def* psFile, int iOrdinal, DWORD flSwap,
                   FS_SECTORS_BLOCK_def** ppsAppend, int iSectorsPerCluster, int flBuildSectors) {
  NTFS_ATTR_VIEW_def a;
  if (!pbAttr || !psFile || !NtfsAttrView(pbAttr, pbAttr, flSwap, &a)) return;
  FS_FILE_INFO_ENTRY_def* target = psFile;
  bool fresh = iOrdinal == 1;
  if (a.bNameLength && iOrdinal > 1) {
    // A stream of size 0 is left out; a later piece of a known stream (whose
    // size field is 0 outside its first piece) still adds its runs.
    const QWORD size = a.bNonResident ? a.qwDataSize : a.dwValueLength;
    fresh = !FindStream(psFile, a.pbName, a.bNameLength);
    if (fresh && size == 0) return;
    psFile->wFlags |= FS_FD_STREAMS;
    if (!(target = AttachStreamFD(psFile, a.pbName, a.bNameLength))) return;
    if (fresh) {
      target->qwFileRefIndex = qwRecord;
      target->sdwLastChanged = a.wId;
    }
  }
  NtfsTakeData(a, target, fresh, flBuildSectors, flSwap, iSectorsPerCluster, target == psFile ? ppsAppend : nullptr);
}

void NtfsTakeData(const NTFS_ATTR_VIEW_def& a, FS_FILE_INFO_ENTRY_def* target, bool fresh, int flBuildSectors,
                  DWORD flSwap, int iSectorsPerCluster, FS_SECTORS_BLOCK_def** ppsAppend) {
  if (!a.bNonResident) {
    if (fresh) {
      target->qwFileRealSize = a.dwValueLength;
      target->wFlags |= FS_FD_RESIDENT_DATA;
    }
    return;
  }
  FS_SECTORS_BLOCK_def* tail = nullptr;
  if (fresh) {
    target->qwFileRealSize = a.qwDataSize;
    target->wFlags &= ~FS_FD_RESIDENT_DATA;
    FreeSectorsBlock(&target->sSectorsList);
  } else {
    for (tail = target->sSectorsList.psFirst; tail && tail->psNext;) tail = tail->psNext;
  }
  if (flBuildSectors)
    BuildSectorsList(a.pbRuns, a.dwRunsLength, iSectorsPerCluster, &target->sSectorsList, &tail, nullptr, flSwap);
  if (ppsAppend) *ppsAppend = tail;
}
