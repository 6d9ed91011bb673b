#include "volumes/VM.h"

#include "foundation/FileWrappers.h"
#include "foundation/mlCat.h"
#include "service/EventLog.h"
#include "volumes/EFI.h"
#include "volumes/FSWindows.h"
#include "volumes/LVM.h"
#include "volumes/MntVol.h"
#include "volumes/VMAgentDisks.h"
#include "volumes/VMUpdate.h"

#include <cstring>

MEM_POOL_def VM_sPhysicalPartitionsMemoryPool;
MEM_POOL_def VM_sLogicalPartitionsMemoryPool;
DWORD VM_uiPhysicalPartitonsIDCounter = 0;
DWORD VM_uiVolumeDummyID = 20000, VM_uiComponentDummyID = 30000, VM_uiPartitonDummyID = 40000,
      VM_uiDiskDummyID = 10000;
VM_SCAN_STATISTICS_def sFSScanStatistics;

// The volume manager's customer-log texts.
static const ML_CAT_MESSAGE_def VM_asMessages[] = {
    {7554, "QVS7554E The partition table of the disk with signature 0x%x is not valid. Volumes on this disk can not "
           "be protected."},
};

int VM_S_Init(void) {
  if (!VM_UPDATE_S_InitLocks()) return 0;
  if (!VM_sPhysicalPartitionsMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&VM_sPhysicalPartitionsMemoryPool, sizeof(VM_PHYSICAL_PARTITION_def),
                           VM_PARTITIONS_POOL_INITIAL, VM_PARTITIONS_POOL_GROWTH, "VM_sPhysicalPartitionsMemoryPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Can't create VM_sPhysicalPartitionsMemoryPool\n");
    return 0;
  }
  if (!VM_sLogicalPartitionsMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&VM_sLogicalPartitionsMemoryPool, sizeof(VM_LOGICAL_PARTITION_def),
                           VM_PARTITIONS_POOL_INITIAL, VM_PARTITIONS_POOL_GROWTH, "VM_sLogicalPartitionsMemoryPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Can't create VM_sLogicalPartitionsMemoryPool\n");
    return 0;
  }
  if (!MNTVOL_S_Init() || !VM_DB_S_Init() || !EFI_S_Init() || !LVM_S_Init()) return 0;
  ml_catRegisterMessages(VM_asMessages, sizeof VM_asMessages / sizeof VM_asMessages[0]);
  return 1;
}

VMDB_PHYSICAL_DISK* VM_GetPhysicalDiskBYPhysicalDiskNumber(DWORD dwDiskNumber) {
  VMDB_PHYSICAL_DISK* found = nullptr;
  void* cursor = nullptr;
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
  sFSScanStatistics.qwOperations.fetch_add(1, std::memory_order_relaxed);
  sFSScanStatistics.qwTimeMs.fetch_add(EndTime(watch), std::memory_order_relaxed);
  return result;
}

DWORD VM_ReadSector(DWORD dwDiskNumber, QWORD qwSector, void* pBuffer) {
  return VM_ReadSectors(dwDiskNumber, qwSector, pBuffer, 1);
}

DWORD VM_ReadSectors(DWORD dwDiskNumber, QWORD qwSector, void* pBuffer, DWORD dwCount) {
  if (dwDiskNumber >= MOUNT_FIRST_DISK_NUMBER)
    return MNTVOL_S_ReadSectorsFromMountDisk(dwDiskNumber, qwSector, pBuffer, dwCount);
  if (dwDiskNumber >= VMDB_FIRST_AGENT_DISK_NUMBER) {
    if (!DAS_S_ReadBlock) return 4;
    return DAS_S_ReadBlock(dwDiskNumber, qwSector, dwCount, pBuffer, nullptr, nullptr) ? 0 : 4;
  }
  LARGE_INTEGER watch;
  StartTime(&watch);
  return VM_Counted(ReadBlock(qwSector, dwCount, pBuffer, dwDiskNumber), &watch);
}

DWORD VM_WriteSectors(DWORD dwDiskNumber, QWORD qwSector, const void* pBuffer, DWORD dwCount) {
  if (dwDiskNumber >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(14, VM_IF, "VM_WriteSectors: Sorry, VM_WriteSectors failed for mount volume\n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 4;
  }
  if (dwDiskNumber >= VMDB_FIRST_AGENT_DISK_NUMBER) {
    if (!DAS_S_WriteBlock) return 4;
    return DAS_S_WriteBlock(dwDiskNumber, qwSector, dwCount, const_cast<void*>(pBuffer), nullptr, nullptr) ? 0 : 4;
  }
  LARGE_INTEGER watch;
  StartTime(&watch);
  return VM_Counted(WriteBlock(qwSector, dwCount, pBuffer, dwDiskNumber), &watch);
}
