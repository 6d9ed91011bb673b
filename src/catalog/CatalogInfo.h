// The open-catalog record and the catalog operations the file-system readers
// call while they scan a snapshot for a catalog, with the least behaviour
// until the catalog store lands here: the scan callbacks record what they are
// given (tests read it through the record's observer) and answer 1, and the
// security file of a scanned job is kept so that file-level access can read
// security descriptors of its files.
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;
struct FS_FILE_INFO_ENTRY_def;
struct JOB_RECORD_def;
struct DATA_LIST_CHUNK_def;
struct CatalogInfo;

// Constants
#define CATALOG_PATH_SIZE 520
#define CATALOG_SCAN_DIR 1
#define CATALOG_SCAN_DIR_END 2
#define CATALOG_SCAN_SAVE_ROOT 3

// Records
// Sees every scan callback before it is answered; its answer is the
// callback's (1 go on, 0 stop).
struct CATALOG_SCAN_OBSERVER_def {
  int (*pfnOnCallback)(void* pvContext, int iKind, CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psEntry);
  void* pvContext;
};

struct CatalogInfo {
  char szPath[CATALOG_PATH_SIZE];  // the catalog folder, repository-relative
  DWORD dwJobID;                   // the catalog's own job
  DWORD dwCatalogedJobID;          // the job being catalogued (the own job for a full catalog)
  JOB_RECORD_def* psJob;           // the catalog job, for its events; may be null
  INT iErrorMark;                  // 1: records were found inconsistent
  INT iFailureMark;                // 1: no descriptor could be had; 2: the forest's maximum was reached
  DWORD dwRecordEvents;            // record-failure events (7019) the scan added
  // The reader's operations bound by the volume type.
  int (*pfnFullScan)(void* pvUnused, DWORD dwJobID, CatalogInfo* psCatalog);
  int (*pfnReadMFTRecord)(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psFile, int flBuildSectors,
                          int flStrict, BYTE** ppbDataAttr, CatalogInfo* psCatalog);
  DWORD (*pfnReadFile)(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength);
  DATA_LIST_CHUNK_def* (*pfnGetSecurityDescriptor)(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psFile);
  CATALOG_SCAN_OBSERVER_def* psObserver;  // null: the callbacks only answer 1
};

// Operations: the scan callbacks; 1 go on, 0 stop the scan.
// After a directory's record was parsed, before its children are visited.
int CATALOG_S_OnScanDir(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDirectory);
// When the walk leaves a directory whose children it visited.
int CATALOG_S_OnScanDirEnd(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDirectory);
// At the end of the walk. Keeps a copy of the root's security file ($Secure,
// record 9) for the catalogued job.
int CATALOG_S_SaveRootDir(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psRoot);

// Operations: file-level access
// A copy of the security file kept for the job (the catalog's own job and the
// job of the file's entry; the latter chooses), or null. The caller frees it.
FS_FILE_INFO_ENTRY_def* FLR_S_OpenSecurityFileByJobID(DWORD dwCatalogJobID, DWORD dwEntryJobID);
// Reads bytes of a catalogued file of its job's snapshot at any offset and
// length; the bytes read.
DWORD FLR_S_Read(BYTE* pbDestination, FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffsetLow, DWORD dwOffsetHigh,
                 DWORD dwLength);
// Forgets every kept security file (tests, a clean exit).
void FLR_S_StandInForgetSecurityFiles(void);
