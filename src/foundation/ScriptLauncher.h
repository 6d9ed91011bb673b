// The script launcher: runs outside command files and programs (job pre- and
// post-scripts, policy scripts, the mount shell tool, the events filter) as
// child processes and reports each run's end to the requesting module through
// a callback.
//
// Callers only queue requests. The worker thread "tScriptL" starts each run:
// it parses the command line into an argument vector (no shell reads it, so
// a name cannot smuggle in a command), builds the child's own environment
// block (the server's environment, "response_file_name", the caller's
// variables, and "JobID"/"JobStatus" for post-snapshot scripts) and spawns
// the program in a process group of its own. The server's environment is
// never changed, so one run's variables never reach another run.
//
// The monitoring thread "tSLMonitoring" waits for the newest 50 running
// processes at once, wakes at least every SCRIPT_LAUNCHER_dwMonitorPeriodMs
// milliseconds to enforce time-outs, and finishes each run that ended: it
// reads up to 8192 bytes of the reply file the child wrote, "run_<key>.rsp"
// in the folder "script_reply" of the files path (the environment variable
// "response_file_name" names it), deletes the file and calls the callback.
//
// Every run that was queued (RunScript returned non-zero) reaches its
// callback exactly once: with the exit code when the process ended by
// itself, or with one of the launcher statuses below. A callback runs on the
// monitoring (or worker) thread under the protection lock: it may queue
// further requests but must not call SCRIPT_LAUNCHER_S_IsScriptRunning.
#pragma once

#include <string>

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SharedFlag.h"
#include "platform/Process.h"
#include "platform/WinTypes.h"

// Constants
#define SCRIPT_LAUNCHER_COMMAND_SIZE 2080
#define SCRIPT_LAUNCHER_TAG_SIZE 520
#define SCRIPT_LAUNCHER_ENVIRONMENT_SIZE 4096
#define SCRIPT_LAUNCHER_PATH_SIZE 520
#define SCRIPT_LAUNCHER_MAX_REPLY_SIZE 8192
#define SCRIPT_LAUNCHER_MAX_WAIT_HANDLES 50
#define SCRIPT_LAUNCHER_NO_TIMEOUT 0xFFFFFFFFu
#define SCRIPT_LAUNCHER_DEFAULT_MONITOR_PERIOD_MS 100
#define SCRIPT_LAUNCHER_STARTUP_INFO_SIZE 68
#define SCRIPT_LAUNCHER_HASH_START 0xFFFFFFFFu
// Work messages.
#define SCRIPT_LAUNCHER_MSG_RUN_SCRIPT 1104
#define SCRIPT_LAUNCHER_MSG_SET_SINGLE_INSTANCE 1105
#define SCRIPT_LAUNCHER_MSG_STOP_ALL 1106
#define SCRIPT_LAUNCHER_MSG_STOP_ONE 1107
#define SCRIPT_LAUNCHER_MSG_PRINT_RUNNING 1108
#define SCRIPT_LAUNCHER_MSG_PRINT_SINGLE_INSTANCE 1109
// Ends the worker thread (SCRIPT_LAUNCHER_S_Stop).
#define SCRIPT_LAUNCHER_MSG_END_THREAD 1199
// Statuses of the callback that are no exit code.
#define SCRIPT_LAUNCHER_STATUS_STOPPED 1
#define SCRIPT_LAUNCHER_STATUS_NO_EXIT_CODE 3
#define SCRIPT_LAUNCHER_STATUS_CREATE_FAILED 4
#define SCRIPT_LAUNCHER_STATUS_NOT_FOUND 5
#define SCRIPT_LAUNCHER_STATUS_ENVIRONMENT 6
#define SCRIPT_LAUNCHER_STATUS_ALREADY_RUNNING 7
// Pools, queue and threads.
#define SCRIPT_LAUNCHER_RUNNING_POOL_NAME "msRunningScripts"
#define SCRIPT_LAUNCHER_SINGLE_POOL_NAME "msSingleInstanceScripts"
#define SCRIPT_LAUNCHER_POOL_INITIAL 10
#define SCRIPT_LAUNCHER_POOL_GROWTH 10
#define SCRIPT_LAUNCHER_QUEUE_NAME "ScriptLauncherWorkerThreadMsgQ"
#define SCRIPT_LAUNCHER_QUEUE_INITIAL 20
#define SCRIPT_LAUNCHER_QUEUE_GROWTH 10
#define SCRIPT_LAUNCHER_QUEUE_MAXIMUM 5000
#define SCRIPT_LAUNCHER_QUEUE_ALERT 45
#define SCRIPT_LAUNCHER_WORKER_THREAD_NAME "tScriptL"
#define SCRIPT_LAUNCHER_MONITOR_THREAD_NAME "tSLMonitoring"
#define SCRIPT_LAUNCHER_THREAD_STACK 65536
// Tag marker of post-snapshot policy scripts: "POST_SNAPSHOT_SCRIPT...|id|status>".
#define SCRIPT_LAUNCHER_POST_SNAPSHOT_TAG "POST_SNAPSHOT_SCRIPT"
#define SCRIPT_LAUNCHER_REGISTRY_KEY "SOFTWARE\\Hadrel\\Quorvane"
#define SCRIPT_LAUNCHER_REGISTRY_VALUE "InstallPath"
#define SCRIPT_LAUNCHER_SCRIPTS_FOLDER "server\\Scripts\\"

// Records
// Completion callback: (status, reply bytes or null, reply length, the
// caller's argument, tag). The reply is not zero-terminated and lives only
// during the call; the result is ignored.
typedef int (*SCRIPT_LAUNCHER_CALLBACK_def)(DWORD dwStatus, const BYTE* pbReply, DWORD dwReplyLength,
                                            DWORD dwArgument, const char* pszTag);

// One run request, from the pool "msRunningScripts"; linked into the running
// list while its process lives, freed once the run has been reported.
struct SCRIPT_LAUNCHER_RUNNING_SCRIPT_def {
  LIST_ENTRY sLinks;
  DWORD dwCommandHash;                            // CalcHashValue(command, -1)
  char szCommand[SCRIPT_LAUNCHER_COMMAND_SIZE];   // program path (optionally quoted) and arguments
  SCRIPT_LAUNCHER_CALLBACK_def pfnCallback;       // may be null
  DWORD dwCallbackArgument;
  char szTag[SCRIPT_LAUNCHER_TAG_SIZE];           // last byte always 0
  char abEnvironment[SCRIPT_LAUNCHER_ENVIRONMENT_SIZE];  // name\0value\0 pairs
  DWORD dwEnvironmentLength;
  DWORD dwTimeOut;                                // seconds from the start, SCRIPT_LAUNCHER_NO_TIMEOUT: none
  DWORD dwFlag;                                   // the caller's, kept and not read
  PROCESS_INFORMATION sProcessInformation;
  STARTUPINFOA sStartupInformation;
  DWORD dwStatus;                                 // reported to the callback
  DWORD dwKey;                                    // run key
  DWORD dwStartTime;                              // seconds since 1970 at the process start
  ULONGLONG qwStartTick;                          // milliseconds (GetTickCount64) at the process start
  int iWaitFd;                                    // descriptor that turns readable when the process ends, or -1
};

// A command that must never run twice at once; never freed once listed.
struct SCRIPT_LAUNCHER_SINGLE_INSTANCE_SCRIPT_def {
  LIST_ENTRY sLinks;
  DWORD dwCommandHash;
  char szCommand[SCRIPT_LAUNCHER_COMMAND_SIZE];
  DWORD dwValue1;  // the caller's, kept and not read
  DWORD dwValue2;
};

// A work message: its type, a run key and a record.
struct SCRIPT_LAUNCHER_MESSAGE_def {
  DWORD dwType;
  DWORD dwKey;
  void* pRecord;
};

// Globals
extern LIST_ENTRY sRunningScript;         // running records, newest first
extern LIST_ENTRY sSingleInstanceScript;  // single-instance records, newest first
extern DWORD dwCurrentRunningScriptKey;   // the next run key
// Guards sRunningScript and sSingleInstanceScript and their records; held while
// the launcher's thread dispatches a request or finishes a script.
extern M_SEMAPHORE_HANDLE_def* SCRIPT_LAUNCHER_hProtectionSemaphore;
// Guards dwCurrentRunningScriptKey.
extern M_SEMAPHORE_HANDLE_def* SCRIPT_LAUNCHER_hScriptKeySemaphore;
extern MSGQ_def* ScriptLauncherThreadMsgQ;
extern MEM_POOL_def msRunningScripts;
extern MEM_POOL_def msSingleInstanceScripts;
extern char szScriptFilesPath[SCRIPT_LAUNCHER_PATH_SIZE];
extern Published<DWORD> flszScriptFilesPathSet;
extern HANDLE SCRIPT_LAUNCHER_dwWorkerThread;
extern HANDLE SCRIPT_LAUNCHER_dwMonitoringThread;
// Longest sleep of the monitoring thread between time-out checks (100 ms;
// tests may change it before SCRIPT_LAUNCHER_S_Init).
extern Relaxed<DWORD> SCRIPT_LAUNCHER_dwMonitorPeriodMs;

// Operations
// Creates the locks, pools, queue and both threads; 1, or 0. A second call
// while the threads run returns 1.
int SCRIPT_LAUNCHER_S_Init(void);
// Stops both threads (a clean exit, and tests): runs still running are
// terminated and reported with status 1, runs still queued with status 4;
// the lists are emptied and the files path forgotten. Pools, queue and locks
// stay for a later SCRIPT_LAUNCHER_S_Init. 1.
int SCRIPT_LAUNCHER_S_Stop(void);
// Sets the folder under which reply files live, once; an empty path means
// the current working folder. 1, or 0 for a null path.
int SCRIPT_LAUNCHER_SetFilesPath(const char* pszPath);
// Queues a run. The environment block holds name\0value\0 pairs (at most
// 4096 bytes; null means none); the time-out is in seconds
// (SCRIPT_LAUNCHER_NO_TIMEOUT: none). The run key goes to *pdwKey before the
// post. The post result: 0 not queued (no callback will come), 1 queued, 2
// queued above the queue's alert level.
int SCRIPT_LAUNCHER_S_RunScript(const char* pszCommand, const char* pEnvironment, DWORD dwEnvironmentLength,
                                SCRIPT_LAUNCHER_CALLBACK_def pfnCallback, DWORD dwCallbackArgument, DWORD dwTimeOut,
                                DWORD dwFlag, DWORD* pdwKey, const char* pszTag);
// Queues a stop of one run, or of all runs; the post result.
int SCRIPT_LAUNCHER_S_StopRunningScript(DWORD dwKey);
int SCRIPT_LAUNCHER_S_StopAllRunningScripts(void);
// 1 while a process of that run is in the running list (a queued run whose
// process is not created yet is not running), else 0.
int SCRIPT_LAUNCHER_S_IsScriptRunning(DWORD dwKey);
// Registers a command that must never run twice at once; the post result, 0
// for a null command.
int SCRIPT_LAUNCHER_S_SetSingleInstaceScript(const char* pszCommand, DWORD dwValue1, DWORD dwValue2);
// Queue a print of the running or the single-instance list to the trace.
int SCRIPT_LAUNCHER_S_PrintListOfRunningScripts(void);
int SCRIPT_LAUNCHER_S_PrintListOfSingleInstanceScripts(void);
// The install path from the registry followed by "server\Scripts\" into the
// buffer (*pdwSize bytes in, as the registry call leaves it out); 1, or 0.
int SCRIPT_LAUNCHER_S_GetCommonScriptsPath(char* pszBuffer, DWORD* pdwSize);
// A command as the trace shows it: the value after "-pass" and every "pass="
// value within an argument replaced by "****".
std::string SCRIPT_LAUNCHER_S_MaskCommand(const char* pszCommand);
