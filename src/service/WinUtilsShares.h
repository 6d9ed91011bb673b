// Network shares, connections and file access rights: the UNC path under
// which this machine shares a local folder (and the folder behind a local
// UNC path), connections to remote shares with credentials, shares made for
// one account, and an account's entry in a file's access list.
//
// On Linux the shares are Samba's (platform/Samba.h), a connection mounts the
// remote share on the folder the path map gives its UNC path, and access
// lists are POSIX access lists (platform/Acl.h). The local host name is the
// machine's host name up to its first point: the name other machines reach
// its shares by. Local paths compare with regard to case, as Linux paths do;
// share names without.
#pragma once

#include "platform/Samba.h"
#include "platform/WinTypes.h"

// Constants
// Share access rights given by the callers.
#define WIN_UTILS_SHARE_ACCESS_READ 0
#define WIN_UTILS_SHARE_ACCESS_FULL 1
// Access masks the rights stand for.
#define WIN_UTILS_SHARE_MASK_READ (GENERIC_READ | GENERIC_EXECUTE)
#define WIN_UTILS_SHARE_MASK_FULL GENERIC_ALL
// Largest account identifier the look-ups take.
#define WIN_UTILS_MAX_SID_SIZE 256
// Longest share name and path text the share operations take.
#define WIN_UTILS_MAX_NAME_TEXT 2047

// Operations
// For a local path, the UNC path of a local disk share that holds it; for a
// UNC path on this host, the local path behind it. 1 when found; the flag
// (may be null) says whether the input was a UNC path.
int WinUtils_S_GetUNCPathIfExists(const char* pszPath, char* pszOut, DWORD dwOutSize, int* pflIsUNC);
// Connects the server-and-share part of a UNC path with the credentials
// (user "DOMAIN\user" or "user"; none: as guest). 1 on success and for any
// path that is not a UNC path.
int WinUtils_S_AddConnection(const char* pszUNCPath, const char* pszUser, const char* pszPassword);
// Shares a folder for one account with read (0) or full (1) access. 1 when
// created or when a share of that name exists already (left as it is).
int WinUtils_S_CreateNetShareForUserByUserAndDomain(const char* pszUser, const char* pszDomain,
                                                    const char* pszShareName, int iAccess, const char* pszRemark,
                                                    const char* pszPath);
// Shares a folder with the given access list; the same results.
int WinUtils_S_CreateNetShareForUserBySD(const char* pszShareName, const char* pszRemark, const char* pszPath,
                                         const SAMBA_SECURITY_def* pSecurity);
// 1 (and *pflExists 1) when the share exists; with user and domain its
// access list becomes one read entry for that account (a failure to set it
// is traced and still gives 1). 0 otherwise.
int WinUtils_S_IsNetShareExistsAndSetUser(const char* pszShareName, int* pflExists, const char* pszUser,
                                          const char* pszDomain);
// Deletes one of the server's shares; 1 on success.
int WinUtils_S_RemoveNetShare(const char* pszShareName);
// Gives the account an entry with the mask in the file's access list (a
// folder's entry is inherited below), replacing its own former entry. 1 on
// success; the last error through the out value when asked for.
int WinUtils_S_AddAccessRights(const char* pszPath, const char* pszAccount, DWORD dwMask, DWORD* pdwLastError);
// Removes the account's entries from the file's access list; 1 on success.
int WinUtils_S_RemoveAccessRights(const char* pszPath, const char* pszAccount, DWORD* pdwLastError);

// Helper shared with the synchronisation share: the access entry of an
// account ("domain\user" looked up first, then the bare user) with the
// right an access mask stands for. 1, or 0 when the system does not know it.
int WinUtils_ShareEntryForAccount(const char* pszUser, const char* pszDomain, DWORD dwMask,
                                  SAMBA_ACCESS_ENTRY_def* pEntry);
