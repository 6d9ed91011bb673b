// Tests of the synchroniser's block reads: what was sent to the agents about
// their preserved data (accepts and discards), oldest first. The first use
// puts a sink in place of the agents, which the tests' made-up agents do not
// need to exist for.
#pragma once

#include "cow/AgiCowData.h"
#include "cow/CowSync.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "volumes/FS.h"
#include "platform/WinTypes.h"

#include <atomic>
#include <mutex>
#include <vector>

struct COW_AGENT_ANSWER_def {
  bool flAccept;  // else a discard
  DWORD dwAgentID;
  DWORD dwJobID;
  DWORD dwCOWID;
  QWORD qwStartSector;
  DWORD dwLength;
  DWORD dwReadID;  // 0 for a discard
};

namespace cow_reads_test {
inline std::mutex& Lock() { static std::mutex& m = *new std::mutex; return m; }
inline std::vector<COW_AGENT_ANSWER_def>& Answers() {  // under Lock()
  static auto& v = *new std::vector<COW_AGENT_ANSWER_def>;
  return v;
}
inline std::atomic<int>& Fail() { static std::atomic<int> f{0}; return f; }
inline int Sink(int flAccept, DWORD agent, DWORD job, DWORD cow, QWORD start, DWORD length, DWORD read) {
  if (Fail().load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> g(Lock());
  if (Answers().size() < 100000) Answers().push_back({flAccept != 0, agent, job, cow, start, length, read});
  return 1;
}
}  // namespace cow_reads_test

// The answers sent so far (taken: the record is emptied).
inline std::vector<COW_AGENT_ANSWER_def> COW_READS_TEST_TakeAgentAnswers(void) {
  AGI_COW_S_SetAnswerSink(cow_reads_test::Sink);
  std::lock_guard<std::mutex> g(cow_reads_test::Lock());
  std::vector<COW_AGENT_ANSWER_def> out;
  out.swap(cow_reads_test::Answers());
  return out;
}
// Makes every following send fail (1) or succeed (0).
inline void COW_READS_TEST_FailSends(int flFail) {
  AGI_COW_S_SetAnswerSink(cow_reads_test::Sink);
  cow_reads_test::Fail().store(flFail, std::memory_order_relaxed);
}

// Registers the job with the synchroniser as a job without agents (whose
// start is answered at once): the made-up agents have no link to be asked
// on. The job's agents are back in its list afterwards, in their order.
inline int COW_READS_TEST_StartCow(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwLength) {
  std::vector<LIST_ENTRY*> agents;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  if (j)
    while (!IsListEmpty(&j->sAgentsList)) agents.push_back(RemoveHeadList(&j->sAgentsList));
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  const int r = COW_SYNC_S_StartCow(dwJobID, psVolumeInfo, 0, 0, qwLength, 0);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* e : agents) InsertTailList(&j->sAgentsList, e);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return r;
}

// The reads of one of a job's lists, by volume then start (the caller holds
// hCowJobListsSemaphore; none for a job that is not registered).
inline std::vector<COW_DATA*> COW_READS_TEST_ReadsOf(COW_JOB_def* psJob, LIST_ENTRY COW_JOB_def::*list) {
  std::vector<COW_DATA*> out;
  if (!psJob) return out;
  LIST_ENTRY* l = &(psJob->*list);
  for (LIST_ENTRY* v = l->Flink; v != l; v = v->Flink) {
    COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
    for (LIST_ENTRY* d = vol->sCOWData.Flink; d != &vol->sCOWData; d = d->Flink)
      out.push_back(CONTAINING_RECORD(d, COW_DATA, sVolumeLink));
  }
  return out;
}
