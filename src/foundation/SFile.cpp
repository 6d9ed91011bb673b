/*
 * Writes and reads a log spread over numbered files of fixed-length lines. SFILE_Initialize counts
 * the lines already on disk and creates the set's lock; after that SFILE_Printf appends at the end
 * of file N and rotates when it is full, while SFILE_ReadBlock turns an absolute line number into
 * a file and an offset. Line numbers are not stored in the files: they follow from dwNextLine and
 * the file sizes, counted back from the newest file. Writing, reading and cleaning take the set's
 * lock, so sizes and counters agree while one of them works.
 */
#include "foundation/SFile.h"

#include "foundation/Date.h"
#include "platform/mlFileFunctions.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Shared by all sets: the set that passes the name test in SFILE_DecideKeepOldFiles decides it,
// and rotation of the others follows it.
Relaxed<DWORD> SFILE_flKeepOldFiles = 0;
Published<DWORD> SFILE_flKeepOldFilesInitialized = 0;

// These three bytes make a file 256 * n + 3 bytes long; dividing by the line size rounds them
// away.
static const unsigned char SFILE_abBom[3] = {0xEF, 0xBB, 0xBF};

// "<base>NNN.sf" of file number iFile.
static void SFILE_FileName(const char* pszBase, INT iFile, char* pszOut, size_t dwSize) {
  // File 7 of base "LOG" becomes "LOG007.sf". The limit of 999 in SFILE_Initialize keeps the
  // number at three digits.
  snprintf(pszOut, dwSize, "%s%03u%s", pszBase, static_cast<unsigned>(iFile), SFILE_EXTENSION);
}

// Size of a file, -1 when it is missing.
static LONGLONG SFILE_FileSize(const char* pszPath) {
  struct stat st;
  return ml_stat(pszPath, &st) == 0 ? static_cast<LONGLONG>(st.st_size) : -1;
}

int SFILE_S_Init(void) {
  SFILE_flKeepOldFiles = 0;
  SFILE_flKeepOldFilesInitialized = 0;
  return 1;
}

DWORD SFILE_S_GetTotalFilesLength(const char* pszBaseName, INT iNumberOfFiles) {
  if (!pszBaseName) return 0;
  DWORD lines = 0;
  char name[SFILE_NAME_SIZE + 16];
  for (INT f = iNumberOfFiles; f >= 1; --f) {
    SFILE_FileName(pszBaseName, f, name, sizeof name);
    LONGLONG size = SFILE_FileSize(name);
    // A gap ends the count, since older files behind it would not be consecutive. With N = 3,
    // sizes 2,563 and 2,560,003 for files 3 and 2 and no file 1, the result is 10 + 10,000 =
    // 10,010 lines.
    if (size < 0) break;
    lines += static_cast<DWORD>(size / SFILE_LINE_SIZE);
  }
  return lines;
}

int SFILE_Initialize(SFILE_def* psSet, const char* pszBaseName, INT iNumberOfFiles) {
  // Numbers above 999 would need a fourth digit, for which the length test below leaves no room.
  if (!psSet || !pszBaseName || !pszBaseName[0] || iNumberOfFiles < 1 || iNumberOfFiles > 999) return 0;
  size_t len = strlen(pszBaseName);
  // Room for the number and the extension within the name size.
  if (len + 3 + strlen(SFILE_EXTENSION) >= SFILE_NAME_SIZE) return 0;
  memset(psSet, 0, sizeof *psSet);
  memcpy(psSet->szBaseName, pszBaseName, len + 1);
  psSet->iNumberOfFiles = iNumberOfFiles;
  psSet->dwNextLine = SFILE_S_GetTotalFilesLength(pszBaseName, iNumberOfFiles);
  psSet->dwFirstLine = 0;
  psSet->hLock = WIN_DebugSemaphoreCreate(1);
  return psSet->hLock ? 1 : 0;
}

// The keep-old-files decision, made once at the first line of the trace log
// (under the trace log's lock).
static void SFILE_DecideKeepOldFiles(const SFILE_def* psSet) {
  // Sets with another name return without deciding; until the decision is made the flag stays 0
  // and rotation deletes file 1.
  if (SFILE_flKeepOldFilesInitialized || !strstr(psSet->szBaseName, SFILE_KEEP_DECIDING_NAME)) return;
  char name[SFILE_NAME_SIZE + 16];
  snprintf(name, sizeof name, "%s%s", psSet->szBaseName, SFILE_KEEP_EXTENSION);
  SFILE_flKeepOldFiles = SFILE_FileSize(name) >= 0 ? 1 : 0;
  SFILE_flKeepOldFilesInitialized = 1;
}

// Moves file 1 aside under "<base>_<date><underscores>.sf"; 1 when moved.
static int SFILE_KeepOldestFile(const SFILE_def* psSet, const char* pszOldest) {
  char date[DATE_RESTORE_SIZE];
  DATE_CreateDateRestore(static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000), date);
  char underscores[SFILE_KEEP_MAX_UNDERSCORES + 1] = "";
  char kept[SFILE_NAME_SIZE + DATE_RESTORE_SIZE + SFILE_KEEP_MAX_UNDERSCORES + 16];
  // Tries the dated name without an underscore, then with one more per round. At 64 it stops
  // looking and tries the move under that last name; the array has 65 bytes for 64 underscores and
  // the terminator.
  for (int run = 0;; ++run) {
    snprintf(kept, sizeof kept, "%s%s%s%s%s", psSet->szBaseName, "_", date, underscores, SFILE_EXTENSION);
    if (SFILE_FileSize(kept) < 0 || run == SFILE_KEEP_MAX_UNDERSCORES) break;
    underscores[run] = '_';
    underscores[run + 1] = 0;
  }
  return ml_MoveFileEx(pszOldest, kept, 0) ? 1 : 0;
}

// Moves every file down by one, dropping (or keeping) file 1.
static void SFILE_Rotate(SFILE_def* psSet) {
  char older[SFILE_NAME_SIZE + 16], newer[SFILE_NAME_SIZE + 16];
  // Going upwards frees a name before the next file needs it. With N = 3: file 1 goes, 2 becomes
  // 1, 3 becomes 2. With N = 1 the loop does nothing and the truncating open in SFILE_Printf
  // empties the file.
  for (INT i = 2; i <= psSet->iNumberOfFiles; ++i) {
    SFILE_FileName(psSet->szBaseName, i - 1, older, sizeof older);
    SFILE_FileName(psSet->szBaseName, i, newer, sizeof newer);
    if (i == 2) {
      LONGLONG size = SFILE_FileSize(older);
      int gone = 0;
      // When file 1 could be neither removed nor renamed, gone stays 0 and the first line does not
      // move.
      if (size >= 0) gone = SFILE_flKeepOldFiles ? SFILE_KeepOldestFile(psSet, older) : ml_unlink(older) == 0;
      // The oldest kept line moves on by the lines of the file that went.
      if (gone) psSet->dwFirstLine += static_cast<DWORD>(size / SFILE_LINE_SIZE);
    } else {
      // Usually the preceding pass has already moved this file away; the unlink clears the name if
      // it is still there.
      ml_unlink(older);
    }
    ml_MoveFileEx(newer, older, 0);
  }
}

// Opens file N for appending, creating it when missing; its size in *pllSize.
static int SFILE_OpenCurrent(SFILE_def* psSet, LONGLONG* pllSize) {
  char name[SFILE_NAME_SIZE + 16];
  SFILE_FileName(psSet->szBaseName, psSet->iNumberOfFiles, name, sizeof name);
  int fd = ml_open(name, _O_RDWR | _O_CREAT | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  *pllSize = st.st_size;
  return fd;
}

// Formats one 256-byte line: blank-padded, line breaks and NULs blanked, a
// cut text marked with "...", a line feed at the end.
static void SFILE_FormatLine(char* pszLine, const char* pszFormat, va_list args) {
  char text[SFILE_FORMAT_LIMIT + 1];
  memset(text, ' ', SFILE_LINE_SIZE);
  // The result is the length the full text would have, which may exceed the buffer, so it is
  // compared below but not used as an index unless it is under 256.
  int n = vsnprintf(text, sizeof text, pszFormat, args);
  if (n < 0) {
    n = 0;
    text[0] = 0;
  }
  if (n < SFILE_LINE_SIZE) {
    // The terminator and everything after it were blanks before formatting.
    text[n] = ' ';
  } else if (n > SFILE_LINE_SIZE) {
    // The dots take columns 252 to 254 and the line feed column 255, so a text of 300 characters
    // keeps its first 252.
    memcpy(text + 252, "...", 3);
  }
  // A line break inside the text would split the record for readers; blanking it, also at the end
  // of the format, keeps one record on one line.
  for (int i = 0; i < SFILE_LINE_SIZE; ++i)
    if (text[i] == '\n' || text[i] == '\r' || text[i] == 0) text[i] = ' ';
  memcpy(pszLine, text, SFILE_LINE_SIZE);
  pszLine[SFILE_LINE_SIZE - 1] = '\n';
}

int SFILE_Printf(SFILE_def* psSet, const char* pszFormat, ...) {
  if (!psSet || !psSet->hLock || !pszFormat) return 0;
  // The mark and the line go out in one write.
  char record[sizeof SFILE_abBom + SFILE_LINE_SIZE];
  // Formatting is finished before the lock is taken, so other writers do not wait for it.
  va_list args;
  va_start(args, pszFormat);
  SFILE_FormatLine(record + sizeof SFILE_abBom, pszFormat, args);
  va_end(args);

  M_SemaphoreTake(psSet->hLock);
  SFILE_DecideKeepOldFiles(psSet);
  int written = 0;
  LONGLONG size = 0;
  int fd = SFILE_OpenCurrent(psSet, &size);
  // With the mark, 9,999 lines make 2,559,747 bytes and 10,000 make 2,560,003, so a file takes
  // exactly 10,000 lines before the next one rotates.
  if (fd >= 0 && size >= static_cast<LONGLONG>(SFILE_MAX_FILE_SIZE)) {
    close(fd);
    SFILE_Rotate(psSet);
    char name[SFILE_NAME_SIZE + 16];
    SFILE_FileName(psSet->szBaseName, psSet->iNumberOfFiles, name, sizeof name);
    fd = ml_open(name, _O_RDWR | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
    size = 0;
  }
  if (fd >= 0) {
    const char* out = record + sizeof SFILE_abBom;
    size_t len = SFILE_LINE_SIZE;
    if (size == 0) {
      memcpy(record, SFILE_abBom, sizeof SFILE_abBom);
      out = record;
      len = sizeof record;
    }
    ssize_t n = write(fd, out, len);
    close(fd);
    // A short write counts as not written and does not use up a line number.
    if (n == static_cast<ssize_t>(len)) {
      written = 1;
      if (++psSet->dwNextLine >= SFILE_LINE_NUMBER_WRAP) {
        // Both numbers drop by the first line: next 100,000,000 with first 99,950,000 becomes next
        // 50,000 with first 0, and the count of kept lines is unchanged.
        psSet->dwNextLine -= psSet->dwFirstLine;
        psSet->dwFirstLine = 0;
      }
    }
  }
  M_SemaphoreGive(psSet->hLock);
  return written;
}

// Does not take the lock itself; SFILE_ReadBlock calls it with the lock held, so sizes and
// counters match.
int SFILE_S_FindFileIndexForRead(SFILE_def* psSet, DWORD dwLine, INT* piFileOut, DWORD* pdwLineInFileOut) {
  if (!psSet || !piFileOut || !pdwLineInFileOut) return 0;
  // The next line is not written yet: nothing to read there.
  if (dwLine < psSet->dwFirstLine || dwLine >= psSet->dwNextLine) return 0;
  DWORD seen = 0;
  char name[SFILE_NAME_SIZE + 16];
  for (INT f = psSet->iNumberOfFiles; f >= 1; --f) {
    SFILE_FileName(psSet->szBaseName, f, name, sizeof name);
    LONGLONG size = SFILE_FileSize(name);
    if (size < 0) break;
    seen += static_cast<DWORD>(size / SFILE_LINE_SIZE);
    // More lines on disk than were numbered would make the unsigned subtraction below wrap round.
    if (seen > psSet->dwNextLine) return 0;
    if (dwLine >= psSet->dwNextLine - seen) {
      *piFileOut = f;
      *pdwLineInFileOut = dwLine - (psSet->dwNextLine - seen);
      return 1;
    }
  }
  return 0;
}

DWORD SFILE_ReadBlock(DWORD dwLine, void* pBuffer, DWORD dwCount, SFILE_def* psSet) {
  if (!psSet || !psSet->hLock || !pBuffer) return 0;
  M_SemaphoreTake(psSet->hLock);
  // The largest masked count gives 16,777,215 * 256 = 4,294,967,040 bytes, which still fits the
  // DWORD returned.
  const QWORD wanted = static_cast<QWORD>(dwCount & SFILE_READ_COUNT_MASK) * SFILE_LINE_SIZE;
  QWORD got = 0;
  INT file = 0;
  DWORD index = 0;
  if (wanted && SFILE_S_FindFileIndexForRead(psSet, dwLine, &file, &index)) {
    char name[SFILE_NAME_SIZE + 16];
    // Files after the first are read from byte 0, so their byte-order marks are part of the
    // returned bytes.
    for (; got < wanted && file <= psSet->iNumberOfFiles; ++file, index = 0) {
      SFILE_FileName(psSet->szBaseName, file, name, sizeof name);
      int fd = ml_open(name, _O_RDONLY | _O_BINARY);
      if (fd < 0) break;
      if (lseek(fd, static_cast<off_t>(index) * SFILE_LINE_SIZE, SEEK_SET) < 0) {
        close(fd);
        break;
      }
      while (got < wanted) {
        ssize_t n = read(fd, static_cast<char*>(pBuffer) + got, static_cast<size_t>(wanted - got));
        // End of file or a read error goes on to the next file; a missing file ends the read.
        if (n <= 0) break;
        got += static_cast<QWORD>(n);
      }
      close(fd);
    }
  }
  M_SemaphoreGive(psSet->hLock);
  return static_cast<DWORD>(got);
}

int SFILE_Clean(SFILE_def* psSet) {
  if (!psSet || !psSet->hLock) return 0;
  M_SemaphoreTake(psSet->hLock);
  // Counters and files are reset under one hold of the lock, so a reader does not find line
  // numbers whose files are gone.
  psSet->dwFirstLine = 0;
  psSet->dwNextLine = 0;
  char name[SFILE_NAME_SIZE + 16];
  for (INT f = 1; f <= psSet->iNumberOfFiles; ++f) {
    SFILE_FileName(psSet->szBaseName, f, name, sizeof name);
    if (SFILE_FileSize(name) >= 0) ml_unlink(name);
  }
  M_SemaphoreGive(psSet->hLock);
  return 1;
}

int SFILE_Flush(SFILE_def*) { return 1; }
