// The agent interface's start-up, its two threads, the liveness probe, the
// hooks it gives the agent link and the 32-bit handles that command records
// carry in place of addresses.
#include "agents/AGI.h"
#include "cow/AgiMonitor.h"
#include "agents/AgiDatabases.h"
#include "agents/AgiRestore.h"
#include "agents/AgiScripts.h"
#include "agents/AgiInternal.h"
#include "cow/AgiCowData.h"
#include "cow/CowData.h"
#include "cow/AgiCowMarks.h"

#include "foundation/QuelmThread.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/Liveness.h"

#include <cstring>
#include <mutex>
#include <vector>

// Sets up the queues, pools and locks of the agent interface and runs the two threads that consume
// the queues. AGI_S_Init creates the shared objects first, then the threads, then the dependent
// modules, and installs the link's hooks last. AGI_Cyclic answers stop, close and liveness
// messages itself and passes the others to AGI_Action under AGI_hProtectionSemaphore, while
// AGI_Jobs works through its own queue without taking that lock. Command records refer to their
// extra buffers by handles from a mutex-guarded table, and AGI_S_FreeCommand gives record and
// buffer back together. AGI_S_Stop ends both threads and empties the queues but keeps the shared
// objects for another start.
DWORD AGI_dwCommandCounter = 0;
DWORD AGI_dwMessageCounter = 0;
DWORD AGI_dwGlobalMultiMessageID = AGI_FIRST_MULTI_MESSAGE_ID;
LIST_ENTRY AGI_sMultiMessageList;
LIST_ENTRY AGI_COWNotificationList;
LIST_ENTRY AGI_sAgentInformationList;
// Null until AGI_CreateOnce has run; the close hook and the liveness probe test for that and
// return 0.
MSGQ_def* AGI_sMessageQueue = nullptr;
MSGQ_def* AGI_sJobsMessageQueue = nullptr;
M_SEMAPHORE_HANDLE_def* AGI_hProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* AGI_hMultiMessageProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* AGI_hPostAgentCommandProtectionSemaphore = nullptr;
MEM_POOL_def AGI_sAgentMultiMessageMemoryPool;
MEM_POOL_def AGI_sKnownVolumesMemoryPool;
MEM_POOL_def AGI_sKnownExchangeDBsMemoryPool;
MEM_POOL_def AGI_sKnownSqlServerDBsMemoryPool;
MEM_POOL_def AGI_sRunningJobsMemoryPool;
MEM_POOL_def AGI_sKnownPhysicalDisksMemoryPool;
MEM_POOL_def AGI_sAgentsInformationMemoryPool;
MEM_POOL_def AGI_sAgentsCommandsBufferMemoryPool;
MEM_POOL_def AGI_sAgentCommandsMemoryPool;
MEM_POOL_def AGI_sDBSignaturesMemoryPool;

// Sizes of the records the later modules keep in the pools created here.
// The records' documented sizes, or more where this build lays them out wider.
#define AGI_KNOWN_EXCHANGE_DB_SIZE \
  (sizeof(AGI_AGENT_KNOWN_EXCHANGE_DB) > 279 ? sizeof(AGI_AGENT_KNOWN_EXCHANGE_DB) : 279)
// The larger of the two sizes wins: a structure of 240 bytes still gets chunks of 287, one of 300
// gets 300.
#define AGI_KNOWN_SQL_SERVER_DB_SIZE \
  (sizeof(AGI_AGENT_KNOWN_SQL_SERVER_DB) > 287 ? sizeof(AGI_AGENT_KNOWN_SQL_SERVER_DB) : 287)
#define AGI_DB_SIGNATURE_SIZE (sizeof(AGI_DB_SIGNATURE) > 16 ? sizeof(AGI_DB_SIGNATURE) : 16)
// Agent field of the message that ends a thread's loop.
#define AGI_STOP_AGENT_ID 0xAABBDEADu

// A null thread handle means "not running": AGI_S_Init starts only threads whose handle is null,
// and AGI_StopThread sets it back to null.
static HANDLE s_hCyclicThread = nullptr;
static HANDLE s_hJobsThread = nullptr;
// Written by the stopping thread and read by both loops, hence the Ld and St accessors. A stop
// message counts only while this is 1.
static DWORD s_flStop = 0;
// Set as the last step of AGI_CreateOnce, so it is 1 only when every lock, pool and queue exists.
static int s_flCreated = 0;

// ---------------------------------------------------------------- handles

// Handle n names slot n - 1; free slots are kept in s_freeHandles. The
// table is never destroyed: the agent threads may still release handles
// while the process's static objects are destroyed at exit.
static std::mutex& s_handleMutex = *new std::mutex;
// Adding an entry may move the whole array, so even a plain read needs s_handleMutex.
static std::vector<void*>& s_handles = *new std::vector<void*>;
static std::vector<DWORD>& s_freeHandles = *new std::vector<DWORD>;

// The first object gets handle 1 and the second 2; once 1 is released, the next object gets 1
// again. A handle kept after its release may therefore name a different object later.
DWORD AGI_S_NewHandle(void* pObject) {
  if (!pObject) return 0;
  std::lock_guard<std::mutex> lock(s_handleMutex);
  if (!s_freeHandles.empty()) {
    const DWORD h = s_freeHandles.back();
    s_freeHandles.pop_back();
    s_handles[h - 1] = pObject;
    return h;
  }
  // Keeps the slot count within 32 bits, so a handle never wraps round to 0, the value for "no
  // object".
  if (s_handles.size() >= 0xFFFFFFF0u) return 0;
  s_handles.push_back(pObject);
  return static_cast<DWORD>(s_handles.size());
}

// The mutex covers only the lookup. The object stays owned by whoever holds the handle, and the
// caller must see to it that it is not released while the pointer is in use.
void* AGI_S_ResolveHandle(DWORD dwHandle) {
  if (!dwHandle) return nullptr;
  std::lock_guard<std::mutex> lock(s_handleMutex);
  return dwHandle <= s_handles.size() ? s_handles[dwHandle - 1] : nullptr;
}

void* AGI_S_ReleaseHandle(DWORD dwHandle) {
  if (!dwHandle) return nullptr;
  std::lock_guard<std::mutex> lock(s_handleMutex);
  // Refuses a handle that is already free. Otherwise a second release would put the number on the
  // free list twice, and two objects would later share one handle.
  if (dwHandle > s_handles.size() || !s_handles[dwHandle - 1]) return nullptr;
  void* p = s_handles[dwHandle - 1];
  s_handles[dwHandle - 1] = nullptr;
  s_freeHandles.push_back(dwHandle);
  return p;
}

// The record keeps ownership of the buffer; null means that the command carries no extra bytes.
AGI_EXTRA_BUFFER_def* AGI_S_GetExtraBuffer(const VAC_AGENT_COMMAND_INFORMATION* psCommand) {
  if (!psCommand) return nullptr;
  return static_cast<AGI_EXTRA_BUFFER_def*>(AGI_S_ResolveHandle(psCommand->hExtraBuffer.get()));
}

void AGI_S_FreeExtraBuffer(AGI_EXTRA_BUFFER_def* psExtra) {
  // Only the chunk goes back to the pool. A handle that still names it has to be released
  // separately, as AGI_S_FreeCommand does.
  if (psExtra && !MEM_S_FreeChunk(&AGI_sAgentsCommandsBufferMemoryPool, psExtra))
    EVENT_LOG_TRACE(8, AGI, "AGI_Cyclic: Could not free AGI_sAgentsCommandsBufferMemoryPool \n");
}

void AGI_S_FreeCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand) {
  if (!psCommand) return;
  // The slot holds received copy-on-write data instead of extra bytes when
  // its command came as a buffer transfer.
  if (!AGI_COWDataReleaseRecordData(psCommand))
    AGI_S_FreeExtraBuffer(static_cast<AGI_EXTRA_BUFFER_def*>(AGI_S_ReleaseHandle(psCommand->hExtraBuffer.get())));
  // Cleared before the chunk returns to the pool, so that no leftover handle value in it can name
  // a buffer that is no longer its own.
  psCommand->hExtraBuffer.set(0);
  if (!MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, psCommand))
    EVENT_LOG_TRACE(8, AGI, "AGI_Cyclic: Could not free AGI_sAgentCommandsMemoryPool \n");
}

// ---------------------------------------------------------------- agent ids

VOK_AGENT_SERVER_INFO_def* AGI_S_GetAgentNode(DWORD dwAgentID) {
  // Agent ids are one above the link's node ids, node 0 being agent 1, which leaves 0 free to mean
  // "no agent".
  if (dwAgentID == 0) return nullptr;
  return VOK_AGENT_S_GetNodeByID(&VOK_AGENT_sVokAgentInfo, dwAgentID - 1);
}

// The inverse of AGI_S_GetAgentNode; a null node gives 0.
DWORD AGI_S_GetAgentIDOfNode(const VOK_AGENT_SERVER_INFO_def* psNode) { return psNode ? psNode->dwID + 1 : 0; }

DWORD AGI_S_GetAgentIp(DWORD dwAgentID) { return VOK_AGENT_S_GetAgentIp(AGI_S_GetAgentNode(dwAgentID)); }

// ---------------------------------------------------------------- the link's hooks

static int AGI_UpdatePeerStateHook(VOK_AGENT_SERVER_INFO_def* psNode, int iState) {
  // Takes the registry lock itself, as the link's callback does not come through AGI_Cyclic's
  // locked section. Before start-up there is no lock, and the change is refused.
  if (!psNode || !AGI_hProtectionSemaphore) return 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  const int r = VAC_C_UpdateAgentState(AGI_S_GetAgentIDOfNode(psNode), iState);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return r;
}

// A close request goes to the head of the queue, so that it is not held up by
// a long queue.
static int AGI_PostCloseRequestHook(VOK_AGENT_SERVER_INFO_def* psNode) {
  if (!psNode || !AGI_sMessageQueue) return 0;
  AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sMessageQueue));
  if (!m) {
    EVENT_LOG_TRACE(18, AGI, "VOK_AGENT_S_CloseConnection: Can't allocate %s message \n", AGI_QUEUE_NAME);
    return 0;
  }
  m->dwMessageNumber = VAC_COMMAND_CLOSE_CONNECTION;
  // This is the link's node id, not the agent id: for agent 5 the field holds 4. AGI_Cyclic passes
  // it to VOK_AGENT_S_GetNodeByID unchanged.
  m->dwAgentID = psNode->dwID;
  // AGI_Cyclic recognises a close request by the message number together with the missing record.
  m->psCommand = nullptr;
  if (!MSGQ_S_PostUrgentMessage(AGI_sMessageQueue, m, 0)) {
    MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
    return 0;
  }
  return 1;
}

// Adapts the link's log callback to CLOG_Add, whose message number is signed.
static void AGI_CustomerLogRoute(DWORD dwMessage, int a, int b, int c, int d) {
  CLOG_Add(static_cast<INT>(dwMessage), a, b, c, d);
}

// ---------------------------------------------------------------- catalogue

static const ML_CAT_MESSAGE_def AGI_asMessages[] = {
    // (four address bytes)
    {1502, "QVS1502I The agent at %d.%d.%d.%d connected."},
    {1503, "QVS1503I The agent at %d.%d.%d.%d disconnected."},
    // (agent address as dotted text)
    {5515, "QVS5515W The cluster status of a disk on %s could not be read; the QV Client service does not have "
           "the required permissions. The disk is treated as a cluster disk."},
    // (agent name, its address, its id, the new address)
    {7555, "QVS7555W Every agent id is in use: the agent %s (%s), away longest and named by no policy, job or "
           "operation, is removed from the registry, and its id %d goes to the agent at %s."},
    // (four address bytes)
    {7556, "QVS7556E The agent at %d.%d.%d.%d cannot connect: every agent id is held by an agent that a policy, a "
           "job or an operation refers to."},
    // (major, minor version of the sockets layer)
    {7507, "QVS7507E The sockets layer %d.%d could not be started; agents cannot connect."},
};

// ---------------------------------------------------------------- threads

static void AGI_FreeMessage(MSGQ_def* queue, AGI_MESSAGE_def* m) {
  // The record goes first, because its pointer lies in the message that the next line gives away.
  // A message without a record is fine.
  AGI_S_FreeCommand(m->psCommand);
  MSGQ_S_FreeMessage(queue, m);
}

// The loop of "tAGI". The order of the tests matters: stop, close and liveness messages name no
// agent of the registry and must not reach AGI_Action.
static void AGI_Cyclic(void*) {
  for (;;) {
    // The 1 makes the call wait for a message; AGI_S_Stop passes 0 to drain the queue without
    // waiting. A null result just leads to another round.
    AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetMessage(AGI_sMessageQueue, 1));
    if (!m) continue;
    // All three conditions are needed, so that neither a real command nor a stray message with
    // this agent id ends the thread outside a stop.
    if (!m->psCommand && m->dwAgentID == AGI_STOP_AGENT_ID && Ld(s_flStop)) {
      MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
      return;
    }
    if (m->dwMessageNumber == VAC_COMMAND_CLOSE_CONNECTION && !m->psCommand) {
      EVENT_LOG_TRACE(18, AGI, "got VAC_COMMAND_CLOSE_CONNECTION for agent [%d]\n", static_cast<int>(m->dwAgentID));
      // The node may have gone since the request was posted, so it is looked up again by id
      // instead of being carried as a pointer. The registry lock is not held here;
      // AGI_UpdatePeerStateHook takes it for itself.
      VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_S_GetNodeByID(&VOK_AGENT_sVokAgentInfo, m->dwAgentID);
      if (node)
        VOK_AGENT_CloseConnection(&VOK_AGENT_sVokAgentInfo, node);
      else
        EVENT_LOG_TRACE(18, AGI, "VAC_COMMAND_CLOSE_CONNECTION: Failed to find agent/server with ID [%d]\n",
                        static_cast<int>(m->dwAgentID));
      MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
      continue;
    }
    if (m->dwAgentID == AGI_LIVENESS_AGENT_ID) {
      // Answered from inside the loop, so the answer shows that this thread still gets round to
      // its queue.
      INI_S_AnswerPeriodicCheck(AGI);
      AGI_FreeMessage(AGI_sMessageQueue, m);
      continue;
    }
    int keep = 1;
    // Every handler behind AGI_Action runs with the registry locked. A slow one holds up the agent
    // queries too, which is why lengthy replies belong on "tAGI_Jobs".
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    const int r = AGI_Action(m, &keep);
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    if (!r) EVENT_LOG_TRACE(8, AGI, "AGI_Cyclic: message activation failed %d \n", static_cast<int>(m->dwMessageNumber));
    // A failed command is freed like a handled one and is not tried again.
    if (keep) AGI_FreeMessage(AGI_sMessageQueue, m);
  }
}

// The loop of "tAGI_Jobs". It handles two kinds of message, long-text script replies and
// running-jobs replies, and frees each message itself whatever the outcome.
static void AGI_Jobs(void*) {
  for (;;) {
    AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetMessage(AGI_sJobsMessageQueue, 1));
    if (!m) continue;
    if (!m->psCommand && m->dwAgentID == AGI_STOP_AGENT_ID && Ld(s_flStop)) {
      MSGQ_S_FreeMessage(AGI_sJobsMessageQueue, m);
      return;
    }
    // Long-text script replies wait here for their owners, who may update
    // the volume database or wait for a mounted volume: never on "tAGI".
    if (m->psCommand && m->psCommand->dwCommandCode.get() == AGI_CMD_LT_SCRIPT_REPLY) {
      AGI_S_ActivateLTScriptReply(m);
    } else if (!AGI_RunningJobsReply(m)) {
      EVENT_LOG_TRACE(8, AGI, "AGI_Jobs: Job message activation failed %d \n", static_cast<int>(m->dwMessageNumber));
    }
    AGI_FreeMessage(AGI_sJobsMessageQueue, m);
  }
}

// Posts the probe and returns without waiting; 1 means that the message is queued, not that the
// thread has answered.
int AGI_S_PeriodicCheck(void) {
  if (!AGI_sMessageQueue) return 0;
  AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sMessageQueue));
  if (!m) return 0;
  m->dwMessageNumber = 0;
  m->dwAgentID = AGI_LIVENESS_AGENT_ID;
  m->psCommand = nullptr;
  // Posted at the head, so that a long queue does not make a working thread look stuck.
  if (!MSGQ_S_PostMessageOnHead(AGI_sMessageQueue, m, 0)) {
    MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- start-up

#define AGI_CREATE_LOCK(lock, line)           \
  do {                                        \
    if (!(lock)) (lock) = WIN_DebugSemaphoreCreate(1); \
    if (!(lock)) {                            \
      EVENT_LOG_TRACE(18, AGI, line);         \
      return 0;                               \
    }                                         \
  } while (0)

static int AGI_CreatePool(MEM_POOL_def* pool, DWORD size, const char* name) {
  if (MEM_S_CreateMEMPool(pool, size, AGI_POOL_INITIAL, AGI_POOL_GROWTH, name)) return 1;
  EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create %s.\n", name);
  return 0;
}

// Creates everything the threads and modules rely on. The first failure returns 0 with s_flCreated
// still 0; locks that already exist are kept on the next attempt.
static int AGI_CreateOnce(void) {
  if (s_flCreated) return 1;
  AGI_dwCommandCounter = 0;
  AGI_dwMessageCounter = 0;
  AGI_CREATE_LOCK(AGI_hProtectionSemaphore, "AGI_S_Init: Could not create AGI_hProtectionSemaphore.\n");
  if (!AGI_S_InitMultiMessages()) return 0;
  AGI_CREATE_LOCK(AGI_hPostAgentCommandProtectionSemaphore,
                  "AGI_S_Init: Could not create AGI_hPostAgentCommandProtectionSemaphore\n");
  // One row for each pool with its chunk size; a new pool needs only its global and a row here.
  const struct {
    MEM_POOL_def* pool;
    DWORD size;
    const char* name;
  } pools[] = {
      {&AGI_sKnownVolumesMemoryPool, sizeof(AGI_AGENT_KNOWN_VOLUME), "AGI_sKnownVolumesMemoryPool"},
      {&AGI_sKnownExchangeDBsMemoryPool, AGI_KNOWN_EXCHANGE_DB_SIZE, "AGI_sKnownExchangeDBsMemoryPool"},
      {&AGI_sKnownSqlServerDBsMemoryPool, AGI_KNOWN_SQL_SERVER_DB_SIZE, "AGI_sKnownSqlServerDBsMemoryPool"},
      {&AGI_sRunningJobsMemoryPool, sizeof(AGI_AGENT_RUNNING_JOB), "AGI_sRunningJobsMemoryPool"},
      {&AGI_sKnownPhysicalDisksMemoryPool, sizeof(AGI_AGENT_KNOWN_PHYSICAL_DISK), "AGI_sKnownPhysicalDisksMemoryPool"},
      {&AGI_sAgentsInformationMemoryPool, sizeof(AGI_AGENT_INFORMATION_def), "AGI_sAgentsInformationMemoryPool"},
      {&AGI_sAgentsCommandsBufferMemoryPool, sizeof(AGI_EXTRA_BUFFER_def), "AGI_sAgentsCommandsBufferMemoryPool"},
      {&AGI_sAgentCommandsMemoryPool, sizeof(VAC_AGENT_COMMAND_INFORMATION), "AGI_sAgentCommandsMemoryPool"},
      {&AGI_sDBSignaturesMemoryPool, AGI_DB_SIGNATURE_SIZE, "AGI_sDBSignaturesMemoryPool"},
  };
  for (const auto& p : pools)
    if (!AGI_CreatePool(p.pool, p.size, p.name)) return 0;
  // Both queues use chunks of one AGI_MESSAGE_def, which lets AGI_PostJobMessage assign a whole
  // message from one queue to the other.
  AGI_sMessageQueue = MSGQ_S_Create(AGI_QUEUE_NAME, sizeof(AGI_MESSAGE_def), AGI_QUEUE_INITIAL, AGI_QUEUE_GROWTH,
                                    AGI_QUEUE_MAXIMUM, MSGQ_FIFO, 0, AGI_QUEUE_ALERT_LEVEL);
  if (!AGI_sMessageQueue) {
    EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create AGI_sMessageQueue.\n");
    return 0;
  }
  AGI_sJobsMessageQueue = MSGQ_S_Create(AGI_JOBS_QUEUE_NAME, sizeof(AGI_MESSAGE_def), AGI_QUEUE_INITIAL,
                                        AGI_QUEUE_GROWTH, AGI_QUEUE_MAXIMUM, MSGQ_FIFO, 0, AGI_QUEUE_ALERT_LEVEL);
  if (!AGI_sJobsMessageQueue) {
    EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create AGI_sJobsMessageQueue.\n");
    return 0;
  }
  // The list walks end when they return to the head, so the heads must be linked to themselves
  // before any thread or query uses them.
  InitializeHeadList(&AGI_COWNotificationList);
  InitializeHeadList(&AGI_sAgentInformationList);
  s_flCreated = 1;
  return 1;
}

// May be called again: after a stop, or after one thread failed to start, it creates only what is
// missing. The queues and locks must exist before the threads, whose loops use them at once.
int AGI_S_Init(void) {
  if (!AGI_CreateOnce()) return 0;
  ml_catRegisterMessages(AGI_asMessages, sizeof AGI_asMessages / sizeof AGI_asMessages[0]);
  AGI_RESTORE_S_Init();
  if (!s_hCyclicThread) {
    // A previous AGI_S_Stop leaves the flag at 1, so it is cleared before the new thread can read
    // it.
    St(s_flStop, 0u);
    s_hCyclicThread = QUELM_WIN_CreateThread("tAGI", AGI_Cyclic, AGI_THREAD_STACK_SIZE, nullptr,
                                             THREAD_PRIORITY_NORMAL);
    if (!s_hCyclicThread) {
      EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create the AGI cyclic process.\n");
      return 0;
    }
  }
  if (!s_hJobsThread) {
    s_hJobsThread = QUELM_WIN_CreateThread("tAGI_Jobs", AGI_Jobs, AGI_THREAD_STACK_SIZE, nullptr,
                                           THREAD_PRIORITY_NORMAL);
    if (!s_hJobsThread) {
      EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create the AGI Jobs cyclic process.\n");
      return 0;
    }
  }
  AGI_DB_S_Init();
  AGI_COW_S_Init();
  AGI_MONITOR_S_Init();
  AGI_COW_MARKS_S_Init();
  AGI_SCRIPTS_S_Init();
  // Installed after the queues, locks and threads, so that a callback from the link finds what it
  // needs.
  VOK_AGENT_HOOKS_def& hooks = VOK_AGENT_sVokAgentInfo.sHooks;
  hooks.pfnReceiveCommand = VAC_C_ReceiveCommand;
  hooks.pfnSendCommandReply = VAC_C_SendCommandReply;
  hooks.pfnUpdatePeerState = AGI_UpdatePeerStateHook;
  hooks.pfnPostCloseRequest = AGI_PostCloseRequestHook;
  hooks.pfnReleaseNode = AGI_S_ReleaseNode;
  VOK_AGENT_pfnCustomerLog = AGI_CustomerLogRoute;
  // The probe comes last, when "tAGI" is already there to answer it.
  INI_S_SetPeriodicCheckProbe(AGI, AGI_S_PeriodicCheck);
  return 1;
}

static void AGI_StopThread(MSGQ_def* queue, HANDLE* phThread) {
  if (!*phThread) return;
  // Waits for a free chunk instead of giving up, because without the stop message the join below
  // would never end.
  AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_WaitForChunk(queue));
  m->dwMessageNumber = 0;
  m->dwAgentID = AGI_STOP_AGENT_ID;
  m->psCommand = nullptr;
  // An urgent post overtakes what is queued; the messages left behind are freed later by
  // AGI_S_Stop.
  MSGQ_S_PostUrgentMessage(queue, m, 1);
  // The handle is closed only after the thread has ended, and the caller relies on this wait
  // before it drains the queues.
  WaitForSingleObject(*phThread, INFINITE);
  CloseHandle(*phThread);
  *phThread = nullptr;
}

// The probe goes first, so that no check waits on an ending thread, and the flag is set before the
// stop messages, which would otherwise pass for ordinary ones. "tAGI" ends before "tAGI_Jobs"
// because its dispatcher feeds the jobs queue.
int AGI_S_Stop(void) {
  if (!s_flCreated) return 1;
  INI_S_SetPeriodicCheckProbe(AGI, nullptr);
  St(s_flStop, 1u);
  AGI_StopThread(AGI_sMessageQueue, &s_hCyclicThread);
  AGI_StopThread(AGI_sJobsMessageQueue, &s_hJobsThread);
  // With both threads gone, the remaining messages are freed here along with their records and
  // extra buffers.
  for (MSGQ_def* q : {AGI_sMessageQueue, AGI_sJobsMessageQueue}) {
    while (AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetMessage(q, 0))) AGI_FreeMessage(q, m);
  }
  return 1;
}
