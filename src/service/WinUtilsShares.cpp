// Network shares, connections and file access rights.
#include "service/WinUtilsShares.h"

#include "foundation/FileWrappers.h"
#include "platform/Acl.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlWin.h"
#include "repository/ReplibListMgr.h"
#include "security/Security.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// The account's identifier through the security module's look-up
// ("domain\user" first, then the bare name); "Everyone" is the world.
int WinUtils_LookupAccount(const char* pszUser, const char* pszDomain, BYTE* pSid, DWORD* pdwSidSize) {
  // Only the part after the last backslash is compared, so "Everyone" and "DOM\everyone" both
  // match. Its identifier is built here without asking the security module. *pdwSidSize holds the
  // buffer size on entry and the identifier's length afterwards.
  const char* bare = strrchr(pszUser, '\\');
  if (strcasecmp(bare ? bare + 1 : pszUser, "Everyone") == 0) {
    DWORD world = 0;
    DWORD len = ACC_S_BuildSid(1, &world, 1, pSid, *pdwSidSize);
    if (!len) return 0;
    *pdwSidSize = len;
    return 1;
  }
  DWORD use = 0;
  return SECURITY_sysGetAccountSID(pszUser, pszDomain, nullptr, pSid, pdwSidSize, &use);
}

// The share right an access mask stands for.
DWORD WinUtils_RightFromMask(DWORD dwMask) {
  // Write is tested before read, so a mask with both gives full access. A mask with none of the
  // three generic bits, for example 0, gives no access.
  if (dwMask & (GENERIC_ALL | GENERIC_WRITE)) return SAMBA_RIGHT_FULL;
  if (dwMask & GENERIC_READ) return SAMBA_RIGHT_READ;
  return SAMBA_RIGHT_NONE;
}

std::string WinUtils_LocalHostName(void) { return ACC_S_ComputerName(); }

// Turns both kinds of slash into the wanted one, so mixed input comes out uniform. The text is
// taken by value and the caller's string is not changed.
std::string WinUtils_Slashes(std::string s, char to) {
  for (char& c : s)
    if (c == '\\' || c == '/') c = to;
  return s;
}

// A share's folder without its trailing slash ("/" stays).
std::string WinUtils_SharePath(const char* pszPath) {
  // The result is used for comparing and joining: "/srv/docs/" and "/srv/docs" both give
  // "/srv/docs". Callers that add a slash must treat "/" apart, since it is the one result that
  // still ends in one.
  std::string p = pszPath;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The limit counts characters without the terminator. The share operations test it before they
// pass a name on.
bool WinUtils_Fits(const char* pszText) { return strlen(pszText) <= WIN_UTILS_MAX_NAME_TEXT; }

// Looks up an account for the access-list operations: its access-list
// account, or 0 with the error traced.
int WinUtils_AclAccount(const char* pszAccount, ACL_ACCOUNT_def* pAccount, DWORD* pdwLastError) {
  BYTE sid[WIN_UTILS_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  char domain[520];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  // The name is first resolved to an identifier and then turned into an access-list account;
  // failure of either step takes the same error path.
  if (!pszAccount || !ml_LookupAccountName(nullptr, pszAccount, sid, &size, domain, &domainSize, &use) ||
      !ACL_S_AccountFromSid(sid, pAccount)) {
    // A null account has made no call that could set an error, so it gets a fixed code. If a
    // look-up failed but left ERROR_SUCCESS behind, ERROR_NONE_MAPPED is reported instead, so the
    // caller never sees a failure with a success code.
    DWORD err = pszAccount ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
    if (err == ERROR_SUCCESS) err = ERROR_NONE_MAPPED;
    PrintToTrace("LookupAccountName() failed. Error %d\n", static_cast<int>(err));
    if (pdwLastError) *pdwLastError = err;
    return 0;
  }
  return 1;
}

}  // namespace

int WinUtils_ShareEntryForAccount(const char* pszUser, const char* pszDomain, DWORD dwMask,
                                  SAMBA_ACCESS_ENTRY_def* pEntry) {
  // Builds one entry of a share's access list from an account and an access mask. The entry may be
  // partly filled when a later step fails, so it counts only after a return of 1.
  if (!pszUser || !*pszUser || !pEntry) return 0;
  BYTE sid[WIN_UTILS_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!WinUtils_LookupAccount(pszUser, pszDomain, sid, &size)) return 0;
  memset(pEntry, 0, sizeof *pEntry);
  pEntry->dwRight = WinUtils_RightFromMask(dwMask);
  ACL_ACCOUNT_def account;
  if (!ACL_S_AccountFromSid(sid, &account)) return 0;
  // Everyone is marked by its kind alone, and szAccount stays empty from the memset.
  if (account.eKind == ACL_KIND_EVERYONE) {
    pEntry->eKind = SAMBA_ACCOUNT_EVERYONE;
    return 1;
  }
  std::string name;
  // The stored name is the one found for the identifier, not the caller's spelling. A name that is
  // too long is refused, because a cut one could denote a different account.
  if (!ACC_S_LookupSid(sid, &name, nullptr, nullptr) || name.size() > SAMBA_MAX_ACCOUNT) return 0;
  pEntry->eKind = account.eKind == ACL_KIND_GROUP ? SAMBA_ACCOUNT_GROUP : SAMBA_ACCOUNT_USER;
  snprintf(pEntry->szAccount, sizeof pEntry->szAccount, "%s", name.c_str());
  return 1;
}

// Works in both directions. A local path becomes the "\\host\share\..." form of a share that
// contains it, and a UNC path on this host becomes the local path behind its share. A UNC path on
// another host yields 0, but *pflIsUNC still tells the caller that it was one.
int WinUtils_S_GetUNCPathIfExists(const char* pszPath, char* pszOut, DWORD dwOutSize, int* pflIsUNC) {
  if (!pszPath || !pszOut || dwOutSize == 0) return 0;
  // The output is emptied at once, so it is a valid empty string on every later failure.
  pszOut[0] = 0;
  bool unc = pszPath[0] == '\\' && pszPath[1] == '\\' && pszPath[2] != '\\';
  if (pflIsUNC) *pflIsUNC = unc ? 1 : 0;
  std::string input = pszPath;
  // A closing separator is added so that a bare "\\NAS\docs" splits like a longer path, with the
  // share name ending at a backslash. Results found through a share carry that closing separator
  // too.
  if (input.empty() || (input.back() != '\\' && input.back() != '/')) input += '\\';

  std::string host = WinUtils_LocalHostName();
  std::string prefix = "\\\\" + host + "\\";
  std::string wantShare, rest;
  // Something must follow the host prefix: "\\NAS" becomes "\\NAS\", which is no longer than the
  // prefix, and so is not taken as a path to a local share.
  bool localUnc = unc && input.size() > prefix.size() && strncasecmp(input.c_str(), prefix.c_str(), prefix.size()) == 0;
  if (localUnc) {
    // On host NAS the input "\\NAS\docs\a\" leaves "docs\a\", giving wantShare "docs" and rest
    // "\a\". With docs at "/srv/docs" the result is "/srv/docs/a/".
    std::string after = input.substr(prefix.size());
    size_t sep = after.find('\\');
    wantShare = after.substr(0, sep);
    rest = sep == std::string::npos ? "" : after.substr(sep);
  } else {
    EVENT_LOG_TRACE(4, REP, "WinUtils_S_GetUNCPathIfExists: look for UNC path for %s.\n", pszPath);
  }

  std::vector<SAMBA_SHARE_def> shares;
  DWORD rc = SAMBA_S_EnumShares(&shares);
  if (rc != ERROR_SUCCESS) {
    EVENT_LOG_TRACE(10, REP, "WinUtils_S_GetUNCPathIfExists: NetShareEnum FAILED.(ERROR %ld)\n", static_cast<long>(rc));
    return 0;
  }

  std::string result;
  if (localUnc) {
    for (const SAMBA_SHARE_def& s : shares)
      if (strcasecmp(s.szName, wantShare.c_str()) == 0) {
        std::string base = WinUtils_SharePath(s.szPath);
        // Since rest starts with a separator, a share of the root folder must contribute nothing,
        // or the result would begin with two slashes.
        if (base == "/") base.clear();
        result = base + WinUtils_Slashes(rest, '/');
        break;
      }
  } else if (!unc) {
    char mapped[SAMBA_MAX_PATH];
    if (!PLAT_MapPath(input.c_str(), mapped, sizeof mapped)) return 0;
    std::string local = mapped;
    std::string bestName;
    bool haveCandidate = false;
    for (const SAMBA_SHARE_def& s : shares) {
      std::string base = WinUtils_SharePath(s.szPath);
      // The stem ends in a slash so that a share at "/srv/data" does not claim "/srv/database/".
      std::string stem = base == "/" ? "/" : base + "/";
      // The share's folder must end where a folder of the input ends.
      if (local.compare(0, stem.size(), stem) != 0) continue;
      bool administrative = s.szName[0] && s.szName[1] == '$';
      // The first match is taken whatever it is; later ones replace it only if they are not
      // administrative and have a longer name than the best normal share so far. An administrative
      // first match leaves bestName empty, so any normal share with a name beats it. With "C$" at
      // "/" and "docs" at "/srv/docs", the path "/srv/docs/a/" first gives "\\NAS\C$\srv\docs\a\"
      // and then "\\NAS\docs\a\".
      if (haveCandidate && (administrative || strlen(s.szName) <= bestName.size())) continue;
      // The tail has to keep its leading slash, which becomes the separator after the share name.
      // For the root share that slash is the base itself, so nothing is cut off.
      std::string tail = local.substr(base == "/" ? 0 : base.size());
      result = prefix + s.szName + WinUtils_Slashes(tail, '\\');
      haveCandidate = true;
      if (!administrative) bestName = s.szName;
    }
  }
  if (result.empty()) {
    EVENT_LOG_TRACE(10, REP, "WinUtils_S_GetUNCPathIfExists: Didn't found any maching path.\n");
    return 0;
  }
  // Room for the terminator is needed: a result of 20 characters fits a buffer of 21 but not one
  // of 20. A result that does not fit is refused rather than cut.
  if (result.size() >= dwOutSize) return 0;
  memcpy(pszOut, result.c_str(), result.size() + 1);
  return 1;
}

int WinUtils_S_AddConnection(const char* pszUNCPath, const char* pszUser, const char* pszPassword) {
  if (!pszUNCPath) return 0;
  // A path that is not UNC needs no connection, so it counts as success.
  if (!(pszUNCPath[0] == '\\' && pszUNCPath[1] == '\\' && pszUNCPath[2] != '\\')) return 1;
  // The server and share part: "\\host\share".
  std::string path = pszUNCPath + 2;
  // For "\\nas\docs\sub" this gives host "nas", share "docs" and target "\\nas\docs"; deeper
  // folders play no part in the connection. Without a second part the share stays empty and the
  // connection is refused below.
  size_t hostEnd = path.find('\\');
  std::string host = path.substr(0, hostEnd);
  std::string share;
  if (hostEnd != std::string::npos) {
    share = path.substr(hostEnd + 1);
    share = share.substr(0, share.find('\\'));
  }
  std::string target = "\\\\" + host + "\\" + share;
  char mountPoint[SAMBA_MAX_PATH];
  // This code is what gets traced when the host or share is empty or the target cannot be mapped,
  // since no connect call sets rc then.
  DWORD rc = ERROR_BAD_NETPATH;
  if (!host.empty() && !share.empty() && PLAT_MapPath(target.c_str(), mountPoint, sizeof mountPoint)) {
    // Whatever is connected at that place is dropped first, so the connection is made anew with
    // the given user and password. The result is ignored, as there may be nothing to drop.
    SAMBA_S_Disconnect(mountPoint);
    rc = SAMBA_S_Connect(host.c_str(), share.c_str(), pszUser && *pszUser ? pszUser : nullptr, pszPassword,
                         mountPoint);
  }
  if (rc != ERROR_SUCCESS) {
    PrintToTrace("WinUtils_S_AddConnection:add connection to %s FAILED (0x%x)", target.c_str(),
                 static_cast<unsigned int>(rc));
    return 0;
  }
  return 1;
}

int WinUtils_S_CreateNetShareForUserByUserAndDomain(const char* pszUser, const char* pszDomain,
                                                    const char* pszShareName, int iAccess, const char* pszRemark,
                                                    const char* pszPath) {
  // Turns one account and an access kind into a one-entry access list and leaves the creation to
  // WinUtils_S_CreateNetShareForUserBySD. The remark is the only text that may be null.
  if (!pszUser) {
    PrintToTrace("WinUtils_S_CreateNetShareForUserByUserAndDomain: ERROR , User Name is NULL");
    return 0;
  }
  if (!pszDomain) {
    PrintToTrace("WinUtils_S_CreateNetShareForUserByUserAndDomain: ERROR , Domain Name is NULL");
    return 0;
  }
  if (!pszShareName) {
    PrintToTrace("WinUtils_S_CreateNetShareForUserByUserAndDomain: ERROR , the net Name is NULL");
    return 0;
  }
  if (!pszPath) {
    PrintToTrace("WinUtils_S_CreateNetShareForUserByUserAndDomain: ERROR , path is NULL");
    return 0;
  }
  DWORD mask = 0;
  if (iAccess == WIN_UTILS_SHARE_ACCESS_READ) {
    mask = WIN_UTILS_SHARE_MASK_READ;
  } else if (iAccess == WIN_UTILS_SHARE_ACCESS_FULL) {
    mask = WIN_UTILS_SHARE_MASK_FULL;
  } else {
    EVENT_LOG_TRACE(18, SECURITY, "WinUtils_S_CreateNetShareForUserByUserAndDomain: Error: invalid access right: %d\n",
                    iAccess);
    // If execution goes on from here, mask is still 0 and the entry carries no access right.
    DEBUG_STOP_EXECUTION();
  }
  SAMBA_SECURITY_def sd{};
  if (!WinUtils_ShareEntryForAccount(pszUser, pszDomain, mask, &sd.aEntries[0])) {
    // This flag lets other code tell an account problem from other failures, which all return 0 as
    // well. It is only ever raised in these methods, not reset.
    REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 1;
    EVENT_LOG_TRACE(18, SECURITY,
                    "WinUtils_S_CreateNetShareForUserByUserAndDomain: account %s@%s not found in windows\n", pszUser,
                    pszDomain);
    return 0;
  }
  sd.dwCount = 1;
  return WinUtils_S_CreateNetShareForUserBySD(pszShareName, pszRemark, pszPath, &sd);
}

int WinUtils_S_CreateNetShareForUserBySD(const char* pszShareName, const char* pszRemark, const char* pszPath,
                                         const SAMBA_SECURITY_def* pSecurity) {
  if (!pszShareName || !pszPath || !pSecurity) return 0;
  char mapped[SAMBA_MAX_PATH];
  // Stands as the result when the name is too long or the path cannot be mapped, because the share
  // call is then skipped.
  DWORD rc = ERROR_INVALID_PARAMETER;
  if (WinUtils_Fits(pszShareName) && PLAT_MapPath(pszPath, mapped, sizeof mapped))
    rc = SAMBA_S_AddShare(pszShareName, pszRemark ? pszRemark : "", WinUtils_SharePath(mapped).c_str(), pSecurity);
  if (rc == ERROR_SUCCESS) {
    PrintToTrace("WinUtils_S_CreateNetShare: Share %s to path %s added successfully\n", pszShareName, pszPath);
    return 1;
  }
  // An existing share counts as success, so repeated calls are harmless to the caller's flow.
  // Callers that need to know whether it was there before can ask
  // WinUtils_S_IsNetShareExistsAndSetUser.
  if (rc == SAMBA_ERROR_SHARE_EXISTS) {
    PrintToTrace("WinUtils_S_CreateNetShare: Share %s to path %s already exists\n", pszShareName, pszPath);
    return 1;
  }
  PrintToTrace("WinUtils_S_CreateNetShare:A system error has occurred: %d\n", static_cast<int>(rc));
  return 0;
}

int WinUtils_S_IsNetShareExistsAndSetUser(const char* pszShareName, int* pflExists, const char* pszUser,
                                          const char* pszDomain) {
  // Cleared before the argument checks, so the caller's flag is defined on every path out.
  if (pflExists) *pflExists = 0;
  if (!pszShareName || !WinUtils_Fits(pszShareName)) return 0;
  SAMBA_SHARE_def share;
  DWORD rc = SAMBA_S_GetShare(pszShareName, &share);
  if (rc != ERROR_SUCCESS) {
    PrintToTrace("WinUtils_S_IsNetShareExists: NetShareGetInfo FAILED on %s (error is %d)\n", pszShareName,
                 static_cast<int>(rc));
    // The list only decides whether an extra trace line is written; every error returns 0 alike.
    static const DWORD kDocumented[] = {5, 8, 87, 124, 234, 2123, 2310};
    bool documented = false;
    for (DWORD d : kDocumented) documented = documented || d == rc;
    if (!documented)
      PrintToTrace("WinUtils_S_IsNetShareExists: NetShareGetInfo FAILED on an error, which is not documented in MSDN\n");
    return 0;
  }
  if (pflExists) *pflExists = 1;
  // The access change is optional and needs both names. From here on the return is 1 even when the
  // account is unknown or the change fails, because it answers whether the share exists; those
  // problems show only in the trace and, for the account, in the REPLIB flag.
  if (pszUser && pszDomain) {
    SAMBA_SECURITY_def sd{};
    if (!WinUtils_ShareEntryForAccount(pszUser, pszDomain, WIN_UTILS_SHARE_MASK_READ, &sd.aEntries[0])) {
      REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 1;
      EVENT_LOG_TRACE(18, SECURITY,
                      "WinUtils_S_CreateNetShareForUserByUserAndDomain: account %s@%s not found in windows\n",
                      pszUser, pszDomain);
      return 1;
    }
    sd.dwCount = 1;
    rc = SAMBA_S_SetShareSecurity(pszShareName, &sd);
    if (rc != ERROR_SUCCESS)
      PrintToTrace("WinUtils_S_IsNetShareExists: NetShareSetInfo FAILED on %s (error is %d)\n", pszShareName,
                   static_cast<int>(rc));
  }
  return 1;
}

int WinUtils_S_RemoveNetShare(const char* pszShareName) {
  if (!pszShareName) return 0;
  // An overlong name never reaches the share call and is reported through the invalid parameter
  // case below.
  DWORD rc = WinUtils_Fits(pszShareName) ? SAMBA_S_DeleteShare(pszShareName) : static_cast<DWORD>(ERROR_INVALID_PARAMETER);
  switch (rc) {
    case ERROR_SUCCESS:
      PrintToTrace("WinUtils_S_RemoveNetShare: Share %s removed successfully\n", pszShareName);
      return 1;
    // Unlike creating a share that already exists, removing one that is missing counts as a
    // failure.
    case SAMBA_ERROR_SHARE_NOT_FOUND:
      PrintToTrace("WinUtils_S_RemoveNetShare: Share %s removed Failed , Net Share not found.\n", pszShareName);
      break;
    case ERROR_INVALID_PARAMETER:
      PrintToTrace("WinUtils_S_RemoveNetShare: Share %s removed Failed , Invalid parameter.\n", pszShareName);
      break;
    case ERROR_ACCESS_DENIED:
      PrintToTrace("WinUtils_S_RemoveNetShare: Share %s removed Failed , Access senied.\n", pszShareName);
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
      PrintToTrace("WinUtils_S_RemoveNetShare: Share %s removed Failed , Insufficient memory is available.\n",
                   pszShareName);
      break;
    default:
      PrintToTrace("WinUtils_S_RemoveNetShare: Share %s removed Failed , unrecognize error.\n", pszShareName);
      break;
  }
  return 0;
}

int WinUtils_S_AddAccessRights(const char* pszPath, const char* pszAccount, DWORD dwMask, DWORD* pdwLastError) {
  ACL_ACCOUNT_def account;
  if (!WinUtils_AclAccount(pszAccount, &account, pdwLastError)) return 0;
  char mapped[SAMBA_MAX_PATH];
  // Holds the name of the step for the failure trace. ACL_S_SetEntry gets its address so that it
  // can name the step it stopped at; the starting value serves when the path is rejected first.
  const char* step = "GetFileSecurity";
  struct stat st;
  if (!pszPath || !PLAT_MapPath(pszPath, mapped, sizeof mapped)) {
    SetLastError(ERROR_INVALID_PARAMETER);
  } else if (ACL_S_SetEntry(mapped, &account,
                            ACL_S_PermsFromMask(dwMask, stat(mapped, &st) == 0 && S_ISDIR(st.st_mode)), &step)) {
    return 1;
  }
  // Read before tracing, so that nothing the trace call does can replace the code the caller
  // receives. *pdwLastError is written only on failure, so it has no meaning after a return of 1.
  DWORD err = GetLastError();
  PrintToTrace("%s() failed. Error %d\n", step, static_cast<int>(err));
  if (pdwLastError) *pdwLastError = err;
  return 0;
}

// Follows the same path as WinUtils_S_AddAccessRights, but takes no mask: it asks for the
// account's entry to be removed rather than for single rights to be taken away.
int WinUtils_S_RemoveAccessRights(const char* pszPath, const char* pszAccount, DWORD* pdwLastError) {
  ACL_ACCOUNT_def account;
  if (!WinUtils_AclAccount(pszAccount, &account, pdwLastError)) return 0;
  char mapped[SAMBA_MAX_PATH];
  const char* step = "GetFileSecurity";
  if (!pszPath || !PLAT_MapPath(pszPath, mapped, sizeof mapped)) {
    // A bad path sets the last error itself, so that the common failure code below picks up a
    // fitting value instead of one left by an earlier call.
    SetLastError(ERROR_INVALID_PARAMETER);
  } else if (ACL_S_RemoveEntry(mapped, &account, &step)) {
    return 1;
  }
  DWORD err = GetLastError();
  PrintToTrace("%s() failed. Error %d\n", step, static_cast<int>(err));
  if (pdwLastError) *pdwLastError = err;
  return 0;
}
