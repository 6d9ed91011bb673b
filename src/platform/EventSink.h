// The system event log on Linux: each reported event goes to syslog and, as
// one line, to ROOT/eventlog.txt:
//     YYYY-MM-DD hh:mm:ss <TAB> source <TAB> type <TAB> event ID <TAB> string ...
// (local time; the event ID without its severity bits; the insertion strings
// separated by tabs, with backslash, tab, CR and LF written as \\ \t \r \n).
#pragma once

#include "platform/KernelObjects.h"
#include "platform/WinTypes.h"

#include <string>

// Constants
#define EVSINK_FILE_NAME "eventlog.txt"
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Records: a registered source or an opened log behind a HANDLE.
struct EVENT_SOURCE_def : PLAT_OBJECT_def {
  std::string sSource;
};

// Operations
HANDLE EVSINK_S_Open(const char* pszSource);
// Writes one event; 1/0 with the last error.
BOOL EVSINK_S_Report(HANDLE hSource, WORD wType, WORD wCategory, DWORD dwEventId, WORD wNumStrings,
                     const char* const* ppszStrings);
BOOL DeregisterEventSource(HANDLE hEventLog);
BOOL CloseEventLog(HANDLE hEventLog);
