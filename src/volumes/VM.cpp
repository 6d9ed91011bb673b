/*
 * Starts the volume-layout modules, looks up disks by number and carries sector reads and writes
 * to the right transport. VM_S_Init comes first: it clears the shared state, makes the locks,
 * pools and database, and registers the message texts before it formats the sanity report from
 * them. After that the disk number alone decides the path of a transfer: the mounted-volume
 * module, the agents' data channel or the server's own drives. An agent's answer is turned into
 * the 0-for-success form that own drives use, and only own-drive transfers are counted in
 * sFSScanStatistics.
 */
#include "volumes/VM.h"

#include "foundation/FileWrappers.h"
#include "foundation/mlCat.h"
#include "foundation/EventLog.h"
#include "volumes/EFI.h"
#include "volumes/FSWindows.h"
#include "volumes/LVM.h"
#include "volumes/MntVol.h"
#include "volumes/VMAgentDisks.h"
#include "volumes/VMLinks.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>

MEM_POOL_def VM_sPhysicalPartitionsMemoryPool;
MEM_POOL_def VM_sLogicalPartitionsMemoryPool;
DWORD VM_uiPhysicalPartitonsIDCounter = 0;
DWORD VM_uiVolumeDummyID = 20000, VM_uiComponentDummyID = 30000, VM_uiPartitonDummyID = 40000,
      VM_uiDiskDummyID = 10000;
VM_SCAN_STATISTICS_def sFSScanStatistics;

// The volume manager's catalogue texts.
static const ML_CAT_MESSAGE_def VM_asMessages[] = {
    {7510, "QVS7510E Reading the snapshot of %s taken on %s from the repository failed."},
    {7511, "QVS7511E Reading the snapshot of job %d from the repository failed."},
    {7546, "QVS7546E The volumes of agent %s were not updated: the server can hold at most %d volumes."},
    {7547, "QVS7547E The disks of agent %s were not updated: the server can hold at most %d disks."},
    {7554, "QVS7554E The partition table of the disk with signature 0x%x is not valid. Volumes on this disk can not "
           "be protected."},
    {10059, "A repository location is not available."},
    {10060, "A repository location is owned by another server."},
    {10061, "The signature file of a repository location is missing."},
    {10062, "The signature file of a repository location does not match."},
    {10063, "A repository location is full."},
    {10064, "A repository location can not be written."},
    {10065, "The file system of a repository location is corrupted."},
    {10066, "The network path of a repository location can not be reached."},
    {10067, "A repository disk is not protected."},
    {10068, "Unknown repository problem."},
    {10069, "Check that the location's disk or share is connected and reachable."},
    {10070, "Take the location back or remove it from the repository."},
    {10071, "Restore the signature file of the location or take the location again."},
    {10072, "Free space on the location or add a location to the repository."},
    {10073, "Check the access rights of the server on the location."},
    {10074, "Run a file-system check of the location."},
    {10075, "Check the network connection and the credentials of the share."},
};

// The texts of the repository sanity report.
static int VM_InitManagerStrings(void) {
  // Indexed like the problem texts, which run from message 10059 on: entry 4 pairs 10063 (location
  // full) with 10072 (free space). Entry 9 uses 10068 for both the problem and the recovery.
  static const int kRecovery[VM_SANITY_TEXTS] = {10069, 10069, 10070, 10071, 10072, 10073, 10074, 10075, 10075, 10068};
  for (int i = 0; i < VM_SANITY_TEXTS; ++i) {
    char* text = nullptr;
    if (ml_catSprintf(&text, 10059 + i) && text)
      snprintf(MANAGER_DEFS_szSanityProblemString[i], VM_SANITY_TEXT_SIZE, "%s", text);
    ml_catFreeNotNull(text);
    // Cleared so that a failed second call can not leave the pointer to the freed first text,
    // which would then be freed again.
    text = nullptr;
    if (ml_catSprintf(&text, kRecovery[i]) && text)
      snprintf(MANAGER_DEFS_szSanityProblemRecoveryString[i], VM_SANITY_TEXT_SIZE, "%s", text);
    ml_catFreeNotNull(text);
  }
  return 1;
}

static bool CreatePool(MEM_POOL_def* pool, DWORD size, const char* name) {
  // A pool with a lock already exists, so a repeated start keeps it together with the extents
  // handed out from it.
  if (pool->hLock || MEM_S_CreateMEMPool(pool, size, VM_PARTITIONS_POOL_INITIAL, VM_PARTITIONS_POOL_GROWTH, name))
    return true;
  EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Sorry, can't create the %s\n", name);
  return false;
}

int VM_S_Init(void) {
  MNTVOL_S_Init();
  if (!LVM_S_Init()) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: LVM_S_Init failed \n");
    return 0;
  }
  // Taken before VM_UPDATE_S_InitLocks runs, while a null handle still tells a first start. On a
  // repeated call the suspend counter keeps its value, so suspensions in force are not forgotten.
  const bool first = !VM_hSuspendUpdateProtectionSemaphore;
  VM_flDelayedSpreadFilesInRepository = 0;
  if (first) VM_uiProtectionSemaphoreSuspendConter = 0;
  VM_uiPhysicalPartitonsIDCounter = 0;
  VM_flDataBaseIsValid = 0;
  VM_flInUpdating = 0;
  if (!VM_UPDATE_S_InitLocks()) return 0;
  if (!CreatePool(&VM_sLogicalPartitionsMemoryPool, sizeof(VM_LOGICAL_PARTITION_def), "VM_sLogicalPartitionsMemoryPool") ||
      !CreatePool(&VM_sPhysicalPartitionsMemoryPool, sizeof(VM_PHYSICAL_PARTITION_def), "VM_sPhysicalPartitionsMemoryPool"))
    return 0;
  if (!VM_DB_S_Init()) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Sorry, VM_DB_S_Init FAILED\n");
    return 0;
  }
  if (!EFI_S_Init()) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Sorry, EFI_S_Init FAILED\n");
    return 0;
  }
  // Must come before VM_InitManagerStrings, which fetches messages 10059 to 10075 by number.
  ml_catRegisterMessages(VM_asMessages, sizeof VM_asMessages / sizeof VM_asMessages[0]);
  if (!VM_InitManagerStrings()) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Sorry, VM_InitManagerStrings FAILED\n");
    return 0;
  }
  return 1;
}

VMDB_PHYSICAL_DISK* VM_GetPhysicalDiskBYPhysicalDiskNumber(DWORD dwDiskNumber) {
  VMDB_PHYSICAL_DISK* found = nullptr;
  void* cursor = nullptr;
  // The first call takes the list's lock even for an empty list, so VM_DB_S_EndGetting has to
  // follow on every path; that is why a match breaks out instead of returning. The cursor is
  // tested too, since the step past the last record returns 1 with a null cursor.
  for (int r = VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PHYSICAL_DISK, &cursor); r && cursor;
       r = VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PHYSICAL_DISK, &cursor)) {
    auto* d = static_cast<VMDB_PHYSICAL_DISK*>(cursor);
    if (d->uiPhysicalDiskNumber == dwDiskNumber && d->flValid) {
      found = d;
      break;
    }
  }
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PHYSICAL_DISK);
  return found;
}

// ---- sector I/O routed by disk number

static const char kStopFile[] = "Server/FileSystem/VolumeManagment/vm";

// Counts one own-disk transfer and its time; returns its result.
static DWORD VM_Counted(DWORD result, const LARGE_INTEGER* watch) {
  // The transfer is this function's first argument, so it has already run between StartTime and
  // the EndTime below. Relaxed order is enough because the counters guard no other data.
  sFSScanStatistics.qwOperations.fetch_add(1, std::memory_order_relaxed);
  sFSScanStatistics.qwTimeMs.fetch_add(EndTime(watch), std::memory_order_relaxed);
  return result;
}

DWORD VM_ReadSector(DWORD dwDiskNumber, QWORD qwSector, void* pBuffer) {
  return VM_ReadSectors(dwDiskNumber, qwSector, pBuffer, 1);
}

DWORD VM_ReadSectors(DWORD dwDiskNumber, QWORD qwSector, void* pBuffer, DWORD dwCount) {
  // The highest range is tested first, as a mounted-volume number also lies above the agent limit.
  // Disk 40000 fails with 4, disk 12000 goes to its agent and disk 3 to the server's own drive.
  if (dwDiskNumber >= MOUNT_FIRST_DISK_NUMBER)
    return MNTVOL_S_ReadSectorsFromMountDisk(dwDiskNumber, qwSector, pBuffer, dwCount);
  if (dwDiskNumber >= VMDB_FIRST_AGENT_DISK_NUMBER) {
    return DAS_S_ReadBlock(dwDiskNumber, qwSector, dwCount, pBuffer, nullptr, nullptr) ? 0 : 4;
  }
  LARGE_INTEGER watch;
  StartTime(&watch);
  return VM_Counted(ReadBlock(qwSector, dwCount, pBuffer, dwDiskNumber), &watch);
}

DWORD VM_WriteSectors(DWORD dwDiskNumber, QWORD qwSector, const void* pBuffer, DWORD dwCount) {
  // Writes are refused here rather than passed to the mounted-volume module; the stop message is
  // only traced and the call returns 4.
  if (dwDiskNumber >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_WriteSectors: Sorry, VM_WriteSectors failed for mount volume\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 4;
  }
  if (dwDiskNumber >= VMDB_FIRST_AGENT_DISK_NUMBER) {
    return DAS_S_WriteBlock(dwDiskNumber, qwSector, dwCount, const_cast<void*>(pBuffer), nullptr, nullptr) ? 0 : 4;
  }
  LARGE_INTEGER watch;
  StartTime(&watch);
  return VM_Counted(WriteBlock(qwSector, dwCount, pBuffer, dwDiskNumber), &watch);
}
