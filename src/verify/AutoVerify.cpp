// The verification process and its thread "tAVER".
#include "verify/AutoVerify.h"

#include "admin/KzCli.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "foundation/QuelmThread.h"
#include "foundation/TableIndex.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "manager/ChainMgr.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/State.h"
#include "verify/Aver.h"

#include <mutex>

// Checks finished snapshots against their stored signatures, chain by chain, in the background.
// Requests and timer ticks become messages on one queue, and a single thread (or
// AVER_S_RunQueuedMessages when no thread was made) takes them to AVER_Action. AVER_OnTimer picks
// and locks a chain, steps through its jobs in start-time order and posts one verify message per
// job; handling that message normally posts the next continue message, which drives the pass on.
// The chain list, force lists and process state have no lock of their own, so requests are queued
// rather than done on the caller's thread. AVER_S_InitEx must run before anything is posted.
MSGQ_def* AVER_sMessageQueue = nullptr;
// Where the current pass stands. Between messages a volume ID other than 0 means that this chain
// is locked for verification, which is why AVER_S_Stop unlocks by it and why it must be cleared
// together with the unlock.
AVER_PROCESS_STATE_def AVER_sProcessState;
LIST_ENTRY AVER_sChainInformation;
// Must match the number of nodes in AVER_sChainInformation: it bounds one round of the rotation in
// AVER_GetNextVolumeIDAndPolicyToWorkOn.
DWORD AVER_dwChainInformationCount = 0;
// Set when the chain list has to be filled from the snapshot table before the next choice: at
// start and after each finished pass.
DWORD AVER_flRebuildChainInformation = 1;
// Set once a job of the current chain fails its comparison. The jobs after it are then written as
// invalid without being read, until a full snapshot or another chain clears the flag.
DWORD AVER_flMarkFollowingJobsInActionItemAsInValid = 0;
std::atomic<DWORD> AVER_dwMessageIdCounter{0};

namespace {

// The stop message of the thread (no request uses it).
constexpr DWORD kActionStop = 0xFFFFFFFFu;

// A chain on the force lists and its forced jobs.
struct AVER_FORCE_CHAIN_NODE_def {
  LIST_ENTRY sLink;
  DWORD dwPolicyID;
  DWORD dwVolumeID;
  LIST_ENTRY sJobs;
};
// Lives in the sJobs list of its chain node and comes from its own pool, so it must be freed there
// before the chain node goes.
struct AVER_FORCE_JOB_NODE_def {
  LIST_ENTRY sLink;
  DWORD dwJobID;
};

MEM_POOL_def AVER_sChainInfoNodesMemoryPool;
MEM_POOL_def AVER_sForcePerformOnChainMemoryPool;
MEM_POOL_def AVER_sForcePerformOnJobMemoryPool;
LIST_ENTRY AVER_sForcePerformOnChainList;
HANDLE g_hThread = nullptr;

// Seconds without the time zone, for the idle and hold-off times of the process state. Times in
// the history use AVER_GetLocalTime instead; the two must not be compared with each other.
DWORD Now() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }
DWORD AVER_GetLocalTime() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000 + DATE_ulLocalTimeZoneInSec.load()); }

const ML_CAT_MESSAGE_def kMessages[] = {
    {AVER_MSG_CHAIN_VALID_AGAIN, "QVS1521I The chain %s is valid again after its repair snapshot."},
};

// Makes the node pools once per process and remembers the outcome, so a second AVER_S_InitEx
// reuses them and a failed first attempt keeps giving 0.
int CreatePools() {
  static std::once_flag once;
  static int ok = 0;
  std::call_once(once, [] {
    ok = 1;
    struct P {
      MEM_POOL_def* pool;
      DWORD size;
      const char* name;
    };
    const P pools[] = {
        {&AVER_sChainInfoNodesMemoryPool, sizeof(AVER_CHAIN_INFO_NODE_def), "AVER_sChainInfoNodesMemoryPool"},
        {&AVER_sForcePerformOnChainMemoryPool, sizeof(AVER_FORCE_CHAIN_NODE_def), "AVER_sForcePerformOnChainMemoryPool"},
        {&AVER_sForcePerformOnJobMemoryPool, sizeof(AVER_FORCE_JOB_NODE_def), "AVER_sForcePerformOnJobMemoryPool"},
    };
    for (const P& p : pools) {
      if (!MEM_S_CreateMEMPool(p.pool, p.size, 20, 20, p.name)) {
        EVENT_LOG_TRACE(18, FSI, "AVER_S_Init: Could not create %s.\n", p.name);
        ok = 0;
        return;
      }
    }
    if (!AVER_S_InitSignaturePools()) ok = 0;
  });
  return ok;
}

// Queues one message: 1 when posted, 0 when the queue refused it, -1 when there is no queue or no
// free chunk. After a successful post the chunk belongs to the queue and its reader; after a
// refusal it is still ours and is given back here.
int Post(DWORD dwAction, DWORD dwJobID) {
  auto* m = static_cast<AVER_MESSAGE_def*>(AVER_sMessageQueue ? MSGQ_S_GetChunkForMessage(AVER_sMessageQueue) : nullptr);
  if (!m) return -1;
  m->dwSerial = ++AVER_dwMessageIdCounter;
  m->dwAction = dwAction;
  m->dwJobID = dwJobID;
  m->dwVolumeID = 0;
  m->dwPolicyID = 0;
  if (!MSGQ_S_PostMessage(AVER_sMessageQueue, m, 0)) {
    MSGQ_S_FreeMessage(AVER_sMessageQueue, m);
    return 0;
  }
  return 1;
}

// Empties both lists into their pools. The list heads must have been initialised, since a zeroed
// head does not count as empty.
void ClearLists() {
  while (!IsListEmpty(&AVER_sChainInformation))
    MEM_S_FreeChunk(&AVER_sChainInfoNodesMemoryPool,
                    CONTAINING_RECORD(RemoveHeadList(&AVER_sChainInformation), AVER_CHAIN_INFO_NODE_def, sLink));
  AVER_dwChainInformationCount = 0;
  while (!IsListEmpty(&AVER_sForcePerformOnChainList)) {
    auto* c = CONTAINING_RECORD(RemoveHeadList(&AVER_sForcePerformOnChainList), AVER_FORCE_CHAIN_NODE_def, sLink);
    // The jobs go first, because the head of their list lies inside the chain node freed below.
    while (!IsListEmpty(&c->sJobs))
      MEM_S_FreeChunk(&AVER_sForcePerformOnJobMemoryPool,
                      CONTAINING_RECORD(RemoveHeadList(&c->sJobs), AVER_FORCE_JOB_NODE_def, sLink));
    MEM_S_FreeChunk(&AVER_sForcePerformOnChainMemoryPool, c);
  }
}

void ClearState() {
  AVER_sProcessState.dwPolicyID = AVER_sProcessState.dwVolumeID = AVER_sProcessState.dwJobID = 0;
  // AVER_S_Stop has already drained the queue. A flag left at 1 here would stand for a message
  // that no longer exists, and AVER_S_ContinueAutoVerificationProcessOnTimer would then post
  // nothing more.
  AVER_sProcessState.flContinuePending = 0;
  AVER_sProcessState.flVerifyPending = 0;
  AVER_sProcessState.dwIdleSince = AVER_sProcessState.dwNotBefore = 0;
  AVER_sProcessState.dwComparedCount = AVER_sProcessState.flForced = 0;
  AVER_flMarkFollowingJobsInActionItemAsInValid = 0;
  AVER_flRebuildChainInformation = 1;
}

// The type, sub-type, state, volume and policy of a job from the history
// (the record's fields set to 1 ask for them).
bool BrowseInfo(DWORD dwJobID, JOB_BROWSE_INFO_def* psInfo) {
  *psInfo = JOB_BROWSE_INFO_def{};
  psInfo->dwSubType = psInfo->dwState = psInfo->dwVolumeID = 1;
  psInfo->iPolicyID = 1;
  return JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, psInfo, 1, 1) == 1;
}

AVER_CHAIN_INFO_NODE_def* FindChainNode(DWORD dwPolicyID, DWORD dwVolumeID) {
  for (LIST_ENTRY* e = AVER_sChainInformation.Flink; e != &AVER_sChainInformation; e = e->Flink) {
    auto* n = CONTAINING_RECORD(e, AVER_CHAIN_INFO_NODE_def, sLink);
    if (n->dwPolicyID == dwPolicyID && n->dwVolumeID == dwVolumeID) return n;
  }
  return nullptr;
}

// Counts the node at once but does not link it, so the caller must insert it in
// AVER_sChainInformation. Null, with the count unchanged, when the pool gives no chunk.
AVER_CHAIN_INFO_NODE_def* NewChainNode(DWORD dwPolicyID, DWORD dwVolumeID, DWORD flForced) {
  auto* n = static_cast<AVER_CHAIN_INFO_NODE_def*>(MEM_S_GetChunk(&AVER_sChainInfoNodesMemoryPool));
  if (!n) return nullptr;
  n->dwPolicyID = dwPolicyID;
  n->dwVolumeID = dwVolumeID;
  n->dwRetryCount = n->dwPassCount = 0;
  n->flForced = flForced;
  ++AVER_dwChainInformationCount;
  return n;
}

AVER_FORCE_CHAIN_NODE_def* FindForceChain(DWORD dwPolicyID, DWORD dwVolumeID) {
  for (LIST_ENTRY* e = AVER_sForcePerformOnChainList.Flink; e != &AVER_sForcePerformOnChainList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, AVER_FORCE_CHAIN_NODE_def, sLink);
    if (c->dwPolicyID == dwPolicyID && c->dwVolumeID == dwVolumeID) return c;
  }
  return nullptr;
}

// Puts every completed snapshot of the chain (every chain for policy -1) on
// the force lists; 1/0.
int AVER_MoveChainNextVerificationTimeToNow(DWORD dwPolicyID, DWORD dwVolumeID) {
  // Walks the history from job ID 0 until the next ID comes back as 0. A job whose record cannot
  // be read is traced and passed over, while a failed allocation ends the walk with 0 and leaves
  // the entries made so far on the lists.
  for (DWORD id = JOB_S_GetNextJobIDInFile(0, JOB_BROWSE_INFO_FROM_HISTORY, 1); id;
       id = JOB_S_GetNextJobIDInFile(id, JOB_BROWSE_INFO_FROM_HISTORY, 1)) {
    JOB_BROWSE_INFO_def info;
    if (!BrowseInfo(id, &info)) {
      EVENT_LOG_TRACE(14, DDLM, "AVER_MoveChainNextVerificationTimeToNow: failed to get job browse info for job No %d.\n",
                      static_cast<int>(id));
      continue;
    }
    const DWORD policy = static_cast<DWORD>(info.iPolicyID);
    if (info.dwType != JOB_TYPE_SNAPSHOT || info.dwState != JOB_STATE_COMPLETED) continue;
    // With policy -1 the volume is not looked at either, so every chain matches.
    if (dwPolicyID != 0xFFFFFFFFu && (policy != dwPolicyID || info.dwVolumeID != dwVolumeID)) continue;
    AVER_FORCE_CHAIN_NODE_def* c = FindForceChain(policy, info.dwVolumeID);
    if (!c) {
      c = static_cast<AVER_FORCE_CHAIN_NODE_def*>(MEM_S_GetChunk(&AVER_sForcePerformOnChainMemoryPool));
      if (!c) {
        EVENT_LOG_TRACE(14, FSI, "AVER_MoveChainNextVerificationTimeToNow: Can't allocate chain node\n");
        return 0;
      }
      c->dwPolicyID = policy;
      c->dwVolumeID = info.dwVolumeID;
      InitializeHeadList(&c->sJobs);
      InsertHeadList(&AVER_sForcePerformOnChainList, &c->sLink);
    }
    auto* j = static_cast<AVER_FORCE_JOB_NODE_def*>(MEM_S_GetChunk(&AVER_sForcePerformOnJobMemoryPool));
    if (!j) {
      EVENT_LOG_TRACE(14, FSI, "AVER_MoveChainNextVerificationTimeToNow: Can't allocate job node\n");
      return 0;
    }
    j->dwJobID = id;
    InsertHeadList(&c->sJobs, &j->sLink);
  }
  return 1;
}

// Tells whether the job was requested explicitly and uses that request up: one entry is taken off
// per call, and the chain node goes with its last job. AVER_VerifyJobSignatures calls it even
// where it ignores the answer, so that a settled job does not stay forced.
bool AVER_CheckIfJobIsForcedToRunNowAndRemove(DWORD dwJobID) {
  JOB_BROWSE_INFO_def info;
  if (!BrowseInfo(dwJobID, &info)) {
    EVENT_LOG_TRACE(14, FSI, "AVER_CheckIfJobIsForcedToRunNowAndRemove: Couldn't get job info for job [%d]\n",
                    static_cast<int>(dwJobID));
    return false;
  }
  AVER_FORCE_CHAIN_NODE_def* c = FindForceChain(static_cast<DWORD>(info.iPolicyID), info.dwVolumeID);
  if (!c) return false;
  for (LIST_ENTRY* e = c->sJobs.Flink; e != &c->sJobs; e = e->Flink) {
    auto* j = CONTAINING_RECORD(e, AVER_FORCE_JOB_NODE_def, sLink);
    if (j->dwJobID != dwJobID) continue;
    RemoveEntryList(&j->sLink);
    MEM_S_FreeChunk(&AVER_sForcePerformOnJobMemoryPool, j);
    if (IsListEmpty(&c->sJobs)) {
      RemoveEntryList(&c->sLink);
      MEM_S_FreeChunk(&AVER_sForcePerformOnChainMemoryPool, c);
    }
    return true;
  }
  return false;
}

// The completed snapshot of the chain after dwPrevious by start time (the
// first for 0); 0 when none. False when the table cannot be walked.
bool AVER_GetNextJobToWorkOn(DWORD dwPolicyID, DWORD dwVolumeID, DWORD dwPrevious, DWORD* pdwNext) {
  *pdwNext = 0;
  if (!JOB_sIndexedTableOfSnapShots) return false;
  void *data = nullptr, *cursor = nullptr;
  DWORD value = 0;
  // With no previous job the first match is the answer. Otherwise the walk must first pass the
  // previous job: for a chain 10, 11, 12 and previous 11, job 10 is skipped, 11 sets the flag and
  // 12 is returned. If the previous job is no longer among the completed snapshots, the result is
  // 0, which the caller takes as the end of the chain.
  bool previousSeen = dwPrevious == 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  if (!cursor) return false;
  for (; more; more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    if (!n || n->dwType != JOB_TYPE_SNAPSHOT || n->dwState != JOB_STATE_COMPLETED || n->dwPolicyID != dwPolicyID ||
        n->dwVolumeID != dwVolumeID)
      continue;
    if (previousSeen) {
      *pdwNext = n->dwJobID;
      break;
    }
    if (n->dwJobID == dwPrevious) previousSeen = true;
  }
  // Reached after the early break too, so a walk that gave a cursor is ended here whether or not
  // it ran to the last row.
  TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  return true;
}

// Chooses the next chain to lock (policy, volume and forced; volume 0 when
// none qualifies); 0 when the chain list cannot be rebuilt.
int AVER_GetNextVolumeIDAndPolicyToWorkOn(DWORD* pdwPolicyID, DWORD* pdwVolumeID, DWORD* pflForced) {
  *pdwPolicyID = *pdwVolumeID = *pflForced = 0;
  if (AVER_flRebuildChainInformation) {
    AVER_flRebuildChainInformation = 0;
    if (!JOB_sIndexedTableOfSnapShots) return 0;
    void *data = nullptr, *cursor = nullptr;
    DWORD value = 0, lastPolicy = 0, lastVolume = 0;
    bool any = false;
    int ok = 1;
    int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_VOLUME, &data, &value, &cursor, 0);
    if (!cursor) return 0;
    for (; more && ok;
         more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_VOLUME, &data, &value, &cursor)) {
      auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
      if (!n || n->dwType != JOB_TYPE_SNAPSHOT) continue;
      // Rows come in volume order, so this skips runs of the same chain cheaply. Two policies on
      // one volume may still alternate; FindChainNode below catches those repeats.
      if (any && n->dwPolicyID == lastPolicy && n->dwVolumeID == lastVolume) continue;
      any = true;
      lastPolicy = n->dwPolicyID;
      lastVolume = n->dwVolumeID;
      // A chain still listed from an earlier pass or a manual request keeps its place and its
      // forced flag; only its waiting counters start again.
      if (AVER_CHAIN_INFO_NODE_def* c = FindChainNode(lastPolicy, lastVolume)) {
        c->dwRetryCount = c->dwPassCount = 0;
      } else if (AVER_CHAIN_INFO_NODE_def* c = NewChainNode(lastPolicy, lastVolume, 0)) {
        InsertTailList(&AVER_sChainInformation, &c->sLink);
      } else {
        ok = 0;
      }
    }
    TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
    if (!ok) return 0;
  }
  // One round at most: each node looked at moves to the tail, and the first one that has waited
  // long enough is offered. If none has, the function returns 1 with volume 0, which ends the
  // pass.
  for (DWORD i = 0; i < AVER_dwChainInformationCount && !IsListEmpty(&AVER_sChainInformation); ++i) {
    auto* n = CONTAINING_RECORD(RemoveHeadList(&AVER_sChainInformation), AVER_CHAIN_INFO_NODE_def, sLink);
    InsertTailList(&AVER_sChainInformation, &n->sLink);
    ++n->dwPassCount;
    EVENT_LOG_TRACE(10, FSI,
                    "AVER_GetNextVolumeIDAndPolicyToWorkOn: Node [%d][%x] was moved to end of the list for the [%d] time "
                    "(Retry number [%d]) \n",
                    static_cast<int>(n->dwPolicyID), n->dwVolumeID, static_cast<int>(n->dwPassCount),
                    static_cast<int>(n->dwRetryCount));
    // A chain that could not be locked waits one round longer each time. With retry 0 the first
    // visit (pass 1) offers it and sets retry 1; the next visit (1 <= 1) skips it and the one
    // after (2 > 1) offers it again. It is thus offered on visits 1, 3, 6 and 10, and since a
    // round with no offer ends the pass, the locking loop in AVER_OnTimer cannot spin on locked
    // chains.
    if (n->dwPassCount <= n->dwRetryCount) continue;
    n->dwPassCount = 0;
    ++n->dwRetryCount;
    if (n->dwRetryCount >= 2)
      EVENT_LOG_TRACE(10, FSI, "AVER_GetNextVolumeIDAndPolicyToWorkOn: Node [%d][%x] is at [%d] retries \n",
                      static_cast<int>(n->dwPolicyID), n->dwVolumeID, static_cast<int>(n->dwRetryCount));
    *pdwPolicyID = n->dwPolicyID;
    *pdwVolumeID = n->dwVolumeID;
    *pflForced = n->flForced;
    return 1;
  }
  return 1;
}

// Called when a chain is finished, so that it is not offered again before the list is rebuilt. 0
// when the chain is not listed.
int AVER_RemoveChainInfoNodesFromList(DWORD dwPolicyID, DWORD dwVolumeID) {
  AVER_CHAIN_INFO_NODE_def* n = FindChainNode(dwPolicyID, dwVolumeID);
  if (!n) return 0;
  RemoveEntryList(&n->sLink);
  --AVER_dwChainInformationCount;
  MEM_S_FreeChunk(&AVER_sChainInfoNodesMemoryPool, n);
  return 1;
}

// The request times: a new pass may start now, the idle wait counts as over.
void StartNow() {
  const DWORD now = Now();
  AVER_sProcessState.dwNotBefore = now;
  // Dating the idle start back by the full wait makes the difference in AVER_OnTimer equal to
  // AVER_IDLE_WAIT_SECONDS, which passes its "less than" test. A system that is busy at that
  // moment still resets it to 0.
  AVER_sProcessState.dwIdleSince = now - AVER_IDLE_WAIT_SECONDS;
}

// Forces the whole chain of the job, not just the job itself: its completed snapshots go on the
// force lists, so their age no longer matters, and its chain node is flagged as forced.
// AVER_OnTimer takes that flag over when it chooses the chain, and from then on the chain runs
// without the idle test.
int AVER_ManualAddChainToVerificationProcess(DWORD dwJobID) {
  JOB_BROWSE_INFO_def info;
  if (!BrowseInfo(dwJobID, &info)) {
    EVENT_LOG_TRACE(14, FSI, "AVER_ManualAddChainToVerificationProcess: Can't JOB_S_GetJOBBrowseInfoFromFileByID on job [%d] \n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  const DWORD policy = static_cast<DWORD>(info.iPolicyID);
  if (!AVER_MoveChainNextVerificationTimeToNow(policy, info.dwVolumeID)) return 0;
  if (AVER_CHAIN_INFO_NODE_def* n = FindChainNode(policy, info.dwVolumeID)) {
    n->flForced = 1;
  } else if (AVER_CHAIN_INFO_NODE_def* c = NewChainNode(policy, info.dwVolumeID, 1)) {
    // At the head, so that the next choice looks at it first. A node that was already listed stays
    // where it is.
    InsertHeadList(&AVER_sChainInformation, &c->sLink);
  } else {
    return 0;
  }
  StartNow();
  AVER_S_ContinueAutoVerificationProcessOnTimer();
  return 1;
}

// Puts every completed snapshot on the force lists but flags no chain as forced, so the pass that
// follows still needs an idle system.
int AVER_ReVerifyAllChainsNow() {
  if (!AVER_MoveChainNextVerificationTimeToNow(0xFFFFFFFFu, 0))
    EVENT_LOG_TRACE(14, FSI, "AVER_ReVerifyAllChainsNow: Can't force all chains\n");
  StartNow();
  AVER_S_ContinueAutoVerificationProcessOnTimer();
  return 1;
}

void AVER_CyclicVerificationThread(void*) {
  // No verification may run until start-up is complete. Until then the queue is polled every 100
  // ms and only a stop is acted on; any other message goes back to the head, which keeps the order
  // of the requests.
  while (!GEN_flInitializationStageCompleted.load()) {
    if (!MSGQ_S_IsEmpty(AVER_sMessageQueue)) {
      // A stop before the start-up finished.
      auto* m = static_cast<AVER_MESSAGE_def*>(MSGQ_S_GetMessage(AVER_sMessageQueue, 0));
      if (m && m->dwAction == kActionStop) {
        MSGQ_S_FreeMessage(AVER_sMessageQueue, m);
        return;
      }
      if (m) MSGQ_S_PostMessageOnHead(AVER_sMessageQueue, m, 0);
    }
    Sleep(100);
  }
  for (;;) {
    auto* m = static_cast<AVER_MESSAGE_def*>(MSGQ_S_GetMessage(AVER_sMessageQueue, 1));
    if (!m) continue;
    if (m->dwAction == kActionStop) {
      MSGQ_S_FreeMessage(AVER_sMessageQueue, m);
      return;
    }
    if (!AVER_Action(m))
      EVENT_LOG_TRACE(14, FSI, "AVER_CyclicVerificationThread: Message [%d] failed; Action was [%d]\n",
                      static_cast<int>(m->dwSerial), static_cast<int>(m->dwAction));
    MSGQ_S_FreeMessage(AVER_sMessageQueue, m);
  }
}

}  // namespace

// May be called again: the pools and the queue are kept, and AVER_S_Stop ends a former thread and
// resets lists and state before a new thread starts. Without flThread the messages wait for
// AVER_S_RunQueuedMessages.
int AVER_S_InitEx(int flThread) {
  if (!CreatePools()) return 0;
  if (!AVER_sMessageQueue) {
    AVER_sMessageQueue = MSGQ_S_Create(AVER_QUEUE_NAME, sizeof(AVER_MESSAGE_def), 20, 20, AVER_QUEUE_MAXIMUM, MSGQ_FIFO,
                                       0, AVER_QUEUE_MAXIMUM);
    if (!AVER_sMessageQueue) {
      EVENT_LOG_TRACE(18, FSI, "AVER_S_Init: Could not create AVER_sMessageQueue.\n");
      return 0;
    }
  }
  // Needed on the first call too, because AVER_S_Stop is what initialises the list heads and sets
  // the starting state.
  AVER_S_Stop();
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  AVER_dwMessageIdCounter = 0;
  if (!flThread) return 1;
  g_hThread = QUELM_WIN_CreateThread("tAVER", AVER_CyclicVerificationThread, 128 * 1024, nullptr, THREAD_PRIORITY_NORMAL);
  if (!g_hThread) {
    EVENT_LOG_TRACE(18, FSI, "AVER_S_Init: Can't create the AVER_CyclicVerificationThread thread\n");
    return 0;
  }
  return 1;
}

int AVER_S_Init(void) { return AVER_S_InitEx(1); }

// The order matters: the thread ends first, as it uses the lists without a lock; then the queue is
// drained, the held chain is unlocked while its IDs are still known, and only then are lists and
// state cleared.
int AVER_S_Stop(void) {
  if (g_hThread) {
    auto* m = static_cast<AVER_MESSAGE_def*>(MSGQ_S_WaitForChunk(AVER_sMessageQueue));
    m->dwSerial = 0;
    m->dwAction = kActionStop;
    m->dwJobID = m->dwVolumeID = m->dwPolicyID = 0;
    MSGQ_S_PostUrgentMessage(AVER_sMessageQueue, m, 1);
    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    g_hThread = nullptr;
  }
  if (AVER_sMessageQueue)
    while (void* m = MSGQ_S_GetMessage(AVER_sMessageQueue, 0)) MSGQ_S_FreeMessage(AVER_sMessageQueue, m);
  // A chain still held is given back.
  if (AVER_sProcessState.dwVolumeID)
    MGR_S_UnlockChainForOperation(AVER_sProcessState.dwPolicyID, AVER_sProcessState.dwVolumeID,
                                  MGR_CHAIN_OPERATION_VERIFICATION);
  static std::once_flag lists;
  // Once only: initialising a head again would cut off the nodes still linked to it, and they
  // would never return to their pools.
  std::call_once(lists, [] {
    InitializeHeadList(&AVER_sChainInformation);
    InitializeHeadList(&AVER_sForcePerformOnChainList);
  });
  ClearLists();
  ClearState();
  return 1;
}

// Runs messages on the caller's thread until the queue is empty, including those the handlers post
// meanwhile, and returns how many were handled. Failed ones count as well.
int AVER_S_RunQueuedMessages(void) {
  int n = 0;
  while (auto* m = static_cast<AVER_MESSAGE_def*>(MSGQ_S_GetMessage(AVER_sMessageQueue, 0))) {
    if (!AVER_Action(m))
      EVENT_LOG_TRACE(14, FSI, "AVER_CyclicVerificationThread: Message [%d] failed; Action was [%d]\n",
                      static_cast<int>(m->dwSerial), static_cast<int>(m->dwAction));
    MSGQ_S_FreeMessage(AVER_sMessageQueue, m);
    ++n;
  }
  return n;
}

// Only queues the request; 1 means that it was posted, not that the chain was verified.
int AVER_S_ManualAddChainToVerificationProcess(DWORD dwJobID) {
  const int r = Post(AVER_ACTION_VERIFY_CHAIN, dwJobID);
  if (r == -1)
    EVENT_LOG_TRACE(14, FSI, "AVER_S_ManualAddChainToVerificationProcess: Failed in getting new message on job [%d]\n",
                    static_cast<int>(dwJobID));
  else if (r == 0)
    EVENT_LOG_TRACE(14, FSI, "AVER_S_ManualAddChainToVerificationProcess: Failed posting message on job [%d]\n",
                    static_cast<int>(dwJobID));
  return r == 1;
}

int AVER_S_ReVerifyAllChainsNow(void) {
  const int r = Post(AVER_ACTION_VERIFY_ALL, 0);
  if (r == -1) EVENT_LOG_TRACE(14, FSI, "AVER_S_ReVerifyAllChainsNow: Failed in getting new message \n");
  else if (r == 0) EVENT_LOG_TRACE(14, FSI, "AVER_S_ReVerifyAllChainsNow: Failed posting message on \n");
  return r == 1;
}

int AVER_S_ContinueAutoVerificationProcessOnTimer(void) {
  // The exchange lets at most one continue message wait in the queue, however often the timer or a
  // handler asks. When one is waiting already the call succeeds without posting; when the post
  // fails the flag is taken back, or later calls would wait for a message that never comes.
  if (AVER_sProcessState.flContinuePending.exchange(1)) return 1;
  const int r = Post(AVER_ACTION_CONTINUE, 0);
  if (r == 1) return 1;
  AVER_sProcessState.flContinuePending = 0;
  if (r == -1) EVENT_LOG_TRACE(14, FSI, "AVER_S_ContinueAutomaticVerificationProcessOnTimer: Failed in getting new message\n");
  else EVENT_LOG_TRACE(14, FSI, "AVER_S_ContinueAutomaticVerificationProcessOnTimer: Failed posting message\n");
  return 0;
}

// Idle means start-up complete, no manual chain erase, no clean-up that forbids idle tasks and no
// active job. A failed look-up of the active job counts as busy.
int AVER_IsSystemInIdleState(void) {
  if (!GEN_flInitializationStageCompleted.load() || JOB_flInManualEraseChain) {
    EVENT_LOG_TRACE(10, FSI, "AVER_IsSystemInIdleState: System is not in running mode \n");
    return 0;
  }
  if (!DM_CLEANUP_S_IsOperationAllowed(0, 0, DM_CLEANUP_OPERATION_IDLE_TASK, nullptr)) {
    EVENT_LOG_TRACE(10, FSI, "AVER_IsSystemInIdleState: CleanUp is in progress \n");
    return 0;
  }
  // Searching from ID 0 finds the first active job, if there is one. The semaphore covers only
  // this look-up, so a job may start right after it.
  const DWORD from = 0;
  DWORD next = 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const int ok = JOB_S_GetNextActiveJobId(&from, &next);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!ok || next) {
    EVENT_LOG_TRACE(10, FSI, "AVER_IsSystemInIdleState: JOB is in progress \n");
    return 0;
  }
  return 1;
}

// Logs the message only when the job's record can be read, since the chain description needs its
// policy and volume. The job is marked as updated in either case, and the result is 1.
int AVER_ReportChainAsValid(DWORD dwJobID) {
  JOB_BROWSE_INFO_def info;
  if (BrowseInfo(dwJobID, &info)) {
    char description[1024] = {};
    CHAIN_MGR_S_GetChainDescription(static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, description);
    CLOG_Add(AVER_MSG_CHAIN_VALID_AGAIN, description);
  }
  SetJobUpdatedBit(dwJobID);
  return 1;
}

// Runs one message and returns its handler's result; 0 makes the caller trace a failure. The
// message stays the caller's to free.
int AVER_Action(const AVER_MESSAGE_def* m) {
  switch (m->dwAction) {
    case AVER_ACTION_VERIFY_JOB:
      AVER_sProcessState.flVerifyPending = 0;
      return AVER_VerifyJobSignatures(m->dwJobID);
    case AVER_ACTION_CONTINUE:
      // Must be cleared before AVER_OnTimer runs: that function asks for the next continue message
      // itself, and with the flag still set the request would be dropped and the pass would stall.
      AVER_sProcessState.flContinuePending = 0;
      return AVER_OnTimer();
    case AVER_ACTION_VERIFY_CHAIN:
      return AVER_ManualAddChainToVerificationProcess(m->dwJobID);
    case AVER_ACTION_VERIFY_ALL:
      return AVER_ReVerifyAllChainsNow();
    default:
      EVENT_LOG_TRACE(14, FSI, "AVER_Action: [%d] Unrecognized command [%d]\n", static_cast<int>(m->dwSerial),
                      static_cast<int>(m->dwAction));
      return 0;
  }
}

// Decides by the stored time and status whether the job is marked invalid, signed for the first
// time, left alone or compared. Each path that returns 1 asks for the next continue message, which
// moves the pass to the following job.
int AVER_VerifyJobSignatures(DWORD dwJobID) {
  const int job = static_cast<int>(dwJobID);
  EVENT_LOG_TRACE(14, FSI, "AVER_VerifyJobSignatures: Verification of job [%d] started\n", job);
  DWORD last = 0, status = 0, signature = 0;
  if (!AVER_S_ReadVerificationInformationFromHistory(dwJobID, &last, &status, &signature, 0)) {
    EVENT_LOG_TRACE(14, FSI, "AVER_VerifyJobSignatures: can't AVER_S_ReadVerificationInformationFromHistory for job [%d]\n",
                    job);
    return 0;
  }
  // An earlier job of this chain failed, so this one is written with status 0 and signature 0
  // without a comparison.
  if (AVER_flMarkFollowingJobsInActionItemAsInValid) {
    AVER_WriteVerificationInformationToHistory(dwJobID, AVER_GetLocalTime(), 0, 0);
    EVENT_LOG_TRACE(14, FSI,
                    "AVER_VerifyJobSignatures: Marking job [%d] as invalid because previous jobs on the chain were "
                    "invalid \n",
                    job);
    SetJobUpdatedBit(dwJobID);
    AVER_CheckIfJobIsForcedToRunNowAndRemove(dwJobID);
    AVER_S_ContinueAutoVerificationProcessOnTimer();
    return 1;
  }
  // A job is created with the time -1: it has not been signed either.
  if (last == 0 || last == 0xFFFFFFFFu) {
    EVENT_LOG_TRACE(14, FSI, "AVER_VerifyJobSignatures: Job [%d] was never checked, we will perform verification process \n",
                    job);
    AVER_CheckIfJobIsForcedToRunNowAndRemove(dwJobID);
    AVER_CreateJobSignatures(dwJobID);
    AVER_S_ContinueAutoVerificationProcessOnTimer();
    return 1;
  }
  if (status == 0) {
    EVENT_LOG_TRACE(14, FSI, "AVER_VerifyJobSignatures: No need to check job [%d], It is marked as invalid \n", job);
    AVER_CheckIfJobIsForcedToRunNowAndRemove(dwJobID);
    AVER_S_ContinueAutoVerificationProcessOnTimer();
    return 1;
  }
  const DWORD interval = static_cast<DWORD>(GEN_CONF_S_GetJobVerificationInterval());
  // Unsigned difference: with an interval of 86400 and a check 3600 seconds ago the job is due in
  // 82800 seconds. A stored time later than now wraps to a huge age, so the job is compared at
  // once.
  const DWORD age = AVER_GetLocalTime() - last;
  // The force check stands first so that it always runs and uses up the request, even when the job
  // is due by age anyway.
  if (!AVER_CheckIfJobIsForcedToRunNowAndRemove(dwJobID) && age < interval) {
    EVENT_LOG_TRACE(14, FSI, "AVER_VerifyJobSignatures: No need to check job [%d], it will be checked in [%d] seconds \n",
                    job, static_cast<int>(interval - age));
    AVER_S_ContinueAutoVerificationProcessOnTimer();
    return 1;
  }
  // Counts real comparisons only; first signings and skipped jobs do not count. AVER_OnTimer uses
  // it to tell whether the pass found any work.
  ++AVER_sProcessState.dwComparedCount;
  DWORD now = 0;
  const int valid = AVER_CompareJobSignatures(dwJobID, signature, &now);
  AVER_WriteVerificationInformationToHistory(dwJobID, AVER_GetLocalTime(), valid ? 1 : 0, now);
  if (!valid) {
    AVER_flMarkFollowingJobsInActionItemAsInValid = 1;
    SetJobUpdatedBit(dwJobID);
  }
  EVENT_LOG_TRACE(14, FSI, "AVER_VerifyJobSignatures: Verification of job [%d] ended, job is [%s] \n", job,
                  valid ? "Valid" : "Invalid");
  SetJobUpdatedBit(dwJobID);
  AVER_S_ContinueAutoVerificationProcessOnTimer();
  return 1;
}

// One step of the process. It advances to the next job of the held chain, or closes that chain and
// locks another, then posts a verify message for the job found. A result of 1 also covers having
// nothing to do yet.
int AVER_OnTimer(void) {
  AVER_PROCESS_STATE_def& s = AVER_sProcessState;
  const DWORD now = Now();
  // A forced chain skips both the idle wait and the hold-off. Otherwise any activity resets the
  // idle start, so the system must stay idle for the whole of AVER_IDLE_WAIT_SECONDS.
  if (!s.flForced) {
    if (!AVER_IsSystemInIdleState()) {
      s.dwIdleSince = 0;
      return 1;
    }
    if (!s.dwIdleSince) s.dwIdleSince = now;
    if (now - s.dwIdleSince < AVER_IDLE_WAIT_SECONDS || now < s.dwNotBefore) return 1;
  }
  // The current job is still queued for verification; moving on now would step past it before its
  // result is known.
  if (s.flVerifyPending) {
    EVENT_LOG_TRACE(10, FSI, "AVER_OnTimer: There is currently a pending job verification messge, waiting \n");
    return 1;
  }
  if (s.dwJobID) {
    DWORD next = 0;
    if (!AVER_GetNextJobToWorkOn(s.dwPolicyID, s.dwVolumeID, s.dwJobID, &next)) return 0;
    // End of the chain. Only the last job's status decides on a repair: an invalid job followed by
    // a valid full snapshot leaves the chain with a good end and asks for nothing.
    if (!next) {
      DWORD last = 0, status = 1, signature = 0;
      if (!AVER_S_ReadVerificationInformationFromHistory(s.dwJobID, &last, &status, &signature, 0))
        EVENT_LOG_TRACE(16, FSI, "AVER_OnTimer: can't read the verification of job [%d]\n", static_cast<int>(s.dwJobID));
      else if (status == 0) {
        EVENT_LOG_TRACE(16, FSI,
                        "AVER_OnTimer: Last job on chain is invalid, requesting next job to be repair on the job [%d] "
                        "policy ID [%d] volume ID [0x%x]\n",
                        static_cast<int>(s.dwJobID), static_cast<int>(s.dwPolicyID), s.dwVolumeID);
        STATE_S_SetChainStatus(s.dwPolicyID, s.dwVolumeID, JOB_CHAINS_NEED_REPAIR_STATUS, JOB_NEEDS_REPAIR_VALUE);
      }
    }
    s.dwJobID = next;
  }
  if (!s.dwJobID) {
    // Also reached for a chain without a completed snapshot: it was locked with job 0, and the
    // continue message posted then brings it here to be released.
    if (s.dwVolumeID) {
      if (!AVER_RemoveChainInfoNodesFromList(s.dwPolicyID, s.dwVolumeID)) {
        EVENT_LOG_TRACE(14, FSI, "AVER_OnTimer: Can't AVER_RemoveChainInfoNodesFromList [%d][%d] \n",
                        static_cast<int>(s.dwPolicyID), static_cast<int>(s.dwVolumeID));
        return 0;
      }
      if (!MGR_S_UnlockChainForOperation(s.dwPolicyID, s.dwVolumeID, MGR_CHAIN_OPERATION_VERIFICATION))
        EVENT_LOG_TRACE(14, FSI, "AVER_OnTimer Chain [%d][%x] can't be unlocked, BIG PROBLEM \n",
                        static_cast<int>(s.dwPolicyID), s.dwVolumeID);
      s.dwPolicyID = s.dwVolumeID = 0;
      s.flForced = 0;
    }
    AVER_flMarkFollowingJobsInActionItemAsInValid = 0;
    for (;;) {
      DWORD policy = 0, volume = 0, forced = 0;
      if (!AVER_GetNextVolumeIDAndPolicyToWorkOn(&policy, &volume, &forced)) return 0;
      // Stored before the lock is tried, but the loop is left only with the chain locked or with
      // volume 0, so afterwards the state again names a held chain or none.
      s.dwPolicyID = policy;
      s.dwVolumeID = volume;
      s.flForced = forced;
      if (!volume) break;
      DWORD result = 0;
      // Both the return value and the result must be 1. A chain that is in use stays listed, and
      // its retry count delays the next attempt.
      if (MGR_S_LockChainForOperation(policy, volume, MGR_CHAIN_OPERATION_VERIFICATION, &result, nullptr) && result == 1)
        break;
      EVENT_LOG_TRACE(14, FSI, "AVER_OnTimer Chain [%d][%x] is locked, we will try later \n", static_cast<int>(policy),
                      volume);
    }
    if (s.dwVolumeID) {
      DWORD first = 0;
      if (!AVER_GetNextJobToWorkOn(s.dwPolicyID, s.dwVolumeID, 0, &first)) return 0;
      s.dwJobID = first;
      // If the chain has a job, this message comes before the verify message posted below and
      // finds it pending, so it does nothing. If it has none, this message is what closes the
      // chain.
      AVER_S_ContinueAutoVerificationProcessOnTimer();
    } else {
      // No chain is left to offer, so the pass is over and the next one reads the table afresh.
      AVER_flRebuildChainInformation = 1;
      // A pass without a single comparison means that nothing was due, so a fresh idle wait and
      // the hold-off keep the table from being walked again straight away.
      if (!s.dwComparedCount) {
        s.dwIdleSince = 0;
        s.dwNotBefore = now + AVER_EMPTY_PASS_HOLD_OFF_SECONDS;
      }
      s.dwComparedCount = 0;
      s.flForced = 0;
    }
  }
  if (s.dwJobID) {
    JOB_BROWSE_INFO_def info;
    if (!BrowseInfo(s.dwJobID, &info)) {
      EVENT_LOG_TRACE(14, FSI, "AVER_OnTimer: Can't JOB_S_GetJOBBrowseInfoFromFileByID on job [%d] \n",
                      static_cast<int>(s.dwJobID));
      return 0;
    }
    // A full snapshot does not build on the jobs before it. In a chain of full 10, then 11, 12 and
    // full 13, a failure of 11 marks 12 as invalid, while 13 is judged by its own signatures.
    if (info.dwType == JOB_TYPE_SNAPSHOT && info.dwSubType == JOB_SUB_TYPE_FULL)
      AVER_flMarkFollowingJobsInActionItemAsInValid = 0;
    s.flVerifyPending = 1;
    const int r = Post(AVER_ACTION_VERIFY_JOB, s.dwJobID);
    if (r != 1) {
      // Without this, every later continue message would stop at the pending test above, waiting
      // for a verify message that was never queued.
      s.flVerifyPending = 0;
      if (r == -1)
        EVENT_LOG_TRACE(14, FSI, "AVER_OnTimer: Failed in getting new message on job [%d]\n", static_cast<int>(s.dwJobID));
      else
        EVENT_LOG_TRACE(14, FSI, "AVER_OnTimer: Failed posting message on job [%d]\n", static_cast<int>(s.dwJobID));
      return 0;
    }
  }
  return 1;
}
