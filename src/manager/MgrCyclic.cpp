/*
 * Starts, paces and stops the job manager's background threads, and carries out the periodic
 * duties of one of them. MGR_S_InitEx builds the module's state in a fixed order (flags,
 * chain-operation tables, lists, pools, locks) and only then creates the maintenance threads; the
 * scheduler thread is started and stopped separately. MGR_Cyclic waits for the service's start-up
 * to complete and then runs MGR_S_CyclicTick once per period, where a tick counter picks the
 * duties that are due. MGR_S_Wait is the pause that a stop request can cut short, which lets
 * MGR_S_Stop and MGR_S_StopJobScheduler join a thread without waiting out its sleep.
 */
#include "manager/MgrCyclic.h"

#include "agents/DAS.h"
#include "catalog/CatalogAccess.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/Infrastructure.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "service/WinUtilsSync.h"
#include "foundation/mlCat.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrMaintenance.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "service/CLog.h"
#include "service/GeneralConf.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "manager/MgrAdminLocks.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrPaths.h"
#include "manager/MgrSchedule.h"
#include "platform/KernelObjects.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "volumes/FSWindows.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>

// Tick number that MGR_S_CyclicTick tests by remainder to pick its duties. It does not only count
// up: an accelerated cleanup sets it to 55, so it is no measure of the time since start-up.
std::atomic<DWORD> MGR_uiMGRCyclicCounter{0};
std::atomic<QWORD> MGR_qwSizeOfRepositoryCleanedUpInKBytes{0};
std::atomic<DWORD> MGR_flInCleanUpIsRemoveZombiJobsStage{1};
std::atomic<DWORD> MGR_flDoNotRunCleanUpExists{0};
std::atomic<DWORD> MGR_flBriskoManagerActivityInProgress{0};
std::atomic<DWORD> MGR_flCIFSActivityInProgress{0};
// 1 while a liveness question is waiting for its answer: set by MGR_S_PeriodicCheck, taken back by
// MGR_S_MarkModuleAsAlive.
std::atomic<DWORD> MGR_flPeriodicCheckPing{0};
std::atomic<DWORD> MGR_flDoNotAddEventsToJavaLayout{0};
// Used space at the last check, rounded down to a multiple of 5. Starting from 0 means that a
// repository less than 5% full counts as unchanged.
std::atomic<DWORD> MGR_LastKnownRepositorySpaceInPercentage{0};
std::atomic<DWORD> MGR_flResetConfigurationFile{0};
std::atomic<DWORD> MGR_flResetRepository{0};
std::atomic<DWORD> MGR_flResetUsers{0};
Published<DWORD> MGR_flConfigurationInitialized = 0;
std::atomic<DWORD> MGR_flIsHistoryFilesValid{1};
// Request to run the cleanup timer soon; MGR_S_CyclicTick consumes it.
std::atomic<DWORD> MGR_flAccelarateCallingContinueCleanUpProcessOnTimer{0};
std::atomic<DWORD> MGR_dwDaysInYear{0};
std::atomic<DWORD> MGR_uiHardResetCheckCounter{0};
std::atomic<DWORD> MGR_dwLastOccupiedMemoryPercentage{0};
std::atomic<DWORD> MGR_PeriodicCheckWatchDogTime{0};

// Both tables are indexed by the operation's own value (1, 2, 4 ... 128), not by a running number,
// so the entries between those values stay zero.
BYTE MGR_bChainOperationRules[MGR_CHAIN_OPERATIONS];
DWORD MGR_flChainOperationRequiresExternalLock[MGR_CHAIN_OPERATIONS];
DWORD MGR_dwNumberOfElementsInChainOperationLockingList = 0;

// The heads point at themselves, which is the empty list, so walking them is valid even before
// MGR_S_InitEx has run.
LIST_ENTRY MGR_sAbortedPendingRetryJobsList = {&MGR_sAbortedPendingRetryJobsList, &MGR_sAbortedPendingRetryJobsList};
LIST_ENTRY MGR_sChainOperationLockingList = {&MGR_sChainOperationLockingList, &MGR_sChainOperationLockingList};

MEM_POOL_def MGR_sScanExJobMemPool;
MEM_POOL_def MGR_sUnmountDiskVolumesMemoryPool;
MEM_POOL_def MGR_sDiskVolumesMemoryPool;
MEM_POOL_def MGR_sChainOperationLockingMemoryPool;
MEM_POOL_def MGR_sAgentVolumesInPolicyMemPool;
MEM_POOL_def MGR_sVolumesOfAgentMemoryPool;

M_SEMAPHORE_HANDLE_def* MGR_hBackupDefinitionsConfFileProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* MGR_hChainOperationLockProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* MGR_hLTDumpSemaphore = nullptr;

namespace {

// Byte counts of the records of later duties.
constexpr DWORD kScanExJobNodeSize = 12987;
constexpr DWORD kUnmountDiskVolumesSize = 2073;
constexpr DWORD kDiskVolumesInfoSize = 20;
constexpr DWORD kChainOperationLockSize = sizeof(MGR_CHAIN_OPERATION_LOCK);
constexpr DWORD kAgentVolumesInPolicySize = 540;
constexpr DWORD kAgentKnownVolumeSize = 271;

// Stops the module's threads as a whole. MGR_S_Stop leaves it at 1 and only MGR_S_InitEx clears
// it, so a scheduler started between the two finds its waits ending at once.
std::atomic<DWORD> s_flStop{0};
// Stops "tJobSched" alone (MGR_S_StopJobScheduler); seen by that thread only.
std::atomic<DWORD> s_flStopScheduler{0};
// Set on "tJobSched": its waits also end on s_flStopScheduler.
thread_local bool t_flScheduler = false;
// Slots from 0 follow the order of the thread table in MGR_S_InitEx; the last slot belongs to
// "tJobSched". A null slot means no thread to join, and a non-null slot 0 tells MGR_S_InitEx that
// the module is already started.
HANDLE s_hThreads[MGR_THREADS] = {};

// The chain-operation rules: held operations that refuse each requested one.
struct ChainRule {
  // One bit of the mask below; also the index into the two rule tables.
  BYTE bOperation;
  // Mask of held operations. For example, 32 has 0x7F: refused by 1 to 64, another 32 included,
  // but not by 128. The operations 64 and 128 name only each other, so neither is refused by a
  // second one of its own kind.
  BYTE bRefusedBy;
  DWORD flExternalLock;
};
// MGR_S_InitEx copies these rows into the two tables. An operation added here must be smaller than
// MGR_CHAIN_OPERATIONS and fit the 8-bit mask.
constexpr ChainRule kChainRules[] = {{1, 0xFF, 1},  {2, 0xFF, 1},  {4, 0xFF, 1},  {8, 0xFF, 1},
                                     {16, 0xFF, 1}, {32, 0x7F, 1}, {64, 0x80, 0}, {128, 0x40, 0}};

// Allocated and never deleted, so no static destructor takes the lock or the condition away from a
// thread that is still waiting when the process exits.
std::mutex& s_stopLock = *new std::mutex;
std::condition_variable& s_stopCondition = *new std::condition_variable;

// The answer depends on the calling thread, because t_flScheduler is thread-local: after a
// scheduler stop "tJobSched" sees true while the other threads go on seeing false.
bool Stopping() {
  return s_flStop.load(std::memory_order_acquire) != 0 ||
         (t_flScheduler && s_flStopScheduler.load(std::memory_order_acquire) != 0);
}

// The mark must be set before the scheduler's body runs, otherwise its waits would ignore
// MGR_S_StopJobScheduler and the join there would not end.
void JobSchedulerThread(void* pArg) {
  t_flScheduler = true;
  MGR_JobScheduler(pArg);
}


DWORD NowSeconds() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Creates the lock only when the handle is still null, so a lock left by an earlier start, or made
// earlier by the scheduler's start, is kept and threads that use it go on sharing the same one.
bool MakeLock(M_SEMAPHORE_HANDLE_def** lock, const char* call) {
  if (!*lock) *lock = WIN_DebugSemaphoreCreate(1);
  if (*lock) return true;
  EVENT_LOG_TRACE(14, MGR, "MGR_S_Init: %s\n", call);
  return false;
}

}  // namespace

// Polls until the service's initialization stage is complete. Returns 0 when a stop comes first,
// and the caller must then leave without doing any work.
int MGR_S_WaitForStartUp(void) {
  while (!Stopping()) {
    if (GEN_flInitializationStageCompleted) return 1;
    if (!MGR_S_Wait(MGR_CYCLIC_IDLE_SLEEP_MS)) break;
  }
  return 0;
}

int MGR_S_StopRequested(void) { return Stopping() ? 1 : 0; }

// Sleeps for the given time divided by the clock scale; returns 1 when the time is over and 0 when
// the calling thread has to stop. With a scale of 60, 1000 ms become 16 ms.
int MGR_S_Wait(DWORD dwMilliseconds) {
  const DWORD scale = INI_S_GetClockScale() ? INI_S_GetClockScale() : 1;
  DWORD real = dwMilliseconds / scale;
  // A short wait that the scale rounds down to 0 still sleeps 1 ms, so that polling loops do not
  // spin. A wait of 0 asked for by the caller stays 0.
  if (real == 0 && dwMilliseconds) real = 1;
  std::unique_lock<std::mutex> lock(s_stopLock);
  // The predicate is tested under s_stopLock before sleeping and after each wake-up. A stop set
  // earlier therefore returns at once, and a spurious wake-up or a stop meant for another thread
  // does not shorten the wait.
  s_stopCondition.wait_for(lock, std::chrono::milliseconds(real), [] { return Stopping(); });
  return Stopping() ? 0 : 1;
}

// The probe registered with INI_S_SetPeriodicCheckProbe. It only notes the question and returns 1;
// that value is not the answer, which MGR_S_MarkModuleAsAlive gives later.
int MGR_S_PeriodicCheck(void) {
  MGR_flPeriodicCheckPing.store(1, std::memory_order_relaxed);
  return 1;
}

int MGR_S_MarkModuleAsAlive(void) {
  // Reading and clearing in one step gives one answer per noted question, even when a new question
  // arrives at the same moment.
  if (MGR_flPeriodicCheckPing.exchange(0, std::memory_order_relaxed)) INI_S_AnswerPeriodicCheck(MGR);
  return 1;
}

namespace {

// Null selects REPLIB_MGR_S_GetRepositorySizes.
MGR_REPOSITORY_SIZES_def s_pfnRepositorySizes = nullptr;

}  // namespace

// The pointer is loaded once into a local, so a source being exchanged on another thread cannot
// change between the null test and the call.
void MGR_S_GetRepositorySizes(QWORD* pqwTotal, QWORD* pqwFree) {
  MGR_REPOSITORY_SIZES_def source = __atomic_load_n(&s_pfnRepositorySizes, __ATOMIC_ACQUIRE);
  (source ? source : REPLIB_MGR_S_GetRepositorySizes)(pqwTotal, pqwFree);
}

void MGR_S_SetRepositorySizesSource(MGR_REPOSITORY_SIZES_def pfnSource) {
  __atomic_store_n(&s_pfnRepositorySizes, pfnSource, __ATOMIC_RELEASE);
}

// Logs the fill level when it enters another 5% step, and not again while it stays there. A
// falling level is logged too, as long as the new step is at or above the alert percentage.
int MGR_CheckOutOfRepositorySpace(void) {
  QWORD total = 0, free = 0;
  MGR_S_GetRepositorySizes(&total, &free);
  // No size known: leaving here avoids the division by zero and keeps the last step for the next
  // check.
  if (total == 0) return 1;
  // Free space above the total is cut to the total, as the unsigned subtraction would otherwise
  // wrap; it then counts as 0% used. Example: total 1000 and free 130 give 87, and the next line
  // makes it step 85.
  const QWORD used = (total - (free < total ? free : total)) * 100 / total;
  const DWORD step = static_cast<DWORD>(used / 5 * 5);
  if (step == MGR_LastKnownRepositorySpaceInPercentage.load(std::memory_order_relaxed)) return 1;
  MGR_LastKnownRepositorySpaceInPercentage.store(step, std::memory_order_relaxed);
  // The rounded step is compared, not the exact percentage: with an alert value of 87, a level of
  // 89 is step 85 and stays silent, while 90 is logged.
  if (static_cast<INT>(step) >= VOK_CONF_sStaticConfiguration.dwAlertRepositoryPercentage)
    CLOG_Add(MGR_CLOG_REPOSITORY_SPACE, static_cast<int>(step));
  return 1;
}

// The file's existence is the switch; its content is not read. An empty path or a file that cannot
// be opened clears the flag.
int MGR_S_DoNotAddEventsToJavaLayoutExists(void) {
  FILE* f = szDoNotAddEventsToJavaContinuousLayout[0] ? ml_fopen(szDoNotAddEventsToJavaContinuousLayout, "rb") : nullptr;
  MGR_flDoNotAddEventsToJavaLayout.store(f ? 1 : 0, std::memory_order_relaxed);
  if (f) fclose(f);
  return 1;
}

// One round of periodic duties. The counter is read once into n, so setting it to 55 on the way
// does not alter which duties run in this round. With n at 0 each of the remainder tests on n
// holds, so the first tick after start-up runs all of those duties.
void MGR_S_CyclicTick(void) {
  MGR_S_RegisterMessages();
  INI_S_PeriodicCheck();
  // Renewed on each tick, so a tick that hangs in one of its duties shows as a time stamp growing
  // old.
  MGR_PeriodicCheckWatchDogTime.store(NowSeconds(), std::memory_order_relaxed);
  const DWORD n = MGR_uiMGRCyclicCounter.load(std::memory_order_relaxed);
  // 1.-6.
  if (n % 5 == 0) COW_SYNC_S_FakeCheckpoints();
  if (n % 10 == 0) {
    // A failed post below is only traced; the next attempt comes with the next multiple of 10.
    MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage();
    if (!DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS, nullptr, 0))
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_UpdateConfigurationLists: DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS : Sorry, can't send "
                      "DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS for jobs \n");
    CATALOG_S_CheckZombiCatalogsInCache();
    DAS_S_RemoveZombiStorageBlockNodes();
    MGR_CheckOutOfRepositorySpace();
  }
  // 7.-8. The cleanup timer; an acceleration request brings it to 5 ticks on.
  if (n % 60 == 0) {
    // Cleared before the call, not after it, so that a request raised during the cleanup step
    // survives and is seen by the test below.
    MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.store(0, std::memory_order_relaxed);
    MGR_S_ContinueCleanUpProcessOnTimer();
  }
  if (MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.load(std::memory_order_relaxed)) {
    // The increment at the end of this tick makes it 56, so the fifth tick from now has n = 60 and
    // runs the cleanup timer. Duties with longer periods shift as well: after this the one at 300
    // is 245 ticks away.
    MGR_uiMGRCyclicCounter.store(55, std::memory_order_relaxed);
    EVENT_LOG_TRACE(4, MGR, "MGR_Cyclic: Accelerating call to MGR_S_ContinueCleanUpProcessOnTimer\n");
    MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.store(0, std::memory_order_relaxed);
  }
  // 9.-14.
  if (n % 10 == 0) FSWINDOWS_S_CloseAllHandlers();
  // Skipped as long as the report's lock has not been created.
  if (n % 60 == 0 && DRMGR_sProtectionSemaphore) DRMGR_S_UpdateDRReportData(&DRMGR_sDRReportData, 1);
  if (n % 30 == 0) {
    MGR_S_DoNotAddEventsToJavaLayoutExists();
    INI_S_CheckDebugPrintInconsistenceFile();
    WinUtils_S_CheckCurrentCardInfo();
    DWORD level = 0;
    if (PROBLEM_STAGE_S_CheckDiskVolumeSpace(&level) == 1 && level == 3) {
      CLOG_Add(MGR_CLOG_SYSTEM_VOLUME_FULL);
      PrintToTrace("MGR_Cyclic: We will reset because of we didn't have enough space in system volume\n");
      EVENT_LOG_TRACE(14, MGR, "MGR_Cyclic: We will reset because of we didn't have enough space in system volume\n");
      // Only raises the request; the rest of this tick still runs.
      MGR_flResetAppliance = 1;
    }
  }
  if (n % 300 == 0) VCMLIB_INIT_S_PrintLUTCacheState();
  if (n % 600 == 0) {
    REP_FSI_S_PrintRepositoryStatus();
    MSGQ_S_ShowTable();
    MSGQPRIORITY_S_ShowTable();
    COW_SYNC_S_AddMessage(COW_SHOW_STATUS_MESSAGE, nullptr, COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE);
  }
  // 15.-17.
  if ((REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter.fetch_add(1, std::memory_order_relaxed) + 1) % 600 == 0)
    REPLIB_LISTMGR_S_SanityCheck();
  // Still decided by the n read at the top, whereas the sanity check above runs on a counter of
  // its own that the jump to 55 does not touch.
  if (n % 10 == 0) CCMAIN_S_CheckZombies();
  if (szSyncFile[0] && !WinUtils_S_SendSyncKeepAlive(szSyncFile))
    PrintToTrace("MGR_Cyclic: WinUtils_S_SendSyncKeepAlive Failed on file %s'\n", szSyncFile);
  MGR_S_RunPendingResourceAbort();
  MGR_uiMGRCyclicCounter.fetch_add(1, std::memory_order_relaxed);
}

// Thread body of "tMGR_C". The first tick comes one full period after start-up is complete. A stop
// is noticed between ticks, so a tick in progress is finished before the thread ends.
void MGR_Cyclic(void* pArg) {
  (void)pArg;
  if (!MGR_S_WaitForStartUp()) return;
  while (MGR_S_Wait(MGR_CYCLIC_TICK_MS)) MGR_S_CyclicTick();
}

int MGR_S_StartJobScheduler(void) {
  // Already running: a second start is a success and creates no second thread.
  if (s_hThreads[MGR_THREADS - 1]) return 1;
  // The scheduler's passes take the backup-definitions lock; it exists
  // before the thread does, also where the job manager starts alone.
  if (!MGR_S_CreateBackupDefinitionsLock()) {
    EVENT_LOG_TRACE(18, MGR, "MGR_S_StartJobScheduler: Could not create MGR_hBackupDefinitionsConfFileProtectionSemaphore.\n");
    return 0;
  }
  s_hThreads[MGR_THREADS - 1] =
      QUELM_WIN_CreateThread("tJobSched", JobSchedulerThread, MGR_CYCLIC_STACK_SIZE, nullptr, THREAD_PRIORITY_BELOW_NORMAL);
  if (!s_hThreads[MGR_THREADS - 1]) {
    EVENT_LOG_TRACE(18, MGR, "MGR_S_StartJobScheduler: Could not create the Scheduler process.\n");
    return 0;
  }
  return 1;
}

// Stops and joins "tJobSched" while the other threads go on. It must not be called from that
// thread, which would then wait for its own end.
int MGR_S_StopJobScheduler(void) {
  HANDLE& h = s_hThreads[MGR_THREADS - 1];
  if (!h) return 1;
  {
    // Setting the flag under the lock closes the gap between a waiter's test of the flag and its
    // going to sleep; without it the notification could fall into that gap and be lost.
    std::lock_guard<std::mutex> lock(s_stopLock);
    s_flStopScheduler.store(1, std::memory_order_release);
  }
  s_stopCondition.notify_all();
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  h = nullptr;
  // Cleared only after the join, when the old thread can no longer miss the request, and needed so
  // that a scheduler started later does not stop at once.
  s_flStopScheduler.store(0, std::memory_order_release);
  return 1;
}

int MGR_S_Init(void) { return MGR_S_InitEx(MEM_S_CreateMEMPool); }

// Returns 0 at the first pool or lock that cannot be made, with no maintenance thread created.
// What exists by then stays, and since slot 0 is still null a further call goes through the steps
// again and makes only the missing pools and locks.
int MGR_S_InitEx(MGR_CREATE_POOL_def pfnCreatePool) {
  // 1. Paths, and the reaction of overflowing message queues.
  MGR_S_FormPaths();
  MGR_S_RegisterQueueOverflow(MGR_S_MSGQResourcesExceeded);
  // A second call finds the threads running and perhaps a restart asked
  // for: the module's state, flags, lists and pools stay as they are.
  if (s_hThreads[0]) {
    INI_S_SetPeriodicCheckProbe(MGR, MGR_S_PeriodicCheck);
    return 1;
  }
  // 2. Module state.
  MGR_uiMGRCyclicCounter = 0;
  MGR_qwSizeOfRepositoryCleanedUpInKBytes = 0;
  MGR_flInCleanUpIsRemoveZombiJobsStage = 1;
  MGR_flDoNotRunCleanUpExists = 0;
  MGR_flCleanUpProcessActive = 0;
  MGR_flBriskoManagerActivityInProgress = 0;
  MGR_flCIFSActivityInProgress = 0;
  MGR_flFilesWereRedundentReBuildIndex = 1;
  MGR_flPeriodicCheckPing = 0;
  MGR_flDoNotAddEventsToJavaLayout = 0;
  MGR_LastKnownRepositorySpaceInPercentage = 0;
  MGR_flResetConfigurationFile = 0;
  MGR_flResetRepository = 0;
  MGR_flResetUsers = 0;
  MGR_flResetAppliance = 0;
  MGR_flStackDumped = 0;
  MGR_flConfigurationInitialized = 0;
  MGR_flIsHistoryFilesValid = 1;
  MGR_flAccelarateCallingContinueCleanUpProcessOnTimer = 0;
  MGR_dwDaysInYear = 0;
  MGR_uiHardResetCheckCounter = 0;
  MGR_dwLastOccupiedMemoryPercentage = 0;
  MGR_PeriodicCheckWatchDogTime = NowSeconds();
  // 3. Chain-operation tables.
  memset(MGR_bChainOperationRules, 0, sizeof MGR_bChainOperationRules);
  memset(MGR_flChainOperationRequiresExternalLock, 0, sizeof MGR_flChainOperationRequiresExternalLock);
  for (const ChainRule& r : kChainRules) {
    MGR_bChainOperationRules[r.bOperation] = r.bRefusedBy;
    MGR_flChainOperationRequiresExternalLock[r.bOperation] = r.flExternalLock;
  }
  MGR_dwNumberOfElementsInChainOperationLockingList = 0;
  // 4. Lists, under the job queues' lock: the agents' interface starts first,
  // and an agent's volume reply walks the volume groups under it.
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* head : {&MGR_sJobsList, &MGR_sClassesList, &MGR_sActionItemsList, &MGR_sAbortedPendingRetryJobsList,
                           &MGR_sChainOperationLockingList})
    InitializeHeadList(head);
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // 5. Pools, in order; the first failure ends the start-up. A pool made by
  // an earlier start in this process (tests) is kept.
  struct Pool {
    MEM_POOL_def* pool;
    DWORD size, initial, growth;
    const char* name;
  } const pools[MGR_POOLS] = {
      {&MGR_sJobsMemoryPool, sizeof(MGR_JOB), 10, 1, "MGR_sJobsMemoryPool"},
      {&MGR_sActionsCountingMemoryPool, sizeof(MGR_ACTIVATION_COUNTING_INFORMATION), 10, 1,
       "MGR_sActionsCountingMemoryPool"},
      {&MGR_sClassesMemoryPool, sizeof(MGR_CLASS), 10, 1, "MGR_sClassesMemoryPool"},
      {&MGR_sActivationInfomrationMemoryPool, sizeof(MGR_ACTIVATION_INFORMATION), 10, 1,
       "MGR_sActivationInfomrationMemoryPool"},
      {&MGR_sActionItemsMemoryPool, sizeof(MGR_ACTION_ITEM), 10, 1, "MGR_sActionItemsMemoryPool"},
      {&MGR_sSchedulingPointsMemoryPool, sizeof(MGR_JOB_SCHEDUALING_POINT), 10, 1, "MGR_sSchedulingPointsMemoryPool"},
      {&MGR_sVolumesMemoryPool, sizeof(MGR_CLASS_VOLUME), 10, 1, "MGR_sVolumesMemoryPool"},
      {&MGR_sDatabaseNamesMemoryPool, sizeof(MGR_CLASS_VOLUME_DATABASE), 10, 1, "MGR_sDatabaseNamesMemoryPool"},
      {&MGR_sActionItemIDsMemoryPool, sizeof(MGR_ACTION_ITEM_ID), 10, 1, "MGR_sActionItemIDsMemoryPool"},
      {&MGR_sScanExJobMemPool, kScanExJobNodeSize, 20, 5, "MGR_sScanExJobMemPool"},
      {&MGR_sUnmountDiskVolumesMemoryPool, kUnmountDiskVolumesSize, 2, 1, "MGR_sUnmountDiskVolumesMemoryPool"},
      {&MGR_sDiskVolumesMemoryPool, kDiskVolumesInfoSize, 2, 1, "MGR_sDiskVolumesMemoryPool"},
      {&MGR_sChainOperationLockingMemoryPool, kChainOperationLockSize, 20, 5, "MGR_sChainOperationLockingMemoryPool"},
      {&MGR_sAgentVolumesInPolicyMemPool, kAgentVolumesInPolicySize, 10, 5, "MGR_sAgentVolumesInPolicyMemPool"},
      {&MGR_sVolumesOfAgentMemoryPool, kAgentKnownVolumeSize, 10, 5, "MGR_sVolumesOfAgentMemoryPool"},
  };
  // A data size of 0 marks a pool that has not been created yet.
  for (const Pool& p : pools)
    if (!p.pool->dwDataSize && !pfnCreatePool(p.pool, p.size, p.initial, p.growth, p.name)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_Init: Bad result of call MEM_S_CreateMEMPool(&%s,%u,%u,%u,\"%s\")\n", p.name,
                      p.size, p.initial, p.growth, p.name);
      return 0;
    }
  // 6. The first four locks, in order.
  if (!MakeLock(&MGR_hJobQueuesProtectionSemaphore, "Bad result of call MGR_hJobQueuesProtectionSemaphore != NULL") ||
      !MakeLock(&MGR_hConfigurationFilesProtectionSemaphore,
                "Bad result of call MGR_hConfigurationFilesProtectionSemaphore != NULL") ||
      !MakeLock(&MGR_hBackupDefinitionsConfFileProtectionSemaphore,
                "Bad result of call MGR_hBackupDefinitionsConfFileProtectionSemaphore != NULL") ||
      !MakeLock(&MGR_hChainOperationLockProtectionSemaphore,
                "Bad result of call MGR_hChainOperationLockProtectionSemaphore != NULL"))
    return 0;
  // 7. The first scheduler pass loads "conf.txt".
  MGR_S_UpdateConfigurationData(0);
  // 8. The long-term dump's lock.
  if (!MakeLock(&MGR_hLTDumpSemaphore, "Bad result of call MGR_hLTDumpSemaphore != NULL")) return 0;
  // 9. The maintenance threads; their creation results are not tested.
  INI_S_SetPeriodicCheckProbe(MGR, MGR_S_PeriodicCheck);
  struct Thread {
    const char* name;
    QUELM_THREAD_FUNCTION body;
    int priority;
  } const threads[] = {
      {"tMGR_C", MGR_Cyclic, THREAD_PRIORITY_NORMAL},
      {"tMGR_C3", MGR_Cyclic3, THREAD_PRIORITY_NORMAL},
      {"tMGR_C2", MGR_Cyclic2, THREAD_PRIORITY_NORMAL},
      {"tMGR_LT", MGR_CyclicLT, THREAD_PRIORITY_NORMAL},
      {"tMGR_WatchDog", MGR_CyclicPeriodicCheckWatchDog, THREAD_PRIORITY_ABOVE_NORMAL},
      {"tMGR_DAS", MGR_CyclicDAS, THREAD_PRIORITY_NORMAL},
      {"tMGR_HISTORY_LOG", MGR_CyclicHistoryLog, THREAD_PRIORITY_NORMAL},
  };
  {
    // Must come before the first thread is created: after an earlier MGR_S_Stop the flag is still
    // 1, and a new thread would leave in MGR_S_WaitForStartUp.
    std::lock_guard<std::mutex> lock(s_stopLock);
    s_flStop.store(0, std::memory_order_release);
  }
  // A slot whose thread could not be created stays null, and MGR_S_Stop passes over it.
  for (size_t i = 0; i < sizeof threads / sizeof threads[0]; ++i)
    if (!s_hThreads[i])
      s_hThreads[i] = QUELM_WIN_CreateThread(threads[i].name, threads[i].body, MGR_CYCLIC_STACK_SIZE, nullptr,
                                             threads[i].priority);
  return 1;
}

// Stops the scheduler along with the maintenance threads and returns when the last one has ended.
// It must not run on one of them. Emptying the slots is what makes the next MGR_S_InitEx a full
// start; pools and locks are kept for it.
int MGR_S_Stop(void) {
  {
    std::lock_guard<std::mutex> lock(s_stopLock);
    s_flStop.store(1, std::memory_order_release);
  }
  s_stopCondition.notify_all();
  for (HANDLE& h : s_hThreads)
    if (h) {
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
      h = nullptr;
    }
  return 1;
}
