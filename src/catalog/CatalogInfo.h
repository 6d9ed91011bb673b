// The catalog of a catalogued snapshot: its files, the open-catalog record and
// the operations that create, open, write, read and close a catalog folder
// "JOB%d\CATALOG" of the repository.
//
// Every file but "CATALOG.CFG" starts with a 64-byte text header of its kind;
// the records follow at byte 64, little-endian and byte-packed. Directories
// and files are numbered separately from 0 (object IDs); record n of a kind
// lies at 64 + 82 x n of "DIR-TREE.DAT" or "FILES.DAT", and -1 means none.
//
// A CatalogInfo is used by one thread at a time: the catalog job's scan
// thread for its private copy, or the holder of the catalog's cache entry
// lock (CatCache.h) for the cached copy.
#pragma once

#include "foundation/Endian.h"
#include "foundation/SkipList.h"
#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;
struct FS_FILE_INFO_ENTRY_def;
struct JOB_RECORD_def;
struct DATA_LIST_CHUNK_def;
struct CatalogInfo;
struct CAT_CACHE_ENTRY_def;
struct ISORG_FOREST_def;

// Constants
#define CATALOG_PATH_SIZE 520
#define CATALOG_SCAN_DIR 1
#define CATALOG_SCAN_DIR_END 2
#define CATALOG_SCAN_SAVE_ROOT 3

#define CATALOG_FOLDER_FORMAT "JOB%d%cCATALOG"
#define CATALOG_CFG_NAME "CATALOG.CFG"
#define CATALOG_DIR_TREE_NAME "DIR-TREE.DAT"
#define CATALOG_FILES_NAME "FILES.DAT"
#define CATALOG_INODE_NAME "INODE.DAT"
#define CATALOG_INCREMENTS_NAME "INCREMENTS.LST"
#define CATALOG_LOOKUP_NAME "INCREMENT.LST"
#define CATALOG_CFG_TITLE "General"

#define CATALOG_NONE 0xFFFFFFFFu
#define CATALOG_RECORD_SIZE 82
#define CATALOG_SCAN_DATA_SIZE 22
#define CATALOG_NAME_HEAD_SIZE 6
#define CATALOG_MAX_NAME_RECORD 520
#define CATALOG_MAX_NAME_BYTES (CATALOG_MAX_NAME_RECORD - CATALOG_NAME_HEAD_SIZE)
#define CATALOG_NAME_FILE_SHIFT 25
#define CATALOG_MAX_FILES_IN_DIR 20480
#define CATALOG_PING_EVERY_DIRS 100
#define CATALOG_INODE_MAX_LEVEL 8
#define CATALOG_NTFS_ROOT_INODE 5

// Volume types of "eVolumeType".
#define CATALOG_VOLUME_NTFS 3
#define CATALOG_VOLUME_UFS 7
#define CATALOG_VOLUME_VXFS 9

// Record flags beside the reader's.
#define CATALOG_FLAG_FILE 0x08
#define CATALOG_FLAG_DIRECTORY 0x80
#define CATALOG_FLAG_FORMER_BASE 0x800
#define CATALOG_FLAG_UNCHANGED 0x8000
// Descriptor bits that live in memory only and never reach a record.
#define CATALOG_MEMORY_ONLY_FLAGS 0x140

// Descriptor kinds of objects read from a catalog.
#define CATALOG_KIND_DIRECTORY 1
#define CATALOG_KIND_FILE 2

// Failure kinds of an open (iFailureMark): 1 may pass on a retry, 2 the
// catalog cannot be used.
#define CATALOG_FAILURE_RETRY 1
#define CATALOG_FAILURE_UNUSABLE 2

// Pools.
#define CATALOG_INFO_POOL_NAME "CatalogInfo-Pool"
#define CATALOG_ENTRY_POOL_NAME "CatalogEntry-Pool"
#define CATALOG_INODE_POOL_NAME "CatalogInode-Pool"

// Records
// The 82-byte object record of "DIR-TREE.DAT" and "FILES.DAT".
struct CatalogEntry {
  le32 dwParent;                           // 0: parent directory, -1 for the root
  le32 dwNextDir;                          // 4: next sibling directory (files: -1)
  le32 dwSubDir;                           // 8: first sub-directory (files: -1)
  le32 dwFile;                             // 12: directories: first file; files: next file
  le32 dwOlderVersion;                     // 16: record of the previous version, -1 none
  BYTE abScanData[CATALOG_SCAN_DATA_SIZE];  // 20: inode, parent inode, reader's word, security id
  le64 qwSize;                             // 42
  le32 dwNameReference;                    // 50: offset of the name record, 0 none
  le32 dwCatalogJobID;                     // 54: the catalog job that wrote this version
  le32 dwSnapshotJobID;                    // 58: the snapshot this version came from
  le32 dwDeletedBy;                        // 62: 0 while the object exists
  le32 dwCreated;                          // 66
  le32 dwLastChanged;                      // 70: later of modification and record change
  le32 dwAccessed;                         // 74
  le16 wFlags;                             // 78
  le16 wAttributes;                        // 80
};
static_assert(sizeof(CatalogEntry) == CATALOG_RECORD_SIZE && alignof(CatalogEntry) == 1);

// The head of a name record; the name (without terminator) follows.
struct CATALOG_NAME_RECORD_def {
  le16 wLength;    // 0: name bytes + 6
  le32 dwObjectID;  // 2
};
static_assert(sizeof(CATALOG_NAME_RECORD_def) == CATALOG_NAME_HEAD_SIZE && alignof(CATALOG_NAME_RECORD_def) == 1);

// One node of the inode index, the data block of "INODE.DAT".
struct CatalogInode {
  le32 adwListLink[2];  // 0: link of the in-memory delayed list (meaningless on disk)
  le32 dwObjectID;      // 8
  le32 dwParentObjectID;  // 12: -1 for the root
  le64 qwInode;         // 16: the key
  le64 qwParentInode;   // 24: all bits set for the root
};
static_assert(sizeof(CatalogInode) == 32 && alignof(CatalogInode) == 1);

// One version of the catalog in "INCREMENTS.LST".
struct CATALOG_INCREMENT_ENTRY_def {
  le32 dwReserved;       // 0
  le32 dwCatalogJobID;   // 4
  le32 dwSnapshotJobID;  // 8
  le32 dwSnapshotTime;   // 12: seconds since 1970
  le32 flChanges;        // 16
  le32 flFull;           // 20
};
static_assert(sizeof(CATALOG_INCREMENT_ENTRY_def) == 24 && alignof(CATALOG_INCREMENT_ENTRY_def) == 1);

// One changed object in a catalog job's "INCREMENT.LST".
struct CATALOG_LOOKUP_ENTRY_def {
  le32 dwReserved;  // 0
  le32 dwObjectID;  // 4
  le32 dwKind;      // 8: 2 directory, 1 file
};
static_assert(sizeof(CATALOG_LOOKUP_ENTRY_def) == 12 && alignof(CATALOG_LOOKUP_ENTRY_def) == 1);

// Sees every scan callback before it is answered; its answer is the
// callback's (1 go on, 0 stop). Tests and benchmarks of the readers use it.
struct CATALOG_SCAN_OBSERVER_def {
  int (*pfnOnCallback)(void* pvContext, int iKind, CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psEntry);
  void* pvContext;
};

// The name files of one kind.
struct CatalogNamespace {
  int iHandle;          // open name file, -1 none
  DWORD dwPosition;     // current position in it
  DWORD dwLastObjectID;  // the object ID last handled (its upper 7 bits name the open file)
  char cKind;           // 'D' or 'F'
  int iHeaderKind;      // 3/5 directories, 4/6 files
};

struct CatalogInfo {
  char szPath[CATALOG_PATH_SIZE];  // the catalog folder, repository-relative
  JOB_RECORD_def* psJob;           // the catalog job while it works on the catalog; may be null
  DWORD eVolumeType;
  DWORD flIsUnicode;
  DWORD flIsCaseSensitive;
  CatalogNamespace sDirNamespace;
  CatalogNamespace sFileNamespace;
  int iDirTreeHandle;
  int iFilesHandle;
  int iLookupHandle;
  int iInodeHandle;
  int iIncrementsHandle;
  int iChangesHandle;  // never opened; stays 0
  int iConfigHandle;
  DWORD dwJobID;            // the catalog's own job
  DWORD dwCurrentJobID;     // the catalog job writing now (0 after an open until set)
  DWORD dwCatalogedJobID;   // the snapshot job being catalogued
  DWORD dwDirTreePosition;
  DWORD dwFilesPosition;
  DWORD dwLookupPosition;
  DWORD dwIncrementsPosition;
  DWORD oNextDirID;
  DWORD oNextFileID;
  SKIP_LIST_def* psInodeIndex;
  CatalogInode* psDelayedInodes;  // head of the delayed list, linked through adwListLink
  FS_FILE_INFO_ENTRY_def* psRoot;  // the top-level directories read at open
  FS_FILE_INFO_ENTRY_def* psCurrentDir;
  FS_FILE_INFO_ENTRY_def* psViewRoot;
  FS_FILE_INFO_ENTRY_def* psVersionRoot;
  SKIP_LIST_def* psDirLookup;
  SKIP_LIST_def* psFileLookup;
  DWORD dwLookupVersion;
  void* pDescriptorLock;      // the cache's descriptor-count lock (a std::mutex), null outside the cache
  DWORD dwDescriptorCount;    // descriptors read through this catalog; guarded by pDescriptorLock
  DWORD dwIncrementCatalog;
  CAT_CACHE_ENTRY_def* psCacheEntry;
  // The reader's operations bound by the volume type.
  int (*pfnFullScan)(void* pvUnused, DWORD dwJobID, CatalogInfo* psCatalog);
  int (*pfnChangesForest)(DWORD dwJobID, ISORG_FOREST_def* psForest, CatalogInfo* psCatalog);
  int (*pfnReadMFTRecord)(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psFile, int flBuildSectors,
                          int flStrict, BYTE** ppbDataAttr, CatalogInfo* psCatalog);
  DWORD (*pfnReadFile)(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength);
  DATA_LIST_CHUNK_def* (*pfnGetSecurityDescriptor)(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psFile);
  DWORD flChangesRecorded;
  DWORD dwIncCount;
  DWORD dwViewVersions;
  INT iFailureMark;  // open: 1 retry later, 2 unusable; the reader's scan: 1 no descriptor, 2 forest full
  DWORD dwBaseJobID;
  DWORD dwFormerBaseJobID;
  DWORD dwDirCounter;  // directories scanned (the job is pinged every 100)
  DWORD flLimitReached;  // a directory held more than 20480 files
  DWORD dwLastShownCatalogJobID;
  // The reader's scan marks.
  INT iErrorMark;         // 1: records were found inconsistent
  DWORD dwRecordEvents;   // record-failure events (7019) the scan added
  DWORD flOpen;           // 1 between a successful create or open and the close
  CATALOG_SCAN_OBSERVER_def* psObserver;  // null: nothing sees the callbacks
};

// Globals
extern MEM_POOL_def CATALOG_sInfoPool;
extern MEM_POOL_def CATALOG_sEntryPool;
extern MEM_POOL_def CATALOG_sInodePool;
// The catalog job's progress ping (the data mover registers it): called
// every 100 directories with the current catalog job and the directory
// count; 0 stops the scan. Null: the job is taken as active.
extern int (*CATALOG_pfnPingJob)(DWORD dwCatalogJobID, DWORD dwDirectories);

// Operations: lifecycle (CatalogLifecycle.cpp)
// Creates the three pools; 1/0. A second call returns 1.
int CATALOG_S_Init(void);
// Creates the catalog folder of the job, every file open; 1/0.
int CATALOG_S_Create(CatalogInfo* psCatalog, DWORD dwJobID, DWORD eVolumeType, DWORD flIsUnicode,
                     DWORD flIsCaseSensitive, DWORD dwSnapshotTime, DWORD dwSnapshotJobID);
// Opens the job's catalog folder (the inode index only with flInodeIndex);
// 1, or 0 with the failure kind in iFailureMark.
int CATALOG_S_Open(CatalogInfo* psCatalog, DWORD dwJobID, int flInodeIndex);
// Writes the settings back when both iCloseMode and flWriteBack are set,
// closes every file, saves the inode index; 0 only when the settings failed.
int CATALOG_S_Close(CatalogInfo* psCatalog, int flFreeTrees, int iCloseMode, int flWriteBack);
// Closes everything without writing back or saving the inode index.
void CATALOG_S_CloseOnError(CatalogInfo* psCatalog);
// Drops the look-up indexes and the root and reads the root again; 1/0.
int CATALOG_S_Reopen(CatalogInfo* psCatalog);
// Reopens "CATALOG.CFG" and reads "IncCount" and the object counts again
// (a reader's record after another record of the catalog wrote to it); 1/0.
int CATALOG_S_Refresh(CatalogInfo* psCatalog);
int CATALOG_S_OpenConfigFile(CatalogInfo* psCatalog);
int CATALOG_S_CloseConfigFile(CatalogInfo* psCatalog, int iCloseMode);
// Removes what an earlier creation left in the folder; 1.
int CATALOG_S_DeleteFiles(CatalogInfo* psCatalog);
// Stores the snapshot's catalog job (or -1 with iReset 1) as the cached
// catalog's oldest shown version; 1/0.
int CATALOG_S_SetLastShownSnapshot(DWORD dwCatalogJobID, DWORD dwSnapshotJobID, int iReset);
// The time stamp of one version of a cached catalog; 1/0.
int Catalog_S_GetCatalogTime(DWORD* pdwTime, DWORD dwCatalogJobID, DWORD dwVersionJobID);
// The path of a catalog file ("%s%c%s"); and of a name file of an object.
void CATALOG_FilePath(const CatalogInfo* psCatalog, const char* pszName, char* pszOut, size_t dwSize);
void CATALOG_NameFilePath(const CatalogInfo* psCatalog, const CatalogNamespace* psNamespace, DWORD dwObjectID,
                          char* pszOut, size_t dwSize);
// Closes the namespace's open name file when the object's name lives in
// another one; 0 when that close failed (traced with the caller's name).
int CATALOG_LeaveOtherNameFile(const CatalogInfo* psCatalog, CatalogNamespace* psNamespace, DWORD dwObjectID,
                               const char* pszCaller);

// Operations: writing (CatalogWrite.cpp); the scan callbacks answer 1 to go
// on, 0 to stop the scan.
// After a directory's children are in memory, before any is visited.
int CATALOG_S_OnScanDir(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDirectory);
// When the walk leaves a directory: writes its files' and sub-directories' records.
int CATALOG_S_OnScanDirEnd(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDirectory);
// At the end of the walk: writes the root's record. Keeps a copy of the
// root's security file ($Secure, record 9) for the catalogued job.
int CATALOG_S_SaveRootDir(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psRoot);
int CATALOG_WriteObject(CatalogInfo* psCatalog, DWORD dwObjectID, const CatalogEntry* psRecord, int flIsFile);
// Appends a name record; its offset (64 or more), 0 on failure.
DWORD CATALOG_S_AddName(CatalogInfo* psCatalog, CatalogNamespace* psNamespace, DWORD dwObjectID, const BYTE* pbName);
int CATALOG_S_AddInode(CatalogInfo* psCatalog, QWORD qwInode, QWORD qwParentInode, DWORD dwObjectID,
                       DWORD dwParentObjectID);
// The bytes of a descriptor's name in the catalog's text form (no terminator).
DWORD CATALOG_NameLength(const CatalogInfo* psCatalog, const BYTE* pbName);

// Operations: reading (CatalogRead.cpp)
int CATALOG_ReadObject(CatalogInfo* psCatalog, DWORD dwObjectID, CatalogEntry* psRecord, int flIsFile);
// A record from "CatalogEntry-Pool" (the caller frees it), or null.
CatalogEntry* CATALOG_S_GetObject(CatalogInfo* psCatalog, DWORD dwObjectID, int flIsFile);
FS_FILE_INFO_ENTRY_def* CATALOG_ReadDir(CatalogInfo* psCatalog, DWORD dwObjectID);
FS_FILE_INFO_ENTRY_def* CATALOG_ReadFile(CatalogInfo* psCatalog, DWORD dwObjectID);
// Kind 1 a file, 2 a directory; any other kind null without reading.
FS_FILE_INFO_ENTRY_def* CATALOG_S_GetByOID(CatalogInfo* psCatalog, DWORD dwObjectID, int iKind);
int CATALOG_S_ReadChildren(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDir, FS_FILE_INFO_ENTRY_def** ppsFirstSubDir,
                           int flWithFiles, int flWithDeleted);
int CATALOG_S_ReadAllChildren(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psDir, int flWithFilesBelow,
                              int flWithDeleted);
FS_FILE_INFO_ENTRY_def* CATALOG_S_GotoNextDir(FS_FILE_INFO_ENTRY_def* psTop, FS_FILE_INFO_ENTRY_def* psCurrent,
                                              FS_FILE_INFO_ENTRY_def** ppsParent);
// The name's length in bytes (0 for reference 0), -1 on failure. The buffer
// holds CATALOG_MAX_NAME_BYTES + 2 bytes.
int CATALOG_S_ReadName(CatalogInfo* psCatalog, CatalogNamespace* psNamespace, DWORD dwObjectID,
                       DWORD dwNameReference, BYTE* pbBuffer);
int CATALOG_S_ReadVersions(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psFile);
int CATALOG_S_GetObjectIDfromInode(CatalogInfo* psCatalog, QWORD qwInode, DWORD* pdwObjectID,
                                   DWORD* pdwParentObjectID, QWORD* pqwParentInode);
int CATALOG_S_FreeFileInfoEntry(FS_FILE_INFO_ENTRY_def* psFile, int flWithVersions, int flWithPartners,
                                int flWithShareData);
void CATALOG_S_ClearBranch(FS_FILE_INFO_ENTRY_def* psDir, int flWithVersions, int flWithShareData);

