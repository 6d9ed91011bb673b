// Security contexts and login.
#include "security/Security.h"

#include "foundation/QuelmThread.h"
#include "platform/Accounts.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/Ldap.h"
#include "platform/Pam.h"
#include "security/AdGroups.h"
#include "security/GroupSid.h"
#include "security/Rights.h"
#include "security/Shares.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <grp.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <string>
#include <vector>

// Turns a user name, domain and password into a security context taken from a pool, and holds the
// look-ups of accounts, domain controllers and addresses that this needs. Accounts of the built-in
// domain are checked against the users file; others are checked by PAM and then resolved through
// NSS to a SID built from their uid or gid. The interactive log-on passes its host-account check
// to one login thread through SECURITY_MSGQ and waits on a semaphore for the answer.
// SECURITY_S_Init must succeed before a context can be allocated, and a context handed to a caller
// goes back through SECURITY_S_FreeSID.
M_SEMAPHORE_HANDLE_def* SECURITY_ProtectionSemaphore = nullptr;
MSGQ_def* SECURITY_MSGQ = nullptr;
// Null while no login thread runs. SECURITY_S_Stop clears it, and a later SECURITY_S_Init takes
// that as the sign to start the thread again.
HANDLE SECURITY_dwCyclicThreadHandle = nullptr;
// Time in seconds of the last access-denied warning; 0 means none was written yet, so the first
// failure is logged at once.
Relaxed<DWORD> SECURITY_dwLastFailedToGetSecurityInformationPrintout = 0;
// Set once the pools, the queue and the login thread exist. SECURITY_AllocateSID refuses to work
// while it is 0.
Published<DWORD> SECURITY_flInitialized = 0;
MEM_POOL_def SECURITY_SIDMemPool;
MEM_POOL_def SECURITY_ACL_LISTMemPool;
MEM_POOL_def SECURITY_DOMAIN_INFOMemPool;
MEM_POOL_def SECURITY_DOMAIN_LISTMemPool;
MEM_POOL_def SECURITY_SERVER_INFOMemPool;
MEM_POOL_def SECURITY_SERVER_INFO_LISTMemPool;
MEM_POOL_def SECURITY_SHARE_INFOMemPool;
MEM_POOL_def SECURITY_SHARE_INFO_LISTMemPool;
MEM_POOL_def SECURITY_SID_LISTMemPool;
MEM_POOL_def SECURITY_LocalGroupsSIDListMemPool;
MEM_POOL_def SECURITY_SecurityDescriptorMemPool;

namespace {

// One row of the pool table in SECURITY_S_Init. The loop there passes the fields on in this order,
// so another pool needs only another row.
struct PoolSpec {
  MEM_POOL_def* pool;
  DWORD size;
  DWORD initial;
  DWORD growth;
  const char* name;
};

}  // namespace

// ---------------------------------------------------------------------------
// Helpers shared by the security folder

DWORD SECURITY_Now(void) { return static_cast<DWORD>(time(nullptr)); }

// Returns 1 when the whole text fitted and 0 when it was cut or there is no buffer. A null input
// counts as empty, and any buffer of at least one byte ends up terminated. With size 4, "abc" is
// copied whole and gives 1, while "abcd" is stored as "abc" and gives 0.
int SECURITY_CopyText(char* pszOut, size_t dwSize, const char* pszIn) {
  if (!pszOut || dwSize == 0) return 0;
  if (!pszIn) pszIn = "";
  // Bounding the scan by dwSize means a long input is read no further than the output could hold.
  size_t n = strnlen(pszIn, dwSize);
  int whole = n < dwSize;
  if (!whole) n = dwSize - 1;
  memcpy(pszOut, pszIn, n);
  pszOut[n] = 0;
  return whole;
}

// Gives 0 when the machine has no name or when the name does not fit; in the second case the
// buffer holds the cut name.
int SECURITY_GetLocalHostDomain(char* pszOut, DWORD dwSize) {
  const std::string name = ACC_S_ComputerName();
  if (name.empty()) return 0;
  return SECURITY_CopyText(pszOut, dwSize, name.c_str());
}

// Answers 1 when a numeric address is a loop-back address or sits on an interface of this machine.
// A host name gives 0, because the text is only parsed and not resolved.
int SECURITY_AddressIsLocal(const char* pszAddress) {
  if (!pszAddress || !*pszAddress) return 0;
  unsigned char want[16];
  int family = AF_INET;
  if (inet_pton(AF_INET, pszAddress, want) != 1) {
    if (inet_pton(AF_INET6, pszAddress, want) != 1) return 0;
    family = AF_INET6;
  }
  if (family == AF_INET && want[0] == 127) return 1;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (family == AF_INET6 && memcmp(want, kLoop6, 16) == 0) return 1;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int found = 0;
  for (struct ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may have no address at all, and the casts below are right only for an entry of
    // the wanted family.
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    const void* a = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                                      : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
    // Compares the bare address bytes, 4 for IPv4 and 16 for IPv6; the rest of the socket address
    // plays no part.
    found = memcmp(a, want, family == AF_INET ? 4 : 16) == 0;
  }
  freeifaddrs(list);
  return found;
}

// Resolves the host name and answers 1 when one of its addresses equals the peer address. The peer
// must be numeric; an empty argument or a name that does not resolve gives 0. The call may wait
// for the resolver.
int SECURITY_HostIsPeer(const char* pszHost, const char* pszPeerAddress) {
  if (!pszHost || !*pszHost || !pszPeerAddress || !*pszPeerAddress) return 0;
  unsigned char peer[16];
  int family = AF_INET;
  if (inet_pton(AF_INET, pszPeerAddress, peer) != 1) {
    if (inet_pton(AF_INET6, pszPeerAddress, peer) != 1) return 0;
    family = AF_INET6;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Asking only for the peer's family leaves out addresses that could not match.
  hints.ai_family = family;
  // With one socket type given, the resolver does not repeat an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(pszHost, nullptr, &hints, &res) != 0) return 0;
  int found = 0;
  for (struct addrinfo* a = res; a && !found; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      found = memcmp(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, peer, 4) == 0;
    else if (a->ai_family == AF_INET6)
      found = memcmp(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, peer, 16) == 0;
  }
  freeaddrinfo(res);
  return found;
}

// Limits the access-denied log entry to one per SECURITY_ACCESS_DENIED_WARNING_INTERVAL seconds.
// The result is 1 whether or not an entry was written, so it tells the caller nothing about that.
int SECURITY_FailedToGetSecurityInformation(void) {
  const DWORD now = SECURITY_Now();
  // The unsigned subtraction stays right when the seconds counter wraps: a last entry at
  // 0xFFFFFFF0 and a present time of 0x10 give 0x20, or 32 seconds.
  if (SECURITY_dwLastFailedToGetSecurityInformationPrintout == 0 ||
      now - SECURITY_dwLastFailedToGetSecurityInformationPrintout >= SECURITY_ACCESS_DENIED_WARNING_INTERVAL) {
    SECURITY_dwLastFailedToGetSecurityInformationPrintout = now;
    CLOG_Add(SECURITY_CLOG_ACCESS_DENIED);
  }
  return 1;
}

void SECURITY_PrintSIDToTrace(const SECURITY_SID_def* psContext) {
  if (!psContext) return;
  EVENT_LOG_TRACE(4, SECURITY, "User %s/%s on %s %s \n", psContext->szDomain, "", psContext->szClientHost,
                  psContext->iSuperAdmin ? "(Admin)" : " ");
}

// ---------------------------------------------------------------------------
// Accounts of the host

namespace {

// A null or empty domain counts as the host's own, and case is ignored. Both the spelling of
// account names and the choice of a domain controller depend on this answer.
bool IsHostDomain(const char* pszDomain) {
  if (!pszDomain || !*pszDomain) return true;
  return strcasecmp(pszDomain, ACC_S_ComputerName().c_str()) == 0;
}

// The names under which NSS may know the account: the plain name in the
// host's own domain, the qualified forms in any other.
std::vector<std::string> AccountNames(const char* pszName, const char* pszDomain) {
  std::vector<std::string> names;
  if (IsHostDomain(pszDomain)) {
    names.push_back(pszName);
  } else {
    names.push_back(std::string(pszDomain) + "\\" + pszName);
    names.push_back(std::string(pszName) + "@" + pszDomain);
  }
  return names;
}

// Splits a name NSS gave ("DOMAIN\user", "user@DOMAIN" or "user") into the
// account's name and domain.
void SplitAccountName(const std::string& full, std::string* name, std::string* domain) {
  // The backslash form is tried before the @ form, and the @ form is split at its last @. So
  // "CORP\a@b" gives name "a@b" in CORP, and "a@b@CORP" gives the same.
  size_t bs = full.find('\\');
  size_t at = full.rfind('@');
  if (bs != std::string::npos) {
    *domain = full.substr(0, bs);
    *name = full.substr(bs + 1);
  } else if (at != std::string::npos) {
    *name = full.substr(0, at);
    *domain = full.substr(at + 1);
  } else {
    *name = full;
    *domain = ACC_S_ComputerName();
  }
}

}  // namespace

// Tries each spelling of the name first as a user and then as a group, and builds a SID with two
// sub-authorities: the kind of account and its uid or gid. A user with uid 1000 gets
// ACC_UNIX_USER_RID and 1000. The size argument holds the buffer's capacity on entry and the SID's
// length on success; on failure it is unchanged. pdwSidUseOut may be null.
int SECURITY_sysGetAccountSID(const char* pszUser, const char* pszDomain, const char* pszSystem, BYTE* pSidOut,
                              DWORD* pdwSidSizeInOut, DWORD* pdwSidUseOut) {
  (void)pszSystem;  // every account of this host is resolved through its own NSS
  if (!pszUser || !*pszUser) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_sysGetAccountSID: empty account name.\n");
    return 0;
  }
  if (!pSidOut || !pdwSidSizeInOut) return 0;
  // Space for the strings of one NSS entry, used by both look-ups. An entry that needs more makes
  // the look-up fail, and the name is then treated as unknown.
  std::vector<char> buf(16384);
  for (const std::string& name : AccountNames(pszUser, pszDomain)) {
    // A name that is too long is skipped and not cut, since a shortened name could belong to
    // another account.
    if (name.size() >= SECURITY_ACCOUNT_BUFFER_SIZE) continue;
    struct passwd pw, *pr = nullptr;
    struct group gr, *gp = nullptr;
    DWORD subs[2];
    DWORD use;
    // Users come before groups, so a name that is both resolves to the user.
    if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &pr) == 0 && pr) {
      subs[0] = ACC_UNIX_USER_RID;
      subs[1] = static_cast<DWORD>(pw.pw_uid);
      use = SidTypeUser;
    } else if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &gp) == 0 && gp) {
      subs[0] = ACC_UNIX_GROUP_RID;
      subs[1] = static_cast<DWORD>(gr.gr_gid);
      use = SidTypeGroup;
    } else {
      continue;
    }
    // The account is known at this point, so a SID that cannot be built ends the search and the
    // other spelling is not tried.
    DWORD len = ACC_S_BuildSid(ACC_UNIX_AUTHORITY, subs, 2, pSidOut, *pdwSidSizeInOut);
    if (!len) return 0;
    *pdwSidSizeInOut = len;
    if (pdwSidUseOut) *pdwSidUseOut = use;
    return 1;
  }
  EVENT_LOG_TRACE(14, SECURITY, "SECURITY_sysGetAccountSID: LookupAccountName for %s failed. GetLastError returned: %d\n",
                  pszUser, ERROR_NONE_MAPPED);
  return 0;
}

// ---------------------------------------------------------------------------
// Domain controllers

int SECURITY_sysGetDomainController(const char* pszDomain, char* pszNameOut, DWORD dwNameSize, char* pszAddressOut,
                                    DWORD dwAddressSize) {
  if (!pszNameOut || !pszAddressOut) return 0;
  if (dwAddressSize <= 15) {
    EVENT_LOG_TRACE(4, SECURITY, "SECURITY_sysGetDomainControllerAD: invalid dwDcIPBufferSize length: %d\n",
                    static_cast<int>(dwAddressSize));
    return 0;
  }
  std::string name, address;
  // A configured directory is asked only for domains other than the host's own. Without one, the
  // branch below answers for foreign domains too.
  if (!IsHostDomain(pszDomain) && LDAP_S_IsConfigured()) {
    // The directory that serves the domain.
    const std::string host = LDAP_S_ConfiguredHost();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Only IPv4 is asked for, because the first result is cast to sockaddr_in and the size check
    // above is made for dotted addresses.
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (!host.empty() && getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text)) {
        name = "\\\\" + host;
        address = text;
      }
      freeaddrinfo(res);
    }
    // The address is still empty when no host is configured, when it does not resolve or when it
    // cannot be turned into text. There is no fall-back to this machine for such a domain.
    if (address.empty()) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_sysGetDomainController: GetDcName for domain %s failed.\n",
                      pszDomain ? pszDomain : "");
      return 0;
    }
  } else {
    // This machine answers for its own domain and, through NSS, for the
    // domains it is joined to.
    name = "\\\\" + ACC_S_ComputerName();
    address = SECURITY_LOOPBACK_ADDRESS;
  }
  // Both lengths are tested before either output is written, so a failure leaves the caller's
  // buffers as they were.
  if (name.size() >= dwNameSize) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_sysGetDomainControllerAD: Dc System name too long: %s\n", name.c_str());
    return 0;
  }
  if (address.size() >= dwAddressSize) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_sysGetDomainControllerAD: invalid dwDcIPBufferSize length: %d\n",
                    static_cast<int>(dwAddressSize));
    return 0;
  }
  SECURITY_CopyText(pszNameOut, dwNameSize, name.c_str());
  SECURITY_CopyText(pszAddressOut, dwAddressSize, address.c_str());
  return 1;
}

// Keeps the domain's controller in the context and looks it up again only when the entry is unset
// or SECURITY_DC_LIFETIME seconds old. The account type and szDomain must be set before the call.
// Either output may be null; SECURITY_GetSecurityByADAcount, for one, asks for the address alone.
int SECURITY_CACHE_GetDomainController(SECURITY_SID_def* psContext, char* pszNameOut, DWORD dwNameSize,
                                       char* pszAddressOut, DWORD dwAddressSize) {
  if (!psContext || psContext->iAccountType != SECURITY_ACCOUNT_WINDOWS) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_CACHE_UpdateDomainController: not a win account\n");
    return 0;
  }
  const DWORD now = SECURITY_Now();
  if (psContext->dwDomainControllerTime == 0 || now - psContext->dwDomainControllerTime >= SECURITY_DC_LIFETIME) {
    psContext->szDomainControllerName[0] = 0;
    psContext->szDomainControllerAddress[0] = 0;
    // Clearing the time before the look-up means a failed refresh leaves nothing that counts as
    // current, and the next call tries again.
    psContext->dwDomainControllerTime = 0;
    if (!SECURITY_sysGetDomainController(psContext->szDomain, psContext->szDomainControllerName,
                                         sizeof psContext->szDomainControllerName,
                                         psContext->szDomainControllerAddress,
                                         sizeof psContext->szDomainControllerAddress))
      return 0;
    // Keeps the rule that a cached name starts with two backslashes, whatever the look-up gave.
    if (strncmp(psContext->szDomainControllerName, "\\\\", 2) != 0) {
      const std::string named = std::string("\\\\") + psContext->szDomainControllerName;
      SECURITY_CopyText(psContext->szDomainControllerName, sizeof psContext->szDomainControllerName, named.c_str());
    }
    psContext->dwDomainControllerTime = now;
  }
  if (pszNameOut) {
    // A name as long as the buffer is refused too, since the terminator needs one more byte. This
    // test is what keeps the strcpy below within bounds.
    if (strlen(psContext->szDomainControllerName) >= dwNameSize) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CACHE_GetDomainController: DcName BufferSize too short.\n");
      return 0;
    }
    strcpy(pszNameOut, psContext->szDomainControllerName);
  }
  if (pszAddressOut) {
    if (strlen(psContext->szDomainControllerAddress) >= dwAddressSize) {
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CACHE_GetDomainController: DcIP BufferSize too short.\n");
      return 0;
    }
    strcpy(pszAddressOut, psContext->szDomainControllerAddress);
  }
  return 1;
}

// Stores a SID in the context and fills in the user name, domain and kind of account by looking
// the SID up in reverse. The type and SID are written before the look-ups, so a result of 0 can
// leave the context partly changed.
int SECURITY_UpdateSecurityBySID(const BYTE* pSid, DWORD dwSidLength, const char* pszDomain,
                                 SECURITY_SID_def* psContext) {
  if (!pSid || !psContext) return 0;
  PSID sid = const_cast<BYTE*>(pSid);
  // The length is read only from a SID that passed the validity check. It must then fit both the
  // bytes the caller gave and the context's own buffer, or the copy below would overrun.
  const DWORD len = IsValidSid(sid) ? GetLengthSid(sid) : 0;
  if (len == 0 || len > dwSidLength || len > SECURITY_SID_BUFFER_SIZE) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_UpdateSecurityBySID: CopySid failed. GetLastError returned: %d\n",
                    ERROR_INVALID_SID);
    return 0;
  }
  psContext->iAccountType = SECURITY_ACCOUNT_WINDOWS;
  memcpy(psContext->abySid, pSid, len);
  psContext->dwSidLength = len;
  char dcName[SECURITY_TEXT_SIZE], dcAddress[SECURITY_DC_ADDRESS_SIZE];
  if (pszDomain && *pszDomain) {
    // Only success matters here: a named domain must have a controller, but its name and address
    // are dropped. An empty domain is traced and the work goes on.
    if (!SECURITY_sysGetDomainController(pszDomain, dcName, sizeof dcName, dcAddress, sizeof dcAddress)) return 0;
  } else {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_UpdateSecurityBySID: invalid user domain.\n");
  }
  std::string full, domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!ACC_S_LookupSid(sid, &full, &domain, &use)) {
    EVENT_LOG_TRACE(4, SECURITY, "SECURITY_UpdateSecurityBySID: LookupAccountSid returned: %d\n",
                    static_cast<int>(GetLastError()));
    return 0;
  }
  std::string name;
  // This replaces the domain the look-up gave with the one held in the name itself, or with the
  // machine's name when the name is plain.
  SplitAccountName(full, &name, &domain);
  SECURITY_CopyText(psContext->szUserName, sizeof psContext->szUserName, name.c_str());
  SECURITY_CopyText(psContext->szDomain, sizeof psContext->szDomain, domain.c_str());
  psContext->dwSidUse = static_cast<DWORD>(use);
  return 1;
}

// ---------------------------------------------------------------------------
// Host account passwords

namespace {

// The loop-back check of the platform this module was first written for.
// PAM is the only authentication path of this host, and the check above
// never changes a password, so no second path can decide differently.
int SSPLogonUser(const char* pszDomain, const char* pszUser, const char* pszPassword) {
  (void)pszDomain;
  (void)pszUser;
  (void)pszPassword;
  EVENT_LOG_TRACE(6, SECURITY, "SSPLogonUser: %s\n", "FAILED");
  return 0;
}

// Reduces the PAM status to 1 for accepted or 0 for refused. NERR_PasswordTooShort counts as
// accepted along with success. Only a denied password leads to the rate-limited warning; an
// unreachable domain and other errors are just traced.
int SECURITY_CheckADPassword(const char* pszUser, const char* pszDomain, const char* pszPassword) {
  const DWORD status = PAM_S_CheckPassword(pszDomain, pszUser, pszPassword);
  switch (status) {
    case ERROR_SUCCESS:
    case NERR_PasswordTooShort: return 1;
    case ERROR_ACCESS_DENIED:
      // SSPLogonUser answers 0 for every input, so a denied password stays denied.
      if (SSPLogonUser(pszDomain, pszUser, pszPassword)) return 1;
      SECURITY_FailedToGetSecurityInformation();
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CheckADPassword NetUserChangePassword failed with ACCESS_DENIED.\n");
      return 0;
    case ERROR_CANT_ACCESS_DOMAIN_INFO:
      EVENT_LOG_TRACE(18, SECURITY, "SECURITY_CheckADPassword NetUserChangePassword failed because DC is offline.\n");
      return 0;
    default:
      EVENT_LOG_TRACE(4, SECURITY, "SECURITY_CheckADPassword NetUserChangePassword failed with status:%d.\n",
                      static_cast<int>(status));
      return 0;
  }
}

// Checks the password before anything else, so that a wrong one causes no controller or account
// look-up. The context must come fresh from SECURITY_AllocateSID.
int SECURITY_GetSecurityByADAcount(const char* pszUser, const char* pszDomain, const char* pszPassword,
                                   SECURITY_SID_def* psContext) {
  if (!SECURITY_CheckADPassword(pszUser, pszDomain, pszPassword)) {
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_GetSecurityByADAcount: account password auth failure\n");
    return 0;
  }
  SECURITY_CopyText(psContext->szDomain, sizeof psContext->szDomain, pszDomain);
  // The controller cache refuses any other account type and reads szDomain, so both must be set
  // before the call below.
  psContext->iAccountType = SECURITY_ACCOUNT_WINDOWS;
  char dcAddress[SECURITY_DC_ADDRESS_SIZE];
  if (!SECURITY_CACHE_GetDomainController(psContext, nullptr, 0, dcAddress, sizeof dcAddress)) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_GetSecurityByADAcount: SECURITY_CACHE_GetDomainController failed\n");
    return 0;
  }
  BYTE sid[SECURITY_SID_BUFFER_SIZE];
  DWORD sidSize = sizeof sid, use = 0;
  if (!SECURITY_sysGetAccountSID(pszUser, pszDomain, dcAddress, sid, &sidSize, &use)) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_GetSecurityByADAcount: account %s\\%s not found in windows\n", pszDomain,
                    pszUser);
    return 0;
  }
  SECURITY_UpdateSecurityBySID(sid, sidSize, pszDomain, psContext);
  return 1;
}

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void Wipe(char* p, size_t n) { explicit_bzero(p, n); }

}  // namespace

// ---------------------------------------------------------------------------
// Contexts

SECURITY_SID_def* SECURITY_AllocateSID(void) {
  // Gives null before SECURITY_S_Init has succeeded as well as when the pool has no chunk.
  auto* c = SECURITY_flInitialized ? static_cast<SECURITY_SID_def*>(MEM_S_GetChunk(&SECURITY_SIDMemPool)) : nullptr;
  if (!c) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_AllocateSID: error in memory allocation\n");
    return nullptr;
  }
  // Chunks are used again, so the last user's data must go. The zeroed controller time also makes
  // the first cache call do a real look-up.
  memset(c, 0, sizeof *c);
  // An empty list head points at itself, so zeroed links are not enough; SECURITY_S_FreeSID walks
  // both lists even if nothing was added.
  InitializeHeadList(&c->sGlobalSidList);
  InitializeHeadList(&c->sLocalSidLists);
  // Holds the buffer's capacity until SECURITY_sysGetAccountSID, which takes it as an in-and-out
  // size, replaces it with the real length.
  c->dwSidLength = SECURITY_SID_BUFFER_SIZE;
  c->dwDomainBufferSize = SECURITY_TEXT_SIZE;
  EVENT_LOG_TRACE(4, SECURITY, "SECURITY_AllocateSID: %x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(c)));
  return c;
}

namespace {

// Wipes the password before the memory returns to the pool. It does not free the group lists;
// SECURITY_S_FreeSID empties them before coming here.
void ReturnChunk(SECURITY_SID_def* c) {
  Wipe(c->szPassword, sizeof c->szPassword);
  MEM_S_FreeChunk(&SECURITY_SIDMemPool, c);
}

// A null text is stored as empty. SECURITY_HostIsPeer answers 0 for an empty peer address, so a
// context without an origin matches no host.
void SetOrigin(SECURITY_SID_def* c, const char* pszClientHost, const char* pszPeerAddress) {
  SECURITY_CopyText(c->szClientHost, sizeof c->szClientHost, pszClientHost);
  SECURITY_CopyText(c->szPeerAddress, sizeof c->szPeerAddress, pszPeerAddress);
}

}  // namespace

int SECURITY_S_CheckIfBriskoDomain(const char* pszDomain) {
  return pszDomain && strcasecmp(pszDomain, SECURITY_BRISKO_DOMAIN) == 0 ? 1 : 0;
}

// Makes a context for an account whose password is right, or returns null. The domain alone
// chooses between the users file and PAM, and a failure in one is not tried in the other. The
// caller owns the result.
SECURITY_SID_def* SECURITY_S_GetSecurityByAcount(const char* pszUser, char* pszDomain, const char* pszPassword,
                                                 const char* pszClientHost, const char* pszPeerAddress) {
  if (!pszUser || !pszDomain || !pszPassword) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetSecurityByAcount: Invalid NULL parameter\n");
    return nullptr;
  }
  // Writes into the caller's buffer, which must have room for SECURITY_BRISKO_DOMAIN and its
  // terminator even when it arrives empty. The caller sees the domain that was used.
  if (!*pszDomain) strcpy(pszDomain, SECURITY_BRISKO_DOMAIN);
  SECURITY_SID_def* c = SECURITY_AllocateSID();
  if (!c) return nullptr;
  SetOrigin(c, pszClientHost, pszPeerAddress);
  int ok;
  if (SECURITY_S_CheckIfBriskoDomain(pszDomain)) {
    ok = SECURITY_GetSecurityByVokAcount(pszUser, pszPassword, c);
    if (!ok) EVENT_LOG_TRACE(12, SECURITY, "SECURITY_S_GetSecurityByAcount SECURITY_GetSecurityByVokAcount failed\n");
  } else {
    ok = SECURITY_GetSecurityByADAcount(pszUser, pszDomain, pszPassword, c);
    if (!ok) EVENT_LOG_TRACE(12, SECURITY, "SECURITY_S_GetSecurityByAcount SECURITY_GetSecurityByADAcount failed\n");
  }
  // The password has been checked; nothing later needs it.
  Wipe(c->szPassword, sizeof c->szPassword);
  if (!ok) {
    ReturnChunk(c);
    return nullptr;
  }
  SECURITY_PrintSIDToTrace(c);
  return c;
}

// Builds a context from a name alone. No password is asked for, so a result shows only that the
// account exists and not that its owner is present.
SECURITY_SID_def* SECURITY_S_GetGetSID(const char* pszUser, const char* pszDomain, const char* pszClientHost,
                                       const char* pszPeerAddress) {
  if (!pszUser || !pszDomain) return nullptr;
  SECURITY_SID_def* c = SECURITY_AllocateSID();
  if (!c) return nullptr;
  SECURITY_CopyText(c->szUserName, sizeof c->szUserName, pszUser);
  SECURITY_CopyText(c->szDomain, sizeof c->szDomain, pszDomain);
  SetOrigin(c, pszClientHost, pszPeerAddress);
  if (SECURITY_S_CheckIfBriskoDomain(pszDomain)) {
    int16_t userId = 0, groupId = 0;
    if (!SECURITY_FindVokAccount(pszUser, &userId, &groupId)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetGetSID: account %s  not found in VOK\n", pszUser);
      ReturnChunk(c);
      return nullptr;
    }
    c->iAccountType = SECURITY_ACCOUNT_BRISKO;
    c->sUserId = userId;
  } else {
    c->iAccountType = SECURITY_ACCOUNT_WINDOWS;
    c->dwSidLength = SECURITY_SID_BUFFER_SIZE;
    c->dwDomainBufferSize = SECURITY_TEXT_SIZE;
    char dcAddress[SECURITY_DC_ADDRESS_SIZE];
    if (!SECURITY_CACHE_GetDomainController(c, nullptr, 0, dcAddress, sizeof dcAddress)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetGetSID: SECURITY_CACHE_GetDomainController failed\n");
      ReturnChunk(c);
      return nullptr;
    }
    // The SID goes straight into the context: dwSidLength enters as the capacity set above and
    // comes back as the SID's length.
    if (!SECURITY_sysGetAccountSID(pszUser, pszDomain, dcAddress, c->abySid, &c->dwSidLength, &c->dwSidUse)) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetGetSID: account %s\\%s not found in windows\n", pszDomain,
                      pszUser);
      ReturnChunk(c);
      return nullptr;
    }
  }
  SECURITY_PrintSIDToTrace(c);
  return c;
}

// Returns null for every call. The origin texts serve only the trace, where null is shown as
// empty.
SECURITY_SID_def* SECURITY_S_GetSecurityBySID(const BYTE* pSid, DWORD dwSidLength, const char* pszDomain,
                                              const char* pszClientHost, const char* pszPeerAddress) {
  (void)pSid;
  (void)dwSidLength;
  (void)pszDomain;
  // Anyone can send any SID; only an authentication this server checked may
  // make a context, and a bare SID is none.
  EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_GetSecurityBySID: a SID sent by client %s [%s] is not an authentication; refused.\n",
                  pszClientHost ? pszClientHost : "", pszPeerAddress ? pszPeerAddress : "");
  return nullptr;
}

// Copies the account data but not the group lists, so the clone and its source can be freed in
// either order.
SECURITY_SID_def* SECURITY_S_CloneSID(const SECURITY_SID_def* psContext) {
  if (!psContext) return nullptr;
  SECURITY_SID_def* c = SECURITY_AllocateSID();
  if (!c) return nullptr;
  memcpy(c, psContext, sizeof *c);
  // After the memcpy the heads still point at the source's entries. Without fresh heads, freeing
  // the clone would free the entries of the source.
  InitializeHeadList(&c->sGlobalSidList);
  InitializeHeadList(&c->sLocalSidLists);
  // A zero time goes with the emptied list, so that it is not taken for a current list without
  // groups.
  c->dwGlobalSidListTime = 0;
  return c;
}

// Frees the group lists and then the context itself. Null is accepted, and the result is 1 even
// when the global list could not be freed, which is only traced.
int SECURITY_S_FreeSID(SECURITY_SID_def* psContext) {
  if (!psContext) return 1;
  if (!SECURITY_FreeSidList(&psContext->sGlobalSidList))
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_FreeSID: failed to free the global SID list\n");
  while (!IsListEmpty(&psContext->sLocalSidLists)) {
    // Each entry is unlinked before it is freed, so the loop does not follow a link inside
    // released memory.
    LIST_ENTRY* e = RemoveHeadList(&psContext->sLocalSidLists);
    auto* entry = CONTAINING_RECORD(e, SECURITY_LOCAL_GROUPS_ENTRY_def, sLink);
    SECURITY_FreeSidList(&entry->sSidList);
    MEM_S_FreeChunk(&SECURITY_LocalGroupsSIDListMemPool, entry);
  }
  ReturnChunk(psContext);
  return 1;
}

// ---------------------------------------------------------------------------
// Interactive log-on through the login thread

namespace {

// Runs on the login thread while the caller waits, so the two do not touch the context at the same
// time. It checks the password, then finds the controller and the SID. The user name is left for
// the caller to store.
int SECURITY_LogInAcount(SECURITY_LOGON_REQUEST_def* r) {
  if (!r->psContext) return 0;
  if (PAM_S_CheckPassword(r->szDomain, r->szUserName, r->szPassword) != ERROR_SUCCESS) return 0;
  SECURITY_SID_def* c = r->psContext;
  c->iAccountType = SECURITY_ACCOUNT_WINDOWS;
  SECURITY_CopyText(c->szDomain, sizeof c->szDomain, r->szDomain);
  char dcAddress[SECURITY_DC_ADDRESS_SIZE];
  if (!SECURITY_CACHE_GetDomainController(c, nullptr, 0, dcAddress, sizeof dcAddress)) return 0;
  // Resets the length to the buffer's capacity, which the look-up below reads as its limit.
  c->dwSidLength = SECURITY_SID_BUFFER_SIZE;
  return SECURITY_sysGetAccountSID(r->szUserName, r->szDomain, dcAddress, c->abySid, &c->dwSidLength, &c->dwSidUse);
}

// Serves one request at a time until a stop message arrives. A log-on request stays the property
// of the waiting caller; stop and unknown messages have no one waiting here and are freed by the
// thread.
void SECURITY_Cyclic(void*) {
  for (;;) {
    auto* r = static_cast<SECURITY_LOGON_REQUEST_def*>(MSGQ_S_GetMessage(SECURITY_MSGQ, 1));
    if (!r) continue;
    if (r->dwType == SECURITY_MSG_STOP) {
      // The message pointer lies just behind the queue's header, while the pool expects the start
      // of the chunk, so the header size is taken off first.
      MEM_S_FreeChunk(&SECURITY_MSGQ->sPool, reinterpret_cast<BYTE*>(r) - MSGQ_MESSAGE_HEADER_SIZE);
      return;
    }
    if (r->dwType != SECURITY_MSG_LOGON) {
      EVENT_LOG_TRACE(14, SECURITY, "SECURITY_Cyclic: unknown message type %u\n", r->dwType);
      MEM_S_FreeChunk(&SECURITY_MSGQ->sPool, reinterpret_cast<BYTE*>(r) - MSGQ_MESSAGE_HEADER_SIZE);
      continue;
    }
    // The caller frees the request once its wait ends.
    const int result = SECURITY_LogInAcount(r);
    // The result must be stored before the semaphore is given. Once the caller wakes, it frees the
    // request, and the variable behind piResult goes out of scope, so nothing may touch either
    // after the give.
    if (r->piResult) *r->piResult = result;
    M_SemaphoreGive(r->hReply);
  }
}

}  // namespace

// Accounts of the built-in domain are checked on the calling thread; others go to the login
// thread, and the call blocks until it answers. The context has no client host or peer address. An
// empty domain is filled in, so the buffer must have room for SECURITY_BRISKO_DOMAIN.
SECURITY_SID_def* SECURITY_S_LogInAcount(const char* pszUser, char* pszDomain, const char* pszPassword) {
  if (!pszUser || !pszDomain || !pszPassword) return nullptr;
  if (!*pszDomain) strcpy(pszDomain, SECURITY_BRISKO_DOMAIN);
  SECURITY_SID_def* c = SECURITY_AllocateSID();
  if (!c) return nullptr;
  if (SECURITY_S_CheckIfBriskoDomain(pszDomain)) {
    int ok = SECURITY_GetSecurityByVokAcount(pszUser, pszPassword, c);
    Wipe(c->szPassword, sizeof c->szPassword);
    if (!ok) {
      EVENT_LOG_TRACE(12, SECURITY, "SECURITY_S_LogInAcount: logon failure\n");
      ReturnChunk(c);
      return nullptr;
    }
    return c;
  }
  if (!SECURITY_MSGQ) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_LogInAcount: msg get message failed\n");
    ReturnChunk(c);
    return nullptr;
  }
  auto* r = static_cast<SECURITY_LOGON_REQUEST_def*>(MSGQ_S_GetChunkForMessage(SECURITY_MSGQ));
  if (!r) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_LogInAcount: msg get message failed\n");
    ReturnChunk(c);
    return nullptr;
  }
  memset(r, 0, sizeof *r);
  // Starts at 0, so the take below blocks until the login thread has given it.
  M_SEMAPHORE_HANDLE_def* reply = WIN_DebugSemaphoreCreate(0);
  // Wipes the copy of the password before the chunk returns to the queue's pool. It may run only
  // while the login thread does not hold the request: before a successful post or after the reply.
  auto freeRequest = [&]() {
    Wipe(r->szPassword, sizeof r->szPassword);
    MEM_S_FreeChunk(&SECURITY_MSGQ->sPool, reinterpret_cast<BYTE*>(r) - MSGQ_MESSAGE_HEADER_SIZE);
  };
  if (!reply) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_LogInAcount: failed to get semaphore\n");
    freeRequest();
    ReturnChunk(c);
    return nullptr;
  }
  INT result = 0;
  r->dwType = SECURITY_MSG_LOGON;
  SECURITY_CopyText(r->szUserName, sizeof r->szUserName, pszUser);
  SECURITY_CopyText(r->szDomain, sizeof r->szDomain, pszDomain);
  SECURITY_CopyText(r->szPassword, sizeof r->szPassword, pszPassword);
  r->psContext = c;
  // Points at a local variable, which is valid only because this function does not return before
  // the reply has come.
  r->piResult = &result;
  r->hReply = reply;
  // A result of 0 means the request was not queued, so the request, the semaphore and the context
  // all still belong to this function.
  if (MSGQ_S_PostMessage(SECURITY_MSGQ, r, 0) == 0) {
    EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_LogInAcount: failed to send message\n");
    freeRequest();
    WIN_DebugSemaphoreDelete(reply);
    ReturnChunk(c);
    return nullptr;
  }
  // The wait has no time limit. The login thread gives the semaphore for a failed log-on as well,
  // and result tells the two apart.
  M_SemaphoreTake(reply);
  freeRequest();
  WIN_DebugSemaphoreDelete(reply);
  if (result != 1) {
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_S_LogInAcount: logon failure\n");
    ReturnChunk(c);
    return nullptr;
  }
  // Stores the names as the caller gave them, without the reverse look-up that
  // SECURITY_UpdateSecurityBySID does.
  SECURITY_CopyText(c->szUserName, sizeof c->szUserName, pszUser);
  SECURITY_CopyText(c->szDomain, sizeof c->szDomain, pszDomain);
  return c;
}

// ---------------------------------------------------------------------------
// Start-up

int SECURITY_S_Init(void) {
  // A repeated start must not create the pools again, since contexts from the first start may
  // still be in use.
  if (SECURITY_flInitialized) {
    // Pools and queue stay from the first start; a stopped thread starts again.
    if (!SECURITY_dwCyclicThreadHandle)
      SECURITY_dwCyclicThreadHandle = QUELM_WIN_CreateThread(SECURITY_THREAD_NAME, SECURITY_Cyclic,
                                                             SECURITY_THREAD_STACK_SIZE, nullptr, SECURITY_THREAD_PRIORITY);
    return SECURITY_dwCyclicThreadHandle ? 1 : 0;
  }
  // A count of 1 makes the semaphore a lock that starts out free. The test before it keeps the one
  // made by an earlier start that failed further on.
  if (!SECURITY_ProtectionSemaphore) SECURITY_ProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!SECURITY_ProtectionSemaphore) return 0;
  if (!InitSecurityGR()) EVENT_LOG_TRACE(8, SECURITY, "SECURITY_S_Init: failed to initialize security_gr package.\n");
  const PoolSpec pools[] = {
      {&SECURITY_SIDMemPool, sizeof(SECURITY_SID_def), 100, 100, "SECURITY_SIDMemPool"},
      {&SECURITY_ACL_LISTMemPool, SECURITY_ACL_BUFFER_SIZE, 100, 100, "SECURITY_ACL_LISTMemPool"},
      {&SECURITY_DOMAIN_INFOMemPool, sizeof(SECURITY_DOMAIN_INFO_def), 100, 100, "SECURITY_DOMAIN_INFOMemPool"},
      {&SECURITY_DOMAIN_LISTMemPool, sizeof(LIST_ENTRY), 10, 10, "SECURITY_DOMAIN_LISTMemPool"},
      {&SECURITY_SERVER_INFOMemPool, sizeof(SECURITY_SERVER_INFO_def), 100, 100, "SECURITY_SERVER_INFOMemPool"},
      {&SECURITY_SERVER_INFO_LISTMemPool, sizeof(LIST_ENTRY), 100, 100, "SECURITY_SERVER_INFO_LISTMemPool"},
      {&SECURITY_SHARE_INFOMemPool, sizeof(SECURITY_SHARE_INFO_def), 100, 100, "SECURITY_SHARE_INFOMemPool"},
      {&SECURITY_SHARE_INFO_LISTMemPool, sizeof(LIST_ENTRY), 100, 100, "SECURITY_SHARE_INFO_LISTMemPool"},
      {&SECURITY_SID_LISTMemPool, sizeof(SECURITY_SID_LIST), 5, 1, "SECURITY_SID_LISTMemPool"},
      {&SECURITY_LocalGroupsSIDListMemPool, sizeof(SECURITY_LOCAL_GROUPS_ENTRY_def), 5, 1,
       "SECURITY_LocalGroupsSIDListMemPool"},
      {&SECURITY_SecurityDescriptorMemPool, SECURITY_DESCRIPTOR_BUFFER_SIZE, 5, 1,
       "SECURITY_SecurityDescriptorMemPool"},
  };
  // The pools come before the thread and the flag. If one cannot be made, the flag stays 0 and
  // SECURITY_AllocateSID keeps refusing.
  for (const PoolSpec& p : pools)
    if (!MEM_S_CreateMEMPool(p.pool, p.size, p.initial, p.growth, p.name)) return 0;
  // The queue must exist before the thread starts, because the thread reads SECURITY_MSGQ straight
  // away.
  SECURITY_MSGQ = MSGQ_S_Create(SECURITY_MSGQ_NAME, sizeof(SECURITY_LOGON_REQUEST_def), SECURITY_MSGQ_INITIAL,
                                SECURITY_MSGQ_GROWTH, SECURITY_MSGQ_MAXIMUM, MSGQ_FIFO, 0, SECURITY_MSGQ_ALERT);
  if (SECURITY_MSGQ)
    SECURITY_dwCyclicThreadHandle = QUELM_WIN_CreateThread(SECURITY_THREAD_NAME, SECURITY_Cyclic,
                                                           SECURITY_THREAD_STACK_SIZE, nullptr, SECURITY_THREAD_PRIORITY);
  if (!SECURITY_MSGQ || !SECURITY_dwCyclicThreadHandle) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_S_Init: Could not create the cyclic login process.\n");
    return 0;
  }
  // Set only after everything a log-on needs is in place, and before the steps below. Those may
  // fail without making the start-up fail.
  SECURITY_flInitialized = 1;
  SECURITY_InitPrivileges();
  if (!SECURITY_CreateLocalDomain()) EVENT_LOG_TRACE(14, SECURITY, "SECURITY_S_Init: local domain look-up not started.\n");
  SECURITY_S_CreateAllDomainsListInThread();
  return 1;
}

// Ends only the login thread and keeps the pools and the queue, so existing contexts stay usable
// and SECURITY_S_Init can start the thread again. Without a running thread there is nothing to do.
int SECURITY_S_Stop(void) {
  if (!SECURITY_dwCyclicThreadHandle || !SECURITY_MSGQ) return 1;
  auto* r = static_cast<SECURITY_LOGON_REQUEST_def*>(MSGQ_S_GetChunkForMessage(SECURITY_MSGQ));
  if (r) {
    memset(r, 0, sizeof *r);
    r->dwType = SECURITY_MSG_STOP;
    if (MSGQ_S_PostUrgentMessage(SECURITY_MSGQ, r, 0) != 0) {
      // The handle is closed and cleared only after the thread has ended; a cleared handle lets
      // the next start create a new thread.
      WaitForSingleObject(SECURITY_dwCyclicThreadHandle, INFINITE);
      CloseHandle(SECURITY_dwCyclicThreadHandle);
      SECURITY_dwCyclicThreadHandle = nullptr;
      return 1;
    }
    // The message was not queued, so the thread will not free it and the chunk must be returned
    // here.
    MEM_S_FreeChunk(&SECURITY_MSGQ->sPool, reinterpret_cast<BYTE*>(r) - MSGQ_MESSAGE_HEADER_SIZE);
  }
  return 1;
}

// Releases nothing: the pools and the queue stay for a later SECURITY_S_Init, which uses them
// again.
int SECURITY_S_Free(void) { return 1; }
