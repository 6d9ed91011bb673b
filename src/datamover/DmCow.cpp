// Copy-on-write blocks arriving in the data mover, and the replies of the
// agents to copy-on-write control.
#include "datamover/DmCow.h"

#include "cow/CowControl.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmPost.h"
#include "datamover/DmSnapshot.h"
#include "datamover/FSI.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "repository/VcmLib.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "verify/Aver.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <cstdio>
#include <cstring>

namespace {

// A block number splits into megablock and block by these 8192. Block 20000 lies in megablock 2
// (20000 / 8192) at block 3616 (20000 % 8192), and 2 * 8192 + 3616 leads back to it.
constexpr DWORD kBlocksInMegablock = 8192;
// A protected read turns a block number into a sector with this factor: block 1000 starts at
// sector 32000.
constexpr DWORD kBlockSectors = 32;
// Sized by three class names because a replacement job's text ends in three: the class's friendly
// name, the job name and the client name. snprintf cuts a longer text short rather than overrun
// the buffer.
constexpr DWORD kParameterTextSize = 3 * JOB_CLASS_NAME_SIZE;

// The handle is made from the job ID alone, so it serves for a job other than the one being
// handled too: DM_COW_DiffCheckCowBlock uses it for the job that holds the base copy.
VolumeControlHandle_def Map(DWORD dwJobID) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobID);
  return h;
}

// The queue lock is held for the lookup only. Null means that no active job has this ID, and each
// caller tests for it.
JOB_RECORD_def* ActiveJob(DWORD dwJobID) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return j;
}

// The count is changed from the callers' threads of DM_COW_S_CowData as well as from "tDM", hence
// the semaphore. It stops at 0: a decrement too many would otherwise wrap the unsigned count to
// 0xFFFFFFFF and leave the job waiting for blocks that don't exist.
void AddWaiting(JOB_RECORD_def* j, int iDelta) {
  M_SemaphoreTake(DM_hProtectionSemaphore);
  DWORD& n = j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests;
  if (iDelta > 0)
    ++n;
  else if (n)
    --n;
  M_SemaphoreGive(DM_hProtectionSemaphore);
}

// Only the pointer to the block travels in the message. After a successful post the block belongs
// to whoever handles the message, and the sender must not touch it again; after a failed one it is
// still the sender's to free.
int PostCow(JOB_RECORD_def* j, DWORD dwCommand, DM_STORAGE_BLOCK_CONTROL_def* b, DWORD flDeferred) {
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  DM_COW_DATA_PAYLOAD_def p{b, flDeferred};
  memcpy(payload, &p, sizeof p);
  return DM_S_PostMessage(j, dwCommand, payload, 0);
}

// Drops a block: its buffers go back and the job may now finish.
int Drop(DM_STORAGE_BLOCK_CONTROL_def* b, JOB_RECORD_def* j) {
  // The block is freed first, then the job is asked whether it can finish, as this may have been
  // the last block it waited for.
  DM_COW_FreeMemoryForAgentCOWBlock(b);
  if (DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock: Failed DM_SNAPSHOT_RefineAndFinilizeIfNeeded\n");
  return 0;
}

// Ends a block on an error: unlike Drop it doesn't ask the job to finish, and its 0 reports the
// message as failed.
int Fail(DM_STORAGE_BLOCK_CONTROL_def* b) {
  DM_COW_FreeMemoryForAgentCOWBlock(b);
  return 0;
}

bool IsDifferential(const JOB_RECORD_def* j) { return j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL; }

// Changes the valid-block counts of the job's map and of the megablock.
int AddValid(JOB_RECORD_def* j, const VolumeControlHandle_def& h, DWORD dwMegablock, int iDelta) {
  // The megablock's count goes first, so that a failure there leaves the job's total as it was.
  if (!VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, dwMegablock, iDelta)) return 0;
  // A delta of -1 becomes 0xFFFFFFFF, and the unsigned addition wraps to the right result: 10 +
  // 0xFFFFFFFF gives 9.
  if (j->psVolumeMap) j->psVolumeMap->dwNumberOfValidBlocks += static_cast<DWORD>(iDelta);
  return 1;
}

// A block equal to the base copy: marked, dropped, and the job may finish.
int SameAsBase(DM_STORAGE_BLOCK_CONTROL_def* b, JOB_RECORD_def* j, const VolumeControlHandle_def& h, QWORD qwBlock,
               FSI_MEGABLOCK_LUT_ENTRY_def* e) {
  // flQuick has to be read before the block is freed on the next line. As the block is gone from
  // there on, even when storing the entry fails, a caller must return this result as it is and not
  // go through Fail or Drop.
  e->bState = b->flQuick ? DM_BLOCK_STATE_QUICK_COW_SAME_AS_BASE : DM_BLOCK_STATE_COW_SAME_AS_BASE;
  DM_COW_FreeMemoryForAgentCOWBlock(b);
  if (!VCMLIB_S_SetBlockControlData(&h, qwBlock, e)) return 0;
  EVENT_LOG_TRACE(10, DM, "dropping cow wait block (deltablock)\n");
  return DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j);
}

// Holds the ID of the job whose deferral was traced last, so that a run of deferrals of one job
// leaves a single line in the log instead of one for every retry.
DWORD g_lastDeferredJob = 0;  // "tDM" only

}  // namespace

// Returns 0 for a null block, which is then left alone.
int DM_COW_FreeMemoryForAgentCOWBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  if (!psBlock) return 0;
  DM_SNAPSHOT_JOB_FreeStorageBlock(psBlock);
  return 1;
}

// Wraps the caller's buffer in a control record and queues it. No map is looked at and no sector
// is translated here: both are left to DM_COW_GotAgentCOWBlock. On each return of 0 the buffer has
// not changed hands, so the caller still has to free or reuse it.
int DM_COW_S_CowData(DWORD dwJobID, QWORD qwBlockOrSector, BYTE* pbData, DWORD flPhysical, DWORD dwDiskID,
                     DWORD flQuick) {
  JOB_RECORD_def* j = ActiveJob(dwJobID);
  if (!j) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_S_CowData : Sorry, don't know this job \n");
    return 0;
  }
  DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
  if (!b) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_S_CowData : Sorry, can't Allocate psStorageBlockControl\n");
    return 0;
  }
  b->psJob = j;
  b->dwJobID = dwJobID;
  b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
  b->pbData = pbData;
  b->flPhysical = flPhysical;
  // A physical arrival keeps its disk and sector, and its megablock and block are filled in when
  // the message is handled. A logical one is split at once: block 8191 is megablock 0, block 8191,
  // and block 8192 is megablock 1, block 0.
  if (flPhysical) {
    b->qwPhysicalSector = qwBlockOrSector;
    b->dwDiskID = dwDiskID;
  } else {
    b->dwMegablock = static_cast<DWORD>(qwBlockOrSector / kBlocksInMegablock);
    b->dwBlock = static_cast<DWORD>(qwBlockOrSector % kBlocksInMegablock);
  }
  b->flQuick = flQuick;
  b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_COW_DATA;
  // Counted before the post: "tDM" may handle the message before the post returns, and its
  // decrement has to find this increment. Done the other way round, the decrement could meet a
  // count of 0, be ignored, and leave the count one too high.
  AddWaiting(j, 1);
  if (PostCow(j, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, b, 0)) return 1;
  AddWaiting(j, -1);
  b->pbData = nullptr;  // stays the caller's
  DM_S_FreeStorageBlock(b);
  EVENT_LOG_TRACE(14, DM, "DM_COW_S_CowData : Sorry, can't DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA job \n");
  return 0;
}

// Decides what a block does when an earlier one for the same place has been put off. A regular
// block outranks a quick one, and of two equals the one already waiting stays. With *pbState in
// none of the four deferred states, the block goes on and the state is unchanged.
int DM_COW_ProcessDeferredCowArrival(DM_STORAGE_BLOCK_CONTROL_def* psBlock, JOB_RECORD_def* psJob, DWORD flDeferred,
                                     BYTE* pbState) {
  const BYTE s = *pbState;
  const bool q = psBlock->flQuick != 0;
  const int id = static_cast<int>(psJob->Id);
  const int mb = static_cast<int>(psBlock->dwMegablock), blk = static_cast<int>(psBlock->dwBlock);
  // This holds for a returning quick block too: if a regular block came while the quick one was
  // waiting, the regular one has taken over the entry, and the quick one ends here.
  if (q && (s == DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE || s == DM_BLOCK_STATE_COW_DEFERRED_ON_READ)) {
    EVENT_LOG_TRACE(4, DM,
                    "DM_COW_ProcessDeferredCowArrival: This cow was deferred before. It is a quick cow block, and a "
                    "regular cow has arrived earlier. so this cow is dropped, Job [%d], MB:%d |B:%d\n",
                    id, mb, blk);
    return 0;
  }
  // flDeferred tells a second quick block from the waiting one coming back. Only the newcomer is
  // dropped; the returning block finds the state it set itself and must pass.
  if (!flDeferred && q &&
      (s == DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE || s == DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_READ)) {
    EVENT_LOG_TRACE(4, DM,
                    "DM_COW_ProcessDeferredCowArrival: This cow was deferred before as quick cow. It is a quick cow "
                    "block, so this cow is dropped, Job [%d], MB:%d |B:%d\n",
                    id, mb, blk);
    return 0;
  }
  if (!flDeferred && !q && (s == DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE || s == DM_BLOCK_STATE_COW_DEFERRED_ON_READ)) {
    EVENT_LOG_TRACE(4, DM,
                    "DM_COW_ProcessDeferredCowArrival: This cow was deferred before as regular cow. It is a regular "
                    "cow block, so this cow is dropped, Job [%d], MB:%d |B:%d\n",
                    id, mb, blk);
    return 0;
  }
  // Puts back the state from before the deferral, so that the caller sees the server's read or
  // compare as still in flight and defers again. Example: a regular block meets
  // QUICK_COW_DEFERRED_ON_READ, gets READ_REQUESTED here, and the caller then stores
  // COW_DEFERRED_ON_READ, on which the waiting quick block is dropped when it returns.
  if (s == DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE || s == DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE)
    *pbState = DM_BLOCK_STATE_COMPARE_REQUESTED;
  else if (s == DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_READ || s == DM_BLOCK_STATE_COW_DEFERRED_ON_READ)
    *pbState = DM_BLOCK_STATE_READ_REQUESTED;
  return 1;
}

// Compares by CRC, without reading the base copy's data. The signature is looked up in the map of
// the job named by the entry, which for a differential can be its base, and at the slot where that
// job stored the block, not at the block's place in the volume.
int DM_COW_DiffCheckCowBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry,
                             DWORD* pflChanged) {
  VolumeControlHandle_def h = Map(psEntry->dwJobId);
  // The entry's offset counts 512-byte sectors, and the slot counts whole blocks: with blocks of
  // 32 sectors, offset 96 is slot 3. The widening to QWORD keeps the product from overflowing 32
  // bits.
  const DWORD slot = static_cast<DWORD>(QWORD{psEntry->dwOffset} * 512 / DM_STORAGE_BLOCK_SIZE);
  DWORD base = 0;
  if (!VCMLIB_S_GetBlockSignature(&h, psBlock->dwMegablock, slot, &base)) {
    // Without a signature the block can't be shown to be equal, so it counts as changed and gets
    // written. An unneeded copy costs space, while a wrong "same" would lose data.
    EVENT_LOG_TRACE(8, DM, "DM_COW_GotAgentCOWBlock : VCMLIB_S_GetBlockSignature failed for job, Megablock %d, block index %d \n",
                    static_cast<int>(psBlock->dwMegablock), static_cast<int>(slot));
    *pflChanged = 1;
    return 1;
  }
  *pflChanged = AVER_S_CalculateMemoryBlockCRC(psBlock->pbData, DM_STORAGE_BLOCK_SIZE) != base ? 1 : 0;
  return 1;
}

// Takes one block from arrival to its end. On each path the block is either freed (Fail, Drop,
// SameAsBase) or handed on in a message (the delay or the write), never both. The waiting count
// follows it: taken down once on arrival, raised again before a deferral or write is posted, and
// lowered if that post fails.
int DM_COW_GotAgentCOWBlock(DM_MESSAGE_def* psMessage) {
  DM_COW_DATA_PAYLOAD_def p;
  // Payloads are copied out of the message's bytes instead of being cast, so their alignment in
  // the message doesn't matter.
  memcpy(&p, psMessage->abPayload, sizeof p);
  DM_STORAGE_BLOCK_CONTROL_def* b = p.psBlock;
  if (!b) return 0;
  JOB_RECORD_def* j = psMessage->psJob;
  DWORD d = p.flDeferred;
  // 1: a physical address becomes the block of the job's volume.
  if (b->flPhysical) {
    VMDB_VOLUME* volume = nullptr;
    QWORD logical = 0, remaining = 0;
    // A disk can hold several volumes, so a sector that translates well may still belong to
    // another one. The signature check keeps such a block out of this job's map.
    if (!VM_S_GetLogicalSectorFromPhysicalSector(b->dwDiskID, b->qwPhysicalSector, &volume, &logical, &remaining) ||
        !volume || volume->physicalSig != j->dwVolumeSignature) {
      EVENT_LOG_TRACE(14, DM,
                      "DM_COW_GotAgentCOWBlock: Error in translating Physical->Logical for disk ID [%d], sector "
                      "[%llu], for Job ID [%d]\n",
                      static_cast<int>(b->dwDiskID), static_cast<unsigned long long>(b->qwPhysicalSector),
                      static_cast<int>(j->Id));
      // This exit comes before the common decrement below, so it has to take the arrival off the
      // count itself.
      AddWaiting(j, -1);
      return Fail(b);
    }
    const QWORD block = logical * 512 / DM_STORAGE_BLOCK_SIZE;
    b->dwMegablock = static_cast<DWORD>(block / kBlocksInMegablock);
    b->dwBlock = static_cast<DWORD>(block % kBlocksInMegablock);
    // The address is logical from here on. A deferred block comes through this function again with
    // the same record, and must not be translated a second time.
    b->flPhysical = 0;
  }
  // 2: the arrival is consumed.
  AddWaiting(j, -1);
  // 3
  if (b->dwState != DM_STORAGE_BLOCK_CONTROL_STATE_COW_DATA) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock: The block is not from COW. Job ID [%d]\n", static_cast<int>(j->Id));
    return Fail(b);
  }
  // 4: the in-bitmap test.
  VolumeControlHandle_def h = Map(j->Id);
  const QWORD block = QWORD{b->dwMegablock} * kBlocksInMegablock + b->dwBlock;
  int owned = 0;
  // Megablocks the job doesn't own are settled without reading an entry: the block counts as
  // outside the bitmap and is dropped. Only a failure of the test itself is an error.
  if (!VCMLIB_S_IsLUTModifiedInJob(&h, b->dwMegablock, j->Id, &owned)) return Fail(b);
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  bool inBitmap = false;
  if (owned) {
    if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) return Fail(b);
    // A differential also accepts an entry that names another job, since its unchanged blocks may
    // still point to the base copy. For other jobs such an entry means the block isn't theirs to
    // save.
    inBitmap = e.dwOffset != DM_OFFSET_NOT_STORED && e.dwJobId != 0xFFFFFFFFu && (IsDifferential(j) || e.dwJobId == j->Id);
  }
  if (!inBitmap) {
    EVENT_LOG_TRACE(10, DM,
                    "DM_COW_GotAgentCOWBlock: According to BITMAP, there is no need in writing block (megablock:%d, "
                    "block:%d), job{%d, base job differential %d}\n",
                    static_cast<int>(b->dwMegablock), static_cast<int>(b->dwBlock), static_cast<int>(j->Id),
                    static_cast<int>(j->dwBaseDifferentialJob));
    return Drop(b, j);
  }
  const bool q = b->flQuick != 0;
  if (GEN_flDebugPrintCOWSyncronizer.load())
    EVENT_LOG_PrintCow(
        "DM_COW_GotAgentCOWBlock: cow block arrived to DM (in bitmap): job %d, volume 0x%x, MB:%d, B:%d, quick:%s, "
        "deferred:%s, (LUT:job=%d, offset=0x%x, state=%d)\n",
        static_cast<int>(j->Id), static_cast<unsigned>(j->dwVolumeSignature), static_cast<int>(b->dwMegablock),
        static_cast<int>(b->dwBlock), q ? "yes" : "no", d ? "yes" : "no", static_cast<int>(e.dwJobId),
        static_cast<unsigned>(e.dwOffset), static_cast<int>(e.bState));
  // 6
  BYTE s = e.bState;
  if (!DM_COW_ProcessDeferredCowArrival(b, j, d, &s)) return Drop(b, j);
  // 7: duplicates.
  const int mb = static_cast<int>(b->dwMegablock), blk = static_cast<int>(b->dwBlock);
  // A regular copy wins over a quick one, deferred or not, so a quick block never replaces it.
  if (q && (s == DM_BLOCK_STATE_COW_TAKEN || s == DM_BLOCK_STATE_COW_SAME_AS_BASE)) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock : Alreay got COW for this block (this is a quick cow block) [%d][%d]\n",
                    mb, blk);
    return Drop(b, j);
  }
  // The reverse isn't a duplicate: a regular block that finds QUICK_COW_TAKEN or
  // QUICK_COW_SAME_AS_BASE passes these tests and goes on to be written.
  if (q && !d && (s == DM_BLOCK_STATE_QUICK_COW_TAKEN || s == DM_BLOCK_STATE_QUICK_COW_SAME_AS_BASE)) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock : Alreay got QUICK COW for this block [%d][%d]\n", mb, blk);
    return Drop(b, j);
  }
  // A deferred block is let through here, because its own earlier arrival was already accepted and
  // only put off.
  if (!d && (s == DM_BLOCK_STATE_COW_TAKEN || s == DM_BLOCK_STATE_COW_SAME_AS_BASE)) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock : Alreay got COW for this block (this is a regular cow)) [%d][%d]\n",
                    mb, blk);
    return Drop(b, j);
  }
  // 8: the server's own read or compare of the block is in flight.
  if (s == DM_BLOCK_STATE_READ_REQUESTED || s == DM_BLOCK_STATE_COMPARE_REQUESTED) {
    // The block goes back to waiting, so the count taken down on arrival is raised again. This
    // keeps the job from looking free of pending blocks during the delay.
    AddWaiting(j, 1);
    d = 1;
    const bool onRead = s == DM_BLOCK_STATE_READ_REQUESTED;
    // The stored state records both what the block waits for and whether it is quick or regular.
    // DM_COW_ProcessDeferredCowArrival needs the first to restore the state and the second to rank
    // the next arrival.
    e.bState = q ? (onRead ? DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_READ : DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE)
                 : (onRead ? DM_BLOCK_STATE_COW_DEFERRED_ON_READ : DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE);
    if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
      AddWaiting(j, -1);
      EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock : Failed VCMLIB_S_SetBlockControlData, job [%d](set deferred)\n",
                      static_cast<int>(j->Id));
      return Fail(b);
    }
    // An aborting or failed job gets no further delay message, or the block would go on circling
    // for a job that is ending. This is a normal end for the block, hence the 1.
    const DWORD state = Ld(j->eState);
    if (state == JOB_STATE_ABORTING || state == JOB_STATE_FAILED) {
      EVENT_LOG_TRACE(10, DM,
                      "DM_COW_GotAgentCOWBlock : AGENT_COW_BLOCK_DATA_DELAY wasn't posted because JOB [%d] is already "
                      "aborting.\n",
                      static_cast<int>(j->Id));
      AddWaiting(j, -1);
      DM_COW_FreeMemoryForAgentCOWBlock(b);
      return 1;
    }
    if (g_lastDeferredJob != j->Id) {
      g_lastDeferredJob = j->Id;
      EVENT_LOG_TRACE(10, DM,
                      "DM_COW_GotAgentCOWBlock : Job [%d] - Re-sending a cow message (Message Sequence [%d]) to the DM "
                      "on [%d]/[%d] \n",
                      static_cast<int>(j->Id), static_cast<int>(psMessage->dwMessageCounter), mb, blk);
    }
    // The 1 marks the block as deferred, so that on its return it isn't taken for a duplicate of
    // itself.
    if (PostCow(j, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY, b, 1)) return 1;
    AddWaiting(j, -1);
    EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock : Failed DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA job \n");
    return Fail(b);
  }
  // 9: the differential cases.
  if (s == DM_BLOCK_STATE_QUICK_COW_SAME_AS_BASE || (!q && s == DM_BLOCK_STATE_QUICK_COW_TAKEN))
    EVENT_LOG_TRACE(4, DM, "DM_COW_GotAgentCOWBlock : Got COW after we alreay got QUICK COW for this block [%d][%d]\n", mb,
                    blk);
  if (s == DM_BLOCK_STATE_WAIT_FOR_COMPARE) {
    // The arriving block settles this entry, whatever the outcome, so there is one compare less to
    // wait for. The test keeps the count from going below 0.
    if (j->sDataMoverA.dwBlocksWaitingForCompare > 0) --j->sDataMoverA.dwBlocksWaitingForCompare;
    // A block waiting for compare is already among the valid ones, so finding it equal to the base
    // takes one off, and finding it changed alters nothing. Without signatures from files no check
    // is made here and the block is written.
    if (j->flUseSignaturesFromFiles) {
      DWORD changed = 1;
      DM_COW_DiffCheckCowBlock(b, &e, &changed);
      if (!changed) {
        if (!AddValid(j, h, b->dwMegablock, -1)) return Fail(b);
        return SameAsBase(b, j, h, block, &e);
      }
    }
  } else if (s == DM_BLOCK_STATE_NONE && IsDifferential(j) && e.dwJobId != j->Id) {
    // Starts as changed, so that the block is kept when no signature check is made.
    DWORD changed = 1;
    if (j->flUseSignaturesFromFiles) DM_COW_DiffCheckCowBlock(b, &e, &changed);
    if (!changed) return SameAsBase(b, j, h, block, &e);
    if (!AddValid(j, h, b->dwMegablock, 1)) return Fail(b);
  }
  // 10: the write.
  e.bState = q ? DM_BLOCK_STATE_QUICK_COW_TAKEN : DM_BLOCK_STATE_COW_TAKEN;
  // An entry taken over from another job loses that job's offset. If it were kept, the block would
  // be written at an offset that belongs to the other job's file; DM_OFFSET_TO_READ makes the next
  // step treat it as a new block of this job.
  if (IsDifferential(j) && (e.dwJobId != j->Id || e.dwOffset == DM_OFFSET_TO_READ)) {
    e.dwOffset = DM_OFFSET_TO_READ;
    e.dwJobId = j->Id;
  }
  // A block without a place yet is marked as in flight and needs a new slot, and it counts as
  // read. One that already has an offset is written over in place and leaves the total alone.
  if (e.dwOffset == DM_OFFSET_TO_READ) {
    e.dwOffset = DM_OFFSET_COW_IN_FLIGHT;
    b->dwNewSlot = 1;
    St(j->dwTotalNumberOfBlocksRead, j->dwTotalNumberOfBlocksRead + 1);
  } else {
    b->dwNewSlot = 0;
  }
  // For a block written in place this is its byte position in the file: offset 64 gives 32768. For
  // a new slot dwOffset holds only the in-flight mark, so dwNewSlot has to be looked at first.
  b->qwFileOffset = QWORD{e.dwOffset} * 512;
  // The write is counted before it is posted, for the same reason as an arrival; both failures
  // below take it back.
  AddWaiting(j, 1);
  if (GEN_flDebugPrintCOWSyncronizer.load())
    EVENT_LOG_PrintCow(
        "DM_COW_GotAgentCOWBlock: backing up cow block job %d, volume 0x%x, MB:%d, B:%d (LUT:job=%d, offset=0x%x, "
        "state=%d)\n",
        static_cast<int>(j->Id), static_cast<unsigned>(j->dwVolumeSignature), mb, blk, static_cast<int>(e.dwJobId),
        static_cast<unsigned>(e.dwOffset), static_cast<int>(e.bState));
  // The entry is stored before the write is posted, so that a second block for the same place
  // already meets the taken state and is judged against it.
  if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
    AddWaiting(j, -1);
    return Fail(b);
  }
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &b, sizeof b);
  if (DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK, payload, 0)) return 1;
  AddWaiting(j, -1);
  EVENT_LOG_TRACE(14, DM, "DM_COW_GotAgentCOWBlock : Failed DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK job \n");
  return Fail(b);
}

// Only snapshots other than consolidations have anything to finish here; for the rest the message
// counts as handled.
int DM_COW_QuickCowFinilize(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  if (j->eType != JOB_TYPE_SNAPSHOT || j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) return 1;
  if (DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) return 1;
  EVENT_LOG_TRACE(14, DM,
                  "DM_COW_QuickCowFinilize: perform RefineAndFinilizingIfNeeded on receiving finilizing quick COW "
                  "block\n");
  return 0;
}

// Decides how a snapshot goes on once the agents have answered. A refusal aborts the job, a full
// or differential goes on to get its volume mapping, and an incremental either reads the changes
// or is replaced by another job. The job is looked up by the payload's ID, not taken from the
// message.
int DM_COW_StartReply(DM_MESSAGE_def* psMessage) {
  DM_COW_START_REPLY_PAYLOAD_def p;
  memcpy(&p, psMessage->abPayload, sizeof p);
  JOB_RECORD_def* j = ActiveJob(p.dwJobID);
  if (!j) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_StartReply : Invalid JOB \n");
    return 0;
  }
  // Tested before the job's type, so a refusal aborts any kind of job. The reply itself has been
  // dealt with, hence the 1.
  if (p.dwStatus == DM_COW_START_REFUSED) {
    JOB_S_AbortEx(j->Id, DM_EVENT_HANDLER_FAILED, j->Id, DM_GetCommandStringByEnum(psMessage->dwCommand));
    return 1;
  }
  if (j->eType != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_StartReply: Unsupported JOB type for DM_COW_StartReply\n");
    return 0;
  }
  DWORD next;
  // Tested before DM_COW_START_NEEDS_FULL: these two kinds don't build on the agents' changes, so
  // that status makes no difference to them.
  if (j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL) {
    next = DM_EXECUTION_JOB_FILESYSTEM_GET_VOLUME_MAPPING;
  } else if (p.dwStatus == DM_COW_START_NEEDS_FULL) {
    // The agent can't give the changes since the last snapshot: a
    // differential on the chain's last valid snapshot (or a full) replaces it.
    char tail[kParameterTextSize];
    // The numbers and texts in the order job creation reads them back.
    snprintf(tail, sizeof tail, " |%d,%d,%d,%d,%d,%d,%d,%d,%d|%s|%s|%s [NJC]",
             static_cast<int>(j->sDataMoverB.dwEnableSoftMirror), static_cast<int>(j->dwContentAware),
             static_cast<int>(j->dwFlushWithVSS), static_cast<int>(j->dwFourthNumber),
             static_cast<int>(j->dwPurgeExchangeLogs), 0, j->iPolicyID, j->iScheduleID, j->iVolumeGroupID,
             j->szClassUserFriendlyName, j->szJobName, j->szClientName);
    // 0 means the policy has no valid snapshot of this volume to build on. With snapshot 57 the
    // text starts "DIFFERENTIAL JOB57"; without one, a volume signature of 0x1a2b gives "1a2b
    // FULL".
    const DWORD last = JOB_S_GetLastHistoryValidSnapShot(j->iPolicyID, j->dwVolumeSignature);
    char text[kParameterTextSize + 64];
    if (last)
      snprintf(text, sizeof text, "DIFFERENTIAL JOB%u %s", static_cast<unsigned>(last), tail);
    else
      snprintf(text, sizeof text, "%x FULL%s", static_cast<unsigned>(j->dwVolumeSignature), tail);
    // Set ahead of the abort, so that whatever the abort sets off already finds the job marked as
    // replaced.
    j->sDataMoverA.flRestartRequested = 1;
    j->sDataMoverA.dwReplacedBy = last ? 2 : 3;
    // The replacement is added only after the abort has been accepted; if it fails, no second job
    // is started beside this one.
    if (!JOB_S_AbortEx(j->Id, last ? DM_EVENT_DIFFERENTIAL_FOLLOWS : DM_EVENT_FULL_FOLLOWS, j->Id)) {
      EVENT_LOG_TRACE(14, DM, "DM_COW_StartReply: Sorry, can't abort JOB [%d]", static_cast<int>(j->Id));
      return 0;
    }
    // Job creation works on the job queues under their lock.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    const int added = JOB_S_Add(JOB_TYPE_SNAPSHOT, text, j->psPolicy, 1);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (!added) {
      EVENT_LOG_TRACE(14, DM, "DM_COW_StartReply: Sorry, can't add a new JOB [%d]\n", static_cast<int>(j->Id));
      return 0;
    }
    return 1;
  } else {
    // Stored before the mapping message is posted, so the step that reads the changes finds the
    // bitmaps in the job.
    j->sDataMoverA.psChangeBitmapHolder = p.psChangeBitmapHolder;
    next = DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING;
  }
  // The mapping is queued ahead of the end of the quiesce, and if it can't be queued, the quiesce
  // message isn't sent either.
  if (!DM_S_PostMessage(j, next, nullptr, 0)) return 0;
  return DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, nullptr, 0) ? 1 : 0;
}

// Counts off one agent's reply for a policy. With two pending, the first reply brings the count to
// 1 and changes nothing else; the second brings it to 0 and, if no job of the policy runs, makes
// the policy ready again. The lookup and the changes share one hold of the queue lock, which each
// exit gives back.
int DM_COW_StopReply(DM_MESSAGE_def* psMessage) {
  DM_COW_STOP_PAYLOAD_def p;
  memcpy(&p, psMessage->abPayload, sizeof p);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(static_cast<INT>(p.dwPolicyID));
  if (!policy) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, DM, "DM_COW_StopReply: Can't find action item with ID [%d] \n", static_cast<int>(p.dwPolicyID));
    return 0;
  }
  // A reply beyond the expected number is only traced. Decrementing at 0 would wrap the unsigned
  // count, and the policy would wait for replies that never come.
  if (!policy->dwPendingStopReplies) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_StopReply: Number of pending is already zero [%d] \n", policy->iID);
  } else if (--policy->dwPendingStopReplies == 0 && policy->dwRunningJobs == 0) {
    // The run is over: the policy may catalogue its snapshots again, as when
    // the replies' wait runs out.
    policy->dwStopReplyWaitChecks = 0;
    policy->flCatalogAllowed = 1;
    policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

// A reply for a job that is no longer active is normal, since the job can end while the agents
// still refine, so it counts as handled.
int DM_COW_RefineReply(DM_MESSAGE_def* psMessage) {
  DWORD id;
  memcpy(&id, psMessage->abPayload, sizeof id);
  JOB_RECORD_def* j = ActiveJob(id);
  if (!j) {
    EVENT_LOG_TRACE(8, DM, "DM_COW_RefineReply : the JOB is not active [%d] \n", static_cast<int>(id));
    return 1;
  }
  if (j->eType == JOB_TYPE_SNAPSHOT) return DM_SNAPSHOT_JOB_AgentRefineReply(psMessage);
  EVENT_LOG_TRACE(14, DM, "DM_COW_RefineReply : Unsupported JOB type for DM_COW_RefineReply\n");
  return 0;
}

// ---- protected reads

namespace {

// pvArgument is the address of the node's sBlock. As sBlock is the node's first member, both have
// the same address, and the casts here and in the replies depend on it staying first.
void OnProtectedVolumeRead(DWORD dwStatus, void* pvArgument) {
  DM_ReadProtectedBlockReply(dwStatus, &reinterpret_cast<DM_COW_PROTECTED_READ_NODE_def*>(pvArgument)->sBlock);
}

void FreeNode(DM_COW_PROTECTED_READ_NODE_def* n) { MEM_S_FreeChunk(&JOB_sCOWProtectedReadMemoryPool, n); }

// A read that will not be made: its owner learns it failed (and keeps its
// buffer).
int Refused(const DM_COW_PROTECTED_READ_PAYLOAD_def& p) {
  if (p.pfnCompletion) p.pfnCompletion(DM_COW_PROTECTED_READ_FAILED, p.pvCompletionArgument);
  return 0;
}

}  // namespace

// Starts the read of one block as the snapshot sees it, from the volume or from the repository,
// and returns without waiting for the data. The node made here carries the owner's completion
// until DM_COW_ReadProtectedBlockReply calls it and frees the node. Where no read gets started,
// the completion is called before the return.
int DM_COW_ReadProtectedBlock(DM_MESSAGE_def* psMessage) {
  DM_COW_PROTECTED_READ_PAYLOAD_def p;
  memcpy(&p, psMessage->abPayload, sizeof p);
  JOB_RECORD_def* j = ActiveJob(p.dwJobID);
  if (!j) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlock: Sorry, can't JOB_S_GetActiveJobByID\n");
    return Refused(p);
  }
  // The message was posted without a job, so the one just found is filled in for whatever handles
  // the message next.
  psMessage->psJob = j;
  psMessage->dwJobID = j->Id;
  // Agents report writes from the start of copy-on-write, before and while a
  // scan thread builds the job's map (which it alone touches meanwhile).
  // Nothing of the job is read or refined yet: the block is read from the
  // job's volume.
  FS_VOLUME_INFO_def* volume = j->psSourceVolumeInfo;
  // The order of the two tests matters: while the scan thread is building the map, psVolumeMap
  // must not even be looked at. In that time, or without a map, the job's source volume is used,
  // and if there is none the read is refused.
  if (DM_S_GetPendingOperation(j) != DM_PENDING_SCAN_THREAD && j->psVolumeMap) {
    if (j->psVolumeMap->psVolumeInfo) volume = j->psVolumeMap->psVolumeInfo;
  } else if (!volume) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlock: Sorry, can't no pVolumeMAP\n");
    return Refused(p);
  }
  auto* n = static_cast<DM_COW_PROTECTED_READ_NODE_def*>(MEM_S_GetChunk(&JOB_sCOWProtectedReadMemoryPool));
  if (!n) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlock: Sorry, can't MEM_S_GetChunk for JOB_sCOWProtectedReadMemoryPool\n");
    return Refused(p);
  }
  // Clearing the node also leaves dwMarker at 0, which means a read from the volume.
  memset(n, 0, sizeof *n);
  n->sBlock.dwKind = DM_BLOCK_KIND_PROTECTED_READ;
  n->sBlock.hFile = -1;
  n->sBlock.pbData = p.pbBuffer;
  n->sBlock.dwJobID = j->Id;
  n->sBlock.psJob = j;
  n->qwBlockNumber = p.qwBlockNumber;
  n->pfnCompletion = p.pfnCompletion;
  n->pvCompletionArgument = p.pvCompletionArgument;
  n->sBlock.dwMegablock = static_cast<DWORD>(p.qwBlockNumber / kBlocksInMegablock);
  n->sBlock.dwBlock = static_cast<DWORD>(p.qwBlockNumber % kBlocksInMegablock);
  // Listed before the read is started, so the node is already in the list whenever the completion
  // comes.
  InsertTailList(&j->sCOWInReadProtectedBlocks, &n->sBlock.sLink);
  int started;
  bool repository = false;
  // The refine position divides the two sources. With dwRefinedUpToBlock at 1000, block 1000 is
  // read from the volume at sector 32000, while block 999 is looked up in the job's map and read
  // from the file of the job that stored it.
  if (p.qwBlockNumber >= j->sDataMoverA.dwRefinedUpToBlock) {
    // The two reads report a good start differently, 0 here and 1 for the repository read below,
    // so each is compared with its own value.
    started = FS_IO_S_ReadLogicalBlock(p.qwBlockNumber * kBlockSectors, kBlockSectors, p.pbBuffer, volume,
                                       OnProtectedVolumeRead, &n->sBlock) == 0;
  } else {
    VolumeControlHandle_def h = Map(j->Id);
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    // A block with no usable entry has no stored copy. Its owner is answered at once with result 0
    // and nothing is read into the buffer.
    if (!VCMLIB_S_GetBlockControlData(&h, p.qwBlockNumber, &e) || e.dwJobId == 0 || e.dwJobId == 0xFFFFFFFFu) {
      EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlock: Invalid block, not in bitmap (1) [%d]\n",
                      static_cast<int>(p.qwBlockNumber));
      RemoveEntryList(&n->sBlock.sLink);
      FreeNode(n);
      if (p.pfnCompletion) p.pfnCompletion(0, p.pvCompletionArgument);
      return 1;
    }
    // Tells the reply that this block came from the repository.
    n->dwMarker = DM_COW_PROTECTED_READ_REPOSITORY_MARKER;
    char file[64];
    DM_SNAPSHOT_DataFileName(file, sizeof file, e.dwJobId, n->sBlock.dwMegablock);
    repository = true;
    started = FSI_S_ReadRepositoryBlockWritePermit(&n->sBlock, file, QWORD{e.dwOffset} * 512, p.pbBuffer,
                                                   kBlockSectors) == 1;
  }
  // A volume read under way calls back exactly once, its failures
  // included: its reply completes it. Otherwise nothing was started.
  if (started) return 1;
  // No reply will come for this node, so it is unlinked and freed here. The owner is then told
  // through the payload's copy of the completion, as the node's is gone.
  RemoveEntryList(&n->sBlock.sLink);
  FreeNode(n);
  // The buffer is the caller's when a completion tells it of the failure.
  if (repository && p.pbBuffer && !p.pfnCompletion) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, p.pbBuffer);
  EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlock: Sorry, can't FS_IO_S_ReadLogicalBlock\n");
  return Refused(p);
}

// Ends a protected read of either kind: finds the node, calls the owner's completion with the
// result, frees the node and lets the job finish if this was what it waited for.
int DM_COW_ReadProtectedBlockReply(DM_MESSAGE_def* psMessage) {
  DM_PROTECTED_READ_REPLY_PAYLOAD_def p;
  memcpy(&p, psMessage->abPayload, sizeof p);
  // The repository read answers with a differently laid out payload. Its block pointer and result
  // are moved into the common form, so that the rest is the same for both kinds.
  if (psMessage->dwCommand == DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK_REPLY) {
    DM_BLOCK_REPLY_PAYLOAD_def r;
    memcpy(&r, psMessage->abPayload, sizeof r);
    p.psNode = r.psBlock;
    p.dwResult = r.dwResult;
  }
  auto* n = reinterpret_cast<DM_COW_PROTECTED_READ_NODE_def*>(p.psNode);
  if (!n) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlockReply: Sorry, psProtectedReadNode is NULL\n");
    return 0;
  }
  // The job is looked up again by ID instead of through the node's psJob pointer, as the job may
  // have ended during the read.
  JOB_RECORD_def* j = ActiveJob(n->sBlock.dwJobID);
  if (!j) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlockReply: Sorry, Can't find JOB\n");
    // The job's record is gone: its list is not touched.
    if (n->pfnCompletion) n->pfnCompletion(DM_COW_PROTECTED_READ_FAILED, n->pvCompletionArgument);
    FreeNode(n);
    return 0;
  }
  psMessage->psJob = j;
  psMessage->dwJobID = j->Id;
  // This check only leaves a trace; the completion gets the result of the read either way.
  if (n->dwMarker == DM_COW_PROTECTED_READ_REPOSITORY_MARKER) {
    VolumeControlHandle_def h = Map(j->Id);
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    if (VCMLIB_S_GetBlockControlData(&h, n->qwBlockNumber, &e) && e.dwJobId == 0xFFFFFFFFu)
      EVENT_LOG_TRACE(8, DM, "DM_COW_ReadProtectedBlock:  block [%d][%d] LUT is null on JOB [%d] \n",
                      static_cast<int>(n->sBlock.dwMegablock), static_cast<int>(n->sBlock.dwBlock),
                      static_cast<int>(j->Id));
  }
  // The node is freed last, since the completion and its argument are read from it. By the time
  // the completion runs, the node is already out of the job's list.
  RemoveEntryList(&n->sBlock.sLink);
  if (n->pfnCompletion) n->pfnCompletion(p.dwResult, n->pvCompletionArgument);
  FreeNode(n);
  return DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j);
}

// Lets the owner of a dropped message know that no data will come; without this it would wait for
// good. A dropped request has no node yet, so only its completion is called, while a dropped reply
// also has a node to unlink and free.
int DM_COW_S_DropProtectedRead(DM_MESSAGE_def* psMessage) {
  if (!psMessage) return 0;
  if (psMessage->dwCommand == DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK) {
    DM_COW_PROTECTED_READ_PAYLOAD_def p;
    memcpy(&p, psMessage->abPayload, sizeof p);
    EVENT_LOG_TRACE(12, DM, "DM_COW_S_DropProtectedRead: protected read of block [%d] of job [%d] dropped\n",
                    static_cast<int>(p.qwBlockNumber), static_cast<int>(p.dwJobID));
    Refused(p);
    return 1;
  }
  if (psMessage->dwCommand != DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY) return 0;
  DM_PROTECTED_READ_REPLY_PAYLOAD_def p;
  memcpy(&p, psMessage->abPayload, sizeof p);
  auto* n = reinterpret_cast<DM_COW_PROTECTED_READ_NODE_def*>(p.psNode);
  // Without a node there is nobody to tell, but the message was still one of ours, hence the 1.
  if (!n) return 1;
  EVENT_LOG_TRACE(12, DM, "DM_COW_S_DropProtectedRead: reply of block [%d] of job [%d] dropped\n",
                  static_cast<int>(n->qwBlockNumber), static_cast<int>(n->sBlock.dwJobID));
  // The list's head is in the job's record, so the node is unlinked only while that job is still
  // active.
  if (ActiveJob(n->sBlock.dwJobID)) RemoveEntryList(&n->sBlock.sLink);
  if (n->pfnCompletion) n->pfnCompletion(DM_COW_PROTECTED_READ_FAILED, n->pvCompletionArgument);
  FreeNode(n);
  return 1;
}

int DM_COW_S_ProtectedReadReplyLost(DM_STORAGE_BLOCK_CONTROL_def* psNode) {
  // The kind is checked before the cast: other control records aren't the start of a node, and
  // reading pfnCompletion behind them would go past their end.
  if (!psNode || psNode->dwKind != DM_BLOCK_KIND_PROTECTED_READ) return 0;
  auto* n = reinterpret_cast<DM_COW_PROTECTED_READ_NODE_def*>(psNode);
  DM_COW_PROTECTED_READ_COMPLETION_def pfn = n->pfnCompletion;
  if (!pfn) return 0;
  // Taken off the node before the call, so a later look at the node finds no completion and the
  // owner isn't told twice.
  n->pfnCompletion = nullptr;
  pfn(DM_COW_PROTECTED_READ_FAILED, n->pvCompletionArgument);
  return 1;
}

// ---- registration, and the entries of copy-on-write control

namespace {

// Unpacks the message for the COW synchroniser. The priority comes from the message's job, not
// from the payload, so this command has to be posted with a job.
int StartCow(DM_MESSAGE_def* m) {
  DM_START_COW_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  return COW_SYNC_S_StartCow(p.dwJobID, p.psVolumeInfo, static_cast<DWORD>(m->psJob->iPolicyPriority),
                             p.qwStartSector, p.qwVolumeLength, p.dwBaseJobID);
}

// Everything needed is in the payload, so unlike StartCow this works without the message's job.
int StopCow(DM_MESSAGE_def* m) {
  DM_COW_STOP_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  return AGI_S_StopCOW(p.dwJobID, p.dwJobState, p.dwPolicyID, p.dwAgentID);
}

int RefineCow(DM_MESSAGE_def* m) {
  DM_REFINE_PAYLOAD_def p;
  memcpy(&p, m->abPayload, sizeof p);
  return COW_SYNC_S_RefineCOW(p.dwJobID, p.psVolumeInfo, ~0ull, ~0ull, p.qwFirstSector, p.qwLength);
}


}  // namespace

// Ties each command to its handler. A new command of this kind needs its line in the table, and
// the count passed on follows from the table's size.
int DM_COW_S_RegisterHandlers(void) {
  static const DM_HANDLER_ENTRY_def handlers[] = {
      {DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, DM_COW_GotAgentCOWBlock},
      {DM_QUICK_COW_JOB_FINILIZE, DM_COW_QuickCowFinilize},
      {DM_EXECUTION_JOB_AGENT_START_COW_REPLY, DM_COW_StartReply},
      {DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY, DM_COW_StopReply},
      {DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY, DM_COW_RefineReply},
      {DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK, DM_COW_ReadProtectedBlock},
      {DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY, DM_COW_ReadProtectedBlockReply},
      {DM_EXECUTION_JOB_AGENT_START_COW, StartCow},
      {DM_EXECUTION_JOB_AGENT_STOP_COW, StopCow},
      {DM_EXECUTION_JOB_AGENT_REFINE_COW, RefineCow},
  };
  DM_S_RegisterHandlers(handlers, sizeof handlers / sizeof handlers[0]);
  return 1;
}
