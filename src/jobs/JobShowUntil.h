// Show-until ordering and the automatic consolidation rotation.
//
// After a change to a chain (a job finished, a policy run finalised, a
// cleanup ended) the chain is queued to "tShowUntilUpdater", which shows the
// newest snapshots of the chain, as many completed ones as the policy's
// erasing time says, hides the older ones ("Show until" 13), and records the
// hidden part's size ("Chain Size") on the oldest shown snapshot
// (2147483535), which the chain's last full catalog is told of.
//
// The rotation is the list of chains the manager's cleanup timer
// consolidates one at a time; the manager's thread and the cleanup both use
// it, under JOB_hCleanUpChainInformationLock.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

// Constants
#define JOB_SHOW_UNTIL_SHOWN 2147483647
#define JOB_SHOW_UNTIL_HIDDEN 13
#define JOB_SHOW_UNTIL_OLDEST_SHOWN 2147483535

// Records
// A message of JOB_sUpdateShowUntilMessageQueue.
struct JOB_SHOW_UNTIL_MESSAGE_def {
  DWORD dwPolicyID;
  DWORD dwVolumeSignature;
};
static_assert(sizeof(JOB_SHOW_UNTIL_MESSAGE_def) == 8, "the queue's messages are 8 bytes");

// A chain of the rotation, from JOB_sCleanupChainInfoNodesMemoryPool.
struct JOB_CLEANUP_CHAIN_NODE_def {
  LIST_ENTRY sLink;
  DWORD dwPolicyID;
  DWORD dwVolumeSignature;
  DWORD dwRetries;
  DWORD dwPasses;
};

// Globals
// Guards the rotation list.
extern M_SEMAPHORE_HANDLE_def* JOB_hCleanUpChainInformationLock;

// Operations
// Queues the chain; 1, or 0 when no message can be had or posted (logged).
int JOB_S_UpdateShowUntilForChain(DWORD dwPolicyID, DWORD dwVolumeSignature);
// The show-until rule of chain (P, V); 1 or 0 (logged).
int JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(DWORD dwPolicyID, DWORD dwVolumeSignature);

// The rotation of chains for automatic consolidation
// Empties the rotation (start-up); its lock is made once.
void JOB_S_InitCleanUpChainInformation(void);
// The next chain to consolidate, or 0 and 0 when none is due; 1, or 0 when a
// node cannot be had. A chain tried r times is skipped r times before it is
// offered again; after its third try it leaves the rotation (entry 7518).
int JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy(DWORD* pdwPolicyID, DWORD* pdwVolumeSignature);
// Removes the chain's node (volume 0: every node); 1, or 0 when a node
// cannot be returned to its pool.
int JOB_S_RemoveCleanUpChainInfoNodesFromList(DWORD dwPolicyID, DWORD dwVolumeSignature);
