// The customer log and the system event log. The customer log is the
// administrator's record of what the server did: numbered catalogue messages
// (mlCat.h), each written as one line "%u,[%s]-> %s" (local time in seconds,
// the date text, the message) of the cyclic files "clog001.sf" to
// "clog010.sf" in the data folder, reported to the system event log under the
// server's event source with the message number as event ID, handed to the
// external notification, and copied in English to the trace as "CLOG: ...".
// The number decides the severity: up to 5000 information, 5001 to 7000
// warning, above that error.
//
// The event log is also reached directly (OS_STD_EVENT_LOG_*) by the start-up
// sequence and the service host for events that come before or without the
// customer log.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "foundation/SFile.h"

// Constants
#define CLOG_NUMBER_OF_FILES 10
#define CLOG_FILE_BASE "clog"
#define CLOG_LINE_SIZE 2048
#define CLOG_MESSAGE_ID_SIZE 50
#define CLOG_EVENT_TEXT_SIZE 500
// Severities.
#define CLOG_SEVERITY_INFORMATION 1
#define CLOG_SEVERITY_WARNING 2
#define CLOG_SEVERITY_ERROR 3
// Highest numbers of the information and warning ranges.
#define CLOG_LAST_INFORMATION 5000
#define CLOG_LAST_WARNING 7000
// The server's event source and where its registration is kept.
#define OS_STD_EVENT_LOG_SOURCE_NAME "Quorvane Server"
#define OS_STD_EVENT_LOG_REGISTRY_KEY "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\"
#define OS_STD_EVENT_LOG_TYPES_SUPPORTED 7

// Records
// The external notification of an entry: (kind 1 customer log, line, message
// identifier, job or null, severity); non-zero when posted.
typedef int (*CLOG_EXTERNAL_NOTIFICATION_def)(int iKind, const char* pszLine, const char* pszMessageId, void* pJob,
                                              int iSeverity);

// Globals
extern SFILE_def CLOG_sSFILE;
extern char szClog[SFILE_NAME_SIZE];
extern Published<DWORD> CLOG_flCustomerLogInitialized;
// 1 (set at initialisation): every entry also goes to the system event log.
extern Relaxed<DWORD> CLOG_flAddToWindowsEventLog;
// "Customer Log Enable" (default 1), set by the general configuration: with 0
// no entry is written anywhere.
extern Relaxed<DWORD> CLOG_flEnabled;
// Set by the external notification when it starts; null: entries are not
// handed on.
extern Relaxed<CLOG_EXTERNAL_NOTIFICATION_def> CLOG_pfnExternalNotification;
// The registered event source.
extern Relaxed<HANDLE> OS_STD_EVENT_LOG_hEventLog;

// Operations
// Opens the customer log; 1, or 0 when its file set cannot be made.
int CLOG_S_Init(void);
// Adds one entry; the arguments fill the message's placeholders. The
// calling thread's last error is the same afterwards. Returns 1.
int CLOG_Add(INT iMessageNumber, ...);
// The writer behind CLOG_Add: file line, notification, event. Returns 1.
int CLOG_Execute(int iSeverity, const char* pszLine, const char* pszMessageId, INT iMessageNumber);
// Severity of a message number (1, 2 or 3).
int CLOG_S_Severity(INT iMessageNumber);
// Erases the customer log; 1.
int CLOG_S_Clean(void);
// Nothing to flush: 1.
int CLOG_Flush(void);

// Registers the event source (and its registry entry); its handle, or null.
HANDLE OS_STD_EVENT_LOG_S_Init(const char* pszSourceName);
// Reports one event whose single text is the formatted text (at most 499
// characters); 1 reported, 0 failed (traced).
int OS_STD_EVENT_LOG_I_Report(WORD wEventType, DWORD dwEventId, const char* pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
// The same with a block of binary event data.
int OS_STD_EVENT_LOG_I_Buff_Report(WORD wEventType, DWORD dwEventId, void* pData, DWORD dwDataLength,
                                   const char* pszFormat, ...) __attribute__((format(printf, 5, 6)));
// Reports a last event and deregisters the source; 1, or 0.
int OS_STD_EVENT_LOG_End(WORD wEventType, DWORD dwEventId, const char* pszText);
