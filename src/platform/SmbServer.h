// The SMB server component: a small read-only SMB1 file server (dialect
// "NT LM 0.12") with the NetBIOS name, datagram and session services of
// RFC 1001/1002. It never touches a disk and keeps no accounts: the host
// registers its identity, its share table, the file-system callbacks every
// file operation goes to, and the negotiate and session-setup hooks that
// judge logons (either may park its request with SMB_PARKED and have it run
// again later with SMB_S_ResumeParked).
//
// The component does not run its own session loop: the host's SMB thread
// opens the listening sockets through nb_OpenSmbSockets, accepts with
// nb_Accept and lets smb_Batch serve one request of a readable connection
// at a time. The name service ("nbnd_main") and the datagram service
// ("nbdd_main") are thread bodies the host starts.
//
// Lock rule: SMB_hLock (internal) guards the connection table and the
// identity; every public operation takes it only for its own work and never
// while a host callback runs. The per-connection protocol state is touched
// only by the thread that serves the connection (the host's SMB thread).
#pragma once

#include "foundation/SharedFlag.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Constants
#define SMB_PARKED 0xF5F5               // a hook parked its request
#define SMB_MAX_SHARES 32
#define SMB_NAME_SIZE 17                // NetBIOS name: 15 characters, suffix, terminator
#define SMB_MAX_FRAME 0x1FFFF           // the longest NetBIOS session message
#define SMB_MAX_BUFFER 65536            // the buffer size the server negotiates
#define SMB_HOST_NAME_SIZE 160
#define SMB_DOMAIN_SIZE 64
#define SMB_COMMENT_SIZE 64
#define SMB_USER_NAME_SIZE 256          // bytes of the UTF-16 names of a logon
// DOS error classes and the codes the component answers with.
#define SMB_ERRDOS 1
#define SMB_ERRSRV 2
#define SMB_ERR_GENERAL 1               // class 2: general error
#define SMB_ERR_BADPW 2                 // class 2: bad password
#define SMB_ERR_ACCESS 4                // class 2: access denied
#define SMB_ERR_NOACCESS 5              // class 1: access denied
// File attributes.
#define SMB_ATTR_READONLY 0x01
#define SMB_ATTR_DIRECTORY 0x10
#define SMB_ATTR_ARCHIVE 0x20

// Records
// What the stat callbacks report of a file or directory.
struct SMB_STAT_def {
  uint64_t qwSize;        // bytes; directories report what they like
  uint32_t dwCreationTime;  // seconds since 1970
  uint32_t dwAccessTime;
  uint32_t dwModifyTime;
  uint16_t wAttributes;   // SMB_ATTR_*; SMB_ATTR_DIRECTORY for a directory
};

// A directory search: the callbacks keep their handle and position in it.
struct SMB_SEARCH_def {
  intptr_t hDir;              // -1 when the search could not start
  uint64_t qwPosition;        // the callbacks' own resume point
  std::u16string sName;       // the entry sysFindNext returned last
  SMB_STAT_def sStat{};       // its status, when flStat is 1
  int flStat = 0;             // 1: sysFindNext filled sStat (the entry is not stat'ed by path)
};

// A security-descriptor request: the descriptor's bytes from dwOffset.
struct SMB_SECURITY_REQUEST_def {
  uint32_t dwOffset;
  uint32_t dwLength;          // room in pBuffer
  uint8_t* pBuffer;
  uint32_t* pdwCopied;        // bytes copied
  uint32_t* pdwWholeSize;     // the descriptor's whole size
};

// Volume figures.
struct SMB_VOL_INFO_def {
  uint32_t dwBytesPerBlock;
  uint32_t dwBlocksPerUnit;
  uint32_t dwTotalUnits;
  uint32_t dwFreeUnits;
};

// The file-system callbacks. Paths are UTF-16 and begin with the share's
// path ("\simple", "\simple\dir\file"). The login context is what the
// session-setup hook gave the session. Handles are -1 for none.
struct SMB_FS_CALLBACKS_def {
  intptr_t (*sysOpenFile)(const std::u16string& sPath, void* pLogin);
  int (*sysCloseFile)(intptr_t hFile);                                   // 0 or -1
  int64_t (*sysReadFileData)(intptr_t hFile, void* pBuffer, uint32_t dwLength);  // bytes, 0 at end, -1
  int64_t (*sysLseek)(intptr_t hFile, int64_t qwOffset, int iOrigin);     // new position or -1
  int (*sysStat)(const std::u16string& sPath, SMB_STAT_def* psStat);      // 1 when found
  int (*sysStatHandle)(intptr_t hFile, SMB_STAT_def* psStat);              // 1 when found
  void (*sysOpenDir)(const std::u16string& sPath, SMB_SEARCH_def* psSearch, void* pLogin);
  SMB_SEARCH_def* (*sysFindNext)(SMB_SEARCH_def* psSearch);               // null at the end
  int (*sysFindClose)(SMB_SEARCH_def* psSearch);
  int (*sysGetSecurityData)(intptr_t hFile, SMB_SECURITY_REQUEST_def* psRequest);  // 0 or -1
  int (*sysGetVolInfo)(const std::u16string& sPath, SMB_VOL_INFO_def* psInfo);      // 0
  // Write side: called for the requests that would change something; the
  // host's answer decides (a read-only host fails them all).
  int (*sysCreateFile)(const std::u16string& sPath);
  int (*sysUnlink)(const std::u16string& sPath);
  int (*sysRename)(const std::u16string& sFrom, const std::u16string& sTo);
  int (*sysMkdir)(const std::u16string& sPath);
  int (*sysRmdir)(const std::u16string& sPath);
  int (*sysWriteFileData)(intptr_t hFile, const void* pData, uint32_t dwLength);
  int (*sysSetFileInfo)(const std::u16string& sPath);
};

// What the negotiate and session-setup hooks see of a request.
struct SMB_LOGON_CONTEXT_def {
  int iSocket;                     // the connection
  uint32_t dwClientAddress;        // network order
  const char* pszClientName;       // NetBIOS name from the session request ("" when none)
  int flResumed;                   // 1 when a parked request runs again
  std::span<const uint8_t> request;  // the SMB message (header, words, bytes)
};

// A session setup's credentials.
struct SMB_LOGON_def {
  std::u16string sUser;
  std::u16string sDomain;
  std::vector<uint8_t> lmResponse;    // 24 bytes for NTLMv1, may be empty
  std::vector<uint8_t> ntResponse;    // 24 bytes for NTLMv1
  uint8_t abChallenge[8];             // the challenge the connection was given
};

// Negotiate hook: fills the 8-byte challenge; 1, 0 (error reply, class 2
// code 1) or SMB_PARKED.
typedef int (*SMB_NEGOTIATE_HOOK_def)(const SMB_LOGON_CONTEXT_def* psContext, uint8_t abChallenge[8]);
// Session-setup hook: 1 accepted (the login context into *ppLogin),
// SMB_PARKED, -1 to close the connection, or a class 2 error code.
typedef int (*SMB_SESSION_HOOK_def)(const SMB_LOGON_CONTEXT_def* psContext, const SMB_LOGON_def* psLogon,
                                    void** ppLogin);
// Releases a login context the session-setup hook gave, once its session
// ends (log-off, a new logon on the same UID, the connection's end).
typedef void (*SMB_LOGIN_RELEASE_def)(void* pLogin);
// Told when the component forgets a connection, with the logon session id
// the host stored for it (0 when none).
typedef void (*SMB_CONNECTION_END_def)(int iSocket, uint64_t qwSessionId);
// Identity hooks of the host, called by nb_InitComponent in this order; 0 on success.
typedef int (*SMB_IDENTITY_HOOK_def)(void);
// The adapter's address and broadcast address (network order); the address.
typedef uint32_t (*SMB_ADDRESS_HOOK_def)(int iAdapter, uint32_t* pdwAddress, uint32_t* pdwBroadcast);

struct SMB_HOST_HOOKS_def {
  SMB_IDENTITY_HOOK_def pfnInitShareTable;   // smbnIntShrTbl
  SMB_IDENTITY_HOOK_def pfnGetHostName;      // smbnGetHostName
  SMB_ADDRESS_HOOK_def pfnGetIPAddr;         // sysGetIPAddr
  SMB_NEGOTIATE_HOOK_def pfnNegotiate;       // null: a random challenge
  SMB_SESSION_HOOK_def pfnSessionSetup;      // null: every logon refused
  SMB_FS_CALLBACKS_def sFs;
};

// The component's ports (host order); 0 binds any free port. Set before
// the services start.
struct SMB_PORTS_def {
  uint16_t wNamePort;      // UDP, default 137
  uint16_t wDatagramPort;  // UDP, default 138
  uint16_t wSessionPort;   // TCP, default 139
};

// Globals: identity, set by the host (under nb_SetIdentity's lock).
extern char nqgac_host_name[SMB_HOST_NAME_SIZE];  // the server name (host's form)
extern char GlbDmnNm1[SMB_DOMAIN_SIZE];            // domain (workgroup)
extern char gServerComment[SMB_COMMENT_SIZE];
extern Relaxed<int> gNqVersionMajor;
extern Relaxed<int> gNqVersionMinor;
extern Relaxed<uint32_t> gServerType;
extern Relaxed<int> giAdapter;
extern SMB_PORTS_def SMB_sPorts;

// Where the component's log lines go (the host's trace); null drops them.
typedef void (*SMB_LOG_HOOK_def)(const char* pszLine);

// Operations: hooks and identity
void SMB_S_SetHooks(const SMB_HOST_HOOKS_def* psHooks);
void SMB_S_SetLogHook(SMB_LOG_HOOK_def pfn);
// The release of login contexts (null: contexts are the host's to keep).
void SMB_S_SetLoginRelease(SMB_LOGIN_RELEASE_def pfn);
// The notice of a connection's end (null: none).
void SMB_S_SetConnectionEnd(SMB_CONNECTION_END_def pfn);
// Sets share iIndex (1..32): path, name and remark in UTF-16; 1 on success.
int SMB_S_SetShare(int iIndex, const std::u16string& sPath, const std::u16string& sName,
                   const std::u16string& sRemark);
// The share's path for a name matched without regard to case; 1 when found.
int SMB_S_FindShare(const std::u16string& sName, std::u16string* psPath, int* piIndex);
// Copies text into an identity field under the lock (the host's setters).
void SMB_S_SetIdentityText(char* pszField, size_t dwSize, const char* pszText);
// The server's NetBIOS name on the wire: the first 15 characters of
// nqgac_host_name, upper case.
std::string SMB_S_NetbiosName(void);
std::string SMB_S_Domain(void);

// Operations: the conversions of times (seconds since 1970) to Windows file
// times (0 stays 0) and to SMB date and time words (0 before 1980)
uint64_t SMB_S_FileTime(uint32_t dwUnixSeconds);
void SMB_S_DosTime(uint32_t dwUnixSeconds, uint16_t* pwDate, uint16_t* pwTime);

// Operations: NTLMv1 (DES, MD4 and the LM hash)
void SMB_S_NtHash(const std::u16string& sPassword, uint8_t abHash[16]);
void SMB_S_LmHash(const std::string& sPassword, uint8_t abHash[16]);
void SMB_S_DesResponse(const uint8_t abHash[16], const uint8_t abChallenge[8], uint8_t abResponse[24]);

// Operations: the SMB thread's primitives
// Clears the tables and calls the identity hooks; 1 on success.
int nb_InitComponent(void);
// Opens the wake-up datagram socket (an ephemeral port of the adapter's
// address) and the session listener (backlog 50); 1, or 0 with the failing
// one in *piFailed (1 datagram, 2 session) and both closed.
int nb_OpenSmbSockets(int* piDatagramFd, int* piListenFd, int* piFailed);
// The port a socket of the component is bound to, 0 when unknown.
uint16_t nb_GetSockPortFromDB(int iSocket);
// Accepts a connection: its descriptor (non-blocking) and client address, or -1.
int nb_Accept(int iListenFd, uint32_t* pdwClientAddress);
// Serves one request of a readable connection (the batch routine); the
// client's NetBIOS name is stored into pszClientName (17 bytes) when its
// session request arrives. 1 while the connection lives, 0 when it must
// close (the caller closes it and calls nb_ClearConnection).
int smb_Batch(int iSocket, uint32_t dwClientAddress, char* pszClientName);
// Runs the connection's parked request again; 1 while the connection lives.
int SMB_S_ResumeParked(int iSocket);
// 1 when the connection is unknown to the component or has closed.
int nb_IsConnectionEmpty(int iSocket);
// Forgets a connection and everything it had open.
void nb_ClearConnection(int iSocket);
// Sends a host announcement to the domain's master browser.
void nb_AnnounceHost(void);
// The host announcement datagram as nb_AnnounceHost sends it.
std::vector<uint8_t> nb_BuildHostAnnouncement(void);
// The next announcement interval in minutes (1, 2, 4, 8, then 12 for ever).
int nb_NextAnnouncementMinutes(void);
// Forgets every connection (the socket table) and a socket's recorded port.
void nb_ReleaseSocketTable(void);
void nb_ForgetSocket(int iSocket);

// Operations: the socket table's logon extras
uint64_t nb_getSessionID(int iSocket);
uint64_t nb_SetSessionID(int iSocket, uint64_t qwId);
uint64_t nb_setSessionAuthorizedByID(int iSocket, int flAuthorised, const char16_t* pszUser, const char16_t* pszDomain);
uint64_t nb_getSessionAuthorizedByID(int iSocket, int* pflAuthorised, std::u16string* psUser, std::u16string* psDomain);

// Operations: the NetBIOS name and datagram services (thread bodies; they
// end when nb_StopServices is called).
void nbnd_main(void* pArg);
void nbdd_main(void* pArg);
// Stops both services and waits until they have left (tests and clean exit).
void nb_StopServices(void);
// The UDP ports the services bound (0 until bound).
uint16_t nb_GetNamePort(void);
uint16_t nb_GetDatagramPort(void);
// 1 once the service's socket is bound, -1 when binding failed.
int nb_NameServiceState(void);

// Operations: one message, without sockets (the batch routine and the fuzz
// target). Processes one NetBIOS frame of a connection made with
// SMB_S_NewConnection and appends the frames to send to *pOut; 1 while the
// connection lives, 0 when it must close.
int SMB_S_NewConnection(int iSocket, uint32_t dwClientAddress);
int SMB_S_ProcessFrame(int iSocket, std::span<const uint8_t> frame, std::vector<uint8_t>* pOut);
// Encodes and decodes a NetBIOS name (34 bytes on the wire: length, 32
// half-bytes, terminator). The decoded name is 16 bytes, suffix last.
void nb_EncodeName(const char* pszName, uint8_t bSuffix, uint8_t abOut[34]);
// The broadcast registration of the server's name with a suffix.
std::vector<uint8_t> nb_BuildRegistration(uint8_t bSuffix, uint16_t wId);
// The name service's answer to one packet (empty: none).
std::vector<uint8_t> nb_NameServiceAnswer(std::span<const uint8_t> query);
int nb_DecodeName(std::span<const uint8_t> in, size_t dwOffset, char abName[16], size_t* pdwNext);
