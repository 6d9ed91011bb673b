// Liveness check and self-restart (Liveness.h).
#include "service/Liveness.h"

#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/FileWrappers.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "platform/ServiceManager.h"
#include "platform/mlFileFunctions.h"
#include "repository/ReplibMgr.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/ServiceHost.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// The event that says the restart road could not restart the server.
#define INI_RESTART_FAILED_EVENT 7505u

Relaxed<DWORD> INI_dwModulePeriodicCheckTimes[INI_PERIODIC_CHECK_MODULES][2];

// The probed modules and their probes (registered when they start).
static const DWORD INI_adwProbedModules[] = {DM, MGR, COW_SYNC, AGI, DAS};
static std::atomic<INI_PERIODIC_CHECK_PROBE_def> INI_apfnProbes[INI_PERIODIC_CHECK_MODULES];
// Seconds of the service clock. The 0 it starts with makes the first call after the start-up run a
// pass at once, since now - 0 is far above 10.
static DWORD INI_dwLastPassTime = 0;
static DWORD INI_dwPassesSinceVerification = 0;

static bool INI_IsProbed(DWORD dwModule) {
  for (DWORD m : INI_adwProbedModules)
    if (m == dwModule) return true;
  return false;
}

// The range test comes first so that a wrong number can't index past INI_apfnProbes. A null
// pfnProbe is stored like any other and takes the module out of the probing, but its stamps stay
// in the table.
int INI_S_SetPeriodicCheckProbe(DWORD dwModule, INI_PERIODIC_CHECK_PROBE_def pfnProbe) {
  if (dwModule >= INI_PERIODIC_CHECK_MODULES || !INI_IsProbed(dwModule)) return 0;
  INI_apfnProbes[dwModule] = pfnProbe;
  return 1;
}

void INI_S_AnswerPeriodicCheck(DWORD dwModule) {
  if (dwModule < INI_PERIODIC_CHECK_MODULES)
    INI_dwModulePeriodicCheckTimes[dwModule][INI_CURRENT_STAMP] = INI_S_GetTimeInSecs();
}

// After this no module is watched until it answers again, because a current stamp of 0 is skipped
// by the verification.
void INI_S_ClearPeriodicCheckTable(void) {
  for (DWORD m = 0; m < INI_PERIODIC_CHECK_MODULES; ++m)
  {
    INI_dwModulePeriodicCheckTimes[m][INI_LAST_SEEN_STAMP] = 0;
    INI_dwModulePeriodicCheckTimes[m][INI_CURRENT_STAMP] = 0u;
  }
  INI_dwLastPassTime = 0;
  INI_dwPassesSinceVerification = 0;
}

// Called every second, it slows itself down twice: a pass that sends the probes runs every 10
// seconds, and the stamps are verified after "minutes * 6" passes. With a timeout of 5 that is 30
// passes, about 300 seconds.
int INI_S_PeriodicCheck(void) {
  if (!GEN_flInitializationStageCompleted) return 1;
  if (flInProgress) {
    // A repository disk is being added, removed or changes owner: watching
    // starts afresh once that is over.
    for (DWORD m = 0; m < INI_PERIODIC_CHECK_MODULES; ++m) {
      INI_dwModulePeriodicCheckTimes[m][INI_LAST_SEEN_STAMP] = 0;
      INI_dwModulePeriodicCheckTimes[m][INI_CURRENT_STAMP] = 0u;
    }
    INI_dwPassesSinceVerification = 0;
    return 1;
  }
  const DWORD now = INI_S_GetTimeInSecs();
  // The subtraction is unsigned: if the clock was set back, the difference wraps to a huge number
  // and a pass runs at once instead of waiting for the old time to return.
  if (now - INI_dwLastPassTime < INI_PERIODIC_CHECK_PASS_SECONDS) return 1;
  INI_dwLastPassTime = now;
  ++INI_dwPassesSinceVerification;

  for (DWORD m = 0; m < INI_PERIODIC_CHECK_MODULES; ++m) {
    // Read once into a local, so that a probe removed by another thread between the test and the
    // call can't turn into a call through null. The probe's result is not looked at: a message
    // that could not be posted shows up as a stamp that stands still.
    INI_PERIODIC_CHECK_PROBE_def probe = INI_apfnProbes[m];
    if (probe) probe();
  }

  const INT minutes = VOK_CONF_sStaticConfiguration.dwPeriodicCheckResetTimeout;
  // A timeout of 0 or less makes every pass a verification. The stamps are compared right after
  // the probes went out, so the comparison rests mainly on answers to earlier passes.
  const DWORD passes = minutes > 0 ? static_cast<DWORD>(minutes) * INI_PERIODIC_CHECK_PASSES_PER_MINUTE : 1;
  if (INI_dwPassesSinceVerification < passes) return 1;
  INI_dwPassesSinceVerification = 0;

  int failed = 0;
  for (DWORD m = 0; m < INI_PERIODIC_CHECK_MODULES; ++m) {
    const DWORD current = INI_dwModulePeriodicCheckTimes[m][INI_CURRENT_STAMP];
    // A module that has not answered since the table was cleared can't be told from one that
    // doesn't run, so it never causes a restart.
    if (current == 0) continue;
    // Example: last seen 1000 and current 1290 passes and moves last seen to 1290; if current is
    // still 1290 at the next verification, the module is reported as silent.
    if (current > INI_dwModulePeriodicCheckTimes[m][INI_LAST_SEEN_STAMP]) {
      INI_dwModulePeriodicCheckTimes[m][INI_LAST_SEEN_STAMP] = current;
      continue;
    }
    // The loop goes on after a silent module, so each one gets its own message before the single
    // reset request below.
    CLOG_Add(7500, static_cast<int>(m));
    EVENT_LOG_TRACE(18, INI,
                    "INI_S_PeriodicCheck: Sorry, module [%s] didn't answer after %d minutes, we will initiate a "
                    "reset\n",
                    m < EVENT_LOG_MODULES_COUNT ? EVENT_LOG_szModuleNames[m] : "?", minutes);
    failed = 1;
  }
  if (failed) {
    PrintToTrace("INI_S_PeriodicCheck: We need to reset the box, sorry\n");
    // This merely asks for the restart; the function returns as usual, and the restart road is
    // taken by the thread that watches this flag.
    MGR_flResetAppliance = 1;
  }
  return 1;
}

int Init_S_SaveInprogressFile(void) {
  char timeText[INI_TIME_TEXT_SIZE];
  if (!DATE_S_GetTimeAsStringForFileName(timeText, sizeof timeText))
    snprintf(timeText, sizeof timeText, "%s", INI_UNKNOWN_TIME);
  // Both paths are empty until the start-up has set them; without this test the copy would go to a
  // path at the root.
  if (!szMGRInprogress[0] || !szFilesPath[0]) return 0;
  std::string folder = std::string(szFilesPath) + INI_OLD_CONF_FOLDER;
  ml_CreateDirectory(folder.c_str(), nullptr);
  char copy[CRASH_FOLDER_SIZE + 128];
  snprintf(copy, sizeof copy, "%s%sinprogress.txt.%s.SAV", szFilesPath, INI_OLD_CONF_FOLDER, timeText);
  return ml_CopyFile(szMGRInprogress, copy, FALSE);
}

// One text in single quotes for the shell.
static std::string INI_ShellWord(const std::string& s) {
  std::string r = "'";
  // Inside single quotes the shell has no escape, so a quote closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Only the log path is quoted here. pszStartCommand goes into the script as it is, so it must
// already be a valid shell command line, and its exit status decides whether the script tries
// again.
int INI_S_WriteRestartScript(const char* pszScriptPath, const char* pszStartCommand) {
  if (!pszScriptPath || !pszStartCommand) return 0;
  ml_DeleteFile(pszScriptPath);
  FILE* f = ml_fopen(pszScriptPath, "w");
  if (!f) return 0;
  const std::string log = INI_ShellWord(std::string(szFilesPath) + "/" + INI_RESTART_LOG_NAME);
  // The delay of the service clock, in seconds with milliseconds.
  const DWORD delayMs = INI_RESTART_DELAY_SECONDS * 1000 / INI_S_GetClockScale();
  fprintf(f, "#!/bin/sh\n");
  fprintf(f, "# Restarts the server after it ended itself: waits, starts it, and ends after a\n");
  fprintf(f, "# start that succeeds or after %d failed ones.\n", INI_RESTART_MAX_COUNT + 1);
  fprintf(f, "echo start script >> %s\n", log.c_str());
  fprintf(f, "count=0\n");
  fprintf(f, "maxcount=%d\n", INI_RESTART_MAX_COUNT);
  fprintf(f, "while :\n");
  fprintf(f, "do\n");
  fprintf(f, "echo Delay of %d Secs started . . .\n", INI_RESTART_DELAY_SECONDS);
  fprintf(f, "echo before ping >> %s\n", log.c_str());
  // The zero padding matters: at clock scale 59 the delay is 60000 / 59 = 1016 ms, written as
  // 1.016; without the padding it would read 1.16.
  fprintf(f, "sleep %u.%03u\n", delayMs / 1000, delayMs % 1000);
  fprintf(f, "echo Delay of %d Secs ended\n", INI_RESTART_DELAY_SECONDS);
  fprintf(f, "echo before start service >> %s\n", log.c_str());
  fprintf(f, "%s\n", pszStartCommand);
  // Saved at once, because the echo that follows would replace $? with its own status.
  fprintf(f, "errorlevel=$?\n");
  fprintf(f, "echo \"trying to start service $(date +%%T) - errorlevel [$errorlevel]\" >> %s\n", log.c_str());
  fprintf(f, "if [ \"$errorlevel\" -eq 0 ]; then break; fi\n");
  fprintf(f, "count=$((count+1))\n");
  // The test follows the increment: after the fifth failure 5 < 5 is false and the loop goes on,
  // after the sixth 5 < 6 ends it.
  fprintf(f, "if [ \"$maxcount\" -lt \"$count\" ]; then break; fi\n");
  fprintf(f, "echo retry to start service >> %s\n", log.c_str());
  fprintf(f, "done\n");
  fprintf(f, "echo exit script >> %s\n", log.c_str());
  fprintf(f, "exit 0\n");
  const bool ok = !ferror(f);
  // fclose stands first so that the file is closed even after a write error; it also flushes the
  // buffer, so a full disk may show up only here.
  return fclose(f) == 0 && ok ? 1 : 0;
}

// The copy and the dump come first, while the process still has its state. From then on each way
// out ends the process, with 0 if the script was started and -1 if not.
void INI_S_TakeRestartRoad(const char* pszServiceName, BOOL bAsService) {
  Init_S_SaveInprogressFile();
  StackWalkFilter(nullptr);

  char command[SVCMGR_COMMAND_SIZE];
  int started = 0;
  std::string script = std::string(szFilesPath) + "/" + INI_RESTART_SCRIPT_NAME;
  const char* failure = nullptr;
  int error = 0;
  if (!SVCMGR_S_GetStartCommand(pszServiceName ? pszServiceName : SVCHOST_SERVICE_NAME, bAsService, command,
                                sizeof command)) {
    failure = "the start command of the service is unknown";
  } else if (!INI_S_WriteRestartScript(script.c_str(), command)) {
    error = errno;
    failure = "the restart script could not be written";
  } else {
    EVENT_LOG_TRACE(18, INI, "MAIN: script created \n");
    char linuxPath[CRASH_FOLDER_SIZE + 64];
    started = PLAT_MapPath(script.c_str(), linuxPath, sizeof linuxPath) && SVCMGR_S_StartDetached(linuxPath);
    if (!started) {
      error = errno;
      failure = "the restart script could not be started";
    }
  }
  if (failure) {
    // The server ends without coming back: said in the trace and in the
    // system's event log, where an administrator looks for why.
    EVENT_LOG_TRACE(18, INI, "MAIN: can't restart the server: %s (%s, error %d)\n", failure, script.c_str(), error);
    OS_STD_EVENT_LOG_I_Report(EVENTLOG_ERROR_TYPE, INI_RESTART_FAILED_EVENT,
                              "The server ends and does not restart itself: %s (%s, %s).", failure, script.c_str(),
                              error ? strerror(error) : "no system error");
  }
  INI_S_Sleep(INI_RESTART_FLAG_DELAY_MS);
  // Without a running script the need-service-reset flag is not raised; the process ends here.
  if (!started) SVCHOST_S_EndProcess(-1);
  flNeedServiceReset = 1;
  INI_S_Sleep(INI_RESTART_END_DELAY_MS);
  // Reached when the service host has not ended the process by itself. This is about 3 + 33 = 36
  // seconds after the script started, well before its 60 second delay is over, so the old process
  // is gone when the new one is started. Keep that order if one of the delays changes.
  SVCHOST_S_EndProcess(0);
}
