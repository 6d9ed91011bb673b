// Event sink: syslog and ROOT/eventlog.txt.
#include "platform/EventSink.h"

#include "platform/LastError.h"
#include "platform/Root.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

// Keeps the threads of this process from appending at the same time.
std::mutex g_sinkLock;

const char* TypeName(WORD t) {
  switch (t) {
    case EVENTLOG_SUCCESS: return "SUCCESS";
    case EVENTLOG_ERROR_TYPE: return "ERROR";
    case EVENTLOG_WARNING_TYPE: return "WARNING";
    case EVENTLOG_INFORMATION_TYPE: return "INFORMATION";
    case EVENTLOG_AUDIT_SUCCESS: return "AUDIT_SUCCESS";
    case EVENTLOG_AUDIT_FAILURE: return "AUDIT_FAILURE";
    default: return "UNKNOWN";
  }
}

// Gives a syslog severity to be OR-ed with the facility; types not listed count as information.
int Priority(WORD t) {
  switch (t) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

// Keeps an event on one line with its columns intact. The backslash is escaped too, so that a real
// tab stays distinct from a typed backslash followed by the letter t.
std::string Escape(const char* s) {
  std::string r;
  for (; *s; ++s) {
    switch (*s) {
      case '\\': r += "\\\\"; break;
      case '\t': r += "\\t"; break;
      case '\r': r += "\\r"; break;
      case '\n': r += "\\n"; break;
      default: r += *s;
    }
  }
  return r;
}

}  // namespace

// A null source becomes an empty name. The handle is a heap object that DeregisterEventSource
// releases.
HANDLE EVSINK_S_Open(const char* pszSource) {
  auto* s = new EVENT_SOURCE_def();
  s->sSource = pszSource ? pszSource : "";
  return s;
}

// Sends the event to syslog before touching the file, so a file that cannot be opened or written
// does not hold it back; the result tells only about the file.
BOOL EVSINK_S_Report(HANDLE hSource, WORD wType, WORD, DWORD dwEventId, WORD wNumStrings,
                     const char* const* ppszStrings) {
  auto* s = dynamic_cast<EVENT_SOURCE_def*>(PLAT_ObjectFromHandle(hSource));
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  time_t now = time(nullptr);
  struct tm tmLocal;
  localtime_r(&now, &tmLocal);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmLocal);
  // Keeps the low 16 bits: 0xC0000007 is logged as 7.
  DWORD id = dwEventId & 0xFFFFu;
  std::string strings;
  for (WORD i = 0; ppszStrings && i < wNumStrings; ++i) {
    strings += '\t';
    // A null string still gets its tab, so later strings keep their column.
    if (ppszStrings[i]) strings += Escape(ppszStrings[i]);
  }
  std::string line = std::string(stamp) + "\t" + Escape(s->sSource.c_str()) + "\t" + TypeName(wType) + "\t" +
                     std::to_string(id) + strings + "\n";
  syslog(LOG_DAEMON | Priority(wType), "%s[%u]:%s", s->sSource.c_str(), static_cast<unsigned>(id), strings.c_str());
  std::string path = std::string(PLAT_S_GetRoot()) + "/" + EVSINK_FILE_NAME;
  std::lock_guard<std::mutex> g(g_sinkLock);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  // One write per line, so lines of other processes never interleave.
  ssize_t w = write(fd, line.data(), line.size());
  // Saved at once because close may change errno.
  int e = errno;
  close(fd);
  if (w != static_cast<ssize_t>(line.size())) {
    SetLastError(w < 0 ? PLAT_ErrorFromErrno(e) : ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

// Accepts only event source handles; the cast turns another kind of object into null.
BOOL DeregisterEventSource(HANDLE hEventLog) {
  auto* s = dynamic_cast<EVENT_SOURCE_def*>(PLAT_ObjectFromHandle(hEventLog));
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return PLAT_Release(s);
}

BOOL CloseEventLog(HANDLE hEventLog) { return DeregisterEventSource(hEventLog); }
