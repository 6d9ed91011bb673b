/*
 * Keeps work lists of snapshot chains, each named by a policy and a volume, and builds their
 * display texts. A user initialises a list, fills it from the indexed job table or chain by chain,
 * then works from the front: read the front chain, then drop it, requeue it or report it failed.
 * Nodes come from one shared pool and are handled under one semaphore, so CHAIN_MGR_S_Init has to
 * run before a list is filled. The last part blocks callers until the manager's configuration
 * lists are loaded and the repository status is settled.
 */
#include "manager/ChainMgr.h"

#include "foundation/TableIndex.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

MEM_POOL_def CHAIN_MGR_sChainNodesMemoryPool;
M_SEMAPHORE_HANDLE_def* CHAIN_MGR_sProtectionSemaphore = nullptr;

namespace {

const ML_CAT_MESSAGE_def kMessages[] = {
    {CHAIN_MGR_MSG_VOLUME, "Volume"},
    {CHAIN_MGR_MSG_POLICY, "Policy"},
    {CHAIN_MGR_MSG_SAN_LAYOUT, "Storage layout"},
    {CHAIN_MGR_MSG_ON, "on"},
};

// Returns the catalogue text as a std::string, so callers have no buffer to free. A number without
// a text gives an empty string. The function-local static makes the registration run once, even
// when several threads arrive together.
std::string Cat(INT iNumber) {
  // Registered by the start-up step too; this covers callers that run before
  // it (disaster recovery's texts).
  static const int registered = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)registered;
  char* text = nullptr;
  ml_catSprintf(&text, iNumber);
  std::string out = text ? text : "";
  ml_catFreeNotNull(text);
  return out;
}

// Called before the semaphore is taken, so a refusal can return at once with nothing to give back.
bool NullList(const CHAIN_MGR_CHAIN_LIST_def* psList, const char* op) {
  if (psList) return false;
  EVENT_LOG_TRACE(14, MGR, "%s: NULL list\n", op);
  return true;
}

// Peeks at the first node without unlinking it; the caller holds the lock. The empty test has to
// come first: the head is a bare LIST_ENTRY inside the list record, and CONTAINING_RECORD on it
// would yield a node that does not exist.
CHAIN_MGR_CHAIN_NODE_def* Front(CHAIN_MGR_CHAIN_LIST_def* psList) {
  if (IsListEmpty(&psList->sHead)) return nullptr;
  return CONTAINING_RECORD(psList->sHead.Flink, CHAIN_MGR_CHAIN_NODE_def, sLink);
}

// A linear search in which both the policy and the volume must match, since one policy can cover
// several volumes. The caller holds the lock, and the returned node stays valid only while it
// does.
CHAIN_MGR_CHAIN_NODE_def* CHAIN_MGR_FindChainInList(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwActionItemID,
                                                    DWORD dwVolumeSignature) {
  for (LIST_ENTRY* e = psList->sHead.Flink; e != &psList->sHead; e = e->Flink) {
    auto* n = CONTAINING_RECORD(e, CHAIN_MGR_CHAIN_NODE_def, sLink);
    if (n->dwActionItemID == dwActionItemID && n->dwVolumeSignature == dwVolumeSignature) return n;
  }
  return nullptr;
}

// The add without the lock; *ppNode receives the chain's node (null when
// the filter left it out).
int CHAIN_MGR_AddChainToList(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwActionItemID, DWORD dwVolumeSignature,
                             CHAIN_MGR_POLICY_FILTER_def pfnPolicyFilter, CHAIN_MGR_CHAIN_NODE_def** ppNode) {
  // Cleared before anything can fail, so the caller can tell "no node" (failed or filtered out)
  // from a node to fill in.
  if (ppNode) *ppNode = nullptr;
  MGR_ACTION_ITEM_def* policy = nullptr;
  // The policy is looked up only to feed the filter. Without a filter the ID is not checked, while
  // with one an unknown policy fails the add even if the chain is already listed.
  if (pfnPolicyFilter) {
    policy = MGR_S_GetActionItemByID(static_cast<INT>(dwActionItemID));
    if (!policy) {
      EVENT_LOG_TRACE(14, MGR, "CHAIN_MGR_AddChainToList: Action Item id %d not found\n", static_cast<INT>(dwActionItemID));
      return 0;
    }
  }
  // A chain already in the list keeps its place, its caller values and both list counters; only
  // its failures and attempts start again from zero. The filter is not asked again.
  if (CHAIN_MGR_CHAIN_NODE_def* n = CHAIN_MGR_FindChainInList(psList, dwActionItemID, dwVolumeSignature)) {
    n->dwFailures = 0;
    n->dwAttempts = 0;
    if (ppNode) *ppNode = n;
    return 1;
  }
  // Being filtered out counts as success: the result is 1, and *ppNode stays null.
  if (pfnPolicyFilter && pfnPolicyFilter(policy, dwVolumeSignature) != 1) {
    EVENT_LOG_TRACE(4, MGR, "CHAIN_MGR_AddChainToList: chain AI: [%d], vol: 0x%x was filtered out by the filter function\n",
                    static_cast<INT>(dwActionItemID), dwVolumeSignature);
    return 1;
  }
  auto* n = static_cast<CHAIN_MGR_CHAIN_NODE_def*>(MEM_S_GetChunk(&CHAIN_MGR_sChainNodesMemoryPool));
  if (!n) return 0;
  memset(n, 0, sizeof *n);
  n->dwActionItemID = dwActionItemID;
  n->dwVolumeSignature = dwVolumeSignature;
  InsertTailList(&psList->sHead, &n->sLink);
  // Both counters rise here, but taking a chain off lowers only dwCount. A list built with 5
  // chains that dropped 2 shows count 3 and total 5; one more add gives 4 and 6.
  ++psList->dwCount;
  ++psList->dwTotal;
  if (ppNode) *ppNode = n;
  return 1;
}

// The node must already be unlinked. A failed free is only traced, at the level and with the text
// the caller chose, and does not change the caller's result.
void FreeNode(CHAIN_MGR_CHAIN_NODE_def* n, int level, const char* text) {
  if (!MEM_S_FreeChunk(&CHAIN_MGR_sChainNodesMemoryPool, n)) EVENT_LOG_TRACE(level, MGR, "%s\n", text);
}

// The front node taken off the list, the counter lowered.
void DropFront(CHAIN_MGR_CHAIN_LIST_def* psList, int level, const char* text) {
  // The list must not be empty, because Front's result is used unchecked; both callers test for
  // that under the same lock.
  CHAIN_MGR_CHAIN_NODE_def* n = Front(psList);
  RemoveEntryList(&n->sLink);
  // The test keeps the unsigned counter from wrapping below zero.
  if (psList->dwCount) --psList->dwCount;
  FreeNode(n, level, text);
}

}  // namespace

// May be called again: a pool whose data size is set and an existing semaphore are kept, so a call
// after a partial failure goes on where the last one stopped.
int CHAIN_MGR_S_Init(void) {
  if (!CHAIN_MGR_sChainNodesMemoryPool.dwDataSize &&
      !MEM_S_CreateMEMPool(&CHAIN_MGR_sChainNodesMemoryPool, sizeof(CHAIN_MGR_CHAIN_NODE_def), CHAIN_MGR_POOL_INITIAL,
                           CHAIN_MGR_POOL_GROWTH, "CHAIN_MGR_sChainNodesMemoryPool")) {
    EVENT_LOG_TRACE(18, MGR, "CHAIN_MGR_S_Init: Could not create CHAIN_MGR_sChainNodesMemoryPool.\n");
    return 0;
  }
  // An initial count of 1 makes the semaphore work as a mutual exclusion lock.
  if (!CHAIN_MGR_sProtectionSemaphore) CHAIN_MGR_sProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!CHAIN_MGR_sProtectionSemaphore) {
    EVENT_LOG_TRACE(18, MGR, "CHAIN_MGR_S_Init: Could not create CHAIN_MGR_sProtectionSemaphore.\n");
    return 0;
  }
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  return 1;
}

// For a new or already emptied list record. Nodes still linked would be lost to the pool, so a
// filled list goes through CHAIN_MGR_S_ClearAllChains instead.
int CHAIN_MGR_S_InitChainList(CHAIN_MGR_CHAIN_LIST_def* psList) {
  if (NullList(psList, "CHAIN_MGR_S_InitChainList")) return 0;
  memset(psList, 0, sizeof *psList);
  // Zeroed links do not form an empty list; the head has to point to itself for IsListEmpty and
  // the walks to work.
  InitializeHeadList(&psList->sHead);
  return 1;
}

// Adds to what the list already holds, so the record must be initialised first. Both filters run
// while the semaphore is held and must not call functions here that take it. The result is 1 even
// when the table is missing or single adds failed; those failures are only traced.
int CHAIN_MGR_S_CreateNewListOfChains(CHAIN_MGR_CHAIN_LIST_def* psList, CHAIN_MGR_JOB_FILTER_def pfnJobFilter,
                                      CHAIN_MGR_POLICY_FILTER_def pfnPolicyFilter) {
  if (NullList(psList, "CHAIN_MGR_S_CreateNewListOfChains")) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
  void* data = nullptr;
  void* cursor = nullptr;
  DWORD value = 0;
  bool haveLast = false;
  DWORD lastPolicy = 0, lastVolume = 0;
  if (table) {
    int more = TBLINDX_S_GetFirst(table, JOB_INDEX_COLUMN_VOLUME, &data, &value, &cursor, 0);
    for (; more; more = TBLINDX_S_GetNext(table, JOB_INDEX_COLUMN_VOLUME, &data, &value, &cursor)) {
      auto* job = static_cast<JOB_INDEX_INFO_def*>(data);
      if (!job) continue;
      // The job filter comes before the type and state tests, so it is also asked about jobs that
      // are not completed snapshots.
      if (pfnJobFilter && pfnJobFilter(job->dwJobID) != 1) continue;
      if (job->dwType != JOB_TYPE_SNAPSHOT || job->dwState != static_cast<DWORD>(JOB_STATE_COMPLETED)) continue;
      // Skips the search and the policy filter for a run of jobs of the same chain. Jobs of
      // policies 7, 7, 8, 7 on one volume cause three adds; the last finds policy 7 already listed
      // and adds no second node.
      if (haveLast && job->dwPolicyID == lastPolicy && job->dwVolumeID == lastVolume) continue;
      if (CHAIN_MGR_AddChainToList(psList, job->dwPolicyID, job->dwVolumeID, pfnPolicyFilter, nullptr)) {
        // Remembered only after a successful add, so a chain whose add failed is tried again with
        // its next job. A chain that was filtered out counts as success and is skipped for the
        // rest of the run.
        haveLast = true;
        lastPolicy = job->dwPolicyID;
        lastVolume = job->dwVolumeID;
      } else {
        EVENT_LOG_TRACE(14, MGR, "CHAIN_MGR_S_CreateNewListOfChains: CHAIN_MGR_AddChainToList failed for AI: [%d], vol: 0x%x",
                        static_cast<INT>(job->dwPolicyID), job->dwVolumeID);
      }
    }
    // Ends the table walk even when GetFirst found no row.
    TBLINDX_S_EndGetting(table);
  }
  // The build sets a new baseline: chains dropped before it no longer show as a difference between
  // total and count.
  psList->dwTotal = psList->dwCount;
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return 1;
}

int CHAIN_MGR_S_AddChainToList(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwActionItemID, DWORD dwVolumeSignature,
                               DWORD dwValue1, DWORD dwValue2, CHAIN_MGR_POLICY_FILTER_def pfnPolicyFilter) {
  if (NullList(psList, "CHAIN_MGR_S_AddChainToList")) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  CHAIN_MGR_CHAIN_NODE_def* n = nullptr;
  int r = CHAIN_MGR_AddChainToList(psList, dwActionItemID, dwVolumeSignature, pfnPolicyFilter, &n);
  // Null when the add failed or the filter left the chain out; the two values are then discarded,
  // although r is 1 in the filtered case.
  if (n) {
    n->dwValue1 = dwValue1;
    n->dwValue2 = dwValue2;
  }
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return r;
}

// Copies the fields while the lock is held, so no node pointer leaves the module. The chain stays
// at the front until a later call moves or drops it.
int CHAIN_MGR_S_GetFrontChainEx(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD* pdwActionItemID, DWORD* pdwVolumeSignature,
                                DWORD* pdwFailures, DWORD* pdwAttempts, DWORD* pdwValue1, DWORD* pdwValue2) {
  if (NullList(psList, "CHAIN_MGR_S_GetFrontChainEx")) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  if (CHAIN_MGR_CHAIN_NODE_def* n = Front(psList)) {
    if (pdwActionItemID) *pdwActionItemID = n->dwActionItemID;
    if (pdwVolumeSignature) *pdwVolumeSignature = n->dwVolumeSignature;
    if (pdwFailures) *pdwFailures = n->dwFailures;
    if (pdwAttempts) *pdwAttempts = n->dwAttempts;
    if (pdwValue1) *pdwValue1 = n->dwValue1;
    if (pdwValue2) *pdwValue2 = n->dwValue2;
  } else {
    // An empty list is reported through these two values and not through the result, so callers
    // have to compare the ID. The four other outputs keep what they held before.
    if (pdwActionItemID) *pdwActionItemID = 0xFFFFFFFFu;
    if (pdwVolumeSignature) *pdwVolumeSignature = 0xFFFFFFFFu;
    EVENT_LOG_TRACE(4, MGR, "CHAIN_MGR_S_GetFrontChainEx: No More Chains\n");
  }
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return 1;
}

int CHAIN_MGR_S_GetFrontChain(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD* pdwActionItemID, DWORD* pdwVolumeSignature) {
  return CHAIN_MGR_S_GetFrontChainEx(psList, pdwActionItemID, pdwVolumeSignature, nullptr, nullptr, nullptr, nullptr);
}

// Rotates the list: A, B, C becomes B, C, A, and a single chain comes back to the front. iTakeLock
// is 0 for a caller that already holds the semaphore, as CHAIN_MGR_S_FailFirstChain does.
int CHAIN_MGR_S_MoveFirstNodeToBack(CHAIN_MGR_CHAIN_LIST_def* psList, int iCountAsFailure, int iTakeLock) {
  if (NullList(psList, "CHAIN_MGR_S_MoveFirstNodeToBack")) return 0;
  if (iTakeLock) M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  CHAIN_MGR_CHAIN_NODE_def* n = Front(psList);
  if (n) {
    RemoveEntryList(&n->sLink);
    InsertTailList(&psList->sHead, &n->sLink);
    ++n->dwAttempts;
    if (iCountAsFailure) ++n->dwFailures;
  } else {
    EVENT_LOG_TRACE(14, MGR, "CHAIN_MGR_S_MoveFirstNodeToBack: No elements in list\n");
  }
  if (iTakeLock) M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return n ? 1 : 0;
}

int CHAIN_MGR_S_FailFirstChain(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwFailureLimit, int* piRemoved) {
  if (NullList(psList, "CHAIN_MGR_S_FailFirstChain")) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  CHAIN_MGR_CHAIN_NODE_def* n = Front(psList);
  if (!n) {
    EVENT_LOG_TRACE(14, MGR, "CHAIN_MGR_S_FailFirstChain: No elements in list\n");
    M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
    return 0;
  }
  int removed = 0;
  // The test uses the failures counted before this one. With a limit of 2 the first two failures
  // requeue the chain (0 to 1, 1 to 2) and the third removes it; a limit of 0 removes it at the
  // first. After DropFront, n is back in the pool and must not be used.
  if (n->dwFailures == dwFailureLimit) {
    DropFront(psList, 10, "MEM_S_FreeChunk FAILED");
    removed = 1;
  } else {
    CHAIN_MGR_S_MoveFirstNodeToBack(psList, 1, 0);
  }
  if (piRemoved) *piRemoved = removed;
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return 1;
}

int CHAIN_MGR_S_RemoveFirstChain(CHAIN_MGR_CHAIN_LIST_def* psList) {
  if (NullList(psList, "CHAIN_MGR_S_RemoveFirstChain")) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  int r = 0;
  if (Front(psList)) {
    DropFront(psList, 14, "MEM_S_FreeChunk failed");
    r = 1;
  } else {
    EVENT_LOG_TRACE(14, MGR, "CHAIN_MGR_S_RemoveFirstChain: No elements in list\n");
  }
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return r;
}

int CHAIN_MGR_S_ClearAllChains(CHAIN_MGR_CHAIN_LIST_def* psList) {
  if (NullList(psList, "CHAIN_MGR_S_ClearAllChains")) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  // Each node is unlinked before it is freed, so the loop never reads a link inside a chunk that
  // went back to the pool.
  while (!IsListEmpty(&psList->sHead))
    FreeNode(CONTAINING_RECORD(RemoveHeadList(&psList->sHead), CHAIN_MGR_CHAIN_NODE_def, sLink), 10,
             "MEM_S_FreeChunk FAILED");
  // Resets both counters and the head; it can run here because it takes no lock itself.
  CHAIN_MGR_S_InitChainList(psList);
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return 1;
}

int CHAIN_MGR_S_IsChainInList(CHAIN_MGR_CHAIN_LIST_def* psList, DWORD dwActionItemID, DWORD dwVolumeSignature,
                              int* piFound) {
  // When the call is refused, *piFound is not written, so callers check the result first.
  if (NullList(psList, "CHAIN_MGR_S_IsChainInList") || !piFound) return 0;
  M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
  *piFound = CHAIN_MGR_FindChainInList(psList, dwActionItemID, dwVolumeSignature) ? 1 : 0;
  M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  return 1;
}

int CHAIN_MGR_S_GetTrivialChainDescription(DWORD dwActionItemID, DWORD dwVolumeSignature, char* pszOut) {
  if (!pszOut) return 0;
  // For policy 7 and signature 0x1a2b this gives "Policy [7], Volume 0x1a2b" with the built-in
  // texts. The strings returned by Cat live until the whole call ends, which keeps the c_str()
  // pointers valid.
  snprintf(pszOut, CHAIN_MGR_DESCRIPTION_SIZE, "%s [%d], %s 0x%x", Cat(CHAIN_MGR_MSG_POLICY).c_str(),
           static_cast<INT>(dwActionItemID), Cat(CHAIN_MGR_MSG_VOLUME).c_str(), dwVolumeSignature);
  return 1;
}

// Works purely by searching the text. "Signature 0x1 on HOST1 VolLetter C:" is split at the first
// " on " and at "VolLetter" and gives "C: on HOST1". When it returns 0, pszOut has not been
// written.
int CHAIN_MGR_S_CreateMLClassFriendlyDescription(const char* pszVolume, char* pszOut) {
  if (!pszVolume || !pszOut) return 0;
  const char* on = strstr(pszVolume, " on ");
  if (!on) {
    PrintToTrace("CHAIN_MGR_S_CreateMLClassFriendlyDescription: bad format of volume info for class [%s]\n", pszVolume);
    return 0;
  }
  // Skips the four characters of " on ".
  const char* agent = on + 4;
  if (strstr(agent, "SAN_Layout")) {
    snprintf(pszOut, CHAIN_MGR_DESCRIPTION_SIZE, "%s", Cat(CHAIN_MGR_MSG_SAN_LAYOUT).c_str());
    return 1;
  }
  const char* letter = strstr(agent, "VolLetter");
  if (!letter) return 0;
  // The length up to "VolLetter" still includes the separating space: "HOST1 " is 6 and becomes 5.
  // The test for zero keeps the index from running below the start when no agent name is there.
  size_t agentLen = static_cast<size_t>(letter - agent);
  if (agentLen && agent[agentLen - 1] == ' ') --agentLen;
  if (agentLen > CHAIN_MGR_AGENT_NAME_MAX) agentLen = CHAIN_MGR_AGENT_NAME_MAX;
  letter += strlen("VolLetter");
  if (*letter == ' ') ++letter;
  snprintf(pszOut, CHAIN_MGR_DESCRIPTION_SIZE, "%s %s %.*s", letter, Cat(CHAIN_MGR_MSG_ON).c_str(),
           static_cast<int>(agentLen), agent);
  return 1;
}

// Weak: the disaster-recovery manager's tests give their own texts.
__attribute__((weak)) int CHAIN_MGR_S_GetChainDescription(DWORD dwActionItemID, DWORD dwVolumeSignature,
                                                          char* pszOut) {
  // Goes from the policy to its classes and from each class to its volumes until a signature
  // matches. No lock is taken here, so the configuration lists must not change during the call.
  // Apart from a null pszOut, pszOut is filled even when the result is 0.
  if (!pszOut) return 0;
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(static_cast<INT>(dwActionItemID));
  if (!policy) {
    PrintToTrace("CHAIN_MGR_S_GetChainDescription: Action Item [%d] not found\n", static_cast<INT>(dwActionItemID));
    CHAIN_MGR_S_GetTrivialChainDescription(dwActionItemID, dwVolumeSignature, pszOut);
    return 0;
  }
  MGR_CLASS_VOLUME* found = nullptr;
  for (LIST_ENTRY* ce = policy->sClassIDs.Flink; ce != &policy->sClassIDs && !found; ce = ce->Flink) {
    INT classID = CONTAINING_RECORD(ce, MGR_ACTION_ITEM_ID, sLink)->iID;
    MGR_CLASS* cls = MGR_S_GetClassByID(classID);
    if (!cls) {
      PrintToTrace("CHAIN_MGR_S_GetChainDescription: Class [%d] of Action Item [%d] not found\n", classID, policy->iID);
      CHAIN_MGR_S_GetTrivialChainDescription(dwActionItemID, dwVolumeSignature, pszOut);
      return 0;
    }
    for (LIST_ENTRY* ve = cls->sVolumes.Flink; ve != &cls->sVolumes && !found; ve = ve->Flink) {
      auto* v = CONTAINING_RECORD(ve, MGR_CLASS_VOLUME, sLink);
      if (v->dwSignature == dwVolumeSignature) found = v;
    }
  }
  char shortText[CHAIN_MGR_DESCRIPTION_SIZE];
  if (!found) {
    PrintToTrace("CHAIN_MGR_S_GetChainDescription: Volume 0x%x of Action Item [%d] not found\n", dwVolumeSignature,
                 policy->iID);
  }
  // The order matters: found is tested before its szVolume is read. A volume text of an unexpected
  // shape ends in the plain form too.
  if (!found || !CHAIN_MGR_S_CreateMLClassFriendlyDescription(found->szVolume, shortText)) {
    CHAIN_MGR_S_GetTrivialChainDescription(dwActionItemID, dwVolumeSignature, pszOut);
    return 0;
  }
  std::string text = Cat(CHAIN_MGR_MSG_POLICY) + ": '" + policy->szName + "' " + Cat(CHAIN_MGR_MSG_VOLUME) + ": " + shortText;
  // Cut to leave room for the terminator, which the copy below includes through the + 1.
  text.resize(std::min(text.size(), static_cast<size_t>(CHAIN_MGR_DESCRIPTION_SIZE - 1)));
  memcpy(pszOut, text.c_str(), text.size() + 1);
  return 1;
}

int CHAIN_MGR_S_ArePoliciesLoaded(void) {
  return !IsListEmpty(&MGR_sJobsList) && !IsListEmpty(&MGR_sClassesList) && !IsListEmpty(&MGR_sActionItemsList);
}

// Has no time limit: it returns only once all three lists hold something.
int CHAIN_MGR_S_AssurePoliciesAreLoaded(const char* pszCaller) {
  const char* caller = pszCaller ? pszCaller : "Chain Operation";
  for (DWORD pass = 0;; ++pass) {
    // Job queues first, configuration files second, and given back in reverse. Both are released
    // before the sleep, since a loader that needs them could otherwise not fill the lists.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    int loaded = CHAIN_MGR_S_ArePoliciesLoaded();
    M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    if (loaded) break;
    // With 2000 ms between passes, passes 0, 60 and 120 write a line, which is about one every two
    // minutes.
    if (pass % CHAIN_MGR_WAIT_LISTS_LOG_EVERY == 0)
      EVENT_LOG_TRACE(4, MGR, "%s - waiting for Configuration Lists to be populated\n", caller);
    INI_S_Sleep(CHAIN_MGR_WAIT_LISTS_MS);
  }
  EVENT_LOG_TRACE(4, MGR, "%s - will continue now, Configuration Lists are populated\n", caller);
  return 1;
}

// A mismatch is final only once the initialisation stage is completed; before that it may still
// clear, so the loop waits. Any other status that is not OK is waited on without a limit.
int CHAIN_MGR_S_CheckSanityStatusAfterReset(void) {
  while (REPLIB_MGR_eRepositoryStatus != REPLIB_MGR_STATUS_OK) {
    // One copy of the status serves the tests and the trace of this pass, so they agree even if
    // the global changes meanwhile.
    DWORD status = REPLIB_MGR_eRepositoryStatus;
    if (status == REPLIB_MGR_STATUS_MISMATCH && GEN_flInitializationStageCompleted) {
      EVENT_LOG_TRACE(8, MGR,
                      "Repository sanity problem. Chain operation will continue when sanity problem is resolved\n");
      return 0;
    }
    if (status == REPLIB_MGR_STATUS_MISMATCH)
      EVENT_LOG_TRACE(10, MGR, "CHAIN_MGR_S_CheckSanityStatusAfterReset: waiting for the end of the initialisation\n");
    else
      EVENT_LOG_TRACE(4, MGR, "CHAIN_MGR_S_CheckSanityStatusAfterReset: waiting for the repository status [%u]\n", status);
    INI_S_Sleep(CHAIN_MGR_WAIT_SANITY_MS);
  }
  return 1;
}
