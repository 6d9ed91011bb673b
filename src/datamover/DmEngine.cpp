// The data mover's engine: start-up, the command table, the posting rules,
// the "tDM" thread and the dispatch of every code to its handler.
#include "datamover/DM.h"
#include "datamover/DmSnapshot.h"
#include "datamover/DmCatalog.h"
#include "datamover/DmRestore.h"
#include "datamover/DmUtil.h"

#include "datamover/DmBlockIo.h"
#include "datamover/DmCow.h"
#include "agents/AGI.h"
#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobInProgress.h"
#include "manager/MGR.h"
#include "security/Security.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Liveness.h"
#include "volumes/VMUpdate.h"

#include <cstring>
#include <mutex>

// The table: name, code; the index is the row. kNeedsJob marks the codes
// whose handler runs only for a message whose record still carries its job.
const DM_COMMAND_INDEX_def DM_szCommandsIndexAsString[DM_COMMANDS_NUMBER] = {
    {"DM_EXECUTION_JOB_JOB_INITIALIZE", 0x100},
    {"DM_EXECUTION_JOB_JOB_FINILIZE", 0x101},
    {"DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS", 0x102},
    {"DM_EXECUTION_JOB_JOB_ABORT", 0x103},
    {"DM_EXECUTION_JOB_RUN_SCRIPT", 0x104},
    {"DM_EXECUTION_JOB_RUN_SCRIPT_REPLY", 0x105},
    {"DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE", 0x200},
    {"DM_EXECUTION_JOB_SNAPSHOT_FINILIZE", 0x201},
    {"DM_EXECUTION_JOB_SNAPSHOT_CALC_BLOCKS_SIGNATURES", 0x202},
    {"DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT", 0x203},
    {"DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT", 0x204},
    {"DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY", 0x205},
    {"DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY", 0x206},
    {"DM_EXECUTION_JOB_SNAPSHOT_CREATE_MIRROR", 0x207},
    {"DM_EXECUTION_JOB_SNAPSHOT_CREATE_MIRROR_REPLY", 0x208},
    {"DM_EXECUTION_JOB_SNAPSHOT_PAUSE", 0x209},
    {"DM_EXECUTION_JOB_SNAPSHOT_RESUME", 0x210},
    {"DM_EXECUTION_JOB_RESTORE_INITIALIZE", 0x300},
    {"DM_EXECUTION_JOB_RESTORE_FINILIZE", 0x301},
    {"DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK", 0x302},
    {"DM_EXECUTION_JOB_CATALOG_INITIALIZE", 0x400},
    {"DM_EXECUTION_JOB_CATALOG_FINILIZE", 0x401},
    {"DM_EXECUTION_JOB_CATALOG_START_CREATION", 0x402},
    {"DM_EXECUTION_JOB_AGENT_START_COW", 0x500},
    {"DM_EXECUTION_JOB_AGENT_STOP_COW", 0x501},
    {"DM_EXECUTION_JOB_AGENT_START_MONITORING", 0x502},
    {"DM_EXECUTION_JOB_AGENT_STOP_MONITORING", 0x503},
    {"DM_EXECUTION_JOB_AGENT_REFINE_COW", 0x504},
    {"DM_EXECUTION_JOB_AGENT_GET_MONITORING_DATA", 0x505},
    {"DM_EXECUTION_JOB_AGENT_RESET_MONITORING_DATA", 0x506},
    {"DM_EXECUTION_JOB_AGENT_DB_QUIESE_START", 0x507},
    {"DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP", 0x508},
    {"DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES", 0x509},
    {"DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES", 0x510},
    {"DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID", 0x511},
    {"DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK", 0x512},
    {"DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES", 0x515},
    {"DM_EXECUTION_JOB_FILESYSTEM_GET_VOLUME_MAPPING", 0x600},
    {"DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK", 0x601},
    {"DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK", 0x602},
    {"DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING", 0x603},
    {"DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK", 0x604},
    {"DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK", 0x605},
    {"DM_EXECUTION_JOB_FILESYSTEM_READ_INCREMENTAL_VOLUME_MAPPING", 0x606},
    {"DM_EXECUTION_JOB_AGENT_START_COW_REPLY", 0x1500},
    {"DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY", 0x1501},
    {"DM_EXECUTION_JOB_AGENT_START_MONITORING_REPLY", 0x1502},
    {"DM_EXECUTION_JOB_AGENT_STOP_MONITORING_REPLY", 0x1503},
    {"DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY", 0x1504},
    {"DM_EXECUTION_JOB_AGENT_GET_MONITORING_DATA_REPLY", 0x1505},
    {"DM_EXECUTION_JOB_AGENT_RESET_MONITORING_DATA_REPLY", 0x1506},
    {"DM_EXECUTION_JOB_AGENT_DB_QUIESE_START_REPLY", 0x1507},
    {"DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP_REPLY", 0x1508},
    {"DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY", 0x1509},
    {"DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES_REPLY", 0x1510},
    {"DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY", 0x1512},
    {"DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS", 0x1513},
    {"DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS_REPLY", 0x1514},
    {"DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY", 0x1515},
    {"DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK_REPLY", 0x1601},
    {"DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY", 0x1602},
    {"DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK_REPLY", 0x1604},
    {"DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK_REPLY", 0x1605},
    {"DM_DIFFERENTIAL_READ_REPOSITORY_BLOCK_REPLY", 0x1606},
    {"DM_DIFFERENTIAL_READ_BLOCK_REPLY", 0x1607},
    {"DM_EXECUTION_JOB_FILESYSTEM_INCREMENTAL_VOLUME_MAPPING_READ_REPLY", 0x1608},
    {"DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY", 0x1609},
    {"DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA", 0x2100},
    {"DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY", 0x2110},
    {"DM_QUICK_COW_JOB_FINILIZE", 0x2101},
    {"DM_EXECUTION_PERIODIC_TEST", 0x3000},
    {"DM_EXECUTION_LAST_COMMAND", 0x3001},
};

namespace {

// DM_Action drops a message with one of these codes, and reports it as handled, when its record is
// no longer the active one of its job ID. A code whose handler uses the record without checking it
// belongs here.
const DWORD kNeedsJob[] = {0x101,  0x104,  0x105,  0x200,  0x201,  0x203,  0x204,  0x205,  0x206,  0x209,
                           0x210,  0x301,  0x302,  0x401,  0x402,  0x500,  0x504,  0x509,  0x510,  0x515,
                           0x600,  0x601,  0x602,  0x603,  0x604,  0x605,  0x606,  0x1509, 0x1510, 0x1513,
                           0x1514, 0x1515, 0x1601, 0x1605, 0x1608, 0x1609, 0x2100, 0x2101};

// The command of the message that stops "tDM" (not in the table).
constexpr DWORD kStopCommand = 0xFFFFFFFFu;

// By table row, like s_apfnHandlers; filled once by DM_BuildIndex from kNeedsJob.
bool s_abNeedsJob[DM_COMMANDS_NUMBER];
// One slot per table row, null until a handler is registered. The slots are atomic because "tDM"
// reads them while another thread may register.
std::atomic<DM_HANDLER_def> s_apfnHandlers[DM_COMMANDS_NUMBER];
std::atomic<DM_JOB_SERVICE_def> s_pfnReadVolumeMappingReply{nullptr};
// Null until DM_CreateOnce has built everything; the posting functions take null as "not started"
// and fail.
std::atomic<MSGQ_def*> s_psQueue{nullptr};
// Raised by DM_S_Stop and lowered just before DM_S_Init starts a thread, so it stays up between a
// stop and the next start.
std::atomic<bool> s_flStop{false};
HANDLE s_hThread = nullptr;
// The queue and the pools outlive DM_S_Stop: a later DM_S_Init finds this set and starts just the
// thread again.
bool s_flCreated = false;

std::once_flag s_indexOnce;

// Builds the map from code to row. Every entry is first set to -1 because the codes are sparse and
// row 0 is a valid row. The table's codes are used as array indexes without a check, so a new one
// must not exceed DM_LAST_INDEXED_CODE.
void DM_BuildIndex(void) {
  for (INT& i : DM_szCommandsNumberPerIndex) i = -1;
  for (DWORD i = 0; i < DM_COMMANDS_NUMBER; ++i) {
    DM_szCommandsNumberPerIndex[DM_szCommandsIndexAsString[i].dwCommand] = static_cast<INT>(i);
    s_abNeedsJob[i] = false;
    for (DWORD code : kNeedsJob)
      if (code == DM_szCommandsIndexAsString[i].dwCommand) s_abNeedsJob[i] = true;
  }
}

// The bound check comes before the array access, so an arbitrary DWORD may be asked for,
// kStopCommand included; it gets -1.
inline INT DM_IndexOf(DWORD dwCommand) {
  return dwCommand <= DM_LAST_INDEXED_CODE ? DM_szCommandsNumberPerIndex[dwCommand] : -1;
}

DWORD DM_NowInSeconds(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// The quick copy-on-write load test of a read: the average disk-channel
// queue length of the job's agents with a report under 10 seconds old is
// above 20. Agents without a fresh report do not count; none counted, no load.
bool DM_QuickCowLoadAbove(JOB_RECORD_def* psJob) {
  if (!AGI_hProtectionSemaphore) return false;
  const DWORD now = DM_NowInSeconds();
  QWORD sum = 0;
  DWORD counted = 0;
  // The semaphore is held over the whole walk because the agent records found by ID are read in
  // place, not copied.
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  for (LIST_ENTRY* e = psJob->sAgentsList.Flink; e != &psJob->sAgentsList; e = e->Flink) {
    const JOB_AGENT_INFO_def* agent = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
    const AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(agent->dwAgentID);
    if (!a) continue;
    const DWORD reported = Ld(a->tDASQueueLengthTime);
    // The second half accepts a report stamped slightly ahead of now. With now 100 and reported
    // 103 the first difference wraps to a huge number, but 103 - 100 = 3 is under the limit and
    // the report counts.
    if (now - reported < DM_QUICK_COW_REPORT_AGE || (reported > now && reported - now < DM_QUICK_COW_REPORT_AGE)) {
      sum += Ld(a->dwDASQueueLength);
      ++counted;
    }
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  // Testing counted first avoids a division by zero. The average is a whole number: lengths 20 and
  // 21 give 41 / 2 = 20, which is not above 20.
  return counted && sum / counted > DM_QUICK_COW_LOAD_LIMIT;
}

// Works from the job ID and not from the record, which may have been released by the time the
// handler has failed.
void DM_AbortFailedJob(DWORD dwJobID, DWORD dwCommand) {
  EVENT_LOG_TRACE(18, DM, "DM_Cyclic: JOB%d will abort, due to failure in [%s]\n", static_cast<int>(dwJobID),
                  DM_GetCommandStringByEnum(dwCommand));
  if (!JOB_S_AbortEx(dwJobID, DM_EVENT_HANDLER_FAILED, dwJobID, DM_GetCommandStringByEnum(dwCommand)))
    EVENT_LOG_TRACE(18, DM, "DM_Cyclic: Failed in aborting the JOB ID [%d], (line %d)\n", static_cast<int>(dwJobID),
                    __LINE__);
}

// Waits while the server's reset flag is raised; false when asked to stop.
bool DM_WaitWhileResetRequested(void) {
  while (MGR_flResetAppliance.load() == 1) {
    // One look at the reset flag covers about a second, in 20 sleeps of 50 ms, so that a stop
    // request is noticed without waiting for the whole second.
    for (int i = 0; i < 20; ++i) {
      if (s_flStop.load(std::memory_order_acquire)) return false;
      Sleep(50);
    }
  }
  return !s_flStop.load(std::memory_order_acquire);
}

// Handles one message at a time: take it, mark the job, run DM_Action with volume updates
// suspended, abort the job when the result is 0, free the message. A handler that blocks therefore
// holds up the messages behind it.
void DM_Cyclic(void*) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  for (;;) {
    if (!DM_WaitWhileResetRequested()) return;
    auto* m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 1));
    if (!m) continue;
    // A message taken while the flag went up waits with the queue.
    if (m->dwCommand != kStopCommand && !DM_WaitWhileResetRequested()) {
      // A false answer from the wait means a stop was asked for, so this message won't be handled.
      // It has already left the queue, where the draining loop of DM_S_Stop can't find it, and so
      // gets the same treatment here.
      DM_COW_S_DropProtectedRead(m);
      MSGQ_S_FreeMessage(queue, m);
      return;
    }
    // The command alone does not end the thread: the stop flag must be up and the job null.
    // Otherwise the message goes on to DM_Action, which finds no row for it and fails.
    if (m->dwCommand == kStopCommand && !m->psJob && s_flStop.load(std::memory_order_acquire)) {
      MSGQ_S_FreeMessage(queue, m);
      return;
    }
    // Each message uses up one unit of the slow-down and pays for it with a sleep of 1 ms. A
    // failed exchange reloads slow, so the loop ends either with one unit taken or with none left.
    DWORD slow = DM_dwSlowDMOperation.load(std::memory_order_relaxed);
    while (slow > 0 && !DM_dwSlowDMOperation.compare_exchange_weak(slow, slow - 1, std::memory_order_relaxed)) {
    }
    if (slow > 0) Sleep(1);
    // A message for the job disarms its zombie watch. Marked before the
    // handler runs (after it the record may already be released: a job
    // finished by the handler's end, or by its waiter), and only while the
    // record is still the job's active one: a message may outlive its job.
    if (m->psJob)
      JOB_S_WithActiveJob(
          m->psJob, m->dwJobID,
          [](JOB_RECORD_def* j, void* c) { St(j->sDataMoverA.dwLastCommand, *static_cast<const DWORD*>(c)); },
          &m->dwCommand);
    const int suspended = VM_S_SuspendUpdate();
    const int result = DM_Action(m);
    // Resumed only if the suspension above succeeded, which keeps the two calls paired.
    if (suspended) VM_S_ResumeUpdate();
    if (!result) {
      EVENT_LOG_TRACE(8, DM, "DM_Cyclic: Message activation failed. Execution Job: [0x%X], message counter [%d]\n",
                      m->dwCommand, static_cast<int>(m->dwMessageCounter));
      // The pointer is only tested here, not followed, since the handler may have let the record
      // go; the ID comes from the message.
      if (m->psJob) {
        DM_AbortFailedJob(m->dwJobID, m->dwCommand);
      } else if (m->dwCommand == DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK) {
        // A protected read is posted without a record and carries its job ID as the second DWORD
        // of the payload. memcpy reads it whatever the alignment of the byte array.
        DWORD id;
        memcpy(&id, m->abPayload + sizeof(DWORD), sizeof id);
        DM_AbortFailedJob(id, m->dwCommand);
      } else {
        EVENT_LOG_TRACE(16, DM, "DM_Cyclic: A JOB message was in error, but we do not know the JOB ID\n");
      }
    }
    MSGQ_S_FreeMessage(queue, m);
  }
}

// The storage blocks live in mapped memory, every other pool on the heap.
int DM_CreatePool(MEM_POOL_def* pool, DWORD dwSize, const char* pszName, const char* pszError) {
  // A pool that already has its lock was created by an earlier call and is kept as it is.
  if (pool->hLock) return 1;
  int created = pool == &DM_sStorageBlocksMemoryPool
                    ? MEM_S_CreateMappedMEMPool(pool, dwSize, DM_POOL_INITIAL, DM_POOL_GROWTH, pszName)
                    : MEM_S_CreateMEMPool(pool, dwSize, DM_POOL_INITIAL, DM_POOL_GROWTH, pszName);
  if (created) return 1;
  EVENT_LOG_TRACE(18, DM, "%s", pszError);
  return 0;
}

// Creates the semaphore, the queue and the pools in that order. s_flCreated is set at the very
// end, so an attempt that failed halfway does not count as done.
int DM_CreateOnce(void) {
  if (s_flCreated) return 1;
  DM_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!DM_hProtectionSemaphore) {
    EVENT_LOG_TRACE(18, DM, "DM_S_Init: Could not create DM_hProtectionSemaphore.\n");
    return 0;
  }
  // A configured size of zero or below becomes 0 and is then raised to the minimum below, instead
  // of turning into a huge unsigned number.
  DWORD maximum = static_cast<DWORD>(VOK_CONF_sStaticConfiguration.dwDMSize > 0 ? VOK_CONF_sStaticConfiguration.dwDMSize : 0);
  if (maximum < DM_QUEUE_MINIMUM_MAXIMUM) {
    EVENT_LOG_TRACE(12, DM,
                    "DM_S_Init: The manually defined DM MSGQ max size (%d) is less than its initial size (%d). Setting "
                    "max size to (%d)\n",
                    static_cast<int>(maximum), DM_QUEUE_INITIAL, DM_QUEUE_MINIMUM_MAXIMUM);
    maximum = DM_QUEUE_MINIMUM_MAXIMUM;
  }
  // The alert level is 90 percent of the maximum, 9000 for 10000. The product is taken in 64 bits
  // because from about 47.7 million on, maximum * 90 no longer fits a DWORD.
  const DWORD alert = static_cast<DWORD>(static_cast<QWORD>(maximum) * 90 / 100);
  EVENT_LOG_TRACE(4, DM, "DM_S_Init: Creating DM_MSGQ. Initial size:%d, Maximal size: %d, alert size  (%d)\n",
                  DM_QUEUE_INITIAL, static_cast<int>(maximum), static_cast<int>(alert));
  DM_sMessageQueue = MSGQ_S_Create(DM_QUEUE_NAME, sizeof(DM_MESSAGE_def), DM_QUEUE_INITIAL, DM_QUEUE_GROWTH, maximum,
                                   MSGQ_FIFO, 1, alert);
  if (!DM_sMessageQueue) {
    EVENT_LOG_TRACE(18, DM, "DM_S_Init: Could not create DM_sMessageQueue.\n");
    return 0;
  }
  if (!DM_CreatePool(&DM_sStorageBlocksMemoryPool, DM_STORAGE_BLOCK_SIZE, "DM_sStorageBlocksMemoryPool",
                     "DM_S_Init: Could not create DM_sStorageBlocksMemoryPool.\n"))
    return 0;
  if (!DM_S_InitStorageBlockControlPool()) {
    EVENT_LOG_TRACE(18, DM, "DM_S_Init: Could not create DM_sStorageBlocksControlMemoryPool.\n");
    return 0;
  }
  if (!DM_CreatePool(&DM_sRefineWaitingListMemoryPool, DM_REFINE_WAITING_ENTRY_SIZE, "DM_sRefineWaitingListMemoryPool",
                     "DM_S_Init: Could not create DM_sRefineWaitingListMemoryPool.\n"))
    return 0;
  // Published after the last pool exists: from here on other threads can post, and what they post
  // may rely on the pools.
  s_psQueue.store(DM_sMessageQueue, std::memory_order_release);
  s_flCreated = true;
  return 1;
}

}  // namespace

// Holds the row of a code, or -1; it means nothing until DM_BuildIndex has run, so its users go
// through s_indexOnce or run after DM_S_Init.
INT DM_szCommandsNumberPerIndex[DM_LAST_INDEXED_CODE + 1];
MSGQ_def* DM_sMessageQueue = nullptr;
M_SEMAPHORE_HANDLE_def* DM_hProtectionSemaphore = nullptr;
// The number the next message of DM_S_PostMessage gets, advanced under DM_hProtectionSemaphore. It
// restarts at 1, so 0 is left to messages that were simply zeroed, such as the periodic check.
DWORD DM_dwMessageCounter = 1;
MEM_POOL_def DM_sStorageBlocksMemoryPool;
MEM_POOL_def DM_sRefineWaitingListMemoryPool;
// The number of messages still to be slowed by 1 ms each: DM_S_SlowOperation adds to it and
// DM_Cyclic counts it down.
std::atomic<DWORD> DM_dwSlowDMOperation{0};
std::atomic<DWORD> DM_dwLastCheckJOMBIJobs{0};
std::atomic<DWORD> DM_dwMaxNumberOfReadErrors{DM_DEFAULT_MAX_READ_ERRORS};

// May be called again, for instance after DM_S_Stop: what exists is kept, the handlers are
// registered anew and a thread is started if none runs.
int DM_S_Init(void) {
  std::call_once(s_indexOnce, DM_BuildIndex);
  // The counters are reset only before the first creation; a restart goes on with the old values.
  if (!s_flCreated) {
    DM_dwMessageCounter = 1;
    DM_dwLastCheckJOMBIJobs.store(0, std::memory_order_relaxed);
    DM_dwSlowDMOperation.store(0, std::memory_order_relaxed);
  }
  if (!DM_CreateOnce()) return 0;
  if (!DM_S_DifferentialListInit()) {
    EVENT_LOG_TRACE(18, DM, "INIT_S_InitializeModules: Sorry, can't initialize Differential Mode lists.\n");
    return 0;
  }
  // Registration comes before the thread is started, so the first message it takes finds its
  // handler in place.
  DM_JOB_S_RegisterHandlers();
  DM_SNAPSHOT_S_RegisterHandlers();
  DM_RESTORE_JOB_S_RegisterHandlers();
  DM_UTIL_S_RegisterHandlers();
  DM_CATALOG_S_RegisterHandlers();
  if (!s_hThread) {
    // Must be lowered before the thread exists: DM_Cyclic tests the flag first and would return at
    // once if it were still up from an earlier stop.
    s_flStop.store(false, std::memory_order_release);
    s_hThread = QUELM_WIN_CreateThread(DM_THREAD_NAME, DM_Cyclic, DM_THREAD_STACK_SIZE, nullptr, THREAD_PRIORITY_NORMAL);
    if (!s_hThread) {
      EVENT_LOG_TRACE(18, DM, "DM_S_Init: Could not create DM_Cyclic thread.\n");
      return 0;
    }
  }
  // Set once the thread runs, because the probe merely posts a message that the thread has to
  // answer.
  INI_S_SetPeriodicCheckProbe(DM, DM_S_PeriodicCheck);
  DM_dwMaxNumberOfReadErrors.store(static_cast<DWORD>(GEN_CONF_S_Get_DWORD_ValueFromConfFile(
                                       "General configuration", "Maximum Number Of Error In Job",
                                       DM_DEFAULT_MAX_READ_ERRORS)),
                                   std::memory_order_relaxed);
  return 1;
}

int DM_S_Stop(void) {
  // What the jobs recorded of their progress reaches the in-progress file
  // once the thread that records it has stopped.
  if (!s_flCreated) return JOB_S_StopProgressWriter();
  // Taken away first, so that no periodic check is asked of a thread about to end.
  INI_S_SetPeriodicCheckProbe(DM, nullptr);
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (s_hThread) {
    // The flag goes up before the message is posted because DM_Cyclic obeys the stop command only
    // with the flag set. The flag alone also releases a thread that is waiting for the end of a
    // reset.
    s_flStop.store(true, std::memory_order_release);
    auto* m = static_cast<DM_MESSAGE_def*>(MSGQ_S_WaitForChunk(queue));
    memset(m, 0, sizeof *m);
    m->dwCommand = kStopCommand;
    MSGQ_S_PostUrgentMessage(queue, m, 1);
    // The thread must have ended before the queue is drained below; otherwise it could still take
    // and run messages meanwhile.
    WaitForSingleObject(s_hThread, INFINITE);
    CloseHandle(s_hThread);
    s_hThread = nullptr;
  }
  // What was never handled goes; protected reads tell their owners.
  while (auto* m = queue ? static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 0)) : nullptr) {
    DM_COW_S_DropProtectedRead(m);
    MSGQ_S_FreeMessage(queue, m);
  }
  return JOB_S_StopProgressWriter();
}

// Also 1 after the stop has finished, until DM_S_Init starts a new thread.
int DM_S_IsStopping(void) { return s_flStop.load(std::memory_order_acquire) ? 1 : 0; }

// A later registration replaces the earlier one. The periodic test is refused because DM_Action
// answers it itself and would not call a handler.
int DM_S_RegisterHandler(DWORD dwCommand, DM_HANDLER_def pfnHandler) {
  std::call_once(s_indexOnce, DM_BuildIndex);
  const INT index = DM_IndexOf(dwCommand);
  if (index < 0 || dwCommand == DM_EXECUTION_PERIODIC_TEST) return 0;
  s_apfnHandlers[index].store(pfnHandler, std::memory_order_release);
  return 1;
}

int DM_S_PostMessage(JOB_RECORD_def* psJob, DWORD dwCommand, const BYTE* pbPayload, DWORD dwWait) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue) {
    EVENT_LOG_TRACE(14, DM, "DM_S_PostMessage: Sorry, can't post message %d [%d]\n", static_cast<int>(dwCommand), 0);
    return 0;
  }
  // Keeps the code as the caller gave it: the DELAY code is turned into the plain block code
  // below, so the handler of 0x2100 serves both and just the way of posting differs.
  const DWORD requested = dwCommand;
  bool delayTwo = false;
  bool delayOne = false;
  if (dwCommand == DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY) {
    delayTwo = true;
    dwCommand = DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA;
  }
  const DWORD quickCow = psJob ? Ld(psJob->sDataMoverB.sCow.eQuickCOWOnThisJob) : 0;
  // A loaded disk channel holds back the next read of a quick copy-on-write job by one second, as
  // way 2 below.
  if (dwCommand == DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK && quickCow == 1) delayOne = DM_QuickCowLoadAbove(psJob);
  auto* m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue));
  if (!m) {
    EVENT_LOG_TRACE(14, DM, "DM_S_PostMessage: Sorry, can't post message %d [%d]\n", static_cast<int>(dwCommand),
                    static_cast<int>(DM_dwMessageCounter));
    return 0;
  }
  // A payload that is given must have the full DM_MESSAGE_PAYLOAD_SIZE bytes, however few of them
  // the command uses.
  if (pbPayload)
    memcpy(m->abPayload, pbPayload, DM_MESSAGE_PAYLOAD_SIZE);
  else
    memset(m->abPayload, 0, DM_MESSAGE_PAYLOAD_SIZE);
  m->dwCommand = dwCommand;
  m->psJob = psJob;
  // The ID is stored beside the pointer so that, when the message is handled, the record can be
  // checked to belong to the same job still.
  m->dwJobID = psJob ? psJob->Id : 0;
  m->dwPurgeExchangeLogs = psJob ? psJob->dwPurgeExchangeLogs : 0;
  M_SemaphoreTake(DM_hProtectionSemaphore);
  m->dwMessageCounter = DM_dwMessageCounter;
  if (++DM_dwMessageCounter >= DM_MESSAGE_COUNTER_WRAP) DM_dwMessageCounter = 1;
  M_SemaphoreGive(DM_hProtectionSemaphore);

  const DWORD state = psJob ? Ld(psJob->eState) : 0;
  int posted;
  int way;
  // This test comes first, so for a job that failed or is aborting even block data and held-back
  // reads are posted as urgent instead of being delayed.
  if (requested == DM_EXECUTION_JOB_JOB_ABORT || state == JOB_STATE_FAILED || state == JOB_STATE_ABORTING) {
    way = 1;
    posted = MSGQ_S_PostUrgentMessage(queue, m, static_cast<int>(dwWait));
  } else if ((dwCommand == DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA && (!psJob || quickCow == 0)) || delayOne) {
    way = 2;
    // Without quick copy-on-write both block codes land here and wait one second. With it, 0x2100
    // is posted at once by way 4 and 0x2110 waits two seconds by way 3. dwWait plays no part in
    // the delayed ways.
    posted = MSGQ_S_PostDelayedMessage(queue, m, DM_NowInSeconds() + 1);
  } else if (delayTwo) {
    way = 3;
    posted = MSGQ_S_PostDelayedMessage(queue, m, DM_NowInSeconds() + 2);
  } else {
    way = 4;
    posted = MSGQ_S_PostMessage(queue, m, static_cast<int>(dwWait));
  }
  if (posted) return 1;
  EVENT_LOG_TRACE(14, DM, "Sorry, can't post message (%d)\n", way);
  // A message that could not be posted still belongs to this function and has to go back to the
  // queue's chunks.
  MSGQ_S_FreeMessage(queue, m);
  return 0;
}

// Posts a copy with the job, ID and message counter unchanged. Because it is a copy, a handler may
// pass the message it is working on, which DM_Cyclic frees afterwards.
int DM_S_PostMessageAsIsOnHead(const DM_MESSAGE_def* psMessage, DWORD dwWait) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  auto* m = queue ? static_cast<DM_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(14, DM, "DM_S_PostMessageAsIsOnHead: Sorry, can't get message\n");
    return 0;
  }
  memcpy(m, psMessage, sizeof *m);
  if (MSGQ_S_PostUrgentMessage(queue, m, static_cast<int>(dwWait))) return 1;
  MSGQ_S_FreeMessage(queue, m);
  return 0;
}

int DM_S_PeriodicCheck(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  auto* m = queue ? static_cast<DM_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) return 0;
  // With no job and counter 0 the message passes DM_Action's record check, as 0x3000 is not among
  // the codes that need a job.
  memset(m, 0, sizeof *m);
  m->dwCommand = DM_EXECUTION_PERIODIC_TEST;
  // Put on the head with no wait, so that the answer depends on the thread still turning and not
  // on how much work is queued.
  if (MSGQ_S_PostMessageOnHead(queue, m, 0)) return 1;
  MSGQ_S_FreeMessage(queue, m);
  return 0;
}

int DM_S_SlowOperation(DWORD dwWeight) {
  // A weight of 500 slows the next 50 messages; a weight below 10 adds nothing.
  const DWORD add = dwWeight / 10;
  DWORD old = DM_dwSlowDMOperation.load(std::memory_order_relaxed);
  DWORD next;
  do {
    // The second test catches a sum that wrapped around, which would otherwise look small. A
    // failed exchange reloads old, so next is worked out again from the current value.
    next = old + add > DM_SLOW_OPERATION_MAXIMUM || old + add < old ? DM_SLOW_OPERATION_MAXIMUM : old + add;
  } while (!DM_dwSlowDMOperation.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return 1;
}

// Writes the same field DM_Cyclic marks for each message, so long work can show that its job is
// alive without posting anything. A null job is accepted; a record that is given must still be
// valid.
int DM_S_PingJob(JOB_RECORD_def* psJob, DWORD dwValue) {
  if (psJob) St(psJob->sDataMoverA.dwLastCommand, dwValue);
  return 1;
}

DWORD DM_S_GetPendingOperation(const JOB_RECORD_def* psJob) { return Ld(psJob->sDataMoverA.dwPendingOperation); }

// DM_Action sets the start-COW mark through this and clears it when the reply is dispatched.
void DM_S_SetPendingOperation(JOB_RECORD_def* psJob, DWORD dwValue) {
  St(psJob->sDataMoverA.dwPendingOperation, dwValue);
}

// May be a value given to DM_S_PingJob instead of a command code.
DWORD DM_S_GetLastCommand(const JOB_RECORD_def* psJob) { return Ld(psJob->sDataMoverA.dwLastCommand); }

// Builds the index itself if need be, so it works before DM_S_Init. The answer is never null and
// can go straight into a trace; 0x3001 has a row but still gives the empty string.
const char* DM_GetCommandStringByEnum(DWORD dwCommand) {
  std::call_once(s_indexOnce, DM_BuildIndex);
  if (dwCommand > DM_EXECUTION_PERIODIC_TEST) return "";
  const INT index = DM_IndexOf(dwCommand);
  return index < 0 ? "" : DM_szCommandsIndexAsString[index].szName;
}

// There is a single slot, and the last function set serves the jobs that are not restores.
void DM_S_SetReadVolumeMappingReply(DM_JOB_SERVICE_def pfn) {
  s_pfnReadVolumeMappingReply.store(pfn, std::memory_order_release);
}

int DM_S_ReadVolumeMappingReply(JOB_RECORD_def* psJob) {
  // Restore jobs go directly to their own function. A null job falls through to the registered
  // one, which therefore has to cope with null.
  if (psJob && psJob->eType == JOB_TYPE_RESTORE) return DM_RESTORE_JOB_ReadVolumeMappingReply(psJob);
  DM_JOB_SERVICE_def pfn = s_pfnReadVolumeMappingReply.load(std::memory_order_acquire);
  if (pfn) return pfn(psJob);
  EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply: Sorry, an unknown type of JOB \n");
  return 0;
}

// A row without a handler counts as a failure, so DM_Cyclic then aborts the job the message names.
static int DM_RunHandler(INT index, DM_MESSAGE_def* psMessage) {
  DM_HANDLER_def pfn = s_apfnHandlers[index].load(std::memory_order_acquire);
  if (pfn) return pfn(psMessage);
  EVENT_LOG_TRACE(8, DM, "DM_Action: Unknown command \n");
  return 0;
}

// The result decides the job's fate in DM_Cyclic: 0 aborts it, anything else lets it go on. Codes
// without special treatment go straight to their registered handler.
int DM_Action(DM_MESSAGE_def* psMessage) {
  const DWORD code = psMessage->dwCommand;
  const INT index = DM_IndexOf(code);
  if (index < 0) {
    EVENT_LOG_TRACE(8, DM, "DM_Action: Unknown command \n");
    return 0;
  }
  JOB_RECORD_def* job = psMessage->psJob;
  // A message that outlived its job answers 1 and not 0, since a failure would make DM_Cyclic try
  // to abort by an ID that no longer goes with this record.
  if (s_abNeedsJob[index] && !JOB_S_IsJobActive(psMessage->dwJobID, job)) {
    EVENT_LOG_TRACE(14, DM, "Command [0x%x] from unknown JOB %d\n", code, static_cast<int>(psMessage->dwJobID));
    return 1;
  }
  switch (code) {
    case DM_EXECUTION_PERIODIC_TEST:
      INI_S_AnswerPeriodicCheck(DM);
      return 1;
    case DM_EXECUTION_JOB_AGENT_START_COW:
      // The mark is set before the handler runs and cleared before the reply's handler runs. 0x500
      // is among the codes checked above, so job is used directly; 0x1500 is not, hence the null
      // test there.
      DM_S_SetPendingOperation(job, DM_PENDING_START_COW);
      return DM_RunHandler(index, psMessage);
    case DM_EXECUTION_JOB_AGENT_START_COW_REPLY:
      if (job) DM_S_SetPendingOperation(job, DM_PENDING_NONE);
      return DM_RunHandler(index, psMessage);
    case DM_EXECUTION_JOB_AGENT_STOP_COW: {
      // With no stop handler registered the command simply fails; the reply handler steps in only
      // after a stop that was really tried.
      if (!s_apfnHandlers[index].load(std::memory_order_acquire)) return DM_RunHandler(index, psMessage);
      if (DM_RunHandler(index, psMessage) == 1) return 1;
      EVENT_LOG_TRACE(14, DM, "DM_Action: Sorry, stop COW failed \n");
      // The reply handler is run at once with the same message, so the job goes on as if the
      // answer had come. That message still carries the stop code, not the reply's.
      return DM_RunHandler(DM_IndexOf(DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY), psMessage);
    }
    case DM_EXECUTION_JOB_RESTORE_INITIALIZE: {
      const int result = DM_RunHandler(index, psMessage);
      // After a failed start the login is released here and the pointer cleared so that it can't
      // be released twice. After a successful one it stays with the job.
      if (!result && job && job->sMount.psLogin) {
        if (!SECURITY_S_FreeSID(job->sMount.psLogin))
          EVENT_LOG_TRACE(14, DM, "DM_Action: SECURITY_S_FreeSID failed .\n");
        job->sMount.psLogin = nullptr;
      }
      return result;
    }
    default:
      return DM_RunHandler(index, psMessage);
  }
}

// Copies under the queue's lock and leaves the messages where they are. The job pointers are
// copied as they stand and may be out of date by the time the caller looks at them.
std::vector<DM_POSTED_MESSAGE_def> DM_S_GetPostedMessages(void) {
  std::vector<DM_POSTED_MESSAGE_def> out;
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue) return out;
  M_SemaphoreTake(queue->hLock);
  for (LIST_ENTRY* e = queue->sMessages.Flink; e != &queue->sMessages; e = e->Flink) {
    const auto* m = static_cast<const DM_MESSAGE_def*>(MSGQ_MessageOf(e));
    DM_POSTED_MESSAGE_def posted{m->psJob, m->dwCommand, 0, 0, {}};
    // The first payload words are copied out because the message itself may be handled and freed
    // as soon as the lock is given back.
    memcpy(posted.adwWords, m->abPayload, sizeof posted.adwWords);
    posted.dwFirstWord = posted.adwWords[0];
    out.push_back(posted);
  }
  M_SemaphoreGive(queue->hLock);
  return out;
}

void DM_S_ClearPostedMessages(void) {
  MSGQ_def* queue = s_psQueue.load(std::memory_order_acquire);
  if (!queue) return;
  while (void* m = MSGQ_S_GetMessage(queue, 0)) MSGQ_S_FreeMessage(queue, m);
}

// A null job counts as no load.
int DM_S_QuickCowLoadIsHigh(JOB_RECORD_def* psJob) { return psJob && DM_QuickCowLoadAbove(psJob) ? 1 : 0; }

// An entry that DM_S_RegisterHandler refuses is passed over and the rest of the table is still
// registered.
void DM_S_RegisterHandlers(const DM_HANDLER_ENTRY_def* psTable, size_t count) {
  for (size_t i = 0; i < count; ++i) DM_S_RegisterHandler(psTable[i].dwCommand, psTable[i].pfnHandler);
}
