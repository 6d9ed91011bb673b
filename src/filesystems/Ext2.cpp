// The EXT2/EXT3 reader: super block, record, binding and used-block map.
#include "filesystems/Ext2.h"

#include "cow/CowBitmapReads.h"
#include "filesystems/Unix.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "repository/BlockMapRecords.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"

#include <cstring>

namespace {

// Recognises an EXT2 or EXT3 volume by its super block, fills the volume's UNIX record from it,
// and later turns the groups' block bitmaps into used-block marks for one megablock.
// EXT2Initialize hands these steps to the file-system layer as callbacks. The map builder relies
// on a record filled by GetEXT2SuperBlockInfo, since its group arithmetic uses the sizes stored
// there. It walks the groups and fetches each bitmap through two sector caches kept in that
// record, so both caches are shared by successive calls for the same volume.
DWORD Get32(const BYTE* p, DWORD flSwap) {
  return flSwap ? DWORD(p[0]) << 24 | DWORD(p[1]) << 16 | DWORD(p[2]) << 8 | p[3]
                : DWORD(p[3]) << 24 | DWORD(p[2]) << 16 | DWORD(p[1]) << 8 | p[0];
}
// The bytes 53 EF give 0xEF53 with the flag at 0 and 0x53EF with it set.
WORD Get16(const BYTE* p, DWORD flSwap) { return flSwap ? WORD(p[0] << 8 | p[1]) : WORD(p[1] << 8 | p[0]); }

// Sectors are 512 bytes throughout, so a 4096-byte block is 8 of them.
QWORD SectorsPerBlock(const UNIX_VOLUME_INFO_def* u) { return u->dwBlockSize / 512; }
// Rounds up so that a short last group counts: 20000 blocks with first data block 1 and 8192 per
// group give (19999 + 8191) / 8192 = 3. Blocks per group must not be 0, which Acceptable ensures.
QWORD GroupCount(const UNIX_VOLUME_INFO_def* u) {
  const QWORD blocks = u->dwBlockCount > u->dwFirstDataBlock ? u->dwBlockCount - u->dwFirstDataBlock : 0;
  return (blocks + u->dwBlocksPerGroup - 1) / u->dwBlocksPerGroup;
}

int GetPartitionInfoOperation(FS_VOLUME_INFO_def* v) { return GetEXT2SuperBlockInfo(0, v); }
void FreeOperation(FS_VOLUME_INFO_def* v) { UnixFreePartitionInfo(v); }

// Whether a super block read at pbSuper is one this reader takes; the
// reason traced when not.
bool Acceptable(const BYTE* sb, DWORD sw, int index) {
  const DWORD shift = Get32(sb + 0x18, sw);
  // Shift 4 means 1024 << 4 = 16384 bytes, the largest block taken. The test comes before the
  // shift below, which would be undefined for counts of 32 or more.
  if (shift > 4) {
    const QWORD size = shift < 32 ? QWORD(1024) << shift : 0;
    EVENT_LOG_TRACE(16, EXT2,
                    "GetEXT2SuperBlockInfo: Error Block size is bigger then 8k (%d), buffer size is 8k, aborting.\n",
                    static_cast<int>(size));
    return false;
  }
  const DWORD blockSize = 1024u << shift;
  // A group may have at most as many blocks as one bitmap block has bits, 4096 * 8 = 32768 for 4
  // KB blocks; otherwise its bitmap would not fit in the one block that is read.
  const DWORD blocksPerGroup = Get32(sb + 0x20, sw), inodesPerGroup = Get32(sb + 0x28, sw);
  const DWORD blocks = Get32(sb + 0x04, sw), firstData = Get32(sb + 0x14, sw);
  // The map divides by the group size and reads one bitmap block per group.
  if (!blocksPerGroup || !inodesPerGroup || !blocks || blocksPerGroup > blockSize * 8 || firstData > 1 ||
      firstData >= blocks) {
    EVENT_LOG_TRACE(14, EXT2,
                    "GetEXT2SuperBlockInfo: refused super block of volume %d (blocks %u, per group %u, inodes per "
                    "group %u, first data block %u).\n",
                    index, blocks, blocksPerGroup, inodesPerGroup, firstData);
    return false;
  }
  return true;
}

// Reads 16 sectors at that sector; whether they hold an EXT2 super block
// with the magic in the volume's order.
bool ReadSuper(FS_VOLUME_INFO_def* v, QWORD sector, BYTE* buffer) {
  // This read reports success as 0, unlike the functions here that return 1.
  if (FS_IO_S_ReadLogicalBlock(sector, 16, buffer, v, nullptr, nullptr) != 0) return false;
  return Get16(buffer + 0x38, v->flBigEndian) == EXT2_MAGIC;
}

}  // namespace

int EXT2Initialize(void) {
  FS_TYPE_OPERATIONS_def ops{};
  ops.pfnGetPartitionInfo = GetPartitionInfoOperation;
  ops.pfnInitialize = EXT2InitVolumeInfo;
  // Refresh is the same routine as initialise: it reads the super block again into the existing
  // record.
  ops.pfnRefresh = EXT2InitVolumeInfo;
  ops.pfnCreateMegaBlockLut = EXT2CreateMegaBlockLut;
  ops.pfnCopyState = CopyUNIXVolumeInfo;
  ops.pfnFreeState = FreeOperation;
  FS_S_RegisterTypeOperations(FS_TYPE_EXT2, &ops);
  return 1;
}

int EXT2_S_IsExt3Volume(const BYTE* pSuperBlock) {
  if (!pSuperBlock) return 0;
  const BYTE* j = pSuperBlock + 224;
  // Testing the four bytes for any set bit gives the same answer in either byte order, so no swap
  // flag is needed.
  return (j[0] | j[1] | j[2] | j[3]) != 0;
}

// ---- super block

QWORD FindEXT2SuperBlock(FS_VOLUME_INFO_def* v) {
  // Two buffers, because each probe overwrites its own while the descriptor table must stay for
  // the next candidates. Positions derived from the table are tried first, then the default ones,
  // and the first hit ends the search.
  auto* table = static_cast<BYTE*>(AllocateScanBuffer());
  auto* probe = static_cast<BYTE*>(AllocateScanBuffer());
  QWORD found = ~0ull;
  if (!table || !probe) {
    EVENT_LOG_TRACE(14, EXT2, "FindEXT2SuperBlock: could not allocate memory for Super Block Scan, aborting.\n");
    FreeScanBuffer(table);
    FreeScanBuffer(probe);
    return found;
  }
  const DWORD sw = v->flBigEndian;
  auto isSuper = [&](QWORD sector) {
    if (FS_IO_S_ReadLogicalBlock(sector, 32, probe, v, nullptr, nullptr) != 0) {
      EVENT_LOG_TRACE(12, EXT2, "FindEXT2SuperBlock: could not read Super Block at 0x%x, skipping to next.\n",
                      static_cast<unsigned>(sector));
      return false;
    }
    // Takes the magic in either byte order; the caller reads the sector again through ReadSuper,
    // which insists on the volume's own order.
    const WORD magic = Get16(probe + 0x38, 0);
    return magic == EXT2_MAGIC || magic == 0x53EF;
  };
  // The descriptor table of a volume with 4 KB blocks: group 1's block
  // bitmap follows its backup super block and one descriptor block.
  if (FS_IO_S_ReadLogicalBlock(8, 32, table, v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(12, EXT2, "FindEXT2SuperBlock: could not read group descriptor at 0x%x, aborting.\n", 8u);
  } else {
    // Starts at group 1, because group 0 holds the primary. The bound keeps to the first 4096
    // bytes, descriptors 1 to 127, and a zero bitmap address ends the table.
    for (DWORD d = 1; found == ~0ull && (d + 1) * EXT2_DESCRIPTOR_SIZE <= 4096; ++d) {
      const DWORD bitmap = Get32(table + d * EXT2_DESCRIPTOR_SIZE, sw);
      if (!bitmap) break;
      // Smaller values would wrap around in the subtraction below.
      if (bitmap < 2) continue;
      for (QWORD size = 1024; found == ~0ull && size <= 4096; size *= 2) {
        // The block size is still unknown, so each one is tried. Bitmap block 32770 with 4 KB
        // blocks gives 8 * 32768 = sector 262144, the start of group 1.
        const QWORD sector = size / 512 * (bitmap - 2);
        if (isSuper(sector)) found = sector;
      }
    }
  }
  // Group 1's backup where mke2fs puts it by default (blocks per group = 8 ×
  // block size), for volumes whose reserved descriptor blocks or flexible
  // groups move the bitmap away from the backup.
  for (QWORD size = 1024; found == ~0ull && size <= 4096; size *= 2) {
    // With 1 KB blocks group 0 starts at block 1, hence the extra block: (8192 + 1) * 2 = sector
    // 16386. With 4 KB blocks it is 32768 * 8 = 262144.
    const QWORD sector = (size * 8 + (size == 1024 ? 1 : 0)) * (size / 512);
    if (isSuper(sector)) found = sector;
  }
  FreeScanBuffer(table);
  FreeScanBuffer(probe);
  return found;
}

int GetEXT2SuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* v) {
  if (!v) return 0;
  auto* buffer = static_cast<BYTE*>(AllocateScanBuffer());
  if (!buffer) {
    EVENT_LOG_TRACE(14, EXT2, "GetEXT2SuperBlockInfo: could not allocate memory for Super Block Scan, aborting.\n");
    return 0;
  }
  UNIX_VOLUME_INFO_def* u = UnixOf(v);
  if (!u) {
    if (!(u = UnixAllocateVolumeInfo())) {
      EVENT_LOG_TRACE(16, EXT2, "GetEXT2SuperBlockInfo: could not allocate memory for Volume Info.\n");
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
      FreeScanBuffer(buffer);
      return 0;
    }
    u->dwKind = UNIX_KIND_EXT2;
    // Attached before the super block is checked, so the record stays with the volume even when a
    // later step returns 0; the next call reuses it.
    v->pvFSVolumeInfo = u;
  }
  bool found = ReadSuper(v, qwStartSector + EXT2_SUPER_BLOCK_SECTOR, buffer);
  if (!found) {
    const QWORD backup = FindEXT2SuperBlock(v);
    // Read again because the search used buffers of its own.
    found = backup != ~0ull && ReadSuper(v, backup, buffer);
  }
  if (!found) {
    EVENT_LOG_TRACE(14, EXT2, "GetEXT2SuperBlockInfo: could not find SuperBlock for volume %d, aborting.\n",
                    v->bIndex);
    FreeScanBuffer(buffer);
    return 0;
  }
  const DWORD sw = v->flBigEndian;
  // Checked before any value is stored, so a refused super block leaves the values of a reused
  // record as they were.
  if (!Acceptable(buffer, sw, v->bIndex)) {
    FreeScanBuffer(buffer);
    return 0;
  }
  // The caches of a reused record stay; every value is filled again.
  memcpy(v->szLogicalName, buffer + 0x78, 16);
  // A label of the full 16 bytes has no terminator of its own.
  v->szLogicalName[16] = 0;
  u->dwKind = UNIX_KIND_EXT2;
  u->dwBlockSize = 1024u << Get32(buffer + 0x18, sw);
  u->dwInodesPerGroup = Get32(buffer + 0x28, sw);
  const DWORD inodes = Get32(buffer + 0x00, sw), freeInodes = Get32(buffer + 0x10, sw);
  // Gives 0 instead of a huge wrapped number when the free count exceeds the total.
  u->dwInodesInUse = inodes > freeInodes ? inodes - freeInodes : 0;
  u->dwFirstDataBlock = Get32(buffer + 0x14, sw);
  u->qwStartSector = qwStartSector;
  u->dwBlockCount = Get32(buffer + 0x04, sw);
  u->dwBlocksPerGroup = Get32(buffer + 0x20, sw);
  // Depends on dwBlockSize, so it has to follow that assignment.
  const QWORD s = SectorsPerBlock(u);
  // Fits a DWORD: the largest accepted group is 131072 blocks of 32 sectors, 4194304 in all.
  u->dwSectorsPerGroup = static_cast<DWORD>(s * u->dwBlocksPerGroup);
  // The table follows the super block's block: (1 + 1) * 2 = sector 4 with 1 KB blocks, (0 + 1) *
  // 8 = sector 8 with 4 KB blocks. The start sector is added where this is used.
  u->qwGroupDescSector = (u->dwFirstDataBlock + 1) * s;
  const DWORD incompat = Get32(buffer + 0x60, sw), roCompat = Get32(buffer + 0x64, sw);
  u->flFileType = (incompat & 0x2) ? 1 : 0;  // the file-type feature
  u->flMapsEveryBlock = (incompat & EXT2_INCOMPAT_UNMAPPED) || (roCompat & EXT2_RO_COMPAT_UNMAPPED) ? 1 : 0;
  v->wBytesPerSector = 512;
  // Counted in sectors, not bytes.
  v->qwSize = s * u->dwBlockCount;
  FreeScanBuffer(buffer);
  return 1;
}

int EXT2InitVolumeInfo(FS_VOLUME_INFO_def* v) {
  if (GetEXT2SuperBlockInfo(0, v)) return 1;
  EVENT_LOG_TRACE(14, EXT2, "EXT2InitVolumeInfo: EXT2InitVolumeInfo failed vol [0x%x]\n",
                  v ? v->dwVolumeSignature : 0u);
  return 0;
}

// ---- caches and the map

int IsNeededToReadFromDisk(const BYTE* pbCache, QWORD qwFirstSector, QWORD qwSectors) {
  if (!pbCache) return 1;
  const auto* h = reinterpret_cast<const UNIX_SECTOR_CACHE_HEAD_def*>(pbCache);
  // A sector count of 0 marks an empty cache, whatever its first sector says.
  if (!h->qwSectors) return 1;
  // The whole range must lie inside. With sectors 100 to 131 cached, 12 sectors from 120 are a
  // hit, while 13 need a read.
  return qwFirstSector >= h->qwFirstSector && qwFirstSector + qwSectors <= h->qwFirstSector + h->qwSectors ? 0 : 1;
}

int EXT2AllocateResourcesForBitamp(FS_VOLUME_INFO_def* v) {
  UNIX_VOLUME_INFO_def* u = v ? UnixOf(v) : nullptr;
  if (!u || u->dwKind != UNIX_KIND_EXT2) return 0;
  for (BYTE** cache : {&u->pbGroupDescCache, &u->pbBitmapCache}) {
    // An existing cache keeps its contents. If the second allocation fails, the first buffer stays
    // in the record for the next call.
    if (*cache) continue;
    if (!(*cache = static_cast<BYTE*>(AllocateScanBuffer()))) {
      EVENT_LOG_TRACE(cache == &u->pbGroupDescCache ? 18 : 14, EXT2,
                      "EXT2AllocateResourcesForBitamp: failed to allocate scan buffer\n");
      return 0;
    }
    // Zeroing the head sets its sector count to 0, so the first lookup reads from disk.
    memset(*cache, 0, UNIX_CACHE_HEAD);
  }
  return 1;
}

int GetBitMapSectorsFromGroupsDesc(FS_VOLUME_INFO_def* v, DWORD dwJobID, QWORD qwGroup, DWORD dwPiece,
                                   DWORD* pdwSectors) {
  UNIX_VOLUME_INFO_def* u = v ? UnixOf(v) : nullptr;
  if (!u || !u->pbGroupDescCache || !u->pbBitmapCache || !pdwSectors) return 0;
  const QWORD s = SectorsPerBlock(u);
  // A block has at most 32 sectors, so piece 0 already covers its whole bitmap and higher pieces
  // are refused.
  if (QWORD(dwPiece) * 32 >= s || qwGroup >= GroupCount(u)) return 0;
  // The descriptor, from the cached sectors of the table.
  const QWORD tableSectors = (GroupCount(u) + 15) / 16;
  // A sector holds 512 / 32 = 16 descriptors: group 35 is in table sector 2 as entry 3, at byte
  // 96.
  const QWORD descSector = u->qwStartSector + u->qwGroupDescSector + qwGroup / 16;
  auto* dh = reinterpret_cast<UNIX_SECTOR_CACHE_HEAD_def*>(u->pbGroupDescCache);
  if (IsNeededToReadFromDisk(u->pbGroupDescCache, descSector, 1)) {
    // Reads ahead up to 32 sectors, enough for 512 groups, but stops at the end of the table.
    QWORD n = tableSectors - qwGroup / 16;
    if (n > 32) n = 32;
    // Emptied before the read, so that a failure cannot leave the head vouching for
    // half-overwritten data.
    dh->qwSectors = 0;
    if (!COW_SYNC_S_ReadBitMapBlock(descSector, n, v, dwJobID, u->pbGroupDescCache + UNIX_CACHE_HEAD)) {
      EVENT_LOG_TRACE(14, EXT2, "GetBitMapSectorsFromGroupsDesc: failed to read protected for job [%d] start sector %llu\n",
                      static_cast<int>(dwJobID), static_cast<unsigned long long>(descSector));
      return 0;
    }
    dh->qwFirstSector = descSector;
    dh->qwSectors = n;
  }
  const BYTE* desc =
      u->pbGroupDescCache + UNIX_CACHE_HEAD + (descSector - dh->qwFirstSector) * 512 + (qwGroup % 16) * 32;
  const DWORD bitmapBlock = Get32(desc, v->flBigEndian);
  // A damaged descriptor must not direct the read outside the volume.
  if (!bitmapBlock || bitmapBlock >= u->dwBlockCount) {
    EVENT_LOG_TRACE(14, EXT2, "GetBitMapSectorsFromGroupsDesc: group %llu names block bitmap %u outside the volume\n",
                    static_cast<unsigned long long>(qwGroup), bitmapBlock);
    return 0;
  }
  QWORD n = s - QWORD(dwPiece) * 32;
  if (n > 32) n = 32;
  const QWORD first = u->qwStartSector + QWORD(bitmapBlock) * s + QWORD(dwPiece) * 32;
  auto* bh = reinterpret_cast<UNIX_SECTOR_CACHE_HEAD_def*>(u->pbBitmapCache);
  // Holding the range is not enough: the map builder reads the bitmap from the start of the
  // buffer, so the cached range must also begin at this sector.
  if (IsNeededToReadFromDisk(u->pbBitmapCache, first, n) || bh->qwFirstSector != first) {
    bh->qwSectors = 0;
    if (!COW_SYNC_S_ReadBitMapBlock(first, n, v, dwJobID, u->pbBitmapCache + UNIX_CACHE_HEAD)) {
      EVENT_LOG_TRACE(14, EXT2, "GetBitMapSectorsFromGroupsDesc: failed to read protected job [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    bh->qwFirstSector = first;
    bh->qwSectors = n;
  }
  *pdwSectors = static_cast<DWORD>(n);
  return 1;
}

QWORD EXT2CreateMegaBlockLut(FS_VOLUME_INFO_def* v, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize, QWORD qwBlocks,
                             QWORD qwMegaBlockStart, DWORD dwJobID) {
  UNIX_VOLUME_INFO_def* u = v ? UnixOf(v) : nullptr;
  if (!u || !psLut || u->dwKind != UNIX_KIND_EXT2 || !UnixRecordIsUsable(u) || qwBlockSize < 512 ||
      qwBlockSize % 512)
    return ~0ull;
  // The table has no entries beyond this, so a larger request is cut short.
  if (qwBlocks > FSI_BLOCKS_IN_MEGABLOCK) qwBlocks = FSI_BLOCKS_IN_MEGABLOCK;
  QWORD count = 0;
  if (u->flMapsEveryBlock) {
    for (QWORD l = 0; l < qwBlocks; ++l) {
      FSI_MEGABLOCK_LUT_ENTRY_def& e = psLut->asEntries[l];
      // An entry already marked for this job is not counted again; a mark left by another job is
      // overwritten and counted.
      if (e.dwOffset == FSI_LUT_OFFSET_NOT_READ && e.dwJobId == dwJobID) continue;
      e.dwOffset = FSI_LUT_OFFSET_NOT_READ;
      e.dwJobId = dwJobID;
      ++count;
    }
    return count;
  }
  if (!EXT2AllocateResourcesForBitamp(v)) {
    EVENT_LOG_TRACE(14, EXT2, "EXT2CreateMegaBlockLut: EXT2AllocateResourcesForBitamp failed\n");
    return ~0ull;
  }
  const QWORD s = SectorsPerBlock(u), G = u->dwSectorsPerGroup;
  // Group 0 starts at the first data block, which is sector 2 of the file system with 1 KB blocks.
  const QWORD base = u->qwStartSector + QWORD(u->dwFirstDataBlock) * s;
  QWORD cur = qwMegaBlockStart / 512;
  const QWORD end = cur + qwBlocks * (qwBlockSize / 512);
  const QWORD groups = GroupCount(u);
  // Kept outside the loop because the marking call gets its address for each group in turn.
  QWORD last = ~0ull;
  while (cur < end) {
    if (cur < base) cur = base;  // the sectors before group 0 belong to no group
    const QWORD g = (cur - base) / G;
    // This is a normal end: the count so far is returned and entries past the last group are left
    // alone.
    if (g >= groups) break;  // past the file system
    const QWORD gs = base + g * G;
    const QWORD blockInGroup = (cur - gs) / s;
    // One piece is 32 sectors of 4096 bits, or 131072 blocks.
    const DWORD piece = static_cast<DWORD>(blockInGroup / 8 / 512 / 32);
    const QWORD pieceFirst = gs + QWORD(piece) * 32 * 4096 * s;
    DWORD n = 0;
    // Marks set for earlier groups stay in the table even though the call reports failure.
    if (!GetBitMapSectorsFromGroupsDesc(v, dwJobID, g, piece, &n)) return ~0ull;
    QWORD bits = QWORD(n) * 4096;
    // Bits past the group's size stand for no block. With 16384 blocks per group and 4 KB blocks,
    // the 32768 bits read are cut to 16384; otherwise the marks would run into the next group.
    if (bits > u->dwBlocksPerGroup) bits = u->dwBlocksPerGroup;
    count += SetMegaBlockLutByBitMap(psLut, qwMegaBlockStart, qwBlockSize, qwBlocks, pieceFirst * 512,
                                     u->pbBitmapCache + UNIX_CACHE_HEAD, bits, u->dwBlockSize, dwJobID, &last, v,
                                     nullptr);
    // Steps from the start of the piece, not from cur, as the bitmap was applied from its first
    // bit even if the megablock starts inside the group. From sector 0 with 32768 blocks of 8
    // sectors, this gives 262144, the next group.
    cur = pieceFirst + bits * s;
  }
  return count;
}
