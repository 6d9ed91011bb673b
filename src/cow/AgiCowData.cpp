// Copy-on-write notifications and data from agents: the handler of agent
// command 0x2000, the reassembly of notifications, the acknowledge, the
// accept and discard senders and the book of accepts sent.
#include "cow/AgiCowData.h"

#include "agents/AGI.h"
#include "cow/CowData.h"
#include "cow/CowSync.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace {

// ---------------------------------------------------------------- accepts sent

// (job, read ID, agent) -> accepts sent and not yet answered. Ordered by job
// first, so that the oldest jobs' entries go first when the book is full.
using AcceptKey = std::tuple<DWORD, DWORD, DWORD>;
// Allocated and never deleted, as is the map below, so a thread still sending or receiving while
// the process exits does not find a destroyed mutex or map.
std::mutex& g_acceptsLock = *new std::mutex;
std::map<AcceptKey, DWORD>& g_accepts = *new std::map<AcceptKey, DWORD>;  // under g_acceptsLock

// ---------------------------------------------------------------- one notification part

struct Part {
  DWORD dwJobID, dwCOWID, dwDisk;
  QWORD qwReadStart, qwWriteStart;
  DWORD dwReadLength, dwWriteLength;  // without the flag bits
  // Taken from bit 31 of two different words: flFirst from the read length, flLast from the write
  // length. A notification of one part carries both.
  bool flFirst, flLast;
};

// Picks the part's fields out of the record by byte offset. The word at offset 16, where
// PostServerCommand puts the read ID, is not read.
Part ReadPart(const VAC_AGENT_COMMAND_INFORMATION* rec) {
  Part p;
  p.dwJobID = VAC_S_GetArgument32(rec, 4);
  p.dwCOWID = VAC_S_GetArgument32(rec, 8);
  p.dwDisk = VAC_S_GetArgument32(rec, 12);
  p.qwReadStart = VAC_S_GetArgument64(rec, 20);
  const DWORD read = VAC_S_GetArgument32(rec, 28);
  p.qwWriteStart = VAC_S_GetArgument64(rec, 32);
  const DWORD write = VAC_S_GetArgument32(rec, 40);
  // Example: a read word of 0x80000008 is the first part with 8 sectors; a write word of
  // 0x00000008 is 8 sectors with more parts to follow.
  p.flFirst = (read & 0x80000000u) != 0;
  p.flLast = (write & 0x80000000u) != 0;
  p.dwReadLength = read & 0x7FFFFFFFu;
  p.dwWriteLength = write & 0x7FFFFFFFu;
  return p;
}

// 1 when the agent is one of the active job's agents.
bool IsAgentOfJob(DWORD dwAgentID, DWORD dwJobID) {
  // Agent ID 0 never matches, and without the job-queues semaphore the answer is no, so the part
  // is refused rather than the job list read unlocked.
  if (!MGR_hJobQueuesProtectionSemaphore || !dwAgentID) return false;
  bool found = false;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID)) {
    // A null Flink is a list head that was never initialised; the walk below ends on coming back
    // to the head and would follow the null pointer instead.
    if (job->sAgentsList.Flink)
      for (LIST_ENTRY* e = job->sAgentsList.Flink; e != &job->sAgentsList && !found; e = e->Flink)
        found = CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID == dwAgentID;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return found;
}

// Matches on agent and COW ID together, so equal COW IDs from two agents stay separate
// notifications. The result is still linked in the list and remains owned by it.
COW_DATA* FindPending(DWORD dwAgentID, DWORD dwCOWID) {
  for (LIST_ENTRY* e = AGI_COWNotificationList.Flink; e != &AGI_COWNotificationList; e = e->Flink) {
    COW_DATA* d = CONTAINING_RECORD(e, COW_DATA, sNotifications);
    if (d->dwAgent == dwAgentID && d->dwID == dwCOWID) return d;
  }
  return nullptr;
}

// Adds up the fill counts of the chained blocks; a null list counts as 0, which fits a range of no
// sectors.
DWORD CountValues(const SIGNATURES_LIST_BLOCK_def* b) {
  DWORD n = 0;
  for (; b; b = b->pNext) n += b->bCount;
  return n;
}

// Appends n big-endian values from p to the list; 0 when a block could not be had.
int AppendSignatures(const BYTE* p, DWORD n, SIGNATURES_LIST_BLOCK_def** ppList) {
  // Values added before a failure stay in the list, so the caller has to deal with the partly
  // filled record. With n 0 the pointer is not touched and may be null.
  for (DWORD i = 0; i < n; ++i)
    if (!SignaturesList_S_Add(LoadBe32(p + 4 * i), ppList)) return 0;
  return 1;
}

// Posts a copy-on-write command (0x2010) to the agent; 1 sent.
int PostServerCommand(DWORD dwAgentID, DWORD dwSubType, DWORD dwJobID, DWORD dwCOWID, DWORD dwDisk, DWORD dwReadID,
                      QWORD qwStart, DWORD dwLength, QWORD qwWriteStart, DWORD dwWriteLength) {
  VAC_AGENT_COMMAND_INFORMATION rec;
  // Zeroed first so that argument bytes not set below go out as 0 and not as stack contents.
  memset(&rec, 0, sizeof rec);
  VAC_S_SetArgument32(&rec, 0, dwSubType);
  VAC_S_SetArgument32(&rec, 4, dwJobID);
  VAC_S_SetArgument32(&rec, 8, dwCOWID);
  VAC_S_SetArgument32(&rec, 12, dwDisk);
  VAC_S_SetArgument32(&rec, 16, dwReadID);
  VAC_S_SetArgument64(&rec, 20, qwStart);
  VAC_S_SetArgument32(&rec, 28, dwLength);
  VAC_S_SetArgument64(&rec, 32, qwWriteStart);
  VAC_S_SetArgument32(&rec, 40, dwWriteLength);
  return AGI_PostAgentCommand(dwAgentID, AGI_COW_SERVER_COMMAND, rec.abArguments, nullptr);
}

// The acknowledge of a whole notification, naming the first of its jobs; 1 sent.
int SendAck(DWORD dwAgentID, const COW_DATA* n) {
  // For a notification built by NotificationPart, both sources give the job of its first part. The
  // casts to 32 bits below lose nothing, because both lengths were held to 65,536 sectors.
  const DWORD job = n->psJobList && n->psJobList->bCount ? n->psJobList->adwValues[0] : n->dwJobID;
  return PostServerCommand(dwAgentID, AGI_COW_ACK_SUB_TYPE, job, n->dwID, n->dwDisk, 0, n->qwStartSector,
                           static_cast<DWORD>(n->qwLengthInSectors), n->qwWriteStart,
                           static_cast<DWORD>(n->qwWriteLength));
}

// Result of a notification part.
enum PartResult { PART_FAILED = 0, PART_TAKEN = 1, PART_REFUSED_FOREIGN = 2 };

// Checks one part, merges it into the agent's pending notification or starts a new one, then adds
// its signatures. The last part also unlinks the record, compares the signature counts, sends the
// acknowledge and posts to the synchroniser. The record belongs to this side until that post
// succeeds.
int NotificationPart(AGI_MESSAGE_def* m) {
  const VAC_AGENT_COMMAND_INFORMATION* rec = m->psCommand;
  const DWORD agent = m->dwAgentID;
  const Part p = ReadPart(rec);
  // Comes before any lookup or allocation and has its own result: AGI_COWDataReply aborts the job
  // on PART_FAILED, and an agent outside the job must not be able to cause that.
  if (!IsAgentOfJob(agent, p.dwJobID)) {
    EVENT_LOG_TRACE(8, AGI,
                    "AGI_COWNotificationReply: notification on cow 0x%x for job [%d] from agent [%d] refused: not an "
                    "agent of the job\n",
                    p.dwCOWID, static_cast<int>(p.dwJobID), static_cast<int>(agent));
    return PART_REFUSED_FOREIGN;
  }
  COW_DATA* n = FindPending(agent, p.dwCOWID);
  const bool pending = n != nullptr;
  if (n) {
    // A first part for a COW ID that is already pending is an error, not a restart; the pending
    // record stays as it was.
    if (p.flFirst || n->eType != COW_QUELM_NOTIFICATION_TYPE) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: Invalid flags (%d)\n", 1);
      return PART_FAILED;
    }
    // Both ranges must continue without gap or overlap. Example: reads from sector 100 with 8
    // sectors so far require the next part to start at 108. A part that adds no write sectors must
    // still name the write range's current end.
    if (p.qwReadStart != n->qwStartSector + n->qwLengthInSectors || p.qwWriteStart != n->qwWriteStart + n->qwWriteLength) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: Invalid start sector (%d)\n", 1);
      return PART_FAILED;
    }
    // The limit is on the sum over the parts: 65,000 sectors held plus 600 more make 65,600, which
    // passes 65,536 and is refused before the record changes.
    if (n->qwLengthInSectors + p.dwReadLength > AGI_COW_NOTIFICATION_MAX_SECTORS ||
        n->qwWriteLength + p.dwWriteLength > AGI_COW_NOTIFICATION_MAX_SECTORS) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: notification on cow 0x%x passes %u sectors\n", p.dwCOWID,
                      AGI_COW_NOTIFICATION_MAX_SECTORS);
      return PART_FAILED;
    }
    n->qwLengthInSectors += p.dwReadLength;
    n->qwWriteLength += p.dwWriteLength;
    EVENT_LOG_PrintCow(
        "AGI_COWNotificationReply: Received more notification on cow 0x%x, disk 0x%x, read %lld-%lld write %lld-%lld\n",
        p.dwCOWID, p.dwDisk, static_cast<long long>(p.qwReadStart),
        static_cast<long long>(p.qwReadStart + p.dwReadLength), static_cast<long long>(p.qwWriteStart),
        static_cast<long long>(p.qwWriteStart + p.dwWriteLength));
  } else {
    // Nothing is pending for this agent and COW ID, so a continuation has no range to continue.
    if (!p.flFirst) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: Invalid flags (%d)\n", 2);
      return PART_FAILED;
    }
    if (p.dwReadLength > AGI_COW_NOTIFICATION_MAX_SECTORS || p.dwWriteLength > AGI_COW_NOTIFICATION_MAX_SECTORS) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: notification on cow 0x%x passes %u sectors\n", p.dwCOWID,
                      AGI_COW_NOTIFICATION_MAX_SECTORS);
      return PART_FAILED;
    }
    // Limits just the notifications that must wait. One that is complete in a single part is never
    // listed and is accepted even when the agent already has 1,024 waiting.
    if (!p.flLast && AGI_COW_S_PendingCount(agent) >= AGI_COW_PENDING_PER_AGENT) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: agent [%d] has %u notifications waiting for more parts\n",
                      static_cast<int>(agent), AGI_COW_PENDING_PER_AGENT);
      return PART_FAILED;
    }
    // A pool without its lock has not been set up; that is handled like a failed allocation.
    n = msCOWDataMemPool.hLock ? GetNewCOWData() : nullptr;
    if (!n) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: error in memory allocation (%d)\n", 1);
      return PART_FAILED;
    }
    n->eType = COW_QUELM_NOTIFICATION_TYPE;
    n->dwID = p.dwCOWID;
    n->dwAgent = agent;
    n->dwDisk = p.dwDisk;
    n->qwStartSector = p.qwReadStart;
    n->qwLengthInSectors = p.dwReadLength;
    n->qwWriteStart = p.qwWriteStart;
    n->qwWriteLength = p.dwWriteLength;
    n->dwJobID = p.dwJobID;
    // SendAck takes the job from the first entry of this list. The record is not linked yet, so on
    // failure it can be released directly.
    if (!SignaturesList_S_Add(p.dwJobID, &n->psJobList)) {
      EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: error in memory allocation (%d)\n", 2);
      AGI_ReleaseCOWMemory(n);
      return PART_FAILED;
    }
    EVENT_LOG_PrintCow(
        "AGI_COWNotificationReply: Received First notification on cow 0x%x, disk 0x%x, read %lld-%lld write "
        "%lld-%lld\n",
        p.dwCOWID, p.dwDisk, static_cast<long long>(p.qwReadStart),
        static_cast<long long>(p.qwReadStart + p.dwReadLength), static_cast<long long>(p.qwWriteStart),
        static_cast<long long>(p.qwWriteStart + p.dwWriteLength));
    // Linked before its signatures are read, so from here on an error in this part must leave the
    // record to the list.
    if (!p.flLast) InsertTailList(&AGI_COWNotificationList, &n->sNotifications);
  }
  // A whole notification that fails before it is posted is released here;
  // one still waiting for parts stays on the list.
  auto fail = [&](void) {
    // A record is unlinked at this point only if it began and ended with this part. Freeing one
    // that is pending, or was just linked above, would leave a dangling entry in
    // AGI_COWNotificationList.
    if (!pending && p.flLast) AGI_ReleaseCOWMemory(n);
    return PART_FAILED;
  };
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(rec);
  // Counts whole 4-byte signatures: 4,003 bytes give 1,000. The stated length is cut to the size
  // of the data area so that the reads below cannot run past it, and no extra buffer gives 0.
  DWORD available = extra ? (extra->dwLength > AGI_EXTRA_BUFFER_DATA_SIZE ? AGI_EXTRA_BUFFER_DATA_SIZE : extra->dwLength) / 4 : 0;
  // Guards the pointer arithmetic below. Without an extra buffer it lets through just a part whose
  // two lengths are both 0, for which the null pointers are never read.
  if (static_cast<QWORD>(p.dwReadLength) + p.dwWriteLength > available) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: unexpected end of buffer (%d)\n", 1);
    return fail();
  }
  // Read signatures come first, so the write signatures begin at 4 times the read length: with 10
  // read sectors, at byte 40.
  if (!AppendSignatures(extra ? extra->bBufferData : nullptr, p.dwReadLength, &n->psReadSignatures) ||
      !AppendSignatures(extra ? extra->bBufferData + 4 * p.dwReadLength : nullptr, p.dwWriteLength,
                        &n->psWriteSignatures)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: error in memory allocation (%d)\n", 3);
    return fail();
  }
  if (!p.flLast) return PART_TAKEN;
  // A single-part notification was never linked, so there is nothing to remove. Resetting the
  // links afterwards keeps the record from pointing into the pending list once it is handed on.
  if (pending) RemoveEntryList(&n->sNotifications);
  InitializeHeadList(&n->sNotifications);
  // One signature per sector is required. This also catches an earlier part whose length was added
  // but whose signatures were not. The record is off the list by now, so it is released directly
  // instead of through fail.
  if (CountValues(n->psReadSignatures) != n->qwLengthInSectors) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: invalid number of Read signatures\n");
    AGI_ReleaseCOWMemory(n);
    return PART_FAILED;
  }
  if (CountValues(n->psWriteSignatures) != n->qwWriteLength) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: invalid number of Write signatures\n");
    AGI_ReleaseCOWMemory(n);
    return PART_FAILED;
  }
  // Sent before the post below, because the synchroniser owns the record after a successful post
  // and may free it; the acknowledge and the debug print still read it.
  if (!SendAck(agent, n)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWNotificationReply: can't AGI_PostAgentCommand\n");
    AGI_ReleaseCOWMemory(n);
    return PART_FAILED;
  }
  if (GEN_flDebugPrintInconsistence.load() && EVENT_LOG_PrintCOWForThisDisk(n->dwDisk))
    EVENT_LOG_PrintCow("AGI-COW: Received notification, ACK was sent, cow 0x%x, job %d, disk 0x%x, %d-%d\n", n->dwID,
                       static_cast<int>(n->dwJobID), n->dwDisk, static_cast<int>(n->qwStartSector),
                       static_cast<int>(n->qwStartSector + n->qwLengthInSectors));
  // On failure the record is still ours and is released. The agent already has its acknowledge by
  // then, but PART_FAILED makes the handler abort the job.
  if (!COW_SYNC_S_AddMessage(COW_NOTIFICATION_MESSAGE, n, 0, 0)) {
    AGI_ReleaseCOWMemory(n);
    return PART_FAILED;
  }
  return PART_TAKEN;
}

// The volume of an active job for the debug print, without waiting for the
// job queues (the senders may run under the synchroniser's locks); 0 when
// the job is not active or the queues are busy.
bool ActiveJobVolume(DWORD dwJobID, DWORD* pdwVolume) {
  if (!MGR_hJobQueuesProtectionSemaphore || !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, 0))
    return false;
  // The signature is copied out while the semaphore is held, so no job pointer is used after it is
  // given back. Without a job, *pdwVolume is left unchanged.
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (job) *pdwVolume = job->dwVolumeSignature;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return job != nullptr;
}

// Atomic because senders on any thread read it while it may be set; null means that answers go to
// the agents.
std::atomic<AGI_COW_ANSWER_SINK_def> g_answerSink{nullptr};

// Common path of both senders. The disk and the write range go out as 0; the agent is told the COW
// ID, the read ID and one sector range.
int SendAcceptDiscard(DWORD dwSubType, DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector,
                      DWORD dwLength, DWORD dwReadID) {
  // The acquire pairs with the release in AGI_COW_S_SetAnswerSink, so whatever was prepared before
  // setting the sink is visible to it. It also bypasses the agent lookup.
  if (AGI_COW_ANSWER_SINK_def sink = g_answerSink.load(std::memory_order_acquire))
    return sink(dwSubType == AGI_COW_ACCEPT_SUB_TYPE, dwAgentID, dwJobID, dwCOWID, qwStartSector, dwLength, dwReadID);
  if (!AGI_GetAgentInformationByID(dwAgentID)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendAcceptDiscardCOWData: can't find the agent by ID \n");
    return 0;
  }
  if (!PostServerCommand(dwAgentID, dwSubType, dwJobID, dwCOWID, 0, dwReadID, qwStartSector, dwLength, 0, 0)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendAcceptDiscardCOWData: can't AGI_PostAgentCommand\n");
    return 0;
  }
  // The command is sent by now; what follows is debug output and cannot change the result.
  if (!GEN_flDebugPrintInconsistence.load()) return 1;
  DWORD volume = 0;
  const bool active = ActiveJobVolume(dwJobID, &volume);
  // The volume filter needs an active job. Without one, a discard is still printed, without its
  // volume, and an accept is not printed.
  if (active && !EVENT_LOG_PrintCOWForThisVolume(volume)) return 1;
  // Narrowed for the print alone; the command carried the full 64-bit start sector.
  const int from = static_cast<int>(qwStartSector), to = static_cast<int>(qwStartSector + dwLength);
  if (dwSubType == AGI_COW_ACCEPT_SUB_TYPE) {
    if (active)
      EVENT_LOG_PrintCow("AGI-COW: Accept COW sent, job %d, cow 0x%x, volume 0x%x, %d-%d\n", static_cast<int>(dwJobID),
                         dwCOWID, volume, from, to);
  } else if (active) {
    EVENT_LOG_PrintCow("AGI-COW: Discard COW sent, job %d, cow 0x%x, volume 0x%x, %d-%d\n", static_cast<int>(dwJobID),
                       dwCOWID, volume, from, to);
  } else {
    EVENT_LOG_PrintCow("AGI-COW: Discard COW sent, job %d, cow 0x%x, %d-%d\n", static_cast<int>(dwJobID), dwCOWID, from,
                       to);
  }
  return 1;
}

}  // namespace

// ---------------------------------------------------------------- the handler

void AGI_COW_S_SetAnswerSink(AGI_COW_ANSWER_SINK_def pfnSink) { g_answerSink.store(pfnSink, std::memory_order_release); }

int AGI_COW_S_Init(void) {
  AGI_S_SetCommandHandler(AGI_COW_DATA_COMMAND, AGI_COWDataReply);
  return 1;
}

int AGI_COWDataReply(AGI_MESSAGE_def* psMessage) {
  if (!psMessage || !psMessage->psCommand) return 0;
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  switch (VAC_S_GetArgument32(rec, 0)) {
    case AGI_COW_NOTIFICATION_SUB_TYPE: {
      const int r = NotificationPart(psMessage);
      if (r == PART_TAKEN) return 1;
      // Refused without the abort below, so the named job keeps running.
      if (r == PART_REFUSED_FOREIGN) return 0;
      const DWORD job = VAC_S_GetArgument32(rec, 4);
      EVENT_LOG_TRACE(8, AGI,
                      "AGI_COWDataReply: We will abort the job because we can't send cow notification ack to the agent "
                      "on job [%d]\n",
                      static_cast<int>(job));
      // A failed abort is just traced; the part counts as failed either way.
      if (!JOB_S_AbortEx(job, AGI_COW_ABORT_INVALID_NOTIFICATION))
        EVENT_LOG_TRACE(8, AGI, "AGI_COWDataReply: Can't abort job [%d]\n", static_cast<int>(job));
      return 0;
    }
    case AGI_COW_DATA_SUB_CODE:
      // A failure here is returned as it is and, unlike a bad notification part, does not abort
      // the job in this handler.
      return AGI_COWDataAvailable(psMessage);
    default:
      EVENT_LOG_TRACE(8, AGI, "AGI_COWDataReply: unknown command type\n");
      return 0;
  }
}

// Expects a message with a command, which AGI_COWDataReply has checked. The agent ID passed on
// comes from the message, not from the arguments.
int AGI_COWDataAvailable(AGI_MESSAGE_def* psMessage) {
  COW_DATA* data = AGI_COWDataTakeCompleted(psMessage->psCommand);
  if (!data) {
    EVENT_LOG_TRACE(8, AGI, "AGI_COWDataAvailable: no received data in the command of agent [%d]\n",
                    static_cast<int>(psMessage->dwAgentID));
    return 0;
  }
  return AGI_COWDataDeliver(psMessage->dwAgentID, data);
}

void AGI_ReleaseCOWMemory(COW_DATA* psData) {
  if (!psData) return;
  // Must come before the free, since it reads the record's length. Callers here take a listed
  // record off AGI_COWNotificationList first.
  EVENT_LOG_TRACE(8, AGI, "AGI_ReleaseCOWMemory: Released COW Data memory [%d sectors]\n",
                  static_cast<int>(psData->qwLengthInSectors));
  COW_SYNC_S_FreeNotification(psData);
}

void AGI_COW_S_ReleasePending(DWORD dwAgentID) {
  if (!AGI_COWNotificationList.Flink) return;
  for (LIST_ENTRY* e = AGI_COWNotificationList.Flink; e != &AGI_COWNotificationList;) {
    COW_DATA* d = CONTAINING_RECORD(e, COW_DATA, sNotifications);
    // Steps on before the record is unlinked and freed, because its links are gone afterwards.
    e = e->Flink;
    if (dwAgentID && d->dwAgent != dwAgentID) continue;
    RemoveEntryList(&d->sNotifications);
    AGI_ReleaseCOWMemory(d);
  }
}

DWORD AGI_COW_S_PendingCount(DWORD dwAgentID) {
  DWORD n = 0;
  if (!AGI_COWNotificationList.Flink) return 0;
  // Adds 1 for each match, and agent 0 matches every entry.
  for (LIST_ENTRY* e = AGI_COWNotificationList.Flink; e != &AGI_COWNotificationList; e = e->Flink)
    n += !dwAgentID || CONTAINING_RECORD(e, COW_DATA, sNotifications)->dwAgent == dwAgentID;
  return n;
}

// ---------------------------------------------------------------- accepts and discards

void AGI_COW_S_NoteAccept(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID) {
  std::lock_guard<std::mutex> g(g_acceptsLock);
  auto it = g_accepts.find(AcceptKey{dwJobID, dwReadID, dwAgentID});
  if (it != g_accepts.end()) {
    // The same accept may be sent more than once: after two sends the count is 2, and two answers
    // can be taken.
    ++it->second;
    return;
  }
  // The smallest job ID sorts first and stands for the oldest job. An accept dropped here is no
  // longer found by AGI_COW_S_TakeAccept. Noting a key already in the book returned above and
  // drops nothing.
  if (g_accepts.size() >= AGI_COW_MAX_ACCEPTS) g_accepts.erase(g_accepts.begin());
  g_accepts.emplace(AcceptKey{dwJobID, dwReadID, dwAgentID}, 1);
}

void AGI_COW_S_ForgetAccept(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID) {
  // Takes back one send, not the whole entry, so earlier accepts with the same key stay valid. The
  // lock is left to the called function, as std::mutex cannot be taken twice by one thread.
  AGI_COW_S_TakeAccept(dwAgentID, dwJobID, dwReadID);
}

int AGI_COW_S_TakeAccept(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID) {
  // Lookup and decrement share one lock, so two threads cannot both use up the last accept.
  std::lock_guard<std::mutex> g(g_acceptsLock);
  auto it = g_accepts.find(AcceptKey{dwJobID, dwReadID, dwAgentID});
  if (it == g_accepts.end()) return 0;
  // Removed at 0, so the book's size counts only keys with answers outstanding and a later lookup
  // fails.
  if (--it->second == 0) g_accepts.erase(it);
  return 1;
}

int AGI_S_SendAcceptCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength,
                            DWORD dwReadID) {
  // Noted first: the agent may answer before the post returns.
  AGI_COW_S_NoteAccept(dwAgentID, dwJobID, dwReadID);
  const int r =
      SendAcceptDiscard(AGI_COW_ACCEPT_SUB_TYPE, dwAgentID, dwJobID, dwCOWID, qwStartSector, dwLength, dwReadID);
  // Undoes the note when nothing was sent, also when a sink returned 0; otherwise the book would
  // keep an accept the agent never got.
  if (!r) AGI_COW_S_ForgetAccept(dwAgentID, dwJobID, dwReadID);
  return r;
}

int AGI_S_SendDiscardCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength) {
  // Not noted in the book, since a discard asks for no data; the read ID is sent as 0.
  return SendAcceptDiscard(AGI_COW_DISCARD_SUB_TYPE, dwAgentID, dwJobID, dwCOWID, qwStartSector, dwLength, 0);
}
