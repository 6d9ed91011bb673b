// Own accounts of the users file: login, privileges and agent rights.
#include "security/AccountsPolicy.h"
#include "security/Rights.h"
#include "security/Security.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "foundation/EventLog.h"
#include "service/CLog.h"

#include <cstring>

// Checks logins against the accounts of the users file and answers later questions about what such
// an account may do. A login looks the account up, tests lock, password and expiry in that order,
// and only then fills the caller's context. The privilege and rights checks start from the user
// name in that context and ask the users layer again, so they need a context that a login has
// filled.
int SECURITY_FindVokAccount(const char* pszUser, int16_t* psUserId, int16_t* psGroupId) {
  char stored[USER_PASSWORD_HASH_TEXT_SIZE];
  const int found = pszUser && USER_S_GetUserPassword(pszUser, stored, sizeof stored, psUserId, psGroupId);
  // The stored hash text is wiped whether or not the lookup succeeded; callers get only the ids
  // and the yes/no answer.
  USER_Cleanse(stored, sizeof stored);
  return found ? 1 : 0;
}

int SECURITY_GetSecurityByVokAcount(const char* pszUser, const char* pszPassword, SECURITY_SID_def* psContext) {
  int16_t userId = 0, groupId = 0;
  if (!pszUser || !pszPassword || !psContext) return 0;
  const char* source = psContext->szPeerAddress;
  const bool found = SECURITY_FindVokAccount(pszUser, &userId, &groupId) != 0;
  // The lock is tested for the pair of account and peer address, before this attempt can be
  // counted as a failure.
  const bool locked = found && USER_S_IsUserLockedFrom(pszUser, source);
  // Every refusal does the same work as a wrong password, so that the time
  // taken shows neither whether the name exists nor whether it is locked.
  const bool passwordOk = USER_S_CheckUserPassword(pszUser, pszPassword) != 0;
  if (!found) {
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_GetSecurityByVokAcount: account %s not found in VOK\n", pszUser);
    return 0;
  }
  // A locked account is refused before the password result is looked at, so such an attempt is not
  // recorded as a further failure.
  if (locked) {
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_GetSecurityByVokAcount: account %s is locked for %s\n", pszUser,
                    source[0] ? source : "local");
    return 0;
  }
  if (!passwordOk) {
    // Result 2 means that this failure locked the account, and only then is the service log
    // written.
    if (USER_S_RecordLoginFailureFrom(pszUser, source) == 2)
      CLOG_Add(SECURITY_CLOG_ACCOUNT_LOCKED, pszUser, source[0] ? source : "local");
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_GetSecurityByVokAcount: account password auth failure\n");
    return 0;
  }
  // An expired password is refused even when it is correct, and no login success is recorded for
  // it.
  if (USER_S_IsPasswordExpired(pszUser)) {
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_GetSecurityByVokAcount: the password of account %s has expired\n", pszUser);
    return 0;
  }
  USER_S_RecordLoginSuccessFrom(pszUser, source);
  // The context is filled only after every check has passed, so a refused login leaves it
  // unchanged.
  psContext->iAccountType = SECURITY_ACCOUNT_BRISKO;
  psContext->sUserId = userId;
  SECURITY_CopyText(psContext->szUserName, sizeof psContext->szUserName, pszUser);
  SECURITY_CopyText(psContext->szDomain, sizeof psContext->szDomain, SECURITY_BRISKO_DOMAIN);
  return 1;
}

// The four privileges of an own account from its group; 1/0.
int SECURITY_CheckBriskoPrivilege(SECURITY_SID_def* psContext, INT* piSuper, INT* piVolume, INT* piFile,
                                  INT* piConfig) {
  int16_t userId = 0, groupId = 0;
  // The group is read afresh on each call, so a group change after the login takes effect here.
  if (!SECURITY_FindVokAccount(psContext->szUserName, &userId, &groupId)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CACHE_Internal_CheckUserPrivilege: account %s not found in VOK\n",
                    psContext->szUserName);
    return 0;
  }
  const int16_t superGroup = USER_S_GetUsersGroupByName(USER_SUPER_ADMIN_GROUP_NAME);
  // A negative group number is no match: if both values were -1, the account would still not
  // become super administrator.
  if (superGroup >= 0 && groupId == superGroup) {
    *piSuper = *piVolume = *piFile = *piConfig = 1;
    return 1;
  }
  *piSuper = 0;
  *piVolume = USER_S_Authenticate(psContext->szUserName, nullptr, SECURITY_RESTORE_VOLUMES);
  *piFile = USER_S_Authenticate(psContext->szUserName, nullptr, SECURITY_RESTORE_FILES);
  *piConfig = USER_S_IsConfigGID(groupId);
  return 1;
}

// Rights are all or nothing here. The return value says only whether the question could be
// answered, so a denied account gives 1 with zero rights.
int SECURITY_S_GetEffectiveRightsForBriskoAcount(SECURITY_SID_def* psContext, const char* pszServer,
                                                 DWORD* pdwRights, int iKind) {
  if (!psContext || !pdwRights) return 0;
  *pdwRights = 0;
  if (psContext->iAccountType != SECURITY_ACCOUNT_BRISKO) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetEffectiveRightsForBriskoAcount: not Brisko account\n");
    return 0;
  }
  if (USER_S_Authenticate(psContext->szUserName, pszServer, iKind)) *pdwRights = SECURITY_ALL_RIGHTS;
  return 1;
}

// The administrative directory groups of the users file, tab-separated; 1/0.
int SECURITY_GetADGroupsText(char* pszOut, DWORD dwSize) {
  DWORD length = dwSize;
  return USER_S_GetADGroups(pszOut, &length);
}
