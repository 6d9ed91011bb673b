// Reading continuous data back from a job's pairs, and the start-up check
// of the continuous snapshots in the job history.
#include "cow/ScsReadBack.h"

#include "cow/ContJob.h"
#include "cow/Scs.h"
#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "foundation/MemPool.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLookups.h"
#include "jobs/QvdbAccess.h"
#include "repository/RepFsiStore.h"

#include "platform/mlFileFunctions.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// Rebuilds a job's continuous data from its pairs, numbered from 0 up to the first gap. An index
// file becomes a list of headers, SCS_CutTailByTime drops those after the wanted time, and the
// sequential reader uses the rest to find sectors in the .dat, keeping its place in a cursor. The
// start-up repair checks the pairs of completed snapshots and corrects their history. Functions
// that scan a job take SCS_hReadWriteProtectionSemaphore themselves, while
// SCS_ReadAllHeadersFromFileByFileNumber leaves that to its caller. SCS_S_InitReadBackPools has to
// run before headers can be read.
MEM_POOL_def SCS_sContHeaderInRepMemPool;
MEM_POOL_def SCS_sContDataInRepMemPool;
MEM_POOL_def SCS_sReadContDataHeaderMemPool;

namespace {
// The largest index a pair may have: its data stays within the pair limit,
// so an index of more than twice the limit's sectors is damaged.
constexpr LONGLONG kControlFileLimit = 2 * static_cast<LONGLONG>(SCS_DATA_FILE_LIMIT / SCS_SECTOR_SIZE) * SCS_CTL_ENTRY_SIZE;

// What a sequential reader carries between calls: the cut header list of
// the control file being read and that file's number.
struct SCS_READ_CURSOR_def {
  // Owned by the cursor and freed with it; headers already moved to a caller's list are no longer
  // part of it.
  SCS_HEADER_CONTROL_def* psList;
  INT iFileNumber;
};

bool MakePool(MEM_POOL_def* pool, DWORD size, DWORD initial, DWORD growth, const char* name) {
  if (pool->hLock || MEM_S_CreateMEMPool(pool, size, initial, growth, name)) return true;
  EVENT_LOG_TRACE(18, CDP, "SCS_S_Init: Could not create %s.\n", name);
  return false;
}

// The header must already be off its list, as neither the links nor the list's count are adjusted
// here.
void ReleaseHeader(SCS_READ_HEADER_def* h) {
  if (h->pbSector) MEM_S_FreeChunk(&SCS_sContDataInRepMemPool, h->pbSector);
  MEM_S_FreeChunk(&SCS_sContHeaderInRepMemPool, h);
}

void FreeCursor(SCS_READ_CURSOR_def* c) {
  if (!c) return;
  if (c->psList) SCS_ReleaseHeaderControl(c->psList);
  delete c;
}

// Does nothing when take is false or the semaphore does not exist yet. Unlock has to get the same
// value, or the semaphore is given without having been taken.
void Lock(bool take) {
  if (take && SCS_hReadWriteProtectionSemaphore) M_SemaphoreTake(SCS_hReadWriteProtectionSemaphore);
}
void Unlock(bool take) {
  if (take && SCS_hReadWriteProtectionSemaphore) M_SemaphoreGive(SCS_hReadWriteProtectionSemaphore);
}

// Tests by opening, so a file that is there but can't be opened counts as absent.
bool Exists(const char* pszPath) {
  int h = HANDLE_MGR_OpenFileInRepository(pszPath, _O_RDONLY | _O_BINARY, 0, 0);
  if (h < 0) return false;
  HANDLE_MGR_Close(h);
  return true;
}
}  // namespace

int SCS_S_InitReadBackPools(void) {
  return MakePool(&SCS_sContHeaderInRepMemPool, sizeof(SCS_READ_HEADER_def), 500, 500, "SCS_sContHeaderInRepMemPool") &&
         MakePool(&SCS_sContDataInRepMemPool, SCS_SECTOR_SIZE, 500, 500, "SCS_sContDataInRepMemPool") &&
         MakePool(&SCS_sReadContDataHeaderMemPool, sizeof(SCS_HEADER_CONTROL_def), 64, 32,
                  "SCS_sReadContDataHeaderMemPool");
}

SCS_HEADER_CONTROL_def* SCS_AllocateHeaderControl(DWORD dwJobID) {
  auto* c = SCS_sReadContDataHeaderMemPool.hLock
                ? static_cast<SCS_HEADER_CONTROL_def*>(MEM_S_GetChunk(&SCS_sReadContDataHeaderMemPool))
                : nullptr;
  if (!c) {
    EVENT_LOG_TRACE(14, CDP, "SCS_AllocateHeaderControl: could not allocate headers control for job [%d]\n",
                    static_cast<int>(dwJobID));
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  InitializeHeadList(&c->sHeaders);
  c->dwJobID = dwJobID;
  return c;
}

// Also frees the headers still in the list and any sector buffers they hold, so no pointer to them
// may be used afterwards.
int SCS_ReleaseHeaderControl(SCS_HEADER_CONTROL_def* c) {
  if (!c) return 0;
  while (!IsListEmpty(&c->sHeaders))
    ReleaseHeader(CONTAINING_RECORD(RemoveHeadList(&c->sHeaders), SCS_READ_HEADER_def, sLink));
  MEM_S_FreeChunk(&SCS_sReadContDataHeaderMemPool, c);
  return 1;
}

// Returns the complete list in file order or null: an error part way releases the headers read so
// far. An empty index gives an empty list, not null. flLastOnly limits the read to the final
// entry.
SCS_HEADER_CONTROL_def* SCS_ReadAllHeadersFromFileByFileNumber(DWORD dwJobID, INT iFile, int flLastOnly) {
  char name[MAX_PATH];
  SCS_S_DataFileName(name, sizeof name, dwJobID, iFile, true);
  EVENT_LOG_TRACE(4, CDP, "Starting to read continuous headers from file %s, flReadLastControlOnly = %d\n", name,
                  flLastOnly);
  SCS_HEADER_CONTROL_def* list = SCS_AllocateHeaderControl(dwJobID);
  if (!list) return nullptr;
  list->iFileNumber = iFile;
  int f = HANDLE_MGR_OpenFileInRepository(name, _O_RDONLY | _O_BINARY, 0, 0);
  if (f < 0) {
    EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: Can't open file [%s] in repository \n", name);
    SCS_ReleaseHeaderControl(list);
    return nullptr;
  }
  const LONGLONG size = HANDLE_MGR_lseek(f, 0, SEEK_END);
  bool ok = size >= 0;
  if (!ok) EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: Can't seek to end of file [%s] \n", name);
  // The limit comes to 2 * 262144 * 12 = 6291456 bytes, or 524288 entries. It also keeps data
  // offsets at or below 268435456, within the LONG used for seeking.
  if (ok && size > kControlFileLimit) {
    // More entries than a pair's data can have: damaged, and never read
    // whole into memory.
    EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: file [%s] of %lld bytes is larger than a pair's index can be\n",
                    name, static_cast<long long>(size));
    ok = false;
  }
  if (ok && size % SCS_CTL_ENTRY_SIZE != 0) {
    // A short file can't be read: its last entry would be cut.
    EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: failed to read header from repository file [%s]\n", name);
    ok = false;
  }
  // An index of 120 bytes is read from byte 108 when just the last entry is wanted. With an empty
  // file the position is 0 and the loop below does not run.
  LONGLONG at = flLastOnly && size >= SCS_CTL_ENTRY_SIZE ? size - SCS_CTL_ENTRY_SIZE : 0;
  if (ok && HANDLE_MGR_lseek(f, static_cast<LONG>(at), SEEK_SET) != at) {
    EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: Can't seek to %d in [%s]\n", static_cast<int>(at), name);
    ok = false;
  }
  // Whole entries are read in blocks; each becomes a header.
  std::vector<CONT_SNAP_CTL_ENTRY_def> block(1024);
  while (ok && at < size) {
    const LONGLONG left = (size - at) / SCS_CTL_ENTRY_SIZE;
    const DWORD n = static_cast<DWORD>(left < 1024 ? left : 1024);
    const int got = HANDLE_MGR_read(f, block.data(), n * SCS_CTL_ENTRY_SIZE);
    if (got != static_cast<int>(n * SCS_CTL_ENTRY_SIZE)) {
      EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: failed to read header from repository file [%s]\n", name);
      ok = false;
      break;
    }
    for (DWORD k = 0; k < n; ++k) {
      auto* h = static_cast<SCS_READ_HEADER_def*>(MEM_S_GetChunk(&SCS_sContHeaderInRepMemPool));
      if (!h) {
        EVENT_LOG_TRACE(8, CDP, "SCS_ReadAllHeadersFromFile: could not allocate read data structure \n");
        ok = false;
        break;
      }
      memset(h, 0, sizeof *h);
      h->dwTimeDelta = block[k].dwTime;
      h->qwLogicalSector = block[k].qwLogicalSector;
      h->iFileNumber = iFile;
      // Entry i of the index describes sector i of the .dat. In the second block, at is 12288, so
      // k = 3 is entry 1027 and its data starts at 1027 * 512 = 525824. Using at keeps this right
      // for a last-entry read too.
      h->dwOffset = static_cast<DWORD>((at / SCS_CTL_ENTRY_SIZE + k) * SCS_SECTOR_SIZE);
      h->psOwner = list;
      InsertTailList(&list->sHeaders, &h->sLink);
      ++list->dwCount;
    }
    at += static_cast<LONGLONG>(n) * SCS_CTL_ENTRY_SIZE;
  }
  HANDLE_MGR_Close(f);
  if (!ok) {
    SCS_ReleaseHeaderControl(list);
    return nullptr;
  }
  EVENT_LOG_TRACE(4, CDP, "Finished reading continuous headers from file %s\n", name);
  return list;
}

// Checks the whole list by time instead of stopping at the first late entry, so entries need not
// be in time order. The count is kept in step with the list.
int SCS_CutTailByTime(SCS_HEADER_CONTROL_def* c, DWORD dwTimeMs) {
  if (!c) {
    EVENT_LOG_TRACE(12, CDP, "SCS_FixHeadersList: Control is null \n");
    return 0;
  }
  // Stored times are twice the milliseconds. For 1000 ms the limit is 2999, so an entry of 2999
  // stays and 3000 goes. The sum is 64-bit, so 0xFFFFFFFF ms can't wrap and cuts nothing.
  const QWORD limit = 2ull * dwTimeMs + 999;
  for (LIST_ENTRY* e = c->sHeaders.Flink; e != &c->sHeaders;) {
    // Fetched first, since the entry may be freed before the loop moves on.
    LIST_ENTRY* next = e->Flink;
    auto* h = CONTAINING_RECORD(e, SCS_READ_HEADER_def, sLink);
    if (h->dwTimeDelta > limit) {
      RemoveEntryList(e);
      ReleaseHeader(h);
      --c->dwCount;
    }
    e = next;
  }
  if (IsListEmpty(&c->sHeaders)) EVENT_LOG_TRACE(12, CDP, "SCS_FixHeadersList: There are no items in the list \n");
  return 1;
}

// Finds the highest index file without a gap before it and returns the time of its last entry in
// milliseconds. No files, an unreadable index and an empty one all give 0.
DWORD SCS_S_GetLastRelativeOperationTimeFromRepository(DWORD dwJobID) {
  Lock(true);
  INT last = -1;
  char name[MAX_PATH];
  for (INT n = 0;; ++n) {
    SCS_S_DataFileName(name, sizeof name, dwJobID, n, true);
    if (!Exists(name)) break;
    last = n;
  }
  DWORD result = 0;
  if (last < 0) {
    EVENT_LOG_TRACE(8, CDP,
                    "SCS_S_GetLastRelativeOperationTimeFromRepository: job [%d], couldn't find files in the repository\n",
                    static_cast<int>(dwJobID));
  } else if (SCS_HEADER_CONTROL_def* list = SCS_ReadAllHeadersFromFileByFileNumber(dwJobID, last, 1)) {
    if (!IsListEmpty(&list->sHeaders))
      result = CONTAINING_RECORD(list->sHeaders.Blink, SCS_READ_HEADER_def, sLink)->dwTimeDelta >> 1;
    SCS_ReleaseHeaderControl(list);
  } else {
    EVENT_LOG_TRACE(8, CDP,
                    "SCS_S_GetLastRelativeOperationTimeFromRepository: job [%d], couldn't get headers from the "
                    "repository\n",
                    static_cast<int>(dwJobID));
  }
  Unlock(true);
  return result;
}

// Returns the bytes of sector data up to the given time, or all ones on failure, so 0 means there
// is none. The semaphore is taken only if flLock is exactly 1; a caller that already holds it
// passes another value.
QWORD SCS_S_CalculateCDPdataSizeByTime(DWORD dwJobID, DWORD dwTimeMs, int flLock) {
  Lock(flLock == 1);
  QWORD sectors = 0;
  bool failed = false;
  for (INT n = 0;; ++n) {
    SCS_HEADER_CONTROL_def* list = SCS_ReadAllHeadersFromFileByFileNumber(dwJobID, n, 0);
    DWORD k = 0;
    if (!list) {
      char name[MAX_PATH];
      SCS_S_DataFileName(name, sizeof name, dwJobID, n, true);
      EVENT_LOG_TRACE(8, CDP,
                      "SCS_S_CalculateCDPdataSizeByTime: job [%d], couldn't get headers from the repository from file "
                      "%s (last err = %d)\n",
                      static_cast<int>(dwJobID), name, errno);
      // A missing index is the normal end of the scan. One that exists but could not be read makes
      // the total unknown, so the whole calculation fails.
      if (REP_FSI_S_DoesFileExistInRepository(name)) {
        EVENT_LOG_TRACE(8, CDP,
                        "SCS_S_CalculateCDPdataSizeByTime: File: '%s' does exist in repository but we couldn't open "
                        "it\n",
                        name);
        failed = true;
      }
    } else {
      SCS_CutTailByTime(list, dwTimeMs);
      k = list->dwCount;
      SCS_ReleaseHeaderControl(list);
    }
    sectors += k;
    // A pair with nothing inside the time also ends the scan. Pairs keeping 100 and 40 sectors,
    // followed by none, give 140 * 512 = 71680 bytes.
    if (failed || k == 0) break;
  }
  Unlock(flLock == 1);
  return failed ? ~0ull : sectors * SCS_SECTOR_SIZE;
}

// Returns the front header with its sector loaded but still linked in the cursor's list. The
// caller has to unlink it, or the next call returns the same one. Null with a flag of 0 means
// there was no further list to read; a flag of 1 reports a failure.
SCS_READ_HEADER_def* SCS_S_ReadDataFromRepository(void** ppvCursor, DWORD dwJobID, DWORD dwTimeMs, DWORD* pflFailed) {
  *pflFailed = 0;
  auto* cursor = static_cast<SCS_READ_CURSOR_def*>(*ppvCursor);
  Lock(true);
  SCS_READ_HEADER_def* result = nullptr;
  // The loop runs once and exists for its breaks, which all lead to the single Unlock.
  do {
    if (!cursor || !cursor->psList || IsListEmpty(&cursor->psList->sHeaders)) {
      // The first call has no cursor and starts with file 0; later the number follows the file
      // just used up.
      const INT next = cursor ? cursor->iFileNumber + 1 : 0;
      SCS_HEADER_CONTROL_def* list = SCS_ReadAllHeadersFromFileByFileNumber(dwJobID, next, 0);
      if (!list) break;
      SCS_CutTailByTime(list, dwTimeMs);
      if (IsListEmpty(&list->sHeaders)) {
        EVENT_LOG_TRACE(12, CDP, "SCS_S_ReadDataFromRepository: job [%d], there are no headers to report !!!\n",
                        static_cast<int>(dwJobID));
        SCS_ReleaseHeaderControl(list);
        break;
      }
      // Created only once there are headers to report, so a job without data leaves the caller's
      // cursor null.
      if (!cursor) {
        cursor = new (std::nothrow) SCS_READ_CURSOR_def{nullptr, 0};
        if (!cursor) {
          SCS_ReleaseHeaderControl(list);
          *pflFailed = 1;
          break;
        }
        *ppvCursor = cursor;
      }
      // The old list is replaced after the new one has been read. At the end of the data the
      // cursor therefore stays valid, and another call tries the same number again.
      if (cursor->psList) SCS_ReleaseHeaderControl(cursor->psList);
      cursor->psList = list;
      cursor->iFileNumber = next;
    }
    auto* h = CONTAINING_RECORD(cursor->psList->sHeaders.Flink, SCS_READ_HEADER_def, sLink);
    char name[MAX_PATH];
    SCS_S_DataFileName(name, sizeof name, dwJobID, h->iFileNumber, false);
    int f = HANDLE_MGR_OpenFileInRepository(name, _O_RDONLY | _O_BINARY, 0, 0);
    if (f < 0) {
      EVENT_LOG_TRACE(8, CDP, "SCS_S_ReadDataFromRepository: Can't open file [%s] in repository \n", name);
      *pflFailed = 1;
      break;
    }
    if (HANDLE_MGR_lseek(f, static_cast<LONG>(h->dwOffset), SEEK_SET) != static_cast<LONGLONG>(h->dwOffset)) {
      EVENT_LOG_TRACE(8, CDP, "SCS_S_ReadDataFromRepository: Can't seek to right position in file [%s] \n", name);
      *pflFailed = 1;
    } else if (!h->pbSector && !(h->pbSector = static_cast<BYTE*>(MEM_S_GetChunk(&SCS_sContDataInRepMemPool)))) {
      EVENT_LOG_TRACE(8, CDP, "SCS_S_ReadDataFromRepository: Can't allocate data buffer for file [%s] \n", name);
      *pflFailed = 1;
    } else if (HANDLE_MGR_read(f, h->pbSector, SCS_SECTOR_SIZE) != static_cast<int>(SCS_SECTOR_SIZE)) {
      EVENT_LOG_TRACE(8, CDP, "SCS_S_ReadDataFromRepository: failed to read data from repository file [%s]\n", name);
      *pflFailed = 1;
    } else {
      // Set after a full sector was read; a header whose read failed stays in the cursor's list.
      result = h;
    }
    HANDLE_MGR_Close(f);
  } while (false);
  Unlock(true);
  return result;
}

// Fills the buffer with sectors that follow each other on the volume and moves their headers to
// psOut in the same order. The returned cursor goes into the next call; null means the end or a
// failure, with the cursor already freed, so the caller must not release it again. Times within a
// run may differ, and the headers tell them apart.
void* SCS_S_ReadSequentialDataFromRepositoryBySector(SCS_HEADER_CONTROL_def* psOut, void* pvCursor, DWORD dwJobID,
                                                     DWORD dwTimeMs, void* pBuffer, DWORD* pdwSize,
                                                     DWORD* pflFailed) {
  DWORD dummy = 0;
  if (!pflFailed) pflFailed = &dummy;
  *pflFailed = 0;
  // A null pdwSize gives a capacity of 0 and is refused below, which is why the loop can write the
  // size without testing the pointer.
  const DWORD capacity = pdwSize ? *pdwSize : 0;
  if (pdwSize) *pdwSize = 0;
  if (!psOut || !pBuffer || capacity < SCS_SECTOR_SIZE) {
    // Bad arguments end the sequence as well, so the cursor is freed here just as after a failure.
    FreeCursor(static_cast<SCS_READ_CURSOR_def*>(pvCursor));
    return nullptr;
  }
  DWORD filled = 0;
  for (;;) {
    SCS_READ_HEADER_def* h = SCS_S_ReadDataFromRepository(&pvCursor, dwJobID, dwTimeMs, pflFailed);
    if (!h || *pflFailed) {
      FreeCursor(static_cast<SCS_READ_CURSOR_def*>(pvCursor));
      return nullptr;
    }
    auto* cursor = static_cast<SCS_READ_CURSOR_def*>(pvCursor);
    // Moving the header is what advances the reader. The counts of both lists and the owner change
    // with it.
    RemoveEntryList(&h->sLink);
    --cursor->psList->dwCount;
    h->psOwner = psOut;
    InsertTailList(&psOut->sHeaders, &h->sLink);
    ++psOut->dwCount;
    memcpy(static_cast<BYTE*>(pBuffer) + filled, h->pbSector, SCS_SECTOR_SIZE);
    MEM_S_FreeChunk(&SCS_sContDataInRepMemPool, h->pbSector);
    // The bytes are now in the caller's buffer and the chunk has gone back to its pool; a null
    // pointer keeps ReleaseHeader from freeing it twice.
    h->pbSector = nullptr;
    filled += SCS_SECTOR_SIZE;
    *pdwSize = filled;
    // A run ends when less than a sector of room is left or the file's headers are used up, so it
    // does not cross into the next pair. A buffer of 1500 bytes returns after two sectors, with
    // 1024 filled.
    if (capacity - filled < SCS_SECTOR_SIZE || IsListEmpty(&cursor->psList->sHeaders)) return cursor;
    auto* next = CONTAINING_RECORD(cursor->psList->sHeaders.Flink, SCS_READ_HEADER_def, sLink);
    // The last sector number ends a run: the next one can't follow it.
    if (h->qwLogicalSector == ~0ull || next->qwLogicalSector != h->qwLogicalSector + 1) return cursor;
  }
}

// For a caller that stops before the reader has returned null; a null cursor is accepted.
int SCS_S_ReleaseReadCursor(void* pvCursor) {
  FreeCursor(static_cast<SCS_READ_CURSOR_def*>(pvCursor));
  return 1;
}

// Counts the sectors of the matching pairs from 0 up and returns 0 when a file was set aside. If
// both files of the next number are missing, that is the normal end: nothing is renamed and the
// result stays 1.
int SCS_ValidateCDPDataFiles(DWORD dwJobID, DWORD* pdwSectors) {
  DWORD sectors = 0;
  int result = 1;
  Lock(true);
  for (INT n = 0;; ++n) {
    char dat[MAX_PATH], ctl[MAX_PATH];
    SCS_S_DataFileName(dat, sizeof dat, dwJobID, n, false);
    SCS_S_DataFileName(ctl, sizeof ctl, dwJobID, n, true);
    int d = HANDLE_MGR_OpenFileInRepository(dat, _O_RDONLY | _O_BINARY, 0, 0);
    int c = HANDLE_MGR_OpenFileInRepository(ctl, _O_RDONLY | _O_BINARY, 0, 0);
    bool consistent = false;
    if (d >= 0 && c >= 0) {
      // A pair matches when both sizes are whole multiples and give the same count: 4096 bytes of
      // data need 8 entries, which is 96 bytes of index. Two empty files match as well and add
      // nothing.
      const LONGLONG D = HANDLE_MGR_lseek(d, 0, SEEK_END), C = HANDLE_MGR_lseek(c, 0, SEEK_END);
      if (D < 0 || C < 0)
        EVENT_LOG_TRACE(8, CDP, "SCS_ValidateCDPDataFiles: Can't seek to end of file [%s] \n", D < 0 ? dat : ctl);
      else if (D % SCS_SECTOR_SIZE == 0 && C % SCS_CTL_ENTRY_SIZE == 0 &&
               D / SCS_SECTOR_SIZE == C / SCS_CTL_ENTRY_SIZE)
        consistent = true, sectors += static_cast<DWORD>(D / SCS_SECTOR_SIZE);
      else
        EVENT_LOG_TRACE(8, CDP, "SCS_ValidateCDPDataFiles: The size of files [%s] and [%s] doesn't match\n", dat, ctl);
    }
    // Both files are closed before the renaming below.
    if (d >= 0) HANDLE_MGR_CloseAndFlush(d);
    if (c >= 0) HANDLE_MGR_CloseAndFlush(c);
    if (consistent) continue;
    // The first pair missing or inconsistent ends the data; what of it is
    // there is set aside.
    for (const char* name : {dat, ctl}) {
      // When just one file of the pair exists, that one alone is renamed. Pairs with higher
      // numbers keep their names, but scans that count up from 0 stop at the gap.
      if (!REP_FSI_S_DoesFileExistInRepository(name)) continue;
      char old[MAX_PATH + 8];
      snprintf(old, sizeof old, "%s.old", name);
      if (REP_FSI_S_RenameFileInRepository(old, name)) {
        EVENT_LOG_TRACE(8, CDP, "SCS_ValidateCDPDataFiles: The file [%s] was renamed to [%s]\n", name, old);
        result = 0;
      }
    }
    break;
  }
  Unlock(true);
  if (pdwSectors) *pdwSectors = sectors;
  return result;
}

namespace {
constexpr DWORD kRepairListMax = 999;
struct Repair {
  // The end is the last operation time found for the job, not its recorded end time.
  DWORD job, start, end, sectors;
  bool truncated;
};

// The caller must hold the record's lock, as IsRunningKind does. When the property is missing, the
// output is left as it was.
bool HistoryNumber(DWORD id, const char* key, long long* out) {
  char buf[64];
  DWORD len = sizeof buf;
  if (!QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, id, key, buf, &len)) return false;
  *out = strtoll(buf, nullptr, 10);
  return true;
}

// "Continuous snapshot" of a history record is exactly 1.
bool IsRunningKind(DWORD id) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  // A record that can't be locked counts as not continuous, so the repair passes over it.
  if (!db || !QVDB_ACCESS_S_LockJob(db, id)) return false;
  long long kind = 0;
  const bool one = HistoryNumber(id, "Continuous snapshot", &kind) && kind == 1;
  QVDB_ACCESS_S_UnLockJob(db, id);
  return one;
}
}  // namespace

// Both the index update and the event depend on the erase having worked; a failed index update is
// just logged. Nothing is committed here, as the caller commits once for all jobs.
int SCS_transformSnapshotToNonCDP(DWORD dwJobID) {
  if (!CONT_JOB_S_EraseSnapshot(dwJobID, 0)) {
    EVENT_LOG_TRACE(14, CDP, "SCS_transformSnapshotToNonCDP: Can't CONT_JOB_S_EraseSnapshot on job [%d] \n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!JOB_S_UpdateJobInIndex(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1))
    EVENT_LOG_TRACE(14, CDP, "SCS_transformSnapshotToNonCDP: Can't update index (JOB_S_UpdateJobInIndex) job [%d]\n",
                    static_cast<int>(dwJobID));
  JOB_S_writeEventToCompletedJobEx(dwJobID, 5005);
  return 1;
}

// Works in two phases: the first sorts the jobs into those to be marked aborted and those without
// data, the second writes the history. Trouble with a single job is logged, and the result is 1 in
// any case.
int SCS_fixContSnapshotsInHistory(void) {
  EVENT_LOG_TRACE(4, CDP, "SCS_fixContSnapshotsInHistory: started fixing CDP snapshots \n");
  std::vector<DWORD> candidates;
  if (!JOB_S_SelectIndexedJobs(
          [](const JOB_INDEX_INFO_def& n) { return n.dwType == JOB_TYPE_SNAPSHOT && n.dwState == JOB_STATE_COMPLETED; },
          &candidates))
    EVENT_LOG_TRACE(8, CDP, "SCS_fixContSnapshotsInHistory: Can't TBLINDX_S_EndGetting \n");
  std::vector<Repair> repair;
  std::vector<DWORD> plain;
  for (DWORD id : candidates) {
    if (!IsRunningKind(id)) continue;
    DWORD sectors = 0;
    const bool truncated = !SCS_ValidateCDPDataFiles(id, &sectors);
    if (truncated) {
      EVENT_LOG_TRACE(8, CDP,
                      "SCS_fixContSnapshotsInHistory: validateCDPDataFiles found a problem in CDP data of job %d. "
                      "Invalid CDP data will be truncated\n",
                      static_cast<int>(id));
      JOB_S_writeEventToCompletedJobEx(id, 5004);
    }
    // Usable sectors remain, possibly after a damaged tail was set aside.
    if (sectors) {
      CONT_BROWSING_INFO_def b{};
      b.dwEndTime = CONT_JOB_BROWSE_ASK;
      b.dwLastOperationTime = CONT_JOB_BROWSE_ASK;
      // An end time of 0 means the job was still in progress when the server went down. A job with
      // an end time and intact pairs needs no repair.
      if (CONT_JOB_S_GetJOBBrowseInfoFromFileByID(id, CONT_JOB_FROM_HISTORY, &b, 0) && (b.dwEndTime == 0 || truncated)) {
        repair.push_back({id, b.dwStartTime, b.dwLastOperationTime, sectors, truncated});
        EVENT_LOG_TRACE(8, CDP, "SCS_fixContSnapshotsInHistory: The end time of job %d was fixed from %d to %d.\n",
                        static_cast<int>(id), static_cast<int>(b.dwEndTime), static_cast<int>(b.dwLastOperationTime));
        EVENT_LOG_TRACE(8, CDP,
                        truncated ? "SCS_fixContSnapshotsInHistory: job %d will be marked as CDP aborted due to the "
                                    "truncation of its CDP data. Old end time was %d.\n"
                                  : "SCS_fixContSnapshotsInHistory: job %d will be marked as CDP aborted because it was "
                                    "in progress when the server restarted. Old end time was %d.\n",
                        static_cast<int>(id), static_cast<int>(b.dwEndTime));
      }
    } else {
      plain.push_back(id);
      EVENT_LOG_TRACE(8, CDP,
                      "SCS_fixContSnapshotsInHistory: validateCDPDataFiles found no CDP data of job %d. This snapshot "
                      "will be marked as non-CDP\n",
                      static_cast<int>(id));
    }
    // When either list reaches 999 the search stops. Jobs found so far are still repaired below,
    // and those not reached stay unchanged.
    if (plain.size() >= kRepairListMax || repair.size() >= kRepairListMax) {
      EVENT_LOG_TRACE(10, CDP, plain.size() >= kRepairListMax
                                   ? "SCS_fixContSnapshotsInHistory: Reached the end of the buffer, not continuing!\n"
                                   : "SCS_fixContSnapshotsInHistory: Reached the end of the buffer (to fix), not "
                                     "continuing!\n");
      break;
    }
  }
  for (const Repair& r : repair) {
    // The last operation time is stored as the end, so the history does not claim protection
    // beyond the data that is there.
    if (!CONT_JOB_S_SaveHistoryImage(r.job, CONT_JOB_STATE_ABORTED, r.start, r.end, r.end, r.sectors, CDP_TYPE_ABORTED))
      EVENT_LOG_TRACE(8, CDP, "SCS_fixContSnapshotsInHistory: CONT_JOB_S_DumpToFile %d failed\n", static_cast<int>(r.job));
    JOB_S_writeEventToCompletedJobEx(r.job, 7024);
  }
  for (DWORD id : plain) SCS_transformSnapshotToNonCDP(id);
  // One commit covers both lists, and it is skipped when neither has an entry.
  if ((!repair.empty() || !plain.empty()) && QVDB_ACCESS_pvHistoryDB && !QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1))
    EVENT_LOG_TRACE(8, CDP, "SCS_fixContSnapshotsInHistory: Can't QVDB_ACCESS_S_Commit [%s]\n", "history");
  EVENT_LOG_TRACE(4, CDP, "SCS_fixContSnapshotsInHistory: finished fixing %d CDP snapshots \n",
                  static_cast<int>(repair.size() + plain.size()));
  return 1;
}
