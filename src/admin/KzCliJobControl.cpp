// Job control, retention and restore commands. A refused restore answers
// integer 0 and its message in string 3 (and the number in string 2 for an
// uncertain job); a context copied for a restore is freed on every refusal
// and otherwise passes to the job or the repository manager.
#include "admin/KzCliJobControl.h"

#include "admin/KzCli.h"
#include "admin/KzCliInfo.h"
#include "admin/KzCliRun.h"
#include "admin/KzCliText.h"
#include "admin/UpdateStatus.h"
#include "catalog/CLCache.h"
#include "cow/ContJob.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmUtil.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/EventLog.h"
#include "foundation/List.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobFlags.h"
#include "jobs/JobLookups.h"
#include "manager/MGR.h"
#include "manager/MgrCleanup.h"
#include "manager/MgrConfLists.h"
#include "repository/RepMgr.h"
#include "security/Security.h"
#include "service/CLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

// ---- parsers -------------------------------------------------------------------

int KZCLI_ParseRetentionCommand(const char* pszText, int* piSub, int* piJob) {
  int sub = 0, job = 0;
  // The spelling "Retension" is part of the text the clients send and must stay. "Retension
  // Command: 3, 57" gives sub-command 3 and job 57; further numbers, as in a list of jobs, are
  // left to RetentionCommand.
  if (!pszText || sscanf(pszText, "Retension Command: %d, %d", &sub, &job) != 2) return 0;
  *piSub = sub;
  *piJob = job;
  return 1;
}

int KZCLI_ParseRetentionActionType(const char* pszText) {
  int type = 0;
  // A missing or unreadable action type is not an error: it counts as 0.
  if (!pszText || sscanf(pszText, "ActionType:%d", &type) != 1) return 0;
  return type;
}

int KZCLI_ParseVolumeRestore(const char* pszText, KZCLI_VOLUME_RESTORE_def* psOut) {
  if (!pszText || !psOut) return 0;
  *psOut = {};
  std::string text(pszText);
  // %255s ends at a blank, so this two-word name would be cut after its first word. "Viewable" has
  // eight letters, so offset 8 is the blank, which becomes '_'. The changed text no longer
  // matches, so the search finds the next one and ends.
  for (size_t at = text.find("Viewable Storage"); at != std::string::npos; at = text.find("Viewable Storage", at))
    text[at + 8] = '_';
  unsigned signature = 0;
  int n = 0;
  // Two forms of the request are accepted, with and without a restore type. The form has to be
  // chosen first, because one format would stop at the part the other lacks.
  if (text.find("RestoreType: ") != std::string::npos) {
    // The computer name ends at white space, so a blank must stand before the following '|'.
    // "RunId: 12, Signature: 0x1a, RestoreType: 2 | Computer: HOST | Cont[0]" fills all five
    // fields.
    n = sscanf(text.c_str(), "RunId: %d, Signature: 0x%x, RestoreType: %d | Computer: %255s | Cont[%d]", &psOut->iRun,
               &signature, &psOut->iRestoreType, psOut->szComputer, &psOut->iCont);
  } else {
    n = sscanf(text.c_str(), "RunId: %d, Signature: 0x%x | Computer: %255s | Cont[%d]", &psOut->iRun, &signature,
               psOut->szComputer, &psOut->iCont);
    if (n == 4) n = 5;  // the restore type defaults to 0
  }
  psOut->dwSignature = signature;
  // On a refusal the record may be partly filled; only a result of 1 makes its fields usable.
  return n == 5 ? 1 : 0;
}

int KZCLI_ParseLastRestore(const char* pszText, KZCLI_LAST_RESTORE_def* psOut) {
  if (!pszText || !psOut) return 0;
  *psOut = {};
  unsigned source = 0, destination = 0;
  // The width of 8 holds each signature to 32 bits. All four fields are required; here no restore
  // type is assumed when it is missing.
  const int n = sscanf(pszText,
                       "SourceVolumeSignature: 0x%08x, DestinationVolumeSignature: 0x%08x, RestoreType: %d, "
                       "Destination Computer: %255s",
                       &source, &destination, &psOut->iRestoreType, psOut->szComputer);
  psOut->dwSource = source;
  psOut->dwDestination = destination;
  return n == 4 ? 1 : 0;
}

int KZCLI_ParseDiskRestore(const char* pszText, DWORD* pdwDisk, const char** ppszJobs, size_t* pnJobs) {
  *pdwDisk = 0;
  *ppszJobs = nullptr;
  *pnJobs = 0;
  if (!pszText) return 0;
  // The request has a first word, the job list, "to " and the disk in hexadecimal. In "Restore
  // 12,13 to 1F" the list is "12,13 " with its trailing blank, and the disk is 31.
  const char* to = strstr(pszText, "to ");
  if (!to) return 0;
  char* end = nullptr;
  // Text that is no number gives disk 0, which DiskRestoreCommand refuses with a message of its
  // own.
  const unsigned long disk = strtoul(to + 3, &end, 16);
  *pdwDisk = static_cast<DWORD>(disk);
  // The list starts after the first blank. If that blank does not lie before "to ", the list stays
  // null although the result is 1, so the caller must test the pointer. It points into the request
  // and has no terminator of its own.
  const char* blank = strchr(pszText, ' ');
  if (blank && blank < to) {
    *ppszJobs = blank + 1;
    *pnJobs = static_cast<size_t>(to - (blank + 1));
  }
  return 1;
}

namespace {

// The restore messages: our own texts.
const ML_CAT_MESSAGE_def kMessages[] = {
    {KZCLI_RESTORE_BAD_PARAMETERS, "QVS7100E The restore request could not be read"},
    {KZCLI_RESTORE_NO_PERMISSION, "QVS7101E Your user may not restore this snapshot"},
    {KZCLI_RESTORE_JOB_NOT_FOUND, "QVS7102E The snapshot was not found"},
    {KZCLI_RESTORE_CHAIN_HELD, "QVS7103E A cleanup or a chain erase is running on this chain; try again later"},
    {KZCLI_RESTORE_DESTINATION_BUSY, "QVS7104E A restore or snapshot of the destination volume is running"},
    {KZCLI_RESTORE_TEXT_TOO_LONG, "QVS7105E The restore request is too long"},
    {KZCLI_RESTORE_NOT_LOGGED_ON, "QVS7106E You are not logged on"},
    {KZCLI_RESTORE_CONTEXT_COPY, "QVS7107E Your logon could not be passed to the restore"},
    {KZCLI_RESTORE_SIZE_CHECK, "QVS7108E The size of the destination could not be checked"},
    {KZCLI_RESTORE_SIZE_MISMATCH, "QVS7109E The destination's size does not fit the snapshot"},
    {KZCLI_RESTORE_JOB_REFUSED, "QVS7110E The restore job could not be started"},
    {KZCLI_RESTORE_NO_POLICY, "QVS7111E The policy %s does not exist"},
    {KZCLI_RESTORE_NO_MESSAGE, "QVS7112E The repository manager is busy; try again later"},
    {KZCLI_RESTORE_DISK_ZERO, "QVS7113E No destination disk was given"},
    {KZCLI_RESTORE_DISK_NOT_LOGGED_ON, "QVS7114E You are not logged on"},
    {KZCLI_RESTORE_DISK_CONTEXT_COPY, "QVS7115E Your logon could not be passed to the disk restore"},
    {KZCLI_RESTORE_DISK_BAD_TEXT, "QVS7116E The disk restore request could not be read"},
    {KZCLI_RESTORE_LISTED_NOT_FOUND, "QVS7117E A snapshot of the disk restore was not found"},
    {KZCLI_RESTORE_LISTED_UNCERTAIN, "QVS7118W A snapshot of the disk restore is uncertain"},
    {KZCLI_RESTORE_UNCERTAIN, "QVS7560W The snapshot is uncertain"},
    {KZCLI_ABORT_BY_POLICY, "QVS1001W The job was aborted with the runs of its schedule or policy by the administrator at "
                            "%d.%d.%d.%d"},
    {KZCLI_ABORT_BY_CLIENT, "QVS1017W The job was aborted by the administrator at %d.%d.%d.%d"},
    {1528, "QVS1528I The administrator asked to delete the catalogs of the chain of job %d"},
    {5513, "QVS5513W A restore could not be started because the cleanup runs on the chain %s"},
};

// A refused restore: integer 0, the message in string 3.
int Refuse(KZCLI_EXEC_def* e, int iMessage, const char* pszArgument = nullptr) {
  // A refusal still counts as a handled command, hence the result of 1: the client learns of it
  // from integer 0 and the strings.
  e->iInteger = 0;
  // An argument is passed only for a message with a %s in it, the missing policy's name.
  if (pszArgument)
    CopyErrorMsgToBuffer(e->pszString3, e->dwString3Capacity, iMessage, pszArgument);
  else
    CopyErrorMsgToBuffer(e->pszString3, e->dwString3Capacity, iMessage);
  // The number in string 2 lets a client recognise an uncertain snapshot without reading the
  // message, and repeat the request with the ignore word in string 3. It is written after the
  // message, because the argument may itself be string 2.
  if (iMessage == KZCLI_RESTORE_UNCERTAIN || iMessage == KZCLI_RESTORE_LISTED_UNCERTAIN)
    snprintf(e->pszString2, KZCLI_STRING_LIMIT, "%d", iMessage);
  return 1;
}

// String 3 is input here, so this has to be asked before Refuse puts a message there.
bool Ignores(const KZCLI_EXEC_def* e) { return strcmp(e->pszString3, KZCLI_IGNORE_INCONSISTENCY) == 0; }

// 1 when a cleanup or a manual chain erase forbids a restore of the chain
// (customer-log 5513 with the chain's text when the cleanup refused).
bool ChainHeld(DWORD dwPolicy, DWORD dwVolume) {
  char text[DM_CLEANUP_DESCRIPTION_SIZE] = "";
  // The cleanup is asked about this one chain, policy and volume together, and fills text with its
  // description.
  if (!DM_CLEANUP_S_IsOperationAllowed(dwPolicy, dwVolume, DM_CLEANUP_OPERATION_RESTORE, text)) {
    CLOG_Add(5513, text);
    return true;
  }
  // The manual erase has a single flag for the whole server, so while it is set every chain counts
  // as held.
  return JOB_flInManualEraseChain.load() != 0;
}

// The history view of a snapshot a restore names; 1/0.
int ReadSnapshot(DWORD dwJob, JOB_BROWSE_INFO_def* psInfo) {
  memset(psInfo, 0, sizeof *psInfo);
  // The three fields preset to 1 after the clearing are the ones the callers use: policy and
  // volume for ChainHeld, the integrity level for Uncertain. A caller that needs another field
  // should look at this list first.
  psInfo->iPolicyID = 1;
  psInfo->dwVolumeID = 1;
  psInfo->szBackupIntegrityLevel[0] = 1;
  // Job 0 is refused without a look-up. Since the record is cleared at the start, one record can
  // serve several calls in a row, as in DiskRestoreCommand.
  return dwJob && KZCLI_S_GetJOBBrowseInfoFromFileByID(dwJob, JOB_BROWSE_INFO_FROM_HISTORY, psInfo, 1, 1);
}

bool Uncertain(const JOB_BROWSE_INFO_def& i) { return strcmp(i.szBackupIntegrityLevel, "Uncertain") == 0; }

// Adds a restore job under the job-queues lock; the context passes to the
// job (freed by it on refusal). 1/0.
int AddRestoreJob(const char* pszText, SECURITY_SID_def* psContext) {
  // The wait is limited, so a restore request cannot hang behind a long hold of the queues; it is
  // refused instead.
  if (!MGR_hJobQueuesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SNAPSHOT_LOCK_WAIT_MS)) {
    // The job never got the context in this case, so it is freed here. That way a caller hands
    // over its copy for good, whatever the result. The context may be null for a restore without a
    // logon.
    if (psContext) SECURITY_S_FreeSID(psContext);
    return 0;
  }
  const int r = JOB_S_Add(JOB_TYPE_RESTORE, pszText, nullptr, 1, psContext);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Only a result of exactly 1 means that the job was added.
  return r == 1 ? 1 : 0;
}

// ---- suspend and abort -----------------------------------------------------------

int SuspendCommand(KZCLI_EXEC_def* e) {
  // A zero or negative ID answers 0 and never reaches the job list, where the cast would make it a
  // large number.
  e->iInteger = e->iInteger > 0 ? JOB_S_Suspend(static_cast<DWORD>(e->iInteger)) : 0;
  return 1;
}

int AbortCommand(KZCLI_EXEC_def* e) {
  const DWORD job = static_cast<DWORD>(e->iInteger);
  bool active = false;
  // The reason and the administrator mark are set on the record under the lock, before the abort
  // itself, so that they are in place when the job ends. The record pointer is not used after the
  // lock is given back; JOB_S_AbortEx gets the ID instead.
  if (e->iInteger > 0 && MGR_hJobQueuesProtectionSemaphore) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (JOB_RECORD_def* j = JOB_S_GetActiveJobByID(job)) {
      j->iAbortReason = 1;
      j->flAbortedByAdministrator = 1;
      active = true;
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  // A job that is no longer active has nothing left to abort, so the client gets 1, as after a
  // successful abort.
  if (!active) {
    EVENT_LOG_TRACE(4, KZ_CLI,
                    "KZCLI_QueLM_Exec_Command:in case KZCLI_COMMAND_TYPE_JOB_ABORT: Can't JOB_S_GetActiveJobByID [%d] - no "
                    "longer active\n",
                    e->iInteger);
    e->iInteger = 1;
    return 1;
  }
  // The address is taken byte by byte in memory order, to fill the four numbers of the message.
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(&e->dwIPAddress);
  const int r = JOB_S_AbortEx(job, KZCLI_ABORT_BY_CLIENT, ip[0], ip[1], ip[2], ip[3]);
  if (!r)
    EVENT_LOG_TRACE(16, KZ_CLI, "KZCLI_QueLM_Exec_Command:in case KZCLI_COMMAND_TYPE_JOB_ABORT: Failed JOB_S_AbortEx [%d]\n",
                    e->iInteger);
  e->iInteger = r;
  return 1;
}

// ---- retention --------------------------------------------------------------------

// Posts one retention request; 1 posted, 0 when no message could be had.
int PostRetention(DWORD dwType, DWORD dwJob, DWORD dwWait, DWORD dwEraseFlag, DWORD dwActionType) {
  // Without the queue nothing can be posted, so the request ends here with 0.
  if (!JOB_sRetentionPolicyMessageQueue) return 0;
  JOB_RETENTION_MESSAGE_def r = {};
  r.dwType = dwType;
  r.dwJobID = dwJob;
  r.dwWait = dwWait;
  // The parameters and the message fields have different names: the erase flag goes into
  // dwCheckPolicy, the action type into dwEraseMode. Keep the pairs in mind when adding a call.
  r.dwCheckPolicy = dwEraseFlag;
  r.dwEraseMode = dwActionType;
  // The work itself is not done here: a result of 1 says that the request was queued, not that
  // anything was erased.
  const int posted = JOB_S_PostRetentionMessage(r);
  if (!posted)
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_TYPE_RETENSION_COMMAND: no message for the retention request\n");
  return posted == 1 ? 1 : 0;
}

// The command is registered for every logged-on client because its listing and status sub-commands
// need no more. The right for the erasing ones is therefore tested here, and a missing session
// counts as no right.
bool MayErase(const KZCLI_EXEC_def* e) { return e->psSession && e->psSession->flLoggedOn && e->psSession->flMayConfigure; }

int RetentionCommand(KZCLI_EXEC_def* e) {
  // Sub-commands 0 and 1 list the jobs an erase or a consolidation would cover, 2 erases a chain,
  // 3 consolidates, 4 erases a list of jobs, 5 asks for the chain's status and 6 deletes catalogs.
  // 5, every refusal and a failed check in 2 answer with the integer alone; the rest end in a data
  // reply.
  int sub = -1, job = 0;
  if (!KZCLI_ParseRetentionCommand(e->pszString1, &sub, &job) || sub < 0 || sub > 6) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_RETENSION_COMMAND: not a retention command [%.100s]\n",
                    e->pszString1);
    e->iInteger = 0;
    return 1;
  }
  // Erasures change the repository: they need the configuration right.
  if ((sub == 2 || sub == 3 || sub == 4 || sub == 6) && !MayErase(e)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_RETENSION_COMMAND: sub-command %d refused: no configuration right\n",
                    sub);
    e->iInteger = 0;
    return 1;
  }
  // Read from string 2 and used by sub-commands 0 and 2 only.
  const int actionType = KZCLI_ParseRetentionActionType(e->pszString2);
  const DWORD id = static_cast<DWORD>(job);
  if (sub == 5) {
    e->iInteger = KZCLI_CheckChainStatusBySnapshotID(e->psSession, job, 0);
    return 1;
  }
  if (sub == 2) {
    // The chain is checked before anything is posted. Any status but 1 goes back as the integer,
    // and nothing is queued.
    const int status = KZCLI_CheckChainStatusBySnapshotID(e->psSession, job, 0);
    if (status != 1) {
      e->iInteger = status;
      return 1;
    }
    PostRetention(JOB_RETENTION_MESSAGE_TYPE_ERASE_CHAIN, id, 0, 0, static_cast<DWORD>(actionType));
  } else if (sub == 3) {
    PostRetention(JOB_RETENTION_MESSAGE_TYPE_CONSOLIDATE, id, 0, 0, 0);
  } else if (sub == 4) {
    // The parser kept only the first job, so the list is read again from behind the first comma:
    // in "Retension Command: 4, 10, 11" that is " 10, 11".
    const char* cursor = strchr(e->pszString1, ',');
    cursor = cursor ? cursor + 1 : "";
    int listed = 0;
    // Each listed job becomes a message of its own, with the wait, the check and the erase mode
    // all 1. Zero and negative numbers are skipped without ending the list.
    while (KZCLI_NextListedId(&cursor, &listed))
      if (listed > 0)
        PostRetention(JOB_RETENTION_MESSAGE_TYPE_ERASE_CHAIN, static_cast<DWORD>(listed), 1, 1, 1);
  } else if (sub == 6) {
    // The customer log records the request before it is posted, so the entry exists even if no
    // message can be had.
    CLOG_Add(1528, job);
    PostRetention(JOB_RETENTION_MESSAGE_TYPE_DELETE_CATALOGS, id, 0, 0, 0);
  }
  char* out = reinterpret_cast<char*>(e->pbReplyBuffer);
  DWORD used = 0;
  // For the posting sub-commands nothing more is written, so this zero byte is their whole reply.
  // It also serves a list in which no snapshot job is found.
  out[0] = 0;
  if (sub == 0 || sub == 1) {
    LIST_ENTRY list;
    InitializeHeadList(&list);
    int warning = 0;
    if (sub == 0) {
      // A failed status is only traced here; the list is still built, unlike in sub-command 2,
      // where it stops the request.
      if (KZCLI_CheckChainStatusBySnapshotID(e->psSession, job, 0) != 1)
        EVENT_LOG_TRACE(8, KZ_CLI,
                        "KZCLI_QueLM_Exec_Command (RETENTION_OP_TYPE_LIST_ERASE): KZCLI_CheckChainStatusBySnapshotID "
                        "failed for job id %d. probably action item doesn't exist\n",
                        job);
      warning = JOB_S_EraseChainOfJOBS(id, &list, nullptr, 1, 1, actionType);
    } else {
      warning = JOB_S_ConsolidateAndEraseByJOB(id, &list, nullptr, 1, 1);
    }
    // The warning is used as an index, so it is checked against the table's size first; 0, a
    // number outside the table and an empty table entry all give an empty text.
    const char* text = warning > 0 && warning < JOB_RETENTION_WARNINGS && JOB_RetentionPolicyWarinngAsString[warning]
                           ? JOB_RetentionPolicyWarinngAsString[warning]
                           : "";
    if (warning) EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_RETENSION_COMMAND: Warning [%s]\n", text);
    // After warning 6 the call is repeated with its fifth argument 0 instead of 1, into the same
    // list. The warning text chosen above stays as it is and is sent if the list is still empty.
    if (sub == 0 && warning == 6) JOB_S_EraseChainOfJOBS(id, &list, nullptr, 1, 0, actionType);
    if (IsListEmpty(&list)) {
      // The '@' signs let the client tell a warning from a list of jobs; without a warning the
      // reply is "@@".
      used = static_cast<DWORD>(snprintf(out, KZ_AGENT_REPLY_BUFFER_SIZE, "@%s@", text));
    } else {
      for (LIST_ENTRY* l = list.Flink; l != &list; l = l->Flink) {
        const JOB_BROWSE_INFO_def* b = CONTAINING_RECORD(l, JOB_BROWSE_INFO_def, sLink);
        // Entries of other types may stand in the list too; only snapshot jobs are named to the
        // client.
        if (b->dwType != JOB_TYPE_SNAPSHOT) continue;
        char item[16];
        // Each job is its number and a '$', so jobs 12 and 13 become "12$13$". Sixteen bytes hold
        // the longest int with its '$' and terminator.
        const int n = snprintf(item, sizeof item, "%d$", static_cast<int>(b->dwJobID));
        // The list ends at the first number that does not fit, so no number is sent in part.
        if (used + static_cast<DWORD>(n) >= KZ_AGENT_REPLY_BUFFER_SIZE) break;
        memcpy(out + used, item, static_cast<size_t>(n));
        used += static_cast<DWORD>(n);
      }
    }
    // Gives the listed records back. It has to follow the loop, which reads them in place.
    JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, &list, nullptr);
  }
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = used ? used : 1;  // a data reply carries at least one byte
  return 1;
}

int ConsolidationStateCommand(KZCLI_EXEC_def* e) {
  // The || binds before the ?:, so either a manual chain erase or a running cleanup gives 1.
  e->iInteger = JOB_flInManualEraseChain.load() || DM_CLEANUP_S_IsCleanupHappening() ? 1 : 0;
  return 1;
}

int VolumeRestoreStatusCommand(KZCLI_EXEC_def* e) {
  DWORD signature = 0;
  // A signature that cannot be read gives 0, the same answer as for a volume with nothing running.
  e->iInteger = KZCLI_ParseHex(e->pszString1, &signature)
                    ? JOB_S_IsRestoreOrSnapshotInProgressBySignature(signature, 1)
                    : 0;
  return 1;
}

// ---- restores --------------------------------------------------------------------

int VolumeRestoreCommand(KZCLI_EXEC_def* e) {
  // The checks run in a fixed order: permission, snapshot, held chain, certainty, busy
  // destination, length, logon, size. The context is copied near the end, so that only the size
  // check has a copy to free.
  KZCLI_VOLUME_RESTORE_def r;
  if (!KZCLI_ParseVolumeRestore(e->pszString1, &r)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "Volume Restore failed. Failed to parse the command parameters: %.200s\n", e->pszString1);
    return Refuse(e, KZCLI_RESTORE_BAD_PARAMETERS);
  }
  char text[256];
  // For run 12, signature 0x1A, type 2, integer 5 and computer HOST the text is
  // "JOB12,0x1A,2,5,HOST". snprintf returns the length of the uncut text, which is what the limit
  // is compared with further down.
  const int length = snprintf(text, sizeof text, "JOB%d,0x%X,%d,%d,%s", r.iRun, static_cast<unsigned>(r.dwSignature),
                              r.iRestoreType, e->iInteger, r.szComputer);
  INT needsLogon = 0;
  // Besides the permission itself, the call tells through needsLogon whether the restore has to
  // run with the client's logon.
  if (KZCLI_CheckPermissions(r.iRun, static_cast<int>(r.dwSignature), r.szComputer, &needsLogon, e->dwIPAddress,
                             e->wPort) != 1)
    return Refuse(e, KZCLI_RESTORE_NO_PERMISSION);
  auto info = std::make_unique<JOB_BROWSE_INFO_def>();
  if (r.iRun <= 0 || !ReadSnapshot(static_cast<DWORD>(r.iRun), info.get())) return Refuse(e, KZCLI_RESTORE_JOB_NOT_FOUND);
  // The policy and volume of the snapshot name its chain, so this check can only follow a
  // successful ReadSnapshot.
  if (ChainHeld(static_cast<DWORD>(info->iPolicyID), info->dwVolumeID)) return Refuse(e, KZCLI_RESTORE_CHAIN_HELD);
  // The ignore word skips this one check; the held chain, the busy destination and the size are
  // still tested.
  if (!Ignores(e) && Uncertain(*info)) return Refuse(e, KZCLI_RESTORE_UNCERTAIN);
  if (JOB_S_IsRestoreOrSnapshotInProgressBySignature(r.dwSignature, 1)) return Refuse(e, KZCLI_RESTORE_DESTINATION_BUSY);
  if (length < 0 || static_cast<DWORD>(length) >= KZCLI_RESTORE_TEXT_LIMIT) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_VOLUME_RESTORE: command too long - failed. \n");
    return Refuse(e, KZCLI_RESTORE_TEXT_TOO_LONG);
  }
  // Stays null when no logon is needed, and the job is then added without a context.
  SECURITY_SID_def* copy = nullptr;
  if (needsLogon) {
    SECURITY_SID_def* context = KZ_AGENT_S_GetJavaClientSID(e->dwIPAddress, e->wPort);
    if (!context) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_VOLUME_RESTORE: not loged on - exiting. \n");
      return Refuse(e, KZCLI_RESTORE_NOT_LOGGED_ON);
    }
    // The job gets a copy of its own, since it frees the context it is given, and the client's
    // session keeps using the original.
    copy = SECURITY_S_CloneSID(context);
    if (!copy) {
      EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_VOLUME_RESTORE: SECURITY_S_CloneSID failed. \n");
      return Refuse(e, KZCLI_RESTORE_CONTEXT_COPY);
    }
  }
  DWORD fits = 0;
  if (!JOB_S_CheckSizeMatchForRestore(static_cast<DWORD>(r.iRun), r.dwSignature, &fits) || !fits) {
    // The last refusal before AddRestoreJob takes the copy over, and so the last place where it
    // has to be freed here.
    if (copy) SECURITY_S_FreeSID(copy);
    return Refuse(e, fits ? KZCLI_RESTORE_SIZE_CHECK : KZCLI_RESTORE_SIZE_MISMATCH);
  }
  // The suffix needs at most 19 bytes: " Cont[", eleven characters for the number, "]" and the
  // terminator. With 32 more bytes than text it cannot be cut.
  char job[sizeof text + 32];
  snprintf(job, sizeof job, "%s Cont[%d]", text, r.iCont);
  // No free on this refusal: AddRestoreJob has taken the copy over in either case, and a second
  // free would hit released memory.
  if (!AddRestoreJob(job, copy)) return Refuse(e, KZCLI_RESTORE_JOB_REFUSED);
  e->iInteger = 1;
  return 1;
}

int LastRestoreCommand(KZCLI_EXEC_def* e) {
  KZCLI_LAST_RESTORE_def r;
  if (!KZCLI_ParseLastRestore(e->pszString1, &r)) return Refuse(e, KZCLI_RESTORE_BAD_PARAMETERS);
  INT policyId = 0;
  if (!MGR_hJobQueuesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SNAPSHOT_LOCK_WAIT_MS))
    return Refuse(e, KZCLI_RESTORE_JOB_REFUSED);
  // The policy's ID is read while the list is held (a look-up that gives
  // the lock back before its record is read could read a removed one).
  bool found = false;
  // The test for a null link covers a list head that was not set up yet. The walk stops at the
  // first policy whose name matches, without regard to case.
  for (LIST_ENTRY* l = MGR_sActionItemsList.Flink; l && l != &MGR_sActionItemsList && !found; l = l->Flink) {
    const MGR_ACTION_ITEM_def* p = CONTAINING_RECORD(l, MGR_ACTION_ITEM_def, sLink);
    if (strcasecmp(p->szName, e->pszString2) == 0) {
      found = true;
      policyId = p->iID;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Only the number copied under the lock is used from here on, not the policy's record.
  if (!found) return Refuse(e, KZCLI_RESTORE_NO_POLICY, e->pszString2);
  // The request names no snapshot, so the chain comes from the policy and the source volume.
  if (ChainHeld(static_cast<DWORD>(policyId), r.dwSource)) return Refuse(e, KZCLI_RESTORE_CHAIN_HELD);
  if (JOB_S_IsRestoreOrSnapshotInProgressBySignature(r.dwDestination, 1)) return Refuse(e, KZCLI_RESTORE_DESTINATION_BUSY);
  char text[256];
  // "JOB0" stands where VolumeRestoreCommand puts a run, followed by the policy, source and
  // destination in hexadecimal. Policy 3, source 0x1A, destination 0x2B and type 1 begin as
  // "JOB0,0x3,0x1A,0x2B,1,". The client's address and port follow as signed decimals.
  const int length = snprintf(text, sizeof text, "JOB0,0x%X,0x%X,0x%X,%d,%d,%d,%d,%s", static_cast<unsigned>(policyId),
                              static_cast<unsigned>(r.dwSource), static_cast<unsigned>(r.dwDestination),
                              r.iRestoreType, static_cast<int>(e->dwIPAddress), static_cast<int>(e->wPort),
                              e->iInteger, r.szComputer);
  if (length < 0 || static_cast<DWORD>(length) >= KZCLI_RESTORE_TEXT_LIMIT) return Refuse(e, KZCLI_RESTORE_TEXT_TOO_LONG);
  // A logon is required for every request of this kind, without asking whether it is needed. All
  // other checks are done by now, so no later refusal here has a copy to free.
  SECURITY_SID_def* context = KZ_AGENT_S_GetJavaClientSID(e->dwIPAddress, e->wPort);
  if (!context) return Refuse(e, KZCLI_RESTORE_NOT_LOGGED_ON);
  SECURITY_SID_def* copy = SECURITY_S_CloneSID(context);
  if (!copy) return Refuse(e, KZCLI_RESTORE_CONTEXT_COPY);
  if (!AddRestoreJob(text, copy)) return Refuse(e, KZCLI_RESTORE_JOB_REFUSED);
  e->iInteger = 1;
  return 1;
}

int DiskRestoreCommand(KZCLI_EXEC_def* e) {
  DWORD disk = 0;
  const char* jobs = nullptr;
  size_t jobsLength = 0;
  if (!KZCLI_ParseDiskRestore(e->pszString1, &disk, &jobs, &jobsLength)) return Refuse(e, KZCLI_RESTORE_DISK_BAD_TEXT);
  if (!disk) return Refuse(e, KZCLI_RESTORE_DISK_ZERO);
  int preserveSignature = 0, preserveLetters = 0;
  // Both options stay 0 when string 2 is empty or does not match. If it breaks off after the first
  // number, only the letters option stays 0.
  if (e->pszString2[0]) sscanf(e->pszString2, "preserve_sig %d preserve_letters %d", &preserveSignature, &preserveLetters);
  // The whole request travels on to the repository manager, so one that is too long is refused
  // instead of arriving with its end cut off.
  if (strlen(e->pszString1) >= KZCLI_DISK_RESTORE_TEXT_LIMIT || strlen(e->pszString1) >= REP_MGR_RESTORE_TEXT_SIZE)
    return Refuse(e, KZCLI_RESTORE_DISK_BAD_TEXT);
  // The ignore word skips the whole pass over the list, so a snapshot that cannot be found is not
  // noticed here either.
  if (!Ignores(e)) {
    if (!jobs) return Refuse(e, KZCLI_RESTORE_DISK_BAD_TEXT);
    // The list lies in the middle of string 1, with "to " and the disk behind it. The copy gives
    // it an end, so that the reader of the IDs cannot take the disk for another job.
    const std::string list(jobs, jobsLength);
    const char* cursor = list.c_str();
    int id = 0;
    auto info = std::make_unique<JOB_BROWSE_INFO_def>();
    // The first job that is missing or uncertain refuses the whole restore, before anything is
    // copied or posted.
    while (KZCLI_NextListedId(&cursor, &id)) {
      if (id <= 0 || !ReadSnapshot(static_cast<DWORD>(id), info.get())) return Refuse(e, KZCLI_RESTORE_LISTED_NOT_FOUND);
      if (Uncertain(*info)) return Refuse(e, KZCLI_RESTORE_LISTED_UNCERTAIN);
    }
  }
  SECURITY_SID_def* context = KZ_AGENT_S_GetJavaClientSID(e->dwIPAddress, e->wPort);
  if (!context) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_DISK_RESTORE: not loged on - exiting. \n");
    return Refuse(e, KZCLI_RESTORE_DISK_NOT_LOGGED_ON);
  }
  SECURITY_SID_def* copy = SECURITY_S_CloneSID(context);
  if (!copy) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_DISK_RESTORE: SECURITY_S_CloneSID failed. \n");
    return Refuse(e, KZCLI_RESTORE_DISK_CONTEXT_COPY);
  }
  auto m = std::make_unique<REP_MGR_MESSAGE_def>();
  // The message is initialized first; the fields below are filled in afterwards, so that the
  // set-up cannot overwrite them.
  REP_MGR_S_InitMessage(m.get(), REP_MGR_DISK_RESTORE, disk);
  // The callback of the message has two parameters and RepMgrCallback takes one, so the second is
  // dropped here. The lambda captures nothing, which is what lets it serve as a plain function
  // pointer.
  m->pfnCompletion = [](int iResult, DWORD) { RepMgrCallback(static_cast<DWORD>(iResult)); };
  snprintf(m->szRestoreText, sizeof m->szRestoreText, "%s", e->pszString1);
  m->psSecurityContext = copy;
  m->adwRestoreWords[1] = static_cast<DWORD>(preserveSignature);
  m->adwRestoreWords[2] = static_cast<DWORD>(preserveLetters);
  // The client's integer has to be stored before the next statement replaces it with the result of
  // the posting.
  m->adwRestoreWords[3] = static_cast<DWORD>(e->iInteger);
  e->iInteger = REP_MGR_S_PostMessage(m.get());
  if (!e->iInteger) {
    // A message that was not accepted leaves the copy with this function. Once it is posted, the
    // repository manager owns the copy and it must not be freed here.
    SECURITY_S_FreeSID(copy);
    return Refuse(e, KZCLI_RESTORE_NO_MESSAGE);
  }
  return 1;
}

int FileLevelRestoreCommand(KZCLI_EXEC_def* e) {
  // "RunId: %d": the snapshot's network path in the advanced share with its
  // terminator, or one zero byte when the run is unknown or has no path.
  e->dwReplyKind = KZCLI_REPLY_DATA;
  // The one-byte reply is set up before any check, so each early return already has a complete
  // answer.
  e->pbReplyBuffer[0] = 0;
  e->dwDataLength = 1;
  INT run = 0;
  if (!KZCLI_ParseRunEventsRequest(e->pszString1, &run) || run <= 0) return 1;
  char path[KZCLI_FILE_LEVEL_PATH_SIZE];
  DWORD length = sizeof path;
  // The length does not count the terminator, so it must stay below the buffer's size. A path of
  // 20 characters is sent as 21 bytes.
  if (CLCACHE_GetPathForSnapshotJob(static_cast<DWORD>(run), path, &length, 0) && length < sizeof path) {
    memcpy(e->pbReplyBuffer, path, length + 1);
    e->dwDataLength = length + 1;
  }
  return 1;
}

int CompareSnapshotsCommand(KZCLI_EXEC_def* e) {
  e->iInteger = DM_SNAPSHOT_JOB_Compare(e->pszString1);
  return 1;
}

int CleanupNowCommand(KZCLI_EXEC_def* e) {
  // Integer 1 asks for a start; any other value asks the running cleanup to stop.
  if (e->iInteger == 1) {
    DWORD started = 0;
    // The integer becomes the value reported in started, or 0 if the call itself fails.
    e->iInteger = MGR_S_InitiateCleanUpProcessIfAllowed(&started) ? static_cast<INT>(started) : 0;
  } else {
    e->iInteger = MGR_S_StopCleanUpProcessASAP();
  }
  return 1;
}

// ---- continuous protection ---------------------------------------------------

// Stops the newest continuous job of a snapshot job (stopped by the user).
int StopContinuousCommand(KZCLI_EXEC_def* e) {
  const unsigned long job = static_cast<DWORD>(e->iInteger);
  DWORD last = 0;
  // The client names the snapshot job, but what can be stopped is the newest continuous job behind
  // it, so that ID is looked up first. If none is found, nothing is stopped and the answer is 0.
  if (CONT_JOB_S_GetLastContJobID(static_cast<DWORD>(job), &last) != 1) {
    EVENT_LOG_TRACE(14, KZ_CLI,
                    "KZCLI_COMMAND_TYPE_ABORT_CDP_ON_RUN: Failed to Stop CDP. CONT_JOB_S_GetLastContJobID failed on job "
                    "%lu\n",
                    job);
    e->iInteger = 0;
    return 1;
  }
  EVENT_LOG_TRACE(4, KZ_CLI, "KZCLI_COMMAND_TYPE_ABORT_CDP_ON_RUN: Stop CDP on job %lu last job is %lu\n", job,
                  static_cast<unsigned long>(last));
  const int result = CONT_JOB_S_Stop(last, CDP_TYPE_STOPPED_BY_USER, CONT_JOB_Now());
  if (result == 1) {
    // The clients' update state is touched only after a successful stop; a failed one changes
    // nothing they would have to reload.
    SetUpdateStatusAll(6, 1);
  } else {
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_TYPE_ABORT_CDP_ON_RUN: Failed to Stop CDP. CONT_JOB_S_Stop failed on job %lu\n",
                    static_cast<unsigned long>(last));
  }
  e->iInteger = result;
  return 1;
}

}  // namespace

int KZCLI_S_RegisterJobControlCommands(void) {
  // The messages are registered before the handlers, so that the first command that refuses a
  // restore already finds its text.
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  // RetentionCommand and the restores are open to each logged-on client here and test further
  // rights themselves, through MayErase, the permission check or the client's context. Only the
  // start and stop of the cleanup needs the configuration class in the table.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x524, RetentionCommand, KZCLI_CLASS_LOGON, 0},
      {0x800, SuspendCommand, KZCLI_CLASS_LOGON, 0},
      {0x801, AbortCommand, KZCLI_CLASS_LOGON, 0},
      {0x901, VolumeRestoreCommand, KZCLI_CLASS_LOGON, 0},
      {0x908, ConsolidationStateCommand, KZCLI_CLASS_LOGON, 0},
      {0x909, VolumeRestoreStatusCommand, KZCLI_CLASS_LOGON, 0},
      {0x910, DiskRestoreCommand, KZCLI_CLASS_LOGON, 0},
      {0x911, FileLevelRestoreCommand, KZCLI_CLASS_LOGON, 1},
      {0x912, LastRestoreCommand, KZCLI_CLASS_LOGON, 0},
      {0x913, CompareSnapshotsCommand, KZCLI_CLASS_LOGON, 0},
      {0x1203, StopContinuousCommand, KZCLI_CLASS_LOGON, 0},
      {0x1322, CleanupNowCommand, KZCLI_CLASS_CONFIG, 0},
  };
  return KZCLI_S_SetCommandHandlers(rows);
}
