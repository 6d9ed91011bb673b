// VxFS volumes: the record and its pool, the super block, the allocation
// units of layouts 1 and 2, the object-location table, the fileset headers
// and the structural files of layout 4, release and copy.
#include "filesystems/VxFS.h"

#include "filesystems/VxFSInternal.h"
#include "foundation/EventLog.h"
#include "foundation/MemPool.h"
#include "volumes/FSIO.h"
#include "volumes/FSTree.h"
#include "volumes/VMDB.h"

#include <new>

// Turns a VxFS volume's on-disk structures into the record that pvFSVolumeInfo points to, and
// releases or copies that record. A build reads the super block, checks its geometry and lists the
// extent AUs of layouts 1 and 2. Inode AUs then come from the super-block geometry (layout 1) or
// by way of the OLT, the fileset headers and the structural inode list (layouts 2 and 4). flBuilt
// is set last, and the used-block map and the copy rely on it. A record owns its arrays, file
// descriptors and inode cache, so a copy gets its own.
MEM_POOL_def msVxFSVolumeInfo;

using namespace vxfs;

namespace {

// Super-block fields.
constexpr size_t kSbMagic = 0x00;
constexpr size_t kSbVersion = 0x04;
constexpr size_t kSbBlockSize = 0x20;
constexpr size_t kSbBlocks = 0x24;
constexpr size_t kSbAUs = 0x30;
constexpr size_t kSbDirectExtents = 0x44;
constexpr size_t kSbFirstAUBlock = 0x48;
constexpr size_t kSbExtentMapOffset = 0x4C;
constexpr size_t kSbInodeListOffset = 0x58;
constexpr size_t kSbDataOffset = 0x5C;
constexpr size_t kSbAULength = 0x78;
constexpr size_t kSbExtentMapLength = 0x80;
constexpr size_t kSbInodeListLength = 0x84;
constexpr size_t kSbOltBlock = 0x170;
constexpr size_t kSbOltReplica = 0x174;
constexpr size_t kSbOltLength = 0x178;
constexpr size_t kSbInodeSize = 0x184;

// Fileset-header fields.
constexpr size_t kFshInodes = 0x14;
constexpr size_t kFshInodeAUs = 0x18;
constexpr size_t kFshInodeAUInode = 0x2C;
constexpr size_t kFshInodeListInode = 0x30;
constexpr size_t kFshFieldsEnd = 0x34;

// Entry k is the type sought for slot k of apsStructuralFiles, so this order has to agree with
// VXFS_AU_STATE_FILE and VXFS_EXTENT_BITMAP_FILE, by which the map picks its files.
constexpr DWORD kStructuralTypes[3] = {VXFS_TYPE_AU_STATE, VXFS_TYPE_AU_SUMMARY, VXFS_TYPE_EXTENT_BITMAP};

// Fits the registered operation's signature, which has no start sector; the super block is looked
// for from sector 0.
int SuperBlockOperation(FS_VOLUME_INFO_def* v) { return VxFSGetSuperBlockInfo(0, v); }

void ReleaseInodeAUs(VXFS_VOLUME_INFO_def* x) {
  delete[] x->psInodeAUs;
  x->psInodeAUs = nullptr;
  x->dwInodeAUs = 0;
}
void ReleaseExtentAUs(VXFS_VOLUME_INFO_def* x) {
  delete[] x->pqwExtentAUs;
  x->pqwExtentAUs = nullptr;
  x->dwExtentAUs = 0;
}
// Takes the pointer by reference so that the slot itself is cleared and a later release cannot
// free the entry twice.
void ReleaseFile(FS_FILE_INFO_ENTRY_def*& f) {
  FreeFileInfoEntry(f);
  f = nullptr;
}
// Everything a build attached: lists, descriptors and the inode cache.
void ReleaseBuild(VXFS_VOLUME_INFO_def* x) {
  // The super-block fields and flBuilt stay untouched: VxFSGetVolumeStructure calls this after
  // reading the super block and still needs the geometry.
  ReleaseInodeAUs(x);
  ReleaseExtentAUs(x);
  ReleaseFile(x->psStructuralInodeList);
  ReleaseFile(x->psPrimaryInodeList);
  ReleaseFile(x->psPrimaryInodeAUFile);
  for (int i = 0; i < 3; ++i) {
    ReleaseFile(x->apsStructuralFiles[i]);
    x->adwStructuralFound[i] = 0;
  }
  FreeScanBuffer(x->pbInodeCache);
  x->pbInodeCache = nullptr;
  x->wCacheInodes = 0;
}

// Frees what the record owns before the record itself. The volume's pointer to it is not cleared
// here; that falls to the caller.
void ReleaseRecord(VXFS_VOLUME_INFO_def* x) {
  if (!x) return;
  ReleaseBuild(x);
  memset(x, 0, sizeof *x);
  MEM_S_FreeChunk(&msVxFSVolumeInfo, x);
}

// Whether the geometry of a layout-1, 2 or 4 super block can be walked: AUs
// inside the volume, extent maps that cover their AU's data, an OLT that fits
// one scan buffer. Traces what is wrong.
bool GeometryIsUsable(const VXFS_VOLUME_INFO_def* x, int volume) {
  const char* wrong = nullptr;
  const QWORD au = x->dwAULength;
  if (!x->dwBlocks)
    wrong = "number of blocks";
  else if (au < VXFS_BITMAP_BLOCKS || (x->dwVersion == 4 && au % VXFS_BITMAP_BLOCKS))
    wrong = "AU length";
  else if (x->dwVersion != 4) {
    const QWORD first = x->dwFirstAUBlock;
    // This unsigned difference wraps if dwDataOffset exceeds the AU length; the header-area check
    // below rejects that case before mapSectors is compared.
    const QWORD dataBlocks = au - x->dwDataOffset;
    const QWORD mapSectors = (dataBlocks + VXFS_BITMAP_BLOCKS - 1) / VXFS_BITMAP_BLOCKS;
    // At most as many AUs as the blocks from the first AU on need, rounded up: 99990 blocks in AUs
    // of 32768 allow 4, the last one short. Testing first >= dwBlocks beforehand keeps the
    // subtraction from wrapping.
    if (first >= x->dwBlocks || !x->dwAUs || x->dwAUs > (x->dwBlocks - first + au - 1) / au)
      wrong = "number of AUs";
    else if (x->dwDataOffset >= au || static_cast<QWORD>(x->dwExtentMapOffset) + x->dwExtentMapLength > x->dwDataOffset)
      wrong = "AU header area";
    else if (static_cast<QWORD>(x->dwExtentMapLength) * x->dwSectorsPerBlock < mapSectors)
      wrong = "extent-map length";
    else if (x->dwVersion == 1 &&
             (static_cast<QWORD>(x->dwInodeListOffset) + x->dwInodeListLength > x->dwDataOffset ||
              static_cast<QWORD>(x->dwInodeListLength) * x->dwBlockSize / x->dwInodeSize == 0 ||
              static_cast<QWORD>(x->dwInodeListLength) * x->dwBlockSize / x->dwInodeSize > 0xFFFFFFFFull))
      wrong = "inode list";
  }
  // Layouts 2 and 4 start from the OLT, which is read in one go: with 8192-byte blocks a length of
  // 2 just fits the 16384 data bytes, 3 does not.
  if (!wrong && x->dwVersion != 1 &&
      (!x->dwOltLength || static_cast<QWORD>(x->dwOltLength) * x->dwBlockSize > kScanBytes ||
       x->adwOltBlock[0] >= x->dwBlocks))
    wrong = "OLT";
  if (wrong)
    EVENT_LOG_TRACE(14, UFS, "VxFSGetVolumeStructure: volume %d has an unusable %s in its super block, aborting.\n",
                    volume, wrong);
  return !wrong;
}

// A copy of a descriptor bound to the target volume; true when there was
// nothing to copy or the copy was made.
bool CopyFile(const FS_FILE_INFO_ENTRY_def* source, FS_FILE_INFO_ENTRY_def** target, FS_VOLUME_INFO_def* volume) {
  *target = nullptr;
  if (!source) return true;
  if (!(*target = CopyFDIntoNewFD(source))) return false;
  (*target)->psVolume = volume;
  return true;
}

}  // namespace

// ---- binding and the record

int VxFSInitialize(void) {
  // A nonzero hLock means that the pool exists, so a repeated call creates no second one and only
  // registers the operations again.
  if (!msVxFSVolumeInfo.hLock &&
      !MEM_S_CreateMEMPool(&msVxFSVolumeInfo, sizeof(VXFS_VOLUME_INFO_def), 0, 4, "msVxFSVolumeInfo")) {
    EVENT_LOG_TRACE(18, FS, "VxFSInitialize: FATAL Error could not allocate volume info structures for VxFS.\n");
    FatalError();
  }
  FS_TYPE_OPERATIONS_def ops{};
  ops.pfnGetPartitionInfo = SuperBlockOperation;
  ops.pfnInitialize = VxFSGetVolumeStructure;
  ops.pfnCreateMegaBlockLut = VxFSCreateMegaBlockLut;
  ops.pfnCopyState = VxFSCopyVolumeInfo;
  ops.pfnFreeState = VxFSFreePartitionInfo;
  FS_S_RegisterTypeOperations(FS_TYPE_VXFS, &ops);
  return 1;
}

// Drops just the inode cache. Descriptors, AU lists and flBuilt stay, so the used-block map and
// the copy still work afterwards.
void VxFSFreeAllocatedResourcesForScan(FS_VOLUME_INFO_def* v) {
  VXFS_VOLUME_INFO_def* x = v ? VxFSOf(v) : nullptr;
  if (!x) return;
  FreeScanBuffer(x->pbInodeCache);
  x->pbInodeCache = nullptr;
  x->wCacheInodes = 0;
}

// Clearing pvFSVolumeInfo makes a second call a no-op. Pointers to the record obtained earlier are
// dead after this.
void VxFSFreePartitionInfo(FS_VOLUME_INFO_def* v) {
  if (!v || !v->pvFSVolumeInfo) return;
  ReleaseRecord(VxFSOf(v));
  v->pvFSVolumeInfo = nullptr;
}

// ---- the super block

int VxFSGetSuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* v) {
  if (!v) return 0;
  VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  if (!x) {
    if (!(x = static_cast<VXFS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msVxFSVolumeInfo)))) {
      EVENT_LOG_TRACE(16, UFS, "GetVXFSSuperBlockInfo: could not allocate memory for Volume Info.\n");
      return 0;
    }
    // The release functions act on each pointer in the record, and a refusal below runs them, so a
    // new chunk has to start as zeros.
    memset(x, 0, sizeof *x);
    v->pvFSVolumeInfo = x;
  }
  ScanBuffer scan;
  if (!scan) {
    EVENT_LOG_TRACE(14, UFS,
                    "GetVXFSSuperBlockInfo: could not allocate memory for scan buffer ( for Super Block ), aborting.\n");
    return 0;
  }
  const BYTE* sb = scan.Data();
  // Once set, the fields below read as 0 and the later checks are skipped, so a buffer that was
  // not filled is not parsed and one cause is traced.
  const char* refused = nullptr;
  // Two sectors, 1024 bytes, reach past the last field used, which ends at 0x188.
  if (FS_IO_S_ReadLogicalBlock(qwStartSector + VXFS_SUPER_BLOCK_SECTOR, 2, scan.Data(), v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(14, UFS, "GetVXFSSuperBlockInfo: could not find SuperBlock for volume %d, aborting.\n", v->bIndex);
    refused = "read";
  }
  // Read unswapped, because the magic itself decides the byte order: a reversed one makes each
  // later Get32 reverse its field.
  const DWORD magic = refused ? 0 : Raw32(sb + kSbMagic);
  const DWORD swap = magic == VXFS_MAGIC_SWAPPED ? 1 : 0;
  if (!refused && magic != VXFS_MAGIC && magic != VXFS_MAGIC_SWAPPED) {
    EVENT_LOG_TRACE(16, UFS, "GetVXFSSuperBlockInfo: unknown Super Block type (magic: 0x%x).\n", magic);
    refused = "magic";
  }
  const DWORD blockSize = refused ? 0 : Get32(sb + kSbBlockSize, swap);
  const DWORD version = refused ? 0 : Get32(sb + kSbVersion, swap);
  DWORD inodeSize = refused ? 0 : Get32(sb + kSbInodeSize, swap);
  if (version == 1) inodeSize = 256;
  // Accepted sizes are powers of two from 512 up to the maximum. 1024 & 1023 is 0 and passes; 1536
  // & 1535 is 1024 and is refused.
  if (!refused && blockSize > VXFS_MAX_BLOCK_SIZE) {
    EVENT_LOG_TRACE(16, EXT2, "GetVXFSSuperBlockInfo: Block size is bigger then buffer size (%d), buffer size is %dk.\n",
                    static_cast<int>(blockSize), 16);
    refused = "block size";
  } else if (!refused && (blockSize < 512 || (blockSize & (blockSize - 1)))) {
    EVENT_LOG_TRACE(16, UFS, "GetVXFSSuperBlockInfo: unusable block size %u, aborting.\n", blockSize);
    refused = "block size";
  } else if (!refused && inodeSize != 256 && inodeSize != 512) {
    EVENT_LOG_TRACE(16, UFS, "GetVXFSSuperBlockInfo: unusable inode size %u, aborting.\n", inodeSize);
    refused = "inode size";
  } else if (!refused && Get32(sb + kSbDirectExtents, swap) > VXFS_MAX_DIRECT_EXTENTS) {
    EVENT_LOG_TRACE(16, UFS, "GetVXFSSuperBlockInfo: unusable number of direct extents %u, aborting.\n",
                    Get32(sb + kSbDirectExtents, swap));
    refused = "direct extents";
  }
  // A refusal releases the whole record, including what an earlier build attached, so x must not
  // be used after it.
  if (refused) {
    VxFSFreePartitionInfo(v);
    return 0;
  }
  x->dwVersion = version;
  x->flSwap = swap;
  x->qwStartSector = qwStartSector;
  x->dwBlockSize = blockSize;
  x->dwSectorsPerBlock = blockSize / 512;
  x->dwDirectExtents = Get32(sb + kSbDirectExtents, swap);
  x->dwInodeSize = inodeSize;
  x->dwBlocks = Get32(sb + kSbBlocks, swap);
  x->dwAUs = Get32(sb + kSbAUs, swap);
  x->dwFirstAUBlock = Get32(sb + kSbFirstAUBlock, swap);
  x->dwExtentMapOffset = Get32(sb + kSbExtentMapOffset, swap);
  x->dwInodeListOffset = Get32(sb + kSbInodeListOffset, swap);
  x->dwDataOffset = Get32(sb + kSbDataOffset, swap);
  x->dwAULength = Get32(sb + kSbAULength, swap);
  x->dwExtentMapLength = Get32(sb + kSbExtentMapLength, swap);
  x->dwInodeListLength = Get32(sb + kSbInodeListLength, swap);
  x->adwOltBlock[0] = Get32(sb + kSbOltBlock, swap);
  x->adwOltBlock[1] = Get32(sb + kSbOltReplica, swap);
  x->dwOltLength = Get32(sb + kSbOltLength, swap);
  // Withdraws the record from the map and from copying until VxFSGetVolumeStructure has rebuilt
  // the rest.
  x->flBuilt = 0;
  v->wBytesPerSector = 512;
  v->bSectorsPerCluster = static_cast<BYTE>(x->dwSectorsPerBlock);
  // In sectors, widened before multiplying: 2^30 blocks of 8 sectors would overflow 32 bits.
  v->qwSize = static_cast<QWORD>(x->dwBlocks) * x->dwSectorsPerBlock;
  return 1;
}

// ---- the volume structure

int VxFSGetVolumeStructure(FS_VOLUME_INFO_def* v) {
  if (!VxFSGetSuperBlockInfo(0, v)) return 0;
  VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  // From here on a failed return keeps the record attached with flBuilt at 0, so its presence
  // alone does not mean a finished build.
  if (x->dwVersion != 1 && x->dwVersion != 2 && x->dwVersion != 4) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetVolumeStructure: unknown VxFS version %u, aborting.\n", x->dwVersion);
    return 0;
  }
  // A new build replaces whatever an earlier one attached.
  ReleaseBuild(x);
  if (!GeometryIsUsable(x, v->bIndex)) return 0;
  // A file system never holds more blocks than its volume.
  const QWORD sectors = static_cast<QWORD>(x->dwBlocks) * x->dwSectorsPerBlock;
  QWORD volumeSectors = 0;
  if (FS_BoundSectors(v, &volumeSectors) && volumeSectors && x->qwStartSector + sectors > volumeSectors) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetVolumeStructure: volume %d holds %llu sectors, its file system %llu, aborting.\n",
                    v->bIndex, static_cast<unsigned long long>(volumeSectors),
                    static_cast<unsigned long long>(sectors));
    return 0;
  }
  if (x->dwVersion != 4) {
    if (!(x->pqwExtentAUs = new (std::nothrow) QWORD[x->dwAUs])) return 0;
    x->dwExtentAUs = x->dwAUs;
    // With the first AU at block 10, an AU length of 32768 and 2 sectors per block, AU 1 starts
    // (10 + 32768) * 2 = 65556 sectors into the file system.
    for (DWORD i = 0; i < x->dwAUs; ++i)
      x->pqwExtentAUs[i] = x->qwStartSector + (static_cast<QWORD>(x->dwFirstAUBlock) +
                                               static_cast<QWORD>(i) * x->dwAULength) * x->dwSectorsPerBlock;
  }
  if (x->dwVersion == 1) {
    if (!(x->psInodeAUs = new (std::nothrow) VXFS_INODE_AU_def[x->dwAUs]())) {
      ReleaseBuild(x);
      return 0;
    }
    x->dwInodeAUs = x->dwAUs;
    for (DWORD i = 0; i < x->dwAUs; ++i) {
      // The list entry serves as input and output; on failure it is not written, so it keeps the
      // start computed above.
      if (VxFSGetAllocationUnitInfo(x->pqwExtentAUs[i], v, i, &x->psInodeAUs[i], &x->pqwExtentAUs[i])) continue;
      if (i == 0) {
        ReleaseBuild(x);
        return 0;
      }
      // An AU whose header cannot be read offers no inodes; its extent map
      // is still read (a failure there fails the used-block map).
      x->psInodeAUs[i].dwInodes = 0;
      x->psInodeAUs[i].qwStartSector = x->pqwExtentAUs[i];
    }
  } else if (!VxFSGetOltInfo(v)) {
    ReleaseBuild(x);
    return 0;
  }
  x->flBuilt = 1;
  return 1;
}

// The header is read only to learn whether the AU is readable; its bytes are not parsed. The inode
// count follows from the super block: 16 list blocks of 1024 bytes and 256-byte inodes give 64.
// GeometryIsUsable has already refused a quotient of zero or one beyond 32 bits, so the cast loses
// nothing. Neither output is written on failure.
int VxFSGetAllocationUnitInfo(QWORD qwAUStartSector, FS_VOLUME_INFO_def* v, DWORD dwAU, VXFS_INODE_AU_def* psInodeAU,
                              QWORD* pqwExtentAU) {
  VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  ScanBuffer scan;
  if (!scan) {
    EVENT_LOG_TRACE(
        14, UFS,
        "GetVxFSAllocationUnitInfo: could not allocate memory for scan buffer ( for allocation unit ), aborting.\n");
    return 0;
  }
  if (FS_IO_S_ReadLogicalBlock(qwAUStartSector + 2, x->dwSectorsPerBlock, scan.Data(), v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(18, UFS, "GetVxFSAllocationUnitInfo: could not read the header of AU %u, aborting.\n", dwAU);
    return 0;
  }
  psInodeAU->dwInodes =
      static_cast<DWORD>(static_cast<QWORD>(x->dwInodeListLength) * x->dwBlockSize / x->dwInodeSize);
  psInodeAU->qwStartSector = qwAUStartSector;
  *pqwExtentAU = qwAUStartSector;
  return 1;
}

// Looks up two numbers in the first OLT copy, the fileset-header inode and the initial inode
// list's block, then goes on to the fileset headers with them. Its result is therefore that of the
// whole chain.
int VxFSGetOltInfo(FS_VOLUME_INFO_def* v) {
  VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  ScanBuffer scan;
  if (!scan) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetOltInfo: could not allocate memory for scan buffer ( OLT ), aborting.\n");
    return 0;
  }
  const QWORD bytes = static_cast<QWORD>(x->dwOltLength) * x->dwBlockSize;
  if (!bytes || bytes > kScanBytes) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetOltInfo: the OLT does not fit one scan buffer, aborting.\n");
    return 0;
  }
  if (FS_IO_S_ReadLogicalBlock(x->qwStartSector + static_cast<QWORD>(x->adwOltBlock[0]) * x->dwSectorsPerBlock,
                               bytes / 512, scan.Data(), v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetOltInfo: could not read the OLT, aborting.\n");
    return 0;
  }
  const BYTE* olt = scan.Data();
  const DWORD magic = Raw32(olt);
  if (magic != VXFS_OLT_MAGIC && !(x->flSwap && magic == VXFS_OLT_MAGIC_SWAPPED)) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetOltInfo: olt magic does not match, aborting.\n");
    return 0;
  }
  bool headers = false, ilist = false;
  // The second word gives the offset of the first entry, and each entry's size leads to the next:
  // one at 32 with size 16 is followed by one at 48. The 12 bytes tested cover type, size and
  // value, so no read passes the end. Other types are stepped over; a repeated type overrides the
  // earlier value.
  for (QWORD at = Get32(olt + 4, x->flSwap); at + 12 <= bytes;) {
    const DWORD type = Get32(olt + at, x->flSwap), size = Get32(olt + at + 4, x->flSwap);
    if (type == VXFS_OLT_FILESET_HEADERS) {
      x->dwFileSetHeaderInode = Get32(olt + at + 8, x->flSwap);
      headers = true;
    } else if (type == VXFS_OLT_INITIAL_ILIST) {
      x->dwInitialInodeListBlock = Get32(olt + at + 8, x->flSwap);
      ilist = true;
    }
    if (!size) break;  // an entry of no size would hold the walk in place
    at += size;
  }
  if (!headers || !ilist) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetOltInfo: initial ilist or file set headers not found, aborting.\n");
    return 0;
  }
  return VxFSReadFileSetHeaders(v);
}

// Follows the chain from the initial inode list to the inode counts of the primary fileset, each
// step supplying the inode number or file for a later one. On failure it returns 0 with
// descriptors possibly left in the record; VxFSGetVolumeStructure releases them.
int VxFSReadFileSetHeaders(FS_VOLUME_INFO_def* v) {
  VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  const DWORD swap = x->flSwap, isz = x->dwInodeSize;
  // Keeps the initial inode list until step 4 takes the structural inode from it; the second
  // buffer is overwritten by each later read.
  ScanBuffer a;
  if (!a) {
    EVENT_LOG_TRACE(
        14, UFS,
        "VxFSReadFileSetHeaders: could not allocate memory for Initial List Stractural Scan Buffer, aborting.\n");
    return 0;
  }
  // 1. The first 16 KB of the initial inode list.
  if (x->dwInitialInodeListBlock >= x->dwBlocks ||
      FS_IO_S_ReadLogicalBlock(x->qwStartSector + static_cast<QWORD>(x->dwInitialInodeListBlock) * x->dwSectorsPerBlock,
                               kScanBytes / 512, a.Data(), v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not read initial ilist stractural data block, aborting.\n");
    return 0;
  }
  // 2. The fileset-header inode, which must lie in that read.
  if ((static_cast<QWORD>(x->dwFileSetHeaderInode) + 1) * isz > kScanBytes) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: file set header inode %u lies beyond the first 16 KB, aborting.\n",
                    x->dwFileSetHeaderInode);
    return 0;
  }
  // With 256-byte inodes the last one that fits is number 63, as (63 + 1) * 256 = 16384.
  const BYTE* fshInode = a.Data() + static_cast<QWORD>(x->dwFileSetHeaderInode) * isz;
  if ((Get32(fshInode + VXFS_INODE_MODE, swap) & VXFS_TYPE_MASK) != VXFS_TYPE_FILESET_HEADER) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: file set header inode is not of correct type, aborting.\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* fsh = nullptr;
  VxFSGetInodeInfo(fshInode, x->dwFileSetHeaderInode, v, 1, &fsh);
  if (!fsh) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not get file set inode info, aborting.\n");
    return 0;
  }
  // 3. The structural and primary fileset headers.
  ScanBuffer b;
  if (!b) {
    FreeFileInfoEntry(fsh);
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: could not allocate memory for scan buffer ( OLT ), aborting.\n");
    return 0;
  }
  const QWORD size = fsh->qwFileRealSize;
  const QWORD want = size < kScanBytes ? size : kScanBytes;
  QWORD got = want ? VxFSReadFile(0, static_cast<DWORD>(want), fsh, b.Data()) : 0;
  // The structural header is at offset 0 and the primary one a block later, so the file has to
  // reach kFshFieldsEnd bytes into its second block.
  bool ok = got >= kFshFieldsEnd && size >= x->dwBlockSize + kFshFieldsEnd;
  // Taken now because the separate read of the primary header below reuses the buffer from its
  // start.
  if (ok) x->dwStructuralInodeListInode = Get32(b.Data() + kFshInodeListInode, swap);
  // With 16 KB blocks the primary header lies beyond that read: it is read
  // from its own block.
  const BYTE* primary = b.Data() + x->dwBlockSize;
  if (ok && got < x->dwBlockSize + kFshFieldsEnd) {
    got = VxFSReadFile(x->dwBlockSize, kFshFieldsEnd, fsh, b.Data());
    primary = b.Data();
    ok = got >= kFshFieldsEnd;
  }
  FreeFileInfoEntry(fsh);
  if (!ok) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: an not read stractural, aborting.\n");
    return 0;
  }
  x->dwPrimaryInodes = Get32(primary + kFshInodes, swap);
  x->dwPrimaryInodeAUs = Get32(primary + kFshInodeAUs, swap);
  x->dwPrimaryInodeAUInode = Get32(primary + kFshInodeAUInode, swap);
  x->dwPrimaryInodeListInode = Get32(primary + kFshInodeListInode, swap);
  // 4. The structural inode-list file, whose inode lies in the initial list.
  if ((static_cast<QWORD>(x->dwStructuralInodeListInode) + 1) * isz > kScanBytes ||
      !VxFSGetInodeInfo(a.Data() + static_cast<QWORD>(x->dwStructuralInodeListInode) * isz,
                        x->dwStructuralInodeListInode, v, 1, &x->psStructuralInodeList) ||
      !x->psStructuralInodeList) {
    EVENT_LOG_TRACE(14, UFS,
                    "VxFSReadFileSetHeaders: can not analize the stractural file set inode list inode, aborting.\n");
    return 0;
  }
  FS_FILE_INFO_ENTRY_def* structural = x->psStructuralInodeList;
  const QWORD structuralSize = structural->qwFileRealSize;
  // 5. Layout 4: the AU-state, AU-summary and extent-bitmap files.
  if (x->dwVersion == 4) {
    // Scans the structural inode list for the three types until each slot is filled. A type that
    // does not turn up is no failure here; MapFromAUState reports a missing AU-state or
    // extent-bitmap file.
    for (QWORD offset = 0; offset < structuralSize;) {
      bool all = true;
      for (int i = 0; i < 3; ++i) all = all && x->apsStructuralFiles[i];
      if (all) break;
      const QWORD left = structuralSize - offset;
      const DWORD piece = static_cast<DWORD>(left < kScanBytes ? left : kScanBytes);
      const DWORD read = VxFSReadFile(offset, piece, structural, b.Data());
      if (!read) {
        EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not read stractural file , aborting.\n");
        return 0;
      }
      const DWORD usable = read < piece ? read : piece;
      for (DWORD i = 0; i + isz <= usable; i += isz) {
        const DWORD type = Get32(b.Data() + i, swap) & VXFS_TYPE_MASK;
        for (int k = 0; k < 3; ++k) {
          // The first inode that yields a descriptor wins; later ones of the same type are passed
          // over.
          if (type != kStructuralTypes[k] || x->apsStructuralFiles[k]) continue;
          const QWORD index = (offset + i) / isz;
          x->adwStructuralFound[k] = static_cast<DWORD>(index);
          VxFSGetInodeInfo(b.Data() + i, index, v, 1, &x->apsStructuralFiles[k]);
        }
      }
      // Less than one inode would leave offset where it is and repeat the same read without end.
      if (usable < isz) break;
      // Advances by whole inodes, so one cut off by a short read is read again: 1000 bytes of
      // 256-byte inodes move the offset by 768.
      offset += usable / isz * isz;
    }
  }
  // 6. The primary inode-list and inode-AU inodes from one read.
  const QWORD low = x->dwPrimaryInodeAUInode < x->dwPrimaryInodeListInode ? x->dwPrimaryInodeAUInode
                                                                          : x->dwPrimaryInodeListInode;
  // XOR with the lower number leaves the higher: 5 ^ 9 ^ 5 = 9. If both are equal, high equals
  // low.
  const QWORD high = x->dwPrimaryInodeAUInode ^ x->dwPrimaryInodeListInode ^ low;
  // Rounded down to a sector: inode 5 of 256 bytes lies at 1280, so the read starts at 1024 and
  // finds it 256 bytes into the buffer.
  const QWORD start = low * isz / 512 * 512;
  const QWORD left = structuralSize > start ? structuralSize - start : 0;
  const DWORD piece = static_cast<DWORD>(left < kScanBytes ? left : kScanBytes);
  if ((high + 1) * isz > start + piece) {
    EVENT_LOG_TRACE(14, UFS,
                    "VxFSReadFileSetHeaders: the primary file set inodes %u and %u are not within one read, aborting.\n",
                    x->dwPrimaryInodeListInode, x->dwPrimaryInodeAUInode);
    return 0;
  }
  const DWORD read = VxFSReadFile(start, piece, structural, b.Data());
  // A short read will do if it covers the higher inode. The difference is positive, since start is
  // at most low * isz.
  if (read < (high + 1) * isz - start) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not read stractural file , aborting.\n");
    return 0;
  }
  // 8. Their descriptors.
  if (!VxFSGetInodeInfo(b.Data() + x->dwPrimaryInodeListInode * static_cast<QWORD>(isz) - start,
                        x->dwPrimaryInodeListInode, v, 1, &x->psPrimaryInodeList) ||
      !x->psPrimaryInodeList) {
    EVENT_LOG_TRACE(14, UFS,
                    "VxFSReadFileSetHeaders: can not analize the primary file set inode list inode, aborting.\n");
    return 0;
  }
  if (!VxFSGetInodeInfo(b.Data() + x->dwPrimaryInodeAUInode * static_cast<QWORD>(isz) - start,
                        x->dwPrimaryInodeAUInode, v, 1, &x->psPrimaryInodeAUFile) ||
      !x->psPrimaryInodeAUFile) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not analize the primary file set inode AU inode, aborting.\n");
    return 0;
  }
  // 7. One entry per primary inode AU; the inode-AU file must hold them.
  const DWORD b0 = x->dwBlockSize > (x->dwVersion == 4 ? 1024u : 2048u) ? x->dwBlockSize
                                                                         : (x->dwVersion == 4 ? 1024u : 2048u);
  // Blocks per unit of at least 2048 bytes in layout 2 or 1024 in layout 4. A record is 2 + 2c
  // blocks: layout 2 with 1024-byte blocks has c = 2 and records of 6144 bytes.
  // VxFSGetAllocationUnitInfoFromFile steps through the file by the same sum, so both have to
  // change together.
  const QWORD c = b0 / x->dwBlockSize ? b0 / x->dwBlockSize : 1;
  const QWORD record = (2 + 2 * c) * x->dwBlockSize;
  // Rounded up, so a partly stored last record counts: 10000 bytes in records of 6144 make 2.
  const QWORD fileAUs = (x->psPrimaryInodeAUFile->qwFileRealSize + record - 1) / record;
  ReleaseInodeAUs(x);
  if (!x->dwPrimaryInodeAUs || x->dwPrimaryInodeAUs > fileAUs ||
      !(x->psInodeAUs = new (std::nothrow) VXFS_INODE_AU_def[x->dwPrimaryInodeAUs]())) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not allocation unit structs, aborting.\n");
    return 0;
  }
  x->dwInodeAUs = x->dwPrimaryInodeAUs;
  // 9. Their inode counts.
  if (!VxFSGetAllocationUnitInfoFromFile(x->psPrimaryInodeList, x->psPrimaryInodeAUFile, x->dwPrimaryInodes,
                                         x->dwPrimaryInodeAUs, v)) {
    EVENT_LOG_TRACE(14, UFS, "VxFSReadFileSetHeaders: can not analize inode table, aborting.\n");
    return 0;
  }
  return 1;
}

// Hands out dwInodes over the AUs in order, up to 8 * b each: with b = 1024, 20000 inodes become
// 8192, 8192 and 3616. AUs after that keep the zero they were allocated with. It writes to
// psInodeAUs, so the array and dwInodeAUs have to be in place before the call.
int VxFSGetAllocationUnitInfoFromFile(FS_FILE_INFO_ENTRY_def* psInodeList, FS_FILE_INFO_ENTRY_def* psInodeAUFile,
                                      DWORD dwInodes, DWORD dwAUs, FS_VOLUME_INFO_def* v) {
  (void)psInodeList;
  VXFS_VOLUME_INFO_def* x = VxFSOf(v);
  ScanBuffer scan;
  if (!scan) {
    EVENT_LOG_TRACE(14, UFS,
                    "VxFSGetAllocationUnitInfoFromFile: could not allocate memory for scan buffer ( for inode table "
                    "map), aborting.\n");
    return 0;
  }
  if (x->dwVersion != 2 && x->dwVersion != 4) {
    EVENT_LOG_TRACE(14, UFS, "VxFSGetAllocationUnitInfoFromFile: unknown VxFS version, aborting.\n");
    return 0;
  }
  const DWORD least = x->dwVersion == 4 ? 1024u : 2048u;
  const QWORD b = x->dwBlockSize > least ? x->dwBlockSize : least;
  const QWORD c = b / x->dwBlockSize ? b / x->dwBlockSize : 1;
  const QWORD size = psInodeAUFile->qwFileRealSize;
  QWORD offset = 0, running = 0;
  for (DWORD i = 0; i < dwAUs && i < x->dwInodeAUs && running < dwInodes; ++i) {
    const QWORD left = size > offset ? size - offset : 0;
    const DWORD piece = static_cast<DWORD>(left < kScanBytes ? left : kScanBytes);
    if (!piece || VxFSReadFile(offset, piece, psInodeAUFile, scan.Data()) < 8) {
      EVENT_LOG_TRACE(14, UFS, "VxFSReadInodeTableInfoFromFile: could not read the inode AU file, aborting.\n");
      return 0;
    }
    const DWORD magic = Raw32(scan.Data());
    // Either magic is accepted whatever flSwap says; the fileset number is read in the volume's
    // order.
    if ((magic != VXFS_AU_MAGIC && magic != VXFS_AU_MAGIC_SWAPPED) ||
        Get32(scan.Data() + 4, x->flSwap) != VXFS_PRIMARY_FILESET) {
      EVENT_LOG_TRACE(14, UFS, "VxFSReadInodeTableInfoFromFile: can not find AU magic or primary index, aborting.\n");
      return 0;
    }
    const QWORD inodes = 8 * b < dwInodes - running ? 8 * b : dwInodes - running;
    x->psInodeAUs[i].dwInodes = static_cast<DWORD>(inodes);
    x->psInodeAUs[i].qwStartSector = 0;
    running += inodes;
    offset += (2 + 2 * c) * x->dwBlockSize;
  }
  return 1;
}

// ---- copy

int VxFSCopyVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource) {
  if (!psTarget || !psSource) return 0;
  const VXFS_VOLUME_INFO_def* s = VxFSOf(psSource);
  // The old pointer is dropped, not released; a record that only the target holds has to be freed
  // before the call.
  psTarget->pvFSVolumeInfo = nullptr;
  // Without a built source there is nothing to copy, so the target is built from its own volume.
  if (!s || !s->flBuilt) return VxFSGetVolumeStructure(psTarget);
  auto* t = static_cast<VXFS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msVxFSVolumeInfo));
  if (!t) {
    EVENT_LOG_TRACE(18, UFS, "VxFSCopyVolumeInfo: Could not allocate memory for VxFS volume info.\n");
    return 0;
  }
  memcpy(t, s, sizeof *t);
  // The memcpy also brought over the source's pointers. They are cleared before anything can fail,
  // since ReleaseRecord on t would otherwise free what the source still owns.
  t->psInodeAUs = nullptr;
  t->pqwExtentAUs = nullptr;
  t->dwInodeAUs = t->dwExtentAUs = 0;
  t->psStructuralInodeList = t->psPrimaryInodeList = t->psPrimaryInodeAUFile = nullptr;
  for (auto& f : t->apsStructuralFiles) f = nullptr;
  t->pbInodeCache = nullptr;
  t->wCacheInodes = 0;
  bool ok = true;
  if (s->dwInodeAUs) {
    if ((t->psInodeAUs = new (std::nothrow) VXFS_INODE_AU_def[s->dwInodeAUs])) {
      memcpy(t->psInodeAUs, s->psInodeAUs, sizeof(VXFS_INODE_AU_def) * s->dwInodeAUs);
      t->dwInodeAUs = s->dwInodeAUs;
    } else {
      ok = false;
    }
  }
  if (ok && s->dwExtentAUs) {
    if ((t->pqwExtentAUs = new (std::nothrow) QWORD[s->dwExtentAUs])) {
      memcpy(t->pqwExtentAUs, s->pqwExtentAUs, sizeof(QWORD) * s->dwExtentAUs);
      t->dwExtentAUs = s->dwExtentAUs;
    } else {
      ok = false;
    }
  }
  ok = ok && CopyFile(s->psStructuralInodeList, &t->psStructuralInodeList, psTarget) &&
       CopyFile(s->psPrimaryInodeList, &t->psPrimaryInodeList, psTarget) &&
       CopyFile(s->psPrimaryInodeAUFile, &t->psPrimaryInodeAUFile, psTarget);
  for (int i = 0; ok && i < 3; ++i) ok = CopyFile(s->apsStructuralFiles[i], &t->apsStructuralFiles[i], psTarget);
  if (!ok) {
    EVENT_LOG_TRACE(18, UFS, "VxFSCopyVolumeInfo: Could not allocate memory for VxFS volume info.\n");
    ReleaseRecord(t);
    return 0;
  }
  // Attached only when complete; after a failed copy the target has no record.
  psTarget->pvFSVolumeInfo = t;
  return 1;
}
