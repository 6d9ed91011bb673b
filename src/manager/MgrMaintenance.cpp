// The manager's maintenance threads beside "tMGR_C": the CIFS window, the
// descriptor ceiling and the repository touch ("tMGR_C2"), the
// administrative-client window and the memory check ("tMGR_C3"), the
// self-watchdog ("tMGR_WatchDog"), the keep-alive reads of agent disks
// ("tMGR_DAS") and the daily history-log copies ("tMGR_HISTORY_LOG").
#include "manager/MgrMaintenance.h"

#include "agents/AGI.h"
#include "agents/DAS.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/HandleMgr.h"
#include "foundation/mlCat.h"
#include "manager/HbWatchDog.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/PerfMon.h"
#include "volumes/FSTree.h"
#include "volumes/VMUpdate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Second at which a client window was closed for lasting too long; 0 when no ignore period is
// recorded.
std::atomic<DWORD> MGR_dwLastTimeBriskoManagerIgnored{0};
// Starts at 0, so the first tick finds the touch overdue.
std::atomic<DWORD> MGR_uiLastRepFreeSpaceUpdate{0};

namespace {


// Whole seconds in an unsigned 32-bit value; the code below compares times by subtracting them.
DWORD Now() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

std::string DataFolder() {
  char folder[MAX_PATH * 2] = "";
  EVENT_LOG_S_GetFilesPath(folder, sizeof folder);
  return folder;
}

const char* const kHistoryLogFiles[] = {
    "inprogress.txt", "inprogress.txt.sig", "conf.txt",      "conf.txt.sig",      "quelm_conf.txt",   "quelm_conf.txt.sig",
    "state.txt",      "state.txt.sig",      "users_enc.txt", "users_enc.txt.sig", "vminfo.htm",       "vminfo.txt",
    "history.txt",    "history.txt.sig",    "Locations.ini", "Locations.ini.sig", "BriskoClients.txt"};

const char pszMGRCyclicFilesToValidate[][520] = {"conf.txt", "inprogress.txt", "history.txt", "locations.ini"};

}  // namespace

// ------------------------------------------------------------ tMGR_C2

void MGR_S_Cyclic2Tick(void) {
  // Remembers across ticks that the update is suspended, so that one suspend is matched by one
  // resume however many ticks the window lasts.
  static DWORD flCIFSWindow = 0;  // this thread's only
  const DWORD now = Now();
  // Signed, because activity may be stamped after now was read: now 100 and stamp 101 give -1,
  // which is inside the window. Unsigned, it would look like a very long silence.
  const LONG sinceCIFS = static_cast<LONG>(now - PERFMON_dwLastCIFSActivityTime);
  if (sinceCIFS <= MGR_CIFS_WINDOW_SECONDS && !flCIFSWindow) {
    EVENT_LOG_TRACE(4, MGR, "MGR_CYCLIC: CIFS activity started \n");
    VM_S_SuspendUpdate();
    flCIFSWindow = 1;
    MGR_flCIFSActivityInProgress.store(1, std::memory_order_relaxed);
  } else if (sinceCIFS > MGR_CIFS_WINDOW_SECONDS && flCIFSWindow) {
    EVENT_LOG_TRACE(4, MGR, "MGR_CYCLIC: CIFS activity ended \n");
    VM_S_ResumeUpdate();
    flCIFSWindow = 0;
    MGR_flCIFSActivityInProgress.store(0, std::memory_order_relaxed);
  }
  if (dwAllocatedFDNumber.load(std::memory_order_relaxed) >= MGR_MAX_ALLOCATED_FD) {
    EVENT_LOG_TRACE(14, MGR, "MGR_Cyclic2: number of dwAllocatedFDNumber is equal/higher then %d (Maximum allowed)",
                    MGR_MAX_ALLOCATED_FD);
    // Just raises the request; nothing is reset here. The trace and the store repeat on each tick
    // while the count stays at the ceiling.
    MGR_flResetAppliance = 1;
  }
  if (now - MGR_uiLastRepFreeSpaceUpdate.load(std::memory_order_relaxed) > MGR_REPOSITORY_TOUCH_SECONDS) {
    // Stored before the open is tried, so a failed open waits a full interval too instead of being
    // repeated every second.
    MGR_uiLastRepFreeSpaceUpdate.store(now, std::memory_order_relaxed);
    int h = HANDLE_MGR_OpenFileInRepository(MGR_REPOSITORY_TOUCH_FILE, _O_RDWR | _O_CREAT | _O_BINARY, 0, 0);
    if (h != -1) {
      HANDLE_MGR_Close(h);
      HANDLE_MGR_CloseByName(MGR_REPOSITORY_TOUCH_FILE);
    }
  }
}

void MGR_Cyclic2(void* pArg) {
  (void)pArg;
  if (!MGR_S_WaitForStartUp()) return;
  while (MGR_S_Wait(1000)) MGR_S_Cyclic2Tick();
}

// ------------------------------------------------------------ tMGR_C3

void MGR_S_Cyclic3Tick(DWORD dwTick, DWORD* pdwWindowStart) {
  // A quiet client closes the window. An active one opens it, unless an ignore period is running.
  // A window open for longer than MGR_CLIENT_WINDOW_SECONDS is closed though the client is still
  // active, and that starts the ignore period.
  const DWORD now = Now();
  const bool active = static_cast<LONG>(now - PERFMON_dwLastBriskoManagerActivityTime) <= MGR_CLIENT_ACTIVE_SECONDS;
  DWORD ignored = MGR_dwLastTimeBriskoManagerIgnored.load(std::memory_order_relaxed);
  const bool open = MGR_flBriskoManagerActivityInProgress.load(std::memory_order_relaxed) != 0;
  if (!active) {
    if (ignored && now - ignored > MGR_CLIENT_IGNORE_SECONDS && open) MGR_dwLastTimeBriskoManagerIgnored.store(0);
    MGR_flBriskoManagerActivityInProgress.store(0, std::memory_order_relaxed);
  } else if (!open) {
    // An expired stamp goes back to 0. The next test then subtracts 0 from now and passes, and a
    // later overlong window can record its own stamp, which is stored only over 0.
    if (ignored && now - ignored > MGR_CLIENT_IGNORE_SECONDS) MGR_dwLastTimeBriskoManagerIgnored.store(ignored = 0);
    if (now - ignored > MGR_CLIENT_IGNORE_SECONDS) {
      MGR_flBriskoManagerActivityInProgress.store(1, std::memory_order_relaxed);
      *pdwWindowStart = PERFMON_dwLastBriskoManagerActivityTime;
    }
  } else if (now - *pdwWindowStart > MGR_CLIENT_WINDOW_SECONDS) {
    MGR_flBriskoManagerActivityInProgress.store(0, std::memory_order_relaxed);
    // An existing stamp is kept, so the ignore period counts from its first recording.
    if (!ignored) MGR_dwLastTimeBriskoManagerIgnored.store(now, std::memory_order_relaxed);
  }
  // Tick 0 passes this test as well, so memory is checked on the first tick.
  if (dwTick % MGR_MEMORY_CHECK_TICKS == 0) MGR_S_CheckMemoryConsumption();
}

void MGR_Cyclic3(void* pArg) {
  (void)pArg;
  if (!MGR_S_WaitForStartUp()) return;
  // Kept by the thread and handed to each tick; it is written when a window opens, before its
  // length is measured.
  DWORD windowStart = 0;
  for (DWORD tick = 0; MGR_S_Wait(1000); ++tick) MGR_S_Cyclic3Tick(tick, &windowStart);
}

// ------------------------------------------------------------ tMGR_LT

void MGR_CyclicLT(void* pArg) {
  (void)pArg;
  // The thread ends once the wait returns, whatever its result, as no work follows it.
  MGR_S_WaitForStartUp();
}

// ------------------------------------------------------------ tMGR_WatchDog

int MGR_S_WatchDogCheck(DWORD dwNow) {
  // The limit is picked anew at each check, so it changes as soon as a cleanup starts or ends.
  const DWORD limit = DM_CLEANUP_S_IsCleanupHappening() ? MGR_WATCHDOG_CLEANUP_LIMIT : MGR_WATCHDOG_LIMIT;
  const DWORD last = MGR_PeriodicCheckWatchDogTime.load(std::memory_order_relaxed);
  // The 64-bit sum can't wrap, and a beat later than dwNow counts as alive. With last 1000 and a
  // limit of 300, second 1300 still passes and 1301 fails.
  if (static_cast<int64_t>(dwNow) <= static_cast<int64_t>(last) + limit) return 1;
  MGR_S_RegisterMessages();
  char number[255];
  snprintf(number, sizeof number, "%u", limit);
  CLOG_Add(MGR_CLOG_WATCHDOG, number);
  // Ending the process is left to the thread, so this check can be called without that effect.
  return 0;
}

void MGR_CyclicPeriodicCheckWatchDog(void* pArg) {
  (void)pArg;
  if (!MGR_S_WaitForStartUp()) return;
  // Starting at the limit makes the first pass touch the file. After that the counter climbs from
  // 0 to the limit before the next touch: a limit of 3 means every fourth pass.
  DWORD touch = MGR_WATCHDOG_TOUCH_TICKS;
  while (MGR_S_Wait(MGR_WATCHDOG_PERIOD_MS)) {
    if (touch >= MGR_WATCHDOG_TOUCH_TICKS) {
      touch = 0;
      HB_S_TouchWatchDogFile();
    } else {
      ++touch;
    }
    // _exit skips exit handlers and static destructors, which might block on a lock that a stuck
    // thread holds.
    if (!MGR_S_WatchDogCheck(Now())) _exit(MGR_WATCHDOG_EXIT_CODE);
  }
}

// ------------------------------------------------------------ tMGR_DAS

int MGR_S_PerformDasCyclicKeepAlive(void) {
  // The agents and their first disks, read under the registry's lock; the
  // reads wait for their replies without it.
  struct Target {
    DWORD dwAgentID, dwSignature;
  };
  std::vector<Target> targets;
  // Without the semaphore there is no registry to walk yet, and that counts as success.
  if (!AGI_hProtectionSemaphore) return 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  for (LIST_ENTRY* e = AGI_sAgentInformationList.Flink; e && e != &AGI_sAgentInformationList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
    // A connected agent is passed over until its information is complete; a disconnected one is
    // not excluded by this test.
    if (Ld(a->flConnected) && !Ld(a->sValidInformationFlags.flAllInformationValid)) continue;
    // Covers both an empty disk list and one whose head was never initialised.
    if (a->sKnownPhysicalDisks.Flink == &a->sKnownPhysicalDisks || !a->sKnownPhysicalDisks.Flink) continue;
    auto* d = CONTAINING_RECORD(a->sKnownPhysicalDisks.Flink, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry);
    targets.push_back({a->dwAgentID, d->dwSignature});
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  for (const Target& t : targets) {
    // Tested before each read, since a read may wait for its agent and a long target list would
    // otherwise delay the stop.
    if (MGR_S_StopRequested()) break;
    BYTE buffer[1024];
    // Data and result are both dropped; the read is made for the sake of the traffic, and a
    // failing agent doesn't stop the round.
    DAS_S_ReadBlockBySignatureAndAgentID(t.dwSignature, t.dwAgentID, 0, 1, buffer, nullptr, nullptr);
  }
  return 1;
}

void MGR_CyclicDAS(void* pArg) {
  (void)pArg;
  if (!MGR_S_WaitForStartUp()) return;
  while (MGR_S_Wait(MGR_DAS_PERIOD_MS)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_CyclicDAS: performing DAS cyclic keep alive\n");
    MGR_S_PerformDasCyclicKeepAlive();
  }
}

// ------------------------------------------------------------ tMGR_HISTORY_LOG

int MGR_CyclicHistoryLogGetLastTimePointAndName(MGR_HISTORY_LOG_CONTROL_def* psControl) {
  // Values that can't be read stay 0. A zero time point makes a log due at once, and a zero name
  // leads to folder 1.
  psControl->dwTimePoint = psControl->dwLogName = 0;
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  // A read never creates the state file: a missing one is start-up's to
  // refuse, and this thread may look before start-up has checked it.
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_EXISTING, 1);
  if (h == -1) {
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    EVENT_LOG_TRACE(4, MGR, "MGR_CyclicHistoryLogGetLastTimePoint: can't CONF_S_OpenFile state file\n");
    return 0;
  }
  char value[32];
  DWORD len = sizeof value;
  if (CONF_S_ReadString(h, MGR_HISTORY_LOG_TITLE, "TimePoint", value, &len) == 1)
    psControl->dwTimePoint = static_cast<DWORD>(strtoul(value, nullptr, 10));
  // The length is passed by address, so it is set to the buffer's size again and doesn't carry
  // over what the first read left.
  len = sizeof value;
  if (CONF_S_ReadString(h, MGR_HISTORY_LOG_TITLE, "LogName", value, &len) == 1)
    psControl->dwLogName = static_cast<DWORD>(strtoul(value, nullptr, 10));
  CONF_S_CloseFile(h);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return 1;
}

int MGR_CyclicHistoryLogSetLastTimePointAndName(const MGR_HISTORY_LOG_CONTROL_def* psControl) {
  M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    EVENT_LOG_TRACE(4, MGR, "MGR_CyclicHistoryLogSetLastTimePoint: can't CONF_S_OpenFile state file\n");
    return 0;
  }
  char point[32], name[32];
  snprintf(point, sizeof point, "%u", psControl->dwTimePoint);
  snprintf(name, sizeof name, "%u", psControl->dwLogName);
  // If the time point can't be written, the name isn't tried. Both fields must be stored for a
  // result of 1.
  int ok = CONF_S_WriteString(h, MGR_HISTORY_LOG_TITLE, "TimePoint", point) == 1 &&
           CONF_S_WriteString(h, MGR_HISTORY_LOG_TITLE, "LogName", name) == 1;
  // A failed close counts as a failed write.
  if (CONF_S_CloseFile(h) != 1) {
    EVENT_LOG_TRACE(4, MGR, "MGR_CyclicHistoryLogSetLastTimePoint: can't close state file\n");
    ok = 0;
  }
  // Done with the semaphore still held, so that other holders can't change the file in between. A
  // failure here is logged but doesn't alter the result.
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    EVENT_LOG_TRACE(4, MGR, "MGR_CyclicHistoryLogSetLastTimePoint: MGR_S_RedundantConfigurationFile failed\n");
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return ok;
}

int MGR_CyclicHistoryLogCopyFile(const char* pszDestination, const char* pszSource, const char* pszName) {
  const std::string from = std::string(pszSource) + "/" + pszName;
  const std::string to = std::string(pszDestination) + "/" + pszName;
  // FALSE permits overwriting, which is needed because the numbered folders are used in rotation
  // and still hold the previous round's files.
  if (!ml_CopyFile(from.c_str(), to.c_str(), FALSE)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_CyclicHistoryLogCopyFile:failed to ml_CopyFile [%s]\n", pszName);
    return 0;
  }
  return 1;
}

// Two separate answers: the result says whether the file could be opened, *pflValid whether its
// lines passed. The flag remains 1 when the open fails.
int MGR_CyclicHistoryLogValidateHistoryLogFile(const char* pszPath, int* pflValid) {
  *pflValid = 1;
  FILE* f = ml_fopen(pszPath, "rt");
  if (!f) return 0;
  char line[2600];
  // A line of more than 2599 characters arrives in pieces, and each piece is checked on its own.
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "GUID", 4) == 0) continue;
    if (!CONF_S_CheckStringValidity(line)) {
      *pflValid = 0;
      break;
    }
  }
  fclose(f);
  return 1;
}

int MGR_CyclicHistoryLogValidateHistoryLogs(const char* pszFolder) {
  MGR_S_RegisterMessages();
  for (const char* name : pszMGRCyclicFilesToValidate) {
    const std::string path = std::string(pszFolder) + "/" + name;
    int valid = 1;
    if (!MGR_CyclicHistoryLogValidateHistoryLogFile(path.c_str(), &valid)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_CyclicHistoryLogValidateHistoryLogs: Error reading file %s\n", path.c_str());
      // An unreadable file is logged and passed over; only an invalid string makes the result 0.
      continue;
    }
    if (!valid) {
      EVENT_LOG_TRACE(14, MGR, "MGR_CyclicHistoryLogValidateHistoryLogs: file %s holds an invalid string\n", path.c_str());
      CLOG_Add(MGR_CLOG_HISTORY_LOG_INVALID, path.c_str());
      // The first bad file ends the check, and nothing in this function sets the flag back to 1.
      MGR_flIsHistoryFilesValid.store(0, std::memory_order_relaxed);
      return 0;
    }
  }
  return 1;
}

int MGR_CyclicHistoryLogDeleteOldConfAndDumpFiles(void) {
  if (FSI_REDUNDENT_S_DeleteOldConfAndDumpFiles()) return 1;
  EVENT_LOG_TRACE(14, MGR, "MGR_CyclicHistoryLogDeleteOldConfAndDumpFiles: FSI_REDUNDENT_S_DeleteOldConfAndDumpFiles failed\n");
  return 0;
}

int MGR_CyclicHistoryLogCreateLog(MGR_HISTORY_LOG_CONTROL_def* psControl) {
  const std::string base = DataFolder() + "/" + MGR_HISTORY_LOG_FOLDER;
  // The results of both mkdir calls are ignored, since the folders usually exist from an earlier
  // round.
  ml_mkdir(base.c_str());
  char folder[MAX_PATH * 2];
  snprintf(folder, sizeof folder, "%s/%s/%s%u", DataFolder().c_str(), MGR_HISTORY_LOG_FOLDER, "Log", psControl->dwLogName);
  ml_mkdir(folder);
  char repository[1040];
  DWORD len = sizeof repository;
  if (!FSI_REDUNDENT_S_FindARepositoryPath(repository, &len)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_CyclicHistoryLogCreateLog: Failed to copy logs due to an error in finding repository path\n");
    // Returning before the time point is stored leaves the log due, so the next pass tries again.
    return 0;
  }
  const std::string inprogress = std::string(repository) + "/inprogress.txt";
  // Up to ten tries, half a second apart. After about five seconds of failures the copying goes
  // ahead anyway, whereas a stop request ends the call with the log still due.
  for (int i = 0; i < 10 && !FSI_REDUNDENT_SignatureFile(inprogress.c_str(), 1, 0); ++i)
    if (!MGR_S_Wait(500)) return 0;
  for (const char* name : kHistoryLogFiles) MGR_CyclicHistoryLogCopyFile(folder, repository, name);
  // Stored after the copying, even if single files failed; those aren't retried until the next
  // log.
  if (!MGR_CyclicHistoryLogSetLastTimePointAndName(psControl))
    EVENT_LOG_TRACE(14, MGR, "MGR_CyclicHistoryLogCreateLog: failed to write to state file\n");
  MGR_CyclicHistoryLogValidateHistoryLogs(folder);
  MGR_CyclicHistoryLogDeleteOldConfAndDumpFiles();
  return 1;
}

int MGR_CyclicHistoryLogPerform(MGR_HISTORY_LOG_CONTROL_def* psControl) {
  if (!MGR_CyclicHistoryLogGetLastTimePointAndName(psControl)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_CyclicHistoryLogPerform: can't MGR_CyclicHistoryLogGetLastTimePointAndName \n");
    return 0;
  }
  const DWORD now = Now();
  // The first test handles a stamp ahead of the clock: with stamp 200 and now 100 the unsigned
  // difference would wrap to a huge value and start a log too early.
  if (psControl->dwTimePoint >= now || now - psControl->dwTimePoint < MGR_HISTORY_LOG_INTERVAL) return 1;
  psControl->dwTimePoint = now;
  // Names run from 1 to MGR_HISTORY_LOG_FOLDERS and then start over: with 7 folders, 0 leads to 1,
  // 6 to 7 and 7 to 1. The oldest folder is thus the next one overwritten.
  psControl->dwLogName = psControl->dwLogName >= MGR_HISTORY_LOG_FOLDERS ? 1 : psControl->dwLogName + 1;
  EVENT_LOG_TRACE(4, MGR, "MGR_CyclicHistoryLogPerform: creating log time point - [%d] log - [%d] \n",
                  static_cast<int>(psControl->dwTimePoint), static_cast<int>(psControl->dwLogName));
  return MGR_CyclicHistoryLogCreateLog(psControl);
}

void MGR_CyclicHistoryLog(void* pArg) {
  (void)pArg;
  if (!MGR_S_WaitForStartUp()) return;
  // Reloaded from the state file on each pass, so the rotation carries on after a restart.
  MGR_HISTORY_LOG_CONTROL_def control{};
  while (MGR_S_Wait(MGR_HISTORY_LOG_PERIOD_MS)) MGR_CyclicHistoryLogPerform(&control);
}
