// The cleanup map: the base job of a chain and its consolidation job, the
// choice of the jobs a cleanup removes, their history marks, and the
// consolidation job's block map of the blocks to copy (or of megablock files
// to rename whole).
#include "datamover/DM.h"
#include "datamover/DmBlockIter.h"
#include "datamover/DmCleanup.h"
#include "datamover/FSI.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobControl.h"
#include "jobs/JobIndex.h"
#include "jobs/JobShowUntil.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "repository/VcmLib.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr DWORD kShownAbove = 100;  // "Show until" values above it are offered for restore
constexpr DWORD kInvalid = 0xFFFFFFFFu;

// The inquiry hash: blocks of the base image per holding job, then the
// decision (-1 removed, -2 retained). Cleanup thread only.
std::unordered_map<DWORD, INT>& Inquiry() {
  // One slot serves both the count and the mark, so a job's count must be read before the job is
  // marked. Marks are negative and cannot be mistaken for a count.
  static std::unordered_map<DWORD, INT>& h = *new std::unordered_map<DWORD, INT>(1000);
  return h;
}

// Valid only for an entry inside a record. The list head is not part of one, so loops must stop
// before passing it here.
JOB_BROWSE_INFO_def* Record(LIST_ENTRY* e) { return CONTAINING_RECORD(e, JOB_BROWSE_INFO_def, sLink); }

DM_CLEANUP_GENERAL_INFO_def& G() { return DM_CLEANUP_GeneralInfo; }

// The fields of the cleanup record the map reads and sets, taken under the
// lock so that the queries on other threads see them whole.
void SetUnderLock(DWORD* pField, DWORD dwValue) {
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  *pField = dwValue;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
}

// The megablock tables of the map, from the look-up-table pool.
struct LutBuffers {
  FSI_MEGABLOCK_LUT_ENTRY_def* from = nullptr;
  FSI_MEGABLOCK_LUT_ENTRY_def* map = nullptr;
  // Gives back whichever chunks were obtained on every return after the declaration, including the
  // one where only the first request succeeded.
  ~LutBuffers() {
    if (from) MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, from);
    if (map) MEM_S_FreeChunk(&FSI_sMegaBlocksLUTMemoryPool, map);
  }
};

bool IsFull(const JOB_BROWSE_INFO_def* r) { return r->dwSubType == static_cast<DWORD>(JOB_SUB_TYPE_FULL); }

}  // namespace

// ---- the inquiry hash

int DM_CLEANUP_IncrementBitmapInquiryBlockCountForJob(DWORD dwJobID) {
  ++Inquiry()[dwJobID];
  return 1;
}

int DM_CLEANUP_GetBitmapInquiryBlockCountForJob(DWORD dwJobID, INT* piCount) {
  if (!piCount) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_GetBitmapInquiryBlockCountForJob: [%d] received NULL pointer\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  // A job without an entry holds no blocks of the base image, so it is reported as 0 with success.
  auto it = Inquiry().find(dwJobID);
  *piCount = it == Inquiry().end() ? 0 : it->second;
  return 1;
}

int DM_CLEANUP_MarkBitmapInquiryJobAsDelete(DWORD dwJobID, int flRemoved) {
  Inquiry()[dwJobID] = flRemoved ? DM_CLEANUP_INQUIRY_REMOVED : DM_CLEANUP_INQUIRY_RETAINED;
  return 1;
}

int DM_CLEANUP_GetBitmapInquiryJobMark(DWORD dwJobID, int* pflRemoved) {
  auto it = Inquiry().find(dwJobID);
  // No entry means that the job was neither counted nor marked. An entry still holding a count
  // means that the decision step passed the job over. Both are failures, because the caller must
  // not guess whether the job's blocks have to be moved.
  if (it == Inquiry().end()) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_GetBitmapInquiryJobMark: [%d] This job doesn't exist in hash\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (it->second != DM_CLEANUP_INQUIRY_REMOVED && it->second != DM_CLEANUP_INQUIRY_RETAINED) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_GetBitmapInquiryJobMark: [%d] This job exists in hash, but hasn't been marked\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (pflRemoved) *pflRemoved = it->second == DM_CLEANUP_INQUIRY_REMOVED;
  return 1;
}

void DM_CLEANUP_ResetBitmapInquiryBlockCountHash(void) { Inquiry().clear(); }

// ---- lists and history

void DM_CLEANUP_FreeJobLists(void) {
  for (LIST_ENTRY* list : {&G().sChainJobsList, &G().sAdditionalJobsList}) {
    // A list head that is still all zero was never set up. It has no entries to free and must not
    // reach the list calls below.
    if (!list->Flink) {
      InitializeHeadList(list);
      continue;
    }
    if (!IsListEmpty(list)) JOB_S_FreeMemoryToBrowsingInfoMemoryPool(nullptr, list, nullptr);
    // The head is made empty again after its entries are freed, so the next call does not free
    // them twice.
    InitializeHeadList(list);
  }
}

// Sets the wanted properties and commits them under the job's lock. The arguments (12, 1, 57) mark
// job 12 as not restorable and to be deleted by job 57; (12, 1, 0) sets only the first mark.
int DM_CLEANUP_WriteCleanUpInfoToHistory(DWORD dwJobID, int flInvalidate, DWORD dwDeletedBy) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) return 0;
  char value[16];
  snprintf(value, sizeof value, "%u", static_cast<unsigned>(dwDeletedBy));
  // The chain stops at the first failure, so the commit is reached only when each wanted property
  // was set.
  const bool ok = (!flInvalidate || QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, "Invalidate Restore", "1")) &&
                  (!dwDeletedBy || QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, "To be deleted by", value)) &&
                  QVDB_ACCESS_S_CommitJob(db, dwJobID);
  // The lock is released before the result is looked at, so that a failure does not leave the job
  // locked.
  QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  if (!ok) return 0;
  // The index is refreshed from the history and so has to wait for the commit. A failure here is
  // traced and does not undo the marks.
  if (!JOB_S_UpdateJobInIndex(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1))
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_WriteCleanUpInfoToHistory: Can't update index\n");
  return 1;
}

int DM_CLEANUP_IsJobMarkedForDeletion(DWORD dwJobID) {
  char value[32] = "";
  DWORD len = sizeof value;
  if (QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, dwJobID, "To be deleted by", value, &len) != 1) return 0;
  // Only a mark naming the current consolidation job counts, so marks left by another cleanup are
  // ignored. The second test keeps an ID of 0 from matching a text that reads as 0.
  return strtoul(value, nullptr, 10) == G().dwConsolidationJobID && G().dwConsolidationJobID ? 1 : 0;
}

// Takes the erase mark off each job that the history does not assign to the current consolidation
// job. dwConsolidationJobID must be set before the call; while it is 0 no job counts as marked and
// every erase mark is dropped.
int DM_CLEANUP_CrossDeadJobListWithHistory(void) {
  LIST_ENTRY* head = &G().sChainJobsList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    JOB_BROWSE_INFO_def* r = Record(e);
    if (r->dwState == JOB_CHAIN_MARK_ERASE && !DM_CLEANUP_IsJobMarkedForDeletion(r->dwJobID))
      r->dwState = JOB_CHAIN_MARK_KEEP;
  }
  return 1;
}

// ---- the base job and the consolidation job

int DM_CLEANUP_StartConsolidationJob(void) {
  // Policy and volume are copied under one hold of the semaphore, so they belong to the same
  // chain.
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  const DWORD policy = G().dwActionItemID, volume = G().dwVolumeSignature;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  // 1.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(static_cast<INT>(policy));
  // The action item is read only while the queues are locked. Afterwards the pointer is merely
  // compared with null.
  const INT keep = p ? p->iErasingTime : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!p) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_StartConsolidationJob: Can't find action item [%d] \n", static_cast<int>(policy));
    // A chain whose policy is gone is taken off the cleanup list, as is a chain without a base job
    // below. The later failures leave the list alone, so the chain remains listed.
    JOB_S_RemoveCleanUpChainInfoNodesFromList(policy, volume);
    return 0;
  }
  // 2.-3. The keep-th newest completed, shown snapshot of the chain.
  std::vector<JOB_INDEX_INFO_def> nodes = JOB_S_IndexNodesByJobID();
  std::sort(nodes.begin(), nodes.end(), [](const JOB_INDEX_INFO_def& a, const JOB_INDEX_INFO_def& b) {
    return JOB_S_IsLaterInChain(a.dwStartTime, a.dwJobID, b.dwStartTime, b.dwJobID);
  });
  // Snapshots are counted from the newest. If the matching jobs are 40, 38, 35 and 31 and keep is
  // 3, the base is 35. A keep of 0 or 1 gives 40, and a keep of 5 finds no base.
  const INT wanted = keep > 1 ? keep : 1;
  DWORD base = 0;
  INT counted = 0;
  for (const JOB_INDEX_INFO_def& n : nodes) {
    if (n.dwPolicyID != policy || n.dwVolumeID != volume || n.dwType != JOB_TYPE_SNAPSHOT ||
        n.dwState != JOB_STATE_COMPLETED || n.dwShowUntil <= kShownAbove)
      continue;
    if (++counted == wanted) {
      base = n.dwJobID;
      break;
    }
  }
  if (!base) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_StartConsolidationJob:No job to cleanup from regarding policy [%d] volume [%x] \n",
                    static_cast<int>(policy), static_cast<unsigned>(volume));
    JOB_S_RemoveCleanUpChainInfoNodesFromList(policy, volume);
    return 0;
  }
  // 4.
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_StartConsolidationJob: Start clean up on job [%d]\n", static_cast<int>(base));
  JOB_BROWSE_INFO_def b;
  memset(&b, 0, sizeof b);
  // The fields set to 1 before the call are exactly those that go into the job text below.
  b.dwSoftMirror = b.dwContentAware = 1;
  b.iPolicyID = b.iScheduleID = b.iVolumeGroupID = 1;
  b.szClassUserFriendlyName[0] = b.szJobName[0] = b.szClientName[0] = 1;
  if (JOB_S_GetJOBBrowseInfoFromFileByID(base, JOB_BROWSE_INFO_FROM_HISTORY, &b, 1, 1) != 1) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_StartConsolidationJob: Can't get browsing info [%d] \n", static_cast<int>(base));
    return 0;
  }
  // 5.
  char text[JOB_BROWSE_TEXT_SIZE * 3 + 160];
  // For base job 35 the text begins "CONSOLIDATION JOB35 1 |", followed by nine numbers parted by
  // commas and then three names, each after a bar.
  snprintf(text, sizeof text, "CONSOLIDATION JOB%d %d |%d,%d,%d,%d,%d,%d,%d,%d,%d|%s|%s|%s", static_cast<int>(base), 1,
           static_cast<int>(b.dwSoftMirror), static_cast<int>(b.dwContentAware), 0, 0, 0, 0, b.iPolicyID,
           b.iScheduleID, b.iVolumeGroupID, b.szClassUserFriendlyName, b.szJobName, b.szClientName);
  // 6.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The item is looked up again because the queue lock was released in between. The job is added
  // under the same hold, so the item cannot change between the two calls.
  MGR_ACTION_ITEM_def* owner = MGR_S_GetActionItemByID(b.iPolicyID);
  const int added = owner ? JOB_S_Add(1, text, owner, 1) : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!added) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_StartConsolidationJob: Sorry, can't add a new JOB (3) \n");
    return 0;
  }
  return 1;
}

// ---- the map

int DM_CLEANUP_BuildCleanUpMAP(JOB_RECORD_def* psJob) {
  // 1.
  if (!DM_CLEANUP_S_HasCleanupFinishedInitialization()) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Cleanup module is not done initiating. Can't start  new "
                    "cleanup job\n");
    return 0;
  }
  if (!psJob) return 0;
  // A return of 0 from this method is not always a failure. A full base job sets
  // flDeleteOnlyCleanup, and a cleanup not worth doing sets flNothingToDo; the caller has to look
  // at these to tell them from errors.
  const DWORD consolidation = psJob->Id;
  // The base job travels in the destination field of the consolidation job. The map describes its
  // image.
  const DWORD B = psJob->dwDestinationJobID;
  // 2.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(psJob->iPolicyID);
  // A policy that cannot be found is treated like one without its own percentage, and the general
  // setting applies.
  const INT own = p ? p->iCleanupOptimizationPercentage : -1;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  INT threshold;
  if (own == -1) {
    threshold = GEN_CONF_S_GetDROptimizationPercentage();
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Using default DM_Optimization percentage [%d] \n", threshold);
  } else {
    threshold = own;
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Using DM_Optimization percentage set for this policy [%d] \n",
                    threshold);
  }
  const bool rename = VOK_CONF_sStaticConfiguration.flEnableDATFilesRenameOptimization != 0;
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: DAT files rename optimization is %s\n",
                  rename ? "enabled" : "disabled");
  // 3.
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  // The flag is remembered and cleared for the time the map is built; restoreFromList puts the old
  // value back.
  const DWORD fromList = G().flChainFromCleanupList;
  G().flChainFromCleanupList = 0;
  G().dwBaseJob = B;
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  auto restoreFromList = [fromList] { SetUnderLock(&G().flChainFromCleanupList, fromList); };
  // 4.
  DM_CLEANUP_FreeJobLists();
  const int code = JOB_S_ConsolidateAndEraseByJOB(B, &G().sChainJobsList, nullptr, 1, 0);
  if (code != JOB_ERASE_DONE && code != JOB_ERASE_LAST_CHAIN) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Can't initialize consolidation job: Policy warning [%d]\n", code);
    return 0;
  }
  // 5.
  JOB_BROWSE_INFO_def b;
  memset(&b, 0, sizeof b);
  b.dwSubType = 1;
  if (JOB_S_GetJOBBrowseInfoFromFileByID(B, JOB_BROWSE_INFO_FROM_HISTORY, &b, 1, 1) != 1) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: JOB_S_GetJOBBrowseInfoFromFileByID failed on base job [%d] \n",
                    static_cast<int>(B));
    return 0;
  }
  // A full snapshot depends on no earlier job, so no blocks have to be moved and the older jobs
  // can simply be deleted. Both job IDs are set to 0 because no consolidation job takes part in
  // that.
  if (b.dwType == JOB_TYPE_SNAPSHOT && IsFull(&b)) {
    M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
    G().flDeleteOnlyCleanup = 1;
    G().dwBaseJob = B;
    G().dwNewIDAfterCleanup = 0;
    G().dwConsolidationJobID = 0;
    M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
    DM_CLEANUP_FreeJobLists();
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: base job [%d] is a full, will initiate delete-only cleanup\n",
                    static_cast<int>(B));
    psJob->iAbortReason = 5;
    restoreFromList();
    return 0;
  }
  // 6.
  FSI_VOLUME_MAP_def* vmap = FSI_S_AllocateVolumeMapping();
  if (!vmap) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Sorry, can't get a volume map \n");
    DM_CLEANUP_FreeJobLists();
    return 0;
  }
  memset(vmap, 0, sizeof *vmap);
  // A map left from before is freed first. From here on the job record holds the new map, which is
  // why the error returns below do not free it.
  if (psJob->psVolumeMap) FSI_S_FreeVolumeMapping(psJob->psVolumeMap);
  psJob->psVolumeMap = vmap;
  vmap->psJob = psJob;
  VolumeControlHandle_def from, to;
  // The base job's control data is only read, through from; the new map is written through to,
  // under the consolidation job's ID.
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&from, B);
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&to, consolidation);
  if (!VCMLIB_S_CreateVolumeControlData(&to, 0)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Sorry, can't VCMLIB_S_CreateVolumeControlData for job [%d]\n",
                    static_cast<int>(consolidation));
    DM_CLEANUP_FreeJobLists();
    return 0;
  }
  LutBuffers buf;
  buf.from = static_cast<FSI_MEGABLOCK_LUT_ENTRY_def*>(MEM_S_GetChunk(&FSI_sMegaBlocksLUTMemoryPool));
  buf.map = static_cast<FSI_MEGABLOCK_LUT_ENTRY_def*>(MEM_S_GetChunk(&FSI_sMegaBlocksLUTMemoryPool));
  if (!buf.from || !buf.map) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Sorry, can't get megablock buffers \n");
    DM_CLEANUP_FreeJobLists();
    return 0;
  }
  // The hash outlives a single call, so counts of an earlier run would distort the percentages.
  DM_CLEANUP_ResetBitmapInquiryBlockCountHash();
  auto fail = [] {
    // History marks already written are not taken back. As deletion marks they count only once
    // dwConsolidationJobID names this job, and that is set at the very end.
    DM_CLEANUP_ResetBitmapInquiryBlockCountHash();
    DM_CLEANUP_FreeJobLists();
    return 0;
  };

  DWORD removedCount = 0, newID = 0;
  QWORD removedKB = 0, moved = 0;
  // 7. Two passes over the base image; 8. the decision between them.
  for (int pass = 1; pass <= 2; ++pass) {
    // The first pass has by now counted how many blocks of the base image each other job holds.
    // The decision needs these totals over the whole image, and the second pass needs the decision
    // for each job it meets, so the two passes cannot be merged.
    if (pass == 2) {
      bool fullKept = false;
      // The list is walked from its tail, and the order matters: newID becomes the first removed
      // job met, and a kept full affects only the jobs met after it.
      for (LIST_ENTRY* e = G().sChainJobsList.Blink; e != &G().sChainJobsList; e = e->Blink) {
        JOB_BROWSE_INFO_def* r = Record(e);
        const DWORD id = r->dwJobID;
        if (r->dwState != JOB_CHAIN_MARK_ERASE) {
          EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Skipping job [%d] It is following CleanUp job [%d] \n\n",
                          static_cast<int>(id), static_cast<int>(consolidation));
          continue;
        }
        // In these records dwNotRead is compared with job states, whatever its name says.
        if (r->dwNotRead != JOB_STATE_COMPLETED) {
          EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Skipping job [%d] It is not completed [%d] \n\n",
                          static_cast<int>(id), static_cast<int>(r->dwNotRead));
          continue;
        }
        // Sizes are in KB and a block is 16 KB. A job of 1600 KB has 100 blocks; if the base image
        // needs 30 of them, 70 percent is not needed. With a threshold of 60 the job is removed,
        // with 80 it is kept.
        const QWORD blocks = r->dwSize / 16;
        INT needed = 0;
        DM_CLEANUP_GetBitmapInquiryBlockCountForJob(id, &needed);
        QWORD neededPct = blocks ? static_cast<QWORD>(static_cast<int64_t>(needed) * 100) / blocks : 0;
        // Integer division turns 5 needed blocks of 1000 into 0 percent. Raising that to 1 gives
        // 99 not needed, so a threshold of 100 does not remove a job that is still in use.
        if (blocks && neededPct == 0 && needed != 0) neededPct = 1;
        INT notNeeded = static_cast<INT>(100 - static_cast<int64_t>(neededPct));
        EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: job [%d] blocks [%d] needed [%d] not needed [%d%%]\n",
                        static_cast<int>(id), static_cast<int>(blocks), needed, notNeeded);
        // Once a full is kept, the remaining jobs count as wholly unneeded, whatever their block
        // counts say.
        if (fullKept) {
          notNeeded = 100;
          EVENT_LOG_TRACE(4, DM, "A Full snapshot was kept already for that chain, setting percentage to zero \n");
        }
        // The base job gets no mark. It needs none, because both passes skip the blocks it holds
        // itself.
        if (id == B) {
          EVENT_LOG_TRACE(4, DM, "job [%d] will not be removed from history (And will stay restorable) Volume [%x]\n",
                          static_cast<int>(id), static_cast<unsigned>(r->dwVolumeID));
          if (IsFull(r)) fullKept = true;
          continue;
        }
        if (static_cast<DWORD>(notNeeded) >= static_cast<DWORD>(threshold)) {
          EVENT_LOG_TRACE(4, DM, "job [%d] will be removed from history \n", static_cast<int>(id));
          removedKB += r->dwSize;
          ++removedCount;
          // The decision is stored twice: in the history, where it lasts, and in the hash, where
          // the second pass looks it up for each block.
          if (!DM_CLEANUP_WriteCleanUpInfoToHistory(id, 1, consolidation) || !DM_CLEANUP_MarkBitmapInquiryJobAsDelete(id, 1)) {
            EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Sorry, can't DM_SNAPSHOT_JOB_WriteCleanUpInfoToHistory "
                            "(1) \n");
            return fail();
          }
          if (!newID) {
            newID = id;
            EVENT_LOG_TRACE(4, DM, "Clean up job ID will be [%d] \n", static_cast<int>(id));
          }
        } else {
          EVENT_LOG_TRACE(4, DM, "job [%d] will not be removed from history \n", static_cast<int>(id));
          // A job that is kept is still marked as not restorable. The 0 means that no job is named
          // to delete it.
          if (!DM_CLEANUP_WriteCleanUpInfoToHistory(id, 1, 0) || !DM_CLEANUP_MarkBitmapInquiryJobAsDelete(id, 0)) {
            EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Sorry, can't DM_SNAPSHOT_JOB_WriteCleanUpInfoToHistory "
                            "(2) \n");
            return fail();
          }
          if (IsFull(r)) fullKept = true;
        }
      }
    }
    DWORD mb = kInvalid;
    if (!VCMLIB_S_GetFirstValidMegablockInVolume(&from, &mb)) {
      EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: VCMLIB_S_GetFirstValidMegablockInVolume failed for job [%d] - "
                      "declaring a repair job\n", static_cast<int>(B));
      DM_CLEANUP_S_ScheduleRepairJob();
      return fail();
    }
    while (mb != kInvalid) {
      // The megablock number is widened before the multiplication, so that a large volume does not
      // overflow 32 bits.
      const QWORD first = QWORD{mb} * FSI_BLOCKS_IN_MEGABLOCK;
      if (!VCMLIB_S_GetBlocksControlData(&from, first, FSI_BLOCKS_IN_MEGABLOCK, buf.from)) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: VCMLIB_S_GetBlocksControlData failed for job [%d]\n",
                        static_cast<int>(B));
        return fail();
      }
      // Entries not filled in below stay all ones, which marks them as invalid. These are the
      // unused blocks and those that the base job holds itself.
      if (pass == 2) memset(buf.map, 0xFF, sizeof(FSI_MEGABLOCK_LUT_ENTRY_def) * FSI_BLOCKS_IN_MEGABLOCK);
      DWORD valid = 0, movedHere = 0, sourceJob = 0, firstIndex = 0;
      bool renamable = true;
      for (DWORD n = 0; n < FSI_BLOCKS_IN_MEGABLOCK; ++n) {
        const FSI_MEGABLOCK_LUT_ENTRY_def& e = buf.from[n];
        // Blocks held by the base job are counted here too, although they are skipped below. One
        // such block makes valid larger than movedHere and so rules out renaming the megablock.
        if (e.dwJobId != kInvalid && e.dwOffset != kInvalid) ++valid;
        const DWORD h = e.dwJobId;
        if (h == kInvalid || h == B) continue;
        if (pass == 1) {
          DM_CLEANUP_IncrementBitmapInquiryBlockCountForJob(h);
          continue;
        }
        int removed = 0;
        // This fails for a holder that the decision loop did not mark, because it is not in the
        // list, is not to be erased or is not completed. Its blocks could be neither moved nor
        // left alone with certainty, so the map is given up.
        if (!DM_CLEANUP_GetBitmapInquiryJobMark(h, &removed)) {
          EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: DM_CLEANUP_GetBitmapInquiryJobMark failed [%d]. Job is not "
                          "in history - declaring a repair job\n", static_cast<int>(h));
          DM_CLEANUP_S_ScheduleRepairJob();
          return fail();
        }
        // The entry keeps the place where the block lies now. State 0xFF is set for a block of a
        // removed job, which has to be moved; state 0 leaves the block with its retained job.
        buf.map[n].dwOffset = e.dwOffset;
        buf.map[n].dwJobId = h;
        if (removed) {
          buf.map[n].bState = 0xFF;
          ++movedHere;
          if (movedHere == 1) {
            sourceJob = h;
            firstIndex = n;
          } else if (h != sourceJob) {
            renamable = false;
          }
        } else {
          buf.map[n].bState = 0;
          renamable = false;
        }
      }
      if (pass == 2) {
        if (!rename) renamable = false;
        // With 10 valid blocks all held by removed job 12, the file is renamed. If the base job
        // holds one of them, movedHere is 9 and the blocks are copied. A block of a retained job
        // has already cleared renamable.
        if (renamable && movedHere && movedHere == valid) {
          EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Megablock number %d, will be renamed from Job [%d], valid "
                          "blocks = %d\n", static_cast<int>(mb), static_cast<int>(sourceJob), static_cast<int>(valid));
          // Only the entry of the first block carries the rename state; the others keep 0xFF.
          buf.map[firstIndex].bState = DM_BLOCK_STATE_CLEANUP_RENAME;
        }
        if (!VCMLIB_S_SetBlocksControlData(&to, first, FSI_BLOCKS_IN_MEGABLOCK, buf.map) ||
            (movedHere && !VCMLIB_S_IncrementMegablockNumberOfValidBlocks(&to, mb, static_cast<int>(movedHere)))) {
          EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: can't write the map of megablock [%d] of job [%d]\n",
                          static_cast<int>(mb), static_cast<int>(consolidation));
          return fail();
        }
        moved += movedHere;
        vmap->dwNumberOfValidBlocks += movedHere;
      }
      if (!VCMLIB_S_GetNextValidMegablockInVolume(&from, mb, &mb)) {
        EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: VCMLIB_S_GetNextValidMegablockInVolume failed for job [%d]\n",
                        static_cast<int>(B));
        return fail();
      }
    }
  }
  if (!VCMLIB_S_FlushVolumeControlData(&to, 0))
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: can't flush the map of job [%d]\n", static_cast<int>(consolidation));
  // 9.
  DM_CLEANUP_ResetBitmapInquiryBlockCountHash();
  DM_CLEANUP_FreeJobLists();
  restoreFromList();
  // 10.
  const char* nothing = nullptr;
  // A cleanup is dropped in three cases: no job can be removed, one job can be removed but no data
  // moves, or the data to move is as large as the single removed job. In the last case 1600 KB
  // removed against 100 blocks of 16 KB moved would free nothing. Two removed jobs with nothing to
  // move do go ahead.
  if (removedCount == 0) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Nothing to do, there is no job we can delete, clean up is "
                    "impossible [%d]\n", static_cast<int>(consolidation));
    nothing = "none";
  } else if (removedCount <= 1 && moved == 0) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Nothing to do, The amount of data to move is [%d] and only [%d] "
                    "jobs will be removed\n", static_cast<int>(moved), static_cast<int>(removedCount));
    nothing = "little";
  } else if (removedCount == 1 && removedKB == moved * 16) {
    EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Nothing to do, No change since last cleanup\n");
    nothing = "same";
  }
  // The strings are used only as a flag here; their text is not read.
  if (nothing) {
    SetUnderLock(&G().flNothingToDo, 1);
    return 0;
  }
  // 11.
  const QWORD movedKB = moved * 16;
  EVENT_LOG_TRACE(4, DM, "DM_CLEANUP_BuildCleanUpMAP: Number of KBytes that will be removed during cleanup process is "
                  "[%d] - [%d]\n", static_cast<int>(removedKB), static_cast<int>(movedKB));
  // Removing jobs of 1600 and 800 KB while moving 50 blocks, which is 800 KB, frees 1600 KB.
  SetUnderLock(&G().dwKBFreedOnChain, static_cast<DWORD>(removedKB - movedKB));
  // This must succeed before the record names the new job, so a failure leaves the cleanup's state
  // and IDs unchanged.
  if (!DM_S_ReadVolumeMappingReply(psJob)) {
    EVENT_LOG_TRACE(14, DM, "DM_CLEANUP_BuildCleanUpMAP: Could not DM_S_ReadVolumeMappingReply  on job [%d] \n",
                    static_cast<int>(consolidation));
    return 0;
  }
  M_SemaphoreTake(DM_CLEANUP_ProtectionSemaphore());
  // Both IDs are set before the state changes and under the same hold, so a thread that takes the
  // semaphore never sees the new state with old IDs.
  G().dwNewIDAfterCleanup = newID;
  G().dwConsolidationJobID = consolidation;
  const int r = DM_CLEANUP_ChangeState(DM_CLEANUP_STATE_CONSOLIDATION_IN_PROGRESS);
  M_SemaphoreGive(DM_CLEANUP_ProtectionSemaphore());
  return r;
}
