// Copy-on-write data arriving at the data mover.
#pragma once

#include "platform/WinTypes.h"

// Hands one 16 KB block of former contents (from DM_sStorageBlocksMemoryPool)
// to the data mover, which posts DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA
// (0x2100) for the job; with flPhysical 1 the sector is a physical sector of
// the disk with that signature. 1 on success (the block is the data mover's
// from then on), 0 when the job is unknown or the post fails (the block stays
// the caller's).
int DM_COW_S_CowData(DWORD dwJobID, DWORD dwSectorLow, DWORD dwSectorHigh, void* pBlock, DWORD flPhysical,
                     DWORD dwDiskSignature, DWORD dwFlag);
