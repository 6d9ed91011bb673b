// The handlers that open and close every job on the data mover's thread:
// start (0x100), abort (0x103, 0x511), finish (0x101), the snapshot pre-
// and post-scripts (0x203 to 0x206), the policy scripts around a volume
// restore (0x104, 0x105) and the database quiesce replies (0x1507, 0x1508).
#include "agents/AGI.h"
#include "agents/AgiScripts.h"
#include "cow/ContJob.h"
#include "datamover/DM.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/ScriptLauncher.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobDmServices.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrPolicyScripts.h"
#include "security/Security.h"
#include "foundation/EventLog.h"
#include "service/State.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

namespace {

// Job events of the data mover.
enum : INT {
  // These numbers are the keys of kMessages below, so a new event needs an entry in both places.
  kEventStarted = 1041,
  kEventCompleted = 1042,
  kEventEnded = 1043,
  kEventFailedKnown = 1044,
  kEventNoCdpOs = 5006,
  kEventAgentGone = 7022,
  kEventNoCdpNtfs = 7034,
  kEventNoCdpLayout = 7035,
  kEventNoCdpAgents = 7036,
  kEventFailed = 7037,
  kEventScriptFailed = 7038,
  kEventVolumeTooLong = 7068,
};

// The values passed along with an event fill the placeholders in order: 7022 takes the job and
// then the agent, which is how DM_AbortJobsByAgentID passes them. A changed text must keep its
// placeholders in step with the callers.
const ML_CAT_MESSAGE_def kMessages[] = {
    {1041, "Job %d started."},
    {1042, "Job %d completed."},
    {1043, "Job %d ended."},
    {1044, "Job %d failed."},
    {1045, "Job %d aborted: the destination volume is smaller than the snapshot's volume."},
    {5006, "Job %d runs without continuous protection: the agent's operating system does not support it."},
    {7017, "Job %d aborted: its volume map could not be handled."},
    {7022, "Job %d aborted: agent %d disconnected."},
    {7027, "Job %d aborted: step %s failed."},
    {7034, "Job %d runs without continuous protection: the volume is not NTFS."},
    {7035, "Job %d runs without continuous protection: the volume's layout is not simple."},
    {7036, "Job %d runs without continuous protection: the job has no agents."},
    {7037, "Job %d did not complete."},
    {7038, "Job %d aborted: its script could not run."},
    {7068, "Job %d aborted: its volume has 0xFFFFFFFF sectors or more."},
};

// Operating-system texts (prefixes) that admit continuous protection.
const char* const kCdpSystems[] = {"WINDOWS 2000", "WINDOWS XP",   "WINDOWS 2003",
                                   "WINDOWS VISTA", "WINDOWS 2008", "WINDOWS 7"};

const char* const kPreRestoreScript = "PRE_VOLUME_RESTORE_SCRIPT";
const char* const kPostRestoreScript = "POST_VOLUME_RESTORE_SCRIPT";
// The type numbers travel in word 0 of the script messages and also index the policy's sScripts
// array. They pair with the two names above through ScriptTypeText on the way out and
// DM_JOB_RunScriptCallBack on the way back.
constexpr DWORD kPreRestoreType = 4;
constexpr DWORD kPostRestoreType = 5;
// One size bounds the script path, the parameter string and the bracketed target name.
constexpr DWORD kScriptPathSize = 520;
constexpr DWORD kAbortLinesPerWindow = 5;
constexpr DWORD kAbortWindowSeconds = 45;
constexpr DWORD kAbortPostponeSeconds = 2;

// The events and trace lines print job numbers with %d, hence the signed form.
int Id(const JOB_RECORD_def* psJob) { return static_cast<int>(psJob->Id); }

// The index counts DWORDs, so index 1 reads payload bytes 4 to 7. memcpy avoids any demand on the
// payload's alignment. The index is not checked, so callers must stay inside the payload.
DWORD Word(const DM_MESSAGE_def* psMessage, int iIndex) {
  DWORD w;
  memcpy(&w, psMessage->abPayload + iIndex * sizeof(DWORD), sizeof w);
  return w;
}

// Whole seconds, rounded down and cut to 32 bits. The same clock serves the delayed abort, the
// trace window and the completion time.
DWORD NowInSeconds(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// The comparison is case-sensitive and covers just the length of the prefix: "WINDOWS 2003 R2" is
// admitted through "WINDOWS 2003", while "Windows 7" and "WINDOWS 8" are not.
bool AdmitsContinuousProtection(const char* pszSystem) {
  for (const char* prefix : kCdpSystems)
    if (strncmp(pszSystem, prefix, strlen(prefix)) == 0) return true;
  return false;
}

// The agent's record is read under the agents' lock and just the verdict leaves it, so no pointer
// to the record outlives the lock. A lock not yet created or an unknown agent counts as not
// admitted.
bool AgentAdmitsContinuousProtection(DWORD dwAgentID) {
  if (!AGI_hProtectionSemaphore) return false;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  const AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  const bool admits = a && AdmitsContinuousProtection(a->szOSName);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return admits;
}

// The state changes under the job-queues lock because DM_AbortJobsByAgentID reads the states of
// the active jobs under that same lock.
bool SetRunning(JOB_RECORD_def* psJob) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  St(psJob->eState, static_cast<DWORD>(JOB_STATE_RUNNING));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return true;
}

// Aborts the job with a script event; 1 when the abort was made.
int AbortForScript(JOB_RECORD_def* psJob) {
  // The first id selects the job to abort, the second fills the %d of the event's text.
  return JOB_S_AbortEx(psJob->Id, kEventScriptFailed, psJob->Id);
}

// A restore script's name must be a plain file name inside the scripts folder.
bool IsPlainScriptName(const char* pszName) {
  // The empty name and the two dot names contain no separator, so the search below would let them
  // through; they need their own test.
  if (!pszName[0] || !strcmp(pszName, ".") || !strcmp(pszName, "..")) return false;
  return !strpbrk(pszName, "/\\:");
}

// A null result marks a type that is neither 4 nor 5, and DM_JOB_RunScript relies on it to refuse
// the type before using it as an index. The text doubles as the tag by which the callback
// recognises the script.
const char* ScriptTypeText(DWORD dwType) {
  return dwType == kPreRestoreType ? kPreRestoreScript : dwType == kPostRestoreType ? kPostRestoreScript : nullptr;
}

// Adapts the launcher's callback signature to DM_JOB_RunScriptCallBack. The output bytes and their
// length are dropped; the status, the job and the tag are passed on.
int RunScriptCallBack(DWORD dwStatus, const BYTE*, DWORD, DWORD dwJobID, const char* pszTag) {
  return DM_JOB_RunScriptCallBack(dwStatus, dwJobID, pszTag);
}

std::mutex s_abortLinesLock;
DWORD s_dwAbortWindowStart = 0;
DWORD s_dwAbortLines = 0;

// Limits the trace to five postponement lines per window, shared by all jobs. A postponed abort
// returns about every two seconds, so a long scan would otherwise fill the trace. With lines at
// seconds 0, 2, 4, 6 and 8, the calls from second 10 to 45 stay silent, and one at second 46 opens
// a new window.
bool MayLogPostponedAbort(void) {
  std::lock_guard<std::mutex> g(s_abortLinesLock);
  const DWORD now = NowInSeconds();
  // The unsigned difference stays right even if the seconds counter wraps between the two
  // readings. A count of zero covers the first call, when no window has been opened yet.
  if (s_dwAbortLines == 0 || now - s_dwAbortWindowStart > kAbortWindowSeconds) {
    s_dwAbortWindowStart = now;
    s_dwAbortLines = 0;
  }
  if (s_dwAbortLines >= kAbortLinesPerWindow) return false;
  ++s_dwAbortLines;
  return true;
}

}  // namespace

// The volume's state text is read while the bound object is alive. A volume that cannot be bound
// counts as incompatible, and the comparison ignores case.
int DM_JOB_checkPartitionCompatibility(FS_VOLUME_INFO_def* psVolumeInfo) {
  FS_BOUND_VOLUME bound(psVolumeInfo);
  return bound && !strcasecmp(bound->szState, "simple");
}

// Runs in a fixed order: decide on continuous protection, save the job to the in-progress file,
// post the first message of the job's type, then mark it running. The work itself happens in the
// handlers of the posted messages. A return of 0 reports that the start failed.
int DM_JOB_Initialize(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  if (!job) {
    EVENT_LOG_TRACE(8, DM, "DM_JOB_Initialize : a job start without a job \n");
    return 0;
  }
  JOB_S_AddEventEx(job, kEventStarted, Id(job));

  // Continuous-protection eligibility: agents, their systems and the layout.
  bool hasAgents = !IsListEmpty(&job->sAgentsList);
  bool system = true;
  bool partition = true;
  FS_VOLUME_INFO_def* volume = nullptr;
  // The walk stops at the first agent that fails a test, so at most one of system and partition
  // turns false. The layout is looked up by the job's own volume signature, which is the same for
  // all its agents.
  for (LIST_ENTRY* e = job->sAgentsList.Flink; e != &job->sAgentsList; e = e->Flink) {
    const JOB_AGENT_INFO_def* agent = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
    if (!AgentAdmitsContinuousProtection(agent->dwAgentID)) {
      system = false;
      break;
    }
    volume = GetPVolumeInfoBySignature(job->dwVolumeSignature);
    if (!DM_JOB_checkPartitionCompatibility(volume)) {
      partition = false;
      break;
    }
  }
  const bool ntfs = job->dwVolumeType == VMDB_VOLUME_TYPE_NTFS;
  const bool snapshot = job->eType == JOB_TYPE_SNAPSHOT;
  const bool consolidation = snapshot && job->eSubType == JOB_SUB_TYPE_CONSOLIDATION;

  // Stays 0 for restores, catalogs and consolidations, which keeps them out of the protection
  // branch below. Other snapshots must find their schedule, and a missing one fails the start.
  DWORD cdpSwitch = 0;
  if (snapshot && !consolidation) {
    const MGR_JOB* schedule = MGR_S_GetMgrJobByID(job->iScheduleID, 1);
    if (!schedule) {
      EVENT_LOG_TRACE(8, DM, "DM_JOB_Initialize : can't find a schedule for this job \n");
      return 0;
    }
    cdpSwitch = schedule->flCDPEnabled;
  }
  const bool protectable = job->eSubType == JOB_SUB_TYPE_FULL || job->eSubType == JOB_SUB_TYPE_INCREMENTAL ||
                           job->eSubType == JOB_SUB_TYPE_DIFFERENTIAL;
  if (cdpSwitch == 1 && snapshot && protectable && job->psPolicy) {
    // The conditions must hold together. If one fails, the job still runs, without continuous
    // protection, and an event gives the reason.
    if (hasAgents && system && ntfs && partition) {
      job->sDataMoverA.flContinuousJob = 1;
      if (!CONT_JOB_S_Add(job->Id, static_cast<DWORD>(job->iStartTime), job->iPolicyID, job->dwVolumeSignature)) {
        EVENT_LOG_TRACE(8, DM, "DM_JOB_Initialize : Sorry, can't CONT_JOB_S_Add \n");
        return 0;
      }
    } else {
      // One reason is reported, in the order agents, system, file system, layout. For a job whose
      // second agent runs "WINDOWS 8" and whose volume is not NTFS, system is false, so event 5006
      // is written and 7034 is not.
      JOB_S_AddEventEx(job, !hasAgents ? kEventNoCdpAgents : !system ? kEventNoCdpOs : !ntfs ? kEventNoCdpNtfs
                                                                                         : kEventNoCdpLayout,
                       Id(job));
    }
  }

  // Written after the protection decision, so the record is saved with its outcome, and before any
  // work is posted, so a job that begins work is already in the file from which a restart resumes.
  if (!JOB_S_WriteToConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(8, DM, "DM_JOB_Initialize : Sorry, can't write to in-progress file \n");
    return 0;
  }
  // The redundant copy of the in-progress file is made under the configuration files' lock. Its
  // failure is traced and the start goes on, unlike a failure to write the file itself.
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  if (!MGR_S_RedundantConfigurationFile(szMGRInprogress, 1))
    EVENT_LOG_TRACE(8, DM, "DM_JOB_Initialize : Sorry, can't MGR_S_RedundantConfigurationFile to in-progress file \n");
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  JOB_S_DebugUpdateJobStatus(1, job->Id, 10);
  JOB_S_DebugUpdateJobStatus(2, job->Id, job->eSubType);

  switch (job->eType) {
    case JOB_TYPE_SNAPSHOT: {
      QWORD volumeSectors = 0;
      // A volume of 0xFFFFFFFE sectors still passes and one of 0xFFFFFFFF is refused. The 64-bit
      // count is needed for the comparison, since a DWORD could not hold a larger length. When the
      // length cannot be read, this test does not stop the job.
      if (FS_BoundSectors(volume, &volumeSectors) && volumeSectors >= 0xFFFFFFFFull) {
        EVENT_LOG_TRACE(18, DM,
                        "DM_JOB_Initialize : JOB%d is aborted due to its volume's length, which equals or higher than "
                        "MAX_DWORD\n",
                        Id(job));
        JOB_S_AddEventEx(job, kEventVolumeTooLong, Id(job));
        return 0;
      }
      const char* cow = job->sDataMoverB.sCow.eQuickCOWOnThisJob ? "quick COW" : "regular COW";
      if (consolidation)
        EVENT_LOG_TRACE(4, DM, "DM_JOB_Initialize : %d -> CONSOLIDATION SNAPSHOT [Job -> %d] Started [%d]\n", Id(job),
                        static_cast<int>(job->dwDestinationJobID), static_cast<int>(NowInSeconds()));
      else if (job->eSubType == JOB_SUB_TYPE_DIFFERENTIAL)
        EVENT_LOG_TRACE(4, DM, "DM_JOB_Initialize : %d -> DIFFERENTIAL SNAPSHOT (%s) [Job -> %d] Started [%d]\n",
                        Id(job), cow, static_cast<int>(job->dwBaseJobID), static_cast<int>(NowInSeconds()));
      else
        EVENT_LOG_TRACE(4, DM, "DM_JOB_Initialize : %d -> SNAPSHOT (%s) [volume -> %x] Started [%d]\n", Id(job), cow,
                        job->dwVolumeSignature, static_cast<int>(NowInSeconds()));
      // A consolidation goes straight to its initialization. Other snapshots run the pre-script
      // first and reach the same initialization from DM_JOB_RunPreScriptReply.
      if (!DM_S_PostMessage(job, consolidation ? DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE
                                               : DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT,
                            nullptr, 0)) {
        EVENT_LOG_TRACE(14, DM, "DM_Action : Sorry, can't initialize SNAPSHOT job \n");
        return 0;
      }
      break;
    }
    case JOB_TYPE_RESTORE:
      // For a restore, dwBaseJobID carries the signature of the target volume, not a job number;
      // RunScriptOnAgents uses it in the same way to find the target's name.
      EVENT_LOG_TRACE(4, DM, "DM_JOB_Initialize : %d -> RESTORE [From JOB -> %d to volume %x] Started [%d]\n", Id(job),
                      static_cast<int>(job->dwSourceJobID), job->dwBaseJobID, static_cast<int>(NowInSeconds()));
      if (!DM_S_PostMessage(job, DM_EXECUTION_JOB_RESTORE_INITIALIZE, nullptr, 0)) {
        EVENT_LOG_TRACE(14, DM, "DM_Action : Sorry, can't initialize RESTORE job \n");
        // With no message posted, no later step of this restore would take care of the login's
        // SID, so it is released here. Clearing the pointer keeps the record from leading to freed
        // memory or a second release.
        if (job->sMount.psLogin) {
          if (!SECURITY_S_FreeSID(job->sMount.psLogin)) EVENT_LOG_TRACE(14, DM, "DM_Action: SECURITY_S_FreeSID failed .\n");
          job->sMount.psLogin = nullptr;
        }
        return 0;
      }
      break;
    case JOB_TYPE_CATALOG:
      EVENT_LOG_TRACE(4, DM, "DM_JOB_Initialize : %d -> CATALOG [On JOB -> %d] Started [%d]\n", Id(job),
                      static_cast<int>(job->dwSourceJobID), static_cast<int>(NowInSeconds()));
      if (!DM_S_PostMessage(job, DM_EXECUTION_JOB_CATALOG_INITIALIZE, nullptr, 0)) {
        EVENT_LOG_TRACE(14, DM, "DM_Action : Sorry, can't initialize CATALOG job \n");
        return 0;
      }
      break;
    default:
      EVENT_LOG_TRACE(16, DM, "DM_Action : Unsupported JOB type \n");
      return 1;
  }
  // Reached after the first message was posted, so a start that failed leaves the state as it was.
  // From here on DM_AbortJobsByAgentID takes the job into account.
  SetRunning(job);
  return 1;
}

// Finds the job by the number in word 0 of the payload, not by the message's job pointer. While
// scan threads work on the job, the abort is put back into the queue and tried again later instead
// of being carried out under them.
int DM_JOB_Abort(DM_MESSAGE_def* psMessage) {
  const DWORD jobID = Word(psMessage, 0);
  DWORD pending = DM_PENDING_NONE;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The pending operation is read under the lock because the job may leave the active list at any
  // time. A job that is not found keeps DM_PENDING_NONE and goes on to JOB_Abort, whose failure is
  // traced.
  if (const JOB_RECORD_def* job = JOB_S_GetActiveJobByID(jobID)) pending = DM_S_GetPendingOperation(job);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (pending == DM_PENDING_SCAN_THREAD) {
    if (MayLogPostponedAbort())
      EVENT_LOG_TRACE(4, DM,
                      "DM_JOB_Abort: postponing abort since job [%d] is still being worked on by scan threads\n",
                      static_cast<int>(jobID));
    auto* copy = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DM_sMessageQueue));
    if (!copy) {
      EVENT_LOG_TRACE(14, DM, "DM_JOB_Abort: Sorry, can't post message [%d]\n", static_cast<int>(jobID));
      return 0;
    }
    // The whole message is copied, so the retry carries the same code and payload and comes back
    // to this handler.
    memcpy(copy, psMessage, sizeof *copy);
    // The due time is absolute: current seconds plus two. A chunk that could not be queued still
    // belongs to this function and must be given back to the queue's pool.
    if (!MSGQ_S_PostDelayedMessage(DM_sMessageQueue, copy, NowInSeconds() + kAbortPostponeSeconds)) {
      MSGQ_S_FreeMessage(DM_sMessageQueue, copy);
      EVENT_LOG_TRACE(8, DM, "DM_JOB_Abort: MSGQ_S_PostDelayedMessage Failed\n");
      return 0;
    }
    return 1;
  }
  if (!JOB_Abort(jobID)) EVENT_LOG_TRACE(14, DM, "DM_JOB_Abort : Sorry, abort job [%d] failed \n", static_cast<int>(jobID));
  return 1;
}

int DM_AbortJobsByAgentID(DM_MESSAGE_def* psMessage) {
  const DWORD agentID = Word(psMessage, 0);
  // The jobs are picked under the job-queues lock and aborted after it is
  // given back: the abort takes that lock itself, and the list may change
  // between two aborts (a job gone meanwhile is only logged).
  std::vector<DWORD> jobs;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e != &JOB_sActiveJobsList; e = e->Flink) {
    JOB_RECORD_def* job = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
    // Jobs in another state are passed over, even when the agent belongs to them.
    if (Ld(job->eState) != JOB_STATE_RUNNING) continue;
    for (LIST_ENTRY* a = job->sAgentsList.Flink; a != &job->sAgentsList; a = a->Flink) {
      if (CONTAINING_RECORD(a, JOB_AGENT_INFO_def, sListEntry)->dwAgentID == agentID) {
        jobs.push_back(job->Id);
        // Leaving the inner loop at the first match keeps a job from being listed, and then
        // aborted, twice.
        break;
      }
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  for (DWORD id : jobs)
    if (!JOB_S_AbortEx(id, kEventAgentGone, id, agentID))
      EVENT_LOG_TRACE(14, DM, "DM_AbortJobsByAgentID: Sorry, can't abort the JOB \n");
  return 1;
}

// Writes the closing event for the job's state, stamps the completion time and hands the record to
// JOB_S_Finish. After that it lets waiting consolidation and cleanup work move on. Failures in
// those later steps are traced and still return 1, since the job itself is already finished.
int DM_JOB_Finilize(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  // These copies are used after JOB_S_Finish, when the record may no longer be read. Anything else
  // needed at the end must be copied here as well.
  const DWORD id = job->Id;
  const DWORD state = Ld(job->eState);
  const DWORD type = job->eType;
  const INT subType = job->eSubType;
  switch (state) {
    case JOB_STATE_COMPLETED:
      JOB_S_AddEventEx(job, kEventCompleted, Id(job));
      JOB_S_DebugUpdateJobStatus(1, id, 50);
      // A completed snapshot clears the mark on the chain of its policy and volume. Snapshots that
      // ended or failed leave it in place.
      if (type == JOB_TYPE_SNAPSHOT)
        STATE_S_ClearChainStatus(static_cast<DWORD>(job->iPolicyID), job->dwVolumeSignature,
                                 "Chains with next job being special");
      break;
    case JOB_STATE_ENDED:
      JOB_S_AddEventEx(job, kEventEnded, Id(job));
      JOB_S_DebugUpdateJobStatus(1, id, 52);
      break;
    case JOB_STATE_FAILED: {
      const DWORD reason = job->sDataMoverA.dwEndReason;
      JOB_S_AddEventEx(job, reason == 2 || reason == 3 || reason == 5 ? kEventFailedKnown : kEventFailed, Id(job));
      JOB_S_DebugUpdateJobStatus(1, id, 55);
      break;
    }
    default:
      JOB_S_DebugUpdateJobStatus(1, id, 70);
      break;
  }
  // The completion time is local time: with a zone offset of 7200 the stored value is two hours
  // ahead of NowInSeconds. It is set before JOB_S_Finish, while the record may still be written.
  job->iCompletionTime = static_cast<INT>(NowInSeconds() + DATE_ulLocalTimeZoneInSec.load());
  PrintToTrace("%d -> JOB Finished [%d]\n", Id(job), job->iCompletionTime);
  EVENT_LOG_TRACE(4, DM, "DM_JOB_Finilize : %d -> JOB Finished [%d]\n", Id(job), job->iCompletionTime);

  // A failure that leaves the job active (the flag stays set) asks for a
  // restart; a job that was no longer active does not.
  int needsReset = 0;
  if (!JOB_S_Finish(job, &needsReset)) {
    if (!needsReset) {
      EVENT_LOG_TRACE(16, DM, "DM_JOB_Finilize : Sorry, can't finilize job (Doesn't require reset)\n");
      return 1;
    }
    EVENT_LOG_TRACE(16, DM, "DM_JOB_Finilize : Sorry, can't finilize job (Reset BriskoServer)\n");
    MGR_flResetAppliance = 1;
    // The data mover stops here for good; the server restarts and resumes
    // its jobs from the in-progress file.
    while (!DM_S_IsStopping()) {
      EVENT_LOG_TRACE(16, DM, "DM_JOB_Finilize : Waiting fot reset.\n");
      // Sleeps in steps of 100 ms so that a stop is noticed quickly, while the trace line above
      // repeats only about every five seconds.
      for (int i = 0; i < 50 && !DM_S_IsStopping(); ++i) Sleep(100);
    }
    return 1;
  }
  // The record belongs to the job manager from here on.
  if (type == JOB_TYPE_SNAPSHOT && subType == JOB_SUB_TYPE_CONSOLIDATION) {
    // The cleanup learns how the consolidation closed: 3 when it completed, 4 for any other state.
    // A finished snapshot or restore instead gives a consolidation job the chance to resume; a
    // finished catalog does neither.
    if (!DM_CLEANUP_S_ChangeState(state == JOB_STATE_COMPLETED ? 3 : 4))
      EVENT_LOG_TRACE(8, DM, "DM_JOB_Finilize: DM_CLEANUP_S_ChangeState refused \n");
  } else if ((type == JOB_TYPE_SNAPSHOT || type == JOB_TYPE_RESTORE) && !JOB_S_ResumeConsolidationJob()) {
    EVENT_LOG_TRACE(14, DM, "DM_JOB_Finilize: JOB_S_ResumeConsolidationJob failed .\n");
  }
  // Runs after any finished job, whatever its type or state, and after the cleanup's state was
  // changed above.
  if (!DM_CLEANUP_S_Proceed())
    EVENT_LOG_TRACE(18, DM, "DM_JOB_Finilize: DM_CLEANUP_S_Proceed failed, after job [%d] was finished \n",
                    static_cast<int>(id));
  if (!JOB_LOCATION_ASSIGNMENT_S_JobFinished(id))
    EVENT_LOG_TRACE(12, DM, "DM_JOB_Finilize : Sorry, can't claen assignment \n");
  return 1;
}

// Launches the script and returns without waiting for its result; DM_JOB_RunPreScriptReply takes
// the job further. A failed launch aborts the job, and 0 is returned if that abort fails too or
// the in-progress file cannot be updated.
int DM_JOB_RunPreScript(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  job->sDataMoverA.flScriptBitmap = job->eSubType == JOB_SUB_TYPE_INCREMENTAL ? 1 : 0;
  JOB_S_DebugUpdateJobStatus(1, job->Id, 15);
  // Set before the launch, so the job is already marked as waiting for its script when the script
  // starts and when the file is updated.
  DM_S_SetPendingOperation(job, DM_PENDING_PRE_SCRIPT);
  if (JOB_MOUNT_S_RunPreScript(job)) {
    if (JOB_S_UpdateConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPreScriptReply : Sorry, can't write to in-progress file \n");
    return 0;
  }
  if (AbortForScript(job)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPreScript: pre script failed to launch JOB [%d]\n", Id(job));
  return 0;
}

int DM_JOB_RunPreScriptReply(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  // The steps run in this order and stop at the first failure: check the script's outcome, take
  // over the job information, then settle the job's type. Any failure aborts the job, and the
  // snapshot is not initialized.
  if (!JOB_MOUNT_S_CheckPreScriptAfterRun(job) || !JOB_MOUNT_S_SetJobInfoAfterPreScript(job) ||
      !JOB_MOUNT_S_SetJobTypeAfterPreScript(job)) {
    if (AbortForScript(job)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPreScriptReply: Sorry, can't abort JOB [%d]\n", Id(job));
    return 0;
  }
  // The mark is cleared and the file updated before the next message is posted, so the snapshot
  // does not begin with its pre-script still marked as pending.
  DM_S_SetPendingOperation(job, DM_PENDING_NONE);
  if (!JOB_S_UpdateConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPreScriptReply : Sorry, can't write to in-progress file \n");
    return 0;
  }
  if (DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_INITIALIZE, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPreScriptReply : Sorry, can't initialize SNAPSHOT job \n");
  return 0;
}

// Mirrors DM_JOB_RunPreScript at the far end of the snapshot: mark, launch, save, then wait for
// the reply message. A script that cannot be launched aborts the job, whereas one that runs and
// returns an error does not.
int DM_JOB_RunPostScript(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  DM_S_SetPendingOperation(job, DM_PENDING_POST_SCRIPT);
  if (JOB_MOUNT_S_RunPostScript(job)) {
    if (!JOB_S_UpdateConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS)) {
      EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPostScript : Sorry, can't write to in-progress file \n");
      return 0;
    }
    JOB_S_DebugUpdateJobStatus(1, job->Id, 45);
    return 1;
  }
  if (AbortForScript(job)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPostScript: post script failed to launch JOB [%d]\n", Id(job));
  return 0;
}

int DM_JOB_RunPostScriptReply(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  // An error from the post-script is traced and nothing more; the job goes on to DM_JOB_Finilize
  // as after a clean run.
  if (job->sDataMoverA.iPostScriptResult != 0)
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPostScriptReply: post script returned error %d for job %d\n",
                    static_cast<int>(job->sDataMoverA.iPostScriptResult), Id(job));
  DM_S_SetPendingOperation(job, DM_PENDING_NONE);
  if (!JOB_S_UpdateConfigurationFile(job, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPostScriptReply : Sorry, can't write to in-progress file \n");
    return 0;
  }
  if (DM_S_PostMessage(job, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_JOB_RunPostScriptReply : Sorry, can't finilize SNAPSHOT job \n");
  return 0;
}

// The name the agent's registry gives the volume with that signature, in
// angle brackets ("" when the agent or the volume is unknown).
static std::string TargetOnAgent(DWORD dwAgentID, DWORD dwSignature) {
  std::string target;
  // Access to the agents' list must be given back once it was obtained, so this is the one early
  // return. The paths below run through the call at the end, and the name is copied into a string
  // before that.
  if (!AGI_S_GetAGI_sAgentInformationList()) return target;
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  // Volumes are searched only for an agent that is connected and whose information is complete.
  // Otherwise the target stays empty and the script still runs, without a target name.
  if (a && Ld(a->flConnected) && Ld(a->sValidInformationFlags.flAllInformationValid))
    for (LIST_ENTRY* v = a->sKnownVolumes.Flink; v && v != &a->sKnownVolumes; v = v->Flink) {
      const AGI_AGENT_KNOWN_VOLUME* k = CONTAINING_RECORD(v, AGI_AGENT_KNOWN_VOLUME, sListEntry);
      if (k->dwSignature != dwSignature) continue;
      // At most 517 characters of the name are taken: with the two brackets and the closing zero
      // that makes 520, the size of a parameter buffer.
      target = "<" + std::string(k->szName, strnlen(k->szName, kScriptPathSize - 3)) + ">";
      break;
    }
  AGI_S_ReturnAGI_sAgentInformationList();
  return target;
}

// A restore script that runs on the agents of the job: per agent its
// volumes of the policy and the restore's target volume go into the
// parameters; the reply comes back through DM_JOB_RunScriptCallBack.
static int RunScriptOnAgents(JOB_RECORD_def* job, DWORD type, const char* name, const char* typeText) {
  LIST_ENTRY agents;
  InitializeHeadList(&agents);
  // The list is released even when building it fails, because it may already hold some entries.
  if (!MGR_S_GetListOfRelevantAgentsForActionItem(job->psPolicy, &agents)) {
    EVENT_LOG_TRACE(12, MGR, "DM_JOB_RunScript: Running [%d] policy script type [%d] failed to build parameter string \n",
                    Id(job), static_cast<int>(type));
    MGR_S_FreeListOfRelevantAgentsForActionItem(&agents);
    return 0;
  }
  // The agent numbers are copied so that the lock is not held while scripts are launched. The loop
  // below takes the same lock for its counter.
  std::vector<DWORD> jobAgents;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* e = job->sAgentsList.Flink; e != &job->sAgentsList; e = e->Flink)
    jobAgents.push_back(CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  int r = 1;
  size_t sent = 0;
  for (DWORD agent : jobAgents) {
    const LIST_ENTRY* volumesOfAgent = nullptr;
    // An agent of the job that has no entry in the policy's list keeps a null pointer here and
    // gets an empty volumes text. The pointer leads into the agents list, which is why that list
    // is freed after the loop and not before.
    for (LIST_ENTRY* e = agents.Flink; e != &agents; e = e->Flink) {
      auto* a = CONTAINING_RECORD(e, AGENT_VOLUMES_IN_POLICY_INFO, sLink);
      if (a->dwAgentID == agent) volumesOfAgent = &a->sVolumes;
    }
    char volumes[MGR_POLICY_VOLUMES_SIZE] = "";
    DWORD room = sizeof volumes;
    if (volumesOfAgent) MGR_S_CreateVolumesStringForScript(volumesOfAgent, volumes, &room);
    const std::string target = TargetOnAgent(agent, job->dwBaseJobID);
    char parameters[kScriptPathSize];
    DWORD length = sizeof parameters;
    if (!MGR_S_BuildParameterString(static_cast<INT>(job->Id), job->iPolicyID, target.c_str(), volumes, parameters,
                                    &length)) {
      EVENT_LOG_TRACE(12, MGR,
                      "DM_JOB_RunScript: Running [%d] policy script type [%d] failed to build parameter string \n",
                      Id(job), static_cast<int>(type));
      r = 0;
      break;
    }
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    // Counted before the launch, so a reply that arrives at once already finds its script in the
    // count. A failed launch takes the count back, and the test for zero there keeps it from
    // dropping below zero.
    ++job->psPolicy->dwRunningScripts;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (!AGI_S_ActivateAgentScriptWrapper(name, parameters, length, job->Id, agent, typeText,
                                          job->psPolicy->iScriptsTimeout)) {
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      if (job->psPolicy->dwRunningScripts) --job->psPolicy->dwRunningScripts;
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      EVENT_LOG_TRACE(12, DM, "DM_JOB_RunScript: Running [%d] policy script type [%d] failed to run on agent [%d] \n",
                      Id(job), static_cast<int>(type), static_cast<int>(agent));
      // The first failure ends the loop. With three agents and a failed launch on the second, sent
      // is 1, the third is not tried and the result is 0, while the script on the first agent
      // keeps running.
      r = 0;
      break;
    }
    ++sent;
  }
  MGR_S_FreeListOfRelevantAgentsForActionItem(&agents);
  // No agent to run it: no reply would ever come.
  if (r && !sent) {
    EVENT_LOG_TRACE(12, DM, "DM_JOB_RunScript: Running [%d] policy script type [%d]: the job has no agent \n", Id(job),
                    static_cast<int>(type));
    return 0;
  }
  return r;
}

// Starts a restore script either on the job's agents or on this server, as the policy says. A
// return of 1 means started, not finished: the outcome comes through DM_JOB_RunScriptCallBack,
// which posts the reply message that continues the restore.
int DM_JOB_RunScript(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  const DWORD type = Word(psMessage, 0);
  // Checked before anything else because the type comes from the message and later indexes
  // sScripts; past this point it is 4 or 5.
  const char* typeText = ScriptTypeText(type);
  if (!typeText) {
    EVENT_LOG_TRACE(12, DM, "DM_JOB_RunScript: Running [%d] policy script type [%d] not a valid script type \n",
                    Id(job), static_cast<int>(type));
    return 0;
  }
  const char* name = MGR_S_GetMgrPolicyScript(job->psPolicy, type);
  if (!name) {
    EVENT_LOG_TRACE(12, DM,
                    "DM_JOB_RunScript : Running [%d] policy script type [%d] failed to build parameter string \n",
                    Id(job), static_cast<int>(type));
    return 0;
  }
  if (job->psPolicy->sScripts[type].iBriskClientsUse == 1) return RunScriptOnAgents(job, type, name, typeText);
  char parameters[kScriptPathSize];
  DWORD length = sizeof parameters;
  // A script on the server gets the job and policy numbers, but empty texts for the target and the
  // volumes, which are filled in for scripts on agents.
  if (!MGR_S_BuildParameterString(static_cast<INT>(job->Id), job->iPolicyID, "", "", parameters, &length)) {
    EVENT_LOG_TRACE(12, DM,
                    "DM_JOB_RunScript : Running [%d] policy script type [%d] failed to build parameter string \n",
                    Id(job), static_cast<int>(type));
    return 0;
  }
  char path[kScriptPathSize];
  DWORD size = sizeof path;
  const size_t nameLength = strlen(name);
  // The name is tested before a path is built from it. The sum includes the closing zero: a folder
  // of 500 characters takes a name of 19, which makes exactly 520, and refuses one of 20.
  if (!IsPlainScriptName(name) || !SCRIPT_LAUNCHER_S_GetCommonScriptsPath(path, &size) ||
      strlen(path) + nameLength + 1 > sizeof path) {
    EVENT_LOG_TRACE(12, DM, "DM_JOB_RunScript: Running [%d] policy script type [%d] failed to build path \n", Id(job),
                    static_cast<int>(type));
    return 0;
  }
  strncat(path, name, sizeof path - strlen(path) - 1);
  DWORD key = 0;
  // The type text goes along as the tag and returns in the callback, where it is turned back into
  // the type number.
  if (!SCRIPT_LAUNCHER_S_RunScript(path, parameters, length, RunScriptCallBack, job->Id,
                                   static_cast<DWORD>(job->psPolicy->iScriptsTimeout), 1, &key, typeText)) {
    EVENT_LOG_TRACE(12, DM, "DM_JOB_RunScript: Running [%d] policy script type [%d] failed to start \n", Id(job),
                    static_cast<int>(type));
    return 0;
  }
  return 1;
}

// Receives the end of a script from the server's launcher or from an agent, reports it to the
// policy and posts a reply message, so that the restore's next step is taken by the message's
// handler and not here.
int DM_JOB_RunScriptCallBack(DWORD dwResult, DWORD dwJobID, const char* pszScriptType) {
  char type[64] = {};
  snprintf(type, sizeof type, "%s", pszScriptType ? pszScriptType : "");
  const char* suffix = "";
  if (char* cut = strchr(type, '<')) {
    // The tag may carry a suffix from its first '<' on. In "PRE_VOLUME_RESTORE_SCRIPT<E:>" the cut
    // is at offset 25, and the suffix is "<E:>". It points into the caller's text, because the
    // local copy is cut at that place and may be shortened to 63 characters. A null tag yields an
    // empty copy without '<', so this line is not reached with null.
    suffix = pszScriptType + (cut - type);
    *cut = 0;
  }
  DWORD typeNumber;
  if (!strcmp(type, kPreRestoreScript)) {
    typeNumber = kPreRestoreType;
  } else if (!strcmp(type, kPostRestoreScript)) {
    typeNumber = kPostRestoreType;
  } else {
    // A tag that matches neither name posts no reply, so the restore is not moved on by this call.
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScriptCallBack: unknown script type [%s]\n", type);
    return 0;
  }
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  const INT policyID = job ? job->iPolicyID : -1;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!job) {
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScriptCallBack: failed to get active job by ID\n");
    return 0;
  }
  // The policy hears of the result before the reply is posted, so its handling comes ahead of the
  // restore's next step.
  MGR_S_HandleScriptCallBack(policyID, typeNumber, dwResult, 0, suffix);
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  // Word 0 holds the type and word 1 the result, the layout that DM_JOB_RunScriptReply reads with
  // Word. The rest of the payload stays zero.
  memcpy(payload, &typeNumber, sizeof typeNumber);
  memcpy(payload + sizeof(DWORD), &dwResult, sizeof dwResult);
  if (DM_S_PostMessage(job, DM_EXECUTION_JOB_RUN_SCRIPT_REPLY, payload, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScriptCallBack: Can't post message.\n");
  return 0;
}

// Chooses the restore's next step from the script type in word 0: after the pre-script the work on
// the destination begins, after the post-script the job is finished.
int DM_JOB_RunScriptReply(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* job = psMessage->psJob;
  const DWORD type = Word(psMessage, 0);
  if (type == kPreRestoreType) {
    // A restore with a login first has its permissions on the destination checked, and the payload
    // is passed on to that step. Without a login that check is skipped and the volumes are
    // unmounted right away.
    if (job->sMount.psLogin) {
      if (DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS, psMessage->abPayload, 0)) return 1;
      EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScriptReply : Sorry, can't DM_EXECUTION_JOB_AGENT_CHECK_DESTINATION_PERMISSIONS job \n");
      return 0;
    }
    if (DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES, nullptr, 0)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScriptReply : Sorry, can't DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES job \n");
    return 0;
  }
  if (type == kPostRestoreType) {
    if (DM_S_PostMessage(job, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) return 1;
    EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScriptReply : Sorry, can't DM_EXECUTION_JOB_JOB_FINILIZE job \n");
    return 0;
  }
  EVENT_LOG_TRACE(14, DM, "DM_JOB_RunScript: Running [%d] policy script type [%d] not a valid script type \n", Id(job),
                  static_cast<int>(type));
  return 0;
}

int DM_DB_QuieseStopReply(DM_MESSAGE_def*) {
  PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", "DmJob.cpp", __LINE__);
  return 1;
}

// Connects the handlers above to their message codes. A new handler of this kind takes effect once
// it has an entry in the table.
int DM_JOB_S_RegisterHandlers(void) {
  static std::once_flag once;
  // The event texts are registered once, even if this function is called again or from several
  // threads. The table is static, so it stays valid after the return.
  std::call_once(once, [] { ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]); });
  static const DM_HANDLER_ENTRY_def handlers[] = {
      {DM_EXECUTION_JOB_JOB_INITIALIZE, DM_JOB_Initialize},
      {DM_EXECUTION_JOB_JOB_FINILIZE, DM_JOB_Finilize},
      {DM_EXECUTION_JOB_JOB_ABORT, DM_JOB_Abort},
      {DM_EXECUTION_JOB_RUN_SCRIPT, DM_JOB_RunScript},
      {DM_EXECUTION_JOB_RUN_SCRIPT_REPLY, DM_JOB_RunScriptReply},
      {DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT, DM_JOB_RunPreScript},
      {DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT, DM_JOB_RunPostScript},
      {DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, DM_JOB_RunPreScriptReply},
      {DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY, DM_JOB_RunPostScriptReply},
      {DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, DM_AbortJobsByAgentID},
      {DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP_REPLY, DM_DB_QuieseStopReply},
  };
  DM_S_RegisterHandlers(handlers, sizeof handlers / sizeof handlers[0]);
  return 1;
}
