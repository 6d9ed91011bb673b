/*
 * Turns calls on the abstract interfaces into calls on the event log, the memory pools, the debug
 * semaphores and the handle manager, converting results on the way: a handle of -1 becomes 0, a
 * close status of 0 becomes true. Both loggers share one formatter and differ in the module they
 * pass. A pool hands out nothing until its init has succeeded. File handles travel as unsigned
 * long from open_file and are cast back to int by read, write and close_file. Guard works on an
 * ISemaphore and remembers whether it has taken it.
 */
#include "foundation/Infrastructure.h"

#include "foundation/HandleMgr.h"
#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

using namespace KZ_INFRASTRUCTURE;

// ---------------------------------------------------------------------------
// Interfaces with a body of their own

int IFileIO::Init(const char* pszPath) {
  if (!pszPath) return 0;
  // The length is capped at PATH_SIZE and the array has one byte more, so the terminator fits even
  // at index 1024. A longer path is cut without notice and still answers 1.
  size_t n = strnlen(pszPath, PATH_SIZE);
  memcpy(m_szPath, pszPath, n);
  m_szPath[n] = 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Loggers

// Formats into the adapter's buffer and writes the text as it is.
static void INFRA_Trace(int iModule, eLogSeverity eSeverity, const char* pszFormat, va_list args) {
  int level;
  switch (eSeverity) {
    case eLogInformation: level = INFRA_LOGGER_LEVEL_INFORMATION; break;
    case eLogWarning: level = INFRA_LOGGER_LEVEL_WARNING; break;
    case eLogError: level = INFRA_LOGGER_LEVEL_ERROR; break;
    default: return;
  }
  // The level must be strictly above the trace level: at a trace level of 8, warnings (8) are
  // dropped and errors (18) pass. Testing first also spares suppressed lines the formatting.
  if (level <= EVENT_LOG_iTraceLevel || !pszFormat) return;
  char text[INFRA_LOGGER_BUFFER_SIZE];
  if (vsnprintf(text, sizeof text, pszFormat, args) < 0) return;
  // The finished text is passed as an argument, so a percent sign in it is not read as a
  // conversion a second time.
  EventLog(level, iModule, "%s", text);
}

bool LoggerObj::trace(eLogSeverity eSeverity, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  INFRA_Trace(LIB, eSeverity, pszFormat, args);
  va_end(args);
  return true;
}

bool RepLoggerObj::trace(eLogSeverity eSeverity, const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  INFRA_Trace(REP, eSeverity, pszFormat, args);
  va_end(args);
  return true;
}

// ---------------------------------------------------------------------------
// Memory pool adapter

bool MemPoolObj::init(unsigned int uiChunkSize, int iTag) {
  // A repeated call keeps the first pool, even when the chunk size or tag differs.
  if (m_flInitialized) return true;
  char name[MEM_POOL_NAME_SIZE];
  snprintf(name, sizeof name, INFRA_MEMPOOL_NAME_FORMAT, iTag);
  if (!MEM_S_CreateMEMPool(&m_sPool, uiChunkSize, INFRA_MEMPOOL_INITIAL_CHUNKS, INFRA_MEMPOOL_GROWTH, name))
    return false;
  // Set only after the pool exists, so a failed init leaves the adapter unusable but can be tried
  // again.
  m_flInitialized = true;
  return true;
}

void* MemPoolObj::alloc() { return m_flInitialized ? MEM_S_GetChunk(&m_sPool) : nullptr; }

void* MemPoolObj::alloc_multiple(unsigned int) { return nullptr; }

bool MemPoolObj::free(void* pChunk) {
  if (!m_flInitialized || !pChunk) return false;
  return MEM_S_FreeChunk(&m_sPool, pChunk) == 1;
}

bool MemPoolObj::free_multiple(void*) { return false; }

// ---------------------------------------------------------------------------
// Lock adapter

SemaphoreObj::SemaphoreObj(bool flTaken) : m_hSemaphore(WIN_DebugSemaphoreCreate(flTaken ? 0 : 1)) {
  // The starting count is 0 when flTaken is set, so the first lock() waits until somebody calls
  // unlock(); otherwise it is 1 and the first lock() passes at once.
  if (!m_hSemaphore) EVENT_LOG_TRACE(18, LIB, "SemaphoreObj::SemaphoreObj: can't create the semaphore\n");
}

SemaphoreObj::~SemaphoreObj() {
  if (m_hSemaphore) WIN_DebugSemaphoreDelete(m_hSemaphore);
}

bool SemaphoreObj::lock() {
  if (!m_hSemaphore) return false;
  M_SemaphoreTake(m_hSemaphore);
  return true;
}

bool SemaphoreObj::unlock() {
  if (!m_hSemaphore) return false;
  M_SemaphoreGive(m_hSemaphore);
  return true;
}

// ---------------------------------------------------------------------------
// Repository file access

// The temporary name of a job file: the last three characters become "TMP"
// (control files, "...CTL"), "DTP" ("BITMAP.DAT") or "STP" (signature files,
// "...SIG"). False for any other name.
static bool INFRA_MakeTemporaryName(char* pszFullName, const char* pszFileName) {
  size_t nameLength = strlen(pszFileName);
  size_t fullLength = strlen(pszFullName);
  if (nameLength < 3 || fullLength < 3) return false;
  // The suffix is compared without regard to case, while the replacement is always upper case. A
  // bitmap must match by its whole name, so another .DAT file is refused.
  const char* suffix = pszFileName + nameLength - 3;
  const char* replacement;
  if (strcasecmp(suffix, "CTL") == 0)
    replacement = "TMP";
  else if (strcasecmp(pszFileName, "BITMAP.DAT") == 0)
    replacement = "DTP";
  else if (strcasecmp(suffix, "SIG") == 0)
    replacement = "STP";
  else
    return false;
  // pszFullName ends with the file name, so its last three characters are the ones to replace. The
  // length stays the same and the terminator is untouched.
  memcpy(pszFullName + fullLength - 3, replacement, 3);
  return true;
}

// The path length argument is ignored; the volume path is read up to its terminator. For
// "TMP@REP:/", job 7 and "BITMAP.DAT" the name is first "REP:/\JOB7\BITMAP.DAT", then becomes
// "REP:/\JOB7\BITMAP.DTP".
unsigned long RepositoryAccessObj::open_file(const char* pszVolumePath, unsigned long, unsigned long ulJobId,
                                             const char* pszFileName, Mode eMode) {
  int flags;
  switch (eMode) {
    case eRead: flags = _O_RDONLY | _O_BINARY; break;
    case eCreate: flags = _O_RDWR | _O_CREAT | _O_BINARY; break;
    case eReadWrite: flags = _O_RDWR | _O_BINARY; break;
    default: return 0;
  }
  if (!pszVolumePath || !pszFileName) return 0;

  // sizeof counts the terminator, so one is taken off: 4 characters are compared and skipped.
  const size_t prefixLength = sizeof(VCMLIB_INIT_TEMPORARY_PREFIX) - 1;
  bool temporary = strncmp(pszVolumePath, VCMLIB_INIT_TEMPORARY_PREFIX, prefixLength) == 0;
  const char* volumePath = temporary ? pszVolumePath + prefixLength : pszVolumePath;
  char fullName[INFRA_REPOSITORY_NAME_SIZE];
  int n = snprintf(fullName, sizeof fullName, INFRA_REPOSITORY_NAME_FORMAT, volumePath, static_cast<int>(ulJobId),
                   pszFileName);
  // snprintf returns the length the whole name needs, so a value of 4096 or more means it was cut.
  // Refusing it avoids opening a different file, and guarantees that n + 1 bytes fit the copies
  // below.
  if (n < 0 || n >= static_cast<int>(sizeof fullName)) {
    EVENT_LOG_TRACE(18, LIB, "RepositoryAccessObj::open_file: file name too long: '%s'\n", pszFileName);
    return 0;
  }

  int handle;
  if (temporary) {
    char liveName[INFRA_REPOSITORY_NAME_SIZE];
    // The live name is saved first because the next call rewrites fullName in place.
    memcpy(liveName, fullName, static_cast<size_t>(n) + 1);
    if (!INFRA_MakeTemporaryName(fullName, pszFileName)) return 0;
    handle = HANDLE_MGR_Open(fullName, flags, 0);
    // Only reading falls back to the live file. Creating or updating through a temporary path
    // fails instead, so such a call cannot open the live file for writing.
    if (handle == -1 && eMode == eRead) {
      memcpy(fullName, liveName, static_cast<size_t>(n) + 1);
      handle = HANDLE_MGR_Open(fullName, flags, 0);
    }
  } else {
    handle = HANDLE_MGR_Open(fullName, flags, 0);
  }
  if (handle == -1) return 0;

  if (HANDLE_MGR_lseek(handle, 0, 0) == -1) {
    EVENT_LOG_TRACE(18, LIB, "RepositoryAccessObj::open_file: M_Seek failed for file: '%s', file handle 0x%x", fullName,
                    handle);
    // The caller gets 0 and so has nothing to close; the handle must be released here.
    HANDLE_MGR_Close(handle);
    return 0;
  }
  return static_cast<unsigned long>(handle);
}

bool RepositoryAccessObj::close_file(unsigned long ulHandle) {
  return HANDLE_MGR_CloseAndFlush(static_cast<int>(ulHandle)) == 0;
}

int RepositoryAccessObj::read(unsigned long ulHandle, void* pBuffer, unsigned int uiLength) {
  return HANDLE_MGR_read(static_cast<int>(ulHandle), pBuffer, uiLength);
}

int RepositoryAccessObj::write(unsigned long ulHandle, const void* pBuffer, unsigned int uiLength) {
  return HANDLE_MGR_write(static_cast<int>(ulHandle), pBuffer, uiLength);
}

// ---------------------------------------------------------------------------
// Guard

Guard::Guard(ISemaphore* piSemaphore, bool flLockNow) : m_piSemaphore(piSemaphore), m_flHeld(false) {
  if (flLockNow) lock();
}

// Harmless after an early unlock(), which has already cleared the held flag.
Guard::~Guard() { unlock(); }

void Guard::lock() {
  // A second lock() on the same guard is ignored; taking the semaphore again would make the thread
  // wait for itself.
  if (m_piSemaphore && !m_flHeld) {
    m_piSemaphore->lock();
    m_flHeld = true;
  }
}

void Guard::unlock() {
  // The flag is set only with a non-null semaphore, so no null test is needed here.
  if (m_flHeld) {
    m_piSemaphore->unlock();
    m_flHeld = false;
  }
}
