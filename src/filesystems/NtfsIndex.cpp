// Directory indexes: the entries of the index root and of the in-use index
// records of the allocation become child descriptors of the directory (or,
// in security mode, entries handed to the security look-up file).
#include "filesystems/NtfsScan.h"

#include "filesystems/NtfsInternal.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <vector>

namespace {

// Offsets of an index entry and of its $FILE_NAME key.
constexpr DWORD kEntryHead = 16;
// Offsets count from the start of the entry: its 16-byte head, then the place inside the
// $FILE_NAME value, so the name itself begins at byte 82.
constexpr DWORD kKeyAttributes = 16 + 56;
constexpr DWORD kKeyNameLength = 16 + 64;
constexpr DWORD kKeyNamespace = 16 + 65;
constexpr DWORD kKeyName = 16 + 66;
constexpr BYTE kNamespaceDos = 2;

void NameOf(const FS_FILE_INFO_ENTRY_def* fd, char* out, size_t size) {
  DWORD units = 0;
  while (units * 2 + 1 < FS_FILE_NAME_SIZE && (fd->abName[2 * units] || fd->abName[2 * units + 1])) ++units;
  // The 0 stands where other calls pass the volume's byte order: ParseIndexEntry has already
  // stored the name low byte first.
  NtfsUtf16ToUtf8(fd->abName, units, 0, out, size);
}

// The flag and attribute bits that a file's attribute word gives.
void TakeAttributes(FS_FILE_INFO_ENTRY_def* fd, DWORD attributes) {
  if (attributes & NTFS_FILE_ATTRIBUTE_DIRECTORY) fd->wFlags |= FS_FD_DIRECTORY;
  if (attributes & NTFS_FILE_ATTRIBUTE_REPARSE) fd->wFlags |= NTFS_FD_REPARSE;
  // Bits are added, not assigned, so the 0x04 set earlier for the security file survives.
  fd->wAttributes |= static_cast<WORD>(attributes & (0x01 | 0x02 | 0x04 | 0x20));
}

// One entry of a directory index: a new child descriptor, or null when the
// entry is passed over.
FS_FILE_INFO_ENTRY_def* ParseIndexEntry(const BYTE* e, DWORD length, NTFS_INDEX_SINK_def* sink) {
  const DWORD sw = sink->psVolume->flBigEndian;
  // The mask keeps the 48-bit record number of the file reference.
  const QWORD record = NtfsGet64(e, sw) & 0xFFFFFFFFFFFFull;
  const DWORD keyLength = NtfsGet16(e + 10, sw);
  const BYTE flags = e[12];
  if (record == 0) return nullptr;
  if ((flags & 1) && keyLength == 0) return nullptr;
  // Must precede the reads at bytes 80 and 81: a shorter entry would have them taken from its
  // neighbour or from past the node.
  if (length < kKeyName || keyLength < kKeyName - kEntryHead) return nullptr;
  const DWORD units = e[kKeyNameLength];
  // A name of 5 units needs an entry of at least 82 + 10 = 92 bytes.
  if (kKeyName + 2 * units > length || kEntryHead + keyLength > length) return nullptr;
  // In NTFS a DOS-only name accompanies a long name that has its own entry; taking both would list
  // the file twice.
  if (e[kKeyNamespace] == kNamespaceDos) return nullptr;
  const DWORD attributes = NtfsGet32(e + kKeyAttributes, sw);
  // Compressed or encrypted files are left out, but directories with these attributes stay, since
  // their children may qualify.
  if (!(attributes & NTFS_FILE_ATTRIBUTE_DIRECTORY) &&
      (attributes & (NTFS_FILE_ATTRIBUTE_COMPRESSED | NTFS_FILE_ATTRIBUTE_ENCRYPTED)))
    return nullptr;
  // The low records are NTFS's own files. This also drops the root directory's entry for itself
  // (record 5), which would make it its own child.
  if (record < 11 && record != NTFS_SECURE_RECORD) return nullptr;
  FS_FILE_INFO_ENTRY_def* fd = GetFreeFileInfoEntry();
  if (!fd) {
    EVENT_LOG_TRACE(18, NTFS, "ParseIndexEntry: FATAL Error cant allocate memory for FILE DESCRIPTOR\n");
    return nullptr;
  }
  fd->psVolume = sink->psVolume;
  fd->qwFileRefIndex = record;
  fd->wFileRefSeq = static_cast<WORD>(NtfsGet64(e, sw) & 0xFFFF);
  if (record == NTFS_SECURE_RECORD) fd->wAttributes |= 0x04;
  TakeAttributes(fd, attributes);
  // For entries of the index root this is the directory's own dwCRC, for those of an index record
  // that record's first sector, as set by ParseINDXRecordS.
  fd->dwCRC = sink->dwLocator;
  // The cap leaves the last two bytes of abName unwritten, however long the entry says the name
  // is.
  const DWORD bytes = 2 * units < FS_FILE_NAME_SIZE - 2 ? 2 * units : FS_FILE_NAME_SIZE - 2;
  if (sw) {
    for (DWORD i = 0; i + 1 < bytes; i += 2) {
      fd->abName[i] = e[kKeyName + i + 1];
      fd->abName[i + 1] = e[kKeyName + i];
    }
  } else {
    memcpy(fd->abName, e + kKeyName, bytes);
  }
  return fd;
}

// Links a new child under the directory being parsed.
void Link(NTFS_VOLUME_INFO_def* n, FS_FILE_INFO_ENTRY_def* dir, FS_FILE_INFO_ENTRY_def* fd) {
  // Children form two chains: directories start at psSubDir and go on through psNextDir, files
  // start at the directory's own psNextFile.
  fd->psParent = dir;
  if (fd->wFlags & FS_FD_DIRECTORY) {
    // The remembered tail serves only if it belongs to this directory; otherwise the chain's end
    // is searched from psSubDir.
    if (!dir->psSubDir || !n->psLastSubDirAdded || n->psLastSubDirAdded->psParent != dir)
      dir->psSubDir ? (void)AddTailNextDir(dir->psSubDir, fd) : (void)(dir->psSubDir = fd);
    else
      n->psLastSubDirAdded->psNextDir = fd;
    n->psLastSubDirAdded = fd;
  } else {
    fd->wFlags = static_cast<WORD>((fd->wFlags & ~FS_FD_DIRECTORY) | NTFS_FD_FILE);
    FS_FILE_INFO_ENTRY_def* last = n->psLastFileAdded;
    // ParseMftDirectory sets the tail to the directory itself, so the first file hangs directly
    // from it. A tail left by another directory is replaced by that same starting point.
    if (!last || (last != dir && last->psParent != dir)) last = dir;
    while (last->psNextFile) last = last->psNextFile;
    last->psNextFile = fd;
    n->psLastFileAdded = fd;
  }
}

// Drops every child of a directory, so that a retry starts from none.
void DropChildren(NTFS_VOLUME_INFO_def* n, FS_FILE_INFO_ENTRY_def* dir) {
  RemoveBranch(dir);
  dir->psSubDir = nullptr;
  dir->psNextFile = nullptr;
  // The remembered tails may point at the children just removed; without this reset the next Link
  // would append to a descriptor that is gone.
  n->psLastFileAdded = dir;
  n->psLastSubDirAdded = nullptr;
}

// The node header at pbNode (inside bytes from pbNode to the end): its first
// entry and the bytes of its entries; false when it does not fit.
bool NodeEntries(const BYTE* pbNode, DWORD available, DWORD sw, const BYTE** first, DWORD* bytes) {
  if (available < 16) return false;
  const DWORD offset = NtfsGet32(pbNode, sw), total = NtfsGet32(pbNode + 4, sw);
  // Both values count from the node header. Checked in this order, total - offset can't wrap below
  // zero; equal values give a valid node without entries.
  if (offset < 16 || offset > total || total > available) return false;
  *first = pbNode + offset;
  *bytes = total - offset;
  return true;
}

// One run of the index allocation, in sectors, copied out of the linked list so that the walk can
// go by index and look ahead.
struct Extent {
  QWORD qwStart;
  QWORD qwLength;
};

}  // namespace

// Child node pointers are not followed: ParseINDXRecordS reaches the other nodes through the
// bitmap, so entries arrive in storage order, not in name order.
void ParseIndexEntries(NTFS_INDEX_SINK_def* sink, const BYTE* pbFirst, DWORD dwBytes) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(sink->psVolume);
  const DWORD sw = sink->psVolume->flBigEndian;
  DWORD at = 0;
  while (at + kEntryHead <= dwBytes) {
    const BYTE* e = pbFirst + at;
    const DWORD length = NtfsGet16(e + 8, sw);
    // The lower bound also guarantees progress: a length of 0 would loop forever. Children linked
    // before the bad entry stay.
    if (length < kEntryHead || length > dwBytes - at) break;  // malformed: ends this node
    // The closing entry passes through here too; having no key, it yields null.
    if (FS_FILE_INFO_ENTRY_def* fd = ParseIndexEntry(e, length, sink)) Link(n, sink->psDirectory, fd);
    if (e[12] & 2) break;  // the node's last entry
    at += length;
  }
}

bool NtfsAttrNameIs(const NTFS_ATTR_VIEW_def& a, const char* name, DWORD sw) {
  const size_t units = strlen(name);
  if (a.bNameLength != units || !a.pbName) return false;
  for (size_t i = 0; i < units; ++i)
    if (NtfsGet16(a.pbName + 2 * i, sw) != static_cast<unsigned char>(name[i])) return false;
  return true;
}

// Returns the next k bits, the first in bit 0, and moves iNext on even when it fails. A missing or
// exhausted bitmap answers all ones, so its records count as in use. The result has room for at
// most 32 bits.
DWORD IsCurentBitMapIsValid(NTFS_INDEX_BITMAP_def* b, int k) {
  const int from = b->iNext;
  b->iNext += k;
  if (!b->flValid || b->iNext > b->iCount) return 0xFFFFFFFFu;
  DWORD result = 0;
  for (int j = 0; j < k; ++j) {
    const int bit = from + j;
    // Read as 32-bit words, least significant bit first.
    const int word = bit / 32, inWord = bit % 32;
    const BYTE* w = b->pbData + 4 * word;
    // Bit 10 is bit 2 of byte 1 of its word, or of byte 2 when the words are swapped.
    const int byteInWord = b->flSwap ? 3 - inWord / 8 : inWord / 8;
    if (w[byteInWord] >> (inWord % 8) & 1) result |= 1u << j;
  }
  return result;
}

// The data is not copied: the attribute's record must stay in memory while the bitmap is read. A
// null or non-resident attribute leaves flValid at 0, and every record then counts as in use.
void NtfsIndexBitmapFrom(const NTFS_ATTR_VIEW_def* a, DWORD sw, NTFS_INDEX_BITMAP_def* b) {
  memset(b, 0, sizeof *b);
  b->flSwap = sw;
  if (!a || a->bNonResident) return;
  b->pbData = a->pbValue;
  // Whole 32-bit words only: the bitmap is read word by word.
  b->iCount = static_cast<int>(a->dwValueLength / 4 * 32);
  b->flValid = 1;
}

// A return of 0 makes ParseINDXRecordS give up the whole directory, not just this record.
int ParseINDXRecord(BYTE* rec, DWORD spi, NTFS_INDEX_SINK_def* sink) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(sink->psVolume);
  const DWORD sw = sink->psVolume->flBigEndian;
  ++sink->dwIndexRecordsRead;
  if (memcmp(rec, "INDX", 4) != 0) {
    ++n->iNonINDXRecords;
    PrintToTrace("** FATAL Error (%d) could not find the magic string INDX.\n **\n", n->iNonINDXRecords);
    PrintToTrace("** record %llu, locator %u, volume %d **\n",
                 static_cast<unsigned long long>(sink->psDirectory ? sink->psDirectory->qwFileRefIndex : 0),
                 sink->dwLocator, sink->psVolume->bIndex);
    EVENT_LOG_TRACE(18, NTFS, "ParseINDXRecord: FATAL Error could not find the magic string INDX.\n");
    return 0;
  }
  // Changes the buffer in place and must run before any entry is read: on disk the last two bytes
  // of each sector hold the sequence number instead of data.
  if (!ExchINDXSequenceNo(rec, spi, sw)) {
    PrintToTrace("** Index Sequence Number Error Try again need to check    **\n");
    return 0;
  }
  // The counter thus tells how many records in a row lacked the magic.
  n->iNonINDXRecords = 0;
  const BYTE* first;
  DWORD bytes;
  // The node header follows 24 bytes of record header, so with 8 sectors per record 4096 - 24 =
  // 4072 bytes remain.
  if (!NodeEntries(rec + 24, spi * NTFS_SECTOR_SIZE - 24, sw, &first, &bytes)) {
    EVENT_LOG_TRACE(18, NTFS, "ParseINDXRecord: index node header outside its record.\n");
    return 0;
  }
  // In security mode no descriptors are made: the callback gets the raw entries and its result
  // decides whether the walk goes on.
  if (sink->flSecurity) return sink->pfnEntries ? sink->pfnEntries(sink->pvContext, first, bytes, sw) : 0;
  ParseIndexEntries(sink, first, bytes);
  return 1;
}

// Treats the extents as one stretch of sectors cut into records of spi sectors, where bitmap bit k
// belongs to record k. Adjacent in-use records are gathered and read together.
int ParseINDXRecordS(NTFS_INDEX_SINK_def* sink, const FS_SECTORS_LIST_def* list, DWORD spi,
                     NTFS_INDEX_BITMAP_def* bitmap) {
  FS_VOLUME_INFO_def* v = sink->psVolume;
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  BYTE* buffer = n->psScanINDXBuffer;
  const DWORD bufferSectors = static_cast<DWORD>(n->iScanBufferSectors);
  if (!buffer || spi == 0 || spi > bufferSectors) return 0;
  std::vector<Extent> extents;
  QWORD total = 0;
  for (const FS_SECTORS_BLOCK_def* b = list->psFirst; b; b = b->psNext)
    for (int i = 0; i < b->bCount && i < 2; ++i)
      if (b->asExtents[i].dwLength) {
        extents.push_back({b->asExtents[i].dwStart, b->asExtents[i].dwLength});
        total += b->asExtents[i].dwLength;
      }
  const DWORD savedLocator = sink->dwLocator;
  QWORD batchSector = 0;
  DWORD batchRecords = 0;
  // Reads and parses the pending run of adjacent in-use records.
  auto flush = [&]() -> bool {
    if (!batchRecords) return true;
    const DWORD records = batchRecords;
    // Cleared before the read, so that a batch is handed over once even if it fails.
    batchRecords = 0;
    if (NtfsReadSectors(v, batchSector, static_cast<QWORD>(records) * spi, buffer) != 0) {
      EVENT_LOG_TRACE(18, NTFS, "ParseINDXRecordS: FATAL Error could read Index Buffer.\n");
      return false;
    }
    for (DWORD r = 0; r < records; ++r) {
      sink->dwLocator = static_cast<DWORD>(batchSector + static_cast<QWORD>(r) * spi);
      const int ok = ParseINDXRecord(buffer + static_cast<size_t>(r) * spi * NTFS_SECTOR_SIZE, spi, sink);
      sink->dwLocator = savedLocator;
      if (!ok) return false;
    }
    return true;
  };
  size_t ei = 0;
  QWORD eo = 0;  // the current record's first sector within extent ei
  // A remainder too short for a record is ignored: 20 sectors with spi 8 give 2 records.
  const QWORD records = total / spi;
  for (QWORD k = 0; k < records && ei < extents.size(); ++k) {
    // Free records must take their bit too, or all later bits would be matched to the wrong
    // records.
    const bool inUse = IsCurentBitMapIsValid(bitmap, 1) & 1;
    if (inUse) {
      const QWORD sector = extents[ei].qwStart + eo;
      if (eo + spi <= extents[ei].qwLength) {
        // Joins the batch only when it follows directly on disk and still fits: a 32-sector buffer
        // takes four records of 8.
        if (batchRecords && batchSector + static_cast<QWORD>(batchRecords) * spi == sector &&
            (batchRecords + 1) * spi <= bufferSectors) {
          ++batchRecords;
        } else {
          if (!flush()) return 0;
          batchSector = sector;
          batchRecords = 1;
        }
      } else {
        // A record running on into the next extent(s): assembled from both.
        if (!flush()) return 0;
        DWORD got = 0;
        size_t xi = ei;
        QWORD xo = eo;
        // With spi 8 and 3 sectors left in the extent, 3 are read, then 5 from the next one behind
        // them. The copies xi and xo leave the main position untouched.
        while (got < spi && xi < extents.size()) {
          QWORD take = extents[xi].qwLength - xo;
          if (take > spi - got) take = spi - got;
          if (NtfsReadSectors(v, extents[xi].qwStart + xo, take, buffer + static_cast<size_t>(got) * NTFS_SECTOR_SIZE) !=
              0) {
            EVENT_LOG_TRACE(18, NTFS, "ParseINDXRecordS: FATAL Error could read Index Buffer.\n");
            return 0;
          }
          got += static_cast<DWORD>(take);
          ++xi;
          xo = 0;
        }
        if (got < spi) break;
        sink->dwLocator = static_cast<DWORD>(sector);
        const int ok = ParseINDXRecord(buffer, spi, sink);
        sink->dwLocator = savedLocator;
        if (!ok) return 0;
      }
    }
    eo += spi;
    // A loop, because one record may use up several short extents: with lengths 3, 2 and 10, an eo
    // of 8 becomes 5, then 3 in the third.
    while (ei < extents.size() && eo >= extents[ei].qwLength) {
      eo -= extents[ei].qwLength;
      ++ei;
    }
  }
  // The last batch is still pending when the walk ends.
  return flush() ? 1 : 0;
}

// Works on the attributes of the record parsed last for the volume; piFAIndex gives the first
// attribute to look at and is not changed.
int ParseMftDirectory(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def* dir, int* piFAIndex, int) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  n->psLastFileAdded = dir;
  n->psLastSubDirAdded = nullptr;
  dir->wFlags |= FS_FD_DIRECTORY;
  char name[256];
  NameOf(dir, name, sizeof name);
  const unsigned long long record = dir->qwFileRefIndex & 0xFFFFFFFFFFFFull;
  // The directory's index is $I30; other indexes of the record are not its children.
  int root = *piFAIndex;
  NTFS_ATTR_VIEW_def a{};
  bool found = false;
  for (; NtfsFirstOfType(v, NTFS_FA_INDEX_ROOT, &root, &a); ++root)
    if (NtfsAttrNameIs(a, "$I30", sw)) {
      found = true;
      break;
    }
  if (!found) {
    EVENT_LOG_TRACE(18, NTFS, "ParseMftDirectory: Index ROOT FA not found, File Index is 0x%llx, %llu File name %s\n",
                    record, record, name);
    return NTFS_PARSE_INCOMPLETE;
  }
  // The root header and the node header behind it take 16 bytes each.
  if (a.bNonResident || a.dwValueLength < 32) {
    EVENT_LOG_TRACE(18, NTFS,
                    "ParseMftDirectory: Index ROOT FA must be resident, File Index is 0x%llx, %llu File name %s\n",
                    record, record, name);
    return NTFS_PARSE_INCOMPLETE;
  }
  const BYTE perIndex = a.pbValue[12];
  DWORD spi = n->iScanBufferSectors == 32 ? static_cast<DWORD>(perIndex) * v->bSectorsPerCluster : perIndex;
  const DWORD indexBytes = NtfsGet32(a.pbValue + 8, sw);
  // The size in bytes wins when the count disagrees with it: 4096 bytes give 8 sectors.
  if (spi == 0 || spi * NTFS_SECTOR_SIZE != indexBytes) spi = indexBytes / NTFS_SECTOR_SIZE;
  if (spi == 0 || spi > static_cast<DWORD>(n->iScanBufferSectors) || spi > 0xFFFF) {
    EVENT_LOG_TRACE(18, NTFS,
                    "ParseMftDirectory: Size Of scan Index buffer is smaller then sector per index in current dir\n");
    return NTFS_PARSE_BAD_RECORD;
  }
  n->wSectorsPerIndex = static_cast<WORD>(spi);
  const BYTE* first;
  DWORD bytes;
  if (!NodeEntries(a.pbValue + 16, a.dwValueLength - 16, sw, &first, &bytes)) {
    EVENT_LOG_TRACE(18, NTFS, "ParseMftDirectory: index root header outside its value, File Index is 0x%llx\n",
                    record);
    return NTFS_PARSE_BAD_RECORD;
  }
  NTFS_INDEX_SINK_def sink{};
  sink.psVolume = v;
  sink.psDirectory = dir;
  sink.dwLocator = dir->dwCRC;
  // From here on the directory may have children, so later failures go through result to reach
  // DropChildren instead of returning at once.
  ParseIndexEntries(&sink, first, bytes);
  if ((a.pbValue[16 + 12] & 1) == 0) return NTFS_PARSE_OK;  // small index: the root holds it all
  // Large index: the allocation's runs and its in-use bitmap.
  FreeSectorsBlock(&dir->sSectorsList);
  // Carried from call to call so that each piece's runs are appended to the same list.
  FS_SECTORS_BLOCK_def* tail = nullptr;
  bool allocation = false;
  int result = NTFS_PARSE_OK;
  NTFS_INDEX_BITMAP_def bitmap{};
  NtfsIndexBitmapFrom(nullptr, sw, &bitmap);
  // Unlike the root search this doesn't stop at the first match: a fragmented allocation may be
  // split over several attributes of the same name. It also overwrites a, so nothing of the root
  // may be read through it afterwards.
  for (int i = *piFAIndex; NtfsFirstOfType(v, NTFS_FA_INDEX_ALLOCATION, &i, &a); ++i) {
    if (!NtfsAttrNameIs(a, "$I30", sw)) continue;
    if (!allocation) {
      int b = 0;
      NTFS_ATTR_VIEW_def bm;
      for (; NtfsFirstOfType(v, NTFS_FA_BITMAP, &b, &bm); ++b)
        if (NtfsAttrNameIs(bm, "$I30", sw)) {
          NtfsIndexBitmapFrom(&bm, sw, &bitmap);
          break;
        }
    }
    allocation = true;
    if (!a.bNonResident) {
      EVENT_LOG_TRACE(18, NTFS,
                      "ParseMftDirectory: Index Allocation FA is always Non resident, File Index is 0x%llx, %llu File "
                      "name %s\n",
                      record, record, name);
      result = NTFS_PARSE_BAD_RECORD;
      break;
    }
    if (!BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &dir->sSectorsList, &tail, nullptr, sw)) {
      result = NTFS_PARSE_BAD_RECORD;
      break;
    }
  }
  if (result == NTFS_PARSE_OK && !allocation) {
    EVENT_LOG_TRACE(18, NTFS,
                    "ParseMftDirectory: Index Allocation FA is not found although it should, File Index is 0x%llx, "
                    "%llu File name %s\n",
                    record, record, name);
    result = NTFS_PARSE_INCOMPLETE;
  }
  if (result == NTFS_PARSE_OK && !ParseINDXRecordS(&sink, &dir->sSectorsList, spi, &bitmap))
    result = NTFS_PARSE_BAD_RECORD;
  FreeSectorsBlock(&dir->sSectorsList);
  // The root's entries were linked before the allocation was read; left in place, they would pass
  // for a complete listing.
  if (result != NTFS_PARSE_OK) DropChildren(n, dir);
  return result;
}
