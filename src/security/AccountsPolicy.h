// The small settings of the users file (Users.h) and the login policy built
// on them:
// - the accounts policy "Login Retries", "Lock Period mins" and "Passwd
//   Expire days" (section "Accounts Policy"), read and written for the
//   general configuration, and enforced at login: failed logins are counted
//   per user ("Failed Logins"), the account locks for the period once the
//   count reaches the retries ("Lock Start"), and a password whose user has
//   "Passwd Exp" set expires the given days after its "Passwd Start";
// - the list of directory groups whose members administer the server
//   ("AD Groups"), each qualified with the host's domain;
// - the repository share user ("Repository Share": domain, tab, user) and
//   the network-share credentials ("Repository Share Credentials Title":
//   user, tab, password), one entry each.
// Every operation takes USR_hUsersProtectionSemaphore for its whole run.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define USER_POLICY_TITLE "Accounts Policy"
#define USER_POLICY_RETRIES "Login Retries"
#define USER_POLICY_LOCK_PERIOD "Lock Period mins"
#define USER_POLICY_EXPIRE_PERIOD "Passwd Expire days"
#define USER_POLICY_MISSING (-2)
// What the start-up writes into a file that lacks the values; the login
// policy uses them while the file still lacks them. Zero or less switches
// locking (retries, period) or expiry off.
#define USER_DEFAULT_LOGIN_RETRIES 3
#define USER_DEFAULT_LOCK_PERIOD_MINS 30
#define USER_DEFAULT_PASSWD_EXPIRE_DAYS 30

#define USER_AD_GROUPS_TITLE "AD Groups"
#define USER_AD_GROUPS_LIST "AD Groups list"
#define USER_DOMAIN_NAME_SIZE 256          // a domain-qualified group name, with its terminator
#define USER_REP_SHARE_TITLE "Repository Share"
#define USER_REP_SHARE_LIST "Repository Share list"
#define USER_REP_CREDENTIALS_TITLE "Repository Share Credentials Title"
#define USER_REP_CREDENTIALS_LIST "Repository Share Credentials List"
#define USER_REP_NAME_MAX_LENGTH 256       // domain name, user name
#define USER_REP_CREDENTIALS_MAX_LENGTH 256
#define USER_ENTRY_SIZE 520                // output of the one-entry readers
#define USER_CREDENTIAL_TEXT_SIZE (USER_REP_CREDENTIALS_MAX_LENGTH + 1)

// Operations
// Accounts policy: the setters write any integer and the file back, 1/0;
// the getters give the stored integer or -2 when it is missing or the file
// cannot be opened.
int USER_S_SetAccountsPolicyRetries(int iValue);
int USER_S_SetAccountsPolicyLockPeriod(int iValue);
int USER_S_SetAccountsPolicyExpirePeriod(int iValue);
int USER_S_GetAccountsPolicyRetries(void);
int USER_S_GetAccountsPolicyLockPeriod(void);
int USER_S_GetAccountsPolicyExpirePeriod(void);

// Login policy, for a user given by login name (without regard to case).
// Counts a failed login; when the count reaches the retries the account
// locks from now. A failure while locked changes nothing; the first failure
// after a lock has ended starts a new count. 1 counted, 0 no such user or a
// file failure.
int USER_S_RecordLoginFailure(const char* pszUserName);
// Clears the count and the lock; 1, 0 no such user or a file failure.
int USER_S_RecordLoginSuccess(const char* pszUserName);
// 1 while the account is locked, else 0.
int USER_S_IsUserLocked(const char* pszUserName);
// 1 when the user's password has expired, else 0.
int USER_S_IsPasswordExpired(const char* pszUserName);

// The same policy counted per account and source address, as logons use it:
// failed logons from one source lock the account for that source only, so
// that an outsider cannot lock an account for everyone. When a source's lock
// starts, the user's "Failed Logins" and "Lock Start" record it in the file;
// a success clears the source's count, and the file's record once no source
// holds a lock. An administrator who clears "Lock Start" ends every source's
// lock. Counts are kept in memory for at most USER_SOURCE_COUNTS sources
// (those without a lock are forgotten first); a source beyond them is not
// counted. An empty source is the local one.
#define USER_SOURCE_COUNTS 10000
// 1 counted, 2 counted and the account is now locked for the source, 0 no
// such user or a file failure.
int USER_S_RecordLoginFailureFrom(const char* pszUserName, const char* pszSource);
// 1, 0 no such user or a file failure.
int USER_S_RecordLoginSuccessFrom(const char* pszUserName, const char* pszSource);
// 1 while the account is locked for the source, else 0.
int USER_S_IsUserLockedFrom(const char* pszUserName, const char* pszSource);

// Directory groups. *pdwLength holds the capacity of pOut on entry and the
// text's length on return: every entry followed by a tab. 1, or 0 for null
// arguments, a file failure or a list that does not fit.
int USER_S_GetADGroups(char* pOut, DWORD* pdwLength);
// Adds the group qualified with the host's domain at the head of the list
// (once). 1; 0 for a refused name or when it cannot be added; -1 on a file
// failure.
int USER_S_AddADGroup(const char* pszGroupName);
// Removes the entry equal to the qualified name; 1 also when none was equal;
// 0 for a refused argument or a file failure.
int USER_S_RemoveADGroup(const char* pszQualifiedName);
// 1; -1 on a file failure.
int USER_S_RemoveAllADGroups(void);

// One-entry lists. The adder replaces the section by a list of that one
// entry (1/0); the reader copies the entry and a tab into pszOut of
// USER_ENTRY_SIZE bytes: 1, also with an empty text when nothing is stored;
// 0 for an empty entry, a null output or a file failure.
int USER_S_addEntryToBuffer(const char* pszSection, const char* pszListSubject, const char* pszEntry);
int USER_S_getEntryFromBuffer(const char* pszSection, const char* pszListSubject, char* pszOut);

// Repository share user: "domain\tuser".
// The entry and a tab into pszOut (USER_ENTRY_SIZE bytes) and its length.
int USER_S_GetRepShareUser(char* pszOut, DWORD* pdwLength);
// Reads the entry into pszBuffer (USER_ENTRY_SIZE bytes) and splits it in
// place; 1 with both names non-empty, else 0.
int USER_S_GetRepShareUserAndDomain(char* pszBuffer, DWORD* pdwLength, char** ppszDomain, char** ppszUser);
int USER_S_AddRepositoryShareUser(const char* pszEntry);
int USER_S_RemoveRepShareUser(const char* pszEntry);

// Repository share credentials: "user\tpassword", at most 256 bytes.
int USER_S_AddRepositoryCredentials(const char* pszText);
// Both outputs of USER_CREDENTIAL_TEXT_SIZE bytes; 1, or 0 (outputs
// untouched) when nothing is stored.
int USER_S_GetRepositoryCredentials(char* pszUserOut, char* pszPasswordOut);
