// The data mover's block I/O on volumes and megablock files, the free-space
// check that starts a snapshot's reads, and the removal and renaming of job
// folders in the repository.
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmBlockIter.h"

#include "admin/AdvancedSearch.h"
#include "datamover/DmPost.h"
#include "datamover/DmSignature.h"
#include "datamover/FSI.h"
#include "foundation/HandleMgr.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "repository/FsiAio.h"
#include "repository/BlockMapRecords.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSIO.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reply commands of the data mover.
constexpr DWORD kReadNextBlock = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK;
constexpr DWORD kReadNextRepositoryBlock = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK;
constexpr DWORD kReadNextBlockReply = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK_REPLY;
constexpr DWORD kWriteBlockReply = DM_EXECUTION_JOB_FILESYSTEM_WRITE_BLOCK_REPLY;
constexpr DWORD kReadNextRepositoryBlockReply = DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_REPOSITORY_BLOCK_REPLY;
constexpr DWORD kDifferentialReadRepositoryBlockReply = DM_DIFFERENTIAL_READ_REPOSITORY_BLOCK_REPLY;
constexpr DWORD kDifferentialReadBlockReply = DM_DIFFERENTIAL_READ_BLOCK_REPLY;
constexpr DWORD kProtectedReadBlockReply = DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY;

// Packs the block pointer, the result and a zero offset into a message for the data mover. The
// payload is zeroed in full, so the bytes behind the reply structure are defined, and the
// structure has to fit in DM_MESSAGE_PAYLOAD_SIZE because memcpy checks nothing.
int PostBlockReply(JOB_RECORD_def* psJob, DWORD dwCommand, DM_STORAGE_BLOCK_CONTROL_def* psBlock, DWORD dwResult) {
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  DM_BLOCK_REPLY_PAYLOAD_def reply{psBlock, dwResult, 0};
  memcpy(payload, &reply, sizeof reply);
  return DM_S_PostMessage(psJob, dwCommand, payload, 0);
}

// Closes a request's file handle and, after a failure, the file itself.
void CloseFile(INT hFile, const char* pszPath) {
  // -1 stands for "no handle" throughout this layer, and a null path skips the close by name.
  if (hFile != -1) HANDLE_MGR_Close(hFile);
  if (pszPath) HANDLE_MGR_CloseByName(pszPath);
}

// A request on an open file (an all-ones offset appends). It holds no lock
// while it runs: the handle keeps the file open, and the I/O threads order
// appends to one file themselves.
void FillRequest(FSI_AIO_MESSAGE_def* r, DWORD dwType, DM_STORAGE_BLOCK_CONTROL_def* psBlock, INT h, QWORD qwOffset,
                 void* pBuffer, DWORD dwSectors) {
  // Clears the job, the job ID and both completion callbacks too, so callers set those after this
  // call; set earlier, they would be wiped here.
  memset(r, 0, sizeof *r);
  r->dwType = dwType;
  r->pContext = psBlock;
  r->hLock = nullptr;
  r->hFile = h;
  // The offset travels as two 32-bit halves: 0x100000200 becomes low 0x200 and high 1. For an
  // append both halves take the marker.
  r->dwOffsetLow = qwOffset == FSI_APPEND_OFFSET ? FSI_AIO_APPEND : static_cast<DWORD>(qwOffset);
  r->dwOffsetHigh = qwOffset == FSI_APPEND_OFFSET ? FSI_AIO_APPEND : static_cast<DWORD>(qwOffset >> 32);
  r->pBuffer = pBuffer;
  r->dwSectors = dwSectors;
}

// Completion of a queued read, given the control block that FillRequest stored as context. A null
// context is tolerated: the reply function returns 0 for it and the second test stops there.
void OnReadRepositoryBlock(DWORD dwResult, void* pContext, DWORD dwError) {
  auto* b = static_cast<DM_STORAGE_BLOCK_CONTROL_def*>(pContext);
  // A protected read whose reply is lost would otherwise keep the
  // synchroniser's read (and its buffer) until the job's release.
  if (!FSI_S_ReplyReadRepositoryBlock(dwResult, b, dwError) && b && b->dwKind == DM_BLOCK_KIND_PROTECTED_READ)
    DM_S_ProtectedReadReplyNotPosted(b);
}

// Completion of a queued write. The high half is widened to 64 bits before the shift, since
// shifting a 32-bit value by 32 is undefined; high 1 and low 0x200 give 0x100000200 again.
void OnWriteRepositoryBlock(DWORD dwResult, void* pContext, DWORD dwLow, DWORD dwHigh, DWORD dwError) {
  FSI_S_ReplyWriteRepositoryBlock(dwResult, static_cast<DM_STORAGE_BLOCK_CONTROL_def*>(pContext),
                                  (QWORD{dwHigh} << 32) | dwLow, dwError);
}

// Matches the callback signature of the volume layer and hands its status on unchanged as the
// result of the reply.
void OnReadBlock(DWORD dwStatus, void* pArgument) {
  FSI_S_ReplyReadBlock(dwStatus, static_cast<DM_STORAGE_BLOCK_CONTROL_def*>(pArgument));
}

void OnWriteBlock(DWORD dwStatus, void* pArgument) {
  FSI_S_ReplyWriteBlock(dwStatus, static_cast<DM_STORAGE_BLOCK_CONTROL_def*>(pArgument));
}

// Serves both repository reads. With a control block the read is queued and its outcome arrives as
// a message, so 1 means that a reply is on its way, even one that reports a failed open. Without a
// control block the read runs here and 1 means that the buffer is filled. 0 and -1 mean that no
// reply was posted; -1 is kept for a request the queue refused.
int ReadRepositoryBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset, int iMode,
                        void* pBuffer, DWORD dwSectors) {
  // A missing path is handled like a file that can't be opened.
  const INT h = pszPath ? HANDLE_MGR_OpenFileInRepository(pszPath, iMode, 0, 0) : -1;
  if (h == -1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadRepositoryBlock: Can't open file [%s] for reading \n", pszPath ? pszPath : "");
    if (!psBlock) return 0;
    // Cleared before the reply, which closes any handle other than -1 that it finds in the block
    // and would otherwise close a stale one.
    psBlock->hFile = -1;
    if (FSI_S_ReplyReadRepositoryBlock(FSI_RESULT_OPEN_FAILED, psBlock, 0)) return 1;
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadRepositoryBlock: Can't open file and FSI_S_ReplyReadRepositoryBlock \n");
    return 0;
  }
  // The synchronous request lives on the stack, so that form works without the AIO queue.
  FSI_AIO_MESSAGE_def sync{};
  auto* r = psBlock ? static_cast<FSI_AIO_MESSAGE_def*>(FSI_AIO_MsgQ ? MSGQ_S_GetChunkForMessage(FSI_AIO_MsgQ) : nullptr)
                    : &sync;
  // Reached for queued reads alone, as the stack request is never null. The file was opened above
  // and no completion will run to close it, so it is closed here.
  if (!r) {
    CloseFile(h, pszPath);
    EVENT_LOG_TRACE(14, FSI, "Can't allocate free AIO Request for file [%s] for reading \n", pszPath);
    return 0;
  }
  FillRequest(r, FSI_AIO_READ, psBlock, h, qwOffset, pBuffer, dwSectors);
  r->pfnReadCompletion = OnReadRepositoryBlock;
  if (psBlock) {
    r->dwJobID = psBlock->dwJobID;
    // For blocks of other kinds the job pointer stays null, as FillRequest left it.
    if (psBlock->dwKind == DM_BLOCK_KIND_DATA_MOVER) r->pJob = psBlock->psJob;
    // Stored before the post: once the request is queued an I/O thread may complete it at once,
    // and the reply closes the handle it finds here. Set afterwards, the handle could be missed or
    // a closed one written back.
    psBlock->hFile = h;
    if (!MSGQ_S_PostMessage(FSI_AIO_MsgQ, r, 0)) {
      // No completion will run for a refused request, so the handle is taken back from the block
      // before it is closed; a later reply on the block then can't close it a second time.
      psBlock->hFile = -1;
      CloseFile(h, pszPath);
      EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadRepositoryBlock : can't post AIO message \n");
      return -1;
    }
    return 1;
  }
  // Synchronous: in the caller's thread, under no lock of this layer.
  DWORD error = 0;
  const DWORD result = FSI_AIO_S_FSRead(r, &error);
  // Closed before the result is looked at, so that a failed read does not leave the handle open. A
  // failed close makes the whole read fail, even if the data arrived.
  if (HANDLE_MGR_Close(h) == -1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadRepositoryBlock : Sorry, can't REP_FSI_S_CloseFileInRepository job \n");
    return 0;
  }
  if (result != FSI_AIO_OK) {
    HANDLE_MGR_CloseByName(pszPath);
    return 0;
  }
  return 1;
}

}  // namespace

// The order of the %s fields has to match the arguments of CLOG_Add in LocationFull: location,
// limit, free space. The two numbers are strings as well, because they are formatted before the
// call.
int FSI_S_RegisterMessages(void) {
  static const ML_CAT_MESSAGE_def kMessages[] = {
      {FSI_CLOG_LOCATION_FULL,
       "QVS7514E The repository location %s is full: its size limit is %s GB and it should have %s GB free. "
       "The location was moved to the end of the placement order."},
      {FSI_EVENT_NOT_ENOUGH_SPACE, "QVS7016E The repository does not have enough free space for the job."},
      {FSI_EVENT_MAP_FAILED, "QVS7017E The map of the volume's used blocks could not be built."},
  };
  return ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
}

// ---- volumes

int FSI_S_ReadBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                    QWORD qwFirstSector, DWORD dwSectors) {
  // The volume layer returns 0 for success, the reverse of the functions here. When the read can't
  // be started this function posts no reply itself, and the caller learns of it from the 0.
  if (DC_S_ReadLogicalBlock(qwFirstSector, dwSectors, pBuffer, psVolume, OnReadBlock, psBlock) != 0) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReadBlock: Sorry,can't read from volume [%x] \n",
                    psVolume ? static_cast<unsigned>(psVolume->dwVolumeSignature) : 0u);
    return 0;
  }
  return 1;
}

// Runs as the completion of a volume read. A reply for a job that is no longer active is dropped
// and still returns 1, as there is nobody left to tell; 0 is left for a null block or a message
// that could not be posted.
int FSI_S_ReplyReadBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  if (!psBlock) return 0;
  if (!JOB_S_IsJobActive(psBlock->dwJobID, psBlock->psJob)) {
    EVENT_LOG_TRACE(4, FSI, "FSI_S_ReplyReadBlock: From unknown JOB [%d] <> [%d]\n", static_cast<int>(psBlock->dwJobID),
                    psBlock->psJob ? static_cast<int>(psBlock->psJob->Id) : -1);
    // A differential's read of a live block is counted nowhere: the job may
    // have ended while it ran, and nothing else would return its buffers.
    if (psBlock->dwState == DM_BLOCK_CONTROL_STATE_DIFFERENTIAL) {
      // The data buffer goes back to its pool before the control block that points to it; in the
      // other order the pointer would be read from a freed block.
      if (psBlock->pbData) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, psBlock->pbData);
      psBlock->pbData = nullptr;
      DM_S_FreeStorageBlock(psBlock);
    }
    return 1;
  }
  // Both kinds of read share this completion, so the state of the block decides which handler of
  // the data mover gets the data.
  const DWORD command =
      psBlock->dwState == DM_BLOCK_CONTROL_STATE_DIFFERENTIAL ? kDifferentialReadBlockReply : kReadNextBlockReply;
  if (!PostBlockReply(psBlock->psJob, command, psBlock, dwResult)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplayReadBlock: Can't post message.\n");
    return 0;
  }
  return 1;
}

int FSI_S_WriteBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                     QWORD qwFirstSector, DWORD dwSectors, int flAgentWrites) {
  // As with volume reads, 0 from the lower layer is success, while this function returns 1 for it.
  if (FS_IO_S_WriteLogicalBlock(qwFirstSector, dwSectors, pBuffer, psVolume, OnWriteBlock, psBlock, flAgentWrites) !=
      0) {
    EVENT_LOG_TRACE(14, FSI, "Sorry,can't write to volume [%x] , Sector [%lld] \n",
                    psVolume ? static_cast<unsigned>(psVolume->dwVolumeSignature) : 0u,
                    static_cast<long long>(qwFirstSector));
    return 0;
  }
  return 1;
}

// Unlike the read reply, this one does not test whether the job is active and posts without a job
// record; what the handler gets is the block, the result and a zero offset.
int FSI_S_ReplyWriteBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  if (!PostBlockReply(nullptr, kWriteBlockReply, psBlock, dwResult)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplyWriteBlock: Can't post message.\n");
    return 0;
  }
  return 1;
}

// ---- megablock files

int FSI_S_ReadRepositoryBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset,
                              void* pBuffer, DWORD dwSectors) {
  return ReadRepositoryBlock(psBlock, pszPath, qwOffset, FSI_OPEN_READ, pBuffer, dwSectors);
}

// Differs from FSI_S_ReadRepositoryBlock in the open mode alone; the rules for a null control
// block, the return values and the closing of the handle are the same.
int FSI_S_ReadRepositoryBlockWritePermit(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset,
                                         void* pBuffer, DWORD dwSectors) {
  return ReadRepositoryBlock(psBlock, pszPath, qwOffset, FSI_OPEN_READ_WRITE_PERMIT, pBuffer, dwSectors);
}

// Ends a queued repository read: closes the file, then posts the result in the form that the
// block's kind and state call for. It also runs directly from ReadRepositoryBlock when the open
// fails, then with no handle to close.
int FSI_S_ReplyReadRepositoryBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock, DWORD dwError) {
  if (!psBlock) return 0;
  // The file is closed before the post, because the receiver may start using the block as soon as
  // the message is out.
  if (psBlock->hFile != -1) {
    HANDLE_MGR_Close(psBlock->hFile);
    psBlock->hFile = -1;
  }
  int posted;
  // A protected read has a payload layout of its own, in which the block travels as psNode, so it
  // can't go through PostBlockReply.
  if (psBlock->dwKind == DM_BLOCK_KIND_PROTECTED_READ) {
    BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
    DM_PROTECTED_READ_REPLY_PAYLOAD_def reply{};
    reply.psNode = psBlock;
    reply.dwResult = dwResult;
    memcpy(payload, &reply, sizeof reply);
    posted = DM_S_PostMessage(nullptr, kProtectedReadBlockReply, payload, 0);
  } else {
    DWORD command = kReadNextRepositoryBlockReply;
    // Tested before the error code, so a differential read keeps its original result. With result
    // 5 and error EINVAL, a differential reply carries 5 and an ordinary one carries EINVAL.
    if (psBlock->dwState == DM_BLOCK_CONTROL_STATE_DIFFERENTIAL) {
      command = kDifferentialReadRepositoryBlockReply;
    } else if (dwResult != 0 && dwError == EINVAL) {
      // Reported as such, so that no repair is asked for it.
      dwResult = EINVAL;
    }
    posted = PostBlockReply(nullptr, command, psBlock, dwResult);
  }
  if (!posted) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplyReadRepositoryBlock: Can't post message.\n");
    return 0;
  }
  return 1;
}

// Queues a write to a megablock file, which is created if need be. There is no synchronous form,
// so a null block is refused. The return values follow ReadRepositoryBlock: 1 when a reply will
// come or was posted, 0 or -1 when none was.
int FSI_S_WriteRepositoryBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock, const char* pszPath, QWORD qwOffset,
                               void* pBuffer, DWORD dwSectors, DWORD dwJobID, JOB_RECORD_def* psJob) {
  if (!psBlock) return 0;
  const INT h = pszPath ? HANDLE_MGR_OpenFileInRepository(pszPath, FSI_OPEN_WRITE_CREATE, 0, 0) : -1;
  if (h == -1) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_WriteRepositoryBlock: Can't open file [%s] for writing \n", pszPath ? pszPath : "");
    // As for reads, the reply must not find an old handle to close.
    psBlock->hFile = -1;
    if (FSI_S_ReplyWriteRepositoryBlock(FSI_RESULT_OPEN_FAILED, psBlock, 0, 0)) return 1;
    EVENT_LOG_TRACE(14, FSI, "FSI_S_WriteRepositoryBlock: Can't open file for writing and "
                    "FSI_S_ReplyWriteRepositoryBlock\n");
    return 0;
  }
  auto* r = static_cast<FSI_AIO_MESSAGE_def*>(FSI_AIO_MsgQ ? MSGQ_S_GetChunkForMessage(FSI_AIO_MsgQ) : nullptr);
  if (!r) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_WriteRepositoryBlock: Can't allocate free AIO Request for file [%s] for reading \n",
                    pszPath);
    CloseFile(h, pszPath);
    return 0;
  }
  FillRequest(r, FSI_AIO_WRITE, psBlock, h, qwOffset, pBuffer, dwSectors);
  r->pfnWriteCompletion = OnWriteRepositoryBlock;
  // The job comes from the arguments here, not from the control block as it does for reads.
  r->dwJobID = dwJobID;
  r->pJob = psJob;
  // Has to be in place before the post: the completion closes this handle and, when the disk is
  // full, looks up the location through it.
  psBlock->hFile = h;
  if (!MSGQ_S_PostMessage(FSI_AIO_MsgQ, r, 0)) {
    psBlock->hFile = -1;
    CloseFile(h, pszPath);
    EVENT_LOG_TRACE(14, FSI, "FSI_S_WriteRepositoryBlock: can't post AIO message \n");
    return -1;
  }
  return 1;
}

// A location that ran out of space goes to the back of the placement order,
// the customer log says so and the job ends.
static void LocationFull(DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  const DWORD job = psBlock->dwJobID;
  DWORD location = 0;
  // The location is found through the open file, so this function has to run before the reply
  // closes the handle.
  if (!HANDLE_MGR_S_GetLocationIDFromHandle(psBlock->hFile, &location)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplyWriteRepositoryBlock: HANDLE_MGR_S_GetLocationIDFromHandle failed, job [%d], "
                    "file handle %d\n", static_cast<int>(job), static_cast<int>(psBlock->hFile));
  } else {
    char name[32];
    snprintf(name, sizeof name, "0x%x", static_cast<unsigned>(location));
    // Path and sizes start out empty and zero, so that a failed lookup still leaves something
    // printable: the log entry then names the location by its hexadecimal ID.
    char path[REP_LOCATION_PATH_SIZE] = {};
    LONGLONG limit = 0, free = 0;
    if (!REP_DB_MoveLocationToBackOfList(REPLIB_LISTMGR_szRepositoryName, location, path, &limit, &free))
      EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplyWriteRepositoryBlock: REP_DB_MoveLocationToBackOfList failed for %s\n",
                      name);
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplyWriteRepositoryBlock: For JOB [%d], there was a write error because there was "
                    "not enough space in repository '%s' (0x%x). Size Limit is [%lld] sectors, Free Space Should be "
                    "[%lld] sectors\n", static_cast<int>(job), name, static_cast<unsigned>(location),
                    static_cast<long long>(limit), static_cast<long long>(free));
    char gbLimit[ML_CAT_NUMBER_MIN_SIZE], gbFree[ML_CAT_NUMBER_MIN_SIZE];
    const QWORD gib = 1024ull * 1024 * 1024;
    // Sectors of 512 bytes become whole GB, rounded down, with negative sizes shown as 0. For
    // example, 209715200 sectors are 107374182400 bytes, which gives 100; 2097151 sectors, one
    // short of a GB, give 0.
    ml_catNumFormatUint64ToString(static_cast<QWORD>(limit > 0 ? limit : 0) * 512 / gib, gbLimit, sizeof gbLimit, 0);
    ml_catNumFormatUint64ToString(static_cast<QWORD>(free > 0 ? free : 0) * 512 / gib, gbFree, sizeof gbFree, 0);
    CLOG_Add(FSI_CLOG_LOCATION_FULL, path[0] ? path : name, gbLimit, gbFree);
  }
  // Outside the branches above: the job ends even if the location could not be identified.
  JOB_S_AbortEx(job, FSI_EVENT_NOT_ENOUGH_SPACE);
}

// Ends a repository write. The block goes on to the signature step instead of straight back to the
// data mover, and it does so for failed writes too, with the result in the payload.
int FSI_S_ReplyWriteRepositoryBlock(DWORD dwResult, DM_STORAGE_BLOCK_CONTROL_def* psBlock, QWORD qwOffset,
                                    DWORD dwError) {
  if (!psBlock) return 0;
  // Comes before the disk-full test, which reads the state through the job pointer. For an
  // inactive job the handle is closed and nothing is posted.
  if (!JOB_S_IsJobActive(psBlock->dwJobID, psBlock->psJob)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplyWriteRepositoryBlock: From unknown JOB [%d] <> [%d]\n",
                    static_cast<int>(psBlock->dwJobID), psBlock->psJob ? static_cast<int>(psBlock->psJob->Id) : -1);
    if (psBlock->hFile != -1) HANDLE_MGR_Close(psBlock->hFile);
    psBlock->hFile = -1;
    return 1;
  }
  // Must stay ahead of the close below, since LocationFull needs the open handle. The state test
  // keeps a job that is no longer running from moving its location and being aborted again by
  // further writes that fail.
  if (dwResult != 0 && dwError == ENOSPC && psBlock->psJob->eState == JOB_STATE_RUNNING) LocationFull(psBlock);
  if (psBlock->hFile != -1) {
    HANDLE_MGR_Close(psBlock->hFile);
    psBlock->hFile = -1;
  }
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  DM_BLOCK_REPLY_PAYLOAD_def reply{psBlock, dwResult, qwOffset};
  memcpy(payload, &reply, sizeof reply);
  if (!DM_SIGNATURE_S_PostMessage(DM_SIGNATURE_CALCULATE_BLOCK, payload, psBlock)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_ReplaWriteRepositoryBlock: Can't post message uisng DM_SIGNATURE_S_PostMessage.\n");
    return 0;
  }
  return 1;
}

// ---- space and job folders

// A differential job whose blocks wait for comparison asks for signatures
// before any read: the build step runs on "tDM" (this runs on the scan
// thread, and the step's own continuation and replies are already there).
static bool DifferentialWaits(const JOB_RECORD_def* psJob) {
  return psJob->eType == JOB_TYPE_SNAPSHOT && psJob->eSubType == JOB_SUB_TYPE_DIFFERENTIAL &&
         psJob->sDataMoverA.dwBlocksWaitingForCompare > 0;
}

// Returns 1 once the request is queued; the signatures themselves are computed later, on the
// thread that takes the message.
static int AskForSignatures(JOB_RECORD_def* psJob) {
  if (DM_S_PostMessage(psJob, DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES, nullptr, 0)) return 1;
  EVENT_LOG_TRACE(14, FSI, "FSI_S_CalculateFreeSpace : Sorry, can't build differential tables.\n");
  return 0;
}

// Compares the room left in all locations with what the active jobs need, and either aborts this
// job or posts the message that sets its work going. 0 means that nothing further was started,
// either because space is short or because a post failed.
int FSI_S_CalculateFreeSpace(JOB_RECORD_def* psJob) {
  if (!psJob) return 0;
  // Decided once, before the first post: from then on "tDM" takes blocks off
  // the count while this thread goes on.
  const bool differential = DifferentialWaits(psJob);
  // This request goes out ahead of the space check, so comparisons may be running while the sums
  // below are made. A failed check still aborts the job.
  if (differential) {
    EVENT_LOG_TRACE(8, FSI, "FSI_S_CalculateFreeSpace : This is delta job, we ignore it. \n");
    if (!AskForSignatures(psJob)) return 0;
  }
  LONGLONG total = 0, used = 0;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    // Data folder locations don't count towards the space.
    if (!p || p->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER) continue;
    LONGLONG limit = 0, inUse = 0;
    // A location whose size can't be read is left out, which lowers the free space found instead
    // of failing the check.
    if (!REP_DB_GetLocationSizeInSectors(l, &limit, &inUse)) {
      EVENT_LOG_TRACE(12, FSI, "FSI_S_CalculateFreeSpace : REP_DB_GetLocationSizeInSectors failed for location id 0x%x\n",
                      static_cast<unsigned>(p->Signature));
      continue;
    }
    // A location at or over its limit adds nothing; taken into the sums, its negative remainder
    // would eat into the room of the others.
    if (limit > inUse) {
      total += limit - FSI_LOCATION_RESERVE_SECTORS;
      used += inUse;
      EVENT_LOG_TRACE(4, FSI, "FSI_S_CalculateFreeSpace : location 0x%x limit [%lld] used [%lld]\n",
                      static_cast<unsigned>(p->Signature), static_cast<long long>(limit), static_cast<long long>(inUse));
    } else {
      EVENT_LOG_TRACE(12, FSI, "FSI_S_CalculateFreeSpace : Size Error [%lld],[%lld]\n", static_cast<long long>(limit),
                      static_cast<long long>(inUse));
    }
  }
  // All sizes up to here are in sectors; from here on they are compared in bytes.
  const LONGLONG freeBytes = (total - used) * 512;
  LONGLONG needed = 0;
  // Held so that no job enters or leaves the list during the walk. The loop also stops on a null
  // link, which covers a list head that is still zeroed.
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  for (LIST_ENTRY* e = JOB_sActiveJobsList.Flink; e && e != &JOB_sActiveJobsList; e = e->Flink) {
    // Every active job with a volume map counts, since they all draw on the same locations.
    const JOB_RECORD_def* j = CONTAINING_RECORD(e, JOB_RECORD_def, sQueueLink);
    // A differential's count drops on "tDM" as its comparisons end.
    if (j->psVolumeMap) needed += Ld(j->psVolumeMap->dwNumberOfValidBlocks);
  }
  if (MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  needed *= FSI_BLOCK_SIZE;
  // A fifth is added on top, and free space has to exceed the sum: for 1000 bytes needed the
  // margin is 1200, so 1200 bytes free abort the job and 1201 pass.
  const LONGLONG margin = needed + needed / 5;
  if (freeBytes <= margin) {
    EVENT_LOG_TRACE(12, FSI, "FSI_S_CalculateFreeSpace : Free Space is NOT enough, [%lld], [%lld], [%lld]\n",
                    static_cast<long long>(freeBytes), static_cast<long long>(needed), static_cast<long long>(margin));
    JOB_S_AbortEx(psJob->Id, FSI_EVENT_NOT_ENOUGH_SPACE);
    return 0;
  }
  EVENT_LOG_TRACE(4, FSI, "FSI_S_CalculateFreeSpace : Free Space is enough, [%lld], [%lld], [%lld]\n",
                  static_cast<long long>(freeBytes), static_cast<long long>(needed), static_cast<long long>(margin));
  if (differential) return AskForSignatures(psJob);
  // A consolidation takes its blocks from the repository, other jobs from the volume, so the first
  // read message differs.
  const bool consolidation = psJob->eType == JOB_TYPE_SNAPSHOT && psJob->eSubType == JOB_SUB_TYPE_CONSOLIDATION;
  if (!DM_S_PostMessage(psJob, consolidation ? kReadNextRepositoryBlock : kReadNextBlock, nullptr, 0)) {
    EVENT_LOG_TRACE(14, FSI, "FSI_S_CalculateFreeSpace : Sorry, can't DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK job \n");
    return 0;
  }
  return 1;
}

// The job of a folder "JOB%d" with a non-zero number, else 0.
static DWORD JobOfFolder(const char* pszFolder) {
  // "JOB12" gives 12 and so does "JOB12\\x", because parsing stops at the first character that is
  // no digit. "JOB", "JOB0" and names with another prefix give 0, which callers take as "not a job
  // folder".
  if (!pszFolder || strncmp(pszFolder, "JOB", 3) != 0) return 0;
  char* end = nullptr;
  const unsigned long id = strtoul(pszFolder + 3, &end, 10);
  return end != pszFolder + 3 ? static_cast<DWORD>(id) : 0;
}

// Removes a folder and, for a job's folder, what is kept about the job elsewhere. The unnamed
// parameters are ignored. The return value is that of the folder removal alone; a failure to
// remove the events file is just traced.
int FSI_S_RemoveSubDirectoriesInRepository(const char* pszFolder, int flRemoveEvents, int, int, int, int flDeindex,
                                           int flKeepContinuous) {
  if (!pszFolder) return 0;
  if (const DWORD job = JobOfFolder(pszFolder)) {
    if (flRemoveEvents && !JOB_S_RemoveEventsFile(job))
      EVENT_LOG_TRACE(14, FSI, "FSI_S_RemoveSubDirectoriesInRepository can't JOB_S_RemoveEventsFile on job [%d]\n",
                      static_cast<int>(job));
    if (flDeindex) ADVANCED_SEARCH_S_deindexJob(job);
  }
  // The flag is inverted on the way down: the repository call gets 0 when continuous data is to be
  // kept and 1 otherwise.
  const int r = REP_FSI_S_RemoveSubDirectoriesInRepository(pszFolder, flKeepContinuous ? 0 : 1);
  if (!r)
    EVENT_LOG_TRACE(14, FSI, "FSI_S_RemoveSubDirectoriesInRepository can't REP_FSI_S_RemoveSubDirectoriesInRepository on "
                    "path [%s]\n", pszFolder);
  return r;
}

// The new name comes first. The job number is taken from the old name, and that job's events file
// is removed before the rename, without a flag to prevent it; if that fails, the rename goes
// ahead.
int FSI_S_RenameSubDirectoriesInRepository(const char* pszNew, const char* pszFolder) {
  if (!pszNew || !pszFolder) return 0;
  if (const DWORD job = JobOfFolder(pszFolder)) {
    if (!JOB_S_RemoveEventsFile(job))
      EVENT_LOG_TRACE(14, FSI, "FSI_S_RenameSubDirectoriesInRepository can't JOB_S_RemoveEventsFile on job [%d]\n",
                      static_cast<int>(job));
  }
  const int r = REP_FSI_S_RenameSubDirectoriesInRepository(pszNew, pszFolder);
  if (!r)
    EVENT_LOG_TRACE(14, FSI, "FSI_S_RenameSubDirectoriesInRepository can't REP_FSI_S_RenameSubDirectoriesInRepository "
                    "on path [%s]-[%s]\n", pszFolder, pszNew);
  return r;
}
