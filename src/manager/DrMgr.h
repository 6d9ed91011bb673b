// The disaster-recovery manager: a run copies every chain of the policies
// with disaster recovery enabled, and the static chain (0, 0), to the
// off-site target through two outside programs, chain by chain through the
// stages 1 first phase, 2 second phase, 3 insert (or 4 delete chain), 5
// finished. It watches the programs for hangs, retries and gives up by fixed
// limits, keeps the current chain and stage under "DR State" in the state
// file so that a run survives a restart, locks each chain for operation 64,
// and reports progress in the customer log. The thread "DRMGR_Cyclic_Thread"
// does the work; the scheduler and the administrative commands start, stop
// and query runs.
//
// The programs get an argument vector (the chain's title is one argument),
// run in the install folder's "Dr" folder in a group of their own, and must
// write their state files ("QuorvanePh1_state.txt", "QuorvanePh2_state.txt"
// in the chain's folder): the hang check reads the files' times.
//
// The chains of a run, the policies' loading, the chain locks and the base
// job come from the job and manager subsystems through the sources their
// owners register (DRMGR_S_RegisterSources).
#pragma once

#include "platform/WinTypes.h"

#include <utility>
#include <vector>

// Constants
#define DRMGR_THREAD_NAME "DRMGR_Cyclic_Thread"
#define DRMGR_THREAD_STACK (64 * 1024)
#define DRMGR_STATE_TITLE "DR State"
#define DRMGR_STATE_SUBJECT "state"
#define DRMGR_STATE_FORMAT "VOLUME_0x%x_ACTION_ITEM_0x%x,StartTime:%d,BaseJobID=%d,DeleteChain=%d,State=%d"
#define DRMGR_STATE_VALUE_SIZE 512
#define DRMGR_PH1_STATE_FILE "QuorvanePh1_state.txt"
#define DRMGR_PH2_STATE_FILE "QuorvanePh2_state.txt"
#define DRMGR_CHAIN_OPERATION 64
#define DRMGR_RUNS_PER_STAGE 3
#define DRMGR_FAILURE_LIMIT 3
#define DRMGR_LOCKED_ATTEMPTS 20
#define DRMGR_WAIT_SLICE_MS 60000
#define DRMGR_RETRY_PAUSE_MS 60000
#define DRMGR_ONLY_CHAIN_PAUSE_MS 1000000
#define DRMGR_KILL_WAITS 100
#define DRMGR_KILL_WAIT_MS 10000
#define DRMGR_SANITY_PAUSE_MS 1800000
#define DRMGR_CLEANUP_POLL_MS 5000
#define DRMGR_EXIT_KILLED ((DWORD)-2)
#define DRMGR_STAGE_NONE 0
#define DRMGR_STAGE_PHASE1 1
#define DRMGR_STAGE_PHASE2 2
#define DRMGR_STAGE_INSERT 3
#define DRMGR_STAGE_DELETE 4
#define DRMGR_STAGE_DONE 5

// Records
// One chain of a run (caller value 1 is the delete-chain flag).
struct DRMGR_CHAIN_NODE_def {
  DWORD dwPolicyId;
  DWORD dwVolumeSignature;
  DWORD dwFailures;
  DWORD dwAttempts;
  DWORD dwValue1;
  DWORD dwValue2;
};

struct DRMGR_SOURCES_def {
  // 1 once the configuration lists are loaded.
  int (*pfnArePoliciesLoaded)(void);
  // The chains (policy, volume) of completed snapshots of policies whose
  // "Enable DR" is 1, in the job table's order; 0 when they cannot be had.
  int (*pfnGetDREnabledChains)(std::vector<std::pair<DWORD, DWORD>>* pvChains);
  // The chain lock for an operation: 1 granted, 0 held by another
  // operation, -1 when the call fails.
  int (*pfnLockChainForOperation)(DWORD dwPolicyId, DWORD dwVolumeSignature, DWORD dwOperation);
  void (*pfnUnlockChainForOperation)(DWORD dwPolicyId, DWORD dwVolumeSignature, DWORD dwOperation);
  // The base job of a chain (0 for none).
  DWORD (*pfnGetBaseJob)(DWORD dwPolicyId, DWORD dwVolumeSignature);
};

// Operations
void DRMGR_S_RegisterSources(const DRMGR_SOURCES_def* psSources);
// Creates the histories' lock, clears the records, builds the paths, starts
// the thread and loads the DR settings (a failed load is only logged); 1, or
// 0 without an install folder or thread.
int DRMGR_S_Init(void);
// Stops and joins the thread, ending a running program's group (tests and a
// clean exit); 1.
int DRMGR_S_Stop(void);
// Starts a run; 1, or 0 when one is in progress, no policies are loaded or
// the chain list cannot be built.
int DRMGR_S_StartDRProcess(void);
// Empties the run's list and asks the current chain to stop (at once, or
// after it); the reply text (10039, 10040 during the insert stage, 10041)
// cut to dwSize - 1; 1.
int DRMGR_S_StopDR(int flAtOnce, char* pszReply, DWORD dwSize);
// The in-progress flag, under the DR lock.
DWORD DRMGR_S_IsDRRunning(void);
// The chains of the run's list, front first (tests and reports).
std::vector<DRMGR_CHAIN_NODE_def> DRMGR_S_GetChainList(void);
