// Block iteration and volume-map merges of the data mover.
//
// A job's work list is a block map in the repository: per megablock a
// look-up table of 8192 entries {offset, holding job, state}. The state byte
// is the data mover's block state (below); its group decides how the
// iterator treats an entry. The iterator hands out the next block in five
// modes (2 differential look-ahead, 3 snapshot, 4 to 6 restore); the merges
// turn an incremental snapshot's inputs (the agents' change bitmap, or a
// map a pre-script returned) into entries of blocks to read.
//
// The iterators run on the data mover's thread; the merges where the
// volume-map continuation runs (a scan thread, or the data mover's thread
// for a script's map).
#pragma once

#include "platform/WinTypes.h"

struct BITMAP_def;
struct JOB_RECORD_def;
struct DM_STORAGE_BLOCK_CONTROL_def;
struct FSI_MEGABLOCK_LUT_ENTRY_def;

// Constants
// Offsets of look-up-table entries as the data mover uses them.
#define DM_OFFSET_NOT_STORED 0xFFFFFFFFu
#define DM_OFFSET_TO_READ 0xFFFFFFFEu
#define DM_OFFSET_READ_IN_FLIGHT 0xDEAD2222u
#define DM_OFFSET_COW_IN_FLIGHT 0xDEAD1111u
// Iteration modes.
#define DM_ITERATE_LOOK_AHEAD 2
#define DM_ITERATE_SNAPSHOT 3
#define DM_ITERATE_RESTORE 4
#define DM_ITERATE_RESTORE_AFTER_JOB 5
#define DM_ITERATE_RESTORE_ONE_JOB 6
// The job event of a protected read whose reply can't be posted.
#define DM_EVENT_PROTECTED_READ_LOST 1025

// Records
// The block state of a look-up-table entry.
enum DM_BLOCK_STATE_def : BYTE {
  // settled
  DM_BLOCK_STATE_NONE = 0xFF,
  DM_BLOCK_STATE_CLEANUP_RENAME = 0xA1,
  // in flight
  DM_BLOCK_STATE_READ_REQUESTED = 0xAE,
  DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_READ = 0xEB,
  DM_BLOCK_STATE_COW_DEFERRED_ON_READ = 0xEC,
  // written by copy-on-write
  DM_BLOCK_STATE_QUICK_COW_TAKEN = 0xE7,
  DM_BLOCK_STATE_COW_TAKEN = 0xE8,
  DM_BLOCK_STATE_QUICK_COW_SAME_AS_BASE = 0xED,
  DM_BLOCK_STATE_COW_SAME_AS_BASE = 0xEE,
  // waiting for the differential compare
  DM_BLOCK_STATE_WAIT_FOR_COMPARE = 0xB1,
  DM_BLOCK_STATE_COMPARE_REQUESTED = 0xB2,
  DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE = 0xE9,
  DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE = 0xEA
};

// How the iterator treats a state.
enum DM_BLOCK_STATE_GROUP_def { DM_BLOCK_GROUP_SETTLED, DM_BLOCK_GROUP_IN_FLIGHT, DM_BLOCK_GROUP_COW_WRITTEN,
                                DM_BLOCK_GROUP_WAITING, DM_BLOCK_GROUP_OTHER };

// Operations
DM_BLOCK_STATE_GROUP_def DM_S_BlockStateGroup(BYTE bState);
// Walks the block map of dwJobID from the cursor (*pdwMegablock,
// *pdwBlock) in the given mode: 1 with the block's state and the cursor on
// it, 0 when none is left or on a failure.
int CheckNextValidBlockToReadFrom(DWORD dwJobID, DWORD* pflStarted, DWORD* pdwMegablock, DWORD* pdwBlock,
                                  BYTE* pbState, int iMode, DWORD dwParameter);
// Mode 3 on the job's own map with the job's cursor.
int DM_GetNextSnaphotBlockToReadFrom(JOB_RECORD_def* psJob, BYTE* pbState);
// Mode 2 on the job's own map with the look-ahead cursor.
int DM_LookToNextValidBlockToReadFrom(JOB_RECORD_def* psJob, BYTE* pbState);
// The restore modes with the job's cursor.
int DM_GetNextRestoreBlockToReadFrom(JOB_RECORD_def* psJob);
// 1 when the job's restore walk stops at a block of that entry (the walk
// that meets it next returns it), 0 when it passes over it or fails there.
int DM_S_RestoreWalkTakes(const JOB_RECORD_def* psJob, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry);
// Every block set in a bitmap of one bit per 16 KB block becomes a block to
// read {-2, job, 0xFF} of the job's map; 1/0.
int DM_S_MergeBaseVolumeMAPWithIncrementalBitMap(JOB_RECORD_def* psJob, BITMAP_def* psBitmap);
// The blocks that changed after the base snapshot tag in the map a
// pre-script left in pszFolder (its "JOB%d" folder for the job) become
// blocks to read; 1/0. The tags are the job's base and returned snapshot
// tags, read as decimal numbers.
int DM_S_MergeIncrementalVolumeMap(JOB_RECORD_def* psJob, const char* pszFolder);
// Clears the disk cache of every disk under the job's volume; 1/0.
int DM_S_ClearDiskCache(JOB_RECORD_def* psJob);
// Completion of a protected read: posts 0x1512; 1/0.
int DM_ReadProtectedBlockReply(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psNode);
// A protected read's reply that could not be posted: its completion is told
// of the failure (else its buffer is freed) and the job is aborted with 1025.
void DM_S_ProtectedReadReplyNotPosted(DM_STORAGE_BLOCK_CONTROL_def* psNode);
