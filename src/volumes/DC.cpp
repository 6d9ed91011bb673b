/*
 * Caches disk reads in blocks of a power-of-two number of sectors, with one
 * most-recently-used-first list per disk slot, and measures disks to choose the block size and the
 * number of parallel requests. A block read joins a cached entry or creates one, which starts at
 * once or waits for a request slot; its completion hands the data to the waiting callbacks, and
 * each of them releases the entry. Logical volume reads are cut into pieces that take the same
 * path and report one outcome, except on agent disks. DC_S_Init must run first, and
 * DC_S_GetBestResultsForDisk must mark a disk ready before its block reads are accepted.
 */
#include "volumes/DC.h"

#include "foundation/Date.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "manager/MGR.h"
#include "platform/KernelObjects.h"
#include "repository/LocationDB.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"
#include "volumes/MntVol.h"
#include "volumes/VMAgentDisks.h"
#include "repository/RepDb.h"
#include "service/Init.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>

// One cached block. It goes from being read (flReadDone 0, readers in sWaiting) to readable, or to
// failed and off the list. An entry may be evicted only when flReadDone is set and its user count
// is zero. sLink must stay the first field, because list pointers are cast straight to the entry.
struct DC_CACHE_ENTRY_def {
  LIST_ENTRY sLink;  // in its disk's entries, most recently used first
  DWORD flReadDone;
  DWORD flFailed;    // its read failed: off the list, freed with its last hold
  QWORD qwStart;
  // The size the entry was created with, which can differ from the disk's present dwReadPower
  // after a new measurement. Freeing and bounds checks must use this one.
  DWORD dwLengthInSectorsPower;
  // Counts readers that were handed the block and have not released it. Readers still in sWaiting
  // are not counted; until delivery it is flReadDone being 0 that protects the entry.
  DWORD dwUsersRefrenceCounter;
  DWORD dwDisk;
  QWORD qwReadSectors;  // what the block read covers (shortened at the disk's end)
  BYTE* pbDataBlock;
  LIST_ENTRY sWaiting;  // DC_READ_BLOCK_PARAMETERS_def
};

namespace {
// One reader waiting for an entry's block read. The range is the reader's own, which may be a part
// of the block. sLink is first because the list pointer is cast to the record.
struct ReadBlockParameters {
  LIST_ENTRY sLink;
  DC_READ_BLOCK_CALLBACK_def pfnCallback;
  void* pArgument;
  QWORD qwStart, qwLength;
};

// An entry whose block read waits for a free request slot. The entry is already in the disk's
// list, so later readers of the same range can join it while it waits.
struct SuspendedRequest {
  LIST_ENTRY sLink;
  DC_CACHE_ENTRY_def* psEntry;
};

// State of one disk slot, guarded by DC_hProtectionSemaphore. The read power and parallel count
// steer the cache; the write values are only measured, filed and reported.
struct DiskInformation {
  // The valid flags say that the measured tables are complete for that direction. flReady opens
  // the disk for DC_S_ReadBlock and DC_S_ClearDiskCache, whether its values came from a test, the
  // file or the defaults.
  DWORD flReadValid, flWriteValid, flReady;
  DC_DETAILED_RESULTS_def* psDetayledResults;
  DWORD dwReadPower, dwReadParallel, dwReadMegabits;
  DWORD dwWritePower, dwWriteParallel, dwWriteMegabits;
  DWORD dwMaxEntries;
  char szWWN[DC_WWN_SIZE];
  // Block reads under way, kept at or below dwReadParallel. Whoever starts a read adds one under
  // the lock beforehand, and BlockReadDone takes it back.
  DWORD dwCurrentNumberOfParrallelRequests;
  DWORD dwSuspended;
  DWORD dwEntries;
  DWORD dwLongOperationState;
  LIST_ENTRY sSuspended;
  LIST_ENTRY sEntries;
};

// Shared state of one logical read while its pieces run. It is freed by whichever CompleteOne call
// makes dwCompleted equal dwIssued, so no one may touch it after their own completion.
struct LogicalRead {
  void* pArgument;
  DWORD dwIssued, dwCompleted;
  BYTE* pbBuffer;
  DWORD flOk, flIssueFailed;
  FS_IO_CALLBACK_def pfnCallback;
};

struct LogicalPiece {
  LogicalRead* psRead;
  QWORD qwOffset;  // sectors within the caller's buffer
};

const char* const kBlockPoolNames[5] = {"DC_MemPoolBlockSize32Sectors", "DC_MemPoolBlockSize64Sectors",
                                        "DC_MemPoolBlockSize128Sectors", "DC_MemPoolBlockSize256Sectors",
                                        "DC_MemPoolBlockSize512Sectors"};

// One pool per block size, indexed by power less DC_MIN_POWER; a block must return to the pool it
// came from.
MEM_POOL_def g_asBlockPools[5];
MEM_POOL_def DC_sReadBlockParametersMemoryPool, DC_sCacheEntiesMemoryPool, DC_SuspendedRequestsMemoryPool,
    DC_sLogicalReadCallBackParametersMemoryPool, DC_sLogicalReadRequestCallBackParametersMemoryPool,
    DC_sDetayledResultsMemoryPool;

DiskInformation* DC_sDiskInformation = nullptr;  // DC_SLOTS slots, allocated once
// Source and target of all test transfers; its content has no meaning. Parallel requests use it at
// the same time.
BYTE* DC_pbTrashBuffer = nullptr;
char szDiskCacheDisksres[MAX_PATH * 2 + 16];
// Guards the disk slots, their entries and the counters of logical reads. It is not recursive, so
// reader callbacks must run without it: they call DC_S_ReleaseBlock, which takes it.
std::mutex DC_hProtectionSemaphore;
// Wakes a running test when one of its requests completes.
std::mutex g_testLock;
std::condition_variable g_testWake;
std::mutex g_oneTest;  // one test at a time: the discard buffer is shared

// Maps a disk number to its slot, or -1 when it has none. Numbers from MOUNT_FIRST_DISK_NUMBER up
// are shifted down by 39744, so disk 40000 would use slot 256. DC_S_Stop applies the reverse and
// must change together with this.
int Slot(DWORD disk) {
  const DWORD s = disk < MOUNT_FIRST_DISK_NUMBER ? disk : disk - 39744;
  return s < DC_SLOTS ? static_cast<int>(s) : -1;
}

// Expects the slot's entries and results to have been given back already, since it only forgets
// the pointers. The list heads need their own set-up because an empty list points to itself and is
// not all zeros.
void ResetSlot(DiskInformation& d) {
  memset(&d, 0, sizeof d);
  d.dwMaxEntries = DC_MAX_CACHE_ENTRIES;
  InitializeHeadList(&d.sSuspended);
  InitializeHeadList(&d.sEntries);
}

// The entry must be off its list and have no users. The pool is chosen by the entry's own power,
// not the disk's current one.
void FreeEntry(DC_CACHE_ENTRY_def* e) {
  if (e->pbDataBlock) MEM_S_FreeChunk(&g_asBlockPools[e->dwLengthInSectorsPower - DC_MIN_POWER], e->pbDataBlock);
  MEM_S_FreeChunk(&DC_sCacheEntiesMemoryPool, e);
}

// Size in sectors, or 0 for an unknown disk, which makes a block read on it fail as lying beyond
// the end.
QWORD DiskSize(DWORD disk) {
  // Read without the list's lock (the physical-disk records only change inside a rebuild).
  VMDB_PHYSICAL_DISK* pd = VMDB_GetPhysicalDiskByPhysicalID(disk);
  return pd ? pd->qwSize : 0;
}

void BlockReadDone(DWORD status, void* argument);

// Starts the block read of an entry (no lock held).
void StartBlockRead(DC_CACHE_ENTRY_def* e, QWORD diskSize) {
  // The caller has already counted this read in the disk's parallel requests. Failures here
  // therefore go through BlockReadDone too, which gives the slot back and tells the waiting
  // readers.
  auto* x = static_cast<VM_PHYSICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sPhysicalPartitionsMemoryPool));
  if (!x) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReadBlock: Sorry, can't MEM_S_GetChunk for VM_sPhysicalPartitionsMemoryPool on disk [%d] \n",
                    static_cast<int>(e->dwDisk));
    BlockReadDone(2, e);
    return;
  }
  memset(x, 0, sizeof *x);
  QWORD length = 1ull << e->dwLengthInSectorsPower;
  // Shortens a block that would pass the disk's end. On a disk of 1000 sectors, a block of 128
  // starting at 960 reads 40; one starting at 1000 or later has nothing to read and fails with
  // status 2.
  if (e->qwStart >= diskSize)
    length = 0;
  else if (e->qwStart + length > diskSize)
    length = diskSize - e->qwStart;
  // Must be set before the read starts, because Deliver checks each reader's range against it on
  // completion.
  e->qwReadSectors = length;
  if (!length) {
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x);
    BlockReadDone(2, e);
    return;
  }
  x->dwDiskNumber = e->dwDisk;
  x->qwStartSector = e->qwStart;
  x->qwLength = length;
  FS_IO_RWLogicalBlock(x, e->pbDataBlock, 0, BlockReadDone, e);
}

// Delivers one read from an entry the reader holds.
void Deliver(DC_CACHE_ENTRY_def* e, DWORD status, QWORD start, QWORD length, DC_READ_BLOCK_CALLBACK_def cb,
             void* arg) {
  // A new block starts at the sector asked for, so a request longer than the block can never be
  // covered: with power 5, 64 sectors do not fit in 32. Callers must keep requests within the
  // block size in use.
  if (length > (1ull << e->dwLengthInSectorsPower)) {
    EVENT_LOG_TRACE(14, DISK_C,
                    "DC_ReturnToUserWithReadBlock: qwLengthInSectors > (1 << psCacheEntry->dwLengthInSectorsPower) "
                    "[%d] , [%d] \n",
                    static_cast<int>(length), static_cast<int>(1u << e->dwLengthInSectorsPower));
    status = 2;
  } else if (!status && start + length > e->qwStart + e->qwReadSectors) {
    status = 2;  // beyond what the shortened block read covers
  }
  // The reader gets the entry on failure as well and has to release it in both cases. The pointer
  // is moved to the reader's first sector: a read of 1100 from a block starting at 1000 begins 100
  // sectors in.
  cb(status, e->pbDataBlock + (start - e->qwStart) * VM_SECTOR_SIZE, length, e, arg);
}

// Ends a block read in three steps: settle the entry under the lock, deliver to the readers
// without it, then pass the freed request slot to one suspended read. It also runs directly from
// StartBlockRead when a read could not start.
void BlockReadDone(DWORD status, void* argument) {
  auto* e = static_cast<DC_CACHE_ENTRY_def*>(argument);
  const int slot = Slot(e->dwDisk);
  DiskInformation& d = DC_sDiskInformation[slot];
  LIST_ENTRY waiting;
  InitializeHeadList(&waiting);
  {
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    if (!d.dwCurrentNumberOfParrallelRequests) {
      EVENT_LOG_TRACE(14, DISK_C, "DC_ReadBlock_Reply: Sorry, dwCurrentNumberOfParrallelRequests is zero on disk [%d] \n",
                      static_cast<int>(e->dwDisk));
      return;
    }
    --d.dwCurrentNumberOfParrallelRequests;
    e->flReadDone = 1;
    if (status) {
      // A failed block is never served later: it leaves the list now and is
      // freed when its last reader lets go.
      e->flFailed = 1;
      RemoveEntryList(&e->sLink);
      --d.dwEntries;
    }
    // Takes the readers over in order of arrival and counts a hold for each under the same lock.
    // From here on the entry could otherwise be evicted, as flReadDone is set.
    while (!IsListEmpty(&e->sWaiting)) {
      InsertTailList(&waiting, RemoveHeadList(&e->sWaiting));
      ++e->dwUsersRefrenceCounter;
    }
    // Without this extra hold, the last callback's release would free a failed entry while the
    // loop below still uses it.
    ++e->dwUsersRefrenceCounter;  // guard while delivering
  }
  while (!IsListEmpty(&waiting)) {
    auto* p = reinterpret_cast<ReadBlockParameters*>(RemoveHeadList(&waiting));
    // The record is copied and freed before the callback, which may itself start new reads that
    // need such records.
    const ReadBlockParameters r = *p;
    MEM_S_FreeChunk(&DC_sReadBlockParametersMemoryPool, p);
    Deliver(e, status, r.qwStart, r.qwLength, r.pfnCallback, r.pArgument);
  }
  // May free a failed entry, so the entry must not be used below; the slot reference was taken
  // earlier for that reason.
  DC_S_ReleaseBlock(e);
  DC_CACHE_ENTRY_def* next = nullptr;
  {
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    // The limit is tested again because a new read may have taken the slot during delivery. The
    // suspended read then stays queued until a later completion.
    if (!IsListEmpty(&d.sSuspended) && d.dwCurrentNumberOfParrallelRequests < d.dwReadParallel) {
      auto* s = reinterpret_cast<SuspendedRequest*>(RemoveHeadList(&d.sSuspended));
      --d.dwSuspended;
      next = s->psEntry;
      MEM_S_FreeChunk(&DC_SuspendedRequestsMemoryPool, s);
      // Counted before the lock is dropped, so that DC_S_ReadBlock cannot hand out the same slot.
      ++d.dwCurrentNumberOfParrallelRequests;
    }
  }
  if (next) StartBlockRead(next, DiskSize(next->dwDisk));
  g_testWake.notify_all();
}

// A new entry at the front of the disk's list (lock held), or null.
DC_CACHE_ENTRY_def* NewEntry(DiskInformation& d) {
  // Evicts from the least recently used end until there is room. Entries in use or still being
  // read are passed over, so when all are busy the list grows beyond dwMaxEntries instead of
  // refusing the read.
  for (LIST_ENTRY* l = d.sEntries.Blink; d.dwEntries >= d.dwMaxEntries && l != &d.sEntries;) {
    auto* e = reinterpret_cast<DC_CACHE_ENTRY_def*>(l);
    l = l->Blink;
    if (e->dwUsersRefrenceCounter || !e->flReadDone) continue;
    RemoveEntryList(&e->sLink);
    FreeEntry(e);
    --d.dwEntries;
  }
  auto* e = static_cast<DC_CACHE_ENTRY_def*>(MEM_S_GetChunk(&DC_sCacheEntiesMemoryPool));
  if (!e) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_GetNewCacheEntry: Sorry, can't MEM_S_GetChunk DC_sCacheEntiesMemoryPool \n");
    return nullptr;
  }
  memset(e, 0, sizeof *e);
  e->dwLengthInSectorsPower = d.dwReadPower;
  InitializeHeadList(&e->sWaiting);
  e->pbDataBlock = static_cast<BYTE*>(MEM_S_GetChunk(&g_asBlockPools[d.dwReadPower - DC_MIN_POWER]));
  if (!e->pbDataBlock) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_GetNewCacheEntry: Sorry, can't MEM_S_GetChunk psCacheEntry->pbDataBlock \n");
    MEM_S_FreeChunk(&DC_sCacheEntiesMemoryPool, e);
    return nullptr;
  }
  // flReadDone is still 0, which keeps the entry from eviction until its read ends. The caller
  // fills in start and disk before it drops the lock.
  InsertHeadList(&d.sEntries, &e->sLink);
  ++d.dwEntries;
  return e;
}

// Counts one completion of a logical read (a piece, or the guard that keeps
// the read open while pieces are issued); the last one reports the single
// outcome, unless the call itself already failed.
void CompleteOne(LogicalRead* r, bool pieceFailed, bool issueFailed) {
  // The decision is made under the lock, so exactly one caller sees the counts meet. With two
  // pieces dwIssued is 3, and only the third completion, a piece or the guard, reports.
  bool last;
  {
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    if (pieceFailed) r->flOk = 0;
    if (issueFailed) r->flIssueFailed = 1;
    last = ++r->dwCompleted == r->dwIssued;
  }
  if (!last) return;
  // When the call itself was refused, its return value carries the failure and the callback must
  // stay silent, or the caller would hear of it twice.
  if (!r->flIssueFailed) r->pfnCallback(r->flOk ? 0 : 2, r->pArgument);
  MEM_S_FreeChunk(&DC_sLogicalReadCallBackParametersMemoryPool, r);
}

// Copies one piece to its place in the caller's buffer: offset 96 means 96 sectors from the start,
// so pieces may complete in any order. The copy has to come before the release, after which the
// block may be evicted and reused.
void PieceDone(DWORD status, BYTE* data, QWORD length, DC_CACHE_ENTRY_def* entry, void* argument) {
  auto* piece = static_cast<LogicalPiece*>(argument);
  LogicalRead* r = piece->psRead;
  memcpy(r->pbBuffer + piece->qwOffset * VM_SECTOR_SIZE, data, length * VM_SECTOR_SIZE);
  MEM_S_FreeChunk(&DC_sLogicalReadRequestCallBackParametersMemoryPool, piece);
  DC_S_ReleaseBlock(entry);
  CompleteOne(r, status != 0, false);
}

bool CreatePool(MEM_POOL_def* pool, DWORD size, DWORD first, DWORD growth, const char* name) {
  // A pool that has its lock already exists and is kept, so DC_S_Init can run again without making
  // it twice.
  if (pool->hLock || MEM_S_CreateMEMPool(pool, size, first, growth, name)) return true;
  EVENT_LOG_TRACE(18, DISK_C, "DC_S_Init: Could not create %s.\n", name);
  return false;
}
}  // namespace

// ---- start-up

int DC_S_Init(void) {
  char folder[MAX_PATH * 2];
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) folder[0] = 0;
  snprintf(szDiskCacheDisksres, sizeof szDiskCacheDisksres, "%s/%s", folder, DC_DISKS_RES_NAME);
  if (!DC_pbTrashBuffer && !(DC_pbTrashBuffer = static_cast<BYTE*>(calloc(1, DC_TRASH_BUFFER_SIZE)))) {
    EVENT_LOG_TRACE(18, DISK_C, "DC_S_Init: Could not VirtualAlloc DC_pbTrashBuffer.\n");
    return 0;
  }
  if (!DC_sDiskInformation) DC_sDiskInformation = new DiskInformation[DC_SLOTS];
  for (int i = 0; i < DC_SLOTS; ++i) ResetSlot(DC_sDiskInformation[i]);
  for (int p = 0; p < 5; ++p)
    if (!CreatePool(&g_asBlockPools[p], (1u << (p + DC_MIN_POWER)) * VM_SECTOR_SIZE, 2, 2, kBlockPoolNames[p])) return 0;
  return CreatePool(&DC_sReadBlockParametersMemoryPool, sizeof(ReadBlockParameters), 1, 1,
                    "DC_sReadBlockParametersMemoryPool") &&
                 CreatePool(&DC_sCacheEntiesMemoryPool, sizeof(DC_CACHE_ENTRY_def), 1, 1, "DC_sCacheEntiesMemoryPool") &&
                 CreatePool(&DC_SuspendedRequestsMemoryPool, sizeof(SuspendedRequest), 1, 1,
                            "DC_SuspendedRequestsMemoryPool") &&
                 CreatePool(&DC_sLogicalReadCallBackParametersMemoryPool, sizeof(LogicalRead), 1, 1,
                            "DC_sLogicalReadCallBackParametersMemoryPool") &&
                 CreatePool(&DC_sLogicalReadRequestCallBackParametersMemoryPool, sizeof(LogicalPiece), 1, 1,
                            "DC_sLogicalReadRequestCallBackParametersMemoryPool") &&
                 CreatePool(&DC_sDetayledResultsMemoryPool, sizeof(DC_DETAILED_RESULTS_def), 1, 1,
                            "DC_sDetayledResultsMemoryPool")
             ? 1
             : 0;
}

// Per slot: wait for running block reads, empty the cache, free the measured results, then reset.
// The reset clears flReady, so later block reads are refused with 2. The slot array, pools and
// test buffer stay allocated for another DC_S_Init.
int DC_S_Stop(void) {
  if (!DC_sDiskInformation) return 1;
  for (DWORD s = 0; s < DC_SLOTS; ++s) {
    // The reverse of Slot: slot 10 is disk 10, slot 256 is disk 40000.
    DWORD disk = s < 256 ? s : s + 39744;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
        if (!DC_sDiskInformation[s].dwCurrentNumberOfParrallelRequests) break;
      }
      Sleep(2);
    }
    // Called without the lock, which it takes itself, and before the reset, as it does nothing for
    // a disk that is not ready.
    DC_S_ClearDiskCache(disk);
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    if (DC_sDiskInformation[s].psDetayledResults)
      MEM_S_FreeChunk(&DC_sDetayledResultsMemoryPool, DC_sDiskInformation[s].psDetayledResults);
    ResetSlot(DC_sDiskInformation[s]);
  }
  return 1;
}

// ---- reads

DWORD DC_S_ReadBlock(DWORD dwDisk, QWORD qwStartSector, QWORD qwSectors, DC_READ_BLOCK_CALLBACK_def pfnCallback,
                     void* pArgument) {
  // Returns 2 when the read was not accepted, and the callback is then not called. On 0 the
  // outcome, good or bad, comes through the callback, which for a cached block runs before this
  // returns.
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 2;
  const QWORD diskSize = DiskSize(dwDisk);
  DiskInformation& d = DC_sDiskInformation[slot];
  std::unique_lock<std::mutex> g(DC_hProtectionSemaphore);
  if (!d.flReady) return 2;
  DC_CACHE_ENTRY_def* e = nullptr;
  for (LIST_ENTRY* l = d.sEntries.Flink; l != &d.sEntries; l = l->Flink) {
    auto* c = reinterpret_cast<DC_CACHE_ENTRY_def*>(l);
    // The whole range must lie in one block. With 128 sectors from 1000, a read of 28 at 1100 ends
    // at 1128 and hits; one of 32 misses and makes a new block from 1100, so blocks may overlap.
    // Entries still being read match as well.
    if (c->qwStart <= qwStartSector && qwStartSector + qwSectors <= c->qwStart + (1ull << c->dwLengthInSectorsPower)) {
      e = c;
      RemoveEntryList(&c->sLink);
      InsertHeadList(&d.sEntries, &c->sLink);
      break;
    }
  }
  if (e && e->flReadDone) {
    // The hold is counted before the lock is dropped, so the block cannot be evicted while the
    // callback reads it.
    ++e->dwUsersRefrenceCounter;
    g.unlock();
    Deliver(e, 0, qwStartSector, qwSectors, pfnCallback, pArgument);
    return 0;
  }
  // A found entry here is still being read: this reader only joins its waiting list, and no second
  // disk read is made for the same block.
  const bool found = e != nullptr;
  if (!e) {
    if (!(e = NewEntry(d))) {
      EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReadBlock: Sorry, can't DC_GetNewCacheEntry for disk [%d] \n",
                      static_cast<int>(dwDisk));
      return 2;
    }
    e->qwStart = qwStartSector;
    e->dwDisk = dwDisk;
  }
  auto* p = static_cast<ReadBlockParameters*>(MEM_S_GetChunk(&DC_sReadBlockParametersMemoryPool));
  if (!p) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReadBlock: Sorry, can't MEM_S_GetChunk for DC_sReadBlockParametersMemoryPool on disk [%d] \n",
                    static_cast<int>(dwDisk));
    // Only an entry made by this call is undone; a found one has other readers waiting on it.
    if (!found) {
      RemoveEntryList(&e->sLink);
      --d.dwEntries;
      FreeEntry(e);
    }
    return 2;
  }
  *p = ReadBlockParameters{{}, pfnCallback, pArgument, qwStartSector, qwSectors};
  InsertTailList(&e->sWaiting, &p->sLink);
  if (found) return 0;
  // The entry's creator starts its read, or queues it when the disk is at its limit. The slot is
  // counted under the lock, while the read itself starts without it.
  if (d.dwCurrentNumberOfParrallelRequests < d.dwReadParallel) {
    ++d.dwCurrentNumberOfParrallelRequests;
    g.unlock();
    StartBlockRead(e, diskSize);
    return 0;
  }
  auto* s = static_cast<SuspendedRequest*>(MEM_S_GetChunk(&DC_SuspendedRequestsMemoryPool));
  if (!s) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReadBlock: Sorry, can't MEM_S_GetChunk for DC_SuspendedRequestsMemoryPool on disk [%d] \n",
                    static_cast<int>(dwDisk));
    // Undoes both the waiting record and the entry. This is possible because the lock was held
    // throughout, so no other reader can have joined.
    RemoveEntryList(&p->sLink);
    MEM_S_FreeChunk(&DC_sReadBlockParametersMemoryPool, p);
    RemoveEntryList(&e->sLink);
    --d.dwEntries;
    FreeEntry(e);
    return 2;
  }
  s->psEntry = e;
  InsertTailList(&d.sSuspended, &s->sLink);
  ++d.dwSuspended;
  return 0;
}

// Gives back the hold a reader received with its callback; a null entry is accepted. A good block
// stays cached at zero users, while a failed one is already off the list and is freed here.
int DC_S_ReleaseBlock(DC_CACHE_ENTRY_def* psEntry) {
  if (!psEntry) return 1;
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  if (!psEntry->dwUsersRefrenceCounter) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReleaseBlock: qwLengthInSectors psCacheEntry->dwUsersRefrenceCounter is zero \n");
    return 1;
  }
  if (--psEntry->dwUsersRefrenceCounter == 0 && psEntry->flFailed) FreeEntry(psEntry);
  return 1;
}

// Maps the range to disk extents and reads each in pieces through the block cache. Returns 0 when
// the outcome comes by callback, possibly before the return, 2 when nothing was started, and 4
// when an agent disk's read was not accepted.
DWORD DC_S_ReadLogicalBlock(QWORD qwStartSector, DWORD dwSectors, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                            FS_IO_CALLBACK_def pfnCallback, void* pArgument) {
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  const DWORD sig = psVolume ? psVolume->dwVolumeSignature : 0;
  if (!pfnCallback || !FS_MapBoundRange(psVolume, qwStartSector, dwSectors, &list)) {
    EVENT_LOG_TRACE(14, DISK_C,
                    "DC_S_ReadLogicalBlock: Sorry, can't VM_S_GetPhysicalSectorsFromLogicalSectors on volume [%x] "
                    "sector [%d] length [%d] \n",
                    sig, static_cast<int>(qwStartSector), static_cast<int>(dwSectors));
    return 2;
  }
  // The first extent decides for the whole list, which is then handed over and not freed here.
  // Such reads bypass the cache.
  if (VMDB_IS_AGENT_DISK_NUMBER(list->dwDiskNumber)) {
    return DAS_S_ReadLogicalSectors(pBuffer, list, pfnCallback, pArgument) ? 0 : 4;
  }
  auto* r = static_cast<LogicalRead*>(MEM_S_GetChunk(&DC_sLogicalReadCallBackParametersMemoryPool));
  if (!r) {
    VM_S_FreeExtents(list);
    EVENT_LOG_TRACE(14, DISK_C,
                    "DC_S_ReadLogicalBlock: Sorry, can't MEM_S_GetChunk for psCallBackParameters on volume [%x] "
                    "sector [%d] length [%d] \n",
                    sig, static_cast<int>(qwStartSector), static_cast<int>(dwSectors));
    return 2;
  }
  // One guard piece keeps the read open until every piece has been issued.
  *r = LogicalRead{pArgument, 1, 0, static_cast<BYTE*>(pBuffer), 1, 0, pfnCallback};
  bool failed = false;
  DWORD issued = 0;
  // The loop goes on after a failure, without issuing more, so that the remaining extents are
  // still freed.
  while (VM_PHYSICAL_PARTITION_def* x = list) {
    list = x->psNext;
    for (QWORD done = 0; !failed && done < x->qwLength;) {
      // Cuts the extent to the piece limit. If the limit were 32, an extent of 80 sectors would go
      // out as 32, 32 and 16.
      const QWORD n = x->qwLength - done < DC_LOGICAL_PIECE_SECTORS ? x->qwLength - done : DC_LOGICAL_PIECE_SECTORS;
      auto* piece = static_cast<LogicalPiece*>(MEM_S_GetChunk(&DC_sLogicalReadRequestCallBackParametersMemoryPool));
      if (!piece) {
        EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReadLogicalBlock: Sorry, can't MEM_S_GetChunk for psCallBackReadRequestParameters \n");
        failed = true;
        break;
      }
      *piece = LogicalPiece{r, x->qwOffset + done};
      {
        std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
        // Counted before the read is issued, because a cached block completes inside
        // DC_S_ReadBlock.
        ++r->dwIssued;
      }
      if (DC_S_ReadBlock(x->dwDiskNumber, x->qwStartSector + done, n, PieceDone, piece)) {
        EVENT_LOG_TRACE(14, DISK_C, "DC_S_ReadLogicalBlock: Sorry, can't DC_S_ReadBlock on disk [%d] sector [%d] length [%d] \n",
                        static_cast<int>(x->dwDiskNumber), static_cast<int>(x->qwStartSector + done),
                        static_cast<int>(n));
        MEM_S_FreeChunk(&DC_sLogicalReadRequestCallBackParametersMemoryPool, piece);
        std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
        // This piece will never complete, so its count is taken back; otherwise the totals could
        // not meet and the read would never finish.
        --r->dwIssued;
        failed = true;
        break;
      }
      ++issued;
      done += n;
    }
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x);
  }
  // Once a piece is issued the read is under way: the pieces issued still fill
  // the caller's buffer, so a piece that failed to start is reported through
  // the one callback, after them. Only a read with nothing issued returns 2.
  const bool refused = failed && issued == 0;
  // Completes the guard piece. If the other pieces are done this reports and frees the record, so
  // it must not be used afterwards.
  CompleteOne(r, failed, refused);
  return refused ? 2 : 0;
}

// ---- clearing

int DC_S_ClearDiskCache(DWORD dwDisk) {
  // Empties a ready disk's cache from the oldest entry on, waiting in 2 ms steps for entries that
  // are in use or being read. A caller that holds a block of this disk itself would wait forever.
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 1;
  DiskInformation& d = DC_sDiskInformation[slot];
  std::unique_lock<std::mutex> g(DC_hProtectionSemaphore);
  if (!d.flReady) return 1;
  while (!IsListEmpty(&d.sEntries)) {
    auto* e = reinterpret_cast<DC_CACHE_ENTRY_def*>(d.sEntries.Blink);
    if (e->dwUsersRefrenceCounter || !e->flReadDone) {
      g.unlock();
      Sleep(2);
      g.lock();
      // The list may have changed while the lock was dropped, so the search starts again from its
      // tail.
      continue;
    }
    RemoveEntryList(&e->sLink);
    FreeEntry(e);
    --d.dwEntries;
  }
  return 1;
}

int DC_S_ClearAllDisksCache(void) {
  void* cursor = nullptr;
  for (int r = VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_DISK, &cursor); r && cursor;
       r = VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_DISK, &cursor)) {
    auto* disk = static_cast<VMDB_DISK*>(cursor);
    if (!disk->pPhysicalDisk) {
      EVENT_LOG_TRACE(6, DISK_C, "DC_S_ClearAllDisksCache: Sorry, pPhysicalDisk is NULL on disks [%d]\n",
                      static_cast<int>(disk->uiDiskID));
      continue;
    }
    DC_S_ClearDiskCache(disk->pPhysicalDisk->uiPhysicalDiskNumber);
  }
  if (!VM_DB_S_EndGetting(VMDB_LIST_TYPE_DISK))
    EVENT_LOG_TRACE(18, DISK_C,
                    "DC_S_ClearAllDisksCache:VM_DB_S_EndGetting(VMDB_LIST_TYPE_DISK) return FALSE at end of the loop\n");
  return 1;
}

// ---- performance

namespace {
// One measured point's shared state.
struct TestPoint {
  DWORD dwOutstanding = 0, dwCompleted = 0;  // guarded by g_testLock
  bool flFailed = false;
};

// Completion of one test transfer. A failure is only noted here; the measuring loop then stops
// issuing and gives the point the result 0.
void TestDone(DWORD status, void* argument) {
  auto* t = static_cast<TestPoint*>(argument);
  {
    std::lock_guard<std::mutex> g(g_testLock);
    --t->dwOutstanding;
    ++t->dwCompleted;
    if (status) t->flFailed = true;
  }
  g_testWake.notify_all();
}

QWORD Random64(void) {
  return static_cast<QWORD>(rand()) + static_cast<QWORD>(rand()) * static_cast<QWORD>(rand());
}

// Requests completed within one point's 2,000 ms of the service clock, 0 on failure.
DWORD DC_GetDiskRequestsCount(DWORD disk, DWORD power, DWORD parallel, bool random, bool write) {
  const QWORD size = DiskSize(disk), block = 1ull << power;
  // Keeps the remainder below from a zero or wrapped divisor; a disk no larger than one block
  // cannot be measured.
  if (size <= block) return 0;
  TestPoint t;
  QWORD pos = Random64();
  const LONGLONG end = DATE_S_GetNowInMilisecs() + DC_POINT_MS;
  DWORD result = 0;
  bool stopped = false;
  std::unique_lock<std::mutex> g(g_testLock);
  for (;;) {
    // The count is taken at the moment the time is up, so transfers that end later do not raise
    // the result.
    if (!stopped && (DATE_S_GetNowInMilisecs() >= end || t.flFailed)) {
      stopped = true;
      result = t.dwCompleted;
    }
    // The shared state lives on this stack frame, so the function may not return while a transfer
    // can still call TestDone.
    if (stopped && !t.dwOutstanding) break;
    if (stopped || t.dwOutstanding >= parallel) {
      // The short timeout lets the loop notice the end of the period even when no transfer
      // completes.
      g_testWake.wait_for(g, std::chrono::milliseconds(2));
      continue;
    }
    auto* x = static_cast<VM_PHYSICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sPhysicalPartitionsMemoryPool));
    if (!x) {
      EVENT_LOG_TRACE(14, DISK_C, "DC_GetDiskRequestsCount: Can't allocate memory for VM_sPhysicalPartitionsMemoryPool \n");
      t.flFailed = true;
      continue;
    }
    memset(x, 0, sizeof *x);
    // The remainder keeps the whole block on the disk: with 1000 sectors and blocks of 128, starts
    // run from 0 to 871 and the last sector touched is 998. Sequential runs advance by one block
    // and wrap round.
    pos = (random ? pos + static_cast<QWORD>(rand()) : pos + block) % (size - block);
    x->dwDiskNumber = disk;
    x->qwStartSector = pos;
    x->qwLength = block;
    // Counted before the lock is dropped, since TestDone may run before the call returns and takes
    // the same lock.
    ++t.dwOutstanding;
    g.unlock();
    const DWORD r = FS_IO_RWLogicalBlock(x, DC_pbTrashBuffer, write ? 1 : 0, TestDone, &t);
    g.lock();
    if (r) {  // nothing started: TestDone will not be called
      --t.dwOutstanding;
      t.flFailed = true;
    }
  }
  if (t.flFailed) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_GetDiskRequestsCount: Sorry, error while testing disk [%d] \n", static_cast<int>(disk));
    return 0;
  }
  return result;
}

// Half the sectors gives kilobytes, and dividing by 256 covers 8 bits, 1024 kilobits and the 2
// seconds of a point. 1000 requests of power 7 are 64000 KB, so 250 megabits a second. A changed
// DC_POINT_MS needs a changed divisor.
DWORD Megabits(DWORD requests, DWORD power) { return requests * ((1u << power) / 2) / 256; }

// The best point of a sequential table: power, parallel requests, megabits.
void Best(const DWORD table[5][DC_PARALLEL_POWERS], DWORD* power, DWORD* parallel, DWORD* megabits) {
  *power = DC_MIN_POWER;
  *parallel = 1;
  *megabits = 0;
  for (DWORD p = 0; p < 5; ++p)
    for (DWORD q = 0; q < DC_PARALLEL_POWERS; ++q) {
      const DWORD m = Megabits(table[p][q], p + DC_MIN_POWER);
      // Strictly greater, so of equal results the smaller block and then the fewer parallel
      // requests win. A table of zeros leaves the smallest block, one request and 0 megabits.
      if (m > *megabits) {
        *megabits = m;
        *power = p + DC_MIN_POWER;
        *parallel = 1u << q;
      }
    }
}

// 1 when the disk holds a volume of the volume database or a repository location.
bool DiskHoldsData(DWORD disk) {
  bool holds = false;
  void* cursor = nullptr;
  for (int r = VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor); r && cursor && !holds;
       r = VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor)) {
    auto* p = static_cast<VMDB_PARTITION*>(cursor);
    holds = VMDB_IS_SET(p->psDisk) && p->psDisk->pPhysicalDisk && p->psDisk->pPhysicalDisk->uiPhysicalDiskNumber == disk;
  }
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PARTITION);
  if (holds) return true;
  VMDB_PHYSICAL_DISK* pd = VMDB_GetPhysicalDiskByPhysicalID(disk);
  if (!pd) return false;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* params = REP_DB_GetLocationParams(l);
    if (params && params->PhysicalSignature == pd->dwDiskSignature) return true;
  }
  return false;
}
}  // namespace

// The state is only stored for DC_S_GetLongOperationState and DC_S_GetBestValues; the cache does
// not act on it.
int DC_S_SetLongOperationState(DWORD dwDisk, DWORD dwState) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 0;
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  DC_sDiskInformation[slot].dwLongOperationState = dwState;
  return 1;
}

DWORD DC_S_GetLongOperationState(DWORD dwDisk) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 0;
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  return DC_sDiskInformation[slot].dwLongOperationState;
}

// Measures every block size and parallel count, random and sequential, with direct transfers that
// bypass the cache, then derives and files the best values. A disk without a slot counts as done
// and gives 1.
int DC_S_TestDiskPerformance(DWORD dwDisk, int flWrite) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 1;
  // The write test overwrites sectors all over the disk, so a disk holding volumes or a repository
  // location is refused before anything is touched.
  if (flWrite && DiskHoldsData(dwDisk)) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_TestDiskPerformance: disk [%d] holds volumes, its write test is refused\n",
                    static_cast<int>(dwDisk));
    return 0;
  }
  std::lock_guard<std::mutex> one(g_oneTest);
  DiskInformation& d = DC_sDiskInformation[slot];
  EVENT_LOG_TRACE(4, DISK_C, "DC_S_TestDiskPerformance: testing performance of disk [%d]\n", static_cast<int>(dwDisk));
  DC_DETAILED_RESULTS_def* results;
  {
    // The direction stays invalid while its table is being refilled, so that
    // DC_S_GetBestResultsForDisk does not choose from a half-written one.
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    (flWrite ? d.flWriteValid : d.flReadValid) = 0;
    if (!d.psDetayledResults) {
      d.psDetayledResults = static_cast<DC_DETAILED_RESULTS_def*>(MEM_S_GetChunk(&DC_sDetayledResultsMemoryPool));
      if (!d.psDetayledResults) {
        EVENT_LOG_TRACE(14, DISK_C, "DC_S_TestDiskPerformance: Can't MEM_S_GetChunk for DC_sDetayledResultsMemoryPool on disk [%d] \n",
                        static_cast<int>(dwDisk));
        return 0;
      }
      memset(d.psDetayledResults, 0, sizeof *d.psDetayledResults);
    }
    results = d.psDetayledResults;
  }
  // Each round measures two points, so the count reaches 0 after 45 rounds.
  int left = 90;
  for (DWORD p = 0; p < 5; ++p)
    for (DWORD q = 0; q < DC_PARALLEL_POWERS; ++q) {
      const DWORD random = DC_GetDiskRequestsCount(dwDisk, p + DC_MIN_POWER, 1u << q, true, flWrite);
      const DWORD seq = DC_GetDiskRequestsCount(dwDisk, p + DC_MIN_POWER, 1u << q, false, flWrite);
      std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
      (flWrite ? results->adwRandomWrite : results->adwRandomRead)[p][q] = random;
      (flWrite ? results->adwSeqWrite : results->adwSeqRead)[p][q] = seq;
      left -= 2;
      PrintToTrace("DC_S_TestDiskPerformance: %.3d Tests Left on disk [%d] \n", left, static_cast<int>(dwDisk));
    }
  PrintToTrace("DC_S_TestDiskPerformance: Disk %d performance gathered \n", static_cast<int>(dwDisk));
  {
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    (flWrite ? d.flWriteValid : d.flReadValid) = 1;
  }
  if (!DC_S_GetBestResultsForDisk(dwDisk)) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_TestDiskPerformance: Sorry, can't DC_S_GetBestResultsForDisk for disk [%d] \n",
                    static_cast<int>(dwDisk));
    return 0;
  }
  return 1;
}

namespace {
// Reads or writes the disk's section; DC lock held.
int FileResultsLocked(DWORD disk, DiskInformation& d, int write) {
  // The section is named after the disk's signature, so stored values follow the disk even if its
  // number changes.
  VMDB_PHYSICAL_DISK* pd = VMDB_GetPhysicalDiskByPhysicalID(disk);
  if (!pd) return 0;
  // A missing file has no section: no open (and no retry of the opener) for a read.
  if (!write && access(szDiskCacheDisksres, F_OK) != 0) return 0;
  const int h = CONF_S_OpenFile(szDiskCacheDisksres, write ? CONF_OPEN_ALWAYS : CONF_OPEN_READ_ONLY, 0);
  if (h < 0) return 0;
  char title[32];
  snprintf(title, sizeof title, "DISK 0x%x", pd->dwDiskSignature);
  static const char* const kKeys[7] = {"Best read block size in sectors power",  "Best read number of parallel requests",
                                       "Best read number of megabits per second", "Best write block size in sectors power",
                                       "Best write number of parallel requests", "Best write number of megabits per second",
                                       "WWN"};
  DWORD* values[6] = {&d.dwReadPower,  &d.dwReadParallel,  &d.dwReadMegabits,
                      &d.dwWritePower, &d.dwWriteParallel, &d.dwWriteMegabits};
  int ok = 1;
  char text[DC_WWN_SIZE + 32];
  if (write) {
    for (int i = 0; i < 6 && ok; ++i) {
      if (i == 0 || i == 3)
        snprintf(text, sizeof text, "%d (%d KBytes)", static_cast<int>(*values[i]), static_cast<int>((1u << *values[i]) / 2));
      else
        snprintf(text, sizeof text, "%d", static_cast<int>(*values[i]));
      ok = CONF_S_WriteString(h, title, kKeys[i], text) == 1;
    }
    if (ok) ok = CONF_S_WriteString(h, title, kKeys[6], d.szWWN) == 1;
  } else {
    DWORD read[6];
    for (int i = 0; i < 6 && ok; ++i) {
      // The length is passed in as the buffer size and may be changed by the call, so it is set
      // again for each key.
      DWORD len = sizeof text;
      ok = CONF_S_ReadString(h, title, kKeys[i], text, &len) == 1;
      // The conversion stops at the first character that is no digit, so a stored "7 (64 KBytes)"
      // gives 7.
      read[i] = ok ? static_cast<DWORD>(strtoul(text, nullptr, 10)) : 0;
    }
    // Only a complete section with powers the cache can use replaces the values.
    ok = ok && read[0] >= DC_MIN_POWER && read[0] <= DC_MAX_POWER && read[3] >= DC_MIN_POWER &&
         read[3] <= DC_MAX_POWER && read[1] && read[4];
    // Values are read aside first, so a broken section leaves the old ones in place. A read
    // parallel count of 0 must not get in: no block read could then start, and each would stay
    // suspended.
    if (ok) {
      for (int i = 0; i < 6; ++i) *values[i] = read[i];
      DWORD len = sizeof text;
      // A WWN too long for its field is left out, as DC_S_SetDiskWWN refuses it.
      if (CONF_S_ReadString(h, title, kKeys[6], text, &len) == 1 && strlen(text) < sizeof d.szWWN)
        memcpy(d.szWWN, text, strlen(text) + 1);
    }
  }
  if (CONF_S_CloseFile(h) != 1) ok = 0;
  return ok;
}

// Needs the DC lock held, like FileResultsLocked. Its result tells only whether the section was
// written; the redundancy step after it does not affect it.
int FileAndSpread(DWORD disk, DiskInformation& d) {
  if (!FileResultsLocked(disk, d, 1)) return 0;
  char folder[MAX_PATH * 2], path[MAX_PATH * 2 + 32];
  if (EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) {
    snprintf(path, sizeof path, "%s/%s", folder, LOCATION_DB_FILE_NAME);
    MGR_S_RedundantConfigurationFile(path, 1);
  }
  return 1;
}
}  // namespace

int DC_S_FileResults(DWORD dwDisk, int flWrite) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 0;
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  return flWrite ? FileAndSpread(dwDisk, DC_sDiskInformation[slot]) : FileResultsLocked(dwDisk, DC_sDiskInformation[slot], 0);
}

// Settles the values a disk works with: measured tables first, else the stored section, else the
// defaults. Measured values are filed at once, and a failed filing returns 0 before flReady is
// set.
int DC_S_GetBestResultsForDisk(DWORD dwDisk) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 1;
  DiskInformation& d = DC_sDiskInformation[slot];
  {
    std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
    if (d.flReadValid && d.psDetayledResults) {
      Best(d.psDetayledResults->adwSeqRead, &d.dwReadPower, &d.dwReadParallel, &d.dwReadMegabits);
      if (!FileAndSpread(dwDisk, d)) {
        EVENT_LOG_TRACE(14, DISK_C, "DC_S_GetBestResultsForDisk: Sorry, can't DC_S_FileResults on disk [%d] (read) \n",
                        static_cast<int>(dwDisk));
        return 0;
      }
    }
    if (d.flWriteValid && d.psDetayledResults) {
      Best(d.psDetayledResults->adwSeqWrite, &d.dwWritePower, &d.dwWriteParallel, &d.dwWriteMegabits);
      if (!FileAndSpread(dwDisk, d)) {
        EVENT_LOG_TRACE(14, DISK_C, "DC_S_GetBestResultsForDisk: Sorry, can't DC_S_FileResults on disk [%d] (write) \n",
                        static_cast<int>(dwDisk));
        return 0;
      }
    }
    // The file is consulted only when neither direction was measured, so stored values cannot
    // replace fresh ones.
    if (!d.flReadValid && !d.flWriteValid && !FileResultsLocked(dwDisk, d, 0)) {
      d.dwReadPower = d.dwWritePower = DC_DEFAULT_POWER;
      d.dwReadParallel = d.dwWriteParallel = DC_DEFAULT_PARALLEL;
      d.dwReadMegabits = d.dwWriteMegabits = 0;
    }
    // Set last, once the read power and parallel count are usable; from here on DC_S_ReadBlock
    // accepts the disk.
    d.flReady = 1;
  }
  // Outside the locked block, because the printing takes the same lock.
  DC_S_PrintDiskPerformance(dwDisk);
  return 1;
}

// Traces the tables of each direction that has valid results, random points before sequential
// ones. A direction without them gets one line, and the result is still 1.
int DC_S_PrintDiskPerformance(DWORD dwDisk) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation) return 0;
  DiskInformation& d = DC_sDiskInformation[slot];
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  for (int write = 0; write < 2; ++write) {
    const bool valid = write ? d.flWriteValid : d.flReadValid;
    if (!valid || !d.psDetayledResults) {
      PrintToTrace(write ? "Sorry, no valid write results for disk %d\n" : "Sorry, no valid read results for disk %d\n",
                   static_cast<int>(dwDisk));
      continue;
    }
    PrintToTrace("Performance of disk %2.0d\n", static_cast<int>(dwDisk));
    PrintToTrace("-------------------------\n\n");
    PrintToTrace("| Access type | # of parallel |  Block size  | Result | MBit/Sec |\n");
    const auto& random = write ? d.psDetayledResults->adwRandomWrite : d.psDetayledResults->adwRandomRead;
    const auto& seq = write ? d.psDetayledResults->adwSeqWrite : d.psDetayledResults->adwSeqRead;
    for (int pass = 0; pass < 2; ++pass)
      for (DWORD p = 0; p < 5; ++p)
        for (DWORD q = 0; q < DC_PARALLEL_POWERS; ++q) {
          const DWORD v = pass ? seq[p][q] : random[p][q];
          const char* fmt = pass ? (write ? "| Seq Write   | %13d | %7dKbyte | %6d | %9d |\n" : "| Seq Read    | %13d | %7dKbyte | %6d | %9d |\n")
                                 : (write ? "| Random Write| %13d | %7dKbyte | %6d | %9d |\n" : "| Random Read | %13d | %7dKbyte | %6d | %9d |\n");
          PrintToTrace(fmt, 1 << q, (1 << (p + DC_MIN_POWER)) / 2, static_cast<int>(v),
                       static_cast<int>(Megabits(v, p + DC_MIN_POWER)));
        }
  }
  return 1;
}

int DC_S_SetDiskWWN(DWORD dwDisk, const char* pszWWN) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation || !pszWWN) return 0;
  // The length must leave room for the terminator. Refusing a longer name keeps a shortened one
  // from being stored as if it were whole.
  if (strlen(pszWWN) >= DC_WWN_SIZE) {
    EVENT_LOG_TRACE(14, DISK_C, "DC_S_SetDiskWWN: the WWN of disk [%d] is longer than %d bytes\n",
                    static_cast<int>(dwDisk), DC_WWN_SIZE - 1);
    return 0;
  }
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  DiskInformation& d = DC_sDiskInformation[slot];
  // The value in memory is replaced before filing, so a return of 0 from the next step means it is
  // set but not stored.
  snprintf(d.szWWN, sizeof d.szWWN, "%s", pszWWN);
  return FileAndSpread(dwDisk, d);
}

// *pdwLength is the buffer size on entry and the text length without terminator on success. A WWN
// of 16 characters needs a size of at least 17 and returns 16; on failure the length becomes 0.
int DC_S_GetDiskWWN(DWORD dwDisk, char* pszBuffer, DWORD* pdwLength) {
  const int slot = Slot(dwDisk);
  if (!pdwLength) return 0;
  if (slot < 0 || !DC_sDiskInformation || !pszBuffer) {
    *pdwLength = 0;
    return 0;
  }
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  const size_t n = strlen(DC_sDiskInformation[slot].szWWN);
  if (n + 1 > *pdwLength) {
    *pdwLength = 0;
    return 0;
  }
  memcpy(pszBuffer, DC_sDiskInformation[slot].szWWN, n + 1);
  *pdwLength = static_cast<DWORD>(n);
  return 1;
}

// Copies all values under one lock, so they belong together. Callers should look at the ready flag
// first, since the powers and parallel counts are 0 in a freshly reset slot.
int DC_S_GetBestValues(DWORD dwDisk, DC_BEST_VALUES_def* psValues) {
  const int slot = Slot(dwDisk);
  if (slot < 0 || !DC_sDiskInformation || !psValues) return 0;
  std::lock_guard<std::mutex> g(DC_hProtectionSemaphore);
  const DiskInformation& d = DC_sDiskInformation[slot];
  *psValues = DC_BEST_VALUES_def{d.flReady,       d.dwReadPower,     d.dwReadParallel, d.dwReadMegabits,
                                 d.dwWritePower, d.dwWriteParallel, d.dwWriteMegabits, d.dwLongOperationState};
  return 1;
}
