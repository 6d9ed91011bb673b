// The job-monitor filter: parsing of filter filter texts, the tests of a
// job against them and the listings of qualifying job IDs.
#include "jobs/JobMonitorFilter.h"

#include "admin/KzCli.h"  // GetNextUpdatedJOB
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char* const kTags[JOBMF_CRITERIA] = {"ID:", "ST:", "DA:", "VO:", "CL:", "JO:", "SS:"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An item of a list read as an unsigned number of the base; reading stops at
// the first character that is no digit of the base (an empty item reads 0).
DWORD ReadNumber(const char* p, const char* end, int base) {
  DWORD value = 0;
  for (; p < end; ++p) {
    int d;
    if (*p >= '0' && *p <= '9')
      d = *p - '0';
    else if (base == 16 && *p >= 'a' && *p <= 'f')
      d = *p - 'a' + 10;
    else if (base == 16 && *p >= 'A' && *p <= 'F')
      d = *p - 'A' + 10;
    else
      break;
    value = value * static_cast<DWORD>(base) + static_cast<DWORD>(d);
  }
  return value;
}

// An empty list qualifies, an over-long one does not; otherwise the job
// qualifies when one item equals its value.
int JOBMF_IsQualifiedByList(const char* pszList, DWORD dwValue, int iBase) {
  const size_t length = strnlen(pszList, JOBMF_CRITERION_SIZE);
  if (length == 0) return 1;
  if (length > JOBMF_MAX_PARSED_LENGTH) return 0;
  const char* p = pszList;
  const char* end = pszList + length;
  while (p <= end) {
    const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = comma ? comma : end;
    if (ReadNumber(p, stop, iBase) == dwValue) return 1;
    if (!comma) break;
    p = comma + 1;
  }
  return 0;
}

int JOBMF_IsQualifiedByCriteria(const char* pszList, DWORD dwValue) { return JOBMF_IsQualifiedByList(pszList, dwValue, 10); }
int JOBMF_IsVolumeFilterQualified(const char* pszList, DWORD dwValue) { return JOBMF_IsQualifiedByList(pszList, dwValue, 16); }
int JOBMF_IsTimeFilterQualified(const char* pszValue, DWORD dwStartTime) {
  const size_t length = strnlen(pszValue, JOBMF_CRITERION_SIZE);
  return dwStartTime >= ReadNumber(pszValue, pszValue + length, 10) ? 1 : 0;
}

int Qualifies(const JOBMF_CRITERIA_def* c, DWORD id, DWORD state, DWORD start, DWORD volume, DWORD group,
              DWORD schedule, DWORD policy) {
  return JOBMF_IsQualifiedByCriteria(c->aszValue[JOBMF_ID], id) &&
         JOBMF_IsQualifiedByCriteria(c->aszValue[JOBMF_STATE], state) &&
         JOBMF_IsTimeFilterQualified(c->aszValue[JOBMF_DATE], start) &&
         JOBMF_IsVolumeFilterQualified(c->aszValue[JOBMF_VOLUME], volume) &&
         JOBMF_IsQualifiedByCriteria(c->aszValue[JOBMF_VOLUME_GROUP], group) &&
         JOBMF_IsQualifiedByCriteria(c->aszValue[JOBMF_SCHEDULE], schedule) &&
         JOBMF_IsQualifiedByCriteria(c->aszValue[JOBMF_POLICY], policy);
}

// The mask of the fields a listing reads.
void ListingMask(JOB_BROWSE_INFO_def* info) {
  memset(info, 0, sizeof *info);
  info->dwType = info->dwState = info->dwStartTime = info->dwVolumeID = 1;
  info->iPolicyID = info->iScheduleID = info->iVolumeGroupID = 1;
}

// The output of a listing: whole items only, always zero-terminated.
struct Output {
  char* text;
  DWORD size;
  DWORD used = 0;
  bool cut = false;
  bool Add(DWORD id) {
    char item[16];
    const int n = snprintf(item, sizeof item, "%u,", static_cast<unsigned>(id));
    if (cut || size == 0 || used + static_cast<DWORD>(n) + 1 > size) {
      cut = true;
      return false;
    }
    memcpy(text + used, item, static_cast<size_t>(n) + 1);
    used += static_cast<DWORD>(n);
    return true;
  }
};

// Copies and parses a filter text; 0 with the slots filled, else the
// length by which it is refused.
DWORD Parse(const char* pszFilter, JOBMF_CRITERIA_def* psCriteria, bool* pflRefused) {
  memset(psCriteria, 0, sizeof *psCriteria);
  *pflRefused = false;
  const size_t length = pszFilter ? strnlen(pszFilter, JOBMF_REFUSED_LENGTH) : 0;
  if (length >= JOBMF_REFUSED_LENGTH) {
    *pflRefused = true;
    return static_cast<DWORD>(length);
  }
  std::string copy(pszFilter ? pszFilter : "", length);
  JOBMF_S_ParseFilterSpecString(copy.data(), psCriteria);
  return 0;
}

}  // namespace

DWORD JOBMF_S_ParseFilterSpecString(char* pszFilter, JOBMF_CRITERIA_def* psCriteria) {
  if (!pszFilter || !psCriteria) return 0;
  const size_t length = strnlen(pszFilter, JOBMF_REFUSED_LENGTH);
  if (length == 0 || length >= JOBMF_MAX_PARSED_LENGTH) return static_cast<DWORD>(length);
  int criterion = -1;  // a word before the first tag belongs to no criterion
  char* p = pszFilter;
  char* end = pszFilter + length;
  while (p < end) {
    while (p < end && IsBlank(*p)) ++p;
    if (p >= end) break;
    char* word = p;
    while (p < end && !IsBlank(*p)) ++p;
    *p = 0;  // in place; p may be end, where the terminating zero already is
    ++p;
    int tag = -1;
    for (int i = 0; i < JOBMF_CRITERIA; ++i)
      if (strcmp(word, kTags[i]) == 0) tag = i;
    if (tag >= 0) {
      criterion = tag;
    } else if (criterion >= 0) {
      snprintf(psCriteria->aszValue[criterion], JOBMF_CRITERION_SIZE, "%s", word);
    }
  }
  return static_cast<DWORD>(length);
}

int JOBMF_S_CheckFilterQualification(const JOB_BROWSE_INFO_def* psInfo, const JOBMF_CRITERIA_def* psCriteria) {
  if (!psInfo || !psCriteria) return 0;
  return Qualifies(psCriteria, psInfo->dwJobID, psInfo->dwState, psInfo->dwStartTime, psInfo->dwVolumeID,
                   static_cast<DWORD>(psInfo->iVolumeGroupID), static_cast<DWORD>(psInfo->iScheduleID),
                   static_cast<DWORD>(psInfo->iPolicyID));
}

int JOBMF_S_CheckFilterQualificationByIndex(const JOB_INDEX_INFO_def* psNode, const JOBMF_CRITERIA_def* psCriteria) {
  if (!psNode || !psCriteria) return 0;
  return Qualifies(psCriteria, psNode->dwJobID, psNode->dwState, psNode->dwStartTime, psNode->dwVolumeID,
                   psNode->dwVolumeGroupID, psNode->dwScheduleID, psNode->dwPolicyID);
}

namespace {

// The listing shared by both walks: next(previous) gives the jobs to test
// (0 ends), read(id, info) fills a job's browse record.
template <class Next, class Read>
DWORD JOBMF_List(const char* pszFilter, char* pszOutput, DWORD dwSize, int* pflCut, const char* pszCaller,
                 Next next, Read read) {
  if (pflCut) *pflCut = 0;
  if (pszOutput && dwSize) pszOutput[0] = 0;
  auto criteria = std::make_unique<JOBMF_CRITERIA_def>();
  bool refused = false;
  const DWORD length = Parse(pszFilter, criteria.get(), &refused);
  if (refused) return length;
  if (!pszOutput) return 0;
  Output out{pszOutput, dwSize};
  DWORD id = 0;
  while ((id = next(id, criteria.get())) != 0) {
    JOB_BROWSE_INFO_def info;
    ListingMask(&info);
    read(id, &info);
    info.dwJobID = id;
    if (info.dwType == JOB_TYPE_CATALOG) continue;
    // A job that does not fit ends the listing at the last whole item.
    if (JOBMF_S_CheckFilterQualification(&info, criteria.get()) && !out.Add(id)) break;
  }
  if (out.cut) {
    EVENT_LOG_TRACE(8, JOB, "%s: the listing was cut at job [%u] (%u bytes)\n", pszCaller, static_cast<unsigned>(id),
                    static_cast<unsigned>(dwSize));
    if (pflCut) *pflCut = 1;
  }
  return out.used;
}

}  // namespace

DWORD JOBMF_S_GetFilterQualifiedJobsIDs(const char* pszFilter, char* pszOutput, DWORD dwSize, int iFileType,
                                        int* pflCut) {
  // The walk: the "ID:" list in its order (a copy of the slot), else every
  // job of the file in ascending order; a job ID of 0 ends it.
  std::string ids;
  size_t at = 0;
  bool first = true;
  auto next = [&](DWORD previous, const JOBMF_CRITERIA_def* c) -> DWORD {
    if (first) {
      ids = c->aszValue[JOBMF_ID];
      first = false;
    }
    if (ids.empty()) return JOB_S_GetNextJobIDInFile(previous, iFileType, 1);
    if (at > ids.size()) return 0;
    size_t comma = ids.find(',', at);
    if (comma == std::string::npos) comma = ids.size();
    const DWORD id = ReadNumber(ids.data() + at, ids.data() + comma, 10);
    at = comma + 1;
    return id;
  };
  // A job that cannot be read is tested with what the reader left.
  auto read = [&](DWORD id, JOB_BROWSE_INFO_def* info) { JOB_S_GetJOBBrowseInfoFromFileByID(id, iFileType, info, 1, 0); };
  return JOBMF_List(pszFilter, pszOutput, dwSize, pflCut, "JOBMF_S_GetFilterQualifiedJobsIDs", next, read);
}

DWORD JOBMF_S_GetFilterQualifiedUpdatedJobsIDs(DWORD dwClientAddress, WORD wClientPort, const char* pszFilter,
                                               char* pszOutput, DWORD dwSize, int* pflCut) {
  // Each mark is cleared as it is read; a listing that is cut leaves the
  // marks of the jobs after it for the next one.
  auto next = [&](DWORD previous, const JOBMF_CRITERIA_def*) { return GetNextUpdatedJOB(dwClientAddress, wClientPort, previous); };
  auto read = [](DWORD id, JOB_BROWSE_INFO_def* info) {
    if (JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_INPROGRESS, info, 1, 0)) return;
    ListingMask(info);
    JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, info, 1, 0);
  };
  return JOBMF_List(pszFilter, pszOutput, dwSize, pflCut, "JOBMF_S_GetFilterQualifiedUpdatedJobsIDs", next, read);
}
