// The second search phase: for one hit, every snapshot of its volume in
// which the object exists, from the sorted times of the volume's snapshots
// ("all_snapshots") and of the object's versions ("file_history"), one line
// of "detailedresults.txt" each. The same lists serve the scan's time range.
#include "admin/BasicSearch.h"

#include "admin/KzCli.h"
#include "catalog/FlrGet.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>

// Takes a hit from its path in one of the volume's views to lines appended to the details file.
// SEARCH_PHASE2_S_Activate moves the path under "file_history", reads two ascending time lists
// through the find operations, and completes the change list with SEARCH_PHASE2_FixList before
// SEARCH_PHASE2_CreateResultsList walks both. That order matters, because the walk relies on the
// end points the fix adds. Each resulting time is turned back into a snapshot folder, looked up
// there and written as one fixed-width line. The session's semaphore guards the search state and
// the append, not the slow lookups.
LONG SEARCH_PHASE2_ExtractVersionTimeFromFilename(const char* pszName, DWORD* pflDeleted) {
  if (pflDeleted) *pflDeleted = 0;
  if (!pszName) return -1;
  // The last pair of brackets counts, so brackets inside the object's own name do no harm: in
  // "a(1)(date)deleted" the text parsed is "date".
  const char* close = strrchr(pszName, ')');
  const char* open = strrchr(pszName, '(');
  // Brackets out of order or a text too long read like a name without them.
  if (!close || !open || close < open || static_cast<size_t>(close - open - 1) > SEARCH_VERSION_TEXT) return -1;
  if (pflDeleted) *pflDeleted = strncmp(close + 1, "deleted", 7) == 0 ? 1 : 0;
  const std::string text(open + 1, static_cast<size_t>(close - open - 1));
  return static_cast<LONG>(DATE_ParseDate(text.c_str()));
}

// Keeps the list ascending by a linear scan. Equal times are kept, a new one going behind those
// already there: 20 inserted into 10, 20, 30 lands between the old 20 and 30.
void SEARCH_PHASE2_InsertNodeToSortedList(SEARCH_TIME_LIST* psList, LONG lTime, DWORD flDeleted) {
  auto at = psList->begin();
  while (at != psList->end() && at->lTime <= lTime) ++at;
  psList->insert(at, SEARCH_TIME_def{lTime, flDeleted});
}

// Both bounds are inclusive. A null parameter block, or one without the range criterion, lets each
// time through.
static bool SEARCH_InRange(const SEARCH_PARAMETERS_def* p, LONG t) {
  return !p || !(p->dwCriteria & SEARCH_CRITERION_RANGE) || (t >= p->iRangeLow && t <= p->iRangeHigh);
}

// Adds the end points that SEARCH_PHASE2_CreateResultsList needs: the first snapshot when the
// object was already there, the last one when it still is. With snapshots 10, 20, 30, 40 and one
// change at 20, the list becomes 20, 40, and the walk then yields 20, 30, 40. Without the 40 it
// would stop after 20. Returns 0 when there is no snapshot.
int SEARCH_PHASE2_FixList(SEARCH_TIME_LIST* psChanges, const SEARCH_TIME_LIST& sSnapshots) {
  if (sSnapshots.empty()) return 0;
  const LONG first = sSnapshots.front().lTime, last = sSnapshots.back().lTime;
  // With no changes at all both ends are added, so the object counts as present in the whole run
  // of snapshots.
  bool addFirst = true, addLast = true;
  if (!psChanges->empty()) {
    // Both flags are settled before the first insertion, because inserting can invalidate this
    // reference.
    const SEARCH_TIME_def& newest = psChanges->back();
    // The object counts as present in the first snapshot when one of its
    // versions predates it and none was made in it.
    bool before = false, at = false;
    for (const SEARCH_TIME_def& c : *psChanges) {
      before |= c.lTime < first;
      at |= c.lTime == first;
    }
    addFirst = before && !at;
    // A deletion as the newest change gets no closing entry, which is what ends the object's
    // presence at that point.
    addLast = !newest.flDeleted && newest.lTime < last;
  }
  if (addFirst) SEARCH_PHASE2_InsertNodeToSortedList(psChanges, first, 0);
  if (addLast) SEARCH_PHASE2_InsertNodeToSortedList(psChanges, last, 0);
  return 1;
}

// Walks both ascending lists once. With changes 10, 30 (deleted), 50 and snapshots 10 to 50 in
// tens, the result is 10, 20, 50: 20 keeps the version of 10, while 30 and 40 fall in the gap
// after the deletion.
SEARCH_TIME_LIST SEARCH_PHASE2_CreateResultsList(const SEARCH_TIME_LIST& c, const SEARCH_TIME_LIST& s,
                                                 const SEARCH_PARAMETERS_def* p) {
  SEARCH_TIME_LIST r;
  if (s.empty()) return r;
  // m is the change to be matched next, ch the first change later than the current snapshot, i the
  // current snapshot. None of them moves backwards.
  size_t m = 0, ch = 0, i = 0;
  // The range is applied on output alone, so a change outside it still decides whether the
  // snapshots inside it hold the object.
  auto put = [&](LONG t) {
    if (SEARCH_InRange(p, t)) r.push_back(SEARCH_TIME_def{t, 0});
  };
  // Each round starts with i inside the snapshot list; the exits below keep that true, and the
  // first comparison reads s[i] unchecked.
  for (;;) {
    // Align the match cursor and the snapshot cursor.
    while (m < c.size() && c[m].lTime < s[i].lTime) ++m;
    if (m >= c.size()) break;
    while (i < s.size() && s[i].lTime < c[m].lTime) ++i;
    if (i >= s.size()) break;
    // Snapshots that made a version.
    bool gone = false;
    while (m < c.size() && i < s.size() && c[m].lTime == s[i].lTime) {
      if (c[m].flDeleted) {
        // Only the change cursor moves on. The next round then advances the snapshots to the
        // following change, which skips those taken while the object was deleted.
        ++m;
        gone = true;
        break;
      }
      put(s[i].lTime);
      ++m;
      ++i;
    }
    if (gone) continue;
    if (m >= c.size() || i >= s.size()) break;
    // Snapshots that kept the version unchanged, up to the next change.
    while (ch < c.size() && c[ch].lTime <= s[i].lTime) ++ch;
    // No later change means no known end for this stretch, so nothing more is listed. The closing
    // entry from SEARCH_PHASE2_FixList keeps a living object from ending here early.
    if (ch >= c.size()) break;
    while (i < s.size() && s[i].lTime < c[ch].lTime) put(s[i++].lTime);
    if (i >= s.size()) break;
  }
  return r;
}

// Builds one tab-separated record of constant length, SEARCH_DETAIL_LINE characters plus the line
// end, so a reader can find line n by multiplication. A missing integrity text becomes a single
// space, which keeps its field from being empty.
std::string SEARCH_PHASE2_FormatLine(LONG lModified, QWORD qwSize, LONG lSnapshot, const char* pszIntegrity,
                                     int flChanged, DWORD dwJob) {
  char text[1200];
  // The integrity text is cut at 520 characters; with the numbers and tabs the whole stays under
  // 600, well inside the buffer.
  snprintf(text, sizeof text, "%d\t%llu\t%d\t%.520s\t%d\t%u\t", static_cast<int>(lModified),
           static_cast<unsigned long long>(qwSize), static_cast<int>(lSnapshot),
           pszIntegrity && *pszIntegrity ? pszIntegrity : " ", flChanged, static_cast<unsigned>(dwJob));
  std::string line(text);
  line.resize(SEARCH_DETAIL_LINE, ' ');
  line += "\r\n";
  return line;
}

// Reads the versions as entries below the object's "file_history" path, each name carrying its
// time in brackets. Returns 1 even if no entry had a time, since SEARCH_PHASE2_FixList handles an
// empty list; 0 means that the path could not be converted or opened.
int SEARCH_PHASE2_CreateSortedChangesList(const char* pszPath, SEARCH_TIME_LIST* psList, SECURITY_SID_def* psLogin) {
  const std::vector<BYTE> path = SEARCH_ToUtf16(pszPath);
  if (path.empty()) return 0;
  FLR_FIND_DATA_def r{};
  FS_FILE_INFO_ENTRY_def* h = FLR_GET_S_findfirst(path.data(), &r, psLogin);
  if (h == FLR_FIND_NO_HANDLE) return 0;
  while (FLR_GET_S_findnext(h, &r)) {
    const std::string name = SEARCH_FromUtf16(r.abName);
    if (name.empty()) {
      EVENT_LOG_TRACE(14, SEARCH,
                      "SEARCH_PHASE2_S_CreateSortedChangesListConvertPath: Couldn't convert Multi bytes to Wide Char "
                      "in location string\n");
      continue;
    }
    if (name == "." || name == "..") continue;
    DWORD deleted = 0;
    const LONG t = SEARCH_PHASE2_ExtractVersionTimeFromFilename(name.c_str(), &deleted);
    if (t == -1) continue;
    SEARCH_PHASE2_InsertNodeToSortedList(psList, t, deleted);
  }
  FLR_GET_S_findclose(h);
  return 1;
}

// Each folder name is itself a snapshot's date. Null parameters take the whole list; otherwise
// times outside the requested range are left out.
int SEARCH_PHASE2_S_CreateSortedAllSnapshotsList(const SEARCH_PARAMETERS_def* psParameters, const char* pszFolder,
                                                 SEARCH_TIME_LIST* psList, SECURITY_SID_def* psLogin) {
  const std::vector<BYTE> path = SEARCH_ToUtf16(pszFolder);
  if (path.empty()) {
    EVENT_LOG_TRACE(14, SEARCH,
                    "SEARCH_PHASE2_S_CreateSortedAllSnapshotsList: Couldn't convert Multi bytes to Wide Char in "
                    "location string\n");
    return 0;
  }
  FLR_FIND_DATA_def r{};
  FS_FILE_INFO_ENTRY_def* h = FLR_GET_S_findfirst(path.data(), &r, psLogin);
  if (h == FLR_FIND_NO_HANDLE) return 0;
  while (FLR_GET_S_findnext(h, &r)) {
    const std::string name = SEARCH_FromUtf16(r.abName);
    if (name.empty() || name == "." || name == "..") continue;
    const LONG t = static_cast<LONG>(DATE_ParseDate(name.c_str()));
    if (SEARCH_InRange(psParameters, t)) SEARCH_PHASE2_InsertNodeToSortedList(psList, t, 0);
  }
  FLR_GET_S_findclose(h);
  return 1;
}

// The object's middle path under "file_history": a hit found in another view
// is looked up there (the current image has the same tree; the differences
// and all-snapshots views put a snapshot's date first). Empty when none.
static std::string SEARCH_PHASE2_HistoryMiddle(const std::string& sMiddle) {
  // Thirteen characters with its backslash, the count that SEARCH_PHASE2_S_Activate later cuts off
  // again.
  static const std::string kHistory = "file_history\\";
  if (sMiddle.compare(0, kHistory.size(), kHistory) == 0) return sMiddle;
  const size_t view = sMiddle.find('\\');
  if (view == std::string::npos) return std::string();
  const std::string name = sMiddle.substr(0, view);
  std::string rest = sMiddle.substr(view + 1);
  if (name == "differences" || name == "all_snapshots") {
    // The date folder is dropped: "all_snapshots\date\docs\" becomes "file_history\docs\". Without
    // a backslash in the rest the hit is a date folder itself and has no history.
    const size_t date = rest.find('\\');
    if (date == std::string::npos) return std::string();
    rest = rest.substr(date + 1);
  } else if (name != "current_image") {
    return std::string();
  }
  return kHistory + rest;
}

// Returns 1 when the walk is finished, even if single snapshots were skipped because a lookup
// failed. Lines appended before a failure stay in the file.
int SEARCH_PHASE2_S_Activate(JavaClientInfo* psSession, const SEARCH_HIT_def& h) {
  const std::string middle = SEARCH_PHASE2_HistoryMiddle(h.sMiddle);
  if (middle.empty()) {
    EVENT_LOG_TRACE(14, SEARCH, "SEARCH_PHASE2_S_Activate: the hit lies in no view with a history\n");
    return 0;
  }
  const std::string volume = "\\\\" + h.sAgent + "\\" + h.sPolicy + "\\" + h.sVolume + "\\";
  const std::string object = volume + middle + h.sName;
  const std::string snapshots = volume + "all_snapshots\\";
  SEARCH_PARAMETERS_def params{};
  char detailed[SEARCH_PATH_SIZE] = "";
  SECURITY_SID_def* login = nullptr;
  // The criteria and the file path are copied under the semaphore, so the find operations below
  // can run without holding it.
  M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
  BASIC_SEARCH_STATE_def* st = psSession->psSearch;
  if (st) {
    params.dwCriteria = st->sParameters.dwCriteria;
    params.iRangeLow = st->sParameters.iRangeLow;
    params.iRangeHigh = st->sParameters.iRangeHigh;
    memcpy(detailed, st->szDetailedPath, sizeof detailed);
  }
  login = psSession->psSID;  // the session outlives this command
  M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
  if (!st || !detailed[0]) return 0;

  SEARCH_TIME_LIST all, changes;
  // The snapshot list is read without a range on purpose: the first and last entries must be the
  // volume's real ones for the fix. The range takes effect in SEARCH_PHASE2_CreateResultsList.
  if (!SEARCH_PHASE2_S_CreateSortedAllSnapshotsList(nullptr, snapshots.c_str(), &all, login) ||
      !SEARCH_PHASE2_CreateSortedChangesList(object.c_str(), &changes, login))
    return 0;
  if (!SEARCH_PHASE2_FixList(&changes, all)) {
    EVENT_LOG_TRACE(14, SEARCH,
                    "SEARCH_PHASE2_S_Activate: Failed to fix times list of changes - CIFS might be corrupted\n");
    return 0;
  }
  const SEARCH_TIME_LIST results = SEARCH_PHASE2_CreateResultsList(changes, all, &params);

  // One line per snapshot that holds the object.
  std::string inSnapshot = middle.substr(13) + h.sName;
  // A folder's name ends in a backslash, which is removed so that the path names the folder
  // itself.
  if (!inSnapshot.empty() && inSnapshot.back() == '\\') inSnapshot.pop_back();
  // Modification time of the last line produced. Times 100, 100, 200 give the changed flags 1, 0,
  // 1.
  LONG previous = 0;
  for (const SEARCH_TIME_def& t : results) {
    char date[64] = "";
    // Reverses the parsing of the snapshot folder's name, so the text made here has to match that
    // name for the lookup to find it.
    DATE_CreateDateRestore(static_cast<DWORD>(t.lTime), date);
    const std::vector<BYTE> path = SEARCH_ToUtf16(snapshots + date + "\\" + inSnapshot);
    if (path.empty()) {
      EVENT_LOG_TRACE(14, SEARCH,
                      "SEARCH_PHASE2_AddResultsDataLinesToFile: Couldn't convert Multi bytes to Wide Char in location "
                      "string\n");
      continue;
    }
    FLR_FIND_DATA_def r{};
    if (!FLR_GET_S_Stat(path.data(), &r, login)) continue;
    DWORD job = 0, share = 0;
    char integrity[SEARCH_PATH_SIZE] = "";
    if (!FLR_GET_S_GetJobDataForPath(path.data(), &job, sizeof integrity, integrity, login, &share)) continue;
    const LONG modified = static_cast<LONG>(r.dwModified);
    // The modification time is shifted to local time for output, while the comparison uses the
    // unshifted value; the snapshot's time goes out as it is.
    const std::string line =
        SEARCH_PHASE2_FormatLine(modified + DATE_ulLocalTimeZoneInSec.load(), r.qwSize, t.lTime, integrity,
                                 modified != previous ? 1 : 0, job);
    previous = modified;
    // Append and count happen under one hold of the semaphore, and a line is counted only once it
    // was written whole.
    M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
    FILE* f = fopen(detailed, "ab");
    size_t written = 0;
    if (f) {
      written = fwrite(line.data(), 1, line.size(), f);
      fclose(f);
      if (written == line.size()) ++st->dwDetailed;
    }
    M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
    if (!f) {
      PrintToTrace("Search Result details file was not initialized\n");
      EVENT_LOG_TRACE(14, SEARCH, "SEARCH_PHASE2_S_Activate: Failed creating Phase 2 results file \n");
      return 0;
    }
  }
  return 1;
}
