// CIFS logons: the negotiate and session-setup hooks the server gives the
// SMB server component (src/platform/SmbServer.h), registered together with
// the file system over the views (Kzfs.h) by CCMAIN_S_Init.
//
// Users of the server's own domain ("brisko-restore") are checked against
// the users file: the NTLM response (24 bytes, DES of the challenge under
// the user's stored NT hash) must equal the client's in all 24 bytes, under
// the accounts policy of an administrative logon (lock-outs counted per
// account and source address, refusals taking the same work). A user whose
// NT hash is not known yet is refused. Users of other domains are judged by
// the pass-through server named in the server key's "CIFS Pass-Through
// Server" (and "CIFS Pass-Through Port"); with none configured, or when it
// gave no challenge, they are refused with the "allow only YW users"
// message.
//
// The pass-through relay: the negotiate of a connection opens a record
// (CCMAIN_S_Connect) and parks the request; the thread "tCCMAIN" opens a
// NetBIOS session to the pass-through server, relays the client's negotiate
// and keeps the server's challenge, then wakes the SMB thread with a
// datagram to its wake-up socket; the resumed negotiate answers with that
// challenge (or a local one when the server could not be asked). A session
// setup of another domain's user is relayed the same way and the server's
// verdict decides; a guest logon counts as a refusal. The SMB thread never
// waits on the network: the lock of the records is never held across a
// network wait. Every wait of the relay is bounded (connect, each answer,
// four resends, ten empty reads), every answer is read into 1,024 bytes and
// checked before use.
//
// Every accepted logon gives the session a login context made by
// SECURITY_S_GetGetSID for the user, the domain, the client's host name (a
// reverse look-up of its address, for messages) and the connection's
// numeric peer address; the component releases it through
// CCMAIN_ReleaseLogin when the session ends.
//
// Threads: the hooks run on the SMB thread; the set of issued contexts is
// guarded by its own lock; the records by CCMAIN_ProtectionSemaphore; the
// sockets to the pass-through server are used by "tCCMAIN" alone.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/SmbServer.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Constants
#define CCMAIN_HOST_NAME_SIZE 256
#define CCMAIN_UNKNOWN_HOST "unknown_host"
#define CCMAIN_RESPONSE_SIZE 24
// The pass-through settings of the server's key.
#define CCMAIN_PASS_THROUGH_SERVER_VALUE "CIFS Pass-Through Server"
#define CCMAIN_PASS_THROUGH_PORT_VALUE "CIFS Pass-Through Port"
#define CCMAIN_PASS_THROUGH_DEFAULT_PORT 139
// The called name when the setting gives an address.
#define CCMAIN_ANY_SERVER_NAME "*SMBSERVER"
// The relay's records, queue and thread.
#define CCMAIN_POOL_RECORDS 100
#define CCMAIN_NB_HEADER_ROOM 4
#define CCMAIN_REQUEST_ROOM 1020
#define CCMAIN_CHALLENGE_ROOM 8
#define CCMAIN_RECEIVE_BUFFER 1024
#define CCMAIN_MAX_RESENDS 4
#define CCMAIN_MAX_EMPTY_READS 10
#define CCMAIN_CONNECT_ATTEMPTS 2
#define CCMAIN_UNKNOWN_ANSWER_RETRIES 2
#define CCMAIN_WAIT_MS 5000
#define CCMAIN_IDLE_LIMIT_S 200
#define CCMAIN_WAKE_UP_SIZE 8
#define CCMAIN_QUEUE_NAME "CCMAIN_MSGQ"
#define CCMAIN_QUEUE_INITIAL 10
#define CCMAIN_QUEUE_GROWTH 10
#define CCMAIN_QUEUE_MAXIMUM 3000
#define CCMAIN_QUEUE_ALERT 1000
#define CCMAIN_THREAD_NAME "tCCMAIN"
#define CCMAIN_THREAD_STACK (128 * 1024)

// Record states.
#define CCMAIN_STATE_CREATED 1
#define CCMAIN_STATE_CONNECTING 2
#define CCMAIN_STATE_NB_REQUESTED 3
#define CCMAIN_STATE_RETARGETED 4
#define CCMAIN_STATE_NEGOTIATED 5
#define CCMAIN_STATE_SETUP_RELAYED 6
#define CCMAIN_STATE_EXPIRED 7
#define CCMAIN_STATE_CLOSED 8
// Results, as the SMB thread reads them.
#define CCMAIN_RESULT_PENDING 1
#define CCMAIN_RESULT_NO_CONNECTION 2
#define CCMAIN_RESULT_CHALLENGE 3
#define CCMAIN_RESULT_NO_CHALLENGE 4
#define CCMAIN_RESULT_REFUSED 5
#define CCMAIN_RESULT_ACCEPTED 6
#define CCMAIN_RESULT_UNKNOWN 7
// Commands of CCMAIN_MSGQ.
#define CCMAIN_CMD_CONNECT 1
#define CCMAIN_CMD_CREATE_SESSION 2
#define CCMAIN_CMD_CLOSE_SESSION 3
#define CCMAIN_CMD_CHECK_ZOMBIES 4

// Records
// One relayed client connection; from the pool of CCMAIN_POOL_RECORDS.
struct CCMAIN_SESSION_INFO_def {
  int flInUse;
  uint64_t qwSessionId;          // from 1 upwards, unique
  DWORD dwState;                 // CCMAIN_STATE_*
  DWORD dwResult;                // CCMAIN_RESULT_*
  DWORD dwConnectTime;           // seconds since 1970
  DWORD dwNbConnectTime;
  DWORD dwNegotiateTime;
  DWORD dwSetupTime;
  DWORD dwCloseTime;
  DWORD dwActivityTime;          // what the dead-session check reads
  BYTE abChallenge[CCMAIN_CHALLENGE_ROOM];
  DWORD dwChallengeLength;
  int iServerSocket;             // to the pass-through server, 0 when none ("tCCMAIN" alone uses it)
  DWORD dwServerAddress;         // network order
  WORD wServerPort;              // host order
  int iConnection;               // the SMB component's socket of the client connection
  DWORD dwClientAddress;         // network order (messages)
  char szClientName[SMB_NAME_SIZE];
  BYTE abNegotiate[CCMAIN_NB_HEADER_ROOM + CCMAIN_REQUEST_ROOM];
  DWORD dwNegotiateLength;       // the request's whole length (may exceed the room)
  BYTE abSetup[CCMAIN_NB_HEADER_ROOM + CCMAIN_REQUEST_ROOM];
  DWORD dwSetupLength;
};

// A message of CCMAIN_MSGQ; the first word is the command.
struct CCMAIN_MESSAGE_def {
  DWORD dwCommand;
  int iConnection;
  char szClientName[SMB_NAME_SIZE];
  DWORD dwClientAddress;
  BYTE abRequest[CCMAIN_NB_HEADER_ROOM + CCMAIN_REQUEST_ROOM];
  DWORD dwLength;                // the request's whole length (only the room's worth is copied)
  uint64_t qwSessionId;
};

// What a pass-through server's answer to a NetBIOS session request says.
enum CCMAIN_NB_ANSWER_def {
  CCMAIN_NB_UNKNOWN = 0,
  CCMAIN_NB_POSITIVE = 1,
  CCMAIN_NB_NEGATIVE = 2,
  CCMAIN_NB_RETARGET = 3,
};

// Globals
// Dead-session checks "tCCMAIN" ran (the manager posts one every 10 s).
extern Relaxed<DWORD> CCMAIN_dwDeadSessionChecks;

// Operations: start-up
// Starts the relay and registers the logon hooks with the file system over
// the views; 1, or 0 (logged) when the relay cannot start.
int CCMAIN_S_Init(void);
// The relay alone: the lock, the pool, the queue, "tCCMAIN", the wake-up
// socket and the connection-end notice of the SMB component; 1 or 0. A
// second call finds it running.
int CCMAIN_S_StartRelay(void);
// Stops "tCCMAIN" and frees every record (tests, clean exit).
void CCMAIN_S_StopRelay(void);
// 1 while "tCCMAIN" runs.
int CCMAIN_S_RelayRunning(void);

// Operations: the relay (SMB thread and the manager)
// A record for a connection's negotiate and its relay posted: the session
// id, or 0. A record of the connection whose challenge still waits is
// reused; any other is closed.
uint64_t CCMAIN_S_Connect(int iConnection, const char* pszClientName, DWORD dwClientAddress, const BYTE* pRequest,
                          DWORD dwLength);
// Posts the relay of a session setup; 1 posted, 0 not.
int CCMAIN_S_CreateSession(int iConnection, uint64_t qwSessionId, const BYTE* pRequest, DWORD dwLength);
// Posts the close of a record (by id, else by connection); 1 posted, 0 not.
int CCMAIN_S_CloseSession(int iConnection, uint64_t qwSessionId);
// Posts the dead-session check; 1 posted, 0 not.
int CCMAIN_S_CheckZombies(void);
// 1 when the record's result waits (is not pending), 0 when pending or unknown.
int CCMAIN_S_CheckIfSet(uint64_t qwSessionId);
// The record's result; for 2 to 6 the saved request of that step into
// pRequest (room CCMAIN_REQUEST_ROOM, without the header room), for 3 the
// challenge into pChallenge (room 8), and the result goes back to pending.
// Any pointer may be null.
int CCMAIN_S_CheckForResponse(uint64_t qwSessionId, BYTE* pRequest, DWORD* pdwRequestLength, BYTE* pChallenge,
                              DWORD* pdwChallengeLength);
// The record's result, or 7 when no record has the id.
int CCMAIN_S_GetSessionAuthStatus(uint64_t qwSessionId);
// The records in use (tests and the console).
DWORD CCMAIN_S_SessionCount(void);

// Operations: the settings
// The pass-through server and port of the server key; 1 when a server is
// configured (a port outside 1..65535 gives the default, logged).
int CCMAIN_S_PassThroughServer(std::string* psServer, uint16_t* pwPort);
// The relay's wait for a connect or an answer (CCMAIN_WAIT_MS; tests shorten it).
void CCMAIN_S_SetRelayWaitMs(DWORD dwMs);

// Operations: what the relay reads from the pass-through server (no I/O)
// The length of the first NetBIOS frame of the bytes (header included), or
// 0 when fewer than 4 bytes are there.
size_t CCMAIN_FrameLength(std::span<const BYTE> bytes);
// The answer to a session request; a retarget's address (network order) and
// port (host order) into the pointers.
CCMAIN_NB_ANSWER_def CCMAIN_ParseSessionAnswer(std::span<const BYTE> frame, DWORD* pdwAddress, WORD* pwPort);
// The answer to the relayed negotiate: 1 with its 8-byte challenge, 0 (the
// reason into *ppszWhy).
int CCMAIN_ParseNegotiateAnswer(std::span<const BYTE> frame, BYTE abChallenge[CCMAIN_CHALLENGE_ROOM],
                                const char** ppszWhy);
// The answer to the relayed session setup: CCMAIN_RESULT_ACCEPTED or
// CCMAIN_RESULT_REFUSED (the reason into *ppszWhy).
int CCMAIN_ParseSetupAnswer(std::span<const BYTE> frame, const char** ppszWhy);
// The copy of a saved session setup that is relayed (NetBIOS header
// included): extended security off, no chained command, cut after its own
// bytes; empty when the request is malformed.
std::vector<BYTE> CCMAIN_SetupToRelay(std::span<const BYTE> smb);
// Sends a frame and reads the answer's first frame (keep-alives skipped)
// within the waits and budgets; 1 with the frame in *pAnswer, 0 (logged).
int CCMAIN_NBSendBlockOnReceive(int iSocket, std::span<const BYTE> message, std::vector<BYTE>* pAnswer);

// Operations: the component's hooks
int CCMAIN_Negotiate(const SMB_LOGON_CONTEXT_def* psContext, uint8_t abChallenge[8]);
int CCMAIN_SessionSetup(const SMB_LOGON_CONTEXT_def* psContext, const SMB_LOGON_def* psLogon, void** ppLogin);
void CCMAIN_ReleaseLogin(void* pLogin);

// Operations: the local check of an own user (the accounts policy applies);
// 1 accepted with the user's ID, 0 refused.
int CCMAIN_S_CheckOwnUser(const char* pszUser, const uint8_t abChallenge[8], const uint8_t* pNtResponse,
                          size_t dwNtLength, const char* pszPeerAddress, int16_t* psUserId);
// The client's host name for messages: the reverse look-up of the address
// (network order) cut at the first dot, "unknown_host" when there is none.
std::string CCMAIN_S_ClientHostName(uint32_t dwAddress);
// The number of login contexts issued and not yet released (tests).
size_t CCMAIN_S_LiveLogins(void);
