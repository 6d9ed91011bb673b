// ReiserFS volumes: the super block, the per-volume record, its copy and
// release, and the binding to the volume layer.
#include "filesystems/ReiserFs.h"

#include "foundation/Endian.h"
#include "foundation/EventLog.h"
#include "foundation/MemPool.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"

#include <cstring>

// Reads the ReiserFS super block into a pooled per-volume record and takes the volume's label and
// size from it. REISER_FS_S_Initialize creates the pool and registers the operations, so it has to
// run first. Get_REISER_FS_SuperBlockInfo does the work for the first read, initialization and
// refresh alike, and the record stays on pvFSVolumeInfo until REISER_FS_S_FreeVolumeInfo returns
// it.
static MEM_POOL_def msReiserVolumeInfo;

namespace {

// Super-block fields (little-endian on disk).
constexpr size_t kBlockCount = 0x00;
constexpr size_t kFreeBlocks = 0x04;
constexpr size_t kRootBlock = 0x08;
constexpr size_t kBlockSize = 0x2C;
constexpr size_t kMagic = 0x34;
constexpr size_t kLabel = 0x64;
constexpr size_t kLabelSize = 16;

REISER_FS_VOLUME_INFO_def* ReiserOf(const FS_VOLUME_INFO_def* v) {
  return static_cast<REISER_FS_VOLUME_INFO_def*>(v->pvFSVolumeInfo);
}

DWORD Get32(const BYTE* p, DWORD flSwap) { return flSwap ? LoadBe32(p) : LoadLe32(p); }
DWORD Get16(const BYTE* p, DWORD flSwap) { return flSwap ? LoadBe16(p) : LoadLe16(p); }

int SuperBlockOperation(FS_VOLUME_INFO_def* v) { return Get_REISER_FS_SuperBlockInfo(0, v); }

}  // namespace

int REISER_FS_S_Initialize(void) {
  // The pool is created once, while the operations are registered again on each call.
  if (!msReiserVolumeInfo.hLock &&
      !MEM_S_CreateMEMPool(&msReiserVolumeInfo, sizeof(REISER_FS_VOLUME_INFO_def), 10, 5, "msReiserVolumeInfo")) {
    EVENT_LOG_TRACE(18, FS,
                    "REISER_FS_S_Initialize: FATAL Error could not allocate volume info structures for reiser.\n");
    return 0;
  }
  FS_TYPE_OPERATIONS_def ops{};
  ops.pfnGetPartitionInfo = SuperBlockOperation;
  ops.pfnInitialize = REISER_FS_S_InitVolumeInfo;
  ops.pfnRefresh = REISER_FS_S_InitVolumeInfo;
  ops.pfnCopyState = REISER_FS_S_CopyReiserFsVolumeInfo;
  ops.pfnFreeState = REISER_FS_S_FreeVolumeInfo;
  FS_S_RegisterTypeOperations(FS_TYPE_REISER_FS, &ops);
  return 1;
}

int Get_REISER_FS_SuperBlockInfo(QWORD qwStartSector, FS_VOLUME_INFO_def* v) {
  if (!v) return 0;
  REISER_FS_VOLUME_INFO_def* r = ReiserOf(v);
  // A refresh reuses the record already on the volume. A new one is zeroed and attached before the
  // super block is read, so it stays on the volume even when the read or the checks fail.
  const bool fresh = r == nullptr;
  BYTE* scan = static_cast<BYTE*>(AllocateScanBuffer());
  if (!scan) {
    EVENT_LOG_TRACE(14, REISER_FS,
                    "Get_REISER_FS_SuperBlockInfo: could not allocate memory for Super Block Scan, aborting.\n");
    return 0;
  }
  if (fresh) {
    r = static_cast<REISER_FS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msReiserVolumeInfo));
    if (!r) {
      FreeScanBuffer(scan);
      EVENT_LOG_TRACE(16, REISER_FS, "Get_REISER_FS_SuperBlockInfo: could not allocate memory for Volume Info.\n");
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", "Server/FileSystem/ReiserFs", __LINE__);
      return 0;
    }
    memset(r, 0, sizeof *r);
    v->pvFSVolumeInfo = r;
  }
  const DWORD swap = v->flBigEndian;
  r->dwByteOrder = swap;
  BYTE* sb = scan + 32;
  int result = 0;
  // A result of 0 means the sectors were read. A super block without the magic ends with result 0
  // and no trace here.
  if (FS_IO_S_ReadLogicalBlock(qwStartSector + REISER_FS_SUPER_BLOCK_SECTOR, 2, sb, v, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(14, REISER_FS,
                    "Get_REISER_FS_SuperBlockInfo: could not find SuperBlock for volume %d, aborting.\n", v->bIndex);
  } else if (memcmp(sb + kMagic, REISER_FS_MAGIC, sizeof REISER_FS_MAGIC) == 0) {
    const DWORD blockSize = Get16(sb + kBlockSize, swap);
    const DWORD count = Get32(sb + kBlockCount, swap);
    const DWORD free = Get32(sb + kFreeBlocks, swap);
    // The fields size the volume and its bitmaps: a block size that is not a
    // power of two from 512 to 64 KiB, or more free blocks than blocks, is a
    // damaged super block.
    if (blockSize < 512 || blockSize > REISER_FS_MAX_BLOCK_SIZE || (blockSize & (blockSize - 1)) || free > count) {
      EVENT_LOG_TRACE(14, REISER_FS,
                      "Get_REISER_FS_SuperBlockInfo: volume %d has a damaged super block (block size %u, %u blocks, "
                      "%u free).\n",
                      v->bIndex, blockSize, count, free);
    } else {
      // Label, size and geometry are stored only after the checks, so a damaged super block leaves
      // the earlier values. A label that fills all 16 bytes has no terminator on disk, hence the
      // one added.
      memcpy(v->szLogicalName, sb + kLabel, kLabelSize);
      v->szLogicalName[kLabelSize] = 0;
      r->dwBlockSize = blockSize;
      r->dwBlockCount = count;
      r->dwBlocksInUse = count - free;
      r->dwRootBlock = Get32(sb + kRootBlock, swap);
      // One bitmap block has a bit for each of blockSize * 8 blocks: at 4096 bytes that is 32768
      // blocks of 8 sectors, or 262144 sectors. The largest block size gives 67108864, which still
      // fits in 32 bits.
      r->dwSectorsPerBitmap = blockSize * 8 * (blockSize / 512);
      r->pvBitmapCache = nullptr;
      // The size is in sectors. The cast comes before the multiplication because 8 sectors times
      // 1000000000 blocks already exceeds 32 bits.
      v->qwSize = static_cast<QWORD>(blockSize / 512) * count;
      result = 1;
    }
  }
  FreeScanBuffer(scan);
  return result;
}

int REISER_FS_S_InitVolumeInfo(FS_VOLUME_INFO_def* v) {
  if (Get_REISER_FS_SuperBlockInfo(0, v)) return 1;
  EVENT_LOG_TRACE(14, EXT2, "REISER_FS_S_InitVolumeInfo: could not read the super block of volume %x.\n",
                  v ? v->dwVolumeSignature : 0);
  return 0;
}

int REISER_FS_S_CopyReiserFsVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource) {
  auto* r = static_cast<REISER_FS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msReiserVolumeInfo));
  if (!r) {
    EVENT_LOG_TRACE(18, REISER_FS,
                    "REISER_FS_S_CopyReiserFsVolumeInfo: Could not allocate memory for ReiserFs volume info.\n");
    return 0;
  }
  // A source without a record yields a zeroed one, so the target has a record after every
  // successful copy.
  if (const REISER_FS_VOLUME_INFO_def* s = ReiserOf(psSource))
    *r = *s;
  else
    memset(r, 0, sizeof *r);
  // The cache stays with the source; the copy starts without one, so the two records do not share
  // it.
  r->pvBitmapCache = nullptr;
  psTarget->pvFSVolumeInfo = r;
  return 1;
}

void REISER_FS_S_FreeVolumeInfo(FS_VOLUME_INFO_def* v) {
  // A missing volume or record is accepted, and clearing the pointer below makes a second release
  // do nothing.
  if (!v || !v->pvFSVolumeInfo) return;
  MEM_S_FreeChunk(&msReiserVolumeInfo, v->pvFSVolumeInfo);
  v->pvFSVolumeInfo = nullptr;
}
