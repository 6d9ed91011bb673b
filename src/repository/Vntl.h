// The adapter to the deduplicating storage library (platform/DedupeStore.h):
// the only place that talks to it. It makes the server's one store object at
// start-up (VNTLInit), connects it to the folder of the first deduplicated
// location (VNTLConnect, called by the repository for every such location;
// only the first connect reaches the library), and offers plain functions to
// the repository, the file store and the tree walks. Megablock data files
// of a deduplicated location carry the extension ".DDPDAT" in place of ".DAT".
//
// Without a store object every store or file function logs its line (trace
// level 14, module GENERAL) and fails. Open files are integer handles from a
// table (1 and up); the file functions of different handles may run at once.
#pragma once

#include "platform/WinTypes.h"

// Constants
// The store's data folders inside a location: never entered by tree walks.
#define VNTL_DATA_FOLDER_NAME "sn_data"
// The store's access-verification file: never removed by tree removal.
#define VNTL_ACCESS_TEST_FILE_NAME "sn_access_test"
#define VNTL_DEDUPE_EXTENSION ".DDPDAT"
#define VNTL_PLAIN_EXTENSION ".DAT"
#define VNTL_FILE_NAME_SIZE 520
// VNTLFileOpen modes.
#define VNTL_OPEN_READ 0
#define VNTL_OPEN_WRITE 1

// Records
// The store's statistics as the status indications read them.
struct VNTL_STATISTICS_def {
  QWORD qwFirstBytes;   // the bytes the store keeps
  QWORD qwSecondBytes;  // the bytes of its files before deduplication
  double dRatio;        // second / first
};

// Operations
// The store object: made once; 1, or 0 when it cannot be made.
int VNTLInit(void);
int VNTLCreate(const char* pszPath);
// Connects the store to a folder; 1 at once when connected already.
int VNTLConnect(const char* pszPath);
// Deletes the connected store (the path is not used); 1.
int VNTLDelete(const char* pszPath);
int VNTLGetStatistics(VNTL_STATISTICS_def* psStatistics);
int VNTLVerifyAccesability(void);
// A handle (1 and up); -1 when the file cannot be opened, 0 without store.
int VNTLFileOpen(const char* pszPath, int iMode);
void VNTLFileClose(int hFile);
void VNTLFileDelete(const char* pszPath);
int VNTLFileAppend(int hFile, const void* pBuffer, DWORD dwLength, QWORD* pqwOffset, int flCopy);
int VNTLFileWrite(int hFile, QWORD qwOffset, const void* pBuffer, DWORD dwLength, int flCopy);
int VNTLFileRead(int hFile, QWORD qwOffset, void* pBuffer, DWORD dwLength, int flCopy);
// The file's size in bytes; -1 without store.
LONGLONG VNTLFileSize(int hFile);
int VNTLFileIODone(int hFile);
// Deletes the store object; 0.
int VNTLShutDown(void);
void VNTLReleaseResources(void);

// File names (no store needed).
// A path whose extension is exactly ".DAT" with ".DDPDAT" in its place: 1;
// otherwise 0 and the output is untouched (pszOut holds VNTL_FILE_NAME_SIZE).
int VNTLConvertToDedupeFileName(const char* pszPath, char* pszOut);
int VNTLIsDedupeFile(const char* pszPath);
// 1 when the repository is the deduplicating one (storage type 2), the file
// name without folders and extension contains "MBLK" and the extension is
// ".DAT" or ".DDPDAT" (case-sensitive); else 0. Kept by the file store.
int REP_FSI_S_IsDedupedFile(const char* pszPath);
