// Block iteration, the two merges of an incremental snapshot, the disk-cache
// clear before a job reads a volume, and the completion of a protected read.
#include "datamover/DmBlockIter.h"

#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "datamover/FSI.h"
#include "foundation/Bitmap.h"
#include "jobs/JOB.h"
#include "repository/VcmLib.h"
#include "foundation/EventLog.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/VM.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

static const char kStopFile[] = "Server/DataMover/dmutil";
constexpr DWORD kProtectedReadBlockReply = DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY;

VolumeControlHandle_def BlockMap(DWORD dwJobID) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobID);
  return h;
}

// The megablocks of a volume of qwSectors sectors.
DWORD MegablocksOf(QWORD qwSectors) {
  const QWORD bytes = qwSectors * FSI_SECTOR_SIZE;
  return static_cast<DWORD>((bytes + FSI_MEGABLOCK_BYTES - 1) / FSI_MEGABLOCK_BYTES);
}

// The sectors a job's volume spans for the merges.
QWORD VolumeSectors(const JOB_RECORD_def* psJob) {
  // A nonzero qwEndSector is used as the sector count as it stands; only the fallback adds one to
  // its field.
  if (psJob->psVolumeMap && psJob->psVolumeMap->qwEndSector) return psJob->psVolumeMap->qwEndSector;
  return psJob->qwVolumeLength + 1;
}

// The guard of the wrappers: a job that has read every block gets no more.
bool MayReadMore(const JOB_RECORD_def* psJob, const char* pszName, bool flStop) {
  if (!psJob) {
    EVENT_LOG_TRACE(14, DM, "%s: the JOB is NULL \n", pszName);
    return false;
  }
  // Without a map the limit is 0 and the answer is no, so a wrapper that gets past this guard can
  // use psVolumeMap without testing it.
  const DWORD valid = psJob->psVolumeMap ? psJob->psVolumeMap->dwNumberOfValidBlocks : 0;
  if (psJob->dwTotalNumberOfBlocksRead < valid) return true;
  EVENT_LOG_TRACE(14, DM, "%s: dwTotalNumberOfBlocksRead >= dwNumberOfValidBlocks in JOB [%d]\n", pszName,
                  static_cast<int>(psJob->Id));
  if (flStop) PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", kStopFile, __LINE__);
  return false;
}

// What the walk in a mode does with a block's entry.
enum Taking { kSkipped, kTaken, kWaitingHere, kBroken };

// Decides from the entry alone and changes nothing. The job filters come first, so an entry they
// reject is skipped even while it waits for a compare. With parameter 7, the after-job mode keeps
// jobs 8 and up, the one-job mode only 7.
Taking Takes(const FSI_MEGABLOCK_LUT_ENTRY_def& e, int iMode, DWORD dwParameter) {
  if (iMode == DM_ITERATE_RESTORE_AFTER_JOB && !(e.dwJobId > dwParameter)) return kSkipped;
  if (iMode == DM_ITERATE_RESTORE_ONE_JOB && e.dwJobId != dwParameter) return kSkipped;
  const bool stored = e.dwOffset != DM_OFFSET_NOT_STORED;
  // Relies on the numbering of the modes: the restore modes must stay at or above
  // DM_ITERATE_RESTORE, and the snapshot and look-ahead modes below it.
  const bool restore = iMode >= DM_ITERATE_RESTORE;
  switch (DM_S_BlockStateGroup(e.bState)) {
    case DM_BLOCK_GROUP_SETTLED:
      // A snapshot reads only what a merge has marked with DM_OFFSET_TO_READ; the other modes
      // accept whatever offset is not DM_OFFSET_NOT_STORED.
      return (iMode == DM_ITERATE_SNAPSHOT ? e.dwOffset == DM_OFFSET_TO_READ : stored) ? kTaken : kSkipped;
    case DM_BLOCK_GROUP_COW_WRITTEN:
      return restore && stored ? kTaken : kSkipped;
    case DM_BLOCK_GROUP_WAITING:
      // A block waiting for its compare means something different to each walk: the snapshot has
      // to stop at it, the look-ahead wants it, and a restore that finds it stored treats the map
      // as broken.
      if (iMode == DM_ITERATE_SNAPSHOT) return kWaitingHere;
      if (iMode == DM_ITERATE_LOOK_AHEAD) return kTaken;
      return stored ? kBroken : kSkipped;
    default:
      return kSkipped;
  }
}

// The map and mode of a job's restore walk.
void RestoreWalk(const JOB_RECORD_def* psJob, DWORD* pdwMapJob, int* piMode, DWORD* pdwParameter) {
  const DM_JOB_AREA_A_def& a = psJob->sDataMoverA;
  const FSI_VOLUME_MAP_def* map = psJob->psVolumeMap;
  *pdwMapJob = psJob->Id;
  *piMode = DM_ITERATE_RESTORE;
  *pdwParameter = 0;
  // Other job types walk their own map in the plain restore mode. A restore walks the map its
  // volume map names, or the source job's when that ID is 0, so its psVolumeMap must not be null.
  if (psJob->eType == JOB_TYPE_RESTORE) {
    *pdwMapJob = map->dwBlockMapJobID ? map->dwBlockMapJobID : psJob->dwSourceJobID;
    if (a.flRestoreRange) {
      *piMode = a.flRestoreSingleJob ? DM_ITERATE_RESTORE_ONE_JOB : DM_ITERATE_RESTORE_AFTER_JOB;
      *pdwParameter = a.dwRestoreRangeJob;
    }
  }
}

}  // namespace

// Takes relies on this grouping alone, so a new block state has to be added here. Until then it
// falls into the last group and is skipped in each mode.
DM_BLOCK_STATE_GROUP_def DM_S_BlockStateGroup(BYTE bState) {
  switch (bState) {
    case DM_BLOCK_STATE_NONE:
    case DM_BLOCK_STATE_CLEANUP_RENAME: return DM_BLOCK_GROUP_SETTLED;
    case DM_BLOCK_STATE_READ_REQUESTED:
    case DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_READ:
    case DM_BLOCK_STATE_COW_DEFERRED_ON_READ: return DM_BLOCK_GROUP_IN_FLIGHT;
    case DM_BLOCK_STATE_QUICK_COW_TAKEN:
    case DM_BLOCK_STATE_COW_TAKEN:
    case DM_BLOCK_STATE_QUICK_COW_SAME_AS_BASE:
    case DM_BLOCK_STATE_COW_SAME_AS_BASE: return DM_BLOCK_GROUP_COW_WRITTEN;
    case DM_BLOCK_STATE_WAIT_FOR_COMPARE:
    case DM_BLOCK_STATE_COMPARE_REQUESTED:
    case DM_BLOCK_STATE_QUICK_COW_DEFERRED_ON_COMPARE:
    case DM_BLOCK_STATE_COW_DEFERRED_ON_COMPARE: return DM_BLOCK_GROUP_WAITING;
    default: return DM_BLOCK_GROUP_OTHER;
  }
}

// Resumable walk whose whole position is the caller's flag, megablock and block, so the same three
// must be passed on each call. A return of 0 covers the end of the volume as well as a failure;
// only the trace tells them apart.
int CheckNextValidBlockToReadFrom(DWORD dwJobID, DWORD* pflStarted, DWORD* pdwMegablock, DWORD* pdwBlock,
                                  BYTE* pbState, int iMode, DWORD dwParameter) {
  if (!pflStarted || !pdwMegablock || !pdwBlock || !pbState) return 0;
  VolumeControlHandle_def h = BlockMap(dwJobID);
  if (*pflStarted) {
    // Steps past the block returned last. After a stop at a waiting block the stored number is one
    // lower, so this lands on that block again. All ones must wrap to 0 here, before the loop's
    // range test would take it for the megablock's end.
    ++*pdwBlock;
  } else {
    *pflStarted = 1;
    DWORD first = 0xFFFFFFFFu;
    if (!VCMLIB_S_GetFirstValidMegablockInVolume(&h, &first) || first == 0xFFFFFFFFu) {
      EVENT_LOG_TRACE(14, DM, "CheckNextValidBlockToReadFrom: No Valid Megablocks found for job [%d] (MB=%d)\n",
                      static_cast<int>(dwJobID), static_cast<int>(first));
      return 0;
    }
    *pdwMegablock = first;
    *pdwBlock = 0;
  }
  for (;; ++*pdwBlock) {
    if (*pdwBlock >= FSI_BLOCKS_IN_MEGABLOCK) {
      DWORD next = 0xFFFFFFFFu;
      if (!VCMLIB_S_GetNextValidMegablockInVolume(&h, *pdwMegablock, &next)) {
        EVENT_LOG_TRACE(14, DM, "CheckNextValidBlockToReadFrom: VCMLIB_S_GetNextValidMegablockInVolume failed for job "
                        "[%d]\n", static_cast<int>(dwJobID));
        return 0;
      }
      // All ones is the ordinary end of the volume. The position stays beyond the last block, so
      // another call looks for a following megablock again.
      if (next == 0xFFFFFFFFu) {
        EVENT_LOG_TRACE(8, DM, "CheckNextValidBlockToReadFrom: VCMLIB_S_GetNextValidMegablockInVolume got to end of "
                        "volume for job [%d]\n", static_cast<int>(dwJobID));
        return 0;
      }
      *pdwMegablock = next;
      *pdwBlock = 0;
    }
    FSI_MEGABLOCK_LUT_ENTRY_def e;
    if (!VCMLIB_S_GetBlockControlData(&h, QWORD{*pdwMegablock} * FSI_BLOCKS_IN_MEGABLOCK + *pdwBlock, &e)) {
      *pdwMegablock = 0;
      *pdwBlock = 0;
      return 0;
    }
    switch (Takes(e, iMode, dwParameter)) {
      case kSkipped:
        continue;
      case kTaken:
        *pbState = e.bState;
        return 1;
      case kWaitingHere:
        // The walk stops here and comes back to this block next time. The
        // settled blocks passed over on the way are not read and stay so:
        // the next walk starts at this block, not at the one before them
        // (walking them again at every call made a differential quadratic
        // in its blocks). A block number of all ones is the one before
        // block 0 of this megablock.
        *pflStarted = 1;
        *pdwBlock = *pdwBlock - 1;
        *pbState = e.bState;
        // The result is 1 here too, so the caller must look at *pbState to tell a stop at a
        // waiting block from a block to read.
        return 1;
      case kBroken:
        EVENT_LOG_TRACE(14, DM, "CheckNextValidBlockToReadFrom: Encounter WAIT state in the LUT. \n");
        return 0;
    }
  }
}

int DM_GetNextSnaphotBlockToReadFrom(JOB_RECORD_def* psJob, BYTE* pbState) {
  if (pbState) *pbState = 0;
  if (!MayReadMore(psJob, "DM_GetNextSnaphotBlockToReadFrom", true)) return 0;
  DM_JOB_AREA_A_def& a = psJob->sDataMoverA;
  // The position is kept in the same fields that the restore walk uses, so one job can't run both
  // walks side by side.
  return CheckNextValidBlockToReadFrom(psJob->Id, &psJob->psVolumeMap->flIterationStarted, &a.dwCurrentMegablock,
                                       &a.dwCurrentBlock, pbState, DM_ITERATE_SNAPSHOT, 0);
}

// Keeps its own position, so looking ahead doesn't move the snapshot walk, and passes on over
// waiting blocks where that walk stops. The limit is still the number of blocks read, not the
// number looked at.
int DM_LookToNextValidBlockToReadFrom(JOB_RECORD_def* psJob, BYTE* pbState) {
  if (!MayReadMore(psJob, "DM_LookToNextValidBlockToReadFrom", true)) return 0;
  DM_JOB_AREA_A_def& a = psJob->sDataMoverA;
  return CheckNextValidBlockToReadFrom(psJob->Id, &a.flLookAheadStarted, &a.dwLookAheadMegablock, &a.dwLookAheadBlock,
                                       pbState, DM_ITERATE_LOOK_AHEAD, 0);
}

int DM_GetNextRestoreBlockToReadFrom(JOB_RECORD_def* psJob) {
  if (!MayReadMore(psJob, "DM_GetNextRestoreBlockToReadFrom", false)) return 0;
  DM_JOB_AREA_A_def& a = psJob->sDataMoverA;
  DWORD job = 0, parameter = 0;
  int mode = 0;
  RestoreWalk(psJob, &job, &mode, &parameter);
  BYTE state = 0;
  return CheckNextValidBlockToReadFrom(job, &psJob->psVolumeMap->flIterationStarted, &a.dwCurrentMegablock,
                                       &a.dwCurrentBlock, &state, mode, parameter);
}

// Applies the restore walk's own decision to a single entry without moving a position, so the two
// can't disagree. An entry the walk would fail on counts as not taken.
int DM_S_RestoreWalkTakes(const JOB_RECORD_def* psJob, const FSI_MEGABLOCK_LUT_ENTRY_def* psEntry) {
  if (!psJob || !psJob->psVolumeMap || !psEntry) return 0;
  DWORD job = 0, parameter = 0;
  int mode = 0;
  RestoreWalk(psJob, &job, &mode, &parameter);
  return Takes(*psEntry, mode, parameter) == kTaken ? 1 : 0;
}

// Marks a run of blocks of one megablock to be read by the job.
static int MarkToRead(const VolumeControlHandle_def* h, DWORD dwJobID, QWORD qwFirst, DWORD dwCount, DWORD dwMegablock,
                      const char* pszName) {
  const FSI_MEGABLOCK_LUT_ENTRY_def toRead{DM_OFFSET_TO_READ, dwJobID, DM_BLOCK_STATE_NONE};
  // The run must lie within dwMegablock, since only that megablock's count is raised. The count is
  // added to, not set, so a block marked twice is counted twice.
  if (!VCMLIB_S_SetBlocksControlDataUniform(h, qwFirst, dwCount, &toRead)) {
    EVENT_LOG_TRACE(14, FSI, "%s: Can't VCMLIB_S_SetBlockControlData\n", pszName);
    return 0;
  }
  if (!VCMLIB_S_IncrementMegablockNumberOfValidBlocks(h, dwMegablock, static_cast<int>(dwCount))) {
    EVENT_LOG_TRACE(14, FSI, "%s: Can't VCMLIB_S_IncrementMegablockNumberOfValidBlocks\n", pszName);
    return 0;
  }
  return 1;
}

int DM_S_MergeBaseVolumeMAPWithIncrementalBitMap(JOB_RECORD_def* psJob, BITMAP_def* psBitmap) {
  static const char kName[] = "DM_S_MergeBaseVolumeMAPWithIncrementalBitMap";
  if (!psJob || !psJob->psVolumeMap || !psBitmap) return 0;
  VolumeControlHandle_def h = BlockMap(psJob->Id);
  const DWORD megablocks = MegablocksOf(VolumeSectors(psJob));
  DWORD count = 0;
  for (DWORD i = 0; i < megablocks; ++i) {
    const QWORD first = QWORD{i} * FSI_BLOCKS_IN_MEGABLOCK, end = first + FSI_BLOCKS_IN_MEGABLOCK;
    for (QWORD from = first;;) {
      QWORD start = 0, length = 0;
      if (!BITMAP_S_GetNextSetRange(psBitmap, from, &start, &length)) {
        EVENT_LOG_TRACE(14, FSI, "DM_S_MergeBaseVolumeMAPWithIncrementalBitMap: Can't BITMAP_S_GetNextSetRange\n");
        return 0;
      }
      if (length == 0 || start < first || start >= end) break;
      // A run that crosses the megablock's end goes on in the next megablock.
      const DWORD n = static_cast<DWORD>(start + length > end ? end - start : length);
      // If a megablock held 1,000 blocks, a run of 30 from block 990 would be marked as 10 blocks
      // here and as 20 from block 1,000 in the next round.
      if (!MarkToRead(&h, psJob->Id, start, n, i, kName)) return 0;
      count += n;
      from = start + n;
      if (from >= end) break;
    }
  }
  // Set only after all megablocks succeed; on a failure the entries marked so far stay marked but
  // the job's total is left alone.
  psJob->psVolumeMap->dwNumberOfValidBlocks = count;
  return 1;
}

int DM_S_MergeIncrementalVolumeMap(JOB_RECORD_def* psJob, const char* pszFolder) {
  if (!psJob || !psJob->psVolumeMap || !pszFolder) return 0;
  // The tags carry the numbers the pre-script counts changes by.
  const long base = strtol(psJob->szPreviousSnapshotTag, nullptr, 10);
  // Text that doesn't start with a number gives 0. With a base of 0, each entry above 0 except all
  // ones counts as changed, so nearly all entries in the script's map are read.
  const long returned = strtol(psJob->szSnapshotTag, nullptr, 10);
  const DWORD a = static_cast<DWORD>(base), t = static_cast<DWORD>(returned);
  VolumeControlHandle_def script;
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&script, pszFolder);
  script.dwJobId = psJob->Id;  // the script leaves the job's map in "JOB%d" of its folder
  VolumeControlHandle_def h = BlockMap(psJob->Id);
  const DWORD megablocks = MegablocksOf(VolumeSectors(psJob));
  // A script's entry past the volume's last block names nothing to read.
  const QWORD volumeBlocks = (VolumeSectors(psJob) + FSI_SECTORS_PER_BLOCK - 1) / FSI_SECTORS_PER_BLOCK;
  std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> table(FSI_BLOCKS_IN_MEGABLOCK);
  FSI_MEGABLOCK_LUT_ENTRY_def* entries = table.data();
  DWORD count = 0;
  int ok = 1;
  for (DWORD i = 0; ok && i < megablocks; ++i) {
    int exists = 0;
    if (!VCMLIB_S_DoesLUTExistInVolume(&script, i, &exists, nullptr)) {
      EVENT_LOG_TRACE(14, FSI, "DM_S_MergeIncrementalVolumeMap: VCMLIB_S_DoesLUTExistInVolume failed\n");
      ok = 0;
      break;
    }
    if (!exists) continue;
    if (!VCMLIB_S_GetBlocksControlData(&script, QWORD{i} * FSI_BLOCKS_IN_MEGABLOCK, FSI_BLOCKS_IN_MEGABLOCK, entries)) {
      EVENT_LOG_TRACE(14, FSI, "DM_S_MergeIncrementalVolumeMap: VCMLIB_S_GetBlockControlData  failed\n");
      ok = 0;
      break;
    }
    for (DWORD k = 0; ok && k < FSI_BLOCKS_IN_MEGABLOCK; ++k) {
      // In the script's map this field holds a change tag, not a job ID, and all ones means no
      // tag. With base 100 and returned tag 120, 101 is changed and 100 is not. With base 900 and
      // returned tag 5, 901 and up and 0 to 4 are changed.
      const DWORD r = entries[k].dwJobId;
      // Tags wrap: after the returned tag fell below the base, the low ones changed too.
      const bool changed = r != 0xFFFFFFFFu && (r > a || (t < a && r < t));
      if (!changed) continue;
      if (QWORD{i} * FSI_BLOCKS_IN_MEGABLOCK + k >= volumeBlocks) {
        EVENT_LOG_TRACE(12, FSI, "DM_S_MergeIncrementalVolumeMap: block [%lld] lies past the volume's end, ignored\n",
                        static_cast<long long>(QWORD{i} * FSI_BLOCKS_IN_MEGABLOCK + k));
        continue;
      }
      if (!MarkToRead(&h, psJob->Id, QWORD{i} * FSI_BLOCKS_IN_MEGABLOCK + k, 1, i, "DM_S_MergeIncrementalVolumeMap")) {
        ok = 0;
        break;
      }
      ++count;
    }
  }
  // Failures in the loop break out instead of returning so that the script's map is dropped here
  // in either case. Failing to drop it is only traced and doesn't change the result.
  if (!VCMLIB_S_RemoveVolumeControlData(&script, 0, 0))
    EVENT_LOG_TRACE(14, FSI, "DM_S_MergeIncrementalVolumeMap: Failed removing the temp volume from cache\n");
  if (ok) psJob->psVolumeMap->dwNumberOfValidBlocks = count;
  return ok;
}

int DM_S_ClearDiskCache(JOB_RECORD_def* psJob) {
  // v is null for a null job and for job types other than a snapshot, and is passed on as it is.
  const FS_VOLUME_INFO_def* v = psJob && psJob->eType == JOB_TYPE_SNAPSHOT ? psJob->psSourceVolumeInfo : nullptr;
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  if (!FS_BoundCover(v, 0, &list)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ClearDiskCache: Sorry, can't VM_S_GetPhysicalCoverOfVolume \n");
    return 0;
  }
  int ok = 1;
  // Goes by extent, not by disk, so a disk that holds two extents of the volume is cleared twice.
  // The first failure ends the loop, but the list is still released below.
  for (VM_PHYSICAL_PARTITION_def* x = list; x && ok; x = x->psNext) {
    if (!DC_S_ClearDiskCache(x->dwDiskNumber)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_ClearDiskCache: Can't DC_S_ClearDiskCache \n");
      ok = 0;
    }
  }
  while (list) {
    VM_PHYSICAL_PARTITION_def* next = list->psNext;
    if (!MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, list))
      EVENT_LOG_TRACE(14, DM, "DM_S_ClearDiskCache: Can't MEM_S_FreeChunk of psSavedPhysicalPartition\n");
    list = next;
  }
  return ok;
}

int DM_ReadProtectedBlockReply(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psNode) {
  if (!psNode) {
    EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlockReply: Sorry, psProtectedReadNode is NULL\n");
    return 0;
  }
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  DM_PROTECTED_READ_REPLY_PAYLOAD_def reply{};
  reply.psNode = psNode;
  reply.dwResult = dwResult;
  memcpy(payload, &reply, sizeof reply);
  // Once posted, the node belongs to the reply's receiver. If posting fails, nobody will get the
  // reply, so the read is wound up here and the caller gets 0.
  if (DM_S_PostMessage(nullptr, kProtectedReadBlockReply, payload, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_COW_ReadProtectedBlockReply: Sorry, can not reply for COW read, releasing memory \n");
  DM_S_ProtectedReadReplyNotPosted(psNode);
  return 0;
}

void DM_S_ProtectedReadReplyNotPosted(DM_STORAGE_BLOCK_CONTROL_def* psNode) {
  if (!psNode) return;
  // A read with a completion learns of the failure and keeps its buffer.
  if (!DM_COW_S_ProtectedReadReplyLost(psNode) && psNode->pbData)
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, psNode->pbData);
  // Cleared in both cases, because the buffer is now either back in its pool or kept by the read's
  // completion, and the node must not lead to it again.
  psNode->pbData = nullptr;
  // The job is aborted by the ID stored in the node, so the node must still be valid here; it is
  // not freed by this function.
  JOB_S_AbortEx(psNode->dwJobID, DM_EVENT_PROTECTED_READ_LOST);
}
