// Directory groups: is a host account a member, directly or through nested
// groups, of one of the administrative directory groups the users file lists
// ("DOMAIN\group", tab-separated); and which directory groups does an
// account belong to. The directory is reached over LDAP (Ldap.h): the naming
// context from the root entry, objects by "sAMAccountName", identities by
// "objectGUID", membership by "member" and "memberOf", the primary group by
// "primaryGroupID" and "primaryGroupToken". A domain name matches the
// directory when it is the first "dc=" component of the naming context or
// the whole dotted name, without regard to case.
//
// Each configured group is walked on a thread of its own with a connection
// of its own; the whole check waits at most SECURITY_dwADGroupsWaitMs (30
// seconds) and at most until the check's deadline. A thread still running
// then is abandoned, not killed: it keeps its own share of the check's state
// and ends when its directory calls time out, and nothing it does touches a
// later check. Walks remember the groups they have visited, so cycles end.
// Failures of the directory stay inside this module as results and trace
// lines; no exception leaves it.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <map>
#include <string>

// Constants
#define THREAD_RET_NOT_FOUND 0
#define THREAD_RET_FOUND 1
#define THREAD_RET_FAILED 2
#define THREAD_RET_STILL_RUNNING 259
#define SECURITY_AD_WAIT_MS 30000
#define SECURITY_AD_GROUP_SLOTS 1024
#define SECURITY_AD_GROUP_SLOT_SIZE 256
#define SECURITY_AD_MAX_GROUPS_TEXT 4096
#define SECURITY_AD_MAX_DEPTH 64

// Records
enum SCREEN_BY { SCREEN_BY_NONE = 0, SCREEN_BY_DOMAIN_AND_DONT_OPEN = 3 };

// One group thread's work: the group ("DOMAIN\group"), the screen text and the mode.
class CThreadParameter {
 public:
  CThreadParameter() : m_eScreenBy(SCREEN_BY_NONE) {}
  static void SetVal(CThreadParameter* p, const char* pszGroup, const char* pszScreen, SCREEN_BY eMode);
  const std::string& GetGroup() const { return m_sGroup; }
  const std::string& GetScreenString() const { return m_sScreen; }
  SCREEN_BY GetScreenBy() const { return m_eScreenBy; }

 private:
  std::string m_sGroup;
  std::string m_sScreen;
  SCREEN_BY m_eScreenBy;
};

// Globals
// The limit of one check's wait for its group threads (a setting; tests
// shorten it).
extern Relaxed<DWORD> SECURITY_dwADGroupsWaitMs;
// 1 (default): after a walk that found nobody and could not check every
// group, the account's host groups are screened against the configured
// groups of the host's domain.
extern Relaxed<DWORD> SECURITY_flADSecondMethod;
// The deadline (GetTickCount64 time) of the check in progress; 0 none.
extern Relaxed<ULONGLONG> SECURITY_ullADCheckDeadline;
// The identity (objectGUID, lower-case hexadecimal) of the account sought.
extern std::string g_wstrSIDtoFind;
// Every member met by the last walk, or the screened groups: keys
// "domain\name" in lower case.
extern std::map<std::string, BYTE> g_mapADMembers;

// Operations
int InitSecurityGR(void);
int setDomainCotrollerForResolution(const char* pszController);
// Sets the identity sought; 1, or 0 when the account cannot be found or the
// directory fails (the earlier identity is cleared then).
int setUserToFind(const char* pszDomain, const char* pszUser);
// 0 found, all walks ended; 1 not found, all ended; 2 found, some failed or
// still running; 3 not found and some failed or still running (also for a
// text without groups). Splits pszGroupsText in place at its tabs.
int SECURITY_CreateADGroupsWithThread(char* pszGroupsText, const char* pszScreenText, int iMode);
// 1 when "domain\name" (lower case) is in the last map.
int checkInMap(const char* pszName, const char* pszDomain);
// The account's directory groups (primary group and memberOf, recursively)
// into 256-byte slots of pszOut (at most 1024), ascending; 1, or 0.
int SECURITY_GetObjectGroups(const char* pszDomain, const char* pszUser, char* pszOut, DWORD* pdwOutCount);
