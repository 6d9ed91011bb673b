// The agents' monitor-control replies.
#include "cow/AgiMonitor.h"

#include "admin/KzCli.h"
#include "agents/AGI.h"
#include "cow/AgiCowControl.h"
#include "cow/AgiPolicyScripts.h"
#include "cow/COW.h"
#include "cow/CowSync.h"
#include "datamover/DmCow.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/Bitmap.h"
#include "foundation/FileWrappers.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "agents/Vab.h"

#include <cstring>
#include <string>

namespace {

// Job events and customer-log entries of the replies.
enum : INT {
  kEventQuiesceExchangeFailed = 1006,
  kEventQuiesceSqlServerFailed = 1007,
  kEventQuiesced = 1010,
  // Despite its name, the text of 1011 reports that the SQL Server databases were quiesced. It is
  // used when the request's cover flags are set but the Exchange one is not.
  kEventNotQuiesced = 1011,
  kClogWarning = 5517,
  kClogFailed = 7536,
  kClogFlushed = 1527,
  // The number of a catalogue text and not of a job event; AgentName falls back to it.
  kLabelUnknownAgent = 10001,
};

// The parameters are filled by position, so the calls in AddFlagEvents must keep the order given
// above each group. A new row in the flag table needs its event and customer-log texts here too.
const ML_CAT_MESSAGE_def kMessages[] = {
    // (agent name)
    {1006, "QVS1006W Agent %s started copy-on-write without quiescing the Exchange databases."},
    {1007, "QVS1007W Agent %s started copy-on-write without quiescing the SQL Server databases."},
    {1008, "QVS1008I Agent %s flushed the volume before copy-on-write started."},
    {1009, "QVS1009I Agent %s flushed the volume with the Volume Shadow copy Service."},
    {1010, "QVS1010I The databases of the volume were quiesced for the snapshot."},
    {1011, "QVS1011I The SQL Server databases of the volume were quiesced for the snapshot."},
    {1533, "QVS1533I Agent %s restarted copy-on-write; agent %s keeps the snapshot point."},
    {5002, "QVS5002W Agent %s could not flush the volume before copy-on-write started."},
    {7003, "QVS7003E Agent %s has no room left to preserve overwritten blocks."},
    {7004, "QVS7004E Agent %s could not preserve an overwritten block."},
    {7007, "QVS7007E Agent %s could not start copy-on-write on the volume."},
    {7008, "QVS7008E Agent %s could not run the policy's lock script."},
    {7009, "QVS7009E Agent %s could not flush the file system."},
    {7010, "QVS7010E Agent %s could not lock the volume."},
    {7011, "QVS7011E Agent %s could not flush the volume with the Volume Shadow copy Service."},
    {7012, "QVS7012E Agent %s stopped copy-on-write on the volume."},
    // (policy or service name, policy ID, agent name, job description)
    {1527, "QVS1527I %s (policy %d) flushed the volume on agent %s for job %s."},
    {5517, "QVS5517W %s (policy %d): agent %s could not flush the volume for job %s."},
    {7536, "QVS7536E %s (policy %d): agent %s failed copy-on-write for job %s."},
    {10001, "Unknown agent"},
};

// One row of the flag table: the job event and the customer-log entry (0
// none) with the text that replaces the policy's name (null: the name).
struct FlagRow {
  // One bit, tested on its own, so a single reply can match several rows. Flags 0x810 match 0x10
  // (event 7007, entry 7536) and then 0x800 (event 1008, entry 1527). The bits 1 and 2 have no
  // row; AGI_S_MonitorCtrlReply compares them itself for a rejected start.
  DWORD flag;
  INT event;
  INT clog;
  const char* clogName;
};

// In the order the flags are tested.
const FlagRow kFlagRows[] = {
    {0x10, 7007, kClogFailed, nullptr},
    {0x4, 5002, kClogWarning, nullptr},
    {0x20, 7003, 0, nullptr},
    {0x40, 7004, 0, nullptr},
    {0x200, 7008, kClogFailed, nullptr},
    {0x100, 7009, kClogFailed, "Quorvane File System Flush"},
    {0x80, 7010, 0, nullptr},
    {0x400, 1008, 0, nullptr},
    {0x800, 1008, kClogFlushed, nullptr},
    {0x1000, 1009, kClogFlushed, "Volume Shadow copy Service"},
    {0x2000, 7011, kClogFlushed, "Volume Shadow copy Service"},
    {0x8000, 7012, kClogFailed, nullptr},
    {0x4000, 1533, 0, nullptr},
};

std::string AgentName(DWORD dwAgentID) {
  // Agent 0 skips the lookup and gets the fallback text, as does an agent without a record. The
  // length is bounded by the field, so a name that fills it without a terminator is still read
  // correctly.
  if (AGI_AGENT_INFORMATION_def* a = dwAgentID ? AGI_GetAgentInformationByID(dwAgentID) : nullptr)
    return std::string(a->szLogicName, strnlen(a->szLogicName, sizeof a->szLogicName));
  return ml_catString(kLabelUnknownAgent);
}

// The events and customer-log entries of the reply flags (job-queues lock held).
void AddFlagEvents(JOB_RECORD_def* j, DWORD dwFlags, const std::string& agent) {
  for (const FlagRow& r : kFlagRows) {
    if (!(dwFlags & r.flag)) continue;
    // The text of 1533 has two name parameters where the other events of the table have one, so it
    // must be given two arguments.
    if (r.event == 1533)
      JOB_S_AddEventEx(j, r.event, agent.c_str(), agent.c_str());
    else
      JOB_S_AddEventEx(j, r.event, agent.c_str());
    // The name, policy ID, agent and job follow the parameter order that the texts of 1527, 5517
    // and 7536 share.
    if (r.clog)
      CLOG_Add(r.clog, r.clogName ? r.clogName : j->szPolicyName, j->iPolicyID, agent.c_str(), j->szJobName);
  }
}

// Merges a later agent's bitmaps into the bitmaps with the same ID of the
// first holder, then deletes them.
void MergeHolder(BITMAP_CONTROL_LIST_HOLDER_def* first, BITMAP_CONTROL_LIST_HOLDER_def* later) {
  LIST_ENTRY* head = &later->sControls;
  for (LIST_ENTRY* e = head->Flink; e != head;) {
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink);
    // Steps on before the bitmap is deleted, because the link to the next one lies inside the
    // control.
    e = e->Flink;
    BITMAP_CONTROL_def* partner = nullptr;
    for (LIST_ENTRY* f = first->sControls.Flink; f != &first->sControls; f = f->Flink) {
      BITMAP_CONTROL_def* x = CONTAINING_RECORD(f, BITMAP_CONTROL_def, sHolderLink);
      if (x->dwBitmapID == c->dwBitmapID) {
        partner = x;
        break;
      }
    }
    if (!partner) {
      // A bitmap without a partner in the first holder is traced and then deleted without being
      // merged. A failed merge is likewise only traced.
      EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: logic error (%d)\n", static_cast<int>(c->dwBitmapID));
    } else if (!BITMAP_S_Merge(partner->psBitmap, c->psBitmap, 0)) {
      EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: error in BITMAP_S_Merge\n");
    }
    // The last bitmap of a registered holder takes the holder with it.
    const bool last = e == head;
    // Whether this was the last bitmap is worked out before the deletion, because the list head
    // lies inside the holder, which may go with it.
    if (!BITMAP_S_Delete(c->psBitmap)) {
      EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: error in BITMAP_S_Delete\n");
      break;
    }
    // Leaves without touching the list again, since the holder is gone after its last bitmap.
    if (last) break;
  }
}

// Takes an untyped pointer because the multi-message and the start-reply payload both keep the
// holder that way. Null is accepted, so callers need not test for a holder first.
void DeleteHolder(void* pHolder) {
  if (pHolder && !BITMAP_S_DeleteControlListHolder(static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(pHolder)))
    EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: error in BITMAP_S_DeleteControlListHolder\n");
}

// Posts a data-mover message for the job when it is active; 1 posted.
int PostToJob(DWORD dwJobID, DWORD dwCommand, const BYTE* pbPayload) {
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  // The message is posted with the semaphore still held, so the job record cannot leave the queues
  // between the lookup and the post.
  const int r = DM_S_PostMessage(j && j->Id == dwJobID ? j : nullptr, dwCommand, pbPayload, 0);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return r ? 1 : 0;
}

// The job end from one agent: the synchroniser drops the job and the data
// mover's stop is answered.
int JobEnded(DWORD dwAgentID, DWORD dwJobID, QWORD qwStart) {
  // The synchroniser is told first and whatever the data mover does; the result of this function
  // depends on the data-mover post alone.
  COW_SYNC_S_AddMessage(COW_DROP_JOB, static_cast<COW_DATA*>(nullptr), dwJobID, 0);
  DM_COW_STOP_PAYLOAD_def p{};
  p.dwJobID = dwJobID;
  // For a job end the start-sector argument carries the policy ID, of which the low 32 bits are
  // kept.
  p.dwPolicyID = static_cast<DWORD>(qwStart);
  p.dwAgentID = dwAgentID;
  // The data mover takes a payload of fixed size, so the structure is copied to the front of a
  // zeroed buffer and the rest stays zero.
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &p, sizeof p);
  if (PostToJob(dwJobID, DM_EXECUTION_JOB_AGENT_STOP_COW_REPLY, payload)) return 1;
  PrintToTrace("AGI_S_MonitorCtrlReply: error in DM_S_PostMessage (STOP_COW)\n");
  return 0;
}

// The registered handler of 0x1000 (record in host order).
int OnMonitorControlReply(AGI_MESSAGE_def* psMessage) {
  const VAC_AGENT_COMMAND_INFORMATION* r = psMessage->psCommand;
  if (!r) return 0;
  // The record carries no bitmaps, so the holder is null on this path; a holder comes only from
  // code that calls AGI_S_MonitorCtrlReply directly.
  return AGI_S_MonitorCtrlReply(VAC_S_GetArgument32(r, 0), VAC_S_GetArgument32(r, 60), psMessage->dwAgentID,
                                VAC_S_GetArgument32(r, 8), VAC_S_GetArgument32(r, 12), VAC_S_GetArgument32(r, 20),
                                nullptr, VAC_S_GetArgument64(r, 28), VAC_S_GetArgument64(r, 36));
}

}  // namespace

int AGI_MONITOR_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  AGI_S_SetCommandHandler(AGI_CMD_MONITOR_CONTROL_REPLY, OnMonitorControlReply);
  return 1;
}

// Takes one agent's reply to a monitor request. Job-end modes are handled at once, without a
// multi-message. Other replies are checked against their multi-message, add job events, may run
// the policy's script, and are then counted. The last awaited answer frees the multi-message and
// passes the joint outcome to the data mover or the synchroniser. The multi-message's dwMode holds
// the outcome of the whole request, while the local mode follows this one reply.
int AGI_S_MonitorCtrlReply(DWORD dwMode, DWORD dwFlags, DWORD dwAgentID, DWORD dwJobID, DWORD dwPreviousJobID,
                           DWORD dwMultiMessageID, BITMAP_CONTROL_LIST_HOLDER_def* psHolder, QWORD qwStart,
                           QWORD qwLength) {
  if (dwMode >= AGI_MONITOR_JOB_ENDED && dwMode <= AGI_MONITOR_JOB_KILL_ALL) {
    DeleteHolder(psHolder);
    return JobEnded(dwAgentID, dwJobID, qwStart);
  }
  if (!AGI_hMultiMessageProtectionSemaphore) {
    DeleteHolder(psHolder);
    return 0;
  }
  // Held until the reply is counted and the multi-message is left alone or freed, so two last
  // answers cannot both complete it. The job-queues semaphore is taken inside it, never the other
  // way round here.
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_FindMultiMessageByID(dwMultiMessageID);
  if (!mm) {
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: can't find Multi-Message %X by ID\n", dwMultiMessageID);
    DeleteHolder(psHolder);
    // A late answer to a request that is already finished is not an error, so it counts as
    // handled.
    return 1;
  }
  // A reply may leave the job as 0. For a request of job 12, replies naming 12 or 0 go on, and one
  // naming 13 is refused with 0.
  if (dwJobID != 0 && dwJobID != mm->dwJobID) {
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: Invalid Job ID\n");
    DeleteHolder(psHolder);
    return 0;
  }
  // Only an agent the request still awaits may answer it.
  if (!AGI_S_FindAgentInMultiMessage(mm, dwAgentID, 0)) {
    // The check passes 0, so the agent is not counted yet; that waits until it is clear whether
    // its bitmap must still arrive. Stopping here keeps an agent that is not awaited from adding
    // events or completing the request.
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: agent %d is not awaited by Multi-Message %X\n",
                    static_cast<int>(dwAgentID), dwMultiMessageID);
    DeleteHolder(psHolder);
    return 1;
  }
  const DWORD job = mm->dwJobID;
  DWORD mode = dwMode;
  const std::string agent = AgentName(dwAgentID);
  MGR_ACTION_ITEM_def* policy = nullptr;
  DWORD jobState = 0;
  bool found = false;
  // If the semaphore does not exist, the lookup is skipped too and the reply goes on as for a job
  // that is not active.
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = MGR_hJobQueuesProtectionSemaphore ? JOB_S_GetActiveJobByID(job) : nullptr;
  if (!j || j->Id != job) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_MonitorCtrlReply: Can't JOB_S_GetActiveJobByID [%d]\n", static_cast<int>(job));
  } else {
    found = true;
    // The policy and the state are copied because the job record may not be used once the
    // semaphore is given back, and the script runs after that.
    policy = j->psPolicy;
    jobState = j->eState;
    // The flags are compared as a whole value here, not bit by bit: exactly 1 with the Exchange
    // cover gives event 1006, exactly 2 without it gives 1007. With no cover flags neither event
    // is added.
    if (mode == AGI_MONITOR_START_REJECTED && mm->dwCoverFlags) {
      if ((mm->dwCoverFlags & AGI_MULTI_COVER_EXCHANGE) && dwFlags == 1)
        JOB_S_AddEventEx(j, kEventQuiesceExchangeFailed, agent.c_str());
      else if (!(mm->dwCoverFlags & AGI_MULTI_COVER_EXCHANGE) && dwFlags == 2)
        JOB_S_AddEventEx(j, kEventQuiesceSqlServerFailed, agent.c_str());
    }
    AddFlagEvents(j, dwFlags, agent);
  }
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (mode == AGI_MONITOR_START_REJECTED) {
    // One rejection marks the whole request as rejected. The reply itself then goes on as a
    // started one, so that it is counted and answered on the same path.
    mm->dwMode = AGI_MONITOR_START_REJECTED;
    mode = AGI_MONITOR_COW_STARTED;
  }
  // Because of the rewrite above, a rejected start runs the script as well. It runs for each such
  // reply, not once per request, and is skipped when the job was not active, since the policy and
  // state were not filled in.
  if (found && (mode == AGI_MONITOR_COW_STARTED || mode == AGI_MONITOR_FORCE_FULL)) {
    if (AGI_S_RunServerPitScript(policy, 1, job, jobState))
      PrintToTrace("MonitorCtrlReply: running POST PIT\n");
    else
      PrintToTrace("MonitorCtrlReply: cannot run POST PIT\n");
  }
  if (mode == AGI_MONITOR_FORCE_FULL) {
    // A rejection outranks a forced full: if one agent rejects and another forces a full, in
    // either order, the request ends as rejected.
    if (mm->dwMode != AGI_MONITOR_START_REJECTED) mm->dwMode = AGI_MONITOR_FORCE_FULL;
    mode = AGI_MONITOR_COW_STARTED;
  }
  // An incremental start: the agent answers for good once its change bitmap
  // since the previous job has arrived (mode 0x1004).
  if (!mm->flKilled && mm->dwMode == AGI_MONITOR_COW_STARTED && mode == AGI_MONITOR_COW_STARTED && dwAgentID &&
      dwPreviousJobID) {
    // The agent has not been counted, so the multi-message keeps waiting for it. The semaphore is
    // given back before the bitmap is requested, and the multi-message ID goes along so that the
    // arriving bitmap finds its request.
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return VAB_S_RequestBitmap(dwAgentID, 0, dwPreviousJobID, dwMultiMessageID, 3, job);
  }
  // Now the agent counts as answered, which may bring the pending count to zero and make this the
  // last reply.
  AGI_S_FindAgentInMultiMessage(mm, dwAgentID, 1);
  if (mode == AGI_MONITOR_BITMAPS_ARRIVED && psHolder) {
    // The first holder is kept in the multi-message. Later ones are merged into it bitmap by
    // bitmap, so the data mover gets a single holder however many agents sent bitmaps.
    if (!mm->pUserInformation) {
      mm->pUserInformation = psHolder;
      mm->flHolderInformation = 1;
    }
    else
      MergeHolder(static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(mm->pUserInformation), psHolder);
  } else {
    DeleteHolder(psHolder);
  }
  if (mm->dwPendingAgents) {
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 1;
  }
  // Once the request is marked killed, the last answer only cleans up: the collected bitmaps go
  // and neither the data mover nor the synchroniser is told.
  if (mm->flKilled) {
    DeleteHolder(mm->pUserInformation);
    AGI_S_FreeMultiMessage(mm);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 1;
  }
  // Chooses trace text only, by the outcome of the whole request and not by the mode of this last
  // reply.
  switch (mm->dwMode) {
    case AGI_MONITOR_START_COW:
      EVENT_LOG_TRACE(4, AGI, "JOB%d: Start-COW reply from all Agents\n", static_cast<int>(job));
      break;
    case AGI_MONITOR_REFINE_COW:
      EVENT_LOG_TRACE(4, AGI, "JOB%d: Refine reply from all Agents from sector %d, length %d sectors\n",
                      static_cast<int>(job), static_cast<int>(qwStart), static_cast<int>(qwLength));
      break;
    case AGI_MONITOR_BITMAPS_ARRIVED:
      EVENT_LOG_TRACE(4, AGI, "JOB%d: Modified Bitmap from all Agents\n", static_cast<int>(job));
      break;
    case AGI_MONITOR_START_REJECTED:
      EVENT_LOG_TRACE(4, AGI, "JOB%d: Start-COW reply - rejected by Agent(s)\n", static_cast<int>(job));
      break;
    case AGI_MONITOR_FORCE_FULL:
      EVENT_LOG_TRACE(4, AGI, "JOB%d: Start-COW reply - Agent(s) force Full\n", static_cast<int>(job));
      break;
    default:
      break;
  }
  // A rejection or a forced full has overwritten dwMode by now, so the quiesce events are added
  // only when no agent answered that way.
  if (mm->dwMode == AGI_MONITOR_START_COW) {
    if (mm->dwCoverFlags && MGR_hJobQueuesProtectionSemaphore) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      JOB_RECORD_def* jj = JOB_S_GetActiveJobByID(job);
      // The job is looked up afresh because the semaphore was given back in between and the job
      // may have ended.
      if (jj && jj->Id == job) {
        const bool exchange = mm->dwCoverFlags & AGI_MULTI_COVER_EXCHANGE;
        JOB_S_AddEventEx(jj, exchange ? kEventQuiesced : kEventNotQuiesced);
        if (exchange) {
          // Only the Exchange case is stored in the job. The updated bit is set only after the
          // in-progress file was written, so it does not announce a change that is not on disk.
          jj->flDBQuiesce = 1;
          if (!JOB_S_UpdateConfigurationFile(jj, JOB_WRITE_MODE_INPROGRESS))
            EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply : Sorry, can't write to in-progress file \n");
          else
            SetJobUpdatedBit(job);
        }
      }
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    }
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.szClassUserFriendlyName[0] = 1;
    if (JOB_S_GetJOBBrowseInfoFromFileByID(job, JOB_BROWSE_INFO_FROM_INPROGRESS, &info, 1, 0)) {
      // Terminated by hand so that the search below cannot run past the field.
      info.szClassUserFriendlyName[sizeof info.szClassUserFriendlyName - 1] = 0;
      if (const char* at = strstr(info.szClassUserFriendlyName, "VolLetter")) {
        const size_t rest = strlen(at);
        // "VolLetter" and one separator take 10 characters. In "VolLetter=E" the letter is at
        // index 10; in "VolLetter=/E" the slash moves it to 11. With "VolLetter=" the rest is 10,
        // not greater than the place, and nothing is printed.
        const size_t place = rest > 10 && at[10] == '/' ? 11 : 10;
        if (rest > place) PrintToTrace("Start-COW on Volume -> [%c]\n", at[place]);
      }
    }
  }
  const DWORD requestMode = mm->dwMode;
  DM_COW_START_REPLY_PAYLOAD_def p{};
  p.dwJobID = job;
  // The payload takes over the holder pointer; the multi-message is freed below and cannot keep
  // it.
  p.psChangeBitmapHolder = mm->pUserInformation;
  // Neither outcome uses the change bitmaps, so they are deleted and the pointer is cleared before
  // it can reach the data mover. The status tells the two apart; for other outcomes it stays 0.
  if (requestMode == AGI_MONITOR_START_REJECTED || requestMode == AGI_MONITOR_FORCE_FULL) {
    DeleteHolder(mm->pUserInformation);
    p.psChangeBitmapHolder = nullptr;
    p.dwStatus = requestMode;
  }
  AGI_S_FreeMultiMessage(mm);
  // All that is needed from the multi-message is in local copies, so posting can happen without
  // its semaphore.
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &p, sizeof p);
  int posted;
  // Uses the rewritten mode, so a rejection or a forced full arrives here as a started one and
  // goes out as a start reply carrying its status.
  switch (mode) {
    case AGI_MONITOR_COW_STARTED:
    case AGI_MONITOR_BITMAPS_ARRIVED:
      // Arrived bitmaps without a holder are expected only with a rejected or forced-full status.
      // Otherwise this is traced, and the reply is still posted so that the data mover is not left
      // waiting.
      if (mode == AGI_MONITOR_BITMAPS_ARRIVED && !p.psChangeBitmapHolder && !p.dwStatus)
        EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: UserInformation is NULL\n");
      posted = PostToJob(job, DM_EXECUTION_JOB_AGENT_START_COW_REPLY, payload);
      break;
    case AGI_MONITOR_REFINE_COW:
      // A refine is answered to the synchroniser instead of the data mover, with the sector range
      // of this last reply.
      return COW_SYNC_S_RefineCOWReply(job, qwStart, qwLength, payload, 0);
    default:
      EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: invalid Mode %X", dwMode);
      // Nobody takes the holder any more.
      DeleteHolder(p.psChangeBitmapHolder);
      return 0;
  }
  if (!posted) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_MonitorCtrlReply: error in DM_S_PostMessage\n");
    // The data mover did not take the message, so the holder still belongs to this function and
    // would be lost without this.
    DeleteHolder(p.psChangeBitmapHolder);
    return 0;
  }
  return 1;
}
