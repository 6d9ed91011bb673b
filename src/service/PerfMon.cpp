// Performance counters and status indications (PerfMon.h).
#include "service/PerfMon.h"

#include "admin/SearchStatus.h"
#include "datamover/DmCleanup.h"
#include "foundation/FileWrappers.h"
#include "foundation/QuelmThread.h"
#include "service/WinUtilsCards.h"
#include "foundation/mlCat.h"
#include "jobs/JobFlags.h"
#include "manager/DrConf.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "platform/KernelObjects.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/Versions.h"
#include "verify/DdlmRelocation.h"
#include "volumes/VMUpdate.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

// Collects bit counts from the modules that move data and turns them into rates and short status
// texts for display. Counts enter through PERFMON_S_UpdateCounter; on each tick the thread
// function PERFMON_Cyclic has PERFMON_Action fold them into the smoothed rates, then has
// PERFMON_Analysis rebuild the indications from those rates and from the state of other modules.
// Readers fetch a copy with PERFMON_S_GetIndication. The counters and indications are shared
// between threads under PERFMON_hProtectionSemaphore, which the thread holds for the whole round,
// so PERFMON_S_Init has to create it before the thread starts.
Relaxed<QWORD> PERFMON_qwBitsCounter[PERFMON_COUNTERS];
Relaxed<QWORD> PERFMON_qwBitsPerSecond[PERFMON_COUNTERS];
Relaxed<DWORD> PERFMON_dwLastCIFSActivityTime = 0;
Relaxed<DWORD> PERFMON_dwLastBriskoManagerActivityTime = 0;
PERFMON_INDICATION_def PERFMON_sIndication[PERFMON_INDICATIONS];
char PERFMON_szSanityProblemTooltipString[PERFMON_SANITY_TEXT_SIZE] = "";
Relaxed<DWORD> PERFMON_flBlinkIndicators = 0;
M_SEMAPHORE_HANDLE_def* PERFMON_hProtectionSemaphore = nullptr;

// Non-null while the thread exists; PERFMON_S_Init and PERFMON_S_Stop use it to tell whether there
// is anything to start or to join.
static HANDLE PERFMON_hThread = nullptr;
static Relaxed<DWORD> PERFMON_flStop = 0;

// The status texts of this module that the server's catalogue does not carry.
static const ML_CAT_MESSAGE_def PERFMON_asMessages[] = {
    // (start date, average rate, percent done)
    {10033, "Disaster recovery running since %s, %u MB/min, %u%% done"},
    // (chains copied, chains in all, date of the last run)
    {10035, "Disaster recovery: %u of %u chains copied, last run %s"},
    // (used share in percent)
    {10052, "%u%% used"},
    // (start date, average rate, percent done, deduplication ratio)
    {10079, "Disaster recovery running since %s, %u MB/min, %u%% done, deduplication ratio %s"},
};

// A catalogue message as text.

// The low 32 bits of a sum of smoothed rates in kbit/s.
static DWORD PERFMON_Kbits(std::initializer_list<int> counters) {
  QWORD sum = 0;
  for (int c : counters) sum += PERFMON_qwBitsPerSecond[c];
  // The shift drops fractions, so a sum below 1024 bits per second becomes 0 and callers leave
  // that figure out. Example: 3145728 bits per second give 3072 here and 3.0 in PERFMON_Mbits.
  return static_cast<DWORD>(sum >> 10);
}

static double PERFMON_Mbits(DWORD dwKbits) { return static_cast<double>(dwKbits) / 1024.0; }

static void PERFMON_Set(int iIndex, INT iState, const std::string& sText) {
  PERFMON_INDICATION_def& i = PERFMON_sIndication[iIndex];
  i.iState = iState;
  // The precision of 254 cuts longer texts so that the terminator still fits in the 255-byte
  // field. The caller must hold the semaphore, because state and text have to change together for
  // readers.
  snprintf(i.szText, sizeof i.szText, "%.254s", sText.c_str());
}

int PERFMON_S_Init(void) {
  PERFMON_dwLastCIFSActivityTime = 0;
  PERFMON_dwLastBriskoManagerActivityTime = 0;
  PERFMON_flBlinkIndicators = 0;
  for (int c = 0; c < PERFMON_COUNTERS; ++c) {
    PERFMON_qwBitsCounter[c] = 0;
    PERFMON_qwBitsPerSecond[c] = 0;
  }
  memset(PERFMON_sIndication, 0, sizeof PERFMON_sIndication);
  PERFMON_szSanityProblemTooltipString[0] = 0;
  // Registered before the thread is created, because the analysis looks these texts up by number.
  ml_catRegisterMessages(PERFMON_asMessages, sizeof PERFMON_asMessages / sizeof PERFMON_asMessages[0]);
  // PERFMON_S_Stop leaves the semaphore in place, so a later start uses the existing one again.
  if (!PERFMON_hProtectionSemaphore) PERFMON_hProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!PERFMON_hProtectionSemaphore) {
    EVENT_LOG_TRACE(18, GENERAL, "PERFMON_S_Init: Could not create PERFMON_hProtectionSemaphore.\n");
    return 0;
  }
  if (PERFMON_hThread) return 1;
  // Must be cleared before the thread is created: after a PERFMON_S_Stop it is still 1, and the
  // new thread would end at once.
  PERFMON_flStop = 0;
  PERFMON_hThread = QUELM_WIN_CreateThread("tPERFMON", PERFMON_Cyclic, PERFMON_THREAD_STACK_SIZE, nullptr,
                                           THREAD_PRIORITY_ABOVE_NORMAL);
  if (!PERFMON_hThread) {
    EVENT_LOG_TRACE(18, GENERAL, "PERFMON_S_Init: Could not create PERFMON_Cyclic thread.\n");
    return 0;
  }
  return 1;
}

int PERFMON_S_Stop(void) {
  if (!PERFMON_hThread) return 1;
  PERFMON_flStop = 1;
  // The thread looks at the flag only between rounds, so this can wait for a full sleep and one
  // more analysis. Do not call it while holding the semaphore: the thread may need it to finish
  // its round, and neither side would go on.
  WaitForSingleObject(PERFMON_hThread, INFINITE);
  CloseHandle(PERFMON_hThread);
  PERFMON_hThread = nullptr;
  return 1;
}

int PERFMON_S_UpdateCounter(DWORD dwCounter, QWORD qwBits) {
  // The stamp comes before the test for zero bits, so a CIFS call that moved no data still counts
  // as activity.
  if (dwCounter == PERFMON_CIFS_SENT || dwCounter == PERFMON_CIFS_RECEIVED)
    PERFMON_dwLastCIFSActivityTime = INI_S_GetTimeInSecs();
  if (dwCounter >= PERFMON_COUNTERS) {
    EVENT_LOG_TRACE(16, GENERAL, "PERFMON_S_UpdateCounter: Internal error (eCounterType out of range) \n");
    return 0;
  }
  // Before the semaphore exists the bits are dropped and the call still reports success, so
  // callers need not wait for PERFMON_S_Init.
  if (!qwBits || !PERFMON_hProtectionSemaphore) return 1;
  M_SemaphoreTake(PERFMON_hProtectionSemaphore);
  // The read and the write are two separate steps; without the semaphore, another caller's bits or
  // the reset in PERFMON_Action could be lost between them.
  PERFMON_qwBitsCounter[dwCounter] = PERFMON_qwBitsCounter[dwCounter] + qwBits;
  M_SemaphoreGive(PERFMON_hProtectionSemaphore);
  return 1;
}

int PERFMON_S_GetIndication(DWORD dwIndex, INT* piState, char* pszText) {
  if (dwIndex >= PERFMON_INDICATIONS) return 0;
  if (PERFMON_hProtectionSemaphore) M_SemaphoreTake(PERFMON_hProtectionSemaphore);
  if (piState) *piState = PERFMON_sIndication[dwIndex].iState;
  // Copies the full field whatever the text's length, so the caller's buffer must hold
  // PERFMON_INDICATION_TEXT_SIZE bytes.
  if (pszText) memcpy(pszText, PERFMON_sIndication[dwIndex].szText, PERFMON_INDICATION_TEXT_SIZE);
  if (PERFMON_hProtectionSemaphore) M_SemaphoreGive(PERFMON_hProtectionSemaphore);
  return 1;
}

int PERFMON_S_UpdateSanityProblemTooltipString(DWORD dwProblem) {
  // The text is built before the semaphore is taken, which keeps the catalogue lookup out of the
  // locked section.
  std::string text = dwProblem ? ml_catString(10037, static_cast<int>(dwProblem)) : "";
  if (PERFMON_hProtectionSemaphore) M_SemaphoreTake(PERFMON_hProtectionSemaphore);
  snprintf(PERFMON_szSanityProblemTooltipString, sizeof PERFMON_szSanityProblemTooltipString, "%s", text.c_str());
  if (PERFMON_hProtectionSemaphore) M_SemaphoreGive(PERFMON_hProtectionSemaphore);
  return 1;
}

int PERFMON_Action(DWORD dwSeconds) {
  if (!dwSeconds) return 0;
  for (int c = 0; c < PERFMON_COUNTERS; ++c) {
    const QWORD rate = PERFMON_qwBitsCounter[c] / dwSeconds;
    // Example for one second: an old rate of 1000 and 2000 new bits give 200 + 1600 = 1800. With
    // no more traffic the rate falls to 360, 72, 14, 2 and 0; the cut to a whole number is what
    // lets it reach 0.
    const double smoothed = 0.2 * static_cast<double>(PERFMON_qwBitsPerSecond[c]) + 0.8 * static_cast<double>(rate);
    PERFMON_qwBitsPerSecond[c] = static_cast<QWORD>(smoothed);
    // Cleared so that the same bits do not enter the next rate as well.
    PERFMON_qwBitsCounter[c] = 0;
  }
  return 1;
}

// Indication 3: the server's name and address, and the modules whose version
// this server does not accept.
static void PERFMON_AnalyseServer(void) {
  char name[PERFMON_INDICATION_TEXT_SIZE] = "";
  DWORD length = sizeof name;
  if (!WinUtils_S_GetDnsFullyQualifiedName(name, &length)) name[0] = 0;
  DWORD address = 0;
  WinUtils_S_GetIPAddr(WIN_UTILS_PRIMARY_ADAPTER, &address);
  // The bytes are printed in memory order, so the first octet is the one at the lowest address. An
  // address left at 0 shows as 0.0.0.0.
  const BYTE* a = reinterpret_cast<const BYTE*>(&address);
  char dotted[20];
  snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);

  static const char* const kWatched[] = {"JAVA_CLIENT", "AGENT_WINDOWS", "AGENT_SOLARIS", "AGENT_LINUX"};
  std::string problem;
  DWORD index = 0;
  for (;;) {
    char entry[VERSION_DESCRIPTION_SIZE * 2] = "";
    DWORD next = 0;
    VERSION_S_GetNextModuleInformation(index, &next, entry, sizeof entry);
    // A next index of 0 ends the walk; the entry text of that last call is not examined.
    if (next == 0) break;
    for (const char* type : kWatched) {
      const char* at = strstr(entry, type);
      if (!at || !strstr(entry, "Version mismatch")) continue;
      char word[VERSION_DESCRIPTION_SIZE] = "";
      const char* after = at + strlen(type);
      // For this type the word is read after a comma, for the others after optional white space.
      // If the entry does not match, word stays empty and only the catalogue text is added.
      if (strcmp(type, "AGENT_WINDOWS") == 0)
        sscanf(after, ",%255s,", word);
      else
        sscanf(after, "%255s", word);
      std::string add = " " + std::string(word) + ml_catString(10015);
      // An addition that would not fit is left out whole rather than cut; a shorter one later may
      // still be added.
      if (problem.size() + add.size() <= PERFMON_PROBLEM_TEXT_SIZE - 1) problem += add;
    }
    index = next;
  }
  if (!problem.empty()) {
    PERFMON_Set(PERFMON_SERVER, 5, ml_catString(10016, name, dotted, "", "", problem.c_str()));
  } else {
    PERFMON_Set(PERFMON_SERVER, 2, ml_catString(10017, name, dotted));
  }
}

// Indication 0: network traffic.
static void PERFMON_AnalyseNetwork(void) {
  // The zero is stored back, so the next smoothing starts from 0 again. From idle, a steady rate
  // therefore has to reach 5120 bits per second to show, as 0.8 * 5120 = 4096.
  if (PERFMON_qwBitsPerSecond[PERFMON_CLIENTS_SENT] < PERFMON_CLIENT_RATE_FLOOR)
    PERFMON_qwBitsPerSecond[PERFMON_CLIENTS_SENT] = 0;
  if (PERFMON_qwBitsPerSecond[PERFMON_CLIENTS_RECEIVED] < PERFMON_CLIENT_RATE_FLOOR)
    PERFMON_qwBitsPerSecond[PERFMON_CLIENTS_RECEIVED] = 0;
  const DWORD clients = PERFMON_Kbits({2, 3, 4, 5, 6, 7});
  const DWORD cifs = PERFMON_Kbits({0, 1});
  const DWORD channel = PERFMON_Kbits({12, 13});
  const DWORD continuous = PERFMON_Kbits({14});
  // The continuous rate is not part of the total: it adds its own text below but does not by
  // itself make the state active.
  const DWORD total = clients + cifs + channel;
  DRMGR_REPORT_DATA_def dr;
  DRMGR_S_GetReportData(&dr);
  const bool drRunning = dr.flInProgress != 0;
  std::string text;
  if (total > 0) text += ml_catString(10018, PERFMON_Mbits(total));
  if (cifs > 0) text += ml_catString(10019, PERFMON_Mbits(cifs));
  if (channel > 0) text += ml_catString(10020, PERFMON_Mbits(channel));
  if (drRunning) text += ml_catString(10022);
  if (continuous > 0) text += ml_catString(10021, PERFMON_Mbits(continuous));
  // A running disaster recovery counts as activity even when no traffic was measured.
  PERFMON_Set(PERFMON_NETWORK, total > 0 || drRunning ? 2 : 1, text);
}

// Indication 1: the repository.
static void PERFMON_AnalyseRepository(QWORD qwTotal, QWORD qwFree) {
  const DWORD rate = PERFMON_Kbits({10, 11});
  const bool dedupe = REPLIB_MGR_S_GetRepositoryType() == REPLIB_MGR_REPOSITORY_TYPE_DEDUPED;
  VNTL_STATISTICS_def stats = {0, 0, 0.0};
  bool haveStats = false;
  std::string dedupeText;
  if (dedupe) {
    haveStats = VNTLGetStatistics(&stats) != 0;
    if (haveStats) {
      char figures[96];
      // Both byte counts are divided by 2 to the power of 30. The marker and figures are fixed
      // text, not a catalogue message.
      snprintf(figures, sizeof figures, "#DEDUPE %f %f ", static_cast<double>(stats.qwSecondBytes) / 1073741824.0,
               static_cast<double>(stats.qwFirstBytes) / 1073741824.0);
      dedupeText = figures;
    } else {
      EVENT_LOG_TRACE(16, GENERAL,
                      "UpdateDedupStatistics: Failed to get SN statistcs. Can not calculated dedupe data size.\n");
    }
  }

  bool inCleanup = false;
  std::string cleanupText;
  const bool dmCleanup = DM_CLEANUP_S_IsCleanupHappeningNoLocking() != 0;
  // An internal erase chain suppresses the cleanup display even if one of the other flags is set.
  if ((JOB_flInManualEraseChain || dmCleanup || MGR_flCleanUpProcessActive) && !JOB_flInInternalEraseChain) {
    std::string progressText;
    if (MGR_flCleanUpProcessActive) {
      // The chains still in the rotation, of those it held at its last rebuild.
      const DWORD left = JOB_sCleanUpChainInformation.dwNodes, all = JOB_sCleanUpChainInformation.dwNodesAtLastRebuild;
      // Example: 30 chains left of 120 give 100 - 3000 / 120 = 75. An empty rotation, or more
      // chains left than at the rebuild, gives 100. The 64-bit product keeps left * 100 from
      // overflowing.
      const int progress = all && left <= all ? static_cast<int>(100 - static_cast<QWORD>(left) * 100 / all) : 100;
      progressText = ml_catString(dmCleanup ? 10023 : 10024, progress);
    }
    cleanupText = ml_catString(10025, progressText.c_str());
    inCleanup = true;
  }

  std::string statusText;
  const DWORD status = REPLIB_MGR_eRepositoryStatus;
  if (status != REPLIB_MGR_STATUS_OK && status != REPLIB_MGR_STATUS_NO_REPOSITORY)
    statusText = ml_catString(REP_MGR_flIsRecoveryHappening ? 10026 : 10027);
  std::string relocationText = DDLM_RELOCATION_dwNumberOfRelocationsCurrentlyHappening ? ml_catString(10028) : "";
  std::string rateText = rate > 0 ? " " + ml_catString(10018, PERFMON_Mbits(rate)) : "";

  bool missing = false, full = false;
  std::string capacityText;
  if (qwTotal != 0) {
    // With deduplication the used part is divided by the ratio first. Example: total 1000, free
    // 200 and ratio 2 give 1000 - 800 / 2 = 600 free, shown as 40% used. A ratio of 0 is skipped
    // to avoid dividing by it.
    QWORD freeSize = qwFree;
    if (dedupe && haveStats && stats.dRatio != 0.0)
      freeSize = qwTotal - static_cast<QWORD>(static_cast<double>(qwTotal - qwFree) / stats.dRatio);
    // Unsigned 64-bit throughout: sizes the repository cannot give (all ones)
    // come out as fully used.
    const QWORD used = 100 - freeSize * 100 / qwTotal;
    capacityText = ml_catString(10052, static_cast<unsigned>(used));
    if (used >= static_cast<QWORD>(GEN_CONF_S_GetRepositoryAlertPercentage())) {
      capacityText += ml_catString(10029);
      full = true;
    }
  } else if (!VM_flInUpdating) {
    // A total of 0 counts as a missing repository only outside a volume update; during one, the
    // capacity text stays empty and no warning is raised.
    capacityText = ml_catString(10030);
    missing = true;
  }

  // A repository problem outranks everything else: only the rate and the problem text are shown,
  // and capacity, cleanup and relocation are left out.
  if (!statusText.empty()) {
    PERFMON_Set(PERFMON_REPOSITORY, REPLIB_MGR_eLimitedModeReason == 2 ? 7 : 6, rateText + statusText);
    return;
  }
  // The order sets the priority: missing, cleanup, full, active, idle. A full repository during a
  // cleanup thus shows state 4, while its text still carries the capacity warning.
  INT state = missing ? 3 : inCleanup ? 4 : full ? 3 : rate > 0 ? 2 : 1;
  PERFMON_Set(PERFMON_REPOSITORY, state, capacityText + rateText + cleanupText + relocationText + dedupeText);
}

// Indication 2: the primary disks.
static void PERFMON_AnalysePrimaryDisks(void) {
  const DWORD disks = PERFMON_Kbits({8, 9});
  const DWORD channel = PERFMON_Kbits({12, 13});
  const DWORD operation = REP_MGR_eCurrentLongOperationState;
  if (VM_flInUpdating) {
    // A volume update outranks a long operation, and both replace the traffic figures. Operation 0
    // means none, and the upper bound keeps the index inside the table of names.
    PERFMON_Set(PERFMON_PRIMARY_DISKS, 5, ml_catString(10031));
  } else if (operation > 0 && operation < REP_MGR_LONG_OPERATIONS) {
    PERFMON_Set(PERFMON_PRIMARY_DISKS, 5, REP_MGR_szLongOperationStateAsString[operation]);
  } else {
    std::string text;
    if (disks + channel > 0) {
      text = ml_catString(10018, PERFMON_Mbits(disks + channel));
      if (channel > 0) text += ml_catString(10020, PERFMON_Mbits(channel));
    }
    PERFMON_Set(PERFMON_PRIMARY_DISKS, disks + channel > 0 ? 2 : 1, text);
  }
}

// Indication 4: the search index.
static void PERFMON_AnalyseSearchIndex(void) {
  const char* status = ptrSearchIndexStatus;
  // The search for a terminator within the buffer size comes first, because building the string
  // from unterminated text would read past its end. Otherwise message 10032 is used.
  std::string text = status && memchr(status, 0, SEARCH_STATUS_TEXT_SIZE) ? status : ml_catString(10032);
  const DWORD process = indexProcessStatus;
  // Process status 0 gives state 1, 1 to 3 give 2, 4 gives 5, and any other value gives 3. The
  // status was read once above, so all tests see the same value.
  const INT state = process == 0 ? 1 : process <= 3 ? 2 : process == 4 ? 5 : 3;
  PERFMON_Set(PERFMON_SEARCH_INDEX, state, text);
}

// Indication 5: disaster recovery.
static void PERFMON_AnalyseDisasterRecovery(void) {
  DRMGR_REPORT_DATA_def r;
  DRMGR_S_GetReportData(&r);
  char date[ML_CAT_DATE_SIZE];
  if (r.flInProgress) {
    DWORD start = r.dwStartTime;
    ml_catDateFormatToString(&start, date);
    DWORD type = 0, dedupe = 0;
    if (!DR_S_GetDRLocationType(&type)) EVENT_LOG_TRACE(16, GENERAL, "PERFMON_Analysis: Failed DR_S_GetDRLocationType\n");
    if (!DR_S_GetDRDedupeFlag(&dedupe)) EVENT_LOG_TRACE(16, GENERAL, "PERFMON_Analysis: Failed DR_S_GetDRDedupeFlag\n");
    // The ratio is added only for this location type with deduplication on. A failed query above
    // is only logged, and an indication is written all the same.
    if (type == DR_LOCATION_QRM_TYPE && dedupe == 1) {
      char ratio[DRMGR_RATIO_TEXT_SIZE] = "";
      if (!DRMGR_S_GetRatioStringForDisplay(ratio, r.qwRunTransferred + r.qwChainTransferred,
                                            r.qwRunSent + r.qwChainSent))
        EVENT_LOG_TRACE(16, GENERAL, "PERFMON_Analysis: Failed DRMGR_S_GetRatioStringForDisplay for DR process\n");
      PERFMON_Set(PERFMON_DISASTER_RECOVERY, 2,
                  ml_catString(10079, date, r.dwAverageRate, r.dwProgress, ratio));
    } else {
      PERFMON_Set(PERFMON_DISASTER_RECOVERY, 2, ml_catString(10033, date, r.dwAverageRate, r.dwProgress));
    }
    return;
  }
  if (r.dwLastEndTime) {
    DWORD last = r.dwLastEndTime;
    ml_catDateFormatToString(&last, date);
  } else {
    snprintf(date, sizeof date, "%s", ml_catString(10034).c_str());
  }
  // The total is the sum of both results: 8 succeeded and 2 failed chains read as 8 of 10.
  PERFMON_Set(PERFMON_DISASTER_RECOVERY, 1,
              ml_catString(10035, r.dwSucceededChains, r.dwSucceededChains + r.dwFailedChains, date));
}

int PERFMON_Analysis(DWORD dwSeconds, QWORD qwTotalSize, QWORD qwFreeSize) {
  (void)dwSeconds;
  const DWORD now = INI_S_GetTimeInSecs();
  for (int index : {PERFMON_NETWORK, PERFMON_REPOSITORY, PERFMON_PRIMARY_DISKS, PERFMON_DISASTER_RECOVERY}) {
    PERFMON_INDICATION_def& i = PERFMON_sIndication[index];
    // Runs once for each of these four after PERFMON_S_Init, as PERFMON_Set leaves dwTime alone
    // and later states are not 0. The time is thus that of the first analysis, not of the latest
    // change.
    if (i.dwTime == 0 || i.iState == 0) {
      i.iState = 1;
      i.dwTime = now;
    }
  }
  PERFMON_AnalyseServer();
  PERFMON_AnalyseNetwork();
  PERFMON_AnalyseRepository(qwTotalSize, qwFreeSize);
  PERFMON_AnalysePrimaryDisks();
  PERFMON_AnalyseSearchIndex();
  PERFMON_AnalyseDisasterRecovery();
  return 1;
}

// Until initialization completes the thread only waits, so the indications keep the zeros from
// PERFMON_S_Init. The stop flag is tested in that wait too, so PERFMON_S_Stop also works during
// start-up.
void PERFMON_Cyclic(void* pArg) {
  (void)pArg;
  while (!GEN_flInitializationStageCompleted && !PERFMON_flStop) INI_S_Sleep(PERFMON_WAIT_MS);
  while (!PERFMON_flStop) {
    INI_S_Sleep(PERFMON_TICK_MS);
    QWORD total = 0, freeSize = 0;
    // Fetched before the semaphore is taken, so modules that report bits are not held up by this
    // call.
    REPLIB_MGR_S_GetRepositorySizes(&total, &freeSize);
    M_SemaphoreTake(PERFMON_hProtectionSemaphore);
    // The 1 stands for the sleep of PERFMON_TICK_MS; if the tick changes, this has to change with
    // it or the rates will be wrong. Smoothing must come before the analysis, which reads the new
    // rates.
    const int smoothed = PERFMON_Action(1);
    const int analysed = smoothed && PERFMON_Analysis(1, total, freeSize);
    M_SemaphoreGive(PERFMON_hProtectionSemaphore);
    if (!analysed) EVENT_LOG_TRACE(12, GENERAL, "PERFMON_Cyclic: Sorry PERFMON_Action failed\n");
  }
}
