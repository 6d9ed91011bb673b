/*
 * Runs disaster recovery chain by chain on one background thread, which works through a list and
 * starts an external program for each stage of a chain. DRMGR_S_StartDRProcess fills the list and
 * DRMGR_Cyclic drains it, retrying failed or locked chains from the tail. The list and
 * DRMGR_sRunState change together under the DR lock, while separate mutexes guard the registered
 * callbacks and the handle of the running program. The current stage is saved to a settings file
 * before its program starts, so that a restarted server can resume there. DRMGR_S_Init must come
 * first, because it sets the program paths and creates the thread.
 */
#include "manager/DrMgr.h"

#include "admin/KzcliHistory.h"
#include "datamover/DmCleanup.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "foundation/WinUtilsVolumes.h"
#include "foundation/mlCat.h"
#include "manager/DrConf.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "manager/ProcUtils.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "foundation/RepFSI.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace {

// START_LOCKED means that StartDROnChain has already requeued or dropped the chain. START_ERROR
// leaves the list as it was, and the caller must count the failure.
enum StartResult { START_OK, START_ERROR, START_LOCKED };

// Held just long enough to copy or replace the callbacks, never while one of them runs.
std::mutex g_mSources;
DRMGR_SOURCES_def g_sSources = {};
std::deque<DRMGR_CHAIN_NODE_def> g_dqChains;  // the run's list, under the DR lock
HANDLE g_hThread = nullptr;
// Read without the DR lock by the pauses and loops of the thread. It ends the thread, unlike
// dwStopRequest, which ends a run.
Relaxed<DWORD> g_flStop = 0;
std::mutex g_mProcess;
HANDLE g_hProcess = nullptr;  // the running program, for the stop; under g_mProcess
std::string g_sPhasesWorkingPath, g_sPhase1FilePath, g_sPhase2FilePath;

// The placeholders must agree in number, order and type with the arguments of the matching
// CLOG_Add and ml_catString calls.
const ML_CAT_MESSAGE_def kMessages[] = {
    {1063, "QVS1063I Disaster recovery started."},
    {1064, "QVS1064I Disaster recovery ended: %u of %u chains copied, %s MB transferred."},
    {1065, "QVS1065I Disaster recovery of %s started."},
    {1066, "QVS1066I Disaster recovery of %s succeeded, %s MB transferred."},
    {1067, "QVS1067I Disaster recovery ended: %u of %u chains copied, %s MB transferred, %s MB sent, ratio %s."},
    {1068, "QVS1068I Disaster recovery of %s succeeded, %s MB transferred, %s MB sent, ratio %s."},
    {7539, "QVS7539E Disaster recovery gave up on %s after %d attempts: the chain is locked by another operation."},
    {7545, "QVS7545E Disaster recovery of %s failed."},
    {7561, "QVS7561E A disaster-recovery program failed on %s (code 11)."},
    {7562, "QVS7562E A disaster-recovery program failed on %s (code 13)."},
    {10038, "Policy 0x%x volume 0x%x: %s"},
    {10039, "Disaster recovery is stopping."},
    {10040, "Disaster recovery stops after the insert stage of the current chain."},
    {10041, "Disaster recovery stops after the current chain."},
};

DRMGR_SOURCES_def Sources(void) {
  std::lock_guard<std::mutex> lk(g_mSources);
  return g_sSources;
}

// Where locks nest, the DR lock is taken first and the configuration file semaphore, g_mSources or
// g_mProcess inside it. Keep that order, or two threads can block each other.
void Lock(void) { M_SemaphoreTake(DRMGR_sProtectionSemaphore); }
void Unlock(void) { M_SemaphoreGive(DRMGR_sProtectionSemaphore); }

std::string Description(DWORD dwPolicy, DWORD dwVolume) {
  char d[MAX_PATH * 2] = "";
  CHAIN_MGR_S_GetChainDescription(dwPolicy, dwVolume, d);
  return d;
}

// Sleeps on the service clock in slices, so that a stop is seen; false when stopped.
bool Pause(DWORD dwMs) {
  // A pause of 2500 ms sleeps 1000, 1000 and 500 ms, so a stop waits for one slice at the most.
  for (DWORD slept = 0; slept < dwMs && !g_flStop; slept += 1000) INI_S_Sleep(std::min<DWORD>(1000, dwMs - slept));
  return !g_flStop;
}

// Converts service-clock time to real time for waits on handles. With a scale of 60, 10000 ms
// become 166 ms; a scale of 0 leaves the time unchanged. The result is at least 1, so that a wait
// never turns into a mere poll.
DWORD RealMs(DWORD dwServiceMs) {
  DWORD scale = INI_S_GetClockScale();
  DWORD real = scale ? dwServiceMs / scale : dwServiceMs;
  return real ? real : 1;
}

// Keeps dwChainsLeft equal to the list's size; call it under the DR lock after a change to the
// list.
void SyncCounts(void) { DRMGR_sRunState.dwChainsLeft = static_cast<DWORD>(g_dqChains.size()); }

// Resets the whole run record with the list, including the stop request, the stage and the
// in-progress flag. Values to be kept or restored must be set after this call.
void ClearStruct(void) {
  g_dqChains.clear();
  DRMGR_sRunState = DRMGR_RUN_STATE_def{};
}

// Adds a chain at the tail, or finds it listed; sets its two values.
void AddChain(DWORD dwPolicy, DWORD dwVolume, DWORD dwValue1, DWORD dwValue2) {
  // A chain already listed keeps its place and its counters and is not counted again in
  // dwChainsTotal. This is how a later call can turn a listed copy into a deletion.
  for (DRMGR_CHAIN_NODE_def& n : g_dqChains)
    if (n.dwPolicyId == dwPolicy && n.dwVolumeSignature == dwVolume) {
      n.dwValue1 = dwValue1;
      n.dwValue2 = dwValue2;
      return;
    }
  // A new chain starts with both its counters at zero.
  g_dqChains.push_back({dwPolicy, dwVolume, 0, 0, dwValue1, dwValue2});
  ++DRMGR_sRunState.dwChainsTotal;
  SyncCounts();
}

// The front chain fails: dropped at the limit (1), else counted and moved to
// the tail (0); -1 on an empty list.
int FailFirstChain(DWORD dwLimit) {
  // The caller holds the DR lock. The count is compared before it is raised: with a limit of 2,
  // the first and second failures requeue the chain and the third drops it.
  if (g_dqChains.empty()) return -1;
  DRMGR_CHAIN_NODE_def n = g_dqChains.front();
  g_dqChains.pop_front();
  int removed = n.dwFailures == dwLimit ? 1 : 0;
  if (!removed) {
    // A failure raises both counters, so failed runs also bring a chain nearer to the limit at
    // which StartDROnChain gives up on a locked one.
    ++n.dwAttempts;
    ++n.dwFailures;
    g_dqChains.push_back(n);
  }
  SyncCounts();
  return removed;
}

// ------------------------------------------------------------ state file

void WriteDRStateToFile(void) {
  const DRMGR_RUN_STATE_def& r = DRMGR_sRunState;
  char value[DRMGR_STATE_VALUE_SIZE];
  // The volume comes before the policy. RecoverAfterReset scans the fields with the same format
  // and in the same order, so the two places must change together.
  snprintf(value, sizeof value, DRMGR_STATE_FORMAT, r.dwCurrentVolumeSignature, r.dwCurrentPolicyId,
           static_cast<int>(r.dwRunStartTime), static_cast<int>(r.dwBaseJobId), r.flDeleteChain ? 1 : 0,
           static_cast<int>(r.dwStage));
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  // A failed write is only traced and the run goes on; a restart would then not find this stage in
  // the file.
  if (h == -1 || CONF_S_WriteString(h, DRMGR_STATE_TITLE, DRMGR_STATE_SUBJECT, value) != 1)
    EVENT_LOG_TRACE(16, DR, "DRMGR_WriteDRStateToFile: can't write [%s] into %s\n", value, szMGRState);
  if (h != -1) CONF_S_CloseFile(h);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    EVENT_LOG_TRACE(16, DR, "DRMGR_WriteDRStateToFile: can't refresh the copies of %s\n", szMGRState);
}

void RemoveDRStateFileStatus(void) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h != -1) {
    // With the title gone, RecoverAfterReset finds no saved state and resumes nothing.
    CONF_S_RemoveTitle(h, DRMGR_STATE_TITLE);
    CONF_S_CloseFile(h);
  } else {
    EVENT_LOG_TRACE(16, DR, "DRMGR_RemoveDRStateFileStatus: can't open %s\n", szMGRState);
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    EVENT_LOG_TRACE(16, DR, "DRMGR_RemoveDRStateFileStatus: can't refresh the copies of %s\n", szMGRState);
}

// ------------------------------------------------------------ chains and stages

StartResult StartDROnChain(bool bFetch) {
  // The caller holds the DR lock. Without bFetch the policy, volume, deletion flag and stage stay
  // as RecoverAfterReset restored them.
  DRMGR_RUN_STATE_def& r = DRMGR_sRunState;
  r.flInProgress = 1;
  if (bFetch && !g_dqChains.empty()) {
    const DRMGR_CHAIN_NODE_def& f = g_dqChains.front();
    r.dwCurrentPolicyId = f.dwPolicyId;
    r.dwCurrentVolumeSignature = f.dwVolumeSignature;
    // A nonzero dwValue1 marks a chain to be deleted instead of copied;
    // SetNextStateForCurrentChain chooses the first stage by this flag.
    r.flDeleteChain = f.dwValue1 ? 1 : 0;
  }
  DRMGR_SOURCES_def s = Sources();
  // With no callback registered the lock counts as granted. A result of 1 means granted, a
  // negative one an error, and anything else that another operation holds the chain.
  int lock = s.pfnLockChainForOperation
                 ? s.pfnLockChainForOperation(r.dwCurrentPolicyId, r.dwCurrentVolumeSignature, DRMGR_CHAIN_OPERATION)
                 : 1;
  if (lock == 1) return START_OK;
  if (lock < 0) {
    r.dwCurrentPolicyId = r.dwCurrentVolumeSignature = 0;
    return START_ERROR;
  }
  EVENT_LOG_TRACE(8, DR, "chain [%d] vol: 0x%x is locked for cleanup, moving to the next one\n",
                  static_cast<int>(r.dwCurrentPolicyId), r.dwCurrentVolumeSignature);
  if (!g_dqChains.empty()) {
    DRMGR_CHAIN_NODE_def n = g_dqChains.front();
    g_dqChains.pop_front();
    // Attempts are compared before they are raised, so with a limit of 3 a chain that is locked
    // each time is requeued three times and dropped at the fourth try.
    if (n.dwAttempts >= DRMGR_LOCKED_ATTEMPTS) {
      std::string d = Description(n.dwPolicyId, n.dwVolumeSignature);
      EVENT_LOG_TRACE(12, DR, "Giving up on chain %s, after %d attempts\n", d.c_str(), static_cast<int>(n.dwAttempts));
      CLOG_Add(7539, d.c_str(), DRMGR_LOCKED_ATTEMPTS);
    } else {
      ++n.dwAttempts;
      g_dqChains.push_back(n);
    }
    SyncCounts();
  }
  r.dwCurrentPolicyId = r.dwCurrentVolumeSignature = 0;
  return START_LOCKED;
}

// Advances the current chain's stage; 1 when the last stage is done.
int SetNextStateForCurrentChain(void) {
  // Call this once the current stage has succeeded. A copy goes from none through phase 1, phase 2
  // and insert to done; a deletion goes from none through delete to done.
  Lock();
  DRMGR_RUN_STATE_def& r = DRMGR_sRunState;
  int done = 0;
  switch (r.dwStage) {
    case DRMGR_STAGE_NONE:
      r.dwStage = r.flDeleteChain ? DRMGR_STAGE_DELETE : DRMGR_STAGE_PHASE1;
      break;
    case DRMGR_STAGE_PHASE1:
      r.dwStage = DRMGR_STAGE_PHASE2;
      break;
    case DRMGR_STAGE_PHASE2:
      r.dwStage = DRMGR_STAGE_INSERT;
      break;
    case DRMGR_STAGE_INSERT:
    case DRMGR_STAGE_DELETE:
      r.dwStage = DRMGR_STAGE_DONE;
      done = 1;
      break;
    default:
      EVENT_LOG_TRACE(16, DR, "DRMGR_SetNextStateForCurrentChain: invalid state %u\n", r.dwStage);
      Unlock();
      return 0;
  }
  // Saved while the DR lock is still held and before the new stage's program starts, so the file
  // names the stage that a restart has to repeat.
  WriteDRStateToFile();
  Unlock();
  return done;
}

// Both numbers are padded to eight hex digits: policy 0x1a and volume 0x2b give
// "0000001a0000002b". The padding keeps different pairs from sharing a folder.
std::string ChainFolder(DWORD dwPolicy, DWORD dwVolume) {
  char name[32];
  snprintf(name, sizeof name, "%08x%08x", dwPolicy, dwVolume);
  return std::string(DRMGR_szDRFilesPath) + "/" + name;
}

// Stage 1 preparation: the history file and the base job (not for (0, 0)).
bool SyncHistoryFileForChain(void) {
  // The identifiers are copied under the lock, which is then released, so the history copy and the
  // base job lookup do not hold it.
  Lock();
  DWORD policy = DRMGR_sRunState.dwCurrentPolicyId, volume = DRMGR_sRunState.dwCurrentVolumeSignature;
  Unlock();
  // DRMGR_S_StartDRProcess appends the (0, 0) entry to each run; it needs neither a history file
  // nor a base job, so this counts as success.
  if (!policy && !volume) return true;
  char name[64];
  snprintf(name, sizeof name, "/%08x%08x_history.txt", policy, volume);
  std::string destination = std::string(DRMGR_szDRFilesPath) + name;
  mkdir(DRMGR_szDRFilesPath, 0755);
  if (!KZCLI_S_CopyHistoryFromRepositoryToDisk(destination.c_str())) {
    EVENT_LOG_TRACE(16, DR, "Copy file failed from %s to %s, error = %d\n", "the repository", destination.c_str(), 0);
    return false;
  }
  DRMGR_SOURCES_def s = Sources();
  DWORD base = s.pfnGetBaseJob ? s.pfnGetBaseJob(policy, volume) : 0;
  // A missing base job is not a failure: the stage goes on with 0.
  if (!base) EVENT_LOG_TRACE(12, DR, "Failed to get base job for chain\n");
  Lock();
  // Only memory is changed here. The value reaches the state file at the next stage change, and
  // the insert stage passes it on as "-BaseJobID", also after a restart.
  DRMGR_sRunState.dwBaseJobId = base;
  Unlock();
  return true;
}

// Starts the program of the current stage; its handle, or null.
HANDLE RunDRExternalProcess(std::string* psStateFile, int iRun) {
  // The lock is held until the new handle has been stored, so each early return has to release it.
  Lock();
  const DRMGR_RUN_STATE_def r = DRMGR_sRunState;
  if (!r.flInProgress) {
    Unlock();
    EVENT_LOG_TRACE(16, DR, "No DR running, can't run process\n");
    return nullptr;
  }
  std::string title = ml_catString(10038, r.dwCurrentPolicyId, r.dwCurrentVolumeSignature,
                          Description(r.dwCurrentPolicyId, r.dwCurrentVolumeSignature).c_str());
  in_addr a;
  a.s_addr = WinUtils_S_GetListenAddress();
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  char policy[16], volume[16], base[16];
  snprintf(policy, sizeof policy, "0x%x", r.dwCurrentPolicyId);
  snprintf(volume, sizeof volume, "0x%x", r.dwCurrentVolumeSignature);
  snprintf(base, sizeof base, "%d", static_cast<int>(r.dwBaseJobId));
  std::vector<std::string> argv;
  // The state file name also decides the hang rule in PerformCurrentStageOnChain: the phase 1 and
  // delete stages use the phase 1 name and are ended on time alone.
  const char* stateName = DRMGR_PH2_STATE_FILE;
  switch (r.dwStage) {
    case DRMGR_STAGE_PHASE1:
      argv = {g_sPhase1FilePath, "-ActionItemId", policy, "-VolumeId", volume, "-Title", title, "-ServerIP", ip};
      stateName = DRMGR_PH1_STATE_FILE;
      break;
    case DRMGR_STAGE_PHASE2:
      // Only the first run of the stage passes "-force"; later runs have an empty argument in its
      // place.
      argv = {g_sPhase2FilePath, iRun == 0 ? "-force" : "", "-ActionItemId", policy, "-VolumeId", volume,
              "-Title", title, "-ServerIP", ip};
      break;
    case DRMGR_STAGE_INSERT:
      argv = {g_sPhase2FilePath, "-InsertStage", "-ActionItemId", policy, "-VolumeId", volume, "-Title", title,
              "-BaseJobID", base, "-ServerIP", ip};
      break;
    case DRMGR_STAGE_DELETE:
      argv = {g_sPhase2FilePath, "-DeleteChain", "-ActionItemId", policy, "-VolumeId", volume, "-Title", title,
              "-ServerIP", ip};
      stateName = DRMGR_PH1_STATE_FILE;
      break;
    default:
      Unlock();
      EVENT_LOG_TRACE(16, DR, "State %d results in no process launching [%d] vol:0x%x\n", static_cast<int>(r.dwStage),
                      static_cast<int>(r.dwCurrentPolicyId), r.dwCurrentVolumeSignature);
      return nullptr;
  }
  std::string folder = ChainFolder(r.dwCurrentPolicyId, r.dwCurrentVolumeSignature);
  mkdir(DRMGR_szDRFilesPath, 0755);
  mkdir(folder.c_str(), 0755);
  *psStateFile = folder + "/" + stateName;
  if (!WinUtils_S_TouchFile(psStateFile->c_str()))
    EVENT_LOG_TRACE(8, DR, "DRMGR_RunDRExternalProcess: can't touch %s\n", psStateFile->c_str());
  HANDLE h = PROC_S_Spawn(argv, nullptr, g_sPhasesWorkingPath.c_str(), nullptr, true, nullptr);
  if (!h) {
    std::string line;
    for (const std::string& x : argv) line += (line.empty() ? "" : " ") + x;
    EVENT_LOG_TRACE(16, DR, "ml_CreateProcess failed on command line: %s.\n", line.c_str());
  }
  {
    // Published under g_mProcess so that DRMGR_S_Stop can end the program from another thread
    // without the DR lock. A failed start stores null.
    std::lock_guard<std::mutex> lk(g_mProcess);
    g_hProcess = h;
  }
  Unlock();
  return h;
}

// A console break to the program's group, then up to 100 waits of 10 s each
// followed by the forced end of the group; true when it ended.
bool KillProcess(HANDLE h) {
  if (!PROC_S_SignalProcessGroup(h, SIGINT))
    EVENT_LOG_TRACE(12, DR, "DRMGR_KillProcess: the console break failed (%u)\n", GetLastError());
  // The first wait gives the program time to end by itself after the break; force is used only
  // once that wait has run out.
  for (int i = 0; i < DRMGR_KILL_WAITS; ++i) {
    if (WaitForSingleObject(h, RealMs(DRMGR_KILL_WAIT_MS)) == WAIT_OBJECT_0) return true;
    if (!PROC_S_TerminateProcessGroup(h, DRMGR_EXIT_KILLED))
      EVENT_LOG_TRACE(12, DR, "DRMGR_KillProcess: TerminateProcess failed (%u)\n", GetLastError());
  }
  return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// Up to three runs of the stage's program; true when the last ended with 0.
bool PerformCurrentStageOnChain(void) {
  // Starting at 1 lets the loop begin and makes the result a failure if no program ever runs.
  DWORD exitCode = 1;
  bool stopActedOn = false;
  Lock();
  const DWORD stage = DRMGR_sRunState.dwStage;
  const std::string description =
      Description(DRMGR_sRunState.dwCurrentPolicyId, DRMGR_sRunState.dwCurrentVolumeSignature);
  Unlock();
  // The run number rises only on a failure, so the header has no increment; success leaves through
  // exitCode.
  for (int run = 0; run < DRMGR_RUNS_PER_STAGE && exitCode != 0 && !stopActedOn && !g_flStop;) {
    // The history file and the base job are fetched anew before each phase 1 run, and a failed
    // fetch uses up one of the runs.
    if (stage == DRMGR_STAGE_PHASE1 && !SyncHistoryFileForChain()) {
      ++run;
      Pause(DRMGR_RETRY_PAUSE_MS);
      continue;
    }
    std::string stateFile;
    HANDLE h = RunDRExternalProcess(&stateFile, run);
    if (!h) {
      ++run;
      Pause(DRMGR_RETRY_PAUSE_MS);
      continue;
    }
    bool killed = false;
    // Each timeout is one slice, after which stop requests and hangs are checked. Any other wait
    // result leaves the loop.
    for (DWORD slices = 0; WaitForSingleObject(h, RealMs(DRMGR_WAIT_SLICE_MS)) == WAIT_TIMEOUT;) {
      ++slices;
      Lock();
      DWORD stop = DRMGR_sRunState.dwStopRequest;
      Unlock();
      bool kill = false;
      if (g_flStop) {
        kill = true;
      } else if (stop == 2) {
        // The insert stage is not interrupted by a stop at once, and no hang check is made while
        // that request stands. In other stages stopActedOn also prevents a further run.
        if (stage == DRMGR_STAGE_INSERT)
          EVENT_LOG_TRACE(8, DR, "DR stop requested during the insert stage; waiting for it to finish\n");
        else
          kill = stopActedOn = true;
      } else {
        // The setting is in minutes and a slice is taken as one minute: with 30, the check comes
        // at slices 30, 60 and 90, and CheckHangs gets 1800. Zero or a negative value turns the
        // check off.
        INT hang = VOK_CONF_sStaticConfiguration.dwDRExternalProcessHangTime;
        if (hang > 0 && slices % static_cast<DWORD>(hang) == 0) {
          // Tests whether the path ends in the phase 1 name. The length is compared first because
          // the unsigned subtraction would wrap on a shorter path. Such a program is ended at the
          // first check, others only if CheckHangs reports a hang.
          if (stateFile.size() >= strlen(DRMGR_PH1_STATE_FILE) &&
              stateFile.compare(stateFile.size() - strlen(DRMGR_PH1_STATE_FILE), std::string::npos,
                                DRMGR_PH1_STATE_FILE) == 0) {
            EVENT_LOG_TRACE(12, DR, "DR Phase 1 didn't finish in %d minutes, so we kill it\n", hang);
            kill = true;
          } else if (CheckHangs(stateFile.c_str(), static_cast<DWORD>(hang) * 60)) {
            kill = true;
          }
        }
      }
      if (kill) {
        KillProcess(h);
        killed = true;
        break;
      }
    }
    DWORD code = DRMGR_EXIT_KILLED;
    // If the exit code cannot be read, the run is treated like a killed one.
    if (!killed && !GetExitCodeProcess(h, &code)) code = DRMGR_EXIT_KILLED;
    if (killed) {
      WaitForSingleObject(h, RealMs(DRMGR_KILL_WAIT_MS));
      code = DRMGR_EXIT_KILLED;
    }
    exitCode = code;
    if (exitCode != 0) {
      EVENT_LOG_TRACE(12, DR, "DR Process experienced a failure (code = 0x%x)(retry=%d)\n", exitCode, run);
      // Codes 13 and 11 have their own log messages; other failures are only traced.
      if (exitCode == 13) CLOG_Add(7562, description.c_str());
      if (exitCode == 11) CLOG_Add(7561, description.c_str());
      ++run;
    }
    {
      // The handle is cleared and closed under the mutex, so DRMGR_S_Stop can never use one that
      // is already closed.
      std::lock_guard<std::mutex> lk(g_mProcess);
      g_hProcess = nullptr;
      CloseHandle(h);
    }
  }
  return exitCode == 0;
}

// Counts of the current chains: succeeded and failed.
void HistoryCounts(DWORD* pdwSucceeded, DWORD* pdwFailed) {
  *pdwSucceeded = *pdwFailed = 0;
  // Counts all current histories, not just the chains of this run. With five histories, one marked
  // as removed and one with two failures in a row, the result is 3 succeeded and 1 failed, logged
  // as "3 of 4".
  for (const DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories)
    if (!h.dwTimeOfPolicyRemoval) ++(h.dwFailuresInARow ? *pdwFailed : *pdwSucceeded);
}

// Call it without the DR lock, which it takes itself. After a failure FailFirstChain must already
// have dealt with the front chain, so the list is popped here only on success.
void EndDROnChain(int flSuccess) {
  DWORD type = 0, dedupe = 0;
  DR_S_GetDRLocationType(&type);
  DR_S_GetDRDedupeFlag(&dedupe);
  const bool dedupeTarget = type == DR_LOCATION_QRM_TYPE && dedupe;
  Lock();
  DRMGR_RUN_STATE_def& r = DRMGR_sRunState;
  if (flSuccess) {
    DRMGR_UpdateCurrentChainHistoriesFinished(1);
    // The list can be empty here because DRMGR_S_StopDR clears it while the chain is still
    // running.
    if (!g_dqChains.empty()) g_dqChains.pop_front();
    SyncCounts();
  }
  RemoveDRStateFileStatus();
  DRMGR_SOURCES_def s = Sources();
  // The unlock and the description need the current identifiers, so these are cleared only further
  // down.
  if (s.pfnUnlockChainForOperation)
    s.pfnUnlockChainForOperation(r.dwCurrentPolicyId, r.dwCurrentVolumeSignature, DRMGR_CHAIN_OPERATION);
  std::string d = Description(r.dwCurrentPolicyId, r.dwCurrentVolumeSignature);
  DRMGR_REPORT_DATA_def& report = DRMGR_sDRReportData;
  if (flSuccess) {
    DRMGR_REPORT_DATA_def chain = {};
    DRMGR_S_UpdateDRReportData(&chain, 0);
    char transferred[DRMGR_SIZE_TEXT_SIZE], sent[DRMGR_SIZE_TEXT_SIZE], ratio[DRMGR_RATIO_TEXT_SIZE];
    DRMGR_S_GetSizeStringForDisplayInMB(transferred, chain.qwChainTransferred);
    DRMGR_S_GetSizeStringForDisplayInMB(sent, chain.qwChainSent);
    DRMGR_S_GetRatioStringForDisplay(ratio, chain.qwChainTransferred, chain.qwChainSent);
    if (dedupeTarget)
      CLOG_Add(1068, d.c_str(), transferred, sent, ratio);
    else
      CLOG_Add(1066, d.c_str(), transferred);
    // Only successful chains add to the run's totals.
    report.qwRunTransferred += chain.qwChainTransferred;
    report.qwRunSent += chain.qwChainSent;
  } else {
    CLOG_Add(7545, d.c_str());
  }
  r.dwStopRequest = 0;
  r.dwStage = DRMGR_STAGE_NONE;
  r.dwCurrentPolicyId = r.dwCurrentVolumeSignature = 0;
  r.flDeleteChain = 0;
  r.dwBaseJobId = 0;
  // An empty list means that the run is over, and its summary is logged. The in-progress flag
  // stays set until the next pass of DRMGR_Cyclic.
  if (g_dqChains.empty()) {
    DWORD succeeded = 0, failed = 0;
    HistoryCounts(&succeeded, &failed);
    char transferred[DRMGR_SIZE_TEXT_SIZE], sent[DRMGR_SIZE_TEXT_SIZE], ratio[DRMGR_RATIO_TEXT_SIZE];
    DRMGR_S_GetSizeStringForDisplayInMB(transferred, report.qwRunTransferred);
    DRMGR_S_GetSizeStringForDisplayInMB(sent, report.qwRunSent);
    DRMGR_S_GetRatioStringForDisplay(ratio, report.qwRunTransferred, report.qwRunSent);
    if (dedupeTarget)
      CLOG_Add(1067, succeeded, succeeded + failed, transferred, sent, ratio);
    else
      CLOG_Add(1064, succeeded, succeeded + failed, transferred);
    report.qwRunTransferred = report.qwRunSent = 0;
  }
  Unlock();
}

// Ends any copy of either program left running by a previous server.
void KillAllRunningDRProcessesAtStartup(void) {
  for (const char* name : {DR_PHASE1_FILE_NAME, DR_PHASE2_FILE_NAME}) {
    DWORD pid = 0;
    // GetProcess yields one process at a time, so the search repeats until none is found; the
    // limit of 16 keeps a process that will not end from blocking the start.
    for (int guard = 0; guard < 16 && GetProcess(name, &pid); ++guard) {
      EVENT_LOG_TRACE(8, DR, "DRMGR_TerminateProcessByName: ending %s (%u)\n", name, pid);
      kill(static_cast<pid_t>(pid), SIGINT);
      bool gone = false;
      for (int i = 0; i < DRMGR_KILL_WAITS && !gone; ++i) {
        INI_S_Sleep(100);
        // Signal 0 delivers nothing and only tests whether the process can still be signalled.
        gone = kill(static_cast<pid_t>(pid), 0) != 0;
        // After eleven polls, about 1.1 s on the service clock, the interrupt is followed by one
        // forced kill.
        if (!gone && i == 10) kill(static_cast<pid_t>(pid), SIGKILL);
      }
    }
  }
}

// True if the chain still has to be done. For a run started at 1000, a chain last started at 900
// is kept, one started at 1100 that has a success time is left out, and one started at 1100 that
// never succeeded is kept.
bool FilterChainAfterReset(DWORD dwPolicy, DWORD dwVolume, DWORD dwRunStart) {
  const DRMGR_CHAIN_HISTORY_def* h = DRMGR_FindHistoryForChain(dwPolicy, dwVolume);
  return !h || static_cast<INT>(h->dwTimeOfLastSuccess) <= 0 || h->dwTimeOfLastStart < dwRunStart;
}

// Puts an interrupted chain first and the chains not yet done behind it.
int RecoverAfterReset(bool* pbResumed) {
  *pbResumed = false;
  KillAllRunningDRProcessesAtStartup();
  for (;;) {
    // Recovery waits until the repository status is settled; only a stop of the thread ends the
    // wait early, with 0.
    DWORD status = REPLIB_MGR_eRepositoryStatus;
    if (status == REPLIB_MGR_STATUS_MISMATCH) {
      EVENT_LOG_TRACE(16, DR, "DRMGR_RecoverAfterReset: the repository has a sanity problem\n");
      if (!Pause(DRMGR_SANITY_PAUSE_MS)) return 0;
      continue;
    }
    if (status != REPLIB_MGR_STATUS_UNKNOWN && status != REPLIB_MGR_STATUS_ADDING_LOCATION) break;
    if (!Pause(1000)) return 0;
  }
  while (!DM_CLEANUP_S_HasCleanupFinishedInitialization())
    if (!Pause(DRMGR_CLEANUP_POLL_MS)) return 0;
  char value[DRMGR_STATE_VALUE_SIZE] = "";
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  DWORD len = sizeof value;
  int found = h != -1 && CONF_S_ReadString(h, DRMGR_STATE_TITLE, DRMGR_STATE_SUBJECT, value, &len) == 1;
  if (h != -1) CONF_S_CloseFile(h);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  // No saved state is the normal case after a finished run: success, with nothing to resume.
  if (!found || !value[0]) return 1;
  Lock();
  unsigned volume = 0, policy = 0;
  int start = 0, base = 0, del = 0, stage = 0;
  // All six fields are required; a partial state is dropped rather than resumed with zeros.
  if (sscanf(value, DRMGR_STATE_FORMAT, &volume, &policy, &start, &base, &del, &stage) < 6) {
    ClearStruct();
    Unlock();
    EVENT_LOG_TRACE(16, DR, "Corrupted conf file string\n");
    return 0;
  }
  DRMGR_SOURCES_def s = Sources();
  if (!s.pfnArePoliciesLoaded || !s.pfnArePoliciesLoaded()) {
    Unlock();
    EVENT_LOG_TRACE(16, DR, "DRMGR_RecoverAfterReset: no policies loaded, no point in resuming DR\n");
    return 0;
  }
  ClearStruct();
  // The interrupted chain must be at the front, because FailFirstChain and EndDROnChain act on the
  // front entry for the current chain.
  AddChain(policy, volume, del ? 1 : 0, 0);
  std::vector<std::pair<DWORD, DWORD>> chains;
  if (!s.pfnGetDREnabledChains || !s.pfnGetDREnabledChains(&chains)) {
    ClearStruct();
    Unlock();
    return 0;
  }
  for (const auto& c : chains)
    if (FilterChainAfterReset(c.first, c.second, static_cast<DWORD>(start))) AddChain(c.first, c.second, 0, 0);
  DRMGR_RUN_STATE_def& r = DRMGR_sRunState;
  // The old start time is kept, so that a second restart filters the chains against the same run.
  r.dwRunStartTime = static_cast<DWORD>(start);
  r.dwCurrentPolicyId = policy;
  r.dwCurrentVolumeSignature = volume;
  r.dwBaseJobId = static_cast<DWORD>(base);
  r.flDeleteChain = del ? 1 : 0;
  r.dwStage = static_cast<DWORD>(stage);
  EVENT_LOG_TRACE(8, DR, "Resuming DR after reset: [%d] vol: 0x%x (state=%d)\n", static_cast<int>(policy), volume,
                  stage);
  *pbResumed = true;
  Unlock();
  return 1;
}

void DRMGR_Cyclic(void* pArg) {
  (void)pArg;
  // The histories must be loaded before recovery, which looks them up to decide which chains
  // remain.
  if (!DRMGR_RecoverAllChainHistoriesFromFile())
    EVENT_LOG_TRACE(16, DR, "DRMGR_Cyclic: the chain histories could not be loaded whole\n");
  bool resumed = false;
  if (!RecoverAfterReset(&resumed)) EVENT_LOG_TRACE(16, DR, "DRMGR_Cyclic: DRMGR_RecoverAfterReset failed\n");
  while (!g_flStop) {
    Lock();
    if (g_dqChains.empty()) {
      // Clearing the flag on an empty list is what lets DRMGR_S_StartDRProcess accept a new run.
      DRMGR_sRunState.flInProgress = 0;
      Unlock();
      Pause(1000);
      continue;
    }
    // Taken before StartDROnChain can change the list. A single locked chain would come straight
    // back to the front, hence the extra pause below.
    bool only = g_dqChains.size() == 1;
    StartResult started = StartDROnChain(!resumed);
    if (started != START_OK) {
      if (started == START_ERROR) FailFirstChain(DRMGR_FAILURE_LIMIT);
      resumed = false;
      Unlock();
      if (started == START_LOCKED && only) Pause(DRMGR_ONLY_CHAIN_PAUSE_MS);
      Pause(1000);
      continue;
    }
    std::string d = Description(DRMGR_sRunState.dwCurrentPolicyId, DRMGR_sRunState.dwCurrentVolumeSignature);
    Unlock();
    CLOG_Add(1065, d.c_str());
    bool justResumed = resumed;
    resumed = false;
    while (!g_flStop) {
      Lock();
      DWORD stage = DRMGR_sRunState.dwStage;
      Unlock();
      // Each pass moves to the next stage and then runs it. The first pass of a resumed chain
      // skips the move, so the interrupted stage runs again.
      if (!justResumed && stage != DRMGR_STAGE_DONE && SetNextStateForCurrentChain()) {
        EndDROnChain(1);
        break;
      }
      justResumed = false;
      if (PerformCurrentStageOnChain()) continue;
      // A stop of the thread skips EndDROnChain, which leaves the saved state in the file for the
      // next start to resume.
      if (g_flStop) break;
      Lock();
      EVENT_LOG_TRACE(12, DR, "chain [%d] vol: 0x%x failed\n", static_cast<int>(DRMGR_sRunState.dwCurrentPolicyId),
                      DRMGR_sRunState.dwCurrentVolumeSignature);
      only = g_dqChains.size() == 1;
      // The history records a failure only when the chain is dropped for good; a requeued chain
      // gets another try in this run.
      if (FailFirstChain(DRMGR_FAILURE_LIMIT) == 1) DRMGR_UpdateCurrentChainHistoriesFinished(0);
      Unlock();
      EndDROnChain(0);
      if (only) Pause(DRMGR_ONLY_CHAIN_PAUSE_MS);
      break;
    }
    Pause(1000);
  }
}

}  // namespace

void DRMGR_S_RegisterSources(const DRMGR_SOURCES_def* psSources) {
  std::lock_guard<std::mutex> lk(g_mSources);
  // A null argument clears all the callbacks; DRMGR_S_StartDRProcess then refuses to start, as no
  // policies count as loaded.
  g_sSources = psSources ? *psSources : DRMGR_SOURCES_def{};
}

int DRMGR_S_StartDRProcess(void) {
  DRMGR_SOURCES_def s = Sources();
  Lock();
  // Both tests are needed: the flag is set only once the thread picks up a chain, and after
  // DRMGR_S_StopDR the list is empty while the last chain still runs.
  if (DRMGR_sRunState.flInProgress || !g_dqChains.empty()) {
    Unlock();
    EVENT_LOG_TRACE(8, DR, "DR Process is already on\n");
    return 0;
  }
  if (!s.pfnArePoliciesLoaded || !s.pfnArePoliciesLoaded()) {
    Unlock();
    EVENT_LOG_TRACE(8, DR, "No Policies loaded. No point in starting DR.\n");
    return 0;
  }
  std::vector<std::pair<DWORD, DWORD>> chains;
  if (!s.pfnGetDREnabledChains || !s.pfnGetDREnabledChains(&chains)) {
    ClearStruct();
    Unlock();
    return 0;
  }
  ClearStruct();
  for (const auto& c : chains) AddChain(c.first, c.second, 0, 0);
  DRMGR_MarkRemovedChainsForDeletion(chains);
  DRMGR_sRunState.dwRunStartTime = INI_S_GetTimeInSecs();
  // Chains past their retention time are added for deletion, and one that is already listed
  // changes from copy to deletion.
  for (const auto& c : DRMGR_SetChainsThatPassedRetentionTimeForRemoval()) AddChain(c.first, c.second, 1, 0);
  // The (0, 0) entry is added last. Three enabled chains and two other expired ones thus give a
  // total of six.
  AddChain(0, 0, 0, 0);
  DRMGR_sDRReportData.qwRunTransferred = DRMGR_sDRReportData.qwRunSent = 0;
  Unlock();
  CLOG_Add(1063);
  return 1;
}

int DRMGR_S_StopDR(int flAtOnce, char* pszReply, DWORD dwSize) {
  Lock();
  // Clearing the list makes the current chain the last one. The call does not wait for it to end.
  g_dqChains.clear();
  SyncCounts();
  // Only the value 2 makes PerformCurrentStageOnChain end the program; with 1 the current chain
  // runs to its end. EndDROnChain resets the request.
  DRMGR_sRunState.dwStopRequest = flAtOnce ? 2 : 1;
  INT text = flAtOnce ? (DRMGR_sRunState.dwStage == DRMGR_STAGE_INSERT ? 10040 : 10039) : 10041;
  Unlock();
  // Cuts the text to fit: a buffer of 16 takes 15 characters and the terminator. A null buffer or
  // a size of 0 gets no reply.
  if (pszReply && dwSize) snprintf(pszReply, dwSize, "%.*s", static_cast<int>(dwSize - 1), ml_catString(text).c_str());
  return 1;
}

DWORD DRMGR_S_IsDRRunning(void) {
  Lock();
  // Still 0 between a successful start and the moment the thread takes the first chain.
  DWORD r = DRMGR_sRunState.flInProgress;
  Unlock();
  return r;
}

std::vector<DRMGR_CHAIN_NODE_def> DRMGR_S_GetChainList(void) {
  Lock();
  std::vector<DRMGR_CHAIN_NODE_def> v(g_dqChains.begin(), g_dqChains.end());
  Unlock();
  return v;
}

int DRMGR_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  if (!DRMGR_S_InitHistories()) return 0;
  Lock();
  ClearStruct();
  DRMGR_ClearReportDataStruct(&DRMGR_sDRReportData);
  Unlock();
  // Trailing separators are removed, so "/opt/x//" becomes "/opt/x"; a path made up only of
  // separators counts as missing.
  std::string install = INIT_szInstallPath;
  while (!install.empty() && (install.back() == '/' || install.back() == '\\')) install.pop_back();
  if (install.empty()) {
    EVENT_LOG_TRACE(18, DR, "DRMGR_S_Init: no install folder\n");
    return 0;
  }
  // The paths are set before the thread is created, because the thread reads them without a lock.
  g_sPhasesWorkingPath = install + "/" DR_FOLDER_NAME;
  g_sPhase1FilePath = g_sPhasesWorkingPath + "/" DR_PHASE1_FILE_NAME;
  g_sPhase2FilePath = g_sPhasesWorkingPath + "/" DR_PHASE2_FILE_NAME;
  if (!g_hThread) {
    // DRMGR_S_Stop leaves the flag at 1, so it must be cleared before a new thread starts or that
    // thread would end at once.
    g_flStop = 0;
    g_hThread = QUELM_WIN_CreateThread(DRMGR_THREAD_NAME, DRMGR_Cyclic, DRMGR_THREAD_STACK, nullptr,
                                       THREAD_PRIORITY_NORMAL);
    if (!g_hThread) {
      EVENT_LOG_TRACE(18, DR, "Could not create the DM_Cleanup Thread.\n");
      return 0;
    }
  }
  if (!DR_S_ReadConfigDataToGlobalStruct()) EVENT_LOG_TRACE(16, DR, "DRMGR_S_Init: the DR settings were not loaded\n");
  return 1;
}

int DRMGR_S_Stop(void) {
  if (!g_hThread) return 1;
  // The flag is set before the program is ended; otherwise the thread could take the kill for a
  // plain failure and start another run.
  g_flStop = 1;
  {
    std::lock_guard<std::mutex> lk(g_mProcess);
    if (g_hProcess) PROC_S_TerminateProcessGroup(g_hProcess, DRMGR_EXIT_KILLED);
  }
  // The handle is closed only after the thread has ended, and clearing it lets DRMGR_S_Init create
  // a new thread.
  WaitForSingleObject(g_hThread, INFINITE);
  CloseHandle(g_hThread);
  g_hThread = nullptr;
  return 1;
}
