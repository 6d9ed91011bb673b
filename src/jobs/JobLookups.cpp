// Job look-ups (JobLookups.h) and the job an agent should keep.
#include "jobs/JobLookups.h"

#include "foundation/Date.h"
#include "foundation/TableIndex.h"
#include "jobs/JobConfLock.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "foundation/EventLog.h"
#include "volumes/VMDB.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One property of a history record, read under the record's lock.
bool HistoryValue(DWORD id, const char* key, std::string* out) {
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!db || !QVDB_ACCESS_S_LockJob(db, id)) {
    EVENT_LOG_TRACE(10, JOB, "JOB look-up: can't lock job [%u] of the history\n", static_cast<unsigned>(id));
    return false;
  }
  // The length passed is one less than the buffer, which leaves the last byte zero as a
  // terminator.
  char value[JOB_PROPERTY_LINE_SIZE + 1] = "";
  DWORD length = sizeof value - 1;
  const bool ok = QVDB_ACCESS_S_GetRecordProperty(db, id, key, value, &length) != 0;
  // Unlocked before the result is looked at, so a failed read releases the record too. The out
  // string changes only on success.
  QVDB_ACCESS_S_UnLockJob(db, id);
  if (ok) *out = value;
  return ok;
}

bool HistoryNumber(DWORD id, const char* key, QWORD* out) {
  std::string v;
  if (!HistoryValue(id, key, &v)) return false;
  *out = strtoull(v.c_str(), nullptr, 10);
  return true;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which plain char can hold.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The in-progress jobs as listed under "Parameters"; the lock is held.
std::vector<DWORD> InProgressJobs(bool* pflOpened) {
  // The flag lets the caller tell a file that could not be opened from a list with no jobs, since
  // both return an empty vector.
  std::vector<DWORD> ids;
  *pflOpened = false;
  const int h = JOB_OpenForReading(szMGRInprogress);
  if (h == -1) return ids;
  *pflOpened = true;
  char entry[64];
  DWORD len = sizeof entry;
  // The length is set back to the full buffer size before every read, as the call gets it by
  // pointer and may change it. The cap on the count ends the walk even if the list keeps returning
  // jobs.
  for (int32_t c = CONF_S_ReadFirstInList(h, JOB_INPROGRESS_PARAMETERS_TITLE, JOB_INPROGRESS_LIST_SUBJECT, entry, &len);
       c && ids.size() < 1000000; len = sizeof entry, c = CONF_S_ReadNextInList(h, c, entry, &len)) {
    unsigned id = 0;
    if (sscanf(entry, "JOB%u", &id) == 1 && id) ids.push_back(id);
  }
  CONF_S_CloseFile(h);
  return ids;
}

// The fields that tie a snapshot to its chain.
void ChainMask(JOB_BROWSE_INFO_def* info) {
  // The record doubles as the request: a nonzero field asks the reader to fill it, so a field that
  // SameChain compares has to be marked here.
  memset(info, 0, sizeof *info);
  info->dwType = info->dwSubType = info->dwState = 1;
  info->iPolicyID = info->iScheduleID = info->iVolumeGroupID = 1;
  info->szClassUserFriendlyName[0] = 1;
}

bool SameChain(const JOB_BROWSE_INFO_def& a, const JOB_BROWSE_INFO_def& b) {
  // Type and state are tested on the second job only; the caller has already checked that the
  // first is a snapshot. The class name comparison is case-sensitive and bounded by the field
  // size.
  return b.dwType == JOB_TYPE_SNAPSHOT && b.dwState == JOB_STATE_COMPLETED && a.iPolicyID == b.iPolicyID &&
         a.iVolumeGroupID == b.iVolumeGroupID && a.iScheduleID == b.iScheduleID &&
         strncmp(a.szClassUserFriendlyName, b.szClassUserFriendlyName, sizeof a.szClassUserFriendlyName) == 0;
}

}  // namespace

bool JOB_S_SelectIndexedJobs(const std::function<bool(const JOB_INDEX_INFO_def&)>& fKeep, std::vector<DWORD>* pIds) {
  // No table counts as success with nothing selected. IDs are appended, so what the vector already
  // holds stays.
  if (!JOB_sIndexedTableOfSnapShots) return true;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  int more = TBLINDX_S_GetFirst(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor, 0);
  if (!cursor) return true;
  for (; more; more = TBLINDX_S_GetNext(JOB_sIndexedTableOfSnapShots, JOB_INDEX_COLUMN_JOB_ID, &data, &value, &cursor)) {
    const auto* n = static_cast<const JOB_INDEX_INFO_def*>(data);
    if (n && fKeep(*n)) pIds->push_back(n->dwJobID);
  }
  // Closes the walk that obtained a cursor. If this fails the result is false, though the IDs
  // found remain in the vector.
  return TBLINDX_S_EndGetting(JOB_sIndexedTableOfSnapShots) != 0;
}

// Returns the ID the agent should keep, or 0 when it should drop the job or the job cannot be
// judged. A job only in progress keeps its ID; a snapshot only in the history gives way to the
// highest ID among the completed snapshots of its chain.
DWORD JOB_S_GetAgentRenamedJobID(DWORD dwJobID) {
  bool opened = false, inProgress = false;
  std::vector<DWORD> running;
  {
    // The lock covers only the reading of the list; the history and index look-ups below run
    // without it.
    JOB_CONF_LOCK lock;
    running = InProgressJobs(&opened);
  }
  if (!opened) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_GetAgentRenamedJobID: Can't open file [%s]\n", szMGRInprogress);
    return 0;
  }
  for (DWORD id : running) inProgress = inProgress || id == dwJobID;
  const bool inHistory = QVDB_ACCESS_pvHistoryDB && QVDB_ACCESS_S_IsJobExist(QVDB_ACCESS_pvHistoryDB, dwJobID) == 1;
  // Equal flags mean the job is in neither place or in both, and either case gives 0.
  if (inProgress == inHistory) {
    EVENT_LOG_TRACE(4, JOB, "JOB_S_GetAgentRenamedJobID: the agent is asked to delete job [%u]\n",
                    static_cast<unsigned>(dwJobID));
    return 0;
  }
  if (inProgress) return dwJobID;
  JOB_BROWSE_INFO_def job;
  ChainMask(&job);
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, &job, 1, 0) ||
      job.dwType != JOB_TYPE_SNAPSHOT)
    return 0;
  DWORD result = dwJobID;
  auto consider = [&](DWORD id, int source) {
    // Only a higher ID can replace the result, which spares reading the others. For job 12 with
    // chain members 15, 20 and 17 the result goes 12, 15, 20, and 17 is passed over unread.
    if (id <= result) return;
    JOB_BROWSE_INFO_def other;
    ChainMask(&other);
    if (JOB_S_GetJOBBrowseInfoFromFileByID(id, source, &other, 1, 0) && SameChain(job, other)) result = id;
  };
  // The completed snapshots of the same policy in the indexed job table.
  std::vector<DWORD> candidates;
  // The index narrows the search to one policy cheaply; SameChain then compares volume group,
  // schedule and class name from the full record.
  JOB_S_SelectIndexedJobs(
      [&](const JOB_INDEX_INFO_def& n) {
        return n.dwType == JOB_TYPE_SNAPSHOT && n.dwState == JOB_STATE_COMPLETED &&
               n.dwPolicyID == static_cast<DWORD>(job.iPolicyID);
      },
      &candidates);
  for (DWORD id : candidates) consider(id, JOB_BROWSE_INFO_FROM_HISTORY);
  for (DWORD id : running) consider(id, JOB_BROWSE_INFO_FROM_INPROGRESS);
  EVENT_LOG_TRACE(4, JOB, "JOB_S_GetAgentRenamedJobID: Job [%d] is Renamed to job  [%d] \n", static_cast<int>(dwJobID),
                  static_cast<int>(result));
  return result;
}

DWORD JOB_S_GetOriginalJobID(DWORD dwJobID) {
  DWORD current = dwJobID, lastCatalog = 0;
  // The step limit ends the walk if the base links form a circle.
  for (int step = 0; step < JOB_MAX_BASE_CHAIN; ++step) {
    QWORD base = 0, catalog = 0, subType = 0;
    if (!HistoryNumber(current, "Base Job", &base)) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_GetOriginalJobID: Can't read the base of job [%u]\n", static_cast<unsigned>(current));
      return 0;
    }
    // The chain ends at a job without a base. The answer is then the catalog of the last base
    // visited, or 0 if the job asked about has no base itself.
    if (base == 0) return lastCatalog;
    if (!HistoryNumber(static_cast<DWORD>(base), "Catalog JOB", &catalog) ||
        (catalog && !HistoryNumber(static_cast<DWORD>(catalog), "Sub-Type", &subType))) {
      EVENT_LOG_TRACE(14, JOB, "JOB_S_GetOriginalJobID: Can't read the catalog of job [%u]\n", static_cast<unsigned>(base));
      return 0;
    }
    // The nearest base with a full catalog wins. If job 30 has base 20 with a non-full catalog 21,
    // and 20 has base 10 with a full catalog 11, the result is 11. The catalog of job 30 itself is
    // not examined.
    if (catalog && subType == JOB_SUB_TYPE_FULL) return static_cast<DWORD>(catalog);
    lastCatalog = static_cast<DWORD>(catalog);
    current = static_cast<DWORD>(base);
  }
  EVENT_LOG_TRACE(14, JOB, "JOB_S_GetOriginalJobID: the chain of job [%u] does not end\n", static_cast<unsigned>(dwJobID));
  return 0;
}

DWORD JOB_S_GetJobByUserFriendlyString(const char* pszText) {
  if (!pszText) return 0;
  const size_t length = strnlen(pszText, JOB_USER_TEXT_SIZE);
  // A text with no terminator within the size limit is refused rather than cut.
  if (length >= JOB_USER_TEXT_SIZE) return 0;
  const std::string text = Lower(std::string(pszText, length));
  int number = 0;
  if (sscanf(text.c_str(), "job%d", &number) == 1) return number > 0 ? static_cast<DWORD>(number) : 0;
  // "<volume> on <agent> before <time>"
  std::string volume;
  size_t at = 0;
  // A volume is either a drive such as "c:" or a path starting with "/" that runs to the first
  // space.
  if (text.size() >= 2 && text[1] == ':' && isalpha(static_cast<unsigned char>(text[0]))) {
    volume = text.substr(0, 2);
    at = 2;
  } else if (!text.empty() && text[0] == '/') {
    at = text.find(' ');
    if (at == std::string::npos) return 0;
    volume = text.substr(0, at);
  } else {
    return 0;
  }
  // Matches the tag at the current position, takes the text up to the next space and leaves the
  // position on that space, where the next tag begins. For "c: on srv before now" the position
  // goes from 2 to 9, giving "srv", and then to the end, giving "now".
  auto word = [&](const char* tag, std::string* out) {
    const size_t n = strlen(tag);
    if (text.compare(at, n, tag) != 0) return false;
    at += n;
    const size_t end = text.find(' ', at);
    *out = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end;
    return !out->empty();
  };
  std::string agent, when;
  if (!word(" on ", &agent) || !word(" before ", &when)) return 0;
  LONGLONG limit;  // seconds since 1970 UTC
  if (when == "now") {
    limit = DATE_S_GetNowInMilisecs() / 1000;
  } else {
    char* end = nullptr;
    const long long local = strtoll(when.c_str(), &end, 10);
    if (end == when.c_str()) return 0;
    // The number counts local seconds, so the zone offset is taken off before comparing with start
    // times: 1000007200 with an offset of 7200 gives 1000000000.
    limit = local - DATE_ulLocalTimeZoneInSec.load();
  }
  DWORD best = 0;
  LONGLONG latest = -1;
  if (!QVDB_ACCESS_pvHistoryDB) return 0;
  for (DWORD id = JOB_S_GetNextJobIDInFile(0, JOB_BROWSE_INFO_FROM_HISTORY, 0); id;
       id = JOB_S_GetNextJobIDInFile(id, JOB_BROWSE_INFO_FROM_HISTORY, 0)) {
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.dwType = info.dwState = info.dwStartTime = 1;
    info.szClassUserFriendlyName[0] = 1;
    if (!JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0)) continue;
    if (info.dwType != JOB_TYPE_SNAPSHOT || info.dwState != JOB_STATE_COMPLETED) continue;
    const std::string name = Lower(std::string(info.szClassUserFriendlyName, strnlen(info.szClassUserFriendlyName,
                                                                                       sizeof info.szClassUserFriendlyName)));
    if (name.find(volume) == std::string::npos || name.find(agent) == std::string::npos) continue;
    const LONGLONG start = info.dwStartTime;
    // A start equal to the limit still qualifies. Of two snapshots with the same start, the one
    // met first is kept.
    if (start <= limit && start > latest) {
      latest = start;
      best = id;
    }
  }
  return best;
}

int JOB_S_GetTimeForSnapshotOfCatalog(DWORD dwCatalogJobID, DWORD* pdwStartTime) {
  if (!pdwStartTime) return 0;
  QWORD snapshot = 0, start = 0;
  // Two hops: the catalog's record names its snapshot, and the snapshot's record holds the start
  // time. The out value is untouched if either read fails.
  if (!HistoryNumber(dwCatalogJobID, "Snapshot Job", &snapshot) ||
      !HistoryNumber(static_cast<DWORD>(snapshot), "Start time", &start))
    return 0;
  *pdwStartTime = static_cast<DWORD>(start);
  return 1;
}

int JOB_S_IsFirstCatalogJobLaterThenSconed(DWORD dwCatalogA, DWORD dwCatalogB, DWORD* pflLater) {
  if (!pflLater) return 0;
  DWORD a = 0, b = 0;
  // The times compared are those of the snapshots behind the catalogs, not of the catalog jobs.
  // Equal times give 0.
  if (!JOB_S_GetTimeForSnapshotOfCatalog(dwCatalogA, &a) || !JOB_S_GetTimeForSnapshotOfCatalog(dwCatalogB, &b)) return 0;
  *pflLater = b < a ? 1 : 0;
  return 1;
}

int JOB_S_CheckSizeMatchForRestore(DWORD dwSnapshotJobID, DWORD dwTargetSignature, DWORD* pflFits) {
  if (!pflFits) return 0;
  QWORD length = 0;
  if (!HistoryNumber(dwSnapshotJobID, "Volume Length", &length)) return 0;
  QWORD sectors = 0;
  // A target exactly as long as the recorded volume length fits. A return of 0 means the sizes
  // could not be read, which differs from a flag of 0, meaning too small.
  if (!VMDB_S_GetVolumeFactsBySignature(dwTargetSignature, &sectors, nullptr, nullptr)) return 0;
  *pflFits = sectors >= length ? 1 : 0;
  return 1;
}
