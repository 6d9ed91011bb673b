// The service host (ServiceHost.h).
#include "service/ServiceHost.h"

#include "service/AdminPassword.h"

#include "admin/AdvancedSearch.h"
#include "admin/KzCli.h"
#include "agents/DAS.h"
#include "catalog/cifs/UsrCifs.h"
#include "foundation/FileWrappers.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/QuelmThread.h"
#include "foundation/TableIndex.h"
#include "service/WinUtilsCards.h"
#include "foundation/mlCat.h"
#include "jobs/JobFlags.h"
#include "manager/MGR.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/SmbServer.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/Liveness.h"
#include "service/PerfMon.h"
#include "foundation/SFile.h"
#include "service/Versions.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

// Neighbours reached by the debug keys while their modules may not be built.
uint64_t FSI_REDUNDENT_SignatureFile(const char* pszPath, int iVerify, int iCheckedOpen) __attribute__((weak));
// A weak function that no module defines has a null address, so each call below first tests the
// name. A call added without that test would jump to address zero.
int COW_SYNC_S_ShowCOWStatus(int iDetail) __attribute__((weak));
// The jobs' progress records still waiting for their writer.
int JOB_S_FlushProgress(void) __attribute__((weak));
// The two exit hooks get 10000 as their milliseconds argument in SVCHOST_S_EndProcess, which
// ignores their results, since the process ends either way.
int FSI_REDUNDENT_S_QuiesceForExit(unsigned uMilliseconds) __attribute__((weak));
int MGR_S_SignAndSpreadForExit(unsigned uMilliseconds) __attribute__((weak));

// The one module object. The service manager's callbacks are plain functions without a context
// argument, so they reach the module through this global. Its m_bService also decides whether the
// report functions print or notify systemd.
CServiceModule _Module;
const char* g_ServiceName = SVCHOST_SERVICE_NAME;
HANDLE g_hQUELMThread = nullptr;
HANDLE g_hQUELMCloseThread = nullptr;
// Polled by QUELMCloseThread through CheckMGR_flResetAppliance. Any value but zero ends the
// message loop, and it also picks the wording of the stop line when no reason was recorded.
Relaxed<DWORD> flNeedServiceReset = 0;
// Set by the debug key L and cleared by X; the loop of QUELM_Main reads it each round and redraws
// the status lines while it is 1.
Relaxed<DWORD> GEN_flShowLedsInConsole = 0;
Relaxed<DWORD> GEN_flDumpToClipboard = 0;

// Filled by QUELM_Main when it wins the instance lock and not closed afterwards, so the lock stays
// held until the process ends and a second server on the same root keeps waiting.
static HANDLE SVCHOST_hInstanceLock = nullptr;
// The options of the command line that the service's own command line
// keeps (" --agent-port N --listen A"); set before any thread starts.
static std::string SVCHOST_sServiceOptions;
// Set by quelm() before it creates the initialization thread and not cleared again, so a second
// call prints a message and starts nothing.
static Published<DWORD> SVCHOST_flQuelmStarted = 0;

// A system error number as a COM-style (negative) result.
static LONG SVCHOST_Result(LONG lError) {
  // The low 16 bits of the error number go under the prefix 0x8007: error 5 becomes 0x80070005,
  // which is negative as a LONG. Success stays 0, so callers can test the result against 0.
  return lError == ERROR_SUCCESS ? 0 : static_cast<LONG>(0x80070000u | (static_cast<DWORD>(lError) & 0xFFFFu));
}
// The general failure, used where Install or Uninstall answered just TRUE or FALSE and no system
// error number is at hand to wrap.
#define SVCHOST_E_FAIL static_cast<LONG>(0x80004005u)

// The way out when the message loop cannot be reached or does not finish in time. It uses _exit,
// which skips atexit handlers and static destructors that could pull objects away from threads
// still running; the price is that everything worth keeping must be flushed by hand first.
[[noreturn]] void SVCHOST_S_EndProcess(int iExitCode) {
  // The process ends without stopping its modules. In this order: the
  // running jobs' progress still waiting (at most the writer's interval)
  // goes to the in-progress file; every buffered file reaches its file; the
  // job files' locks are taken for good and the history and job files are
  // signed and spread; the signing or spread that still runs ends and no
  // other begins. So no file is left with bytes written after its signature.
  if (JOB_S_FlushProgress) JOB_S_FlushProgress();
  fflush(nullptr);
  if (MGR_S_SignAndSpreadForExit) MGR_S_SignAndSpreadForExit(10000);
  if (FSI_REDUNDENT_S_QuiesceForExit) FSI_REDUNDENT_S_QuiesceForExit(10000);
  SVCMGR_S_RestoreConsole();
  // The steps since the first flush may have written through stdio again, and _exit does not flush
  // the streams.
  fflush(nullptr);
  _exit(iExitCode);
}

// Returns the position after the first character of pszText that is in pszSet, not the character
// itself: "a/b" with the set "-/" gives "b". A match on the last character gives an empty string,
// while null means that nothing was found or an argument was null. WinMain feeds the result back
// in to go on to the next match.
const char* FindOneOf(const char* pszText, const char* pszSet) {
  if (!pszText || !pszSet) return nullptr;
  for (const char* p = pszText; *p; p = ml_CharNext(p)) {
    if (strchr(pszSet, *p)) return ml_CharNext(p);
  }
  return nullptr;
}

// Reads the service's own reset flag. MGR_flResetAppliance, which ends the loop of QUELM_Main and
// leads to the restart script, is a different flag.
DWORD CheckMGR_flResetAppliance(void) { return flNeedServiceReset; }

// ------------------------------------------------------------ what the operator sees

namespace {
// Held just long enough to read or change the two values below; printing and notifying happen
// after it is released, so a slow console does not block other threads here.
std::mutex g_reportLock;
std::string g_stopReason;  // guarded by g_reportLock
// The wait reported last. SVCHOST_S_ReportWait compares against it, so a caller that polls can
// report on every round.
int g_iWait = SVCHOST_WAIT_NONE;  // guarded by g_reportLock
}  // namespace

// Console mode prints; service mode tells systemd. Both ask the module, set
// before any thread of the server starts.
static bool SVCHOST_OnConsole(void) { return !_Module.m_bService; }

static void SVCHOST_Print(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
static void SVCHOST_Print(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  vprintf(pszFormat, args);
  va_end(args);
  // When stdout goes to a file or a pipe it is fully buffered, and without the flush a line would
  // show up long after the event it tells of.
  fflush(stdout);
}

// A STATUS= line for systemd (service mode only).
static void SVCHOST_Status(const std::string& sText) {
  if (!SVCHOST_OnConsole()) SVCMGR_S_Notify(("STATUS=" + sText).c_str());
}

void SVCHOST_S_SetStopReason(const char* pszReason) {
  std::lock_guard<std::mutex> g(g_reportLock);
  // The first reason wins, because later ones tend to be consequences: after "start-up failed:
  // ..." a following "asked to stop" changes nothing. A null reason is ignored, and an empty one
  // leaves the place open for the next caller.
  if (g_stopReason.empty() && pszReason) g_stopReason = pszReason;
}

static void SVCHOST_PrintStopLine(void) {
  std::string reason;
  {
    // The reason is copied under the lock and printed outside it. With no recorded reason, a set
    // flNeedServiceReset gives "the service was asked to reset", otherwise the line says "asked to
    // stop".
    std::lock_guard<std::mutex> g(g_reportLock);
    reason = !g_stopReason.empty() ? g_stopReason
             : flNeedServiceReset   ? "the service was asked to reset"
                                    : "asked to stop";
  }
  SVCHOST_Print("Quorvane Server stopped: %s\n", reason.c_str());
}

void SVCHOST_S_ReportStarting(void) {
  if (SVCHOST_OnConsole())
    SVCHOST_Print("Quorvane Server %s (%s) is starting on the root %s\n", VERSION_SERVER_TEXT, QV_VERSION,
                  PLAT_S_GetRoot());
  else
    SVCHOST_Status("Starting");
}

void SVCHOST_S_ReportStep(int iNumber, const char* pszOperation) {
  // The console is spared the single steps. For systemd each status text replaces the one before,
  // so its status shows the step that start-up has reached; a null operation leaves the
  // parentheses empty.
  if (SVCHOST_OnConsole()) return;
  SVCHOST_Status("Starting: step " + std::to_string(iNumber) + " (" + (pszOperation ? pszOperation : "") + ")");
}

void SVCHOST_S_ReportWait(int iWait) {
  {
    std::lock_guard<std::mutex> g(g_reportLock);
    // The same wait reported again returns here, so the long text appears once and not on every
    // poll.
    if (g_iWait == iWait) return;
    g_iWait = iWait;
  }
  // Any other value, SVCHOST_WAIT_NONE among them, is recorded above but shows no text. Because it
  // was recorded, the same wait is shown again if it comes back later.
  std::string text;
  if (iWait == SVCHOST_WAIT_ADAPTER)
    text = "Start-up waits for a network adapter other than loop-back that is up and has an IPv4 address "
           "(event 7062 every second): give one an address, name one in the registry value \"" WIN_UTILS_PRIMARY_ADAPTER_VALUE
           "\", or start the server with --listen ADDRESS (127.0.0.1 for this machine only)";
  else if (iWait == SVCHOST_WAIT_SPACE)
    text = "Start-up waits for 200 MB of free space on the file system of " + std::string(szFilesPath) +
           " (event 7063 every second): free some space there";
  else
    return;
  if (SVCHOST_OnConsole())
    SVCHOST_Print("%s\n", text.c_str());
  else
    SVCHOST_Status(text);
}

void SVCHOST_S_ReportHostLacks(const char* pszText) {
  if (SVCHOST_OnConsole() && pszText) SVCHOST_Print("Note: %s\n", pszText);
}

void SVCHOST_S_ReportStarted(int iStepsRun, int iStepsSkipped) {
  // Forgets the last wait, so that one reported after start-up counts as new.
  SVCHOST_S_ReportWait(SVCHOST_WAIT_NONE);
  char address[64] = "";
  // The agent link's address is needed in both modes, so it is fetched before the branch. No
  // address within the given time is shown as "not listening" and does not fail the start.
  if (!INIT_S_AgentLinkAddress(address, sizeof address, SVCHOST_REPORT_WAIT_MS))
    snprintf(address, sizeof address, "not listening");
  if (SVCHOST_OnConsole()) {
    const char* linuxData = szFilesPath;
    SVCHOST_Print("  data folder:  %s\n", linuxData);
    SVCHOST_Print("  agent link:   %s\n", address);
    char admin[64], cli[96], status[64];
    // The first argument picks the link: 0 administrative, 1 command line, 2 status, the same
    // order as the port options in SVCHOST_S_Main. The wait passed here is 0, unlike for the agent
    // link above.
    INIT_S_AdminLinkAddress(0, admin, sizeof admin, 0);
    INIT_S_AdminLinkAddress(1, cli, sizeof cli, 0);
    INIT_S_AdminLinkAddress(2, status, sizeof status, 0);
    SVCHOST_Print("  admin link:   %s\n", admin);
    SVCHOST_Print("  cli link:     %s\n", cli);
    SVCHOST_Print("  status port:  %s\n", status);
    char cifs[160];
    CIFS_S_Address(cifs, sizeof cifs, SVCHOST_REPORT_WAIT_MS);
    SVCHOST_Print("  cifs server:  %s\n", cifs);
    // The number in the name is the count of files, padded to three digits, so 40 files give 040.
    // That is the file with the highest number, which the usage text describes as the current one.
    SVCHOST_Print("  trace:        %s/%s%03d%s\n", linuxData, EVENT_LOG_FILE_BASE, EVENT_LOG_NUMBER_OF_FILES,
                  SFILE_EXTENSION);
    SVCHOST_Print("  customer log: %s/%s%03d%s\n", linuxData, CLOG_FILE_BASE, CLOG_NUMBER_OF_FILES, SFILE_EXTENSION);
    SVCHOST_Print("  event log:    %s/eventlog.txt\n", PLAT_S_GetRoot());
    SVCHOST_Print("Start-up complete (message 1501): %d steps run, %d skipped; SIGTERM or Ctrl-C stops the server\n",
                  iStepsRun, iStepsSkipped);
    return;
  }
  // READY=1 is what a systemd unit of type notify waits for before it counts as started. The
  // status goes in the same message, so both change together.
  SVCMGR_S_Notify(("READY=1\nSTATUS=Running; agent link on " + std::string(address)).c_str());
}

void SVCHOST_S_StartupFailed(const char* pszReason, BOOL bEventReported) {
  const std::string reason = pszReason && *pszReason ? pszReason : "unknown reason";
  // A caller that has already written an event of its own passes TRUE, so one failure does not
  // appear twice in the event log.
  if (!bEventReported) {
    // Start-up can fail before its own steps have opened the event log, for example when
    // QUELM_Main cannot create the lock file, so the log is opened here on demand.
    if (!OS_STD_EVENT_LOG_hEventLog) OS_STD_EVENT_LOG_S_Init(INIT_EVENT_SOURCE_NAME);
    OS_STD_EVENT_LOG_I_Report(EVENTLOG_ERROR_TYPE, SVCHOST_FAILED_EVENT, "Start-up failed: %s", reason.c_str());
  }
  if (SVCHOST_OnConsole())
    SVCHOST_Print("Start-up failed: %s. The server ends (event %d in the event log).\n", reason.c_str(),
                  SVCHOST_FAILED_EVENT);
  else
    SVCHOST_Status("Start-up failed: " + reason);
  // Recorded before WM_QUIT is posted, because Start prints the stop line as soon as Run returns.
  SVCHOST_S_SetStopReason(("start-up failed: " + reason).c_str());
  // The process ends through the message loop as on a stop, with the
  // failure's exit status; nothing restarts it.
  _Module.m_status.dwWin32ExitCode = SVCHOST_EXIT_STARTUP_FAILED;
  // The exit code is already in m_status, so this report carries it to the service manager.
  // WinMain later returns the same field as the exit status of the process.
  _Module.SetServiceStatus(SERVICE_STOP_PENDING);
  // A failed post means that the message loop will not hear of the stop. No other thread would
  // then end the process for this failure, so it ends here.
  if (!PostThreadMessageA(_Module.dwThreadID, WM_QUIT, 0, 0)) SVCHOST_S_EndProcess(SVCHOST_EXIT_STARTUP_FAILED);
}

// ------------------------------------------------------------ the service module

static void SVCHOST_ServiceMain(DWORD dwArgc, char** ppszArgv) { _Module.ServiceMain(dwArgc, ppszArgv); }
// The service manager takes plain function pointers; this one and the one above pass the call on
// to the global module.
static void SVCHOST_Handler(DWORD dwControl) { _Module.Handler(dwControl); }

// Console mode: a stop signal ends the message loop as a service stop does.
static BOOL SVCHOST_ConsoleStop(DWORD dwCtrlType) {
  // Every event other than CTRL_C_EVENT is reported as SIGTERM.
  SVCHOST_S_SetStopReason(dwCtrlType == CTRL_C_EVENT ? "interrupted (SIGINT)" : "asked to stop (SIGTERM)");
  // The handler just posts and returns. The stop line and the stop event are written by Start on
  // the main thread, once the loop has seen WM_QUIT.
  PostThreadMessageA(_Module.dwThreadID, WM_QUIT, 0, 0);
  // TRUE marks the event as handled, so no further handler acts on it.
  return TRUE;
}

void CServiceModule::Init(const char* pszServiceName) {
  // A provisional value: WinMain replaces it after reading the registry, and Start clears it when
  // the dispatcher cannot be used.
  m_bService = TRUE;
  snprintf(m_szServiceName, sizeof m_szServiceName, "%s", pszServiceName);
  m_hServiceStatus = nullptr;
  m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  m_status.dwCurrentState = SERVICE_STOPPED;
  // Stop is the one control announced here and the one that Handler acts on; a further control
  // needs a change in both places.
  m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  m_status.dwWin32ExitCode = 0;
  m_status.dwServiceSpecificExitCode = 0;
  m_status.dwCheckPoint = 0;
  m_status.dwWaitHint = 0;
  // Stays 0 until Run stores the thread of the message loop, and the stop paths post to this id.
  dwThreadID = 0;
}

BOOL CServiceModule::IsInstalled(void) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // FALSE also stands for a manager that could not be opened, so callers cannot tell that case
  // from a service that is not there.
  if (!manager) return FALSE;
  SC_HANDLE service = OpenServiceA(manager, m_szServiceName, SERVICE_QUERY_CONFIG);
  BOOL installed = service != nullptr;
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return installed;
}

BOOL CServiceModule::Install(void) {
  // An existing service is left as it is, with its old command line. RegisterServer therefore
  // uninstalls first, so that a new root or new options reach the service.
  if (IsInstalled()) return TRUE;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    MessageBoxA(nullptr, "Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  // The service runs this executable on this root.
  char exe[PATH_MAX] = "";
  ml_GetModuleFileName(nullptr, exe, sizeof exe);
  // The quotes keep paths with spaces in one piece. SVCHOST_sServiceOptions brings its own leading
  // space, so the result looks like "/opt/q/quorvane-server" --root "/srv/q" --agent-port 11406.
  std::string binary = "\"" + std::string(exe) + "\" --root \"" + PLAT_S_GetRoot() + "\"" + SVCHOST_sServiceOptions;
  // Demand start means that creating the service does not make it start with the machine;
  // SVCHOST_PrintUnit tells the operator how to enable it.
  SC_HANDLE service = CreateServiceA(manager, m_szServiceName, m_szServiceName, SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                     binary.c_str(), nullptr, nullptr, SVCHOST_SERVICE_DEPENDENCIES, nullptr, nullptr);
  if (!service) {
    CloseServiceHandle(manager);
    MessageBoxA(nullptr, "Couldn't create service", m_szServiceName, MB_OK);
    return FALSE;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return TRUE;
}

BOOL CServiceModule::Uninstall(void) {
  // A service that is not there counts as removed, so RegisterServer can call this without asking
  // and -UnregServer can be repeated.
  if (!IsInstalled()) return TRUE;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) {
    MessageBoxA(nullptr, "Couldn't open service manager", m_szServiceName, MB_OK);
    return FALSE;
  }
  SC_HANDLE service = OpenServiceA(manager, m_szServiceName, SERVICE_STOP | DELETE);
  if (!service) {
    CloseServiceHandle(manager);
    MessageBoxA(nullptr, "Couldn't open service", m_szServiceName, MB_OK);
    return FALSE;
  }
  SERVICE_STATUS status;
  // The result is ignored on purpose: stopping fails for a service that is not running, and the
  // deletion must go on all the same.
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  BOOL deleted = DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!deleted) MessageBoxA(nullptr, "Service could not be deleted", m_szServiceName, MB_OK);
  return deleted;
}

static LONG SVCHOST_SetText(HKEY hKey, const char* pszName, const char* pszText) {
  // The size of a REG_SZ value counts the terminating zero, hence the + 1: "abc" is stored with 4
  // bytes.
  return ml_RegSetValueEx(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszText),
                          static_cast<DWORD>(strlen(pszText) + 1));
}

// Removes an earlier service, ties the program's name to its AppID, fills the AppID key and last
// creates the service if asked. Whether SVCHOST_LOCAL_SERVICE_VALUE exists under that key is what
// WinMain checks at the next start to choose the mode. The result is 0 or a negative COM-style
// number.
LONG CServiceModule::RegisterServer(BOOL bRegTypeLib, BOOL bService) {
  (void)bRegTypeLib;  // no type library or class objects are served
  Uninstall();
  // The registration of the program's AppID.
  HKEY exeKey = nullptr;
  LONG rc = ml_RegCreateKeyEx(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY "\\" SVCHOST_APPID_EXE_KEY, 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &exeKey, nullptr);
  if (rc != ERROR_SUCCESS) return SVCHOST_Result(rc);
  rc = SVCHOST_SetText(exeKey, SVCHOST_APPID_VALUE, SVCHOST_APPID_GUID);
  // Closed before the result is tested, so the handle is released on the failure path too; the
  // second key below follows the same pattern.
  ml_RegCloseKey(exeKey);
  if (rc != ERROR_SUCCESS) return SVCHOST_Result(rc);
  HKEY appId = nullptr;
  rc = ml_RegCreateKeyEx(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY "\\" SVCHOST_APPID_GUID, 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &appId, nullptr);
  if (rc != ERROR_SUCCESS) return SVCHOST_Result(rc);
  rc = SVCHOST_SetText(appId, "", SVCHOST_APPID_DEFAULT);
  if (rc == ERROR_SUCCESS) {
    // Deleted first, so that -RegServer on a root once registered with -Service really returns it
    // to console mode. The result is ignored because the value is absent on a fresh root.
    ml_RegDeleteValue(appId, SVCHOST_LOCAL_SERVICE_VALUE);
    if (bService) {
      rc = SVCHOST_SetText(appId, SVCHOST_LOCAL_SERVICE_VALUE, m_szServiceName);
      if (rc == ERROR_SUCCESS) rc = SVCHOST_SetText(appId, SVCHOST_SERVICE_PARAMETERS_VALUE, SVCHOST_SERVICE_PARAMETERS);
    }
  }
  ml_RegCloseKey(appId);
  if (rc != ERROR_SUCCESS) return SVCHOST_Result(rc);
  // Done after the registry entries, so a service is not created for a registration that could not
  // be written.
  if (bService && !Install()) return SVCHOST_E_FAIL;
  return 0;
}

LONG CServiceModule::UnregisterServer(void) {
  // The results of these deletions are ignored, since either key may be missing. Just the removal
  // of the service at the end decides what the caller gets.
  ml_RegDeleteKey(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY "\\" SVCHOST_APPID_EXE_KEY);
  ml_RegDeleteKey(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY "\\" SVCHOST_APPID_GUID);
  // The AppID folder itself holds nothing else in this registry: it goes
  // with the last registration in it.
  HKEY appIds = nullptr;
  if (ml_RegOpenKeyEx(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY, 0, KEY_READ, &appIds) == ERROR_SUCCESS) {
    std::string name, data;
    DWORD type = 0;
    // Asking for item 0 and hearing "no more items", for subkeys and for values alike, proves the
    // folder empty. Any other answer, an error included, keeps it.
    const bool empty = REG_S_EnumKey(appIds, 0, &name) == ERROR_NO_MORE_ITEMS &&
                       REG_S_EnumValue(appIds, 0, &name, &type, &data) == ERROR_NO_MORE_ITEMS;
    // The handle is released before the key it refers to is deleted.
    ml_RegCloseKey(appIds);
    if (empty) ml_RegDeleteKey(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY);
  }
  return Uninstall() ? 0 : SVCHOST_E_FAIL;
}

void CServiceModule::SetServiceStatus(DWORD dwState) {
  m_status.dwCurrentState = dwState;
  // The handle is null in console mode and before ServiceMain has registered the handler. The
  // state is then just recorded, so shared code can call this without asking for the mode. The
  // leading :: picks the system function instead of this method.
  if (m_hServiceStatus) ::SetServiceStatus(m_hServiceStatus, &m_status);
}

// Runs the server in the chosen mode and returns after it has stopped. In service mode the
// dispatcher calls ServiceMain, which calls Run; in console mode Run is called directly. Both
// paths then meet at the stop event.
void CServiceModule::Start(void) {
  if (m_bService) {
    SERVICE_TABLE_ENTRYA table[] = {{m_szServiceName, SVCHOST_ServiceMain}, {nullptr, nullptr}};
    // When the dispatcher cannot start, the process goes on in console mode. From here on
    // m_bService is FALSE, so the reports print and the stop signals are handled as on a console.
    if (!StartServiceCtrlDispatcherA(table)) m_bService = FALSE;
  }
  if (!m_bService) Run();
  if (!m_bService) SVCHOST_PrintStopLine();
  char* text = nullptr;
  // The message catalogue's text is preferred. If the catalogue does not know the message, or
  // gives an empty text, SVCHOST_STOP_TEXT is written instead.
  if (ml_catIsMessageKnown(SVCHOST_STOP_EVENT)) ml_catSprintf(&text, SVCHOST_STOP_EVENT);
  // A server that ended early in its start-up may not have opened the event log yet.
  if (!OS_STD_EVENT_LOG_hEventLog) OS_STD_EVENT_LOG_S_Init(INIT_EVENT_SOURCE_NAME);
  OS_STD_EVENT_LOG_End(EVENTLOG_WARNING_TYPE, SVCHOST_STOP_EVENT, text && *text ? text : SVCHOST_STOP_TEXT);
  ml_catFreeNotNull(text);
}

void CServiceModule::ServiceMain(DWORD dwArgc, char** ppszArgv) {
  (void)dwArgc;
  (void)ppszArgv;
  m_status.dwCurrentState = SERVICE_START_PENDING;
  m_hServiceStatus = RegisterServiceCtrlHandlerA(m_szServiceName, SVCHOST_Handler);
  // Without this handle no state can be reported, so the server is not run at all. m_bService
  // stays TRUE, and Start therefore does not fall back to the console.
  if (!m_hServiceStatus) return;
  SetServiceStatus(SERVICE_START_PENDING);
  // Cleared before Run and not after it: SVCHOST_S_StartupFailed may store a failure code during
  // Run, which must survive into the SERVICE_STOPPED report and the result of WinMain.
  m_status.dwWin32ExitCode = 0;
  m_status.dwCheckPoint = 0;
  m_status.dwWaitHint = 0;
  Run();
  // Reported after the message loop has ended; Handler and the failure path report just
  // SERVICE_STOP_PENDING.
  SetServiceStatus(SERVICE_STOPPED);
}

void CServiceModule::Handler(DWORD dwControl) {
  if (dwControl != SERVICE_CONTROL_STOP) return;
  SVCHOST_S_SetStopReason("the service manager asked it to stop");
  // Reported before the post, so that the pending state cannot arrive after the SERVICE_STOPPED
  // that ServiceMain sends once the loop ends.
  SetServiceStatus(SERVICE_STOP_PENDING);
  PostThreadMessageA(dwThreadID, WM_QUIT, 0, 0);
}

void CServiceModule::Run(void) {
  // The thread id and the message queue must both exist before the handler and the two threads
  // below, because all of them may post WM_QUIT here. A post to a thread without a queue fails,
  // and two of the callers answer a failed post by ending the process at once.
  dwThreadID = GetCurrentThreadId();
  SVCMGR_S_CreateMessageQueue();
  if (m_bService)
    SetServiceStatus(SERVICE_RUNNING);
  else
    SetConsoleCtrlHandler(SVCHOST_ConsoleStop, TRUE);
  SVCHOST_S_ReportStarting();
  // The cast is needed because a thread's argument is a plain void pointer; QUELMThread turns it
  // back into a const string and does not write to it.
  g_hQUELMThread = QUELM_WIN_CreateThread("QUELMThread", QUELMThread, 0, const_cast<char*>(g_ServiceName),
                                          THREAD_PRIORITY_NORMAL);
  // This thread gets the module itself, because it needs the thread id and the status report.
  g_hQUELMCloseThread = QUELM_WIN_CreateThread("QUELMCloseThread", QUELMCloseThread, 0, this, THREAD_PRIORITY_NORMAL);
  // GetMessageA gives 0 for WM_QUIT and a negative value for an error, and the test for more than
  // 0 leaves the loop on both. The threads are not joined, so they may still be running when Run
  // returns.
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
}

// ------------------------------------------------------------ the entry

// After -Service: where the unit is, what it runs and how to enable it.
static void SVCHOST_PrintUnit(void) {
  char folder[PATH_MAX] = "", name[256] = "", exe[PATH_MAX] = "";
  if (!SVCMGR_S_UnitFolder(folder, sizeof folder) || !SVCMGR_S_UnitName(_Module.m_szServiceName, name, sizeof name))
    return;
  ml_GetModuleFileName(nullptr, exe, sizeof exe);
  const std::string unit = std::string(folder) + "/" + name;
  printf("Wrote the unit %s: it runs %s --root %s as root.\n", unit.c_str(), exe, PLAT_S_GetRoot());
  // A copy in a build folder changes with every build: the service should
  // run an installed one.
  for (std::string dir = exe; dir.size() > 1;) {
    // Cuts the last part of the path on each round: /a/b/server becomes /a/b, then /a, then /.
    // When the last slash is the first character it is kept, so that the root folder itself is
    // tested too.
    dir.erase(dir.find_last_of('/') == 0 ? 1 : dir.find_last_of('/'));
    // CMake puts CMakeCache.txt at the top of a build tree, so finding it in any folder above the
    // executable marks a copy that a build can replace.
    if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) {
      printf("That is the build folder's copy: install it first (cmake --install %s), then run the installed "
             "quorvane-server with --root %s -Service again.\n",
             dir.c_str(), PLAT_S_GetRoot());
      break;
    }
    if (dir == "/") break;
  }
  printf("Enable and start it with: systemctl enable --now %s\n", unit.c_str());
  fflush(stdout);
}

int WinMain(const char* pszCommandLine) {
  _Module.Init(SVCHOST_SERVICE_NAME);
  _Module.m_bService = TRUE;
  const char* text = pszCommandLine ? pszCommandLine : "";
  // Each comparison takes the whole rest of the text, so a switch counts just as the last word.
  // With "-Service -RegServer" the first try compares "Service -RegServer" and fails, and the
  // second finds "RegServer". If nothing matches, the server starts.
  for (const char* p = FindOneOf(text, "-/"); p; p = FindOneOf(p, "-/")) {
    if (strcasecmp(p, "UnregServer") == 0) return _Module.UnregisterServer();
    if (strcasecmp(p, "RegServer") == 0) return _Module.RegisterServer(TRUE, FALSE);
    if (strcasecmp(p, "Service") == 0) {
      const LONG rc = _Module.RegisterServer(TRUE, TRUE);
      // The unit is described after a successful registration; on failure the negative result goes
      // straight back to the caller.
      if (rc == 0) SVCHOST_PrintUnit();
      return rc;
    }
  }
  // Service mode only when the AppID registration asks for it; a root on
  // which the server was never registered runs it on the console.
  HKEY appIds = nullptr, appId = nullptr;
  _Module.m_bService = FALSE;
  if (ml_RegOpenKeyEx(HKEY_CLASSES_ROOT, SVCHOST_APPID_KEY, 0, KEY_READ, &appIds) == ERROR_SUCCESS) {
    if (ml_RegOpenKeyEx(appIds, SVCHOST_APPID_GUID, 0, KEY_READ, &appId) == ERROR_SUCCESS) {
      char localService[SVCHOST_LOCAL_SERVICE_SIZE] = "";
      DWORD type = 0, size = sizeof localService;
      // The presence of the value decides, not its text, which is read into the buffer and not
      // looked at.
      if (ml_RegQueryValueEx(appId, SVCHOST_LOCAL_SERVICE_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(localService),
                             &size) == ERROR_SUCCESS)
        _Module.m_bService = TRUE;
      ml_RegCloseKey(appId);
    }
    ml_RegCloseKey(appIds);
  }
  _Module.Start();
  // 0 after an ordinary stop, SVCHOST_EXIT_STARTUP_FAILED when start-up failed.
  return static_cast<int>(_Module.m_status.dwWin32ExitCode);
}

const char* SVCHOST_S_Usage(void) {
  // The default ports, the file number 040 and clog010 are typed into this text, while the service
  // name and the trace's base name come from macros. A changed default must be changed here by
  // hand.
  return "Usage: quorvane-server [OPTION]... [-RegServer | -UnregServer | -Service]\n"
         "The Quorvane backup and recovery server. Without a switch it runs on its root folder: in the\n"
         "foreground on this console, or as the service \"" SVCHOST_SERVICE_NAME "\" when systemd starts it on a\n"
         "root registered with -Service. SIGTERM or Ctrl-C stops it.\n"
         "\n"
         "Options:\n"
         "  --root DIR          the root folder; everything the server writes lives under it\n"
         "                      (default: ./var)\n"
         "  --agent-port PORT   the agent link's port, 0 for any free one (default: 11406)\n"
         "  --listen ADDRESS    the IPv4 address the agent link listens on (default: the primary\n"
         "                      adapter's: the one the registry value \"Primary Adapter\" names, else\n"
         "                      the first adapter that is up and not loop-back)\n"
         "  --disk-channel-port PORT  the disk data channel's port on the same address, 0 for any\n"
         "                      free one (default: 1320)\n"
         "  --admin-port PORT   the graphical administrative link's port on the same address, 0\n"
         "                      for any free one (default: 11460)\n"
         "  --cli-port PORT     the command-line administrative link's port, 0 for any free one\n"
         "                      (default: 11506)\n"
         "  --status-port PORT  the UDP port of the status datagrams, 0 for any free one\n"
         "                      (default: 11461)\n"
         "  --cifs-name-port PORT  the CIFS server's NetBIOS name service port (UDP) on the CIFS\n"
         "                      adapter, 0 for any free one (default: 137)\n"
         "  --cifs-datagram-port PORT  its NetBIOS datagram service port (UDP), 0 for any free one\n"
         "                      (default: 138)\n"
         "  --cifs-session-port PORT  its NetBIOS session service port (TCP), 0 for any free one\n"
         "                      (default: 139)\n"
         "  --clock-scale N     the server's clock runs N times faster, for tests (default: 1)\n"
         "  --set-admin-password FILE  set the password of the administrator \"admin\" (made with\n"
         "                      the configuration right when missing) to the first line of FILE\n"
         "                      (\"-\": standard input, asked twice on a terminal) and end; only\n"
         "                      while no server runs on the root\n"
         "  -h, --help          print this text and end\n"
         "  --version           print the version and end\n"
         "\n"
         "Switches (after \"-\" or \"/\", the last word of the command line; any case):\n"
         "  RegServer           register the root for console mode\n"
         "  Service             register the root for service mode and write the systemd unit\n"
         "                      ROOT/systemd/quorvane-server.service (link it with systemctl link)\n"
         "  UnregServer         remove both registrations and the unit\n"
         "\n"
         "Logs: the trace ROOT/ProgramData/Corvat/QRM/Quorvane/server/" EVENT_LOG_FILE_BASE "040.sf (and the\n"
         "older 001 to 039), the customer log clog010.sf in the same folder, the event log\n"
         "ROOT/eventlog.txt (also sent to syslog).\n";
}

// Reads the value of an option given as "--name value" or "--name=value";
// 1 when argv[*pi] is that option (the index then points at its last word).
static int SVCHOST_Option(int argc, char** argv, int* pi, const char* pszName, const char** ppszValue) {
  const char* arg = argv[*pi];
  size_t n = strlen(pszName);
  // A matching prefix is not enough; the character after it decides. "--agent-port=5" gives the
  // value "5", "--agent-port" takes the next word, and "--agent-portx" is not this option.
  if (strncmp(arg, pszName, n) != 0) return 0;
  if (arg[n] == '=') {
    *ppszValue = arg + n + 1;
    return 1;
  }
  // When the option is the last word its value becomes null and the result is still 1, so the
  // caller refuses it with its own message instead of calling the option unknown.
  if (arg[n] != 0) return 0;
  *ppszValue = *pi + 1 < argc ? argv[++*pi] : nullptr;
  return 1;
}

// Which administrative port option the word is (0 graphical, 1 command-line,
// 2 status), -1 none; its value as SVCHOST_Option gives it.
static int SVCHOST_AdminPortOption(int argc, char** argv, int* pi, const char** ppszValue) {
  // The position in this list is the result, and it indexes adminPorts and the list of names in
  // SVCHOST_S_Main, so the order must stay the same in all three.
  static const char* const names[3] = {"--admin-port", "--cli-port", "--status-port"};
  for (int k = 0; k < 3; ++k)
    if (SVCHOST_Option(argc, argv, pi, names[k], ppszValue)) return k;
  return -1;
}

// Which CIFS port option the word is (0 name, 1 datagram, 2 session), -1 none.
static const char* const SVCHOST_kCifsPortOptions[3] = {"--cifs-name-port", "--cifs-datagram-port",
                                                        "--cifs-session-port"};
// The index returned must match the order of the port table in SVCHOST_S_Main: name, datagram,
// session.
static int SVCHOST_CifsPortOption(int argc, char** argv, int* pi, const char** ppszValue) {
  for (int k = 0; k < 3; ++k)
    if (SVCHOST_Option(argc, argv, pi, SVCHOST_kCifsPortOptions[k], ppszValue)) return k;
  return -1;
}

// Accepts a whole decimal number from 0 to ulMax. On refusal *pulValue is left alone.
static int SVCHOST_Number(const char* pszText, unsigned long ulMax, unsigned long* pulValue) {
  if (!pszText || !*pszText) return 0;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long v = strtoul(pszText, &end, 10);
  // "12x" is refused because the conversion stops at the x. The minus sign needs its own test,
  // since strtoul accepts it and wraps the number around instead of failing.
  if (errno || *end || v > ulMax || pszText[0] == '-') return 0;
  *pulValue = v;
  return 1;
}

// 1 when the word is one of the entry's switches after "-" or "/".
static int SVCHOST_IsSwitch(const char* pszWord) {
  if (pszWord[0] != '-' && pszWord[0] != '/') return 0;
  // These words must match the ones that WinMain compares. A switch missing here would be refused
  // as an unknown option before WinMain sees it.
  for (const char* name : {"RegServer", "UnregServer", "Service"})
    if (strcasecmp(pszWord + 1, name) == 0) return 1;
  return 0;
}

// A refused command line: one line naming the problem; nothing was created.
static int SVCHOST_Refuse(const std::string& sProblem) {
  fprintf(stderr, "quorvane-server: %s (see quorvane-server --help)\n", sProblem.c_str());
  return SVCHOST_EXIT_USAGE;
}

// Parses the whole command line first, then sets the root, hands the settings to their modules and
// enters WinMain. Most values wait in locals until then; the CIFS ports go straight into
// SMB_sPorts. When an option is repeated, the last value counts.
int SVCHOST_S_Main(int argc, char** argv) {
  const char* root = "var";
  unsigned long scale = 1, port = 0;
  // Needed because 0 is a valid port, asking for any free one, and so cannot also mean that the
  // option was not given.
  bool portGiven = false;
  unsigned long diskPort = DAS_DEFAULT_PORT;
  // -1 marks a port that was not given, since 0 already asks for any free one.
  int adminPorts[3] = {-1, -1, -1};  // graphical, command-line, status
  in_addr listen = {};
  std::string commandLine;
  const char* adminPasswordSource = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    const char* value = nullptr;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      fputs(SVCHOST_S_Usage(), stdout);
      return 0;
    }
    if (strcmp(arg, "--version") == 0) {
      printf("quorvane-server %s (%s)\n", VERSION_SERVER_TEXT, QV_VERSION);
      return 0;
    }
    if (SVCHOST_Option(argc, argv, &i, "--root", &value)) {
      if (!value || !*value) return SVCHOST_Refuse("--root needs a folder");
      root = value;
    } else if (SVCHOST_Option(argc, argv, &i, "--clock-scale", &value)) {
      // SVCHOST_Number lets 0 through, so it is refused separately.
      if (!SVCHOST_Number(value, 1000000, &scale) || scale == 0)
        return SVCHOST_Refuse("--clock-scale needs a whole number from 1 to 1000000");
    } else if (SVCHOST_Option(argc, argv, &i, "--agent-port", &value)) {
      if (!SVCHOST_Number(value, 65535, &port))
        return SVCHOST_Refuse("--agent-port needs a port number from 0 to 65535");
      portGiven = true;
      // Kept so that Install can write the option into the service's command line. The number is
      // printed anew, so "007" is kept as "7". The root is not added here because Install writes
      // it itself, and the clock scale is not carried over to the service.
      SVCHOST_sServiceOptions += " --agent-port " + std::to_string(port);
    } else if (SVCHOST_Option(argc, argv, &i, "--disk-channel-port", &value)) {
      if (!SVCHOST_Number(value, 65535, &diskPort))
        return SVCHOST_Refuse("--disk-channel-port needs a port number from 0 to 65535");
      SVCHOST_sServiceOptions += " --disk-channel-port " + std::to_string(diskPort);
    } else if (int k = SVCHOST_AdminPortOption(argc, argv, &i, &value); k >= 0) {
      // k is an index into this list and 0 is a valid one, which is why the condition above tests
      // for k >= 0 and not just for a true value.
      static const char* const names[3] = {"--admin-port", "--cli-port", "--status-port"};
      unsigned long adminPort = 0;
      if (!SVCHOST_Number(value, 65535, &adminPort))
        return SVCHOST_Refuse(std::string(names[k]) + " needs a port number from 0 to 65535");
      adminPorts[k] = static_cast<int>(adminPort);
      SVCHOST_sServiceOptions += " " + std::string(names[k]) + " " + std::to_string(adminPort);
    } else if (int c = SVCHOST_CifsPortOption(argc, argv, &i, &value); c >= 0) {
      unsigned long cifsPort = 0;
      if (!SVCHOST_Number(value, 65535, &cifsPort))
        return SVCHOST_Refuse(std::string(SVCHOST_kCifsPortOptions[c]) + " needs a port number from 0 to 65535");
      uint16_t* ports[3] = {&SMB_sPorts.wNamePort, &SMB_sPorts.wDatagramPort, &SMB_sPorts.wSessionPort};
      *ports[c] = static_cast<uint16_t>(cifsPort);
      SVCHOST_sServiceOptions += " " + std::string(SVCHOST_kCifsPortOptions[c]) + " " + std::to_string(cifsPort);
    } else if (SVCHOST_Option(argc, argv, &i, "--set-admin-password", &value)) {
      if (!value || !*value) return SVCHOST_Refuse("--set-admin-password needs a file, or - for standard input");
      adminPasswordSource = value;
    } else if (SVCHOST_Option(argc, argv, &i, "--listen", &value)) {
      if (!value || inet_pton(AF_INET, value, &listen) != 1 || listen.s_addr == 0)
        return SVCHOST_Refuse("--listen needs an IPv4 address such as 192.0.2.10");
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &listen, text, sizeof text);
      SVCHOST_sServiceOptions += " --listen " + std::string(text);
    } else if (strncmp(arg, "--", 2) == 0) {
      // Tested before the switches, so "--Service" with two dashes is an unknown option. Options
      // that stand after a switch are still recognized by the branches above.
      return SVCHOST_Refuse("unknown option " + std::string(arg));
    } else if (SVCHOST_IsSwitch(arg) || !commandLine.empty()) {
      // A switch, and the words after one: the entry decides on the whole text.
      commandLine += (commandLine.empty() ? "" : " ") + std::string(arg);
    } else if (arg[0] == '-' || arg[0] == '/') {
      // A word with a leading slash ends up here too, so a bare path such as /srv/data is reported
      // as an unknown option.
      return SVCHOST_Refuse("unknown option " + std::string(arg));
    } else {
      return SVCHOST_Refuse("unexpected word " + std::string(arg));
    }
  }
  // Reached once every word has been accepted, so a mistyped command line does not touch the root
  // folder.
  if (!PLAT_S_SetRoot(root)) {
    fprintf(stderr, "quorvane-server: cannot use root folder %s\n", root);
    return 1;
  }
  // Setting the password needs the root but not the server: the process ends here with that
  // function's result, before any thread is started.
  if (adminPasswordSource) return ADMINPW_S_SetFromFile(adminPasswordSource);
  if (!SVCMGR_S_PrepareProcess(argc, argv)) {
    fprintf(stderr, "quorvane-server: cannot watch the stop signals\n");
    return 1;
  }
  // The settings are handed over before WinMain, because the threads that it starts depend on
  // them.
  INI_S_SetClockScale(static_cast<DWORD>(scale));
  if (portGiven) INIT_S_SetAgentLinkPort(static_cast<WORD>(port));
  DAS_sSettings.wListenPort = static_cast<WORD>(diskPort);
  INIT_S_SetAdminPorts(adminPorts[0], adminPorts[1], adminPorts[2]);
  if (listen.s_addr) WinUtils_S_SetListenAddress(listen.s_addr);
  return WinMain(commandLine.c_str());
}

// ------------------------------------------------------------ the threads

void QUELMThread(void* pServiceName) { QUELM_Main(static_cast<const char*>(pServiceName)); }

void QUELMCloseThread(void* pModule) {
  // Run passes its own module, a global, so the pointer stays valid for as long as this thread
  // lives.
  auto* module = static_cast<CServiceModule*>(pModule);
  while (!CheckMGR_flResetAppliance()) INI_S_Sleep(SVCHOST_CLOSE_POLL_MS);
  module->SetServiceStatus(SERVICE_STOP_PENDING);
  // The usual way out is the message loop, which lets Start write the stop event. If it cannot be
  // reached, the process ends directly.
  if (!PostThreadMessageA(module->dwThreadID, WM_QUIT, 0, 0)) SVCHOST_S_EndProcess(-1);
  // Time for the main thread to finish. Normally the process is gone before this sleep ends; if
  // not, it is ended by force. Linux shows the exit code -1 as 255.
  INI_S_Sleep(SVCHOST_CLOSE_END_MS);
  SVCHOST_S_EndProcess(-1);
}

// Starts the initialization on a thread of its own. QUELM_Main calls this after it holds the
// instance lock, so two servers do not initialize the same root at once.
void quelm(void) {
  if (SVCHOST_flQuelmStarted) {
    printf(" Quelm alredy running ");
    fflush(stdout);
    return;
  }
  SVCHOST_flQuelmStarted = 1;
  QUELM_WIN_CreateThread("QUELM", INIT_S_QUELMThread, INIT_QUELM_THREAD_STACK, nullptr, THREAD_PRIORITY_ABOVE_NORMAL);
}

int INI_S_AddToClipboard(const char* pszLine) {
  if (!pszLine) return 0;
  size_t n = strlen(pszLine);
  // A line that is too long is dropped whole, not cut.
  if (n > SVCHOST_CLIPBOARD_LINE_MAX) return 0;
  std::string line(pszLine);
  // Turns a lone line feed at the end into a carriage return and line feed: "abc\n" becomes
  // "abc\r\n". Line feeds inside the text and a line that is just "\n" stay as they are.
  if (n >= 2 && line[n - 1] == '\n' && line[n - 2] != '\r') line.insert(n - 1, "\r");
  std::string path = std::string(PLAT_S_GetRoot()) + "/" + SVCHOST_CLIPBOARD_FILE;
  // An empty line opens the file for writing and so empties it; any other line is appended. The
  // "e" closes the file in programs that this process starts.
  FILE* f = fopen(path.c_str(), line.empty() ? "we" : "ae");
  if (!f) return 0;
  const bool ok = fwrite(line.data(), 1, line.size(), f) == line.size();
  // fclose stands first so that the file is closed even after a short write. Its own result counts
  // too, because buffered data may not fail until it is flushed there.
  return fclose(f) == 0 && ok ? 1 : 0;
}

// The first three status indications as the console shows them; "" forces
// the next redraw.
static std::string SVCHOST_sShownLeds;  // only the console thread uses it

// Redraws the first three status indications on the console when they changed.
static void SVCHOST_ShowLeds(void) {
  // The order must match the indication numbers 0 to 2 that the loop below asks for.
  static const char* const kFormats[] = {"ETHERNET   : [%d][%s]\n", "REPOSITORY : [%d][%s]\n",
                                         "PRIMARY    : [%d][%s]\n"};
  std::string shown;
  for (DWORD i = 0; i < 3; ++i) {
    INT state = 0;
    char text[PERFMON_INDICATION_TEXT_SIZE] = "";
    PERFMON_S_GetIndication(i, &state, text);
    char line[PERFMON_INDICATION_TEXT_SIZE + 64];
    snprintf(line, sizeof line, kFormats[i], state, *text ? text : "-");
    shown += line;
  }
  // The screen is cleared and redrawn just when the text differs, which keeps it from flickering
  // on every round of the loop in QUELM_Main.
  if (shown == SVCHOST_sShownLeds) return;
  SVCHOST_sShownLeds = shown;
  SVCMGR_S_ClearConsole();
  fputs(shown.c_str(), stdout);
  fflush(stdout);
}

// One debug key of the console.
static void SVCHOST_DebugKey(int iKey) {
  // Runs on the thread of QUELM_Main, so the reset watch there pauses while a key is being
  // handled. Upper and lower case differ: L works, l does nothing.
  switch (iKey) {
    case '!':
      // Empties the file before the dump is switched on, so that it starts without lines of an
      // earlier one.
      INI_S_AddToClipboard("");
      GEN_flDumpToClipboard = 1;
      PrintToTrace("Starting dump to clipboard \n");
      break;
    case '@':
      GEN_flDumpToClipboard = 0;
      PrintToTrace("Stop dumping to clipboard \n");
      break;
    case 'L':
      // Forgetting the last text forces a redraw even if the indications have not changed since
      // they were last shown.
      SVCHOST_sShownLeds.clear();
      GEN_flShowLedsInConsole = 1;
      break;
    case 'X':
      GEN_flShowLedsInConsole = 0;
      SVCMGR_S_ClearConsole();
      if (GEN_flDumpToClipboard) INI_S_AddToClipboard("");
      break;
    case 'M':
      // Paired with the call that passes 0 after the tables; a way out between the two would leave
      // the output switched to the console.
      PRINT_S_ToConsole(1);
      MEM_S_ShowTable();
      MSGQ_S_ShowTable();
      MSGQPRIORITY_S_ShowTable();
      if (COW_SYNC_S_ShowCOWStatus) COW_SYNC_S_ShowCOWStatus(0);
      PRINT_S_ToConsole(0);
      break;
    case '$': {
      char appData[4096];
      if (ml_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, appData) != S_OK) break;
      std::string path = std::string(appData) + "\\" + INIT_DATA_FOLDER_PARENT + "\\" + INIT_DATA_FOLDER_NAME +
                         "\\history.txt";
      if (FSI_REDUNDENT_SignatureFile) FSI_REDUNDENT_SignatureFile(path.c_str(), 0, 1);
      break;
    }
    case '%': {
      // The 9 is the number of column titles that follow and must change together with them.
      TBLINDX_TABLE_def* table =
          TBLINDX_S_Create("JOB_sIndexedTableOfSnapShots", 9, "JOBID        ", "Type         ", "State        ",
                           "Start time  ", "Volume name  ", "Job scheduler", "Duration     ", "Size         ",
                           "Agent OS     ");
      if (!table) {
        // The reset watch goes on: a debug table is not worth the restarts.
        EVENT_LOG_TRACE(18, JOB, "QUELM_Main: Sorry, can't create JOB_sIndexedTableOfSnapShots\n");
        break;
      }
      // The global is set before JOB_UpdateDataBase is called, so that the update finds the new
      // table.
      JOB_sIndexedTableOfSnapShots = table;
      JOB_UpdateDataBase();
      break;
    }
    case '#': {
      // The test query, on a session of its own (address 0, port 0), once the
      // session list exists.
      if (!GEN_flInitializationStageCompleted) break;
      // Removes the session that an earlier press of this key may have left under address 0 and
      // port 0, before a new one is added under the same pair.
      KZ_AGENT_S_DeleteJavaClientInfoByIPPort(0, 0, 1);
      if (JavaClientInfo* session = AddNewJavaClientInfo(0, 0, 1)) ADVANCED_SEARCH_Query(session);
      break;
    }
    default:  // other keys mean nothing
      break;
  }
}

int QUELM_Main(const char* pszServiceName) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < SVCHOST_STDIO_STREAMS) {
    // Raises the soft limit on open files to SVCHOST_STDIO_STREAMS, but not above the hard limit,
    // which an unprivileged process cannot exceed. A limit that is already high enough is left
    // alone, and a failure is ignored.
    files.rlim_cur = files.rlim_max < SVCHOST_STDIO_STREAMS ? files.rlim_max : SVCHOST_STDIO_STREAMS;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  bool waitShown = false;
  for (;;) {
    HANDLE lock = nullptr;
    DWORD rc = SVCMGR_S_CreateInstanceLock(SVCHOST_INSTANCE_NAME, &lock);
    if (rc == ERROR_SUCCESS) {
      SVCHOST_hInstanceLock = lock;
      break;
    }
    if (rc != ERROR_ALREADY_EXISTS) {
      // Only another server is worth waiting for: a lock file that cannot be
      // made (a read-only root, a full file system) stays so.
      printf("Warning: %s mutex could not be created (error %d)\n", SVCHOST_INSTANCE_NAME, static_cast<int>(rc));
      fflush(stdout);
      char reason[PATH_MAX + 160];
      snprintf(reason, sizeof reason,
               "the single-instance lock file %s/%s.lock cannot be created (error %d); the root folder must be "
               "writable",
               PLAT_S_GetRoot(), SVCHOST_INSTANCE_NAME, static_cast<int>(rc));
      // FALSE, because no event has been written for this failure yet. The call starts the stop
      // through the message loop, so this thread can simply return.
      SVCHOST_S_StartupFailed(reason, FALSE);
      return 0;
    }
    if (!waitShown) {
      // The message is shown on the first round; later rounds just sleep and try the lock again.
      waitShown = true;
      printf("Another server runs on the root %s: this one waits until it ends (SIGTERM or Ctrl-C stops waiting)\n",
             PLAT_S_GetRoot());
      fflush(stdout);
    }
    INI_S_Sleep(SVCHOST_INSTANCE_RETRY_MS);
  }
  // Called after the lock is held, so that nothing of the start-up runs while another server still
  // uses this root.
  quelm();
  // Debug keys need console mode and an interactive console. With redirected input or under
  // systemd the keyboard is not read.
  const bool keys = !_Module.m_bService && SVCMGR_S_IsConsoleInteractive();
  for (;;) {
    // TRUE makes the sleep alertable, so that calls queued to this thread can run during it.
    SleepEx(SVCHOST_IDLE_MS, TRUE);
    if (MGR_flResetAppliance) break;
    if (GEN_flShowLedsInConsole == 1) SVCHOST_ShowLeds();
    // _getch waits for a key, so it is called just when _kbhit has seen one; otherwise the reset
    // watch would stand still.
    if (keys && _kbhit()) SVCHOST_DebugKey(_getch());
  }
  // Recorded before the restart begins, so that the stop line names the restart unless an earlier
  // reason is already there.
  SVCHOST_S_SetStopReason("a restart was asked for; it starts again through DATA/" INI_RESTART_SCRIPT_NAME);
  INI_S_TakeRestartRoad(pszServiceName, _Module.m_bService);
  return 0;
}
