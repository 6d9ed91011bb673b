// Directory groups over LDAP. The directory helpers report a failure by
// throwing AD_ERROR_def with its message; every public operation catches
// everything, so no exception leaves this file.
#include "security/AdGroups.h"

#include "platform/KernelObjects.h"
#include "platform/Ldap.h"
#include "security/Security.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <strings.h>
#include <vector>

// Milliseconds a check may take, added to GetTickCount64() to get its end.
// SECURITY_ullADCheckDeadline ends SECURITY_CreateADGroupsWithThread sooner when it is nearer, and
// replaces this wait altogether in SECURITY_GetObjectGroups.
Relaxed<DWORD> SECURITY_dwADGroupsWaitMs = SECURITY_AD_WAIT_MS;
Relaxed<DWORD> SECURITY_flADSecondMethod = 1;
// An absolute time on the GetTickCount64() scale, not a duration. Zero means that no deadline is
// set, and the group operations then fall back on the wait above.
Relaxed<ULONGLONG> SECURITY_ullADCheckDeadline = 0;
// Holds the lower-case hex text of the account's objectGUID, whatever the name suggests.
// setUserToFind fills it and a check copies it, both under g_moduleLock; empty means that no
// account is sought.
std::string g_wstrSIDtoFind;
// Keys are "domain\name" in lower case; only their presence counts, the value is always stored as
// 0. Each check empties the map and refills it from its own state, and checkInMap looks names up
// in it.
std::map<std::string, BYTE> g_mapADMembers;

namespace {

const char kLdapPrefix[] = "LDAP://";

struct AD_ERROR_def {
  std::string sText;
};

[[noreturn]] void Fail(const std::string& text) { throw AD_ERROR_def{text}; }

std::mutex g_moduleLock;        // the controller and the identity sought
std::mutex g_objectGroupsLock;  // one SECURITY_GetObjectGroups at a time
std::string g_sController;
// Set by InitSecurityGR and demanded only by SECURITY_GetObjectGroups, which fails until then; the
// other operations run without it.
bool g_flInitialized = false;

// The state of one check, shared by its group threads; an abandoned thread
// keeps it alive and writes only into it.
struct CHECK_STATE_def {
  // Hex GUID to look for. When it is empty the walk still collects member names but cannot report
  // a find.
  std::string sTarget;
  std::string sController;
  // The same tick at which the caller stops waiting, handed to the connection so that a thread
  // left behind also comes to an end.
  ULONGLONG ullDeadline = 0;
  // Guards mMembers alone. The fields above are filled before the first thread starts and are only
  // read afterwards.
  std::mutex lock;
  std::map<std::string, BYTE> mMembers;
};

// Allocated for one thread. Once the thread has been created it owns this object; if creation
// fails the creator deletes it.
struct THREAD_ARG_def {
  CThreadParameter sParameter;
  std::shared_ptr<CHECK_STATE_def> psState;
};

std::string Lower(std::string s) {
  // The cast to unsigned char is required: tolower is undefined for negative values, which bytes
  // above 127 are where char is signed.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Two lower-case digits for each byte, high half first, so the bytes 0x0A 0xF1 give "0af1". Binary
// GUIDs become text that can be stored and compared as strings.
std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string PathToDn(const std::string& path) {
  // A path without the prefix is returned unchanged, so both forms are accepted. The prefix is
  // matched with regard to case.
  return path.compare(0, sizeof kLdapPrefix - 1, kLdapPrefix) == 0 ? path.substr(sizeof kLdapPrefix - 1) : path;
}

// The "dc=" components of a distinguished name, in order.
std::vector<std::string> DomainComponents(const std::string& dn) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < dn.size()) {
    // A backslash takes the next character with it, so an escaped comma does not end a component:
    // "CN=Doe\, Jane,DC=corp" splits into two parts, not three.
    size_t end = start;
    while (end < dn.size() && dn[end] != ',') end += dn[end] == '\\' && end + 1 < dn.size() ? 2 : 1;
    std::string rdn = dn.substr(start, end - start);
    while (!rdn.empty() && rdn[0] == ' ') rdn.erase(0, 1);
    // The length test drops a "dc=" with nothing behind it, so the returned components are never
    // empty.
    if (rdn.size() > 3 && strncasecmp(rdn.c_str(), "dc=", 3) == 0) parts.push_back(rdn.substr(3));
    start = end + 1;
  }
  return parts;
}

// The directory's domain names: its first "dc=" component and the dotted name.
bool DomainMatches(const std::string& base, const std::string& domain) {
  // For a base of "DC=corp,DC=example,DC=com" both "corp" and "corp.example.com" match, in any
  // case; "example" does not. A base without "dc=" components matches nothing.
  std::vector<std::string> dcs = DomainComponents(base);
  if (dcs.empty()) return false;
  std::string dotted;
  for (const std::string& d : dcs) dotted += (dotted.empty() ? "" : ".") + d;
  return strcasecmp(domain.c_str(), dcs[0].c_str()) == 0 || strcasecmp(domain.c_str(), dotted.c_str()) == 0;
}

// Never returns null: a failed connection throws, with the helper's reason appended in brackets.
// The caller owns the result and has to hand it to a Connection.
LDAP_CONNECTION_def* Connect(const std::string& controller, ULONGLONG deadline, const char* pszFailure) {
  std::string why;
  LDAP_CONNECTION_def* c = LDAP_S_Connect(controller.c_str(), deadline, &why);
  if (!c) Fail(std::string(pszFailure) + " (" + why + ")");
  return c;
}

// Lets unique_ptr close the connection on every way out, which matters because the helpers below
// leave by throwing.
struct ConnectionCloser {
  void operator()(LDAP_CONNECTION_def* c) const { LDAP_S_Close(c); }
};
using Connection = std::unique_ptr<LDAP_CONNECTION_def, ConnectionCloser>;

// The entry of a distinguished name with the attributes asked; null when
// the object does not exist. Throws on a directory failure.
bool ReadObject(LDAP_CONNECTION_def* c, const std::string& dn, const std::vector<std::string>& attrs,
                LDAP_ENTRY_def* out, const char* pszFailure) {
  std::vector<LDAP_ENTRY_def> entries;
  std::string why;
  if (!LDAP_S_Search(c, dn, LDAP_SEARCH_BASE, "(objectClass=*)", attrs, &entries, &why)) Fail(pszFailure);
  // A missing object is an ordinary answer here, unlike a failed search, and leaves *out
  // untouched. The callers decide whether it counts as an error.
  if (entries.empty()) return false;
  *out = std::move(entries[0]);
  return true;
}

std::string convertDomainObjecttoLDAP(LDAP_CONNECTION_def* c, const std::string& domain, const std::string& name) {
  if (domain.empty() || name.empty()) Fail("convertDomainObjecttoLDAP: input is NULL.\n");
  if (!DomainMatches(LDAP_S_GetBase(c), domain)) Fail("convertDomainObjecttoLDAP: pNto->Init, ADS_NAME_INITTYPE_DOMAIN failed.");
  std::vector<LDAP_ENTRY_def> entries;
  std::string why;
  // Escaping keeps characters such as "*" or ")" in the name from acting as filter syntax. The
  // attribute list "1.1" asks for no attributes, as only the entry's distinguished name is used.
  if (!LDAP_S_Search(c, LDAP_S_GetBase(c), LDAP_SEARCH_SUBTREE, "(sAMAccountName=" + LDAP_S_EscapeFilterValue(name) + ")",
                     {"1.1"}, &entries, &why))
    Fail("convertDomainObjecttoLDAP: pNto->Set, ADS_NAME_TYPE_NT4 failed.");
  // Exactly one hit is accepted. No hit means an unknown name, and several would leave it open
  // which object is meant.
  if (entries.size() != 1) Fail("convertDomainObjecttoLDAP: pNto->Get, ADS_NAME_TYPE_1779 failed.");
  return kLdapPrefix + entries[0].sDn;
}

// Returns the objectGUID in the form Hex gives it. CheckMembers builds the same form for every
// member it compares, so the two have to change together.
std::string getSIDfromLDAP(LDAP_CONNECTION_def* c, const std::string& path) {
  if (path.empty()) Fail("getSIDfromLDAP: input is NULL.");
  LDAP_ENTRY_def e;
  if (!ReadObject(c, PathToDn(path), {"objectGUID"}, &e, "getSIDfromLDAP: get com object failed."))
    Fail("getSIDfromLDAP: get com object failed.");
  const std::string& guid = e.First("objectGUID");
  if (guid.empty()) Fail("getSIDfromLDAP: pObject->get_GUID failed.");
  return Hex(guid);
}

long getprimaryGroupIDfromLDAP(LDAP_CONNECTION_def* c, const std::string& path) {
  LDAP_ENTRY_def e;
  if (path.empty() || !ReadObject(c, PathToDn(path), {"primaryGroupID"}, &e, "getprimaryGroupIDfromLDAP: get com object failed."))
    Fail("getprimaryGroupIDfromLDAP: get com object failed.");
  const std::string& v = e.First("primaryGroupID");
  char* end = nullptr;
  const long id = strtol(v.c_str(), &end, 10);
  // The whole value must be a number: "513" passes, while "513x" leaves the end pointer at the "x"
  // and fails. The empty text needs its own test, because strtol stops at its terminator and would
  // yield 0.
  if (v.empty() || *end) Fail("getprimaryGroupIDfromLDAP: pObject->Get, primaryGroupID failed or the var type is not VT_I4.");
  return id;
}

std::string getsAMAccountNamefromLDAP(LDAP_CONNECTION_def* c, const std::string& path) {
  if (path.empty()) Fail("getsAMAccountNamefromLDAP: input is NULL.");
  LDAP_ENTRY_def e;
  if (!ReadObject(c, PathToDn(path), {"sAMAccountName"}, &e, "getsAMAccountNamefromLDAP: get com object failed."))
    Fail("getsAMAccountNamefromLDAP: get com object failed.");
  const std::string& name = e.First("sAMAccountName");
  // An empty name is treated as a failure, so callers can use the result without testing it.
  if (name.empty()) Fail("getsAMAccountNamefromLDAP: pObject->Get, sAMAccountName failed or the var type is not VT_BSTR.");
  return name;
}

// The groups named by "memberOf" of the object, and theirs, into the set.
void LoadGroup(LDAP_CONNECTION_def* c, const std::string& domain, const std::string& name, std::set<std::string>* groups,
               std::set<std::string>* visited, int depth) {
  // The name is marked before its groups are read, which ends cycles: with A in B and B in A, the
  // second visit to A returns at once. Marks are lower case, so spelling differences do not cause
  // a second walk.
  if (depth > SECURITY_AD_MAX_DEPTH || !visited->insert(Lower(name)).second) return;
  const std::string path = convertDomainObjecttoLDAP(c, domain, name);
  LDAP_ENTRY_def e;
  if (!ReadObject(c, PathToDn(path), {"memberOf"}, &e, "LoadGroup: pObject->Get, memberOf failed."))
    Fail("LoadGroup: get com object failed.");
  const std::vector<std::string>* of = e.Values("memberOf");
  // An object without "memberOf" simply ends this branch. Directory failures, in contrast, throw
  // through all levels and abandon the whole collection.
  if (!of) return;
  for (const std::string& dn : *of) {
    // "memberOf" lists distinguished names while the recursion works on account names, so each one
    // is translated first and then looked up again by name in the next call.
    const std::string group = getsAMAccountNamefromLDAP(c, kLdapPrefix + dn);
    groups->insert(group);
    LoadGroup(c, domain, group, groups, visited, depth + 1);
  }
}

// Walks a member list depth first, recording every member it can read in the state. Returns
// THREAD_RET_FOUND as soon as the sought GUID turns up, THREAD_RET_FAILED for a member it cannot
// read or name, else THREAD_RET_NOT_FOUND. Declared here because CheckGroup calls it.
int CheckMembers(LDAP_CONNECTION_def* c, const std::vector<std::string>& members, CHECK_STATE_def* state,
                 std::set<std::string>* visited, int depth);

// The walk of one group object given by its distinguished name.
int CheckGroup(LDAP_CONNECTION_def* c, const std::string& dn, CHECK_STATE_def* state, std::set<std::string>* visited,
               int depth) {
  LDAP_ENTRY_def e;
  // Turns the exception into a result code, so a group that cannot be read counts as failed for
  // this group alone.
  try {
    if (!ReadObject(c, dn, {"member"}, &e, "CheckGroup: ADsGetObject failed.\n")) {
      EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: ADsGetObject failed.\n");
      return THREAD_RET_FAILED;
    }
  } catch (const AD_ERROR_def&) {
    EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: ADsGetObject failed.\n");
    return THREAD_RET_FAILED;
  }
  // The top group is marked too, so a nested group that contains it does not start the walk over.
  visited->insert(Lower(dn));
  const std::vector<std::string>* members = e.Values("member");
  // An empty group was read successfully, hence "not found" rather than "failed"; the caller's
  // final result depends on that difference.
  if (!members || members->empty()) {
    EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: Failed to get member from IADs.\n");
    return THREAD_RET_NOT_FOUND;
  }
  return CheckMembers(c, *members, state, visited, depth);
}

int CheckMembers(LDAP_CONNECTION_def* c, const std::vector<std::string>& members, CHECK_STATE_def* state,
                 std::set<std::string>* visited, int depth) {
  // With a single member, the result of its nested walk is returned as it is, a failure included.
  // With several, only a find ends the loop early; any other nested result moves on to the next
  // member.
  const bool single = members.size() == 1;
  if (single)
    EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: get VT_BSTR.\n");
  else
    EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: got VT_ARRAY.\n");
  for (const std::string& dn : members) {
    LDAP_ENTRY_def m;
    bool exists = false;
    try {
      // One read fetches the identity, the name and the nested members together, saving further
      // round trips per member.
      exists = ReadObject(c, dn, {"objectGUID", "sAMAccountName", "member"}, &m, "getSIDfromLDAP: get com object failed.");
    } catch (const AD_ERROR_def&) {
      exists = false;
    }
    // An unreadable member ends the walk of this list. Names recorded before it stay in the map.
    if (!exists || m.First("objectGUID").empty()) {
      EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: getSIDfromLDAP failed [%s].\n", dn.c_str());
      return THREAD_RET_FAILED;
    }
    // The domain comes from the member's own distinguished name, not from the group's:
    // "CN=Jane,DC=corp,DC=example" with the account name "JDoe" is recorded as "corp\jdoe".
    const std::vector<std::string> dcs = DomainComponents(dn);
    const std::string& name = m.First("sAMAccountName");
    if (dcs.empty() || name.empty()) {
      EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: ADPathToNT4 failed [%s].\n", dn.c_str());
      return THREAD_RET_FAILED;
    }
    {
      // The other group threads insert into the same map. The lock is held for the insertion only,
      // never during a directory call.
      std::lock_guard<std::mutex> g(state->lock);
      state->mMembers[Lower(dcs[0] + "\\" + name)] = 0;
    }
    const std::string guid = Hex(m.First("objectGUID"));
    // The name was recorded before this comparison, so the account that is found is in the map as
    // well.
    if (!state->sTarget.empty() && strcasecmp(guid.c_str(), state->sTarget.c_str()) == 0) {
      EVENT_LOG_TRACE(12, SECURITY, "CheckGroup: found SID [%s].\n", guid.c_str());
      return THREAD_RET_FOUND;
    }
    // A group already walked (a cycle or a second path) adds nothing new.
    int r = THREAD_RET_NOT_FOUND;
    const std::vector<std::string>* nested = m.Values("member");
    // The depth test must come before the insertion: a group met at the limit is then not marked
    // as walked and can still be opened when a shorter path leads to it.
    if (depth < SECURITY_AD_MAX_DEPTH && visited->insert(Lower(dn)).second && nested && !nested->empty())
      r = CheckMembers(c, *nested, state, visited, depth + 1);
    if (single) return r;
    if (r == THREAD_RET_FOUND) return THREAD_RET_FOUND;
  }
  return THREAD_RET_NOT_FOUND;
}

int CheckGroupFunc(THREAD_ARG_def* arg) {
  const CThreadParameter& p = arg->sParameter;
  const std::string& group = p.GetGroup();
  const size_t bs = group.find('\\');
  // The entry must be qualified: "corp\admins" splits at the first backslash into "corp" and
  // "admins", and a bare "admins" fails.
  if (bs == std::string::npos) return THREAD_RET_FAILED;
  const std::string domain = group.substr(0, bs), name = group.substr(bs + 1);
  CHECK_STATE_def* state = arg->psState.get();
  // This mode makes no directory connection. It records the group's own name when its domain
  // equals the screen text, and never reports a find, so its outcome is read from the map.
  if (p.GetScreenBy() == SCREEN_BY_DOMAIN_AND_DONT_OPEN) {
    if (strcasecmp(domain.c_str(), p.GetScreenString().c_str()) == 0) {
      std::lock_guard<std::mutex> g(state->lock);
      state->mMembers[Lower(domain + "\\" + name)] = 0;
    }
    EVENT_LOG_TRACE(12, SECURITY, "ThreadCheckGroup: SCREEN_BY_DOMAIN_AND_DONT_OPEN\n");
    return THREAD_RET_NOT_FOUND;
  }
  // Each thread opens its own connection and closes it on return, so no connection is shared
  // between threads.
  Connection c;
  std::string path;
  try {
    c.reset(Connect(state->sController, state->ullDeadline, "CheckGroup: ADsGetObject failed."));
    path = convertDomainObjecttoLDAP(c.get(), domain, name);
  } catch (const AD_ERROR_def& e) {
    EVENT_LOG_TRACE(12, SECURITY, "ThreadCheckGroup: convertDomainObjecttoLDAP failed. [%s][%s]\n", domain.c_str(),
                    name.c_str());
    return THREAD_RET_FAILED;
  }
  // The set belongs to this thread. A group nested in two configured groups is therefore walked
  // once for each of them.
  std::set<std::string> visited;
  return CheckGroup(c.get(), PathToDn(path), state, &visited, 0);
}

unsigned int ThreadCheckGroup(void* pArg) {
  // Takes ownership first, so the argument and its share of the state are released on every path.
  // Anything thrown becomes THREAD_RET_FAILED, which the waiting caller can count.
  std::unique_ptr<THREAD_ARG_def> arg(static_cast<THREAD_ARG_def*>(pArg));
  try {
    return static_cast<unsigned int>(CheckGroupFunc(arg.get()));
  } catch (...) {
    EVENT_LOG_TRACE(12, SECURITY, "ThreadCheckGroup: exception found in CheckGroupFunc\n");
    return THREAD_RET_FAILED;
  }
}

// Splits at tabs in place; the split stops at the first empty piece.
std::vector<char*> SplitADGroups(char* text) {
  // The pieces point into the text itself, so it must outlive them and has its tabs overwritten.
  // With two tabs after "G2", the text G1, G2, G3 yields only G1 and G2. A null text yields an
  // empty list.
  std::vector<char*> pieces;
  char* p = text;
  while (p && *p && *p != '\t') {
    char* tab = strchr(p, '\t');
    if (tab) *tab = 0;
    pieces.push_back(p);
    p = tab ? tab + 1 : nullptr;
  }
  return pieces;
}

}  // namespace

void CThreadParameter::SetVal(CThreadParameter* p, const char* pszGroup, const char* pszScreen, SCREEN_BY eMode) {
  if (!p) return;
  // A null string leaves the earlier value in place; the mode is replaced every time.
  if (pszGroup) p->m_sGroup = pszGroup;
  if (pszScreen) p->m_sScreen = pszScreen;
  p->m_eScreenBy = eMode;
}

int InitSecurityGR(void) {
  std::lock_guard<std::mutex> g(g_moduleLock);
  g_flInitialized = true;
  return 1;
}

int setDomainCotrollerForResolution(const char* pszController) {
  if (!pszController) {
    EVENT_LOG_TRACE(12, SECURITY, "setDomainCotrollerForResolution: input is NULL\n");
    return 0;
  }
  std::lock_guard<std::mutex> g(g_moduleLock);
  // Takes effect for operations that start later; those already running work on their own copy.
  g_sController = pszController;
  return 1;
}

// Resolves the account to its GUID and stores it for the next SECURITY_CreateADGroupsWithThread,
// so it has to run before that call. After a failed lookup the stored identity is empty.
int setUserToFind(const char* pszDomain, const char* pszUser) {
  if (!pszDomain || !pszUser) {
    EVENT_LOG_TRACE(12, SECURITY, "setUserToFind: input is NULL\n");
    return 0;
  }
  if (strlen(pszDomain) + strlen(pszUser) > 2046) {
    EVENT_LOG_TRACE(12, SECURITY, "setUserToFind: input string is too long\n");
    return 0;
  }
  std::string controller;
  {
    // The lock covers only the copy and the clearing. It is released before the directory calls so
    // that a slow controller does not hold up other users of the module.
    std::lock_guard<std::mutex> g(g_moduleLock);
    controller = g_sController;
    // No identity of an earlier account may stand in for this one.
    g_wstrSIDtoFind.clear();
  }
  try {
    Connection c(Connect(controller, SECURITY_ullADCheckDeadline, "getDNSName: get com object failed."));
    const std::string guid = getSIDfromLDAP(c.get(), convertDomainObjecttoLDAP(c.get(), pszDomain, pszUser));
    // Reached only when both lookups succeeded, so a partly resolved account is never stored.
    std::lock_guard<std::mutex> g(g_moduleLock);
    g_wstrSIDtoFind = guid;
    return 1;
  } catch (const AD_ERROR_def& e) {
    EVENT_LOG_TRACE(18, SECURITY, "setUserToFind error: %s\n", e.sText.c_str());
  } catch (...) {
    EVENT_LOG_TRACE(18, SECURITY, "setUserToFind: exception\n");
  }
  return 0;
}

// Checks every listed group in a thread of its own and waits for them up to one common end. The
// groups text is split in place and is changed by the call. Afterwards checkInMap answers from the
// names collected.
int SECURITY_CreateADGroupsWithThread(char* pszGroupsText, const char* pszScreenText, int iMode) {
  try {
    // Cleared before anything can fail, so an early return does not leave the members of a
    // previous check behind.
    g_mapADMembers.clear();
    std::vector<char*> groups = SplitADGroups(pszGroupsText);
    if (groups.empty()) {
      EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: the groups string is incorrect.\n");
      return 3;
    }
    auto state = std::make_shared<CHECK_STATE_def>();
    {
      // The threads work on these copies, so a later setUserToFind or change of controller does
      // not affect a check under way.
      std::lock_guard<std::mutex> g(g_moduleLock);
      state->sTarget = g_wstrSIDtoFind;
      state->sController = g_sController;
    }
    const ULONGLONG now = GetTickCount64();
    ULONGLONG waitEnd = now + SECURITY_dwADGroupsWaitMs;
    const ULONGLONG checkDeadline = SECURITY_ullADCheckDeadline;
    // The earlier end wins. With now 1000 and a wait of 5000 the end is 6000; a check deadline of
    // 4000 lowers it to 4000, one of 9000 changes nothing, and 0 is ignored.
    if (checkDeadline && checkDeadline < waitEnd) waitEnd = checkDeadline;
    state->ullDeadline = waitEnd;
    std::vector<HANDLE> handles(groups.size(), nullptr);
    for (size_t i = 0; i < groups.size(); ++i) {
      auto* arg = new (std::nothrow) THREAD_ARG_def;
      // The handle stays null, and the group is counted as failed in the loop over the results.
      if (!arg) continue;
      CThreadParameter::SetVal(&arg->sParameter, groups[i], pszScreenText, static_cast<SCREEN_BY>(iMode));
      // Must be set before the thread starts, since the thread reads the state through it.
      arg->psState = state;
      DWORD tid = 0;
      handles[i] = PLAT_CreateThread(ThreadCheckGroup, arg, 0, &tid);
      if (!handles[i]) {
        delete arg;
        continue;
      }
      EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: thread [%x] was created for group [%s].\n", tid,
                      groups[i]);
    }
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: wait for all threads.\n");
    for (HANDLE h : handles) {
      if (!h) continue;
      // The remaining time is worked out anew for each handle, so all waits together end at
      // waitEnd instead of adding up. Once that has passed the wait is 0, which also keeps the
      // unsigned subtraction from wrapping.
      const ULONGLONG t = GetTickCount64();
      WaitForSingleObject(h, t >= waitEnd ? 0 : static_cast<DWORD>(waitEnd - t));
    }
    int found = 0, failed = 0;
    for (size_t i = 0; i < handles.size(); ++i) {
      DWORD code = THREAD_RET_FAILED;
      if (!handles[i]) {
        EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: thread [%d] is invalid\n", static_cast<int>(i));
        ++failed;
        continue;
      }
      // Asked again without waiting, because a thread may have finished while others were waited
      // for. The exit code is read only after the thread has ended.
      if (WaitForSingleObject(handles[i], 0) != WAIT_OBJECT_0 || !GetExitCodeThread(handles[i], &code))
        code = THREAD_RET_STILL_RUNNING;
      if (code == THREAD_RET_STILL_RUNNING) {
        EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: thread [%d] is still running\n", static_cast<int>(i));
        ++failed;
      } else if (code == THREAD_RET_FOUND) {
        EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: thread [%d] return [THREAD_RET_FOUND]\n",
                        static_cast<int>(i));
        ++found;
      } else if (code == THREAD_RET_FAILED) {
        EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: thread [%d] return [THREAD_RET_FAILED]\n",
                        static_cast<int>(i));
        ++failed;
      }
    }
    // Threads still running are abandoned: they hold their own share of
    // the state and end when their directory calls reach the deadline.
    for (HANDLE h : handles)
      if (h) CloseHandle(h);
    {
      // Abandoned threads may still be inserting, so the copy needs the lock. What they add later
      // stays in their state and does not reach this map.
      std::lock_guard<std::mutex> g(state->lock);
      g_mapADMembers = state->mMembers;
    }
    // 0 means found with every group checked, 1 not found with every group checked, 2 found
    // although some group failed, 3 not found and some group failed. One find, one miss and one
    // timeout give found 1 and failed 1, hence 2. Only 1 is a definite "no".
    const int result = found ? (failed ? 2 : 0) : (failed ? 3 : 1);
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: return [%d] to caller.\n", result);
    return result;
  } catch (...) {
    EVENT_LOG_TRACE(12, SECURITY, "SECURITY_CreateADGroupsWithThread: allocate thread array failed.\n");
    return 3;
  }
}

int checkInMap(const char* pszName, const char* pszDomain) {
  if (!pszName || !pszDomain) return 0;
  try {
    // Must build the key exactly as the walk does: "JDoe" and "CORP" become "corp\jdoe". The
    // domain has to be given in the form the keys use, which for walked members is the first "dc="
    // component.
    const std::string key = Lower(std::string(pszDomain) + "\\" + pszName);
    if (g_mapADMembers.count(key)) {
      EVENT_LOG_TRACE(12, SECURITY, "checkInMap: found object [%s] in map.\n", key.c_str());
      return 1;
    }
    EVENT_LOG_TRACE(12, SECURITY, "checkInMap: did not found object [%s] in map.\n", key.c_str());
  } catch (...) {
  }
  return 0;
}

// Collects the account's direct, nested and primary groups and writes them as fixed-size slots.
// pszOut must have room for SECURITY_AD_GROUP_SLOTS times SECURITY_AD_GROUP_SLOT_SIZE bytes, since
// no size is passed in.
int SECURITY_GetObjectGroups(const char* pszDomain, const char* pszUser, char* pszOut, DWORD* pdwOutCount) {
  if (!pszDomain || !pszUser || !pszOut || !pdwOutCount) return 0;
  std::lock_guard<std::mutex> serial(g_objectGroupsLock);
  try {
    std::string controller;
    {
      std::lock_guard<std::mutex> g(g_moduleLock);
      if (!g_flInitialized) Fail("pfADsGetObject is NULL.");
      controller = g_sController;
    }
    ULONGLONG deadline = SECURITY_ullADCheckDeadline;
    if (!deadline) deadline = GetTickCount64() + SECURITY_dwADGroupsWaitMs;
    Connection c(Connect(controller, deadline, "getDNSName: get com object failed."));
    const std::string path = convertDomainObjecttoLDAP(c.get(), pszDomain, pszUser);
    // Active Directory does not list the primary group in "memberOf"; the account only carries its
    // number, which is matched against the groups' tokens below.
    const long primary = getprimaryGroupIDfromLDAP(c.get(), path);
    std::set<std::string> groups, visited;
    LoadGroup(c.get(), pszDomain, pszUser, &groups, &visited, 0);
    std::vector<LDAP_ENTRY_def> entries;
    std::string why;
    // primaryGroupToken is computed by the directory and cannot be used in a filter, so the groups
    // are all fetched and compared here.
    if (!LDAP_S_Search(c.get(), LDAP_S_GetBase(c.get()), LDAP_SEARCH_SUBTREE, "(objectClass=group)",
                       {"sAMAccountName", "primaryGroupToken"}, &entries, &why))
      Fail("pRS->MoveFirst failed.");
    bool matched = false;
    for (const LDAP_ENTRY_def& e : entries) {
      const std::string& token = e.First("primaryGroupToken");
      char* end = nullptr;
      const long value = strtol(token.c_str(), &end, 10);
      if (token.empty() || *end || value != primary) continue;
      const std::string& name = e.First("sAMAccountName");
      if (name.empty()) Fail("");
      groups.insert(name);
      // The primary group may itself be nested in others. Sharing the visited set with the first
      // walk avoids expanding the same groups twice.
      LoadGroup(c.get(), pszDomain, name, &groups, &visited, 0);
      matched = true;
      break;
    }
    // Without its primary group the list would be incomplete, so the whole call fails. The outputs
    // are still untouched at this point.
    if (!matched) Fail("Not find the primary groups!");
    DWORD n = 0;
    for (const std::string& g : groups) {
      if (n >= SECURITY_AD_GROUP_SLOTS) {
        EVENT_LOG_TRACE(14, SECURITY, "SECURITY_GetObjectGroups: more than %d groups; the rest are left out.\n",
                        SECURITY_AD_GROUP_SLOTS);
        break;
      }
      // The comparison includes equality because the terminator needs a byte: the longest name
      // that fits is one byte shorter than the slot.
      if (g.size() >= SECURITY_AD_GROUP_SLOT_SIZE) {
        EVENT_LOG_TRACE(14, SECURITY, "SECURITY_GetObjectGroups: a group name of %d bytes is left out.\n",
                        static_cast<int>(g.size()));
        // The count does not advance, so a skipped name leaves no gap and the next one takes its
        // slot.
        continue;
      }
      // Slot n starts at n times the slot size, and the extra byte copied is the terminator. Bytes
      // behind it in the slot are not cleared.
      memcpy(pszOut + n * SECURITY_AD_GROUP_SLOT_SIZE, g.c_str(), g.size() + 1);
      ++n;
    }
    *pdwOutCount = n;
    return 1;
  } catch (const AD_ERROR_def& e) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_GetObjectGroups error: %s\n", e.sText.c_str());
  } catch (...) {
    EVENT_LOG_TRACE(18, SECURITY, "SECURITY_GetObjectGroups: exception\n");
  }
  return 0;
}
