/*
 * Writes the customer log: a numbered catalogue message becomes one time-stamped line that goes to
 * a set of files, to an optional callback and to the system event log. CLOG_Add builds the line
 * and hands it to CLOG_Execute, which does the three deliveries in turn under the dump semaphore
 * when that exists. CLOG_S_Init has to run first; until then both return 1 and write nothing. The
 * event source has its own life, opened by OS_STD_EVENT_LOG_S_Init and closed by
 * OS_STD_EVENT_LOG_End, and without it a report fails while the file still gets its line.
 */
#include "service/CLog.h"

#include "foundation/Date.h"
#include "foundation/FileWrappers.h"
#include "foundation/mlCat.h"
#include "platform/LastError.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

SFILE_def CLOG_sSFILE;
char szClog[SFILE_NAME_SIZE];
Published<DWORD> CLOG_flCustomerLogInitialized = 0;
Relaxed<DWORD> CLOG_flAddToWindowsEventLog = 0;
Relaxed<DWORD> CLOG_flEnabled = 1;
Relaxed<CLOG_EXTERNAL_NOTIFICATION_def> CLOG_pfnExternalNotification = nullptr;
Relaxed<HANDLE> OS_STD_EVENT_LOG_hEventLog = nullptr;
// Reports hold it shared while they use the event source; closing the source
// takes it exclusively, so a thread still logging at the stop never reports
// through a source that was freed under it.
static std::shared_mutex OS_STD_EVENT_LOG_sLock;

int CLOG_S_Init(void) {
  char folder[SFILE_NAME_SIZE];
  // A path that doesn't fit becomes an empty name instead of a cut-off one, which could name
  // another file.
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder) ||
      snprintf(szClog, sizeof szClog, "%s/%s", folder, CLOG_FILE_BASE) >= static_cast<int>(sizeof szClog))
    szClog[0] = 0;
  CLOG_flAddToWindowsEventLog = 1;
  if (!SFILE_Initialize(&CLOG_sSFILE, szClog, CLOG_NUMBER_OF_FILES)) {
    DEBUG_STOP_EXECUTION();
    return 0;
  }
  // The zone offset is loaded before the flag is set, because CLOG_Add adds it to each time stamp.
  DATE_S_LocalTimeZoneUpdate(0);
  CLOG_flCustomerLogInitialized = 1;
  return 1;
}

// The severity follows from the number alone, so the catalogue has to keep its numbers in the
// order information, warning, error. A new message needs a number inside the range of its
// severity.
int CLOG_S_Severity(INT iMessageNumber) {
  if (iMessageNumber <= CLOG_LAST_INFORMATION) return CLOG_SEVERITY_INFORMATION;
  if (iMessageNumber <= CLOG_LAST_WARNING) return CLOG_SEVERITY_WARNING;
  return CLOG_SEVERITY_ERROR;
}

static WORD CLOG_EventType(int iSeverity) {
  return iSeverity == CLOG_SEVERITY_ERROR     ? EVENTLOG_ERROR_TYPE
         : iSeverity == CLOG_SEVERITY_WARNING ? EVENTLOG_WARNING_TYPE
                                              : EVENTLOG_INFORMATION_TYPE;
}

// Returns 1 on each path, even when a delivery fails, and restores the caller's last error, so
// logging can stand between a failed call and the reading of its error.
int CLOG_Execute(int iSeverity, const char* pszLine, const char* pszMessageId, INT iMessageNumber) {
  DWORD lastError = GetLastError();
  if (!CLOG_flCustomerLogInitialized || !CLOG_flEnabled || !pszLine) {
    SetLastError(lastError);
    return 1;
  }
  // Holding the semaphore over all three deliveries keeps the lines of several threads in the same
  // order in each. The callback runs inside it too, so a slow one delays other threads that log.
  if (EVENT_LOG_hDumpSemaphore) M_SemaphoreTake(EVENT_LOG_hDumpSemaphore);
  char eventText[CLOG_EVENT_TEXT_SIZE];
  // The event log gets a copy cut to CLOG_EVENT_TEXT_SIZE, while the file is given the full line.
  // Both pass through "%s", so a percent sign in a message isn't read as a format.
  snprintf(eventText, sizeof eventText, "%s", pszLine);
  SFILE_Printf(&CLOG_sSFILE, "%s", pszLine);
  // Read once into a local, so a change by another thread can't fall between the null test and the
  // call.
  CLOG_EXTERNAL_NOTIFICATION_def notify = CLOG_pfnExternalNotification;
  if (notify && !notify(1, pszLine, pszMessageId ? pszMessageId : "", nullptr, iSeverity))
    EVENT_LOG_TRACE(12, GENERAL, "failed to send external notification");
  if (CLOG_flAddToWindowsEventLog)
    OS_STD_EVENT_LOG_I_Report(CLOG_EventType(iSeverity), static_cast<DWORD>(iMessageNumber), "%s", eventText);
  if (EVENT_LOG_hDumpSemaphore) M_SemaphoreGive(EVENT_LOG_hDumpSemaphore);
  SetLastError(lastError);
  return 1;
}

int CLOG_Add(INT iMessageNumber, ...) {
  DWORD lastError = GetLastError();
  if (!CLOG_flCustomerLogInitialized || !CLOG_flEnabled) {
    SetLastError(lastError);
    return 1;
  }
  int severity = CLOG_S_Severity(iMessageNumber);
  char* local = nullptr;
  char* english = nullptr;
  va_list args;
  va_start(args, iMessageNumber);
  // The first formatting uses up args, so the English text needs its own copy. The local text goes
  // to the log, the English one to the trace.
  va_list copy;
  va_copy(copy, args);
  ml_catVsprintf(&local, iMessageNumber, args);
  ml_catEngVsprintf(&english, iMessageNumber, copy);
  va_end(copy);
  va_end(args);

  DWORD now = static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000);
  char date[ML_CAT_DATE_SIZE];
  ml_catDateFormatToString(&now, date);
  const char* text = local ? local : "";
  char line[CLOG_LINE_SIZE];
  // The leading number is local time in seconds: with now 1000 and an offset of 7200 the line
  // starts "8200,[". A longer line is cut at CLOG_LINE_SIZE.
  snprintf(line, sizeof line, "%u,[%s]-> %s", static_cast<unsigned>(now + DATE_ulLocalTimeZoneInSec), date, text);
  // The identifier is the text's first word.
  char id[CLOG_MESSAGE_ID_SIZE];
  // For "ABC12 Started" n is 5 and the identifier "ABC12". A text without a space is taken whole,
  // cut to the buffer, and an empty text gives an empty identifier.
  size_t n = strcspn(text, " ");
  if (n >= sizeof id) n = sizeof id - 1;
  memcpy(id, text, n);
  id[n] = 0;

  CLOG_Execute(severity, line, id, iMessageNumber);
  PrintToTrace("CLOG: %s", english ? english : "");
  ml_catFreeNotNull(local);
  ml_catFreeNotNull(english);
  SetLastError(lastError);
  return 1;
}

int CLOG_S_Clean(void) { return SFILE_Clean(&CLOG_sSFILE); }

int CLOG_Flush(void) { return 1; }

// ---------------------------------------------------------------------------
// The system event log

HANDLE OS_STD_EVENT_LOG_S_Init(const char* pszSourceName) {
  if (!pszSourceName) return nullptr;
  std::string key = std::string(OS_STD_EVENT_LOG_REGISTRY_KEY) + pszSourceName;
  HKEY hKey = nullptr;
  DWORD disposition = 0;
  LONG rc = ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                              &hKey, &disposition);
  // A registry failure is only traced; the source is registered below all the same.
  if (rc != ERROR_SUCCESS) {
    EVENT_LOG_TRACE(18, LIB, "Can't Open Registry, error: %d", (int)GetLastError());
  } else {
    char path[1040] = "";
    ml_GetModuleFileName(nullptr, path, sizeof path);
    DWORD types = OS_STD_EVENT_LOG_TYPES_SUPPORTED;
    // The length of a registry string includes its closing zero, hence the + 1.
    LONG r1 = ml_RegSetValueEx(hKey, "EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path),
                               static_cast<DWORD>(strlen(path) + 1));
    LONG r2 = ml_RegSetValueEx(hKey, "TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                               sizeof types);
    if (r1 != ERROR_SUCCESS || r2 != ERROR_SUCCESS)
      EVENT_LOG_TRACE(18, LIB, "Can't Set values in Registry, error: %d", (int)GetLastError());
    else
      EVENT_LOG_TRACE(4, LIB, "Agent message file path was created in Registry.\n");
    ml_RegCloseKey(hKey);
  }
  HANDLE h = ml_RegisterEventSource(nullptr, pszSourceName);
  if (!h) {
    EVENT_LOG_TRACE(18, LIB, "Can't register for logging to Event Viewer, no [%d]", (int)GetLastError());
    return nullptr;
  }
  // Registration is done before the lock is taken, so reports wait only for the swap. On a
  // repeated call the old source is freed once no report can still be using it. The returned
  // handle stays in the global and is closed from there, not by the caller.
  std::lock_guard<std::shared_mutex> g(OS_STD_EVENT_LOG_sLock);
  HANDLE old = OS_STD_EVENT_LOG_hEventLog.exchange(h);
  if (old) DeregisterEventSource(old);
  return h;
}

static int OS_STD_EVENT_LOG_Report(WORD wEventType, DWORD dwEventId, void* pData, DWORD dwDataLength,
                                   const char* pszFormat, va_list args) {
  char text[CLOG_EVENT_TEXT_SIZE];
  if (vsnprintf(text, sizeof text, pszFormat, args) < 0) text[0] = 0;
  const char* strings[1] = {text};
  std::shared_lock<std::shared_mutex> g(OS_STD_EVENT_LOG_sLock);
  HANDLE h = OS_STD_EVENT_LOG_hEventLog;
  if (!h || !ml_ReportEvent(h, wEventType, 0, dwEventId, nullptr, 1, pData ? dwDataLength : 0, strings, pData)) {
    // The error is saved before the unlock and the trace, which could change it. Without a source
    // no call was made that set one, so ERROR_INVALID_HANDLE stands in.
    DWORD e = h ? GetLastError() : ERROR_INVALID_HANDLE;
    g.unlock();
    EVENT_LOG_TRACE(14, LIB, "Error in report event [%d] to Event Viewer. Error no: [%d]", (int)dwEventId, (int)e);
    return 0;
  }
  return 1;
}

int OS_STD_EVENT_LOG_I_Report(WORD wEventType, DWORD dwEventId, const char* pszFormat, ...) {
  if (!pszFormat) return 0;
  va_list args;
  va_start(args, pszFormat);
  int r = OS_STD_EVENT_LOG_Report(wEventType, dwEventId, nullptr, 0, pszFormat, args);
  va_end(args);
  return r;
}

int OS_STD_EVENT_LOG_I_Buff_Report(WORD wEventType, DWORD dwEventId, void* pData, DWORD dwDataLength,
                                   const char* pszFormat, ...) {
  if (!pszFormat) return 0;
  va_list args;
  va_start(args, pszFormat);
  int r = OS_STD_EVENT_LOG_Report(wEventType, dwEventId, pData, dwDataLength, pszFormat, args);
  va_end(args);
  return r;
}

int OS_STD_EVENT_LOG_End(WORD wEventType, DWORD dwEventId, const char* pszText) {
  // The last text goes out before the exclusive lock is taken: the report takes the same mutex
  // shared, and a thread that already held it would deadlock.
  OS_STD_EVENT_LOG_I_Report(wEventType, dwEventId, "%s", pszText ? pszText : "");
  std::unique_lock<std::shared_mutex> g(OS_STD_EVENT_LOG_sLock);
  // Later reports find null and return 0, and a second call of this function closes nothing and
  // also returns 0.
  HANDLE h = OS_STD_EVENT_LOG_hEventLog.exchange(nullptr);
  const BOOL closed = h && DeregisterEventSource(h);
  g.unlock();
  if (!closed) {
    EVENT_LOG_TRACE(14, LIB, "Error in disconnecting from Event Viewer. no: [%d]", (int)GetLastError());
    return 0;
  }
  return 1;
}
