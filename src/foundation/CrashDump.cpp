/*
 * Writes a progress record and a dump file when a thread faults or a dump is asked for without an
 * exception. StackWalkFilter opens the record and lets one caller through by exchanging a shared
 * flag; CreateMiniDump then sets a jump point and runs the body, which names and opens the dump
 * file and tries the system's dump writer before a plain stack report. A fault on the way comes
 * back through CRASH_S_FaultInDumpWriter to the thread's innermost jump point, so the dump is
 * given up and not the process. CRASH_S_Prime belongs in a normal context beforehand, since
 * GetDate uses the time offset it stores.
 */
#include "foundation/CrashDump.h"

#include "foundation/ServerFlags.h"
#include "platform/LastError.h"
#include "platform/SafeFormat.h"
#include "foundation/EventLog.h"

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

// Taken as the dump writer's type flags, except for CRASH_FULL_MEMORY_SETTING, which DebugHelpDump
// translates.
Relaxed<DWORD> CRASH_dwMiniDumpType = 0;
// Weak, like the two below, so a strong definition elsewhere in the program takes its place. While
// it is null, StackWalkFilter writes its record but makes no dump.
__attribute__((weak)) Published<M_SEMAPHORE_HANDLE_def*> GEN_DumpCreationSemaphore = nullptr;
__attribute__((weak)) char szFilesPath[CRASH_FOLDER_SIZE] = "";
__attribute__((weak)) Relaxed<DWORD> flUserInitiatedResetStack = 0;

// The memory-pool table print of the pools module, when it is linked in.
int MEM_S_ShowTable(void) __attribute__((weak));

// Initial-exec storage lies at a fixed offset from the thread pointer, so a signal handler can
// read it without the lazy allocation that other models may need.
#define CRASH_TLS __attribute__((tls_model("initial-exec")))

namespace {

// Where a fault inside the dump writer goes back to, per thread.
thread_local sigjmp_buf* t_pDumpJump CRASH_TLS = nullptr;

// Local time minus UTC, refreshed from a normal context by CRASH_S_Prime.
Relaxed<long> g_lTimeZoneOffsetSec = 0;
pthread_once_t g_primeOnce = PTHREAD_ONCE_INIT;

// The stack report text; only the one thread that makes the dump uses it.
char g_szStackText[CRASH_STACK_TEXT_SIZE];

// Lives in CreateMiniDump's frame so that the recovery branch there can still reach the open dump
// file. A descriptor of -1 means not open.
struct DumpCtx {
  int fdRecord;
  int fdDump;
  char szDumpPath[1400];
};

void Record(int fd, const char* text) {
  if (fd >= 0) PLAT_SafeWrite(fd, text, strlen(text));
}

// A line for the record and the dump file itself, at most 256 bytes.
void RecordBoth(DumpCtx* c, const char* fmt, DWORD err) {
  char line[256];
  size_t n = PLAT_SafeFormat(line, sizeof line, fmt, err);
  if (c->fdRecord >= 0) PLAT_SafeWrite(c->fdRecord, line, n);
  if (c->fdDump >= 0) PLAT_SafeWrite(c->fdDump, line, n);
}

void PrimeOnce(void) { PLAT_S_PrimeDumpWriter(); }

// Cuts the name to 32 characters and lowers ASCII letters by hand, so DB/Node1 becomes db_node1.
// On failure the text is "0", which still gives a usable file name.
int GetComputerNameLower(char* out, size_t size) {
  struct utsname u;
  if (uname(&u) != 0 || !u.nodename[0]) {
    PLAT_SafeFormat(out, size, "0");
    return 0;
  }
  size_t i = 0;
  for (; u.nodename[i] && i < 32 && i + 1 < size; ++i) {
    char ch = u.nodename[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch == '/' || ch == '\\') ch = '_';  // the name is part of a file name
    out[i] = ch;
  }
  out[i] = 0;
  return 1;
}

// An exception outranks the user-reset flag. The text ends up in both the record and the dump's
// file name.
const char* CauseText(const PLAT_EXCEPTION_INFO_def* ep) {
  if (ep) return "SYSTEM_ERROR";
  return flUserInitiatedResetStack == 1 ? "USER_RESET" : "SYSTEM_RECOVERY";
}

// The regular-file test is needed because access also grants X_OK for a directory that may be
// searched.
int IsExecutable(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// First way: the system's dump writer (a text mini dump, or a full core
// through the core tool).
int DebugHelpDump(DumpCtx* c, PLAT_EXCEPTION_INFO_def* ep) {
  DWORD setting = CRASH_dwMiniDumpType;
  // Handle data is added to whatever type is set.
  DWORD type = (setting == CRASH_FULL_MEMORY_SETTING ? PLAT_DUMP_WITH_FULL_MEMORY : setting) | PLAT_DUMP_WITH_HANDLE_DATA;
  char tool[1100] = "";
  // Only a full dump needs the external tool; otherwise the path stays empty. The product folder,
  // or the current directory without one, is tried first, then the program search. If neither has
  // it, 0 lets the caller fall back to the stack report.
  if (type & PLAT_DUMP_WITH_FULL_MEMORY) {
    char folder[CRASH_FOLDER_SIZE];
    if (GetCommonFolderPath(folder))
      PLAT_SafeFormat(tool, sizeof tool, "%s/%s", folder, CRASH_CORE_TOOL_NAME);
    else
      PLAT_SafeFormat(tool, sizeof tool, "./%s", CRASH_CORE_TOOL_NAME);
    if (c->fdRecord >= 0) PLAT_SafeWriteFormat(c->fdRecord, "DbgHelp.dll path %s\n", tool);
    if (!IsExecutable(tool) && !PLAT_FindProgram(CRASH_CORE_TOOL_NAME, tool, sizeof tool)) {
      RecordBoth(c, "Failed to load library DbgHelp.dll, last error was %u\n", 126);
      return 0;
    }
  }
  Record(c->fdRecord, "Call to GetProcAddress of function MiniDumpWriteDump.\n");
  Record(c->fdRecord, "calling to function MiniDumpWriteDump\n");
  if (PLAT_MiniDumpWriteDump(c->fdDump, c->szDumpPath, type, ep, tool)) {
    Record(c->fdRecord, "MiniDumpWriteDump return true and minidump created.\n");
    return 1;
  }
  RecordBoth(c, "Failed to create minidump, last error was %u\n", GetLastError());
  return 0;
}

// Second way: a stack report of the faulting thread.
int ImageHelpReport(DumpCtx* c, PLAT_EXCEPTION_INFO_def* ep) {
  RecordBoth(c, "Trying to get call stack via imghelp.dll\n", 0);
  // The stack walk starts from the exception's data, so a dump asked for without an exception has
  // only the first way.
  if (!ep) {
    RecordBoth(c, "Exception pointer is NULL cannot extract mini dump\n", 0);
    return 0;
  }
  size_t n = PLAT_StackWalkText(ep, g_szStackText, sizeof g_szStackText);
  PLAT_SafeWriteFormat(c->fdDump, "Unhandled exception in %s, report:\n", CRASH_PROGRAM_NAME);
  PLAT_SafeWrite(c->fdDump, g_szStackText, n);
  return 1;
}

// The memory-pool table, in a guard of its own. 1, or 0 after a fault.
int ShowPoolsGuarded(DumpCtx* c) {
  // The function is declared weak, so its address is null when the pools module is not linked in;
  // that counts as success.
  if (!MEM_S_ShowTable) return 1;
  sigjmp_buf jb;
  // Guards nest: the outer jump point is kept and put back on both ways out, so a later fault goes
  // to CreateMiniDump and not to this frame, which will be gone.
  sigjmp_buf* outer = t_pDumpJump;
  if (sigsetjmp(jb, 1) != 0) {
    t_pDumpJump = outer;
    Record(c->fdRecord,
           "StackWalkFilter(0) catch EXCEPTION_EXECUTE_HANDLER. End and return EXCEPTION_CONTINUE_SEARCH.\n");
    return 0;
  }
  t_pDumpJump = &jb;
  MEM_S_ShowTable();
  t_pDumpJump = outer;
  return 1;
}

// Progress goes to the record step by step, so after a failure its last line shows how far the
// dump came. The pool table is shown only without an exception, and a fault while showing it ends
// the dump before a file is created.
int CreateMiniDumpBody(DumpCtx* c, PLAT_EXCEPTION_INFO_def* ep) {
  if (!ep) {
    PrintToTrace("StackWalkFilter: Started and call to MEM_S_ShowTable\n");
    if (!ShowPoolsGuarded(c)) return 0;
  }
  char computer[CRASH_COMPUTER_NAME_SIZE], os[CRASH_OS_NAME_SIZE], date[CRASH_DATE_SIZE], folder[CRASH_FOLDER_SIZE];
  GetComputerNameLower(computer, sizeof computer);
  if (c->fdRecord >= 0) PLAT_SafeWriteFormat(c->fdRecord, "Computer Name %s\n", computer);
  const char* cause = CauseText(ep);
  if (c->fdRecord >= 0) PLAT_SafeWriteFormat(c->fdRecord, "Dump Cause is  %s\n", cause);
  GetOSName(os, sizeof os);
  if (c->fdRecord >= 0) PLAT_SafeWriteFormat(c->fdRecord, "OS Name %s\n", os);

  GetFolderName(folder);
  GetDate(date);
  // With no known OS version and host1 as the computer, a fault gives a name that ends in
  // _host1_SYSTEM_ERROR.dmp, with WinUnknown ahead of the date.
  PLAT_SafeFormat(c->szDumpPath, sizeof c->szDumpPath, "%s/memory_dump_%s_%s_%s_%s_%s_%s.dmp", folder,
                  CRASH_PROGRAM_NAME, QV_VERSION, os, date, computer, cause);
  // A dump holds the process's memory: readable by the server's account only.
  c->fdDump = open(c->szDumpPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (c->fdDump < 0) {
    Record(c->fdRecord, "Failed to create dump file - can not even write to it");
    return 0;
  }
  int pid = static_cast<int>(getpid());
  if (c->fdRecord >= 0) {
    PLAT_SafeWriteFormat(c->fdRecord, "Create file Name %s\n", c->szDumpPath);
    PLAT_SafeWriteFormat(c->fdRecord, "ProcessID 0x%x (%d)\n", static_cast<unsigned>(pid), pid);
    if (ep) {
      int tid = static_cast<int>(syscall(SYS_gettid));
      PLAT_SafeWriteFormat(c->fdRecord, "ThreadId 0x%x (%d)\n", static_cast<unsigned>(tid), tid);
    }
  }
  // The stack report runs only when the dump writer failed, and goes into the same file after the
  // error lines. If both fail, the file stays on disk with those lines.
  if (!DebugHelpDump(c, ep) && !ImageHelpReport(c, ep)) {
    Record(c->fdRecord,
           "StackWalkFilter: full dump was not created - give opportunity to external applications to catch it.\n");
    close(c->fdDump);
    c->fdDump = -1;
    return 0;
  }
  close(c->fdDump);
  // Marks the file closed, so that a later fault does not make CreateMiniDump close a number that
  // may by then belong to another file.
  c->fdDump = -1;
  Record(c->fdRecord, "StackWalkFilter: ended and return EXCEPTION_EXECUTE_HANDLER.\n");
  return 1;
}

// A signal can end nanosleep early, so the loop goes back to sleep.
void ParkForever(void) {
  for (;;) {
    struct timespec ts = {10, 0};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace

// The writer is primed once, but the offset is read anew at each call and so can follow a change
// to or from summer time. localtime_r is not safe in a signal handler, which is why GetDate uses
// the stored value; before the first call its times are UTC.
void CRASH_S_Prime(void) {
  pthread_once(&g_primeOnce, PrimeOnce);
  time_t now = time(nullptr);
  struct tm lt;
  if (localtime_r(&now, &lt)) g_lTimeZoneOffsetSec = lt.tm_gmtoff;
}

// Must run on the faulting thread, since the jump point is per thread. Without one it simply
// returns, and the fault is the caller's to handle. The pointer is cleared before the jump so that
// a further fault is not sent to the same buffer.
void CRASH_S_FaultInDumpWriter(int iSignal) {
  sigjmp_buf* jb = t_pDumpJump;
  if (jb) {
    t_pDumpJump = nullptr;
    siglongjmp(*jb, iSignal ? iSignal : 1);
  }
}

// The product type matters only for version 6: 6.1 is Win7 on a workstation and Win2k8 on a
// server. Combinations outside the table, such as 6.2 or 5.3, stay WinUnknown.
int GetOSNameForVersion(DWORD dwMajor, DWORD dwMinor, DWORD dwProductType, char* pszBuffer, size_t dwSize) {
  if (!pszBuffer || dwSize == 0) return 0;
  const char* name = "WinUnknown";
  bool server = dwProductType == CRASH_VER_NT_DOMAIN_CONTROLLER || dwProductType == CRASH_VER_NT_SERVER;
  if (dwMajor == 4) {
    name = "WinNT";
  } else if (dwMajor == 5) {
    if (dwMinor == 0) name = "Win2k";
    if (dwMinor == 1) name = "WinXP";
    if (dwMinor == 2) name = "Win2k3";
  } else if (dwMajor == 6 && (dwMinor == 0 || dwMinor == 1)) {
    if (server)
      name = "Win2k8";
    else if (dwProductType == CRASH_VER_NT_WORKSTATION)
      name = dwMinor == 0 ? "WinVista" : "Win7";
  }
  // A larger buffer is still filled only up to CRASH_OS_NAME_SIZE.
  PLAT_SafeFormat(pszBuffer, dwSize < CRASH_OS_NAME_SIZE ? dwSize : CRASH_OS_NAME_SIZE, "%s", name);
  return 1;
}

int GetOSName(char* pszBuffer, size_t dwSize) {
  // Linux reports none of the table's versions: the table's last row.
  return GetOSNameForVersion(0, 0, 0, pszBuffer, dwSize);
}

// Works out the date by arithmetic alone, because it also runs while a fault is handled. The
// buffer must hold CRASH_DATE_SIZE bytes. If the clock fails, it gets a text of zeros that still
// fits a file name.
int GetDate(char* pszBuffer) {
  if (!pszBuffer) return 0;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    PLAT_SafeFormat(pszBuffer, CRASH_DATE_SIZE, "00-00-00_00-00-00.000");
    return 0;
  }
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long long t = static_cast<long long>(ts.tv_sec) + g_lTimeZoneOffsetSec;
  // Rounds down for times before 1970 as well: t = -1 gives day -1 and second 86399, not day 0
  // with a negative time.
  long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  long long secs = t - days * 86400;
  // Civil date from days since 1970-01-01.
  long long z = days + 719468;
  // The calendar repeats every 400 years, or 146097 days. Years are counted from March, which puts
  // the leap day last, so January and February come out as months 10 and 11 and need one year
  // added below. Day 0 gives z = 719468, era 4, yoe 369, doy 306 and mp 10: day 1, month 1, year
  // 1970.
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  PLAT_SafeFormat(pszBuffer, CRASH_DATE_SIZE, "%02d-%s-%02d_%02d-%02d-%02d.%03u", day, kMonths[month - 1],
                  static_cast<int>(((year % 100) + 100) % 100), static_cast<int>(secs / 3600),
                  static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                  static_cast<unsigned>(ts.tv_nsec / 1000000));
  return 1;
}

// With no folder set, files go to the current directory; a longer path is cut to 256 characters.
int GetFolderName(char* pszBuffer) {
  if (!pszBuffer) return 0;
  if (!szFilesPath[0]) {
    PLAT_SafeFormat(pszBuffer, CRASH_FOLDER_SIZE, ".");
    return 1;
  }
  PLAT_SafeFormat(pszBuffer, CRASH_FOLDER_SIZE, "%.256s", szFilesPath);
  return 1;
}

int GetCommonFolderPath(char* pszBuffer) {
  if (!pszBuffer) return 0;
  char common[CRASH_FOLDER_SIZE];
  if (!PLAT_S_GetCommonProgramFilesFolder(common, sizeof common)) return 0;
  size_t n = PLAT_SafeFormat(pszBuffer, CRASH_FOLDER_SIZE, "%s/Corvat/QRM/Quorvane", common);
  // A path that fills the buffer may have been cut and could name another place, so it counts as a
  // failure.
  return n + 1 < CRASH_FOLDER_SIZE ? 1 : 0;
}

int CreateMiniDump(int fdRecord, PLAT_EXCEPTION_INFO_def* pEp) {
  DumpCtx ctx;
  ctx.fdRecord = fdRecord;
  ctx.fdDump = -1;
  ctx.szDumpPath[0] = 0;
  // Locals changed between sigsetjmp and the jump back may be lost unless volatile. Going through
  // a volatile pointer makes the recovery branch read the descriptor again.
  DumpCtx* volatile c = &ctx;
  sigjmp_buf jb;
  sigjmp_buf* outer = t_pDumpJump;
  // Saving the signal mask matters: the jump leaves a signal handler, and without restoring the
  // mask the signal would stay blocked on this thread.
  if (sigsetjmp(jb, 1) != 0) {
    t_pDumpJump = outer;
    Record(c->fdRecord, "StackWalkFilter catch EXCEPTION_EXECUTE_HANDLER. End and return EXCEPTION_CONTINUE_SEARCH.\n");
    if (c->fdDump >= 0) close(c->fdDump);
    return 0;
  }
  // Set only after sigsetjmp has filled the buffer, so a fault never jumps into an unset one.
  t_pDumpJump = &jb;
  int r = CreateMiniDumpBody(c, pEp);
  t_pDumpJump = outer;
  return r;
}

// Answers 0 only when the record file cannot be opened. A failed dump still gives 1, so the
// record, not the result, tells what happened.
int StackWalkFilter(PLAT_EXCEPTION_INFO_def* pEp) {
  char folder[CRASH_FOLDER_SIZE], path[CRASH_FOLDER_SIZE + 32], date[CRASH_DATE_SIZE];
  GetFolderName(folder);
  PLAT_SafeFormat(path, sizeof path, "%s/%s", folder, CRASH_RECORD_FILE_NAME);
  // open applies its mode only to a file it creates, so the old record is removed first.
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  GetDate(date);
  PLAT_SafeWriteFormat(fd, "StackWalkFilter Started %s\n", date);

  M_SEMAPHORE_HANDLE_def* lock = GEN_DumpCreationSemaphore;
  if (!lock) {
    Record(fd, "StackWalkFilter end and return EXCEPTION_EXECUTE_HANDLER (GEN_DumpCreationSemaphore is NULL)\n");
    close(fd);
    return 1;
  }
  // Bounded: a thread that died holding the lock must not block the crash path.
  int taken = M_SemaphoreTakeWithTimeout(lock, 5000);
  // The exchange makes exactly one caller the dumper even after a time-out.
  DWORD already = MGR_flStackDumped.exchange(1u, std::memory_order_seq_cst);
  // Given back only if it was taken. The semaphore covers just the exchange and is free again
  // before the dump is written.
  if (taken) M_SemaphoreGive(lock);
  if (already == 1) {
    if (!pEp) {
      Record(fd, "StackWalkFilter end and return EXCEPTION_EXECUTE_HANDLER (ep == NULL)\n");
      close(fd);
      return 1;
    }
    // Another caller has claimed the dump. A faulting thread cannot go on, so it closes its record
    // and sleeps here for good.
    close(fd);
    ParkForever();
  }
  CreateMiniDump(fd, pEp);
  close(fd);
  return 1;
}
