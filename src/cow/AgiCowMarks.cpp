// Mark sectors, change job, agents' job requests and volume labels.
#include "cow/AgiCowMarks.h"

#include "agents/AGI.h"
#include "cow/AgiBitmaps.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Asks agents to mark sectors, tells them of job changes, acts on their requests about jobs and
// looks up volume labels. A mark request goes out to the agents of a job under one multi-message.
// Their replies come back through the handlers registered at start-up and are counted off, and the
// last one posts a bitmap reply to the synchroniser. Semaphores nest in one order: the agent
// registry, then the multi-messages, then the job queues. Records and multi-messages are shared,
// so values needed later are copied out before a semaphore is given back.
const ML_CAT_MESSAGE_def kMessages[] = {
    // (the agent's parameter)
    {AGI_EVENT_AGENT_DELETED_JOB, "QVS7002E The agent asked to delete the job (reason %d)."},
    // (job ID)
    {AGI_EVENT_VOLUME_RESIZED, "QVS5017W The volume of job %d was resized on the agent."},
};

// The agents of the active job, in list order; false when it is not active.
bool AgentsOfJob(DWORD dwJobID, std::vector<DWORD>* pAgents) {
  // Without the job-queues semaphore no job can be looked up, so the job counts as not active and
  // pAgents stays untouched.
  if (!MGR_hJobQueuesProtectionSemaphore) return false;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  // The ID is compared again on the record returned, so a record of another job counts as not
  // active.
  const bool active = job && job->Id == dwJobID;
  // The IDs are copied so that callers can go on once the semaphore is given back; the job's own
  // agent list may be walked only while it is held.
  if (active)
    for (JOB_AGENT_INFO_def* a = JOB_S_GetNextJobAgentInfo(job, nullptr); a; a = JOB_S_GetNextJobAgentInfo(job, a))
      pAgents->push_back(a->dwAgentID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return active;
}

// Number of the agent's disks with that signature (the caller holds the registry lock).
int DisksWithSignature(AGI_AGENT_INFORMATION_def* a, DWORD dwDiskSignature) {
  int n = 0;
  // The walk ends at the list head and also at a null link, so a zeroed list head counts as no
  // disks. Each comparison adds 0 or 1, so two disks with the same signature give 2.
  for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e && e != &a->sKnownPhysicalDisks; e = e->Flink)
    n += CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry)->dwSignature == dwDiskSignature;
  return n;
}

// Builds one 0x104 record and posts it to one agent. The multi-message is not touched here, so the
// caller has to add the agent to it first, or the reply would not be awaited.
int AGI_SendMarkCommand(DWORD dwMode, DWORD dwAgentID, DWORD dwJobID, DWORD dwDiskSignature, DWORD dwReadID,
                        QWORD qwStart, DWORD dwLength, DWORD dwMultiMessageID) {
  if (!AGI_GetAgentInformationByID(dwAgentID)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMarkCommand: Sorry, cant find the agent by ID \n");
    return 0;
  }
  EVENT_LOG_PrintCow(
      "AGI_SendMarkCommand: send VAC_V2A_COMMAND_TYPE_MARK_SECTORS COW-ID 0x%x physical sector %d, length %d for JOB%d "
      "(File System)\n",
      dwReadID, static_cast<int>(qwStart), static_cast<int>(dwLength), static_cast<int>(dwJobID));
  VAC_AGENT_COMMAND_INFORMATION r;
  memset(&r, 0, sizeof r);
  VAC_S_SetArgument32(&r, 0, dwMode);
  VAC_S_SetArgument32(&r, 4, dwJobID);
  VAC_S_SetArgument32(&r, 8, dwReadID);
  VAC_S_SetArgument32(&r, 12, dwDiskSignature);
  // The start sector takes eight bytes, offsets 16 to 23, which puts the length at 24 and the
  // multi-message ID at 28. OnMarkSectorsReply reads the job, the read ID and the multi-message ID
  // at these same offsets 4, 8 and 28.
  VAC_S_SetArgument64(&r, 16, qwStart);
  VAC_S_SetArgument32(&r, 24, dwLength);
  VAC_S_SetArgument32(&r, 28, dwMultiMessageID);
  if (!AGI_PostAgentCommand(dwAgentID, AGI_CMD_MARK_SECTORS, r.abArguments, nullptr)) {
    EVENT_LOG_TRACE(16, AGI, "AGI_SendMarkCommand: can't AGI_PostAgentCommand\n");
    return 0;
  }
  return 1;
}

// Marking on every agent of the job that holds the disk but the one to skip.
int AGI_SendMarkSectorsAllAgents(DWORD dwMode, DWORD dwSkipAgent, DWORD dwJobID, DWORD dwDiskSignature, DWORD dwReadID,
                                 QWORD qwStart, DWORD dwLength, AGI_MULTI_MESSAGE_def* psMulti) {
  // With a multi-message of its own, this call also takes the semaphores and frees the
  // multi-message on failure. With the caller's, all of that stays with the caller.
  const bool own = psMulti == nullptr;
  if (own) {
    if (!AGI_hProtectionSemaphore || !AGI_hMultiMessageProtectionSemaphore) return 0;
    // The registry comes before the multi-messages, the same order asked of callers that bring
    // their own multi-message. Taking them the other way round could deadlock with such a caller.
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    psMulti = AGI_S_GetMultiMessage();
    if (!psMulti) {
      EVENT_LOG_TRACE(8, AGI, "AGI_SendMarkSectorsAllAgents: Sorry, can't get psMultiMessage \n");
      M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
      M_SemaphoreGive(AGI_hProtectionSemaphore);
      return 0;
    }
    psMulti->dwJobID = dwJobID;
  }
  // Replies are taken only for a multi-message of marks.
  psMulti->dwCallerValue = AGI_CMD_MARK_SECTORS;
  // A job already set in the caller's multi-message is kept. It matters because the final bitmap
  // reply is posted for the multi-message's job, not for the job named in an agent's reply.
  if (!psMulti->dwJobID) psMulti->dwJobID = dwJobID;
  // Copied now because it is needed again after the semaphores are given back, when the
  // multi-message may no longer be touched.
  const DWORD id = psMulti->dwID;
  std::vector<DWORD> agents;
  // The result is not used: a job that is not active gives an empty list, nobody is asked, and the
  // run is treated like one that no agent holds.
  AgentsOfJob(dwJobID, &agents);
  int r = 1;
  for (DWORD agent : agents) {
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(agent);
    if (!a) {
      EVENT_LOG_TRACE(8, AGI, "AGI_SendMarkSectorsAllAgents: can't find Agent [%X] info\n", agent);
      r = 0;
      break;
    }
    if (!Ld(a->flConnected) || !Ld(a->sValidInformationFlags.flAllInformationValid) || agent == dwSkipAgent) continue;
    // One command goes out for each matching disk, so an agent with two such disks is added and
    // posted to twice. The multi-message semaphore is held over the whole loop, so a quick reply
    // cannot be taken for the last one while agents are still being added.
    for (int n = DisksWithSignature(a, dwDiskSignature); n > 0 && r; --n) {
      if (!AGI_S_AddAgentToMultiMessage(psMulti, agent) ||
          !AGI_SendMarkCommand(dwMode, agent, dwJobID, dwDiskSignature, dwReadID, qwStart, dwLength, id)) {
        EVENT_LOG_TRACE(18, AGI, "AGI_SendMarkSectorsAllAgents: can't AGI_SendMarkCommand\n");
        r = 0;
      }
    }
    if (!r) break;
  }
  if (!own) return r;
  // Read while the semaphore is still held; after that a reply may free the multi-message.
  const bool none = psMulti->dwPendingAgents == 0;
  // Agents asked before a failure answer a multi-message that is gone.
  if (!r && !AGI_S_FreeMultiMessage(psMulti))
    EVENT_LOG_TRACE(8, AGI, "AGI_S_FreeMultiMessage - error in FreeChunk\n");
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  // No agent was asked, so no reply will ever come. Agent 0 answers instead, through the normal
  // reply path, which finds nothing pending and posts the bitmap reply. It runs after both
  // semaphores are given back because that path takes the multi-message semaphore itself.
  if (r && none) return AGI_MarkSectorsReply(dwMode, 0, dwJobID, dwReadID, id);
  return r;
}

// 5017 for the one kill reason understood, else 0.
INT AGI_ConverJobUpdateInfoToEventMessage(DWORD dwKillReason) {
  // Reason 4464 gives event 5017; a reason such as 4465 gives 0, which the caller takes as a
  // refusal.
  if (dwKillReason == AGI_KILL_REASON_VOLUME_RESIZED) return AGI_EVENT_VOLUME_RESIZED;
  EVENT_LOG_TRACE(8, AGI, "AGI_ConverJobUpdateInfoToEventMessage: Unsupported kill job reason [%d]\n",
                  static_cast<int>(dwKillReason));
  return 0;
}

// ---------------------------------------------------------------- handlers of agent records

DWORD Word(const AGI_MESSAGE_def* m, DWORD dwOffset) { return VAC_S_GetArgument32(m->psCommand, dwOffset); }

// The agent's ID is taken from the message and not from the record's arguments, so the arguments
// cannot name a different agent.
int OnMarkSectorsReply(AGI_MESSAGE_def* m) {
  return AGI_MarkSectorsReply(Word(m, 0), m->dwAgentID, Word(m, 4), Word(m, 8), Word(m, 28));
}
int OnAgentChangeJob(AGI_MESSAGE_def* m) {
  return AGI_S_AgentRequestChangeJob(m->dwAgentID, Word(m, 0), Word(m, 4), Word(m, 8));
}
int OnBitmapResponse(AGI_MESSAGE_def* m) {
  return AGI_S_BitmapResponseArrived(m->dwAgentID, Word(m, 0), Word(m, 8), Word(m, 12));
}

}  // namespace

// The texts are registered before the handlers, so events 7002 and 5017 have their wording by the
// time an agent's request can raise them.
int AGI_COW_MARKS_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  AGI_S_SetCommandHandler(AGI_CMD_MARK_SECTORS_REPLY, OnMarkSectorsReply);
  AGI_S_SetCommandHandler(AGI_CMD_AGENT_CHANGE_JOB, OnAgentChangeJob);
  AGI_S_SetCommandHandler(AGI_CMD_BITMAP_RESPONSE, OnBitmapResponse);
  return 1;
}

// ---------------------------------------------------------------- mark sectors

int AGI_S_SyncSectors(DWORD dwJobID, DWORD dwDiskSignature, DWORD dwReadID, QWORD qwPhysicalStart, DWORD dwLength,
                      AGI_MULTI_MESSAGE_def* psMulti) {
  EVENT_LOG_PrintCow(
      "AGI_S_SyncSectors: call to AGI_SendMarkSectorsAllAgents asking agents about COW-ID 0x%x physical sector %d, "
      "length %d for JOB%d (File System)\n",
      dwReadID, static_cast<int>(qwPhysicalStart), static_cast<int>(dwLength), static_cast<int>(dwJobID));
  return AGI_SendMarkSectorsAllAgents(AGI_MARK_MODE_BITMAP, 0, dwJobID, dwDiskSignature, dwReadID, qwPhysicalStart,
                                      dwLength, psMulti);
}

// Uses the same counting as a real 0x1104 reply, so a multi-message with nobody pending is freed
// and answered just as after a last agent's reply.
int AGI_S_SyncSectorsReply(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID, DWORD dwMultiMessageID) {
  return AGI_MarkSectorsReply(AGI_MARK_MODE_BITMAP, dwAgentID, dwJobID, dwReadID, dwMultiMessageID);
}

// The job and the killed flag are written only when no agent is pending any more, so callers must
// preset both. After AGI_ANSWER_LAST the multi-message is gone and its ID must not be used again.
AGI_ANSWER_def AGI_TakeMultiMessageAnswer(DWORD dwMultiMessageID, DWORD dwKind, DWORD dwAgentID,
                                          const char* pszCaller, DWORD* pdwJobID, bool* pflKilled) {
  if (!AGI_hMultiMessageProtectionSemaphore) return AGI_ANSWER_UNKNOWN;
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_FindMultiMessageByID(dwMultiMessageID);
  AGI_ANSWER_def r = AGI_ANSWER_PENDING;
  // The kind check keeps a reply to one command from completing a request opened for another, even
  // when the ID matches.
  if (!mm || mm->dwCallerValue != dwKind) {
    EVENT_LOG_TRACE(8, AGI, "%s: can't find Multi-Message %X by ID\n", pszCaller, dwMultiMessageID);
    r = AGI_ANSWER_UNKNOWN;
  } else {
    // Passing 1 counts the agent as answered. The result is not used because the pending count
    // alone decides, which also lets agent 0 complete a multi-message that nobody was added to.
    AGI_S_FindAgentInMultiMessage(mm, dwAgentID, 1);
    if (!mm->dwPendingAgents) {
      // The request's own job, whatever the answer names.
      *pdwJobID = mm->dwJobID;
      *pflKilled = mm->flDone != 0;
      r = AGI_ANSWER_LAST;
      if (!AGI_S_FreeMultiMessage(mm)) {
        EVENT_LOG_TRACE(8, AGI, "AGI_S_FreeMultiMessage - error in FreeChunk\n");
        r = AGI_ANSWER_FREE_FAILED;
      }
    }
  }
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  return r;
}

int AGI_MarkSectorsReply(DWORD dwMode, DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID, DWORD dwMultiMessageID) {
  (void)dwMode;
  EVENT_LOG_PrintCow("AGI_MarkSectorsReply: COW-ID 0x%x for JOB%d (File System)\n", dwReadID,
                     static_cast<int>(dwJobID));
  DWORD job = 0;
  bool killed = false;
  const AGI_ANSWER_def a = AGI_TakeMultiMessageAnswer(dwMultiMessageID, AGI_CMD_MARK_SECTORS, dwAgentID,
                                                      "AGI_S_SyncSectorsReply", &job, &killed);
  if (a == AGI_ANSWER_FREE_FAILED) return 0;
  // An unknown or still pending multi-message needs nothing more, and neither does one whose agent
  // disconnected; these count as handled, and no bitmap reply is posted.
  if (a != AGI_ANSWER_LAST || killed) return 1;
  EVENT_LOG_TRACE(6, AGI, "AGI_MarkSectorsReply: call to COW_SYNC_S_AddMessage(COW_BITMAP_REPLY_MESSAGE)\n");
  // The job comes from the multi-message, the read ID from this last reply. The multi-message
  // semaphore has already been given back here.
  return COW_SYNC_S_AddMessage(COW_BITMAP_REPLY_MESSAGE, nullptr, job, dwReadID) ? 1 : 0;
}

// ---------------------------------------------------------------- change job

int AGI_S_ChangeJob(DWORD dwAgentID, DWORD dwKind, DWORD dwJobID, DWORD dwNewJobID) {
  // The kind only chooses the trace text here; an unknown kind is posted to the agent as it is.
  if (dwKind == AGI_CHANGE_JOB_RENAME)
    EVENT_LOG_TRACE(4, AGI, "Rename JOB%d to %d at client %d\n", static_cast<int>(dwJobID),
                    static_cast<int>(dwNewJobID), static_cast<int>(dwAgentID));
  else if (dwKind == AGI_CHANGE_JOB_DELETE)
    EVENT_LOG_TRACE(4, AGI, "Delete JOB%d at client %d\n", static_cast<int>(dwJobID), static_cast<int>(dwAgentID));
  else
    EVENT_LOG_TRACE(4, AGI, "Change JOB%d at client %d, unknown mode %X, parameter %X\n", static_cast<int>(dwJobID),
                    static_cast<int>(dwAgentID), dwKind, dwNewJobID);
  VAC_AGENT_COMMAND_INFORMATION r;
  memset(&r, 0, sizeof r);
  VAC_S_SetArgument32(&r, 0, dwKind);
  VAC_S_SetArgument32(&r, 4, dwJobID);
  VAC_S_SetArgument32(&r, 8, dwNewJobID);
  if (!AGI_PostAgentCommand(dwAgentID, AGI_CMD_CHANGE_JOB, r.abArguments, nullptr)) {
    EVENT_LOG_TRACE(16, AGI, "AGI_S_ChangeJob: can't AGI_PostAgentCommand on job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}

// Checks the request code, then that the job is active, then that the sender belongs to it, and
// only then acts. A refusal at any step returns 0 and leaves the job as it was.
int AGI_S_AgentRequestChangeJob(DWORD dwAgentID, DWORD dwRequest, DWORD dwJobID, DWORD dwParameter) {
  if (dwRequest != AGI_AGENT_REQUEST_DELETE_JOB && dwRequest != AGI_AGENT_REQUEST_UPDATE_JOB) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_AgentRequestChangeJob: job %d, command %X, param %X\n", static_cast<int>(dwJobID),
                    dwRequest, dwParameter);
    return 0;
  }
  if (dwRequest == AGI_AGENT_REQUEST_DELETE_JOB)
    EVENT_LOG_TRACE(4, AGI, "AGENT [%d]: Agent requested \"Delete Job\"\n", static_cast<int>(dwAgentID));
  else
    EVENT_LOG_TRACE(4, AGI,
                    "AGI_S_AgentRequestChangeJob: Quorvane Client requested update job [%d] with kill reason [%d]\n",
                    static_cast<int>(dwJobID), static_cast<int>(dwParameter));
  std::vector<DWORD> agents;
  // This also fails when the job-queues semaphore does not exist, so the later take can rely on
  // the handle.
  if (!AgentsOfJob(dwJobID, &agents)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_AgentRequestChangeJob: Can't JOB_S_GetActiveJobByID [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  // Only an agent of the job may drop or change it.
  bool member = false;
  // Agent 0 is not accepted as a member, even if the job's list holds a 0.
  for (DWORD a : agents) member = member || (a == dwAgentID && a != 0);
  if (!member) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_AgentRequestChangeJob: agent [%d] is not an agent of job [%d], command %X refused\n",
                    static_cast<int>(dwAgentID), static_cast<int>(dwJobID), dwRequest);
    return 0;
  }
  // The abort is called without the job-queues semaphore held here. The agent's parameter becomes
  // the reason number in the text of event 7002.
  if (dwRequest == AGI_AGENT_REQUEST_DELETE_JOB)
    return JOB_S_AbortEx(dwJobID, AGI_EVENT_AGENT_DELETED_JOB, static_cast<int>(dwParameter));
  const INT event = AGI_ConverJobUpdateInfoToEventMessage(dwParameter);
  if (!event) {
    EVENT_LOG_TRACE(8, AGI,
                    "AGI_S_AgentRequestChangeJob: Failed AGI_ConverJobUpdateInfoToEventMessage "
                    "[QVS_JOB_EVENT_VOLUME_RESIZED] for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The job is looked up again because it may have ended since AgentsOfJob gave the semaphore
  // back. In that case no event is added and the result is 0.
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  const int added = job && job->Id == dwJobID ? JOB_S_AddEventEx(job, event, static_cast<int>(dwJobID)) : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!added)
    EVENT_LOG_TRACE(8, AGI,
                    "AGI_S_AgentRequestChangeJob: Failed JOB_S_AddEventEx [QVS_JOB_EVENT_VOLUME_RESIZED] for job [%d]\n",
                    static_cast<int>(dwJobID));
  return added;
}

// ---------------------------------------------------------------- volume labels

char* AGI_S_GetLabelFromServerSignature(char* pszAgentName, DWORD dwVolumeSignature, char* pszLabel) {
  if (!pszAgentName || !pszLabel) return nullptr;
  // A null list means the registry's lock was not had, so there is nothing to give back on that
  // path. From here on every path must reach AGI_S_ReturnAGI_sAgentInformationList.
  LIST_ENTRY* list = AGI_S_GetAGI_sAgentInformationList();
  if (!list) return nullptr;
  char* found = nullptr;
  for (LIST_ENTRY* e = list->Flink; !found && e != list; e = e->Flink) {
    AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
    // An empty name lets every agent through; otherwise the names are compared without regard to
    // case.
    if (pszAgentName[0] && strcasecmp(a->szLogicName, pszAgentName) != 0) continue;
    for (LIST_ENTRY* v = a->sKnownVolumes.Flink; v && v != &a->sKnownVolumes; v = v->Flink) {
      const AGI_AGENT_KNOWN_VOLUME* kv = CONTAINING_RECORD(v, AGI_AGENT_KNOWN_VOLUME, sListEntry);
      if (kv->dwSignature != dwVolumeSignature) continue;
      snprintf(pszLabel, AGI_NAME_SIZE, "%s", kv->szName);
      // The name is filled in only on a hit, so a miss leaves it empty. The search stops right
      // after, so the new name does not act as a filter for further agents.
      if (!pszAgentName[0]) snprintf(pszAgentName, AGI_NAME_SIZE, "%s", a->szLogicName);
      found = pszLabel;
      break;
    }
  }
  // Both names have been copied by now, so the caller's buffers do not depend on registry records
  // once the lock is gone.
  AGI_S_ReturnAGI_sAgentInformationList();
  return found;
}
