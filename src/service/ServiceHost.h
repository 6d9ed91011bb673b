// The service host: the process's outermost layer. The program runs as the
// service "QuorvaneServer" under the service manager (systemd) or in the
// foreground on a console. Its entry takes the switches "RegServer",
// "UnregServer" and "Service" after "-" or "/", each recognised only when
// nothing follows it; without one, the registry's AppID key decides: its
// value "LocalService" asks for service mode. Without the AppID key (a root
// on which the server was never registered) the program runs in console mode.
//
// Run starts the thread "QUELMThread", which takes the single-instance lock
// "QUELM APPLIANCE" (a second instance waits, saying so every 4 seconds),
// starts the start-up sequence on the thread "QUELM" and then idles, watching
// the reset flag (the restart road of Liveness.h) and, on an interactive
// console, the debug keys. "QUELMCloseThread" stops the process once a
// restart has been prepared. A stop request (the service manager's stop, or
// SIGTERM or SIGINT in console mode) only ends the message loop of the main
// thread: the modules are not shut down, the process ends with them.
//
// "-Service" writes the service's unit into ROOT/systemd and marks the AppID
// key for service mode; "-RegServer" only writes the AppID key;
// "-UnregServer" removes both again.
//
// Options of the Linux program, taken off the command line first (the text
// of SVCHOST_S_Usage lists them): --root, --agent-port, --listen,
// --disk-channel-port, --clock-scale, --help (-h) and --version. An unknown option, a word after
// "-" or "/" other than the three switches, or a stray word before any switch
// is refused with exit status 2 before anything is created; words after a
// switch are the switch's own text (so "-Service extra" is no switch, as the
// entry's rule says).
//
// What the operator sees: in console mode the start-up prints on standard
// output its version and root, one line for each kind of wait (network
// adapter, free space) while it lasts, a summary when it completes (data
// folder, the agent link's address and port, the trace and customer-log
// files) and a line with the steps run and skipped, and one line when the
// server stops and why. In service mode nothing of this is printed: systemd
// gets the same states through sd_notify (STATUS= lines, READY=1 after
// message 1501, STOPPING=1 on a stop).
//
// A start-up that fails ends the process with exit status 1 after its reason
// has gone to the console and the event log; it takes no restart road. Only
// another server holding the single-instance lock is waited for: a lock file
// that cannot be made (a read-only root) fails the start the same way.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/ServiceManager.h"
#include "platform/WinTypes.h"

// Constants
#define SVCHOST_SERVICE_NAME "QuorvaneServer"
#define SVCHOST_APPID_GUID "{6D3E2F0A-8B41-4C57-9A1E-3F5B7C2D9E84}"
#define SVCHOST_APPID_KEY "AppID"
#define SVCHOST_APPID_EXE_KEY "quelm.EXE"
#define SVCHOST_APPID_DEFAULT "quelm"
#define SVCHOST_APPID_VALUE "AppID"
#define SVCHOST_LOCAL_SERVICE_VALUE "LocalService"
#define SVCHOST_SERVICE_PARAMETERS_VALUE "ServiceParameters"
#define SVCHOST_SERVICE_PARAMETERS "-Service"
#define SVCHOST_SERVICE_DEPENDENCIES "RPCSS\0"
#define SVCHOST_LOCAL_SERVICE_SIZE 260
#define SVCHOST_INSTANCE_NAME "QUELM APPLIANCE"
#define SVCHOST_INSTANCE_RETRY_MS 4000
#define SVCHOST_IDLE_MS 100
#define SVCHOST_CLOSE_POLL_MS 3000
#define SVCHOST_CLOSE_END_MS 30000
#define SVCHOST_STDIO_STREAMS 2048
#define SVCHOST_STOP_EVENT 5008
#define SVCHOST_STOP_TEXT "Quorvane Server will stop now!"
#define SVCHOST_CLIPBOARD_FILE "clipboard.txt"
#define SVCHOST_CLIPBOARD_LINE_MAX 255
#define SVCHOST_NAME_SIZE 256
#define SVCHOST_FAILED_EVENT 7541       // the event of a failed start-up
#define SVCHOST_EXIT_USAGE 2            // a refused command line
#define SVCHOST_EXIT_STARTUP_FAILED 1   // start-up failed
#define SVCHOST_REPORT_WAIT_MS 2000     // how long the summary waits for the agent link's listener
// What start-up waits for.
#define SVCHOST_WAIT_NONE 0
#define SVCHOST_WAIT_ADAPTER 1
#define SVCHOST_WAIT_SPACE 2

// Records
// The service module: the service's name and status, and whether the
// process runs as a service (1) or on a console (0).
struct CServiceModule {
  char m_szServiceName[SVCHOST_NAME_SIZE];
  SERVICE_STATUS_HANDLE m_hServiceStatus;
  SERVICE_STATUS m_status;
  BOOL m_bService;
  DWORD dwThreadID;  // the thread of Run; the close thread posts its quit message there

  void Init(const char* pszServiceName);
  // COM-style results: 0 success, negative on failure.
  LONG RegisterServer(BOOL bRegTypeLib, BOOL bService);
  LONG UnregisterServer(void);
  BOOL Install(void);
  BOOL Uninstall(void);
  BOOL IsInstalled(void);
  void Start(void);
  void ServiceMain(DWORD dwArgc, char** ppszArgv);
  void Handler(DWORD dwControl);
  void Run(void);
  void SetServiceStatus(DWORD dwState);
};

// Globals
extern CServiceModule _Module;
extern const char* g_ServiceName;
extern HANDLE g_hQUELMThread;
extern HANDLE g_hQUELMCloseThread;
// Set when the process must stop the service and end.
extern Relaxed<DWORD> flNeedServiceReset;
// 1: the idle loop redraws the first three status indications on the console.
extern Relaxed<DWORD> GEN_flShowLedsInConsole;
// 1: the debug prints are also collected in the clipboard file.
extern Relaxed<DWORD> GEN_flDumpToClipboard;

// Operations
// The program: takes the Linux options off the command line, prepares the
// process and runs WinMain with the rest. The process's exit code.
int SVCHOST_S_Main(int argc, char** argv);
// The entry proper: the switches, then service or console mode. The exit code.
int WinMain(const char* pszCommandLine);
// The position just after the first character of the text that is in the
// set, or null.
const char* FindOneOf(const char* pszText, const char* pszSet);
// The need-service-reset flag.
DWORD CheckMGR_flResetAppliance(void);
// Thread functions.
void QUELMThread(void* pServiceName);
void QUELMCloseThread(void* pModule);
// The body of "QUELMThread": single instance, start-up, idle loop, restart
// road. Returns only when the "%" key cannot make its table.
int QUELM_Main(const char* pszServiceName);
// Starts the initialisation thread "QUELM" once.
void quelm(void);
// Appends a line to the clipboard stand-in ROOT/clipboard.txt (an empty line
// empties it); 1, or 0 for a line over 255 bytes or a file that cannot be written.
int INI_S_AddToClipboard(const char* pszLine);
// The usage text of --help.
const char* SVCHOST_S_Usage(void);

// Operations: what the operator sees (console lines, or systemd's notices in
// service mode; see the top of this file)
// Start-up has begun: the version and the absolute root.
void SVCHOST_S_ReportStarting(void);
// The step start-up is in (service mode: a STATUS= line).
void SVCHOST_S_ReportStep(int iNumber, const char* pszOperation);
// What start-up waits for now (SVCHOST_WAIT_*, NONE when it goes on); a line
// when the wait begins, none while it repeats.
void SVCHOST_S_ReportWait(int iWait);
// What the host lacks and what that disables, with how to provide it: one
// console line (the trace in service mode has it from its module).
void SVCHOST_S_ReportHostLacks(const char* pszText);
// Start-up is complete (message 1501 written): the summary and the complete
// line, or READY=1.
void SVCHOST_S_ReportStarted(int iStepsRun, int iStepsSkipped);
// Start-up failed: the reason goes to the console (or a STATUS= line), to
// the event log as event 7541 unless bEventReported says it is there
// already, and the process ends with SVCHOST_EXIT_STARTUP_FAILED.
void SVCHOST_S_StartupFailed(const char* pszReason, BOOL bEventReported);
// Why the server stops, for its stop line; the first reason given counts.
void SVCHOST_S_SetStopReason(const char* pszReason);
// Ends the process at once with the exit code: the console is given back and
// the standard streams are flushed, nothing else runs.
[[noreturn]] void SVCHOST_S_EndProcess(int iExitCode);
