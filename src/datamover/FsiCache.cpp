// The snapshot-volume cache, the binding of snapshot volumes by volume type,
// the reader table of FSI_S_ReadCachedSectors and the reading of a map's
// sectors from the megablock files of the jobs that hold them.
#include "datamover/DmBlockIo.h"
#include "datamover/FSI.h"
#include "filesystems/NtfsSecurity.h"

#include "foundation/DebugSemaphore.h"
#include "jobs/JOB.h"
#include "repository/VcmLib.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <cstdio>
#include <cstring>
#include <ctime>

// Recent readers' volumes, one job to a slot, guarded by FSI_hReadCachedSectorsCacheSemaphore. A
// slot in use holds one reference on the job's entry in the volume mapping cache, so sweeps leave
// that entry alone between reads. FSI_S_BorrowReaderVolume fills the slots and adds a second
// reference for the read itself, which FSI_S_ReadCachedSectors gives back.
FSI_READING_SECTORS_CACHE_def FSI_sReadingSectorsCache[FSI_READER_TABLE_SLOTS];

namespace {

static const char kStopFile[] = "Server/DataMover/fsi";

// How a snapshot volume of a volume-database type is bound: its file-system
// type and whether the type's initialisation runs (else the size comes from
// the job). Types not listed get no snapshot volume.
struct SnapshotBinding {
  bool supported;
  BYTE bFileSystemType;
  bool initialize;
};

// The result decides two things in FSI_S_GetCacheVolumeMapping: whether the job can have a
// snapshot volume at all, and whether its size comes from the file system's own initialisation or
// from the job's records.
SnapshotBinding BindingOf(DWORD dwVolumeType) {
  switch (dwVolumeType) {
    case VMDB_VOLUME_TYPE_RAW: return {true, FS_TYPE_UNKNOWN, false};
    case VMDB_VOLUME_TYPE_NTFS: return {true, FS_TYPE_NTFS, true};
    case VMDB_VOLUME_TYPE_FAT:
    case VMDB_VOLUME_TYPE_FAT32: return {true, FS_TYPE_FAT32_REPOSITORY, false};
    case VMDB_VOLUME_TYPE_X86_EXT2:
    case VMDB_VOLUME_TYPE_X86_EXT3: return {true, FS_TYPE_EXT2, true};
    case VMDB_VOLUME_TYPE_SPARC_UFS: return {true, FS_TYPE_SPARC_UFS, true};
    case VMDB_VOLUME_TYPE_SOLARIS_VXFS: return {true, FS_TYPE_VXFS, true};
    case VMDB_VOLUME_TYPE_REISER_FS: return {true, FS_TYPE_REISER_FS, true};
    default: return {false, 0, false};
  }
}

// Callers hold FSI_hVolumeMappingCacheEntrySemaphore. The list is circular, so reaching its head
// again means that the job isn't cached.
FSI_VOLUME_MAPPING_CACHE_ENTRY_def* FindEntry(DWORD dwJobID) {
  for (LIST_ENTRY* l = FSI_sVolumeMappingCacheListEntry.Flink; l != &FSI_sVolumeMappingCacheListEntry; l = l->Flink) {
    auto* e = CONTAINING_RECORD(l, FSI_VOLUME_MAPPING_CACHE_ENTRY_def, sLink);
    if (e->dwJobID == dwJobID) return e;
  }
  return nullptr;
}

// Frees the entry with its volume and map, but neither unlinks it nor lowers the count of cached
// mappings; for a linked entry the caller does both. It also takes entries that were only partly
// built, which is why the volume may be null.
void FreeEntry(FSI_VOLUME_MAPPING_CACHE_ENTRY_def* e) {
  if (e->psVolumeInfo) FreeVolumeInfo(e->psVolumeInfo);
  FSI_S_FreeVolumeMapping(e->psVolumeMap);
  memset(e, 0, sizeof *e);
  MEM_S_FreeChunk(&FSI_sVolumeMappingCacheEntryMemoryPool, e);
}

// The volume facts of a job as its records keep them.
bool JobVolume(DWORD dwJobID, DWORD* pdwType, DWORD* pdwSignature, QWORD* pqwSectors) {
  JOB_BROWSE_INFO_def info{};
  info.dwVolumeType = info.dwVolumeID = 1;
  info.qwVolumeLength = 1;
  // The outputs are written after the record was read, so they keep the caller's values when this
  // returns false.
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1)) return false;
  *pdwType = info.dwVolumeType;
  *pdwSignature = info.dwVolumeID;
  // "Volume Length" holds the size less one sector.
  *pqwSectors = info.qwVolumeLength + 1;
  return true;
}

}  // namespace

// Returns the job's volume with one reference taken, building the entry on first use. Each
// successful call needs a matching FSI_S_ReleaseCacheVolumeMapping with the same job, or the entry
// can't be swept. Null means that no reference was taken.
FS_VOLUME_INFO_def* FSI_S_GetCacheVolumeMapping(DWORD dwJobID) {
  if (!FSI_hVolumeMappingCacheEntrySemaphore) return nullptr;
  M_SemaphoreTake(FSI_hVolumeMappingCacheEntrySemaphore);
  if (FSI_VOLUME_MAPPING_CACHE_ENTRY_def* found = FindEntry(dwJobID)) {
    ++found->dwReferenceCount;
    // Read while the semaphore is held; the reference just added then keeps the volume in place
    // after it is given.
    FS_VOLUME_INFO_def* v = found->psVolumeInfo;
    M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
    return v;
  }
  // Unreferenced entries go once 12 are cached; the new one is added anyway.
  if (FSI_dwNumberOfCachedVolumeMappings >= FSI_CACHE_SWEEP_THRESHOLD) FSI_S_ReleaseCacheVolumeMapping(0);
  auto* e = static_cast<FSI_VOLUME_MAPPING_CACHE_ENTRY_def*>(MEM_S_GetChunk(&FSI_sVolumeMappingCacheEntryMemoryPool));
  if (!e) {
    M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetCacheVolumeMapping: Sorry, get can't psCacheEntry \n");
    return nullptr;
  }
  // FreeEntry relies on this: if a step below fails, the pointers of the steps not reached are
  // still null.
  memset(e, 0, sizeof *e);
  e->dwJobID = dwJobID;
  e->dwReferenceCount = 1;
  const char* failure = nullptr;
  DWORD type = 0, signature = 0;
  QWORD sectors = 0;
  SnapshotBinding binding{};
  // The order matters: the map has to exist before its block count is read into it, and the
  // binding needs the type that JobVolume delivers. The first failure ends the chain.
  if (!(e->psVolumeMap = FSI_S_AllocateVolumeMapping())) {
    failure = "FSI_S_GetCacheVolumeMapping: Could not get chunk for Volume mapping.\n";
  } else if (!FSI_ReadMegaBlockBITMAP(dwJobID, nullptr, &e->psVolumeMap->dwNumberOfValidBlocks, nullptr)) {
    failure = "FSI_S_GetCacheVolumeMapping: FSI_ReadMegaBlockBITMAP failed\n";
  } else if (!(e->psVolumeInfo = AllocateVolumeInfo())) {
    failure = "FSI_S_ReadVolumeMapping: Could not get chunk for Volume info.\n";
  } else if (!JobVolume(dwJobID, &type, &signature, &sectors)) {
    failure = "FSI_S_GetCacheVolumeMapping: can't read the job's volume\n";
  } else if (!(binding = BindingOf(type)).supported) {
    failure = "FSI_S_GetCacheVolumeMapping: unsupported system type\n";
  }
  if (failure) {
    EVENT_LOG_TRACE(14, FSI, "%s", failure);
    // The entry is not in the list yet and not counted, so freeing it is all the undoing needed.
    FreeEntry(e);
    M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
    return nullptr;
  }
  FSI_VOLUME_MAP_def* map = e->psVolumeMap;
  // DM_CATALOG_JOB_ReadSectorsFromRepository takes the job to look blocks up in from this field.
  map->dwBlockMapJobID = dwJobID;
  FS_VOLUME_INFO_def* v = e->psVolumeInfo;
  v->dwJobID = dwJobID;
  v->psVolumeMap = map;
  v->dwVolumeSignature = signature;
  // The type indexes a table here, hence the bound.
  v->flBigEndian = type < VMDB_VOLUME_TYPES ? FS_flShouldSwapPartition[type] : 0;
  v->bFileSystemType = binding.bFileSystemType;
  v->wBytesPerSector = FSI_SECTOR_SIZE;
  v->bSectorsPerCluster = 1;
  v->dwRepositoryVolumeNumber = 0xFFFFFFFFu;
  v->flValid = 1;
  const FS_TYPE_OPERATIONS_def* ops = FS_S_GetTypeOperations(binding.bFileSystemType);
  if (binding.initialize && ops) v->pfnInitialize = ops->pfnInitialize;
  if (binding.bFileSystemType == FS_TYPE_NTFS) v->pfnGetSecurityDescriptor = NTFS_ACLGetAcl;
  // A type without an initialisation (or whose reader is not there) takes
  // the job's size.
  if (!v->pfnInitialize) v->qwSize = sectors;
  map->qwEndSector = sectors;
  // New entries go in at the head, so the tail, where the sweep starts, is the oldest.
  InsertHeadList(&FSI_sVolumeMappingCacheListEntry, &e->sLink);
  ++FSI_dwNumberOfCachedVolumeMappings;
  M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
  // Runs after the semaphore is given, because the failure path calls
  // FSI_S_ReleaseCacheVolumeMapping with a job number, which takes that semaphore itself.
  if (v->pfnInitialize && v->pfnInitialize(v) != 1) {
    FSI_S_ReleaseCacheVolumeMapping(dwJobID);
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetCacheVolumeMapping: can't FSI_S_ReleaseCacheVolumeMapping\n");
    return nullptr;
  }
  return v;
}

// Works in two ways. With a job number it takes the semaphore and lowers that job's count, leaving
// the entry cached for the next user. With 0 it frees the unreferenced entries and takes no
// semaphore, so the caller must hold it already, as both callers here do.
int FSI_S_ReleaseCacheVolumeMapping(DWORD dwJobID) {
  if (!FSI_hVolumeMappingCacheEntrySemaphore) return 0;
  if (dwJobID == 0) {
    // The sweep: from the oldest entry on, every unreferenced one goes.
    for (LIST_ENTRY* l = FSI_sVolumeMappingCacheListEntry.Blink; l != &FSI_sVolumeMappingCacheListEntry;) {
      auto* e = CONTAINING_RECORD(l, FSI_VOLUME_MAPPING_CACHE_ENTRY_def, sLink);
      // Steps on before the entry is freed, since its link goes with it.
      l = l->Blink;
      if (e->dwReferenceCount) continue;
      RemoveEntryList(&e->sLink);
      --FSI_dwNumberOfCachedVolumeMappings;
      FreeEntry(e);
    }
    return 1;
  }
  M_SemaphoreTake(FSI_hVolumeMappingCacheEntrySemaphore);
  FSI_VOLUME_MAPPING_CACHE_ENTRY_def* e = FindEntry(dwJobID);
  if (e) {
    // A release without a matching reference is traced, and the count stays at 0 instead of
    // wrapping to a huge value that would pin the entry.
    if (e->dwReferenceCount)
      --e->dwReferenceCount;
    else
      PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
  }
  M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
  return e ? 1 : 0;
}

// Rebuilds a job's entry from the repository. The one reference still held is given up and
// replaced by that of the new entry, so volume pointers from before the call must not be used
// afterwards.
FS_VOLUME_INFO_def* FSI_S_RefreshCacheVolumeMapping(DWORD dwJobID) {
  if (!FSI_hVolumeMappingCacheEntrySemaphore) return nullptr;
  M_SemaphoreTake(FSI_hVolumeMappingCacheEntrySemaphore);
  if (FSI_VOLUME_MAPPING_CACHE_ENTRY_def* e = FindEntry(dwJobID)) {
    // With a count other than 1, null is returned and the old entry stays as it was, references
    // included.
    if (e->dwReferenceCount != 1) {
      M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
      EVENT_LOG_TRACE(12, FSI, "FSI_S_RefreshCacheVolumeMapping: volume map in use can not refresh \n");
      return nullptr;
    }
    e->dwReferenceCount = 0;
    // Dropping the count to 0 makes the entry fall to the sweep, which takes other unreferenced
    // entries with it.
    if (!FSI_S_ReleaseCacheVolumeMapping(0)) {
      M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
      EVENT_LOG_TRACE(14, FSI, "FSI_S_RefreshCacheVolumeMapping: failed to FSI_S_ReleaseCacheVolumeMapping \n");
      return nullptr;
    }
  }
  // Given before the rebuild, since FSI_S_GetCacheVolumeMapping takes it again.
  M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
  return FSI_S_GetCacheVolumeMapping(dwJobID);
}

// Finds or fills the job's slot and returns its volume with a further reference for the caller,
// who has to release it with FSI_S_ReleaseCacheVolumeMapping after reading.
FS_VOLUME_INFO_def* FSI_S_BorrowReaderVolume(DWORD dwJobID) {
  if (!FSI_hReadCachedSectorsCacheSemaphore) return nullptr;
  M_SemaphoreTake(FSI_hReadCachedSectorsCacheSemaphore);
  int slot = -1;
  for (int i = 0; i < FSI_READER_TABLE_SLOTS && slot < 0; ++i)
    if (FSI_sReadingSectorsCache[i].flInUse && FSI_sReadingSectorsCache[i].dwJobID == dwJobID) slot = i;
  const DWORD now = static_cast<DWORD>(time(nullptr));
  if (slot < 0) {
    for (int i = 0; i < FSI_READER_TABLE_SLOTS && slot < 0; ++i)
      if (!FSI_sReadingSectorsCache[i].flInUse) slot = i;
    if (slot < 0) {
      // With no slot free, the one used longest ago gives way. Times are whole seconds and ties go
      // to the lowest index: for 50, 40, 40 slot 1 is taken.
      slot = 0;
      for (int i = 1; i < FSI_READER_TABLE_SLOTS; ++i)
        if (FSI_sReadingSectorsCache[i].dwLastUseTime < FSI_sReadingSectorsCache[slot].dwLastUseTime) slot = i;
    }
    FSI_READING_SECTORS_CACHE_def& s = FSI_sReadingSectorsCache[slot];
    if (s.flInUse) {
      // Marked free before the release, so that a failure there or in the lookup below leaves an
      // empty slot and not one that names a volume it has no reference on.
      s.flInUse = 0;
      s.psVolumeInfo = nullptr;
      if (!FSI_S_ReleaseCacheVolumeMapping(s.dwJobID)) {
        M_SemaphoreGive(FSI_hReadCachedSectorsCacheSemaphore);
        EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadCachedSectors: Sorry, Can't FSI_S_ReleaseCacheVolumeMapping\n");
        return nullptr;
      }
    }
    s.dwJobID = dwJobID;
    s.dwLastUseTime = now;
    // This reference belongs to the slot and lasts until the slot is given to another job.
    if (!(s.psVolumeInfo = FSI_S_GetCacheVolumeMapping(dwJobID))) {
      M_SemaphoreGive(FSI_hReadCachedSectorsCacheSemaphore);
      EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadCachedSectors: Sorry, FSI_sReadingSectorsCache[uiToBeRemovedEntry]."
                      "psVolumeInfo is NULL\n");
      return nullptr;
    }
    s.flInUse = 1;
  }
  FSI_READING_SECTORS_CACHE_def& s = FSI_sReadingSectorsCache[slot];
  s.dwLastUseTime = now;
  // The read holds a reference of its own: another thread may take this slot
  // for another job meanwhile, and a sweep must not free the volume under it.
  FS_VOLUME_INFO_def* v = FSI_S_GetCacheVolumeMapping(dwJobID);
  M_SemaphoreGive(FSI_hReadCachedSectorsCacheSemaphore);
  return v;
}

int FSI_S_ReadCachedSectors(DWORD dwJobID, void* pBuffer, QWORD qwFirstSector, QWORD qwSectors) {
  FS_VOLUME_INFO_def* v = FSI_S_BorrowReaderVolume(dwJobID);
  if (!v) return 0;
  const int ok = DM_CATALOG_JOB_ReadSectorsFromRepository(v->psVolumeMap, pBuffer, qwFirstSector, qwSectors);
  // Given back before the result is tested, so that the failed read releases it as well.
  FSI_S_ReleaseCacheVolumeMapping(dwJobID);
  if (!ok) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadCachedSectors: Sorry, error on DM_CATALOG_JOB_ReadSectorsFromRepository "
                    "[%lld Len %lld]\n", static_cast<long long>(qwFirstSector), static_cast<long long>(qwSectors));
    return 0;
  }
  return 1;
}

// Splits the range at block boundaries, because neighbouring blocks may lie in the files of
// different jobs. A failure part way returns 0 with the earlier pieces already in the buffer; a
// length of 0 reads nothing and returns 1.
int DM_CATALOG_JOB_ReadSectorsFromRepository(const FSI_VOLUME_MAP_def* psVolumeMap, void* pBuffer,
                                             QWORD qwFirstSector, QWORD qwSectors) {
  if (!psVolumeMap || !pBuffer) return 0;
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, psVolumeMap->dwBlockMapJobID);
  auto* out = static_cast<BYTE*>(pBuffer);
  const QWORD end = qwFirstSector + qwSectors;
  for (QWORD s = qwFirstSector; s < end;) {
    const QWORD block = s / FSI_SECTORS_PER_BLOCK;
    const DWORD megablock = static_cast<DWORD>(block / FSI_BLOCKS_IN_MEGABLOCK);
    const QWORD q = s % FSI_SECTORS_PER_BLOCK;
    // Takes the rest of the block or the rest of the range, whichever is shorter. If a block had
    // 128 sectors, a read of 100 to 299 would go in pieces of 28, 128 and 44.
    const QWORD r = FSI_SECTORS_PER_BLOCK - q < end - s ? FSI_SECTORS_PER_BLOCK - q : end - s;
    FSI_MEGABLOCK_LUT_ENTRY_def e;
    if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) return 0;
    // Both markers mean that there is no stored data to read, and using one as an offset would
    // read from a meaningless place in the file.
    if (e.dwOffset == FSI_LUT_INVALID || e.dwOffset == FSI_LUT_OFFSET_NOT_READ) {
      EVENT_LOG_TRACE(14, FSI, "We do not have this block in the repository [%lld] \n", static_cast<long long>(block));
      return 0;
    }
    if (e.dwJobId == FSI_LUT_INVALID) {
      EVENT_LOG_TRACE(14, FSI, "We do not have this job in the repository  [%lld] [%d] \n",
                      static_cast<long long>(block), static_cast<int>(e.dwJobId));
      return 0;
    }
    char path[64];
    // The job number is decimal and the megablock hexadecimal: job 12 and megablock 26 give
    // JOB12\\MBLK001a.DAT. The job is the one that holds the block, which may differ from the one
    // being read.
    snprintf(path, sizeof path, "JOB%u\\MBLK%04x.DAT", static_cast<unsigned>(e.dwJobId), megablock);
    // The null control block makes the read synchronous, so the data is in place before the next
    // piece starts. The table's offset counts sectors and is widened first, so that the byte
    // offset can pass 4 GB.
    if (FSI_S_ReadRepositoryBlock(nullptr, path, (QWORD{e.dwOffset} + q) * FSI_SECTOR_SIZE, out,
                                  static_cast<DWORD>(r)) != 1) {
      EVENT_LOG_TRACE(14, FSI, "Sorry, can't read sector [%lld]-[%lld]\n", static_cast<long long>(s),
                      static_cast<long long>(s + r - 1));
      return 0;
    }
    out += r * FSI_SECTOR_SIZE;
    s += r;
  }
  return 1;
}

// Empties both caches. Entries are freed whatever their reference counts, so no reader may still
// be using a volume. Without the semaphores there is nothing to clear, and that counts as success.
int FSI_S_ClearCache(void) {
  if (!FSI_hVolumeMappingCacheEntrySemaphore || !FSI_hReadCachedSectorsCacheSemaphore) return 1;
  // The same order as in FSI_S_BorrowReaderVolume, which holds the reader semaphore while it takes
  // the mapping one; the reverse order could deadlock with it.
  M_SemaphoreTake(FSI_hReadCachedSectorsCacheSemaphore);
  M_SemaphoreTake(FSI_hVolumeMappingCacheEntrySemaphore);
  // The slots' references are dropped without being released, as the entries they count on are
  // freed just below.
  memset(FSI_sReadingSectorsCache, 0, sizeof FSI_sReadingSectorsCache);
  while (!IsListEmpty(&FSI_sVolumeMappingCacheListEntry)) {
    auto* e = CONTAINING_RECORD(RemoveHeadList(&FSI_sVolumeMappingCacheListEntry), FSI_VOLUME_MAPPING_CACHE_ENTRY_def,
                                sLink);
    FreeEntry(e);
  }
  FSI_dwNumberOfCachedVolumeMappings = 0;
  M_SemaphoreGive(FSI_hVolumeMappingCacheEntrySemaphore);
  M_SemaphoreGive(FSI_hReadCachedSectorsCacheSemaphore);
  return 1;
}
