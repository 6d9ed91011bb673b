// Debug print files and debug flag files. Six detailed debug logs (copy-on-
// write, continuous data protection, bitmaps, agent communication, memory
// pools, configuration files) are written to files of their own, and a few
// debug behaviours are switched, while flag files exist in the data folder.
// INI_S_CheckDebugPrintInconsistenceFile looks for the flag files (every 30
// seconds). Lines of a debug print go through the queue
// "EVENT_LOG_PRINT_FILE_MESSAGE" to the one writer thread
// "tEVENT_LOG_DebugPrint", which gathers them in a memory buffer per print
// (100 MB unless the flag file says otherwise) and writes the buffer out at
// most every 10 seconds or when it is half full; a full buffer drops lines
// rather than slowing the writers.
//
// A flag file of a print holds: the print file's path on its first line;
// optionally "BufferSizeInMB=n"; for the copy-on-write print optionally
// "VolumeSigsInHex=0x1a2b, 0x3c4d" and "DiskSigsInHex=..." (up to 100 values
// each, separated by blanks, commas or semicolons) as filters.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdarg>
#include <cstdio>

// Constants
#define EVENT_LOG_PRINT_FILE_NAME_SIZE 520
#define EVENT_LOG_PRINT_TEXT_SIZE 1024
#define EVENT_LOG_PRINT_DEFAULT_BUFFER_SIZE 104857600u
#define EVENT_LOG_PRINT_MAX_SIGNATURES 100
#define EVENT_LOG_PRINT_WRITE_PERIOD_SECS 10
// The bytes of a flag file that are read.
#define EVENT_LOG_PRINT_FLAG_FILE_MAX 8192
#define EVENT_LOG_PRINT_QUEUE_NAME "EVENT_LOG_PRINT_FILE_MESSAGE"
#define EVENT_LOG_PRINT_QUEUE_INITIAL 2000
#define EVENT_LOG_PRINT_QUEUE_GROWTH 2000
#define EVENT_LOG_PRINT_QUEUE_MAXIMUM 20000
#define EVENT_LOG_PRINT_QUEUE_ALERT 2000
#define EVENT_LOG_PRINT_THREAD_NAME "tEVENT_LOG_DebugPrint"
#define EVENT_LOG_PRINT_THREAD_STACK 65536
// The flag-file poll.
#define INI_DEBUG_FLAG_POLL_PERIOD_MS 30000u
#define INI_DEBUG_FLAG_POLL_THREAD_NAME "tINI_DebugFlagPoll"
// Bytes per sector of the sector dump.
#define INI_PRINT_SECTOR_SIZE 512

// Records
// One debug print. Only the writer thread touches the file and the buffer;
// the poll touches the flag, name, size and filters while the print is off.
// Switching the flag on publishes what the poll wrote before; the filters
// are read by any thread at any time.
struct EVENT_LOG_PRINT_FILE_def {
  Published<DWORD>* pflEnable;                      // the flag that switches the print; null: never on
  char szFileName[EVENT_LOG_PRINT_FILE_NAME_SIZE];  // the print file, from the flag file's first line
  FILE* pFile;                                      // open for appending ("a+b"), or null
  Relaxed<DWORD> dwBufferSize;                      // bytes of the memory buffer
  DWORD dwLastWriteTime;                            // seconds; when the buffer was last written out
  BYTE* pDataBuffer;                                // allocated at the first line after switching on
  DWORD dwBytesUsed;                                // bytes waiting in the buffer
  Relaxed<DWORD> adwVolumeSignatures[EVENT_LOG_PRINT_MAX_SIGNATURES];
  Relaxed<DWORD> adwDiskSignatures[EVENT_LOG_PRINT_MAX_SIGNATURES];
  Relaxed<DWORD> dwNumberOfVolumeSignatures;        // 0: no volume filter
  Relaxed<DWORD> dwNumberOfDiskSignatures;          // 0: no disk filter
};

// A message of the print queue: the print, and the line text, and whether
// the print was on when the line was queued (a line queued while on is
// written even when the print is switched off before the writer gets to it;
// the file is then closed after it).
// A message without a print stops the writer thread.
struct EVENT_LOG_PRINT_MESSAGE_def {
  EVENT_LOG_PRINT_FILE_def* psPrintFile;
  char szText[EVENT_LOG_PRINT_TEXT_SIZE];
  DWORD flQueuedWhileOn;
};

// Globals
extern EVENT_LOG_PRINT_FILE_def sCowPrintFile;
extern EVENT_LOG_PRINT_FILE_def sCDPPrintFile;
extern EVENT_LOG_PRINT_FILE_def sBitMapPrintFile;
extern EVENT_LOG_PRINT_FILE_def sVACommPrintFile;
extern EVENT_LOG_PRINT_FILE_def sMemPoolsPrintFile;
extern EVENT_LOG_PRINT_FILE_def sConfPrintFiles;
// A print that no flag switches on.
extern EVENT_LOG_PRINT_FILE_def sFlushPrintFile;
// Flags of the prints ("PrintCOW.txt", "PrintCDP.txt", "PrintBitmap.txt",
// "VAComm.txt", "PrintMempools.txt", "PrintConfFiles.txt").
extern Published<DWORD> GEN_flDebugPrintInconsistence;
extern Published<DWORD> GEN_flDebugPrintCDP;
extern Published<DWORD> GEN_flDebugPrintCOWBitmapSyncronizer;
extern Published<DWORD> GEN_flDebugVAComm;
extern Published<DWORD> GEN_flPrintMempools;
extern Published<DWORD> GEN_flPrintConfFiles;
// Flags without a print, 1 exactly while their file exists ("PrintSYNC.txt",
// "PrintJobState.txt", "CreateBitMapFile.txt", "OldCOW.txt", "CancelBugFix2008.txt").
extern Published<DWORD> GEN_flDebugPrintCOWSyncronizer;
extern Published<DWORD> GEN_flDebugPrintJobState;
extern Published<DWORD> GEN_flDebugCreateBitMapFile;
extern Published<DWORD> GEN_flDebugOldCOW;
extern Published<DWORD> GEN_flCancelBugFix2008;
// The print queue (null until EVENT_LOG_DebugPrint_S_Init made it).
extern struct MSGQ_def* EVENT_LOG_DebugPrint_sMessageQueue;

// Operations
// Clears the seven prints, creates the queue and starts the writer thread;
// 1, or 0 (traced). A second call keeps the queue and a running thread.
int EVENT_LOG_DebugPrint_S_Init(void);
// Stops and joins the writer thread (buffers are written and files closed first); 1.
int EVENT_LOG_DebugPrint_S_Stop(void);

// The writers, printf-style.
void EVENT_LOG_PrintCow(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void EVENT_LOG_PrintCDP(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void EVENT_LOG_PrintBitMap(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void EVENT_LOG_PrintVAComm(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void EVENT_LOG_PrintMemPool(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void EVENT_LOG_PrintConfFiles(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// Queues one line for a print.
void EVENT_LOG_PrintData(EVENT_LOG_PRINT_FILE_def* psPrintFile, const char* pszFormat, va_list args);
// The writer thread's work on one line; 1, or 0 (the caller traces it).
int EVENT_LOG_DumpDataToFile(EVENT_LOG_PRINT_FILE_def* psPrintFile, const char* pszText);
// Writes the waiting bytes out and empties the buffer; 1, or 0 when the write failed.
int WriteDebugPrintFileBufferToDisk(EVENT_LOG_PRINT_FILE_def* psPrintFile);
// 1 when the copy-on-write print's volume (disk) filter is empty or holds the value.
int EVENT_LOG_PrintCOWForThisVolume(DWORD dwVolumeSignature);
int EVENT_LOG_PrintCOWForThisDisk(DWORD dwDiskSignature);

// One poll of all flag files; 1.
int INI_S_CheckDebugPrintInconsistenceFile(void);
// Reads a flag file (a handle-manager handle) into a print; 1 when its first
// line gave a file name, else 0.
int EVENT_LOG_S_ReadEventLogPrintFileDate(int iHandle, EVENT_LOG_PRINT_FILE_def* psPrintFile);
// Starts the thread that polls the flag files every dwPeriodMs milliseconds
// (INI_DEBUG_FLAG_POLL_PERIOD_MS in the server); 1, or 0. Until the manager's
// cyclic thread polls them itself.
int INI_S_StartDebugFlagPoll(DWORD dwPeriodMs);
// Stops and joins the poll thread; 1.
int INI_S_StopDebugFlagPoll(void);

// Hexadecimal dump of dwSectors sectors of 512 bytes to the output file, else
// to the bitmap print when iBitmapPrint is set, else to the trace (level 6,
// module BITMAP).
void INI_S_PrintSector(const BYTE* pData, QWORD qwFirstSector, DWORD dwSectors, FILE* pOutput, int iBitmapPrint);
// One dump line: offset, sixteen bytes in hexadecimal and as characters.
void PrintLine(DWORD dwOffset, const BYTE* pSixteenBytes, FILE* pOutput, int iBitmapPrint);
// The byte itself for 0x20 to 0x7E except "%", else ".".
char GetCharOfIntToPrint(BYTE bValue);
