// The job bitmaps of a snapshot sent to its agents, and their answers.
#include "cow/AgiBitmaps.h"

#include "agents/AGI.h"
#include "agents/Vab.h"
#include "cow/AgiCowControl.h"
#include "cow/AgiCowMarks.h"
#include "cow/COW.h"
#include "foundation/Bitmap.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <vector>

namespace {

// The bitmaps of a holder, in list order.
std::vector<BITMAP_CONTROL_def*> BitmapsOf(BITMAP_CONTROL_LIST_HOLDER_def* h) {
  std::vector<BITMAP_CONTROL_def*> out;
  // The walk ends when it is back at the holder's own head, or on a null link.
  for (LIST_ENTRY* e = h->sControls.Flink; e && e != &h->sControls; e = e->Flink) {
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink);
    // Controls without a bitmap are left out here, so the count announced to the agents equals the
    // number of transfers tried for each of them.
    if (c->psBitmap) out.push_back(c);
  }
  return out;
}

// Activation without waiting for agents.
int ActivateAtOnce(DWORD dwJobID) {
  // A failure is only traced: the callers below drop the result and report 1 either way.
  const int r = AGI_S_ActivateCOW(dwJobID);
  if (!r)
    EVENT_LOG_TRACE(16, AGI, "AGI_S_SendBitmapList: Failed AGI_S_ActivateCOW for job ID [%d]\n",
                    static_cast<int>(dwJobID));
  return r;
}

// Under the multi-message lock: frees a multi-message that is dropped.
void Drop(AGI_MULTI_MESSAGE_def* mm) {
  // The record must not be touched after this call, and the caller still has to give the lock
  // back.
  if (!AGI_S_FreeMultiMessage(mm)) EVENT_LOG_TRACE(8, AGI, "AGI_S_FreeMultiMessage - error in FreeChunk\n");
}

}  // namespace

// Runs in stages: collect the bitmaps, copy the agent ids under the job-queues lock, give that
// lock back, then post under the multi-message lock. The two locks are not held together here, and
// the activation, which takes the job-queues lock itself, is called with neither held.
int AGI_S_SendBitmapList(DWORD dwJobID, BITMAP_CONTROL_LIST_HOLDER_def* psBitmaps, DWORD dwListType) {
  if (!psBitmaps) {
    ActivateAtOnce(dwJobID);
    return 1;
  }
  // These are pointers into the holder, so its list and bitmaps must stay unchanged until the last
  // transfer below has been handed over.
  const std::vector<BITMAP_CONTROL_def*> bitmaps = BitmapsOf(psBitmaps);
  if (bitmaps.empty()) {
    // Nothing to send: the job must not wait for answers that never come.
    EVENT_LOG_TRACE(8, AGI, "AGI_S_SendBitmapList: No bitmaps in this control holder\n");
    ActivateAtOnce(dwJobID);
    return 1;
  }
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  std::vector<DWORD> agents;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (job && job->Id == dwJobID) {
    EVENT_LOG_TRACE(4, AGI, "Send Job bitmap for job %d, type = %d, %d bitmaps\n", static_cast<int>(dwJobID),
                    static_cast<int>(dwListType), static_cast<int>(bitmaps.size()));
    for (JOB_AGENT_INFO_def* a = JOB_S_GetNextJobAgentInfo(job, nullptr); a; a = JOB_S_GetNextJobAgentInfo(job, a))
      agents.push_back(a->dwAgentID);
    // The stamp is in whole seconds: 5999 ms gives 5. It is set before the first post, so the
    // activation that clears it on the last answer comes after it.
    if (!agents.empty()) St(job->dwBitmapSentTime, static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000));
  } else {
    // After the lock is given back the pointer serves only as a found mark and is not followed.
    job = nullptr;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!job) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_SendBitmapList: Could not find job id [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  // No agent to answer: as if every agent had.
  if (agents.empty()) {
    ActivateAtOnce(dwJobID);
    return 1;
  }
  if (!AGI_hMultiMessageProtectionSemaphore) return 0;
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage();
  if (!mm) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_SendBitmapList: Sorry, can't get psAgentMultiMessage \n");
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 0;
  }
  mm->dwJobID = dwJobID;
  // The answer handler passes the same value when it looks the multi-message up, which ties the
  // answers to this kind of command.
  mm->dwCallerValue = VAC_COMMAND_TYPE_JOB_BITMAP_LIST;
  const DWORD id = mm->dwID;
  int sentBitmaps = 0;
  for (DWORD agent : agents) {
    VAC_AGENT_COMMAND_INFORMATION r;
    memset(&r, 0, sizeof r);
    VAC_S_SetArgument32(&r, 0, dwJobID);
    VAC_S_SetArgument32(&r, 4, static_cast<DWORD>(bitmaps.size()));
    VAC_S_SetArgument32(&r, 8, dwListType);
    VAC_S_SetArgument32(&r, 12, id);
    // The agent joins the multi-message before the command is posted, so a quick answer finds it
    // listed. If joining fails, nothing is posted to it.
    if (!AGI_S_AddAgentToMultiMessage(mm, agent) ||
        !AGI_PostAgentCommand(agent, VAC_COMMAND_TYPE_JOB_BITMAP_LIST, r.abArguments, nullptr)) {
      EVENT_LOG_TRACE(16, AGI, "AGI_S_SendBitmapList: can't AGI_PostAgentCommand, on Job [%d]\n",
                      static_cast<int>(dwJobID));
      // Agents asked before this one answer a multi-message that is gone.
      Drop(mm);
      M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
      return 0;
    }
    for (BITMAP_CONTROL_def* c : bitmaps) {
      EVENT_LOG_TRACE(4, AGI, "AGI_S_SendBitmapList: Send bitmap %d\n", ++sentBitmaps);
      // A failed transfer is traced but does not end the send.
      if (!VAB_SendBitmap(agent, c->dwBitmapID, psBitmaps->dwRequestID, c->psBitmap, dwJobID, dwListType))
        EVENT_LOG_TRACE(16, AGI, "AGI_S_SendBitmapList: Failed VAB_SendBitmap num [%d], job ID [%d]\n", sentBitmaps,
                        static_cast<int>(dwJobID));
    }
  }
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  return 1;
}

int AGI_S_BitmapResponseArrived(DWORD dwAgentID, DWORD dwJobID, DWORD dwType, DWORD dwMultiMessageID) {
  (void)dwJobID;
  (void)dwType;
  DWORD job = 0;
  bool killed = false;
  // The job to activate is the one stored in the multi-message, not the number the agent sent
  // along.
  const AGI_ANSWER_def a = AGI_TakeMultiMessageAnswer(dwMultiMessageID, VAC_COMMAND_TYPE_JOB_BITMAP_LIST, dwAgentID,
                                                      "AGI_S_BitmapResponseArrived", &job, &killed);
  // With three agents the first two answers stop here and the third goes on to the activation.
  if (a != AGI_ANSWER_LAST || killed) return 1;
  return AGI_S_ActivateCOW(job);
}
