// The data mover's engine. Every snapshot, restore and catalog job runs as
// a chain of numbered commands on one queue, "DM_MSGQ", read by one thread,
// "tDM". A handler does one step of one job and posts the job's next
// command, or starts an asynchronous operation whose completion posts the
// reply (the request's code plus 0x1000) back to the same queue.
//
// Handlers. Each command code of the table (DM_szCommandsIndexAsString) has
// one handler slot. The owner of a step registers its handler at start-up:
//
//   DM_S_RegisterHandler(DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, DM_SNAPSHOT_JOB_Initialize);
//
// A handler gets the whole message on "tDM" and returns 1 when the job may
// go on (also when it aborted or finished the job itself) and 0 on failure;
// a 0 makes the thread abort the message's job with job event 7027. For a
// code marked "job" in the table the handler runs only when the message's
// job record still carries the message's job ID; a message of a record that
// now holds another job is dropped with one trace line and aborts nothing.
// A code without a registered handler is treated as failed (trace, 0).
// Some codes wrap their handler: 0x500 sets the job's pending-operation
// marker to 0x50 first and 0x1500 clears it; when 0x501's handler does not
// answer 1, 0x1501's handler runs at once; a failed 0x300 releases the
// job's security context. 0x3000 (the liveness probe) is answered by the
// engine. The handlers of job start, abort, finish and scripts (DmJob.cpp)
// register themselves in DM_S_Init.
//
// Posting rules of DM_S_PostMessage, first match wins:
//  - 0x103 and any command of a job in state '$' or 'E': urgent, at the head;
//  - 0x2100 without a job or for a job without quick copy-on-write, and 0x601
//    of a quick copy-on-write job whose agents report an average disk-channel
//    queue above 20 (reports under 10 seconds old): due one second later;
//  - 0x2110 (requeued copy-on-write data): posted as 0x2100, due two seconds
//    later (unless the one-second rule applies);
//  - anything else at the tail.
// Due times are read from the "now" source of foundation/Date.h.
#pragma once

#include "datamover/DmPost.h"
#include "datamover/DmSlow.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <cstddef>

struct JOB_RECORD_def;

// Constants
#define DM_QUEUE_NAME "DM_MSGQ"
#define DM_THREAD_NAME "tDM"
#define DM_THREAD_STACK_SIZE (64 * 1024)
#define DM_QUEUE_INITIAL 1000
#define DM_QUEUE_GROWTH 500
#define DM_QUEUE_MINIMUM_MAXIMUM 1000
#define DM_COMMANDS_NUMBER 72
#define DM_COMMAND_NAME_SIZE 100
#define DM_LAST_INDEXED_CODE 0x3001
#define DM_MESSAGE_COUNTER_WRAP 100000
#define DM_SLOW_OPERATION_MAXIMUM 100
#define DM_STORAGE_BLOCK_SIZE 16384
#define DM_POOL_INITIAL 100
#define DM_POOL_GROWTH 10
#define DM_REFINE_WAITING_ENTRY_SIZE 32  // a list link, the megablock, the complete flag and the flushes in flight
#define DM_QUICK_COW_LOAD_LIMIT 20
#define DM_QUICK_COW_REPORT_AGE 10
#define DM_DEFAULT_MAX_READ_ERRORS 5

// Job event of a handler that failed.
#define DM_EVENT_HANDLER_FAILED 7027

// The pending-operation marker of a job (DM_JOB_AREA_A_def::dwPendingOperation).
#define DM_PENDING_NONE 0x00
#define DM_PENDING_PRE_SCRIPT 0x10
#define DM_PENDING_POST_SCRIPT 0x11
#define DM_PENDING_MIRROR 0x20  // reserved; the zombie check treats it as 0x30
#define DM_PENDING_CONSOLIDATION_PAUSED 0x30
#define DM_PENDING_SCAN_THREAD 0x40
#define DM_PENDING_START_COW 0x50

// Command codes.
#define DM_EXECUTION_JOB_JOB_INITIALIZE 0x100u
#define DM_EXECUTION_JOB_JOB_FINILIZE 0x101u
#define DM_EXECUTION_JOB_JOB_CHECK_ZOMBI_JOBS 0x102u
#define DM_EXECUTION_JOB_JOB_ABORT 0x103u
#define DM_EXECUTION_JOB_RUN_SCRIPT 0x104u
#define DM_EXECUTION_JOB_RUN_SCRIPT_REPLY 0x105u
#define DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE 0x200u
#define DM_EXECUTION_JOB_SNAPSHOT_FINILIZE 0x201u
#define DM_EXECUTION_JOB_SNAPSHOT_CALC_BLOCKS_SIGNATURES 0x202u
#define DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT 0x203u
#define DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT 0x204u
#define DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY 0x205u
#define DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY 0x206u
#define DM_EXECUTION_JOB_SNAPSHOT_CREATE_MIRROR 0x207u
#define DM_EXECUTION_JOB_SNAPSHOT_CREATE_MIRROR_REPLY 0x208u
#define DM_EXECUTION_JOB_SNAPSHOT_PAUSE 0x209u
#define DM_EXECUTION_JOB_SNAPSHOT_RESUME 0x210u
#define DM_EXECUTION_JOB_RESTORE_INITIALIZE 0x300u
#define DM_EXECUTION_JOB_RESTORE_FINILIZE 0x301u
#define DM_EXECUTION_JOB_RESTORE_READWRITE_NEXT_CONTINUOUS_BLOCK 0x302u
#define DM_EXECUTION_JOB_CATALOG_INITIALIZE 0x400u
#define DM_EXECUTION_JOB_CATALOG_FINILIZE 0x401u
#define DM_EXECUTION_JOB_CATALOG_START_CREATION 0x402u
#define DM_EXECUTION_JOB_AGENT_START_COW 0x500u
#define DM_EXECUTION_JOB_AGENT_STOP_COW 0x501u
#define DM_EXECUTION_JOB_AGENT_START_MONITORING 0x502u
#define DM_EXECUTION_JOB_AGENT_STOP_MONITORING 0x503u
#define DM_EXECUTION_JOB_AGENT_REFINE_COW 0x504u
#define DM_EXECUTION_JOB_AGENT_GET_MONITORING_DATA 0x505u
#define DM_EXECUTION_JOB_AGENT_RESET_MONITORING_DATA 0x506u
#define DM_EXECUTION_JOB_AGENT_DB_QUIESE_START 0x507u
#define DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP 0x508u
#define DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES 0x509u
#define DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES 0x510u
// DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID 0x511 is in DmPost.h.
#define DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK 0x512u
#define DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES 0x515u
#define DM_EXECUTION_JOB_FILESYSTEM_GET_VOLUME_MAPPING 0x600u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK 0x601u
#define DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK 0x602u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_VOLUME_MAPPING 0x603u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK 0x604u
#define DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK 0x605u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_INCREMENTAL_VOLUME_MAPPING 0x606u
#define DM_EXECUTION_JOB_AGENT_START_COW_REPLY 0x1500u
#define DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY 0x1501u
#define DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY 0x1504u
#define DM_EXECUTION_JOB_AGENT_DB_QUIESE_START_REPLY 0x1507u
#define DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP_REPLY 0x1508u
#define DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY 0x1509u
#define DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES_REPLY 0x1510u
#define DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY 0x1512u
#define DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS 0x1513u
#define DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS_REPLY 0x1514u
#define DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY 0x1515u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK_REPLY 0x1601u
#define DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY 0x1602u
#define DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK_REPLY 0x1604u
#define DM_EXECUTION_JOB_FILESYSTEM_WRITE_REPOSITORY_BLOCK_REPLY 0x1605u
#define DM_DIFFERENTIAL_READ_REPOSITORY_BLOCK_REPLY 0x1606u
#define DM_DIFFERENTIAL_READ_BLOCK_REPLY 0x1607u
#define DM_EXECUTION_JOB_FILESYSTEM_INCREMENTAL_VOLUME_MAPPING_READ_REPLY 0x1608u
// A megablock's data file was flushed and closed on a repository I/O thread.
#define DM_EXECUTION_JOB_FILESYSTEM_MEGABLOCK_FLUSHED_REPLY 0x1609u
#define DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA 0x2100u
#define DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA_DELAY 0x2110u
#define DM_QUICK_COW_JOB_FINILIZE 0x2101u
#define DM_EXECUTION_PERIODIC_TEST 0x3000u
#define DM_EXECUTION_LAST_COMMAND 0x3001u

// Records
// The message of "DM_MSGQ", built only by DM_S_PostMessage (copied whole by
// DM_S_PostMessageAsIsOnHead and the delayed abort). The sender never frees
// it: "tDM" gives it back after its handler ran.
struct DM_MESSAGE_def {
  DWORD dwMessageCounter;  // sequence number, 1 ... 99999
  DWORD dwJobID;           // 0 without a job
  JOB_RECORD_def* psJob;   // null without a job
  DWORD dwCommand;
  BYTE abPayload[DM_MESSAGE_PAYLOAD_SIZE];  // per command; zero when none given
  DWORD dwPurgeExchangeLogs;  // the job's "Purge Exchange Logs Require", 0 without a job
};

// One row of the command table.
struct DM_COMMAND_INDEX_def {
  char szName[DM_COMMAND_NAME_SIZE];
  DWORD dwCommand;
};

// A command handler: 1 the job may go on, 0 failed (the job is aborted).
typedef int (*DM_HANDLER_def)(DM_MESSAGE_def* psMessage);

// Globals
extern const DM_COMMAND_INDEX_def DM_szCommandsIndexAsString[DM_COMMANDS_NUMBER];
// Reverse index: for every code 0 ... 0x3001 its row, or -1.
extern INT DM_szCommandsNumberPerIndex[DM_LAST_INDEXED_CODE + 1];
extern MSGQ_def* DM_sMessageQueue;
// Guards DM_dwMessageCounter and every job's waiting-for-write copy-on-write count,
// and is held while the snapshot's end check reads the job's block counters together.
extern M_SEMAPHORE_HANDLE_def* DM_hProtectionSemaphore;
extern DWORD DM_dwMessageCounter;  // under DM_hProtectionSemaphore
// The 16 KB data blocks. The pool module takes and releases this pool's
// allocations as virtual memory (mapped read-write) instead of heap memory.
extern MEM_POOL_def DM_sStorageBlocksMemoryPool;
// The blocks' control records: DM_sStorageBlockControlMemoryPool (DmBlockIo.h).
extern MEM_POOL_def DM_sRefineWaitingListMemoryPool;
extern std::atomic<DWORD> DM_dwSlowDMOperation;  // pending 1 ms pauses, at most 100
extern std::atomic<DWORD> DM_dwLastCheckJOMBIJobs;
extern std::atomic<DWORD> DM_dwMaxNumberOfReadErrors;  // "Maximum Number Of Error In Job"

// Operations: the engine (DmEngine.cpp)
// Builds the index, the lock, the queue, the pools and starts "tDM"; 1/0.
int DM_S_Init(void);
// Stops and joins "tDM" and empties the queue (a clean exit and tests); the
// queue, pools and handlers stay. 1.
int DM_S_Stop(void);
// 1 once DM_S_Stop was asked: a handler's long wait ends.
int DM_S_IsStopping(void);
// Registers the handler of a code of the table (null removes it); 1, or 0
// for a code that is not in the table or that the engine answers itself.
int DM_S_RegisterHandler(DWORD dwCommand, DM_HANDLER_def pfnHandler);
// One row of a module's handler table, and the registration of a whole table.
struct DM_HANDLER_ENTRY_def {
  DWORD dwCommand;
  DM_HANDLER_def pfnHandler;
};
void DM_S_RegisterHandlers(const DM_HANDLER_ENTRY_def* psTable, size_t count);
// Posts a copy of a whole message unchanged at the head of the queue; 1/0.
int DM_S_PostMessageAsIsOnHead(const DM_MESSAGE_def* psMessage, DWORD dwWait);
// The liveness probe: 0x3000 at the head of the queue; 1/0.
int DM_S_PeriodicCheck(void);
// Stores dwValue in the job's last-command field (progress of long loops); 1.
int DM_S_PingJob(JOB_RECORD_def* psJob, DWORD dwValue);
// The command's name; "" for a code above 0x3000 or not in the table.
const char* DM_GetCommandStringByEnum(DWORD dwCommand);
// Runs one message's handler as "tDM" does (no abort on failure); the result.
int DM_Action(DM_MESSAGE_def* psMessage);
// The quick copy-on-write load test of a job's reads (see the posting
// rules): 1 when its agents' disk channel is loaded.
int DM_S_QuickCowLoadIsHigh(JOB_RECORD_def* psJob);
// The differential snapshot mode (DmDifferential.h): its item pool and the
// handlers of 0x515, 0x1515, 0x1606 and 0x1607; 1, or 0 when the pool can't
// be created.
int DM_S_DifferentialListInit(void);
// A snapshot's differential state at its start: an empty list, the
// look-ahead cursor at (0, 0) and not started, nothing waiting or filled,
// one build step counted in flight; 1.
int DM_S_JobDifferentialListsInit(JOB_RECORD_def* psJob);
// A differential job's items still listed at its finalisation go back to
// their pool; 1.
int DM_S_FinilizeDFLists(JOB_RECORD_def* psJob);

// Pending-operation marker of a job.
DWORD DM_S_GetPendingOperation(const JOB_RECORD_def* psJob);
void DM_S_SetPendingOperation(JOB_RECORD_def* psJob, DWORD dwValue);
DWORD DM_S_GetLastCommand(const JOB_RECORD_def* psJob);

// The volume-map continuation run on a scan thread (action 5) and by the
// cleanup: registered by its owner; 0 (logged) until then.
typedef int (*DM_JOB_SERVICE_def)(JOB_RECORD_def* psJob);
void DM_S_SetReadVolumeMappingReply(DM_JOB_SERVICE_def pfn);
int DM_S_ReadVolumeMappingReply(JOB_RECORD_def* psJob);

// Operations: job start, abort, finish and scripts (DmJob.cpp)
// Registers the handlers of DmJob.cpp and the job-event texts; 1.
int DM_JOB_S_RegisterHandlers(void);
int DM_JOB_Initialize(DM_MESSAGE_def* psMessage);
int DM_JOB_Finilize(DM_MESSAGE_def* psMessage);
int DM_JOB_Abort(DM_MESSAGE_def* psMessage);
int DM_JOB_RunScript(DM_MESSAGE_def* psMessage);
int DM_JOB_RunScriptReply(DM_MESSAGE_def* psMessage);
int DM_JOB_RunPreScript(DM_MESSAGE_def* psMessage);
int DM_JOB_RunPostScript(DM_MESSAGE_def* psMessage);
int DM_JOB_RunPreScriptReply(DM_MESSAGE_def* psMessage);
int DM_JOB_RunPostScriptReply(DM_MESSAGE_def* psMessage);
int DM_AbortJobsByAgentID(DM_MESSAGE_def* psMessage);
int DM_DB_QuieseStopReply(DM_MESSAGE_def* psMessage);
// 1 when the volume info and its volume-database record exist and its layout
// is "simple" (any case).
int DM_JOB_checkPartitionCompatibility(struct FS_VOLUME_INFO_def* psVolumeInfo);
// Completion of a volume-restore script: posts 0x105 {type, result}; 1/0.
int DM_JOB_RunScriptCallBack(DWORD dwResult, DWORD dwJobID, const char* pszScriptType);
