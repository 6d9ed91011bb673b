// The record parse that fills a file descriptor from its MFT record, and the
// catalog scan: the depth-first walk of a snapshot's tree from the root.
#include "filesystems/NtfsScan.h"

#include "catalog/CatalogInfo.h"
#include "datamover/FSI.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsMountTable.h"
#include "filesystems/NtfsSecurity.h"
#include "foundation/EventLog.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

// Masks the sequence number off a 64-bit file reference and leaves the record number.
constexpr QWORD kRecordMask = 0xFFFFFFFFFFFFull;
constexpr LONGLONG kEpochFileTime = 116444736000000000LL;

std::atomic<DWORD> g_peakLive{0};

void NotePeak() {
  const DWORD live = dwAllocatedFDNumber.load(std::memory_order_relaxed);
  DWORD peak = g_peakLive.load(std::memory_order_relaxed);
  // When another thread changes the peak in between, the exchange reloads it and the loop compares
  // again. It ends as soon as the stored peak is at least this thread's count.
  while (live > peak && !g_peakLive.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

INT UnixTime(QWORD fileTime) {
  // Ticks of 100 ns become seconds counted from kEpochFileTime: a value 10000000 ticks above it
  // gives 1, one as far below gives -1. Only the low 32 bits are kept.
  return static_cast<INT>(static_cast<DWORD>((static_cast<LONGLONG>(fileTime) - kEpochFileTime) / 10000000));
}

void AddRecordEvent(CatalogInfo* cat) {
  // ReadParseMFT may run without a catalog, so null is accepted here and in Mark.
  if (!cat) return;
  ++cat->dwRecordEvents;
  if (cat->psJob) JOB_S_AddEventEx(cat->psJob, NTFS_EVENT_SCAN_RECORDS);
}

void Mark(CatalogInfo* cat) {
  if (cat) cat->iErrorMark = 1;
}

void Boxed(FS_VOLUME_INFO_def* v, const FS_FILE_INFO_ENTRY_def* fd, QWORD sector, const char* message) {
  char name[256];
  DWORD units = 0;
  while (units * 2 + 1 < FS_FILE_NAME_SIZE && (fd->abName[2 * units] || fd->abName[2 * units + 1])) ++units;
  // Descriptor names are kept low byte first on every volume, hence no swap here.
  NtfsUtf16ToUtf8(fd->abName, units, 0, name, sizeof name);
  PrintToTrace("Scan MFT Index %d %s\n", static_cast<int>(fd->qwFileRefIndex & kRecordMask), name);
  PrintToTrace("****************************************************************\n");
  PrintToTrace("%s", message);
  PrintToTrace("** MFT Index %llu, logical sector %llu, volume %d **\n",
               static_cast<unsigned long long>(fd->qwFileRefIndex & kRecordMask),
               static_cast<unsigned long long>(sector), v->bIndex);
  PrintToTrace("**  %s \t  **\n", "NTFS catalog error");
  PrintToTrace("****************************************************************\n");
}

// Whether a descriptor is one of its parent's stream entries.
bool IsStream(const FS_FILE_INFO_ENTRY_def* fd) {
  // The flag alone does not settle it, because a file that owns streams carries it too. Only
  // membership in the parent's psSubDir chain marks a stream entry.
  if (!(fd->wFlags & FS_FD_STREAMS) || !fd->psParent) return false;
  for (const FS_FILE_INFO_ENTRY_def* s = fd->psParent->psSubDir; s; s = s->psNextFile)
    if (s == fd) return true;
  return false;
}

bool SameName(const NTFS_ATTR_VIEW_def& a, const FS_FILE_INFO_ENTRY_def* fd) {
  const DWORD bytes = 2u * a.bNameLength;
  // The two zero bytes after the name must match as well; otherwise a stream "ab" would be taken
  // for an entry "abc". The comparison is by bytes and so depends on case.
  return bytes + 2 <= FS_FILE_NAME_SIZE && memcmp(fd->abName, a.pbName, bytes) == 0 && fd->abName[bytes] == 0 &&
         fd->abName[bytes + 1] == 0;
}

bool HasName(const FS_FILE_INFO_ENTRY_def* fd) { return fd->abName[0] || fd->abName[1]; }

// The data of a stream entry: every $DATA of its name. The first one's
// header, or null.
BYTE* TakeStreamData(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def* fd, int build) {
  BYTE* first = nullptr;
  NTFS_ATTR_VIEW_def a;
  // One stream may be spread over several $DATA attributes of the same name. The first is passed
  // as fresh and the others add to it. NtfsFirstOfType moves i to its hit, so the loop's increment
  // resumes just behind it.
  for (int i = 0; NtfsFirstOfType(v, NTFS_FA_DATA, &i, &a); ++i) {
    if (!SameName(a, fd)) continue;
    const bool fresh = !first;
    if (fresh) first = NtfsOf(v)->sFAsList[i].pdwAttrAddress;
    NtfsTakeData(a, fd, fresh, build, v->flBigEndian, v->bSectorsPerCluster, nullptr);
  }
  return first;
}

// The $FILE_NAME values of the table that are not DOS-only, in order.
bool NamesParent(FS_VOLUME_INFO_def* v, QWORD parent) {
  // A file with several hard links has a name for each parent. The first eight bytes of a name's
  // value are that parent's reference; name space 2 is the DOS-only name and is skipped.
  NTFS_ATTR_VIEW_def a;
  for (int i = 0; NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a); ++i)
    if (!a.bNonResident && a.dwValueLength >= 66 && a.pbValue[65] != 2 &&
        (NtfsGet64(a.pbValue, v->flBigEndian) & kRecordMask) == parent)
      return true;
  return false;
}

}  // namespace

int CheckFilePermissions(DWORD dwAttributes) {
  // A file with both bits set reports compressed. The caller tests the result for non-zero, so
  // NTFS_PARSE_OK has to stay 0.
  if (dwAttributes & NTFS_FILE_ATTRIBUTE_COMPRESSED) return NTFS_PARSE_COMPRESSED;
  if (dwAttributes & NTFS_FILE_ATTRIBUTE_ENCRYPTED) return NTFS_PARSE_ENCRYPTED;
  return NTFS_PARSE_OK;
}

DWORD NTFS_S_PeakLiveDescriptors(void) { return g_peakLive.load(std::memory_order_relaxed); }

void NTFS_S_RegisterScanMessages(void) {
  static const ML_CAT_MESSAGE_def kMessages[] = {
      {NTFS_EVENT_SCAN_RECORDS, "QVS7019W The catalog scan met records it could not read; some files may be missing"},
      {NTFS_EVENT_SCAN_RESOURCES, "QVS7020E The catalog scan could not take the memory it needs"},
  };
  // The static's initialisation runs once per process, even with several scans starting together,
  // so the messages are not registered twice.
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
}

int ReadParseMFT(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def* fd, int build, int strict, BYTE** ppbDataAttr,
                 CatalogInfo* cat) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (ppbDataAttr) *ppbDataAttr = nullptr;
  if (!n || !fd) return NTFS_PARSE_BAD_RECORD;
  // The index size goes back to the volume's default for each record, so that a value left from an
  // earlier one does not carry over.
  n->wSectorsPerIndex = n->wDefaultSectorsPerIndex;
  // Directory parsing can change dwCRC, so the value is kept to be restored before a second
  // attempt.
  const DWORD savedLocator = fd->dwCRC;
  const QWORD ref = fd->qwFileRefIndex & kRecordMask;
  const DWORD sw = v->flBigEndian;
  BYTE* r = n->abMFTRecord;
  // The first sixteen records belong to NTFS itself. One of them without a name still returns an
  // error but adds no event.
  const bool quiet = ref <= 15;
  // A failure on the first attempt usually leads to a fresh read of the record; events are added
  // only once the outcome is final, so a read that succeeds the second time leaves none.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool last = attempt == 1;
    // This drops what an earlier call left for its caller, so a data attribute returned before
    // must not be used after calling again.
    NTFSFreeScanChunks(n);
    QWORD second = 0;
    const auto before = std::chrono::steady_clock::now();
    const QWORD sector = CalcMFTStartSector(n, ref, &second);
    n->qwLocateMilliseconds += static_cast<QWORD>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count());
    // No second attempt here: the location comes from the run list in memory and would be the same
    // again.
    if (sector == 0 || sector == NTFS_NOT_FOUND_SECTOR) {
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFT: FATAL Error MFT Index 0x%llx not Exists.\n",
                      static_cast<unsigned long long>(ref));
      AddRecordEvent(cat);
      return NTFS_PARSE_BAD_RECORD;
    }
    if (!NtfsReadRecordAt(v, sector, second, r)) {
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFT: FATAL Error could not read MFT Index 0x%llx.\n",
                      static_cast<unsigned long long>(ref));
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_BAD_RECORD;
    }
    if (!NtfsIsFileRecord(r)) {
      // A caller that is not strict probes records and expects misses, so it gets the code at
      // once, without marks, events or a retry.
      if (!strict) return NTFS_PARSE_BAD_RECORD;
      Mark(cat);
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFT: FATAL Error could not find the magic string FILE.\n");
      Boxed(v, fd, sector, "ReadParseMFT: FATAL Error could not find the magic string FILE.\n");
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_NOT_IN_USE;
    }
    if (NtfsGet16(r + 22, sw) == 0) {
      if (!strict) return NTFS_PARSE_NOT_IN_USE;
      Mark(cat);
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFT: The Mft Is not In Use.\n");
      Boxed(v, fd, sector, "ReadParseMFT: The Mft Is not In Use.\n");
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_NOT_IN_USE;
    }
    // A base reference other than zero marks an extension record, which holds further attributes
    // of another file and is no file itself. The header fields read so far lie far from the
    // sector's last two bytes, so they can be read before the fix-up.
    if (NtfsGet64(r + 32, sw) != 0) return NTFS_PARSE_EXTENSION;
    // The fix-up comes before any attribute is read, so that no field is
    // taken from a sector's unfixed last bytes.
    if (!ExchFILESequenceNo(r, NTFS_MFT_RECORD_SECTORS, sw)) {
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_BAD_RECORD;
    }
    // Only a header long enough to push the first attribute past offset 52 carries its own record
    // number at 44. The comparison catches a record read from the wrong place; shorter headers
    // skip it.
    if (NtfsGet16(r + 20, sw) > 52 && NtfsGet32(r + 44, sw) != static_cast<DWORD>(ref)) {
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_BAD_RECORD;
    }
    NtfsSetBaseRecord(n, r, ref);
    if (!BuildFileAttrList(v)) {
      NTFSFreeScanChunks(n);
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_BAD_RECORD;
    }
    // The parent: the first name's, or (for a further hard link) the one of
    // any name that the tree's parent matches.
    NTFS_ATTR_VIEW_def a;
    int i = 0;
    if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a) || a.bNonResident || a.dwValueLength < 66) {
      if (!quiet) PrintToTrace("Strange ,File doesn't contain File Name Attribute\n");
      NTFSFreeScanChunks(n);
      if (!last) continue;
      if (!quiet) AddRecordEvent(cat);
      return NTFS_PARSE_BAD_RECORD;
    }
    QWORD parent = NtfsGet64(a.pbValue, sw) & kRecordMask;
    if (fd->psParent) {
      const QWORD treeParent = fd->psParent->qwFileRefIndex & kRecordMask;
      // If the first name gives parent 40 but the descriptor hangs under 52, a further name with
      // parent 52 settles it in favour of 52. Without one, a strict parse refuses the record and a
      // lenient one keeps 40.
      if (treeParent != parent && NamesParent(v, treeParent)) parent = treeParent;
      if (strict && treeParent != parent) {
        Mark(cat);
        EVENT_LOG_TRACE(18, NTFS,
                        "ReadParseMFT: FATAL Error Index ref mismatch, Paranet Index From Tree is %llx, Paranet Index "
                        "from MFT is %llx.\n",
                        static_cast<unsigned long long>(treeParent), static_cast<unsigned long long>(parent));
        Boxed(v, fd, sector, "ReadParseMFT: FATAL Error Index ref mismatch.\n");
        NTFSFreeScanChunks(n);
        if (!last) continue;
        AddRecordEvent(cat);
        return NTFS_PARSE_BAD_RECORD;
      }
    }
    fd->qwParentRefIndex = parent;
    // A second attempt or a later parse of the same descriptor must start from an empty list, or
    // its runs would be added twice.
    FreeSectorsBlock(&fd->sSectorsList);
    // $STANDARD_INFORMATION.
    i = 0;
    if (!NtfsFirstOfType(v, NTFS_FA_STANDARD_INFORMATION, &i, &a) || a.bNonResident || a.dwValueLength < 48) {
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFT: FA_STANDARD_INFO FA was not Found, File Index is %llx, %llu \n",
                      static_cast<unsigned long long>(ref), static_cast<unsigned long long>(ref));
      NTFSFreeScanChunks(n);
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_INCOMPLETE;
    }
    const BYTE* si = a.pbValue;
    // The security id exists only in the longer form of this attribute, 72 bytes; the 48-byte form
    // gives 0.
    fd->dwSecurityId = a.dwValueLength >= 72 ? NtfsGet32(si + 52, sw) : 0;
    fd->sdwCreated = UnixTime(NtfsGet64(si, sw));
    fd->sdwLastModified = UnixTime(NtfsGet64(si + 8, sw));
    fd->sdwMFTChanged = UnixTime(NtfsGet64(si + 16, sw));
    fd->sdwLastAccessed = UnixTime(NtfsGet64(si + 24, sw));
    fd->sdwLastChanged = fd->sdwLastModified > fd->sdwMFTChanged ? fd->sdwLastModified : fd->sdwMFTChanged;
    const DWORD attributes = NtfsGet32(si + 32, sw);
    // The root keeps the flags it was created with and takes none from its attributes.
    if (ref != NTFS_ROOT_RECORD) {
      if (attributes & NTFS_FILE_ATTRIBUTE_DIRECTORY) fd->wFlags |= FS_FD_DIRECTORY;
      if (attributes & NTFS_FILE_ATTRIBUTE_REPARSE) fd->wFlags |= NTFS_FD_REPARSE;
      // Of the attributes only read-only, hidden, system and archive are kept.
      fd->wAttributes |= static_cast<WORD>(attributes & (0x01 | 0x02 | 0x04 | 0x20));
      // Directories are not refused: the compressed bit on them only sets the default for new
      // files, and their index can still be read.
      if (!(fd->wFlags & FS_FD_DIRECTORY)) {
        const int refused = CheckFilePermissions(attributes);
        if (refused) {
          NTFSFreeScanChunks(n);
          return refused;
        }
      }
    }
    // $FILE_NAME: a DOS name gives way to the Win32 name that follows it.
    i = 0;
    // This finds the same first name that was checked above, so its value is known to be resident
    // and at least 66 bytes long.
    NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a);
    if (a.pbValue[65] == 2) {
      ++i;
      if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a) || a.bNonResident || a.dwValueLength < 66 ||
          a.pbValue[65] != 1) {
        EVENT_LOG_TRACE(18, NTFS, "ReadParseMFT: File Name FA -NTFS Space was not Found, File Index is %llx, %llu \n",
                        static_cast<unsigned long long>(ref), static_cast<unsigned long long>(ref));
        NTFSFreeScanChunks(n);
        if (!last) continue;
        AddRecordEvent(cat);
        return NTFS_PARSE_INCOMPLETE;
      }
    }
    // A descriptor from a directory index keeps its entry's name (each hard
    // link its own); one without a name takes the record's.
    if (ref != NTFS_ROOT_RECORD && !HasName(fd) && !IsStream(fd)) {
      const DWORD units = a.pbValue[64];
      // A length that reaches beyond the value gives no bytes, and the name stays empty.
      const DWORD bytes = 66 + 2 * units <= a.dwValueLength ? 2 * units : 0;
      memset(fd->abName, 0, sizeof fd->abName);
      // Each unit is stored low byte first whatever the volume's order. The limit leaves room for
      // the two zero bytes that end the name.
      for (DWORD k = 0; k + 1 < bytes && k + 2 < FS_FILE_NAME_SIZE; k += 2) {
        fd->abName[k] = a.pbValue[66 + k + (sw ? 1 : 0)];
        fd->abName[k + 1] = a.pbValue[66 + k + (sw ? 0 : 1)];
      }
    }
    fd->psVolume = v;
    if (NtfsGet16(r + 22, sw) & 2) {
      int from = 0;
      // ScanMFT gives the root the volume signature as its locator and passes its catalog on; a
      // zero locator without a catalog selects this other use.
      if (ref == NTFS_ROOT_RECORD && savedLocator == 0 && !cat) {
        // The mount-table use of the root record.
        ParseMountTable(v, fd, &from);
        NTFSFreeScanChunks(n);
        return NTFS_PARSE_OK;
      }
      const int result = ParseMftDirectory(v, fd, &from, attempt);
      // After a second failure the directory still returns OK: the error is marked and counted,
      // and the scan goes on with the entries it did get.
      if (result != NTFS_PARSE_OK) {
        char path[1024];
        BuildFileNameBottomUp(fd, path, sizeof path);
        PrintToTrace("ParseMftDirectory failed on %s\n", path);
        if (!last) {
          fd->dwCRC = savedLocator;
          continue;
        }
        Mark(cat);
        AddRecordEvent(cat);
      }
      NTFSFreeScanChunks(n);
      NotePeak();
      return NTFS_PARSE_OK;
    }
    // A file: its data attributes.
    fd->wFlags = static_cast<WORD>((fd->wFlags & ~FS_FD_DIRECTORY) | NTFS_FD_FILE);
    BYTE* first = nullptr;
    // A stream entry takes only the $DATA attributes of its own name, while a file hands all of
    // them to FADataHandler, numbered from 1 in table order.
    if (IsStream(fd)) {
      first = TakeStreamData(v, fd, build);
    } else {
      int ordinal = 0;
      for (int k = 0; k < n->iFAsCount; ++k) {
        if (n->sFAsList[k].dwType != NTFS_FA_DATA) continue;
        BYTE* attr = n->sFAsList[k].pdwAttrAddress;
        if (!attr) {
          EVENT_LOG_TRACE(14, NTFS, "ReadParseMFT: psAttrHeader is NULL (inconsistency problem).\n");
          continue;
        }
        ++ordinal;
        if (!first) first = attr;
        FADataHandler(attr, n->asRecords[n->sFAsList[k].wRecordSlot].qwRecordNumber, fd, ordinal, sw, nullptr,
                      v->bSectorsPerCluster, build);
      }
    }
    // A view index ($Extend's $Quota, $ObjId, $Reparse) holds no data: an
    // empty file, not a broken one.
    if (!first && (NtfsGet16(r + 22, sw) & 0x08)) {
      fd->qwFileRealSize = 0;
      NTFSFreeScanChunks(n);
      NotePeak();
      return NTFS_PARSE_OK;
    }
    if (!first) {
      NTFSFreeScanChunks(n);
      if (!last) continue;
      AddRecordEvent(cat);
      return NTFS_PARSE_INCOMPLETE;
    }
    // The pointer leads into the record buffers of the volume, so it holds only until the next
    // parse or NTFSFreeScanChunks.
    if (ppbDataAttr) *ppbDataAttr = first;
    NotePeak();
    return NTFS_PARSE_OK;  // the scan chunks stay until the caller's data attribute is used
  }
  return NTFS_PARSE_BAD_RECORD;
}

// Chooses the step after X: down into subdirectories, then along files, then to the next sibling
// directory. With A holding B and a1, and B holding b1, the order is A, B, b1, a1. When X was its
// parent's last entry, that parent comes back in *ppsFinished; *pflAscend asks for another call
// from there with flAscending set.
FS_FILE_INFO_ENTRY_def* NTFSGotoNextEntry(FS_FILE_INFO_ENTRY_def* R, FS_FILE_INFO_ENTRY_def* X, int flAscending,
                                          FS_FILE_INFO_ENTRY_def** ppsFinished, int* pflAscend) {
  *ppsFinished = nullptr;
  *pflAscend = 0;
  if (!X) return nullptr;
  // The psSubDir of such a file leads to its streams, not to directories, so the walk does not go
  // down there.
  const bool fileWithStreams = !(X->wFlags & FS_FD_DIRECTORY) && (X->wFlags & FS_FD_STREAMS);
  if (!flAscending) {
    if (X->psSubDir && !fileWithStreams) return X->psSubDir;
    // The root's own files are visited last, by the walk itself.
    if (X->psNextFile && X != R) return X->psNextFile;
  }
  if (X->psNextDir && X != R) return X->psNextDir;
  // Null at the root's level means the subtree is done; ScanMFT then takes the root's files
  // itself.
  if (X == R) return nullptr;
  FS_FILE_INFO_ENTRY_def* P = X->psParent;
  if (!P || P == R) return nullptr;
  // The last subdirectory is done, so the parent's own files are next. Coming from a file, they
  // have already been visited.
  if (P->psNextFile && (X->wFlags & FS_FD_DIRECTORY)) return P->psNextFile;
  *ppsFinished = P;
  if (P->psNextDir) return P->psNextDir;
  *pflAscend = 1;
  return P;
}

// Builds the tree while walking it and frees each finished branch, so the whole volume is not held
// in memory at once. On 0 the remaining tree stays on the volume, and the caller has to free it.
int ScanMFT(QWORD qwRootRecord, FS_VOLUME_INFO_def* v, int, CatalogInfo* cat) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) return 0;
  const auto started = std::chrono::steady_clock::now();
  n->qwLocateMilliseconds = 0;
  FS_FILE_INFO_ENTRY_def* root = GetFreeFileInfoEntry();
  if (!root) {
    EVENT_LOG_TRACE(18, NTFS, "ScanMFT: FATAL Error could not allocate FreeFileInfoEntry.\n");
    if (cat) cat->iFailureMark = 1;
    return 0;
  }
  root->psVolume = v;
  root->dwCRC = v->dwVolumeSignature;
  root->qwFileRefIndex = qwRootRecord;
  root->wFileRefSeq = 0;
  root->wFlags = FS_FD_DIRECTORY;
  v->psRootDirectory = root;
  n->psLastSubDirAdded = root;
  n->psLastFileAdded = root;
  v->psSecurityFile = nullptr;
  bool rootFilesPending = true;
  FS_FILE_INFO_ENTRY_def* x = root;
  while (x) {
    // The pointer stays valid through the walk, because the root's own entries are not removed by
    // it.
    if ((x->qwFileRefIndex & kRecordMask) == NTFS_SECURE_RECORD && x->psParent == root) v->psSecurityFile = x;
    // The result is not tested: an unreadable record is noted through the catalog and the walk
    // goes on.
    ReadParseMFT(v, x, 0, 1, nullptr, cat);
    NTFSFreeScanChunks(n);
    // The catalog hears of a directory only after its record has been parsed, since the parse
    // fills in its attributes and entries.
    if ((x->wFlags & FS_FD_DIRECTORY) && !CATALOG_S_OnScanDir(cat, x)) return 0;
    FS_FILE_INFO_ENTRY_def* finished = nullptr;
    int ascend = 0;
    // The next step is found before any branch is removed, because x itself may lie in that
    // branch.
    FS_FILE_INFO_ENTRY_def* next = NTFSGotoNextEntry(root, x, 0, &finished, &ascend);
    for (;;) {
      if (finished) {
        if (!CATALOG_S_OnScanDirEnd(cat, finished)) return 0;
        // The entry itself survives and only what hangs below it goes; the next call still needs
        // its parent and sibling links.
        RemoveBranch(finished);
      }
      if (!ascend) break;
      next = NTFSGotoNextEntry(root, next, 1, &finished, &ascend);
    }
    // The root's files come once, after all its subdirectories. Without any files next stays null
    // and the root is closed below.
    if (!next && rootFilesPending) {
      rootFilesPending = false;
      next = root->psNextFile;
    }
    if (!next && (root->wFlags & FS_FD_DIRECTORY) && !CATALOG_S_OnScanDirEnd(cat, root)) return 0;
    x = next;
  }
  if (FS_FILE_INFO_ENTRY_def* secure = v->psSecurityFile) {
    // The walk parsed this record with build at 0; it is parsed again with build set, now that the
    // tree is complete.
    ReadParseMFT(v, secure, 1, 1, nullptr, cat);
    NTFSFreeScanChunks(n);
  }
  if (!CATALOG_S_SaveRootDir(cat, root)) return 0;
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  n->qwLocateMilliseconds /= 1000000;  // nanoseconds summed while locating records
  PrintToTrace("volume %d Scan disk time is %d mili seconds\n", v->bIndex, static_cast<int>(elapsed));
  PrintToTrace("Wait for calculation of start sector %d Miliseconds\n", static_cast<int>(n->qwLocateMilliseconds));
  return 1;
}

namespace {

void FreeRoot(FS_VOLUME_INFO_def* v) {
  if (FS_FILE_INFO_ENTRY_def* root = v->psRootDirectory) {
    // RemoveBranch leaves the root itself, which is freed separately. The security file is an
    // entry of this tree, so its pointer is cleared too.
    RemoveBranch(root);
    FreeFileInfoEntry(root);
  }
  v->psRootDirectory = nullptr;
  v->psSecurityFile = nullptr;
}

void GiveBack(DWORD job) {
  // A failed release is only logged; the result of the scan stays as it was.
  if (!FSI_S_ReleaseCacheVolumeMapping(job)) {
    PrintToTrace("NTFSScanPath: Sorry, can't release volume mapping\n");
    EVENT_LOG_TRACE(18, NTFS, "NTFSScanPath: Sorry, can't release volume mapping\n");
  }
}

}  // namespace

int NTFSScanPath(void*, DWORD dwJobID, CatalogInfo* cat) {
  NTFS_S_RegisterScanMessages();
  // From here on every way out has to give the mapping back, and after the scan's resources are
  // allocated it must free those first.
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(dwJobID);
  if (!v) return 0;
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) {
    GiveBack(dwJobID);
    return 0;
  }
  // Runs are appended to whatever list is there, so those of an earlier scan have to go before new
  // ones are read.
  FreeSkipListAndMFTSectorList(n);
  if (!NTFSAllocateResourcesForScan(v)) {
    if (cat && cat->psJob) JOB_S_AddEventEx(cat->psJob, NTFS_EVENT_SCAN_RESOURCES);
    GiveBack(dwJobID);
    return 0;
  }
  if (!GetMetaFilesInfo(v)) {
    if (FS_IsBound(v))
      EVENT_LOG_TRACE(18, NTFS, "NTFSScanPath: can not read $MFT for volume %s\n", v->szLogicalName);
    else
      EVENT_LOG_TRACE(18, NTFS, "NTFSScanPath: can not read $MFT for unknown volume \n");
    NTFSFreeAllocatedResourcesForScan(v);
    AddRecordEvent(cat);
    GiveBack(dwJobID);
    return 0;
  }
  // ScanMFT overwrites psRootDirectory, so a tree left by an earlier scan has to be freed before
  // it runs.
  FreeRoot(v);
  if (!ScanMFT(NTFS_ROOT_RECORD, v, 0, cat)) {
    FreeRoot(v);
    NTFSFreeAllocatedResourcesForScan(v);
    AddRecordEvent(cat);
    GiveBack(dwJobID);
    return 0;
  }
  // This must come before FreeRoot, which clears the tree and the security file's entry that the
  // scan has just prepared.
  NTFS_ACLBuildSecurityLUT(cat, v);
  FreeRoot(v);
  NTFSFreeAllocatedResourcesForScan(v);
  GiveBack(dwJobID);
  return 1;
}
