#include "manager/MgrCyclic.h"

#include "agents/DAS.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "foundation/WinUtilsCards.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrFinalize.h"
#include "manager/MgrPaths.h"
#include "manager/MgrSchedule.h"
#include "platform/KernelObjects.h"
#include "service/DebugPrint.h"
#include "service/EventLog.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "volumes/FSWindows.h"

#include <cstdio>
#include <cstring>

std::atomic<DWORD> MGR_uiMGRCyclicCounter{0};
std::atomic<QWORD> MGR_qwSizeOfRepositoryCleanedUpInKBytes{0};
std::atomic<DWORD> MGR_flInCleanUpIsRemoveZombiJobsStage{1};
std::atomic<DWORD> MGR_flDoNotRunCleanUpExists{0};
std::atomic<DWORD> MGR_flBriskoManagerActivityInProgress{0};
std::atomic<DWORD> MGR_flCIFSActivityInProgress{0};
std::atomic<DWORD> MGR_flPeriodicCheckPing{0};
std::atomic<DWORD> MGR_flDoNotAddEventsToJavaLayout{0};
std::atomic<DWORD> MGR_LastKnownRepositorySpaceInPercentage{0};
std::atomic<DWORD> MGR_flResetConfigurationFile{0};
std::atomic<DWORD> MGR_flResetRepository{0};
std::atomic<DWORD> MGR_flResetUsers{0};
Published<DWORD> MGR_flConfigurationInitialized = 0;
std::atomic<DWORD> MGR_flIsHistoryFilesValid{1};
std::atomic<DWORD> MGR_flAccelarateCallingContinueCleanUpProcessOnTimer{0};
std::atomic<DWORD> MGR_dwDaysInYear{0};
std::atomic<DWORD> MGR_uiHardResetCheckCounter{0};
std::atomic<DWORD> MGR_dwLastOccupiedMemoryPercentage{0};
std::atomic<DWORD> MGR_PeriodicCheckWatchDogTime{0};

BYTE MGR_bChainOperationRules[MGR_CHAIN_OPERATIONS];
DWORD MGR_flChainOperationRequiresExternalLock[MGR_CHAIN_OPERATIONS];
DWORD MGR_dwNumberOfElementsInChainOperationLockingList = 0;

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

std::atomic<DWORD> s_flStop{0};
HANDLE s_hThreads[MGR_THREADS] = {};

// The chain-operation rules: held operations that refuse each requested one.
struct ChainRule {
  BYTE bOperation;
  BYTE bRefusedBy;
  DWORD flExternalLock;
};
constexpr ChainRule kChainRules[] = {{1, 0xFF, 1},  {2, 0xFF, 1},  {4, 0xFF, 1},  {8, 0xFF, 1},
                                     {16, 0xFF, 1}, {32, 0x7F, 1}, {64, 0x80, 0}, {128, 0x40, 0}};

bool Stopping() { return s_flStop.load(std::memory_order_acquire) != 0; }

// Waits in short sleeps for the end of start-up; false when asked to stop.
bool WaitForStartUp() {
  while (!Stopping()) {
    if (GEN_flInitializationStageCompleted) return true;
    INI_S_Sleep(MGR_CYCLIC_IDLE_SLEEP_MS);
  }
  return false;
}

void Idle() {
  if (!WaitForStartUp()) return;
  while (!Stopping()) INI_S_Sleep(MGR_CYCLIC_IDLE_SLEEP_MS);
}

DWORD NowSeconds() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

bool MakeLock(M_SEMAPHORE_HANDLE_def** lock, const char* call) {
  if (!*lock) *lock = WIN_DebugSemaphoreCreate(1);
  if (*lock) return true;
  EVENT_LOG_TRACE(14, MGR, "MGR_S_Init: %s\n", call);
  return false;
}

}  // namespace

int MGR_S_PeriodicCheck(void) {
  MGR_flPeriodicCheckPing.store(1, std::memory_order_relaxed);
  return 1;
}

int MGR_S_MarkModuleAsAlive(void) {
  if (MGR_flPeriodicCheckPing.exchange(0, std::memory_order_relaxed)) INI_S_AnswerPeriodicCheck(MGR);
  return 1;
}

void MGR_Cyclic(void* pArg) {
  (void)pArg;
  if (!WaitForStartUp()) return;
  while (!Stopping()) {
    INI_S_Sleep(MGR_CYCLIC_TICK_MS);
    if (Stopping()) break;
    MGR_PeriodicCheckWatchDogTime.store(NowSeconds(), std::memory_order_relaxed);
    // The scheduler's pass answers the probe once it runs; until then this tick does.
    MGR_S_MarkModuleAsAlive();
    INI_S_PeriodicCheck();
    DWORD ticks = MGR_uiMGRCyclicCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ticks % MGR_CYCLIC_CLOSE_HANDLES_TICKS == 0) FSWINDOWS_S_CloseAllHandlers();
    if (ticks % MGR_CYCLIC_EXPIRY_TICKS == 0) DAS_S_RemoveZombiStorageBlockNodes();
    if (ticks % MGR_CYCLIC_STOP_REPLY_TICKS == 0) MGR_S_CheckActionItemTimeOutRecevingStopCowReplyMessage();
    if (ticks % MGR_CYCLIC_DR_REPORT_TICKS == 0 && DRMGR_sProtectionSemaphore)
      DRMGR_S_UpdateDRReportData(&DRMGR_sDRReportData, 1);
    if (ticks % MGR_CYCLIC_SLOW_TICKS == 0) {
      INI_S_CheckDebugPrintInconsistenceFile();
      DWORD level = 0;
      PROBLEM_STAGE_S_CheckDiskVolumeSpace(&level);
      WinUtils_S_CheckCurrentCardInfo();
    }
  }
}

void MGR_Cyclic2(void* pArg) { (void)pArg, Idle(); }
void MGR_Cyclic3(void* pArg) { (void)pArg, Idle(); }
void MGR_CyclicLT(void* pArg) { (void)pArg, Idle(); }
void MGR_CyclicPeriodicCheckWatchDog(void* pArg) { (void)pArg, Idle(); }
void MGR_CyclicDAS(void* pArg) { (void)pArg, Idle(); }
void MGR_CyclicHistoryLog(void* pArg) { (void)pArg, Idle(); }
void MGR_JobScheduler(void* pArg) { (void)pArg, Idle(); }

int MGR_S_StartJobScheduler(void) {
  if (s_hThreads[MGR_THREADS - 1]) return 1;
  s_hThreads[MGR_THREADS - 1] =
      QUELM_WIN_CreateThread("tJobSched", MGR_JobScheduler, MGR_CYCLIC_STACK_SIZE, nullptr, THREAD_PRIORITY_BELOW_NORMAL);
  if (!s_hThreads[MGR_THREADS - 1]) {
    EVENT_LOG_TRACE(18, MGR, "MGR_S_StartJobScheduler: Could not create the Scheduler process.\n");
    return 0;
  }
  return 1;
}

int MGR_S_Init(void) { return MGR_S_InitEx(MEM_S_CreateMEMPool); }

int MGR_S_InitEx(MGR_CREATE_POOL_def pfnCreatePool) {
  // 1. Paths.
  MGR_S_FormPaths();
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
  // 4. Lists.
  for (LIST_ENTRY* head : {&MGR_sJobsList, &MGR_sClassesList, &MGR_sActionItemsList, &MGR_sAbortedPendingRetryJobsList,
                           &MGR_sChainOperationLockingList})
    InitializeHeadList(head);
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
  s_flStop.store(0, std::memory_order_release);
  for (size_t i = 0; i < sizeof threads / sizeof threads[0]; ++i)
    if (!s_hThreads[i])
      s_hThreads[i] = QUELM_WIN_CreateThread(threads[i].name, threads[i].body, MGR_CYCLIC_STACK_SIZE, nullptr,
                                             threads[i].priority);
  return 1;
}

int MGR_S_Stop(void) {
  s_flStop.store(1, std::memory_order_release);
  for (HANDLE& h : s_hThreads)
    if (h) {
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
      h = nullptr;
    }
  return 1;
}
