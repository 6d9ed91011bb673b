// Rights and restore checks: the four privileges of a context (super
// administrator, volume restore, file restore, configuration), the source
// and destination checks of a restore, and the access rights a host account
// holds through an access-control list or the share list of a snapshot.
//
// Own accounts take their privileges from their group in the users file
// (the group named exactly "SuperAdminGroup" gives every right; the agent
// lists match agent names exactly). Host accounts take them from membership
// in the administrative directory groups (AdGroups.h), and their rights on
// data from access-control lists in the binary form of the agents' share
// lists ({revision, 0, size, count, 0} then entries {type, flags, size,
// mask, SID}), every size checked before it is used.
//
// "Working on the restored machine" (full rights on its shares) means the
// agent's name resolves to the address the login's connection came from.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"
#include "security/Security.h"

// Constants
// Access masks.
#define SECURITY_FILE_READ_MASK 0x120089u
#define SECURITY_FILE_WRITE_MASK 0x120156u
#define SECURITY_BLOCK_LEVEL_WRITE_MASK 0xC0000u
#define SECURITY_SHARE_READ_MASK 0x1200A9u
#define SECURITY_SHARE_CHANGE_MASK 0x1301BFu
#define SECURITY_FULL_RIGHTS 0x1F01FFu
#define SECURITY_ALL_RIGHTS 0xFFFFFFFFu
// Access-control list layout.
#define SECURITY_ACL_HEADER_SIZE 8
#define SECURITY_ACE_HEADER_SIZE 4
#define SECURITY_ACL_REVISION 2
#define SECURITY_ACL_REVISION_DS 4
#define SECURITY_ACCESS_ALLOWED_ACE_TYPE 0
#define SECURITY_ACCESS_DENIED_ACE_TYPE 1
#define SECURITY_INHERIT_ONLY_ACE 0x08
#define SECURITY_INHERITED_ACE 0x10
// Kinds of restore.
#define SECURITY_RESTORE_VOLUMES 0
#define SECURITY_RESTORE_FILES 1
#define SECURITY_SAN_LAYOUT_HOST "SAN_Layout"
#define SECURITY_FAT_VOLUME_TYPE 5
#define SECURITY_FAT32_VOLUME_TYPE 10
#define SECURITY_FILE_PERSISTENT_ACLS 8u
#define SECURITY_AD_GROUPS_TEXT_SIZE 520
#define SECURITY_HOST_DOMAIN_BUFFER_SIZE 127
// Share-list modes.
#define SECURITY_SHARE_MODE_ROOT 0
#define SECURITY_SHARE_MODE_NAMED 1
// SECURITY_S_GetACL results beyond 0.
#define SECURITY_ACL_ERROR_NOT_FOUND 1168
#define SECURITY_ACL_ERROR_TOO_LARGE 122
#define SECURITY_ACL_ERROR_NO_MEMORY 8

// Globals
// The built-in groups, made on first use.
extern BYTE* SECURITY_psAdministratorsSID;
extern BYTE* SECURITY_psBackupOperatorsSID;
extern BYTE* SECURITY_psServerOperatorsSID;

// Privileges: 1 with the answer, 0 for null arguments or when they cannot be computed
int SECURITY_S_IsConfigEnable(SECURITY_SID_def* psContext, INT* piAnswer);
int SECURITY_S_IsRestoreAdmin(SECURITY_SID_def* psContext, int iKind, INT* piAnswer);
int SECURITY_S_IsSuperAdmin(SECURITY_SID_def* psContext, INT* piAnswer);
// Refreshes the cached privileges when due; 1, or 0 (all four then 0).
int SECURITY_CACHE_GetUserPrivilege(SECURITY_SID_def* psContext);
// The administrator-group check of a host account; 1 done (answer set), 0 bad arguments.
int SECURITY_IsSidInKzAdminGroup(SECURITY_SID_def* psContext, const char* pszControllerAddress, INT* piAnswer);

// Restore checks: 1 allowed, 0 refused
int SECURITY_S_CheckSource(SECURITY_SID_def* psContext, const char* pszHost, DWORD dwJobId, int iKind);
int SECURITY_S_CheckDestination(SECURITY_SID_def* psContext, const char* pszHost, char cDriveLetter, int iKind);
int SECURITY_S_CheckPermissionsOnQuelmServer(SECURITY_SID_def* psContext, const char* pszSourceHost,
                                             const char* pszDestinationHost, DWORD dwJobId, int iKind,
                                             INT* piDestinationLeft);
int SECURITY_S_CheckADUserAccessToServer(SECURITY_SID_def* psContext, const char* pszServer);
int SECURITY_IsFATSnapshot(DWORD dwJobId);

// Effective rights: 1 with the rights, 0 on failure
// pAcl must hold the whole list its header announces (at most 16,392 bytes).
int SECURITY_S_GetEffectiveRightsByACL(SECURITY_SID_def* psContext, const char* pszServer, const BYTE* pAcl,
                                       DWORD* pdwRights);
int SECURITY_S_GetEffectiveRightsForBriskoAcount(SECURITY_SID_def* psContext, const char* pszServer,
                                                 DWORD* pdwRights, int iKind);
// pszShareName may be null; the names of considered records are cleaned in place.
int SECURITY_S_GetEffectiveRightsByShareList(SECURITY_SID_def* psContext, LIST_ENTRY* psList, const char* pszHost,
                                             DWORD* pdwRights, int iMode, const char* pszShareName);
int SECURITY_S_CheckIfIsInShareList(LIST_ENTRY* psList, const char* pszName);
int SECURITY_GetEffectiveRightsByShareListACL(SECURITY_SID_def* psContext, LIST_ENTRY* psList, const char* pszHost,
                                              DWORD* pdwRights);
int SECURITY_S_GetShareEffectiveRights(SECURITY_SID_def* psContext, const char* pszPath, DWORD* pdwRights);
int SECURITY_DoesUserHaveAccessToAdministrativeShare(SECURITY_SID_def* psContext, const char* pszServer);
// 1 when the list is well formed within dwLength bytes.
int SECURITY_IsValidAcl(const BYTE* pAcl, DWORD dwLength);

// Access lists of this machine's paths: the owner, group and others of the
// file as entries of their S-1-22 SIDs (the owner also holding the rights to
// change permissions and ownership). 0 with *ppAcl inside *ppDescriptor, or
// 1168 (none), 122 (too large), 8 (no memory) or the system's error.
DWORD SECURITY_S_GetACL(const char* pszPath, BYTE** ppAcl, BYTE** ppDescriptor);
int SECURITY_S_FreeACL(BYTE* pDescriptor);

// Masks
int SECURITY_S_IsFileReadEnabled(DWORD dwRights);
int SECURITY_S_IsBlockLevelWriteEnabled(DWORD dwRights);
int SECURITY_S_IsShareReadEnabled(DWORD dwRights);
int SECURITY_S_IsShareChangeEnabled(DWORD dwRights);
DWORD SECURITY_S_SetFileReadEnabled(DWORD dwRights);
DWORD SECURITY_S_SetFileWriteEnabled(DWORD dwRights);
DWORD SECURITY_S_SetShareReadEnabled(DWORD dwRights);
DWORD SECURITY_S_SetShareChangeEnabled(DWORD dwRights);

// Own accounts (the users file)
// Checks the password and the accounts policy; fills the context; 1/0.
int SECURITY_GetSecurityByVokAcount(const char* pszUser, const char* pszPassword, SECURITY_SID_def* psContext);
// 1 with the IDs when the users file holds the account.
int SECURITY_FindVokAccount(const char* pszUser, int16_t* psUserId, int16_t* psGroupId);
// The four privileges of an own account from its group; 1/0.
int SECURITY_CheckBriskoPrivilege(SECURITY_SID_def* psContext, INT* piSuper, INT* piVolume, INT* piFile,
                                  INT* piConfig);
// The administrative directory groups of the users file, tab-separated; 1/0.
int SECURITY_GetADGroupsText(char* pszOut, DWORD dwSize);
