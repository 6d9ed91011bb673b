// What agents push on their disk data connection besides block replies:
// continuous-data records, copy-on-write transactions assembled from chunks
// and handed to the copy-on-write synchroniser, quick copy-on-write blocks
// handed straight to the data mover; the server's continuous-data commands;
// the expiry of chunks whose transaction never completes; and the choice
// between aborting a job and marking its chain for repair when its
// copy-on-write data is lost. Everything runs with DAS_hProtectionSemaphore
// held.
//
// A frame that names a job is taken only from the data connection of one of
// that job's agents; chunks are matched by transaction id and by the address
// of the connection that brought them, so that one connection can neither
// complete nor spoil another's transaction.
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/DasInternal.h"
#include "agents/VacCommand.h"
#include "cow/CowData.h"
#include "cow/CowSync.h"
#include "cow/ContJob.h"
#include "cow/Csm.h"
#include "cow/Scs.h"
#include "datamover/DM.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/JobIndex.h"
#include "manager/MGR.h"
#include "foundation/EventLog.h"

#include <atomic>
#include <cstring>

// Holds the chunks of both copy-on-write kinds, assembled and quick, interleaved in arrival order.
// A transaction has no list of its own: it is the run of entries sharing dwID and dwAddress, and
// appending at the tail is what keeps its bytes in stream order.
LIST_ENTRY DAS_sCOWDataBlockChunksList;
// Nothing in this file clears this flag once it is set. It is atomic because
// DAS_S_IsFatallyStopped reads it without taking a lock.
static std::atomic<DWORD> DAS_flFatalStop{0};

// Takes the low byte first, so 0x0100007F prints as 127.0.0.1. The argument is evaluated four
// times and must have no side effects.
#define DAS_ADDRESS_BYTES(a)                                                         \
  static_cast<int>((a) & 0xFF), static_cast<int>(((a) >> 8) & 0xFF), static_cast<int>(((a) >> 16) & 0xFF), \
      static_cast<int>(((a) >> 24) & 0xFF)

// The short debug trace's mark of a failed path; execution goes on.
#define DAS_DEBUG_STOP() EVENT_LOG_TRACE(8, DAS, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__)

static DWORD DAS_NowSeconds(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

int DAS_S_IsFatallyStopped(void) { return DAS_flFatalStop.load(std::memory_order_relaxed) ? 1 : 0; }

// The channel can go on no more without losing data: the server resets.
static void DAS_FatalStop(const char* pszFile, int iLine) {
  EVENT_LOG_TRACE(18, DAS, "****************\n*************\n***************\n");
  EVENT_LOG_TRACE(18, DAS, "DAS_STOP_EXECUTION at %s(%d)\n", pszFile, iLine);
  EVENT_LOG_TRACE(18, DAS, "****************\n*************\n***************\n");
  // Two flags are raised: this one asks the manager for the reset, while the local one makes
  // DAS_AgentData_ASSUME_LOCK turn down further frames in the meantime.
  MGR_flResetAppliance = 1;
  DAS_flFatalStop.store(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- jobs

// Where a job stands for a frame from an address: the job's record may be
// active or finished; the sender must be the link of one of its agents.
enum DAS_JOB_STANDING_def { DAS_JOB_UNKNOWN, DAS_JOB_FOREIGN, DAS_JOB_ACTIVE, DAS_JOB_FINISHED };

// Walks the record's agent list, so the caller must hold the job queues semaphore. A list with a
// null Flink has no agents, and a zero address matches nobody, even if some agent's own address
// reads as zero.
static bool DAS_IsAgentOfJobRecord(JOB_RECORD_def* psJob, DWORD dwAddress) {
  if (!psJob->sAgentsList.Flink || !dwAddress) return false;
  for (LIST_ENTRY* e = psJob->sAgentsList.Flink; e != &psJob->sAgentsList; e = e->Flink)
    if (DAS_AgentAddress(CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID) == dwAddress) return true;
  return false;
}

// Looks the job up among the active jobs first, then among the finished ones; an ID in neither is
// UNKNOWN, while a job found without this sender among its agents is FOREIGN. The semaphore is
// given back before returning, so the answer is a snapshot: a caller that needs the record must
// take the semaphore and look it up again. The job queues semaphore is taken here inside
// DAS_hProtectionSemaphore, and that order has to be kept.
static int DAS_JobStanding(DWORD dwJobID, DWORD dwAddress) {
  if (!MGR_hJobQueuesProtectionSemaphore) return DAS_JOB_UNKNOWN;
  int standing = DAS_JOB_UNKNOWN;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID))
    standing = DAS_IsAgentOfJobRecord(job, dwAddress) ? DAS_JOB_ACTIVE : DAS_JOB_FOREIGN;
  else if (JOB_RECORD_def* finished = JOB_S_GetFinishedJobByID(dwJobID))
    standing = DAS_IsAgentOfJobRecord(finished, dwAddress) ? DAS_JOB_FINISHED : DAS_JOB_FOREIGN;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return standing;
}

// Finished jobs count as well, because data lost after a job's end still has to lead to a repair
// of its chain.
static bool DAS_IsAgentOfJob(DWORD dwJobID, DWORD dwAddress) {
  const int standing = DAS_JobStanding(dwJobID, dwAddress);
  return standing == DAS_JOB_ACTIVE || standing == DAS_JOB_FINISHED;
}

static void DAS_RefuseForeignFrame(const char* pszWhat, DWORD dwJobID, DWORD dwAddress) {
  EVENT_LOG_TRACE(8, DAS,
                  "DAS_ReadBlockReply: %s for job [%d] from [%d.%d.%d.%d] refused: not an agent of the job\n",
                  pszWhat, static_cast<int>(dwJobID), DAS_ADDRESS_BYTES(dwAddress));
}

// Decides by where the job is found. An active job not yet completed is aborted; a completed or
// finished one gets a repair job for its volume and policy; one already failed or aborting needs
// nothing and yields 1. The result is 0 when the abort or the scheduling fails or the job is not
// known. pflAbortFailed is narrower: it is set just when aborting a running job fails, not when a
// repair can't be scheduled. Takes the job queues semaphore itself, so it must not be called with
// it held.
int DAS_RequestJobAbortOrRepair(DWORD dwJobID, int* pflAbortFailed) {
  if (pflAbortFailed) *pflAbortFailed = 0;
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  DWORD volume = 0;
  INT policy = -1;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID)) {
    if (job->eState != JOB_STATE_COMPLETED) {
      EVENT_LOG_TRACE(14, DAS, "DAS_RequestJobAbortOrRepair: Job [%d] is in progress -> Aborting job\n",
                      static_cast<int>(dwJobID));
      // The variant that doesn't take the semaphore is needed here, since it is already held from
      // the lookup above.
      const int r = JOB_S_AbortWithoutTakingSemaphoreEx(dwJobID, 7001);
      if (!r) {
        EVENT_LOG_TRACE(14, DAS, "DAS_RequestJobAbortOrRepair: failed on JOB_S_Abort [%d]\n",
                        static_cast<int>(dwJobID));
        if (pflAbortFailed) *pflAbortFailed = 1;
      }
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      return r;
    }
    // The volume and policy are copied out while the semaphore is held, because the record can't
    // be relied on after it is given back, and the scheduling below runs without it.
    volume = job->dwVolumeSignature;
    policy = job->iPolicyID;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, DAS, "DAS_RequestJobAbortOrRepair: Job [%d] is completed -> we will scheduale a repair chain\n",
                    static_cast<int>(dwJobID));
  } else if (JOB_RECORD_def* finished = JOB_S_GetFinishedJobByID(dwJobID)) {
    const DWORD state = finished->eState;
    volume = finished->dwVolumeSignature;
    policy = finished->iPolicyID;
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    // A failed or aborting job leaves no good backup for a repair to build on, so the request
    // counts as already met.
    if (state == JOB_STATE_FAILED || state == JOB_STATE_ABORTING) return 1;
    EVENT_LOG_TRACE(14, DAS,
                    "DAS_RequestJobAbortOrRepair: Job [%d] was not aborted, we will scheduale a repair chain \n",
                    static_cast<int>(dwJobID));
  } else {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    // A job that has left both queues may still be in the job index, which supplies the same
    // state, volume and policy. If it isn't there either, the result is 0 but *pflAbortFailed
    // stays 0.
    JOB_INDEX_INFO_def entry = {};
    if (!JOB_S_GetJobInfoFromTBLIndx(dwJobID, &entry)) return 0;
    if (entry.dwState == JOB_STATE_FAILED || entry.dwState == JOB_STATE_ABORTING) return 1;
    EVENT_LOG_TRACE(14, DAS,
                    "DAS_RequestJobAbortOrRepair: Job [%d] is Not at aborte state, we will scheduale a repair chain \n",
                    static_cast<int>(dwJobID));
    volume = entry.dwVolumeID;
    policy = static_cast<INT>(entry.dwPolicyID);
  }
  const int r = JOB_S_ScheduleRepairJob(volume, policy, dwJobID, dwJobID);
  if (!r)
    EVENT_LOG_TRACE(18, DAS, "DAS_RequestJobAbortOrRepair: JOB_S_ScheduleRepairJob has failed for Job [%d]\n",
                    static_cast<int>(dwJobID));
  return r;
}

// ---------------------------------------------------------------- continuous data

static int DAS_ContinuousFrame_ASSUME_LOCK(const DAS_REPLY_def& reply, DWORD dwAddress) {
  DAS_CONTINUOUS_TEXT_def text;
  const int parsed = DAS_S_ParseContinuousText(reply.pbData, reply.dwDataLength, &text);
  // The command is tested before the parse result so that the two failures can be told apart: the
  // second trace can name a command whose parameters were unreadable.
  if (text.dwFields < 1 || text.dwCommand == 0) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Continuous : can't parse command\n");
    DAS_DEBUG_STOP();
    return 0;
  }
  const DWORD command = text.dwCommand;
  if (!parsed) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Continuous : can't parse command parameters from type [0x%x]\n",
                    command);
    DAS_DEBUG_STOP();
    return 0;
  }
  const DWORD job = static_cast<DWORD>(text.iJob);
  // Protection runs on after the snapshot job finished: a live continuous
  // job's records are taken too, and the receiver checks that the sender is
  // a connected agent listing the job's volume (the registry lock comes
  // before this one, so that check can't be made here).
  const bool active = DAS_JobStanding(job, dwAddress) == DAS_JOB_ACTIVE;
  // Either an active job with this sender as its agent or a live continuous job lets the frame in.
  // A finished or foreign standing is therefore not refused at once; such a record goes on with
  // flCheckSender set, and the receiver settles whether the sender may speak for the job.
  if (!active && !CONT_JOB_S_GetContinuousJob(job, 1)) {
    DAS_RefuseForeignFrame("continuous data", job, dwAddress);
    return 0;
  }
  if (command == CONT_COMMAND_JOB_STOPPED || command == CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY) {
    CONT_DATA_HEADER_def* sender = nullptr;
    // For an active job the sender is already proven, so the stop message goes out with no record.
    // Otherwise a record is needed purely to carry the job, the address and the request to check
    // them.
    if (!active) {
      sender = SCS_S_GetNewContDataForComm();
      if (!sender) return 0;
      sender->JOB = static_cast<INT>(job);
      sender->dwPeerAddress = dwAddress;
      sender->flCheckSender = 1;
    }
    if (!SCS_S_PostMessage(command, sender, job)) {
      SCS_S_ReleaseContDataForComm(sender);
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Continuous : can't SCS_S_PostMessage for command [0x%x]\n", command);
      DAS_DEBUG_STOP();
      return 0;
    }
    EVENT_LOG_TRACE(4, DAS,
                    command == CONT_COMMAND_JOB_STOPPED
                        ? "DAS_ReadBlockReply: Got CONT_COMMAND_JOB_STOPPED for job [%d]\n"
                        : "DAS_ReadBlockReply: Got CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY for job [%d]\n",
                    static_cast<int>(job));
    return 1;
  }
  // A data message carries LengthInSectors sectors from byte 512 of the
  // data, into a buffer of AllocMemSize bytes: both must hold them.
  const QWORD bytes = static_cast<QWORD>(static_cast<DWORD>(text.iLengthInSectors)) * DAS_SECTOR_SIZE;
  // Worked example with 512-byte sectors: 8 sectors are 4,096 bytes, so AllocMemSize must be at
  // least 4,096 and the frame at least 4,608 bytes long, counting the text in front. Other
  // commands skip the test because their payload is never copied.
  if (command == CONT_COMMAND_DATA &&
      (text.iLengthInSectors < 0 || text.iAllocMemSize < 0 || bytes > static_cast<QWORD>(text.iAllocMemSize) ||
       bytes + DAS_CONTINUOUS_TEXT_SIZE > reply.dwDataLength)) {
    EVENT_LOG_TRACE(8, DAS,
                    "DAS_ReadBlockReply: Continuous : data of [%d] sectors does not fit AllocMemSize [%d] or the [%d] "
                    "bytes received\n",
                    text.iLengthInSectors, text.iAllocMemSize, static_cast<int>(reply.dwDataLength));
    DAS_DEBUG_STOP();
    return 0;
  }
  CONT_DATA_HEADER_def* record = SCS_S_GetNewContDataForComm();
  if (!record) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Continuous : can't SCS_S_GetNewContDataForComm for command [0x%x]\n",
                    command);
    DAS_DEBUG_STOP();
    return 0;
  }
  record->DataID = text.iDataID;
  record->JOB = text.iJob;
  record->UniqeRelativeTimeStamp = text.iUniqeRelativeTimeStamp;
  record->dwAbsoluteTimeStampInSecs = text.idwAbsoluteTimeStampInSecs;
  record->StartSector = text.llStartSector;
  record->LengthInSectors = text.iLengthInSectors;
  record->DataSignature = text.dwDataSignature;
  record->AllocMemSize = text.iAllocMemSize;
  record->DiskID = text.dwDiskID;
  record->MsgID = text.iMsgID;
  record->dwPeerAddress = dwAddress;
  // The address alone proves nothing for a job that isn't active, so the receiver is told to
  // verify it.
  record->flCheckSender = active ? 0 : 1;
  // Commands other than data are posted with no buffer, so the pointer is cleared rather than left
  // with whatever the record held before.
  record->pbData = nullptr;
  if (command == CONT_COMMAND_DATA) {
    // The buffer gets the announced AllocMemSize, which may exceed the bytes copied below; the
    // tail beyond them is not written here.
    record->pbData = CSM_S_AllocBuffer(static_cast<DWORD>(text.iAllocMemSize));
    if (!record->pbData) {
      if (!SCS_S_ReleaseContDataForComm(record))
        EVENT_LOG_TRACE(8, DAS,
                        "DAS_ReadBlockReply: Continuous : can't SCS_S_ReleaseContDataForComm for command [0x%x]\n",
                        command);
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Continuous : can't SCS_S_GetNewContDataBuffer for command [0x%x]\n",
                      command);
      DAS_DEBUG_STOP();
      return 0;
    }
    if (bytes) memcpy(record->pbData, reply.pbData + DAS_CONTINUOUS_TEXT_SIZE, bytes);
  }
  if (!SCS_S_PostMessage(command, record, job)) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Continuous : can't SCS_S_PostMessage for command [0x%x]\n", command);
    DAS_DEBUG_STOP();
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- chunks

static DAS_COW_DATA_CHUNK_def* DAS_StoreChunk_ASSUME_LOCK(const DAS_REPLY_def& reply, DWORD dwAddress) {
  auto* chunk = static_cast<DAS_COW_DATA_CHUNK_def*>(MEM_S_GetChunk(&DAS_sCOWDataBlockChunkMemoryPool));
  if (!chunk) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Can't allocate a psCOWDataChunk\n");
    return nullptr;
  }
  chunk->dwID = reply.dwRequestID;
  chunk->dwLength = reply.dwDataLength;
  // Stamped per chunk, not per transaction: the expiry judges chunks one by one, and a later chunk
  // doesn't extend the life of an earlier one.
  chunk->dwTimeReceived = DAS_NowSeconds();
  // The frame's status becomes the chunk's place in its transaction: 0 opens it and starts with
  // the command record, 1 continues it, 2 ends it and sets off the processing.
  chunk->dwKind = reply.dwStatus;
  chunk->dwAddress = dwAddress;
  if (reply.dwDataLength) memcpy(chunk->abData, reply.pbData, reply.dwDataLength);
  InsertTailList(&DAS_sCOWDataBlockChunksList, &chunk->sLink);
  return chunk;
}

static int DAS_FreeChunk_ASSUME_LOCK(DAS_COW_DATA_CHUNK_def* psChunk) {
  // Unlinked first because the link lies inside the chunk's own memory. After this call the chunk
  // must not be touched, not even to find its successor, and that holds when the pool reports a
  // failure too.
  RemoveEntryList(&psChunk->sLink);
  return MEM_S_FreeChunk(&DAS_sCOWDataBlockChunkMemoryPool, psChunk);
}

// The next chunk of a transaction after e (the list head: from the start).
static DAS_COW_DATA_CHUNK_def* DAS_NextChunk_ASSUME_LOCK(LIST_ENTRY* e, DWORD dwID, DWORD dwAddress) {
  for (e = e->Flink; e != &DAS_sCOWDataBlockChunksList; e = e->Flink) {
    auto* c = CONTAINING_RECORD(e, DAS_COW_DATA_CHUNK_def, sLink);
    if (c->dwID == dwID && c->dwAddress == dwAddress) return c;
  }
  return nullptr;
}

// A stopped transaction whose first chunk was taken: its other chunks go
// now, since nothing can complete it any more.
static void DAS_DropTransaction_ASSUME_LOCK(DWORD dwID, DWORD dwAddress) {
  // Searches from the head again on each turn, as the entry just freed can't serve as a starting
  // point. An entry is unlinked even if the pool refuses it, so the loop comes to an end.
  while (DAS_COW_DATA_CHUNK_def* c = DAS_NextChunk_ASSUME_LOCK(&DAS_sCOWDataBlockChunksList, dwID, dwAddress))
    DAS_FreeChunk_ASSUME_LOCK(c);
}

// ---------------------------------------------------------------- copy-on-write transactions

// Pours the transaction's chunks into the getters' buffers and posts the
// data to the synchroniser; 1, or 0 when the transaction was refused.
static int DAS_AssembleTransaction_ASSUME_LOCK(DWORD dwID, DWORD dwAddress) {
  const int id = static_cast<int>(dwID);
  DAS_COW_DATA_CHUNK_def* chunk = DAS_NextChunk_ASSUME_LOCK(&DAS_sCOWDataBlockChunksList, dwID, dwAddress);
  // Without the opening chunk there is no record and so no job to abort or repair. The remaining
  // chunks stay listed until they expire.
  if (!chunk || chunk->dwKind != 0) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Could not find first buffer of transaction [%d] \n", id);
    return 0;
  }
  // The head of the stream is the 794-byte record and 230 filler bytes.
  if (chunk->dwLength < VAC_COMMAND_RECORD_SIZE + 230) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: first buffer of transaction [%d] holds only [%d] bytes\n", id,
                    static_cast<int>(chunk->dwLength));
    VAC_AGENT_COMMAND_INFORMATION record;
    // Zeroed first because the chunk may be shorter than the record: arguments that never arrived
    // then read as 0 instead of stack garbage. The agent check that follows keeps such a fragment
    // from aborting a job the sender has no part in.
    memset(&record, 0, sizeof record);
    memcpy(&record, chunk->abData, chunk->dwLength < sizeof record ? chunk->dwLength : sizeof record);
    if (VAC_S_SwapCommand(&record, VAC_SWAP_FROM_WIRE) && DAS_IsAgentOfJob(VAC_S_GetArgument32(&record, 4), dwAddress))
      DAS_RequestJobAbortOrRepair(VAC_S_GetArgument32(&record, 4), nullptr);
    DAS_DropTransaction_ASSUME_LOCK(dwID, dwAddress);
    return 0;
  }
  AGI_COW_NEXT_def getter = {AGI_COWDataCreateCtrlBlock};
  BYTE* first = nullptr;
  BYTE* destination = nullptr;
  DWORD size = 0, used = 0;
  DWORD copies = 0, skip = 0;
  // The common way out once buffers may have been taken: gives up what hangs on the first buffer
  // and removes the chunks still listed. It captures first by reference, so it sees the value at
  // the moment of the call. It does not abort or repair the job.
  auto stop = [&](void) {
    AGI_COWDataAbandon(first);
    DAS_DropTransaction_ASSUME_LOCK(dwID, dwAddress);
    return 0;
  };
  while (chunk) {
    DWORD offset = 0;
    // Each turn does one of three things: passes over filler, fetches a new buffer, or copies. For
    // a first chunk of 2,048 bytes, 794 are copied as the record and 230 skipped, and the other
    // 1,024 go to the buffers fetched next.
    while (offset < chunk->dwLength) {
      if (skip) {
        const DWORD n = chunk->dwLength - offset < skip ? chunk->dwLength - offset : skip;
        offset += n;
        skip -= n;
        continue;
      }
      if (!destination || used == size) {
        // True just once, when the second buffer is about to be asked for: the next copy raises
        // the count to 2. Checking here means that no buffer sized by the record is requested for
        // a sender who isn't an agent of the job.
        if (first && copies == 1) {
          // The record is whole: it names the job, whose agent must be the sender.
          VAC_AGENT_COMMAND_INFORMATION record;
          // Swapped in a local copy because VAC_S_SwapCommand works in place; the buffer in first,
          // which is handed to the getters, stays as received.
          memcpy(&record, first, sizeof record);
          const DWORD job = VAC_S_SwapCommand(&record, VAC_SWAP_FROM_WIRE) ? VAC_S_GetArgument32(&record, 4) : 0;
          if (!DAS_IsAgentOfJob(job, dwAddress)) {
            DAS_RefuseForeignFrame("copy-on-write transaction", job, dwAddress);
            return stop();
          }
        }
        AGI_COW_NEXT_def next = {nullptr};
        BYTE* buffer = nullptr;
        DWORD bufferSize = 0;
        const int r = getter.pfnNext(&next, &buffer, &bufferSize, first);
        // A getter must deliver a buffer, its size and a successor. A zero size would otherwise
        // make this loop fetch buffers without ever consuming a byte.
        if (!r || !next.pfnNext || !buffer || !bufferSize) {
          EVENT_LOG_TRACE(8, DAS,
                          !r                ? "DAS_ReadBlockReply: pGetNextCOWDestinationBufferFunction failed for transaction [%d] \n"
                          : !next.pfnNext   ? "DAS_ReadBlockReply: pGettingNextCowMemomoryFunctionNextFunc is NULL for  transaction [%d] \n"
                                            : "DAS_ReadBlockReply: pbGettingNextCowMemomoryFunctionBuffer is NULL for  transaction [%d] \n",
                          id);
          // The very first call may succeed in giving a buffer and still lack a successor. Noting
          // the buffer here lets stop() give it up.
          if (r && !first) first = buffer;
          return stop();
        }
        getter = next;
        destination = buffer;
        size = bufferSize;
        used = 0;
        if (!first) first = buffer;
        continue;
      }
      // The smaller of the room left and the bytes left. With 212 bytes free in the buffer and 100
      // left in the chunk, 100 are copied, and the next chunk goes on filling the same buffer.
      const DWORD n = size - used < chunk->dwLength - offset ? size - used : chunk->dwLength - offset;
      memcpy(destination + used, chunk->abData + offset, n);
      used += n;
      offset += n;
      if (++copies == 1) {
        // After the record the rest of the 1,024-byte head is filler.
        skip = 230;
        // Forces a new buffer for the bytes behind the filler, so that nothing more is written
        // after the record.
        destination = nullptr;
      }
    }
    const DWORD kind = chunk->dwKind;
    // Looked up before the chunk is freed, since the search starts from its link; the kind is
    // saved above for the same reason.
    DAS_COW_DATA_CHUNK_def* following = DAS_NextChunk_ASSUME_LOCK(&chunk->sLink, dwID, dwAddress);
    if (!DAS_FreeChunk_ASSUME_LOCK(chunk)) {
      EVENT_LOG_TRACE(12, DAS, "DAS_ReadBlockReply: Can't free COW memory from transaction [%d] \n", id);
      return stop();
    }
    if (kind == 2) {
      // Every announced sector must have come, the last one whole.
      COW_DATA* data = used == size ? AGI_COWDataTakeCompleted(reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(first))
                                    : nullptr;
      if (!data) {
        EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: transaction [%d] ended before all its sectors\n", id);
        return stop();
      }
      // From here on the data belongs to the synchroniser's side, and the agent is named by the
      // connection's address rather than by anything in the frame.
      if (!AGI_COWDataDeliver(AGI_S_GetAgentIDByAddress(dwAddress), data)) {
        EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Can't COW_SYNC_S_AddMessage of transaction [%d]\n", id);
        return stop();
      }
      // After delivery just the command record is left to give back. A failure is traced but the
      // transaction still counts as taken, because its data has already been posted.
      if (!MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, first))
        EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Can't MEM_S_FreeChunk of AGI_sAgentCommandsMemoryPool\n");
      return 1;
    }
    chunk = following;
  }
  EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Can't find end of transaction [%d]\n", id);
  return stop();
}

// Chunks are merely stored until the one with status 2 arrives, and the whole transaction is then
// assembled within that call. A result of 1 for an earlier chunk therefore says that it was
// stored, not that the transaction is valid.
static int DAS_CowTransactionFrame_ASSUME_LOCK(const DAS_REPLY_def& reply, DWORD dwAddress) {
  if (!DAS_StoreChunk_ASSUME_LOCK(reply, dwAddress)) return 0;
  if (reply.dwStatus != 2) return 1;
  return DAS_AssembleTransaction_ASSUME_LOCK(reply.dwRequestID, dwAddress);
}

// ---------------------------------------------------------------- quick copy-on-write

// A finalising frame: the job's quick copy-on-write has ended.
static int DAS_QuickCowFinalise_ASSUME_LOCK(DWORD dwJobID, DWORD dwAddress) {
  const int standing = DAS_JobStanding(dwJobID, dwAddress);
  if (standing == DAS_JOB_FOREIGN) {
    DAS_RefuseForeignFrame("finalising quick COW block", dwJobID, dwAddress);
    return 0;
  }
  if (standing != DAS_JOB_ACTIVE) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply : Sorry, don't know this job [%d]\n", static_cast<int>(dwJobID));
    return 0;
  }
  EVENT_LOG_TRACE(4, DAS, "DAS_ReadBlockReply: received finilizing COW block for job %d\n", static_cast<int>(dwJobID));
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The job is looked up again because the semaphore was released after the standing was found,
  // and the job may have left the active queue since. In that case nothing is posted and the
  // result is 0.
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  // Set before the message is posted. The value 2 is final as far as this file goes:
  // DAS_QuickCowBlock_ASSUME_LOCK won't lower it to 1 for a block that comes later.
  if (job) St(job->sDataMoverB.sCow.eQuickCOWOnThisJob, DWORD{2});
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // The record stays while the job's data connection feeds it: the post
  // needs no queue lock.
  const int r = job ? DM_S_PostMessage(job, DM_QUICK_COW_JOB_FINILIZE, nullptr, 0) : 0;
  if (!r)
    EVENT_LOG_TRACE(8, DAS,
                    "DAS_ReadBlockReply : failed to post perform RefineAndFinilizingIfNeeded on receiving finilizing "
                    "quick COW block\n");
  return r;
}

// What the first chunk of a quick transaction told.
struct DAS_QUICK_COW_def {
  bool flSeen;
  DWORD dwJobID;
  DWORD dwCowID;
  DWORD dwDiskSignature;
  QWORD qwSector;
};

// The first chunk's record; 1 when the transaction may go on. A refused one
// stops the transaction through DAS_RequestJobAbortOrRepair (when its
// sender is an agent of the job).
static int DAS_QuickCowFirst_ASSUME_LOCK(const DAS_COW_DATA_CHUNK_def* psChunk, DWORD dwAddress,
                                         DAS_QUICK_COW_def* psQuick, int* pflClose) {
  VAC_AGENT_COMMAND_INFORMATION record;
  memset(&record, 0, sizeof record);
  memcpy(&record, psChunk->abData, psChunk->dwLength < sizeof record ? psChunk->dwLength : sizeof record);
  if (!VAC_S_SwapCommand(&record, VAC_SWAP_FROM_WIRE)) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: error in VAC-Swap. Closing client DAS connection\n");
    *pflClose = 1;
    return 0;
  }
  const DWORD job = VAC_S_GetArgument32(&record, 4);
  const int standing = DAS_JobStanding(job, dwAddress);
  // Stopping here without an abort matters: the job number comes from the frame itself, and acting
  // on it would let a connection disturb a job it has no share in.
  if (standing == DAS_JOB_FOREIGN || standing == DAS_JOB_UNKNOWN) {
    // Nothing here says the sender works for that job: the job is left alone.
    DAS_RefuseForeignFrame("quick COW transaction", job, dwAddress);
    return 0;
  }
  const bool valid = record.dwCommandCode.get() == AGI_COW_DATA_COMMAND &&
                     VAC_S_GetArgument32(&record, 0) == AGI_COW_DATA_SUB_CODE;
  // A finished job reaches this point too. Its late data can't be applied, so the request below
  // schedules a repair for it, while a malformed command on an active job leads to an abort.
  if (!valid || standing != DAS_JOB_ACTIVE) {
    if (!valid)
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: invalid parameter (line %d)\n", __LINE__);
    else
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply : Sorry, don't know this job [%d]\n", static_cast<int>(job));
    if (!DAS_RequestJobAbortOrRepair(job, nullptr))
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: DAS_RequestJobAbortOrRepair failed on Job [%d]\n",
                      static_cast<int>(job));
    return 0;
  }
  const DWORD queue = VAC_S_GetArgument32(&record, 16);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* j = JOB_S_GetActiveJobByID(job)) {
    // The reported queue length is noted for all registered agents of the job, not just the one
    // that sent it, together with the time so that readers can judge its age.
    for (LIST_ENTRY* e = j->sAgentsList.Flink; e && e != &j->sAgentsList; e = e->Flink) {
      AGI_AGENT_INFORMATION_def* a =
          AGI_GetAgentInformationByID(CONTAINING_RECORD(e, JOB_AGENT_INFO_def, sListEntry)->dwAgentID);
      if (!a) continue;
      St(a->dwDASQueueLength, queue);
      St(a->tDASQueueLengthTime, DAS_NowSeconds());
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // Set only after all checks have passed, as the block handler trusts the job and position stored
  // beside it.
  psQuick->flSeen = true;
  psQuick->dwJobID = job;
  psQuick->dwCowID = VAC_S_GetArgument32(&record, 8);
  psQuick->dwDiskSignature = VAC_S_GetArgument32(&record, 12);
  psQuick->qwSector = VAC_S_GetArgument64(&record, 20);
  return 1;
}

// One following or last block to the data mover; 1, 0 stops the transaction.
static int DAS_QuickCowBlock_ASSUME_LOCK(const DAS_COW_DATA_CHUNK_def* psChunk, DAS_QUICK_COW_def* psQuick) {
  const DWORD job = psQuick->dwJobID;
  // A short block would leave part of the storage block unwritten, so the job's data counts as
  // lost. Bytes beyond the block size are ignored.
  if (psChunk->dwLength < DM_STORAGE_BLOCK_SIZE) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: job %d, quick COW block of only %d bytes\n", static_cast<int>(job),
                    static_cast<int>(psChunk->dwLength));
    if (!DAS_RequestJobAbortOrRepair(job, nullptr))
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: DAS_RequestJobAbortOrRepair failed on Job [%d]\n",
                      static_cast<int>(job));
    return 0;
  }
  BYTE* block = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
  if (!block) {
    EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply : Could not get a psStorageBlockControl in job \n");
    // Running out of storage blocks is treated as a failure of the whole channel, not of one job:
    // no abort is requested, and the flag raised here makes the caller drop the transaction.
    DAS_FatalStop(__FILE__, __LINE__);
    return 0;
  }
  // Copied into a block of the data mover's pool because the chunk goes back to its own pool right
  // after this call.
  memcpy(block, psChunk->abData, DM_STORAGE_BLOCK_SIZE);
  if (!DM_COW_S_CowData(job, psQuick->qwSector, block, 1, psQuick->dwDiskSignature, 1)) {
    // The block is still ours when the data mover refuses it. On success it is left alone, since
    // it has been handed over.
    MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, block);
    EVENT_LOG_TRACE(8, DAS,
                    psChunk->dwKind == 2 ? "DAS_ReadBlockReply: job %d, failed to send QUICK COW data to Data Mover\n"
                                         : "DAS_ReadBlockReply: job %d, failed to perform DM_COW_S_CowData",
                    static_cast<int>(job));
    DAS_RequestJobAbortOrRepair(job, nullptr);
    return 0;
  }
  // Moves on by one block measured in sectors. With 64 KB blocks and 512-byte sectors that is 128,
  // so a block at sector 1000 is followed by one at 1128.
  psQuick->qwSector += DM_STORAGE_BLOCK_SIZE / DAS_SECTOR_SIZE;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* j = JOB_S_GetActiveJobByID(job))
    if (Ld(j->sDataMoverB.sCow.eQuickCOWOnThisJob) != 2) St(j->sDataMoverB.sCow.eQuickCOWOnThisJob, DWORD{1});
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return 1;
}

static int DAS_QuickCowFrame_ASSUME_LOCK(const DAS_REPLY_def& reply, DWORD dwAddress, int* pflClose) {
  // Handled before any chunk is stored, as this frame stands alone and its request ID means
  // something else.
  if (reply.dwStatus == 3) return DAS_QuickCowFinalise_ASSUME_LOCK(reply.dwRequestID, dwAddress);
  if (!DAS_StoreChunk_ASSUME_LOCK(reply, dwAddress)) return 0;
  if (reply.dwStatus != 2) return 1;
  const DWORD id = reply.dwRequestID;
  DAS_QUICK_COW_def quick = {};
  DAS_COW_DATA_CHUNK_def* chunk = DAS_NextChunk_ASSUME_LOCK(&DAS_sCOWDataBlockChunksList, id, dwAddress);
  while (chunk) {
    const DWORD kind = chunk->dwKind;
    int ok = 1;
    if (kind == 0) {
      ok = DAS_QuickCowFirst_ASSUME_LOCK(chunk, dwAddress, &quick, pflClose);
    } else if (kind == 1 || kind == 2) {
      // Without the opening record there is neither a job nor a sector for the block. This is also
      // a breach of the protocol, so the connection is to be closed.
      if (!quick.flSeen) {
        EVENT_LOG_TRACE(8, DAS,
                        kind == 2 ? "DAS_ReadBlockReply: transaction 0x%X started with last block. Closing client DAS "
                                    "connection\n"
                                  : "DAS_ReadBlockReply: transaction 0x%X started with no first block. Closing client "
                                    "DAS connection\n",
                        id);
        *pflClose = 1;
        return 0;
      }
      ok = DAS_QuickCowBlock_ASSUME_LOCK(chunk, &quick);
    } else {
      EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: invalid parameter %d (line %d). Closing client connection\n",
                      static_cast<int>(kind), __LINE__);
      *pflClose = 1;
      DAS_DropTransaction_ASSUME_LOCK(id, dwAddress);
      return 0;
    }
    // The successor must be found while this chunk is still linked.
    DAS_COW_DATA_CHUNK_def* following = DAS_NextChunk_ASSUME_LOCK(&chunk->sLink, id, dwAddress);
    if (!DAS_FreeChunk_ASSUME_LOCK(chunk)) {
      EVENT_LOG_TRACE(12, DAS, "DAS_ReadBlockReply: Can't free COW memory from transaction [%d]\n",
                      static_cast<int>(id));
      return 0;
    }
    // Tested after the current chunk is freed, so that the drop has only the remaining ones to
    // remove. Blocks the data mover accepted earlier are not taken back; the handlers above
    // request the abort or repair where one is due.
    if (!ok || DAS_flFatalStop.load(std::memory_order_relaxed)) {
      DAS_DropTransaction_ASSUME_LOCK(id, dwAddress);
      return 0;
    }
    if (kind == 2) return 1;
    chunk = following;
  }
  EVENT_LOG_TRACE(8, DAS, "DAS_ReadBlockReply: Can't find end of transaction [%d]\n", static_cast<int>(id));
  return 0;
}

// ---------------------------------------------------------------- entry points

int DAS_AgentData_ASSUME_LOCK(int iKind, const DAS_REPLY_def& reply, DWORD dwAddress, int* pflClose) {
  *pflClose = 0;
  // Once stopped, no more data is accepted, so nothing is acknowledged that the coming reset would
  // lose.
  if (DAS_flFatalStop.load(std::memory_order_relaxed)) return 0;
  switch (iKind) {
    case DAS_FRAME_CONTINUOUS:
      return DAS_ContinuousFrame_ASSUME_LOCK(reply, dwAddress);
    case DAS_FRAME_COW_TRANSACTION:
      return DAS_CowTransactionFrame_ASSUME_LOCK(reply, dwAddress);
    // Of the three kinds only this one can ask for the connection to be closed; for the others a
    // refusal leaves pflClose at 0.
    case DAS_FRAME_QUICK_COW:
      return DAS_QuickCowFrame_ASSUME_LOCK(reply, dwAddress, pflClose);
    default:
      return 0;
  }
}

// Covers assembled and quick transactions alike, as both share the list. Only an opening chunk
// names a job, so only its expiry leads to an abort or repair; the others are simply freed.
void DAS_RemoveZombiCOWChunks_ASSUME_LOCK(void) {
  const DWORD now = DAS_NowSeconds();
  LIST_ENTRY* e = DAS_sCOWDataBlockChunksList.Flink;
  while (e && e != &DAS_sCOWDataBlockChunksList) {
    auto* c = CONTAINING_RECORD(e, DAS_COW_DATA_CHUNK_def, sLink);
    // Stepped on before the entry may be unlinked and freed.
    e = e->Flink;
    // A chunk is kept up to and including its limit: with an expiry of 60 seconds, one received at
    // 1000 survives at 1060 and goes at 1061. The sum is formed in 64 bits so that it can't wrap
    // round and expire a fresh chunk.
    if (static_cast<QWORD>(c->dwTimeReceived) + DAS_COW_CHUNK_EXPIRY_SECONDS >= now) continue;
    EVENT_LOG_TRACE(14, DAS,
                    "DAS_S_RemoveZombiCOWChunk : Getting rid of COW chunk [%d] %d secs passed and no answer from agent \n",
                    static_cast<int>(c->dwID), static_cast<int>(now - c->dwTimeReceived));
    RemoveEntryList(&c->sLink);
    if (c->dwKind == 0) {
      VAC_AGENT_COMMAND_INFORMATION record;
      memset(&record, 0, sizeof record);
      memcpy(&record, c->abData, c->dwLength < sizeof record ? c->dwLength : sizeof record);
      int failed = 0;
      // An unreadable record hides which job lost its data, so no job can be aborted for it; that
      // counts as a failure and leads to the reset below.
      if (!VAC_S_SwapCommand(&record, VAC_SWAP_FROM_WIRE)) {
        EVENT_LOG_TRACE(14, DAS, "DAS_S_RemoveZombiStorageBlockNodes: error in VAC-Swap\n");
        failed = 1;
      } else {
        const DWORD job = VAC_S_GetArgument32(&record, 4);
        // Only an agent of the job can have a job's data lost.
        if (DAS_IsAgentOfJob(job, c->dwAddress)) DAS_RequestJobAbortOrRepair(job, &failed);
      }
      // Reached when a running job could not be aborted, since it might otherwise finish as good
      // with blocks missing. A repair that couldn't be scheduled doesn't set the flag and so
      // doesn't stop the server.
      if (failed) {
        EVENT_LOG_TRACE(18, DAS,
                        "DAS_S_RemoveZombiCOWChunk : Brisko Server will reset due a failure to abort a job (can cause "
                        "inconsistency)\n");
        DAS_FatalStop(__FILE__, __LINE__);
      }
    }
    if (!MEM_S_FreeChunk(&DAS_sCOWDataBlockChunkMemoryPool, c))
      EVENT_LOG_TRACE(14, DAS, "DAS_S_RemoveZombiStorageBlockNodes: Could not free memory of psCowDataChunk\n");
  }
}

// Empties the list without aborting or repairing any job. The null test allows a call before the
// list head has been initialised.
void DAS_FreeAllCOWChunks_ASSUME_LOCK(void) {
  while (DAS_sCOWDataBlockChunksList.Flink && !IsListEmpty(&DAS_sCOWDataBlockChunksList))
    DAS_FreeChunk_ASSUME_LOCK(CONTAINING_RECORD(DAS_sCOWDataBlockChunksList.Flink, DAS_COW_DATA_CHUNK_def, sLink));
}
