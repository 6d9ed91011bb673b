// The run commands: run-information lines and icons, job lists, the job
// summary, the status questions of the command-line client, the abort of a
// schedule's or a policy's running jobs, and the snapshots on demand.
// Nothing is written beyond string 3's capacity or the client's reply buffer.
#include "admin/KzCliRun.h"

#include "admin/KzCli.h"
#include "admin/KzCliConf.h"
#include "admin/KzCliInfo.h"
#include "catalog/CatalogInfo.h"
#include "datamover/DmCleanup.h"
#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/EventLog.h"
#include "foundation/List.h"
#include "foundation/SharedFlag.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/JobMonitorFilter.h"
#include "manager/ChainMgr.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrJobs.h"
#include "manager/MgrScheduler.h"
#include "service/CLog.h"
#include "service/WinUtilsSync.h"
#include "verify/Aver.h"
#include "verify/AutoVerify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

// The job IDs 0x803 and 0x804 remember: server-wide, shared by all clients.
Relaxed<DWORD> s_dwLastExaminedJob{0};
// Moves only when 0x803 reports a completed job. A job that ended otherwise advances the examined
// mark alone, so the two can hold different IDs.
Relaxed<DWORD> s_dwLastCompletedJob{0};

// Whole seconds, cut to 32 bits. The callers add the time-zone offset themselves before they
// compare the value with a stored time.
DWORD NowUtc() { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// Every field of the view requested.
void RequestAll(JOB_BROWSE_INFO_def* p) {
  // A non-zero value in a field is the request for it, so the whole structure must be zeroed
  // before the marks are set.
  memset(p, 0, sizeof *p);
  DWORD* words[] = {&p->dwType, &p->dwSubType, &p->dwState, &p->dwSubState, &p->dwIndexType, &p->dwVolumeID,
                    &p->dwSnapshotJob, &p->dwCatalogJob, &p->dwLastUpdated, &p->dwStartTime, &p->dwCompletionTime,
                    &p->dwIncrementingCatalog, &p->dwSize, &p->dwRestoreOfJob, &p->dwRestoreTo, &p->dwShowUntil,
                    &p->dwChainSize, &p->dwDBQuiesce, &p->dwLogsPurged, &p->dwContentAware, &p->dwSoftMirror,
                    &p->dwFlushWithVSS, &p->dwEnableDR, &p->dwContSize, &p->dwContinuousSnapshot,
                    &p->dwPurgeLogsRequired};
  for (DWORD* w : words) *w = 1;
  INT* ints[] = {&p->iPolicyID, &p->iScheduleID, &p->iVolumeGroupID, &p->iPolicy, &p->iPercentage, &p->iRepairJob,
                 &p->iCheckPointJob};
  for (INT* i : ints) *i = 1;
  char* texts[] = {p->szClassUserFriendlyName, p->szJobName, p->szClientName, p->szRestoreToName, p->szSnapshotTag,
                   p->szBackupIntegrityLevel, p->szDataType, p->szClientOSInformation};
  // The mark turns the text into a one-character string holding byte 1. A text left unread would
  // be printed that way, which is why ClearUnread empties some of them.
  for (char* t : texts) t[0] = 1;
}

// Fields a job of another type does not have keep the request's mark: they
// are shown as not set.
void ClearUnread(JOB_BROWSE_INFO_def* p) {
  // Only a catalog job points back to a snapshot or to a catalog it increments. For the other
  // types the leftover mark of 1 would read as job 1.
  if (p->dwType != JOB_TYPE_CATALOG) p->dwSnapshotJob = p->dwIncrementingCatalog = 0;
  if (p->dwType != JOB_TYPE_RESTORE) {
    p->dwRestoreOfJob = p->dwRestoreTo = 0;
    p->szRestoreToName[0] = 0;
  }
  if (p->dwType != JOB_TYPE_SNAPSHOT) p->szClientOSInformation[0] = 0;
  // For a catalog, -1 in iRepairJob also makes getRunInformation skip the verification lookup and
  // print the field as 0, while iCheckPointJob is printed as -1.
  if (p->dwType == JOB_TYPE_CATALOG) p->iRepairJob = p->iCheckPointJob = -1;
}

// A text field: "-1" when empty (or a blank for the operating system).
const char* OrMinusOne(const char* s) { return s[0] ? s : "-1"; }

// The match is exact and case-sensitive, so an empty or different level counts as not uncertain.
bool IsUncertain(const JOB_BROWSE_INFO_def& i) { return strcmp(i.szBackupIntegrityLevel, "Uncertain") == 0; }

// What run information needs of a policy, read under the job-queues lock.
struct PolicyFacts {
  // Stays false both when the policy does not exist and when the lock could not be taken in time;
  // users of the result cannot tell the two apart.
  bool found = false;
  INT iErasingTime = 0;
  bool catalogSchedule = false;
};

// Copies plain values out under the lock, so that no pointer to the policy or its schedules is
// used after the lock is given back.
PolicyFacts FactsOfPolicy(INT iPolicyId) {
  PolicyFacts f;
  // Without the lock the defaults go back: the run line then falls back on the job's own erasure
  // limit, and the icon is chosen as if the policy had no catalog schedule.
  if (!MGR_hJobQueuesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_RUN_LOCK_WAIT_MS))
    return f;
  if (MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iPolicyId)) {
    f.found = true;
    f.iErasingTime = p->iErasingTime;
    // The list is circular and ends where the walk meets its own head again. The null test also
    // ends it for a head that is all zero.
    for (LIST_ENTRY* e = p->sJobIDs.Flink; e && e != &p->sJobIDs; e = e->Flink) {
      const MGR_ACTION_ITEM_ID* id = CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink);
      // The policy holds schedule IDs, not schedules, so an ID may no longer resolve; such an
      // entry is passed over.
      const MGR_JOB* s = MGR_S_GetMgrJobByID(id->iID, 0);
      // The schedule's name decides, not its type: only a schedule named exactly "Catalog" counts.
      if (s && strcmp(s->szName, "Catalog") == 0) f.catalogSchedule = true;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return f;
}

// Whether the job is in the active queue now.
bool IsActive(DWORD dwJobId) { return dwJobId && JOB_S_GetActiveJobByID(dwJobId) != nullptr; }

// Bounded append to a reply; false when it does not fit whole.
bool Append(char* out, DWORD size, DWORD* used, const char* text, size_t n) {
  // The comparison keeps one byte for the terminator. With size 10 and 6 used, 3 more characters
  // fit (9 plus the zero), but 4 are refused.
  if (*used + n >= size) return false;
  memcpy(out + *used, text, n);
  *used += static_cast<DWORD>(n);
  // The terminator is written but not counted in *used, so the next append overwrites it and the
  // text stays terminated after each success.
  out[*used] = 0;
  return true;
}
bool Append(char* out, DWORD size, DWORD* used, const char* text) { return Append(out, size, used, text, strlen(text)); }

// Marks the reply as data already lying in the reply buffer and caps the announced length at the
// buffer's size. Callers return its 1 as their own result.
int DataReply(KZCLI_EXEC_def* e, DWORD dwLength) {
  e->dwReplyKind = KZCLI_REPLY_DATA;
  e->dwDataLength = dwLength > KZ_AGENT_REPLY_BUFFER_SIZE ? KZ_AGENT_REPLY_BUFFER_SIZE : dwLength;
  return 1;
}

// Writers through this pointer must bound themselves by KZ_AGENT_REPLY_BUFFER_SIZE, as the pointer
// carries no size.
char* ReplyText(KZCLI_EXEC_def* e) { return reinterpret_cast<char*>(e->pbReplyBuffer); }

// Every field of a job's view from the file of *piSource, or, when that file
// does not hold the job, from the other one (*piSource then names it). A
// job that has left the active list stays in the in-progress file alone
// until its policy run is recorded (by the run's last job to end), and a
// recorded job leaves the in-progress file right after: so a client that
// polls a job never sees it vanish between the two.
bool ReadEitherFile(DWORD dwJobId, int* piSource, JOB_BROWSE_INFO_def* p, int iFlag) {
  // iFlag goes through to both reads unchanged. The commands here that already hold the
  // configuration-files lock hand down 0, while KZCLI_JobSummary, which takes no lock itself,
  // passes 1.
  RequestAll(p);
  if (KZCLI_S_GetJOBBrowseInfoFromFileByID(dwJobId, *piSource, p, iFlag, 1)) return true;
  *piSource = *piSource == JOB_BROWSE_INFO_FROM_HISTORY ? JOB_BROWSE_INFO_FROM_INPROGRESS : JOB_BROWSE_INFO_FROM_HISTORY;
  // The marks are set afresh because the failed read may have changed the structure, and a lost
  // mark would leave its field unrequested.
  RequestAll(p);
  return KZCLI_S_GetJOBBrowseInfoFromFileByID(dwJobId, *piSource, p, iFlag, 1) != 0;
}

// Type and sub-type of a job: the in-progress file first, then the history.
bool TypeOf(DWORD dwJobId, int iLockInProgress, DWORD* pdwType, DWORD* pdwSubType, int iFirstSource) {
  for (int k = 0; k < 2; ++k) {
    // iFirstSource sets the order, whichever file it names. Subtracting from 1 gives the other
    // file only as long as the two source values are 0 and 1.
    const int source = k == 0 ? iFirstSource : 1 - iFirstSource;
    JOB_BROWSE_INFO_def i;
    memset(&i, 0, sizeof i);
    i.dwType = i.dwSubType = 1;
    if (KZCLI_S_GetJOBBrowseInfoFromFileByID(dwJobId, source, &i, iLockInProgress, 1)) {
      *pdwType = i.dwType;
      *pdwSubType = i.dwSubType;
      // The outputs are written on success alone; when neither file holds the job, the caller's
      // variables keep their values.
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- run information -----------------------------------------------------------

int getNumOfDigits(int n) {
  // Zero and negative numbers give 0, since the loop does not run for them. 1024 gives 4, by way
  // of 102, 10 and 1.
  int d = 0;
  for (; n > 0; n /= 10) ++d;
  return d;
}

void KZCLI_RunVolumeName(const char* pszName, char* pszOut, DWORD dwSize) {
  // With no room at all, not even a terminator may be written.
  if (!dwSize) return;
  if (!pszName || !pszName[0]) {
    snprintf(pszOut, dwSize, "-1");
    return;
  }
  snprintf(pszOut, dwSize, "%s", pszName);
  // The run line is separated by commas, so a comma in the list of drive letters would shift the
  // fields after it. "VolLetter C,D" becomes "VolLetter C?D"; characters before the marker are
  // left alone.
  if (char* at = strstr(pszOut, "VolLetter"))
    for (char* p = at; *p; ++p)
      if (*p == ',') *p = '?';
}

// Uses its arguments alone and takes no lock. The order of the tests matters: failure comes first,
// then the unfinished states, then a snapshot waiting for its catalog, and last expiry, continuity
// and integrity.
int KZCLI_IconOf(const JOB_BROWSE_INFO_def* psInfo, int flCatalogComplete, int flPendingRetry, int flExpired,
                 int flCatalogSchedule) {
  const JOB_BROWSE_INFO_def& i = *psInfo;
  const DWORD cont = i.dwContinuousSnapshot;
  const DWORD state = i.dwState;
  // A pending retry outweighs expiry, so a failed job with both flags gives 3, not 20. An aborting
  // job is already treated as failed.
  if (state == JOB_STATE_FAILED || state == JOB_STATE_ABORTING) return flPendingRetry ? 3 : (flExpired ? 20 : 18);
  if (state == ' ') return 0;
  if (state == JOB_STATE_RUNNING) return cont == 1 || cont == 2 ? 2 : 1;
  // Whatever state is left, a new job's for instance, gets the icon of a plain running job.
  if (state != JOB_STATE_COMPLETED) return 1;
  // Applies only if the policy has a catalog schedule; otherwise the missing catalog is ignored
  // and the snapshot falls through to the finished icons. Integrity plays no part here: cont 2
  // gives 6, or 15 once expired.
  if (i.dwType == JOB_TYPE_SNAPSHOT && !flCatalogComplete && flCatalogSchedule) {
    if (flExpired) return cont >= 1 && cont <= 3 ? 15 : 13;
    return cont == 1 ? 5 : (cont == 2 || cont == 3 ? 6 : 12);
  }
  const bool uncertain = IsUncertain(i);
  if (flExpired) {
    if (cont == 0) return uncertain ? 16 : 11;
    if (cont <= 3) return uncertain ? 17 : 14;
    return 11;
  }
  // Example for a job that is not expired: cont 2 gives 10 when the level is Uncertain and 19
  // otherwise. Values of cont above 3 give 4 and disregard the level.
  if (cont == 0) return uncertain ? 7 : 4;
  if (cont == 1) return uncertain ? 8 : 9;
  if (cont <= 3) return uncertain ? 10 : 19;
  return 4;
}

int KZCLI_GetIconSpecifierForJob(const JOB_BROWSE_INFO_def* psInfo, int flCatalogComplete, int flPendingRetry,
                                 int flExpired, int* piIcon) {
  // An unknown type or sub-type is only traced; an icon is still chosen below. The range test
  // takes JOB_TYPE_SNAPSHOT as the lowest known type and JOB_TYPE_CATALOG as the highest.
  if (psInfo->dwType < JOB_TYPE_SNAPSHOT || psInfo->dwType > JOB_TYPE_CATALOG)
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetIconSpecifierForJob: Unidentified Job Type\n");
  else if (psInfo->dwType == JOB_TYPE_SNAPSHOT &&
           (psInfo->dwSubType < JOB_SUB_TYPE_FULL || psInfo->dwSubType > JOB_SUB_TYPE_DIFFERENTIAL))
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetIconSpecifierForJob: Unidentified Job sub-Type\n");
  bool catalogSchedule = false;
  // FactsOfPolicy may wait for the job-queues lock, so it is asked only where the answer can
  // change the icon: a completed snapshot whose catalog is not complete.
  if (psInfo->dwType == JOB_TYPE_SNAPSHOT && psInfo->dwState == JOB_STATE_COMPLETED && !flCatalogComplete)
    catalogSchedule = FactsOfPolicy(psInfo->iPolicyID).catalogSchedule;
  *piIcon = KZCLI_IconOf(psInfo, flCatalogComplete, flPendingRetry, flExpired, catalogSchedule ? 1 : 0);
  return 1;
}

// Builds one comma-separated line for a job from its stored view, its verification record, the
// state of its catalog and the facts of its policy. Returns 1 with the line, or 0 with an empty
// text when the job or its verification record cannot be read.
int getRunInformation(char* pszOut, DWORD dwSize, int iJobId, int iSource, DWORD dwClientIp, WORD wClientPort,
                      int iFlag) {
  (void)dwClientIp;
  (void)wClientPort;
  if (!pszOut || !dwSize) return 0;
  pszOut[0] = 0;
  const DWORD job = static_cast<DWORD>(iJobId);
  if (iJobId <= 0) return 0;
  // For an active job the caller's choice of file is overruled, as its current view is looked for
  // in the in-progress file first.
  if (IsActive(job)) iSource = JOB_BROWSE_INFO_FROM_INPROGRESS;
  auto info = std::make_unique<JOB_BROWSE_INFO_def>();
  JOB_BROWSE_INFO_def& i = *info;
  if (!ReadEitherFile(job, &iSource, &i, iFlag)) return 0;
  ClearUnread(&i);
  DWORD verifiedAt = 0, verification = 0, signature = 0;
  // iSource may have been switched by ReadEitherFile, so this tests the file that really held the
  // job. A failed verification read fails the whole line rather than showing zeros.
  if (iSource == JOB_BROWSE_INFO_FROM_HISTORY && i.iRepairJob != -1 &&
      !AVER_S_ReadVerificationInformationFromHistory(job, &verifiedAt, &verification, &signature, 0)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "getRunInformation: Failed getting AVER info of job ID %d\n", iJobId);
    return 0;
  }
  // A restore shows the policy, volume and erasure limit of what it restored.
  if (i.dwType == JOB_TYPE_RESTORE && i.dwRestoreOfJob) {
    auto restored = std::make_unique<JOB_BROWSE_INFO_def>();
    memset(restored.get(), 0, sizeof *restored);
    restored->iPolicyID = 1;
    restored->dwShowUntil = 1;
    restored->szClassUserFriendlyName[0] = 1;
    // If the restored job is no longer in the history, the restore keeps the values of its own
    // view.
    if (KZCLI_S_GetJOBBrowseInfoFromFileByID(i.dwRestoreOfJob, JOB_BROWSE_INFO_FROM_HISTORY, restored.get(), 1, 1)) {
      i.iPolicyID = restored->iPolicyID;
      i.dwShowUntil = restored->dwShowUntil;
      memcpy(i.szClassUserFriendlyName, restored->szClassUserFriendlyName, sizeof i.szClassUserFriendlyName);
    }
  }
  // Jobs other than snapshots have no catalog to wait for, so the field is sent as 1 for them.
  int catalogComplete = 1;
  if (i.dwType == JOB_TYPE_SNAPSHOT) {
    catalogComplete = 0;
    // A catalog job still in the active queue is not complete, whatever the history says. One that
    // failed or cannot be read leaves the flag at 0 as well.
    if (i.dwCatalogJob && !IsActive(i.dwCatalogJob)) {
      JOB_BROWSE_INFO_def c;
      memset(&c, 0, sizeof c);
      c.dwState = 1;
      if (KZCLI_pfnGetJOBBrowseInfo(i.dwCatalogJob, JOB_BROWSE_INFO_FROM_HISTORY, &c, 1, 1) &&
          c.dwState == JOB_STATE_COMPLETED)
        catalogComplete = 1;
    }
  }
  int expired = 0;
  // The meaning of dwShowUntil depends on this switch. Under the cleanup algorithm a value below
  // 100 is a mark for expiry, so 99 is expired and 100 is not; otherwise it is a time in seconds.
  if (JOB_flUseCleanUpAlgorithm.load()) {
    expired = i.dwShowUntil < 100 ? 1 : 0;
  } else {
    // Kept in 64 bits so that adding the erasing time to the start time cannot wrap. A start of
    // 1000000 and an erasing time of 86400 give a limit of 1086400.
    QWORD limit = i.dwShowUntil;
    const PolicyFacts policy = FactsOfPolicy(i.iPolicyID);
    // A policy that erases nothing (no erasing time) sets no limit of its own.
    if (policy.found && policy.iErasingTime > 0) limit = static_cast<QWORD>(policy.iErasingTime) + i.dwStartTime;
    // The present time is moved by the zone offset, so the limit is taken as local seconds. The
    // comparison is strict: a job is not expired in the very second of its limit.
    const long long now = static_cast<long long>(NowUtc()) + DATE_ulLocalTimeZoneInSec.load();
    // A limit of 0 means that the job does not expire; without this test it would count as long
    // past.
    expired = limit != 0 && static_cast<long long>(limit) < now ? 1 : 0;
  }
  // -1 tells the client that there is no hidden chain to show; 0 would read as a chain of size
  // zero.
  int hiddenChain = -1;
  if (i.dwShowUntil == KZCLI_HIDDEN_CHAIN_MARK) {
    EVENT_LOG_TRACE(14, KZ_CLI,
                    "KZCLI_COMMAND_TYPE_JOB_INFORMATION: Adding to job [%d] the Hidden chain size which is [%d] KBytes "
                    "because of hidden chain for display\n",
                    iJobId, static_cast<int>(i.dwChainSize));
    hiddenChain = static_cast<int>(i.dwChainSize);
  }
  const int pendingRetry = MGR_IsJobInAbortedPendingRetryJobsList(job) ? 1 : 0;
  int icon = 0;
  if (!KZCLI_GetIconSpecifierForJob(&i, catalogComplete, pendingRetry, expired, &icon)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "getRunInformation: Failed getting Icon Specifier of job ID %d\n", iJobId);
    icon = 0;
  }
  char volume[JOB_BROWSE_TEXT_SIZE + 4];
  KZCLI_RunVolumeName(i.szClassUserFriendlyName, volume, sizeof volume);
  const bool history = iSource == JOB_BROWSE_INFO_FROM_HISTORY;
  // The line has 41 fields known only by their position, so adding or moving one changes what the
  // client reads in all later ones. The volume ID and the restore target are hexadecimal. Empty
  // texts are replaced so that two commas do not meet, and a percentage of -1 is sent as 0.
  snprintf(pszOut, dwSize,
           "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%X,%s,%s,%d,%X,%s,%d,%d,%d,%d,%d,%d,%d,%d,%d,%s,%s,%s,%d,%d,%d,%d,%d,%d,%"
           "d,%d,%d,%s,%d",
           i.iPolicyID, i.iVolumeGroupID, i.iScheduleID, static_cast<int>(i.dwState), static_cast<int>(i.dwType),
           static_cast<int>(i.dwSubType), i.iPercentage == -1 ? 0 : i.iPercentage, static_cast<int>(i.dwStartTime),
           static_cast<int>(i.dwLastUpdated), static_cast<int>(i.dwCatalogJob), static_cast<int>(i.dwSnapshotJob),
           static_cast<int>(i.dwSize), static_cast<unsigned>(i.dwVolumeID), volume, OrMinusOne(i.szJobName),
           static_cast<int>(i.dwCompletionTime), static_cast<unsigned>(i.dwRestoreTo), OrMinusOne(i.szRestoreToName),
           catalogComplete, expired, static_cast<int>(i.dwDBQuiesce), static_cast<int>(i.dwLogsPurged),
           static_cast<int>(i.dwContinuousSnapshot), static_cast<int>(i.dwFlushWithVSS), hiddenChain,
           static_cast<int>(i.dwEnableDR), static_cast<int>(i.dwSubState), OrMinusOne(i.szBackupIntegrityLevel),
           OrMinusOne(i.szDataType), OrMinusOne(i.szSnapshotTag), static_cast<int>(i.dwContentAware),
           history ? static_cast<int>(verifiedAt) : 0, history ? static_cast<int>(verification) : 0,
           i.iRepairJob == -1 ? 0 : i.iRepairJob, static_cast<int>(i.dwSoftMirror), i.iCheckPointJob,
           static_cast<int>(i.dwIndexType), pendingRetry, static_cast<int>(i.dwContSize),
           i.szClientOSInformation[0] ? i.szClientOSInformation : " ", icon);
  return 1;
}

// Returns 1 with a readable sentence about the job, or 0 with a sentence saying that it was not
// found. Except for a missing buffer, the output is therefore filled on failure too, and the
// caller may show it without checking.
int KZCLI_JobSummary(int iJobId, char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  const DWORD job = static_cast<DWORD>(iJobId);
  auto info = std::make_unique<JOB_BROWSE_INFO_def>();
  JOB_BROWSE_INFO_def& i = *info;
  // Only a first guess: ReadEitherFile turns to the other file when the job has just moved between
  // them.
  int source = IsActive(job) ? JOB_BROWSE_INFO_FROM_INPROGRESS : JOB_BROWSE_INFO_FROM_HISTORY;
  // The sign is tested before any file is read, because a negative ID turned into a DWORD would
  // name some very large job ID.
  if (iJobId <= 0 || !ReadEitherFile(job, &source, &i, 1)) {
    snprintf(pszOut, dwSize, "Job [%d] was not found ", iJobId);
    return 0;
  }
  ClearUnread(&i);
  // The names cover four states. A job that is aborting has none of its own and is shown as
  // Unknown.
  const char* state = i.dwState == JOB_STATE_NEW         ? "Initializing"
                      : i.dwState == JOB_STATE_RUNNING   ? "In-Progress"
                      : i.dwState == JOB_STATE_COMPLETED ? "Completed"
                      : i.dwState == JOB_STATE_FAILED    ? "Aborted"
                                                         : "Unknown";
  const char* type = "Unknown";
  if (i.dwType == JOB_TYPE_SNAPSHOT)
    type = i.dwSubType == JOB_SUB_TYPE_FULL           ? "Full"
           : i.dwSubType == JOB_SUB_TYPE_INCREMENTAL  ? "Incremental"
           : i.dwSubType == JOB_SUB_TYPE_DIFFERENTIAL ? "Differential"
                                                      : "Unknown";
  else if (i.dwType == JOB_TYPE_CATALOG)
    type = "Catalog";
  else if (i.dwType == JOB_TYPE_RESTORE)
    type = "Restore";
  char start[64] = "";
  const time_t t = static_cast<time_t>(i.dwStartTime);
  struct tm tmv;
  // asctime_r ends its text with a newline, which would break the one-line summary, and needs at
  // least 26 bytes. If the conversion fails, the start time stays empty.
  if (gmtime_r(&t, &tmv) && asctime_r(&tmv, start)) start[strcspn(start, "\n")] = 0;
  // Scales the full size by the progress and divides by 1024: a dwSize of 204800 at 50 percent
  // shows as 100.00. A negative percentage counts as 0, so the size does not become negative.
  const double size = static_cast<double>(i.dwSize) * (i.iPercentage < 0 ? 0 : i.iPercentage) / 100.0 / 1024.0;
  // A job without the hidden-chain mark shows a chain size of -1.00.
  const double chain = i.dwShowUntil == KZCLI_HIDDEN_CHAIN_MARK ? static_cast<double>(i.dwChainSize) / 1024.0 : -1.0;
  snprintf(pszOut, dwSize,
           "Job [%d] State [%s] Start time [%s] Volume [%s] Type [%s] Sched name [%s] Duration [%d] Size [%0.2f] DB "
           "Quiesce [%d] Purge Exchange Logs [%d] Chain Size [%0.2f]",
           iJobId, state, start, i.szClientName, type, i.szJobName,
           static_cast<int>(i.dwCompletionTime - i.dwStartTime), size, static_cast<int>(i.dwDBQuiesce),
           static_cast<int>(i.dwLogsPurged), chain);
  return 1;
}

// ---- parsers -------------------------------------------------------------------

int KZCLI_ParseSortedRunsRequest(const char* pszText, int* piFileType, int* piKey, int* piDirection) {
  // Parsed into locals first, so the caller's variables change only when all three numbers were
  // read. "1,2,0" and "1, 2, 0" both match, as a blank in the format also accepts no blank.
  int a = 0, b = 0, c = 0;
  if (!pszText || sscanf(pszText, "%d, %d, %d", &a, &b, &c) != 3) return 0;
  *piFileType = a;
  *piKey = b;
  *piDirection = c;
  return 1;
}

// Yields one ID per call and moves the cursor past it. On 0, at the end of the list or at
// something that is not a number, neither the cursor nor the ID is changed.
int KZCLI_NextListedId(const char** ppszCursor, int* piId) {
  const char* p = *ppszCursor;
  if (!p || !*p) return 0;
  char* end = nullptr;
  const long v = strtol(p, &end, 10);
  // strtol returns a long, which can be wider than an int, so the range is checked before
  // narrowing. "12,15" gives 12 and then 15. In "12,,15" the second call meets a comma instead of
  // a digit and the list ends there.
  if (end == p || v < INT32_MIN || v > INT32_MAX) return 0;
  *piId = static_cast<int>(v);
  *ppszCursor = *end ? end + 1 : end;
  return 1;
}

// The labels must appear in exactly this order, and the JobID label carries the schedule's ID.
// "JobID:7,PolicyID:3,Type:1" gives schedule 7, policy 3 and kind 1.
int KZCLI_ParsePolicySnapshotRequest(const char* pszText, int* piSchedule, int* piPolicy, int* piKind) {
  int a = 0, b = 0, c = 0;
  if (!pszText || sscanf(pszText, "JobID:%d,PolicyID:%d,Type:%d", &a, &b, &c) != 3) return 0;
  *piSchedule = a;
  *piPolicy = b;
  *piKind = c;
  return 1;
}

// Here the RunID label carries the job: "RunID:512,Type:2" gives job 512 and kind 2. Both numbers
// are needed, or nothing is stored.
int KZCLI_ParseVolumeSnapshotRequest(const char* pszText, int* piJob, int* piKind) {
  int a = 0, b = 0;
  if (!pszText || sscanf(pszText, "RunID:%d,Type:%d", &a, &b) != 2) return 0;
  *piJob = a;
  *piKind = b;
  return 1;
}

// ---- status questions --------------------------------------------------------------

int KZCLI_CheckActionStatus(int iPolicyId) {
  // A lock that cannot be had in time gives 3, the same answer as for an unknown policy or one
  // with nothing planned.
  if (!MGR_hJobQueuesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SNAPSHOT_LOCK_WAIT_MS))
    return 3;
  int result = 3;
  if (MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iPolicyId)) {
    if (p->dwState == MGR_ACTION_ITEM_STATE_RUNNING) {
      result = 1;
    } else if (p->dwState == MGR_ACTION_ITEM_STATE_SCHEDUALED) {
      // The activation times of the schedules are compared with local time, hence the offset.
      const DWORD now = NowUtc() + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load());
      for (LIST_ENTRY* e = p->sJobIDs.Flink; e && e != &p->sJobIDs; e = e->Flink) {
        const MGR_ACTION_ITEM_ID* id = CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink);
        const MGR_JOB* s = MGR_S_GetMgrJobByID(id->iID, 0);
        // The first full or incremental schedule in the policy's list decides, not the one that is
        // due soonest. Schedules of other types are skipped.
        if (!s || (s->dwType != MGR_JOB_TYPE_FULL && s->dwType != MGR_JOB_TYPE_INCREMENTAL)) continue;
        // MGR_NO_TIME must be tested first, or it would be compared as if it were a real time. A
        // planned time still ahead gives 0, and one already reached gives 5.
        result = s->dwNextActivationTime == MGR_NO_TIME ? 3 : (s->dwNextActivationTime > now ? 0 : 5);
        break;
      }
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}

// After this the next 0x803 starts again from the beginning of the history, and 0x804 reports no
// job until a completed one has been seen.
void KZCLI_ResetActionDone(void) {
  s_dwLastExaminedJob = 0;
  s_dwLastCompletedJob = 0;
}

// ---- snapshots on demand ---------------------------------------------------------------

int KZCLI_BuildSnapshotText(char* pszOut, DWORD dwSize, int iKind, DWORD dwSignature, DWORD dwLastValid,
                            const char* pszParameters) {
  if (!dwSize) return 0;
  pszOut[0] = 0;
  // Incremental and differential snapshots need an earlier valid one to build on. Without it any
  // kind becomes a full snapshot, even a kind that would otherwise be refused.
  if (iKind == KZCLI_SNAPSHOT_FULL || !dwLastValid) {
    // No blank before the parameters, because the text made by Parameters starts with one.
    // Signature 0x1a2b gives "1a2b FULL |1,...".
    snprintf(pszOut, dwSize, "%x FULL%s", static_cast<unsigned>(dwSignature), pszParameters);
  } else if (iKind == KZCLI_SNAPSHOT_INCREMENTAL) {
    // This form pads the signature to eight digits and names the base job: signature 0x1a2b with
    // base 57 gives "00001a2b INCREMENTAL JOB57" followed by the parameters.
    snprintf(pszOut, dwSize, "%08x INCREMENTAL JOB%d %s", static_cast<unsigned>(dwSignature),
             static_cast<int>(dwLastValid), pszParameters);
  } else if (iKind == KZCLI_SNAPSHOT_DIFFERENTIAL) {
    // The differential form carries no signature; the base job alone ties it to its volume.
    snprintf(pszOut, dwSize, "DIFFERENTIAL JOB%d %s", static_cast<int>(dwLastValid), pszParameters);
  } else {
    // An unknown kind leaves the output as the empty string set above, so no half-built text
    // reaches the job queue.
    return 0;
  }
  return 1;
}

namespace {

// Filled either from a schedule or from the stored view of an earlier job. Both places use a plain
// brace list, so the order of the fields here must not change without changing them.
struct SnapshotValues {
  DWORD flContentAware, flVSSFlush, flQuiesce, flPurge;
  INT iPolicy, iSchedule, iVolumeGroup;
};

// Gives nine numbers and three names, parted by bars, with a leading blank. An incremental with
// only the VSS flush set, for policy 3, schedule 7 and group 2, starts " |1,0,1,0,0,0,3,7,2|"; the
// sixth number turns to 1 for a differential.
std::string Parameters(const SnapshotValues& v, int iKind, const char* pszVolume, const char* pszSchedule,
                       const char* pszThird) {
  char text[4 * MGR_NAME_SIZE + 256];
  snprintf(text, sizeof text, " |%d,%d,%d,%d,%d,%d,%d,%d,%d|%s|%s|%s", 1, static_cast<int>(v.flContentAware),
           static_cast<int>(v.flVSSFlush), static_cast<int>(v.flQuiesce), static_cast<int>(v.flPurge),
           iKind == KZCLI_SNAPSHOT_DIFFERENTIAL ? 1 : 0, v.iPolicy, v.iSchedule, v.iVolumeGroup, pszVolume,
           pszSchedule, pszThird);
  return text;
}

// Builds and adds one snapshot of a volume; the caller holds the job-queues
// lock. 1 added, 0 refused.
int AddOneSnapshot(MGR_ACTION_ITEM_def* psPolicy, int iKind, DWORD dwSignature, const char* pszVolume,
                   const std::string& parameters) {
  DWORD mounted = 0, mountedSignature = 0;
  // When the volume is mounted, the signature it reports now replaces the one the caller knew, and
  // both the search for the base snapshot and the job text use it.
  if (JOB_S_GetMountedVolumeSignature(pszVolume, &mounted, &mountedSignature) && mounted)
    dwSignature = mountedSignature;
  const DWORD last = JOB_S_GetLastHistoryValidSnapShot(psPolicy->iID, dwSignature);
  char text[KZCLI_S3_CAPACITY * 2];
  if (!KZCLI_BuildSnapshotText(text, sizeof text, iKind, dwSignature, last, parameters.c_str())) return 0;
  // Only a result of exactly 1 counts as added; any other answer of the queue is a refusal.
  return JOB_S_Add(JOB_TYPE_SNAPSHOT, text, psPolicy, 1) == 1 ? 1 : 0;
}

// 1 when a cleanup or a manual chain erase holds the chain (customer-log
// 5512 with the cleanup's text when the cleanup refused).
bool HeldByCleanup(INT iPolicy, DWORD dwSignature) {
  char text[DM_CLEANUP_DESCRIPTION_SIZE] = "";
  const bool allowed = DM_CLEANUP_S_IsOperationAllowed(static_cast<DWORD>(iPolicy), dwSignature,
                                                       DM_CLEANUP_OPERATION_SNAPSHOT, text) == 1;
  if (!allowed) CLOG_Add(MGR_CLOG_CLEANUP_REFUSED_SNAPSHOT, text);
  // The manual-erase flag is not tied to one chain: while it is set, every request is held. If it
  // is the only reason, nothing is written to the customer log.
  return !allowed || JOB_flInManualEraseChain.load();
}

// Takes a lock within the snapshot commands' wait; false after the trace
// "<caller> : Failed - <what> busy" naming the requesting client.
bool TakeForClient(M_SEMAPHORE_HANDLE_def* psLock, const char* pszCaller, const char* pszWhat, DWORD ip, int port) {
  // A lock that was never created counts as busy too. After true, the caller must give the lock
  // back on each of its paths.
  if (psLock && M_SemaphoreTakeWithTimeout(psLock, KZCLI_SNAPSHOT_LOCK_WAIT_MS)) return true;
  EVENT_LOG_TRACE(12, KZ_CLI, "%s : Failed - %s busy. Requesting Brisko Manager: [0x%x:%d] \n", pszCaller, pszWhat,
                  static_cast<unsigned>(ip), port);
  return false;
}

}  // namespace

// Adds one snapshot job for each usable volume in each volume group of the policy. The job-queues
// lock is held from the lookup to the end, so the policy, its schedule and its groups stay valid
// and its state changes together with the queue.
int KZCLI_AddSnapshotsToPolicy(JavaClientInfo* psClient, int iScheduleId, int iPolicyId, int iKind) {
  const DWORD ip = psClient ? psClient->dwIPAddress : 0;
  const int port = psClient ? psClient->wPort : 0;
  if (!MGR_hJobQueuesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SNAPSHOT_LOCK_WAIT_MS))
    return KZCLI_SNAP_BUSY;
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(iPolicyId);
  const MGR_JOB* schedule = policy ? MGR_S_GetMgrJobByID(iScheduleId, 0) : nullptr;
  int result = KZCLI_SNAP_NOT_FOUND;
  if (!policy || !schedule) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return KZCLI_SNAP_NOT_FOUND;
  }
  // A running policy takes no further snapshots, so a repeated request does not queue the same
  // volumes twice.
  if (policy->dwState == MGR_ACTION_ITEM_STATE_RUNNING) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return KZCLI_SNAP_RUNNING;
  }
  EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_AddSnapshotsToPolicy : Adding a snapshot to a chain by Brisko Manager: [0x%x:%d] \n",
                  static_cast<unsigned>(ip), port);
  // Set before the jobs go in; taken back after the loops if none was added.
  policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
  policy->szScriptParameters[0] = 0;
  // What one volume group met is not undone by the next: a refusal by the
  // cleanup (5) outweighs a refused job (2), which outweighs success.
  int added = 0;
  bool anyGroup = false, held = false, refused = false;
  for (LIST_ENTRY* e = policy->sClassIDs.Flink; e && e != &policy->sClassIDs; e = e->Flink) {
    const MGR_ACTION_ITEM_ID* id = CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink);
    MGR_CLASS* group = MGR_S_GetClassByID(id->iID);
    // An ID whose group no longer exists is passed over and does not count as a group found.
    if (!group) continue;
    anyGroup = true;
    for (LIST_ENTRY* v = group->sVolumes.Flink; v && v != &group->sVolumes; v = v->Flink) {
      const MGR_CLASS_VOLUME* volume = CONTAINING_RECORD(v, MGR_CLASS_VOLUME, sLink);
      // A volume without a signature cannot be matched to a chain. It is skipped without counting
      // as refused.
      if (!volume->dwSignature) continue;
      // Only this volume is left out; the remaining volumes and groups are still tried.
      if (HeldByCleanup(policy->iID, volume->dwSignature)) {
        held = true;
        continue;
      }
      const SnapshotValues values = {schedule->flContentAware, schedule->flVSSFlush, schedule->flQuiescing,
                                     schedule->flPurgeExchangeLogs, policy->iID, schedule->iID, group->iID};
      const std::string parameters = Parameters(values, iKind, volume->szVolume, schedule->szName, group->szName);
      if (AddOneSnapshot(policy, iKind, volume->dwSignature, volume->szVolume, parameters)) {
        ++added;
      } else {
        EVENT_LOG_TRACE(12, KZ_CLI,
                        "KZCLI_AddSnapshotsToPolicy : Couldn't add a snapshot on volume signature [%x], by Brisko "
                        "Manager: [0x%x:%d] \n",
                        static_cast<unsigned>(volume->dwSignature), static_cast<unsigned>(ip), port);
        refused = true;
      }
    }
  }
  // With one volume added, one held by the cleanup and one refused, the answer is
  // KZCLI_SNAP_CLEANUP, although the added snapshot will still run.
  result = !anyGroup ? KZCLI_SNAP_NOT_FOUND
           : held    ? KZCLI_SNAP_CLEANUP
           : refused ? KZCLI_SNAP_NOT_FOUND
                     : KZCLI_SNAP_DONE;
  // A single added job is enough to keep the policy running, even if the result reports a failure.
  // With none added there is no job to end the run, so the state must be put back here.
  if (!added) policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  if (result == KZCLI_SNAP_NOT_FOUND)
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_AddSnapshotsToPolicy : At least one of the immediate snapshots couldn't be scheduled to "
                    "policy [%d], by Brisko Manager: [0x%x:%d] \n",
                    iPolicyId, static_cast<unsigned>(ip), port);
  if (result == KZCLI_SNAP_CLEANUP)
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_AddSnapshotsToPolicy : one of the immediate snapshots was locked by cleanup process. policy "
                    "[%d], by Brisko Manager: [0x%x:%d] \n",
                    iPolicyId, static_cast<unsigned>(ip), port);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}

// Takes a snapshot of the volume of an earlier job, with that job's policy, schedule and options
// read from the history. The two locks are taken one after the other and not nested: the
// configuration-files lock is given back before the job-queues lock is asked for.
int KZCLI_AddIndividualSnapshot(JavaClientInfo* psClient, int iJobId, int iKind) {
  const DWORD ip = psClient ? psClient->dwIPAddress : 0;
  const int port = psClient ? psClient->wPort : 0;
  if (!TakeForClient(MGR_hConfigurationFilesProtectionSemaphore, "KZCLI_AddIndividualSnapshot", "Configuration", ip,
                     port))
    return KZCLI_SNAP_BUSY;
  auto info = std::make_unique<JOB_BROWSE_INFO_def>();
  JOB_BROWSE_INFO_def& i = *info;
  memset(&i, 0, sizeof i);
  // Only the fields used to build the new job are requested.
  i.iPolicyID = i.iScheduleID = i.iVolumeGroupID = 1;
  i.dwVolumeID = i.dwContentAware = i.dwFlushWithVSS = i.dwDBQuiesce = i.dwPurgeLogsRequired = 1;
  i.szClassUserFriendlyName[0] = i.szJobName[0] = i.szClientName[0] = 1;
  const int read = iJobId > 0 && KZCLI_S_GetJOBBrowseInfoFromFileByID(static_cast<DWORD>(iJobId),
                                                                      JOB_BROWSE_INFO_FROM_HISTORY, &i, 1, 1);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  // A job that is not in the history, perhaps because it has not been recorded yet, is answered as
  // a running chain instead of as not found.
  if (!read) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_AddIndividualSnapshot : Failed - chain might be busy. Requesting Brisko Manager: [0x%x:%d] \n",
                    static_cast<unsigned>(ip), port);
    return KZCLI_SNAP_RUNNING;
  }
  char chain[CHAIN_MGR_DESCRIPTION_SIZE] = "";
  CHAIN_MGR_S_GetChainDescription(static_cast<DWORD>(i.iPolicyID), i.dwVolumeID, chain);
  if (!TakeForClient(MGR_hJobQueuesProtectionSemaphore, "KZCLI_AddIndividualSnapshot", "Jobs queue", ip, port))
    return KZCLI_SNAP_BUSY;
  int result = KZCLI_SNAP_DONE;
  // Looked up under the lock, since the policy may have been deleted since the earlier job ran.
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(i.iPolicyID);
  if (!policy) {
    result = KZCLI_SNAP_NOT_FOUND;
  } else if (HeldByCleanup(i.iPolicyID, i.dwVolumeID)) {
    result = KZCLI_SNAP_CLEANUP;
  } else if (policy->dwState == MGR_ACTION_ITEM_STATE_RUNNING) {
    result = KZCLI_SNAP_RUNNING;
  } else {
    // The earlier tests and this change happen under one hold of the lock, so two requests cannot
    // both find the policy idle.
    policy->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    policy->szScriptParameters[0] = 0;
    const SnapshotValues values = {i.dwContentAware, i.dwFlushWithVSS, i.dwDBQuiesce, i.dwPurgeLogsRequired,
                                   i.iPolicyID, i.iScheduleID, i.iVolumeGroupID};
    // The names come from the old job's view; szClientName takes the place that the volume group's
    // name has in KZCLI_AddSnapshotsToPolicy.
    std::string parameters = Parameters(values, iKind, i.szClassUserFriendlyName, i.szJobName, i.szClientName);
    // The cut falls on the end of the text, so the last name loses characters first and the
    // numbers at the front stay whole.
    if (parameters.size() > 249) parameters.resize(249);
    if (!AddOneSnapshot(policy, iKind, i.dwVolumeID, i.szClassUserFriendlyName, parameters)) {
      policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
      result = KZCLI_SNAP_NOT_FOUND;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}

int KZCLI_CheckChainStatus(JavaClientInfo* psClient, int iPolicyId, int flTakeLock) {
  (void)psClient;
  // With flTakeLock 0 the caller must already hold the job-queues lock, because the policy is read
  // without further protection.
  if (flTakeLock && (!MGR_hJobQueuesProtectionSemaphore ||
                     !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SNAPSHOT_LOCK_WAIT_MS)))
    return 3;
  // 1 means that nothing stands in the way, and a policy that cannot be found gets this answer
  // too. 4 means running, and 3 that the lock could not be had.
  int result = 1;
  if (const MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iPolicyId)) {
    if (p->dwState == MGR_ACTION_ITEM_STATE_RUNNING) result = 4;
  } else {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_CheckChainStatus: Cannot find policy [%d], but will return success anyway\n",
                    iPolicyId);
  }
  if (flTakeLock) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}

// Finds the policy and volume of a recorded snapshot and then asks one of two questions. Mode 1
// asks whether the system is idle and the chain unlocked; other modes ask whether the policy is
// running.
int KZCLI_CheckChainStatusBySnapshotID(JavaClientInfo* psClient, int iJobId, int iMode) {
  const DWORD ip = psClient ? psClient->dwIPAddress : 0;
  const int port = psClient ? psClient->wPort : 0;
  // A busy lock gives 4, the same answer as a locked chain, so a client that cannot be answered
  // treats the chain as in use.
  if (!TakeForClient(MGR_hConfigurationFilesProtectionSemaphore, "KZCLI_CheckChainStatusBySnapshotID", "Configuration",
                     ip, port))
    return 4;
  JOB_BROWSE_INFO_def i;
  memset(&i, 0, sizeof i);
  i.iPolicyID = 1;
  i.dwVolumeID = 1;
  const int read = iJobId > 0 && KZCLI_S_GetJOBBrowseInfoFromFileByID(static_cast<DWORD>(iJobId),
                                                                      JOB_BROWSE_INFO_FROM_HISTORY, &i, 1, 1);
  // Given back before the checks below, which take or consult other locks.
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (!read) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "RETENTION_OP_TYPE_LIST_ERASE : Failed - chain might be busy. Requesting Brisko Manager: [0x%x:%d] \n",
                    static_cast<unsigned>(ip), port);
    return 4;
  }
  if (iMode != 1) return KZCLI_CheckChainStatus(psClient, i.iPolicyID, 1);
  // Tested before the chain itself, so 3 (system not idle) hides whether the chain is also locked.
  if (!AVER_IsSystemInIdleState()) return 3;
  if (WinUtils_S_IsChainLocked(static_cast<DWORD>(i.iPolicyID), i.dwVolumeID)) return 4;
  return 1;
}

// ---- commands --------------------------------------------------------------------------

namespace {

int RunsIdsCommand(KZCLI_EXEC_def* e) {
  // Anything but the history value selects the in-progress file.
  const int source = e->iInteger == JOB_BROWSE_INFO_FROM_HISTORY ? JOB_BROWSE_INFO_FROM_HISTORY
                                                                 : JOB_BROWSE_INFO_FROM_INPROGRESS;
  char* out = ReplyText(e);
  DWORD used = 0;
  // The opening comma gives each ID a comma on both sides, as in ",12,15,", so a client can search
  // for ",12," without matching 112.
  Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, ",");
  DWORD previous = 0;
  // 0 both starts the walk and ends it. The comparison with the previous ID stops the loop if the
  // reader hands back the same ID again.
  for (DWORD id = JOB_S_GetNextJobIDInFile(0, source, 1); id && id != previous;
       previous = id, id = JOB_S_GetNextJobIDInFile(id, source, 1)) {
    DWORD type = 0, subType = 0;
    if (!TypeOf(id, 1, &type, &subType, source) || type == 0 || type == JOB_TYPE_CATALOG ||
        subType == JOB_SUB_TYPE_CONSOLIDATION)
      continue;
    char item[16];
    snprintf(item, sizeof item, "%d,", static_cast<int>(id));
    // A full buffer ends the list after the last whole ID; what was collected is still sent.
    if (!Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, item)) break;
  }
  return DataReply(e, used);
}

int RunInfoCommand(KZCLI_EXEC_def* e) {
  INT source = JOB_BROWSE_INFO_FROM_HISTORY;
  // String 1 names the file as 0 or 1. When it is missing, not a number or something else, source
  // 1 is used.
  if (!KZCLI_ParseDecimal(e->pszString1, &source) || (source != 0 && source != 1)) source = 1;
  if (!MGR_hConfigurationFilesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, KZCLI_RUN_LOCK_WAIT_MS)) {
    e->iInteger = 0;
    return 1;
  }
  char text[KZCLI_RUN_INFO_SIZE];
  // The last argument is 0 because the configuration-files lock is already held here.
  const int r = getRunInformation(text, sizeof text, e->iInteger, source, e->dwIPAddress, e->wPort, 0);
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  // A failed read sends an empty string 3, and iInteger then carries the 0.
  snprintf(e->pszString3, e->dwString3Capacity, "%s", r ? text : "");
  e->iInteger = r;
  return 1;
}

int UpdatedRunsCommand(KZCLI_EXEC_def* e) {
  // The session belongs to this client's address and port and must be returned under the same
  // pair. Leaving the loop early still passes through the return below.
  if (!TakeHistorySession(e->dwIPAddress, e->wPort)) {
    e->iInteger = 0;
    return 1;
  }
  char* out = ReplyText(e);
  DWORD used = 0;
  Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, "$");
  // Each call is given the last ID and yields the next updated job for this client; 0 asks for the
  // first and also ends the list.
  for (DWORD id = GetNextUpdatedJOB(e->dwIPAddress, e->wPort, 0); id;
       id = GetNextUpdatedJOB(e->dwIPAddress, e->wPort, id)) {
    DWORD type = 0, subType = 0;
    // The history session holds the configuration-files lock.
    if (!TypeOf(id, 0, &type, &subType, JOB_BROWSE_INFO_FROM_INPROGRESS) || type == JOB_TYPE_CATALOG ||
        subType == JOB_SUB_TYPE_CONSOLIDATION)
      continue;
    char item[16];
    snprintf(item, sizeof item, "%d$", static_cast<int>(id));
    if (!Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, item)) break;
  }
  ReturnHistorySession(e->dwIPAddress, e->wPort);
  return DataReply(e, used);
}

int RunJobsCommand(KZCLI_EXEC_def* e) {
  if (!MGR_hConfigurationFilesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, KZCLI_RUN_LOCK_WAIT_MS)) {
    e->iInteger = 0;
    return 1;
  }
  char* out = ReplyText(e);
  DWORD used = 0;
  out[0] = 0;
  char text[KZCLI_RUN_INFO_SIZE];
  const char* cursor = e->pszString1;
  int id = 0;
  bool first = true;
  // Answers follow the order of the request. A job that cannot be read still gets a record,
  // KZCLI_OBSOLETE_RECORD, so that later ones keep their places.
  while (KZCLI_NextListedId(&cursor, &id)) {
    // The history first, then the in-progress file.
    if (!getRunInformation(text, sizeof text, id, JOB_BROWSE_INFO_FROM_HISTORY, e->dwIPAddress, e->wPort, 0))
      snprintf(text, sizeof text, "%s", KZCLI_OBSOLETE_RECORD);
    const char separator[2] = {KZCLI_RUN_SEPARATOR, 0};
    if ((!first && !Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, separator)) ||
        !Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, text))
      break;
    first = false;
  }
  M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  // With nothing collected, a single zero byte is sent, so the reply has a length of 1 instead of
  // 0.
  if (!used) {
    out[0] = 0;
    return DataReply(e, 1);
  }
  return DataReply(e, used);
}

// A job the sorted listing found in the table.
struct SortedEntry {
  // A copy of what the later steps need, so that nothing points into the table once its walk has
  // ended.
  DWORD dwJobID, dwType;
};

// Whether the sorted listing hides a restore: its view cannot be read, or,
// outside technician mode under the cleanup's rule, the snapshot it
// restored is gone or due for erasure.
bool HiddenRestore(DWORD dwJobId, bool technician, bool cleanup) {
  JOB_BROWSE_INFO_def i;
  memset(&i, 0, sizeof i);
  i.dwRestoreOfJob = 1;
  if (!KZCLI_pfnGetJOBBrowseInfo(dwJobId, JOB_BROWSE_INFO_FROM_HISTORY, &i, 1, 1)) {
    // Requested anew, as the failed read may have altered the structure.
    memset(&i, 0, sizeof i);
    i.dwRestoreOfJob = 1;
    if (!KZCLI_pfnGetJOBBrowseInfo(dwJobId, JOB_BROWSE_INFO_FROM_INPROGRESS, &i, 1, 1)) return true;
  }
  // Technician mode shows every restore whose view can be read, and without the cleanup algorithm
  // there is no erasure mark to judge by.
  if (technician || !cleanup) return false;
  JOB_BROWSE_INFO_def r;
  memset(&r, 0, sizeof r);
  r.dwShowUntil = 1;
  return !KZCLI_pfnGetJOBBrowseInfo(i.dwRestoreOfJob, JOB_BROWSE_INFO_FROM_HISTORY, &r, 1, 1) || r.dwShowUntil < 100;
}

int SortedRunsCommand(KZCLI_EXEC_def* e) {
  int fileType = 0, key = 0, direction = 0;
  if (!KZCLI_ParseSortedRunsRequest(e->pszString1, &fileType, &key, &direction)) return 1;
  auto filter = std::make_unique<JOBMF_CRITERIA_def>();
  memset(filter.get(), 0, sizeof *filter);
  // The parser gets a writable copy, so string 2 of the request stays as it was sent.
  std::string filterText(e->pszString2);
  const DWORD parsed = JOBMF_S_ParseFilterSpecString(filterText.data(), filter.get());
  if (parsed >= KZCLI_FILTER_REFUSED) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_QueLM_Exec_Command: JOBMF_S_ParseFilterSpecString cannot process string size greater than %d",
                    static_cast<int>(KZCLI_FILTER_REFUSED));
    return 1;
  }
  char* out = ReplyText(e);
  DWORD used = 0;
  Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, ",");
  // File type 0 asks for nothing: the reply is the lone comma, and the table is not touched.
  if (fileType == 0) return DataReply(e, used);
  // Translates the client's sort key to a column of the table: key 1 sorts by column 6 and key 6
  // by column 4. Keys outside 0 to 8 fall back to column 0, which also keeps the index inside the
  // array.
  static const int columns[] = {0, 6, 1, 2, 3, 5, 4, 7, 8};
  const int column = key >= 0 && key <= 8 ? columns[key] : 0;
  const bool technician = e->psSession && e->psSession->flTechnicianMode;
  const DWORD started = DATE_S_GetTimeInMilisecs();
  EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_GET_SORTED_RUNS: Started at [%d]\n", static_cast<int>(started));
  void* data = nullptr;
  static int s_iUntouched;
  // Only the address matters. It gives the cursor a value that is not null, so a null after the
  // first call can be read as the time-out.
  void* cursor = &s_iUntouched;
  DWORD value = 0;
  int items = 0;
  // 1 and above sorts forwards; 0 and negative numbers sort backwards.
  const bool backwards = direction < 1;
  int more = backwards ? TBLINDX_S_GetLast(JOB_sIndexedTableOfSnapShots, column, &data, &value, &cursor,
                                           KZCLI_SORT_LOCK_WAIT_MS)
                       : TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, column, &data, &value, &cursor,
                                            KZCLI_SORT_LOCK_WAIT_MS);
  // A time-out clears the cursor; an empty table leaves it as it was.
  const bool held = cursor != nullptr;
  const bool cleanup = JOB_flUseCleanUpAlgorithm.load() != 0;
  // The table's walk reads only the table; the job records and views are
  // read after it is given back (the job-queues lock is never taken under it).
  std::vector<SortedEntry> found;
  while (more && data) {
    const JOB_INDEX_INFO_def* n = static_cast<const JOB_INDEX_INFO_def*>(data);
    // Below 100 is the same expiry mark that getRunInformation uses under the cleanup algorithm;
    // technician mode still lists such snapshots.
    const bool dueForErasure = n->dwType == JOB_TYPE_SNAPSHOT && cleanup && !technician && n->dwShowUntil < 100;
    // The comparison drops catalogs and any type numbered above them.
    if (n->dwType < JOB_TYPE_CATALOG && !dueForErasure && JOBMF_S_CheckFilterQualificationByIndex(n, filter.get()))
      found.push_back({n->dwJobID, n->dwType});
    more = backwards ? TBLINDX_S_GetPrevious(JOB_sIndexedTableOfSnapShots, column, &data, &value, &cursor)
                     : TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, column, &data, &value, &cursor);
  }
  // Needed for an empty table as well, since its lock was taken, but not after a time-out, when
  // there is nothing to give back.
  if (held) TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots);
  // Snapshots whose record carries the discard mark.
  std::vector<char> discarded(found.size(), 0);
  // If the lock cannot be had, the marks stay 0 and the listing goes out without this filter
  // instead of failing.
  if (MGR_hJobQueuesProtectionSemaphore &&
      M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SNAPSHOT_LOCK_WAIT_MS)) {
    for (size_t k = 0; k < found.size(); ++k) {
      if (found[k].dwType != JOB_TYPE_SNAPSHOT) continue;
      const JOB_RECORD_def* j = JOB_S_GetActiveJobByID(found[k].dwJobID);
      // A job leaves the active queue when it ends, so the finished ones are searched next. A
      // snapshot with no record in either is kept in the list.
      if (!j) j = JOB_S_GetFinishedJobByID(found[k].dwJobID);
      discarded[k] = j && j->flDiscard ? 1 : 0;
    }
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  for (size_t k = 0; k < found.size(); ++k) {
    if (discarded[k]) continue;
    // Restores are checked here, after both locks are given back, because each check reads job
    // views from the files.
    if (found[k].dwType == JOB_TYPE_RESTORE && HiddenRestore(found[k].dwJobID, technician, cleanup)) continue;
    char item[16];
    snprintf(item, sizeof item, "%d,", static_cast<int>(found[k].dwJobID));
    if (!Append(out, KZ_AGENT_REPLY_BUFFER_SIZE, &used, item)) break;
    ++items;
  }
  const DWORD ended = DATE_S_GetTimeInMilisecs();
  EVENT_LOG_TRACE(14, KZ_CLI,
                  "KZCLI_COMMAND_GET_SORTED_RUNS: Ended at [%d] (delta is %d)(number of items %d)(file type %d)\n",
                  static_cast<int>(ended), static_cast<int>(ended - started), items, fileType);
  return DataReply(e, used);
}

int JobInformationCommand(KZCLI_EXEC_def* e) {
  char text[KZCLI_RUN_INFO_SIZE];
  // The text is filled for an unknown job too, so string 3 then carries the not-found sentence
  // while iInteger is 0.
  e->iInteger = KZCLI_JobSummary(e->iInteger, text, sizeof text);
  snprintf(e->pszString3, e->dwString3Capacity, "%s", text);
  return 1;
}

// The date folder of a snapshot's catalog version: its time as a restore
// date, and the ID of the catalog that holds the version plus 10000.
int DateDirCommand(KZCLI_EXEC_def* e) {
  // The request's ID must be read before iInteger is cleared for the answer. A negative ID becomes
  // 0 and ends in the failure branch.
  const DWORD snapshot = e->iInteger > 0 ? static_cast<DWORD>(e->iInteger) : 0;
  e->pszString3[0] = 0;
  e->iInteger = 0;
  JOB_BROWSE_INFO_def i;
  memset(&i, 0, sizeof i);
  i.dwCatalogJob = 1;
  DWORD base = 0, version = 0, time = 0;
  if (snapshot && KZCLI_S_GetJOBBrowseInfoFromFileByID(snapshot, JOB_BROWSE_INFO_FROM_HISTORY, &i, 1, 1) &&
      i.dwType == JOB_TYPE_SNAPSHOT && i.dwCatalogJob) {
    version = i.dwCatalogJob;
    JOB_BROWSE_INFO_def c;
    memset(&c, 0, sizeof c);
    c.dwIncrementingCatalog = 1;
    // An incremental catalog is kept as a version inside the one it increments. If catalog 57
    // increments 40, base is 40 and version 57; a catalog that increments none is its own base.
    if (KZCLI_S_GetJOBBrowseInfoFromFileByID(version, JOB_BROWSE_INFO_FROM_HISTORY, &c, 1, 1))
      base = c.dwIncrementingCatalog ? c.dwIncrementingCatalog : version;
  }
  // base is still 0 if the snapshot, its catalog job or the catalog's view was not found. String 3
  // stays empty and iInteger 0.
  if (!base || !Catalog_S_GetCatalogTime(&time, base, version)) {
    printf("Couldn't get Incremental Catalog ID.\n");
    return 1;
  }
  char date[64] = "";
  DATE_CreateDateRestore(time + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load()), date);
  snprintf(e->pszString3, e->dwString3Capacity, "%s", date);
  // For base 40 the client receives 10040 and must subtract 10000 to get the catalog's ID.
  e->iInteger = static_cast<INT>(base + 10000);
  return 1;
}

int CheckActionStatusCommand(KZCLI_EXEC_def* e) {
  e->iInteger = KZCLI_CheckActionStatus(e->iInteger);
  return 1;
}

// Reports one newly recorded job of the policy per call, so a client calls it repeatedly to go
// through them. 4 means that there is no new job or that the policy number could not be read.
int CheckActionDoneCommand(KZCLI_EXEC_def* e) {
  INT policy = 0;
  if (!KZCLI_ParseDecimal(e->pszString1, &policy)) {
    e->iInteger = 4;
    return 1;
  }
  // A non-zero iInteger starts over from the first job of the history.
  if (e->iInteger) s_dwLastExaminedJob = 0;
  DWORD previous = s_dwLastExaminedJob.load();
  int result = 4;
  // IDs must rise from one step to the next; the walk stops at the first that does not, which also
  // protects against an endless loop.
  for (DWORD id = JOB_S_GetNextJobIDInFile(previous, JOB_BROWSE_INFO_FROM_HISTORY, 1); id && id > previous;
       previous = id, id = JOB_S_GetNextJobIDInFile(id, JOB_BROWSE_INFO_FROM_HISTORY, 1)) {
    auto info = std::make_unique<JOB_BROWSE_INFO_def>();
    JOB_BROWSE_INFO_def& i = *info;
    memset(&i, 0, sizeof i);
    i.iPolicy = i.dwState = 1;
    i.szClassUserFriendlyName[0] = 1;
    if (!KZCLI_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, &i, 1, 1) || i.iPolicy != policy ||
        i.dwType == JOB_TYPE_CATALOG)
      continue;
    // Only a job that is reported moves the mark. Jobs skipped above do not, and are looked at
    // again by the next call.
    s_dwLastExaminedJob = id;
    const char* letter = strstr(i.szClassUserFriendlyName, "VolLetter");
    // Without a drive letter to report, the answer is 3, whether or not the job completed.
    if (!letter) {
      result = 3;
      break;
    }
    letter += strlen("VolLetter");
    if (*letter == ' ') ++letter;
    const int drive = static_cast<unsigned char>(*letter);
    if (i.dwState == JOB_STATE_COMPLETED) {
      s_dwLastCompletedJob = id;
      // The upper half carries the drive letter's character code and the lower half the outcome, 2
      // for completed and 5 for anything else. For drive C (67) this gives 4390914, or 4390917 if
      // it did not complete.
      result = (drive << 16) + 2;
    } else {
      result = (drive << 16) + 5;
    }
    break;
  }
  e->iInteger = result;
  return 1;
}

int LastRunIdCommand(KZCLI_EXEC_def* e) {
  const DWORD last = s_dwLastCompletedJob.load();
  // The ID is sent whatever the outcome, as 0 when no completed job has been seen since the start
  // or the last reset.
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(last));
  JOB_BROWSE_INFO_def i;
  memset(&i, 0, sizeof i);
  i.iPolicy = 1;
  // iInteger still holds the policy asked about while this is evaluated and is replaced by the
  // answer afterwards. The answer is 1 only if the remembered job belongs to that policy.
  e->iInteger = last && KZCLI_S_GetJOBBrowseInfoFromFileByID(last, JOB_BROWSE_INFO_FROM_HISTORY, &i, 1, 1) &&
                        i.iPolicy == e->iInteger
                    ? 1
                    : 0;
  return 1;
}

int AbortCurrentRunsCommand(KZCLI_EXEC_def* e) {
  KZCLI_AbortCurrentRuns(e->psSession, e->pszString1, e->iInteger, e->dwIPAddress);
  // Says that the request was handled, not that any job was aborted; the outcome of the abort is
  // not passed on.
  e->iInteger = 1;
  return 1;
}

int AddSnapshotToPolicyCommand(KZCLI_EXEC_def* e) {
  int schedule = 0, policy = 0, kind = 0;
  // A request that does not parse is answered like an unknown policy.
  e->iInteger = KZCLI_ParsePolicySnapshotRequest(e->pszString1, &schedule, &policy, &kind)
                    ? KZCLI_AddSnapshotsToPolicy(e->psSession, schedule, policy, kind)
                    : KZCLI_SNAP_NOT_FOUND;
  return 1;
}

int AddSnapshotToVolumeCommand(KZCLI_EXEC_def* e) {
  int job = 0, kind = 0;
  e->iInteger = KZCLI_ParseVolumeSnapshotRequest(e->pszString1, &job, &kind)
                    ? KZCLI_AddIndividualSnapshot(e->psSession, job, kind)
                    : KZCLI_SNAP_NOT_FOUND;
  return 1;
}

int CheckChainBusyCommand(KZCLI_EXEC_def* e) {
  // Mode 1 asks about the idle state and the chain's lock, so a running policy is not looked at
  // here.
  e->iInteger = KZCLI_CheckChainStatusBySnapshotID(e->psSession, e->iInteger, 1);
  return 1;
}

}  // namespace

int KZCLI_S_RegisterRunCommands(void) {
  // The last column is 1 for the handlers that answer through the reply buffer with DataReply, and
  // 0 for those that answer in iInteger and string 3. A new command needs a row here with the
  // value that fits its way of replying.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x505, RunsIdsCommand, KZCLI_CLASS_LOGON, 1},
      {0x506, RunInfoCommand, KZCLI_CLASS_LOGON, 0},
      {0x508, UpdatedRunsCommand, KZCLI_CLASS_LOGON, 1},
      {0x510, RunJobsCommand, KZCLI_CLASS_LOGON, 1},
      {0x525, SortedRunsCommand, KZCLI_CLASS_LOGON, 1},
      {0x536, JobInformationCommand, KZCLI_CLASS_LOGON, 0},
      {0x705, DateDirCommand, KZCLI_CLASS_LOGON, 0},
      {0x802, CheckActionStatusCommand, KZCLI_CLASS_LOGON, 0},
      {0x803, CheckActionDoneCommand, KZCLI_CLASS_LOGON, 0},
      {0x804, LastRunIdCommand, KZCLI_CLASS_LOGON, 0},
      {0x1230, AbortCurrentRunsCommand, KZCLI_CLASS_LOGON, 0},
      {0x1274, CheckChainBusyCommand, KZCLI_CLASS_LOGON, 0},
      {0x1320, AddSnapshotToPolicyCommand, KZCLI_CLASS_LOGON, 0},
      {0x1321, AddSnapshotToVolumeCommand, KZCLI_CLASS_LOGON, 0},
  };
  return KZCLI_S_SetCommandHandlers(rows);
}
