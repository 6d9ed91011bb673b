// Relocation tasks, their passes and the walk that moves a location's files.
#include "verify/DdlmRelocation.h"

#include "foundation/DirSearch.h"
#include "foundation/EventLog.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobLocationList.h"
#include "jobs/JobLocationSizes.h"
#include "jobs/QvdbAccess.h"
#include "platform/KernelObjects.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlString.h"
#include "repository/RepDb.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibSanity.h"
#include "service/CLog.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Guards the links of the task list and the count of running passes. It is created with a count of
// 1 and so works as a mutex.
M_SEMAPHORE_HANDLE_def* DDLM_RELOCATION_hRelocationListSemaphore = nullptr;
LIST_ENTRY DDLM_RELOCATION_sRelocationTaskList;
MEM_POOL_def DDLM_RELOCATION_sRelocationTaskMemPool;
Relaxed<DWORD> DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = 0;
// Guards only the thread counter below, so naming a thread does not wait for users of the task
// list.
M_SEMAPHORE_HANDLE_def* DDLM_RELOCATION_hDataProtectSemaphore = nullptr;
DWORD DDLM_RELOCATION_dwCounterOfThread = 0;
// Held in a variable so that the thread starter can be replaced; a null starter counts as a failed
// start.
Relaxed<DDLM_RELOCATION_THREAD_START_def> DDLM_RELOCATION_pfnStartThread = QUELM_WIN_CreateThread;

namespace {

// Both texts are filled by CLOG_Add with strings in the order of the %s marks, which is why the GB
// figure is turned into text first.
const ML_CAT_MESSAGE_def kMessages[] = {
    {DDLM_RELOCATION_MSG_PASS_STARTED, "QVS1525I Relocation of up to %s GB of repository location %s has started."},
    {DDLM_RELOCATION_MSG_COMPLETED, "QVS1526I The jobs of repository location %s were relocated."},
};

const char* Owner() { return REPLIB_LISTMGR_szRepositoryName; }
// Looks the location up again at each use, because a pass can run long and the location may be
// gone by then. Callers have to handle null.
CLocation* Find(DWORD id) { return REP_DB_FindLocationByID(Owner(), id); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The last component of a path (a separator at its end ignored).
std::string LastComponent(const char* pszPath) {
  std::string p = pszPath;
  while (!p.empty() && IsSeparator(p.back())) p.pop_back();
  const size_t at = p.find_last_of("\\/");
  return at == std::string::npos ? p : p.substr(at + 1);
}

bool SameName(const std::string& a, const char* b) { return ml_stricmp(a.c_str(), b) == 0; }

// What the walk makes of an entry: 1 file, 2 folder, 0 neither (or no status).
int KindOf(const char* pszPath) {
  // Callers that get 0 for an entry ask again with a separator appended before they give it up.
  struct stat st;
  if (HANDLE_MGR_stat(pszPath, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  if (S_ISDIR(st.st_mode)) return 2;
  return 0;
}

// A file whose status can't be read counts as 0 bytes, the same as an empty one.
ULONGLONG FileSize(const char* pszPath) {
  struct stat st;
  return HANDLE_MGR_stat(pszPath, &st) == 0 ? static_cast<ULONGLONG>(st.st_size) : 0;
}

// Every entry of a folder (ending in a separator) but "." and "..": full names.
std::vector<std::string> Entries(const std::string& folder) {
  // The names are gathered in full before the caller acts on them, so files deleted during the
  // walk don't disturb a search still open. A folder that can't be searched gives an empty list,
  // just like an empty folder.
  std::vector<std::string> out;
  WIN32_SEARCH_FILE_def search;
  char name[WIN32_SEARCH_PATH_SIZE];
  const std::string pattern = folder + "*";
  if (!WIN32_SearchFileStart(&search, pattern.c_str(), name)) return out;
  // An empty name ends the search as well as a failed next step, and both ways out reach the close
  // below.
  while (name[0]) {
    const std::string last = LastComponent(name);
    if (last != "." && last != "..") out.emplace_back(name);
    if (!WIN32_SearchFileNext(&search, name)) break;
  }
  WIN32_SearchFileClose(&search);
  return out;
}

// Names of the deduplicated store that never move.
bool IsStoreName(const std::string& last) {
  return SameName(last, DIR_SEARCH_STORE_DATA_FOLDER) || SameName(last, DIR_SEARCH_STORE_ACCESS_TEST_FILE);
}

// The folder name is appended directly, so the root has to end in a separator.
bool HoldsStoreData(const char* pszRoot) {
  return KindOf((std::string(pszRoot) + DIR_SEARCH_STORE_DATA_FOLDER).c_str()) == 2;
}

// Decides whether a location may receive files. Null, a location without parameters, the listed
// types, a locked location and an unavailable one are all refused.
int DDLM_RELOCATION_IsValidLocation(CLocation* l) {
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
  if (!rec) return 0;
  if (rec->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY || rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER ||
      rec->Type == 8)
    return 0;
  if (REP_DB_IsLocationLocked(l)) return 0;
  return REP_DB_CheckLocationAvailability(l) ? 1 : 0;
}

// Takes a signed amount: the walk adds a file's size to the target and passes the same size
// negated for the source.
void AdjustUsedSpace(DWORD id, LONGLONG bytes) {
  CLocation* l = Find(id);
  if (!l) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_Relocate: location ID 0x%x is gone, its used space is not adjusted\n",
                    id);
    return;
  }
  REP_DB_AddToLocationUsedSpace(l, bytes);
}

// The job's per-location sizes counted again after its folder moved.
int DDLM_RELOCATION_UpdateJobSize(DWORD job) {
  if (!JOB_S_AddOrRemoveJobSizeToJobLocations(job, 0, nullptr, 0))
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_UpdateJobSize: failed to remove the sizes of job %u\n", job);
  if (!JOB_S_WriteJobLocationSizeListToHistory(job, nullptr))
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_UpdateJobSize: failed to store the sizes of job %u\n", job);
  if (!JOB_S_AddOrRemoveJobSizeToJobLocations(job, 1, nullptr, 0))
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_UpdateJobSize: failed to add the sizes of job %u\n", job);
  if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1))
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_UpdateJobSize: failed to commit the history of job %u\n", job);
  if (!JOB_S_WriteJobHistoryRecordFile(job))
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_UpdateJobSize: failed to write the history record of job %u\n", job);
  return 1;
}

// Pauses 50 ms whenever 10,000 seconds passed since the walk began or last paused.
struct Pacer {
  time_t last = time(nullptr);
  void Step() {
    const time_t now = time(nullptr);
    if (now - last > static_cast<time_t>(DDLM_RELOCATION_PAUSE_AFTER_SECONDS)) {
      Sleep(DDLM_RELOCATION_PAUSE_MS);
      // The clock is read again after the sleep, so the pause itself isn't counted towards the
      // next interval.
      last = time(nullptr);
    }
  }
};

// Moves one folder level and calls itself for subfolders, sharing the allowance and the moved
// total through the task. Both paths must end in a separator, because names are appended directly.
// The first failed copy ends the whole walk as failed, while a folder too large for the allowance
// is left behind and makes the result partial.
int DDLM_RELOCATION_Relocate(DDLM_RELOCATION_TASK_def* t, const std::string& target, const std::string& source,
                             int flTopLevel) {
  // Belongs to this call alone, so each folder level measures its own time.
  Pacer pacer;
  DWORD job = 0, mirror = 0;
  // These describe this folder only. The job number is worked out once, after the first file has
  // been copied, and is needed if a later copy fails.
  bool jobKnown = false, firstFile = true, movedAFile = false, partial = false;
  const std::string signature = source + DDLM_RELOCATION_SIGNATURE_FILE;
  for (const std::string& entry : Entries(source)) {
    const std::string last = LastComponent(entry.c_str());
    int kind = KindOf(entry.c_str());
    bool retried = false;
    if (kind == 0) {
      // Examined again as a folder.
      if (KindOf((entry + "\\").c_str()) == 2) {
        kind = 2;
        retried = true;
      }
    }
    // The store's own entries are treated as neither file nor folder, but only directly under the
    // location's root; deeper down the same names move like others.
    if (flTopLevel && IsStoreName(last)) kind = 0;
    if (kind == 1) {
      // The location's signature file stays with the location. GetDirectorySize leaves it out too,
      // so it doesn't count as data still to be moved.
      if (flTopLevel && ml_stricmp(entry.c_str(), signature.c_str()) == 0) {
        pacer.Step();
        continue;
      }
      const std::string to = target + last;
      // Target folders are made here, on the way to a file, and nowhere else in the walk.
      DIR_SEARCH_CreateSubDirectories(to.c_str());
      WIN_Delete(to.c_str());
      // Read before the copy, because the source file is deleted further down and the accounts
      // still need its size.
      const ULONGLONG size = FileSize(entry.c_str());
      if (!ml_CopyFile(entry.c_str(), to.c_str(), FALSE)) {
        EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_Relocate: failed to copy %s to %s \n", entry.c_str(), to.c_str());
        // Files of this job moved before the failure are already in the target, so its sizes are
        // counted again before the walk gives up.
        if (movedAFile && jobKnown) DDLM_RELOCATION_UpdateJobSize(job);
        return DDLM_RELOCATION_PASS_FAILED;
      }
      // The target is listed for the job as soon as its first file has arrived, so a move that
      // breaks off halfway still leaves both locations on record. Files directly under the root
      // belong to no job folder and skip this.
      if (!flTopLevel && firstFile) {
        // The separator at the end is cut off. A subfolder inside a job folder usually has a name
        // that yields no number; that is logged and the move goes on.
        const std::string folder = source.substr(0, source.size() - 1);
        if (GetJobOrMirrorNumberFromPath(folder.c_str(), &job, &mirror)) {
          jobKnown = true;
          JOB_LOCATION_LIST_S_AddJobLocation(job, t->dwTargetLocationID,
                                             mirror ? JOB_LOCATION_LIST_ROLE_MIRROR : JOB_LOCATION_LIST_ROLE_PRIMARY);
        } else {
          EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_Relocate: failed GetJobOrMirrorNumberFromPath %s \n",
                          folder.c_str());
        }
        firstFile = false;
      }
      // Counted file by file, so a pass that stops early has still booked exactly what it moved.
      t->qwMoved += size;
      AdjustUsedSpace(t->dwTargetLocationID, static_cast<LONGLONG>(size));
      AdjustUsedSpace(t->dwSourceLocationID, -static_cast<LONGLONG>(size));
      // A plain delete: a deduplicated file's manifest was copied as it is and
      // its chunks stay counted for the copy.
      WIN_Delete(entry.c_str());
      movedAFile = true;
    } else if (kind == 2) {
      DWORD n = 0, isMirror = 0;
      // Under the root only folders named after a job or mirror, and recorded for this source in
      // that role, are moved. Others are passed over without making the pass partial, but they
      // still count in the size check that follows a complete pass.
      if (flTopLevel && (!GetJobOrMirrorNumberFromPath(entry.c_str(), &n, &isMirror) ||
                         !IsJobInLocation(n, t->dwSourceLocationID, isMirror))) {
        pacer.Step();
        continue;
      }
      const std::string folder = entry + "\\";
      // The whole tree is measured first, so that a job folder is not begun when it can't fit in
      // what is left.
      const ULONGLONG size = GetDirectorySize(folder.c_str(), 1);
      // The inner minimum keeps the unsigned subtraction from wrapping, since files under the root
      // are moved without an allowance check. With 100 GB allowed and 70 moved, 30 remain: a
      // folder of 40 is left, one of 20 goes. With 110 moved the remainder is 0, not a huge
      // number.
      if (size > t->qwAllowance - std::min(t->qwAllowance, t->qwMoved)) {
        partial = true;
        pacer.Step();
        continue;
      }
      const std::string into = target + last + "\\";
      const int r = DDLM_RELOCATION_Relocate(t, into, folder, 0);
      if (r == DDLM_RELOCATION_PASS_FAILED) {
        EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_Relocate: failed to copy %s to %s \n", folder.c_str(),
                        into.c_str());
        return DDLM_RELOCATION_PASS_FAILED;
      }
      // The source is struck from the job's list only when the whole folder has moved. After a
      // partial move it stays listed, so IsJobInLocation still accepts the folder in the next
      // pass.
      if (r == DDLM_RELOCATION_PASS_COMPLETE && flTopLevel) {
        const DWORD role = isMirror ? JOB_LOCATION_LIST_ROLE_MIRROR : JOB_LOCATION_LIST_ROLE_PRIMARY;
        JOB_LOCATION_LIST_S_RemoveJobLocation(n, t->dwSourceLocationID, role);
        // The nested call lists the target only when it copies a file directly in the job folder;
        // adding it here covers folders without such files.
        JOB_LOCATION_LIST_S_AddJobLocation(n, t->dwTargetLocationID, role);
        if (retried) {
          if (!QVDB_ACCESS_S_Commit(QVDB_ACCESS_pvHistoryDB, 1))
            EVENT_LOG_TRACE(8, DDLM, "DDLM_RELOCATION_Relocate: failed to commit the history of job %u\n", n);
          JOB_S_WriteJobHistoryRecordFile(n);
        } else {
          DDLM_RELOCATION_UpdateJobSize(n);
        }
        ml_rmdir(folder.c_str());
      }
      if (r == DDLM_RELOCATION_PASS_PARTIAL) partial = true;
    }
    pacer.Step();
  }
  // The outcome isn't checked: a folder that can't be removed does not change what the pass
  // reports.
  ml_rmdir(source.c_str());
  return partial ? DDLM_RELOCATION_PASS_PARTIAL : DDLM_RELOCATION_PASS_COMPLETE;
}

// The location IDs in list order after a sort.
std::vector<DWORD> SortedLocations() {
  if (!REP_DB_SortLocations(Owner()))
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_ST_RelocateLocation: REP_DB_SortLocations failed\n");
  std::vector<DWORD> ids;
  for (CLocation* l = REP_DB_GetNextLocation(Owner(), nullptr); l; l = REP_DB_GetNextLocation(Owner(), l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def rec;
    if (REP_DB_CopyLocationParams(Owner(), l, &rec)) ids.push_back(rec.Signature);
  }
  return ids;
}

// Prepares a pass into the target; false when either location is gone.
bool PreparePass(DDLM_RELOCATION_TASK_def* t, DWORD targetID) {
  CLocation* source = Find(t->dwSourceLocationID);
  CLocation* target = Find(targetID);
  _REPOSITORY_LOCATION_PARAMATERS_def src, dst;
  if (!source || !target || !REP_DB_CopyLocationParams(Owner(), source, &src) ||
      !REP_DB_CopyLocationParams(Owner(), target, &dst))
    return false;
  snprintf(t->szSourcePath, sizeof t->szSourcePath, "%s", src.PhysicalPath);
  snprintf(t->szTargetPath, sizeof t->szTargetPath, "%s", dst.PhysicalPath);
  t->dwTargetLocationID = targetID;
  LONGLONG limit = 0, used = 0;
  REP_DB_GetLocationSizeInSectors(target, &limit, &used);
  // A target at or over its limit has no free sectors, instead of a negative number turned into a
  // huge unsigned one.
  const ULONGLONG freeSectors = limit > used ? static_cast<ULONGLONG>(limit - used) : 0;
  if (src.Type == REPOSITORY_LOCATION_TYPE_FOLDER || src.Type == REPOSITORY_LOCATION_TYPE_NET_SHARE) {
    // A network share is measured by its UNC path if it has one; a plain folder, or a share
    // without that path, by its physical path.
    const char* folder = src.Type == REPOSITORY_LOCATION_TYPE_FOLDER || !src.UNCPath[0] ? src.PhysicalPath : src.UNCPath;
    // The pass may move no more than the target can hold and no more than the source has. With
    // 2,000,000 free sectors that is 1,024,000,000 bytes, or less if the source is smaller.
    t->qwAllowance = std::min(freeSectors * 512, GetDirectorySize(folder, 1));
  } else {
    LONGLONG sLimit = 0, sUsed = 0;
    REP_DB_GetLocationSizeInSectors(source, &sLimit, &sUsed);
    // Other types are compared in sectors and turned into bytes afterwards; a negative used figure
    // counts as 0.
    t->qwAllowance = std::min(freeSectors, static_cast<ULONGLONG>(sUsed > 0 ? sUsed : 0)) * 512;
  }
  // Each pass starts its own account, because the allowance has just been worked out afresh.
  t->qwMoved = 0;
  t->dwState = DDLM_RELOCATION_STATE_RUNNING;
  EVENT_LOG_TRACE(6, DDLM, "DDLM_RELOCATION_ST_RelocateLocation: Starting relocation of repository [%s]\n",
                  t->szSourcePath);
  EVENT_LOG_TRACE(6, DDLM, "DDLM_RELOCATION_ST_RelocateLocation: Target of relocation is repository [%s]\n",
                  t->szTargetPath);
  // Whole GB, rounded down by the divisions: 1.9 GB is reported as 1 and anything under 1 GB as 0.
  const std::string gb = std::to_string(t->qwAllowance / 1024 / 1024 / 1024);
  CLOG_Add(DDLM_RELOCATION_MSG_PASS_STARTED, gb.c_str(), t->szSourcePath);
  return true;
}

// Runs passes into one candidate after another until the source is empty, a retry limit is reached
// or the candidates run out. Returns the outcome of the last pass, or 0 if none ran.
int DDLM_RELOCATION_ST_RelocateLocation(DDLM_RELOCATION_TASK_def* t) {
  bool restart = true;
  int completeWithData = 0, failed = 0, result = 0;
  std::vector<DWORD> order;
  size_t candidate = 0;
  if (!t->dwStartTime) t->dwStartTime = static_cast<DWORD>(time(nullptr));
  // Each turn first waits for any repository being added, before the list of locations is sorted
  // or used.
  for (;;) {
    while (REPLIB_LISTMGR_flAddingNewRepositoryInProgress) Sleep(1000);
    if (restart) {
      order = SortedLocations();
      candidate = 0;
    }
    if (candidate >= order.size()) return result;
    // The source itself, unsuitable locations and vanished ones are skipped. PreparePass comes
    // last because it writes the target into the task.
    if (order[candidate] == t->dwSourceLocationID || !DDLM_RELOCATION_IsValidLocation(Find(order[candidate])) ||
        !PreparePass(t, order[candidate])) {
      // Moves on in the same order; without clearing this, the next turn would sort again and
      // return to the same unsuitable first entry.
      restart = false;
      ++candidate;
      continue;
    }
    M_SemaphoreTake(DDLM_RELOCATION_hRelocationListSemaphore);
    // Reading and writing the count are separate steps, so the semaphore has to be held around
    // both. It is released before the pass, which may take long and must not block the task list.
    DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening + 1;
    M_SemaphoreGive(DDLM_RELOCATION_hRelocationListSemaphore);
    result = DDLM_RELOCATION_Relocate(t, t->szTargetPath, t->szSourcePath, 1);
    M_SemaphoreTake(DDLM_RELOCATION_hRelocationListSemaphore);
    DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening - 1;
    M_SemaphoreGive(DDLM_RELOCATION_hRelocationListSemaphore);
    t->dwState = static_cast<DWORD>(result);
    if (result == DDLM_RELOCATION_PASS_COMPLETE) {
      // A complete pass can still leave data, such as folders it passed over or files that arrived
      // meanwhile, so the source is measured again.
      const ULONGLONG left = GetDirectorySize(t->szSourcePath, 1);
      if (left == 0) return result;
      // Counts complete passes in a row that left data. If the maximum were 3, the first two would
      // lead to another pass and the third would end here.
      if (completeWithData >= DDLM_RELOCATION_MAX_COMPLETE_PASSES - 1) {
        EVENT_LOG_TRACE(8, DDLM, "DDLM_RELOCATION_ST_RelocateLocation: Finish relocation but still have %lld bytes in %s\n",
                        static_cast<long long>(left), t->szSourcePath);
        return result;
      }
      ++completeWithData;
      restart = true;
      failed = 0;
      continue;
    }
    // Both partial and failed passes come here and count towards the same limit. If that were 3,
    // the fourth in a row would give up.
    completeWithData = 0;
    if (++failed > DDLM_RELOCATION_MAX_FAILED_PASSES) {
      EVENT_LOG_TRACE(18, DDLM, "DDLM_RELOCATION_ST_RelocateLocation: Failed to complete relocation of %s to %s after %d retries\n",
                      t->szSourcePath, t->szTargetPath, failed);
      return result;
    }
    // If entries were skipped since the last sort, the next candidate is tried; otherwise the list
    // is sorted again and begun from the top. With the source first in A, B, C, a failed pass into
    // B is followed by C, and after C the list is used up.
    if (!restart) ++candidate;
  }
}

// Hands the result to the waiting requester and disposes of the task, which must not be used
// afterwards.
void Wake(DDLM_RELOCATION_TASK_def* t, int result) {
  *t->piResult = result;
  // Copied out because the task's memory is freed before the semaphore is given.
  M_SEMAPHORE_HANDLE_def* wake = t->hWakeUp;
  // Unlinking and freeing happen under one hold, so a request scanning the list can't meet a freed
  // task.
  M_SemaphoreTake(DDLM_RELOCATION_hRelocationListSemaphore);
  RemoveEntryList(&t->sLink);
  MEM_S_FreeChunk(&DDLM_RELOCATION_sRelocationTaskMemPool, t);
  M_SemaphoreGive(DDLM_RELOCATION_hRelocationListSemaphore);
  EVENT_LOG_TRACE(6, DDLM, "DDLM_RELOCATION_RelocationTask: finish relocate task\n");
  // Has to come last: once woken, the requester deletes this semaphore and returns, which ends the
  // life of the result variable too.
  M_SemaphoreGive(wake);
}

// Thread body for one task. Every way out goes through Wake, or the requester would wait forever.
void DDLM_RELOCATION_RelocationTask(void* pArg) {
  auto* t = static_cast<DDLM_RELOCATION_TASK_def*>(pArg);
  if (!Find(t->dwSourceLocationID)) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_RelocationTask: Bad location ID 0x%x\n", t->dwSourceLocationID);
    Wake(t, 0);
    return;
  }
  const int result = DDLM_RELOCATION_ST_RelocateLocation(t);
  if (result == DDLM_RELOCATION_PASS_COMPLETE) {
    // Looked up again after the passes, since the location may have been removed in the meantime.
    CLocation* l = Find(t->dwSourceLocationID);
    _DDLM_PARAMATERS_def* lifetime = l ? REP_DB_GetLocationDDLMParams(l) : nullptr;
    _REPOSITORY_LOCATION_PARAMATERS_def rec;
    if (lifetime && lifetime->State == 3 && REP_DB_CopyLocationParams(Owner(), l, &rec)) {
      // The new state is set in a copy and passed on with the location's other parameter sets, so
      // the update changes this one value; the repository database is saved afterwards.
      _DDLM_PARAMATERS_def retired = *lifetime;
      retired.State = 4;
      REP_DB_UpdateLocation(Owner(), &rec, &retired, REP_DB_GetLocationLoginParams(l),
                            REP_DB_GetLocationPerformanceParams(l), REP_DB_GetLocationStorageBinParams(l));
      RepLib_Utils_S_SaveDB();
    }
    CLOG_Add(DDLM_RELOCATION_MSG_COMPLETED, t->szSourcePath);
  }
  // A source its caller locked stays locked until the caller's removal
  // drops it: nothing may be placed on it in between.
  if (!t->flKeepSourceLocked) {
    CLocation* l = Find(t->dwSourceLocationID);
    if (!l || !REP_DB_LockLocation(l, 0))
      EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_RelocationTask: REP_DB_LockLocation failed to Unlock location ID 0x%x\n",
                      t->dwSourceLocationID);
  }
  // Partial and failed outcomes both reach the requester as 0. The task is freed in this call, so
  // all other work on it comes before.
  Wake(t, result == DDLM_RELOCATION_PASS_COMPLETE ? 1 : 0);
}

// On 1 the thread owns the task and may already have freed it. On 0 the task is still the caller's
// to unlink and free.
int DDLM_RELOCATION_StartNewRelocationTask(DDLM_RELOCATION_TASK_def* t) {
  M_SemaphoreTake(DDLM_RELOCATION_hDataProtectSemaphore);
  // Taken under the semaphore, so two requests at once can't get the same number for their thread
  // names.
  const DWORD n = ++DDLM_RELOCATION_dwCounterOfThread;
  M_SemaphoreGive(DDLM_RELOCATION_hDataProtectSemaphore);
  char name[64];
  snprintf(name, sizeof name, "tReolcationTask_%u", n);
  DDLM_RELOCATION_THREAD_START_def start = DDLM_RELOCATION_pfnStartThread;
  HANDLE h = start ? start(name, DDLM_RELOCATION_RelocationTask, DDLM_RELOCATION_THREAD_STACK_SIZE, t, 0) : nullptr;
  if (!h) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_StartNewRelocationTask: Could not create %s thread.\n", name);
    return 0;
  }
  // The task ends by itself; nobody waits for it.
  CloseHandle(h);
  return 1;
}

// Can be called again: each part is created only if absent, so a call after a failure goes on with
// what is still lacking.
int DDLM_RELOCATION_S_Init() {
  if (!DDLM_RELOCATION_hRelocationListSemaphore) {
    DDLM_RELOCATION_hRelocationListSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!DDLM_RELOCATION_hRelocationListSemaphore) {
      EVENT_LOG_TRACE(18, DDLM, "DDLM_RELOCATION_S_Init: Can't create DDLM_RELOCATION_hRelocationListSemaphore semaphore \n");
      return 0;
    }
    // Tied to creating the semaphore, so that a repeated call doesn't empty a list with tasks in
    // it.
    InitializeHeadList(&DDLM_RELOCATION_sRelocationTaskList);
    DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening = 0;
  }
  if (!DDLM_RELOCATION_hDataProtectSemaphore) {
    DDLM_RELOCATION_hDataProtectSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!DDLM_RELOCATION_hDataProtectSemaphore) {
      EVENT_LOG_TRACE(18, DDLM, "DDLM_RELOCATION_S_Init: Can't create DDLM_RELOCATION_hDataProtectSemaphore semaphore \n");
      return 0;
    }
    DDLM_RELOCATION_dwCounterOfThread = 0;
  }
  // A data size other than 0 marks a pool that already exists.
  if (!DDLM_RELOCATION_sRelocationTaskMemPool.dwDataSize &&
      !MEM_S_CreateMEMPool(&DDLM_RELOCATION_sRelocationTaskMemPool, sizeof(DDLM_RELOCATION_TASK_def), 10, 1,
                           "DDLM_RELOCATION_sRelocationTaskMemPool")) {
    EVENT_LOG_TRACE(18, DDLM, "DDLM_RELOCATION_S_Init: Could not create DDLM_RELOCATION_sRelocationTaskMemPool.\n");
    return 0;
  }
  return 1;
}

}  // namespace

// The messages are registered first, so they are known before any relocation can log one.
int DDLM_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  if (!DDLM_RELOCATION_S_Init()) {
    EVENT_LOG_TRACE(18, INI, "DDLM_S_Init: could not init 'DDLM RELOCATION' module \n");
    return 0;
  }
  return 1;
}

int DDLM_S_CheckAndStartRelocation(void) { return 1; }

// Starts a task for the location and blocks until it ends. Returns 1 only if the last pass was
// complete, and 0 for any refusal or failure.
int DDLM_RELOCATION_S_Relocate(DWORD dwLocationID, DWORD dwRateLow, DWORD dwRateHigh, int flAlreadyLocked, int) {
  EVENT_LOG_TRACE(6, DDLM, "DDLM_RELOCATION_S_Relocate: start relocation of location ID 0x%x\n", dwLocationID);
  CLocation* l = Find(dwLocationID);
  _REPOSITORY_LOCATION_PARAMATERS_def rec;
  if (!l || !REP_DB_CopyLocationParams(Owner(), l, &rec)) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: REP_DB_GetLocationParams failed on location ID 0x%x\n",
                    dwLocationID);
    return 0;
  }
  // Without these semaphores the list head may not be set up either, and the scan below would
  // follow null links.
  if (!DDLM_RELOCATION_hRelocationListSemaphore || !DDLM_RELOCATION_hDataProtectSemaphore) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: the relocation module is not initialised\n");
    return 0;
  }
  // Every deduplicated file's chunks lie in the store's data here: moving the
  // manifests alone would lose them all.
  if (HoldsStoreData(rec.PhysicalPath)) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: location ID 0x%x holds the deduplicated store's data\n",
                    dwLocationID);
    return 0;
  }
  // An early refusal that saves creating a semaphore and a task. The check that decides is the
  // second one, made under the same hold as the insertion.
  M_SemaphoreTake(DDLM_RELOCATION_hRelocationListSemaphore);
  bool running = false;
  for (LIST_ENTRY* e = DDLM_RELOCATION_sRelocationTaskList.Flink; e != &DDLM_RELOCATION_sRelocationTaskList;
       e = e->Flink)
    running |= CONTAINING_RECORD(e, DDLM_RELOCATION_TASK_def, sLink)->dwSourceLocationID == dwLocationID;
  M_SemaphoreGive(DDLM_RELOCATION_hRelocationListSemaphore);
  if (running) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: location ID 0x%x relocation allready in progress\n",
                    dwLocationID);
    return 0;
  }
  // Starts at 0, so the wait below blocks until the task gives it.
  M_SEMAPHORE_HANDLE_def* wake = WIN_DebugSemaphoreCreate(0);
  if (!wake) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: failed to create blocking semaphore \n");
    return 0;
  }
  auto* t = static_cast<DDLM_RELOCATION_TASK_def*>(MEM_S_GetChunk(&DDLM_RELOCATION_sRelocationTaskMemPool));
  if (!t) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: Sorry, can't get psRelocationMainTask \n");
    WIN_DebugSemaphoreDelete(wake);
    return 0;
  }
  int result = 0;
  // Pool memory is cleared first; the task relies on a start time of 0 to know that it hasn't been
  // set.
  memset(t, 0, sizeof *t);
  t->dwState = DDLM_RELOCATION_STATE_CREATED;
  t->dwSourceLocationID = dwLocationID;
  // Widened before the shift, as a 32-bit value can't be shifted by 32. A high part of 1 and a low
  // part of 5 give 4,294,967,301.
  t->qwRate = (static_cast<ULONGLONG>(dwRateHigh) << 32) | dwRateLow;
  t->flKeepSourceLocked = flAlreadyLocked ? 1 : 0;
  t->hWakeUp = wake;
  // Points to a local variable, which holds only because this function doesn't return before the
  // task has written it.
  t->piResult = &result;
  M_SemaphoreTake(DDLM_RELOCATION_hRelocationListSemaphore);
  // A second request for the location may have listed its task meanwhile.
  for (LIST_ENTRY* e = DDLM_RELOCATION_sRelocationTaskList.Flink; e != &DDLM_RELOCATION_sRelocationTaskList;
       e = e->Flink)
    running |= CONTAINING_RECORD(e, DDLM_RELOCATION_TASK_def, sLink)->dwSourceLocationID == dwLocationID;
  if (!running) InsertTailList(&DDLM_RELOCATION_sRelocationTaskList, &t->sLink);
  M_SemaphoreGive(DDLM_RELOCATION_hRelocationListSemaphore);
  if (running) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: location ID 0x%x relocation allready in progress\n",
                    dwLocationID);
    MEM_S_FreeChunk(&DDLM_RELOCATION_sRelocationTaskMemPool, t);
    WIN_DebugSemaphoreDelete(wake);
    return 0;
  }
  if (!DDLM_RELOCATION_StartNewRelocationTask(t)) {
    EVENT_LOG_TRACE(14, DDLM, "DDLM_RELOCATION_S_Relocate: failed to create relocation task for [%x]\n",
                    dwLocationID);
    // The requester is told at once: no thread will wake it.
    M_SemaphoreTake(DDLM_RELOCATION_hRelocationListSemaphore);
    RemoveEntryList(&t->sLink);
    MEM_S_FreeChunk(&DDLM_RELOCATION_sRelocationTaskMemPool, t);
    M_SemaphoreGive(DDLM_RELOCATION_hRelocationListSemaphore);
    WIN_DebugSemaphoreDelete(wake);
    return 0;
  }
  // From here on the task belongs to its thread and has been freed by the time this wait ends, so
  // only the local result is read.
  M_SemaphoreTake(wake);
  WIN_DebugSemaphoreDelete(wake);
  return result;
}

// ---- the parts ------------------------------------------------------------------------------

int GetJobOrMirrorNumberFromPath(const char* pszPath, DWORD* pdwNumber, DWORD* pdwMirror) {
  if (!pszPath || !pdwNumber || !pdwMirror) return 0;
  const std::string last = LastComponent(pszPath);
  const char* digits = nullptr;
  DWORD mirror = 0;
  if (last.size() >= 3 && ml_strnicmp(last.c_str(), "job", 3) == 0) {
    digits = last.c_str() + 3;
  } else if (last.size() >= 6 && ml_strnicmp(last.c_str(), "Mirror", 6) == 0) {
    digits = last.c_str() + 6;
    mirror = 1;
  } else {
    return 0;
  }
  int n = 0;
  // At least one number must follow the prefix, so "job" alone or "jobs" is refused. Reading stops
  // at the first character that doesn't fit, so "job12_a" still gives 12.
  if (sscanf(digits, "%d", &n) != 1) return 0;
  *pdwNumber = static_cast<DWORD>(n);
  *pdwMirror = mirror;
  return 1;
}

// Walks the job's location list from 0, passing each location found to get the next. Location and
// role must both match, so a mirror at the location doesn't answer for the primary.
int IsJobInLocation(DWORD dwJobID, DWORD dwLocationID, DWORD flMirror) {
  const DWORD role = flMirror ? JOB_LOCATION_LIST_ROLE_MIRROR : JOB_LOCATION_LIST_ROLE_PRIMARY;
  DWORD previous = 0, location = 0, kind = 0;
  // The bound ends the walk even if the list leads back to an earlier location.
  for (int i = 0; i < JOB_LOCATION_LIST_MAX_ENTRIES; ++i) {
    if (!JOB_LOCATION_LIST_S_GetNextLocation(dwJobID, previous, &location, &kind, nullptr) || !location) return 0;
    if (location == dwLocationID && kind == role) return 1;
    previous = location;
  }
  return 0;
}

// Adds up file sizes through all subfolders. With flTopLevel set it leaves out the store's entries
// and the signature file, as the walk does, so 0 means nothing movable was found. Null gives 0.
ULONGLONG GetDirectorySize(const char* pszFolder, int flTopLevel) {
  if (!pszFolder) return 0;
  std::string folder = pszFolder;
  // Entries needs the separator at the end, while callers may pass a path without one.
  if (folder.empty() || !IsSeparator(folder.back())) folder += "\\";
  const std::string signature = folder + DDLM_RELOCATION_SIGNATURE_FILE;
  ULONGLONG total = 0;
  for (const std::string& entry : Entries(folder)) {
    int kind = KindOf(entry.c_str());
    if (kind == 0 && KindOf((entry + "\\").c_str()) == 2) kind = 2;
    if (flTopLevel && IsStoreName(LastComponent(entry.c_str()))) continue;  // never moves
    if (kind == 1) {
      if (flTopLevel && ml_stricmp(entry.c_str(), signature.c_str()) == 0) continue;
      total += FileSize(entry.c_str());
    } else if (kind == 2) {
      // The exclusions apply to the first level only, so deeper files with those names are
      // counted.
      total += GetDirectorySize((entry + "\\").c_str(), 0);
    }
  }
  return total;
}
