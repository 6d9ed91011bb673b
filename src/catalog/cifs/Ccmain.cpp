// CIFS logons (Ccmain.h).
#include "catalog/cifs/Ccmain.h"

#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "foundation/EventLog.h"
#include "security/AccountsPolicy.h"
#include "security/Security.h"
#include "security/Users.h"
#include "security/UsersOps.h"
#include "service/CLog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <set>
#include <strings.h>

namespace {

// The login contexts the session-setup hook gave and the component has not
// released yet; the release frees only these.
std::mutex g_loginsLock;  // guards g_logins
std::set<void*> g_logins;

// Strict UTF-16 to UTF-8; false for a lone surrogate.
bool ToUtf8(const std::u16string& in, std::string* out) {
  // The output holds a usable name only when the result is true: a refusal part way leaves the
  // characters converted so far in it.
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate needs a low one right after it. The length is tested first, so a name
      // ending in a high surrogate is refused without reading past its end.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      // Each half carries 10 bits, and the increment of i consumes the second unit. D83D DE00
      // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[++i] - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    // The callers pass the result on as a C string, which would end at an embedded NUL: a name of
    // "ab", NUL, "c" would be taken for "ab".
    if (cp == 0) return false;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // The lead byte takes what lies above the low 6 bits: 0xE9 becomes C3 A9.
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      // Four bytes carry 3 + 6 + 6 + 6 bits: 0x1F600 becomes F0 9F 98 80.
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// Case is ignored for the letters a to z alone; any other character must match exactly, so an
// accented letter differs from its capital. Equal lengths are required first, which keeps b[i] in
// range.
bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The address is already in network order and goes into s_addr unswapped. The text is more than a
// message: CCMAIN_S_CheckOwnUser counts failures and lock-outs under it, so its form must stay the
// same from one logon to the next.
std::string PeerText(uint32_t dwAddress) {
  char text[INET_ADDRSTRLEN] = "";
  in_addr a{};
  a.s_addr = dwAddress;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The login context of an accepted user, recorded as issued; null on failure.
void* MakeLogin(const std::string& user, const std::string& domain, const std::string& host,
                const std::string& peer) {
  SECURITY_SID_def* c = SECURITY_S_GetGetSID(user.c_str(), domain.c_str(), host.c_str(), peer.c_str());
  if (c) {
    // The lock covers the insertion alone, not the making of the context. A context left out of
    // the set would never be freed, because CCMAIN_ReleaseLogin ignores pointers it does not find
    // there.
    std::lock_guard<std::mutex> l(g_loginsLock);
    g_logins.insert(c);
  }
  return c;
}

}  // namespace

std::string CCMAIN_S_ClientHostName(uint32_t dwAddress) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = dwAddress;
  char host[NI_MAXHOST] = "";
  if (getnameinfo(reinterpret_cast<sockaddr*>(&a), sizeof a, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0 ||
      !host[0])
    return CCMAIN_UNKNOWN_HOST;
  std::string name(host);
  // Without a dot, find gives npos and the whole name stays; "pc7.lab.example" becomes "pc7".
  name = name.substr(0, name.find('.'));
  // A name that begins with a dot is empty after the cut and counts as unknown. The limit of 255
  // characters leaves room for the terminator in a buffer of CCMAIN_HOST_NAME_SIZE.
  return name.empty() ? CCMAIN_UNKNOWN_HOST : name.substr(0, CCMAIN_HOST_NAME_SIZE - 1);
}

size_t CCMAIN_S_LiveLogins(void) {
  std::lock_guard<std::mutex> l(g_loginsLock);
  return g_logins.size();
}

void CCMAIN_ReleaseLogin(void* pLogin) {
  {
    std::lock_guard<std::mutex> l(g_loginsLock);
    // The erase decides who frees: of two releases of the same context only the one that removes
    // it goes on. The inner block ends the lock before the SID is freed.
    if (!g_logins.erase(pLogin)) return;
  }
  SECURITY_S_FreeSID(static_cast<SECURITY_SID_def*>(pLogin));
}

int CCMAIN_S_CheckOwnUser(const char* pszUser, const uint8_t abChallenge[8], const uint8_t* pNtResponse,
                          size_t dwNtLength, const char* pszPeerAddress, int16_t* psUserId) {
  const char* source = pszPeerAddress ? pszPeerAddress : "";
  uint8_t hash[16] = {}, expected[CCMAIN_RESPONSE_SIZE];
  int16_t userId = 0, groupId = 0;
  // 0 means no such account and 2 an account without a stored NT hash. Neither returns here; the
  // verdict waits until the response has been computed and compared.
  const int found = USER_S_GetUserNtHash(pszUser, hash, &userId, &groupId);
  const bool locked = found != 0 && USER_S_IsUserLockedFrom(pszUser, source);
  // Every refusal does the same work as a wrong response: the time taken
  // shows neither whether the name exists nor whether it is locked.
  SMB_S_DesResponse(hash, abChallenge, expected);
  // All 24 bytes, in time independent of where they differ.
  const bool sized = dwNtLength == CCMAIN_RESPONSE_SIZE && pNtResponse;
  // A missing response or one of another length starts at 1 and skips the loop, so it can never
  // match and no byte of it is read. Otherwise the differences of all bytes are gathered by OR,
  // and one differing bit leaves the value non-zero.
  uint8_t differ = sized ? 0 : 1;
  for (size_t i = 0; sized && i < CCMAIN_RESPONSE_SIZE; ++i) differ |= static_cast<uint8_t>(expected[i] ^ pNtResponse[i]);
  const bool match = differ == 0;
  // The hash and the expected response are wiped before the first return, so no way out leaves
  // them on the stack. Only the match flag is needed from here on.
  USER_Cleanse(hash, sizeof hash);
  USER_Cleanse(expected, sizeof expected);
  if (found == 0) {
    EVENT_LOG_TRACE(12, CIFS, "authenticate: account %s not found\n", pszUser);
    return 0;
  }
  if (found == 2) {
    EVENT_LOG_TRACE(18, CIFS,
                    "authenticate: the NT hash of account %s is not known yet; it is kept from the next password "
                    "change or administrative logon\n",
                    pszUser);
    return 0;
  }
  // The lock is judged before the match: a correct password is refused too while it lasts, and a
  // wrong one is not recorded as a further failure.
  if (locked) {
    EVENT_LOG_TRACE(12, CIFS, "authenticate: account %s is locked for %s\n", pszUser, source[0] ? source : "local");
    return 0;
  }
  if (!match) {
    // Only a result of 2 adds the account-locked entry; other failures leave just the trace.
    if (USER_S_RecordLoginFailureFrom(pszUser, source) == 2)
      CLOG_Add(SECURITY_CLOG_ACCOUNT_LOCKED, pszUser, source[0] ? source : "local");
    EVENT_LOG_TRACE(12, CIFS, "authenticate: account %s password auth failure\n", pszUser);
    return 0;
  }
  // Expiry is looked at only after the password has matched. Such a logon is recorded neither as a
  // failure nor as a success.
  if (USER_S_IsPasswordExpired(pszUser)) {
    EVENT_LOG_TRACE(12, CIFS, "authenticate: the password of account %s has expired\n", pszUser);
    return 0;
  }
  USER_S_RecordLoginSuccessFrom(pszUser, source);
  if (psUserId) *psUserId = userId;
  return 1;
}

namespace {

// The relay runs and a pass-through server is configured.
bool RelayWanted(void) { return CCMAIN_S_RelayRunning() && CCMAIN_S_PassThroughServer(nullptr, nullptr); }

// A challenge a client cannot predict; false (logged) when none came.
bool LocalChallenge(uint8_t abChallenge[8]) {
  // A short read counts as a failure as well, since part of the challenge would then be left
  // unset.
  if (getrandom(abChallenge, 8, 0) == 8) return true;
  EVENT_LOG_TRACE(18, CIFS, "smb_negotiate: no random challenge\n");
  return false;
}

}  // namespace

// Runs once for a fresh request and again, with flResumed set, after a parked one is woken. 1
// means abChallenge is filled, SMB_PARKED that the request waits for the relay, and 0 that the
// negotiate failed.
int CCMAIN_Negotiate(const SMB_LOGON_CONTEXT_def* psContext, uint8_t abChallenge[8]) {
  if (!psContext) return 0;
  const int sock = psContext->iSocket;
  if (!psContext->flResumed) {
    const uint64_t earlier = nb_getSessionID(sock);
    if (RelayWanted()) {
      // The pass-through server is asked for the challenge; the request waits.
      const uint64_t id = CCMAIN_S_Connect(sock, psContext->pszClientName, psContext->dwClientAddress,
                                           psContext->request.data(), static_cast<DWORD>(psContext->request.size()));
      if (!id) return 0;
      // Both calls must answer with the new id: the connection then carries the record and is no
      // longer authorised for an earlier user. If either fails, the record just opened is closed,
      // as no later request could reach it.
      if (nb_SetSessionID(sock, id) != id || nb_setSessionAuthorizedByID(sock, 0, nullptr, nullptr) != id) {
        CCMAIN_S_CloseSession(sock, id);
        return 0;
      }
      return SMB_PARKED;
    }
    // No relay is wanted now, but an earlier negotiate left a record. Its id must be cleared as
    // well: CCMAIN_SessionSetup would otherwise ask for the status of that old record instead of
    // taking id 0 as "no relayed challenge".
    if (earlier) {
      CCMAIN_S_CloseSession(sock, earlier);
      nb_SetSessionID(sock, 0);
    }
    if (!LocalChallenge(abChallenge)) return 0;
    // A new challenge: the connection's next session setup proves its user again.
    nb_setSessionAuthorizedByID(sock, 0, nullptr, nullptr);
    return 1;
  }
  // Resumed: the relay has answered, or another connection's answer woke us.
  const uint64_t id = nb_getSessionID(sock);
  if (!id) {
    EVENT_LOG_TRACE(18, CIFS, "smb_Batch: can not get the session id.\n");
    return 0;
  }
  BYTE relayed[CCMAIN_CHALLENGE_ROOM];
  DWORD length = 0;
  const int result = CCMAIN_S_CheckForResponse(id, nullptr, nullptr, relayed, &length);
  // A wake-up does not prove that this record has its answer, so a pending result parks the
  // request again.
  if (result == CCMAIN_RESULT_PENDING) return SMB_PARKED;
  // A challenge of any length but 8 is not copied; it falls to the next branch and is replaced by
  // a local one.
  if (result == CCMAIN_RESULT_CHALLENGE && length == CCMAIN_CHALLENGE_ROOM) {
    memcpy(abChallenge, relayed, CCMAIN_CHALLENGE_ROOM);
  } else if (result == CCMAIN_RESULT_CHALLENGE || result == CCMAIN_RESULT_NO_CHALLENGE) {
    if (!LocalChallenge(abChallenge)) return 0;
  } else {
    EVENT_LOG_TRACE(18, CIFS, "smb_negotiate: the pass-through negotiate ended with result %d.\n", result);
    CCMAIN_S_CloseSession(sock, id);
    return 0;
  }
  nb_setSessionAuthorizedByID(sock, 0, nullptr, nullptr);
  return 1;
}

namespace {

// An accepted logon: the login context, the connection marked authorised
// for the user and its pass-through record closed; 1 or the class 2 code.
int Grant(const SMB_LOGON_CONTEXT_def* psContext, const SMB_LOGON_def* psLogon, const std::string& user,
          const std::string& domain, const std::string& host, const std::string& peer, uint64_t qwSessionId,
          void** ppLogin) {
  const char* u = user.c_str();
  const char* d = domain.c_str();
  const char* h = host.c_str();
  *ppLogin = MakeLogin(user, domain, host, peer);
  // The context is made before the connection is marked, so a failure here leaves the connection
  // unauthorised.
  if (!*ppLogin) {
    EVENT_LOG_TRACE(18, CIFS, "smb_session_setup_andx: FAIL: get SID failed user - %s, system - %s, local machine - %s\n",
                    u, d, h);
    return SMB_ERR_ACCESS;
  }
  // The names are stored as the client sent them, in UTF-16, because CCMAIN_SessionSetup compares
  // them with those of the next logon on this connection.
  if (nb_setSessionAuthorizedByID(psContext->iSocket, 1, psLogon->sUser.c_str(), psLogon->sDomain.c_str()) !=
      qwSessionId) {
    EVENT_LOG_TRACE(18, CIFS,
                    "smb_session_setup_andx: FAIL: get session ID failed user - %s, system - %s, local machine - %s\n",
                    u, d, h);
    // Released through the hook's own function, which also takes the context out of g_logins. The
    // pointer is then cleared so that the caller is not left with a freed context.
    CCMAIN_ReleaseLogin(*ppLogin);
    *ppLogin = nullptr;
    return SMB_ERR_GENERAL;
  }
  EVENT_LOG_TRACE(12, CIFS, "smb_session_setup_andx: get SID success \n");
  // The id is 0 when the negotiate used no relay. A user of the own domain can have a record too,
  // since the negotiate opens it before any user name is known.
  if (qwSessionId) CCMAIN_S_CloseSession(psContext->iSocket, qwSessionId);
  EVENT_LOG_TRACE(12, CIFS, "smb_session_setup_andx: create session success user - %s, system - %s, local machine - %s\n",
                  u, d, h);
  return 1;
}

}  // namespace

int CCMAIN_SessionSetup(const SMB_LOGON_CONTEXT_def* psContext, const SMB_LOGON_def* psLogon, void** ppLogin) {
  if (!psContext || !psLogon || !ppLogin) return SMB_ERR_GENERAL;
  *ppLogin = nullptr;
  // An anonymous NTLM logon has no user name and an LM response of one byte; it is refused before
  // any look-up.
  if (psLogon->sUser.empty() && psLogon->lmResponse.size() == 1) return SMB_ERR_BADPW;
  std::string user, domain;
  if (!ToUtf8(psLogon->sUser, &user)) {
    EVENT_LOG_TRACE(18, CIFS, "smb_session_setup_andx: ml_ConvertUTF16toUTF8 failed for user name\n");
    return SMB_ERR_GENERAL;
  }
  if (!ToUtf8(psLogon->sDomain, &domain)) {
    EVENT_LOG_TRACE(18, CIFS, "smb_session_setup_andx: ml_ConvertUTF16toUTF8 failed for system name\n");
    return SMB_ERR_GENERAL;
  }
  const std::string host = CCMAIN_S_ClientHostName(psContext->dwClientAddress);
  const std::string peer = PeerText(psContext->dwClientAddress);
  const char* u = user.c_str();
  const char* d = domain.c_str();
  const char* h = host.c_str();

  int authorised = 0;
  std::u16string lastUser, lastDomain;
  nb_getSessionAuthorizedByID(psContext->iSocket, &authorised, &lastUser, &lastDomain);
  if (authorised) {
    // A connection stays with its user: another name or domain is refused until a new negotiate
    // clears the mark. "Anna" followed by "ANNA" is the same user.
    if (!SameName(lastUser, psLogon->sUser) || !SameName(lastDomain, psLogon->sDomain)) {
      EVENT_LOG_TRACE(18, CIFS, "smb_session_setup_andx: FAIL can not change user not from brisken domain\n");
      return -1;
    }
    // The same user again: no password check.
    *ppLogin = MakeLogin(user, domain, host, peer);
    if (!*ppLogin) {
      EVENT_LOG_TRACE(18, CIFS, "smb_session_setup_andx: FAIL: get SID failed user - %s, system - %s, local machine - %s\n",
                      u, d, h);
      return SMB_ERR_ACCESS;
    }
    return 1;
  }
  const uint64_t id = nb_getSessionID(psContext->iSocket);
  if (!SECURITY_S_CheckIfBriskoDomain(d)) {
    // The first pass posts the setup to the relay and parks; the resumed pass comes here to read
    // the verdict.
    if (psContext->flResumed) {
      // The pass-through server's verdict.
      const int result = CCMAIN_S_GetSessionAuthStatus(id);
      if (result == CCMAIN_RESULT_PENDING) return SMB_PARKED;
      // Only an explicit acceptance passes. A refusal, a lost connection and an id without a
      // record (CCMAIN_RESULT_UNKNOWN) all end as a bad password.
      if (result != CCMAIN_RESULT_ACCEPTED) {
        EVENT_LOG_TRACE(18, CIFS,
                        "smb_session_setup_andx: FAIL: session path through failed user - %s, system - %s, local "
                        "machine - %s\n",
                        u, d, h);
        return SMB_ERR_BADPW;
      }
      return Grant(psContext, psLogon, user, domain, host, peer, id, ppLogin);
    }
    // No relayed challenge (no pass-through server, or it could not be asked).
    const int result = id ? CCMAIN_S_GetSessionAuthStatus(id) : CCMAIN_RESULT_NO_CHALLENGE;
    // Pending does not mean waiting here, unlike in the resumed branch: no setup has been posted
    // yet, so the request goes on to the relay.
    if (result == CCMAIN_RESULT_NO_CHALLENGE) {
      EVENT_LOG_TRACE(18, CIFS,
                      "smb_session_setup_andx: FAIL: Error user name or password failed negotiation skipped allow "
                      "only YW users ... user - %s, system - %s, local machine - %s\n",
                      u, d, h);
      return SMB_ERR_BADPW;
    }
    if (!CCMAIN_S_CreateSession(psContext->iSocket, id, psContext->request.data(),
                                static_cast<DWORD>(psContext->request.size()))) {
      EVENT_LOG_TRACE(18, CIFS,
                      "smb_session_setup_andx: FAIL: create path through session failed user - %s, system - %s, local "
                      "machine - %s\n",
                      u, d, h);
      return SMB_ERR_GENERAL;
    }
    EVENT_LOG_TRACE(12, CIFS,
                    "smb_session_setup_andx: create session path through success user - %s, system - %s, local "
                    "machine - %s\n",
                    u, d, h);
    return SMB_PARKED;
  }
  // The challenge in psLogon must be the one the client answered, or a correct password fails. The
  // peer address, not the host name, is the source for the lock-out count; the user ID is not
  // needed.
  if (!CCMAIN_S_CheckOwnUser(u, psLogon->abChallenge, psLogon->ntResponse.data(), psLogon->ntResponse.size(),
                             peer.c_str(), nullptr)) {
    EVENT_LOG_TRACE(18, CIFS,
                    "smb_session_setup_andx: FAIL: Error user name or password failed user - %s, system - %s, local "
                    "machine - %s\n",
                    u, d, h);
    return SMB_ERR_BADPW;
  }
  return Grant(psContext, psLogon, user, domain, host, peer, id, ppLogin);
}

int CCMAIN_S_Init(void) {
  // The relay comes first because the hooks use it as soon as a client connects. If it cannot
  // start, no hook is registered.
  if (!CCMAIN_S_StartRelay()) return 0;
  SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
  CIFS_S_SetServiceHooks(&fs, CCMAIN_Negotiate, CCMAIN_SessionSetup);
  SMB_S_SetLoginRelease(CCMAIN_ReleaseLogin);
  return 1;
}
