// The disk data channel: the server reads and writes the disks of agents as
// if they were its own. Each agent disk gets a disk number from 10000 to
// 10254 (255 slots); the volume layer addresses it by that number. Every agent
// opens a second TCP connection to the server (port 1320) beside its agent
// link, and the server knows that connection only by its peer IPv4 address.
// Only the addresses of agents the registry knows are served (an agent says
// hello on its link first); any other connection is closed at once, and the
// refusals are counted in one trace line a minute. A connection with no
// request outstanding that carries no frame for the idle time is closed (the
// requests then travel over the agent link until the agent connects again).
// The customer-log line of a close comes once a minute per address; the
// closes in between are counted in a trace line beside the next one.
//
// A block read or write is posted to the channel's queue and handled by
// "tDAS": a 32-byte request frame (a write carries its sectors, at most 32
// per frame) goes out on the connection of the disk's agent, or, without one,
// as agent command 0x7000/0x7100 over the agent link. "tDAS" takes the
// messages waiting together and sends the read frames bound for one
// connection with one send. A read with a callback whose caller has nothing
// else queued or in flight goes out from the caller's own thread instead,
// in the same order with the caller's other requests. The receiving threads
// ("tDAS_C", "tDAS_C2" ...) each read their share of the data connections:
// a ready socket is read to its end into the connection's own buffer, the
// whole frames in it are handed over under the lock in one go, and a
// request completes when its pieces add up to its count; "tDAS_A" accepts
// the connections. A request also ends by expiry (the manager's tick calls the
// expiry pass every 10 seconds) or when its disk goes away. It is completed
// exactly once: its callback is called, or its synchronous waiter released.
//
// Every multi-byte integer on the channel is big-endian; sector data is raw.
//
// Lock rule: one lock, DAS_hProtectionSemaphore, guards the disk table, the
// slot table, the pending requests, the logical requests and the
// connections. It is not held while a socket is read or written: each
// connection's receive buffer belongs to its receiving thread, and a
// connection's socket is closed by the last of its users (the record, its
// receiving thread, a send in progress), so that its number is never reused
// under one of them. Callbacks run with it held, on whichever thread
// completes the request, so a callback must not wait for the channel. The
// agent registry calls the table operations with its own lock held (registry
// lock, then channel lock). Synchronous requests must not be made from a
// channel thread or from a completion callback.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/Endian.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SemPool.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "volumes/VM.h"

// Constants
// Disk numbers: 10000 + slot for agent disks; callers take 10000 to 39999 as
// agent disks and 40000 and above as mounted volumes.
#define DAS_FIRST_DISK_NUMBER 10000u
#define DAS_MAX_PHYSICAL_DISKS 255u
#define DAS_LAST_AGENT_DISK_NUMBER 39999u
#define MOUNT_FIRST_DISK_NUMBER 40000u
#define DAS_DISK_NAME_SIZE 255
#define DAS_SECTOR_SIZE 512u
#define DAS_DEFAULT_PORT 1320

// Frames.
#define DAS_START_SIGNATURE 0xFAFBFCFDu
#define DAS_OPERATION_READ 0x77u
#define DAS_OPERATION_WRITE 0x88u
#define DAS_REQUEST_HEADER_SIZE 32u
#define DAS_REPLY_PREAMBLE_SIZE 8u
#define DAS_REPLY_HEADER_SIZE 16u
#define DAS_MAX_DATA_LENGTH 16384u
#define DAS_MAX_REPLY_FRAME (DAS_REPLY_PREAMBLE_SIZE + DAS_REPLY_HEADER_SIZE + DAS_MAX_DATA_LENGTH)
#define DAS_SECTORS_PER_WRITE_FRAME 32u
// Markers in the offset word of agent frames (and the sector count of the
// server's continuous-data commands).
#define DAS_MARKER_CONTINUOUS 0xFFFFFFB3u
#define DAS_MARKER_COW_TRANSACTION 0xFFFFFFF9u
#define DAS_MARKER_QUICK_COW 0xFFFFFFF4u
// The continuous-data text fills at most the first 512 data bytes.
#define DAS_CONTINUOUS_TEXT_SIZE 512u

// Continuous-data commands, in both directions.
#define CONT_COMMAND_HEADER 0x52u
#define CONT_COMMAND_DATA 0x53u
#define CONT_S2C_COMMAND_DISCARD_DATA 276u
#define CONT_S2C_COMMAND_REQUEST_DATA 277u
#define CONT_COMMAND_JOB_STOPPED 768u
#define CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY 769u

// Counters at start-up.
#define DAS_FIRST_REQUEST_ID 4660u
#define DAS_FIRST_CONNECTION_ID 43981u
#define DAS_FIRST_MESSAGE_SEQUENCE 56746u
// The "read the state" value of DAS_S_GetSetLongOperationState.
#define DAS_LONG_OPERATION_QUERY 0xABCDu

// Messages of DAS_sMessageQueue (word 1).
#define DAS_MSG_READ 257u
#define DAS_MSG_WRITE 258u
#define DAS_MSG_READ_BY_SIGNATURE 259u
#define DAS_MSG_CONTINUOUS_COMMAND 260u
#define DAS_MSG_NEW_CONNECTION 8193u
#define DAS_MSG_PERIODIC_CHECK 39030u
// Ends "tDAS" (tests and a clean exit); never posted by the channel itself.
#define DAS_MSG_STOP 0xFFFFu
#define DAS_QUEUE_MAXIMUM 100000u
#define DAS_QUEUE_ALERT_LEVEL 90000u

// Completion statuses of a block request's callback.
#define DAS_STATUS_SUCCESS 0u
#define DAS_STATUS_FAILED 4u
#define DAS_STATUS_TIMED_OUT 16u

// Agent commands of the fallback over the agent link.
#define DAS_AGENT_COMMAND_READ 0x7000u
#define DAS_AGENT_COMMAND_READ_REPLY 0x7001u
#define DAS_AGENT_COMMAND_WRITE 0x7100u
#define DAS_AGENT_COMMAND_WRITE_REPLY 0x7101u

// A copy-on-write chunk whose transaction has not completed goes after this
// long (seconds of DATE_S_GetNowInMilisecs).
#define DAS_COW_CHUNK_EXPIRY_SECONDS 160u
// The data of a continuous-data message starts after its text.
#define DAS_CONTINUOUS_DATA_OFFSET DAS_CONTINUOUS_TEXT_SIZE

// Timings, in seconds of the service clock.
#define DAS_SYNC_READ_WAIT_SECONDS 30u
#define DAS_EXPIRY_SECONDS_PER_SECTOR 5u
#define DAS_EXPIRY_MIN_SECONDS 20u
#define DAS_EXPIRY_MAX_SECONDS 160u
#define DAS_RECV_WAIT_SECONDS 10u
#define DAS_RECV_WAIT_TRIES 6u
// Receiving threads; a new connection goes to the one with the fewest.
#define DAS_RECEIVE_THREADS 4u
// Each connection's receive buffer: room for four whole frames, so that one
// read takes several replies of a busy connection. The channel's own memory
// for receiving is this much per data connection (one per known agent).
#define DAS_RECEIVE_BUFFER_SIZE (4u * DAS_MAX_REPLY_FRAME)
// Readiness reported by one wait of a receiving thread.
#define DAS_EVENTS_PER_WAIT 64u
#define DAS_THREAD_STACK_SIZE 65536u
// A send that does not finish within this long fails (the agent stopped reading).
#define DAS_SEND_TIMEOUT_MS 5000

// Pools: initial chunks and growth.
#define DAS_POOL_INITIAL 100u
#define DAS_POOL_GROWTH 10u
#define DAS_SEM_POOL_INITIAL 5
#define DAS_SEM_POOL_GROWTH 10

// Records: the wire
// A request, server to agent.
struct DAS_REQUEST_HEADER_def {
  be32 dwStartSignature;   // 0: 0xFAFBFCFD
  be32 bOperation;         // 4: 0x77 read, 0x88 write
  be32 dwRequestID;        // 8: request id (continuous-data command: the command)
  be32 dwDiskSignature;    // 12: the disk's 32-bit signature (command: DataID or job id)
  be32 dwNumberOfSectors;  // 16: sectors (command: DAS_MARKER_CONTINUOUS)
  be32 dwReserved;         // 20: zero
  be64 qwStartSector;      // 24: first sector (command: 0)
};
static_assert(sizeof(DAS_REQUEST_HEADER_def) == DAS_REQUEST_HEADER_SIZE && alignof(DAS_REQUEST_HEADER_def) == 1);

// The head of a reply frame, agent to server; dwDataLength data bytes follow.
struct DAS_REPLY_HEADER_def {
  be32 dwStartSignature;  // 0: 0xFAFBFCFD
  be32 dwDataLength;      // 4: data bytes after byte 24, at most 16,384
  be32 bOperation;        // 8: 0x77 read reply or agent data, 0x88 write reply
  be32 dwRequestID;       // 12: request, transaction or job id
  be32 dwStatus;          // 16: success (low byte) or chunk kind
  be32 dwOffset;          // 20: sector offset, sector count or marker
};
static_assert(sizeof(DAS_REPLY_HEADER_def) == DAS_REPLY_PREAMBLE_SIZE + DAS_REPLY_HEADER_SIZE &&
              alignof(DAS_REPLY_HEADER_def) == 1);

// Kinds of a decoded reply frame.
enum DAS_FRAME_KIND_def : int {
  DAS_FRAME_INVALID = 0,       // unknown operation
  DAS_FRAME_READ_PIECE = 1,
  DAS_FRAME_WRITE_ACK = 2,
  DAS_FRAME_CONTINUOUS = 3,
  DAS_FRAME_COW_TRANSACTION = 4,
  DAS_FRAME_QUICK_COW = 5,
};

// Results of checking a reply's preamble.
#define DAS_PREAMBLE_OK 1
#define DAS_PREAMBLE_BAD_SIGNATURE 0
#define DAS_PREAMBLE_TOO_LARGE (-1)

// A reply frame in host order; the data stays in the frame buffer.
struct DAS_REPLY_def {
  DWORD dwDataLength;
  DWORD bOperation;
  DWORD dwRequestID;
  DWORD dwStatus;
  DWORD dwOffset;
  const BYTE* pbData;  // dwDataLength bytes
};

// The text at the head of a continuous-data message, as far as it converts.
struct DAS_CONTINUOUS_TEXT_def {
  DWORD dwCommand;
  INT iJob;
  INT iDataID;
  DWORD dwDiskID;
  LONGLONG llStartSector;
  INT iLengthInSectors;
  INT iAllocMemSize;
  DWORD dwDataSignature;
  INT iUniqeRelativeTimeStamp;
  INT idwAbsoluteTimeStampInSecs;
  INT iMsgID;
  DWORD dwFields;  // fields converted, in order (1 to 11)
};

// Records: the table, the requests, the connections
struct AGI_AGENT_KNOWN_PHYSICAL_DISK;

// Completion of a block or logical request: status 0, 4 or 16 and the
// caller's argument. Runs with DAS_hProtectionSemaphore held.
typedef void (*DAS_BLOCK_CALLBACK_def)(DWORD dwStatus, void* pArgument);

// One agent disk, in DAS_sPhysicalDisksList in order of addition.
struct DAS_PHYSICAL_DISK_INFORMATION_def {
  LIST_ENTRY sLink;
  DWORD dwDiskSignature;  // unique in the table
  DWORD dwDiskNumber;     // 10000 + slot
  DWORD dwAgentID;        // the owning agent
  QWORD qwLengthInSectors;
  char szName[DAS_DISK_NAME_SIZE];
  DWORD dwLongOperationState;  // the repository manager's; "AsyncEvent" in reports
  QWORD qwCylinders;
  DWORD dwTracksPerCylinder;
  DWORD dwSectorsPerTrack;
  DWORD dwClusterFlag;  // 1: a shared (cluster) disk
};

// A synchronous caller's result and semaphore. The request holds one
// reference and the waiting caller another; the last one to let go gives the
// semaphore back and frees the record, so a caller that gave up waiting is
// never touched by the late completion. Guarded by DAS_hProtectionSemaphore.
struct DAS_WAITER_def {
  SEM_POOL_ENTRY_def* psSemaphore;
  DWORD dwResult;        // 1 success, 0 failure
  DWORD dwReferences;    // 2 while both hold it
  DWORD flCompleted;     // the request has ended and released the semaphore
  DWORD flDetached;      // the caller gave up waiting
};

// One pending block request, in DAS_sStorageBlockInformationList, newest first.
struct DAS_STORAGE_BLOCK_INFORMATION_def {
  LIST_ENTRY sLink;
  DWORD dwRequestID;
  DWORD dwDiskSignature;
  DWORD dwAgentID;  // the agent addressed (read by signature and agent), else 0
  BYTE bWrite;      // 1: a write, answered by acknowledgements only
  QWORD qwStartSector;
  DWORD dwNumberOfSectors;
  BYTE* pbBuffer;
  DWORD dwReceivedSectors;
  BYTE bSuccess;  // 1 at first, ANDed with each reply's status byte
  DAS_BLOCK_CALLBACK_def pfnCallback;
  void* pArgument;
  DAS_WAITER_def* psWaiter;  // a synchronous caller, else null
  DWORD dwPostedTime;        // seconds of the service clock
  DWORD dwSentToAddress;     // the data connection a frame of it went out on (IPv4), else 0
  DWORD dwPosterSlot;        // the posting thread's count of requests in flight (Das.cpp)
};

// One read or write over a list of extents.
struct DAS_LOGICAL_BLOCK_INFORMATION_def {
  DWORD dwOutstanding;  // parts not yet complete, plus one for the issuing call
  BYTE bSuccess;
  BYTE bWrite;
  DAS_BLOCK_CALLBACK_def pfnCallback;
  void* pArgument;
};

// A data connection's socket and its receive state (DasInternal.h).
struct DAS_SOCKET_def;

// One data connection, in DAS_sConnectionsInformationList.
struct DAS_CONNECTION_INFORMATION_def {
  DWORD dwConnectionID;
  LIST_ENTRY sLink;
  DWORD dwAddress;  // the peer's IPv4 address, network order
  int iSocket;      // the socket's number, -1 while none
  DAS_SOCKET_def* psSocket;  // the record's reference to its socket, null while none
  QWORD qwActiveAtMs;     // monotonic: when it connected or last carried a frame either way
  DWORD dwIdleTimeoutMs;  // closed after this long idle with no request outstanding
};

// A message of DAS_sMessageQueue.
struct DAS_MESSAGE_def {
  DWORD dwSequence;
  DWORD dwOperation;
  DWORD dwDiskNumber;     // read, write
  DWORD dwDiskSignature;  // read by signature; continuous command: the DataID or job id
  DWORD dwAgentID;        // read by signature
  DWORD dwNumberOfSectors;
  QWORD qwStartSector;
  BYTE* pbBuffer;
  DAS_BLOCK_CALLBACK_def pfnCallback;
  void* pArgument;
  DAS_WAITER_def* psWaiter;
  DWORD dwAddress;  // new connection, continuous command: IPv4, network order
  int iSocket;      // new connection
  DWORD dwCommand;  // continuous command
  BYTE* pbOwnedData;  // write: the message's own copy of the data, freed with it
  DWORD dwPosterSlot;  // the posting thread's count of unhandled messages (Das.cpp)
};

// One received chunk of a copy-on-write or quick copy-on-write transaction,
// in DAS_sCOWDataBlockChunksList in order of arrival until its transaction's
// last chunk arrives or it expires.
struct DAS_COW_DATA_CHUNK_def {
  LIST_ENTRY sLink;
  DWORD dwID;            // the frame's dwRequestID: the transaction
  DWORD dwLength;        // data bytes
  DWORD dwTimeReceived;  // seconds since 1970
  BYTE abData[DAS_MAX_DATA_LENGTH];
  DWORD dwKind;          // the frame's dwStatus: 0 first, 1 following, 2 last
  DWORD dwAddress;       // the peer IPv4 address (network order) of the connection
};

// Where the listener binds and what port it takes, and how long a
// connection may stay idle.
struct DAS_SETTINGS_def {
  DWORD dwListenAddress;  // IPv4, network order; 0: the address the agent link listens on
  WORD wListenPort;       // 0: any free port (read it back with DAS_S_GetListenPort)
  // A connection that has no request outstanding and has carried no frame
  // for this long is closed; 0: the agent link's idle time. Read when a
  // connection is taken.
  Relaxed<DWORD> dwIdleTimeoutMs;
  // 1: connections are taken from any address, without asking the agent
  // registry (benchmarks that run the channel and the link without it).
  Relaxed<DWORD> flAnyAddress;
};

// Globals
extern DAS_SETTINGS_def DAS_sSettings;
// Guards the four lists below, their records, the waiters and which
// receiving thread reads which socket; the *_ASSUME_LOCK
// functions run with it held.
extern M_SEMAPHORE_HANDLE_def* DAS_hProtectionSemaphore;
extern MSGQ_def* DAS_sMessageQueue;
extern LIST_ENTRY DAS_sPhysicalDisksList;
extern LIST_ENTRY DAS_sStorageBlockInformationList;
extern LIST_ENTRY DAS_sConnectionsInformationList;
extern LIST_ENTRY DAS_sCOWDataBlockChunksList;
extern BYTE DAS_dwPhysicalDiskCounterAvailability[DAS_MAX_PHYSICAL_DISKS];
extern DWORD DAS_dwStorageBlockInfomrationCounter;
extern DWORD DAS_dwConnectionCounter;
extern DWORD DAS_dwMessageSequence;
extern MEM_POOL_def DAS_sLogicalBlocksInformationMemoryPool;
extern MEM_POOL_def DAS_sPhysicalDiskInformationMemoryPool;
extern MEM_POOL_def DAS_sCOWDataBlockChunkMemoryPool;
extern MEM_POOL_def DAS_sStorageBlockInformationMemoryPool;
extern MEM_POOL_def DAS_sConnectionInfomrationMemoryPool;
// The waiters' semaphores (DAS_WAITER_def), given by the reply that completes them.
extern SEM_POOL_def DAS_sSemPool;

// Operations: start-up, stop and liveness
// Creates the pools, the queue, the lock and the threads "tDAS", the
// receiving threads and "tDAS_A", and sets the counters; 1, or 0 with one
// log line.
int DAS_S_Init(void);
// Stops and joins the three threads, closes the connections and the
// listener, and ends every pending request with status 4 (tests and a clean
// exit); 1.
int DAS_S_Stop(void);
// The port the listener is bound to, waiting up to dwWaitMs for it; 0 when none.
WORD DAS_S_GetListenPort(DWORD dwWaitMs);
// The liveness probe: posts the liveness message at the head of the queue; 1/0.
int DAS_S_PeriodicCheck(void);

// Operations: the agent disk table
// The registry's report of a disk of an agent; psKnownDisk (may be null)
// carries the cluster flag. The disk number, or 0. A disk listed for another
// agent moves to the reporter when it is a cluster disk or its owner is no
// longer connected; otherwise it stays (customer-log 7548) and the reporter
// gets 0.
int DAS_S_AddPhysicalDisk(DWORD dwSignature, DWORD dwAgentID, const AGI_AGENT_KNOWN_PHYSICAL_DISK* psKnownDisk);
int DAS_S_UpdatePhysicalDisk(DWORD dwDiskNumber, DWORD dwAgentID, QWORD qwLengthInSectors, const char* pszName,
                             QWORD qwCylinders, DWORD dwTracksPerCylinder, DWORD dwSectorsPerTrack,
                             DWORD dwClusterFlag);
int DAS_S_RemovePhysicalDisksByAgentID(DWORD dwAgentID);
int DAS_S_RemovePhysicalDiskBySignature(DWORD dwSignature);
DWORD DAS_S_GetPhysicalDiskNumberBySignature(DWORD dwSignature);
DWORD DAS_S_GetDiskSignature(DWORD dwDiskNumber);
// Copies at most DAS_DISK_NAME_SIZE bytes with the terminator.
int DAS_S_GetDiskName(DWORD dwDiskNumber, char* pszDestination);
// The owning agent's name while it is connected; the destination holds at
// least 255 bytes.
int DAS_S_GetDiskAgentName(DWORD dwDiskNumber, char* pszDestination);
QWORD DAS_S_GetDiskLengthInSectors(DWORD dwDiskNumber, QWORD* pqwCylinders, DWORD* pdwTracksPerCylinder,
                                   DWORD* pdwSectorsPerTrack);
// The owning agent, or (DWORD)-1. Reads without the lock.
DWORD DAS_S_GetAgentIDOfDiskNumber(DWORD dwDiskNumber);
int DAS_S_GetAgentSAN_EnableOfDiskNumber(DWORD dwDiskNumber);
int DAS_S_GetSetLongOperationState(DWORD dwSignature, DWORD* pdwState);
// The record, without the lock; null for an unknown number.
DAS_PHYSICAL_DISK_INFORMATION_def* DAS_GetPhysicalDiskByNumber(DWORD dwDiskNumber);
// With the lock held.
int DAS_S_MovePhysicalDiskToNewAgent(DWORD dwSignature, DWORD dwNewAgentID, DWORD* pdwPreviousAgentID);

// Operations: block requests
// With a callback: posts and returns 1; the callback comes later. Without:
// waits and returns 1 for success, 0 for failure (a read gives up after 30
// seconds and closes the agent's link). 0 when no message could be posted.
int DAS_S_ReadBlock(DWORD dwDiskNumber, QWORD qwStartSector, DWORD dwSectors, void* pBuffer,
                    DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument);
int DAS_S_WriteBlock(DWORD dwDiskNumber, QWORD qwStartSector, DWORD dwSectors, void* pBuffer,
                     DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument);
int DAS_S_ReadBlockBySignatureAndAgentID(DWORD dwSignature, DWORD dwAgentID, QWORD qwStartSector, DWORD dwSectors,
                                         void* pBuffer, DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument);
// One buffer over a list of extents, which is consumed. With a callback: 1
// once every part is posted, the callback once at the end. Without: 1/0.
// 0 for a null list or no record; 2 when an extent cannot be freed.
int DAS_S_ReadLogicalSectors(void* pBuffer, VM_PHYSICAL_PARTITION_def* psExtents, DAS_BLOCK_CALLBACK_def pfnCallback,
                             void* pArgument);
int DAS_S_WriteLogicalSectors(void* pBuffer, VM_PHYSICAL_PARTITION_def* psExtents, DAS_BLOCK_CALLBACK_def pfnCallback,
                              void* pArgument);
// Replies that came over the agent link (0x7001, 0x7101); 1 when taken.
int DAS_S_ReadBlockReply(DWORD dwRequestID, DWORD dwStatus, DWORD dwSectorOffset, const BYTE* pbData,
                         DWORD dwLength);
int DAS_S_WriteBlockReply(DWORD dwRequestID, DWORD dwStatus, DWORD dwSectors);
// The expiry pass; 1.
int DAS_S_RemoveZombiStorageBlockNodes(void);
// A continuous-data command to an agent's data connection (276, 277, 768),
// posted to the channel's queue; 1/0. Nothing waits for an answer.
int DAS_S_PostContinuousMessage(DWORD dwCommand, DWORD dwAgentAddress, DWORD dwDataIdOrJob);
// Copy-on-write data of a job was lost: a running job is aborted (reason
// 7001), a completed or finished one has its chain marked for repair unless
// it failed or is being aborted. The result of the abort or of the repair
// scheduling; *pflAbortFailed (may be null) is 1 only when a running job
// could not be aborted. Takes MGR_hJobQueuesProtectionSemaphore.
int DAS_RequestJobAbortOrRepair(DWORD dwJobID, int* pflAbortFailed);
// 1 once the channel stopped for good (the server resets).
int DAS_S_IsFatallyStopped(void);
// Connections refused since start-up because their address is no agent's
// the registry knows.
DWORD DAS_S_GetRefusedConnections(void);

// Operations: the wire (pure, no lock)
// Writes the 32-byte request header.
void DAS_S_EncodeRequest(BYTE* pbOut, DWORD dwOperation, DWORD dwRequestID, DWORD dwDiskSignature,
                         DWORD dwNumberOfSectors, QWORD qwStartSector);
// Checks the 8-byte preamble: DAS_PREAMBLE_OK with the data length,
// DAS_PREAMBLE_BAD_SIGNATURE or DAS_PREAMBLE_TOO_LARGE.
int DAS_S_CheckReplyPreamble(const BYTE* pbPreamble, DWORD* pdwDataLength);
// Decodes a whole frame of 24 + data length bytes (preamble checked); the
// frame's kind.
int DAS_S_DecodeReply(const BYTE* pbFrame, DWORD dwFrameLength, DAS_REPLY_def* psReply);
// Parses the continuous-data text at the head of the data (at most 512
// bytes, NUL-terminated or not); 1 when the command converted and is not 0
// and the fields its command needs converted, else 0.
int DAS_S_ParseContinuousText(const BYTE* pbData, DWORD dwLength, DAS_CONTINUOUS_TEXT_def* psText);
