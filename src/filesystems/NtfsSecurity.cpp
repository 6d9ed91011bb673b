// The security look-up file of NTFS catalogs and the security descriptors of
// catalogued files.
#include "filesystems/NtfsSecurity.h"

#include "catalog/CatalogInfo.h"
#include "catalog/Flr.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsScan.h"
#include "foundation/DataList.h"
#include "foundation/EventLog.h"
#include "foundation/FileHeaders.h"
#include "foundation/HandleMgr.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Masks a file reference down to its low 48 bits, the record number; the upper 16 bits hold the
// record's sequence number and would spoil the sector calculation.
constexpr QWORD kRecordMask = 0xFFFFFFFFFFFFull;

// Appends bytes to a data-list chain in 512-byte chunks.
struct ChainWriter {
  // There is no destructor: on success the caller takes the chain by returning psFirst, and on
  // failure it must call Fail, or the chunks already linked stay allocated.
  DATA_LIST_CHUNK_def* psFirst = nullptr;
  DATA_LIST_CHUNK_def* psLast = nullptr;
  // Tops up the last chunk before taking a new one, so successive calls form one continuous
  // stream. With 512-byte chunks, 20 bytes followed by 700 give a full first chunk (20 + 492) and
  // a second one of 208. A length of 0 allocates nothing and leaves psFirst as it was.
  bool Append(const BYTE* data, DWORD length) {
    while (length) {
      if (!psLast || psLast->dwLength == DATA_LIST_CHUNK_DATA_SIZE) {
        auto* c = static_cast<DATA_LIST_CHUNK_def*>(MEM_S_GetChunk(&DATA_LIST_sDataListPool));
        if (!c) {
          PrintToTrace("\nNTFS security: error in memory pool allocation \n");
          return false;
        }
        c->pNext = nullptr;
        c->dwOffset = 0;
        c->dwLength = 0;
        (psLast ? psLast->pNext : psFirst) = c;
        psLast = c;
      }
      DWORD take = DATA_LIST_CHUNK_DATA_SIZE - psLast->dwLength;
      if (take > length) take = length;
      memcpy(psLast->abData + psLast->dwLength, data, take);
      psLast->dwLength += take;
      data += take;
      length -= take;
    }
    return true;
  }
  // Frees the partial chain and returns null, so that a caller can write "return w.Fail()".
  DATA_LIST_CHUNK_def* Fail() {
    DATA_LIST_S_FreeChunkList(psFirst);
    psFirst = psLast = nullptr;
    return nullptr;
  }
};

// Stores the lowest and highest security id as two little-endian words. The build calls it twice:
// first with zeros, which leaves the file position where the entries are then appended, and again
// with the final values once the index has been walked.
bool WriteRange(NTFS_VOLUME_INFO_def* n) {
  const int h = n->iSecurityFile;
  if (HANDLE_MGR_lseek(h, NTFS_SECURITY_LUT_RANGE_OFFSET, 0) != NTFS_SECURITY_LUT_RANGE_OFFSET) {
    PrintToTrace("\nCatalog NTFS Security Seek Range error \n");
    return false;
  }
  BYTE range[8];
  for (int i = 0; i < 4; ++i) {
    range[i] = static_cast<BYTE>(n->adwSecurityIdRange[0] >> (8 * i));
    range[4 + i] = static_cast<BYTE>(n->adwSecurityIdRange[1] >> (8 * i));
  }
  if (HANDLE_MGR_write(h, range, sizeof range) != static_cast<int>(sizeof range)) {
    PrintToTrace("\nCatalog NTFS Security Seek Range error \n");
    return false;
  }
  return true;
}

// Compares the UTF-16 name, low byte first, with "$secure", ignoring ASCII case. The unit after
// the seventh character must be zero, so a longer name with the same beginning does not match.
bool IsSecureName(const FS_FILE_INFO_ENTRY_def* fd) {
  static const char kName[] = "$secure";
  for (int i = 0; i < 7; ++i) {
    char c = static_cast<char>(fd->abName[2 * i]);
    if (fd->abName[2 * i + 1] || (c >= 'A' && c <= 'Z' ? c + 32 : c) != kName[i]) return false;
  }
  return fd->abName[14] == 0 && fd->abName[15] == 0;
}

// Adapts the entry walk to the sink's callback signature; the context is the volume info that
// holds the open look-up file and the id range.
int SecurityEntries(void* context, const BYTE* first, DWORD bytes, DWORD sw) {
  return NTFS_ACLsParseIndexEntries(static_cast<NTFS_VOLUME_INFO_def*>(context), first, bytes, sw);
}

// The $SII index of $Secure into the open look-up file: 2 when the record
// cannot be read, 0 on a missing or broken index, else the entry walk's result.
int ReadSecureIndex(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  if (!NTFSReadMFTRecord(v, NTFS_SECURE_RECORD, n->abMFTRecord)) return 2;
  // The base record has to be set before BuildFileAttrList, which gets nothing but the volume and
  // so works from the state kept there.
  NtfsSetBaseRecord(n, n->abMFTRecord, NTFS_SECURE_RECORD);
  if (!BuildFileAttrList(v)) {
    NTFSFreeScanChunks(n);
    return 2;
  }
  // Frees the scan chunks on each return below; the attribute views are used up to the end, so the
  // chunks must live as long as this scope.
  struct Release {
    NTFS_VOLUME_INFO_def* n;
    ~Release() { NTFSFreeScanChunks(n); }
  } release{n};
  NTFS_ATTR_VIEW_def a{};
  int i = 0;
  bool found = false;
  // NtfsFirstOfType moves i to the match it finds, and the increment steps past an index root with
  // another name. $Secure carries more than one index, so the type alone does not identify $SII.
  for (; NtfsFirstOfType(v, NTFS_FA_INDEX_ROOT, &i, &a); ++i)
    if (NtfsAttrNameIs(a, "$SII", sw)) {
      found = true;
      break;
    }
  // 32 bytes are the 16-byte index root header plus the 16-byte index header whose fields are read
  // below.
  if (!found || a.bNonResident || a.dwValueLength < 32) {
    PrintToTrace("NTFS_ACLReadSecureIndex: coudn't find  index root FA \n");
    return 0;
  }
  const BYTE perIndex = a.pbValue[12];
  // The byte counts clusters or sectors per index record, depending on the volume. The product is
  // checked against the record size in bytes, and that size wins on a mismatch. With 512-byte
  // sectors, 1 cluster of 8 sectors matches 4096 bytes, while a count of 8 taken as clusters of
  // 128 sectors gives 1024 sectors and is replaced by 4096 / 512 = 8.
  DWORD spi = n->iScanBufferSectors == 32 ? static_cast<DWORD>(perIndex) * v->bSectorsPerCluster : perIndex;
  const DWORD indexBytes = NtfsGet32(a.pbValue + 8, sw);
  if (spi == 0 || spi * NTFS_SECTOR_SIZE != indexBytes) spi = indexBytes / NTFS_SECTOR_SIZE;
  const DWORD offset = NtfsGet32(a.pbValue + 16, sw), total = NtfsGet32(a.pbValue + 20, sw);
  if (offset < 16 || offset > total || 16 + total > a.dwValueLength) {
    PrintToTrace("NTFS_ACLReadSecureIndex: index root header outside its value\n");
    return 0;
  }
  // Both header fields count from the index header at byte 16 of the value. An offset of 16 with a
  // total of 56 puts the first entry at byte 32 and leaves 40 bytes of entries.
  const int rootResult = NTFS_ACLsParseIndexEntries(n, a.pbValue + 16 + offset, total - offset, sw);
  i = 0;
  found = false;
  for (; NtfsFirstOfType(v, NTFS_FA_INDEX_ALLOCATION, &i, &a); ++i)
    if (NtfsAttrNameIs(a, "$SII", sw)) {
      found = true;
      break;
    }
  // A small index fits in its root and has no allocation, so the result of the root walk is then
  // the result of the whole index.
  if (!found) {
    if (!rootResult) PrintToTrace("NTFS_ACLReadSecureIndex: $Secure Index Allocation FA not found \n");
    return rootResult;
  }
  // The root walk returns 0 when an entry could not be written, so there is no point in reading
  // further nodes into the same file.
  if (!rootResult) return 0;
  NTFS_ATTR_VIEW_def bm{};
  int b = 0;
  found = false;
  for (; NtfsFirstOfType(v, NTFS_FA_BITMAP, &b, &bm); ++b)
    if (NtfsAttrNameIs(bm, "$SII", sw)) {
      found = true;
      break;
    }
  if (!found) {
    PrintToTrace("NTFS_ACLReadSecureIndex: $Secure Bit map Index Allocation FA not found \n");
    return 0;
  }
  NTFS_INDEX_BITMAP_def bitmap;
  NtfsIndexBitmapFrom(&bm, sw, &bitmap);
  if (!a.bNonResident || spi == 0) return 0;
  FS_SECTORS_LIST_def list{};
  FS_SECTORS_BLOCK_def* tail = nullptr;
  int result = 0;
  if (BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &list, &tail, nullptr, sw)) {
    NTFS_INDEX_SINK_def sink{};
    sink.psVolume = v;
    // In security mode the entries go to the callback instead of becoming child descriptors, so
    // the sink needs no directory.
    sink.flSecurity = 1;
    sink.pfnEntries = SecurityEntries;
    sink.pvContext = n;
    result = ParseINDXRecordS(&sink, &list, spi, &bitmap);
  }
  // Runs after a failed BuildSectorsList as well, to release blocks linked before the failure.
  FreeSectorsBlock(&list);
  return result;
}

// The whole stream of a chain, at most limit bytes.
std::vector<BYTE> Flatten(DATA_LIST_CHUNK_def* c, size_t limit) {
  std::vector<BYTE> out;
  for (; c && out.size() < limit; c = c->pNext) {
    // Offset and length are clamped to the chunk, so a bad header cannot make the copy leave
    // abData. In a 512-byte chunk, offset 500 with length 100 yields 12 bytes.
    DWORD from = c->dwOffset < DATA_LIST_CHUNK_DATA_SIZE ? c->dwOffset : DATA_LIST_CHUNK_DATA_SIZE;
    DWORD length = c->dwLength;
    if (length > DATA_LIST_CHUNK_DATA_SIZE - from) length = DATA_LIST_CHUNK_DATA_SIZE - from;
    out.insert(out.end(), c->abData + from, c->abData + from + length);
  }
  // The loop tests the limit before it adds a chunk, so the last one can overshoot and is trimmed
  // here.
  if (out.size() > limit) out.resize(limit);
  return out;
}

// Fixed little-endian reads for the look-up file and the security descriptors, in contrast to
// NtfsGet32, which follows the volume's byte order.
DWORD Le32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
WORD Le16(const BYTE* p) { return static_cast<WORD>(p[0] | p[1] << 8); }
void Put32(BYTE* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// The length of the SID at offset o of a descriptor of d bytes, or 0.
// Offsets come from the volume: the sums are taken in 64 bits so that an
// offset near 2^32 cannot wrap past the checks.
DWORD SidLength(const BYTE* sd, DWORD d, DWORD o) {
  // No part may start inside the 20-byte descriptor header, which also turns a missing SID (offset
  // 0) into length 0. Eight bytes must be present before the count byte at o + 1 is read.
  if (o < 20 || QWORD{o} + 8 > d) return 0;
  // A SID has 8 fixed bytes and 4 for each sub-authority: a count of 2 gives 16 bytes.
  const DWORD length = 8 + 4u * sd[o + 1];
  return QWORD{o} + length <= d ? length : 0;
}

// The length of the ACL at offset o, or 0.
DWORD AclLength(const BYTE* sd, DWORD d, DWORD o) {
  if (o < 20 || QWORD{o} + 8 > d) return 0;
  // The ACL's own size word includes its 8-byte header, so a smaller value is malformed.
  const DWORD length = Le16(sd + o + 2);
  return length >= 8 && QWORD{o} + length <= d ? length : 0;
}

}  // namespace

// The catalog's own job has its look-up file directly in the catalog directory, another job in a
// subdirectory: job 12 goes to "job12" below szPath. Builder and reader both take the path from
// here and so agree on the place.
void NTFS_ACLLutPath(const CatalogInfo* c, DWORD job, char* path, size_t size) {
  if (job == c->dwJobID)
    snprintf(path, size, "%s%c%s", c->szPath, '\\', NTFS_SECURITY_LUT_NAME);
  else
    snprintf(path, size, "%s%c%s%u%c%s", c->szPath, '\\', "job", static_cast<unsigned>(job), '\\',
             NTFS_SECURITY_LUT_NAME);
}

// Appends a 16-byte record (id, 64-bit offset, length) to the look-up file for each entry with
// data, and widens the id range. Returns 0 only on a failed write; a malformed entry ends the node
// but still gives 1, so the remaining nodes are read.
int NTFS_ACLsParseIndexEntries(NTFS_VOLUME_INFO_def* n, const BYTE* first, DWORD bytes, DWORD sw) {
  DWORD at = 0;
  while (at + 16 <= bytes) {
    const BYTE* e = first + at;
    const DWORD length = NtfsGet16(e + 8, sw);
    if (length < 16 || length > bytes - at) break;  // malformed: ends this node
    // An entry without data, such as a bare end marker, is skipped. 40 bytes is the end of the
    // last field read, the length word at 36.
    if (NtfsGet16(e + 2, sw) != 0 && length >= 40) {
      NTFS_SECURITY_LUT_ENTRY_def entry;
      entry.dwSecurityId = NtfsGet32(e + 16, sw);
      entry.qwOffset = NtfsGet64(e + 28, sw);
      entry.dwLength = NtfsGet32(e + 36, sw);
      const DWORD id = NtfsGet32(e + 24, sw);
      if (id > n->adwSecurityIdRange[1]) n->adwSecurityIdRange[1] = id;
      // A low bound of 0 means not set yet. From 0 and 0, the ids 300, 256 and 258 give 300-300,
      // then 256-300, and then no change.
      if (n->adwSecurityIdRange[0] == 0 || n->adwSecurityIdRange[0] > id) n->adwSecurityIdRange[0] = id;
      BYTE raw[16];
      Put32(raw, entry.dwSecurityId);
      for (int i = 0; i < 8; ++i) raw[4 + i] = static_cast<BYTE>(entry.qwOffset >> (8 * i));
      Put32(raw + 12, entry.dwLength);
      if (HANDLE_MGR_write(n->iSecurityFile, raw, sizeof raw) != static_cast<int>(sizeof raw)) {
        PrintToTrace("\nCatalog NTFS Security :can not write \n");
        return 0;
      }
    }
    // Flag 2 marks the last entry of the node; what follows it is unused space.
    if (e[12] & 2) break;
    at += length;
  }
  return 1;
}

// Creates the look-up file of the catalogued job and fills it from $Secure. The handle and id
// range are kept in the volume info while the index is walked, so two builds on one volume must
// not overlap.
int NTFS_ACLBuildSecurityLUT(CatalogInfo* c, FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!c || !n) return 0;
  char path[CATALOG_PATH_SIZE + 64];
  NTFS_ACLLutPath(c, c->dwCatalogedJobID, path, sizeof path);
  const int h = File_CreateRepositoryHeader(path, FILE_HEADER_NTFS_SECURITY_LUT, 1);
  if (h < 0) {
    PrintToTrace("\nCatalog NTFS Security Create: error in create Security file\n");
    return 0;
  }
  // A file left by an earlier build loses its entries.
  HANDLE_MGR_chsize(h, FILE_HEADER_LENGTH);
  n->iSecurityFile = h;
  n->adwSecurityIdRange[0] = n->adwSecurityIdRange[1] = 0;
  int result = 0;
  // If the index walk then returns 0, this zero range stays in the file, and NTFS_ACLGetAcl turns
  // down each non-zero id even if some entries were written.
  if (!WriteRange(n)) {
    PrintToTrace("\nCatalog NTFS Security error : fail to write range\n");
  } else if (v->psSecurityFile && IsSecureName(v->psSecurityFile)) {
    n->wSectorsPerIndex = n->wDefaultSectorsPerIndex;
    if (ReadSecureIndex(v) != 0) result = WriteRange(n) ? 1 : 0;
  }
  if (!File_CloseFileInRepository(h, 0)) {
    PrintToTrace("\nCatalog NTFS Security Close: error (Security) file\n");
    result = 0;
  }
  HANDLE_MGR_CloseByName(path);
  n->iSecurityFile = -1;
  return result;
}

// Scans the records from the start in blocks of 64, since nothing here relies on their order, and
// returns the first match. A read of less than one record, including a failed one, ends the
// search.
int NTFS_GetAclCatalogSIDData(int h, DWORD id, NTFS_SECURITY_LUT_ENTRY_def* out) {
  if (HANDLE_MGR_lseek(h, NTFS_SECURITY_LUT_ENTRIES_OFFSET, 0) != NTFS_SECURITY_LUT_ENTRIES_OFFSET) {
    PrintToTrace("\nNTFS_GetAclCatalogSIDData:LUT Security Id %d Not Found\n", static_cast<int>(id));
    return 0;
  }
  BYTE raw[16 * 64];
  for (;;) {
    const int got = HANDLE_MGR_read(h, raw, sizeof raw);
    if (got < 16) break;
    for (int at = 0; at + 16 <= got; at += 16) {
      if (Le32(raw + at) != id) continue;
      out->dwSecurityId = id;
      out->qwOffset = Le32(raw + at + 4) | static_cast<QWORD>(Le32(raw + at + 8)) << 32;
      out->dwLength = Le32(raw + at + 12);
      return 1;
    }
  }
  PrintToTrace("\nNTFS_GetAclCatalogSIDData: Read Fail to LUT Security Seek  error \n");
  return 0;
}

// Copies the entry, head included, from the stream of sec into a new chain that the caller owns.
// The length is checked first, because it comes from the file and decides how much is allocated.
// One short read discards the whole chain.
DATA_LIST_CHUNK_def* NTFS_ACLReadACLData(FS_FILE_INFO_ENTRY_def* sec, const NTFS_SECURITY_LUT_ENTRY_def* e) {
  if (!sec || !e || e->dwLength < NTFS_SDS_ENTRY_HEAD || e->dwLength > NTFS_MAX_SECURITY_ENTRY) return nullptr;
  ChainWriter w;
  BYTE piece[DATA_LIST_CHUNK_DATA_SIZE];
  DWORD left = e->dwLength;
  QWORD at = e->qwOffset;
  while (left) {
    const DWORD want = left < DATA_LIST_CHUNK_DATA_SIZE ? left : DATA_LIST_CHUNK_DATA_SIZE;
    const DWORD got = FLR_S_Read(piece, sec, static_cast<DWORD>(at), static_cast<DWORD>(at >> 32), want);
    if (got != want) {
      PrintToTrace("NTFS_ACLReadACLData: required to read %d bytes while succeded %d bytes\n", static_cast<int>(want),
                   static_cast<int>(got));
      return w.Fail();
    }
    if (!w.Append(piece, got)) return w.Fail();
    left -= got;
    at += got;
  }
  return w.psFirst;
}

// Turns a stored entry (head plus descriptor) into a self-relative descriptor without the head. It
// takes ownership of source, which is freed on success and failure alike, so the caller must go on
// with the result only.
DATA_LIST_CHUNK_def* NTFS_ACLChangeFormat(DATA_LIST_CHUNK_def* source) {
  const std::vector<BYTE> s = Flatten(source, NTFS_MAX_SECURITY_ENTRY);
  DATA_LIST_S_FreeChunkList(source);
  if (s.size() < NTFS_SDS_ENTRY_HEAD + 20) return nullptr;
  // The length word counts the descriptor with or without the entry head.
  DWORD e = Le32(s.data() + 16);
  const BYTE* sd = s.data() + NTFS_SDS_ENTRY_HEAD;
  const DWORD owner = Le32(sd + 4), group = Le32(sd + 8), sacl = Le32(sd + 12), dacl = Le32(sd + 16);
  // A group SID that would end up beyond the counted length shows that the head was left out. With
  // a 20-byte head and the group at 84 in a 100-byte descriptor, a word of 100 is less than 104
  // and becomes 120; a word of 120 stays.
  if (QWORD{group} + NTFS_SDS_ENTRY_HEAD > e) e += NTFS_SDS_ENTRY_HEAD;
  if (e < NTFS_SDS_ENTRY_HEAD + 20 || e > s.size()) return nullptr;
  const DWORD d = e - NTFS_SDS_ENTRY_HEAD;
  const DWORD ownerLength = SidLength(sd, d, owner), groupLength = SidLength(sd, d, group);
  const DWORD saclLength = sacl ? AclLength(sd, d, sacl) : 0, daclLength = dacl ? AclLength(sd, d, dacl) : 0;
  // Owner and group are required; an ACL may be absent (offset 0), but one that is announced must
  // have a valid length.
  if (!ownerLength || !groupLength || (sacl && !saclLength) || (dacl && !daclLength)) {
    PrintToTrace("\nNTFS_ACLChangeFormat: malformed security descriptor\n");
    return nullptr;
  }
  std::vector<BYTE> out(20, 0);
  out[0] = 1;
  // The control word is built anew: 0x8000 says self-relative, and 0x10 and 0x04 are added below
  // when a SACL or a DACL is present.
  WORD control = 0x8000;
  out.insert(out.end(), sd + owner, sd + owner + ownerLength);
  const DWORD groupAt = static_cast<DWORD>(out.size());
  out.insert(out.end(), sd + group, sd + group + groupLength);
  const DWORD aclsAt = static_cast<DWORD>(out.size());
  DWORD newSacl = 0, newDacl = 0;
  // An absent ACL counts as ending at 20, right after the header. With neither ACL the test below
  // therefore holds for any valid pair of SIDs.
  const DWORD aclsEnd = std::max(sacl ? sacl + saclLength : 20, dacl ? dacl + daclLength : 20);
  if (owner >= aclsEnd && group >= aclsEnd) {
    // The SIDs lie after the ACLs: the ACLs keep their stored order and spacing.
    const DWORD sidsAt = std::min(owner, group);
    // Copies everything between the header and the first SID as one block, so both ACLs move by
    // the same distance, aclsAt - 20. With SIDs of 28 and 16 bytes aclsAt is 64, and a DACL stored
    // at 48 lands at 92.
    out.insert(out.end(), sd + 20, sd + sidsAt);
    if (sacl) newSacl = aclsAt + (sacl - 20);
    if (dacl) newDacl = aclsAt + (dacl - 20);
  } else {
    // Here a SID lies before or between the ACLs, so each ACL is copied by itself, SACL first, and
    // gets the current end of the output as its offset.
    if (sacl) {
      newSacl = static_cast<DWORD>(out.size());
      out.insert(out.end(), sd + sacl, sd + sacl + saclLength);
    }
    if (dacl) {
      newDacl = static_cast<DWORD>(out.size());
      out.insert(out.end(), sd + dacl, sd + dacl + daclLength);
    }
  }
  if (sacl) control |= 0x10;
  if (dacl) control |= 0x04;
  out[2] = static_cast<BYTE>(control);
  out[3] = static_cast<BYTE>(control >> 8);
  // The owner SID directly follows the header, hence the constant offset 20.
  Put32(&out[4], 20);
  Put32(&out[8], groupAt);
  Put32(&out[12], newSacl);
  Put32(&out[16], newDacl);
  ChainWriter w;
  if (!w.Append(out.data(), static_cast<DWORD>(out.size()))) {
    PrintToTrace("\nNTFS_ACLChangeFormat: error in memory pool allocation \n");
    return w.Fail();
  }
  return w.psFirst;
}

// A length of 0 returns null, the same as an allocation failure, because no chunk is created.
DATA_LIST_CHUNK_def* NTFS_S_ChainFromBytes(const BYTE* data, DWORD length) {
  ChainWriter w;
  return w.Append(data, length) ? w.psFirst : w.Fail();
}

// Reads the descriptor stored in the file's own record and returns it in the $Secure entry layout,
// so NTFS_ACLChangeFormat can handle both sources. It overwrites the volume's record buffer and
// scan chunks as well as times, flags and possibly size and sectors of fd.
DATA_LIST_CHUNK_def* ReadParseMFTAcl(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def* fd) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n || !fd) return nullptr;
  const DWORD sw = v->flBigEndian;
  const QWORD ref = fd->qwFileRefIndex & kRecordMask;
  BYTE* r = n->abMFTRecord;
  n->wSectorsPerIndex = n->wDefaultSectorsPerIndex;
  // A failed read or parse gets a second try with the chunks freed first; a record with no valid
  // sector returns at once, as repeating the calculation would not help.
  for (int attempt = 0; attempt < 2; ++attempt) {
    NTFSFreeScanChunks(n);
    QWORD second = 0;
    const QWORD sector = CalcMFTStartSector(n, ref, &second);
    if (sector == 0 || sector == NTFS_NOT_FOUND_SECTOR) {
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFTAcl: FATAL Error MFT Index 0x%llx not Exists.\n",
                      static_cast<unsigned long long>(ref));
      return nullptr;
    }
    if (!NtfsReadRecordAt(v, sector, second, r)) {
      EVENT_LOG_TRACE(18, NTFS, "ReadParseMFTAcl: FATAL Error could not read MFT Index 0x%llx.\n",
                      static_cast<unsigned long long>(ref));
      continue;
    }
    // The fix-up must come before any attribute is parsed, since it restores the last two bytes of
    // each sector. The record number at 44 is compared only if the header is long enough to hold
    // it: with the first attribute at 56 it is checked, at 48 it is skipped.
    if (!NtfsIsFileRecord(r) || NtfsGet16(r + 22, sw) == 0 || !ExchFILESequenceNo(r, NTFS_MFT_RECORD_SECTORS, sw) ||
        (NtfsGet16(r + 20, sw) > 52 && NtfsGet32(r + 44, sw) != static_cast<DWORD>(ref)))
      continue;
    NtfsSetBaseRecord(n, r, ref);
    if (!BuildFileAttrList(v)) continue;
    NTFS_ATTR_VIEW_def a;
    int i = 0;
    if (NtfsFirstOfType(v, NTFS_FA_STANDARD_INFORMATION, &i, &a) && !a.bNonResident && a.dwValueLength >= 48) {
      auto toUnix = [](QWORD t) {
        // NTFS times count 100 ns units from 1601; the constant is the distance to 1970. A time
        // 50000000 units past it becomes 5 seconds.
        return static_cast<INT>(static_cast<DWORD>((static_cast<LONGLONG>(t) - 116444736000000000LL) / 10000000));
      };
      // The short form of the attribute (48 bytes) has no security id. The resulting 0 tells
      // NTFS_ACLGetAcl to look in the file's record.
      fd->dwSecurityId = a.dwValueLength >= 72 ? NtfsGet32(a.pbValue + 52, sw) : 0;
      fd->sdwCreated = toUnix(NtfsGet64(a.pbValue, sw));
      fd->sdwLastModified = toUnix(NtfsGet64(a.pbValue + 8, sw));
      fd->sdwMFTChanged = toUnix(NtfsGet64(a.pbValue + 16, sw));
      fd->sdwLastAccessed = toUnix(NtfsGet64(a.pbValue + 24, sw));
      fd->sdwLastChanged = fd->sdwLastModified > fd->sdwMFTChanged ? fd->sdwLastModified : fd->sdwMFTChanged;
    }
    fd->wFlags = static_cast<WORD>((fd->wFlags & ~FS_FD_DIRECTORY) | NTFS_FD_FILE);
    i = 0;
    if (!NtfsFirstOfType(v, NTFS_FA_SECURITY_DESCRIPTOR, &i, &a)) continue;
    BYTE head[NTFS_SDS_ENTRY_HEAD] = {};
    ChainWriter w;
    if (!a.bNonResident) {
      // Only the length word of the made-up head is filled, counting head and descriptor together;
      // it is the one head field NTFS_ACLChangeFormat reads.
      Put32(head + 16, a.dwValueLength + NTFS_SDS_ENTRY_HEAD);
      DATA_LIST_CHUNK_def* out =
          w.Append(head, sizeof head) && w.Append(a.pbValue, a.dwValueLength) ? w.psFirst : w.Fail();
      if (!out) EVENT_LOG_TRACE(18, NTFS, "ReadParseMFTAcl: error in memory pool allocation\n");
      NTFSFreeScanChunks(n);
      return out;
    }
    // Resolves the attribute like file data: its size and sector list are put in fd and read from
    // there below. It needs the attribute's address, so the chunks are freed only afterwards.
    FADataHandler(n->sFAsList[i].pdwAttrAddress, ref, fd, 1, sw, nullptr, v->bSectorsPerCluster, 1);
    const DWORD size = static_cast<DWORD>(fd->qwFileRealSize);
    NTFSFreeScanChunks(n);
    if (size > NTFS_MAX_SECURITY_ENTRY) {
      FreeSectorsBlock(&fd->sSectorsList);
      return nullptr;
    }
    Put32(head + 16, size);
    bool ok = w.Append(head, sizeof head);
    DWORD left = size;
    BYTE sectorData[NTFS_SECTOR_SIZE];
    for (const FS_SECTORS_BLOCK_def* b = fd->sSectorsList.psFirst; ok && b && left; b = b->psNext)
      for (int x = 0; ok && x < b->bCount && x < 2 && left; ++x)
        for (DWORD s = 0; ok && s < b->asExtents[x].dwLength && left; ++s) {
          if (NtfsReadSectors(v, static_cast<QWORD>(b->asExtents[x].dwStart) + s, 1, sectorData) != 0) {
            EVENT_LOG_TRACE(18, NTFS, "ReadParseMFTAcl: FATAL Error could not read Secutity data of MFT Index 0x%llx.\n",
                            static_cast<unsigned long long>(ref));
            ok = false;
            break;
          }
          // The last sector is used in part: with 512-byte sectors, 700 bytes are taken as 512 and
          // 188.
          const DWORD take = left < NTFS_SECTOR_SIZE ? left : NTFS_SECTOR_SIZE;
          ok = w.Append(sectorData, take);
          left -= take;
        }
    FreeSectorsBlock(&fd->sSectorsList);
    // Bytes still left mean that the extents ended before the stated size; a truncated descriptor
    // is dropped rather than returned.
    return ok && !left ? w.psFirst : w.Fail();
  }
  NTFSFreeScanChunks(n);
  return nullptr;
}

DATA_LIST_CHUNK_def* NTFS_ACLGetAclNTFSVer2(FS_FILE_INFO_ENTRY_def* fd) {
  if (!fd || !fd->psVolume) return nullptr;
  // Works on a temporary descriptor because ReadParseMFTAcl rewrites times, flags, size and
  // sectors, which must not change in the caller's entry. Volume and file reference are the inputs
  // it needs.
  FS_FILE_INFO_ENTRY_def* temp = GetFreeFileInfoEntry();
  if (!temp) return nullptr;
  temp->psVolume = fd->psVolume;
  temp->qwFileRefIndex = fd->qwFileRefIndex;
  DATA_LIST_CHUNK_def* chain = ReadParseMFTAcl(fd->psVolume, temp);
  FreeFileInfoEntry(temp);
  return chain;
}

// Finds the descriptor through the look-up file or the file's own record and stores it in fd,
// which owns it: the returned pointer is the same chain and must not be freed separately.
DATA_LIST_CHUNK_def* NTFS_ACLGetAcl(CatalogInfo* c, FS_FILE_INFO_ENTRY_def* fd) {
  if (!c || !fd) return nullptr;
  // An entry that names its own job is looked up in that job's file, since the security ids belong
  // to the snapshot they were read from.
  const DWORD job = fd->dwEntryJobID ? fd->dwEntryJobID : c->dwCatalogedJobID;
  char path[CATALOG_PATH_SIZE + 64];
  NTFS_ACLLutPath(c, job, path, sizeof path);
  const int h = File_CheckRepositoryHeader(path, FILE_HEADER_NTFS_SECURITY_LUT, 0);
  if (h < 0) {
    PrintToTrace("\nNTFS_ACLGetAcl:NTFS Security Create: error in open catalog file (%s)\n", path);
    return nullptr;
  }
  BYTE range[8];
  DATA_LIST_CHUNK_def* chain = nullptr;
  if (HANDLE_MGR_lseek(h, NTFS_SECURITY_LUT_RANGE_OFFSET, 0) != NTFS_SECURITY_LUT_RANGE_OFFSET) {
    PrintToTrace("\nNTFS_ACLGetAcl:: Security Seek Range error \n");
  } else if (HANDLE_MGR_read(h, range, sizeof range) != static_cast<int>(sizeof range)) {
    PrintToTrace("\nNTFS_ACLGetAcl:Security Read Range error \n");
  } else {
    // The range is inclusive and saves a scan of the file for ids outside it; an id inside may
    // still have no entry, which leaves chain null.
    const DWORD low = Le32(range), high = Le32(range + 4), id = fd->dwSecurityId;
    if (id == 0) {
      chain = NTFS_ACLGetAclNTFSVer2(fd);
    } else if (id < low || id > high) {
      PrintToTrace(
          "\nNTFS_ACLGetAcl:SOME THING stinks, It is Not an NT , and security not found, Current Id =%d, Range start = "
          "%d, Range end = %d\n",
          static_cast<int>(id), static_cast<int>(low), static_cast<int>(high));
    } else {
      NTFS_SECURITY_LUT_ENTRY_def entry;
      if (NTFS_GetAclCatalogSIDData(h, id, &entry)) {
        // "$Secure" as it was in the version the object was opened in (a
        // node of the catalog's tree, read under the requester's entry lock).
        const DWORD version = fd->dwVersion ? fd->dwVersion : c->dwJobID;
        FS_FILE_INFO_ENTRY_def* sec = FLR_S_OpenSecurityFileByJobID(c->dwJobID, version);
        if (!sec) {
          PrintToTrace("NTFS_ACLGetAclNTFSVer3: Unable to get $Secure file \n");
        } else {
          chain = NTFS_ACLReadACLData(sec, &entry);
        }
      }
    }
    // Both sources deliver a chain with an entry head, so one conversion serves them; it consumes
    // the old chain.
    if (chain) chain = NTFS_ACLChangeFormat(chain);
  }
  if (!File_CloseFileInRepository(h, 0)) EVENT_LOG_TRACE(18, CATALOG, "Catalog Close: error in close file %s\n", path);
  HANDLE_MGR_CloseByName(path);
  // The previous descriptor is released even if the new lookup failed, so fd then holds null
  // instead of an outdated one.
  if (fd->psSecurityDescriptor) DATA_LIST_S_FreeChunkList(fd->psSecurityDescriptor);
  fd->psSecurityDescriptor = chain;
  return chain;
}
