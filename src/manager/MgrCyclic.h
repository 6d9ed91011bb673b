// The manager's start-up and its threads.
//
// MGR_S_Init forms the manager's paths, sets its module state, fills the
// chain-operation tables, empties its lists, creates its fifteen memory pools
// and five locks and starts the seven maintenance threads; MGR_S_Stop stops
// and joins them and the scheduler "tJobSched" (MgrScheduler.h). Each
// thread waits for the end of start-up, then ticks on the service clock.
//
// "tMGR_C" ticks once a second and runs its duties in this order, a duty of
// period p in every tick whose number n (MGR_uiMGRCyclicCounter, counted at
// the end of the tick) is divisible by p, so every duty runs in the first
// tick: the synchroniser's pending refines (5), the stop-reply time-out, the
// data mover's zombie-job check 0x102, the catalog cache's and the disk data
// channel's expiries and the repository-space alert (10), the cleanup
// process's timer step (60; an acceleration request sets n to 55, so the
// step comes 5 ticks later), the idle raw-disk handles (10), the
// disaster-recovery report (60), the flag files, the debug flags, the
// adapters and the system volume's free space (30), the block-map cache
// state (300), the repository, queue and synchroniser status dumps (600),
// the repository sanity check (every 600th call), the CIFS logons (10) and
// the lock file's keep-alive (every tick). The scheduler's pass answers the
// manager's liveness probe.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define MGR_CYCLIC_TICK_MS 1000
#define MGR_CYCLIC_IDLE_SLEEP_MS 100
// Customer-log entries of the maintenance threads.
#define MGR_CLOG_REPOSITORY_SPACE 5503
#define MGR_CLOG_SYSTEM_VOLUME_FULL 7535
// Stacks of the manager's threads (sanitizer builds need more than 64 KB).
#define MGR_CYCLIC_STACK_SIZE (256 * 1024)
#define MGR_THREADS 8
#define MGR_POOLS 15
#define MGR_CHAIN_OPERATIONS 256

// Globals: module state set by MGR_S_Init
extern std::atomic<DWORD> MGR_uiMGRCyclicCounter;
extern std::atomic<QWORD> MGR_qwSizeOfRepositoryCleanedUpInKBytes;
extern std::atomic<DWORD> MGR_flInCleanUpIsRemoveZombiJobsStage;
extern std::atomic<DWORD> MGR_flDoNotRunCleanUpExists;
extern std::atomic<DWORD> MGR_flBriskoManagerActivityInProgress;
extern std::atomic<DWORD> MGR_flCIFSActivityInProgress;
extern std::atomic<DWORD> MGR_flPeriodicCheckPing;
extern std::atomic<DWORD> MGR_flDoNotAddEventsToJavaLayout;
extern std::atomic<DWORD> MGR_LastKnownRepositorySpaceInPercentage;
extern std::atomic<DWORD> MGR_flResetConfigurationFile;
extern std::atomic<DWORD> MGR_flResetRepository;
extern std::atomic<DWORD> MGR_flResetUsers;
// Raised by the scheduler's reload pass once the lists were loaded, and kept
// (the reload comes with the scheduler; start-up clears it).
extern Published<DWORD> MGR_flConfigurationInitialized;
extern std::atomic<DWORD> MGR_flIsHistoryFilesValid;
extern std::atomic<DWORD> MGR_flAccelarateCallingContinueCleanUpProcessOnTimer;
extern std::atomic<DWORD> MGR_dwDaysInYear;
extern std::atomic<DWORD> MGR_uiHardResetCheckCounter;
extern std::atomic<DWORD> MGR_dwLastOccupiedMemoryPercentage;
// Time (seconds since 1970) of the last "tMGR_C" tick.
extern std::atomic<DWORD> MGR_PeriodicCheckWatchDogTime;

// Chain-operation tables: for a requested operation bit, the held operations
// that refuse it, and whether it also needs the synchronisation lock file.
extern BYTE MGR_bChainOperationRules[MGR_CHAIN_OPERATIONS];
extern DWORD MGR_flChainOperationRequiresExternalLock[MGR_CHAIN_OPERATIONS];
extern DWORD MGR_dwNumberOfElementsInChainOperationLockingList;

// Lists of later duties, empty after start-up.
extern LIST_ENTRY MGR_sAbortedPendingRetryJobsList;
extern LIST_ENTRY MGR_sChainOperationLockingList;

// Pools of later duties (records of other modules, sized by their byte counts).
extern MEM_POOL_def MGR_sScanExJobMemPool;
extern MEM_POOL_def MGR_sUnmountDiskVolumesMemoryPool;
extern MEM_POOL_def MGR_sDiskVolumesMemoryPool;
extern MEM_POOL_def MGR_sChainOperationLockingMemoryPool;
extern MEM_POOL_def MGR_sAgentVolumesInPolicyMemPool;
extern MEM_POOL_def MGR_sVolumesOfAgentMemoryPool;

// Locks made by MGR_S_Init besides the job-queues and configuration-files locks.
extern M_SEMAPHORE_HANDLE_def* MGR_hBackupDefinitionsConfFileProtectionSemaphore;
// Guards MGR_sChainOperationLockingList (the per-chain operation locks by policy and volume).
extern M_SEMAPHORE_HANDLE_def* MGR_hChainOperationLockProtectionSemaphore;
// Made by MGR_S_Init for the long-term dump; nothing takes it yet.
extern M_SEMAPHORE_HANDLE_def* MGR_hLTDumpSemaphore;

// The pool creator MGR_S_InitEx calls (MEM_S_CreateMEMPool's arguments).
typedef int (*MGR_CREATE_POOL_def)(MEM_POOL_def* pool, DWORD dwDataSize, DWORD dwInitialCount, DWORD dwGrowth,
                                   const char* pszName);

// Operations
// The manager's start-up; 1 when every pool and lock was created, else 0
// (logged; nothing made is released).
int MGR_S_Init(void);
// The same with the pool creator given.
int MGR_S_InitEx(MGR_CREATE_POOL_def pfnCreatePool);
// Stops and joins every thread of the manager (tests and a clean exit); 1.
int MGR_S_Stop(void);
// Starts "tJobSched"; 1, or 0 (logged).
int MGR_S_StartJobScheduler(void);
// Stops and joins "tJobSched" alone (its waits end, its pass finishes); the
// other threads of the manager go on. Called by the thread that starts and
// stops the modules. 1.
int MGR_S_StopJobScheduler(void);
// 1 once MGR_S_Stop was called.
int MGR_S_StopRequested(void);
// Waits dwMilliseconds of the service clock or until MGR_S_Stop; 1 when the
// time passed, 0 when the manager is stopping.
int MGR_S_Wait(DWORD dwMilliseconds);
// The liveness probe: raises MGR_flPeriodicCheckPing; 1.
int MGR_S_PeriodicCheck(void);
// The manager's answer to the probe: stamps its liveness entry when the ping
// is raised and clears it; 1.
int MGR_S_MarkModuleAsAlive(void);

// Waits for the end of start-up; 0 when the manager is stopping.
int MGR_S_WaitForStartUp(void);
// One "tMGR_C" tick's duties with the counter as it stands (the sleep
// before it is the thread's); the counter is incremented at its end.
void MGR_S_CyclicTick(void);
// The repository-space alert: customer-log 5503 on every 5 % step of use at
// or above the alert level; 1.
int MGR_CheckOutOfRepositorySpace(void);
// Probes "server/DoNotAddEventsToJavaContinuousLayout"; 1.
int MGR_S_DoNotAddEventsToJavaLayoutExists(void);

// Thread bodies
void MGR_Cyclic(void* pArg);
void MGR_Cyclic2(void* pArg);
void MGR_Cyclic3(void* pArg);
void MGR_CyclicLT(void* pArg);
void MGR_CyclicPeriodicCheckWatchDog(void* pArg);
void MGR_CyclicDAS(void* pArg);
void MGR_CyclicHistoryLog(void* pArg);
void MGR_JobScheduler(void* pArg);
