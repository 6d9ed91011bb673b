// The administrative links: the 48-byte command record both administrative
// clients send, the graphical client's own TCP link ("tKZJ_accept" and one
// "tKZJ_%d:%d" thread per client), the command-line client's link (the
// agent link's second instance "tKZC"), the session of every connected
// client with its logon and change markers, the one executor that runs every
// command under the commands lock, and the status datagrams.
//
// A command record is twelve little-endian 32-bit words followed by at most
// 100,000 data bytes holding its three strings. A reply is either the record
// again (record reply: the three strings as the command left them, each
// followed by a zero byte, and the integer) or raw bytes from the client's
// 1 MB reply buffer (data reply). On the graphical link every request and
// reply travels in a frame: a big-endian 32-bit length and that many bytes.
//
// Lock order: clientCommandsSemaphore, then the session-list lock, then
// KZ_AGENT_hJavaSessionProtectionSemaphore; the connection-list lock and the
// connected flags' lock are taken alone.
#pragma once

#include "agents/VokAgent.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/Endian.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"
#include "security/Security.h"

#include <netinet/in.h>

#include <cstddef>

// Constants: the record and its pools
#define KZCLI_RECORD_LENGTH 48u
#define KZCLI_MAX_DATA_LENGTH 100000u
#define KZCLI_BUFFER_CHUNK_SIZE 100004u  // a 32-bit byte count and the data
#define KZCLI_POOL_GROWTH 10u
#define KZCLI_STRING_LIMIT 25000u         // a string of this length or more is refused
#define KZCLI_S3_CAPACITY 2000u           // what a command may write into string 3 unless it says otherwise
#define KZCLI_SEND_TRIES 2
#define KZCLI_SEND_RETRY_MS 100u
// Bytes of data replies that wait for their fragments on the command-line
// link, per connection and in all: a client that asks on and on without
// taking its replies gets no more of them queued.
#define KZCLI_REPLY_COPY_CLIENT_LIMIT (8u * 1048576u)
#define KZCLI_REPLY_COPY_TOTAL_LIMIT (64u * 1048576u)
// Link kinds.
#define KZCLI_LINK_CLI 0u
#define KZCLI_LINK_GUI 1u
// Reply kinds.
#define KZCLI_REPLY_RECORD 0u
#define KZCLI_REPLY_DATA 1u

// Constants: sessions and the graphical link
#define KZ_AGENT_REPLY_BUFFER_SIZE 1048576u
#define KZ_AGENT_MAX_FRAME_LENGTH 1048576u
#define KZ_AGENT_dwHeaderLength 4u
#define KZ_AGENT_RECEIVE_BUFFER_SIZE 17408u
#define KZ_AGENT_MAX_JOB_ID 989999u
#define KZ_AGENT_JOB_BITMAP_SIZE 123750u  // 990,000 bits
#define KZ_AGENT_JOB_SCAN_POSITIONS 990016u
#define KZ_AGENT_COMMAND_RING 100u
#define KZ_AGENT_HISTORY_SHOWN 50u
#define KZ_AGENT_UPDATE_CATEGORIES 13u
#define KZ_AGENT_DEFAULT_SESSIONS 32u
#define KZ_AGENT_DEFAULT_CONNECTIONS 16u
#define KZ_AGENT_SESSIONS_VALUE "Administrative Sessions"
#define KZ_AGENT_CONNECTIONS_VALUE "Administrative Connections"
// A connection of either administrative link that has not logged on within
// this many seconds is closed; while not logged on, the connections of one
// address on the graphical link are limited, and connections not logged on
// leave the last slots of the graphical link and of the sessions free.
#define KZ_AGENT_DEFAULT_LOGON_SECONDS 10u
#define KZ_AGENT_LOGON_SECONDS_VALUE "Administrative Logon Timeout"
#define KZ_AGENT_DEFAULT_PER_ADDRESS 4u
#define KZ_AGENT_PER_ADDRESS_VALUE "Administrative Connections Per Address"
#define KZ_AGENT_DEFAULT_RESERVED 2u
#define KZ_AGENT_RESERVED_VALUE "Administrative Reserved Connections"
#define KZ_AGENT_DEFAULT_PORT 11460
#define KZ_AGENT_DEFAULT_UDP_PORT 11461
#define KZ_AGENT_THREAD_STACK_SIZE 131072u
#define KZ_AGENT_RECEIVE_ROUNDS 30u      // one-second waits before a silent client is cut
#define KZ_AGENT_ACTIVITY_ROUND 10u      // the empty round that stamps the activity time
#define KZ_AGENT_SEND_WAIT_MS 200u
#define KZ_AGENT_SESSION_LOCK_WAIT_MS 3000u
#define KZ_AGENT_DOMAIN "brisko-restore"

// Constants: the executor
#define KZCLI_INDEX_SIZE 8192u
#define KZCLI_COMMAND_NAME_SIZE 100u
#define KZCLI_COMMANDS_COUNT 207u
#define KZCLI_MESSAGE_QUEUE_MAX 1000u
// Classes of the command table: what a session needs to run a command.
#define KZCLI_CLASS_NONE 0u    // runs before a logon
#define KZCLI_CLASS_LOGON 1u   // runs for any logon
#define KZCLI_CLASS_CONFIG 2u  // needs a logon with the configuration right
// Codes the executor itself answers.
#define KZCLI_COMMAND_TYPE_INFO_UPDATE 0x514u
#define KZCLI_COMMAND_TYPE_INFO_LAST_ERROR 0x519u
#define KZCLI_COMMAND_TYPE_LOGIN_BY_ACOUNT 0x1100u
#define KZCLI_COMMAND_TYPE_LOGIN_BY_SID 0x1101u
#define KZCLI_COMMAND_TYPE_GET_INDICATORS_VALUES 0x1090u

// Constants: logon
#define KZCLI_LOGON_BLOCK_LIMIT 2000
#define KZCLI_SID_BLOCK_LIMIT 256
#define KZCLI_MACHINE_NAME_LIMIT 519u

// Constants: status datagrams
#define COM_UDP_MAGIC 0xAABBAABBu
#define COM_UDP_REPLY_CODE 513u
#define COM_UDP_HEADER_LENGTH 16u
#define COM_UDP_BUFFER_SIZE 2048u
#define COM_UDP_MAX_CONNECTIONS 64u
#define COM_UDP_WAIT_MS 10000
#define COM_UDP_RECOVERY_SECONDS 30u
#define COM_UDP_THREAD_STACK_SIZE 65536u
// Answers a second to one sender address and to all together (registry
// values of the server's key); datagrams beyond them are dropped.
#define COM_UDP_DEFAULT_ANSWERS_PER_ADDRESS 5u
#define COM_UDP_ANSWERS_PER_ADDRESS_VALUE "Status Answers Per Second Per Address"
#define COM_UDP_DEFAULT_ANSWERS 200u
#define COM_UDP_ANSWERS_VALUE "Status Answers Per Second"

// Records
struct BASIC_SEARCH_STATE_def;
// The command record, as it travels on both links.
struct KZCLI_COMMAND_def {
  le32 dwCounter;
  le32 dwTag;
  le32 dwConnection;
  le32 dwCommand;
  le32 dwOffset1;
  le32 dwLength1;
  le32 dwOffset2;
  le32 dwLength2;
  le32 dwOffset3;
  le32 dwLength3;
  le32 iInteger;     // signed
  le32 dwDataReference;
};
static_assert(sizeof(KZCLI_COMMAND_def) == KZCLI_RECORD_LENGTH && alignof(KZCLI_COMMAND_def) == 1);

// A record in memory: the wire record and, beside it, the data buffer it
// came or goes with (a chunk of KZCLI_IF_sAgentsCommandsBufferMemoryPool, or
// null). The wire word dwDataReference is not an address here.
struct KZCLI_RECORD_CHUNK_def {
  KZCLI_COMMAND_def sRecord;
  BYTE* pbBuffer;  // a 32-bit byte count (host order), then the data
};

// The parameter block of a reply: three strings and the integer.
struct KZCLI_STRINGS_def {
  const char* pszString[3];
  DWORD adwLength[3];
  INT iInteger;
};

// What carries a received record into the executor.
struct KZCLI_MESSAGE_def {
  DWORD dwType;  // not read
  DWORD dwConnection;
  DWORD dwLinkKind;
  KZCLI_RECORD_CHUNK_def* psRecord;
};

// One session: one connected administrative client, graphical or
// command-line, known by its address and port.
struct JavaClientInfo {
  LIST_ENTRY sListEntry;
  DWORD dwIPAddress;  // network order
  WORD wPort;         // as the link reports it
  DWORD flJobsChanged;
  DWORD flConfSessionHeld;
  DWORD flHistorySessionHeld;
  DWORD dwReserved;
  DWORD dwUpdateMask;
  BYTE abChangedJobs[KZ_AGENT_JOB_BITMAP_SIZE];
  BYTE abReplyBuffer[KZ_AGENT_REPLY_BUFFER_SIZE];
  DWORD adwCommandRing[KZ_AGENT_COMMAND_RING];
  DWORD adwTimeRing[KZ_AGENT_COMMAND_RING];
  DWORD dwRingIndex;
  SECURITY_SID_def* psSID;  // the logon context, owned by the session
  DWORD flWritingSession;
  DWORD flTechnicianMode;
  // The logon: 1 after a successful logon (with or without a context), and
  // the configuration right it gave.
  DWORD flLoggedOn;
  DWORD flMayConfigure;
  // The search state (admin/BasicSearch.h), made with the session and held
  // by it and by a running scan; under the session-list lock.
  BASIC_SEARCH_STATE_def* psSearch;
  QWORD qwCreatedAtMs;  // steady clock, when the connection made the session
};

// A graphical connection.
struct KZ_AGENT_SERVER_INFO_def {
  LIST_ENTRY sLink;
  DWORD dwConnection;  // the connection's number on records; 0 while free
  int iSocket;
  struct sockaddr_in sAddress;
  DWORD dwAssembled;     // bytes of the current frame
  DWORD dwReadBytes;     // bytes held in the receive buffer
  DWORD dwReadPosition;  // bytes of it consumed
  HANDLE hThread;
  DWORD flConnected;              // under KZ_hServerConnectSemaphore
  Relaxed<DWORD> flThreadEnded;   // the client thread's last act
  QWORD qwQueuedAtMs;             // on the release list
  QWORD qwAcceptedAtMs;           // steady clock; set before the thread starts
  Relaxed<DWORD> flLoggedOn;      // its session logged on (the client thread sets it)
  DWORD flEvicted;                // closed to make room; under KZ_AGENT_hServerInListSemaphore
  BYTE abReceiveBuffer[KZ_AGENT_RECEIVE_BUFFER_SIZE];
  BYTE abReceiveFrame[KZ_AGENT_dwHeaderLength + KZ_AGENT_MAX_FRAME_LENGTH];
  BYTE abSendFrame[KZ_AGENT_dwHeaderLength + KZ_AGENT_MAX_FRAME_LENGTH];
};

// The listen settings of the graphical link and the status datagrams.
struct KZ_AGENT_SETTINGS_def {
  DWORD dwListenAddress;  // IPv4, network order; 0: the agent link's address rule
  WORD wListenPort;       // 0: any free port
  WORD wUdpPort;          // 0: any free port
  DWORD flUdp;            // 1: answer status datagrams
};

// The executor's view of one command, handed to its handler. The strings
// are zero-terminated in buffers of KZCLI_STRING_LIMIT bytes; a handler that
// changes a string keeps it terminated (the reply takes each string's
// length from its terminator).
struct KZCLI_EXEC_def {
  DWORD dwCommand;
  char* pszString1;
  char* pszString2;
  char* pszString3;
  DWORD adwLength[3];  // the strings' lengths as received (a string may hold zero bytes)
  DWORD dwString3Capacity;
  INT iInteger;
  DWORD dwReplyKind;  // KZCLI_REPLY_*
  DWORD dwDataLength;
  BYTE* pbReplyBuffer;  // the session's, KZ_AGENT_REPLY_BUFFER_SIZE bytes
  JavaClientInfo* psSession;
  DWORD dwIPAddress;
  WORD wPort;
  DWORD dwConnection;
  DWORD dwLinkKind;
};
typedef int (*KZCLI_COMMAND_HANDLER)(KZCLI_EXEC_def* psExec);

// One row of the command table.
struct KZCLI_COMMAND_ROW_def {
  char szName[KZCLI_COMMAND_NAME_SIZE];
  DWORD dwCommand;
};

// A received datagram and the reply built over it.
struct DGRAM_DATA_STRUCT {
  DWORD dwAddress;  // network order
  DWORD dwPort;     // network order
  BYTE abBuffer[COM_UDP_BUFFER_SIZE];
  DWORD dwLength;
};

// One UDP socket with its receive callback.
class COM_UDP_Connection {
 public:
  class Exception {
   public:
    explicit Exception(DWORD dwError) : m_dwError(dwError) {}
    DWORD Error() const { return m_dwError; }

   private:
    DWORD m_dwError;
  };
  typedef int (*Callback)(DGRAM_DATA_STRUCT& data);

  // Binds the address and port (0: any free port) and joins the dispatcher,
  // which is created with the first connection. Throws Exception.
  COM_UDP_Connection(DWORD dwPort, DWORD dwAddress, Callback pfnCallback);
  ~COM_UDP_Connection();
  COM_UDP_Connection(const COM_UDP_Connection&) = delete;
  COM_UDP_Connection& operator=(const COM_UDP_Connection&) = delete;

  void Open();  // throws Exception
  void Close();
  void Receive();
  void Error() {}
  int Handle() const { return m_iSocket; }
  DWORD Port() const { return m_dwPort; }
  // The port bound (the asked one, or the one the system chose for 0).
  WORD BoundPort() const { return m_wBoundPort; }
  // Tests: the next check of the socket finds this pending error.
  void InjectError(int iError) { m_iInjectedError = iError; }
  int TakeInjectedError() { return m_iInjectedError.exchange(0); }

 private:
  Relaxed<int> m_iSocket{-1};
  DWORD m_dwPort;
  DWORD m_dwAddress;
  Callback m_pfnCallback;
  Relaxed<WORD> m_wBoundPort{0};
  Relaxed<int> m_iInjectedError{0};
};

// The one thread that waits on every UDP connection.
class COM_UDP_Dispatcher {
 public:
  COM_UDP_Dispatcher();
  ~COM_UDP_Dispatcher();  // stops and joins the thread, deletes the connections
  COM_UDP_Dispatcher(const COM_UDP_Dispatcher&) = delete;
  COM_UDP_Dispatcher& operator=(const COM_UDP_Dispatcher&) = delete;
  void AddConnector(COM_UDP_Connection* psConnection);
  void DeleteConnector(COM_UDP_Connection* psConnection);
  void ThreadSvc();
  void Wake();

 private:
  void _HandleRcv(const struct pollfd* psSet, int iCount);
  void _HandleErr(const struct pollfd* psSet, int iCount);
  void _ErrorRecovery();
  bool _Sleep(DWORD dwMs);

  M_SEMAPHORE_HANDLE_def* m_hLock;  // the list
  COM_UDP_Connection* m_apsConnections[COM_UDP_MAX_CONNECTIONS];
  DWORD m_dwConnections;
  int m_aiWake[2];
  Relaxed<DWORD> m_flStop{0};
  HANDLE m_hThread;
};

// Globals: the record and its pools
extern MEM_POOL_def KZCLI_IF_sAgentsCommandsBufferMemoryPool;
extern MEM_POOL_def KZCLI_IF_sAgentCommandsMemoryPool;
extern DWORD KZCLI_IF_dwCommandCounter;  // under clientCommandsSemaphore
// The command-line link instance (a new one at every start of the links).
extern VOK_AGENT_INFO_def* KZ_CLI_psVokAgentInfo;
#define KZ_CLI_sVokAgentInfo (*KZ_CLI_psVokAgentInfo)
// Where the command-line link listens (ports 11506 and 11515 by default).
extern VOK_AGENT_SETTINGS_def KZ_CLI_sLinkSettings;

// Globals: sessions and the graphical link
extern LIST_ENTRY KZ_AGENT_sJavaClientInfoList;
// Guards KZ_AGENT_sJavaClientInfoList and the fields of its sessions (modes, held
// configuration session, command ring) and every session's search state.
extern M_SEMAPHORE_HANDLE_def* KZ_AGENT_hJavaClientInfoProtectionSemaphore;
// Guards KZ_AGENT_flSessionIsTaken: one configuration session at a time.
extern M_SEMAPHORE_HANDLE_def* KZ_AGENT_hJavaSessionProtectionSemaphore;
// Guards the list of the graphical link's connections and their look-up;
// taken before KZ_hServerConnectSemaphore.
extern M_SEMAPHORE_HANDLE_def* KZ_AGENT_hServerInListSemaphore;
// Guards a connection's flConnected and socket while it is used or closed.
extern M_SEMAPHORE_HANDLE_def* KZ_hServerConnectSemaphore;
extern DWORD KZ_AGENT_flSessionIsTaken;  // under KZ_AGENT_hJavaSessionProtectionSemaphore
extern Relaxed<DWORD> KZ_AGENT_dwSessions;
extern KZ_AGENT_SETTINGS_def KZ_AGENT_sSettings;
extern struct sockaddr_in KZ_AGENT_sListenAdr;
// The length of one receive round (1000 ms; tests shorten it).
extern Relaxed<DWORD> KZ_AGENT_dwReceiveRoundMs;
// Tests: client threads whose start is made to fail.
extern Relaxed<DWORD> KZ_AGENT_dwFailThreadStarts;
// The logon time (ms), the limit of connections not logged on per address
// and the slots they leave free; read from the registry at start (the
// values above), tests set them.
extern Relaxed<DWORD> KZ_AGENT_dwLogonTimeoutMs;
extern Relaxed<DWORD> KZ_AGENT_dwPendingPerAddress;
extern Relaxed<DWORD> KZ_AGENT_dwReservedConnections;
// Counters of the graphical link: connections refused at accept (their
// address at its limit, or no slot), closed to make room for a newer one,
// and closed for want of a logon in time (both links).
extern Relaxed<DWORD> KZ_AGENT_dwRefusedConnections;
extern Relaxed<DWORD> KZ_AGENT_dwEvictedConnections;
extern Relaxed<DWORD> KZ_AGENT_dwLogonTimeouts;
// The last error number the clients read with 0x519; a new one raises category 5.
extern Relaxed<DWORD> dwLastError;
// The configuration folder paths of the executor.
extern char szTmpFilesDir[MAX_PATH * 4];
extern char szKZCLIConfTmpInTmpPath[MAX_PATH * 4];
extern char szKZCLIConfTmpInFilesPath[MAX_PATH * 4];
extern char szConfBakFile[MAX_PATH * 4];
extern char szKZCLIConf[MAX_PATH * 4];
extern char szKZCLIResetConfiguration[MAX_PATH * 4];
extern char szKZCLIResetUsers[MAX_PATH * 4];
extern char szKZCLIResetRepository[MAX_PATH * 4];

// Globals: the executor
// Guards the command index, the handler rows registered into it and
// KZCLI_IF_dwCommandCounter.
extern M_SEMAPHORE_HANDLE_def* clientCommandsSemaphore;
extern const KZCLI_COMMAND_ROW_def KZCLI_szCommandsIndexAsString[KZCLI_COMMANDS_COUNT];
extern INT KZCLI_szCommandsNumberPerIndex[KZCLI_INDEX_SIZE];
extern Relaxed<DWORD> KZCLI_flShowBriskoManagerActivity;
// The configuration file a configuration session has open, -1 none.
extern Relaxed<int> KZCLI_dwCfgFileId;

// Globals: status datagrams
extern COM_UDP_Dispatcher* UDP_Dispatcher;
// Seconds before failed sockets are opened again (30; tests shorten it).
extern Relaxed<DWORD> COM_UDP_dwRecoverySeconds;
// The answer rates (0: no limit) and the datagrams dropped over them.
extern Relaxed<DWORD> COM_UDP_dwAnswersPerSecondPerAddress;
extern Relaxed<DWORD> COM_UDP_dwAnswersPerSecond;
extern Relaxed<DWORD> COM_UDP_dwDropped;

// Operations: the record and replies
// Creates the two pools; 1/0.
int KZCLI_IF_S_Init(void);
// A record from a client (linkKind 0 command-line, 1 graphical): checked,
// copied, run and answered on the calling thread. 1 taken, 0 dropped.
int KZCLI_C_ReceiveCommand(DWORD dwConnection, const BYTE* pbBytes, DWORD dwLength, DWORD dwLinkKind);
// A record reply; 0 when it could not be laid out, else 1.
int KZCLI_IF_Command_Send(DWORD dwConnection, const KZCLI_STRINGS_def* psStrings, DWORD dwCommand, DWORD dwLinkKind);
// Wraps the 28-byte parameter block (offsets 16 to 43) and a data buffer
// into a record and sends it; 1/0.
int KZCLI_IF_PostCommand(DWORD dwConnection, DWORD dwCommand, const BYTE* pbParameters, BYTE* pbBuffer,
                         DWORD dwLinkKind);
// A data reply; the link's send result. On the command-line link the bytes
// are copied first: the reply goes in fragments that are built one by one as
// the client acknowledges them, and the caller's buffer (the session's reply
// buffer) is taken again by the client's next command. An empty reply goes as
// one empty last fragment.
int KZCLI_IF_Buffer_Send(const BYTE* pbBuffer, DWORD dwLength, DWORD dwConnection, DWORD dwLinkKind);
// The command-line link's release of a delivered reply (null: nothing held).
int KZCLI_C_SendCommandReply(KZCLI_RECORD_CHUNK_def* psRecord);
// The command-line link's connect (1) and disconnect (0) hook; a connection
// that goes drops the copies of its unsent data replies.
int KZCLI_IF_NotifyQueLM(VOK_AGENT_SERVER_INFO_def* psNode, int iConnected);
// The next reply counter (advanced; never 0xFFFFFFFF).
DWORD KZCLI_IF_NextCounter(void);
// Bytes of data-reply copies waiting for their fragments (tests).
QWORD KZCLI_IF_S_ReplyCopyBytes(void);

// Operations: start-up and stop
// Sessions, locks, pools, the command-line link, the graphical listener and
// the status datagrams. 1 started, 0 failed, 3 the command-line link failed.
int KZ_AGENT_S_Init(void);
// Stops and joins every thread of the links and deletes their sessions (tests).
int KZ_AGENT_S_Stop(void);
// The ports taken (0 when not listening).
WORD KZ_AGENT_S_GetListenPort(void);
WORD KZ_AGENT_S_GetUdpPort(void);
WORD KZ_CLI_S_GetListenPort(DWORD dwWaitMs);
int InitJavaClientInfo(void);

// Operations: sessions (lock 1: the operation takes the session-list lock)
JavaClientInfo* AddNewJavaClientInfo(DWORD dwAddress, WORD wPort, int iLock);
int DeleteJavaClientInfo(JavaClientInfo* psSession, int iLock);
int KZ_AGENT_S_DeleteJavaClientInfoByIPPort(DWORD dwAddress, WORD wPort, int iLock);
JavaClientInfo* GetJavaClientInfo(DWORD dwAddress, WORD wPort, int iLock);
BYTE* GetJavaClientBuffer(DWORD dwAddress, WORD wPort);
SECURITY_SID_def* KZ_AGENT_S_GetJavaClientSID(DWORD dwAddress, WORD wPort);
// Stores the logon context (null for a built-in logon) with the right it
// gave; the session owns the context. 1, 0 without session.
int KZ_AGENT_S_SetJavaClientSID(DWORD dwAddress, WORD wPort, SECURITY_SID_def* psContext);
int KZ_AGENT_S_SetJavaClientLogon(DWORD dwAddress, WORD wPort, SECURITY_SID_def* psContext, DWORD flMayConfigure);
// 1 when the session of the connection has logged on, 0 when not (with the
// time its connection made it), -1 without a session.
int KZ_AGENT_S_IsJavaClientLoggedOn(DWORD dwAddress, WORD wPort, QWORD* pqwCreatedAtMs);
int TakeConfSession(DWORD dwAddress, WORD wPort, int iWriting);
int ReturnConfSession(DWORD dwAddress, WORD wPort);
int TakeHistorySession(DWORD dwAddress, WORD wPort);
int ReturnHistorySession(DWORD dwAddress, WORD wPort);

// Operations: change markers
int SetUpdateStatusExtended(DWORD dwCategory, DWORD dwValue, int iLock);
void SetUpdateStatusAllExtended(DWORD dwCategory, DWORD dwValue, int iLock);
int SetUpdateStatusSingleJavaClient(DWORD dwCategory, DWORD dwValue, JavaClientInfo* psSession, int iLock);
DWORD GetUpdateStatusMaskByIP(DWORD dwAddress, WORD wPort);
int SetJobUpdatedBit(DWORD dwJobId);
DWORD GetNextUpdatedJOB(DWORD dwAddress, WORD wPort, DWORD dwLastId);
int RepMgrCallback(DWORD dwErrorNumber);

// Operations: the graphical link
// One frame (0 to 1 MB) to a graphical client; 1 sent, 0 failed.
int KZ_AGENT_S_Send(DWORD dwConnection, DWORD dwLength, const BYTE* pbBytes);
int KZ_AGENT_S_GetConnectedIpPort(DWORD dwConnection, DWORD* pdwAddress, WORD* pwPort);
// 1 when the connection is gone or its client has closed its end.
int KZ_AGENT_S_PeerGone(DWORD dwConnection);
// Frame assembly over bytes already received: moves what belongs to the
// current frame out of the receive buffer. 1 complete, 0 more needed, -1 a
// length out of range (the length in *piLength).
int KZ_AGENT_CopyReceiveBuff(KZ_AGENT_SERVER_INFO_def* psConnection, INT* piLength);

// Operations: the executor
int KZ_CLI_S_Init(void);
// Runs one command; with iWithReply 0 (an internal caller) without lock,
// reply or release. 1, 0 when the record was refused for its string lengths.
int KZCLI_QueLM_Exec_Command(KZCLI_MESSAGE_def* psMessage, int iWithReply);
// Registers the handler and class of a code of the table; a code without a
// handler is answered by its unchanged record. flDataReply: the command
// answers with a data reply (a refused one gets an empty data reply). 1/0.
int KZCLI_S_SetCommandHandler(DWORD dwCommand, KZCLI_COMMAND_HANDLER pfnHandler, DWORD dwClass, DWORD flDataReply);
// One row of a command family's table, for KZCLI_S_SetCommandHandlers.
struct KZCLI_HANDLER_ROW_def {
  DWORD dwCode;
  KZCLI_COMMAND_HANDLER pfnHandler;
  DWORD dwClass;
  DWORD flDataReply = 0;
};
// Registers every row of a family's table; 1 when all were registered.
template <size_t N>
int KZCLI_S_SetCommandHandlers(const KZCLI_HANDLER_ROW_def (&asRows)[N]) {
  int ok = 1;
  for (const KZCLI_HANDLER_ROW_def& r : asRows)
    ok &= KZCLI_S_SetCommandHandler(r.dwCode, r.pfnHandler, r.dwClass, r.flDataReply);
  return ok;
}
// Runs the handler of psExec->dwCommand on the view given (an internal run:
// no lock, no class check, no reply); 0 when the code has no handler.
int KZCLI_S_RunHandler(KZCLI_EXEC_def* psExec);
// The class of a code (configuration for codes outside the table).
DWORD KZCLI_S_GetCommandClass(DWORD dwCommand);
// The record and string checks of one received record of n bytes (record and
// data): 1 runnable, 0 refused without reply (a string of 25,000 bytes or
// more), -1 refused with the failure reply (a string beyond the data).
int KZCLI_S_CheckRecord(const BYTE* pbBytes, DWORD dwLength);

// Operations: logon and permissions
int KZCLI_LoginByAcount(const char* pszHexBlock, char* pszMachineName, DWORD dwClientIp, WORD wClientPort,
                        INT* piMayConfigure);
int KZCLI_LoginBySID(const char* pszHexSid, const char* pszDomain, char* pszMachineName, DWORD dwClientIp,
                     WORD wClientPort, INT* piMayConfigure);
// Splits a deciphered logon text "name\npassword\ndomain\n" (text after the
// third line feed ignored) into the three buffers of at least 520 bytes; an
// empty domain reads as "brisko-restore". 1, 0 for fewer than three line
// feeds or a part too long, -1 for an empty name.
int KZCLI_SplitLogonText(const char* pbText, DWORD dwLength, char* pszName, char* pszPassword, char* pszDomain);
// The browse information of a job: the fields set to 1 in *psInfo read from
// the in-progress file (source 0; the flag takes the configuration-files
// lock) or the history (source 1; the record locked); 1/0, a failure logged.
// Tests set their own reader.
struct JOB_BROWSE_INFO_def;
typedef int (*KZCLI_BROWSE_INFO_READER)(DWORD dwJobId, int iSource, JOB_BROWSE_INFO_def* psInfo, int iRequest,
                                        int iCheckExists);
extern KZCLI_BROWSE_INFO_READER KZCLI_pfnGetJOBBrowseInfo;
int KZCLI_S_GetJOBBrowseInfoFromFileByID(DWORD dwJobId, int iSource, JOB_BROWSE_INFO_def* psInfo, int iFlag,
                                         int iCheckExists);
int KZCLI_CheckPermissions(int iSourceJobId, int iIgnored, const char* pszDestination, INT* piKeepContext,
                           DWORD dwClientIp, WORD wClientPort);
// The source server of a volume display name: the text after the last " on ",
// cut before " VolLetter ". 1, 0 without " on ".
int KZCLI_S_SourceServerOfVolume(const char* pszVolumeName, char* pszServer, DWORD dwSize);

// Operations: status datagrams and indicators
int KZ_Agent_UDP_Init(DWORD dwPort);
int KZ_Agent_UDP_NewPacketCallback(DGRAM_DATA_STRUCT& data);
// Answers one datagram in place (the reply header and text over the
// request); the reply's length, 0 for none.
DWORD COM_UDP_S_Answer(DGRAM_DATA_STRUCT* psData, DWORD dwReceived, COM_UDP_Connection::Callback pfnCallback);
// The six indicators and the local time "%d|%s|"... "|%d" into at most
// dwSize bytes (no terminator counted); 1 when every indicator was delivered.
int getIndicatorsValuesImpl(DWORD* pdwLength, char* pszOut, DWORD dwSize);
int getBriskServerStatus(DWORD* pdwLength, char* pszOut, DWORD dwSize);
// Tests: the status socket reports this error at the dispatcher's next look.
void KZ_Agent_UDP_InjectError(int iError);
