// The start-up sequence: INIT_S_InitializeModules brings the whole server up
// once, on the thread "QUELM". It finds the install folder, opens the message
// catalogue and prepares the sockets, registers the event source, fixes the
// data folder and the paths of the main files, waits until the system volume
// has room and the network adapters are known, applies the crash-loop guard,
// and then initialises every module in one fixed order. Most steps are
// fatal: the sequence stops at the first one that fails, reports it (event
// 7541 with the step's display name) and the process stays up only to send
// its server-down mail. When it completes it raises
// GEN_flInitializationStageCompleted.
//
// The table of steps lists every module of the server. A step whose module is
// not built yet has no operation and is skipped; every step, run or skipped,
// leaves one trace line naming it ("INIT_S_InitializeModules: step N [name]
// done", "... skipped, its module is not built yet"). Lines of the steps
// before the trace log opens are kept and written right after the banner. A
// module turns its step on by naming its operation in its row of the table
// in Init.cpp.
//
// The system volume is the file system that holds the data folder. The
// install folder is the registry's "InstallPath", or the executable's folder
// when the registry has none.
//
// The service clock: every period of the start-up, the liveness check and
// the service host (seconds between probes, the crash-loop window, waits and
// sleeps) is measured by the "now" source of the date utilities and slept
// through INI_S_Sleep. INI_S_SetClockScale makes both run N times faster, so
// that tests see minutes pass in seconds.
#pragma once

#include "foundation/CrashDump.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define INIT_DATA_FOLDER_PARENT "Corvat/QRM/Quorvane"
#define INIT_DATA_FOLDER_NAME "server"
#define INIT_SYNC_FOLDER_NAME "QuorvaneSync"
#define INIT_INSTALL_KEY "SOFTWARE\\Hadrel\\Quorvane"
#define INIT_INSTALL_PATH_VALUE "InstallPath"
#define INIT_INSTALL_PATH_SIZE 520
#define INIT_SERVER_KEY "SOFTWARE\\Hadrel\\Quorvane\\server"
#define INIT_START_TIME_VALUE "Start Time"
#define INIT_START_TIME_BUFFER_SIZE 1024
#define INIT_START_TIME_ENTRY_SIZE 15  // "[%.12d]\n"
#define INIT_START_TIME_STARTS 4       // a start and the three before it
#define INIT_START_TIME_WINDOW_SECONDS 900
#define INIT_EVENT_SOURCE_NAME "Quorvane Server"
#define INIT_CATALOGUE_COMPONENT "server"
#define INIT_CATALOGUE_PRODUCT "QVS"
#define INIT_QUELM_THREAD_STACK 1572864
#define INIT_PATH_SIZE 520
#define INIT_CLOCK_CALIBRATION_MS 1000
// Free space of the system volume (MB = 1,048,576 bytes).
#define PROBLEM_STAGE_MB 1048576ull
#define PROBLEM_STAGE_LEVEL_ENOUGH 1   // at least 500 MB
#define PROBLEM_STAGE_LEVEL_LOW 2      // 200 to 500 MB
#define PROBLEM_STAGE_LEVEL_PROBLEM 3  // under 200 MB
#define PROBLEM_STAGE_NO_STEP 600
#define PROBLEM_STAGE_RETRY_MS 1000
// Step flags.
#define INIT_STEP_PRINT 0x01       // the error line goes through PrintToTrace
#define INIT_STEP_NOT_FATAL 0x02   // event and error line, then the sequence goes on
#define INIT_STEP_NO_EVENT 0x04    // fatal without event 7541, with its own error line
#define INIT_STEP_IGNORED 0x08     // the result is not looked at
#define INIT_STEP_LOGGED 0x10      // a failure is only logged (level 12)
#define INIT_STEP_MGR_LINE 0x20    // the error line goes under module MGR

// Records
typedef int (*INIT_STEP_FUNCTION)(void);

// One step of the start-up table.
struct INIT_STEP_def {
  int iNumber;
  const char* pszOperation;    // named by the step's trace line
  const char* pszDisplayName;  // the module's name in event 7541; null when the step has none
  DWORD dwFlags;
  INIT_STEP_FUNCTION pfnStep;  // null: the module is not built yet, the step is skipped
  const char* pszErrorLine;    // its own error line, or null for "Sorry, can't init"
  int iErrorLevel;             // the level of that line
};

// Where the free bytes of the system volume come from: 1 with the bytes
// available to the server, or 0 when they cannot be read.
typedef int (*PROBLEM_STAGE_FREE_SPACE_SOURCE_def)(const char* pszVolume, ULONGLONG* pqwFreeBytes);

// Globals
// The data folder (szFilesPath, CrashDump.h) and the system volume.
extern char szSystemVolume[INIT_PATH_SIZE];
// The install folder the sequence found.
extern char INIT_szInstallPath[INIT_INSTALL_PATH_SIZE];
// 1 once the sequence has passed its last fatal step.
extern Published<DWORD> GEN_flInitializationStageCompleted;
extern Relaxed<DWORD> GEN_flForceRedundentConfigurationFiles;
// Serialises sector dumps; GEN_DumpCreationSemaphore (CrashDump.h) crash dumps.
extern Published<M_SEMAPHORE_HANDLE_def*> GEN_PrintSectorSemaphore;

// Operations: the sequence
// Thread "QUELM": runs the sequence; after a failure prints
// "INIT_S_QUELMThread: Sorry, initialization failed \n" and sends the
// server-down mail for ever (it parks while the heart-beat module is not built).
void INIT_S_QUELMThread(void* pArg);
// 1 when the server is up, 0 when a fatal step failed or the start was refused.
int INIT_S_InitializeModules(void);
// Resets the liveness state, sets up the operating-system layer, the debug
// locks and the clock; 1 or 0.
int INI_S_Init(void);
// Calibrates the fine clock over one second; always 1.
int INI_ClockInit(void);
// Nothing to do; always 1.
int INI_RamdiskInit(void);
// The last element of the process's command line in the buffer; 1, or 0 with
// an error text in the buffer.
int GetProcessCmdLineArg(char* pszBuffer, DWORD dwSize);

// Operations: crash-loop guard and free space
// Appends this start to "Start Time"; *pflStartAllowed = 0 when this start
// and the three before it lie within 900 seconds (event 7540; the value is
// emptied and the service asked to stop). 1 when the registry could be read
// and written, else 0.
int INI_S_WriteStartTimeToRegistry(DWORD* pflStartAllowed);
// Waits, retrying every second, until the system volume has 200 MB free and
// the network adapters are known; 1.
int PROBLEM_STAGE_S_InitialCheckResourcesLoop(void);
// One free-space check: 1 with the level (1, 2 or 3), 0 when the free space
// cannot be read.
int PROBLEM_STAGE_S_CheckDiskVolumeSpace(DWORD* pdwLevel);
// Reports a new lower size step once (event 7059).
void PrintSizeErrorIfNeeded(DWORD dwStep);
// Sets the free-space source; null restores the file system's own count.
void PROBLEM_STAGE_S_SetFreeSpaceSource(PROBLEM_STAGE_FREE_SPACE_SOURCE_def pfnSource);

// Operations: the agent link
// Step "VOK Agent": starts the agent link; 1 or 0.
int INIT_S_AgentLinkStep(void);
// Step "AGI": starts the agent interface, which registers with the link; 1 or 0.
int INIT_S_AgentInterfaceStep(void);
// The agent link listens on wPort (0: any free port) and takes its internal
// wake-up port freely.
void INIT_S_SetAgentLinkPort(WORD wPort);
// The agent link's listening address as "a.b.c.d:port" once it listens,
// waiting up to dwWaitMs for it; 1, or 0 when it does not listen.
int INIT_S_AgentLinkAddress(char* pszOut, size_t dwSize, DWORD dwWaitMs);

// Operations: the administrative links
// Steps "KZCli" (the command record's pools), "KZCLI (2)" (the executor)
// and "KZ_AGENT" (sessions, the graphical and command-line links, the status
// datagrams).
int INIT_S_AdminRecordStep(void);
int INIT_S_AdminExecutorStep(void);
int INIT_S_AdminLinksStep(void);
// The ports of the graphical link, the command-line link and the status
// datagrams (0: any free port; -1 leaves the default).
void INIT_S_SetAdminPorts(int iAdminPort, int iCliPort, int iStatusPort);
// "a.b.c.d:port" of a link once it listens, else "not listening": kind 0
// graphical, 1 command-line, 2 status datagrams.
void INIT_S_AdminLinkAddress(int iKind, char* pszOut, size_t dwSize, DWORD dwWaitMs);

// Operations: the service clock
// Makes the service's clock run dwScale times faster (1: real time); 0 for a
// scale of 0.
int INI_S_SetClockScale(DWORD dwScale);
DWORD INI_S_GetClockScale(void);
// Sleeps dwMilliseconds of the service's clock.
void INI_S_Sleep(DWORD dwMilliseconds);
// The service clock's time in seconds since 1970.
DWORD INI_S_GetTimeInSecs(void);
