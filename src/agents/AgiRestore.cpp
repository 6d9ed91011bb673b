/*
 * Asks agents to check permission, unmount and mount around a restore, and acts on their combined
 * answers. A sender stores the job id or disk context in a new multi-message and posts to its
 * agents; the matching reply function marks one agent answered and, after the last, frees the
 * multi-message and continues or ends the restore. With nobody to ask, the sender calls that reply
 * function itself as agent 0. A disk restore goes from granted permission straight to unmounting
 * inside the reply. The guards for the multi-message lock and the job-queues lock are not held
 * together here.
 */
#include "agents/AgiRestore.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "cow/COW.h"
#include "datamover/DmDiskRestore.h"
#include "datamover/DmPost.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "repository/RepMgr.h"
#include "security/Crypto.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "security/Shares.h"
#include "foundation/EventLog.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

const ML_CAT_MESSAGE_def kMessages[] = {
    // (local date and time, the agent's remark)
    {1059, "%s QVS1059I The agent purged the database logs of the snapshot: %s"},
    {1060, "%s QVS1060W The agent did not purge the database logs of the snapshot: %s"},
};
const ML_CAT_MESSAGE_def kShareEvent[] = {
    {5016, "QVS5016W The share list of the snapshot's volume could not be saved."},
};

// The disk-unmount marker: the status of an answer, with this bit once set.
const DWORD kMarkerSet = 0x100u;

// Scoped hold on the multi-message lock. Release() ends it early and clears held, so the
// destructor does not give the semaphore a second time.
struct MultiLock {
  MultiLock() { M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore); }
  ~MultiLock() {
    if (held) M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  }
  void Release() {
    if (held) M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    held = false;
  }
  bool held = true;
};

// Scoped hold on the job-queues lock, skipped while the semaphore handle is null. Constructor and
// destructor each test the handle, so it must not change during the guard's life.
struct JobLock {
  JobLock() {
    if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  }
  ~JobLock() {
    if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
};

// The active job with that id, or null (the caller holds the job-queues lock).
JOB_RECORD_def* ActiveJob(DWORD id) {
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(id);
  return j && j->Id == id ? j : nullptr;
}

// The ids of a list of JOB_AGENT_INFO_def.
std::vector<DWORD> AgentIds(LIST_ENTRY* list) {
  // The ids are copied out so that callers can go on without the lock that protects the list. A
  // head whose Flink is null, as in a zeroed record, counts as empty; otherwise the list must be
  // circular, because the walk ends only on reaching the head again.
  std::vector<DWORD> ids;
  if (!list || !list->Flink) return ids;
  for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink)
    ids.push_back(CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID);
  return ids;
}

void SetLastError(DWORD error) {
  dwLastError = error;
  SetUpdateStatus(UPDATE_STATUS_CATEGORY_LAST_ERROR, 1);
}

// The agents' count of one answer: the multi-message, or null (logged).
AGI_MULTI_MESSAGE_def* Answered(const char* who, DWORD id) {
  // The caller must hold the multi-message lock for as long as it uses the returned pointer, since
  // another reply could free the record otherwise.
  AGI_MULTI_MESSAGE_def* m = AGI_S_FindMultiMessageByID(id);
  if (!m) {
    EVENT_LOG_TRACE(8, AGI, "%s: Could not find Multi-Message %X by ID\n", who, id);
    return nullptr;
  }
  return m;
}

enum class Outcome { Waiting, Silent, Done };

// Marks the agent answered: Waiting while agents are pending, Silent when a
// disconnect finished the multi-message (freed, nobody told), else Done.
Outcome Finish(AGI_MULTI_MESSAGE_def* m, DWORD agent) {
  // The result decides who owns m afterwards: on Waiting it stays in place for the other agents,
  // on Silent it is already freed and must not be touched, and on Done the caller reads what it
  // needs and frees it.
  AGI_S_FindAgentInMultiMessage(m, agent, 1);
  if (m->dwPendingAgents) return Outcome::Waiting;
  if (m->flDone) {
    AGI_S_FreeMultiMessage(m);
    return Outcome::Silent;
  }
  return Outcome::Done;
}

// The common sending steps. Each agent is added, then sent the record that
// fill() completes with the multi-message id. 1 when the request is out
// (agents pending), 0 failed, 2 when no agent was asked (the caller then
// answers as agent 0). *pdwID is the multi-message's id.
template <typename Fill>
int Send(const char* who, DWORD code, AGI_MULTI_MESSAGE_def* m, const std::vector<DWORD>& agents, Fill fill) {
  // Runs under the caller's multi-message lock, so an answer that arrives early waits until all
  // agents are entered. Adding an agent comes before posting to it, so it is counted before its
  // command leaves. The first failure stops the loop.
  for (DWORD agent : agents) {
    if (!AGI_S_AddAgentToMultiMessage(m, agent)) {
      EVENT_LOG_TRACE(8, AGI, "%s: Could not add agent [%d]\n", who, static_cast<int>(agent));
      return 0;
    }
    VAC_AGENT_COMMAND_INFORMATION rec;
    memset(&rec, 0, sizeof rec);
    fill(&rec, m->dwID);
    if (!AGI_PostAgentCommand(agent, code, rec.abArguments, nullptr)) {
      // The code only selects the wording of the trace; any code other than the three named is
      // reported as a permission check.
      if (code == AGI_CMD_MOUNT_VOLUME)
        EVENT_LOG_TRACE(8, AGI, "AGI_MountVolume: Could not post message to agent[%d]\n", static_cast<int>(agent));
      else if (code == AGI_CMD_UNMOUNT_VOLUME)
        EVENT_LOG_TRACE(8, AGI, "AGI_UnMountVolume: Could not post to agent [%d] command [0x%x]\n",
                        static_cast<int>(agent), code);
      else if (code == AGI_CMD_UNMOUNT_DISK_VOLUMES)
        EVENT_LOG_TRACE(8, AGI, "AGI_UnMountDiskVolumes: Could not post to agent\n");
      else
        EVENT_LOG_TRACE(8, AGI, "AGI_CheckDestinationPermissions: Could not post to agent [%d]\n",
                        static_cast<int>(agent));
      return 0;
    }
  }
  // An empty vector skips the loop and leaves nothing pending, which gives 2; with agents still
  // awaited the result is 1.
  return m->dwPendingAgents ? 1 : 2;
}

// The agents of an active job (read under the job-queues lock, before the
// multi-message lock is taken); false (logged) when the job is not active.
bool JobAgents(const char* who, DWORD jobId, std::vector<DWORD>* agents) {
  JobLock g;
  JOB_RECORD_def* j = ActiveJob(jobId);
  if (!j) {
    EVENT_LOG_TRACE(8, AGI, "%s: Could not find Job [%d] info\n", who, static_cast<int>(jobId));
    return false;
  }
  *agents = AgentIds(&j->sAgentsList);
  return true;
}

// A new multi-message of a job; null (logged) when none can be had. The
// caller holds the multi-message lock.
AGI_MULTI_MESSAGE_def* JobMulti(const char* who, DWORD jobId, DWORD value) {
  AGI_MULTI_MESSAGE_def* m = AGI_S_GetMultiMessage();
  if (!m) {
    EVENT_LOG_TRACE(8, AGI, "%s: Could not get a Multi-Message\n", who);
    return nullptr;
  }
  // The job id is all that the job's reply functions take from here to find the job again; they
  // look the record up anew instead of keeping a pointer to it.
  m->dwJobID = jobId;
  m->dwCallerValue = value;
  return m;
}

// The names of a permission request: each shorter than 124 bytes.
bool NamesFit(const char* who, const char* machine, const char* domain) {
  // strnlen stops at 124 bytes, so an unterminated name is not read further. A name of 123
  // characters passes and leaves room for the terminator in its field; 124 characters, or a null
  // pointer, are refused.
  if (!machine || strnlen(machine, AGI_PERMISSION_NAME_SIZE) >= AGI_PERMISSION_NAME_SIZE) {
    EVENT_LOG_TRACE(14, AGI, "%s: Local machine name too long.\n", who);
    return false;
  }
  if (!domain || strnlen(domain, AGI_PERMISSION_NAME_SIZE) >= AGI_PERMISSION_NAME_SIZE) {
    EVENT_LOG_TRACE(14, AGI, "%s: Domain name too long.\n", who);
    return false;
  }
  return true;
}

// Lays out the request shared by the job and disk forms. The text fields follow each other without
// gaps: machine at 13, domain at 13 + 124 = 137, SID text at 137 + 124 = 261, and the form word at
// 261 + 513 = 774. Changing one size moves everything behind it. The form is 0 for a job and 1 for
// a disk; a null SID text is sent as an empty string.
void FillPermission(VAC_AGENT_COMMAND_INFORMATION* r, DWORD signature, DWORD jobId, DWORD id, const char* machine,
                    const char* domain, const char* sid, DWORD form) {
  VAC_S_SetArgument32(r, 0, signature);
  VAC_S_SetArgument32(r, 4, jobId);
  VAC_S_SetArgument32(r, 8, id);
  r->abArguments[12] = 1;
  snprintf(reinterpret_cast<char*>(r->abArguments + 13), AGI_PERMISSION_NAME_SIZE, "%s", machine);
  snprintf(reinterpret_cast<char*>(r->abArguments + 137), AGI_PERMISSION_NAME_SIZE, "%s", domain);
  snprintf(reinterpret_cast<char*>(r->abArguments + 261), AGI_PERMISSION_SID_TEXT_SIZE, "%s", sid ? sid : "");
  VAC_S_SetArgument32(r, AGI_PERMISSION_FORM_OFFSET, form);
}

// Accepts null, so the error paths of the permission check can call it before they know whether a
// login was given. A failed release is only logged.
void FreeLogin(SECURITY_SID_def* login) {
  if (login && !SECURITY_S_FreeSID(login))
    EVENT_LOG_TRACE(18, AGI, "AGI_FreeClonedSecuritySID: SECURITY_S_FreeSID failed\n");
}

int PostToJob(const char* who, DWORD jobId, DWORD command) {
  // Lookup and post happen under one hold of the job-queues lock, so the record cannot leave the
  // queue between them. Callers release the multi-message lock first.
  JobLock g;
  JOB_RECORD_def* j = ActiveJob(jobId);
  if (!j) {
    EVENT_LOG_TRACE(8, AGI, "%s: Could not find job %d\n", who, static_cast<int>(jobId));
    return 0;
  }
  if (!DM_S_PostMessage(j, command, nullptr, 0)) {
    EVENT_LOG_TRACE(8, AGI, "%s: Could not post message to DM\n", who);
    return 0;
  }
  return 1;
}

}  // namespace

int AGI_RESTORE_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  // 5016 is registered only when the catalogue does not have it yet, which is why it has a table
  // of its own; the other two are registered unconditionally.
  if (!ml_catIsMessageKnown(5016)) ml_catRegisterMessages(kShareEvent, 1);
  return 1;
}

// ---------------------------------------------------------------- a job's requests

int AGI_MountVolume(DWORD dwJobID, DWORD dwValue) {
  std::vector<DWORD> agents;
  // The agent ids are collected and the job-queues lock is dropped again before the multi-message
  // lock is taken; keep that order, so the two are not nested.
  if (!JobAgents("AGI_MountVolume", dwJobID, &agents)) return 0;
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = JobMulti("AGI_MountVolume", dwJobID, dwValue);
  if (!m) return 0;
  const int r = Send("AGI_MountVolume", AGI_CMD_MOUNT_VOLUME, m, agents, [&](VAC_AGENT_COMMAND_INFORMATION* rec, DWORD id) {
    VAC_S_SetArgument32(rec, 0, dwValue);
    VAC_S_SetArgument32(rec, 4, dwJobID);
    VAC_S_SetArgument32(rec, 8, id);
  });
  // The id is copied while the lock is held, because after Release() the last answer may free m.
  // The lock must also be given up before the reply function is called, which takes it itself.
  const DWORD id = m->dwID;
  lock.Release();
  return r == 2 ? AGI_MountVolumeReply(0, id) : r;
}

int AGI_UnMountVolume(DWORD dwJobID, DWORD dwDestinationVolume, DWORD dwUnmountOption, DWORD flIncremental) {
  std::vector<DWORD> agents;
  if (!JobAgents("AGI_UnMountVolume", dwJobID, &agents)) return 0;
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = JobMulti("AGI_UnMountVolume", dwJobID, dwDestinationVolume);
  if (!m) return 0;
  const int r = Send("AGI_UnMountVolume", AGI_CMD_UNMOUNT_VOLUME, m, agents,
                     [&](VAC_AGENT_COMMAND_INFORMATION* rec, DWORD id) {
                       VAC_S_SetArgument32(rec, 0, dwDestinationVolume);
                       VAC_S_SetArgument32(rec, 4, dwJobID);
                       VAC_S_SetArgument32(rec, 8, id);
                       // Byte 12 asks for an incremental unmount with 3 and a plain one with 1. In
                       // the answer, AGI_UnMountVolumeReply reads the same two values as
                       // incremental possible and as full restore needed.
                       rec->abArguments[12] = flIncremental ? 3 : 1;
                       rec->abArguments[13] = static_cast<BYTE>(dwUnmountOption);
                     });
  const DWORD id = m->dwID;
  lock.Release();
  // With no agent to ask, status 1 counts as a successful unmount, so the job goes on; an
  // incremental restore becomes a full one on this path.
  return r == 2 ? AGI_UnMountVolumeReply(0, id, 1) : r;
}

// Asks the job's agents whether the user may write to the volume. Conversion, name checks and the
// domain filter all run before the multi-message lock is taken, so a refusal there leaves no
// multi-message behind. Each exit passes through FreeLogin, so the caller must not use psLogin
// afterwards.
int AGI_CheckDestinationPermissions(DWORD dwJobID, DWORD dwVolumeSignature, SECURITY_SID_def* psLogin) {
  static const char* const kWho = "AGI_CheckDestinationPermissions";
  char sid[AGI_PERMISSION_SID_TEXT_SIZE];
  // The length is compared with the array before the conversion, which reads that many bytes from
  // abySid.
  if (!psLogin || psLogin->dwSidLength > sizeof psLogin->abySid ||
      !CRYPTO_S_ConvertByteToAscii(psLogin->abySid, static_cast<int>(psLogin->dwSidLength), sid, sizeof sid)) {
    EVENT_LOG_TRACE(18, AGI, "AGI_CheckDestinationPermissions: CRYPTO_S_ConvertByteToAscii failed. \n");
    FreeLogin(psLogin);
    return 0;
  }
  if (!NamesFit(kWho, psLogin->szClientHost, psLogin->szDomain)) {
    FreeLogin(psLogin);
    return 0;
  }
  std::vector<DWORD> all, agents;
  if (!JobAgents(kWho, dwJobID, &all)) {
    FreeLogin(psLogin);
    return 0;
  }
  // Only agents the user's domain may reach are asked.
  for (DWORD a : all) {
    // An agent without registry information is left out just like one the domain may not reach. If
    // the filter removes every agent, Send returns 2 and the reply function is called with
    // permission 0, which aborts the job with 1012.
    AGI_AGENT_INFORMATION_def* info = AGI_GetAgentInformationByID(a);
    if (info && SECURITY_S_CheckADUserAccessToServer(psLogin, info->szLogicName)) agents.push_back(a);
  }
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = JobMulti(kWho, dwJobID, dwVolumeSignature);
  if (!m) {
    lock.Release();
    FreeLogin(psLogin);
    return 0;
  }
  const int r = Send(kWho, AGI_CMD_CHECK_PERMISSION, m, agents, [&](VAC_AGENT_COMMAND_INFORMATION* rec, DWORD id) {
    FillPermission(rec, dwVolumeSignature, dwJobID, id, psLogin->szClientHost, psLogin->szDomain, sid, 0);
  });
  const DWORD id = m->dwID;
  lock.Release();
  // The login is freed only after Send, because the fill function reads the host and domain names
  // straight from it.
  FreeLogin(psLogin);
  return r == 2 ? AGI_CheckDestinationPermissionsReply(0, id, 0) : r;
}

// ---------------------------------------------------------------- a disk restore's requests

namespace {

// The common steps of the disk forms: a multi-message for the context's
// agents, sent; on failure the disk restore ends with reason 100. As Send,
// with *pdwID the multi-message's id.
template <typename Fill>
int SendForDisk(const char* who, DWORD code, MGR_UNMOUNT_DISK_VOLUMES* ctx, DWORD signature, Fill fill,
                DWORD* pdwID) {
  // Differs from the job senders in that the context, not a job id, travels in the multi-message.
  // The context and its agent list must therefore stay valid until the last answer. A failure is
  // reported to the repository manager from here, after the lock is dropped, so callers only
  // return 0.
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = AGI_S_GetMultiMessage();
  int r = 0;
  if (!m) {
    EVENT_LOG_TRACE(8, AGI, "%s: Could not get a Multi-Message\n", who);
  } else {
    m->dwCallerValue = signature;
    m->pCallerContext = ctx;
    r = Send(who, code, m, AgentIds(&ctx->sAgentsList), fill);
    *pdwID = m->dwID;
  }
  lock.Release();
  if (r == 0) AGI_CheckDestinationDiskPermissionsFailed(ctx, signature, AGI_DISK_RESTORE_NO_CHECK);
  return r;
}

}  // namespace

int AGI_CheckDestinationDiskPermissionsFailed(MGR_UNMOUNT_DISK_VOLUMES* psContext, DWORD dwDiskSignature,
                                              DWORD dwReason) {
  // The context's agents go before the repository manager hears of the
  // failure: once it has, the context is its owner's again.
  if (psContext) MGR_S_FreeAgentsInformationList(&psContext->sAgentsList);
  // From this call on psContext is not touched, which is why the signature comes as a parameter of
  // its own. Volume updates resume even if the message could not be sent.
  if (!REP_MGR_S_SendDiskRestoreCheckFailed(dwDiskSignature, dwReason))
    EVENT_LOG_TRACE(14, AGI, "AGI_CheckDestinationPermissionsReply: REP_MGR_S_SendDiskRestoreCheckFailed FAILED.\n");
  VM_S_ResumeUpdate();
  return 1;
}

int AGI_CheckDestinationDiskPermissions(MGR_UNMOUNT_DISK_VOLUMES* psContext, const char* pszSidText,
                                        const char* pszMachineName, const char* pszDomainName) {
  static const char* const kWho = "AGI_CheckDestinationDiskPermissions";
  // Without a context there is nothing to report against, so this returns 0 silently; each later
  // failure goes through AGI_CheckDestinationDiskPermissionsFailed. A null SID text is allowed, an
  // overlong one is not.
  if (!psContext) return 0;
  const DWORD signature = psContext->dwPhysicalDiskSignature;
  if (!NamesFit(kWho, pszMachineName, pszDomainName) ||
      (pszSidText && strnlen(pszSidText, AGI_PERMISSION_SID_TEXT_SIZE) >= AGI_PERMISSION_SID_TEXT_SIZE)) {
    AGI_CheckDestinationDiskPermissionsFailed(psContext, signature, AGI_DISK_RESTORE_NO_CHECK);
    return 0;
  }
  DWORD id = 0;
  const int r = SendForDisk(
      kWho, AGI_CMD_CHECK_PERMISSION, psContext, signature,
      [&](VAC_AGENT_COMMAND_INFORMATION* rec, DWORD multi) {
        FillPermission(rec, signature, 0, multi, pszMachineName, pszDomainName, pszSidText, 1);
      },
      &id);
  if (r == 0) return 0;
  if (r == 2) {
    // Nobody was asked, so the answer is built here. Permission 0 means denied, which ends the
    // disk restore with reason 108 and returns 0. The signature in the arguments only feeds the
    // trace.
    BYTE args[VAC_COMMAND_ARGUMENTS_SIZE] = {};
    memcpy(args, &signature, 4);
    return AGI_CheckDestinationDiskPermissionsReply(0, id, args, 0);
  }
  return 1;
}

// Second stage of a disk restore, normally started by the permission reply with the same context,
// whose agent list is read again for this request.
int AGI_UnMountDiskVolumes(DWORD dwDiskSignature, MGR_UNMOUNT_DISK_VOLUMES* psContext, BYTE bOption) {
  if (!psContext) return 0;
  DWORD id = 0;
  const int r = SendForDisk(
      "AGI_UnMountDiskVolumes", AGI_CMD_UNMOUNT_DISK_VOLUMES, psContext, dwDiskSignature,
      [&](VAC_AGENT_COMMAND_INFORMATION* rec, DWORD multi) {
        VAC_S_SetArgument32(rec, 0, dwDiskSignature);
        // There is no job id in this record, so the multi-message id sits at offset 4 and the two
        // option bytes at 8 and 9. AGI_RestoreAction reads the answer at the matching places,
        // unlike the volume forms with their id at offset 8.
        VAC_S_SetArgument32(rec, 4, multi);
        rec->abArguments[8] = 1;
        rec->abArguments[9] = bOption;
      },
      &id);
  if (r == 0) return 0;
  // With no agents there is nothing to unmount, so status 1 is passed and the restore continues.
  return r == 2 ? AGI_UnMountDiskVolumesReply(0, id, 1) : 1;
}

// ---------------------------------------------------------------- replies

int AGI_MountVolumeReply(DWORD dwAgentID, DWORD dwID) {
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = Answered("AGI_MountVolumeReply", dwID);
  if (!m) return 0;
  const Outcome o = Finish(m, dwAgentID);
  if (o != Outcome::Done) return 1;
  // The answers carry no status that is looked at, so the data mover is told as soon as all have
  // come in. The job id is saved before the multi-message is freed.
  const DWORD job = m->dwJobID;
  AGI_S_FreeMultiMessage(m);
  lock.Release();
  return PostToJob("AGI_MountVolumeReply", job, DM_EXECUTION_JOB_AGENT_MOUNT_VOLUMES_REPLY);
}

int AGI_UnMountVolumeReply(DWORD dwAgentID, DWORD dwID, DWORD dwStatus) {
  static const char* const kWho = "AGI_UnMountVolumeReply";
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = Answered(kWho, dwID);
  if (!m) return 0;
  // Statuses 1 and 3 are successes. Any other sets dwResult for good, so one failing agent fails
  // the whole request even if later agents succeed.
  if (dwStatus != 1 && dwStatus != 3) m->dwResult = 1;
  const Outcome o = Finish(m, dwAgentID);
  if (o != Outcome::Done) return 1;
  const DWORD jobId = m->dwJobID;
  const bool failed = m->dwResult != 0;
  AGI_S_FreeMultiMessage(m);
  lock.Release();

  INT reason = 0;  // the abort, decided under the job-queues lock and made after it
  DWORD error = 0;
  {
    JobLock g;
    JOB_RECORD_def* j = ActiveJob(jobId);
    if (!j) {
      EVENT_LOG_TRACE(8, AGI, "%s: Could not find job %d\n", kWho, static_cast<int>(jobId));
      return 0;
    }
    // Only the last answer's status decides how an incremental restore goes on. Status 1 turns it
    // into a full restore. Status 3 keeps it incremental if the source differs from the snapshot
    // it builds on: source 120 on 110 continues, while 110 on 110 leaves nothing to copy and
    // aborts with 1013.
    if (j->eType == JOB_TYPE_RESTORE && j->sMount.flIncrementalRestore) {
      if (dwStatus == 1) {
        j->sMount.flIncrementalRestore = 0;
        j->eSubType = JOB_SUB_TYPE_FULL;
      } else if (dwStatus == 3 && j->dwSourceJobID != j->sMount.dwBuildOnSnapshot) {
        j->eSubType = JOB_SUB_TYPE_INCREMENTAL;
      } else {
        // The snapshot last restored there (3), or a failure: nothing to restore.
        reason = dwStatus == 3 ? AGI_ABORT_INCREMENTAL_NOT_NEEDED : AGI_ABORT_UNMOUNT_FAILED;
      }
    }
    // The message is posted inside the same lock as the subtype change, so the data mover is told
    // about the very record that was just updated.
    if (!reason && !failed) {
      if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0)) {
        EVENT_LOG_TRACE(8, AGI, "AGI_UnMountVolumeReply: Could not post message to DM\n");
        return 0;
      }
      return 1;
    }
  }
  // Incremental restores that stop take this exit, before the status is examined below, so they
  // leave dwLastError alone.
  if (reason) {
    JOB_S_AbortEx(jobId, reason);
    EVENT_LOG_TRACE(12, AGI, "AGI_UnMountVolumeReply: failed to create incremental restore same job and allready "
                             "unmounted no need for full.\n");
    return 1;
  }
  EVENT_LOG_TRACE(8, AGI, "AGI_UnMountVolumeReply:JOB_S_Abort unmount failed\n");
  // Suppose a restore that is not incremental gets 4 and then 1: dwResult is set but dwStatus is
  // 1, so the job aborts with 1014 and no last error. With 4 as the last answer it aborts with
  // 7014 and the refused error.
  if (dwStatus == 4) {
    reason = AGI_ABORT_UNMOUNT_REFUSED;
    error = REP_MGR_RESTORE_UNMOUNT_REFUSED;
  } else {
    // Status 2, and an earlier agent's failure whatever came last.
    reason = AGI_ABORT_UNMOUNT_FAILED;
    if (dwStatus == 2) error = REP_MGR_RESTORE_UNMOUNT_FAILED;
  }
  JOB_S_AbortEx(jobId, reason);
  if (error) SetLastError(error);
  return 1;
}

int AGI_CheckDestinationPermissionsReply(DWORD dwAgentID, DWORD dwID, DWORD dwPermission) {
  static const char* const kWho = "AGI_CheckDestinationPermissionsReply";
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = Answered(kWho, dwID);
  if (!m) return 0;
  // One grant is enough, the reverse of the unmount rule: answers 0, 1, 0 let the restore
  // continue, and only a round without a single 1 aborts it.
  if (dwPermission == 1) m->dwResult = 1;
  if (Finish(m, dwAgentID) != Outcome::Done) return 1;
  const DWORD jobId = m->dwJobID;
  const bool permitted = m->dwResult != 0;
  AGI_S_FreeMultiMessage(m);
  lock.Release();
  if (!permitted) {
    // Every restore that no agent permits stops here, an incremental one too.
    {
      // The lookup only tells whether there is still a job to abort; the lock is dropped again
      // before JOB_S_AbortEx is called.
      JobLock g;
      if (!ActiveJob(jobId)) {
        EVENT_LOG_TRACE(8, AGI, "%s: Could not find job %d\n", kWho, static_cast<int>(jobId));
        return 0;
      }
    }
    EVENT_LOG_TRACE(8, AGI, "AGI_CheckDestinationPermissionsReply:JOB_S_Abort [%5d]write permission denied\n",
                    static_cast<int>(jobId));
    JOB_S_AbortEx(jobId, AGI_ABORT_PERMISSION_DENIED);
    return 1;
  }
  return PostToJob(kWho, jobId, DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS_REPLY);
}

int AGI_CheckDestinationDiskPermissionsReply(DWORD dwAgentID, DWORD dwID, const BYTE* pbArguments,
                                             DWORD dwPermission) {
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = Answered("AGI_CheckDestinationPermissionsReply", dwID);
  if (!m) return 0;
  if (dwPermission == 1) m->dwResult = 1;
  if (Finish(m, dwAgentID) != Outcome::Done) return 1;
  // The context pointer is taken out before the multi-message is freed, and the lock is dropped
  // before the next stage, because AGI_UnMountDiskVolumes takes it again for a multi-message of
  // its own.
  auto* ctx = static_cast<MGR_UNMOUNT_DISK_VOLUMES*>(m->pCallerContext);
  const bool permitted = m->dwResult != 0;
  AGI_S_FreeMultiMessage(m);
  lock.Release();
  if (!ctx) return 0;
  if (!permitted) {
    DWORD signature = 0;
    // The signature from the answer is used for the trace alone; the failure is reported with the
    // one held in the context.
    if (pbArguments) memcpy(&signature, pbArguments, 4);
    EVENT_LOG_TRACE(6, AGI, "AGI_CheckDestinationPermissionsReply: permision denied for volume signature 0x%x.\n",
                    signature);
    AGI_CheckDestinationDiskPermissionsFailed(ctx, ctx->dwPhysicalDiskSignature, AGI_DISK_RESTORE_PERMISSION_DENIED);
    return 0;
  }
  // If sending fails, SendForDisk has already reported reason 100 and resumed the updates, so a
  // trace is all that is added here.
  if (!AGI_UnMountDiskVolumes(ctx->dwPhysicalDiskSignature, ctx, 0)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_CheckDestinationPermissionsReply: AGI_UnMountDiskVolumes FAILED.\n");
    return 0;
  }
  return 1;
}

int AGI_UnMountDiskVolumesReply(DWORD dwAgentID, DWORD dwID, DWORD dwStatus) {
  MultiLock lock;
  AGI_MULTI_MESSAGE_def* m = Answered("AGI_UnMountDiskVolumesReply", dwID);
  if (!m) return 0;
  // The first answer's status, then every status other than 1.
  if (!(m->dwResult & kMarkerSet) || dwStatus != 1) m->dwResult = kMarkerSet | (dwStatus & 0xFF);
  if (Finish(m, dwAgentID) != Outcome::Done) return 1;
  auto* ctx = static_cast<MGR_UNMOUNT_DISK_VOLUMES*>(m->pCallerContext);
  // Answers 1, 4, 1 take dwResult through 0x101, 0x104 and again 0x104, so marker is 4: a later 1
  // does not hide a failure. The extra bit tells a stored status 0 from no answer yet. Among
  // several failures the last one wins.
  const DWORD marker = m->dwResult & 0xFF;
  AGI_S_FreeMultiMessage(m);
  lock.Release();
  if (!ctx) return 0;
  if (marker == 1) {
    ctx->dwUnmountStatus = dwStatus;
  } else {
    ctx->dwUnmountStatus = marker;
    EVENT_LOG_TRACE(8, AGI, "AGI_UnMountDiskVolumesReply:JOB_S_Abort unmount failed\n");
  }
  // A failed unmount is passed on the same way as a good one; the repository manager learns the
  // difference from dwUnmountStatus, which must be set before this call. The context is not used
  // after it.
  if (!REP_MGR_S_SendDiskRestoreContinue(ctx)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_UnMountDiskVolumesReply: Could not post message to REP_MGR\n");
    return 0;
  }
  return 1;
}

int AGI_CheckJobState(DWORD dwAgentID, DWORD dwJobID, DWORD dwValue) {
  DWORD state = AGI_JOB_STATE_NOT_ACTIVE;
  {
    // The lock covers only the lookup in the active queue and is gone before the history is read
    // from file.
    JobLock g;
    if (ActiveJob(dwJobID)) state = AGI_JOB_STATE_ACTIVE;
  }
  if (state != AGI_JOB_STATE_ACTIVE) {
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    // dwMountAfterRestore starts as 1 so that a lookup which does not fill it in cannot pass the
    // test for 0. A job no longer active is thus reported active only when its history shows a
    // restore that was not to be mounted afterwards.
    info.dwType = 1;
    info.dwMountAfterRestore = 1;
    if (JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1) &&
        info.dwType == JOB_TYPE_RESTORE && info.dwMountAfterRestore == 0)
      state = AGI_JOB_STATE_ACTIVE;
  }
  VAC_AGENT_COMMAND_INFORMATION rec;
  memset(&rec, 0, sizeof rec);
  // The agent's own value goes back in word 0 and the job id in word 1, the same places they had
  // in its question.
  VAC_S_SetArgument32(&rec, 0, dwValue);
  VAC_S_SetArgument32(&rec, 4, dwJobID);
  VAC_S_SetArgument32(&rec, 8, state);
  if (!AGI_PostAgentCommand(dwAgentID, AGI_CMD_JOB_STATE, rec.abArguments, nullptr)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_CheckJobState: Could not post message to agent [%d]\n", static_cast<int>(dwAgentID));
    return 0;
  }
  return 1;
}

int AGI_S_GetSharesForLabel(DWORD dwAgentID, DWORD dwVolumeSignature, DWORD dwJobID) {
  if (!AGI_GetAgentInformationByID(dwAgentID)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_GetSharesForLabel - [%d] agent id not valid\n", static_cast<int>(dwAgentID));
    return 0;
  }
  EVENT_LOG_TRACE(8, AGI, "AGI_S_GetSharesForLabel [%x],[%d]\n", dwVolumeSignature, static_cast<int>(dwJobID));
  VAC_AGENT_COMMAND_INFORMATION rec;
  memset(&rec, 0, sizeof rec);
  VAC_S_SetArgument32(&rec, 0, dwVolumeSignature);
  VAC_S_SetArgument32(&rec, 4, dwJobID);
  return AGI_PostAgentCommand(dwAgentID, AGI_CMD_SHARES_OF_VOLUME, rec.abArguments, nullptr) ? 1 : 0;
}

int AGI_S_SetSharesForLabelReply(AGI_MESSAGE_def* psMessage) {
  if (!psMessage || !psMessage->psCommand) return 0;
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  // The answer begins with the job id, whereas the request sent by AGI_S_GetSharesForLabel has the
  // volume signature there and the job id second.
  const DWORD jobId = VAC_S_GetArgument32(rec, 0);
  DWORD length = VAC_S_GetArgument32(rec, 4);
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(rec);
  // Never more than the extra buffer holds, whatever the length word says.
  const DWORD held = extra ? (extra->dwLength < AGI_EXTRA_BUFFER_DATA_SIZE ? extra->dwLength : AGI_EXTRA_BUFFER_DATA_SIZE)
                           : 0;
  // If the record claims 5000 bytes but the extra buffer holds 300, 300 are written; without an
  // extra buffer the length becomes 0.
  if (length > held) length = held;
  char path[64];
  // Job 12 gives JOB12\SHARE.DAT. The longest DWORD has ten digits, so 64 bytes are ample.
  snprintf(path, sizeof path, "JOB%u%cSHARE.DAT", jobId, '\\');
  // Failing to save the list does not fail the reply: the job gets event 5016 if it is still
  // active, and the result remains 1.
  if (!SECURITY_S_StreamShareToFileFromBuffer(path, extra ? extra->bBufferData : nullptr, length)) {
    {
      JobLock g;
      if (JOB_RECORD_def* j = ActiveJob(jobId)) JOB_S_AddEventEx(j, 5016);
    }
    EVENT_LOG_TRACE(14, AGI, "AGI_S_SetSharesForLabelReply: failed add share to file\n");
  }
  return 1;
}

int AGI_HandlePurgeLogsReply(const BYTE* pbArguments) {
  // A zero first byte means there is no purge result to record, which counts as handled.
  if (!pbArguments || !pbArguments[0]) return 1;
  DWORD purgedWord, jobId;
  // The fields at 1 and 29 are not aligned for a DWORD, so they are copied out instead of read
  // through a cast pointer.
  memcpy(&purgedWord, pbArguments + 1, 4);
  memcpy(&jobId, pbArguments + 29, 4);
  const bool purged = purgedWord == 3;
  // The remark may fill the argument area up to its end without a terminator. The extra byte makes
  // room for one, and strnlen keeps the scan inside the area.
  char remark[VAC_COMMAND_ARGUMENTS_SIZE - 45 + 1];
  const size_t n = strnlen(reinterpret_cast<const char*>(pbArguments + 45), VAC_COMMAND_ARGUMENTS_SIZE - 45);
  memcpy(remark, pbArguments + 45, n);
  remark[n] = 0;
  // Only a purge reported as done with an empty remark is dropped; an unsuccessful one is recorded
  // as 1060 even when the remark is empty.
  if (purged && !remark[0]) {
    EVENT_LOG_TRACE(18, AGI, "AGI_HandlePurgeLogsReply: nothing was done.");
    return 1;
  }
  const DWORD now = static_cast<DWORD>(time(nullptr));
  char date[ML_CAT_DATE_SIZE];
  ml_catDateFormatToString(&now, date);
  char* text = nullptr;
  ml_catSprintf(&text, purged ? 1059 : 1060, date, remark);
  JOB_EVENT_def event;
  memset(&event, 0, sizeof event);
  // The text is copied, and cut if too long, into the event, so the catalogue's buffer can be
  // freed at once.
  snprintf(event.szText, sizeof event.szText, "%s", text ? text : "");
  ml_catFreeNotNull(text);
  LIST_ENTRY events;
  InitializeHeadList(&events);
  // The list links a record on this stack frame, so both are valid only until the function
  // returns.
  InsertTailList(&events, &event.sListEntry);
  if (!JOB_S_UpdatePurgeLogsInConfigurationFile(jobId, purged ? 1 : 0, &events, remark))
    EVENT_LOG_TRACE(14, AGI, "AGI_HandlePurgeLogsReply: Unexpected job id [%d]\n", static_cast<int>(jobId));
  return 1;
}

// ---------------------------------------------------------------- dispatch

int AGI_RestoreAction(AGI_MESSAGE_def* psMessage) {
  // psMessage and its psCommand are used without a test, so the caller must supply both.
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  const DWORD agent = psMessage->dwAgentID;
  // Word n lies at byte offset 4 * n, so word(2) is the multi-message id that the volume and
  // permission senders put at offset 8.
  auto word = [&](DWORD n) { return VAC_S_GetArgument32(rec, 4 * n); };
  switch (rec->dwCommandCode.get()) {
    case AGI_CMD_MOUNT_VOLUME_REPLY:
      return AGI_MountVolumeReply(agent, word(2));
    case AGI_CMD_UNMOUNT_VOLUME_REPLY:
      return AGI_UnMountVolumeReply(agent, word(2), rec->abArguments[12]);  // low byte of word 3
    case AGI_CMD_UNMOUNT_DISK_VOLUMES_REPLY:
      return AGI_UnMountDiskVolumesReply(agent, word(1), rec->abArguments[8]);  // low byte of word 2
    case AGI_CMD_CHECK_PERMISSION_REPLY:
      // Both permission forms answer with the same code; the form word at offset 774, 1 for a
      // disk, tells whether a context or a job is waiting.
      if (VAC_S_GetArgument32(rec, AGI_PERMISSION_FORM_OFFSET) == 1)
        return AGI_CheckDestinationDiskPermissionsReply(agent, word(2), rec->abArguments, rec->abArguments[12]);
      return AGI_CheckDestinationPermissionsReply(agent, word(2), rec->abArguments[12]);
    case AGI_CMD_JOB_STATE_QUESTION:
      return AGI_CheckJobState(agent, word(1), word(0));
    case AGI_CMD_SHARES_OF_VOLUME_REPLY:
      return AGI_S_SetSharesForLabelReply(psMessage);
    default:
      // -1 is kept apart from 0, so the caller can tell a code that belongs elsewhere from a reply
      // whose handling failed.
      return -1;
  }
}
