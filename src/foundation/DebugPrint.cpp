/*
 * Carries diagnostic lines from calling threads to log files without making the caller wait for
 * the disk. A line is formatted with a time stamp into a queue message; one writer thread takes
 * the messages, gathers the text in a buffer per print and appends it to that print's file. A
 * second thread looks for flag files at intervals: their presence switches a print on, and their
 * text supplies its output name, buffer size and filters. The print records are shared by all
 * these threads, and the writer must be initialised before lines can be queued. A sector dump can
 * feed the same path.
 */
#include "foundation/DebugPrint.h"

#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/QuelmThread.h"
#include "platform/KernelObjects.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/statvfs.h>

// A record is used from three sides: the poll fills in name, size and signature lists while the
// print is off, callers test its flag and file pointer, and the writer thread handles the stream
// and the buffer.
EVENT_LOG_PRINT_FILE_def sCowPrintFile;
EVENT_LOG_PRINT_FILE_def sCDPPrintFile;
EVENT_LOG_PRINT_FILE_def sBitMapPrintFile;
EVENT_LOG_PRINT_FILE_def sVACommPrintFile;
EVENT_LOG_PRINT_FILE_def sMemPoolsPrintFile;
EVENT_LOG_PRINT_FILE_def sConfPrintFiles;
EVENT_LOG_PRINT_FILE_def sFlushPrintFile;

// The poll stores 0 or 1 in these flags and other threads read them without a lock. Where a flag
// is also a record's pflEnable, it decides whether lines for that print are queued.
Published<DWORD> GEN_flDebugPrintInconsistence = 0;
Published<DWORD> GEN_flDebugPrintCDP = 0;
Published<DWORD> GEN_flDebugPrintCOWBitmapSyncronizer = 0;
Published<DWORD> GEN_flDebugVAComm = 0;
Published<DWORD> GEN_flPrintMempools = 0;
Published<DWORD> GEN_flPrintConfFiles = 0;
Published<DWORD> GEN_flDebugPrintCOWSyncronizer = 0;
Published<DWORD> GEN_flDebugPrintJobState = 0;
Published<DWORD> GEN_flDebugCreateBitMapFile = 0;
Published<DWORD> GEN_flDebugOldCOW = 0;
Published<DWORD> GEN_flCancelBugFix2008 = 0;

// Created by the first successful Init and kept by Stop, so a later Init carries on with the same
// queue.
MSGQ_def* EVENT_LOG_DebugPrint_sMessageQueue = nullptr;

// Non-null while the writer thread runs. Init and Stop test it, so a repeated call returns 1 at
// once.
static HANDLE EVENT_LOG_hDebugPrintThread = nullptr;
// When the "out of log print space" line was last traced (all prints).
static DWORD EVENT_LOG_dwLastOutOfSpaceTrace = 0;
// Keeps the sector dumps of different threads apart.
static M_SEMAPHORE_HANDLE_def* INI_hPrintSectorSemaphore = nullptr;
static std::once_flag INI_printSectorOnce;

static DWORD DP_NowInSecs(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Acquire load, paired with the release store below, because callers on other threads look at the
// pointer while the writer opens or closes the file. They may test it for null but must not use
// the stream.
static FILE* DP_File(const EVENT_LOG_PRINT_FILE_def* p) { return __atomic_load_n(&p->pFile, __ATOMIC_ACQUIRE); }

static void DP_SetFile(EVENT_LOG_PRINT_FILE_def* p, FILE* f) { __atomic_store_n(&p->pFile, f, __ATOMIC_RELEASE); }

// Drops the stream and buffer pointers without closing or freeing them, so it may run only while
// no writer thread handles the record. The zeroed dwLastWriteTime makes the first line open the
// file, and zero signature counts mean no filtering.
static void DP_ClearRecord(EVENT_LOG_PRINT_FILE_def* p, Published<DWORD>* pflEnable) {
  memset(static_cast<void*>(p), 0, sizeof *p);  // every member is a plain value or a lock-free atomic
  p->dwBufferSize = EVENT_LOG_PRINT_DEFAULT_BUFFER_SIZE;
  p->pflEnable = pflEnable;
}

// ---------------------------------------------------------------------------
// The writer thread

int WriteDebugPrintFileBufferToDisk(EVENT_LOG_PRINT_FILE_def* psPrintFile) {
  // The result stays 1 when there was nothing to write; a short fwrite makes it 0.
  int result = 1;
  if (psPrintFile->dwBytesUsed && psPrintFile->pFile && psPrintFile->pDataBuffer) {
    size_t n = fwrite(psPrintFile->pDataBuffer, 1, psPrintFile->dwBytesUsed, psPrintFile->pFile);
    if (n != psPrintFile->dwBytesUsed) {
      PrintToTrace("WriteDebugPrintFileBufferToDisk: We have a problem writing to log file \n");
      // The free space of the volume that holds the print file.
      char linuxPath[4096];
      struct statvfs vfs;
      // The free space is asked for the folder, not the file: "logs/cow.txt" gives "logs/", and a
      // bare "cow.txt" gives ".".
      std::string folder = psPrintFile->szFileName;
      size_t slash = folder.find_last_of("/\\");
      folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash + 1);
      if (PLAT_MapPath(folder.c_str(), linuxPath, sizeof linuxPath) && statvfs(linuxPath, &vfs) == 0)
        EVENT_LOG_TRACE(14, LIB, "WriteDebugPrintFileBufferToDisk: The system volume has %lld free bytes\n",
                        static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize));
      else
        EVENT_LOG_TRACE(14, LIB,
                        "WriteDebugPrintFileBufferToDisk: After problem writing to log GetDiskFreeSpaceExA FAILED.\n");
      result = 0;
    }
  }
  // The buffer counts as empty even after a short write: the unwritten rest is given up, not
  // retried, so a full disk cannot block later lines. The fflush hands the text on to the system,
  // where other programs can read it while the file stays open.
  psPrintFile->dwBytesUsed = 0;
  if (psPrintFile->pFile) fflush(psPrintFile->pFile);
  return result;
}

// Writes out, closes the file and frees the buffer. The next line opens the
// file again at once.
static void DP_CloseAndFree(EVENT_LOG_PRINT_FILE_def* p) {
  // The order matters: the buffer has to be written while the stream is still open, and the
  // pointer is set to null after fclose so that later lines find the print closed.
  WriteDebugPrintFileBufferToDisk(p);
  if (p->pFile) fclose(p->pFile);
  DP_SetFile(p, nullptr);
  free(p->pDataBuffer);
  p->pDataBuffer = nullptr;
  p->dwBytesUsed = 0;
  p->dwLastWriteTime = 0;
}

// The writer's work on one line; bOn: the print counts as switched on;
// bCloseAfter: write out and close after this line (a line queued while the
// print was on that arrives after it was switched off).
static int EVENT_LOG_DumpData(EVENT_LOG_PRINT_FILE_def* psPrintFile, const char* pszText, bool bOn,
                              bool bCloseAfter) {
  if (!psPrintFile || !pszText) return 0;
  // Switched off: write out what waits, close, and drop this line.
  if (!bOn) {
    // A line for a print that is off serves as a close request. When nothing is open or allocated
    // it has no effect.
    if (psPrintFile->pFile || psPrintFile->pDataBuffer) DP_CloseAndFree(psPrintFile);
    return 1;
  }
  // The buffer is allocated on the first line after a start or a close, so a print that is
  // switched off holds no memory.
  if (!psPrintFile->pDataBuffer) {
    psPrintFile->pDataBuffer = static_cast<BYTE*>(malloc(psPrintFile->dwBufferSize));
    if (!psPrintFile->pDataBuffer) {
      PrintToTrace("EVENT_LOG_DumpDataToFile: failed to allocate %d bytes for psPrintFile->pDataBuffer\n",
                   (int)psPrintFile->dwBufferSize);
      return 0;
    }
    psPrintFile->dwBytesUsed = 0;
    PrintToTrace("EVENT_LOG_DumpDataToFile: allocated %d bytes for psPrintFile->pDataBuffer\n",
                 (int)psPrintFile->dwBufferSize);
  }
  DWORD now = DP_NowInSecs();
  bool writeOut = false, closeAfter = false;
  // With dwLastWriteTime at 0 the first line gets in here and opens the file. The subtraction is
  // unsigned: if the clock is set back from 105 to 100, the difference is 4294967291 and the text
  // is written out at once instead of waiting for the clock to catch up.
  if (now - psPrintFile->dwLastWriteTime > EVENT_LOG_PRINT_WRITE_PERIOD_SECS) {
    // Stored before the open is tried, so after a failed open the next attempt waits for another
    // period instead of being made for every line.
    psPrintFile->dwLastWriteTime = now;
    writeOut = true;
    if (psPrintFile->szFileName[0] == 0) {
      closeAfter = true;
    } else if (!psPrintFile->pFile) {
      // Append mode keeps what an earlier run or an earlier open of the same print has written.
      FILE* f = ml_fopen(psPrintFile->szFileName, "a+b");
      if (!f) {
        PrintToTrace("EVENT_LOG_DumpDataToFile: Can't open log file [%s]\n", psPrintFile->szFileName);
        return 0;
      }
      DP_SetFile(psPrintFile, f);
    }
  }
  // Reached when no name is set, or when an earlier open failed and the period has not passed yet.
  // The line is dropped, but the result is 1, so the writer thread does not trace a second failure
  // for it.
  if (!psPrintFile->pFile) {
    PrintToTrace("EVENT_LOG_DumpDataToFile: failed to open log file, print lost\n");
    return 1;
  }
  // The text is kept only when it fits whole into the buffer.
  size_t len = strnlen(pszText, EVENT_LOG_PRINT_TEXT_SIZE);
  // The test against 255 comes first because the unsigned subtraction after it would wrap for a
  // smaller buffer. With a buffer of 1048576 bytes, lines are taken while fewer than 1048321 bytes
  // are used, and then only if the whole text fits.
  if (psPrintFile->dwBufferSize > 255 && psPrintFile->dwBytesUsed < psPrintFile->dwBufferSize - 255 &&
      len <= psPrintFile->dwBufferSize - psPrintFile->dwBytesUsed) {
    memcpy(psPrintFile->pDataBuffer + psPrintFile->dwBytesUsed, pszText, len);
    psPrintFile->dwBytesUsed += static_cast<DWORD>(len);
  } else if (now - EVENT_LOG_dwLastOutOfSpaceTrace >= EVENT_LOG_PRINT_WRITE_PERIOD_SECS) {
    // One trace per period for all prints together, so a stream of lost lines does not flood the
    // trace.
    EVENT_LOG_dwLastOutOfSpaceTrace = now;
    PrintToTrace("EVENT_LOG_DumpDataToFile: Out of log print space, trace lost\n");
  }
  // Comes after the copy, so the line that made the period run out is written too. Apart from
  // time, a buffer more than half full is written: with 1048576 bytes, from 524289 used bytes on.
  if (writeOut || closeAfter || psPrintFile->dwBytesUsed > psPrintFile->dwBufferSize / 2)
    WriteDebugPrintFileBufferToDisk(psPrintFile);
  if ((closeAfter || bCloseAfter) && psPrintFile->pFile) DP_CloseAndFree(psPrintFile);
  return 1;
}

// Works on the flag as it is now; a record without a flag counts as off, which closes it. No lock
// is taken, so this must not run for a record the writer thread may be handling.
int EVENT_LOG_DumpDataToFile(EVENT_LOG_PRINT_FILE_def* psPrintFile, const char* pszText) {
  return EVENT_LOG_DumpData(psPrintFile, pszText,
                            psPrintFile && psPrintFile->pflEnable && *psPrintFile->pflEnable != 0, false);
}

static void DP_GiveBack(EVENT_LOG_PRINT_MESSAGE_def* msg) {
  MSGQ_S_FreeMessage(EVENT_LOG_DebugPrint_sMessageQueue, msg);
}

// The writer thread goes through this list when it stops. A new print record has to be added here,
// or its buffered text and open file would be left behind.
static EVENT_LOG_PRINT_FILE_def* const DP_apAllPrints[] = {&sCowPrintFile,     &sCDPPrintFile,
                                                           &sBitMapPrintFile,  &sVACommPrintFile,
                                                           &sMemPoolsPrintFile, &sConfPrintFiles,
                                                           &sFlushPrintFile};

// Runs until a message without a print record arrives. The queue is first in, first out, so lines
// posted before that message are handled before the thread ends.
static void EVENT_LOG_DebugPrint_Cyclic(void*) {
  for (;;) {
    auto* msg = static_cast<EVENT_LOG_PRINT_MESSAGE_def*>(MSGQ_S_GetMessage(EVENT_LOG_DebugPrint_sMessageQueue, 1));
    if (!msg) continue;
    // Messages go back to the queue's pool on both ways out of the loop body, the stop message
    // included; one not given back would be missing for later lines.
    EVENT_LOG_PRINT_FILE_def* print = msg->psPrintFile;
    if (!print) {
      DP_GiveBack(msg);
      break;
    }
    msg->szText[EVENT_LOG_PRINT_TEXT_SIZE - 1] = 0;
    bool onNow = print->pflEnable && *print->pflEnable;
    // Queued on and still on: written, file stays open. Queued on, off now: written, then closed.
    // Queued off, on now: written. Off both times: dropped, and the file closed if open. The flag
    // is read once above so that both arguments rest on the same value.
    if (!EVENT_LOG_DumpData(print, msg->szText, msg->flQueuedWhileOn || onNow, msg->flQueuedWhileOn && !onNow))
      PrintToTrace("EVENT_LOG_DebugPrint_Cyclic: Failed in EVENT_LOG_DumpDataToFile [%s]\n", msg->szText);
    DP_GiveBack(msg);
  }
  // Stopping: nothing waiting stays in memory.
  for (EVENT_LOG_PRINT_FILE_def* p : DP_apAllPrints)
    if (p->pFile || p->pDataBuffer) DP_CloseAndFree(p);
}

int EVENT_LOG_DebugPrint_S_Init(void) {
  // Everything below assumes that no writer thread is running: the records are cleared without any
  // lock.
  if (EVENT_LOG_hDebugPrintThread) return 1;
  DP_ClearRecord(&sCowPrintFile, &GEN_flDebugPrintInconsistence);
  DP_ClearRecord(&sCDPPrintFile, &GEN_flDebugPrintCDP);
  DP_ClearRecord(&sBitMapPrintFile, &GEN_flDebugPrintCOWBitmapSyncronizer);
  DP_ClearRecord(&sVACommPrintFile, &GEN_flDebugVAComm);
  DP_ClearRecord(&sMemPoolsPrintFile, &GEN_flPrintMempools);
  DP_ClearRecord(&sConfPrintFiles, &GEN_flPrintConfFiles);
  // Without a flag, EVENT_LOG_PrintData turns away every line for this record.
  DP_ClearRecord(&sFlushPrintFile, nullptr);
  if (!EVENT_LOG_DebugPrint_sMessageQueue)
    EVENT_LOG_DebugPrint_sMessageQueue =
        MSGQ_S_Create(EVENT_LOG_PRINT_QUEUE_NAME, sizeof(EVENT_LOG_PRINT_MESSAGE_def), EVENT_LOG_PRINT_QUEUE_INITIAL,
                      EVENT_LOG_PRINT_QUEUE_GROWTH, EVENT_LOG_PRINT_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                      EVENT_LOG_PRINT_QUEUE_ALERT);
  if (!EVENT_LOG_DebugPrint_sMessageQueue) {
    PrintToTrace("EVENT_LOG_S_Init: Could not create EVENT_LOG_DebugPrint.\n");
    return 0;
  }
  // Started last, because the thread uses the queue and the records from its first moment. If this
  // fails the queue stays, and a later call can try again with it.
  EVENT_LOG_hDebugPrintThread = QUELM_WIN_CreateThread(EVENT_LOG_PRINT_THREAD_NAME, EVENT_LOG_DebugPrint_Cyclic,
                                                       EVENT_LOG_PRINT_THREAD_STACK, nullptr,
                                                       THREAD_PRIORITY_ABOVE_NORMAL);
  if (!EVENT_LOG_hDebugPrintThread) {
    PrintToTrace("EVENT_LOG_S_Init: Could not create EVENT_LOG_DebugPrint.\n");
    return 0;
  }
  return 1;
}

// Ends the writer thread through its own queue and returns after the thread has written out and
// closed the prints. Lines posted behind the stop message are not taken by this thread, so callers
// should have finished by then.
int EVENT_LOG_DebugPrint_S_Stop(void) {
  if (!EVENT_LOG_hDebugPrintThread) return 1;
  // The stop message must get through: wait for a buffer when the queue is full.
  auto* msg = static_cast<EVENT_LOG_PRINT_MESSAGE_def*>(MSGQ_S_WaitForChunk(EVENT_LOG_DebugPrint_sMessageQueue));
  msg->psPrintFile = nullptr;
  msg->szText[0] = 0;
  MSGQ_S_PostWaitingForRoom(EVENT_LOG_DebugPrint_sMessageQueue, msg);
  // The handle is closed and cleared after the thread has ended; clearing it earlier would let
  // Init wipe records still in use.
  WaitForSingleObject(EVENT_LOG_hDebugPrintThread, INFINITE);
  CloseHandle(EVENT_LOG_hDebugPrintThread);
  EVENT_LOG_hDebugPrintThread = nullptr;
  return 1;
}

// ---------------------------------------------------------------------------
// The writers

void EVENT_LOG_PrintData(EVENT_LOG_PRINT_FILE_def* psPrintFile, const char* pszFormat, va_list args) {
  // Runs on the caller's thread and does no file work of its own. No line end is added, so the
  // format has to bring its own "\n". A null flag, format or record drops the line silently.
  if (!EVENT_LOG_flEnabled || !psPrintFile || !psPrintFile->pflEnable || !pszFormat) return;
  // A print just switched off whose file is still open gets the line: it
  // makes the writer close the file.
  if (*psPrintFile->pflEnable == 0 && !DP_File(psPrintFile)) return;
  MSGQ_def* queue = EVENT_LOG_DebugPrint_sMessageQueue;
  auto* msg = queue ? static_cast<EVENT_LOG_PRINT_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  // Without a queue or a free message the line is lost; unlike Stop, a caller is not made to wait
  // for room.
  if (!msg) {
    PrintToTrace("EVENT_LOG_PrintData:M_MSGQ_GetMessage Failed.");
    return;
  }
  // "Sun Jun 12 10:05:03:127 2011"
  time_t local = static_cast<time_t>(DP_NowInSecs()) + EventLog_ulLocalTimeZoneInSec;
  // The zone offset has already been added to the seconds, so gmtime_r yields local fields. With
  // an offset of 7200, 23:30 UTC on 12 June becomes 13 June in the stamp.
  struct tm tm;
  static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char timeOfDay[EVENT_LOG_TIME_STAMP_SIZE];
  GetLocalDateTimeStamp(timeOfDay);
  char stamp[64];
  // The range checks protect the two name tables. If the date cannot be broken down, the line
  // still goes out with the time of day alone.
  if (gmtime_r(&local, &tm) && tm.tm_wday >= 0 && tm.tm_wday < 7 && tm.tm_mon >= 0 && tm.tm_mon < 12)
    snprintf(stamp, sizeof stamp, "%s %s %2d %s %d", days[tm.tm_wday], months[tm.tm_mon], tm.tm_mday, timeOfDay,
             tm.tm_year + 1900);
  else
    snprintf(stamp, sizeof stamp, "%s", timeOfDay);
  msg->psPrintFile = psPrintFile;
  // Remembers the state at queueing time, so a line queued before a switch-off still reaches the
  // file when the writer gets to it later.
  msg->flQueuedWhileOn = *psPrintFile->pflEnable != 0;
  // n is the length of the prefix and the place where the caller's text starts: 31 for "[Sun Jun
  // 12 10:05:03:127 2011] ". A text too long for the rest is cut, still terminated, and then loses
  // its line end.
  int n = snprintf(msg->szText, sizeof msg->szText, "[%s] ", stamp);
  if (n > 0 && n < static_cast<int>(sizeof msg->szText))
    vsnprintf(msg->szText + n, sizeof msg->szText - static_cast<size_t>(n), pszFormat, args);
  // Once posted, the message belongs to the writer thread and must not be touched here. If posting
  // fails it is still ours and has to be given back.
  if (!MSGQ_S_PostMessageNoTrace(queue, msg, 0)) {
    PrintToTrace("EVENT_LOG_PrintData: Failed in MSGQ_S_PostMessageNoTrace [%s]\n", msg->szText);
    DP_GiveBack(msg);
  }
}

// Defines a printf-style function bound to one record. The switched-on test sits in
// EVENT_LOG_PrintData, so a caller's arguments are evaluated even while the print is off.
#define DP_WRITER(name, record)                  \
  void name(const char* pszFormat, ...) {        \
    va_list args;                                \
    va_start(args, pszFormat);                   \
    EVENT_LOG_PrintData(&(record), pszFormat, args); \
    va_end(args);                                \
  }

DP_WRITER(EVENT_LOG_PrintCow, sCowPrintFile)
DP_WRITER(EVENT_LOG_PrintCDP, sCDPPrintFile)
DP_WRITER(EVENT_LOG_PrintBitMap, sBitMapPrintFile)
DP_WRITER(EVENT_LOG_PrintVAComm, sVACommPrintFile)
DP_WRITER(EVENT_LOG_PrintMemPool, sMemPoolsPrintFile)
DP_WRITER(EVENT_LOG_PrintConfFiles, sConfPrintFiles)

static int DP_Holds(const Relaxed<DWORD>* values, DWORD count, DWORD value) {
  // An empty list means no filter: every signature matches.
  if (count == 0) return 1;
  for (DWORD i = 0; i < count && i < EVENT_LOG_PRINT_MAX_SIGNATURES; ++i)
    if (values[i] == value) return 1;
  return 0;
}

// A question only: EVENT_LOG_PrintCow does not filter, so code that wants the filter has to ask
// here before printing.
int EVENT_LOG_PrintCOWForThisVolume(DWORD dwVolumeSignature) {
  return DP_Holds(sCowPrintFile.adwVolumeSignatures, sCowPrintFile.dwNumberOfVolumeSignatures, dwVolumeSignature);
}

int EVENT_LOG_PrintCOWForThisDisk(DWORD dwDiskSignature) {
  return DP_Holds(sCowPrintFile.adwDiskSignatures, sCowPrintFile.dwNumberOfDiskSignatures, dwDiskSignature);
}

// ---------------------------------------------------------------------------
// Flag files

// Reads "0x%x" values separated by blanks, commas or semicolons up to the end
// of the line; the count.
static DWORD DP_ParseSignatures(const char* p, Relaxed<DWORD>* pValues) {
  DWORD count = 0;
  while (*p && *p != '\r' && *p != '\n' && count < EVENT_LOG_PRINT_MAX_SIGNATURES) {
    if (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') {
      ++p;
      continue;
    }
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an old value would make a good
    // number look bad.
    errno = 0;
    unsigned long v = strtoul(p, &end, 16);
    // Nothing was consumed, so going on would loop forever. "0x1A2B, 3c;zz" yields 0x1A2B and
    // 0x3C, then stops at "zz" with a count of 2.
    if (end == p) break;  // not a number: the list ends here
    // A value over 32 bits is skipped without ending the list.
    if (errno == 0 && v <= 0xFFFFFFFFul) pValues[count++] = static_cast<DWORD>(v);
    p = end;
  }
  return count;
}

// The first line of the flag file is the output file name; the keys may follow in any order.
// "/tmp/cow.log", then "BufferSizeInMB=4", gives that name and 4194304 bytes. The result is 0 when
// the name is empty, which includes a failed or empty read. Text beyond
// EVENT_LOG_PRINT_FLAG_FILE_MAX is ignored.
int EVENT_LOG_S_ReadEventLogPrintFileDate(int iHandle, EVENT_LOG_PRINT_FILE_def* psPrintFile) {
  if (!psPrintFile) return 0;
  char data[EVENT_LOG_PRINT_FLAG_FILE_MAX + 1];
  int n = HANDLE_MGR_read(iHandle, data, EVENT_LOG_PRINT_FLAG_FILE_MAX);
  if (n < 0) n = 0;
  data[n] = 0;
  size_t first = strcspn(data, "\r\n");
  if (first >= EVENT_LOG_PRINT_FILE_NAME_SIZE) first = EVENT_LOG_PRINT_FILE_NAME_SIZE - 1;
  memcpy(psPrintFile->szFileName, data, first);
  psPrintFile->szFileName[first] = 0;

  if (const char* size = strstr(data, "BufferSizeInMB=")) {
    unsigned long mb = strtoul(size + strlen("BufferSizeInMB="), nullptr, 10);
    // At most 4095 MB fit the 32-bit size.
    if (mb > 4095) mb = 4095;
    // 4095 MB is 4293918720 bytes; 4096 MB would wrap to 0. A zero or unreadable number leaves the
    // size the record had before.
    if (mb) psPrintFile->dwBufferSize = static_cast<DWORD>(mb) * 1048576u;
  }
  // Cleared first, so a list that is absent from this flag file does not leave an earlier filter
  // in force. Each count is stored after its values, so a reader does not use entries that are not
  // filled in yet.
  psPrintFile->dwNumberOfVolumeSignatures = 0;
  psPrintFile->dwNumberOfDiskSignatures = 0;
  const char* disks = nullptr;
  if (const char* volumes = strstr(data, "VolumeSigsInHex=")) {
    const char* list = volumes + strlen("VolumeSigsInHex=");
    psPrintFile->dwNumberOfVolumeSignatures = DP_ParseSignatures(list, psPrintFile->adwVolumeSignatures);
    disks = strstr(list, "DiskSigsInHex=");
  }
  // Searched again from the start, for a file that names the disks before the volumes or has no
  // volume list.
  if (!disks) disks = strstr(data, "DiskSigsInHex=");
  if (disks)
    psPrintFile->dwNumberOfDiskSignatures =
        DP_ParseSignatures(disks + strlen("DiskSigsInHex="), psPrintFile->adwDiskSignatures);
  return psPrintFile->szFileName[0] ? 1 : 0;
}

// What one print does on the poll.
struct DP_FLAG_PRINT_def {
  const char* pszFlagFile;
  EVENT_LOG_PRINT_FILE_def* psPrint;
  // For a print this must be the same flag that Init stored as the record's pflEnable; otherwise
  // switching it here would not reach the writers.
  Published<DWORD>* pflFlag;
};

// Expects the record to be filled from the flag file already. The flag is set before the first
// line is printed, because a line for a print that is off and has no open file is turned away. The
// print is recognised by the address of its record, so a new one needs its own branch.
static void DP_SwitchOn(const DP_FLAG_PRINT_def& d) {
  EVENT_LOG_PRINT_FILE_def* p = d.psPrint;
  const char* name = p->szFileName;
  if (p == &sMemPoolsPrintFile) {
    EVENT_LOG_TRACE(4, INI, "INI_S_CheckDebugPrintInconsistenceFile: Turning on print mempools activity to file %s \n",
                    name);
    *d.pflFlag = 1;
    EVENT_LOG_PrintMemPool("\nPrint mem pools Recognized, starting log %s \n", name);
  } else if (p == &sConfPrintFiles) {
    EVENT_LOG_TRACE(4, INI,
                    "INI_S_CheckDebugPrintInconsistenceFile: Turning on print Conf Files Inconsistence to file %s \n",
                    name);
    *d.pflFlag = 1;
    EVENT_LOG_PrintConfFiles("Print Configuration Files Recognized, starting log %s \n", name);
    EVENT_LOG_PrintConfFiles("Buffer size is %d Mb\n", (int)(p->dwBufferSize / 1048576u));
  } else if (p == &sVACommPrintFile) {
    EVENT_LOG_TRACE(4, INI, "INI_S_CheckDebugPrintInconsistenceFile: DebugPrint Communication to file %s \n", name);
    EVENT_LOG_TRACE(4, INI, "Starting to GEN_flDebugVAComm\n");
    *d.pflFlag = 1;
  } else if (p == &sCowPrintFile) {
    EVENT_LOG_TRACE(4, INI, "INI_S_CheckDebugPrintInconsistenceFile: DebugPrint COW Inconsistence to file %s \n",
                    name);
    *d.pflFlag = 1;
    EVENT_LOG_PrintCow("Print COW Recognized, starting cow log %s \n", name);
    EVENT_LOG_PrintCow("Buffer size is %d Mb\n", (int)(p->dwBufferSize / 1048576u));
    for (DWORD i = 0; i < p->dwNumberOfVolumeSignatures; ++i)
      EVENT_LOG_PrintCow("Filtering by 0x%x volume\n", p->adwVolumeSignatures[i].load());
    for (DWORD i = 0; i < p->dwNumberOfDiskSignatures; ++i)
      EVENT_LOG_PrintCow("Filtering by 0x%x disk\n", p->adwDiskSignatures[i].load());
  } else if (p == &sCDPPrintFile) {
    EVENT_LOG_TRACE(4, INI, "INI_S_CheckDebugPrintInconsistenceFile: DebugPrint CDP to file %s \n", name);
    *d.pflFlag = 1;
    EVENT_LOG_PrintCDP("Print CDP Recognized, starting CDP log %s \n", name);
  } else if (p == &sBitMapPrintFile) {
    EVENT_LOG_TRACE(4, INI, "INI_S_CheckDebugPrintInconsistenceFile: DebugPrint Bitmap Inconsistence to file %s \n",
                    name);
    *d.pflFlag = 1;
    EVENT_LOG_PrintBitMap("Print BitMap Recognized, starting Bitmap log %s \n", name);
  }
}

// The writer checks its period when a line arrives, so these marks also bring the older buffered
// text of a quiet print to its file.
static void DP_TimeMark(const DP_FLAG_PRINT_def& d) {
  if (d.psPrint == &sCowPrintFile) EVENT_LOG_PrintCow("COW In-consistency log - time mark\n");
  else if (d.psPrint == &sCDPPrintFile) EVENT_LOG_PrintCDP("CDP log - time mark\n");
  else if (d.psPrint == &sBitMapPrintFile) EVENT_LOG_PrintBitMap("BitMap In-consistency log - time mark\n");
}

// The "Close file" line goes out after the flag was cleared: it makes the
// writer write out, close and free, and is itself not written.
static void DP_SwitchOff(const DP_FLAG_PRINT_def& d) {
  // The "stopping log" line goes out while the flag is still set, so it is written. If the writer
  // takes it after the flag was cleared, it closes the file right then, and the "Close file" line
  // finds nothing left to do. Further lines queued while on reopen the file in append mode and
  // close it again.
  EVENT_LOG_PRINT_FILE_def* p = d.psPrint;
  if (p == &sMemPoolsPrintFile) {
    EVENT_LOG_TRACE(4, INI,
                    "INI_S_CheckDebugPrintInconsistenceFile: Turning off print mempools activity, the flag file was "
                    "removed\n");
    EVENT_LOG_PrintMemPool("Print mem pools is removed, stopping log\n");
    *d.pflFlag = 0;
    EVENT_LOG_PrintMemPool("Print mem pools is removed, Close file\n");
  } else if (p == &sConfPrintFiles) {
    EVENT_LOG_TRACE(4, INI,
                    "INI_S_CheckDebugPrintInconsistenceFile: Turning off print conf files activity, the flag file "
                    "was removed\n");
    EVENT_LOG_PrintConfFiles("Print Configuration Files is removed, stopping log\n");
    *d.pflFlag = 0;
    EVENT_LOG_PrintConfFiles("Print Configuration Files is removed, Close file\n");
  } else if (p == &sVACommPrintFile) {
    EVENT_LOG_TRACE(4, INI, "Stopping to GEN_flDebugVAComm\n");
    *d.pflFlag = 0;
  } else if (p == &sCowPrintFile) {
    EVENT_LOG_PrintCow("Print COW is removed, stopping cow log\n");
    *d.pflFlag = 0;
    EVENT_LOG_PrintCow("Print COW is removed, Close file\n");
  } else if (p == &sCDPPrintFile) {
    EVENT_LOG_PrintCDP("Print CDP is removed, stopping CDP log\n");
    *d.pflFlag = 0;
    EVENT_LOG_PrintCDP("Print CDP is removed, Close file\n");
  } else if (p == &sBitMapPrintFile) {
    EVENT_LOG_PrintBitMap("Print BitMap is removed, stopping bitmap log\n");
    *d.pflFlag = 0;
    EVENT_LOG_PrintBitMap("Print BitMap is removed, Close file\n");
  }
}

// The flag files in the order of the poll; null print: a plain flag.
static const DP_FLAG_PRINT_def DP_asFlagFiles[] = {
    {"PrintMempools.txt", &sMemPoolsPrintFile, &GEN_flPrintMempools},
    {"PrintConfFiles.txt", &sConfPrintFiles, &GEN_flPrintConfFiles},
    {"CancelBugFix2008.txt", nullptr, &GEN_flCancelBugFix2008},
    {"VAComm.txt", &sVACommPrintFile, &GEN_flDebugVAComm},
    {"PrintCOW.txt", &sCowPrintFile, &GEN_flDebugPrintInconsistence},
    {"PrintCDP.txt", &sCDPPrintFile, &GEN_flDebugPrintCDP},
    {"PrintSYNC.txt", nullptr, &GEN_flDebugPrintCOWSyncronizer},
    {"PrintBitmap.txt", &sBitMapPrintFile, &GEN_flDebugPrintCOWBitmapSyncronizer},
    {"PrintJobState.txt", nullptr, &GEN_flDebugPrintJobState},
    {"CreateBitMapFile.txt", nullptr, &GEN_flDebugCreateBitMapFile},
    {"OldCOW.txt", nullptr, &GEN_flDebugOldCOW},
};

int INI_S_CheckDebugPrintInconsistenceFile(void) {
  char folder[EVENT_LOG_PRINT_FILE_NAME_SIZE];
  // Without a folder nothing is switched either way; the flags keep their values until a later
  // poll.
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) return 1;
  for (const DP_FLAG_PRINT_def& d : DP_asFlagFiles) {
    char path[EVENT_LOG_PRINT_FILE_NAME_SIZE + 64];
    snprintf(path, sizeof path, "%s/%s", folder, d.pszFlagFile);
    // Opened without a create flag, so looking for a flag file does not make one. The handle also
    // serves to read the text below.
    int h = HANDLE_MGR_Open(path, _O_RDWR | _O_BINARY, 0);
    bool present = h != -1;
    if (!d.psPrint) {
      // The earlier value is needed to trace a change once and not on each poll.
      DWORD was = *d.pflFlag;
      *d.pflFlag = present ? 1 : 0;
      if (d.pflFlag == &GEN_flCancelBugFix2008 && was != *d.pflFlag) {
        if (present)
          EVENT_LOG_TRACE(4, INI,
                          "INI_S_CheckDebugPrintInconsistenceFile: Cancelling bug fix 2008, due to existance of file "
                          "[%s] \n",
                          path);
        else
          EVENT_LOG_TRACE(4, INI,
                          "INI_S_CheckDebugPrintInconsistenceFile: Activating bug fix 2008, the flag file was "
                          "removed\n");
      }
    } else if (present && *d.pflFlag == 0) {
      // Read just at the change from off to on: editing the flag file of a running print has no
      // effect until a poll has seen it missing. A file without a name leaves the flag at 0, so it
      // is read and traced again on the next poll.
      if (EVENT_LOG_S_ReadEventLogPrintFileDate(h, d.psPrint))
        DP_SwitchOn(d);
      else
        EVENT_LOG_TRACE(14, INI, "INI_S_CheckDebugPrintInconsistenceFile: Format of file %s is not correct.\n", path);
    } else if (present) {
      DP_TimeMark(d);
    } else if (*d.pflFlag) {
      DP_SwitchOff(d);
    }
    if (present) HANDLE_MGR_Close(h);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The poll thread

static HANDLE INI_hPollThread = nullptr;
// A manual-reset event, not set at the start; it stays set once Stop signals it, so a stop during
// a pass is seen at the next wait.
static HANDLE INI_hPollStopEvent = nullptr;
static std::atomic<DWORD> INI_dwPollPeriodMs{INI_DEBUG_FLAG_POLL_PERIOD_MS};

static void INI_DebugFlagPoll_Cyclic(void*) {
  // The wait is both the pause and the stop signal. The first check comes after one full period,
  // and any result other than a timeout ends the thread.
  while (WaitForSingleObject(INI_hPollStopEvent, INI_dwPollPeriodMs.load()) == WAIT_TIMEOUT)
    INI_S_CheckDebugPrintInconsistenceFile();
}

int INI_S_StartDebugFlagPoll(DWORD dwPeriodMs) {
  // A running poll keeps its period; the new one is ignored until the poll has been stopped. Start
  // and Stop use the handles without a lock and must not overlap.
  if (INI_hPollThread) return 1;
  INI_dwPollPeriodMs = dwPeriodMs ? dwPeriodMs : INI_DEBUG_FLAG_POLL_PERIOD_MS;
  INI_hPollStopEvent = PLAT_CreateEvent(TRUE, FALSE, nullptr);
  if (!INI_hPollStopEvent) return 0;
  INI_hPollThread = QUELM_WIN_CreateThread(INI_DEBUG_FLAG_POLL_THREAD_NAME, INI_DebugFlagPoll_Cyclic, 65536, nullptr,
                                           THREAD_PRIORITY_NORMAL);
  if (!INI_hPollThread) {
    // Undone completely, so that a later call starts from the same state as the first.
    CloseHandle(INI_hPollStopEvent);
    INI_hPollStopEvent = nullptr;
    return 0;
  }
  return 1;
}

int INI_S_StopDebugFlagPoll(void) {
  if (!INI_hPollThread) return 1;
  SetEvent(INI_hPollStopEvent);
  // A pass in progress is finished first. The event may be closed only after this wait, since the
  // thread waits on it.
  WaitForSingleObject(INI_hPollThread, INFINITE);
  CloseHandle(INI_hPollThread);
  CloseHandle(INI_hPollStopEvent);
  INI_hPollThread = nullptr;
  INI_hPollStopEvent = nullptr;
  return 1;
}

// ---------------------------------------------------------------------------
// Sector dump

char GetCharOfIntToPrint(BYTE bValue) {
  // 0x41 gives "A"; 0x0A, 0x7F and 0x25 give a dot. The percent sign is replaced too, so the
  // result cannot act as a conversion in a format string.
  return (bValue >= 0x20 && bValue <= 0x7E && bValue != '%') ? static_cast<char>(bValue) : '.';
}

// A given stream takes precedence over iBitmapPrint. The text is passed as an argument to "%s" and
// not as the format itself.
static void INI_PrintSectorText(const char* pszText, FILE* pOutput, int iBitmapPrint) {
  if (pOutput)
    fputs(pszText, pOutput);
  else if (iBitmapPrint)
    EVENT_LOG_PrintBitMap("%s", pszText);
  else
    EVENT_LOG_TRACE(6, BITMAP, "%s", pszText);
}

// Needs 16 readable bytes. A line with a three-digit offset has 75 characters: 6 for the offset
// and tab, 48 for the hex values, 3 before the text, 16 of text and 2 at the end; eight offset
// digits make it 80, well within the buffer.
void PrintLine(DWORD dwOffset, const BYTE* pSixteenBytes, FILE* pOutput, int iBitmapPrint) {
  if (!pSixteenBytes) return;
  char line[128];
  int n = snprintf(line, sizeof line, "0x%.3x\t", (unsigned)dwOffset);
  for (int i = 0; i < 16; ++i) n += snprintf(line + n, sizeof line - n, "%.2x ", pSixteenBytes[i]);
  n += snprintf(line + n, sizeof line - n, "  *");
  for (int i = 0; i < 16; ++i) line[n++] = GetCharOfIntToPrint(pSixteenBytes[i]);
  snprintf(line + n, sizeof line - n, "*\n");
  INI_PrintSectorText(line, pOutput, iBitmapPrint);
}

void INI_S_PrintSector(const BYTE* pData, QWORD qwFirstSector, DWORD dwSectors, FILE* pOutput, int iBitmapPrint) {
  if (!pData) return;
  // Created on first use, exactly once even if several threads arrive together. If creation fails,
  // the dump goes on without the lock.
  std::call_once(INI_printSectorOnce, [] { INI_hPrintSectorSemaphore = WIN_DebugSemaphoreCreate(1); });
  for (DWORD s = 0; s < dwSectors; ++s) {
    // Held for one sector, so its header and rows stay together; sectors from other threads may
    // come in between.
    if (INI_hPrintSectorSemaphore) M_SemaphoreTake(INI_hPrintSectorSemaphore);
    char header[96];
    snprintf(header, sizeof header, "INI_S_PrintSector: Print sector number %lld\n",
             static_cast<long long>(qwFirstSector + s));
    INI_PrintSectorText(header, pOutput, iBitmapPrint);
    // pData must hold dwSectors whole sectors. The index is widened before the multiplication so
    // that a long dump does not overflow 32 bits.
    const BYTE* sector = pData + static_cast<size_t>(s) * INI_PRINT_SECTOR_SIZE;
    // Rows are 16 bytes, so INI_PRINT_SECTOR_SIZE has to be a multiple of 16, or the last row
    // would read past the sector.
    for (DWORD o = 0; o < INI_PRINT_SECTOR_SIZE; o += 16) PrintLine(o, sector + o, pOutput, iBitmapPrint);
    if (INI_hPrintSectorSemaphore) M_SemaphoreGive(INI_hPrintSectorSemaphore);
  }
}
