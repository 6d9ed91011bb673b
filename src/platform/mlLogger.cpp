// The portable-layer log "mlLog.txt": two lines per entry, the time with its
// milliseconds and then the message after a blank.
#include "platform/mlLogger.h"

#include "platform/LastError.h"
#include "platform/ml.h"
#include "platform/mlFileFunctions.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>
#include <sys/time.h>

// Appends printf-style entries to a log file in the caller's folder and keeps a bounded list of
// those written before that file is open. g_pFileLogger has three states: null, a marker while
// ml_LoggerInit works, and a real stream; ml_Logger writes to the file in the third and queues in
// the other two. ml_LoggerInit publishes the stream and empties the queue under g_csLock, which
// ml_Logger and ml_LoggerClose also take, so queued entries come before later ones.
#define ML_LOGGER_OPENING (reinterpret_cast<FILE*>(static_cast<uintptr_t>(0xFF)))

FILE* g_pFileLogger = nullptr;
static std::mutex g_csLock;
// Entries written before the log opened, written when it opens.
static std::vector<std::string> g_asEarly;
// Once 256 entries wait, further ones are announced on the console but not kept for the file.
static constexpr size_t kEarlyEntriesMax = 256;

int ml_LoggerInit(const char* pszFolder) {
  if (!pszFolder) {
    printf("ml_LoggerInit input parm is NULL\n");
    return 0;
  }
  if (g_pFileLogger) {
    printf("ml_LoggerInit already initialized,returning\n");
    return 0;
  }
  // An ml_Logger call made while the file is being opened sees the marker and queues its entry.
  // Each failure path below sets null again so that a later call can retry.
  g_pFileLogger = ML_LOGGER_OPENING;
  char path[ML_LOG_PATH_SIZE];
  int n = snprintf(path, sizeof path, "%s\\%s", pszFolder, ML_LOG_FILE_NAME);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    printf("ml_LoggerInit has failed to open %s file\n", pszFolder);
    g_pFileLogger = nullptr;
    return 0;
  }
  // Asked before the open, because "a+" creates a missing file and the byte order mark must go
  // only into a new one.
  bool isNew = ml_access(path, 6) != 0;
  FILE* f = ml_fopen(path, "a+");
  if (!f) {
    printf("ml_LoggerInit has failed to open %s file\n", pszFolder);
    g_pFileLogger = nullptr;
    return 0;
  }
  if (isNew) {
    char bom[256];
    DWORD size = sizeof bom;
    if (!ml_GetUTF8BomBytes(bom, &size)) {
      printf("ml_LoggerInit has failed ml_GetUTF8BomBytes\n");
      fclose(f);
      g_pFileLogger = nullptr;
      return 0;
    }
    fwrite(bom, 1, size, f);
    fflush(f);
  }
  {
    std::lock_guard<std::mutex> g(g_csLock);
    g_pFileLogger = f;
    for (const std::string& e : g_asEarly) fputs(e.c_str(), f);
    g_asEarly.clear();
    fflush(f);
  }
  return 1;
}

void ml_LoggerClose(void) {
  std::lock_guard<std::mutex> g(g_csLock);
  // The marker is not a stream and must never reach fclose.
  if (g_pFileLogger && g_pFileLogger != ML_LOGGER_OPENING) fclose(g_pFileLogger);
  g_pFileLogger = nullptr;
}

void ml_Logger(const char* pszFormat, ...) {
  // The time, formatting and stream calls below may change both error values, so they are put back
  // at the end.
  DWORD saved = GetLastError();
  int savedErrno = errno;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t sec = tv.tv_sec;
  struct tm tmLocal;
  localtime_r(&sec, &tmLocal);
  char timeText[64];
  asctime_r(&tmLocal, timeText);
  unsigned short ms = static_cast<unsigned short>(tv.tv_usec / 1000);

  char message[ML_LOG_MESSAGE_SIZE];
  va_list ap;
  va_start(ap, pszFormat);
  int n = vsnprintf(message, sizeof message, pszFormat, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text needs: 2047 bytes fit, 2048 or more were cut.
  if (n >= static_cast<int>(sizeof message)) {
    // Cut to the buffer without splitting a UTF-8 character.
    size_t end = sizeof message - 1;  // the terminator vsnprintf put there
    size_t lead = end - 1;
    while (lead > 0 && (static_cast<unsigned char>(message[lead]) & 0xC0) == 0x80) --lead;
    // A three-byte character starting at 2046 would end at 2049, past the end at 2047, so the text
    // is ended at 2046 instead.
    if (lead + static_cast<size_t>(ml_SizeOfCurrentChar(message + lead)) > end) message[lead] = 0;
  }
  bool early = false;
  {
    std::lock_guard<std::mutex> g(g_csLock);
    if (g_pFileLogger && g_pFileLogger != ML_LOGGER_OPENING) {
      // The first 19 characters run to the seconds; timeText + 20 is the year with asctime's own
      // newline, which ends the first line of the entry.
      fprintf(g_pFileLogger, "%.19s.%hu %s %s\n", timeText, ms, timeText + 20, message);
    } else {
      // Kept for the log: written when it opens.
      early = true;
      if (g_asEarly.size() < kEarlyEntriesMax) {
        // The 96 extra bytes take the time text and separators, so the longest message still fits.
        char entry[ML_LOG_MESSAGE_SIZE + 96];
        snprintf(entry, sizeof entry, "%.19s.%hu %s %s\n", timeText, ms, timeText + 20, message);
        g_asEarly.emplace_back(entry);
      }
    }
  }
  if (early) {
    printf("ml_Logger g_pFileLogger is NULL");
    fflush(stdout);
  }
  SetLastError(saved);
  errno = savedErrno;
}
