// The monitor-control commands to the agents: start, refine, activate and
// the end of a job.
#include "cow/AgiCowControl.h"

#include "agents/AGI.h"
#include "agents/AgiDatabases.h"
#include "cow/AgiMonitor.h"
#include "cow/AgiPolicyScripts.h"
#include "cow/COW.h"
#include "cow/CowControl.h"
#include "cow/CowSync.h"
#include "datamover/DmJobAreas.h"
#include "datamover/DmSnapshot.h"
#include "foundation/Endian.h"
#include "foundation/FileWrappers.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrScheduler.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// What the send needs of the job, copied under the job-queues lock.
struct JobFacts {
  // While this is false the other members hold only their defaults, and the send stops.
  bool active = false;
  bool running = false;
  bool scheduleFound = false;
  bool quiesce = false;
  DWORD vssFlush = 0;
  DWORD quickCow = 0;
  DWORD continuousPoint = 0;
  DWORD state = 0;
  INT policyID = -1;
  INT volumeGroupID = -1;
  // Only the pointer is copied, not the policy item it points to.
  MGR_ACTION_ITEM_def* policy = nullptr;
  std::vector<std::pair<DWORD, std::string>> agents;  // registry id, name
};

// Copies all that is needed in one hold of the lock, so the slow steps of the send run without it.
// A job that is not active, or a lock that does not exist yet, gives facts with active still
// false.
JobFacts ReadJob(DWORD dwJobID) {
  JobFacts f;
  if (!MGR_hJobQueuesProtectionSemaphore) return f;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  if (j && j->Id == dwJobID) {
    f.active = true;
    // The data mover sets the state without this lock.
    f.state = Ld(j->eState);
    f.running = f.state == JOB_STATE_RUNNING;
    f.quickCow = Ld(j->sDataMoverB.sCow.eQuickCOWOnThisJob);
    f.continuousPoint = j->flContinuousSnapshot ? 1 : 0;
    f.policyID = j->iPolicyID;
    f.volumeGroupID = j->iVolumeGroupID;
    f.policy = j->psPolicy;
    // Without a schedule quiesce and vssFlush keep their zero defaults: no database cover is read
    // and the start's text area stays empty.
    if (MGR_JOB* s = MGR_S_GetMgrJobByID(j->iScheduleID, 0)) {
      f.scheduleFound = true;
      f.quiesce = s->flQuiescing == 1;
      f.vssFlush = s->flVSSFlush;
    }
    // A null link means the list head was never set up, so there is nothing to walk.
    if (j->sAgentsList.Flink)
      for (LIST_ENTRY* e = j->sAgentsList.Flink; e != &j->sAgentsList; e = e->Flink) {
        const JOB_AGENT_INFO_def* a = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
        // The length is bounded by the array, so a name that fills it without a terminating zero
        // is still copied correctly.
        f.agents.emplace_back(a->dwAgentID, std::string(a->szAgentName, strnlen(a->szAgentName, sizeof a->szAgentName)));
      }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return f;
}

// The disk signatures of each agent, in the order the agent reported them;
// false when the registry could not be had or an agent is not in it.
bool ReadAgentDisks(const JobFacts& f, std::vector<std::vector<DWORD>>* pDisks, DWORD* pdwMissing) {
  // Entry i belongs to agent i of the facts; SendLocked relies on the two lists having the same
  // order and size.
  pDisks->assign(f.agents.size(), {});
  if (f.agents.empty()) return true;
  // The missing id is left untouched on this path, so the caller's trace shows 0.
  if (!AGI_S_GetAGI_sAgentInformationList()) return false;
  bool ok = true;
  for (size_t i = 0; i < f.agents.size() && ok; ++i) {
    // The record is used only while the list is held, which is why the signatures are copied out.
    // An unknown agent leaves the loop by break, so that the list is still returned below.
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(f.agents[i].first);
    if (!a) {
      *pdwMissing = f.agents[i].first;
      ok = false;
      break;
    }
    if (a->sKnownPhysicalDisks.Flink)
      for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e != &a->sKnownPhysicalDisks; e = e->Flink)
        (*pDisks)[i].push_back(CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry)->dwSignature);
  }
  AGI_S_ReturnAGI_sAgentInformationList();
  return ok;
}

// One extent of the volume's physical cover with its disk's signature.
struct CoverExtent {
  DWORD diskSignature;
  QWORD start;
  QWORD length;
};

// The physical cover of the volume from the start sector; false on failure.
bool ReadCover(FS_VOLUME_INFO_def* v, QWORD qwStart, std::vector<CoverExtent>* pCover) {
  // The extent list is owned here and goes back through VM_S_FreeExtents once its values are
  // copied.
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  if (!FS_BoundCover(v, qwStart, &list)) return false;
  if (VM_hDBProtectionSemaphore) M_SemaphoreTake(VM_hDBProtectionSemaphore);
  for (VM_PHYSICAL_PARTITION_def* x = list; x; x = x->psNext) {
    // Agents report their disks by signature, so the disk number is turned into one here. An
    // extent whose disk is not in the database is left out without failing the read.
    const VMDB_PHYSICAL_DISK* d = VMDB_GetPhysicalDiskByPhysicalID(x->dwDiskNumber);
    if (d) pCover->push_back({d->dwDiskSignature, x->qwStartSector, x->qwLength});
  }
  if (VM_hDBProtectionSemaphore) M_SemaphoreGive(VM_hDBProtectionSemaphore);
  VM_S_FreeExtents(list);
  return true;
}

// The start's text: policy, database names of the volume group, the tags of
// the scripts that run on the agents. False when the database names could
// not be read.
bool StartText(const JobFacts& f, std::string* pText, bool* pflTags) {
  char databases[8192];
  // Goes in as the room of the buffer and is used afterwards as the length of the names.
  DWORD length = sizeof databases;
  if (!MGR_S_GetDataBaseInformationByClassID(f.volumeGroupID, databases, &length)) return false;
  char head[32];
  // For policy 7 the text begins with "7;" and the database names follow directly.
  snprintf(head, sizeof head, "%d;", f.policyID);
  *pText = head;
  // The scan stops at the first zero, at the returned length, or at 8191 bytes when that length is
  // not below the buffer size.
  pText->append(databases, strnlen(databases, length < sizeof databases ? length : sizeof databases - 1));
  *pflTags = false;
  AGI_POLICY_SCRIPT_TAGS_def tags;
  // A policy without agent scripts is no failure: the text ends after the database names and the
  // tags mark stays false.
  if (!AGI_S_GetAgentScriptTags(f.policyID, &tags)) return true;
  char tag[MGR_SCRIPT_NAME_SIZE * 2 + 64];
  if (tags.flPre) {
    // A set flag gives "no" for ignoring errors. A script named a.cmd with the flag clear gives
    // "<Lock a.cmd><LockIgnoreErr yes>"; the Unlock pair below works the same way.
    snprintf(tag, sizeof tag, "<Lock %s><LockIgnoreErr %s>", tags.szPreName, tags.flPreFlag ? "no" : "yes");
    *pText += tag;
  }
  if (tags.flPost) {
    snprintf(tag, sizeof tag, "<Unlock %s><UnlockIgnoreErr %s>", tags.szPostName, tags.flPostFlag ? "no" : "yes");
    *pText += tag;
  }
  // One timeout serves both scripts, so it is written once if either exists. The mark set with it
  // later becomes AGI_MONITOR_FLAG_SCRIPT_TAGS in the command.
  if (tags.flPre || tags.flPost) {
    snprintf(tag, sizeof tag, "<Timeout %d>", tags.iTimeout);
    *pText += tag;
    *pflTags = true;
  }
  return true;
}

// A copy of the extra buffer in a chunk of the agent interface's pool.
AGI_EXTRA_BUFFER_def* CopyExtra(const AGI_EXTRA_BUFFER_def& extra) {
  // Each post gets a chunk of its own, because the caller goes on using its buffer for the next
  // agent and deletes it at the end.
  auto* c = static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
  if (!c) return nullptr;
  c->dwLength = extra.dwLength;
  // Only the used bytes are copied, so dwLength must already be within the buffer;
  // AGI_S_AppendCoverEntry keeps to that limit.
  memcpy(c->bBufferData, extra.bBufferData, extra.dwLength);
  return c;
}

// The request of one agent, and the rest of the send, over one multi-message.
struct Request {
  DWORD mode;
  DWORD jobID;
  FS_VOLUME_INFO_def* volume;
  DWORD priority;
  QWORD start;
  QWORD length;
  DWORD previousJobID;
};

DWORD CowMode(const Request& r, const JobFacts& f) {
  // Quick mode wins over the volume test: a job with the value 1 is sent as quick whether or not
  // it has a volume.
  if (f.quickCow == 1) return AGI_MONITOR_COW_MODE_QUICK;
  return r.volume ? AGI_MONITOR_COW_MODE_DISK : 0;
}

// Steps of the send under the multi-message lock; 1 sent (or answered at
// once), 0 failed (the multi-message is freed again).
int SendLocked(const Request& r, const JobFacts& f, AGI_MULTI_MESSAGE_def* mm, const AGI_DB_SIGNATURE* psCover,
               const std::vector<std::vector<DWORD>>& disks, const std::vector<CoverExtent>& cover,
               AGI_EXTRA_BUFFER_def* extra, bool tags, int* pflAnswerNow) {
  DWORD dbExchange = 0, dbSqlServer = 0, coverFlags = 0;
  if (f.quiesce)
    for (const AGI_DB_SIGNATURE* s = psCover; s; s = s->psNext) {
      // Both Exchange kinds share one id and one flag, and SQL Server has its own pair. Each id
      // holds the last match in the list.
      if (s->dwKind == AGI_DB_KIND_EXCHANGE || s->dwKind == AGI_DB_KIND_EXCHANGE55) {
        dbExchange = s->dwDatabaseID;
        coverFlags |= AGI_MULTI_COVER_EXCHANGE;
      } else if (s->dwKind == AGI_DB_KIND_SQL_SERVER) {
        dbSqlServer = s->dwDatabaseID;
        coverFlags |= AGI_MULTI_COVER_SQL_SERVER;
      } else {
        // An unknown kind ends the send before an agent has been added or asked.
        DEBUG_STOP_EXECUTION();
        return 0;
      }
    }
  // Stored before the first post, so the flags are in place when answers start to come.
  mm->dwCoverFlags = coverFlags;
  for (size_t i = 0; i < f.agents.size(); ++i) {
    const DWORD agent = f.agents[i].first;
    // Only extents on disks the agent reported are added. For an agent with disks A and B and a
    // cover of two extents on A and one on C, two entries are appended.
    if (r.volume && (r.mode == AGI_MONITOR_START_COW || r.mode == AGI_MONITOR_REFINE_COW))
      for (DWORD disk : disks[i])
        for (const CoverExtent& x : cover)
          if (x.diskSignature == disk && !AGI_S_AppendCoverEntry(extra, disk, x.start, x.length)) return 0;
    // Joining comes before the post, so the agent is already counted when it answers.
    if (!AGI_S_AddAgentToMultiMessage(mm, agent)) return 0;
    VAC_AGENT_COMMAND_INFORMATION c;
    memset(&c, 0, sizeof c);
    INT volumeNumber = MGR_S_getVolumeNumByPolicyAndAgent(f.policyID, f.agents[i].second.c_str());
    // An error does not stop the send; the agent is then given volume number 1.
    if (volumeNumber < 1) {
      PrintToTrace("AGI_SendMonitorCtrl: MGR_S_getVolumeNumByPolicyAndAgent returned an error");
      volumeNumber = 1;
    }
    // The second argument is a byte offset. The 64-bit values at 28 and 36 take eight bytes each,
    // so the next free offset is 44. Offsets 60 and 72 are not set here and stay zero from the
    // memset; 72 is filled by AGI_S_ActivateCOW.
    VAC_S_SetArgument32(&c, 0, r.mode);
    VAC_S_SetArgument32(&c, 4, r.volume ? r.volume->dwVolumeSignature : 0);
    VAC_S_SetArgument32(&c, 8, r.jobID);
    VAC_S_SetArgument32(&c, 12, r.previousJobID);
    VAC_S_SetArgument32(&c, 16, r.mode == AGI_MONITOR_START_COW ? r.priority : 0);
    // The priority means something only for a start; other modes send 0.
    VAC_S_SetArgument32(&c, 20, mm->dwID);
    VAC_S_SetArgument32(&c, 24, CowMode(r, f));
    VAC_S_SetArgument64(&c, 28, r.start);
    VAC_S_SetArgument64(&c, 36, r.length);
    // Both ids are 0 unless the schedule quiesces and the cover holds a database of that kind.
    VAC_S_SetArgument32(&c, 44, dbExchange);
    VAC_S_SetArgument32(&c, 48, dbSqlServer);
    VAC_S_SetArgument32(&c, 52, f.vssFlush);
    // Exactly one of the two VSS flags is chosen, and the script flag is added when the text
    // carries tags.
    VAC_S_SetArgument32(&c, 56, (f.vssFlush ? AGI_MONITOR_FLAG_VSS_FLUSH : AGI_MONITOR_FLAG_NO_VSS_FLUSH) |
                                    (tags ? AGI_MONITOR_FLAG_SCRIPT_TAGS : 0));
    VAC_S_SetArgument32(&c, 64, static_cast<DWORD>(f.policyID));
    VAC_S_SetArgument32(&c, 68, static_cast<DWORD>(volumeNumber));
    VAC_S_SetArgument32(&c, 76, f.continuousPoint);
    // The server-side script has to be run before the agent is told to start, hence its place
    // ahead of the post.
    if (r.volume && r.mode == AGI_MONITOR_START_COW) AGI_S_RunServerPitScript(f.policy, 0, r.jobID, f.state);
    AGI_EXTRA_BUFFER_def* copy = nullptr;
    // Without extra data the command is posted with a null buffer and no chunk is taken from the
    // pool.
    if (extra->dwLength) {
      copy = CopyExtra(*extra);
      if (!copy) {
        EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Sorry, can't get AGI_sAgentsCommandsBufferMemoryPool \n");
        return 0;
      }
    }
    if (!AGI_PostAgentCommand(agent, AGI_CMD_MONITOR_CONTROL, c.abArguments, copy)) {
      EVENT_LOG_TRACE(16, AGI, "AGI_SendMonitorCtrl: sorry, can't post to agent\n");
      return 0;
    }
  }
  EVENT_LOG_TRACE(4, AGI, "AGI_SendMonitorCtrlInternal: command sent to %d agent(s), Job ID [%d], prev ID [%d], mode [%d]\n",
                  static_cast<int>(f.agents.size()), static_cast<int>(r.jobID), static_cast<int>(r.previousJobID),
                  static_cast<int>(r.mode));
  *pflAnswerNow = f.agents.empty();
  // With no agents the loop has done nothing and no reply will come, so the caller is told to
  // answer by itself.
  return 1;
}

// Start or refine on every agent of the job; 1 or 0.
int AGI_SendMonitorCtrl(const Request& r) {
  // Has to succeed first, because the multi-message lock is taken further down without a test.
  if (!AGI_S_InitMultiMessages()) return 0;
  if (r.volume && !FS_IsBound(r.volume)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Sorry, volume is not connected to CM module \n");
    return 0;
  }
  // The job, the disks, the cover, the text and the database signatures are all gathered before
  // the multi-message lock is taken, so that lock covers only filling and posting.
  const JobFacts f = ReadJob(r.jobID);
  if (!f.active) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: can't find Job [%X] info\n", r.jobID);
    return 0;
  }
  std::vector<std::vector<DWORD>> disks;
  DWORD missing = 0;
  if (!ReadAgentDisks(f, &disks, &missing)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: can't find Agent [%X] info\n", missing);
    return 0;
  }
  std::vector<CoverExtent> cover;
  if (r.volume && !ReadCover(r.volume, r.start, &cover)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Sorry, can't VM_S_GetPhysicalCoverOfVolume \n");
    return 0;
  }
  // The extra data: the start's text area, then the cover entries.
  AGI_EXTRA_BUFFER_def* extra = new AGI_EXTRA_BUFFER_def;
  // The buffer is not cleared by new; only the first dwLength bytes count as data.
  extra->dwLength = 0;
  bool tags = false;
  if (r.volume && r.mode == AGI_MONITOR_START_COW) {
    // The area has a fixed size whatever the length of the text, so the cover entries begin at the
    // same offset every time. Clearing it leaves zeros behind the text, or a wholly zero area when
    // the job has no schedule.
    memset(extra->bBufferData, 0, AGI_MONITOR_TEXT_AREA_SIZE);
    extra->dwLength = AGI_MONITOR_TEXT_AREA_SIZE;
    if (f.scheduleFound) {
      std::string text;
      if (!StartText(f, &text, &tags)) {
        EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Sorry, Can't MGR_S_GetDataBaseInformationByClassID \n");
        // Unlike the other failures here, this one also ends the job: its copy-on-write data is
        // queued to be dropped and the job is aborted.
        COW_SYNC_S_AddMessage(COW_DROP_JOB, static_cast<COW_DATA*>(nullptr), r.jobID, 0);
        if (!JOB_S_AbortEx(r.jobID, 1004, r.jobID))
          EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Sorry, JOB_S_Abort [%d]\n", static_cast<int>(r.jobID));
        delete extra;
        return 0;
      }
      if (!AGI_S_PutStartText(extra->bBufferData, text)) {
        delete extra;
        return 0;
      }
    }
  }
  // The database cover counts only when the job's schedule quiesces.
  AGI_DB_SIGNATURE* dbCover = nullptr;
  if (f.quiesce) AGI_S_GetDBCoverByJOBID(r.jobID, &dbCover);
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage();
  int result = 0, answerNow = 0;
  DWORD id = 0;
  if (!mm) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: Sorry, can't get psAgentMultiMessage \n");
  } else {
    mm->dwJobID = r.jobID;
    mm->dwMode = r.mode;
    // Kept in a local because the record is not read again once the lock is given back.
    id = mm->dwID;
    result = SendLocked(r, f, mm, dbCover, disks, cover, extra, tags, &answerNow);
    // A failed send leaves nothing open: agents already asked answer a
    // multi-message that is gone, which is logged and dropped.
    if (!result) AGI_S_FreeMultiMessage(mm);
  }
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  AGI_FreeSignatureList(dbCover);
  delete extra;
  // Nobody will reply for a job without agents, so the reply is made here, with agent 0 and after
  // the lock is given back. Its result becomes the result of the send.
  if (result && answerNow)
    result = AGI_S_MonitorCtrlReply(r.mode, 0, 0, r.jobID, 0, id, nullptr, r.start, r.length);
  return result;
}

}  // namespace

int AGI_S_PutStartText(BYTE* pbArea, const std::string& sText) {
  // The terminating zero must fit too, so a text of exactly the area's size is refused and one
  // byte less is the longest accepted. A refused text leaves the area unchanged.
  if (sText.size() >= AGI_MONITOR_TEXT_AREA_SIZE) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: the start text of %u bytes does not fit the %u bytes of its area\n",
                    static_cast<unsigned>(sText.size()), AGI_MONITOR_TEXT_AREA_SIZE);
    return 0;
  }
  memcpy(pbArea, sText.c_str(), sText.size() + 1);
  return 1;
}

int AGI_S_AppendCoverEntry(AGI_EXTRA_BUFFER_def* psExtra, DWORD dwDiskSignature, QWORD qwStart, QWORD qwLength) {
  // The first test keeps the unsigned subtraction in the second from wrapping around when the
  // length is already over the limit. On failure the buffer and its length are unchanged.
  if (psExtra->dwLength > AGI_MONITOR_MAX_EXTRA_LENGTH ||
      AGI_MONITOR_MAX_EXTRA_LENGTH - psExtra->dwLength < AGI_MONITOR_COVER_ENTRY_SIZE) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendMonitorCtrl: The size of the buffer is exceeded \n");
    return 0;
  }
  BYTE* p = psExtra->bBufferData + psExtra->dwLength;
  // An entry is the signature at 0, the start at 4 and the length at 12, 20 bytes in all, most
  // significant byte first: signature 0x01020304 is stored as 01 02 03 04.
  StoreBe32(p, dwDiskSignature);
  StoreBe64(p + 4, qwStart);
  StoreBe64(p + 12, qwLength);
  psExtra->dwLength += AGI_MONITOR_COVER_ENTRY_SIZE;
  return 1;
}

int AGI_S_StartCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                   QWORD qwLength, DWORD dwBaseJobID) {
  EVENT_LOG_TRACE(4, AGI, "JOB%d: Starting COW on volume 0x%x, from sector %d, length %d sectors, based on JOB%d\n",
                  static_cast<int>(dwJobID), psVolumeInfo ? psVolumeInfo->dwVolumeSignature : 0,
                  static_cast<int>(qwStartSector), static_cast<int>(qwLength), static_cast<int>(dwBaseJobID));
  const Request r{AGI_MONITOR_START_COW, dwJobID, psVolumeInfo, dwPriority, qwStartSector, qwLength, dwBaseJobID};
  // 1 means the commands were posted, not that the agents have started; their replies come later
  // under the multi-message. Only a job without agents has its reply handled within this call.
  if (AGI_SendMonitorCtrl(r)) return 1;
  EVENT_LOG_TRACE(16, AGI, "AGI_S_StartCOW: Failed AGI_SendMonitorCtrl on JOB [%d]\n", static_cast<int>(dwJobID));
  return 0;
}

int AGI_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwStartSector, QWORD qwLength) {
  EVENT_LOG_TRACE(4, AGI, "Refining COW on JOB%d volume 0x%x, from sector %d, length %d sectors\n",
                  static_cast<int>(dwJobID), psVolumeInfo ? psVolumeInfo->dwVolumeSignature : 0,
                  static_cast<int>(qwStartSector), static_cast<int>(qwLength));
  // A refine has no priority and no base job, so both are 0. No text area is built for it either,
  // so its extra data holds cover entries only.
  const Request r{AGI_MONITOR_REFINE_COW, dwJobID, psVolumeInfo, 0, qwStartSector, qwLength, 0};
  if (AGI_SendMonitorCtrl(r)) return 1;
  EVENT_LOG_TRACE(16, AGI, "AGI_S_RefineCOW: Failed AGI_SendMonitorCtrl on JOB [%d]\n", static_cast<int>(dwJobID));
  return 0;
}

// Copies the agent ids under the job-queues lock and posts after giving it back. No multi-message
// is opened, so no answers are counted for this command.
int AGI_S_ActivateCOW(DWORD dwJobID) {
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  std::vector<DWORD> agents;
  DWORD quick = 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  if (!j || j->Id != dwJobID) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateCOW: can't find Job [%d] info\n", static_cast<int>(dwJobID));
    return 0;
  }
  // A job that is active but not running counts as done: 1 is returned, nothing is sent and the
  // sent time is left as it was.
  if (Ld(j->eState) != JOB_STATE_RUNNING) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateCOW: WARNING - JOB%d is not running\n", static_cast<int>(dwJobID));
    return 1;
  }
  // Clears the stamp set by AGI_S_SendBitmapList: the job no longer waits for its bitmaps to be
  // taken.
  St(j->dwBitmapSentTime, DWORD{0});
  quick = Ld(j->sDataMoverB.sCow.eQuickCOWOnThisJob);
  if (j->sAgentsList.Flink)
    for (LIST_ENTRY* e = j->sAgentsList.Flink; e != &j->sAgentsList; e = e->Flink)
      agents.push_back(CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EVENT_LOG_TRACE(4, AGI, "JOB%d: Activate COW\n", static_cast<int>(dwJobID));
  for (DWORD agent : agents) {
    // An agent that is no longer registered is skipped so that the remaining ones still get the
    // command.
    if (!AGI_GetAgentInformationByID(agent)) {
      EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateCOW: job %d - can't find Agent [%X] info\n", static_cast<int>(dwJobID),
                      agent);
      continue;
    }
    VAC_AGENT_COMMAND_INFORMATION c;
    memset(&c, 0, sizeof c);
    // Uses the same argument block as start and refine, but only the mode, the job and the quick
    // value at 72 are filled.
    VAC_S_SetArgument32(&c, 0, AGI_MONITOR_ACTIVATE_COW);
    VAC_S_SetArgument32(&c, 8, dwJobID);
    VAC_S_SetArgument32(&c, 72, quick);
    // A failed post is traced and does not change the result.
    if (!AGI_PostAgentCommand(agent, AGI_CMD_MONITOR_CONTROL, c.abArguments, nullptr))
      EVENT_LOG_TRACE(18, AGI, "AGI_S_ActivateCOW: sorry, can't send command\n");
  }
  // The status and the snapshot are updated after the posts, also when the job has no agents or a
  // post failed.
  JOB_S_DebugUpdateJobStatus(1, dwJobID, AGI_MONITOR_STATUS_ACTIVATED);
  DM_SNAPSHOT_S_CowActivated(dwJobID);
  return 1;
}

int AGI_S_StopCOW(DWORD dwJobID, DWORD dwJobState, DWORD dwPolicyID, DWORD dwAgentID) {
  VAC_AGENT_COMMAND_INFORMATION c;
  memset(&c, 0, sizeof c);
  // Only JOB_STATE_COMPLETED ends the job normally; every other state is sent as an abort.
  VAC_S_SetArgument32(&c, 0, dwJobState == JOB_STATE_COMPLETED ? AGI_MONITOR_END_JOB : AGI_MONITOR_END_JOB_ABORT);
  VAC_S_SetArgument32(&c, 8, dwJobID);
  // The policy id is written as 64 bits at offset 28, the place where start and refine carry the
  // start sector.
  VAC_S_SetArgument64(&c, 28, dwPolicyID);
  // Goes to the one agent given, so ending a job on several agents takes one call for each.
  if (AGI_PostAgentCommand(dwAgentID, AGI_CMD_MONITOR_CONTROL, c.abArguments, nullptr)) return 1;
  EVENT_LOG_TRACE(16, AGI, "AGI_S_StopCOW: Failed AGI_PostAgentCommand on JOB [%d]\n", static_cast<int>(dwJobID));
  return 0;
}
