// The maintenance threads beside "tMGR_C" (their bodies are declared in
// MgrCyclic.h) and the resource guards.
//
// "tMGR_C2" (every second): while the CIFS front end was used within 10 s
// the volume-database updates are suspended; 1,048,576 file-tree entries or
// more ask for a restart; every 30 s "{}dummy.txt" is opened in the
// repository to keep it awake. "tMGR_C3" (every second): a window of
// graphical-client activity holds cleanup and erase work back for at most
// 120 s, after which client activity is ignored for 300 s; the memory check
// runs in every 30th tick. "tMGR_WatchDog" (every 10 s) touches the outside
// watchdog's file every seventh tick and ends the process with exit code -1
// (customer-log 7503) when "tMGR_C" has not ticked for 1,200 s (43,200 s
// while a cleanup runs). "tMGR_DAS" (every 300 s) reads sector 0 of each
// agent's first disk over the disk data channel. "tMGR_HISTORY_LOG" (every
// 300 s) copies the repository's copies of the configuration and state
// files into "HistoryLog/Log1" ... "Log30" of the data folder once a day and
// checks the copies' characters.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define MGR_CIFS_WINDOW_SECONDS 10
#define MGR_MAX_ALLOCATED_FD 1048576
#define MGR_REPOSITORY_TOUCH_SECONDS 30
#define MGR_REPOSITORY_TOUCH_FILE "{}dummy.txt"
#define MGR_CLIENT_ACTIVE_SECONDS 2
#define MGR_CLIENT_WINDOW_SECONDS 120
#define MGR_CLIENT_IGNORE_SECONDS 300
#define MGR_MEMORY_CHECK_TICKS 30
#define MGR_WATCHDOG_PERIOD_MS 10000
#define MGR_WATCHDOG_TOUCH_TICKS 6
#define MGR_WATCHDOG_LIMIT 1200
#define MGR_WATCHDOG_CLEANUP_LIMIT 43200
#define MGR_WATCHDOG_EXIT_CODE (-1)
#define MGR_DAS_PERIOD_MS 300000
#define MGR_HISTORY_LOG_PERIOD_MS 300000
#define MGR_HISTORY_LOG_INTERVAL 86401
#define MGR_HISTORY_LOG_FOLDERS 30
#define MGR_HISTORY_LOG_FOLDER "HistoryLog"
#define MGR_HISTORY_LOG_TITLE "Last History Log Time Point"
#define MGR_CLOG_WATCHDOG 7503
#define MGR_CLOG_HISTORY_LOG_INVALID 7506
#define MGR_CLOG_QUEUE_ABORT 7025
#define MGR_MEMORY_RESTART_PERCENT 85
#define MGR_MEMORY_REPORT_PERCENT 80
#define MGR_MEMORY_REPORT_STEP 5
#define MGR_MEMORY_MIN_VIRTUAL_MB 150

// Records
struct MGR_HISTORY_LOG_CONTROL_def {
  DWORD dwTimePoint;  // seconds since 1970 of the last copy
  DWORD dwLogName;    // 1..30, the folder of the last copy
};

// The memory status in bytes (page file: swap).
struct MGR_MEMORY_STATUS_def {
  QWORD qwTotalPhysical, qwAvailablePhysical;
  QWORD qwTotalPageFile, qwAvailablePageFile;
  QWORD qwTotalVirtual, qwAvailableVirtual;
};
// Fills the status; 1, or 0 when it cannot be read.
typedef int (*MGR_MEMORY_STATUS_SOURCE_def)(MGR_MEMORY_STATUS_def* psStatus);

// Globals
extern std::atomic<DWORD> MGR_dwLastTimeBriskoManagerIgnored;
extern std::atomic<DWORD> MGR_uiLastRepFreeSpaceUpdate;

// Operations: one tick of each thread (the thread sleeps before it)
void MGR_S_Cyclic2Tick(void);
void MGR_S_Cyclic3Tick(DWORD dwTick, DWORD* pdwWindowStart);
// 1 while "tMGR_C" ticked within the limit; otherwise customer-log 7503 and 0
// (the thread then ends the process).
int MGR_S_WatchDogCheck(DWORD dwNow);
int MGR_S_PerformDasCyclicKeepAlive(void);

// The history log's steps; 1 success, 0 failure.
int MGR_CyclicHistoryLogPerform(MGR_HISTORY_LOG_CONTROL_def* psControl);
int MGR_CyclicHistoryLogCreateLog(MGR_HISTORY_LOG_CONTROL_def* psControl);
int MGR_CyclicHistoryLogGetLastTimePointAndName(MGR_HISTORY_LOG_CONTROL_def* psControl);
int MGR_CyclicHistoryLogSetLastTimePointAndName(const MGR_HISTORY_LOG_CONTROL_def* psControl);
int MGR_CyclicHistoryLogCopyFile(const char* pszDestination, const char* pszSource, const char* pszName);
int MGR_CyclicHistoryLogValidateHistoryLogs(const char* pszFolder);
int MGR_CyclicHistoryLogValidateHistoryLogFile(const char* pszPath, int* pflValid);
int MGR_CyclicHistoryLogDeleteOldConfAndDumpFiles(void);

// Resource guards (MgrQueues.cpp)
// The memory check: reports a use past the last reported by more than 5
// points or past 80 %, and asks for a restart at 85 % or with less than
// 150 MB of address space left (skipped when the status cannot be read); 1.
int MGR_S_CheckMemoryConsumption(void);
// The status read from /proc/meminfo, RLIMIT_AS and /proc/self/status.
int MGR_S_ReadMemoryStatus(MGR_MEMORY_STATUS_def* psStatus);
// Tests set another source (null: the system's).
// An abort the queue reaction left to "tMGR_C" (its poster held the
// job-queues lock); 1 when one ran.
int MGR_S_RunPendingResourceAbort(void);
void MGR_S_SetMemoryStatusSource(MGR_MEMORY_STATUS_SOURCE_def pfnSource);
