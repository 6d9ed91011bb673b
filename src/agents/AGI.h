// The agent interface: the server's one door to its agents on the agent link.
//
// Every command record an agent sends arrives through VAC_C_ReceiveCommand,
// which copies it (with its extra bytes) onto the queue "AGI_MSGQ"; the
// thread "tAGI" takes the messages one at a time and, holding the registry
// lock, hands each to the handler of its command code. Running-jobs replies
// move on to "AGI_JOBSMSGQ" and its thread "tAGI_Jobs", because answering
// them reads job files. In the other direction every module that sends a
// command to an agent calls AGI_PostAgentCommand, which numbers the record,
// turns it into wire order and queues it on the agent link.
//
// The agent registry keeps one record per agent address for the life of the
// process (records are never unlinked or freed, so a record found by id stays
// valid without the lock). When an agent's link completes its handshake the
// registry runs discovery: name (0x300), version (0x301), priority (0x511),
// physical disks (0x500, one question per disk), volumes (0x400, one per
// volume), the application databases of a non-Linux agent, and running jobs
// (0x700), each question asked when the previous answer came back. Disks the
// server cannot reach itself become disks of the disk data channel; at the end
// a volume-database update is asked for.
//
// Agent ids: an agent is named by its link node's number plus one (0 means
// "no agent"); the id is stable for an address while the server runs.
//
// Locks, in the order they may be nested: AGI_hProtectionSemaphore (the
// registry), AGI_hMultiMessageProtectionSemaphore, the post-command lock, then
// the agent link's own. Codes whose owners come later (restores and mounts,
// application databases, bitmaps, copy-on-write) reach a handler that owner
// registers with AGI_S_SetCommandHandler; until then they are logged and
// answered 0.
#pragma once

#include "agents/VacCommand.h"
#include "agents/VokAgent.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "platform/WinTypes.h"

// Constants
#define AGI_EXTRA_BUFFER_DATA_SIZE 16384u
#define AGI_NAME_SIZE 255
#define AGI_OS_NAME_SIZE 30
#define AGI_VERSION_SLOTS 5
#define AGI_LOG_LINE_SIZE 300
// Message numbers and agent fields of the queue's own messages.
#define AGI_LIVENESS_AGENT_ID 0xAABBABCDu
#define AGI_LAST_COMMAND_NUMBER 0xFFFFFFFEu
#define AGI_FIRST_MULTI_MESSAGE_ID 0xCDEF0u
// Pools: first chunks, growth.
#define AGI_POOL_INITIAL 10
#define AGI_POOL_GROWTH 1
// Queues.
#define AGI_QUEUE_NAME "AGI_MSGQ"
#define AGI_JOBS_QUEUE_NAME "AGI_JOBSMSGQ"
#define AGI_QUEUE_INITIAL 1000
#define AGI_QUEUE_GROWTH 1000
#define AGI_QUEUE_MAXIMUM 40000
#define AGI_QUEUE_ALERT_LEVEL 30000
#define AGI_THREAD_STACK_SIZE 65536
// Waits.
#define AGI_LIST_LOCK_WAIT_MS 10000
#define AGI_REDISCOVERY_ROUNDS 80
// Edition word the server accepts in a version reply.
#define GEN_BriskoServerShortTerm 1u

// Command codes the registry sends and receives.
#define AGI_CMD_LOGIC_NAME 0x300u
#define AGI_CMD_VERSION_INFO 0x301u
#define AGI_CMD_VOLUMES 0x400u
#define AGI_CMD_PHYSICAL_DISKS 0x500u
#define AGI_CMD_DISK_LAYOUT_CHANGED 0x510u
#define AGI_CMD_GET_PRIORITY 0x511u
#define AGI_CMD_SET_PRIORITY 0x512u
#define AGI_CMD_RUNNING_JOBS 0x700u
#define AGI_CMD_CHANGE_JOB 0x2020u
#define AGI_CMD_LOGIC_NAME_REPLY 0x1300u
#define AGI_CMD_VERSION_INFO_REPLY 0x1301u
#define AGI_CMD_VOLUMES_REPLY 0x1400u
#define AGI_CMD_PHYSICAL_DISKS_REPLY 0x1500u
#define AGI_CMD_PRIORITY_REPLY 0x1501u
#define AGI_CMD_RUNNING_JOBS_REPLY 0x1750u
#define AGI_CMD_AGENT_LOG 0x6000u
// Job types of a running-jobs reply; AGI_S_ChangeJob's kinds.
#define AGI_JOB_TYPE_COW 0x100u
#define AGI_JOB_TYPE_MONITOR 0x200u
#define AGI_CHANGE_JOB_RENAME 0x1000u
#define AGI_CHANGE_JOB_DELETE 0x1010u
// Cluster status of a physical-disk reply.
#define AGI_CLUSTER_STATUS_UNREADABLE 2u
// Customer-log messages.
#define AGI_CLOG_CLUSTER_STATUS_UNREADABLE 5515

struct SECURITY_SID_def;

// Records
// Extra bytes of a command record: a chunk of AGI_sAgentsCommandsBufferMemoryPool.
struct AGI_EXTRA_BUFFER_def {
  DWORD dwLength;  // data bytes, at most AGI_EXTRA_BUFFER_DATA_SIZE
  BYTE bBufferData[AGI_EXTRA_BUFFER_DATA_SIZE];
};

// One message of "AGI_MSGQ" and "AGI_JOBSMSGQ".
struct AGI_MESSAGE_def {
  DWORD dwMessageNumber;  // running number; VAC_COMMAND_CLOSE_CONNECTION in a close request; 0 in a probe
  DWORD dwAgentID;        // agent id; link node number in a close request; AGI_LIVENESS_AGENT_ID in a probe
  VAC_AGENT_COMMAND_INFORMATION* psCommand;  // null in a close request and a probe
};

// The discovery flags of an agent, each 1 when that part of the record is up to date.
struct AGI_VALID_INFORMATION_FLAGS_def {
  DWORD flKnownVolumesValid;
  DWORD flKnownPhysicalDisksValid;
  DWORD flKnownExchangeDBsValid;
  DWORD flKnownExchange55DBsValid;
  DWORD flLogicNameValid;
  DWORD flVersionInfoValid;
  DWORD flPriorityValid;
  DWORD flRunningJobsValid;
  DWORD flAllInformationValid;
  DWORD flKnownSqlServerDBsValid;
};

// One agent of the registry. Fields read without the registry lock
// (flConnected, flWaitForUpdate, the discovery flags' flAllInformationValid,
// dwDASQueueLength) are read and written with relaxed atomics (Ld/St).
struct AGI_AGENT_INFORMATION_def {
  DWORD flConnected;  // 1 while the link is up and the version accepted
  AGI_VALID_INFORMATION_FLAGS_def sValidInformationFlags;
  LIST_ENTRY sListEntry;  // in AGI_sAgentInformationList
  DWORD dwAgentID;
  DWORD dwNextTransactionID;
  DWORD dwSendingTransactionID;  // -1: none
  char szLogicName[AGI_NAME_SIZE];
  char szOSName[AGI_OS_NAME_SIZE];
  DWORD flSANEnabled;
  DWORD flVersionProblem;
  DWORD flUseFilter;
  DWORD flWaitForUpdate;
  DWORD flEditionMismatch;
  char szVersionStrings[AGI_VERSION_SLOTS][AGI_NAME_SIZE];
  DWORD dwPriority;
  LIST_ENTRY sKnownVolumes;
  DWORD dwKnownVolumesCount;
  LIST_ENTRY sKnownPhysicalDisks;
  DWORD dwKnownPhysicalDisksCount;
  LIST_ENTRY sRunningJobs;
  LIST_ENTRY sKnownExchangeDBs;
  LIST_ENTRY sKnownExchange55DBs;
  LIST_ENTRY sTransactions;
  // Held from the start of a buffer transaction to its end, so one is built at a time.
  M_SEMAPHORE_HANDLE_def* hTransactionSemaphore;
  // Guards sTransactions and the buffers they hold (the link reads a queued
  // buffer under it), dwNextTransactionID and dwSendingTransactionID; taken
  // inside hTransactionSemaphore and inside the link node's hSentMessageSemaphore.
  M_SEMAPHORE_HANDLE_def* hTransactionListSemaphore;
  void* psBuildingTransaction;
  // The buffer being received from the agent (buffer transfer).
  DWORD dwReceiveAgent;
  DWORD dwReceiveApplicationCode;
  DWORD dwReceiveBytes;
  DWORD dwReceiveExpectedBytes;
  DWORD dwReceiveReserved;
  void* pReceiveFirstBuffer;
  DWORD dwReceiveFirstApplicationCode;
  void* pReceiveCurrentBuffer;
  void* pfnReceiveCompletion;
  LIST_ENTRY sKnownSqlServerDBs;
  DWORD dwDASQueueLength;
  DWORD tDASQueueLengthTime;
  DWORD tLastRescanTime;
  char szOSInformation[AGI_NAME_SIZE];
};

// One volume an agent reports.
struct AGI_AGENT_KNOWN_VOLUME {
  LIST_ENTRY sListEntry;
  char szName[AGI_NAME_SIZE];
  DWORD dwSignature;
  DWORD flAvailable;  // 1 when the server's volume table holds it bound to the volume database;
                     // set by the volume manager's thread without the registry's lock: Ld/St
};

// One physical disk an agent reports.
struct AGI_AGENT_KNOWN_PHYSICAL_DISK {
  LIST_ENTRY sListEntry;
  char szName[AGI_NAME_SIZE];
  DWORD dwSignature;
  QWORD qwLengthInSectors;
  DWORD flDASAccessed;  // 1 when the server reaches it over the disk data channel
  QWORD qwCylinders;
  DWORD dwTracksPerCylinder;
  DWORD dwSectorsPerTrack;
  DWORD flClusterDisk;
};

// One job an agent still runs.
struct AGI_AGENT_RUNNING_JOB {
  LIST_ENTRY sListEntry;
  DWORD dwJobID;
  DWORD dwPrevJobID;
  DWORD dwJobType;  // AGI_JOB_TYPE_COW or AGI_JOB_TYPE_MONITOR
  DWORD dwReserved;
  DWORD flRemoveOnRefresh;
};

// Handler of a command code owned by another module: the whole message,
// record in host order; 1 handled, 0 failed. Runs on "tAGI" with the
// registry lock held.
typedef int (*AGI_COMMAND_HANDLER_def)(AGI_MESSAGE_def* psMessage);

// Globals
extern DWORD AGI_dwCommandCounter;  // under the post-command lock
extern DWORD AGI_dwMessageCounter;  // the link's receiving thread only
extern DWORD AGI_dwGlobalMultiMessageID;
extern LIST_ENTRY AGI_sMultiMessageList;
extern LIST_ENTRY AGI_COWNotificationList;
extern LIST_ENTRY AGI_sAgentInformationList;
extern MSGQ_def* AGI_sMessageQueue;
extern MSGQ_def* AGI_sJobsMessageQueue;
// Guards AGI_sAgentInformationList and the agents' records in it (first in the
// lock order above).
extern M_SEMAPHORE_HANDLE_def* AGI_hProtectionSemaphore;
// Guards AGI_sMultiMessageList and the multi-messages in it.
extern M_SEMAPHORE_HANDLE_def* AGI_hMultiMessageProtectionSemaphore;
// The post-command lock: serialises AGI_PostAgentCommand (the command counter
// and the queuing of a command to its agent).
extern M_SEMAPHORE_HANDLE_def* AGI_hPostAgentCommandProtectionSemaphore;
extern MEM_POOL_def AGI_sAgentMultiMessageMemoryPool;
extern MEM_POOL_def AGI_sKnownVolumesMemoryPool;
extern MEM_POOL_def AGI_sKnownExchangeDBsMemoryPool;
extern MEM_POOL_def AGI_sKnownSqlServerDBsMemoryPool;
extern MEM_POOL_def AGI_sRunningJobsMemoryPool;
extern MEM_POOL_def AGI_sKnownPhysicalDisksMemoryPool;
extern MEM_POOL_def AGI_sAgentsInformationMemoryPool;
extern MEM_POOL_def AGI_sAgentsCommandsBufferMemoryPool;
extern MEM_POOL_def AGI_sAgentCommandsMemoryPool;
extern MEM_POOL_def AGI_sDBSignaturesMemoryPool;

// Operations: start-up and the threads
// Creates the locks, pools and queues, starts "tAGI" and "tAGI_Jobs",
// registers the liveness probe and fills the agent link's hooks; 1/0.
int AGI_S_Init(void);
// Stops and joins both threads, empties the queues (tests and a clean exit);
// the registry and pools stay. 1.
int AGI_S_Stop(void);
// Posts a liveness probe at the head of "AGI_MSGQ"; 1, or 0 without a buffer.
int AGI_S_PeriodicCheck(void);
// Dispatches one message; the keep flag comes back 0 when the message was
// put back on the queue and must not be freed.
int AGI_Action(AGI_MESSAGE_def* psMessage, int* pflKeep);
// Copies a running-jobs reply onto "AGI_JOBSMSGQ"; 1/0.
int AGI_PostJobMessage(AGI_MESSAGE_def* psMessage);
// Writes an agent's log line (code 0x6000); 1 written, 0 refused.
int AGI_SendToLog(DWORD dwAgentID, const AGI_EXTRA_BUFFER_def* psExtra);
// Registers (or with null removes) the handler of a code owned by another
// module; 1, or 0 for a code the registry or the disk data channel own.
int AGI_S_SetCommandHandler(DWORD dwCode, AGI_COMMAND_HANDLER_def pfnHandler);

// Operations: sending
// Sends one command to one agent: the 778 argument bytes in host order (null:
// zeros) and an optional extra buffer, which belongs to the agent interface
// from then on (freed on every failure too). 1 when the link accepted it.
int AGI_PostAgentCommand(DWORD dwAgentID, DWORD dwCommandCode, const BYTE* pbArguments, AGI_EXTRA_BUFFER_def* psExtra);
// Asks the agent to rename (0x1000) or delete (0x1010) a job (command 0x2020). 1 sent.
int AGI_S_ChangeJob(DWORD dwAgentID, DWORD dwKind, DWORD dwJobID, DWORD dwNewJobID);

// Operations: the extra-buffer and record handles of a command record
// The extra buffer whose handle the record carries, or null.
AGI_EXTRA_BUFFER_def* AGI_S_GetExtraBuffer(const VAC_AGENT_COMMAND_INFORMATION* psCommand);
// Frees a record and its extra buffer (either may be null).
void AGI_S_FreeCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand);

// Operations: agent ids and the link
// The link node of an agent id, or null.
VOK_AGENT_SERVER_INFO_def* AGI_S_GetAgentNode(DWORD dwAgentID);
// The agent id of a link node (0 for null).
DWORD AGI_S_GetAgentIDOfNode(const VOK_AGENT_SERVER_INFO_def* psNode);
// The agent id of the registry record whose link address (IPv4, network
// order) is the given one, or 0.
DWORD AGI_S_GetAgentIDByAddress(DWORD dwAddress);
// The agent's IPv4 address (network order), or 0.
DWORD AGI_S_GetAgentIp(DWORD dwAgentID);

// Giving an agent's node to a new address once every id is in use (the
// link's release hook): the registry lets go of an agent that is away and
// that nothing refers to, and its record goes (customer log 7555 names it,
// with its old address, its id and the new address). 1 when let go.
int AGI_S_ReleaseNode(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwNewAddress);
#define AGI_CLOG_AGENT_FORGOTTEN 7555
// What refers to an agent outside the registry (a policy that names it, a
// job that lists it), asked without the registry lock; registered by the
// start-up. 1 when something does. Null: nothing outside is asked.
typedef int (*AGI_AGENT_REFERENCED_FUNC)(DWORD dwAgentID, const char* pszAgentName);
extern Relaxed<AGI_AGENT_REFERENCED_FUNC> AGI_pfnIsAgentReferenced;

// Operations: the registry (look-ups take no lock)
AGI_AGENT_INFORMATION_def* AGI_GetAgentInformationByID(DWORD dwAgentID);
AGI_AGENT_INFORMATION_def* AGI_S_GetAgentInformationByName(const char* pszName);
// The agent id, or -1.
DWORD AGI_S_GetAgentIDByName(const char* pszName);
// 1 when the agent is in the registry and connected.
int AGI_S_IsAgentConnected(DWORD dwAgentID);
// 1 when an agent of that name is registered and connected, else 0 (traced
// when there is none).
int AGI_S_IsAgentConnected(const char* pszAgentName);
// 0 when the named agent reports the volume under another name or the name
// with another signature, else 1. The caller holds AGI_hProtectionSemaphore.
int AGI_S_CheckVolumeExistInAgent(const char* pszAgentName, DWORD dwVolumeSignature, const char* pszVolumeName);
// The link's peer-state hook: 1 at the handshake, 0 at the close.
int VAC_C_UpdateAgentState(DWORD dwAgentID, int iConnected);

// Operations: discovery
int AGI_S_UpdateAgentInformation(DWORD dwAgentID);
int AGI_S_TryToUpdateAgentInformation(DWORD dwAgentID);
int AGI_S_UpdateVolumesAndDatabaseLayout(DWORD dwAgentID);
int AGI_LogicNameReply(AGI_MESSAGE_def* psMessage);
int AGI_VersionInfoReply(AGI_MESSAGE_def* psMessage);
int AGI_GetAgentPriorityReply(AGI_MESSAGE_def* psMessage);
int AGI_PhysicalDiskReply(AGI_MESSAGE_def* psMessage);
int AGI_VolumeReply(AGI_MESSAGE_def* psMessage);
int AGI_RunningJobsReply(AGI_MESSAGE_def* psMessage);

// Operations: disk and volume state
int AGI_MarkLocalPhysicalDisksPerAgent(DWORD dwAgentID);
int AGI_MarkKnownToVMVolumesPerAgent(DWORD dwAgentID);
int AGI_ReArangeKnownVolumesInformation(void);
int AGI_S_UpdateDiskLayoutInRelevantAgents(DWORD dwDiskSignature);
// Each adds a JOB_AGENT_INFO_def (from JOB_sAgentsInfoMemoryPool) at the head
// of the caller's list per matching agent whose discovery is complete.
int AGI_S_GetAgentsConnectedToDisks(LIST_ENTRY* psList, DWORD dwDiskSignature);
int AGI_S_GetAgentsConnectedToDiskByMBRSig(LIST_ENTRY* psList, DWORD dwMBRSignature, DWORD dwDiskSignature);
// The login context may be null (no domain check).
int AGI_S_GetAgentsConnectedToVolume(SECURITY_SID_def* psLoginContext, LIST_ENTRY* psList, DWORD dwVolumeSignature);

// Operations: wait-for-update flags (no lock)
int AGI_S_SetWaitForUpdateFlag(DWORD dwAgentID, DWORD dwValue);
int AGI_S_GetWaitForUpdateFlag(DWORD dwAgentID, DWORD* pdwValue);
int AGI_S_RemoveWaitForUpdateFlagForAllAgents(void);
int AGI_S_IsExistsAnAgentWaitForUpdateFlag(DWORD* pflExists);

// Operations: whole-list access
// Takes the registry lock (at most 10 seconds) and returns the list, or null.
LIST_ENTRY* AGI_S_GetAGI_sAgentInformationList(void);
// Releases it; 0.
int AGI_S_ReturnAGI_sAgentInformationList(void);

// The agent-link glue (the link's hooks on the agent instance).
int VAC_C_ReceiveCommand(VOK_AGENT_SERVER_INFO_def* psNode, const BYTE* pbData, DWORD dwLength);
int VAC_C_SendCommand(VAC_AGENT_COMMAND_INFORMATION* psCommand, DWORD dwAgentID, const void* pData, DWORD dwLength,
                      DWORD dwCommandNumber);
int VAC_C_SendCommandReply(ULONG_PTR hOwner, VOK_AGENT_SERVER_INFO_def* psNode);
