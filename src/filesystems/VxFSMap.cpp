// The used-block map of VxFS volumes: layouts 1 and 2 from each AU's extent
// map, layout 4 from the AU-state and extent-bitmap files. Every bitmap is
// read through the copy-on-write synchroniser, so that a sector written after
// copy-on-write started is read as it was.
#include "filesystems/VxFS.h"

#include "cow/CowBitmapReads.h"
#include "filesystems/VxFSInternal.h"
#include "filesystems/VxfsMarks.h"
#include "foundation/EventLog.h"
#include "repository/BlockMapRecords.h"
#include "volumes/FSTree.h"

using namespace vxfs;

namespace {

// Builds the used-block map for one window of a volume: N map blocks of S bytes, starting at byte
// M. The entry point at the end checks the arguments and the record, then picks a walk by layout
// version. Both walks go through the AUs that overlap the window, fetch bitmap sectors in runs of
// up to 32 into a scan buffer, and hand each sector's bits to the marking functions, summing the
// counts they return. A failed read ends the walk with kAllOnes in place of a count.
constexpr DWORD kBitmapBytes = 256;  // of each 512-byte bitmap sector

// Sectors held in a scan buffer: the run read last.
struct Held {
  QWORD qwFirst = kAllOnes;
  QWORD qwCount = 0;
  // Subtracting before comparing keeps the test free of overflow: with first 64 and count 32,
  // sector 95 gives 31 and is held, 96 gives 32 and is not.
  bool Holds(QWORD s) const { return qwFirst != kAllOnes && s >= qwFirst && s - qwFirst < qwCount; }
};

// Up to 32 sectors of a structural file from file sector s, read in step with
// copy-on-write at the volume sectors its sectors list gives; false when none
// can be read.
bool ReadFileSectors(FS_FILE_INFO_ENTRY_def* f, QWORD s, FS_VOLUME_INFO_def* v, DWORD job, BYTE* buffer, Held& held) {
  // Emptied before the read, because a run that fails midway may already have overwritten part of
  // the buffer.
  held = Held{};
  if (!f) return false;
  bool failed = false;
  const QWORD done = VxFS_ForEachRun(f, s, kScanBytes / 512, [&](QWORD at, QWORD take, QWORD before) {
    failed = !COW_SYNC_S_ReadBitMapBlock(at, take, v, job, buffer + before * 512);
    return !failed;
  });
  // One failed run voids the earlier ones too. A list that ends early is no failure: with 5
  // sectors left in it, qwCount becomes 5.
  if (failed) return false;
  if (!done) return false;
  held.qwFirst = s;
  held.qwCount = done;
  return true;
}

bool Overlaps(QWORD start, QWORD length, QWORD M, QWORD end) { return length && start < end && start + length > M; }

// Layouts 1 and 2.
QWORD MapFromExtentMaps(FS_VOLUME_INFO_def* v, const VXFS_VOLUME_INFO_def* x, FSI_MEGABLOCK_LUT* lut, QWORD S,
                        QWORD N, QWORD M, DWORD job) {
  const QWORD end = M + S * N, bs = x->dwBlockSize;
  QWORD total = 0, last = kAllOnes;
  if (M < VXFS_BOOT_AREA_END) total += VxFSSetMegaBlockLutByRange(lut, M, S, N, 0, VXFS_BOOT_AREA_END, job, &last);
  if (x->dwVersion == 2)
    for (DWORD block : x->adwOltBlock) {
      const QWORD at = x->qwStartSector * 512 + static_cast<QWORD>(block) * bs, length = x->dwOltLength * bs;
      if (Overlaps(at, length, M, end)) total += VxFSSetMegaBlockLutByRange(lut, M, S, N, at, length, job, &last);
    }
  ScanBuffer scan;
  if (!scan) return kAllOnes;
  Held held;
  bool seen = false;
  const QWORD mapSectors = static_cast<QWORD>(x->dwExtentMapLength) * x->dwSectorsPerBlock;
  for (DWORD i = 0; i < x->dwExtentAUs; ++i) {
    const QWORD firstBlock = x->dwFirstAUBlock + static_cast<QWORD>(i) * x->dwAULength;
    if (firstBlock >= x->dwBlocks) break;
    const QWORD blocks = x->dwBlocks - firstBlock < x->dwAULength ? x->dwBlocks - firstBlock : x->dwAULength;
    const QWORD a = x->pqwExtentAUs[i] * 512, auEnd = a + blocks * bs;
    if (!Overlaps(a, blocks * bs, M, end)) {
      // AU starts rise with i, so the first AU outside the window after one inside it ends the
      // walk.
      if (seen) break;
      continue;
    }
    seen = true;
    // The last AU may be shorter than its header area; the clamp keeps the header range, marked
    // used as a whole, within the AU.
    const QWORD header = (x->dwDataOffset < blocks ? x->dwDataOffset : blocks) * bs;
    if (Overlaps(a, header, M, end)) total += VxFSSetMegaBlockLutByRange(lut, M, S, N, a, header, job, &last);
    const QWORD dataStart = a + header;
    if (!Overlaps(dataStart, auEnd - dataStart, M, end)) continue;
    const QWORD walkEnd = auEnd < end ? auEnd : end;
    const QWORD step = VXFS_BITMAP_BLOCKS * bs;
    // Skips the bitmap sectors whose blocks lie before the window: if M is two and a half steps
    // past dataStart, the walk starts at k = 2.
    QWORD k = dataStart < M ? (M - dataStart) / step : 0;
    for (QWORD o = dataStart + k * step; o < walkEnd; o += step, ++k) {
      if (o + step <= M) continue;
      const QWORD e = x->pqwExtentAUs[i] + static_cast<QWORD>(x->dwExtentMapOffset) * x->dwSectorsPerBlock + k;
      if (!held.Holds(e)) {
        // A run stays inside this AU's map: with 40 map sectors and k = 32 it reads 8, not 32.
        // Running past the map counts as a failed read.
        const QWORD left = mapSectors > k ? mapSectors - k : 0;
        const QWORD count = left < 32 ? left : 32;
        if (!count || !COW_SYNC_S_ReadBitMapBlock(e, count, v, job, scan.Data())) {
          EVENT_LOG_TRACE(14, UFS, "VxFSCreateMegaBlockLut: could not read the extent map of AU %u at 0x%llx.\n", i,
                          static_cast<unsigned long long>(e));
          return kAllOnes;
        }
        held.qwFirst = e;
        held.qwCount = count;
      }
      QWORD bits = (walkEnd - o) / bs;
      if (bits > VXFS_BITMAP_BLOCKS) bits = VXFS_BITMAP_BLOCKS;
      total += VxFSSetMegaBlockLutByBitMap(lut, M, S, N, o, scan.Data() + (e - held.qwFirst) * 512, bits, bs, job,
                                           &last);
    }
  }
  return total;
}

// Layout 4.
QWORD MapFromAUState(FS_VOLUME_INFO_def* v, const VXFS_VOLUME_INFO_def* x, FSI_MEGABLOCK_LUT* lut, QWORD S, QWORD N,
                     QWORD M, DWORD job) {
  FS_FILE_INFO_ENTRY_def* stateFile = x->apsStructuralFiles[VXFS_AU_STATE_FILE];
  FS_FILE_INFO_ENTRY_def* bitmapFile = x->apsStructuralFiles[VXFS_EXTENT_BITMAP_FILE];
  if (!stateFile || !bitmapFile) {
    EVENT_LOG_TRACE(14, UFS, "VxFSCreateMegaBlockLut: the volume has no AU-state or extent-bitmap file.\n");
    return kAllOnes;
  }
  ScanBuffer bitmaps, states;
  if (!bitmaps || !states) return kAllOnes;
  Held heldBitmaps, heldStates;
  const QWORD end = M + S * N, bs = x->dwBlockSize, au = x->dwAULength;
  const QWORD auBytes = au * bs, sectorsPerAU = au / VXFS_BITMAP_BLOCKS, step = VXFS_BITMAP_BLOCKS * bs;
  // Rounded up so that a short last AU counts: 100 blocks in AUs of 32 give 4, the last with 4
  // blocks. GeometryIsUsable has ruled out an AU length of zero before flBuilt is set.
  const QWORD aus = (x->dwBlocks + au - 1) / au;
  const QWORD base = x->qwStartSector * 512;
  QWORD total = 0, last = kAllOnes;
  for (QWORD k = M > base ? (M - base) / auBytes : 0; k < aus; ++k) {
    const QWORD a = base + k * auBytes;
    const QWORD blocks = x->dwBlocks - k * au < au ? x->dwBlocks - k * au : au;
    const QWORD auEnd = a + blocks * bs;
    if (a >= end) break;
    if (!Overlaps(a, blocks * bs, M, end)) continue;
    // AU k's two bits: byte k / 4 of the AU-state file, the first AU on top.
    const QWORD s = k / 4 / 512;
    if (!heldStates.Holds(s) && !ReadFileSectors(stateFile, s, v, job, states.Data(), heldStates)) {
      EVENT_LOG_TRACE(14, UFS, "VxFSCreateMegaBlockLut: could not read the AU-state file at sector %llu.\n",
                      static_cast<unsigned long long>(s));
      return kAllOnes;
    }
    if (!heldStates.Holds(s)) return kAllOnes;
    // For k = 2053 the byte is 513, so byte 1 of file sector 1; k % 4 = 1 then shifts by 4 to bits
    // 5 and 4.
    const BYTE byte = states.Data()[(s - heldStates.qwFirst) * 512 + k / 4 % 512];
    const DWORD state = (byte >> ((3 - k % 4) * 2)) & 3;
    if (state == 1) {
      total += VxFSSetMegaBlockLutByRange(lut, M, S, N, a, blocks * bs, job, &last);
      continue;
    }
    if (state != 0) continue;  // wholly free
    QWORD j = a < M ? (M - a) / step : 0;
    for (QWORD o = a + j * step; o < auEnd && o < end; o += step, ++j) {
      // The file is indexed as if the AUs' bitmaps lay back to back: with 16 sectors per AU, AU
      // 3's sector 4 is file sector 52. A run may therefore reach into the next AU's bitmap and
      // still serve it.
      const QWORD e = k * sectorsPerAU + j;
      if (!heldBitmaps.Holds(e) && !ReadFileSectors(bitmapFile, e, v, job, bitmaps.Data(), heldBitmaps)) {
        EVENT_LOG_TRACE(14, UFS, "VxFSCreateMegaBlockLut: could not read the extent-bitmap file at sector %llu.\n",
                        static_cast<unsigned long long>(e));
        return kAllOnes;
      }
      QWORD bits = (auEnd - o) / bs;
      if (bits > VXFS_BITMAP_BLOCKS) bits = VXFS_BITMAP_BLOCKS;
      total += VxFSSetMegaBlockLutByBitMap(lut, M, S, N, o, bitmaps.Data() + (e - heldBitmaps.qwFirst) * 512, bits,
                                           bs, job, &last);
    }
  }
  return total;
}

}  // namespace

// The result is the summed count of the marking calls, so 0 is a valid answer and failure needs
// kAllOnes.
QWORD VxFSCreateMegaBlockLut(FS_VOLUME_INFO_def* v, FSI_MEGABLOCK_LUT* psLut, QWORD S, QWORD N, QWORD M,
                             DWORD dwJobID) {
  const VXFS_VOLUME_INFO_def* x = v ? VxFSOf(v) : nullptr;
  // flBuilt is set after the geometry checks and the AU lists, on which the walks' divisions and
  // array accesses depend.
  if (!x || !x->flBuilt || !psLut || !S || S % 512 || !N) return kAllOnes;
  if (x->dwBlockSize > S) return kAllOnes;
  if (N > FSI_BLOCKS_IN_MEGABLOCK) N = FSI_BLOCKS_IN_MEGABLOCK;
  if (x->dwVersion == 1 || x->dwVersion == 2) return MapFromExtentMaps(v, x, psLut, S, N, M, dwJobID);
  if (x->dwVersion == 4) return MapFromAUState(v, x, psLut, S, N, M, dwJobID);
  return kAllOnes;
}
