// Directory connections over libldap.
#include "platform/Ldap.h"

#include "platform/KernelObjects.h"

#include <cctype>
#include <cstring>
#include <ldap.h>
#include <mutex>
#include <sys/time.h>

// Opens, binds and searches LDAP connections, with the server settings kept as process-wide text
// buffers. LDAP_S_Connect copies the settings under g_settingsLock, binds, then runs LDAP_S_Search
// on the root entry to learn the base for later searches. StepMs sizes each wait by cutting the
// configured limit to the connection's deadline, so a connection kept past its deadline fails its
// searches. Results are copied into LDAP_ENTRY_def and outlive the libldap message; the caller
// ends with LDAP_S_Close.
char LDAP_szServerUri[LDAP_SETTING_SIZE] = "";
char LDAP_szBindDn[LDAP_SETTING_SIZE] = "";
char LDAP_szBindPassword[LDAP_SETTING_SIZE] = "";
// The two limits are read without g_settingsLock, and the operation limit is read anew by each
// search, so a change also reaches connections that are already open.
Relaxed<DWORD> LDAP_dwNetworkTimeoutMs = LDAP_DEFAULT_NETWORK_TIMEOUT_MS;
Relaxed<DWORD> LDAP_dwOperationTimeoutMs = LDAP_DEFAULT_OPERATION_TIMEOUT_MS;

struct LDAP_CONNECTION_def {
  LDAP* pLd = nullptr;
  // An absolute GetTickCount64 time, not a duration; it bounds later searches as well as the
  // connect. 0 sets no deadline.
  ULONGLONG ullDeadlineMs = 0;
  // Filled as the last step of LDAP_S_Connect, which does not return a connection while this is
  // empty.
  std::string sBase;
};

namespace {

std::mutex g_settingsLock;

// The target must hold LDAP_SETTING_SIZE bytes. Longer text is cut to 519 bytes so that the
// terminator fits.
void CopySetting(char* pszOut, const char* pszIn) {
  size_t n = strnlen(pszIn, LDAP_SETTING_SIZE - 1);
  memcpy(pszOut, pszIn, n);
  pszOut[n] = 0;
}

// Milliseconds left for the next step: the configured limit, cut to the
// deadline; 0 when the deadline has passed.
long StepMs(const LDAP_CONNECTION_def* c, DWORD dwLimit) {
  long ms = static_cast<long>(dwLimit);
  if (c->ullDeadlineMs) {
    ULONGLONG now = GetTickCount64();
    if (now >= c->ullDeadlineMs) return 0;
    // The check above keeps this subtraction from wrapping. With a limit of 10000 ms and a
    // deadline 2500 ms away, the step gets 2500.
    ULONGLONG left = c->ullDeadlineMs - now;
    if (left < static_cast<ULONGLONG>(ms)) ms = static_cast<long>(left);
  }
  return ms;
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
struct timeval Tv(long ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

std::string Lower(const char* p) {
  std::string s(p);
  // The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
  // 127 have where char is signed.
  for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

// LDAP_S_Search stores the names in lower case, so lowering the name here makes the lookup ignore
// case. The pointer leads into this entry and is good only as long as the entry's map keeps it.
const std::vector<std::string>* LDAP_ENTRY_def::Values(const char* pszName) const {
  auto it = mAttributes.find(Lower(pszName));
  return it == mAttributes.end() ? nullptr : &it->second;
}

const std::string& LDAP_ENTRY_def::First(const char* pszName) const {
  // Static because a reference is returned: it must outlive the call when the attribute is missing
  // or has no values.
  static const std::string kEmpty;
  const std::vector<std::string>* v = Values(pszName);
  return v && !v->empty() ? v->front() : kEmpty;
}

void LDAP_S_SetServer(const char* pszUri, const char* pszBindDn, const char* pszBindPassword) {
  // One lock around all three copies, so that LDAP_S_Connect cannot pair a new server with an old
  // account or password.
  std::lock_guard<std::mutex> g(g_settingsLock);
  if (pszUri) CopySetting(LDAP_szServerUri, pszUri);
  if (pszBindDn) CopySetting(LDAP_szBindDn, pszBindDn);
  if (pszBindPassword) CopySetting(LDAP_szBindPassword, pszBindPassword);
}

int LDAP_S_IsConfigured(void) {
  std::lock_guard<std::mutex> g(g_settingsLock);
  return LDAP_szServerUri[0] ? 1 : 0;
}

std::string LDAP_S_ConfiguredHost(void) {
  std::string uri;
  {
    std::lock_guard<std::mutex> g(g_settingsLock);
    uri = LDAP_szServerUri;
  }
  size_t p = uri.find("://");
  if (p == std::string::npos) return "";
  std::string rest = uri.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/ "));
  // A bracketed IPv6 address holds colons itself, so it is taken up to the bracket:
  // "[fd00::1]:636" has its ']' at 8 and yields the 7 characters "fd00::1". Without a closing
  // bracket the result is empty.
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') == std::string::npos ? 0 : rest.find(']') - 1);
  // Drops the port: "dc1:389" gives "dc1". Without a colon the whole text stays.
  return rest.substr(0, rest.find(':'));
}

LDAP_CONNECTION_def* LDAP_S_Connect(const char* pszControllerAddress, ULONGLONG ullDeadlineMs, std::string* psError) {
  std::string uri, dn, password;
  {
    // Copies are taken so that the lock is not held during network waits.
    std::lock_guard<std::mutex> g(g_settingsLock);
    uri = LDAP_szServerUri;
    dn = LDAP_szBindDn;
    password = LDAP_szBindPassword;
  }
  if (uri.empty()) {
    if (!pszControllerAddress || !*pszControllerAddress) {
      if (psError) *psError = "no directory server";
      return nullptr;
    }
    uri = std::string("ldap://") + pszControllerAddress;
  }
  auto* c = new (std::nothrow) LDAP_CONNECTION_def;
  if (!c) {
    if (psError) *psError = "out of memory";
    return nullptr;
  }
  c->ullDeadlineMs = ullDeadlineMs;
  // The common way out once the connection object exists: it wipes the password copy and lets
  // LDAP_S_Close release the handle, if there is one, and the object.
  auto fail = [&](const std::string& why) -> LDAP_CONNECTION_def* {
    if (psError) *psError = why;
    explicit_bzero(password.data(), password.size());
    LDAP_S_Close(c);
    return nullptr;
  };
  if (ldap_initialize(&c->pLd, uri.c_str()) != LDAP_SUCCESS || !c->pLd) return fail("cannot use the server address");
  int version = LDAP_VERSION3;
  ldap_set_option(c->pLd, LDAP_OPT_PROTOCOL_VERSION, &version);
  // With referrals off, libldap does not go on to other servers named in an answer.
  ldap_set_option(c->pLd, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  long ms = StepMs(c, LDAP_dwNetworkTimeoutMs);
  if (ms <= 0) return fail("time-out");
  struct timeval tv = Tv(ms);
  // Has to be set before the bind, since ldap_initialize does not connect yet; the first operation
  // does.
  ldap_set_option(c->pLd, LDAP_OPT_NETWORK_TIMEOUT, &tv);

  struct berval cred;
  cred.bv_val = password.data();
  cred.bv_len = password.size();
  int msgid = -1;
  // The asynchronous bind returns a message id, so the wait for the answer can get its own time
  // limit in ldap_result below.
  int rc = ldap_sasl_bind(c->pLd, dn.empty() ? nullptr : dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          &msgid);
  explicit_bzero(password.data(), password.size());
  if (rc != LDAP_SUCCESS) return fail(std::string("bind: ") + ldap_err2string(rc));
  // Computed again because connecting has used up part of the time before the deadline.
  ms = StepMs(c, LDAP_dwOperationTimeoutMs);
  if (ms <= 0) return fail("time-out");
  tv = Tv(ms);
  LDAPMessage* res = nullptr;
  rc = ldap_result(c->pLd, msgid, LDAP_MSG_ALL, &tv, &res);
  if (rc <= 0) {
    if (res) ldap_msgfree(res);
    return fail(rc == 0 ? "time-out" : "bind: no answer");
  }
  int err = LDAP_OTHER;
  // The last argument makes libldap free the message, so res must not be used or freed after this.
  // The call's own status and the server's answer in err are separate, and both must be success.
  rc = ldap_parse_result(c->pLd, res, &err, nullptr, nullptr, nullptr, nullptr, 1);
  if (rc != LDAP_SUCCESS || err != LDAP_SUCCESS) return fail(std::string("bind: ") + ldap_err2string(err));

  std::vector<LDAP_ENTRY_def> root;
  std::string why;
  if (!LDAP_S_Search(c, "", LDAP_SEARCH_BASE, "(objectClass=*)", {"defaultNamingContext", "namingContexts"}, &root,
                     &why))
    return fail("root entry: " + why);
  if (!root.empty()) {
    c->sBase = root[0].First("defaultNamingContext");
    if (c->sBase.empty()) c->sBase = root[0].First("namingContexts");
  }
  if (c->sBase.empty()) return fail("no naming context");
  return c;
}

void LDAP_S_Close(LDAP_CONNECTION_def* pConnection) {
  if (!pConnection) return;
  if (pConnection->pLd) ldap_unbind_ext_s(pConnection->pLd, nullptr, nullptr);
  delete pConnection;
}

const std::string& LDAP_S_GetBase(const LDAP_CONNECTION_def* pConnection) { return pConnection->sBase; }

int LDAP_S_Search(LDAP_CONNECTION_def* pConnection, const std::string& sBase, int iScope, const std::string& sFilter,
                  const std::vector<std::string>& vAttributes, std::vector<LDAP_ENTRY_def>* pvEntries,
                  std::string* psError) {
  if (!pConnection || !pConnection->pLd || !pvEntries) {
    if (psError) *psError = "no connection";
    return 0;
  }
  // Cleared before anything can fail on the wire, so a failed search leaves no entries from an
  // earlier one.
  pvEntries->clear();
  long ms = StepMs(pConnection, LDAP_dwOperationTimeoutMs);
  if (ms <= 0) {
    if (psError) *psError = "time-out";
    return 0;
  }
  struct timeval tv = Tv(ms);
  std::vector<char*> attrs;
  for (const std::string& a : vAttributes) attrs.push_back(const_cast<char*>(a.c_str()));
  // libldap finds the end of the attribute list by this null. The pointers before it borrow from
  // vAttributes, which outlives the call.
  attrs.push_back(nullptr);
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(pConnection->pLd, sBase.c_str(), iScope == LDAP_SEARCH_BASE ? LDAP_SCOPE_BASE : LDAP_SCOPE_SUBTREE,
                             sFilter.c_str(), attrs.data(), 0, nullptr, nullptr, &tv, LDAP_SIZE_LIMIT, &res);
  // A missing base counts as an empty result, not as an error.
  if (rc == LDAP_NO_SUCH_OBJECT) {
    if (res) ldap_msgfree(res);
    return 1;
  }
  // Passing the size limit also ends here, so entries that came with such an answer are not handed
  // out as if complete.
  if (rc != LDAP_SUCCESS) {
    if (psError) *psError = ldap_err2string(rc);
    if (res) ldap_msgfree(res);
    return 0;
  }
  for (LDAPMessage* e = ldap_first_entry(pConnection->pLd, res); e; e = ldap_next_entry(pConnection->pLd, e)) {
    LDAP_ENTRY_def entry;
    char* dn = ldap_get_dn(pConnection->pLd, e);
    if (dn) {
      entry.sDn = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(pConnection->pLd, e, &ber); a; a = ldap_next_attribute(pConnection->pLd, e, ber)) {
      struct berval** vals = ldap_get_values_len(pConnection->pLd, e, a);
      // Creates the key even when no values follow; First therefore checks for an empty list too.
      std::vector<std::string>& out = entry.mAttributes[Lower(a)];
      // Copied by length, so values with zero bytes stay whole.
      for (int i = 0; vals && vals[i]; ++i) out.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
      if (vals) ldap_value_free_len(vals);
      ldap_memfree(a);
    }
    // The 0 leaves the underlying buffer alone, since it belongs to the message freed after the
    // loop.
    if (ber) ber_free(ber, 0);
    pvEntries->push_back(std::move(entry));
  }
  ldap_msgfree(res);
  return 1;
}

std::string LDAP_S_EscapeFilterValue(const std::string& sValue) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(sValue.size());
  // Unsigned, so that the shift below indexes kHex within 0 to 15. '*' is 0x2a, so "a*b" becomes
  // "a\2ab".
  for (unsigned char ch : sValue) {
    if (ch == '*' || ch == '(' || ch == ')' || ch == '\\' || ch == 0) {
      out += '\\';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}
