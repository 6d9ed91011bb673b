// The continuous time-line of a snapshot's chain for the graphical client:
// one line per continuous job with its usable stretch, its labels and the
// protected machine's application events in it, then the server's time.
#include "cow/ContJob.h"
#include "cow/CowStandIns.h"

#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "foundation/ScriptLauncher.h"
#include "jobs/JOB.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrPaths.h"
#include "platform/mlFileFunctions.h"
#include "platform/EventSink.h"
#include "platform/mlWin.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace {
// Writing the exchange file, running the filter and reading the file back
// are one step: two callers would otherwise receive each other's text.
std::mutex& g_filterLock = *new std::mutex;

// Caps in bytes: one formatted entry, and all the events attached to one job's line. Because a
// byte is kept for the terminator, seven entries of 512 fit in 4096, while an eighth would reach
// 4096 exactly and is refused.
constexpr DWORD kEntryMax = 512, kEventsMax = 4096;
// Sequential plus backwards: the newest records are read first, so entries within a line run from
// latest to earliest.
constexpr DWORD kSequentialBackwards = 0x0001 | 0x0008;

// An event record as the log reads it back: the fixed part, then the source
// name (NUL-terminated) and the insertion strings at StringOffset.
using EVENT_RECORD_def = EVENTLOGRECORD;

// Returns a copy in which characters that structure the time-line can't occur as data: blanks and
// "|" become "_", and with brackets set, "disk[0] full" becomes "disk(0)_full". Null gives an
// empty string; &out[0] then points at its terminator, which ends the replacement at once.
std::string Clean(const char* s, bool brackets) {
  std::string out = s ? s : "";
  if (brackets) {
    CONT_JOB_ReplaceChar(&out[0], "[", '(');
    CONT_JOB_ReplaceChar(&out[0], "]", ')');
  }
  CONT_JOB_ReplaceChar(&out[0], " \t\n|", '_');
  return out;
}
}  // namespace

// Replaces in place, one character for one, so the length never changes. The result is 0 only for
// a null argument; a text without matches still gives 1.
int CONT_JOB_ReplaceChar(char* pszText, const char* pszSet, char cReplacement) {
  if (!pszText || !pszSet) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_ReplaceChar: null text or set\n");
    return 0;
  }
  for (char* p = pszText; *p; ++p)
    if (strchr(pszSet, *p)) *p = cReplacement;
  return 1;
}

// The leading blank is the only one in an entry, since Clean removes those in the values. Entries
// can therefore be appended to each other, or to a job's line, without a separator.
std::string CONT_JOB_FormatEventEntry(WORD wType, DWORD dwLocalTime, const char* pszSource, const char* pszFirst) {
  // The type is compared as a whole value, not as bits; anything else, 0 included, is "Unknown".
  const char* kind = wType == 1    ? "Error"
                     : wType == 2  ? "Warning"
                     : wType == 4  ? "Info"
                     : wType == 8  ? "Audit"
                     : wType == 16 ? "AuditFailure"
                                   : "Unknown";
  const std::string S = Clean(pszSource, true), M = Clean(pszFirst, true);
  const time_t t = static_cast<time_t>(dwLocalTime);
  struct tm tmv {};
  char when[64] = "";
  // The seconds are already local, so the UTC conversion is used to keep the zone from being
  // applied twice. The newline that asctime_r adds is cut before Clean, which would turn it into a
  // trailing "_".
  if (gmtime_r(&t, &tmv)) {
    asctime_r(&tmv, when);
    when[strcspn(when, "\n")] = 0;
  }
  const std::string D = Clean(when, true);
  char out[kEntryMax * 4];
  snprintf(out, sizeof out, " [%u|Event:%s:From(%s)%s|(%s)From(%s)%s]", dwLocalTime, kind, S.c_str(), M.c_str(),
           D.c_str(), S.c_str(), M.c_str());
  std::string r = out;
  if (r.size() > kEntryMax) r.resize(kEntryMax);
  return r;
}

// pdwUsed goes both ways: writing starts at the offset it holds and it returns the new end; null
// means start at 0. If the log can't be opened it stays unchanged.
int CONT_JOB_ReadEventLogEntries(const char* pszHost, DWORD dwFrom, DWORD dwTo, char* pszOut, DWORD dwCapacity,
                                 DWORD* pdwUsed, LONG lBias) {
  // Other hosts' logs are kept as "eventlogs/<host>.tsv" in the data folder.
  ml_SetEventLogFolder((std::string(szFilesPath) + "/eventlogs").c_str());
  HANDLE log = ml_OpenEventLog(pszHost, "Application");
  if (!log) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_ReadEventLogEntries: Could not open the Application event log.");
    return 0;
  }
  std::vector<BYTE> buffer(65536);
  DWORD used = pdwUsed ? *pdwUsed : 0;
  for (;;) {
    DWORD read = 0, needed = 0;
    // The end of the log arrives as a failed read too, so either way the loop ends and what was
    // collected is returned with 1.
    if (!ml_ReadEventLog(log, kSequentialBackwards, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &read, &needed) ||
        read == 0)
      break;
    // One read delivers several records of varying size; the offset advances by each record's own
    // Length.
    for (DWORD at = 0; at + sizeof(EVENT_RECORD_def) <= read;) {
      const auto* r = reinterpret_cast<const EVENT_RECORD_def*>(buffer.data() + at);
      // A Length of 0 would keep the loop on the same record forever, and one reaching past the
      // bytes read would expose leftovers from an earlier read.
      if (r->Length < sizeof(EVENT_RECORD_def) || at + r->Length > read) break;
      const char* source = reinterpret_cast<const char*>(r + 1);
      const size_t sourceMax = r->Length - sizeof(EVENT_RECORD_def);
      const std::string S(source, strnlen(source, sourceMax));
      std::string M;
      // StringOffset counts from the start of the record. Only the first insertion string is used,
      // and strnlen keeps it inside the record even without a terminator.
      if (r->NumStrings && r->StringOffset < r->Length) {
        const char* first = reinterpret_cast<const char*>(r) + r->StringOffset;
        M.assign(first, strnlen(first, r->Length - r->StringOffset));
      }
      // The bias is signed: 100000 with -3600 gives 96400. The range test below uses this shifted
      // time, so dwFrom and dwTo must be in the same local seconds; both ends are inclusive.
      const DWORD t = static_cast<DWORD>(static_cast<LONG>(r->TimeGenerated) + lBias);
      const std::string entry = CONT_JOB_FormatEventEntry(r->EventType, t, S.c_str(), M.c_str());
      if (dwFrom <= t && t <= dwTo) {
        // Equality is refused to leave room for the terminator: with 4000 of 4096 used, 95 bytes
        // fit and 96 don't. The next entry overwrites that terminator.
        if (used + entry.size() >= dwCapacity) break;
        memcpy(pszOut + used, entry.c_str(), entry.size() + 1);
        used += static_cast<DWORD>(entry.size());
      }
      at += r->Length;
    }
  }
  CloseEventLog(log);
  if (pdwUsed) *pdwUsed = used;
  return 1;
}

// Sends the text through the exchange file and the script, then back into the same buffer. Each
// failure returns 0 before the buffer is touched, so the caller keeps its unfiltered text.
int CONT_JOB_FilterJavaInformationString(char* pszText) {
  if (!pszText) return 0;
  std::lock_guard<std::mutex> serial(g_filterLock);
  const size_t L = strlen(pszText);
  const char* file = szMGRContinuousEventsInOutFile;
  {
    // Emptied first: a shorter text must not keep the tail of a longer one.
    FILE* f = fopen(file, "wb");
    if (!f) {
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: Can't open [%s] for writing, skiping filter process \n",
                      file);
      return 0;
    }
    const bool written = fwrite(pszText, 1, L, f) == L;
    // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed
    // write.
    if (fclose(f) != 0 || !written) {
      EVENT_LOG_TRACE(14, CDP,
                      "CONT_JOB_S_BuildJavaInformation: Can't write to file [%s] for writing, skiping filter process \n",
                      file);
      return 0;
    }
  }
  char env[MGR_PATH_SIZE + 32];
  const int n = snprintf(env, sizeof env, "EventsFileName=\"%s\"", file);
  if (n < 0 || static_cast<size_t>(n) + 2 > sizeof env) return 0;
  // An environment block ends with two NULs. For n = 30 they sit at 30 and 31 and the size passed
  // is 32; the check above also rejects a truncated path.
  env[n + 1] = 0;
  DWORD key = 0;
  if (!SCRIPT_LAUNCHER_S_RunScript(szMGRFilterContinuousEventsScript, env, static_cast<DWORD>(n + 2), nullptr, 0, 10, 0,
                                   &key, "SMART_SCRIPT")) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: Can't run script [%s], skiping filter process \n",
                    szMGRFilterContinuousEventsScript);
    return 0;
  }
  // A queued run is not yet running: wait for it to start (bounded), then
  // while it runs (its own time-out ends it).
  for (int i = 0; i < 200 && !SCRIPT_LAUNCHER_S_IsScriptRunning(key); ++i) Sleep(10);
  while (SCRIPT_LAUNCHER_S_IsScriptRunning(key)) Sleep(10);
  Sleep(10);
  FILE* f = fopen(file, "rb");
  if (!f) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: Can't open [%s] for reading, skiping filter process \n",
                    file);
    return 0;
  }
  // At most the original length is read back, because the buffer's real capacity isn't known here.
  // Longer script output is cut to L.
  std::string back(L, '\0');
  const size_t got = fread(&back[0], 1, L, f);
  fclose(f);
  // An empty file after the run counts as a failure, so the original text survives.
  if (L && got == 0) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: Can't read [%s] for reading, skiping filter process \n",
                    file);
    return 0;
  }
  memcpy(pszText, back.data(), got);
  pszText[got] = 0;
  return 1;
}

// On entry pdwLength holds the capacity including the terminator; on return, the text length
// without it. Both outputs are cleared early, so later failures leave an empty string and 0.
int CONT_JOB_S_BuildJavaInformation(DWORD dwJobID, char* pszText, DWORD* pdwLength) {
  if (!pszText) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: szInformationString is NULL \n");
    return 0;
  }
  if (!pdwLength) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: pdwBufferLength is NULL \n");
    return 0;
  }
  COW_S_RecordCall("CONT_JOB_S_BuildJavaInformation", 0, dwJobID);
  const DWORD capacity = *pdwLength;
  if (capacity) pszText[0] = 0;
  *pdwLength = 0;
  if (!capacity) return 0;
  JOB_BROWSE_INFO_def info{};
  info.dwContinuousSnapshot = info.dwVolumeID = 1;  // "Type" is always read
  info.iPolicyID = 1;
  info.szClassUserFriendlyName[0] = 1;
  if (!(JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_INPROGRESS, &info, 1, 0) && info.dwType)) {
    // The first read may have altered the structure, so it is reset and the request marks are set
    // again before trying the history record.
    info = {};
    info.dwContinuousSnapshot = info.dwVolumeID = 1;  // "Type" is always read
    info.iPolicyID = 1;
    info.szClassUserFriendlyName[0] = 1;
    JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0);
  }
  if (info.dwType != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: job is not a snapshot [%d] \n", static_cast<int>(dwJobID));
    return 0;
  }
  if (!info.dwContinuousSnapshot) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: job is not continuous [%d] \n", static_cast<int>(dwJobID));
    return 0;
  }
  const char* on = strstr(info.szClassUserFriendlyName, "on ");
  if (!on) {
    EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: Failed in parsing server name from class (For events)\n");
    return 0;
  }
  // The host is the word after "on ": "Snapshot on srv1 C:" gives "srv1". Without a following
  // blank, the rest of the name is taken.
  std::string host(on + 3);
  host = host.substr(0, host.find_first_of(" \t"));
  LIST_ENTRY list;
  if (!CONT_JOB_GetListOfRelevantContJobsInformations(&list, static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, nullptr,
                                                      0))
    return 0;
  // Read once, so a running job's end and the closing Time line agree.
  const DWORD now = CONT_JOB_Now();
  const bool events = MGR_flDoNotAddEventsToJavaLayout.load(std::memory_order_relaxed) == 0;
  std::string text;
  bool full = false;
  // Keeps a byte for the terminator: with capacity 100 and 60 used, a line of 39 fits and one of
  // 40 doesn't. After the first refusal even shorter lines are dropped, so no gap appears in the
  // middle.
  auto append = [&](const std::string& line) {
    if (full) return;
    if (text.size() + line.size() + 1 > capacity) {
      full = true;
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: out of java string, wrote [%d] chars \n",
                      static_cast<int>(text.size()));
      return;
    }
    text += line;
  };
  const std::string stretch = Clean("Consistency point", false), snap = Clean("Snapshot consistency point", false),
                    aborted = Clean("Snapshot consistency point (Aborted)", false);
  INT previousState = 0;
  DWORD previousEnd = 0;
  for (LIST_ENTRY* e = list.Flink; e != &list && !full; e = e->Flink) {
    auto* b = CONTAINING_RECORD(e, CONT_BROWSING_INFO_def, sLink);
    if (b->iState < 1 || b->iState > 5) continue;
    // After a failed snapshot only a running or completed job may follow. In the order 5, 2, 4, 3
    // the middle two are skipped, since previousState changes only for accepted jobs.
    if (previousState == 5 && b->iState != 1 && b->iState != 3) continue;
    if (b->dwEndTime == 0 || b->dwEndTime < b->dwStartTime) continue;
    previousState = b->iState;
    DWORD start = b->dwStartTime;
    // Stretches must not overlap: after one ending at 1500, a job from 1400 to 1800 is shown as
    // 1500 to 1800. One from 1400 to 1450 then ends before its start and is dropped below.
    if (previousEnd && previousEnd > start) start = previousEnd;
    const DWORD end = b->flOnline && b->iState == 1 ? now : b->dwEndTime;
    if (end < start) {
      EVENT_LOG_TRACE(4, CDP,
                      "CONT_JOB_S_BuildJavaInformation: Big problem, can't add this job to list [%d] the end time [%d] "
                      "is before start time [%d] \n",
                      static_cast<int>(b->dwJobID), static_cast<int>(end), static_cast<int>(start));
      continue;
    }
    previousEnd = end;
    std::vector<char> ev(kEventsMax + 1, 0);
    DWORD used = 0;
    if (events && !CONT_JOB_ReadEventLogEntries(host.c_str(), start, end, ev.data(), kEventsMax, &used,
                                                DATE_ulLocalTimeZoneInSec.load())) {
      EVENT_LOG_TRACE(14, CDP, "CONT_JOB_S_BuildJavaInformation: can't CONT_JOB_ReadEventLogEntries\n");
      // Unreadable events don't cost the job its line; it is written without them.
      used = 0;
    }
    ev[used] = 0;
    char line[256];
    snprintf(line, sizeof line, "JOB%u Start[%u] End[%u] [%s|%s]", b->dwJobID, start, end, stretch.c_str(),
             b->iState == 5 ? aborted.c_str() : snap.c_str());
    append(std::string(line) + ev.data() + "\n");
  }
  CONT_JOB_FreeListOfJobsInformations(&list);
  append("Time[" + std::to_string(now) + "]\n");
  // Fits because append admitted each line with the terminator counted.
  memcpy(pszText, text.c_str(), text.size() + 1);
  EVENT_LOG_TRACE(4, CDP, "Information for java\n%s---\n", pszText);
  // The result is ignored because the text stays usable without the filter. The length is measured
  // afterwards, as the script may have shortened it.
  if (events) CONT_JOB_FilterJavaInformationString(pszText);
  *pdwLength = static_cast<DWORD>(strlen(pszText));
  EVENT_LOG_TRACE(4, CDP, "CONT_JOB_S_BuildJavaInformation: endded succesfuly\n");
  return 1;
}
