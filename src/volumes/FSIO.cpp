/*
 * Turns requests for logical sectors of a volume into transfers. A read of a volume with a job ID
 * is served by the snapshot reader; other requests are first mapped to a list of extents, whose
 * first disk number decides between the agent's data channel and the local extent walk. The local
 * walk frees each extent as it uses it, and a refused write frees the list itself. Reads with a
 * callback may finish in any order, so several extents share one heap record that the last
 * completion deletes.
 */
#include "volumes/FSIO.h"

#include "datamover/FSI.h"
#include "foundation/Date.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/ChainMgr.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/MntVol.h"
#include "volumes/VMAgentDisks.h"

#include <atomic>

namespace {
const char kStopFile[] = "Server/FileSystem/FS_IO";
const LONGLONG kSnapshotLogPeriodMs = 60 * 1000;

// Time of the last customer-log entry about a failed snapshot read (service
// clock, milliseconds); a lost update only lets one extra entry through.
std::atomic<LONGLONG> dwLastReadFromRepositoryFailedMessageTime{0};

// One read with a callback over several own-disk extents: completes once,
// after its last extent, with the OR of their statuses.
struct Combined {
  // Set to the full number of extents before the first read starts, since early extents can
  // complete while later ones are still being started.
  std::atomic<DWORD> dwLeft;
  std::atomic<DWORD> dwStatus;
  FS_IO_CALLBACK_def pfnCallback;
  void* pArgument;
};

void ExtentDone(DWORD status, void* argument) {
  auto* c = static_cast<Combined*>(argument);
  // Merged before the count drops, so whoever brings it to zero sees the status of every extent.
  c->dwStatus.fetch_or(status);
  // fetch_sub returns the value before the subtraction: with three extents the calls see 3, 2 and
  // 1, and only the one that sees 1 goes on.
  if (c->dwLeft.fetch_sub(1) != 1) return;
  const FS_IO_CALLBACK_def callback = c->pfnCallback;
  void* user = c->pArgument;
  const DWORD total = c->dwStatus.load();
  // The callback and its argument were copied out, so the record is gone before the caller's code
  // runs.
  delete c;
  callback(total, user);
}

// Traces each failed read but limits the customer log, where the entry names the chain and start
// date if the job can still be found.
void SnapshotReadFailed(DWORD job) {
  EVENT_LOG_TRACE(14, FSI, "FS_IO_S_ReadLogicalBlock, FSI_S_ReadCachedSectors failed- Can't read sectors \n");
  const LONGLONG now = DATE_S_GetNowInMilisecs();
  LONGLONG last = dwLastReadFromRepositoryFailedMessageTime.load(std::memory_order_relaxed);
  // Zero means nothing was logged yet. After an entry at 100000 ms, a failure at 160000 is still
  // held back and one at 160001 is logged.
  if (last && now - last <= kSnapshotLogPeriodMs) return;
  // Stored before the slower job lookup, so other reads failing meanwhile are already held back.
  dwLastReadFromRepositoryFailedMessageTime.store(now, std::memory_order_relaxed);
  JOB_BROWSE_INFO_def info{};
  INT policy = -1;
  DWORD signature = 0, start = 0;
  // The job's fields are copied under the queues lock; afterwards the record pointer serves only
  // as a sign that the job was found.
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* record = JOB_S_GetActiveJobByID(job);
  if (record) {
    policy = record->iPolicyID;
    signature = record->psSourceVolumeInfo ? record->psSourceVolumeInfo->dwVolumeSignature : 0;
    start = static_cast<DWORD>(record->iStartTime);
  }
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (record && JOB_S_GetJOBBrowseInfoFromFileByID(job, JOB_BROWSE_INFO_FROM_HISTORY, &info, 0, 1)) {
    char chain[CHAIN_MGR_DESCRIPTION_SIZE];
    CHAIN_MGR_S_GetChainDescription(static_cast<DWORD>(policy), signature, chain);
    char date[64];
    Date_FormatBriskoManagerStyleTime(start, date);
    CLOG_Add(FS_IO_MSG_SNAPSHOT_READ_FAILED, chain, date);
  } else {
    CLOG_Add(FS_IO_MSG_SNAPSHOT_READ_FAILED_JOB, static_cast<int>(job));
  }
}

// Maps the range; null (with the caller's trace line) when it cannot.
VM_PHYSICAL_PARTITION_def* Map(FS_VOLUME_INFO_def* v, QWORD start, QWORD count, const char* who) {
  // Tested first so that a volume without a binding gets its own trace line, apart from a mapping
  // that fails.
  if (!FS_IsBound(v)) {
    EVENT_LOG_TRACE(6, FSI, "%s - no connection to VM module \n", who);
    return nullptr;
  }
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  if (!FS_MapBoundRange(v, start, count, &list)) {
    EVENT_LOG_TRACE(6, FSI, "%s - Volume managment module is not ready \n", who);
    return nullptr;
  }
  return list;
}
}  // namespace

int FS_IO_AIO_S_Init(void) { return 1; }

DWORD FS_IO_RWLogicalBlock(VM_PHYSICAL_PARTITION_def* psExtents, void* pBuffer, int flWrite,
                           FS_IO_CALLBACK_def pfnCallback, void* pArgument) {
  DWORD total = 0;
  auto* at = static_cast<BYTE*>(pBuffer);
  // A read with a callback: one extent reports to the caller's callback
  // itself; several share one record that reports once, after the last.
  Combined* combined = nullptr;
  if (!flWrite && pfnCallback) {
    DWORD n = 0;
    // Counted in advance because the loop below frees the extents as it goes.
    for (VM_PHYSICAL_PARTITION_def* x = psExtents; x; x = x->psNext) ++n;
    if (!n) {
      pfnCallback(0, pArgument);  // nothing to read: done at once
      return 0;
    }
    if (n > 1) combined = new Combined{{n}, {0}, pfnCallback, pArgument};
  }
  while (VM_PHYSICAL_PARTITION_def* x = psExtents) {
    // The next extent is taken now, as this one is freed at the end of the pass.
    psExtents = x->psNext;
    DWORD r;
    if (flWrite) {
      // Writes are made one after another in this call, so their callback needs no shared record
      // and is called once after the loop.
      r = WriteBlock(x->qwStartSector, x->qwLength, at, x->dwDiskNumber);
    } else if (pfnCallback) {
      FS_IO_CALLBACK_def done = combined ? ExtentDone : pfnCallback;
      void* argument = combined ? static_cast<void*>(combined) : pArgument;
      r = FSWINDOWS_S_ReadAsync(x->dwDiskNumber, x->qwStartSector, x->qwLength, at, done, argument);
      // Without this call a shared record would never count down to zero and the caller would wait
      // for ever. After the last extent the record may already be deleted, so nothing below
      // touches it.
      if (r) done(r, argument);  // not started: it counts as completed with its failure
    } else {
      r = ReadBlock(x->qwStartSector, x->qwLength, at, x->dwDiskNumber);
    }
    total |= r;
    // Extents lie back to back in the buffer in list order: after one of 8 sectors, the next
    // starts 8 sectors further on.
    at += x->qwLength * VM_SECTOR_SIZE;
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x);
  }
  if (!pfnCallback) return total;
  // Under way: the callback carries every failure, a failed start included.
  if (flWrite) pfnCallback(total, pArgument);
  return 0;
}

DWORD FS_IO_S_ReadLogicalBlock(QWORD qwStartSector, QWORD qwSectors, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                               FS_IO_CALLBACK_def pfnCallback, void* pArgument) {
  if (!psVolume) {
    EVENT_LOG_TRACE(14, FSI, "FS_IO_S_ReadLogicalBlock - Null Volume \n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 2;
  }
  // Snapshot volumes are not mapped to extents at all, so this test has to come before Map.
  if (psVolume->dwJobID) {
    if (FSI_S_ReadCachedSectors(psVolume->dwJobID, pBuffer, qwStartSector, qwSectors)) {
      if (pfnCallback) pfnCallback(0, pArgument);
      return 0;
    }
    SnapshotReadFailed(psVolume->dwJobID);
    return 2;
  }
  VM_PHYSICAL_PARTITION_def* list = Map(psVolume, qwStartSector, qwSectors, "FS_IO_S_ReadLogicalBlock");
  if (!list) return 2;
  // Only the first extent is examined, and the whole list then takes that route.
  if (VMDB_IS_AGENT_DISK_NUMBER(list->dwDiskNumber)) {
    return DAS_S_ReadLogicalSectors(pBuffer, list, pfnCallback, pArgument) ? 0 : 4;
  }
  if (list->dwDiskNumber >= MOUNT_FIRST_DISK_NUMBER)
    EVENT_LOG_TRACE(6, FSI, "FS_IO_S_ReadLogicalBlock - MOUNT_FIRST_DISK_NUMBER\n");
  return FS_IO_RWLogicalBlock(list, pBuffer, 0, pfnCallback, pArgument);
}

DWORD FS_IO_S_WriteLogicalBlock(QWORD qwStartSector, QWORD qwSectors, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                                FS_IO_CALLBACK_def pfnCallback, void* pArgument, int flAgentWrites) {
  if (!psVolume) {
    EVENT_LOG_TRACE(14, FSI, "FS_IO_S_WriteLogicalBlock - Null Volume \n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
    return 2;
  }
  VM_PHYSICAL_PARTITION_def* list = Map(psVolume, qwStartSector, qwSectors, "FS_IO_S_WriteLogicalBlock");
  if (!list) return 2;
  // Refused before any data moves; the list has no other taker here, so it is freed.
  if (list->dwDiskNumber >= MOUNT_FIRST_DISK_NUMBER) {
    EVENT_LOG_TRACE(6, FSI, "FS_IO_S_WriteLogicalBlock - Cant write to mount volume\n");
    VM_S_FreeExtents(list);
    return 4;
  }
  auto* data = static_cast<BYTE*>(pBuffer);
  // This value doubles as the sign that no binding was found. The inner scope destroys the guard
  // before any transfer begins.
  DWORD type = VMDB_VOLUME_TYPES;
  {
    FS_BOUND_VOLUME bound(psVolume);
    if (bound) type = bound->dwType;
  }
  if (type == VMDB_VOLUME_TYPES) {  // unbound since it was mapped: the volume is going
    EVENT_LOG_TRACE(6, FSI, "FS_IO_S_WriteLogicalBlock - no connection to VM module \n");
    VM_S_FreeExtents(list);
    return 2;
  }
  if (type == VMDB_VOLUME_TYPE_SPARC_UFS || type == VMDB_VOLUME_TYPE_X86_UFS ||
      type == VMDB_VOLUME_TYPE_SOLARIS_VXFS) {
    // Checked before anything is written, so a later extent at sector 0 refuses the whole request
    // and not just a part of it.
    for (VM_PHYSICAL_PARTITION_def* x = list->psNext; x; x = x->psNext)
      if (x->qwStartSector == 0) {
        EVENT_LOG_TRACE(6, FSI, "FS_IO_S_WriteLogicalBlock - we must not write to sector 0 in UNIX\n");
        VM_S_FreeExtents(list);
        return 2;
      }
    if (list->qwStartSector == 0) {
      // Sector 0 of a disk holds its label: the first sector of the data is not written.
      list->qwStartSector = 1;
      // An extent with start 0 and length 8 becomes start 1 and length 7. The data pointer moves
      // on by one sector too, so the remaining sectors still get their own data.
      list->qwLength -= 1;
      list->qwOffset += 1;
      data += VM_SECTOR_SIZE;
      // The extent was just the label sector. If nothing follows it, the request succeeds with
      // nothing written, and the callback is told so.
      if (!list->qwLength) {
        VM_PHYSICAL_PARTITION_def* rest = list->psNext;
        MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, list);
        list = rest;
        if (!list) {
          if (pfnCallback) pfnCallback(0, pArgument);
          return 0;
        }
      }
    }
  }
  if (list->dwDiskNumber >= VMDB_FIRST_AGENT_DISK_NUMBER && flAgentWrites) {
    return DAS_S_WriteLogicalSectors(data, list, pfnCallback, pArgument) ? 0 : 4;
  }
  return FS_IO_RWLogicalBlock(list, data, 1, pfnCallback, pArgument);
}
