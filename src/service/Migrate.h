// Old-file migration and the byte text encoding.
//
// A server file of an older release is recognised by its name and its
// signature file when it is opened and converted to the current form before
// use; the file wrappers run the check on every open while
// MIGRATE_flAllFilesWereMigrated is 0 (the start-up sequence sets it to 1
// before any module opens a file).
//
// Byte text: n bytes as 3 * n decimal digits, each byte as three digits with
// leading zeros, then a terminating zero; the general configuration keeps its
// enciphered passwords in this form.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
// Results of MIGRATE_S_CheckQuelmSpecificFile.
#define MIGRATE_NOTHING_TO_DO 0x4800
#define MIGRATE_DONE 0x4801
#define MIGRATE_FAILED 0x4802
#define MIGRATE_LEFT_UNCHANGED 0x4803
#define MIGRATE_FILE_NOT_FOUND 0x4804
// Results of CheckSigFileVersion.
#define MIGRATE_SIG_OF_THIS_FILE 0x3600
#define MIGRATE_SIG_OF_ANOTHER_FILE 0x3601
#define MIGRATE_SIG_UNREADABLE 0x3602
// File types and version classes of the table.
#define MIGRATE_TYPE_HISTORY 100
#define MIGRATE_TYPE_INPROGRESS 101
#define MIGRATE_TYPE_STATE 102
#define MIGRATE_TYPE_CONF 103
#define MIGRATE_TYPE_QUELM_CONF 104
#define MIGRATE_TYPE_DISKS 105
#define MIGRATE_TYPE_USERS 106
#define MIGRATE_CLASS_CONVERT 0x2500
#define MIGRATE_CLASS_SIGN_ONLY 0x2501
#define MIGRATE_FILE_COUNT 7
#define MIGRATE_LINE_SIZE 512
// Customer-log messages: a file was migrated; a migration failed.
#define MIGRATE_CLOG_MIGRATED 1524
#define MIGRATE_CLOG_FAILED 7534

// Records
// One server file the check knows.
struct MIG_QUELM_FILE_INFO_def {
  char szFileName[20];     // lower case
  DWORD dwReserved[3];     // 0
  DWORD dwFileType;
  DWORD dwVersionClass;
};
static_assert(sizeof(MIG_QUELM_FILE_INFO_def) == 40);

// Globals
extern const MIG_QUELM_FILE_INFO_def MIG_psQuelmFileINFO[MIGRATE_FILE_COUNT];
extern Relaxed<DWORD> MIGRATE_flAllFilesWereMigrated;
// 1 once a file was migrated or newly signed.
extern Relaxed<DWORD> MIGRATE_flAFileWasMigratedFromVersion_1_1_15;

// Operations
// Checks one file and migrates it when needed; one of the MIGRATE_ results.
int MIGRATE_S_CheckQuelmSpecificFile(const char* pszPath);
// 1 with the table entry's type and class when the file name (after the last
// "/" or "\", without regard to case) is in the table, else 0.
int CheckValidityAndFileExtTypeOfQuelmFileName(const char* pszPath, DWORD* pdwType, DWORD* pdwVersionClass);
// "File name" of section "Parameters" of a signature file: 0x3600 when that
// name plus ".sig" is the signature file's own path, 0x3601 another, 0x3602
// unreadable; 0 when the file cannot be opened.
int CheckSigFileVersion(const char* pszSignaturePath);
// 1 unless opening the file fails with "file not found".
int CheckIfFileExists(const char* pszPath);
// The policies file (type 103) is converted; other types need nothing. 1/0.
int MIGRATE_MigrateFileToNewVersion(const char* pszPath, DWORD dwType);
int MIGRATE_MigrateConfFileToNewVersion(const char* pszPath);
// Rewrites an old database-list line ("\tSignature %x for %d ... on host")
// for its database type into pszOut (dwOutSize bytes); 1/0.
int MIGRATE_GetNewDBList(const char* pszLine, char* pszOut, DWORD dwOutSize, int iDatabaseType);

// The byte text both ways; the text holds 3 * n + 1 bytes.
void GEN_CONF_ConvertBinToAscii(const BYTE* pBytes, char* pszText, DWORD n);
void GEN_CONF_ConvertAsciiToBin(const char* pszText, BYTE* pBytes, DWORD n);
