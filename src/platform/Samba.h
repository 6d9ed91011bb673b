// Network shares and connections on Linux, through Samba.
//
// Shares: the shares the server makes are sections of one file of its own,
// the shares file (default ROOT/samba/shares.conf), which the machine's Samba
// configuration includes ("include = <shares file>" in smb.conf, set up once
// by the administrator). Each change rewrites that file (through a temporary
// file and a rename) and asks the running smbd to reload its configuration
// ("smbcontrol -s <configuration> smbd reload-config", run without a shell);
// smbd also notices the changed file by itself. Shares of the machine's own
// configuration are listed too but never changed.
//
// A share's access list names accounts (users, groups, or Everyone) with
// read or full access; it becomes "valid users", "write list" and
// "read only" of the share's section. Names, remarks, paths and accounts
// that could change the meaning of the configuration (line breaks, quotes,
// substitution marks, brackets in names) are refused.
//
// Connections: a remote share "\\host\share" is mounted with mount.cifs on
// the folder that the server's path map gives that UNC path
// (ROOT/unc/host/share), with the password handed in the program's
// environment, never on its command line.
//
// Settings, in the registry under SAMBA_SETTINGS_KEY: "Shares File" and
// "Configuration File" (the smb.conf read for the machine's shares and given
// to smbcontrol). Results are system error numbers (0 success).
#pragma once

#include "platform/WinTypes.h"

#include <string>
#include <vector>

// Constants
#define SAMBA_SETTINGS_KEY "SOFTWARE\\Hadrel\\Quorvane\\server\\Samba"
#define SAMBA_SHARES_FILE_VALUE "Shares File"
#define SAMBA_CONFIGURATION_VALUE "Configuration File"
#define SAMBA_DEFAULT_CONFIGURATION "/etc/samba/smb.conf"
#define SAMBA_DEFAULT_SHARES_FILE "samba/shares.conf"  // under the root folder
// Errors beside the common ones.
#define SAMBA_ERROR_SHARE_EXISTS 2118     // a share of that name exists
#define SAMBA_ERROR_SHARE_NOT_FOUND 2310  // no share of that name
// Sizes.
#define SAMBA_MAX_NAME 80
#define SAMBA_MAX_REMARK 256
#define SAMBA_MAX_ACCOUNT 256
#define SAMBA_MAX_PATH 4096
#define SAMBA_MAX_ENTRIES 8
// Rights of an access entry.
#define SAMBA_RIGHT_NONE 0u
#define SAMBA_RIGHT_READ 1u
#define SAMBA_RIGHT_FULL 2u
// Account kinds of an access entry.
#define SAMBA_ACCOUNT_USER 1
#define SAMBA_ACCOUNT_GROUP 2
#define SAMBA_ACCOUNT_EVERYONE 3
// Longest wait for a helper program, milliseconds.
#define SAMBA_PROGRAM_TIMEOUT_MS 60000u

// Records
struct SAMBA_ACCESS_ENTRY_def {
  int eKind;                               // SAMBA_ACCOUNT_*
  DWORD dwRight;                           // SAMBA_RIGHT_*
  char szAccount[SAMBA_MAX_ACCOUNT + 1];   // the account's name as the system knows it
};

// A share's access list (the share's security descriptor).
struct SAMBA_SECURITY_def {
  DWORD dwCount;
  SAMBA_ACCESS_ENTRY_def aEntries[SAMBA_MAX_ENTRIES];
};

// One disk share of this machine.
struct SAMBA_SHARE_def {
  char szName[SAMBA_MAX_NAME + 1];
  char szRemark[SAMBA_MAX_REMARK + 1];
  char szPath[SAMBA_MAX_PATH];  // Linux path
  int flOwn;                    // 1: in the server's shares file
};

// Operations
// The shares file and the Samba configuration in use.
std::string SAMBA_S_SharesFile(void);
std::string SAMBA_S_Configuration(void);
// Adds a share of a Linux folder: 0, SAMBA_ERROR_SHARE_EXISTS when any share
// of that name exists (it is left as it is), ERROR_INVALID_PARAMETER or
// ERROR_INVALID_NAME for refused texts, or the error of writing the file.
DWORD SAMBA_S_AddShare(const char* pszName, const char* pszRemark, const char* pszPath,
                       const SAMBA_SECURITY_def* pSecurity);
// 0, SAMBA_ERROR_SHARE_NOT_FOUND, or ERROR_ACCESS_DENIED for a share of the
// machine's own configuration.
DWORD SAMBA_S_DeleteShare(const char* pszName);
// 0 and the share (names compared without regard to case), or SAMBA_ERROR_SHARE_NOT_FOUND.
DWORD SAMBA_S_GetShare(const char* pszName, SAMBA_SHARE_def* pShare);
// Replaces the access list of one of the server's shares: 0,
// SAMBA_ERROR_SHARE_NOT_FOUND, ERROR_ACCESS_DENIED (not the server's share).
DWORD SAMBA_S_SetShareSecurity(const char* pszName, const SAMBA_SECURITY_def* pSecurity);
// Every disk share: the machine's configuration (with its includes) first,
// then the server's shares it does not include.
DWORD SAMBA_S_EnumShares(std::vector<SAMBA_SHARE_def>* pShares);
// The section text a share gets in the shares file.
std::string SAMBA_S_ShareSection(const char* pszName, const char* pszRemark, const char* pszPath,
                                 const SAMBA_SECURITY_def* pSecurity);

// Mounts //host/share on the Linux folder pszMountPoint (made when missing)
// as the user ("DOMAIN\user" or "user"; null or empty: as guest) with the
// password. 0, ERROR_INVALID_PARAMETER for texts that would change the mount
// options, ERROR_FILE_NOT_FOUND without mount.cifs, ERROR_BAD_NETPATH when
// the mount fails.
DWORD SAMBA_S_Connect(const char* pszHost, const char* pszShare, const char* pszUser, const char* pszPassword,
                      const char* pszMountPoint);
// Detaches whatever is mounted on the folder; 0 also when nothing was.
DWORD SAMBA_S_Disconnect(const char* pszMountPoint);
