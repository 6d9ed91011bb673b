// Domains, servers and share lists of the security module.
//
// - The host's own domain, looked up once in the background (on Linux the
//   computer name, as the accounts layer names the host's domain).
// - The list of domains offered to the administrative clients, built in the
//   background: the host's domain and the configured directory's domain.
// - Share lists: for each snapshot the shares the agent reported for its
//   volume, with their access-control lists, stored in the repository as
//   "JOB%d\SHARE.DAT" and read back by the restore checks (Rights.h), file-
//   level restore and the browse views. This machine has no share table of
//   its own: its enumeration is empty, another machine's fails.
//
// SHARE.DAT is a run of records without any file header: the 20-byte head
// below, then the name, the path and the access-control list. A record
// whose name or path does not fit the 520-byte fields of the in-memory
// record, or whose list is larger than 16,392 bytes or smaller than its own
// header, is refused: the whole file reads as unreadable.
#pragma once

#include "foundation/Endian.h"
#include "foundation/List.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define SECURITY_SHARE_FILE_FORMAT "JOB%d\\SHARE.DAT"
#define SECURITY_SHARE_NAME_SIZE 520
#define SECURITY_SHARE_ACL_MAX 16392
#define SECURITY_LOCAL_DOMAIN_SIZE 256
#define SECURITY_DOMAIN_NAME_SIZE 520
#define SECURITY_DEFAULT_NETWORK_PROVIDER "Microsoft Windows Network"
// Share kinds.
#define SECURITY_SHARE_DISK 0u
#define SECURITY_SHARE_SPECIAL 0x80000000u
#define SECURITY_SHARE_NO_DESCRIPTOR 0xFFFFFFFEu
#define SECURITY_SHARE_VOLUME 0xFFFFFFFFu
// Look-up states (local domain, domain list).
#define SECURITY_STATUS_NONE 0
#define SECURITY_STATUS_RUNNING 1
#define SECURITY_STATUS_FAILED 2
#define SECURITY_STATUS_READY 3

// Records
// The head of one SHARE.DAT record (little-endian).
struct SECURITY_SHARE_RECORD_HEADER_def {
  le32 dwNetNameLength;  // 0: name bytes, no terminator
  le32 dwPathLength;     // 4
  le32 dwAclLength;      // 8: 0 when the share has no list
  le32 dwType;           // 12: share kind
  le32 dwPermissions;    // 16
};
static_assert(sizeof(SECURITY_SHARE_RECORD_HEADER_def) == 20 && alignof(SECURITY_SHARE_RECORD_HEADER_def) == 1);

// One domain of the domain list.
struct SECURITY_DOMAIN_INFO_def {
  LIST_ENTRY sLink;
  char szDomainName[SECURITY_DOMAIN_NAME_SIZE];
  LIST_ENTRY* psList;
};

// One share of a share list.
struct SECURITY_SHARE_INFO_def {
  LIST_ENTRY sLink;
  char szNetName[SECURITY_SHARE_NAME_SIZE];
  DWORD dwType;
  DWORD dwPermissions;
  char szPath[SECURITY_SHARE_NAME_SIZE];
  BYTE* pAcl;           // a chunk of SECURITY_ACL_LISTMemPool, or null
  DWORD dwAclLength;    // bytes of the list in pAcl
  LIST_ENTRY* psList;   // the list that holds the record
};

// One server with its share list.
struct SECURITY_SERVER_INFO_def {
  LIST_ENTRY sLink;
  char szServerName[SECURITY_SHARE_NAME_SIZE];
  LIST_ENTRY* psShareList;
  LIST_ENTRY* psServerList;
};

// Globals
extern char security_szLocalDomain[SECURITY_LOCAL_DOMAIN_SIZE];
extern Relaxed<DWORD> security_dLocalDomainNameLength;
extern Published<DWORD> security_eLocalDomainStatus;
extern Published<LIST_ENTRY*> security_pDomainsList;
extern Published<DWORD> security_eDomainsListStatus;
extern Relaxed<DWORD> security_dTimeWhenStarted;

// Local domain
int SECURITY_S_GetHostDomainBackground(char* pszDomainOut);
int SECURITY_GetHostDomainName(const char* pszServer, char* pszOut, DWORD dwSize);
int SECURITY_CreateLocalDomain(void);

// Domain list
DWORD SECURITY_S_GetAllDomainsListImmdiately(LIST_ENTRY** ppList);
LIST_ENTRY* SECURITY_S_RefreshDomainList(LIST_ENTRY* psList);
int SECURITY_S_FreeDomainList(LIST_ENTRY* psList);
DWORD SECURITY_S_CreateAllDomainsListInThread(void);
SECURITY_DOMAIN_INFO_def* SECURITY_S_GetNextDomain(LIST_ENTRY* psList, SECURITY_DOMAIN_INFO_def* psEntry);

// Servers and their shares
SECURITY_SERVER_INFO_def* SECURITY_S_CreateServerInfo(const char* pszName);
int SECURITY_FreeServerInfo(SECURITY_SERVER_INFO_def* psServer);
LIST_ENTRY* SECURITY_S_CreateServerInfoList(void);
int SECURITY_S_FreeServerInfoList(LIST_ENTRY* psList);
SECURITY_SERVER_INFO_def* SECURITY_S_GetServerInfo(const char* pszName, LIST_ENTRY* psList);
int SECURITY_S_GetServerShareInfo(SECURITY_SERVER_INFO_def* psServer);
int SECURITY_S_RefreshServerShareInfo(SECURITY_SERVER_INFO_def* psServer);
// 1 when the server's name resolves to addresses that hold the IPv4
// address (network order), 2 to other addresses only, 0 unresolved.
int SECURITY_S_LocateClient(SECURITY_SERVER_INFO_def* psServer, DWORD dwAddress);
SECURITY_SHARE_INFO_def* SECURITY_S_GetNextShare(SECURITY_SERVER_INFO_def* psServer, SECURITY_SHARE_INFO_def* psShare);
SECURITY_SHARE_INFO_def* SECURITY_S_GetShareByNetName(SECURITY_SERVER_INFO_def* psServer, const char* pszName);
SECURITY_SHARE_INFO_def* SECURITY_S_GetShareByPath(SECURITY_SERVER_INFO_def* psServer, const char* pszPath);
// The shares of a server now: an empty list for this machine, null for others.
LIST_ENTRY* SECURITY_CreateShareInfoListByServerName(const char* pszServer);

// Share lists and SHARE.DAT
LIST_ENTRY* SECURITY_CreateShareInfoList(void);
// Frees every record, its list copy and the head (null allowed); 1.
int SECURITY_S_FreeShareInfo(LIST_ENTRY* psList);
// Appends an agent's share-list buffer to the repository file; 1/0.
int SECURITY_S_StreamShareToFileFromBuffer(const char* pszPath, const BYTE* pBuffer, DWORD dwLength);
int SECURITY_S_StreamShareToFile(const SECURITY_SHARE_INFO_def* psShare, const char* pszPath);
// One record into the buffer; 0 (nothing written, length kept) when it does not fit.
int SECURITY_S_StreamShareToBuffer(const SECURITY_SHARE_INFO_def* psShare, BYTE* pBuffer, DWORD* pdwLengthInOut);
// The records of the file, last first; null when missing or unreadable.
LIST_ENTRY* SECURITY_S_GetShareListFromFile(const char* pszPath);
int SECURITY_S_BuildShareForVolume(SECURITY_SERVER_INFO_def* psServer, const char* pszPath, const char* pszFile);
