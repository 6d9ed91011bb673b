// The state file "state.txt": what the server remembers about backup chains
// across restarts. Status marks of chains under titles that other modules
// own, each chain's statistics (last successful snapshot, consecutive
// failures) and the run counters of scheduled jobs. A chain is keyed
// "VOLUME_0x%x_ACTION_ITEM_0x%x" (volume signature, policy ID). Every read
// and change happens under MGR_hConfigurationFilesProtectionSemaphore: the
// plain operations take it, the NoSemaphore forms and takeLock 0 are for
// callers that hold it. After every change the file's redundant copies are
// refreshed.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define STATE_CHAIN_KEY_FORMAT "VOLUME_0x%x_ACTION_ITEM_0x%x"
#define STATE_CHAIN_KEY_SIZE 64
#define STATE_MAX_STATUS_VALUE 255
#define STATE_STATISTICS_TITLE "Chains Statistics"
#define STATE_STATISTICS_LIST "Chains Statistics List"
#define STATE_STATISTICS_DATA_TITLE "Chains Statistics Data"
#define STATE_STATISTICS_FORMAT "Last succesfull snapshot time %d, Consecutives failures %d"
#define STATE_STATISTICS_VALUE_SIZE 2048
#define STATE_SCHEDULING_TITLE "Scheduling JOBS"
#define STATE_SCHEDULED_JOB_SUBJECT_FORMAT "SCHD_JOB%d_ACTION_ITEM%d"
#define STATE_MIN_FILE_BUFFER 32768
#define STATE_COUNTER_POOL_NAME "STATE_S_JobSchActionCounterListName"
#define STATE_COUNTER_POOL_INITIAL 100
#define STATE_COUNTER_POOL_GROWTH 100

// Records
// A chain's mark: under the caller's title, subject the chain key, value the mark.
struct STATE_CHAIN_STATUS_ENTRY_def {
  DWORD dwPolicyId;
  DWORD dwVolumeSignature;
  char szValue[STATE_MAX_STATUS_VALUE + 1];
};

// A chain's statistics: the key in the list "Chains Statistics List" of
// "Chains Statistics", the values under "Chains Statistics Data".
struct STATE_CHAIN_STATISTICS_def {
  DWORD dwPolicyId;
  DWORD dwVolumeSignature;
  DWORD dwLastSuccessfulSnapshot;  // seconds since 1970
  DWORD dwConsecutiveFailures;
};

// The run counter of one scheduled job of a policy, in memory; the file keeps
// it as "SCHD_JOB%d_ACTION_ITEM%d" under "Scheduling JOBS".
struct STATE_SCHEDULED_JOB_COUNTER_def {
  LIST_ENTRY sLink;
  DWORD dwScheduleJob;
  DWORD dwPolicyId;
  DWORD dwCount;
};

// Globals
// The state file kept open for the counters (the manager writes them back through it).
extern int STATE_iFileHandle;
// The buffer the "Scheduling JOBS" section is read into, and its size.
extern char* STATE_szPtrToFileBuf;
extern int STATE_iAllocatedSize;
extern MEM_POOL_def STATE_S_jobSchActionCounterMemPool;
extern LIST_ENTRY STATE_S_JobSchActionCounterList;

// Chain marks
int STATE_S_SetChainStatus(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle, const char* pszValue);
int STATE_S_SetChainStatusNoSemaphore(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle,
                                      const char* pszValue);
// 1 also when there was no mark.
int STATE_S_ClearChainStatus(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle);
int STATE_S_ClearChainStatusNoSemaphore(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle);
// 1 when the chain has a non-empty mark, copied (at most 255 bytes and a
// terminator) to pszValueOut when given.
int STATE_S_GetChainStatus(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle, char* pszValueOut);
int STATE_S_GetChainStatusNoSemaphore(DWORD dwPolicyId, DWORD dwVolumeSignature, const char* pszTitle,
                                      char* pszValueOut);

// Chain statistics
// Records one snapshot result of the chain.
int STATE_S_ChainStatisticsUpdateChain(DWORD dwPolicyId, DWORD dwVolumeSignature, DWORD dwSnapshotTime,
                                       int iSucceeded, int iTakeLock);
// Forgets the chain, or every chain of the policy for volume 0xFFFFFFFF.
int STATE_S_ChainStatisticsRemoveChain(DWORD dwPolicyId, DWORD dwVolumeSignature, int iTakeLock);
// The number of chains with statistics, -1 on failure.
int STATE_S_ChainStatisticsGetNumOfChains(int iTakeLock);
// The index-th chain (from 0) of the list and its statistics.
int STATE_S_ChainStatisticsGetChainByIndex(int iIndex, DWORD* pdwPolicyId, DWORD* pdwVolumeSignature,
                                           DWORD* pdwLastSuccess, DWORD* pdwFailures, int iTakeLock);

// Scheduled-job counters (the caller holds the lock)
// Adds delta to the counter: 1 and the count before when it existed; 0
// otherwise (a new counter of delta is made when delta is positive).
int STATE_S_UpdateCounterOfSchedJob(DWORD dwPolicyId, DWORD dwScheduleJob, int iDelta, DWORD* pdwOldCount);
