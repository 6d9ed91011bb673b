// Reading continuous data back for a point-in-time restore: the size of a
// continuous job's recorded writes up to a time, and its runs of
// consecutive sectors in order, each with the headers it was cut from.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

// Records
// One header of a run read back: where the run starts on the volume and its
// time relative to the continuous job's start.
struct SCS_READ_HEADER_def {
  LIST_ENTRY sLink;
  QWORD qwLogicalSector;
  DWORD dwTimeDelta;
};

// A list of SCS_READ_HEADER_def filled by one read.
struct SCS_HEADER_CONTROL_def {
  LIST_ENTRY sHeaders;
  DWORD dwJobID;
};

// Operations
// The bytes a continuous job recorded up to dwTimeMs milliseconds after its
// start; all ones when its control file exists but can't be read.
QWORD SCS_S_CalculateCDPdataSizeByTime(DWORD dwJobID, DWORD dwTimeMs, int flLock);
// An empty header list for one read, or null.
SCS_HEADER_CONTROL_def* SCS_AllocateHeaderControl(DWORD dwJobID);
// Releases every header and the list; 1.
int SCS_ReleaseHeaderControl(SCS_HEADER_CONTROL_def* psControl);
// The next run of consecutive sectors after pvCursor (null: the first), at
// most *pdwSize bytes, into pBuffer; *pdwSize is set to the bytes filled and
// the run's headers are put on psControl. Returns the cursor of the next
// call, or null at the end of the data (*pflFailed 0) or on a failure (1).
void* SCS_S_ReadSequentialDataFromRepositoryBySector(SCS_HEADER_CONTROL_def* psControl, void* pvCursor,
                                                     DWORD dwJobID, DWORD dwTimeMs, void* pBuffer, DWORD* pdwSize,
                                                     DWORD* pflFailed);
