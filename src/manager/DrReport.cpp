/*
 * Keeps one record per disaster-recovery chain in a list, mirrors that list to a CSV file, and
 * derives the status report, the failing-chains text and the list of chains due for deletion from
 * it. DRMGR_S_InitHistories comes first, because it makes the lock and builds the paths the rest
 * uses; DRMGR_RecoverAllChainHistoriesFromFile then fills the list. At run start the removal times
 * are updated and overdue chains picked, and as a chain ends its record is updated and the file
 * rewritten. The DRMGR_S_ readers take the lock themselves, while the list helpers, apart from the
 * load, expect the caller to hold it.
 */
#include "manager/DrReport.h"

#include "foundation/Date.h"
#include "manager/DrConf.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

M_SEMAPHORE_HANDLE_def* DRMGR_sProtectionSemaphore = nullptr;
DRMGR_REPORT_DATA_def DRMGR_sDRReportData = {};
// The functions here only read this state. The current policy and volume must still name the chain
// that ended when DRMGR_UpdateCurrentChainHistoriesFinished is called.
DRMGR_RUN_STATE_def DRMGR_sRunState = {};
std::list<DRMGR_CHAIN_HISTORY_def> DRMGR_lChainHistories;
char DRMGR_szDRChainHistoryFilePath[MAX_PATH * 2] = "";
char DRMGR_szDRFilesPath[MAX_PATH * 2] = "";

int DRMGR_S_InitHistories(void) {
  // A repeated call keeps the existing semaphore, so a thread that holds or waits on it is not
  // left with a different lock.
  if (!DRMGR_sProtectionSemaphore) DRMGR_sProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!DRMGR_sProtectionSemaphore) {
    EVENT_LOG_TRACE(18, DR, "DRMGR_S_InitHistories: could not create DRMGR_sProtectionSemaphore\n");
    return 0;
  }
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  // Trailing separators are cut before the file name is joined on, so "/data//" becomes "/data".
  // The size check keeps a lone "/" from shrinking to an empty path.
  std::string folder(data);
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  snprintf(DRMGR_szDRChainHistoryFilePath, sizeof DRMGR_szDRChainHistoryFilePath, "%s/%s", folder.c_str(),
           DRMGR_CHAIN_HISTORY_FILE_NAME);
  // The same folder as the settings' working area.
  DR_S_GetDRFilesPath(DRMGR_szDRFilesPath, sizeof DRMGR_szDRFilesPath);
  return 1;
}

// The histories are emptied even when pReport is null, and every pointer from the find functions
// becomes invalid. Only memory is cleared; the CSV file stays as it is and can be loaded again.
void DRMGR_ClearReportDataStruct(DRMGR_REPORT_DATA_def* pReport) {
  if (pReport) *pReport = DRMGR_REPORT_DATA_def{};
  DRMGR_lChainHistories.clear();
}

// Returns a pointer into the list itself. List nodes do not move, so it survives additions and the
// removal of other entries, but not the removal of its own.
DRMGR_CHAIN_HISTORY_def* DRMGR_FindHistoryForChain(DWORD dwPolicyId, DWORD dwVolumeSignature) {
  for (DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories)
    if (h.dwPolicyId == dwPolicyId && h.dwVolumeSignature == dwVolumeSignature) return &h;
  return nullptr;
}

DRMGR_CHAIN_HISTORY_def* DRMGR_FindHistoryForCurrentChain(void) {
  return DRMGR_FindHistoryForChain(DRMGR_sRunState.dwCurrentPolicyId, DRMGR_sRunState.dwCurrentVolumeSignature);
}

// Appends to the list without emptying it, so loading over existing entries would duplicate them.
// The lock is taken here without a null check and must not already be held by the caller.
int DRMGR_RecoverAllChainHistoriesFromFile(void) {
  FILE* f = fopen(DRMGR_szDRChainHistoryFilePath, "r");
  if (!f) {
    if (errno == ENOENT) {
      EVENT_LOG_TRACE(8, DR, "File %s wasn't found. Start from scratch\n", DRMGR_szDRChainHistoryFilePath);
      return 1;
    }
    EVENT_LOG_TRACE(16, DR, "Failed to open %s(last error: %d)\n", DRMGR_szDRChainHistoryFilePath, errno);
    return 0;
  }
  char header[DRMGR_HISTORY_HEADER_SIZE];
  // The column titles are read only to step past them. A file without even that line counts as a
  // failed load, unlike a missing file.
  if (!fgets(header, sizeof header, f)) {
    EVENT_LOG_TRACE(16, DR, "Failed to read file header\n");
    fclose(f);
    return 0;
  }
  int result = 1;
  M_SemaphoreTake(DRMGR_sProtectionSemaphore);
  char line[DRMGR_HISTORY_HEADER_SIZE];
  while (fgets(line, sizeof line, f)) {
    DRMGR_CHAIN_HISTORY_def h = {};
    int policy = 0, start = 0, failures = 0, failure = 0, success = 0, removal = 0;
    unsigned volume = 0;
    // A line cut short (by a crash while it was written) ends the load.
    if (sscanf(line, "%d,0x%x,%d,%d,%d,%d,%d", &policy, &volume, &start, &failures, &failure, &success, &removal) != 7 ||
        !strchr(line, '\n')) {
      EVENT_LOG_TRACE(16, DR, "Failed to read data line\n");
      result = 0;
      break;
    }
    // The numbers are written as signed and cast back here, so a DWORD above 0x7FFFFFFF survives
    // the trip: 0xFFFFFFFF is stored as -1 and returns as 0xFFFFFFFF.
    h.dwPolicyId = static_cast<DWORD>(policy);
    h.dwVolumeSignature = volume;
    h.dwTimeOfLastStart = static_cast<DWORD>(start);
    h.dwFailuresInARow = static_cast<DWORD>(failures);
    h.dwTimeOfLastFailure = static_cast<DWORD>(failure);
    h.dwTimeOfLastSuccess = static_cast<DWORD>(success);
    h.dwTimeOfPolicyRemoval = static_cast<DWORD>(removal);
    DRMGR_lChainHistories.push_back(h);
  }
  M_SemaphoreGive(DRMGR_sProtectionSemaphore);
  fclose(f);
  return result;
}

int DRMGR_WriteChainHistoriesToFile(void) {
  FILE* f = fopen(DRMGR_szDRChainHistoryFilePath, "w");
  if (!f) {
    EVENT_LOG_TRACE(16, DR, "Failed to open %s(last error: %d)\n", DRMGR_szDRChainHistoryFilePath, errno);
    return 0;
  }
  int ok = 1;
  if (fprintf(f, "%s,%s,%s,%s,%s,%s,%s\n", "Action Item ID", "Volume Signature", "Time of Last Start",
              "Number of Last Failures", "Time of Last Failure", "Time of Last Success", "Time of Policy Removal") < 0) {
    EVENT_LOG_TRACE(16, DR, "Failed to write file header\n");
    ok = 0;
  }
  for (const DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories) {
    if (!ok) break;
    if (fprintf(f, "%d,0x%x,%d,%d,%d,%d,%d\n", static_cast<int>(h.dwPolicyId), h.dwVolumeSignature,
                static_cast<int>(h.dwTimeOfLastStart), static_cast<int>(h.dwFailuresInARow),
                static_cast<int>(h.dwTimeOfLastFailure), static_cast<int>(h.dwTimeOfLastSuccess),
                static_cast<int>(h.dwTimeOfPolicyRemoval)) < 0) {
      EVENT_LOG_TRACE(16, DR, "Failed to write line of [%d] vol: 0x%x\n", static_cast<int>(h.dwPolicyId),
                      h.dwVolumeSignature);
      ok = 0;
    }
  }
  // Output is buffered, so a full disk may only show up when the file is closed. fclose stands
  // first in the condition so that it runs even after an earlier error, and ok keeps a second
  // message from being logged.
  if (fclose(f) != 0 && ok) {
    EVENT_LOG_TRACE(16, DR, "Failed to write %s(last error: %d)\n", DRMGR_szDRChainHistoryFilePath, errno);
    ok = 0;
  }
  return ok;
}

// Works on the chain named in the run state. A chain that ends for the first time gets its record
// here, so a chain that has never ended has no history.
void DRMGR_UpdateCurrentChainHistoriesFinished(int flSuccess) {
  const DRMGR_RUN_STATE_def& r = DRMGR_sRunState;
  if (r.dwCurrentPolicyId == 0 && r.dwCurrentVolumeSignature == 0) return;  // the static chain
  DRMGR_CHAIN_HISTORY_def* h = DRMGR_FindHistoryForCurrentChain();
  if (!h) {
    DRMGR_CHAIN_HISTORY_def n = {};
    n.dwPolicyId = r.dwCurrentPolicyId;
    n.dwVolumeSignature = r.dwCurrentVolumeSignature;
    DRMGR_lChainHistories.push_back(n);
    h = &DRMGR_lChainHistories.back();
  }
  h->dwTimeOfLastStart = r.dwRunStartTime;
  DWORD now = INI_S_GetTimeInSecs();
  // Failure is tested before the delete flag, so a chain whose deletion failed keeps its record
  // and removal time and can be picked again in a later run.
  if (!flSuccess) {
    h->dwTimeOfLastFailure = now;
    ++h->dwFailuresInARow;
  } else if (r.flDeleteChain) {
    // Matching by address removes exactly this entry. h dangles afterwards and must not be used
    // below.
    DRMGR_lChainHistories.remove_if([&](const DRMGR_CHAIN_HISTORY_def& x) { return &x == h; });
  } else {
    h->dwTimeOfLastSuccess = now;
    h->dwFailuresInARow = 0;
  }
  DRMGR_WriteChainHistoriesToFile();
}

// An existing removal time is left alone, so retention counts from the first run that missed the
// chain and not from the latest. A chain that comes back is reset to 0 and starts a new period if
// it disappears again.
void DRMGR_MarkRemovedChainsForDeletion(const std::vector<std::pair<DWORD, DWORD>>& vRunChains) {
  DWORD now = INI_S_GetTimeInSecs();
  for (DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories) {
    bool inRun = std::find(vRunChains.begin(), vRunChains.end(), std::make_pair(h.dwPolicyId, h.dwVolumeSignature)) !=
                 vRunChains.end();
    if (inRun)
      h.dwTimeOfPolicyRemoval = 0;
    else if (!h.dwTimeOfPolicyRemoval)
      h.dwTimeOfPolicyRemoval = now;
  }
  DRMGR_WriteChainHistoriesToFile();
}

// Only selects chains; their records stay until DRMGR_UpdateCurrentChainHistoriesFinished sees a
// successful run of the chain with the delete flag set.
std::vector<std::pair<DWORD, DWORD>> DRMGR_SetChainsThatPassedRetentionTimeForRemoval(void) {
  std::vector<std::pair<DWORD, DWORD>> chains;
  INT days = VOK_CONF_sStaticConfiguration.dwDRRemovedPolicyRetentionTime;
  // A negative setting counts as 0 days. The product is made in 64 bits because large day counts
  // exceed a DWORD: 50000 days are 4,320,000,000 seconds.
  QWORD retention = static_cast<QWORD>(days < 0 ? 0 : days) * DRMGR_DAY_SECONDS;
  DWORD start = DRMGR_sRunState.dwRunStartTime;
  for (const DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories) {
    // Skipping a start earlier than the removal time keeps the unsigned subtraction below from
    // wrapping to a huge age.
    if (!h.dwTimeOfPolicyRemoval || start < h.dwTimeOfPolicyRemoval) continue;
    // The comparison is strict: with 14 days, or 1,209,600 seconds, a chain of exactly that age
    // stays and one second more selects it.
    if (retention < static_cast<QWORD>(start - h.dwTimeOfPolicyRemoval)) {
      EVENT_LOG_TRACE(8, DR, "Removing chain: AI: [%d], vol 0x%x, it's been removed more than %d days ago\n",
                      static_cast<int>(h.dwPolicyId), h.dwVolumeSignature, days);
      chains.emplace_back(h.dwPolicyId, h.dwVolumeSignature);
    }
  }
  return chains;
}

// With flTakeLock 0 the caller must already hold the lock, as the run state and histories are read
// either way. The lock is given up while the statistics file is read, so slow file access does not
// block other threads.
int DRMGR_S_UpdateDRReportData(DRMGR_REPORT_DATA_def* pReport, int flTakeLock) {
  if (!pReport) return 0;
  if (flTakeLock) M_SemaphoreTake(DRMGR_sProtectionSemaphore);
  DRMGR_REPORT_DATA_def& r = *pReport;
  // qwRunTransferred and qwRunSent are left out of this reset, so the totals of the run carry over
  // from one refresh to the next.
  r.dwFailedChains = r.dwSucceededChains = r.dwProgress = r.dwAverageRate = 0;
  r.flInProgress = r.dwStartTime = r.dwLastEndTime = 0;
  r.qwChainTransferred = r.qwChainSent = 0;
  r.flInProgress = DRMGR_sRunState.flInProgress;
  if (!r.flInProgress) {
    for (const DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories) {
      if (h.dwTimeOfPolicyRemoval) continue;
      // A non-zero failure count means the latest end was a failure, because a success clears it;
      // the count therefore picks both the end time and the counter to raise.
      DWORD end = h.dwFailuresInARow ? h.dwTimeOfLastFailure : h.dwTimeOfLastSuccess;
      ++(h.dwFailuresInARow ? r.dwFailedChains : r.dwSucceededChains);
      r.dwLastEndTime = std::max(r.dwLastEndTime, end);
    }
    if (flTakeLock) M_SemaphoreGive(DRMGR_sProtectionSemaphore);
    return 1;
  }
  r.dwStartTime = DRMGR_sRunState.dwRunStartTime;
  DWORD total = DRMGR_sRunState.dwChainsTotal, left = DRMGR_sRunState.dwChainsLeft;
  // left is capped at total so the unsigned subtraction cannot wrap. With 4 chains and 2 left this
  // gives 50.
  r.dwProgress = total ? (total - std::min(left, total)) * 100 / total : 0;
  if (flTakeLock) M_SemaphoreGive(DRMGR_sProtectionSemaphore);
  // The programs' statistics, read without the lock.
  std::string status = std::string(DRMGR_szDRFilesPath) + "/" + DRMGR_STATUS_FILE_NAME;
  // A missing file or key yields "0", and text that is no number also converts to 0, so absent
  // statistics read as no progress.
  auto get = [&](const char* key) {
    char v[64] = "";
    ml_GetPrivateProfileString(DRMGR_STATISTICS_SECTION, key, "0", v, sizeof v, status.c_str());
    return static_cast<QWORD>(strtoull(v, nullptr, 10));
  };
  QWORD rate = get("Avg data transfer rate");
  QWORD transferred = get("Data transferred");
  QWORD totalSize = get("Total data size");
  QWORD wan = get("Data transferred on WAN");
  QWORD chainPercent = totalSize ? std::min<QWORD>(transferred * 100 / totalSize, 100) : 0;
  // The record is the shared one when the lock is asked for: its fields
  // change only under the lock, which readers copy it under.
  if (flTakeLock) M_SemaphoreTake(DRMGR_sProtectionSemaphore);
  r.dwAverageRate = static_cast<DWORD>(rate);
  // The current chain adds its share of one chain: at 60 percent of 4 chains it adds 15, turning
  // 50 into 65. total is the local copy taken under the lock, so both parts use the same chain
  // count.
  if (total) r.dwProgress += static_cast<DWORD>(chainPercent / total);
  r.qwChainTransferred = transferred;
  r.qwChainSent = wan ? wan : transferred;
  if (flTakeLock) M_SemaphoreGive(DRMGR_sProtectionSemaphore);
  return 1;
}

int DRMGR_S_GetReportData(DRMGR_REPORT_DATA_def* pOut) {
  if (!pOut) return 0;
  // Before DRMGR_S_InitHistories there is no lock yet, and the record is then copied without one.
  if (DRMGR_sProtectionSemaphore) M_SemaphoreTake(DRMGR_sProtectionSemaphore);
  *pOut = DRMGR_sDRReportData;
  if (DRMGR_sProtectionSemaphore) M_SemaphoreGive(DRMGR_sProtectionSemaphore);
  return 1;
}

// The output is emptied first and grows by whole lines, so it is a terminated string even when 0
// is returned for a line that did not fit.
int DRMGR_S_FormatFailedDRHistoriesToString(char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return 0;
  pszOut[0] = 0;
  size_t used = 0;
  int ok = 1;
  if (DRMGR_sProtectionSemaphore) M_SemaphoreTake(DRMGR_sProtectionSemaphore);
  for (const DRMGR_CHAIN_HISTORY_def& h : DRMGR_lChainHistories) {
    if (h.dwTimeOfPolicyRemoval || !h.dwFailuresInARow) continue;
    char description[MAX_PATH * 2] = "";
    CHAIN_MGR_S_GetChainDescription(h.dwPolicyId, h.dwVolumeSignature, description);
    char date[64];
    if (h.dwTimeOfLastSuccess)
      Date_FormatBriskoManagerTooltipStyleTime(h.dwTimeOfLastSuccess, date);
    else
      snprintf(date, sizeof date, "%s", "Undocumented");
    char line[MAX_PATH * 3];
    int n = snprintf(line, sizeof line, "\t%s - %d failures (Last Successful DR: %s)\n", description,
                     static_cast<int>(h.dwFailuresInARow), date);
    // The extra 1 is the terminator. With 60 bytes used of 100, a line of 39 characters just fits
    // and one of 40 ends the loop.
    if (n < 0 || used + static_cast<size_t>(n) + 1 > dwSize) {
      EVENT_LOG_TRACE(16, DR, "Buffer Overflow!!\n");
      ok = 0;
      break;
    }
    // Each copy brings its terminator, which the next line overwrites because used does not count
    // it.
    memcpy(pszOut + used, line, static_cast<size_t>(n) + 1);
    used += static_cast<size_t>(n);
  }
  if (DRMGR_sProtectionSemaphore) M_SemaphoreGive(DRMGR_sProtectionSemaphore);
  return ok;
}

// A time that was never set is 0, so the maximum also works for a chain that has only succeeded or
// only failed.
DWORD DRMGR_S_GetChainLastEndTime(DWORD dwPolicyId, DWORD dwVolumeSignature) {
  DWORD t = 0;
  if (DRMGR_sProtectionSemaphore) M_SemaphoreTake(DRMGR_sProtectionSemaphore);
  if (const DRMGR_CHAIN_HISTORY_def* h = DRMGR_FindHistoryForChain(dwPolicyId, dwVolumeSignature))
    t = std::max(h->dwTimeOfLastSuccess, h->dwTimeOfLastFailure);
  if (DRMGR_sProtectionSemaphore) M_SemaphoreGive(DRMGR_sProtectionSemaphore);
  return t;
}

int DRMGR_S_GetSizeStringForDisplayInMB(char* pszOut, QWORD qwValue) {
  if (!pszOut) return 0;
  // Divides by 1024 once, so the result is in megabytes only for a value in kilobytes: 1536 gives
  // "1.50", 11 gives "0.01" and 10 gives "0". The output must hold DRMGR_SIZE_TEXT_SIZE bytes.
  double mb = static_cast<double>(qwValue) / 1024.0;
  if (mb >= 0.01)
    snprintf(pszOut, DRMGR_SIZE_TEXT_SIZE, "%0.2lf", mb);
  else
    snprintf(pszOut, DRMGR_SIZE_TEXT_SIZE, "%s", "0");
  return 1;
}

int DRMGR_S_GetRatioStringForDisplay(char* pszOut, QWORD qwExpected, QWORD qwPhysical) {
  if (!pszOut) {
    EVENT_LOG_TRACE(14, DR, "DRMGR_S_GetRatioStringForDisplay: null output\n");
    return 0;
  }
  if (qwPhysical == 0) {
    snprintf(pszOut, DRMGR_RATIO_TEXT_SIZE, "%d", 100);
    return 1;
  }
  double ratio = static_cast<double>(qwExpected) / static_cast<double>(qwPhysical);
  // Fractions below 0.01 are dropped to avoid a text ending in ".00": 7 / 2 gives "3.50", 6 / 3
  // gives "2" and 3005 / 1000 gives "3".
  if (ratio - std::floor(ratio) >= 0.01)
    snprintf(pszOut, DRMGR_RATIO_TEXT_SIZE, "%0.2lf", ratio);
  else
    snprintf(pszOut, DRMGR_RATIO_TEXT_SIZE, "%" PRId64, static_cast<int64_t>(ratio));
  return 1;
}
