// Repository file headers: catalog files and the NTFS security look-up table
// open with a fixed 64-byte text header naming the file's kind and version,
// so that a reader refuses a file of the wrong kind before parsing a record.
// The header is the kind's text followed by zero bytes up to byte 64; the
// records follow at offset 64. All files are reached through the handle
// manager.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define FILE_HEADER_LENGTH 64
#define FILE_HEADER_KINDS 12
// The kinds.
#define FILE_HEADER_CATALOG_SUMMARY 0
#define FILE_HEADER_CATALOG_DIR_TREE 1
#define FILE_HEADER_CATALOG_FILE_ARRAY 2
#define FILE_HEADER_ASCII_DIR_NAMESPACE 3
#define FILE_HEADER_ASCII_FILE_NAMESPACE 4
#define FILE_HEADER_UNICODE_DIR_NAMESPACE 5
#define FILE_HEADER_UNICODE_FILE_NAMESPACE 6
#define FILE_HEADER_NTFS_SECURITY_LUT 7
#define FILE_HEADER_CATALOG_INCREMENT_LIST 8
#define FILE_HEADER_CATALOG_INODE_TABLE 9
#define FILE_HEADER_CATALOG_INCREMENTAL_JOBS 10
#define FILE_HEADER_CATALOG_LOG_FILE 11

// Records
// The first 64 bytes of such a file.
struct CATALOG_FILE_HEADER_def {
  char szText[FILE_HEADER_LENGTH];  // offset 0: the kind's text, then zero bytes
};
static_assert(sizeof(CATALOG_FILE_HEADER_def) == FILE_HEADER_LENGTH && alignof(CATALOG_FILE_HEADER_def) == 1);

// One kind: the header length and its text.
struct FILE_HEADER_ENTRY_def {
  DWORD dwLength;
  const char* pszText;
};

// Globals
extern const FILE_HEADER_ENTRY_def asFileHeaderArray[FILE_HEADER_KINDS];

// Operations
// Opens (creating when absent, keeping an existing file's length) a
// repository-relative file and writes the header; the handle positioned at
// 64, or -1.
int File_CreateRepositoryHeader(const char* pszPath, int iKind, DWORD dwReserved);
// Opens a repository-relative file read-only (iWrite 0) or for reading and
// writing and checks its header; the handle positioned at 64, or -1.
int File_CheckRepositoryHeader(const char* pszPath, int iKind, int iWrite);
// Checks the header of an open file again; 1 (position 64), else 0.
int File_ResetRepositoryHeader(int iHandle, int iKind);
// Closes the handle; 1, or 0 when the close failed.
int File_CloseFileInRepository(int iHandle, DWORD dwReserved);
// The same for operating-system paths: create or truncate and write the
// header; open and check it. The handle, or -1.
int File_CreateHeader(const char* pszPath, int iKind);
int File_CheckHeader(const char* pszPath, int iKind, int iWrite);
// 1 when the repository-relative file opens read-only (it is closed again,
// also physically), else 0.
int File_CheckIfFileInRepository(const char* pszPath);
