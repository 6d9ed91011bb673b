// Views of a catalog's versions, and the persistent copies of browse nodes.
//
// Below a volume's node of a logical view a catalog is shown through four
// views of its versions: "all_snapshots" (the volume in each snapshot, one
// folder per version named by the snapshot's date), "differences" (what
// changed in each), "current_image" (the newest version) and "file_history"
// (every object, a file with one entry per version). Paths are in the
// catalog's form (UTF-16 for a Unicode catalog, 8-bit otherwise) and begin
// with "\" and a view name.
//
// Every operation runs while the caller holds the catalog's cache-entry lock
// (CatCache.h); a second catalog (the former full catalog, the base catalog
// of the change test) is got and locked through the cache while the first is
// held and given back before the operation ends.
//
// A persistent copy (SHARE_S_*) is a private copy of a node of a catalog tree
// or of a logical view, linked both ways with it (at most ten copies a
// node): when the node is freed its copies are cut from it, and a cut copy
// finds a new node by its opened path on its next use. The copies take no
// lock of their own: a copy is made and reconnected under the lock of its
// node's tree, and is used by one caller at a time.
#pragma once

#include "platform/WinTypes.h"

struct CatalogInfo;
struct CAT_CACHE_ENTRY_def;
struct FS_FILE_INFO_ENTRY_def;

// Constants
// View kinds of descriptors.
#define CATALOG_VIEW_UNKNOWN 0
#define CATALOG_VIEW_ALL_SNAPSHOTS 1
#define CATALOG_VIEW_DIFFERENCES 2
#define CATALOG_VIEW_FILE_HISTORY 3
#define CATALOG_VIEW_CURRENT_IMAGE 4
#define CATALOG_VIEW_FOLDER 5       // folders made for the views
#define CATALOG_VIEW_FOLDER_DIFF 6  // such a folder seen through the differences view

// Descriptor kinds of the folders and entries made for the views.
#define CATALOG_KIND_VERSION_ROOT 4
#define CATALOG_KIND_VERSION_FOLDER 5
#define CATALOG_KIND_HISTORY_NEWEST 6
#define CATALOG_KIND_HISTORY_OLDER 7
#define CATALOG_KIND_ROOT_OF_VIEWS 8
#define CATALOG_KIND_VIEW_FOLDER 9

// Flags.
#define CATALOG_FLAG_VERSION_NODE 0x4000

// Version kinds of version folders.
#define CATALOG_VERSION_CHANGED 1
#define CATALOG_VERSION_UNCHANGED 4

#define CATALOG_DATE_TEXT_SIZE 32
#define CATALOG_VIEW_SKIP_LEVELS 5

// Globals
extern const char* const szCatalogViewAscii[5];
extern const char16_t* const szCatalogViewUnicode[5];

// Operations: opening and listing
// Opens a path inside a catalog; "\" alone or an empty path gives the root of
// views. *pflHistory is 1 for the history view; the other two outputs are set
// by the history opening (may be null).
FS_FILE_INFO_ENTRY_def* CATALOG_S_OpenObject(CAT_CACHE_ENTRY_def* psEntry, const BYTE* pbPath, int* pflHistory,
                                             int* pflVersionFound, DWORD* pdwVersionTime);
// The next child of a directory as its view shows it, or null; the path type
// (1-4) hides the differences and all_snapshots view folders from 1 and 3.
FS_FILE_INFO_ENTRY_def* CATALOG_S_GetNextInDir(FS_FILE_INFO_ENTRY_def* psDirectory, int iPathType);
// The "$Secure" object of the volume in a version, or null.
FS_FILE_INFO_ENTRY_def* CATALOG_S_OpenSecurityFile(CAT_CACHE_ENTRY_def* psEntry, DWORD dwVersion);
// 1 with *pflUpdated set when the object changed within [from, to] (snapshot
// start times); 0 when a time could not be read.
int CATALOG_S_WasFileUpdatedInInterval(FS_FILE_INFO_ENTRY_def* psObject, DWORD dwFrom, DWORD dwTo, DWORD* pflUpdated);

// Inner operations (tests and file-level access)
// The view kind of a path's first component, and where its rest begins (null
// when the name ends the path). pbPath in the catalog's form.
int CATALOG_GetViewType(const CatalogInfo* psCatalog, const BYTE* pbPath, const BYTE** ppbRest);
FS_FILE_INFO_ENTRY_def* CATALOG_CreateRootViews(CAT_CACHE_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* CATALOG_CreateVersionRoot(CAT_CACHE_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* CATALOG_UpdateVersionRoot(CAT_CACHE_ENTRY_def* psEntry);
// The date text of a version into a buffer of CATALOG_DATE_TEXT_SIZE; 1/0.
int CATALOG_GetVersionName(CatalogInfo* psCatalog, DWORD dwVersion, char* pszName);
DWORD CATALOG_GetLastVersion(CatalogInfo* psCatalog);
// The version a date text names (with its snapshot job and time), 0 for none.
DWORD CATALOG_GetJobIDByVersion(CatalogInfo* psCatalog, const char* pszDate, DWORD* pdwSnapshotJob, DWORD* pdwTime);
FS_FILE_INFO_ENTRY_def* CATALOG_OpenInCurrentView(CAT_CACHE_ENTRY_def* psEntry, const BYTE* pbRest, DWORD* pdwVersion,
                                                  int iViewKind, int* pflDateOnly);
FS_FILE_INFO_ENTRY_def* CATALOG_OpenInForTapeView(CAT_CACHE_ENTRY_def* psEntry, const BYTE* pbRest);
FS_FILE_INFO_ENTRY_def* CATALOG_OpenInDifferedView(CAT_CACHE_ENTRY_def* psEntry, const BYTE* pbRest);
FS_FILE_INFO_ENTRY_def* CATALOG_OpenInHistoryView(CAT_CACHE_ENTRY_def* psEntry, const BYTE* pbRest,
                                                  int* pflVersionFound, DWORD* pdwVersionTime);
FS_FILE_INFO_ENTRY_def* CATALOG_OpenByJobID(CatalogInfo* psCatalog, const BYTE* pbPath, DWORD dwVersion, DWORD dwTime,
                                            int flDifferences, int* pflDeletedName);
// The version of an object valid at a version (deleted in it only with
// flShowDeleted, then marked), or null.
FS_FILE_INFO_ENTRY_def* CATALOG_ReadFileVersion(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psObject,
                                                DWORD dwVersion, int flShowDeleted);
// 1 when the object changed in the version (the root of a version with
// flDateOnly), else 0.
int CATALOG_CheckIfIsDiffered(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psObject, DWORD dwVersion,
                              int flDateOnly);
DWORD CATALOG_GetBaseJobForJobID(CatalogInfo* psCatalog, DWORD dwVersion);
int CATALOG_CreateChangedIndexFromList(CatalogInfo* psCatalog, DWORD dwVersion);
int CATALOG_CreateFileHistoryView(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psFile);
FS_FILE_INFO_ENTRY_def* CATALOG_GetNextInDirInCurrentView(FS_FILE_INFO_ENTRY_def* psDirectory, int iMode);
FS_FILE_INFO_ENTRY_def* CATALOG_GetNextInDirInDifferedView(FS_FILE_INFO_ENTRY_def* psDirectory);
FS_FILE_INFO_ENTRY_def* CATALOG_GetNextInDirInHistoryView(FS_FILE_INFO_ENTRY_def* psDirectory);
// Frees the history entries made below a file node.
void CATALOG_FreeFileHistoryView(FS_FILE_INFO_ENTRY_def* psFile);

// Operations: persistent copies
// A copy of the node linked to it, or null (no descriptor, ten copies already).
FS_FILE_INFO_ENTRY_def* SHARE_S_CreatePersistentFD(FS_FILE_INFO_ENTRY_def* psNode);
// The copy when it is linked to a node (again), else null.
FS_FILE_INFO_ENTRY_def* SHARE_S_ReconnectPersistentFD(FS_FILE_INFO_ENTRY_def* psCopy);
// Cuts the copy's link before the copy is freed; 1.
int SHARE_S_FreePersistentFD(FS_FILE_INFO_ENTRY_def* psCopy);
// Cuts the links of all copies of a node before the node is freed; 1.
int SHARE_S_FreeFD(FS_FILE_INFO_ENTRY_def* psNode);
// The path opening a reconnection goes through (file-level access
// registers it): the node the opened path leads to, or null.
typedef FS_FILE_INFO_ENTRY_def* (*SHARE_REOPEN_HOOK_def)(const BYTE* pbOpenedPath, DWORD dwPathType, DWORD flUnicode);
void SHARE_S_SetReopenHook(SHARE_REOPEN_HOOK_def pfnReopen);
// Frees a copy's directory data when its path no longer opens (file-level
// access registers it); null: nothing to free.
typedef void (*SHARE_FREE_DIRECTORY_DATA_HOOK_def)(FS_FILE_INFO_ENTRY_def* psCopy);
void SHARE_S_SetFreeDirectoryDataHook(SHARE_FREE_DIRECTORY_DATA_HOOK_def pfnFree);
