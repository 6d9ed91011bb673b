// The disk cache: the data mover's snapshot reads of volumes on the server's
// own disks go through a per-disk cache that reads ahead one block of the
// disk's best read size (64 KB unless measured otherwise) and runs at most
// the disk's best number of block reads at once; the others wait. Reads of
// agents' disks bypass the cache and go to the disk data channel.
//
// The best values come from the throughput test, from the disk's section of
// "Disks.res" in the data folder, or from the defaults (power 7, 32 parallel
// requests). One lock guards every slot, entry and counter; raw reads and
// callbacks run without it.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/FSIO.h"

struct FS_VOLUME_INFO_def;
struct DC_CACHE_ENTRY_def;

// Constants
#define DC_SLOTS 512
#define DC_MAX_CACHE_ENTRIES 20
#define DC_MIN_POWER 5
#define DC_MAX_POWER 9
#define DC_PARALLEL_POWERS 9
#define DC_DEFAULT_POWER 7
#define DC_DEFAULT_PARALLEL 32
#define DC_WWN_SIZE 255
#define DC_TRASH_BUFFER_SIZE 262144
#define DC_POINT_MS 2000
#define DC_LOGICAL_PIECE_SECTORS 32
#define DC_DISKS_RES_NAME "Disks.res"

// Completion of a cached block read: the data points into the cache block at
// the requested start; the receiver copies what it needs and then calls
// DC_S_ReleaseBlock(entry).
typedef void (*DC_READ_BLOCK_CALLBACK_def)(DWORD dwStatus, BYTE* pbData, QWORD qwSectors, DC_CACHE_ENTRY_def* psEntry,
                                           void* pArgument);

// Records
// The throughput table of a disk: requests completed within 2,000 ms, by
// block-size power - 5 and parallel power.
struct DC_DETAILED_RESULTS_def {
  DWORD adwSeqRead[5][DC_PARALLEL_POWERS];
  DWORD adwRandomRead[5][DC_PARALLEL_POWERS];
  DWORD adwSeqWrite[5][DC_PARALLEL_POWERS];
  DWORD adwRandomWrite[5][DC_PARALLEL_POWERS];
};

// A disk's best values, as the cache uses them.
struct DC_BEST_VALUES_def {
  DWORD flReady;
  DWORD dwReadPower, dwReadParallel, dwReadMegabits;
  DWORD dwWritePower, dwWriteParallel, dwWriteMegabits;
  DWORD dwLongOperationState;  // the disk's asynchronous-event value
};

// Operations: start-up
int DC_S_Init(void);
// Waits for every block read in flight, then drops every cache entry and
// forgets every slot's values (tests and a clean exit); 1.
int DC_S_Stop(void);

// Operations: reads
// 0 once the read is under way, and the callback is then called exactly once
// (perhaps before the call returns): 0, or 2 for a failure on the server's own
// disks, a piece that failed to start after others were issued included (the
// channel's statuses on agent disks). 2 refused or 4 the disk data channel
// refused it only when nothing was started and no callback will come.
DWORD DC_S_ReadLogicalBlock(QWORD qwStartSector, DWORD dwSectors, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                            FS_IO_CALLBACK_def pfnCallback, void* pArgument);
// A cached read of one disk range; 0 served or queued, 2 refused.
DWORD DC_S_ReadBlock(DWORD dwDisk, QWORD qwStartSector, QWORD qwSectors, DC_READ_BLOCK_CALLBACK_def pfnCallback,
                     void* pArgument);
int DC_S_ReleaseBlock(DC_CACHE_ENTRY_def* psEntry);
int DC_S_ClearDiskCache(DWORD dwDisk);
int DC_S_ClearAllDisksCache(void);

// Operations: performance
// Measures reads (0) or writes (1). A write test destroys what the disk
// holds: it is refused (0) on a disk that holds a volume of the volume
// database or a repository location.
int DC_S_TestDiskPerformance(DWORD dwDisk, int flWrite);
// The repository manager's long-operation state of a disk (slots below 512
// only); set gives 1, or 0 for a disk without a slot.
int DC_S_SetLongOperationState(DWORD dwDisk, DWORD dwState);
DWORD DC_S_GetLongOperationState(DWORD dwDisk);
int DC_S_GetBestResultsForDisk(DWORD dwDisk);
int DC_S_FileResults(DWORD dwDisk, int flWrite);
int DC_S_PrintDiskPerformance(DWORD dwDisk);
// Stores the WWN (refused, 0, when longer than 254 bytes) and files it.
int DC_S_SetDiskWWN(DWORD dwDisk, const char* pszWWN);
int DC_S_GetDiskWWN(DWORD dwDisk, char* pszBuffer, DWORD* pdwLength);
// The disk's best values (tests and reports); 0 for a disk without a slot.
int DC_S_GetBestValues(DWORD dwDisk, DC_BEST_VALUES_def* psValues);
