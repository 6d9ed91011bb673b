/*
 * Wraps the run-time file calls so that WIN_Open, WIN_Open_WithoutCheck, WIN_Create and WIN_Close
 * pass one at a time under a lock made on first use, while reads, writes and seeks go straight to
 * the descriptor. The three opens meet in WIN_OpenLocked, which makes no new file while no
 * repository is defined. Further down are the trace and console prints, an allocator with guard
 * blocks, a line reader that takes handle-manager handles instead of descriptors, and a stopwatch.
 */
#include "foundation/FileWrappers.h"

#include "foundation/Date.h"
#include "foundation/HandleMgr.h"
#include "platform/LastError.h"
#include "platform/mlFileFunctions.h"
#include "foundation/RepFSI.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

M_SEMAPHORE_HANDLE_def* GEN_hProtectionSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* hPrintfSemaphore = nullptr;
char szProtectedPrintData[PRINT_TO_TRACE_BUFFER_SIZE];
Relaxed<WIN_MIGRATION_CHECK_def> WIN_pfnMigrationCheck = nullptr;

// ---------------------------------------------------------------------------

static std::once_flag FW_lockOnce;

// The lock is made by whichever call comes first; one already stored in the global is kept.
// Creation is tried once only, so after a failure the guards below run without a lock.
static M_SEMAPHORE_HANDLE_def* FW_ProtectionLock(void) {
  std::call_once(FW_lockOnce, [] {
    if (!GEN_hProtectionSemaphore) GEN_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  });
  return GEN_hProtectionSemaphore;
}

int os_interface_init(void) {
  if (!FW_ProtectionLock()) {
    EVENT_LOG_TRACE(18, LIB, "os_interface_init : Can't create GEN_hProtectionSemaphore\n");
    return 0;
  }
  return 1;
}

// Holds GEN_hProtectionSemaphore for a scope (nothing when it cannot be made).
namespace {
struct FW_ProtectionGuard {
  M_SEMAPHORE_HANDLE_def* lock;
  FW_ProtectionGuard() : lock(FW_ProtectionLock()) {
    if (lock) M_SemaphoreTake(lock);
  }
  ~FW_ProtectionGuard() {
    if (lock) M_SemaphoreGive(lock);
  }
};
}  // namespace

// Opens under the lock; with bCheck the file must exist while no repository
// is defined.
static int WIN_OpenLocked(const char* pszPath, int iFlags, bool bCheck, const char* pszCaller) {
  if (!pszPath) return -1;
  FW_ProtectionGuard guard;
  if (bCheck && REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) {
    // Without the create flag the trial cannot make the file, and being read-only it leaves the
    // contents alone.
    int trial = ml_open(pszPath, _O_RDONLY | _O_BINARY);
    if (trial < 0) {
      if (pszCaller) PrintToTrace("%s: %s will not be created\n", pszCaller, pszPath);
      return -1;
    }
    close(trial);
  }
  return ml_open(pszPath, iFlags, _S_IREAD | _S_IWRITE);
}

int WIN_Open(const char* pszPath, int iFlags, int iNoCheck) {
  // Read once into a local, so the pointer tested is the pointer called even if the migration
  // module clears it meanwhile.
  WIN_MIGRATION_CHECK_def check = WIN_pfnMigrationCheck;
  if (check && pszPath) check(pszPath);
  return WIN_Open_WithoutCheck(pszPath, iFlags, iNoCheck);
}

int WIN_Open_WithoutCheck(const char* pszPath, int iFlags, int iNoCheck) {
  return WIN_OpenLocked(pszPath, iFlags, iNoCheck == 0, nullptr);
}

// Takes no iNoCheck, so the existence rule always applies: with no repository defined an existing
// file is still opened and emptied, while a missing one gives -1.
int WIN_Create(const char* pszPath, int iFlags) {
  return WIN_OpenLocked(pszPath, iFlags | _O_CREAT | _O_TRUNC, true, "WIN_Create");
}

// The close is not repeated after EINTR: Linux has released the descriptor by then, and the number
// may already belong to a file another thread has opened.
int WIN_CloseNoSem(int iFd) {
  if (iFd < 0) return 0;
  return close(iFd) == 0 ? 1 : 0;
}

int WIN_Close(int iFd) {
  FW_ProtectionGuard guard;
  return WIN_CloseNoSem(iFd);
}

// The read is repeated only when a signal came before any byte. Fewer bytes than asked for is a
// normal result, and 0 is the end of the file.
int WIN_Read(int iFd, void* pBuffer, unsigned int uCount) {
  if (!pBuffer && uCount) return -1;
  ssize_t n;
  do {
    n = read(iFd, pBuffer, uCount);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

int WIN_Write(int iFd, const void* pBuffer, unsigned int uCount) {
  if (!pBuffer && uCount) return -1;
  size_t done = 0;
  // A short write is continued with the rest. If 60 of 100 bytes are written and the next write
  // fails, 60 is returned, so a caller has to compare the result with uCount; -1 means that
  // nothing was written.
  while (done < uCount) {
    ssize_t n = write(iFd, static_cast<const char*>(pBuffer) + done, uCount - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? static_cast<int>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

LONGLONG WIN_Seek(int iFd, LONG lOffset, int iOrigin) {
  int before = errno;
  int whence = iOrigin == 1 ? SEEK_CUR : iOrigin == 2 ? SEEK_END : SEEK_SET;
  off_t r = (iOrigin < 0 || iOrigin > 2) ? (errno = EINVAL, static_cast<off_t>(-1)) : lseek(iFd, lOffset, whence);
  if (r < 0) {
    EVENT_LOG_TRACE(14, Internal,
                    "WIN_Seek: _lseek failed.  Handle = 0x%x, offset = %d, origin = %d, error = %d (before = %d)\n",
                    (unsigned)iFd, (int)lOffset, iOrigin, errno, before);
    return -1;
  }
  return r;
}

LONGLONG WIN_Tell(int iFd) {
  off_t r = lseek(iFd, 0, SEEK_CUR);
  return r < 0 ? -1 : r;
}

LONGLONG WIN_Filelength(int iFd) {
  struct stat st;
  return fstat(iFd, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : -1;
}

int WIN_SOpen(const char* pszPath, int iFlags, int iShare, int iPermission) {
  if (!pszPath) return -1;
  return ml_sopen(pszPath, iFlags, iShare, iPermission);
}

int WIN_Stat(const char* pszPath, struct stat* pStat) { return pszPath && pStat ? ml_stat(pszPath, pStat) : -1; }

int WIN_Fstat(int iFd, struct stat* pStat) { return pStat && ml_fstat(iFd, pStat) == 0 ? 0 : -1; }

int WIN_Chsize(int iFd, LONGLONG llSize) {
  if (llSize < 0) return -1;
  int r;
  do {
    r = ftruncate(iFd, static_cast<off_t>(llSize));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int WIN_Access(const char* pszPath, int iMode) { return pszPath ? ml_access(pszPath, iMode) : -1; }

intptr_t WIN_Get_osfhandle(int iFd) { return fcntl(iFd, F_GETFD) == -1 ? -1 : static_cast<intptr_t>(iFd); }

int WIN_Delete(const char* pszPath) { return pszPath && ml_unlink(pszPath) == 0 ? 1 : 0; }

int WIN_Rename(const char* pszOld, const char* pszNew) {
  return pszOld && pszNew && ml_MoveFileEx(pszOld, pszNew, 0) ? 1 : 0;
}

int IsFileExists(const char* pszPath) {
  FILE* f = pszPath ? ml_fopen(pszPath, "r") : nullptr;
  if (!f) return 0;
  fclose(f);
  return 1;
}

// ---------------------------------------------------------------------------
// Printing

// Cuts a text longer than 250 bytes to its first 250 bytes and ".".
static void PRINT_CutForTrace(char* pszText) {
  // A text of 251 bytes is the shortest one cut: byte 250 becomes the full stop and byte 251, its
  // old terminator, is written as zero again, so the cut never needs more room than the text had.
  if (strlen(pszText) > PRINT_TO_TRACE_MAX_TEXT) {
    pszText[PRINT_TO_TRACE_MAX_TEXT] = '.';
    pszText[PRINT_TO_TRACE_MAX_TEXT + 1] = 0;
  }
}

// Set on a thread that prints tables for the console's operator.
static thread_local bool PRINT_tlsToConsole = false;

void PRINT_S_ToConsole(int iOn) { PRINT_tlsToConsole = iOn != 0; }

void PrintToTrace(const char* pszFormat, ...) {
  if (!pszFormat) return;
  if (PRINT_tlsToConsole) {
    va_list args;
    va_start(args, pszFormat);
    vprintf(pszFormat, args);
    va_end(args);
    fflush(stdout);
    return;
  }
  // The call-site filter of its level, before anything is formatted.
  if (PRINT_TO_TRACE_LEVEL <= EVENT_LOG_iTraceLevel) return;
  char text[PRINT_TO_TRACE_BUFFER_SIZE];
  va_list args;
  va_start(args, pszFormat);
  if (vsnprintf(text, sizeof text, pszFormat, args) < 0) text[0] = 0;
  va_end(args);
  PRINT_CutForTrace(text);
  EventLog(PRINT_TO_TRACE_LEVEL, GENERAL, "%s", text);
}

static std::once_flag PRINT_lockOnce;

void ProtectedPrintf(const char* pszFormat, ...) {
  if (!pszFormat) return;
  std::call_once(PRINT_lockOnce, [] { hPrintfSemaphore = WIN_DebugSemaphoreCreate(1); });
  // szProtectedPrintData is shared by all threads, so the lock is held from the formatting until
  // the console has the text.
  if (hPrintfSemaphore) M_SemaphoreTake(hPrintfSemaphore);
  va_list args;
  va_start(args, pszFormat);
  if (vsnprintf(szProtectedPrintData, sizeof szProtectedPrintData, pszFormat, args) < 0) szProtectedPrintData[0] = 0;
  va_end(args);
  // The cut is made on a copy, because the console still needs the whole text.
  char trace[PRINT_TO_TRACE_BUFFER_SIZE];
  memcpy(trace, szProtectedPrintData, sizeof trace);
  PRINT_CutForTrace(trace);
  EVENT_LOG_TRACE(PRINT_TO_TRACE_LEVEL, GENERAL, "%s", trace);
  char timeOfDay[DATE_SHORT_TIME_SIZE];
  DATE_CreateShortLocalTimeWinAPI(timeOfDay);
  // "hh:mm:ss:mmm": the first eight characters, then the milliseconds.
  unsigned short ms = static_cast<unsigned short>(atoi(timeOfDay + 9));
  // For "12:34:56:007" the number from offset 9 is 7, and the padding prints it as 12:34:56.007.
  printf("%.8s.%03hu %s", timeOfDay, ms, szProtectedPrintData);
  fflush(stdout);
  if (hPrintfSemaphore) M_SemaphoreGive(hPrintfSemaphore);
}

// ---------------------------------------------------------------------------
// Guarded allocation

void* KZ_SafeMalloc(DWORD dwLength) {
  if (dwLength == 0) return nullptr;
  // A length of 100 takes 132 bytes: the head guard in bytes 0 to 15, the caller's bytes from 16
  // to 115 and the tail guard from 116 to 131. The length is widened first so that one near the
  // DWORD limit does not wrap.
  size_t total = static_cast<size_t>(dwLength) + 2 * KZ_SAFE_GUARD_SIZE;
  BYTE* block = static_cast<BYTE*>(malloc(total));
  if (!block) return nullptr;
  memset(block, KZ_SAFE_GUARD_BYTE, total);
  const KZ_SAFE_PADDING_def pad = {KZ_SAFE_GUARD_WORD, dwLength, KZ_SAFE_GUARD_WORD, KZ_SAFE_GUARD_WORD};
  memcpy(block, &pad, sizeof pad);
  memcpy(block + KZ_SAFE_GUARD_SIZE + dwLength, &pad, sizeof pad);
  return block + KZ_SAFE_GUARD_SIZE;
}

// Takes only pointers from KZ_SafeMalloc, since the 16 bytes in front are read and their address
// is the one malloc gave.
void KZ_SafeFree(void* pMemory) {
  if (!pMemory) return;
  BYTE* block = static_cast<BYTE*>(pMemory) - KZ_SAFE_GUARD_SIZE;
  KZ_SAFE_PADDING_def head;
  memcpy(&head, block, sizeof head);
  // The tail is found through the head's length, so it is read only when the
  // head's guard words are whole.
  bool damaged = head.dwGuard0 != KZ_SAFE_GUARD_WORD || head.dwGuard1 != KZ_SAFE_GUARD_WORD ||
                 head.dwGuard2 != KZ_SAFE_GUARD_WORD ||
                 memcmp(block, block + KZ_SAFE_GUARD_SIZE + head.dwLength, KZ_SAFE_GUARD_SIZE) != 0;
  if (damaged) {
    PrintToTrace("KZ_SafeFree:psPaddingHad is diffrent from psPaddingTail\n");
    DEBUG_STOP_EXECUTION();
  }
  free(block);
}

// ---------------------------------------------------------------------------
// Line reader

int M_GetLine(int iFileHandle, char* pszBuffer, int iSize) {
  if (!pszBuffer || iSize < 2) return -1;
  LONGLONG start = HANDLE_MGR_tell(iFileHandle);
  if (start < 0) return -1;
  int n = HANDLE_MGR_read(iFileHandle, pszBuffer, static_cast<unsigned>(iSize - 1));
  if (n <= 0 || n > iSize - 1) {
    pszBuffer[0] = 0;
    return -1;
  }
  pszBuffer[n] = 0;
  int len = 0;
  while (len < n && pszBuffer[len] != '\r' && pszBuffer[len] != '\n') ++len;
  int end = 0;
  if (len < n) {
    end = 1;
    char c = pszBuffer[len];
    // Two equal characters are two line ends, so LF LF gives an empty line and is not taken as a
    // pair.
    if (len + 1 < n && ((c == '\r' && pszBuffer[len + 1] == '\n') || (c == '\n' && pszBuffer[len + 1] == '\r')))
      end = 2;
  }
  pszBuffer[len + end] = 0;
  // With start 200 and "abc" CR LF, len is 3 and end is 2: the file goes to 205 and 3 is returned.
  // An empty line returns 0, which is why the end of the file is -1.
  if (HANDLE_MGR_lseek(iFileHandle, static_cast<LONG>(start + len + end), 0) < 0) return -1;
  return len;
}

// ---------------------------------------------------------------------------
// Stopwatch

void StartTime(LARGE_INTEGER* pStopwatch) {
  if (pStopwatch) pStopwatch->QuadPart = static_cast<LONGLONG>(DATE_S_GetTime());
}

QWORD EndTime(const LARGE_INTEGER* pStopwatch) {
  if (!pStopwatch) return 0;
  QWORD now = DATE_S_GetTime();
  QWORD start = static_cast<QWORD>(pStopwatch->QuadPart);
  // DATE_qwToMiliSecs is ticks per millisecond, taken as 1000000 when it is 0. At that rate
  // 2500000 ticks give 2500000 * 1000 / 1000000000 = 2, rounded down.
  QWORD perSecond = (DATE_qwToMiliSecs ? DATE_qwToMiliSecs.load() : 1000000) * 1000;
  return now > start ? (now - start) * 1000 / perSecond : 0;
}

void OS_INTERFACE_ReturnFromFunction(const char*, const char*, int) {}
