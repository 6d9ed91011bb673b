// The volume restore job: one snapshot written back onto a volume, block by
// block, as a chain of data-mover commands on "tDM":
//
//   start (0x300) -> permission check (0x1513/0x1514, when the job carries
//   a login) -> unmount (0x509/0x1509) -> volume map (0x603) -> repository
//   reads (0x604/0x1604) and volume writes (0x602/0x1602) -> continuous
//   replay (0x302, a point-in-time restore) -> finish (0x301) -> mount
//   (0x510/0x1510, when asked) -> job end (0x101).
//
// A restore moves runs: up to DM_RESTORE_RUN_BLOCKS consecutive blocks
// that the walk hands out one after the other, stored next to each other in
// one data file and landing on consecutive sectors, each read with one call
// and written with one call. At most the job's in-flight limit (20) runs are
// between read and write, so a job holds at most 20 run buffers (5 MiB); the
// runs are written in the order they were read, whatever order their reads
// end in. A consolidation moves single blocks. Block 0 is first written with its first sector zeroed and once more,
// whole, after every other block, so that a half-restored volume never has a
// valid boot sector. The repository-read half (0x604/0x1604) also serves
// the consolidation job, which hands its blocks to the repository write
// (0x605) instead.
#pragma once

#include "platform/WinTypes.h"

#include "foundation/MemPool.h"

struct DM_MESSAGE_def;
struct JOB_RECORD_def;

// The blocks of a restore's run, their bytes, and the run buffers the pool
// starts with (one job's in-flight limit).
#define DM_RESTORE_RUN_BLOCKS 16u
#define DM_RESTORE_RUN_BYTES (DM_RESTORE_RUN_BLOCKS * 16384u)
#define DM_RESTORE_RUNS_INITIAL 20u

// The run buffers of restores.
extern MEM_POOL_def DM_sRestoreRunsMemoryPool;

// Job events and the reasons a restore is aborted with.
#define DM_RESTORE_EVENT_TOO_SMALL 1045
#define DM_RESTORE_EVENT_RAID5 1050
#define DM_RESTORE_EVENT_SPANNED 1051
#define DM_RESTORE_EVENT_STARTED 1052
#define DM_RESTORE_EVENT_FORCED_UNMOUNT 1053
#define DM_RESTORE_EVENT_POINT_IN_TIME 1054
#define DM_RESTORE_EVENT_WRITE_FAILED 1055
#define DM_RESTORE_EVENT_DYNAMIC 1070
#define DM_RESTORE_EVENT_BLOCK_FAILED 7050
#define DM_RESTORE_EVENT_CONT_READ 7056
#define DM_RESTORE_EVENT_CONT_START 7057
#define DM_RESTORE_EVENT_CONT_WRITE 7058

// Operations
// Registers the handlers of the restore job's commands (and the agent
// requests 0x509, 0x510 and 0x1513 of the data mover's table), the volume-map
// step 0x603 and the texts of its job events; 1.
int DM_RESTORE_JOB_S_RegisterHandlers(void);

int DM_RESTORE_JOB_Initialize(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_Check_Destination_Permissions_Reply(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_UnMount_Volume_Reply(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_ReadNextRepositoryBlock(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_ReadNextRepositoryBlockReply(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_WriteBlock(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_WriteBlockReply(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_ReadWriteNextContinuousBlock(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_ReadWriteNextContinuousBlockReply(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_Finilize(DM_MESSAGE_def* psMessage);
int DM_RESTORE_JOB_Mount_Volume_Reply(DM_MESSAGE_def* psMessage);
// An aborting job ('$') with no block in flight gets its finish posted:
// 0x201 for a consolidation, 0x301 for a restore; 1/0.
int DM_RESTORE_JOB_FinilizeIfNeeded(JOB_RECORD_def* psJob);

// The volume-map continuation of a restore (on a scan thread): counts the
// blocks, sets the end sector, aborts with 1045 a destination that is too
// small and posts the first read; 1/0.
int DM_RESTORE_JOB_ReadVolumeMappingReply(JOB_RECORD_def* psJob);

// Command 0x603 of a restore, consolidation or incremental snapshot: the
// job's map and the volume-map continuation on a scan thread; 1/0.
int FSI_S_ReadVolumeMapping(JOB_RECORD_def* psJob);
