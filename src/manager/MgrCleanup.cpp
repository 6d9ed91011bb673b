/*
 * Runs the repository cleanup as a state machine advanced by a timer. A start request resets the
 * stage and the freed total and marks the process active. Each later step first retries the
 * removal of zombie jobs, and once none are left it asks for the next policy and volume pair and
 * starts the data mover on one chain. The step that finds the process over clears the active flag
 * and reports the space freed. A stop request only empties the list of chains, so the process
 * still ends through a timer step.
 */
#include "manager/MgrCleanup.h"

#include "catalog/CLCache.h"
#include "datamover/DmCleanup.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobShowUntil.h"
#include "manager/MGR.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrPaths.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepMgr.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <cstdio>

namespace {


void EndProcess() {
  if (!CLCACHE_S_FreeLogicView()) EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: failed to flush clcache \n");
  // Whole megabytes, rounded down: 2000 KB is reported as 1 and 1023 KB as 0.
  const QWORD mb = MGR_qwSizeOfRepositoryCleanedUpInKBytes.load(std::memory_order_relaxed) / 1024;
  EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Cleanup ended freeing [%d] MBytes from repository \n",
                  static_cast<int>(mb));
  char number[128];
  snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(mb));
  CLOG_Add(MGR_CLOG_CLEANUP_ENDED, number);
  MGR_flCleanUpProcessActive = 0;
  // Undoes the (1, 1) call made at the start; a failure is only logged, and the process counts as
  // ended either way.
  if (!DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(0, 1))
    EVENT_LOG_TRACE(14, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: DM_CLEANUP_S_TurnGeneralCleanupStateOnOff (Off) failed \n");
}

}  // namespace

// The answer goes into MGR_flDoNotRunCleanUpExists, not into the result. The file counts as
// present when it can be opened for reading, whatever it holds; an empty path gives 0.
int MGR_S_DoesDoNotRunCleanUpExists(void) {
  FILE* f = szMGRDoNotRunCleanUpExists[0] ? ml_fopen(szMGRDoNotRunCleanUpExists, "rb") : nullptr;
  MGR_flDoNotRunCleanUpExists.store(f ? 1 : 0, std::memory_order_relaxed);
  if (f) fclose(f);
  return 1;
}

// *pflStarted is written only after the two refusals, so a caller that gets 0 must not read it.
int MGR_S_InitiateCleanUpProcessIfAllowed(DWORD* pflStarted) {
  MGR_S_RegisterMessages();
  if (!pflStarted) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_InitiateCleanUpProcessIfAllowed: pflCleanUpWasInitiated is NULL\n");
    return 0;
  }
  if (REP_MGR_flIsRemoveRepositoryHappening) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_InitiateCleanUpProcessIfAllowed: Can't start cleanup when remove rep is happening\n");
    return 0;
  }
  *pflStarted = 0;
  // Set before the next two checks, so a request that finds the process running or held back still
  // asks for a rebuild.
  JOB_sCleanUpChainInformation.flRebuild = 1;
  if (MGR_flCleanUpProcessActive) return 1;
  MGR_S_DoesDoNotRunCleanUpExists();
  if (MGR_flDoNotRunCleanUpExists.load(std::memory_order_relaxed)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: Delay clean up because DoNotRunCleanUp Exists.\n");
    return 1;
  }
  MGR_flInCleanUpIsRemoveZombiJobsStage.store(1, std::memory_order_relaxed);
  // EndProcess reports this total, so each run has to count from 0.
  MGR_qwSizeOfRepositoryCleanedUpInKBytes.store(0, std::memory_order_relaxed);
  MGR_flCleanUpProcessActive = 1;
  MGR_flAccelarateCallingContinueCleanUpProcessOnTimer.store(1, std::memory_order_relaxed);
  EVENT_LOG_TRACE(4, MGR, "MGR_JobScheduler: Starting clenaup process.\n");
  CLOG_Add(MGR_CLOG_CLEANUP_STARTED);
  if (!DM_CLEANUP_S_TurnGeneralCleanupStateOnOff(1, 1))
    EVENT_LOG_TRACE(14, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: DM_CLEANUP_S_TurnGeneralCleanupStateOnOff (On) failed \n");
  *pflStarted = 1;
  return 1;
}

// Returning early loses nothing, because the conditions are tested again on the next tick while
// the process stays active.
int MGR_S_ContinueCleanUpProcessOnTimer(void) {
  MGR_S_RegisterMessages();
  // 1.-2.
  if (!MGR_flCleanUpProcessActive) return 1;
  if (JOB_flInManualEraseChain) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Waiting for %s operation to end\n", "Erase");
    return 1;
  }
  if (!DM_CLEANUP_S_IsOperationAllowed(0, 0, DM_CLEANUP_OPERATION_START_CLEANUP, nullptr)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Waiting for %s operation to end\n", "Cleanup");
    return 1;
  }
  // 3. The zombie stage.
  if (MGR_flInCleanUpIsRemoveZombiJobsStage.load(std::memory_order_relaxed)) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Try to remove zombi jobs \n");
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    // 1 means nothing is left, and the chain phase begins in this same step. After a 0 or any
    // other value the stage flag stays set, so the next step tries again.
    int r = JOB_RemoveZombiJobsIfNeeded();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (r == 0) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Sorry, JOB_RemoveZombiJobsIfNeeded failed (1)\n");
    } else if (r == 1) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: No more zombi jobs to remove, moving to cleanup phase \n");
      MGR_flInCleanUpIsRemoveZombiJobsStage.store(0, std::memory_order_relaxed);
    }
  }
  EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Adding new automatic operation \n");
  // 5. One chain per step.
  if (!MGR_flInCleanUpIsRemoveZombiJobsStage.load(std::memory_order_relaxed)) {
    for (;;) {
      DWORD policy = 0, volume = 0;
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      int got = JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy(&policy, &volume);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      if (!got) {
        EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Sorry, can't JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy \n");
        MGR_flCleanUpProcessActive = 0;
        break;
      }
      if (policy == 0 && volume == 0) {
        // A pair of zeros means no chain can be offered now. The process ends only if the list is
        // empty too; with nodes left it stays active and a later step asks again.
        if (JOB_sCleanUpChainInformation.dwNodes == 0) MGR_flCleanUpProcessActive = 0;
        break;
      }
      DWORD held = 0;
      // Success leaves the loop with the process still active, which keeps a step to one chain. On
      // failure, held tells a chain in use, which stays in the list, from one without jobs, which
      // is dropped.
      if (DM_CLEANUP_S_InitiateCleanupOnChain(policy, volume, 1, &held)) break;
      if (!held) {
        EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer:No job to cleanup from regarding policy [%d] volume [%x] \n",
                        static_cast<int>(policy), volume);
        if (!JOB_S_RemoveCleanUpChainInfoNodesFromList(policy, volume))
          EVENT_LOG_TRACE(4, MGR,
                          "MGR_S_ContinueCleanUpProcessOnTimer: Can't JOB_S_RemoveCleanUpChainInfoNodesFromList of policy [%d] volume [%x] \n",
                          static_cast<int>(policy), volume);
      } else {
        EVENT_LOG_TRACE(4, MGR, "MGR_S_ContinueCleanUpProcessOnTimer: Chain AI: [%d], vol: 0x%x, locked by DR, moving on\n",
                        static_cast<int>(policy), volume);
      }
    }
  }
  // 6.-7.
  if (!MGR_flCleanUpProcessActive) EndProcess();
  return 1;
}

int MGR_S_StopCleanUpProcessASAP(void) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The pair (0, 0) stands for the whole list, while the timer step names a single chain.
  if (!JOB_S_RemoveCleanUpChainInfoNodesFromList(0, 0))
    EVENT_LOG_TRACE(4, MGR, "MGR_S_StopCleanUpProcessASAP: JOB_S_RemoveCleanUpChainInfoNodesFromList failed\n");
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}
