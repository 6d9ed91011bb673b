// The NTFS reader: the per-volume record, the boot sector and the metadata
// files ($MFT, $MFTMirr, $Volume), the MFT's own bitmap, data runs and the MFT
// run list with its skip-list index, update-sequence fix-ups, the attribute
// table of one record and its attribute list, the data attributes of a file,
// and the reading of a file's bytes out of a snapshot.
//
// Every length, offset and count read from the volume is checked against the
// record or buffer it lies in before it is used; a malformed structure fails
// that record (or the volume) with a trace, never a read past a buffer.
//
// The reader takes no lock: a record is used by one thread at a time. Its
// operations are bound to the volume layer by type (NTFSInitialize registers
// them); nothing else calls the reader by name.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/FSTree.h"

struct FS_VOLUME_INFO_def;
struct CatalogInfo;

// Constants
#define NTFS_SECTOR_SIZE 512
#define NTFS_MFT_RECORD_SIZE 1024
#define NTFS_MFT_RECORD_SECTORS 2
#define NTFS_MAX_RECORDS 8000       // record table of one parsed record
#define NTFS_MAX_FA_ENTRIES 4000    // attribute table, one entry kept for the end mark
#define NTFS_FA_NOT_FOUND 4010      // the "not found" index of FindFileAttrInList
#define NTFS_RECORDS_PER_SCAN_CHUNK 8
#define NTFS_SCAN_CHUNK_HEAD 32
#define NTFS_MFT_BITMAP_CHUNK_BYTES 4096
#define NTFS_MFT_BITMAP_CHUNK_SECTORS 8
#define NTFS_SKIP_FANOUT 10
#define NTFS_NOT_FOUND_SECTOR 0xFFFFFFFFFFFFFFFFull
// The largest attribute list read: a list is far smaller on any real volume.
#define NTFS_MAX_ATTR_LIST_BYTES (256u * 1024u)

// Attribute types.
#define NTFS_FA_STANDARD_INFORMATION 0x10
#define NTFS_FA_ATTRIBUTE_LIST 0x20
#define NTFS_FA_FILE_NAME 0x30
#define NTFS_FA_VOLUME_NAME 0x60
#define NTFS_FA_VOLUME_INFORMATION 0x70
#define NTFS_FA_DATA 0x80
#define NTFS_FA_BITMAP 0xB0
#define NTFS_FA_END 0xFFFFFFFFu

// Records
// One run of the MFT: which records begin in it and how its sectors line up
// with the two-sector records (half state 0 to 3, see CalcMFTStartSector).
struct MFT_SECTORS_BLOCK_def {
  MFT_SECTORS_BLOCK_def* psNext;
  DWORD dwStartSector;
  DWORD dwSectors;
  QWORD qwLastRecord;  // last record that begins in this run or an earlier one
  BYTE bHalfState;
};

// One entry of a skip-list level: its down reference is the entry of the
// level below with the same key, or, on the bottom level, the run itself.
struct MFT_SECTORS_SKIP_ENTRY_def {
  MFT_SECTORS_SKIP_ENTRY_def* psNext;
  void* pvDown;
  QWORD qwKey;  // that run's last record
};

struct MFT_SECTORS_SKIP_LEVEL_def {
  MFT_SECTORS_SKIP_ENTRY_def* psFirst;
  MFT_SECTORS_SKIP_ENTRY_def* psLast;
  MFT_SECTORS_SKIP_LEVEL_def* psDown;  // null on the bottom level
  DWORD dwCount;
};

// One attribute of the record being parsed.
struct NTFS_FA_ENTRY_def {
  DWORD dwType;
  BYTE* pdwAttrAddress;  // the header inside a loaded record
  WORD wRecordSlot;      // index in the record table (0: the base record)
  DWORD dwOccurrence;    // 0 for the first of a run of one type, then 1, 2, ...
};

// One loaded MFT record of the record being parsed.
struct NTFS_RECORD_SLOT_def {
  BYTE* pbRecord;  // 1024 bytes, fixed up
  QWORD qwRecordNumber;
};

// Eight sectors of the MFT's in-use bitmap, one bit per record.
struct NTFS_MFT_BITMAP_CHUNK_def {
  NTFS_MFT_BITMAP_CHUNK_def* psNext;
  BYTE abBits[NTFS_MFT_BITMAP_CHUNK_BYTES];
};

// The head of a scan chunk that holds extension records (a chunk of the
// volume layer's scan buffers: eight records behind a 32-byte head).
struct NTFS_SCAN_CHUNK_def {
  NTFS_SCAN_CHUNK_def* psNext;
  DWORD dwRecords;
};

// One NTFS volume's record, hung on its FS_VOLUME_INFO_def.
struct NTFS_VOLUME_INFO_def {
  QWORD qwMFTStartSector;
  QWORD qwMFTMirrorStartSectorByBoot;
  QWORD qwMFTMirrorStartSectorByRecord;  // 0 until $MFTMirr's record was read
  QWORD qwMFTMirrorFirstRunSectors;
  BYTE abMFTRecord[NTFS_MFT_RECORD_SIZE];  // the record being parsed
  WORD wDefaultSectorsPerIndex;
  WORD wSectorsPerIndex;  // of the directory being parsed
  BYTE* psScanINDXBuffer;  // 16 KB or 64 KB by iScanBufferSectors; null between scans
  NTFS_SCAN_CHUNK_def* psScanChunkHead;
  NTFS_SCAN_CHUNK_def* psScanChunkTail;
  void* pvBitmapScanBuffer;
  // The MFT run list and its index.
  MFT_SECTORS_BLOCK_def* psMFTSectorsHead;
  MFT_SECTORS_BLOCK_def* psMFTSectorsTail;
  DWORD dwMFTSectorsCount;
  MFT_SECTORS_SKIP_LEVEL_def* psMFTSkipListTop;
  int flMFTSectorsFailure;
  MFT_SECTORS_BLOCK_def* psMFTSectorsAppend;
  FS_FILE_INFO_ENTRY_def* psLastSubDirAdded;
  FS_FILE_INFO_ENTRY_def* psLastFileAdded;
  NTFS_RECORD_SLOT_def asRecords[NTFS_MAX_RECORDS];
  int iRecords;
  NTFS_FA_ENTRY_def sFAsList[NTFS_MAX_FA_ENTRIES];
  int iFAsCount;
  int iScanBufferSectors;  // 32 or 128; 0 right after the boot sector is read
  FS_FILE_INFO_ENTRY_def* psBitmapFile;
  int iNonINDXRecords;
  QWORD qwScanStartTime;
  QWORD qwLocateMilliseconds;
  DWORD dwLastAttrType;
  DWORD adwSecurityIdRange[2];
  int iSecurityFile;
  void* pvMountTable;
  NTFS_MFT_BITMAP_CHUNK_def* psMFTBitMap;
  QWORD qwMFTBitMapBytes;
};

// Operations: start-up and the volume record
// Creates the reader's pools and registers its operations for the NTFS and
// NTFS-repository types, and the NTFS dirty-state reader of the platform; 1.
int NTFSInitialize(void);
int NTFSBoot(FS_VOLUME_INFO_def* psVolume);
int NTFSInitVolumeInfo(FS_VOLUME_INFO_def* psVolume);
int NTFSFreePartitionInfo(FS_VOLUME_INFO_def* psVolume);
int CopyNTFSVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource);
int NTFSAllocateResourcesForScan(FS_VOLUME_INFO_def* psVolume);
int NTFSFreeAllocatedResourcesForScan(FS_VOLUME_INFO_def* psVolume);
int AllocateMFTSectorsList(void);
int AllocateMFTSectorsSkipList(void);

// Operations: metadata files
int GetMetaFilesInfo(FS_VOLUME_INFO_def* psVolume);
int ReadMFTMetaFile(FS_VOLUME_INFO_def* psVolume, QWORD qwSector);
int ReadMFTMirrorMetaFile(FS_VOLUME_INFO_def* psVolume);
int ReadVolumeFile(FS_VOLUME_INFO_def* psVolume);
int CreateMFTBitMap(FS_VOLUME_INFO_def* psVolume);
int ReadMFTBitMap(FS_VOLUME_INFO_def* psVolume, QWORD qwSector);
int FreeMFTBitMap(FS_VOLUME_INFO_def* psVolume);
// Returns the scan chunks of the record just parsed; 1, 0 when a return failed.
int NTFSFreeScanChunks(NTFS_VOLUME_INFO_def* psNTFS);

// Operations: data runs and the MFT run list
// Decodes a run list into an ordinary sectors list (psMFTOwner null) or into
// the MFT run list of psMFTOwner. 1, or 0 on a run it cannot take (a sparse
// run, widths above 8 bytes, a run past the bytes given or beyond sector
// 0xFFFFFFFF); runs decoded before stay.
int BuildSectorsList(const BYTE* pbRunList, DWORD dwLength, int iSectorsPerCluster, FS_SECTORS_LIST_def* psList,
                     FS_SECTORS_BLOCK_def** ppsAppend, NTFS_VOLUME_INFO_def* psMFTOwner, DWORD flSwap);
void InsertEntryToMFTSectorsList(QWORD qwStartSector, QWORD qwSectors, NTFS_VOLUME_INFO_def* psNTFS);
void FreeSkipListAndMFTSectorList(NTFS_VOLUME_INFO_def* psNTFS);
// The first sector of an MFT record, with the second in *pqwSecond when the
// record straddles two runs (else 0); all ones when it is not in the list.
QWORD CalcMFTStartSector(NTFS_VOLUME_INFO_def* psNTFS, QWORD qwRecord, QWORD* pqwSecond);
// Reads one MFT record (located, read, fixed up) into a 1024-byte buffer; 1/0.
int NTFSReadMFTRecord(FS_VOLUME_INFO_def* psVolume, QWORD qwRecord, BYTE* pbRecord);

// Operations: records and attributes
int ExchFILESequenceNo(BYTE* pbRecord, DWORD dwSectors, DWORD flSwap);
int ExchINDXSequenceNo(BYTE* pbRecord, DWORD dwSectors, DWORD flSwap);
// The first attribute of that type in a 1024-byte record, the end marker when
// there is none, or null when the record's chain is broken.
BYTE* FindFileAttr(BYTE* pbRecord, DWORD dwType, DWORD flSwap);
BYTE* FindFileAttrByAttrTypeAndId(BYTE* pbRecord, DWORD dwType, WORD wId, DWORD flSwap);
int FileNameCompare(const char* pszA, const char* pszB, int iCount);
int IsLegalAttributeType(DWORD dwType);

// Operations: the attribute table
int BuildFileAttrList(FS_VOLUME_INFO_def* psVolume);
int BuildMFTFileAttrList(FS_VOLUME_INFO_def* psVolume);
int FindFileAttrInList(FS_VOLUME_INFO_def* psVolume, DWORD dwType, int* piIndex);
void SortFileAttributes(FS_VOLUME_INFO_def* psVolume);
void FADataHandler(BYTE* pbAttr, QWORD qwRecord, FS_FILE_INFO_ENTRY_def* psFile, int iOrdinal, DWORD flSwap,
                   FS_SECTORS_BLOCK_def** ppsAppend, int iSectorsPerCluster, int flBuildSectors);
FS_FILE_INFO_ENTRY_def* AttachStreamFD(FS_FILE_INFO_ENTRY_def* psFile, const BYTE* pbName, int iNameLength);

// Operations: the used-block map
struct FSI_MEGABLOCK_LUT;
// Builds the $Bitmap descriptor of the volume record (its data must reach
// every cluster of the volume); 1/0.
int ReadBitMapFile(FS_VOLUME_INFO_def* psVolume);
// Marks the 16 KB blocks of one megablock that hold clusters in use, read
// from $Bitmap through the copy-on-write synchroniser (in the volume's last
// megablock also the block of the backup boot sector); the number of entries
// newly marked, or all ones on failure.
QWORD NTFSCreateMegaBlockLut(FS_VOLUME_INFO_def* psVolume, FSI_MEGABLOCK_LUT* psLut, QWORD qwBlockSize,
                             QWORD qwBlocks, QWORD qwMegaBlockStart, DWORD dwJobID);

// Operations: file reads
// Reads bytes of a catalogued file from a job's snapshot; the bytes placed.
DWORD NTFSReadFile(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength);
// The same on a volume the caller holds.
DWORD NTFS_S_ReadFileOnVolume(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer,
                              QWORD qwOffset, DWORD dwLength);
// Parses a file's MFT record on a volume into its descriptor: times, size,
// attributes, security id, parent and (for a directory) its children; for a
// file the flags and sectors list of its data (of the stream, for a stream
// descriptor), the data attribute in *ppbDataAttr (inside the volume's record
// or its scan chunks, valid until the next parse). Strict mode (the catalog
// scan) checks the record against the tree; the catalog, when given, takes
// the error mark and the record events. The result: 0 parsed, 1 not in use,
// 2 unreadable or inconsistent, 6 compressed, 7 incomplete, 10 encrypted,
// 11 an extension record.
int ReadParseMFT(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psFile, int flBuildSectors, int flStrict,
                 BYTE** ppbDataAttr, CatalogInfo* psCatalog = nullptr);

// Operations: the file system's dirty flag
// From the $VOLUME_INFORMATION of $Volume read through a reader callback
// (byte offset on the volume); 1 with *pflDirty, 0 when it cannot be told.
int NTFS_S_GetDirtyState(int (*pfnRead)(void* pvContext, QWORD qwOffset, void* pBuffer, DWORD dwLength),
                         void* pvContext, DWORD* pflDirty);

// Field readers of an NTFS structure, byte-swapped on a swapped volume.
inline WORD NtfsGet16(const BYTE* p, DWORD flSwap) {
  return flSwap ? static_cast<WORD>(p[0] << 8 | p[1]) : static_cast<WORD>(p[0] | p[1] << 8);
}
inline DWORD NtfsGet32(const BYTE* p, DWORD flSwap) {
  DWORD v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<DWORD>(p[flSwap ? 3 - i : i]) << (8 * i);
  return v;
}
inline QWORD NtfsGet64(const BYTE* p, DWORD flSwap) {
  QWORD v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<QWORD>(p[flSwap ? 7 - i : i]) << (8 * i);
  return v;
}
