// The storage layout text of the graphical administrative client and the
// free space of mounted repository volumes.
#include "manager/MgrShow.h"

#include "agents/DAS.h"
#include "foundation/BoundedText.h"
#include "foundation/WinUtilsVolumes.h"
#include "foundation/EventLog.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The text in the caller's buffer, with the size tokens of the layout.
struct Layout : BOUNDED_TEXT_def {
  using BOUNDED_TEXT_def::BOUNDED_TEXT_def;
  // A size in bytes: MB below a gigabyte, else GB.
  void Bytes(double bytes) {
    // The limit is 1 GiB, so 536870912 bytes give "$512.000 MB" and 1610612736 bytes give "$1.500
    // GB". The leading "$" is the field separator, which is why the callers add none before a
    // size.
    if (bytes < 1073741824.0)
      Add("$%.03f MB", bytes / 1048576.0);
    else
      Add("$%.03f GB", bytes / 1073741824.0);
  }
};

// The disk whose first partition carries the volume (through a nested
// volume's own first partition), or null.
VMDB_DISK* DiskOfVolume(const VMDB_VOLUME* v) {
  // Follows only the first component and its first partition at each level. The limit of four
  // levels also ends the walk if nested volumes ever refer to each other in a circle; the result
  // is then null.
  for (int depth = 0; v && depth < 4; ++depth) {
    if (v->sComponentList.Flink == nullptr || v->sComponentList.Flink == &v->sComponentList) return nullptr;
    const VMDB_COMPONENT* c = CONTAINING_RECORD(v->sComponentList.Flink, VMDB_COMPONENT, sVolumeLink);
    if (c->sPartitionList.Flink == nullptr || c->sPartitionList.Flink == &c->sPartitionList) return nullptr;
    const VMDB_PARTITION* p = CONTAINING_RECORD(c->sPartitionList.Flink, VMDB_PARTITION, sComponentLink);
    // A partition that lies on another volume carries the dead pointer in place of a disk, so this
    // test has to come before psDisk is used as a disk below.
    if ((void*)p->psDisk == VMDB_DEAD_POINTER && VMDB_IS_SET(p->psSubVolume)) {
      v = p->psSubVolume;
      continue;
    }
    return VMDB_IS_SET(p->psDisk) ? p->psDisk : nullptr;
  }
  return nullptr;
}

// Appends one disk record. Every branch writes the same twelve "$" fields after the "Disk" index,
// leaving a field empty where it has no value, so a reader can go by position. A change to one
// branch must keep the count in the others.
void DiskRecord(Layout& t, DWORD index, const VMDB_PHYSICAL_DISK* pd) {
  const DWORD n = pd->uiPhysicalDiskNumber;
  const bool agent = n >= VMDB_FIRST_AGENT_DISK_NUMBER;
  t.Add(index == 0 ? "!@#!@#Disk%d$%d" : "$!@#!@#Disk%d$%d", static_cast<int>(index), static_cast<int>(n));
  QWORD sectors = pd->qwSize;
  if (agent) {
    char owner[256] = "", name[DAS_DISK_NAME_SIZE + 1] = "";
    DAS_S_GetDiskAgentName(n, owner);
    DAS_S_GetDiskName(n, name);
    t.Add("$%s$%s$%s%s", "DAS", owner, "", name);
    QWORD cylinders = 0;
    DWORD tracks = 0, sectorsPerTrack = 0;
    // For an agent's disk this length replaces the qwSize taken above; both are counted in sectors
    // of 512 bytes.
    sectors = DAS_S_GetDiskLengthInSectors(n, &cylinders, &tracks, &sectorsPerTrack);
  } else {
    char wwn[DC_WWN_SIZE + 1] = "";
    DWORD length = DC_WWN_SIZE;
    // An empty name counts as missing too. The buffer is zeroed and one byte longer than the
    // length passed in, which leaves room for the terminator.
    if (!DC_S_GetDiskWWN(n, wwn, &length) || !wwn[0]) snprintf(wwn, sizeof wwn, "%s", MGR_SHOW_NO_WWN);
    t.Add("$%s$%s$%s", wwn, pd->szName, pd->szSerialNumber);
  }
  t.Add("%s", pd->flIsRepository ? "$Repository" : pd->flDynamic ? "$Dynamic" : "$Basic");
  t.Bytes(static_cast<double>(sectors) * 512.0);
  const bool ownRepository = pd->flIsRepository && pd->flOwnRepository;
  if (agent) {
    t.Add("$$");
  } else if (ownRepository) {
    ULONGLONG free = 0;
    // The mount IDs of a repository disk are consecutive: a first volume of 40 with three volumes
    // sums 40, 41 and 42.
    for (DWORD i = 0; i < pd->dwRepositoryVolumes; ++i) free += MGR_SHOW_GetRepositoryFreeSize(pd->dwFirstRepositoryVolume + i);
    if (free == ~0ULL)
      t.Add("$");
    else
      t.Bytes(static_cast<double>(free));
    t.Add("$%s", pd->szOwner);
  } else if (pd->flIsRepository) {
    // The free space is measured only for our own repositories, so its field stays empty here and
    // the owner still lands in the next one.
    t.Add("$$%s", pd->szOwner);
  } else {
    t.Add("$$");
  }
  if (agent) {
    // Agent disks get fixed figures and leave before the best values are asked for.
    t.Add("$%d$%d$%d", 16, 1, 0);
    t.Add("$0");
    return;
  }
  DC_BEST_VALUES_def b{};
  DC_S_GetBestValues(n, &b);
  const DWORD power = ownRepository ? b.dwWritePower : b.dwReadPower;
  // The power is stored as an exponent plus one, with 0 for no value: 5 is shown as 16, 1 as 1 and
  // 0 as 0.
  t.Add("$%d$%d$%d", power ? 1 << (power - 1) : 0, static_cast<int>(ownRepository ? b.dwWriteParallel : b.dwReadParallel),
        static_cast<int>(ownRepository ? b.dwWriteMegabits : b.dwReadMegabits));
  t.Add("$%d", static_cast<int>(b.dwLongOperationState));
}

// Appends one volume record. The caller must have found the volume's disk through DiskOfVolume
// first: that proves the component list is not empty, and the first component is read here without
// a check.
void VolumeRecord(Layout& t, DWORD index, const VMDB_VOLUME* v, const FS_VOLUME_INFO_def* info) {
  t.Add("$!@#!@#Vol%d", static_cast<int>(index));
  const char* kind = "$UnKnown";
  if (v->dwComponents >= 2) {
    kind = "$Mirror";
  } else {
    const VMDB_COMPONENT* c = CONTAINING_RECORD(v->sComponentList.Flink, VMDB_COMPONENT, sVolumeLink);
    if (c->eComponentType == VMDB_COMPONENT_TYPE_STRIPE) kind = "$Stripe";
    if (c->eComponentType == VMDB_COMPONENT_TYPE_BASIC) kind = "$Basic";
    if (c->eComponentType == VMDB_COMPONENT_TYPE_RAID5) kind = "$Raid";
  }
  t.Add("%s", kind);
  // A file-system type without a name is shown by its number.
  if (info->bFileSystemType < 10)
    t.Add("$%s", FS_PartitionTypes[info->bFileSystemType]);
  else
    t.Add("$%u", static_cast<unsigned>(info->bFileSystemType));
  t.Add("$%08x", v->physicalSig);
  t.Add("$%s", info->szLogicalName);
  // The size is in 512-byte sectors, 2048 to the MB: 1048576 sectors give "$512.000 MB" and
  // 3145728 give "$1.500 GB".
  if (v->qwSize < 2097152)
    t.Add("$%.03f MB", static_cast<double>(v->qwSize) / 2048.0);
  else
    t.Add("$%.03f GB", static_cast<double>(v->qwSize) / 2097152.0);
}

}  // namespace

// Returns 0 when no volume has this mount ID, so such a volume adds nothing to the sum in
// DiskRecord. The path is copied while the bound volume is in scope, because the free space is
// queried after that scope has ended.
ULONGLONG MGR_SHOW_GetRepositoryFreeSize(DWORD dwMountID) {
  const FS_VOLUME_INFO_def* info = GetPVolumeInfoByMountId(dwMountID);
  if (!info) return 0;
  char path[VMDB_NAME_SIZE + FS_LOGICAL_NAME_SIZE];
  {
    FS_BOUND_VOLUME bound(info);
    snprintf(path, sizeof path, "%s", bound && bound->szMount[0] ? bound->szMount : info->szLogicalName);
  }
  return WinUtils_S_GetVolumeFreeSpace(path);
}

// A missing disk is reported as 0xFFFFFFFF, not 0, since 0 can be a real disk number.
DWORD MGR_SHOW_Get_PhisicalDiskNumber(const VMDB_DISK* psDisk) {
  return psDisk && VMDB_IS_SET(psDisk->pPhysicalDisk) ? psDisk->pPhysicalDisk->uiPhysicalDiskNumber : 0xFFFFFFFFu;
}

// On entry *pdwLength is the size of the buffer, on success the length used; on failure it is left
// unchanged. A result of 1 may also mean that only the busy text was written.
int MGR_Build_SANLayout(char* pszText, DWORD* pdwLength, int flPrint) {
  if (!pszText || !pdwLength) return 0;
  Layout t(pszText, *pdwLength);
  if (!VM_hInVMUpdateProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(VM_hInVMUpdateProtectionSemaphore, MGR_SHOW_LOCK_WAIT_MS)) {
    t.Add("%s", MGR_SHOW_BUSY_TEXT);
    if (t.full) return 0;
    *pdwLength = t.used;
    return 1;
  }
  // The records stay while the update lock is held; each list is walked on
  // its own.
  std::vector<VMDB_DISK*> disks;
  void* cursor = nullptr;
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_DISK, &cursor))
    do disks.push_back(static_cast<VMDB_DISK*>(cursor));
    while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_DISK, &cursor) && cursor && disks.size() < VMDB_MAX_DISKS);
  // A failure here is only traced; the disks collected so far are still used.
  if (!VM_DB_S_EndGetting(VMDB_LIST_TYPE_DISK))
    EVENT_LOG_TRACE(18, MGR, "MGR_Build_SANLayout:VM_DB_S_EndGetting(VMDB_LIST_TYPE_DISK) return FALSE end of the loop\n");
  std::vector<VMDB_VOLUME*> volumes;
  if (VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor))
    do volumes.push_back(static_cast<VMDB_VOLUME*>(cursor));
    while (VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_VOLUME, &cursor) && cursor && volumes.size() < VMDB_MAX_VOLUMES);
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_VOLUME);

  int result = 1;
  DWORD index = 0;
  // Checked before each record, while fits() is checked after it: this one stops early when space
  // runs low, the other catches a record that was longer than the reserve.
  auto room = [&]() {
    if (t.Left() >= MGR_SHOW_ROOM_PER_RECORD) return true;
    EVENT_LOG_TRACE(18, MGR, "MGR_Build_SANLayout:  Insufficient buffer \n");
    return false;
  };
  auto fits = [&]() {
    if (!t.full) return true;
    EVENT_LOG_TRACE(18, MGR, "MGR_Build_SANLayout:  Memory overflow, may cause corruptions\n");
    return false;
  };
  for (VMDB_DISK* d : disks) {
    // Skipped disks use up no index, so the records stay numbered without gaps: if the second of
    // three disks has no physical disk, the others become Disk0 and Disk1.
    if (!VMDB_IS_SET(d->pPhysicalDisk)) continue;
    const VMDB_PHYSICAL_DISK* pd = d->pPhysicalDisk;
    if (!room()) {
      result = 0;
      break;
    }
    DiskRecord(t, index++, pd);
    if (!fits()) {
      result = 0;
      break;
    }
    if (pd->flIsRepository) continue;
    DWORD volumeIndex = 0;
    for (VMDB_VOLUME* v : volumes) {
      // A volume is listed only under the disk of its first partition, so a mirror or stripe
      // across several disks appears once. The volume numbers restart at 0 for each disk.
      if (DiskOfVolume(v) != d) continue;
      const FS_VOLUME_INFO_def* info = GetPVolumeInfoByVMVolume(v);
      if (!info) continue;
      if (!room()) {
        result = 0;
        break;
      }
      VolumeRecord(t, volumeIndex++, v, info);
      if (!fits()) {
        result = 0;
        break;
      }
    }
    // The breaks above leave only the volume loop; this one ends the disk loop as well.
    if (!result) break;
  }
  // The loops are left by break and never by return, so this single release covers success and
  // failure alike.
  M_SemaphoreGive(VM_hInVMUpdateProtectionSemaphore);
  if (!result) {
    // Nothing is handed out when the text did not fit.
    if (t.size) pszText[0] = 0;
    return 0;
  }
  if (flPrint) printf("\n\n%s\n\n", pszText);
  *pdwLength = t.used;
  return 1;
}
