// The service control manager on Linux, and the rest of what the service
// host needs of the system around it: the process's stop signals, a console
// with single-key input, a message queue per thread, a single-instance lock
// and a detached start of a script that outlives the server.
//
// Services: the database of installed services is the folder ROOT/systemd,
// one systemd unit file per service ("QuorvaneServer" is
// "quorvane-server.service"), so an administrator can link the unit into
// systemd (systemctl link ROOT/systemd/quorvane-server.service). The unit's
// [X-ServiceManager] section keeps what the service was created with (name,
// start type, error control, dependencies, account); systemd ignores it.
// Nothing is ever written outside the root.
//
// A process counts as started by the service manager when systemd started it
// (it has INVOCATION_ID in its environment); otherwise the dispatcher fails
// the way it does for a program started from a console. While a service runs,
// its process keeps ROOT/systemd/<unit>.pid locked; a stop control sends it
// SIGTERM.
//
// The unit is of Type=notify: the service tells systemd its states through
// sd_notify (SVCMGR_S_Notify; nothing is sent when systemd gave no
// NOTIFY_SOCKET). A report of the stop-pending state sends STOPPING=1;
// readiness and status lines are the service's own to send. Start-up may
// wait for an adapter or for free space without end, so the unit sets no
// start time-out.
//
// Stop signals: SIGTERM and SIGINT are blocked in every thread (the process
// blocks them before it starts any) and taken by one watcher thread, which
// hands them to the registered service control handler as a stop control,
// else to the console control handlers (SIGINT as CTRL_C_EVENT, SIGTERM as
// CTRL_CLOSE_EVENT); with neither the process ends as the signal would end it.
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define SVCMGR_UNIT_FOLDER "systemd"
#define SVCMGR_UNIT_SUFFIX ".service"
#define SVCMGR_PID_SUFFIX ".pid"
#define SVCMGR_INVOCATION_VARIABLE "INVOCATION_ID"
#define SVCMGR_NAME_SIZE 256
#define SVCMGR_COMMAND_SIZE 4096
// Service types, start types, error control, states, controls and rights.
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_AUTO_START 2u
#define SERVICE_DEMAND_START 3u
#define SERVICE_DISABLED 4u
#define SERVICE_ERROR_IGNORE 0u
#define SERVICE_ERROR_NORMAL 1u
#define SERVICE_STOPPED 1u
#define SERVICE_START_PENDING 2u
#define SERVICE_STOP_PENDING 3u
#define SERVICE_RUNNING 4u
#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_STOP 0x0020u
#define SERVICE_ALL_ACCESS 0xF01FFu
#define SC_MANAGER_ALL_ACCESS 0xF003Fu
#define DELETE 0x00010000u
// Error numbers of the service manager and the message queues.
#define ERROR_SERVICE_DOES_NOT_EXIST 1060
#define ERROR_SERVICE_CANNOT_ACCEPT_CTRL 1061
#define ERROR_SERVICE_NOT_ACTIVE 1062
#define ERROR_FAILED_SERVICE_CONTROLLER_CONNECT 1063
#define ERROR_SERVICE_EXISTS 1073
#define ERROR_INVALID_THREAD_ID 1444
// Console control events.
#define CTRL_C_EVENT 0u
#define CTRL_CLOSE_EVENT 2u
// Messages.
#define WM_QUIT 0x0012u
// Message-box flags (the text goes to the standard error).
#define MB_OK 0x0u

// Records
typedef HANDLE SC_HANDLE;
typedef HANDLE SERVICE_STATUS_HANDLE;
typedef void* HWND;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

typedef void (*LPSERVICE_MAIN_FUNCTIONA)(DWORD dwArgc, char** ppszArgv);
typedef void (*LPHANDLER_FUNCTION)(DWORD dwControl);
typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);

// One entry of the dispatch table; the table ends with an all-null entry.
struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

// Operations: the process
// Blocks the stop signals, remembers the command line (the restart of a
// console server runs it again) and starts the signal watcher. Call it
// before any other thread exists. 1, or 0 when the watcher cannot start.
int SVCMGR_S_PrepareProcess(int argc, char** argv);
// The command that starts the service again: "systemctl start <unit>" for a
// service, else the remembered command line, run in the background with its
// console on /dev/null. 1, or 0 when it does not fit.
int SVCMGR_S_GetStartCommand(const char* pszServiceName, BOOL bAsService, char* pszOut, size_t dwSize);
// Runs a shell script detached from the server: its own session, no
// descriptor of the server but /dev/null as standard input, output and
// error. 1 when it started, else 0 with the last error.
int SVCMGR_S_StartDetached(const char* pszScriptPath);
// The unit file name of a service ("QuorvaneServer" -> "quorvane-server.service").
int SVCMGR_S_UnitName(const char* pszServiceName, char* pszOut, size_t dwSize);
// The Linux path of the unit folder, ROOT/systemd.
int SVCMGR_S_UnitFolder(char* pszOut, size_t dwSize);

// Operations: single-instance lock
// Takes the lock named pszName (the file ROOT/<name>.lock, locked with flock
// and holding the owner's process id), which the kernel gives up when the
// process ends. ERROR_SUCCESS with the handle, ERROR_ALREADY_EXISTS when
// another process holds it, another error number when the file cannot be
// used. CloseHandle gives the lock up.
DWORD SVCMGR_S_CreateInstanceLock(const char* pszName, HANDLE* phLock);

// Operations: the service manager
SC_HANDLE OpenSCManagerA(const char* pszMachine, const char* pszDatabase, DWORD dwAccess);
// Writes the unit of a new service. The binary path is a command line of the
// system's convention; dependencies are a list of names, each ended by a NUL,
// the list by a second NUL.
SC_HANDLE CreateServiceA(SC_HANDLE hManager, const char* pszServiceName, const char* pszDisplayName, DWORD dwAccess,
                         DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, const char* pszBinaryPath,
                         const char* pszLoadOrderGroup, DWORD* pdwTagId, const char* pszDependencies,
                         const char* pszAccount, const char* pszPassword);
SC_HANDLE OpenServiceA(SC_HANDLE hManager, const char* pszServiceName, DWORD dwAccess);
// Removes the unit (and the unit folder when nothing else is left in it).
BOOL DeleteService(SC_HANDLE hService);
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, SERVICE_STATUS* psStatus);
BOOL CloseServiceHandle(SC_HANDLE hHandle);

// Operations: inside a service process
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* psTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* pszServiceName, LPHANDLER_FUNCTION pfnHandler);
// Records the state; the stop-pending state also sends STOPPING=1 to systemd.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hStatus, const SERVICE_STATUS* psStatus);
// Sends state lines ("READY=1", "STATUS=...", "STOPPING=1", one or more
// separated by new lines) to systemd. 1 when sent, 0 when the process has no
// NOTIFY_SOCKET or the send failed.
int SVCMGR_S_Notify(const char* pszState);
// The state last reported (SERVICE_STOPPED before any report).
DWORD SVCMGR_S_GetReportedState(void);

// Operations: console
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE pfnRoutine, BOOL bAdd);
// 1 when standard input is a terminal (keys can be read).
int SVCMGR_S_IsConsoleInteractive(void);
// A key is waiting / the key, read without echo (the terminal is switched to
// single-key input on first use and switched back by SVCMGR_S_RestoreConsole).
int _kbhit(void);
int _getch(void);
void SVCMGR_S_RestoreConsole(void);
// Clears the console screen ("cls").
void SVCMGR_S_ClearConsole(void);
// Shows a message: "caption: text" on the standard error.
int MessageBoxA(HWND hWnd, const char* pszText, const char* pszCaption, UINT uType);

// Operations: thread message queues
// Makes the calling thread's queue (threads have none until they ask).
void SVCMGR_S_CreateMessageQueue(void);
BOOL PostThreadMessageA(DWORD dwThreadId, UINT uMsg, WPARAM wParam, LPARAM lParam);
// Waits for the next message: 0 for WM_QUIT, else 1; -1 without a queue.
BOOL GetMessageA(MSG* psMsg, HWND hWnd, UINT uMin, UINT uMax);
LPARAM DispatchMessageA(const MSG* psMsg);
