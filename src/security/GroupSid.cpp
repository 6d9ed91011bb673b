// Group SID lists, the Everyone group, privileges and impersonation.
#include "security/GroupSid.h"

#include "platform/Accounts.h"
#include "platform/LastError.h"
#include "platform/Ldap.h"
#include "platform/Pam.h"
#include "security/AdGroups.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <cstring>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <strings.h>
#include <string>
#include <vector>

namespace {

// Copies one SID into a pool chunk and links it at the head, so the SID added last is found first.
// A length of 0 or above the buffer size, or an empty pool, gives 0 and leaves the list unchanged.
// Duplicates are not looked for; they cost a chunk but do not change a membership test.
int AddSid(LIST_ENTRY* psList, const BYTE* pSid, DWORD dwLength) {
  if (dwLength == 0 || dwLength > SECURITY_SID_BUFFER_SIZE) return 0;
  auto* e = static_cast<SECURITY_SID_LIST*>(MEM_S_GetChunk(&SECURITY_SID_LISTMemPool));
  if (!e) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CreateSidList: Error could not allocate from Mem Pool for SECURITY_SID_LIST.\n");
    return 0;
  }
  // A pool chunk may still hold the bytes of an earlier entry, and a shorter SID would leave some
  // of them behind it.
  memset(e->abySid, 0, sizeof e->abySid);
  memcpy(e->abySid, pSid, dwLength);
  InsertHeadList(psList, &e->sLink);
  return 1;
}

// The gids of the account's groups in the host's group database.
bool HostAccountGids(const char* pszDomain, const char* pszUser, std::vector<gid_t>* pGids, std::vector<std::string>* pNames) {
  char account[PAM_ACCOUNT_NAME_SIZE];
  if (!PAM_S_ResolveAccountName(pszDomain, pszUser, account, sizeof account)) return false;
  // One scratch buffer serves both the account and the group look-ups. Reusing it is possible
  // because only pw.pw_gid, a plain number, is needed from the account record after this call.
  std::vector<char> buf(16384);
  struct passwd pw, *pr = nullptr;
  // getpwnam_r returns 0 for an unknown account too and then sets the result pointer to null, so
  // both must be tested.
  if (getpwnam_r(account, &pw, buf.data(), buf.size(), &pr) != 0 || !pr) return false;
  int n = 64;
  std::vector<gid_t> gids(static_cast<size_t>(n));
  // When the array is too small, getgrouplist returns -1 and puts the number of groups it needs
  // into n.
  if (getgrouplist(account, pw.pw_gid, gids.data(), &n) < 0) {
    // Too many for the first try: once more with room for all (up to the cap).
    if (n > SECURITY_MAX_NSS_GROUPS) n = SECURITY_MAX_NSS_GROUPS;
    gids.resize(static_cast<size_t>(n));
    // A second failure means that the cap cut the list, and n again holds the full count. For 1500
    // groups the array has 1024 entries while n comes back as 1500, so n is put back to 1024 to
    // keep the resize below from adding empty gids.
    if (getgrouplist(account, pw.pw_gid, gids.data(), &n) < 0) n = static_cast<int>(gids.size());
  }
  if (n < 0) n = 0;
  gids.resize(static_cast<size_t>(n));
  *pGids = gids;
  // Names are wanted by SECURITY_GetHostAccountGroups alone; the SID lists pass null and save one
  // look-up per group. A gid without a group record gives no name, so this list can be shorter
  // than the gids.
  if (pNames) {
    pNames->clear();
    for (gid_t g : gids) {
      struct group gr, *gp = nullptr;
      if (getgrgid_r(g, &gr, buf.data(), buf.size(), &gp) == 0 && gp) pNames->push_back(gr.gr_name);
    }
  }
  return true;
}

// Turns each gid into a SID of two sub-authorities, for example gid 100 into S-1-22-2-100. A SID
// that cannot be built or stored is left out and the result is still 1, so one bad group does not
// cost the user the others.
int AddGroupGids(const std::vector<gid_t>& gids, LIST_ENTRY* psList) {
  for (gid_t g : gids) {
    BYTE sid[SECURITY_SID_BUFFER_SIZE];
    const DWORD subs[2] = {ACC_UNIX_GROUP_RID, static_cast<DWORD>(g)};
    const DWORD len = ACC_S_BuildSid(ACC_UNIX_AUTHORITY, subs, 2, sid, sizeof sid);
    if (len) AddSid(psList, sid, len);
  }
  return 1;
}

// A null or empty name means this machine, and so does one made of backslashes alone. Leading
// backslashes are dropped before the comparison, so "\\localhost" and "LOCALHOST" both match.
bool IsThisMachine(const char* pszServer) {
  if (!pszServer || !*pszServer) return true;
  while (*pszServer == '\\') ++pszServer;
  if (!*pszServer) return true;
  return strcasecmp(pszServer, ACC_S_ComputerName().c_str()) == 0 || strcasecmp(pszServer, "localhost") == 0;
}

}  // namespace

// Fills fixed-size slots from the start without gaps: slot i begins at i *
// SECURITY_AD_GROUP_SLOT_SIZE and holds a terminated name. On failure *pdwCount is not written, so
// callers preset it.
int SECURITY_GetHostAccountGroups(const char* pszDomain, const char* pszUser, char* pszSlots, DWORD dwMax,
                                  DWORD* pdwCount) {
  if (!pszUser || !pszSlots || !pdwCount) return 0;
  std::vector<gid_t> gids;
  std::vector<std::string> names;
  if (!HostAccountGids(pszDomain, pszUser, &gids, &names)) return 0;
  DWORD n = 0;
  for (const std::string& name : names) {
    if (n >= dwMax) break;
    // A name needs room for its terminator as well. One that does not fit is skipped instead of
    // cut, because a cut name could equal that of another group; n stays put, so the next name
    // takes the slot.
    if (name.size() >= SECURITY_AD_GROUP_SLOT_SIZE) continue;
    memcpy(pszSlots + n * SECURITY_AD_GROUP_SLOT_SIZE, name.c_str(), name.size() + 1);
    ++n;
  }
  *pdwCount = n;
  return 1;
}

// Gives each entry back to the pool. The entry is unlinked before it is freed, since its link
// fields lie inside the chunk. The head must have been initialised, even when nothing was ever
// added.
int SECURITY_FreeSidList(LIST_ENTRY* psList) {
  if (!psList) return 0;
  while (!IsListEmpty(psList)) {
    LIST_ENTRY* e = RemoveHeadList(psList);
    MEM_S_FreeChunk(&SECURITY_SID_LISTMemPool, CONTAINING_RECORD(e, SECURITY_SID_LIST, sLink));
  }
  return 1;
}

// The list is circular, so the walk ends when it is back at the head. EqualSid takes the lengths
// from the SIDs themselves, so pSid must point to a complete SID.
int SECURITY_IsInSIDList(const BYTE* pSid, LIST_ENTRY* psList) {
  if (!pSid || !psList) {
    EVENT_LOG_TRACE(16, SECURITY, "SECURITY_IsInSIDList - Invalid NULL parameter.\n");
    return 0;
  }
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    auto* s = CONTAINING_RECORD(e, SECURITY_SID_LIST, sLink);
    if (EqualSid(const_cast<BYTE*>(pSid), s->abySid)) return 1;
  }
  return 0;
}

// *pdwSizeInOut is the room in the buffer on entry and the length of the SID on success. S-1-1-0
// has one sub-authority: 8 bytes plus 4 makes 12.
int SECURITY_GetEveryoneSid(BYTE* pSidOut, DWORD* pdwSizeInOut) {
  if (!pSidOut || !pdwSizeInOut) return 0;
  if (*pdwSizeInOut < SECURITY_EVERYONE_SID_LENGTH) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_GetEveryoneSid: buffer too short.\n");
    return 0;
  }
  const DWORD sub = 0;
  const DWORD len = ACC_S_BuildSid(1, &sub, 1, pSidOut, *pdwSizeInOut);
  if (!len) return 0;
  *pdwSizeInOut = len;
  return 1;
}

int SECURITY_AddEveryoneSidToList(SECURITY_SID_def* psContext, LIST_ENTRY* psList) {
  (void)psContext;
  BYTE sid[SECURITY_SID_BUFFER_SIZE];
  DWORD len = sizeof sid;
  if (!SECURITY_GetEveryoneSid(sid, &len)) return 0;
  return AddSid(psList, sid, len);
}

int SECURITY_S_GetEveryoneGroupName(const char* pszDomain, char* pszNameOut) {
  if (!pszNameOut) return 0;
  BYTE sid[SECURITY_SID_BUFFER_SIZE];
  DWORD len = sizeof sid;
  if (!SECURITY_GetEveryoneSid(sid, &len)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetEveryoneGroupName: Error could not get Everyone SID.\n");
    return 0;
  }
  char dcName[SECURITY_TEXT_SIZE], dcAddress[SECURITY_DC_ADDRESS_SIZE];
  // The call succeeds only if a controller can be found for the domain; the name itself then comes
  // from looking up the SID.
  if (!SECURITY_sysGetDomainController(pszDomain, dcName, sizeof dcName, dcAddress, sizeof dcAddress)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetEveryoneGroupName: SECURITY_sysGetDomainController failed\n");
    return 0;
  }
  std::string name, domain;
  if (!ACC_S_LookupSid(sid, &name, &domain, nullptr)) {
    EVENT_LOG_TRACE(4, SECURITY, "SECURITY_S_GetEveryoneGroupName: LookupAccountSid returned: %d\n", ERROR_NONE_MAPPED);
    return 0;
  }
  // The copy is bounded by SECURITY_TEXT_SIZE, not by a size from the caller, so pszNameOut must
  // have that much room.
  SECURITY_CopyText(pszNameOut, SECURITY_TEXT_SIZE, name.c_str());
  return 1;
}

int SECURITY_InsertSidToListByGroupName(SECURITY_SID_def* psContext, const char* pszGroupName, const char* pszDomain,
                                        const char* pszControllerName, const char* pszControllerAddress,
                                        LIST_ENTRY* psList) {
  (void)psContext;
  // The controller's address is preferred to its name. A name of a single backslash counts as no
  // name, and with neither one the look-up gets a null machine.
  const char* machine = pszControllerAddress && *pszControllerAddress ? pszControllerAddress
                        : (pszControllerName && strcmp(pszControllerName, "\\") != 0) ? pszControllerName
                                                                                      : nullptr;
  BYTE sid[SECURITY_SID_BUFFER_SIZE];
  DWORD len = sizeof sid, use = 0;
  if (!SECURITY_sysGetAccountSID(pszGroupName, pszDomain, machine, sid, &len, &use)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_InsertSidToString: SECURITY_sysGetAccountSID failed.\n");
    return 0;
  }
  if (len > SECURITY_SID_BUFFER_SIZE) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_InsertSidToListByGroupName: invalid SID length.\n");
    return 0;
  }
  return AddSid(psList, sid, len);
}

// Asks the directory first when one is configured and falls back to the host's group database if
// the slots cannot be allocated or the directory gives no answer. An answer with zero groups is
// still an answer and ends the search.
int SECURITY_CreateGlobalGroupsSidList(SECURITY_SID_def* psContext, const char* pszDomain,
                                       const char* pszControllerName, const char* pszControllerAddress,
                                       LIST_ENTRY* psList) {
  if (LDAP_S_IsConfigured()) {
    std::unique_ptr<char[]> slots(new (std::nothrow) char[SECURITY_AD_GROUP_SLOTS * SECURITY_AD_GROUP_SLOT_SIZE]());
    DWORD count = 0;
    if (slots && SECURITY_GetObjectGroups(psContext->szDomain, psContext->szUserName, slots.get(), &count)) {
      // The result of each insertion is ignored on purpose of the loop: a group whose SID cannot
      // be found is left out and the rest are still added.
      for (DWORD i = 0; i < count; ++i)
        SECURITY_InsertSidToListByGroupName(psContext, slots.get() + i * SECURITY_AD_GROUP_SLOT_SIZE, pszDomain,
                                            pszControllerName, pszControllerAddress, psList);
      return 1;
    }
  }
  std::vector<gid_t> gids;
  if (!HostAccountGids(psContext->szDomain, psContext->szUserName, &gids, nullptr)) {
    EVENT_LOG_TRACE(18, SECURITY,
                    "SECURITY_CreateGlobalGroupsSidList: NetUserGetGroups failed for user %s (dc server %s) with status:%d.\n",
                    psContext->szUserName, pszControllerName ? pszControllerName : "", NERR_UserNotFound);
    return 0;
  }
  return AddGroupGids(gids, psList);
}

int SECURITY_CreateLocalGroupsSidList(SECURITY_SID_def* psContext, const char* pszDomain, const char* pszServer,
                                      const char* pszAddress, LIST_ENTRY* psList) {
  (void)pszAddress;
  std::vector<gid_t> gids;
  // Another machine's name fails here before the group database is asked; the trace below tells
  // the two failures apart by their status.
  if (!IsThisMachine(pszServer) || !HostAccountGids(psContext->szDomain, psContext->szUserName, &gids, nullptr)) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CreateLocalGroupsSidList: NetUserGetLocalGroups failed for domain %s with status:%d.\n",
                    pszDomain ? pszDomain : "", IsThisMachine(pszServer) ? NERR_UserNotFound : ERROR_BAD_NETPATH);
    return 0;
  }
  return AddGroupGids(gids, psList);
}

// Adds the user's own SID first, then Everyone (global list only), then the groups. With head
// insertion, groups 10 and 20 give the order 20, 10, Everyone, user. The list must be initialised
// and empty on entry, and it is emptied again when a later step fails, so callers never see half a
// list.
int SECURITY_CreateSidList(SECURITY_SID_def* psContext, const char* pszServer, LIST_ENTRY* psList, int iGlobal) {
  if (!psContext || !psList) return 0;
  if (!AddSid(psList, psContext->abySid, psContext->dwSidLength)) return 0;
  int ok;
  if (iGlobal) {
    // A missing Everyone entry is traced but does not stop the list from being built.
    if (!SECURITY_AddEveryoneSidToList(psContext, psList))
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CreateSidList: SECURITY_AddEveryoneSidToList failed.\n");
    char dcName[SECURITY_TEXT_SIZE], dcAddress[SECURITY_DC_ADDRESS_SIZE];
    if (!SECURITY_CACHE_GetDomainController(psContext, dcName, sizeof dcName, dcAddress, sizeof dcAddress)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CreateSidList: SECURITY_CACHE_GetDomainController failed.\n");
      SECURITY_FreeSidList(psList);
      return 0;
    }
    ok = SECURITY_CreateGlobalGroupsSidList(psContext, psContext->szDomain, dcName, dcAddress, psList);
  } else {
    ok = SECURITY_CreateLocalGroupsSidList(psContext, psContext->szDomain, pszServer, nullptr, psList);
  }
  if (!ok) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CreateSidList: SECURITY_Create%sGroupsSidList failed.\n",
                    iGlobal ? "Global" : "Local");
    SECURITY_FreeSidList(psList);
    return 0;
  }
  return 1;
}

// The returned list belongs to the context. A later call may free and rebuild its entries, so
// callers must not keep pointers to them.
LIST_ENTRY* SECURITY_CACHE_GetGlobalSIDList(SECURITY_SID_def* psContext) {
  if (!psContext) return nullptr;
  const DWORD now = SECURITY_Now();
  // Time 0 marks a list that was never built or whose last build failed. The unsigned difference
  // stays right when the clock value wraps. With a lifetime of 300, a list built at 1000 is reused
  // at 1299 and rebuilt at 1300.
  if (psContext->dwGlobalSidListTime == 0 || now - psContext->dwGlobalSidListTime >= SECURITY_SID_LIST_LIFETIME) {
    SECURITY_FreeSidList(&psContext->sGlobalSidList);
    if (!SECURITY_CreateSidList(psContext, nullptr, &psContext->sGlobalSidList, 1)) {
      // The old entries are already gone, so the time is cleared to make the next call try again.
      psContext->dwGlobalSidListTime = 0;
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CACHE_UpdateGlobalSIDList: SECURITY_CreateSidList failed.\n");
      return nullptr;
    }
    psContext->dwGlobalSidListTime = now;
    EVENT_LOG_TRACE(4, SECURITY, "SECURITY_CACHE_UpdateGlobalSIDList: SID List updated in cache.\n");
  }
  return &psContext->sGlobalSidList;
}

// Keeps one list per server name, compared without regard to case; a null name is stored as the
// empty one. The entry used last is moved to the front, which shortens the search for repeated
// checks on one server.
LIST_ENTRY* SECURITY_CACHE_GetLocalSIDList(SECURITY_SID_def* psContext, const char* pszServer) {
  if (!psContext) return nullptr;
  const char* server = pszServer ? pszServer : "";
  SECURITY_LOCAL_GROUPS_ENTRY_def* found = nullptr;
  for (LIST_ENTRY* e = psContext->sLocalSidLists.Flink; e != &psContext->sLocalSidLists; e = e->Flink) {
    auto* entry = CONTAINING_RECORD(e, SECURITY_LOCAL_GROUPS_ENTRY_def, sLink);
    if (strcasecmp(entry->szServerName, server) == 0) {
      found = entry;
      break;
    }
  }
  if (found) {
    RemoveEntryList(&found->sLink);
  } else {
    found = static_cast<SECURITY_LOCAL_GROUPS_ENTRY_def*>(MEM_S_GetChunk(&SECURITY_LocalGroupsSIDListMemPool));
    if (!found) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CACHE_UpdateLocalSIDList: error in memory allocation\n");
      return nullptr;
    }
    // Zeroing also sets dwTime to 0, so the new entry counts as expired and is filled below.
    memset(found, 0, sizeof *found);
    SECURITY_CopyText(found->szServerName, sizeof found->szServerName, server);
    InitializeHeadList(&found->sSidList);
  }
  InsertHeadList(&psContext->sLocalSidLists, &found->sLink);
  const DWORD now = SECURITY_Now();
  if (found->dwTime == 0 || now - found->dwTime >= SECURITY_SID_LIST_LIFETIME) {
    SECURITY_FreeSidList(&found->sSidList);
    // The look-up names a server as "\\server"; the cache keeps the name given.
    char named[SECURITY_TEXT_SIZE + 2];
    // "nas" becomes "\\nas", while a name that already has the prefix is taken as it is. An empty
    // name must stay empty, because that is how IsThisMachine recognises this machine.
    if (*server && strncmp(server, "\\\\", 2) != 0)
      snprintf(named, sizeof named, "\\\\%s", server);
    else
      SECURITY_CopyText(named, sizeof named, server);
    if (!SECURITY_CreateSidList(psContext, named, &found->sSidList, 0)) {
      // The empty entry stays linked in the context; with time 0 the next request for this server
      // builds it again.
      found->dwTime = 0;
      EVENT_LOG_TRACE(16, SECURITY, "SECURITY_CACHE_UpdateLocalSIDList: SECURITY_CreateSidList failed.\n");
      return nullptr;
    }
    found->dwTime = now;
  }
  return &found->sSidList;
}

int SECURITY_InitPrivileges(void) {
  if (!SECURITY_SetPrivilege(nullptr, SECURITY_CHANGE_NOTIFY_PRIVILEGE, 1)) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_InitPrivileges: set SE_CHANGE_NOTIFY_NAME privilege failed\n");
    return 0;
  }
  return 1;
}

int SECURITY_SetPrivilege(HANDLE hToken, const char* pszPrivilegeName, int iEnable) {
  (void)hToken;
  (void)iEnable;
  // Traversing folders needs no privilege on this host; no other privilege exists here.
  if (pszPrivilegeName && strcmp(pszPrivilegeName, SECURITY_CHANGE_NOTIFY_PRIVILEGE) == 0) return 1;
  // Reached for a null name and for every name other than the change-notify privilege, whether it
  // was to be enabled or disabled.
  EVENT_LOG_TRACE(18, SECURITY, "SECURITY_SetPrivilege - ml_LookupPrivilegeValue error: %u\n", 1313u);
  return 0;
}

int SECURITY_Impersonate(void) { return 0; }
