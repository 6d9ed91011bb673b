// Rights and restore checks.
#include "security/Rights.h"

#include "foundation/FileNameChars.h"
#include "jobs/JOB.h"
#include "platform/Accounts.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "security/AdGroups.h"
#include "security/GroupSid.h"
#include "security/Shares.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <memory>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <sys/vfs.h>

// These three stay null until the first membership test that needs them; BuiltInSid then fills
// them and later tests reuse the same memory.
BYTE* SECURITY_psAdministratorsSID = nullptr;
BYTE* SECURITY_psBackupOperatorsSID = nullptr;
BYTE* SECURITY_psServerOperatorsSID = nullptr;

namespace {

// Built-in aliases: S-1-5-32-alias.
constexpr DWORD kAdministratorsAlias = 544;
constexpr DWORD kBackupOperatorsAlias = 551;
constexpr DWORD kServerOperatorsAlias = 549;
// Compared with the f_type that statfs reports, to recognise a destination volume without
// access-control lists.
constexpr DWORD kExfatMagic = 0x2011BAB0u;
// Rights an owner, group or others get from the permission bits.
constexpr DWORD kReadRights = 0x120089u;
constexpr DWORD kWriteRights = 0x130116u;  // generic write and delete
constexpr DWORD kExecuteRights = 0x1200A0u;
// Added to the owner's entry whatever the permission bits say.
constexpr DWORD kOwnerRights = 0xC0000u;   // change permissions, take ownership

// Builds the SID on first use and keeps it in *ppSid. The 16 bytes are 8 plus 4 for each of the
// two sub-authorities, as in S-1-5-32-544. After a failure *ppSid is still null, so the next call
// tries again.
BYTE* BuiltInSid(BYTE** ppSid, DWORD dwAlias) {
  if (!*ppSid) {
    auto* sid = new (std::nothrow) BYTE[16];
    const DWORD subs[2] = {32, dwAlias};
    if (!sid || !ACC_S_BuildSid(5, subs, 2, sid, 16)) {
      delete[] sid;
      return nullptr;
    }
    *ppSid = sid;
  }
  return *ppSid;
}

// A SID that cannot be built counts as "not a member".
int IsMemberOfBuiltInGroup(LIST_ENTRY* psList, BYTE** ppSid, DWORD dwAlias) {
  BYTE* sid = BuiltInSid(ppSid, dwAlias);
  return sid && SECURITY_IsInSIDList(sid, psList);
}

// Length in bytes of the UTF-8 character at p (1 for a stray byte).
size_t Utf8CharLength(const char* p) {
  const unsigned char c = static_cast<unsigned char>(*p);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
  // so 3; 0xF0 >> 3 is 30, so 4. A stray continuation byte such as 0x80 matches none of them and
  // counts as 1.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // Stops at the terminator, so a character cut off at the end of the text cannot carry the caller
  // past it.
  for (size_t i = 1; i < n; ++i)
    if (!p[i]) return i;
  return n;
}

// A share named after its drive: "C$" or "C" for a path on drive C.
bool IsDriveShare(const SECURITY_SHARE_INFO_def* s) {
  // Compares the first character of name and path byte by byte, so case matters. "C$" with
  // "C:\Data" is a drive share at any depth of path; "Data" with "D:\" is not, because more than a
  // "$" follows the first letter.
  if (!s->szNetName[0] || !s->szPath[0]) return false;
  const size_t a = Utf8CharLength(s->szNetName), b = Utf8CharLength(s->szPath);
  if (a != b || memcmp(s->szNetName, s->szPath, a) != 0) return false;
  const char* second = s->szNetName + a;
  return *second == 0 || (second[0] == '$' && second[1] == 0);
}

// True when the path has a third character.
bool PathHasThirdCharacter(const char* p) {
  // "C:" gives false and "C:\" gives true. Testing for the terminator before each step keeps the
  // walk inside the text, since an empty character would count as length 1.
  for (int i = 0; i < 2; ++i) {
    if (!*p) return false;
    p += Utf8CharLength(p);
  }
  return *p != 0;
}

const char* OrEmpty(const char* p) { return p ? p : ""; }

// Collects the rights that an ACL gives to the user and the user's groups. The ACL is walked
// without bounds checks on its entries, so it must have passed SECURITY_IsValidAcl first.
int GetRemoteEffectiveRightsFromAcl(SECURITY_SID_def* psContext, const char* pszServer, const BYTE* pAcl,
                                    DWORD* pdwRights) {
  LIST_ENTRY* global = SECURITY_CACHE_GetGlobalSIDList(psContext);
  if (!global) {
    EVENT_LOG_TRACE(16, SECURITY, "SECURITY_GetRemoteEffectiveRightsFromAcl Can't get global group SIDs.\n");
    return 0;
  }
  LIST_ENTRY* local = SECURITY_CACHE_GetLocalSIDList(psContext, pszServer);
  // The global list is required, the local one is not: without it the check goes on with the
  // global groups, Everyone and the user's own SID.
  if (!local) EVENT_LOG_TRACE(12, SECURITY, "SECURITY_GetRemoteEffectiveRightsFromAcl Can't get logal group SIDs.\n");
  // Four masks are kept apart so that the order of the entries does not matter. An explicit deny
  // beats everything, and an explicit allow beats an inherited deny. With inherited allow 3,
  // inherited deny 2, allow 2 and deny 1, the result is ~1 & ((3 & ~2) | 2), which is 2.
  DWORD allow = 0, inheritedAllow = 0, deny = 0, inheritedDeny = 0;
  const DWORD size = LoadLe16(pAcl + 2), count = LoadLe16(pAcl + 4);
  DWORD off = SECURITY_ACL_HEADER_SIZE;
  for (DWORD i = 0; i < count; ++i) {
    const BYTE type = pAcl[off], flags = pAcl[off + 1];
    const DWORD aceSize = LoadLe16(pAcl + off + 2);
    // An inherit-only entry applies to children of the object and not to the object itself, so it
    // is passed over.
    if (!(flags & SECURITY_INHERIT_ONLY_ACE) &&
        (type == SECURITY_ACCESS_ALLOWED_ACE_TYPE || type == SECURITY_ACCESS_DENIED_ACE_TYPE)) {
      const BYTE* sid = pAcl + off + 8;
      // The SID starts 8 bytes into the entry, after 4 bytes of header and the 4-byte mask. One
      // match in either list is enough for the entry to count.
      if (SECURITY_IsInSIDList(sid, global) || (local && SECURITY_IsInSIDList(sid, local))) {
        const DWORD mask = LoadLe32(pAcl + off + 4);
        const bool inherited = flags & SECURITY_INHERITED_ACE;
        if (type == SECURITY_ACCESS_ALLOWED_ACE_TYPE)
          (inherited ? inheritedAllow : allow) |= mask;
        else
          (inherited ? inheritedDeny : deny) |= mask;
      }
    }
    off += aceSize;
    if (off > size) break;
  }
  *pdwRights = ~deny & ((inheritedAllow & ~inheritedDeny) | allow);
  return 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Masks

int SECURITY_S_IsFileReadEnabled(DWORD r) { return (r & SECURITY_FILE_READ_MASK) == SECURITY_FILE_READ_MASK; }
// The mask tests ask for every bit of the mask; a caller with some of them is refused.
int SECURITY_S_IsBlockLevelWriteEnabled(DWORD r) {
  return (r & SECURITY_BLOCK_LEVEL_WRITE_MASK) == SECURITY_BLOCK_LEVEL_WRITE_MASK;
}
int SECURITY_S_IsShareReadEnabled(DWORD r) { return (r & SECURITY_SHARE_READ_MASK) == SECURITY_SHARE_READ_MASK; }
int SECURITY_S_IsShareChangeEnabled(DWORD r) { return (r & SECURITY_SHARE_CHANGE_MASK) == SECURITY_SHARE_CHANGE_MASK; }
// The setters return the widened mask and change nothing themselves, so the caller has to store
// the result.
DWORD SECURITY_S_SetFileReadEnabled(DWORD r) { return r | SECURITY_FILE_READ_MASK; }
DWORD SECURITY_S_SetFileWriteEnabled(DWORD r) { return r | SECURITY_FILE_WRITE_MASK; }
DWORD SECURITY_S_SetShareReadEnabled(DWORD r) { return r | SECURITY_SHARE_READ_MASK; }
DWORD SECURITY_S_SetShareChangeEnabled(DWORD r) { return r | SECURITY_SHARE_CHANGE_MASK; }

// ---------------------------------------------------------------------------
// Access-control lists

int SECURITY_IsValidAcl(const BYTE* pAcl, DWORD dwLength) {
  // Checks every offset and length that the evaluation later relies on, using the sizes in the
  // ACL's own header.
  if (!pAcl || dwLength < SECURITY_ACL_HEADER_SIZE) return 0;
  if (pAcl[0] != SECURITY_ACL_REVISION && pAcl[0] != SECURITY_ACL_REVISION_DS) return 0;
  const DWORD size = LoadLe16(pAcl + 2), count = LoadLe16(pAcl + 4);
  // From here on the ACL's stated size is the limit, and it must itself fit in the length given by
  // the caller.
  if (size < SECURITY_ACL_HEADER_SIZE || size > dwLength) return 0;
  DWORD off = SECURITY_ACL_HEADER_SIZE;
  for (DWORD i = 0; i < count; ++i) {
    if (off + SECURITY_ACE_HEADER_SIZE > size) return 0;
    const BYTE type = pAcl[off];
    const DWORD aceSize = LoadLe16(pAcl + off + 2);
    // The check above guarantees that off is not beyond size, so the subtraction cannot wrap. The
    // lower bound makes each step move forward.
    if (aceSize < SECURITY_ACE_HEADER_SIZE || aceSize > size - off) return 0;
    // Entries of other types need only a plausible size, because the evaluation skips them by that
    // size without reading their contents.
    if (type == SECURITY_ACCESS_ALLOWED_ACE_TYPE || type == SECURITY_ACCESS_DENIED_ACE_TYPE) {
      // Header, mask, then a SID of 8 bytes and four per sub-authority.
      if (aceSize < 16) return 0;
      const BYTE* sid = pAcl + off + 8;
      // The SID must end inside its entry. One sub-authority needs 8 + 4 = 12 bytes, so an entry
      // of 20 bytes just holds it; claiming two would need 16 and is refused.
      if (sid[0] != SID_REVISION || sid[1] > 15 || 8u + 4u * sid[1] > aceSize - 8) return 0;
    }
    off += aceSize;
  }
  return 1;
}

// Front door to the ACL evaluation: it sets the rights to 0, then accepts Windows accounts and
// well-formed ACLs only. Callers can rely on 0 rights after a refusal once the pointers are valid.
int SECURITY_S_GetEffectiveRightsByACL(SECURITY_SID_def* psContext, const char* pszServer, const BYTE* pAcl,
                                       DWORD* pdwRights) {
  if (!psContext || !pAcl || !pdwRights) return 0;
  *pdwRights = 0;
  if (psContext->iAccountType != SECURITY_ACCOUNT_WINDOWS) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetEffectiveRightsByACL: not win account\n");
    return 0;
  }
  // No length comes with pAcl, so the buffer size serves as the upper limit for the size the ACL
  // states about itself.
  if (!SECURITY_IsValidAcl(pAcl, SECURITY_ACL_BUFFER_SIZE)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetEffectiveRightsByACL: invalid ACL\n");
    return 0;
  }
  return GetRemoteEffectiveRightsFromAcl(psContext, pszServer, pAcl, pdwRights);
}

// Builds an ACL from the owner, group and permission bits of the mapped path. Returns 0 or an
// error code, unlike the 1/0 of its neighbours. On success *ppAcl and *ppDescriptor are the same
// pool chunk, to be released once through SECURITY_S_FreeACL.
DWORD SECURITY_S_GetACL(const char* pszPath, BYTE** ppAcl, BYTE** ppDescriptor) {
  // Cleared before the parameter checks, so a caller that frees the descriptor after an error
  // passes null.
  if (ppDescriptor) *ppDescriptor = nullptr;
  if (!pszPath || !ppAcl || !ppDescriptor) return ERROR_INVALID_PARAMETER;
  char linuxPath[4096];
  if (!PLAT_MapPath(pszPath, linuxPath, sizeof linuxPath)) return ERROR_INVALID_PARAMETER;
  struct stat st;
  if (stat(linuxPath, &st) != 0) return PLAT_ErrorFromErrnoForPath(errno, linuxPath);
  auto* d = static_cast<BYTE*>(MEM_S_GetChunk(&SECURITY_SecurityDescriptorMemPool));
  if (!d) return SECURITY_ACL_ERROR_NO_MEMORY;
  memset(d, 0, SECURITY_DESCRIPTOR_BUFFER_SIZE);
  struct Entry {
    uint64_t authority;
    DWORD subs[2];
    BYTE count;
    DWORD mask;
  };
  // Translates one class of permission bits; the three masks select the read, write and execute
  // bit of that class.
  auto rights = [](mode_t m, mode_t r, mode_t w, mode_t x) {
    return ((m & r) ? kReadRights : 0) | ((m & w) ? kWriteRights : 0) | ((m & x) ? kExecuteRights : 0);
  };
  // Owner, group and Everyone, as allow entries only, so the rights of a user who matches several
  // add up. Mode 0640 gives the owner 0x1F019F (read, write and owner rights), the group 0x120089,
  // and others 0.
  const Entry entries[3] = {
      {ACC_UNIX_AUTHORITY, {ACC_UNIX_USER_RID, static_cast<DWORD>(st.st_uid)}, 2,
       rights(st.st_mode, S_IRUSR, S_IWUSR, S_IXUSR) | kOwnerRights},
      {ACC_UNIX_AUTHORITY, {ACC_UNIX_GROUP_RID, static_cast<DWORD>(st.st_gid)}, 2,
       rights(st.st_mode, S_IRGRP, S_IWGRP, S_IXGRP)},
      {1, {0, 0}, 1, rights(st.st_mode, S_IROTH, S_IWOTH, S_IXOTH)},
  };
  DWORD off = SECURITY_ACL_HEADER_SIZE;
  WORD count = 0;
  for (const Entry& e : entries) {
    // A class without rights gets no entry; for mode 0640 that leaves two. The owner's mask is
    // never 0 because of the owner rights.
    if (!e.mask) continue;
    BYTE* ace = d + off;
    // The SID is written straight into its place behind header and mask. 16 bytes is the size of
    // the longest one here, with two sub-authorities; Everyone takes 12.
    const DWORD sidLen = ACC_S_BuildSid(e.authority, e.subs, e.count, ace + 8, 16);
    const DWORD aceSize = 8 + sidLen;
    ace[0] = SECURITY_ACCESS_ALLOWED_ACE_TYPE;
    ace[1] = 0;
    StoreLe16(ace + 2, static_cast<uint16_t>(aceSize));
    StoreLe32(ace + 4, e.mask);
    off += aceSize;
    ++count;
  }
  // The header is written last because the total size and the number of entries are known only
  // after the loop.
  d[0] = SECURITY_ACL_REVISION;
  StoreLe16(d + 2, static_cast<uint16_t>(off));
  StoreLe16(d + 4, count);
  *ppAcl = d;
  *ppDescriptor = d;
  return 0;
}

// Takes the descriptor that SECURITY_S_GetACL returned and gives its chunk back; the ACL pointer
// from the same call is invalid afterwards.
int SECURITY_S_FreeACL(BYTE* pDescriptor) {
  if (!pDescriptor) return 0;
  MEM_S_FreeChunk(&SECURITY_SecurityDescriptorMemPool, pDescriptor);
  return 1;
}

// ---------------------------------------------------------------------------
// Privileges

int SECURITY_IsSidInKzAdminGroup(SECURITY_SID_def* psContext, const char* pszControllerAddress, INT* piAnswer) {
  // Returns 1 whenever the parameters are valid, even if the groups could not be read; *piAnswer
  // is then 0. A caller therefore cannot tell "not a member" from "could not find out".
  if (!psContext || !pszControllerAddress || !piAnswer) return 0;
  // Held for the whole check, because the controller, the user and the deadline are set first and
  // used by later calls that do not receive them as arguments.
  M_SemaphoreTake(SECURITY_ProtectionSemaphore);
  *piAnswer = 0;
  SECURITY_ullADCheckDeadline = GetTickCount64() + SECURITY_dwADGroupsWaitMs;
  char groups[SECURITY_AD_GROUPS_TEXT_SIZE];
  // The loop runs once. It exists so that each break lands on the lines that clear the deadline
  // and give the semaphore back.
  do {
    if (!setDomainCotrollerForResolution(pszControllerAddress) ||
        !setUserToFind(psContext->szDomain, psContext->szUserName))
      break;
    if (!SECURITY_GetADGroupsText(groups, sizeof groups)) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_IsSidInKzAdminGroup: Could not rerieve AD groups list.\n");
      break;
    }
    if (!groups[0]) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_IsSidInKzAdminGroup: Rerieved AD groups list is an empty list.\n");
      break;
    }
    char copy[SECURITY_AD_GROUPS_TEXT_SIZE];
    // Keeps the text as it was read for the second method. Both arrays have the same size, so the
    // copy fits.
    strcpy(copy, groups);
    // Result 0 means the user was found in a configured group. Result 3 leads on to the second
    // method if that is switched on; anything else ends the check with answer 0.
    const int found = SECURITY_CreateADGroupsWithThread(groups, nullptr, SCREEN_BY_NONE);
    if (found == 0) {
      *piAnswer = 1;
      break;
    }
    if (found != 3 || !SECURITY_flADSecondMethod) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_IsSidInKzAdminGroup: COM method did not locate user. tes=%d\n", found);
      break;
    }
    // Second method: the account's groups in the host's group database,
    // screened against the configured groups of the host's domain.
    char hostDomain[SECURITY_LOCAL_DOMAIN_SIZE];
    if (!SECURITY_S_GetHostDomainBackground(hostDomain)) break;
    // The domain is put in lower case before it is used to screen the configured groups.
    for (char* p = hostDomain; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    if (SECURITY_CreateADGroupsWithThread(copy, hostDomain, SCREEN_BY_DOMAIN_AND_DONT_OPEN) != 1) break;
    std::unique_ptr<char[]> slots(new (std::nothrow) char[SECURITY_AD_GROUP_SLOTS * SECURITY_AD_GROUP_SLOT_SIZE]());
    DWORD count = 0;
    if (!slots || !SECURITY_GetHostAccountGroups(psContext->szDomain, psContext->szUserName, slots.get(),
                                                 SECURITY_AD_GROUP_SLOTS, &count)) {
      EVENT_LOG_TRACE(4, SECURITY, "SECURITY_IsSidInKzAdminGroup: NetUserGetGroups failed with status:%d.\n", 2221);
      break;
    }
    // One group found in the map settles the answer and ends the loop.
    for (DWORD i = 0; i < count && !*piAnswer; ++i)
      if (checkInMap(slots.get() + i * SECURITY_AD_GROUP_SLOT_SIZE, psContext->szDomain)) *piAnswer = 1;
  } while (false);
  SECURITY_ullADCheckDeadline = 0;
  M_SemaphoreGive(SECURITY_ProtectionSemaphore);
  return 1;
}

// Refreshes the four privilege flags in the context when they have expired. An account of type
// none gets no privileges, and that counts as success. The IsConfigEnable, IsRestoreAdmin and
// IsSuperAdmin calls below all go through here.
int SECURITY_CACHE_GetUserPrivilege(SECURITY_SID_def* psContext) {
  if (!psContext) return 0;
  if (psContext->iAccountType == SECURITY_ACCOUNT_NONE) {
    psContext->iSuperAdmin = psContext->iVolumeRestore = psContext->iFileRestore = psContext->iConfiguration = 0;
    return 1;
  }
  const DWORD lifetime = psContext->iAccountType == SECURITY_ACCOUNT_BRISKO ? SECURITY_PRIVILEGES_LIFETIME_BRISKO
                                                                            : SECURITY_PRIVILEGES_LIFETIME_WINDOWS;
  const DWORD now = SECURITY_Now();
  EVENT_LOG_TRACE(4, SECURITY, "SECURITY_CACHE_UpdateUserPrivilege: CurrentTime=%d .LastTime=%d\n",
                  static_cast<int>(now), static_cast<int>(psContext->dwPrivilegesTime));
  // Time 0 means nothing valid is cached. The difference is unsigned, so it survives a wrap of the
  // clock value.
  if (psContext->dwPrivilegesTime != 0 && now - psContext->dwPrivilegesTime < lifetime) return 1;
  // The check works on local values, so the context changes only when the outcome is known.
  INT super = 0, volume = 0, file = 0, config = 0;
  int ok;
  if (psContext->iAccountType == SECURITY_ACCOUNT_BRISKO) {
    ok = SECURITY_CheckBriskoPrivilege(psContext, &super, &volume, &file, &config);
  } else {
    char address[SECURITY_DC_ADDRESS_SIZE];
    ok = SECURITY_CACHE_GetDomainController(psContext, nullptr, 0, address, sizeof address);
    if (!ok) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CACHE_Internal_CheckUserPrivilege: SECURITY_CACHE_GetDomainController failed\n");
    } else {
      INT admin = 0;
      ok = SECURITY_IsSidInKzAdminGroup(psContext, address, &admin);
      // For a Windows account there is one question, membership in the administrators' group, and
      // its answer sets all four flags.
      super = volume = file = config = admin ? 1 : 0;
    }
  }
  if (!ok) {
    // A failed refresh withdraws the earlier privileges instead of keeping expired ones, and time
    // 0 makes the next call check again.
    psContext->dwPrivilegesTime = 0;
    psContext->iSuperAdmin = psContext->iVolumeRestore = psContext->iFileRestore = psContext->iConfiguration = 0;
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CACHE_UpdateUserPrivilege: SECURITY_CACHE_Internal_CheckUserPrivilege failed.\n");
    return 0;
  }
  psContext->iSuperAdmin = super;
  psContext->iVolumeRestore = volume;
  psContext->iFileRestore = file;
  psContext->iConfiguration = config;
  psContext->dwPrivilegesTime = now;
  EVENT_LOG_TRACE(4, SECURITY, "Get User Privilege: SuperAdmin:%d Restore:%d FileRestore:%d Config:%d\n", super, volume,
                  file, config);
  return 1;
}

// When this returns 0, *piAnswer is not written, so callers preset it. The same holds for the two
// functions after it.
int SECURITY_S_IsConfigEnable(SECURITY_SID_def* psContext, INT* piAnswer) {
  if (!psContext || !piAnswer) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_IsConfigEnable: invalid NULL parameter.\n");
    return 0;
  }
  if (!SECURITY_CACHE_GetUserPrivilege(psContext)) return 0;
  *piAnswer = psContext->iConfiguration;
  return 1;
}

// Any kind other than SECURITY_RESTORE_VOLUMES is answered with the file restore privilege.
int SECURITY_S_IsRestoreAdmin(SECURITY_SID_def* psContext, int iKind, INT* piAnswer) {
  if (!psContext || !piAnswer) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_IsRestoreAdmin: invalid NULL parameter.\n");
    return 0;
  }
  if (!SECURITY_CACHE_GetUserPrivilege(psContext)) return 0;
  *piAnswer = iKind == SECURITY_RESTORE_VOLUMES ? psContext->iVolumeRestore : psContext->iFileRestore;
  return 1;
}

int SECURITY_S_IsSuperAdmin(SECURITY_SID_def* psContext, INT* piAnswer) {
  if (!psContext || !piAnswer) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_IsSuperAdmin: invalid NULL parameter.\n");
    return 0;
  }
  if (!SECURITY_CACHE_GetUserPrivilege(psContext)) return 0;
  *piAnswer = psContext->iSuperAdmin;
  return 1;
}

// ---------------------------------------------------------------------------
// Share lists

int SECURITY_DoesUserHaveAccessToAdministrativeShare(SECURITY_SID_def* psContext, const char* pszServer) {
  (void)pszServer;
  // Builds a list of its own on the stack instead of using the cached one, so it must be freed
  // here. When the build fails, SECURITY_CreateSidList has already emptied it.
  LIST_ENTRY list;
  InitializeHeadList(&list);
  if (!SECURITY_CreateSidList(psContext, nullptr, &list, 1)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_DoesUserHaveAccessToAdministrativeShare: SECURITY_CreateLocalGroupsSidList failed.\n");
    return 0;
  }
  // Membership in any one of the three built-in groups is enough.
  const int member = IsMemberOfBuiltInGroup(&list, &SECURITY_psAdministratorsSID, kAdministratorsAlias) ||
                     IsMemberOfBuiltInGroup(&list, &SECURITY_psBackupOperatorsSID, kBackupOperatorsAlias) ||
                     IsMemberOfBuiltInGroup(&list, &SECURITY_psServerOperatorsSID, kServerOperatorsAlias);
  SECURITY_FreeSidList(&list);
  return member;
}

// Adds up the rights that the shares in the list give the user. When an ACL cannot be evaluated
// the result is 0 and *pdwRights may hold part of the sum, so it must not be used then.
int SECURITY_S_GetEffectiveRightsByShareList(SECURITY_SID_def* psContext, LIST_ENTRY* psList, const char* pszHost,
                                             DWORD* pdwRights, int iMode, const char* pszShareName) {
  if (!psContext || !psList || !pdwRights) return 0;
  *pdwRights = 0;
  // A user whose own machine is the host gets full rights without a look at the shares.
  if (SECURITY_HostIsPeer(pszHost, psContext->szPeerAddress)) {
    *pdwRights = SECURITY_FULL_RIGHTS;
    return 1;
  }
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SECURITY_SHARE_INFO_def, sLink);
    // The mode matters only when a share name is given; with null every entry counts. A drive
    // share is skipped in named mode and counted otherwise. Another share counts in root mode if
    // its path has at most two characters, such as "D:", and in the remaining modes if its name
    // matches.
    if (pszShareName) {
      if (IsDriveShare(s)) {
        if (iMode == SECURITY_SHARE_MODE_NAMED) continue;
      } else if (iMode == SECURITY_SHARE_MODE_ROOT) {
        if (PathHasThirdCharacter(s->szPath)) continue;
      } else {
        // This cleans the name inside the list entry itself, so later users of the list see the
        // cleaned name as well.
        CLCACHE_RemoveIlligalChar(s->szNetName);
        if (strcasecmp(s->szNetName, pszShareName) != 0) continue;
      }
    }
    // A disk share adds what its ACL allows, and nothing when it has no ACL. The type that stands
    // for a missing descriptor adds full rights. A special share adds the change rights for
    // members of the administrative groups, provided a host is named.
    if (s->dwType == SECURITY_SHARE_DISK && s->pAcl) {
      DWORD rights = 0;
      if (!SECURITY_S_GetEffectiveRightsByACL(psContext, pszHost, s->pAcl, &rights)) {
        EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetEffectiveRightsByShareList: failed to get effective rights\n");
        return 0;
      }
      *pdwRights |= rights;
    } else if (s->dwType == SECURITY_SHARE_NO_DESCRIPTOR) {
      *pdwRights |= SECURITY_FULL_RIGHTS;
    } else if (s->dwType == SECURITY_SHARE_SPECIAL && pszHost) {
      if (SECURITY_DoesUserHaveAccessToAdministrativeShare(psContext, pszHost))
        *pdwRights = SECURITY_S_SetShareChangeEnabled(*pdwRights);
    }
  }
  return 1;
}

// Uses the ACL of the first volume entry that has one and ignores the rest. If there is none, the
// result is still 1 but the rights are 0, which a later read check refuses.
int SECURITY_GetEffectiveRightsByShareListACL(SECURITY_SID_def* psContext, LIST_ENTRY* psList, const char* pszHost,
                                              DWORD* pdwRights) {
  if (!psContext || !psList || !pdwRights) return 0;
  *pdwRights = 0;
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SECURITY_SHARE_INFO_def, sLink);
    if (s->dwType != SECURITY_SHARE_VOLUME || !s->pAcl) continue;
    if (!SECURITY_S_GetEffectiveRightsByACL(psContext, pszHost, s->pAcl, pdwRights)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_GetEffectiveRightsByShareListACL: failed to get effective rights\n");
      return 0;
    }
    return 1;
  }
  return 1;
}

// Volume entries and drive shares do not count as named shares, so asking for "C$" finds nothing
// when that share lies on drive C.
int SECURITY_S_CheckIfIsInShareList(LIST_ENTRY* psList, const char* pszName) {
  if (!psList || !pszName) return 0;
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SECURITY_SHARE_INFO_def, sLink);
    if (s->dwType != SECURITY_SHARE_VOLUME && !IsDriveShare(s) && strcasecmp(s->szNetName, pszName) == 0) return 1;
  }
  return 0;
}

int SECURITY_S_GetShareEffectiveRights(SECURITY_SID_def* psContext, const char* pszPath, DWORD* pdwRights) {
  if (!psContext || !pszPath || !pdwRights) return 0;
  LIST_ENTRY* shares = SECURITY_CreateShareInfoListByServerName(nullptr);
  if (!shares) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CreateShareInfoListByServerName: failed to get share data from API\n");
    return 0;
  }
  *pdwRights = 0;
  // Three cases: a local peer has full rights, a path that starts with a backslash depends on the
  // administrative groups alone, and other paths are compared with the shares.
  if (SECURITY_AddressIsLocal(psContext->szPeerAddress)) {
    *pdwRights = SECURITY_FULL_RIGHTS;
  } else if (pszPath[0] == '\\') {
    if (SECURITY_DoesUserHaveAccessToAdministrativeShare(psContext, nullptr))
      *pdwRights = SECURITY_S_SetShareChangeEnabled(*pdwRights);
  } else {
    for (LIST_ENTRY* e = shares->Flink; e != shares; e = e->Flink) {
      auto* s = CONTAINING_RECORD(e, SECURITY_SHARE_INFO_def, sLink);
      // The whole path must match, apart from case; a folder below a shared one does not. Several
      // shares of the same folder add up their rights.
      if (strcasecmp(s->szPath, pszPath) != 0) continue;
      if (s->dwType == SECURITY_SHARE_DISK) {
        // Full rights are the starting value and remain for a share without an ACL. An ACL that
        // cannot be evaluated adds 0 and the loop goes on.
        DWORD rights = SECURITY_FULL_RIGHTS;
        if (s->pAcl && !SECURITY_S_GetEffectiveRightsByACL(psContext, nullptr, s->pAcl, &rights)) rights = 0;
        *pdwRights |= rights;
      } else if (s->dwType == SECURITY_SHARE_NO_DESCRIPTOR) {
        *pdwRights |= SECURITY_FULL_RIGHTS;
      } else if (s->dwType == SECURITY_SHARE_SPECIAL &&
                 SECURITY_DoesUserHaveAccessToAdministrativeShare(psContext, nullptr)) {
        *pdwRights = SECURITY_S_SetShareChangeEnabled(*pdwRights);
      }
    }
  }
  SECURITY_S_FreeShareInfo(shares);
  return 1;
}

// ---------------------------------------------------------------------------
// Restore checks

int SECURITY_S_CheckADUserAccessToServer(SECURITY_SID_def* psContext, const char* pszServer) {
  // The user may reach a server only when the server's domain equals the user's own, ignoring
  // case. An unknown domain is refused too, with a trace.
  if (!psContext || psContext->iAccountType != SECURITY_ACCOUNT_WINDOWS) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckADUserAccessToServer: invalid account type.\n");
    return 0;
  }
  char domain[SECURITY_HOST_DOMAIN_BUFFER_SIZE];
  if (!SECURITY_GetHostDomainName(pszServer, domain, sizeof domain)) domain[0] = 0;
  if (domain[0] && strcasecmp(domain, psContext->szDomain) == 0) return 1;
  // Trusts: this host trusts no domain but its own; another machine's
  // trusts cannot be asked from here.
  if (domain[0]) return 0;
  EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_CheckADUserAccessToServer: DsEnumerateDomainTrusts for %s failed with status:%d\n",
                  OrEmpty(pszServer), ERROR_BAD_NETPATH);
  return 0;
}

int SECURITY_IsFATSnapshot(DWORD dwJobId) {
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  // Preset to a value that the test below does not accept, so a look-up that leaves the field
  // alone does not turn the job into a FAT one.
  info.dwVolumeType = 1;
  if (!JOB_S_GetJOBBrowseInfoFromFileByID(dwJobId, JOB_BROWSE_INFO_FROM_HISTORY, &info, 0, 1)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_IsFATSnapshot: JOB_S_GetJOBBrowseInfoFromFileByID failed.\n");
    return 0;
  }
  return info.dwType == JOB_TYPE_SNAPSHOT && (info.dwVolumeType == 5 || info.dwVolumeType == 10) ? 1 : 0;
}

// Decides whether the user may read the source of a job. A restore administrator passes at once.
// Others need file read rights and, for Windows accounts, share read rights as well, both taken
// from the share list saved with the job.
int SECURITY_S_CheckSource(SECURITY_SID_def* psContext, const char* pszHost, DWORD dwJobId, int iKind) {
  if (!psContext) return 0;
  INT admin = 0;
  if (SECURITY_S_IsRestoreAdmin(psContext, iKind, &admin)) {
    if (admin) return 1;
  } else {
    // Failing to learn the privilege is not a refusal; the ordinary rights are checked instead.
    EVENT_LOG_TRACE(10, SECURITY, "SECURITY_S_CheckSource: SECURITY_S_IsRestoreAdmin failed.\n");
  }
  // Both start as granted and each branch replaces the ones it checks. An account of the other
  // type has no share check, so shareRead keeps its 1 there.
  int fileRead = 1, shareRead = 1;
  if (psContext->iAccountType == SECURITY_ACCOUNT_BRISKO) {
    DWORD rights = 0;
    SECURITY_S_GetEffectiveRightsForBriskoAcount(psContext, pszHost, &rights, iKind);
    fileRead = SECURITY_S_IsFileReadEnabled(rights);
  } else {
    if (pszHost && strcasecmp(pszHost, SECURITY_SAN_LAYOUT_HOST) == 0) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckSource: The user can not restore from SAN_layout.\n");
      return 0;
    }
    if (!SECURITY_S_CheckADUserAccessToServer(psContext, pszHost)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckSource: The user does not have access to server %s.\n", OrEmpty(pszHost));
      return 0;
    }
    char path[64];
    snprintf(path, sizeof path, SECURITY_SHARE_FILE_FORMAT, static_cast<int>(dwJobId));
    LIST_ENTRY* list = SECURITY_S_GetShareListFromFile(path);
    if (!list) return 0;
    DWORD rights = 0;
    // With a null share name every entry of the list counts, whatever the mode.
    if (!SECURITY_S_GetEffectiveRightsByShareList(psContext, list, pszHost, &rights, SECURITY_SHARE_MODE_ROOT, nullptr)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckSource SECURITY_S_GetEffectiveRightsByShareList failed.\n");
      SECURITY_S_FreeShareInfo(list);
      return 0;
    }
    // Must be read here, because the volume check below writes its own result into the same
    // variable.
    shareRead = SECURITY_S_IsShareReadEnabled(rights);
    // A FAT volume has no file permissions to check, so fileRead keeps its 1 and the share rights
    // alone decide.
    if (!SECURITY_IsFATSnapshot(dwJobId)) {
      if (!SECURITY_GetEffectiveRightsByShareListACL(psContext, list, pszHost, &rights)) {
        EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckSource SECURITY_GetEffectiveRightsByShareListACL failed.\n");
        SECURITY_S_FreeShareInfo(list);
        return 0;
      }
      fileRead = SECURITY_S_IsFileReadEnabled(rights);
    }
    SECURITY_S_FreeShareInfo(list);
  }
  if (fileRead && shareRead) return 1;
  EVENT_LOG_TRACE(12, SECURITY, "SECURITY_S_CheckSource The user does not have the requeted %s %s permissions.\n",
                  fileRead ? "" : "ACMM_L", shareRead ? "" : "Share");
  return 0;
}

// Decides whether the user may write to a drive as a whole. Restore administrators pass; others
// need every block-level write right, taken from the ACL of the drive's root folder for Windows
// accounts.
int SECURITY_S_CheckDestination(SECURITY_SID_def* psContext, const char* pszHost, char cDriveLetter, int iKind) {
  if (!psContext) return 0;
  char root[4] = {cDriveLetter, ':', '\\', 0};
  bool withoutAcls = false;
  char linuxRoot[4096];
  struct statfs fs;
  // Letter 0 means no drive was given, and the file system is not asked. If the path cannot be
  // mapped or statfs fails, the volume is treated as one with ACLs.
  if (cDriveLetter && PLAT_MapPath(root, linuxRoot, sizeof linuxRoot) && statfs(linuxRoot, &fs) == 0) {
    const auto type = static_cast<DWORD>(fs.f_type);
    withoutAcls = type == MSDOS_SUPER_MAGIC || type == kExfatMagic;
  }
  INT admin = 0;
  if (SECURITY_S_IsRestoreAdmin(psContext, iKind, &admin) && admin) return 1;
  DWORD rights = 0;
  if (psContext->iAccountType == SECURITY_ACCOUNT_BRISKO) {
    SECURITY_S_GetEffectiveRightsForBriskoAcount(psContext, pszHost, &rights, iKind);
  } else {
    // Without ACLs there is nothing that could grant a Windows user the right, so the answer is
    // no. Administrators have already passed above.
    if (withoutAcls) return 0;
    if (!SECURITY_S_CheckADUserAccessToServer(psContext, pszHost)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckDestination: The user does not have access to destination server %s.\n",
                      OrEmpty(pszHost));
      return 0;
    }
    BYTE* acl = nullptr;
    BYTE* descriptor = nullptr;
    const DWORD result = SECURITY_S_GetACL(root, &acl, &descriptor);
    if (result != 0) {
      if (result == SECURITY_ACL_ERROR_TOO_LARGE) CLOG_Add(SECURITY_CLOG_DESCRIPTOR_TOO_LARGE, cDriveLetter);
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckDestination: SECURITY_S_GetACL failed dwResult:%d.\n",
                      static_cast<int>(result));
      return 0;
    }
    const int ok = SECURITY_S_GetEffectiveRightsByACL(psContext, pszHost, acl, &rights);
    // Released before the result is looked at, so both outcomes give the chunk back; acl points
    // into the same chunk and must not be used after this.
    SECURITY_S_FreeACL(descriptor);
    if (!ok) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_CheckDestination SECURITY_GetEffectiveRightsByShareListACL failed.\n");
      return 0;
    }
  }
  if (SECURITY_S_IsBlockLevelWriteEnabled(rights)) return 1;
  EVENT_LOG_TRACE(12, SECURITY, "SECURITY_S_CheckDestination The user does not have the requered ACL permissions.\n");
  return 0;
}

// Checks as much of a restore as can be decided at this point. *piDestinationLeft becomes 0 when
// nothing remains to be checked at the destination and 1 when the caller still has to have it
// checked.
int SECURITY_S_CheckPermissionsOnQuelmServer(SECURITY_SID_def* psContext, const char* pszSourceHost,
                                             const char* pszDestinationHost, DWORD dwJobId, int iKind,
                                             INT* piDestinationLeft) {
  if (!psContext || !pszSourceHost || !pszDestinationHost || !piDestinationLeft) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckPermissionsOnQuelmServer: Invalid NULL parameter\n");
    return 0;
  }
  INT admin = 0;
  if (SECURITY_S_IsRestoreAdmin(psContext, iKind, &admin) && admin) {
    *piDestinationLeft = 0;
    return 1;
  }
  if (psContext->iAccountType == SECURITY_ACCOUNT_BRISKO) {
    *piDestinationLeft = 0;
    // Drive letter 0 is enough here, because the rights of this account type are looked up by host
    // and kind and not from a drive's ACL.
    return SECURITY_S_CheckSource(psContext, pszSourceHost, dwJobId, iKind) &&
           SECURITY_S_CheckDestination(psContext, pszDestinationHost, 0, iKind);
  }
  *piDestinationLeft = 1;
  // For Windows accounts only the destination's domain is compared here, ahead of the source
  // check, which has to read the job's share list; the drive's ACL is what remains.
  if (!SECURITY_S_CheckADUserAccessToServer(psContext, pszDestinationHost)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_CheckPermissionsOnQuelmServer: The user does not have access to server %s.\n",
                    pszDestinationHost);
    return 0;
  }
  return SECURITY_S_CheckSource(psContext, pszSourceHost, dwJobId, iKind);
}
