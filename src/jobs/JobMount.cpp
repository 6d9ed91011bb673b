// The job's pre- and post-script, its mount and dismount, and the steps the
// data mover takes after the pre-script's reply.
#include "jobs/JobMount.h"

#include "agents/AgiScripts.h"
#include "datamover/DmPost.h"
#include "foundation/CrashDump.h"
#include "foundation/ScriptLauncher.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "platform/KernelObjects.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include "agents/AgiVolumes.h"
#include "volumes/VMUpdate.h"

#include <cstring>
#include <map>
#include <mutex>

// Starts the work that surrounds a snapshot job's read and brings its outcome back to the data
// mover. A job whose path is flagged as mounted goes through the shell tool, first a dismount and
// then, from that dismount's callback, the mount; other jobs run a command file on the server or
// an agent. The finish callback stores result and reply in the job and posts a command chosen by
// the script phase, so the phase must be set before a launch. The three after-script operations
// read that stored result and make sense only once it has arrived. Callbacks carry a job ID or a
// map key and look the job up again under the job-queue semaphore, because it may have ended
// meanwhile.
DWORD JOB_MOUNT_dwVolumeWaitMs = JOB_MOUNT_VOLUME_WAIT_MS;

namespace {

const ML_CAT_MESSAGE_def kMessages[] = {
    {JOB_MOUNT_EVENT_SAME_VOLUME, "JOB_SCRIPT_SAME_VOLUME The script reported the original volume as the snapshot volume"},
    {JOB_MOUNT_EVENT_VOLUME_NOT_FOUND, "JOB_SCRIPT_NO_VOLUME The volume the script produced was not found"},
    {JOB_MOUNT_EVENT_SCRIPT_FAILED, "JOB_SCRIPT_FAILED The pre-script did not finish successfully"},
};

// A mount waiting for its dismount to end. Callback arguments are 32-bit, so
// the record is named by a key.
struct DismountRecord {
  // Complete command line, built before the dismount starts, so the callback can launch the mount
  // without reading the job record.
  std::string sMountCommand;
  DWORD dwTimeOut;
  DWORD dwJobID;
};
// Allocated and never freed, so a callback that runs during process exit does not meet a destroyed
// mutex or map.
std::mutex& g_lock = *new std::mutex;
std::map<DWORD, DismountRecord>& g_dismounts = *new std::map<DWORD, DismountRecord>;  // under g_lock
DWORD g_dwNextKey = 1;                                                                // under g_lock

// A configured value of zero or below falls back to the default: 0 or -1 gives 600, while 30 stays
// 30.
DWORD TimeOut() {
  INT t = VOK_CONF_sStaticConfiguration.dwLTScriptTimeOut;
  return t > 0 ? static_cast<DWORD>(t) : JOB_MOUNT_DEFAULT_TIMEOUT;
}

// A volume of the volume table with that signature that is bound and valid.
FS_VOLUME_INFO_def* KnownVolume(DWORD dwSignature) {
  // Signature 0 stands for no volume and is not looked up. The answer holds only for the moment of
  // the test, so code that needs the volume's details reads them through FS_BOUND_VOLUME.
  FS_VOLUME_INFO_def* v = dwSignature ? GetPVolumeInfoBySignature(dwSignature) : nullptr;
  return v && Ld(v->psVMDBVolume) && Ld(v->flValid) == 1 ? v : nullptr;
}

// Launches a command line under the configured time limit. The run key reaches the caller only
// when the start succeeded; a failed start leaves the caller's old value alone.
int RunOnServer(const std::string& sCommand, const char* pEnv, DWORD dwEnvLength, SCRIPT_LAUNCHER_CALLBACK_def pfn,
                DWORD dwArgument, DWORD* pdwKey) {
  DWORD key = 0;
  int r = SCRIPT_LAUNCHER_S_RunScript(sCommand.c_str(), pEnv, dwEnvLength, pfn, dwArgument, TimeOut(), 0, &key,
                                      JOB_MOUNT_SCRIPT_TAG);
  if (r && pdwKey) *pdwKey = key;
  return r ? 1 : 0;
}

// Second half of MountVolume: launches the mount once the dismount has ended. The dismount's own
// result is ignored, so a failed dismount does not stop the mount.
int DismountCallBack(DWORD, const BYTE*, DWORD, DWORD dwKey, const char*) {
  DismountRecord rec;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_dismounts.find(dwKey);
    // No record means the mount was given up or the module stopped; nothing is launched and no
    // reply is posted.
    if (it == g_dismounts.end()) return 0;
    // Moved out and erased under the lock, so one record starts at most one mount, and the
    // launcher is later called without g_lock held.
    rec = std::move(it->second);
    g_dismounts.erase(it);
  }
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // Only the job's existence is kept; the pointer would be unreliable once the semaphore is given
  // back.
  bool active = JOB_S_GetActiveJobByID(rec.dwJobID) != nullptr;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!active) return JOB_MOUNT_ScriptLauncherCallBackFunction(JOB_MOUNT_RESULT_NO_JOB, nullptr, 0, rec.dwJobID, nullptr);
  EVENT_LOG_TRACE(8, JOB, "JOB_MOUNT_ScriptLauncherDismountCallBackFunction: calling mount script for job %d\n",
                  static_cast<int>(rec.dwJobID));
  if (!RunOnServer(rec.sMountCommand, nullptr, 0, JOB_MOUNT_ScriptLauncherCallBackFunction, rec.dwJobID, nullptr)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherDismountCallBackFunction: failed to run script\n");
    // A mount that cannot start is reported like a finished one with result 4. The data mover thus
    // still gets its pre-script reply, and JOB_MOUNT_S_CheckPreScriptAfterRun then fails the job.
    return JOB_MOUNT_ScriptLauncherCallBackFunction(JOB_MOUNT_RESULT_NOT_STARTED, nullptr, 0, rec.dwJobID, nullptr);
  }
  return 1;
}

// The callback and its argument decide what follows: DismountCallBack with a map key before a
// mount, the finish callback with the job ID after the read. flBefore changes only the trace text.
int DismountVolume(JOB_RECORD_def* psJob, bool flBefore, SCRIPT_LAUNCHER_CALLBACK_def pfn, DWORD dwArgument) {
  std::vector<std::string> argv;
  if (!JOB_MOUNT_BuildDismountArguments(psJob, &argv)) return 0;
  EVENT_LOG_TRACE(8, JOB, "JOB_MOUNT_DismountVolume Calling run for dismount %s job number %d\n",
                  flBefore ? "before" : "after", static_cast<int>(psJob->Id));
  return RunOnServer(JOB_MOUNT_JoinCommandLine(argv), nullptr, 0, pfn, dwArgument, &psJob->sMountInfo.dwScriptRunKey);
}

// A result of 1 means that the preceding dismount was launched, not that anything is mounted yet.
int MountVolume(JOB_RECORD_def* psJob) {
  std::vector<std::string> argv;
  if (!JOB_MOUNT_BuildMountArguments(psJob, &argv)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_MountVolume: failed to get Brisko Shell path\n");
    return 0;
  }
  DWORD key;
  {
    // The record must be in the map before the dismount starts, since its callback may come at
    // once and would otherwise find nothing to mount.
    std::lock_guard<std::mutex> g(g_lock);
    key = g_dwNextKey++;
    // After 0xFFFFFFFF the counter wraps to 0 and is moved on to 1, so 0 is never handed out as a
    // key.
    if (!g_dwNextKey) g_dwNextKey = 1;
    g_dismounts[key] = {JOB_MOUNT_JoinCommandLine(argv), TimeOut(), psJob->Id};
  }
  // A mount is always preceded by a forced dismount of the same target.
  if (!DismountVolume(psJob, true, DismountCallBack, key)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_MountVolume: failed to dismount before mount\n");
    // No callback will come for a dismount that did not start, so the record has to be removed
    // here.
    std::lock_guard<std::mutex> g(g_lock);
    g_dismounts.erase(key);
    return 0;
  }
  return 1;
}

// Runs the job's "pre_" or "post_" command file on its agent or the server.
int RunJobScript(JOB_RECORD_def* psJob, bool flPre, const char* pszCaller) {
  char params[JOB_SCRIPT_TEXT_SIZE];
  // The parameter block holds zero bytes between its entries, so this length travels with it;
  // strlen would see only the first name.
  DWORD length = 0;
  if (!JOB_MOUNT_CreateScriptParameterString(psJob, params, sizeof params, &length)) {
    EVENT_LOG_TRACE(14, JOB, "%s: failed to create script parameters string\n", pszCaller);
    return 0;
  }
  std::string path;
  if (!JOB_MOUNT_CreateScriptPath(psJob, flPre, psJob->flAgentVolume, &path)) {
    EVENT_LOG_TRACE(14, JOB, "%s: failed to create script path\n", pszCaller);
    return 0;
  }
  if (psJob->flAgentVolume) {
    // The job's agent named like the volume's server, else none.
    DWORD agent = 0;
    // The list is circular and ends at its own head; the null test covers a head that was only
    // zeroed. The first agent whose name matches, ignoring case, is taken.
    for (LIST_ENTRY* e = psJob->sAgentsList.Flink; e && e != &psJob->sAgentsList; e = e->Flink) {
      const JOB_AGENT_INFO_def* a = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
      if (strcasecmp(a->szAgentName, psJob->sMountInfo.sPath.szServerName) == 0) {
        agent = a->dwAgentID;
        break;
      }
    }
    if (!agent) {
      EVENT_LOG_TRACE(14, JOB, "%s: failed get agent by name\n", pszCaller);
      return 0;
    }
    // The agent gets one text: the relative path, a '|' and the raw parameter block, for example
    // "scripts/pre_C_.cmd|server_name" followed by a zero and the server's name. The explicit
    // length keeps what lies behind the first zero.
    std::string text = path + "|" + std::string(params, length);
    if (!AGI_S_ActivateLTScript(agent, text.data(), static_cast<DWORD>(text.size()), psJob->Id,
                                JOB_MOUNT_SCRIPT_TAG, -1)) {
      EVENT_LOG_TRACE(14, JOB, "%s: failed to run script on agent\n", pszCaller);
      return 0;
    }
    return 1;
  }
  if (!RunOnServer(path, params, length, JOB_MOUNT_ScriptLauncherCallBackFunction, psJob->Id,
                   &psJob->sMountInfo.dwScriptRunKey)) {
    EVENT_LOG_TRACE(14, JOB, "%s: failed to run script\n", pszCaller);
    return 0;
  }
  return 1;
}

}  // namespace

int JOB_MOUNT_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  return 1;
}

void JOB_MOUNT_S_Stop(void) {
  // Forgetting the waiting records means that a dismount ending later starts no mount.
  std::lock_guard<std::mutex> g(g_lock);
  g_dismounts.clear();
}

// Returns 1 once the script or mount sequence is launched; the outcome arrives later through the
// finish callback.
int JOB_MOUNT_S_RunPreScript(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  // The phase is set before the start: the script's end may be reported at once.
  const DWORD previous = psJob->sMountInfo.dwScriptPhase;
  psJob->sMountInfo.dwScriptPhase = JOB_MOUNT_PHASE_PRE;
  if (psJob->sMountInfo.sPath.flMounted) {
    if (!MountVolume(psJob)) {
      // Nothing was started, so no callback will use the new phase and the old one is put back.
      psJob->sMountInfo.dwScriptPhase = previous;
      EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_RunPreScript: failed to JOB_MOUNT_MountVolume\n");
      return 0;
    }
  } else if (!RunJobScript(psJob, true, "JOB_MOUNT_S_RunPreScript")) {
    psJob->sMountInfo.dwScriptPhase = previous;
    return 0;
  }
  return 1;
}

int JOB_MOUNT_S_RunPostScript(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  // Without a pre-script there is no post-script to run either, so the job goes straight to the
  // data mover's finishing command.
  if (psJob->sMountInfo.dwScriptResult == JOB_MOUNT_RESULT_NOT_FOUND) {
    EVENT_LOG_TRACE(4, JOB, "JOB_MOUNT_S_RunPostScript: pre was not found not running post\n");
    psJob->iSubState = 0;
    if (!DM_S_PostMessage(psJob, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_RunPostScript : Sorry, can't finilize SNAPSHOT job \n");
      return 0;
    }
    return 1;
  }
  const DWORD previous = psJob->sMountInfo.dwScriptPhase;
  psJob->sMountInfo.dwScriptPhase = JOB_MOUNT_PHASE_POST;
  if (psJob->sMountInfo.sPath.flMounted) {
    // Nothing follows this dismount, so it reports directly to the finish callback under the job
    // ID and needs no record in the map.
    if (!DismountVolume(psJob, false, JOB_MOUNT_ScriptLauncherCallBackFunction, psJob->Id)) {
      psJob->sMountInfo.dwScriptPhase = previous;
      EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_RunPostScript: failed to JOB_MOUNT_S_DismountVolume\n");
      return 0;
    }
  } else if (!RunJobScript(psJob, false, "JOB_MOUNT_S_RunPostScript")) {
    psJob->sMountInfo.dwScriptPhase = previous;
    return 0;
  }
  return 1;
}

// Works in three steps: store result and reply under the semaphore, wait without it for the volume
// table, then take it again to post the reply command.
int JOB_MOUNT_ScriptLauncherCallBackFunction(DWORD dwResult, const BYTE* pbReply, DWORD dwLength, DWORD dwJobID,
                                             const char*) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (!job) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction: failed to get active job by ID\n");
    return 0;
  }
  // Result 10 is stored as 0, so later tests need to know only one success value.
  job->sMountInfo.dwScriptResult = dwResult == JOB_MOUNT_RESULT_OK_TOO ? 0 : dwResult;
  // A reply that cannot be parsed is only traced; the script's result still decides the job's
  // fate.
  if (!JOB_MOUNT_ParseResultString(&job->sMountInfo, reinterpret_cast<const char*>(pbReply), dwLength))
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction: failed to parse result string\n");
  const DWORD phase = job->sMountInfo.dwScriptPhase;
  const bool mounted = job->sMountInfo.sPath.flMounted != 0;
  const DWORD result = job->sMountInfo.dwScriptResult;
  const DWORD signature = mounted ? JOB_MOUNT_S_CalcSignature(job->sMountInfo.sPath.szMountTarget) : 0;
  // Given back before the wait, which can sleep five times 15000 ms, 75 seconds in all, and would
  // hold up every user of the job queues.
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);

  if (phase == JOB_MOUNT_PHASE_PRE) {
    // After a failed script the volume table is not refreshed; the reply is posted at once so that
    // the data mover can end the job.
    if (result == 0) {
      if (mounted) {
        // Wait for the mounted volume to show in the volume table.
        for (int tries = 1; !KnownVolume(signature); ++tries) {
          if (tries > JOB_MOUNT_VOLUME_TRIES) {
            EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : MAX VM_S_Update volume not found\n");
            break;
          }
          Sleep(JOB_MOUNT_dwVolumeWaitMs);
          EVENT_LOG_TRACE(8, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : VM_S_Update try no. [%d]\n", tries);
          if (!VM_S_Update(VM_ALL_AGENTS))
            EVENT_LOG_TRACE(8, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : VM_S_Update failed\n");
          // Giving up does not change the stored result. The reply is still posted, and
          // JOB_MOUNT_S_SetJobInfoAfterPreScript makes the final test for the volume.
          if (tries == JOB_MOUNT_VOLUME_TRIES) {
            EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : MAX VM_S_Update volume not found\n");
            break;
          }
        }
      } else if (!VM_S_Update(VM_ALL_AGENTS)) {
        EVENT_LOG_TRACE(8, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : VM_S_Update failed\n");
      }
    }
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    // The job may have ended during the wait, so the earlier pointer must not be used again.
    job = JOB_S_GetActiveJobByID(dwJobID);
    int posted = job ? DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_RUN_PRE_SCRIPT_REPLY, nullptr, 0) : 0;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (!posted) {
      EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : Sorry, can't run job pre script reply \n");
      return 0;
    }
    return 1;
  }
  if (phase == JOB_MOUNT_PHASE_POST) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    job = JOB_S_GetActiveJobByID(dwJobID);
    int posted = job ? DM_S_PostMessage(job, DM_EXECUTION_JOB_SNAPSHOT_RUN_POST_SCRIPT_REPLY, nullptr, 0) : 0;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (!posted) {
      EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_ScriptLauncherCallBackFunction : Sorry, can't run job post script reply \n");
      return 0;
    }
  }
  return 1;
}

int JOB_MOUNT_S_CheckPreScriptAfterRun(JOB_RECORD_def* psJob) {
  if (!psJob) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_CheckPreScriptAfterRun: NULL input \n");
    return 0;
  }
  // Success and "no script found" both let the job go on; other results, such as 4 for a command
  // that did not start, add the event and return 0.
  DWORD r = psJob->sMountInfo.dwScriptResult;
  if (r == 0 || r == JOB_MOUNT_RESULT_NOT_FOUND) return 1;
  JOB_S_AddEventEx(psJob, JOB_MOUNT_EVENT_SCRIPT_FAILED);
  EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_CheckPreScriptAfterRun: ST mode script found and did not finish OK \n");
  return 0;
}

int JOB_MOUNT_S_SetJobInfoAfterPreScript(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  const JOB_MOUNT_INFO_def& m = psJob->sMountInfo;
  // Stays 0 when no case below yields a volume; KnownVolume refuses 0, which leads to the
  // not-found event.
  DWORD signature = 0;
  if (m.dwScriptResult == JOB_MOUNT_RESULT_NOT_FOUND) {
    // No script ran, so the job reads its original volume, whose signature it already holds.
    signature = psJob->dwVolumeSignature;
  } else if (m.sPath.flMounted) {
    // Must be the same calculation as in the finish callback, which waited for this very
    // signature.
    signature = JOB_MOUNT_S_CalcSignature(m.sPath.szMountTarget);
  } else if (psJob->flAgentVolume) {
    // The snapshot volume the script reported on the job's agent.
    for (LIST_ENTRY* e = psJob->sAgentsList.Flink; e && e != &psJob->sAgentsList; e = e->Flink) {
      const JOB_AGENT_INFO_def* a = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
      if (strcasecmp(a->szAgentName, m.sPath.szServerName) != 0) continue;
      if (strcasecmp(m.szSnapshotVolumePath, m.sPath.szMountTarget) == 0) {
        // The signature stays 0 here, so the not-found event at the end is added as well.
        JOB_S_AddEventEx(psJob, JOB_MOUNT_EVENT_SAME_VOLUME);
        EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_CheckVolumeOnAgent: volume for snapshot is same as original [%s] [%s] \n",
                        m.szSnapshotVolumePath, m.sPath.szMountTarget);
      } else {
        signature = AGI_S_VolumeSignatureFromAgentIDAndPath(a->dwAgentID, m.szSnapshotVolumePath);
      }
      break;
    }
  }
  FS_VOLUME_INFO_def* v = KnownVolume(signature);
  {
    FS_BOUND_VOLUME bound(v);  // read once: the disks manager may unbind it
    if (bound) {
      // These fields are set together and only for a bound volume; a failed call leaves the job's
      // former volume data untouched. The length is one below the size, 999 for 1000, and a size
      // of 0 stays 0 instead of wrapping.
      psJob->psSourceVolumeInfo = v;
      psJob->dwVolumeSignature = signature;
      psJob->dwVolumeType = bound->dwType;
      psJob->bVolumeMBRType = bound->bPartitionType;
      // The length the volume database gives, as job creation takes it.
      psJob->qwVolumeLength = bound->qwSize ? bound->qwSize - 1 : 0;
      return 1;
    }
  }
  JOB_S_AddEventEx(psJob, JOB_MOUNT_EVENT_VOLUME_NOT_FOUND);
  EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_SetJobInfoAfterPreScript: Sorry, can't find volume [%d] \n",
                  static_cast<int>(signature));
  return 0;
}

int JOB_MOUNT_S_SetJobTypeAfterPreScript(JOB_RECORD_def* psJob) {
  if (!psJob) {
    EVENT_LOG_TRACE(14, JOB, "JOB_MOUNT_S_SetJobTypeAfterPreScript: NULL input \n");
    return 0;
  }
  // An incremental job needs the bitmap the script reports; without one it becomes differential.
  // When no script was found, the sub-type stays as it was.
  if (psJob->eSubType == JOB_SUB_TYPE_INCREMENTAL && psJob->sMountInfo.dwScriptResult != JOB_MOUNT_RESULT_NOT_FOUND &&
      !psJob->sMountInfo.flBitmap)
    psJob->eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
  return 1;
}
