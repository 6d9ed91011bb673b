// Bitmap reads in step with copy-on-write, on the caller's (scan) thread: the
// read is registered in the job's agent list, the piece is read from the
// volume, the agents are asked to mark its physical runs, and the caller
// waits on the job's bitmap semaphore until the synchroniser has patched in
// what the agents preserved (COW_SYNC_S_BitmapBlockReply and the agent data,
// in CowReads.cpp) or the job went.
#include "cow/CowBitmapReads.h"

#include "agents/AGI.h"
#include "cow/AgiCowMarks.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <cstring>
#include <vector>

namespace {

// Physical disks numbered from here on are the agents' disks.
constexpr DWORD kFirstAgentDisk = 10000;

struct PhysicalRun {
  DWORD dwDiskSignature;
  QWORD qwStart;
  DWORD dwLength;
  bool flAgentDisk;
};

// The physical runs of the piece in order; false when a sector of it cannot
// be mapped to a disk.
bool PhysicalRuns(VMDB_VOLUME* vol, QWORD qwStart, QWORD qwLength, std::vector<PhysicalRun>* out) {
  bool ok = true;
  if (VM_hDBProtectionSemaphore) M_SemaphoreTake(VM_hDBProtectionSemaphore);
  for (QWORD at = qwStart, end = qwStart + qwLength; at < end;) {
    QWORD physical = 0, remaining = 0;
    DWORD disk = 0;
    if (!VM_Get_PhysicalSectorFromLogicSector(at, vol, &physical, &remaining, &disk) || !remaining) {
      ok = false;
      break;
    }
    const VMDB_PHYSICAL_DISK* pd = VM_GetPhysicalDiskBYPhysicalDiskNumber(disk);
    if (!pd) {
      EVENT_LOG_TRACE(12, COW_SYNC,
                      "ReaquestBitmapBlockNotificationFromAgent: Sorry, can't find psPhysicalDiskInfo for disk id [%d] \n",
                      static_cast<int>(disk));
      ok = false;
      break;
    }
    const QWORD take = remaining < end - at ? remaining : end - at;
    out->push_back({pd->dwDiskSignature, physical, static_cast<DWORD>(take), disk >= kFirstAgentDisk});
    at += take;
  }
  if (VM_hDBProtectionSemaphore) M_SemaphoreGive(VM_hDBProtectionSemaphore);
  return ok;
}

// Takes the bitmap read out of the job's list and frees it (its buffer is the
// caller's); the job's state goes back to running.
void DropRead(DWORD dwJobID, DWORD dwReadID) {
  M_SemaphoreTake(hCowJobListsSemaphore);
  if (COW_JOB_def* job = FindMatchingJobInList(dwJobID)) {
    job->dwState = COW_JOB_STATE_RUNNING;
    LIST_ENTRY* list = &job->sWaitingForAgentResponseList;
    COW_DATA* found = nullptr;
    for (LIST_ENTRY* v = list->Flink; v != list && !found; v = v->Flink) {
      COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
      for (LIST_ENTRY* d = vol->sCOWData.Flink; d != &vol->sCOWData && !found; d = d->Flink)
        if (CONTAINING_RECORD(d, COW_DATA, sVolumeLink)->dwID == dwReadID)
          found = CONTAINING_RECORD(d, COW_DATA, sVolumeLink);
    }
    if (found) {
      while (!IsListEmpty(&found->sNotifications)) {
        COW_DATA* n = CONTAINING_RECORD(RemoveHeadList(&found->sNotifications), COW_DATA, sNotifications);
        InitializeHeadList(&n->sNotifications);
        COW_SYNC_S_FreeNotification(n);
        if (job->dwClientNotifications) --job->dwClientNotifications;
      }
      SignaturesManagment_S_ReleaseBlock(found->psSignatures);
      found->psSignatures = nullptr;
      RemoveCOWReadFromList(found);
      if (found->eFlags & COW_FLAG_BITMAP_DETACHED) delete[] found->pbBuffer;
      found->pbBuffer = nullptr;
      ReleaseCOWData(found);
    }
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
}

// A read whose reader stopped waiting keeps a buffer of its own, so that
// agent data arriving later never reaches the caller's memory; it stays in
// the job's list until its reply completes it or the job goes.
bool DetachRead(DWORD dwJobID, DWORD dwReadID, QWORD qwLength) {
  bool found = false;
  M_SemaphoreTake(hCowJobListsSemaphore);
  if (COW_JOB_def* job = FindMatchingJobInList(dwJobID)) {
    job->dwState = COW_JOB_STATE_RUNNING;
    LIST_ENTRY* list = &job->sWaitingForAgentResponseList;
    for (LIST_ENTRY* v = list->Flink; v != list; v = v->Flink) {
      COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
      for (LIST_ENTRY* d = vol->sCOWData.Flink; d != &vol->sCOWData; d = d->Flink) {
        COW_DATA* r = CONTAINING_RECORD(d, COW_DATA, sVolumeLink);
        if (r->dwID != dwReadID || r->eType != COW_QUELM_BITMAP_BLOCK_TYPE) continue;
        r->pbBuffer = new BYTE[qwLength * 512]();
        r->eFlags |= COW_FLAG_BITMAP_DETACHED;
        found = true;
      }
    }
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  return found;
}

// Asks every agent of the job that holds a run to mark it, all in one
// multi-message; completes at once when no agent was asked. 1, or 0.
int ReaquestBitmapBlockNotificationFromAgent(DWORD dwJobID, DWORD dwReadID, const std::vector<PhysicalRun>& runs) {
  if (!AGI_hProtectionSemaphore || !AGI_hMultiMessageProtectionSemaphore) return 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage();
  if (!mm) {
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "ReaquestBitmapBlockNotificationFromAgent: Sorry, can't get psMultiMessage \n");
    return 0;
  }
  mm->dwJobID = dwJobID;
  int ok = 1;
  for (const PhysicalRun& run : runs)
    if (!AGI_S_SyncSectors(dwJobID, run.dwDiskSignature, dwReadID, run.qwStart, run.dwLength, mm)) {
      EVENT_LOG_TRACE(12, COW_SYNC,
                      "ReaquestBitmapBlockNotificationFromAgent: could not request synchronization for FS Bitmap\n");
      ok = 0;
      break;
    }
  const bool none = mm->dwPendingAgents == 0;
  const DWORD id = mm->dwID;
  // Agents asked before a failure answer a multi-message that is gone.
  if (!ok) AGI_S_FreeMultiMessage(mm);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (ok && none) return AGI_S_SyncSectorsReply(0, dwJobID, dwReadID, id);
  return ok;
}

DWORD ScaledWait(void) {
  const DWORD scale = INI_S_GetClockScale();
  const DWORD ms = COW_SYNC_BITMAP_WAIT_MS / (scale ? scale : 1);
  return ms ? ms : 1;
}

}  // namespace

int COW_SYNC_S_ReadBitMapBlock(QWORD qwStart, QWORD qwLength, FS_VOLUME_INFO_def* psVolume, DWORD dwJobID,
                               void* pBuffer) {
  if (!psVolume || !pBuffer || !qwLength || qwLength > COW_SYNC_BITMAP_MAX_SECTORS) return 0;
  if (GEN_flDebugPrintCOWBitmapSyncronizer.load())
    EVENT_LOG_PrintBitMap(
        "COW_SYNC_S_ReadBitMapBlock: Synchronizing bitmap, logical sector %d, length %d for JOB%d (File System)\n",
        static_cast<int>(qwStart), static_cast<int>(qwLength), static_cast<int>(dwJobID));
  std::vector<PhysicalRun> runs;
  bool mapped = true;
  {
    FS_BOUND_VOLUME vol(psVolume);
    if (vol) mapped = PhysicalRuns(vol.get(), qwStart, qwLength, &runs);
  }
  if (!mapped) {
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: the bitmap piece at %d cannot be mapped to its disks\n",
                    static_cast<int>(qwStart));
    return 0;
  }
  bool onAgentDisk = false;
  for (const PhysicalRun& r : runs) onAgentDisk |= r.flAgentDisk;

  if (!hCowJobListsSemaphore) return 0;
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* job = FindMatchingJobInList(dwJobID);
  if (!job) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: there is no job for this bitmap read [%d] \n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!onAgentDisk) {
    // No agent writes there: the server's read is the point in time.
    M_SemaphoreGive(hCowJobListsSemaphore);
    if (FS_IO_S_ReadLogicalBlock(qwStart, qwLength, pBuffer, psVolume, nullptr, nullptr) != 0) {
      EVENT_LOG_TRACE(12, COW_SYNC,
                      "COW_SYNC_S_ReadBitMapBlock: ReadCOWDataFromDisk : Sorry, can't read data from disk \n");
      return 0;
    }
    return 1;
  }
  job->dwState = COW_JOB_STATE_BITMAP_READ;
  job->psVolumeInfo = psVolume;
  COW_DATA* r = GetNewCOWData();
  if (r && !(r->psSignatures = SignaturesManagment_S_GetNew())) {
    ReleaseCOWData(r);
    r = nullptr;
  }
  if (!r) {
    job->dwState = COW_JOB_STATE_RUNNING;
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: could not allocate COW_DATA\n");
    return 0;
  }
  r->eType = COW_QUELM_BITMAP_BLOCK_TYPE;
  r->dwVolumeID = psVolume->dwVolumeSignature;
  r->qwStartSector = qwStart;
  r->qwLengthInSectors = qwLength;
  r->dwID = GetNewReadID();
  r->dwJobID = dwJobID;
  r->dwRequestedAt = COW_SYNC_NO_VALUE;
  r->pbBuffer = static_cast<BYTE*>(pBuffer);
  const DWORD readID = r->dwID;
  if (!InsertCOWReadInList(&job->sWaitingForAgentResponseList, r)) {
    SignaturesManagment_S_ReleaseBlock(r->psSignatures);
    ReleaseCOWData(r);
    job->dwState = COW_JOB_STATE_RUNNING;
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: could not allocate COW Volume for job %d\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  M_SemaphoreGive(hCowJobListsSemaphore);

  if (FS_IO_S_ReadLogicalBlock(qwStart, qwLength, pBuffer, psVolume, nullptr, nullptr) != 0) {
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: ReadCOWDataFromDisk : Sorry, can't read data from disk \n");
    DropRead(dwJobID, readID);
    return 0;
  }
  M_SemaphoreTake(hCowJobListsSemaphore);
  job = FindMatchingJobInList(dwJobID);
  if (job) job->dwBitmapResult = 1;
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!job) {
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: there is no job for this bitmap read (2) [%d] \n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!ReaquestBitmapBlockNotificationFromAgent(dwJobID, readID, runs)) {
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_ReadBitMapBlock: Sorry, couldn't talk to agents \n");
    DropRead(dwJobID, readID);
    return 0;
  }
  M_SemaphoreTake(hCowJobListsSemaphore);
  job = FindMatchingJobInList(dwJobID);
  M_SEMAPHORE_HANDLE_def* wake = job && job->hBitMapSemaphore ? job->hBitMapSemaphore->hSemaphore : nullptr;
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!wake) {
    EVENT_LOG_TRACE(12, COW_SYNC, "2.COW_SYNC_S_ReadBitMapBlock: there is no job for this bitmap read (3) [%d] \n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!M_SemaphoreTakeWithTimeout(wake, ScaledWait())) {
    EVENT_LOG_TRACE(12, COW_SYNC,
                    "COW_SYNC_S_ReadBitMapBlock: psCOWJob->hBitMapSemaphore->hSem returned with time out at job [%d] \n",
                    static_cast<int>(dwJobID));
    // A read completed since the time-out gave the semaphore: that wake is
    // this read's, not the next one's.
    if (!DetachRead(dwJobID, readID, qwLength)) M_SemaphoreTakeWithTimeout(wake, 0);
    return 0;
  }
  M_SemaphoreTake(hCowJobListsSemaphore);
  job = FindMatchingJobInList(dwJobID);
  int result = 0;
  if (job) {
    job->dwState = COW_JOB_STATE_RUNNING;
    result = job->dwBitmapResult ? 1 : 0;
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!job)
    EVENT_LOG_TRACE(12, COW_SYNC, "2.COW_SYNC_S_ReadBitMapBlock: there is no job for this bitmap read (4) [%d] \n",
                    static_cast<int>(dwJobID));
  return result;
}
