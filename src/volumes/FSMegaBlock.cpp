// Marking the used blocks of a megablock look-up table from a file system's
// allocation bitmap, and the debug copy of the bitmaps.
#include "volumes/FS.h"

#include "foundation/FileWrappers.h"
#include "repository/BlockMapRecords.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <cstdio>

// Marks as not yet read, for this job, every table entry touched by a used cluster, and returns
// how many entries changed. With 4096-byte blocks, 8192-byte clusters, a megablock at 1048576 and
// a bitmap from 0, the walk starts at bit 128; bit 130 lies 16384 bytes in and marks entries 4 and
// 5.
QWORD SetMegaBlockLutByBitMap(FSI_MEGABLOCK_LUT* psLut, QWORD qwMegaBlockStart, QWORD qwBlockSize, QWORD qwBlocks,
                              QWORD qwBitmapStart, const BYTE* pbBitmap, QWORD qwBits, QWORD qwClusterSize,
                              DWORD dwJobID, QWORD* pqwLastBlock, const FS_VOLUME_INFO_def* psVolume,
                              BYTE* pbDebugBitmap) {
  if (!psLut || !pbBitmap || !qwBlockSize || !qwClusterSize) return 0;
  if (qwBlocks > FSI_BLOCKS_IN_MEGABLOCK) qwBlocks = FSI_BLOCKS_IN_MEGABLOCK;
  QWORD first = 0;
  if (qwMegaBlockStart > qwBitmapStart) first = (qwMegaBlockStart - qwBitmapStart) / qwClusterSize;
  const bool debug = GEN_flDebugCreateBitMapFile && psVolume && pbDebugBitmap;
  const QWORD spc = debug ? psVolume->bSectorsPerCluster : 0;
  // When clusters are smaller than a block, several bits fall on one entry; it is counted once,
  // because the second bit finds it already marked.
  const QWORD span = qwClusterSize < qwBlockSize ? 1 : qwClusterSize / qwBlockSize;
  QWORD changed = 0, lastEnd = 0;
  bool any = false;
  for (QWORD i = first; i < qwBits; ++i) {
    if (!(pbBitmap[i / 8] & (1u << (i % 8)))) continue;
    const QWORD pos = qwBitmapStart + i * qwClusterSize;
    const QWORD f = (pos - qwMegaBlockStart) / qwBlockSize;
    // Positions grow with the bit number, so the first one past the table ends the walk.
    if (f >= qwBlocks) break;
    QWORD e = f + span;
    if (e > qwBlocks) e = qwBlocks;
    for (QWORD l = f; l < e; ++l) {
      FSI_MEGABLOCK_LUT_ENTRY_def& entry = psLut->asEntries[l];
      if (entry.dwOffset != FSI_LUT_OFFSET_NOT_READ || entry.dwJobId != dwJobID) {
        entry.dwOffset = FSI_LUT_OFFSET_NOT_READ;
        entry.dwJobId = dwJobID;
        ++changed;
      }
    }
    // The debug bitmap has one bit per sector of the megablock.
    if (debug)
      for (QWORD b = (pos - qwMegaBlockStart) / 512, end = b + spc; b < end && b < qwBlocks * (qwBlockSize / 512); ++b)
        pbDebugBitmap[b / 8] |= BYTE(1u << (b % 8));
    lastEnd = e;
    any = true;
  }
  if (any && pqwLastBlock) {
    // All ones means no block is recorded yet. The value is only ever raised, so it can gather the
    // highest block over several calls.
    const QWORD last = lastEnd - 1;
    if (*pqwLastBlock == ~0ull || *pqwLastBlock < last) *pqwLastBlock = last;
  }
  return changed;
}

// Appends, so successive bitmaps of one job follow each other in one file. Returns 1 only when
// every byte was written.
int PrintBitMapToFile(DWORD dwJobID, const BYTE* pbBytes, DWORD dwLength) {
  if (!GEN_flDebugCreateBitMapFile) return 0;
  char folder[MAX_PATH * 2], path[MAX_PATH * 2 + 32];
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) return 0;
  snprintf(path, sizeof path, "%s/BitMapJob%u.bin", folder, dwJobID);
  FILE* f = fopen(path, "ab");
  if (!f) {
    PrintToTrace("PrintBitMapToFile: FAiled to Open %s", path);
    return 0;
  }
  const size_t n = fwrite(pbBytes, 1, dwLength, f);
  fclose(f);
  if (n != dwLength) {
    PrintToTrace("PrintBitMapToFile: FAiled to Open %s", path);
    return 0;
  }
  return 1;
}
