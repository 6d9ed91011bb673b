// Accounts on Linux: names resolve through NSS (the password and group
// databases). A user is the identifier S-1-22-1-uid, a group S-1-22-2-gid,
// both in the standard binary identifier layout; "Everyone" is S-1-1-0.
// Local accounts belong to the domain named like the computer (its short
// host name). Privileges and impersonation do nothing here.
#pragma once

#include "platform/WinTypes.h"

#include <string>

// Constants
#define SID_REVISION 1
#define SECURITY_MAX_SID_SIZE 68
#define ACC_UNIX_AUTHORITY 22
#define ACC_UNIX_USER_RID 1
#define ACC_UNIX_GROUP_RID 2

// Records
typedef void* PSID;

enum SID_NAME_USE {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer
};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

// Operations on identifiers.
DWORD GetLengthSid(PSID pSid);
BOOL IsValidSid(PSID pSid);
BOOL EqualSid(PSID pSid1, PSID pSid2);
// Writes the identifier of an authority and its sub-authorities into pOut
// (dwSize bytes); its length, 0 when it does not fit.
DWORD ACC_S_BuildSid(uint64_t ullAuthority, const DWORD* pdwSubs, BYTE byCount, void* pOut, DWORD dwSize);
// "S-1-22-1-1000"; empty for an invalid identifier.
std::string ACC_S_SidToString(PSID pSid);

// Look-ups. The account name may carry a "DOMAIN\" prefix, which is ignored.
// 1 and the identifier, its use and the domain; 0 with ERROR_NONE_MAPPED.
BOOL ACC_S_LookupName(const char* pszAccount, std::string* psSid, std::string* psDomain, SID_NAME_USE* peUse);
BOOL ACC_S_LookupSid(PSID pSid, std::string* psName, std::string* psDomain, SID_NAME_USE* peUse);
// The computer name: the host name up to its first point.
std::string ACC_S_ComputerName(void);
