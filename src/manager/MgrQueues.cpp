// The resource guards: the memory check of "tMGR_C3" and the reaction to a
// message queue over its job-abort threshold, which aborts one running
// snapshot job to relieve the load.
#include "cow/CowSync.h"
#include "agents/AGI.h"
#include "datamover/DM.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/Date.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrMaintenance.h"
#include "foundation/EventLog.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Names of the plain queues whose overflow a job abort can relieve.
constexpr const char* kCowSyncQueue = "COW_SYNC_MsgQ";
constexpr const char* kDasQueue = "DAS_sMessageQueue";
constexpr const char* kKzCliQueue = "KZCLI_sMessageQueue";
// Free places the data mover's queue must still have before an abort is started. With a maximum of
// 100, a count of 79 still lets the abort run and a count of 80 does not.
constexpr DWORD kDmQueueReserve = 20;


// Null selects MGR_S_ReadMemoryStatus. The pointer is read and written with atomic operations, so
// a source can be set while a memory check runs on another thread.
MGR_MEMORY_STATUS_SOURCE_def s_pfnMemoryStatus = nullptr;
// A flag, not a counter: several overflows before the next tick lead to one abort.
std::atomic<DWORD> s_flAbortPending{0};

// Takes the first number after the key and turns kB into bytes, so "MemTotal: 2048 kB" gives
// 2097152. A missing key and a value of zero both give 0.
QWORD MeminfoValue(const char* pszText, const char* pszKey) {
  const char* at = strstr(pszText, pszKey);
  if (!at) return 0;
  return strtoull(at + strlen(pszKey), nullptr, 10) * 1024;
}

void ShowTables() {
  MEM_S_ShowTable();
  MSGQ_S_ShowTable();
  MSGQPRIORITY_S_ShowTable();
  COW_SYNC_S_AddMessage(COW_SHOW_STATUS_MESSAGE, nullptr, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE);
}

// Steps 6 to 9 of the queue reaction, with the job-queues lock taken here.
void AbortOneSnapshot() {
  MGR_S_RegisterMessages();
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The first pass only counts the active jobs, which the random start below needs as its range.
  // An id of 0 in "next" marks the end of the list.
  DWORD id = 0, next = 0, count = 0;
  while (JOB_S_GetNextActiveJobId(&id, &next) && next) {
    ++count;
    id = next;
  }
  if (!count) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: Couldn't find a job to abort, there are no active jobs \n");
    return;
  }
  // The random start spreads the aborts over the jobs instead of hitting the first one each time.
  // With 5 active jobs and a draw of 13, start is 3: three ids are passed over and the search
  // begins at the fourth. The seed is in whole seconds, so two calls within one second draw the
  // same number.
  srand(static_cast<unsigned>(DATE_S_GetNowInMilisecs() / 1000));
  const DWORD start = static_cast<DWORD>(rand()) % count;
  id = 0;
  DWORD index = 0, searched = 0;
  JOB_RECORD_def* chosen = nullptr;
  for (;;) {
    if (!JOB_S_GetNextActiveJobId(&id, &next)) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: Couldn't find a job to abort, Searched [%d] jobs (1) \n",
                      static_cast<int>(searched));
      break;
    }
    if (!next) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: Couldn't find a job to abort, Searched [%d] jobs (2) \n",
                      static_cast<int>(searched));
      break;
    }
    id = next;
    if (index++ < start) continue;
    ++searched;
    JOB_RECORD_def* j = JOB_S_GetActiveJobByID(id);
    // An id can be listed without a job record behind it; the search then moves on to the next id.
    if (!j) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: Couldn't find active job [%d], trying another\n",
                      static_cast<int>(id));
      continue;
    }
    // Only full, incremental and differential snapshots qualify; jobs of other types are passed
    // over.
    if (j->eType == JOB_TYPE_SNAPSHOT && (j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_INCREMENTAL ||
                                          j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL)) {
      chosen = j;
      break;
    }
  }
  // The state is looked at after the choice, so a chosen job that is not running is left alone and
  // no other is tried in its place.
  if (chosen && chosen->eState == JOB_STATE_RUNNING) {
    EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: resources exceeded, aborting job [%d]\n",
                    static_cast<int>(chosen->Id));
    // The job-queues lock is already held here, hence the form of the abort that does not take it.
    JOB_S_AbortWithoutTakingSemaphoreEx(chosen->Id, MGR_CLOG_QUEUE_ABORT);
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

}  // namespace

// Fills the status from the proc file system, in bytes. It answers 0 when the file cannot be
// opened or gives no total memory; the virtual fields are then still zero, so the caller must not
// use the status.
int MGR_S_ReadMemoryStatus(MGR_MEMORY_STATUS_def* psStatus) {
  memset(psStatus, 0, sizeof *psStatus);
  FILE* f = fopen("/proc/meminfo", "r");
  if (!f) return 0;
  char text[8192];
  // One byte is kept back for the closing zero that the text search in MeminfoValue relies on.
  size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  psStatus->qwTotalPhysical = MeminfoValue(text, "MemTotal:");
  psStatus->qwAvailablePhysical = MeminfoValue(text, "MemAvailable:");
  psStatus->qwTotalPageFile = MeminfoValue(text, "SwapTotal:");
  psStatus->qwAvailablePageFile = MeminfoValue(text, "SwapFree:");
  if (!psStatus->qwTotalPhysical) return 0;
  // The address space: unlimited counts as plenty.
  struct rlimit limit {};
  // This is the largest positive signed 64-bit number, and it stays in place when no limit is set
  // or the limit cannot be read.
  psStatus->qwTotalVirtual = psStatus->qwAvailableVirtual = ~0ull >> 1;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // If the process status cannot be read, this stays 0 and the whole limit counts as available.
    QWORD used = 0;
    if (FILE* s = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, s))
        if (strncmp(line, "VmSize:", 7) == 0) used = strtoull(line + 7, nullptr, 10) * 1024;
      fclose(s);
    }
    psStatus->qwTotalVirtual = limit.rlim_cur;
    // A limit of 4 GB with 1 GB in use leaves 3 GB. Use at or above the limit gives 0, because the
    // unsigned difference would otherwise wrap to a huge value.
    psStatus->qwAvailableVirtual = used < limit.rlim_cur ? limit.rlim_cur - used : 0;
  }
  return 1;
}

// The release store pairs with the acquire load in MGR_S_CheckMemoryConsumption. Passing null goes
// back to the built-in reader.
void MGR_S_SetMemoryStatusSource(MGR_MEMORY_STATUS_SOURCE_def pfnSource) {
  __atomic_store_n(&s_pfnMemoryStatus, pfnSource, __ATOMIC_RELEASE);
}

// Answers 1 on every path, also when no status could be read. The outcome shows only in the
// recorded percentage, the traces and MGR_flResetAppliance.
int MGR_S_CheckMemoryConsumption(void) {
  MGR_MEMORY_STATUS_def s;
  MGR_MEMORY_STATUS_SOURCE_def source = __atomic_load_n(&s_pfnMemoryStatus, __ATOMIC_ACQUIRE);
  if (!(source ? source : MGR_S_ReadMemoryStatus)(&s)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_CheckMemoryConsumption: Can't get memory consumption information \n");
    return 1;
  }
  constexpr QWORD kMB = 1048576;
  // Physical memory and swap are judged as one sum, in whole megabytes. With 8000 in total and
  // 2000 available the use is 75 percent; fractions are cut off, so 89.9 counts as 89.
  const QWORD available = s.qwAvailablePhysical / kMB + s.qwAvailablePageFile / kMB;
  const QWORD total = s.qwTotalPhysical / kMB + s.qwTotalPageFile / kMB;
  const QWORD totalVirtual = s.qwTotalVirtual / kMB, availableVirtual = s.qwAvailableVirtual / kMB;
  // Without this test the division below would have no finite result, and its conversion to an
  // integer would be undefined.
  if (!total) return 1;
  const float use = 100.0f - static_cast<float>(available) / static_cast<float>(total) * 100.0f;
  const DWORD percent = static_cast<DWORD>(use);
  const DWORD recorded = MGR_dwLastOccupiedMemoryPercentage.load(std::memory_order_relaxed);
  const auto lines = [&](bool reset) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_CheckMemoryConsumption: total physical is - [%d] available physical is - [%d]\n",
                    static_cast<int>(total), static_cast<int>(available));
    EVENT_LOG_TRACE(4, MGR, "MGR_S_CheckMemoryConsumption: total virtual is - [%d] available virtual is - [%d]\n",
                    static_cast<int>(totalVirtual), static_cast<int>(availableVirtual));
    EVENT_LOG_TRACE(4, MGR, reset ? "MGR_S_CheckMemoryConsumption: availabel virtual is - [%d] physical percentage is - [%d]: we will reset \n"
                                  : "MGR_S_CheckMemoryConsumption: availabel virtual is - [%d] physical percentage is - [%d]\n",
                    static_cast<int>(availableVirtual), static_cast<int>(percent));
  };
  // Either condition is enough: a process short of address space is reset even when the machine
  // has plenty of memory left.
  if (percent >= MGR_MEMORY_RESTART_PERCENT || availableVirtual < MGR_MEMORY_MIN_VIRTUAL_MB) {
    MGR_dwLastOccupiedMemoryPercentage.store(percent, std::memory_order_relaxed);
    lines(true);
    ShowTables();
    lines(true);
    EVENT_LOG_TRACE(4, MGR, "DEBUG_STOP_EXECUTION at %s(%d)\n", "MgrQueues.cpp", __LINE__);
    MGR_flResetAppliance = 1;
  } else if ((percent > MGR_MEMORY_REPORT_PERCENT && recorded < percent) || percent > recorded + MGR_MEMORY_REPORT_STEP) {
    // Above the report threshold each rise is reported; below it, only a jump of more than the
    // step. Were the step 5 and the recorded value 40, then 46 would be reported and 45 not. The
    // recorded value does not fall when the use falls, so the same level is not reported again and
    // again.
    MGR_dwLastOccupiedMemoryPercentage.store(percent, std::memory_order_relaxed);
    lines(false);
    ShowTables();
    lines(false);
  }
  return 1;
}

// Answers 1 when an abort was attempted or left for later, 0 when nothing is done. iKind must
// match the queue: 1 means a priority queue and any other value a plain one, and the name is read
// through that type.
int MGR_S_MSGQResourcesExceeded(void* pQueue, void* pMessage, int iKind) {
  if (!pQueue) return 0;
  EVENT_LOG_TRACE(14, MGR, "MGR_S_MSGQResourcesExceeded: message queue [%s] is over its limit\n",
                  iKind == 1 ? static_cast<MSGQPRIORITY_def*>(pQueue)->szName : static_cast<MSGQ_def*>(pQueue)->szName);
  int abort = 0;
  if (iKind == 1) {
    const char* name = static_cast<MSGQPRIORITY_def*>(pQueue)->szName;
    // Priority queues are matched by the start of their name, ignoring case, so a whole family of
    // queues qualifies. Plain queues below must match exactly.
    if (strncasecmp(name, "tVA", 3) == 0) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_MSGQResourcesExceeded: Agent message queue has overflowed\n");
      abort = 1;
    } else if (strncasecmp(name, "tKZC", 4) == 0) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_MSGQResourcesExceeded: KZCLI message queue has overflowed\n");
      abort = 1;
    }
  } else {
    const char* name = static_cast<MSGQ_def*>(pQueue)->szName;
    if (strcmp(name, kCowSyncQueue) == 0) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_MSGQResourcesExceeded: COW Sync message queue has overflowed\n");
      abort = 1;
    } else if (strcmp(name, kDasQueue) == 0) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: DAS message queue has overflowed\n");
      abort = 1;
    } else if (strcmp(name, DM_QUEUE_NAME) == 0) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: DM message queue has overflowed\n");
      abort = 1;
      if (pMessage && static_cast<DM_MESSAGE_def*>(pMessage)->dwCommand == DM_EXECUTION_JOB_JOB_ABORT) {
        EVENT_LOG_TRACE(12, MGR,
                        "JOB_S_MSGQResourcesExceeded: We will not initiate a job abort to avoid a deadlock with current "
                        "job abort\n");
        // A job abort is already under way when this message cannot be posted. A null pMessage is
        // treated like any other message.
        abort = 0;
      }
    } else if (strcmp(name, AGI_QUEUE_NAME) == 0) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: AGI message queue has overflowed\n");
      abort = 1;
    } else if (strcmp(name, kKzCliQueue) == 0) {
      EVENT_LOG_TRACE(14, MGR, "JOB_S_MSGQResourcesExceeded: KZCLI message queue has overflowed\n");
      abort = 1;
    }
  }
  // The abort itself posts to the data mover's queue.
  if (abort && DM_sMessageQueue && Ld(DM_sMessageQueue->dwCount) + kDmQueueReserve >= DM_sMessageQueue->dwMaximum) {
    EVENT_LOG_TRACE(12, MGR, "JOB_S_MSGQResourcesExceeded: Due to the full DM MSGQ, not aborting a job as planned\n");
    abort = 0;
  }
  if (!abort) return 0;
  // The poster may hold the job-queues lock (job creation posts under it):
  // then the abort is left to the next tick of "tMGR_C".
  if (MGR_hJobQueuesProtectionSemaphore && M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, 0)) {
    // The zero wait only asks whether the lock is free. It is given back at once because
    // AbortOneSnapshot takes it itself.
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    AbortOneSnapshot();
  } else {
    // This path also serves a lock that has not been created yet.
    s_flAbortPending.store(1, std::memory_order_relaxed);
  }
  return 1;
}

// Must be called without the job-queues lock, which AbortOneSnapshot takes. The flag is cleared
// before the abort, so an overflow reported meanwhile sets it again and is not lost. The answer 1
// means that a search was made, not that a job was aborted.
int MGR_S_RunPendingResourceAbort(void) {
  if (!s_flAbortPending.exchange(0, std::memory_order_relaxed)) return 0;
  AbortOneSnapshot();
  return 1;
}
