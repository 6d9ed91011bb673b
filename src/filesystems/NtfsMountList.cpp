#include "filesystems/NtfsMountList.h"

#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsScan.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <cstring>

int NTFSBuildMountList(FS_VOLUME_INFO_def* v) {
  if (!v || !NtfsOf(v)) return 1;
  FreeSkipListAndMFTSectorList(NtfsOf(v));
  if (!NTFSAllocateResourcesForScan(v)) return 1;
  if (!GetMetaFilesInfo(v)) {
    FreeSkipListAndMFTSectorList(NtfsOf(v));
    NTFSFreeAllocatedResourcesForScan(v);
    return 1;
  }
  // The root record read in mount-table mode: a zeroed descriptor and no
  // catalog rebuild the volume's mount table and read no directory.
  FS_FILE_INFO_ENTRY_def root;
  memset(&root, 0, sizeof root);
  root.qwFileRefIndex = NTFS_ROOT_RECORD;
  root.wFlags = FS_FD_NOT_POOLED;
  ReadParseMFT(v, &root, 0, 0, nullptr, nullptr);
  FreeSectorsBlock(&root.sSectorsList);
  return 1;
}

int NTFS_BuildMountListInAllVolume(DWORD dwAgentID) {
  if (hFSVolumeSemaphore) M_SemaphoreTake(hFSVolumeSemaphore);
  for (FS_VOLUME_INFO_def* v = FS_FirstVolumeInfo(); v; v = FS_NextVolumeInfo(v)) {
    // Repository disks' NTFS volumes (their own type) are left alone.
    if (v->bFileSystemType != FS_TYPE_NTFS || !Ld(v->flValid) || !FS_IsBound(v)) continue;
    if (dwAgentID != FS_ALL_AGENTS) {
      FS_BOUND_VOLUME bound(v);
      if (!bound || !VMDB_IsVolumeFromAgent(bound.get(), dwAgentID)) continue;
    }
    NTFSBuildMountList(v);
  }
  if (hFSVolumeSemaphore) M_SemaphoreGive(hFSVolumeSemaphore);
  return 1;
}
