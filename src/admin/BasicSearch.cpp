// The basic search: the request, the scan threads "tSearch%d", the results
// file of each client, and the commands that page through, cancel and clear.
#include "admin/BasicSearch.h"

#include "admin/AdvancedSearch.h"
#include "admin/KzCli.h"
#include "catalog/FlrGet.h"
#include "foundation/CrashDump.h"
#include "foundation/EventLog.h"
#include "foundation/QuelmThread.h"
#include "foundation/SharedFlag.h"
#include "platform/KernelObjects.h"
#include "security/Security.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>
#include <system_error>

Relaxed<BASIC_SEARCH_OPEN_HOOK> BASIC_SEARCH_pfnOpenHook{nullptr};

namespace {

// A directory the scan opens (UTF-8 path): the find's handle.
FS_FILE_INFO_ENTRY_def* OpenDirectory(const std::string& sPath, FLR_FIND_DATA_def* psRecord, SECURITY_SID_def* psLogin) {
  if (BASIC_SEARCH_OPEN_HOOK hook = BASIC_SEARCH_pfnOpenHook.load()) hook(sPath.c_str());
  const std::vector<BYTE> wide = SEARCH_ToUtf16(sPath);
  return wide.empty() ? FLR_FIND_NO_HANDLE : FLR_GET_S_findfirst(wide.data(), psRecord, psLogin);
}

// Searches running plus one (the indexed search counts here too): a fifth is
// refused while the value is above SEARCH_MAX_CONCURRENT.
Relaxed<int> g_iSearches{1};

void Lock(int iLock) {
  if (iLock) M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
}
void Unlock(int iLock) {
  if (iLock) M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
}

// The data folder; empty when there is none.
std::string DataFolder() {
  char data[SEARCH_PATH_SIZE] = "";
  if (!EVENT_LOG_S_GetFilesPath(data, sizeof data)) snprintf(data, sizeof data, "%s", szFilesPath);
  return data;
}

// The client's results folder; empty without a data folder.
std::string ResultsFolder(const JavaClientInfo* s) {
  const std::string data = DataFolder();
  if (data.empty()) return std::string();
  char text[SEARCH_PATH_SIZE];
  const int n = snprintf(text, sizeof text, "%s/%s/%d_%X", data.c_str(), SEARCH_FOLDER, static_cast<int>(s->wPort),
                         static_cast<unsigned>(s->dwIPAddress));
  return n > 0 && static_cast<size_t>(n) < sizeof text - 32 ? std::string(text) : std::string();
}

// Sets the status text and raises the client's search category; the lock held.
void SetStatusLocked(BASIC_SEARCH_STATE_def* st, int iCode, const char* pszText) {
  if (iCode == SEARCH_STATUS_RUNNING && pszText && *pszText)
    snprintf(st->szStatus, sizeof st->szStatus, "%d\t%s", iCode, pszText);
  else
    snprintf(st->szStatus, sizeof st->szStatus, "%d", iCode);
  if (st->psSession) SetUpdateStatusSingleJavaClient(SEARCH_UPDATE_CATEGORY, 1, st->psSession, 0);
}

void SetStatus(BASIC_SEARCH_STATE_def* st, int iCode, const char* pszText) {
  Lock(1);
  SetStatusLocked(st, iCode, pszText);
  Unlock(1);
}

int RemoveFile(const char* pszPath) {
  if (!pszPath[0]) return 1;
  return remove(pszPath) == 0 || errno == ENOENT || errno == ENOTDIR ? 1 : 0;
}

// Lets go of one holder of the state; the last one frees it. The lock held.
void ReleaseLocked(BASIC_SEARCH_STATE_def* st) {
  if (--st->dwHolders == 0) delete st;
}

// What a scan thread carries.
struct SCAN_ARG_def {
  BASIC_SEARCH_STATE_def* psState;
  SECURITY_SID_def* psLogin;  // a copy of the client's logon context, or null
};

// One scan's working data.
struct SCAN_def {
  BASIC_SEARCH_STATE_def* psState;
  SECURITY_SID_def* psLogin;
  SEARCH_PARAMETERS_def sParameters;
  std::string sResults;  // the results file
  DWORD flCancelled = 0;
  DWORD dwChecks = 0;  // the cancel flag is read on every hundredth check
  std::map<std::string, SEARCH_TIME_LIST> sSnapshots;  // per all-snapshots folder, within the range
};

// 1 when the scan is to stop. The status shows the path; the cancel flag is
// read on every hundredth check of this scan.
int CheckCancel(SCAN_def* c, const std::string& sPath) {
  if (c->flCancelled) return 1;
  Lock(1);
  if (!sPath.empty()) SetStatusLocked(c->psState, SEARCH_STATUS_RUNNING, sPath.c_str());
  const bool read = ++c->dwChecks % SEARCH_CANCEL_EVERY == 0;
  if (read) c->flCancelled = c->psState->flCancel;
  Unlock(1);
  return c->flCancelled ? 1 : 0;
}

int AddResult(SCAN_def* c, const std::string& sPath, int flFile) {
  SEARCH_HIT_def hit;
  if (!BASIC_SEARCH_ExtractNamesFromResultPath(sPath.c_str(), flFile, &hit)) return 0;
  const std::string line = BASIC_SEARCH_FormatResultLine(hit);
  FILE* f = fopen(c->sResults.c_str(), "ab");
  if (!f) {
    PrintToTrace("Search Results file was not successfully open\n");
    return 0;
  }
  const size_t written = fwrite(line.data(), 1, line.size(), f);
  const int closed = fclose(f);
  Lock(1);
  if (written == line.size() && closed == 0) ++c->psState->dwResults;
  if (c->psState->psSession) SetUpdateStatusSingleJavaClient(SEARCH_UPDATE_CATEGORY, 1, c->psState->psSession, 0);
  Unlock(1);
  return written == line.size() && closed == 0 ? 1 : 0;
}

// The all-snapshots folder of the volume of a path inside its history view;
// empty when the path lies in no history view.
std::string AllSnapshotsFolderOf(const std::string& sPath) {
  size_t at = 0;
  while (at < sPath.size() && at < 2 && sPath[at] == '\\') ++at;
  for (int i = 0; i < 3; ++i) {
    const size_t sep = sPath.find('\\', at);
    if (sep == std::string::npos || sep == at) return std::string();
    at = sep + 1;
  }
  static const std::string kHistory = "file_history\\";
  if (sPath.compare(at, kHistory.size(), kHistory) != 0) return std::string();
  return sPath.substr(0, at) + "all_snapshots\\";
}

// The snapshot times inside the range of the volume of a path inside its
// history view, read once per volume; null when the path lies in no history view.
const SEARCH_TIME_LIST* SnapshotsInRange(SCAN_def* c, const std::string& sPath) {
  const std::string folder = AllSnapshotsFolderOf(sPath);
  if (folder.empty()) return nullptr;
  auto it = c->sSnapshots.find(folder);
  if (it == c->sSnapshots.end()) {
    SEARCH_TIME_LIST list;
    SEARCH_PHASE2_S_CreateSortedAllSnapshotsList(&c->sParameters, folder.c_str(), &list, c->psLogin);
    it = c->sSnapshots.emplace(folder, std::move(list)).first;
  }
  return &it->second;
}

// A file folder qualifies when a version of the file was made inside the
// range, or a snapshot inside the range held a version made before it: one
// before the first change inside the range (a deletion there) or, with no
// change inside, any; a deletion before the range leaves no version to hold.
bool QualifiesByTimeRange(SCAN_def* c, const std::string& sPath) {
  const INT low = c->sParameters.iRangeLow, high = c->sParameters.iRangeHigh;
  SEARCH_TIME_LIST changes;
  SEARCH_PHASE2_CreateSortedChangesList(sPath.c_str(), &changes, c->psLogin);
  if (changes.empty() || changes.front().lTime > high || (changes.back().flDeleted && changes.back().lTime < low))
    return false;
  const SEARCH_TIME_def* before = nullptr;   // the last change before the range
  const SEARCH_TIME_def* deleted = nullptr;  // a deletion, the first change inside the range
  for (const SEARCH_TIME_def& t : changes) {
    if (t.lTime > high) break;
    if (t.lTime < low) {
      before = &t;
      continue;
    }
    if (!t.flDeleted || (changes.front().lTime >= low && changes.front().lTime <= high)) return true;
    deleted = &t;
    break;
  }
  if (!before || before->flDeleted) return false;
  const SEARCH_TIME_LIST* snapshots = SnapshotsInRange(c, sPath);
  return snapshots && !snapshots->empty() && (!deleted || snapshots->front().lTime < deleted->lTime);
}

// Judges a child directory the scan has left; the path without its "\".
void JudgeChild(SCAN_def* c, const std::string& sPath, DWORD flContainsFiles, DWORD dwModified) {
  const bool patterns = c->sParameters.dwCriteria & SEARCH_CRITERION_PATTERNS;
  const bool range = c->sParameters.dwCriteria & SEARCH_CRITERION_RANGE;
  if (patterns && !BASIC_SEARCH_filterPath(sPath.c_str(), c->sParameters.asPatterns)) return;
  if (flContainsFiles && range) {
    if (QualifiesByTimeRange(c, sPath) && !AddResult(c, sPath, 1))
      EVENT_LOG_TRACE(8, SEARCH, "BASIC_SEARCH_scanLocationRecursive: Couldn't add line to search results file\n");
    return;
  }
  const LONG modified = static_cast<LONG>(dwModified);
  if (range && modified > 0 && (modified < c->sParameters.iRangeLow || modified > c->sParameters.iRangeHigh)) return;
  if (!AddResult(c, sPath, flContainsFiles ? 1 : 0))
    EVENT_LOG_TRACE(8, SEARCH, "BASIC_SEARCH_filterAndAddToResults: Couldn't add line to search results file\n");
}

// One open directory of the walk.
struct FRAME_def {
  FS_FILE_INFO_ENTRY_def* psHandle;
  size_t dwPathLength;     // the path's length with this directory's "\"
  DWORD flChildFiles;      // the child being scanned holds files
  DWORD dwChildModified;   // the child's modification time
  bool flInChild;          // a child is open above this frame
};

// Walks a location to depth SEARCH_MAX_DEPTH with a stack of open
// directories. A directory whose first entry after "." and ".." is a file is
// a file folder: the walk leaves it at once. 2 cancelled, 3 the location
// does not open, 4 done.
int ScanLocation(SCAN_def* c, const std::string& sLocation) {
  std::string path = sLocation;
  if (path.empty() || path.back() != '\\') path += '\\';
  if (CheckCancel(c, path)) return SEARCH_STATUS_CANCELLED;
  FLR_FIND_DATA_def r{};
  FS_FILE_INFO_ENTRY_def* h = OpenDirectory(path, &r, c->psLogin);
  if (h == FLR_FIND_NO_HANDLE) return SEARCH_STATUS_FAILED;
  std::vector<FRAME_def> stack;
  stack.push_back(FRAME_def{h, path.size(), 0, 0, false});
  auto closeAll = [&] {
    for (FRAME_def& f : stack) FLR_GET_S_findclose(f.psHandle);
    stack.clear();
  };
  while (!stack.empty()) {
    FRAME_def& f = stack.back();
    if (f.flInChild) {
      // Back from a child: judge it and restore the path.
      f.flInChild = false;
      if (CheckCancel(c, std::string())) {
        closeAll();
        return SEARCH_STATUS_DONE;
      }
      JudgeChild(c, path.substr(0, path.size() - 1), f.flChildFiles, f.dwChildModified);
      path.resize(f.dwPathLength);
    }
    if (!FLR_GET_S_findnext(f.psHandle, &r)) {
      FLR_GET_S_findclose(f.psHandle);
      stack.pop_back();
      continue;
    }
    const std::string name = SEARCH_FromUtf16(r.abName);
    if (name == "..") continue;
    if (CheckCancel(c, std::string())) {
      closeAll();
      return SEARCH_STATUS_DONE;
    }
    if (!(r.wAttributes & FLR_FIND_ATTRIBUTE_DIRECTORY)) {
      // A file folder: its parent (if any) learns it holds files.
      FLR_GET_S_findclose(f.psHandle);
      stack.pop_back();
      if (!stack.empty()) stack.back().flChildFiles = 1;
      continue;
    }
    if (name.empty() || name == ".") continue;
    f.flChildFiles = 0;
    f.dwChildModified = r.dwModified;
    f.flInChild = true;
    path += name;
    path += '\\';
    const size_t depth = stack.size();
    if (CheckCancel(c, path)) continue;  // judged (or not) once back in the loop
    if (depth >= SEARCH_MAX_DEPTH) continue;
    FLR_FIND_DATA_def cr{};
    FS_FILE_INFO_ENTRY_def* ch = OpenDirectory(path, &cr, c->psLogin);
    if (ch == FLR_FIND_NO_HANDLE) continue;
    stack.push_back(FRAME_def{ch, path.size(), 0, 0, false});
  }
  return SEARCH_STATUS_DONE;
}

int BasicScan(SCAN_def* c, bool* pflStarted) {
  BASIC_SEARCH_STATE_def* st = c->psState;
  Lock(1);
  if (st->flRunning) {
    Unlock(1);
    EVENT_LOG_TRACE(12, SEARCH, "BASIC_SEARCH_basicScan: A different search operation is currently performed\n");
    return SEARCH_STATUS_FAILED;
  }
  st->flRunning = 1;
  *pflStarted = true;
  c->sParameters = st->sParameters;
  st->sParameters.asLocations.clear();
  st->sParameters.asPatterns.clear();
  std::string folder = st->szFolder;
  c->sResults = folder.empty() ? std::string() : folder + "/" + SEARCH_RESULTS_FILE;
  snprintf(st->szResultsPath, sizeof st->szResultsPath, "%s", c->sResults.c_str());
  st->dwResults = 0;
  Unlock(1);
  std::error_code ec;
  if (folder.empty() || (std::filesystem::create_directories(folder, ec), ec)) {
    EVENT_LOG_TRACE(12, SEARCH, "BASIC_SEARCH_basicScan: Couldn't init results search file\n");
    return SEARCH_STATUS_FAILED;
  }
  int result = SEARCH_STATUS_FAILED;
  for (const std::string& location : c->sParameters.asLocations) {
    result = ScanLocation(c, location);
    c->sSnapshots.clear();
    if (c->flCancelled) break;
  }
  return result;
}

void RemoveFolder(const std::string& sFolder) {
  if (sFolder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(sFolder, ec);
}

// The thread of one search.
void BASIC_SEARCH_Scan(void* pArg) {
  auto* a = static_cast<SCAN_ARG_def*>(pArg);
  SCAN_def c{a->psState, a->psLogin, {}, {}, 0, 0, {}};
  bool started = false;
  const int result = BasicScan(&c, &started);
  --g_iSearches;
  Lock(1);
  BASIC_SEARCH_STATE_def* st = a->psState;
  SetStatusLocked(st, st->flCancel ? SEARCH_STATUS_CANCELLED : result, nullptr);
  if (started) st->flRunning = 0;
  // A session that ended mid-scan left the removal of its folder to this thread.
  const std::string folder = st->flRemoveAtEnd ? std::string(st->szFolder) : std::string();
  st->flRemoveAtEnd = 0;
  ReleaseLocked(st);
  Unlock(1);
  RemoveFolder(folder);
  if (a->psLogin) SECURITY_S_FreeSID(a->psLogin);
  delete a;
}

}  // namespace

int BASIC_SEARCH_S_GetRunningCount(void) { return g_iSearches.load() - 1; }

int BASIC_SEARCH_S_Init(void) {
  if (!DataFolder().empty()) {
    std::error_code ec;
    const std::string folder = DataFolder() + "/" + SEARCH_FOLDER;
    std::filesystem::remove_all(folder, ec);
    if (ec)
      EVENT_LOG_TRACE(18, SEARCH, "BASIC_SEARCH_S_Init: Could not delete %s directory \n", folder.c_str());
  }
  return 1;
}

int BASIC_SEARCH_S_ClearSearchFields(JavaClientInfo* s, int iLock) {
  if (!s) return 0;
  Lock(iLock);
  BASIC_SEARCH_STATE_def* st = s->psSearch;
  if (!st) {
    st = new (std::nothrow) BASIC_SEARCH_STATE_def();
    if (!st) {
      Unlock(iLock);
      return 0;
    }
    st->psSession = s;
    st->dwHolders = 1;
    s->psSearch = st;
  }
  // A running scan keeps its flag and its copy of the request.
  st->sParameters.asLocations.clear();
  st->sParameters.asPatterns.clear();
  st->sParameters.szQuery[0] = 0;
  st->sParameters.iRangeLow = st->sParameters.iRangeHigh = 0;
  st->sParameters.dwCriteria = 0;
  st->szResultsPath[0] = st->szDetailedPath[0] = st->szIndexedPath[0] = 0;
  st->dwResults = st->dwDetailed = st->dwIndexed = 0;
  st->szStatus[0] = 0;
  if (!st->flRunning) st->flCancel = 0;
  snprintf(st->szFolder, sizeof st->szFolder, "%s", ResultsFolder(s).c_str());
  Unlock(iLock);
  return 1;
}

int BASIC_SEARCH_S_FinalizeFiles(JavaClientInfo* s, int iLock) {
  if (!s) return 0;
  Lock(iLock);
  BASIC_SEARCH_STATE_def* st = s->psSearch;
  int ok = 1;
  if (st) {
    if (!RemoveFile(st->szDetailedPath)) {
      EVENT_LOG_TRACE(8, SEARCH, "BASIC_SEARCH_S_FinalizeFiles: Couldn't finalize phase 2 results file\n");
      ok = 0;
    } else {
      st->dwDetailed = 0;
      if (!RemoveFile(st->szResultsPath)) {
        EVENT_LOG_TRACE(8, SEARCH, "BASIC_SEARCH_S_FinalizeFiles: Couldn't finalize phase 1 results file\n");
        ok = 0;
      } else {
        st->dwResults = 0;
        if (st->psSession) SetUpdateStatusSingleJavaClient(SEARCH_UPDATE_CATEGORY, 1, st->psSession, 0);
        if (!RemoveFile(st->szIndexedPath)) {
          EVENT_LOG_TRACE(8, SEARCH, "BASIC_SEARCH_S_FinalizeFiles: Couldn't finalize Advanced results file\n");
          ok = 0;
        }
      }
    }
  }
  Unlock(iLock);
  return ok;
}

int BASIC_SEARCH_S_IsRunning(JavaClientInfo* s) {
  Lock(1);
  const int running = s && s->psSearch && s->psSearch->flRunning ? 1 : 0;
  Unlock(1);
  return running;
}

int BASIC_SEARCH_S_CancelOperation(JavaClientInfo* s, int iLock) {
  Lock(iLock);
  if (s && s->psSearch) s->psSearch->flCancel = 1;
  Unlock(iLock);
  return 1;
}

int BASIC_SEARCH_S_ClearAll(JavaClientInfo* s, int iLock) {
  if (!s) return 0;
  Lock(iLock);
  BASIC_SEARCH_STATE_def* st = s->psSearch;
  if (!st) {
    Unlock(iLock);
    return 1;
  }
  st->flCancel = 1;
  if (!iLock && st->flRunning) {
    // The caller holds the lock the scan needs: its end removes the folder.
    st->flRemoveAtEnd = 1;
    return 1;
  }
  while (st->flRunning) {
    Unlock(iLock);
    Sleep(10);
    Lock(iLock);
  }
  const std::string folder = st->szFolder;
  Unlock(iLock);
  int ok = 1;
  if (!BASIC_SEARCH_S_FinalizeFiles(s, iLock)) {
    EVENT_LOG_TRACE(8, SEARCH, "BASIC_SEARCH_scanFinish: Couldn't finalize search files\n");
    ok = 0;
  }
  if (!BASIC_SEARCH_S_ClearSearchFields(s, iLock)) return 0;
  RemoveFolder(folder);
  Lock(iLock);
  SetStatusLocked(s->psSearch, SEARCH_STATUS_CLEARED, nullptr);
  Unlock(iLock);
  return ok;
}

void BASIC_SEARCH_S_SessionEnded(JavaClientInfo* s, int iLock) {
  if (!s) return;
  Lock(iLock);
  BASIC_SEARCH_STATE_def* st = s->psSearch;
  s->psSearch = nullptr;
  if (st) {
    st->psSession = nullptr;
    st->flCancel = 1;
    if (st->flRunning) st->flRemoveAtEnd = 1;
    ReleaseLocked(st);
  }
  Unlock(iLock);
}

int KZCLI_SearchForBackups(JavaClientInfo* s, const char* pszLocations, const char* pszCriteria) {
  if (!s || !pszLocations || !*pszLocations) {
    EVENT_LOG_TRACE(14, SEARCH, "KZCLI_SearchForBackups : Wrong search parameters for Brisko Manager: [0x%x:%d] \n",
                    s ? static_cast<unsigned>(s->dwIPAddress) : 0u, s ? static_cast<int>(s->wPort) : 0);
    return 0;
  }
  if (BASIC_SEARCH_S_IsRunning(s)) {
    // Its files and state belong to the scan still running.
    EVENT_LOG_TRACE(12, SEARCH, "BASIC_SEARCH_basicScan: A different search operation is currently performed\n");
    Lock(1);
    SetStatusLocked(s->psSearch, SEARCH_STATUS_FAILED, nullptr);
    Unlock(1);
    return 0;
  }
  if (!BASIC_SEARCH_S_FinalizeFiles(s, 1)) {
    EVENT_LOG_TRACE(14, SEARCH,
                    "KZCLI_SearchForBackups : Failed Finalizing search files for Brisko Manager: [0x%x:%d] \n",
                    static_cast<unsigned>(s->dwIPAddress), static_cast<int>(s->wPort));
    return 1;
  }
  if (!BASIC_SEARCH_S_ClearSearchFields(s, 1)) {
    EVENT_LOG_TRACE(14, SEARCH, "KZCLI_SearchForBackups : Failed Finalizing search for Brisko Manager: [0x%x:%d] \n",
                    static_cast<unsigned>(s->dwIPAddress), static_cast<int>(s->wPort));
    return 1;
  }
  SEARCH_PARAMETERS_def p{};
  if (!BASIC_SEARCH_ParseLocations(pszLocations, &p) || !BASIC_SEARCH_ParseCriteria(pszCriteria, &p)) {
    EVENT_LOG_TRACE(14, SEARCH,
                    "KZCLI_SearchForBackups: refused search parameters (at most %u locations of %u bytes, %u patterns, "
                    "a query below %u bytes)\n",
                    SEARCH_MAX_LOCATIONS, SEARCH_LOCATION_SIZE, SEARCH_MAX_PATTERNS - 1, SEARCH_QUERY_SIZE);
    SetStatus(s->psSearch, SEARCH_STATUS_FAILED, nullptr);
    return 0;
  }
  Lock(1);
  s->psSearch->sParameters = std::move(p);
  Unlock(1);
  return SEARCH_S_Activate(s);
}

int SEARCH_S_Activate(JavaClientInfo* s) {
  Lock(1);
  const DWORD criteria = s && s->psSearch ? s->psSearch->sParameters.dwCriteria : 0;
  Unlock(1);
  return criteria & SEARCH_CRITERION_QUERY ? ADVANCED_SEARCH_S_Activate(s) : BASIC_SEARCH_S_Activate(s);
}

int BASIC_SEARCH_S_Activate(JavaClientInfo* s) {
  if (!s || !s->psSearch) return 0;
  int running = g_iSearches.load();
  do {
    if (running > SEARCH_MAX_CONCURRENT) {
      EVENT_LOG_TRACE(4, SEARCH, "BASIC_SEARCH_S_Activate: Exceeded the number of concurrent search operations\n");
      SetStatus(s->psSearch, SEARCH_STATUS_FAILED, nullptr);
      return 0;
    }
  } while (!g_iSearches.compare_exchange_strong(running, running + 1));
  char name[16];
  snprintf(name, sizeof name, "tSearch%d", running);
  // The scan checks the client's rights with a copy of its logon context.
  auto* a = new (std::nothrow) SCAN_ARG_def{s->psSearch, nullptr};
  bool login = true;
  Lock(1);
  if (a) {
    ++a->psState->dwHolders;
    if (s->psSID) login = (a->psLogin = SECURITY_S_CloneSID(s->psSID)) != nullptr;
  }
  Unlock(1);
  HANDLE h = a && login
                 ? QUELM_WIN_CreateThread(name, BASIC_SEARCH_Scan, SEARCH_THREAD_STACK, a, THREAD_PRIORITY_NORMAL)
                 : nullptr;
  if (!h) {
    EVENT_LOG_TRACE(14, SEARCH, "BASIC_SEARCH_S_Activate: Could not create %s thread\n", name);
    --g_iSearches;
    if (a) {
      if (a->psLogin) SECURITY_S_FreeSID(a->psLogin);
      Lock(1);
      ReleaseLocked(a->psState);
      Unlock(1);
      delete a;
    }
    SetStatus(s->psSearch, SEARCH_STATUS_FAILED, nullptr);
    return 0;
  }
  CloseHandle(h);
  return 1;
}

int BASIC_SEARCH_S_GetResultsFileStartEnd(JavaClientInfo* s, int* piStart, int* piEnd) {
  Lock(1);
  const DWORD count = s && s->psSearch ? s->psSearch->dwResults : 0;
  Unlock(1);
  if (piStart) *piStart = 0;
  if (piEnd) *piEnd = static_cast<int>(count);
  return 1;
}

// Reads lines of a fixed-width file (record bytes per line, the last two a
// CR LF) under the session lock; line ends come back as single line feeds,
// and no more lines than the reply buffer holds.
static int SEARCH_ReadLines(JavaClientInfo* s, bool flDetailed, int iStart, int iLength, char* pszBuffer) {
  if (!s || !pszBuffer || iStart < 0 || iLength <= 0) return 0;
  const DWORD record = flDetailed ? SEARCH_DETAIL_RECORD : SEARCH_RESULT_RECORD;
  const DWORD most = KZ_AGENT_REPLY_BUFFER_SIZE / (record - 1);
  const DWORD lines = static_cast<DWORD>(iLength) < most ? static_cast<DWORD>(iLength) : most;
  std::vector<char> raw(static_cast<size_t>(lines) * record);
  Lock(1);
  const char* path = s->psSearch ? (flDetailed ? s->psSearch->szDetailedPath : s->psSearch->szResultsPath) : "";
  FILE* f = path[0] ? fopen(path, "rb") : nullptr;
  size_t got = 0;
  if (f) {
    if (fseeko(f, static_cast<off_t>(iStart) * record, SEEK_SET) == 0) got = fread(raw.data(), 1, raw.size(), f);
    fclose(f);
  }
  Unlock(1);
  if (!f) {
    PrintToTrace(flDetailed ? "Search Result Details file was not open\n" : "Search Results file was not initialized\n");
    return 0;
  }
  size_t out = 0;
  for (size_t i = 0; i < got; ++i)
    if (!(raw[i] == '\r' && i + 1 < got && raw[i + 1] == '\n')) pszBuffer[out++] = raw[i];
  return static_cast<int>(out);
}

int BASIC_SEARCH_S_GetResults(JavaClientInfo* s, int iStart, int iLength, char* pszBuffer) {
  return SEARCH_ReadLines(s, false, iStart, iLength, pszBuffer);
}

int SEARCH_PHASE2_S_GetResults(JavaClientInfo* s, int iStart, int iLength, char* pszBuffer) {
  return SEARCH_ReadLines(s, true, iStart, iLength, pszBuffer);
}

int BASIC_SEARCH_S_GetUpdates(JavaClientInfo* s, char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 1;
  Lock(1);
  const BASIC_SEARCH_STATE_def* st = s ? s->psSearch : nullptr;
  snprintf(pszOut, dwSize, "%s\t%d", st ? st->szStatus : "", st ? static_cast<int>(st->dwResults) : 0);
  Unlock(1);
  return 1;
}

int BASIC_SEARCH_S_GetDetailedResultFileStartEnd(JavaClientInfo* s, int iLine, int* piStart, int* piEnd) {
  if (!s || iLine < 0) return 0;
  char line[SEARCH_RESULT_RECORD];
  Lock(1);
  BASIC_SEARCH_STATE_def* st = s->psSearch;
  FILE* f = st && st->szResultsPath[0] ? fopen(st->szResultsPath, "rb") : nullptr;
  size_t got = 0;
  if (f) {
    if (fseeko(f, static_cast<off_t>(iLine) * SEARCH_RESULT_RECORD, SEEK_SET) == 0)
      got = fread(line, 1, SEARCH_RESULT_RECORD - 1, f);
    fclose(f);
  }
  Unlock(1);
  if (!f) {
    PrintToTrace("Search Results file was not initialized\n");
    return 0;
  }
  SEARCH_HIT_def hit;
  if (got == 0 || !BASIC_SEARCH_ExtractNamesFromResultLine(line, static_cast<DWORD>(got), &hit)) return 0;
  Lock(1);
  const std::string detailed = std::string(st->szFolder) + "/" + SEARCH_DETAILS_FILE;
  const std::string indexed = std::string(st->szFolder) + "/" + SEARCH_INDEXED_FILE;
  if (!RemoveFile(indexed.c_str()))
    EVENT_LOG_TRACE(4, SEARCH, "BASIC_SEARCH_PrepareSearchResultDetailsFile: Couldn't finalize Advanced results file\n");
  if (!RemoveFile(detailed.c_str()))
    EVENT_LOG_TRACE(4, SEARCH, "BASIC_SEARCH_PrepareSearchResultDetailsFile: Failed to finalize detailed result file\n");
  snprintf(st->szDetailedPath, sizeof st->szDetailedPath, "%s", detailed.c_str());
  st->dwDetailed = 0;
  Unlock(1);
  const int result = SEARCH_PHASE2_S_Activate(s, hit);
  Lock(1);
  if (piStart) *piStart = 0;
  if (piEnd) *piEnd = static_cast<int>(st->dwDetailed);
  Unlock(1);
  return result;
}

// Writes the paths of depth 3 (agent, policy, volume) below the path.
static void SEARCH_WriteStructure(FILE* f, const std::string& sPath, int iDepth) {
  if (iDepth == 3) {
    DWORD job = 0, share = 0;
    char text[64] = "";
    const std::vector<BYTE> wide = SEARCH_ToUtf16(sPath);
    if (!wide.empty()) FLR_GET_S_GetJobDataForPath(wide.data(), &job, sizeof text, text, nullptr, &share);
    if (share) return;
    std::string line;
    for (size_t at = 1; at < sPath.size();) {
      const size_t sep = sPath.find('\\', at);
      line += sPath.substr(at, sep == std::string::npos ? std::string::npos : sep - at) + "\t";
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    if (line.size() > 1559) line.resize(1559);
    if (!line.empty()) line.back() = '\r';
    line += "\n";
    fwrite(line.data(), 1, line.size(), f);
    return;
  }
  const std::vector<BYTE> wide = SEARCH_ToUtf16(sPath.empty() ? "\\" : sPath + "\\");
  FLR_FIND_DATA_def r{};
  FS_FILE_INFO_ENTRY_def* h = wide.empty() ? FLR_FIND_NO_HANDLE : FLR_GET_S_findfirst(wide.data(), &r, nullptr);
  if (h == FLR_FIND_NO_HANDLE) return;
  while (FLR_GET_S_findnext(h, &r)) {
    const std::string name = SEARCH_FromUtf16(r.abName);
    if (name.empty() || name == "." || name == "..") continue;
    SEARCH_WriteStructure(f, sPath + "\\" + name, iDepth + 1);
  }
  FLR_GET_S_findclose(h);
}

int BASIC_SEARCH_S_scanRepositoryStructure(void) {
  if (DataFolder().empty()) return 0;
  const std::string path = DataFolder() + "/" + SEARCH_STRUCTURE_FILE;
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return 0;
  SEARCH_WriteStructure(f, std::string(), 0);
  fclose(f);
  return 1;
}
