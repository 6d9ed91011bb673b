// The block I/O of the data mover: the thin layer every 16 KB block goes
// through. Reads and writes of a volume's logical sectors go through the
// disk cache and the volume layer; reads and writes of a block inside a
// job's megablock data file "JOB%d\MBLK%0.4x.DAT" go through the repository
// I/O threads ("FSI_AIO_MessageQ", which write in parallel with positional
// I/O and join queued consecutive blocks of one file into one call). Each
// asynchronous operation
// carries the block's control record and completes by posting a reply
// command to the data mover (writes first pass the signature threads,
// DmSignature.h). A synchronous repository read serves callers that need
// the data at once. Also here: the free-space check that starts a
// snapshot's reads, the removal and renaming of job folders, and the
// data mover's catalogue texts.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;
struct JOB_RECORD_def;

// Constants
// Kinds of control records.
#define DM_BLOCK_KIND_PROTECTED_READ 1
#define DM_BLOCK_KIND_DATA_MOVER 2
// The offset field of a continuous replay's write.
#define DM_BLOCK_CONTINUOUS_MARK 0xAACDABCDull
// The state of a control record whose read serves the differential compare.
#define DM_BLOCK_CONTROL_STATE_DIFFERENTIAL 10
// Open modes of megablock data files.
#define FSI_OPEN_READ 0x8000
#define FSI_OPEN_READ_WRITE_PERMIT 0x8002
#define FSI_OPEN_WRITE_CREATE 0x8102
// A write at this offset appends the block.
#define FSI_APPEND_OFFSET 0xFFFFFFFFFFFFFFFFull
// The result of a repository file that can't be opened.
#define FSI_RESULT_OPEN_FAILED 4
// Each location keeps 1 GiB in reserve (in sectors).
#define FSI_LOCATION_RESERVE_SECTORS 2097152ll
// Catalogue messages: a full location, and the job events of a map.
#define FSI_CLOG_LOCATION_FULL 7514

// Records
// One 16 KB block in flight, from its read request (or its copy-on-write
// arrival) to its write reply; the disk and repository I/O layers hand it
// back in their completions. The fields this layer reads or sets lead; a
// protected-read node (DmCow.h) begins with one.
struct DM_STORAGE_BLOCK_CONTROL_def {
  DWORD dwKind;           // DM_BLOCK_KIND_*
  INT hFile;              // the open repository file between a request and its completion; -1 none
  DWORD dwJobID;          // the job's ID when the record was made
  JOB_RECORD_def* psJob;  // data-mover blocks
  DWORD dwState;          // DM_STORAGE_BLOCK_CONTROL_STATE_* (DmSnapshot.h)
  DWORD dwMegablock;
  DWORD dwBlock;          // index in the megablock
  BYTE* pbData;           // the 16 KB buffer, from DM_sStorageBlocksMemoryPool
  LIST_ENTRY sLink;       // in the job's blocks in flight (or a restore's list)
  QWORD qwFileOffset;     // byte offset in the data file when dwNewSlot is 0
  DWORD dwNewSlot;        // 1: appended, the file store chooses the offset
  DWORD dwPreCalculatedCRCValue;  // differential mode: the base copy's signature, 0 none
  QWORD qwPhysicalSector;  // copy-on-write: first physical sector of the data
  DWORD flPhysical;        // copy-on-write: 1 while qwPhysicalSector is physical
  DWORD dwDiskID;          // copy-on-write: the disk of the physical sector
  DWORD flQuick;           // copy-on-write: 1 when the data came from quick copy-on-write
  BYTE* pbSecondBuffer;    // continuous-data restore blocks only
  QWORD qwReadRequestTime;  // monotonic nanoseconds of the read request (0: none)
  // A repository read: the block's offset in its data file (sectors); a
  // continuous replay's write: DM_BLOCK_CONTINUOUS_MARK.
  QWORD qwOffset;
  // A volume restore's run: its consecutive blocks (0 for a single block of
  // another job), its buffer from DM_sRestoreRunsMemoryPool when not 0; its
  // place in the job's order of writes, and 1 while its read is done and
  // an earlier run's write has not started.
  DWORD dwBlocks;
  DWORD dwSequence;
  DWORD flWaitingForTurn;
};

// The payload of a block reply (0x1601, 0x1602, 0x1604 to 0x1607).
struct DM_BLOCK_REPLY_PAYLOAD_def {
  DM_STORAGE_BLOCK_CONTROL_def* psBlock;
  DWORD dwResult;
  QWORD qwOffset;  // 0x1605: the byte offset at which the block was written
};

// The payload of a protected-read reply (0x1512): its fifth and sixth words.
struct DM_PROTECTED_READ_REPLY_PAYLOAD_def {
  DWORD adwReserved[5];
  DM_STORAGE_BLOCK_CONTROL_def* psNode;
  DWORD dwResult;
};

// Operations: volumes
// Reads sectors of a volume through the disk cache; 1 started, 0 failed.
int FSI_S_ReadBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                    QWORD qwFirstSector, DWORD dwSectors);
int FSI_S_ReplyReadBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock);
int FSI_S_WriteBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                     QWORD qwFirstSector, DWORD dwSectors, int flAgentWrites);
int FSI_S_ReplyWriteBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock);

// Operations: megablock files
// Without a control record the read runs in the caller's thread (1 read,
// 0 failed); with one it is posted (1 started or completed at once, 0 or -1
// failed).
int FSI_S_ReadRepositoryBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset,
                              void* pBuffer, DWORD dwSectors);
// The same opened with the write permit (the job may be writing the file).
int FSI_S_ReadRepositoryBlockWritePermit(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset,
                                         void* pBuffer, DWORD dwSectors);
int FSI_S_ReplyReadRepositoryBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock, DWORD dwError);
// Writes a block at a byte offset (FSI_APPEND_OFFSET appends it); 1 started,
// 0 or -1 failed.
int FSI_S_WriteRepositoryBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset,
                               void* pBuffer, DWORD dwSectors, DWORD dwJobID, JOB_RECORD_def* psJob);
int FSI_S_ReplyWriteRepositoryBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock, QWORD qwOffset,
                                    DWORD dwError);

// Operations: space and job folders
// The repository's free space against 120 % of every active job's blocks;
// when enough, the job's block moves start. 1, or 0 (the job aborted with
// 7016 when the space is short).
int FSI_S_CalculateFreeSpace(JOB_RECORD_def* psJob);
int FSI_S_RemoveSubDirectoriesInRepository(const char* pszFolder, int flRemoveEvents, int iReserved1,
                                           int iReserved2, int iReserved3, int flDeindex, int flKeepContinuous);
int FSI_S_RenameSubDirectoriesInRepository(const char* pszNew, const char* pszFolder);

// Registers the texts of 7514, 7016 and 7017 with the catalogue; 1.
int FSI_S_RegisterMessages(void);

// The pool of control records (DmStorageBlock.cpp).
extern MEM_POOL_def DM_sStorageBlockControlMemoryPool;
// Creates that pool once; 1/0.
int DM_S_InitStorageBlockControlPool(void);
// A zeroed control record (handle -1), or null.
DM_STORAGE_BLOCK_CONTROL_def* DM_S_AllocateStorageBlock(void);
// Returns a control record to its pool; 1/0.
int DM_S_FreeStorageBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock);
