// The block-map library as the rest of the server calls it. For every job
// and every volume it protects, the block maps say where each 16 KB block of
// the snapshot lies (BlockMapRecords.h): a handle names the block map of one
// volume of one job, and the VCMLIB_S_ functions read and change it.
//
// Every function answers 1 or 0 and logs its failures through the library's
// logger. Every function but VCMLIB_S_Init answers 0 at once before the
// library is started, and otherwise holds the library's one lock for its
// whole run, file reads and writes included, so any thread may call them.
// Block numbers are 64-bit and stop at 2^40 - 1; megablock numbers, indexes,
// counts and job IDs are 32-bit.
#pragma once

#include "foundation/Infrastructure.h"
#include "platform/WinTypes.h"
#include "repository/BlockMapRecords.h"

// Constants
#define VCMLIB_PATH_SIZE 2048

// Records
// The block map of one volume of one job (passed by address). Made by the
// VCMLIB_INIT_S_Initialize... routines, which zero it first.
struct VolumeControlHandle_def {
  char szPath[VCMLIB_PATH_SIZE];  // "REP:/", "TMP@REP:/" or a folder path
  DWORD dwPathLength;             // path bytes in the identity; 0: the text's length plus one
  DWORD dwJobId;                  // the job whose volume this is
  DWORD dwHash;                   // the identity hash; 0: not yet computed
};

// The look-up-table cache's counters, in this order.
struct VCMLIB_LUTCacheState_def {
  DWORD dwNumberOfElements;  // tables now in the cache
  DWORD dwCTLFilesRead;
  DWORD dwCTLFilesWritten;
  DWORD dwSIGFilesRead;
  DWORD dwSIGFilesWritten;
  DWORD dwCapacity;          // tables the cache can hold
  DWORD dwHits;
  DWORD dwMisses;
};

// Operations
// Starts the library once: the two caches' capacities and hash buckets, the
// file access, the one lock, eight pools (megablock bitmap records, volume
// controls, object-cache elements, object-cache list nodes, look-up tables,
// volume-control ids, table-entry ids, bitmap list nodes; a null pool fails
// unless its class already has one) and the logger. 1, or 0 when called a
// second time or when the file access, the lock, the logger or a pool is
// missing.
int VCMLIB_S_Init(DWORD dwVolumeCacheCapacity, DWORD dwVolumeCacheBuckets, DWORD dwLUTCacheCapacity,
                  DWORD dwLUTCacheBuckets, KZ_INFRASTRUCTURE::IRepositoryIO* piRepositoryIO,
                  KZ_INFRASTRUCTURE::ISemaphore* piSemaphore, KZ_INFRASTRUCTURE::IMemoryMgrObject* piBitmapPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piVolumeControlPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piCacheElementPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piCacheListPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piLUTPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piVolumeControlIdPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piLUTEntryIdPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piBitmapListNodePool, KZ_INFRASTRUCTURE::ILogger* piLogger);
// Copies the look-up-table cache's counters and zeroes the file and hit
// counters, so that each report covers the time since the previous one.
int VCMLIB_S_GetLUTCacheState(VCMLIB_LUTCacheState_def* psState);

// Volumes. Open loads the volume from its "BITMAP.DAT"; open and create store
// the identity hash in the handle. Create fails when the volume exists (in
// memory or on disk); a set flLock keeps it in memory until unlocked.
int VCMLIB_S_OpenVolumeControlData(VolumeControlHandle_def* psHandle);
int VCMLIB_S_CreateVolumeControlData(VolumeControlHandle_def* psHandle, int flLock);
// The destination starts with the source's megablock owners: its blocks are
// read through the earlier jobs' tables until it changes them.
int VCMLIB_S_CopyVolumeControlData(const VolumeControlHandle_def* psSource,
                                   const VolumeControlHandle_def* psDestination);
// Writes the volume's changed tables and bitmap; the volume stays in memory.
int VCMLIB_S_FlushVolumeControlData(const VolumeControlHandle_def* psHandle, int flUnlock);
// Every megablock owner from 1 to dwUpToJob becomes dwNewJob, written at once.
int VCMLIB_S_UpdateVolumeBitmap(const VolumeControlHandle_def* psHandle, DWORD dwUpToJob, DWORD dwNewJob);
// Drops the volume and its own tables (every table it uses with flAllJobs),
// writing changes first with flSave.
int VCMLIB_S_RemoveVolumeControlData(const VolumeControlHandle_def* psHandle, int flSave, int flAllJobs);
int VCMLIB_S_LockControlData(const VolumeControlHandle_def* psHandle);
int VCMLIB_S_UnlockControlData(const VolumeControlHandle_def* psHandle);

// Blocks. Reads of blocks not stored give entries of bytes 0xFF; the first
// change of a megablock copies the earlier job's table into one of the
// volume's own job. A volume without a bitmap file is started by a set.
int VCMLIB_S_GetBlockControlData(const VolumeControlHandle_def* psHandle, QWORD qwBlock,
                                 FSI_MEGABLOCK_LUT_ENTRY_def* psEntry);
int VCMLIB_S_GetBlocksControlData(const VolumeControlHandle_def* psHandle, QWORD qwFirst, DWORD dwCount,
                                  FSI_MEGABLOCK_LUT_ENTRY_def* psEntries);
int VCMLIB_S_SetBlockControlData(const VolumeControlHandle_def* psHandle, QWORD qwBlock,
                                 const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry);
int VCMLIB_S_SetBlocksControlData(const VolumeControlHandle_def* psHandle, QWORD qwFirst, DWORD dwCount,
                                  const FSI_MEGABLOCK_LUT_ENTRY_def* psEntries);
int VCMLIB_S_SetBlocksControlDataUniform(const VolumeControlHandle_def* psHandle, QWORD qwFirst, DWORD dwCount,
                                         const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry);

// Scans. Megablock outs are 0xFFFFFFFF when there is none.
int VCMLIB_S_GetFirstValidMegablockInVolume(const VolumeControlHandle_def* psHandle, DWORD* pdwMegablock);
int VCMLIB_S_GetNextValidMegablockInVolume(const VolumeControlHandle_def* psHandle, DWORD dwAfter,
                                           DWORD* pdwMegablock);
int VCMLIB_S_GetLastValidBlockInVolume(const VolumeControlHandle_def* psHandle, QWORD* pqwBlock);
int VCMLIB_S_GetFirstMegablockModifiedInJob(const VolumeControlHandle_def* psHandle, DWORD dwJobId,
                                            DWORD* pdwMegablock);
int VCMLIB_S_GetNextMegablockModifiedInJob(const VolumeControlHandle_def* psHandle, DWORD dwJobId, DWORD dwAfter,
                                           DWORD* pdwMegablock);
int VCMLIB_S_CountValidBlocksInVolume(const VolumeControlHandle_def* psHandle, QWORD* pqwCount);
// The first block after qwAfter (all ones: from block 0) whose entry names
// dwJobId (flInvert: any other job). 0 with *pqwFound one past the last block
// examined at the end of the scan, all ones on an error.
int VCMLIB_S_GetNextValidBlockForJob(const VolumeControlHandle_def* psHandle, DWORD dwJobId, QWORD qwAfter,
                                     QWORD* pqwFound, FSI_MEGABLOCK_LUT_ENTRY_def* psEntry, int flInvert);

// Signatures (the index is the block's place in the holding job's data file)
// and the counters of the tables.
int VCMLIB_S_GetBlockSignature(const VolumeControlHandle_def* psHandle, DWORD dwMegablock, DWORD dwIndex,
                               DWORD* pdwSignature);
int VCMLIB_S_SetBlockSignature(const VolumeControlHandle_def* psHandle, DWORD dwMegablock, DWORD dwIndex,
                               DWORD dwSignature);
int VCMLIB_S_GetNumberOfValidBlocks(const VolumeControlHandle_def* psHandle, DWORD dwMegablock, DWORD* pdwCount);
int VCMLIB_S_GetTotalNumberOfValidBlocks(const VolumeControlHandle_def* psHandle, QWORD* pqwTotal);
// *piExists is required; the outs are written only on success.
int VCMLIB_S_DoesLUTExistInVolume(const VolumeControlHandle_def* psHandle, DWORD dwMegablock, int* piExists,
                                  int* piBitmapNotEmpty);
int VCMLIB_S_IsLUTModifiedInJob(const VolumeControlHandle_def* psHandle, DWORD dwMegablock, DWORD dwJobId,
                                int* piModified);
int VCMLIB_S_GetMegablockNumberOfWrittenBlocks(const VolumeControlHandle_def* psHandle, DWORD dwMegablock,
                                               DWORD* pdwCount);
int VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(const VolumeControlHandle_def* psHandle, DWORD dwMegablock);
int VCMLIB_S_IncrementMegablockNumberOfValidBlocks(const VolumeControlHandle_def* psHandle, DWORD dwMegablock,
                                                   int iDelta);
int VCMLIB_S_ResetLutMetadata(const VolumeControlHandle_def* psHandle, DWORD dwMegablock);
