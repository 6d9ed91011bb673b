// Disaster-recovery chain histories and the report record. Per chain (policy
// ID, volume signature) the manager remembers when its last copy started,
// succeeded and failed, how many times in a row it failed and when its
// policy disappeared; the histories live in memory and in
// "BriskoDRChainHistory.csv" of the data folder. From them and from the
// programs' statistics file "DRstatus.txt" the report record is refreshed
// for the status indications; the heart-beat gets the failing chains as
// text, the cleanup a chain's last end time.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <list>
#include <utility>
#include <vector>

// Constants
#define DRMGR_CHAIN_HISTORY_FILE_NAME "BriskoDRChainHistory.csv"
#define DRMGR_STATUS_FILE_NAME "DRstatus.txt"
#define DRMGR_STATISTICS_SECTION "Statistics"
#define DRMGR_HISTORY_HEADER_SIZE 256
#define DRMGR_RATIO_TEXT_SIZE 32
#define DRMGR_SIZE_TEXT_SIZE 32
#define DRMGR_DAY_SECONDS 86400u
// Default of "DR Removed Policy Retention Time in Days".
#define DRMGR_REMOVED_POLICY_RETENTION_DAYS 14

// Records
// One chain's history; times are seconds since 1970, 0 for never.
struct DRMGR_CHAIN_HISTORY_def {
  DWORD dwPolicyId;
  DWORD dwVolumeSignature;
  DWORD dwFailuresInARow;
  DWORD dwTimeOfLastStart;    // start of the run in which the chain last ended
  DWORD dwTimeOfLastSuccess;
  DWORD dwTimeOfLastFailure;
  DWORD dwTimeOfPolicyRemoval;  // 0 while the chain belongs to the configuration
};

// The report record, refreshed by DRMGR_S_UpdateDRReportData.
struct DRMGR_REPORT_DATA_def {
  DWORD flInProgress;
  DWORD dwLastEndTime;      // no run: the latest end of any current chain
  DWORD dwStartTime;        // running: the run's start
  DWORD dwFailedChains;     // no run: current chains failing in a row
  DWORD dwSucceededChains;  // no run: current chains without failures
  DWORD dwProgress;         // running: percent done
  DWORD dwAverageRate;      // running: "Avg data transfer rate"
  QWORD qwChainTransferred; // the chain being copied: "Data transferred"
  QWORD qwChainSent;        // "Data transferred on WAN", or transferred when 0
  QWORD qwRunTransferred;   // chains finished in this run
  QWORD qwRunSent;
};

// The manager's run: the in-progress flag, the run's start, its chain list's
// total and the chains left, and the chain now being copied with its
// delete-chain flag, base job, stage and the stop request. Guarded by the DR
// lock.
struct DRMGR_RUN_STATE_def {
  DWORD flInProgress;
  DWORD dwRunStartTime;
  DWORD dwChainsTotal;
  DWORD dwChainsLeft;
  DWORD dwCurrentPolicyId;
  DWORD dwCurrentVolumeSignature;
  DWORD flDeleteChain;
  DWORD dwBaseJobId;
  DWORD dwStage;        // 0 not started, 1 first phase, 2 second, 3 insert, 4 delete chain, 5 finished
  DWORD dwStopRequest;  // 0 none, 1 after the current chain, 2 at once
};

// Globals
// The DR lock: the run state, the histories and the report record.
extern M_SEMAPHORE_HANDLE_def* DRMGR_sProtectionSemaphore;
extern DRMGR_REPORT_DATA_def DRMGR_sDRReportData;
extern DRMGR_RUN_STATE_def DRMGR_sRunState;
// The histories in file order.
extern std::list<DRMGR_CHAIN_HISTORY_def> DRMGR_lChainHistories;
extern char DRMGR_szDRChainHistoryFilePath[MAX_PATH * 2];
// The DR files folder (the programs' statistics file lives there).
extern char DRMGR_szDRFilesPath[MAX_PATH * 2];

// Operations
// The chain manager's display text of a chain (output of MAX_PATH bytes); 1
// for the full form, 0 for the plain one. Defined weakly with the plain form
// until the chain manager is linked in.
int CHAIN_MGR_S_GetChainDescription(DWORD dwPolicyId, DWORD dwVolumeSignature, char* pszOut);
// Creates the DR lock and sets the history file's path and the DR files
// folder from the data folder; 1, or 0 when the lock cannot be made.
int DRMGR_S_InitHistories(void);
// Refills the report record; 1.
int DRMGR_S_UpdateDRReportData(DRMGR_REPORT_DATA_def* pReport, int flTakeLock);
// A copy of the global report record taken under the DR lock (readers on
// other threads); 1.
int DRMGR_S_GetReportData(DRMGR_REPORT_DATA_def* pOut);
// The failing current chains as "\t%s - %d failures (Last Successful DR: %s)\n"
// lines; 0 ("Buffer Overflow!!") with the lines that fit when one does not.
int DRMGR_S_FormatFailedDRHistoriesToString(char* pszOut, DWORD dwSize);
// The later of the chain's last success and failure, 0 without a history.
DWORD DRMGR_S_GetChainLastEndTime(DWORD dwPolicyId, DWORD dwVolumeSignature);
// qwValue / 1024 as "%0.2lf" when at least 0.01, else "0" (a text of
// DRMGR_SIZE_TEXT_SIZE bytes); 0 for a null output.
int DRMGR_S_GetSizeStringForDisplayInMB(char* pszOut, QWORD qwValue);
// The ratio a / b as "%0.2lf" when its fractional part is at least 0.01,
// else as a whole number, and "100" when b is 0 (a text of
// DRMGR_RATIO_TEXT_SIZE bytes). 0 (traced) for a null output, else 1.
int DRMGR_S_GetRatioStringForDisplay(char* pszOut, QWORD qwExpected, QWORD qwPhysical);

// Used by the DR manager, under the DR lock unless said
// Zeroes the record and empties the histories.
void DRMGR_ClearReportDataStruct(DRMGR_REPORT_DATA_def* pReport);
// Loads the histories from the file (takes the DR lock): a missing file is
// an empty start; a line cut short ends the load keeping the lines before it
// (0); 1 otherwise.
int DRMGR_RecoverAllChainHistoriesFromFile(void);
// Rewrites the file from memory; 1, or 0 (logged).
int DRMGR_WriteChainHistoriesToFile(void);
DRMGR_CHAIN_HISTORY_def* DRMGR_FindHistoryForChain(DWORD dwPolicyId, DWORD dwVolumeSignature);
DRMGR_CHAIN_HISTORY_def* DRMGR_FindHistoryForCurrentChain(void);
// Ends the current chain in its history: failure counts and dates it; success
// dates it and clears the count, or removes the history of a chain that was
// deleted; the chain (0, 0) has none. The file is rewritten.
void DRMGR_UpdateCurrentChainHistoriesFinished(int flSuccess);
// Run start: a history whose chain is in the new run loses its removal time,
// one that is not gets now as removal time when it had none; file rewritten.
void DRMGR_MarkRemovedChainsForDeletion(const std::vector<std::pair<DWORD, DWORD>>& vRunChains);
// Run start, after the start time is set: the chains removed longer than the
// retention ago, to be copied once more with the delete-chain stage.
std::vector<std::pair<DWORD, DWORD>> DRMGR_SetChainsThatPassedRetentionTimeForRemoval(void);
