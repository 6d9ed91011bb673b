// The trace log: every module writes module-tagged, levelled lines through
// EventLog. The level filter sits at the call site: EVENT_LOG_TRACE formats
// and writes a line only when its level is above the configured trace level;
// EventLog itself filters only by "Event Log Enabled", its initialised flag
// and the module mask.
//
// A line reads "[Jun 2 10:05:03:127]( 1a2b)->I4.GENERAL  \t:\ttext": the
// date and local time, the thread, the level kind (I information up to 6, W
// warning 7-12, E error 13-20, "Always" for the start-up banner, level 50)
// with the level, the module's name, and the text. A message longer than 196
// characters becomes several lines joined by "..". Lines go into 40 cyclic
// files "QUOR_VANE_SERVER001.sf" to "QUOR_VANE_SERVER040.sf" in the data
// folder (SFile.h), number 040 being the one written.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "foundation/SFile.h"

// Constants
#define EVENT_LOG_NUMBER_OF_FILES 40
#define EVENT_LOG_FILE_BASE "QUOR_VANE_SERVER"
#define EVENT_LOG_FORMAT_SIZE 1024
#define EVENT_LOG_PIECE_SIZE 196
#define EVENT_LOG_MAX_LINE 499
#define EVENT_LOG_LEVEL_ALWAYS 50
#define EVENT_LOG_TIME_STAMP_SIZE 30
#define EVENT_LOG_TIME_ZONE_REFRESH_SECS 60
#define EVENT_LOG_EARLY_LINES_MAX 4096
// The data folder below the common application-data folder.
#define EVENT_LOG_DATA_FOLDER "Corvat/QRM/Quorvane/server"

// Records
enum EVENT_LOG_MODULE_def {
  EVENT_LOG_MODULE_NONE = 0,
  Internal = 1,
  INI = 2,
  VOK_Agent = 3,
  MSG_Q = 4,
  VAB_VAC = 5,
  LIB = 6,
  KZ_CLI = 7,
  KZ_AGENT = 8,
  BITMAP = 9,
  CONF = 10,
  VER = 11,
  GENERAL = 12,
  SECURITY = 13,
  CDP = 14,
  BRK_MOUNT = 15,
  VXFS = 16,
  FSI = 17,
  DM = 18,
  MGR = 19,
  JOB = 20,
  FC = 21,
  CATALOG = 22,
  COW_SYNC = 23,
  VM_IF = 24,
  AGI = 25,
  DISK_C = 26,
  REP = 27,
  DAS = 28,
  USER = 29,
  CIFS = 30,
  FS = 31,
  NTFS = 32,
  EXT2 = 33,
  UFS = 34,
  MIGRATE = 35,
  DR = 36,
  DDLM = 37,
  SEARCH = 38,
  ADV_SRCH = 39,
  HEARTBEAT = 40,
  ISCSILIB = 41,
  REISER_FS = 42,
  EVENT_LOG_MODULES_COUNT = 43
};

// Globals
extern const char EVENT_LOG_szModuleNames[EVENT_LOG_MODULES_COUNT][32];
// Set by the start-up sequence once EVENT_LOG_S_Init has succeeded.
extern Published<DWORD> EVENT_LOG_flIsInitialized;
// A module writes only while bit (module mod 32) is set.
extern Relaxed<DWORD> EVENT_LOG_dwModuleMasking;
// "Event Log Enabled" (default 1) and "Event Log Trace Level" (default 1);
// the general configuration sets them.
extern Relaxed<DWORD> EVENT_LOG_flEnabled;
extern Relaxed<int> EVENT_LOG_iTraceLevel;
// The trace's file set and its base name "<data folder>/QUOR_VANE_SERVER".
extern SFILE_def EventLOG_sSFILE;
extern char szEventLogFileName[SFILE_NAME_SIZE];
extern char EVENT_LOG_szFileName[SFILE_NAME_SIZE];
// Serialises the customer log's entries (CLog.h).
extern M_SEMAPHORE_HANDLE_def* EVENT_LOG_hDumpSemaphore;
// Time-zone state: the local offset from UTC in seconds and when it was
// last computed; the time and clock of the first computation.
extern Relaxed<LONG> EventLog_ulLocalTimeZoneInSec;
extern Relaxed<DWORD> EVENT_LOG_sLastUpdateTimeZoneTime;
extern Relaxed<DWORD> sStartTimeInSecs;
extern Relaxed<LONGLONG> sStartingClockTick;

// Operations
// Writes one message (several records when long); 1 when the (last) record
// was written, else 0.
int EventLog(int iLevel, int iModule, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
// One record from a ready text (never formatted again); 1 written, 0 not.
int EventLog_wrapted(int iLevel, int iModule, const char* pszText);

// One-line debug print of every module: level 4 under GENERAL; a text longer
// than 250 bytes is cut to its first 250 bytes followed by "." (FileWrappers.h).
void PrintToTrace(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Lines before the trace opens. Every line written while the trace is not
// open yet (EVENT_LOG_flIsInitialized 0) is kept, up to
// EVENT_LOG_EARLY_LINES_MAX lines (later ones are counted), and written when
// the start-up opens the trace.
// Keeps one line (a whole message, cut into records when written).
void EVENT_LOG_S_KeepEarlyLine(int iLevel, int iModule, const char* pszText);
// Writes the kept lines to the trace, each when its level is above the
// configured trace level, and forgets them; a count of lines that did not fit
// follows them.
void EVENT_LOG_S_FlushEarlyLines(void);
// For console mode: prints to standard output the kept lines of at least that
// level, and every such line kept from now on, until the trace opens; 0
// stops it.
void EVENT_LOG_S_EchoEarlyLines(int iMinLevel);

// Prepares the debug prints (DebugPrint.h) and the trace's file set; 1, or 0
// when the customer log's lock cannot be made.
int EVENT_LOG_S_Init(void);
int EVENT_LOG_S_Init1(void);
// Stops all trace output for good; 0 when it was already off, else 1.
int EVENT_LOG_S_Terminate(void);
// The local time of day "hh:mm:ss:mmm" into a buffer of at least 30 bytes.
void GetLocalDateTimeStamp(char* pszBuffer);
// Recomputes the time-zone state.
void EVENT_LOG_SetTimeZoneParameters(void);
// The data folder (szFilesPath once the start-up sequence has set it, else
// "<common application data>/Corvat/QRM/Quorvane/server"), created when
// missing, into pszOut; 1, or 0 when it does not fit.
int EVENT_LOG_S_GetFilesPath(char* pszOut, DWORD dwSize);

// The call-site filter: formats and writes only above the configured level.
#define EVENT_LOG_TRACE(level, module, ...)                                        \
  do {                                                                             \
    if ((level) > EVENT_LOG_iTraceLevel) EventLog((level), (module), __VA_ARGS__); \
  } while (0)
