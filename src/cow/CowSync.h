// The copy-on-write synchroniser. While a snapshot job reads the blocks of a
// live volume, the job's agents keep writing to it; they preserve what they
// overwrite and report every write. The synchroniser knows every snapshot job
// from its start of copy-on-write (COW_SYNC_S_StartCow) to its release
// (COW_DROP_JOB), keeps the job's block reads in four lists by the check
// points they have seen, relays the data mover's refines to the agents and
// answers them once no read below the refine's start is open, and runs its
// work on one thread, "tCOWSync", reading "COW_SYNC_MsgQ".
//
// Messages. Every message is built by COW_SYNC_S_AddMessage (or the liveness
// probe, at the head). The synchroniser handles the drop of a job (0x211), the
// fake refine reply (0x212), the status print (0x220) and the probe (0x9876)
// itself and fans a notification (0x200) out to the jobs listed on it. The
// work on one job's notification copy (0x200), agent data (0x201), a
// mark-sectors reply (0x202), a check point (0x210) and a completed read
// (0x213) is done by the entries their owners register with
// COW_SYNC_S_RegisterHandler; without an entry such a message is logged and
// what it carries is released.
//
// Locks, in this order: hCowJobListsSemaphore guards sJOBList and every list
// and counter hanging from a job; hPendingCOWCounterSemaphore (a job's pending
// count) and hRefinesToRegenerateSemaphore (the refine lists) are taken inside
// it, never around it. hAgentRequestsCounterSemaphore guards the read-message
// counts of the signature tables and is taken on "tCOWSync" only. The queue's
// own lock is a leaf: a message can be posted under any of them. Nothing
// below takes the job queues' lock while holding one of these.
#pragma once

#include "cow/CowSignatures.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "platform/WinTypes.h"

#include <vector>

struct FS_VOLUME_INFO_def;
struct VM_LOGICAL_PARTITION_def;

// Constants
#define COW_SYNC_QUEUE_NAME "COW_SYNC_MsgQ"
#define COW_SYNC_QUEUE_INITIAL 1024
#define COW_SYNC_QUEUE_GROWTH 512
#define COW_SYNC_QUEUE_MAXIMUM 150000
#define COW_SYNC_QUEUE_ALERT 149488
#define COW_SYNC_THREAD_NAME "tCOWSync"
#define COW_SYNC_THREAD_STACK_SIZE (128 * 1024)
#define COW_SYNC_BITMAP_SEMAPHORES 20
#define COW_SYNC_FIRST_READ_ID 0x111u
#define COW_SYNC_NO_VALUE 0xFFFFFFFFu  // job ID and COW ID of a message that carries none
#define COW_SYNC_STATUS_WALK_LIMIT 1000000

// Message codes.
#define COW_NOTIFICATION_MESSAGE 0x200u
#define COW_AGENT_DATA_MESSAGE 0x201u
#define COW_BITMAP_REPLY_MESSAGE 0x202u
#define COW_CHECKPOINT_MESSAGE 0x210u
#define COW_DROP_JOB 0x211u
#define COW_REFINE_REPLY_MESSAGE 0x212u
#define COW_READ_COMPLETED_MESSAGE 0x213u
#define COW_SHOW_STATUS_MESSAGE 0x220u
#define COW_PERIODIC_CHECK_MESSAGE 0x9876u

// Job states.
#define COW_JOB_STATE_BITMAP_READ 1
#define COW_JOB_STATE_RUNNING 2

// Kinds of COW_DATA (eType).
#define COW_QUELM_NOTIFICATION_TYPE 0x100u
#define COW_QUELM_AGENT_DATA_TYPE 0x101u
#define COW_QUELM_DATA_PREFETCH_TYPE 0x102u
#define COW_QUELM_BITMAP_BLOCK_TYPE 0x103u

// COW_DATA eFlags.
#define COW_FLAG_DISK_READ_IN_FLIGHT 0x1u
#define COW_FLAG_DISK_READ_COMPLETED 0x2u
#define COW_FLAG_RIPE 0x8u
#define COW_FLAG_DISCARD_SENT 0x10u
#define COW_FLAG_DATA_REQUESTED 0x20u
#define COW_FLAG_BITMAP_DETACHED 0x40u  // a bitmap read whose reader gave up: its buffer is its own

// Records
struct COW_DATA;

// One message of "COW_SYNC_MsgQ".
struct COW_SYNC_MESSAGE_def {
  DWORD dwCode;
  COW_DATA* psData;  // 0x200, 0x201, 0x213; else null
  DWORD dwJobID;     // 0x202, 0x210, 0x211, 0x212; else COW_SYNC_NO_VALUE
  DWORD dwCOWID;     // the read ID of 0x202; else COW_SYNC_NO_VALUE
};

// A snapshot job known to the synchroniser (pool "msCOWJobs").
struct COW_JOB_def {
  DWORD dwJobID;
  DWORD dwState;  // COW_JOB_STATE_*
  FS_VOLUME_INFO_def* psVolumeInfo;  // of the last bitmap read
  LIST_ENTRY sListEntry;             // in sJOBList
  // COW_VOLUME_def records by volume ID ascending, each holding reads.
  LIST_ENTRY sNewCOWDataList;        // reads created since the last check point
  LIST_ENTRY sSingleCheckPointList;  // reads that have seen one check point
  LIST_ENTRY sDoubleCheckPointList;  // reads that have seen two
  LIST_ENTRY sWaitingForAgentMarkList;      // kept empty
  LIST_ENTRY sWaitingForAgentResponseList;  // agent data requested, and bitmap reads
  LIST_ENTRY sRefineForJobList;      // COW_REFINE_def, under hRefinesToRegenerateSemaphore
  DWORD dwCheckPoints;
  DWORD dwPendingCOW;  // under hPendingCOWCounterSemaphore
  DWORD dwRefinesFromDM;
  DWORD dwRefinesFromAgent;
  DWORD dwRefinesToDM;
  DWORD dwCOWReads;
  DWORD dwCOWPendingForDMResponse;
  DWORD dwClientNotifications;
  DWORD dwSectorsRequested;
  DWORD dwSectorsReceived;
  SEM_POOL_ENTRY_def* hBitMapSemaphore;  // from COW_SYNC_sBitMapsSemPool, taken state
  QWORD qwLastDMRefineStart;
  QWORD qwLastAgentRefineStart;
  QWORD qwLastAgentRefineLength;
  DWORD dwBitmapResult;  // 1 good, 0 failed
};

// The reads of one volume in one of a job's lists (pool "msCOWVolumes").
struct COW_VOLUME_def {
  DWORD dwVolumeID;
  LIST_ENTRY sListEntry;  // in the job's list, by volume ID ascending
  LIST_ENTRY sCOWData;    // COW_DATA by start sector ascending (ties after)
};

// Preserved sectors received from an agent (pool "msCOWSectorMemPool").
struct COW_SECTOR_CHUNK_def {
  COW_SECTOR_CHUNK_def* psNext;
  QWORD qwSector;  // physical
  BYTE abData[512];
};

// A notification, agent data, a block read or a bitmap read (pool
// "msCOWDataMemPool").
struct COW_DATA {
  DWORD eType;   // COW_QUELM_*_TYPE
  DWORD eFlags;  // COW_FLAG_*
  DWORD dwID;    // notification, data: the agent's COW ID; reads: the read ID
  DWORD dwVolumeID;
  DWORD dwAnsweredReadID;  // agent data: the read it answers
  DWORD dwDisk;
  QWORD qwStartSector;      // notification, data: physical; reads: logical, block aligned
  QWORD qwLengthInSectors;  // reads: at most 32
  QWORD qwWriteStart;       // notification: first sector written; data: next expected
  QWORD qwWriteLength;      // notification: sectors written; data: still expected
  SIGNATURES_LIST_BLOCK_def* psJobList;        // notification: the jobs marked on it
  SIGNATURES_LIST_BLOCK_def* psReadSignatures;   // notification: old contents, per sector
  SIGNATURES_LIST_BLOCK_def* psWriteSignatures;  // notification: new contents, per sector
  DWORD dwAgent;
  BYTE* pbBuffer;  // reads: the 16 KB block (bitmap reads: the caller's buffer)
  VM_LOGICAL_PARTITION_def* psLogicalPiece;  // notification
  COW_DATA* psRead;                          // notification: the read it is attached to
  LIST_ENTRY sNotifications;  // reads: head of the attached notifications; notification: its link
  LIST_ENTRY sVolumeLink;     // reads: link in the COW_VOLUME_def list
  COW_READ_BLOCK_SIGNATURES_def* psSignatures;  // reads
  COW_SECTOR_CHUNK_def* psSectorChunks;         // agent data
  COW_VOLUME_def* psCOWVolume;                  // reads
  DWORD dwJobID;
  DWORD dwRequestedAt;  // reads: check point count when data was requested; COW_SYNC_NO_VALUE before
  QWORD qwRefineAtCompletion;
};

// A refine replied by the agents and not yet answered to the data mover, or
// a job's entry on the fake list (pool "msCOWRefineMessages").
struct COW_REFINE_def {
  DWORD dwJobID;
  QWORD qwStartSector;
  QWORD qwLength;
  DWORD dwReplyWord0;  // first word of the data mover's reply payload (the job ID)
  DWORD dwReplyWord7;  // eighth word (user information)
  LIST_ENTRY sListEntry;
};

// The work of one code that its owner registers: gets the message on
// "tCOWSync" (for 0x200, one job's copy of the notification in psData with
// that job's ID) and returns 1 or 0. For 0x200 and 0x201 the entry owns the
// record from the call on, except that a 0x200 entry returning 0 leaves the
// copy to the caller, which frees it.
typedef int (*COW_SYNC_HANDLER_def)(COW_SYNC_MESSAGE_def* psMessage);

// Globals
extern LIST_ENTRY sJOBList;                 // COW_JOB_def by job ID ascending
extern LIST_ENTRY sRefinesToRegenerateList;  // the fake list, by job ID ascending
extern MSGQ_def* COW_SYNC_MsgQ;
// The jobs' bitmap semaphores (hBitMapSemaphore), handed out taken; given to wake the
// bitmap reader when a bitmap block's read ends or is dropped, or the job ends.
extern SEM_POOL_def COW_SYNC_sBitMapsSemPool;
// Guards sJOBList, the job records on it and dwStaticReadCOWID.
extern M_SEMAPHORE_HANDLE_def* hCowJobListsSemaphore;
// Guards the signature records' dwReadMessages (data requests sent to an agent and unanswered).
extern M_SEMAPHORE_HANDLE_def* hAgentRequestsCounterSemaphore;
// Guards every copy-on-write job's dwPendingCOW.
extern M_SEMAPHORE_HANDLE_def* hPendingCOWCounterSemaphore;
// Guards sRefinesToRegenerateList and every job's sRefineForJobList.
extern M_SEMAPHORE_HANDLE_def* hRefinesToRegenerateSemaphore;
extern MEM_POOL_def msCOWRefineMessages;
extern MEM_POOL_def msCOWJobs;
extern MEM_POOL_def msCOWVolumes;
extern MEM_POOL_def msCOWDataMemPool;
extern MEM_POOL_def msCOWSectorMemPool;
extern DWORD dwStaticReadCOWID;  // under hCowJobListsSemaphore

// Operations: the module (CowSync.cpp)
// Lists, read IDs, locks, bitmap semaphores, queue, "tCOWSync" and pools;
// registers the liveness probe. 1, or 0 at the first failure (logged). The
// locks, queue and pools are made once and kept.
int COW_SYNC_S_Init(void);
// Stops and joins "tCOWSync", releases every job and frees what waits in the
// queue (a clean exit and tests); 1. Messages posted afterwards stay in the
// queue until COW_SYNC_S_DispatchPosted or COW_SYNC_S_ClearPostedMessages.
int COW_SYNC_S_Stop(void);
// Posts a message at the tail; 1, or 0 when not posted (logged). The job ID
// is kept only for 0x202 and 0x210 to 0x212, the COW ID only for 0x202.
int COW_SYNC_S_AddMessage(DWORD dwCode, COW_DATA* psData, DWORD dwJobID, DWORD dwCOWID);
// The liveness probe: 0x9876 at the head of the queue; 1, or 0.
int COW_SYNC_S_PeriodicCheck(void);
// Registers the entry of 0x200, 0x201, 0x202, 0x210 or 0x213 (null removes
// it); 1, or 0 for another code.
int COW_SYNC_S_RegisterHandler(DWORD dwCode, COW_SYNC_HANDLER_def pfnHandler);
// One message as "tCOWSync" handles it: 1, or 0 (unknown code, or the
// result of 0x200 and 0x201).
int COW_SYNC_Dispatch(COW_SYNC_MESSAGE_def* psMessage);
// Registers the job and starts copy-on-write on its agents; the agents'
// result, or 0 (a job registered already keeps its first registration).
int COW_SYNC_S_StartCow(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, DWORD dwPriority, QWORD qwStartSector,
                        QWORD qwLength, DWORD dwBaseJobID);
// Releases the job with its reads (the work of 0x211): 1, also for a job that
// is not registered; 0 when its bitmap in transition could not be deleted.
int COW_SYNC_S_ReleaseJobMemory(DWORD dwJobID);
// The status of every job to the trace; with detail every read too. 1.
int COW_SYNC_S_ShowCOWStatus(int iDetail);

// While "tCOWSync" is stopped: the waiting messages, oldest first.
std::vector<COW_SYNC_MESSAGE_def> COW_SYNC_S_GetPostedMessages(void);
// While "tCOWSync" is stopped: takes the waiting messages one by one (also
// those they post) and handles each as the thread does; the number handled.
int COW_SYNC_S_DispatchPosted(void);
// Takes every waiting message off the queue and releases what it carries.
void COW_SYNC_S_ClearPostedMessages(void);

// Record operations (the callers hold hCowJobListsSemaphore for the list
// operations). Each GetNew zeroes the record and sets up its list heads;
// null (logged) when the pool is empty.
COW_JOB_def* GetNewCOWJob(void);  // also takes a bitmap semaphore
COW_VOLUME_def* GetNewCOWVolume(void);
COW_DATA* GetNewCOWData(void);
COW_REFINE_def* GetNewCOWRefineMessage(void);
void ReleaseCOWJob(COW_JOB_def* psJob);  // gives its bitmap semaphore back too
void ReleaseCOWVolume(COW_VOLUME_def* psVolume);
void ReleaseCOWData(COW_DATA* psData);
void ReleaseCOWRefineMessage(COW_REFINE_def* psRefine);
// Frees a notification or agent data with everything it owns (its lists,
// logical piece and sector chunks).
void COW_SYNC_S_FreeNotification(COW_DATA* psData);
// The job, or null; the walk stops at the first larger ID.
COW_JOB_def* FindMatchingJobInList(DWORD dwJobID);
// The volume record of a job's list, or null; the walk stops at the first
// larger ID.
COW_VOLUME_def* FindCOWVolumeInList(DWORD dwVolumeID, LIST_ENTRY* psList);
// The next read ID (0x111 upwards, shared by block and bitmap reads).
DWORD GetNewReadID(void);
// Puts a read into a job's list under its volume record (made when missing),
// after the reads with the same or a smaller start; 1, or 0 when no volume
// record could be had.
int InsertCOWReadInList(LIST_ENTRY* psList, COW_DATA* psRead);
// Unlinks a read from its volume record and releases an emptied record.
void RemoveCOWReadFromList(COW_DATA* psRead);

// Operations: refines and fake check points (CowRefine.cpp)
// Relays the data mover's refine to the agents; their result.
int COW_SYNC_S_RefineCOW(DWORD dwJobID, FS_VOLUME_INFO_def* psVolumeInfo, QWORD qwOldStart, QWORD qwOldLength,
                         QWORD qwStart, QWORD qwLength);
// The agents' reply to a refine (fake 0), or a fake one (fake 1; start and
// length 0, payload null): a check point, and the data mover's reply when no
// read of the job below the first refine is open. pbPayload is a whole data
// mover payload or null. 1 or 0.
int COW_SYNC_S_RefineCOWReply(DWORD dwJobID, QWORD qwStart, QWORD qwLength, const BYTE* pbPayload, int flFake);
// A fake reply for every job on the fake list; 1.
int COW_SYNC_S_FakeCheckpoints(void);
// Open reads of the job starting below the sector, over all its lists (the
// caller holds hCowJobListsSemaphore).
DWORD TotalCountNumberOfPendingCowsForRefine(COW_JOB_def* psJob, QWORD qwStart);
// Frees the job's refine list and takes it off the fake list (job release).
void COW_SYNC_S_ForgetRefines(COW_JOB_def* psJob);
