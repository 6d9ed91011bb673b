// Reads and writes of one buffer over a list of physical extents: one block
// request per extent on an agent disk, and one completion for the whole.
#include "agents/DAS.h"
#include "agents/DasInternal.h"
#include "foundation/EventLog.h"

#include <cstring>

namespace {

// Turns a list of physical extents into block requests on agent disks and folds their results into
// one answer. DAS_LogicalSectors takes a counting record from a pool, posts a request for an
// extent on an agent disk and frees the extents as it walks them. With a callback, whoever brings
// the count to zero, a finishing part or the issuing call, reports and frees the record. Without
// one, the issuing call returns the result itself. The count and the success flag change only
// under DAS_hProtectionSemaphore.
bool DAS_IsAgentDisk(DWORD dwDiskNumber) {
  return dwDiskNumber >= DAS_FIRST_DISK_NUMBER && dwDiskNumber <= DAS_LAST_AGENT_DISK_NUMBER;
}

void DAS_FreeLogical_ASSUME_LOCK(DAS_LOGICAL_BLOCK_INFORMATION_def* psLogical) {
  MEM_S_FreeChunk(&DAS_sLogicalBlocksInformationMemoryPool, psLogical);
}

// One part has ended (lock held): the last one tells the caller.
void DAS_LogicalPartDone(DWORD dwStatus, void* pArgument) {
  auto* l = static_cast<DAS_LOGICAL_BLOCK_INFORMATION_def*>(pArgument);
  // Cleared on failure and not set again, so one failed part fails the whole request whatever
  // order the parts end in.
  if (dwStatus) l->bSuccess = 0;
  if (--l->dwOutstanding) return;
  // If the first part of a read fails and the last ends with 0, the caller gets DAS_STATUS_FAILED,
  // because earlier codes are not kept.
  DWORD status = DAS_STATUS_SUCCESS;
  // A read reports the last part's failure, else 4; a write always 4.
  if (!l->bSuccess) status = !l->bWrite && dwStatus ? dwStatus : DAS_STATUS_FAILED;
  // Runs with the lock still held, and before the record that supplies the callback and its
  // argument is freed.
  l->pfnCallback(status, l->pArgument);
  DAS_FreeLogical_ASSUME_LOCK(l);
}

}  // namespace

bool DAS_IsLogicalPartCallback(DAS_BLOCK_CALLBACK_def pfnCallback) { return pfnCallback == DAS_LogicalPartDone; }

namespace {

int DAS_LogicalSectors(bool bWrite, void* pBuffer, VM_PHYSICAL_PARTITION_def* psExtents,
                       DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument) {
  const char* name = bWrite ? "DAS_S_WriteLogicalSectors" : "DAS_S_ReadLogicalSectors";
  if (!psExtents) {
    EVENT_LOG_TRACE(6, DAS, "%s - No data is needed, imposibble \n", name);
    return 0;
  }
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  auto* l = static_cast<DAS_LOGICAL_BLOCK_INFORMATION_def*>(MEM_S_GetChunk(&DAS_sLogicalBlocksInformationMemoryPool));
  if (l) {
    memset(l, 0, sizeof *l);
    // For two posted extents the count goes 1, 2, 3, and the two parts and the closing decrement
    // bring it back to 0. Without the guard, a part that ended early could reach 0 and free the
    // record while the loop still uses it.
    l->dwOutstanding = 1;  // the issuing call's guard
    l->bSuccess = 1;
    l->bWrite = bWrite ? 1 : 0;
    l->pfnCallback = pfnCallback;
    l->pArgument = pArgument;
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  if (!l) {
    EVENT_LOG_TRACE(16, DAS, "%s: Could not get psLogicalBlockInformation", name);
    return 0;
  }
  QWORD position = 0;  // bytes
  VM_PHYSICAL_PARTITION_def* e = psExtents;
  while (e) {
    // Read now, because the extent goes back to its pool before the loop moves on.
    VM_PHYSICAL_PARTITION_def* next = e->psNext;
    if (DAS_IsAgentDisk(e->dwDiskNumber)) {
      M_SemaphoreTake(DAS_hProtectionSemaphore);
      // Counted before posting, since the part may end before the post call returns.
      ++l->dwOutstanding;
      M_SemaphoreGive(DAS_hProtectionSemaphore);
      BYTE* at = static_cast<BYTE*>(pBuffer) + position;
      const DWORD sectors = static_cast<DWORD>(e->qwLength);
      const int posted = bWrite ? DAS_S_WriteBlock(e->dwDiskNumber, e->qwStartSector, sectors, at,
                                                   pfnCallback ? DAS_LogicalPartDone : nullptr, l)
                                : DAS_S_ReadBlock(e->dwDiskNumber, e->qwStartSector, sectors, at,
                                                  pfnCallback ? DAS_LogicalPartDone : nullptr, l);
      // A part that was refused, or issued without a callback, gets no DAS_LogicalPartDone, so its
      // count is taken back here.
      if (!posted || !pfnCallback) {
        M_SemaphoreTake(DAS_hProtectionSemaphore);
        --l->dwOutstanding;
        if (!posted) l->bSuccess = 0;
        M_SemaphoreGive(DAS_hProtectionSemaphore);
        if (!posted) EVENT_LOG_TRACE(12, DAS, "%s: Sorry, DAS_S_ReadBlock request failed \n", name);
      }
    } else {
      EVENT_LOG_TRACE(12, DAS, "%s: Sorry, physical disk in not DAS [%d]\n", name, static_cast<int>(e->dwDiskNumber));
    }
    // With extents of 8 and 16 sectors, the second uses the buffer from byte 8 * DAS_SECTOR_SIZE.
    position += e->qwLength * DAS_SECTOR_SIZE;
    if (!MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, e)) {
      EVENT_LOG_TRACE(16, DAS, "DAS_S_WriteLogicalSectors: Could not MEM_S_FreeChunk of psPhysicalPartition\n");
      return 2;
    }
    e = next;
  }
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  int result = 1;
  if (pfnCallback) {
    // Zero here means no part is still pending, so this call reports; otherwise the last part
    // will. The result is 1 either way, and a part's failure reaches the caller through the
    // callback.
    if (--l->dwOutstanding == 0) {
      pfnCallback(l->bSuccess ? DAS_STATUS_SUCCESS : DAS_STATUS_FAILED, pArgument);
      DAS_FreeLogical_ASSUME_LOCK(l);
    }
  } else {
    result = l->bSuccess;
    DAS_FreeLogical_ASSUME_LOCK(l);
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return result;
}

}  // namespace

int DAS_S_ReadLogicalSectors(void* pBuffer, VM_PHYSICAL_PARTITION_def* psExtents, DAS_BLOCK_CALLBACK_def pfnCallback,
                             void* pArgument) {
  return DAS_LogicalSectors(false, pBuffer, psExtents, pfnCallback, pArgument);
}

int DAS_S_WriteLogicalSectors(void* pBuffer, VM_PHYSICAL_PARTITION_def* psExtents, DAS_BLOCK_CALLBACK_def pfnCallback,
                              void* pArgument) {
  return DAS_LogicalSectors(true, pBuffer, psExtents, pfnCallback, pArgument);
}
