// The cleanup's frame: its record and lock, the queue and its thread, the
// states and what each leads to, the state line in the state file and the
// recovery from it, the start and the finish of a chain's cleanup, and the
// answers to the other modules' questions while a cleanup runs.
#include "datamover/DmCleanup.h"

#include "foundation/Date.h"
#include "foundation/QuelmThread.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobShowUntil.h"
#include "manager/ChainMgr.h"
#include "manager/MGR.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrCyclic.h"
#include "repository/RepMgr.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/State.h"
#include "foundation/mlCat.h"
#include "platform/mlWin.h"
#include "service/Init.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// One record serves the whole module, so one chain at a time can be under cleanup. State
// DM_CLEANUP_STATE_NONE marks it free, and InitiateCleanupOnChain refuses a new chain until
// ZeroRecord has brought it back to that.
DM_CLEANUP_GENERAL_INFO_def DM_CLEANUP_GeneralInfo;
M_SEMAPHORE_HANDLE_def* DM_CLEANUP_hProtectionSemaphore = nullptr;
MSGQ_def* DM_CLEANUP_MsgQ = nullptr;
// Starts at 1, so a process that does not run DM_CLEANUP_S_Init is not blocked by
// IsOperationAllowed. Init sets it to 0, and recovery sets it back to 1 when it succeeds, finds
// nothing to recover or gives up.
Published<DWORD> DM_CLEANUP_flCleanupInitIsFinished{1};
Relaxed<DWORD> DM_CLEANUP_flCleanupIsResettingBriskoServer{0};

namespace {

constexpr const char* kRepairTitle = "Chains that need repair job";
// 1800000 ms is 30 minutes for one round of the sanity wait. The next two values give recovery 30
// tries at the data-stage lock with 20 s between them: 29 gaps, so 580 s of waiting before it
// gives up.
constexpr DWORD kSanityWaitMs = 1800000;
constexpr DWORD kDataStageLockAttempts = 30;
constexpr DWORD kDataStageLockGapMs = 20000;

std::once_flag g_lockOnce;
// Allocated and not deleted, so the mutex still exists while static objects are destroyed at
// process exit.
std::mutex& g_threadLock = *new std::mutex;  // guards g_thread
HANDLE g_thread = nullptr;
// Read by Nap, so a wait on the cleanup thread ends soon after DM_CLEANUP_S_Stop sets it. Stop
// clears it again once the thread has ended.
Relaxed<DWORD> g_flStopping{0};
// 0 makes each Post fail as if the queue had refused the message; DM_CLEANUP_S_SetPostResult sets
// it for tests.
Relaxed<int> g_iPostResult{1};
// The state as the unlocked query reads it; written with the record's state.
Relaxed<DWORD> g_dwStateSeen{0};
// Stage handlers by message type, set at registration before use.
Relaxed<DM_CLEANUP_STAGE_HANDLER_def> g_stages[DM_CLEANUP_MSG_TYPE_STAGE_4 + 1];
// The state the cleanup is held in for a crash test (0: none); read from the
// environment at initialization.
Relaxed<DWORD> g_dwHoldState{0};

// The number of %s in a text must match the CLOG_Add calls below. The texts with %s get a chain
// description or a megabyte count; the one without is added with no argument.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DM_CLEANUP_CLOG_RESUMED, "QVS1512I The cleanup resumed after a restart on %s"},
    {DM_CLEANUP_CLOG_TOTAL_FREED, "QVS1515I The cleanup resumed after a restart freed %s MB in the repository"},
    {DM_CLEANUP_CLOG_STARTED, "QVS1516I The cleanup started on %s"},
    {DM_CLEANUP_CLOG_FINISHED, "QVS1517I The cleanup finished on %s"},
    {DM_CLEANUP_CLOG_NOTHING_DONE, "QVS1518I The cleanup of %s ended without changes"},
    {DM_CLEANUP_CLOG_NO_RESTART, "QVS7529E The cleanup process could not restart after a restart; it runs at its next schedule"},
    {DM_CLEANUP_CLOG_FAILED, "QVS7531E The cleanup failed on %s"},
};

// The function-local static makes the registration run once, even with several threads. Init,
// InitiateCleanupOnChain, FinishCleanupOnChain and RecoverCleanupState all call this, so the texts
// are registered whichever of them runs first.
void RegisterMessages() {
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
}

// Creates the lock on first use, so a query that comes before DM_CLEANUP_S_Init still finds one.
// The list heads are set up in the same step, because ZeroRecord frees the lists and needs valid
// heads from the start.
M_SEMAPHORE_HANDLE_def* MakeLock() {
  std::call_once(g_lockOnce, [] {
    DM_CLEANUP_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
    InitializeHeadList(&DM_CLEANUP_GeneralInfo.sChainJobsList);
    InitializeHeadList(&DM_CLEANUP_GeneralInfo.sAdditionalJobsList);
  });
  return DM_CLEANUP_hProtectionSemaphore;
}

// Returns the handle but does not take it: callers write M_SemaphoreTake(Lock()) and must give it
// back on each way out.
M_SEMAPHORE_HANDLE_def* Lock() { return MakeLock(); }

DM_CLEANUP_GENERAL_INFO_def& G() { return DM_CLEANUP_GeneralInfo; }

// Sets the record's state; the caller holds the cleanup lock.
void SetState(DWORD dwState) {
  G().eCleanupState = dwState;
  g_dwStateSeen = dwState;
}

// Zeroes the record, returning the lists' records first; the caller holds
// the cleanup lock (or is the only thread that touches the record).
void ZeroRecord() {
  // Must come before the memset, which wipes the list heads; after that the records hanging on
  // them could no longer be reached.
  DM_CLEANUP_FreeJobLists();
  memset(&G(), 0, sizeof G());
  g_dwStateSeen = 0;
  // Zeroed heads are not empty lists, so they are set up again before the next cleanup or the next
  // ZeroRecord uses them.
  InitializeHeadList(&G().sChainJobsList);
  InitializeHeadList(&G().sAdditionalJobsList);
}

// Sleeps in steps until the time passed or the module stops; false when it
// stops.
bool Nap(DWORD dwMs) {
  // Steps of at most 100 ms bound how long a stop waits for the sleeper. Nap(250) sleeps 100, 100
  // and 50 ms, looking at the stop flag before each step and once more at the end.
  for (DWORD slept = 0; slept < dwMs; slept += 100) {
    if (g_flStopping.load()) return false;
    Sleep(dwMs - slept < 100 ? dwMs - slept : 100);
  }
  return !g_flStopping.load();
}

void Describe(DWORD dwPolicy, DWORD dwVolume, char* pszOut) {
  CHAIN_MGR_S_GetChainDescription(dwPolicy, dwVolume, pszOut);
}

// The states from which FinishCleanupOnChain may close a cleanup: the last stage done, or a stage
// given up. In other states the finish returns 0 and leaves the chain locked and the record in
// place.
bool Ended(DWORD s) {
  switch (s) {
    case DM_CLEANUP_STATE_STAGE_4_FINISHED:
    case DM_CLEANUP_STATE_STAGE_3_FAILED:
    case DM_CLEANUP_STATE_STAGE_2_FAILED:
    case DM_CLEANUP_STATE_STAGE_2_5_RENAME_FAILED:
    case DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME:
    case DM_CLEANUP_STATE_STAGE_1_FAILED:
    case DM_CLEANUP_STATE_CONSOLIDATION_FAILED:
      return true;
    default:
      return false;
  }
}

// Opens the state file, applies one change and closes it, refreshing the
// signature and the redundant copy; the logged failure texts are the
// writer's.
int ChangeStateFile(const char* pszSubject, const char* pszValue, const char* pszCaller) {
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, DM, "%s: Sorry, can't CONF_S_OpenFile \n", pszCaller);
    return 0;
  }
  int ok = 1;
  // A null value removes the subject instead of writing it. Recovery tests whether a subject is
  // there, so removal is how "no cleanup" is recorded.
  if (pszValue) {
    if (CONF_S_WriteString(h, DM_CLEANUP_STATE_TITLE, pszSubject, pszValue) != 1) {
      EVENT_LOG_TRACE(14, DM, "%s: Sorry, can't CONF_S_WriteString \n", pszCaller);
      ok = 0;
    }
  } else {
    CONF_S_RemoveSubject(h, DM_CLEANUP_STATE_TITLE, pszSubject);
  }
  // The file is closed even after a failed write, so the handle is not left open. The result of
  // the write is looked at afterwards, and the redundant copy is refreshed only when both the
  // write and the close succeeded.
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(14, DM, "%s: Sorry, can't CONF_S_CloseFile \n", pszCaller);
    return 0;
  }
  if (!ok) return 0;
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1)) {
    EVENT_LOG_TRACE(14, DM, "%s: Sorry, can't MGR_S_RedundantConfigurationFile on state file \n", pszCaller);
    return 0;
  }
  return 1;
}

// When both locks are needed, the cleanup lock is taken first and this one second, as in
// DM_CLEANUP_S_ChangeState and FinishCleanupOnChain. Taking them the other way round could
// deadlock with those paths. Without a semaphore, take and give do nothing.
void TakeConf() {
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
}
void GiveConf() {
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
}

// Recovery gives up: no cleanup, the indicator off, initialisation ended.
int GiveUp(DWORD flChainLocked) {
  M_SemaphoreTake(Lock());
  // Copied out first, because ZeroRecord clears the two values that the chain unlock below needs.
  const DWORD policy = G().dwActionItemID, volume = G().dwVolumeSignature;
  ZeroRecord();
  M_SemaphoreGive(Lock());
  // The caller passes 1 once recovery has been granted the chain's cleanup lock, and 0 before
  // that, when there is nothing to release.
  if (flChainLocked) MGR_S_UnlockChainForOperation(policy, volume, MGR_CHAIN_OPERATION_CLEANUP);
  // With the indicator gone, the next start finds no cleanup process in the state file and does
  // not attempt this recovery again.
  DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(0, 1);
  DM_CLEANUP_flCleanupInitIsFinished = 1;
  return 0;
}

// The body of the cleanup thread. Recovery, stages, rollbacks and the finish run here one message
// at a time, so a stage that posts its successor has returned before that successor starts.
void Cyclic(void*) {
  for (;;) {
    auto* m = static_cast<DM_CLEANUP_MESSAGE_def*>(MSGQ_S_GetMessage(DM_CLEANUP_MsgQ, 1));
    if (!m) continue;
    if (m->dwType == DM_CLEANUP_MSG_TYPE_STOP) {
      MSGQ_S_FreeMessage(DM_CLEANUP_MsgQ, m);
      return;
    }
    // The message is copied and its chunk returned before the dispatch, so a long stage does not
    // hold a queue chunk and the messages it posts can use it. Only the pvData pointer is copied,
    // so what it points to must live until the dispatch ends.
    DM_CLEANUP_MESSAGE_def copy = *m;
    MSGQ_S_FreeMessage(DM_CLEANUP_MsgQ, m);
    if (DM_CLEANUP_Dispatch(&copy) != 1) EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_Cyclic: Dispatch failed\n");
  }
}

// A negative delay posts at once. Otherwise the message falls due at a time in whole seconds: with
// the clock at 12,500 ms and a delay of 5, it is due at 12 + 5 = 17, the fraction of the current
// second being dropped.
int Post(DWORD dwType, void* pvData, int iDelaySeconds) {
  if (!g_iPostResult.load()) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_PostMessage: MSGQ_S_PostMessage Failed\n");
    return 0;
  }
  auto* m = DM_CLEANUP_MsgQ ? static_cast<DM_CLEANUP_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DM_CLEANUP_MsgQ)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_PostMessage: Out of memory\n");
    return 0;
  }
  m->dwType = dwType;
  m->pvData = pvData;
  const int posted = iDelaySeconds < 0 ? MSGQ_S_PostMessage(DM_CLEANUP_MsgQ, m, 1)
                                       : MSGQ_S_PostDelayedMessage(DM_CLEANUP_MsgQ, m,
                                                                   static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000) + static_cast<DWORD>(iDelaySeconds));
  // A chunk that was not posted still belongs to this function and has to go back to the queue.
  if (!posted) {
    MSGQ_S_FreeMessage(DM_CLEANUP_MsgQ, m);
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_PostMessage: MSGQ_S_PostMessage Failed\n");
    return 0;
  }
  return 1;
}

// Reads an optionally signed decimal that fits in 32 bits (a value written
// with %d of an unsigned word may be negative); advances *pp.
bool ReadNumber(const char** pp, const char* end, long long lo, long long hi, long long* pOut) {
  const char* p = *pp;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  if (p >= end || *p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    // Checked before multiplying, so v * 10 + 9 still fits in 64 bits. The limit is
    // 1844674407370955160, which can grow to 18446744073709551609 at most.
    if (v > (~0ULL - 9) / 10) return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  // A magnitude of 2^63 is let through because it is valid with a minus sign, as INT64_MIN. It
  // cannot be formed by negating a positive long long, so it gets its own case below, and without
  // the sign it is refused.
  if (v > (1ULL << 63)) return false;
  long long s;
  if (negative)
    s = v == (1ULL << 63) ? INT64_MIN : -static_cast<long long>(v);
  else if (v > static_cast<unsigned long long>(INT64_MAX))
    return false;
  else
    s = static_cast<long long>(v);
  // The caller's position and value change only after this check, so a failed read leaves both as
  // they were.
  if (s < lo || s > hi) return false;
  *pOut = s;
  *pp = p;
  return true;
}

// Reads one to eight hex digits of either case and stops at the first other character. "1a_ACTION"
// gives 1 * 16 + 10 = 26 and leaves the position at the underscore.
bool ReadHex(const char** pp, const char* end, DWORD* pOut) {
  const char* p = *pp;
  DWORD v = 0;
  int digits = 0;
  while (p < end) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    // Eight digits fill a DWORD. A ninth is refused, even after leading zeros, so the shift by 16
    // cannot lose high bits.
    if (++digits > 8) return false;
    v = v * 16 + static_cast<DWORD>(d);
    ++p;
  }
  if (!digits) return false;
  *pOut = v;
  *pp = p;
  return true;
}

// Steps over a fixed text. The remaining length is compared first, so memcmp does not read past
// the end, and the position moves only on a match.
bool Expect(const char** pp, const char* end, const char* pszText) {
  const size_t n = strlen(pszText);
  if (static_cast<size_t>(end - *pp) < n || memcmp(*pp, pszText, n) != 0) return false;
  *pp += n;
  return true;
}

}  // namespace

M_SEMAPHORE_HANDLE_def* DM_CLEANUP_ProtectionSemaphore(void) { return Lock(); }

// ---- the state line

void DM_CLEANUP_FormatStateLine(const DM_CLEANUP_STATE_LINE_def* l, char* pszOut, DWORD dwSize) {
  // ParseStateLine expects exactly these keys in this order, so change both together. A line looks
  // like
  // VOLUME_0x1a_ACTION_ITEM_0x5,ConsolidationJobID=12,BaseJob=9,NewIDAfterCleanup=13,State=4,KBFreed=2048,ResetActivateOnOpenHandle=0.
  // With the longest numbers it is a little over 200 characters, well within the 512-byte buffers
  // used here.
  snprintf(pszOut, dwSize,
           "VOLUME_0x%x_ACTION_ITEM_0x%x,ConsolidationJobID=%d,BaseJob=%d,NewIDAfterCleanup=%d,State=%d,KBFreed=%" PRId64
           ",ResetActivateOnOpenHandle=%d",
           static_cast<unsigned>(l->dwVolumeSignature), static_cast<unsigned>(l->dwActionItemID),
           static_cast<int>(l->dwConsolidationJobID), static_cast<int>(l->dwBaseJob),
           static_cast<int>(l->dwNewIDAfterCleanup), static_cast<int>(l->eCleanupState),
           static_cast<int64_t>(l->qwKBFreed), static_cast<int>(l->flResetActivateOnOpenHandle));
}

// Returns the number of fields read: 8 for a full line, 7 when the last field is absent, 0 when
// anything does not match. The result is built in a local record, so psOut is left alone on
// failure.
int DM_CLEANUP_ParseStateLine(const char* pszLine, DWORD dwLength, DM_CLEANUP_STATE_LINE_def* psOut) {
  if (!pszLine || !psOut) return 0;
  // The text ends at its first NUL or, without one, at dwLength, so the buffer does not have to be
  // terminated.
  const void* nul = memchr(pszLine, 0, dwLength);
  const char* p = pszLine;
  const char* end = nul ? static_cast<const char*>(nul) : pszLine + dwLength;
  DM_CLEANUP_STATE_LINE_def l{};
  // The writer prints unsigned words with %d, so both forms must be accepted: "-1" and
  // "4294967295" are each in this range and both become 0xFFFFFFFF.
  constexpr long long kLo = INT32_MIN, kHi = UINT32_MAX;
  long long v = 0;
  if (!Expect(&p, end, "VOLUME_0x") || !ReadHex(&p, end, &l.dwVolumeSignature)) return 0;
  if (!Expect(&p, end, "_ACTION_ITEM_0x") || !ReadHex(&p, end, &l.dwActionItemID)) return 0;
  struct Field {
    const char* key;
    DWORD* out;
  } fields[] = {{",ConsolidationJobID=", &l.dwConsolidationJobID},
                {",BaseJob=", &l.dwBaseJob},
                {",NewIDAfterCleanup=", &l.dwNewIDAfterCleanup},
                {",State=", &l.eCleanupState}};
  for (const Field& f : fields) {
    if (!Expect(&p, end, f.key) || !ReadNumber(&p, end, kLo, kHi, &v)) return 0;
    *f.out = static_cast<DWORD>(v);
  }
  if (!Expect(&p, end, ",KBFreed=") || !ReadNumber(&p, end, INT64_MIN, INT64_MAX, &v)) return 0;
  l.qwKBFreed = static_cast<QWORD>(v);
  int count = 7;
  if (p != end) {
    if (!Expect(&p, end, ",ResetActivateOnOpenHandle=") || !ReadNumber(&p, end, kLo, kHi, &v)) return 0;
    l.flResetActivateOnOpenHandle = static_cast<DWORD>(v);
    count = 8;
  }
  // Anything left after the last known field makes the whole line invalid.
  if (p != end) return 0;
  *psOut = l;
  return count;
}

// Reads the record without taking the cleanup lock, so the caller should hold it, as ChangeState
// and recovery do. Pass 0 for flTakeLock when the configuration lock is already held.
int DM_CLEANUP_WriteCleanupStateToFile(int flTakeLock) {
  DM_CLEANUP_STATE_LINE_def l{};
  l.dwVolumeSignature = G().dwVolumeSignature;
  l.dwActionItemID = G().dwActionItemID;
  l.dwConsolidationJobID = G().dwConsolidationJobID;
  l.dwBaseJob = G().dwBaseJob;
  l.dwNewIDAfterCleanup = G().dwNewIDAfterCleanup;
  l.eCleanupState = G().eCleanupState;
  // The total of the whole cleanup process, not of this chain. Recovery loads it back, so the
  // megabytes logged after a restart include the chains finished before it.
  l.qwKBFreed = MGR_qwSizeOfRepositoryCleanedUpInKBytes.load(std::memory_order_relaxed);
  l.flResetActivateOnOpenHandle = G().flResetActivateOnOpenHandle;
  char line[512];
  DM_CLEANUP_FormatStateLine(&l, line, sizeof line);
  if (flTakeLock) TakeConf();
  const int ok = ChangeStateFile(DM_CLEANUP_STATE_SUBJECT, line, "DM_CLEANUP_WriteCleanupStateToFile");
  if (flTakeLock) GiveConf();
  return ok;
}

// Takes the configuration lock itself, which is why FinishCleanupOnChain gives that lock back
// before calling it.
int DM_CLEANUP_RemoveCleanupStateFromFile(void) {
  TakeConf();
  const int ok = ChangeStateFile(DM_CLEANUP_STATE_SUBJECT, nullptr, "DM_CLEANUP_RemoveCleanupStateFromFile");
  GiveConf();
  return ok;
}

// Marks that a cleanup process, which may cover several chains, is under way. Recovery looks only
// at whether the subject exists, and without it the state line is not even read.
int DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(int flOn, int flTakeLock) {
  if (flTakeLock) TakeConf();
  const int ok = ChangeStateFile(DM_CLEANUP_PROCESS_SUBJECT, flOn ? "On" : nullptr,
                                 "DM_CLEANUP_S_TurnGeneralCleanupStateOnOff");
  if (flTakeLock) GiveConf();
  return ok;
}

// ---- module

int DM_CLEANUP_S_CreateQueue(void) {
  // Calling this again keeps the existing queue. The mutex is not recursive, so DM_CLEANUP_S_Init
  // calls this function before it locks g_threadLock itself.
  std::lock_guard<std::mutex> g(g_threadLock);
  if (!DM_CLEANUP_MsgQ)
    DM_CLEANUP_MsgQ = MSGQ_S_Create(DM_CLEANUP_QUEUE_NAME, sizeof(DM_CLEANUP_MESSAGE_def), DM_CLEANUP_QUEUE_INITIAL,
                                    DM_CLEANUP_QUEUE_GROWTH, DM_CLEANUP_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                                    DM_CLEANUP_QUEUE_ALERT);
  return DM_CLEANUP_MsgQ ? 1 : 0;
}

int DM_CLEANUP_S_Init(void) {
  RegisterMessages();
  // From here until recovery ends, IsOperationAllowed refuses every operation, because it is not
  // yet known which chain an interrupted cleanup holds.
  DM_CLEANUP_flCleanupInitIsFinished = 0;
  DM_CLEANUP_flCleanupIsResettingBriskoServer = 0;
  g_flStopping = 0;
  {
    // Crash tests hold the cleanup in one state; nothing else sets this.
    const char* hold = ml_getenv(DM_CLEANUP_HOLD_STATE_VARIABLE);
    const unsigned long state = hold ? strtoul(hold, nullptr, 10) : 0;
    // A value above the last state, or text that is not a number, turns into 0, so no state is
    // held.
    g_dwHoldState = state <= DM_CLEANUP_STATE_LAST ? static_cast<DWORD>(state) : 0;
    if (g_dwHoldState)
      EVENT_LOG_TRACE(12, DM, "DM_CLEANUP_S_Init: a cleanup will be held when it leaves state %d\n",
                      static_cast<int>(g_dwHoldState));
  }
  if (!DM_CLEANUP_S_CreateQueue()) {
    EVENT_LOG_TRACE(18, DM, "DM_CLEANUP_S_Init: Could not create DM_CLEANUP_MsgQ.\n");
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(g_threadLock);
    if (!g_thread) g_thread = QUELM_WIN_CreateThread(DM_CLEANUP_THREAD_NAME, Cyclic, 128 * 1024, nullptr,
                                                     THREAD_PRIORITY_HIGHEST);
    if (!g_thread) {
      EVENT_LOG_TRACE(18, DM, "DM_CLEANUP_S_Init: Could not create the DM_Cleanup Thread.\n");
      return 0;
    }
  }
  if (!Lock()) {
    EVENT_LOG_TRACE(18, DM, "DM_CLEANUP_S_Init: Could not create DM_CLEANUP_hProtectionSemaphore.\n");
    return 0;
  }
  M_SemaphoreTake(Lock());
  ZeroRecord();
  M_SemaphoreGive(Lock());
  DM_CLEANUP_ResetBitmapInquiryBlockCountHash();
  // Posted last, when queue, thread and zeroed record are ready. Recovery can wait a long time for
  // chain locks, so it runs on the cleanup thread and Init returns without waiting for it.
  return DM_CLEANUP_S_PostMessage(DM_CLEANUP_RECOVER_CLEANUP_STATE, nullptr);
}

int DM_CLEANUP_S_Stop(void) {
  std::lock_guard<std::mutex> g(g_threadLock);
  if (!g_thread) return 1;
  // Set before the stop message is posted: a thread sleeping in Nap must first leave its wait
  // before it can read the queue again.
  g_flStopping = 1;
  // Waits for a free chunk instead of going through Post, which gives up when there is none. The
  // stop message has to arrive, since the wait for the thread below has no time limit.
  auto* m = static_cast<DM_CLEANUP_MESSAGE_def*>(MSGQ_S_WaitForChunk(DM_CLEANUP_MsgQ));
  m->dwType = DM_CLEANUP_MSG_TYPE_STOP;
  m->pvData = nullptr;
  MSGQ_S_PostWaitingForRoom(DM_CLEANUP_MsgQ, m);
  WaitForSingleObject(g_thread, INFINITE);
  CloseHandle(g_thread);
  g_thread = nullptr;
  // Messages left behind belong to a cleanup that no longer runs here.
  while (void* left = MSGQ_S_GetMessage(DM_CLEANUP_MsgQ, 0)) MSGQ_S_FreeMessage(DM_CLEANUP_MsgQ, left);
  g_flStopping = 0;
  return 1;
}

int DM_CLEANUP_S_PostMessage(DWORD dwType, void* pvData) { return Post(dwType, pvData, -1); }

int DM_CLEANUP_PostMessageDelayed(DWORD dwType, void* pvData, DWORD dwSeconds) {
  return Post(dwType, pvData, static_cast<int>(dwSeconds));
}

void DM_CLEANUP_S_RegisterStageHandler(DWORD dwType, DM_CLEANUP_STAGE_HANDLER_def pfn) {
  // Other types are ignored, which also keeps the index inside g_stages. A handler registered here
  // is used in place of the one from DM_CLEANUP_StageOfMessage.
  if (dwType >= DM_CLEANUP_MSG_TYPE_STAGE_1 && dwType <= DM_CLEANUP_MSG_TYPE_STAGE_4) g_stages[dwType] = pfn;
}

int DM_CLEANUP_Dispatch(const DM_CLEANUP_MESSAGE_def* m) {
  if (!m) return 0;
  switch (m->dwType) {
    case DM_CLEANUP_MSG_TYPE_BUILD_BITMAP: {
      auto* job = static_cast<JOB_RECORD_def*>(m->pvData);
      if (DM_CLEANUP_BuildCleanUpMAP(job)) return 1;
      // The lock is given back before the abort and the state change below, since
      // DM_CLEANUP_S_ChangeState takes it again.
      M_SemaphoreTake(Lock());
      const DWORD nothing = G().flNothingToDo;
      M_SemaphoreGive(Lock());
      if (!job) return 0;
      // Must be set before the abort is asked for, so that the abort finds the reason in the job
      // record.
      if (nothing) job->iAbortReason = 5;
      // When the abort is accepted, the state is left alone here. When it is not, the
      // consolidation is marked as failed and moved on at once, or the cleanup would stay in its
      // consolidation state and keep the chain locked.
      if (!JOB_S_AbortEx(job->Id, 1031)) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_Dispatch: can't abort the consolidation job [%d]\n", static_cast<int>(job->Id));
        DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FAILED);
        DM_CLEANUP_S_Proceed();
      }
      return 1;
    }
    case DM_CLEANUP_MSG_TYPE_STAGE_1:
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_1:
    case DM_CLEANUP_MSG_TYPE_STAGE_2:
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2:
    case DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME:
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME:
    case DM_CLEANUP_MSG_TYPE_STAGE_3:
    case DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_3:
    case DM_CLEANUP_MSG_TYPE_STAGE_4: {
      DM_CLEANUP_STAGE_HANDLER_def pfn = g_stages[m->dwType].load();
      if (!pfn) pfn = DM_CLEANUP_StageOfMessage(m->dwType);
      if (!pfn) {
        M_SemaphoreTake(Lock());
        const DWORD state = G().eCleanupState;
        M_SemaphoreGive(Lock());
        EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_Dispatch: no handler for message [%u]; the cleanup stays in state [%u]\n",
                        static_cast<unsigned>(m->dwType), static_cast<unsigned>(state));
        return 1;
      }
      const int r = pfn();
      // Leads to ROLLBACK_STAGE_2: Proceed maps the failed rename to the rollback of the stage
      // before it.
      if (m->dwType == DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME && r == 0) {
        DM_CLEANUP_S_ChangeState(DM_CLEANUP_STATE_STAGE_2_5_RENAME_FAILED);
        DM_CLEANUP_S_Proceed();
      } else if (m->dwType == DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME) {
        M_SemaphoreTake(Lock());
        const DWORD policy = G().dwActionItemID, volume = G().dwVolumeSignature;
        M_SemaphoreGive(Lock());
        if (r == 0) {
          EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RollbackStage2_5_Rename: We coulnd't rollback, we will have to declare a "
                          "repair job (AI=%d, vol=0x%x)\n", static_cast<int>(policy), static_cast<unsigned>(volume));
          // Has to run before the finish message is handled, because it reads the chain and base
          // job from the record, which the finish zeroes.
          DM_CLEANUP_S_ScheduleRepairJob();
        }
        MGR_S_UnlockChainForOperation(policy, volume, MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE);
        // Posted directly and not through Proceed, which in state ROLLBACK_STAGE_2_5_RENAME would
        // ask for this same rollback again.
        DM_CLEANUP_S_PostMessage(DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN, nullptr);
      }
      // A failed rename or rename rollback has been dealt with above, so both report 1. For the
      // other stages the handler's own result goes back to Cyclic, which logs anything but 1.
      return m->dwType == DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME || m->dwType == DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME
                 ? 1
                 : r;
    }
    case DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN:
      return DM_CLEANUP_FinishCleanupOnChain();
    case DM_CLEANUP_RECOVER_CLEANUP_STATE:
      return DM_CLEANUP_RecoverCleanupState();
    default:
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_Dispatch: unknown message type [%u]\n", static_cast<unsigned>(m->dwType));
      return 0;
  }
}

// ---- states

DWORD DM_CLEANUP_NextMessageOfState(DWORD s) {
  switch (s) {
    case DM_CLEANUP_STATE_CONSOLIDATION_FINISHED: return DM_CLEANUP_MSG_TYPE_STAGE_1;
    case DM_CLEANUP_STATE_CONSOLIDATION_FAILED: return DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN;
    case DM_CLEANUP_STATE_STAGE_1_FINISHED: return DM_CLEANUP_MSG_TYPE_STAGE_2;
    case DM_CLEANUP_STATE_STAGE_1_FAILED: return DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_1;
    case DM_CLEANUP_STATE_STAGE_2_FINISHED: return DM_CLEANUP_MSG_TYPE_STAGE_2_5_RENAME;
    case DM_CLEANUP_STATE_STAGE_2_FAILED: return DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2;
    case DM_CLEANUP_STATE_STAGE_3_FINISHED: return DM_CLEANUP_MSG_TYPE_STAGE_4;
    case DM_CLEANUP_STATE_STAGE_3_FAILED: return DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_3;
    case DM_CLEANUP_STATE_STAGE_4_FINISHED: return DM_CLEANUP_MSG_TYPE_FINISH_CLEANUP_ON_CHAIN;
    case DM_CLEANUP_STATE_STAGE_2_5_RENAME_FINISHED: return DM_CLEANUP_MSG_TYPE_STAGE_3;
    case DM_CLEANUP_STATE_STAGE_2_5_RENAME_FAILED: return DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2;
    case DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME: return DM_CLEANUP_MSG_TYPE_ROLLBACK_STAGE_2_5_RENAME;
    default: return 0;
  }
}

// Maps the state found in the file to one that Proceed can continue from, since work cut off by
// the restart cannot be resumed halfway. For example, STAGE_2_IN_PROGRESS becomes STAGE_2_FAILED
// with retry and lock both 1, so recovery takes the data-stage lock and Proceed posts
// ROLLBACK_STAGE_2.
DWORD DM_CLEANUP_StateAfterRestart(DWORD s, DWORD* pflRetry, DWORD* pflLock) {
  DWORD retry = 0, lock = 0, to = s;
  switch (s) {
    case DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS: to = DM_CLEANUP_STATE_CONSOLIDATION_FAILED; break;
    case DM_CLEANUP_STATE_STAGE_1_IN_PROGRESS: to = DM_CLEANUP_STATE_STAGE_1_FAILED; retry = 1; break;
    case DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS: to = DM_CLEANUP_STATE_STAGE_2_FAILED; retry = 1; lock = 1; break;
    case DM_CLEANUP_STATE_STAGE_2_FINISHED: retry = 1; lock = 1; break;
    case DM_CLEANUP_STATE_STAGE_2_FAILED: lock = 1; break;
    case DM_CLEANUP_STATE_STAGE_3_IN_PROGRESS: to = DM_CLEANUP_STATE_STAGE_3_FAILED; lock = 1; break;
    // Stage 4 is not rolled back: going back to STAGE_3_FINISHED makes Proceed post stage 4 again.
    case DM_CLEANUP_STATE_STAGE_4_IN_PROGRESS: to = DM_CLEANUP_STATE_STAGE_3_FINISHED; break;
    // Going back to STAGE_2_FINISHED makes Proceed post the rename again from its start.
    case DM_CLEANUP_STATE_STAGE_2_5_RENAME_IN_PROGRESS: to = DM_CLEANUP_STATE_STAGE_2_FINISHED; retry = 1; lock = 1; break;
    case DM_CLEANUP_STATE_STAGE_2_5_RENAME_FINISHED: retry = 1; lock = 1; break;
    case DM_CLEANUP_STATE_STAGE_2_5_RENAME_FAILED:
    case DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME: lock = 1; break;
    default: break;
  }
  if (pflRetry) *pflRetry = retry;
  if (pflLock) *pflLock = lock;
  return to;
}

// The caller holds the cleanup lock; DM_CLEANUP_S_ChangeState is the form that takes it. A state
// file that cannot be written is logged, and the cleanup goes on with the state in memory.
int DM_CLEANUP_ChangeState(DWORD dwState) {
  const DWORD hold = g_dwHoldState;
  if (hold && G().eCleanupState == hold && dwState != hold) {
    // A crash test kills the server here: the state file names the state
    // and everything the cleanup did in it is on disk.
    EVENT_LOG_TRACE(12, DM, "DM_CLEANUP_ChangeState: held in state %d until the process is killed\n",
                    static_cast<int>(hold));
    for (;;) INI_S_Sleep(1000);
  }
  SetState(dwState);
  if (!DM_CLEANUP_WriteCleanupStateToFile(1))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_ChangeState: DM_CLEANUP_WriteCleanupStateToFile failed\n");
  return 1;
}

int DM_CLEANUP_S_ChangeState(DWORD dwState) {
  M_SemaphoreTake(Lock());
  const int r = DM_CLEANUP_ChangeState(dwState);
  M_SemaphoreGive(Lock());
  return r;
}

int DM_CLEANUP_S_Proceed(void) {
  M_SemaphoreTake(Lock());
  DWORD s = G().eCleanupState;
  if (s == DM_CLEANUP_STATE_NONE) {
    M_SemaphoreGive(Lock());
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_Proceed: No Cleanup running. Nothing to proceed\n");
    return 1;
  }
  DWORD next;
  // A delete-only cleanup does not depend on a consolidated snapshot, so a failed consolidation is
  // turned into a finished one and stage 1 follows, where other cleanups would end here.
  if (s == DM_CLEANUP_STATE_CONSOLIDATION_FAILED && G().flDeleteOnlyCleanup) {
    DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_FINISHED);
    next = DM_CLEANUP_MSG_TYPE_STAGE_1;
  } else {
    next = DM_CLEANUP_NextMessageOfState(s);
  }
  if (!next) {
    M_SemaphoreGive(Lock());
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_Proceed: Nothing to do with current cleanup state [%d]\n", static_cast<int>(s));
    return 1;
  }
  // Posted while the lock is still held, so the state cannot change between choosing the message
  // and posting it.
  DM_CLEANUP_S_PostMessage(next, nullptr);
  M_SemaphoreGive(Lock());
  return 1;
}

// ---- a cleanup's life

int DM_CLEANUP_S_InitiateCleanupOnChain(DWORD dwPolicyID, DWORD dwVolumeSignature, int flFromList, DWORD* pdwBusy) {
  // Returns 1 when the consolidation was started. On 0, *pdwBusy tells the cases apart: 1 means
  // another operation holds the chain, 0 means another refusal or failure, such as a running
  // cleanup or a pending repair job.
  RegisterMessages();
  if (!pdwBusy) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_InitiateCleanupOnChain: NULL input\n");
    return 0;
  }
  *pdwBusy = 0;
  if (REP_MGR_flIsRemoveRepositoryHappening) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_InitiateCleanupOnChain: Can't start cleanup on chain. Remove repository is "
                    "happening\n");
    return 0;
  }
  // Held from the check for a running cleanup until the state is INITIATED, so two callers cannot
  // both find the record free.
  M_SemaphoreTake(Lock());
  if (G().eCleanupState != DM_CLEANUP_STATE_NONE) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_InitiateCleanupOnChain: Can't start cleanup on chain. cleanup is already "
                    "running on action item [%d], volume [0x%x]\n", static_cast<int>(G().dwActionItemID),
                    static_cast<unsigned>(G().dwVolumeSignature));
    M_SemaphoreGive(Lock());
    return 0;
  }
  if (STATE_S_GetChainStatus(dwPolicyID, dwVolumeSignature, kRepairTitle, nullptr)) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_InitiateCleanupOnChain: chain of action item [%d], volume [0x%x] waits for a "
                    "repair job\n", static_cast<int>(dwPolicyID), static_cast<unsigned>(dwVolumeSignature));
    M_SemaphoreGive(Lock());
    return 0;
  }
  DWORD approval = 0;
  // The call can succeed without giving the lock, so the approval has to be checked as well.
  if (!MGR_S_LockChainForOperation(dwPolicyID, dwVolumeSignature, MGR_CHAIN_OPERATION_CLEANUP, &approval, nullptr) ||
      approval != MGR_CHAIN_LOCK_GRANTED) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_InitiateCleanupOnChain: chain of action item [%d], volume [0x%x] is held by "
                    "another operation\n", static_cast<int>(dwPolicyID), static_cast<unsigned>(dwVolumeSignature));
    *pdwBusy = 1;
    M_SemaphoreGive(Lock());
    return 0;
  }
  ZeroRecord();
  G().dwActionItemID = dwPolicyID;
  G().dwVolumeSignature = dwVolumeSignature;
  G().flChainFromCleanupList = flFromList ? 1 : 0;
  SetState(DM_CLEANUP_STATE_INITIATED);
  M_SemaphoreGive(Lock());
  char chain[CHAIN_MGR_DESCRIPTION_SIZE] = "";
  Describe(dwPolicyID, dwVolumeSignature, chain);
  CLOG_Add(DM_CLEANUP_CLOG_STARTED, chain);
  if (DM_CLEANUP_StartConsolidationJob()) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_InitiateCleanupOnChain: Failed to start consolidation snapshot on action item "
                  "[%d], volume [0x%x]\n", static_cast<int>(dwPolicyID), static_cast<unsigned>(dwVolumeSignature));
  // Undoes the start: the record becomes free, the chain is unlocked and the timer that continues
  // the cleanup process is asked to come sooner. The ids come from the parameters, as the record
  // no longer has them.
  M_SemaphoreTake(Lock());
  ZeroRecord();
  M_SemaphoreGive(Lock());
  MGR_S_UnlockChainForOperation(dwPolicyID, dwVolumeSignature, MGR_CHAIN_OPERATION_CLEANUP);
  MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.store(1, std::memory_order_relaxed);
  CLOG_Add(DM_CLEANUP_CLOG_NOTHING_DONE, chain);
  return 0;
}

// Closes the cleanup of one chain: it unlocks the chain, removes the state line, logs the outcome
// and frees the record. After a recovered cleanup it also tries to start the cleanup process
// again.
int DM_CLEANUP_FinishCleanupOnChain(void) {
  RegisterMessages();
  M_SemaphoreTake(Lock());
  const DWORD s = G().eCleanupState;
  if (!Ended(s)) {
    M_SemaphoreGive(Lock());
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_FinishCleanupOnChain: cleanup process not finished yet\n");
    return 0;
  }
  const DWORD policy = G().dwActionItemID, volume = G().dwVolumeSignature;
  MGR_S_UnlockChainForOperation(policy, volume, MGR_CHAIN_OPERATION_CLEANUP);
  TakeConf();
  DM_CLEANUP_FreeJobLists();
  // After these failures the chain stays in the cleanup list. After the other end states,
  // including a failed consolidation or stage 3, it is taken off the list.
  const bool failedStage = s == DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME || s == DM_CLEANUP_STATE_STAGE_2_FAILED ||
                           s == DM_CLEANUP_STATE_STAGE_1_FAILED;
  if (G().flChainFromCleanupList && !failedStage) JOB_S_RemoveCleanUpChainInfoNodesFromList(policy, volume);
  GiveConf();
  DM_CLEANUP_RemoveCleanupStateFromFile();
  char chain[CHAIN_MGR_DESCRIPTION_SIZE] = "";
  Describe(policy, volume, chain);
  if (s == DM_CLEANUP_STATE_STAGE_4_FINISHED) {
    CLOG_Add(DM_CLEANUP_CLOG_FINISHED, chain);
    // The chain's freed space joins the total only when stage 4 was reached, so a failed cleanup
    // adds nothing.
    MGR_qwSizeOfRepositoryCleanedUpInKBytes.fetch_add(G().dwKBFreedOnChain, std::memory_order_relaxed);
  } else {
    CLOG_Add(G().flNothingToDo ? DM_CLEANUP_CLOG_NOTHING_DONE : DM_CLEANUP_CLOG_FAILED, chain);
  }
  // Read before ZeroRecord clears it. By the time the lock is given back the record is free again,
  // so the restart below can be granted a new cleanup.
  const DWORD recovered = G().flRecoveredAfterReset;
  ZeroRecord();
  M_SemaphoreGive(Lock());
  if (recovered) {
    char mb[64];
    // Whole megabytes, rounded down: 2047 KB is logged as 1.
    snprintf(mb, sizeof mb, "%llu",
             static_cast<unsigned long long>(MGR_qwSizeOfRepositoryCleanedUpInKBytes.load(std::memory_order_relaxed) / 1024));
    CLOG_Add(DM_CLEANUP_CLOG_TOTAL_FREED, mb);
    DWORD started = 0;
    // The call may succeed without starting anything, so both its result and the started flag have
    // to be set.
    if (!MGR_S_InitiateCleanUpProcessIfAllowed(&started) || !started) {
      CLOG_Add(DM_CLEANUP_CLOG_NO_RESTART);
      EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_FinishCleanupOnChain: Cleanup could not restart after reset. Will start only on "
                      "next schduled time\n");
    } else {
      MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.store(1, std::memory_order_relaxed);
    }
  }
  return 1;
}

// Runs on the cleanup thread as the first message after Init. It rebuilds the record from the
// state file, takes the chain's locks again, picks a state to continue from and hands over to
// Proceed. Messages posted meanwhile wait until it returns.
int DM_CLEANUP_RecoverCleanupState(void) {
  RegisterMessages();
  M_SemaphoreTake(Lock());
  ZeroRecord();
  M_SemaphoreGive(Lock());
  // 1.
  if (!CHAIN_MGR_S_CheckSanityStatusAfterReset()) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: There's a sanity problem in the system. we will not try "
                    "to recover cleanup at this stage. Cleanup thread will wait for reset...\n");
    // The wait ends only when the module stops. DM_CLEANUP_flCleanupInitIsFinished stays 0 all the
    // while, so IsOperationAllowed refuses every operation.
    while (Nap(kSanityWaitMs)) {
    }
    return 0;
  }
  // 2.
  char process[64] = "", line[512] = "";
  bool hasLine = false;
  TakeConf();
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  DWORD len = sizeof process;
  const bool hasProcess = h != -1 && CONF_S_ReadString(h, DM_CLEANUP_STATE_TITLE, DM_CLEANUP_PROCESS_SUBJECT, process,
                                                       &len) == 1;
  if (hasProcess) {
    // The length is passed by address and was used by the read before, so it is set again to the
    // size of this buffer.
    len = sizeof line;
    hasLine = CONF_S_ReadString(h, DM_CLEANUP_STATE_TITLE, DM_CLEANUP_STATE_SUBJECT, line, &len) == 1;
  }
  if (h != -1) CONF_S_CloseFile(h);
  GiveConf();
  if (!hasProcess) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_RecoverCleanupState: No Cleanup indication was found in the state file\n");
    DM_CLEANUP_flCleanupInitIsFinished = 1;
    return 1;
  }
  // 3.-4.
  DM_CLEANUP_GENERAL_INFO_def r;
  memset(&r, 0, sizeof r);
  bool noChain = false;
  if (hasLine) {
    DM_CLEANUP_STATE_LINE_def l{};
    const int n = DM_CLEANUP_ParseStateLine(line, sizeof line, &l);
    if (n == 7) {
      EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_RecoverCleanupState: Maybe detected an older version of RURerado, adding "
                      "ResetActivateOnOpenHandle flag with value FALSE\n");
      l.flResetActivateOnOpenHandle = 0;
    } else if (n != 8) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: Corrupted conf file string \n");
      return GiveUp(0);
    }
    r.dwVolumeSignature = l.dwVolumeSignature;
    r.dwActionItemID = l.dwActionItemID;
    r.dwConsolidationJobID = l.dwConsolidationJobID;
    r.dwBaseJob = l.dwBaseJob;
    r.dwNewIDAfterCleanup = l.dwNewIDAfterCleanup;
    r.eCleanupState = l.eCleanupState;
    r.flResetActivateOnOpenHandle = l.flResetActivateOnOpenHandle;
    MGR_qwSizeOfRepositoryCleanedUpInKBytes.store(l.qwKBFreed, std::memory_order_relaxed);
    // InitiateCleanupOnChain sets INITIATED without writing a line, so a line naming that state or
    // a lower one is taken as corrupt. A negative number was turned into a large unsigned one and
    // fails the upper limit.
    if (r.eCleanupState <= DM_CLEANUP_STATE_INITIATED || r.eCleanupState > DM_CLEANUP_STATE_LAST) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: Corrupted conf file string \n");
      return GiveUp(0);
    }
    JOB_BROWSE_INFO_def base;
    memset(&base, 0, sizeof base);
    base.dwType = base.dwSubType = 1;
    if (JOB_S_GetJOBBrowseInfoFromFileByID(r.dwBaseJob, JOB_BROWSE_INFO_FROM_HISTORY, &base, 1, 1) != 1) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: can't read base job [%d]\n", static_cast<int>(r.dwBaseJob));
      return GiveUp(0);
    }
    // With a full snapshot as base the cleanup is treated as delete-only, which changes the state
    // chosen in step 8.
    if (base.dwType == JOB_TYPE_SNAPSHOT && base.dwSubType == JOB_SUB_TYPE_FULL) r.flDeleteOnlyCleanup = 1;
    if (r.eCleanupState == DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS)
      r.eCleanupState = DM_CLEANUP_STATE_CONSOLIDATION_FAILED;
  } else {
    // The process was marked as running but no chain was recorded. Acting as if stage 4 had
    // finished sends it through FinishCleanupOnChain with ids of 0, and that restarts the cleanup
    // process.
    r.eCleanupState = DM_CLEANUP_STATE_STAGE_4_FINISHED;
    noChain = true;
  }
  // 5.
  r.flRecoveredAfterReset = 1;
  // The state itself is not copied yet. The record still reads as free until step 11, and
  // operations are held off by the unfinished initialisation instead.
  M_SemaphoreTake(Lock());
  G().dwActionItemID = r.dwActionItemID;
  G().dwVolumeSignature = r.dwVolumeSignature;
  G().dwConsolidationJobID = r.dwConsolidationJobID;
  G().dwBaseJob = r.dwBaseJob;
  G().dwNewIDAfterCleanup = r.dwNewIDAfterCleanup;
  G().flResetActivateOnOpenHandle = r.flResetActivateOnOpenHandle;
  G().flDeleteOnlyCleanup = r.flDeleteOnlyCleanup;
  G().flRecoveredAfterReset = 1;
  M_SemaphoreGive(Lock());
  if (!CHAIN_MGR_S_AssurePoliciesAreLoaded("Cleanup")) return GiveUp(0);
  // 6.
  for (;;) {
    DWORD approval = 0;
    if (!MGR_S_LockChainForOperation(r.dwActionItemID, r.dwVolumeSignature, MGR_CHAIN_OPERATION_CLEANUP, &approval,
                                     nullptr))
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: can't lock the chain for the cleanup\n");
    else if (approval == MGR_CHAIN_LOCK_GRANTED)
      break;
    else
      EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_RecoverCleanupState: the chain is held, waiting to lock it for the cleanup\n");
    // Tries again each second with no limit on the number of tries; only a stop ends the wait.
    if (!Nap(1000)) return GiveUp(0);
  }
  // 7.
  const DWORD s = r.eCleanupState;
  // These are the states whose stages or rollbacks work on the job lists, which were lost with the
  // old process. Two ranges are needed because the rename states are numbered apart from stages 1
  // to 4. For consolidation states and a finished stage 4 the lists stay empty.
  if ((s >= DM_CLEANUP_STATE_STAGE_1_IN_PROGRESS && s <= DM_CLEANUP_STATE_STAGE_4_IN_PROGRESS) ||
      (s >= DM_CLEANUP_STATE_STAGE_2_5_RENAME_IN_PROGRESS && s <= DM_CLEANUP_STATE_ROLLBACK_STAGE_2_5_RENAME)) {
    int result = 0;
    if (!JOB_S_PopulateChainLists(r.dwBaseJob, &G().sChainJobsList, &G().sAdditionalJobsList, &result)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: can't populate the chain lists of job [%d]\n",
                      static_cast<int>(r.dwBaseJob));
      return GiveUp(1);
    }
    if (!r.flDeleteOnlyCleanup) DM_CLEANUP_CrossDeadJobListWithHistory();
  }
  // 8.
  DWORD retry = 0, lockDataStage = 0;
  DWORD to = DM_CLEANUP_StateAfterRestart(s, &retry, &lockDataStage);
  // Whatever state the line named, a delete-only cleanup goes straight to stage 4. One stopped in
  // STAGE_1_IN_PROGRESS continues from STAGE_3_FINISHED and is not rolled back.
  if (r.flDeleteOnlyCleanup) to = DM_CLEANUP_STATE_STAGE_3_FINISHED;
  // 9.
  char chain[CHAIN_MGR_DESCRIPTION_SIZE] = "No Current Chain";
  if (!noChain) Describe(r.dwActionItemID, r.dwVolumeSignature, chain);
  CLOG_Add(DM_CLEANUP_CLOG_RESUMED, chain);
  // 10.
  if (lockDataStage) {
    bool locked = false;
    for (DWORD attempt = 1; attempt <= kDataStageLockAttempts && !locked; ++attempt) {
      // The first try comes at once; a stop during a gap ends the loop and leads to GiveUp(1),
      // which releases the cleanup lock taken in step 6.
      if (attempt > 1 && !Nap(kDataStageLockGapMs)) break;
      DWORD approval = 0;
      // Any approval other than refused is enough here, while the cleanup lock in step 6 has to be
      // granted.
      locked = MGR_S_LockChainForOperation(r.dwActionItemID, r.dwVolumeSignature,
                                           MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE, &approval, nullptr) &&
               approval != MGR_CHAIN_LOCK_REFUSED;
      if (!locked)
        EVENT_LOG_TRACE(8, DM, "DM_CLEANUP_RecoverCleanupState: Couldn't lock chain for cleanup rollback, action item "
                        "[%d], volume 0x%x, retry number %d, will try again\n", static_cast<int>(r.dwActionItemID),
                        static_cast<unsigned>(r.dwVolumeSignature), static_cast<int>(attempt));
    }
    if (!locked) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: MGR_S_LockChainForOperation failed locking chain action "
                      "item [%d], volume 0x%x, can't proceed \n", static_cast<int>(r.dwActionItemID),
                      static_cast<unsigned>(r.dwVolumeSignature));
      return GiveUp(1);
    }
  }
  // 11.
  M_SemaphoreTake(Lock());
  // State and retry flag are set under one hold of the lock, and the line is rewritten, so another
  // restart begins from the state chosen here.
  SetState(to);
  G().flRollbackAndRetry = retry;
  if (!DM_CLEANUP_WriteCleanupStateToFile(1))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_RecoverCleanupState: DM_CLEANUP_WriteCleanupStateToFile failed\n");
  M_SemaphoreGive(Lock());
  DM_CLEANUP_S_Proceed();
  // Set last, so operations are judged only once the recovered chain and its state are in the
  // record.
  DM_CLEANUP_flCleanupInitIsFinished = 1;
  return 1;
}

// Does not return until the module stops. The first flag makes IsOperationAllowed refuse
// everything while a cleanup is recorded, so nothing new starts while the reset is pending.
void DM_CLEANUP_ResetBriskoServer(void) {
  DM_CLEANUP_flCleanupIsResettingBriskoServer = 1;
  MGR_flResetAppliance = 1;
  while (Nap(1000)) {
  }
}

int DM_CLEANUP_S_ScheduleRepairJob(void) {
  M_SemaphoreTake(Lock());
  const DWORD policy = G().dwActionItemID, volume = G().dwVolumeSignature, base = G().dwBaseJob;
  M_SemaphoreGive(Lock());
  // Both ids are 0 in a zeroed record, which is taken as no cleanup running and is not an error.
  if (!policy && !volume) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_ScheduleRepairJob: A repair job was not scheduled. Cleanup is not running "
                    "currently\n");
    return 1;
  }
  return JOB_S_ScheduleRepairJob(volume, static_cast<INT>(policy), base, 0);
}

// ---- queries

int DM_CLEANUP_S_IsOperationAllowed(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation,
                                    char* pszDescription) {
  if (pszDescription) pszDescription[0] = 0;
  if (!DM_CLEANUP_flCleanupInitIsFinished.load()) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_S_IsOperationAllowed: Cleanup module is not done initializing, returning FALSE\n");
    return 0;
  }
  M_SemaphoreTake(Lock());
  const DWORD s = G().eCleanupState, policy = G().dwActionItemID, volume = G().dwVolumeSignature;
  bool allowed;
  // Starting a cleanup is refused during a repository removal even when no cleanup is running; the
  // other operations do not look at that flag.
  if (dwOperation == DM_CLEANUP_OPERATION_START_CLEANUP && REP_MGR_flIsRemoveRepositoryHappening) {
    allowed = false;
  } else if (s == DM_CLEANUP_STATE_NONE) {
    allowed = true;
  } else if (DM_CLEANUP_flCleanupIsResettingBriskoServer.load()) {
    allowed = false;
  } else {
    switch (dwOperation) {
      case DM_CLEANUP_OPERATION_SNAPSHOT:
      case DM_CLEANUP_OPERATION_RESTORE:
        // Snapshots and restores are blocked for the chain being cleaned, from stage 1 on. During
        // its consolidation they are still allowed, and other chains are not affected.
        allowed = !(policy == dwPolicyID && volume == dwVolumeSignature && s >= DM_CLEANUP_STATE_STAGE_1_IN_PROGRESS);
        break;
      case DM_CLEANUP_OPERATION_CATALOG:
        // Stricter than for snapshots: the policy being cleaned is blocked on every volume and in
        // every state, and from stage 2 on all policies are. With policy 5 in consolidation, a
        // catalog of policy 6 may run until stage 2 begins.
        allowed = !(policy == dwPolicyID || s >= DM_CLEANUP_STATE_STAGE_2_IN_PROGRESS);
        break;
      case DM_CLEANUP_OPERATION_START_CLEANUP:
      case DM_CLEANUP_OPERATION_IDLE_TASK:
        allowed = false;
        break;
      default:
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_S_IsOperationAllowed: Unknown peration type [%d]\n",
                        static_cast<int>(dwOperation));
        allowed = false;
        break;
    }
  }
  M_SemaphoreGive(Lock());
  // Names the chain whose cleanup is in the way, not the one asked about. The text stays empty
  // when no cleanup is the cause, and it is looked up after the lock is given back.
  if (!allowed && pszDescription && s != DM_CLEANUP_STATE_NONE) Describe(policy, volume, pszDescription);
  return allowed ? 1 : 0;
}

int DM_CLEANUP_S_IsCleanupHappening(void) {
  M_SemaphoreTake(Lock());
  const int r = G().eCleanupState != DM_CLEANUP_STATE_NONE;
  M_SemaphoreGive(Lock());
  return r;
}

// For callers that must not wait for the cleanup lock. It reads the copy kept by SetState and
// ZeroRecord, so the answer can be out of date by the time it is used.
int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void) {
  return g_dwStateSeen.load() != DM_CLEANUP_STATE_NONE;
}

int DM_CLEANUP_S_HasCleanupFinishedInitialization(void) { return DM_CLEANUP_flCleanupInitIsFinished.load() ? 1 : 0; }

// ---- test hooks

void DM_CLEANUP_S_SetCleanupHappening(int flHappening) {
  M_SemaphoreTake(Lock());
  if (!flHappening)
    ZeroRecord();
  else if (G().eCleanupState == DM_CLEANUP_STATE_NONE)
    SetState(DM_CLEANUP_STATE_INITIATED);
  M_SemaphoreGive(Lock());
}

void DM_CLEANUP_S_SetCleanupChain(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwState) {
  M_SemaphoreTake(Lock());
  G().dwActionItemID = dwPolicyID;
  G().dwVolumeSignature = dwVolumeSignature;
  SetState(dwState);
  M_SemaphoreGive(Lock());
}

void DM_CLEANUP_S_SetPostResult(int iResult) { g_iPostResult = iResult; }

// Takes the next message without waiting and returns 0 when there is none. While the cleanup
// thread runs it reads the same queue, so either of the two may get a given message.
int DM_CLEANUP_S_TakePostedMessage(DWORD* pdwType, void** ppvData) {
  auto* m = DM_CLEANUP_MsgQ ? static_cast<DM_CLEANUP_MESSAGE_def*>(MSGQ_S_GetMessage(DM_CLEANUP_MsgQ, 0)) : nullptr;
  if (!m) return 0;
  if (pdwType) *pdwType = m->dwType;
  if (ppvData) *ppvData = m->pvData;
  MSGQ_S_FreeMessage(DM_CLEANUP_MsgQ, m);
  return 1;
}
