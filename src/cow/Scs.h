// The continuous-data services the job manager calls, with the least
// behaviour until continuous data protection lands here: no job has
// continuous data yet, so finalising one only counts the call.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "platform/WinTypes.h"

#include <atomic>

// Records
// One continuous-data record as the disk data channel hands it over: the
// header fields of the agent's text, the data (a buffer of AllocMemSize bytes
// from CSM_S_AllocBuffer, data messages only) and the peer address of the
// connection that brought it, where the answer goes.
struct CONT_DATA_HEADER_def {
  INT DataID;
  INT JOB;
  INT UniqeRelativeTimeStamp;
  INT dwAbsoluteTimeStampInSecs;
  LONGLONG StartSector;
  INT LengthInSectors;
  DWORD DataSignature;
  BYTE* pbData;  // null for a header
  INT AllocMemSize;
  DWORD DiskID;
  INT MsgID;
  DWORD dwPeerAddress;  // IPv4, network order
};

// Globals
// Serialises continuous-data writes; made on first use.
extern M_SEMAPHORE_HANDLE_def* SCS_hReadWriteProtectionSemaphore;
// Calls of SCS_FinalizeContinuousJob since the process started (tests).
extern std::atomic<DWORD> SCS_dwStandInFinalizeCalls;

// Operations
// A free header record, zeroed, or null.
CONT_DATA_HEADER_def* SCS_S_GetNewContDataForComm(void);
// Gives a header record back with its data buffer; 1.
int SCS_S_ReleaseContDataForComm(CONT_DATA_HEADER_def* psRecord);
// A buffer for continuous data of at least dwSize bytes, or null.
BYTE* CSM_S_AllocBuffer(DWORD dwSize);
// Posts a message to continuous data protection (0x52 header, 0x53 data with
// their record, 768 and 769 without); 1. Stand-in: the records posted are
// kept, the newest 1,000, for a test to take.
int SCS_S_PostMessage(DWORD dwCommand, CONT_DATA_HEADER_def* psRecord, DWORD dwJobID);
// Tests: the records posted so far (taken over by the caller, who gives them
// back with SCS_S_ReleaseContDataForComm), and the header records not given
// back.
#include <vector>
std::vector<CONT_DATA_HEADER_def*> SCS_S_TakePostedRecords(void);
DWORD SCS_S_GetRecordsInUse(void);
// Closes the job's continuous data and control files (status 2); 1.
int SCS_FinalizeContinuousJob(DWORD dwJobID, DWORD dwStatus);
