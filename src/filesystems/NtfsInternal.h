// What the NTFS reader's files share among themselves: the pools, the checked
// views of an attribute inside a 1024-byte record, and small helpers.
#pragma once

#include "filesystems/Ntfs.h"
#include "foundation/MemPool.h"
#include "volumes/FS.h"

extern MEM_POOL_def msMFTSectorsFreeList;
extern MEM_POOL_def msScan16kBuffers;
extern MEM_POOL_def msScan64kBuffers;
extern MEM_POOL_def msNTFSVolumeInfo;
extern MEM_POOL_def msNTFSRange;
extern MEM_POOL_def msMountTableEntries;
extern MEM_POOL_def msMFTBitMapEntries;

inline NTFS_VOLUME_INFO_def* NtfsOf(const FS_VOLUME_INFO_def* psVolume) {
  return static_cast<NTFS_VOLUME_INFO_def*>(psVolume->pvFSVolumeInfo);
}

// The checked facts of one attribute header. NtfsAttrView fails (false) when
// any part of the header, its name, value or run list lies outside the
// attribute, or the attribute outside its record.
struct NTFS_ATTR_VIEW_def {
  DWORD dwType;
  DWORD dwLength;
  BYTE bNonResident;
  BYTE bNameLength;  // UTF-16 units
  const BYTE* pbName;
  WORD wId;
  // resident
  const BYTE* pbValue;
  DWORD dwValueLength;
  // non-resident
  QWORD qwFirstVCN;
  QWORD qwLastVCN;
  const BYTE* pbRuns;
  DWORD dwRunsLength;
  QWORD qwDataSize;
};
// pbAttr must lie inside the record that starts at pbRecord.
bool NtfsAttrView(const BYTE* pbRecord, const BYTE* pbAttr, DWORD flSwap, NTFS_ATTR_VIEW_def* psView);

// The name of a $FILE_NAME value compared, case-insensitively for ASCII, with
// a text; false also for a value too short for its name.
bool NtfsFileNameIs(const NTFS_ATTR_VIEW_def& sView, const char* pszName, DWORD flSwap);

// UTF-16 (of the volume's byte order) into zero-terminated UTF-8 within size.
void NtfsUtf16ToUtf8(const BYTE* pbText, DWORD dwUnits, DWORD flSwap, char* pszOut, size_t dwSize);

// Reads sectors of the volume (0 success, as FS_IO_S_ReadLogicalBlock).
DWORD NtfsReadSectors(FS_VOLUME_INFO_def* psVolume, QWORD qwSector, QWORD qwCount, void* pBuffer);
// Reads one MFT record at its located place(s); 1/0 (no fix-up).
int NtfsReadRecordAt(FS_VOLUME_INFO_def* psVolume, QWORD qwFirst, QWORD qwSecond, BYTE* pbRecord);
// Whether a record begins with "FILE".
inline bool NtfsIsFileRecord(const BYTE* pbRecord) {
  return pbRecord[0] == 'F' && pbRecord[1] == 'I' && pbRecord[2] == 'L' && pbRecord[3] == 'E';
}
// Puts a record in slot 0 of the record table and empties the table.
void NtfsSetBaseRecord(NTFS_VOLUME_INFO_def* psNTFS, BYTE* pbRecord, QWORD qwRecord);
// The attribute-table entry of that type after index (inclusive), its view,
// or false.
bool NtfsFirstOfType(FS_VOLUME_INFO_def* psVolume, DWORD dwType, int* piIndex, NTFS_ATTR_VIEW_def* psView);
// The record that holds an attribute-table entry.
inline const BYTE* NtfsRecordOfEntry(const NTFS_VOLUME_INFO_def* psNTFS, int iIndex) {
  return psNTFS->asRecords[psNTFS->sFAsList[iIndex].wRecordSlot].pbRecord;
}
// The size, resident flag and runs of one $DATA into a descriptor: a fresh
// one takes the size and starts its sectors list anew, a continuation only
// appends its runs. *ppsAppend (when given) receives the list's last node.
void NtfsTakeData(const NTFS_ATTR_VIEW_def& sView, FS_FILE_INFO_ENTRY_def* psTarget, bool flFresh,
                  int flBuildSectors, DWORD flSwap, int iSectorsPerCluster, FS_SECTORS_BLOCK_def** ppsAppend);
