// Refines and fake check points. The data mover refines copy-on-write as it
// reads (0x504): the synchroniser relays each refine to the agents, turns
// each agents' reply into a check point and answers the data mover (0x1504)
// only when no read of the job below the refine's start is open. After the
// last refine (length 0) the agents send no more replies; the job then sits
// on the fake list, and the manager's tick makes a fake reply every 5 seconds
// until every refine is answered.
#include "cow/AgiCowControl.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <vector>

namespace {

// Index of a 32-bit word, not a byte offset: word 7 occupies bytes 28 to 31 of the payload.
constexpr size_t kUserInformationWord = 7;

// Copies the word out with memcpy, so the payload needs no alignment. A null payload reads as 0.
// The index is not checked here, so a caller must keep it within the payload.
DWORD PayloadWord(const BYTE* pbPayload, size_t index) {
  DWORD w = 0;
  if (pbPayload) memcpy(&w, pbPayload + index * sizeof(DWORD), sizeof w);
  return w;
}

// A data-mover payload with the two reply words, the rest zero.
void ReplyPayload(BYTE (&payload)[DM_MESSAGE_PAYLOAD_SIZE], DWORD dwWord0, DWORD dwWord7) {
  // Clears the whole buffer first, because callers pass an uninitialised stack array and all of it
  // is posted.
  memset(payload, 0, sizeof payload);
  memcpy(payload, &dwWord0, sizeof dwWord0);
  memcpy(payload + kUserInformationWord * sizeof(DWORD), &dwWord7, sizeof dwWord7);
}

// Posts 0x1504 to the active job with that ID; 1, or 0 (no such job, or the
// post failed).
int PostRefineReply(DWORD dwJobID, const BYTE* pbPayload) {
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  // Held across both the lookup and the post, so the job record is used only under its queue lock.
  // Both callers have given back the two copy-on-write semaphores before they get here.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* j = JOB_S_GetActiveJobByID(dwJobID);
  const int posted =
      j && j->Id == dwJobID ? DM_S_PostMessage(j, DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY, pbPayload, 0) : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return posted;
}

COW_REFINE_def* RefineOf(LIST_ENTRY* e) { return CONTAINING_RECORD(e, COW_REFINE_def, sListEntry); }

// Adds a refine to a job's list (by start, an equal start before the
// existing one) or the job to the fake list (by job ID, once); the caller
// holds hRefinesToRegenerateSemaphore. 1, or 0 when no record.
int AddRefineToList(LIST_ENTRY* psList, bool flFakeList, DWORD dwJobID, QWORD qwStart, QWORD qwLength, DWORD dwWord0,
                    DWORD dwWord7) {
  // Each walk leaves e at the entry to insert before. If it runs off the end, e is the list head,
  // and inserting before the head appends. With starts 100 and 300 in the list, a new 200 stops at
  // 300 and lands between them.
  LIST_ENTRY* e = psList->Flink;
  if (flFakeList) {
    for (; e != psList; e = e->Flink) {
      // A job that is already listed counts as success and keeps its first entry, so the tick
      // makes one fake reply per job.
      if (RefineOf(e)->dwJobID == dwJobID) return 1;
      if (RefineOf(e)->dwJobID > dwJobID) break;
    }
  } else {
    for (; e != psList; e = e->Flink) {
      const QWORD start = RefineOf(e)->qwStartSector;
      // The duplicate is still added: each record stands for one reply owed to the data mover and
      // is answered separately.
      if (start == qwStart) {
        EVENT_LOG_TRACE(8, COW_SYNC, "AddRefineToList: We have two identical refines from data mover \n");
        break;
      }
      if (start > qwStart) break;
    }
  }
  // Allocated only once the position is known, so a failure leaves the list as it was.
  COW_REFINE_def* r = GetNewCOWRefineMessage();
  if (!r) {
    EVENT_LOG_TRACE(16, COW_SYNC, "AddRefineToList: Could not allocate new cow refine message\n");
    return 0;
  }
  r->dwJobID = dwJobID;
  r->qwStartSector = qwStart;
  r->qwLength = qwLength;
  r->dwReplyWord0 = dwWord0;
  r->dwReplyWord7 = dwWord7;
  InsertTailList(e, &r->sListEntry);
  PrintToTrace("AddRefineToList: Adding Refine on job [%d] StartSector [%lld] Length [%lld] CallBack [0x%x]\n",
               static_cast<int>(dwJobID), static_cast<long long>(qwStart), static_cast<long long>(qwLength), dwWord7);
  return 1;
}

// Takes the job off the fake list; the caller holds hRefinesToRegenerateSemaphore.
void RemoveRefineFromFakeList(DWORD dwJobID) {
  for (LIST_ENTRY* e = sRefinesToRegenerateList.Flink; e != &sRefinesToRegenerateList; e = e->Flink) {
    COW_REFINE_def* r = RefineOf(e);
    // The list is sorted by job ID, so a larger ID proves that the job is not on it.
    if (r->dwJobID > dwJobID) return;
    if (r->dwJobID != dwJobID) continue;
    RemoveEntryList(e);
    ReleaseCOWRefineMessage(r);
    // A job is listed at most once, so the walk can end here. It must end, since the entry whose
    // link would be followed has just been released.
    return;
  }
}

// Counts the reads of every volume in the list whose first sector lies strictly below qwStart. For
// 64, reads starting at 0 and 32 count and one starting at 64 does not; a read that starts below
// but reaches past 64 does count. For 0 the result is always 0.
DWORD CountBelow(LIST_ENTRY* list, QWORD qwStart) {
  DWORD n = 0;
  for (LIST_ENTRY* v = list->Flink; v != list; v = v->Flink) {
    const COW_VOLUME_def* vol = CONTAINING_RECORD(v, COW_VOLUME_def, sListEntry);
    for (LIST_ENTRY* d = vol->sCOWData.Flink; d != &vol->sCOWData; d = d->Flink)
      if (CONTAINING_RECORD(d, COW_DATA, sVolumeLink)->qwStartSector < qwStart) ++n;
  }
  return n;
}

}  // namespace

// Adds up the five lists a read can wait on here, without telling volumes apart. A new list of
// open reads would have to be added, or refines would be answered while its reads are still open.
// The one caller here holds hCowJobListsSemaphore, which keeps the lists still during the count.
DWORD TotalCountNumberOfPendingCowsForRefine(COW_JOB_def* psJob, QWORD qwStart) {
  return CountBelow(&psJob->sNewCOWDataList, qwStart) + CountBelow(&psJob->sSingleCheckPointList, qwStart) +
         CountBelow(&psJob->sDoubleCheckPointList, qwStart) + CountBelow(&psJob->sWaitingForAgentMarkList, qwStart) +
         CountBelow(&psJob->sWaitingForAgentResponseList, qwStart);
}

void COW_SYNC_S_ForgetRefines(COW_JOB_def* psJob) {
  M_SemaphoreTake(hRefinesToRegenerateSemaphore);
  if (!IsListEmpty(&psJob->sRefineForJobList))
    EVENT_LOG_TRACE(10, COW_SYNC, "ReleaseJobMemory: psCOWJob->sRefineForJobList Is Not Empty \n");
  // Refines still waiting are dropped without a reply to the data mover.
  while (!IsListEmpty(&psJob->sRefineForJobList))
    ReleaseCOWRefineMessage(RefineOf(RemoveHeadList(&psJob->sRefineForJobList)));
  // Without this the tick would go on making fake replies for a job that is being forgotten.
  RemoveRefineFromFakeList(psJob->dwJobID);
  M_SemaphoreGive(hRefinesToRegenerateSemaphore);
}

// Notes the refine in the job record, then passes it to the agents whether or not the job is known
// here. The old start and length serve only the trace. The semaphore is given back before the
// agents are called, and if it does not exist only the bookkeeping is skipped.
int COW_SYNC_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwOldStart, QWORD qwOldLength,
                         QWORD qwStart, QWORD qwLength) {
  if (hCowJobListsSemaphore) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    if (COW_JOB_def* job = FindMatchingJobInList(dwJobID)) {
      job->qwLastDMRefineStart = qwStart;
      ++job->dwRefinesFromDM;
      EVENT_LOG_TRACE(4, COW_SYNC, "[job%d] COW_SYNC_S_RefineCOW: Point 1: Refines: From DM = %d, From Agent = %d, to DM = %d\n",
                      static_cast<int>(dwJobID), static_cast<int>(job->dwRefinesFromDM),
                      static_cast<int>(job->dwRefinesFromAgent), static_cast<int>(job->dwRefinesToDM));
    } else {
      EVENT_LOG_TRACE(4, COW_SYNC,
                      "[job%d]COW_SYNC_S_RefineCOW: FALSE Refine, OLD Start 0x%x Length 0x%x, NEW Start 0x%x Length 0x%x\n",
                      static_cast<int>(dwJobID), static_cast<unsigned>(qwOldStart), static_cast<unsigned>(qwOldLength),
                      static_cast<unsigned>(qwStart), static_cast<unsigned>(qwLength));
    }
    M_SemaphoreGive(hCowJobListsSemaphore);
  }
  PrintToTrace("COW_SYNC_S_RefineCOW: Got refine from DM on job [%d] StartSector [%lld] Length [%lld]\n",
               static_cast<int>(dwJobID), static_cast<long long>(qwStart), static_cast<long long>(qwLength));
  return AGI_S_RefineCOW(dwJobID, psVolumeInfo, qwStart, qwLength);
}

// Takes a real reply (flFake 0) or one made by the tick. A real one is stored in the job's sorted
// list; either kind then queues a check point and tries to answer the lowest waiting refine. At
// most one refine is answered per call. Returns 1 also when nothing could be answered yet, and 0
// when the semaphore is missing or a post failed.
int COW_SYNC_S_RefineCOWReply(DWORD dwJobID, QWORD qwStart, QWORD qwLength, const BYTE* pbPayload, int flFake) {
  if (!hCowJobListsSemaphore) return 0;
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* job = FindMatchingJobInList(dwJobID);
  if (!job) {
    EVENT_LOG_TRACE(10, COW_SYNC, "COW_SYNC_S_RefineCOWReply: Refine to DM - job was not in synchornizer [%d] \n",
                    static_cast<int>(dwJobID));
    // With no job there are no reads to wait for. A real reply goes straight to the data mover
    // with its own payload, while a fake one only takes its entry off the fake list so that it
    // does not recur.
    if (flFake) {
      EVENT_LOG_TRACE(14, COW_SYNC,
                      "COW_SYNC_S_RefineCOWReply: Got fake reply for non existing job [%d]!!!, no transfer to DM\n",
                      static_cast<int>(dwJobID));
      M_SemaphoreTake(hRefinesToRegenerateSemaphore);
      RemoveRefineFromFakeList(dwJobID);
      M_SemaphoreGive(hRefinesToRegenerateSemaphore);
      M_SemaphoreGive(hCowJobListsSemaphore);
      return 1;
    }
    M_SemaphoreGive(hCowJobListsSemaphore);
    if (PostRefineReply(dwJobID, pbPayload)) return 1;
    EVENT_LOG_TRACE(4, COW_SYNC,
                    "COW_SYNC_S_RefineCOWReply: Error posting DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY message on job [%d] \n",
                    static_cast<int>(dwJobID));
    return 0;
  }

  PrintToTrace("COW_SYNC_S_RefineCOWReply: Got refine from Agent on job [%d] StartSector [%lld] Length [%lld]\n",
               static_cast<int>(dwJobID), static_cast<long long>(qwStart), static_cast<long long>(qwLength));
  // A reply with both values 0 carries no range, so the last known one is kept.
  if (qwStart || qwLength) {
    job->qwLastAgentRefineStart = qwStart;
    job->qwLastAgentRefineLength = qwLength;
  }
  // Fake replies are counted too, so this number can exceed the refines received from the data
  // mover.
  ++job->dwRefinesFromAgent;
  EVENT_LOG_TRACE(4, COW_SYNC, "COW_SYNC_S_RefineCOWReply: Point 2: Refines: From DM = %d, From Agent = %d, to DM = %d\n",
                  static_cast<int>(job->dwRefinesFromDM), static_cast<int>(job->dwRefinesFromAgent),
                  static_cast<int>(job->dwRefinesToDM));
  const DWORD word0 = PayloadWord(pbPayload, 0);
  const DWORD word7 = PayloadWord(pbPayload, kUserInformationWord);

  // Taken inside hCowJobListsSemaphore. Keep this order everywhere, since the opposite nesting on
  // another thread could deadlock.
  M_SemaphoreTake(hRefinesToRegenerateSemaphore);
  if (!flFake) AddRefineToList(&job->sRefineForJobList, false, dwJobID, qwStart, qwLength, word0, word7);
  if (IsListEmpty(&job->sRefineForJobList)) {
    EVENT_LOG_TRACE(10, COW_SYNC,
                    "COW_SYNC_S_RefineCOWReply: Got another fake, but there are no more refines to move to the DM\n");
    M_SemaphoreGive(hRefinesToRegenerateSemaphore);
    M_SemaphoreGive(hCowJobListsSemaphore);
    return 1;
  }
  COW_SYNC_S_AddMessage(COW_CHECKPOINT_MESSAGE, nullptr, dwJobID, COW_SYNC_NO_VALUE);
  // The list is sorted, so this is the lowest start. With refines at 100 and 300 and one open read
  // at 120, the refine at 100 is answered now, and 300 waits for a later reply because 120 lies
  // below it.
  COW_REFINE_def* first = RefineOf(job->sRefineForJobList.Flink);
  const DWORD open = TotalCountNumberOfPendingCowsForRefine(job, first->qwStartSector);
  // Everything the job record is needed for is done before its lock goes:
  // the job may be released as soon as it does.
  COW_REFINE_def* answered = nullptr;
  if (open == 0) {
    EVENT_LOG_TRACE(4, COW_SYNC, "COW_SYNC_S_RefineCOWReply: Refine reply to the DM job %d start %d length %d \n",
                    static_cast<int>(dwJobID), static_cast<int>(first->qwStartSector), static_cast<int>(first->qwLength));
    // Unlinking under both locks makes this call the sole owner of the record, so releasing the
    // job cannot free it before the reply is built.
    RemoveEntryList(&first->sListEntry);
    answered = first;
    if (IsListEmpty(&job->sRefineForJobList)) RemoveRefineFromFakeList(dwJobID);
    ++job->dwRefinesToDM;
    EVENT_LOG_TRACE(4, COW_SYNC, "[job%d] COW_SYNC_S_RefineCOWReply: Point 3: Refines: From DM = %d, From Agent = %d, to DM = %d\n",
                    static_cast<int>(dwJobID), static_cast<int>(job->dwRefinesFromDM),
                    static_cast<int>(job->dwRefinesFromAgent), static_cast<int>(job->dwRefinesToDM));
  }
  // Tested after the answer above, so a job whose last refine has just been answered is not put on
  // the fake list.
  if (!flFake && qwLength == 0 && !IsListEmpty(&job->sRefineForJobList)) {
    EVENT_LOG_TRACE(4, COW_SYNC, "COW_SYNC_S_RefineCOWReply: Adding this job [%d] to the fake list (refines)\n",
                    static_cast<int>(dwJobID));
    AddRefineToList(&sRefinesToRegenerateList, true, dwJobID, qwStart, qwLength, word0, word7);
  }
  M_SemaphoreGive(hRefinesToRegenerateSemaphore);
  M_SemaphoreGive(hCowJobListsSemaphore);
  if (!answered) return 1;

  BYTE reply[DM_MESSAGE_PAYLOAD_SIZE];
  // Built from the stored words of the answered refine, not from pbPayload, because the refine
  // answered may be an older one than the reply that has just arrived.
  ReplyPayload(reply, answered->dwReplyWord0, answered->dwReplyWord7);
  // The post is addressed by reply word 0, so that word must hold the job's ID. It is copied out
  // before the record is released.
  const DWORD replyJob = answered->dwReplyWord0;
  ReleaseCOWRefineMessage(answered);
  if (!PostRefineReply(replyJob, reply)) {
    EVENT_LOG_TRACE(14, COW_SYNC, "COW_SYNC_S_RefineCOWReply: Sorry, can't send DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY to DM \n");
    return 0;
  }
  // A fake reply that got a refine answered queues another, so further refines that are already
  // clear need not wait for the next tick. The chain stops when a reply answers nothing or the
  // list is empty.
  if (flFake) {
    EVENT_LOG_TRACE(4, COW_SYNC,
                    "COW_SYNC_S_RefineCOWReply: Issued another fake reply because there is nothing to do for this reply\n");
    COW_SYNC_S_AddMessage(COW_REFINE_REPLY_MESSAGE, nullptr, dwJobID, COW_SYNC_NO_VALUE);
  }
  return 1;
}

int COW_SYNC_S_FakeCheckpoints(void) {
  if (!hRefinesToRegenerateSemaphore) return 1;
  // A copy of the entries: a reply on another thread may remove the very
  // entry being answered.
  std::vector<COW_REFINE_def> fakes;
  M_SemaphoreTake(hRefinesToRegenerateSemaphore);
  for (LIST_ENTRY* e = sRefinesToRegenerateList.Flink; e != &sRefinesToRegenerateList; e = e->Flink)
    fakes.push_back(*RefineOf(e));
  // Must be given back before the loop, because COW_SYNC_S_RefineCOWReply takes
  // hCowJobListsSemaphore and then this one. The copies may be outdated by then: a job that has
  // gone or has no refines left is handled there. Their list links are stale and must not be
  // followed.
  M_SemaphoreGive(hRefinesToRegenerateSemaphore);
  for (const COW_REFINE_def& f : fakes) {
    EVENT_LOG_TRACE(4, COW_SYNC, "COW_SYNC_S_FakeCheckpoints: Fake Refine for [0x%x] length [0x%x], JOB %d\n",
                    static_cast<unsigned>(f.qwStartSector), static_cast<unsigned>(f.qwLength), static_cast<int>(f.dwJobID));
    BYTE payload[DM_MESSAGE_PAYLOAD_SIZE];
    ReplyPayload(payload, f.dwReplyWord0, f.dwReplyWord7);
    COW_SYNC_S_RefineCOWReply(f.dwJobID, f.qwStartSector, f.qwLength, payload, 1);
  }
  return 1;
}
