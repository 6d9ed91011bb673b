// Liveness check and self-restart. Every 10 seconds the periodic check (run
// once a second by the manager's maintenance thread) probes the modules that
// run a work queue; a probed module answers by stamping its entry of the
// liveness table with the time it took the probe. A module whose stamp did
// not advance during one verification period of "Periodic Check Reset
// Timeout" minutes (counted in probe passes) gets customer-log message 7500
// and the server restarts itself.
//
// The restart road, taken by "QUELMThread" when the reset flag is up: the
// in-progress file is copied, a crash dump written, and a restart script
// written into the data folder and started detached. The script waits 60
// seconds (of the service clock), runs the service manager's start of the
// service (or the server's own command line again in console mode) and ends
// after a start that succeeds or after six failed ones, logging to
// "rerun.log" in the data folder. Three seconds after the script started the
// need-service-reset flag is raised; the service host then stops, and the
// process ends 33 seconds later at the latest (at once, with -1, when the
// script could not be written or started).
//
// Probes: the modules of the data mover (18), the manager (19), the COW
// synchroniser (23), the agent interface (25) and the disk data channel
// (28). A module registers its probe when it starts; a probe posts the
// module's liveness message, whose handler calls INI_S_AnswerPeriodicCheck.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define INI_PERIODIC_CHECK_MODULES 255
#define INI_PERIODIC_CHECK_PASS_SECONDS 10
#define INI_PERIODIC_CHECK_PASSES_PER_MINUTE 6
#define INI_RESTART_SCRIPT_NAME "rerun.sh"
#define INI_RESTART_LOG_NAME "rerun.log"
#define INI_RESTART_DELAY_SECONDS 60
#define INI_RESTART_MAX_COUNT 5  // failed starts counted beyond this end the script
#define INI_RESTART_FLAG_DELAY_MS 3000
#define INI_RESTART_END_DELAY_MS (11 * 3000)
#define INI_OLD_CONF_FOLDER "/OldConfFiles/"
#define INI_UNKNOWN_TIME "UNKNOWN_TIME"
#define INI_TIME_TEXT_SIZE 50
// The words of one entry of the liveness table.
#define INI_LAST_SEEN_STAMP 0
#define INI_CURRENT_STAMP 1

// Records
// A module's probe: posts its liveness message; 0 when it could not.
typedef int (*INI_PERIODIC_CHECK_PROBE_def)(void);

// Globals
// The liveness table by trace-log module number: last seen stamp and current
// stamp (seconds). An entry whose current stamp is 0 is not watched.
extern Relaxed<DWORD> INI_dwModulePeriodicCheckTimes[INI_PERIODIC_CHECK_MODULES][2];

// Operations
// Called once a second by the manager's maintenance thread; always 1.
int INI_S_PeriodicCheck(void);
// Registers (or with null removes) the probe of one of the probed modules;
// 1, or 0 for a module that is not probed.
int INI_S_SetPeriodicCheckProbe(DWORD dwModule, INI_PERIODIC_CHECK_PROBE_def pfnProbe);
// The answer of a probed module: stamps its entry with the current time.
void INI_S_AnswerPeriodicCheck(DWORD dwModule);
// Clears the table and the pass counters.
void INI_S_ClearPeriodicCheckTable(void);
// Copies the in-progress file to "<data folder>/OldConfFiles/inprogress.txt.<time>.SAV";
// non-zero on success.
int Init_S_SaveInprogressFile(void);
// Writes the restart script that runs pszStartCommand; 1, or 0 when it cannot
// be written.
int INI_S_WriteRestartScript(const char* pszScriptPath, const char* pszStartCommand);
// The restart road; does not return.
void INI_S_TakeRestartRoad(const char* pszServiceName, BOOL bAsService);
