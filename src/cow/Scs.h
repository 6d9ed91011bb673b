// The continuous-data receiver: the agent's write records come in over the
// disk data channel, are checked against the server's own view of the disk
// when only a header came, and are appended to the continuous job's data
// files "JOB%d\ContSnap\Data%d.dat" with their index "Data%d.ctl".
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

#include <vector>

// Constants
#define CONT_C2S_COMMAND_HEADER 0x52u
#define CONT_C2S_COMMAND_DATA 0x53u
#define CONT_S2C_COMMAND_DISCARD_DATA 276u
#define CONT_S2C_COMMAND_REQUEST_DATA 277u
#ifndef CONT_COMMAND_JOB_STOPPED
#define CONT_COMMAND_JOB_STOPPED 768u
#endif
#define CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY 769u
// A pair is full when its .dat size plus twelve bytes per new sector passes this.
#define SCS_DATA_FILE_LIMIT 0x8000000ull
// The job's properties are saved after this many sectors.
#define SCS_SECTORS_BETWEEN_SAVES 2048u
#define SCS_CTL_ENTRY_SIZE 12u
#define SCS_SECTOR_SIZE 512u

// Records
// One continuous-data record as the disk data channel hands it over.
struct CONT_DATA_HEADER_def {
  INT DataID;
  INT JOB;
  INT UniqeRelativeTimeStamp;
  INT dwAbsoluteTimeStampInSecs;
  LONGLONG StartSector;
  INT LengthInSectors;
  DWORD DataSignature;
  BYTE* pbData;  // null for a header; AllocMemSize bytes from CSM_S_AllocBuffer
  INT AllocMemSize;
  DWORD DiskID;
  LIST_ENTRY sLink;  // initialised empty; no list holds headers
  DWORD dwPeerAddress;  // the connection: the agent's IPv4 address, network order
  INT MsgID;
  // 1 when the channel took the record for a live continuous job whose
  // snapshot job no longer lists the sender: the receiver checks that the
  // sender is a connected agent of the job's volume.
  DWORD flCheckSender;
};

// A message of "SCS_sMessageQueue".
struct SCS_MESSAGE_def {
  DWORD dwCode;
  CONT_DATA_HEADER_def* psHeader;
  DWORD dwJobID;
};

#pragma pack(push, 1)
// One index entry of a .ctl file: the record's time and the sector's number on the volume.
struct CONT_SNAP_CTL_ENTRY_def {
  DWORD dwTime;
  QWORD qwLogicalSector;
};
#pragma pack(pop)
static_assert(sizeof(CONT_SNAP_CTL_ENTRY_def) == 12, "a control entry is 12 bytes");

// Globals
// Held for the handling of one message and for the lost-connection operations.
extern M_SEMAPHORE_HANDLE_def* SCS_hProtectionSemaphore;
// Held while continuous-data files are opened, appended to or read.
extern M_SEMAPHORE_HANDLE_def* SCS_hReadWriteProtectionSemaphore;

// Operations
int SCS_S_Init(void);
// Stops "tContSnap"; the queue stays and keeps what is posted (tests); 1.
int SCS_S_Stop(void);
CONT_DATA_HEADER_def* SCS_S_GetNewContDataForComm(void);
// Gives a header back with its data buffer; 1, or 0 for null.
int SCS_S_ReleaseContDataForComm(CONT_DATA_HEADER_def* psRecord);
// Posts 0x52, 0x53 (with their record), 768 or 769; 1, or 0 after stopping
// the job's continuous protection as aborted.
int SCS_S_PostMessage(DWORD dwCommand, CONT_DATA_HEADER_def* psRecord, DWORD dwJobID);
// 276, 277 or 768 to the agent of the record's connection; 1.
int SCS_SendCommand(const CONT_DATA_HEADER_def* psHeader, DWORD dwCommand);
// Closes the job's current pair and stops it with that kind; the stop's
// result, 0 when the job is not live.
int SCS_FinalizeContinuousJob(DWORD dwJobID, DWORD dwKind);
int SCS_S_LostConnectionToClient(DWORD dwAgentID, DWORD dwJobID);
int SCS_S_LostConnectionToClientBYIPAddress(DWORD dwAddress);
// The repository path of a job's pair file ("JOB%d\ContSnap\Data%d.dat" or ".ctl").
void SCS_S_DataFileName(char* pszOut, size_t size, DWORD dwJobID, INT iFile, bool flControl);

// Tests: the records waiting in the queue while "tContSnap" is stopped
// (taken over by the caller), and the header records in use.
std::vector<CONT_DATA_HEADER_def*> SCS_S_TakePostedRecords(void);
DWORD SCS_S_GetRecordsInUse(void);
// Waits until every message posted so far was handled; 1, or 0 after dwMs.
int SCS_S_WaitIdle(DWORD dwMs);
