// Copy-on-write blocks arriving in the data mover, and the data mover's side
// of copy-on-write control.
//
// While a snapshot reads a live volume, the agents preserve every block the
// machine is about to overwrite. Those blocks reach the data mover as 0x2100
// messages from two sides: regular ones from the COW synchroniser (logical
// block numbers) and quick ones from the disk data channel (physical disk
// and sector). Per block the data mover writes it into the job's megablock
// file (appended when the reader has not reached it, in place when the job
// already holds it), drops it (a duplicate, a block outside the job's map,
// a differential block equal to the base), or puts it off for two seconds
// (one without quick copy-on-write) while the server's own read of the
// block is in flight. Here too: the agents' start, stop and refine replies,
// the end of a quick copy-on-write, and the protected reads through which
// the COW synchroniser reads a block as the snapshot sees it.
//
// DM_COW_S_CowData runs on its caller's thread and touches only the job's
// waiting count (under DM_hProtectionSemaphore) and the queue; everything
// else runs on "tDM".
#pragma once

#include "datamover/DmBlockIo.h"
#include "platform/WinTypes.h"

struct DM_MESSAGE_def;
struct JOB_RECORD_def;

// Constants
// A protected read that is answered from the repository.
#define DM_COW_PROTECTED_READ_REPOSITORY_MARKER 0x12345678u
// Start-reply statuses: refused, and "can't give the changes" (a full or
// differential replaces the incremental).
#define DM_COW_START_REFUSED 0x3001u
#define DM_COW_START_NEEDS_FULL 0x3002u
// Job events of a replaced incremental.
#define DM_EVENT_DIFFERENTIAL_FOLLOWS 1022
#define DM_EVENT_FULL_FOLLOWS 1023

// Records
// The completion of a protected read: (result, 0 success; argument).
typedef void (*DM_COW_PROTECTED_READ_COMPLETION_def)(DWORD dwResult, void* pvArgument);
// The result a completion gets when its read was refused or lost.
#define DM_COW_PROTECTED_READ_FAILED 5u  // EIO

// A protected read in flight (pool JOB_sCOWProtectedReadMemoryPool), in the
// job's sCOWInReadProtectedBlocks through sBlock.sLink. It begins with a
// control record so that the block I/O completes it as one (kind 1).
struct DM_COW_PROTECTED_READ_NODE_def {
  DM_STORAGE_BLOCK_CONTROL_def sBlock;  // kind 1, file handle, job ID, the caller's buffer
  DWORD dwMarker;                       // DM_COW_PROTECTED_READ_REPOSITORY_MARKER from the repository
  QWORD qwBlockNumber;
  DM_COW_PROTECTED_READ_COMPLETION_def pfnCompletion;
  void* pvCompletionArgument;
};

// The payload of a protected read (0x512), posted without a job.
struct DM_COW_PROTECTED_READ_PAYLOAD_def {
  DWORD dwReserved;
  DWORD dwJobID;   // word 1, as the engine reads it when the read fails
  BYTE* pbBuffer;  // a chunk of DM_sStorageBlocksMemoryPool
  QWORD qwBlockNumber;
  DM_COW_PROTECTED_READ_COMPLETION_def pfnCompletion;
  void* pvCompletionArgument;
};

// The payload of copy-on-write data (0x2100, 0x2110).
struct DM_COW_DATA_PAYLOAD_def {
  DM_STORAGE_BLOCK_CONTROL_def* psBlock;
  DWORD flDeferred;  // 0 on the first arrival, 1 after a deferral
};

// The payload of a start reply (0x1500).
struct DM_COW_START_REPLY_PAYLOAD_def {
  DWORD dwJobID;
  DWORD adwReserved[7];
  void* psChangeBitmapHolder;  // the agents' changed-block bitmaps of an incremental
  DWORD dwStatus;              // 0, DM_COW_START_REFUSED or DM_COW_START_NEEDS_FULL
};

// The payload of a stop (0x501) and its reply (0x1501).
struct DM_COW_STOP_PAYLOAD_def {
  DWORD dwJobID;
  DWORD dwJobState;
  DWORD dwPolicyID;
  DWORD dwAgentID;
};

// The payload of a refine reply (0x1504).
struct DM_COW_REFINE_REPLY_PAYLOAD_def {
  DWORD dwJobID;
};

// Operations
// Hands a copy-on-write block to the data mover: from the COW synchroniser
// (logical block, physical 0, quick 0) or the disk data channel (physical
// sector, physical 1, the agent's disk ID, quick 1). The buffer (a chunk of
// DM_sStorageBlocksMemoryPool) passes to the data mover on success. 1/0.
int DM_COW_S_CowData(DWORD dwJobID, QWORD qwBlockOrSector, BYTE* pbData, DWORD flPhysical, DWORD dwDiskID,
                     DWORD flQuick);
// 0x2100.
int DM_COW_GotAgentCOWBlock(DM_MESSAGE_def* psMessage);
// The deferral rules on a block's state (*pbState restored in the caller's
// copy); 1 go on, 0 drop.
int DM_COW_ProcessDeferredCowArrival(DM_STORAGE_BLOCK_CONTROL_def* psBlock, JOB_RECORD_def* psJob, DWORD flDeferred,
                                     BYTE* pbState);
// *pflChanged: the block's signature differs from the base copy's; 1.
int DM_COW_DiffCheckCowBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const struct FSI_MEGABLOCK_LUT_ENTRY_def* psEntry,
                             DWORD* pflChanged);
// Returns the buffer and the control record to their pools; 1/0.
int DM_COW_FreeMemoryForAgentCOWBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock);
// 0x2101, 0x1500, 0x1501, 0x1504, 0x512, 0x1512.
int DM_COW_QuickCowFinilize(DM_MESSAGE_def* psMessage);
int DM_COW_StartReply(DM_MESSAGE_def* psMessage);
int DM_COW_StopReply(DM_MESSAGE_def* psMessage);
int DM_COW_RefineReply(DM_MESSAGE_def* psMessage);
// A protected read that is refused (no active job, no volume map, no node,
// the read not started) or whose job is gone at its reply still calls its
// completion, with DM_COW_PROTECTED_READ_FAILED; the buffer stays the
// caller's.
int DM_COW_ReadProtectedBlock(DM_MESSAGE_def* psMessage);
int DM_COW_ReadProtectedBlockReply(DM_MESSAGE_def* psMessage);
// A message dropped from the data mover's queue without being handled: a
// protected read (0x512) or its reply (0x1512) calls its completion as
// failed (the reply's node is unlinked from its job, when still active, and
// freed). 1 when the message was one of them.
int DM_COW_S_DropProtectedRead(DM_MESSAGE_def* psMessage);
// A protected read's reply that could not be posted (the block I/O thread):
// its completion is called as failed and taken off the node, whose buffer
// then stays the caller's; the node stays listed. 1 when the node had one.
int DM_COW_S_ProtectedReadReplyLost(DM_STORAGE_BLOCK_CONTROL_def* psNode);
// Registers the handlers above and the copy-on-write control entries
// (0x500, 0x501, 0x504, 0x508); 1.
int DM_COW_S_RegisterHandlers(void);
