/*
 * Keeps the account policy, login lock-outs, directory groups and repository credentials in the
 * users file. An operation takes the users lock, opens the file's buffer under it, reads or
 * changes entries, and writes the buffer back if it changed something. Failed logins are counted
 * in two ways: per account in the file, or per account and source in a table in memory, where the
 * file is written only when a lock starts or is cleared. Where both locks are needed, the users
 * lock is taken first and USER_sSourcesLock second. Lock times are in whole seconds.
 */
#include "security/AccountsPolicy.h"

#include "foundation/Date.h"
#include "foundation/FileWrappers.h"
#include "platform/Accounts.h"
#include "security/Users.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

// The host's domain, as the security module will give it. Local accounts on
// this platform belong to the domain named like the computer; 1 and the
// name, or 0 when it is not known.
static int USER_GetHostDomain(char* pszOut, size_t dwSize) {
  // A name that would leave no byte for the terminator counts as unknown and is not cut short.
  const std::string domain = ACC_S_ComputerName();
  if (domain.empty() || domain.size() >= dwSize) return 0;
  memcpy(pszOut, domain.c_str(), domain.size() + 1);
  return 1;
}

// ---------------------------------------------------------------------------
// Accounts policy

static int USER_SetPolicyValue(const char* pszKey, int iValue, const char* pszFailure) {
  // The guard lives until the function returns, so opening, changing and closing the file happen
  // as one step for other users of the lock. The value is stored without a range check; the login
  // checks read 0 or less as the rule being switched off.
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return 0;
  if (!USER_WriteNumber(file, USER_POLICY_TITLE, pszKey, iValue)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "%s", pszFailure);
    return 0;
  }
  if (!USER_CloseUpdateUsersFile(file)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "Users Account Policy Update: Can't close file\n");
    return 0;
  }
  return 1;
}

// A file that cannot be opened and a missing value both give USER_POLICY_MISSING; only the missing
// value is traced here. The login checks do not come this way: they use USER_PolicyOrDefault,
// which falls back to a default.
static int USER_GetPolicyValue(const char* pszKey, const char* pszFailure) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return USER_POLICY_MISSING;
  int32_t value = 0;
  if (!USER_ReadNumber(file, USER_POLICY_TITLE, pszKey, &value)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "%s", pszFailure);
    return USER_POLICY_MISSING;
  }
  return value;
}

int USER_S_SetAccountsPolicyRetries(int iValue) {
  return USER_SetPolicyValue(USER_POLICY_RETRIES, iValue, "Users Account Policy Update: Unable to set Login Retries\n");
}

int USER_S_SetAccountsPolicyLockPeriod(int iValue) {
  return USER_SetPolicyValue(USER_POLICY_LOCK_PERIOD, iValue,
                             "Users Account Policy Update: Unable to set Lock Period mins\n");
}

int USER_S_SetAccountsPolicyExpirePeriod(int iValue) {
  return USER_SetPolicyValue(USER_POLICY_EXPIRE_PERIOD, iValue,
                             "Users Account Policy Update: Unable to set Passwd Expire days\n");
}

int USER_S_GetAccountsPolicyRetries(void) {
  return USER_GetPolicyValue(USER_POLICY_RETRIES,
                             "Users Account Policy Update: Unable to read Login Retries of user Accounts Policy\n");
}

int USER_S_GetAccountsPolicyLockPeriod(void) {
  return USER_GetPolicyValue(USER_POLICY_LOCK_PERIOD,
                             "Users Account Policy Update: Unable to read Lock Period of user Accounts Policy\n");
}

int USER_S_GetAccountsPolicyExpirePeriod(void) {
  return USER_GetPolicyValue(
      USER_POLICY_EXPIRE_PERIOD,
      "Users Account Policy Update: Unable to read Passwd Expire days of user Accounts Policy\n");
}

// ---------------------------------------------------------------------------
// Login policy

static int64_t USER_Now(void) { return DATE_S_GetNowInMilisecs() / 1000; }

// A policy value, or its default while the file lacks it.
static int32_t USER_PolicyOrDefault(CONF_BUFFER_def* file, const char* pszKey, int32_t iDefault) {
  // Works on a buffer the caller has already opened, so the policy and the user's record are read
  // under the same lock.
  int32_t value = 0;
  return USER_ReadNumber(file, USER_POLICY_TITLE, pszKey, &value) ? value : iDefault;
}

// Locked at that moment: a lock start and a period that has not run out.
static bool USER_LockedAt(CONF_BUFFER_def* file, const char* pszSection, int64_t llNow) {
  int32_t lockStart = 0;
  // A missing lock start, 0 or a negative number all mean that the account is not locked.
  if (!USER_ReadNumber(file, pszSection, USER_LOCK_START_KEY, &lockStart) || lockStart <= 0) return false;
  const int32_t minutes = USER_PolicyOrDefault(file, USER_POLICY_LOCK_PERIOD, USER_DEFAULT_LOCK_PERIOD_MINS);
  // The end of the period is exclusive: with a start of 1000 and 5 minutes the account is locked
  // up to 1299 and free at 1300. The sum is made in 64 bits so that a long period cannot overflow.
  // A period of 0 or less means no lock holds.
  return minutes > 0 && llNow < static_cast<int64_t>(lockStart) + 60LL * minutes;
}

// The user's section under the lock; null (nothing logged) for no such user.
static CONF_BUFFER_def* USER_OpenUser(const USER_LOCK_GUARD_def& lock, const char* pszUserName, char* pszSection,
                                      DWORD dwSize) {
  // The guard is the caller's because the returned buffer is used after this function ends. On
  // success pszSection names the user's section, which the later reads and writes need in place of
  // the login name.
  if (!pszUserName) return nullptr;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file || !USER_FindUserByName(file, pszUserName, pszSection, dwSize)) return nullptr;
  return file;
}

int USER_S_RecordLoginFailure(const char* pszUserName) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  if (!file) return 0;
  const int64_t now = USER_Now();
  // A failure during a running lock changes nothing, so repeated attempts do not extend the lock.
  if (USER_LockedAt(file, section, now)) return 1;
  // The zeros stand when a key is missing, so a user without earlier failures starts from an empty
  // record.
  int32_t failed = 0, lockStart = 0;
  USER_ReadNumber(file, section, USER_FAILED_LOGINS_KEY, &failed);
  USER_ReadNumber(file, section, USER_LOCK_START_KEY, &lockStart);
  // A lock that has run out starts a new count.
  if (lockStart != 0 || failed < 0) failed = 0;
  // With 3 retries, the first two failures store counts 1 and 2 with lock start 0, and the third
  // stores 3 with the current time. The first failure after that lock has run out stores 1 again.
  ++failed;
  const int32_t retries = USER_PolicyOrDefault(file, USER_POLICY_RETRIES, USER_DEFAULT_LOGIN_RETRIES);
  // A retry limit of 0 or less still counts the failures but never locks.
  const bool lockNow = retries > 0 && failed >= retries;
  // Both keys are written each time, so a lock start that has run out is replaced by 0 along with
  // the new count.
  if (!USER_WriteNumber(file, section, USER_FAILED_LOGINS_KEY, failed) ||
      !USER_WriteNumber(file, section, USER_LOCK_START_KEY, lockNow ? now : 0)) {
    PrintToTrace("USER_S_RecordLoginFailure: can't count the failed login of %s\n", section);
    return 0;
  }
  if (lockNow) PrintToTrace("USER_S_RecordLoginFailure: %s is locked after %d failed logins\n", section, failed);
  if (!USER_WriteBack(file)) return 0;
  return 1;
}

// Clears the user's count and lock in the file (written back only when one
// was set); 1, 0 on a file failure. pszWho names the caller in the trace.
static int USER_ClearFailedLogins(CONF_BUFFER_def* file, const char* pszSection, const char* pszWho) {
  // Missing keys read as 0 here, so a user who never failed costs no write to the file at login.
  int32_t failed = 0, lockStart = 0;
  USER_ReadNumber(file, pszSection, USER_FAILED_LOGINS_KEY, &failed);
  USER_ReadNumber(file, pszSection, USER_LOCK_START_KEY, &lockStart);
  if (failed == 0 && lockStart == 0) return 1;  // nothing to write
  if (!USER_WriteNumber(file, pszSection, USER_FAILED_LOGINS_KEY, 0) ||
      !USER_WriteNumber(file, pszSection, USER_LOCK_START_KEY, 0)) {
    PrintToTrace("%s: can't clear the failed logins of %s\n", pszWho, pszSection);
    return 0;
  }
  return USER_WriteBack(file) ? 1 : 0;
}

// Does not test for a lock: a lock start that is still running is cleared together with the count.
int USER_S_RecordLoginSuccess(const char* pszUserName) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  if (!file) return 0;
  return USER_ClearFailedLogins(file, section, "USER_S_RecordLoginSuccess");
}

int USER_S_IsUserLocked(const char* pszUserName) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  // An unknown user and a file that cannot be opened also give 0, the same answer as an unlocked
  // account.
  return file && USER_LockedAt(file, section, USER_Now()) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Lock-out per account and source address

namespace {

// The failures of one account from one source. They exist only in memory, so a restart of the
// process begins with no counts.
struct USER_SOURCE_COUNT_def {
  int32_t iFailed = 0;
  int64_t llLockStart = 0;  // 0: not locked
  int64_t llLast = 0;       // the last failure, to forget the oldest first
};

std::mutex USER_sSourcesLock;  // guards USER_sSources
// Key: the login name in lower case, a newline, the source address.
std::map<std::string, USER_SOURCE_COUNT_def> USER_sSources;

// "Bob" with a null or empty source becomes "bob", a newline and "local". The lower case makes
// different spellings of a login name share one count, and the newline keeps the prefix of "bob"
// from matching "bobby". The cast to unsigned char is needed because tolower is undefined for
// negative values other than EOF.
std::string USER_SourceKey(const char* pszUserName, const char* pszSource) {
  std::string key(pszUserName);
  for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  key += '\n';
  key += pszSource && *pszSource ? pszSource : "local";
  return key;
}

// The same rule as USER_LockedAt, applied to a table entry: the period's last second is exclusive,
// and a period of 0 or less locks nothing.
bool USER_SourceLocked(const USER_SOURCE_COUNT_def& c, int64_t llNow, int32_t iMinutes) {
  return c.llLockStart > 0 && iMinutes > 0 && llNow < c.llLockStart + 60LL * iMinutes;
}

// Makes room for one more source when the table is full: the oldest source
// without a lock goes. False when every source holds a lock.
bool USER_MakeRoom(int64_t llNow, int32_t iMinutes) {
  // The caller holds USER_sSourcesLock. The scan over the whole table happens only when it is
  // full.
  if (USER_sSources.size() < USER_SOURCE_COUNTS) return true;
  auto oldest = USER_sSources.end();
  for (auto it = USER_sSources.begin(); it != USER_sSources.end(); ++it)
    if (!USER_SourceLocked(it->second, llNow, iMinutes) &&
        (oldest == USER_sSources.end() || it->second.llLast < oldest->second.llLast))
      oldest = it;
  // Sources with a running lock are never dropped, since that would end their lock early. One
  // whose lock has run out may go like any other.
  if (oldest == USER_sSources.end()) return false;
  USER_sSources.erase(oldest);
  return true;
}

// Whether any source holds a lock of the account at that moment (the key's
// prefix is the lower-case name and the newline).
bool USER_AnySourceLocked(const std::string& prefix, int64_t llNow, int32_t iMinutes) {
  // The map is sorted, so all keys of one account lie next to each other: lower_bound finds the
  // first, and the loop ends at the first key with another prefix. The caller holds
  // USER_sSourcesLock.
  for (auto it = USER_sSources.lower_bound(prefix); it != USER_sSources.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    if (USER_SourceLocked(it->second, llNow, iMinutes)) return true;
  return false;
}

}  // namespace

// Counts a failure for this account and source only, so failures from one source do not lock out
// another. Returns 2 when this call starts a lock, 1 for other handled failures, and 0 when the
// user is not found or the file fails.
int USER_S_RecordLoginFailureFrom(const char* pszUserName, const char* pszSource) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  if (!file) return 0;
  const int64_t now = USER_Now();
  const int32_t retries = USER_PolicyOrDefault(file, USER_POLICY_RETRIES, USER_DEFAULT_LOGIN_RETRIES);
  const int32_t minutes = USER_PolicyOrDefault(file, USER_POLICY_LOCK_PERIOD, USER_DEFAULT_LOCK_PERIOD_MINS);
  const std::string key = USER_SourceKey(pszUserName, pszSource);
  int32_t failed = 0;
  {
    std::lock_guard<std::mutex> g(USER_sSourcesLock);
    auto it = USER_sSources.find(key);
    if (it == USER_sSources.end()) {
      // Room is made before the insert, which keeps the table at no more than USER_SOURCE_COUNTS
      // entries.
      if (!USER_MakeRoom(now, minutes)) return 1;  // a flood of locked sources: this one is not counted
      it = USER_sSources.emplace(key, USER_SOURCE_COUNT_def{}).first;
    }
    USER_SOURCE_COUNT_def& c = it->second;
    if (USER_SourceLocked(c, now, minutes)) return 1;  // a failure while locked changes nothing
    if (c.llLockStart) c = USER_SOURCE_COUNT_def{};    // a lock that has run out starts a new count
    c.llLast = now;
    // With 5 retries, failures 1 to 4 return here without touching the file; the fifth goes on to
    // set the lock start. A limit of 0 or less never gets past the next line.
    failed = ++c.iFailed;
    if (retries <= 0 || failed < retries) return 1;
    c.llLockStart = now;
  }
  // The lock starts: the user's record in the file says so.
  if (!USER_WriteNumber(file, section, USER_FAILED_LOGINS_KEY, failed) ||
      !USER_WriteNumber(file, section, USER_LOCK_START_KEY, now) || !USER_WriteBack(file)) {
    PrintToTrace("USER_S_RecordLoginFailureFrom: can't record the lock of %s\n", section);
    return 0;
  }
  PrintToTrace("USER_S_RecordLoginFailureFrom: %s is locked for %s after %d failed logins\n", section,
               pszSource && *pszSource ? pszSource : "local", failed);
  // 2 lets the caller tell the failure that started the lock from those before it and those during
  // it, which give 1.
  return 2;
}

int USER_S_RecordLoginSuccessFrom(const char* pszUserName, const char* pszSource) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  if (!file) return 0;
  const std::string key = USER_SourceKey(pszUserName, pszSource);
  {
    std::lock_guard<std::mutex> g(USER_sSourcesLock);
    // Forgets the count of this source only; other sources of the account keep theirs.
    USER_sSources.erase(key);
    const int32_t minutes = USER_PolicyOrDefault(file, USER_POLICY_LOCK_PERIOD, USER_DEFAULT_LOCK_PERIOD_MINS);
    // The prefix is the key up to and including the newline, "bob" and a newline in the case of
    // "bob". While another source is locked, the record in the file must stay:
    // USER_S_IsUserLockedFrom reports no lock once that record is cleared, so clearing it would
    // free the other source.
    if (USER_AnySourceLocked(key.substr(0, key.find('\n') + 1), USER_Now(), minutes)) return 1;
  }
  return USER_ClearFailedLogins(file, section, "USER_S_RecordLoginSuccessFrom");
}

// A source is locked only when the file holds a lock start for the account and the table holds a
// running lock for this very source. A lock of another source alone gives 0.
int USER_S_IsUserLockedFrom(const char* pszUserName, const char* pszSource) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  if (!file) return 0;
  int32_t fileLock = 0;
  // An administrator who cleared the record ended every lock.
  if (!USER_ReadNumber(file, section, USER_LOCK_START_KEY, &fileLock) || fileLock <= 0) return 0;
  const int32_t minutes = USER_PolicyOrDefault(file, USER_POLICY_LOCK_PERIOD, USER_DEFAULT_LOCK_PERIOD_MINS);
  std::lock_guard<std::mutex> g(USER_sSourcesLock);
  auto it = USER_sSources.find(USER_SourceKey(pszUserName, pszSource));
  // The period is measured from the table's start time, because the one in the file may come from
  // another source's lock.
  return it != USER_sSources.end() && USER_SourceLocked(it->second, USER_Now(), minutes) ? 1 : 0;
}

int USER_S_IsPasswordExpired(const char* pszUserName) {
  USER_LOCK_GUARD_def lock;
  char section[USER_TEXT_SIZE];
  CONF_BUFFER_def* file = USER_OpenUser(lock, pszUserName, section, sizeof section);
  if (!file) return 0;
  USER_ACCOUNT_def rec;
  // The zeros matter if the lookup fills nothing in: iPasswdExp is then 0, which is read below as
  // a password that does not expire.
  memset(&rec, 0, sizeof rec);
  USER_S_GetUserInfoByGivenName(section, &rec, file, USER_FORM_LIST);
  const int32_t days = USER_PolicyOrDefault(file, USER_POLICY_EXPIRE_PERIOD, USER_DEFAULT_PASSWD_EXPIRE_DAYS);
  if (rec.iPasswdExp == 0 || days <= 0) return 0;
  // The password counts as expired from the exact second the period ends: 90 days is 7,776,000
  // seconds after iPasswdStart. The 64-bit product is needed because 32 bits would overflow beyond
  // 24,855 days.
  return USER_Now() >= static_cast<int64_t>(rec.iPasswdStart) + 86400LL * days ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Directory groups

int USER_S_GetADGroups(char* pOut, DWORD* pdwLength) {
  // Gives the groups as one text with a tab after each name, the last included. *pdwLength is the
  // buffer's size on entry and the text's length without the terminator on return; it is 0 when a
  // call with valid pointers fails.
  if (!pOut || !pdwLength) return 0;
  const DWORD capacity = *pdwLength;
  *pdwLength = 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  std::string text;
  char entry[USER_TEXT_SIZE];
  // The length is passed by pointer to each read, so the loop sets it back to the full buffer size
  // before the next one. An empty entry ends the list just as a zero position does.
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInListBuffer(file, USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, entry, &len);
       c && entry[0]; len = sizeof entry, c = CONF_S_ReadNextInListBuffer(file, c, entry, &len)) {
    text += entry;
    text += '\t';
  }
  // All or nothing: two groups "D\A" and "D\B" make 8 characters and need 9 bytes, and with 8 the
  // output buffer is left as it was.
  if (text.size() + 1 > capacity) {
    PrintToTrace("USER_S_GetADGroups: the groups (%zu bytes) do not fit %u bytes\n", text.size(), capacity);
    return 0;
  }
  memcpy(pOut, text.c_str(), text.size() + 1);
  *pdwLength = static_cast<DWORD>(text.size());
  return 1;
}

// Takes the bare group name and stores it with the host's domain in front. Returns 0 for a refused
// name, an unknown domain or a failed list write, and -1 when the file cannot be opened or written
// back.
int USER_S_AddADGroup(const char* pszGroupName) {
  if (!pszGroupName) {
    PrintToTrace("USER_S_AddADGroup : Recieved NULL param \n");
    return 0;
  }
  if (!*pszGroupName) {
    PrintToTrace("USER_S_AddADGroup : Recieved param of length 0 \n");
    return 0;
  }
  char name[USER_DOMAIN_NAME_SIZE];
  if (!USER_GetHostDomain(name, sizeof name)) {
    PrintToTrace("USER_S_AddADGroup : Could not resolve local domain name \n");
    return 0;
  }
  // The buffer already holds the domain, so the backslash, the group and the terminator must fit
  // in what is left. This test is what lets the two strcat calls stay within it.
  if (strlen(name) + 1 + strlen(pszGroupName) >= sizeof name) {
    PrintToTrace("USER_S_AddADGroup : There is not enough space for buffer cNameWithDomain \n");
    return 0;
  }
  strcat(name, "\\");
  strcat(name, pszGroupName);
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return -1;
  // Removing the name first keeps the list free of duplicates when a group is added twice. The
  // result is ignored because a new group is not there to remove.
  CONF_S_RemoveFromListBuffer(file, USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, name);
  if (!CONF_S_WriteToListBuffer(file, USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, name)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "USER_S_AddAdGroup: Unable to add Group %s .\n", name);
    return 0;
  }
  if (!USER_WriteBack(file)) {
    DEBUG_STOP_EXECUTION();
    return -1;
  }
  return 1;
}

// Expects the name as it is stored, domain and backslash included, whereas USER_S_AddADGroup puts
// the domain in front itself.
int USER_S_RemoveADGroup(const char* pszQualifiedName) {
  if (!pszQualifiedName) {
    PrintToTrace("USER_S_RemoveADGroup : Recieved NULL param \n");
    return 0;
  }
  if (!*pszQualifiedName) {
    PrintToTrace("USER_S_RemoveADGroup : Recieved param of length 0 \n");
    return 0;
  }
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return 0;
  // A group that is not in the list is only traced; the call goes on and still returns 1 if the
  // write-back succeeds.
  if (!USER_IsInList(file, USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, pszQualifiedName) ||
      !CONF_S_RemoveFromListBuffer(file, USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST, pszQualifiedName))
    EVENT_LOG_TRACE(18, KZ_CLI, "USER_S_DeleteAdGroup: Unable to delete group name from users list\n");
  if (!USER_WriteBack(file)) {
    DEBUG_STOP_EXECUTION();
    return 0;
  }
  return 1;
}

// A file failure gives -1 here, not the 0 that USER_S_RemoveADGroup returns.
int USER_S_RemoveAllADGroups(void) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return -1;
  CONF_S_RemoveListBuffer(file, USER_AD_GROUPS_TITLE, USER_AD_GROUPS_LIST);
  if (!USER_WriteBack(file)) {
    DEBUG_STOP_EXECUTION();
    return -1;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// One-entry lists

int USER_S_addEntryToBuffer(const char* pszSection, const char* pszListSubject, const char* pszEntry) {
  // Replaces and does not add: the whole section is removed before the entry is written, so the
  // section ends up with this single entry in this one list.
  if (!pszSection || !pszListSubject || !pszEntry) return 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return 0;
  // A section that cannot be removed is no reason to stop, as on the first write there is none
  // yet.
  if (!CONF_S_RemoveTitleBuffer(file, pszSection))
    EVENT_LOG_TRACE(18, KZ_CLI, "addEntryToBuffer: Unable to remove title %s.\n", pszSection);
  if (!CONF_S_WriteToListBuffer(file, pszSection, pszListSubject, pszEntry)) {
    // The entry may hold a password: it is never written to the trace.
    EVENT_LOG_TRACE(18, KZ_CLI, "addEntryToBuffer: Unable to add user entry %s %s %s.\n", pszSection, pszListSubject,
                    "(entry not shown)");
    return 0;
  }
  if (!USER_CloseUpdateUsersFile(file)) {
    PrintToTrace("Can't close file %s\n", szUSERUsers);
    DEBUG_STOP_EXECUTION();
    return 0;
  }
  return 1;
}

// A result of 1 with an empty string means that the list has no entry, so callers must look at the
// text as well. pszOut must hold USER_ENTRY_SIZE bytes, since no size is passed in.
int USER_S_getEntryFromBuffer(const char* pszSection, const char* pszListSubject, char* pszOut) {
  if (!pszOut) return 0;
  if (!pszSection || !pszListSubject) return 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  // One byte shorter than the output, which leaves room for the tab: the longest entry has
  // USER_ENTRY_SIZE - 2 characters, and the tab and the terminator fill the rest exactly.
  char entry[USER_ENTRY_SIZE - 1];
  DWORD len = sizeof entry;
  if (!CONF_S_ReadFirstInListBuffer(file, pszSection, pszListSubject, entry, &len)) {
    pszOut[0] = 0;
    return 1;
  }
  if (!entry[0]) return 0;
  snprintf(pszOut, USER_ENTRY_SIZE, "%s\t", entry);
  // The entry may hold a password, so the copy on the stack is wiped once the caller has its own.
  USER_Cleanse(entry, sizeof entry);
  return 1;
}

// ---------------------------------------------------------------------------
// Repository share user and credentials

int USER_S_GetRepShareUser(char* pszOut, DWORD* pdwLength) {
  const int r = USER_S_getEntryFromBuffer(USER_REP_SHARE_TITLE, USER_REP_SHARE_LIST, pszOut);
  // The length includes the trailing tab and is only an output: it is not read as the buffer's
  // size, which must be USER_ENTRY_SIZE. On failure it stays unchanged.
  if (r == 1 && pdwLength) *pdwLength = static_cast<DWORD>(strlen(pszOut));
  return r;
}

// Splits the entry in place: "DOM", tab, "ann", tab becomes two strings inside pszBuffer. The
// returned pointers lead into that buffer and are valid only as long as it is. *pdwLength keeps
// the length of the unsplit text, 8 in this example.
int USER_S_GetRepShareUserAndDomain(char* pszBuffer, DWORD* pdwLength, char** ppszDomain, char** ppszUser) {
  if (!pszBuffer || !pdwLength || !ppszDomain || !ppszUser) return 0;
  // The empty text is tested separately because a missing entry also comes back with result 1.
  if (USER_S_GetRepShareUser(pszBuffer, pdwLength) != 1 || !pszBuffer[0]) return 0;
  char* tab = strchr(pszBuffer, '\t');
  if (!tab) return 0;
  *tab = 0;
  char* user = tab + 1;
  // The read appends a tab, which must be cut off the user name. Anything after a second tab is
  // dropped with it.
  char* end = strchr(user, '\t');
  if (end) *end = 0;
  if (!pszBuffer[0] || !user[0]) return 0;
  *ppszDomain = pszBuffer;
  *ppszUser = user;
  return 1;
}

int USER_S_AddRepositoryShareUser(const char* pszEntry) {
  if (!pszEntry) {
    PrintToTrace("USER_S_AddRepositoryShareUser : Recieved NULL param \n");
    return 0;
  }
  if (!*pszEntry) {
    PrintToTrace("USER_S_AddRepositoryShareUser : Recieved param of length 0 \n");
    return 0;
  }
  const char* tab = strchr(pszEntry, '\t');
  if (!tab) {
    PrintToTrace("USER_S_AddRepositoryShareUser : could not find domain/user delimiter \n");
    return 0;
  }
  // The first tab divides the two names and everything behind it counts as the user. The limits
  // apply to each name separately, without the tab.
  const size_t domain = static_cast<size_t>(tab - pszEntry), user = strlen(tab + 1);
  if (domain == 0 || domain > USER_REP_NAME_MAX_LENGTH) {
    PrintToTrace("USER_S_AddRepositoryShareUser : Domain Name of illegal length =%d\n", static_cast<int>(domain));
    return 0;
  }
  if (user == 0 || user > USER_REP_NAME_MAX_LENGTH) {
    PrintToTrace("USER_S_AddRepositoryShareUser : User Name of illegal length =%d \n", static_cast<int>(user));
    return 0;
  }
  // Only one share user is kept, so this replaces an earlier one.
  return USER_S_addEntryToBuffer(USER_REP_SHARE_TITLE, USER_REP_SHARE_LIST, pszEntry);
}

int USER_S_RemoveRepShareUser(const char* pszEntry) {
  if (!pszEntry || !*pszEntry) return 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return 0;
  // The result is ignored, so an entry that was not in the list also ends in 1 once the file is
  // written back.
  CONF_S_RemoveFromListBuffer(file, USER_REP_SHARE_TITLE, USER_REP_SHARE_LIST, pszEntry);
  if (!USER_WriteBack(file)) return 0;
  return 1;
}

int USER_S_AddRepositoryCredentials(const char* pszText) {
  if (!pszText) {
    PrintToTrace("USER_S_AddRepositoryCredentials : Received NULL param \n");
    return 0;
  }
  // Looks at one character more than the limit, which is enough to tell a text of the greatest
  // length from one that is too long.
  const size_t n = strnlen(pszText, USER_REP_CREDENTIALS_MAX_LENGTH + 1);
  if (n == 0 || n > USER_REP_CREDENTIALS_MAX_LENGTH) {
    PrintToTrace("USER_S_AddRepositoryCredentials : credentials of illegal length =%d, max length is %d\n",
                 static_cast<int>(strlen(pszText)), USER_REP_CREDENTIALS_MAX_LENGTH);
    return 0;
  }
  return USER_S_addEntryToBuffer(USER_REP_CREDENTIALS_TITLE, USER_REP_CREDENTIALS_LIST, pszText);
}

// Divides the stored text at its first tab, so the password may itself contain tabs. Each output
// needs room for USER_REP_CREDENTIALS_MAX_LENGTH bytes: the tab takes one character of the entry,
// which leaves space for the terminator. Both are untouched on failure.
int USER_S_GetRepositoryCredentials(char* pszUserOut, char* pszPasswordOut) {
  if (!pszUserOut || !pszPasswordOut) return 0;
  char text[USER_ENTRY_SIZE];
  if (USER_S_getEntryFromBuffer(USER_REP_CREDENTIALS_TITLE, USER_REP_CREDENTIALS_LIST, text) != 1) return 0;
  const char* tab = strchr(text, '\t');
  const size_t length = strlen(text);
  int ok = 0;
  // The text is the entry and a trailing tab: a stored entry holds a tab of
  // its own before that one.
  if (tab && static_cast<size_t>(tab - text) + 1 < length && length - 1 <= USER_REP_CREDENTIALS_MAX_LENGTH) {
    const size_t user = static_cast<size_t>(tab - text);
    memcpy(pszUserOut, text, user);
    pszUserOut[user] = 0;
    // Takes off the trailing tab, the user and the dividing tab: "ann", tab, "pw", tab has length
    // 7, so the password has 7 - 1 - 3 - 1 = 2 characters. An entry of "ann" alone reads as length
    // 4 with its only tab at 3, and the test above refuses it.
    const size_t password = length - 1 - user - 1;
    memcpy(pszPasswordOut, tab + 1, password);
    pszPasswordOut[password] = 0;
    ok = 1;
  }
  // Reached whether or not the text could be divided, which is why the result is kept in ok: an
  // early return above would leave the password on the stack.
  USER_Cleanse(text, sizeof text);
  return ok;
}
