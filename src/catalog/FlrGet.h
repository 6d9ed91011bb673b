// Find and stat over the advanced view: the file-system-like interface the
// search threads walk the advanced logical view with. Paths are UTF-16 text
// of the advanced view (path type 4); a login context, when given, gets the
// user check of file-level access.
//
// A find handle is the directory descriptor file-level access handed out,
// with its directory data; its resume point is the entry last returned. A
// handle is used by one caller at a time and lives until FLR_GET_S_findclose.
#pragma once

#include "platform/WinTypes.h"

struct FS_FILE_INFO_ENTRY_def;
struct SECURITY_SID_def;

// Constants
#define FLR_FIND_ATTRIBUTE_DIRECTORY 0x10
#define FLR_FIND_ATTRIBUTE_MASK 0x27  // read-only, hidden, system, archive
#define FLR_FIND_DIRECTORY_SIZE 4096
#define FLR_FIND_NAME_SIZE 522  // a stat name of 520 bytes and its terminator
#define FLR_FIND_NO_HANDLE (reinterpret_cast<FS_FILE_INFO_ENTRY_def*>(~static_cast<uintptr_t>(0)))

// Records
struct FLR_FIND_DATA_def {
  WORD wAttributes;
  DWORD dwCreated;  // seconds since 1970
  DWORD dwAccessed;
  DWORD dwModified;
  QWORD qwSize;
  BYTE abName[FLR_FIND_NAME_SIZE];  // UTF-16, terminated
};

// Operations
// Opens the directory and fills the record with its first entry ("."); the
// handle, or FLR_FIND_NO_HANDLE (a missing path, a non-directory: nothing
// is left open).
FS_FILE_INFO_ENTRY_def* FLR_GET_S_findfirst(const BYTE* pbPath, FLR_FIND_DATA_def* psRecord,
                                            SECURITY_SID_def* psLogin);
// 1 with the entry after the last one returned; 0 at the end or on failure.
int FLR_GET_S_findnext(FS_FILE_INFO_ENTRY_def* psHandle, FLR_FIND_DATA_def* psRecord);
// 0 for FLR_FIND_NO_HANDLE, else the close's result.
int FLR_GET_S_findclose(FS_FILE_INFO_ENTRY_def* psHandle);
// 1 with the record filled (its attributes added to what the caller put
// there, normally cleared), 0 when the path does not open.
int FLR_GET_S_Stat(const BYTE* pbPath, FLR_FIND_DATA_def* psRecord, SECURITY_SID_def* psLogin);
// The snapshot job behind the path (0 for logical and view folders), the
// snapshot's integrity-level text (empty when its record cannot be read)
// and whether the path passed a share node; 1/0.
int FLR_GET_S_GetJobDataForPath(const BYTE* pbPath, DWORD* pdwSnapshotJob, DWORD dwTextLength, char* pszText,
                                SECURITY_SID_def* psLogin, DWORD* pflShare);
// 1 with *pflUpdated set when the file changed within [from, to]; 0 when the
// path does not open or the check fails.
int FLR_GET_S_WasFileUpdatedInInterval(const BYTE* pbPath, DWORD dwFrom, DWORD dwTo, DWORD* pflUpdated);
