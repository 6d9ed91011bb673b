// Storage bins: the bin records a location may carry beside its location
// record (_SB_PARAMATERS_def, LocationParams.h), the queries and state
// changes over them, and the storage-bin manager through which the
// administrative commands and the repository manager reach them.
//
// This server builds no storage-bin pairs: no location it adds has a bin
// record, and a location that brings one from a foreign "Locations.ini" is
// answered as one without. So every record query fails or finds nothing and
// changes nothing; the bin dimensions of a disk and the opening of a file by
// its path are the two operations that do real work.
//
// Every operation runs on its caller's thread and completes before it
// returns (the callback arguments are always null). The storage-bin lock
// STORAGE_BINS_hProtectionSemaphore, made at its first use, is taken by the
// location lock operations and the three state changes, around the
// repository's look-ups (which take the repository's own lock inside each
// call) and nothing else.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "platform/WinTypes.h"

// Constants
#define STORAGE_BINS_REPLY_SIZE 1000u  // the bin-dimension reply is built in this many bytes
#define STORAGE_BINS_MAX_BINS 200u
#define STORAGE_BINS_MIN_BINS 40u
#define STORAGE_BINS_LABEL_SIZE 50u
#define STORAGE_BINS_SECTOR_SIZE 512u

// Records: the states kept in a bin record.
enum STORAGE_BINS_PAIR_STATE_def : DWORD { PairStateNone = 0, PairStateOffline = 1, PairStateOnline = 2 };
enum STORAGE_BINS_PRIMARY_STATE_def : DWORD {
  PrimaryStateNone = 0,
  PrimaryStateReadWrite = 1,
  PrimaryStateChkDskInProgress = 2,
  PrimaryStateChkDskFailed = 3,
  PrimaryStateRecoveryInProcess = 4,
  PrimaryStateAutoVerification = 5,
  PrimaryStateRelocation = 6,
  PrimaryStateRebuild = 7,
  PrimaryStateSanityProblem = 8,
  PrimaryStateInitializing = 9,
};
enum STORAGE_BINS_BIN_STATE_def : DWORD {
  BinStateNone = 0,
  BinStateWorm = 1,
  BinStateWrite = 2,
  BinStateUnmounted = 3,
  BinStateChkDskInProgress = 4,
  BinStateChkDskFailed = 5,
  BinStateRecoveryInProcess = 6,
  BinStateAutoVerification = 7,
  BinStateRelocation = 8,
  BinStateRebuild = 9,
  BinStateSanityProblem = 10,
  BinStateInitializing = 11,
};
struct _REPOSITORY_LOCATION_PARAMATERS_def;
typedef void (*STORAGE_BINS_CALLBACK_def)(void* pvContext, int iResult);

// Globals
// Guards the state changes and the location lock flag changes of this
// module; made at the first operation that takes it.
extern M_SEMAPHORE_HANDLE_def* STORAGE_BINS_hProtectionSemaphore;

// Operations: records and queries (1 success, 0 failure)
// The state names the trace lines print.
const char* StorageBins_PairStateName(DWORD dwState);
const char* StorageBins_PrimaryStateName(DWORD dwState);
const char* StorageBins_BinStateName(DWORD dwState);
// Traces why a bin has no record to act on (no location, or no bin record
// of it) for the caller; 0.
int StorageBins_NoBinRecord(const char* pszCaller, DWORD dwBinID);
// The bin size in GB and the number of bins of the server's disk with that
// signature; the outputs untouched on failure.
int StorageBins_S_CalculateBinNumbersAndSizes(DWORD dwDiskSignature, DWORD* pdwBinSizeGB, DWORD* pdwBins);
// The dimensions of a disk of G whole gigabytes (G > 0).
void StorageBins_BinsOfSize(DWORD dwSizeGB, DWORD* pdwBinSizeGB, DWORD* pdwBins);
int StorageBins_GetDiskNumberByDiskSignature(DWORD dwDiskSignature);
HANDLE StorageBins_GetDiskHandle(DWORD dwDiskNumber);
int StorageBins_S_GetActiveBinForPrimary(DWORD dwLocationID, DWORD* pdwActiveBin);
int StorageBins_S_LockLocation(DWORD dwLocationID);
int StorageBins_S_UnLockLocation(DWORD dwLocationID);
int StorageBins_S_SetPrimaryState(DWORD dwLocationID, DWORD dwState, DWORD flCountStateLock);
int StorageBins_S_GetLabelOfLocation(const char* pszRootPath, char* pszLabel, DWORD dwSize);
DWORD StorageBins_S_GetPairState(DWORD dwLocationID);
DWORD StorageBins_S_GetPrimaryState(DWORD dwLocationID);
DWORD StorageBins_S_GetBinState(DWORD dwLocationID);
DWORD StorageBins_S_GetNextBinForPrimary(DWORD dwPrimaryID, DWORD dwPreviousBin);
int StorageBins_S_CreateMountPath(DWORD dwBinID, char* pszPath, DWORD dwSize);
int StorageBins_S_MountBin(DWORD dwBinID, DWORD dwMode);
int StorageBins_S_SetPairState(DWORD dwLocationID, DWORD dwState);
int StorageBins_S_SetBinState(DWORD dwLocationID, DWORD dwState, DWORD flCountStateLock);
int StorageBins_S_LockBinForUnmount(DWORD dwBinID);
int StorageBins_S_UnlockBinForUnmount(DWORD dwBinID);

// Operations: the storage-bin manager
// HANDLE_MGR_Open of a full local path: the handle, or -1.
int StorageBins_MGR_S_OpenFile(const char* pszPath, int iFlags, DWORD dwReserved1, DWORD dwReserved2);
// "%d|%d" (bin size, number of bins) or "err: Couldn't get disk infomation
// for disk 0x%x" into the buffer with its zero, *pdwLength its length; 1 when
// computed and it fits. A reply that does not fit: length 0, result 0, the
// buffer untouched.
int StorageBins_MGR_S_CalculateBinNumbersAndSizes(DWORD dwDiskSignature, char* pszOut, DWORD dwSize,
                                                  DWORD* pdwLength);
// The bin location of a label "BIN_<primary drive letter>_<index>"; 0 and the
// output untouched when there is none.
int StorageBins_MGR_S_GetBinLocationIDFromBinLabel(const char* pszLabel, DWORD* pdwLocationID);
// The record of the pair's secondary disk of a primary; 0 (none) here.
int StorageBins_MGR_S_GetStorageBinDiskLocationFromPrimaryID(DWORD dwPrimaryID,
                                                             _REPOSITORY_LOCATION_PARAMATERS_def* psOut);
int StorageBins_MGR_S_FastRecoverPrimary(DWORD dwLocationID, DWORD flVerify, STORAGE_BINS_CALLBACK_def pfnCallback,
                                         void* pvContext, DWORD* pflHealthy);
int StorageBins_MGR_S_FullRecoverPrimary(DWORD dwLocationID, DWORD flVerify, STORAGE_BINS_CALLBACK_def pfnCallback,
                                         void* pvContext, DWORD* pflHealthy);
int StorageBins_MGR_S_RebuildSecondary(DWORD dwPrimaryID, DWORD dwNewDiskSignature, const DWORD adwLayout[6],
                                       DWORD dwDiskNumber, STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext);
int StorageBins_MGR_S_GetActiveBin(DWORD dwPrimaryID, DWORD* pdwActiveBin, QWORD* pqwFree,
                                   STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext);
int StorageBins_MGR_S_SetPrimaryState(DWORD dwLocationID, DWORD dwState, DWORD flCountStateLock);
int StorageBins_MGR_S_MountBin(DWORD dwBinID, DWORD dwMode, STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext);
int StorageBins_MGR_S_CreateMountPath(DWORD dwBinID, char* pszPath, DWORD dwSize);
DWORD StorageBins_MGR_S_GetBinState(DWORD dwLocationID);
int StorageBins_MGR_S_SetBinState(DWORD dwLocationID, DWORD dwState, DWORD flCountStateLock);
int StorageBins_MGR_S_LockBinForUnmount(DWORD dwBinID);
int StorageBins_MGR_S_UnlockBinForUnmount(DWORD dwBinID);
int StorageBins_MGR_S_ReplaceActiveBin(DWORD dwPrimaryID, DWORD dwNeededLow, DWORD dwNeededHigh, DWORD* pdwNewBin,
                                       QWORD* pqwFree, STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext);
int StorageBins_MGR_S_FastRecoverBin(DWORD dwPrimaryID, DWORD dwBinID, DWORD flVerify,
                                     STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext, DWORD* pdwOut);
int StorageBins_MGR_S_FullRecoverBin(DWORD dwPrimaryID, DWORD dwBinID, DWORD flVerify,
                                     STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext, DWORD* pdwOut);
int StorageBins_MGR_S_PerformAVEROnPair(DWORD dwPrimaryID, STORAGE_BINS_CALLBACK_def pfnCallback, void* pvContext);
