// Users and groups of the users file (Users.h): the operations through which
// the administrative clients list, create, change and delete the server's
// own users and groups, and the look-ups the login and the rights checks ask.
// Each takes USR_hUsersProtectionSemaphore for its whole run, works on the
// in-memory text and writes the whole text back after a change.
//
// Users are addressed by their section name ("USER-007"), by ID (in the
// groups' user lists) or by login name (compared without regard to case);
// groups by section name or ID. A section name that a client gives must be
// one the users or groups list holds before anything is changed or removed.
//
// Passwords: a new password is stored as its hash; the user list never
// carries a password (its field is always the plain "-1"), so a change that
// gives the password "-1" or none keeps the stored one. USER_S_CheckUserPassword
// is the password check of a login.
#pragma once

#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define USER_MAX_INPUT_LENGTH 1024    // name and password text of USER_S_AddUser
#define USER_POLICY_FIELDS 6          // description and five account values
#define USER_KIND_VOLUMES 0           // USER_S_Authenticate: restoring volumes
#define USER_AGENTS_FILES 1           // USER_S_UpdateGroupAgentsList: "Files Restore Agents list"
#define USER_AGENTS_VOLUMES 2         // USER_S_UpdateGroupAgentsList: "Volumes Restore Agents list"
#define USER_RESULT_NAME_TAKEN (-2)

// Operations
// Listing. *pdwLength holds the capacity of pOut on entry and the length of
// the list on return. A user item is "40|", the 40-byte enciphered name,
// "#40|-1", 38 zero bytes, "#", then "%d#%s#%d#%s#%d#%d#%d#%d#%d#$" of ID,
// description, group ID, section, entered-system flag, failed logins, lock
// start, password start and password expiry; a group item
// "%s#%d#%s#%s#%s#%s#%s#%s#$" of name, ID, description, section,
// permissions, users, volume agents and file agents. 1, or 0 when the file
// cannot be opened or the list does not fit (length 0).
int USER_S_GetUsersInfo(char* pOut, DWORD* pdwLength);
int USER_S_GetUsersGroupsInfo(char* pOut, DWORD* pdwLength);

// Creates a user (empty section) or changes the user of that section. pData
// is "len|enciphered name" + separator + "len|enciphered password", or
// "name@password"; pszPolicy is empty or "description@entered@failed
// logins@lock start@passwd start@passwd exp". The user's ID; -2 when the
// name is taken by another user; -1 for input that is refused, a failure to
// open or write back the file, or a changed user whose IDs cannot be read.
int USER_S_AddUser(const char* pszUserSection, const char* pData, DWORD dwDataLength, const char* pszPolicy,
                   int32_t iGroupId);
// Deletes the user and takes its ID out of the named group's users list. 1;
// 0 when the user is not listed or the file cannot be opened or written back.
int USER_S_DeleteUser(const char* pszUserSection, const char* pszGroupSection);

// Creates a group (empty section) or renames and re-describes it. The group
// ID; -2 when the name is taken by another group; -1 on refused input or a
// file failure, or when a changed group's ID cannot be read.
int USER_S_AddUsersGroup(const char* pszGroupSection, const char* pszName, const char* pszDescription);
// Replaces the group's users list by the IDs of "3#7#" and sets the
// permissions; each listed user's "Group ID" becomes the group's. 1; 0 for a
// group that is not listed or a file failure.
int USER_S_UpdateGroupUsersList(const char* pszGroupSection, const char* pszIdList, int32_t iPermissions);
// Replaces the group's file (kind 1) or volume (kind 2) restore agents by
// the names of "a#b#"; another kind changes nothing. 1; 0 as above.
int USER_S_UpdateGroupAgentsList(const char* pszGroupSection, const char* pszAgentList, int iKind);
// Removes the group; its users keep their "Group ID". 1; 0 as above.
int USER_S_DeleteUsersGroup(const char* pszGroupSection);

// Look-ups for logins and rights
// Finds the user by login name: 1 with its stored password form (a hash, or
// an older server's plain text; "-1" when empty), its user ID and group ID;
// 0 when there is no such user or the file cannot be opened. Logins check
// passwords with USER_S_CheckUserPassword, never by comparing this text.
int USER_S_GetUserPassword(const char* pszUserName, char* pszOut, DWORD dwCapacity, int16_t* psUserId,
                           int16_t* psGroupId);
// The NT hash (MD4 of the UTF-16 password) of a user found by login name,
// for challenge-response logons; kept beside the stored password, written
// when a clear password is set and when USER_S_CheckUserPassword succeeds,
// and never part of the users list. 1 with the hash, user ID and group ID;
// 2 when the user exists but its NT hash is not known yet (the hash zeros);
// 0 when there is no such user or the file cannot be opened.
int USER_S_GetUserNtHash(const char* pszUserName, BYTE abHash[16], int16_t* psUserId, int16_t* psGroupId);
// 1 when the password is the user's (name without regard to case), else 0.
// A plain password left by an older server is accepted once and replaced by
// its hash. An unknown name costs the same time as a wrong password.
int USER_S_CheckUserPassword(const char* pszUserName, const char* pszPassword);
// 1 when the user's group may restore from the agent: files when iKind is
// not 0, volumes when it is. An agent matches an entry of the group's list
// equal to its name without regard to case, or the entry "^All"; a null
// agent asks for every agent and matches "^All" only.
int USER_S_Authenticate(const char* pszUserName, const char* pszAgentName, int iKind);
// The same for a group given by ID; the agent must not be null.
int USER_S_AuthenticateGID(int16_t sGroupId, const char* pszAgentName, int iKind);
// 1 when the group's permissions hold the configuration right (8).
int USER_S_IsConfigGID(int16_t sGroupId);
// The ID of the first group in list order whose name equals the text byte
// for byte; -1 when there is none or the file cannot be opened.
int16_t USER_S_GetUsersGroupByName(const char* pszText);
