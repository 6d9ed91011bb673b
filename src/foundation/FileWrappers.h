// The thin operating-system interface under the handle manager and the trace:
// run-time descriptor wrappers that serialise opening and closing and create
// no file while no repository is defined, the one-line trace print, a guarded
// allocation with guard blocks on both sides, a line reader over
// handle-manager files and a millisecond stopwatch.
//
// Paths are the server's UTF-8 path texts (mapped to Linux paths by the
// platform layer); flags and modes are the run-time library's numbers
// (_O_RDWR, _O_CREAT, _S_IREAD ... of mlFileFunctions.h).
// Descriptor calls give -1 on failure. Modules reach files through the handle
// manager (HandleMgr.h); the handle manager and the repository file store are
// the users of these wrappers.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"

#include <cstdint>
#include <sys/stat.h>

// Constants
// The guard word of the guarded allocation and the size of each guard block.
#define KZ_SAFE_GUARD_WORD 0x5A5A5A5Au
#define KZ_SAFE_GUARD_BYTE 0x5A
#define KZ_SAFE_GUARD_SIZE 16
// PrintToTrace: formatting buffer and the longest text kept whole.
#define PRINT_TO_TRACE_BUFFER_SIZE 1024
#define PRINT_TO_TRACE_MAX_TEXT 250
#define PRINT_TO_TRACE_LEVEL 4

// A broken internal assumption; execution always goes on after it.
#define DEBUG_STOP_EXECUTION() PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__)

// Records
// The guard block in front of and behind a guarded allocation.
struct KZ_SAFE_PADDING_def {
  DWORD dwGuard0;  // 0x5A5A5A5A
  DWORD dwLength;  // the caller's length
  DWORD dwGuard1;
  DWORD dwGuard2;
};
static_assert(sizeof(KZ_SAFE_PADDING_def) == KZ_SAFE_GUARD_SIZE);

// The old-file migration check run by WIN_Open before each open (set by the
// migration module while files may still need migrating; null: none).
typedef void (*WIN_MIGRATION_CHECK_def)(const char* pszPath);

// Globals
// Serialises WIN_Open, WIN_Open_WithoutCheck, WIN_Create and WIN_Close.
extern M_SEMAPHORE_HANDLE_def* GEN_hProtectionSemaphore;
// The lock of the print routines, made by their first use.
extern M_SEMAPHORE_HANDLE_def* hPrintfSemaphore;
// The text buffer of ProtectedPrintf.
extern char szProtectedPrintData[PRINT_TO_TRACE_BUFFER_SIZE];
extern Relaxed<WIN_MIGRATION_CHECK_def> WIN_pfnMigrationCheck;

// Operations
// Creates GEN_hProtectionSemaphore; 1, or 0.
int os_interface_init(void);

// Runs the migration check, then opens as WIN_Open_WithoutCheck.
int WIN_Open(const char* pszPath, int iFlags, int iNoCheck);
// While no repository is defined and iNoCheck is 0 only an existing file is
// opened; otherwise opens with the flags (permission read and write).
int WIN_Open_WithoutCheck(const char* pszPath, int iFlags, int iNoCheck);
// WIN_Open_WithoutCheck with create and truncate added.
int WIN_Create(const char* pszPath, int iFlags);
// 1 on success, 0.
int WIN_Close(int iFd);
int WIN_CloseNoSem(int iFd);
int WIN_Read(int iFd, void* pBuffer, unsigned int uCount);
int WIN_Write(int iFd, const void* pBuffer, unsigned int uCount);
// The new position, or -1 (logged).
LONGLONG WIN_Seek(int iFd, LONG lOffset, int iOrigin);
LONGLONG WIN_Tell(int iFd);
LONGLONG WIN_Filelength(int iFd);
int WIN_SOpen(const char* pszPath, int iFlags, int iShare, int iPermission);
// 0, or -1.
int WIN_Stat(const char* pszPath, struct stat* pStat);
int WIN_Fstat(int iFd, struct stat* pStat);
int WIN_Chsize(int iFd, LONGLONG llSize);
// Modes 0 exists, 2 write, 4 read, 6 both; 0 when granted, else -1.
int WIN_Access(const char* pszPath, int iMode);
// The system's handle behind a descriptor (on Linux the descriptor itself), or -1.
intptr_t WIN_Get_osfhandle(int iFd);
// 1 on success, 0.
int WIN_Delete(const char* pszPath);
// Renames without replacing an existing target; non-zero on success.
int WIN_Rename(const char* pszOld, const char* pszNew);
// 1 when the file opens for reading, else 0.
int IsFileExists(const char* pszPath);

// While on (per thread), PrintToTrace prints the whole text to the console
// instead of the trace: the console's debug keys show their tables so.
void PRINT_S_ToConsole(int iOn);

// Writes the text to the trace like PrintToTrace and the whole text to the
// console with the time of day.
void ProtectedPrintf(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// A guarded allocation of dwLength bytes, every byte 0x5A; null for 0 or no memory.
void* KZ_SafeMalloc(DWORD dwLength);
// Checks the guard blocks (a damaged one is traced) and frees the block.
void KZ_SafeFree(void* pMemory);

// Reads the next line of a handle-manager file: the buffer keeps the line,
// its end (CR, LF, CR LF or LF CR) and a NUL; the file is left at the next
// line. Returns the line's length without its end; -1 on a failure or at the
// end of the file. A line longer than iSize - 1 comes back in pieces.
int M_GetLine(int iFileHandle, char* pszBuffer, int iSize);

// Stopwatch on the fine clock: StartTime stores the counter, EndTime gives the
// milliseconds since then.
void StartTime(LARGE_INTEGER* pStopwatch);
QWORD EndTime(const LARGE_INTEGER* pStopwatch);

// An empty hook the start-up sequence calls when it returns.
void OS_INTERFACE_ReturnFromFunction(const char* pszName, const char* pszFile, int iLine);
