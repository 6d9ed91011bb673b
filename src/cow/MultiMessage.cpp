// Multi-messages over the agent interface's pool and lock.
#include "agents/AGI.h"
#include "cow/COW.h"
#include "foundation/Bitmap.h"
#include "jobs/JOB.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <mutex>

// Tracks messages that wait for answers from several agents: each record has its own ID, a list of
// agent entries and a count of those still unanswered. Initialisation makes the pool, the list and
// the lock, and the lock pointer doubles as the ready flag. AGI_S_KillMultiMessageByAgent takes
// that lock itself; the functions that get, fill, find and free records do not, so their callers
// must hold it while the shared list or a record can change.
int AGI_S_InitMultiMessages(void) {
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  if (AGI_hMultiMessageProtectionSemaphore) return 1;
  if (!MEM_S_CreateMEMPool(&AGI_sAgentMultiMessageMemoryPool, sizeof(AGI_MULTI_MESSAGE_def), AGI_POOL_INITIAL,
                           AGI_POOL_GROWTH, "AGI_sAgentMultiMessageMemoryPool")) {
    EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create AGI_sAgentMultiMessageMemoryPool.\n");
    return 0;
  }
  InitializeHeadList(&AGI_sMultiMessageList);
  AGI_dwGlobalMultiMessageID = AGI_FIRST_MULTI_MESSAGE_ID;
  M_SEMAPHORE_HANDLE_def* h = WIN_DebugSemaphoreCreate(1);
  if (!h) {
    EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Could not create AGI_hMultiMessageProtectionSemaphore\n");
    return 0;
  }
  // Stored last and with release order, so a thread that loads the pointer with acquire order also
  // sees the finished pool, list and first ID.
  __atomic_store_n(&AGI_hMultiMessageProtectionSemaphore, h, __ATOMIC_RELEASE);
  return 1;
}

AGI_MULTI_MESSAGE_def* AGI_S_GetMultiMessage(void) {
  AGI_MULTI_MESSAGE_def* m =
      static_cast<AGI_MULTI_MESSAGE_def*>(MEM_S_GetChunk(&AGI_sAgentMultiMessageMemoryPool));
  if (!m) return nullptr;
  memset(m, 0, sizeof *m);
  m->dwID = AGI_dwGlobalMultiMessageID++;
  InitializeHeadList(&m->sAgents);
  InsertTailList(&AGI_sMultiMessageList, &m->sListEntry);
  return m;
}

int AGI_S_AddAgentToMultiMessage(AGI_MULTI_MESSAGE_def* psMulti, DWORD dwAgentID) {
  if (!psMulti) return 0;
  // Agent ID 0 succeeds without an entry, so it never raises dwPendingAgents.
  if (dwAgentID == 0) return 1;
  JOB_S_InitAgentsInfoPool();
  JOB_AGENT_INFO_def* e = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
  if (!e) return 0;
  memset(e, 0, sizeof *e);
  e->dwAgentID = dwAgentID;
  InsertTailList(&psMulti->sAgents, &e->sListEntry);
  psMulti->dwPendingAgents++;
  return 1;
}

AGI_MULTI_MESSAGE_def* AGI_S_FindMultiMessageByID(DWORD dwID) {
  for (LIST_ENTRY* e = AGI_sMultiMessageList.Flink; e != &AGI_sMultiMessageList; e = e->Flink) {
    AGI_MULTI_MESSAGE_def* m = CONTAINING_RECORD(e, AGI_MULTI_MESSAGE_def, sListEntry);
    if (m->dwID == dwID) return m;
  }
  return nullptr;
}

// Finds an entry of the agent that has not answered yet; with flMark it also marks that entry and
// lowers the pending count. A marked entry is skipped from then on, so a second answer from an
// agent listed once returns 0 and cannot lower the count twice.
int AGI_S_FindAgentInMultiMessage(AGI_MULTI_MESSAGE_def* psMulti, DWORD dwAgentID, int flMark) {
  if (!psMulti) return 0;
  if (dwAgentID == 0) return 1;
  for (LIST_ENTRY* e = psMulti->sAgents.Flink; e != &psMulti->sAgents; e = e->Flink) {
    JOB_AGENT_INFO_def* a = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry);
    if (a->dwAgentID != dwAgentID || a->flAnswered) continue;
    if (flMark) {
      a->flAnswered = 1;
      if (psMulti->dwPendingAgents) psMulti->dwPendingAgents--;
    }
    return 1;
  }
  return 0;
}

// Unlinks the record and empties its agent list before giving up the record that holds the list
// head. A failed free does not stop the rest; it only turns the result into 0.
int AGI_S_FreeMultiMessage(AGI_MULTI_MESSAGE_def* psMulti) {
  if (!psMulti) return 0;
  RemoveEntryList(&psMulti->sListEntry);
  int ok = 1;
  while (!IsListEmpty(&psMulti->sAgents))
    ok &= MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool,
                          CONTAINING_RECORD(RemoveHeadList(&psMulti->sAgents), JOB_AGENT_INFO_def, sListEntry));
  ok &= MEM_S_FreeChunk(&AGI_sAgentMultiMessageMemoryPool, psMulti);
  return ok ? 1 : 0;
}

// Counts the agent as having answered wherever it was still awaited. Returns the number of
// messages affected, or -1 when a record could not be freed, which ends the walk early.
int AGI_S_KillMultiMessageByAgent(DWORD dwAgentID) {
  if (!AGI_hMultiMessageProtectionSemaphore) return 0;
  int touched = 0;
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  for (LIST_ENTRY* e = AGI_sMultiMessageList.Flink; e != &AGI_sMultiMessageList;) {
    AGI_MULTI_MESSAGE_def* m = CONTAINING_RECORD(e, AGI_MULTI_MESSAGE_def, sListEntry);
    // Step on first, because m and its link may be freed below.
    e = e->Flink;
    // ID 0 has to be refused here: the find returns 1 for it on every message, which would then be
    // treated as affected.
    if (dwAgentID == 0 || !AGI_S_FindAgentInMultiMessage(m, dwAgentID, 1)) continue;
    ++touched;
    // With other agents outstanding the record stays listed: of three pending agents, losing one
    // leaves two and only sets flDone.
    if (m->dwPendingAgents) {
      m->flDone = 1;
      continue;
    }
    // Nobody completes it any more: the bitmaps it collected go with it.
    if (m->flHolderInformation && m->pUserInformation &&
        !BITMAP_S_DeleteControlListHolder(static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(m->pUserInformation)))
      EVENT_LOG_TRACE(8, AGI, "AGI_S_KillMultiMessageByAgent: Could not delete the bitmaps of [%u]\n", m->dwID);
    if (!AGI_S_FreeMultiMessage(m)) {
      EVENT_LOG_TRACE(14, AGI, "AGI_S_KillMultiMessageByAgent: Could not free multi-message [%u]\n", m->dwID);
      touched = -1;
      break;
    }
  }
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  return touched;
}
