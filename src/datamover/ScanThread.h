// The scan-thread pool: five threads "tSCAN_1" ... "tSCAN_5" on
// "SCAN_THREAD_MessageQ" run the work that is too long for the data
// mover's thread: a job's used-block map (action 1), a catalog scan (2), a
// file-level browse or restore action (3), a catalog view update (4) and the
// volume-map continuation of a job (5).
//
// A caller either hands over a completion routine and goes on (it runs on
// the scan thread with the action's result), or passes none and waits until
// a thread has run the action (blocking; the result is then always 1). A
// blocking request made on a scan thread runs at once on that thread, so
// that a nested request never waits for a pool without a free thread.
//
// Performers: actions 3, 4 and 5 have their own (file-level access, the
// catalog cache's view update, SCAN_THREAD_ReadVolumeMappingReply); the
// owners of actions 1 (the volume maps) and 2 (the catalog job) register
// theirs with SCAN_THREAD_S_RegisterAction, which may also replace the
// others. An action without a performer fails (0).
#pragma once

#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SemPool.h"
#include "platform/WinTypes.h"

struct JOB_RECORD_def;

// Constants
#define SCAN_THREAD_QUEUE_NAME "SCAN_THREAD_MessageQ"
#define SCAN_THREAD_NAME_FORMAT "tSCAN_%d"
#define SCAN_THREAD_Number 5
#define SCAN_THREAD_STACK_SIZE (128 * 1024)
#define SCAN_THREAD_QUEUE_INITIAL 100
#define SCAN_THREAD_QUEUE_GROWTH 30
#define SCAN_THREAD_QUEUE_MAXIMUM 500
#define SCAN_THREAD_QUEUE_ALERT 400
#define SCAN_THREAD_ACTION_DATA_SIZE 2727
#define SCAN_THREAD_SEM_POOL_INITIAL 10
#define SCAN_THREAD_SEM_POOL_GROWTH 5
#define SCAN_THREAD_SLOW_WEIGHT 100  // DM_S_SlowOperation before a file-level action
// Job event of a volume-map continuation that failed on a scan thread.
#define SCAN_THREAD_EVENT_MAP_FAILED 7017

// Actions.
#define SCAN_THREAD_ACTION_GET_BMP 1            // word 0 the job, word 1 its volume info
#define SCAN_THREAD_ACTION_CATALOG_SCAN 2       // the catalog scan record
#define SCAN_THREAD_ACTION_FILE_LEVEL 3         // word 0 the file-level request
#define SCAN_THREAD_ACTION_UPDATE_VIEW 4        // word 0 the job, then the view request
#define SCAN_THREAD_ACTION_VOLUME_MAP_REPLY 5   // word 0 the job
#define SCAN_THREAD_ACTIONS 5

// Records
// Completion of an asynchronous request: (result, argument), on the scan thread.
typedef void (*SCAN_THREAD_COMPLETION_def)(int iResult, void* pvArgument);
// Performer of an action: the action data; 1 or 0.
typedef int (*SCAN_THREAD_PERFORMER_def)(void* pvActionData);

// A request of "SCAN_THREAD_MessageQ".
struct SCAN_THREAD_ACTION_def {
  DWORD dwAction;                           // 1 ... 5
  SCAN_THREAD_COMPLETION_def pfnCompletion; // null for a blocking request
  void* pvCompletionArgument;
  void* pvActionData;                       // laid out per action
  SEM_POOL_ENTRY_def* psSemaphore;          // blocking requests only
};

// Globals
extern MSGQ_def* SCAN_THREAD_MsgQ;
// Semaphores handed out taken; a blocking request waits on its own until the scan
// thread gives it.
extern SEM_POOL_def SCAN_THREAD_SemPool;
// Action data records (2,727 bytes), filled by the callers.
extern MEM_POOL_def SCAN_THREAD_sActionDataMemPool;

// Operations
// Creates the queue, the pools and starts the five threads; 1/0.
int SCAN_THREAD_S_Init(void);
// Stops and joins the threads (a clean exit and tests); 1.
int SCAN_THREAD_S_Stop(void);
// Registers the performer of an action (null restores the built-in one); 1,
// or 0 for an action outside 1 ... 5.
int SCAN_THREAD_S_RegisterAction(DWORD dwAction, SCAN_THREAD_PERFORMER_def pfnPerformer);
// Hands a request to the pool; see above. 1, or 0 when it could not be posted.
int SCAN_THREAD_S_DispatchAction(DWORD dwAction, void* pvActionData, SCAN_THREAD_COMPLETION_def pfnCompletion,
                                 void* pvCompletionArgument);
// Action 5: runs the job's volume-map continuation when the job (data word
// 0) is still active, else logs; 1 or 0 (a failure aborts the job, 7017).
int SCAN_THREAD_ReadVolumeMappingReply(void* pvActionData);
