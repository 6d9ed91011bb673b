/*
 * Finds repository files by relative name, picks the storage location that holds or will hold each
 * one, and keeps the opened handles in a cache shared by the openers. An open converts the name,
 * looks in the cache, evicts idle entries when there are many, resolves a full path and links a
 * new entry. A release leaves the handle cached as idle, while a real close unlinks the entry and
 * adds the file's growth to its location. Deduplicated files are closed by a separate thread fed
 * through a message queue. REP_FSI_S_Init must succeed first, and where both semaphores are held,
 * the mount point list one is taken before the cache one.
 */
#include "repository/RepFsiStore.h"

#include "foundation/DirSearch.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "foundation/Infrastructure.h"
#include "foundation/QuelmThread.h"
#include "jobs/JobLocationList.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/VcmLib.h"
#include "repository/Vntl.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

// Guards the open file list, its count and the reservation list. It is created with a count of 1,
// so a function that takes it must not be called by a holder.
M_SEMAPHORE_HANDLE_def* REP_FSI_hOpenFilesCacheSemaphore = nullptr;
LIST_ENTRY REP_FSI_sOpenFilesListEntry;
// Holds one entry per pair of location and job, with the bytes set aside for megablock files being
// written.
LIST_ENTRY REP_FSI_sRepositoryLocationOpenFileList;
MEM_POOL_def FSI_sOpenFilesInformationMemoryPool;
MEM_POOL_def REP_FSI_sRepositoryLocationOpenFileMemoryPool;
// Kept equal to the length of the open file list: raised where an entry is inserted and lowered in
// Unlink, under the cache lock both times.
DWORD REP_FSI_dwNumberOfOpenFiles = 0;
MSGQ_def* REP_FSI_sCloseDedupeFileMessageQueue = nullptr;


namespace {

// This value also stands for "no size given": REP_FSI_S_GetFullPath replaces it with a size
// derived from the file name.
const QWORD kDefaultSize = REP_FSI_DEFAULT_RESERVATION;
const int kWriteMode = REP_FSI_O_WRONLY | REP_FSI_O_RDWR | REP_FSI_O_APPEND;
// The close thread's end request.
const INT kCloseStop = -2;

// Tells the other functions that the pools and list heads can be used. REP_FSI_S_Stop leaves it
// set, because the pools outlive a stop.
std::atomic<bool> g_flPoolsMade{false};
HANDLE g_hCloseThread = nullptr;

// The megablock's count of valid blocks from the job's block maps.
int BlockMapsValidBlocks(DWORD dwJobId, DWORD dwMegablock, DWORD* pdwCount) {
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobId);
  return VCMLIB_S_GetNumberOfValidBlocks(&h, dwMegablock, pdwCount);
}

// Atomic because the close thread loads it while another thread may be replacing it through
// REP_FSI_S_SetValidBlocksSource.
std::atomic<REP_FSI_VALID_BLOCKS_SOURCE_def> g_pfnValidBlocks{BlockMapsValidBlocks};

const char* Owner() { return REPLIB_LISTMGR_szRepositoryName; }

REP_FSI_OPEN_FILE_INFORMATION_def* EntryOf(LIST_ENTRY* l) {
  // The links are embedded in the entry, so its address comes from subtracting the offset of
  // sLinks. The list head is not inside an entry and must not be passed here.
  return CONTAINING_RECORD(l, REP_FSI_OPEN_FILE_INFORMATION_def, sLinks);
}
REP_FSI_LOCATION_OPEN_FILES_def* ReservationOf(LIST_ENTRY* l) {
  return CONTAINING_RECORD(l, REP_FSI_LOCATION_OPEN_FILES_def, sLinks);
}

// Under the cache lock: the entry of a converted name, or null.
REP_FSI_OPEN_FILE_INFORMATION_def* FindEntry(const char* pszName) {
  // The comparison is exact, so names that differ in case or in the kind of slash are different
  // entries. The pointer found stays valid only while the lock is held or the entry is pinned by
  // its open count.
  for (LIST_ENTRY* l = REP_FSI_sOpenFilesListEntry.Flink; l != &REP_FSI_sOpenFilesListEntry; l = l->Flink)
    if (strcmp(EntryOf(l)->szName, pszName) == 0) return EntryOf(l);
  return nullptr;
}

// Copies a text cut to fit the buffer.
void Copy(char* pszOut, DWORD dwSize, const char* pszText) {
  if (!pszOut || !dwSize) return;
  // One byte is kept for the terminator: with a buffer of 4, "abcdef" becomes "abc".
  size_t n = strnlen(pszText, dwSize - 1);
  memmove(pszOut, pszText, n);
  pszOut[n] = 0;
}

// Adds the file's growth since it was opened to its location's used space.
void UpdateFileSizeInRepository(const char* pszFullPath, QWORD qwSizeAtOpen, DWORD dwLocationID) {
  QWORD now = REP_FSI_GetFileSize(pszFullPath);
  if (now == qwSizeAtOpen) return;
  CLocation* l = REP_DB_FindLocationByID(Owner(), dwLocationID);
  if (!l) {
    EVENT_LOG_TRACE(12, FSI, "REP_FSI_UpdateLocationSize: location not found location ID - [%d].\n", (int)dwLocationID);
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_UpdateFileSizeInRepository: Sorry, failed to REP_FSI_UpdateLocationSize [%d] \n",
                    (int)dwLocationID);
    return;
  }
  // The difference is signed, so a file that shrank lowers the used space. For example, 4096 bytes
  // at open and 10240 now adds 6144.
  REP_DB_AddToLocationUsedSpace(l, static_cast<LONGLONG>(now) - static_cast<LONGLONG>(qwSizeAtOpen));
}

// Closes a cache entry for good; the caller has unlinked and uncounted it.
void DestroyEntry(REP_FSI_OPEN_FILE_INFORMATION_def* e) {
  // The growth is measured first, while the entry still holds the path. For a deduplicated file
  // the close on the next line merely queues a request.
  UpdateFileSizeInRepository(e->szFullPath, e->qwSizeAtOpen, e->dwLocationID);
  REP_FSI_FileClose(e);
  MEM_S_FreeChunk(&FSI_sOpenFilesInformationMemoryPool, e);
}

// The caller must hold the cache lock. Afterwards no lookup can find the entry, so the caller
// alone owns it and has to close and free it.
void Unlink(REP_FSI_OPEN_FILE_INFORMATION_def* e) {
  RemoveEntryList(&e->sLinks);
  --REP_FSI_dwNumberOfOpenFiles;
}

// Whether the entry is a native megablock data file opened for writing.
bool IsWrittenMegablock(const REP_FSI_OPEN_FILE_INFORMATION_def* e) {
  return e->dwFileType == REP_FSI_FILE_TYPE_NATIVE && (e->dwFlags & kWriteMode) && strstr(e->szName, "MBLK") &&
         strstr(e->szName, ".DAT");
}

// Puts a megablock file's data on disk; a failure is traced (the close that
// follows reports nothing more).
void FlushMegablock(int fd, const char* pszName) {
  if (fdatasync(fd) != 0)
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_FlushMegablock: can't flush %s (errno=%d)\n", pszName, errno);
}

// Frees a closed entry that was unlinked and adds its growth to its location.
void DestroyClosed(REP_FSI_OPEN_FILE_INFORMATION_def* e) {
  // The fields are copied out because the chunk goes back to the pool before the location is
  // updated.
  const QWORD atOpen = e->qwSizeAtOpen;
  const DWORD location = e->dwLocationID;
  std::string full = e->szFullPath;
  MEM_S_FreeChunk(&FSI_sOpenFilesInformationMemoryPool, e);
  UpdateFileSizeInRepository(full.c_str(), atOpen, location);
}

// Under the cache lock: finds or makes the (location, job) entry and counts one more file.
int IncrementRepositoryMountPointOpenFiles(DWORD dwLocationID, DWORD dwJobID, QWORD qwSize) {
  for (LIST_ENTRY* l = REP_FSI_sRepositoryLocationOpenFileList.Flink; l != &REP_FSI_sRepositoryLocationOpenFileList;
       l = l->Flink) {
    REP_FSI_LOCATION_OPEN_FILES_def* r = ReservationOf(l);
    // Files of the same job on the same location share one entry. Two new files of size S on a
    // fresh entry give dwOpenFiles 2 and 2 * S reserved bytes.
    if (r->dwLocationID == dwLocationID && r->dwJobID == dwJobID) {
      ++r->dwOpenFiles;
      r->qwReservedBytes += qwSize;
      return 1;
    }
  }
  auto* r = static_cast<REP_FSI_LOCATION_OPEN_FILES_def*>(MEM_S_GetChunk(&REP_FSI_sRepositoryLocationOpenFileMemoryPool));
  // When the pool has no chunk the file is simply not reserved for: the caller ignores the 0 and
  // the open still succeeds.
  if (!r) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_IncrementRepositoryMountPointOpenFiles: Could not create location.\n");
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_IncrementRepositoryMountPointOpenFiles: Failed to update.\n");
    return 0;
  }
  memset(r, 0, sizeof *r);
  r->dwLocationID = dwLocationID;
  r->dwJobID = dwJobID;
  r->dwOpenFiles = 1;
  r->qwReservedBytes = qwSize;
  InsertTailList(&REP_FSI_sRepositoryLocationOpenFileList, &r->sLinks);
  return 1;
}

// Closes every idle entry (the caller holds the cache lock).
void CloseIdleEntries() {
  LIST_ENTRY* l = REP_FSI_sOpenFilesListEntry.Flink;
  while (l != &REP_FSI_sOpenFilesListEntry) {
    REP_FSI_OPEN_FILE_INFORMATION_def* e = EntryOf(l);
    // The next link is read before the close, because closing frees the entry that holds it.
    l = l->Flink;
    // Neither release nor lock is asked for: the first would keep the handle cached, the second
    // would wait for the semaphore the caller already holds.
    if (!e->flInUse) REP_FSI_CloseFile(e->szName, 0, 0);
  }
}

void RetryClosingFilesInRepository() {
  EVENT_LOG_TRACE(4, FSI, "REP_FSI_RetryClosingFilesInRepository: Trying to close open files in repository \n");
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  CloseIdleEntries();
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
}

bool Exists(const char* pszPath) { return WIN_Access(pszPath, 0) == 0; }

// True for a record of any type other than REPOSITORY_LOCATION_TYPE_DATA_FOLDER, and false for
// null. The walk over all locations applies this test, while the walk over a job's own locations
// does not.
bool IsDataLocation(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  return rec && rec->Type != REPOSITORY_LOCATION_TYPE_DATA_FOLDER;
}

// Writes a candidate's root and full path to the outputs; false when they do not fit.
bool Candidate(const _REPOSITORY_LOCATION_PARAMATERS_def* rec, const char* pszName, char* pszRoot, DWORD dwRootSize,
               char* pszFull, DWORD dwFullSize) {
  Copy(pszRoot, dwRootSize, rec->PhysicalPath);
  // Path and name are joined without adding a separator, so one of them has to bring it. snprintf
  // returns the length the whole text needs, so a result equal to the buffer size is also too
  // long: 10 characters do not fit in 10 bytes with the terminator.
  int n = snprintf(pszFull, dwFullSize, "%s%s", rec->PhysicalPath, pszName);
  return n >= 0 && static_cast<DWORD>(n) < dwFullSize;
}

void CloseDedupeThread(void*) {
  for (;;) {
    auto* m = static_cast<REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def*>(MSGQ_S_GetMessage(REP_FSI_sCloseDedupeFileMessageQueue, 1));
    if (!m) continue;
    // The request is copied so that its chunk returns to the queue before the close, which may
    // have to look up block counts and file sizes.
    REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def request = *m;
    MSGQ_S_FreeMessage(REP_FSI_sCloseDedupeFileMessageQueue, m);
    if (request.hFile == kCloseStop) return;
    // Makes sure the name is terminated before it is parsed as a string.
    request.szName[REP_FSI_NAME_SIZE - 1] = 0;
    REP_FSI_CloseDedupeFileAndSendLastIOIfFinished(request.hFile, request.szName, request.dwFlags);
  }
}

// The registered operations of the handle manager's "REP:/" front.
int StoreOpen(const char* pszPath, int iFlags, int iNoCheck) {
  // Zero for both size halves means that no size is given, so the reservation is derived from the
  // file name.
  return REP_FSI_S_OpenFileInRepositoryBase(pszPath, iFlags, 0, 0, iNoCheck);
}
int StoreRead(int h, void* b, unsigned n) { return WIN_Read(h, b, n); }
int StoreWrite(int h, const void* b, unsigned n) { return WIN_Write(h, b, n); }
LONGLONG StoreSeek(int h, LONG o, int w) { return WIN_Seek(h, o, w); }
LONGLONG StoreTell(int h) { return WIN_Tell(h); }
int StoreFstat(int h, struct stat* s) { return WIN_Fstat(h, s); }
int StoreStat(const char* p, struct stat* s) { return WIN_Stat(p, s); }
LONGLONG StoreLength(int h) { return WIN_Filelength(h); }
intptr_t StoreOsf(int h) { return WIN_Get_osfhandle(h); }
int StoreChsize(int h, LONGLONG n) { return WIN_Chsize(h, n); }
int StoreLocation(int h, char* out, DWORD size, DWORD* loc) {
  // A handle that isn't in the cache leaves the text empty and the location ID untouched, and the
  // result is 0.
  if (out && size) out[0] = 0;
  int found = 0;
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  // The search goes by handle, not by name, and copies the path under the lock, because the entry
  // may be freed as soon as the lock is given back.
  for (LIST_ENTRY* l = REP_FSI_sOpenFilesListEntry.Flink; l != &REP_FSI_sOpenFilesListEntry; l = l->Flink) {
    REP_FSI_OPEN_FILE_INFORMATION_def* e = EntryOf(l);
    if (e->hFile == h) {
      Copy(out, size, e->szFullPath);
      if (loc) *loc = e->dwLocationID;
      found = 1;
      break;
    }
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  return found;
}
int StoreType(const char* pszPath) {
  // Decided from the repository type and the name alone; the file is not opened and need not
  // exist.
  return REP_FSI_S_IsDedupedFile(pszPath) ? REP_FSI_FILE_TYPE_DEDUPED : REP_FSI_FILE_TYPE_NATIVE;
}

int StoreClose(const char* pszPath, int iRelease, int iLock) { return REP_FSI_CloseFile(pszPath, iRelease, iLock); }
int StoreDelete(const char* pszPath) { return REP_FSI_DeleteFile(pszPath); }

}  // namespace

// The initialisers are positional and must follow the field order of REP_FSI_STORE_def.
// REP_FSI_CloseFilePhysical and StoreDelete have the same signature, so swapping them would still
// compile.
const REP_FSI_STORE_def REP_FSI_sStore = {StoreOpen,   StoreClose, REP_FSI_CloseFilePhysical, StoreDelete,
                                          StoreRead,   StoreWrite, StoreSeek,                 StoreTell,
                                          StoreFstat,  StoreStat,  StoreLength,               StoreOsf,
                                          StoreChsize, StoreLocation, StoreType,
                                          REP_FSI_S_OpenFileInRepositoryBase};

// ---- start-up --------------------------------------------------------------

int REP_FSI_S_Init(void) {
  // Each object is made only if it is missing, so an Init after a Stop reuses the semaphore, pools
  // and queue, starts a new close thread and registers the store again.
  if (!REP_FSI_hOpenFilesCacheSemaphore) REP_FSI_hOpenFilesCacheSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!REP_FSI_hOpenFilesCacheSemaphore) {
    EVENT_LOG_TRACE(18, FSI, "REP_FSI_S_Init: Could not create FSI_hOpenFilesCacheSemaphore.\n");
    return 0;
  }
  if (!g_flPoolsMade) {
    if (!MEM_S_CreateMEMPool(&FSI_sOpenFilesInformationMemoryPool, sizeof(REP_FSI_OPEN_FILE_INFORMATION_def), 100, 1,
                             "FSI_sOpenFilesInformationMemoryPool")) {
      EVENT_LOG_TRACE(18, FSI, "REP_FSI_S_Init: Could not create FSI_sOpenFilesInformationMemoryPool.\n");
      return 0;
    }
    if (!MEM_S_CreateMEMPool(&REP_FSI_sRepositoryLocationOpenFileMemoryPool, sizeof(REP_FSI_LOCATION_OPEN_FILES_def), 10,
                             10, "REP_FSI_sRepositoryLocationOpenFileMemoryPool")) {
      EVENT_LOG_TRACE(18, FSI, "REP_FSI_S_Init: Could not create REP_FSI_sRepositoryLocationOpenFileMemoryPool.\n");
      return 0;
    }
    InitializeHeadList(&REP_FSI_sOpenFilesListEntry);
    InitializeHeadList(&REP_FSI_sRepositoryLocationOpenFileList);
    REP_FSI_dwNumberOfOpenFiles = 0;
    // Set after both pools and both list heads are ready, since other functions walk the lists as
    // soon as they see it.
    g_flPoolsMade = true;
  }
  if (!REP_FSI_sCloseDedupeFileMessageQueue)
    REP_FSI_sCloseDedupeFileMessageQueue = MSGQ_S_Create(REP_FSI_CLOSE_QUEUE_NAME, sizeof(REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def),
                                                         1, 2, 1000, MSGQ_FIFO, 0, 500);
  if (!REP_FSI_sCloseDedupeFileMessageQueue) {
    EVENT_LOG_TRACE(18, DM, "REP_FSI_S_Init: Could not create REP_FSI_sCloseDedupeFileMessageQueue.\n");
    return 0;
  }
  // The queue must exist by now, because the thread reads from it as soon as it runs.
  if (!g_hCloseThread) g_hCloseThread = QUELM_WIN_CreateThread(REP_FSI_CLOSE_THREAD_NAME, CloseDedupeThread, 64 * 1024, nullptr, 0);
  if (!g_hCloseThread) {
    EVENT_LOG_TRACE(18, MGR, "REP_FSI_S_Init: Can't create tCloseDedupeFiles thread \n");
    return 0;
  }
  // Registered last, so that requests through the handle manager arrive when the cache and the
  // close thread are ready.
  REP_FSI_S_RegisterStore(&REP_FSI_sStore);
  return 1;
}

int REP_FSI_S_Stop(void) {
  // Comes before the thread is ended, because closing deduplicated files posts requests that the
  // thread still has to carry out.
  if (REP_FSI_hOpenFilesCacheSemaphore && g_flPoolsMade) REP_FSI_CloseAllFilesInRepository(nullptr, 1);
  if (g_hCloseThread) {
    auto* m = static_cast<REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def*>(MSGQ_S_WaitForChunk(REP_FSI_sCloseDedupeFileMessageQueue));
    memset(m, 0, sizeof *m);
    // The queue is first in, first out, so the thread handles the closes posted before this
    // request and then returns.
    m->hFile = kCloseStop;
    MSGQ_S_PostWaitingForRoom(REP_FSI_sCloseDedupeFileMessageQueue, m);
    // Waiting here means that the queued closes are done before the stop goes on.
    WaitForSingleObject(g_hCloseThread, INFINITE);
    CloseHandle(g_hCloseThread);
    g_hCloseThread = nullptr;
  }
  if (g_flPoolsMade) {
    M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
    // Reservations still left are returned to their pool. The pool and the empty list stay usable
    // for a later Init.
    while (!IsListEmpty(&REP_FSI_sRepositoryLocationOpenFileList))
      MEM_S_FreeChunk(&REP_FSI_sRepositoryLocationOpenFileMemoryPool,
                      ReservationOf(RemoveHeadList(&REP_FSI_sRepositoryLocationOpenFileList)));
    M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  }
  return 1;
}

// ---- names -----------------------------------------------------------------

void REP_FSI_ChangeSlashes(char* pszPath) {
  if (!pszPath) return;
  // Both kinds of slash count as separators, and a run of them becomes one. The text is rewritten
  // in place, which works because it can only shrink.
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  char* out = pszPath;
  const char* in = pszPath;
  char to = '/';
  // Exactly two leading backslashes mark a network path, which keeps them and uses backslashes
  // throughout: "\\srv\x//y" becomes "\\srv\x\y". Otherwise forward slashes are used: "a\/b"
  // becomes "a/b", and three leading backslashes collapse to one "/".
  if (in[0] == '\\' && in[1] == '\\' && in[2] != '\\') {
    to = '\\';
    *out++ = '\\';
    *out++ = '\\';
    in += 2;
    if (!*(in - 1)) {  // the text was exactly "\\"
      *out = 0;
      return;
    }
  }
  while (*in) {
    if (sep(*in)) {
      *out++ = to;
      while (sep(*in)) ++in;
    } else {
      *out++ = *in++;
    }
  }
  *out = 0;
}

// Estimates how much room a new file will need from its name alone. The name is matched in upper
// case with leading backslashes skipped, and a name that fits no pattern is traced and gets the
// default.
QWORD REP_FSI_S_ReservationSizeOfName(const char* pszName) {
  if (!pszName) return kDefaultSize;
  // The probe file reserves nothing, yet a location still needs more than the free space margin to
  // take it.
  if (strcmp(pszName, REP_FSI_PROBE_FILE_NAME) == 0) return 0;
  while (*pszName == '\\') ++pszName;
  std::string upper(pszName);
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  unsigned job = 0, mb = 0;
  // The megablock number is read as up to four hex digits. For "job7\mblk001f.ctl" this gives job
  // 7 and megablock 31, and the extension ".CTL" then selects the control reservation.
  if (sscanf(upper.c_str(), "JOB%u\\MBLK%4x", &job, &mb) == 2) {
    size_t dot = upper.rfind('.');
    std::string ext = dot == std::string::npos ? "" : upper.substr(dot);
    if (ext == ".DAT") return kDefaultSize;
    if (ext == ".CTL" || ext == ".TMP") return REP_FSI_CONTROL_RESERVATION;
    if (ext == ".SIG" || ext == ".STP") return REP_FSI_SIGNATURE_RESERVATION;
  } else if (upper.compare(0, 3, "JOB") == 0) {
    // The rest starts at the first backslash, so only files directly in the job's folder match:
    // "JOB5\EVENTS.TXT" leaves "\EVENTS.TXT", while "JOB5\X\EVENTS.TXT" leaves "\X\EVENTS.TXT" and
    // falls through.
    size_t bs = upper.find('\\');
    if (bs != std::string::npos) {
      std::string rest = upper.substr(bs);
      if (rest == "\\EVENTS.TXT" || rest == "\\BITMAP.DAT" || rest == "\\BITMAP.DTP" || rest == "\\SHARE.DAT")
        return REP_FSI_JOB_FILE_RESERVATION;
    }
    // The history record is recognised only with a forward slash after the job folder.
    size_t sl = upper.find('/');
    if (sl != std::string::npos && upper.substr(sl) == "/HISTORY_RECORD.TXT") return REP_FSI_HISTORY_RESERVATION;
  }
  EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_GetFullPath: Sorry, unknow file name [%s]\n", pszName);
  return kDefaultSize;
}

// ---- resolution and placement ----------------------------------------------

QWORD REP_FSI_S_GetLocationReservedBytes(DWORD dwLocationID) {
  QWORD reserved = 0;
  if (!REP_FSI_hOpenFilesCacheSemaphore || !g_flPoolsMade) return 0;
  // Sums the reservations of all jobs on the location. It takes the cache lock itself, so path
  // resolution for writing must run without that lock.
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  for (LIST_ENTRY* l = REP_FSI_sRepositoryLocationOpenFileList.Flink; l != &REP_FSI_sRepositoryLocationOpenFileList;
       l = l->Flink)
    if (ReservationOf(l)->dwLocationID == dwLocationID) reserved += ReservationOf(l)->qwReservedBytes;
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  return reserved;
}

// Answers 1 when the location can take qwSize more bytes after existing reservations and a margin.
// A location that can't be found or measured counts as full.
int REP_FSI_IsFreeSpaceInLocationBigEnough(DWORD dwLocationID, QWORD qwSize) {
  CLocation* l = REP_DB_FindLocationByID(Owner(), dwLocationID);
  if (!l) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_IsFreeSpaceInLocationBigEnough: REP_DB_FindLocationByID returned NULL on location Id 0x%x\n",
                    dwLocationID);
    return 0;
  }
  if (!REP_DB_GetLocationParams(l)) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_IsFreeSpaceInLocationBigEnough: REP_DB_GetLocationParams returned NULL on location Id 0x%x\n",
                    dwLocationID);
    return 0;
  }
  LONGLONG limit = 0, used = 0;
  if (!REP_DB_GetLocationSizeInSectors(l, &limit, &used)) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_IsFreeSpaceInLocationBigEnough: REP_DB_GetLocationSizeInSectors failed on location Id 0x%x\n",
                    dwLocationID);
    return 0;
  }
  QWORD ulimit = static_cast<QWORD>(limit), uused = static_cast<QWORD>(used);
  // Checked before the subtraction below, because unsigned values would wrap to a huge free space.
  if (ulimit < uused) {
    EVENT_LOG_TRACE(18, FSI, "REP_FSI_IsFreeSpaceInLocationBigEnough: Invalid location sizes: (total:%lld<used:%lld) on location Id 0x%x\n",
                    (long long)limit, (long long)used, dwLocationID);
    return 0;
  }
  // Limit and used space are in sectors of 512 bytes: a limit of 1000000 with 400000 used leaves
  // 600000 * 512 = 307200000 bytes.
  QWORD free = (ulimit - uused) * 512;
  QWORD reserved = REP_FSI_S_GetLocationReservedBytes(dwLocationID);
  // Reservations may exceed what is free, and the difference below would then wrap.
  if (free < reserved) return 0;
  // The comparison is strict: space exactly equal to the size plus the margin is refused.
  return free - reserved > qwSize + REP_FSI_FREE_SPACE_MARGIN ? 1 : 0;
}

// Resolves a name to a location and full path. The return value is 1 in all cases, so callers must
// look at pflFound and pflExists, and output pointers may be null. Both callers here hold the
// mount point list semaphore and not the cache one.
int REP_FSI_S_GetFullPath(const char* pszName, DWORD* pdwLocationID, char* pszRootPath, DWORD dwRootSize,
                          char* pszFullPath, DWORD dwFullSize, DWORD* pflExists, int flForWrite, QWORD* pqwSize,
                          DWORD* pflFound, const char* pszJobLocations, DWORD dwJobID) {
  DWORD id = 0, exists = 0, found = 0;
  char root[REP_FSI_PATH_SIZE] = "", full[REP_FSI_PATH_SIZE] = "";
  auto finish = [&]() {
    if (pdwLocationID) *pdwLocationID = id;
    if (pflExists) *pflExists = exists;
    if (pflFound) *pflFound = found;
    // The buffers still hold the last candidate that was tried, so they are emptied when no
    // location was accepted.
    if (!found) root[0] = full[0] = 0;
    Copy(pszRootPath, dwRootSize, root);
    Copy(pszFullPath, dwFullSize, full);
    return 1;
  };
  if (!pszName) return finish();
  // Walks the job's primary locations that still exist; stops when the test answers true.
  auto jobWalk = [&](auto test) {
    if (!pszJobLocations) return false;
    DWORD prev = 0, loc = 0, role = 0;
    // Each step continues after the previous location ID, and an ID of 0 ends the walk. Locations
    // gone from the database, and paths too long for the buffer, are skipped rather than ending
    // the search.
    while (JOB_LOCATION_LIST_S_GetNextLocation(dwJobID, prev, &loc, &role, pszJobLocations) && loc) {
      prev = loc;
      if (role != JOB_LOCATION_LIST_ROLE_PRIMARY) continue;
      CLocation* l = REP_DB_FindLocationByID(Owner(), loc);
      _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
      if (!rec || !Candidate(rec, pszName, root, sizeof root, full, sizeof full)) continue;
      if (test(l, rec)) {
        id = rec->Signature;
        return true;
      }
    }
    return false;
  };
  auto listWalk = [&](auto test) {
    // Goes through the repository's locations in list order, which is why moving a location to the
    // back changes where later files are placed.
    for (CLocation* l = REP_DB_GetNextLocation(Owner(), nullptr); l; l = REP_DB_GetNextLocation(Owner(), l)) {
      _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
      if (!IsDataLocation(rec) || !Candidate(rec, pszName, root, sizeof root, full, sizeof full)) continue;
      if (test(l, rec)) {
        id = rec->Signature;
        return true;
      }
    }
    return false;
  };
  auto existsTest = [&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def*) { return Exists(full); };
  // A read looks for an existing file, first in the job's own locations and then in the whole
  // list. Space and locks play no part.
  if (!flForWrite) {
    if (jobWalk(existsTest) || listWalk(existsTest)) exists = found = 1;
    return finish();
  }
  QWORD size = pqwSize ? *pqwSize : kDefaultSize;
  // The size chosen here is written back through pqwSize, so that the caller reserves the same
  // amount that was tested for room.
  if (size == kDefaultSize) size = REP_FSI_S_ReservationSizeOfName(pszName);
  if (pqwSize) *pqwSize = size;
  EVENT_LOG_TRACE(4, FSI, "REP_FSI_S_GetFullPath: File [%s] use size [%lld]\n", pszName, (long long)size);
  auto roomTest = [&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    // A locked location is refused for new files only; the existence test does not look at the
    // lock, so files already there can still be opened.
    return !REP_DB_IsLocationLocked(l) && REP_FSI_IsFreeSpaceInLocationBigEnough(rec->Signature, size);
  };
  // A file already in one of the job's locations is used where it is, before room for a new one is
  // considered.
  if (jobWalk(existsTest)) {
    exists = found = 1;
    return finish();
  }
  // A new file stays with the locations the job already uses as long as one of them has room.
  if (jobWalk(roomTest)) {
    found = 1;
    return finish();
  }
  if (listWalk(existsTest)) {
    exists = found = 1;
    return finish();
  }
  if (listWalk(roomTest)) {
    found = 1;
    char moved[REP_LOCATION_PATH_SIZE];
    // The chosen location goes to the back of the list, so that the next file placed by this walk
    // tries the others first. A failure is traced and does not affect the path found.
    if (!REP_DB_MoveLocationToBackOfList(Owner(), id, moved, nullptr, nullptr))
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_GetFullPath: REP_DB_MoveLocationToBackOfList failed. Location %s will not be rotated back\n",
                      root);
    return finish();
  }
  id = 0;
  EVENT_LOG_TRACE(12, FSI, "REP_FSI_S_GetFullPath: can not find location all locations for file free space error\n");
  if (!REP_FSI_S_PrintRepositoryStatus())
    EVENT_LOG_TRACE(12, FSI, "REP_FSI_S_GetFullPath: REP_FSI_S_PrintRepositoryStatus failed\n");
  return finish();
}

// ---- the cache ---------------------------------------------------------------

int REP_FSI_S_OpenFileInRepositoryBase(const char* pszName, int iFlags, DWORD dwSizeLow, DWORD dwSizeHigh,
                                       int flNoCheck) {
  if (!pszName || !REP_FSI_hOpenFilesCacheSemaphore || !g_flPoolsMade ||
      !REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore)
    return -1;
  // Joins the halves: high 1 and low 0 give 4 GiB. Zero and the two highest values, which are -2
  // and -1 when read as signed, stand for "no size given".
  QWORD size = (static_cast<QWORD>(dwSizeHigh) << 32) | dwSizeLow;
  if (size == 0 || size == ~0ull || size == ~1ull) size = kDefaultSize;
  bool write = (iFlags & kWriteMode) != 0;
  char name[REP_FSI_PATH_SIZE];
  REP_FSI_S_ConvertToDedupeIfNeeded(pszName, name);

  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  if (REP_FSI_OPEN_FILE_INFORMATION_def* e = FindEntry(name)) {
    // Openers of the same name share one handle. A handle opened for writing can serve a reader,
    // but a read-only one can't be upgraded, so that request is refused.
    if (!(e->dwFlags & kWriteMode) && write) {
      M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
      EVENT_LOG_TRACE(14, GENERAL, "REP_FSI_S_OpenFileInRepositoryBase: (Error) Trying to reopen file '%s'.\n", name);
      DEBUG_STOP_EXECUTION();
      return -1;
    }
    // This also revives an idle entry, whose count goes from 0 to 1, without opening the file
    // again.
    e->flInUse = 1;
    ++e->dwOpenCount;
    int h = e->hFile;
    M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
    if (h == -1) EVENT_LOG_TRACE(18, FSI, "REP_FSI_S_OpenFileInRepository: Impossible, psOpenFileInfomration is -1 \n");
    return h;
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);

  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  if (REP_FSI_dwNumberOfOpenFiles >= REP_FSI_CACHE_EVICTION_COUNT) {
    // Entries in use can't be evicted, so the count may stay above the limit. That is traced from
    // the warning count on, and the open continues.
    CloseIdleEntries();
    if (REP_FSI_dwNumberOfOpenFiles >= REP_FSI_CACHE_WARNING_COUNT)
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_OpenFileInRepository: Number of open files Exceeded [%d], it is now [%d]\n",
                      REP_FSI_CACHE_EVICTION_COUNT, (int)REP_FSI_dwNumberOfOpenFiles);
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);

  char text[JOB_LOCATION_LIST_TEXT_SIZE];
  DWORD job = 0;
  const char* list = nullptr;
  // Without a location list for the job, the file is resolved through the repository's whole list
  // instead.
  if (JOB_LOCATION_LIST_S_GetJobLocationsString(name, text, sizeof text, &job) == 1)
    list = text;
  else
    job = 0;

  // Held from the choice of a location until the new reservation is listed, so that the next open
  // measures free space with that reservation included.
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  // Every early return below has to go through this, or the mount point list semaphore would stay
  // taken.
  auto fail = [&]() {
    M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
    return -1;
  };
  DWORD location = 0, exists = 0, found = 0;
  char root[REP_FSI_PATH_SIZE], full[REP_FSI_PATH_SIZE];
  REP_FSI_S_GetFullPath(name, &location, root, sizeof root, full, sizeof full, &exists, write, &size, &found, list, job);
  if (!exists && !(iFlags & REP_FSI_O_CREAT)) {
    if (!write) EVENT_LOG_TRACE(8, FSI, "REP_FSI_S_OpenFileInRepository: File [%s] could not be accessed for reading.\n", name);
    return fail();
  }
  if (!exists && write && !found) {
    // No location had room. Closing the idle entries brings the used space of their locations up
    // to date, and the search is then repeated once.
    RetryClosingFilesInRepository();
    REP_FSI_S_GetFullPath(name, &location, root, sizeof root, full, sizeof full, &exists, write, &size, &found, list, job);
  }
  if (!exists && write && found && !DIR_SEARCH_CreateSubDirectories(full)) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_OpenFileInRepository: Can't create sub directories\n");
    return fail();
  }
  // Also reached by a create request without a write mode: a missing file is then searched for as
  // a read and gets no location.
  if (!found) {
    EVENT_LOG_TRACE(12, FSI, "REP_FSI_S_OpenFileInRepository: failed to find location (probably out of space) \n");
    return fail();
  }
  int type = REP_FSI_S_IsDedupedFile(full) ? REP_FSI_FILE_TYPE_DEDUPED : REP_FSI_FILE_TYPE_NATIVE;
  int h = REP_FSI_FileOpen(full, iFlags, type, flNoCheck);
  if (h == -1) {
    EVENT_LOG_TRACE(12, FSI, "REP_FSI_S_OpenFileInRepository: failed to open file (open returned -1) \n");
    return fail();
  }
  auto* e = static_cast<REP_FSI_OPEN_FILE_INFORMATION_def*>(MEM_S_GetChunk(&FSI_sOpenFilesInformationMemoryPool));
  if (!e) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_OpenFileInRepository: Can't add an open file entry to the cahce\n");
    // Without a cache entry nobody could close the handle later. A temporary entry lets the normal
    // close path handle both file types; it may live on the stack because a queued close copies
    // what it needs.
    REP_FSI_OPEN_FILE_INFORMATION_def temp = {};
    temp.hFile = h;
    temp.dwFileType = static_cast<DWORD>(type);
    temp.dwFlags = static_cast<DWORD>(iFlags);
    Copy(temp.szName, sizeof temp.szName, name);
    REP_FSI_FileClose(&temp);
    return fail();
  }
  // The entry is filled completely before it is linked, so other threads never see it half set.
  memset(e, 0, sizeof *e);
  e->hFile = h;
  e->flInUse = 1;
  e->dwOpenCount = 1;
  e->dwFlags = static_cast<DWORD>(iFlags);
  e->dwFileType = static_cast<DWORD>(type);
  Copy(e->szName, sizeof e->szName, name);
  Copy(e->szFullPath, sizeof e->szFullPath, full);
  e->dwLocationID = location;
  // The baseline from which the close works out how much the file has grown.
  e->qwSizeAtOpen = REP_FSI_GetFileSize(full);
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  InsertTailList(&REP_FSI_sOpenFilesListEntry, &e->sLinks);
  ++REP_FSI_dwNumberOfOpenFiles;
  // Room is reserved only for a newly created megablock data file: "JOB12\MBLK0001.DAT" books the
  // size for job 12 on the chosen location. It happens under the same lock as the insertion.
  if (!exists && write && strstr(e->szName, "MBLK") && strstr(e->szName, ".DAT")) {
    const char* j = strstr(e->szName, "JOB");
    unsigned reservedJob = 0;
    if (j && strchr(j, '\\') && sscanf(j, "JOB%u", &reservedJob) == 1)
      IncrementRepositoryMountPointOpenFiles(location, reservedJob, size);
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);

  if (!exists && write && strstr(name, "JOB") && (strchr(name, '/') || strchr(name, '\\'))) {
    // Done after both semaphores are given back. The location is recorded with the primary role,
    // the one that the job walk in REP_FSI_S_GetFullPath accepts. A failure is traced and the open
    // still succeeds.
    DWORD owner = JOB_LOCATION_LIST_S_JobIDFromName(name);
    if (!JOB_LOCATION_LIST_S_AddJobLocation(owner, location, JOB_LOCATION_LIST_ROLE_PRIMARY))
      EVENT_LOG_TRACE(12, FSI, "REP_FSI_S_OpenFileInRepository: failed to add location to job - [%d].\n", (int)owner);
  }
  return h;
}

// Gives up one use of a file. With iRelease the handle stays cached for reuse; without it the last
// user really closes the file. iLock must be 0 when the caller already holds the cache lock. The
// result is 0 whether or not anything was closed.
int REP_FSI_CloseFile(const char* pszName, int iRelease, int iLock) {
  if (!pszName || !REP_FSI_hOpenFilesCacheSemaphore || !g_flPoolsMade) return 0;
  char name[REP_FSI_PATH_SIZE];
  REP_FSI_S_ConvertToDedupeIfNeeded(pszName, name);
  if (iLock) M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  auto done = [&](int r) {
    if (iLock) M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
    return r;
  };
  REP_FSI_OPEN_FILE_INFORMATION_def* e = FindEntry(name);
  if (!e) return done(0);
  if (iRelease) {
    if (e->flInUse && e->dwOpenCount > 0) {
      // At zero the entry becomes idle: it stays in the list with its handle open until it is
      // reused, evicted or closed.
      if (--e->dwOpenCount == 0) e->flInUse = 0;
    } else if (e->flInUse) {
      EVENT_LOG_TRACE(4, FSI, "REP_FSI_S_CloseFileInRepository : psOpenFileInfomration->dwOpenCount is zero \n");
    }
    return done(0);
  }
  // Others still use the handle, so one use is dropped. After two opens, the first such close
  // leaves a count of 1 and the second goes on to close the file.
  if (e->flInUse && e->dwOpenCount >= 2) {
    --e->dwOpenCount;
    return done(0);
  }
  Unlink(e);
  // Once unlinked, the entry can't be reached by others, so the close and the location update can
  // run without this function's lock.
  if (iLock) M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  DestroyEntry(e);
  return 0;
}

// Closes a cached file for good and answers 0, but only if nobody uses it; otherwise, or if it
// isn't cached, the answer is -1. A written megablock is flushed even when the answer is -1
// because others still have it open.
int REP_FSI_CloseFilePhysical(const char* pszName) {
  if (!pszName || !REP_FSI_hOpenFilesCacheSemaphore || !g_flPoolsMade) return -1;
  char name[REP_FSI_PATH_SIZE];
  REP_FSI_S_ConvertToDedupeIfNeeded(pszName, name);
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  REP_FSI_OPEN_FILE_INFORMATION_def* e = FindEntry(name);
  if (e && IsWrittenMegablock(e)) {
    // A megablock counts complete once its data is on disk: the file is
    // flushed even when another handle keeps it open, outside the cache
    // lock (the entry is pinned meanwhile so that nothing closes it).
    e->flInUse = 1;
    ++e->dwOpenCount;
    // Copied under the lock, because the flush below uses the handle after the lock is given back.
    const int fd = e->hFile;
    M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
    FlushMegablock(fd, name);
    M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
    // Only a forced close of all can have taken the entry meanwhile.
    if (FindEntry(name) != e) {
      M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
      return -1;
    }
    // Removes the pin. If it was the only use, the entry is idle again and is closed below; if
    // another opener remains, the count stays above zero and the file is left open.
    if (--e->dwOpenCount == 0) e->flInUse = 0;
  }
  if (!e || e->flInUse || e->dwOpenCount) {
    M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
    return -1;
  }
  Unlink(e);
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  // Unlinked, the entry is this caller's alone (the close's own flush of a
  // megablock finds nothing left to write).
  REP_FSI_FileClose(e);
  DestroyClosed(e);
  return 0;
}

// A null path and a file that can't be read both give 0, so the result doesn't tell them from an
// empty file.
QWORD REP_FSI_GetFileSize(const char* pszFullPath) {
  if (!pszFullPath) return 0;
  if (REP_FSI_S_IsDedupedFile(pszFullPath)) return REP_FSI_S_GetDedupeFileSize(pszFullPath);
  struct stat st;
  return HANDLE_MGR_stat(pszFullPath, &st) == 0 ? static_cast<QWORD>(st.st_size) : 0;
}

// Closes the entries whose name starts with the prefix, or all of them for null. Forcing also
// frees entries still in use, so their users must not go on using those handles.
int REP_FSI_CloseAllFilesInRepository(const char* pszPrefix, int flForce) {
  if (!REP_FSI_hOpenFilesCacheSemaphore || !g_flPoolsMade) return 0;
  std::string prefix;
  if (pszPrefix) {
    std::string p(pszPrefix);
    REP_FSI_ChangeSlashes(p.data());
    // Changing the slashes may shorten the text without changing the string's size, so it is
    // copied again up to its new terminator.
    prefix = p.c_str();
  }
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  LIST_ENTRY* l = REP_FSI_sOpenFilesListEntry.Flink;
  while (l != &REP_FSI_sOpenFilesListEntry) {
    REP_FSI_OPEN_FILE_INFORMATION_def* e = EntryOf(l);
    l = l->Flink;
    if (pszPrefix) {
      char name[REP_FSI_NAME_SIZE];
      Copy(name, sizeof name, e->szName);
      REP_FSI_ChangeSlashes(name);
      // Both sides have the same slashes by now. This is a plain comparison of leading text, so
      // "JOB1" also matches "JOB12/MBLK0001.DAT", whereas "JOB1/" does not.
      if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    }
    if (e->dwOpenCount && !flForce) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_CloseAllFilesInRepository: %s has %d open handles\n", e->szName, (int)e->dwOpenCount);
      continue;
    }
    if (e->dwOpenCount)
      EVENT_LOG_TRACE(12, FSI, "REP_FSI_CloseAllFilesInRepository: %s has %d open handles - forceing close\n", e->szName,
                      (int)e->dwOpenCount);
    Unlink(e);
    // The growth is not added file by file here, as DestroyEntry would do, because the used space
    // is recalculated as a whole after the loop.
    REP_FSI_FileClose(e);
    MEM_S_FreeChunk(&FSI_sOpenFilesInformationMemoryPool, e);
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  REP_DB_RecalculateUsedSpace(Owner());
  return 1;
}

int REP_FSI_S_CloseAllFilesInRepository(const char* pszPrefix) { return REP_FSI_CloseAllFilesInRepository(pszPrefix, 0); }

// Moves one of the job's files from open to completed in the reservation entry of the location
// that holds it. Once the location list has been read the result is 1, even if no entry matched.
int REP_FSI_S_DecrementRepositoryLocationOpenFileForJob(const char* pszName, DWORD dwJobID) {
  if (!pszName || !REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore || !g_flPoolsMade) return 0;
  char name[REP_FSI_PATH_SIZE];
  REP_FSI_S_ConvertToDedupeIfNeeded(pszName, name);
  char text[JOB_LOCATION_LIST_TEXT_SIZE];
  DWORD job = 0;
  if (!JOB_LOCATION_LIST_S_GetJobLocationsString(name, text, sizeof text, &job)) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_DecrementRepositoryLocationOpenFileForJob: Failed to get job locations.\n");
    return 0;
  }
  DWORD location = 0, exists = 0, found = 0;
  char root[REP_FSI_PATH_SIZE], full[REP_FSI_PATH_SIZE];
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  // Resolved as a read, so the file must already exist for its location to be found.
  REP_FSI_S_GetFullPath(name, &location, root, sizeof root, full, sizeof full, &exists, 0, nullptr, &found, text, job);
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  bool updated = false;
  for (LIST_ENTRY* l = REP_FSI_sRepositoryLocationOpenFileList.Flink;
       found && l != &REP_FSI_sRepositoryLocationOpenFileList; l = l->Flink) {
    REP_FSI_LOCATION_OPEN_FILES_def* r = ReservationOf(l);
    if (r->dwLocationID == location && r->dwJobID == dwJobID && r->dwOpenFiles) {
      // Only the counts change. The reserved bytes stay until
      // REP_FSI_S_DecrementRepositoryLocationOpenFilesForJob removes the job's entries.
      --r->dwOpenFiles;
      ++r->dwCompletedFiles;
      updated = true;
      break;
    }
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  if (!updated) EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_DecrementRepositoryLocationOpenFileForJob: Failed to update.\n");
  return 1;
}

// Removes the job's reservations on all locations at once, which returns their bytes to the free
// space calculation.
int REP_FSI_S_DecrementRepositoryLocationOpenFilesForJob(DWORD dwJobID) {
  if (!REP_FSI_hOpenFilesCacheSemaphore || !g_flPoolsMade) return 1;
  M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
  LIST_ENTRY* l = REP_FSI_sRepositoryLocationOpenFileList.Flink;
  while (l != &REP_FSI_sRepositoryLocationOpenFileList) {
    REP_FSI_LOCATION_OPEN_FILES_def* r = ReservationOf(l);
    l = l->Flink;
    if (r->dwJobID != dwJobID) continue;
    RemoveEntryList(&r->sLinks);
    MEM_S_FreeChunk(&REP_FSI_sRepositoryLocationOpenFileMemoryPool, r);
  }
  M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
  return 1;
}

int REP_FSI_GetObjectNameBy_osfhandle(intptr_t hHandle, char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  pszOut[0] = 0;
  if (hHandle < 0) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(hHandle));
  // On Linux this link leads to the opened file, for example /proc/self/fd/7 for handle 7.
  // readlink adds no terminator, so one byte is kept back for it, and a longer path is cut to fit.
  ssize_t n = readlink(link, pszOut, dwSize - 1);
  if (n <= 0) {
    pszOut[0] = 0;
    return 0;
  }
  pszOut[n] = 0;
  return static_cast<int>(n);
}

int REP_FSI_GetObjectName(int iFd, char* pszOut, DWORD dwSize) {
  intptr_t h = WIN_Get_osfhandle(iFd);
  // In this case the output buffer is left as it was, while the call below empties it before it
  // can fail.
  if (h == -1) return 0;
  return REP_FSI_GetObjectNameBy_osfhandle(h, pszOut, dwSize);
}

// ---- deduplicated files ------------------------------------------------------

int REP_FSI_S_IsDedupedFile(const char* pszName) {
  // In a repository of any other type no name counts as deduplicated, and names pass through
  // conversion unchanged.
  if (!pszName || REPLIB_MGR_S_GetRepositoryType() != REPLIB_MGR_REPOSITORY_TYPE_DEDUPED) return 0;
  const char* base = pszName;
  for (const char* p = pszName; *p; ++p)
    if (*p == '\\' || *p == '/') base = p + 1;
  // The dot is searched for after the last separator, so a dot or "MBLK" in a folder name has no
  // effect. "JOB5\MBLK0001" with either VNTL extension qualifies; the same name with ".CTL" is not
  // one of the data file names.
  const char* dot = strrchr(base, '.');
  if (!dot) return 0;
  std::string stem(base, dot);
  if (stem.find("MBLK") == std::string::npos) return 0;
  return strcmp(dot, VNTL_PLAIN_EXTENSION) == 0 || strcmp(dot, VNTL_DEDUPE_EXTENSION) == 0 ? 1 : 0;
}

// Cache lookups go through this first, so that the names used for opening and closing a file
// agree. pszOut must have room for REP_FSI_PATH_SIZE characters.
void REP_FSI_S_ConvertToDedupeIfNeeded(const char* pszName, char* pszOut) {
  if (!pszOut) return;
  if (!pszName) {
    pszOut[0] = 0;
    return;
  }
  if (REP_FSI_S_IsDedupedFile(pszName) && VNTLConvertToDedupeFileName(pszName, pszOut)) return;
  snprintf(pszOut, REP_FSI_PATH_SIZE, "%s", pszName);
}

int REP_FSI_FileOpen(const char* pszFullPath, int iFlags, int iType, int flNoCheck) {
  if (iType == REP_FSI_FILE_TYPE_NATIVE)
    return flNoCheck ? WIN_Open_WithoutCheck(pszFullPath, iFlags, 0) : WIN_Open(pszFullPath, iFlags, 0);
  if (iType == REP_FSI_FILE_TYPE_DEDUPED) {
    // Deduplicated files are opened for writing whatever iFlags says, and flNoCheck has no effect
    // on them. Handles of 0 or less are turned into -1, the failure value callers test for.
    int h = VNTLFileOpen(pszFullPath, VNTL_OPEN_WRITE);
    return h > 0 ? h : -1;
  }
  EVENT_LOG_TRACE(14, FSI, "REP_FSI_FileOpen: Invalid file type (%d) for file: %s.\n", iType, pszFullPath);
  DEBUG_STOP_EXECUTION();
  return -1;
}

// Closes the handle but leaves the entry to the caller, who may free it at once. A native file is
// closed on return, while a deduplicated one stays open until the close thread reaches its
// request.
int REP_FSI_FileClose(REP_FSI_OPEN_FILE_INFORMATION_def* psEntry) {
  if (psEntry->dwFileType == REP_FSI_FILE_TYPE_NATIVE) {
    // A written megablock file closed by eviction or a close of all still
    // reaches the disk before its completion can be recorded.
    if (IsWrittenMegablock(psEntry)) FlushMegablock(psEntry->hFile, psEntry->szName);
    if (!WIN_Close(psEntry->hFile)) EVENT_LOG_TRACE(14, FSI, "REP_FSI_CloseAllFilesInRepository: Sorry, can't WIN_Close\n");
  } else if (psEntry->dwFileType == REP_FSI_FILE_TYPE_DEDUPED) {
    MSGQ_def* q = REP_FSI_sCloseDedupeFileMessageQueue;
    auto* m = q ? static_cast<REP_FSI_CLOSE_DEDUPE_FILE_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(q)) : nullptr;
    if (!m) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_CloseDedupeFileAndSendLastIOIfFinishedAsync: Can't allocate new message for file\n");
      return 1;
    }
    memset(m, 0, sizeof *m);
    m->hFile = psEntry->hFile;
    m->dwFlags = psEntry->dwFlags;
    Copy(m->szName, sizeof m->szName, psEntry->szName);
    if (!MSGQ_S_PostMessage(q, m, 0)) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_CloseDedupeFileAndSendLastIOIfFinishedAsync: Failed posting message\n");
      // A message that could not be posted still belongs to this function, so it is given back to
      // the queue.
      MSGQ_S_FreeMessage(q, m);
    }
  } else {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_FileClose: Got invalid file type : %d.\n", (int)psEntry->dwFileType);
    DEBUG_STOP_EXECUTION();
  }
  return 1;
}

QWORD REP_FSI_S_GetDedupeFileSize(const char* pszName) {
  int h = VNTLFileOpen(pszName, VNTL_OPEN_READ);
  if (h <= 0) return 0;
  // The size is asked for through a handle of its own, which is closed again before the result is
  // judged. A negative size is reported as 0.
  LONGLONG size = VNTLFileSize(h);
  VNTLFileClose(h);
  return size < 0 ? 0 : static_cast<QWORD>(size);
}

void REP_FSI_S_SetValidBlocksSource(REP_FSI_VALID_BLOCKS_SOURCE_def pfn) {
  // Null puts back the count from the job's block maps. The close thread loads the pointer for
  // each file, so a change applies from the next one on.
  g_pfnValidBlocks.store(pfn ? pfn : BlockMapsValidBlocks);
}

int REP_FSI_CloseDedupeFileAndSendLastIOIfFinished(int hFile, const char* pszName, DWORD dwFlags) {
  unsigned job = 0, mb = 0;
  // Only a megablock file opened for writing can be marked as finished; other files go straight to
  // the close.
  if ((dwFlags & kWriteMode) && pszName && sscanf(pszName, "JOB%u\\MBLK%4x", &job, &mb) == 2) {
    DWORD valid = 0;
    LONGLONG size = -1;
    if (!g_pfnValidBlocks.load()(job, mb, &valid)) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_CloseDedupeFileAndSendLastIOIfFinished: VCMLIB_S_GetNumberOfValidBlocks failed for file %s\n",
                      pszName);
    } else if ((size = VNTLFileSize(hFile)) == -1) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_CloseDedupeFileAndSendLastIOIfFinished: VNTLFileSize failed for file %s\n", pszName);
    } else if (static_cast<QWORD>(size) / 16384 >= valid) {
      // Reached when the file holds at least as many whole blocks of 16384 bytes as are valid.
      // With 10 valid blocks, 163840 bytes are enough, but 160000 bytes make 9 whole blocks and
      // the file is closed without the mark. It must come before the close, while the handle is
      // still open.
      VNTLFileIODone(hFile);
      EVENT_LOG_TRACE(4, FSI, "REP_FSI_CloseDedupeFileAndSendLastIOIfFinished : VNTLFileClose with ioDone for file %s\n",
                      pszName);
    }
  }
  // Runs in every case, so a failed block count or size query costs the finished mark but does not
  // leave the handle open.
  VNTLFileClose(hFile);
  return 1;
}
