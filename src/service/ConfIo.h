// File access of the configuration engine and its callers in this folder: an
// integer handle space over operating-system files with the calls, results
// and open flags of the server's handle manager (read, write, seek, tell,
// length, change size, close), so that the engine moves onto the handle
// manager by rerouting these few calls. Paths are the server's path texts,
// mapped through PLAT_MapPath. Repository paths ("REP:/") are not served.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define CONF_IO_REPOSITORY_PREFIX "REP:/"
#define CONF_IO_FIRST_HANDLE 101

// Records
// What the value cache needs to know of the file behind a handle.
struct CONF_IO_IDENTITY_def {
  uint64_t qwDevice;
  uint64_t qwInode;
  int64_t qwSize;
  int64_t qwModifiedNs;  // modification time, nanoseconds
  int64_t qwChangedNs;   // status-change time, nanoseconds
};

// Operations
// Run-time open flags (CONF_O_*). A handle, or -1 with the thread's last error set.
int CONF_IO_Open(const char* pszPath, int iFlags, int iCheck);
// Bytes read / written, or -1.
int CONF_IO_Read(int iHandle, void* pBuffer, DWORD dwCount);
int CONF_IO_Write(int iHandle, const void* pBuffer, DWORD dwCount);
// Origin 0 start, 1 current, 2 end; the new position, or -1.
int32_t CONF_IO_Seek(int iHandle, int32_t iOffset, int iOrigin);
int32_t CONF_IO_Tell(int iHandle);
int32_t CONF_IO_Length(int iHandle);
// 0, or -1.
int CONF_IO_Chsize(int iHandle, int32_t iLength);
// 1 closed, 0 not closed, -1 for a handle that is not open.
int CONF_IO_Close(int iHandle);
// 1 and the identity of the file behind the handle, or 0.
int CONF_IO_GetIdentity(int iHandle, CONF_IO_IDENTITY_def* pIdentity);
// 1 and the path the handle was opened with (cut to the buffer), or 0.
int CONF_IO_GetPath(int iHandle, char* pszOut, DWORD dwSize);
