// Sectors lists and the in-memory file tree that the file-system readers
// build: a sectors list says where a file's data lies on its volume (extents
// of 32-bit logical start and length, two a node, in the order appended), a
// file descriptor is one node of a volume's tree (directories, files and
// stream entries).
//
// Trees take no lock: a tree belongs to the thread that scans or reads its
// volume. The pools are safe for concurrent use, and the count of live
// descriptors is atomic, since several scan threads take descriptors at once.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <cstdint>

struct FS_VOLUME_INFO_def;
struct DATA_LIST_CHUNK_def;
struct CAT_CACHE_ENTRY_def;

// Constants
#define FS_MAX_LIVE_FILE_DESCRIPTORS 0x100000u
#define FS_FILE_NAME_SIZE 620
#define FS_MAX_NAME_IN_PATH 519
#define FS_FD_RESIDENT_DATA 0x40
#define FS_FD_DIRECTORY 0x80
#define FS_FD_NOT_POOLED 0x100
#define FS_FD_STREAMS 0x400
// Copies of one node that may be linked to it at a time.
#define FS_FD_BACK_LINKS 10
// The listing cursor after the last child.
#define FS_FD_CURSOR_END (reinterpret_cast<FS_FILE_INFO_ENTRY_def*>(~static_cast<uintptr_t>(0)))

// Records
#pragma pack(push, 1)
struct FS_SECTORS_BLOCK_def {
  FS_SECTORS_BLOCK_def* psNext;
  BYTE bCount;  // extents used, 0 to 2
  struct {
    DWORD dwStart;   // logical sector
    DWORD dwLength;  // sectors
  } asExtents[2];
};
#pragma pack(pop)

// The head of a sectors list.
struct FS_SECTORS_LIST_def {
  FS_SECTORS_BLOCK_def* psFirst;
};

struct FS_FILE_INFO_ENTRY_def {
  FS_FILE_INFO_ENTRY_def* psNextDir;
  FS_FILE_INFO_ENTRY_def* psSubDir;  // with FS_FD_STREAMS: the first stream entry
  FS_FILE_INFO_ENTRY_def* psParent;
  FS_FILE_INFO_ENTRY_def* psNextFile;
  DWORD dwCRC;
  QWORD qwFileRefIndex;
  WORD wFileRefSeq;
  FS_SECTORS_LIST_def sSectorsList;
  QWORD qwFileRealSize;
  INT sdwLastModified;
  INT sdwLastChanged;  // change time; on an NTFS stream entry its attribute id
  WORD wFlags;
  FS_VOLUME_INFO_def* psVolume;
  BYTE abName[FS_FILE_NAME_SIZE];
  DATA_LIST_CHUNK_def* psSecurityDescriptor;
  // What the readers fill beside the above (NTFS: from the record's standard
  // information and file name): times as seconds since 1970.
  QWORD qwParentRefIndex;  // the parent's record number
  DWORD dwSecurityId;
  INT sdwCreated;
  INT sdwMFTChanged;
  INT sdwLastAccessed;
  WORD wAttributes;  // 0x01 read-only, 0x02 hidden, 0x04 system, 0x20 archive
  // The catalog entry this descriptor was read from: the catalog's own job,
  // the job whose snapshot holds the file, and the entry's state.
  DWORD dwCatalogJobID;
  DWORD dwEntryJobID;
  DWORD dwCatalogState;
  // Catalog fields: the object's kind (1 directory, 2 file), its object ID and
  // those of its links (-1 none), the version fields of its record, the own
  // job of the catalog it was read from, and the working fields of the
  // catalogs' merge and comparison.
  DWORD dwCatalogKind;
  DWORD dwObjectID;
  DWORD dwParentObjectID;
  DWORD dwNextDirObjectID;
  DWORD dwSubDirObjectID;
  DWORD dwNextFileObjectID;
  DWORD dwOlderVersionObjectID;
  DWORD dwDeletedBy;
  DWORD dwCatalogOwnJobID;
  FS_FILE_INFO_ENTRY_def* psNewestVersion;  // the descriptor of the object's newest version
  FS_FILE_INFO_ENTRY_def* psOlderVersion;   // its older version, once versions were read
  FS_FILE_INFO_ENTRY_def* psPartner;
  FS_FILE_INFO_ENTRY_def* psReplacement;
  FS_FILE_INFO_ENTRY_def* psNewCounterpart;
  FS_FILE_INFO_ENTRY_def* psAddedChildren;
  DWORD dwChangeStatus;
  DWORD flDone;
  DWORD flChildrenRead;
  // Filled from its own record by a re-read of the snapshot, not only from
  // its parent's index entry (which gives no times, size or parent).
  DWORD flParsedWhole;
  DWORD dwChildCount;
  DWORD dwOrdinal;
  // View and file-level fields: what the browse views (folders made for a
  // catalog's versions and the logical trees) and file-level access keep on
  // a descriptor. The security data of a view's file is psSecurityDescriptor.
  void* pvVolumeMapping;                  // the snapshot volume a file's data is read through
  DWORD dwOwningCatalog;                  // the catalog a descriptor of a view belongs to
  CAT_CACHE_ENTRY_def* psCacheEntry;      // the catalog's cache entry
  DWORD dwCacheEntryJob;                  // that entry's job, to find out that it went
  FS_FILE_INFO_ENTRY_def* psUnderlying;   // a persistent copy's node, 0 when it has gone
  FS_FILE_INFO_ENTRY_def* apsBackLinks[FS_FD_BACK_LINKS];  // a node's persistent copies
  FS_FILE_INFO_ENTRY_def* psListingCursor;  // the child last given, 0 before the first, FS_FD_CURSOR_END after
  DWORD dwLogicalCatalogJob;              // logical job folders and volume nodes: the catalog job
  QWORD qwReadPosition;                   // a file handed to the CIFS file layer: its read position
  DWORD dwVersion;                        // the catalog version shown
  DWORD dwVersionSnapshotJob;             // that version's snapshot job
  DWORD dwPathType;                       // 1-4; on view folders the path types that see them
  DWORD dwViewKind;                       // CATALOG_VIEW_*
  DWORD dwEntryIndex;                     // a logical child's index in its parent's listing
  DWORD dwNextIndex;                      // the next index a logical folder gives
  void* pvDirectoryData;                  // file-level access's directory data
  BYTE* pbOpenedPath;                     // the path a copy was opened by (a 520-byte chunk); a share's folder
  DWORD flUnicode;                        // names and paths of the copy are UTF-16
  DWORD flCaseSensitive;                  // names below are compared with regard to case
  DWORD flDeletedMark;                    // shown as deleted in its version
  DWORD flPersistent;                     // a persistent copy
  DWORD flFullVersion;                    // a version folder of a full catalog
  DWORD dwVersionKind;                    // 1 the version has a change list, 4 not
  DWORD dwVolumeID;                       // the volume signature of a logical node
  DWORD flShare;                          // a logical node that stands for a network share
  FS_FILE_INFO_ENTRY_def* psLastVersionFound;  // the last version search: the version found
  FS_FILE_INFO_ENTRY_def* psLastVersionAbove;  // and the newer version above it
};

// Globals
extern std::atomic<DWORD> dwAllocatedFDNumber;

// Operations: sectors lists
int AllocateFreeSectrosList(void);
FS_SECTORS_BLOCK_def* GetFreeSectorsBlock(void);
// Appends one extent; *ppsLast is the caller's last node, kept between calls.
// A start above 32 bits is refused (logged); a length of 2^32 sectors or more
// is stored as consecutive extents of at most 0xFFFFFFFF sectors.
void InsertEntryToSectorsList(QWORD qwStart, QWORD qwLength, FS_SECTORS_LIST_def* psList,
                              FS_SECTORS_BLOCK_def** ppsLast);
void CopySectorsBlock(const FS_SECTORS_LIST_def* psSource, FS_SECTORS_LIST_def* psTarget);
void FreeSectorsBlock(FS_SECTORS_LIST_def* psList);
QWORD GetTotalSectorsInList(const FS_SECTORS_LIST_def* psList);
DWORD GetMaxSectorsInList(const FS_SECTORS_LIST_def* psList);
// The index (0 or 1) of the extent inside which the offset lies, with the node
// and the offset inside that extent written back; -1 at or beyond the end.
int FindStartEntryInSectorList(FS_SECTORS_BLOCK_def** ppsNode, QWORD* pqwOffset);

// Operations: file descriptors
int AllocateFreeFileInfoBlock(void);
// A zero-filled descriptor (dwCRC -1, empty sectors list), or null at the live
// limit or when the pool is empty.
FS_FILE_INFO_ENTRY_def* GetFreeFileInfoEntry(void);
int FreeFileInfoEntry(FS_FILE_INFO_ENTRY_def* psEntry);
void ReturnFileInfoEntryToMemPool(FS_FILE_INFO_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* CopyFDIntoNewFD(const FS_FILE_INFO_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* AddTailNextDir(FS_FILE_INFO_ENTRY_def* psStart, FS_FILE_INFO_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* AddTailSubDir(FS_FILE_INFO_ENTRY_def* psStart, FS_FILE_INFO_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* AddTailNextFile(FS_FILE_INFO_ENTRY_def* psStart, FS_FILE_INFO_ENTRY_def* psEntry);
FS_FILE_INFO_ENTRY_def* GotoNextEntry(FS_FILE_INFO_ENTRY_def* psRoot, FS_FILE_INFO_ENTRY_def* psCurrent,
                                      int flSkipStreams);
// The path the entry's ancestors spell (names put in front of each other as
// they stand) into a buffer of dwSize bytes: 0; 1 when a name of 519 bytes or
// more was met (the path is still built); -1 when the path does not fit (the
// buffer is left empty: a path is never cut mid-name). An entry that is its
// own parent ends the walk (logged) with 0.
int BuildFileNameBottomUp(const FS_FILE_INFO_ENTRY_def* psEntry, char* pszBuffer, DWORD dwSize);
FS_FILE_INFO_ENTRY_def* FindFileInDirectory(FS_FILE_INFO_ENTRY_def* psDirectory, const char* pszName);
FS_FILE_INFO_ENTRY_def* RemoveBranch(FS_FILE_INFO_ENTRY_def* psEntry);
int RemoveBranchByName(const char* pszPath);
QWORD GetFileLength(const FS_FILE_INFO_ENTRY_def* psEntry);
