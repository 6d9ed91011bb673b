/*
 * Turns the set bits of a volume map's block bitmap into sector ranges, one range per call, and
 * frees the map together with that bitmap.
 */
#include "datamover/FSI.h"

#include "foundation/Bitmap.h"
#include "service/EventLog.h"

M_SEMAPHORE_HANDLE_def* FSI_hOpenFilesCacheSemaphore = nullptr;

int FSI_S_GetNextLogicalSectorRange(FSI_VOLUME_MAP_def* psVolumeMap, QWORD qwSector, QWORD* pqwStart,
                                    DWORD* pdwLength) {
  if (!pqwStart || !pdwLength) return 0;
  if (!psVolumeMap || !psVolumeMap->psStoredBlocks) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetNextLogicalSectorRange: no block map for job [%d]\n",
                    psVolumeMap ? static_cast<int>(psVolumeMap->dwJobID) : -1);
    return 0;
  }
  // The search resumes after the whole block holding qwSector, so pass the last sector of the
  // previous range, not its end: sector 63 lies in block 1 and resumes at block 2.
  QWORD from = qwSector == ~0ULL ? 0 : qwSector / FSI_SECTORS_PER_BLOCK + 1;
  QWORD start = 0, blocks = 0;
  if (!BITMAP_S_GetNextSetRange(psVolumeMap->psStoredBlocks, from, &start, &blocks)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetNextLogicalSectorRange: can't read the block map of job [%d]\n",
                    static_cast<int>(psVolumeMap->dwJobID));
    return 0;
  }
  // Running out of blocks is still success; only the all-ones start tells the caller to stop, and
  // passing it back in would restart at block 0.
  if (blocks == 0) {
    *pqwStart = ~0ULL;
    *pdwLength = 0;
    return 1;
  }
  // Keeps the sector count within a DWORD: at most 134217727 blocks, or 4294967264 sectors.
  const QWORD maxBlocks = 0xFFFFFFFFULL / FSI_SECTORS_PER_BLOCK;
  if (blocks > maxBlocks) blocks = maxBlocks;
  *pqwStart = start * FSI_SECTORS_PER_BLOCK;
  *pdwLength = static_cast<DWORD>(blocks * FSI_SECTORS_PER_BLOCK);
  return 1;
}

int FSI_S_ReadCachedSectors(DWORD, void*, QWORD, QWORD) { return 0; }

// Deletes the bitmap with the map, but leaves psVolumeInfo and psJob alone.
int FSI_S_FreeVolumeMapping(FSI_VOLUME_MAP_def* psVolumeMap) {
  if (!psVolumeMap) return 1;
  if (psVolumeMap->psStoredBlocks) BITMAP_S_Delete(psVolumeMap->psStoredBlocks);
  delete psVolumeMap;
  return 1;
}
