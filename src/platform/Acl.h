// File access lists on Linux: POSIX access control lists (libacl) stand in
// for the discretionary lists of the server's file-rights operations.
//
// An account is a user (named user entry), a group (named group entry) or
// "Everyone" (the "other" entry). Access masks are turned into read, write
// and execute bits; a folder also gets the entry in its default list, so that
// files and folders created below inherit it. The owner's and the owning
// group's own entries are never touched. Paths are Linux paths; failures set
// the thread's last error.
#pragma once

#include "platform/Accounts.h"
#include "platform/WinTypes.h"

// Constants
// Permission bits of an entry.
#define ACL_PERM_READ 4u
#define ACL_PERM_WRITE 2u
#define ACL_PERM_EXECUTE 1u
// Specific file rights that count besides the generic ones.
#define ACL_FILE_READ_DATA 0x0001u
#define ACL_FILE_WRITE_DATA 0x0002u
#define ACL_FILE_APPEND_DATA 0x0004u
#define ACL_FILE_EXECUTE 0x0020u

// Records
enum ACL_ACCOUNT_KIND_def { ACL_KIND_USER = 1, ACL_KIND_GROUP = 2, ACL_KIND_EVERYONE = 3 };

struct ACL_ACCOUNT_def {
  int eKind;         // ACL_ACCOUNT_KIND_def
  unsigned int uId;  // uid or gid; 0 for Everyone
};

// Operations
// The account behind an identifier (S-1-22-1-uid, S-1-22-2-gid, S-1-1-0);
// 0 with ERROR_INVALID_SID for any other.
int ACL_S_AccountFromSid(PSID pSid, ACL_ACCOUNT_def* pAccount);
// The permission bits an access mask gives on a file or, with bFolder, a
// folder (where reading also lets the account pass through).
unsigned int ACL_S_PermsFromMask(DWORD dwMask, bool bFolder);
// Step names for the caller's trace when an operation below fails:
// "GetFileSecurity" (reading the list) or "SetFileSecurity" (writing it).
// Gives the account an entry with the bits, replacing any entry it had. 1/0.
int ACL_S_SetEntry(const char* pszPath, const ACL_ACCOUNT_def* pAccount, unsigned int uPerms,
                   const char** ppszFailedStep);
// Removes the account's entries (Everyone: clears the other entry). 1/0.
int ACL_S_RemoveEntry(const char* pszPath, const ACL_ACCOUNT_def* pAccount, const char** ppszFailedStep);
// 1 and the bits of the account's entry in the access list; 0 when it has
// none or the list cannot be read. With bDefault the folder's default list.
int ACL_S_GetEntry(const char* pszPath, const ACL_ACCOUNT_def* pAccount, bool bDefault, unsigned int* puPerms);
