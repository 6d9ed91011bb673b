// The differential snapshot mode. A differential job's base (the chain's
// previous snapshot) already stores most of the volume: every used block the
// base stores starts pointed at the base's copy in state 0xB1, and instead of
// reading it the data mover compares a signature of the live block (from the
// agent, twenty blocks a request, or from the server's own read) with the
// signature of the stored copy (read back, or taken from the base's
// signature table). Equal blocks stay shared with the base; different ones
// become ordinary blocks for the snapshot's read step.
//
// Everything here runs on "tDM" but the map preparation, which runs on the
// scan thread that finishes the job's volume map before any message of this
// mode exists for the job.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

struct DM_MESSAGE_def;
struct DM_STORAGE_BLOCK_CONTROL_def;
struct FSI_VOLUME_MAP_def;
struct JOB_RECORD_def;

// Constants
// Kinds of a value of a comparison.
#define DF_SIGNATURE_FROM_REPOSITORY 1
#define DF_SIGNATURE_FROM_PRIMARY 2
#define DF_SIGNATURE_FORCE_BACKUP 3
// At most this many blocks are under comparison at once for a job.
#define DM_DIFFERENTIAL_MAX_ITEMS 100
// The build steps counted in flight at most.
#define DM_DIFFERENTIAL_MAX_REQUESTS_IN_FLIGHT 2
// Agent disks are numbered 10,000 to 39,999.
#define DM_DIFFERENTIAL_FIRST_AGENT_DISK 10000u
#define DM_DIFFERENTIAL_LAST_AGENT_DISK 39999u

// Records
// One block whose comparison is under way.
struct DM_NBLOCKS_AND_SIGNATURES_ITEM_def {
  BYTE bParkedKind;  // kind of the first value that arrived, 0 while none has
  DWORD dwParked1;
  DWORD dwParked2;
  DWORD dwMegablock;
  DWORD dwBlock;        // 0 to 8191
  DWORD dwVolumeBlock;  // megablock x 8192 + block: how the agent names the block
  LIST_ENTRY sLink;     // in the job's sBlocksAndSignaturesList
};

// Globals
extern MEM_POOL_def DM_sNBlocksAndSignaturesListMemoryPool;

// Operations
// The map preparation: every used block of the new map that the reference
// map's job stores takes the reference's offset and holding job in state
// 0xB1; *pdwCount is their number. 1/0.
int DM_S_Differential_UpdateSectorsInVolumeMap(FSI_VOLUME_MAP_def* psReferenceMap, FSI_VOLUME_MAP_def* psNewMap,
                                               DWORD* pdwCount);
// The map preparation against the base job's map as the reader table holds
// it; 1/0.
int FSI_S_UpdateVolumeMap(DWORD dwBaseJobID, FSI_VOLUME_MAP_def* psVolumeMap, DWORD* pdwCount);
// The same with the base job's snapshot volume borrowed around it; a base
// whose volume can't be had leaves *pdwCount 0 (the job reads like a full)
// and answers 1.
int DM_SNAPSHOT_JOB_UpdateVolumeMap(DWORD dwBaseJobID, FSI_VOLUME_MAP_def* psVolumeMap, DWORD* pdwCount);
// The base job of a differential job.
DWORD DM_S_DifferentialBaseJob(const JOB_RECORD_def* psJob);

// The build step (0x515): takes at most one waiting block, fills the
// agent's batch, sends a full (or the last) batch and starts the reads; 1/0.
int DM_S_BuildListOfNBlocksSignatures(JOB_RECORD_def* psJob);
// The replies: the agent's signatures (0x1515), the stored copy read
// (0x1606) and the server's read of the live block (0x1607); 1/0.
int DM_S_CalcBlocksSignaturesReply(DM_MESSAGE_def* psMessage);
int DM_S_ReadDiffRepositoryBlockReply(DM_MESSAGE_def* psMessage);
int DM_S_ReadDiffPrimaryBlockReply(DM_MESSAGE_def* psMessage);
// One value of a block's comparison: 1 when the comparison concluded (the
// item left the list), 0 when the value was parked or on a failure.
int CompareSignatures(JOB_RECORD_def* psJob, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* psItem, DWORD dwWord1,
                      DWORD dwWord2, BYTE bKind);
// Starts the read of the stored copy, or posts its stored signature; 1/0.
int DM_ReadDiffRepositoryBlock(JOB_RECORD_def* psJob, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* psItem);
// Starts the server's read of the live block; 1/0.
int DM_ReadDiffPrimaryBlock(JOB_RECORD_def* psJob, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* psItem);
// A block read for a comparison becomes a value of its item; 1/0.
int DM_S_WhichBlockReadReply(JOB_RECORD_def* psJob, DM_STORAGE_BLOCK_CONTROL_def* psBlock, BYTE bKind);
// The stored signature of a block of holding job dwJobID; 1 with it, 0 none.
int DM_S_DifferentialReadPreCalculatedCRCValue(DWORD* pdwValue, DWORD dwJobID, DWORD dwMegablock, DWORD dwBlock);
// An equal block was the last one its megablock waited for; 1/0.
int DM_S_DifferentialRefineAndFinilize(JOB_RECORD_def* psJob, DWORD dwMegablock);
// The items of the job's list; 0 for a job without a list.
DWORD DM_S_DifferentialItemsOf(const JOB_RECORD_def* psJob);
