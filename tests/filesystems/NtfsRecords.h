// Hand-made NTFS structures for the reader's tests: MFT records with their
// update-sequence protection, resident and non-resident attributes, and a
// volume record of the reader on a zeroed heap block.
#pragma once

#include "filesystems/Ntfs.h"
#include "foundation/Endian.h"
#include "foundation/MemPool.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace ntfs_test {

// A 1024-byte "FILE" record: update sequence at 0x30 (3 words), attributes
// from 0x38, closed by the end marker; Protect() writes the sequence number
// at the end of both sectors as the volume keeps it.
struct Record {
  std::vector<BYTE> b = std::vector<BYTE>(1024, 0);
  DWORD at = 0x38;
  Record() {
    memcpy(b.data(), "FILE", 4);
    StoreLe16(&b[4], 0x30);
    StoreLe16(&b[6], 3);
    StoreLe16(&b[20], 0x38);
    StoreLe32(&b[at], 0xFFFFFFFFu);
  }
  // Appends an attribute (header of hdr bytes, then body), 8-aligned; its offset.
  DWORD Add(DWORD type, bool nonResident, const std::u16string& name, WORD id, const std::vector<BYTE>& body,
            DWORD hdr) {
    const DWORD nameOff = hdr;
    const DWORD bodyOff = (nameOff + 2 * static_cast<DWORD>(name.size()) + 7) & ~7u;
    const DWORD len = (bodyOff + static_cast<DWORD>(body.size()) + 7) & ~7u;
    BYTE* a = &b[at];
    memset(a, 0, len);
    StoreLe32(a, type);
    StoreLe32(a + 4, len);
    a[8] = nonResident;
    a[9] = static_cast<BYTE>(name.size());
    StoreLe16(a + 10, static_cast<WORD>(nameOff));
    StoreLe16(a + 14, id);
    for (size_t i = 0; i < name.size(); ++i) StoreLe16(a + nameOff + 2 * i, name[i]);
    if (!nonResident) {
      StoreLe32(a + 16, static_cast<DWORD>(body.size()));
      StoreLe16(a + 20, static_cast<WORD>(bodyOff));
    } else {
      StoreLe16(a + 32, static_cast<WORD>(bodyOff));
    }
    if (!body.empty()) memcpy(a + bodyOff, body.data(), body.size());
    const DWORD where = at;
    at += len;
    StoreLe32(&b[at], 0xFFFFFFFFu);
    return where;
  }
  DWORD Resident(DWORD type, const std::vector<BYTE>& value, const std::u16string& name = u"", WORD id = 0) {
    return Add(type, false, name, id, value, 24);
  }
  // A non-resident attribute with its run list, clusters first..last, size.
  DWORD NonResident(DWORD type, const std::vector<BYTE>& runs, QWORD lastVCN, QWORD size,
                    const std::u16string& name = u"", WORD id = 0, QWORD firstVCN = 0) {
    const DWORD where = Add(type, true, name, id, runs, 64);
    StoreLe64(&b[where + 16], firstVCN);
    StoreLe64(&b[where + 24], lastVCN);
    StoreLe64(&b[where + 48], size);
    return where;
  }
  // A $FILE_NAME value naming the record.
  static std::vector<BYTE> FileName(const std::u16string& name) {
    std::vector<BYTE> v(66 + 2 * name.size(), 0);
    v[64] = static_cast<BYTE>(name.size());
    for (size_t i = 0; i < name.size(); ++i) StoreLe16(&v[66 + 2 * i], name[i]);
    return v;
  }
  void Protect(WORD seq = 0x0007) {
    StoreLe16(&b[0x30], seq);
    for (int s = 0; s < 2; ++s) {
      memcpy(&b[0x32 + 2 * s], &b[512 * s + 510], 2);
      StoreLe16(&b[512 * s + 510], seq);
    }
  }
};

// A reader's volume record on a volume info of its own, outside any pool.
struct Volume {
  FS_VOLUME_INFO_def info{};
  NTFS_VOLUME_INFO_def* n;
  explicit Volume(BYTE spc = 1) {
    n = static_cast<NTFS_VOLUME_INFO_def*>(calloc(1, sizeof(NTFS_VOLUME_INFO_def)));
    info.pvFSVolumeInfo = n;
    info.bSectorsPerCluster = spc;
    info.bFileSystemType = FS_TYPE_NTFS;
  }
  ~Volume() {
    FreeSkipListAndMFTSectorList(n);
    NTFSFreeScanChunks(n);
    free(n);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;
  // Makes a record the one being parsed.
  void Parse(Record& r, QWORD number = 0) {
    memcpy(n->abMFTRecord, r.b.data(), 1024);
    n->asRecords[0].pbRecord = n->abMFTRecord;
    n->asRecords[0].qwRecordNumber = number;
    n->iRecords = 1;
  }
};

// The extents of a sectors list as {start, length} pairs.
inline std::vector<std::pair<DWORD, DWORD>> Extents(const FS_SECTORS_LIST_def& l) {
  std::vector<std::pair<DWORD, DWORD>> out;
  for (const FS_SECTORS_BLOCK_def* b = l.psFirst; b; b = b->psNext)
    for (int i = 0; i < b->bCount; ++i) {
      // Copied out first: the packed fields may sit at any address.
      const DWORD start = b->asExtents[i].dwStart, length = b->asExtents[i].dwLength;
      out.emplace_back(start, length);
    }
  return out;
}

// Frees a descriptor with its stream entries.
inline void FreeWithStreams(FS_FILE_INFO_ENTRY_def* fd) {
  for (FS_FILE_INFO_ENTRY_def* s = fd->psSubDir; s;) {
    FS_FILE_INFO_ENTRY_def* next = s->psNextFile;
    FreeFileInfoEntry(s);
    s = next;
  }
  FreeFileInfoEntry(fd);
}

}  // namespace ntfs_test
