// The job table, the configuration lists, the chain locks and the schedule
// search as the disaster-recovery manager and the heart-beat read them; the
// server's start-up registers them before it starts either module.
#include "manager/MgrSources.h"

#include "foundation/TableIndex.h"
#include "jobs/JOB.h"
#include "jobs/JobChainErase.h"
#include "jobs/JobFlags.h"
#include "jobs/JobIndex.h"
#include "manager/ChainMgr.h"
#include "manager/DrMgr.h"
#include "manager/HeartBeat.h"
#include "manager/MgrChainLocks.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrSchedule.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <vector>

namespace {

// The scheduler's pass holds the job-queues lock while it starts a due
// disaster-recovery run or heart-beat; the sources called on that thread
// then read the lists without taking it again (the lock is not re-entrant).
thread_local int t_iJobQueuesHeld = 0;

// How long a source waits for the job-queues lock. The callers hold the
// disaster-recovery or heart-beat lock, which the scheduler takes while it
// holds the job-queues lock: a bounded wait breaks that cycle, the source
// then answers "cannot be read".
#define MGR_SOURCES_LOCK_WAIT_MS 2000

class JobQueuesRead {
 public:
  JobQueuesRead() {
    if (t_iJobQueuesHeld || !MGR_hJobQueuesProtectionSemaphore) {
      ok_ = true;
      return;
    }
    taken_ = ok_ = M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, MGR_SOURCES_LOCK_WAIT_MS) != 0;
    if (!ok_) EVENT_LOG_TRACE(8, MGR, "MGR sources: the job queues stayed busy, the lists were not read\n");
  }
  ~JobQueuesRead() {
    if (taken_) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  bool Ok() const { return ok_; }
  JobQueuesRead(const JobQueuesRead&) = delete;
  JobQueuesRead& operator=(const JobQueuesRead&) = delete;

 private:
  bool taken_ = false;
  bool ok_ = false;
};

// ------------------------------------------------------------ disaster recovery

// The lists change under the job-queues lock on the scheduler's pass.
int ArePoliciesLoaded(void) {
  JobQueuesRead lists;
  return lists.Ok() && CHAIN_MGR_S_ArePoliciesLoaded();
}

int PolicyEnablesDR(MGR_ACTION_ITEM_def* psPolicy, DWORD) { return psPolicy && psPolicy->flEnableDR == 1 ? 1 : 0; }

int GetDREnabledChains(std::vector<std::pair<DWORD, DWORD>>* pvChains) {
  if (!pvChains || !CHAIN_MGR_sProtectionSemaphore) return 0;
  pvChains->clear();
  CHAIN_MGR_CHAIN_LIST_def list;
  CHAIN_MGR_S_InitChainList(&list);
  int ok = 0;
  {
    JobQueuesRead read;
    if (read.Ok()) ok = CHAIN_MGR_S_CreateNewListOfChains(&list, nullptr, PolicyEnablesDR);
  }
  if (ok) {
    M_SemaphoreTake(CHAIN_MGR_sProtectionSemaphore);
    for (LIST_ENTRY* e = list.sHead.Flink; e != &list.sHead; e = e->Flink) {
      const auto* n = CONTAINING_RECORD(e, CHAIN_MGR_CHAIN_NODE_def, sLink);
      pvChains->emplace_back(n->dwActionItemID, n->dwVolumeSignature);
    }
    M_SemaphoreGive(CHAIN_MGR_sProtectionSemaphore);
  }
  CHAIN_MGR_S_ClearAllChains(&list);
  return ok;
}

int LockChainForOperation(DWORD dwPolicyId, DWORD dwVolumeSignature, DWORD dwOperation) {
  DWORD approval = 0;
  if (!MGR_S_LockChainForOperation(dwPolicyId, dwVolumeSignature, dwOperation, &approval, nullptr)) return -1;
  return approval ? 1 : 0;
}

void UnlockChainForOperation(DWORD dwPolicyId, DWORD dwVolumeSignature, DWORD dwOperation) {
  MGR_S_UnlockChainForOperation(dwPolicyId, dwVolumeSignature, dwOperation);
}

}  // namespace

// Newest first: the smallest job ID of the chain's completed snapshots down
// to the first one shown until 100 or less. The table keeps snapshots of one
// second in the order of their last update, so the walk goes on through the
// second of that first one and orders the snapshots by the chain's rule.
DWORD MGR_S_GetChainBaseJobForDR(DWORD dwPolicyId, DWORD dwVolumeSignature) {
  TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
  if (!table) return 0;
  void* data = nullptr;
  void* cursor = nullptr;
  DWORD value = 0;
  std::vector<JOB_INDEX_INFO_def> seen;  // the chain's snapshots walked, newest second first
  JOB_INDEX_INFO_def stop{};              // the latest one shown until 100 or less
  bool stopFound = false;
  int more = TBLINDX_S_GetLast(table, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  for (; more; more = TBLINDX_S_GetPrevious(table, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
    const auto* j = static_cast<const JOB_INDEX_INFO_def*>(data);
    if (!j || j->dwType != JOB_TYPE_SNAPSHOT || j->dwState != static_cast<DWORD>(JOB_STATE_COMPLETED) ||
        j->dwPolicyID != dwPolicyId || j->dwVolumeID != dwVolumeSignature)
      continue;
    if (stopFound && j->dwStartTime != stop.dwStartTime) break;
    seen.push_back(*j);
    if (j->dwShowUntil <= 100 &&
        (!stopFound || JOB_S_IsLaterInChain(j->dwStartTime, j->dwJobID, stop.dwStartTime, stop.dwJobID))) {
      stop = *j;
      stopFound = true;
    }
  }
  TBLINDX_S_EndGetting(table);
  DWORD base = 0;
  for (const JOB_INDEX_INFO_def& j : seen)
    if (!stopFound || j.dwJobID == stop.dwJobID ||
        JOB_S_IsLaterInChain(j.dwStartTime, j.dwJobID, stop.dwStartTime, stop.dwJobID))
      if (!base || j.dwJobID < base) base = j.dwJobID;
  return base;
}

namespace {

// ------------------------------------------------------------ heart-beat

int GetJobsByStartTime(std::vector<HEART_BEAT_JOB_def>* pvJobs) {
  TBLINDX_TABLE_def* table = JOB_sIndexedTableOfSnapShots;
  if (!pvJobs || !table) return 0;
  pvJobs->clear();
  void* data = nullptr;
  void* cursor = nullptr;
  DWORD value = 0;
  int more = TBLINDX_S_GetFirst(table, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor, 0);
  for (; more; more = TBLINDX_S_GetNext(table, JOB_INDEX_COLUMN_START_TIME, &data, &value, &cursor)) {
    const auto* j = static_cast<const JOB_INDEX_INFO_def*>(data);
    if (!j) continue;
    pvJobs->push_back({j->dwJobID, j->dwType, j->dwState, j->dwPolicyID, j->dwVolumeID, j->dwStartTime});
  }
  TBLINDX_S_EndGetting(table);
  return 1;
}

std::vector<DWORD> Ids(LIST_ENTRY* psHead) {
  std::vector<DWORD> ids;
  for (LIST_ENTRY* e = psHead->Flink; e && e != psHead; e = e->Flink)
    ids.push_back(static_cast<DWORD>(CONTAINING_RECORD(e, MGR_ACTION_ITEM_ID, sLink)->iID));
  return ids;
}

int GetConfiguration(HEART_BEAT_CONFIGURATION_def* psConfiguration) {
  if (!psConfiguration || !MGR_sJobsList.Flink || !MGR_sClassesList.Flink || !MGR_sActionItemsList.Flink) return 0;
  *psConfiguration = {};
  JobQueuesRead read;
  if (!read.Ok()) return 0;
  for (LIST_ENTRY* e = MGR_sJobsList.Flink; e != &MGR_sJobsList; e = e->Flink) {
    const auto* s = CONTAINING_RECORD(e, MGR_JOB, sLink);
    psConfiguration->mSchedules[static_cast<DWORD>(s->iID)] = {static_cast<DWORD>(s->iID), s->flPaused};
  }
  for (LIST_ENTRY* e = MGR_sClassesList.Flink; e != &MGR_sClassesList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, MGR_CLASS, sLink);
    HEART_BEAT_GROUP_def g{static_cast<DWORD>(c->iID), std::string(c->szName, strnlen(c->szName, sizeof c->szName)),
                           {}};
    for (LIST_ENTRY* v = c->sVolumes.Flink; v != &c->sVolumes; v = v->Flink) {
      const auto* vol = CONTAINING_RECORD(v, MGR_CLASS_VOLUME, sLink);
      HEART_BEAT_VOLUME_def hv;
      hv.dwSignature = vol->dwSignature;
      hv.sDescription.assign(vol->szVolume, strnlen(vol->szVolume, sizeof vol->szVolume));
      g.vVolumes.push_back(std::move(hv));
    }
    psConfiguration->vGroups.push_back(std::move(g));
  }
  for (LIST_ENTRY* e = MGR_sActionItemsList.Flink; e != &MGR_sActionItemsList; e = e->Flink) {
    auto* p = CONTAINING_RECORD(e, MGR_ACTION_ITEM_def, sLink);
    psConfiguration->vPolicies.push_back({static_cast<DWORD>(p->iID),
                                          std::string(p->szName, strnlen(p->szName, sizeof p->szName)), p->flPaused,
                                          Ids(&p->sJobIDs), Ids(&p->sClassIDs)});
  }
  return 1;
}

int TryGettingNextActivationTimeFrom(DWORD dwScheduleId, DWORD dwFrom, DWORD* pdwActivation, DWORD* pdwWindowStart,
                                     DWORD* pdwWindowEnd) {
  JobQueuesRead read;
  MGR_JOB* s = read.Ok() ? MGR_S_GetMgrJobByID(static_cast<INT>(dwScheduleId), 0) : nullptr;
  if (!s) {
    if (pdwWindowStart) *pdwWindowStart = 0xFFFFFFFFu;
    return 0;
  }
  return MGR_TryGettingNextActivationTimeFrom(s, dwFrom, pdwActivation, pdwWindowStart, pdwWindowEnd);
}

}  // namespace

MGR_JobQueuesHeldHere::MGR_JobQueuesHeldHere() { ++t_iJobQueuesHeld; }
MGR_JobQueuesHeldHere::~MGR_JobQueuesHeldHere() { --t_iJobQueuesHeld; }

void MGR_S_RegisterDrAndHeartBeatSources(void) {
  static const DRMGR_SOURCES_def dr = {ArePoliciesLoaded, GetDREnabledChains, LockChainForOperation,
                                       UnlockChainForOperation, MGR_S_GetChainBaseJobForDR};
  static const HEART_BEAT_SOURCES_def hb = {GetJobsByStartTime, ArePoliciesLoaded, GetConfiguration,
                                            TryGettingNextActivationTimeFrom};
  DRMGR_S_RegisterSources(&dr);
  HEART_BEAT_S_RegisterSources(&hb);
}

int MGR_S_DrManagerStep(void) {
  MGR_S_RegisterDrAndHeartBeatSources();
  return DRMGR_S_Init();
}

int MGR_S_HeartBeatStep(void) {
  MGR_S_RegisterDrAndHeartBeatSources();
  return HEART_BEAT_S_Init();
}
