// Reading a catalogued file's bytes out of a job's snapshot.
#include "filesystems/NtfsInternal.h"

#include "datamover/FSI.h"
#include "foundation/EventLog.h"

#include <cstring>

// Returns the number of bytes put in the buffer, where 0 also stands for failure. Resident data is
// copied out of the parsed attribute, and other data is read through the descriptor's sectors
// list.
DWORD NTFS_S_ReadFileOnVolume(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def* fd, BYTE* pbBuffer, QWORD qwOffset,
                              DWORD dwLength) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n || !fd || !pbBuffer) return 0;
  n->wSectorsPerIndex = n->wDefaultSectorsPerIndex;
  BYTE* data = nullptr;
  // A descriptor already filled for this volume is used without parsing again. One with no sectors
  // list is parsed on each call, and that is the only place where data gets its value.
  if (fd->psVolume != v || !fd->sSectorsList.psFirst) {
    if (ReadParseMFT(v, fd, 1, 0, &data) != 0) {
      EVENT_LOG_TRACE(12, NTFS, "NTFSReadFile: Sorry, ReadParseMFT fail can't read this file\n");
      NTFSFreeScanChunks(n);
      return 0;
    }
    if (fd->wFlags & FS_FD_DIRECTORY) {
      // A directory has no bytes to read: the children its parse gave go.
      RemoveBranch(fd);
      NTFSFreeScanChunks(n);
      return 0;
    }
  }
  DWORD result = 0;
  if (fd->wFlags & FS_FD_RESIDENT_DATA) {
    NTFS_ATTR_VIEW_def a;
    // The attribute is passed as its own record start, so the bounds are counted from the
    // attribute.
    if (!data || !NtfsAttrView(data, data, v->flBigEndian, &a) || a.bNonResident) {
      EVENT_LOG_TRACE(18, NTFS,
                      "NTFSReadFile: Error the file is not resident (even though the file decritor say it is)\n");
    } else {
      const BYTE* from = a.pbValue;
      DWORD available = a.dwValueLength;
      if (qwOffset == NTFS_SECTOR_SIZE) {
        // With 512-byte sectors, a 700-byte value read from the second sector has 188 bytes left,
        // and one of 512 bytes or fewer has none.
        available = available > NTFS_SECTOR_SIZE ? available - NTFS_SECTOR_SIZE : 0;
        from += NTFS_SECTOR_SIZE;
      }
      result = dwLength < available ? dwLength : available;
      memcpy(pbBuffer, from, result);
    }
    // The scan chunks are released only after the copy out of the parsed attribute is done.
    NTFSFreeScanChunks(n);
    return result;
  }
  NTFSFreeScanChunks(n);
  // This counts the sectors in the list, not the file's data size, so the limit below does not cut
  // a read at the end of the data.
  const QWORD total = GetTotalSectorsInList(&fd->sSectorsList) * NTFS_SECTOR_SIZE;
  // Testing the offset alone first catches a huge one whose sum with the length would wrap round
  // to a small number.
  if (qwOffset > total || qwOffset + dwLength > total) {
    PrintToTrace("NTFSReadFile: invalid offset total file size is %llu while required offset : size is %llu,%u.\n",
                 static_cast<unsigned long long>(total), static_cast<unsigned long long>(qwOffset), dwLength);
    EVENT_LOG_TRACE(18, NTFS,
                    "NTFSReadFile: invalid offset total file size is %llu while required offset : size is %llu,%u.\n",
                    static_cast<unsigned long long>(total), static_cast<unsigned long long>(qwOffset), dwLength);
    return 0;
  }
  // Only whole sectors are read: with 512-byte sectors a length of 1000 gives one sector, and a
  // length below 512 returns 0.
  QWORD left = dwLength / NTFS_SECTOR_SIZE;
  if (!left) return 0;
  FS_SECTORS_BLOCK_def* node = fd->sSectorsList.psFirst;
  QWORD inExtent = qwOffset / NTFS_SECTOR_SIZE;
  // Moves node to the block holding the offset and leaves in inExtent the distance into the
  // extent. With extents of 8 and 16 sectors, sector 10 is sector 2 of the second extent.
  int e = FindStartEntryInSectorList(&node, &inExtent);
  if (e < 0) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSReadFile: Offset not found.\n");
    return 0;
  }
  QWORD done = 0;
  for (; node && left; node = node->psNext, e = 0)
    for (; e < node->bCount && left; ++e) {
      QWORD take = node->asExtents[e].dwLength - inExtent;
      if (take > left) take = left;
      if (take && NtfsReadSectors(v, node->asExtents[e].dwStart + inExtent, take, pbBuffer + done * NTFS_SECTOR_SIZE) !=
                      0)
        return static_cast<DWORD>(done * NTFS_SECTOR_SIZE);
      done += take;
      left -= take;
      // Only the first extent is entered part-way, and later ones are read from their start.
      inExtent = 0;
    }
  return static_cast<DWORD>(done * NTFS_SECTOR_SIZE);
}

DWORD NTFSReadFile(DWORD dwJobID, FS_FILE_INFO_ENTRY_def* psFile, BYTE* pbBuffer, QWORD qwOffset, DWORD dwLength) {
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(dwJobID);
  if (!v) return 0;
  const DWORD result = NTFS_S_ReadFileOnVolume(v, psFile, pbBuffer, qwOffset, dwLength);
  // The mapping is released whatever the read returned, and a failed release is traced without
  // changing the result.
  if (!FSI_S_ReleaseCacheVolumeMapping(dwJobID)) {
    PrintToTrace("NTFSReadFile: Sorry, can't release volume mapping\n");
    PrintToTrace("Internal inconsistency at %s(%d)\n", "Server/FileSystem/NTFS/NTFSReadFile", __LINE__);
  }
  return result;
}
