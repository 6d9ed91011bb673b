// Versioned record updates of an existing catalog: a new object appended
// after the last sibling of its kind, a changed object given a new version at
// its object ID with its former record kept at a fresh ID behind it, an
// object taken over by another inode, a deleted object marked; the inode
// index's upkeep that goes with them; and the look-up list "INCREMENT.LST" of
// the objects one catalog job changed, in the sub-folder "JOB<n>" of the
// catalog folder (12-byte entries after the 64-byte header).
//
// The catalog is used by the one thread that holds it (CatalogInfo.h).
#pragma once

#include "platform/WinTypes.h"

struct CatalogInfo;
struct FS_FILE_INFO_ENTRY_def;
struct CATALOG_LOOKUP_ENTRY_def;
struct ISORG_FOREST_def;

// Constants
#define CATALOG_LOOKUP_FOLDER_FORMAT "%s%cJOB%d%c%s"
// The job's indexes of listed objects live in memory only; with levels 0 to
// 10 a look-up stays logarithmic for hundreds of thousands of objects.
#define CATALOG_LOOKUP_INDEX_MAX_LEVEL 10
#define CATALOG_LOOKUP_KIND_FILE 1
#define CATALOG_LOOKUP_KIND_DIRECTORY 2
#define CATALOG_NTFS_SECURITY_INODE 9

// Operations: records
// Appends newFD under parentFD after predecessorFD (the parent's last child
// of newFD's kind, or the parent itself); deletedBy non-zero copies an object
// of an earlier catalog (flags 0x800 and 0x8000, no inode entry); 1/0.
int CATALOG_S_AddObjectID(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psParent, FS_FILE_INFO_ENTRY_def* psPredecessor,
                          FS_FILE_INFO_ENTRY_def* psNew, DWORD dwCatalogJobID, DWORD dwDeletedBy);
// A new version of newFD's object from newFD, the former record moved to a
// fresh ID named as its older version; 1/0.
int CATALOG_S_UpdateObjectID(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psNew, DWORD dwCatalogJobID);
// Another inode took the name of catalogFD's object: the former object
// becomes a deleted older version of the same ID; 1/0.
int CATALOG_S_ReplaceObjectID(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psNewParent,
                              FS_FILE_INFO_ENTRY_def* psCatalogFD, FS_FILE_INFO_ENTRY_def* psNew,
                              DWORD dwCatalogJobID);
// Marks the object deleted (*pflMarked 1), or finds it deleted already (0); 1/0.
int CATALOG_S_DeleteObjectID(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psCatalogFD, DWORD dwCatalogJobID,
                             int* pflMarked);

// Operations: the inode index
int CATALOG_S_RemoveInode(CatalogInfo* psCatalog, QWORD qwInode);
// Inserts the delayed inode entries (the most recently delayed first); 1.
int CATALOG_S_DumpDelayed(CatalogInfo* psCatalog);
// Deletes the current object of the inode and gives its parent a new
// version; 1/0.
int CATALOG_S_DeleteByInodeUpdateParent(CatalogInfo* psCatalog, QWORD qwInode, ISORG_FOREST_def* psForest);

// Operations: the look-up list of the current catalog job
int CATALOG_CreateIncrementalLookUpList(CatalogInfo* psCatalog);
// Lists the object and its ancestors not listed yet; 1/0.
int CATALOG_AddToIncrementalLookUpList(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psFile, int iIgnored);
// 1 inserted, 2 listed already, 0 no memory.
int CATALOG_TryToAddToIndex(CatalogInfo* psCatalog, const CATALOG_LOOKUP_ENTRY_def* psEntry);
int CATALOG_CloseIncrementalLookUpList(CatalogInfo* psCatalog);
// No changes list is kept: these steps answer 1.
int CATALOG_CreateIncrementalChangesList(CatalogInfo* psCatalog);
int CATALOG_CloseIncrementalChangesList(CatalogInfo* psCatalog);
int CATALOG_CreateIncrementalChangesListForFull(CatalogInfo* psCatalog);
