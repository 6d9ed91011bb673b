// Job creation: a job text from the scheduler, an administrator, the cleanup
// or the disk restore becomes a running job.
#include "foundation/BoundedText.h"
#include "jobs/JobControl.h"

#include "admin/AdvancedSearch.h"
#include "admin/KzCli.h"
#include "agents/AGI.h"
#include "agents/AgiVolumes.h"
#include "cow/CowStandIns.h"
#include "datamover/DmPost.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobMount.h"
#include "jobs/QvdbAccess.h"
#include "manager/ChainMgr.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrJobs.h"
#include "platform/KernelObjects.h"
#include "security/Security.h"
#include "service/CLog.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Turns a job text into a filled job record, queues it and posts its first data-mover command.
// JOB_S_Add is the entry: it allocates the record, parses the tail of a snapshot text, hands over
// to a parser for the job type, then sets the shared fields, takes an ID and inserts the record in
// the active list. The parsers differ in ownership: the snapshot and catalog ones free the record
// when they refuse, while the restore one leaves it to JOB_S_Add. The walks over the active list
// take no lock here, and a long restore wait gives back MGR_hJobQueuesProtectionSemaphore, so the
// caller has to hold it.
DWORD JOB_dwDiskRestoreWaitMs = 5000;
// Upper limit of the wait in JOB_S_FindRestoreDestination. That loop sleeps 50 ms at a time, so
// 60000 allows 1200 polls before the last search.
DWORD JOB_dwRestoreRebuildWaitMs = 60000;

namespace {

// Adapts the hook's argument order to KZCLI_CheckPermissions and cuts the second argument to 16
// bits. AddRestore goes on only when the result is exactly 1.
int DefaultRightsCheck(DWORD dwSnapshotJob, const char* pszDestination, DWORD dwArgument1, DWORD dwArgument2,
                       INT* piKeepContext) {
  return KZCLI_CheckPermissions(static_cast<int>(dwSnapshotJob), 0, pszDestination, piKeepContext, dwArgument1,
                                static_cast<WORD>(dwArgument2));
}

// The texts are format strings, so their placeholders must match the arguments at the CLOG_Add
// calls: the parallel-fulls message, for instance, takes a number first and then a name.
const ML_CAT_MESSAGE_def kMessages[] = {
    {JOB_EVENT_NJC_DIFFERENTIAL, "JOB_NJC_DIFFERENTIAL A differential snapshot was started by another job of the volume"},
    {JOB_EVENT_NJC_FULL, "JOB_NJC_FULL A full snapshot was started by another job of the volume"},
    {JOB_CLOG_VOLUME_IN_USE, "QVS1061W The volume %s is in use by another job; the snapshot was not started"},
    {JOB_CLOG_PARALLEL_FULLS, "QVS5505W %d full snapshots already run (%s); the snapshot was not started"},
    {JOB_CLOG_VOLUME_NOT_FOUND, "QVS5506E The volume %s was not found; the snapshot was not started"},
    {JOB_CLOG_AGENT_UPDATING, "QVS5507W An agent of the job is still being discovered; the job was not started"},
    {JOB_CLOG_RESTORE_AGENT_UPDATING, "QVS5508W An agent of the restore is still being discovered; the restore was not started"},
    {JOB_EVENT_RESUMED, "JOB_RESUMED The job was resumed"},
    {7013, "JOB_ABORTED_BY_AGENT The agent aborted the job"},
    {7018, "JOB_VOLUME_REMOVED The volume of the job was removed"},
    {JOB_EVENT_UNCERTAIN, "JOB_UNCERTAIN The data of this snapshot may be damaged"},
    {JOB_CLOG_REPAIR_CHAIN_1, "QVS7550E Damaged data was found in the chain %s"},
    {JOB_CLOG_REPAIR_CHAIN_2, "QVS7551W The next snapshot of the chain %s will be a repair snapshot"},
    {JOB_CLOG_REPAIR_CHAIN_3, "QVS7552W A chain needs repair"},
    {JOB_CLOG_REPAIR_MARK_FAILED, "QVS7526E Could not mark the chain %s for repair"},
};


// Local seconds of the server's clock, the one the data mover stamps the
// completion time with.
DWORD LocalNow() {
  return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000) + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec);
}

// What a refusal gives back: the record and the login context.
int Refuse(JOB_RECORD_def* psJob, SECURITY_SID_def* psLogin) {
  // Either pointer may be null, which lets a caller pass null for what it no longer owns. The
  // result is 0 so that a refusal can be returned in one statement.
  if (psJob) JOB_S_FreeJOBMemory(psJob);
  if (psLogin) SECURITY_S_FreeSID(psLogin);
  return 0;
}

// A snapshot refusal that concerns the chain also records a failed snapshot.
int RefuseChain(JOB_RECORD_def* psJob, DWORD dwSignature) {
  // The policy ID is read here, before the record is released. A failed write is traced and the
  // job is refused all the same.
  if (!JOB_WriteLastFailedSnapShot(dwSignature, psJob->iPolicyID))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: JOB_WriteLastFailedSnapShot has failed\n");
  return Refuse(psJob, nullptr);
}

// Differentials count like fulls, while incrementals and consolidations do not. The job being
// created is not in the list yet, so it is not part of the result. The test for a null link covers
// a list head that was never initialized.
int CountParallelFulls() {
  int n = 0;
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink) {
    const JOB_RECORD_def* j = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
    if (j->eType == JOB_TYPE_SNAPSHOT && (j->eSubType == JOB_SUB_TYPE_FULL || j->eSubType == JOB_SUB_TYPE_DIFFERENTIAL))
      ++n;
  }
  return n;
}

// The volume's friendly description for the customer log.
std::string FriendlyOf(const JOB_RECORD_def* psJob) {
  // If no friendly description can be made, the raw class name is logged instead, so the message
  // still names the volume.
  char out[CHAIN_MGR_DESCRIPTION_SIZE] = "";
  if (CHAIN_MGR_S_CreateMLClassFriendlyDescription(psJob->szClassUserFriendlyName, out)) return out;
  return psJob->szClassUserFriendlyName;
}

// The second search runs only if the first found nothing and the rescan reported success. Nothing
// is returned: the caller has to look at psSourceVolumeInfo, which AddSnapshot clears beforehand.
void SearchWithRescan(JOB_RECORD_def* psJob, DWORD dwSignature) {
  JOB_SearchinKnownVolumes(psJob, dwSignature);
  if (!psJob->psSourceVolumeInfo && JOB_PerformRescan(psJob)) JOB_SearchinKnownVolumes(psJob, dwSignature);
}

// The relevant agents of a snapshot; 0 refused (logged with the code given).
int SnapshotAgents(JOB_RECORD_def* psJob, const char* pszCode) {
  // The list call can succeed and still report an agent under discovery through this variable, so
  // both results are tested. The code passed in appears only in the trace.
  DWORD updating = 0;
  if (!JOB_S_GetListOfRelevantAgents(psJob, &updating)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't JOB_S_GetListOfRelevantAgents (%s) \n", pszCode);
    return 0;
  }
  if (updating) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: There is an updating agent, can't start JOB\n");
    CLOG_Add(JOB_CLOG_AGENT_UPDATING);
    return 0;
  }
  return 1;
}

// The source volume (searched, with a rescan) and the relevant agents of a
// snapshot; 0 refused (logged, customer-log 5506 when the volume is missing).
int SourceAndAgents(JOB_RECORD_def* psJob, DWORD dwSignature, bool flMustBeOnline, const char* pszCode) {
  SearchWithRescan(psJob, dwSignature);
  // Incrementals ask for the online test here. A differential has made that test itself before it
  // comes here, and a full goes on with a volume that is merely known.
  if (!psJob->psSourceVolumeInfo || (flMustBeOnline && !AGI_S_VolumeIsOnline(dwSignature))) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't find signature [%x] (12) \n", dwSignature);
    CLOG_Add(JOB_CLOG_VOLUME_NOT_FOUND, FriendlyOf(psJob).c_str());
    return 0;
  }
  return SnapshotAgents(psJob, pszCode);
}

// Returns 1 for a refusal, the reverse of SnapshotAgents and SourceAndAgents. Reaching the limit
// is enough: with a maximum of 4 and 4 running, the fifth is refused.
int ParallelFullsRefused(JOB_RECORD_def* psJob) {
  const int running = CountParallelFulls();
  if (running < GEN_CONF_S_GetMaximumParallelFulls()) return 0;
  EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't add new full snapshot we already have [%d] jobs running \n", running);
  CLOG_Add(JOB_CLOG_PARALLEL_FULLS, running, psJob->szClassUserFriendlyName);
  return 1;
}

// With the test switched off the answer is false whatever runs on the volume. JOB_S_Add switches
// it off for a text with the NJC mark, whose snapshot was started by another job of the same
// volume.
bool VolumeInUse(const JOB_RECORD_def* psJob, bool flTest, DWORD dwSignature) {
  return flTest && JOB_S_IsRestoreOrSnapshotInProgressBySignature(dwSignature, 0);
}

// Reads one property of a history record; 1 when it was there.
int HistoryValue(DWORD dwJobID, const char* pszKey, std::string* psOut) {
  // The length goes in as the buffer's capacity. On failure the caller's string keeps its old
  // content, so the return value has to be checked first.
  char value[JOB_PROPERTY_LINE_SIZE + 1] = "";
  DWORD length = sizeof value;
  if (!QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, dwJobID, pszKey, value, &length)) return 0;
  *psOut = value;
  return 1;
}

// A missing property gives 0 with the flag cleared, but a text that is no number also gives 0 with
// the flag set. Callers that cannot accept 0 must test the value as well.
DWORD HistoryNumber(DWORD dwJobID, const char* pszKey, int* pflOk, int iBase = 10) {
  std::string v;
  *pflOk = HistoryValue(dwJobID, pszKey, &v);
  return *pflOk ? static_cast<DWORD>(strtoul(v.c_str(), nullptr, iBase)) : 0;
}

// Snapshots (type 1); 1 to go on, 0 refused (the record released).
int AddSnapshot(JOB_RECORD_def* psJob, const std::string& sText, bool flInUseTest) {
  const char* text = sText.c_str();
  JOB_MOUNT_PATH_def& mount = psJob->sMountInfo.sPath;
  DWORD signature = 0;
  bool mounted = false;
  // For a mounted volume the signature comes from the mount path and replaces the one in the text.
  // A consolidation skips this, because it takes its volume from the history record.
  if (text[0] != 'C' && mount.flMounted) {
    if (!JOB_MOUNT_S_GetVolumeSignature(&mount, &signature)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, failed to get volume signature\n");
      return Refuse(psJob, nullptr);
    }
    mounted = true;
  } else {
    mount.flMounted = 0;
  }
  psJob->psSourceVolumeInfo = nullptr;

  if (text[0] == 'D') {
    unsigned base = 0;
    JOB_BROWSE_INFO_def info{};
    info.dwSubType = info.dwVolumeID = 1;
    // The base must be in the history and be a snapshot. "DIFFERENTIAL JOB41" looks up job 41,
    // whose record also supplies the volume when the volume is not mounted.
    if (sscanf(text, "DIFFERENTIAL JOB%u", &base) != 1 ||
        !JOB_S_GetJOBBrowseInfoFromFileByID(base, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0) ||
        info.dwType != JOB_TYPE_SNAPSHOT) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't find job [%d] (13) \n", static_cast<int>(base));
      return Refuse(psJob, nullptr);
    }
    if (!mounted) signature = info.dwVolumeID;
    // From here on the volume is known, so a refusal also records a failed snapshot for it. The
    // earlier ones release the record and do no more.
    if (!AGI_S_VolumeIsOnline(signature)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, volume is not On line right now [%x]\n", signature);
      return RefuseChain(psJob, signature);
    }
    psJob->dwBaseDifferentialJob = base;
    psJob->dwVolumeSignature = psJob->dwVolumeID = signature;
    if (psJob->flIsCheckPointJob == 0) {
      EVENT_LOG_TRACE(8, JOB, "JOB_S_Add: using signatures from files on job \n");
      psJob->flUseSignaturesFromFiles = 1;
    }
    if (VolumeInUse(psJob, flInUseTest, signature)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, volume currently in use [%x] (12) \n", signature);
      return RefuseChain(psJob, signature);
    }
    // The limit is firm for a differential. A full over the limit is still created, see below.
    if (ParallelFullsRefused(psJob)) return RefuseChain(psJob, signature);
    psJob->eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
    // A mounted volume skips the volume search and the agent list, so psSourceVolumeInfo stays
    // null and no agents are gathered here.
    if (!mounted) {
      if (!SourceAndAgents(psJob, signature, false, "12")) return RefuseChain(psJob, signature);
    }
  } else if (sText.size() > 9 && text[9] == 'I') {
    unsigned parsed = 0, base = 0;
    if (!mounted) {
      // The scan stops at the first character that is no hex digit, so "1A2B3C4D INCREMENTAL
      // JOB57" gives 0x1A2B3C4D.
      if (sscanf(text, "%x", &parsed) != 1) {
        EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't find signature [%x] (1) \n", 0u);
        return Refuse(psJob, nullptr);
      }
      signature = parsed;
    }
    psJob->dwVolumeSignature = psJob->dwVolumeID = signature;
    if (VolumeInUse(psJob, flInUseTest, signature)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, volume currently in use [%x] (1) \n", signature);
      CLOG_Add(JOB_CLOG_VOLUME_IN_USE, psJob->szClassUserFriendlyName);
      return RefuseChain(psJob, signature);
    }
    // Offset 9 skips the signature and the blank after it. Both base fields then get the same job
    // number.
    sscanf(text + 9, "INCREMENTAL JOB%u", &base);
    psJob->dwBaseJobID = psJob->dwBaseDifferentialJob = base;
    std::string tag;
    // A missing tag is no reason to refuse. A snapshot through agents goes on without it, while a
    // mounted one changes its sub-type below.
    if (HistoryValue(base, "snapshot tag", &tag))
      snprintf(psJob->szPreviousSnapshotTag, sizeof psJob->szPreviousSnapshotTag, "%s", tag.c_str());
    else
      EVENT_LOG_TRACE(12, JOB, "JOB_S_Add: Sorry, can't find last snapshot tag\n");
    psJob->eSubType = JOB_SUB_TYPE_INCREMENTAL;
    // Without a previous tag a mounted volume has nothing to build an increment on, so the job
    // becomes a differential.
    if (mounted && !psJob->szPreviousSnapshotTag[0]) psJob->eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
    if (!mounted) {
      if (!SourceAndAgents(psJob, signature, true, "1")) return RefuseChain(psJob, signature);
      // An empty agent list also turns the job into a differential. The test sits inside this
      // branch because a mounted volume has no list filled here and would be converted by mistake.
      if (IsListEmpty(&psJob->sAgentsList)) psJob->eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
    }
    // This has to come after both conversions above: a plain incremental is not limited, but one
    // that has just become a differential counts against the maximum.
    if (psJob->eSubType == JOB_SUB_TYPE_DIFFERENTIAL && ParallelFullsRefused(psJob))
      return RefuseChain(psJob, signature);
  } else if (text[0] == 'C') {
    EVENT_LOG_TRACE(8, JOB, "JOB_S_Add:CONSOLIDATION JOB %s\n", text);
    unsigned job = 0;
    int second = 0;
    JOB_BROWSE_INFO_def info{};
    info.dwSubType = info.dwVolumeID = 1;
    // Both numbers are required: "CONSOLIDATION JOB812 2" gives job 812 and the second number 2.
    // The history record is needed for the volume ID.
    if (sscanf(text, "CONSOLIDATION JOB%u %d", &job, &second) != 2 ||
        !JOB_S_GetJOBBrowseInfoFromFileByID(job, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't get volume signature to perform locking. \n");
      return Refuse(psJob, nullptr);
    }
    // The base job: the job whose image is consolidated, and the chain the
    // start of the job cleans of older failed snapshots.
    psJob->dwDestinationJobID = psJob->dwBaseJobID = job;
    // The second number of the text is kept in this field, which a catalog job uses for the volume
    // type of its snapshot.
    psJob->dwCatalogVolumeType = static_cast<DWORD>(second);
    psJob->dwVolumeSignature = psJob->dwVolumeID = info.dwVolumeID;
    // The volume the chain protects, when it is known: the consolidation's
    // map covers it.
    psJob->psSourceVolumeInfo = FindVolumeInfoBySignature(info.dwVolumeID);
    psJob->eSubType = JOB_SUB_TYPE_CONSOLIDATION;
    // Leaves before the common end of the function, so a consolidation gets no database names and
    // no client system text.
    return 1;
  } else {
    unsigned parsed = 0;
    if (!mounted) {
      if (sscanf(text, "%x", &parsed) != 1) {
        EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't find signature [%x] (2) \n", 0u);
        return Refuse(psJob, nullptr);
      }
      signature = parsed;
    }
    psJob->dwVolumeSignature = psJob->dwVolumeID = signature;
    const int running = CountParallelFulls();
    if (running >= GEN_CONF_S_GetMaximumParallelFulls()) {
      // Over the limit a full is still made; from a schedule that is not a
      // full schedule it is discarded at its first read.
      MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(psJob->iPolicyID);
      MGR_JOB* schedule = policy ? MGR_S_GetMgrJobByID(policy->iCurrentJobID, 0) : nullptr;
      // With no policy or no schedule found, the full runs in spite of the limit, and so does one
      // from a full schedule. Only a schedule of another type sets the discard flag.
      if (schedule && schedule->dwType != MGR_JOB_TYPE_FULL) {
        EVENT_LOG_TRACE(4, JOB, "JOB_S_Add: Sorry, can't add new full snapshot we already have [%d] jobs running \n",
                        running);
        CLOG_Add(JOB_CLOG_PARALLEL_FULLS, running, psJob->szClassUserFriendlyName);
        psJob->flDiscard = 1;
      }
    }
    // Comes after the limit test, so a full already marked for discard can still be refused here.
    if (VolumeInUse(psJob, flInUseTest, signature)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, volume currently in use [%x] (1) \n", signature);
      CLOG_Add(JOB_CLOG_VOLUME_IN_USE, psJob->szClassUserFriendlyName);
      return RefuseChain(psJob, signature);
    }
    psJob->eSubType = JOB_SUB_TYPE_FULL;
    if (!mounted) {
      if (!SourceAndAgents(psJob, signature, false, "2")) return RefuseChain(psJob, signature);
    }
  }

  // The databases of the volume, and the agent's operating system.
  if (MGR_CLASS_VOLUME* v = MGR_S_GetVolumeByClassIDAndSignature(psJob->iVolumeGroupID, psJob->dwVolumeSignature)) {
    // The semaphore covers the walk over the volume's list. The names are copied into nodes from
    // the pool, so the job's list does not depend on the volume's list once the semaphore is given
    // back.
    M_SemaphoreTake(JOB_hDatabasesListsSemaphore);
    for (LIST_ENTRY* e = v->sDatabases.Flink; e != &v->sDatabases; e = e->Flink) {
      auto* node = static_cast<JOB_DATABASE_NAME_def*>(MEM_S_GetChunk(&JOB_sDatabaseNamesMemoryPool));
      // An exhausted pool costs the job this database name but does not refuse it.
      if (!node) continue;
      CopyTextCut(node->szName, sizeof node->szName, CONTAINING_RECORD(e, MGR_CLASS_VOLUME_DATABASE, sLink)->szName);
      InsertTailList(&psJob->sDatabasesList, &node->sListEntry);
    }
    M_SemaphoreGive(JOB_hDatabasesListsSemaphore);
  }
  if (!IsListEmpty(&psJob->sAgentsList)) {
    // One agent gives its own system text, two or more give a fixed text, and an empty list leaves
    // the field as it was.
    JOB_AGENT_INFO_def* first = JOB_S_GetNextJobAgentInfo(psJob, nullptr);
    if (!JOB_S_GetNextJobAgentInfo(psJob, first)) {
      if (AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(first->dwAgentID)) {
        snprintf(psJob->szClientOSInformation, sizeof psJob->szClientOSInformation, "%.254s", a->szOSInformation);
      } else {
        DWORD ip = AGI_S_GetAgentIp(first->dwAgentID);
        const BYTE* b = reinterpret_cast<const BYTE*>(&ip);
        EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed AGI_GetAgentInformationByID of Client IP [%d.%d.%d.%d]\n", b[0], b[1],
                        b[2], b[3]);
      }
    } else {
      snprintf(psJob->szClientOSInformation, sizeof psJob->szClientOSInformation, "Multi Client unsupported");
    }
  }
  return 1;
}

// Declared early because AddCatalog tests IDs with it, while the definition comes after the
// restore code.
bool IdInUse(DWORD dwID);

// Catalogs (type 3); 1 to go on, 0 refused.
int AddCatalog(JOB_RECORD_def* psJob, const std::string& sText) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  // The catalog's ID is the counter's, past the IDs a job or a history
  // record already holds (creating its record there would fail for good).
  if (JOB_dwCounter == 0 || JOB_dwCounter > JOB_MAX_JOB_ID) JOB_dwCounter = 1;
  // Bounded by JOB_MAX_JOB_ID steps, so the loop also ends when no number is free. The later
  // create call then decides.
  for (DWORD n = 0; n < JOB_MAX_JOB_ID && (IdInUse(JOB_dwCounter) || QVDB_ACCESS_S_IsJobExist(db, JOB_dwCounter)); ++n)
    if (++JOB_dwCounter > JOB_MAX_JOB_ID) JOB_dwCounter = 1;
  // The counter is deliberately left on this number: JOB_AllocateJobID, called later by JOB_S_Add,
  // starts its search at the same ID, so the running job can get the ID of its history record.
  const DWORD catalog = JOB_dwCounter;
  unsigned snapshot = 0;
  // "JOB57" gives 57. A text that does not match leaves 0, which the lock test below refuses.
  sscanf(sText.c_str(), "JOB%u", &snapshot);
  const DWORD S = snapshot;
  bool created = false;
  auto unlock = [db](DWORD id) {
    if (!QVDB_ACCESS_S_UnLockJob(db, id))
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed QVDB_ACCESS_S_UnLockJob on JOB [%d] \n", static_cast<int>(id));
  };
  // The two flags say which records are still locked at the point of refusal. If the catalog's
  // record was created, its number is spent, so the counter moves on and the next catalog does not
  // meet it again.
  auto refuse = [&](bool flUnlockS, bool flUnlockC) {
    if (flUnlockS) unlock(S);
    if (flUnlockC) unlock(catalog);
    if (created) {
      if (++JOB_dwCounter > JOB_MAX_JOB_ID) JOB_dwCounter = 1;
    }
    return Refuse(psJob, nullptr);
  };
  // The snapshot's record is locked before it is read or changed. Nothing else is held yet, so
  // this refusal needs only the plain release.
  if (!S || !QVDB_ACCESS_S_LockJob(db, S)) {
    EVENT_LOG_TRACE(12, JOB, "JOB_S_Add: (JOB_TYPE_CATALOG) Failed QVDB_ACCESS_S_LockJob for Snapshot [%d].\n",
                    static_cast<int>(S));
    return Refuse(psJob, nullptr);
  }
  if (!QVDB_ACCESS_S_CreateJob(db, catalog)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed QVDB_ACCESS_S_CreateJob on Catalog JOB [%d] \n", static_cast<int>(catalog));
    return refuse(true, false);
  }
  created = true;  // and locked
  // Links the snapshot to its catalog. The walk further down reads this same property on older
  // snapshots. The commit comes only at the end, and the refusals in between unlock without one.
  QVDB_ACCESS_S_SetRecordProperty(db, S, "Catalog JOB", std::to_string(catalog).c_str());
  int ok = 0;
  DWORD type = HistoryNumber(S, "Type", &ok);
  if (!ok || type != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: The JOB is not a back up job [%d] \n", static_cast<int>(S));
    return refuse(true, true);
  }
  DWORD sub = HistoryNumber(S, "Sub-Type", &ok);
  // For the catalog a differential is handled like an incremental, since both need an earlier
  // catalog. The range test after it relies on the sub-type values being consecutive from full to
  // consolidation.
  if (sub == JOB_SUB_TYPE_DIFFERENTIAL) sub = JOB_SUB_TYPE_INCREMENTAL;
  if (!ok || sub < JOB_SUB_TYPE_FULL || sub > JOB_SUB_TYPE_CONSOLIDATION) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: The JOB sub type is not valid [%d] \n", static_cast<int>(sub));
    return refuse(true, true);
  }
  // Both stay 0 for a full or a consolidation. For an incremental, 0xFFFFFFFF as the base catalog
  // means that no completed full catalog was found.
  DWORD baseJob = 0, baseCatalog = 0;
  if (sub == JOB_SUB_TYPE_INCREMENTAL) {
    // Back along the chain to a completed full catalog.
    baseCatalog = 0xFFFFFFFFu;
    // Example: snapshot 30 has base 20, 20 has base 10 and an incremental catalog 21, and 10 has a
    // completed full catalog 11. The walk visits 30, 20 and 10 and ends with base job 10 and base
    // catalog 11.
    DWORD x = S;
    for (int steps = 0; x && steps <= static_cast<int>(JOB_MAX_JOB_ID); ++steps) {
      // The snapshot and the new catalog are already locked by this call, so they are neither
      // locked again nor unlocked inside the walk.
      const bool lockX = x != S && x != catalog;
      if (lockX && !QVDB_ACCESS_S_LockJob(db, x)) break;
      int okBase = 0;
      const DWORD base = HistoryNumber(x, "Base Job", &okBase);
      DWORD k = 0;
      int okK = 1;
      // The starting snapshot's own link is skipped, because it already points to the catalog
      // being created.
      if (x != S) k = HistoryNumber(x, "Catalog JOB", &okK);
      // Released before the catalog of this link is locked, so the walk holds at most one extra
      // lock at a time.
      if (lockX) unlock(x);
      if (x != S) {
        if (!okK || k == 0 || k == x) break;
        if (k != catalog && !QVDB_ACCESS_S_LockJob(db, k)) break;
        int okSub = 0, okState = 0;
        const DWORD kSub = HistoryNumber(k, "Sub-Type", &okSub);
        const DWORD kState = HistoryNumber(k, "State", &okState);
        if (k != catalog) unlock(k);
        if (!okSub) break;
        // The first full catalog ends the walk even if it did not complete. In that case the base
        // catalog keeps 0xFFFFFFFF.
        if (kSub == JOB_SUB_TYPE_FULL) {
          if (okState && kState == JOB_STATE_COMPLETED) baseCatalog = k;
          break;
        }
      }
      // Ends at the start of the chain or at a record that names itself as base. Longer loops in
      // the data are stopped by the step limit.
      if (!okBase || base == 0 || base == x) break;
      baseJob = base;
      x = base;
    }
  }
  // The flag is overwritten by each of these four reads, so only the volume ID decides. A missing
  // volume type, start time or policy counts as 0.
  DWORD volumeType = HistoryNumber(S, "Volume Type", &ok);
  DWORD start = HistoryNumber(S, "Start time", &ok);
  DWORD policy = HistoryNumber(S, "MGR Action Item ID", &ok);
  // The volume ID is stored as hexadecimal text, unlike the other numbers read here.
  DWORD volume = HistoryNumber(S, "Volume ID", &ok, 16);
  if (!ok) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed QVDB_ACCESS_S_GetRecordProperty \"Volume ID\" for Snapshot [%d].\n",
                    static_cast<int>(S));
    return refuse(true, true);
  }
  // Separate calls rather than one joined condition, so both records are unlocked even when a
  // commit fails. That is why the refusal below is told that no lock is left.
  int committedS = QVDB_ACCESS_S_CommitJob(db, S), unlockedS = QVDB_ACCESS_S_UnLockJob(db, S);
  int committedC = QVDB_ACCESS_S_CommitJob(db, catalog), unlockedC = QVDB_ACCESS_S_UnLockJob(db, catalog);
  if (!committedS || !unlockedS || !committedC || !unlockedC) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed QVDB_ACCESS_S_CommitJob Job [%d], commited [%d], unlocked [%d]\n",
                    static_cast<int>(S), committedS && committedC, unlockedS && unlockedC);
    return refuse(false, false);
  }
  psJob->dwSourceJobID = S;
  psJob->dwCatalogVolumeType = volumeType;
  psJob->eSubType = static_cast<INT>(sub);
  // For a catalog this field carries the snapshot's sub-type, not a job number.
  psJob->dwBaseDifferentialJob = sub;
  psJob->dwBaseJobID = baseJob;
  // The catalog to build on, including the value 0xFFFFFFFF when none was found.
  psJob->dwDestinationJobID = baseCatalog;
  // Replaces the creation time set by JOB_S_Add, so the catalog carries the start time of its
  // snapshot.
  psJob->iStartTime = static_cast<INT>(start);
  psJob->iPolicyID = static_cast<INT>(policy);
  psJob->dwCatalogPolicyID = policy;
  psJob->dwVolumeID = volume;
  // Holds the volume ID itself here, not 0 or 1.
  psJob->sMount.flMounted = volume;
  return 1;
}

// Restores (type 2); 1 to go on, 2 nothing to restore (released), 0 refused.
int AddRestore(JOB_RECORD_def* psJob, std::string sText, SECURITY_SID_def** ppsLogin) {
  // " Cont[%d]" at the end: a continuous-data restore point.
  DWORD point = 0;
  // "... Cont[3]" gives point 3, where the 6 skips the blank, the word and the bracket. The suffix
  // is cut off before parsing, or it would become part of the destination name. Point 0 counts as
  // no restore point.
  size_t cont = sText.rfind(" Cont[");
  if (cont != std::string::npos && sText.back() == ']') {
    point = static_cast<DWORD>(strtoul(sText.c_str() + cont + 6, nullptr, 10));
    sText.resize(cont);
  }
  unsigned job = 0, policy = 0, sourceVolume = 0, destination = 0, arg2 = 0;
  int mode = 0, fourth = 0, arg1 = 0, fields = 0;
  std::string name;
  const char* text = sText.c_str();
  // The job number picks the form: a number other than 0 names the snapshot, with four fields, and
  // 0 asks for the latest of a chain, with eight.
  if (sscanf(text, "JOB%u,", &job) != 1) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Can't JOB_S_GetJOBBrowseInfoFromFileByID [%d] \n", 0);
    return 0;
  }
  // The destination name is the text after the last fixed field: blanks and
  // all (the login context travels apart from the text).
  int used = 0;
  if (job != 0) {
    // The %n is not counted in the result, and it stays 0 if the last comma is missing, so both
    // are tested. In "JOB57,0x1A2B3C4D,0,0,Srv C" it is 21, where the name begins.
    fields = sscanf(text, "JOB%u,0x%x,%d,%d,%n", &job, &destination, &mode, &fourth, &used);
    if (fields != 4 || !used) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Can't parse the restore text of job [%d]\n", static_cast<int>(job));
      return 0;
    }
  } else {
    fields = sscanf(text, "JOB%u,0x%X,0x%X,0x%X,%d,%d,%u,%d,%n", &job, &policy, &sourceVolume, &destination, &mode,
                    &arg1, &arg2, &fourth, &used);
    if (fields != 8 || !used) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Can't parse the restore text of a chain\n");
      return 0;
    }
  }
  name = text + used;
  // S is the snapshot to restore and B the job the destination already holds. For a named job the
  // two are equal, so only modes 0 and 2 get past the comparison further down.
  DWORD S = job, restore = 0, B = job;
  if (job != 0) {
    psJob->sMount.flChosenByChain = 0;
    psJob->sMount.flMountAfterRestore = 1;
  } else {
    DWORD snapshot = 0, restoredJob = 0;
    // Finds the chain's latest valid snapshot and what was last restored to this destination.
    if (!JOB_S_GetLastHistoryValidSnapShotAndRestore(static_cast<INT>(policy), sourceVolume, destination, &snapshot,
                                                     &restore, &restoredJob)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: failed to get incremental restore data.\n");
      return 0;
    }
    B = restoredJob;
    // Nothing was restored there before, so there is nothing to build on and the restore is a full
    // one.
    if (B == 0) mode = 0;
    S = snapshot;
    job = S;
    INT keep = 1;
    // The rights can be checked only now, because the snapshot of a chain was not known earlier. A
    // null hook gives 0 and so refuses the restore.
    int rights = JOB_pfnCheckRestoreRights ? JOB_pfnCheckRestoreRights(S, name.c_str(), static_cast<DWORD>(arg1),
                                                                        arg2 & 0xFFFFu, &keep)
                                           : 0;
    // A denied result refuses the job like a failed check.
    if (rights != 1) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: the login may not restore job [%d] to [%s]\n", static_cast<int>(S),
                      name.c_str());
      return 0;
    }
    // The check can report that the login context is not needed. It is released and the caller's
    // pointer cleared, so that JOB_S_Add does not release it a second time.
    if (!keep && *ppsLogin) {
      SECURITY_S_FreeSID(*ppsLogin);
      *ppsLogin = nullptr;
    }
    psJob->sMount.flChosenByChain = 1;
  }
  // The caller still holds the same pointer. When it refuses the job it clears this field first
  // and releases the context through its own copy.
  psJob->sMount.psLogin = *ppsLogin;
  // For a restore this field holds the destination's volume signature, not a job number.
  psJob->dwBaseJobID = destination;
  psJob->sMount.dwFourthNumber = static_cast<DWORD>(fourth);
  if (mode != 0) {
    // The destination already holds this snapshot, which JOB_S_Add reports as success without
    // starting a job. Mode 2 restores anyway.
    if (S == B && mode != 2) return 2;
    psJob->sMount.flIncrementalRestore = 1;
  }
  // The flag 0 gives sub-type 1 and the flag 1 gives sub-type 2.
  psJob->eSubType = static_cast<INT>(psJob->sMount.flIncrementalRestore + 1);
  psJob->sMount.dwBuildOnSnapshot = B;
  psJob->sMount.flMode2 = mode == 2 ? 1 : 0;
  if (point) {
    CONT_RESTORE_INFO_def info{};
    char timeLine[1024];
    DWORD timeLineLength = sizeof timeLine;
    CONT_JOB_S_BuildJavaInformation(job, timeLine, &timeLineLength);
    if (!CONT_JOB_GetRestoreInformation(job, point, &info) || !info.dwJobToRestore) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Can't CONT_JOB_GetRestoreInformation\n");
      return 0;
    }
    // The restore replays the job whose snapshot it restores first, then the
    // next job (a failed snapshot's continuous data), each to its own delta.
    psJob->sMount.dwContPoint = point;
    psJob->sMount.dwContSnapshotJob = info.dwJobToRestore;
    psJob->sMount.dwContRestoreSnapshot = info.dwJobToRestore;
    psJob->sMount.dwContOffsetSeconds = info.dwDeltaInJob;
    psJob->sMount.adwContValues[0] = info.dwNextJobToRestore;
    psJob->sMount.adwContValues[1] = info.dwDeltaInNextJob;
    psJob->sMount.qwContBytesToRestore = psJob->sMount.qwContBytesRestored = 0;
    psJob->flContinuousSnapshot = 1;
    EVENT_LOG_TRACE(8, JOB,
                    "JOB_S_Add: adding CDP restore of snapshot [%d], relative to snapshot start restore time: %d secs\n",
                    static_cast<int>(info.dwJobToRestore), static_cast<int>(info.dwDeltaInJob));
    // The lookups below now use the job that holds the restore point, so the class name, the
    // volume ID and the type check come from it and not from the job in the text.
    job = info.dwJobToRestore;
  }
  JOB_BROWSE_INFO_def info{};
  info.szClassUserFriendlyName[0] = 1;
  info.dwVolumeID = 1;
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(job, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Can't JOB_S_GetJOBBrowseInfoFromFileByID [%d] \n", static_cast<int>(job));
    return 0;
  }
  if (info.dwType != JOB_TYPE_SNAPSHOT) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: The JOB is not a back up job [%d] \n", static_cast<int>(job));
    return 0;
  }
  snprintf(psJob->szClassUserFriendlyName, sizeof psJob->szClassUserFriendlyName, "%s", info.szClassUserFriendlyName);
  psJob->dwSourceJobID = job;
  // For a restore this is the number of the job to build on. The volume of the restored job goes
  // into dwVolumeID.
  psJob->dwVolumeSignature = B;
  psJob->dwVolumeID = info.dwVolumeID;
  snprintf(psJob->sMount.szRestoreToName, sizeof psJob->sMount.szRestoreToName, "%s", name.c_str());
  // Has no return value: success shows in psTargetVolumeInfo. It may wait for a rebuild of the
  // volume database.
  JOB_S_FindRestoreDestination(psJob, destination);
  if (!psJob->psTargetVolumeInfo) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't find signature [%x] (3) \n", destination);
    return 0;
  }
  // Only a restore under this name waits for agents still being discovered. Other restores are
  // refused at the first one.
  const bool diskRestore = name == JOB_DISK_RESTORE_NAME;
  for (int attempt = 1;; ++attempt) {
    DWORD updating = 0;
    // The attempt limit is tested first, so the list is not built again once the attempts are used
    // up.
    if (attempt > JOB_RESTORE_AGENT_ATTEMPTS || !JOB_S_GetListOfRelevantAgents(psJob, &updating)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't JOB_S_GetListOfRelevantAgents (3) \n");
      return 0;
    }
    if (attempt >= 5) EVENT_LOG_TRACE(8, JOB, "JOB_S_Add: retry number [%d]\n", attempt);
    if (!updating) break;
    if (!diskRestore) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: There is an updating agent, can't start JOB\n");
      CLOG_Add(JOB_CLOG_RESTORE_AGENT_UPDATING);
      return 0;
    }
    EVENT_LOG_TRACE(8, JOB, "JOB_S_Add: There is an updating agent, waiting\n");
    // Attempts 1 to 10 sleep with the semaphore held, 50 seconds in all at 5000 ms. From the
    // eleventh it is given back during the sleep, so that other work on the queues can go on.
    const bool give = attempt >= 11;
    if (give) {
      EVENT_LOG_TRACE(8, JOB, "JOB_S_Add: Give MGR_hJobQueuesProtectionSemaphore\n");
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    }
    Sleep(JOB_dwDiskRestoreWaitMs);
    if (give) {
      // Must be taken again before the next attempt, because the caller still counts on holding
      // it.
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      EVENT_LOG_TRACE(8, JOB, "JOB_S_Add: Take MGR_hJobQueuesProtectionSemaphore\n");
    }
  }
  return 1;
}

// An ID is taken if it is in the active list, in the history or among the jobs in progress. In
// both stores a record whose type is 0 does not count. AddCatalog writes no type to the record it
// creates, so the catalog's own ID can still come out free.
bool IdInUse(DWORD dwID) {
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink)
    if (CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink)->Id == dwID) return true;
  JOB_BROWSE_INFO_def info{};
  if (JOB_S_GetJOBBrowseInfoFromFileByID(dwID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 0, 0) && info.dwType) return true;
  JOB_BROWSE_INFO_def inprogress{};
  return JOB_S_GetJOBBrowseInfoFromFileByID(dwID, JOB_BROWSE_INFO_FROM_INPROGRESS, &inprogress, 1, 0) &&
         inprogress.dwType;
}

}  // namespace

// Can be replaced, for example by a different rights check. A null pointer refuses the restores of
// a chain.
JOB_RESTORE_RIGHTS_CHECK_def JOB_pfnCheckRestoreRights = DefaultRightsCheck;

void JOB_RegisterControlMessages(void) {
  // A local static is initialized once, so the call at the start of JOB_S_Add registers the
  // messages the first time and costs next to nothing afterwards.
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
}

// Hands out 1 to JOB_MAX_JOB_ID in turn, or 0 when none is free. The counter moves on before the
// test, so the next search starts behind the returned ID: at the maximum that ID is tried and the
// counter goes back to 1. Nothing is reserved until the job is in the active list, so the caller
// must insert it before another ID is asked for.
DWORD JOB_AllocateJobID(void) {
  if (JOB_dwCounter == 0 || JOB_dwCounter > JOB_MAX_JOB_ID) JOB_dwCounter = 1;
  const DWORD start = JOB_dwCounter;
  do {
    const DWORD candidate = JOB_dwCounter;
    if (++JOB_dwCounter > JOB_MAX_JOB_ID) JOB_dwCounter = 1;
    if (!IdInUse(candidate)) return candidate;
  } while (JOB_dwCounter != start);
  return 0;
}

// Expects the form "1A2B3C4D|0,1,0,0,0,0,12,34,5|Srv C|Daily|Client", which gives policy 12,
// schedule 34, volume group 5 and then the class, job and client names. A text without a bar is
// accepted as a job without a policy. The NJC mark is reported through pflNJC, which may be null.
int JOB_ParseSnapshotTail(JOB_RECORD_def* psJob, const char* pszText, int* pflNJC) {
  if (!psJob || !pszText) return 0;
  std::string text = pszText;
  if (pflNJC) *pflNJC = 0;
  // The mark and what follows it are cut off first, since they would otherwise end up in the
  // client name.
  size_t njc = text.find(JOB_NJC_MARK);
  if (njc != std::string::npos) {
    text.resize(njc);
    if (pflNJC) *pflNJC = 1;
  }
  size_t bar1 = text.find('|');
  if (bar1 == std::string::npos) {
    psJob->iPolicyID = psJob->iScheduleID = psJob->iVolumeGroupID = -1;
    psJob->szClassUserFriendlyName[0] = 0;
    return 1;
  }
  int n[9] = {};
  // All nine numbers are required, because the last three tie the job to its policy, schedule and
  // volume group.
  if (sscanf(text.c_str() + bar1, "|%d,%d,%d,%d,%d,%d,%d,%d,%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6],
             &n[7], &n[8]) != 9) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Error parsing szClassUserFriendlyName (too long?)\n");
    return 0;
  }
  psJob->sDataMoverB.dwEnableSoftMirror = static_cast<DWORD>(n[0]);
  psJob->dwContentAware = static_cast<DWORD>(n[1]);
  psJob->dwFlushWithVSS = static_cast<DWORD>(n[2]);
  psJob->dwFourthNumber = static_cast<DWORD>(n[3]);
  psJob->dwPurgeExchangeLogs = static_cast<DWORD>(n[4]);
  psJob->flIsCheckPointJob = static_cast<DWORD>(n[5]);
  psJob->iPolicyID = n[6];
  psJob->iScheduleID = n[7];
  psJob->iVolumeGroupID = n[8];
  size_t bar2 = text.find('|', bar1 + 1);
  size_t bar3 = bar2 == std::string::npos ? bar2 : text.find('|', bar2 + 1);
  size_t bar4 = bar3 == std::string::npos ? bar3 : text.find('|', bar3 + 1);
  // A missing third bar is caught here too: npos minus the second position is a huge unsigned
  // number, so it fails the length test. The comparison with >= leaves room for the terminating
  // zero.
  if (bar2 == std::string::npos || bar3 - bar2 - 1 >= sizeof psJob->szClassUserFriendlyName) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Error parsing szClassUserFriendlyName (too long?)\n");
    return 0;
  }
  if (bar3 == std::string::npos || (bar4 != std::string::npos && bar4 - bar3 - 1 >= sizeof psJob->szJobName)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Error parsing szJobName (too long?)\n");
    return 0;
  }
  if (bar4 == std::string::npos) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Can't find '|' (szClientName too long?)\n");
    return 0;
  }
  // The client name runs to the end of the text, so a further bar would become part of it.
  if (text.size() - bar4 - 1 >= sizeof psJob->szClientName) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Error parsing szClientName (too long?)\n");
    return 0;
  }
  // The three names are written only after their lengths have passed, so nothing is cut and a
  // refused text leaves them unchanged.
  snprintf(psJob->szClassUserFriendlyName, sizeof psJob->szClassUserFriendlyName, "%s",
           text.substr(bar2 + 1, bar3 - bar2 - 1).c_str());
  snprintf(psJob->szJobName, sizeof psJob->szJobName, "%s", text.substr(bar3 + 1, bar4 - bar3 - 1).c_str());
  snprintf(psJob->szClientName, sizeof psJob->szClientName, "%s", text.substr(bar4 + 1).c_str());
  // Decides whether the class name is a mount path. AddSnapshot and the agent-volume flag in
  // JOB_S_Add rely on the result.
  JOB_MOUNT_S_ParseMountPath(psJob->szClassUserFriendlyName, &psJob->sMountInfo.sPath);
  return 1;
}

// Fills the source for a snapshot or the target for a restore. If the volume is not found the
// record stays unchanged and nothing is reported, so callers test the pointer.
void JOB_SearchinKnownVolumes(JOB_RECORD_def* psJob, DWORD dwSignature) {
  if (!psJob || (psJob->eType != JOB_TYPE_SNAPSHOT && psJob->eType != JOB_TYPE_RESTORE)) return;
  FS_VOLUME_INFO_def* v = GetPVolumeInfoBySignature(dwSignature);
  FS_BOUND_VOLUME bound(v);
  // The signature is compared again after binding, so an entry that is no longer valid or now
  // belongs to another volume counts as not found.
  if (!bound || Ld(v->flValid) != 1 || v->dwVolumeSignature != dwSignature) return;
  if (psJob->eType == JOB_TYPE_SNAPSHOT) {
    psJob->psSourceVolumeInfo = v;
    psJob->sDataMoverB.dwMBRDiskSignature = VMDB_S_GetPhysicalDiskSignatureOfVolume(bound.get());
  } else {
    psJob->psTargetVolumeInfo = v;
  }
  psJob->bVolumeMBRType = bound->bPartitionType;
  // Stores the last position rather than the size: 1000 gives 999. The test for 0 keeps an empty
  // size from wrapping to a huge value.
  psJob->qwVolumeLength = bound->qwSize ? bound->qwSize - 1 : 0;
  psJob->dwVolumeType = bound->dwType;
}

// Searches, waits if the volume database is being rebuilt, and searches again. A wait that runs
// out is no error in itself: the last search decides, and the caller tests psTargetVolumeInfo.
void JOB_S_FindRestoreDestination(JOB_RECORD_def* psJob, DWORD dwSignature) {
  constexpr DWORD kPollMs = 50;
  if (!psJob) return;
  JOB_SearchinKnownVolumes(psJob, dwSignature);
  if (psJob->psTargetVolumeInfo) return;
  if (VM_flInUpdating.load()) {
    EVENT_LOG_TRACE(8, JOB, "JOB_S_Add: the volume database is being rebuilt, the restore's destination [%x] waits\n",
                    dwSignature);
    M_SEMAPHORE_HANDLE_def* queues = MGR_hJobQueuesProtectionSemaphore;
    // Given back only if this caller really holds it, so the later take stays balanced when the
    // function is called without the semaphore.
    const bool give = queues && WIN_DebugSemaphoreHeldByCaller(queues);
    if (give) M_SemaphoreGive(queues);  // the rebuild updates the volume groups under it
    for (DWORD waited = 0; VM_flInUpdating.load() && waited < JOB_dwRestoreRebuildWaitMs; waited += kPollMs)
      Sleep(kPollMs);
    if (give) M_SemaphoreTake(queues);
  }
  // Once more in any case: a rebuild binds its volumes again before it says it has ended.
  JOB_SearchinKnownVolumes(psJob, dwSignature);
}

// Asks the client that owns the volume to report its volumes again. It returns 0 when there is no
// such client, it is not connected, or its last rescan is too recent.
int JOB_PerformRescan(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  char name[AGI_NAME_SIZE] = "";
  if (!parseComputerNameFromUserFriendlyName(psJob->szClassUserFriendlyName, name, sizeof name)) {
    EVENT_LOG_TRACE(14, JOB, "Can not parseComputerNameFromUserFriendlyName for [%s]", psJob->szClassUserFriendlyName);
    return 0;
  }
  // JOB_S_Add does not treat names with this prefix as agent volumes, so there is no client to
  // ask.
  if (strcmp(name, "SAN_Layout") == 0) return 0;
  AGI_AGENT_INFORMATION_def* a = AGI_S_GetAgentInformationByName(name);
  if (!a || !Ld(a->flConnected)) return 0;
  const DWORD now = static_cast<DWORD>(time(nullptr));
  // An age equal to the interval is still too young. If the clock was set back, the unsigned
  // difference is huge and the rescan is allowed.
  if (now - Ld(a->tLastRescanTime) <= JOB_RESCAN_INTERVAL_SECONDS) return 0;
  EVENT_LOG_TRACE(12, JOB, "Found a missing volume signature, going to rescan client [%s]", name);
  // Stamped before the update runs, so a failed rescan also counts and repeated failures do not
  // flood the client.
  St(a->tLastRescanTime, now);
  return VM_S_Update(a->dwAgentID);
}

// Success does not mean that there is a signature: for a path that is not mounted the result is 1
// and pdwSignature is left alone. Callers tell the two apart by pflMounted.
int JOB_S_GetMountedVolumeSignature(const char* pszText, DWORD* pflMounted, DWORD* pdwSignature) {
  JOB_MOUNT_PATH_def path;
  if (!pszText || !*pszText) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetMountedVolumeSignature: failed to JOB_MOUNT_S_ParseMountPath\n");
    return 0;
  }
  JOB_MOUNT_S_ParseMountPath(pszText, &path);
  if (pflMounted) *pflMounted = path.flMounted;
  if (path.flMounted && !JOB_MOUNT_S_GetVolumeSignature(&path, pdwSignature)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetMountedVolumeSignature: failed to JOB_MOUNT_S_GetVolumeSignature\n");
    return 0;
  }
  return 1;
}

// Takes over the login context on every path: it is released on refusal or kept in the record. The
// result 1 means the job is queued or there was nothing to restore, and 0 means it was refused.
int JOB_S_Add(DWORD dwType, const char* pszText, MGR_ACTION_ITEM_def* psPolicy, int, SECURITY_SID_def* psLogin) {
  JOB_RegisterControlMessages();
  if (!pszText) return Refuse(nullptr, psLogin);
  // Only a restore carries a login context.
  if (dwType != JOB_TYPE_RESTORE && psLogin) {
    SECURITY_S_FreeSID(psLogin);
    psLogin = nullptr;
  }
  JOB_RECORD_def* job = JOB_S_AllocateJOBMemory();
  if (!job) {
    EVENT_LOG_TRACE(18, JOB, "JOB_S_Add: Sorry, can't allocate new JOB (JOB_sMemoryPool)\n");
    return Refuse(nullptr, psLogin);
  }
  // 1: the record.
  job->eType = dwType;
  job->eSubType = JOB_SUB_TYPE_NOT_SET;
  job->iAbortReason = JOB_ABORT_REASON_NONE;
  job->iStartTime = job->iCompletionTime = static_cast<INT>(LocalNow());
  job->sDataMoverB.dwLastVerificationTime = 0xFFFFFFFFu;
  job->sDataMoverB.dwVerificationSignature = 0;
  job->sDataMoverB.dwVerificationStatus = 1;
  // -1 stands for no policy, schedule or group. Texts without a tail keep these values.
  job->iPolicyID = job->iScheduleID = job->iVolumeGroupID = -1;
  // 2, 3: the common tail of a snapshot text.
  std::string text = pszText;
  int njc = 0;
  if (dwType == JOB_TYPE_SNAPSHOT) {
    if (!JOB_ParseSnapshotTail(job, pszText, &njc)) return Refuse(job, psLogin);
    // The parser worked on its own copy, so the mark is cut here again before AddSnapshot reads
    // the text.
    size_t cut = text.find(JOB_NJC_MARK);
    if (cut != std::string::npos) text.resize(cut);
    if (job->iPolicyID != -1) {
      // A policy that no longer exists leaves the name and priority unset but does not stop the
      // job.
      if (MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(job->iPolicyID)) {
        CopyTextCut(job->szPolicyName, sizeof job->szPolicyName, p->szName);
        job->iPolicyPriority = p->iPriority;
      } else {
        EVENT_LOG_TRACE(12, JOB, "JOB_S_Add: Sorry, can't get action item name\n");
      }
    }
  }
  const bool inUseTest = !njc;
  // 4.
  job->flAgentVolume = strstr(job->szClassUserFriendlyName, "SAN_Layout ") || job->sMountInfo.sPath.flMounted ? 0 : 1;
  // The real ID is taken in step 8, after the parsers have had their chance to refuse, so until
  // then the record runs under the placeholder.
  job->Id = JOB_PLACEHOLDER_ID;
  job->eState = JOB_STATE_NEW;
  job->dwLastRefinedBlock = 0xFFFFFFFFu;
  // 5.
  if (dwType == JOB_TYPE_SNAPSHOT && !inUseTest &&
      !JOB_S_AddEventEx(job, text[0] == 'D' ? JOB_EVENT_NJC_DIFFERENTIAL : JOB_EVENT_NJC_FULL))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, Can't add abort event \n");
  // 6.
  switch (dwType) {
    case JOB_TYPE_SNAPSHOT:
      // The record has already been released by the parser, so null is passed here to avoid a
      // second release. The catalog case works the same way.
      if (!AddSnapshot(job, text, inUseTest)) return Refuse(nullptr, psLogin);
      break;
    case JOB_TYPE_CATALOG:
      if (!AddCatalog(job, text)) return Refuse(nullptr, psLogin);
      break;
    case JOB_TYPE_RESTORE: {
      int r = AddRestore(job, text, &psLogin);
      if (r != 1) {
        // Unlike the other two, this parser leaves the record alive. The field is cleared because
        // psLogin holds the same context and is released by the next call.
        job->sMount.psLogin = nullptr;
        Refuse(job, psLogin);
        return r == 2 ? 1 : 0;
      }
      break;
    }
    default:
      EVENT_LOG_TRACE(14, JOB, "JOB_S_Add : unsupported JOB type \n");
      return Refuse(job, psLogin);
  }
  // 7: the common end.
  InitializeHeadList(&job->sDataMoverList);
  job->dwCurrentNumberOfStorageBlocks = 0;
  memset(job->adwDataMoverCounters, 0, sizeof job->adwDataMoverCounters);
  job->psVolumeMap = nullptr;
  job->dwTotalNumberOfBlocksRead = 0;
  job->dwNextMegaBlock = 0;
  job->dwNumberOfInProgressCheckPoints = 0;
  job->dwMaximumOutstandingReads = JOB_MAX_OUTSTANDING_READS;
  job->sDataMoverB.sCow.eQuickCOWOnThisJob = 0;
  job->sDataMoverB.sCow.flQuickCOWAllowed = 0;
  if (dwType == JOB_TYPE_SNAPSHOT && job->eSubType != JOB_SUB_TYPE_CONSOLIDATION) {
    // Quick copy-on-write is allowed only with exactly one agent and a volume of type 2 with a
    // single component. The debug switch below comes last and overrides this.
    JOB_AGENT_INFO_def* first = JOB_S_GetNextJobAgentInfo(job, nullptr);
    if (first && !JOB_S_GetNextJobAgentInfo(job, first)) {
      DWORD type = 0, components = 0;
      if (VMDB_S_GetVolumeFactsBySignature(job->dwVolumeSignature, nullptr, &type, &components) && components == 1 &&
          type == 2)
        job->sDataMoverB.sCow.flQuickCOWAllowed = 1;
    }
  }
  if (GEN_flDebugOldCOW.load() == 1) job->sDataMoverB.sCow.flQuickCOWAllowed = 0;
  // 8: the ID, the queue and the first data-mover command.
  const DWORD id = JOB_AllocateJobID();
  if (!id) {
    EVENT_LOG_TRACE(18, JOB,
                    "JOB_S_Add: Sorry, Failed to add new job because we didn't found free number for job ID.(already "
                    "have %d Jobs).\n",
                    JOB_MAX_JOB_ID);
    CLOG_Add(JOB_CLOG_PARALLEL_FULLS, JOB_MAX_JOB_ID, "");
    job->sMount.psLogin = nullptr;
    return Refuse(job, psLogin);
  }
  EVENT_LOG_TRACE(8, JOB, "JOB_S_Add:free number for job ID founded (%d)\n", static_cast<int>(id));
  // A consolidation does not count as a running job of its policy. The result is kept because the
  // failure path below must undo exactly what was added.
  const bool countsInPolicy = psPolicy && job->eSubType != JOB_SUB_TYPE_CONSOLIDATION;
  if (countsInPolicy) ++psPolicy->dwRunningJobs;
  job->psPolicy = psPolicy;
  // The ID and the policy are set before the insertion, so whoever finds the record in the list
  // sees them. From then on IdInUse reports the number as taken.
  job->Id = id;
  JOB_S_InsertActiveJob(job);
  // The new snapshot takes the place of a retry still waiting for this policy. A failure is traced
  // and the job goes on.
  if (dwType == JOB_TYPE_SNAPSHOT && psPolicy &&
      !MGR_RemoveJobFromPendingRetryJobsListByActionItemID(psPolicy->iID, 1))
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed MGR_RemoveJobFromPendingRetryJobsListByActionItemID\n");
  // Restores and real snapshots go ahead of a running consolidation. Catalogs and consolidations
  // leave it alone.
  if ((dwType == JOB_TYPE_RESTORE ||
       (dwType == JOB_TYPE_SNAPSHOT && job->eSubType != JOB_SUB_TYPE_CONSOLIDATION)) &&
      !JOB_S_PauseConsolidationJob())
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Failed JOB_S_PauseConsolidationJob\n");
  // Comes last, when the record is complete and queued. If the message cannot be posted, the job
  // leaves the queues and the policy's count goes back, with a test that keeps it from dropping
  // below 0, before the record is released.
  if (!DM_S_PostMessage(job, DM_EXECUTION_JOB_JOB_INITIALIZE, nullptr, 0)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_Add: Sorry, can't initialize job \n");
    JOB_S_RemoveJobFromQueues(job);
    if (countsInPolicy && psPolicy->dwRunningJobs) --psPolicy->dwRunningJobs;
    job->sMount.psLogin = nullptr;
    return Refuse(job, psLogin);
  }
  return 1;
}
