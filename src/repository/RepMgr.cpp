/*
 * Runs long repository operations one after another on a worker thread fed by a message queue. A
 * post copies the caller's message into a queue chunk; the thread dispatches it by action, hands
 * the result to the message's completion function and frees the chunk. A blocking post is built on
 * the same path, with a token that leads the result back to its waiter. Handlers show a state on
 * the disk or location while they work and clear it afterwards, except a started disk restore,
 * whose state lasts until a later message ends it. Start must come before any post, and stop
 * drains what is left.
 */
#include "repository/RepMgr.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "agents/DAS.h"
#include "catalog/CLCache.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmDiskRestore.h"
#include "foundation/QuelmThread.h"
#include "jobs/JobFlags.h"
#include "manager/MGR.h"
#include "repository/RepClaim.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/RepLibSpread.h"
#include "repository/RepLibUtils.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "security/Security.h"
#include "foundation/EventLog.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

// Created by the first start and kept over a stop, so a later start finds it again.
MSGQ_def* REP_MGR_MsgQ = nullptr;
// Set by Remove for the length of a removal and reset at start-up.
Relaxed<DWORD> REP_MGR_flIsRemoveRepositoryHappening = 0;
// While this is set, the restart event in REP_DISPATCHER_RepEventHanling does not ask for a reset.
Relaxed<DWORD> REP_MGR_flRunningClaim = 0;


namespace {

// REP_MGR_S_PostMessage refuses this value, so a posted message cannot end the thread;
// REP_MGR_S_Stop puts it in the queue directly.
const DWORD kStop = 0x5709AA77u;  // the thread's end request, never an action
HANDLE g_hThread = nullptr;              // start and stop only
std::atomic<bool> g_flRunning{false};   // posts are taken while set

// Waiters of REP_MGR_S_PostAndWait, by the user data their completion gets.
std::mutex g_waitLock;
// Shared by all waiters, so a wake-up says only that some result arrived and each waiter looks for
// its own token.
std::condition_variable g_waitDone;
// Allocated and never freed, so the map is still there if a completion arrives while static
// objects are being destroyed at exit.
std::map<DWORD, int>& g_results = *new std::map<DWORD, int>;  // token -> result, once done
// Guarded by g_waitLock, like the map.
DWORD g_nextToken = 1;

// ------------------------------------------------------------ states

void SetManagerState(DWORD state) {
  REP_MGR_eCurrentLongOperationState = state;
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
}

// A disk's long-operation state: own disks and mounted snapshots in their
// disk-cache slot (numbers below 512 there), agents' disks in their record.
void SetDiskState(DWORD number, DWORD signature, DWORD state) {
  // An agent's disk is found by its signature, not its number. The call takes a pointer because it
  // both gets and sets, so it is given a local copy of the state.
  if (number >= REP_MGR_AGENT_FIRST_DISK && number < REP_MGR_MOUNT_FIRST_DISK) {
    DWORD s = state;
    DAS_S_GetSetLongOperationState(signature, &s);
  } else if (number < REP_MGR_STATE_SLOTS) {
    DC_S_SetLongOperationState(number, state);
  }
  // The manager-wide state is set whichever branch ran, so it shows the latest change on any disk.
  SetManagerState(state);
}

// Unlike SetDiskState this leaves REP_MGR_eCurrentLongOperationState alone and only signals that
// repository status changed.
void SetLocationState(DWORD id, DWORD state) {
  REPLIB_MGR_S_SetLocationLongOperationState(id, state);
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
}

// The disk whose physical signature is the subject: 1 with its number.
bool FindDisk(DWORD signature, DWORD* number) {
  // On a miss the result is false and *number stays as the caller set it.
  VMDB_PHYSICAL_DISK* pd = VMDB_S_GetPhysicalDiskByPhysicalSignature(signature);
  if (!pd) return false;
  *number = pd->uiPhysicalDiskNumber;
  return true;
}

// Used for the log line in LocalDisk only, so it names just the actions that come through there.
const char* ActionName(DWORD action) {
  switch (action) {
    case REP_MGR_ADD_NEW_FAT32: return "REP_MGR_ADD_NEW_FAT32";
    case REP_MGR_MOVE: return "REP_MGR_MOVE";
    case REP_MGR_ADD_NEW_NTFS: return "REP_MGR_ADD_NEW_NTFS";
    case REP_MGR_ADD_REPOSITORY: return "REP_MGR_ADD_REPOSITORY";
    default: return "REP_MGR_Dispatch";
  }
}

// The local disk an action on a disk needs: 0 with its number, else 5.
int LocalDisk(const REP_MGR_MESSAGE_def* m, DWORD* number) {
  // An unknown signature and a disk that is not local give different errors, and 0 is the only
  // result after which the caller may use *number as a local disk.
  if (!FindDisk(m->dwSubject, number)) return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  if (*number >= REP_MGR_LOCAL_DISKS) {
    EVENT_LOG_TRACE(14, REP,
                    "REP_MGR_Dispatch (%s): Could not create repository on disk id %d (Invalid disk Id or DAS Disk).\n",
                    ActionName(m->dwAction), static_cast<int>(*number));
    return REP_MGR_RESULT_NOT_LOCAL_DISK;
  }
  return 0;
}

// ------------------------------------------------------------ actions

// Actions 1, 3 and 10: an operation on a local disk under state s.
template <typename Op>
int OnLocalDisk(const REP_MGR_MESSAGE_def* m, DWORD state, Op op) {
  // The state is shown only after the disk has passed the check, and it is cleared whatever op
  // returns, so a failed operation does not leave the disk looking busy.
  DWORD number = 0;
  if (int r = LocalDisk(m, &number)) return r;
  SetDiskState(number, m->dwSubject, state);
  const int r = op(number);
  SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
  return r;
}

int Performance(const REP_MGR_MESSAGE_def* m, int flWrite) {
  DWORD number = 0;
  if (!FindDisk(m->dwSubject, &number)) return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  // Mounted snapshots (from 40000) take the disk cache's slots from 256 on.
  DWORD slot = number >= REP_MGR_MOUNT_FIRST_DISK ? number - 39744 : number;
  // A write test is limited to local disks, while a read test also takes mounted snapshots: disk
  // 40000 gives slot 40000 - 39744 = 256. The slot serves this range check only; the test itself
  // gets the disk number.
  if (flWrite ? number >= REP_MGR_LOCAL_DISKS : slot >= REP_MGR_STATE_SLOTS)
    return REP_MGR_RESULT_PERFORMANCE_FAILED;
  SetDiskState(number, m->dwSubject, REP_MGR_STATE_PERFORMANCE);
  const int ok = DC_S_TestDiskPerformance(number, flWrite);
  SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
  return ok == 1 ? 0 : REP_MGR_RESULT_PERFORMANCE_FAILED;
}

// Actions 2 and 8.
int Remove(const REP_MGR_MESSAGE_def* m, DWORD flMoveJobs) {
  // A removal must not start while an erase chain or a cleanup runs. This is tested before any
  // state or flag is set, so the refusal has nothing to undo.
  if (JOB_flInInternalEraseChain || JOB_flInManualEraseChain || DM_CLEANUP_S_IsCleanupHappening()) {
    EVENT_LOG_TRACE(14, REP,
                    "REP_MGR_Dispatch (REP_MGR_SAFE_DELETE): Can not start remove chain operaration during cleanup\n");
    return REP_MGR_RESULT_CLEANUP_RUNNING;
  }
  int r;
  DWORD number = 0;
  // The subject is tried as a disk signature first and as the id of a directory location second,
  // so a value that matches a disk is handled as a disk.
  if (FindDisk(m->dwSubject, &number)) {
    REP_MGR_flIsRemoveRepositoryHappening = 1;
    SetDiskState(number, m->dwSubject, REP_MGR_STATE_REMOVING);
    // The sanity lock spans the whole removal, so a sanity check does not meet a half-removed
    // location.
    REPLIB_LISTMGR_S_LockSanity();
    r = REPLIB_MGR_S_RemoveDiskFromRepository(number, flMoveJobs, 1);
    REPLIB_LISTMGR_S_UnLockSanity();
    SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
  } else if (REPLIB_LISTMGR_S_IsRepositoryDirectory(m->dwSubject)) {
    SetLocationState(m->dwSubject, REP_MGR_STATE_REMOVING);
    REP_MGR_flIsRemoveRepositoryHappening = 1;
    REPLIB_LISTMGR_S_LockSanity();
    r = REPLIB_MGR_S_RemoveDiskFromRepository(m->dwSubject, flMoveJobs, 1);
    REPLIB_LISTMGR_S_UnLockSanity();
    // The location is gone after a successful removal: nothing to clear then.
    REPLIB_MGR_S_SetLocationLongOperationState(m->dwSubject, REP_MGR_STATE_NONE);
  } else {
    return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  }
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
  // Reached from both branches that set the flag; the unknown-location branch returns earlier
  // without having set it.
  REP_MGR_flIsRemoveRepositoryHappening = 0;
  return r;
}

// Action 6.
int Check(const REP_MGR_MESSAGE_def* m) {
  DWORD number = 0;
  int r;
  // The same subject rule as in Remove: a disk signature first, then a directory location's id.
  if (FindDisk(m->dwSubject, &number)) {
    REPLIB_LISTMGR_S_LockSanity();
    SetDiskState(number, m->dwSubject, REP_MGR_STATE_CHECKING);
    r = REPLIB_MGR_S_Chkdsk(number);
    REPLIB_LISTMGR_S_UnLockSanity();
    SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
  } else if (REPLIB_LISTMGR_S_IsRepositoryDirectory(m->dwSubject)) {
    SetLocationState(m->dwSubject, REP_MGR_STATE_CHECKING);
    REPLIB_LISTMGR_S_LockSanity();
    r = REPLIB_MGR_S_Chkdsk(m->dwSubject);
    REPLIB_LISTMGR_S_UnLockSanity();
    // The location still exists after a check, so its state is cleared with the status signal in
    // every case.
    SetLocationState(m->dwSubject, REP_MGR_STATE_NONE);
  } else {
    return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  }
  return r;
}

// Action 15.
int Add(const REP_MGR_MESSAGE_def* m) {
  const auto& l = m->sLocation;
  // Stays at 0xFFFFFFFF for a location that is not a disk, and is passed on like that.
  DWORD number = static_cast<DWORD>(-1);
  const bool disk = l.dwLocationType == REPOSITORY_LOCATION_TYPE_DISK;
  if (disk) {
    // Leaves before the in-progress flag and the lock are taken, so a bad disk needs no clean-up.
    if (int r = LocalDisk(m, &number)) return r;
    SetDiskState(number, m->dwSubject, REP_MGR_STATE_TAKING);
  }
  // Stays set until the list has been saved and the reset decision is made, not just during the
  // add itself.
  REPLIB_LISTMGR_flAddingNewRepositoryInProgress = 1;
  REPLIB_LISTMGR_S_LockSanity();
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
  const int r = REPLIB_MGR_S_AddToRepository(l.dwLocationType, number, l.dwNetworkDisplay, 1, l.szPath, l.szUNCPath,
                                             l.qwSizeLimit, m->szNotes, 0, l.dwDetectFSCorruption, l.flDedupe,
                                             m->flLifetime, m->abLifetimeParameters);
  // Released before the save event below, because RepLib_Utils_S_SaveDB takes the sanity hold
  // itself.
  REPLIB_LISTMGR_S_UnLockSanity();
  // A failure here is only traced and does not change the result of the add. This step and the
  // save run even when the add failed.
  if (!RepLib_Utils_S_SpreadBriskMount(0)) PrintToTrace("REP_MGR_Dispatch: RepLib_Utils_S_SpreadBriskMount FAILED\n");
  REP_DISPATCHER_RepEventHanling(REPLIB_MGR_EVENT_SAVE_LIST, 0);
  if (disk) SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
  // Both results lead to a reset when the server had no repository until now. With a repository
  // already present no reset is asked for.
  if ((r == REPLIB_MGR_OK || r == REPLIB_MGR_ERR_NO_SHARE) &&
      REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) {
    PrintToTrace(
        "REP_MGR_Dispatch (REP_MGR_ADD_REPOSITORY):Create first repository, We need to reset the box, sorry\n");
    MGR_flResetAppliance = 1;
  }
  REPLIB_LISTMGR_flAddingNewRepositoryInProgress = 0;
  return r;
}

// Action 16.
int Edit(const REP_MGR_MESSAGE_def* m) {
  const auto& l = m->sLocation;
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
  // For a disk the subject is a signature and has to be turned into the location id first. For the
  // other types it already is the id.
  DWORD id = m->dwSubject;
  if (l.dwLocationType == REPOSITORY_LOCATION_TYPE_DISK && !REPLIB_LISTMGR_S_GetLocationIDByDiskSignature(m->dwSubject, &id))
    return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  REPLIB_LISTMGR_S_LockSanity();
  const int r = REPLIB_MGR_S_EditRepository(l.dwLocationType, id, l.dwNetworkDisplay, 1, l.szPath, l.szUNCPath,
                                            l.qwSizeLimit, m->szNotes, l.dwDetectFSCorruption, l.flDedupe,
                                            m->flLifetime, m->abLifetimeParameters);
  // As in Add, the lock is given back before the save event, whose handler takes it again.
  REPLIB_LISTMGR_S_UnLockSanity();
  REP_DISPATCHER_RepEventHanling(REPLIB_MGR_EVENT_SAVE_LIST, 0);
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_REPOSITORY, 1);
  return r;
}

// The target of a whole-disk restore: a known disk below 40000.
bool RestoreTarget(DWORD signature, DWORD* number) {
  // Agents' disks pass this test too; only mounted snapshots and unknown signatures are refused.
  return FindDisk(signature, number) && *number < REP_MGR_MOUNT_FIRST_DISK;
}

// Action 11.
int DiskRestore(REP_MGR_MESSAGE_def* m) {
  DWORD number = 0;
  int r;
  if (!RestoreTarget(m->dwSubject, &number)) {
    r = REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  } else {
    SetDiskState(number, m->dwSubject, REP_MGR_STATE_RESTORING_DISK);
    DWORD error = 0;
    // The text arrived as raw bytes of the message, so its last byte is forced to zero before it
    // is used as a string.
    m->szRestoreText[REP_MGR_RESTORE_TEXT_SIZE - 1] = 0;
    if (MGR_S_DiskRestore(m->szRestoreText, m->psSecurityContext, &error, number, m->adwRestoreWords[1],
                          m->adwRestoreWords[2], m->adwRestoreWords[3]) == 1) {
      r = 0;  // the agents' answer ends it with action 12 or 13
    } else {
      r = static_cast<int>(error);
      // Only a restore that failed to start clears its state here. After a successful start no
      // later message may come to do it.
      SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
    }
  }
  // The message owns the security context, so it is freed on every path, an unknown target
  // included. The pointer is then nulled so the message no longer refers to freed memory.
  if (m->psSecurityContext && !SECURITY_S_FreeSID(m->psSecurityContext))
    EVENT_LOG_TRACE(18, REP, "REP_MGR_Dispatch: SECURITY_S_FreeSID failed .\n");
  m->psSecurityContext = nullptr;
  return r;
}

// Action 12.
int DiskRestoreContinue(REP_MGR_MESSAGE_def* m) {
  auto* c = static_cast<MGR_UNMOUNT_DISK_VOLUMES*>(m->pvRestoreContext);
  DWORD number = 0;
  DWORD error = 0, out = 0;
  if (!c) return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  // The signature comes from the context, as this message is posted with subject 0.
  if (!RestoreTarget(c->dwPhysicalDiskSignature, &number)) {
    MGR_S_DiskRestoreContinue(c, &error, &out, 0);  // the target is gone: the restore ends
    return REPLIB_MGR_ERR_UNKNOWN_LOCATION;
  }
  // Both values are read before the context is handed over, so nothing below has to touch it after
  // the call.
  const DWORD signature = c->dwPhysicalDiskSignature;
  const DWORD unmount = c->dwUnmountStatus;
  int r;
  // Only unmount status 1 lets the restore go on. Any other status ends it with a last argument of
  // 0, and 4 is reported as a refusal while the rest count as a failed unmount.
  if (unmount == 1) {
    r = MGR_S_DiskRestoreContinue(c, &error, &out, 1) == 1 ? 0 : static_cast<int>(error);
  } else {
    MGR_S_DiskRestoreContinue(c, &error, &out, 0);
    r = unmount == 4 ? REP_MGR_RESTORE_UNMOUNT_REFUSED : REP_MGR_RESTORE_UNMOUNT_FAILED;
  }
  SetDiskState(number, signature, REP_MGR_STATE_NONE);
  return r;
}

// Action 13.
int DiskRestoreCheckFailed(const REP_MGR_MESSAGE_def* m) {
  DWORD number = 0;
  // Clears the state that DiskRestore left set. If the disk has gone meanwhile there is nothing to
  // clear, and the posted error is still returned.
  if (RestoreTarget(m->dwSubject, &number)) SetDiskState(number, m->dwSubject, REP_MGR_STATE_NONE);
  return static_cast<int>(m->adwRestoreWords[0]);
}

// ------------------------------------------------------------ the thread

void REP_MGRCyclicTasks(void*) {
  for (;;) {
    auto* m = static_cast<REP_MGR_MESSAGE_def*>(MSGQ_S_GetMessage(REP_MGR_MsgQ, 1));
    if (!m) continue;
    // The end request leaves at once. Messages queued behind it are not run; REP_MGR_S_Stop frees
    // them after the thread has ended.
    if (m->dwAction == kStop) {
      MSGQ_S_FreeMessage(REP_MGR_MsgQ, m);
      return;
    }
    const int r = REP_MGR_Dispatch(m);
    // Called before the chunk is freed, because the function pointer and its user data are read
    // from it. It runs on this thread, so a slow completion delays the next message.
    if (m->pfnCompletion) m->pfnCompletion(r, m->dwUserData);
    MSGQ_S_FreeMessage(REP_MGR_MsgQ, m);
  }
}

void WaitCompletion(int result, DWORD token) {
  // The result is stored under the lock before the wake-up, so a waiter that wakes finds it in the
  // map.
  std::lock_guard<std::mutex> g(g_waitLock);
  g_results[token] = result;
  g_waitDone.notify_all();
}

void RepMgrCallbackCompletion(int result, DWORD) { RepMgrCallback(static_cast<DWORD>(result)); }

int PostRestore(DWORD action, DWORD subject, void* context, DWORD error) {
  // A local message is enough, because posting copies it. The error travels in word 0, where
  // DiskRestoreCheckFailed reads it.
  REP_MGR_MESSAGE_def m;
  REP_MGR_S_InitMessage(&m, action, subject);
  m.pvRestoreContext = context;
  m.adwRestoreWords[0] = error;
  m.pfnCompletion = RepMgrCallbackCompletion;
  return REP_MGR_S_PostMessage(&m);
}

}  // namespace

// ------------------------------------------------------------ start and stop

int REP_MGR_S_VarsInit(void) {
  REP_MGR_eCurrentLongOperationState = 0;
  // Routes the repository library's events to the handler in this file, so it has to happen before
  // any operation runs.
  REPLIB_MGR_S_SetEventNotificationFunc(REP_DISPATCHER_RepEventHanling);
  return 1;
}

int REP_MGR_S_Init(void) {
  // A second start without a stop in between changes nothing and succeeds.
  if (g_hThread) return 1;
  REP_MGR_S_VarsInit();
  // Queues are never destroyed: a second start takes its queue again.
  if (!REP_MGR_MsgQ &&
      !(REP_MGR_MsgQ = MSGQ_S_Create(REP_MGR_QUEUE_NAME, REP_MGR_MESSAGE_SIZE, 10, 10, 500, MSGQ_FIFO, 0, 490))) {
    EVENT_LOG_TRACE(18, REP, "REP_S_Init: Could not create REP_MGR_MsgQ.\n");
    return 0;
  }
  g_hThread = QUELM_WIN_CreateThread(REP_MGR_THREAD_NAME, REP_MGRCyclicTasks, 128 * 1024, nullptr,
                                     THREAD_PRIORITY_NORMAL);
  if (!g_hThread) {
    EVENT_LOG_TRACE(18, REP, "REP_MGR_S_Init: Could not create the REP MGR Task .\n");
    return 0;
  }
  // Set only once the thread exists, so no post is accepted without a reader. From here on a
  // failing step can use REP_MGR_S_Stop to undo the start.
  g_flRunning.store(true, std::memory_order_release);
  if (!REP_MGR_StartNotifyThread()) {
    EVENT_LOG_TRACE(18, REP, "REP_MGR_S_Init: Could not create the Notify Storage Change Task .\n");
    REP_MGR_S_Stop();
    return 0;
  }
  if (!REP_CLAIM_S_Init()) {
    REP_MGR_S_Stop();
    return 0;
  }
  REP_MGR_flIsRemoveRepositoryHappening = 0;
  return 1;
}

// Gives code outside this file the same state update that the actions use.
void REP_MGR_S_ShowDiskState(DWORD dwDiskNumber, DWORD dwSignature, DWORD dwState) {
  SetDiskState(dwDiskNumber, dwSignature, dwState);
}

int REP_MGR_S_Stop(void) {
  REP_MGR_StopNotifyThread();
  // Cleared before the end request is queued, so new posts are refused from here on.
  g_flRunning.store(false, std::memory_order_release);
  if (g_hThread) {
    // Waits for a free chunk instead of failing, as the thread could not be ended without this
    // message. The queue is first in, first out, so work already queued is done before the end
    // request is reached.
    auto* m = static_cast<REP_MGR_MESSAGE_def*>(MSGQ_S_WaitForChunk(REP_MGR_MsgQ));
    memset(m, 0, sizeof *m);
    m->dwAction = kStop;
    MSGQ_S_PostWaitingForRoom(REP_MGR_MsgQ, m);
    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    g_hThread = nullptr;
    // A post that had passed the running test just before it was cleared can land behind the end
    // request. Such messages are freed without being run or completed, and their security context
    // is freed with them.
    while (auto* left = static_cast<REP_MGR_MESSAGE_def*>(MSGQ_S_GetMessage(REP_MGR_MsgQ, 0))) {
      if (left->psSecurityContext) SECURITY_S_FreeSID(left->psSecurityContext);
      MSGQ_S_FreeMessage(REP_MGR_MsgQ, left);
    }
  }
  REP_MGR_eCurrentLongOperationState = 0;
  return 1;
}

// ------------------------------------------------------------ posting

void REP_MGR_S_InitMessage(REP_MGR_MESSAGE_def* psMessage, DWORD dwAction, DWORD dwSubject) {
  // Zeroing leaves the completion function and the pointers null, so a caller fills in only what
  // its action needs.
  memset(psMessage, 0, sizeof *psMessage);
  psMessage->dwAction = dwAction;
  psMessage->dwSubject = dwSubject;
}

int REP_MGR_S_PostMessage(const REP_MGR_MESSAGE_def* psMessage) {
  // Refuses posts before the start and after the stop, and the end request at any time.
  if (!g_flRunning.load(std::memory_order_acquire) || !psMessage || psMessage->dwAction == kStop) return 0;
  auto* m = static_cast<REP_MGR_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(REP_MGR_MsgQ));
  if (!m) {
    EVENT_LOG_TRACE(14, REP, "REP_MGR_S_PostMessage: Sorry, can't allocate a message for action %u\n",
                    static_cast<unsigned>(psMessage->dwAction));
    return 0;
  }
  // The structure is copied, but what its pointers refer to is not. A security context must
  // therefore stay valid until the action has run, and a failed post does not free it.
  memcpy(m, psMessage, sizeof *m);
  const int r = MSGQ_S_PostMessage(REP_MGR_MsgQ, m, 0);
  if (!r) MSGQ_S_FreeMessage(REP_MGR_MsgQ, m);
  return r;
}

int REP_MGR_S_PostAndWait(const REP_MGR_MESSAGE_def* psMessage, DWORD dwTimeoutMs, int* piResult) {
  if (!psMessage) return 0;
  // Works on a copy, because the completion function and user data are replaced; whatever the
  // caller put there is ignored. Calling this on the worker thread would wait out the full
  // timeout, since that thread delivers the result.
  REP_MGR_MESSAGE_def m = *psMessage;
  m.pfnCompletion = WaitCompletion;
  {
    std::lock_guard<std::mutex> g(g_waitLock);
    // Each wait gets its own token. After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1,
    // so 0 is never given out.
    m.dwUserData = g_nextToken++;
    if (!g_nextToken) g_nextToken = 1;
  }
  if (!REP_MGR_S_PostMessage(&m)) return 0;
  std::unique_lock<std::mutex> g(g_waitLock);
  // The map is looked at before sleeping, so a result that arrived between the post and this wait
  // is not missed. A timeout gives up the wait only; the operation still runs.
  const bool done = g_waitDone.wait_for(g, std::chrono::milliseconds(dwTimeoutMs),
                                        [&] { return g_results.count(m.dwUserData) != 0; });
  if (!done) return 0;  // a late result stays until the token comes round again
  if (piResult) *piResult = g_results[m.dwUserData];
  g_results.erase(m.dwUserData);
  return 1;
}

int REP_MGR_S_SendDiskRestoreContinue(void* pvRestoreContext) {
  // The subject is 0 because the handler takes the disk's signature from the context.
  return PostRestore(REP_MGR_DISK_RESTORE_CONTINUE, 0, pvRestoreContext, 0);
}

int REP_MGR_S_SendDiskRestoreCheckFailed(DWORD dwDiskSignature, DWORD dwError) {
  return PostRestore(REP_MGR_DISK_RESTORE_CHECK_FAILED, dwDiskSignature, nullptr, dwError);
}

// ------------------------------------------------------------ dispatch

int REP_MGR_Dispatch(REP_MGR_MESSAGE_def* m) {
  // Chooses the handler by action and returns its result, 0 meaning success. DiskRestore alters
  // the message, which is why it is not taken as const.
  switch (m->dwAction) {
    case REP_MGR_NOP:
      return 0;
    case REP_MGR_ADD_NEW_FAT32:
      return OnLocalDisk(m, REP_MGR_STATE_TAKING, [](DWORD n) {
        return REPLIB_MGR_S_AddDiskToRepository(n, 0, "DISK added by REP_MGR_ADD_NEW_FAT32", 0, 0);
      });
    case REP_MGR_ADD_NEW_NTFS:
      return OnLocalDisk(m, REP_MGR_STATE_TAKING, [](DWORD n) {
        return REPLIB_MGR_S_AddDiskToRepository(n, 1, "DISK added by REP_MGR_ADD_NEW_NTFS", 1, 0);
      });
    case REP_MGR_MOVE:
      return OnLocalDisk(m, REP_MGR_STATE_MANAGING,
                         [](DWORD n) { return REPLIB_MGR_S_ChangeOwner(n, 0, nullptr, nullptr); });
    case REP_MGR_SAFE_DELETE:
      return Remove(m, 0);
    case REP_MGR_SAFE_DELETE_MOVE_JOBS:
      return Remove(m, 1);
    case REP_MGR_READ_PERFORMANCE:
      return Performance(m, 0);
    case REP_MGR_WRITE_PERFORMANCE:
      return Performance(m, 1);
    case REP_MGR_CHKDSK:
      return Check(m);
    case REP_MGR_VM_UPDATE:
      FS_S_Send_VM_S_Update(FS_ALL_AGENTS);
      return 0;
    case REP_MGR_RESET_FC: {
      const int r = REP_MGR_S_ResetFC();
      // The update is sent only after the caches were dropped; a refused reset changed nothing.
      if (r == 0) FS_S_Send_VM_S_Update(FS_ALL_AGENTS);
      return r;
    }
    case REP_MGR_DISK_RESTORE:
      return DiskRestore(m);
    case REP_MGR_DISK_RESTORE_CONTINUE:
      return DiskRestoreContinue(m);
    case REP_MGR_DISK_RESTORE_CHECK_FAILED:
      return DiskRestoreCheckFailed(m);
    case REP_MGR_ADD_REPOSITORY:
      return Add(m);
    case REP_MGR_EDIT_REPOSITORY:
      return Edit(m);
    // The storage-bin pair operations are not kept by this server: refused
    // as the primary rebuild is.
    case REP_MGR_REBUILD_PRIMARY_REPOSITORY:
    case REP_MGR_REBUILD_SECONDARY_REPOSITORY:
    case REP_MGR_PERFORM_RECOVERY:
    case REP_MGR_PERFORM_AVER_ON_PAIR:
      EVENT_LOG_TRACE(14, REP, "REP_MGR_Dispatch (REP_MGR_REBUILD_PRIMARY_REPOSITORY): Bad operation for short term\n");
      return REP_MGR_RESULT_REFUSED;
    default:
      return REP_MGR_RESULT_UNKNOWN_ACTION;
  }
}

int REP_DISPATCHER_RepEventHanling(DWORD dwEvent, LONG) {
  switch (dwEvent) {
    case REPLIB_MGR_EVENT_VM_UPDATE:
      FS_S_Send_VM_S_Update(FS_ALL_AGENTS);
      break;
    case REPLIB_MGR_EVENT_SUSPEND_VM:
      VM_S_SuspendUpdate();
      break;
    case REPLIB_MGR_EVENT_RESUME_VM:
      VM_S_ResumeUpdate();
      break;
    case REPLIB_MGR_EVENT_RESTART:
      // During a claim the request is dropped, not postponed.
      if (!REP_MGR_flRunningClaim) MGR_flResetAppliance = 1;
      break;
    case REPLIB_MGR_EVENT_SAVE_LIST:
      // The outcome of the save is not passed on: the handler returns 1 for every event, unknown
      // ones included.
      RepLib_Utils_S_SaveDB();
      break;
    default:
      break;
  }
  return 1;
}

int REP_MGR_S_ResetFC(void) {
  M_SEMAPHORE_HANDLE_def* lock = VM_hInVMUpdateProtectionSemaphore;
  // Taken before the idle test and held until the files are closed, so nothing else that takes
  // this semaphore can run between the test and the flush. A null handle means there is nothing to
  // take, and both ways out give it back.
  if (lock) M_SemaphoreTake(lock);
  if (MGR_S_IsSystemInIdleState()) {
    CLCACHE_S_FreeLogicView();
    CAT_CACHE_S_Flush();
    REP_FSI_S_CloseAllFilesInRepository(nullptr);
    if (lock) M_SemaphoreGive(lock);
    return 0;
  }
  if (lock) M_SemaphoreGive(lock);
  EVENT_LOG_TRACE(12, REP, "\nREP_MGR_S_ResetFC: failed since system is either running snap shots or updating VM.\n");
  return REPLIB_MGR_ERR_NOT_IDLE;
}
