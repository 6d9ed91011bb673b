// The conversions between the agents' disk bitmaps and a volume's block
// bitmap that the data mover makes when it reads a volume's mapping and when
// it builds the disk bitmaps of a job's stored blocks.
#include "datamover/DmBitmapExtents.h"

#include "datamover/FSI.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VM.h"

#include <cstring>

// A physical run is mapped to volume blocks at most this many sectors at a
// time, so that the extent list of one call stays small (32,768 extents).
static const QWORD kConvertPieceSectors = 1ULL << 20;

// Testing against the start first keeps the unsigned subtraction from wrapping, and comparing the
// distance avoids an overflow of start plus size. With start 100 and size 50, 149 is inside and
// 150 is not.
static inline bool BITMAP_InRange(const BITMAP_def* b, QWORD p) { return p >= b->qwStart && p - b->qwStart < b->qwSize; }

template <class T>
static void BITMAP_FreeExtents(MEM_POOL_def* pool, T* list) {
  while (list) {
    T* next = list->psNext;
    MEM_S_FreeChunk(pool, list);
    list = next;
  }
}

// Follows the set runs of each disk bitmap through the volume manager to volume sectors, and marks
// the blocks those sectors fall in.
int BITMAP_S_ConvertToLogical(BITMAP_def** ppOut, BITMAP_CONTROL_LIST_HOLDER_def* psHolder, QWORD qwVolumeSectors) {
  if (!ppOut) return 0;
  // Rounds up without adding first, so a huge sector count can't overflow: with 32 sectors per
  // block, 100 sectors give 3 + 1 = 4 blocks.
  const QWORD blocks = qwVolumeSectors / BITMAP_SECTORS_PER_VOLUME_BLOCK +
                       (qwVolumeSectors % BITMAP_SECTORS_PER_VOLUME_BLOCK ? 1 : 0);
  *ppOut = BITMAP_S_Create(0, blocks, 0);
  if (!*ppOut) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToLogical: Can't create bitmap (BITMAP_S_Create return NULL)");
    return 0;
  }
  if (!psHolder) return 1;
  BITMAP_def* volume = *ppOut;
  BITMAP_POSITION_CURSOR_def cursor;
  cursor.dwValid = 0;
  for (LIST_ENTRY* e = psHolder->sControls.Flink; e != &psHolder->sControls; e = e->Flink) {
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink);
    QWORD position = 0;
    // A zero length is the normal end of this disk's bitmap, while a zero return is a failure that
    // ends the whole conversion.
    for (;;) {
      QWORD runStart, runLength;
      if (!BITMAP_S_GetNextSetRange(c->psBitmap, position, &runStart, &runLength)) {
        EVENT_LOG_TRACE(14, BITMAP, "BITMAP_S_ConvertToLogical: BITMAP_S_GetNextSetRange return FALSE");
        return 0;
      }
      if (runLength == 0) break;
      // A run of 2,500,000 sectors is mapped as two pieces of 1,048,576 and one of 402,848.
      for (QWORD from = runStart, left = runLength; left;) {
        QWORD n = left < kConvertPieceSectors ? left : kConvertPieceSectors;
        VM_LOGICAL_PARTITION_def* list = nullptr;
        if (!VM_S_GetLogicalSectorsFromPhysicalSectors(c->dwDiskSignature, from, n, BITMAP_SECTORS_PER_VOLUME_BLOCK,
                                                       &list)) {
          EVENT_LOG_TRACE(14, BITMAP,
                          "BITMAP_S_ConvertToLogical: VM_S_GetLogicalSectorsFromPhysicalSectors return FALSE");
          return 0;
        }
        // A chunk that can't be returned is only remembered here, so the rest of the list is still
        // marked and released before the function fails.
        int released = 1;
        while (list) {
          VM_LOGICAL_PARTITION_def* next = list->psNext;
          // The last step is cut to what is left, so l ends at exactly 0. An extent at sector 64
          // with length 70 marks blocks 2, 3 and 4.
          for (QWORD s = list->qwStartSector, l = list->qwLength; l;) {
            BITMAP_S_UpdateBit(volume, s / BITMAP_SECTORS_PER_VOLUME_BLOCK, 1, 0, &cursor);
            QWORD step = l < BITMAP_SECTORS_PER_VOLUME_BLOCK ? l : BITMAP_SECTORS_PER_VOLUME_BLOCK;
            s += step;
            l -= step;
          }
          if (!MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, list)) released = 0;
          list = next;
        }
        if (!released) {
          EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToLogical: Can't free chunk to VM_sLogicalPartitionsMemoryPool");
          return 0;
        }
        from += n;
        left -= n;
      }
      position = runStart + runLength;
    }
  }
  return 1;
}

// The first control of the private set for this disk whose bitmap holds the sector.
static BITMAP_CONTROL_def* BITMAP_FindControlForSector(BITMAP_CONTROL_LIST_HOLDER_def* h, DWORD dwSignature,
                                                      QWORD qwSector) {
  // Both tests are needed: sector numbers repeat from disk to disk, and one disk can hold several
  // extents of the volume, each with its own control.
  for (LIST_ENTRY* e = h->sControls.Flink; e != &h->sControls; e = e->Flink) {
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink);
    if (c->dwDiskSignature == dwSignature && c->psBitmap && BITMAP_InRange(c->psBitmap, qwSector)) return c;
  }
  return nullptr;
}

// Works in two passes. The first makes one control with an empty bitmap per extent of the volume's
// cover; the second maps the job's stored runs to disk sectors and marks them in the control that
// holds them.
int BITMAP_S_ConvertToPhysical(BITMAP_CONTROL_LIST_HOLDER_def** ppOut, FSI_VOLUME_MAP_def* psVolumeMap,
                               DWORD dwSectorsPerBit) {
  if (!ppOut) return 0;
  *ppOut = nullptr;
  if (!psVolumeMap || !FS_IsBound(psVolumeMap->psVolumeInfo)) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: volume is NULL");
    return 0;
  }
  // A bit must stand for a power-of-two count of sectors.
  const INT shift = BITMAP_S_log2(dwSectorsPerBit);
  // 32 sectors per bit give a shift of 5. Nothing is allocated yet, so a plain return is enough.
  if (shift < 0) return 0;
  VM_PHYSICAL_PARTITION_def* cover = nullptr;
  if (!FS_BoundCover(psVolumeMap->psVolumeInfo, 0, &cover)) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: VM_S_GetPhysicalCoverOfVolume return FALSE");
    return 0;
  }
  BITMAP_CONTROL_LIST_HOLDER_def* holder =
      static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(MEM_S_GetChunk(&sBitmap_Control_Holder_Pool));
  if (!holder) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: Can't allocate bitmap control list holder");
    BITMAP_FreeExtents(&VM_sPhysicalPartitionsMemoryPool, cover);
    return 0;
  }
  memset(holder, 0, sizeof *holder);
  InitializeHeadList(&holder->sGlobalLink);  // private: never registered
  InitializeHeadList(&holder->sControls);

  VM_PHYSICAL_PARTITION_def* extents = nullptr;  // a list still to be returned on failure
  while (cover) {
    // cover keeps pointing at x until its control is complete, so a failure on the way returns x
    // with the rest of the list.
    VM_PHYSICAL_PARTITION_def* x = cover;
    VMDB_PHYSICAL_DISK* disk = VM_GetPhysicalDiskBYPhysicalDiskNumber(x->dwDiskNumber);
    if (!disk) {
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: Physical disk %d didn't found",
                      static_cast<int>(x->dwDiskNumber));
      goto failed;
    }
    BITMAP_CONTROL_def* c = static_cast<BITMAP_CONTROL_def*>(MEM_S_GetChunk(&sBitmap_Control_Pool));
    if (!c) {
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: Can't allocate bitmap control");
      goto failed;
    }
    memset(c, 0, sizeof *c);
    InitializeHeadList(&c->sGlobalLink);
    // Linked before its bitmap exists, so that the holder accounts for the control when a later
    // step fails.
    InsertHeadList(&holder->sControls, &c->sHolderLink);
    c->psHolder = holder;
    c->psBitmap = BITMAP_S_Create(x->qwStartSector, x->qwLength, shift);
    if (!c->psBitmap) {
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: BITMAP_S_Create fali to create bitmap");
      goto failed;
    }
    c->dwDiskSignature = disk->dwDiskSignature;
    // Moved on before the chunk is freed; otherwise a failed free would send x to the pool a
    // second time from the failed label.
    cover = x->psNext;
    if (!MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x)) {
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: Can't free chunk to VM_sPhysicalPartitionsMemoryPool");
      goto failed;
    }
  }

  {
    // The braces around this pass end the scope of its initialised locals before the failed label.
    // Without them the earlier jumps would cross those initialisations, which C++ doesn't allow.
    const QWORD unit = 1ULL << shift;
    BITMAP_POSITION_CURSOR_def cursor;
    cursor.dwValid = 0;
    QWORD sector = ~0ULL;
    for (;;) {
      QWORD runStart = 0;
      DWORD runLength = 0;
      if (!FSI_S_GetNextLogicalSectorRange(psVolumeMap, sector, &runStart, &runLength)) {
        EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: FSI_S_GetNextLogicalSectorRange failed for job [%d], sector: %lld",
                        static_cast<int>(psVolumeMap->dwBlockMapJobID), static_cast<long long>(sector));
        goto failed;
      }
      if (runStart == ~0ULL || runLength == 0) break;
      if (!FS_MapBoundRange(psVolumeMap->psVolumeInfo, runStart, runLength, &extents)) {
        EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: VM_S_GetPhysicalSectorsFromLogicalSectors return FALSE");
        goto failed;
      }
      while (extents) {
        VM_PHYSICAL_PARTITION_def* x = extents;
        VMDB_PHYSICAL_DISK* disk = VM_GetPhysicalDiskBYPhysicalDiskNumber(x->dwDiskNumber);
        if (!disk) {
          EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: Physical disk %d didn't found",
                          static_cast<int>(x->dwDiskNumber));
          goto failed;
        }
        BITMAP_CONTROL_def* c = BITMAP_FindControlForSector(holder, disk->dwDiskSignature, x->qwStartSector);
        if (!c) {
          EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_ConvertToPhysical: we couldn't find the BITMAP ");
          goto failed;
        }
        if (x->qwLength) {
          // Every unit the extent touches: its last sector, then one per unit from its start.
          BITMAP_S_UpdateBit(c->psBitmap, x->qwStartSector + x->qwLength - 1, 1, 0, nullptr);
          cursor.dwValid = 0;  // the extent may be in another disk's bitmap
          // Steps of one unit from an unaligned start can miss the final unit, which the update of
          // the last sector covers. With 32 sectors per bit and a bitmap starting at sector 0, an
          // extent of 32 sectors at 48 steps only on 48, bit 1; its last sector, 79, sets bit 2.
          for (QWORD s = x->qwStartSector, left = x->qwLength; left;) {
            BITMAP_S_UpdateBit(c->psBitmap, s, 1, 0, &cursor);
            QWORD step = left < unit ? left : unit;
            s += step;
            left -= step;
          }
        }
        extents = x->psNext;
        MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x);
      }
      // The search resumes from the last sector of the run, not the one after it: a run of 64
      // sectors at 320 passes 383.
      sector = runStart + runLength - 1;
    }
  }
  *ppOut = holder;
  return 1;

// Either list may be null here, but the holder exists at each jump to this label and takes the
// controls linked so far with it.
failed:
  BITMAP_FreeExtents(&VM_sPhysicalPartitionsMemoryPool, cover);
  BITMAP_FreeExtents(&VM_sPhysicalPartitionsMemoryPool, extents);
  BITMAP_S_DeleteControlListHolder(holder);
  return 0;
}
