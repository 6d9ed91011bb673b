// The start-up sequence, the crash-loop guard, the free-space wait and the
// service clock (Init.h).
#include "service/Init.h"

#include "admin/AdvancedSearch.h"
#include "admin/BasicSearch.h"
#include "agents/DAS.h"
#include "catalog/cifs/Ccmain.h"
#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "catalog/CLCache.h"
#include "catalog/CatCache.h"
#include "catalog/Flr.h"
#include "catalog/Isorg.h"
#include "agents/Vab.h"
#include "cow/CowSync.h"
#include "cow/Scs.h"
#include "datamover/DmCleanup.h"
#include "datamover/DmSignature.h"
#include "datamover/FSI.h"
#include "foundation/Bitmap.h"
#include "foundation/DataList.h"
#include "foundation/Date.h"
#include "foundation/DirSearch.h"
#include "repository/DumpKeeping.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/KeeperThreads.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/QuelmThread.h"
#include "foundation/ScriptLauncher.h"
#include "foundation/SemPool.h"
#include "foundation/Infrastructure.h"
#include "foundation/SignatureList.h"
#include "foundation/SkipList.h"
#include "foundation/TableIndex.h"
#include "foundation/WdPool.h"
#include "service/WinUtilsCards.h"
#include "service/WinUtilsSync.h"
#include "foundation/mlCat.h"
#include "datamover/DM.h"
#include "datamover/ScanThread.h"
#include "jobs/Epwd.h"
#include "jobs/JOB.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/JobLocationList.h"
#include "jobs/JobMount.h"
#include "manager/DrConf.h"
#include "manager/DrMgr.h"
#include "manager/HeartBeat.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/ChainMgr.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrSources.h"
#include "platform/SystemClock.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlLogger.h"
#include "platform/mlWin.h"
#include "foundation/CrashDump.h"
#include "repository/FsiAio.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/RepLibSpread.h"
#include "repository/RepMgr.h"
#include "repository/ReplibListMgr.h"
#include "repository/RepLibUtils.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "repository/ReplibSync.h"
#include "security/Crypto.h"
#include "security/Security.h"
#include "security/Users.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Liveness.h"
#include "service/Migrate.h"
#include "service/PerfMon.h"
#include "foundation/SFile.h"
#include "service/ServiceHost.h"
#include "service/Versions.h"
#include "verify/AutoVerify.h"
#include "verify/DdlmRelocation.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

// Brings the server up by running a fixed table of module steps, and supplies the clock,
// start-count guard and disk-space wait that those steps use. INIT_S_QUELMThread calls
// INIT_S_InitializeModules, which runs INIT_Preliminaries and then walks INIT_asSteps in order; a
// step that returns 0 goes to INIT_StepFailed, where the row's flags decide whether the walk goes
// on. Steps hand results to later ones through globals: the data folder step fills szFilesPath,
// from which come the configuration path, the volume to measure and the log folder. Row order is
// therefore part of the logic. Trace lines written before the trace log opens are kept and flushed
// by the step that opens it.
char szFilesPath[CRASH_FOLDER_SIZE] = "";
Published<M_SEMAPHORE_HANDLE_def*> GEN_DumpCreationSemaphore = nullptr;
// Filled from szFilesPath by INIT_SyncFolderStep. While it is empty
// PROBLEM_STAGE_S_CheckDiskVolumeSpace returns 0 and the loop of step 16 keeps retrying, so the
// step 14 row must stay ahead of step 16.
char szSystemVolume[INIT_PATH_SIZE] = "";
// Comes from the registry or, failing that, from the program's own folder; INIT_Preliminaries sets
// it before the message catalogue is opened from it.
char INIT_szInstallPath[INIT_INSTALL_PATH_SIZE] = "";
// Stays 0 until the row of step 100 runs. The first run of INI_S_Init clears it; the second run
// must not touch it.
Published<DWORD> GEN_flInitializationStageCompleted = 0;
Relaxed<DWORD> GEN_flForceRedundentConfigurationFiles = 0;
// Created once with a count of 1 by INI_S_Init, which runs twice and therefore tests for null
// first.
Published<M_SEMAPHORE_HANDLE_def*> GEN_PrintSectorSemaphore = nullptr;

// ------------------------------------------------------------ service clock

static std::atomic<DWORD> INI_dwClockScale{1};
// Real time at which the current scale was set; only time passed since then is multiplied.
static std::atomic<LONGLONG> INI_llClockBaseMs{0};
// What a set of the clock added to the scaled time.
static std::atomic<LONGLONG> INI_llClockOffsetMs{0};

// Wall-clock time in milliseconds since the Unix epoch, untouched by the scale; the nanosecond
// part is cut to whole milliseconds.
static LONGLONG INI_RealNowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<LONGLONG>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Stretches only the time elapsed since the base, so setting a scale causes no jump. With scale 60
// and base 1,000,000, a real time of 1,002,000 gives 1,000,000 + 2,000 * 60 = 1,120,000, plus the
// offset.
static LONGLONG INI_ScaledNowMs(void) {
  const LONGLONG base = INI_llClockBaseMs.load();
  return base + INI_llClockOffsetMs.load() + (INI_RealNowMs() - base) * static_cast<LONGLONG>(INI_dwClockScale.load());
}

// A server with a scaled clock moves its own time rather than the machine's.
static int INI_SetScaledNowMs(LONGLONG llUtcMs) {
  // Adds the distance from the present scaled time to the wanted one. The offset accumulates: if
  // the scaled clock reads 5,000 and 8,000 is asked for, 3,000 is added to what earlier sets left
  // there.
  INI_llClockOffsetMs.fetch_add(llUtcMs - INI_ScaledNowMs());
  return 1;
}

// Restarts the scaled clock at the present real time with the given factor and returns 1. An
// earlier set of the clock is forgotten, because the offset goes back to 0.
int INI_S_SetClockScale(DWORD dwScale) {
  // Zero is refused because INI_S_Sleep divides by the scale.
  if (dwScale == 0) return 0;
  INI_llClockBaseMs = INI_RealNowMs();
  INI_llClockOffsetMs = 0;
  INI_dwClockScale = dwScale;
  // At scale 1 both hooks are removed, so reading and setting the time no longer pass through the
  // scaled functions here.
  DATE_S_SetNowSource(dwScale == 1 ? nullptr : INI_ScaledNowMs);
  PLAT_S_SetClockSetter(dwScale == 1 ? nullptr : INI_SetScaledNowMs);
  return 1;
}

DWORD INI_S_GetClockScale(void) { return INI_dwClockScale.load(); }

// Takes a duration in service time and waits the matching real time: 1,000 ms at scale 60 becomes
// 16 ms.
void INI_S_Sleep(DWORD dwMilliseconds) {
  DWORD scale = INI_dwClockScale.load();
  DWORD real = dwMilliseconds / scale;
  // A short wait must not round down to none, or a polling loop would spin: 30 ms at scale 60
  // divides to 0 and becomes 1. A requested 0 stays 0.
  if (real == 0 && dwMilliseconds) real = 1;
  SleepEx(real, TRUE);
}

// Goes through the DATE module, whose source INI_S_SetClockScale can replace, so the crash-loop
// guard counts service seconds rather than machine seconds.
DWORD INI_S_GetTimeInSecs(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// ------------------------------------------------------------ trace before the trace log

// A trace line of the sequence: written at once when the trace log is open,
// else kept until it opens.
static void INIT_Trace(int iLevel, int iModule, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
static void INIT_Trace(int iLevel, int iModule, const char* pszFormat, ...) {
  // Longer text is cut to this size by vsnprintf, and a formatting error leaves an empty line
  // instead of undefined bytes.
  char text[EVENT_LOG_FORMAT_SIZE];
  va_list args;
  va_start(args, pszFormat);
  if (vsnprintf(text, sizeof text, pszFormat, args) < 0) text[0] = 0;
  va_end(args);
  // INIT_EventLogStep raises this flag once the trace log is open. The text is passed on as an
  // argument of "%s", so a percent sign in it is not read as a format a second time.
  if (EVENT_LOG_flIsInitialized) {
    EVENT_LOG_TRACE(iLevel, iModule, "%s", text);
    return;
  }
  EVENT_LOG_S_KeepEarlyLine(iLevel, iModule, text);
}

static void INIT_FlushEarlyTrace(void) { EVENT_LOG_S_FlushEarlyLines(); }

// Reports a catalogue message as an event of the server's event source.
static void INIT_ReportEvent(WORD wType, DWORD dwEventId, INT iMessage, ...) {
  // Starts as null so that a message that could not be built is still reported, with an empty text
  // under its event number. The buffer made by the catalogue is released here after the report.
  char* text = nullptr;
  va_list args;
  va_start(args, iMessage);
  ml_catVsprintf(&text, iMessage, args);
  va_end(args);
  OS_STD_EVENT_LOG_I_Report(wType, dwEventId, "%s", text ? text : "");
  ml_catFreeNotNull(text);
}

// ------------------------------------------------------------ INI_S_Init and the clock

static QWORD INI_RawNanoseconds(void) {
  // The raw monotonic clock is neither stepped nor slewed by time synchronisation, which makes it
  // a steady yardstick for the calibration.
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<QWORD>(ts.tv_sec) * 1000000000ull + static_cast<QWORD>(ts.tv_nsec);
}

// Derives the conversion factors of the fine clock and returns 1 even when the measurement is
// discarded. It blocks for the calibration interval on each call, so both runs of INI_S_Init pay
// for it.
int INI_ClockInit(void) {
  // The fine clock's ticks over one second of the service clock, measured
  // against the machine's raw clock (a shortened second measures the same).
  const QWORD rawBefore = INI_RawNanoseconds();
  // The sleep need not last exactly as long as asked: ticks and real nanoseconds are taken over
  // the same stretch, and only their ratio is used.
  const QWORD before = DATE_S_GetTime();
  INI_S_Sleep(INIT_CLOCK_CALIBRATION_MS);
  const QWORD ticks = DATE_S_GetTime() - before;
  const QWORD elapsedNs = INI_RawNanoseconds() - rawBefore;
  // Guards the division and drops a stretch under one millisecond or a counter that did not move;
  // the factors then keep their previous values.
  if (elapsedNs >= 1000000 && ticks) {
    // Ticks per millisecond: 2,400,000,000 ticks over 1,000,000,000 ns give 2,400,000, and the
    // microsecond factor becomes 2,400.
    const QWORD perMs = ticks * 1000000ull / elapsedNs;
    // Below 1,000 ticks per millisecond the integer division for the microsecond factor would
    // yield 0, so neither factor is changed.
    if (perMs >= 1000) {
      DATE_qwToMiliSecs = perMs;
      DATE_qwToMicroSecs = perMs / 1000;
    }
  }
  DATE_S_LocalTimeZoneUpdate(0);
  return 1;
}

// Has nothing to set up; it reports success so that the row of step 24 passes.
int INI_RamdiskInit(void) { return 1; }

int INI_S_Init(void) {
  // The start-up table runs this twice. By the second run the status
  // indications and the liveness check are running: it leaves the start-up
  // flag, the check table and the locks they use as the first run made them.
  static Relaxed<DWORD> s_flRan = 0;
  // exchange returns the old value, so just the first caller sees 0 and does the one-time
  // clearing.
  if (!s_flRan.exchange(1)) {
    GEN_flInitializationStageCompleted = 0;
    INI_S_ClearPeriodicCheckTable();
  }
  // Repeated on both runs, and the one failure that makes this step return 0.
  if (!os_interface_init()) {
    INIT_Trace(18, INI, "INI_S_Init : Can't init OS interface\n");
    return 0;
  }
  // The null tests keep the semaphores of the first run: replacing one on the second run would
  // leave a thread holding the old object while others wait on the new one.
  if (!GEN_PrintSectorSemaphore) GEN_PrintSectorSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!GEN_DumpCreationSemaphore) GEN_DumpCreationSemaphore = WIN_DebugSemaphoreCreate(1);
  // Only traced; the step still succeeds without this semaphore.
  if (!GEN_DumpCreationSemaphore) INIT_Trace(18, INI, "INI_S_Init : Can't create GEN_DumpCreationSemaphore\n");
  INI_ClockInit();
  return 1;
}

// Copies the last argument of the process's command line, not the whole line: for a program
// started as "server -a -b" the result is "-b", and with no arguments it is the program name as it
// was started. Returns 1 on success.
int GetProcessCmdLineArg(char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer || !dwSize) return 0;
  pszBuffer[0] = 0;
  std::string last;
  bool ok = false;
  if (FILE* f = fopen("/proc/self/cmdline", "re")) {
    // Read in chunks until the end, since a file under /proc does not give its length beforehand.
    std::string all;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) all.append(chunk, n);
    fclose(f);
    // Arguments are separated by zero bytes. For "a", 0, "bc", 0 the first turn takes "a" and
    // moves to index 2, the second takes "bc" and moves to 5, the size, which ends the loop with
    // "bc" as the last one.
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\0', start);
      // The final piece may lack its closing zero byte; it then runs to the end of the data.
      if (end == std::string::npos) end = all.size();
      last = all.substr(start, end - start);
      ok = true;
      start = end + 1;
    }
  }
  const char* error = nullptr;
  if (!ok)
    error = "Unknown Error.";
  else if (last.size() + 1 > dwSize)
    error = "ERROR_INSUFFICIENT_BUFFER";
  // On failure the buffer holds the error text, cut to fit, so a caller must go by the return
  // value and not by whether the buffer is filled.
  if (error) {
    snprintf(pszBuffer, dwSize, "%s", error);
    PrintToTrace("Error, can't get process path, error: %s\n", error);
    INIT_Trace(18, INI, "Error, can't get process path, error: %s\n", error);
    return 0;
  }
  memcpy(pszBuffer, last.c_str(), last.size() + 1);
  return 1;
}

// ------------------------------------------------------------ crash-loop guard

int INI_S_WriteStartTimeToRegistry(DWORD* pflStartAllowed) {
  // Two results come back: the return value says whether the record could be read and written, the
  // flag whether this start may go on. The flag is preset to 1, so an early failure return leaves
  // it at "allowed".
  if (!pflStartAllowed) {
    INIT_Trace(18, INI, "INI_S_WriteStartTimeToRegistry: pflTheLastStartTimeIsOK is NULL \n");
    return 0;
  }
  *pflStartAllowed = 1;
  const DWORD now = INI_S_GetTimeInSecs();
  char entry[INIT_START_TIME_ENTRY_SIZE + 8];
  // Zero padding gives the entries a fixed width: 1700000000 is stored as "[001700000000]" plus a
  // newline, 15 characters. The code below cuts the list by width alone, so this format and
  // INIT_START_TIME_ENTRY_SIZE must change together.
  snprintf(entry, sizeof entry, "[%.12d]\n", static_cast<int>(now));

  HKEY hKey = nullptr;
  // A first start on this machine has no key yet; it is created, and the history then begins
  // empty.
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, INIT_SERVER_KEY, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS) {
    INIT_Trace(18, INI, "INI_S_WriteStartTimeToRegistry: key not found creating \n");
    DWORD disposition = 0;
    if (ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, INIT_SERVER_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, &hKey, &disposition) != ERROR_SUCCESS) {
      INIT_Trace(18, INI, "INI_S_WriteStartTimeToRegistry: failed to create key aborting \n");
      return 0;
    }
  }
  char stored[INIT_START_TIME_BUFFER_SIZE];
  memset(stored, 0, sizeof stored);
  // One byte is held back so that the zeroed buffer stays terminated even when the value fills it.
  DWORD type = 0, size = sizeof stored - 1;
  // A missing value, a failed read or another value type counts as an empty history, not as an
  // error.
  if (ml_RegQueryValueEx(hKey, INIT_START_TIME_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(stored), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    stored[0] = 0;
  std::string text(stored, strnlen(stored, sizeof stored));
  // A value longer than the three kept starts was not written by this guard:
  // only its last three entries count.
  const size_t kept = (INIT_START_TIME_STARTS - 1) * INIT_START_TIME_ENTRY_SIZE;
  if (text.size() > kept) text.erase(0, text.size() - kept);
  text += entry;

  // Reached only when the kept starts plus this one make a full set; with fewer, the list is just
  // stored longer and the start is allowed.
  if (text.size() >= INIT_START_TIME_STARTS * INIT_START_TIME_ENTRY_SIZE) {
    int oldest = 0;
    // The oldest start stands first. If it cannot be parsed, oldest stays 0 and the span becomes
    // the whole present time, which lets the start through.
    sscanf(text.c_str(), "[%d]", &oldest);
    // Widened to signed 64 bits so that a clock set back gives a negative span instead of a huge
    // unsigned one. With a window of 900 seconds, starts at 0, 100, 200 and 850 give a span of 850
    // and are refused; a last start at 950 is allowed.
    const LONGLONG span = static_cast<LONGLONG>(now) - oldest;
    if (span < INIT_START_TIME_WINDOW_SECONDS) {
      DWORD oldestTime = static_cast<DWORD>(oldest);
      char date[ML_CAT_DATE_SIZE];
      ml_catDateFormatToString(&oldestTime, date);
      // The event names the oldest start of the set and the seconds left in the window: a span of
      // 300 out of 900 leaves 600.
      INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7540, 7540, INIT_START_TIME_STARTS, date,
                       static_cast<int>(INIT_START_TIME_WINDOW_SECONDS - span));
      *pflStartAllowed = 0;
      // Emptying the history lets the next start begin a new count; otherwise the same old entries
      // would count against it again.
      text.clear();
    } else {
      // Drops the oldest entry, so the stored list is again one short of a full set and the next
      // start is compared with the second oldest.
      text.erase(0, INIT_START_TIME_ENTRY_SIZE);
    }
  }
  // The size counts the closing zero byte, as a REG_SZ value expects; an emptied history is
  // therefore written as one byte.
  LONG rc = ml_RegSetValueEx(hKey, INIT_START_TIME_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1));
  ml_RegCloseKey(hKey);
  // A refused start asks for the stop only once the emptied value is written:
  // the close thread ends the process as soon as it sees the request.
  if (!*pflStartAllowed) {
    // The reason is stored before the request flag goes up, so it is already there when the close
    // thread reacts.
    SVCHOST_S_SetStopReason("the start was refused: too many starts within 900 seconds (event 7540)");
    flNeedServiceReset = 1;
  }
  // Checked only after the key is closed and a refusal has been passed on, so a failed write skips
  // neither.
  if (rc != ERROR_SUCCESS) {
    INIT_Trace(18, INI, "INI_S_WriteStartTimeToRegistry: Can't ml_RegSetValueEx on registry \n");
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ free space

static PROBLEM_STAGE_FREE_SPACE_SOURCE_def PROBLEM_STAGE_pfnFreeSpace = nullptr;
// The step of the latest measurement and, below it, the step last written as an event; together
// they keep repeated measurements from repeating the event.
static DWORD PROBLEM_STAGE_dwLastStep = PROBLEM_STAGE_NO_STEP;
static DWORD PROBLEM_STAGE_dwLastReportedStep = PROBLEM_STAGE_NO_STEP;

// Puts another function in place of the disk query; null brings back the real one.
void PROBLEM_STAGE_S_SetFreeSpaceSource(PROBLEM_STAGE_FREE_SPACE_SOURCE_def pfnSource) {
  PROBLEM_STAGE_pfnFreeSpace = pfnSource;
}

static int PROBLEM_STAGE_FreeBytes(const char* pszVolume, ULONGLONG* pqwFree) {
  if (PROBLEM_STAGE_pfnFreeSpace) return PROBLEM_STAGE_pfnFreeSpace(pszVolume, pqwFree);
  // Both totals are needed only to make the call. The figure used is the space available to the
  // calling account, which can be smaller than the volume's total free space.
  ULONGLONG total = 0, totalFree = 0;
  return ml_GetDiskFreeSpaceEx(pszVolume, pqwFree, &total, &totalFree) ? 1 : 0;
}

// Writes an event only when the space falls to a lower step that is not the one last reported.
// Going from 500 to 300 reports 300; rising to 400 reports nothing; falling back to 300 is again
// silent, because 300 was the last one reported.
void PrintSizeErrorIfNeeded(DWORD dwStep) {
  if (dwStep != PROBLEM_STAGE_NO_STEP && dwStep < PROBLEM_STAGE_dwLastStep &&
      dwStep != PROBLEM_STAGE_dwLastReportedStep) {
    INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7059, 7059, static_cast<int>(dwStep));
    INIT_Trace(18, INI, "Problem: The system volume has less then %dMB as free space\n", static_cast<int>(dwStep));
    PROBLEM_STAGE_dwLastReportedStep = dwStep;
  }
  // Updated on each call, reported or not, so that the next comparison is with the latest
  // measurement.
  PROBLEM_STAGE_dwLastStep = dwStep;
}

// Sorts the free space of the system volume into a level for the caller and a step in megabytes
// for the messages. Returns 0, with the level left unwritten, when the volume is not set yet or
// cannot be queried.
int PROBLEM_STAGE_S_CheckDiskVolumeSpace(DWORD* pdwLevel) {
  if (!szSystemVolume[0] || !pdwLevel) return 0;
  // The "drive letter" of the messages: the volume's first character.
  const int letter = static_cast<unsigned char>(szSystemVolume[0]);
  ULONGLONG freeBytes = 0;
  if (!PROBLEM_STAGE_FreeBytes(szSystemVolume, &freeBytes)) {
    INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7060, 7060, letter);
    INIT_Trace(18, INI, "PROBLEM_STAGE_S_CheckDiskVolumeSpace: GetDiskFreeSpaceExA FAILED.\n");
    return 0;
  }
  DWORD level, step;
  if (freeBytes >= 500 * PROBLEM_STAGE_MB) {
    level = PROBLEM_STAGE_LEVEL_ENOUGH;
    step = PROBLEM_STAGE_NO_STEP;
  } else if (freeBytes >= 200 * PROBLEM_STAGE_MB) {
    level = PROBLEM_STAGE_LEVEL_LOW;
    // The step is the limit the space lies under: 450 MB gives 500, 350 MB gives 400 and 250 MB
    // gives 300. A value exactly on a limit belongs to the band above it, so 400 MB also gives
    // 500.
    step = freeBytes >= 400 * PROBLEM_STAGE_MB ? 500 : freeBytes >= 300 * PROBLEM_STAGE_MB ? 400 : 300;
    INIT_Trace(14, INI, "PROBLEM_STAGE_S_CheckDiskVolumeSpace: The system volume has less then %dMB as free space\n",
               static_cast<int>(step));
  } else {
    level = PROBLEM_STAGE_LEVEL_PROBLEM;
    step = 200;
    // Written on each check below 200 MB, unlike the event of PrintSizeErrorIfNeeded, which is
    // held back while the step stays the same.
    INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7061, 7061, letter);
    INIT_Trace(18, INI,
               "PROBLEM_STAGE_S_CheckDiskVolumeSpace: The system volume has less then %dMB as free space.Go to "
               "problem state\n",
               200);
  }
  PrintSizeErrorIfNeeded(step);
  *pdwLevel = level;
  return 1;
}

// Holds the start-up until there is enough space and the network cards initialise. It has no limit
// on passes and returns only with 1, so step 16 can delay the sequence but not fail it.
int PROBLEM_STAGE_S_InitialCheckResourcesLoop(void) {
  for (int pass = 0;; ++pass) {
    // The first pass runs at once. The pause is in service time and so shrinks with the clock
    // scale.
    if (pass) INI_S_Sleep(PROBLEM_STAGE_RETRY_MS);
    DWORD level = 0;
    // A measurement that failed is tried again without changing the reported wait; the check has
    // already written its own event.
    if (!PROBLEM_STAGE_S_CheckDiskVolumeSpace(&level)) continue;
    // Only the lowest level blocks: with 200 MB or more the start goes on, even though the space
    // may still be reported as low.
    if (level == PROBLEM_STAGE_LEVEL_PROBLEM) {
      INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7063, 7063);
      SVCHOST_S_ReportWait(SVCHOST_WAIT_SPACE);
      continue;
    }
    if (WinUtils_S_InitCards()) {
      // Clears a wait reported by an earlier pass, so that the host does not go on showing a cause
      // that is over.
      SVCHOST_S_ReportWait(SVCHOST_WAIT_NONE);
      return 1;
    }
    INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7062, 7062);
    SVCHOST_S_ReportWait(SVCHOST_WAIT_ADAPTER);
  }
}

// ------------------------------------------------------------ compound steps

static Relaxed<DWORD> INIT_flStartRefused = 0;
// Raised by either row of step 14, when the customer log is not open yet. INIT_CustomerLogStep
// turns it into entry 7502 at step 38.
static Relaxed<DWORD> INIT_flSyncShareFailed = 0;
// Why the sequence stopped, and whether an event says so already (written
// and read on the thread "QUELM" only).
static std::string INIT_sFailure;
static bool INIT_bFailureEvent = false;

// Step 12: the data folder and the paths of the main files.
static int INIT_DataFolderStep(void) {
  char appData[4096];
  if (ml_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData) != S_OK) return 0;
  char path[CRASH_FOLDER_SIZE];
  int n = snprintf(path, sizeof path, "%s/%s/%s", appData, INIT_DATA_FOLDER_PARENT, INIT_DATA_FOLDER_NAME);
  // Leaves room for the configuration file's name: the literal takes 16 bytes with its closing
  // zero, so in a buffer of 260 bytes the folder may have up to 244 characters. The same test
  // catches a path that snprintf had to cut.
  if (n < 0 || static_cast<size_t>(n) + sizeof "/quelm_conf.txt" > sizeof path) return 0;
  // The local copy is converted first, so szFilesPath receives only the finished path with forward
  // slashes.
  for (char* p = path; *p; ++p)
    if (*p == '\\') *p = '/';
  memcpy(szFilesPath, path, static_cast<size_t>(n) + 1);
  std::string dummy = std::string(szFilesPath) + "/dummy.txt";
  // Must be asked before the folders are created; afterwards the folder exists and a first
  // installation could not be told from a later start.
  const bool fresh = ml_GetFileAttributes(szFilesPath) == INVALID_FILE_ATTRIBUTES;
  DIR_SEARCH_CreateSubDirectories(dummy.c_str());
  // A fresh root's empty install record: the in-progress, state and policies
  // files may then be created once.
  if (fresh) MGR_S_ResetInstallTxt();
  INIT_Trace(4, INI, "INIT_S_InitializeModules: szFilesPath = [%s]\n", szFilesPath);
  snprintf(szGeneralConfQuelmConf, sizeof szGeneralConfQuelmConf, "%s/%s", szFilesPath, GEN_CONF_FILE_NAME);
  return 1;
}

// Step 14: the synchronisation folder; its failure is recorded in the
// customer log once that opens. The system volume is the data folder's.
static int INIT_SyncFolderStep(void) {
  // Emptied first because a failure of this row does not stop the sequence: the next row runs
  // anyway and must not find an old path.
  szSyncFile[0] = 0;
  snprintf(szSystemVolume, sizeof szSystemVolume, "%s", szFilesPath);
  char appData[4096];
  if (ml_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData) != S_OK) {
    INIT_flSyncShareFailed = 1;
    return 0;
  }
  // The closing backslash marks the last name as a folder for the call that creates the path; it
  // is removed again before the folder is looked up.
  std::string sync = std::string(appData) + "\\" + INIT_DATA_FOLDER_PARENT + "\\" + INIT_SYNC_FOLDER_NAME + "\\";
  for (char& c : sync)
    if (c == '/') c = '\\';
  DIR_SEARCH_CreateSubDirectories(sync.c_str());
  sync.pop_back();
  // Success is judged by the folder being there, not by the result of the creation. A path that
  // would be cut in szSyncFile counts as a failure too.
  if (ml_GetFileAttributes(sync.c_str()) == INVALID_FILE_ATTRIBUTES || sync.size() >= sizeof szSyncFile) {
    INIT_flSyncShareFailed = 1;
    return 0;
  }
  // The next row turns the folder into the lock file's path.
  snprintf(szSyncFile, sizeof szSyncFile, "%s", sync.c_str());
  return 1;
}

// Step 14: the share and the lock file in the folder of the row before.
static int INIT_SyncShareStep(void) {
  if (REPLIB_MGR_S_InitPrcessesSynchronization(szSyncFile)) return 1;
  // A host without the mount tool's group is a set-up the operator can
  // change, not a failure of the server: one console line says so.
  char account[256] = "";
  if (WinUtils_S_SyncAccountMissing(account, sizeof account)) {
    const std::string text = "the host has no account or group \"" + std::string(account) +
                             "\", so the mount tool's chain locks are not shared (QuorvaneSync); create it "
                             "(groupadd --system " + account +
                             ") or name another in the registry value \"" WIN_UTILS_SYNC_MOUNT_GROUP_VALUE "\"";
    SVCHOST_S_ReportHostLacks(text.c_str());
    // Returned as success, so INIT_flSyncShareFailed stays down and no entry 7502 appears in the
    // customer log.
    return 1;
  }
  INIT_flSyncShareFailed = 1;
  return 0;
}

// Separates the two ways the guard can return 0. A refusal raises INIT_flStartRefused, which keeps
// INIT_StepFailed from writing a second event; a record that cannot be kept is handled as an
// ordinary failed step.
static int INIT_CrashLoopGuardStep(void) {
  DWORD allowed = 1;
  if (!INI_S_WriteStartTimeToRegistry(&allowed)) return 0;
  if (!allowed) {
    INIT_flStartRefused = 1;
    return 0;
  }
  return 1;
}

// Writes to the trace log directly instead of through INIT_Trace, so it may run only once that log
// is open.
static void INIT_WriteBanner(void) {
  EVENT_LOG_TRACE(EVENT_LOG_LEVEL_ALWAYS, INI, "**************************************\n");
  EVENT_LOG_TRACE(EVENT_LOG_LEVEL_ALWAYS, INI, "***         BriskoRestore          ***\n");
  EVENT_LOG_TRACE(EVENT_LOG_LEVEL_ALWAYS, INI, "**************************************\n");
  EVENT_LOG_TRACE(EVENT_LOG_LEVEL_ALWAYS, INI, "***          %s           ***\n", VERSION_SERVER_TEXT);
  EVENT_LOG_TRACE(EVENT_LOG_LEVEL_ALWAYS, INI, "**************************************\n");
}

static int INIT_EventLogStep(void) {
  if (!EVENT_LOG_S_Init()) return 0;
  // The flag goes up before the flush so that new lines go straight to the log. The banner comes
  // before the kept lines and thus heads this start's output.
  EVENT_LOG_flIsInitialized = 1;
  INIT_WriteBanner();
  INIT_FlushEarlyTrace();
  return 1;
}

static int INIT_MlLoggerStep(void) { return ml_LoggerInit(szFilesPath); }

static int INIT_CustomerLogStep(void) {
  if (!CLOG_S_Init()) return 0;
  CLOG_Add(1500, VERSION_SERVER_TEXT);
  // Makes up for the failure of step 14, which came before this log could take entries.
  if (INIT_flSyncShareFailed) CLOG_Add(7502);
  return 1;
}

static int INIT_VersionStep(void) { return VERSION_S_Init(); }

// Like the logger step above, relies on szFilesPath having been filled at step 12.
static int INIT_ScriptFilesPathStep(void) { return SCRIPT_LAUNCHER_SetFilesPath(szFilesPath); }

static int INIT_PrintThreadsStep(void) {
  OS_S_PrintThreadsList();
  return 1;
}

// Step 96: the dumps move into the repository only with "Mini dump type" 99
// and the reset flag down.
static int INIT_CopyDumpsStep(void) {
  if (VOK_CONF_sStaticConfiguration.dwMiniDumpType != 99 || CheckMGR_flResetAppliance()) return 1;
  return DIR_SEARCH_S_CopyDumpsToRepository();
}

// Step 97: the mount tool's folder at every location root.
static int INIT_SpreadBriskMountStep(void) {
  if (RepLib_Utils_S_SpreadBriskMount(0)) return 1;
  INIT_Trace(12, INI, "INIT_S_InitializeModules: RepLib_Utils_S_SpreadBriskMount Failed. \n");
  return 0;
}

// The CIFS server starts only when an adapter is dedicated to it.
static int INIT_CifsStep(void) {
  if (WinUtils_iCifsAdapterIndex == WIN_UTILS_NO_ADAPTER) return 1;
  return usrCifsInit();
}

// Only the version file row comes after this one, so by the time the flag is up the steps that
// stop the sequence on failure have passed.
static int INIT_CompletedStep(void) {
  GEN_flInitializationStageCompleted = 1;
  return 1;
}

// ------------------------------------------------------------ the table

#define P INIT_STEP_PRINT
// Every module of the server in start-up order. A row whose operation is
// null belongs to a module that is not built yet; that module names its
// operation here when it lands.
static const INIT_STEP_def INIT_asSteps[] = {
    {6, "CRYPTO_S_Init", "CRYPTO_S_Init", P, CRYPTO_S_Init, nullptr, 0},
    {7, "MEM_S_Init", "MEM_Pool", P, MEM_S_Init, nullptr, 0},
    {8, "SEM_POOL_S_Init", "SEM_POOL", 0, SEM_POOL_S_Init, nullptr, 0},
    {9, "HASH_InitializeHashModule", "Generic Hash", 0, HASH_InitializeHashModule, nullptr, 0},
    {10, "INI_S_Init", "INI_S", P, INI_S_Init, nullptr, 0},
    {11, "HANDLE_MGR_S_Init", "Handle Manager", P, HANDLE_MGR_S_Init, nullptr, 0},
    {12, "data folder and main paths", nullptr, INIT_STEP_NO_EVENT, INIT_DataFolderStep, nullptr, 0},
    {13, "USER_S_Init", "USER_S", P, USER_S_Init, nullptr, 0},
    {14, "synchronisation folder", nullptr, INIT_STEP_LOGGED, INIT_SyncFolderStep, nullptr, 0},
    {14, "REPLIB_MGR_S_InitPrcessesSynchronization", nullptr, INIT_STEP_LOGGED, INIT_SyncShareStep, nullptr, 0},
    {15, "ADVANCED_SEARCH_S_Init", "Advanced Search", 0, ADVANCED_SEARCH_S_Init, nullptr, 0},
    {16, "PROBLEM_STAGE_S_InitialCheckResourcesLoop", "Problem Stage", P, PROBLEM_STAGE_S_InitialCheckResourcesLoop,
     nullptr, 0},
    {17, "INI_S_WriteStartTimeToRegistry", "WriteStartTimeToRegistry", P, INIT_CrashLoopGuardStep, nullptr, 0},
    {18, "WinUtils_S_InitCards", "Win Init Cards", P, WinUtils_S_InitCards, nullptr, 0},
    {19, "KEEP_S_Init", nullptr, INIT_STEP_NO_EVENT, KEEP_S_Init, "INIT_S_InitializeModules: KEEP_S_Init Failed\n", 12},
    {20, "REPLIB_MGR_S_INIT", "ReplibMgr", P, REPLIB_MGR_S_INIT, nullptr, 0},
    {21, "FSWINDOWS_S_Init", "FSWindows", P, FSWINDOWS_S_Init, "FSWINDOWS_S_Init failed \n", 0},
    {22, "PERFMON_S_Init", "PerfMon", P, PERFMON_S_Init, nullptr, 0},
    {23, "INI_S_Init", "INI_S", P, INI_S_Init, nullptr, 0},
    {24, "INI_RamdiskInit", "RAM Disk", 0, INI_RamdiskInit, nullptr, 0},
    {25, "CLCACHE_S_Init", "CLCACHE", 0, CLCACHE_S_Init, nullptr, 0},
    {26, "CONF_S_Init", "Conf", 0, CONF_S_Init, nullptr, 0},
    {27, "REP_MGR_S_VarsInit", "REP_MGR_S_VarsInit", 0, REP_MGR_S_VarsInit, nullptr, 0},
    {28, "GEN_CONF_S_GetAllParams", "General Configuration", P, GEN_CONF_S_GetAllParams, nullptr, 0},
    {29, "TBLINDX_S_Init", "Table Index", P, TBLINDX_S_Init, nullptr, 0},
    {30, "SFILE_S_Init", "SFile", P, SFILE_S_Init, nullptr, 0},
    {31, "MSGQ_S_Init", "Message Queue", P, MSGQ_S_Init, nullptr, 0},
    {32, "EVENT_LOG_S_Init", "Event Log", P, INIT_EventLogStep, nullptr, 0},
    {33, "ml_LoggerInit", nullptr, INIT_STEP_IGNORED, INIT_MlLoggerStep, nullptr, 0},
    {34, "RepLib_Utils_S_PrintProtectStringAndUnmountedToLogs", nullptr, INIT_STEP_IGNORED,
     RepLib_Utils_S_PrintProtectStringStep, nullptr, 0},
    {35, "VNTLInit", "VNTL", 0, VNTLInit, "INIT_S_InitializeModules: Sorry, can't initialize the VNTL module \n", 0},
    {36, "VM_S_Init", "Volume Management", 0, VM_S_Init, nullptr, 0},
    {37, "REPLIB_LISTMGR_S_Init", "REPLIB_LISTMGR_S_Init", P, REPLIB_LISTMGR_S_Init, nullptr, 0},
    {38, "CLOG_S_Init", "Cutomer Log", 0, INIT_CustomerLogStep, nullptr, 0},
    {39, "VERSION_S_Init", "Version", 0, INIT_VersionStep, nullptr, 0},
    {40, "WD_POOL_S_Init", "WD_Pool", 0, WD_POOL_S_Init, nullptr, 0},
    {41, "DATA_LIST_S_Init", "Data List", 0, DATA_LIST_S_Init, nullptr, 0},
    {42, "FS_IO_AIO_S_Init", "FSI AIO", 0, FS_IO_AIO_S_Init, nullptr, 0},
    {43, "SCAN_THREAD_S_Init", "Scan Thread", 0, SCAN_THREAD_S_Init, nullptr, 0},
    {44, "FSI_AIO_S_Init", "AIO", 0, FSI_AIO_S_Init, nullptr, 0},
    {45, "DAS_S_Init", "DAS", 0, DAS_S_Init, nullptr, 0},
    {46, "DM_S_Init", "Data Mover", 0, DM_S_Init, nullptr, 0},
    {47, "SCRIPT_LAUNCHER_S_Init", "Script Launcher", 0, SCRIPT_LAUNCHER_S_Init, nullptr, 0},
    {48, "SCRIPT_LAUNCHER_SetFilesPath", "Script Launcher (SetFilesPath)", 0, INIT_ScriptFilesPathStep, nullptr, 0},
    {49, "JOB_MOUNT_S_Init", "Job Mount", 0, JOB_MOUNT_S_Init, nullptr, 0},
    {50, "AGI_S_Init", "AGI", 0, INIT_S_AgentInterfaceStep, nullptr, 0},
    {51, "VAB_S_Init", "VAB", 0, VAB_S_Init, nullptr, 0},
    {52, "DC_S_Init", "Disk Cache", 0, DC_S_Init, nullptr, 0},
    {53, "REP_FSI_S_Init", "Rep FSI", 0, REP_FSI_S_Init, nullptr, 0},
    {54, "FSI_S_Init", "FSI", 0, FSI_S_Init, nullptr, 0},
    {55, "FSInitialize", "File System", 0, FSInitialize, nullptr, 0},
    {56, "MSGQPRIORITY_S_Init", "MSG Queue Priority", 0, MSGQPRIORITY_S_Init, nullptr, 0},
    {57, "BITMAP_S_Init", "Bitmap", 0, BITMAP_S_Init, nullptr, 0},
    {58, "COW_SYNC_S_Init", "COW Synchronizer", 0, COW_SYNC_S_Init, nullptr, 0},
    {59, "VOK_AGENT_S_Init", "VOK Agent", 0, INIT_S_AgentLinkStep, nullptr, 0},
    {60, "KZCLI_IF_S_Init", "KZCli", 0, INIT_S_AdminRecordStep, nullptr, 0},
    {61, "KZ_CLI_S_Init", "KZCLI (2)", 0, INIT_S_AdminExecutorStep, nullptr, 0},
    {62, "KZ_AGENT_S_Init", "KZ_AGENT", 0, INIT_S_AdminLinksStep, nullptr, 0},
    {63, "SECURITY_S_Init", "Security", 0, SECURITY_S_Init, nullptr, 0},
    {64, "KZFS_Init", "KZ_FS", 0, KZFS_Init, nullptr, 0},
    {65, "FLR_S_Init", "FLR", 0, FLR_S_Init, nullptr, 0},
    {66, "CCMAIN_S_Init", "CCMAIN", 0, CCMAIN_S_Init, nullptr, 0},
    {67, "REP_MGR_S_Init", "Rep MGR", 0, REP_MGR_S_Init, nullptr, 0},
    {68, "MGR_S_Init", "MGR", 0, MGR_S_Init, nullptr, 0},
    {69, "VM_S_Update", "VMS Update", 0, VM_S_UpdateAllAtStartUp, nullptr, 0},
    {70, "MGR_S_SyncRedundentConfigurationFiles", "Sync Redundant Conf Files", 0, MGR_S_SyncRedundentConfigurationFiles,
     nullptr, 0},
    {71, "QVDB_ACCESS_S_Initialize", "QVDB - Fixed size record lib", INIT_STEP_MGR_LINE, QVDB_ACCESS_S_InitializeStep,
     nullptr, 0},
    {72, "QVDB_S_ConvertFilesToQVDBStyle", "QVDB - Failed converting files to QVDB style", INIT_STEP_MGR_LINE,
     QVDB_S_ConvertFilesToQVDBStyle, nullptr, 0},
    {73, "JOB_LOCATION_LIST_S_Init", "Job Location List", 0, JOB_LOCATION_LIST_S_Init, nullptr, 0},
    {74, "DDLM_S_Init", "DDLM", 0, DDLM_S_Init, nullptr, 0},
    {75, "JOB_S_Init", "Job", 0, JOB_S_Init, nullptr, 0},
    {76, "SignaturesList_S_Init", "Signature List", 0, SignaturesList_S_Init, nullptr, 0},
    {77, "SKIP_LIST_S_Init", "Skip List", 0, SKIP_LIST_S_Init, nullptr, 0},
    {78, "ISORG_S_Init", "ISORG", 0, ISORG_S_Init, nullptr, 0},
    {79, "CATALOG_S_Init", "CATALOG", 0, CATALOG_S_Init, nullptr, 0},
    {80, "CAT_CACHE_S_Init", "CAT_CACHE", 0, CAT_CACHE_S_Init, nullptr, 0},
    {81, "SCS_S_Init", "SCS", 0, SCS_S_Init, nullptr, 0},
    {82, "AVER_S_Init", "AVER", 0, AVER_S_Init, nullptr, 0},
    {83, "BASIC_SEARCH_S_Init", "Basic Search", 0, BASIC_SEARCH_S_Init, nullptr, 0},
    {84, "JOB_LOCATION_ASSIGNMENT_S_Init", "Job Location Assignment", 0, JOB_LOCATION_ASSIGNMENT_S_Init, nullptr, 0},
    {85, "VCMLIB_INIT_S_Init", "VCMLIB", 0, VCMLIB_INIT_S_Init, nullptr, 0},
    {86, "DM_SIGNATURE_S_Init", "DM_SIGNATURE", 0, DM_SIGNATURE_S_Init, nullptr, 0},
    {87, "DM_CLEANUP_S_Init", "DM_CLEANUP", 0, DM_CLEANUP_S_Init, nullptr, 0},
    {88, "DR_S_Init", "DR_S", 0, DR_S_Init, nullptr, 0},
    {89, "OS_S_PrintThreadsList", nullptr, INIT_STEP_IGNORED, INIT_PrintThreadsStep, nullptr, 0},
    // Only when a file-level-restore adapter was chosen (WinUtils_iCifsAdapterIndex != -1).
    {90, "usrCifsInit", nullptr, INIT_STEP_IGNORED, INIT_CifsStep, nullptr, 0},
    {91, "EPWD_S_Init", "EPWD", INIT_STEP_NOT_FATAL, EPWD_S_Init,
     "INIT_S_InitializeModules: Sorry, can't initialize 'External processes watchdog' module \n", 18},
    {92, "CHAIN_MGR_S_Init", "CHAIN_MGR", 0, CHAIN_MGR_S_Init, nullptr, 0},
    {93, "DRMGR_S_Init", "DRMGR", 0, MGR_S_DrManagerStep, nullptr, 0},
    {94, "HEART_BEAT_S_Init", "Heart Beat", 0, MGR_S_HeartBeatStep, nullptr, 0},
    // Then customer-log 7542 when the repository status is 3 (mismatch).
    {95, "REPLIB_LISTMGR_S_SanityCheck", nullptr, INIT_STEP_IGNORED, REPLIB_LISTMGR_S_StartUpSanityCheck, nullptr, 0},
    // Only when "Mini dump type" is 99 and the reset flag is down.
    {96, "DIR_SEARCH_S_CopyDumpsToRepository", nullptr, INIT_STEP_LOGGED, INIT_CopyDumpsStep, nullptr, 0},
    {97, "RepLib_Utils_S_SpreadBriskMount", nullptr, INIT_STEP_LOGGED, INIT_SpreadBriskMountStep, nullptr, 0},
    {98, "MGR_S_RedundentConfigurationFiles", nullptr, INIT_STEP_LOGGED, MGR_S_RedundentConfigurationFilesStep, nullptr,
     0},
    // Unless the repository status is 2 (none defined); a failure also adds
    // customer-log 7504.
    {99, "MGR_S_ValidateHistory", nullptr, INIT_STEP_NO_EVENT, MGR_S_ValidateHistory,
     "INIT_S_InitializeModules: Fatal Error can not use history/inprogress/state \n", 12},
    {100, "GEN_flInitializationStageCompleted", nullptr, 0, INIT_CompletedStep, nullptr, 0},
    {101, "MGR_S_UpdateVersionInVersionFile", nullptr, INIT_STEP_LOGGED, MGR_S_UpdateVersionInVersionFile, nullptr, 0},
};
#undef P

// A failed step: 1 when the sequence goes on, 0 when it stops.
static int INIT_StepFailed(const INIT_STEP_def& s) {
  // Recorded even for a failure that is then passed over. A later failure replaces it, so when the
  // sequence stops the text names the step that stopped it, for example "step 20 (ReplibMgr)
  // failed".
  INIT_sFailure = "step " + std::to_string(s.iNumber) + " (" + (s.pszDisplayName ? s.pszDisplayName : s.pszOperation) +
                  ") failed";
  // Tells the final report whether the event log already has an entry for this failure; rows
  // without a display name or marked as having no event do not get one.
  INIT_bFailureEvent = s.pszDisplayName && !(s.dwFlags & INIT_STEP_NO_EVENT);
  // Tested first, so such a row costs only a low-level trace line, whatever else is in it.
  if (s.dwFlags & INIT_STEP_IGNORED) {
    INIT_Trace(4, INI, "INIT_S_InitializeModules: step %d [%s] returned 0, ignored\n", s.iNumber, s.pszOperation);
    return 1;
  }
  if (s.dwFlags & INIT_STEP_LOGGED) {
    INIT_Trace(12, INI, "INIT_S_InitializeModules: step %d [%s] failed\n", s.iNumber, s.pszOperation);
    return 1;
  }
  // The guard has already written event 7540, so no event 7541 is added for the same stop.
  if (INIT_flStartRefused) return 0;
  // These rows stop the sequence without an event. Step 99 traces its own line at level 12; step
  // 12 has no line, so its reason is found only in INIT_sFailure.
  if ((s.dwFlags & INIT_STEP_NO_EVENT) || !s.pszDisplayName) {
    if (s.pszErrorLine) INIT_Trace(s.iErrorLevel, INI, "%s", s.pszErrorLine);
    return 0;
  }
  INIT_ReportEvent(EVENTLOG_ERROR_TYPE, 7541, 7541, s.pszDisplayName);
  char line[512];
  if (s.pszErrorLine)
    snprintf(line, sizeof line, "%s", s.pszErrorLine);
  else
    snprintf(line, sizeof line, "INIT_S_InitializeModules: Sorry, can't init %s\n", s.pszDisplayName);
  // Rows with this flag go to PrintToTrace. While the trace log is closed the line is also kept,
  // so that it can still appear there if the log opens later.
  if (s.dwFlags & INIT_STEP_PRINT) {
    PrintToTrace("%s", line);
    if (!EVENT_LOG_flIsInitialized) INIT_Trace(4, GENERAL, "%s", line);
  } else {
    INIT_Trace(18, (s.dwFlags & INIT_STEP_MGR_LINE) ? MGR : INI, "%s", line);
  }
  // Only step 91 has this flag: its failure is reported like a fatal one, but the server goes on
  // without that module.
  return (s.dwFlags & INIT_STEP_NOT_FATAL) ? 1 : 0;
}

// Steps 1 to 5: install path, catalogue, sockets, globals, event source.
static int INIT_Preliminaries(void) {
  INIT_szInstallPath[0] = 0;
  HKEY hKey = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, INIT_INSTALL_KEY, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
    DWORD type = 0, size = sizeof INIT_szInstallPath - 1;
    // A failed read may leave part of a value behind; clearing it leads to the fallback below
    // instead of a broken path.
    if (ml_RegQueryValueEx(hKey, INIT_INSTALL_PATH_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(INIT_szInstallPath),
                           &size) != ERROR_SUCCESS)
      INIT_szInstallPath[0] = 0;
    ml_RegCloseKey(hKey);
  }
  if (!INIT_szInstallPath[0]) {
    // Not installed by a setup: the program's own folder is the install folder.
    char exe[INIT_INSTALL_PATH_SIZE] = "";
    if (!ml_GetModuleFileName(nullptr, exe, sizeof exe)) return 0;
    // Cuts off the program's name: "/opt/app/server" leaves "/opt/app".
    if (char* slash = strrchr(exe, '/')) *slash = 0;
    snprintf(INIT_szInstallPath, sizeof INIT_szInstallPath, "%s", exe);
    INIT_Trace(4, INI, "INIT_S_InitializeModules: no InstallPath in the registry, using [%s]\n", INIT_szInstallPath);
  }
  // Has to come before the table runs, since INIT_ReportEvent builds the text of each event from
  // this catalogue.
  if (!ml_catInit(INIT_szInstallPath, INIT_CATALOGUE_COMPONENT, INIT_CATALOGUE_PRODUCT)) return 0;
  // Sockets: a peer that goes away must not end the process.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    PrintToTrace("INIT_S_InitializeModules: *** WSAStartup() Error ***\n");
    return 0;
  }
  // A queue that passes its abort threshold reaches the manager's reaction.
  MGR_S_RegisterQueueOverflow(MGR_S_MSGQResourcesExceeded);
  // These values are put in place before any row runs, so the steps start from a known state and
  // can change them afterwards.
  MIGRATE_flAllFilesWereMigrated = 1;
  GEN_flForceRedundentConfigurationFiles = 0;
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
  REPLIB_MGR_eLimitedModeReason = 0;
  char commandLine[INIT_PATH_SIZE * 2];
  // The event source is opened only if the command line could be read. A failure of either is
  // traced and does not stop the start.
  if (GetProcessCmdLineArg(commandLine, sizeof commandLine) && OS_STD_EVENT_LOG_S_Init(INIT_EVENT_SOURCE_NAME)) {
    INIT_Trace(4, INI, "Succesfully init event log to OS standart device.\n");
  } else {
    PrintToTrace("Error, can't Init Event log to OS standart device\n");
    INIT_Trace(16, INI, "Error, can't Init Event log to OS standart device\n");
  }
  return 1;
}

// Returns 1 when the walk reaches the end of the table, which includes walks where passed-over
// steps failed, and 0 at the first failure that stops it.
int INIT_S_InitializeModules(void) {
  INIT_flStartRefused = 0;
  INIT_flSyncShareFailed = 0;
  // Preset for the preliminaries, which return only 0 and give no reason; INIT_StepFailed
  // overwrites it once the table is running.
  INIT_sFailure = "the install folder, the message catalogue or the sockets could not be set up";
  INIT_bFailureEvent = false;
  if (!INIT_Preliminaries()) return 0;
  int run = 0, skipped = 0;
  for (const INIT_STEP_def& s : INIT_asSteps) {
    // A row without an operation is traced and counted but cannot fail, so the order of the table
    // can be fixed before a module exists.
    if (!s.pfnStep) {
      INIT_Trace(4, INI, "INIT_S_InitializeModules: step %d [%s] skipped, its module is not built yet\n", s.iNumber,
                 s.pszOperation);
      ++skipped;
      continue;
    }
    // Reported before the call, so a step that waits for long, such as the disk-space loop, is
    // already named while it runs.
    SVCHOST_S_ReportStep(s.iNumber, s.pszOperation);
    // Counted before the outcome is known: the total given at the end includes steps that failed
    // but were passed over, and run plus skipped equals the number of rows.
    ++run;
    if (s.pfnStep()) {
      INIT_Trace(4, INI, "INIT_S_InitializeModules: step %d [%s] done\n", s.iNumber, s.pszOperation);
      continue;
    }
    if (!INIT_StepFailed(s)) return 0;
  }
  // "Started successfully" only once every step has run.
  INIT_ReportEvent(EVENTLOG_SUCCESS, 1531, 1531, VERSION_SERVER_TEXT);
  // Possible only here, well after step 38 has opened the customer log.
  CLOG_Add(1501, VERSION_SERVER_TEXT);
  SVCHOST_S_ReportStarted(run, skipped);
  return 1;
}

// Runs the sequence and settles what a failure leads to: a refused start just returns, a
// configured mail server brings repeated mails, and otherwise the service ends with the recorded
// reason. After success there is nothing left to do.
void INIT_S_QUELMThread(void* pArg) {
  (void)pArg;
  if (INIT_S_InitializeModules()) return;
  printf("INIT_S_QUELMThread: Sorry, initialization failed \n");
  // Flushed at once, because the process may end soon after and buffered output could be lost.
  fflush(stdout);
  // The crash-loop guard asked the service to stop; the close thread ends it.
  if (INIT_flStartRefused) return;
  // With a mail server configured, the administrators are told by mail,
  // every interval, until the service is stopped.
  if (VOK_CONF_sStaticConfiguration.szSMTPServerName[0]) {
    printf("INIT_S_QUELMThread: %s; mailing that the server is down\n", INIT_sFailure.c_str());
    fflush(stdout);
    // Should this call return, control falls through to the report of the failed start-up below.
    HEART_BEAT_S_SendServerIsDownMessageForever();
  }
  // A server that cannot start ends with its reason rather than stay up
  // without its modules.
  SVCHOST_S_StartupFailed(INIT_sFailure.c_str(), INIT_bFailureEvent ? TRUE : FALSE);
}
