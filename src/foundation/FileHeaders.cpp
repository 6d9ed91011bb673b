/*
 * Writes and checks the fixed text header that identifies a file's kind, and hands back an open
 * handle placed just after it. Creating and checking functions share the same steps: refuse an
 * unknown kind, open through the handle manager, then rewind and write or compare the 64 bytes.
 * When that last step fails, repository files are closed by handle and by name, operating-system
 * paths by handle only. A handle that is returned belongs to the caller, who has to close it.
 */
#include "foundation/FileHeaders.h"

#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "foundation/EventLog.h"

#include <cstring>

// Indexed by kind, so the order must follow the FILE_HEADER_ constants. A text must stay shorter
// than 64 characters to leave room for a zero byte; the longest here has 54, newline included.
// Changing a text makes files already written with it fail the check.
const FILE_HEADER_ENTRY_def asFileHeaderArray[FILE_HEADER_KINDS] = {
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG SUMMARY #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG DIR TREE V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG FILE ARRAY V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# ASCII DIR NAMESPACE V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# ASCII FILE NAMESPACE V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# UNICODE DIR NAMESPACE V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# UNICODE FILE NAMESPACE V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# NTFS SECURITY LUT V1 #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG INCREMENT LIST #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG INODE TABLE #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG INCREMENTAL JOBS LIST #-#-#-#-#-#\n"},
    {FILE_HEADER_LENGTH, "#-#-#-#-#-# CATALOG LOG_FILE #-#-#-#-#-#\n"},
};

static bool FILE_HEADER_KnownKind(int iKind) { return iKind >= 0 && iKind < FILE_HEADER_KINDS; }

// Seeks to the start; a failure is traced.
static bool FILE_HEADER_Rewind(int iHandle) {
  if (HANDLE_MGR_lseek(iHandle, 0, 0) != 0) {
    PrintToTrace("Can't seek file");
    return false;
  }
  return true;
}

// The kind must already be checked, as it indexes the table. Clearing the record first makes the
// bytes after the text zero, and a short write counts as failure.
static bool FILE_HEADER_Write(int iHandle, int iKind) {
  CATALOG_FILE_HEADER_def header;
  memset(&header, 0, sizeof header);
  strncpy(header.szText, asFileHeaderArray[iKind].pszText, sizeof header.szText - 1);
  DWORD length = asFileHeaderArray[iKind].dwLength;
  return FILE_HEADER_Rewind(iHandle) && HANDLE_MGR_write(iHandle, &header, length) == static_cast<int>(length);
}

// A file shorter than 64 bytes fails at the read. The strnlen test comes before strcmp because a
// block without a zero byte would let strcmp run past the record.
static bool FILE_HEADER_Check(int iHandle, int iKind) {
  CATALOG_FILE_HEADER_def header;
  DWORD length = asFileHeaderArray[iKind].dwLength;
  if (!FILE_HEADER_Rewind(iHandle) || HANDLE_MGR_read(iHandle, &header, length) != static_cast<int>(length))
    return false;
  // The text up to the first zero byte must be the kind's text exactly.
  return strnlen(header.szText, sizeof header.szText) < sizeof header.szText &&
         strcmp(header.szText, asFileHeaderArray[iKind].pszText) == 0;
}

// After a failure past the open: close the handle, then the file physically.
static int FILE_HEADER_Fail(int iHandle, const char* pszRepositoryPath) {
  HANDLE_MGR_Close(iHandle);
  HANDLE_MGR_CloseByName(pszRepositoryPath);
  return -1;
}

int File_CreateRepositoryHeader(const char* pszPath, int iKind, DWORD) {
  if (!pszPath || !FILE_HEADER_KnownKind(iKind)) return -1;
  // No truncation is asked for, so in an existing file only the first 64 bytes are replaced.
  int h = HANDLE_MGR_OpenFileInRepository(pszPath, _O_RDWR | _O_CREAT | _O_BINARY, 0, 0);
  if (h == -1) return -1;
  return FILE_HEADER_Write(h, iKind) ? h : FILE_HEADER_Fail(h, pszPath);
}

int File_CheckRepositoryHeader(const char* pszPath, int iKind, int iWrite) {
  if (!pszPath || !FILE_HEADER_KnownKind(iKind)) return -1;
  int h = HANDLE_MGR_OpenFileInRepository(pszPath, (iWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY, 0, 0);
  if (h == -1) return -1;
  return FILE_HEADER_Check(h, iKind) ? h : FILE_HEADER_Fail(h, pszPath);
}

// On failure the handle stays open and remains the caller's to close.
int File_ResetRepositoryHeader(int iHandle, int iKind) {
  return FILE_HEADER_KnownKind(iKind) && FILE_HEADER_Check(iHandle, iKind) ? 1 : 0;
}

int File_CloseFileInRepository(int iHandle, DWORD) { return HANDLE_MGR_Close(iHandle) == -1 ? 0 : 1; }

int File_CreateHeader(const char* pszPath, int iKind) {
  if (!pszPath || !FILE_HEADER_KnownKind(iKind)) return -1;
  int h = HANDLE_MGR_Create(pszPath, _O_RDWR | _O_BINARY, 0);
  if (h == -1) return -1;
  if (FILE_HEADER_Write(h, iKind)) return h;
  HANDLE_MGR_Close(h);
  return -1;
}

int File_CheckHeader(const char* pszPath, int iKind, int iWrite) {
  if (!pszPath || !FILE_HEADER_KnownKind(iKind)) return -1;
  int h = HANDLE_MGR_Open(pszPath, (iWrite ? _O_RDWR : _O_RDONLY) | _O_BINARY, 0);
  if (h == -1) return -1;
  if (FILE_HEADER_Check(h, iKind)) return h;
  HANDLE_MGR_Close(h);
  return -1;
}

// Tests only that the file can be opened; its header is not read, and a failed open for whatever
// reason gives 0.
int File_CheckIfFileInRepository(const char* pszPath) {
  if (!pszPath) return 0;
  int h = HANDLE_MGR_OpenFileInRepository(pszPath, _O_RDONLY | _O_BINARY, 0, 0);
  if (h == -1) return 0;
  HANDLE_MGR_Close(h);
  HANDLE_MGR_CloseByName(pszPath);
  return 1;
}
