/*
 * Grants and releases operation bits for backup chains, kept in a memory list with one entry for
 * each chain that has a bit held. A request finds or makes the entry, tests the bit against the
 * rules table and, for the first bit that needs it, writes the lock file before the bit is set; a
 * release clears the bit first and then undoes the rest. The by-job forms turn a job into its
 * chain and call the plain ones.
 */
#include "manager/MgrChainLocks.h"

#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "service/WinUtilsSync.h"
#include "jobs/JOB.h"
#include "manager/MgrCyclic.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>

namespace {

// Level of the traces that carry no level of their own.
constexpr int kTraceLevel = 14;

struct ChainKey {
  char sz[24];
  ChainKey(DWORD dwPolicyID, DWORD dwVolumeSignature) {
    snprintf(sz, sizeof sz, "0x%08x%08x", dwPolicyID, dwVolumeSignature);
  }
};

// A valid operation is one bit of the byte.
bool IsOperation(DWORD dwOperation) {
  // A single bit shares nothing with its value less one: 8 & 7 is 0 and passes, 12 & 11 is 8 and
  // fails. Zero would pass that test too, so it is excluded first.
  return dwOperation && dwOperation < MGR_CHAIN_OPERATIONS && (dwOperation & (dwOperation - 1)) == 0;
}

// Whether some bit of the set needs the lock file.
bool AnyNeedsExternalLock(BYTE bOperations) {
  for (DWORD bit = 1; bit < MGR_CHAIN_OPERATIONS; bit <<= 1)
    if ((bOperations & bit) && MGR_flChainOperationRequiresExternalLock[bit]) return true;
  return false;
}

// Runs under the chain lock on an entry with no bits left. When the pool refuses the chunk, the
// entry is out of the list all the same.
void FreeEntry(MGR_CHAIN_OPERATION_LOCK* psChain) {
  RemoveEntryList(&psChain->sLink);
  --MGR_dwNumberOfElementsInChainOperationLockingList;
  if (!MEM_S_FreeChunk(&MGR_sChainOperationLockingMemoryPool, psChain))
    EVENT_LOG_TRACE(kTraceLevel, MGR, "MGR_S_UnlockChainForOperation: Can't free memory (psChain) \n");
}

// The job's browse information: from the history when the job is there,
// else from the in-progress file.
// The record given to the reader names the fields it asks for.
bool ReadChainOfJob(DWORD dwJobID, JOB_BROWSE_INFO_def* psInfo) {
  // The record is reset for each source, so nothing left by a failed history read reaches the
  // second try.
  for (int from : {JOB_BROWSE_INFO_FROM_HISTORY, JOB_BROWSE_INFO_FROM_INPROGRESS}) {
    *psInfo = JOB_BROWSE_INFO_def{};
    psInfo->iPolicyID = 1;
    psInfo->dwVolumeID = 1;
    if (JOB_S_GetJOBBrowseInfoFromFileByID(dwJobID, from, psInfo, 1, from == JOB_BROWSE_INFO_FROM_HISTORY) == 1)
      return true;
  }
  return false;
}

}  // namespace

// Both IDs must match, so one policy has a separate entry for each volume. A null link, as in a
// list head not yet set up, ends the walk like an empty list.
MGR_CHAIN_OPERATION_LOCK* MGR_FindChainInOperationLockList(DWORD dwPolicyID, DWORD dwVolumeSignature) {
  LIST_ENTRY* head = &MGR_sChainOperationLockingList;
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) {
    auto* psChain = CONTAINING_RECORD(e, MGR_CHAIN_OPERATION_LOCK, sLink);
    if (psChain->dwPolicyID == dwPolicyID && psChain->dwVolumeSignature == dwVolumeSignature) return psChain;
  }
  return nullptr;
}

// The return value says whether the request was dealt with, the approval whether the bit was
// given: a refusal by the rules or by the lock file still returns 1, so a caller must test both.
int MGR_S_LockChainForOperation(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation, DWORD* pdwApproval,
                                char* pszHolder) {
  ChainKey key(dwPolicyID, dwVolumeSignature);
  if (!pdwApproval) {
    EVENT_LOG_TRACE(kTraceLevel, MGR, "MGR_S_LockChainForOperation: NULL input for chain %s\n", key.sz);
    return 0;
  }
  *pdwApproval = MGR_CHAIN_LOCK_REFUSED;
  if (pszHolder) pszHolder[0] = 0;
  // Before the manager's start-up nothing can be locked.
  if (!MGR_hChainOperationLockProtectionSemaphore) return 0;
  // A request that is not one operation bit is refused.
  if (!IsOperation(dwOperation)) {
    EVENT_LOG_TRACE(12, MGR, "MGR_S_LockChainForOperation: operation %u refused for chain %s\n", dwOperation, key.sz);
    return 1;
  }
  const BYTE bit = static_cast<BYTE>(dwOperation);
  M_SemaphoreTake(MGR_hChainOperationLockProtectionSemaphore);
  bool created = false;
  MGR_CHAIN_OPERATION_LOCK* psChain = MGR_FindChainInOperationLockList(dwPolicyID, dwVolumeSignature);
  if (psChain) {
    // Bits are not counted: asking again for a held one changes nothing, and one release frees it.
    // Otherwise an overlap with the rule refuses; if the rule for 16 were 9 and 8 were held, 9 & 8
    // is 8 and the approval stays refused.
    if (psChain->bOperations & bit) {
      *pdwApproval = MGR_CHAIN_LOCK_ALREADY_HELD;
      EVENT_LOG_TRACE(4, MGR, "MGR_S_LockChainForOperation: Chain %s is Already locked for this operation", key.sz);
    } else if ((MGR_bChainOperationRules[bit] & psChain->bOperations) == 0) {
      *pdwApproval = MGR_CHAIN_LOCK_GRANTED;
    }
  } else {
    psChain = static_cast<MGR_CHAIN_OPERATION_LOCK*>(MEM_S_GetChunk(&MGR_sChainOperationLockingMemoryPool));
    if (!psChain) {
      EVENT_LOG_TRACE(12, MGR,
                      "MGR_S_LockChainForOperation: MEM_S_GetChunk returned NULL for mem pool "
                      "MGR_sChainOperationLockingMemoryPool returning False for chain %s\n",
                      key.sz);
      M_SemaphoreGive(MGR_hChainOperationLockProtectionSemaphore);
      return 0;
    }
    memset(psChain, 0, sizeof *psChain);
    psChain->dwPolicyID = dwPolicyID;
    psChain->dwVolumeSignature = dwVolumeSignature;
    // Linked before the lock file is tried, because FreeEntry unlinks the entry and lowers the
    // count if that fails.
    InsertHeadList(&MGR_sChainOperationLockingList, &psChain->sLink);
    ++MGR_dwNumberOfElementsInChainOperationLockingList;
    created = true;
    *pdwApproval = MGR_CHAIN_LOCK_GRANTED;
  }
  // The new bit is not in bOperations yet, so the set tested is what was held before. If 8 and 32
  // both need the file, granting 8 writes it and granting 32 afterwards does not.
  if (*pdwApproval == MGR_CHAIN_LOCK_GRANTED && MGR_flChainOperationRequiresExternalLock[bit] &&
      !AnyNeedsExternalLock(psChain->bOperations) &&
      !WinUtils_S_LockJob(szSyncFile, dwPolicyID, dwVolumeSignature, pszHolder)) {
    EVENT_LOG_TRACE(12, MGR, "MGR_S_LockChainForOperation: WinUtils_S_LockJob failed for Chain %s\n", key.sz);
    // An older entry stays, since it still carries the bits of other operations.
    if (created) FreeEntry(psChain);
    *pdwApproval = MGR_CHAIN_LOCK_REFUSED;
  }
  if (*pdwApproval == MGR_CHAIN_LOCK_GRANTED) psChain->bOperations |= bit;
  DWORD approval = *pdwApproval;
  M_SemaphoreGive(MGR_hChainOperationLockProtectionSemaphore);
  EVENT_LOG_TRACE(4, MGR, "MGR_S_LockChainForOperation: [Chain %s] returned peApproved with value %d \n", key.sz,
                  static_cast<int>(approval));
  return 1;
}

int MGR_S_UnlockChainForOperation(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation) {
  if (!IsOperation(dwOperation) || !MGR_hChainOperationLockProtectionSemaphore) return 0;
  const BYTE bit = static_cast<BYTE>(dwOperation);
  M_SemaphoreTake(MGR_hChainOperationLockProtectionSemaphore);
  MGR_CHAIN_OPERATION_LOCK* psChain = MGR_FindChainInOperationLockList(dwPolicyID, dwVolumeSignature);
  int result = 0;
  if (!psChain) {
    EVENT_LOG_TRACE(kTraceLevel, MGR,
                    "MGR_S_UnlockChainForOperation: Couldn't find chain lock operation in list. ActionItemID = [%d], "
                    "volume signature 0x%x\n",
                    static_cast<int>(dwPolicyID), dwVolumeSignature);
  } else if (!(psChain->bOperations & bit)) {
    EVENT_LOG_TRACE(kTraceLevel, MGR,
                    "MGR_S_UnlockChainForOperation: ActionItemID = [%d], volume signature 0x%x wasn't locked for "
                    "operation %d\n",
                    static_cast<int>(dwPolicyID), dwVolumeSignature, static_cast<int>(dwOperation));
  } else {
    // Cleared first so that the test below sees only the remaining bits. If the lock file cannot
    // be updated the bit is put back, which keeps list and file in step and lets the release be
    // tried again.
    psChain->bOperations &= static_cast<BYTE>(~bit);
    if (MGR_flChainOperationRequiresExternalLock[bit] && !AnyNeedsExternalLock(psChain->bOperations) &&
        !WinUtils_S_UnLockJob(szSyncFile, dwPolicyID, dwVolumeSignature)) {
      EVENT_LOG_TRACE(kTraceLevel, MGR,
                      "MGR_S_UnlockChainForOperation: WinUtils_S_UnLockJob failed for ActionItemID: %d, Volume "
                      "Signature: %d\n",
                      static_cast<int>(dwPolicyID), static_cast<int>(dwVolumeSignature));
      psChain->bOperations |= bit;
    } else {
      if (!psChain->bOperations) FreeEntry(psChain);
      result = 1;
    }
  }
  M_SemaphoreGive(MGR_hChainOperationLockProtectionSemaphore);
  return result;
}

// When the job cannot be read, the approval and holder are left as the caller had them; they mean
// something only after a return of 1.
int MGR_S_LockChainForOperationByJobID(DWORD dwJobID, DWORD dwOperation, DWORD* pdwApproval, char* pszHolder) {
  JOB_BROWSE_INFO_def info{};
  if (!ReadChainOfJob(dwJobID, &info)) {
    EVENT_LOG_TRACE(kTraceLevel, MGR,
                    "MGR_S_LockChainForOperationByJobID: JOB_S_GetJOBBrowseInfoFromFileByID failed for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!MGR_S_LockChainForOperation(static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, dwOperation, pdwApproval,
                                   pszHolder)) {
    EVENT_LOG_TRACE(kTraceLevel, MGR, "MGR_S_LockChainForOperationByJobID: MGR_S_LockChainForOperation failed for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}

// The chain is read afresh from the job's record, so the job must still be in the history or
// in-progress file; otherwise the result is 0 and the bit stays held.
int MGR_S_UnlockChainForOperationByJobID(DWORD dwJobID, DWORD dwOperation) {
  JOB_BROWSE_INFO_def info{};
  if (!ReadChainOfJob(dwJobID, &info)) {
    EVENT_LOG_TRACE(kTraceLevel, MGR,
                    "MGR_S_UnlockChainForOperationByJobID: JOB_S_GetJOBBrowseInfoFromFileByID failed for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  if (!MGR_S_UnlockChainForOperation(static_cast<DWORD>(info.iPolicyID), info.dwVolumeID, dwOperation)) {
    EVENT_LOG_TRACE(kTraceLevel, MGR,
                    "MGR_S_UnlockChainForOperationByJobID: MGR_S_UnlockChainForOperation failed for job [%d]\n",
                    static_cast<int>(dwJobID));
    return 0;
  }
  return 1;
}
