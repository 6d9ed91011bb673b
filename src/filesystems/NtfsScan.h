// The NTFS catalog scan: directory indexes (the index root and the in-use
// index records of the allocation), the record parse that fills a file
// descriptor, and the depth-first walk of a snapshot's tree from the root
// that hands every directory to the catalog.
//
// Every offset and length of an index root, index record and index entry is
// checked against its buffer; an entry of length 0 or running past the bytes
// left ends the walk of its node.
#pragma once

#include "filesystems/Ntfs.h"

struct CatalogInfo;
struct NTFS_ATTR_VIEW_def;

// Constants
#define NTFS_FA_SECURITY_DESCRIPTOR 0x50
#define NTFS_FA_INDEX_ROOT 0x90
#define NTFS_FA_INDEX_ALLOCATION 0xA0
#define NTFS_ROOT_RECORD 5
#define NTFS_SECURE_RECORD 9
#define NTFS_FD_REPARSE 0x04
#define NTFS_FD_FILE 0x08
#define NTFS_FILE_ATTRIBUTE_COMPRESSED 0x800
#define NTFS_FILE_ATTRIBUTE_ENCRYPTED 0x4000
#define NTFS_FILE_ATTRIBUTE_DIRECTORY 0x10000000
#define NTFS_FILE_ATTRIBUTE_REPARSE 0x400
// Job events of the catalog scan.
#define NTFS_EVENT_SCAN_RECORDS 7019
#define NTFS_EVENT_SCAN_RESOURCES 7020

// Results of ReadParseMFT.
#define NTFS_PARSE_OK 0
#define NTFS_PARSE_NOT_IN_USE 1
#define NTFS_PARSE_BAD_RECORD 2
#define NTFS_PARSE_COMPRESSED 6
#define NTFS_PARSE_INCOMPLETE 7
#define NTFS_PARSE_ENCRYPTED 10
#define NTFS_PARSE_EXTENSION 11

// Records
// The bit cursor over an index's in-use bitmap: one bit per index record.
struct NTFS_INDEX_BITMAP_def {
  const BYTE* pbData;
  int iNext;
  int iCount;
  int flValid;
  DWORD flSwap;
};

// Where the entries of the index nodes go: child descriptors of a directory,
// or (security mode) entries of the security look-up file.
struct NTFS_INDEX_SINK_def {
  FS_VOLUME_INFO_def* psVolume;
  FS_FILE_INFO_ENTRY_def* psDirectory;
  int flSecurity;
  // Security mode: receives the entries of one node; 1 go on, 0 stop.
  int (*pfnEntries)(void* pvContext, const BYTE* pbEntries, DWORD dwBytes, DWORD flSwap);
  void* pvContext;
  DWORD dwLocator;           // given to the children: the node's locator word
  DWORD dwIndexRecordsRead;  // index records read (tests, benchmarks)
};

// Operations: directory indexes
// The children of a directory from the record's attribute table (the index
// named $I30): 0, 2 (a read, an allocation or an index record failed) or 7
// (the index root, or an announced allocation, is missing). Children are
// dropped on any result but 0.
int ParseMftDirectory(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psDirectory, int* piFAIndex,
                      int iAttempt);
// The entries of one node (from its first entry, dwBytes long) into the sink.
void ParseIndexEntries(NTFS_INDEX_SINK_def* psSink, const BYTE* pbFirst, DWORD dwBytes);
// One index record (dwSectors long, fixed up here) into the sink; 1, or 0
// without "INDX" or on a failed fix-up.
int ParseINDXRecord(BYTE* pbRecord, DWORD dwSectors, NTFS_INDEX_SINK_def* psSink);
// Every in-use index record of the allocation in the sectors list; 1/0.
int ParseINDXRecordS(NTFS_INDEX_SINK_def* psSink, const FS_SECTORS_LIST_def* psAllocation, DWORD dwSectorsPerIndex,
                     NTFS_INDEX_BITMAP_def* psBitmap);
// The bitmap cursor from a $BITMAP attribute (resident only; else invalid).
void NtfsIndexBitmapFrom(const NTFS_ATTR_VIEW_def* psView, DWORD flSwap, NTFS_INDEX_BITMAP_def* psBitmap);
// Whether an attribute's name is that text (exactly, in ASCII).
bool NtfsAttrNameIs(const NTFS_ATTR_VIEW_def& sView, const char* pszName, DWORD flSwap);
// Takes k bits (1 to 32): all ones when the cursor is invalid or runs out.
DWORD IsCurentBitMapIsValid(NTFS_INDEX_BITMAP_def* psBitmap, int iBits);

// Operations: records and the walk
// 6 when the attributes say compressed, else 10 when encrypted, else 0.
int CheckFilePermissions(DWORD dwAttributes);
// The next descriptor of the depth-first walk from psRoot, or null. A
// directory that the walk leaves after its children is put in
// *ppsFinished; *pflAscend asks the caller to call again from the result
// (flAscending 1 on such a call).
FS_FILE_INFO_ENTRY_def* NTFSGotoNextEntry(FS_FILE_INFO_ENTRY_def* psRoot, FS_FILE_INFO_ENTRY_def* psCurrent,
                                          int flAscending, FS_FILE_INFO_ENTRY_def** ppsFinished, int* pflAscend);
// Walks the volume's tree from that record, handing directories to the
// catalog; 1, or 0 when a callback stopped it or no root could be had.
int ScanMFT(QWORD qwRootRecord, FS_VOLUME_INFO_def* psVolume, int iUnused, CatalogInfo* psCatalog);
// The full scan of a job's snapshot volume for its catalog; 1 or 0.
int NTFSScanPath(void* pvUnused, DWORD dwJobID, CatalogInfo* psCatalog);
// Registers the texts of the scan's job events (once).
void NTFS_S_RegisterScanMessages(void);
// The peak number of live descriptors seen by the walks (benchmarks).
DWORD NTFS_S_PeakLiveDescriptors(void);
