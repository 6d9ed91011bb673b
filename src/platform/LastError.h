// The thread's last system error: a per-thread number in the system's own
// numbering, set by the platform stand-ins and read by every module.
#pragma once

#include "platform/WinTypes.h"

// Error numbers beyond WinTypes.h that the platform stand-ins set.
#define ERROR_BAD_ENVIRONMENT 10
#define ERROR_INVALID_ACCESS 12
#define ERROR_INVALID_DRIVE 15
#define ERROR_DEV_NOT_EXIST 55
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_WAIT_NO_CHILDREN 128
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_BAD_PATHNAME 161
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILE_TOO_LARGE 223
#define ERROR_BADDB 1009
#define ERROR_BADKEY 1010
#define ERROR_CANTOPEN 1011
#define ERROR_CANTWRITE 1013
#define ERROR_KEY_DELETED 1018
#define ERROR_NONE_MAPPED 1332
#define ERROR_INVALID_SID 1337

DWORD GetLastError(void);
void SetLastError(DWORD dwError);

// Maps an errno value to the system error number callers test.
DWORD PLAT_ErrorFromErrno(int err);

// The same for a failed call on a Linux path: ENOENT is ERROR_PATH_NOT_FOUND
// when a folder on the way is missing, ERROR_FILE_NOT_FOUND otherwise.
DWORD PLAT_ErrorFromErrnoForPath(int err, const char* pszLinuxPath);

// Sets the thread's last error from errno and returns it.
DWORD PLAT_SetLastErrorFromErrno(void);
