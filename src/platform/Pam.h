// The host's accounts as the security module checks them: a password is
// checked through PAM (authentication and account management only; nothing
// is ever changed), names are resolved through NSS. A host joined to a
// directory domain (winbind, sssd) gives its domain accounts through the same
// two interfaces. The result of a check is a status in the system's own
// numbering, so that the security module decides on it as it would on the
// result of a password check on the platform it was written for.
//
// Accounts of the host's own domain (the computer name, Accounts.h) are its
// plain names; any other domain's account must be known to NSS qualified as
// "DOMAIN\user" (winbind) or "user@DOMAIN" (sssd).
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define PAM_ACCOUNT_NAME_SIZE 1042
#define PAM_SERVICE_NAME_SIZE 64
#define PAM_DEFAULT_SERVICE_NAME "quorvane-server"
// Statuses of PAM_S_CheckPassword beyond WinTypes.h.
#define NERR_PasswordTooShort 2245
#define NERR_UserNotFound 2221
#define ERROR_LOGON_FAILURE 1326
#define ERROR_ACCOUNT_RESTRICTION 1327
#define ERROR_CANT_ACCESS_DOMAIN_INFO 1351
#define ERROR_ACCOUNT_EXPIRED 1793
#define ERROR_ACCOUNT_LOCKED_OUT 1909
#define ERROR_GEN_FAILURE 31

// Globals
// The PAM service the checks run under ("quorvane-server", that is
// /etc/pam.d/quorvane-server; PAM falls back to "other" when it is missing).
extern char PAM_szServiceName[PAM_SERVICE_NAME_SIZE];

// Operations
// The name under which NSS and PAM know the account of user in domain
// (empty domain: the host's own); 1 with the name, 0 when NSS knows none.
int PAM_S_ResolveAccountName(const char* pszDomain, const char* pszUser, char* pszOut, size_t dwOutSize);
// Checks the password of the account: 0 accepted; ERROR_ACCESS_DENIED when
// this process may not check it; ERROR_CANT_ACCESS_DOMAIN_INFO when the
// authentication service cannot be reached; NERR_UserNotFound,
// ERROR_LOGON_FAILURE, ERROR_ACCOUNT_LOCKED_OUT, ERROR_ACCOUNT_EXPIRED,
// ERROR_ACCOUNT_RESTRICTION or ERROR_GEN_FAILURE otherwise. An expired
// password that is right counts as accepted (it could still be changed).
DWORD PAM_S_CheckPassword(const char* pszDomain, const char* pszUser, const char* pszPassword);
