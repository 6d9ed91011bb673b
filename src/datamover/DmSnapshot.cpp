// The snapshot job pipeline: start, read loop, read reply, repository write
// and its reply, refines, finalisation, and the pause of a consolidation.
#include "datamover/DmSnapshot.h"

#include "agents/AGI.h"
#include "agents/AgiRestore.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "cow/CowStandIns.h"
#include "cow/CowSync.h"
#include "datamover/DmCleanup.h"
#include "foundation/HandleMgr.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobInProgress.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobFlags.h"
#include "manager/MGR.h"
#include "repository/FsiAio.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibMgr.h"
#include "repository/VcmLib.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/State.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

namespace {

// Sectors in one block; at 512 bytes a sector this is 32 * 512 = 16,384 bytes, the unit of the
// reads and writes below.
constexpr DWORD kBlockSectors = 32;
// Blocks in one megablock. The block map is indexed by megablock * 8192 + block, so block 5 of
// megablock 2 is entry 16,389.
constexpr DWORD kBlocksInMegablock = 8192;
// Tested as a bit with &, not compared: a partition type with this bit set has its boot sector
// checked when the first block arrives.
constexpr BYTE kPartitionTypeNeedsBootSector = 0x10;
// Titles handed to STATE_S_GetChainStatus as lookup keys. They are data rather than display text:
// rewording one here alone would make the lookup miss.
constexpr const char* kRepairTitle = "Chains that need repair job";
constexpr const char* kSpecialTitle = "Chains with next job being special";

// The formats fix the arguments of JOB_S_AddEventEx: the block error takes the job number and two
// 64-bit sector numbers, the others the job number alone. A changed format needs its callers
// changed too.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DM_EVENT_BLOCK_IO_ERROR, "Job %d: the block of sectors %lld to %lld could not be read or written."},
    {DM_EVENT_READ_FATAL, "Job %d aborted: the volume can no longer be read."},
    {DM_EVENT_READ_ERROR_LIMIT, "Job %d aborted: too many blocks of the volume could not be read."},
    {DM_EVENT_NO_BOOT_SIGNATURE, "Job %d aborted: the volume's boot sector has no signature."},
};

DWORD Id(const JOB_RECORD_def* j) { return j->Id; }

VolumeControlHandle_def Map(DWORD dwJobID) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobID);
  return h;
}

// The subtypes that read a live volume with copy-on-write on the agents. Consolidation is left
// out; it reads repository blocks and takes its own branch in the handlers.
bool IsMainSnapshot(const JOB_RECORD_def* j) {
  return j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_INCREMENTAL ||
         j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL;
}

DWORD State(const JOB_RECORD_def* j) { return Ld(j->eState); }

// The length of the job's volume in sectors.
QWORD VolumeLength(const JOB_RECORD_def* j) {
  // An end sector of zero counts as not set. The length then comes from the volume info, the map's
  // own before the job's source volume.
  if (j->psVolumeMap && j->psVolumeMap->qwEndSector) return j->psVolumeMap->qwEndSector;
  const FS_VOLUME_INFO_def* v = j->psVolumeMap && j->psVolumeMap->psVolumeInfo ? j->psVolumeMap->psVolumeInfo
                                                                                 : j->psSourceVolumeInfo;
  return FS_VolumeSectors(v);
}

FS_VOLUME_INFO_def* VolumeInfo(const JOB_RECORD_def* j) {
  if (j->psVolumeMap && j->psVolumeMap->psVolumeInfo) return j->psVolumeMap->psVolumeInfo;
  return j->psSourceVolumeInfo;
}

// A scan thread may still be adding to the count (FSI_S_BuildVolumeMAP).
DWORD ValidBlocks(const JOB_RECORD_def* j) {
  // The relaxed atomic load gives a whole, possibly slightly old, count and orders nothing else in
  // the map. A job without a map has zero valid blocks.
  return j->psVolumeMap ? std::atomic_ref<DWORD>(j->psVolumeMap->dwNumberOfValidBlocks).load(std::memory_order_relaxed) : 0;
}

// Taken from the steady clock, so that a change of the system time cannot make the difference of
// two stamps negative.
QWORD NowNanoseconds() {
  return static_cast<QWORD>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Adds a job event and aborts the job; 1, or 0 when the abort failed.
int EventAndAbort(JOB_RECORD_def* j, INT iEvent, long long a = 0, long long b = 0) {
  // Only the block error's format has room for the sector range; a and b are ignored for the other
  // events.
  if (iEvent == DM_EVENT_BLOCK_IO_ERROR)
    JOB_S_AddEventEx(j, iEvent, Id(j), a, b);
  else
    JOB_S_AddEventEx(j, iEvent, Id(j));
  return JOB_Abort(Id(j));
}

int Post(JOB_RECORD_def* j, DWORD dwCommand, const void* pvPayload, size_t size) {
  // The payload is cleared whole first, so that a short structure leaves zeros behind it rather
  // than stack bytes. The size must not exceed DM_MESSAGE_PAYLOAD_SIZE; it is not checked here.
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  if (pvPayload) memcpy(payload, pvPayload, size);
  return DM_S_PostMessage(j, dwCommand, payload, 0);
}

int PostBlock(JOB_RECORD_def* j, DWORD dwCommand, DM_STORAGE_BLOCK_CONTROL_def* b) {
  // The pointer itself travels in the payload, not the block's contents, so the block must stay
  // allocated until the handler has read it with BlockOf.
  return Post(j, dwCommand, &b, sizeof b);
}

DM_STORAGE_BLOCK_CONTROL_def* BlockOf(const DM_MESSAGE_def* m) {
  DM_STORAGE_BLOCK_CONTROL_def* b;
  // Copied out rather than cast, since a byte array promises no alignment for a pointer.
  memcpy(&b, m->abPayload, sizeof b);
  return b;
}

// A list of a record that was never set up counts as empty.
bool Empty(const LIST_ENTRY& l) { return !l.Flink || l.Flink == &l; }

void Lock() {
  // Before the semaphore has been created this does nothing, and so does Unlock, which keeps the
  // pair balanced.
  if (DM_hProtectionSemaphore) M_SemaphoreTake(DM_hProtectionSemaphore);
}
void Unlock() {
  if (DM_hProtectionSemaphore) M_SemaphoreGive(DM_hProtectionSemaphore);
}

// The entry of a megablock in the job's refine-waiting list, or null.
DM_REFINE_WAITING_ENTRY_def* RefineEntry(JOB_RECORD_def* j, DWORD dwMegablock) {
  // A linear search that compares against the list head to stop, so the head must have been
  // initialised; Empty covers the other case for its callers.
  for (LIST_ENTRY* l = j->sRefineList.Flink; l != &j->sRefineList; l = l->Flink) {
    auto* e = CONTAINING_RECORD(l, DM_REFINE_WAITING_ENTRY_def, sLink);
    if (e->dwMegablock == dwMegablock) return e;
  }
  return nullptr;
}

// 1 when no protected read below block qwLimit is in flight.
bool NoProtectedReadBelow(JOB_RECORD_def* j, QWORD qwLimit) {
  // Also covers a list head that was never set up, whose null link the loop below would follow.
  if (Empty(j->sCOWInReadProtectedBlocks)) return true;
  // The limit is exclusive. For megablock 3 the caller passes (3 + 1) * 8192 = 32,768, so a read
  // of block 32,767 still holds it back and one of block 32,768 does not.
  for (LIST_ENTRY* l = j->sCOWInReadProtectedBlocks.Flink; l != &j->sCOWInReadProtectedBlocks; l = l->Flink)
    if (CONTAINING_RECORD(l, DM_COW_PROTECTED_READ_NODE_def, sBlock.sLink)->qwBlockNumber < qwLimit) return false;
  return true;
}

}  // namespace

void DM_SNAPSHOT_DataFileName(char* pszOut, DWORD dwSize, DWORD dwJobID, DWORD dwMegablock) {
  // The job number is decimal and the megablock hexadecimal with at least four digits: job 12,
  // megablock 26 gives JOB12\MBLK001a.DAT. The writes, the flush and the close by name must build
  // the same string, since the file is found by it.
  snprintf(pszOut, dwSize, "JOB%u\\MBLK%04x.DAT", static_cast<unsigned>(dwJobID), static_cast<unsigned>(dwMegablock));
}

void DM_SNAPSHOT_JOB_FreeStorageBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  // Returns the data buffer to its pool and then the control block. Both are attempted even when
  // the first fails, and a failure is only traced, so callers need not check anything. Null is
  // accepted.
  if (!psBlock) return;
  int ok = 1;
  if (psBlock->pbData && !MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, psBlock->pbData)) ok = 0;
  // Cleared before the control block is released, so that no pointer to a returned buffer stays in
  // it.
  psBlock->pbData = nullptr;
  if (!DM_S_FreeStorageBlock(psBlock)) ok = 0;
  if (!ok) EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_FreeStorageBlock : Sorry, can't MEM_S_FreeChunk in job \n");
}

// ---- 0x200

int DM_SNAPSHOT_JOB_Initialize(DM_MESSAGE_def* psMessage) {
  // Prepares a new job and posts its first working step. A consolidation goes to the repository
  // mapping or the clean-up bitmap; the other subtypes may first be changed by the state of their
  // chain and then go to the start of copy-on-write. Returns 0 when the step could not be posted
  // or a needed preparation failed.
  JOB_RECORD_def* j = psMessage->psJob;
  DM_S_JobDifferentialListsInit(j);
  // A stale folder and block map of this job number go first.
  JOB_S_RemoveJobDirectoryFromRepository(Id(j), 0, 0, nullptr, 0, 0, 0);
  // A consolidation returns inside this block on every path, so nothing below, copy-on-write
  // included, applies to it.
  if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) {
    // Without the clean-up algorithm the volume mapping is read at once; with it, the aborted
    // snapshots are removed and the bitmap is built first.
    if (!JOB_flUseCleanUpAlgorithm.load()) {
      if (DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING, nullptr, 0)) return 1;
      return 0;
    }
    // The chain's older failed snapshots go first, as an internal erase.
    const DWORD manual = JOB_flInManualEraseChain.exchange(0);
    // The manual-erase flag is zero just during this call. It is put back before the result is
    // looked at, so that a failed removal restores it too.
    const int removed = JOB_S_RemoveOlderAbortedSnapshots(j->dwBaseJobID);
    JOB_flInManualEraseChain = manual;
    if (!removed) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Initialize: Can't initialize consolidation job: "
                      "JOB_S_RemoveOlderAbortedSnapshots failed for bae job [%d]\n", static_cast<int>(j->dwBaseJobID));
      return 0;
    }
    if (!DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_BUILD_BITMAP, j)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Initialize: Can't DM_CLEANUP_S_PostMessage "
                      "(DM_CLEANUP_MSG_TYPE_BUILD_BITMAP) on job [%d]\n", Id(j));
      return 0;
    }
    return 1;
  }
  // Only the first agent of the job is asked for its shares, and a failure is traced without
  // stopping the job.
  JOB_AGENT_INFO_def* first = JOB_S_GetNextJobAgentInfo(j, nullptr);
  if (first && !AGI_S_GetSharesForLabel(first->dwAgentID, j->dwVolumeSignature, Id(j)))
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Initialize: failed to create share data \n");
  // A policy ID of -1 means no policy, and so no chain status to look up. This has to run before
  // the start payload is filled, because the base job and the removal of the last job below depend
  // on the subtype chosen here.
  if (IsMainSnapshot(j) && j->iPolicyID != -1) {
    const DWORD policy = static_cast<DWORD>(j->iPolicyID);
    char value[256] = {};
    // The repair entry comes first and wins: the special entry is not even looked up then. A job
    // that is already full skips the special entry as well, since neither of its values would make
    // it more than that.
    if (STATE_S_GetChainStatus(policy, j->dwVolumeSignature, kRepairTitle, nullptr)) {
      j->flIsRepairJob = 1;
      j->eSubType = JOB_SUB_TYPE_FULL;
      EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_Initialize: Changing job to repair job [%d] of type FULL \n", Id(j));
    } else if (j->eSubType != JOB_SUB_TYPE_FULL &&
               STATE_S_GetChainStatus(policy, j->dwVolumeSignature, kSpecialTitle, value)) {
      // The stored value is compared without regard to case. "checkpoint" turns the job into a
      // differential, "full" into a full one; another value leaves the subtype as it was.
      if (!strcasecmp(value, "checkpoint")) {
        j->flIsCheckPointJob = 1;
        j->flUseSignaturesFromFiles = 0;
        j->eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
        EVENT_LOG_TRACE(8, DM,
                        "DM_SNAPSHOT_JOB_Initialize: Changing job to a check point job [%d] of type 'delta block' due "
                        "to a previous erase operation performed on the relevant chain\n",
                        Id(j));
      } else if (!strcasecmp(value, "full")) {
        j->eSubType = JOB_SUB_TYPE_FULL;
        EVENT_LOG_TRACE(8, DM,
                        "DM_SNAPSHOT_JOB_Initialize: Changing job to a FULL job [%d] due to a previous erase "
                        "operation\n",
                        Id(j));
      }
    }
  }
  FS_VOLUME_INFO_def* v = j->psSourceVolumeInfo;
  // The pointer value -1 stands for a volume that could not be resolved. It is not null, so it has
  // to be caught here, before the volume is used.
  if (v == reinterpret_cast<FS_VOLUME_INFO_def*>(-1)) {
    EVENT_LOG_TRACE(16, DM, "FSI_S_GetVolumeMapping: Could FSI_S_GetVolumeIDFromVolumeName.\n");
    return 0;
  }
  DM_START_COW_PAYLOAD_def start{};
  // A length of zero is taken as a volume that has gone, and the job does not start.
  if (!FS_BoundSectors(v, &start.qwVolumeLength)) {
    EVENT_LOG_TRACE(16, DM, "FSI_S_GetVolumeMapping: Volume is not avaliable any more.\n");
    return 0;
  }
  start.dwJobID = Id(j);
  start.psVolumeInfo = v;
  // An incremental job names its base: job 42 on base 41 sends 41. A full or differential one
  // sends 0, also when the chain status has just changed it from an incremental.
  start.dwBaseJobID = j->eSubType == JOB_SUB_TYPE_INCREMENTAL ? j->dwBaseJobID : 0;
  // A full or differential job of a policy replaces the last valid snapshot of the same policy and
  // volume on the agents, so that one is deleted from each connected agent before the new job
  // starts there.
  if ((j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL) && j->iPolicyID != -1) {
    const DWORD last = JOB_S_GetLastHistoryValidSnapShot(j->iPolicyID, j->dwVolumeSignature);
    if (last) {
      EVENT_LOG_TRACE(6, DM, "DM_DB_QuieseStartReply: Removing JOB %d from all agents (Since we have a FULL) \n",
                      static_cast<int>(last));
      // The agent numbers are gathered under the agent semaphore and the agents called after it is
      // given back, so that the list is not held locked during the calls. One failed call ends the
      // initialisation before copy-on-write is started.
      std::vector<DWORD> agents;
      M_SemaphoreTake(AGI_hProtectionSemaphore);
      for (LIST_ENTRY* l = AGI_sAgentInformationList.Flink; l && l != &AGI_sAgentInformationList; l = l->Flink) {
        auto* a = CONTAINING_RECORD(l, AGI_AGENT_INFORMATION_def, sListEntry);
        if (Ld(a->flConnected)) agents.push_back(a->dwAgentID);
      }
      M_SemaphoreGive(AGI_hProtectionSemaphore);
      for (DWORD agent : agents)
        if (!AGI_S_ChangeJob(agent, AGI_CHANGE_JOB_DELETE, last, 0)) {
          EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Initialize: Can't AGI_S_ChangeJob\n");
          return 0;
        }
    }
  }
  // Post copies the structure, so the local may go out of scope; the volume info travels as a
  // pointer and must outlive the message.
  if (Post(j, DM_EXECUTION_JOB_AGENT_START_COW, &start, sizeof start)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_Action : Sorry, can't DM_EXECUTION_JOB_AGENT_START_COW job \n");
  return 0;
}

// ---- 0x601

int DM_SNAPSHOT_JOB_ReadNextBlock(DM_MESSAGE_def* psMessage) {
  // One step of the read loop. A call issues at most one block read and then posts its own command
  // again, until the limit of outstanding blocks or the last valid block is reached. WriteReply
  // restarts a loop that stopped at the limit.
  JOB_RECORD_def* j = psMessage->psJob;
  // The loop stops here without a new message. It relies on WriteReply, which posts the next read
  // when it finds the count still at the maximum before lowering it.
  if (j->dwCurrentNumberOfStorageBlocks >= j->dwMaximumOutstandingReads) return 1;
  // The job is to be replaced: it is aborted with that event, and this step posts no further read.
  if (j->sDataMoverA.flRestartRequested) {
    if (!JOB_S_AbortEx(Id(j), DM_EVENT_JOB_REPLACED)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock: Sorry, can't abort JOB [%d]", Id(j));
      return 0;
    }
    return 1;
  }
  // A job that is no longer running reads nothing more. Its end is posted here only if nothing is
  // in flight; otherwise the replies still to come ask for it through
  // DM_SNAPSHOT_RefineAndFinilizeIfNeeded.
  if (State(j) != JOB_STATE_RUNNING) {
    if (j->dwCurrentNumberOfStorageBlocks || !IsListEmpty(&j->sCOWInReadProtectedBlocks)) return 1;
    return DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0) ? 1 : 0;
  }
  if (!j->psVolumeMap) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : Sorry, no volume map in job [%d] \n", Id(j));
    return 0;
  }
  const DWORD valid = ValidBlocks(j);
  // With blocks still on their way the end is left to their replies. An empty map has no block
  // whose reply could do that, so finalisation is posted from here.
  if (j->dwTotalNumberOfBlocksRead >= valid) {
    if (valid == 0) return DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0) ? 1 : 0;
    return 1;
  }
  // While the agents are loaded the step reads nothing and posts itself again, so the load is
  // checked anew at each turn of the queue.
  if (Ld(j->sDataMoverB.sCow.eQuickCOWOnThisJob) == 1 && DM_S_QuickCowLoadIsHigh(j)) {
    if (GEN_flDebugPrintInconsistence.load())
      EVENT_LOG_PrintCow("DM_SNAPSHOT_JOB_ReadNextBlock: JOB%d waits, the agents' disk channel is loaded\n", Id(j));
    return DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0) ? 1 : 0;
  }
  BYTE state = 0;
  // Chooses the block and leaves its place in dwCurrentMegablock and dwCurrentBlock, from which it
  // is taken below; the state tells whether it may be read now.
  if (!DM_GetNextSnaphotBlockToReadFrom(j, &state)) {
    EVENT_LOG_TRACE(14, DM,
                    "DM_SNAPSHOT_JOB_ReadNextBlock : Sorry, can't DM_GetNextSnaphotBlockToReadFrom in job [%d], Num "
                    "read: %d, num Valid: %d \n",
                    Id(j), static_cast<int>(j->dwTotalNumberOfBlocksRead), static_cast<int>(valid));
    return 0;
  }
  // The block waits for a comparison, so it is not read yet. No message is posted either: the loop
  // goes on only when another one arrives.
  if (state == DM_BLOCK_STATE_WAIT_FOR_COMPARE || state == DM_BLOCK_STATE_COMPARE_REQUESTED ||
      state == DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE || state == DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE)
    return 1;
  const DWORD mb = j->sDataMoverA.dwCurrentMegablock;
  const DWORD blk = j->sDataMoverA.dwCurrentBlock;
  // The control block and the buffer are obtained before any count or map entry changes, so up to
  // the map update a failure needs no more than giving both back.
  DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
  BYTE* data = b ? static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool)) : nullptr;
  if (!data) {
    if (b) DM_S_FreeStorageBlock(b);
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : Sorry, can't get a psStorageBlockControl in job \n");
    return 0;
  }
  const QWORD block = QWORD{mb} * kBlocksInMegablock + blk;
  VolumeControlHandle_def h = Map(Id(j));
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : VCMLIB_S_GetBlockControlData failed for job [%d], MB:%d, B:%d \n",
                    Id(j), static_cast<int>(mb), static_cast<int>(blk));
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, data);
    DM_S_FreeStorageBlock(b);
    return 0;
  }
  // The map entry is marked before the read is issued. WriteReply later replaces the placeholder
  // offset by the real one and clears the read states.
  e.bState = DM_BLOCK_STATE_READ_REQUESTED;
  e.dwOffset = DM_OFFSET_READ_IN_FLIGHT;
  if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : VCMLIB_S_SetBlockControlData failed for job [%d], MB:%d, B:%d \n",
                    Id(j), static_cast<int>(mb), static_cast<int>(blk));
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, data);
    DM_S_FreeStorageBlock(b);
    return 0;
  }
  // From here the block counts as in flight. WriteReply lowers the count once the block is
  // written, and finalisation waits for it to reach zero.
  ++j->dwCurrentNumberOfStorageBlocks;
  b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
  b->psJob = j;
  // The number is kept beside the record pointer because the record may be gone when the reply
  // comes: JOB_S_IsJobActive is given both before the job is touched.
  b->dwJobID = Id(j);
  b->pbData = data;
  b->dwMegablock = mb;
  b->dwBlock = blk;
  b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ_REQUESTED;
  b->qwFileOffset = DM_FILE_OFFSET_READ_PLACEHOLDER;
  b->dwNewSlot = 0;
  // Start of the block's latency, which WriteReply ends when the repository write has completed;
  // it covers the read, the write and the waiting between them.
  b->qwReadRequestTime = NowNanoseconds();
  // The first block of a further megablock creates its refine entry; 0xFFFFFFFF means none was
  // made yet. With the last entry at 3, a block of megablock 5 adds an entry and moves the mark to
  // 5, and the next block of 5 adds nothing. The mark also lets WriteReply tell a refined
  // megablock from one without entries.
  if (j->dwLastRefinedBlock == 0xFFFFFFFFu || j->dwLastRefinedBlock < mb) {
    auto* r = static_cast<DM_REFINE_WAITING_ENTRY_def*>(MEM_S_GetChunk(&DM_sRefineWaitingListMemoryPool));
    if (!r) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : Sorry, can't get a psRefineWaitingListEntry in job \n");
      // The block stays in flight; its completion or the abort returns it.
      InsertHeadList(&j->sDataMoverList, &b->sLink);
      return 0;
    }
    r->dwMegablock = mb;
    r->flComplete = 0;
    r->dwFlushesInFlight = 0;
    // Added at the tail, and only for rising megablock numbers, so the list stays sorted. The
    // release loop in DM_SNAPSHOT_RefineAndFinilizeIfNeeded works from the head and depends on
    // that order.
    InsertTailList(&j->sRefineList, &r->sLink);
    j->dwLastRefinedBlock = mb;
  }
  InsertHeadList(&j->sDataMoverList, &b->sLink);
  const QWORD first = QWORD{mb} * DM_SECTORS_IN_MEGABLOCK + QWORD{blk} * kBlockSectors;
  const QWORD length = VolumeLength(j);
  if (first >= length) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : Sorry, requesting over the top [%d] > [%d] \n",
                    static_cast<int>(first), static_cast<int>(length));
    return 0;
  }
  // The last block may be short. On a volume of 1,000 sectors block 31 starts at sector 992, so 8
  // sectors are read and the other 24, 12,288 bytes, are filled with zeros.
  const DWORD count = length - first < kBlockSectors ? static_cast<DWORD>(length - first) : kBlockSectors;
  // A short last block is written whole: its tail must not carry an earlier block's bytes.
  if (count < kBlockSectors) memset(data + count * 512, 0, (kBlockSectors - count) * 512);
  if (!FSI_S_ReadBlock(b, data, VolumeInfo(j), first, count)) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlock : Sorry, can't FSI_S_ReadBlock in job \n");
    return 0;
  }
  // Raised only after the read was accepted. The step above and the check for the job's end
  // compare it with the number of valid blocks.
  St(j->dwTotalNumberOfBlocksRead, j->dwTotalNumberOfBlocksRead + 1);
  // Going through the queue instead of looping here lets the replies and other messages be handled
  // between two reads.
  return DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0) ? 1 : 0;
}

// ---- 0x1601

int DM_SNAPSHOT_JOB_ReadNextBlockReply(DM_MESSAGE_def* psMessage) {
  // Takes a finished read and sends the block on to the repository write. A failed read does not
  // drop the block: it is recorded, the buffer is cleared and the write still follows, unless the
  // result is fatal or over the limit, when the job is aborted as well.
  DM_STORAGE_BLOCK_CONTROL_def* b = BlockOf(psMessage);
  DWORD result;
  // The payload holds the block pointer and, directly behind it, the result, where 0 is success.
  memcpy(&result, psMessage->abPayload + sizeof b, sizeof result);
  if (!b) return 0;
  JOB_RECORD_def* j = b->psJob;
  psMessage->psJob = j;
  if (!JOB_S_IsJobActive(b->dwJobID, j)) {
    EVENT_LOG_TRACE(4, DM, "DM_SNAPSHOT_JOB_ReadNextBlockReply: From unknown JOB [%d] <> [%d]\n",
                    static_cast<int>(b->dwJobID), j ? static_cast<int>(j->Id) : -1);
    return 1;
  }
  // Guards against a reply that arrives twice or for a block already further on; its state is left
  // untouched.
  if (b->dwState != DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ_REQUESTED) {
    EVENT_LOG_TRACE(14, DM,
                    "DM_SNAPSHOT_JOB_ReadNextBlockReply : Sorry, psStorageBlockControl is not in "
                    "DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ_REQUESTED\n");
    return 0;
  }
  const long long first =
      static_cast<long long>(QWORD{b->dwMegablock} * DM_SECTORS_IN_MEGABLOCK + QWORD{b->dwBlock} * kBlockSectors);
  if (result != 0 && State(j) == JOB_STATE_RUNNING) {
    // Errors are counted per job, and the limit itself is still tolerated: with a maximum of 10
    // the eleventh failed read aborts. A fatal result aborts at once, whatever the count.
    ++j->qwErrorCount;
    if (result == DM_READ_RESULT_FATAL || j->qwErrorCount > DM_dwMaxNumberOfReadErrors.load()) {
      if (!EventAndAbort(j, result == DM_READ_RESULT_FATAL ? DM_EVENT_READ_FATAL : DM_EVENT_READ_ERROR_LIMIT)) {
        EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlockReply : Sorry, can't JOB_S_Abort on job \n");
        return 0;
      }
    } else {
      // The second sector number is the first one behind the block: a failure at sector 64 is
      // reported as 64 to 96.
      JOB_S_AddEventEx(j, DM_EVENT_BLOCK_IO_ERROR, Id(j), first, first + kBlockSectors);
    }
    // What the failed read left in the buffer is not the block: store zeros.
    memset(b->pbData, 0, DM_STORAGE_BLOCK_SIZE);
  }
  // A block of a job just aborted goes on as well, because it is the write reply that takes it off
  // the in-flight count and so lets the job reach its end.
  b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ;
  // The volume's first sector arrives with this one block, so the boot sector is checked here and
  // nowhere else in the loop.
  if (b->dwMegablock == 0 && b->dwBlock == 0 && IsMainSnapshot(j)) {
    const FS_VOLUME_INFO_def* v = VolumeInfo(j);
    bool needsBootSector = false;
    {
      // The binding lives only within these braces; the answer is copied out, so the volume is no
      // longer bound while the job is aborted below.
      FS_BOUND_VOLUME bound(v);
      needsBootSector = bound && (bound->bPartitionType & kPartitionTypeNeedsBootSector);
    }
    if (needsBootSector) {
      // A boot sector ends with the bytes 0x55 and 0xAA, at offsets 510 and 511 of its 512.
      if (b->pbData[510] == 0x55 && b->pbData[511] == 0xAA) {
        EVENT_LOG_TRACE(4, DM, "DM_SNAPSHOT_JOB_ReadNextBlockReply: Found MSDOS Signature in JOB [%d]\n", Id(j));
      } else {
        EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlockReply: Cant find MSDOS Signature in JOB [%d]\n", Id(j));
        EventAndAbort(j, DM_EVENT_NO_BOOT_SIGNATURE);
      }
    }
  }
  // Asks the write for a new place at the end of the data file and makes WriteReply count the
  // block as one more written.
  b->dwNewSlot = 1;
  if (PostBlock(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK, b)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_ReadNextBlockReply : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK job \n");
  return 0;
}

// ---- 0x605

int DM_SNAPSHOT_JOB_WriteRepositoryBlock(DM_MESSAGE_def* psMessage) {
  // Writes one block to the job's data file. Blocks from the read loop and blocks from
  // copy-on-write both pass here, and the state records which of the two a block is, so that the
  // reply can account for it.
  DM_STORAGE_BLOCK_CONTROL_def* b = BlockOf(psMessage);
  if (!b) return 0;
  JOB_RECORD_def* j = psMessage->psJob;
  if (b->dwState == DM_STORAGE_BLOCK_CONTROL_STATE_COW_DATA) {
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITE_REQUESTED;
  } else if (b->dwState == DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ) {
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED;
  } else {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlock: Sorry, invalid state\n");
    return 0;
  }
  // The block is about to be stored in the consolidation's own data file, so its map entry must
  // name this job instead of the one it came from.
  if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) {
    VolumeControlHandle_def h = Map(Id(j));
    const QWORD block = QWORD{b->dwMegablock} * kBlocksInMegablock + b->dwBlock;
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM,
                      "DM_SNAPSHOT_JOB_WriteRepositoryBlock: Sorry, VCMLIB_S_GetBlockControlData failed on megablock "
                      "[%d], block [%d]\n",
                      static_cast<int>(b->dwMegablock), static_cast<int>(b->dwBlock));
      return 0;
    }
    e.dwJobId = Id(j);
    if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM,
                      "DM_SNAPSHOT_JOB_WriteRepositoryBlock: Sorry, VCMLIB_S_SetBlockControlData failed on megablock "
                      "[%d], block [%d]\n",
                      static_cast<int>(b->dwMegablock), static_cast<int>(b->dwBlock));
      return 0;
    }
  }
  // The longest possible name, with a ten-digit job and an eight-digit megablock, takes 31 bytes
  // with its terminator.
  char file[64];
  DM_SNAPSHOT_DataFileName(file, sizeof file, Id(j), b->dwMegablock);
  b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
  // A new block is appended and learns its place from the reply; any other overwrites the slot
  // given by its file offset.
  const QWORD offset = b->dwNewSlot == 1 ? FSI_APPEND_OFFSET : b->qwFileOffset;
  if (FSI_S_WriteRepositoryBlock(b, file, offset, b->pbData, kBlockSectors, Id(j), j) == 1) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT : Sorry, can't FSI_S_WriteRepositoryBlock in job \n");
  return 0;
}

// ---- 0x1605

namespace {

// The entries come from a pool of fixed-size chunks; a larger structure would write past its
// chunk.
static_assert(sizeof(DM_REFINE_WAITING_ENTRY_def) <= DM_REFINE_WAITING_ENTRY_SIZE, "refine entry pool size");

// A completed megablock's flush on a repository I/O thread.
struct MegablockFlush {
  // Allocated by FlushMegablockFile and owned by the request once posted. OnMegablockFlushed
  // deletes it, or FlushMegablockFile itself if the request is not posted.
  JOB_RECORD_def* psJob;
  DWORD dwJobID;
  DWORD dwMegablock;
  // Kept in the context because the request carries just a pointer to the name, which has to stay
  // valid until the completion runs.
  char szFile[64];
};

// The payload of 0x1609.
struct MegablockFlushedPayload {
  DWORD dwJobID;
  DWORD dwMegablock;
};

// On the I/O thread, once the file is flushed and closed: back to "tDM".
void OnMegablockFlushed(DWORD dwResult, void* pContext) {
  // Changes no job data itself, since it runs on another thread: the counts and the refine entry
  // are left to the handler of the posted message.
  auto* f = static_cast<MegablockFlush*>(pContext);
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  const MegablockFlushedPayload p{f->dwJobID, f->dwMegablock};
  memcpy(payload, &p, sizeof p);
  // The reply is posted only for a successful flush, so a megablock whose flush failed is not
  // marked complete by it.
  if (dwResult != FSI_AIO_OK || !DM_S_PostMessage(f->psJob, DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY,
                                                  payload, 0))
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT: Sorry, the flush of %s of job [%d] was not reported (result %d)\n",
                    f->szFile, static_cast<int>(f->dwJobID), static_cast<int>(dwResult));
  delete f;
}

// Hands the flush and close of a completed megablock's data file to the
// repository I/O threads; false when there are none or the request could not
// be posted (the caller then flushes it itself).
bool FlushMegablockFile(JOB_RECORD_def* j, DWORD dwMegablock) {
  if (!FSI_AIO_MsgQ) return false;
  // An allocation that fails gives null instead of throwing, and the caller then does the flush
  // itself.
  auto* f = new (std::nothrow) MegablockFlush{j, Id(j), dwMegablock, {}};
  if (!f) return false;
  DM_SNAPSHOT_DataFileName(f->szFile, sizeof f->szFile, Id(j), dwMegablock);
  auto* r = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(FSI_AIO_MsgQ));
  if (!r) {
    delete f;
    return false;
  }
  // A chunk from the queue may still hold an earlier message, so the fields not set below are
  // cleared here.
  memset(r, 0, sizeof *r);
  r->dwType = FSI_AIO_CLOSE_BY_NAME;
  r->pfnCompletion = OnMegablockFlushed;
  r->pContext = f;
  // No handle is given; the file to close is found by the name in pBuffer.
  r->hFile = -1;
  r->dwJobID = Id(j);
  r->pJob = j;
  r->pBuffer = f->szFile;
  // Once this succeeds the I/O thread may already have deleted f, so f must not be touched
  // afterwards. If it fails, both the message and the context are still owned here and are
  // released.
  if (!MSGQ_S_PostMessage(FSI_AIO_MsgQ, r, 0)) {
    MSGQ_S_FreeMessage(FSI_AIO_MsgQ, r);
    delete f;
    return false;
  }
  // Raised after the post without a race: the reply that lowers it is handled on the same data
  // mover thread, so it cannot run before this line. Finalisation is held back while the count is
  // not zero.
  ++j->sDataMoverA.dwMegablockFlushesInFlight;
  return true;
}

int WriteReply(DM_STORAGE_BLOCK_CONTROL_def* b, JOB_RECORD_def* j, DWORD result, QWORD qwOffset) {
  // Accounts for one finished write in a fixed order: the block's state, the abort on an error,
  // the block map, the in-flight count and restart of the read loop, and last the completion of
  // the megablock. The caller frees the block afterwards whatever is returned.
  if (b->dwState == DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITE_REQUESTED) {
    M_SemaphoreTake(DM_hProtectionSemaphore);
    // The count of waiting copy-on-write writes is changed under the semaphore, as the check for
    // the end reads it under the same one, and it stops at zero.
    if (j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests) --j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests;
    M_SemaphoreGive(DM_hProtectionSemaphore);
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITTEN;
  } else if (b->dwState == DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED) {
    b->dwState = DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITTEN;
  } else {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: Sorry, invalid state \n");
    return 0;
  }
  const QWORD first = QWORD{b->dwMegablock} * DM_SECTORS_IN_MEGABLOCK + QWORD{b->dwBlock} * kBlockSectors;
  if (result != 0 && State(j) == JOB_STATE_RUNNING) {
    if (!EventAndAbort(j, DM_EVENT_BLOCK_IO_ERROR, static_cast<long long>(first),
                       static_cast<long long>(first + kBlockSectors)))
      EVENT_LOG_TRACE(14, DM,
                      "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: Sorry, Can't abort job because of writing problems \n");
  }
  VolumeControlHandle_def h = Map(Id(j));
  // A failed write leaves the map and the written count alone, so the map does not point at data
  // that was not stored.
  if (result == 0) {
    // Only a new slot adds to the written count. A block overwritten in place was counted before,
    // and counting it again would make the megablock look complete too early.
    if (b->dwNewSlot == 1 && !VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks(&h, b->dwMegablock)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: VCMLIB_S_IncrementMegablockNumberOfWrittenBlocks failed\n");
      return 0;
    }
    const QWORD block = QWORD{b->dwMegablock} * kBlocksInMegablock + b->dwBlock;
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    if (!VCMLIB_S_GetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: VCMLIB_S_GetBlockControlData failed\n");
      return 0;
    }
    // The map keeps offsets in sectors: byte 49,152 of the data file becomes 96.
    e.dwOffset = static_cast<DWORD>(qwOffset / 512);
    // The read these states stood for has ended, so they are cleared. Another state was set for a
    // different reason and is kept.
    if (e.bState == DM_BLOCK_STATE_READ_REQUESTED || e.bState == DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_READ ||
        e.bState == DM_BLOCK_STATE_COW_DEFERRED_ON_READ)
      e.bState = DM_BLOCK_STATE_NONE;
    if (!VCMLIB_S_SetBlockControlData(&h, block, &e)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: VCMLIB_S_SetBlockControlData failed\n");
      return 0;
    }
  }
  // Only blocks of the read loop were counted and linked by it; a copy-on-write block skips this
  // part.
  if (b->dwState == DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITTEN) {
    // The link is set to point at itself after the removal, so that removing it once more would
    // not disturb the job's list.
    RemoveEntryList(&b->sLink);
    InitializeHeadList(&b->sLink);
    // Tested before the count is lowered, because a loop that stopped left it at the maximum. With
    // a maximum of 64, the first reply sees 64, posts a read and then lowers to 63; the next reply
    // sees 63 and posts nothing, so only one loop runs.
    if (j->dwCurrentNumberOfStorageBlocks >= j->dwMaximumOutstandingReads &&
        j->dwTotalNumberOfBlocksRead < ValidBlocks(j)) {
      DWORD next;
      if (j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_INCREMENTAL ||
          j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL) {
        next = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK;
      } else if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) {
        next = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK;
      } else {
        EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply : Sorry invalid sub-state\n");
        return 0;
      }
      if (!DM_S_PostMessage(j, next, nullptr, 0)) return 0;
    }
    // The count is unsigned, so lowering it from zero would wrap to a huge number and the job
    // would neither read nor end.
    if (j->dwCurrentNumberOfStorageBlocks == 0) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply : Sorry, the number of blocks can't be zero \n");
      return 0;
    }
    --j->dwCurrentNumberOfStorageBlocks;
    // A start time of zero means the block was not stamped, and it is left out of the statistics.
    if (b->qwReadRequestTime) DM_S_RecordBlockLatency(NowNanoseconds() - b->qwReadRequestTime);
  }
  // Read after the increment above, so that the write that completes a megablock sees itself
  // counted: with 3 valid blocks the third reply finds 3 of 3.
  DWORD valid = 0, written = 0;
  VCMLIB_S_GetNumberOfValidBlocks(&h, b->dwMegablock, &valid);
  VCMLIB_S_GetMegablockNumberOfWrittenBlocks(&h, b->dwMegablock, &written);
  if (State(j) == JOB_STATE_RUNNING) {
    if (written >= valid && result == 0) {
      DM_REFINE_WAITING_ENTRY_def* r = RefineEntry(j, b->dwMegablock);
      // The read step gives every megablock it reaches an entry, released
      // once refined: a megablock without one at or below the last entry
      // made was refined, and its file was counted off the location's open
      // files at its first completion. Jobs the read step never gives
      // entries (consolidations) count each completion.
      const bool refined = !r && j->dwLastRefinedBlock != 0xFFFFFFFFu && j->dwLastRefinedBlock >= b->dwMegablock;
      if (r && !r->flComplete) {
        // The entry is recorded complete once the file's data is on disk:
        // an I/O thread flushes and closes it and 0x1609 goes on from there,
        // while this thread keeps the blocks moving. A write that completes
        // the megablock again before that (copy-on-write) asks for one more
        // flush, so that its bytes are covered too. Without an I/O thread to
        // take it, the flush runs here as before.
        if (FlushMegablockFile(j, b->dwMegablock)) {
          // Counted per entry as well as per job: the entry becomes complete only with the reply
          // of its last flush, so an early reply cannot cover bytes written after it. The refine
          // is left to that reply.
          ++r->dwFlushesInFlight;
          return 1;
        }
      }
      if (!r || !r->flComplete) {
        char file[64];
        DM_SNAPSHOT_DataFileName(file, sizeof file, Id(j), b->dwMegablock);
        // The copy-on-write write reopened the file: it is closed again.
        HANDLE_MGR_CloseByName(file);
        if (!refined) REP_FSI_S_DecrementRepositoryLocationOpenFileForJob(file, Id(j));
        // The in-progress record changes at the megablock's first
        // completion only: copy-on-write blocks written later into a
        // megablock already refined (its entry gone) leave it as it is.
        if (r) {
          // Set before the refine below, whose release loop stops at the first entry that is not
          // complete.
          r->flComplete = 1;
          JOB_S_RecordProgress(j);
        }
        if (!DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) {
          EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: Sorry, can't refine [%d]\n", Id(j));
          return 0;
        }
      }
    }
  } else if (b->dwNewSlot == 1 || b->dwState == DM_STORAGE_BLOCK_CONTROL_STATE_COW_WRITTEN) {
    // The job is stopping, so megablocks no longer matter; the call posts finalisation once the
    // last block has come off the in-flight count.
    return DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j);
  }
  return 1;
}

}  // namespace

int DM_SNAPSHOT_JOB_WriteRepositoryBlockReply(DM_MESSAGE_def* psMessage) {
  // Takes the block and its job from the reply, has WriteReply do the accounting for an active
  // job, and frees the block in either case.
  DM_BLOCK_REPLY_PAYLOAD_def reply;
  memcpy(&reply, psMessage->abPayload, sizeof reply);
  DM_STORAGE_BLOCK_CONTROL_def* b = reply.psBlock;
  if (!b) return 0;
  JOB_RECORD_def* j = b->psJob;
  psMessage->psJob = j;
  int r = 1;
  if (JOB_S_IsJobActive(b->dwJobID, j)) {
    r = WriteReply(b, j, reply.dwResult, reply.qwOffset);
  } else {
    EVENT_LOG_TRACE(4, DM, "DM_SNAPSHOT_JOB_WriteRepositoryBlockReply: From unknown JOB [%d]\n",
                    static_cast<int>(b->dwJobID));
  }
  // Must stay last, as WriteReply uses the block throughout. It also runs when the job is unknown
  // or the accounting failed, since no further message carries the block.
  DM_SNAPSHOT_JOB_FreeStorageBlock(b);
  return r;
}

// Continues a megablock's completion on the data mover thread after an I/O thread has flushed its
// file. With two flushes in flight the first reply lowers the entry's count to 1 and leaves it
// incomplete; the second brings it to 0 and marks it.
int DM_SNAPSHOT_JOB_MegablockFlushedReply(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  MegablockFlushedPayload p;
  memcpy(&p, psMessage->abPayload, sizeof p);
  // Lowered before the call at the end, because DM_SNAPSHOT_JOB_Finilize turns back while this
  // count is above zero.
  if (j->sDataMoverA.dwMegablockFlushesInFlight) --j->sDataMoverA.dwMegablockFlushesInFlight;
  DM_REFINE_WAITING_ENTRY_def* r = RefineEntry(j, p.dwMegablock);
  if (r && r->dwFlushesInFlight) --r->dwFlushesInFlight;
  // The flComplete test makes the location's open-file count go down once for the entry, even if
  // further replies follow.
  if (r && !r->flComplete && r->dwFlushesInFlight == 0) {
    char file[64];
    DM_SNAPSHOT_DataFileName(file, sizeof file, Id(j), p.dwMegablock);
    REP_FSI_S_DecrementRepositoryLocationOpenFileForJob(file, Id(j));
    r->flComplete = 1;
    if (State(j) == JOB_STATE_RUNNING) JOB_S_RecordProgress(j);
  }
  // Called even if no entry changed: the job's end may have been put off just for this flush.
  if (DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_MegablockFlushedReply: Sorry, can't refine [%d]\n", Id(j));
  return 0;
}

// ---- refines and finalisation

int DM_SNAPSHOT_RefineAndFinilizeIfNeeded(JOB_RECORD_def* psJob) {
  // Called after the replies that can move a job forward. It releases the finished megablocks at
  // the head of the refine list and posts one refine for them; if there was nothing to refine, it
  // checks whether the job can end. Each way of waiting here depends on a later reply calling it
  // again.
  JOB_RECORD_def* j = psJob;
  if (!j) return 0;
  bool released = false;
  DWORD last = 0;
  // Stops at the first entry that cannot go, so megablocks are refined in order. If 4 and 5 are
  // complete but 3 is not, nothing is released; when 3 completes, all three go and a single refine
  // reaches to the end of 5.
  while (!Empty(j->sRefineList)) {
    auto* e = CONTAINING_RECORD(j->sRefineList.Flink, DM_REFINE_WAITING_ENTRY_def, sLink);
    // A complete megablock is still held while a protected read of a block in it or below it is in
    // flight.
    if (!e->flComplete || !NoProtectedReadBelow(j, (QWORD{e->dwMegablock} + 1) * kBlocksInMegablock)) break;
    last = e->dwMegablock;
    released = true;
    RemoveEntryList(&e->sLink);
    MEM_S_FreeChunk(&DM_sRefineWaitingListMemoryPool, e);
  }
  const DWORD state = State(j);
  if (released && state == JOB_STATE_RUNNING) {
    const QWORD length = VolumeLength(j);
    // The first sector behind the last released megablock, cut to the volume's length because the
    // last megablock may be partly filled.
    QWORD end = (QWORD{last} + 1) * DM_SECTORS_IN_MEGABLOCK;
    if (end > length) end = length;
    DM_REFINE_PAYLOAD_def refine{};
    refine.dwJobID = Id(j);
    refine.psVolumeInfo = VolumeInfo(j);
    refine.qwFirstSector = end;
    // The part of the volume still under copy-on-write, from the refined end on; zero once every
    // valid block has been read.
    refine.qwLength = j->dwTotalNumberOfBlocksRead < ValidBlocks(j) ? length - end : 0;
    memset(refine.adwAllOnes, 0xFF, sizeof refine.adwAllOnes);
    j->sDataMoverA.dwRefinedUpToBlock = static_cast<DWORD>(end / kBlockSectors);
    // One refine more is on its way to the agents. DM_SNAPSHOT_JOB_AgentRefineReply lowers the
    // count and calls this function again, which is why it can return without looking at the job's
    // end.
    ++j->dwNumberOfInProgressCheckPoints;
    if (Post(j, DM_EXECUTION_JOB_AGENT_REFINE_COW, &refine, sizeof refine)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_RefineAndFinilizeIfNeeded : Sorry, can't DM_EXECUTION_JOB_AGENT_REFINE_COW job \n");
    return 0;
  }
  if (state == JOB_STATE_NEW) return 1;
  // An aborted or suspended job does not wait for refines or unread blocks, only for what is still
  // in flight.
  if (state != JOB_STATE_RUNNING) {
    if (j->dwCurrentNumberOfStorageBlocks == 0 && Empty(j->sCOWInReadProtectedBlocks))
      return DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0) ? 1 : 0;
    return 1;
  }
  // The values are copied together under the semaphore, so that the decision and the trace below
  // use the same picture.
  Lock();
  const DWORD inFlight = j->dwCurrentNumberOfStorageBlocks;
  const DWORD waiting = j->sDataMoverB.dwNumberOfWaitingForWriteCowRequests;
  const DWORD read = j->dwTotalNumberOfBlocksRead;
  const DWORD valid = ValidBlocks(j);
  const INT checkpoints = j->dwNumberOfInProgressCheckPoints;
  const bool noReads = Empty(j->sCOWInReadProtectedBlocks);
  const DWORD quick = Ld(j->sDataMoverB.sCow.eQuickCOWOnThisJob);
  Unlock();
  // Quick copy-on-write holds the end back only if it is allowed and its state is neither 0 nor 2.
  const bool quickDone = !j->sDataMoverB.sCow.flQuickCOWAllowed || !quick || quick == 2;
  // The job ends when nothing is in flight, waiting, unread or unrefined. A job with no reads is
  // excluded here; ReadNextBlock ends the one with an empty map. Finalisation may be posted more
  // than once, since its handler ignores a job already in a final state.
  if (inFlight == 0 && waiting == 0 && read > 0 && read >= valid && checkpoints == 0 && noReads && quickDone)
    return DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0) ? 1 : 0;
  if (GEN_flDebugPrintInconsistence.load() || quick == 2)
    EVENT_LOG_PrintCow(
        "JOB%d can not be finilized, dwCurrentNumberOfStorageBlocks is %d dwNumberOfWaitingForWriteCowRequests is %d "
        "dwTotalNumberOfBlocksRead is %d dwNumberOfValidBlocks is %d dwNumberOfInProgressCheckPoints is %d "
        "sCOWInReadProtectedBlocks is%sempty eQuickCOWOnThisJob is %d\n",
        Id(j), static_cast<int>(inFlight), static_cast<int>(waiting), static_cast<int>(read), static_cast<int>(valid),
        checkpoints, noReads ? " " : " not ", static_cast<int>(quick));
  return 1;
}

// The message names the job by number only, as it may have ended before the agents answered. A job
// that is no longer active is no error.
int DM_SNAPSHOT_JOB_AgentRefineReply(DM_MESSAGE_def* psMessage) {
  DWORD id;
  memcpy(&id, psMessage->abPayload, sizeof id);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(id);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!j) {
    EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_AgentRefineReply: The JOB is no longer valid, sorry doing nothing \n");
    return 1;
  }
  // The count is signed and must not drop below zero, where the test for exactly zero checkpoints
  // would keep the job from ending.
  if (j->dwNumberOfInProgressCheckPoints <= 0) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_AgentRefineReply: dwNumberOfInProgressCheckPoints is zero (Ipmossible) \n");
    return 0;
  }
  --j->dwNumberOfInProgressCheckPoints;
  EVENT_LOG_TRACE(4, DM, "DM_SNAPSHOT_JOB_AgentRefineReply: %d Checkpoints on job [%d] \n",
                  j->dwNumberOfInProgressCheckPoints, Id(j));
  JOB_S_RecordProgress(j);
  if (DM_SNAPSHOT_RefineAndFinilizeIfNeeded(j)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_AgentRefineReply: Sorry, can't refine \n");
  return 0;
}

namespace {

// Jobs whose end waits for the activation of copy-on-write: the reads of a
// small volume can all end before the agents have taken the job's bitmaps.
std::mutex g_awaitingActivationLock;
std::set<DWORD> g_awaitingActivation;  // guarded by g_awaitingActivationLock

bool TakeAwaitingActivation(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_awaitingActivationLock);
  // Testing and removing happen in one step under the lock, so if the activation and finalisation
  // meet, just one of them gets the entry.
  return g_awaitingActivation.erase(dwJobID) > 0;
}

}  // namespace

void DM_SNAPSHOT_S_ClearPendingIfActive(JOB_RECORD_def* psJob, DWORD dwJobID) {
  if (!psJob) return;
  // Without the semaphore there is no lock to check under, and the operation is cleared directly.
  if (!MGR_hJobQueuesProtectionSemaphore) {
    DM_S_SetPendingOperation(psJob, DM_PENDING_NONE);
    return;
  }
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The record found by number must be the very one passed in. The passed pointer is compared
  // before it is used, so a record already released is not touched.
  if (JOB_S_GetActiveJobByID(dwJobID) == psJob) DM_S_SetPendingOperation(psJob, DM_PENDING_NONE);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

void DM_SNAPSHOT_S_CowActivated(DWORD dwJobID) {
  // Most activations find no entry and end here; one exists only if finalisation came first and
  // was put off.
  if (!TakeAwaitingActivation(dwJobID) || !MGR_hJobQueuesProtectionSemaphore) return;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  // Posted while the job-queues semaphore is held, so that the record found cannot leave the
  // active jobs between the lookup and the post.
  const int posted = j && j->Id == dwJobID ? DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0) : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!posted)
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_S_CowActivated: Sorry, can't finalize job [%d] after its activation\n",
                    static_cast<int>(dwJobID));
}

// Gives the job its final state, writes it to the configuration files and posts the closing step:
// the post script for a snapshot, the job's finalisation for a consolidation. It may put the end
// off, for open flushes or for the activation, and relies on being posted again.
int DM_SNAPSHOT_JOB_Finilize(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  const DWORD state = State(j);
  if (j->sDataMoverA.dwMegablockFlushesInFlight) {
    // The last flush's reply asks for the end again.
    EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_Finilize: job [%d] waits for %d megablock flushes\n", Id(j),
                    static_cast<int>(j->sDataMoverA.dwMegablockFlushesInFlight));
    return 1;
  }
  // Withdraws an earlier wait, so that a late activation does not post this step a second time.
  TakeAwaitingActivation(Id(j));
  DWORD next;
  switch (state) {
    case JOB_STATE_RUNNING:
      next = JOB_STATE_COMPLETED;
      break;
    case JOB_STATE_SUSPENDED:
      next = JOB_STATE_ENDED;
      break;
    case JOB_STATE_ABORTING:
      next = JOB_STATE_FAILED;
      break;
    // Makes repeated messages harmless: once the first has set a final state, the others end here.
    default:
      EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_Finilize: No need, JOB [%d] is in %d state already\n", Id(j),
                      static_cast<int>(state));
      return 1;
  }
  if (state == JOB_STATE_RUNNING && j->eSubType != JOB_SUB_TYPE_CONSOLIDATION && Ld(j->dwBitmapSentTime) &&
      ValidBlocks(j)) {
    // Every block was read before the agents took the bitmaps: the end waits
    // for the activation, which posts it again (an activation that never
    // comes is the zombie check's bitmap time-out).
    {
      std::lock_guard<std::mutex> g(g_awaitingActivationLock);
      g_awaitingActivation.insert(Id(j));
    }
    // Read again after the entry was made. An activation between the first test and the insertion
    // found no entry and posted nothing; this second look notices it, and the job goes on instead
    // of waiting for good. It needs the activation to clear the time before calling
    // DM_SNAPSHOT_S_CowActivated.
    if (Ld(j->dwBitmapSentTime)) {
      EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_Finilize: job [%d] waits for the activation of copy-on-write\n", Id(j));
      return 1;
    }
    TakeAwaitingActivation(Id(j));
  }
  // Set before the configuration file is written, so that the file receives the final state.
  St(j->eState, next);
  if (!JOB_S_UpdateConfigurationFile(j, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Finilize: Sorry, can't write to in-progress file for job %d\n", Id(j));
    return 0;
  }
  // The in-progress file is copied under the configuration files' semaphore. A failed copy is
  // traced and does not stop the job's end.
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  if (!MGR_S_RedundantConfigurationFile(szMGRInprogress, 1))
    EVENT_LOG_TRACE(14, DM,
                    "DM_SNAPSHOT_JOB_Finilize: Failed MGR_S_RedundantConfigurationFile (inprogress) for updating job %d\n",
                    Id(j));
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (IsMainSnapshot(j)) {
    // Only these subtypes had copy-on-write started by DM_SNAPSHOT_JOB_Initialize, so only they
    // have a job to drop there.
    if (!COW_SYNC_S_AddMessage(COW_DROP_JOB, nullptr, Id(j), COW_SYNC_NO_VALUE)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Finilize : Sorry, can't send COW_DROP_JOB message \n");
      return 0;
    }
    BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
    const DWORD id = Id(j);
    memcpy(payload, &id, sizeof id);
    if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, payload, 0)) {
      EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Finilize: Sorry, can't DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT job \n");
      return 0;
    }
    if (j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL) DM_S_FinilizeDFLists(j);
    return 1;
  }
  if (j->eSubType == JOB_SUB_TYPE_CONSOLIDATION) {
    if (DM_S_PostMessage(j, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Finilize : Sorry, can't DM_EXECUTION_JOB_JOB_FINILIZE job \n");
    return 0;
  }
  EVENT_LOG_TRACE(18, DM, "DM_SNAPSHOT_JOB_Finilize : Unsupported JOB Type \n");
  return 0;
}

// ---- consolidation pause and resume

int DM_SNAPSHOT_JOB_Pause(DM_MESSAGE_def* psMessage) {
  // Pauses a consolidation unless the repository is filled to the threshold or beyond. It only
  // records the pending operation; a request that is declined still returns 1, as the message was
  // handled.
  JOB_RECORD_def* j = psMessage->psJob;
  if (j->eSubType != JOB_SUB_TYPE_CONSOLIDATION) {
    EVENT_LOG_TRACE(12, DM, "DM_SNAPSHOT_JOB_Pause: can not pause, not a consolidation job-[%d]\n", Id(j));
    return 1;
  }
  const INT threshold = VOK_CONF_sStaticConfiguration.dwConsolidationPausingThreshold;
  // A threshold of 100 or more switches the capacity check off, and the job is paused without
  // asking for the sizes.
  if (threshold < 100) {
    QWORD total = 0, free = 0;
    REPLIB_MGR_S_GetRepositorySizes(&total, &free);
    // Sizes that are missing or contradict each other cannot be judged, and the job is paused as
    // if below the threshold. This also keeps the division below from a total of zero.
    if (total == 0 || total == ~0ull || free == ~0ull || free > total) {
      EVENT_LOG_TRACE(18, DM,
                      "DM_SNAPSHOT_JOB_Pause: REPLIB_MGR_S_GetRepositorySizes failed, Can not check repository "
                      "capacity. Job [%d] will be paused\n",
                      Id(j));
    } else {
      // Whole percent, with the free share rounded down: 155 free of 1,000 counts as 15, so 85 are
      // used. With a threshold of 80 the job would not be paused.
      const INT used = static_cast<INT>(100 - free * 100 / total);
      if (used >= threshold) {
        EVENT_LOG_TRACE(12, DM,
                        "DM_SNAPSHOT_JOB_Pause: Will not pause job [%d], Repository Percentage is %d, and is over the "
                        "threshold %d\n",
                        Id(j), used, threshold);
        return 1;
      }
    }
  }
  EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_Pause: pausing job-[%d]\n", Id(j));
  DM_S_SetPendingOperation(j, DM_PENDING_CONSOLIDATION_PAUSED);
  return 1;
}

// Undoes a pause. A job of another subtype, one not running or one not paused is left alone, and 1
// is returned for each.
int DM_SNAPSHOT_JOB_Resume(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  if (j->eSubType != JOB_SUB_TYPE_CONSOLIDATION) {
    EVENT_LOG_TRACE(12, DM, "DM_SNAPSHOT_JOB_Resume: can not resume, not a consolidation job-[%d]\n", Id(j));
    return 1;
  }
  if (State(j) != JOB_STATE_RUNNING) {
    EVENT_LOG_TRACE(12, DM, "DM_SNAPSHOT_JOB_Resume: can not resume, not in progress job - [%d]\n", Id(j));
    return 1;
  }
  if (DM_S_GetPendingOperation(j) != DM_PENDING_CONSOLIDATION_PAUSED) {
    EVENT_LOG_TRACE(4, DM, "DM_SNAPSHOT_JOB_Resume: Consolidation snapshot [%d] is not paused, so we won't resume it\n",
                    Id(j));
    return 1;
  }
  EVENT_LOG_TRACE(8, DM, "DM_SNAPSHOT_JOB_Pause: resuming job-[%d]\n", Id(j));
  // Cleared before the read is posted, so that the read step does not find the job still paused.
  DM_S_SetPendingOperation(j, DM_PENDING_NONE);
  // The read is posted only if the loop had really stopped. If the pause is lifted before that,
  // the loop is still running, and a second message would start another beside it.
  if (j->sDataMoverA.flConsolidationReadStopped) {
    if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, nullptr, 0)) {
      EVENT_LOG_TRACE(14, DM, "JOB_S_Resume : Sorry, can'tDM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK [%d]\n", Id(j));
      return 0;
    }
    j->sDataMoverA.flConsolidationReadStopped = 0;
  }
  return 1;
}

// ---- the volume map of a full or differential snapshot

namespace {

// The action's data: the job, its volume info and the job's ID.
struct VolumeMappingAction {
  // The number is carried beside the pointer so that the reply can check the record without
  // reading it.
  JOB_RECORD_def* psJob;
  FS_VOLUME_INFO_def* psVolumeInfo;
  DWORD dwJobID;
};
// The structure is copied into a pool chunk of this fixed size and must fit.
static_assert(sizeof(VolumeMappingAction) <= SCAN_THREAD_ACTION_DATA_SIZE, "scan action data");

// The map's reads have started when this runs, and a small volume's job may
// have ended and its record been released: the pending operation is cleared
// only on a job still active, under the job-queues lock.
void GetVolumeMappingReply(int, void* pvArgument) {
  // Copied out first, because the chunk is given back at the end. The same chunk is both the
  // action's data and the argument of this reply, so it is freed here once and not by the action.
  VolumeMappingAction a;
  memcpy(&a, pvArgument, sizeof a);
  DM_SNAPSHOT_S_ClearPendingIfActive(a.psJob, a.dwJobID);
  MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, pvArgument);
}

// Count and sum are separate atomics, so a reader during an update may see one without the other;
// the values suit statistics, not exact accounting.
std::atomic<QWORD> g_latencyCount{0};
std::atomic<QWORD> g_latencySum{0};

}  // namespace

// Hands the building of the volume map to a scan thread and returns at once. The chunk passes to
// GetVolumeMappingReply when the dispatch succeeds and is freed here when it does not.
int FSI_S_GetVolumeMapping(JOB_RECORD_def* psJob, FS_VOLUME_INFO_def* psVolumeInfo) {
  void* data = MEM_S_GetChunk(&SCAN_THREAD_sActionDataMemPool);
  if (!data) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMapping: Sorry, can't get bmp action data struct \n");
    return 0;
  }
  const VolumeMappingAction a{psJob, psVolumeInfo, psJob->Id};
  memcpy(data, &a, sizeof a);
  // Set before the dispatch: the reply may run before the dispatch returns, and setting it
  // afterwards would leave the operation pending with nothing to clear it.
  DM_S_SetPendingOperation(psJob, DM_PENDING_SCAN_THREAD);
  if (SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_GET_BMP, data, GetVolumeMappingReply, data)) return 1;
  EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMapping: Sorry, can't assign bmp thread \n");
  DM_S_SetPendingOperation(psJob, DM_PENDING_NONE);
  MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, data);
  return 0;
}

// Adds one block to the running totals. Blocks of 4 ms and 6 ms leave a count of 2 and a sum of
// 10,000,000, from which a reader gets the mean of 5 ms.
void DM_S_RecordBlockLatency(QWORD qwNanoseconds) {
  g_latencyCount.fetch_add(1, std::memory_order_relaxed);
  g_latencySum.fetch_add(qwNanoseconds, std::memory_order_relaxed);
}

// Either pointer may be null if that value is not wanted. A count of zero is possible, so a caller
// has to test it before dividing.
void DM_S_GetBlockLatency(QWORD* pqwCount, QWORD* pqwSumNanoseconds) {
  if (pqwCount) *pqwCount = g_latencyCount.load(std::memory_order_relaxed);
  if (pqwSumNanoseconds) *pqwSumNanoseconds = g_latencySum.load(std::memory_order_relaxed);
}

void DM_S_ResetBlockLatency(void) {
  g_latencyCount.store(0, std::memory_order_relaxed);
  g_latencySum.store(0, std::memory_order_relaxed);
}

// ---- registration

int DM_SNAPSHOT_S_RegisterHandlers(void) {
  // The event texts are registered once per process however often this is called; the handler
  // tables below are passed on at each call.
  static std::once_flag once;
  std::call_once(once, [] { ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]); });
  // Ties each command to its handler; a new step of the pipeline needs an entry here. The volume
  // mapping goes through a small lambda, since its function takes the job and its source volume
  // rather than the message.
  static const DM_HANDLER_ENTRY_def handlers[] = {
      {DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, DM_SNAPSHOT_JOB_Initialize},
      {DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, DM_SNAPSHOT_JOB_Finilize},
      {DM_EXECUTION_JOB_SNAPSHOT_PAUSE, DM_SNAPSHOT_JOB_Pause},
      {DM_EXECUTION_JOB_SNAPSHOT_RESUME, DM_SNAPSHOT_JOB_Resume},
      {DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, DM_SNAPSHOT_JOB_ReadNextBlock},
      {DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK, DM_SNAPSHOT_JOB_WriteRepositoryBlock},
      {DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK_REPLY, DM_SNAPSHOT_JOB_ReadNextBlockReply},
      {DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK_REPLY, DM_SNAPSHOT_JOB_WriteRepositoryBlockReply},
      {DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY, DM_SNAPSHOT_JOB_MegablockFlushedReply},
      {DM_EXECUTION_JOB_FILESYSTEM_GET_VOLUME_MAPPING,
       [](DM_MESSAGE_def* m) { return FSI_S_GetVolumeMapping(m->psJob, m->psJob->psSourceVolumeInfo); }},
  };
  DM_S_RegisterHandlers(handlers, sizeof handlers / sizeof handlers[0]);
  DM_COW_S_RegisterHandlers();
  return 1;
}
