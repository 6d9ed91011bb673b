// The shared Unix volume record, UFS inodes into file descriptors, reads of a
// file through its sectors list, directory look-up, and the path routines.
#include "filesystems/Unix.h"

#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "foundation/MemPool.h"
#include "volumes/FSIO.h"

#include <cstring>

// One pool serves the UFS and ext2 kinds of record; its lock handle also tells UnixInitialize
// whether the pool has been made.
MEM_POOL_def msUnixVolumeInfo;

namespace {

// Built byte by byte, so the source needs no alignment: the bytes 00 01 19 54 give 0x00011954 when
// read as big-endian.
DWORD Get32(const BYTE* p, DWORD flBig) {
  return flBig ? DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]
               : DWORD(p[3]) << 24 | DWORD(p[2]) << 16 | DWORD(p[1]) << 8 | p[0];
}
WORD Get16(const BYTE* p, DWORD flBig) { return flBig ? WORD(p[0] << 8 | p[1]) : WORD(p[1] << 8 | p[0]); }
QWORD Get64(const BYTE* p, DWORD flBig) {
  QWORD v = 0;
  // Step i supplies bits 8 * i and up, so the lowest byte is taken from p[7] in big-endian data
  // and from p[0] otherwise.
  for (int i = 0; i < 8; ++i) v |= QWORD(p[flBig ? 7 - i : i]) << (8 * i);
  return v;
}

// Clearing the head sets its inode count to 0, which marks the window as empty; the data behind it
// is left as it came until a read fills it.
BYTE* NewCache() {
  auto* b = static_cast<BYTE*>(AllocateScanBuffer());
  if (b) memset(b, 0, UNIX_CACHE_HEAD);
  return b;
}

// Sectors one block number counts, and block numbers one block spans.
QWORD SectorsPerUnit(const UNIX_VOLUME_INFO_def* u) {
  // UFS block numbers count fragments, the other kind's count whole blocks. A fragment shift of 1
  // makes one number worth 2 sectors.
  return u->dwKind == UNIX_KIND_UFS ? QWORD(1) << (u->dwFragmentShift & 31) : u->dwBlockSize / 512;
}
QWORD UnitsPerBlock(const UNIX_VOLUME_INFO_def* u) {
  // The distance between the numbers of two adjacent blocks: an 8,192-byte block is 16 sectors,
  // and with a shift of 1 that makes 8.
  return u->dwKind == UNIX_KIND_UFS ? (QWORD(u->dwBlockSize) / 512) >> (u->dwFragmentShift & 31) : 1;
}

// The sectors list of one file built from its block numbers: runs of
// consecutive blocks become extents; the list covers exactly the file's size.
struct Walk {
  FS_VOLUME_INFO_def* psVolume;
  UNIX_VOLUME_INFO_def* psUnix;
  FS_FILE_INFO_ENTRY_def* psFile;
  FS_SECTORS_BLOCK_def* psLast = nullptr;
  // Reduced when a run is flushed, not when a block is added, so tests of what remains must count
  // the open run too.
  QWORD qwLeft = 0;        // bytes of the file not covered yet
  QWORD qwRunStart = 0;    // block number of the open run
  QWORD qwRunCount = 0;    // blocks in it
  QWORD qwBlockSectors = 0;   // sectors of one block
  QWORD qwUnitSectors = 0;    // sectors of one block number
  QWORD qwUnitsPerBlock = 0;
  // One buffer for each depth, so a pointer block stays loaded while the blocks below it are read.
  BYTE* apbLevel[3] = {nullptr, nullptr, nullptr};

  // Closes the open run and cuts it to the sectors the file still needs: for 10,000 bytes in two
  // 8,192-byte blocks the run has 32 sectors, of which 20 are listed.
  void Flush() {
    if (!qwRunCount) return;
    QWORD sectors = qwRunCount * qwBlockSectors;
    const QWORD need = (qwLeft + 511) / 512;
    if (sectors > need) sectors = need;
    InsertEntryToSectorsList(psUnix->qwStartSector + qwRunStart * qwUnitSectors, sectors, &psFile->sSectorsList,
                             &psLast);
    // Stops at 0, because the last sector usually reaches past the file's last byte.
    qwLeft = qwLeft > sectors * 512 ? qwLeft - sectors * 512 : 0;
    qwRunCount = 0;
  }
  // One data block of the file; false on a hole (a zero block number inside
  // the file's size), which cannot be expressed in a sectors list.
  bool Add(QWORD n) {
    if (!n) return false;
    // The next number must follow the whole run: with 8 units per block, a run of two blocks from
    // 800 is continued by 816 and by no other number.
    if (qwRunCount && n == qwRunStart + qwRunCount * qwUnitsPerBlock) {
      ++qwRunCount;
    } else {
      // The old run must be listed before its start and count are overwritten.
      Flush();
      qwRunStart = n;
      qwRunCount = 1;
    }
    return true;
  }
  // Includes blocks that have been added but not flushed. An empty file is done at once, so none
  // of its block numbers is looked at.
  bool Done() const { return qwLeft <= (qwRunCount * qwBlockSectors) * 512; }
  // Blocks still wanted after the open run.
  bool Wanted() const { return !Done(); }
  // A pointer block of depth 1 (single), 2 (double) or 3 (triple indirect).
  bool Indirect(QWORD n, int depth, const char* pszWho) {
    if (!n) return false;
    BYTE*& buffer = apbLevel[depth - 1];
    // Allocated when a depth is first needed, then reused for later blocks of that depth.
    if (!buffer && !(buffer = static_cast<BYTE*>(AllocateScanBuffer()))) {
      EVENT_LOG_TRACE(16, FS, "%s: could not allocate memory for scan buffer, aborting.\n", pszWho);
      return false;
    }
    const QWORD sector = psUnix->qwStartSector + n * qwUnitSectors;
    if (FS_IO_S_ReadLogicalBlock(sector, qwBlockSectors, buffer, psVolume, nullptr, nullptr) != 0) {
      EVENT_LOG_TRACE(14, FS, "%s: could not read indirect Block at 0x%x, aborting.\n", pszWho,
                      static_cast<unsigned>(sector));
      return false;
    }
    const DWORD entries = psUnix->dwBlockSize / 4;
    // Stops as soon as the file's size is covered, so the unused zero entries after its last block
    // are not taken for holes.
    for (DWORD i = 0; i < entries && Wanted(); ++i) {
      const QWORD e = Get32(buffer + 4 * i, psUnix->flBigEndian);
      // Depth 1 entries are data blocks; deeper entries lead one level down. Each level uses its
      // own buffer, so this loop can go on with its next entry after the call returns.
      if (depth == 1 ? !Add(e)
                     : !Indirect(e, depth - 1,
                                 depth == 2 ? "GetSingleIndirectBlockInfo" : "GetDoubleIndirectBlockInfo"))
        return false;
    }
    return true;
  }
  ~Walk() {
    // Frees the buffers however BuildSectors ends; depths that were not reached still hold null.
    for (BYTE* b : apbLevel) FreeScanBuffer(b);
  }
};

// The sectors list of the inode's blocks into the descriptor; false (list
// released) when a block cannot be placed.
bool BuildSectors(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def* f, const QWORD* pqwBlocks, QWORD qwSize) {
  UNIX_VOLUME_INFO_def* u = UnixOf(v);
  Walk w{v, u, f, nullptr};
  w.qwLeft = qwSize;
  w.qwBlockSectors = u->dwBlockSize / 512;
  w.qwUnitSectors = SectorsPerUnit(u);
  w.qwUnitsPerBlock = UnitsPerBlock(u);
  bool ok = true;
  // The levels are tried in file order and each stops once the size is covered. With 8,192-byte
  // blocks the 12 direct numbers cover 98,304 bytes, and the single indirect block adds 2,048
  // blocks.
  for (int i = 0; i < 12 && ok && w.Wanted(); ++i) ok = w.Add(pqwBlocks[i]);
  if (ok && w.Wanted()) ok = w.Indirect(pqwBlocks[12], 1, "GetSingleIndirectBlockInfo");
  if (ok && w.Wanted()) ok = w.Indirect(pqwBlocks[13], 2, "GetDoubleIndirectBlockInfo");
  if (ok && w.Wanted()) ok = w.Indirect(pqwBlocks[14], 3, "GetTripleIndirectBlockInfo");
  if (ok && w.Wanted()) ok = false;  // more bytes than the block numbers reach
  // The last run is still open at this point; without this call it would be missing from the list.
  if (ok) w.Flush();
  // Runs flushed before the failure are dropped too, so a file is listed completely or not at all.
  if (!ok) FreeSectorsBlock(&f->sSectorsList);
  return ok;
}

// Loads the inode's window into the cache; its 128 bytes, or null.
const BYTE* ReadInodeTable(FS_VOLUME_INFO_def* v, QWORD qwInode) {
  UNIX_VOLUME_INFO_def* u = UnixOf(v);
  if (!u->pbInodeTableCache && !(u->pbInodeTableCache = NewCache())) {
    EVENT_LOG_TRACE(16, FS, "ReadInodeTable: could not allocate memory for Inode Table.\n");
    return nullptr;
  }
  auto* head = reinterpret_cast<UNIX_INODE_CACHE_HEAD_def*>(u->pbInodeTableCache);
  BYTE* data = u->pbInodeTableCache + UNIX_CACHE_HEAD;
  // On a hit the result points into the cache, so it holds until the next load or release of the
  // window.
  if (head->qwInodes && qwInode >= head->qwFirstInode && qwInode < head->qwFirstInode + head->qwInodes)
    return data + (qwInode - head->qwFirstInode) * UNIX_INODE_SIZE;
  // The old window is wiped before the load, so a failure below leaves an empty window and not
  // inodes under the wrong numbers.
  memset(u->pbInodeTableCache, 0, UNIX_CACHE_HEAD + UNIX_CACHE_BYTES);
  // Rounded down to the first of the four 128-byte inodes in a sector, so the window begins on a
  // sector boundary: inode 10 gives 8.
  const QWORD first = qwInode & ~QWORD(3);
  const QWORD sector = GetStartSectorForUnixInode(first, u);
  if (sector == ~0ull) {
    EVENT_LOG_TRACE(12, FS, "ReadInodeTable: could not find start sector for inode, aborting.\n");
    return nullptr;
  }
  // The window must not run into the next group, whose inodes lie elsewhere: with 1,024 per group,
  // inode 1,000 gets 24. The divisor is known to be non-zero because GetStartSectorForUnixInode
  // has already refused such a record.
  const QWORD groupEnd = (qwInode / u->dwInodesPerGroup + 1) * u->dwInodesPerGroup;
  QWORD count = groupEnd - first;
  if (count > UNIX_INODE_WINDOW) count = UNIX_INODE_WINDOW;
  if (FS_IO_S_ReadLogicalBlock(sector, 32, data, v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(14, FS, "ReadInodeTable: could not read Inode Table block at 0x%x.\n",
                    static_cast<unsigned>(sector));
    return nullptr;
  }
  // The head is filled after the read has succeeded, which is what makes the window valid.
  head->qwFirstSector = sector;
  head->qwFirstInode = first;
  head->qwInodes = count;
  return data + (qwInode - first) * UNIX_INODE_SIZE;
}

}  // namespace

// ---- the record

int UnixInitialize(void) {
  // Calling it again is harmless: a pool that has its lock is kept.
  if (msUnixVolumeInfo.hLock) return 1;
  if (!MEM_S_CreateMEMPool(&msUnixVolumeInfo, sizeof(UNIX_VOLUME_INFO_def), 20, 10, "msUnixVolumeInfo")) {
    EVENT_LOG_TRACE(18, FS, "UnixInitialize: FATAL Error could not allocate volume info structures for unix.\n");
    FatalError();
  }
  return 1;
}

UNIX_VOLUME_INFO_def* UnixAllocateVolumeInfo(void) {
  auto* u = static_cast<UNIX_VOLUME_INFO_def*>(MEM_S_GetChunk(&msUnixVolumeInfo));
  // Zeroing leaves the cache pointers null, so a record can be released at any stage of being
  // filled.
  if (u) memset(u, 0, sizeof *u);
  return u;
}

void UnixReleaseVolumeInfo(UNIX_VOLUME_INFO_def* u) {
  if (!u) return;
  // The buffers must go back before the record is cleared, since it holds the pointers to them.
  FreeScanBuffer(u->pbInodeTableCache);
  if (u->dwKind == UNIX_KIND_EXT2) {
    FreeScanBuffer(u->pbGroupDescCache);
    FreeScanBuffer(u->pbBitmapCache);
  }
  memset(u, 0, sizeof *u);
  MEM_S_FreeChunk(&msUnixVolumeInfo, u);
}

int CopyUNIXVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource) {
  if (!psTarget || !psSource || !psSource->pvFSVolumeInfo) return 0;
  UNIX_VOLUME_INFO_def* u = UnixAllocateVolumeInfo();
  if (!u) {
    EVENT_LOG_TRACE(18, FS, "CopyUFSVolumeInfo: Could not allocate memory for UNIX volume info.\n");
    return 0;
  }
  memcpy(u, UnixOf(psSource), sizeof *u);
  // The plain copy also took over the source's buffer pointers. They are cleared or replaced here,
  // otherwise both records would free the same buffers.
  if (u->dwKind == UNIX_KIND_EXT2) {
    u->pbGroupDescCache = nullptr;
    u->pbBitmapCache = nullptr;
  }
  if (!(u->pbInodeTableCache = NewCache())) {
    EVENT_LOG_TRACE(18, FS, "CopyUFSVolumeInfo: Could not allocate scan buffer for UNIX volume info.\n");
    memset(u, 0, sizeof *u);
    MEM_S_FreeChunk(&msUnixVolumeInfo, u);
    return 0;
  }
  psTarget->pvFSVolumeInfo = u;
  return 1;
}

void UnixFreeAllocatedResourcesForScan(FS_VOLUME_INFO_def* psVolume) {
  UNIX_VOLUME_INFO_def* u = psVolume ? UnixOf(psVolume) : nullptr;
  if (!u) return;
  FreeScanBuffer(u->pbInodeTableCache);
  // The record stays in use, so the pointer must become null; ReadInodeTable then allocates a new
  // cache when one is needed.
  u->pbInodeTableCache = nullptr;
  if (u->dwKind == UNIX_KIND_EXT2) {
    FreeScanBuffer(u->pbGroupDescCache);
    FreeScanBuffer(u->pbBitmapCache);
    u->pbGroupDescCache = nullptr;
    u->pbBitmapCache = nullptr;
  }
}

void UnixFreePartitionInfo(FS_VOLUME_INFO_def* psVolume) {
  if (!psVolume || !psVolume->pvFSVolumeInfo) return;
  UnixReleaseVolumeInfo(UnixOf(psVolume));
  // With the reference cleared, a second call returns at once.
  psVolume->pvFSVolumeInfo = nullptr;
}

bool UnixRecordIsUsable(const UNIX_VOLUME_INFO_def* u) {
  if (!u || !u->dwInodesPerGroup || u->dwBlockSize < 512 || u->dwBlockSize > UNIX_MAX_BLOCK_SIZE ||
      u->dwBlockSize % 512)
    return false;
  // A fragment larger than the block is refused through UnitsPerBlock: 8,192 bytes with a shift of
  // 5 give 16 >> 5 = 0, and runs could not be followed with that.
  if (u->dwKind == UNIX_KIND_UFS)
    return u->qwSectorsPerGroup && u->dwRotationModulus && u->dwFragmentShift < 16 && UnitsPerBlock(u);
  return u->dwKind == UNIX_KIND_EXT2 && u->dwBlocksPerGroup;
}

// ---- inodes

QWORD GetStartSectorForUnixInode(QWORD qwInode, const UNIX_VOLUME_INFO_def* u) {
  // Inode places are worked out for UFS alone; an ext2 record gets all ones, which ReadInodeTable
  // treats as a failure.
  if (!u || u->dwKind != UNIX_KIND_UFS) {
    EVENT_LOG_TRACE(16, FS, "GetStartSectorForUnixInode: unknown Volume type.\n");
    return ~0ull;
  }
  if (!UnixRecordIsUsable(u)) return ~0ull;
  // The inode table begins one block after the group's header, four inodes to a sector. With a
  // start of 0, a header offset of 48 and 8,192-byte blocks, inode 2 is in sector 48 + 16 + 0 =
  // 64.
  const QWORD group = qwInode / u->dwInodesPerGroup, index = qwInode % u->dwInodesPerGroup;
  return u->qwStartSector + group * u->qwSectorsPerGroup + (group % u->dwRotationModulus) * u->qwCylinderGroupStep +
         u->qwCylinderGroupOffset + u->dwBlockSize / 512 + index / 4;
}

// Fills the given descriptor again, or a new one when it is null. Each refusal comes before the
// first change, so a null result leaves the given descriptor as it was.
FS_FILE_INFO_ENTRY_def* UpdateFileDescriptorFromInode(FS_FILE_INFO_ENTRY_def* psFile, const BYTE* pbInode,
                                                      FS_VOLUME_INFO_def* psVolume, QWORD qwInode) {
  UNIX_VOLUME_INFO_def* u = psVolume ? UnixOf(psVolume) : nullptr;
  if (!u || (u->dwKind != UNIX_KIND_UFS && u->dwKind != UNIX_KIND_EXT2)) {
    EVENT_LOG_TRACE(16, FS, "UpdateFileDescriptorFromInode: Error this is not a unix partition.\n");
    return nullptr;
  }
  if (!pbInode || !UnixRecordIsUsable(u)) return nullptr;
  const DWORD big = u->flBigEndian;
  const WORD mode = Get16(pbInode, big);
  WORD type;
  // The top four bits of the mode hold the file type: 0x81A4 gives 0x8000, a regular file. Links,
  // devices and other types get no descriptor.
  switch (mode & 0xF000) {
    case 0x4000: type = FS_FD_DIRECTORY; break;
    case 0x8000: type = UNIX_FD_REGULAR; break;
    default: return nullptr;
  }
  const WORD links = Get16(pbInode + 2, big);
  const QWORD size = Get64(pbInode + 8, big);
  QWORD blocks[15];
  // Twelve direct block numbers, then the single, double and triple indirect ones, in the order
  // BuildSectors expects.
  for (int i = 0; i < 15; ++i) blocks[i] = Get32(pbInode + 40 + 4 * i, big);
  if (psFile) {
    if (psFile->qwFileRefIndex != qwInode)
      EVENT_LOG_TRACE(14, FS,
                      "UpdateFileDescriptorFromInode: there is a match in the hash but the inode number is different "
                      "for inode %d.\n",
                      static_cast<int>(qwInode));
    if (psFile->wFlags & UNIX_FD_HARD_LINK)
      EVENT_LOG_TRACE(14, FS,
                      "UpdateFileDescriptorFromInode: we are releasing the sector list for inode %d which is a hard "
                      "link.\n",
                      static_cast<int>(qwInode));
    // The old list must go first, because the new runs are added to whatever the list holds. The
    // mismatch and hard-link cases above are traced and do not stop the refill.
    FreeSectorsBlock(&psFile->sSectorsList);
  } else if (!(psFile = GetFreeFileInfoEntry())) {
    EVENT_LOG_TRACE(16, FS, "UpdateFileDescriptorFromInode: Error could not allocate memory for inode %d.\n",
                    static_cast<int>(qwInode));
    return nullptr;
  }
  psFile->qwFileRefIndex = qwInode;
  psFile->psVolume = psVolume;
  psFile->sdwLastModified = static_cast<INT>(Get32(pbInode + 24, big));
  psFile->qwFileRealSize = size;
  // An assignment, so flags from an earlier fill, such as the incomplete mark, are dropped before
  // new ones are added.
  psFile->wFlags = type;
  if (links > 1) psFile->wFlags |= UNIX_FD_HARD_LINK;
  // A file whose blocks cannot be placed keeps its descriptor, marked incomplete and with its list
  // released, so callers must not take a result that is not null as proof of readable data.
  if (!BuildSectors(psVolume, psFile, blocks, size)) {
    psFile->wFlags |= UNIX_FD_INCOMPLETE;
    PrintToTrace(" %s was marked as duplicated \n", reinterpret_cast<const char*>(psFile->abName));
  }
  psFile->wFlags |= UNIX_FD_FROM_INODE;
  return psFile;
}

FS_FILE_INFO_ENTRY_def* UpdateEnvelopUnixFileDescriptorFromInode(FS_FILE_INFO_ENTRY_def* psFile, QWORD qwInode,
                                                                 FS_VOLUME_INFO_def* psVolume) {
  if (!psVolume || !UnixOf(psVolume)) return nullptr;
  const BYTE* inode = ReadInodeTable(psVolume, qwInode);
  if (!inode) return nullptr;
  BYTE copy[UNIX_INODE_SIZE];
  // Works on a copy, so the inode bytes do not depend on the cache window staying loaded.
  memcpy(copy, inode, sizeof copy);
  return UpdateFileDescriptorFromInode(psFile, copy, psVolume, qwInode);
}

FS_FILE_INFO_ENTRY_def* CreateUnixFileDescriptorFromInode(QWORD qwInode, FS_VOLUME_INFO_def* psVolume) {
  // The null descriptor asks for a new one, which the caller has to free.
  return UpdateEnvelopUnixFileDescriptorFromInode(nullptr, qwInode, psVolume);
}

// ---- file pieces and directories

QWORD UnixGetFileLength(const FS_FILE_INFO_ENTRY_def* psFile) {
  if (!psFile) return 0;
  if (psFile->wFlags & FS_FD_RESIDENT_DATA) return 512;
  // Counts whole sectors, so it can exceed qwFileRealSize by part of a sector.
  return GetTotalSectorsInList(&psFile->sSectorsList) * 512;
}

DWORD ReadDirectoryFromBlock(QWORD qwPiece, DWORD dwPieceSize, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer) {
  // Pieces are numbered from 1; 0 is refused because the subtraction below would wrap.
  if (!psFile || !pbBuffer || !qwPiece || dwPieceSize < 512) return 0;
  // Piece 3 of 16,384 bytes skips 2 * 32 = 64 sectors of the file.
  QWORD want = dwPieceSize / 512, skip = (qwPiece - 1) * (dwPieceSize / 512);
  DWORD done = 0;
  for (FS_SECTORS_BLOCK_def* n = psFile->sSectorsList.psFirst; n && want; n = n->psNext)
    for (int i = 0; i < n->bCount && i < 2 && want; ++i) {
      QWORD start = n->asExtents[i].dwStart, length = n->asExtents[i].dwLength;
      if (skip >= length) {
        skip -= length;
        continue;
      }
      start += skip;
      length -= skip;
      // The skip is used up in the first extent that is read; later extents count from their
      // start.
      skip = 0;
      const QWORD take = length < want ? length : want;
      if (FS_IO_S_ReadLogicalBlock(start, take, pbBuffer + done, psFile->psVolume, nullptr, nullptr) != 0) {
        EVENT_LOG_TRACE(18, Internal, "\n*** Can not Read file %s*** \n",
                        reinterpret_cast<const char*>(psFile->abName));
        return 0;
      }
      done += static_cast<DWORD>(take * 512);
      want -= take;
    }
  // Shorter than the piece at the end of the list, and 0 beyond it.
  return done;
}

QWORD GetInodeNumberOfFile(FS_FILE_INFO_ENTRY_def* psDirectory, const char* pszName) {
  UNIX_VOLUME_INFO_def* u = psDirectory && psDirectory->psVolume ? UnixOf(psDirectory->psVolume) : nullptr;
  if (!u || (u->dwKind != UNIX_KIND_UFS && u->dwKind != UNIX_KIND_EXT2) || !pszName) {
    EVENT_LOG_TRACE(16, FS, "RescanUnixDirectory: this is not a Solaris or Linux Partition !!!\n");
    return 0;
  }
  auto* buffer = static_cast<BYTE*>(AllocateScanBuffer());
  if (!buffer) {
    EVENT_LOG_TRACE(14, FS,
                    "RescanUnixDirectory: could not allocate memory for scan buffer ( for directory info ), "
                    "aborting.\n");
    FreeSectorsBlock(&psDirectory->sSectorsList);
    return 0;
  }
  const DWORD big = u->flBigEndian;
  const size_t nameLength = strlen(pszName);
  const QWORD length = UnixGetFileLength(psDirectory);
  const QWORD size = psDirectory->qwFileRealSize;
  QWORD found = 0, scanned = 0;
  bool end = false;
  // The step in the loop head also runs after a failed read, so the search moves on to the next
  // piece instead of repeating the bad one.
  for (QWORD piece = 1; !found && !end && scanned < length; ++piece, scanned += UNIX_CACHE_BYTES) {
    const DWORD got = ReadDirectoryFromBlock(piece, UNIX_CACHE_BYTES, psDirectory, buffer);
    if (!got) {
      EVENT_LOG_TRACE(14, FS, "RescanUnixDirectory: could not read directory for inode %d, trying next block.\n",
                      static_cast<int>(psDirectory->qwFileRefIndex));
      continue;
    }
    // Entries are looked for in the part that was really read and belongs to the directory.
    QWORD limit = length - scanned;
    if (limit > got) limit = got;
    DWORD pos = 0;
    while (pos + 8 <= limit) {
      const BYTE* e = buffer + pos;
      const DWORD inode = Get32(e, big);
      if (!inode) break;
      const WORD record = Get16(e + 4, big), nlen = Get16(e + 6, big);
      // The lengths are compared first, so the name comparison stays inside the bytes read, and a
      // longer name with the same beginning does not match.
      if (nlen == nameLength && pos + 8 + nlen <= limit && memcmp(e + 8, pszName, nlen) == 0) {
        found = inode;
        break;
      }
      // A record length of 0 would leave the position unchanged and the loop would not end.
      if (!record) break;
      // The smallest size of this entry: 8 bytes of header, the name and its zero, rounded up to
      // 4. A name of 5 characters needs 16.
      const DWORD minimum = (nlen + 12u) & ~3u;
      pos += record;
      // An entry longer than it needs to be that ends exactly at the directory's size is the last
      // one, so the remaining sectors are not searched.
      if (record > minimum && scanned + pos == size) {
        end = true;
        break;
      }
    }
  }
  FreeScanBuffer(buffer);
  // The directory's list is given up whether or not the name was found; the descriptor needs a
  // refill from its inode before another search.
  FreeSectorsBlock(&psDirectory->sSectorsList);
  return found;
}

// ---- paths

namespace {
void Fold(char* p, char to) {
  if (!p) return;
  // Works in place: the write position cannot pass the read position, because at most one
  // character is written for each one read.
  char* out = p;
  bool run = false;
  for (const char* in = p; *in; ++in) {
    if (*in == '\\' || *in == '/') {
      // The first slash of a run is written and the others are dropped, whichever kind they are:
      // a//b\c becomes a/b/c when the target is a forward slash.
      if (!run) *out++ = to;
      run = true;
    } else {
      *out++ = *in;
      run = false;
    }
  }
  *out = 0;
}
}  // namespace

void ChangeSlashes(char* pszPath) { Fold(pszPath, '/'); }
void ChangeSlashesToWindows(char* pszPath) { Fold(pszPath, '\\'); }
