// The NTFS volume record: pools, the boot sector, the metadata files $MFT,
// $MFTMirr and $Volume, the MFT's in-use bitmap, the scan resources, the copy
// and the release of the record, and the binding to the volume layer.
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsMountList.h"
#include "filesystems/NtfsMountTable.h"

#include "foundation/FileWrappers.h"
#include "platform/RawDisk.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>

// Turns a raw volume into the NTFS record that hangs on pvFSVolumeInfo, and takes that record
// apart again. NTFSInitialize creates the pools and registers the operations, so it has to run
// before a volume is booted. NTFSBoot checks the boot sector and derives the places of the MFT and
// its mirror; GetMetaFilesInfo builds the MFT's sector list and CreateMFTBitMap loads its in-use
// bitmap, both falling back to the mirror. The metadata readers share one record buffer and one
// attribute list, so a new load replaces what the previous one left there.
MEM_POOL_def msMFTSectorsFreeList;
MEM_POOL_def msScan16kBuffers;
MEM_POOL_def msScan64kBuffers;
MEM_POOL_def msNTFSVolumeInfo;
MEM_POOL_def msNTFSRange;
MEM_POOL_def msMountTableEntries;
MEM_POOL_def msMFTBitMapEntries;

namespace {

// An existing lock handle marks a pool that is already there, so a repeated initialization leaves
// the pool and its chunks alone.
void CreatePool(MEM_POOL_def* pool, DWORD size, DWORD initial, DWORD step, const char* name, int module) {
  if (pool->hLock) return;
  if (!MEM_S_CreateMEMPool(pool, size, initial, step, name)) {
    EVENT_LOG_TRACE(18, module, "NTFSInitialize: FATAL Error could not allocate %s.\n", name);
    FatalError();
  }
}

int BootOperation(FS_VOLUME_INFO_def* v) { return NTFSBoot(v); }
void FreeOperation(FS_VOLUME_INFO_def* v) { NTFSFreePartitionInfo(v); }

// The platform reads the volume; the reader tells the state.
int DirtyStateHook(int (*pfnRead)(void*, QWORD, void*, DWORD), void* ctx, DWORD* pflDirty) {
  return NTFS_S_GetDirtyState(pfnRead, ctx, pflDirty);
}

// The first mirror place by the GetMetaFilesInfo rule, or 0 when there is
// none to take (both unknown, or both known and different).
QWORD MirrorSector(const NTFS_VOLUME_INFO_def* n) {
  // For example, boot 16 with record 0 gives 16, while boot 16 with record 24 gives 0, and the
  // callers then fail instead of reading a doubtful place.
  const QWORD boot = n->qwMFTMirrorStartSectorByBoot, record = n->qwMFTMirrorStartSectorByRecord;
  if (!boot && !record) return 0;
  if (boot == record) return boot;
  if (!boot) return record;
  if (!record) return boot;
  return 0;
}

// Reads a metadata record at a fixed sector offset from the MFT's start into
// the record buffer: read, magic, fix-up. 0 ok, 1 read failed, 2 no magic,
// 3 fix-up failed.
int ReadMetaRecord(FS_VOLUME_INFO_def* v, QWORD sector, QWORD number) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (NtfsReadSectors(v, sector, NTFS_MFT_RECORD_SECTORS, n->abMFTRecord) != 0) return 1;
  if (!NtfsIsFileRecord(n->abMFTRecord)) return 2;
  // The fix-up has to precede any parsing of attributes: on disk NTFS replaces the last two bytes
  // of each sector of a record, and this step puts the real ones back.
  if (!ExchFILESequenceNo(n->abMFTRecord, NTFS_MFT_RECORD_SECTORS, v->flBigEndian)) return 3;
  NtfsSetBaseRecord(n, n->abMFTRecord, number);
  return 0;
}

void ReleaseChunks(NTFS_VOLUME_INFO_def* n, const char* who) {
  if (!NTFSFreeScanChunks(n)) EVENT_LOG_TRACE(14, NTFS, "%s: Free Chunk List to msScanBuffers FAILED.\n", who);
}

}  // namespace

// ---- pools and binding

int AllocateMFTSectorsList(void) {
  // A pool that already exists counts as success. Failure is returned, so the caller decides
  // whether it is fatal, unlike in CreatePool.
  if (msMFTSectorsFreeList.hLock) return 1;
  if (!MEM_S_CreateMEMPool(&msMFTSectorsFreeList, sizeof(MFT_SECTORS_BLOCK_def), 20, 20, "msMFTSectorsFreeList")) {
    EVENT_LOG_TRACE(18, NTFS, "AllocateMFTSectorsList: FATAL Error could not allocate MFT Sectors List.\n");
    return 0;
  }
  return 1;
}

int NTFSInitialize(void) {
  if (!AllocateMFTSectorsList()) FatalError();
  // The chunk sizes match the iScanBufferSectors values set by NTFSBoot: 32 sectors of 512 bytes
  // are 16384 bytes, and 128 sectors are 65536.
  CreatePool(&msScan16kBuffers, 16384, 1, 1, "msScan16kBuffers", NTFS);
  CreatePool(&msScan64kBuffers, 65536, 1, 1, "msScan64kBuffers", NTFS);
  CreatePool(&msNTFSVolumeInfo, sizeof(NTFS_VOLUME_INFO_def), 20, 10, "msNTFSVolumeInfo", NTFS);
  CreatePool(&msNTFSRange, 24, 100, 100, "msNTFSRange", FS);
  CreatePool(&msMountTableEntries, sizeof(NTFS_MOUNT_TABLE_ENTRY_def), 2, 2, "msMountTableEntries", FS);
  CreatePool(&msMFTBitMapEntries, sizeof(NTFS_MFT_BITMAP_CHUNK_def), 1, 1, "msMFTBitMapEntries", FS);
  FS_TYPE_OPERATIONS_def ops{};
  // A refresh runs the boot step alone, which drops the mount table of an existing record; the
  // mount list is built through pfnInitialize.
  ops.pfnGetPartitionInfo = BootOperation;
  ops.pfnRefresh = BootOperation;
  ops.pfnInitialize = NTFSInitVolumeInfo;
  ops.pfnCreateMegaBlockLut = NTFSCreateMegaBlockLut;
  ops.pfnCopyState = CopyNTFSVolumeInfo;
  ops.pfnFreeState = FreeOperation;
  FS_S_RegisterTypeOperations(FS_TYPE_NTFS, &ops);
  FS_S_RegisterTypeOperations(FS_TYPE_NTFS_REPOSITORY, &ops);
  PLAT_S_SetNtfsDirtyStateReader(DirtyStateHook);
  return 1;
}

// ---- scan resources

int NTFSAllocateResourcesForScan(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  // Returns 1 without allocating when there is no record, when the buffer size is not known yet,
  // or when a buffer is already held. A result of 1 therefore does not prove that psScanINDXBuffer
  // is set.
  if (!n || n->iScanBufferSectors == 0 || n->psScanINDXBuffer) return 1;
  if (n->iScanBufferSectors == 32) {
    n->psScanINDXBuffer = static_cast<BYTE*>(MEM_S_GetChunk(&msScan16kBuffers));
    if (n->psScanINDXBuffer) memset(n->psScanINDXBuffer, 0, 16384);
  } else {
    n->psScanINDXBuffer = static_cast<BYTE*>(MEM_S_GetChunk(&msScan64kBuffers));
  }
  if (!n->psScanINDXBuffer) {
    EVENT_LOG_TRACE(18, NTFS,
                    "NTFSAllocateResourcesForScan: Could not allocate memory for psScanINDXBuffer volume (#%d) info.\n",
                    v->bIndex);
    return 0;
  }
  return 1;
}

int NTFSFreeAllocatedResourcesForScan(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) return 0;
  if (n->pvBitmapScanBuffer) FreeScanBuffer(n->pvBitmapScanBuffer);
  n->pvBitmapScanBuffer = nullptr;
  int ok = 1;
  if (BYTE* b = n->psScanINDXBuffer) {
    // The pool is chosen by iScanBufferSectors, so that field must not change while a buffer is
    // held, or the chunk would go to the wrong pool.
    const bool small = n->iScanBufferSectors == 32;
    if (!MEM_S_FreeChunk(small ? &msScan16kBuffers : &msScan64kBuffers, b)) {
      EVENT_LOG_TRACE(14, NTFS, "NTFSFreeAllocatedResourcesForScan: Free Chunk to %s addr 0x%p FAILED.\n",
                      small ? "msScan16kBuffers" : "msScan64kBuffers", static_cast<void*>(b));
      ok = 0;
    }
    // The pointer is dropped even when the pool refused the chunk, so a later call does not try to
    // return it again; the result alone reports the failure.
    n->psScanINDXBuffer = nullptr;
  }
  return ok;
}

int NTFSFreeScanChunks(NTFS_VOLUME_INFO_def* n) {
  while (NTFS_SCAN_CHUNK_def* c = n->psScanChunkHead) {
    // The head moves on before the chunk is freed, because the link to the next one lies inside
    // the chunk.
    n->psScanChunkHead = c->psNext;
    FreeScanBuffer(c);
  }
  n->psScanChunkTail = nullptr;
  return 1;
}

void NtfsSetBaseRecord(NTFS_VOLUME_INFO_def* n, BYTE* pbRecord, QWORD qwRecord) {
  // Makes this buffer the only loaded record and empties the attribute list, whose entries hold
  // addresses inside earlier record contents. The caller has to build the list again before
  // searching it.
  n->asRecords[0].pbRecord = pbRecord;
  n->asRecords[0].qwRecordNumber = qwRecord;
  n->iRecords = 1;
  n->iFAsCount = 0;
}

bool NtfsFirstOfType(FS_VOLUME_INFO_def* v, DWORD dwType, int* piIndex, NTFS_ATTR_VIEW_def* psView) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  // The search starts at *piIndex and leaves the hit there. Callers set the index back to 0 before
  // looking for another type, and add one to continue with the next entry of the same type.
  FindFileAttrInList(v, dwType, piIndex);
  if (*piIndex >= NTFS_MAX_FA_ENTRIES || *piIndex >= n->iFAsCount) return false;
  const NTFS_FA_ENTRY_def& e = n->sFAsList[*piIndex];
  // The view is taken against the record that holds the entry, which need not be the base record
  // when an attribute list spreads a file over several records.
  return e.pdwAttrAddress && NtfsAttrView(NtfsRecordOfEntry(n, *piIndex), e.pdwAttrAddress, v->flBigEndian, psView);
}

// ---- the boot sector

int NTFSBoot(FS_VOLUME_INFO_def* v) {
  auto* n = NtfsOf(v);
  // Serves the first boot and a refresh alike. A record that exists is reused, and what it owns
  // has to be released here, because the memset below wipes the pointers to it.
  if (n) {
    FreeSkipListAndMFTSectorList(n);
    FreeMFTBitMap(v);
    NTFSFreeScanChunks(n);
    if (!NTFSFreeAllocatedResourcesForScan(v))
      EVENT_LOG_TRACE(14, NTFS, "NTFSBoot: Failed to Free Allocated Resources For Scan.\n");
    if (n->psBitmapFile) FreeFileInfoEntry(n->psBitmapFile);
    NtfsFreeMountTable(n);
  } else if (!(n = static_cast<NTFS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msNTFSVolumeInfo)))) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSBoot: Could not allocate memory for NTFS volume (#%d) info.\n", v->bIndex);
    return 0;
  }
  memset(n, 0, sizeof *n);
  // From here on the record belongs to the volume. A later failure returns 0 but leaves it
  // attached, to be reused by the next boot or returned by NTFSFreePartitionInfo.
  v->pvFSVolumeInfo = n;
  NTFSAllocateResourcesForScan(v);
  LARGE_INTEGER now;
  StartTime(&now);
  n->qwScanStartTime = static_cast<QWORD>(now.QuadPart);
  BYTE boot[NTFS_SECTOR_SIZE];
  if (NtfsReadSectors(v, 0, 1, boot) != 0) {
    NTFSFreeAllocatedResourcesForScan(v);
    EVENT_LOG_TRACE(18, NTFS, "NTFSBoot: can not read BOOT dwPhysicalSiganture is 0x%x, Volume Index is %d \n",
                    v->dwVolumeSignature, v->bIndex);
    return 0;
  }
  const WORD mark = static_cast<WORD>(boot[510] | boot[511] << 8);
  // Bytes 55 AA at offset 510 load as 0xAA55 and mean little-endian fields; AA 55 load as 0x55AA
  // and make the field reads below swap.
  if (mark != 0xAA55 && mark != 0x55AA) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSBoot: BOOT Sector without MSDOS_LABEL_MAGIC (0xAA55)\n");
    return 0;
  }
  if (memcmp(boot + 3, "NTFS", 4) != 0) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSBoot: BOOT Sector without NTFS SystemId\n");
    return 0;
  }
  const DWORD sw = mark == 0x55AA ? 1 : 0;
  v->flBigEndian = sw;
  const BYTE spc = boot[13];
  // Zero sectors per cluster would turn every cluster number into sector 0, so the MFT would be
  // looked for in the boot sector.
  if (spc == 0) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSBoot: BOOT Sector with 0 sectors per cluster\n");
    return 0;
  }
  v->wBytesPerSector = NtfsGet16(boot + 11, sw);
  v->bSectorsPerCluster = spc;
  // The size is a count of sectors, not bytes; the bound on the bitmap in ReadMFTBitMap relies on
  // that unit.
  v->qwSize = NtfsGet64(boot + 40, sw);
  const QWORD mftCluster = NtfsGet64(boot + 48, sw), mirrorCluster = NtfsGet64(boot + 56, sw);
  // Cluster numbers become sector numbers: cluster 786432 at 8 sectors per cluster is sector
  // 6291456. A product beyond 64 bits is refused, since a wrapped one would point at an unrelated
  // sector.
  if (__builtin_mul_overflow(mftCluster, spc, &n->qwMFTStartSector) ||
      __builtin_mul_overflow(mirrorCluster, spc, &n->qwMFTMirrorStartSectorByBoot)) {
    EVENT_LOG_TRACE(18, NTFS, "NTFSBoot: BOOT Sector with the MFT beyond the largest sector\n");
    return 0;
  }
  // Needs the MFT start and the byte order set above. Its result is not used, so a volume whose
  // label cannot be read still boots.
  ReadVolumeFile(v);
  const DWORD index = NtfsGet32(boot + 68, sw);
  // Both branches also choose the scan buffer: 128 sectors take a chunk of the 64 KB pool, 32
  // sectors one of the 16 KB pool. In the other branch, a field of 1 with 8 sectors per cluster
  // gives 8 sectors per index.
  if (index == 244) {
    n->wDefaultSectorsPerIndex = spc;
    n->iScanBufferSectors = 128;
  } else {
    n->wDefaultSectorsPerIndex = static_cast<WORD>((index & 0xFFFF) * spc);
    n->iScanBufferSectors = 32;
  }
  n->wSectorsPerIndex = n->wDefaultSectorsPerIndex;
  return 1;
}

int NTFSInitVolumeInfo(FS_VOLUME_INFO_def* v) {
  if (!NTFSBoot(v)) return 0;
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  // NTFSBoot learns the buffer size only near its end, so the buffer is still missing here and is
  // taken now. The MFT's sector list is then built, and a failure there gives the buffer back but
  // leaves the record on the volume.
  if (!n->psScanINDXBuffer) {
    FreeSkipListAndMFTSectorList(n);
    if (!NTFSAllocateResourcesForScan(v)) return 0;
    if (!GetMetaFilesInfo(v)) {
      if (!NTFSFreeAllocatedResourcesForScan(v))
        EVENT_LOG_TRACE(14, NTFS, "NTFSInitVolumeInfo: Failed to Free Allocated Resources For Scan.\n");
      return 0;
    }
  }
  // The outcome of the mount list does not change the result; the volume counts as initialized
  // once its MFT is known.
  NTFSBuildMountList(v);
  return 1;
}

// ---- $MFT and its mirror

int GetMetaFilesInfo(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) return 0;
  // The mirror goes first for two reasons: it supplies the by-record pointer that MirrorSector
  // compares, and it uses the same record buffer, which must end up holding $MFT. Its failure is
  // tolerated, as the boot sector may still name a mirror.
  ReadMFTMirrorMetaFile(v);
  if (ReadMFTMetaFile(v, n->qwMFTStartSector)) {
    if (!n->qwMFTMirrorStartSectorByBoot || !n->qwMFTMirrorStartSectorByRecord)
      EVENT_LOG_TRACE(10, NTFS, "GetMetaFilesInfo: One Of Mirror $MFT pointer is NULL \n");
    if (n->qwMFTMirrorStartSectorByBoot != n->qwMFTMirrorStartSectorByRecord)
      EVENT_LOG_TRACE(10, NTFS, "GetMetaFilesInfo: The Mirror $MFT pointers are diffrent \n");
    return 1;
  }
  // Reached when the main MFT could not be used. Mirror pointers that differ are merely traced
  // above, but here they leave no place to read from.
  const QWORD mirror = MirrorSector(n);
  return mirror ? ReadMFTMetaFile(v, mirror) : 0;
}

int ReadMFTMirrorMetaFile(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  int result = 0;
  NTFS_ATTR_VIEW_def a;
  int i = 0;
  // Record 1 starts 2 sectors after the MFT's start, because a record takes two 512-byte sectors.
  // This fixed place can be read before the MFT's own runs are known.
  switch (ReadMetaRecord(v, n->qwMFTStartSector + 2, 1)) {
    case 1: EVENT_LOG_TRACE(18, NTFS, "ReadMFTMirrorMetaFile: FATAL Error could not read MFT Mirror metafile.\n"); return 0;
    case 2:
      EVENT_LOG_TRACE(18, NTFS,
                      "ReadMFTMirrorMetaFile: FATAL Error Read MFT mirror meatfile but could not find the magic string "
                      "FILE.\n");
      return 0;
    case 3: return 0;
    default: break;
  }
  if (!BuildFileAttrList(v)) {
    // nothing more to say: the build traced its cause
  } else if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a)) {
    EVENT_LOG_TRACE(12, NTFS, "ReadMFTMirrorMetaFile:Read $MFTmirr metafile and File name Attribute was not found\n");
  } else if (!NtfsFileNameIs(a, "$mftmirr", sw)) {
    EVENT_LOG_TRACE(12, NTFS,
                    "ReadMFTMirrorMetaFile:Try to read $MftMirr Meta file but the name at File name attribute is not "
                    "correct\n");
  } else if (i = 0, !NtfsFirstOfType(v, NTFS_FA_DATA, &i, &a)) {
    EVENT_LOG_TRACE(18, NTFS, "ReadMFTMirrorMetaFile: File Name FA was not Found, File Index is %x, %d \n", 1, 1);
  } else if (!a.bNonResident) {
    EVENT_LOG_TRACE(12, NTFS,
                    "ReadMFTMirrorMetaFile:Try to read $MftMirr file and data file atribute is resident - Invalid\n");
  } else if (a.dwRunsLength >= 1) {
    // The first byte of a run holds the width of the length in its low half and the width of the
    // cluster number in its high half. Little-endian bytes 21 04 10 27 mean length 4 at cluster
    // 0x2710, or 10000; with 8 sectors per cluster that is sector 80000 and 32 sectors.
    const DWORD lw = a.pbRuns[0] & 0x0F, ow = a.pbRuns[0] >> 4;
    // Widths above 8 would shift past the end of a QWORD, and the header with both fields has to
    // lie inside the run list before its bytes are read.
    if (lw <= 8 && ow <= 8 && 1 + lw + ow <= a.dwRunsLength) {
      QWORD length = 0, cluster = 0;
      for (DWORD k = 0; k < lw; ++k) length |= static_cast<QWORD>(a.pbRuns[1 + (sw ? lw - 1 - k : k)]) << (8 * k);
      for (DWORD k = 0; k < ow; ++k)
        cluster |= static_cast<QWORD>(a.pbRuns[1 + lw + (sw ? ow - 1 - k : k)]) << (8 * k);
      // Start and length are kept or cleared together. A start of 0 counts as unknown in
      // MirrorSector, so an overflow leaves the boot sector's pointer to decide.
      if (!__builtin_mul_overflow(cluster, v->bSectorsPerCluster, &n->qwMFTMirrorStartSectorByRecord) &&
          !__builtin_mul_overflow(length, v->bSectorsPerCluster, &n->qwMFTMirrorFirstRunSectors))
        result = 1;
      else
        n->qwMFTMirrorStartSectorByRecord = n->qwMFTMirrorFirstRunSectors = 0;
    }
  }
  ReleaseChunks(n, "ReadMFTMirrorMetaFile");
  return result;
}

int ReadMFTMetaFile(FS_VOLUME_INFO_def* v, QWORD qwSector) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  switch (ReadMetaRecord(v, qwSector, 0)) {
    case 1: EVENT_LOG_TRACE(18, NTFS, "ReadMFTMetaFile: FATAL Error could not read MFT metafile.\n"); return 0;
    case 2:
      EVENT_LOG_TRACE(18, NTFS,
                      "ReadMFTMetaFile: FATAL Error Read MFT meatfile but could not find the magic string FILE.\n");
      return 0;
    case 3: return 0;
    default: break;
  }
  // The old state is released only after the new record has been read and fixed up, so an
  // unreadable sector leaves the earlier sector list, bitmap and mount table in place.
  FreeSkipListAndMFTSectorList(n);
  n->dwMFTSectorsCount = 0;
  FreeMFTBitMap(v);
  NtfsFreeMountTable(n);
  BYTE* list = FindFileAttr(n->abMFTRecord, NTFS_FA_ATTRIBUTE_LIST, sw);
  // An address alone is not enough: the type stored there must also be that of an attribute list.
  // The answer selects the builder below and the way its success is judged.
  const bool hasList = list && NtfsGet32(list, sw) == NTFS_FA_ATTRIBUTE_LIST;
  int result = 0;
  NTFS_ATTR_VIEW_def a;
  int i = 0;
  if (!(hasList ? BuildMFTFileAttrList(v) : BuildFileAttrList(v))) {
    // traced by the build
  } else if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a)) {
    EVENT_LOG_TRACE(12, NTFS, "ReadMFTMetaFile:Read $MFT metafile and File name Attribute was not found\n");
  } else if (!NtfsFileNameIs(a, "$mft", sw)) {
    EVENT_LOG_TRACE(12, NTFS,
                    "ReadMFTMetaFile:Try to read $Mft Meta file but the name at File name attribute is not correct\n");
  } else if (hasList) {
    // With an attribute list no runs are added here. The sector list was emptied above, so a head
    // that is set now came from BuildMFTFileAttrList, and only the failure flag remains to be
    // checked.
    result = n->psMFTSectorsHead && !n->flMFTSectorsFailure;
  } else {
    int found = 0;
    result = 1;
    // Each data entry contributes its runs, and a resident entry or a failed build ends the loop
    // with result 0. Increasing i moves the search past the entry just handled.
    for (i = 0; result && NtfsFirstOfType(v, NTFS_FA_DATA, &i, &a); ++i, ++found) {
      if (!a.bNonResident) {
        EVENT_LOG_TRACE(12, NTFS, "Try to read $Mft file and data file atribute is resident - Invalid\n");
        result = 0;
        break;
      }
      // The list is emptied for the first data entry only; doing it for later ones would throw
      // away the runs already collected.
      if (found == 0) {
        FreeSkipListAndMFTSectorList(n);
        n->dwMFTSectorsCount = 0;
      }
      if (!BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, nullptr, nullptr, n, sw) ||
          n->flMFTSectorsFailure)
        result = 0;
    }
    // The loop starts from success, so a record without any data entry would pass if this check
    // were missing.
    if (result && !found) {
      EVENT_LOG_TRACE(18, NTFS, "ReadMFTMetaFile: File Data FA was not Found, File Index is %x, %d \n", 0, 0);
      result = 0;
    }
  }
  ReleaseChunks(n, "ReadMFTMetaFile");
  return result;
}

// ---- $Volume

int ReadVolumeFile(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  // Record 3 lies 3 * 2 = 6 sectors after the MFT's start.
  switch (ReadMetaRecord(v, n->qwMFTStartSector + 6, 3)) {
    case 1: printf("$Volume Fail:Read Sectors Fails\n"); return 0;
    case 2: printf("$Volume Fail:Can not find magic id FILE\n"); return 0;
    case 3: printf("$Volume Fail:Exchange sequence fail\n"); return 0;
    default: break;
  }
  int result = 0;
  NTFS_ATTR_VIEW_def a;
  int i = 0;
  if (!BuildFileAttrList(v)) {
    printf("$Volume Fail:internal error\n");
  } else if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a) || !NtfsFileNameIs(a, "$volume", sw)) {
    printf("$Volume Fail:the name at File name attribute is not correct\n");
  } else if (i = 0, !NtfsFirstOfType(v, NTFS_FA_VOLUME_NAME, &i, &a) || a.bNonResident) {
    printf("$Volume Fail:Couldn't fine Volume Information\n");
  } else {
    // The old label is cleared only once a resident volume name has been found, so a failed read
    // keeps it. The value length is in bytes: 12 bytes are 6 UTF-16 units, and an empty value
    // becomes "No Label".
    memset(v->szLogicalName, 0, sizeof v->szLogicalName);
    if (a.dwValueLength == 0)
      snprintf(v->szLogicalName, sizeof v->szLogicalName, "No Label");
    else
      NtfsUtf16ToUtf8(a.pbValue, a.dwValueLength / 2, sw, v->szLogicalName, sizeof v->szLogicalName);
    result = 1;
  }
  NTFSFreeScanChunks(n);
  return result;
}

// ---- the MFT bitmap

int CreateMFTBitMap(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) return 0;
  if (ReadMFTBitMap(v, n->qwMFTStartSector)) return 1;
  // The pointers are taken as they stand. The by-record one is 0 unless ReadMFTMirrorMetaFile has
  // succeeded since the last boot, and then the boot sector's pointer is used.
  const QWORD mirror = MirrorSector(n);
  return mirror ? ReadMFTBitMap(v, mirror) : 0;
}

int ReadMFTBitMap(FS_VOLUME_INFO_def* v, QWORD qwSector) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  const DWORD sw = v->flBigEndian;
  switch (ReadMetaRecord(v, qwSector, 0)) {
    case 1: EVENT_LOG_TRACE(18, NTFS, "ReadMFTBitMap: FATAL Error could not read MFT metafile.\n"); return 0;
    case 2:
      EVENT_LOG_TRACE(18, NTFS,
                      "ReadMFTBitMap: FATAL Error Read MFT meatfile but could not find the magic string FILE.\n");
      return 0;
    case 3: return 0;
    default: break;
  }
  // Besides releasing the old chunks this leaves the chain head null, and the copy loop below
  // hangs its first chunk there.
  FreeMFTBitMap(v);
  BYTE* list = FindFileAttr(n->abMFTRecord, NTFS_FA_ATTRIBUTE_LIST, sw);
  const bool hasList = list && NtfsGet32(list, sw) == NTFS_FA_ATTRIBUTE_LIST;
  NTFS_ATTR_VIEW_def a;
  int i = 0;
  int result = 0;
  if (!(hasList ? BuildMFTFileAttrList(v) : BuildFileAttrList(v))) {
    // traced by the build
  } else if (!NtfsFirstOfType(v, NTFS_FA_FILE_NAME, &i, &a) || !NtfsFileNameIs(a, "$mft", sw)) {
    EVENT_LOG_TRACE(12, NTFS,
                    "ReadMFTMetaFile:Try to read $Mft Meta file but the name at File name attribute is not correct\n");
  } else if (i = 0, !NtfsFirstOfType(v, NTFS_FA_BITMAP, &i, &a)) {
    EVENT_LOG_TRACE(12, NTFS, "ReadMFTBitMap:Read $MFT metafile and BitMap Attribute (0xB0)was not found\n");
  } else if (!a.bNonResident) {
    result = 1;
  } else {
    // One bit per record: never more bytes than the volume can hold records.
    const QWORD most = v->qwSize / 16 + NTFS_MFT_BITMAP_CHUNK_BYTES;
    FS_SECTORS_LIST_def runs{};
    FS_SECTORS_BLOCK_def* last = nullptr;
    // With two sectors to a record and eight records to a byte, sectors / 16 gives the bitmap's
    // size: 2097152 sectors hold at most 1048576 records, whose bits take 131072 bytes. One chunk
    // is allowed on top. The check keeps a damaged size from driving the allocations below.
    if (a.qwDataSize > most) {
      EVENT_LOG_TRACE(18, NTFS, "ReadMFTBitMap: MFT bitmap of %llu bytes is larger than the volume allows.\n",
                      static_cast<unsigned long long>(a.qwDataSize));
    } else if (BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &runs, &last, nullptr, sw)) {
      n->qwMFTBitMapBytes = a.qwDataSize;
      // Whole sectors are read, so the byte count is rounded up: 1000 bytes need 2 sectors. The
      // exact size stays in qwMFTBitMapBytes.
      QWORD left = (a.qwDataSize + NTFS_SECTOR_SIZE - 1) / NTFS_SECTOR_SIZE;
      NTFS_MFT_BITMAP_CHUNK_def* tail = nullptr;
      // Starting at the full mark makes the first pass of the loop allocate a chunk, with no
      // separate case for an empty chain.
      DWORD used = NTFS_MFT_BITMAP_CHUNK_SECTORS;  // sectors filled in the tail chunk
      result = 1;
      // Both outer loops test result because the breaks below leave only the innermost one.
      for (FS_SECTORS_BLOCK_def* b = runs.psFirst; b && left && result; b = b->psNext)
        for (int e = 0; e < b->bCount && left && result; ++e) {
          QWORD start = b->asExtents[e].dwStart, count = b->asExtents[e].dwLength;
          while (count && left) {
            if (used == NTFS_MFT_BITMAP_CHUNK_SECTORS) {
              auto* c = static_cast<NTFS_MFT_BITMAP_CHUNK_def*>(MEM_S_GetChunk(&msMFTBitMapEntries));
              if (!c) {
                result = 0;
                break;
              }
              // Clearing ends the chain at this chunk and leaves sectors that are not filled later
              // as zero bits.
              memset(c, 0, sizeof *c);
              (tail ? tail->psNext : n->psMFTBitMap) = c;
              tail = c;
              used = 0;
            }
            // A read is cut at the end of the chunk, of the extent and of the bitmap, whichever
            // comes first. An extent can therefore span several chunks, and one chunk can collect
            // several short extents.
            QWORD take = NTFS_MFT_BITMAP_CHUNK_SECTORS - used;
            if (take > count) take = count;
            if (take > left) take = left;
            if (NtfsReadSectors(v, start, take, tail->abBits + used * NTFS_SECTOR_SIZE) != 0) {
              // Chunks linked so far stay on the record although the result is 0; FreeMFTBitMap,
              // also called when the mirror is tried, releases them.
              result = 0;
              break;
            }
            used += static_cast<DWORD>(take);
            start += take;
            count -= take;
            left -= take;
          }
        }
      FreeSectorsBlock(&runs);
    } else {
      FreeSectorsBlock(&runs);
    }
  }
  ReleaseChunks(n, "ReadMFTBitMap");
  return result;
}

int FreeMFTBitMap(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) return 1;
  // Unlinks each chunk before freeing it, so the head is null at the end even if the pool refuses
  // one.
  while (NTFS_MFT_BITMAP_CHUNK_def* c = n->psMFTBitMap) {
    n->psMFTBitMap = c->psNext;
    if (!MEM_S_FreeChunk(&msMFTBitMapEntries, c))
      EVENT_LOG_TRACE(14, NTFS, "FAiled to Free MFT Bitmap Entry to msMFTBitMapEntries.\n");
  }
  return 1;
}

// ---- release and copy

int NTFSFreePartitionInfo(FS_VOLUME_INFO_def* v) {
  NTFS_VOLUME_INFO_def* n = NtfsOf(v);
  if (!n) return 1;
  // Releases the same resources as the start of NTFSBoot, but returns the record as well. It goes
  // last, since the pointers to the rest live in it, and a resource added to the record has to be
  // released in both places.
  FreeSkipListAndMFTSectorList(n);
  FreeMFTBitMap(v);
  NTFSFreeScanChunks(n);
  if (!NTFSFreeAllocatedResourcesForScan(v))
    EVENT_LOG_TRACE(14, NTFS, "NTFSFreePartitionInfo: Failed to Free Allocated Resources For Scan.\n");
  if (n->psBitmapFile) FreeFileInfoEntry(n->psBitmapFile);
  n->psBitmapFile = nullptr;
  NtfsFreeMountTable(n);
  if (!MEM_S_FreeChunk(&msNTFSVolumeInfo, n))
    EVENT_LOG_TRACE(14, NTFS, "NTFSFreePartitionInfo: Failed to Free NTFS volume info.\n");
  // With the pointer cleared, a second call finds no record and returns at once.
  v->pvFSVolumeInfo = nullptr;
  return 1;
}

int CopyNTFSVolumeInfo(FS_VOLUME_INFO_def* psTarget, const FS_VOLUME_INFO_def* psSource) {
  const NTFS_VOLUME_INFO_def* s = NtfsOf(psSource);
  // A source without a record is a success and leaves the target as it was.
  if (!s) return 1;
  auto* n = static_cast<NTFS_VOLUME_INFO_def*>(MEM_S_GetChunk(&msNTFSVolumeInfo));
  if (!n) {
    EVENT_LOG_TRACE(18, NTFS, "GetCopyNTFSVolumeInfo: Could not allocate memory for NTFS volume info.\n");
    return 0;
  }
  // The plain values, such as the MFT and mirror sectors, carry over. iScanBufferSectors is among
  // them and sizes the copy's own buffer further down.
  memcpy(n, s, sizeof *n);
  // Nothing that either side frees is shared: the copy starts without buffers,
  // lists, loaded records or tables that point into the source.
  n->psScanINDXBuffer = nullptr;
  n->psScanChunkHead = n->psScanChunkTail = nullptr;
  n->pvBitmapScanBuffer = nullptr;
  n->psMFTSectorsHead = n->psMFTSectorsTail = n->psMFTSectorsAppend = nullptr;
  n->psMFTSkipListTop = nullptr;
  // The count and the failure flag describe the list dropped above, so they are reset with it. The
  // copy has to load its own MFT sector list before using it.
  n->dwMFTSectorsCount = 0;
  n->flMFTSectorsFailure = 0;
  n->psBitmapFile = nullptr;
  n->pvMountTable = nullptr;
  n->psMFTBitMap = nullptr;
  n->qwMFTBitMapBytes = 0;
  n->psLastSubDirAdded = n->psLastFileAdded = nullptr;
  memset(n->asRecords, 0, sizeof n->asRecords);
  n->iRecords = 0;
  n->iFAsCount = 0;
  n->sFAsList[0].dwType = NTFS_FA_END;
  psTarget->pvFSVolumeInfo = n;
  // Without a buffer of its own the copy is undone: the target is detached first and the record
  // returned, so no pointer to a freed chunk remains.
  if (!NTFSAllocateResourcesForScan(psTarget)) {
    EVENT_LOG_TRACE(18, NTFS, "GetCopyNTFSVolumeInfo: Could not allocate memory for Resources For Scan.\n");
    psTarget->pvFSVolumeInfo = nullptr;
    if (!MEM_S_FreeChunk(&msNTFSVolumeInfo, n))
      EVENT_LOG_TRACE(14, NTFS, "GetCopyNTFSVolumeInfo: Failed to Free NTFS volume info.\n");
    return 0;
  }
  return 1;
}

// ---- the dirty flag of $Volume

int NTFS_S_GetDirtyState(int (*pfnRead)(void*, QWORD, void*, DWORD), void* ctx, DWORD* pflDirty) {
  BYTE boot[NTFS_SECTOR_SIZE];
  // This callback returns nonzero for success, the opposite of NtfsReadSectors, and takes byte
  // offsets. No volume record is needed, so the state can be read before the volume is booted.
  if (!pfnRead || !pflDirty || !pfnRead(ctx, 0, boot, sizeof boot)) return 0;
  const WORD mark = static_cast<WORD>(boot[510] | boot[511] << 8);
  if ((mark != 0xAA55 && mark != 0x55AA) || memcmp(boot + 3, "NTFS", 4) != 0 || boot[13] == 0) return 0;
  const DWORD sw = mark == 0x55AA;
  const QWORD cluster = NtfsGet64(boot + 48, sw);
  QWORD offset = 0;
  // The offset is in bytes: cluster 786432 with 8 sectors of 512 bytes starts at 3221225472, and
  // record 3 follows 3072 bytes later. An overflow in either step gives up.
  if (__builtin_mul_overflow(cluster, static_cast<QWORD>(boot[13]) * NTFS_SECTOR_SIZE, &offset) ||
      __builtin_add_overflow(offset, 3ull * NTFS_MFT_RECORD_SIZE, &offset))
    return 0;
  BYTE record[NTFS_MFT_RECORD_SIZE];
  if (!pfnRead(ctx, offset, record, sizeof record) || !NtfsIsFileRecord(record) ||
      !ExchFILESequenceNo(record, NTFS_MFT_RECORD_SECTORS, sw))
    return 0;
  BYTE* attr = FindFileAttr(record, NTFS_FA_VOLUME_INFORMATION, sw);
  NTFS_ATTR_VIEW_def a;
  // At least 12 bytes are required because the 16-bit flags occupy bytes 10 and 11 of the value.
  if (!attr || !NtfsAttrView(record, attr, sw, &a) || a.dwType != NTFS_FA_VOLUME_INFORMATION || a.bNonResident ||
      a.dwValueLength < 12)
    return 0;
  *pflDirty = NtfsGet16(a.pbValue + 10, sw) & 0x0001 ? 1 : 0;
  // The caller's variable is written on this path alone; after a result of 0 it still holds its
  // old value.
  return 1;
}
