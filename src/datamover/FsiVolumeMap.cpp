// Job volume maps: the module's start-up, the maps' pool, the full and the
// used-block map of a snapshot, the total of a job's valid blocks, the runs
// of a job's own blocks, and the counting of a restore's or consolidation's
// blocks.
#include "datamover/FSI.h"

#include "cow/AgiBitmaps.h"
#include "datamover/DM.h"
#include "datamover/DmBitmapExtents.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmDifferential.h"
#include "datamover/DmPost.h"
#include "datamover/DmSnapshot.h"
#include "datamover/ScanThread.h"
#include "foundation/Bitmap.h"
#include "foundation/DebugSemaphore.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "manager/MGR.h"
#include "repository/ReplibMgr.h"
#include "repository/VcmLib.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "volumes/FS.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

// The handles stay null until FSI_S_Init has run; the pools and the list head below are set up
// there too, so nothing here can be used before it.
M_SEMAPHORE_HANDLE_def* FSI_hVolumeMappingCacheEntrySemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* FSI_hReadCachedSectorsCacheSemaphore = nullptr;
M_SEMAPHORE_HANDLE_def* FSI_hOpenFilesCacheSemaphore = nullptr;
MEM_POOL_def FSI_sVolumeMAPMemoryPool;
MEM_POOL_def FSI_sVolumeMappingCacheEntryMemoryPool;
MEM_POOL_def FSI_sMegaBlocksLUTMemoryPool;
// Its links are null until InitializeHeadList runs in FSI_S_Init, so walking the list earlier
// would follow a null pointer. The count below is reset together with it and has to change
// whenever an entry is linked or unlinked.
LIST_ENTRY FSI_sVolumeMappingCacheListEntry;
DWORD FSI_dwNumberOfCachedVolumeMappings = 0;

namespace {
// Serialises callers of FSI_S_Init, so two threads starting at once cannot both create the
// semaphores and pools.
std::mutex g_initLock;
bool g_initialized = false;

// The job's block map.
VolumeControlHandle_def BlockMap(DWORD dwJobID) {
  // The handle is a plain local value bound to the job's ID and returned by copy. The functions
  // here make a fresh one for each operation and have no closing step for it.
  VolumeControlHandle_def h;
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJobID);
  return h;
}

// Rounds up, so a volume whose length is not a whole number of blocks still gets a block for its
// tail: with 32 sectors to a block, 33 sectors give 2 blocks and 0 sectors give 0.
QWORD BlocksOf(QWORD qwSectors) { return (qwSectors * FSI_SECTOR_SIZE + FSI_BLOCK_SIZE - 1) / FSI_BLOCK_SIZE; }
// Rounds up as well: one block more than a full megablock gives 2 megablocks, the second holding a
// single block. Loops over megablocks therefore have to clip the last one to the blocks that are
// left.
QWORD MegablocksOf(QWORD qwBlocks) { return (qwBlocks + FSI_BLOCKS_IN_MEGABLOCK - 1) / FSI_BLOCKS_IN_MEGABLOCK; }
}  // namespace

// Runs its steps once under the lock; later calls return 1 at once. A failing step is traced and
// returns 0 before the flag is set, so the following call goes through the steps again.
int FSI_S_Init(void) {
  std::lock_guard<std::mutex> g(g_initLock);
  if (g_initialized) return 1;
  if (!(FSI_hVolumeMappingCacheEntrySemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, FSI, "FSI_S_Init: Could not create FSI_hVolumeMappingCacheEntrySemaphore.\n");
    return 0;
  }
  if (!(FSI_hReadCachedSectorsCacheSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, FSI, "FSI_S_Init: Could not create FSI_hReadCachedSectorsCacheSemaphore.\n");
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&FSI_sVolumeMappingCacheEntryMemoryPool, sizeof(FSI_VOLUME_MAPPING_CACHE_ENTRY_def), 100,
                           1, "FSI_sVolumeMappingCacheEntryMemoryPool")) {
    EVENT_LOG_TRACE(18, FSI, "FSI_S_Init: Could not create FSI_sVolumeMappingCacheEntryMemoryPool.\n");
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&FSI_sVolumeMAPMemoryPool, sizeof(FSI_VOLUME_MAP_def), 100, 1,
                           "FSI_sVolumeMAPMemoryPool")) {
    EVENT_LOG_TRACE(18, FSI, "FSI_S_Init: Could not create FSI_sVolumeMAPMemoryPool.\n");
    return 0;
  }
  if (!MEM_S_CreateMEMPool(&FSI_sMegaBlocksLUTMemoryPool, sizeof(FSI_MEGABLOCK_LUT), 1, 1,
                           "FSI_sMegaBlocksLUTMemoryPool")) {
    EVENT_LOG_TRACE(18, FSI, "FSI_S_Init: Could not create FSI_sMegaBlocksLUTMemoryPool.\n");
    return 0;
  }
  // Unlike the two semaphores above, an already existing handle is kept, so threads holding or
  // waiting on it are not left with a different semaphore.
  if (!FSI_hOpenFilesCacheSemaphore && !(FSI_hOpenFilesCacheSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, FSI, "FSI_S_Init: Could not create FSI_hOpenFilesCacheSemaphore.\n");
    return 0;
  }
  InitializeHeadList(&FSI_sVolumeMappingCacheListEntry);
  FSI_dwNumberOfCachedVolumeMappings = 0;
  memset(FSI_sReadingSectorsCache, 0, sizeof FSI_sReadingSectorsCache);
  FSI_S_RegisterMessages();
  // The steps of the engine this module performs: the incremental map a
  // pre-script returned (0x606), the map built on a scan thread (action 1:
  // word 0 the job, word 1 its volume info) and the continuation after it.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_INCREMENTAL_VOLUME_MAPPING,
                       [](DM_MESSAGE_def* m) { return FSI_S_ReadIncrementalVolumeMapping(m->psJob); });
  // The action gets its arguments as a block of two pointers. They are copied out with memcpy,
  // which asks nothing of the block's alignment or type; whoever queues the action must keep to
  // the same order, the job first and its volume info second.
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_GET_BMP, [](void* pvData) {
    void* words[2];
    memcpy(words, pvData, sizeof words);
    return FSI_S_GetVolumeMap(static_cast<JOB_RECORD_def*>(words[0]), static_cast<FS_VOLUME_INFO_def*>(words[1]));
  });
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_INCREMENTAL_VOLUME_MAPPING_READ_REPLY,
                       DM_ReadIncrementalVolumeMappingReply);
  // Hooks in the continuation for incrementals and consolidations. Maps built by
  // FSI_S_GetVolumeMap do not pass through it: they go on in FSI_GetVolumeMappingReply, called
  // directly.
  DM_S_SetReadVolumeMappingReply(DM_S_SnapshotReadVolumeMappingReply);
  // Set last, once the pools, semaphores and handlers are all in place.
  g_initialized = true;
  return 1;
}

// Returns a zeroed map, or null when the pool gives no chunk. The zeroing matters because other
// steps read zero as "not set", for instance FSI_S_SetDestinationVolumeInformation, which takes
// the source job when dwBlockMapJobID is 0.
FSI_VOLUME_MAP_def* FSI_S_AllocateVolumeMapping(void) {
  auto* m = static_cast<FSI_VOLUME_MAP_def*>(MEM_S_GetChunk(&FSI_sVolumeMAPMemoryPool));
  if (m) memset(m, 0, sizeof *m);
  return m;
}

// Accepts null as success, so callers can free a job's previous map without testing for it. Only
// the map record is cleared and returned to the pool: the job and the volume info it points to are
// left alone and belong to someone else.
int FSI_S_FreeVolumeMapping(FSI_VOLUME_MAP_def* psVolumeMap) {
  if (!psVolumeMap) return 1;
  memset(psVolumeMap, 0, sizeof *psVolumeMap);
  return MEM_S_FreeChunk(&FSI_sVolumeMAPMemoryPool, psVolumeMap);
}

// Despite the name it loads no bitmap: it reads the total of valid blocks from the job's block map
// and stores it as 32 bits. The second parameter is ignored and *ppvSecond is always set to null,
// so a caller must not expect a buffer back.
int FSI_ReadMegaBlockBITMAP(DWORD dwJobID, void*, DWORD* pdwValidBlocks, void** ppvSecond) {
  if (ppvSecond) *ppvSecond = nullptr;
  VolumeControlHandle_def h = BlockMap(dwJobID);
  QWORD total = 0;
  if (!pdwValidBlocks || !VCMLIB_S_GetTotalNumberOfValidBlocks(&h, &total)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_ReadMegaBlockBITMAP: VCMLIB_S_GetTotalNumberOfValidBlocks failed for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  *pdwValidBlocks = static_cast<DWORD>(total);
  return 1;
}

// Marks every block of the volume as belonging to this job and still to be read, without asking
// the file system which blocks are used. The caller must have set psVolumeInfo, since the length
// comes from it. One uniform entry covers the whole range, and the megablock counters are then
// raised to match.
int FSI_S_BuildFullVolumeMAP(FSI_VOLUME_MAP_def* psVolumeMap, DWORD dwJobID) {
  if (!psVolumeMap || !psVolumeMap->psVolumeInfo) return 0;
  const FS_VOLUME_INFO_def* v = psVolumeMap->psVolumeInfo;
  const QWORD sectors = FS_VolumeSectors(v);
  const QWORD blocks = BlocksOf(sectors);
  psVolumeMap->dwNumberOfValidBlocks = static_cast<DWORD>(blocks);
  psVolumeMap->qwEndSector = sectors;
  psVolumeMap->dwBlockMapJobID = dwJobID;
  VolumeControlHandle_def h = BlockMap(dwJobID);
  const FSI_MEGABLOCK_LUT_ENTRY_def uniform{FSI_LUT_OFFSET_NOT_READ, dwJobID, 0xFF};
  // A volume of zero blocks skips the call and ends as an empty but successful map.
  if (blocks && !VCMLIB_S_SetBlocksControlDataUniform(&h, 0, static_cast<DWORD>(blocks), &uniform)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: VCMLIB_S_SetBlocksControlDataUniform failed for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  // Shares the total among the megablocks: a volume of two and a half megablocks raises the first
  // two counters by a full megablock and the third by half of one. A counter that cannot be raised
  // is traced and does not fail the map.
  QWORD left = blocks;
  for (QWORD k = 0; k < MegablocksOf(blocks); ++k) {
    const DWORD n = static_cast<DWORD>(left < FSI_BLOCKS_IN_MEGABLOCK ? left : FSI_BLOCKS_IN_MEGABLOCK);
    left -= n;
    if (!VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, static_cast<DWORD>(k), static_cast<int>(n)))
      EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: VCMLIB_S_IncrementMegablockNumberOfValidBlocks failed for "
                      "job [%d] megablock [%d]\n", static_cast<int>(dwJobID), static_cast<int>(k));
  }
  // Keeps the starting total apart from the working count, so that later steps can still report
  // how many blocks the map began with.
  psVolumeMap->dwInitialNumberOfValidBlocks = psVolumeMap->dwNumberOfValidBlocks;
  return 1;
}

// The debug lines of one megablock's used and unused runs.
static void PrintMegablockRuns(const FS_VOLUME_INFO_def* v, const FSI_MEGABLOCK_LUT* lut, QWORD qwFirstBlock,
                               DWORD dwBlocks, DWORD dwJobID) {
  // Walks the table in runs of equal state. Blocks i to j - 1 form one run and j is where the next
  // begins, so each block is printed in exactly one line.
  DWORD i = 0;
  while (i < dwBlocks) {
    // A block is used only if both hold: the entry names this job and its data has not been read
    // yet. The inner loop must apply the same test, or the runs would split in the wrong places.
    const bool used = lut->asEntries[i].dwJobId == dwJobID && lut->asEntries[i].dwOffset == FSI_LUT_OFFSET_NOT_READ;
    DWORD j = i + 1;
    while (j < dwBlocks &&
           (lut->asEntries[j].dwJobId == dwJobID && lut->asEntries[j].dwOffset == FSI_LUT_OFFSET_NOT_READ) == used)
      ++j;
    // The printed range includes both ends. With 32 sectors to a block and a first block of 0, a
    // run with i = 2 and j = 5 prints sectors 64-159.
    const long long first = static_cast<long long>((qwFirstBlock + i) * FSI_SECTORS_PER_BLOCK);
    const long long last = static_cast<long long>((qwFirstBlock + j) * FSI_SECTORS_PER_BLOCK - 1);
    EVENT_LOG_PrintBitMap(used ? "volume '%s' signature 0x%x sectors %lld-%lld are used.\n"
                               : "volume '%s' signature 0x%x sectors %lld-%lld are not used.\n",
                          v->szLogicalName, static_cast<unsigned>(v->dwVolumeSignature), first, last);
    i = j;
  }
}

// Builds the map of used blocks, one megablock at a time, by asking the volume's file-system
// functions; it falls back to the full map when those are missing or the job is not content aware.
// It works only for an active snapshot job whose volume signature matches the map's volume info.
// The result goes both to the job's stored block map and to the counters in psVolumeMap.
int FSI_S_BuildVolumeMAP(FSI_VOLUME_MAP_def* psVolumeMap, DWORD dwJobID) {
  if (!psVolumeMap || !psVolumeMap->psVolumeInfo) return 0;
  DWORD jobSignature = 0, contentAware = 0;
  bool snapshot = false;
  // The job is looked up under the queue semaphore and the needed fields are copied to locals, so
  // the semaphore is not held during the long walk over the volume and the record is not touched
  // after it is given back.
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID)) {
    snapshot = j->eType == JOB_TYPE_SNAPSHOT;
    jobSignature = j->dwVolumeSignature;
    contentAware = j->dwContentAware;
  }
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!snapshot) return 0;
  // Guards against storing one volume's blocks under a job that was started for another volume.
  if (jobSignature != psVolumeMap->psVolumeInfo->dwVolumeSignature) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: the volume signature on the job is diffrent form the "
                    "signature on the volume info");
    return 0;
  }
  // The file-system functions work on a private copy, not on the map's own volume info. Each
  // return from here on has to free it, including the fallback to the full map.
  FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(psVolumeMap->psVolumeInfo);
  if (!copy) return 0;
  if (!FS_IsBound(copy)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: psVolumeInfo->psVolume is NULL");
    FreeVolumeInfo(copy);
    return 0;
  }
  const QWORD sectors = FS_VolumeSectors(copy);
  const QWORD blocks = BlocksOf(sectors);
  // All three are needed for a used-block map. If one is absent, every block is taken, which moves
  // more data but leaves none out.
  if (!copy->pfnInitialize || !copy->pfnCreateMegaBlockLut || !contentAware) {
    FreeVolumeInfo(copy);
    return FSI_S_BuildFullVolumeMAP(psVolumeMap, dwJobID);
  }
  EVENT_LOG_TRACE(4, FSI, "Start build BitMap for job %d\n", static_cast<int>(dwJobID));
  const time_t started = time(nullptr);
  if (!copy->pfnInitialize(copy)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: pVolumeInitFunc return FALSE");
    FreeVolumeInfo(copy);
    return 0;
  }
  // Reset here because the loop adds to this count megablock by megablock.
  psVolumeMap->dwNumberOfValidBlocks = 0;
  psVolumeMap->qwEndSector = sectors;
  psVolumeMap->dwBlockMapJobID = dwJobID;
  // One table is taken from the pool and reused for each megablock. It has to go back to the pool
  // on success and on failure, which is why the loop leaves through ok instead of returning.
  auto* lut = static_cast<FSI_MEGABLOCK_LUT*>(MEM_S_GetChunk(&FSI_sMegaBlocksLUTMemoryPool));
  if (!lut) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: Could not get chunk for Megablock LUT "
                    "(Mempool:FSI_sMegaBlocksLUTMemoryPool).\n");
    FreeVolumeInfo(copy);
    return 0;
  }
  VolumeControlHandle_def h = BlockMap(dwJobID);
  int ok = 1;
  for (QWORD k = 0; ok && k < MegablocksOf(blocks); ++k) {
    // The table still holds the previous megablock's entries, so it is overwritten before the file
    // system fills in this one. Otherwise old entries could be stored again for blocks that are
    // free here.
    memset(lut, 0xFF, sizeof *lut);
    const QWORD left = blocks - FSI_BLOCKS_IN_MEGABLOCK * k;
    // Only the last megablock can be shorter than full; n keeps the file system and the store from
    // going past the volume's end.
    const DWORD n = static_cast<DWORD>(left < FSI_BLOCKS_IN_MEGABLOCK ? left : FSI_BLOCKS_IN_MEGABLOCK);
    // Gets the megablock's place as a byte offset and its length in blocks, fills the table and
    // returns the number of used blocks. A return of ~0 means failure, so it must be tested before
    // the value is used as a count.
    const QWORD used = copy->pfnCreateMegaBlockLut(copy, lut, FSI_BLOCK_SIZE, n, k * FSI_MEGABLOCK_BYTES, dwJobID);
    if (used == ~0ULL) {
      EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: pCreateMegaBlockLut FAILED");
      ok = 0;
      break;
    }
    // A megablock without used blocks is not written at all. For the others, the entries are
    // stored before the counter is raised, and a failure of either ends the build.
    if (used > 0) {
      if (!VCMLIB_S_SetBlocksControlData(&h, k * FSI_BLOCKS_IN_MEGABLOCK, n, lut->asEntries) ||
          !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&h, static_cast<DWORD>(k), static_cast<int>(used))) {
        EVENT_LOG_TRACE(14, FSI, "FSI_S_BuildFullVolumeMAP: can't store megablock [%d] of job [%d]\n",
                        static_cast<int>(k), static_cast<int>(dwJobID));
        ok = 0;
        break;
      }
    }
    if (GEN_flDebugPrintCOWBitmapSyncronizer.load()) PrintMegablockRuns(copy, lut, k * FSI_BLOCKS_IN_MEGABLOCK, n, dwJobID);
    // "tDM" reads the count while a scan thread builds the map.
    std::atomic_ref<DWORD>(psVolumeMap->dwNumberOfValidBlocks).fetch_add(static_cast<DWORD>(used), std::memory_order_relaxed);
  }
  MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, lut);
  if (ok) {
    EVENT_LOG_TRACE(4, FSI, "FSI_S_BuildVolumeMAP: End Bit Map for Job %d, [Total time is: %ld sec]\n",
                    static_cast<int>(dwJobID), static_cast<long>(time(nullptr) - started));
    // Set only after a complete build; after a failure the working count may cover just the first
    // megablocks.
    psVolumeMap->dwInitialNumberOfValidBlocks = psVolumeMap->dwNumberOfValidBlocks;
  }
  FreeVolumeInfo(copy);
  return ok;
}

// The scan thread's step for a snapshot: gives the job a new map, builds it and goes straight on
// to the continuation that starts the reads. On failure it has to see to the job's abort itself,
// since its return value reaches nobody who would do so.
int FSI_S_GetVolumeMap(JOB_RECORD_def* psJob, FS_VOLUME_INFO_def* psVolumeInfo) {
  if (!psJob) return 0;
  FSI_VOLUME_MAP_def* map = FSI_S_AllocateVolumeMapping();
  if (!map) {
    EVENT_LOG_TRACE(16, FSI, "FSI_S_GetVolumeMap: Could not get chunk for Volume mapping.\n");
    return 0;
  }
  // The old map is released only once the new one is in hand, so a failed allocation leaves the
  // job's map as it was. On the first run the pointer is null, which the call accepts.
  FSI_S_FreeVolumeMapping(psJob->psVolumeMap);
  psJob->psVolumeMap = map;
  // The map keeps the caller's pointer, not a copy, so the volume info must live as long as the
  // map uses it.
  map->psVolumeInfo = psVolumeInfo;
  map->psJob = psJob;
  JOB_S_DebugUpdateJobStatus(1, psJob->Id, 30);
  const int built = FSI_S_BuildVolumeMAP(map, psJob->Id);
  JOB_S_DebugUpdateJobStatus(1, psJob->Id, 35);
  if (!built) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMapping: Could FSI_S_BuildFullVolumeMAP.\n");
    JOB_S_AbortEx(psJob->Id, FSI_EVENT_MAP_FAILED);
    return 0;
  }
  if (FSI_GetVolumeMappingReply(psJob)) return 1;
  // The scan thread's completion does not look at the result: a continuation
  // that stopped before the reads started would leave the job running with
  // nothing in flight until the zombie watchdog. It is aborted here, as a
  // failed incremental continuation is, unless a step already aborted it
  // with its own reason (the free-space check).
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The reason is read under the queue semaphore, which is given back before JOB_S_AbortEx is
  // called.
  const bool aborted = psJob->iAbortReason != JOB_ABORT_REASON_NONE;
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  EVENT_LOG_TRACE(14, FSI, "FSI_S_GetVolumeMap: the continuation failed for job [%d]%s\n",
                  static_cast<int>(psJob->Id), aborted ? " (already aborted)" : ", aborting it");
  if (!aborted && !JOB_S_AbortEx(psJob->Id, FSI_EVENT_MAP_FAILED, psJob->Id))
    EVENT_LOG_TRACE(18, FSI, "FSI_S_GetVolumeMap: JOB_S_Abort failed on job [%d]\n", static_cast<int>(psJob->Id));
  return 0;
}

// The end of a snapshot's map: its blocks, as physical bitmaps of that many
// sectors a bit, go to the agents, the disk cache of the volume's disks is
// cleared and the free-space check starts the reads; 1/0.
static int SendMapAndStartReads(JOB_RECORD_def* psJob, DWORD dwSectorsPerBit, const char* pszName,
                                const char* pszReadStep) {
  BITMAP_CONTROL_LIST_HOLDER_def* bitmaps = nullptr;
  // Has to come before the differential step below, which changes the volume map; converted
  // afterwards, the bitmaps would no longer name every used block.
  if (!BITMAP_S_ConvertToPhysical(&bitmaps, psJob->psVolumeMap, dwSectorsPerBit)) {
    EVENT_LOG_TRACE(14, FSI, "%s: Sorry, can't convert BITMAP to physical \n", pszName);
    return 0;
  }
  // A differential's used blocks that its base stores wait for their
  // comparison; the bitmaps above still name every used block.
  if (psJob->eSubType == JOB_SUB_TYPE_DIFFERENTIAL) {
    DWORD waiting = 0;
    if (!DM_SNAPSHOT_JOB_UpdateVolumeMap(DM_S_DifferentialBaseJob(psJob), psJob->psVolumeMap, &waiting)) {
      EVENT_LOG_TRACE(14, FSI, "DM_S_BuildListOfNBlocksSignatures : Sorry, can't build Volume Map for Ddifferential.\n");
      // From the conversion on, this function owns the bitmaps, so leaving early must delete them.
      BITMAP_S_DeleteControlListHolder(bitmaps);
      return 0;
    }
    psJob->sDataMoverA.dwBlocksWaitingForCompare = static_cast<INT>(waiting);
    EVENT_LOG_TRACE(8, FSI, "\nGetVolumeMappingReply: [JOB %d] # Blocks that wait for compare: %d, Initial Total Valids "
                    "Blocks: %d\n\n", static_cast<int>(psJob->Id), static_cast<int>(waiting),
                    static_cast<int>(psJob->psVolumeMap->dwInitialNumberOfValidBlocks));
  }
  const int sent = AGI_S_SendBitmapList(psJob->Id, bitmaps, AGI_BITMAP_LIST_USED_BLOCKS);
  // Deleted before the result of sending is looked at, so one call serves both the success and the
  // failure path.
  BITMAP_S_DeleteControlListHolder(bitmaps);
  if (!sent) {
    EVENT_LOG_TRACE(14, FSI, "%s : Sorry, can't AGI_S_SendBitmapList job \n", pszName);
    return 0;
  }
  if (!DM_S_ClearDiskCache(psJob)) {
    EVENT_LOG_TRACE(14, FSI, "%s : Sorry, can't DM_S_ClearDiskCache \n", pszName);
    return 0;
  }
  // The last step, since it sets the reads going: by now the agents must have the bitmaps and the
  // disk cache must be clear. pszReadStep only names this step in the trace.
  if (!FSI_S_CalculateFreeSpace(psJob)) {
    EVENT_LOG_TRACE(14, FSI, "%s : Sorry, can't %s \n", pszName, pszReadStep);
    return 0;
  }
  return 1;
}

// The continuation after a snapshot's map is built: checks the repository's free space, writes the
// job's configuration and passes on to SendMapAndStartReads. A differential skips the check here,
// because part of its used blocks may already be stored by its base and the count would be too
// high.
int FSI_GetVolumeMappingReply(JOB_RECORD_def* psJob) {
  if (!psJob || psJob->eType != JOB_TYPE_SNAPSHOT || !psJob->psVolumeMap) {
    EVENT_LOG_TRACE(14, FSI, "GetVolumeMappingReply: Sorry, an unknown type of JOB \n");
    return 0;
  }
  FSI_VOLUME_MAP_def* map = psJob->psVolumeMap;
  EVENT_LOG_TRACE(4, FSI, "JOB [volume -> %x] Moving [%d] blocks\n", static_cast<unsigned>(psJob->dwVolumeSignature),
                  static_cast<int>(map->dwNumberOfValidBlocks));
  if (psJob->eSubType != JOB_SUB_TYPE_DIFFERENTIAL) {
    QWORD total = 0, free = 0;
    REPLIB_MGR_S_GetRepositorySizes(&total, &free);
    // The abort takes effect through the job's state; the steps below still run.
    if ((QWORD{map->dwNumberOfValidBlocks} + 1) * FSI_SECTORS_PER_BLOCK > free)
      JOB_S_AbortEx(psJob->Id, FSI_EVENT_NOT_ENOUGH_SPACE);
  }
  if (!JOB_S_UpdateConfigurationFile(psJob, 0)) {
    EVENT_LOG_TRACE(14, FSI, "GetVolumeMappingReply : Sorry, can't write to in-progress file \n");
    return 0;
  }
  map->dwBlockMapJobID = psJob->Id;
  const FS_VOLUME_INFO_def* v = map->psVolumeInfo;
  // One bit stands for one cluster, the unit in which the file system hands out space. With an
  // unknown cluster size it falls back to one sector a bit, the finest there is.
  return SendMapAndStartReads(psJob, v && v->bSectorsPerCluster ? v->bSectorsPerCluster : 1, "GetVolumeMappingReply",
                              "FSI_S_CalculateFreeSpace");
}

namespace {

// The snapshot's volume and its length in sectors, from the volume database.
FS_VOLUME_INFO_def* SnapshotVolume(JOB_RECORD_def* psJob, QWORD* pqwSectors) {
  FS_VOLUME_INFO_def* v = psJob->psSourceVolumeInfo;
  // With no volume the sector count is left unwritten, so a caller must test the returned pointer
  // first.
  if (!v) return nullptr;
  *pqwSectors = FS_VolumeSectors(v);
  return v;
}

// An incremental without a pre-script's map: the agents' changed blocks.
int MergeAgentsChanges(JOB_RECORD_def* psJob) {
  FSI_VOLUME_MAP_def* map = psJob->psVolumeMap;
  auto* agents = static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(psJob->sDataMoverA.psChangeBitmapHolder);
  BITMAP_def* logical = nullptr;
  // Turns the agents' physical change bitmaps into one logical bitmap of the volume. It needs
  // qwEndSector, which the caller sets just before.
  if (!BITMAP_S_ConvertToLogical(&logical, agents, map->qwEndSector)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't BITMAP_S_ConvertToLogical \n");
    if (logical) BITMAP_S_Delete(logical);
    return 0;
  }
  const int merged = DM_S_MergeBaseVolumeMAPWithIncrementalBitMap(psJob, logical);
  // The logical bitmap is needed for the merge alone and is deleted before the merge's result is
  // tested, so both outcomes release it.
  BITMAP_S_Delete(logical);
  if (!merged) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't DM_S_MergeBaseVolumeMAPWithIncrementalBitMap \n");
    return 0;
  }
  EVENT_LOG_TRACE(4, DM, "JOB [volume -> %x] Moving [%d] blocks\n", static_cast<unsigned>(psJob->dwVolumeSignature),
                  static_cast<int>(map->dwNumberOfValidBlocks));
  if (!JOB_S_UpdateConfigurationFile(psJob, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't write to in-progress file \n");
    return 0;
  }
  // The agents' bitmaps are dropped only after the merged map has been written to the job's
  // configuration. The pointer is cleared so that a later clean-up of the job does not delete them
  // a second time.
  if (agents) {
    BITMAP_S_DeleteControlListHolder(agents);
    psJob->sDataMoverA.psChangeBitmapHolder = nullptr;
  }
  map->dwBlockMapJobID = psJob->Id;
  const FS_VOLUME_INFO_def* v = map->psVolumeInfo;
  // With quick COW a bit covers a whole block of 32 sectors; otherwise it covers a cluster, so
  // 8-sector clusters give 4 bits to a block. Without a known cluster size it is one sector a bit.
  const DWORD sectorsPerBit = psJob->sDataMoverB.sCow.flQuickCOWAllowed ? FSI_SECTORS_PER_BLOCK
                              : v && v->bSectorsPerCluster               ? v->bSectorsPerCluster
                                                                         : 1;
  return SendMapAndStartReads(psJob, sectorsPerBit, "DM_S_ReadVolumeMappingReply",
                              "DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK job");
}

}  // namespace

// Chooses the next step by the job's subtype. An incremental finds its changes from a script's
// bitmap or from the agents, a consolidation sizes its map and starts, and any other subtype is
// refused with 0.
int DM_S_SnapshotReadVolumeMappingReply(JOB_RECORD_def* psJob) {
  if (!psJob || psJob->eType != JOB_TYPE_SNAPSHOT || !psJob->psVolumeMap) {
    EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply: Sorry, an unknown type of JOB \n");
    return 0;
  }
  FSI_VOLUME_MAP_def* map = psJob->psVolumeMap;
  if (psJob->eSubType == JOB_SUB_TYPE_INCREMENTAL) {
    // Both ways of finding the changes read the volume's length.
    QWORD sectors = 0;
    FS_VOLUME_INFO_def* v = SnapshotVolume(psJob, &sectors);
    if (!v) {
      EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, the job has no volume info \n");
      return 0;
    }
    map->psVolumeInfo = v;
    map->qwEndSector = sectors;
    // All three conditions must hold for the script's bitmap to be used; otherwise the agents'
    // changes are merged. The script's way only posts a message here, so a return of 1 means the
    // work is queued, not that the map is ready.
    if (psJob->sDataMoverA.flScriptBitmap == 1 && psJob->sMountInfo.flBitmap &&
        psJob->sMountInfo.szBitmapFilePath[0]) {
      if (!DM_S_PostMessage(psJob, DM_EXECUTION_JOB_FILESYSTEM_READ_INCREMENTAL_VOLUME_MAPPING, nullptr, 0)) {
        EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't "
                        "DM_EXECUTION_JOB_FILESYSTEM_READ_INCREMENTAL_VOLUME_MAPPING job \n");
        return 0;
      }
      return 1;
    }
    return MergeAgentsChanges(psJob);
  }
  if (psJob->eSubType == JOB_SUB_TYPE_CONSOLIDATION) {
    if (!FSI_S_SetDestinationVolumeInformation(psJob)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't FSI_S_SetDestinationVolumeInformation (1) \n");
      return 0;
    }
    // A consolidation gives way to an active snapshot or restore by posting a pause to itself. If
    // the message cannot be posted, that is only traced and the consolidation carries on.
    if (JOB_S_GetActiveSnapshotOrRestoreJob(1)) {
      if (DM_S_PostMessage(psJob, DM_EXECUTION_JOB_SNAPSHOT_PAUSE, nullptr, 0))
        EVENT_LOG_TRACE(10, DM, "DM_S_ReadVolumeMappingReply : DM_EXECUTION_JOB_SNAPSHOT_PAUSE sent for [%d]\n",
                        static_cast<int>(psJob->Id));
      else
        EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't DM_EXECUTION_JOB_SNAPSHOT_PAUSE for [%d]\n",
                        static_cast<int>(psJob->Id));
    }
    EVENT_LOG_TRACE(4, DM, "DM_S_ReadVolumeMappingReply : JOB [volume -> %x] Moving [%d] blocks (Consolidating JOB %d) \n",
                    static_cast<unsigned>(psJob->dwVolumeSignature), static_cast<int>(map->dwNumberOfValidBlocks),
                    static_cast<int>(psJob->dwDestinationJobID));
    if (!FSI_S_CalculateFreeSpace(psJob)) {
      EVENT_LOG_TRACE(14, DM, "DM_S_ReadVolumeMappingReply : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_BLOCK job \n");
      return 0;
    }
    return 1;
  }
  EVENT_LOG_TRACE(16, DM, "DM_S_ReadVolumeMappingReply : unsupported eSubType [%d] \n", static_cast<int>(psJob->eSubType));
  return 0;
}

// Merges the changes found by the pre-script into the job's map and starts the reads. The order
// matters: the merged map is written to the configuration and the disk cache cleared before the
// first read is posted. It posts that read itself instead of going through SendMapAndStartReads.
int DM_ReadIncrementalVolumeMappingReply(DM_MESSAGE_def* psMessage) {
  JOB_RECORD_def* j = psMessage ? psMessage->psJob : nullptr;
  if (!j || j->eType != JOB_TYPE_SNAPSHOT || j->eSubType != JOB_SUB_TYPE_INCREMENTAL || !j->psVolumeMap) {
    EVENT_LOG_TRACE(14, DM, "DM_ReadIncrementalVolumeMappingReply : bad job type or sub type \n");
    return 0;
  }
  // A copy of the path, used for the merge, the removal and the trace alike.
  const std::string folder = j->sMountInfo.szBitmapFilePath;
  const int merged = DM_S_MergeIncrementalVolumeMap(j, folder.c_str());
  // The script's folder goes whatever the merge gave.
  std::error_code ec;
  // The error-code form is used so that a folder that cannot be removed does not throw out of the
  // message handler; it is traced and the job goes on. An empty path is skipped.
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
  if (ec)
    EVENT_LOG_TRACE(12, DM, "DM_ReadIncrementalVolumeMappingReply : can't remove the bitmap folder [%s]\n",
                    folder.c_str());
  if (!merged) {
    EVENT_LOG_TRACE(14, DM, "DM_ReadIncrementalVolumeMappingReply : Sorry, can't DM_S_PrepareIncrementalVolumeMap.\n");
    return 0;
  }
  // From here on the job's own block map is the one to read, so the ID must be set before the
  // configuration is written and the reads begin.
  j->psVolumeMap->dwBlockMapJobID = j->Id;
  if (!JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(14, DM, "DM_ReadIncrementalVolumeMappingReply : Sorry, can't write to in-progress file \n");
    return 0;
  }
  if (!DM_S_ClearDiskCache(j)) {
    EVENT_LOG_TRACE(14, DM, "DM_GetVolumeMappingReply : Sorry, can't DM_S_ClearDiskCache \n");
    return 0;
  }
  if (!DM_S_PostMessage(j, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_GetVolumeMappingReply : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK job \n");
    return 0;
  }
  return 1;
}

// Gives the incremental an empty map of its own, held apart from the job's main map, and posts the
// reply message. The merge itself is left to the handler of that reply.
int FSI_S_ReadIncrementalVolumeMapping(JOB_RECORD_def* psJob) {
  if (!psJob || psJob->eType != JOB_TYPE_SNAPSHOT || psJob->eSubType != JOB_SUB_TYPE_INCREMENTAL) {
    EVENT_LOG_TRACE(12, FSI, "FSI_S_ReadIncrementalVolumeMapping: Job type is not incremental.\n");
    return 0;
  }
  FSI_VOLUME_MAP_def* map = FSI_S_AllocateVolumeMapping();
  if (!map) {
    EVENT_LOG_TRACE(16, FSI, "FSI_S_ReadIncrementalVolumeMapping: Could not get chunk for Volume mapping.\n");
    return 0;
  }
  // As in FSI_S_GetVolumeMap, the earlier map is released only after the new one has been
  // allocated.
  FSI_S_FreeVolumeMapping(psJob->sDataMoverB.psIncrementalVolumeMap);
  psJob->sDataMoverB.psIncrementalVolumeMap = map;
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  // Copies the pointer, not the map: the payload carries just the address, while the job goes on
  // owning the map. Replacing the job's map before the message is handled would leave that address
  // stale.
  memcpy(payload, &map, sizeof map);
  if (!DM_S_PostMessage(psJob, FSI_INCREMENTAL_VOLUME_MAPPING_READ_REPLY, payload, 0)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadIncrementalVolumeMapping: Can't post message.\n");
    return 0;
  }
  return 1;
}

// Returns the next run of blocks that belong to the map's job, as a first sector and a length,
// searching from the block that holds qwSector. The end of the map is also a success: it returns 1
// with a first sector of ~0 and a length of 0, so a loop must test the first sector as well as the
// result.
int FSI_S_GetNextLogicalSectorRange(FSI_VOLUME_MAP_def* psVolumeMap, QWORD qwSector, QWORD* pqwFirst,
                                    DWORD* pdwLength) {
  if (!psVolumeMap || !pqwFirst || !pdwLength) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetNextLogicalSectorRange: Sorry, psVolumeMAP is NULL \n");
    return 0;
  }
  const DWORD job = psVolumeMap->dwBlockMapJobID;
  VolumeControlHandle_def h = BlockMap(job);
  // ~0 is handed on unchanged, since dividing it would turn it into an ordinary block number. Any
  // other sector is rounded down to its block: sector 70 starts at block 2.
  const QWORD start = qwSector == ~0ULL ? ~0ULL : qwSector / FSI_SECTORS_PER_BLOCK;
  QWORD first = 0;
  // A result of 0 has two meanings, told apart by first: ~0 is an error, anything else means that
  // the job has no further block.
  if (!VCMLIB_S_GetNextValidBlockForJob(&h, job, start, &first, nullptr, 0)) {
    if (first == ~0ULL) {
      EVENT_LOG_TRACE(14, FSI, "FSI_S_GetNextLogicalSectorRange: VCMLIB_S_GetNextValidBlockForJob failed on job "
                      "[%d], start block: [%lld]\n", static_cast<int>(job), static_cast<long long>(start));
      return 0;
    }
    *pqwFirst = ~0ULL;
    *pdwLength = 0;
    return 1;
  }
  QWORD other = 0;
  // The second search, with the last argument 1, looks for where the run stops. With first = 10
  // and other = 14 the run is 4 blocks, that is sector 320 and length 128. If other does not lie
  // past first, the run is taken as a single block.
  if (!VCMLIB_S_GetNextValidBlockForJob(&h, job, first, &other, nullptr, 1) && other == ~0ULL) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_GetNextLogicalSectorRange: VCMLIB_S_GetNextValidBlockForJob (2) failed on job "
                    "[%d], start block: [%lld]\n", static_cast<int>(job), static_cast<long long>(first));
    return 0;
  }
  // The run ends before the other job's block, or at the last block examined.
  QWORD blocks = other > first ? other - first : 1;
  // A run's length is 32 bits of sectors: a longer run goes on in the next call.
  const QWORD most = 0xFFFFFFFFULL / FSI_SECTORS_PER_BLOCK;
  // The limit is 134217727 blocks, or 4294967264 sectors, the largest whole number of blocks whose
  // sectors fit in 32 bits. Without it the cast below would cut off the high bits and report a
  // much shorter run.
  if (blocks > most) blocks = most;
  *pqwFirst = first * FSI_SECTORS_PER_BLOCK;
  *pdwLength = static_cast<DWORD>(blocks * FSI_SECTORS_PER_BLOCK);
  return 1;
}

// Fills in the map's volume, block count and end sector for a restore, a consolidation or an
// incremental; other jobs get 0. It walks the valid megablocks of the block map, counting entries
// and remembering the last valid block, and then sets the end by a rule for each kind of job.
int FSI_S_SetDestinationVolumeInformation(JOB_RECORD_def* psJob) {
  FSI_VOLUME_MAP_def* map = psJob ? psJob->psVolumeMap : nullptr;
  if (!map) {
    EVENT_LOG_TRACE(16, FSI, "FSI_S_SetDestinationVolumeInformation: NULL psVolumeMAP \n");
    return 0;
  }
  const bool restore = psJob->eType == JOB_TYPE_RESTORE;
  const bool consolidation = psJob->eType == JOB_TYPE_SNAPSHOT && psJob->eSubType == JOB_SUB_TYPE_CONSOLIDATION;
  const bool incremental = psJob->eType == JOB_TYPE_SNAPSHOT && psJob->eSubType == JOB_SUB_TYPE_INCREMENTAL;
  DWORD blockMapJob = psJob->Id;
  if (restore) {
    map->psVolumeInfo = psJob->psTargetVolumeInfo;
    // A restore reads another job's blocks: those of the job already named in the map or, if none
    // is set, of its source job. The other kinds read their own block map.
    blockMapJob = map->dwBlockMapJobID ? map->dwBlockMapJobID : psJob->dwSourceJobID;
  } else if (consolidation || incremental) {
    map->psVolumeInfo = psJob->psSourceVolumeInfo;
  } else {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_SetDestinationVolumeInformation: Un-supported job type [%d]\n",
                    static_cast<int>(psJob->eType));
    return 0;
  }
  VolumeControlHandle_def h = BlockMap(blockMapJob);
  DWORD total = 0, megablock = 0;
  QWORD lastValid = 0;
  // One megablock's entries are held on the heap and reused for each megablock, which keeps a
  // large table off the thread's stack.
  std::vector<FSI_MEGABLOCK_LUT_ENTRY_def> table(FSI_BLOCKS_IN_MEGABLOCK);
  FSI_MEGABLOCK_LUT_ENTRY_def* entries = table.data();
  if (VCMLIB_S_GetFirstValidMegablockInVolume(&h, &megablock)) {
    // The walk ends at the marker 0xFFFFFFFF or when the search for the next megablock returns 0.
    // Without any valid megablock it is skipped and the total stays 0.
    while (megablock != 0xFFFFFFFFu) {
      if (!VCMLIB_S_GetBlocksControlData(&h, QWORD{megablock} * FSI_BLOCKS_IN_MEGABLOCK, FSI_BLOCKS_IN_MEGABLOCK,
                                         entries))
        return 0;
      DWORD count = 0;
      for (DWORD i = 0; i < FSI_BLOCKS_IN_MEGABLOCK; ++i) {
        const FSI_MEGABLOCK_LUT_ENTRY_def& e = entries[i];
        if (e.dwOffset == FSI_LUT_INVALID) continue;
        // Recorded before the consolidation's state test, so the last valid block can be one that
        // a consolidation does not count. The map's end then still covers it.
        lastValid = QWORD{megablock} * FSI_BLOCKS_IN_MEGABLOCK + i;
        if (consolidation)
          count += e.bState == 0xFF || e.bState == 0xA1;
        else
          ++count;
      }
      EVENT_LOG_TRACE(4, FSI, "MegaBlock [%d] has [%d] valid blocks JOBs [%d] \n", static_cast<int>(megablock),
                      static_cast<int>(count), static_cast<int>(psJob->Id));
      total += count;
      if (!VCMLIB_S_GetNextValidMegablockInVolume(&h, megablock, &megablock)) break;
    }
  }
  map->dwNumberOfValidBlocks = total;
  const FS_VOLUME_INFO_def* v = map->psVolumeInfo;
  // A consolidation moves blocks between repository files only: the end of
  // its map is its last block, and the volume need not be known (its agent
  // may be away).
  QWORD volumeSectors = 0;
  // Restores and incrementals take their end from the volume's length and so cannot go on without
  // it. For a consolidation a failure is accepted and the length is not used.
  if (!FS_BoundSectors(v, &volumeSectors) && !consolidation) {
    EVENT_LOG_TRACE(14, FSI, "Invalid volume info on job [%d] \n", static_cast<int>(psJob->Id));
    return 0;
  }
  if (restore) {
    // 32 x (L - 1): the end the restore has always been given.
    const QWORD end = lastValid ? FSI_SECTORS_PER_BLOCK * (lastValid - 1) : 0;
    // The volume's length is the lower bound, so a map whose last valid block lies early does not
    // shorten the restore.
    map->qwEndSector = end > volumeSectors ? end : volumeSectors;
  } else if (consolidation) {
    // The end is the sector just after the last valid block: if that is block 9, which covers
    // sectors 288-319, the end is 320.
    map->qwEndSector = FSI_SECTORS_PER_BLOCK * (lastValid + 1);
  } else {
    map->qwEndSector = volumeSectors;
  }
  return 1;
}
