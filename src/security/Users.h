// The users file: the server's own users and user groups, the accounts
// policy, the administrative directory groups and the repository share
// entries, kept in one enciphered text file "users_enc.txt" in the data
// folder.
//
// The file is deciphered once, by the first operation that needs it, into a
// text of at most 65,536 bytes held for the life of the process; every read
// works on that text through the configuration engine's buffer operations
// (Conf.h), and every change enciphers the whole text into "users_enc.txt.XXX"
// and copies that over the users file, so the file is either the old one or
// the whole new one. One lock, USR_hUsersProtectionSemaphore, serialises every
// public users-file operation (UsersOps.h, AccountsPolicy.h); the helpers
// below never take it and run under the caller's hold.
//
// Sections: "Users Information" (counter and list of user sections),
// "USER-%03u" per user, "Groups Information" (counter and list of group
// sections), "GROUP-%03u" per group, "Accounts Policy", "AD Groups",
// "Repository Share" and "Repository Share Credentials Title". A user's
// password is stored as a salted PBKDF2 hash ("$pbkdf2-sha512$iterations$
// salt$hash", hexadecimal); a plain password left by an older server is
// accepted once at login and then replaced by its hash.
#pragma once

#include "foundation/SharedFlag.h"
#include "service/Conf.h"
#include "foundation/DebugSemaphore.h"
#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

// Constants
#define USER_ENC_FILE_NAME "users_enc.txt"
#define USER_PLAIN_FILE_NAME "users.txt"  // named in messages only; never opened
#define USER_TEMP_SUFFIX ".XXX"
#define USER_PATH_SIZE 520
#define USER_FILE_BUFFER_SIZE 65536
#define USER_TEXT_SIZE 510            // every text field; values are read with this capacity
#define USER_ITEM_NUMBER_SIZE 12      // "%03u" of a 32-bit ID and its terminator
#define USER_SECTION_NAME_SIZE 24     // "USER-" or "GROUP-" and an item number
#define USER_MAX_ID 32767             // IDs travel as 16-bit values
#define USER_MAX_NAME_LENGTH 32       // login names fit the 40-byte enciphered form
#define USER_CREDENTIAL_FIELD_SIZE 40 // enciphered name or password in the user list
#define USER_EMPTY_TEXT "-1"          // shown for an empty text
#define USER_EMPTY_LIST "-1&"         // shown for a missing or empty list
#define USER_LIST_JOINER "&"
#define USER_ALL_AGENTS "^All"
#define USER_SUPER_ADMIN_GROUP_NAME "SuperAdminGroup"
#define USER_CONFIG_PERMISSION 8      // bit of "Permissions": the configuration right

// Reader forms.
#define USER_FORM_PLAIN 0
#define USER_FORM_LIST 1              // enciphered name, no password

// Titles, subjects and item prefixes.
#define USER_USERS_INFO_TITLE "Users Information"
#define USER_USERS_COUNTER "Users counter"
#define USER_USERS_LIST "Users list"
#define USER_SECTION_PREFIX "USER-"
#define USER_ID_KEY "User ID"
#define USER_NAME_KEY "User Name"
#define USER_PASSWORD_KEY "User Password"
#define USER_DESCRIPTION_KEY "User Description"
#define USER_ENTERED_SYSTEM_KEY "User Entered System"
#define USER_FAILED_LOGINS_KEY "Failed Logins"
#define USER_LOCK_START_KEY "Lock Start"
#define USER_PASSWD_START_KEY "Passwd Start"
#define USER_PASSWD_EXP_KEY "Passwd Exp"
#define USER_GROUP_ID_KEY "Group ID"
#define USER_NT_HASH_KEY "User NT Hash"   // MD4 of the UTF-16 password, 32 hex digits
#define USER_GROUPS_INFO_TITLE "Groups Information"
#define USER_GROUPS_COUNTER "Groups counter"
#define USER_GROUPS_LIST "Groups list"
#define USER_GROUP_SECTION_PREFIX "GROUP-"
#define USER_GROUP_NAME_KEY "Group Name"
#define USER_GROUP_DESCRIPTION_KEY "Group Description"
#define USER_PERMISSIONS_KEY "Permissions"
#define USER_FILES_AGENTS_LIST "Files Restore Agents list"
#define USER_VOLUMES_AGENTS_LIST "Volumes Restore Agents list"

// Stored password hashes.
#define USER_PASSWORD_HASH_PREFIX "$pbkdf2-sha512$"
#define USER_PASSWORD_HASH_ITERATIONS 210000
#define USER_PASSWORD_HASH_MIN_ITERATIONS 1000
#define USER_PASSWORD_HASH_MAX_ITERATIONS 10000000
#define USER_PASSWORD_SALT_SIZE 16
#define USER_PASSWORD_HASH_SIZE 64
#define USER_PASSWORD_HASH_TEXT_SIZE 256
#define USER_NT_HASH_SIZE 16
#define USER_NT_HASH_TEXT_SIZE (2 * USER_NT_HASH_SIZE + 1)

// Records
// One user as the reader fills it. Zero-filled by the caller first.
struct USER_ACCOUNT_def {
  char szName[USER_TEXT_SIZE];         // "User Name"; list form: the 40-byte enciphered name
  char szDescription[USER_TEXT_SIZE];  // "User Description", "-1" when empty
  char szPassword[USER_TEXT_SIZE];     // plain form: the stored password (a hash), "-1" when empty; list form: "-1"
  int32_t iEnteredSystem;              // 1 when "User Entered System" is "1"
  int32_t iFailedLogins;               // "Failed Logins", 0 when missing
  int32_t iLockStart;                  // "Lock Start", 0 when missing
  int32_t iPasswdStart;                // "Passwd Start", the current time when missing
  int32_t iPasswdExp;                  // "Passwd Exp", 1 when missing
  int32_t iUserId;                     // "User ID"
  int32_t iGroupId;                    // "Group ID"
};

// One group as the reader fills it. Zero-filled by the caller first. The
// three lists are their entries each followed by "&", "-1&" when empty.
struct USER_GROUP_def {
  char szName[USER_TEXT_SIZE];
  char szDescription[USER_TEXT_SIZE];  // "-1" when empty
  int32_t iGroupId;
  char szUsers[USER_TEXT_SIZE];
  char szPermissions[USER_TEXT_SIZE];
  char szFilesAgents[USER_TEXT_SIZE];
  char szVolumesAgents[USER_TEXT_SIZE];
};

// Holds USR_hUsersProtectionSemaphore for a scope; Held() is false when
// the module was never started (the lock does not exist).
class USER_LOCK_GUARD_def {
 public:
  USER_LOCK_GUARD_def();
  ~USER_LOCK_GUARD_def();
  USER_LOCK_GUARD_def(const USER_LOCK_GUARD_def&) = delete;
  USER_LOCK_GUARD_def& operator=(const USER_LOCK_GUARD_def&) = delete;
  bool Held() const { return m_pLock != nullptr; }

 private:
  M_SEMAPHORE_HANDLE_def* m_pLock;  // USR_hUsersProtectionSemaphore while held, else null
};

// Globals
// Paths of the users file and of the name used in messages; set by the
// start-up sequence, or by USER_S_Init from the data folder when still empty.
extern char szUSERUsers_Enc[USER_PATH_SIZE];
extern char szUSERUsers[USER_PATH_SIZE];
// The deciphered text and the engine's view of it.
extern char szUsersFileBuffer[USER_FILE_BUFFER_SIZE];
extern CONF_BUFFER_def sUsersFile;
// 1 once the file has been deciphered; nothing reads it again afterwards.
extern Published<DWORD> flUsersFileLoaded;
// Guards the users file and its buffers above (reads, changes, writes); held through
// USER_LOCK_GUARD_def.
extern M_SEMAPHORE_HANDLE_def* USR_hUsersProtectionSemaphore;

// Start-up
// Creates the lock free (a second call keeps it), fills empty paths and
// loads the users file when one is there; 1, or 0 when the lock cannot be
// created or the file cannot be used (cut, damaged, another key). A missing
// or empty file is left for the first operation.
int USER_S_Init(void);

// Helpers, run under the caller's hold of the lock
// The in-memory text, deciphered from the users file on first use (a missing
// file is created empty); null when the file cannot be opened or deciphered,
// or deciphers to a text the server did not write (printable lines, titles,
// value and list lines, a title first).
CONF_BUFFER_def* USER_OpenUsersFile(void);
// Enciphers the whole text into the temporary and copies it over the users
// file; 1, or 0 (the text in memory stays as it is either way).
int USER_CloseUpdateUsersFile(CONF_BUFFER_def* pFile);
// USER_OpenUsersFile when the lock is held; null, with "Can't open file
// [...] for reading" (or "for writing") traced, otherwise or when it fails.
CONF_BUFFER_def* USER_OpenForReading(const USER_LOCK_GUARD_def& lock);
CONF_BUFFER_def* USER_OpenForWriting(const USER_LOCK_GUARD_def& lock);
// USER_CloseUpdateUsersFile; 1, or 0 with "Can't close file" traced.
int USER_WriteBack(CONF_BUFFER_def* pFile);
// The item number of a decimal ID text: "%03u" (7 gives 007, 1000 gives
// 1000) into pszOut; 1, or 0 (pszOut empty) for a text that is not a decimal
// number from 0 to 4294967295 or an output that is too small.
int USER_CreatePaddedItemNumber(const char* pszDecimal, char* pszOut, DWORD dwOutSize);
// "USER-" or "GROUP-" and the item number of an ID; 1/0 as above.
int USER_MakeUserSection(int32_t iId, char* pszOut, DWORD dwOutSize);
int USER_MakeGroupSection(int32_t iId, char* pszOut, DWORD dwOutSize);
// 0 when an entry of the list names a section whose key equals the value
// without regard to case (logged), else 1.
int USER_CheckIsItemUnique(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszList, const char* pszKey,
                           const char* pszValue);
// The same, passing over the entry equal to pszExceptSection (a renamed item).
int USER_CheckIsItemUniqueExcept(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszList,
                                 const char* pszKey, const char* pszValue, const char* pszExceptSection);
// 1 when the list of that subject in that title holds an entry equal to the
// text byte for byte (the walk stops at an empty entry), else 0.
int USER_IsInList(CONF_BUFFER_def* pFile, const char* pszTitle, const char* pszList, const char* pszEntry);
// Finds a user by login name (without regard to case) in the "Users list";
// 1 and its section name, or 0.
int USER_FindUserByName(CONF_BUFFER_def* pFile, const char* pszName, char* pszSectionOut, DWORD dwSectionSize);
// Reads a decimal value; 1 and the value, or 0 when missing or not a number.
int USER_ReadNumber(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszKey, int32_t* piValue);
// Writes a decimal value; the engine's result.
int USER_WriteNumber(CONF_BUFFER_def* pFile, const char* pszSection, const char* pszKey, int64_t llValue);

// Readers; 1 whatever could be read
int USER_S_GetUserInfoByGivenName(const char* pszSection, USER_ACCOUNT_def* pRecord, CONF_BUFFER_def* pFile,
                                  int iForm);
int USER_S_GetUsersGroupInfoByGivenName(const char* pszSection, USER_GROUP_def* pRecord, CONF_BUFFER_def* pFile);

// Stored passwords
// The stored form of a password: a new salt and its PBKDF2-HMAC-SHA512 hash
// as "$pbkdf2-sha512$<iterations>$<salt hex>$<hash hex>"; 1/0.
int USER_HashPassword(const char* pszPassword, char* pszOut, DWORD dwOutSize);
// 1 when the stored text is a well-formed hash of that form.
int USER_IsPasswordHash(const char* pszStored);
// 1 when the password matches the stored hash (constant-time comparison),
// 0 when it does not or the stored text is not a well-formed hash.
int USER_VerifyPasswordHash(const char* pszPassword, const char* pszStored);
// The NT hash of a password (MD4 of its UTF-16 form, what challenge-response
// logons need) as 32 lower-case hex digits into pszOut of
// USER_NT_HASH_TEXT_SIZE; 1, or 0 when the password is not valid UTF-8.
int USER_NtHashText(const char* pszPassword, char* pszOut);
// The 16 bytes of a stored NT hash text; 1 when it is well formed.
int USER_ParseNtHashText(const char* pszText, BYTE abHash[USER_NT_HASH_SIZE]);
// Wipes a secret from memory.
void USER_Cleanse(void* p, size_t n);
// 1 when two texts are equal, compared in time independent of where they differ.
int USER_SecretsEqual(const char* pszA, const char* pszB);
