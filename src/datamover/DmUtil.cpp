// The zombie-job watchdog (0x102) and the data mover's diagnostics: the
// dump switch, the per-block debug records, the look-up-table, volume-map
// and sector prints and the comparison of two snapshots.
#include "datamover/DmUtil.h"

#include "datamover/DM.h"
#include "datamover/FSI.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/Infrastructure.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "repository/VcmLib.h"
#include "service/CLog.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/FS.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

// Counts, in each job record it checks, the periodic checks that pass without progress, and aborts
// or finishes a job whose count reaches its limit. The walk over the active jobs runs under the
// job-queues semaphore, which is given back around an abort because the job may end there.
// Separately, per-block debug tables are filled while the switch below is on and printed from an
// error list that must be filled first. The remaining commands print block maps and sectors, or
// compare two snapshots borrowed from the volume cache.
Relaxed<DWORD> DF_S_DIFFERENTIAL_DEBUG{0};

namespace {

// Both texts take the job number as their one argument.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DM_EVENT_JOB_TIMED_OUT, "QVS7023E Job %d aborted: it made no progress for too long."},
    {DM_CLOG_BITMAP_TIMEOUT,
     "QVS7543E Job %d: the agents did not activate copy-on-write within 30 minutes of receiving the bitmaps; the "
     "server restarts."},
};

// Milliseconds are cut to whole seconds, so two checks within one second get the same value.
DWORD NowInSeconds(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Sleeps up to the given seconds, ending early once the data mover stops.
void SleepUnlessStopping(DWORD dwSeconds) {
  // Ten naps of 100 ms make a second, so a stop is noticed after about one nap.
  for (DWORD i = 0; i < dwSeconds * 10 && !DM_S_IsStopping(); ++i) Sleep(100);
}

// ------------------------------------------------------------ per-block debug records

struct JobDebugTables {
  DEBUG_JOB_BLOCK_RECORD_def asBlocks[DEBUG_JOB_BLOCK_RECORDS];
  DEBUG_JOB_BLOCK_RECORD_def asErrors[DEBUG_JOB_ERROR_RECORDS];
};

std::mutex g_debugLock;
// The map is allocated once and not destroyed at exit, so threads still running during shutdown
// can use it.
std::unordered_map<DWORD, std::unique_ptr<JobDebugTables>>& DebugTables() {
  static auto& tables = *new std::unordered_map<DWORD, std::unique_ptr<JobDebugTables>>;
  return tables;
}

// Returns the job's tables, made and zeroed on demand when flCreate is set, else null if there are
// none. The lock covers the lookup, not the later use of the records. The tables have their own
// heap block, so the pointer survives growth of the map, but it ends with DEBUG_S_FreeJobRecords
// for that job.
JobDebugTables* FindDebugTables(DWORD dwJobID, bool flCreate) {
  std::lock_guard<std::mutex> g(g_debugLock);
  auto& tables = DebugTables();
  auto it = tables.find(dwJobID);
  if (it != tables.end()) return it->second.get();
  if (!flCreate) return nullptr;
  auto made = std::make_unique<JobDebugTables>();
  memset(made.get(), 0, sizeof *made);
  JobDebugTables* p = made.get();
  tables.emplace(dwJobID, std::move(made));
  return p;
}

// Matches a slot still as the zeroed table left it; DEBUG_PrintJobErrorBuf uses this to find the
// end of the error list.
bool IsEmpty(const DEBUG_JOB_BLOCK_RECORD_def& r) {
  return !r.dwMegablock && !r.dwBlock && !r.dwReads && !r.dwWrites && !r.dwCowNew && !r.dwCowOld && !r.dwStatus;
}

// Reads must be matched by writes and the two copy-on-write counters by each other. One read with
// no write is therefore abnormal, while an untouched, all-zero slot is normal and stays out of the
// error list.
bool IsNormal(const DEBUG_JOB_BLOCK_RECORD_def& r) {
  return r.dwReads == r.dwWrites && r.dwCowNew == r.dwCowOld && r.dwStatus == 0;
}

// ------------------------------------------------------------ the watchdog

// The job-queues lock as the check holds it: given back around each abort.
struct CheckState {
  // Taken once at the start, so the jobs of one walk are measured against the same time.
  DWORD dwNow;
  // Limits in minutes are multiplied by 6 before they are compared with a job's ticks, since one
  // tick stands for a ten-second check.
  DWORD dwActivity;  // minutes
  DWORD dwQuiesce;   // minutes
};

// Disarms the job and asks for its abort with the lock given back; the lock
// is held again on return. With flDumpCheck the dump switch is looked at
// first (it does not return while the switch file exists).
void AbortTimedOutJob(JOB_RECORD_def* psJob, DWORD dwJobID, bool flDumpCheck) {
  // With the mark cleared, the next check arms the job afresh and counts from zero, so an abort
  // that fails is tried again after another full wait.
  St(psJob->sDataMoverA.dwLastCommand, 0u);
  // From here on only dwJobID is used: the job may end and its record go while the lock is free.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (flDumpCheck) DM_CheckIfNeedToDumpWhenJobTimesOutAndDump();
  const int aborted = JOB_S_AbortEx(dwJobID, DM_EVENT_JOB_TIMED_OUT, static_cast<int>(dwJobID));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (!aborted) EVENT_LOG_TRACE(14, DM, "DM_UTIL_CheckJOMBIJobs : Can't abort, we will try to finilize later on\n");
}

// Sets the job failed and posts its finish; false when the post failed.
bool FinalizeAsFailed(JOB_RECORD_def* psJob) {
  St(psJob->sDataMoverA.dwLastCommand, 0u);
  // The state is set before the post. If the post fails, or the job does not end, a later check
  // finds it failed, arms it again and posts another finish after the short aborting limit.
  St(psJob->eState, static_cast<DWORD>(JOB_STATE_FAILED));
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  return DM_S_PostMessage(psJob, DM_EXECUTION_JOB_JOB_FINILIZE, payload, 0) != 0;
}

// kEndCheck is the answer to a failed post of a finish; it stops the whole walk, not just the work
// on this job.
enum class Verdict { kGoOn, kEndCheck };

// Times a running job by its count of blocks read. dwLastCommand holds the armed mark in its low
// 16 bits and the low 16 bits of that count in its high ones: a count of 0x12345 is kept as
// 0x2345. An equal count at the next check adds a tick. A different one stores the progress mark,
// and the check after that arms the job again with zero ticks.
Verdict CheckRunningJob(JOB_RECORD_def* psJob, DWORD dwJobID, const CheckState& s) {
  DWORD& last = psJob->sDataMoverA.dwLastCommand;
  DWORD& ticks = psJob->sDataMoverA.dwTimeOutTicks;
  const DWORD read = Ld(psJob->dwTotalNumberOfBlocksRead) & 0xFFFFu;
  const DWORD mark = Ld(last);
  if ((mark & 0xFFFFu) != DM_ZOMBIE_ARMED) {
    St(last, DM_ZOMBIE_ARMED | (read << 16));
    St(ticks, 0u);
  } else if ((mark >> 16) == read) {
    // The error list is rebuilt just before it is printed, so it shows the blocks as they stand at
    // this check.
    if (DF_S_DIFFERENTIAL_DEBUG) {
      DEBUG_FillJobErrorBuf(psJob);
      DEBUG_PrintJobErrorBuf(psJob);
    }
    // The tick is added after this line, hence the extra 10: the first check without progress has
    // 0 ticks and reports 10 seconds.
    EVENT_LOG_TRACE(4, DM, "DM_UTIL_CheckJOMBIJobs : IpProgress job [%d] is in time out for [%d] secs \n",
                    static_cast<int>(dwJobID), static_cast<int>(Ld(ticks) * 10 + 10));
    St(ticks, Ld(ticks) + 1);
  } else {
    St(last, DM_ZOMBIE_PROGRESS);
  }
  // While the agents start copy-on-write the policy's scripts may run first.
  DWORD extra = 0;
  // Dividing by 10 turns the scripts' timeout into ticks, so 300 allows 30 more checks. The
  // allowance is added to the two not-running limits below, not to the activity limit.
  if (Ld(psJob->sDataMoverA.dwPendingOperation) == DM_PENDING_START_COW && psJob->psPolicy &&
      psJob->psPolicy->iScriptsTimeout > 0)
    extra = static_cast<DWORD>(psJob->psPolicy->iScriptsTimeout) / 10;
  const DWORD now = Ld(ticks);
  // A job that has moved past megablock 0 is also held to the configured activity timeout: 15
  // minutes, for example, are 90 ticks.
  const bool resumed = psJob->dwNextMegaBlock != 0;
  if (resumed && now >= s.dwActivity * 6) {
    EVENT_LOG_TRACE(14, DM, "DM_UTIL_CheckJOMBIJobs : InProgress job [%d] is about to be aborted (running) (%d min) \n",
                    static_cast<int>(dwJobID), static_cast<int>(now / 6));
    // Nothing may use psJob after an abort, as the lock was given back in between; the branches
    // exclude each other for that reason too.
    AbortTimedOutJob(psJob, dwJobID, false);
  } else if (now >= extra + DM_ZOMBIE_NOT_RUNNING_TICKS && psJob->eType != JOB_TYPE_CATALOG) {
    // Catalog jobs skip this limit and wait for DM_ZOMBIE_CATALOG_TICKS in the next branch.
    EVENT_LOG_TRACE(14, DM,
                    "DM_UTIL_CheckJOMBIJobs : InProgress job [%d] is about to be aborted (Not running) (20 min) \n",
                    static_cast<int>(dwJobID));
    AbortTimedOutJob(psJob, dwJobID, true);
  } else if (now >= extra + DM_ZOMBIE_CATALOG_TICKS) {
    EVENT_LOG_TRACE(14, DM,
                    "DM_UTIL_CheckJOMBIJobs : InProgress job [%d] is about to be aborted (Not running) (60 min) \n",
                    static_cast<int>(dwJobID));
    AbortTimedOutJob(psJob, dwJobID, false);
  }
  return Verdict::kGoOn;
}

// A job not armed is armed (0); an armed one counts one more check (the
// checks counted so far).
DWORD ArmOrCount(JOB_RECORD_def* psJob) {
  DWORD& last = psJob->sDataMoverA.dwLastCommand;
  DWORD& ticks = psJob->sDataMoverA.dwTimeOutTicks;
  // The whole mark is compared here, unlike in CheckRunningJob. A mark that still carries a
  // nonzero block count from the running state does not match, so the count starts anew when such
  // a job leaves that state.
  if (Ld(last) != DM_ZOMBIE_ARMED) {
    St(last, DM_ZOMBIE_ARMED);
    St(ticks, 0u);
    return 0;
  }
  St(ticks, Ld(ticks) + 1);
  return Ld(ticks);
}

// Picks the limit by the job's state. The caller must hold the job-queues semaphore, and holds it
// again on return whatever the verdict.
Verdict CheckJob(JOB_RECORD_def* psJob, DWORD dwJobID, const CheckState& s) {
  const DWORD pending = Ld(psJob->sDataMoverA.dwPendingOperation);
  // A mirror or a paused consolidation may rest for any time: its mark and ticks are left as they
  // are.
  if (pending == DM_PENDING_MIRROR || pending == DM_PENDING_CONSOLIDATION_PAUSED) return Verdict::kGoOn;
  DWORD ticks = 0;
  switch (Ld(psJob->eState)) {
    case JOB_STATE_NEW:
    case JOB_STATE_COMPLETED:
      // Zero means the job was armed just now, so there is nothing to compare yet.
      if (!(ticks = ArmOrCount(psJob))) return Verdict::kGoOn;
      EVENT_LOG_TRACE(4, DM, "DM_UTIL_CheckJOMBIJobs: Initializing/Completed job [%d] is in time out for [%d] secs \n",
                      static_cast<int>(dwJobID), static_cast<int>(ticks * 10));
      // Both timeouts are added up: an activity timeout of 15 and a quiesce timeout of 5 minutes
      // give 20 * 6 = 120 ticks.
      if (ticks < (s.dwActivity + s.dwQuiesce) * 6) return Verdict::kGoOn;
      EVENT_LOG_TRACE(14, DM,
                      "DM_UTIL_CheckJOMBIJobs: Initializing/Completed job [%d] is about to be finilized (%d min) \n",
                      static_cast<int>(dwJobID), static_cast<int>(ticks / 6));
      return FinalizeAsFailed(psJob) ? Verdict::kGoOn : Verdict::kEndCheck;
    case JOB_STATE_RUNNING:
      return CheckRunningJob(psJob, dwJobID, s);
    case JOB_STATE_ABORTING:
    case JOB_STATE_FAILED:
      if (!(ticks = ArmOrCount(psJob))) return Verdict::kGoOn;
      EVENT_LOG_TRACE(4, DM, "DM_UTIL_CheckJOMBIJobs : Aborting job [%d] is in time out for [%d] secs \n",
                      static_cast<int>(dwJobID), static_cast<int>(ticks * 10));
      // The limit itself still passes, so the finish is posted one check after
      // DM_ZOMBIE_ABORTING_TICKS is reached.
      if (ticks <= DM_ZOMBIE_ABORTING_TICKS) return Verdict::kGoOn;
      EVENT_LOG_TRACE(14, DM, "DM_UTIL_CheckJOMBIJobs : Aborting job [%d] is about to be finilized (1 min) \n",
                      static_cast<int>(dwJobID));
      return FinalizeAsFailed(psJob) ? Verdict::kGoOn : Verdict::kEndCheck;
    default:
      return Verdict::kGoOn;
  }
}

// ------------------------------------------------------------ prints

// The block map a volume map reads.
VolumeControlHandle_def BlockMapOf(DWORD dwJobID) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobID);
  return h;
}

// One sector's first 256 bytes as 16 trace lines.
void TraceSectorHead(const BYTE* pbSector) {
  for (DWORD line = 0; line < 16; ++line) {
    const BYTE* b = pbSector + line * 16;
    // Sixteen groups of three characters and the terminator make 49 bytes. Each snprintf writes
    // its terminator where the next group begins, and the last one lands in the final byte.
    char hex[16 * 3 + 1];
    char text[17];
    for (int i = 0; i < 16; ++i) {
      snprintf(hex + i * 3, 4, "%02X ", b[i]);
      // Control characters become spaces so that they cannot break the trace line; bytes from 127
      // up are passed through unchanged.
      text[i] = b[i] < 32 ? ' ' : static_cast<char>(b[i]);
    }
    text[16] = '\0';
    PrintToTrace("%03X %s [%s]\n", static_cast<unsigned>(line * 16), hex, text);
  }
}

// A snapshot volume borrowed from the cache for the length of a command.
class BorrowedSnapshot {
 public:
  // The cache may have no such volume, so callers must test Volume() or Map() before use.
  explicit BorrowedSnapshot(DWORD dwJobID) : m_dwJobID(dwJobID), m_psVolume(FSI_S_GetCacheVolumeMapping(dwJobID)) {}
  ~BorrowedSnapshot() {
    // A volume without a map is released as well; just a failed borrow has nothing to give back.
    if (m_psVolume) FSI_S_ReleaseCacheVolumeMapping(m_dwJobID);
  }
  // A copy would release the same borrowed volume a second time.
  BorrowedSnapshot(const BorrowedSnapshot&) = delete;
  BorrowedSnapshot& operator=(const BorrowedSnapshot&) = delete;
  FS_VOLUME_INFO_def* Volume() const { return m_psVolume; }
  FSI_VOLUME_MAP_def* Map() const { return m_psVolume ? m_psVolume->psVolumeMap : nullptr; }

 private:
  DWORD m_dwJobID;
  FS_VOLUME_INFO_def* m_psVolume;
};

// Sectors read and compared at a time.
constexpr DWORD kCompareChunkSectors = 256;

}  // namespace

int DM_UTIL_S_RegisterHandlers(void) {
  static std::once_flag once;
  // The texts are registered once however often this is called, while the handler is set on every
  // call.
  std::call_once(once, [] { ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]); });
  DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, DM_UTIL_CheckJOMBIJobs);
  return 1;
}

// Walks the active jobs and lets CheckJob time them. It answers 1 in every case, also when the
// check is skipped or cut short, and a skipped check adds no tick to any job.
int DM_UTIL_CheckJOMBIJobs(DM_MESSAGE_def* /*psMessage*/) {
  CheckState s{};
  s.dwNow = NowInSeconds();
  // The exchange stores the new time and tests the old one in a single step, so a second message
  // within the same second is dropped and does not count the jobs twice.
  if (DM_dwLastCheckJOMBIJobs.exchange(s.dwNow, std::memory_order_relaxed) == s.dwNow) return 1;
  if (JOB_flRetentionPolicyInProgress.load(std::memory_order_relaxed)) return 1;
  // The wait is bounded so that a long holder of the semaphore costs one check and does not block
  // this thread for good.
  if (!M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, DM_ZOMBIE_LOCK_SECONDS * 1000)) {
    EVENT_LOG_TRACE(8, DM,
                    "DM_UTIL_CheckJOMBIJobs: Couldn't lock MGR_hJobQueuesProtectionSemaphore semaphore after [%d] "
                    "seconds. Will try again next time\n",
                    DM_ZOMBIE_LOCK_SECONDS);
    return 1;
  }
  s.dwActivity = static_cast<DWORD>(GEN_CONF_S_GetJobActivityTimeout());
  s.dwQuiesce = static_cast<DWORD>(GEN_CONF_S_GetQuiesceTimeout());
  DWORD id = 0;
  for (;;) {
    DWORD next = 0;
    // The walk goes by job number, not by record pointer, because CheckJob may give the lock back
    // and the current job may be gone afterwards. Number 0 starts the walk and also ends it.
    JOB_S_GetNextActiveJobId(&id, &next);
    if (next == 0) break;
    // The same number coming back would keep this loop running forever with the lock held.
    if (next == id) {
      EVENT_LOG_TRACE(14, DM, "DM_UTIL_CheckJOMBIJobs : Sorry, something is wrong with the list of jobs [%d] \n",
                      static_cast<int>(id));
      break;
    }
    // Advanced before the job is looked up, so that the continue below moves on to the next job.
    id = next;
    JOB_RECORD_def* job = JOB_S_GetActiveJobByID(id);
    if (!job || JOB_S_IsCleanupJob(job)) continue;
    const DWORD sent = Ld(job->dwBitmapSentTime);
    // The test that now is later than sent protects the unsigned subtraction: with the clock set
    // back from 1000 to 990 the difference would be 4294967286 and would look like a timeout.
    if (job->eType == JOB_TYPE_SNAPSHOT && sent && s.dwNow > sent && s.dwNow - sent > DM_ZOMBIE_BITMAP_SECONDS) {
      EVENT_LOG_TRACE(14, DM,
                      "DM_UTIL_CheckJOMBIJobs : Job [%d], timeout elapsed while sending bitmap, restarting the server",
                      static_cast<int>(id));
      CLOG_Add(DM_CLOG_BITMAP_TIMEOUT, static_cast<int>(id));
      // Raised before the lock is given back and the wait begins. The rest of the jobs is not
      // checked, as the walk ends here.
      MGR_flResetAppliance = 1;
      // The restart saves the jobs: it must not wait for this lock.
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      SleepUnlessStopping(DM_ZOMBIE_RESTART_SLEEP_SECONDS);
      return 1;
    }
    if (CheckJob(job, id, s) == Verdict::kEndCheck) {
      // FinalizeAsFailed does not give the lock back, so it is still held here and must be
      // released before returning.
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      EVENT_LOG_TRACE(14, DM, "DM_UTIL_CheckJOMBIJobs : Sorry, can't DM_EXECUTION_JOB_JOB_FINILIZE job \n");
      return 1;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

// Returns 0 at once without the switch file, and the abort that asked goes on. With the file it
// returns only after the data mover is told to stop, so the caller must not hold the job-queues
// semaphore.
int DM_CheckIfNeedToDumpWhenJobTimesOutAndDump(void) {
  char path[CRASH_FOLDER_SIZE + 64];
  snprintf(path, sizeof path, "%s/%s", szFilesPath, DM_DUMP_ON_TIMEOUT_FILE_NAME);
  FILE* f = fopen(path, "r+");  // opened, never created
  if (!f) return 0;
  fclose(f);
  EVENT_LOG_TRACE(18, DM, "DM_CheckIfNeedToDumpWhenJobTimesOutAndDump: %s found, dumping and restarting\n",
                  DM_DUMP_ON_TIMEOUT_FILE_NAME);
  // The crash path: the dump, then the restart; this thread parks meanwhile.
  StackWalkFilter(nullptr);
  MGR_flResetAppliance = 1;
  while (!DM_S_IsStopping()) Sleep(100);
  return 1;
}

// ------------------------------------------------------------ debug records

DEBUG_JOB_BLOCK_RECORD_def* DEBUG_S_GetJobBlockRecord(DWORD dwJobID, DWORD dwMegablock, DWORD dwBlock) {
  // Null while the debug switch is off or for a block number out of range, so callers must test
  // the result.
  if (!DF_S_DIFFERENTIAL_DEBUG || dwBlock >= FSI_BLOCKS_IN_MEGABLOCK) return nullptr;
  JobDebugTables* t = FindDebugTables(dwJobID, true);
  // The table has room by megablock parity. Block 10 of megablock 5 lies at
  // FSI_BLOCKS_IN_MEGABLOCK + 10, and so does block 10 of megablock 7; the two numbers stored
  // below tell which one used the slot last.
  DEBUG_JOB_BLOCK_RECORD_def* r = &t->asBlocks[(dwMegablock & 1u) * FSI_BLOCKS_IN_MEGABLOCK + dwBlock];
  r->dwMegablock = dwMegablock;
  r->dwBlock = dwBlock;
  return r;
}

void DEBUG_S_FreeJobRecords(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(g_debugLock);
  // Job number 0 drops the tables of all jobs. Pointers to records handed out earlier are invalid
  // after either call.
  if (dwJobID)
    DebugTables().erase(dwJobID);
  else
    DebugTables().clear();
}

// Copies the abnormal records to the front of the error table and returns how many there are.
int DEBUG_FillJobErrorBuf(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  JobDebugTables* t = FindDebugTables(psJob->Id, false);
  if (!t) return 0;
  // Clearing first leaves empty records behind the last error, which is how the print finds the
  // end.
  memset(t->asErrors, 0, sizeof t->asErrors);
  int n = 0;
  for (const DEBUG_JOB_BLOCK_RECORD_def& r : t->asBlocks) {
    // Errors beyond the table's size are left out.
    if (n == DEBUG_JOB_ERROR_RECORDS) break;
    if (!IsNormal(r)) t->asErrors[n++] = r;
  }
  return n;
}

int DEBUG_PrintJobErrorBuf(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  // Printing creates no tables: a job without debug records still gets the line of general
  // figures.
  JobDebugTables* t = FindDebugTables(psJob->Id, false);
  DWORD stillWaits = 0, writes = 0;
  if (t)
    for (const DEBUG_JOB_BLOCK_RECORD_def& r : t->asBlocks) {
      // Adds 1 for a block with more reads than writes, however large the gap, so this is a number
      // of blocks and not of missing writes.
      stillWaits += r.dwReads > r.dwWrites;
      writes += r.dwWrites;
    }
  const DWORD valid = psJob->psVolumeMap ? psJob->psVolumeMap->dwNumberOfValidBlocks : 0;
  PrintToTrace(
      "\n***** DUMP ERRORS IN (JOB %d)... *****\nGeneral Params: TotValids=%d,TotReads=%d,StillWaits=%d,"
      "TotWrites=%d,CurStorage=%d,WaitToCow=%d,CheckPoints=%d\n",
      static_cast<int>(psJob->Id), static_cast<int>(valid), static_cast<int>(Ld(psJob->dwTotalNumberOfBlocksRead)),
      static_cast<int>(stillWaits), static_cast<int>(writes), static_cast<int>(psJob->dwCurrentNumberOfStorageBlocks),
      static_cast<int>(psJob->sDataMoverB.dwNumberOfWaitingForWriteCowRequests),
      static_cast<int>(psJob->dwNumberOfInProgressCheckPoints));
  if (!t) return 1;
  int empty = 0;
  for (const DEBUG_JOB_BLOCK_RECORD_def& r : t->asErrors) {
    // The first empty record is still printed and the second ends the list, so three errors give
    // four lines.
    if (IsEmpty(r) && ++empty == 2) break;
    PrintToTrace("%d.%d: read=%d,write=%d,cowNew=%d,cowOld=%d,status=%d\n", static_cast<int>(r.dwMegablock),
                 static_cast<int>(r.dwBlock), static_cast<int>(r.dwReads), static_cast<int>(r.dwWrites),
                 static_cast<int>(r.dwCowNew), static_cast<int>(r.dwCowOld), static_cast<int>(r.dwStatus));
  }
  return 1;
}

// ------------------------------------------------------------ debug commands

int DM_SHOW_MegaBlockBlocksInformation(const FSI_MEGABLOCK_LUT* psLUT, DWORD dwJobID) {
  if (!psLUT) return 0;
  PrintToTrace("MegaBlock number [%d]\n", static_cast<int>(psLUT->dwMegablockNumber));
  PrintToTrace("There are [%d] valid blocks in the LUT\n", static_cast<int>(psLUT->dwNumberOfValidBlocks));
  int n = 0;
  for (DWORD b = 0; b < FSI_BLOCKS_IN_MEGABLOCK; ++b) {
    const FSI_MEGABLOCK_LUT_ENTRY_def& e = psLUT->asEntries[b];
    // Entries without an offset are skipped unless they name the job asked for; job number 0 turns
    // that exception off.
    if (e.dwOffset == FSI_LUT_INVALID && !(dwJobID && e.dwJobId == dwJobID)) continue;
    PrintToTrace("%03d Block [%d] is from JOB [%d] in offset [%d]\n", n++, static_cast<int>(b),
                 static_cast<int>(e.dwJobId), static_cast<int>(e.dwOffset));
  }
  return 1;
}

int DM_SHOW_JobMegaBlockLUT(DWORD dwJobID, DWORD dwMegablock) {
  auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
  memset(lut.get(), 0, sizeof *lut);
  VolumeControlHandle_def h = BlockMapOf(dwJobID);
  DWORD valid = 0;
  // Widened before the multiplication, so that the block number of a high megablock is not cut to
  // 32 bits.
  if (!VCMLIB_S_GetBlocksControlData(&h, static_cast<QWORD>(dwMegablock) * FSI_BLOCKS_IN_MEGABLOCK,
                                     FSI_BLOCKS_IN_MEGABLOCK, lut->asEntries) ||
      !VCMLIB_S_GetNumberOfValidBlocks(&h, dwMegablock, &valid)) {
    PrintToTrace("Sorry, can't read the LUT of megablock [%d] of JOB [%d]\n", static_cast<int>(dwMegablock),
                 static_cast<int>(dwJobID));
    return 0;
  }
  lut->dwMegablockNumber = dwMegablock;
  lut->dwNumberOfValidBlocks = valid;
  return DM_SHOW_MegaBlockBlocksInformation(lut.get(), dwJobID);
}

namespace {

// The per-megablock lines and totals of a volume map.
int PrintVolumeMap(const FSI_VOLUME_MAP_def* psMap, DWORD dwJobID) {
  // The block map is read under the number the volume map names, which may differ from dwJobID;
  // dwJobID serves to count the entries that belong to the job.
  VolumeControlHandle_def h = BlockMapOf(psMap->dwBlockMapJobID);
  std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> table(FSI_BLOCKS_IN_MEGABLOCK);
  DWORD megablock = 0, recordedMegablocks = 0, countedMegablocks = 0, counted = 0, onJob = 0;
  if (!VCMLIB_S_GetFirstValidMegablockInVolume(&h, &megablock)) return 0;
  // All ones is the library's answer for no further megablock. A read that fails on the way
  // returns 0 and leaves the lines printed so far without totals.
  while (megablock != 0xFFFFFFFFu) {
    DWORD recorded = 0;
    if (!VCMLIB_S_GetNumberOfValidBlocks(&h, megablock, &recorded) ||
        !VCMLIB_S_GetBlocksControlData(&h, static_cast<QWORD>(megablock) * FSI_BLOCKS_IN_MEGABLOCK,
                                       FSI_BLOCKS_IN_MEGABLOCK, table.data()))
      return 0;
    // Counted from the entries themselves, to be set against the number the library has recorded
    // for the megablock.
    DWORD withOffset = 0, mine = 0;
    for (const FSI_MEGABLOCK_LUT_ENTRY_def& e : table) {
      withOffset += e.dwOffset != FSI_LUT_INVALID;
      mine += e.dwOffset != FSI_LUT_INVALID && e.dwJobId == dwJobID;
    }
    // The tables are copies read through the block-map library: no address.
    PrintToTrace("MegaBlock [%d] has [%d] valid blocks, counted [%d], on this job [%d] , memory address [0x%x]\n",
                 static_cast<int>(megablock), static_cast<int>(recorded), static_cast<int>(withOffset),
                 static_cast<int>(mine), 0u);
    // A megablock the walk visits but whose recorded number is 0 is left out here, so the two
    // figures of the total line then differ.
    recordedMegablocks += recorded != 0;
    ++countedMegablocks;
    counted += withOffset;
    onJob += mine;
    if (!VCMLIB_S_GetNextValidMegablockInVolume(&h, megablock, &megablock)) return 0;
  }
  PrintToTrace("There are [%d] valid mega-blocks in the volume mapping, counted [%d]\n",
               static_cast<int>(recordedMegablocks), static_cast<int>(countedMegablocks));
  PrintToTrace("There are [%d] valid blocks in the volume mapping, counted [%d], belong to this job [%d]\n",
               static_cast<int>(psMap->dwNumberOfValidBlocks), static_cast<int>(counted), static_cast<int>(onJob));
  return 1;
}

}  // namespace

int DM_SHOW_VolumeMappingInformation(DWORD dwJobID) {
  // An active job's map lives as long as the job: printed under the job-queues lock.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (job && job->psVolumeMap) {
    PrintToTrace("Got volume mapping from active JOB [%d] \n", static_cast<int>(dwJobID));
    // The result is kept so that the lock can be given back before returning.
    const int r = PrintVolumeMap(job->psVolumeMap, dwJobID);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return r;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Reached when the job is not active or has no map. The cache is asked without the job-queues
  // lock, and the borrow lasts until this function returns.
  BorrowedSnapshot snapshot(dwJobID);
  if (!snapshot.Volume()) {
    PrintToTrace("Sorry can't find JOB [%d] in cahce\n", static_cast<int>(dwJobID));
    return 0;
  }
  if (!snapshot.Map()) {
    PrintToTrace("Sorry can't get volume mapping \n");
    return 0;
  }
  return PrintVolumeMap(snapshot.Map(), dwJobID);
}

int DM_SNAPSHOT_JOB_DumpSectors(DWORD dwJobID, DWORD dwFirstSector, DWORD dwCount) {
  BorrowedSnapshot snapshot(dwJobID);
  if (!snapshot.Map()) {
    EVENT_LOG_TRACE(14, DM, "Sorry, Can't get volume mapping for JOB %d \n", static_cast<int>(dwJobID));
    return 0;
  }
  BYTE sector[FSI_SECTOR_SIZE];
  for (DWORD i = 0; i < dwCount; ++i) {
    // The sum is made in 64 bits, so a range that starts near the 32-bit limit does not wrap to
    // sector 0.
    const QWORD s = static_cast<QWORD>(dwFirstSector) + i;
    PrintToTrace("Dumping information of sector [%d] from job [%d] \n", static_cast<int>(s), static_cast<int>(dwJobID));
    if (!DM_CATALOG_JOB_ReadSectorsFromRepository(snapshot.Map(), sector, s, 1)) {
      PrintToTrace("Couldn't find sector in repository\n");
      // A sector that cannot be read does not stop the dump; the result is 1 once the map was
      // found, even if no sector was.
      continue;
    }
    TraceSectorHead(sector);
  }
  return 1;
}

// Expects text such as "JOB12,JOB15" and returns 1 when both snapshots have the same runs of
// sectors with the same contents, else 0.
int DM_SNAPSHOT_JOB_Compare(const char* pszText) {
  int first = 0, second = 0;
  // A partly parsed text resets both numbers. Null text leaves them 0 too, and both cases end in
  // the complaint about wrong numbers below.
  if (pszText && sscanf(pszText, "JOB%d,JOB%d", &first, &second) != 2) first = second = 0;
  char path[CRASH_FOLDER_SIZE + 64];
  snprintf(path, sizeof path, "%s/" DM_COMPARISON_FILE_FORMAT, szFilesPath, first, second);
  // Opened before the numbers are checked, so that the complaint reaches the report as well.
  // Appending keeps earlier reports; without a file the report goes to standard output.
  FILE* file = fopen(path, "a");
  FILE* out = file ? file : stdout;
  // Every return after this point must go through here: it closes the report, or flushes standard
  // output, which must stay open.
  auto finish = [&](int iResult) {
    if (file) fclose(file);
    else fflush(stdout);
    return iResult;
  };
  if (first <= 0 || second <= 0) {
    EVENT_LOG_TRACE(14, DM, "DM_SNAPSHOT_JOB_Compare: Sorry, wrong JOB numbers \n");
    fprintf(out, "Sorry, wrong JOB numbers \n");
    return finish(0);
  }
  BorrowedSnapshot one(static_cast<DWORD>(first)), two(static_cast<DWORD>(second));
  if (!one.Map() || !two.Map()) {
    fprintf(out, "Sorry can't find JOB [%d] in cahce\n", !one.Map() ? first : second);
    return finish(0);
  }
  fprintf(out, "COMPARISON of jobs %d and %d Started\n", first, second);
  std::vector<BYTE> a(kCompareChunkSectors * FSI_SECTOR_SIZE), b(a.size());
  // All ones means before the first sector when passed in as the position, and no further run when
  // it comes back as a first sector.
  QWORD after1 = ~0ULL, after2 = ~0ULL, compared = 0, different = 0;
  bool ok = true;
  for (;;) {
    QWORD first1 = 0, first2 = 0;
    DWORD length1 = 0, length2 = 0;
    if (!FSI_S_GetNextLogicalSectorRange(one.Map(), after1, &first1, &length1) ||
        !FSI_S_GetNextLogicalSectorRange(two.Map(), after2, &first2, &length2)) {
      fprintf(out, "Couldn't get the next run of sectors\n");
      ok = false;
      break;
    }
    // The first snapshot ended: so must the second.
    if (first1 == ~0ULL && first2 == ~0ULL) break;
    // Runs must match in start and length. This also catches one snapshot ending before the other,
    // since all ones then meets a real sector number.
    if (first1 != first2 || length1 != length2) {
      fprintf(out, "The runs of sectors differ: %lld (%u sectors) <> %lld (%u sectors)\n",
              static_cast<long long>(first1), length1, static_cast<long long>(first2), length2);
      ok = false;
      break;
    }
    fprintf(out, "Comparing from %lld -> %u sectors \n", static_cast<long long>(first1), length1);
    // A run of 600 sectors from 1000 is read as 256 at 1000, 256 at 1256 and 88 at 1512.
    for (QWORD at = first1; ok && at < first1 + length1; at += kCompareChunkSectors) {
      const DWORD n = static_cast<DWORD>(std::min<QWORD>(kCompareChunkSectors, first1 + length1 - at));
      if (!DM_CATALOG_JOB_ReadSectorsFromRepository(one.Map(), a.data(), at, n) ||
          !DM_CATALOG_JOB_ReadSectorsFromRepository(two.Map(), b.data(), at, n)) {
        fprintf(out, "Couldn't read sectors %lld to %lld\n", static_cast<long long>(at),
                static_cast<long long>(at + n - 1));
        ok = false;
        break;
      }
      for (DWORD k = 0; k < n; ++k) {
        const BYTE* x = a.data() + static_cast<size_t>(k) * FSI_SECTOR_SIZE;
        const BYTE* y = b.data() + static_cast<size_t>(k) * FSI_SECTOR_SIZE;
        // A difference is reported and the comparison goes on, so the final figure covers all the
        // sectors compared.
        if (!memcmp(x, y, FSI_SECTOR_SIZE)) continue;
        ++different;
        fprintf(out, "Sector %lld is different \n", static_cast<long long>(at + k));
        fprintf(out, "Sector %lld in Job %d\n", static_cast<long long>(at + k), first);
        INI_S_PrintSector(x, at + k, 1, out, 0);
        fprintf(out, "Sector %lld in Job %d\n", static_cast<long long>(at + k), second);
        INI_S_PrintSector(y, at + k, 1, out, 0);
      }
    }
    // The break above leaves just the chunk loop; this one ends the walk over the runs after a
    // failed read.
    if (!ok) break;
    compared += length1;
    // The position is the last sector done: after a run of 600 from 1000 it is 1599, and the next
    // run is sought behind it.
    after1 = after2 = first1 + length1 - 1;
  }
  // Checks that the runs covered every valid block of the first snapshot. The second needs no
  // check of its own here, because its runs had the same lengths.
  const QWORD expected = static_cast<QWORD>(one.Map()->dwNumberOfValidBlocks) * FSI_SECTORS_PER_BLOCK;
  // Skipped after an early end, where the total is short anyway and the cause is already in the
  // report.
  if (ok && compared != expected) {
    fprintf(out, "Wrong number of total sectors [%lld] <> [%lld] \n", static_cast<long long>(compared),
            static_cast<long long>(expected));
    ok = false;
  }
  fprintf(out, "[%lld] Sectors are diffrent out of [%lld] sectors\n", static_cast<long long>(different),
          static_cast<long long>(compared));
  // Zero differing sectors is not enough: a failed read, unequal runs or a wrong total also fail
  // the comparison.
  const bool same = ok && different == 0;
  fprintf(out, same ? "COMPARISON of jobs %d and %d succeeded\n" : "COMPARISON of jobs %d and %d failed\n", first,
          second);
  fprintf(out, "**********************************\n\n\n");
  return finish(same ? 1 : 0);
}
