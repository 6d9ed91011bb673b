// Volume maps of jobs: the record through which a job's stored blocks are
// found, as far as the modules built so far need it. Until the block-map
// library and the volume-map cache land, a map keeps the job's stored 16 KB
// blocks in a bitmap of its own (bit n: block n of the volume).
#pragma once

#include "platform/WinTypes.h"

struct BITMAP_def;
struct FS_VOLUME_INFO_def;
struct M_SEMAPHORE_HANDLE_def;
// The completion context of one block's repository I/O request; the I/O
// layer passes it through untouched.
struct DM_STORAGE_BLOCK_CONTROL_def;

// Constants
#define FSI_SECTORS_PER_BLOCK 32

// Records
struct FSI_VOLUME_MAP_def {
  FS_VOLUME_INFO_def* psVolumeInfo;  // the volume the job read
  DWORD dwJobID;
  BITMAP_def* psStoredBlocks;        // the job's blocks, one bit per 16 KB block
  DWORD dwNumberOfValidBlocks = 0;   // 16 KB blocks the job holds
  DWORD dwNumberOfValidBlocks2 = 0;  // a running differential snapshot's own count
};

// Globals
// The one lock every repository I/O request of the data mover names, so
// that its block reads and writes run one at a time; made by the data mover.
extern M_SEMAPHORE_HANDLE_def* FSI_hOpenFilesCacheSemaphore;

// Operations
// The next run of blocks the job holds after the block of qwSector (all ones:
// from the first block), in sectors: *pqwStart and *pdwLength (at most
// 2^32 - 32 sectors; a longer run continues in the next call). 1 with start
// all ones and length 0 when no block is left; 0 (logged with the job id)
// for a null map or a map without blocks.
int FSI_S_GetNextLogicalSectorRange(FSI_VOLUME_MAP_def* psVolumeMap, QWORD qwSector, QWORD* pqwStart,
                                    DWORD* pdwLength);
// Frees a job's volume map (made with new, its stored-blocks bitmap with
// BITMAP_S_Create); null is accepted. 1.
int FSI_S_FreeVolumeMapping(FSI_VOLUME_MAP_def* psVolumeMap);
// Reads sectors of a job's snapshot from the repository; non-zero on
// success. Fails (0) until the data mover's repository reads land.
int FSI_S_ReadCachedSectors(DWORD dwJobID, void* pBuffer, QWORD qwStartSector, QWORD qwSectors);
