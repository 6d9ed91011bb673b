/*
 * Decides which snapshots of a policy-and-volume chain are shown, and hands out chains in turn for
 * automatic consolidation. JOB_S_UpdateShowUntilForChain posts a message;
 * JOB_UpdateShowUntilCyclic takes it off the queue and calls
 * JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID, which writes the history database first and
 * then the index and the catalog. The consolidation half keeps a linked list of chain nodes under
 * one semaphore and has only the snapshot index table in common with the other half.
 * JOB_S_InitCleanUpChainInformation must run before that list is used, since it creates the
 * semaphore and links the empty head.
 */
#include "jobs/JobShowUntil.h"

#include "catalog/CatalogAccess.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "jobs/QvdbAccess.h"
#include "manager/ChainMgr.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "platform/KernelObjects.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

M_SEMAPHORE_HANDLE_def* JOB_hCleanUpChainInformationLock = nullptr;

namespace {

constexpr int kTrace = 14;

// A copy of the index fields taken before anything is written. dwShowUntil keeps the old value
// even after the record is rewritten; bChanged tells that a write took place.
struct Member {
  DWORD dwJobID;
  DWORD dwStartTime;
  DWORD dwState;
  DWORD dwShowUntil;
  bool bChanged;
};

// A property of a history record as text ("" when missing).
std::string Property(DWORD dwJobID, const char* pszKey) {
  char value[64] = {};
  // One byte is held back, so a value that fills the 63 bytes offered still ends in a zero.
  DWORD len = sizeof value - 1;
  return QVDB_ACCESS_S_GetRecordProperty(QVDB_ACCESS_pvHistoryDB, dwJobID, pszKey, value, &len) == 1 ? value : "";
}

// The chain's snapshots, newest first by start time.
std::vector<Member> ChainNewestFirst(DWORD dwPolicyID, DWORD dwVolume) {
  std::vector<Member> out;
  TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
  if (!table) return out;
  void* data = nullptr;
  void* cursor = TBLINDX_CURSOR_NOT_SET;
  DWORD value = 0;
  for (int more = TBLINDX_S_GetLast(table, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0); more && cursor;
       more = TBLINDX_S_GetPrevious(table, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
    auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
    if (n && n->dwType == JOB_TYPE_SNAPSHOT && n->dwPolicyID == dwPolicyID && n->dwVolumeID == dwVolume)
      out.push_back({n->dwJobID, n->dwStartTime, n->dwState, n->dwShowUntil, false});
  }
  TBLINDX_S_EndGetting(table);
  // The column orders start times only: snapshots started in one second
  // stand in the order of their last update.
  std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) {
    // std::sort needs a strict order, so the function must answer false when a snapshot is
    // compared with itself.
    return JOB_S_IsLaterInChain(a.dwStartTime, a.dwJobID, b.dwStartTime, b.dwJobID);
  });
  return out;
}

// Whether a stored value shows the snapshot (the boundary's mark shows it too).
bool Shown(DWORD dwValue) { return dwValue == JOB_SHOW_UNTIL_SHOWN || dwValue == JOB_SHOW_UNTIL_OLDEST_SHOWN; }

// Pads to 15 digits, so 13 becomes 000000000000013. Equal numbers give equal text, which lets a
// stored size be compared as a string.
std::string Digits(long long v) {
  char t[32];
  snprintf(t, sizeof t, "%.15lld", v);
  return t;
}

// Holds the semaphore for a scope, so that early returns give it back too. The semaphore must
// exist by then: users either create it or test it for null first.
struct RotationLock {
  RotationLock() { M_SemaphoreTake(JOB_hCleanUpChainInformationLock); }
  ~RotationLock() { M_SemaphoreGive(JOB_hCleanUpChainInformationLock); }
};

JOB_CLEANUP_CHAIN_NODE_def* Node(LIST_ENTRY* e) { return CONTAINING_RECORD(e, JOB_CLEANUP_CHAIN_NODE_def, sLink); }

// Needs the rotation lock held and the head linked, because the walk ends only when it comes back
// to the head.
JOB_CLEANUP_CHAIN_NODE_def* FindNode(DWORD dwPolicyID, DWORD dwVolume) {
  LIST_ENTRY* head = &JOB_sCleanUpChainInformation.sList;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
    if (Node(e)->dwPolicyID == dwPolicyID && Node(e)->dwVolumeSignature == dwVolume) return Node(e);
  return nullptr;
}

// Unlinks and counts down before the chunk goes back, so list and counter still agree when the
// pool refuses it. The node must not be read afterwards.
int FreeNode(JOB_CLEANUP_CHAIN_NODE_def* n) {
  RemoveEntryList(&n->sLink);
  --JOB_sCleanUpChainInformation.dwNodes;
  return MEM_S_FreeChunk(&JOB_sCleanupChainInfoNodesMemoryPool, n);
}

}  // namespace

// Does no ordering itself: a result of 1 means only that the chain was queued, not that its
// snapshots were updated.
int JOB_S_UpdateShowUntilForChain(DWORD dwPolicyID, DWORD dwVolumeSignature) {
  MSGQ_def* queue = JOB_sUpdateShowUntilMessageQueue;
  auto* m = queue ? static_cast<JOB_SHOW_UNTIL_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(queue)) : nullptr;
  if (!m) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdateShowUntilForChain: Can't allocate new message for Action Item [%d], volume 0x%x\n",
                    static_cast<int>(dwPolicyID), dwVolumeSignature);
    return 0;
  }
  m->dwPolicyID = dwPolicyID;
  m->dwVolumeSignature = dwVolumeSignature;
  if (!MSGQ_S_PostMessage(queue, m, 0)) {
    EVENT_LOG_TRACE(14, JOB, "JOB_S_UpdateShowUntilForChain: Can't post the message of Action Item [%d], volume 0x%x\n",
                    static_cast<int>(dwPolicyID), dwVolumeSignature);
    // A message that was not posted still belongs to this function; a posted one is freed by
    // JOB_UpdateShowUntilCyclic.
    MSGQ_S_FreeMessage(queue, m);
    return 0;
  }
  return 1;
}

int JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(DWORD dwPolicyID, DWORD dwVolumeSignature) {
  // 1. The policy's erasing time is the number of completed snapshots shown.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(static_cast<INT>(dwPolicyID));
  // The number is copied while the semaphore is held; after the release the pointer is only tested
  // for null, never followed.
  const DWORD shown = policy ? static_cast<DWORD>(policy->iErasingTime) : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!policy) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: Can't find action item with ID [%d]\n",
                    static_cast<int>(dwPolicyID));
    return 0;
  }
  void* db = QVDB_ACCESS_pvHistoryDB;
  // 2.
  std::vector<Member> chain = ChainNewestFirst(dwPolicyID, dwVolumeSignature);
  // 3.
  DWORD completed = 0;
  long long size = 0;
  bool sized = false;
  // These two point into the vector, so the chain must not grow or be reordered while they are in
  // use.
  const Member* boundary = nullptr;
  const Member* previous = nullptr;
  bool anyHidden = false;
  for (Member& m : chain) {
    const bool isCompleted = m.dwState == JOB_STATE_COMPLETED;
    // The counter rises only after a completed member was handled, and members in other states
    // take no place. With shown = 2 and completed, failed, completed, completed from the newest
    // on, the counter reads 0, 1, 1, 2, so only the fourth is hidden.
    bool hidden = completed >= shown;
    // A snapshot marked this way is hidden whatever its position, yet when completed it still
    // advances the counter below.
    if (!hidden && Property(m.dwJobID, "Invalidate Restore") == "1") hidden = true;
    if (!QVDB_ACCESS_S_LockJob(db, m.dwJobID)) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: Can't lock job [%d]\n",
                      static_cast<int>(m.dwJobID));
      return 0;
    }
    // Adds the last completed snapshot within the limit and the completed hidden ones. With shown
    // = 2 and sizes 100, 50 and 30 from the newest on, the first is left out and the sum is 50 +
    // 30 = 80.
    if (isCompleted && (hidden || completed + 1 == shown)) {
      size += atoll(Property(m.dwJobID, "Size").c_str());
      sized = true;
    }
    // The boundary is the member just newer than the first hidden one. It stays null when nothing
    // is hidden or when the newest member is itself hidden, and the marking steps are then
    // skipped.
    if (hidden && !anyHidden) boundary = previous;
    anyHidden = anyHidden || hidden;
    const DWORD value = hidden ? JOB_SHOW_UNTIL_HIDDEN : JOB_SHOW_UNTIL_SHOWN;
    // Writes only when visibility really changes. Both shown values pass, so a boundary mark from
    // an earlier run is not overwritten with the plain shown value.
    if (hidden ? m.dwShowUntil != JOB_SHOW_UNTIL_HIDDEN : !Shown(m.dwShowUntil)) {
      if (!QVDB_ACCESS_S_SetRecordProperty(db, m.dwJobID, "Show until", Digits(value).c_str()) ||
          !QVDB_ACCESS_S_CommitJob(db, m.dwJobID)) {
        // The record lock must be given up on this exit as well. Members handled earlier in the
        // loop keep the values already committed for them.
        QVDB_ACCESS_S_UnLockJob(db, m.dwJobID);
        EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: Can't write job [%d]\n",
                        static_cast<int>(m.dwJobID));
        return 0;
      }
      m.bChanged = true;
    }
    QVDB_ACCESS_S_UnLockJob(db, m.dwJobID);
    if (m.bChanged && isCompleted) JOB_S_WriteJobHistoryRecordFile(m.dwJobID);
    if (isCompleted) ++completed;
    previous = &m;
  }
  // 4.
  if (!QVDB_ACCESS_S_Commit(db, 1)) {
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: Can't commit the history\n");
    return 0;
  }
  MGR_flFilesWereRedundentReBuildIndex = 1;
  // 5. The oldest shown snapshot carries the hidden part's size.
  const std::string chainSize = Digits(size);
  // Skips the write when mark and size are both stored already. A member that has just been turned
  // from hidden to shown still has its old value here, so it gets the mark.
  if (boundary && sized &&
      (boundary->dwShowUntil != JOB_SHOW_UNTIL_OLDEST_SHOWN || Property(boundary->dwJobID, "Chain Size") != chainSize)) {
    const DWORD b = boundary->dwJobID;
    const bool ok = QVDB_ACCESS_S_LockJob(db, b) == 1;
    // The chain of conditions stops at the first failure, so the job is committed only when both
    // properties were set.
    const bool written = ok && QVDB_ACCESS_S_SetRecordProperty(db, b, "Chain Size", chainSize.c_str()) &&
                         QVDB_ACCESS_S_SetRecordProperty(db, b, "Show until", Digits(JOB_SHOW_UNTIL_OLDEST_SHOWN).c_str()) &&
                         QVDB_ACCESS_S_CommitJob(db, b);
    if (ok) QVDB_ACCESS_S_UnLockJob(db, b);
    if (!written || !JOB_S_UpdateJobInIndexConsiderUpdateBit(b, JOB_BROWSE_INFO_FROM_HISTORY, 0, 1, 1)) {
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: Can't mark job [%d]\n",
                      static_cast<int>(b));
      return 0;
    }
  }
  // 6.
  for (const Member& m : chain)
    JOB_S_UpdateJobInIndexConsiderUpdateBit(m.dwJobID, JOB_BROWSE_INFO_FROM_HISTORY, 0, m.bChanged ? 1 : 0, 1);
  // 7. The chain's last full catalog is told which snapshot is the oldest shown.
  if (boundary && sized) {
    // Telling the catalog is a best effort: with no catalog found, or when the call fails, a trace
    // is written and the run goes on.
    const DWORD catalog = JOB_S_GetLastHistoryValidFullCatalog(static_cast<INT>(dwPolicyID), dwVolumeSignature);
    if (!catalog || !CATALOG_S_SetLastShownSnapshot(catalog, boundary->dwJobID, shown == 1 ? 1 : 0))
      EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: no catalog told for job [%d]\n",
                      static_cast<int>(boundary->dwJobID));
  }
  // 8.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (!QVDB_ACCESS_S_Commit(db, 1))
    EVENT_LOG_TRACE(kTrace, JOB, "JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID: Can't commit the history\n");
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

// Thread body that handles one message at a time. The stop flag is looked at between messages, so
// a running reorder is finished first; an empty or absent queue is polled every 100 ms.
void JOB_UpdateShowUntilCyclic(void*) {
  while (!JOB_StandInThreadsStopping()) {
    MSGQ_def* queue = JOB_sUpdateShowUntilMessageQueue;
    auto* m = queue ? static_cast<JOB_SHOW_UNTIL_MESSAGE_def*>(MSGQ_S_GetMessage(queue, 0)) : nullptr;
    if (!m) {
      Sleep(100);
      continue;
    }
    // A failed chain is traced and its message freed like any other; it is not queued again from
    // here.
    if (!JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID(m->dwPolicyID, m->dwVolumeSignature))
      EVENT_LOG_TRACE(kTrace, JOB,
                      "JOB_UpdateShowUntilCyclic: Can't JOB_S_ReOrgnizeShowUntilPerActionItemAndVolumeID for Actrion "
                      "Item [%d], volume 0x%x\n",
                      static_cast<int>(m->dwPolicyID), m->dwVolumeSignature);
    MSGQ_S_FreeMessage(queue, m);
  }
}

void JOB_S_InitCleanUpChainInformation(void) {
  // Later calls reuse the same semaphore, because other threads may already be waiting on it.
  static std::once_flag once;
  std::call_once(once, [] { JOB_hCleanUpChainInformationLock = WIN_DebugSemaphoreCreate(1); });
  RotationLock lock;
  LIST_ENTRY* head = &JOB_sCleanUpChainInformation.sList;
  // A null Flink means the head was never linked, so there is nothing to free and the walk must
  // not start.
  if (head->Flink)
    while (head->Flink != head) FreeNode(Node(head->Flink));
  InitializeHeadList(head);
  JOB_sCleanUpChainInformation.dwNodes = 0;
  JOB_sCleanUpChainInformation.dwNodesAtLastRebuild = 0;
  JOB_sCleanUpChainInformation.flRebuild = 0;
}

int JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy(DWORD* pdwPolicyID, DWORD* pdwVolumeSignature) {
  // Before the initialisation has made the semaphore there is no list to read, so the call fails
  // and leaves the outputs untouched.
  if (!pdwPolicyID || !pdwVolumeSignature || !JOB_hCleanUpChainInformationLock) return 0;
  *pdwPolicyID = *pdwVolumeSignature = 0;
  RotationLock lock;
  LIST_ENTRY* head = &JOB_sCleanUpChainInformation.sList;
  // 1. The rebuild from the job table, by volume.
  if (JOB_sCleanUpChainInformation.flRebuild.exchange(0) && JOB_sIndexedTableOfSnapShots) {
    std::vector<std::pair<DWORD, DWORD>> chains;
    TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
    void* data = nullptr;
    void* cursor = TBLINDX_CURSOR_NOT_SET;
    DWORD value = 0;
    DWORD lastPolicy = 0, lastVolume = 0;
    for (int more = TBLINDX_S_GetFirst(table, JOB_INDEX_COLUMN_VOLUME, &data, &value, &cursor, 0); more;
         more = TBLINDX_S_GetNext(table, JOB_INDEX_COLUMN_VOLUME, &data, &value, &cursor)) {
      auto* n = static_cast<JOB_INDEX_INFO_def*>(data);
      // Volume 0 is skipped, so the starting pair 0 and 0 cannot match a real chain in the next
      // test.
      if (!n || n->dwType != JOB_TYPE_SNAPSHOT || !n->dwVolumeID) continue;
      // Drops only neighbouring repeats. If policies alternate within a volume, as in 1, 2, 1, a
      // pair is collected twice, and FindNode then meets the node added for the first one.
      if (n->dwPolicyID == lastPolicy && n->dwVolumeID == lastVolume) continue;
      lastPolicy = n->dwPolicyID;
      lastVolume = n->dwVolumeID;
      chains.emplace_back(lastPolicy, lastVolume);
    }
    TBLINDX_S_EndGetting(table);
    for (const auto& [policy, volume] : chains) {
      if (JOB_CLEANUP_CHAIN_NODE_def* n = FindNode(policy, volume)) {
        // A rebuild gives a chain already in the list a fresh start, so it is due again at its
        // next turn.
        n->dwRetries = n->dwPasses = 0;
        continue;
      }
      auto* n = static_cast<JOB_CLEANUP_CHAIN_NODE_def*>(MEM_S_GetChunk(&JOB_sCleanupChainInfoNodesMemoryPool));
      if (!n) return 0;
      *n = {{}, policy, volume, 0, 0};
      InsertTailList(head, &n->sLink);
      ++JOB_sCleanUpChainInformation.dwNodes;
    }
    JOB_sCleanUpChainInformation.dwNodesAtLastRebuild = JOB_sCleanUpChainInformation.dwNodes.load();
  }
  // 2. Each chain waits as many passes as it was tried.
  JOB_CLEANUP_CHAIN_NODE_def* chosen = nullptr;
  // The node count is taken once, so a call moves a node to the tail at most once and ends even
  // when no chain is due.
  for (DWORD i = 0, n = JOB_sCleanUpChainInformation.dwNodes; i < n && !chosen && head->Flink != head; ++i) {
    JOB_CLEANUP_CHAIN_NODE_def* first = Node(head->Flink);
    RemoveEntryList(&first->sLink);
    InsertTailList(head, &first->sLink);
    ++first->dwPasses;
    EVENT_LOG_TRACE(4, JOB,
                    "JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy: Node [%d][%x] was moved to end of the list for "
                    "the [%d] time (Retry number [%d]) \n",
                    static_cast<int>(first->dwPolicyID), first->dwVolumeSignature, static_cast<int>(first->dwPasses),
                    static_cast<int>(first->dwRetries));
    // For a lone chain, call 1 offers it (0 < 1), call 2 skips it (1 < 1 fails) and call 3 offers
    // it again. Calls 4 and 5 skip it, and call 6 offers it for the third and last time.
    if (first->dwRetries < first->dwPasses) chosen = first;
  }
  if (!chosen) return 1;
  // 3.
  chosen->dwPasses = 0;
  ++chosen->dwRetries;
  *pdwPolicyID = chosen->dwPolicyID;
  *pdwVolumeSignature = chosen->dwVolumeSignature;
  if (chosen->dwRetries > 1) {
    EVENT_LOG_TRACE(4, JOB, "JOB_S_GetNextAutoConsolidationVolumeIDAndPolicy: chain [%d][%x] tried [%d] times\n",
                    static_cast<int>(chosen->dwPolicyID), chosen->dwVolumeSignature, static_cast<int>(chosen->dwRetries));
    char text[CHAIN_MGR_DESCRIPTION_SIZE] = {};
    CHAIN_MGR_S_GetChainDescription(chosen->dwPolicyID, chosen->dwVolumeSignature, text);
    if (chosen->dwRetries < 3) {
      CLOG_Add(1508, text);
    } else {
      // The IDs and the description were copied out above, so the caller still receives this chain
      // although its node is gone.
      FreeNode(chosen);
      CLOG_Add(7518, text);
    }
  }
  return 1;
}

// Without the semaphore the list was never set up, so there is nothing to remove and the call
// succeeds.
int JOB_S_RemoveCleanUpChainInfoNodesFromList(DWORD dwPolicyID, DWORD dwVolumeSignature) {
  if (!JOB_hCleanUpChainInformationLock) return 1;
  RotationLock lock;
  LIST_ENTRY* head = &JOB_sCleanUpChainInformation.sList;
  int ok = 1;
  for (LIST_ENTRY* e = head->Flink; e != head;) {
    JOB_CLEANUP_CHAIN_NODE_def* n = Node(e);
    // Steps on before the node can be freed, since its link is unusable afterwards.
    e = e->Flink;
    // With volume 0 the whole test is passed over, so the policy ID is ignored too and the list is
    // emptied.
    if (dwVolumeSignature && (n->dwPolicyID != dwPolicyID || n->dwVolumeSignature != dwVolumeSignature)) continue;
    if (!FreeNode(n)) ok = 0;
  }
  return ok;
}
