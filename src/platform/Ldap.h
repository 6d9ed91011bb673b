// The directory as the security module reaches it: one LDAP connection per
// caller (libldap), bounded in time at every step, so that a directory that
// does not answer costs the caller no more than its deadline. Each connection
// reads the directory's naming context from its root entry. Values put into
// search filters are escaped (RFC 4515) by the caller with
// LDAP_S_EscapeFilterValue; nothing here builds a filter from a name.
//
// The settings are process-wide and read when a connection is made: the
// server's URI (empty: the domain controller's address on the standard
// port), the account of a simple bind (empty: anonymous) and its password,
// which is never written to any log.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Constants
#define LDAP_SETTING_SIZE 520
#define LDAP_DEFAULT_NETWORK_TIMEOUT_MS 10000
#define LDAP_DEFAULT_OPERATION_TIMEOUT_MS 10000
#define LDAP_SIZE_LIMIT 10000
// Search scopes.
#define LDAP_SEARCH_BASE 0
#define LDAP_SEARCH_SUBTREE 2

// Records
// One entry of a search result: its distinguished name and its attributes
// (names in lower case; values as the directory sent them, binary included).
struct LDAP_ENTRY_def {
  std::string sDn;
  std::map<std::string, std::vector<std::string>> mAttributes;
  // The first value of an attribute, or empty.
  const std::string& First(const char* pszName) const;
  const std::vector<std::string>* Values(const char* pszName) const;
};

// An open, bound connection.
struct LDAP_CONNECTION_def;

// Globals
// Settings; change them before the connections they are meant for are made.
extern char LDAP_szServerUri[LDAP_SETTING_SIZE];
extern char LDAP_szBindDn[LDAP_SETTING_SIZE];
extern char LDAP_szBindPassword[LDAP_SETTING_SIZE];
extern Relaxed<DWORD> LDAP_dwNetworkTimeoutMs;
extern Relaxed<DWORD> LDAP_dwOperationTimeoutMs;

// Operations
// Sets the server, bind account and password at once (nulls leave a value).
void LDAP_S_SetServer(const char* pszUri, const char* pszBindDn, const char* pszBindPassword);
// 1 when a server URI is configured.
int LDAP_S_IsConfigured(void);
// The host part of the configured URI ("" when none).
std::string LDAP_S_ConfiguredHost(void);
// Connects to the configured server, or to ldap://address when none is
// configured, binds and reads the naming context. ullDeadlineMs is a
// GetTickCount64 time after which every step fails (0: none). Null on
// failure, with the reason in *psError.
LDAP_CONNECTION_def* LDAP_S_Connect(const char* pszControllerAddress, ULONGLONG ullDeadlineMs, std::string* psError);
void LDAP_S_Close(LDAP_CONNECTION_def* pConnection);
// The directory's naming context (defaultNamingContext, else the first of
// namingContexts).
const std::string& LDAP_S_GetBase(const LDAP_CONNECTION_def* pConnection);
// Searches; 1 with the entries (none for a base that does not exist), 0 on
// any other failure or time-out with the reason in *psError.
int LDAP_S_Search(LDAP_CONNECTION_def* pConnection, const std::string& sBase, int iScope, const std::string& sFilter,
                  const std::vector<std::string>& vAttributes, std::vector<LDAP_ENTRY_def>* pvEntries,
                  std::string* psError);
// The value escaped for use inside a search filter (RFC 4515).
std::string LDAP_S_EscapeFilterValue(const std::string& sValue);
