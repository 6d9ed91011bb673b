// The snapshot job pipeline of the data mover: from the snapshot's start
// (0x200) to its finalisation (0x201). The job decides full, incremental,
// differential or repair from its chain's marks, starts copy-on-write,
// reads the used 16 KB blocks of its volume with at most
// dwMaximumOutstandingReads (20) between read and write, appends each block
// to its megablock data file "JOB%d\MBLK%0.4x.DAT", records the block in the
// look-up table once its signature is stored, releases each completed
// megablock to the agents (a refine) and finalises once nothing is
// outstanding. A consolidation job shares the write path and is paused and
// resumed here.
//
// Everything runs on "tDM"; dwNumberOfWaitingForWriteCowRequests is also
// raised by the copy-on-write arrival (DmCow.h) and is read and written under
// DM_hProtectionSemaphore.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

struct DM_MESSAGE_def;
struct DM_STORAGE_BLOCK_CONTROL_def;
struct JOB_RECORD_def;

// Constants
// States of a control record.
#define DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ_REQUESTED 1
#define DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ 2
#define DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED 3
#define DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITTEN 4
#define DM_STORAGE_BLOCK_CONTROL_STATE_COW_DATA 6
#define DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITE_REQUESTED 7
#define DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITTEN 8
#define DM_STORAGE_BLOCK_CONTROL_DIFFERENTIAL_STATE_DATA_READ_REQUESTED 10

// A block read from the volume carries this file offset until it is written.
#define DM_FILE_OFFSET_READ_PLACEHOLDER 0xDEAD2222ull
// Sectors of a megablock and the refine payload's unused words.
#define DM_SECTORS_IN_MEGABLOCK 262144ull
// Read results of the volume layer: 16 aborts the job at once.
#define DM_READ_RESULT_FATAL 16
// The general-configuration value that keeps a consolidation running.
#define DM_PAUSE_THRESHOLD_DEFAULT 80

// Job events of the pipeline.
#define DM_EVENT_BLOCK_IO_ERROR 5007
#define DM_EVENT_READ_FATAL 7052
#define DM_EVENT_READ_ERROR_LIMIT 7053
#define DM_EVENT_NO_BOOT_SIGNATURE 7054
#define DM_EVENT_NOT_ACTIVATED 7064
#define DM_EVENT_JOB_REPLACED 1056

// Records
// One megablock the job has started to read, in increasing megablock order
// in the job's sRefineList (pool DM_sRefineWaitingListMemoryPool).
struct DM_REFINE_WAITING_ENTRY_def {
  LIST_ENTRY sLink;
  DWORD dwMegablock;
  DWORD flComplete;  // 1 once every valid block of the megablock is written and on disk
  DWORD dwFlushesInFlight;  // flushes of its data file not yet back
};

// The payload of a start of copy-on-write (0x500).
struct DM_START_COW_PAYLOAD_def {
  DWORD dwJobID;
  DWORD dwReserved0;
  struct FS_VOLUME_INFO_def* psVolumeInfo;
  QWORD qwStartSector;   // 0
  QWORD qwVolumeLength;  // sectors
  DWORD dwBaseJobID;     // incremental snapshots; else 0
};

// The payload of a refine (0x504).
struct DM_REFINE_PAYLOAD_def {
  DWORD dwJobID;
  DWORD dwReserved0;
  struct FS_VOLUME_INFO_def* psVolumeInfo;
  QWORD qwFirstSector;  // the first sector that still needs copy-on-write
  QWORD qwLength;       // sectors from there to the volume's end; 0 once every block is obtained
  DWORD adwAllOnes[4];
};

// Operations: handlers (1 the job may go on, 0 failed)
int DM_SNAPSHOT_JOB_Initialize(DM_MESSAGE_def* psMessage);
int DM_SNAPSHOT_JOB_ReadNextBlock(DM_MESSAGE_def* psMessage);
int DM_SNAPSHOT_JOB_ReadNextBlockReply(DM_MESSAGE_def* psMessage);
int DM_SNAPSHOT_JOB_WriteRepositoryBlock(DM_MESSAGE_def* psMessage);
int DM_SNAPSHOT_JOB_WriteRepositoryBlockReply(DM_MESSAGE_def* psMessage);
// 0x1609: a completed megablock's data file is on disk; the megablock is
// recorded complete and may be refined.
int DM_SNAPSHOT_JOB_MegablockFlushedReply(DM_MESSAGE_def* psMessage);
int DM_SNAPSHOT_JOB_Finilize(DM_MESSAGE_def* psMessage);
// Copy-on-write of the job was activated: a finalize that waited for it is
// posted again.
void DM_SNAPSHOT_S_CowActivated(DWORD dwJobID);
// Clears the job's pending operation when the job is still active (a
// scan-thread reply may come after the job ended and its record was
// released).
void DM_SNAPSHOT_S_ClearPendingIfActive(JOB_RECORD_def* psJob, DWORD dwJobID);
int DM_SNAPSHOT_JOB_Pause(DM_MESSAGE_def* psMessage);
int DM_SNAPSHOT_JOB_Resume(DM_MESSAGE_def* psMessage);

// Operations: services
// The end-of-progress decision: releases completed megablocks to the
// agents (0x504) and posts 0x201 once nothing is outstanding; 1/0.
int DM_SNAPSHOT_RefineAndFinilizeIfNeeded(JOB_RECORD_def* psJob);
// The agents answered a refine; 1/0.
int DM_SNAPSHOT_JOB_AgentRefineReply(DM_MESSAGE_def* psMessage);
// Returns a control record and its data buffer to their pools.
void DM_SNAPSHOT_JOB_FreeStorageBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock);
// The data file of a block of a job: "JOB%d\MBLK%0.4x.DAT".
void DM_SNAPSHOT_DataFileName(char* pszOut, DWORD dwSize, DWORD dwJobID, DWORD dwMegablock);
// Command 0x600 of a full or differential snapshot: the volume map is built
// on a scan thread (marker 0x40) and continues the job from there; 1/0.
int FSI_S_GetVolumeMapping(JOB_RECORD_def* psJob, struct FS_VOLUME_INFO_def* psVolumeInfo);

// The continuation of a snapshot's volume-map read (0x603) on a scan thread.
// An incremental merges the agents' changed blocks into the copy of its base
// job's block map, sends the changed blocks to the agents and starts the
// reads, or hands a pre-script's bitmap folder to 0x606; a consolidation
// counts its blocks and starts its repository reads; 1/0.
int DM_S_SnapshotReadVolumeMappingReply(JOB_RECORD_def* psJob);
// 0x1608: a pre-script's bitmap folder merged into an incremental's map; the
// folder is removed whatever the result, then the reads start; 1/0.
int DM_ReadIncrementalVolumeMappingReply(DM_MESSAGE_def* psMessage);
// The time from a block's read request to its write reply: every reply
// adds one figure (nanoseconds); the count and the sum since the last reset.
void DM_S_RecordBlockLatency(QWORD qwNanoseconds);
void DM_S_GetBlockLatency(QWORD* pqwCount, QWORD* pqwSumNanoseconds);
void DM_S_ResetBlockLatency(void);
// Registers the pipeline's handlers, the copy-on-write control entries and
// the job-event texts; 1.
int DM_SNAPSHOT_S_RegisterHandlers(void);
