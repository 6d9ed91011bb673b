// Cyclic line files: a log kept as a set of numbered text files whose lines
// all have 256 bytes (255 bytes of blank-padded text and a line feed), so that
// every line has an absolute number that survives rotation and a reader finds
// a line's file and offset by arithmetic. File N ("<base>NNN.sf") is written;
// once it holds 2,560,000 bytes (10,000 lines) the files move down by one
// and file 1, the oldest, is deleted, or kept under a dated name when the
// file "<base of the trace log>.kep" exists. Each file begins with the UTF-8
// byte-order mark.
//
// Every line write opens and closes the current file, so a line is on disk
// when SFILE_Printf returns and no descriptor stays open between lines. The
// files are reached through the portable layer directly, never through the
// handle manager: the handle manager writes its own failures to the trace,
// which is written here.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define SFILE_NAME_SIZE 520
#define SFILE_LINE_SIZE 256
#define SFILE_MAX_FILE_SIZE 2560000u
#define SFILE_LINES_PER_FILE 10000u
// Line numbers restart (next - first, first 0) when the next line reaches this.
#define SFILE_LINE_NUMBER_WRAP 100000000u
// Most characters of one formatted line before it is cut.
#define SFILE_FORMAT_LIMIT 305
#define SFILE_EXTENSION ".sf"
#define SFILE_KEEP_EXTENSION ".kep"
// Base names containing this decide the keep-old-files mode (the trace log).
#define SFILE_KEEP_DECIDING_NAME "QUOR_VANE_"
// How many "_" a dated name of a kept file may get to be unique.
#define SFILE_KEEP_MAX_UNDERSCORES 64
// Line counts of SFILE_ReadBlock are taken modulo 2^24.
#define SFILE_READ_COUNT_MASK 0xFFFFFFu

// Records
struct SFILE_def {
  char szBaseName[SFILE_NAME_SIZE];  // path without number and extension
  INT iNumberOfFiles;                // N: files 1 to N at most
  DWORD dwFirstLine;                 // absolute number of the oldest line still kept
  DWORD dwNextLine;                  // number the next written line gets
  M_SEMAPHORE_HANDLE_def* hLock;     // writing, reading and erasing of this set
};

// Globals
// 1 when rotation keeps the oldest file under a dated name.
extern Relaxed<DWORD> SFILE_flKeepOldFiles;
extern Published<DWORD> SFILE_flKeepOldFilesInitialized;

// Operations
// Resets the module globals; 1.
int SFILE_S_Init(void);
// Prepares a set: counts the lines of the existing files into the next line,
// first line 0, creates the lock; 1, or 0 for a bad name or no lock.
int SFILE_Initialize(SFILE_def* psSet, const char* pszBaseName, INT iNumberOfFiles);
// Whole lines (size / 256) of files N, N-1, ... down to the first missing file.
DWORD SFILE_S_GetTotalFilesLength(const char* pszBaseName, INT iNumberOfFiles);
// Formats and writes one line, rotating first when file N is full; 1 written, 0 not.
int SFILE_Printf(SFILE_def* psSet, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// File number and line index within that file of an absolute line; 0 when
// the line is not kept (below the first line, at or above the next line).
int SFILE_S_FindFileIndexForRead(SFILE_def* psSet, DWORD dwLine, INT* piFileOut, DWORD* pdwLineInFileOut);
// Reads up to dwCount lines (modulo 2^24) from dwLine on as raw bytes into
// pBuffer (room for dwCount * 256 bytes), across consecutive files; the
// number of bytes read. A read starts at the line's index * 256 from the
// start of its file, which lies three bytes before the line itself (the
// byte-order mark is not counted): the administrative clients rely on this.
DWORD SFILE_ReadBlock(DWORD dwLine, void* pBuffer, DWORD dwCount, SFILE_def* psSet);
// Deletes files 1 to N; first and next line 0. Returns 1.
int SFILE_Clean(SFILE_def* psSet);
// Nothing to flush: returns 1.
int SFILE_Flush(SFILE_def* psSet);
