// Security contexts and login. Every user who acts on the server (an
// administrator of the graphical or command-line client, a user of the CIFS
// front end, a restore started on a user's behalf) is one security context,
// a SECURITY_SID_def: the kind of account (an own account of the users file,
// domain "brisko-restore", or a host account: the Linux host's own accounts
// and those of the directory domain it is joined to), the identity (name,
// domain, SID, the client's declared host and the connection's peer
// address), and caches with fixed lifetimes: the domain controller, the four
// privileges (Rights.h) and the group SID lists (GroupSid.h).
//
// The password given at login is checked and then wiped from the context. A
// SID alone proves nothing: the login by SID is refused. Decisions that
// depend on where the user works use the peer address the connection gave,
// never the host name the client declares.
//
// Host accounts on Linux: passwords through PAM (Pam.h), names and groups
// through NSS; SIDs are S-1-22-1-uid for users and S-1-22-2-gid for groups.
// The "domain controller" of the host's own domain (its computer name) is
// this machine (127.0.0.1); of any other domain, the configured directory
// server (Ldap.h) when there is one, else this machine, whose NSS answers for
// the domains it is joined to.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define SECURITY_BRISKO_DOMAIN "brisko-restore"
#define SECURITY_TEXT_SIZE 520
#define SECURITY_SID_BUFFER_SIZE 256
#define SECURITY_DC_ADDRESS_SIZE 20
#define SECURITY_PEER_ADDRESS_SIZE 46
#define SECURITY_ACCOUNT_BUFFER_SIZE 1042
// Account types.
#define SECURITY_ACCOUNT_NONE 0
#define SECURITY_ACCOUNT_BRISKO 1
#define SECURITY_ACCOUNT_WINDOWS 2
// Lifetimes of the cached parts of a context, in seconds.
#define SECURITY_PRIVILEGES_LIFETIME_BRISKO 30
#define SECURITY_PRIVILEGES_LIFETIME_WINDOWS 300
#define SECURITY_DC_LIFETIME 300
#define SECURITY_SID_LIST_LIFETIME 300
#define SECURITY_ACCESS_DENIED_WARNING_INTERVAL 300
// Customer-log entries.
#define SECURITY_CLOG_DESCRIPTOR_TOO_LARGE 7532
#define SECURITY_CLOG_ACCESS_DENIED 7533
// (account, source address) an own account is locked for logons from that source
#define SECURITY_CLOG_ACCOUNT_LOCKED 7544
#define SECURITY_CLOG_EVERYONE_ACCESS_DENIED 5520
// The login thread and its queue.
#define SECURITY_MSGQ_NAME "SECURITY_MSGQ"
#define SECURITY_MSGQ_INITIAL 10
#define SECURITY_MSGQ_GROWTH 10
#define SECURITY_MSGQ_MAXIMUM 30
#define SECURITY_MSGQ_ALERT 10
#define SECURITY_THREAD_NAME "tSECURITY"
#define SECURITY_THREAD_STACK_SIZE 131072
#define SECURITY_THREAD_PRIORITY 20
#define SECURITY_MSG_LOGON 1
#define SECURITY_MSG_STOP 2
// Sizes of the pooled buffers.
#define SECURITY_ACL_BUFFER_SIZE 16392
#define SECURITY_DESCRIPTOR_BUFFER_SIZE 16384
#define SECURITY_LOOPBACK_ADDRESS "127.0.0.1"

// Records
// One SID of a SID list.
struct SECURITY_SID_LIST {
  LIST_ENTRY sLink;
  BYTE abySid[SECURITY_SID_BUFFER_SIZE];
};

// The local groups of the user on one server, cached in the context.
struct SECURITY_LOCAL_GROUPS_ENTRY_def {
  LIST_ENTRY sLink;
  char szServerName[SECURITY_TEXT_SIZE];  // empty for this machine
  LIST_ENTRY sSidList;                    // SECURITY_SID_LIST entries
  DWORD dwTime;                           // when the list was built; 0 never
};

// One security context.
struct SECURITY_SID_def {
  INT iAccountType;                         // SECURITY_ACCOUNT_*
  BYTE abySid[SECURITY_SID_BUFFER_SIZE];    // a host account's SID
  int16_t sUserId;                          // an own account's "User ID"
  char szUserName[SECURITY_TEXT_SIZE];
  char szClientHost[SECURITY_TEXT_SIZE];    // as the client declared it; traced, never trusted
  char szDomain[SECURITY_TEXT_SIZE];
  char szPassword[SECURITY_TEXT_SIZE];      // empty once the login has checked it
  DWORD dwSidLength;
  DWORD dwDomainBufferSize;
  DWORD dwSidUse;
  DWORD dwPrivilegesTime;                   // 0 never
  INT iSuperAdmin;
  INT iVolumeRestore;
  INT iFileRestore;
  INT iConfiguration;
  DWORD dwDomainControllerTime;             // 0 never
  char szDomainControllerName[SECURITY_TEXT_SIZE];
  char szDomainControllerAddress[SECURITY_DC_ADDRESS_SIZE];
  DWORD dwGlobalSidListTime;                // 0 never
  LIST_ENTRY sGlobalSidList;
  LIST_ENTRY sLocalSidLists;                // SECURITY_LOCAL_GROUPS_ENTRY_def, most recent first
  char szPeerAddress[SECURITY_PEER_ADDRESS_SIZE];  // the connection's peer address, numeric
};

// A request to the login thread.
struct SECURITY_LOGON_REQUEST_def {
  DWORD dwType;  // SECURITY_MSG_*
  char szUserName[SECURITY_TEXT_SIZE];
  char szDomain[SECURITY_TEXT_SIZE];
  char szPassword[SECURITY_TEXT_SIZE];
  SECURITY_SID_def* psContext;
  INT* piResult;
  M_SEMAPHORE_HANDLE_def* hReply;  // created taken; given when the request is done
};

// Globals
// Serialises the start of the background look-ups (local domain, domain list, AD
// groups) and their status fields.
extern M_SEMAPHORE_HANDLE_def* SECURITY_ProtectionSemaphore;
extern MSGQ_def* SECURITY_MSGQ;
extern HANDLE SECURITY_dwCyclicThreadHandle;
extern Relaxed<DWORD> SECURITY_dwLastFailedToGetSecurityInformationPrintout;
extern Published<DWORD> SECURITY_flInitialized;
extern MEM_POOL_def SECURITY_SIDMemPool;
extern MEM_POOL_def SECURITY_ACL_LISTMemPool;
extern MEM_POOL_def SECURITY_DOMAIN_INFOMemPool;
extern MEM_POOL_def SECURITY_DOMAIN_LISTMemPool;
extern MEM_POOL_def SECURITY_SERVER_INFOMemPool;
extern MEM_POOL_def SECURITY_SERVER_INFO_LISTMemPool;
extern MEM_POOL_def SECURITY_SHARE_INFOMemPool;
extern MEM_POOL_def SECURITY_SHARE_INFO_LISTMemPool;
extern MEM_POOL_def SECURITY_SID_LISTMemPool;
extern MEM_POOL_def SECURITY_LocalGroupsSIDListMemPool;
extern MEM_POOL_def SECURITY_SecurityDescriptorMemPool;

// Start-up and stop
// Lock, directory package, pools, queue and login thread, then the
// background look-ups of the local domain and the domain list; 1/0. A second
// call finds everything in place and returns 1.
int SECURITY_S_Init(void);
// Stops and joins the login thread; 1.
int SECURITY_S_Stop(void);
// Does nothing; 1.
int SECURITY_S_Free(void);

// Making and releasing contexts. pszPeerAddress is the numeric address of
// the connection the request came on (null or empty when there is none).
// Login with a password; pszDomain is an in/out buffer of at least 520
// bytes, "brisko-restore" written into it when empty.
SECURITY_SID_def* SECURITY_S_GetSecurityByAcount(const char* pszUser, char* pszDomain, const char* pszPassword,
                                                 const char* pszClientHost, const char* pszPeerAddress);
// The context of a named account without a password check (the caller
// checked or passed the password through itself).
SECURITY_SID_def* SECURITY_S_GetGetSID(const char* pszUser, const char* pszDomain, const char* pszClientHost,
                                       const char* pszPeerAddress);
// Login by SID: a SID alone does not authenticate its sender; refused (null).
SECURITY_SID_def* SECURITY_S_GetSecurityBySID(const BYTE* pSid, DWORD dwSidLength, const char* pszDomain,
                                              const char* pszClientHost, const char* pszPeerAddress);
// Interactive log-on through the login thread.
SECURITY_SID_def* SECURITY_S_LogInAcount(const char* pszUser, char* pszDomain, const char* pszPassword);
int SECURITY_S_CheckIfBriskoDomain(const char* pszDomain);
// A copy with empty group lists (built again on first use); null for null.
SECURITY_SID_def* SECURITY_S_CloneSID(const SECURITY_SID_def* psContext);
// Frees the lists and the context; 1.
int SECURITY_S_FreeSID(SECURITY_SID_def* psContext);

// Shared by the modules of the security folder
SECURITY_SID_def* SECURITY_AllocateSID(void);
// The context's domain controller through its cache; 1/0.
int SECURITY_CACHE_GetDomainController(SECURITY_SID_def* psContext, char* pszNameOut, DWORD dwNameSize,
                                       char* pszAddressOut, DWORD dwAddressSize);
int SECURITY_sysGetDomainController(const char* pszDomain, char* pszNameOut, DWORD dwNameSize, char* pszAddressOut,
                                    DWORD dwAddressSize);
// The SID of an account (user or group) of the domain; 1/0.
int SECURITY_sysGetAccountSID(const char* pszUser, const char* pszDomain, const char* pszSystem, BYTE* pSidOut,
                              DWORD* pdwSidSizeInOut, DWORD* pdwSidUseOut);
// Completes a context from a SID the server itself established; 1/0.
int SECURITY_UpdateSecurityBySID(const BYTE* pSid, DWORD dwSidLength, const char* pszDomain,
                                 SECURITY_SID_def* psContext);
// Customer-log entry 7533, at most once per 300 seconds; 1.
int SECURITY_FailedToGetSecurityInformation(void);
void SECURITY_PrintSIDToTrace(const SECURITY_SID_def* psContext);
// The host's own domain (its computer name).
int SECURITY_GetLocalHostDomain(char* pszOut, DWORD dwSize);
// 1 when the host name resolves to the numeric peer address.
int SECURITY_HostIsPeer(const char* pszHost, const char* pszPeerAddress);
// 1 when the numeric address is one of this machine's.
int SECURITY_AddressIsLocal(const char* pszAddress);
// Seconds since 1970.
DWORD SECURITY_Now(void);
// Bounded copy; 1 when the whole text fitted.
int SECURITY_CopyText(char* pszOut, size_t dwSize, const char* pszIn);
