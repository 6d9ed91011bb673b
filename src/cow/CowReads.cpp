// The synchroniser's block reads: notifications, check points, agent data.
#include "cow/CowReads.h"

#include "cow/CowBitmapReads.h"

#include "cow/AgiCowData.h"
#include "datamover/DM.h"
#include "datamover/DmCow.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <cstring>
#include <utility>
#include <vector>

namespace {

// Work that must not run under hCowJobListsSemaphore (it takes the job
// queues' lock): job aborts and blocks handed to the data mover. Collected
// under hCowJobListsSemaphore, run by Flush after it is given back.
struct Handover {
  DWORD dwJobID;
  // Counted in units of COW_READ_BLOCK_BYTES, not in sectors; CompleteRead converts it from the
  // read's start sector.
  QWORD qwBlock;
  // A chunk of DM_sStorageBlocksMemoryPool that belongs to this entry from the moment CompleteRead
  // queues it. It passes to the data mover when DM_COW_S_CowData accepts it, otherwise Flush gives
  // it back to the pool.
  BYTE* pbBuffer;
};
// Both vectors are read and changed only under hCowJobListsSemaphore. They are allocated once and
// never destroyed, so a thread still running at process exit does not meet a destroyed vector.
std::vector<std::pair<DWORD, int>>& g_aborts = *new std::vector<std::pair<DWORD, int>>;
std::vector<Handover>& g_handovers = *new std::vector<Handover>;

// Call with hCowJobListsSemaphore held. The job is not aborted here but at the next Flush, so the
// caller goes on with the job's record still in place and has to leave its lists consistent.
void AbortLater(DWORD dwJobID, int iEvent) { g_aborts.emplace_back(dwJobID, iEvent); }

// Runs what was collected; the caller holds none of the synchroniser's locks.
void Flush(void) {
  // The swap empties the shared vectors while the semaphore is held, so an entry is run by exactly
  // one thread. That can be another thread than the one that queued it, as a Flush takes whatever
  // has been collected so far.
  std::vector<std::pair<DWORD, int>> aborts;
  std::vector<Handover> handovers;
  M_SemaphoreTake(hCowJobListsSemaphore);
  aborts.swap(g_aborts);
  handovers.swap(g_handovers);
  M_SemaphoreGive(hCowJobListsSemaphore);
  // Blocks go out before the aborts, so data already completed for a job reaches the data mover
  // ahead of that job's abort.
  for (const Handover& h : handovers) {
    if (DM_COW_S_CowData(h.dwJobID, h.qwBlock, h.pbBuffer, 0, 0, 0)) continue;
    EVENT_LOG_TRACE(12, COW_SYNC, "ReceiveAgentData: failed to send COW data to Data Mover\n");
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, h.pbBuffer);
  }
  // Every text of these events names the job.
  for (const auto& a : aborts) JOB_S_AbortEx(a.first, a.second, static_cast<int>(a.first));
}

// Lets a handler flush and return in one statement. The caller must have given back
// hCowJobListsSemaphore, because Flush takes it again and then calls into code that takes the job
// queues' lock.
int Flushed(int iResult) {
  Flush();
  return iResult;
}

// Frees one job's copy of a notification; its signature lists are shared
// with the original, which the fan-out frees.
void ReleaseCopy(COW_DATA* n) {
  // Cleared before the free, so that the free finds no lists on this copy and the original's stay
  // intact.
  n->psReadSignatures = n->psWriteSignatures = nullptr;
  COW_SYNC_S_FreeNotification(n);
}

// Value k of a signature list, or false past its end.
bool ValueAt(const SIGNATURES_LIST_BLOCK_def* b, QWORD k, DWORD* pdwValue) {
  // Whole blocks are skipped by their count until k falls inside one. With blocks of 3 and 2
  // values, k = 4 skips the first block and reads value 1 of the second; k = 5 runs off the chain
  // and gives false, with *pdwValue left untouched.
  for (; b; b = b->pNext) {
    if (k < b->bCount) {
      *pdwValue = b->adwValues[k];
      return true;
    }
    k -= b->bCount;
  }
  return false;
}

// 1 when the agent is one of the job's agents, or the job is not active
// (the synchroniser's own look-up then decides).
bool FromAgentOfJob(DWORD dwJobID, DWORD dwAgent) {
  // This takes the job queues' lock, so it must be called before hCowJobListsSemaphore is taken,
  // as AddNotificationData does. Without the manager's semaphore there is no queue to look in and
  // the agent is let through.
  if (!MGR_hJobQueuesProtectionSemaphore) return true;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  bool ok = j == nullptr;
  if (j)
    for (LIST_ENTRY* e = j->sAgentsList.Flink; e != &j->sAgentsList && !ok; e = e->Flink)
      ok = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID == dwAgent;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return ok;
}

void PrintRead(COW_DATA* r) {
  PrintToTrace("Read Data:\n");
  PrintToTrace("ID = 0x%x, dwVolumeID = 0x%x, eFlags = 0x%x, qwStartSector = %lld, qwLengthInSectors = %lld\n",
               r->dwID, r->dwVolumeID, r->eFlags, static_cast<long long>(r->qwStartSector),
               static_cast<long long>(r->qwLengthInSectors));
  PrintToTrace("PutAgentSignaturesInRead: Notification Data:\n");
  for (LIST_ENTRY* e = r->sNotifications.Flink; e != &r->sNotifications; e = e->Flink) {
    const COW_DATA* n = CONTAINING_RECORD(e, COW_DATA, sNotifications);
    // Each printed pair is a start and a length, not a start and an end: "read 100-8" means
    // sectors 100 to 107.
    PrintToTrace("COW ID 0x%x, agent 0x%x, read %lld-%lld write %lld-%lld\n", n->dwID, n->dwAgent,
                 static_cast<long long>(n->qwStartSector), static_cast<long long>(n->qwLengthInSectors),
                 static_cast<long long>(n->qwWriteStart), static_cast<long long>(n->qwWriteLength));
  }
}

// Enters one notification's signatures into the read's table: first every
// WRITE, then every READ signature; physical sector x is slot
// x - piece physical start + the piece's first sector within the read.
void PutAgentSignaturesInRead(COW_DATA* n, COW_DATA* r, const VM_LOGICAL_PARTITION_def* p) {
  // The constant that turns a physical sector into a slot; signed, as it is usually negative. With
  // a piece at logical 1024, offset 8, physical 5000, and a read starting at 1024, base is 1024 +
  // 8 - 1024 - 5000 = -4992, so physical sector 5003 lands in slot 11.
  const long long base = static_cast<long long>(p->qwStartSector + p->qwOffset) -
                         static_cast<long long>(r->qwStartSector) - static_cast<long long>(p->qwPhysicalSector);
  const struct {
    const SIGNATURES_LIST_BLOCK_def* list;
    QWORD start, length;
    DWORD type;
    const char* error;
  } passes[] = {
      {n->psWriteSignatures, n->qwWriteStart, n->qwWriteLength, WRITE_SIGNATURE,
       "PutAgentSignaturesInRead: problem in inserting read signatures (1) \n"},
      {n->psReadSignatures, n->qwStartSector, n->qwLengthInSectors, READ_SIGNATURE,
       "PutAgentSignaturesInRead: problem in inserting read signatures (2) \n"},
  };
  for (const auto& pass : passes) {
    for (QWORD k = 0; k < pass.length; ++k) {
      DWORD value;
      // A list with fewer values than its range has sectors ends this pass only; the next pass
      // still runs.
      if (!ValueAt(pass.list, k, &value)) break;
      const long long slot = static_cast<long long>(pass.start + k) + base;
      // Sectors outside the read are skipped, not treated as an error: a bitmap notification may
      // begin before the read or reach past its end.
      if (slot < 0 || slot >= static_cast<long long>(r->qwLengthInSectors)) continue;
      // A refused signature ends both passes. The notification stays attached to the read with
      // what was entered up to then.
      if (SignaturesManagment_S_Add(static_cast<QWORD>(slot), value, pass.type, n->dwID, r->psSignatures,
                                    n->dwAgent))
        continue;
      EVENT_LOG_TRACE(14, COW_SYNC, "%s", pass.error);
      PrintRead(r);
      return;
    }
  }
}

// The notification of one piece of a split: the parts of the whole one's
// ranges and signature lists that fall inside the piece.
COW_DATA* CreateNewCOWNotification(const COW_DATA* n, VM_LOGICAL_PARTITION_def* p) {
  // The caller keeps ownership of p when null comes back and has to free it. On success the new
  // record points to p, and the value lists it holds are its own copies, so the caller frees them
  // once they are entered in a read.
  COW_DATA* c = GetNewCOWData();
  if (!c) return nullptr;
  c->eType = COW_QUELM_NOTIFICATION_TYPE;
  c->dwID = n->dwID;
  c->dwVolumeID = n->dwVolumeID;
  c->dwDisk = n->dwDisk;
  c->dwJobID = n->dwJobID;
  c->dwAgent = n->dwAgent;
  if (c->psJobList) {
    EVENT_LOG_TRACE(14, COW_SYNC, "CreateNewCOWNotification : no job list is allowed at this stage\n");
    ReleaseCOWData(c);
    return nullptr;
  }
  const QWORD ps = p->qwPhysicalSector, pe = p->qwPhysicalSector + p->qwPhysicalLength;
  // The overlap of [s, s + len) with the piece, and the values of the list in it.
  auto part = [&](const SIGNATURES_LIST_BLOCK_def* list, QWORD s, QWORD len, SIGNATURES_LIST_BLOCK_def** out,
                  QWORD* start, QWORD* length) {
    // Both ranges are half open. For a piece at physical 1000 to 1128 and a range of 64 sectors
    // from 1100, a = 1100 and b = 1128, so the part is 28 sectors long and takes values 0 to 27.
    // Without an overlap the part becomes an empty range at the piece's start and the loop below
    // does not run.
    const QWORD a = s > ps ? s : ps, b = s + len < pe ? s + len : pe;
    *start = a < b ? a : ps;
    *length = a < b ? b - a : 0;
    for (QWORD x = a; x < b; ++x) {
      DWORD value;
      // The list may end before the range does; the part keeps its length and just holds fewer
      // values, which PutAgentSignaturesInRead copes with.
      if (!ValueAt(list, x - s, &value)) break;
      if (!SignaturesList_S_Add(value, out)) return false;
    }
    return true;
  };
  // The read range is the part of the agent's read range inside the piece,
  // so that READ signature k stays with read start + k.
  if (!part(n->psReadSignatures, n->qwStartSector, n->qwLengthInSectors, &c->psReadSignatures, &c->qwStartSector,
            &c->qwLengthInSectors) ||
      !part(n->psWriteSignatures, n->qwWriteStart, n->qwWriteLength, &c->psWriteSignatures, &c->qwWriteStart,
            &c->qwWriteLength)) {
    COW_SYNC_S_FreeNotification(c);
    return nullptr;
  }
  // Set only after both parts succeeded, so the failure path above frees the new record without
  // touching the caller's piece.
  c->psLogicalPiece = p;
  return c;
}

// Attaches a notification to a read by read start and enters its signatures.
int AttachToRead(COW_DATA* n, COW_DATA* r, const VM_LOGICAL_PARTITION_def* p) {
  // On a mismatch nothing has been linked yet, so the notification is still the caller's to free.
  if (n->dwJobID != r->dwJobID) {
    EVENT_LOG_TRACE(14, COW_SYNC, "AddNewDataToExistingRead: Missmatch JOB [%d] <> [%d]\n",
                    static_cast<int>(n->dwJobID), static_cast<int>(r->dwJobID));
    return 0;
  }
  // Finds the first notification with a larger read start and links the new one in front of it;
  // InsertTailList on an entry inserts before that entry, and on the head it appends. With starts
  // 10, 20 and 30, a new 20 goes between the old 20 and the 30.
  LIST_ENTRY* e = r->sNotifications.Flink;
  while (e != &r->sNotifications && CONTAINING_RECORD(e, COW_DATA, sNotifications)->qwStartSector <= n->qwStartSector)
    e = e->Flink;
  InsertTailList(e, &n->sNotifications);
  n->psRead = r;
  PutAgentSignaturesInRead(n, r, p);
  return 1;
}

// Starts the protected read of the read's block in the data mover.
bool ReadCOWDataFromDisk(COW_DATA* r) {
  // The buffer comes from a pool whose chunks hold one block, so a longer read would overrun it.
  // This check and the volume look-up come before the chunk is taken, so their failure leaves
  // nothing to give back.
  if (r->qwLengthInSectors * 512 > COW_READ_BLOCK_BYTES) {
    EVENT_LOG_TRACE(14, COW_SYNC, "ReadCOWDataFromDisk: Mem pool chunk is not big enough \n");
    return false;
  }
  if (!FindVolumeInfoBySignature(r->dwVolumeID)) {
    EVENT_LOG_TRACE(14, COW_SYNC, "ReadCOWDataFromDisk: Could not find volume 0x%x\n", r->dwVolumeID);
    return false;
  }
  auto* buffer = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
  if (!buffer) {
    EVENT_LOG_TRACE(14, COW_SYNC, "ReadCOWDataFromDisk: can't allocate DM_sStorageBlocksMemoryPool\n");
    return false;
  }
  r->pbBuffer = buffer;
  // The flag marks the record as still referenced by the data mover. ReadVokBlockReply and
  // COWReadCompleted take a read without it for one whose job has been released, and free it, so
  // it has to stand before the message is posted.
  r->eFlags |= COW_FLAG_DISK_READ_IN_FLIGHT;
  DM_COW_PROTECTED_READ_PAYLOAD_def p{};
  p.dwJobID = r->dwJobID;
  p.pbBuffer = buffer;
  // The read is expected to start on a block boundary, as the division drops any remainder. With
  // blocks of 65536 bytes, sector 256 is byte 131072 and so block 2.
  p.qwBlockNumber = r->qwStartSector * 512 / COW_READ_BLOCK_BYTES;
  p.pfnCompletion = ReadVokBlockReply;
  // The data mover gets the bare pointer, so the record has to outlive the request whatever
  // happens to the job in the meantime.
  p.pvCompletionArgument = r;
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &p, sizeof p);
  if (DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK, payload, 0)) return true;
  EVENT_LOG_TRACE(14, COW_SYNC, "ReadCOWDataFromDisk : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_BLOCK job [%d]\n",
                  static_cast<int>(r->dwJobID));
  // No completion will come for a message that was not posted. Flag and buffer are undone here so
  // that InsertNewDataToNewList can release the read itself.
  r->eFlags &= ~COW_FLAG_DISK_READ_IN_FLIGHT;
  r->pbBuffer = nullptr;
  MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, buffer);
  return false;
}

// A new read of the piece's block in the new list, with the notification as
// its first, and its disk read started. On failure nothing of it is kept
// and the notification is free again.
int InsertNewDataToNewList(COW_JOB_def* job, COW_DATA* n, VM_LOGICAL_PARTITION_def* p) {
  // Call with hCowJobListsSemaphore held. The two allocations come first, so running out of memory
  // there leaves the notification unlinked and queues no abort; the job's read counters are raised
  // by the caller, only on success.
  COW_DATA* r = GetNewCOWData();
  if (!r) return 0;
  r->psSignatures = SignaturesManagment_S_GetNew();
  if (!r->psSignatures) {
    ReleaseCOWData(r);
    return 0;
  }
  r->eType = COW_QUELM_DATA_PREFETCH_TYPE;
  r->dwVolumeID = n->dwVolumeID;
  r->dwDisk = n->dwDisk;
  r->qwStartSector = p->qwStartSector;
  r->qwLengthInSectors = p->qwLength;
  r->dwJobID = job->dwJobID;
  r->dwID = GetNewReadID();
  r->dwRequestedAt = COW_SYNC_NO_VALUE;
  InsertHeadList(&r->sNotifications, &n->sNotifications);
  n->psRead = r;
  PutAgentSignaturesInRead(n, r, p);
  // The disk read is started only for a read that got into the list, since the later steps find it
  // through the job's lists. The flag also tells the clean-up below whether there is a list entry
  // to remove.
  const bool listed = InsertCOWReadInList(&job->sNewCOWDataList, r) != 0;
  if (listed && ReadCOWDataFromDisk(r)) return 1;
  EVENT_LOG_TRACE(14, COW_SYNC, "InsertNewDataToNewList: could not read sectors %d [Length %d]\n",
                  static_cast<int>(r->qwStartSector), static_cast<int>(r->qwLengthInSectors));
  AbortLater(job->dwJobID, COW_EVENT_READ_NOT_STARTED);
  if (listed) RemoveCOWReadFromList(r);
  // The notification was linked into the read's own list head, so it must come off before the read
  // is released; its links would otherwise point into a freed record.
  RemoveEntryList(&n->sNotifications);
  InitializeHeadList(&n->sNotifications);
  n->psRead = nullptr;
  SignaturesManagment_S_ReleaseBlock(r->psSignatures);
  ReleaseCOWData(r);
  return 0;
}

// The read with this read ID in some job's agent list, with its job.
COW_DATA* FindWaitingRead(DWORD dwReadID, COW_JOB_def** ppsJob) {
  // Searches the agent lists of all jobs, because the agent's answer is matched by read ID alone.
  // The job comes from the read's own dwJobID and can be null even when a read is found; with no
  // match *ppsJob is left as it was.
  for (LIST_ENTRY* j = sJOBList.Flink; j != &sJOBList; j = j->Flink) {
    COW_JOB_def* job = CONTAINING_RECORD(j, COW_JOB_def, sListEntry);
    LIST_ENTRY* list = &job->sWaitingForAgentResponseList;
    for (LIST_ENTRY* v = list->Flink; v != list; v = v->Flink) {
      COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
      for (LIST_ENTRY* d = vol->sCOWData.Flink; d != &vol->sCOWData; d = d->Flink) {
        COW_DATA* r = CONTAINING_RECORD(d, COW_DATA, sVolumeLink);
        if (r->dwID != dwReadID) continue;
        *ppsJob = FindMatchingJobInList(r->dwJobID);
        return r;
      }
    }
  }
  return nullptr;
}

// A read whose requests have all come back (or that had none to send):
// its notifications are discarded at the agents, its block goes to the data
// mover (a bitmap read wakes its reader instead), and it leaves the lists.
int CompleteRead(COW_JOB_def* job, COW_DATA* r) {
  // Call with hCowJobListsSemaphore held; job may be null. The read is released in here, so
  // callers must copy what they still need from it beforehand.
  int result = 1;
  if (r->psSignatures) {
    if (r->psSignatures->dwDiscardMessages == COW_SIGNATURES_DISCARDS_NOT_SENT) {
      // The marker is replaced by 0 first, because RequestAgentDiscard counts the messages it
      // sends by adding to this field. For a bitmap read it sends none: the same notification also
      // goes on to the block reads, and those discard it at the agent.
      r->psSignatures->dwDiscardMessages = 0;
      if (!RequestAgentDiscard(r, r->eType != COW_QUELM_BITMAP_BLOCK_TYPE, 1))
        EVENT_LOG_TRACE(14, COW_SYNC, "ReceiveAgentData: Failed RequestAgentDiscard on cow type [%d]\n",
                        static_cast<int>(r->eType));
    }
    SignaturesManagment_S_ReleaseBlock(r->psSignatures);
    r->psSignatures = nullptr;
  }
  // Notifications left (their discards were sent before) go without a message.
  while (!IsListEmpty(&r->sNotifications)) {
    COW_DATA* n = CONTAINING_RECORD(RemoveHeadList(&r->sNotifications), COW_DATA, sNotifications);
    InitializeHeadList(&n->sNotifications);
    COW_SYNC_S_FreeNotification(n);
  }
  if (r->eType == COW_QUELM_BITMAP_BLOCK_TYPE) {
    // The reader's DetachRead runs under the same semaphore as this test, so a read is either
    // detached before it completes or gives the wake-up. A reader that times out just too late
    // finds its read gone and takes the leftover wake-up itself.
    if (r->eFlags & COW_FLAG_BITMAP_DETACHED) {
      // Its reader gave up waiting: the buffer is the read's own.
      delete[] r->pbBuffer;
    } else if (job && job->hBitMapSemaphore) {
      M_SemaphoreGive(job->hBitMapSemaphore->hSemaphore);
    }
    r->pbBuffer = nullptr;  // else the caller's
  } else if (r->pbBuffer) {
    // Only queued: the data mover must not be called while hCowJobListsSemaphore is held. The
    // buffer now belongs to the queue entry, so the read lets go of it.
    g_handovers.push_back({r->dwJobID, r->qwStartSector * 512 / COW_READ_BLOCK_BYTES, r->pbBuffer});
    r->pbBuffer = nullptr;
  }
  RemoveCOWReadFromList(r);
  if (r->psJobList) {
    EVENT_LOG_TRACE(12, COW_SYNC, "ReceiveAgentData: Read COW Data should not have more then one job ID\n");
    SignaturesList_S_FreeBlock(r->psJobList);
    r->psJobList = nullptr;
    result = 0;
  }
  // Noted before the release because the type cannot be read afterwards. Only block reads were
  // counted when they were made, so bitmap reads must not lower the counters below.
  const bool block = r->eType == COW_QUELM_DATA_PREFETCH_TYPE;
  ReleaseCOWData(r);
  if (block && job) {
    if (job->dwCOWReads) --job->dwCOWReads;
    // This semaphore is taken inside hCowJobListsSemaphore, here and in AddNotificationData; keep
    // that order. The test for 0 stops the unsigned counter from wrapping.
    M_SemaphoreTake(hPendingCOWCounterSemaphore);
    if (job->dwPendingCOW) --job->dwPendingCOW;
    const DWORD pending = job->dwPendingCOW;
    M_SemaphoreGive(hPendingCOWCounterSemaphore);
    if (!pending)
      EVENT_LOG_TRACE(4, COW_SYNC, "ReceiveAgentData: DM can now finalize %d job, there are no more pending COWs\n",
                      static_cast<int>(job->dwJobID));
  }
  return result;
}

// The attached notification of a COW ID and agent, or null.
COW_DATA* NotificationOf(COW_DATA* r, DWORD dwCOWID, DWORD dwAgent) {
  // COW ID and agent must both match, so that data from one agent is not credited to a
  // notification another agent sent under the same number.
  for (LIST_ENTRY* e = r->sNotifications.Flink; e != &r->sNotifications; e = e->Flink) {
    COW_DATA* n = CONTAINING_RECORD(e, COW_DATA, sNotifications);
    if (n->dwID == dwCOWID && n->dwAgent == dwAgent) return n;
  }
  return nullptr;
}

// Requests the data of one run of slots [i, i + count) preserved under a
// COW ID; the sectors requested, 0 when its notification is missing.
DWORD RequestRun(COW_JOB_def* job, COW_DATA* r, DWORD dwCOWID, DWORD dwAgent, DWORD i, DWORD count, int iEvent) {
  COW_DATA* n = NotificationOf(r, dwCOWID, dwAgent);
  // Without the notification the physical address cannot be worked out. The run is not counted as
  // a request, so nothing waits for an answer to it, and the job is aborted with the event that
  // tells which call in RequestAgentsData closed the run.
  if (!n || !n->psLogicalPiece) {
    EVENT_LOG_TRACE(12, COW_SYNC,
                    "RequestAgentsData:  Error, could not find cow read (id 0x%x), data was not requested\n", dwCOWID);
    AbortLater(r->dwJobID, iEvent);
    return 0;
  }
  const VM_LOGICAL_PARTITION_def* p = n->psLogicalPiece;
  // The reverse of the slot calculation in PutAgentSignaturesInRead. With a piece at logical 1024,
  // offset 8, physical 5000, and a read from 1024, slot 11 is 5000 + 1035 - 1032 = physical sector
  // 5003.
  const QWORD physical = p->qwPhysicalSector + (r->qwStartSector + i) - (p->qwStartSector + p->qwOffset);
  if (!AGI_S_SendAcceptCOWData(n->dwAgent, r->dwJobID, dwCOWID, physical, count, r->dwID))
    EVENT_LOG_TRACE(16, COW_SYNC, "RequestAgentsData: Failed AGI_S_SendAcceptCOWData on job [%d], line [%d]\n",
                    static_cast<int>(r->dwJobID), __LINE__);
  n->eFlags |= COW_FLAG_DATA_REQUESTED;  // its agent may now send data for the read
  // One is added per run, whatever its length, and ReceiveAgentData takes one off per data
  // message. A run of 24 sectors therefore counts once, and the agent has to answer it with a
  // single message.
  M_SemaphoreTake(hAgentRequestsCounterSemaphore);
  ++r->psSignatures->dwReadMessages;
  M_SemaphoreGive(hAgentRequestsCounterSemaphore);
  (void)job;
  return count;
}

// Moves a read to the job's agent list and requests its data.
void InsertNewDataToAgentList(COW_JOB_def* job, COW_DATA* r) {
  if (r->eType != COW_QUELM_DATA_PREFETCH_TYPE) {
    EVENT_LOG_TRACE(12, COW_SYNC, "InsertNewDataToAgentList: inserting cow with wrong type [%d] [%d]\n",
                    static_cast<int>(r->eType), static_cast<int>(r->dwID));
    return;
  }
  if (COW_VOLUME_def* v = FindCOWVolumeInList(r->dwVolumeID, &job->sWaitingForAgentResponseList))
    for (LIST_ENTRY* e = v->sCOWData.Flink; e != &v->sCOWData; e = e->Flink) {
      // Only block reads and bitmap reads belong in this list. A record of another type gets the
      // job aborted, but the new read is still inserted, so the lists stay usable until the abort
      // runs.
      const COW_DATA* d = CONTAINING_RECORD(e, COW_DATA, sVolumeLink);
      if (d->eType == COW_QUELM_DATA_PREFETCH_TYPE || d->eType == COW_QUELM_BITMAP_BLOCK_TYPE) continue;
      EVENT_LOG_TRACE(14, COW_SYNC, "InsertNewDataToAgentList: COW type is not prefetch [%d] [%d]\n",
                      static_cast<int>(d->eType), static_cast<int>(d->dwID));
      AbortLater(job->dwJobID, COW_EVENT_NOT_A_READ_IN_AGENT_LIST);
      break;
    }
  if (!InsertCOWReadInList(&job->sWaitingForAgentResponseList, r)) {
    // No volume record: the read can't wait anywhere; it goes as it is.
    r->psCOWVolume = nullptr;
    InitializeHeadList(&r->sVolumeLink);
    CompleteRead(job, r);
    return;
  }
  // The read may be gone when this returns: if there is nothing to request, RequestAgentsData
  // completes and releases it.
  RequestAgentsData(r);
}

// Moves every record of one list head to an empty one.
void MoveList(LIST_ENTRY* from, LIST_ENTRY* to) {
  // An empty list needs its own case, as copying its links would leave the target pointing at the
  // source head. The target must hold no records, since its links are simply overwritten. Apart
  // from the heads only the first and last records change.
  if (IsListEmpty(from)) {
    InitializeHeadList(to);
    return;
  }
  to->Flink = from->Flink;
  to->Blink = from->Blink;
  to->Flink->Blink = to;
  to->Blink->Flink = to;
  InitializeHeadList(from);
}

int OnNotification(COW_SYNC_MESSAGE_def* m) { return AddNotificationData(m->psData); }
int OnAgentData(COW_SYNC_MESSAGE_def* m) {
  // ReceiveAgentData frees the data on each of its paths, so the message must give up its pointer
  // first or the record could be freed twice.
  COW_DATA* d = m->psData;
  m->psData = nullptr;
  return ReceiveAgentData(d);
}
int OnCheckpoint(COW_SYNC_MESSAGE_def* m) { return ExecuteCheckpoint(m->dwJobID); }
int OnReadCompleted(COW_SYNC_MESSAGE_def* m) { return COWReadCompleted(m->psData); }
// For this message the dwCOWID field carries the read ID.
int OnBitmapReply(COW_SYNC_MESSAGE_def* m) { return COW_SYNC_S_BitmapBlockReply(m->dwJobID, m->dwCOWID); }

// Flush passes the job ID as the one argument of these events, so each text needs exactly one %d.
const ML_CAT_MESSAGE_def kMessages[] = {
    {COW_EVENT_NOT_A_READ_IN_AGENT_LIST,
     "QVS1002E Job %d aborted: the copy-on-write list of reads waiting for agent data holds a record that is not a read."},
    {COW_EVENT_READ_NOT_STARTED, "QVS1034E Job %d aborted: a copy-on-write block read could not be started."},
    {COW_EVENT_JOB_GONE_AT_COMPLETION,
     "QVS1035E Job %d aborted: a copy-on-write block read completed for a job that is no longer known."},
    {COW_EVENT_BAD_RECORD_IN_NEW_LIST,
     "QVS1036E Job %d aborted: the copy-on-write list of new reads holds a record that is not a read."},
    {COW_EVENT_PIECE_NOT_BUILT, "QVS1037E Job %d aborted: a split copy-on-write notification could not be built."},
    {1038, "QVS1038E Job %d aborted: preserved sectors were found without their notification (1)."},
    {1039, "QVS1039E Job %d aborted: preserved sectors were found without their notification (2)."},
    {1040, "QVS1040E Job %d aborted: preserved sectors were found without their notification (3)."},
    {COW_EVENT_DISK_READ_FAILED, "QVS7032E Job %d aborted: a copy-on-write block could not be read from the volume."},
};

}  // namespace

int COW_READS_S_RegisterHandlers(void) {
  // Messages are registered one at a time and only when the number is still unknown, so calling
  // this again, or a text registered elsewhere under the same number, does no harm.
  for (const auto& m : kMessages)
    if (!ml_catIsMessageKnown(m.iNumber)) ml_catRegisterMessages(&m, 1);
  COW_SYNC_S_RegisterHandler(COW_NOTIFICATION_MESSAGE, OnNotification);
  COW_SYNC_S_RegisterHandler(COW_AGENT_DATA_MESSAGE, OnAgentData);
  COW_SYNC_S_RegisterHandler(COW_CHECKPOINT_MESSAGE, OnCheckpoint);
  COW_SYNC_S_RegisterHandler(COW_READ_COMPLETED_MESSAGE, OnReadCompleted);
  COW_SYNC_S_RegisterHandler(COW_BITMAP_REPLY_MESSAGE, OnBitmapReply);
  return 1;
}

// Call with hCowJobListsSemaphore held. Only a read that covers the whole range matches. Against a
// read of sectors 128 to 256 (end excluded), the range 130 to 140 is found, while 200 to 300
// (partial 1) and 100 to 140 (partial 2) are logged and give null, which makes the caller start a
// new read.
COW_DATA* FindMatchingCOWReadInList(DWORD dwVolumeID, QWORD qwStart, QWORD qwLength, LIST_ENTRY* psList) {
  COW_VOLUME_def* v = FindCOWVolumeInList(dwVolumeID, psList);
  if (!v) return nullptr;
  const QWORD S = qwStart, E = qwStart + qwLength;
  for (LIST_ENTRY* e = v->sCOWData.Flink; e != &v->sCOWData; e = e->Flink) {
    COW_DATA* r = CONTAINING_RECORD(e, COW_DATA, sVolumeLink);
    if (r->eType != COW_QUELM_DATA_PREFETCH_TYPE) {
      EVENT_LOG_TRACE(14, COW_SYNC, "FindMatchingCOWReadInList: First level is not of type COW_QUELM_DATA_PREFETCH_TYPE (2)\n");
      return nullptr;
    }
    const QWORD rs = r->qwStartSector, re = r->qwStartSector + r->qwLengthInSectors;
    if (rs <= S && S < re && E > re) {
      EVENT_LOG_TRACE(14, COW_SYNC, "FindMatchingCOWReadInList: Partial read (1) \n");
      return nullptr;
    }
    if (S < rs && rs < E) {
      EVENT_LOG_TRACE(14, COW_SYNC, "FindMatchingCOWReadInList: Partial read (2) \n");
      return nullptr;
    }
    // Ending the search here relies on the volume's reads being listed by ascending start sector:
    // once one begins past the range, the later ones do too.
    if (rs > E) break;
    if (rs <= S && E <= re) return r;
  }
  return nullptr;
}

// Returns 1 when the notification has been taken over, that is attached to a read, split into
// copies or dropped. On 0 it is still the caller's to free. The signature lists are shared between
// the jobs' copies, which is why it is dropped through ReleaseCopy.
int AddNotificationData(COW_DATA* n) {
  if (!n || n->eType != COW_QUELM_NOTIFICATION_TYPE) {
    EVENT_LOG_TRACE(16, COW_SYNC, "AddNotificationData: cow data is null\n");
    return 0;
  }
  // Only the job's own agents report writes to its volume.
  if (!FromAgentOfJob(n->dwJobID, n->dwAgent)) {
    EVENT_LOG_TRACE(12, COW_SYNC, "AddNotificationData: agent 0x%x is not an agent of JOB%d, COW ID 0x%x refused\n",
                    n->dwAgent, static_cast<int>(n->dwJobID), n->dwID);
    ReleaseCopy(n);
    return 1;
  }
  // The semaphore is given back again because AddBitmapNotificationData takes it itself and the
  // mapping below does not need it. The job's record must not be touched after that, so only the
  // two answers are kept.
  M_SemaphoreTake(hCowJobListsSemaphore);
  const COW_JOB_def* found = FindMatchingJobInList(n->dwJobID);
  const bool known = found != nullptr, bitmap = found && found->dwState == COW_JOB_STATE_BITMAP_READ;
  M_SemaphoreGive(hCowJobListsSemaphore);
  // While a bitmap read is in flight a notification also answers its marks;
  // it still goes on to the block reads, which keep the snapshot's own copy
  // of the sectors it changed.
  if (bitmap && !AddBitmapNotificationData(n, n->dwJobID))
    EVENT_LOG_TRACE(12, COW_SYNC, "AddNotificationData: COW ID 0x%x not taken by the bitmap read of JOB%d\n", n->dwID,
                    static_cast<int>(n->dwJobID));
  if (!known) {
    EVENT_LOG_TRACE(16, COW_SYNC, "AddNotificationData: JOB [%d] does not exist\n", static_cast<int>(n->dwJobID));
    return 0;
  }
  // The span of the read and write ranges, as pieces of whole blocks.
  const QWORD start = n->qwStartSector < n->qwWriteStart ? n->qwStartSector : n->qwWriteStart;
  const QWORD readEnd = n->qwStartSector + n->qwLengthInSectors, writeEnd = n->qwWriteStart + n->qwWriteLength;
  // The span also covers a gap between the two ranges. A read of 8 sectors from 100 and a write of
  // 16 from 104 give 100 to 120, so 20 sectors are mapped.
  const QWORD end = readEnd > writeEnd ? readEnd : writeEnd;
  VM_LOGICAL_PARTITION_def* list = nullptr;
  if (end <= start || !VM_S_GetLogicalSectorsFromPhysicalSectors(n->dwDisk, start, end - start, COW_READ_BLOCK_SECTORS,
                                                                  &list)) {
    EVENT_LOG_TRACE(16, COW_SYNC, "AddNotificationData: could not map COW ID 0x%x, job %d\n", n->dwID,
                    static_cast<int>(n->dwJobID));
    return 0;
  }
  if (!list) {
    EVENT_LOG_TRACE(16, COW_SYNC,
                    "AddNotificationData : Agent COW ID 0x%x, job %d Sector %d Length %d belongs to the XOR of raid, "
                    "disregarding it |\n",
                    n->dwID, static_cast<int>(n->dwJobID), static_cast<int>(n->qwStartSector),
                    static_cast<int>(n->qwLengthInSectors));
    // The sectors belong to no logical sector of a volume, so there is nothing to read for them
    // and the agent can drop what it kept right away.
    if (!AGI_S_SendDiscardCOWData(n->dwAgent, n->dwJobID, n->dwID, n->qwStartSector,
                                  static_cast<DWORD>(n->qwLengthInSectors))) {
      EVENT_LOG_TRACE(16, COW_SYNC,
                      "AddNotificationData : failed in sending discard message to agent 0x%x, COW ID 0x%d (1), Job ID "
                      "[%d]\n",
                      n->dwAgent, n->dwID, static_cast<int>(n->dwJobID));
      return 0;
    }
    ReleaseCopy(n);
    return 1;
  }
  // The pieces in physical order, each with its volume's signature read now.
  std::vector<std::pair<VM_LOGICAL_PARTITION_def*, DWORD>> pieces;
  for (VM_LOGICAL_PARTITION_def* p = list; p;) {
    VM_LOGICAL_PARTITION_def* next = p->psNext;
    // Each piece is cut from the chain, as it will belong to a notification of its own and be
    // freed on its own. Inserting at the front turns the chain's order round.
    p->psNext = nullptr;
    pieces.insert(pieces.begin(), {p, p->psVolume ? p->psVolume->physicalSig : 0});
    p = next;
  }
  const bool split = pieces.size() > 1;
  if (split) EVENT_LOG_PrintCow("AddNotificationData: Split needed for COW ID 0x%x \n", n->dwID);

  M_SemaphoreTake(hCowJobListsSemaphore);
  // Looked up again because the semaphore was free during the mapping and the job may have been
  // released. In that case the loop only returns the pieces to their pool.
  COW_JOB_def* job = FindMatchingJobInList(n->dwJobID);
  int result = job ? 1 : 0;
  for (const auto& [p, volume] : pieces) {
    if (!job) {
      MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, p);
      continue;
    }
    // Counted per piece, not per message from the agent, which matches RequestAgentDiscard: it
    // takes one off for each notification attached to a read.
    ++job->dwClientNotifications;
    COW_DATA* pn = n;
    if (split) {
      pn = CreateNewCOWNotification(n, p);
      if (!pn) {
        PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
        EVENT_LOG_TRACE(14, COW_SYNC, "AddNotificationData: Failed in creating new data notification\n");
        AbortLater(job->dwJobID, COW_EVENT_PIECE_NOT_BUILT);
        MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, p);
        result = 0;
        continue;
      }
    } else {
      n->psLogicalPiece = p;
    }
    pn->dwVolumeID = volume;
    // The reads are searched from the oldest list to the newest. The agent list is left out: a
    // read there has already had its signatures turned into requests, so a later notification for
    // the same block starts a new read.
    COW_DATA* r = FindMatchingCOWReadInList(volume, p->qwStartSector, p->qwLength, &job->sDoubleCheckPointList);
    if (!r) r = FindMatchingCOWReadInList(volume, p->qwStartSector, p->qwLength, &job->sSingleCheckPointList);
    if (!r) r = FindMatchingCOWReadInList(volume, p->qwStartSector, p->qwLength, &job->sNewCOWDataList);
    int one;
    if (r) {
      one = AttachToRead(pn, r, p);
    } else {
      one = InsertNewDataToNewList(job, pn, p);
      if (one) {
        // The disk read is already posted, but its completion needs hCowJobListsSemaphore, still
        // held here, so it cannot lower a counter before it is raised. ReadVokBlockReply takes
        // dwCOWPendingForDMResponse down again, and CompleteRead the other two.
        ++job->dwCOWReads;
        ++job->dwCOWPendingForDMResponse;
        M_SemaphoreTake(hPendingCOWCounterSemaphore);
        ++job->dwPendingCOW;
        M_SemaphoreGive(hPendingCOWCounterSemaphore);
      }
    }
    if (split) {
      // The piece's own lists are not needed once entered.
      SignaturesList_S_FreeBlock(pn->psReadSignatures);
      SignaturesList_S_FreeBlock(pn->psWriteSignatures);
      pn->psReadSignatures = pn->psWriteSignatures = nullptr;
      if (!one) COW_SYNC_S_FreeNotification(pn);
    } else if (one) {
      n->psReadSignatures = n->psWriteSignatures = nullptr;  // shared with the original
    }
    result = one;
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!job) EVENT_LOG_TRACE(16, COW_SYNC, "AddNotificationData: JOB [%d] does not exist\n", static_cast<int>(n->dwJobID));
  // A split's whole notification goes; on failure the caller frees it.
  if (split && result) ReleaseCopy(n);
  return Flushed(result);
}

// Reads age through three lists: new, single and double check point. A read whose disk read
// completes while it is still new is ripe at once, reaches the double list at the second check
// point and can go to the agents at the third. One that completes later is only marked ripe at the
// third, starts over as new and can go at the sixth.
int ExecuteCheckpoint(DWORD dwJobID) {
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* job = FindMatchingJobInList(dwJobID);
  if (!job) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    return 0;
  }
  ++job->dwCheckPoints;
  EVENT_LOG_TRACE(4, COW_SYNC, "ExecuteCheckpoint: Job ID %d, COW Reads %d, notifications %d, checkpoints %d\n",
                  static_cast<int>(dwJobID), static_cast<int>(job->dwCOWReads),
                  static_cast<int>(job->dwClientNotifications), static_cast<int>(job->dwCheckPoints));
  EVENT_LOG_TRACE(4, COW_SYNC, "ExecuteCheckpoint: Data requested [%d sectors], Data received [%d sectors]\n",
                  static_cast<int>(job->dwSectorsRequested), static_cast<int>(job->dwSectorsReceived));
  EVENT_LOG_TRACE(4, COW_SYNC, "ExecuteCheckpoint: Data requested %2.2f MB , Data received %2.2f MB \n",
                  job->dwSectorsRequested * 512.0 / 1048576, job->dwSectorsReceived * 512.0 / 1048576);
  LIST_ENTRY* dbl = &job->sDoubleCheckPointList;
  for (LIST_ENTRY* ve = dbl->Flink; ve != dbl;) {
    COW_VOLUME_def* v = CONTAINING_RECORD(ve, COW_VOLUME_def, sListEntry);
    ve = ve->Flink;
    for (LIST_ENTRY* re = v->sCOWData.Flink; re != &v->sCOWData;) {
      COW_DATA* r = CONTAINING_RECORD(re, COW_DATA, sVolumeLink);
      // The next link is fetched first, because the read may move to another list or be released
      // before the loop comes round.
      re = re->Flink;
      if (r->eType != COW_QUELM_DATA_PREFETCH_TYPE) {
        EVENT_LOG_TRACE(14, COW_SYNC, "ExecuteCheckpoint: cow ID [%d] is not prefetch [%d]\n", static_cast<int>(r->dwID),
                        static_cast<int>(r->eType));
        M_SemaphoreGive(hCowJobListsSemaphore);
        return Flushed(0);
      }
      // The refine noted when the block was read must lie before the last one the agents
      // confirmed. A read completed at refine start 500 waits while the agents' last is 500 and
      // goes once it is 600. A last refine length of 0 lets the read go whatever the starts are.
      if (r->eFlags & COW_FLAG_RIPE) {
        // Ripe, and the agents confirmed a refine beyond the block's read.
        if (r->qwRefineAtCompletion < job->qwLastAgentRefineStart || job->qwLastAgentRefineLength == 0) {
          EVENT_LOG_PrintCow("ExecuteCheckpoint: cow ID [0x%x] move to agent list. wait for bigger than [%lld] last "
                             "refine recieved [%lld]\n",
                             r->dwID, static_cast<long long>(r->qwRefineAtCompletion),
                             static_cast<long long>(job->qwLastAgentRefineStart));
          // The read is unlinked by hand because its volume record is still being walked; the
          // record is released after the inner loop if no read is left in it.
          RemoveEntryList(&r->sVolumeLink);
          InitializeHeadList(&r->sVolumeLink);
          r->psCOWVolume = nullptr;
          InsertNewDataToAgentList(job, r);
        } else {
          EVENT_LOG_PrintCow("ExecuteCheckpoint: PREVENT --- cow ID [0x%x] wait for bigger than [%lld] last refine "
                             "recieved [%lld]\n",
                             r->dwID, static_cast<long long>(r->qwRefineAtCompletion),
                             static_cast<long long>(job->qwLastAgentRefineStart));
        }
      } else if (r->eFlags & COW_FLAG_DISK_READ_COMPLETED) {
        r->eFlags |= COW_FLAG_RIPE;
      }
    }
    if (IsListEmpty(&v->sCOWData)) {
      RemoveEntryList(&v->sListEntry);
      ReleaseCOWVolume(v);
    }
  }
  // What stayed in the double list starts again as new.
  LIST_ENTRY stayed;
  // The order matters: MoveList overwrites the target's links, so each list has to be emptied
  // before the next younger one moves into it. The local head holds the oldest reads until the new
  // list is free to take them.
  MoveList(&job->sDoubleCheckPointList, &stayed);
  MoveList(&job->sSingleCheckPointList, &job->sDoubleCheckPointList);
  MoveList(&job->sNewCOWDataList, &job->sSingleCheckPointList);
  MoveList(&stayed, &job->sNewCOWDataList);
  M_SemaphoreGive(hCowJobListsSemaphore);
  return Flushed(1);
}

// The data mover's completion callback. It does not finish the read but posts it to the
// synchroniser, where COWReadCompleted does the rest. The in-flight flag is tested first, since
// without it the callback is the record's last holder and must free it.
void ReadVokBlockReply(DWORD dwError, void* pvRead) {
  auto* r = static_cast<COW_DATA*>(pvRead);
  if (!r) return;
  M_SemaphoreTake(hCowJobListsSemaphore);
  if (!(r->eFlags & COW_FLAG_DISK_READ_IN_FLIGHT)) {
    // Its job was released meanwhile: the read is no one else's now.
    M_SemaphoreGive(hCowJobListsSemaphore);
    if (r->pbBuffer) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, r->pbBuffer);
    ReleaseCOWData(r);
    return;
  }
  COW_JOB_def* job = FindMatchingJobInList(r->dwJobID);
  if (!job) {
    EVENT_LOG_TRACE(14, COW_SYNC, "ReadVokBlockReply: Could not find cow job id %d\n", static_cast<int>(r->dwJobID));
    AbortLater(r->dwJobID, COW_EVENT_JOB_GONE_AT_COMPLETION);
  } else if (job->dwCOWPendingForDMResponse) {
    --job->dwCOWPendingForDMResponse;
  }
  if (dwError) {
    EVENT_LOG_TRACE(14, COW_SYNC,
                    "ReadVokBlockReply: Read of sectors %d [Length %d] was completed unsuccessfully. The error is [%d]\n",
                    static_cast<int>(r->qwStartSector), static_cast<int>(r->qwLengthInSectors),
                    static_cast<int>(dwError));
    // No further message will refer to the read, so the flag is cleared; the read stays in its
    // list, and the release of its job frees it.
    r->eFlags &= ~COW_FLAG_DISK_READ_IN_FLIGHT;
    AbortLater(r->dwJobID, COW_EVENT_DISK_READ_FAILED);
  } else if (!COW_SYNC_S_AddMessage(COW_READ_COMPLETED_MESSAGE, r, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE)) {
    // Never completed: the read stays until its job is released.
    r->eFlags &= ~COW_FLAG_DISK_READ_IN_FLIGHT;
  }
  // Otherwise the read stays in flight until its 0x213 is handled.
  M_SemaphoreGive(hCowJobListsSemaphore);
  Flush();
}

// The second half of a disk read's completion. The record may have lost its job while the message
// was queued; a cleared in-flight flag shows that, and then the buffer and the record are freed
// here, which counts as success.
int COWReadCompleted(COW_DATA* r) {
  if (!r) {
    EVENT_LOG_TRACE(12, COW_SYNC, "COWReadCompleted: called with NULL cow data\n");
    return 0;
  }
  M_SemaphoreTake(hCowJobListsSemaphore);
  if (!(r->eFlags & COW_FLAG_DISK_READ_IN_FLIGHT)) {
    // Released with its job while the message waited.
    M_SemaphoreGive(hCowJobListsSemaphore);
    if (r->pbBuffer) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, r->pbBuffer);
    ReleaseCOWData(r);
    return 1;
  }
  r->eFlags &= ~COW_FLAG_DISK_READ_IN_FLIGHT;
  COW_JOB_def* job = FindMatchingJobInList(r->dwJobID);
  if (!job) {
    EVENT_LOG_TRACE(14, COW_SYNC, "COWReadCompleted: Could not find cow job id %d\n", static_cast<int>(r->dwJobID));
    AbortLater(r->dwJobID, COW_EVENT_JOB_GONE_AT_COMPLETION);
    M_SemaphoreGive(hCowJobListsSemaphore);
    return Flushed(0);
  }
  // ExecuteCheckpoint compares this with the agents' last refine, so that the agents are asked
  // only after they have confirmed a refine later than the one known when the block was read.
  r->qwRefineAtCompletion = job->qwLastDMRefineStart;
  r->eFlags |= COW_FLAG_DISK_READ_COMPLETED;
  // Still new (no check point since it was made): ripe at once.
  if (COW_VOLUME_def* v = FindCOWVolumeInList(r->dwVolumeID, &job->sNewCOWDataList))
    for (LIST_ENTRY* e = v->sCOWData.Flink; e != &v->sCOWData; e = e->Flink) {
      COW_DATA* d = CONTAINING_RECORD(e, COW_DATA, sVolumeLink);
      if (d->eType != COW_QUELM_DATA_PREFETCH_TYPE) {
        EVENT_LOG_TRACE(14, COW_SYNC, "ReadVokBlockReply:  problem in the list of COW Reads for job %d\n",
                        static_cast<int>(job->dwJobID));
        AbortLater(job->dwJobID, COW_EVENT_BAD_RECORD_IN_NEW_LIST);
        break;
      }
      // A read not found in the new list has already passed a check point. It stays merely
      // completed, and ExecuteCheckpoint marks it ripe when it next meets it in the double list.
      if (d == r) {
        r->eFlags |= COW_FLAG_RIPE;
        break;
      }
    }
  M_SemaphoreGive(hCowJobListsSemaphore);
  return Flushed(1);
}

void COW_READS_S_DropReadCompletion(COW_DATA* r) {
  if (!r || !hCowJobListsSemaphore) return;
  M_SemaphoreTake(hCowJobListsSemaphore);
  // The flag decides who frees the record. If it was already clear, the job has let go of the read
  // and this is the last reference. Otherwise the read is still listed, and clearing the flag
  // leaves it to the job's release.
  const bool released = !(r->eFlags & COW_FLAG_DISK_READ_IN_FLIGHT);
  r->eFlags &= ~COW_FLAG_DISK_READ_IN_FLIGHT;
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!released) return;  // still listed: its job's release frees it
  if (r->pbBuffer) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, r->pbBuffer);
  ReleaseCOWData(r);
}

// Turns the table's READ signatures into requests, one per run of neighbouring slots with the same
// COW ID and agent. Slots 3 to 5 under COW ID 7 and slot 6 under COW ID 9 give two requests, of 3
// sectors and of 1. Returns the answers still outstanding, 0 meaning none. Call with
// hCowJobListsSemaphore held, and do not use a block read afterwards, as it may have been
// completed and released.
DWORD RequestAgentsData(COW_DATA* r) {
  COW_READ_BLOCK_SIGNATURES_def* t = r->psSignatures;
  if (!t) return 0;
  if (r->eFlags & COW_FLAG_DATA_REQUESTED) {
    EVENT_LOG_TRACE(4, COW_SYNC, "RequestAgentsData: We already requested this data\n");
    M_SemaphoreTake(hAgentRequestsCounterSemaphore);
    const DWORD n = t->dwReadMessages;
    M_SemaphoreGive(hAgentRequestsCounterSemaphore);
    return n;
  }
  COW_JOB_def* job = FindMatchingJobInList(r->dwJobID);
  DWORD sectors = 0, runs = 0;
  bool open = false;
  DWORD cow = 0, agent = 0, first = 0, count = 0;
  auto close = [&](int iEvent) {
    if (!open) return;
    open = false;
    // A run counts even if its notification was missing and nothing was requested. A block read
    // with only such runs is then not completed below as if it had nothing to fetch; its job is
    // aborted instead.
    ++runs;
    sectors += RequestRun(job, r, cow, agent, first, count, iEvent);
  };
  for (DWORD i = 0; i < COW_SIGNATURE_SLOTS; ++i) {
    LIST_ENTRY* read = &t->asSlots[i].sRead;
    if (IsListEmpty(read)) {
      close(COW_EVENT_RUN_WITHOUT_NOTIFICATION);
      continue;
    }
    // A second entry in the slot means two READ signatures for the same sector. That is logged,
    // and the first entry is the one used.
    if (read->Flink->Flink != read) {
      EVENT_LOG_TRACE(12, COW_SYNC, "RequestAgentsData: This sector has been read by more then one agent\n");
      PrintBlockSignatures(t);
    }
    const COW_SINGLE_SIGNATURE_def* s = CONTAINING_RECORD(read->Flink, COW_SINGLE_SIGNATURE_def, sListEntry);
    if (open && s->dwCOWID == cow && s->dwAgent == agent) {
      ++count;
      continue;
    }
    close(COW_EVENT_RUN_WITHOUT_NOTIFICATION + 1);
    open = true;
    cow = s->dwCOWID;
    agent = s->dwAgent;
    first = i;
    count = 1;
  }
  // A run that reaches the last slot has no following slot to close it, so it is closed here.
  close(COW_EVENT_RUN_WITHOUT_NOTIFICATION + 2);
  r->eFlags |= COW_FLAG_DATA_REQUESTED;
  if (job) {
    job->dwSectorsRequested += sectors;
    r->dwRequestedAt = job->dwCheckPoints;
  }
  // Taken now because CompleteRead releases the table together with the read.
  M_SemaphoreTake(hAgentRequestsCounterSemaphore);
  const DWORD outstanding = t->dwReadMessages;
  M_SemaphoreGive(hAgentRequestsCounterSemaphore);
  // A block read left with nothing to ask for is complete as it is.
  if (!runs && r->eType == COW_QUELM_DATA_PREFETCH_TYPE) CompleteRead(job, r);
  return outstanding;
}

// Empties the read's notification list, with flSend telling the agents too and with
// flDecreaseCounter lowering the job's count. Notifications are freed even when a message could
// not be sent, so a result of 0 cannot be made good by calling again: the flag makes a second call
// return 1 without doing anything.
int RequestAgentDiscard(COW_DATA* r, int flSend, int flDecreaseCounter) {
  if (r->eFlags & COW_FLAG_DISCARD_SENT) {
    EVENT_LOG_TRACE(4, COW_SYNC, "RequestAgentDiscard: Already requested discard for this Read COW Data (id 0x%x)\n",
                    r->dwID);
    return 1;
  }
  r->eFlags |= COW_FLAG_DISCARD_SENT;
  COW_JOB_def* job = flDecreaseCounter ? FindMatchingJobInList(r->dwJobID) : nullptr;
  if (flDecreaseCounter && !job)
    EVENT_LOG_TRACE(12, COW_SYNC, "RequestAgentDiscard: Could not find job for decreasing counter\n");
  int result = 1;
  while (!IsListEmpty(&r->sNotifications)) {
    COW_DATA* n = CONTAINING_RECORD(RemoveHeadList(&r->sNotifications), COW_DATA, sNotifications);
    InitializeHeadList(&n->sNotifications);
    if (flSend) {
      if (AGI_S_SendDiscardCOWData(n->dwAgent, n->dwJobID, n->dwID, n->qwStartSector,
                                   static_cast<DWORD>(n->qwLengthInSectors))) {
        if (r->psSignatures) ++r->psSignatures->dwDiscardMessages;
      } else {
        EVENT_LOG_TRACE(12, COW_SYNC, "failed in sending discard message to agent 0x%x, COW ID 0x%d, Job ID [%d]\n",
                        n->dwAgent, n->dwID, static_cast<int>(n->dwJobID));
        result = 0;
      }
    }
    COW_SYNC_S_FreeNotification(n);
    if (job && job->dwClientNotifications) --job->dwClientNotifications;
  }
  return result;
}

// Owns the data from the call on and frees it on every path. Refused data returns 1 and leaves
// both the read and its count of outstanding answers alone, so a stray message cannot complete a
// read early.
int ReceiveAgentData(COW_DATA* d) {
  if (!d) return 0;
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* job = nullptr;
  COW_DATA* r = FindWaitingRead(d->dwAnsweredReadID, &job);
  if (!r) {
    // No accept was sent for such a read: nobody's job is touched.
    EVENT_LOG_TRACE(12, COW_SYNC, "ReceiveAgentData: Could not find read cow data [0x%x]\n", d->dwAnsweredReadID);
    M_SemaphoreGive(hCowJobListsSemaphore);
    COW_SYNC_S_FreeNotification(d);
    return 1;
  }
  if (!job) {
    EVENT_LOG_TRACE(12, COW_SYNC, "ReceiveAgentData: Could not find cow job id %d (2) \n", static_cast<int>(r->dwJobID));
    M_SemaphoreGive(hCowJobListsSemaphore);
    COW_SYNC_S_FreeNotification(d);
    return 0;
  }
  // Only the agent that was asked for this COW's sectors of the read answers.
  const COW_DATA* asked = NotificationOf(r, d->dwID, d->dwAgent);
  if (!(r->eFlags & COW_FLAG_DATA_REQUESTED) || !asked || !(asked->eFlags & COW_FLAG_DATA_REQUESTED)) {
    EVENT_LOG_TRACE(12, COW_SYNC,
                    "ReceiveAgentData: agent 0x%x was not asked for COW ID 0x%x of read [0x%x], data refused\n",
                    d->dwAgent, d->dwID, d->dwAnsweredReadID);
    M_SemaphoreGive(hCowJobListsSemaphore);
    COW_SYNC_S_FreeNotification(d);
    return 1;
  }
  job->dwSectorsReceived += static_cast<DWORD>(d->qwLengthInSectors);
  VM_LOGICAL_PARTITION_def* first = nullptr;
  // Only the first sector is mapped; the rest are taken to follow it in the volume, as a request
  // covers one run inside a single piece.
  if (!VM_S_GetLogicalSectorsFromPhysicalSectors(d->dwDisk, d->qwStartSector, 1, 1, &first) || !first) {
    EVENT_LOG_TRACE(12, COW_SYNC, "ReceiveAgentData: Disk error [%d]\n", static_cast<int>(d->dwDisk));
    M_SemaphoreGive(hCowJobListsSemaphore);
    COW_SYNC_S_FreeNotification(d);
    return 0;
  }
  const QWORD logical = first->qwStartSector + first->qwOffset;
  const DWORD volume = first->psVolume ? first->psVolume->physicalSig : 0;
  // The logical sector and the volume have been copied out above, so the mapping's pieces can go
  // back to their pool before the range check.
  for (VM_LOGICAL_PARTITION_def* p = first; p;) {
    VM_LOGICAL_PARTITION_def* next = p->psNext;
    MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, p);
    p = next;
  }
  const QWORD rs = r->qwStartSector, re = r->qwStartSector + r->qwLengthInSectors;
  // The whole run has to lie inside the read, or the copy below would write past its buffer. For a
  // read of sectors 1024 to 1152, 4 sectors from 1150 would end at 1154 and are refused.
  if (volume != r->dwVolumeID || logical < rs || logical + d->qwLengthInSectors > re) {
    EVENT_LOG_TRACE(12, COW_SYNC, "ReceiveAgentData: Sector is out of range [%d AND %d]\n", static_cast<int>(logical),
                    static_cast<int>(rs));
    M_SemaphoreGive(hCowJobListsSemaphore);
    COW_SYNC_S_FreeNotification(d);
    return 0;
  }
  // Chunk k is copied to the k-th sector of the run, which relies on the chunks being in sector
  // order, as AGI_COWDataTakeCompleted leaves them. For a read from 1024 and data from logical
  // 1035, chunk 2 goes to sector 13 of the buffer, byte 6656.
  QWORD k = 0;
  for (COW_SECTOR_CHUNK_def* c = d->psSectorChunks; c && k < d->qwLengthInSectors; c = c->psNext, ++k)
    if (r->pbBuffer) memcpy(r->pbBuffer + (logical - rs + k) * 512, c->abData, 512);
  int result = 1;
  M_SemaphoreTake(hAgentRequestsCounterSemaphore);
  COW_READ_BLOCK_SIGNATURES_def* t = r->psSignatures;
  // One answer is taken off per message. When none is left the buffer holds the preserved sectors
  // over what was read from disk, and the read can be completed.
  if (t && t->dwReadMessages) --t->dwReadMessages;
  const bool done = !t || !t->dwReadMessages;
  M_SemaphoreGive(hAgentRequestsCounterSemaphore);
  if (done) result = CompleteRead(job, r);
  M_SemaphoreGive(hCowJobListsSemaphore);
  COW_SYNC_S_FreeNotification(d);
  return Flushed(result);
}

// ---- bitmap reads

int AddBitmapNotificationData(COW_DATA* n, DWORD dwJobID) {
  // The notification itself is only read here and never freed, whatever is returned, because
  // AddNotificationData goes on to use it for the block reads. What gets attached to the bitmap
  // read is a copy.
  EVENT_LOG_TRACE(6, COW_SYNC, "AddBitmapNotificationData: Bitmap sector (%d) Length %d was updated for JOB%d, COW ID 0x%x\n",
                  static_cast<int>(n->qwWriteStart), static_cast<int>(n->qwWriteLength), static_cast<int>(dwJobID),
                  n->dwID);
  // The read range (physical, on its disk) as a logical run of a volume.
  VMDB_VOLUME* volume = nullptr;
  QWORD logical = 0, available = 0;
  if (!VM_S_GetLogicalSectorFromPhysicalSector(n->dwDisk, n->qwStartSector, &volume, &logical, &available) ||
      !volume) {
    EVENT_LOG_TRACE(12, COW_SYNC, "AddBitmapNotificationData: Error in translating Physical->Logical (Bitmap)\n");
    return 0;
  }
  // Both ranges must fit in the unbroken logical run that starts at the read start, because a
  // single offset is used below to place all of the sectors.
  if (available < n->qwLengthInSectors || available < n->qwWriteLength) {
    EVENT_LOG_TRACE(12, COW_SYNC, "AddBitmapNotificationData: Current Max Length is smaller then actual length\n");
    return 0;
  }
  const DWORD volumeID = volume->physicalSig;
  const QWORD length = n->qwLengthInSectors > n->qwWriteLength ? n->qwLengthInSectors : n->qwWriteLength;
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* job = FindMatchingJobInList(dwJobID);
  // The bitmap read of that volume, when the notification overlaps it.
  COW_DATA* r = nullptr;
  if (job) {
    LIST_ENTRY* list = &job->sWaitingForAgentResponseList;
    for (LIST_ENTRY* v = list->Flink; v != list && !r; v = v->Flink) {
      COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
      if (vol->dwVolumeID != volumeID || IsListEmpty(&vol->sCOWData)) continue;
      COW_DATA* first = CONTAINING_RECORD(vol->sCOWData.Flink, COW_DATA, sVolumeLink);
      if (first->eType != COW_QUELM_BITMAP_BLOCK_TYPE) {
        EVENT_LOG_TRACE(12, COW_SYNC,
                        "FindMatchingBitmapReadInList: First level is not of type COW_QUELM_DATA_PREFETCH_TYPE or "
                        "COW_QUELM_BITMAP_BLOCK_TYPE (2) \n");
        break;
      }
      // The ranges are half open: against a read of sectors 64 to 96, 8 sectors from 96 do not
      // overlap and 8 from 90 do. A detached read is passed over, since nobody waits for its
      // result any more.
      if (logical >= first->qwStartSector + first->qwLengthInSectors || logical + length <= first->qwStartSector ||
          (first->eFlags & COW_FLAG_BITMAP_DETACHED)) {
        EVENT_LOG_TRACE(12, COW_SYNC, "FindMatchingBitmapReadInList: Bitmap notification, is for non valid sectors \n");
        break;
      }
      r = first;
    }
  }
  // Not being needed is no failure, so the result is 1.
  if (!r) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "AddBitmapNotificationData: Got Bitmap data, which is not required\n");
    return 1;
  }
  EVENT_LOG_TRACE(6, COW_SYNC,
                  "AddBitmapNotificationData: COW ID [%d] matches previous Bitmap with id [%d], sector %d, length %d \n",
                  static_cast<int>(n->dwID), static_cast<int>(r->dwID), static_cast<int>(r->qwStartSector),
                  static_cast<int>(r->qwLengthInSectors));
  // The read keeps a copy of its own: slot of physical sector x is x -
  // physical start + logical start - read start (the offset wraps below 0
  // for a notification that starts before the read; only slots inside the
  // read are entered).
  auto* p = static_cast<VM_LOGICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sLogicalPartitionsMemoryPool));
  if (!p) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "AddBitmapNotificationData: Could not allocate logical parameters for Bitmap sync\n");
    return 0;
  }
  memset(p, 0, sizeof *p);
  p->psVolume = volume;
  p->qwPhysicalSector = n->qwStartSector < n->qwWriteStart ? n->qwStartSector : n->qwWriteStart;
  const QWORD readEnd = n->qwStartSector + n->qwLengthInSectors, writeEnd = n->qwWriteStart + n->qwWriteLength;
  p->qwPhysicalLength = (readEnd > writeEnd ? readEnd : writeEnd) - p->qwPhysicalSector;
  // Only the physical range has to be set before this call, as it is what the notification is
  // clipped against. It spans both ranges, so nothing is cut off; the logical fields that follow
  // are used when the copy is attached.
  COW_DATA* c = CreateNewCOWNotification(n, p);
  if (!c) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, p);
    EVENT_LOG_TRACE(12, COW_SYNC, "AddBitmapNotificationData: Could not copy the notification for Bitmap sync\n");
    return 0;
  }
  p->qwStartSector = r->qwStartSector;
  p->qwLength = r->qwLengthInSectors;
  // Example: read start physical 5000 at logical 60, write start 5004, bitmap read from 64. The
  // offset is 60 - 5000 + 5000 - 64, which wraps to -4; added to the start 64 it gives 60 again,
  // so physical 5004 lands in slot 0 and the four sectors before it are skipped as negative slots.
  p->qwOffset = logical - n->qwStartSector + p->qwPhysicalSector - r->qwStartSector;
  c->dwVolumeID = volumeID;
  ++job->dwClientNotifications;
  if (GEN_flDebugPrintCOWBitmapSyncronizer.load())
    EVENT_LOG_PrintBitMap(
        "AddNewDataToExistingBitmapRead: new COW_DATA arrives Job %d COW ID 0x%x write start %lld Length %lld\n",
        static_cast<int>(dwJobID), n->dwID, static_cast<long long>(n->qwWriteStart),
        static_cast<long long>(n->qwWriteLength));
  const int result = AttachToRead(c, r, p);
  // The copy's own lists are not needed once entered.
  SignaturesList_S_FreeBlock(c->psReadSignatures);
  SignaturesList_S_FreeBlock(c->psWriteSignatures);
  c->psReadSignatures = c->psWriteSignatures = nullptr;
  if (!result) COW_SYNC_S_FreeNotification(c);
  M_SemaphoreGive(hCowJobListsSemaphore);
  return result;
}

int COW_SYNC_S_BitmapBlockReply(DWORD dwJobID, DWORD dwReadID) {
  M_SemaphoreTake(hCowJobListsSemaphore);
  if (!FindMatchingJobInList(dwJobID)) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_BitmapBlockReply: No job [%d] - Error\n", static_cast<int>(dwJobID));
    return 0;
  }
  COW_JOB_def* job = nullptr;
  COW_DATA* r = FindWaitingRead(dwReadID, &job);
  // FindWaitingRead looks through all jobs by read ID alone, so the type and the job have to be
  // checked too before the read is treated as this reply's.
  if (!r || r->eType != COW_QUELM_BITMAP_BLOCK_TYPE || r->dwJobID != dwJobID) {
    M_SemaphoreGive(hCowJobListsSemaphore);
    EVENT_LOG_TRACE(12, COW_SYNC, "COW_SYNC_S_BitmapBlockReply: Can't FindMatchingCOWReadInListByReadID for COWID [%d] \n",
                    static_cast<int>(dwReadID));
    return 0;
  }
  // The sectors whose point-in-time contents an agent preserved are asked
  // for; their arrival completes the read (ReceiveAgentData).
  if (!RequestAgentsData(r)) {
    if (GEN_flDebugPrintCOWBitmapSyncronizer.load())
      EVENT_LOG_PrintBitMap(
          "COW_SYNC_S_BitmapBlockReply:We didn't request anything for COW ID [0x%x], discarding it (JOB%d)\n",
          r->dwID, static_cast<int>(dwJobID));
    // Copied for the log line below, because CompleteRead releases the read.
    const QWORD start = r->qwStartSector, length = r->qwLengthInSectors;
    const DWORD id = r->dwID;
    // Nothing was preserved, so the disk's contents stand as they are. The notifications are freed
    // without a message to the agents, and setting the discard count to 0 keeps CompleteRead from
    // starting the discard again. CompleteRead then wakes the waiting reader.
    RequestAgentDiscard(r, 0, 1);
    if (r->psSignatures) r->psSignatures->dwDiscardMessages = 0;
    CompleteRead(job, r);
    EVENT_LOG_TRACE(6, COW_SYNC,
                    "COW_SYNC_S_BitmapBlockReply:Sector Start[%d] Length %d synchronized for JOB ID %d (File System) "
                    "dwCOWDataID = 0x%x\n",
                    static_cast<int>(start), static_cast<int>(length), static_cast<int>(dwJobID), id);
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  return Flushed(1);
}
