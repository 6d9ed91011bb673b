// The volume restore job's commands on "tDM" (see DmRestore.h).
#include "datamover/DmRestore.h"
#include "datamover/DmSnapshot.h"

#include "agents/AgiRestore.h"
#include "cow/ScsReadBack.h"
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "datamover/FSI.h"
#include "datamover/ScanThread.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobInProgress.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "repository/RepMgr.h"
#include "repository/VcmLib.h"
#include "security/Security.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include "volumes/VMReport.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The placeholders must match what the callers pass. Most texts take the job ID alone, while the
// started and forced-unmount texts also take the job name and the point-in-time text takes the
// formatted time.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DM_RESTORE_EVENT_RAID5, "Job %d aborted: the destination is a RAID-5 volume, which can't be restored to."},
    {DM_RESTORE_EVENT_SPANNED, "Job %d aborted: the destination volume is made of more than one component."},
    {DM_RESTORE_EVENT_STARTED, "Job %d restores %s."},
    {DM_RESTORE_EVENT_FORCED_UNMOUNT, "Job %d (%s): the destination is unmounted even while files are open."},
    {DM_RESTORE_EVENT_POINT_IN_TIME, "Job %d restores the volume as it was at %s."},
    {DM_RESTORE_EVENT_WRITE_FAILED, "Job %d aborted: a block could not be written to the destination."},
    {DM_RESTORE_EVENT_DYNAMIC, "Job %d restores to a dynamic volume."},
    {DM_RESTORE_EVENT_BLOCK_FAILED, "Job %d aborted: a block could not be moved."},
    {DM_RESTORE_EVENT_CONT_READ, "Job %d aborted: the continuous data could not be read."},
    {DM_RESTORE_EVENT_CONT_START, "Job %d aborted: continuous data could not be written to the destination."},
    {DM_RESTORE_EVENT_CONT_WRITE, "Job %d aborted: writing continuous data to the destination failed."},
};

// With the 512-byte sectors used below, a block is 16,384 bytes and a megablock holds 262144 / 32
// = 8192 blocks. FSI_BLOCKS_IN_MEGABLOCK has to agree with this, because block numbers are built
// with that constant and sector numbers with these two.
constexpr DWORD kSectorsPerBlock = 32;
constexpr QWORD kSectorsPerMegablock = 262144;

// The blocks a control record of a restore stands for.
DWORD Blocks(const DM_STORAGE_BLOCK_CONTROL_def* b) { return b->dwBlocks ? b->dwBlocks : 1; }

int Id(const JOB_RECORD_def* j) { return static_cast<int>(j->Id); }
bool Running(const JOB_RECORD_def* j) { return j->eState == JOB_STATE_RUNNING; }
// Consolidations share the read steps with restores, but they move single blocks into the
// repository and end with the snapshot finish command. The steps below branch on this test.
bool Consolidation(const JOB_RECORD_def* j) {
  return j->eType == JOB_TYPE_SNAPSHOT && j->eSubType == JOB_SUB_TYPE_CONSOLIDATION;
}

// The first volume sector of a block or run. Megablock 2, block 5 gives 2 * 262144 + 5 * 32 =
// 524448. The products are formed in 64 bits so that large volumes do not wrap.
QWORD FirstSector(const DM_STORAGE_BLOCK_CONTROL_def* b) {
  return QWORD{b->dwMegablock} * kSectorsPerMegablock + QWORD{b->dwBlock} * kSectorsPerBlock;
}

// The blocks of the run that starts at the walk's cursor (entry e): those
// after it in the megablock that the walk would hand out next, that are
// stored in the same data file right after it and that start before the
// volume's end, at most DM_RESTORE_RUN_BLOCKS and no more than are left.
DWORD RunLength(const JOB_RECORD_def* j, const VolumeControlHandle_def& h, const FSI_MEGABLOCK_LUT_ENTRY_def& e) {
  const FSI_VOLUME_MAP_def* map = j->psVolumeMap;
  const DM_JOB_AREA_A_def& a = j->sDataMoverA;
  DWORD most = DM_RESTORE_RUN_BLOCKS;
  // The caller has already checked that blocks are left to read, so this unsigned difference is at
  // least 1. During the second pass over the first block it is exactly 1, which keeps that run to
  // a single block.
  const DWORD left = map->dwNumberOfValidBlocks - j->dwTotalNumberOfBlocksRead;
  if (left < most) most = left;
  if (FSI_BLOCKS_IN_MEGABLOCK - a.dwCurrentBlock < most) most = FSI_BLOCKS_IN_MEGABLOCK - a.dwCurrentBlock;
  // Returns before the lookup below, which would otherwise be asked for zero entries.
  if (most <= 1) return 1;
  const QWORD first = QWORD{a.dwCurrentMegablock} * FSI_BLOCKS_IN_MEGABLOCK + a.dwCurrentBlock;
  FSI_MEGABLOCK_LUT_ENTRY_def next[DM_RESTORE_RUN_BLOCKS - 1];
  // A failed lookup is not an error here: the block at the cursor is already known, so it is read
  // on its own.
  if (!VCMLIB_S_GetBlocksControlData(&h, first + 1, most - 1, next)) return 1;
  DWORD n = 1;
  for (; n < most; ++n) {
    const FSI_MEGABLOCK_LUT_ENTRY_def& x = next[n - 1];
    // Block n of the run must lie n * 32 sectors after the first one in the same job's file. With
    // the first at offset 320, the next must be at 352 and the one after at 384. The first
    // mismatch ends the run, and so does a block that the walk would pass over, because the cursor
    // later jumps across the whole run.
    if (x.dwJobId != e.dwJobId || QWORD{x.dwOffset} != QWORD{e.dwOffset} + QWORD{n} * kSectorsPerBlock ||
        !DM_S_RestoreWalkTakes(j, &x))
      break;
    const QWORD sector = QWORD{a.dwCurrentMegablock} * kSectorsPerMegablock + QWORD{a.dwCurrentBlock + n} * kSectorsPerBlock;
    // A block that starts before the end still belongs to the run even if it reaches past it; the
    // write clips the excess sectors.
    if (sector >= map->qwEndSector) break;
  }
  return n;
}

// Copies the reply out of the message's byte payload instead of casting, so the payload needs no
// particular alignment.
DM_BLOCK_REPLY_PAYLOAD_def Reply(const DM_MESSAGE_def* m) {
  DM_BLOCK_REPLY_PAYLOAD_def r;
  memcpy(&r, m->abPayload, sizeof r);
  return r;
}

// Posts a command whose payload carries a block pointer. The buffer has the full payload size
// because posting copies that many bytes, however small the structure in front is. On failure the
// block still belongs to the caller.
int Post(JOB_RECORD_def* j, DWORD dwCommand, DM_STORAGE_BLOCK_CONTROL_def* b) {
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  DM_BLOCK_REPLY_PAYLOAD_def r{};
  r.psBlock = b;
  memcpy(payload, &r, sizeof r);
  return DM_S_PostMessage(j, dwCommand, payload, 0);
}

// Gives a block's buffer and control record back to their pools.
void GiveBack(DM_STORAGE_BLOCK_CONTROL_def* b) {
  if (!b) return;
  // dwBlocks tells which pool the buffer came from: a restore run sets it to at least 1, while
  // consolidation and replay blocks leave it unset. Changing dwBlocks after the allocation would
  // return the buffer to the wrong pool.
  if (b->pbData) MEM_S_FreeChunk(b->dwBlocks ? &DM_sRestoreRunsMemoryPool : &DM_sStorageBlocksMemoryPool, b->pbData);
  DM_S_FreeStorageBlock(b);
}

// Takes a block off the job's in-flight list (once).
void Unlink(DM_STORAGE_BLOCK_CONTROL_def* b) {
  // The cleared links mark the block as off the list, so a second call does nothing instead of
  // corrupting the neighbours.
  if (b->sLink.Flink) {
    RemoveEntryList(&b->sLink);
    b->sLink.Flink = b->sLink.Blink = nullptr;
  }
}

// A block that leaves the job while it is no longer running.
int Drop(JOB_RECORD_def* j, DM_STORAGE_BLOCK_CONTROL_def* b) {
  Unlink(b);
  GiveBack(b);
  // The count goes down before the finish check, which posts the finish of an aborting job only at
  // zero. The order matters for the last block in flight: checked first, it would still count
  // itself and the finish would not be posted here.
  if (j->dwCurrentNumberOfStorageBlocks) --j->dwCurrentNumberOfStorageBlocks;
  DM_RESTORE_JOB_FinilizeIfNeeded(j);
  return 1;
}

// Job event 5007 (its text is the snapshot pipeline's) over the sectors of
// a block or a run.
void RangeEvent(JOB_RECORD_def* j, const DM_STORAGE_BLOCK_CONTROL_def* b) {
  // The event's second sector is the one after the range: a run of 3 blocks at sector 960 is
  // reported as 960 and 1056. It is not clipped to the volume's end.
  const QWORD first = FirstSector(b);
  JOB_S_AddEventEx(j, DM_EVENT_BLOCK_IO_ERROR, Id(j), static_cast<long long>(first),
                   static_cast<long long>(first + QWORD{kSectorsPerBlock} * Blocks(b)));
}

// Runs whose reads are done wait for the runs read before them: the
// destination is written in the order of the walk. Posts the write of every
// run whose turn has come; a job that is no longer running drops the
// waiting ones (their write step would drop them too).
int PostRunsInTurn(JOB_RECORD_def* j) {
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  // Passes are repeated until one posts nothing. If runs 4 and 5 have been read while run 3 is
  // outstanding, both wait; when run 3 arrives and dwRunsWritten is 3, it is posted and the count
  // becomes 4, which releases run 4 and then run 5.
  for (bool posted = true; posted;) {
    posted = false;
    for (LIST_ENTRY* e = j->sDataMoverList.Flink; e != &j->sDataMoverList;) {
      auto* b = CONTAINING_RECORD(e, DM_STORAGE_BLOCK_CONTROL_def, sLink);
      // Steps on before the block is handled, because Drop unlinks the block and gives it back.
      e = e->Flink;
      if (!b->flWaitingForTurn) continue;
      if (j->eState != JOB_STATE_RUNNING) {
        b->flWaitingForTurn = 0;
        Drop(j, b);
        continue;
      }
      if (b->dwSequence != a.dwRunsWritten) continue;
      // The block stays on the in-flight list until its write completes, so clearing the flag is
      // what keeps a later pass from posting the same write twice.
      b->flWaitingForTurn = 0;
      ++a.dwRunsWritten;
      if (!Post(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK, b)) {
        EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply : Sorry, can't "
                        "DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK job \n");
        return 0;
      }
      posted = true;
    }
  }
  return 1;
}

// The restore time as asctime gives it in UTC, without its line feed.
void TimeText(DWORD dwSeconds, char (&text)[64]) {
  time_t t = static_cast<time_t>(dwSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[64] = "";
  asctime_r(&tm, buffer);
  size_t n = strlen(buffer);
  if (n && buffer[n - 1] == '\n') buffer[n - 1] = 0;
  snprintf(text, sizeof text, "%s", buffer);
}

// Rewrites the in-progress file when the progress grew.
void Progress(JOB_RECORD_def* j, const char* pszWho) {
  const DWORD p = JOB_S_CalculateJobProgress(j);
  // The largest value is remembered in the job, so completions that do not raise the progress cost
  // no file write and the reported progress does not go backwards.
  if (p <= j->sDataMoverA.dwLargestProgress) return;
  j->sDataMoverA.dwLargestProgress = p;
  (void)pszWho;
  JOB_S_RecordProgress(j);
}

// The replay jobs of a point-in-time restore and their time offsets.
DWORD ReplayJob(const JOB_RECORD_def* j, DWORD dwPhase) {
  return dwPhase ? j->sMount.adwContValues[0] : j->sMount.dwContSnapshotJob;
}
// The stored offsets are in seconds and the reader gets milliseconds: 90 becomes 90000.
DWORD ReplayOffsetMs(const JOB_RECORD_def* j, DWORD dwPhase) {
  return (dwPhase ? j->sMount.adwContValues[1] : j->sMount.dwContOffsetSeconds) * 1000u;
}
// Both the flag and a nonzero time are needed. Without them the job goes from its last block
// straight to the finish, with no replay.
bool HasRestoreTime(const JOB_RECORD_def* j) { return j->flContinuousSnapshot && j->sMount.dwContPoint; }
// The replay's read-back cursor goes back however the replay stops: at its
// end, on a failure, or when the job was aborted between two runs.
void ReleaseReplayCursor(JOB_RECORD_def* j) {
  void*& cursor = j->sDataMoverA.pvContReplayCursor;
  if (!cursor) return;
  SCS_S_ReleaseReadCursor(cursor);
  cursor = nullptr;
}

// The first component of a volume, or null.
VMDB_COMPONENT* FirstComponent(VMDB_VOLUME* v) {
  if (!v || IsListEmpty(&v->sComponentList)) return nullptr;
  return CONTAINING_RECORD(v->sComponentList.Flink, VMDB_COMPONENT, sVolumeLink);
}

// Opens (or closes) the server's own disks under a restore's destination for
// the restore; false when the destination is unbound. The binding is read
// with rebuilds held off, which the disks' walk holds off too, so the record
// stays whole until it is done.
bool OpenOrCloseOwnDisks(const FS_VOLUME_INFO_def* dest, bool open) {
  // The suspension has to be matched by the resume below on each path, so do not return from
  // between the two calls.
  VM_S_SuspendUpdate();
  VMDB_VOLUME* volume = dest ? Ld(dest->psVMDBVolume) : nullptr;
  if (volume) {
    if (open)
      REP_WIN_UTILS_S_OpenDiskForRestore(volume);
    else
      REP_WIN_UTILS_S_CloseDiskAfterRestore(volume);
  }
  VM_S_ResumeUpdate();
  return volume != nullptr;
}

}  // namespace

// Buffers for restore runs, each large enough for a full run. Consolidation and replay blocks use
// the data mover's ordinary block pool instead.
MEM_POOL_def DM_sRestoreRunsMemoryPool;

// Continues a restore once its map is ready: binds the destination, checks that the volume fits
// and posts the first read. That read is posted even after the size check aborted the job, because
// the read step is where an aborting job with nothing in flight gets its finish.
int DM_RESTORE_JOB_ReadVolumeMappingReply(JOB_RECORD_def* j) {
  if (!j || j->eType != JOB_TYPE_RESTORE) return 0;
  if (!FSI_S_SetDestinationVolumeInformation(j)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't FSI_S_SetDestinationVolumeInformation \n");
    return 0;
  }
  FSI_VOLUME_MAP_def* map = j->psVolumeMap;
  EVENT_LOG_TRACE(4, DM, "JOB [volume -> %x] Moving [%d] blocks\n", static_cast<unsigned>(j->dwBaseJobID),
                  static_cast<int>(map->dwNumberOfValidBlocks));
  bool fits;
  {
    FS_BOUND_VOLUME dest(map->psVolumeInfo);
    // A destination that is no longer bound fails the test just like one that is too small. The
    // scope ends the binding before the abort and the post below.
    fits = dest && dest->qwSize >= map->qwEndSector;
  }
  if (!fits) {
    // The map is done: the abort need not wait for the scan thread, so that
    // the first read already finds the job aborting.
    DM_S_SetPendingOperation(j, DM_PENDING_NONE);
    JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_TOO_SMALL, j->Id);
  }
  if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, nullptr, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't "
                    "DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK job \n");
    return 0;
  }
  return 1;
}

namespace {

// The completion of the continuation: the action data goes back and the
// job's wait marker is cleared.
void MapReplyDone(int, void* pvArgument) {
  void* words[2];
  memcpy(words, pvArgument, sizeof words);
  DWORD id = 0;
  memcpy(&id, static_cast<BYTE*>(pvArgument) + sizeof words, sizeof id);
  DM_SNAPSHOT_S_ClearPendingIfActive(static_cast<JOB_RECORD_def*>(words[0]), id);
  MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, pvArgument);
}

// The repair asked for after a failed read of a block of job dwHolder.
void AskRepair(JOB_RECORD_def* j, DWORD dwHolder) {
  if (Consolidation(j)) {
    if (!DM_CLEANUP_S_ScheduleRepairJob())
      EVENT_LOG_TRACE(18, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply: DM_CLEANUP_S_ScheduleRepairJob failed\n");
    return;
  }
  JOB_BROWSE_INFO_def info{};
  info.dwVolumeID = 1;
  info.iPolicyID = 1;
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwHolder, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0)) {
    EVENT_LOG_TRACE(18, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply: can't read the record of job [%d]\n",
                    static_cast<int>(dwHolder));
    return;
  }
  if (!JOB_S_ScheduleRepairJob(info.dwVolumeID, info.iPolicyID, dwHolder, 0))
    EVENT_LOG_TRACE(18, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply: JOB_S_ScheduleRepairJob failed for job [%d]\n",
                    static_cast<int>(dwHolder));
}

// A failed write or one that can't be started (step 5 of the write).
int WriteFailed(JOB_RECORD_def* j, DM_STORAGE_BLOCK_CONTROL_def* b) {
  EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_WriteBlock : Sorry, can't FSI_S_WriteBlock in job\n");
  RangeEvent(j, b);
  JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_BLOCK_FAILED, j->Id);
  return Drop(j, b);
}

// The agent requests of the data mover's table.
int UnmountVolumes(DM_MESSAGE_def* m) {
  JOB_RECORD_def* j = m->psJob;
  return AGI_UnMountVolume(j->Id, j->dwBaseJobID, j->sMount.dwFourthNumber, j->sMount.flIncrementalRestore == 1);
}
int MountVolumes(DM_MESSAGE_def* m) { return AGI_MountVolume(m->psJob->Id, m->psJob->dwBaseJobID); }
int CheckDestinationPermissions(DM_MESSAGE_def* m) {
  JOB_RECORD_def* j = m->psJob;
  // The request takes the login and frees it.
  SECURITY_SID_def* login = j->sMount.psLogin;
  // Ownership moves to the request, so the job's pointer is cleared first and no later user of the
  // job can reach the freed login.
  j->sMount.psLogin = nullptr;
  return AGI_CheckDestinationPermissions(j->Id, j->dwBaseJobID, login);
}

}  // namespace

// Connects the restore's commands to their handlers, which drive one another through posted
// messages. Initialize leads to the optional permission check, the unmount and the volume map.
// Then reads and writes alternate until the blocks are restored and the first one has been written
// again. A continuous replay may follow, then the finish and the optional mount. A handler returns
// 0 when its step failed. Consolidations enter the same read handlers.
int DM_RESTORE_JOB_S_RegisterHandlers(void) {
  static const struct {
    DWORD code;
    DM_HANDLER_def handler;
  } handlers[] = {
      {DM_EXECUTION_JOB_RESTORE_INITIALIZE, DM_RESTORE_JOB_Initialize},
      {DM_EXECUTION_JOB_RESTORE_FINILIZE, DM_RESTORE_JOB_Finilize},
      {DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK, DM_RESTORE_JOB_ReadWriteNextContinuousBlock},
      {DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK, DM_RESTORE_JOB_WriteBlock},
      {DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, DM_RESTORE_JOB_ReadNextRepositoryBlock},
      {DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, DM_RESTORE_JOB_UnMount_Volume_Reply},
      {DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES_REPLY, DM_RESTORE_JOB_Mount_Volume_Reply},
      {DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS_REPLY, DM_RESTORE_JOB_Check_Destination_Permissions_Reply},
      {DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY, DM_RESTORE_JOB_WriteBlockReply},
      {DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK_REPLY, DM_RESTORE_JOB_ReadNextRepositoryBlockReply},
      {DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, UnmountVolumes},
      {DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES, MountVolumes},
      {DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS, CheckDestinationPermissions},
      {DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING, [](DM_MESSAGE_def* m) { return FSI_S_ReadVolumeMapping(m->psJob); }},
  };
  for (const auto& h : handlers) DM_S_RegisterHandler(h.code, h.handler);
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  // A pool that already has its lock is kept, so registering again does not create it a second
  // time.
  if (!DM_sRestoreRunsMemoryPool.hLock &&
      !MEM_S_CreateMappedMEMPool(&DM_sRestoreRunsMemoryPool, DM_RESTORE_RUN_BYTES, DM_RESTORE_RUNS_INITIAL,
                                 DM_RESTORE_RUNS_INITIAL, "DM_sRestoreRunsMemoryPool")) {
    EVENT_LOG_TRACE(18, DM, "DM_S_Init: Could not create DM_sRestoreRunsMemoryPool.\n");
    return 0;
  }
  return 1;
}

// Builds the job's volume map, then lets a scan thread continue the job. Snapshots work on their
// own copy of the control data, whereas a restore only counts the source job's valid blocks and
// reads through that job's data. From the moment the map is attached the job owns it, so the later
// failure returns leave it in place.
int FSI_S_ReadVolumeMapping(JOB_RECORD_def* j) {
  if (!j) return 0;
  FSI_VOLUME_MAP_def* map = FSI_S_AllocateVolumeMapping();
  if (!map) {
    EVENT_LOG_TRACE(16, FSI, "FSI_S_GetVolumeMapping: Could not get chunk for Volume mapping.\n");
    return 0;
  }
  // An earlier map is freed first; overwriting the pointer would leak it.
  if (j->psVolumeMap) FSI_S_FreeVolumeMapping(j->psVolumeMap);
  j->psVolumeMap = map;
  map->psJob = j;
  DWORD source = 0;
  if (j->eType == JOB_TYPE_SNAPSHOT) {
    switch (j->eSubType) {
      case JOB_SUB_TYPE_FULL:
      // Full and differential snapshots start from their own ID, so the copy below is skipped for
      // them. An incremental copies from its base and a consolidation from its destination job.
      case JOB_SUB_TYPE_DIFFERENTIAL: source = j->Id; break;
      case JOB_SUB_TYPE_INCREMENTAL: source = j->dwBaseJobID; break;
      case JOB_SUB_TYPE_CONSOLIDATION: source = j->dwDestinationJobID; break;
      default:
        EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMapping: Unsupported job sub type [%d] \n", j->eSubType);
        return 0;
    }
    VolumeControlHandle_def from, to;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&from, source);
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&to, j->Id);
    // A failure here is traced but does not stop the job; for a job with another source, the copy
    // that follows decides.
    if (!VCMLIB_S_RemoveVolumeControlData(&from, 1, 0))
      EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadVolumeMapping: VCMLIB_S_RemoveVolumeControlData failed for job [%d]\n",
                      static_cast<int>(source));
    // When the copy fails for an incremental, a repair of the base job is requested before the
    // step gives up, since the base is where the control data was to come from.
    if (source != j->Id && !VCMLIB_S_CopyVolumeControlData(&from, &to)) {
      if (j->eSubType == JOB_SUB_TYPE_INCREMENTAL)
        JOB_S_ScheduleRepairJob(j->dwVolumeSignature, j->iPolicyID, j->dwBaseJobID, 0);
      EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadVolumeMapping: VCMLIB_S_CopyVolumeControlData failed from job [%d] to new "
                      "job [%d].\n", static_cast<int>(source), Id(j));
      return 0;
    }
  } else if (j->eType == JOB_TYPE_RESTORE) {
    source = j->dwSourceJobID;
    // Tells the read step to look blocks up under the source job. For jobs that leave this at
    // zero, the read step uses the job's own ID.
    map->dwBlockMapJobID = source;
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, source);
    QWORD total = 0;
    if (!VCMLIB_S_GetTotalNumberOfValidBlocks(&h, &total)) {
      EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadVolumeMapping: VCMLIB_S_GetTotalNumberOfValidBlocks failed for job [%d]\n",
                      static_cast<int>(source));
      return 0;
    }
    map->dwNumberOfValidBlocks = static_cast<DWORD>(total);
  } else {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadVolumeMapping: Sorry,this type is not supported \n");
    return 0;
  }
  // The continuation (scan-thread action 5) with the job as word 0.
  void* data = MEM_S_GetChunk(&SCAN_THREAD_sActionDataMemPool);
  if (!data) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMapping: Sorry, can't get bmp action data struct \n");
    return 0;
  }
  // The chunk holds two pointer-sized words followed by the job ID. Word 1 stays null.
  // MapReplyDone reads the same layout, so the two must change together.
  memset(data, 0, 2 * sizeof(void*));
  memcpy(data, &j, sizeof j);
  // The job's ID after the two words, for the completion's check.
  const DWORD id = j->Id;
  memcpy(static_cast<BYTE*>(data) + 2 * sizeof(void*), &id, sizeof id);
  // Set before the dispatch because the completion clears it on another thread. Set afterwards, it
  // could arrive after the clearing and leave the job marked as waiting.
  DM_S_SetPendingOperation(j, FSI_PENDING_VOLUME_MAP);
  if (!SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_VOLUME_MAP_REPLY, data, MapReplyDone, data)) {
    // The completion does not run for an action that was not dispatched, so the marker and the
    // chunk are undone here.
    DM_S_SetPendingOperation(j, DM_PENDING_NONE);
    MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, data);
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMapping: Sorry, can't assign bmp thread \n");
    return 0;
  }
  return 1;
}

// Checks the destination, writes the opening events and posts the first agent request. The checks
// that can refuse the job come before any request leaves, so a refused restore has not unmounted
// anything.
int DM_RESTORE_JOB_Initialize(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  // 1: the continuous data to replay.
  if (j->flContinuousSnapshot == 1 && j->sMount.qwContBytesToRestore == 0) {
    QWORD size = 0;
    for (DWORD phase = 0; phase < 2; ++phase) {
      const DWORD job = ReplayJob(j, phase);
      if (phase && !job) break;
      const QWORD s = SCS_S_CalculateCDPdataSizeByTime(job, 0xFFFFFFFFu, 1);
      if (s == ~0ULL) {
        EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Initialize [%d] : SCS_S_CalculateCDPdataSizeByTime failed from "
                        "snapshot [%d] (%d) \n", Id(j), static_cast<int>(job), static_cast<int>(phase + 1));
        JOB_S_AddEventEx(j, DM_RESTORE_EVENT_CONT_READ, Id(j));
        return 0;
      }
      size += s;
    }
    j->sMount.qwContBytesToRestore = size;
    char when[64];
    TimeText(j->sMount.dwContPoint, when);
    EVENT_LOG_TRACE(8, DM, "DM_RESTORE_JOB_Initialize [%d] : %llu bytes of continuous data up to %s\n", Id(j),
                    static_cast<unsigned long long>(size), when);
  }
  // 2, 3: the destination as the volume database knows it now.
  FS_VOLUME_INFO_def* dest = j->psTargetVolumeInfo;
  // The facts are copied into locals while the volume is bound; the events and refusals below then
  // run without holding the binding.
  bool bound = false, raid5 = false, spanned = false;
  DWORD dynamic = 0;
  {
    FS_BOUND_VOLUME volume(dest);
    if ((bound = static_cast<bool>(volume))) {
      const VMDB_COMPONENT* first = FirstComponent(volume.get());
      raid5 = first && first->eComponentType == VMDB_COMPONENT_TYPE_RAID5;
      spanned = volume->dwComponents > 1;
      // If the volume type can't be determined, the volume is treated as not dynamic. That costs
      // an informational event and does not refuse the job.
      if (!IsDynamicVolume(volume.get(), &dynamic)) dynamic = 0;
    }
  }
  if (!bound) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Initialize: Sorry, volume managment layout changed while initializing "
                    "restore \n");
    return 0;
  }
  // This test comes before the component count, so a RAID-5 volume with several components gets
  // the RAID-5 event.
  if (raid5) {
    JOB_S_AddEventEx(j, DM_RESTORE_EVENT_RAID5, Id(j));
    return 0;
  }
  if (spanned) {
    JOB_S_AddEventEx(j, DM_RESTORE_EVENT_SPANNED, Id(j));
    return 0;
  }
  // 4.
  if (dynamic) JOB_S_AddEventEx(j, DM_RESTORE_EVENT_DYNAMIC, Id(j));
  JOB_S_AddEventEx(j, DM_RESTORE_EVENT_STARTED, Id(j), j->szJobName);
  if (j->sMount.dwFourthNumber == 1) JOB_S_AddEventEx(j, DM_RESTORE_EVENT_FORCED_UNMOUNT, Id(j), j->szJobName);
  if (HasRestoreTime(j)) {
    char when[64];
    TimeText(j->sMount.dwContPoint, when);
    JOB_S_AddEventEx(j, DM_RESTORE_EVENT_POINT_IN_TIME, Id(j), when);
  }
  // 5.
  if (!j->sMount.psLogin) {
    // Without a login there is nothing to check, so the unmount is requested at once. With one,
    // the permission reply posts the same unmount later.
    if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, nullptr, 0)) {
      EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Initialize : Sorry, can't DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES job \n");
      return 0;
    }
  } else if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS, psMessage->abPayload, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Initialize : Sorry, can't "
                    "DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS job \n");
    return 0;
  }
  // 6.
  OpenOrCloseOwnDisks(dest, true);
  return 1;
}

// Posts the unmount without looking at the reply's payload; this step makes no decision about the
// permissions itself.
int DM_RESTORE_JOB_Check_Destination_Permissions_Reply(DM_MESSAGE_def* psMessage) {
  if (DM_S_PostMessage(psMessage->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Check_Destination_Permissions_Reply : Sorry, can't "
                  "DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES job \n");
  return 0;
}

// The map is requested only after the unmount has been answered, so block reads and writes start
// behind it.
int DM_RESTORE_JOB_UnMount_Volume_Reply(DM_MESSAGE_def* psMessage) {
  if (DM_S_PostMessage(psMessage->psJob, DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_UnMount_Volume_Reply : Sorry, can't "
                  "DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING job \n");
  return 0;
}

// Starts one read and posts itself again, so a single message keeps the pipeline filling until the
// bound is reached or no blocks are left. The checks before the walk matter, because moving the
// cursor without starting a read would lose a block.
int DM_RESTORE_JOB_ReadNextRepositoryBlock(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  FSI_VOLUME_MAP_def* map = j->psVolumeMap;
  if (!map) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : no volume map in job [%d]\n", Id(j));
    return 0;
  }
  // 1, 2.
  if (j->dwCurrentNumberOfStorageBlocks >= j->dwMaximumOutstandingReads) return 1;
  if (Running(j) && DM_S_GetPendingOperation(j) == DM_PENDING_CONSOLIDATION_PAUSED) {
    // Notes that a read was swallowed by the pause, since no message is left in the queue to carry
    // the reads on.
    j->sDataMoverA.flReadHeldBack = 1;
    return 1;
  }
  // 4.
  if (j->dwTotalNumberOfBlocksRead >= map->dwNumberOfValidBlocks) {
    // With no valid blocks there will be no completion to end the job, so the finish is posted
    // from here. Otherwise the completion of the last block takes care of it.
    if (map->dwNumberOfValidBlocks == 0) {
      const DWORD finish = Consolidation(j) ? DM_EXECUTION_JOB_SNAPSHOT_FINILIZE : DM_EXECUTION_JOB_RESTORE_FINILIZE;
      if (!DM_S_PostMessage(j, finish, nullptr, 0)) return 0;
    }
    return 1;
  }
  // 3.1.
  if (!Running(j)) {
    DM_RESTORE_JOB_FinilizeIfNeeded(j);
    return 1;
  }
  // 3.2, 3.3.
  if (!DM_GetNextRestoreBlockToReadFrom(j)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : Sorry, can't DM_GetNextValidBlockToReadFrom in "
                    "job \n");
    return 0;
  }
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  // Zero means that the job has its own copy of the control data.
  const DWORD mapJob = map->dwBlockMapJobID ? map->dwBlockMapJobID : j->Id;
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, mapJob);
  const QWORD blockNumber = QWORD{a.dwCurrentMegablock} * FSI_BLOCKS_IN_MEGABLOCK + a.dwCurrentBlock;
  FSI_MEGABLOCK_LUT_ENTRY_def e{};
  if (!VCMLIB_S_GetBlockControlData(&h, blockNumber, &e)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : VCMLIB_S_GetBlockControlData failed\n");
    return 0;
  }
  // 3.4: a megablock the cleanup carries over by renaming.
  if (Consolidation(j) && e.bState == DM_BLOCK_STATE_CLEANUP_RENAME) {
    EVENT_LOG_TRACE(4, DM, "Skipping Megablock %d in job [%d], it will be renamed later in the cleanup process\n",
                    static_cast<int>(a.dwCurrentMegablock), Id(j));
    // The whole megablock counts as read without any I/O. With 5000 valid blocks in it the counter
    // rises by 5000, and the cursor is put on the last block so that the walk continues in the
    // next megablock.
    DWORD valid = 0;
    VCMLIB_S_GetNumberOfValidBlocks(&h, a.dwCurrentMegablock, &valid);
    St(j->dwTotalNumberOfBlocksRead, j->dwTotalNumberOfBlocksRead + valid);
    a.dwCurrentBlock = FSI_BLOCKS_IN_MEGABLOCK - 1;
    // Puts this message back at the head of the queue, so the walk continues before anything else
    // that is waiting.
    if (j->dwTotalNumberOfBlocksRead < map->dwNumberOfValidBlocks) return DM_S_PostMessageAsIsOnHead(psMessage, 0);
    // If the skipped megablock was the last one and no block is in flight, no completion will
    // follow to end the job.
    if (j->dwCurrentNumberOfStorageBlocks == 0) {
      EVENT_LOG_TRACE(4, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : consolidation job [%u], finalizing after "
                      "skipping last block. If there are other read requests in the DM queue, they will be "
                      "discarded\n", static_cast<unsigned>(j->Id));
      return DM_S_PostMessage(j, DM_EXECUTION_JOB_SNAPSHOT_FINILIZE, nullptr, 0);
    }
    EVENT_LOG_TRACE(4, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : consolidation job [%u], not finalizing after "
                    "skipping last block, still %u storage blocks waiting\n", static_cast<unsigned>(j->Id),
                    static_cast<unsigned>(j->dwCurrentNumberOfStorageBlocks));
    return 1;
  }
  // 3.5: a restore reads a run: the block and those after it that the walk
  // would hand out next, that lie next to it in the same data file and that
  // land on the following sectors of the volume; a consolidation moves
  // single blocks.
  const bool run = j->eType == JOB_TYPE_RESTORE;
  // The entry already read is the run's first block; RunLength adds only blocks that directly
  // follow it, so one file read and one volume write cover them.
  const DWORD blocks = run ? RunLength(j, h, e) : 1;
  DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
  BYTE* data =
      b ? static_cast<BYTE*>(MEM_S_GetChunk(run ? &DM_sRestoreRunsMemoryPool : &DM_sStorageBlocksMemoryPool)) : nullptr;
  // Catches a missing control record as well as a missing buffer. Nothing has been listed or
  // counted at this point, so there is no accounting to undo.
  if (!data) {
    DM_S_FreeStorageBlock(b);
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : Sorry, can't get a psStorageBlockControl in job "
                    "\n");
    return 0;
  }
  // The ID is stored beside the pointer so that a late reply can tell whether the job still exists
  // before it uses the record.
  b->psJob = j;
  b->dwJobID = j->Id;
  b->pbData = data;
  b->dwMegablock = a.dwCurrentMegablock;
  b->dwBlock = a.dwCurrentBlock;
  b->dwState = 1;
  b->dwKind = DM_BLOCK_KIND_DATA_MOVER;
  // The offset is kept in sectors, as the control data gives it; the read below multiplies it by
  // 512.
  b->qwOffset = e.dwOffset;
  if (run) {
    b->dwBlocks = blocks;
    // Sequence numbers follow the walk and are compared with dwRunsWritten when the read is done.
    // The second pass over the first block goes on with the same counters, so they must not be
    // reset in between.
    b->dwSequence = a.dwRunsRead++;
    // A run of 4 blocks at block 10 leaves the cursor at 13, and the next step of the walk looks
    // at block 14.
    a.dwCurrentBlock += blocks - 1;  // the walk goes on after the run
  }
  // The block must be listed and counted before the read starts, because each way it can complete
  // takes it off the list or lowers the count, including the failure reply sent below when the
  // read can't be queued.
  InsertTailList(&j->sDataMoverList, &b->sLink);
  ++j->dwCurrentNumberOfStorageBlocks;
  // 3.6: a read that can't be queued completes as a failed read.
  char path[64];
  // The file belongs to the job that stored the block, which may be an older one of the chain. Job
  // 17 and megablock 26 give JOB17\MBLK001a.DAT.
  snprintf(path, sizeof path, "JOB%u\\MBLK%04x.DAT", static_cast<unsigned>(e.dwJobId),
           static_cast<unsigned>(b->dwMegablock));
  if (FSI_S_ReadRepositoryBlock(b, path, QWORD{e.dwOffset} * 512, data, kSectorsPerBlock * blocks) != 1)
    FSI_S_ReplyReadRepositoryBlock(FSI_RESULT_OPEN_FAILED, b, 0);
  // 3.7.
  St(j->dwTotalNumberOfBlocksRead, j->dwTotalNumberOfBlocksRead + blocks);
  // This follows the updated total, so the next step sees this run as read and stops once the
  // total reaches the number of valid blocks.
  if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, nullptr, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlock : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_BLOCK "
                    "job \n");
    return 0;
  }
  return 1;
}

// Takes a finished read on to its write. A block's dwState goes from 1 (read requested) to 2 (read
// done), 3 (write started) and 4 (write done), and each handler accepts just the state before its
// own, so a repeated message is refused. A consolidation's block goes to the repository writer,
// and a restore's run waits for its turn.
int DM_RESTORE_JOB_ReadNextRepositoryBlockReply(DM_MESSAGE_def* psMessage) {
  const DM_BLOCK_REPLY_PAYLOAD_def r = Reply(psMessage);
  DM_STORAGE_BLOCK_CONTROL_def* b = r.psBlock;
  if (!b) return 0;
  // 1.
  if (b->dwKind == DM_BLOCK_KIND_PROTECTED_READ) return DM_COW_ReadProtectedBlockReply(psMessage);
  // 2.
  if (b->dwState != 1) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply : eState is not "
                    "DM_STORAGE_BLOCK_CONTROL_STATE_DATA_READ_REQUESTED\n");
    return 0;
  }
  b->dwState = 2;
  JOB_RECORD_def* j = b->psJob;
  // Tested with the ID kept in the block, because the job pointer may be stale. The block is not
  // unlinked in that case: its neighbours may include the list head inside the record that is
  // gone.
  if (!JOB_S_IsJobActive(b->dwJobID, j)) {
    // The job is gone: only the block goes back.
    GiveBack(b);
    return 1;
  }
  // 3.
  if (!Running(j)) {
    // Drops this block, then any runs that were waiting for it. Without the second step those
    // would stay counted and hold up the job's finish.
    Drop(j, b);
    return PostRunsInTurn(j);
  }
  // 4.
  if (r.dwResult != 0) {
    RangeEvent(j, b);
    JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_BLOCK_FAILED, j->Id);
    // Uses the same choice of map job as the read step, so the lookup finds the job whose file
    // really failed.
    const DWORD mapJob = j->psVolumeMap && j->psVolumeMap->dwBlockMapJobID ? j->psVolumeMap->dwBlockMapJobID : j->Id;
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, mapJob);
    FSI_MEGABLOCK_LUT_ENTRY_def e{};
    const bool lut =
        VCMLIB_S_GetBlockControlData(&h, QWORD{b->dwMegablock} * FSI_BLOCKS_IN_MEGABLOCK + b->dwBlock, &e) == 1;
    if (lut)
      EVENT_LOG_TRACE(18, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply: [%d] Failure in read from job [%d], MB: %d, "
                      "block %d, offset 0x%x\n", Id(j), static_cast<int>(e.dwJobId), static_cast<int>(b->dwMegablock),
                      static_cast<int>(b->dwBlock), static_cast<unsigned>(e.dwOffset));
    else
      EVENT_LOG_TRACE(18, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply: [%d] Can't get lut data!", Id(j));
    // Result 22 is EINVAL and asks for no repair, though the job is still aborted. For other
    // errors a repair needs the lookup to have worked, because that is what names the job holding
    // the block.
    if (r.dwResult == 22)
      EVENT_LOG_TRACE(18, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply: [%d] Got the insane EINVAL error while "
                      "reading block. pragmatic action: do not schedule repair job!\n", Id(j));
    else if (lut)
      AskRepair(j, e.dwJobId);
  }
  // 5.
  if (Consolidation(j)) {
    // The block is appended to the consolidation job's data file: a new
    // slot, counted among the megablock's written blocks so that the job
    // ends once every block it moves is written.
    b->qwOffset = FSI_APPEND_OFFSET;
    // Both fields must be set before the post, as the repository writer receives just the block.
    b->dwNewSlot = 1;
    if (Post(j, DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK, b)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadNextRepositoryBlockReply : Sorry, can't "
                    "DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK job \n");
    return 0;
  }
  // In the main pass the volume's first sector is written as zeros; its real content follows once
  // the other blocks are done. A restore that stops halfway therefore leaves no valid first sector
  // in front of incomplete data.
  if (b->dwMegablock == 0 && b->dwBlock == 0 && !j->sDataMoverA.flFirstBlockWritten) memset(b->pbData, 0, 512);
  // Being read is not enough to be written: the run is marked and PostRunsInTurn decides whether
  // it, and any later runs waiting behind it, may go.
  b->flWaitingForTurn = 1;
  return PostRunsInTurn(j);
}

// Starts the write of a run whose turn has come. Returning 1 after a started write leaves the
// block with the I/O until its reply; the other paths past the state check drop it here.
int DM_RESTORE_JOB_WriteBlock(DM_MESSAGE_def* psMessage) {
  DM_STORAGE_BLOCK_CONTROL_def* b = Reply(psMessage).psBlock;
  if (!b) return 0;
  // 1.
  if (b->dwState != 2) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_WriteBlock : eState is not DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED "
                    "\n");
    return 0;
  }
  b->dwState = 3;
  JOB_RECORD_def* j = psMessage->psJob;
  // 2.
  if (!Running(j)) return Drop(j, b);
  // 3.
  FSI_VOLUME_MAP_def* map = j->psVolumeMap;
  const QWORD s = FirstSector(b), end = map->qwEndSector;
  // Tested before the subtraction below, which would wrap for a run starting past the end.
  if (s >= end) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_WriteBlock : Sorry, no place left to write the volume \n");
    return WriteFailed(j, b);
  }
  const QWORD sectors = QWORD{kSectorsPerBlock} * Blocks(b);
  // Clips the last run to the volume. Three blocks at sector 960 cover 96 sectors; if the volume
  // ends at 1050, 90 are written.
  const DWORD count = static_cast<DWORD>(end - s < sectors ? end - s : sectors);
  // 4: a volume info the volume layer replaced is found again by signature.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FS_VOLUME_INFO_def* v = map->psVolumeInfo;
    // The signature is compared first, so a volume info that now describes another volume is not
    // written to.
    if (v && v->dwVolumeSignature == j->dwBaseJobID && FSI_S_WriteBlock(b, b->pbData, v, s, count, 1)) return 1;
    FS_VOLUME_INFO_def* again = GetPVolumeInfoBySignature(j->dwBaseJobID);
    // If the lookup finds nothing or the same record, a second attempt could not go differently.
    if (!again || again == v) break;
    j->psTargetVolumeInfo = again;
    // Job and map both take the new record, so later writes and the closing of the disks at the
    // finish use it as well.
    map->psVolumeInfo = again;
  }
  // 5.
  return WriteFailed(j, b);
}

// Accounts for a finished write, restarts the reads if they had stopped at the bound, and decides
// what follows the last block. The order of the steps matters: the restart test needs the count
// from before this block is taken off.
int DM_RESTORE_JOB_WriteBlockReply(DM_MESSAGE_def* psMessage) {
  const DM_BLOCK_REPLY_PAYLOAD_def r = Reply(psMessage);
  DM_STORAGE_BLOCK_CONTROL_def* b = r.psBlock;
  if (!b) return 0;
  // 1.
  if (b->qwOffset == DM_BLOCK_CONTINUOUS_MARK) return DM_RESTORE_JOB_ReadWriteNextContinuousBlockReply(psMessage);
  // 2.
  if (b->dwState != 3) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_WriteBlockReply : Sorry, eState is not "
                    "DM_STORAGE_BLOCK_CONTROL_STATE_DATA_WRITE_REQUESTED't MEM_S_FreeChunk in job \n");
    return 0;
  }
  b->dwState = 4;
  JOB_RECORD_def* j = b->psJob;
  if (!JOB_S_IsJobActive(b->dwJobID, j)) {
    // The job is gone: only the block goes back.
    GiveBack(b);
    return 1;
  }
  // 3.
  if (!Running(j)) return Drop(j, b);
  // 4.
  Unlink(b);
  // After a failed write the function goes on, because the block must still be taken off the count
  // and given back before the aborted job can finish.
  if (r.dwResult != 0) {
    RangeEvent(j, b);
    JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_WRITE_FAILED, j->Id);
  }
  FSI_VOLUME_MAP_def* map = j->psVolumeMap;
  // A read is posted below just when the count is still at the bound, since that is where the read
  // chain stops. Below the bound a read message is already on its way, and another would start a
  // second chain.
  const bool moreToRead = j->dwTotalNumberOfBlocksRead < map->dwNumberOfValidBlocks;
  // 5.
  if (j->dwCurrentNumberOfStorageBlocks >= j->dwMaximumOutstandingReads && moreToRead &&
      !DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, nullptr, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_WriteBlockReply : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_BLOCK job \n");
    GiveBack(b);
    return 0;
  }
  // 6.
  if (j->dwCurrentNumberOfStorageBlocks == 0) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_WriteBlockReply : Sorry, the number of blocks can't be zero \n");
    GiveBack(b);
    return 0;
  }
  // The read posted above is handled on this thread after the return, by which time the count has
  // made room for it.
  --j->dwCurrentNumberOfStorageBlocks;
  j->sMount.dwRestoredBlocks += Blocks(b);
  Progress(j, "DM_RESTORE_JOB_WriteBlockReply");
  GiveBack(b);
  if (!Running(j)) {
    // The failed write aborted the job: its finish follows the last block.
    DM_RESTORE_JOB_FinilizeIfNeeded(j);
    return 1;
  }
  // 7.
  if (j->dwCurrentNumberOfStorageBlocks || moreToRead) return 1;
  // 8: block 0 once more, whole, after every other block.
  if (!j->sDataMoverA.flFirstBlockWritten) {
    // Leaves exactly one block to read and restarts the walk, so the first block is read again by
    // itself. With 500 valid blocks the total is set to 499, and the run length comes out as 1.
    // The flag set below keeps its first sector from being zeroed this time.
    St(j->dwTotalNumberOfBlocksRead, map->dwNumberOfValidBlocks - 1);
    map->flIterationStarted = 0;
    j->sDataMoverA.flFirstBlockWritten = 1;
    return DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK, nullptr, 0);
  }
  // 9.
  return DM_S_PostMessage(j, HasRestoreTime(j) ? DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK
                                               : DM_EXECUTION_JOB_RESTORE_FINILIZE,
                          nullptr, 0);
}

// Replays continuous data one piece at a time: each call reads and writes one piece, and the
// write's reply posts the next call. With no second write in flight, later changes to a sector
// land after earlier ones. The cursor lives in the job between calls. Replay blocks are not on the
// in-flight list and are not counted there.
int DM_RESTORE_JOB_ReadWriteNextContinuousBlock(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  // 1.
  if (!JOB_S_IsJobActive(psMessage->dwJobID, j)) return 1;
  if (!Running(j)) {
    ReleaseReplayCursor(j);
    return 1;
  }
  DM_JOB_AREA_A_def& a = j->sDataMoverA;
  // 2.
  SCS_HEADER_CONTROL_def* headers = SCS_AllocateHeaderControl(j->Id);
  if (!headers) {
    ReleaseReplayCursor(j);
    return 0;
  }
  // A null cursor means that the replay has not read anything yet.
  if (!a.pvContReplayCursor)
    EVENT_LOG_TRACE(8, DM, "DM_RESTORE_JOB_ReadWriteNextContinuousBlock: Starting continuous restore on job [%d]\n",
                    Id(j));
  // 3.
  auto* data = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
  if (!data) {
    SCS_ReleaseHeaderControl(headers);
    ReleaseReplayCursor(j);
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_ReadWriteNextContinuousBlock : Sorry, Failed to allocate a chunk from pool "
                    "DM_RESTORE_JOB_ReadWriteNextContinuousBlock\n");
    return 0;
  }
  // The size goes in as the buffer's capacity and comes back as the number of bytes read.
  DWORD size = DM_STORAGE_BLOCK_SIZE, failed = 0;
  void* cursor = SCS_S_ReadSequentialDataFromRepositoryBySector(headers, a.pvContReplayCursor,
                                                                ReplayJob(j, a.dwContReplayPhase),
                                                                ReplayOffsetMs(j, a.dwContReplayPhase), data, &size,
                                                                &failed);
  // The reader took the cursor given: a null return has released it.
  a.pvContReplayCursor = cursor;
  // A null cursor without a failure means that the first replay job is exhausted. If there is a
  // second one, its first piece is read in this same call, with the size set back to the full
  // buffer, because no write reply would come to continue the replay.
  if (!cursor && !failed && a.dwContReplayPhase == 0 && ReplayJob(j, 1)) {
    a.dwContReplayPhase = 1;
    size = DM_STORAGE_BLOCK_SIZE;
    cursor = SCS_S_ReadSequentialDataFromRepositoryBySector(headers, nullptr, ReplayJob(j, 1), ReplayOffsetMs(j, 1),
                                                            data, &size, &failed);
    a.pvContReplayCursor = cursor;
  }
  bool finish = true;
  // The abort is followed by the common end below, where the finish turns the aborting job into a
  // failed one.
  if (failed) {
    // 4.
    JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_CONT_READ, j->Id);
  } else if (cursor && size && !IsListEmpty(&headers->sHeaders)) {
    // 5.
    auto* first = CONTAINING_RECORD(headers->sHeaders.Flink, SCS_READ_HEADER_def, sLink);
    j->sMount.qwContBytesRestored += size;
    DM_STORAGE_BLOCK_CONTROL_def* b = DM_S_AllocateStorageBlock();
    if (b) {
      b->psJob = j;
      b->dwJobID = j->Id;
      b->pbData = data;
      // The mark leads the write's reply back to the replay instead of the block accounting.
      b->qwOffset = DM_BLOCK_CONTINUOUS_MARK;
      EVENT_LOG_TRACE(8, DM, "DM_RESTORE_JOB_ReadWriteNextContinuousBlock: Writing %d logical sectors starting from "
                      "sector [%d] IO delta time is [%d] \n", static_cast<int>(size / 512),
                      static_cast<int>(first->qwLogicalSector), static_cast<int>(first->dwTimeDelta));
      // Once the write has started, the record and the buffer belong to it until the reply gives
      // them back, so this path returns without freeing them. If it can't start, the record is
      // freed here and the buffer at the common end.
      if (FSI_S_WriteBlock(b, data, j->psVolumeMap->psVolumeInfo, first->qwLogicalSector, size / 512, 1)) {
        SCS_ReleaseHeaderControl(headers);
        return 1;
      }
      DM_S_FreeStorageBlock(b);
    }
    JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_CONT_START, j->Id);
  }
  // 6, 7.
  SCS_ReleaseHeaderControl(headers);
  if (finish) {
    ReleaseReplayCursor(j);
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, data);
    EVENT_LOG_TRACE(8, DM, "DM_RESTORE_JOB_ReadWriteNextContinuousBlock: Finishing continuous restore on job [%d]\n",
                    Id(j));
    return DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_FINILIZE, nullptr, 0);
  }
  return 1;
}

int DM_RESTORE_JOB_ReadWriteNextContinuousBlockReply(DM_MESSAGE_def* psMessage) {
  const DM_BLOCK_REPLY_PAYLOAD_def r = Reply(psMessage);
  DM_STORAGE_BLOCK_CONTROL_def* b = r.psBlock;
  JOB_RECORD_def* j = b->psJob;
  // The ID and the job pointer are copied out first, because the block goes back before the job is
  // checked. That way it is returned even if the job has gone.
  const DWORD id = b->dwJobID;
  GiveBack(b);
  if (!JOB_S_IsJobActive(id, j)) return 1;
  // The next step is posted even after a failed write; it finds the job no longer running and
  // releases the cursor.
  if (r.dwResult != 0) JOB_S_AbortEx(j->Id, DM_RESTORE_EVENT_CONT_WRITE, j->Id);
  Progress(j, "DM_RESTORE_JOB_ReadWriteNextContinuousBlockReply");
  return DM_S_PostMessage(j, DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK, nullptr, 0);
}

// Turns the running state into the final one, saves it and starts the way out: through the agent's
// mount if asked for, otherwise directly to the common job finish. More than one finish message
// can be queued for a job, so a second call must do nothing.
int DM_RESTORE_JOB_Finilize(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage->psJob;
  // An abort during the replay finishes the job here.
  ReleaseReplayCursor(j);
  // 1.
  // Under the queues' lock, stored atomically: a map reply on a scan thread
  // may still be posting the job's first read and reads the state unlocked.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The old state is kept for the test after the lock: running becomes completed, suspended
  // becomes ended, aborting becomes failed.
  const DWORD state = j->eState;
  switch (state) {
    case JOB_STATE_RUNNING: St(j->eState, static_cast<DWORD>(JOB_STATE_COMPLETED)); break;
    case JOB_STATE_SUSPENDED: St(j->eState, static_cast<DWORD>(JOB_STATE_ENDED)); break;
    case JOB_STATE_ABORTING: St(j->eState, static_cast<DWORD>(JOB_STATE_FAILED)); break;
    default: break;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // A job that already has another state was finished by an earlier message, and posting its
  // remaining steps again would run them twice.
  if (state != JOB_STATE_RUNNING && state != JOB_STATE_SUSPENDED && state != JOB_STATE_ABORTING) {
    EVENT_LOG_TRACE(8, DM, "DM_RESTORE_JOB_Finilize: ReCall to DM_RESTORE_JOB_Finilize \n");
    return 1;
  }
  // 2.
  if (!JOB_S_UpdateConfigurationFile(j, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Finilize : Sorry, can't write to in-progress file \n");
    return 0;
  }
  // 3.
  const bool remount = j->sMount.flMountAfterRestore != 0;
  if (remount && !DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES, nullptr, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Finilize : Sorry, can't DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES job \n");
    return 0;
  }
  // 4.
  if (!OpenOrCloseOwnDisks(j->psTargetVolumeInfo, false))
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Finilize: Can't REP_WIN_UTILS_S_CloseDiskAfterRestore because VMDB volume is "
                    "NULL\n");
  // 5.
  if (!remount && !DM_S_PostMessage(j, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Finilize : Sorry, can't DM_EXECUTION_JOB_JOB_FINILIZE job \n");
    return 0;
  }
  return 1;
}

// The job finish that DM_RESTORE_JOB_Finilize left out for a remount is posted here, once the
// agent has answered.
int DM_RESTORE_JOB_Mount_Volume_Reply(DM_MESSAGE_def* psMessage) {
  if (DM_S_PostMessage(psMessage->psJob, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_RESTORE_JOB_Mount_Volume_Reply : Sorry, can't DM_EXECUTION_JOB_JOB_FINILIZE job \n");
  return 0;
}

// Called wherever a block leaves or a read finds the job stopped. It returns 1 without posting
// while blocks are in flight or the job is not aborting, so callers need not check first. A
// suspended job is not finished from here.
int DM_RESTORE_JOB_FinilizeIfNeeded(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  if (psJob->eState != JOB_STATE_ABORTING || psJob->dwCurrentNumberOfStorageBlocks) return 1;
  // Consolidations share the read path but finish as snapshots.
  const DWORD finish = Consolidation(psJob) ? DM_EXECUTION_JOB_SNAPSHOT_FINILIZE : DM_EXECUTION_JOB_RESTORE_FINILIZE;
  return DM_S_PostMessage(psJob, finish, nullptr, 0);
}
