/*
 * Keeps users and groups in a configuration file of titled sections, and answers logins and agent
 * permission questions from it. The public functions take a USER_LOCK_GUARD_def, open the file
 * under it as a CONF_BUFFER_def and work on that buffer; changes are finished by USER_WriteBack
 * before the guard goes. Lists under the two info titles name the sections of users and groups,
 * and a section name from a caller is looked up there before its section is changed or removed.
 * Membership is held twice, as a group ID in the user's section and as a user ID in the group's
 * list, so code that moves users writes both. Client input is parsed into strings first, and
 * passwords are turned into a slow hash and an NT hash before they are stored.
 */
#include "security/UsersOps.h"

#include "foundation/FileWrappers.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// A text from a client that may go into the file: no line breaks, and at
// most 509 bytes so that it reads back.
static bool USER_IsStorableText(const std::string& text) {
  // The zero byte is refused because values are handed on with c_str(), which would silently drop
  // everything after it.
  return text.size() < USER_TEXT_SIZE && text.find_first_of("\r\n") == std::string::npos &&
         text.find('\0') == std::string::npos;
}

// The texts of a "#"-ended list; text after the last "#" is ignored, empty
// entries are passed over.
static std::vector<std::string> USER_SplitHashList(const char* pszList) {
  std::vector<std::string> entries;
  if (!pszList) return entries;
  const std::string text(pszList);
  size_t start = 0;
  // "12##7#9" gives "12" and "7": the empty entry between the two signs is skipped, and "9" has no
  // closing sign. A null list gives no entries, which the group updates treat as an empty list.
  for (size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', start)) {
    if (hash > start) entries.push_back(text.substr(start, hash - start));
    start = hash + 1;
  }
  return entries;
}

// A decimal ID of at most USER_MAX_ID; 1 and the value, else 0.
static int USER_ParseId(const std::string& text, int32_t* piId) {
  // Ten digits at most keep the sum far inside a long long, so the comparison with USER_MAX_ID
  // sees the true value. Signs and blanks are refused, and *piId is left alone on failure.
  if (text.empty() || text.size() > 10) return 0;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  if (v > USER_MAX_ID) return 0;
  *piId = static_cast<int32_t>(v);
  return 1;
}

// A deciphered field of the client's form: up to its first zero byte, or,
// in a 40-byte field that holds none, without the layout's 0x08 bytes.
static std::string USER_FieldText(const BYTE* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  // Trailing 0x08 bytes are dropped only beyond USER_MAX_NAME_LENGTH, so the text never becomes
  // shorter than that through this step. A field with a zero byte has already ended there and is
  // not touched.
  if (len == n && n == USER_CREDENTIAL_FIELD_SIZE)
    while (len > USER_MAX_NAME_LENGTH && p[len - 1] == 0x08) --len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// "len|bytes" at pos; advances pos past the bytes. 1/0.
static int USER_ParseEnciphered(const char* pData, size_t dwLength, size_t* pPos, std::string* pOut) {
  // Works on a copy of the position, so *pPos moves only when the whole field was good. For "40|"
  // at position 0, n becomes 40, the bytes start at 3 and the new position is 43.
  size_t pos = *pPos, digits = 0, n = 0;
  while (pos < dwLength && pData[pos] >= '0' && pData[pos] <= '9' && digits < 4) {
    n = n * 10 + static_cast<size_t>(pData[pos] - '0');
    ++pos;
    ++digits;
  }
  if (digits == 0 || pos >= dwLength || pData[pos] != '|') return 0;
  ++pos;
  // pos is at most dwLength here, so the subtraction cannot wrap; a length that claims more bytes
  // than were sent is refused before anything is deciphered.
  if (n == 0 || n > USER_TEXT_SIZE || n > dwLength - pos) return 0;
  // Rounded up to whole groups of 8 bytes: 40 stays 40, 41 gives 48. Only the first n bytes are
  // read as the field's text.
  std::vector<BYTE> plain((n + 7) / 8 * 8);
  if (!CRYPTO_S_DecryptBufferToBuffer(reinterpret_cast<const BYTE*>(pData + pos), static_cast<int>(n), plain.data(),
                                      static_cast<int>(n)))
    return 0;
  *pOut = USER_FieldText(plain.data(), n);
  // The buffer may hold the password in the clear, so it is wiped before the vector gives its
  // memory back.
  USER_Cleanse(plain.data(), plain.size());
  *pPos = pos + n;
  return 1;
}

// The name and password of USER_S_AddUser's data. 1/0.
static int USER_ParseCredentials(const char* pData, DWORD dwLength, std::string* pName, std::string* pPassword) {
  if (!pData || dwLength == 0 || dwLength > USER_MAX_INPUT_LENGTH) return 0;
  // One '|' anywhere selects the enciphered form, two "len|bytes" fields with a single byte
  // between them. Without it the data is read as plain "name@password".
  if (memchr(pData, '|', dwLength)) {
    size_t pos = 0;
    if (!USER_ParseEnciphered(pData, dwLength, &pos, pName)) return 0;
    ++pos;  // the separator
    return pos < dwLength && USER_ParseEnciphered(pData, dwLength, &pos, pPassword);
  }
  // The data need not end in a zero byte, so the length is bounded by dwLength; a zero byte inside
  // ends the text early.
  const std::string text(pData, strnlen(pData, dwLength));
  // The first at sign divides, so "ann@p@ss" gives the name "ann" and the password "p@ss". A
  // password may hold at signs, a name in this form may not.
  const size_t at = text.find('@');
  if (at == std::string::npos) return 0;
  *pName = text.substr(0, at);
  *pPassword = text.substr(at + 1);
  return 1;
}

// An optional minus and digits.
static bool USER_IsInteger(const std::string& text) {
  // A lone "-" is not taken as a sign, so it fails the digit test below. Eleven characters leave
  // room for a minus and ten digits.
  size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
  if (i == text.size() || text.size() > 11) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The six account values: empty text gives six empty values; otherwise the
// last five fields (after the last five at signs) must be non-empty, the
// four counts and times integers; the description before them may hold at
// signs. 1/0.
static int USER_ParsePolicy(const char* pszPolicy, std::string* pValues) {
  // pValues must point to USER_POLICY_FIELDS strings. They are cleared first, so an empty policy
  // leaves no old values behind.
  for (int i = 0; i < USER_POLICY_FIELDS; ++i) pValues[i].clear();
  if (!pszPolicy || !*pszPolicy) return 1;
  std::string text(pszPolicy);
  // Fields are cut from the right because only the description may contain at signs.
  // "Ops@East@1@0@0@0@90" yields "90", "0", "0", "0" and "1", and leaves "Ops@East" as the
  // description.
  for (int i = USER_POLICY_FIELDS - 1; i >= 1; --i) {
    const size_t at = text.rfind('@');
    if (at == std::string::npos) return 0;
    pValues[i] = text.substr(at + 1);
    text.resize(at);
    if (pValues[i].empty()) return 0;
    if (i >= 2 && !USER_IsInteger(pValues[i])) return 0;
  }
  pValues[0] = text;
  // Only the first character of this field is kept, so "12" is stored as "1". It was checked to be
  // non-empty in the loop.
  pValues[1] = pValues[1].substr(0, 1);
  return USER_IsStorableText(pValues[0]) && USER_IsStorableText(pValues[1]);
}

// ---------------------------------------------------------------------------
// The users file

// The ID after the list's counter: 0 for a missing or negative counter.
static int32_t USER_NextId(CONF_BUFFER_def* file, const char* title, const char* counterKey) {
  // The counter holds the last ID given out: 4 leads to 5, and a file without a counter starts at
  // 0. Deleting does not lower it, so the ID of a deleted user or group is not handed out again.
  int32_t counter = -1;
  return USER_ReadNumber(file, title, counterKey, &counter) ? (counter < 0 ? 0 : counter + 1) : 0;
}

// ---------------------------------------------------------------------------
// Listing

int USER_S_GetUsersInfo(char* pOut, DWORD* pdwLength) {
  if (!pOut || !pdwLength) return 0;
  // *pdwLength brings the buffer's capacity in and takes the list's length out. It is set to 0 at
  // once, so a failed call reports no bytes.
  const DWORD capacity = *pdwLength;
  *pdwLength = 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  std::string list;
  char entry[USER_TEXT_SIZE];
  DWORD len = sizeof entry;
  // len is passed by pointer, so it is set back to the full buffer size before each read. The walk
  // ends when the cursor becomes 0 or an entry is empty.
  for (int32_t c = CONF_S_ReadFirstInListBuffer(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, entry, &len);
       c && entry[0]; len = sizeof entry, c = CONF_S_ReadNextInListBuffer(file, c, entry, &len)) {
    USER_ACCOUNT_def rec;
    // Zeroed first, so values that are not filled in from the user's section go out as 0 or empty
    // text.
    memset(&rec, 0, sizeof rec);
    USER_S_GetUserInfoByGivenName(entry, &rec, file, USER_FORM_LIST);
    list += "40|";
    // The whole fixed-size field is appended, zero bytes included, so the list is binary data: its
    // length must come from list.size(), never from strlen.
    list.append(rec.szName, USER_CREDENTIAL_FIELD_SIZE);
    list += "#40|";
    // The password field carries only this placeholder, padded with zero bytes to the field size.
    // When a client sends it back in a change, USER_S_AddUser keeps the stored password.
    list += USER_EMPTY_TEXT;
    list.append(USER_CREDENTIAL_FIELD_SIZE - strlen(USER_EMPTY_TEXT), '\0');
    list += '#';
    char tail[2 * USER_TEXT_SIZE + 128];
    snprintf(tail, sizeof tail, "%d#%s#%d#%s#%d#%d#%d#%d#%d#$", rec.iUserId,
             rec.szDescription[0] ? rec.szDescription : USER_EMPTY_TEXT, rec.iGroupId, entry, rec.iEnteredSystem,
             rec.iFailedLogins, rec.iLockStart, rec.iPasswdStart, rec.iPasswdExp);
    list += tail;
  }
  // The list is delivered whole or not at all. The trace gives the size that would have been
  // needed.
  if (list.size() > capacity) {
    PrintToTrace("USER_S_GetUsersInfo: the users list (%zu bytes) does not fit %u bytes\n", list.size(), capacity);
    return 0;
  }
  memcpy(pOut, list.data(), list.size());
  *pdwLength = static_cast<DWORD>(list.size());
  return 1;
}

// Uses the same capacity-in, length-out rule as USER_S_GetUsersInfo, but its records are plain
// text without padded fields.
int USER_S_GetUsersGroupsInfo(char* pOut, DWORD* pdwLength) {
  if (!pOut || !pdwLength) return 0;
  const DWORD capacity = *pdwLength;
  *pdwLength = 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  std::string list;
  char entry[USER_TEXT_SIZE];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInListBuffer(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, entry, &len);
       c && entry[0]; len = sizeof entry, c = CONF_S_ReadNextInListBuffer(file, c, entry, &len)) {
    USER_GROUP_def rec;
    memset(&rec, 0, sizeof rec);
    USER_S_GetUsersGroupInfoByGivenName(entry, &rec, file);
    std::vector<char> item(8 * USER_TEXT_SIZE);
    // A record has eight fields, each closed by '#', and ends in '$'. Empty permissions or lists
    // still take up their field, so the positions stay fixed; an empty description is sent as
    // USER_EMPTY_TEXT.
    snprintf(item.data(), item.size(), "%s#%d#%s#%s#%s#%s#%s#%s#$", rec.szName, rec.iGroupId,
             rec.szDescription[0] ? rec.szDescription : USER_EMPTY_TEXT, entry, rec.szPermissions, rec.szUsers,
             rec.szVolumesAgents, rec.szFilesAgents);
    list += item.data();
  }
  if (list.size() > capacity) {
    PrintToTrace("USER_S_GetUsersGroupsInfo: the groups list (%zu bytes) does not fit %u bytes\n", list.size(),
                 capacity);
    return 0;
  }
  memcpy(pOut, list.data(), list.size());
  *pdwLength = static_cast<DWORD>(list.size());
  return 1;
}

// ---------------------------------------------------------------------------
// Users

// Writes the user's values in their order; the first failure ends them.
static void USER_WriteUserValues(CONF_BUFFER_def* file, const char* section, const std::string& name,
                                 const std::string* pPasswordHash, const std::string* pNtHash,
                                 const std::string* values, int32_t iGroupId) {
  // The table fixes the order of writing. A null value pointer means "leave this key as it is",
  // which differs from an empty string, which is written.
  struct {
    const char* key;
    const std::string* value;
  } const writes[] = {
      {USER_NAME_KEY, &name},
      {USER_PASSWORD_KEY, pPasswordHash},
      {USER_NT_HASH_KEY, pNtHash},
      {USER_DESCRIPTION_KEY, &values[0]},
      {USER_ENTERED_SYSTEM_KEY, &values[1]},
      {USER_FAILED_LOGINS_KEY, &values[2]},
      {USER_LOCK_START_KEY, &values[3]},
      {USER_PASSWD_START_KEY, &values[4]},
      {USER_PASSWD_EXP_KEY, &values[5]},
  };
  for (const auto& w : writes) {
    if (!w.value) continue;  // the stored password stays
    if (!CONF_S_WriteStringBuffer(file, section, w.key, w.value->c_str())) {
      EVENT_LOG_TRACE(18, KZ_CLI, "User update: error in write user \n");
      // This leaves only the loop: the group ID below is still written after a failed value.
      break;
    }
  }
  if (!USER_WriteNumber(file, section, USER_GROUP_ID_KEY, iGroupId))
    EVENT_LOG_TRACE(18, KZ_CLI, "User update: error in write user \n");
}

// Adds or removes a user ID in the users list of a group given by ID.
static int USER_GroupListOfId(int32_t iGroupId, char* pszSection) {
  // Only builds the section name of the group; the callers edit the list themselves. pszSection
  // must hold USER_SECTION_NAME_SIZE characters, and 0 means that no name could be made.
  return USER_MakeGroupSection(iGroupId, pszSection, USER_SECTION_NAME_SIZE);
}

// Creates a user when pszUserSection is null or empty, and otherwise changes the listed one.
// Returns the user's ID, USER_RESULT_NAME_TAKEN when another user has the name, or -1. Input
// checks and the usual hashing come before the lock, the changes to the buffer after it, and one
// write-back saves them together.
int USER_S_AddUser(const char* pszUserSection, const char* pData, DWORD dwDataLength, const char* pszPolicy,
                   int32_t iGroupId) {
  std::string name, password, values[USER_POLICY_FIELDS];
  if (!USER_ParseCredentials(pData, dwDataLength, &name, &password) || !USER_ParsePolicy(pszPolicy, values)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "User update: refused a user whose name, password or account values are malformed\n");
    USER_Cleanse(password.data(), password.size());
    return -1;
  }
  // The password is limited only in length: it may hold line breaks, because just its hashes reach
  // the file. The name is stored as it is and must therefore be storable text.
  if (name.empty() || name.size() > USER_MAX_NAME_LENGTH || !USER_IsStorableText(name) ||
      password.size() >= USER_TEXT_SIZE || iGroupId < 0 || iGroupId > USER_MAX_ID) {
    EVENT_LOG_TRACE(18, KZ_CLI, "User update: refused a user name of %zu bytes or group ID %d\n", name.size(),
                    iGroupId);
    USER_Cleanse(password.data(), password.size());
    return -1;
  }
  const bool changing = pszUserSection && *pszUserSection;
  // A change that brings the list's "-1" or nothing keeps the stored password.
  const bool keepPassword = changing && (password.empty() || password == USER_EMPTY_TEXT);
  char hash[USER_PASSWORD_HASH_TEXT_SIZE] = "";
  // The NT hash, for the challenge-response logons; a password that is not
  // UTF-8 has none (those logons then refuse the user).
  char ntHash[USER_NT_HASH_TEXT_SIZE] = "";
  // The slow hash is made before the lock is taken.
  if (!keepPassword) USER_NtHashText(password.c_str(), ntHash);
  // When the stored password is to be kept, no hash is made here. If the user then turns out to be
  // missing from the file, the create branch makes it later.
  if (!keepPassword && !USER_HashPassword(password.c_str(), hash, sizeof hash)) {
    USER_Cleanse(password.data(), password.size());
    return -1;
  }

  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) {
    USER_Cleanse(password.data(), password.size());
    return -1;
  }
  int result = -1;
  std::string section;
  bool create = !changing;
  bool writeValues = true;
  if (changing) {
    if (USER_IsInList(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, pszUserSection)) {
      section = pszUserSection;
      // The user's own section is left out of the search, so a change that keeps the name is not
      // taken for a duplicate. Returning without a write-back is fine here, as nothing in the
      // buffer has been changed yet.
      if (!USER_CheckIsItemUniqueExcept(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, USER_NAME_KEY, name.c_str(),
                                        pszUserSection)) {
        USER_Cleanse(password.data(), password.size());
        return USER_RESULT_NAME_TAKEN;
      }
      int32_t userId = -1, oldGroupId = -1;
      const int haveUser = USER_ReadNumber(file, section.c_str(), USER_ID_KEY, &userId);
      if (!haveUser) PrintToTrace("Can't read user ID for user %s\n", section.c_str());
      const int haveGroup = USER_ReadNumber(file, section.c_str(), USER_GROUP_ID_KEY, &oldGroupId);
      if (!haveGroup) EVENT_LOG_TRACE(18, KZ_CLI, "User edit: Unable to get group ID of user \n");
      // Both numbers are needed to move the user: the user ID is what the group lists hold, and
      // the old group ID tells which list to take it from.
      if (haveUser && haveGroup) {
        result = userId;
        // Moving user 7 from group 2 to group 5 adds "7" to the list of group 5, then removes it
        // from that of group 2. With an unchanged group the same two steps could take the user out
        // of its own list, so they are skipped.
        if (oldGroupId != iGroupId) {
          const std::string id = std::to_string(userId);
          char newGroup[USER_SECTION_NAME_SIZE], oldGroup[USER_SECTION_NAME_SIZE];
          if (!USER_GroupListOfId(iGroupId, newGroup) ||
              !CONF_S_WriteToListBuffer(file, newGroup, USER_USERS_LIST, id.c_str()))
            EVENT_LOG_TRACE(18, KZ_CLI, "User update: Unable to set user ID in group's list of users\n");
          if (!USER_GroupListOfId(oldGroupId, oldGroup) ||
              !CONF_S_RemoveFromListBuffer(file, oldGroup, USER_USERS_LIST, id.c_str()))
            EVENT_LOG_TRACE(18, KZ_CLI, "User update: Unable to ml_remove user ID from former group's list of users\n");
        }
      }
    } else {
      // A section name that is not in the list is not reused; the user is created anew under the
      // next free ID, which the client learns from the result.
      EVENT_LOG_TRACE(18, KZ_CLI, "User edit: User ID exists in Java and missing in users.txt \n");
      create = true;
    }
  }
  if (create) {
    if (!USER_CheckIsItemUnique(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, USER_NAME_KEY, name.c_str())) {
      result = USER_RESULT_NAME_TAKEN;
      writeValues = false;
    } else {
      const int32_t newId = USER_NextId(file, USER_USERS_INFO_TITLE, USER_USERS_COUNTER);
      char newSection[USER_SECTION_NAME_SIZE];
      // The ID is checked before the counter is written, so running out of IDs leaves the counter
      // as it was.
      if (newId > USER_MAX_ID || !USER_MakeUserSection(newId, newSection, sizeof newSection)) {
        EVENT_LOG_TRACE(18, KZ_CLI, "User create: no user ID left (next would be %d)\n", newId);
        writeValues = false;
      } else if (!USER_WriteNumber(file, USER_USERS_INFO_TITLE, USER_USERS_COUNTER, newId)) {
        // Without a stored counter the next creation would hand out the same ID again, so the user
        // is not created.
        EVENT_LOG_TRACE(18, KZ_CLI, "User create: Unable to update users cnt \n");
        writeValues = false;
      } else {
        section = newSection;
        result = newId;
        char group[USER_SECTION_NAME_SIZE];
        // The order matters: the section gets its ID before the users list names it, and the
        // group's list comes last. A step runs only when the one before it succeeded.
        if (!USER_WriteNumber(file, newSection, USER_ID_KEY, newId))
          EVENT_LOG_TRACE(18, KZ_CLI, "User create: Unable to set user ID \n");
        else if (!CONF_S_WriteToListBuffer(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, newSection))
          EVENT_LOG_TRACE(18, KZ_CLI, "User create: Unable to update users list \n");
        else if (!USER_GroupListOfId(iGroupId, group) ||
                 !CONF_S_WriteToListBuffer(file, group, USER_USERS_LIST, std::to_string(newId).c_str()))
          EVENT_LOG_TRACE(18, KZ_CLI, "User create: Unable to set user ID in group's list of users\n");
      }
    }
    // A user made anew always gets a password: the one given, even "-1".
    if (writeValues && keepPassword) {
      // Reached when a change with an empty or "-1" password named a user missing from the file.
      // The hash was skipped before the lock, so it is made here, and the clear password must not
      // be wiped earlier than this.
      if (!USER_HashPassword(password.c_str(), hash, sizeof hash)) writeValues = false;
      USER_NtHashText(password.c_str(), ntHash);
    }
  }
  USER_Cleanse(password.data(), password.size());
  if (writeValues) {
    const std::string stored(hash), storedNt(ntHash);
    // True for each created user, also when keepPassword is set. Both hashes are then written
    // together, so the NT hash always belongs to the same password as the slow hash; otherwise
    // null pointers leave both stored values alone.
    const bool newPassword = create || !keepPassword;
    USER_WriteUserValues(file, section.c_str(), name, newPassword ? &stored : nullptr,
                         newPassword ? &storedNt : nullptr, values, iGroupId);
  }
  USER_Cleanse(hash, sizeof hash);
  USER_Cleanse(ntHash, sizeof ntHash);
  if (!USER_WriteBack(file)) {
    DEBUG_STOP_EXECUTION();
    return -1;
  }
  // USER_RESULT_NAME_TAKEN passes through although nothing was written. Other refusals give -1,
  // even where result already holds a new ID, as when the late hashing fails.
  return writeValues || result == USER_RESULT_NAME_TAKEN ? result : -1;
}

int USER_S_DeleteUser(const char* pszUserSection, const char* pszGroupSection) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return 0;
  // Only a listed user's section may be removed: any other name could be a
  // section of another kind.
  if (!pszUserSection || !USER_IsInList(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, pszUserSection)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "User delete: Unable to delete user name from users list\n");
    return 0;
  }
  // The ID has to be read before the section is removed, because the group's list knows the user
  // by ID and not by section name.
  int32_t userId = -1;
  const int haveId = USER_ReadNumber(file, pszUserSection, USER_ID_KEY, &userId);
  if (!CONF_S_RemoveFromListBuffer(file, USER_USERS_INFO_TITLE, USER_USERS_LIST, pszUserSection))
    EVENT_LOG_TRACE(18, KZ_CLI, "User delete: Unable to delete user name from users list\n");
  // The group section comes from the caller, so it must be in the groups list before its users
  // list is edited. A failure here is logged and the user's section is still removed.
  if (!haveId || !pszGroupSection ||
      !USER_IsInList(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, pszGroupSection) ||
      !CONF_S_RemoveFromListBuffer(file, pszGroupSection, USER_USERS_LIST, std::to_string(userId).c_str()))
    EVENT_LOG_TRACE(18, KZ_CLI, "User delete: Unable to remove user ID from former group's list of users\n");
  if (!CONF_S_RemoveTitleBuffer(file, pszUserSection))
    EVENT_LOG_TRACE(18, KZ_CLI, "User delete: Unable to delete user section\n");
  // The result tells whether the file was saved; steps that failed above show only in the log.
  return USER_WriteBack(file);
}

// ---------------------------------------------------------------------------
// Groups

int USER_S_AddUsersGroup(const char* pszGroupSection, const char* pszName, const char* pszDescription) {
  // Null is treated as empty text. An empty name is refused, an empty description is allowed.
  const std::string name = pszName ? pszName : "";
  const std::string description = pszDescription ? pszDescription : "";
  if (name.empty() || !USER_IsStorableText(name) || !USER_IsStorableText(description)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "Group update: refused a group name or description\n");
    return -1;
  }
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return -1;
  int result = -1;
  // Follows the pattern of USER_S_AddUser: no section creates a group, a listed one is changed,
  // and an unlisted one is created under a new ID.
  bool create = !(pszGroupSection && *pszGroupSection);
  bool writeValues = true;
  std::string section;
  if (!create) {
    if (USER_IsInList(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, pszGroupSection)) {
      // Leaves the group itself out of the search, so it can keep its name while its description
      // changes. The early return comes before any change to the buffer.
      if (!USER_CheckIsItemUniqueExcept(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, USER_GROUP_NAME_KEY,
                                        name.c_str(), pszGroupSection))
        return USER_RESULT_NAME_TAKEN;
      section = pszGroupSection;
      int32_t id = -1;
      if (USER_ReadNumber(file, pszGroupSection, USER_GROUP_ID_KEY, &id)) result = id;
    } else {
      EVENT_LOG_TRACE(18, KZ_CLI, "Group edit: Group ID exists in Java and missing in users.txt \n");
      create = true;
    }
  }
  if (create) {
    if (!USER_CheckIsItemUnique(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, USER_GROUP_NAME_KEY, name.c_str())) {
      result = USER_RESULT_NAME_TAKEN;
      writeValues = false;
    } else {
      const int32_t newId = USER_NextId(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_COUNTER);
      char newSection[USER_SECTION_NAME_SIZE];
      if (newId > USER_MAX_ID || !USER_MakeGroupSection(newId, newSection, sizeof newSection)) {
        EVENT_LOG_TRACE(18, KZ_CLI, "Group create: no group ID left (next would be %d)\n", newId);
        // The section name and result are still unset for this group, so clearing writeValues
        // keeps the name and description from being written and makes the function return -1.
        writeValues = false;
      } else if (!USER_WriteNumber(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_COUNTER, newId)) {
        EVENT_LOG_TRACE(18, KZ_CLI, "Group create: Unable to update groups cnt \n");
        writeValues = false;
      } else {
        section = newSection;
        result = newId;
        // The group's section gets its ID before the groups list names it, so a listed group can
        // be asked for its ID.
        if (!USER_WriteNumber(file, newSection, USER_GROUP_ID_KEY, newId))
          EVENT_LOG_TRACE(18, KZ_CLI, "Group create: Unable to set group ID \n");
        else if (!CONF_S_WriteToListBuffer(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, newSection))
          EVENT_LOG_TRACE(18, KZ_CLI, "Group create: Unable to update groups list \n");
      }
    }
  }
  // The description is tried only after the name was written, since the first failure ends the
  // condition.
  if (writeValues && (!CONF_S_WriteStringBuffer(file, section.c_str(), USER_GROUP_NAME_KEY, name.c_str()) ||
                      !CONF_S_WriteStringBuffer(file, section.c_str(), USER_GROUP_DESCRIPTION_KEY,
                                                description.c_str())))
    EVENT_LOG_TRACE(18, KZ_CLI, "Group update: error in write group \n");
  if (!USER_WriteBack(file)) return -1;
  return writeValues || result == USER_RESULT_NAME_TAKEN ? result : -1;
}

// Opens the file for a change of a listed group; null (logged) otherwise.
static CONF_BUFFER_def* USER_OpenForGroupChange(const USER_LOCK_GUARD_def& lock, const char* pszGroupSection) {
  // The guard belongs to the caller, so the lock stays held after this returns, through the
  // caller's changes and its write-back.
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return nullptr;
  if (!pszGroupSection || !USER_IsInList(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, pszGroupSection)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "Group update: no group %s in the groups list\n",
                    pszGroupSection ? pszGroupSection : "(null)");
    return nullptr;
  }
  return file;
}

int USER_S_UpdateGroupUsersList(const char* pszGroupSection, const char* pszIdList, int32_t iPermissions) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForGroupChange(lock, pszGroupSection);
  if (!file) return 0;
  // The new list replaces the old one, so it is emptied first and then rebuilt. A null or empty
  // pszIdList leaves the group with no users.
  CONF_S_RemoveListBuffer(file, pszGroupSection, USER_USERS_LIST);
  for (const std::string& text : USER_SplitHashList(pszIdList)) {
    int32_t userId = -1;
    char userSection[USER_SECTION_NAME_SIZE];
    // An unusable entry is passed over and the rest go on: "3#x#8#" adds users 3 and 8.
    if (!USER_ParseId(text, &userId) || !USER_MakeUserSection(userId, userSection, sizeof userSection)) {
      EVENT_LOG_TRACE(18, KZ_CLI, "Group update: passed over a user ID that is not a number\n");
      continue;
    }
    int32_t groupId = -1;
    if (USER_ReadNumber(file, pszGroupSection, USER_GROUP_ID_KEY, &groupId)) {
      // The user's own section is pointed at this group before the ID enters the group's list, so
      // that both records of the membership agree.
      if (!USER_WriteNumber(file, userSection, USER_GROUP_ID_KEY, groupId))
        EVENT_LOG_TRACE(18, KZ_CLI, "User update: Unable to set user's Group ID\n");
    } else {
      EVENT_LOG_TRACE(18, KZ_CLI, "Group update: Unable to get group ID\n");
    }
    if (!CONF_S_WriteToListBuffer(file, pszGroupSection, USER_USERS_LIST, std::to_string(userId).c_str())) {
      EVENT_LOG_TRACE(18, KZ_CLI, "Group update: Unable to set user ID in group's list of users\n");
      // Ends the list at the first ID that cannot be added; the permissions are still set and the
      // file is still saved.
      break;
    }
  }
  if (!USER_WriteNumber(file, pszGroupSection, USER_PERMISSIONS_KEY, iPermissions))
    EVENT_LOG_TRACE(18, KZ_CLI, "Group update: Unable to set group permissions\n");
  return USER_WriteBack(file);
}

int USER_S_UpdateGroupAgentsList(const char* pszGroupSection, const char* pszAgentList, int iKind) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForGroupChange(lock, pszGroupSection);
  if (!file) return 0;
  // Any other kind gives a null list: no agents are changed, though the file is still written back
  // and its result returned.
  const char* list = iKind == USER_AGENTS_FILES ? USER_FILES_AGENTS_LIST
                     : iKind == USER_AGENTS_VOLUMES ? USER_VOLUMES_AGENTS_LIST
                                                    : nullptr;
  if (list) {
    CONF_S_RemoveListBuffer(file, pszGroupSection, list);
    for (const std::string& agent : USER_SplitHashList(pszAgentList)) {
      // The size limit matches the entry buffer that USER_AgentInList reads with. The first name
      // that is too long or cannot be added ends the update, and the names before it stay.
      if (agent.size() < USER_TEXT_SIZE && CONF_S_WriteToListBuffer(file, pszGroupSection, list, agent.c_str()))
        continue;
      if (iKind == USER_AGENTS_FILES)
        EVENT_LOG_TRACE(18, KZ_CLI, "Group update: Unable to set agents names for files in group's list of agents\n");
      else
        EVENT_LOG_TRACE(18, KZ_CLI,
                        "Group update: Unable to set agents names for volumes in group's list of agents\n");
      break;
    }
  }
  return USER_WriteBack(file);
}

int USER_S_DeleteUsersGroup(const char* pszGroupSection) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  if (!file) return 0;
  // Only a listed group's section may be removed.
  if (!pszGroupSection || !USER_IsInList(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, pszGroupSection)) {
    EVENT_LOG_TRACE(18, KZ_CLI, "Group delete: Unable to delete group name from users list\n");
    return 0;
  }
  // The group leaves the list before its section goes. Both failures are only logged; the result
  // is that of the write-back.
  if (!CONF_S_RemoveFromListBuffer(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, pszGroupSection))
    EVENT_LOG_TRACE(18, KZ_CLI, "Group delete: Unable to delete group name from users list\n");
  if (!CONF_S_RemoveTitleBuffer(file, pszGroupSection))
    EVENT_LOG_TRACE(18, KZ_CLI, "Group delete: Unable to delete group section\n");
  return USER_WriteBack(file);
}

// ---------------------------------------------------------------------------
// Look-ups

int USER_S_GetUserPassword(const char* pszUserName, char* pszOut, DWORD dwCapacity, int16_t* psUserId,
                           int16_t* psGroupId) {
  if (!pszUserName || !pszOut || dwCapacity == 0) return 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  char section[USER_TEXT_SIZE];
  // An unknown name returns before pszOut is written, so the caller must look at the result before
  // using the buffer.
  if (!USER_FindUserByName(file, pszUserName, section, sizeof section)) return 0;
  USER_ACCOUNT_def rec;
  memset(&rec, 0, sizeof rec);
  USER_S_GetUserInfoByGivenName(section, &rec, file, USER_FORM_PLAIN);
  // The text is cut to dwCapacity - 1 bytes to leave room for the closing zero: a capacity of 8
  // gives at most 7 characters.
  const size_t n = strnlen(rec.szPassword, dwCapacity - 1);
  memcpy(pszOut, rec.szPassword, n);
  pszOut[n] = 0;
  // Wipes the copy in the record; the one in pszOut is the caller's to wipe.
  USER_Cleanse(rec.szPassword, sizeof rec.szPassword);
  if (psUserId) *psUserId = static_cast<int16_t>(rec.iUserId);
  if (psGroupId) *psGroupId = static_cast<int16_t>(rec.iGroupId);
  return 1;
}

// A well-formed hash that no password matches, checked for unknown names so
// that they take as long as a wrong password.
static const std::string& USER_DummyHash(void) {
  // Built once, on first use. It needs the layout that USER_ParseHash accepts and the iteration
  // count of new hashes: with a bad layout verification would return at once, and the time taken
  // would tell unknown names from known ones.
  static const std::string dummy = std::string(USER_PASSWORD_HASH_PREFIX) +
                                   std::to_string(USER_PASSWORD_HASH_ITERATIONS) + "$" +
                                   std::string(2 * USER_PASSWORD_SALT_SIZE, '0') + "$" +
                                   std::string(2 * USER_PASSWORD_HASH_SIZE, '0');
  return dummy;
}

// Keeps the NT hash of a password that a login has just proved, when the
// user's stored one differs (written by a server that did not keep it yet).
static void USER_StoreNtHash(const char* pszUserName, const char* pszPassword) {
  char ntHash[USER_NT_HASH_TEXT_SIZE];
  // A password that is not valid UTF-8 has no NT hash, so whatever is stored stays as it is.
  if (!USER_NtHashText(pszPassword, ntHash)) return;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForWriting(lock);
  char section[USER_TEXT_SIZE], stored[USER_TEXT_SIZE] = "";
  DWORD len = sizeof stored;
  // The caller let go of the lock for the slow comparison, so the user is looked up again here.
  // The file is written only when the stored text is missing or different, which spares a write at
  // most logins.
  if (file && USER_FindUserByName(file, pszUserName, section, sizeof section) &&
      (CONF_S_ReadStringBuffer(file, section, USER_NT_HASH_KEY, stored, &len) != 1 ||
       !USER_SecretsEqual(stored, ntHash))) {
    if (!CONF_S_WriteStringBuffer(file, section, USER_NT_HASH_KEY, ntHash) || !USER_WriteBack(file))
      PrintToTrace("USER_S_CheckUserPassword: can't store the NT hash of %s\n", section);
  }
  USER_Cleanse(stored, sizeof stored);
  USER_Cleanse(ntHash, sizeof ntHash);
}

// Copies the stored hash under the lock and compares it after the lock is released, so a slow
// login does not hold up other users of the file. A password stored in plain form is settled
// inside the lock, because it is replaced there.
int USER_S_CheckUserPassword(const char* pszUserName, const char* pszPassword) {
  if (!pszUserName || !pszPassword) return 0;
  char stored[USER_TEXT_SIZE] = "";
  {
    USER_LOCK_GUARD_def lock;
    CONF_BUFFER_def* file = USER_OpenForReading(lock);
    if (!file) return 0;
    char section[USER_TEXT_SIZE];
    if (USER_FindUserByName(file, pszUserName, section, sizeof section)) {
      DWORD len = sizeof stored;
      if (CONF_S_ReadStringBuffer(file, section, USER_PASSWORD_KEY, stored, &len) != 1) stored[0] = 0;
      if (!USER_IsPasswordHash(stored)) {
        // An older server's plain password: compared as the login always
        // compared it (an empty one reads "-1"), then replaced by its hash.
        const char* plain = stored[0] ? stored : USER_EMPTY_TEXT;
        const bool equal = USER_SecretsEqual(plain, pszPassword);
        // Wiped before the verdict is looked at, so neither outcome leaves the plain password on
        // the stack.
        USER_Cleanse(stored, sizeof stored);
        if (!equal) return 0;
        char hash[USER_PASSWORD_HASH_TEXT_SIZE];
        char ntHash[USER_NT_HASH_TEXT_SIZE];
        // This only changes the buffer; the write-back after the password's own hash is set saves
        // both values together.
        if (USER_NtHashText(pszPassword, ntHash)) CONF_S_WriteStringBuffer(file, section, USER_NT_HASH_KEY, ntHash);
        USER_Cleanse(ntHash, sizeof ntHash);
        if (USER_HashPassword(pszPassword, hash, sizeof hash) &&
            CONF_S_WriteStringBuffer(file, section, USER_PASSWORD_KEY, hash)) {
          USER_WriteBack(file);
        } else {
          // The password was right, so the login still succeeds; the plain text stays in the file
          // and the next login tries again.
          PrintToTrace("USER_S_CheckUserPassword: can't store the hash of the password of %s\n", section);
        }
        USER_Cleanse(hash, sizeof hash);
        return 1;
      }
    } else {
      // An unknown name goes through the same slow verification against the dummy hash. The empty
      // password has no influence on the answer, because known becomes false below.
      snprintf(stored, sizeof stored, "%s", USER_DummyHash().c_str());
      pszPassword = "";
    }
  }
  // The slow comparison runs without the lock.
  const int ok = USER_VerifyPasswordHash(pszPassword, stored);
  // Has to be worked out before stored is wiped. It forces 0 for unknown names whatever the
  // comparison gave.
  const bool known = strcmp(stored, USER_DummyHash().c_str()) != 0;
  USER_Cleanse(stored, sizeof stored);
  if (known && ok) USER_StoreNtHash(pszUserName, pszPassword);
  return known && ok ? 1 : 0;
}

// Returns 1 with the hash, 2 when the user exists but has no readable NT hash, and 0 when the user
// or its ID cannot be found. The IDs are filled in for both 1 and 2, and abHash holds a usable
// hash only with 1.
int USER_S_GetUserNtHash(const char* pszUserName, BYTE abHash[USER_NT_HASH_SIZE], int16_t* psUserId,
                         int16_t* psGroupId) {
  if (!pszUserName || !abHash) return 0;
  memset(abHash, 0, USER_NT_HASH_SIZE);
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  char section[USER_TEXT_SIZE];
  if (!USER_FindUserByName(file, pszUserName, section, sizeof section)) return 0;
  int32_t userId = 0, groupId = 0;
  if (!USER_ReadNumber(file, section, USER_ID_KEY, &userId)) return 0;
  // A missing user ID ends the call, but a missing group is reported as -1 and the hash is still
  // returned.
  if (!USER_ReadNumber(file, section, USER_GROUP_ID_KEY, &groupId)) groupId = -1;
  if (psUserId) *psUserId = static_cast<int16_t>(userId);
  if (psGroupId) *psGroupId = static_cast<int16_t>(groupId);
  char text[USER_TEXT_SIZE] = "";
  DWORD len = sizeof text;
  int result = 2;
  if (CONF_S_ReadStringBuffer(file, section, USER_NT_HASH_KEY, text, &len) == 1 && USER_ParseNtHashText(text, abHash))
    result = 1;
  USER_Cleanse(text, sizeof text);
  return result;
}

// 1 when an entry of the group's list equals the agent's name without regard
// to case or is "^All"; a null agent matches "^All" only.
static int USER_AgentInList(CONF_BUFFER_def* file, const char* pszGroupSection, int iKind, const char* pszAgent) {
  // Any kind other than 0 reads the files list here, whereas USER_S_UpdateGroupAgentsList accepts
  // only its two named kinds.
  const char* list = iKind != 0 ? USER_FILES_AGENTS_LIST : USER_VOLUMES_AGENTS_LIST;
  char entry[USER_TEXT_SIZE];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInListBuffer(file, pszGroupSection, list, entry, &len); c && entry[0];
       len = sizeof entry, c = CONF_S_ReadNextInListBuffer(file, c, entry, &len)) {
    // Tested before the agent's name and with exact case, so this entry also serves a null agent.
    if (strcmp(entry, USER_ALL_AGENTS) == 0) return 1;
    if (pszAgent && strcasecmp(entry, pszAgent) == 0) return 1;
  }
  return 0;
}

int USER_S_Authenticate(const char* pszUserName, const char* pszAgentName, int iKind) {
  if (!pszUserName) return 0;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return 0;
  char section[USER_TEXT_SIZE], group[USER_SECTION_NAME_SIZE];
  int32_t groupId = -1;
  // Goes from name to user section, from there to the group ID and then to the group's section; a
  // break anywhere in this chain denies access.
  if (!USER_FindUserByName(file, pszUserName, section, sizeof section) ||
      !USER_ReadNumber(file, section, USER_GROUP_ID_KEY, &groupId) ||
      !USER_MakeGroupSection(groupId, group, sizeof group))
    return 0;
  return USER_AgentInList(file, group, iKind, pszAgentName);
}

int USER_S_AuthenticateGID(int16_t sGroupId, const char* pszAgentName, int iKind) {
  // Null is refused outright, even for a group that lists "^All"; USER_S_Authenticate lets a null
  // agent reach that entry.
  if (!pszAgentName) return 0;
  USER_LOCK_GUARD_def lock;
  // The file is opened only when the guard really holds the lock. A failure of either is reported
  // by the same trace line.
  CONF_BUFFER_def* file = lock.Held() ? USER_OpenUsersFile() : nullptr;
  if (!file) {
    PrintToTrace("USER_S_AuthenticateGID:Can't open file [%s] for reading \n", szUSERUsers);
    return 0;
  }
  char group[USER_SECTION_NAME_SIZE];
  if (!USER_MakeGroupSection(sGroupId, group, sizeof group)) return 0;
  return USER_AgentInList(file, group, iKind, pszAgentName);
}

// Tells whether the group's stored permissions include the USER_CONFIG_PERMISSION bit. A group
// without a section or without permissions gives 0.
int USER_S_IsConfigGID(int16_t sGroupId) {
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = lock.Held() ? USER_OpenUsersFile() : nullptr;
  if (!file) {
    PrintToTrace("USER_S_IsConfigGID:Can't open file [%s] for reading \n", szUSERUsers);
    return 0;
  }
  char group[USER_SECTION_NAME_SIZE], text[USER_TEXT_SIZE];
  DWORD len = sizeof text;
  if (!USER_MakeGroupSection(sGroupId, group, sizeof group) ||
      CONF_S_ReadStringBuffer(file, group, USER_PERMISSIONS_KEY, text, &len) != 1)
    return 0;
  const long long permissions = strtoll(text, nullptr, 10);
  // Refused before the bit test because a negative number has its high bits set: -1 has all of
  // them and would pass for any permission. Text without digits converts to 0 and grants nothing.
  if (permissions < 0) {
    PrintToTrace("USER_S_IsConfigGID:Invalid user Permissions %s \n", text);
    return 0;
  }
  return (permissions & USER_CONFIG_PERMISSION) ? 1 : 0;
}

// Searches the groups in list order and returns the ID of the first whose name matches exactly,
// upper and lower case included; -1 means none.
int16_t USER_S_GetUsersGroupByName(const char* pszText) {
  if (!pszText) return -1;
  USER_LOCK_GUARD_def lock;
  CONF_BUFFER_def* file = USER_OpenForReading(lock);
  if (!file) return -1;
  char entry[USER_TEXT_SIZE], name[USER_TEXT_SIZE];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInListBuffer(file, USER_GROUPS_INFO_TITLE, USER_GROUPS_LIST, entry, &len);
       c && entry[0]; len = sizeof entry, c = CONF_S_ReadNextInListBuffer(file, c, entry, &len)) {
    DWORD nameLen = sizeof name;
    int32_t id = -1;
    // A matching group whose ID cannot be read does not end the search; the loop goes on to the
    // next entry.
    if (CONF_S_ReadStringBuffer(file, entry, USER_GROUP_NAME_KEY, name, &nameLen) == 1 &&
        strcmp(name, pszText) == 0 && USER_ReadNumber(file, entry, USER_GROUP_ID_KEY, &id))
      return static_cast<int16_t>(id);
  }
  return -1;
}
