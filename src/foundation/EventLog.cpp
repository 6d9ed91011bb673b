/*
 * Turns formatted messages into stamped lines and passes them to the cyclic file set
 * EventLOG_sSFILE. EventLog formats a message and cuts it into pieces; EventLog_wrapted puts the
 * time, thread, level and module name before each piece. While EVENT_LOG_flIsInitialized is 0,
 * both put their text into a list in memory guarded by g_earlyLock instead. The start-up therefore
 * has to run EVENT_LOG_S_Init, set the flag, and only then call EVENT_LOG_S_FlushEarlyLines: lines
 * flushed before the flag is set would go straight back into the list.
 */
#include "foundation/EventLog.h"

#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "platform/KernelObjects.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "foundation/DebugPrint.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Indexed by module number, so the order must follow EVENT_LOG_MODULE_def. Every name but the
// empty first one is padded to nine characters, which keeps the text after it aligned.
const char EVENT_LOG_szModuleNames[EVENT_LOG_MODULES_COUNT][32] = {
    "",          "Internal ", "INI      ", "VOK_Agent", "MSG-Q    ", "VAB/VAC  ", "LIB      ", "KZ_CLI   ",
    "KZ_AGENT ", "BITMAP   ", "CONF     ", "VER      ", "GENERAL  ", "SECURITY ", "CDP      ", "BRK MOUNT",
    "VXFS     ", "FSI      ", "DM       ", "MGR      ", "JOB      ", "FC       ", "CATALOG  ", "COW_SYNC ",
    "VM_IF    ", "AGI      ", "DISK_C   ", "REP      ", "DAS      ", "USER     ", "CIFS     ", "FS       ",
    "NTFS     ", "EXT2     ", "UFS      ", "MIGRATE  ", "DR       ", "DDLM     ", "SEARCH   ", "ADV_SRCH ",
    "HEARTBEAT", "ISCSILIB ", "REISER_FS"};

Published<DWORD> EVENT_LOG_flIsInitialized = 0;
Relaxed<DWORD> EVENT_LOG_dwModuleMasking = 0;
Relaxed<DWORD> EVENT_LOG_flEnabled = 1;
Relaxed<int> EVENT_LOG_iTraceLevel = 1;
SFILE_def EventLOG_sSFILE;
char szEventLogFileName[SFILE_NAME_SIZE];
char EVENT_LOG_szFileName[SFILE_NAME_SIZE];
M_SEMAPHORE_HANDLE_def* EVENT_LOG_hDumpSemaphore = nullptr;
Relaxed<LONG> EventLog_ulLocalTimeZoneInSec = 0;
Relaxed<DWORD> EVENT_LOG_sLastUpdateTimeZoneTime = 0;
Relaxed<DWORD> sStartTimeInSecs = 0;
Relaxed<LONGLONG> sStartingClockTick = 0;

// Modules from 32 up share a bit with a lower one: REISER_FS, 42, uses bit 10 together with CONF.
// The cast to unsigned keeps the shift between 0 and 31 even for a negative module number.
static bool EVENT_LOG_IsOn(int iModule) {
  return EVENT_LOG_flIsInitialized && EVENT_LOG_flEnabled &&
         (EVENT_LOG_dwModuleMasking & (1u << (static_cast<unsigned>(iModule) % 32)));
}

// ------------------------------------------------------------ lines before the trace opens

namespace {
// The text is already formatted; level and module are kept apart so that the trace level can be
// applied at the flush. No time or thread is kept, so a flushed line carries those of the flush.
struct EarlyLine {
  int iLevel;
  int iModule;
  std::string sText;
};
// Never destroyed: a thread may still trace while the process exits.
std::mutex& g_earlyLock = *new std::mutex;
std::vector<EarlyLine>& g_earlyLines = *new std::vector<EarlyLine>;
size_t g_earlyDropped = 0;
int g_earlyEcho = 0;

void EchoEarlyLine(const EarlyLine& l) {
  const char* name = (l.iModule >= 0 && l.iModule < EVENT_LOG_MODULES_COUNT) ? EVENT_LOG_szModuleNames[l.iModule] : "";
  const char* end = !l.sText.empty() && l.sText.back() == '\n' ? "" : "\n";
  printf("%s %s%s", name, l.sText.c_str(), end);
}
}  // namespace

void EVENT_LOG_S_KeepEarlyLine(int iLevel, int iModule, const char* pszText) {
  if (!pszText) return;
  std::lock_guard<std::mutex> g(g_earlyLock);
  if (g_earlyLines.size() >= EVENT_LOG_EARLY_LINES_MAX) {
    ++g_earlyDropped;
    return;
  }
  g_earlyLines.push_back(EarlyLine{iLevel, iModule, pszText});
  // The test for 0 is needed because, with the echo off, every level from 0 up would pass the
  // comparison.
  if (g_earlyEcho && iLevel >= g_earlyEcho) {
    EchoEarlyLine(g_earlyLines.back());
    fflush(stdout);
  }
}

void EVENT_LOG_S_EchoEarlyLines(int iMinLevel) {
  std::lock_guard<std::mutex> g(g_earlyLock);
  g_earlyEcho = iMinLevel > 0 ? iMinLevel : 0;
  if (!g_earlyEcho) return;
  for (const EarlyLine& l : g_earlyLines)
    if (l.iLevel >= g_earlyEcho) EchoEarlyLine(l);
  fflush(stdout);
}

void EVENT_LOG_S_FlushEarlyLines(void) {
  std::vector<EarlyLine> lines;
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(g_earlyLock);
    // The list is taken out under the lock but written after its release: EventLog can lead back
    // to EVENT_LOG_S_KeepEarlyLine, which takes the same non-recursive lock.
    lines.swap(g_earlyLines);
    dropped = g_earlyDropped;
    g_earlyDropped = 0;
    g_earlyEcho = 0;
  }
  // The "%s" keeps a percent sign in the kept text from being read as a format.
  for (const EarlyLine& l : lines) EVENT_LOG_TRACE(l.iLevel, l.iModule, "%s", l.sText.c_str());
  if (dropped)
    EVENT_LOG_TRACE(12, GENERAL, "EventLog: %u more lines before the trace opened were not kept\n",
                    static_cast<unsigned>(dropped));
}

static DWORD EVENT_LOG_NowInSecs(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

void EVENT_LOG_SetTimeZoneParameters(void) {
  tzset();
  DWORD now = EVENT_LOG_NowInSecs();
  // Zero marks the start values as not yet taken; later refreshes leave them alone.
  if (sStartTimeInSecs == 0) {
    sStartTimeInSecs = now;
    sStartingClockTick = static_cast<LONGLONG>(clock());
  }
  EVENT_LOG_sLastUpdateTimeZoneTime = now;
  // The offset in force now, daylight saving included.
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  // tm_gmtoff counts seconds east of UTC, so UTC+2 gives 7200; a failed conversion falls back to
  // UTC.
  EventLog_ulLocalTimeZoneInSec = localtime_r(&t, &tm) ? static_cast<LONG>(tm.tm_gmtoff) : 0;
  DATE_S_LocalTimeZoneUpdate(0);
}

void GetLocalDateTimeStamp(char* pszBuffer) { DATE_CreateShortLocalTimeWinAPI(pszBuffer); }

// "Jun 2 10:05:03:127": month and day of the local date, local time of day.
static void EVENT_LOG_TimeStamp(DWORD dwNow, char* pszOut, size_t dwSize) {
  // The offset is added first and gmtime_r then splits the sum as if it were UTC, which yields the
  // local date: 23:30 UTC on Jun 1 with an offset of 7200 becomes Jun 2.
  time_t local = static_cast<time_t>(dwNow) + EventLog_ulLocalTimeZoneInSec;
  struct tm tm;
  static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char timeOfDay[EVENT_LOG_TIME_STAMP_SIZE];
  GetLocalDateTimeStamp(timeOfDay);
  if (!gmtime_r(&local, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) {
    snprintf(pszOut, dwSize, "%s", timeOfDay);
    return;
  }
  snprintf(pszOut, dwSize, "%s %d %s", months[tm.tm_mon], tm.tm_mday, timeOfDay);
}

int EventLog_wrapted(int iLevel, int iModule, const char* pszText) {
  if (!EVENT_LOG_flIsInitialized && pszText) {
    EVENT_LOG_S_KeepEarlyLine(iLevel, iModule, pszText);
    return 0;
  }
  if (!EVENT_LOG_IsOn(iModule) || !pszText) return 0;
  DWORD now = EVENT_LOG_NowInSecs();
  DWORD last = EVENT_LOG_sLastUpdateTimeZoneTime;
  // Refreshing once the offset is more than 60 seconds old lets a running process follow a
  // daylight-saving change; a clock set back also triggers it.
  if (now < last || now - last > EVENT_LOG_TIME_ZONE_REFRESH_SECS) EVENT_LOG_SetTimeZoneParameters();
  char stamp[64];
  EVENT_LOG_TimeStamp(now, stamp, sizeof stamp);
  const char* name = (iModule >= 0 && iModule < EVENT_LOG_MODULES_COUNT) ? EVENT_LOG_szModuleNames[iModule] : "";
  unsigned tid = GetCurrentThreadId();
  char line[EVENT_LOG_MAX_LINE + 1];
  int n;
  // Level 50 is tested first because the last branch would otherwise show it as an error. The next
  // range has no lower bound, so 0 and negative levels show as I.
  if (iLevel == EVENT_LOG_LEVEL_ALWAYS)
    n = snprintf(line, sizeof line, "[%s](%4x)->Always.%s:\t", stamp, tid, name);
  else if (iLevel <= 6)
    n = snprintf(line, sizeof line, "[%s](%4x)->I%d.%s\t:\t", stamp, tid, iLevel, name);
  else if (iLevel <= 12)
    n = snprintf(line, sizeof line, "[%s](%4x)-->W%d.%s\t:\t", stamp, tid, iLevel, name);
  else  // 13 to 20, and any other level, show as errors with their number
    n = snprintf(line, sizeof line, "[%s](%4x)--->E%d.%s\t:\t", stamp, tid, iLevel, name);
  if (n < 0) return 0;
  // n is the length the prefix needed, which may exceed the buffer, so the text is appended only
  // when n lies inside it. The text is cut where the whole line reaches 499 characters.
  if (n < EVENT_LOG_MAX_LINE) snprintf(line + n, sizeof line - static_cast<size_t>(n), "%s", pszText);
  return SFILE_Printf(&EventLOG_sSFILE, "%s", line);
}

// Cuts the formatted message at 1023 characters and writes it whole when it has at most 196. Of
// 500 characters, the loop writes 196 followed by "..", then 196 between two "..", and the last
// 108 follow the loop behind a "..".
int EventLog(int iLevel, int iModule, const char* pszFormat, ...) {
  const bool early = !EVENT_LOG_flIsInitialized;
  // Early lines must bypass the mask, which is 0 until EVENT_LOG_S_Init1 sets it.
  if ((!early && !EVENT_LOG_IsOn(iModule)) || !pszFormat) return 0;
  char text[EVENT_LOG_FORMAT_SIZE];
  va_list args;
  va_start(args, pszFormat);
  int n = vsnprintf(text, sizeof text, pszFormat, args);
  va_end(args);
  if (n < 0) return 0;
  if (early) {
    EVENT_LOG_S_KeepEarlyLine(iLevel, iModule, text);
    return 0;
  }
  size_t left = strlen(text);
  const char* p = text;
  if (left <= EVENT_LOG_PIECE_SIZE) return EventLog_wrapted(iLevel, iModule, text);
  // Pieces of 196 characters: every piece but the first begins with "..",
  // every piece but the last ends with "..".
  char piece[2 + EVENT_LOG_PIECE_SIZE + 2 + 1];
  bool first = true;
  int result = 0;
  // The strict comparison leaves 1 to 196 characters for the last piece, so 392 characters make
  // two pieces and not a third, empty one.
  while (left > EVENT_LOG_PIECE_SIZE) {
    size_t o = 0;
    if (!first) {
      memcpy(piece, "..", 2);
      o = 2;
    }
    memcpy(piece + o, p, EVENT_LOG_PIECE_SIZE);
    o += EVENT_LOG_PIECE_SIZE;
    // Three bytes, to take the terminating zero along with the dots.
    memcpy(piece + o, "..", 3);
    result = EventLog_wrapted(iLevel, iModule, piece);
    p += EVENT_LOG_PIECE_SIZE;
    left -= EVENT_LOG_PIECE_SIZE;
    first = false;
  }
  snprintf(piece, sizeof piece, "..%s", p);
  result = EventLog_wrapted(iLevel, iModule, piece);
  return result;
}

// Creates a folder and its parents (Linux path).
static void EVENT_LOG_MakeFolders(const std::string& path) {
  // Starting at 1 keeps a leading slash from giving an empty path: "/a/b" makes "/a", then "/a/b".
  // The result of ml_mkdir is not looked at, so a parent that already exists does not stop the
  // walk.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ml_mkdir(path.substr(0, i).c_str());
  }
}

int EVENT_LOG_S_GetFilesPath(char* pszOut, DWORD dwSize) {
  if (!pszOut || dwSize == 0) return 0;
  // The start-up sequence sets the data folder; until it has, the data folder
  // under the platform's common application-data folder.
  std::string folder = szFilesPath[0] ? std::string(szFilesPath)
                                      : std::string(PLAT_S_GetCommonAppDataFolder()) + "/" + EVENT_LOG_DATA_FOLDER;
  struct stat st;
  if (ml_stat(folder.c_str(), &st) != 0) EVENT_LOG_MakeFolders(folder);
  if (folder.size() + 1 > dwSize) {
    pszOut[0] = 0;
    return 0;
  }
  memcpy(pszOut, folder.c_str(), folder.size() + 1);
  return 1;
}

int EVENT_LOG_S_Init1(void) {
  EVENT_LOG_dwModuleMasking = 0xFFFFFFFFu;
  if (!EVENT_LOG_hDumpSemaphore) EVENT_LOG_hDumpSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!EVENT_LOG_hDumpSemaphore) {
    printf("Error creating log EVENT_LOG_hDumpSemaphore semaphore !\n");
    return 0;
  }
  // The semaphore is made before this test because the customer log needs it even when the trace
  // is disabled.
  if (!EVENT_LOG_flEnabled) return 1;
  memcpy(EVENT_LOG_szFileName, szEventLogFileName, sizeof EVENT_LOG_szFileName);
  // Failing to set up the files does not fail the start-up: the trace is switched off and the
  // result stays 1, so 1 does not promise that lines will be written.
  if (!SFILE_Initialize(&EventLOG_sSFILE, EVENT_LOG_szFileName, EVENT_LOG_NUMBER_OF_FILES)) {
    PrintToTrace("Event log is disabled \n");
    EVENT_LOG_flEnabled = 0;
    return 1;
  }
  EVENT_LOG_SetTimeZoneParameters();
  return 1;
}

int EVENT_LOG_S_Init(void) {
  char folder[SFILE_NAME_SIZE];
  // A folder or name that does not fit leaves the base name empty, so a shortened path is not
  // used.
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder) ||
      snprintf(szEventLogFileName, sizeof szEventLogFileName, "%s/%s", folder, EVENT_LOG_FILE_BASE) >=
          static_cast<int>(sizeof szEventLogFileName))
    szEventLogFileName[0] = 0;
  const int result = EVENT_LOG_S_Init1();
  // The debug-print writer traces through the trace file: it starts once the
  // file set and its lock exist.
  EVENT_LOG_DebugPrint_S_Init();
  return result;
}

// Clears the two switches that EVENT_LOG_IsOn tests. EVENT_LOG_flIsInitialized is left as it is,
// since clearing it would send later lines into the early list.
int EVENT_LOG_S_Terminate(void) {
  if (EVENT_LOG_dwModuleMasking == 0 && EVENT_LOG_flEnabled == 0) return 0;
  EVENT_LOG_dwModuleMasking = 0;
  EVENT_LOG_flEnabled = 0;
  return 1;
}
