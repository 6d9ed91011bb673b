// The parameter records of a repository location and the kinds of locations
// and repositories. A location carries its location record always and the
// lifetime, login, performance and storage-bin records when it has them; the
// location database keeps them in "Locations.ini" (LocationDB.h) and hands
// out pointers to the copies inside a CLocation (RepDb.h). These records live
// in memory only: the file holds their fields as keys.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define REP_LOCATION_NOTES_SIZE 512
#define REP_LOCATION_OWNER_SIZE 255
#define REP_LOCATION_PATH_SIZE 520
#define REP_DDLM_SCRIPT_PARAMETER_SIZE 256
#define REP_LOGIN_HOST_NAME_SIZE 256
#define REP_LOGIN_FILE_NAME_SIZE 520
#define REP_PERFORMANCE_WWN_SIZE 255
#define REP_SB_LIST_SIZE 1028
#define REP_SB_VOLUME_GUID_SIZE 260
// Status bits of a location record.
#define REP_LOCATION_STATUS_AVAILABLE 0x1u
#define REP_LOCATION_STATUS_IS_REPOSITORY 0x2u

// The kind of a location.
enum REPOSITORY_LOCATION_TYPE_def : DWORD {
  REPOSITORY_LOCATION_TYPE_DISK = 1,         // a dedicated repository disk
  REPOSITORY_LOCATION_TYPE_SB_SECONDARY = 2, // a storage-bin pair's secondary disk (never made here)
  REPOSITORY_LOCATION_TYPE_SB_BIN = 3,       // a storage-bin pair's bin (never made here)
  REPOSITORY_LOCATION_TYPE_VOLUME_ROOT = 4,  // a folder at the root of a volume
  REPOSITORY_LOCATION_TYPE_FOLDER = 5,       // a folder below a volume root
  REPOSITORY_LOCATION_TYPE_NET_SHARE = 6,    // a network share
  REPOSITORY_LOCATION_TYPE_DATA_FOLDER = 7,  // the server's own data folder: not a data location
};

// The kind of a repository: what its data locations hold.
enum REPOSITORY_DEDUPE_TYPE_def : DWORD {
  REPOSITORY_DEDUPE_TYPE_NONE = 0,     // no data location yet
  REPOSITORY_DEDUPE_TYPE_NATIVE = 1,   // plain megablock files
  REPOSITORY_DEDUPE_TYPE_DEDUPED = 2,  // a deduplicated store
};
#define REPLIB_MGR_REPOSITORY_TYPE_NATIVE REPOSITORY_DEDUPE_TYPE_NATIVE
#define REPLIB_MGR_REPOSITORY_TYPE_DEDUPED REPOSITORY_DEDUPE_TYPE_DEDUPED

// Records
// Host and file of a location reached with a login.
struct _LOGIN_PARAMATERS_def {
  DWORD LocationID;
  char HostName[REP_LOGIN_HOST_NAME_SIZE];
  char Filename[REP_LOGIN_FILE_NAME_SIZE];
};

// One location of the repository. Texts are zero-terminated.
struct _REPOSITORY_LOCATION_PARAMATERS_def {
  DWORD Signature;          // the location ID
  DWORD PhysicalSignature;  // the disk signature, or the hash of the volume root
  DWORD PartitionNumber;
  DWORD Status;             // REP_LOCATION_STATUS_ bits
  DWORD AllocationTime;     // seconds since 1970 when the location was added
  DWORD Type;               // REPOSITORY_LOCATION_TYPE_def
  DWORD SubType;
  ULONGLONG Size;           // the size the location may use, in 512-byte sectors
  DWORD FSType;
  _LOGIN_PARAMATERS_def* LoginParameters;  // saved with the record when set; not owned
  char Notes[REP_LOCATION_NOTES_SIZE];
  char Owner[REP_LOCATION_OWNER_SIZE];
  char PhysicalPath[REP_LOCATION_PATH_SIZE];  // the root, ending in a separator
  char UNCPath[REP_LOCATION_PATH_SIZE];
  char IPAddrPath[REP_LOCATION_PATH_SIZE];
  DWORD UNCPathStatus;
  DWORD PhysicalPathLength;  // not stored: the length of PhysicalPath, set on reading
  DWORD NetworkDisplay;
  DWORD DetectFSCorruption;
  DWORD DedupeType;          // 1 when the location holds a deduplicated store
  char StorageNetIPAddress[REP_LOCATION_PATH_SIZE];
  DWORD LastTimeFSCorruptDetected;
  DWORD SanityStatus;        // not stored: the verdict of the last sanity check
};

// The data-disk lifetime record.
struct _DDLM_PARAMATERS_def {
  DWORD LocationID;
  INT State;
  DWORD UseFailureDetection;
  DWORD FailureDetectionType;
  DWORD DDLMCreationTime;
  DWORD UserDefinedExpirationDate;
  DWORD FailureDetectionExpirationDate;
  char ParameterForScript[REP_DDLM_SCRIPT_PARAMETER_SIZE];
};

// The performance record of a location's disk.
struct _PERFORMANCE_PARAMATERS_def {
  DWORD LocationID;
  DWORD ReadBlockSizeInSectorsPower;
  DWORD ReadNumberOfParralerRequests;
  DWORD ReadRate;
  DWORD WriteBlockSizeInSectorsPower;
  DWORD WriteNumberOfParralerRequests;
  DWORD WriteRate;
  char WWN[REP_PERFORMANCE_WWN_SIZE];
};

// The storage-bin record: 346 32-bit words, copied only as a whole. The
// fields marked "not stored" start at 0 whenever the record is read.
struct _SB_PARAMATERS_def {
  DWORD SBLocationID;
  DWORD SBIsBin;                  // not stored
  DWORD SBUnmountLockCount;       // not stored
  DWORD SBLastUnmountUnlockTick;  // not stored
  DWORD SBLastAutoVerificationTime;
  DWORD SBLastAutoVerificationStatus;
  DWORD SBLastRecoveryTime;
  DWORD SBLastRecoveryWasFull;
  DWORD SBLastRecoveryStatus;
  DWORD SBLastChkDskTime;
  DWORD SBPairState;              // not stored
  DWORD SBStateLockCount;         // not stored
  DWORD SBPrimaryState;           // not stored
  INT SBLastPrimaryCheckDiskStatus;
  char SBList[REP_SB_LIST_SIZE];
  DWORD SBActiveBinID;
  DWORD SBPrimaryID;              // 0 in a primary's record
  char SBVolumeGuid[REP_SB_VOLUME_GUID_SIZE];
  DWORD SBStartSectorLow, SBStartSectorHigh;
  DWORD SBSizeBytesLow, SBSizeBytesHigh;
  DWORD SBBinState;               // not stored
  DWORD SBLastChkDskStatusBin;
  DWORD SBLastTimeBinClosedForRead;
  DWORD SBLastTimeBinClosedForWrite;
};
static_assert(sizeof(_SB_PARAMATERS_def) == 346 * 4, "the storage-bin record is 346 words");
