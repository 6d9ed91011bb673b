// A job record for the agent tests that check which agent a job belongs to:
// the job queues' lock and lists as the job module keeps them, and a running
// job with its lists set up, not yet queued.
#pragma once

#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <deque>
#include <cstring>
#include <string>
#include <vector>

inline void InitTestJobQueues() {
  if (!MGR_hJobQueuesProtectionSemaphore) MGR_hJobQueuesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!JOB_sActiveJobsList.Flink) InitializeHeadList(&JOB_sActiveJobsList);
  if (!JOB_sFinishedJobsList.Flink) InitializeHeadList(&JOB_sFinishedJobsList);
}

// The job events' pool and lock, as the job manager's start makes them; false
// when the pool could not be made.
inline bool InitTestJobEvents() {
  static const bool events =
      MEM_S_CreateMEMPool(&JOB_sEventsMemoryPool, sizeof(JOB_EVENT_def), 10, 1, "JOB_sEventsMemoryPool") != 0;
  if (!JOB_hJobEventListsSemaphore) JOB_hJobEventListsSemaphore = WIN_DebugSemaphoreCreate(1);
  return events;
}

inline void InitTestJob(JOB_RECORD_def& job, DWORD dwJobID) {
  job = {};
  for (LIST_ENTRY* l : {&job.sQueueLink, &job.sEventsList, &job.sAgentsList, &job.sCOWInReadProtectedBlocks,
                        &job.sDataMoverList, &job.sRefineList, &job.sSecondDataMoverList, &job.sDatabasesList})
    InitializeHeadList(l);
  job.iAbortReason = JOB_ABORT_REASON_NONE;
  job.Id = dwJobID;
  job.eState = JOB_STATE_RUNNING;
  job.dwVolumeSignature = 0x1234;
}

// An active running snapshot job with these agents; its record and agent
// entries live in the caller's deques, which keep their addresses.
inline JOB_RECORD_def* StartRunningTestJob(std::deque<JOB_RECORD_def>& jobs,
                                           std::deque<JOB_AGENT_INFO_def>& jobAgents, DWORD id,
                                           const std::vector<DWORD>& agents) {
  JOB_RECORD_def* j = &jobs.emplace_back();
  for (LIST_ENTRY* l : {&j->sEventsList, &j->sAgentsList, &j->sDatabasesList}) InitializeHeadList(l);
  j->Id = id;
  j->eState = JOB_STATE_RUNNING;
  j->eType = JOB_TYPE_SNAPSHOT;
  j->iAbortReason = JOB_ABORT_REASON_NONE;
  for (DWORD a : agents) {
    JOB_AGENT_INFO_def* e = &jobAgents.emplace_back();
    e->dwAgentID = a;
    InsertTailList(&j->sAgentsList, &e->sListEntry);
  }
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_S_InsertActiveJob(j);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return j;
}

// Adds the agent to the job's agents (a record from the job module's pool);
// the record, or null when the pool has none.
inline JOB_AGENT_INFO_def* AddTestJobAgent(JOB_RECORD_def* j, DWORD dwAgentId) {
  auto* a = static_cast<JOB_AGENT_INFO_def*>(MEM_S_GetChunk(&JOB_sAgentsInfoMemoryPool));
  if (!a) return nullptr;
  memset(a, 0, sizeof *a);
  a->dwAgentID = dwAgentId;
  InsertTailList(&j->sAgentsList, &a->sListEntry);
  return a;
}

// A job's event texts, in order.
inline std::vector<std::string> TestJobEvents(JOB_RECORD_def* j) {
  std::vector<std::string> out;
  M_SemaphoreTake(JOB_hJobEventListsSemaphore);
  for (LIST_ENTRY* e = j->sEventsList.Flink; e != &j->sEventsList; e = e->Flink)
    out.emplace_back(CONTAINING_RECORD(e, JOB_EVENT_def, sListEntry)->szText);
  M_SemaphoreGive(JOB_hJobEventListsSemaphore);
  return out;
}
