#include "datamover/DmDiskRestore.h"

#include "jobs/JOB.h"
#include "service/EventLog.h"
#include "volumes/VMDB.h"

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_lock;
LIST_ENTRY g_pending = {&g_pending, &g_pending};
DWORD g_dwPending = 0;

}  // namespace

int MGR_S_DiskRestore(const char* pszRequest, SECURITY_SID_def*, DWORD* pdwError, DWORD dwDiskNumber, DWORD dwWord2,
                      DWORD dwWord3, DWORD dwWord4) {
  VMDB_PHYSICAL_DISK* pd = VMDB_GetPhysicalDiskByPhysicalID(dwDiskNumber);
  if (!pd) {
    if (pdwError) *pdwError = 5;
    return 0;
  }
  auto* c = new MGR_DISK_RESTORE_CONTEXT_def{};
  c->dwDiskNumber = dwDiskNumber;
  c->dwDiskSignature = pd->dwDiskSignature;
  InitializeHeadList(&c->sAgentsList);
  c->adwRestoreWords[0] = dwWord2;
  c->adwRestoreWords[1] = dwWord3;
  c->adwRestoreWords[2] = dwWord4;
  if (pszRequest) snprintf(c->szRequest, sizeof c->szRequest, "%s", pszRequest);
  std::lock_guard<std::mutex> g(g_lock);
  InsertTailList(&g_pending, &c->sLink);
  ++g_dwPending;
  return 1;
}

int MGR_S_DiskRestoreContinue(MGR_DISK_RESTORE_CONTEXT_def* psContext, DWORD* pdwError, DWORD* pdwOut, DWORD flGoOn) {
  if (pdwOut) *pdwOut = 0;
  if (!psContext) {
    if (pdwError) *pdwError = 5;
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    RemoveEntryList(&psContext->sLink);
    --g_dwPending;
  }
  PrintToTrace("MGR_S_DiskRestoreContinue: disk %d %s\n", static_cast<int>(psContext->dwDiskNumber),
               flGoOn ? "goes on" : "ends");
  MGR_S_FreeAgentsInformationList(&psContext->sAgentsList);
  delete psContext;
  return 1;
}

int MGR_S_FreeAgentsInformationList(LIST_ENTRY* psList) {
  if (!psList || !psList->Flink) return 1;
  while (!IsListEmpty(psList))
    MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, CONTAINING_RECORD(RemoveHeadList(psList), JOB_AGENT_INFO_def, sListEntry));
  return 1;
}

MGR_DISK_RESTORE_CONTEXT_def* MGR_S_GetPendingDiskRestore(DWORD dwDiskNumber) {
  std::lock_guard<std::mutex> g(g_lock);
  for (LIST_ENTRY* e = g_pending.Flink; e != &g_pending; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, MGR_DISK_RESTORE_CONTEXT_def, sLink);
    if (c->dwDiskNumber == dwDiskNumber) return c;
  }
  return nullptr;
}

DWORD MGR_S_PendingDiskRestores(void) {
  std::lock_guard<std::mutex> g(g_lock);
  return g_dwPending;
}
