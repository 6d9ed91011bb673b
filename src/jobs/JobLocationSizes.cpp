/*
 * Keeps the sizes of repository locations in step with the snapshots stored there. A job's folder
 * is measured in the locations of its list and formatted as one text, which is parsed again item
 * by item to add to or subtract from the location sizes, and is saved in the job's history record.
 * Because the saved text tells what was added earlier, a subtraction has to read it before a new
 * text replaces it. A full rebuild zeroes the sizes first and then adds the completed snapshots of
 * the history one by one.
 */
#include "jobs/JobLocationSizes.h"

#include "jobs/JOB.h"
#include "jobs/JobLocationAssignment.h"
#include "jobs/JobLocationList.h"
#include "jobs/Qvdb.h"
#include "jobs/QvdbAccess.h"
#include "repository/RepDb.h"
#include "repository/ReplibListMgr.h"
#include "foundation/EventLog.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kInfo = 4;
constexpr int kWarning = 14;

// One parsed item: 1 and the position after its comma, or 0.
int ParseItem(const char* p, DWORD* pdwID, LONGLONG* pllSize, const char** ppNext) {
  // The digit test after the prefix keeps out a space or sign, which strtoull would accept.
  // "0x1f=2048," gives ID 31, size 2048 and the position just after the comma. An empty text fails
  // on its first character. The outs are written only on success, so a caller may pass its own
  // read position as the next position.
  if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X') || !isxdigit(static_cast<unsigned char>(p[2]))) return 0;
  char* end = nullptr;
  // Overflow shows only in errno, which strtoull does not clear, so a leftover value would reject
  // a good item.
  errno = 0;
  unsigned long long id = strtoull(p + 2, &end, 16);
  if (errno || id > 0xFFFFFFFFull || *end != '=') return 0;
  const char* q = end + 1;
  if (!(isdigit(static_cast<unsigned char>(*q)) || ((*q == '-' || *q == '+') && isdigit(static_cast<unsigned char>(q[1])))))
    return 0;
  errno = 0;
  long long size = strtoll(q, &end, 10);
  if (errno || *end != ',') return 0;
  *pdwID = static_cast<DWORD>(id);
  *pllSize = size;
  *ppNext = end + 1;
  return 1;
}

// The folder a location keeps a job in: its share path for a network share,
// its physical path otherwise, without a closing separator.
bool JobFolderOnLocation(DWORD dwLocationID, DWORD dwJobID, std::string* psFolder) {
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  const _REPOSITORY_LOCATION_PARAMATERS_def* p = l ? REP_DB_GetLocationParams(l) : nullptr;
  if (!p) {
    EVENT_LOG_TRACE(kWarning, JOB,
                    "JOB_CalculateAndFormatJobLocationSizeString: location [0x%x] of job [%d] not found\n",
                    dwLocationID, static_cast<int>(dwJobID));
    return false;
  }
  std::string base = p->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE ? p->UNCPath : p->PhysicalPath;
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  *psFolder = base + "\\JOB" + std::to_string(dwJobID);
  return true;
}

// Adds or subtracts one item to or from its location's size; a size never
// goes below 0.
void ApplyItem(DWORD dwJobID, DWORD dwLocationID, LONGLONG llSize, int flAdd) {
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  ULONGLONG size = 0;
  if (!l || !REP_DB_GetFolderSizeCalculatedFromHistory(l, &size)) {
    EVENT_LOG_TRACE(kWarning, JOB,
                    "JOB_S_AddOrRemoveJobSizeToJobLocations: location [0x%x] of job [%d] not found or without size\n",
                    dwLocationID, static_cast<int>(dwJobID));
    return;
  }
  // An item's size is signed, so the branch below goes by the sign of the change and not by flAdd.
  // Taking 300 from a size of 100 gives 0; a plain unsigned subtraction would wrap to a huge
  // number.
  const LONGLONG delta = flAdd ? llSize : -llSize;
  if (delta < 0)
    size = size > static_cast<ULONGLONG>(-delta) ? size - static_cast<ULONGLONG>(-delta) : 0;
  else
    size += static_cast<ULONGLONG>(delta);
  if (!REP_DB_SetFolderSizeCalculatedFromHistory(l, size))
    EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_AddOrRemoveJobSizeToJobLocations: can't set the size of location [0x%x]\n",
                    dwLocationID);
}

// The job's type, state and stored text: from the history, else from the
// in-progress file.
// The fields a read asks for (the record is the reader's mask).
void AskForSizes(JOB_BROWSE_INFO_def* psInfo) {
  *psInfo = JOB_BROWSE_INFO_def{};
  psInfo->dwState = 1;
  psInfo->szJobLocationSizes[0] = 1;
}

// The history is asked first. The mask is set again before the second read because the record
// serves as both request and answer, and the failed read may have changed it. The in-progress
// answer counts only when it carries the requested job ID.
bool ReadJob(DWORD dwJobID, JOB_BROWSE_INFO_def* psInfo) {
  AskForSizes(psInfo);
  if (JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, psInfo, 1, 1) == 1) return true;
  EVENT_LOG_TRACE(kInfo, JOB, "JOB_S_AddOrRemoveJobSizeToJobLocations: job [%d] not in the history\n",
                  static_cast<int>(dwJobID));
  AskForSizes(psInfo);
  return JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, JOB_BROWSE_INFO_FROM_INPROGRESS, psInfo, 1, 0) == 1 &&
         psInfo->dwJobID == dwJobID;
}

}  // namespace

int JOB_CalculateAndFormatJobLocationSizeString(DWORD dwJobID, char* pszText) {
  if (!pszText) return 0;
  pszText[0] = 0;
  size_t used = 0;
  DWORD previous = 0, location = 0, kind = 0;
  while (JOB_LOCATION_LIST_S_GetNextLocation(dwJobID, previous, &location, &kind, nullptr) && location) {
    // Advanced before anything can skip the item; otherwise a skipped location would be asked for
    // again without end.
    previous = location;
    std::string folder;
    if (!JobFolderOnLocation(location, dwJobID, &folder)) continue;
    const ULONGLONG bytes = JOB_LOCATION_ASSIGNMENT_GetFolderSize(folder.c_str(), nullptr, nullptr);
    char item[48];
    // The longest item is 2 + 8 + 1 + 20 + 1 = 32 characters, so it fits the buffer with its
    // terminator.
    int n = snprintf(item, sizeof item, "0x%x=%" PRId64 ",", location, static_cast<int64_t>(bytes));
    // The comparison keeps one byte for the terminator: with 500 characters used, an item of 19
    // fits and one of 20 does not. A skipped item does not end the walk, so a shorter one may
    // still fit.
    if (n <= 0 || used + static_cast<size_t>(n) >= JOB_LOCATION_SIZES_TEXT_SIZE) {
      EVENT_LOG_TRACE(kWarning, JOB, "JOB_CalculateAndFormatJobLocationSizeString: no room for location [0x%x] of job [%d]\n",
                      location, static_cast<int>(dwJobID));
      continue;
    }
    // The terminator is copied too, so the text is complete after each item and the next item
    // overwrites it.
    memcpy(pszText + used, item, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
  }
  return 1;
}

int JOB_S_GetNextLocationAndSizeFromString(const char* pszText, DWORD dwAfter, DWORD* pdwLocationID,
                                           LONGLONG* pllSize) {
  if (!pszText || !pdwLocationID || !pllSize) return 0;
  const char* p = pszText;
  // Set once the item of dwAfter has been passed, so the item that follows is the one returned. In
  // "0x1=10,0x2=20," asking after 1 gives location 2 with size 20, and asking after 2 gives 0.
  bool found = dwAfter == 0;
  DWORD id = 0;
  LONGLONG size = 0;
  while (ParseItem(p, &id, &size, &p)) {
    if (found) {
      *pdwLocationID = id;
      *pllSize = size;
      return 1;
    }
    found = id == dwAfter;
  }
  return 0;
}

int JOB_S_WriteJobLocationSizeListToHistory(DWORD dwJobID, const char* pszText) {
  char built[JOB_LOCATION_SIZES_TEXT_SIZE];
  if (!pszText) {
    // Measuring is done before the record is locked, so the lock is not held while folders are
    // walked.
    if (!JOB_CalculateAndFormatJobLocationSizeString(dwJobID, built)) return 0;
    pszText = built;
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!QVDB_ACCESS_S_LockJob(db, dwJobID)) {
    EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_WriteJobLocationSizeListToHistory: can't lock job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!QVDB_ACCESS_S_SetRecordProperty(db, dwJobID, JOB_LOCATION_SIZES_KEY, pszText) ||
      !QVDB_ACCESS_S_CommitJob(db, dwJobID))
    EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_WriteJobLocationSizeListToHistory: can't store the sizes of job [%d]\n",
                    static_cast<int>(dwJobID));
  QVDB_ACCESS_S_UnLockJob(db, dwJobID);
  return 1;
}

int JOB_S_AddOrRemoveJobSizeToJobLocations(DWORD dwJobID, int flAdd, const char* pszText, int flStore) {
  // A private copy, because an empty text is filled in below and the caller's text is const.
  char text[JOB_LOCATION_SIZES_TEXT_SIZE] = {};
  if (pszText) {
    // A text given by the caller is used without reading the job, so the checks for a completed
    // snapshot are then the caller's task.
    snprintf(text, sizeof text, "%s", pszText);
  } else {
    JOB_BROWSE_INFO_def info{};
    if (!ReadJob(dwJobID, &info)) {
      EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_AddOrRemoveJobSizeToJobLocations: can't read job [%d]\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    if (info.dwType != JOB_TYPE_SNAPSHOT) {
      EVENT_LOG_TRACE(kInfo, JOB, "JOB_S_AddOrRemoveJobSizeToJobLocations: job [%d] is not a snapshot\n",
                      static_cast<int>(dwJobID));
      return 0;
    }
    if (info.dwState != JOB_STATE_COMPLETED) return 0;
    snprintf(text, sizeof text, "%s", info.szJobLocationSizes);
  }
  // Reached for an empty text from the caller as well as from the record. The outcome of storing
  // the built text does not change the result.
  if (!text[0]) {
    if (!JOB_CalculateAndFormatJobLocationSizeString(dwJobID, text)) return 0;
    if (flStore) JOB_S_WriteJobLocationSizeListToHistory(dwJobID, text);
  }
  // Item by item in the text's order: a walk by "the item after this ID"
  // would circle for ever on a text naming a location twice.
  DWORD id = 0;
  LONGLONG size = 0;
  for (const char* p = text; ParseItem(p, &id, &size, &p);) ApplyItem(dwJobID, id, size, flAdd);
  return 1;
}

int JOB_S_SetAllLocationSizesCalculatedFromHistory(void) {
  // Zeroing comes first because every job below adds to the size already there; without it a
  // second run would count the snapshots twice.
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    if (p && (p->Type == REPOSITORY_LOCATION_TYPE_FOLDER || p->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE))
      REP_DB_SetFolderSizeCalculatedFromHistory(l, 0);
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  if (!db) return 1;
  for (DWORD id = QVDB_ACCESS_S_GetNextJobID(db, QVDB_NO_ID); id && id != QVDB_NO_ID;
       id = QVDB_ACCESS_S_GetNextJobID(db, id)) {
    JOB_BROWSE_INFO_def info;
    AskForSizes(&info);
    if (JOB_S_GetJOBBrowseInfoFromFileByID(id, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 0) != 1) {
      EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_SetAllLocationSizesCalculatedFromHistory: can't read job [%d]\n",
                      static_cast<int>(id));
      continue;
    }
    if (info.dwType != JOB_TYPE_SNAPSHOT || info.dwState != JOB_STATE_COMPLETED) continue;
    // A null text makes the call read the record itself, find the stored text empty, then measure
    // the job and store the result.
    if (!JOB_S_AddOrRemoveJobSizeToJobLocations(id, 1, info.szJobLocationSizes[0] ? info.szJobLocationSizes : nullptr,
                                                1))
      EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_SetAllLocationSizesCalculatedFromHistory: can't add job [%d]\n",
                      static_cast<int>(id));
  }
  return 1;
}

// The order matters: the first step subtracts the stored text, which the last step replaces. With
// 100 stored and 150 measured, a location at 1000 goes to 900 and then to 1050. A failed step
// clears the result but the later steps still run.
int JOB_S_updateRepositoryFreeSpace(DWORD dwJobID) {
  int ok = JOB_S_AddOrRemoveJobSizeToJobLocations(dwJobID, 0, nullptr, 0);
  char text[JOB_LOCATION_SIZES_TEXT_SIZE];
  ok &= JOB_CalculateAndFormatJobLocationSizeString(dwJobID, text);
  // The new text is passed in because the record still holds the old one at this point.
  ok &= JOB_S_AddOrRemoveJobSizeToJobLocations(dwJobID, 1, text, 0);
  ok &= JOB_S_WriteJobLocationSizeListToHistory(dwJobID, text);
  if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1)) {
    EVENT_LOG_TRACE(kWarning, JOB, "JOB_S_updateRepositoryFreeSpace: can't commit the history\n");
    ok = 0;
  }
  return ok;
}
