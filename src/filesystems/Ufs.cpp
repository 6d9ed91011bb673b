// UFS volumes: the super block, the used-block map from the cylinder groups'
// free-fragment bitmaps, the volume signature file and file reads.
#include "filesystems/Ufs.h"

#include "cow/CowBitmapReads.h"
#include "datamover/FSI.h"
#include "filesystems/Unix.h"
#include "filesystems/VxfsMarks.h"
#include "foundation/Endian.h"
#include "foundation/EventLog.h"
#include "repository/BlockMapRecords.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/FSTree.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Stands for "no sector" in the super-block search and for failure in the used-block map, where 0
// is a valid count.
constexpr QWORD kAllOnes = ~0ull;
// Sector data is read this many bytes into a scan buffer; FreeScanBuffer must still get the
// pointer without the shift.
constexpr DWORD kScanHead = 32;
constexpr DWORD kScanBytes = 16384;
constexpr DWORD kSearchSectors = 32;
// The last candidate starts at byte 28 * 512 = 14,336 and its 1,377 bytes end at 15,713, inside
// the 16,384 bytes of one read.
constexpr DWORD kCandidateOffsets = 29;  // sector offsets 0 to 28 of one read
constexpr int kMaxSearches = 64;
const char kStopFile[] = "Server/FileSystem/Ufs";

// Super-block fields (u32 each, in the volume's byte order).
constexpr size_t kCylinderGroupBlock = 0x0C;
constexpr size_t kInodeTableFragment = 0x10;
constexpr size_t kFirstDataFragment = 0x14;
constexpr size_t kCylinderGroupStep = 0x18;
constexpr size_t kCylinderGroupMask = 0x1C;
constexpr size_t kTotalFragments = 0x24;
constexpr size_t kGroups = 0x2C;
constexpr size_t kBlockSize = 0x30;
constexpr size_t kFragmentSize = 0x34;
constexpr size_t kFragmentsPerBlock = 0x38;
constexpr size_t kFragmentShift = 0x64;  // fragment to sector
constexpr size_t kCylinderGroupSize = 0xA0;
constexpr size_t kInodesPerGroup = 0xB8;
constexpr size_t kFragmentsPerGroup = 0xBC;
constexpr size_t kFreeInodes = 0xC8;

// Cylinder-group header fields.
constexpr size_t kCgMagic = 4;
constexpr size_t kCgDataFragments = 20;
constexpr size_t kCgFreeBitmap = 96;

// The magic is loaded as little-endian first: the bytes 00 01 19 54 give 0x54190100, the swapped
// form, and so select the big-endian load for the other fields.
DWORD Get32(const BYTE* p, bool swap) { return swap ? LoadBe32(p) : LoadLe32(p); }

// Accepts both byte orders, because the order is not known until the magic has been seen. The
// field ends at byte 1,376, so a copy of UFS_SUPER_BLOCK_SIZE bytes still contains it.
bool IsMagic(const BYTE* sb) {
  const DWORD m = LoadLe32(sb + UFS_MAGIC_OFFSET);
  return m == UFS_MAGIC || m == UFS_MAGIC_SWAPPED;
}

// Fills the record from a super block whose magic was checked; false (with a
// trace) when a field cannot describe a volume this reader can walk.
bool FillRecord(const BYTE* sb, bool swap, QWORD qwStartSector, UNIX_VOLUME_INFO_def* u, int volume) {
  // The fields are first read into locals and checked; the record is written after the last check,
  // so a refused super block leaves it untouched.
  const DWORD blockSize = Get32(sb + kBlockSize, swap);
  const DWORD fragmentSize = Get32(sb + kFragmentSize, swap);
  const DWORD perBlock = Get32(sb + kFragmentsPerBlock, swap);
  const DWORD shift = Get32(sb + kFragmentShift, swap);
  const DWORD groups = Get32(sb + kGroups, swap);
  const DWORD ipg = Get32(sb + kInodesPerGroup, swap);
  const DWORD fpg = Get32(sb + kFragmentsPerGroup, swap);
  const DWORD mask = Get32(sb + kCylinderGroupMask, swap);
  const DWORD freeInodes = Get32(sb + kFreeInodes, swap);
  const DWORD cgBlock = Get32(sb + kCylinderGroupBlock, swap);
  const DWORD step = Get32(sb + kCylinderGroupStep, swap);
  // The mask is the negative of a power of two in the usual layout: 0xFFFFFFF0 gives a modulus of
  // 16. A mask of 0 gives 0, which is refused below because the modulus is used as a divisor.
  const DWORD modulus = 0u - mask;
  const char* wrong = nullptr;
  // The order of the tests matters. The shift is limited to 5 before 512 is shifted by it (512 <<
  // 5 = 16,384), and the modulus is known to be non-zero before modulus - 1 is multiplied.
  // Products are widened to 64 bits so that they cannot wrap and pass.
  if (fragmentSize < 512 || fragmentSize > blockSize || (fragmentSize & (fragmentSize - 1)))
    wrong = "fragment size";
  else if (shift > 5 || (512u << shift) != fragmentSize)
    wrong = "fragment-to-sector shift";
  else if (!perBlock || perBlock > 8 || static_cast<QWORD>(fragmentSize) * perBlock != blockSize)
    wrong = "fragments per block";
  else if (!ipg)
    wrong = "inodes per group";
  else if (!fpg || (static_cast<QWORD>(fpg) << shift) > 0xFFFFFFFFull)
    wrong = "fragments per group";
  else if (!modulus)
    wrong = "cylinder-group mask";
  else if (!groups || static_cast<QWORD>(groups) * ipg < freeInodes)
    wrong = "number of groups";
  else if (cgBlock >= fpg || static_cast<QWORD>(step) * (modulus - 1) >= fpg)
    wrong = "cylinder-group place";
  if (wrong) {
    EVENT_LOG_TRACE(16, UFS, "GetUFSSuperBlockInfo: volume %d has an unusable %s in its super block, aborting.\n",
                    volume, wrong);
    return false;
  }
  u->dwInodesInUse = groups * ipg - freeInodes;
  u->dwBlockSize = blockSize;
  u->dwInodesPerGroup = ipg;
  u->dwFirstDataBlock = Get32(sb + kFirstDataFragment, swap);
  u->qwStartSector = qwStartSector;
  u->flBigEndian = swap ? 1 : 0;
  u->dwKind = UNIX_KIND_UFS;
  u->dwFragmentSize = fragmentSize;
  u->dwFragmentsPerBlock = perBlock;
  u->sUfsGroups.dwFragmentsPerGroup = fpg;
  u->sUfsGroups.dwGroups = groups;
  u->dwCylinderGroupSize = Get32(sb + kCylinderGroupSize, swap);
  u->dwFragmentShift = shift;
  u->dwFirstInodeFragment = Get32(sb + kInodeTableFragment, swap);
  u->dwRotationModulus = modulus;
  // Fragment counts are turned into sectors once here, so later code adds sectors without
  // shifting: 6,000 fragments with a shift of 1 give 12,000 sectors per group.
  u->qwSectorsPerGroup = static_cast<QWORD>(fpg) << shift;
  u->qwCylinderGroupOffset = static_cast<QWORD>(cgBlock) << shift;
  u->qwCylinderGroupStep = static_cast<QWORD>(step) << shift;
  return true;
}

// Fits the super-block reader to the operation's signature by fixing the start sector at 0.
int SuperBlockOperation(FS_VOLUME_INFO_def* v) { return GetUFSSuperBlockInfo(0, v); }

}  // namespace

// ---- binding

int UFSInitialize(void) {
  // The record pool has to exist before a registered operation can ask for a record.
  UnixInitialize();
  FS_TYPE_OPERATIONS_def ops{};
  ops.pfnGetPartitionInfo = SuperBlockOperation;
  ops.pfnInitialize = UFSInitVolumeInfo;
  ops.pfnCreateMegaBlockLut = UFSCreateMegaBlockLut;
  ops.pfnCopyState = CopyUNIXVolumeInfo;
  ops.pfnFreeState = UnixFreePartitionInfo;
  // Both types share one table, because the byte order is found for each volume from its magic and
  // not from its type.
  FS_S_RegisterTypeOperations(FS_TYPE_SPARC_UFS, &ops);
  FS_S_RegisterTypeOperations(FS_TYPE_X86_UFS, &ops);
  return 1;
}

// ---- the super block

int UFSInitVolumeInfo(FS_VOLUME_INFO_def* v) {
  if (GetUFSSuperBlockInfo(0, v)) return 1;
  PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
  return 0;
}

QWORD FindUFSSuperBlock(QWORD qwFirst, QWORD qwCount, FS_VOLUME_INFO_def* v, BYTE* pbTarget) {
  BYTE* scan = static_cast<BYTE*>(AllocateScanBuffer());
  if (!scan) {
    EVENT_LOG_TRACE(16, UFS, "FindUFSSuperBlock: could not allocate memory for Super Block Scan.\n");
    return kAllOnes;
  }
  BYTE* data = scan + kScanHead;
  QWORD found = kAllOnes;
  // The end is inclusive: with qwFirst 16 and qwCount 32 two reads are made, at sectors 16 and 48.
  // The first match ends the search.
  for (QWORD s = qwFirst; s <= qwFirst + qwCount && found == kAllOnes; s += kSearchSectors) {
    // A zero result means success here. A window that cannot be read is passed over, so one bad
    // place does not end the search.
    if (FS_IO_S_ReadLogicalBlock(s, kSearchSectors, data, v, nullptr, nullptr) != 0) {
      EVENT_LOG_TRACE(12, UFS, "FindUFSSuperBlock: could not read Super Block at 0x%x, skipping to next.\n",
                      static_cast<DWORD>(s));
      continue;
    }
    // The lowest matching offset wins. The magic is the sole test, so the caller still has to
    // check the other fields.
    for (DWORD o = 0; o < kCandidateOffsets; ++o)
      if (IsMagic(data + o * 512)) {
        memcpy(pbTarget, data + o * 512, UFS_SUPER_BLOCK_SIZE);
        found = s + o;
        break;
      }
  }
  FreeScanBuffer(scan);
  return found;
}

int GetUFSSuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* v) {
  if (!v) return 0;
  // A volume that has its record is accepted without a read, and the start sector is then ignored.
  // To read the super block again, the record must be freed first.
  if (v->pvFSVolumeInfo) return 1;
  // The record belongs to this function until it is attached to the volume; every way out before
  // that has to release it.
  UNIX_VOLUME_INFO_def* u = UnixAllocateVolumeInfo();
  if (!u) {
    EVENT_LOG_TRACE(16, UFS, "GetUFSSuperBlockInfo: could not allocate memory for Volume Info.\n");
    return 0;
  }
  BYTE* scan = static_cast<BYTE*>(AllocateScanBuffer());
  if (!scan) {
    EVENT_LOG_TRACE(14, UFS,
                    "GetUFSSuperBlockInfo: could not allocate memory for scan buffer ( for Super Block ), aborting.\n");
    UnixReleaseVolumeInfo(u);
    return 0;
  }
  BYTE* sb = scan + kScanHead;
  bool found = false;
  QWORD s = qwStartSector;
  // Each round searches from 16 sectors past the previous place, so the first search from sector 0
  // begins at sector 16. If the hit at 16 cannot be read again, the next search begins at 32. The
  // round limit ends the loop on a volume that keeps giving unreadable hits.
  for (int round = 0; round < kMaxSearches && !found; ++round) {
    s = FindUFSSuperBlock(s + 16, kSearchSectors, v, sb);
    if (s == kAllOnes) break;
    // This read of 16 sectors replaces the 1,377 bytes that the search copied to the same place.
    found = FS_IO_S_ReadLogicalBlock(s, 16, sb, v, nullptr, nullptr) == 0;
  }
  int result = 0;
  if (!found) {
    EVENT_LOG_TRACE(14, UFS, "GetUFSSuperBlockInfo: could not find SuperBlock for volume %d, aborting.\n", v->bIndex);
  } else {
    // The magic is tested again because the buffer was refilled after the search had tested it.
    const DWORD magic = LoadLe32(sb + UFS_MAGIC_OFFSET);
    const bool swap = magic == UFS_MAGIC_SWAPPED;
    const DWORD blockSize = Get32(sb + kBlockSize, swap);
    if (magic != UFS_MAGIC && magic != UFS_MAGIC_SWAPPED) {
      EVENT_LOG_TRACE(16, UFS, "GetUFSSuperBlockInfo: wrong magic number 0x%x for volume %d, aborting.\n", magic,
                      v->bIndex);
    } else if (blockSize > UFS_MAX_BLOCK_SIZE) {
      EVENT_LOG_TRACE(16, UFS, "GetUFSSuperBlockInfo: Block size is bigger then buffer size (%d), buffer size is %dk.\n",
                      static_cast<int>(blockSize), 16);
    } else if (FillRecord(sb, swap, qwStartSector, u, v->bIndex)) {
      // From here the volume owns the record, and the result of 1 keeps the release at the end
      // from returning it to the pool.
      v->pvFSVolumeInfo = u;
      v->wBytesPerSector = 512;
      // The block size limit of 16,384 keeps this at 32 or less, so it fits a byte; 8,192 gives
      // 16.
      v->bSectorsPerCluster = static_cast<BYTE>(blockSize / 512);
      // The volume's size in sectors (the super block counts fragments).
      v->qwSize = static_cast<QWORD>(Get32(sb + kTotalFragments, swap)) << u->dwFragmentShift;
      result = 1;
    }
  }
  FreeScanBuffer(scan);
  if (!result) UnixReleaseVolumeInfo(u);
  return result;
}

// ---- used blocks

QWORD UFSCreateMegaBlockLut(FS_VOLUME_INFO_def* v, FSI_MEGABLOCK_LUT* psLut, QWORD S, QWORD N, QWORD M,
                            DWORD dwJobID) {
  // The map is worked out in sectors, so a block size that is zero or not a multiple of 512 is
  // refused.
  if (!v || !psLut || !v->pvFSVolumeInfo || !S || S % 512) return kAllOnes;
  const UNIX_VOLUME_INFO_def* u = UnixOf(v);
  if (u->dwKind != UNIX_KIND_UFS || !u->qwSectorsPerGroup || !u->dwRotationModulus || !u->dwFragmentSize)
    return kAllOnes;
  if (N > FSI_BLOCKS_IN_MEGABLOCK) N = FSI_BLOCKS_IN_MEGABLOCK;
  // The megablock becomes a half-open range of sectors: a start of 1,048,576 bytes gives first =
  // 2,048, and 64 blocks of 16,384 bytes give end = 4,096.
  const QWORD first = M / 512;
  const QWORD end = first + N * S / 512;
  BYTE* scan = static_cast<BYTE*>(AllocateScanBuffer());
  if (!scan) return kAllOnes;
  BYTE* cg = scan + kScanHead;
  const QWORD spg = u->qwSectorsPerGroup;
  const QWORD fragmentSectors = u->dwFragmentSize / 512;
  // Both marking calls add to the total and share the last value, which is carried from one group
  // to the next.
  QWORD total = 0, last = kAllOnes;
  // Groups before the megablock are passed over by arithmetic.
  QWORD c = first > u->qwStartSector ? (first - u->qwStartSector) / spg : 0;
  // The start index is rounded down, so a group that begins before the megablock but reaches into
  // it is included: with 12,000 sectors per group and first = 30,000 the walk starts at group 2,
  // sector 24,000.
  for (; c < u->sUfsGroups.dwGroups; ++c) {
    const QWORD base = u->qwStartSector + c * spg;
    if (base >= end) break;
    const QWORD nominalEnd = base + spg;
    if (nominalEnd <= first) continue;
    // The header's place shifts from group to group and starts over after a full rotation: with a
    // modulus of 16 and a step of 32 sectors, group 17 has its header 1 * 32 sectors beyond the
    // fixed offset.
    const QWORD block = base + (c % u->dwRotationModulus) * u->qwCylinderGroupStep + u->qwCylinderGroupOffset;
    // Here a non-zero result means success, unlike FS_IO_S_ReadLogicalBlock. A failed read fails
    // the whole map, since a partial one would leave blocks in use unmarked.
    if (!COW_SYNC_S_ReadBitMapBlock(block, kScanBytes / 512, v, dwJobID, cg)) {
      EVENT_LOG_TRACE(14, UFS, "UFSCreateMegaBlockLut: could not read cylinder group %u at 0x%llx.\n",
                      static_cast<DWORD>(c), static_cast<unsigned long long>(block));
      FreeScanBuffer(scan);
      return kAllOnes;
    }
    // Each header's own magic decides its byte order; the volume's flag is not consulted.
    const DWORD magic = LoadLe32(cg + kCgMagic);
    const bool swap = magic == UFS_CG_MAGIC_SWAPPED;
    const DWORD fragments = Get32(cg + kCgDataFragments, swap);
    if ((magic != UFS_CG_MAGIC && !swap) || fragments > u->sUfsGroups.dwFragmentsPerGroup) {
      // A damaged header cannot tell which fragments are free: the whole
      // group is copied rather than lost.
      EVENT_LOG_TRACE(14, UFS,
                      "UFSCreateMegaBlockLut: cylinder group %u has a damaged header (magic 0x%x), copying it whole.\n",
                      static_cast<DWORD>(c), magic);
      // The range covers the group's nominal length, because the fragment count in a damaged
      // header cannot be relied on.
      total += VxFSSetMegaBlockLutByRange(psLut, M, S, N, base * 512, spg * 512, dwJobID, &last);
      continue;
    }
    // A group can hold fewer fragments than the nominal number, so its real end may lie before the
    // megablock although its nominal end does not.
    const QWORD groupEnd = base + static_cast<QWORD>(fragments) * fragmentSectors;
    if (groupEnd <= first) continue;
    const DWORD offset = Get32(cg + kCgFreeBitmap, swap);
    // The offset is tested first, so the subtraction cannot go below zero. The bitmap's length is
    // rounded up to whole bytes: 6,001 fragments need 751.
    if (offset > kScanBytes || (static_cast<QWORD>(fragments) + 7) / 8 > kScanBytes - offset) {
      EVENT_LOG_TRACE(14, UFS, "UFSCreateMegaBlockLut: the bitmap of cylinder group %u does not fit its read.\n",
                      static_cast<DWORD>(c));
      FreeScanBuffer(scan);
      return kAllOnes;
    }
    total += VxFSSetMegaBlockLutByBitMap(psLut, M, S, N, base * 512, cg + offset, fragments, u->dwFragmentSize, dwJobID,
                                         &last);
  }
  FreeScanBuffer(scan);
  return total;
}

// ---- the signature file

int UFSGetSignatureFromFileByInodeNumber(QWORD qwInode, FS_VOLUME_INFO_def* v) {
  FS_FILE_INFO_ENTRY_def* f = CreateUnixFileDescriptorFromInode(qwInode, v);
  if (!f) {
    EVENT_LOG_TRACE(4, UFS, "UFSGetSignatureFromFileByInodeNumber: could not find signature file.\n");
    return 0;
  }
  int signature = 0;
  // Both the sectors held and the recorded size must be within 512 bytes; this is what makes one
  // sector and the fixed text buffer enough. An empty list passes this test but fails the next
  // one, giving 0.
  const QWORD length = GetTotalSectorsInList(&f->sSectorsList) * 512;
  if (length > UFS_SIGNATURE_FILE_MAX || f->qwFileRealSize > UFS_SIGNATURE_FILE_MAX) {
    PrintToTrace("corrupted signature file ???\n");
  } else if (f->sSectorsList.psFirst && f->sSectorsList.psFirst->bCount && f->qwFileRealSize) {
    // The extra zeroed byte keeps the text terminated even when the file fills all 512 bytes.
    char text[UFS_SIGNATURE_FILE_MAX + 1] = {};
    BYTE sector[512] = {};
    if (FS_IO_S_ReadLogicalBlock(f->sSectorsList.psFirst->asExtents[0].dwStart, 1, sector, v, nullptr, nullptr) != 0) {
      PrintToTrace("could not read data from signature file???\n");
    } else {
      // Only the file's own bytes: the rest of its fragment may hold old text.
      memcpy(text, sector, static_cast<size_t>(f->qwFileRealSize));
      // The leading decimal number is taken: "1234" and a line break give 1234. Text without a
      // number gives 0, the same result as a missing file.
      signature = static_cast<int>(strtol(text, nullptr, 10));
    }
  }
  FreeFileInfoEntry(f);
  return signature;
}

int UFSGetSignatureFromFile(FS_VOLUME_INFO_def* v, QWORD* pqwInode) {
  // Cleared before the first return, so the caller finds 0 on each early failure too.
  if (pqwInode) *pqwInode = 0;
  if (!v) return 0;
  FS_FILE_INFO_ENTRY_def* root = CreateUnixFileDescriptorFromInode(UFS_ROOT_INODE, v);
  if (!root) {
    EVENT_LOG_TRACE(14, UFS, "UFSGetSignatureFromFile: could not create file root for volume %d.\n", v->bIndex);
    UnixFreeAllocatedResourcesForScan(v);
    return 0;
  }
  int signature = 0;
  // The look-up releases the root's sectors list, so the root descriptor cannot be read again
  // afterwards and is just freed.
  const QWORD inode = GetInodeNumberOfFile(root, UFS_SIGNATURE_FILE);
  if (pqwInode) *pqwInode = inode;
  if (!inode)
    EVENT_LOG_TRACE(4, UFS, "UFSGetSignatureFromFile: could not find %s in root.\n", UFS_SIGNATURE_FILE);
  else
    signature = UFSGetSignatureFromFileByInodeNumber(inode, v);
  FreeFileInfoEntry(root);
  // Drops the cached inode window as well, so the next look-up loads inodes from the volume again.
  UnixFreeAllocatedResourcesForScan(v);
  return signature;
}

// ---- file data

DWORD UFSReadFile(QWORD qwOffset, DWORD dwLength, FS_FILE_INFO_ENTRY_def* f, BYTE* pbBuffer, FS_VOLUME_INFO_def* v) {
  if (!f || !pbBuffer || !v) return 0;
  if (dwLength < 512) dwLength = 512;
  // The length is rounded up and the offset down to whole sectors: offset 1,300 and length 1,000
  // read two sectors from byte 1,024, which the caller must allow for.
  QWORD want = (static_cast<QWORD>(dwLength) + 511) / 512;
  QWORD skip = qwOffset / 512;
  QWORD done = 0;
  for (FS_SECTORS_BLOCK_def* n = f->sSectorsList.psFirst; n && want; n = n->psNext) {
    const int count = n->bCount > 2 ? 2 : n->bCount;
    for (int i = 0; i < count && want; ++i) {
      const QWORD length = n->asExtents[i].dwLength;
      // An extent that lies wholly before the offset uses up part of the skip and is not read.
      if (skip >= length) {
        skip -= length;
        continue;
      }
      // Takes what the extent has left or what is still wanted, whichever is less: 16 sectors with
      // a skip of 10 and 8 wanted give 6 here and leave 2 for the next extent.
      const QWORD take = length - skip < want ? length - skip : want;
      if (FS_IO_S_ReadLogicalBlock(n->asExtents[i].dwStart + skip, take, pbBuffer + done * 512, v, nullptr,
                                   nullptr) != 0) {
        EVENT_LOG_TRACE(18, Internal, "\n*** Can not Read file %d*** \n", static_cast<int>(f->qwFileRefIndex));
        // One failed piece fails the whole call, although earlier pieces may already be in the
        // buffer.
        return 0;
      }
      // The skip applies to the first extent read; later ones are read from their start.
      skip = 0;
      done += take;
      want -= take;
    }
  }
  // Less than the length asked for when the sectors list ends first.
  return static_cast<DWORD>(done * 512);
}

int UFSReadFileData(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* f, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength) {
  // The mapping is borrowed for the job and has to be given back below on both the failed and the
  // successful path.
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(dwJobID);
  if (!v) return -1;
  int result;
  // A descriptor built on another volume has its sectors list rebuilt from the same inode on the
  // snapshot. The rebuild also sets psVolume, so later reads from this snapshot skip the step.
  if (f && f->psVolume != v && !UpdateEnvelopUnixFileDescriptorFromInode(f, f->qwFileRefIndex, v)) {
    result = -1;
  } else {
    result = static_cast<int>(UFSReadFile(qwOffset, dwLength, f, pbBuffer, v));
  }
  if (!FSI_S_ReleaseCacheVolumeMapping(dwJobID)) {
    PrintToTrace("UFSReadFileData: Sorry, can't release volume mapping\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
  }
  return result;
}
