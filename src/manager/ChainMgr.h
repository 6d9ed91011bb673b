// Chain work lists. A chain is the sequence of snapshot jobs of one volume
// under one policy, named by (policy ID, volume signature). A chain list is
// built from the completed snapshots of the indexed job table through two
// optional filters; its user takes the front chain, requeues, fails or drops
// it, and every chain node counts its failures and attempts. One lock,
// CHAIN_MGR_sProtectionSemaphore, guards every list and node; it is taken
// after the callers' own locks and before the indexed table's lock.
//
// The module also gives the display text of a chain, a wait until the
// manager's configuration lists are loaded and a wait on the repository's
// sanity status after a restart.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "manager/MgrConfLists.h"
#include "platform/WinTypes.h"

// Constants
#define CHAIN_MGR_DESCRIPTION_SIZE (MAX_PATH * 2)  // room of every text output
#define CHAIN_MGR_AGENT_NAME_MAX 49
#define CHAIN_MGR_POOL_INITIAL 10
#define CHAIN_MGR_POOL_GROWTH 10
#define CHAIN_MGR_WAIT_LISTS_MS 2000
#define CHAIN_MGR_WAIT_LISTS_LOG_EVERY 60
#define CHAIN_MGR_WAIT_SANITY_MS 500
// Catalogue texts: the words naming a volume and a policy, the short text of
// a storage-layout volume and the word between a volume and its agent.
#define CHAIN_MGR_MSG_VOLUME 10002
#define CHAIN_MGR_MSG_POLICY 10003
#define CHAIN_MGR_MSG_SAN_LAYOUT 10004
#define CHAIN_MGR_MSG_ON 10005

// Records
// A chain list; the caller owns it.
struct CHAIN_MGR_CHAIN_LIST_def {
  LIST_ENTRY sHead;
  DWORD dwCount;  // chains now in the list
  DWORD dwTotal;  // chains the list held when last built
};

// One chain of a list.
struct CHAIN_MGR_CHAIN_NODE_def {
  LIST_ENTRY sLink;
  DWORD dwActionItemID;
  DWORD dwVolumeSignature;
  DWORD dwFailures;
  DWORD dwAttempts;
  DWORD dwValue1;  // the caller's
  DWORD dwValue2;  // the caller's
};

// 1 keeps the job.
typedef int (*CHAIN_MGR_JOB_FILTER_def)(DWORD dwJobID);
// 1 keeps the chain.
typedef int (*CHAIN_MGR_POLICY_FILTER_def)(MGR_ACTION_ITEM_def* psPolicy, DWORD dwVolumeSignature);

// Globals
extern MEM_POOL_def CHAIN_MGR_sChainNodesMemoryPool;
// Guards the chain lists' nodes (adding, finding, taking off) and the walk of the
// snapshot table that fills them.
extern M_SEMAPHORE_HANDLE_def* CHAIN_MGR_sProtectionSemaphore;

// Operations (1 success, 0 failure unless said otherwise; a null list is refused)
// Creates the node pool and the lock and registers the catalogue texts.
int CHAIN_MGR_S_Init(void);
// Zeroes the list record and empties its head; no lock.
int CHAIN_MGR_S_InitChainList(CHAIN_MGR_CHAIN_LIST_def* psList);
// Adds every completed snapshot chain of the indexed job table, walked in
// its volume-name order; the total becomes the count.
int CHAIN_MGR_S_CreateNewListOfChains(CHAIN_MGR_CHAIN_LIST_def* psList, CHAIN_MGR_JOB_FILTER_def pfnJobFilter,
                                      CHAIN_MGR_POLICY_FILTER_def pfnPolicyFilter);
// Adds one chain as the build does, then stores the two caller values in its
// node, new or already listed.
int CHAIN_MGR_S_AddChainToList(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwActionItemID, DWORD dwVolumeSignature,
                               DWORD dwValue1, DWORD dwValue2, CHAIN_MGR_POLICY_FILTER_def pfnPolicyFilter);
// Copies the front chain's fields into the outputs given; an empty list
// gives -1 for the policy and volume and still returns 1.
int CHAIN_MGR_S_GetFrontChainEx(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD* pdwActionItemID, DWORD* pdwVolumeSignature,
                                DWORD* pdwFailures, DWORD* pdwAttempts, DWORD* pdwValue1, DWORD* pdwValue2);
int CHAIN_MGR_S_GetFrontChain(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD* pdwActionItemID, DWORD* pdwVolumeSignature);
// Moves the front chain to the tail, counting an attempt (and a failure when
// asked); the lock only when asked. 0 on an empty list.
int CHAIN_MGR_S_MoveFirstNodeToBack(CHAIN_MGR_CHAIN_LIST_def* psList, int iCountAsFailure, int iTakeLock);
// The front chain failed: removed when its failures reached the limit
// (*piRemoved 1), else requeued with one more attempt and failure. 0 on an
// empty list.
int CHAIN_MGR_S_FailFirstChain(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwFailureLimit, int* piRemoved);
// Drops the front chain; 0 on an empty list.
int CHAIN_MGR_S_RemoveFirstChain(CHAIN_MGR_CHAIN_LIST_def* psList);
// Drops every chain and empties the list.
int CHAIN_MGR_S_ClearAllChains(CHAIN_MGR_CHAIN_LIST_def* psList);
// Sets *piFound to whether the chain is listed.
int CHAIN_MGR_S_IsChainInList(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwActionItemID, DWORD dwVolumeSignature,
                              int* piFound);

// Display texts (outputs of CHAIN_MGR_DESCRIPTION_SIZE bytes)
// "Policy: 'NAME' Volume: C: on AGENT"; 1, or 0 with the plain form
// "Policy [ID], Volume 0xSIG" when the policy, group or volume is not found.
int CHAIN_MGR_S_GetChainDescription(DWORD dwActionItemID, DWORD dwVolumeSignature, char* pszOut);
// The short text of a volume text "Signature ... on AGENT VolLetter C:":
// "C: on AGENT" (the agent cut to 49 bytes), or the storage-layout text; 0
// for a text of another shape.
int CHAIN_MGR_S_CreateMLClassFriendlyDescription(const char* pszVolume, char* pszOut);
int CHAIN_MGR_S_GetTrivialChainDescription(DWORD dwActionItemID, DWORD dwVolumeSignature, char* pszOut);

// Waits
// 1 when the schedules, volume groups and policies are all loaded; no lock.
int CHAIN_MGR_S_ArePoliciesLoaded(void);
// Blocks until they are (the caller's name in the trace, null: "Chain
// Operation"); 1.
int CHAIN_MGR_S_AssurePoliciesAreLoaded(const char* pszCaller);
// Blocks until the repository status is OK (1), or 0 once a mismatch is
// final after start-up.
int CHAIN_MGR_S_CheckSanityStatusAfterReset(void);
