// File access of the configuration engine and its callers in this folder:
// the few handle-manager calls the engine makes, with 32-bit positions, and
// what the value cache needs to know of the file behind a handle.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

// Records
// The identity of the file behind a handle, as the value cache keeps it.
struct CONF_IO_IDENTITY_def {
  uint64_t qwDevice;
  uint64_t qwInode;
  int64_t qwSize;
  int64_t qwModifiedNs;  // modification time, nanoseconds
  int64_t qwChangedNs;   // status-change time, nanoseconds
};

// Operations
// Opens through the handle manager, with its old-file migration check when
// iCheck is 1; run-time open flags (CONF_O_*). A handle, or -1.
int CONF_IO_Open(const char* pszPath, int iFlags, int iCheck);
// Bytes read / written, or -1.
int CONF_IO_Read(int iHandle, void* pBuffer, DWORD dwCount);
int CONF_IO_Write(int iHandle, const void* pBuffer, DWORD dwCount);
// Origin 0 start, 1 current, 2 end; the new position, or -1 (also beyond 2 GB).
int32_t CONF_IO_Seek(int iHandle, int32_t iOffset, int iOrigin);
int32_t CONF_IO_Tell(int iHandle);
int32_t CONF_IO_Length(int iHandle);
// 0, or -1.
int CONF_IO_Chsize(int iHandle, int32_t iLength);
// The handle manager's close: 1 closed, 0 not closed (a repository file: 0
// released), -1 for a handle that is not open.
int CONF_IO_Close(int iHandle);
// Makes the text the whole content of the file behind the handle in one
// step: an operating-system file gets a new file beside it ("<name>.XXXXXX",
// written, given the old file's mode and extended attributes, flushed to
// disk) renamed over it, and the handle, and every other descriptor of the
// process on the file, then refers to the new file. A repository file, a
// file someone holds a lock on (shared with another program that opens it by
// name under that lock), a file with more than one name and a file in a
// folder the server may not create files in are rewritten in place through
// the handle. 1, or
// 0 with errno (and, for the renamed form, the old file unchanged). New
// files a killed writer left beside it, older than a minute, are removed.
int CONF_IO_Replace(int iHandle, const char* pText, size_t dwLength);
// Whole-file replacements CONF_IO_Replace has made in this process (either
// form), for tests and benchmarks that count writes.
uint64_t CONF_IO_ReplaceCount(void);
// 1 when the file behind the handle was written through it (a write or a
// replacement, even a failed one) since it was opened or last asked; the
// mark is cleared. The close clears it too.
int CONF_IO_TakeWritten(int iHandle);
// Registers the function called with the path before the first write
// through a handle (nullptr: none).
void CONF_IO_SetBeforeFirstWriteHook(void (*pfnBeforeFirstWrite)(const char* pszPath));
// 1 and the identity of the file behind the handle, or 0.
int CONF_IO_GetIdentity(int iHandle, CONF_IO_IDENTITY_def* pIdentity);
// 1 and the path the handle was opened with (cut to the buffer), or 0.
int CONF_IO_GetPath(int iHandle, char* pszOut, DWORD dwSize);
