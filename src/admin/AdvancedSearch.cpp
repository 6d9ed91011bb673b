// Indexed search: the start-up check, the calls answered at once and the
// computer name of a volume's friendly name (AdvancedSearch.h).
#include "admin/AdvancedSearch.h"

#include "admin/SearchStatus.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"
#include "foundation/QuelmThread.h"
#include "platform/KernelObjects.h"
#include "platform/mlFileFunctions.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/WinUtilsCards.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Checks whether the index database folder and the CIFS adapter are usable, and answers
// indexed-search calls with fixed results because no index is built here. The start-up check and
// the Indexer thread both report through the status kept by SearchStatus, so the last one to set
// it decides what is shown. Deindex requests are collected in a list under a mutex and handed out
// as a copy. The free-space reader can be replaced through an atomic pointer, and the
// computer-name parser is pure string work that touches none of this state.
static std::mutex ADVANCED_SEARCH_JobsLock;  // guards ADVANCED_SEARCH_Jobs
static std::vector<DWORD> ADVANCED_SEARCH_Jobs;
static std::atomic<ADVANCED_SEARCH_FREE_SPACE_SOURCE_def> ADVANCED_SEARCH_pfnFreeSpace{nullptr};

void ADVANCED_SEARCH_S_SetFreeSpaceSource(ADVANCED_SEARCH_FREE_SPACE_SOURCE_def pfnSource) {
  ADVANCED_SEARCH_pfnFreeSpace = pfnSource;
}

// ------------------------------------------------------------ start-up

int checkIndexDBLocation(const char* pszPath, char* pszReason, DWORD dwSize) {
  if (!pszReason || dwSize == 0) return 0;
  // Cleared first, so the reason is an empty string whenever the check succeeds.
  pszReason[0] = 0;
  // A drive path; a network path or an empty one cannot hold the index.
  if (!pszPath || !isalpha(static_cast<unsigned char>(pszPath[0]))) {
    snprintf(pszReason, dwSize, "%s", ADVANCED_SEARCH_REASON_INVALID);
    return 0;
  }
  ULONGLONG freeBytes = 0;
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread swaps the source in between.
  const ADVANCED_SEARCH_FREE_SPACE_SOURCE_def source = ADVANCED_SEARCH_pfnFreeSpace;
  int read;
  if (source) {
    read = source(pszPath, &freeBytes);
  } else {
    ULONGLONG total = 0, totalFree = 0;
    read = ml_GetDiskFreeSpaceEx(pszPath, &freeBytes, &total, &totalFree) ? 1 : 0;
  }
  if (!read) {
    snprintf(pszReason, dwSize, "cannot read the free space of the location (%s)", strerror(errno));
    return 0;
  }
  // The limit itself is accepted: 1073741824 free bytes pass, 1073741823 are refused.
  if (freeBytes < ADVANCED_SEARCH_MIN_FREE_BYTES) {
    snprintf(pszReason, dwSize, "%s", ADVANCED_SEARCH_REASON_SPACE);
    return 0;
  }
  return 1;
}

int ADVANCED_SEARCH_S_Init(void) {
  // The order of the status calls sets their priority: the neutral status goes first, a location
  // problem after it, and a missing CIFS adapter last, so with both problems present the adapter's
  // is the one set last.
  SEARCH_S_SetIndexStatus(ADVANCED_SEARCH_STATUS_NONE, "");
  char reason[ADVANCED_SEARCH_REASON_SIZE];
  const char* location = GEN_CONF_S_GetSearchDatabaseLocation();
  if (!checkIndexDBLocation(location, reason, sizeof reason)) {
    const std::string text = std::string(ADVANCED_SEARCH_LOCATION_PROBLEM_TEXT) + reason;
    SEARCH_S_SetIndexStatus(ADVANCED_SEARCH_STATUS_LOCATION, text.c_str());
  }
  // The adapters are recorded by a later step: look for the CIFS adapter by
  // the rule that step records it by.
  if (WinUtils_S_FindCifsAdapter() < 0) SEARCH_S_SetIndexStatus(ADVANCED_SEARCH_STATUS_NO_CIFS, ADVANCED_SEARCH_NO_CIFS_TEXT);
  // The outside scripts live in the install folder.
  if (!INIT_szInstallPath[0]) {
    EVENT_LOG_TRACE(18, ADV_SRCH, "Can't init pathes to scripts in advancedSearch_S_Init \n");
    PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ calls answered at once

int ADVANCED_SEARCH_S_Activate(JavaClientInfo*) { return 0; }

int ADVANCED_SEARCH_Query(JavaClientInfo*) { return 0; }

static void ADVANCED_SEARCH_Indexer(void*) {
  SEARCH_S_SetIndexStatus(ADVANCED_SEARCH_STATUS_UNAVAILABLE, ADVANCED_SEARCH_UNAVAILABLE_TEXT);
}

int ADVANCED_SEARCH_S_IndexSnapshotsActivation(void) {
  HANDLE h = QUELM_WIN_CreateThread("Indexer", ADVANCED_SEARCH_Indexer, ADVANCED_SEARCH_INDEXER_STACK_SIZE, nullptr, 0);
  // Closing the handle does not end the thread; nothing waits for it, so the status may change
  // after this call has returned.
  if (h)
    CloseHandle(h);
  else
    EVENT_LOG_TRACE(18, ADV_SRCH, "ADVANCED_SEARCH_S_IndexSnapshotsActivation: can't start the Indexer thread\n");
  return 1;
}

int ADVANCED_SEARCH_S_deindexJob(DWORD dwJobID) {
  std::lock_guard<std::mutex> g(ADVANCED_SEARCH_JobsLock);
  // Once 10,000 entries are held, further jobs are dropped silently and the caller still gets 0.
  // Repeated job numbers are stored again and count towards the limit.
  if (ADVANCED_SEARCH_Jobs.size() < 10000) ADVANCED_SEARCH_Jobs.push_back(dwJobID);
  return 0;
}

std::vector<DWORD> ADVANCED_SEARCH_S_GetDeindexedJobs(void) {
  std::lock_guard<std::mutex> g(ADVANCED_SEARCH_JobsLock);
  return ADVANCED_SEARCH_Jobs;
}

// ------------------------------------------------------------ computer names

static int ADVANCED_SEARCH_Copy(const char* pszFrom, size_t n, char* pszOut, DWORD dwSize) {
  // A length equal to the buffer size is refused because the terminator needs a byte: 15
  // characters fit in 16 bytes, 16 do not. The name is never cut short.
  if (n == 0 || n >= dwSize) return 0;
  memcpy(pszOut, pszFrom, n);
  pszOut[n] = 0;
  return 1;
}

int parseComputerNameFromUserFriendlyName(const char* pszName, char* pszOut, DWORD dwSize) {
  if (!pszName || !pszOut || dwSize == 0) return 0;
  pszOut[0] = 0;
  static const char kShare[] = "Signature 0x0 on share VolLetter ";
  static const char kVault[] = "Signature 0x0 on vault VolLetter ";
  if (const char* at = strstr(pszName, kShare)) {
    // The array size counts the terminating zero, so one is subtracted to land just after the
    // marker.
    const char* rest = at + sizeof kShare - 1;
    const char* last = strrchr(rest, '\\');
    // A share with no backslash after the marker has no host in it.
    return last ? ADVANCED_SEARCH_Copy(rest, static_cast<size_t>(last - rest), pszOut, dwSize) : 0;
  }
  if (const char* at = strstr(pszName, kVault)) {
    const char* rest = at + sizeof kVault - 1;
    const char* last = strrchr(rest, '\\');
    const char* before = nullptr;
    // Finds the last backslash before the final one. For "a\HOST\v" they are at offsets 1 and 6,
    // so 6 - 1 - 1 = 4 characters, "HOST", are copied. With no backslash at all the loop does not
    // run.
    for (const char* p = rest; last && p < last; ++p)
      if (*p == '\\') before = p;
    if (before) return ADVANCED_SEARCH_Copy(before + 1, static_cast<size_t>(last - before - 1), pszOut, dwSize);
    // Fewer than two backslashes: the general form below.
  }
  const char* on = strstr(pszName, " on ");
  if (!on) return 0;
  const char* rest = on + 4;
  const char* blank = strchr(rest, ' ');
  return blank ? ADVANCED_SEARCH_Copy(rest, static_cast<size_t>(blank - rest), pszOut, dwSize) : 0;
}
