// The disks manager: the thread "tFSDiskManager" on the queue "FSDiskManager",
// the one-pending-update rule of volume-manager update requests, the delayed
// release of removed volumes, and the start-up and stop of the layer.
#include "volumes/FS.h"

#include "foundation/QuelmThread.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "volumes/VMAgents.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Stays null until the manager thread first makes its queue, and senders test it for that reason.
// It survives FS_S_Stop, so a restarted thread finds it set and does not create a second queue.
MSGQ_def* DiskManagerMsgQID = nullptr;
// Nonzero while an all-agents update request waits in the queue. Read and changed under the
// semaphore below, except in FSInitialize and FS_S_Stop, which reset it while no manager thread
// runs.
Relaxed<DWORD> FS_MANAGER_flPendingFSUpdateSanInfo = 0;
// Guards the flag above together with the wait flags of the single agents, so that testing for a
// pending request and marking a new one are one step. FSInitialize creates it once and keeps it
// for later starts.
M_SEMAPHORE_HANDLE_def* FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore = nullptr;

int FS_S_InitTable(void);
int FS_RemovePhysicalVolume(FS_VOLUME_INFO_def* psRecord);

namespace {
// The code that ends the thread (stop).
const DWORD kStopCode = 0xFFFFFFFFu;
// Passes of the release wait, and the pause between them.
const int kReleasePasses = 150;
// With 150 passes this gives a volume about 300 seconds, five minutes, to be let go by its jobs.
const DWORD kReleasePauseMs = 2000;

HANDLE g_hThread = nullptr;
// Ends the release wait early, so that FS_S_Stop does not sit through the minutes a busy volume
// may take.
std::atomic<bool> g_flStopping{false};
std::atomic<int> g_iReady{0};  // 1 the thread has its queue, -1 it could not make it
// Called on the manager thread before a message is handled; a nonzero answer suppresses the update
// or the agent information call.
std::atomic<FS_DISK_MANAGER_HOOK_def> g_pfnHook{nullptr};

// 1 when a job of the queues uses the record; -1 when the active walk failed.
// The walk holds the job-queues lock; the aborts are made after it.
int JobsUsing(FS_VOLUME_INFO_def* r) {
  int used = 0;
  std::vector<DWORD> abort;
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  DWORD id = 0, next = 0;
  for (;; id = next) {
    // Each step passes the last ID seen and receives the following one; a next of 0 ends the walk.
    if (!JOB_S_GetNextActiveJobId(&id, &next)) {
      used = -1;
      break;
    }
    if (!next) break;
    JOB_RECORD_def* j = JOB_S_GetActiveJobByID(next);
    if (!j) {
      // The caller removes the volume only on 0, so -1 makes it wait and try again just as a real
      // user would.
      used = -1;
      break;
    }
    bool uses = false;
    if (j->eType == JOB_TYPE_SNAPSHOT && j->psSourceVolumeInfo == r) uses = true;
    if (j->eType == JOB_TYPE_RESTORE && j->psTargetVolumeInfo == r) {
      // A restore stops counting as a user once its destination signature leads to a different
      // record. If the signature finds nothing, the job is still taken to use this one.
      FS_VOLUME_INFO_def* now = GetPVolumeInfoBySignature(j->dwBaseJobID);  // the destination's signature
      uses = !now || now == r;
    }
    if (!uses) continue;
    used = 1;
    // The check is repeated every two seconds, so jobs already aborting or failed are left out to
    // avoid aborting them again on each pass.
    if (j->eState != JOB_STATE_ABORTING && j->eState != JOB_STATE_FAILED) abort.push_back(j->Id);
  }
  if (used >= 0)
    for (JOB_RECORD_def* j = JOB_S_GetNextFinishedJob(nullptr); j; j = JOB_S_GetNextFinishedJob(j))
      if ((j->eType == JOB_TYPE_SNAPSHOT && j->psSourceVolumeInfo == r) ||
          (j->eType == JOB_TYPE_RESTORE && j->psTargetVolumeInfo == r))
        used = 1;
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // IDs gathered before a failed walk are aborted too. Only IDs are kept, because the job records
  // may change once the lock is given back.
  for (DWORD job : abort) JOB_S_AbortEx(job, static_cast<INT>(FS_ABORT_VOLUME_REMOVED));
  return used;
}

// Waits until no job refers to the record, then removes it. Before the initialization stage is
// completed the wait is skipped and the record goes at once.
void FS_RemoveVolumeWithJobCheck(FS_VOLUME_INFO_def* r) {
  if (GEN_flInitializationStageCompleted) {
    int pass = 0;
    for (; pass < kReleasePasses; ++pass) {
      if (JobsUsing(r) == 0) break;
      // Tested after the job check, so a volume that is already free is still removed during a
      // stop.
      if (g_flStopping.load(std::memory_order_relaxed)) return;  // released with the table's pool at stop
      SleepEx(kReleasePauseMs, TRUE);
    }
    // The count reaches the limit only when no pass found the volume free. The record is then
    // kept, since a job may still point to it.
    if (pass == kReleasePasses) {
      EVENT_LOG_TRACE(14, FSI,
                      "FS_RemoveVolumeWithJobCheck: Sorry, can't remove volume.memory leak will accure (on volume "
                      "[%x]) \n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(r)));
      return;
    }
  }
  FS_RemovePhysicalVolume(r);
}

// Clears the pending mark of a request and then runs the update. With rebuild false only the marks
// are cleared.
void HandleUpdate(DWORD agent, bool rebuild) {
  const VM_AGENT_REGISTRY_def* reg = VM_S_AgentRegistry();
  bool run = false;
  // The marks are cleared before the update starts, so a change reported while it runs queues a
  // fresh request instead of being absorbed by this one.
  M_SemaphoreTake(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
  if (agent == FS_ALL_AGENTS) {
    if (reg->pfnRemoveWaitForUpdateFlagForAllAgents) reg->pfnRemoveWaitForUpdateFlagForAllAgents();
    FS_MANAGER_flPendingFSUpdateSanInfo = 0;
    run = true;
  } else {
    DWORD flag = 0;
    if (!reg->pfnGetWaitForUpdateFlag || !reg->pfnGetWaitForUpdateFlag(agent, &flag)) {
      run = true;  // a failed read runs the update
    } else if (flag) {
      if (reg->pfnSetWaitForUpdateFlag) reg->pfnSetWaitForUpdateFlag(agent, 0);
      // If agent 3 was queued first and an all-agents request after it, this message clears agent
      // 3's mark and leaves the work to the later one. A mark already at 0 also runs nothing,
      // because an all-agents pass has cleared it.
      run = !FS_MANAGER_flPendingFSUpdateSanInfo;
    }
  }
  M_SemaphoreGive(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
  // Runs outside the semaphore, so senders are not held up for the length of an update.
  if (run && rebuild) VM_S_Update(agent);
}

void FSDisksManager(void*) {
  // Queues are never destroyed: a restarted thread takes its queue again.
  MSGQ_def* q = DiskManagerMsgQID ? DiskManagerMsgQID
                                  : MSGQ_S_Create("FSDiskManager", sizeof(FS_DISK_MANAGER_MESSAGE_def), 1000, 0,
                                                  1000, MSGQ_FIFO, 0, 90);
  if (!q) {
    EVENT_LOG_TRACE(18, FSI, "Can't create message queue DiskManagerMsgQID. \n");
    g_iReady.store(-1, std::memory_order_release);
    return;
  }
  DiskManagerMsgQID = q;
  // The release store pairs with the acquire load in FSInitialize: whoever sees 1 also sees
  // DiskManagerMsgQID.
  g_iReady.store(1, std::memory_order_release);
  for (;;) {
    auto* m = static_cast<FS_DISK_MANAGER_MESSAGE_def*>(MSGQ_S_GetMessage(q, 1));
    if (!m) continue;
    const FS_DISK_MANAGER_MESSAGE_def msg = *m;
    // The message was copied above, so its chunk returns to the queue before handling that can
    // last minutes.
    MSGQ_S_FreeMessage(q, m);
    const FS_DISK_MANAGER_HOOK_def hook = g_pfnHook.load(std::memory_order_acquire);
    // The stop code never reaches the hook, so a hook cannot keep the thread alive.
    const bool skip = msg.dwCode != kStopCode && hook && hook(msg.dwCode, msg.qwSubject);
    switch (msg.dwCode) {
      case kStopCode:
        return;
      case FS_DISK_MANAGER_REMOVE_VOLUME:
        FS_RemoveVolumeWithJobCheck(reinterpret_cast<FS_VOLUME_INFO_def*>(static_cast<uintptr_t>(msg.qwSubject)));
        break;
      case FS_DISK_MANAGER_VM_UPDATE:
        // Called even when the hook said skip; otherwise the mark would stay set and later
        // requests would be absorbed without any update.
        HandleUpdate(static_cast<DWORD>(msg.qwSubject), !skip);
        break;
      case FS_DISK_MANAGER_AGENT_INFORMATION: {
        if (skip) break;
        const VM_AGENT_REGISTRY_def* reg = VM_S_AgentRegistry();
        // The agent number travels as decimal text in this message, not in qwSubject; text without
        // a leading number gives 0.
        if (reg->pfnTryToUpdateAgentInformation)
          reg->pfnTryToUpdateAgentInformation(static_cast<DWORD>(strtoul(msg.szArgument, nullptr, 10)));
        break;
      }
      default:
        break;  // any other code is dropped
    }
  }
}
}  // namespace

void FS_S_SetDiskManagerHook(FS_DISK_MANAGER_HOOK_def pfnHook) { g_pfnHook.store(pfnHook, std::memory_order_release); }

// Queues an update unless one that covers it is already waiting, in which case it returns 1
// without posting. Returns 0 before start-up or when no message chunk can be had.
int FS_S_Send_VM_S_Update(DWORD dwAgentID) {
  if (!FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore || !DiskManagerMsgQID) return 0;
  const VM_AGENT_REGISTRY_def* reg = VM_S_AgentRegistry();
  M_SemaphoreTake(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
  // A waiting all-agents request covers every single agent too.
  if (FS_MANAGER_flPendingFSUpdateSanInfo) {
    M_SemaphoreGive(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
    return 1;
  }
  const bool all = dwAgentID == FS_ALL_AGENTS;
  if (all) {
    FS_MANAGER_flPendingFSUpdateSanInfo = 1;
  } else {
    DWORD flag = 0;
    if (!reg->pfnGetWaitForUpdateFlag || !reg->pfnGetWaitForUpdateFlag(dwAgentID, &flag))
      PrintToTrace("FS_S_Send_VM_S_Update: can't read the wait flag of agent [%d]\n", static_cast<int>(dwAgentID));
    if (flag) {
      M_SemaphoreGive(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
      return 1;
    }
    if (!reg->pfnSetWaitForUpdateFlag || !reg->pfnSetWaitForUpdateFlag(dwAgentID, 1))
      PrintToTrace("FS_S_Send_VM_S_Update: can't set the wait flag of agent [%d]\n", static_cast<int>(dwAgentID));
  }
  // Takes back the mark set above; the caller must hold the semaphore.
  auto undo = [&] {
    if (all)
      FS_MANAGER_flPendingFSUpdateSanInfo = 0;
    else if (reg->pfnSetWaitForUpdateFlag)
      reg->pfnSetWaitForUpdateFlag(dwAgentID, 0);
  };
  auto* m = static_cast<FS_DISK_MANAGER_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DiskManagerMsgQID));
  if (!m) {
    EVENT_LOG_TRACE(14, FSI, "FS_S_Send_VM_S_Update: Sorry, Can't allocate new message \n");
    undo();
    M_SemaphoreGive(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
    return 0;
  }
  M_SemaphoreGive(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
  memset(m, 0, sizeof *m);
  m->dwCode = FS_DISK_MANAGER_VM_UPDATE;
  m->qwSubject = dwAgentID;
  // A mark left behind by a message that never entered the queue would absorb later requests, so
  // it is undone.
  if (!MSGQ_S_PostMessage(DiskManagerMsgQID, m, 0)) {
    M_SemaphoreTake(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
    undo();
    M_SemaphoreGive(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore);
  }
  return 1;
}

// Posts without touching the pending marks. Text longer than szArgument is cut to fit and stays
// terminated.
int FS_S_PostDiskManagerMessage(DWORD dwCode, const char* pszText, DWORD dwAgentID) {
  if (!DiskManagerMsgQID) return 0;
  auto* m = static_cast<FS_DISK_MANAGER_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DiskManagerMsgQID));
  if (!m) return 0;
  memset(m, 0, sizeof *m);
  m->dwCode = dwCode;
  if (pszText) snprintf(m->szArgument, sizeof m->szArgument, "%s", pszText);
  m->qwSubject = dwAgentID;
  return MSGQ_S_PostMessage(DiskManagerMsgQID, m, 0) ? 1 : 0;
}

int FSInitialize(void) {
  if (g_hThread) return 1;
  FS_MANAGER_flPendingFSUpdateSanInfo = 0;
  if (!FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore &&
      !(FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, FSI,
                    "FSInitialize: FATAL Error could not create FS_MANAGER_hPendingFSUpdateSanInfoProtectionSemaphore\n");
    return 0;
  }
  FS_S_InitTable();
  // Both values are reset before the thread exists, because the thread itself sets g_iReady and a
  // later reset could erase its answer.
  g_flStopping = false;
  g_iReady = 0;
  g_hThread = QUELM_WIN_CreateThread("tFSDiskManager", FSDisksManager, 64 * 1024, nullptr, THREAD_PRIORITY_NORMAL);
  if (!g_hThread) {
    EVENT_LOG_TRACE(18, FSI, "FSInitialize: could not create main disk thread.\n");
    FatalError();
  }
  int ready;
  // Waiting here means that after a successful return senders find the queue in place.
  while (!(ready = g_iReady.load(std::memory_order_acquire))) {
    PrintToTrace("Waiting For Initialization of disk manager\n");
    SleepEx(10, TRUE);
  }
  if (ready < 0) {  // the thread ended without its queue: start-up fails here
    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    // A null handle lets a later FSInitialize try again.
    g_hThread = nullptr;
    return 0;
  }
  return 1;
}

int FS_S_Stop(void) {
  if (g_hThread) {
    // Set before the stop message, so a thread busy waiting for a volume gives up and gets to that
    // message.
    g_flStopping = true;
    // Both this call and the post below wait for space: if the stop message were dropped, the wait
    // for the thread would never end.
    auto* m = static_cast<FS_DISK_MANAGER_MESSAGE_def*>(MSGQ_S_WaitForChunk(DiskManagerMsgQID));
    memset(m, 0, sizeof *m);
    m->dwCode = kStopCode;
    MSGQ_S_PostWaitingForRoom(DiskManagerMsgQID, m);
    WaitForSingleObject(g_hThread, INFINITE);
    CloseHandle(g_hThread);
    g_hThread = nullptr;
    // Requests left in the queue are dropped with their pending flags.
    while (void* left = MSGQ_S_GetMessage(DiskManagerMsgQID, 0)) MSGQ_S_FreeMessage(DiskManagerMsgQID, left);
    FS_MANAGER_flPendingFSUpdateSanInfo = 0;
  }
  // Comes after the thread has ended, because its handlers work on the table's records.
  FS_S_ReleaseTable();
  return 1;
}
