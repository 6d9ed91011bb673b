#include "volumes/VM.h"

#include "service/EventLog.h"

#include <cstdlib>
#include <cstring>

MEM_POOL_def VM_sPhysicalPartitionsMemoryPool;
MEM_POOL_def VM_sLogicalPartitionsMemoryPool;
M_SEMAPHORE_HANDLE_def* VM_hDataBaseProtectionSemaphore = nullptr;

static LIST_ENTRY s_sPhysicalDisks;
static LIST_ENTRY s_sVolumes;
static int s_flInitialized = 0;

int VM_S_Init(void) {
  if (s_flInitialized) return 1;
  if (!VM_hDataBaseProtectionSemaphore && !(VM_hDataBaseProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, VM_IF, "VM_S_Init: Can't create VM_hDataBaseProtectionSemaphore\n");
    return 0;
  }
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
  InitializeHeadList(&s_sPhysicalDisks);
  InitializeHeadList(&s_sVolumes);
  s_flInitialized = 1;
  return 1;
}

// Under the lock.
static VMDB_PHYSICAL_DISK* VM_FindDisk(DWORD dwDiskNumber) {
  for (LIST_ENTRY* e = s_sPhysicalDisks.Flink; e != &s_sPhysicalDisks; e = e->Flink) {
    VMDB_PHYSICAL_DISK* d = CONTAINING_RECORD(e, VMDB_PHYSICAL_DISK, sLink);
    if (d->dwDiskNumber == dwDiskNumber) return d;
  }
  return nullptr;
}

VMDB_PHYSICAL_DISK* VM_GetPhysicalDiskBYPhysicalDiskNumber(DWORD dwDiskNumber) {
  if (!s_flInitialized) return nullptr;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  VMDB_PHYSICAL_DISK* d = VM_FindDisk(dwDiskNumber);
  if (d && !d->flValid) d = nullptr;
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  return d;
}

template <class T>
static void VM_FreeList(MEM_POOL_def* pool, T* list) {
  while (list) {
    T* next = list->psNext;
    MEM_S_FreeChunk(pool, list);
    list = next;
  }
}

// Appends an entry at *pppTail; null when the pool is dry.
template <class T>
static T* VM_Append(MEM_POOL_def* pool, T*** pppTail) {
  T* e = static_cast<T*>(MEM_S_GetChunk(pool));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  **pppTail = e;
  *pppTail = &e->psNext;
  return e;
}

int VM_S_GetLogicalSectorsFromPhysicalSectors(DWORD dwDiskSignature, QWORD qwStartSector, QWORD qwSectors,
                                              DWORD dwUnit, VM_LOGICAL_PARTITION_def** ppList) {
  if (!ppList) return 0;
  *ppList = nullptr;
  if (!s_flInitialized || dwUnit == 0) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetLogicalSectorsFromPhysicalSectors: invalid request (unit %u)\n", dwUnit);
    return 0;
  }
  if (qwSectors == 0) return 1;
  const QWORD end = qwSectors > ~0ULL - qwStartSector ? ~0ULL : qwStartSector + qwSectors;
  VM_LOGICAL_PARTITION_def* head = nullptr;
  VM_LOGICAL_PARTITION_def** tail = &head;
  QWORD covered = 0;
  int ok = 1;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  for (LIST_ENTRY* v = s_sVolumes.Flink; ok && v != &s_sVolumes; v = v->Flink) {
    VMDB_VOLUME* vol = CONTAINING_RECORD(v, VMDB_VOLUME, sLink);
    for (DWORD i = 0; ok && i < vol->dwExtents; ++i) {
      const VM_VOLUME_EXTENT_def& x = vol->asExtents[i];
      VMDB_PHYSICAL_DISK* disk = VM_FindDisk(x.dwDiskNumber);
      if (!disk || !disk->flValid || disk->dwSignature != dwDiskSignature) continue;
      QWORD from = qwStartSector > x.qwPhysicalStart ? qwStartSector : x.qwPhysicalStart;
      QWORD to = x.qwPhysicalStart + x.qwLength < end ? x.qwPhysicalStart + x.qwLength : end;
      if (from >= to) continue;
      covered += to - from;
      QWORD ls = x.qwLogicalStart + (from - x.qwPhysicalStart);
      QWORD le = ls + (to - from);
      for (QWORD unit = ls - ls % dwUnit; unit < le; unit += dwUnit) {
        VM_LOGICAL_PARTITION_def* e = VM_Append(&VM_sLogicalPartitionsMemoryPool, &tail);
        if (!e) {
          ok = 0;
          break;
        }
        e->qwStartSector = unit;
        e->qwLength = (le < unit + dwUnit ? le : unit + dwUnit) - unit;
      }
    }
  }
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  if (!ok) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetLogicalSectorsFromPhysicalSectors: can't allocate a logical extent\n");
    VM_FreeList(&VM_sLogicalPartitionsMemoryPool, head);
    return 0;
  }
  if (covered < end - qwStartSector)
    EVENT_LOG_TRACE(8, VM_IF,
                    "VM_S_GetLogicalSectorsFromPhysicalSectors: %llu of %llu sectors from %llu on disk 0x%x belong to "
                    "no volume\n",
                    static_cast<unsigned long long>(end - qwStartSector - covered),
                    static_cast<unsigned long long>(qwSectors), static_cast<unsigned long long>(qwStartSector),
                    dwDiskSignature);
  *ppList = head;
  return 1;
}

int VM_S_GetPhysicalCoverOfVolume(VMDB_VOLUME* psVolume, DWORD, DWORD, VM_PHYSICAL_PARTITION_def** ppList) {
  if (!ppList) return 0;
  *ppList = nullptr;
  if (!s_flInitialized || !psVolume) return 0;
  VM_PHYSICAL_PARTITION_def* head = nullptr;
  VM_PHYSICAL_PARTITION_def** tail = &head;
  int ok = 1;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  for (DWORD i = 0; i < psVolume->dwExtents; ++i) {
    VM_PHYSICAL_PARTITION_def* e = VM_Append(&VM_sPhysicalPartitionsMemoryPool, &tail);
    if (!e) {
      ok = 0;
      break;
    }
    e->dwDiskNumber = psVolume->asExtents[i].dwDiskNumber;
    e->qwStartSector = psVolume->asExtents[i].qwPhysicalStart;
    e->qwLength = psVolume->asExtents[i].qwLength;
  }
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  if (!ok) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetPhysicalCoverOfVolume: can't allocate a physical extent\n");
    VM_FreeList(&VM_sPhysicalPartitionsMemoryPool, head);
    return 0;
  }
  *ppList = head;
  return 1;
}

int VM_S_GetPhysicalSectorsFromLogicalSectors(VMDB_VOLUME* psVolume, QWORD qwStartSector, QWORD qwSectors,
                                              VM_PHYSICAL_PARTITION_def** ppList) {
  if (!ppList) return 0;
  *ppList = nullptr;
  if (!s_flInitialized || !psVolume) return 0;
  VM_PHYSICAL_PARTITION_def* head = nullptr;
  VM_PHYSICAL_PARTITION_def** tail = &head;
  int ok = 1;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  if (qwStartSector >= psVolume->qwSectors) {
    M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetPhysicalSectorsFromLogicalSectors: sector %llu is beyond the volume\n",
                    static_cast<unsigned long long>(qwStartSector));
    return 0;
  }
  QWORD left = psVolume->qwSectors - qwStartSector;
  const QWORD end = qwStartSector + (qwSectors < left ? qwSectors : left);
  for (DWORD i = 0; i < psVolume->dwExtents; ++i) {
    const VM_VOLUME_EXTENT_def& x = psVolume->asExtents[i];
    QWORD from = qwStartSector > x.qwLogicalStart ? qwStartSector : x.qwLogicalStart;
    QWORD to = x.qwLogicalStart + x.qwLength < end ? x.qwLogicalStart + x.qwLength : end;
    if (from >= to) continue;
    VM_PHYSICAL_PARTITION_def* e = VM_Append(&VM_sPhysicalPartitionsMemoryPool, &tail);
    if (!e) {
      ok = 0;
      break;
    }
    e->dwDiskNumber = x.dwDiskNumber;
    e->qwStartSector = x.qwPhysicalStart + (from - x.qwLogicalStart);
    e->qwLength = to - from;
  }
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  if (!ok) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetPhysicalSectorsFromLogicalSectors: can't allocate a physical extent\n");
    VM_FreeList(&VM_sPhysicalPartitionsMemoryPool, head);
    return 0;
  }
  *ppList = head;
  return 1;
}

VMDB_PHYSICAL_DISK* VM_S_AddPhysicalDisk(DWORD dwDiskNumber, DWORD dwSignature) {
  if (!s_flInitialized) return nullptr;
  VMDB_PHYSICAL_DISK* d = static_cast<VMDB_PHYSICAL_DISK*>(calloc(1, sizeof(VMDB_PHYSICAL_DISK)));
  if (!d) return nullptr;
  d->dwDiskNumber = dwDiskNumber;
  d->dwSignature = dwSignature;
  d->flValid = 1;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  if (VM_FindDisk(dwDiskNumber)) {
    M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
    free(d);
    return nullptr;
  }
  InsertTailList(&s_sPhysicalDisks, &d->sLink);
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  return d;
}

VMDB_VOLUME* VM_S_AddVolume(void) {
  if (!s_flInitialized) return nullptr;
  VMDB_VOLUME* v = static_cast<VMDB_VOLUME*>(calloc(1, sizeof(VMDB_VOLUME)));
  if (!v) return nullptr;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  InsertTailList(&s_sVolumes, &v->sLink);
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  return v;
}

int VM_S_AddVolumeExtent(VMDB_VOLUME* psVolume, DWORD dwDiskNumber, QWORD qwPhysicalStart, QWORD qwLength) {
  if (!s_flInitialized || !psVolume || qwLength == 0) return 0;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  int ok = psVolume->dwExtents < VM_MAX_VOLUME_EXTENTS && qwLength <= ~0ULL - psVolume->qwSectors &&
           qwLength <= ~0ULL - qwPhysicalStart;
  if (ok) {
    VM_VOLUME_EXTENT_def& x = psVolume->asExtents[psVolume->dwExtents++];
    x.dwDiskNumber = dwDiskNumber;
    x.qwPhysicalStart = qwPhysicalStart;
    x.qwLogicalStart = psVolume->qwSectors;
    x.qwLength = qwLength;
    psVolume->qwSectors += qwLength;
  }
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
  return ok;
}

void VM_S_ClearDataBase(void) {
  if (!s_flInitialized) return;
  M_SemaphoreTake(VM_hDataBaseProtectionSemaphore);
  while (!IsListEmpty(&s_sVolumes)) free(CONTAINING_RECORD(RemoveHeadList(&s_sVolumes), VMDB_VOLUME, sLink));
  while (!IsListEmpty(&s_sPhysicalDisks))
    free(CONTAINING_RECORD(RemoveHeadList(&s_sPhysicalDisks), VMDB_PHYSICAL_DISK, sLink));
  M_SemaphoreGive(VM_hDataBaseProtectionSemaphore);
}
