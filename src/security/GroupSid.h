// Group SID lists of a context, the Everyone group, process privileges and
// the impersonation hook.
//
// The global list of a context holds, from its head: the user's global
// groups (last added first), Everyone (S-1-1-0) and the user's own SID. A
// local list holds the user's groups on one machine, then the user's own
// SID. Both are rebuilt on use when older than 300 seconds.
//
// On Linux the global groups come from the directory when one is configured
// (AdGroups.h), else, and whenever the directory cannot answer, from the
// host's group database (NSS: the account's groups, S-1-22-2-gid). The local
// groups of this machine come from NSS as well; another machine's local
// groups cannot be asked here, and the rights checks then use the global
// list alone. The process needs no privilege and never impersonates.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"
#include "security/Security.h"

// Constants
#define SECURITY_EVERYONE_SID_LENGTH 12
#define SECURITY_CHANGE_NOTIFY_PRIVILEGE "SeChangeNotifyPrivilege"
#define SECURITY_MAX_NSS_GROUPS 1024

// Operations
// The context's lists after a refresh; null when they cannot be built.
LIST_ENTRY* SECURITY_CACHE_GetGlobalSIDList(SECURITY_SID_def* psContext);
LIST_ENTRY* SECURITY_CACHE_GetLocalSIDList(SECURITY_SID_def* psContext, const char* pszServer);
// Fills an empty list: global 1 the global list, 0 the local list of the server; 1/0.
int SECURITY_CreateSidList(SECURITY_SID_def* psContext, const char* pszServer, LIST_ENTRY* psList, int iGlobal);
// 1; the list is left empty.
int SECURITY_FreeSidList(LIST_ENTRY* psList);
int SECURITY_IsInSIDList(const BYTE* pSid, LIST_ENTRY* psList);
int SECURITY_GetEveryoneSid(BYTE* pSidOut, DWORD* pdwSizeInOut);
int SECURITY_AddEveryoneSidToList(SECURITY_SID_def* psContext, LIST_ENTRY* psList);
// The name of the Everyone group as the domain's controller spells it
// (pszNameOut of 520 bytes); 1/0.
int SECURITY_S_GetEveryoneGroupName(const char* pszDomain, char* pszNameOut);
int SECURITY_CreateGlobalGroupsSidList(SECURITY_SID_def* psContext, const char* pszDomain,
                                       const char* pszControllerName, const char* pszControllerAddress,
                                       LIST_ENTRY* psList);
int SECURITY_CreateLocalGroupsSidList(SECURITY_SID_def* psContext, const char* pszDomain, const char* pszServer,
                                      const char* pszAddress, LIST_ENTRY* psList);
int SECURITY_InsertSidToListByGroupName(SECURITY_SID_def* psContext, const char* pszGroupName, const char* pszDomain,
                                        const char* pszControllerName, const char* pszControllerAddress,
                                        LIST_ENTRY* psList);
// The names of the account's groups in the host's group database (at most
// dwMax, 256-byte slots); 1 with the count, 0 when NSS does not know it.
int SECURITY_GetHostAccountGroups(const char* pszDomain, const char* pszUser, char* pszSlots, DWORD dwMax,
                                  DWORD* pdwCount);

// Privileges and impersonation
int SECURITY_InitPrivileges(void);
int SECURITY_SetPrivilege(HANDLE hToken, const char* pszPrivilegeName, int iEnable);
// Always 0: every call runs once under the server's own identity.
int SECURITY_Impersonate(void);
