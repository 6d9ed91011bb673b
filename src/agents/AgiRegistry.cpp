// The agent registry: one record per agent address for the life of the
// process, connect and disconnect, the look-ups, the wait-for-update flags and
// the walks for the agents that hold a disk or a volume.
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/DAS.h"

#include "agents/AgiDatabases.h"

#include "admin/UpdateStatus.h"
#include "catalog/CLCache.h"
#include "cow/AgiCowData.h"
#include "datamover/DmPost.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "foundation/EventLog.h"
#include "service/CLog.h"
#include "service/Init.h"
#include "service/Versions.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>


// Records by agent id, for the look-ups that take no lock.
#define AGI_MAX_AGENT_ID (VOK_AGENT_QUEUE_KEYS + 1)
static AGI_AGENT_INFORMATION_def* s_apsAgentsByID[AGI_MAX_AGENT_ID];
// Records of agents whose node went to a new address. They are kept, not
// freed, since a look-up without the lock may still hold one, and the next
// new record takes one of them. Under AGI_hProtectionSemaphore.
static LIST_ENTRY s_sRetiredAgents = {&s_sRetiredAgents, &s_sRetiredAgents};

Relaxed<AGI_AGENT_REFERENCED_FUNC> AGI_pfnIsAgentReferenced{nullptr};

#define AGI_FOR_EACH_AGENT(a)                                                                            \
  for (LIST_ENTRY* e_ = AGI_sAgentInformationList.Flink; e_ != &AGI_sAgentInformationList; e_ = e_->Flink) \
    if (AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e_, AGI_AGENT_INFORMATION_def, sListEntry))

// ---------------------------------------------------------------- look-ups

AGI_AGENT_INFORMATION_def* AGI_GetAgentInformationByID(DWORD dwAgentID) {
  if (dwAgentID == 0 || dwAgentID >= AGI_MAX_AGENT_ID) return nullptr;
  return __atomic_load_n(&s_apsAgentsByID[dwAgentID], __ATOMIC_ACQUIRE);
}

AGI_AGENT_INFORMATION_def* AGI_S_GetAgentInformationByName(const char* pszName) {
  if (!pszName) return nullptr;
  for (DWORD id = 1; id < AGI_MAX_AGENT_ID; ++id) {
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    if (a && strcasecmp(a->szLogicName, pszName) == 0) return a;
  }
  return nullptr;
}

DWORD AGI_S_GetAgentIDByName(const char* pszName) {
  AGI_AGENT_INFORMATION_def* a = AGI_S_GetAgentInformationByName(pszName);
  return a ? a->dwAgentID : 0xFFFFFFFFu;
}

DWORD AGI_S_GetAgentIDByAddress(DWORD dwAddress) {
  if (!dwAddress) return 0;
  for (DWORD id = 1; id < AGI_MAX_AGENT_ID; ++id)
    if (AGI_GetAgentInformationByID(id) && AGI_S_GetAgentIp(id) == dwAddress) return id;
  return 0;
}

int AGI_S_IsAgentConnected(DWORD dwAgentID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  return a && Ld(a->flConnected) ? 1 : 0;
}

int AGI_S_IsAgentConnected(const char* pszAgentName) {
  AGI_AGENT_INFORMATION_def* a = pszAgentName ? AGI_S_GetAgentInformationByName(pszAgentName) : nullptr;
  if (!a) {
    EVENT_LOG_TRACE(4, AGI, "AGI_S_IsAgentConnected: Failed at AGI_S_GetAgentInformationByName for Agent %s\n",
                    pszAgentName ? pszAgentName : "");
    return 0;
  }
  return Ld(a->flConnected) ? 1 : 0;
}

int AGI_S_CheckVolumeExistInAgent(const char* pszAgentName, DWORD dwVolumeSignature, const char* pszVolumeName) {
  AGI_AGENT_INFORMATION_def* a = AGI_S_GetAgentInformationByName(pszAgentName);
  if (!a) return 1;
  for (LIST_ENTRY* e = a->sKnownVolumes.Flink; e != &a->sKnownVolumes; e = e->Flink) {
    const AGI_AGENT_KNOWN_VOLUME* v = CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry);
    const int sameName = pszVolumeName && strcmp(v->szName, pszVolumeName) == 0;
    if (v->dwSignature == dwVolumeSignature) return sameName ? 1 : 0;
    if (sameName) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- connect and disconnect

static void AGI_ClearValidFlags(AGI_AGENT_INFORMATION_def* a) {
  AGI_VALID_INFORMATION_FLAGS_def& f = a->sValidInformationFlags;
  f.flKnownVolumesValid = f.flKnownPhysicalDisksValid = f.flKnownExchangeDBsValid = 0;
  f.flKnownExchange55DBsValid = f.flLogicNameValid = f.flVersionInfoValid = f.flPriorityValid = 0;
  f.flRunningJobsValid = f.flKnownSqlServerDBsValid = 0;
  St(f.flAllInformationValid, 0u);
}

static AGI_AGENT_INFORMATION_def* AGI_CreateAgent(DWORD dwAgentID) {
  if (dwAgentID == 0 || dwAgentID >= AGI_MAX_AGENT_ID) return nullptr;
  AGI_AGENT_INFORMATION_def* a = nullptr;
  M_SEMAPHORE_HANDLE_def* transaction = nullptr;
  M_SEMAPHORE_HANDLE_def* transactionList = nullptr;
  if (!IsListEmpty(&s_sRetiredAgents)) {
    // A retired record, with its locks.
    a = CONTAINING_RECORD(RemoveHeadList(&s_sRetiredAgents), AGI_AGENT_INFORMATION_def, sListEntry);
    transaction = a->hTransactionSemaphore;
    transactionList = a->hTransactionListSemaphore;
  } else {
    a = static_cast<AGI_AGENT_INFORMATION_def*>(MEM_S_GetChunk(&AGI_sAgentsInformationMemoryPool));
  }
  if (!a) return nullptr;
  memset(a, 0, sizeof *a);
  a->dwAgentID = dwAgentID;
  a->tDASQueueLengthTime = INI_S_GetTimeInSecs();
  a->dwSendingTransactionID = 0xFFFFFFFFu;
  InitializeHeadList(&a->sTransactions);
  a->hTransactionSemaphore = transaction ? transaction : WIN_DebugSemaphoreCreate(1);
  a->hTransactionListSemaphore = transactionList ? transactionList : WIN_DebugSemaphoreCreate(1);
  if (!a->hTransactionSemaphore || !a->hTransactionListSemaphore) {
    if (a->hTransactionSemaphore) WIN_DebugSemaphoreDelete(a->hTransactionSemaphore);
    if (a->hTransactionListSemaphore) WIN_DebugSemaphoreDelete(a->hTransactionListSemaphore);
    MEM_S_FreeChunk(&AGI_sAgentsInformationMemoryPool, a);
    EVENT_LOG_TRACE(18, AGI, "AGI_S_Init: Can't create AGI_hTransactionSemaphore\n");
    return nullptr;
  }
  InitializeHeadList(&a->sKnownVolumes);
  InitializeHeadList(&a->sKnownPhysicalDisks);
  InitializeHeadList(&a->sRunningJobs);
  InitializeHeadList(&a->sKnownExchangeDBs);
  InitializeHeadList(&a->sKnownExchange55DBs);
  InitializeHeadList(&a->sKnownSqlServerDBs);
  InsertHeadList(&AGI_sAgentInformationList, &a->sListEntry);
  __atomic_store_n(&s_apsAgentsByID[dwAgentID], a, __ATOMIC_RELEASE);
  return a;
}

static int AGI_AgentConnected(DWORD dwAgentID) {
  SetUpdateStatusAll(UPDATE_STATUS_CATEGORY_AGENTS, 1);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    a = AGI_CreateAgent(dwAgentID);
    if (!a) return 0;
    // The registry keeps its records for good, so the link keeps this
    // agent's node, id and queue key for it.
    if (VOK_AGENT_SERVER_INFO_def* node = AGI_S_GetAgentNode(dwAgentID)) VOK_AGENT_S_HoldNode(node);
  }
  St(a->flConnected, 1u);
  AGI_ClearValidFlags(a);
  return AGI_S_UpdateAgentInformation(dwAgentID);
}

static int AGI_AgentDisconnected(DWORD dwAgentID) {
  SetUpdateStatusAll(UPDATE_STATUS_CATEGORY_AGENTS, 1);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) return 0;
  St(a->flConnected, 0u);
  // Its notifications waiting for further parts never get them.
  AGI_COW_S_ReleasePending(dwAgentID);
  for (int slot = 0; slot < AGI_VERSION_SLOTS; ++slot)
    if (a->szVersionStrings[slot][0] && !VERSION_S_RemoveModule(a->szVersionStrings[slot]))
      EVENT_LOG_TRACE(14, AGI, "AGI_S_RemoveVersionString: Could not remove module [%s]\n", a->szVersionStrings[slot]);
  VOK_AGENT_SERVER_INFO_def* node = AGI_S_GetAgentNode(dwAgentID);
  if (node) VOK_AGENT_S_CleanServerMessages(&VOK_AGENT_sVokAgentInfo, node);
  if (!DAS_S_RemovePhysicalDisksByAgentID(dwAgentID)) return 0;
  if (!FS_S_Send_VM_S_Update(a->flSANEnabled ? FS_ALL_AGENTS : dwAgentID))
    EVENT_LOG_TRACE(8, AGI, "VAC_C_UpdateAgentState: could not FS_S_Send_VM_S_Update [%d]\n", static_cast<int>(dwAgentID));
  if (!AGI_ReArangeKnownVolumesInformation()) return 0;
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  memcpy(payload, &dwAgentID, sizeof dwAgentID);
  if (!DM_S_PostMessage(nullptr, DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, payload, 0)) return 0;
  if (AGI_S_KillMultiMessageByAgent(dwAgentID) < 0) return 0;
  AGI_ClearValidFlags(a);
  return AGI_S_UpdateAgentInformation(dwAgentID);
}

int VAC_C_UpdateAgentState(DWORD dwAgentID, int iConnected) {
  return iConnected ? AGI_AgentConnected(dwAgentID) : AGI_AgentDisconnected(dwAgentID);
}

// ---------------------------------------------------------------- giving an agent's node away

// 1 when the registry's own record still needs the agent: connected, jobs it
// reported running, a buffer transaction being built, listed or received.
// Registry lock held, on the link's cyclic thread (which alone receives
// buffers). The transaction locks are only tried: whoever holds one is busy
// with the agent.
static int AGI_RecordInUse_ASSUME_LOCK(AGI_AGENT_INFORMATION_def* a) {
  if (Ld(a->flConnected) || !IsListEmpty(&a->sRunningJobs) || a->pReceiveFirstBuffer || a->pReceiveCurrentBuffer)
    return 1;
  // A transaction holds this lock from its start to its end.
  if (!M_SemaphoreTakeWithTimeout(a->hTransactionSemaphore, 0)) return 1;
  int busy = 1;
  if (M_SemaphoreTakeWithTimeout(a->hTransactionListSemaphore, 0)) {
    busy = !IsListEmpty(&a->sTransactions);
    M_SemaphoreGive(a->hTransactionListSemaphore);
  }
  M_SemaphoreGive(a->hTransactionSemaphore);
  return busy;
}

// The record goes: unpublished, unlinked, its lists freed, kept for reuse.
// Registry lock held.
static void AGI_RetireAgent_ASSUME_LOCK(AGI_AGENT_INFORMATION_def* a) {
  __atomic_store_n(&s_apsAgentsByID[a->dwAgentID], static_cast<AGI_AGENT_INFORMATION_def*>(nullptr),
                   __ATOMIC_RELEASE);
  RemoveEntryList(&a->sListEntry);
  while (!IsListEmpty(&a->sKnownPhysicalDisks))
    MEM_S_FreeChunk(&AGI_sKnownPhysicalDisksMemoryPool,
                    CONTAINING_RECORD(RemoveHeadList(&a->sKnownPhysicalDisks), AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry));
  while (!IsListEmpty(&a->sKnownVolumes))
    MEM_S_FreeChunk(&AGI_sKnownVolumesMemoryPool,
                    CONTAINING_RECORD(RemoveHeadList(&a->sKnownVolumes), AGI_AGENT_KNOWN_VOLUME, sListEntry));
  AGI_DB_FreeDatabaseLists(a);
  St(a->dwKnownPhysicalDisksCount, 0u);
  St(a->dwKnownVolumesCount, 0u);
  AGI_ClearValidFlags(a);
  InsertTailList(&s_sRetiredAgents, &a->sListEntry);
}

// The link's question once every id is in use (its cyclic thread): the
// registry lets go of an agent that is away and that nothing refers to (no
// policy names it, no job lists it, no operation or transfer of it runs), and
// its record goes with a customer-log line naming it. 1 when let go.
int AGI_S_ReleaseNode(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwNewAddress) {
  if (!psNode || !AGI_hProtectionSemaphore) return 0;
  const DWORD id = AGI_S_GetAgentIDOfNode(psNode);
  char name[AGI_NAME_SIZE];
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
  // Without a record the hold is not the registry's.
  const int busy = !a || AGI_RecordInUse_ASSUME_LOCK(a);
  if (a) snprintf(name, sizeof name, "%s", a->szLogicName);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (busy) return 0;
  // Policies and jobs are asked without the registry lock (their locks are
  // not taken inside it).
  const AGI_AGENT_REFERENCED_FUNC referenced = AGI_pfnIsAgentReferenced;
  if (referenced && referenced(id, name)) return 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  if (AGI_GetAgentInformationByID(id) != a || AGI_RecordInUse_ASSUME_LOCK(a)) {
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    return 0;
  }
  char oldAddress[INET_ADDRSTRLEN] = "";
  char newAddress[INET_ADDRSTRLEN] = "";
  const DWORD previous = VOK_AGENT_S_GetAgentIp(psNode);
  inet_ntop(AF_INET, &previous, oldAddress, sizeof oldAddress);
  inet_ntop(AF_INET, &dwNewAddress, newAddress, sizeof newAddress);
  CLOG_Add(AGI_CLOG_AGENT_FORGOTTEN, name[0] ? name : "(unnamed)", oldAddress, static_cast<int>(id), newAddress);
  AGI_RetireAgent_ASSUME_LOCK(a);
  VOK_AGENT_S_ReleaseNode(psNode);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 1;
}

// ---------------------------------------------------------------- volumes and disks

int AGI_MarkKnownToVMVolumesPerAgent(DWORD dwAgentID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a || !a->sValidInformationFlags.flKnownVolumesValid) {
    EVENT_LOG_TRACE(8, AGI, "AGI_MarkKnownToVMVolumesPerAgent: agent [%d] volumes are not valid\n",
                    static_cast<int>(dwAgentID));
    return 0;
  }
  for (LIST_ENTRY* e = a->sKnownVolumes.Flink; e != &a->sKnownVolumes; e = e->Flink) {
    AGI_AGENT_KNOWN_VOLUME* v = CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry);
    const FS_VOLUME_INFO_def* info = FindVolumeInfoBySignature(v->dwSignature);
    const DWORD available = info && Ld(info->psVMDBVolume) ? 1 : 0;  // the volume manager's thread binds it
    if (available != Ld(v->flAvailable))
      EVENT_LOG_TRACE(4, AGI, "AGI_MarkKnownToVMVolumesPerAgent: volume [%s] [%x] of agent [%s] is %savailable\n",
                      v->szName, v->dwSignature, a->szLogicName, available ? "" : "not ");
    St(v->flAvailable, available);
  }
  return 1;
}

// Walks the records by id, as the other look-ups without the lock do: the
// volume manager's rebuild calls it from its own thread while agents connect,
// and before the registry has started (no record then).
int AGI_ReArangeKnownVolumesInformation(void) {
  for (DWORD id = 1; id < AGI_MAX_AGENT_ID; ++id) {
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    if (a && a->sValidInformationFlags.flKnownVolumesValid && !AGI_MarkKnownToVMVolumesPerAgent(a->dwAgentID))
      EVENT_LOG_TRACE(14, AGI, "AGI_ReArangeKnownVolumesInformation: failed for agent [%d]\n",
                      static_cast<int>(a->dwAgentID));
  }
  return 1;
}

int AGI_S_UpdateDiskLayoutInRelevantAgents(DWORD dwDiskSignature) {
  if (!AGI_hProtectionSemaphore) return 0;  // the agent interface has not started
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_FOR_EACH_AGENT(a) {
    if (!Ld(a->sValidInformationFlags.flAllInformationValid)) continue;
    for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e != &a->sKnownPhysicalDisks; e = e->Flink) {
      if (CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry)->dwSignature != dwDiskSignature) continue;
      VAC_AGENT_COMMAND_INFORMATION args;
      memset(&args, 0, sizeof args);
      VAC_S_SetArgument32(&args, 0, dwDiskSignature);
      if (!AGI_PostAgentCommand(a->dwAgentID, AGI_CMD_DISK_LAYOUT_CHANGED, args.abArguments, nullptr))
        EVENT_LOG_TRACE(14, AGI, "AGI_S_UpdateDiskLayoutInRelevantAgents: Could not send disk [%x] to agent [%x]\n",
                        dwDiskSignature, a->dwAgentID);
      break;
    }
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 1;
}

// ---------------------------------------------------------------- agents that hold a disk or volume

// Adds an entry for the agent at the head of the list; 0 (lock released,
// logged) when none can be had.
static int AGI_AddAgentEntry(LIST_ENTRY* psList, DWORD dwAgentID, const char* pszCaller) {
  JOB_S_InitAgentsInfoPool();
  JOB_AGENT_INFO_def* entry = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
  if (!entry) {
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    EVENT_LOG_TRACE(14, AGI, "%s: Could not allocate JOB_sAgentsInfoMemoryPool\n", pszCaller);
    return 0;
  }
  memset(entry, 0, sizeof *entry);
  entry->dwAgentID = dwAgentID;
  InsertHeadList(psList, &entry->sListEntry);
  return 1;
}

static int AGI_SkipNotValid(const AGI_AGENT_INFORMATION_def* a, const char* pszCaller) {
  if (Ld(a->sValidInformationFlags.flAllInformationValid)) return 0;
  EVENT_LOG_TRACE(18, AGI, "%s: agent [%d] information is not valid\n", pszCaller, static_cast<int>(a->dwAgentID));
  return 1;
}

int AGI_S_GetAgentsConnectedToDisks(LIST_ENTRY* psList, DWORD dwDiskSignature) {
  if (!psList) return 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_FOR_EACH_AGENT(a) {
    if (AGI_SkipNotValid(a, "AGI_S_GetAgentsConnectedToDisks")) continue;
    for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e != &a->sKnownPhysicalDisks; e = e->Flink)
      if (CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry)->dwSignature == dwDiskSignature &&
          !AGI_AddAgentEntry(psList, a->dwAgentID, "AGI_S_GetAgentsConnectedToDisks"))
        return 0;
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 1;
}

int AGI_S_GetAgentsConnectedToDiskByMBRSig(LIST_ENTRY* psList, DWORD dwMBRSignature, DWORD dwDiskSignature) {
  if (!psList) return 0;
  int added = 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_FOR_EACH_AGENT(a) {
    if (AGI_SkipNotValid(a, "AGI_S_GetAgentsConnectedToDiskByMBRSig")) continue;
    for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e != &a->sKnownPhysicalDisks; e = e->Flink) {
      const DWORD signature = CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry)->dwSignature;
      const VMDB_PHYSICAL_DISK* d = VMDB_S_GetPhysicalDiskByPhysicalSignature(signature);
      if (!d || d->dwUniqueDiskSignature != dwMBRSignature || d->dwDiskSignature == dwDiskSignature) continue;
      if (!AGI_AddAgentEntry(psList, a->dwAgentID, "AGI_S_GetAgentsConnectedToDiskByMBRSig")) return 0;
      added = 1;
    }
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return added;
}

int AGI_S_GetAgentsConnectedToVolume(SECURITY_SID_def* psLoginContext, LIST_ENTRY* psList, DWORD dwVolumeSignature) {
  if (!psList) return 0;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  AGI_FOR_EACH_AGENT(a) {
    if (AGI_SkipNotValid(a, "AGI_S_GetAgentsConnectedToVolume")) continue;
    for (LIST_ENTRY* e = a->sKnownVolumes.Flink; e != &a->sKnownVolumes; e = e->Flink) {
      if (CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry)->dwSignature != dwVolumeSignature) continue;
      if (psLoginContext && psLoginContext->iAccountType == SECURITY_ACCOUNT_WINDOWS &&
          !SECURITY_S_CheckADUserAccessToServer(psLoginContext, a->szLogicName))
        continue;
      if (!AGI_AddAgentEntry(psList, a->dwAgentID, "AGI_S_GetAgentsConnectedToVolume")) return 0;
    }
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 1;
}

// ---------------------------------------------------------------- wait-for-update flags

int AGI_S_SetWaitForUpdateFlag(DWORD dwAgentID, DWORD dwValue) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_SetWaitForUpdateFlag - [%d] agent id not valid\n", static_cast<int>(dwAgentID));
    return 0;
  }
  St(a->flWaitForUpdate, dwValue);
  return 1;
}

int AGI_S_GetWaitForUpdateFlag(DWORD dwAgentID, DWORD* pdwValue) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a || !pdwValue) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_GetWaitForUpdateFlag - [%d] agent id not valid\n", static_cast<int>(dwAgentID));
    return 0;
  }
  *pdwValue = Ld(a->flWaitForUpdate);
  return 1;
}

int AGI_S_RemoveWaitForUpdateFlagForAllAgents(void) {
  for (DWORD id = 1; id < AGI_MAX_AGENT_ID; ++id)
    if (AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id)) St(a->flWaitForUpdate, 0u);
  return 1;
}

int AGI_S_IsExistsAnAgentWaitForUpdateFlag(DWORD* pflExists) {
  if (!pflExists) return 0;
  *pflExists = 0;
  for (DWORD id = 1; id < AGI_MAX_AGENT_ID; ++id) {
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    if (a && Ld(a->flWaitForUpdate) == 1) *pflExists = 1;
  }
  return 1;
}

// ---------------------------------------------------------------- whole-list access

LIST_ENTRY* AGI_S_GetAGI_sAgentInformationList(void) {
  if (!AGI_hProtectionSemaphore || !M_SemaphoreTakeWithTimeout(AGI_hProtectionSemaphore, AGI_LIST_LOCK_WAIT_MS))
    return nullptr;
  return &AGI_sAgentInformationList;
}

int AGI_S_ReturnAGI_sAgentInformationList(void) {
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return 0;
}
