// The differential snapshot mode: the item pool and the job's lists, the map
// preparation against the base, the build step that asks for signatures,
// the two reads of a comparison, the replies, the comparison itself, the
// completion of a megablock whose blocks all turned out equal, and the
// clean-up at the job's finalisation.
#include "datamover/DmDifferential.h"

#include "agents/AgiScripts.h"
#include "agents/DAS.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmPost.h"
#include "datamover/DmSnapshot.h"
#include "datamover/FSI.h"
#include "foundation/EventLog.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "repository/BlockMapRecords.h"
#include "repository/VcmLib.h"
#include "verify/Aver.h"
#include "volumes/FS.h"
#include "volumes/VM.h"

#include <atomic>
#include <cstring>

// Runs a differential snapshot by comparing block signatures with the copies the base snapshot
// stored. Map preparation marks the blocks worth comparing; build steps, posted as messages to the
// job, then take one waiting block at a time into the job's list and ask for a signature of the
// stored copy and one of the volume's data. The first to arrive is parked in the item and the
// second decides: an equal block keeps pointing at the stored copy, a different one goes back to
// the read step to be copied. The lists, the batch and the counters in the job's sDataMoverA must
// be initialised before the first build step. A block whose signature can't be had is treated as
// different, so a failed read costs a copy, not data.
MEM_POOL_def DM_sNBlocksAndSignaturesListMemoryPool;

namespace {

// The control data calls take one running block number, megablock * 8192 + block: block 5 of
// megablock 2 is 16389.
constexpr DWORD kBlocksInMegablock = 8192;
constexpr DWORD kBlockSectors = 32;
constexpr DWORD kBuild = DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES;
constexpr DWORD kReadNext = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK;

// The job number picks whose table is read or rewritten; several functions below hold handles of
// two jobs, so the right one must go to each call.
VolumeControlHandle_def Map(DWORD dwJobID) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobID);
  return h;
}

// The state is read anew at each call, so a handler that asks twice can get two answers if the job
// stops in between.
bool Running(const JOB_RECORD_def* j) { return Ld(j->eState) == JOB_STATE_RUNNING; }

// An initialised list head points at itself even when the list is empty, so a null Flink means
// DM_S_JobDifferentialListsInit has not run on this record.
bool ListReady(const JOB_RECORD_def* j) { return j->sDataMoverA.sBlocksAndSignaturesList.Flink != nullptr; }

// The first sector of a block and the sectors of it the volume holds; false
// past the volume's end.
bool BlockSectors(const JOB_RECORD_def* j, DWORD dwMegablock, DWORD dwBlock, QWORD* pqwFirst, DWORD* pdwLength) {
  // The widening to QWORD comes before the multiplication, since a byte offset soon passes 32
  // bits. With 8192 blocks of 32 sectors, block 3 of megablock 1 starts at sector 262144 + 96 =
  // 262240.
  const QWORD first = (QWORD{dwMegablock} * FSI_MEGABLOCK_BYTES + QWORD{dwBlock} * FSI_BLOCK_SIZE) / FSI_SECTOR_SIZE;
  // Without a map the end is 0, so every block counts as past it.
  const QWORD end = j->psVolumeMap ? j->psVolumeMap->qwEndSector : 0;
  *pqwFirst = first;
  // The first sector is already stored at this point, because callers log it when the block lies
  // past the end; the length stays untouched.
  if (first >= end) return false;
  *pdwLength = end - first < kBlockSectors ? static_cast<DWORD>(end - first) : kBlockSectors;
  // With the volume's end at sector 1000, the block starting at 960 gets 32 sectors and the one at
  // 992 gets 8.
  return true;
}

// Fits only commands whose handler needs nothing but the job, as no payload goes along.
int PostJob(JOB_RECORD_def* j, DWORD dwCommand) { return DM_S_PostMessage(j, dwCommand, nullptr, 0); }

// A linear search, short because the build step stops taking blocks at DM_DIFFERENTIAL_MAX_ITEMS.
// The pointer is good only until CompareSignatures concludes the item and frees it, so look it up
// again after any call that may have done so.
DM_NBLOCKS_AND_SIGNATURES_ITEM_def* ItemOfBlock(JOB_RECORD_def* j, DWORD dwMegablock, DWORD dwBlock) {
  LIST_ENTRY& l = j->sDataMoverA.sBlocksAndSignaturesList;
  for (LIST_ENTRY* e = l.Flink; e && e != &l; e = e->Flink) {
    auto* i = CONTAINING_RECORD(e, DM_NBLOCKS_AND_SIGNATURES_ITEM_def, sLink);
    if (i->dwMegablock == dwMegablock && i->dwBlock == dwBlock) return i;
  }
  return nullptr;
}

// Searches by the volume-wide block number, the one key that travels in the request table and
// comes back in the agent's reply.
DM_NBLOCKS_AND_SIGNATURES_ITEM_def* ItemOfVolumeBlock(JOB_RECORD_def* j, DWORD dwVolumeBlock) {
  LIST_ENTRY& l = j->sDataMoverA.sBlocksAndSignaturesList;
  for (LIST_ENTRY* e = l.Flink; e && e != &l; e = e->Flink) {
    auto* i = CONTAINING_RECORD(e, DM_NBLOCKS_AND_SIGNATURES_ITEM_def, sLink);
    if (i->dwVolumeBlock == dwVolumeBlock) return i;
  }
  return nullptr;
}

// A control and a 16 KB buffer for a read of this mode, or null (logged).
DM_STORAGE_BLOCK_CONTROL_def* TakeControl(const char* pszName) {
  // The caller owns the control and its buffer until a read has started or a reply is posted; on
  // any failure before that it must hand both back with GiveControl.
  DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
  BYTE* data = b ? static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool)) : nullptr;
  if (!data) {
    // A control without a buffer is of no use to a read, so it goes back before null is returned.
    if (b) DM_S_FreeStorageBlock(b);
    EVENT_LOG_TRACE(14, DM, "%s : Sorry, can't get a psStorageBlockControl in job \n", pszName);
    return nullptr;
  }
  b->pbData = data;
  return b;
}

// Returns a control and its buffer to their pools; 1/0.
int GiveControl(DM_STORAGE_BLOCK_CONTROL_def* b) {
  // Both chunks are tried even if the first can't be returned, so one failure doesn't hold back
  // the other.
  int ok = 1;
  if (b->pbData && !MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, b->pbData)) ok = 0;
  // Cleared before the control goes back, so that the control doesn't carry a pointer to a buffer
  // it no longer owns.
  b->pbData = nullptr;
  if (!DM_S_FreeStorageBlock(b)) ok = 0;
  return ok;
}

// Every block of the batch that was to be sent is concluded as different:
// with the send failed no signature will come for it, and the read step
// would stop at it for good. 1 when any concluded.
int ForceBatch(JOB_RECORD_def* j, int iCount) {
  // The caller passes the number of filled entries, since it has already reset the job's counter.
  // Going further would reach the zeroed padding, whose block number 0 is also that of the
  // volume's first block.
  int concluded = 0;
  for (int i = 0; i < iCount; ++i) {
    DM_NBLOCKS_AND_SIGNATURES_ITEM_def* item = ItemOfVolumeBlock(j, j->sDataMoverA.sSignatureRequestTable[i].dwBlock);
    // The two words are ignored for a forced conclusion. Each item is looked up afresh because
    // this call frees it.
    if (item && CompareSignatures(j, item, 0, 0, DF_SIGNATURE_FORCE_BACKUP)) concluded = 1;
  }
  return concluded;
}

// Fills the batch entry at the counter for the item's block from its
// extents. 1 counted, 0 not counted (the server reads the block itself),
// -1 failed (logged).
int FillRequestEntry(JOB_RECORD_def* j, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* item, const VM_PHYSICAL_PARTITION_def* x) {
  // Disks outside the agent's range get no entry; the 0 makes the build step read the block on the
  // server instead.
  if (x->dwDiskNumber < DM_DIFFERENTIAL_FIRST_AGENT_DISK || x->dwDiskNumber > DM_DIFFERENTIAL_LAST_AGENT_DISK) return 0;
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  // The entry is written at the counter, but only the caller raises the counter, and only on 1.
  // After a 0 the next block overwrites the same slot. TakeBlock's loop condition guarantees that
  // the slot exists.
  DM_BLOCK_SIGNATURE_REQUEST_def& r = a.sSignatureRequestTable[a.iCounterOfItemsInTblSendToAgent];
  memset(&r, 0, sizeof r);
  // Until the disk is found the entry names no block; the 0 left by the memset would be a real
  // block number.
  r.dwBlock = AGI_SIGNATURE_EMPTY_BLOCK;
  const DWORD first = DAS_S_GetDiskSignature(x->dwDiskNumber);
  // A signature of 0 means that the disk wasn't found; the same holds for the second extent below.
  if (!first) {
    EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: Sorry, Can't find disk [%d]\n",
                    static_cast<int>(x->dwDiskNumber));
    return -1;
  }
  r.dwDiskSignature = first;
  r.qwStart = x->qwStartSector;
  r.qwSectors = x->qwLength;
  r.dwBlock = item->dwVolumeBlock;
  // A block can straddle two extents, for instance 20 sectors at the end of one and 12 at the
  // start of the next; an entry has room for exactly these two. With a single extent the second
  // half stays 0.
  const VM_PHYSICAL_PARTITION_def* y = x->psNext;
  if (!y) return 1;
  const DWORD second = DAS_S_GetDiskSignature(y->dwDiskNumber);
  if (!second) {
    EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: Sorry, Can't find disk [%d]\n",
                    static_cast<int>(y->dwDiskNumber));
    return -1;
  }
  // Over three extents the entry is abandoned: the server reads the block.
  if (y->psNext) {
    memset(&r, 0, sizeof r);
    return 0;
  }
  r.dwSecondDiskSignature = second;
  r.qwSecondStart = y->qwStartSector;
  r.qwSecondSectors = y->qwLength;
  return 1;
}

// The successor is read before the chunk goes back to the pool, as the chunk's contents can't be
// relied on afterwards. An empty list is fine.
void FreeExtents(VM_PHYSICAL_PARTITION_def* list) {
  while (list) {
    VM_PHYSICAL_PARTITION_def* next = list->psNext;
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, list);
    list = next;
  }
}

// Takes the next waiting block into the list (step 2 of the build step):
// 1 with the item made (*pflEntry: it has a batch entry), 0 when no block
// was taken (*pflExhausted: the map held fewer waiting blocks than counted),
// -1 failed.
int TakeBlock(JOB_RECORD_def* j, DM_NBLOCKS_AND_SIGNATURES_ITEM_def** ppItem, bool* pflEntry, bool* pflExhausted) {
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  *ppItem = nullptr;
  *pflEntry = false;
  *pflExhausted = false;
  VolumeControlHandle_def h = Map(j->Id);
  // Passes over blocks that aren't waiting and leaves with the first one that is, so a step takes
  // at most one block. If nothing waits or the batch is full at the start, the result is 0 without
  // the exhausted mark.
  while (a.dwBlocksWaitingForCompare > 0 && a.iCounterOfItemsInTblSendToAgent < DM_SIGNATURE_REQUEST_ENTRIES) {
    BYTE state = 0;
    if (!DM_LookToNextValidBlockToReadFrom(j, &state)) {
      // No waiting block is left ahead of the cursor: the count can't reach
      // 0 any other way, and the steps would go on asking for none. The
      // caller starts the read step, which nothing else would start when no
      // comparison is left to conclude.
      EVENT_LOG_TRACE(12, DM, "DM_S_BuildListOfNBlocksSignatures: JOB %d, no block left to compare (%d counted)\n",
                      static_cast<int>(j->Id), a.dwBlocksWaitingForCompare);
      a.dwBlocksWaitingForCompare = 0;
      *pflExhausted = true;
      return 0;
    }
    const QWORD block = QWORD{a.dwLookAheadMegablock} * kBlocksInMegablock + a.dwLookAheadBlock;
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: VCMLIB_S_GetBlockControlData FAILED\n");
      return -1;
    }
    if (e.bState != DM_BLOCK_STATE_WAIT_FOR_COMPARE) continue;
    --a.dwBlocksWaitingForCompare;
    // Only the state changes. The offset and job number still name the base's stored copy, which
    // DM_ReadDiffRepositoryBlock looks up later. The new state also keeps the block from being
    // taken and counted off a second time.
    e.bState = DM_BLOCK_STATE_COMPARE_REQUESTED;
    if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: VCMLIB_S_SetBlockControlData FAILED\n");
      return -1;
    }
    auto* item = static_cast<DM_NBLOCKS_AND_SIGNATURES_ITEM_def*>(MEM_S_GetChunk(&DM_sNBlocksAndSignaturesListMemoryPool));
    if (!item) {
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures : Sorry, can't get a DM_sNBlocksAndSignaturesListMemoryPool "
                      "Item \n");
      return -1;
    }
    // The zeroed bParkedKind tells CompareSignatures that no signature has arrived yet.
    memset(item, 0, sizeof *item);
    item->dwMegablock = a.dwLookAheadMegablock;
    item->dwBlock = a.dwLookAheadBlock;
    // From here the list owns the item, also when a later step fails; CompareSignatures or
    // DM_S_FinilizeDFLists frees it.
    InsertTailList(&a.sBlocksAndSignaturesList, &item->sLink);
    ++a.dwItemsInBlocksAndSignaturesList;
    *ppItem = item;
    QWORD first = 0;
    DWORD length = 0;
    if (!BlockSectors(j, item->dwMegablock, item->dwBlock, &first, &length)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures : Sorry, requesting over the top [%d] > [%d] \n",
                      static_cast<int>(first), static_cast<int>(j->psVolumeMap->qwEndSector));
      return -1;
    }
    // This equals the running block number: sector 262240 / 32 = 8195 = 1 * 8192 + 3. The agent's
    // reply is matched by it.
    item->dwVolumeBlock = static_cast<DWORD>(first / kBlockSectors);
    FS_VOLUME_INFO_def* v = j->psVolumeMap->psVolumeInfo;
    VM_PHYSICAL_PARTITION_def* extents = nullptr;
    if (!FS_MapBoundRange(v, first, length, &extents)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: Sorry, can't VM_S_GetPhysicalSectorsFromLogicalSectors on "
                      "volume [%x] sector [%d] length [%d] \n", v ? static_cast<unsigned>(v->dwVolumeSignature) : 0u,
                      static_cast<int>(first), static_cast<int>(length));
      // The list is given back after a failure too, in case some extents were already chained.
      FreeExtents(extents);
      return -1;
    }
    const int filled = FillRequestEntry(j, item, extents);
    FreeExtents(extents);
    if (filled < 0) return -1;
    if (filled > 0) {
      // Counting the entry makes it part of the batch; the flag tells the build step that the
      // agent delivers the volume's side, so the server needn't read it.
      ++a.iCounterOfItemsInTblSendToAgent;
      *pflEntry = true;
    }
    return 1;
  }
  return 0;
}

}  // namespace

// ---- the pool and the job's lists

int DM_S_DifferentialListInit(void) {
  // An existing lock marks a pool that is already there, so a repeated call doesn't create it
  // again.
  if (!DM_sNBlocksAndSignaturesListMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&DM_sNBlocksAndSignaturesListMemoryPool, sizeof(DM_NBLOCKS_AND_SIGNATURES_ITEM_def),
                           DM_POOL_INITIAL, DM_POOL_GROWTH, "DM_sNBlocksAndSignaturesListMemoryPool"))
    return 0;
  // The build step takes a job rather than a message, hence the small adapter. The table is
  // static, so it stays valid after this function returns.
  static const DM_HANDLER_ENTRY_def handlers[] = {
      {DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES,
       [](DM_MESSAGE_def* m) { return DM_S_BuildListOfNBlocksSignatures(m->psJob); }},
      {DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY, DM_S_CalcBlocksSignaturesReply},
      {DM_DIFFERENTIAL_READ_REPOSITORY_BLOCK_REPLY, DM_S_ReadDiffRepositoryBlockReply},
      {DM_DIFFERENTIAL_READ_BLOCK_REPLY, DM_S_ReadDiffPrimaryBlockReply},
  };
  DM_S_RegisterHandlers(handlers, sizeof handlers / sizeof handlers[0]);
  return 1;
}

// Items still in the list would be cut loose without being freed, so run this only on a record
// whose list is empty or was never set up.
int DM_S_JobDifferentialListsInit(JOB_RECORD_def* psJob) {
  if (!psJob) return 1;
  DM_JOB_AREA_A_def& a = psJob->sDataMoverA;
  // This makes ListReady true, which the build step and the agent's reply require.
  InitializeHeadList(&a.sBlocksAndSignaturesList);
  memset(a.sSignatureRequestTable, 0, sizeof a.sSignatureRequestTable);
  a.dwLookAheadMegablock = 0;
  a.dwLookAheadBlock = 0;
  a.flLookAheadStarted = 0;
  a.dwBlocksWaitingForCompare = 0;
  a.iCounterOfItemsInTblSendToAgent = 0;
  a.dwItemsInBlocksAndSignaturesList = 0;
  // Each build step takes 1 off on entry, so the job's first step brings the counter to 0 and not
  // below.
  a.dwSignatureRequestsInFlight = 1;
  return 1;
}

// Ends with 1 for a null job, a list never set up and an empty list alike. The head stays usable,
// so a second call finds nothing to do.
int DM_S_FinilizeDFLists(JOB_RECORD_def* psJob) {
  if (!psJob || !ListReady(psJob)) return 1;
  DM_JOB_AREA_A_def& a = psJob->sDataMoverA;
  LIST_ENTRY& l = a.sBlocksAndSignaturesList;
  if (IsListEmpty(&l)) return 1;
  EVENT_LOG_TRACE(8, DM, "\nDM_S_FinilizeDFLists: In Job %d, Blocks & Signatures List is not empty (items= %d) when "
                  "deleted!\n", static_cast<int>(psJob->Id), a.dwItemsInBlocksAndSignaturesList);
  while (!IsListEmpty(&l)) {
    LIST_ENTRY* e = RemoveHeadList(&l);
    if (!e) {
      EVENT_LOG_TRACE(14, DM, "DM_S_FinilizeDFLists error in list");
      break;
    }
    // The item is already unlinked, so a chunk that can't be freed is only logged and the loop
    // still moves on.
    if (!MEM_S_FreeChunk(&DM_sNBlocksAndSignaturesListMemoryPool,
                         CONTAINING_RECORD(e, DM_NBLOCKS_AND_SIGNATURES_ITEM_def, sLink)))
      EVENT_LOG_TRACE(14, DM, "Can't free memory DM_S_FinilizeDFLists (in DM_sNBlocksAndSignaturesListMemoryPool)");
  }
  a.dwItemsInBlocksAndSignaturesList = 0;
  return 1;
}

// Counts by walking the list instead of using the job's counter. The ListReady test is essential,
// as the loop itself doesn't stop at a null link.
DWORD DM_S_DifferentialItemsOf(const JOB_RECORD_def* psJob) {
  if (!psJob || !ListReady(psJob)) return 0;
  DWORD n = 0;
  const LIST_ENTRY& l = psJob->sDataMoverA.sBlocksAndSignaturesList;
  for (const LIST_ENTRY* e = l.Flink; e != &l; e = e->Flink) ++n;
  return n;
}

// The differential base wins when set: 15 and 12 give 15, while 0 and 12 give 12. With neither set
// the result is 0, which DM_SNAPSHOT_JOB_UpdateVolumeMap takes as no base.
DWORD DM_S_DifferentialBaseJob(const JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  return psJob->dwBaseDifferentialJob ? psJob->dwBaseDifferentialJob : psJob->dwBaseJobID;
}

// ---- map preparation

int DM_S_Differential_UpdateSectorsInVolumeMap(FSI_VOLUME_MAP_def* psReferenceMap, FSI_VOLUME_MAP_def* psNewMap,
                                               DWORD* pdwCount) {
  // The count is zeroed before any work, so the early failures report 0; a failure inside the loop
  // returns 0 together with the number marked so far.
  if (!pdwCount || !psReferenceMap || !psNewMap) return 0;
  *pdwCount = 0;
  // Each chunk holds the 8192 entries of one megablock, one for the base and one for the new map,
  // and both are reused for every megablock.
  auto* reference = static_cast<FSI_MEGABLOCK_LUT*>(MEM_S_GetChunk(&FSI_sMegaBlocksLUTMemoryPool));
  auto* mine = static_cast<FSI_MEGABLOCK_LUT*>(MEM_S_GetChunk(&FSI_sMegaBlocksLUTMemoryPool));
  if (!reference || !mine) {
    EVENT_LOG_TRACE(16, DM, "tDM_S_Differential_UpdateSectorsInVolumeMap: Could not get chunk for Megablock LUT "
                    "(Mempool:FSI_sMegaBlocksLUTMemoryPool).\n");
    if (reference) MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, reference);
    if (mine) MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, mine);
    return 0;
  }
  const DWORD newJob = psNewMap->dwBlockMapJobID, referenceJob = psReferenceMap->dwBlockMapJobID;
  if (psNewMap == psReferenceMap || newJob == referenceJob) {
    // Compared with itself, every block would wait for a comparison with its
    // own entry and the base's table would be rewritten.
    EVENT_LOG_TRACE(14, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: the map of job [%d] is its own reference\n",
                    static_cast<int>(newJob));
    MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, reference);
    MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, mine);
    return 0;
  }
  VolumeControlHandle_def hn = Map(newJob), hr = Map(referenceJob);
  DWORD count = 0, megablock = 0xFFFFFFFFu;
  int ok = 1;
  // The initial value of megablock doubles as the end mark, so a new map without megablocks skips
  // the loop and succeeds with a count of 0.
  if (!VCMLIB_S_GetFirstValidMegablockInVolume(&hn, &megablock)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: VCMLIB_S_GetFirstValidMegablockInVolume failed "
                    "for job [%d]\n", static_cast<int>(newJob));
    ok = 0;
  }
  while (ok && megablock != 0xFFFFFFFFu) {
    const QWORD first = QWORD{megablock} * kBlocksInMegablock;
    int exists = 0;
    bool use = true;
    // Trouble on the base's side is not fatal: if its table is missing or unreadable, this
    // megablock's entries stay as they are and none of its blocks is compared. Failures on the new
    // map's side end the whole preparation.
    if (!VCMLIB_S_DoesLUTExistInVolume(&hr, megablock, &exists, nullptr)) {
      EVENT_LOG_TRACE(10, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: VCMLIB_S_DoesLUTExistInVolume failed for job "
                      "[%d], skipping megablock\n", static_cast<int>(referenceJob));
      use = false;
    } else if (!exists) {
      use = false;
    } else if (!VCMLIB_S_GetBlocksControlData(&hr, first, kBlocksInMegablock, reference->asEntries)) {
      EVENT_LOG_TRACE(10, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: VCMLIB_S_GetBlocksControlData failed  (job "
                      "[%d]), skipping to next MB\n", static_cast<int>(referenceJob));
      use = false;
    }
    if (use) {
      if (!VCMLIB_S_GetBlocksControlData(&hn, first, kBlocksInMegablock, mine->asEntries)) {
        EVENT_LOG_TRACE(14, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: VCMLIB_S_GetBlocksControlData failed  (job "
                        "[%d])\n", static_cast<int>(newJob));
        ok = 0;
        break;
      }
      bool changed = false;
      for (DWORD i = 0; i < kBlocksInMegablock; ++i) {
        FSI_MEGABLOCK_LUT_ENTRY_def& n = mine->asEntries[i];
        const FSI_MEGABLOCK_LUT_ENTRY_def& r = reference->asEntries[i];
        // The new map doesn't hold this block, so there is nothing to compare or copy.
        if (n.dwOffset == FSI_LUT_INVALID) continue;
        // Neither side has data for this block: it is still to be read and the base has no stored
        // copy, so it stays an ordinary block to read.
        if (n.dwOffset == FSI_LUT_OFFSET_NOT_READ &&
            (r.dwOffset == FSI_LUT_INVALID || r.dwOffset == FSI_LUT_OFFSET_NOT_READ))
          continue;
        // The new entry borrows the base's location: offset 96 of job 7 becomes offset 96, job 7,
        // waiting. The job number is the entry's own, not the base's, because an equal block in an
        // earlier differential keeps pointing at the older job that holds it.
        n.dwOffset = r.dwOffset;
        n.dwJobId = r.dwJobId;
        n.bState = DM_BLOCK_STATE_WAIT_FOR_COMPARE;
        ++count;
        changed = true;
      }
      // The table is written once per megablock, and only if an entry changed.
      if (changed && !VCMLIB_S_SetBlocksControlData(&hn, first, kBlocksInMegablock, mine->asEntries)) {
        EVENT_LOG_TRACE(14, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: VCMLIB_S_SetBlocksControlData failed  (job "
                        "[%d])\n", static_cast<int>(newJob));
        ok = 0;
        break;
      }
    }
    // Reached for skipped megablocks too; without this step the loop would stay on them for good.
    if (!VCMLIB_S_GetNextValidMegablockInVolume(&hn, megablock, &megablock)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_Differential_UpdateSectorsInVolumeMap: VCMLIB_S_GetNextValidMegablockInVolume failed "
                      "for job [%d]\n", static_cast<int>(newJob));
      ok = 0;
    }
  }
  // Every way out of the loop comes through here, so both chunks are returned after a failure as
  // well.
  MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, reference);
  MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, mine);
  *pdwCount = count;
  return ok;
}

// A borrowed volume must be released even when it turns out to have no map; only a null result
// leaves nothing to release. The count isn't touched on that path, so the caller has to zero it
// first.
int FSI_S_UpdateVolumeMap(DWORD dwBaseJobID, FSI_VOLUME_MAP_def* psVolumeMap, DWORD* pdwCount) {
  FS_VOLUME_INFO_def* v = FSI_S_BorrowReaderVolume(dwBaseJobID);
  if (!v || !v->psVolumeMap) {
    if (v) FSI_S_ReleaseCacheVolumeMapping(dwBaseJobID);
    EVENT_LOG_TRACE(14, FSI, "FSI_S_UpdateVolumeMap: Sorry, can't read the map of job [%d]\n",
                    static_cast<int>(dwBaseJobID));
    return 0;
  }
  const int ok = DM_S_Differential_UpdateSectorsInVolumeMap(v->psVolumeMap, psVolumeMap, pdwCount);
  // Released only now, as the reference map belongs to the borrowed volume and is in use until the
  // update returns.
  FSI_S_ReleaseCacheVolumeMapping(dwBaseJobID);
  if (!ok) EVENT_LOG_TRACE(14, FSI, "FSI_S_UpdateVolumeMap: Sorry, error on DM_S_Differential_UpdateSectorsInVolumeMap\n");
  return ok;
}

int DM_SNAPSHOT_JOB_UpdateVolumeMap(DWORD dwBaseJobID, FSI_VOLUME_MAP_def* psVolumeMap, DWORD* pdwCount) {
  if (!pdwCount) return 0;
  *pdwCount = 0;
  // Having no usable base is not an error: the map stays as it is and the 1 with a count of 0 lets
  // the snapshot run as a full one. A mapping obtained here must be released below, whatever the
  // update returns.
  if (!dwBaseJobID || !FSI_S_GetCacheVolumeMapping(dwBaseJobID)) {
    EVENT_LOG_TRACE(12, DM, "DM_SNAPSHOT_JOB_UpdateVolumeMap: Proceed to Full backup (FSI_S_GetCacheVolumeMapping Fail).\n");
    return 1;
  }
  const int ok = FSI_S_UpdateVolumeMap(dwBaseJobID, psVolumeMap, pdwCount);
  if (!FSI_S_ReleaseCacheVolumeMapping(dwBaseJobID))
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_UpdateVolumeMap: Can't relase cached volume mapping \n");
  return ok;
}

// ---- the build step (0x515)

int DM_S_BuildListOfNBlocksSignatures(JOB_RECORD_def* psJob) {
  JOB_RECORD_def* j = psJob;
  if (!j || !j->psVolumeMap || !ListReady(j)) return 0;
  // A stopped job ends the chain of steps here: nothing is taken, sent or posted.
  if (!Running(j)) return 1;
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  // The message now being handled is no longer in flight. The reply handlers check this counter
  // before they add another build message.
  --a.dwSignatureRequestsInFlight;
  DM_NBLOCKS_AND_SIGNATURES_ITEM_def* item = nullptr;
  bool hasEntry = false, exhausted = false;
  // With the list full no block is taken and item stays null, but the step goes on, since a batch
  // may still have to be sent.
  if (a.dwItemsInBlocksAndSignaturesList < DM_DIFFERENTIAL_MAX_ITEMS && TakeBlock(j, &item, &hasEntry, &exhausted) < 0)
    return 0;
  // Sending.
  const int filled = a.iCounterOfItemsInTblSendToAgent;
  if (filled > DM_SIGNATURE_REQUEST_ENTRIES) {
    EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: JOB %d, iCounterOfItemsInTblSendToAgent Too Big (%d)\n",
                    static_cast<int>(j->Id), filled);
    return 0;
  }
  int concluded = 0;
  // A batch leaves when it is full, or partly filled once no block waits any more. Three entries
  // stay in the table while blocks remain to be taken, but go out as soon as the last one has
  // been.
  if (filled == DM_SIGNATURE_REQUEST_ENTRIES || (a.dwBlocksWaitingForCompare <= 0 && filled > 0)) {
    JOB_AGENT_INFO_def* agent = JOB_S_GetNextJobAgentInfo(j, nullptr);
    if (!agent) {
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: JOB %d, JOB_AGENT_INFO List is Empty!\n",
                      static_cast<int>(j->Id));
      return 0;
    }
    // A shorter last batch ends with all-zero entries.
    for (int i = filled; i < DM_SIGNATURE_REQUEST_ENTRIES; ++i)
      memset(&a.sSignatureRequestTable[i], 0, sizeof a.sSignatureRequestTable[i]);
    // Reset before sending, so the next batch starts at entry 0 whether or not this one gets
    // through; filled still holds the number for ForceBatch.
    a.iCounterOfItemsInTblSendToAgent = 0;
    if (!AGI_S_SendCalcBlocksSignature(agent->dwAgentID, j->Id, a.sSignatureRequestTable)) {
      EVENT_LOG_TRACE(12, DM, "DM_S_BuildListOfNBlocksSignatures: Failed to sent agent the table of requested "
                      "signatures\n");
      // The key is copied first because ForceBatch may free the item; afterwards only a new lookup
      // tells whether it still exists.
      const DWORD mb = item ? item->dwMegablock : 0, blk = item ? item->dwBlock : 0;
      concluded = ForceBatch(j, filled);
      // The item of this step may have been concluded with the batch.
      if (item) item = ItemOfBlock(j, mb, blk);
    }
  }
  // The reads.
  if (item) {
    // The stored copy is always asked for here, the volume's data only when the agent won't supply
    // it. If the first read starts and the second doesn't, the block is concluded at once, and the
    // late reply finds no item and is dropped.
    const char* failed = nullptr;
    if (!DM_ReadDiffRepositoryBlock(j, item))
      failed = "DM_S_BuildListOfNBlocksSignatures: Call to  DM_ReadDiffRepositoryBlock Failed, force backup. \n";
    else if (!hasEntry && !DM_ReadDiffPrimaryBlock(j, item))
      failed = "DM_S_BuildListOfNBlocksSignatures: Call to  DM_ReadDiffPrimaryBlock Failed, force backup. \n";
    if (failed) {
      EVENT_LOG_TRACE(12, DM, "%s", failed);
      if (CompareSignatures(j, item, 0, 0, DF_SIGNATURE_FORCE_BACKUP)) concluded = 1;
    }
  }
  // One message is enough however many blocks were concluded in this step.
  if ((concluded || exhausted) && !PostJob(j, kReadNext)) return 0;
  // Continuing.
  if (a.dwBlocksWaitingForCompare != 0 &&
      (a.iCounterOfItemsInTblSendToAgent != 0 || a.dwItemsInBlocksAndSignaturesList < DM_DIFFERENTIAL_MAX_ITEMS)) {
    // As a step takes at most one block, it posts its own successor while blocks are waiting. With
    // the list full and the batch empty the chain rests, until a reply frees room and posts the
    // next step.
    ++a.dwSignatureRequestsInFlight;
    if (!PostJob(j, kBuild))
      EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: Sorry, can't do "
                      "DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES \n");
  }
  return 1;
}

// ---- the two reads

int DM_S_DifferentialReadPreCalculatedCRCValue(DWORD* pdwValue, DWORD dwJobID, DWORD dwMegablock, DWORD dwBlock) {
  if (!pdwValue) {
    EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialReadPreCalculatedCRCValue: NULL Input\n");
    return 0;
  }
  VolumeControlHandle_def h = Map(dwJobID);
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  if (!VCMLIB_S_GetBlockControlData(&h, QWORD{dwMegablock} * kBlocksInMegablock + dwBlock, &e)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialReadPreCalculatedCRCValue: VCMLIB_S_GetBlockControlData failed \n");
    return 0;
  }
  // Without a stored copy there is no stored signature; this is an ordinary case and isn't logged.
  if (e.dwOffset == FSI_LUT_INVALID || e.dwOffset == FSI_LUT_OFFSET_NOT_READ) return 0;
  // The entry may point on to another job whose file holds the block; the signature must then come
  // from that job.
  if (e.dwJobId != dwJobID && e.dwJobId != FSI_LUT_INVALID) h = Map(e.dwJobId);
  // Signatures are filed by the block's place in the data file, not by its number in the
  // megablock. The offset counts sectors, so with 32-sector blocks offset 96 is slot 3.
  const DWORD slot = static_cast<DWORD>(QWORD{e.dwOffset} * FSI_SECTOR_SIZE / FSI_BLOCK_SIZE);
  if (!VCMLIB_S_GetBlockSignature(&h, dwMegablock, slot, pdwValue)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialReadPreCalculatedCRCValue: VCMLIB_S_GetBlockSignature failed \n");
    return 0;
  }
  return 1;
}

// A 1 means that a reply will come and now owns the control; on 0 the control has been returned
// and the caller must conclude the block itself.
int DM_ReadDiffRepositoryBlock(JOB_RECORD_def* psJob, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* psItem) {
  JOB_RECORD_def* j = psJob;
  DM_STORAGE_BLOCK_CONTROL_def* b = TakeControl("DM_ReadDiffRepositoryBlock");
  if (!b) return 0;
  VolumeControlHandle_def h = Map(j->Id);
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  if (!VCMLIB_S_GetBlockControlData(&h, QWORD{psItem->dwMegablock} * kBlocksInMegablock + psItem->dwBlock, &e)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_BuildListOfNBlocksSignatures: DM_ReadDiffRepositoryBlock FAILED\n");
    GiveControl(b);
    return 0;
  }
  // The entry still carries the location taken from the base, so this is the job whose file holds
  // the copy, not the one running.
  const DWORD holder = e.dwJobId;
  // The control carries this job, so that its reply can tell whether the job
  // is still the one that asked; the copy read is the holder's.
  b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
  b->psJob = j;
  b->dwJobID = j->Id;
  b->dwMegablock = psItem->dwMegablock;
  b->dwBlock = psItem->dwBlock;
  b->dwState = DM_BLOCK_CONTROL_STATE_DIFFERENTIAL;
  if (j->flUseSignaturesFromFiles) {
    DWORD value = 0;
    // A stored value of 0 can't be used, because 0 in the control means that there is none; such a
    // block is read and its CRC calculated.
    if (DM_S_DifferentialReadPreCalculatedCRCValue(&value, holder, psItem->dwMegablock, psItem->dwBlock) && value) {
      b->dwPreCalculatedCRCValue = value;
      BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
      // The reply looks like that of a finished read with result 0, so one handler serves both
      // ways and no disk read is needed.
      const DM_BLOCK_REPLY_PAYLOAD_def reply{b, 0, 0};
      memcpy(payload, &reply, sizeof reply);
      if (DM_S_PostMessage(j, DM_DIFFERENTIAL_READ_REPOSITORY_BLOCK_REPLY, payload, 0)) return 1;
      // Nothing would ever conclude the block: it counts as a read that
      // could not start, and is copied.
      EVENT_LOG_TRACE(14, DM, "DM_ReadDiffRepositoryBlock: can't post DM_DIFFERENTIAL_READ_REPOSITORY_BLOCK_REPLY\n");
      GiveControl(b);
      return 0;
    }
  }
  char path[64];
  DM_SNAPSHOT_DataFileName(path, sizeof path, holder, psItem->dwMegablock);
  // The control keeps the offset in sectors, while the read below takes bytes: with 512-byte
  // sectors, offset 96 becomes 49152.
  b->qwOffset = e.dwOffset;
  const int started =
      FSI_S_ReadRepositoryBlock(b, path, QWORD{e.dwOffset} * FSI_SECTOR_SIZE, b->pbData, kBlockSectors);
  // Only exactly 1 counts as started; with any other result no reply is expected, so the control
  // goes back here.
  if (started == 1) return 1;
  GiveControl(b);
  return 0;
}

int DM_ReadDiffPrimaryBlock(JOB_RECORD_def* psJob, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* psItem) {
  JOB_RECORD_def* j = psJob;
  DM_STORAGE_BLOCK_CONTROL_def* b = TakeControl("DM_ReadDiffPrimaryBlock");
  if (!b) return 0;
  VolumeControlHandle_def h = Map(j->Id);
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  if (!VCMLIB_S_GetBlockControlData(&h, QWORD{psItem->dwMegablock} * kBlocksInMegablock + psItem->dwBlock, &e)) {
    EVENT_LOG_TRACE(14, DM, "DM_ReadDiffPrimaryBlock: VCMLIB_S_GetBlockControlData failed\n");
    GiveControl(b);
    return 0;
  }
  b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
  b->psJob = j;
  b->dwJobID = j->Id;
  b->dwMegablock = psItem->dwMegablock;
  b->dwBlock = psItem->dwBlock;
  // DM_S_ReadDiffPrimaryBlockReply accepts only controls in this state.
  b->dwState = DM_BLOCK_CONTROL_STATE_DIFFERENTIAL;
  QWORD first = 0;
  DWORD length = 0;
  if (!BlockSectors(j, psItem->dwMegablock, psItem->dwBlock, &first, &length)) {
    EVENT_LOG_TRACE(14, DM, "DM_ReadDiffPrimaryBlock : Sorry, requesting over the top [%d] > [%d] \n",
                    static_cast<int>(first), static_cast<int>(j->psVolumeMap->qwEndSector));
    GiveControl(b);
    return 0;
  }
  // A short last block is compared as it is stored: zero-filled.
  if (length < kBlockSectors) memset(b->pbData + length * FSI_SECTOR_SIZE, 0, (kBlockSectors - length) * FSI_SECTOR_SIZE);
  // The tail had to be cleared before this call, since a started read hands the buffer over to its
  // reply. For a last block of 8 sectors, bytes 4096 to 16383 are zero, and the CRC covers them
  // too.
  if (FSI_S_ReadBlock(b, b->pbData, j->psVolumeMap->psVolumeInfo, first, length)) return 1;
  GiveControl(b);
  return 0;
}

// ---- the replies

int DM_S_WhichBlockReadReply(JOB_RECORD_def* psJob, DM_STORAGE_BLOCK_CONTROL_def* psBlock, BYTE bKind) {
  JOB_RECORD_def* j = psJob;
  DM_NBLOCKS_AND_SIGNATURES_ITEM_def* item = ItemOfBlock(j, psBlock->dwMegablock, psBlock->dwBlock);
  // This is normal when the block was concluded early, for instance because its other read could
  // not start. The reply is simply dropped.
  if (!item) {
    EVENT_LOG_TRACE(8, DM, "DM_S_WhichBlockReadReply: JOB %d, MB %d B %d is no longer compared\n",
                    static_cast<int>(j->Id), static_cast<int>(psBlock->dwMegablock), static_cast<int>(psBlock->dwBlock));
    return 1;
  }
  DWORD word1;
  if (psBlock->dwPreCalculatedCRCValue && bKind == DF_SIGNATURE_FROM_REPOSITORY) {
    word1 = psBlock->dwPreCalculatedCRCValue;
    // Used up here, so that the control doesn't return to its pool with a value that a later reply
    // could take for its own.
    psBlock->dwPreCalculatedCRCValue = 0;
  } else {
    word1 = AVER_S_CalculateMemoryBlockCRC(psBlock->pbData, DM_STORAGE_BLOCK_SIZE);
  }
  // Only a concluded block can let the read step go on; a signature that was merely parked posts
  // nothing.
  if (CompareSignatures(j, item, word1, 0, bKind) && !PostJob(j, kReadNext)) return 0;
  return 1;
}

int DM_S_ReadDiffRepositoryBlockReply(DM_MESSAGE_def* psMessage) {
  DM_BLOCK_REPLY_PAYLOAD_def reply;
  memcpy(&reply, psMessage->abPayload, sizeof reply);
  DM_STORAGE_BLOCK_CONTROL_def* b = reply.psBlock;
  if (!b) return 0;
  b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ;
  JOB_RECORD_def* j = b->psJob;
  // The job may have ended while the read was under way, so the number and the pointer are checked
  // together before the record is used.
  const bool mine = JOB_S_IsJobActive(b->dwJobID, j);
  if (mine) psMessage->psJob = j;
  int r = 1;
  if (mine && Running(j)) {
    // A failed read has no usable data, so the block is forced to be copied instead of being
    // compared.
    r = DM_S_WhichBlockReadReply(j, b, reply.dwResult ? DF_SIGNATURE_FORCE_BACKUP : DF_SIGNATURE_FROM_REPOSITORY);
    if (!GiveControl(b)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_ReadDiffRepositoryBlockReply : Sorry, can't MEM_S_FreeChunk in job (2) \n");
      return 0;
    }
    DM_JOB_AREA_A_def& a = j->sDataMoverA;
    // A finished comparison may have made room in the list, so the chain of build steps is
    // restarted, but only up to the limit of messages in flight.
    if (a.dwSignatureRequestsInFlight < DM_DIFFERENTIAL_MAX_REQUESTS_IN_FLIGHT) {
      ++a.dwSignatureRequestsInFlight;
      if (!PostJob(j, kBuild))
        EVENT_LOG_TRACE(14, DM, "DM_ReadDiffRepositoryBlockReply: Sorry, can't do "
                        "DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES \n");
    }
    return r;
  }
  // For a job that is gone or no longer running, only the control and its buffer need to be
  // returned.
  if (!GiveControl(b)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadDiffRepositoryBlockReply : Sorry, can't MEM_S_FreeChunk in job (2) \n");
    return 0;
  }
  return 1;
}

int DM_S_ReadDiffPrimaryBlockReply(DM_MESSAGE_def* psMessage) {
  DM_BLOCK_REPLY_PAYLOAD_def reply;
  memcpy(&reply, psMessage->abPayload, sizeof reply);
  DM_STORAGE_BLOCK_CONTROL_def* b = reply.psBlock;
  if (!b) return 0;
  JOB_RECORD_def* j = b->psJob;
  // The record is used only after this check; for a job that is gone the control goes back and the
  // reply counts as handled.
  if (!JOB_S_IsJobActive(b->dwJobID, j)) {
    EVENT_LOG_TRACE(4, DM, "DM_S_ReadDiffPrimaryBlockReply: From unknown JOB [%d]\n", static_cast<int>(b->dwJobID));
    GiveControl(b);
    return 1;
  }
  psMessage->psJob = j;
  if (b->dwState != DM_BLOCK_CONTROL_STATE_DIFFERENTIAL) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadDiffPrimaryBlockReply : Sorry, the block is in state %d\n",
                    static_cast<int>(b->dwState));
    return 0;
  }
  BYTE kind = DF_SIGNATURE_FROM_PRIMARY;
  if (reply.dwResult != 0 && Running(j)) {
    EVENT_LOG_TRACE(12, DM, "DM_S_ReadDiffPrimaryBlockReply : Sorry, read from primary fail\n");
    kind = DF_SIGNATURE_FORCE_BACKUP;
  }
  // A job that stopped meanwhile keeps no list to compare in.
  const int r = Running(j) ? DM_S_WhichBlockReadReply(j, b, kind) : 1;
  if (!GiveControl(b)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadDiffPrimaryBlockReply : Sorry, can't MEM_S_FreeChunk in job (2) \n");
    return 0;
  }
  if (!r) return 0;
  if (!Running(j)) return 1;
  // Unlike the reply for the stored copy, a build step that can't be posted makes this handler
  // fail.
  return PostJob(j, kBuild) ? 1 : 0;
}

int DM_S_CalcBlocksSignaturesReply(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  // A reply can arrive after the job has stopped; it is dropped without counting as an error.
  if (!j || !ListReady(j) || !Running(j)) {
    EVENT_LOG_TRACE(8, DM, "DM_S_CalcBlocksSignaturesReply: NOT in Progress Mode\n");
    return 1;
  }
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  int concluded = 0;
  for (DWORD i = 0; i < AGI_SIGNATURE_ENTRIES; ++i) {
    const AGI_SIGNATURE_REPLY_ENTRY_def e = AGI_S_SignatureReplyEntry(psMessage->abPayload, i);
    // Covers both the empty mark and the all-zero padding of a short batch. Once no block waits,
    // the first such entry ends the table; before that it is only skipped.
    if (e.dwBlock == AGI_SIGNATURE_EMPTY_BLOCK || (e.dwBlock == 0 && e.bStatus == 0)) {
      if (a.dwBlocksWaitingForCompare <= 0) {
        EVENT_LOG_TRACE(4, DM, "DM_S_CalcBlocksSignaturesReply: ^^^Item (%d) in table received from Agent is last in "
                        "Job(%d)\n ", static_cast<int>(i), static_cast<int>(j->Id));
        break;
      }
      EVENT_LOG_TRACE(8, DM, "DM_S_CalcBlocksSignaturesReply: Job(%d), Item (%d) in received signature table has Null "
                      "address, LeftBloks=%d\n ", static_cast<int>(j->Id), static_cast<int>(i),
                      a.dwBlocksWaitingForCompare);
      continue;
    }
    DM_NBLOCKS_AND_SIGNATURES_ITEM_def* item = ItemOfVolumeBlock(j, e.dwBlock);
    // The block may have been concluded already, for example when its stored copy couldn't be
    // read.
    if (!item) {
      EVENT_LOG_TRACE(8, DM, "DM_S_CalcBlocksSignaturesReply: Item not found in list(Job %d), at index %d\n",
                      static_cast<int>(j->Id), static_cast<int>(i));
      continue;
    }
    // An entry with status 0 carries no usable signature, so its block is copied.
    if (CompareSignatures(j, item, e.dwSignature1, e.dwSignature2,
                          e.bStatus ? DF_SIGNATURE_FROM_PRIMARY : DF_SIGNATURE_FORCE_BACKUP))
      concluded = 1;
  }
  // The read step is also started when nothing waits any more, even if this reply concluded no
  // block.
  if (concluded || a.dwBlocksWaitingForCompare <= 0) {
    if (!PostJob(j, kReadNext)) {
      EVENT_LOG_TRACE(14, DM, concluded ? "DM_S_CalcBlocksSignaturesReply : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_BLOCK "
                                          "job \n"
                                        : "DM_S_CalcBlocksSignaturesReply : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_BLOCK "
                                          "job (2) \n");
      return 0;
    }
  }
  if (a.dwSignatureRequestsInFlight < DM_DIFFERENTIAL_MAX_REQUESTS_IN_FLIGHT) {
    ++a.dwSignatureRequestsInFlight;
    if (!PostJob(j, kBuild))
      EVENT_LOG_TRACE(14, DM, "DM_S_CalcBlocksSignaturesReply: Sorry, can't do DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES \n");
  }
  return 1;
}

// ---- the comparison and the completion of a megablock

int CompareSignatures(JOB_RECORD_def* psJob, DM_NBLOCKS_AND_SIGNATURES_ITEM_def* psItem, DWORD dwWord1,
                      DWORD dwWord2, BYTE bKind) {
  // Returns 1 when the block is concluded and 0 when the signature was only parked or something
  // failed. A concluded item is unlinked and freed in here, so the caller must not use it
  // afterwards.
  JOB_RECORD_def* j = psJob;
  if (!j || !psItem) return 0;
  // Either side may come first and is kept for the other. If 0x1A2B is parked from the stored
  // copy, 0x1A2B with second word 0 from the volume is equal, while 0x1A2B with second word 5 is
  // different. A forced conclusion never waits.
  if (psItem->bParkedKind == 0 && bKind != DF_SIGNATURE_FORCE_BACKUP) {
    psItem->bParkedKind = bKind;
    psItem->dwParked1 = dwWord1;
    psItem->dwParked2 = dwWord2;
    return 0;
  }
  VolumeControlHandle_def h = Map(j->Id);
  const QWORD block = QWORD{psItem->dwMegablock} * kBlocksInMegablock + psItem->dwBlock;
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) {
    EVENT_LOG_TRACE(14, DM, "DifferentialMode-CompareSignatures: VCMLIB_S_GetBlockControlData failed for job [%d]\n",
                    static_cast<int>(j->Id));
    return 0;
  }
  // Equal only when both words match and the second is 0: the stored copy's
  // value never has a second word.
  const bool equal = bKind != DF_SIGNATURE_FORCE_BACKUP && psItem->bParkedKind != bKind &&
                     dwWord1 == psItem->dwParked1 && dwWord2 == psItem->dwParked2 && dwWord2 == 0;
  // Two signatures from the same side also end up here: they prove nothing about the other side,
  // so the block is copied.
  if (!equal) {
    // The borrowed location is dropped and the entry becomes that of an unread block of this job,
    // which the read step then copies like any other.
    e.dwOffset = FSI_LUT_OFFSET_NOT_READ;
    e.dwJobId = j->Id;
    e.bState = DM_BLOCK_STATE_NONE;
    if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM, "DifferentialMode-CompareSignatures: VCMLIB_S_SetBlockControlData failed for job [%d]\n",
                      static_cast<int>(j->Id));
      return 0;
    }
  } else {
    // Offset and job number stay as borrowed, so the new map keeps referring to the stored copy
    // and nothing is written.
    e.bState = DM_BLOCK_STATE_NONE;
    if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM, "DifferentialMode-CompareSignatures: VCMLIB_S_SetBlockControlData failed for job [%d]\n",
                      static_cast<int>(j->Id));
      return 0;
    }
    // An equal block will never be written by this job, so it leaves the number of blocks the
    // megablock waits for; otherwise the written count could never catch up.
    if (!VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, psItem->dwMegablock, -1)) {
      EVENT_LOG_TRACE(14, DM, "DifferentialMode-CompareSignatures: VCMLIB_S_IncrementMegablockNumberOfValidBlocks failed "
                      "for job [%d]\n", static_cast<int>(j->Id));
      return 0;
    }
    // The change is atomic so that no concurrent update is lost; relaxed order will do for a plain
    // count that guards no other data.
    std::atomic_ref<DWORD>(j->psVolumeMap->dwNumberOfValidBlocks).fetch_sub(1, std::memory_order_relaxed);
  }
  // Saved because the item is freed before the megablock is checked.
  const DWORD megablock = psItem->dwMegablock;
  RemoveEntryList(&psItem->sLink);
  --j->sDataMoverA.dwItemsInBlocksAndSignaturesList;
  if (!MEM_S_FreeChunk(&DM_sNBlocksAndSignaturesListMemoryPool, psItem))
    EVENT_LOG_TRACE(14, DM, "Can't free memory CompareSignatures");
  // Only an equal block can complete a megablock at this point, as a different one still has to be
  // written.
  if (equal && !DM_S_DifferentialRefineAndFinilize(j, megablock)) return 0;
  return 1;
}

int DM_S_DifferentialRefineAndFinilize(JOB_RECORD_def* psJob, DWORD dwMegablock) {
  JOB_RECORD_def* j = psJob;
  VolumeControlHandle_def h = Map(j->Id);
  DWORD written = 0, valid = 0;
  if (!VCMLIB_S_GetMegablockNumberOfWrittenBlocks(&h, dwMegablock, &written)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialRefineAndFinilize: VCMLIB_S_GetMegablockNumberOfWrittenBlocks failed for "
                    "job [%d], MB [%d]\n", static_cast<int>(j->Id), static_cast<int>(dwMegablock));
    return 0;
  }
  if (!VCMLIB_S_GetNumberOfValidBlocks(&h, dwMegablock, &valid)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialRefineAndFinilize: VCMLIB_S_GetNumberOfValidBlocks failed for job [%d], MB "
                    "[%d]\n", static_cast<int>(j->Id), static_cast<int>(dwMegablock));
    return 0;
  }
  // A job that is no longer running goes straight to refining, whatever the counts say.
  if (!Running(j)) {
    if (DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialRefineAndFinilize: Sorry, can't refine \n");
    return 0;
  }
  // Blocks of this megablock are still to be written. With 10 valid blocks of which 7 prove equal,
  // valid drops to 3, and the megablock is complete once 3 are written.
  if (written < valid) return 1;
  EVENT_LOG_TRACE(4, DM, "DM_S_DifferentialRefineAndFinilize: Check point for JOB [%d] MegaBlock %d \n",
                  static_cast<int>(j->Id), static_cast<int>(dwMegablock));
  const DWORD totalValid = std::atomic_ref<DWORD>(j->psVolumeMap->dwNumberOfValidBlocks).load(std::memory_order_relaxed);
  const DWORD lookAhead = j->sDataMoverA.dwLookAheadMegablock;
  // While blocks remain to be read, or when the look-ahead megablock already has its entry, only
  // an existing entry for this megablock is marked. Otherwise a new one is made: with the last at
  // 4 and the look-ahead at 5, megablock 5 gets it.
  if (j->dwTotalNumberOfBlocksRead < totalValid ||
      (j->dwLastRefinedBlock != 0xFFFFFFFFu && lookAhead <= j->dwLastRefinedBlock)) {
    for (LIST_ENTRY* l = j->sRefineList.Flink; l && l != &j->sRefineList; l = l->Flink) {
      auto* r = CONTAINING_RECORD(l, DM_REFINE_WAITING_ENTRY_def, sLink);
      if (r->dwMegablock == dwMegablock) {
        r->flComplete = 1;
        break;
      }
    }
  } else {
    auto* r = static_cast<DM_REFINE_WAITING_ENTRY_def*>(MEM_S_GetChunk(&DM_sRefineWaitingListMemoryPool));
    if (!r) {
      EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialRefineAndFinilize : Sorry, can't get a psRefineWaitingListEntry in job \n");
      return 0;
    }
    // The entry is for the megablock the look-ahead cursor stands in, which need not be the one
    // just completed.
    r->dwMegablock = lookAhead;
    r->flComplete = 1;
    r->dwFlushesInFlight = 0;
    InsertTailList(&j->sRefineList, &r->sLink);
    // Despite its name this field holds a megablock number; 0xFFFFFFFF means that none has been
    // entered yet.
    j->dwLastRefinedBlock = lookAhead;
  }
  const DWORD quick = Ld(j->sDataMoverB.sCow.eQuickCOWOnThisJob);
  const bool quickDone = !j->sDataMoverB.sCow.flQuickCOWAllowed || !quick || quick == 2;
  // If every block proved equal, nothing was read and no write will follow to bring the job to its
  // end, so finalisation is posted from here.
  if (j->dwTotalNumberOfBlocksRead == 0 && totalValid == 0 && quickDone)
    return PostJob(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE) ? 1 : 0;
  if (DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_S_DifferentialRefineAndFinilize: Sorry, can't refine [%d]\n", static_cast<int>(j->Id));
  return 0;
}
