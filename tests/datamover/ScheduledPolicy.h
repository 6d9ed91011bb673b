// A policy over one volume with a full and an incremental schedule, none due
// yet, put into the manager's lists that the scheduler walks; a test makes a
// schedule due and walks the due schedules as "tJobSched" does.
#pragma once

#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrSchedule.h"
#include "manager/MgrScheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace scheduled_test {

// The clock of the scheduled runs: real time moved to a fixed date, so that
// the pipeline's own delays still pass, and moved on by the test between runs.
inline constexpr LONGLONG kEpochMs = 1800000000000LL;
inline std::atomic<LONGLONG> g_shiftMs{0};
inline const std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();
inline LONGLONG ScheduleClock() {
  return kEpochMs + g_shiftMs.load(std::memory_order_relaxed) +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_started).count();
}

}  // namespace scheduled_test

// The manager's lists, made under the job queues' lock as the manager makes
// them: a volume update on another thread reads the volume groups.
inline void InitManagerLists() {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* l : {&MGR_sActionItemsList, &MGR_sJobsList, &MGR_sClassesList})
    if (!l->Flink) InitializeHeadList(l);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

struct ScheduledPolicy {
  static constexpr INT kPolicy = 5;
  static constexpr INT kGroup = 9;
  static constexpr INT kFullSchedule = 6;
  static constexpr INT kIncrementalSchedule = 7;

  MGR_CLASS* group = nullptr;
  MGR_ACTION_ITEM_def* policy = nullptr;
  std::vector<MGR_JOB*> schedules;  // the full, then the incremental

  // The group holds the one volume named by pszVolume.
  void Make(DWORD dwSignature, const char* pszVolume, const char* pszGroup, const char* pszPolicy) {
    group = new MGR_CLASS{};
    group->iID = kGroup;
    snprintf(group->szName, sizeof group->szName, "%s", pszGroup);
    InitializeHeadList(&group->sVolumes);
    auto* v = new MGR_CLASS_VOLUME{};
    InitializeHeadList(&v->sDatabases);
    snprintf(v->szVolume, sizeof v->szVolume, "%s", pszVolume);
    v->dwSignature = dwSignature;
    InsertTailList(&group->sVolumes, &v->sLink);
    policy = new MGR_ACTION_ITEM_def{};
    policy->iID = kPolicy;
    snprintf(policy->szName, sizeof policy->szName, "%s", pszPolicy);
    policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
    InitializeHeadList(&policy->sJobIDs);
    InitializeHeadList(&policy->sClassIDs);
    Bind(&policy->sClassIDs, kGroup);
    for (auto [id, type] :
         {std::pair{kFullSchedule, MGR_JOB_TYPE_FULL}, std::pair{kIncrementalSchedule, MGR_JOB_TYPE_INCREMENTAL}}) {
      auto* s = new MGR_JOB{};
      s->iID = id;
      s->dwType = type;
      s->dwNextActivationTime = MGR_NO_TIME;
      snprintf(s->szName, sizeof s->szName, "Schedule%d", id);
      InitializeHeadList(&s->sSchedulingPoints);
      schedules.push_back(s);
      Bind(&policy->sJobIDs, id);
    }
    // The classes list changes under both of the manager's list locks (the
    // scheduler's agent-volume check reads it under the files' lock).
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    InsertTailList(&MGR_sClassesList, &group->sLink);
    InsertTailList(&MGR_sActionItemsList, &policy->sLink);
    for (MGR_JOB* s : schedules) InsertTailList(&MGR_sJobsList, &s->sLink);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  // One more schedule of the policy, of that type, not due yet.
  MGR_JOB* AddSchedule(INT id, DWORD dwType) {
    auto* s = new MGR_JOB{};
    s->iID = id;
    s->dwType = dwType;
    s->dwNextActivationTime = MGR_NO_TIME;
    snprintf(s->szName, sizeof s->szName, "Schedule%d", id);
    InitializeHeadList(&s->sSchedulingPoints);
    schedules.push_back(s);
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    Bind(&policy->sJobIDs, id);
    InsertTailList(&MGR_sJobsList, &s->sLink);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return s;
  }
  // Takes them out of the manager's lists.
  void Unlink() {
    if (!MGR_hJobQueuesProtectionSemaphore) return;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
    if (policy) RemoveEntryList(&policy->sLink);
    if (group) RemoveEntryList(&group->sLink);
    for (MGR_JOB* s : schedules) RemoveEntryList(&s->sLink);
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  // Frees what Make made, once unlinked.
  void Free() {
    if (policy)
      for (LIST_ENTRY* head : {&policy->sJobIDs, &policy->sClassIDs})
        while (!IsListEmpty(head)) delete CONTAINING_RECORD(RemoveHeadList(head), MGR_ACTION_ITEM_ID, sLink);
    if (group)
      while (!IsListEmpty(&group->sVolumes))
        delete CONTAINING_RECORD(RemoveHeadList(&group->sVolumes), MGR_CLASS_VOLUME, sLink);
    delete policy;
    delete group;
    for (MGR_JOB* s : schedules) delete s;
    policy = nullptr;
    group = nullptr;
    schedules.clear();
  }
  // Makes the schedule due and walks the due schedules as "tJobSched" does;
  // the job the walk created, or 0.
  static DWORD RunDue(MGR_JOB* s) {
    const DWORD before = LastJob();
    const DWORD now = MGR_S_GetLocalTime();
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    s->dwNextActivationTime = now - 1;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EXPECT_EQ(1, MGR_S_HandleDueSchedules(now));
    const DWORD after = LastJob();
    return after != before ? after : 0;
  }
  // The highest ID among the active jobs, 0 for none.
  static DWORD LastJob() {
    DWORD id = 0;
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink)
      id = std::max(id, CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink)->Id);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return id;
  }

 private:
  static void Bind(LIST_ENTRY* head, INT id) {
    auto* e = new MGR_ACTION_ITEM_ID{};
    e->iID = id;
    InsertTailList(head, &e->sLink);
  }
};
