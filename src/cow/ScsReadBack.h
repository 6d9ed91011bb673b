// Reading continuous data back: the control entries of a job's pairs as
// header lists cut to a point in time, the runs of consecutive sectors a
// point-in-time restore replays, the size and last time of a job's data,
// and the check and repair of the pairs at start-up.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Records
// One control entry read back. The restore reads sLink, qwLogicalSector and
// dwTimeDelta of the first header of a run.
struct SCS_READ_HEADER_def {
  LIST_ENTRY sLink;
  QWORD qwLogicalSector;
  DWORD dwTimeDelta;      // the entry's time value
  BYTE* pbSector;         // 512 bytes once read, else null
  INT iFileNumber;
  DWORD dwOffset;         // of the sector in the .dat file
  struct SCS_HEADER_CONTROL_def* psOwner;
};

// A header list, in file order.
struct SCS_HEADER_CONTROL_def {
  LIST_ENTRY sHeaders;
  DWORD dwJobID;
  DWORD dwCount;
  INT iFileNumber;
};

// Globals
// The read-back pools: headers, their sectors, header lists (a list per
// reader cursor and per run handed out).
extern MEM_POOL_def SCS_sContHeaderInRepMemPool;
extern MEM_POOL_def SCS_sContDataInRepMemPool;
extern MEM_POOL_def SCS_sReadContDataHeaderMemPool;

// Operations
// The read-back pools (made by the receiver's start-up); 1, or 0.
int SCS_S_InitReadBackPools(void);
SCS_HEADER_CONTROL_def* SCS_AllocateHeaderControl(DWORD dwJobID);
// Releases every header (with its sector) and the list; 1.
int SCS_ReleaseHeaderControl(SCS_HEADER_CONTROL_def* psControl);
// Every entry of "JOB%d\ContSnap\Data%d.ctl" (the last only when asked), or
// null when it can't be read or its size is not a multiple of 12.
SCS_HEADER_CONTROL_def* SCS_ReadAllHeadersFromFileByFileNumber(DWORD dwJobID, INT iFile, int flLastOnly);
// Removes the headers whose time value is above 2 x T + 999; 1, or 0 for null.
int SCS_CutTailByTime(SCS_HEADER_CONTROL_def* psControl, DWORD dwTimeMs);
// The last entry's time in milliseconds, or 0.
DWORD SCS_S_GetLastRelativeOperationTimeFromRepository(DWORD dwJobID);
// The bytes a continuous job recorded up to dwTimeMs milliseconds after its
// start; all ones when its control file exists but can't be read.
QWORD SCS_S_CalculateCDPdataSizeByTime(DWORD dwJobID, DWORD dwTimeMs, int flLock);
// The next header with its sector read, or null (*pflFailed 1 on a failure).
SCS_READ_HEADER_def* SCS_S_ReadDataFromRepository(void** ppvCursor, DWORD dwJobID, DWORD dwTimeMs, DWORD* pflFailed);
// The next run of consecutive sectors after pvCursor (null: the first), at
// most *pdwSize bytes, into pBuffer; *pdwSize is set to the bytes filled and
// the run's headers are put on psControl. Returns the cursor of the next
// call, or null at the end of the data (*pflFailed 0) or on a failure (1);
// a null return has released the cursor given.
void* SCS_S_ReadSequentialDataFromRepositoryBySector(SCS_HEADER_CONTROL_def* psControl, void* pvCursor,
                                                     DWORD dwJobID, DWORD dwTimeMs, void* pBuffer, DWORD* pdwSize,
                                                     DWORD* pflFailed);
// Releases a cursor a restore stopped with; 1.
int SCS_S_ReleaseReadCursor(void* pvCursor);
// 1 when the job's pairs are consistent up to the first missing one; 0 when
// an inconsistent pair was set aside as ".old". *pdwSectors: the sectors of
// the consistent pairs.
int SCS_ValidateCDPDataFiles(DWORD dwJobID, DWORD* pdwSectors);
int SCS_fixContSnapshotsInHistory(void);
int SCS_transformSnapshotToNonCDP(DWORD dwJobID);
