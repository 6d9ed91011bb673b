// The stages that make a consolidation permanent and their rollbacks:
// stage 1 writes temporary control files pointing the base job and every
// later job at the consolidated copy, stage 2 switches them in under the
// chain's data-stage lock, the rename stage moves whole megablock files into
// the consolidation job and switches its own files, stage 3 lets the
// consolidation job take over the newest removed job's ID, folder and
// history record, stage 4 deletes the removed jobs and their dependants.
// A stage that fails, or that a restart interrupted, is rolled back, or,
// where that is no longer possible, the chain is marked for a repair job.
//
// C = the consolidation job, N = the new ID after the cleanup, B = the base
// job. Everything here runs on the cleanup thread, which alone touches the
// record's job lists; the record's other fields are read and changed under
// the cleanup lock.
#include "datamover/DmCleanup.h"
#include "datamover/DmCleanupFiles.h"

#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmBlockIter.h"
#include "datamover/FSI.h"
#include "foundation/EventLog.h"
#include "foundation/RepFSI.h"
#include "foundation/ServerFlags.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationSizes.h"
#include "jobs/JobShowUntil.h"
#include "jobs/QvdbAccess.h"
#include "manager/ChainMgr.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrJobs.h"
#include "repository/RepDb.h"
#include "repository/RepFsiStore.h"
#include "repository/VcmLib.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "service/WinUtilsSync.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The same value marks an empty look-up-table field and the end of a megablock walk, so the loops
// below run until the megablock number equals it.
constexpr DWORD kInvalid = FSI_LUT_INVALID;
// 720 seconds are 12 minutes, which is the figure the stage 1 trace prints after dividing by 60.
constexpr DWORD kDrQuietSeconds = 720;
// The counter is raised before it is compared, so ten misses are each followed by a retry and the
// eleventh gives up. With 5 seconds between tries that is about 50 seconds of gaps, plus the lock
// timeout of each try.
constexpr DWORD kStage1LockRetries = 10;
constexpr DWORD kStage1RetryGapSeconds = 5;
// Counted as in stage 1: thirty retries 20 seconds apart, about ten minutes, and the thirty-first
// refusal ends the attempt.
constexpr DWORD kStage2LockRetries = 30;
constexpr DWORD kStage2RetryGapSeconds = 20;
constexpr int kUnlockAttempts = 3;
// The switch's answer when it restarts the server (the state line says 9).
constexpr int kRestarting = -1;

// Only the length of the sleep can be changed through DM_CLEANUP_S_SetStageWaits. Whether stage 1
// sleeps at all is still decided with kDrQuietSeconds.
Relaxed<DWORD> g_drWaitMs{kDrQuietSeconds * 1000};
Relaxed<DWORD> g_jobQueueTryMs{1000};
Relaxed<int> g_failFolderRename{0};
Relaxed<int> g_failRemoveNewFolder{0};

// The placeholders have to match the CLOG_Add calls in number and order. The refused chain lock
// takes two strings, the chain and then the holder; the other messages take the chain alone.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DM_CLEANUP_CLOG_ROLLBACK_END, "QVS1513W The cleanup of %s is rolled back and ends"},
    {DM_CLEANUP_CLOG_ROLLBACK_RETRY, "QVS1514I The cleanup of %s is rolled back and runs again"},
    {DM_CLEANUP_CLOG_CHAIN_LOCK_REFUSED, "QVS7527E The cleanup of %s could not lock the chain, held by %s; it is rolled back"},
    {DM_CLEANUP_CLOG_RESTART_OPEN_FILES, "QVS7528W The server restarts to release files held open by the cleanup of %s"},
    {DM_CLEANUP_CLOG_CHAIN_STAYS_LOCKED, "QVS7530E The chain %s stays locked after the cleanup"},
};

void RegisterMessages() {
  // The initialiser of a function-local static runs once, even with several threads, so a stage
  // can call this on each entry and the table is registered a single time.
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
}

DM_CLEANUP_GENERAL_INFO_def& G() { return DM_CLEANUP_GeneralInfo; }
M_SEMAPHORE_HANDLE_def* Lock() { return DM_CLEANUP_ProtectionSemaphore(); }
// Valid only for a link that sits inside a record. The list head is a bare LIST_ENTRY, so walks
// must compare with the head before converting.
JOB_BROWSE_INFO_def* Record(LIST_ENTRY* e) { return CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink); }
void* Db() { return QVDB_ACCESS_pvHistoryDB; }

// The record's fields a stage works with, read under the cleanup lock.
struct Ids {
  // A snapshot, not a view: changing the record afterwards does not change it. RollbackStage2
  // depends on this when it looks at the state it was entered with after moving the record on.
  DWORD policy, volume, C, N, B, state, deleteOnly, retry, recovered;
};
Ids Read() {
  M_SemaphoreTake(Lock());
  // The values are matched to the fields of Ids by position alone. Since the fields share one
  // type, swapping two of them here or in the struct would still compile and would mix up job IDs.
  Ids i{G().dwActionItemID, G().dwVolumeSignature, G().dwConsolidationJobID, G().dwNewIDAfterCleanup,
        G().dwBaseJob,      G().eCleanupState,      G().flDeleteOnlyCleanup,  G().flRollbackAndRetry,
        G().flRecoveredAfterReset};
  M_SemaphoreGive(Lock());
  return i;
}

std::string Chain(const Ids& i) {
  char text[CHAIN_MGR_DESCRIPTION_SIZE] = "";
  CHAIN_MGR_S_GetChainDescription(i.policy, i.volume, text);
  return text;
}

// In a chain-list record dwState carries the erase mark, so the job's own state is looked up in
// dwNotRead. NowFailed differs because it reads a record fresh from the history, where dwState is
// the state itself.
bool IsFailed(const JOB_BROWSE_INFO_def* r) { return r->dwNotRead == static_cast<DWORD>(JOB_STATE_FAILED); }

// A chain-list record the cleanup keeps: not removed, not C, not failed.
bool IsRetained(const JOB_BROWSE_INFO_def* r, DWORD C) {
  return r->dwState != JOB_CHAIN_MARK_ERASE && r->dwJobID != C && !IsFailed(r);
}

// Calls fn(job) for every retained job of the chain, in the chain's order,
// while fn answers true; false when fn stopped the walk.
template <typename Fn>
bool ForEachRetained(DWORD C, Fn fn) {
  // The null test covers a list head that was zeroed and never linked. The next link is read after
  // fn returns, so fn must not unlink or free the record it was called for.
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    if (IsRetained(r, C) && !fn(r->dwJobID)) return false;
  }
  return true;
}

// The trailing backslash is part of the name: job 12 gives JOB12\.
std::string Folder(DWORD job) { return "JOB" + std::to_string(job) + "\\"; }

// Whether a job is now in the failed state in the history.
bool NowFailed(DWORD job) {
  JOB_BROWSE_INFO_def b;
  // A record that cannot be read counts as not failed. RewriteMegablock then reports its own read
  // error as a real failure instead of skipping the job.
  memset(&b, 0, sizeof b);
  b.dwState = 1;
  return JOB_S_GetJOBBrowseInfoFromFileByID(job, JOB_BROWSE_INFO_FROM_HISTORY, &b, 1, 1) == 1 &&
         b.dwState == static_cast<DWORD>(JOB_STATE_FAILED);
}

// Both halves have to be set; an entry with a job but no offset, or the reverse, names no data.
bool Valid(const FSI_MEGABLOCK_LUT_ENTRY_def& e) { return e.dwJobId != kInvalid && e.dwOffset != kInvalid; }

// A megablock's entries from the look-up-table pool.
struct Lut {
  // The chunk may be null, so users test p before the first read. The destructor gives it back on
  // whichever return is taken, and for that reason a Lut must not be copied: two destructors would
  // free the same chunk.
  FSI_MEGABLOCK_LUT_ENTRY_def* p = static_cast<FSI_MEGABLOCK_LUT_ENTRY_def*>(MEM_S_GetChunk(&FSI_sMegaBlocksLUTMemoryPool));
  ~Lut() {
    if (p) MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, p);
  }
};

// Releases the chain's data-stage lock; 1 when released.
int UnlockDataStage(const Ids& i, const char* pszCaller) {
  // One attempt only, used by the rollbacks. Stage 3 calls the manager itself because it repeats
  // the unlock.
  if (MGR_S_UnlockChainForOperation(i.policy, i.volume, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE)) return 1;
  EVENT_LOG_TRACE(14, DM, "%s: MGR_S_UnlockChainForOperation failed for action item %d, vol sig 0x%x\n", pszCaller,
                  static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
  return 0;
}

// Drops a job's block map from the cache; with flSave its changes are written.
int DropMap(DWORD job, int flSave, int flTemporary) {
  // Temporary and ordinary control files have separate handles, so dropping one map leaves the
  // other alone. The callers here pass 0 for flSave because the files are about to be replaced or
  // deleted, and cached changes must not be written over them.
  VolumeControlHandle_def h;
  if (flTemporary)
    VCMLIB_INIT_S_InitializeTemporaryVolumeControlHandle(&h, job);
  else
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, job);
  return VCMLIB_S_RemoveVolumeControlData(&h, flSave, 0);
}

void Commit() {
  // A failed commit is traced and the caller goes on, so no stage is failed by it.
  if (!QVDB_ACCESS_S_Commit(Db(), 1)) EVENT_LOG_TRACE(14, DM, "DM_CLEANUP: QVDB_ACCESS_S_Commit failed\n");
}

// Writes "CLEANUP PROCESS: <what> on action item [..], volume 0x.." for a
// stage's start or end.
void TraceProcess(const char* pszWhat, const Ids& i) {
  EVENT_LOG_TRACE(4, DM, "CLEANUP PROCESS: %s on action item [%d], volume 0x%x\n", pszWhat,
                  static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
}

// Takes the cleanup lock when the record is in the expected state and
// returns true with the lock still held; otherwise gives it back, traces
// (with the state found when flShowState) and returns false.
bool HoldInState(const char* pszCaller, DWORD dwExpected, bool flShowState = false) {
  M_SemaphoreTake(Lock());
  // The state is copied while the lock is held, so the trace written after the release shows the
  // value that was actually compared.
  const DWORD s = G().eCleanupState;
  if (s == dwExpected) return true;
  M_SemaphoreGive(Lock());
  if (flShowState)
    EVENT_LOG_TRACE(14, DM, "%s: Wrong state for this operation. Got state %d\n", pszCaller, static_cast<int>(s));
  else
    EVENT_LOG_TRACE(14, DM, "%s: Wrong state for this operation\n", pszCaller);
  return false;
}

// A stage's entry: from the expected state to its in-progress state, and
// the start trace; false (traced) when the record is in another state.
bool EnterStage(const char* pszCaller, DWORD dwExpected, DWORD dwInProgress, const char* pszStarting, const Ids& i,
                bool flShowState = false) {
  // Check and change happen in one hold of the lock, so nothing can alter the state between them.
  // DM_CLEANUP_ChangeState is the form used with the lock held, DM_CLEANUP_S_ChangeState the one
  // used without it.
  if (!HoldInState(pszCaller, dwExpected, flShowState)) return false;
  DM_CLEANUP_ChangeState(dwInProgress);
  M_SemaphoreGive(Lock());
  TraceProcess(pszStarting, i);
  return true;
}

// After a rolled-back stage that runs again: the chain lists go and the
// cleanup starts over from the consolidation's end (flClearRetry also drops
// the retry mark under the same lock).
void StartOver(bool flClearRetry) {
  // The old lists go before the state is set back, as stage 1 fills them again from the base job.
  DM_CLEANUP_FreeJobLists();
  M_SemaphoreTake(Lock());
  // Both counters restart, so the new run gets its full ten and thirty lock retries instead of
  // what the last run left over.
  G().dwStage1LockRetries = G().dwStage2LockRetries = 0;
  DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED);
  if (flClearRetry) G().flRollbackAndRetry = 0;
  M_SemaphoreGive(Lock());
  DM_CLEANUP_S_Proceed();
}

// A rollback's end: the retry mark goes and the end is traced.
void EndRollback(const char* pszEnding, const Ids& i) {
  // Runs after the last use of the retry mark. The rollbacks themselves decide by their snapshot,
  // so clearing the mark here cannot change a path already chosen.
  M_SemaphoreTake(Lock());
  G().flRollbackAndRetry = 0;
  M_SemaphoreGive(Lock());
  TraceProcess(pszEnding, i);
}

// Rewrites one megablock of job J against C's map; 1, 0 on a failure, 2 when
// J turned out to be failed (its rewrite ends).
int RewriteMegablock(const VolumeControlHandle_def* tc, const VolumeControlHandle_def* tj, DWORD J, DWORD mb,
                     const Ids& i, FSI_MEGABLOCK_LUT_ENTRY_def* ec, FSI_MEGABLOCK_LUT_ENTRY_def* ej) {
  // The megablock number is widened before the multiplication, so a large number cannot overflow
  // 32 bits.
  const QWORD first = QWORD{mb} * FSI_BLOCKS_IN_MEGABLOCK;
  if (!VCMLIB_S_GetBlocksControlData(tc, first, FSI_BLOCKS_IN_MEGABLOCK, ec)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_GetBlocksControlData "
                    "failed for consolidation job [%d], MB=%d\n", static_cast<int>(i.C), static_cast<int>(mb));
    return 0;
  }
  if (!VCMLIB_S_GetBlocksControlData(tj, first, FSI_BLOCKS_IN_MEGABLOCK, ej)) {
    // The chain list was filled when stage 1 began, and the job may have failed since. The history
    // is asked again here, so a job that has died is skipped instead of failing the whole cleanup.
    if (NowFailed(J)) {
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation(consolidation): Job [%d] was "
                      "aborted, we skip to next job in FromList list\n", static_cast<int>(J));
      return 2;
    }
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_GetBlocksControlData "
                    "failed for job [%d], MB=%d\n", static_cast<int>(J), static_cast<int>(mb));
    return 0;
  }
  // The first valid entry speaks for the whole megablock. Its rename mark is replaced in the
  // temporary map only; the rename stage looks for the mark through C's ordinary handle and still
  // finds it there.
  bool movedWhole = false;
  for (DWORD n = 0; n < FSI_BLOCKS_IN_MEGABLOCK; ++n) {
    if (!Valid(ec[n])) continue;
    if (ec[n].bState == DM_BLOCK_STATE_CLEANUP_RENAME) {
      movedWhole = true;
      ec[n].bState = 0xFF;
    }
    break;
  }
  // For the base job the flag starts true, so a visited megablock is written to its temporary map
  // even when no entry changes. For another job it is written only after a change.
  bool changedC = false, changedJ = J == i.B;
  for (DWORD n = 0; n < FSI_BLOCKS_IN_MEGABLOCK; ++n) {
    FSI_MEGABLOCK_LUT_ENTRY_def& c = ec[n];
    FSI_MEGABLOCK_LUT_ENTRY_def& j = ej[n];
    // C's entry names the data C holds: a megablock moved whole lies in
    // the removed job's data file, which the rename stage moves into C.
    const DWORD holder = movedWhole && c.dwJobId != kInvalid ? i.C : static_cast<DWORD>(c.dwJobId);
    // Only entries naming a job up to N are redirected. With N at 14, an entry naming job 15 is
    // newer data that the consolidation did not take in, so it stays. The signed comparison also
    // drops job zero and numbers with the top bit set.
    if (static_cast<INT>(j.dwJobId) <= 0 || j.dwJobId > i.N) continue;
    if (j.dwJobId == holder && j.dwOffset == c.dwOffset) continue;
    // A block C does not hold is left as it is: copying an empty entry
    // would lose the block.
    if (!Valid(c)) continue;
    // The entry in C is renamed the first time a job needs it. When a later job meets the same
    // block, C's entry already names N, so the holder is N and the entry is simply copied without
    // changing C again.
    if (holder == i.C) {
      c.dwJobId = i.N;
      changedC = true;
    }
    j.dwJobId = c.dwJobId;
    j.dwOffset = c.dwOffset;
    changedJ = true;
  }
  // C's entries are written before those of J. If this write fails, J's megablock has not been
  // touched yet.
  if (changedC && !VCMLIB_S_SetBlocksControlData(tc, first, FSI_BLOCKS_IN_MEGABLOCK, ec)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_SetBlocksControlData "
                    "failed for consolidation job [%d], MB=%d\n", static_cast<int>(i.C), static_cast<int>(mb));
    return 0;
  }
  if (changedJ && !VCMLIB_S_SetBlocksControlData(tj, first, FSI_BLOCKS_IN_MEGABLOCK, ej)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_SetBlocksControlData "
                    "failed for job [%d], MB=%d\n", static_cast<int>(J), static_cast<int>(mb));
    return 0;
  }
  return 1;
}

}  // namespace

void DM_CLEANUP_S_SetStageWaits(DWORD dwDrWaitMs, DWORD dwJobQueueTryMs) {
  // Both values are in milliseconds: the sleep after a recent DR, and how long stage 1 waits for
  // the job queue lock on each try.
  g_drWaitMs = dwDrWaitMs;
  g_jobQueueTryMs = dwJobQueueTryMs;
}

void DM_CLEANUP_S_InjectStage3Failure(int flFailFolderRename, int flFailRemoveNewFolder) {
  // The first switch makes both tries at renaming C's folder count as failed without calling the
  // rename. The second makes N's folder count as still present after its removal. They stay set
  // until this is called again with zeros.
  g_failFolderRename = flFailFolderRename;
  g_failRemoveNewFolder = flFailRemoveNewFolder;
}

// Pairs a message with its stage or rollback. Other types, such as the one that finishes the
// cleanup on a chain, give a null pointer, so the caller must test the result before calling it. A
// new stage needs a line here to be run through this table.
DM_CLEANUP_STAGE_HANDLER_def DM_CLEANUP_StageOfMessage(DWORD dwType) {
  switch (dwType) {
    case DM_CLEANUP_MSG_TYPE_STAGE_1: return DM_CLEANUP_CleanupStage1;
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_1: return DM_CLEANUP_RollbackStage1;
    case DM_CLEANUP_MSG_TYPE_STAGE_2: return DM_CLEANUP_CleanupStage2;
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2: return DM_CLEANUP_RollbackStage2;
    case DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME: return DM_CLEANUP_CleanupStage2_5_Rename;
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME: return DM_CLEANUP_RollbackStage2_5_Rename;
    case DM_CLEANUP_MSG_TYPE_STAGE_3: return DM_CLEANUP_CleanupStage3;
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_3: return DM_CLEANUP_RollbackStage3;
    case DM_CLEANUP_MSG_TYPE_STAGE_4: return DM_CLEANUP_CleanupStage4;
    default: return nullptr;
  }
}

// ---- stage 1

int DM_CLEANUP_CleanupStage1(void) {
  RegisterMessages();
  // The snapshot is taken before a sleep that can last twelve minutes, so its state may be stale
  // by the time the stage starts. The state is therefore compared again under the lock below, and
  // only the IDs are used from here.
  Ids i = Read();
  // 1.
  const DWORD last = DRMGR_S_GetChainLastEndTime(i.policy, i.volume);
  // Zero means there is no end time to wait for. Otherwise the full wait is slept, not the
  // remainder: with an end at 1000 and the clock at 1300, 1300 is below 1720 and the thread sleeps
  // 720 seconds, not 420. The condition is not tested again afterwards.
  if (last && INI_S_GetTimeInSecs() < last + kDrQuietSeconds) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CleanupStage1: DR on Chain 0x%x 0x%x has ended less than %d minutes , "
                    "waiting...\n", static_cast<unsigned>(i.policy), static_cast<unsigned>(i.volume),
                    static_cast<int>(kDrQuietSeconds / 60));
    INI_S_Sleep(g_drWaitMs.load());
  }
  // 2.
  if (!HoldInState("DM_CLEANUP_CleanupStage1", DM_CLEANUP_STATE_CONSOLIDATION_FINISHED)) return 0;
  // 3.
  if (!M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, g_jobQueueTryMs.load())) {
    // The cleanup lock is held here, and the job queue lock is only tried with a timeout. A thread
    // that holds the queues and wants the cleanup lock therefore cannot block this one for good.
    const DWORD retries = ++G().dwStage1LockRetries;
    if (retries <= kStage1LockRetries) {
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_CleanupStage1: Couldn't lock MGR_hJobQueuesProtectionSemaphore. Will try again "
                      "later (retry number %d)\n", static_cast<int>(retries));
      // The state is left at consolidation finished, which is what the delayed stage 1 message
      // will look for when it arrives.
      M_SemaphoreGive(Lock());
      DM_CLEANUP_PostMessageDelayed(DM_CLEANUP_MSG_TYPE_STAGE_1, nullptr, kStage1RetryGapSeconds);
      return 0;
    }
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage1: Couldn't lock MGR_hJobQueuesProtectionSemaphore. Will abort "
                    "cleanup after %d retries\n", static_cast<int>(kStage1LockRetries));
    // A failure is handed on through the state: it is set under the lock, the lock is given back,
    // and DM_CLEANUP_S_Proceed is called last. The other stages follow the same order.
    DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_STAGE_1_FAILED);
    M_SemaphoreGive(Lock());
    DM_CLEANUP_S_Proceed();
    return 0;
  }
  // 4.
  if (JOB_S_IsRestoreOrSnapshotInProgressBySignature(i.volume, 0)) {
    // Nothing has been changed yet and no message is posted. The state still says consolidation
    // finished, so a later stage 1 message can enter normally.
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    M_SemaphoreGive(Lock());
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CleanupStage1: Cleanup cannot proceed right now to stage 1, since jobs are running "
                    "on it's volume: 0x%x\n", static_cast<unsigned>(i.volume));
    return 1;
  }
  // 5.
  DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_STAGE_1_IN_PROGRESS);
  // The state changes while the job queues are still locked, so whoever takes that lock next
  // already finds stage 1 in progress.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  M_SemaphoreGive(Lock());
  TraceProcess("Starting Cleanup Stage 1", i);
  // 6.
  DM_CLEANUP_FreeJobLists();
  int result = 0;
  // The lists are built anew from the base job on each run, so a run after a rollback works with
  // the chain as it is now, not as the first run saw it.
  if (!JOB_S_PopulateChainLists(i.B, &G().sChainJobsList, &G().sAdditionalJobsList, &result)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage1: JOB_S_PopulateChainLists failed for base job [%d]\n",
                    static_cast<int>(i.B));
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_1_FAILED);
    DM_CLEANUP_S_Proceed();
    return 1;
  }
  // 7.-8.
  if (!i.deleteOnly) {
    DM_CLEANUP_CrossDeadJobListWithHistory();
  } else {
    // A cleanup that only deletes has no consolidated copy, so there are no control files to
    // write, switch or rename. The catalog links are cut here because stage 2, which otherwise
    // does it, is passed over, and the state jumps to the one stage 4 starts from.
    DM_CLEANUP_RemoveCatalogLinks();
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_3_FINISHED);
    DM_CLEANUP_S_Proceed();
    return 1;
  }
  // 9.
  if (DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation()) {
    // The history is committed before the state says that stage 1 is finished.
    Commit();
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_1_FINISHED);
  } else {
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_1_FAILED);
  }
  DM_CLEANUP_S_Proceed();
  return 1;
}

// Walks the chain and rewrites the temporary map of the base job and the later jobs against C.
// Jobs below B, C itself and failed jobs are passed over; the erase mark is not looked at. C's
// temporary map stays open throughout, because each rewrite reads it and may change it. On 0 the
// caller marks stage 1 as failed, and temporary files already written are left for the rollback.
int DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation(void) {
  const Ids i = Read();
  Lut ec, ej;
  if (!ec.p || !ej.p) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: Could not get chunk for Megablock "
                    "LUT (Mempool:FSI_sMegaBlocksLUTMemoryPool).\n");
    return 0;
  }
  VolumeControlHandle_def tc;
  VCMLIB_INIT_S_InitializeTemporaryVolumeControlHandle(&tc, i.C);
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    const DWORD J = r->dwJobID;
    if (J < i.B || J == i.C || IsFailed(r)) continue;
    VolumeControlHandle_def tj;
    VCMLIB_INIT_S_InitializeTemporaryVolumeControlHandle(&tj, J);
    // Starting at the end marker makes a job without megablocks skip the loop. The base job is
    // walked over all its valid megablocks, a later job only over those it modified itself, since
    // only these are its own entries to redirect.
    DWORD mb = kInvalid;
    int ok = J == i.B ? VCMLIB_S_GetFirstValidMegablockInVolume(&tj, &mb)
                      : VCMLIB_S_GetFirstMegablockModifiedInJob(&tj, J, &mb);
    while (ok && mb != kInvalid) {
      const int done = RewriteMegablock(&tc, &tj, J, mb, i, ec.p, ej.p);
      if (done == 0) return 0;
      // The walk of a job that failed meanwhile stops here with ok still set, so no repair is
      // scheduled for it, and the code below closes its map before the next job is taken.
      if (done == 2) break;
      ok = J == i.B ? VCMLIB_S_GetNextValidMegablockInVolume(&tj, mb, &mb)
                    : VCMLIB_S_GetNextMegablockModifiedInJob(&tj, J, mb, &mb);
    }
    if (!ok) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: megablock iteration failed for "
                      "job [%d]\n", static_cast<int>(J));
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: job [%d] going to be repaired\n",
                      static_cast<int>(J));
      // Being unable to walk a job's own map is treated as damage to the chain, so a repair job is
      // requested in addition to failing the stage.
      DM_CLEANUP_S_ScheduleRepairJob();
      return 0;
    }
    // 3.
    if (!VCMLIB_S_RemoveVolumeControlData(&tj, 1, 0))
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_FlushVolumeControlData "
                      "failed for job\n");
    // The rewritten map was saved and dropped just above, so the bitmap update starts from what is
    // on disk. The map is dropped once more afterwards to write what the update changed.
    if (J != i.B) {
      if (!VCMLIB_S_UpdateVolumeBitmap(&tj, i.B, i.B)) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_UpdateVolumeBitmap "
                        "failed for job [%d], base job: [%d]\n", static_cast<int>(J), static_cast<int>(i.B));
        return 0;
      }
      VCMLIB_S_RemoveVolumeControlData(&tj, 1, 0);
    }
  }
  // 2.
  if (!VCMLIB_S_RemoveVolumeControlData(&tc, 1, 0))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_RemoveVolumeControlData "
                    "failed for consolidation job [%d]\n", static_cast<int>(i.C));
  // C comes last, after the final rewrite has changed its entries. Its bitmap is moved from C's ID
  // to N, matching the entries that now name N, because N is the ID these files will be used
  // under.
  if (!VCMLIB_S_UpdateVolumeBitmap(&tc, i.C, i.N)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CreateTemporaryControlFilesAfterConsolidation: VCMLIB_S_UpdateVolumeBitmap failed "
                    "for consolidation job [%d], new id: [%d]\n", static_cast<int>(i.C), static_cast<int>(i.N));
    return 0;
  }
  VCMLIB_S_RemoveVolumeControlData(&tc, 1, 0);
  return 1;
}

// ---- stage 2

int DM_CLEANUP_CleanupStage2(void) {
  RegisterMessages();
  // The cleanup lock is held from the state check until the chain lock is granted or refused, so
  // the retry counter and the state change belong to one decision.
  const Ids i = Read();
  if (!HoldInState("DM_CLEANUP_CleanupStage2", DM_CLEANUP_STATE_STAGE_1_FINISHED)) return 0;
  char holder[WIN_UTILS_SYNC_HOLDER_SIZE] = "";
  DWORD approval = MGR_CHAIN_LOCK_REFUSED;
  // The lock counts only when the call succeeds and the approval is no longer refused. The
  // approval starts as refused, so an answer that was never filled in cannot pass for a grant.
  const bool locked = MGR_S_LockChainForOperation(i.policy, i.volume, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE, &approval,
                                                  holder) &&
                      approval != MGR_CHAIN_LOCK_REFUSED;
  if (locked) {
    // The chain's data-stage lock is kept beyond this function. It spans the switch, the renames
    // and stage 3, which releases it at its end; after a failure the rollback has to do so.
    DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS);
    M_SemaphoreGive(Lock());
    TraceProcess("Starting Cleanup Stage 2", i);
    // A failure here is only traced. The switch below does not depend on the catalog links, so it
    // goes ahead.
    if (!DM_CLEANUP_RemoveCatalogLinks())
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2: DM_CLEANUP_RemoveCatalogLinks failed. CIFS may work wrong for "
                      "action item [%d], volume 0x%x\n", static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
    const int switched = DM_CLEANUP_SwitchControlFiles();
    DM_CLEANUP_S_ChangeState(switched ? DM_CLEANUP_STATE_STAGE_2_FINISHED : DM_CLEANUP_STATE_STAGE_2_FAILED);
    DM_CLEANUP_S_Proceed();
    return 1;
  }
  const DWORD retries = ++G().dwStage2LockRetries;
  if (retries <= kStage2LockRetries) {
    M_SemaphoreGive(Lock());
    EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_CleanupStage2: Couldn't lock Chain against BriskoMount. Action Item [%d], volume "
                    "0x%x (retry number %d). Will try again\n", static_cast<int>(i.policy),
                    static_cast<unsigned>(i.volume), static_cast<int>(retries));
    if (!DM_CLEANUP_PostMessageDelayed(DM_CLEANUP_MSG_TYPE_STAGE_2, nullptr, kStage2RetryGapSeconds)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2: DM_CLEANUP_PostMessageDelayed failed to state "
                      "DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS\n");
      return 0;
    }
    return 1;
  }
  EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2: Couldn't lock Chain against BriskoMount. Action Item [%d], volume "
                  "0x%x. Will abort cleanup after %d retries\n", static_cast<int>(i.policy),
                  static_cast<unsigned>(i.volume), static_cast<int>(kStage2LockRetries));
  // Stage 1 is marked as failed, not stage 2. So far only temporary files exist and the chain lock
  // was never obtained, whereas the rollback of stage 2 would undo a switch and release that lock.
  DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_STAGE_1_FAILED);
  CLOG_Add(DM_CLEANUP_CLOG_CHAIN_LOCK_REFUSED, Chain(i).c_str(), holder[0] ? holder : "another operation");
  M_SemaphoreGive(Lock());
  DM_CLEANUP_S_Proceed();
  return 0;
}

// Each retained job's cached map is dropped unsaved before its files are exchanged, so that an old
// map is neither read nor written afterwards. The first failure stops the walk and leaves earlier
// jobs switched; RollbackStage2 therefore visits all retained jobs, switched or not. C is not
// handled here but at the end of the rename stage.
int DM_CLEANUP_SwitchControlFiles(void) {
  const Ids i = Read();
  const bool switched = ForEachRetained(i.C, [](DWORD job) {
    if (!DropMap(job, 0, 0)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchControlFiles: VCMLIB_S_RemoveVolumeControlData failed for job [%d]\n",
                      static_cast<int>(job));
      return false;
    }
    return DM_CLEANUP_SwitchControlFilesJob(job) != 0;
  });
  return switched ? 1 : 0;
}

// ---- the rename stage

int DM_CLEANUP_CleanupStage2_5_Rename(void) {
  // Failures after the entry are reported through the return value 0 alone; the stage does not set
  // a failed state itself.
  const Ids i = Read();
  if (!EnterStage("DM_CLEANUP_CleanupStage2_5_Rename", DM_CLEANUP_STATE_STAGE_2_FINISHED,
                  DM_CLEANUP_STATE_STAGE_2_5_RENAME_IN_PROGRESS, "Starting Cleanup Stage 2_5 (rename)", i, true))
    return 0;
  // 2. C's switch only starts after every move: once a file of C is kept
  // under an old name, the moves are done and only the switch is finished
  // (putting C's old files back would delete its new tables).
  // 3.
  Lut lut;
  if (!lut.p) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2_5_Rename: Could not get chunk for Megablock LUT "
                    "(Mempool:FSI_sMegaBlocksLUTMemoryPool).\n");
    return 0;
  }
  VolumeControlHandle_def hc;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&hc, i.C);
  QWORD renamed = 0;
  // Gives up the cached map without saving and supplies the return value, so that an error inside
  // the walk can be left with a single return statement.
  auto fail = [&](const char* what, DWORD mb) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2_5_Rename: %s failed for consolidation job [%d], MB=%d\n", what,
                    static_cast<int>(i.C), static_cast<int>(mb));
    VCMLIB_S_RemoveVolumeControlData(&hc, 0, 0);
    return 0;
  };
  // After a restart before C's switch began, the whole walk is repeated, so a megablock may be
  // asked for that was already moved. When the switch had begun, the walk is skipped and the
  // closing trace reports 0 renamed blocks.
  const bool movesDone = i.recovered && DM_CLEANUP_SwitchOfJobStarted(i.C);
  if (movesDone) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CleanupStage2_5_Rename: the switch of consolidation job [%d] had started, "
                    "finishing it\n", static_cast<int>(i.C));
  } else {
    DWORD mb = kInvalid;
    if (!VCMLIB_S_GetFirstValidMegablockInVolume(&hc, &mb)) return fail("VCMLIB_S_GetFirstValidMegablockInVolume", mb);
    while (mb != kInvalid) {
      if (!VCMLIB_S_GetBlocksControlData(&hc, QWORD{mb} * FSI_BLOCKS_IN_MEGABLOCK, FSI_BLOCKS_IN_MEGABLOCK, lut.p))
        return fail("VCMLIB_S_GetBlocksControlData", mb);
      // As in stage 1, the first valid entry decides for the megablock: its mark says whether the
      // file has to move, and its job ID says from where. C's ordinary map still names the removed
      // job at this point.
      const FSI_MEGABLOCK_LUT_ENTRY_def* first = nullptr;
      for (DWORD n = 0; n < FSI_BLOCKS_IN_MEGABLOCK && !first; ++n)
        if (Valid(lut.p[n])) first = &lut.p[n];
      if (!first) {
        EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_CleanupStage2_5_Rename: Can't find a valid block for job [%d], MB=%d, Assuming "
                        "it's a megablock with 0 valid blocks\n", static_cast<int>(i.C), static_cast<int>(mb));
      } else if (first->bState == DM_BLOCK_STATE_CLEANUP_RENAME) {
        DWORD count = 0;
        if (!VCMLIB_S_GetNumberOfValidBlocks(&hc, mb, &count)) return fail("VCMLIB_S_GetNumberOfValidBlocks", mb);
        // The count is only for the closing trace; it has no part in the move.
        renamed += count;
        // The order is source, target, megablock. With an entry naming job 12 and C being 20, the
        // file moves from 12 to 20; the rollback calls the same function with the two jobs
        // exchanged.
        if (!DM_CLEANUP_PerformRenameOnMegablock(first->dwJobId, i.C, mb))
          return fail("DM_CLEANUP_PerformRenameOnMegablock", mb);
      }
      if (!VCMLIB_S_GetNextValidMegablockInVolume(&hc, mb, &mb)) return fail("VCMLIB_S_GetNextValidMegablockInVolume", mb);
    }
  }
  // 4.
  if (!VCMLIB_S_RemoveVolumeControlData(&hc, 0, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2_5_Rename: VCMLIB_S_RemoveVolumeControlData failed with needed "
                    "changes on consolidation job [%d], Aborting\n", static_cast<int>(i.C));
    return 0;
  }
  if (!JOB_S_WriteJobLocationSizeListToHistory(i.C, nullptr)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2_5_Rename: JOB_S_WriteJobLocationSizeListToHistory failed on job "
                    "[%d]\n", static_cast<int>(i.C));
    return 0;
  }
  // C's own tables are exchanged last, after the moves and with its map out of the cache. They
  // take the place of the map that the walk above needs to find the files, so this cannot be done
  // earlier.
  if (!DM_CLEANUP_SwitchControlFilesOfConsolidationJob(i.C)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage2_5_Rename: failed to DM_CLEANUP_SwitchControlFilesJob job [%d] "
                    "(Consolidation)\n", static_cast<int>(i.C));
    return 0;
  }
  // 5.
  DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_2_5_RENAME_FINISHED);
  DM_CLEANUP_S_Proceed();
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CleanupStage2_5_Rename: Rename Finished for Consolidation job [%d]: Over all %d 16k "
                  "blocks were renamed instead of copied!\n", static_cast<int>(i.C), static_cast<int>(renamed));
  return 1;
}

// ---- stage 3

int DM_CLEANUP_CleanupStage3(void) {
  RegisterMessages();
  const Ids i = Read();
  // 1.
  if (!EnterStage("DM_CLEANUP_CleanupStage3", DM_CLEANUP_STATE_STAGE_2_5_RENAME_FINISHED, DM_CLEANUP_STATE_STAGE_3_IN_PROGRESS,
                  "Starting Cleanup Stage 3", i))
    return 0;
  // 2.
  bool failed = false;
  JOB_BROWSE_INFO_def c;
  memset(&c, 0, sizeof c);
  // A size of zero makes the switch below delete both C and N as an empty consolidation. Starting
  // from 1 keeps a size that was never filled in from being taken for that case.
  c.dwSize = 1;
  char sizes[JOB_LOCATION_SIZES_TEXT_SIZE] = "";
  DWORD len = sizeof sizes;
  if (JOB_S_GetJOBBrowseInfoFromFileByID(i.C, JOB_BROWSE_INFO_FROM_HISTORY, &c, 1, 1) != 1) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage3: Failed to get job browse info for job [%d]\n",
                    static_cast<int>(i.C));
    failed = true;
  } else if (QVDB_ACCESS_S_GetRecordProperty(Db(), i.C, JOB_LOCATION_SIZES_KEY, sizes, &len) != 1) {
    // The location sizes are used only when the consolidation is empty, to lower the totals of its
    // locations. A missing value is therefore no failure of the stage.
    sizes[0] = 0;
  }
  // 3.
  Commit();
  const int switched = DM_CLEANUP_SwitchConsolidationJobWithOldJob(c.dwSize, sizes);
  // The server restarts with state 9 written: the restart redoes the rename
  // stage and this stage, so nothing here may change the state.
  if (switched == kRestarting) return 1;
  if (!switched) failed = true;
  // 4.-5.
  if (!failed) {
    // The new record is committed and written out before the state says finished, and the chain is
    // unlocked only after that, so other operations do not get in before the takeover is recorded.
    Commit();
    JOB_S_WriteJobHistoryRecordFile(i.N);
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_3_FINISHED);
    bool unlocked = false;
    // Up to three tries with five seconds between them and none after the last, so ten seconds of
    // waiting at most. A chain that stays locked is logged, but the stage remains finished: the
    // takeover is done and must not be rolled back for it.
    for (int attempt = 1; attempt <= kUnlockAttempts && !unlocked; ++attempt) {
      unlocked = MGR_S_UnlockChainForOperation(i.policy, i.volume, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE) != 0;
      if (unlocked) break;
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage3: MGR_S_UnlockChainForOperation failed (retry [%d]) for action "
                      "item %d, vol sig 0x%x\n", attempt, static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
      if (attempt < kUnlockAttempts) INI_S_Sleep(5000);
    }
    if (!unlocked) {
      CLOG_Add(DM_CLEANUP_CLOG_CHAIN_STAYS_LOCKED, Chain(i).c_str());
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage3: MGR_S_UnlockChainForOperation failed after [%d] retries, chain: "
                      "Action Item [%d], volume 0x%x will remain locked\n", kUnlockAttempts, static_cast<int>(i.policy),
                      static_cast<unsigned>(i.volume));
    }
  } else {
    // The chain lock is not released on this path. RollbackStage3 does that, after it has
    // scheduled the repair.
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_3_FAILED);
  }
  // 6.
  return DM_CLEANUP_S_Proceed();
}

// Puts C in the place of N: N's folder is removed, C's folder gets its name, C's record goes and
// N's record takes over C's size and locations. With a size of zero both jobs are deleted instead.
// The answer is 1, 0 on a failure, or kRestarting, which is not zero and so must be tested before
// the result is used as true or false.
int DM_CLEANUP_SwitchConsolidationJobWithOldJob(DWORD dwSizeKB, const char* pszLocationSizes) {
  const Ids i = Read();
  void* db = Db();
  // 1.
  if (!DropMap(i.N, 0, 0))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: VCMLIB_S_RemoveVolumeControlData failed for "
                    "job [%d]\n", static_cast<int>(i.N));
  // 2.
  if (!QVDB_ACCESS_S_LockJob(db, i.N)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't QVDB_ACCESS_S_LockJob on job [%d]\n",
                    static_cast<int>(i.N));
    return 0;
  }
  if (!QVDB_ACCESS_S_LockJob(db, i.C)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't QVDB_ACCESS_S_LockJob on job [%d]\n",
                    static_cast<int>(i.C));
    // N was locked first, so it has to be given back before leaving. Past this point both locks
    // are held, and each way out must account for both.
    QVDB_ACCESS_S_UnLockJob(db, i.N);
    return 0;
  }
  // 3.
  char nSizes[JOB_LOCATION_SIZES_TEXT_SIZE] = "";
  // The length goes in as the buffer size and may come back changed, so it is set again before
  // each read. N's old sizes have to be read now, because step 5.6 overwrites them with those of
  // C.
  DWORD len = sizeof nSizes;
  if (QVDB_ACCESS_S_GetRecordProperty(db, i.N, JOB_LOCATION_SIZES_KEY, nSizes, &len) == 1 && nSizes[0] &&
      !JOB_S_AddOrRemoveJobSizeToJobLocations(i.N, 0, nSizes, 0))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: JOB_S_AddOrRemoveJobSizeToJobLocations failed "
                    "for job [%d]\n", static_cast<int>(i.N));
  // 4.
  bool ok = true;
  // Both texts are copied while C's record still exists. The record is deleted in step 5.5, and
  // step 5.6 writes these copies into N.
  char cLocations[JOB_LOCATION_SIZES_TEXT_SIZE] = "", cSizes[JOB_LOCATION_SIZES_TEXT_SIZE] = "";
  len = sizeof cLocations;
  if (QVDB_ACCESS_S_GetRecordProperty(db, i.C, "Repository Locations", cLocations, &len) != 1) cLocations[0] = 0;
  len = sizeof cSizes;
  if (QVDB_ACCESS_S_GetRecordProperty(db, i.C, JOB_LOCATION_SIZES_KEY, cSizes, &len) != 1) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: can't read \"Job Location Sizes\" of job "
                    "[%d]\n", static_cast<int>(i.C));
    ok = false;
  }
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: removing JOB (Consolidated) [%d] \n",
                  static_cast<int>(i.C));
  const std::string folderN = Folder(i.N), folderC = Folder(i.C);
  if (dwSizeKB) {
    // 5.1.
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: adding JOB (Consolidated) [%d] \n",
                    static_cast<int>(i.N));
    // C's folder is to be renamed to this name, so the old folder has to be out of the way first.
    REP_FSI_S_ForceRemoveSubDirectoriesInRepository(folderN.c_str());
    // 5.2.
    const bool stays = REP_FSI_S_DoesDirectoryExistInRepository(folderN.c_str()) || g_failRemoveNewFolder.load();
    if (stays) {
      QVDB_ACCESS_S_CommitJob(db, i.N);
      M_SemaphoreTake(Lock());
      // The restart is tried once per cleanup. The first time the folder cannot be removed, the
      // mark is clear and the server restarts; if the folder is still there on the next pass, the
      // mark is set and the code goes on to the rename instead of restarting again.
      const DWORD resetDone = G().flResetActivateOnOpenHandle;
      if (!resetDone) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't REP_FSI_S_ForceRemoveSubDirectoriesInRepository "
                        "[%s], we will try to reset the system and try again\n", folderN.c_str());
        // The mark and the state are set before the file is written, so that both are in place
        // when it is. The state goes back to the end of stage 2, from where the rename stage and
        // stage 3 run again.
        G().flResetActivateOnOpenHandle = 1;
        DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_STAGE_2_FINISHED);
        const int written = DM_CLEANUP_WriteCleanupStateToFile(0);
        M_SemaphoreGive(Lock());
        // Without a written state the server would come back not knowing where to resume, so it
        // restarts only after a successful write. Otherwise both jobs are unlocked and the stage
        // fails in the normal way.
        if (written) {
          QVDB_ACCESS_S_UnLockJob(db, i.C);
          QVDB_ACCESS_S_UnLockJob(db, i.N);
          CLOG_Add(DM_CLEANUP_CLOG_RESTART_OPEN_FILES, Chain(i).c_str());
          DM_CLEANUP_ResetBriskoServer();
          return kRestarting;
        }
        QVDB_ACCESS_S_UnLockJob(db, i.C);
        QVDB_ACCESS_S_UnLockJob(db, i.N);
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't change state, will not proceed to "
                        "reset, but rather fail the cleanup process\n");
        return 0;
      }
      M_SemaphoreGive(Lock());
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't REP_FSI_S_ForceRemoveSubDirectoriesInRepository "
                      "[%s], will try to go on with rename anyway\n", folderN.c_str());
    }
    // 5.3.
    bool renamed = !g_failFolderRename.load() && FSI_S_RenameSubDirectoriesInRepository(folderN.c_str(), folderC.c_str());
    // The rename takes the new name first and the old one second: N's folder name is the target,
    // C's the source. Between the two tries the files in C's folder are opened and closed, in case
    // a handle still held there stopped the first one.
    if (!renamed) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: FSI_S_RenameSubDirectoriesInRepository failed "
                      "from '%s' to '%s'\n", folderC.c_str(), folderN.c_str());
      REP_FSI_S_OpenCloseFilesInRepositoryFolder(folderC.c_str());
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Trying to rename again after opening/closing "
                      "file handles\n");
      renamed = !g_failFolderRename.load() && FSI_S_RenameSubDirectoriesInRepository(folderN.c_str(), folderC.c_str());
    }
    // 5.4.
    if (!renamed || !ok) {
      // Both locks are given back and C's record is left in place. The caller then marks stage 3
      // as failed, and the rollback keeps C's folder.
      QVDB_ACCESS_S_CommitJob(db, i.N);
      QVDB_ACCESS_S_UnLockJob(db, i.N);
      QVDB_ACCESS_S_UnLockJob(db, i.C);
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't FSI_S_RenameSubDirectoriesInRepository "
                      "[%s][%s]\n", folderC.c_str(), folderN.c_str());
      return 0;
    }
    // 5.5. C's record goes; its index node with it, so that the index
    // names no job without a record.
    if (!QVDB_ACCESS_S_RemoveJob(db, i.C)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't QVDB_ACCESS_S_RemoveJob on job [%d]\n",
                      static_cast<int>(i.C));
      // A lock is given back only when the removal fails. After a successful removal the record is
      // committed and not unlocked, and the other job removals in the stages and rollbacks below
      // follow the same pattern.
      QVDB_ACCESS_S_UnLockJob(db, i.C);
    } else {
      QVDB_ACCESS_S_CommitJob(db, i.C);
    }
    JOB_S_RemoveJobFromIndex(i.C, 1);
    // The tables came along with C's folder and now belong to N.
    if (!DM_CLEANUP_RelabelSignatureTables(i.N))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: can't relabel the signature tables of job "
                      "[%d]\n", static_cast<int>(i.N));
    // 5.6.
    const std::string size = std::to_string(dwSizeKB);
    if (!QVDB_ACCESS_S_SetRecordProperty(db, i.N, "Size", size.c_str()) ||
        !QVDB_ACCESS_S_SetRecordProperty(db, i.N, "Repository Locations", cLocations) ||
        !QVDB_ACCESS_S_SetRecordProperty(db, i.N, JOB_LOCATION_SIZES_KEY, cSizes))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't set the properties of job [%d]\n",
                      static_cast<int>(i.N));
    // 5.7.
    DM_CLEANUP_SetConsolidationJobNewType(dwSizeKB);
    // N's record now describes different contents, so its link to a catalog is dropped. The commit
    // below also covers the sub-type and base job that DM_CLEANUP_SetConsolidationJobNewType has
    // just set for N, since that function does not commit N itself.
    QVDB_ACCESS_S_RemoveProperty(db, i.N, "Catalog JOB");
    if (!QVDB_ACCESS_S_CommitJob(db, i.N))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't QVDB_ACCESS_S_CommitJob on job [%d]\n",
                      static_cast<int>(i.N));
    QVDB_ACCESS_S_UnLockJob(db, i.N);
    // The index entry is refreshed from the history, so this has to come after the commit.
    if (!JOB_S_UpdateJobInIndex(i.N, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1))
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't update job [%d] in the index\n",
                      static_cast<int>(i.N));
    return 1;
  }
  // 6.
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Consolidation size is zero removing consolidation "
                  "job [%d] and snapshot job [%d]\n", static_cast<int>(i.C), static_cast<int>(i.N));
  // An empty consolidation leaves nothing to take over, so C and N both go with folder, record and
  // index node. No job gets a new sub-type on this path.
  FSI_S_RemoveSubDirectoriesInRepository(folderC.c_str(), 1, 0, 0, 0, 0, 0);
  if (QVDB_ACCESS_S_RemoveJob(db, i.C)) {
    QVDB_ACCESS_S_CommitJob(db, i.C);
  } else {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't remove job [%d]\n", static_cast<int>(i.C));
    QVDB_ACCESS_S_UnLockJob(db, i.C);
  }
  JOB_S_RemoveJobFromIndex(i.C, 1);
  if (QVDB_ACCESS_S_RemoveJob(db, i.N)) {
    QVDB_ACCESS_S_CommitJob(db, i.N);
  } else {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: Can't remove job [%d]\n", static_cast<int>(i.N));
    QVDB_ACCESS_S_UnLockJob(db, i.N);
  }
  JOB_S_RemoveJobFromIndex(i.N, 1);
  FSI_S_RemoveSubDirectoriesInRepository(folderN.c_str(), 1, 0, 0, 0, 0, 0);
  DWORD location = 0;
  LONGLONG bytes = 0;
  // Each step asks for the location after the one handled last. The step expression also runs on
  // continue, so a location that is gone is passed over and the walk still moves on.
  for (DWORD after = 0; pszLocationSizes &&
                        JOB_S_GetNextLocationAndSizeFromString(pszLocationSizes, after, &location, &bytes);
       after = location) {
    CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, location);
    ULONGLONG folder = 0;
    if (!l || !REP_DB_GetFolderSizeCalculatedFromHistory(l, &folder)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: location 0x%x is gone, skipping it\n",
                      static_cast<unsigned>(location));
      continue;
    }
    // The totals are unsigned, so the subtraction is held at zero: a total of 500 less 800 gives 0
    // rather than wrapping to a huge number. A negative size counts as 0 and leaves the total as
    // it was.
    const ULONGLONG less = bytes > 0 ? static_cast<ULONGLONG>(bytes) : 0;
    if (!REP_DB_SetFolderSizeCalculatedFromHistory(l, folder > less ? folder - less : 0))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_SwitchConsolidationJobWithOldJob: can't set the size of location 0x%x\n",
                      static_cast<unsigned>(location));
  }
  return 1;
}

// Relinks the remaining chain. The first job becomes a full one with base 0, and a later job keeps
// its sub-type and gets the job before it as base, or 0 if it is full. The remaining chain 12, 13
// incremental, 14 full, 15 differential gets the bases 0, 12, 0 and 14.
int DM_CLEANUP_SetConsolidationJobNewType(DWORD dwSizeKB) {
  const Ids i = Read();
  void* db = Db();
  DWORD previous = 0;
  bool first = true;
  auto take = [&](DWORD job) {
    // N and C are already locked by the caller, which also commits and unlocks N. Other jobs are
    // locked, committed, unlocked and refreshed in the index here.
    const bool own = job != i.N && job != i.C;
    if (own) QVDB_ACCESS_S_LockJob(db, job);
    DWORD subType = JOB_SUB_TYPE_FULL;
    if (!first) {
      char value[256] = "";
      DWORD len = sizeof value;
      if (QVDB_ACCESS_S_GetRecordProperty(db, job, "Sub-Type", value, &len) != 1) {
        EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_SetConsolidationJobNewType: Failed on QVDB_ACCESS_S_GetRecordPropert on "
                        "\"Sub-Type\" of job [%d] assuming incremental \n", static_cast<int>(job));
        // A missing or unknown sub-type is taken as incremental, which ties the job to the one
        // before it. Taking it as full would cut it off from data it may need.
        subType = JOB_SUB_TYPE_INCREMENTAL;
      } else {
        subType = static_cast<DWORD>(strtoul(value, nullptr, 10));
        if (subType != JOB_SUB_TYPE_FULL && subType != JOB_SUB_TYPE_INCREMENTAL && subType != JOB_SUB_TYPE_DIFFERENTIAL) {
          EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_SetConsolidationJobNewType: Wrong JOBID for job [%d] assuming incremental \n",
                          static_cast<int>(job));
          subType = JOB_SUB_TYPE_INCREMENTAL;
        }
      }
    }
    const DWORD base = subType == JOB_SUB_TYPE_FULL ? 0 : previous;
    QVDB_ACCESS_S_SetRecordProperty(db, job, "Sub-Type", std::to_string(subType).c_str());
    QVDB_ACCESS_S_SetRecordProperty(db, job, "Base Job", std::to_string(base).c_str());
    if (own) {
      QVDB_ACCESS_S_CommitJob(db, job);
      QVDB_ACCESS_S_UnLockJob(db, job);
      JOB_S_UpdateJobInIndex(job, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1);
    }
    previous = job;
    first = false;
  };
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    if (r->dwJobID == i.C) continue;
    if (r->dwJobID == i.N) {
      // N carries the erase mark's fate differently from the other removed jobs: it stays in the
      // chain because it now stands for C. With a size of zero it is left out, and the next kept
      // job becomes the full one.
      if (dwSizeKB) take(i.N);
      continue;
    }
    if (r->dwState == JOB_CHAIN_MARK_ERASE) continue;
    take(r->dwJobID);
  }
  return 1;
}

// ---- stage 4

int DM_CLEANUP_CleanupStage4(void) {
  RegisterMessages();
  const Ids i = Read();
  // 1.
  if (!EnterStage("DM_CLEANUP_CleanupStage4", DM_CLEANUP_STATE_STAGE_3_FINISHED, DM_CLEANUP_STATE_STAGE_4_IN_PROGRESS,
                  "Starting Cleanup Stage 4", i))
    return 0;
  // 2.
  if (!i.deleteOnly && !DM_CLEANUP_CleanOldControlFiles())
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage4: DM_CLEANUP_CleanOldControlFiles failed\n");
  // 3.
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    // Marked jobs go, but N is kept because it now holds the consolidated data, and B is kept by
    // its ID as well. A job that cannot be removed is traced and the loop goes on with the next.
    if (r->dwState != JOB_CHAIN_MARK_ERASE || r->dwJobID == i.N || r->dwJobID == i.B) continue;
    // Only a cleanup without consolidation adds its jobs' sizes to the total here. Relaxed order
    // is enough, as the value is a running sum that orders no other data.
    if (i.deleteOnly) MGR_qwSizeOfRepositoryCleanedUpInKBytes.fetch_add(r->dwSize, std::memory_order_relaxed);
    if (!MGR_S_RemoveJobFromRepository(r->dwJobID, 1))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage4: MGR_S_RemoveJobFromRepository failed for job [%d]\n",
                      static_cast<int>(r->dwJobID));
  }
  // 4.
  int catalogDeleted = 0;
  if (!DM_CLEANUP_DeleteAdditionalJobs(&catalogDeleted)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage4: DM_CLEANUP_DeleteAdditionalJobs failed\n");
    catalogDeleted = 0;
  }
  // 5.
  Commit();
  // The totals are worked out again from the history, so this follows the deletions and their
  // commit.
  if (!JOB_S_SetAllLocationSizesCalculatedFromHistory())
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_CleanupStage4: JOB_S_SetAllLocationSizesCalculatedFromHistory failed\n");
  // 6.
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CleanupStage4 : Cleanup ended on action item [%d], volume 0x%x\n",
                  static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
  // From here on only the snapshot is used, so the last steps do not depend on what
  // DM_CLEANUP_S_Proceed does with the record.
  DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_4_FINISHED);
  DM_CLEANUP_S_Proceed();
  // 7. The policy's catalog is made again by its next scheduled catalog job.
  if (catalogDeleted)
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_CleanupStage4: a catalog of action item [%d] was deleted\n",
                    static_cast<int>(i.policy));
  // 8.
  JOB_S_UpdateShowUntilForChain(i.policy, i.volume);
  return 1;
}

// Deletes the dependants from the end of the list to its start. A failed removal is traced and the
// walk continues, but a catalog that cannot be released ends it with 0, and the jobs nearer the
// start of the list stay. The out parameter may be null.
int DM_CLEANUP_DeleteAdditionalJobs(int* pflCatalogDeleted) {
  if (pflCatalogDeleted) *pflCatalogDeleted = 0;
  LIST_ENTRY* head = &G().sAdditionalJobsList;
  for (LIST_ENTRY* e = head->Blink; e && e != head; e = e->Blink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    std::this_thread::yield();
    // Waits in steps of one second for as long as the manager is busy, with no upper limit, and
    // checks again before each job.
    while (MGR_flBriskoManagerActivityInProgress.load()) {
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_DeleteAdditionalJobs: Delay activity of cleanup because of BriskoManager "
                      "activity (5) \n");
      INI_S_Sleep(1000);
    }
    if (r->dwType == JOB_TYPE_CATALOG) {
      // A catalog has to be released before it may be removed. The flag is set at that point, so
      // it says that a catalog was released even if the removal below fails.
      if (!JOB_S_ReleaseCatalogForRemoval(r->dwJobID, r, "DM_CLEANUP_DeleteAdditionalJobs")) return 0;
      if (pflCatalogDeleted) *pflCatalogDeleted = 1;
    }
    if (!MGR_S_RemoveJobFromRepository(r->dwJobID, 1))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_DeleteAdditionalJobs: MGR_S_RemoveJobFromRepository failed for job [%d], will "
                      "wait for future cleanup\n", static_cast<int>(r->dwJobID));
  }
  return 1;
}

// Covers the kept jobs and also N, which carries the erase mark but lives on with C's files. Other
// marked jobs are skipped, since stage 4 deletes them as a whole right afterwards. The per-job
// results are not looked at, so the answer is 1.
int DM_CLEANUP_CleanOldControlFiles(void) {
  const Ids i = Read();
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    if ((r->dwState == JOB_CHAIN_MARK_ERASE && r->dwJobID != i.N) || r->dwJobID == i.C || IsFailed(r)) continue;
    DM_CLEANUP_CleanOldControlFilesJob(r->dwJobID);
  }
  return 1;
}

// A job without the link counts as done, and only its presence matters, not its value. Where the
// link exists, both the removal and the commit must succeed. The lock is given back in either
// case.
int DM_CLEANUP_RemoveCatalogLinksJob(DWORD dwJobID) {
  void* db = Db();
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) return 0;
  char value[64] = "";
  DWORD len = sizeof value;
  int r = 1;
  if (QVDB_ACCESS_S_GetRecordProperty(db, dwJobID, "Catalog JOB", value, &len) == 1)
    r = QVDB_ACCESS_S_RemoveProperty(db, dwJobID, "Catalog JOB") && QVDB_ACCESS_S_CommitJob(db, dwJobID) ? 1 : 0;
  QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  return r;
}

// Cuts the links of the jobs that stay, and of B even when it is marked for removal. A failure on
// one job is only traced; the return value is that of the final commit alone.
int DM_CLEANUP_RemoveCatalogLinks(void) {
  const Ids i = Read();
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    const JOB_BROWSE_INFO_def* r = Record(e);
    if ((r->dwState == JOB_CHAIN_MARK_ERASE && r->dwJobID != i.B) || r->dwJobID == i.C || IsFailed(r)) continue;
    if (DM_CLEANUP_RemoveCatalogLinksJob(r->dwJobID))
      REP_FSI_S_CloseAllFilesInRepository(Folder(r->dwJobID).c_str());
    else
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RemoveCatalogLinks: DM_CLEANUP_RemoveCatalogLinksJob failed for job [%d]\n",
                      static_cast<int>(r->dwJobID));
  }
  const int r = QVDB_ACCESS_S_Commit(Db(), 1);
  if (!r) EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_RemoveCatalogLinks: Can't QVDB_ACCESS_S_Commit failed\n");
  return r;
}

// ---- rollbacks

int DM_CLEANUP_RollbackStage1(void) {
  RegisterMessages();
  const Ids i = Read();
  // 1.
  if (i.retry) {
    // When the cleanup runs again, C is kept so that the consolidation need not be repeated, and
    // only its temporary files go. Otherwise C is deleted as a whole.
    CLOG_Add(DM_CLEANUP_CLOG_ROLLBACK_RETRY, Chain(i).c_str());
  } else {
    CLOG_Add(DM_CLEANUP_CLOG_ROLLBACK_END, Chain(i).c_str());
    if (i.C && !MGR_S_RemoveJobFromRepository(i.C, 1))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage1 failed to remove consolidation job [%d]\n", static_cast<int>(i.C));
  }
  // 2.
  TraceProcess("Starting Rollback Stage 1", i);
  // 3.-4.
  int result = 1;
  if (i.retry && i.C) {
    DropMap(i.C, 0, 1);
    result &= DM_CLEANUP_RollbackStage1Job(i.C);
  }
  // The walk goes on after a failure so that as many temporary files as possible are removed. The
  // results are joined with a bitwise and, so DM_CLEANUP_RollbackStage1Job has to answer exactly 1
  // for success; a 2 would turn the result into 0.
  ForEachRetained(i.C, [&result](DWORD job) {
    DropMap(job, 0, 1);
    result &= DM_CLEANUP_RollbackStage1Job(job);
    return true;
  });
  // 5.
  bool posted = false;
  // A new run starts only if the temporary files of all visited jobs are gone. If one remains, the
  // cleanup ends on the chain even though a retry was asked for.
  if (result && i.retry) {
    StartOver(true);
    posted = true;
  }
  if (!posted) DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN, nullptr);
  // 6.
  EndRollback("Ending Rollback Stage 1", i);
  return result;
}

// Puts the old control files of the retained jobs back, after a failed switch or a failed rename
// stage. Then it starts the cleanup over, goes on to the rename's own rollback, or ends the
// cleanup. If one job cannot be put back, a repair job is scheduled and the cleanup ends.
int DM_CLEANUP_RollbackStage2(void) {
  RegisterMessages();
  const Ids i = Read();
  // Kept from the snapshot, because the record's state is changed further down while this is still
  // needed.
  const bool renameFailed = i.state == DM_CLEANUP_STATE_STAGE_2_5_RENAME_FAILED;
  // 1.
  if (i.retry) {
    CLOG_Add(DM_CLEANUP_CLOG_ROLLBACK_RETRY, Chain(i).c_str());
  } else {
    CLOG_Add(DM_CLEANUP_CLOG_ROLLBACK_END, Chain(i).c_str());
    // After a failed rename, whole megablock files of removed jobs may lie in C's folder, and
    // deleting C would destroy them. Only its old tables are put back, so that the rename rollback
    // can read from them which files to return.
    if (!renameFailed) {
      if (!MGR_S_RemoveJobFromRepository(i.C, 1))
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2 failed to remove consolidation job [%d]\n",
                        static_cast<int>(i.C));
    } else {
      DropMap(i.C, 0, 0);
      if (!DM_CLEANUP_RollbackStage2Job(i.C))
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2 failed to DM_CLEANUP_RollbackStage2Job job [%d] (CONSOLIDATION "
                        "JOB), we'll try to proceed\n", static_cast<int>(i.C));
    }
  }
  // 2.
  TraceProcess("Starting Rollback Stage 2", i);
  // 3.
  int result = 1;
  ForEachRetained(i.C, [&result](DWORD job) {
    if (!DropMap(job, 0, 0)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2: VCMLIB_S_RemoveVolumeControlData failed for job [%d]\n",
                      static_cast<int>(job));
      result = 0;
    }
    // Both maps go, the ordinary one and the temporary one, so that neither is used or written
    // after the files underneath have changed back.
    DropMap(job, 0, 1);
    if (!DM_CLEANUP_RollbackStage2Job(job)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2: DM_CLEANUP_RollbackStage2Job failed for job [%d]\n",
                      static_cast<int>(job));
      result = 0;
    }
    // Going on after a failure puts back as many jobs as possible before the repair is requested.
    return true;
  });
  // C's own temporary files go too before stage 1 runs again: its
  // temporary bitmap already names N as the holder, and a second stage 1
  // reading C through it would look for N's tables.
  if (i.retry && !renameFailed) {
    DropMap(i.C, 0, 1);
    if (!DM_CLEANUP_RollbackStage1Job(i.C))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2: can't remove the temporary files of consolidation job [%d]\n",
                      static_cast<int>(i.C));
  }
  // 4.
  if (!renameFailed) UnlockDataStage(i, "DM_CLEANUP_RollbackStage2");
  // 5.-6.
  if (!result) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2: We coulnd't rollback, we will have to declare a repair job "
                    "(AI=%d, vol=0x%x)\n", static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
    DM_CLEANUP_S_ScheduleRepairJob();
  }
  if (result && i.retry) {
    // The retry mark is left alone here, because EndRollback clears it below.
    StartOver(false);
  } else if (result && renameFailed) {
    // The chain stays locked on this path, since the moved files still have to go back.
    DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME);
    DM_CLEANUP_S_Proceed();
  } else {
    if (renameFailed) UnlockDataStage(i, "DM_CLEANUP_RollbackStage2");
    DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN, nullptr);
  }
  // 7.
  EndRollback("Ending Rollback Stage 2", i);
  return result;
}

// Undoes the rename stage. It finds the moved files through C's ordinary map, whose entries still
// carry the mark and the removed job's ID, so RollbackStage2 must have put C's old tables back
// first.
int DM_CLEANUP_RollbackStage2_5_Rename(void) {
  const Ids i = Read();
  // 1.
  TraceProcess("Starting Rollback Stage 2_5 (rename)", i);
  Lut lut;
  if (!lut.p) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2_5_Rename: Could not get chunk for Megablock LUT "
                    "(Mempool:FSI_sMegaBlocksLUTMemoryPool).\n");
    return 0;
  }
  VolumeControlHandle_def hc;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&hc, i.C);
  auto fail = [&](const char* what, DWORD mb) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2_5_Rename: %s failed for consolidation job [%d], MB=%d\n", what,
                    static_cast<int>(i.C), static_cast<int>(mb));
    VCMLIB_S_RemoveVolumeControlData(&hc, 0, 0);
    // Unlike in the rename stage itself, an error in this walk also removes C.
    if (!MGR_S_RemoveJobFromRepository(i.C, 1))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2_5_Rename: failed to remove consolidation job [%d]\n",
                      static_cast<int>(i.C));
    return 0;
  };
  // 2.
  DWORD mb = kInvalid;
  if (!VCMLIB_S_GetFirstValidMegablockInVolume(&hc, &mb)) return fail("VCMLIB_S_GetFirstValidMegablockInVolume", mb);
  while (mb != kInvalid) {
    if (!VCMLIB_S_GetBlocksControlData(&hc, QWORD{mb} * FSI_BLOCKS_IN_MEGABLOCK, FSI_BLOCKS_IN_MEGABLOCK, lut.p))
      return fail("VCMLIB_S_GetBlocksControlData", mb);
    const FSI_MEGABLOCK_LUT_ENTRY_def* first = nullptr;
    // The same first valid entry is used as on the way in, so the same megablocks are picked and
    // each goes back to the job it came from: with an entry naming 12 and C being 20, the file
    // moves from 20 to 12.
    for (DWORD n = 0; n < FSI_BLOCKS_IN_MEGABLOCK && !first; ++n)
      if (Valid(lut.p[n])) first = &lut.p[n];
    if (!first) {
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_RollbackStage2_5_Rename: Can't find a valid block for job [%d], MB=%d, Assuming "
                      "it's a megablock with 0 valid blocks\n", static_cast<int>(i.C), static_cast<int>(mb));
    } else if (first->bState == DM_BLOCK_STATE_CLEANUP_RENAME &&
               !DM_CLEANUP_PerformRenameOnMegablock(i.C, first->dwJobId, mb)) {
      return fail("DM_CLEANUP_PerformRenameOnMegablock", mb);
    }
    if (!VCMLIB_S_GetNextValidMegablockInVolume(&hc, mb, &mb)) return fail("VCMLIB_S_GetNextValidMegablockInVolume", mb);
  }
  // 3.
  if (!VCMLIB_S_RemoveVolumeControlData(&hc, 0, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2_5_Rename: VCMLIB_S_RemoveVolumeControlData failed for job [%d]\n",
                    static_cast<int>(i.C));
    return 0;
  }
  // C goes only after the walk is complete. A file not yet moved back would be deleted together
  // with its folder.
  if (!MGR_S_RemoveJobFromRepository(i.C, 1))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2_5_Rename: failed to remove consolidation job [%d]\n",
                    static_cast<int>(i.C));
  TraceProcess("Ending Rollback Stage 2_5 (rename)", i);
  return 1;
}

int DM_CLEANUP_RollbackStage3(void) {
  const Ids i = Read();
  void* db = Db();
  // 1.
  EVENT_LOG_TRACE(4, DM, "CLEANUP PROCESS: Starting Cleanup Rollback from stage 3 on action item [%d], volume 0x%x. A "
                  "repair job ill be scheduled\n", static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
  // 2. C's folder stays: the retained jobs' tables already name N for the
  // blocks in C's data files, and N's own folder may be gone, so C's files
  // may be the only copy of blocks the kept snapshots need. Its record
  // goes, so that the next start lists the folder as one without a job.
  EVENT_LOG_TRACE(18, DM, "DM_CLEANUP_RollbackStage3: the folder %s of consolidation job [%d] is kept on every location "
                  "for the repair of action item [%d], volume 0x%x\n", Folder(i.C).c_str(), static_cast<int>(i.C),
                  static_cast<int>(i.policy), static_cast<unsigned>(i.volume));
  DropMap(i.C, 0, 0);
  // 3.
  if (QVDB_ACCESS_S_LockJob(db, i.C)) {
    if (QVDB_ACCESS_S_RemoveJob(db, i.C)) {
      QVDB_ACCESS_S_CommitJob(db, i.C);
    } else {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage3: Can't remove Job [%d]\n", static_cast<int>(i.C));
      QVDB_ACCESS_S_UnLockJob(db, i.C);
    }
    // The index node goes even when the record could not be removed.
    JOB_S_RemoveJobFromIndex(i.C, 1);
  } else {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage3: Can't QVDB_ACCESS_S_LockJob on job [%d]\n", static_cast<int>(i.C));
    if (!QVDB_ACCESS_S_UnLockJob(db, i.N))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage3: Can't QVDB_ACCESS_S_UnLockJob on job [%d]\n",
                      static_cast<int>(i.N));
  }
  // 4.-6.
  DM_CLEANUP_S_ScheduleRepairJob();
  // The repair is scheduled before the chain is unlocked, so an operation that was waiting for the
  // lock finds the chain already marked.
  UnlockDataStage(i, "DM_CLEANUP_RollbackStage3");
  DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN, nullptr);
  return 1;
}
