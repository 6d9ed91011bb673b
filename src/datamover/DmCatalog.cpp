// The catalog job (see DmCatalog.h).
#include "datamover/DmCatalog.h"

#include "admin/KzCli.h"
#include "catalog/CatCache.h"
#include "catalog/CatalogIncrement.h"
#include "catalog/CatalogInfo.h"
#include "datamover/DM.h"
#include "datamover/DmUtil.h"
#include "datamover/ScanThread.h"
#include "filesystems/NtfsScan.h"
#include "foundation/EventLog.h"
#include "foundation/MemPool.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/QvdbAccess.h"
#include "manager/MGR.h"
#include "service/Conf.h"
#include "service/GeneralConf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Event passes the job's ID as the one argument of an event, so each text here takes a single %d.
// DM_CATALOG_S_RegisterHandlers registers an entry only when its number is still unknown to the
// message catalog; a text registered earlier under the same number stays in force.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DM_CATALOG_EVENT_FULL_STARTED, "QVS1046I Job %d builds a full catalog."},
    {DM_CATALOG_EVENT_FULL_DONE, "QVS1047I Job %d built a full catalog."},
    {DM_CATALOG_EVENT_INCREMENTAL_STARTED, "QVS1048I Job %d builds an incremental catalog."},
    {DM_CATALOG_EVENT_INCREMENTAL_DONE, "QVS1049I Job %d built an incremental catalog."},
    {DM_CATALOG_EVENT_NO_SPACE, "QVS7039W Job %d: no repository location has room for the catalog; it will be tried later."},
    {DM_CATALOG_EVENT_VOLUME_TYPE, "QVS7040E Job %d: catalogs are made of NTFS volumes only."},
    {DM_CATALOG_EVENT_TURNED_FULL, "QVS7041W Job %d: the earlier catalog can't be used; a full catalog is built instead."},
    {DM_CATALOG_EVENT_BUSY, "QVS7042W Job %d: a catalog it needs is busy; the catalog will be tried later."},
    {DM_CATALOG_EVENT_NO_COMPARE,
     "QVS7043W Job %d: the chain's earlier full catalog can't be opened; the catalog is built without a comparison."},
    {DM_CATALOG_EVENT_NOT_CREATED, "QVS7044E Job %d: the catalog or its change list can't be created."},
    {DM_CATALOG_EVENT_STEP_FAILED, "QVS7045E Job %d: a step of the catalog scan failed."},
    {DM_CATALOG_EVENT_STEP_INCONSISTENT, "QVS7046E Job %d: a step of the catalog scan failed on inconsistent records."},
    {DM_CATALOG_EVENT_COMPARE_FAILED, "QVS7047W Job %d: the comparison with the earlier full catalog failed."},
    {DM_CATALOG_EVENT_INCREMENTAL_FAILED, "QVS7048E Job %d: the incremental catalog failed."},
    {DM_CATALOG_EVENT_FULL_FAILED, "QVS7049E Job %d: the full catalog failed."},
};

int Id(const JOB_RECORD_def* j) { return static_cast<int>(j->Id); }

void Event(JOB_RECORD_def* j, INT iEvent) { JOB_S_AddEventEx(j, iEvent, Id(j)); }

// Whether the job is in the active list with no abort asked or made. The
// caller holds the job-queues lock.
bool ActiveLocked(const JOB_RECORD_def* j, DWORD dwJobID) {
  // A null j asks only whether the ID is active. With a record given, the pointers must match too,
  // so a record that is no longer the listed one for that ID counts as inactive.
  const JOB_RECORD_def* found = JOB_S_GetActiveJobByID(dwJobID);
  if (!found || (j && found != j)) return false;
  const DWORD state = Ld(found->eState);
  return state != JOB_STATE_ABORTING && state != JOB_STATE_FAILED && found->iAbortReason == JOB_ABORT_REASON_NONE;
}

// The answer holds only for the moment of the call, because the lock is given back before
// returning. A job can be aborted right afterwards; what keeps its record usable during the scan
// is the pending operation set in DM_CATALOG_JOB_StartCreation, not this check.
bool Active(const JOB_RECORD_def* j, DWORD dwJobID) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const bool active = ActiveLocked(j, dwJobID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return active;
}

// A history property of a job as a decimal number (0 when missing, empty or
// not a number); the record is locked and unlocked here. False when the
// record could not be locked.
bool ReadRetryCount(DWORD dwJobID, DWORD* pdwCount, bool flKeepLocked) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  *pdwCount = 0;
  // From here on the record is locked. With flKeepLocked the caller must unlock it after a true
  // result; after false there is nothing to unlock.
  if (!db || !QVDB_ACCESS_S_LockJob(db, dwJobID)) return false;
  char text[DM_CATALOG_RETRY_COUNT_SIZE + 1] = "";
  DWORD length = DM_CATALOG_RETRY_COUNT_SIZE;
  if (QVDB_ACCESS_S_GetRecordProperty(db, dwJobID, DM_CATALOG_RETRY_COUNT_KEY, text, &length) == 1) {
    // The length handed in leaves out the last byte of the buffer, which is set to 0 here so that
    // strtoul stops inside it whatever was read. "12" gives 12, an empty text gives 0 because end
    // stays at the start, and "1000000" gives 0 because it reaches the limit below.
    text[DM_CATALOG_RETRY_COUNT_SIZE] = 0;
    char* end = nullptr;
    const unsigned long v = strtoul(text, &end, 10);
    // A damaged count (huge or not a number) counts as no failure before.
    if (end != text && v < 1000000) *pdwCount = static_cast<DWORD>(v);
  }
  if (!flKeepLocked) QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  return true;
}

// The operations of the volume type's reader.
bool BindReader(CatalogInfo* c, DWORD dwVolumeType) {
  if (dwVolumeType != DM_CATALOG_VOLUME_NTFS) return false;
  c->pfnFullScan = NTFSScanPath;
  c->pfnChangesForest = NTFSCreateChangesForest;
  c->pfnReadMFTRecord = ReadParseMFT;
  return true;
}

// A catalog the scan holds: a private record and, for an existing catalog,
// the lock of its cache entry.
struct Held {
  CatalogInfo* psCatalog = nullptr;
  CAT_CACHE_ENTRY_def* psEntry = nullptr;
};

// Works on an empty or half-filled Held, and empties it at the end so that a second call does
// nothing. The record is closed before the cache entry is unlocked, so the entry's lock covers the
// whole close. A failed close is only traced; the chunk still goes back to its pool.
void Close(Held* h) {
  if (h->psCatalog) {
    h->psCatalog->psJob = nullptr;
    if (!CATALOG_S_Close(h->psCatalog, 1, 1, 1))
      EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, failed to close catalog [%d]\n",
                      static_cast<int>(h->psCatalog->dwJobID));
    MEM_S_FreeChunk(&CATALOG_sInfoPool, h->psCatalog);
  }
  if (h->psEntry) CAT_CACHE_S_UnlockEntry(h->psEntry);
  *h = Held{};
}

// Locks a catalog in the cache and opens a private record of it; on failure
// *piError holds the open's failure kind (0 when the lock failed) and
// nothing stays held.
bool LockAndOpen(DWORD dwCatalogJobID, JOB_RECORD_def* j, Held* h, int* piError) {
  *piError = 0;
  // The lock comes first, so the catalog is opened only while its cache entry is held. The two
  // failures differ for the callers: no lock leaves *piError at 0, which leads to a later try
  // unless this is the last attempt, while an open that reports CATALOG_FAILURE_UNUSABLE makes
  // them go on at once.
  h->psEntry = CAT_CACHE_S_GetFromCacheAndLock(dwCatalogJobID);
  if (!h->psEntry) return false;
  h->psCatalog = DM_CATALOG_OpenCatalog(dwCatalogJobID, piError);
  if (!h->psCatalog) {
    CAT_CACHE_S_UnlockEntry(h->psEntry);
    h->psEntry = nullptr;
    return false;
  }
  h->psCatalog->psJob = j;
  return true;
}

// What one run of the scan works with.
struct Run {
  DM_CATALOG_SCAN_ACTION_def* psAction;
  JOB_RECORD_def* psJob;
  DWORD dwJobID;
  // Set on the last permitted attempt. FindPrevious and FindBase then no longer ask for a later
  // try when a catalog can't be had, but go on with a full catalog or without a comparison.
  bool flLast;
  DWORD dwKind;
  Held sPrevious;  // the catalog to increment, as the job named it
  Held sBase;      // the settled base (it may be the previous one)
  // When set, sBase is a plain copy of sPrevious with the same record and the same lock. End must
  // empty one of the two before closing, or both would be released twice.
  bool flBaseIsPrevious = false;
  // Means that the search for a base is over, not that one was found: sBase may still be empty,
  // and Full then skips the comparison.
  bool flBaseSettled = false;
  Held sNew;
  ISORG_FOREST_def* psForest = nullptr;
};

// Changes the kind in three places that have to agree: the run's own copy, which steers
// DM_CATALOG_Scan and End, and the job's catalog kind and sub-type. The caller must not hold the
// job-queues lock, since it is taken here.
void TurnFull(Run* r, bool flWithEvent) {
  if (flWithEvent) Event(r->psJob, DM_CATALOG_EVENT_TURNED_FULL);
  r->dwKind = DM_CATALOG_KIND_FULL;
  // The sub-type is read by the job manager's threads under the job-queues lock.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  St(r->psJob->sDataMoverA.dwCatalogKind, static_cast<DWORD>(DM_CATALOG_KIND_FULL));
  St(r->psJob->eSubType, static_cast<INT>(JOB_SUB_TYPE_FULL));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

// Try later: event 7042, result 1.
bool Later(Run* r) {
  // The return value is false so that a finder can hand it straight on as its own "stop".
  // DM_CATALOG_Scan then ends the run as failed, and the result set here makes
  // DM_CATALOG_JOB_Finilize count the attempt.
  Event(r->psJob, DM_CATALOG_EVENT_BUSY);
  r->psAction->dwResult = DM_CATALOG_RESULT_RETRY;
  return false;
}

// Step 4: the catalog the job was asked to increment. False: stop (try later).
bool FindPrevious(Run* r) {
  JOB_RECORD_def* j = r->psJob;
  const DWORD previous = j->dwDestinationJobID;
  // Each way of turning full in this method returns true with the base unsettled, so FindBase
  // still runs and looks for an earlier full catalog to compare the new one with.
  if (previous == 0 || previous == CATALOG_NONE) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, original catalog is not valid creating full (1)- [%d]\n", Id(j));
    TurnFull(r, true);
    return true;
  }
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.dwState = 1;
  if (JOB_S_GetJOBBrowseInfoFromFileByID(previous, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0) != 1 ||
      info.dwState != JOB_STATE_COMPLETED) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, original catalog not valid creating full (2)- [%d]\n", Id(j));
    TurnFull(r, false);
    return true;
  }
  int error = 0;
  if (!LockAndOpen(previous, j, &r->sPrevious, &error)) {
    // Another attempt may find the catalog free, so a failed lock or open normally ends in Later.
    // Waiting is pointless when the catalog is unusable or no attempt is left, and the job then
    // goes on as a full one.
    if (r->flLast || error == CATALOG_FAILURE_UNUSABLE) {
      TurnFull(r, true);
      return true;
    }
    return Later(r);
  }
  // Full writes a catalog's own ID here when its scan succeeds, and the newer job's ID when a
  // later full catalog replaces it. If job 120 is named and holds 120, it is itself the base. If
  // it holds 135, the base stays unsettled and FindBase asks the history. A 0 marks a catalog
  // whose full scan failed.
  const DWORD reference = r->sPrevious.psCatalog->dwIncrementCatalog;
  if (reference == previous) {
    r->sBase = r->sPrevious;
    r->flBaseIsPrevious = true;
    r->flBaseSettled = true;
  } else if (reference == 0) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, last full catalog failed creating full catalog - [%d]\n", Id(j));
    TurnFull(r, true);
  }
  return true;
}

// Step 5: the chain's last valid full catalog as the base. False: stop.
bool FindBase(Run* r) {
  JOB_RECORD_def* j = r->psJob;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const DWORD full = JOB_S_GetLastHistoryValidFullCatalog(j->iPolicyID, j->dwVolumeID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Set before any of the outcomes below, since "no base" is a final answer too.
  r->flBaseSettled = true;
  if (full == 0) {
    // An increment needs a base to merge into, so the job turns full. A job that is already full
    // just goes on with sBase empty.
    if (r->dwKind == DM_CATALOG_KIND_INCREMENTAL) {
      EVENT_LOG_TRACE(14, DM,
                      "DM_CATALOG_Scan: failed to get incrementing catalog for incremental catalog converting to full "
                      "- [%d]\n",
                      Id(j));
      TurnFull(r, true);
    }
    return true;
  }
  // The previous catalog is already locked and open in this run. Its Held is shared instead of
  // locking the same cache entry a second time.
  if (r->sPrevious.psCatalog && full == r->sPrevious.psCatalog->dwJobID) {
    r->sBase = r->sPrevious;
    r->flBaseIsPrevious = true;
    return true;
  }
  int error = 0;
  if (LockAndOpen(full, j, &r->sBase, &error)) return true;
  if (r->flLast || error == CATALOG_FAILURE_UNUSABLE) {
    // With no base to be had, an incremental job becomes a full one, while a full job keeps its
    // kind and only loses the comparison. Both leave sBase empty and return true, so the run goes
    // on.
    if (r->dwKind == DM_CATALOG_KIND_INCREMENTAL) {
      TurnFull(r, true);
    } else {
      EVENT_LOG_TRACE(14, DM,
                      error ? "DM_CATALOG_ScanningThread: Sorry, can't open catalog for full compare chain will be cut "
                              "- [%d]\n"
                            : "DM_CATALOG_ScanningThread: Sorry, can't lock catalog for full compare chain will be cut "
                              "- [%d]\n",
                      Id(j));
      Event(j, DM_CATALOG_EVENT_NO_COMPARE);
    }
    return true;
  }
  return Later(r);
}

// A failed scan or merge step: 7045, or 7046 when the catalog's records
// were found inconsistent or a directory held more files than a catalog
// directory may.
void StepFailed(Run* r, const CatalogInfo* c) {
  // Increment and Full clear both marks just before the step they report here, so a mark that is
  // set comes from that step and not from earlier work on the same record.
  Event(r->psJob, c && (c->iErrorMark || c->flLimitReached) ? DM_CATALOG_EVENT_STEP_INCONSISTENT
                                                              : DM_CATALOG_EVENT_STEP_FAILED);
}

// Step 6: merges the snapshot's changes into the base. True when the
// increment was made; false falls back to a full catalog.
bool Increment(Run* r) {
  JOB_RECORD_def* j = r->psJob;
  CatalogInfo* base = r->sBase.psCatalog;
  Event(j, DM_CATALOG_EVENT_INCREMENTAL_STARTED);
  base->psJob = j;
  BindReader(base, j->dwCatalogVolumeType);
  // The base is changed in place: the snapshot supplies the changes, and the running catalog job
  // is recorded as the one working on it. No new catalog is created on this path, so sNew stays
  // empty.
  base->dwCatalogedJobID = j->dwSourceJobID;
  base->dwCurrentJobID = r->dwJobID;
  // The forest belongs to the run from here on. None of the failure returns below frees it;
  // DM_CATALOG_Scan does so before falling back to a full catalog, and End does so after a
  // success.
  r->psForest = ISORG_S_CreateForest();
  if (!r->psForest) {
    Event(j, DM_CATALOG_EVENT_NOT_CREATED);
    return false;
  }
  // The order is fixed: the volume reader fills the forest with the snapshot's changes,
  // ISORG_S_Orgenize works on the filled forest, and only then is it merged into the base.
  if (!base->pfnChangesForest(j->dwSourceJobID, r->psForest, base)) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_ScanningThread: Failed to scan changes - [%d]\n", Id(j));
    Event(j, DM_CATALOG_EVENT_STEP_FAILED);
    Event(j, DM_CATALOG_EVENT_INCREMENTAL_FAILED);
    return false;
  }
  if (!ISORG_S_Orgenize(r->psForest, base)) {
    Event(j, DM_CATALOG_EVENT_STEP_FAILED);
    Event(j, DM_CATALOG_EVENT_INCREMENTAL_FAILED);
    return false;
  }
  base->iErrorMark = 0;
  base->flLimitReached = 0;
  if (!CATALOG_S_IncrementCatalog(base, r->psForest, static_cast<DWORD>(j->iStartTime))) {
    StepFailed(r, base);
    Event(j, DM_CATALOG_EVENT_INCREMENTAL_FAILED);
    return false;
  }
  Event(j, DM_CATALOG_EVENT_INCREMENTAL_DONE);
  r->psAction->dwResult = DM_CATALOG_RESULT_DONE;
  return true;
}

// Copies the base's last-shown version into the new catalog's settings.
void CopyLastShown(CatalogInfo* base, CatalogInfo* made) {
  made->dwLastShownCatalogJobID = base->dwLastShownCatalogJobID;
  char text[16];
  // The ID is written as a signed number, so 0xFFFFFFFF is stored as "-1". The longest text,
  // "-2147483648", needs 12 bytes with its terminator and fits. A failure to open or write the
  // settings is only traced and doesn't fail the catalog.
  snprintf(text, sizeof text, "%d", static_cast<int>(made->dwLastShownCatalogJobID));
  if (!CATALOG_S_OpenConfigFile(made) ||
      CONF_S_WriteString(made->iConfigHandle, CATALOG_CFG_TITLE, "dwLastShownCatalogJobID", text) != 1)
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_ScanningThread: Catalog %d error in write to config file\n",
                    static_cast<int>(made->dwJobID));
}

// Step 7: the full catalog. True when it was made.
bool Full(Run* r) {
  JOB_RECORD_def* j = r->psJob;
  const DWORD snapshotTime = static_cast<DWORD>(j->iStartTime);
  Event(j, DM_CATALOG_EVENT_FULL_STARTED);
  // Also needed when the run is full already: after a failed increment DM_CATALOG_Scan changes
  // only the catalog kind, and the job's sub-type is brought into line here.
  TurnFull(r, false);
  CatalogInfo* made =
      DM_CATALOG_CreateCatalog(r->dwJobID, j->dwCatalogVolumeType, 1, 0, snapshotTime, j->dwSourceJobID);
  if (!made) {
    Event(j, DM_CATALOG_EVENT_NOT_CREATED);
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_ScanningThread: Sorry, can't create catalog retry - [%d]\n", Id(j));
    // Creation failures are taken as passing, so the job asks for another attempt. There is
    // nothing to close yet because sNew is still empty.
    r->psAction->dwResult = DM_CATALOG_RESULT_RETRY;
    return false;
  }
  // Handed to the run at once, so that End closes the record and gives back its chunk on each
  // return below. It has no cache entry, hence only this half of Held is set.
  r->sNew.psCatalog = made;
  BindReader(made, j->dwCatalogVolumeType);
  made->psJob = j;
  made->iErrorMark = 0;
  made->iFailureMark = 0;
  made->flLimitReached = 0;
  if (!made->pfnFullScan(nullptr, j->dwSourceJobID, made)) {
    StepFailed(r, made);
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_ScanningThread: Sorry, can't scan catalog full scan failed - [%d]\n", Id(j));
    // The reader proposes 1 when it lacked memory (may pass); anything else
    // is final.
    r->psAction->dwResult =
        made->iFailureMark == CATALOG_FAILURE_RETRY ? DM_CATALOG_RESULT_RETRY : DM_CATALOG_RESULT_FAILED;
    // A catalog whose scan failed is never taken as complete.
    made->dwIncrementCatalog = 0;
    return false;
  }
  // A catalog that names itself is a valid base for increments, which is what FindPrevious tests.
  // The previous and base catalogs are pointed at the new one: after job 140 succeeds, a job that
  // names catalog 120 reads 140 there and has FindBase look up the current full catalog. If
  // previous and base are the same record, the value is just written twice.
  made->dwIncrementCatalog = r->dwJobID;
  if (r->sPrevious.psCatalog) r->sPrevious.psCatalog->dwIncrementCatalog = r->dwJobID;
  if (CatalogInfo* base = r->sBase.psCatalog) {
    if (!CATALOG_S_Reopen(made))
      EVENT_LOG_TRACE(14, DM, "DM_CATALOG_ScanningThread: Sorry, can't reopen catalog - [%d]\n", Id(j));
    base->dwIncrementCatalog = r->dwJobID;
    // The comparison is an extra on top of a finished catalog. If it fails, an event is added, but
    // the catalog still counts as done.
    if (!CATALOG_S_CompareFullCatalogs(base, made, snapshotTime)) Event(j, DM_CATALOG_EVENT_COMPARE_FAILED);
    made->dwFormerBaseJobID = base->dwJobID;
    CopyLastShown(base, made);
  }
  Event(j, DM_CATALOG_EVENT_FULL_DONE);
  r->psAction->dwResult = DM_CATALOG_RESULT_DONE;
  return true;
}

// Step 8: every catalog closed and unlocked, the job's state and result.
int End(Run* r, bool ok, bool flAddEvent) {
  if (r->psForest) ISORG_S_FreeForest(r->psForest);
  r->psForest = nullptr;
  Close(&r->sNew);
  // Drops the copy without releasing anything; the shared record and lock are then released once,
  // through sPrevious.
  if (r->flBaseIsPrevious) r->sBase = Held{};
  Close(&r->sBase);
  Close(&r->sPrevious);
  JOB_RECORD_def* j = r->psJob;
  // The record stays while the pending operation says the scan holds it;
  // the event goes in outside the job-queues lock.
  if (!ok && flAddEvent)
    Event(j, r->dwKind == DM_CATALOG_KIND_INCREMENTAL ? DM_CATALOG_EVENT_INCREMENTAL_FAILED
                                                      : DM_CATALOG_EVENT_FULL_FAILED);
  // State, result and pending operation change under one lock, and only if this record is still
  // the active one for the ID. An abort or failure state set by others is kept. Clearing the
  // pending operation comes last, because the record may go away once it is cleared and the lock
  // is given back.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_S_GetActiveJobByID(r->dwJobID) == j) {
    const DWORD state = Ld(j->eState);
    if (!ok && state != JOB_STATE_ABORTING && state != JOB_STATE_FAILED) St(j->eState, static_cast<DWORD>(JOB_STATE_ABORTING));
    St(j->sDataMoverA.dwCatalogScanResult, r->psAction->dwResult);
    DM_S_SetPendingOperation(j, DM_PENDING_NONE);
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return ok ? 1 : 0;
}

}  // namespace

int DM_CATALOG_JOB_PingJob(DWORD dwJobID, DWORD dwProgress) {
  EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_PingJob : JOB [%d] , Progress [%d] \n", static_cast<int>(dwJobID),
                  static_cast<int>(dwProgress));
  // A progress that reads as the zombie watch's armed mark would leave the
  // watch armed.
  if ((dwProgress & 0xFFFFu) == DM_ZOMBIE_ARMED) dwProgress ^= 1u;
  // The check and the ping share one hold of the lock, so the job can't leave the active list
  // between them.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  const bool active = ActiveLocked(nullptr, dwJobID);
  if (active) DM_S_PingJob(JOB_S_GetActiveJobByID(dwJobID), dwProgress);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return active ? 1 : 0;
}

// On success the caller owns the record and must close it and return the chunk to
// CATALOG_sInfoPool, as Close does. An empty pool leaves *piError at 0, so the callers treat it
// like a busy catalog and not like an unusable one.
CatalogInfo* DM_CATALOG_OpenCatalog(DWORD dwJobID, int* piError) {
  if (piError) *piError = 0;
  auto* c = static_cast<CatalogInfo*>(MEM_S_GetChunk(&CATALOG_sInfoPool));
  if (!c) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, failed to open catalog [%d]\n", static_cast<int>(dwJobID));
    return nullptr;
  }
  if (CATALOG_S_Open(c, dwJobID, 1)) return c;
  // Has to be read before the chunk is freed, since the failure kind lives in the record itself.
  if (piError) *piError = c->iFailureMark;
  EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, failed to open catalog [%d]\n", static_cast<int>(dwJobID));
  MEM_S_FreeChunk(&CATALOG_sInfoPool, c);
  return nullptr;
}

CatalogInfo* DM_CATALOG_CreateCatalog(DWORD dwJobID, DWORD dwVolumeType, DWORD flIsUnicode, DWORD flIsCaseSensitive,
                                      DWORD dwSnapshotTime, DWORD dwSnapshotJobID) {
  auto* c = static_cast<CatalogInfo*>(MEM_S_GetChunk(&CATALOG_sInfoPool));
  if (c && CATALOG_S_Create(c, dwJobID, dwVolumeType, flIsUnicode, flIsCaseSensitive, dwSnapshotTime,
                            dwSnapshotJobID))
    return c;
  EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, failed to create catalog [%d]\n", static_cast<int>(dwJobID));
  // Reached both when the pool was empty and when the creation failed; only in the second case is
  // there a chunk to give back.
  if (c) MEM_S_FreeChunk(&CATALOG_sInfoPool, c);
  return nullptr;
}

int DM_CATALOG_JOB_Initialize(DM_MESSAGE_def* m) {
  JOB_RECORD_def* j = m->psJob;
  // Any sub-type other than incremental is handled as full.
  St(j->sDataMoverA.dwCatalogKind,
     static_cast<DWORD>(j->eSubType == JOB_SUB_TYPE_INCREMENTAL ? DM_CATALOG_KIND_INCREMENTAL : DM_CATALOG_KIND_FULL));
  // Preset so that a job which fails before its scan ends is not taken for one that asked for a
  // retry: DM_CATALOG_JOB_Finilize counts an attempt only when it finds DM_CATALOG_RESULT_RETRY.
  St(j->sDataMoverA.dwCatalogScanResult, static_cast<DWORD>(DM_CATALOG_RESULT_DONE));
  EVENT_LOG_TRACE(4, DM, "DM_CATALOG_JOB_Initialize : JOB [%d] catalog of snapshot [%d] kind [%d]\n", Id(j),
                  static_cast<int>(j->dwSourceJobID), static_cast<int>(j->sDataMoverA.dwCatalogKind));
  if (DM_S_PostMessage(j, DM_EXECUTION_JOB_CATALOG_START_CREATION, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_Initialize : Sorry, can't DM_EXECUTION_JOB_CATALOG_START_CREATION job \n");
  return 0;
}

int DM_CATALOG_JOB_StartCreation(DM_MESSAGE_def* m) {
  JOB_RECORD_def* j = m->psJob;
  const DWORD snapshot = j->dwSourceJobID;
  if (!JOB_S_WriteJobHistoryRecordFile(snapshot))
    EVENT_LOG_TRACE(14, DM,
                    "DM_CATALOG_JOB_StartCreation: JOB_S_WriteJobHistoryRecordFile failed for snapshot job [%d] (catalog "
                    "[%d])\n",
                    static_cast<int>(snapshot), Id(j));
  auto* a = static_cast<DM_CATALOG_SCAN_ACTION_def*>(MEM_S_GetChunk(&SCAN_THREAD_sActionDataMemPool));
  if (!a) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_StartCreation: Sorry, can't get scan action data struct \n");
    return 0;
  }
  static_assert(sizeof(DM_CATALOG_SCAN_ACTION_def) <= SCAN_THREAD_ACTION_DATA_SIZE);
  memset(a, 0, sizeof *a);
  a->psJob = j;
  a->dwJobID = j->Id;
  DWORD count = 0;
  if (!ReadRetryCount(snapshot, &count, false))
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_StartCreation: Sorry, can't lock snapshot job [%d]\n",
                    static_cast<int>(snapshot));
  // The stored count is the number of failed attempts so far, so the first run is attempt 1. If
  // the snapshot's record can't be locked, the count reads as 0 and the job goes on as a first
  // attempt.
  a->dwAttempt = count + 1;
  EVENT_LOG_TRACE(8, DM, "DM_CATALOG_JOB_StartCreation: JOB [%d] attempt [%d]\n", Id(j), static_cast<int>(a->dwAttempt));
  // The job's record must outlive the scan: its abort waits for the scan.
  DM_S_SetPendingOperation(j, DM_PENDING_SCAN_THREAD);
  // The same block serves as input of the scan and as argument of its completion. After a
  // successful dispatch it belongs to DM_CATALOG_ScanEnd, which frees it, and must not be touched
  // here; only a failed dispatch frees it below.
  if (SCAN_THREAD_S_DispatchAction(SCAN_THREAD_ACTION_CATALOG_SCAN, a, DM_CATALOG_ScanEnd, a)) return 1;
  DM_S_SetPendingOperation(j, DM_PENDING_NONE);
  MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, a);
  EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_StartCreation: Sorry, can't assign scan thread \n");
  return 0;
}

int DM_CATALOG_Scan(void* pvAction) {
  auto* a = static_cast<DM_CATALOG_SCAN_ACTION_def*>(pvAction);
  Run r{};
  r.psAction = a;
  r.psJob = a->psJob;
  r.dwJobID = a->dwJobID;
  a->dwResult = DM_CATALOG_RESULT_DONE;
  JOB_RECORD_def* j = r.psJob;
  r.dwKind = Ld(j->sDataMoverA.dwCatalogKind);
  // 1.
  if (!Active(j, r.dwJobID)) {
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, Job allready abborted - [%d]\n", static_cast<int>(r.dwJobID));
    // The result is still DM_CATALOG_RESULT_DONE here, so a job aborted before its scan uses up
    // none of the snapshot's attempts. No failure event is added either.
    return End(&r, false, false);
  }
  const INT limit = GEN_CONF_S_GetAutoReschedulingNumber();
  // With a limit of 3, attempts 1 and 2 may put the work off and attempt 3 is the last. A limit of
  // 0 or 1 makes the first attempt the last one.
  r.flLast = static_cast<INT>(a->dwAttempt) >= limit;
  EVENT_LOG_TRACE(8, DM, "DM_CATALOG_Scan: JOB [%d] snapshot [%d] kind [%d] attempt [%d] of [%d]\n", Id(j),
                  static_cast<int>(j->dwSourceJobID), static_cast<int>(r.dwKind), static_cast<int>(a->dwAttempt),
                  static_cast<int>(limit));
  // 2.
  DWORD location = 0;
  if (!JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation(r.dwJobID, DM_CATALOG_RESERVED_SECTORS, 0, 0, &location, 1) ||
      !location) {
    Event(j, DM_CATALOG_EVENT_NO_SPACE);
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, failed to reserve space - [%d]\n", Id(j));
    a->dwResult = DM_CATALOG_RESULT_RETRY;
    return End(&r, false, true);
  }
  // 3.
  if (j->dwCatalogVolumeType != DM_CATALOG_VOLUME_NTFS) {
    Event(j, DM_CATALOG_EVENT_VOLUME_TYPE);
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_Scan: Sorry, unknown volume type - [%d]\n", Id(j));
    a->dwResult = DM_CATALOG_RESULT_FAILED;
    return End(&r, false, true);
  }
  // 4, 5.
  if (r.dwKind == DM_CATALOG_KIND_INCREMENTAL && !FindPrevious(&r)) return End(&r, false, true);
  if (!r.flBaseSettled && !FindBase(&r)) return End(&r, false, true);
  // 6.
  if (r.dwKind == DM_CATALOG_KIND_INCREMENTAL) {
    // A failed increment doesn't end the run. The base stays open and Full compares the new
    // catalog with it; Full also replaces the result set below on each of its paths.
    if (r.sBase.psCatalog && Increment(&r)) return End(&r, true, false);
    if (r.psForest) ISORG_S_FreeForest(r.psForest);
    r.psForest = nullptr;
    a->dwResult = DM_CATALOG_RESULT_FAILED;
    r.dwKind = DM_CATALOG_KIND_FULL;
    St(j->sDataMoverA.dwCatalogKind, static_cast<DWORD>(DM_CATALOG_KIND_FULL));
  }
  // 7.
  return End(&r, Full(&r), true);
}

void DM_CATALOG_ScanEnd(int, void* pvAction) {
  auto* a = static_cast<DM_CATALOG_SCAN_ACTION_def*>(pvAction);
  bool posted = true;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // End has already cleared the pending operation, so the job may be gone by now. Its pointer is
  // therefore only compared until the active list confirms it, and the lock is held across the
  // post. A job that is gone is no error, which is why posted starts as true.
  if (JOB_S_GetActiveJobByID(a->dwJobID) == a->psJob)
    posted = DM_S_PostMessage(a->psJob, DM_EXECUTION_JOB_CATALOG_FINILIZE, nullptr, 0) != 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!posted)
    EVENT_LOG_TRACE(14, DM, "DM_CATALOG_ScanEnd : Sorry, can't DM_CATALOG_ScanEnd job - [%d]\n",
                    static_cast<int>(a->dwJobID));
  MEM_S_FreeChunk(&SCAN_THREAD_sActionDataMemPool, a);
}

int DM_CATALOG_JOB_Finilize(DM_MESSAGE_def* m) {
  JOB_RECORD_def* j = m->psJob;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // An aborting job ends as failed and any other as completed. This has to be settled before the
  // in-progress file is written below, so that the file shows the final state.
  const bool failed = Ld(j->eState) == JOB_STATE_ABORTING || Ld(j->eState) == JOB_STATE_FAILED;
  St(j->eState, static_cast<DWORD>(failed ? JOB_STATE_FAILED : JOB_STATE_COMPLETED));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS)) {
    EVENT_LOG_TRACE(14, DM, "DM_JOB_Initialize : Sorry, can't write to in-progress file \n");
    return 0;
  }
  const DWORD snapshot = j->dwSourceJobID;
  if (failed && Ld(j->sDataMoverA.dwCatalogScanResult) == DM_CATALOG_RESULT_RETRY) {
    void* db = QVDB_ACCESS_pvHistoryDB;
    DWORD count = 0;
    // The record stays locked from reading the count until the commit below, so no other holder of
    // the lock can change the count in between.
    if (!ReadRetryCount(snapshot, &count, true)) {
      EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_Finilize: Sorry, can't lock snapshot job [%d]\n",
                      static_cast<int>(snapshot));
    } else {
      ++count;
      // Agrees with the last-attempt test in DM_CATALOG_Scan. With a limit of 3, the first failure
      // makes the count 1 and the second makes it 2, and both are stored for another try; the
      // third makes it 3, which is not below the limit, so the properties stay as they are.
      const bool again = static_cast<INT>(count) < GEN_CONF_S_GetAutoReschedulingNumber();
      if (again) {
        char text[16];
        snprintf(text, sizeof text, "%d", static_cast<int>(count));
        if (!QVDB_ACCESS_S_RemoveProperty(db, snapshot, "Catalog JOB") ||
            !QVDB_ACCESS_S_SetRecordProperty(db, snapshot, DM_CATALOG_RETRY_COUNT_KEY, text))
          EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_Finilize: Sorry, can't update snapshot job [%d]\n",
                          static_cast<int>(snapshot));
      }
      if (!QVDB_ACCESS_S_CommitJob(db, snapshot) || !QVDB_ACCESS_S_UnLockJob(db, snapshot))
        EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_Finilize: Sorry, can't commit snapshot job [%d]\n",
                        static_cast<int>(snapshot));
      if (again && !JOB_S_WriteJobHistoryRecordFile(snapshot))
        EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_Finilize: JOB_S_WriteJobHistoryRecordFile failed for snapshot job [%d]\n",
                        static_cast<int>(snapshot));
      EVENT_LOG_TRACE(8, DM, "DM_CATALOG_JOB_Finilize: JOB [%d] failed attempt [%d], %s\n", Id(j),
                      static_cast<int>(count), again ? "tried again later" : "no more attempts");
    }
  }
  SetJobUpdatedBit(snapshot);
  if (DM_S_PostMessage(j, DM_EXECUTION_JOB_JOB_FINILIZE, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, DM, "DM_CATALOG_JOB_Finilize : Sorry, can't DM_EXECUTION_JOB_JOB_FINILIZE job \n");
  return 0;
}

int DM_CATALOG_S_RegisterHandlers(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The texts are registered once per process, even with several callers at a time. The
    // handlers, the scan action and the ping hook below are set again on each call.
    for (const ML_CAT_MESSAGE_def& msg : kMessages)
      if (!ml_catIsMessageKnown(msg.iNumber)) ml_catRegisterMessages(&msg, 1);
  });
  static const DM_HANDLER_ENTRY_def handlers[] = {
      {DM_EXECUTION_JOB_CATALOG_INITIALIZE, DM_CATALOG_JOB_Initialize},
      {DM_EXECUTION_JOB_CATALOG_FINILIZE, DM_CATALOG_JOB_Finilize},
      {DM_EXECUTION_JOB_CATALOG_START_CREATION, DM_CATALOG_JOB_StartCreation},
  };
  DM_S_RegisterHandlers(handlers, sizeof handlers / sizeof handlers[0]);
  SCAN_THREAD_S_RegisterAction(SCAN_THREAD_ACTION_CATALOG_SCAN, DM_CATALOG_Scan);
  CATALOG_pfnPingJob = DM_CATALOG_JOB_PingJob;
  return 1;
}
