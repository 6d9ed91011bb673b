// The SMB server component's SMB1 request processing: one NetBIOS session
// frame in, the frames to send out. Every read of the request checks its
// offset and length against the message first; a malformed request gets an
// error reply, a malformed frame closes the connection.
#include "platform/SmbServer.h"
#include "platform/SmbInternal.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <sys/random.h>

namespace smbi {

// Not recursive: code that holds it must not call Log, FindConn, SMB_Hooks or the identity
// getters, which take it themselves.
std::mutex g_lock;
// Keyed by socket. The records are held by pointer, so their addresses stay the same while other
// connections come and go.
std::map<int, std::unique_ptr<Conn>> g_conns;
SMB_HOST_HOOKS_def g_hooks{};
// Slot 0 stays unused, as share indexes run from 1 to SMB_MAX_SHARES.
Share g_shares[SMB_MAX_SHARES + 1];
SmbLogHook g_log = nullptr;

// Calls the hook without the lock, so the hook may use the component. The text is cut to 511
// characters. Callers must have released g_lock before they log.
void Log(const char* fmt, ...) {
  SmbLogHook hook;
  {
    std::lock_guard<std::mutex> l(g_lock);
    hook = g_log;
  }
  if (!hook) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  hook(line);
}

// The pointer outlives the lock, so it holds just until the entry is removed or replaced. A caller
// must not keep it across nb_ClearConnection or a new connection on the same socket.
Conn* FindConn(int fd) {
  std::lock_guard<std::mutex> l(g_lock);
  auto it = g_conns.find(fd);
  return it == g_conns.end() ? nullptr : it->second.get();
}

}  // namespace smbi

using namespace smbi;

// SMB_S_NetbiosName uses the first 15 characters of this, in capitals, whatever is stored beyond
// them.
char nqgac_host_name[SMB_HOST_NAME_SIZE] = "KZSRV";
char GlbDmnNm1[SMB_DOMAIN_SIZE] = "WORKGROUP";
char gServerComment[SMB_COMMENT_SIZE] = "";
Relaxed<int> gNqVersionMajor{1};
Relaxed<int> gNqVersionMinor{0};
Relaxed<uint32_t> gServerType{3};
Relaxed<int> giAdapter{0};
SMB_PORTS_def SMB_sPorts = {137, 138, 139};

void SMB_S_SetLogHook(SMB_LOG_HOOK_def pfn) {
  std::lock_guard<std::mutex> l(g_lock);
  g_log = pfn;
}

// Stores a copy, so the caller's structure may go away. Null clears the hooks, after which the
// requests that need a callback are refused or get preset values.
void SMB_S_SetHooks(const SMB_HOST_HOOKS_def* psHooks) {
  std::lock_guard<std::mutex> l(g_lock);
  g_hooks = psHooks ? *psHooks : SMB_HOST_HOOKS_def{};
}

// Hands out a copy, which lets the callbacks run without g_lock and gives a request one consistent
// set even if the host changes the hooks meanwhile.
static SMB_HOST_HOOKS_def SMB_Hooks(void) {
  std::lock_guard<std::mutex> l(g_lock);
  return g_hooks;
}

// The host's release of login contexts (guarded by g_lock).
static SMB_LOGIN_RELEASE_def g_pfnLoginRelease = nullptr;

void SMB_S_SetLoginRelease(SMB_LOGIN_RELEASE_def pfn) {
  std::lock_guard<std::mutex> l(g_lock);
  g_pfnLoginRelease = pfn;
}

// A null login, which a session may have, is passed over and not reported to the host.
static void SMB_ReleaseLogin(void* pLogin) {
  SMB_LOGIN_RELEASE_def pfn;
  {
    std::lock_guard<std::mutex> l(g_lock);
    pfn = g_pfnLoginRelease;
  }
  if (pfn && pLogin) pfn(pLogin);
}

// The host's notice of a connection's end (guarded by g_lock).
static SMB_CONNECTION_END_def g_pfnConnectionEnd = nullptr;

void SMB_S_SetConnectionEnd(SMB_CONNECTION_END_def pfn) {
  std::lock_guard<std::mutex> l(g_lock);
  g_pfnConnectionEnd = pfn;
}

// Fills or replaces one slot; 0 means that nothing was changed. The limit of 12 units lets the
// name and its terminator fit the 13-byte name field of the share list that Rap builds.
int SMB_S_SetShare(int iIndex, const std::u16string& sPath, const std::u16string& sName,
                   const std::u16string& sRemark) {
  if (iIndex < 1 || iIndex > SMB_MAX_SHARES || sName.empty() || sName.size() > 12) return 0;
  std::lock_guard<std::mutex> l(g_lock);
  g_shares[iIndex] = Share{true, sPath, sName, sRemark};
  return 1;
}

// Folds ASCII letters alone, so accented letters in share names and search masks must match
// exactly.
static char16_t SMB_Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

static bool SMB_EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (SMB_Upper(a[i]) != SMB_Upper(b[i])) return false;
  return true;
}

// Two shares of the same name are not refused when they are set; the lower index wins here.
// Without a match the outputs are not touched.
int SMB_S_FindShare(const std::u16string& sName, std::u16string* psPath, int* piIndex) {
  std::lock_guard<std::mutex> l(g_lock);
  for (int i = 1; i <= SMB_MAX_SHARES; ++i) {
    if (!g_shares[i].used || !SMB_EqualNoCase(g_shares[i].name, sName)) continue;
    if (psPath) *psPath = g_shares[i].path;
    if (piIndex) *piIndex = i;
    return 1;
  }
  return 0;
}

// Returns copies in index order, so the caller can build a reply without holding the lock.
std::vector<Share> smbi::Shares(void) {
  std::lock_guard<std::mutex> l(g_lock);
  std::vector<Share> out;
  for (int i = 1; i <= SMB_MAX_SHARES; ++i)
    if (g_shares[i].used) out.push_back(g_shares[i]);
  return out;
}

// Cuts the text to dwSize - 1 characters and ends it with a zero; null stores an empty text. The
// getters below take the same lock and so do not see a half-written name.
void SMB_S_SetIdentityText(char* pszField, size_t dwSize, const char* pszText) {
  std::lock_guard<std::mutex> l(g_lock);
  snprintf(pszField, dwSize, "%s", pszText ? pszText : "");
}

// A NetBIOS name has 15 characters and a suffix byte, hence the limit. The capitals matter:
// NameAnswer raises the name that was asked for and then compares it with this one exactly.
std::string SMB_S_NetbiosName(void) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string s(nqgac_host_name, strnlen(nqgac_host_name, 15));
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string SMB_S_Domain(void) {
  std::lock_guard<std::mutex> l(g_lock);
  std::string s(GlbDmnNm1, strnlen(GlbDmnNm1, 15));
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string smbi::Comment(void) {
  std::lock_guard<std::mutex> l(g_lock);
  return std::string(gServerComment, strnlen(gServerComment, sizeof gServerComment));
}

// ------------------------------------------------------------ helpers

namespace {

constexpr uint32_t kOk = 0;
// Err gives at most 0x00FFFFFF, so these two control values cannot be mistaken for an error that
// goes to the client.
constexpr uint32_t kPark = 0xFFFF0001u;
constexpr uint32_t kClose = 0xFFFF0002u;
// Packs the error class above a 16-bit code, for example Err(3, 30) = 0x0003001E. ProcessSmb takes
// the parts out again for the reply header.
constexpr uint32_t Err(uint8_t cls, uint16_t code) { return (static_cast<uint32_t>(cls) << 16) | code; }
constexpr uint32_t kErrGeneral = Err(SMB_ERRSRV, SMB_ERR_GENERAL);
constexpr uint32_t kErrBadFile = Err(SMB_ERRDOS, 2);
constexpr uint32_t kErrBadPath = Err(SMB_ERRDOS, 3);
constexpr uint32_t kErrNoFids = Err(SMB_ERRDOS, 4);
constexpr uint32_t kErrNoAccess = Err(SMB_ERRDOS, SMB_ERR_NOACCESS);
constexpr uint32_t kErrBadFid = Err(SMB_ERRDOS, 6);
constexpr uint32_t kErrNoFiles = Err(SMB_ERRDOS, 18);
constexpr uint32_t kErrBadFunc = Err(SMB_ERRDOS, 1);
constexpr uint32_t kErrUnknownLevel = Err(SMB_ERRDOS, 124);
constexpr uint32_t kErrBadTid = Err(SMB_ERRSRV, 5);
constexpr uint32_t kErrBadShare = Err(SMB_ERRSRV, 6);
constexpr uint32_t kErrBadUid = Err(SMB_ERRSRV, 91);
constexpr uint32_t kErrBadCmd = Err(SMB_ERRSRV, 64);

// The limits hold per connection. They bound what one client can make the server keep, and the
// loops that look for a free id rely on them to end.
constexpr size_t kMaxFiles = 256;
constexpr size_t kMaxSearches = 64;
constexpr size_t kMaxTrees = 16;
constexpr size_t kMaxSessions = 16;
constexpr size_t kMaxEntries = 200000;  // of all the open searches of a connection
constexpr size_t kMaxChain = 8;
constexpr size_t kMaxPathUnits = 1024;

// Little-endian and without a bounds check: the caller must have made sure that o + 2 bytes exist,
// and o + 4 for Get32.
uint16_t Get16(std::span<const uint8_t> b, size_t o) { return static_cast<uint16_t>(b[o] | (b[o + 1] << 8)); }
uint32_t Get32(std::span<const uint8_t> b, size_t o) { return Get16(b, o) | (static_cast<uint32_t>(Get16(b, o + 2)) << 16); }

// Overwrites bytes that are already there, for counts and offsets that become known later; the App
// functions below append.
void Put16(std::vector<uint8_t>& v, size_t o, uint16_t x) {
  v[o] = static_cast<uint8_t>(x);
  v[o + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t o, uint32_t x) {
  Put16(v, o, static_cast<uint16_t>(x));
  Put16(v, o + 2, static_cast<uint16_t>(x >> 16));
}
void App8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
void App16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
void App32(std::vector<uint8_t>& v, uint32_t x) {
  App16(v, static_cast<uint16_t>(x));
  App16(v, static_cast<uint16_t>(x >> 16));
}
void App64(std::vector<uint8_t>& v, uint64_t x) {
  App32(v, static_cast<uint32_t>(x));
  App32(v, static_cast<uint32_t>(x >> 32));
}
void AppZeros(std::vector<uint8_t>& v, size_t n) { v.insert(v.end(), n, 0); }
void AppU16(std::vector<uint8_t>& v, const std::u16string& s, bool terminate) {
  for (char16_t c : s) App16(v, c);
  if (terminate) App16(v, 0);
}
void AppAscii(std::vector<uint8_t>& v, const std::string& s) {
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
}
// Widens byte by byte, so it is right for ASCII and Latin-1 text but does not decode UTF-8.
std::u16string U16(const std::string& s) {
  std::u16string out;
  for (unsigned char c : s) out.push_back(c);
  return out;
}
// Gives one byte per unit, with "?" outside ASCII. Rap depends on this, as it sizes the remarks by
// their units before it narrows them.
std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Counts 100 ns steps from 1601, which lies 11644473600 seconds before the Unix epoch: 1 gives
// 116444736010000000. 0 stays 0, so an unknown time does not turn into 1970.
uint64_t FileTime(uint32_t unixSeconds) {
  return unixSeconds ? (static_cast<uint64_t>(unixSeconds) + 11644473600ULL) * 10000000ULL : 0;
}
// The SMB date and time words of a time.
void DosTime(uint32_t t, uint16_t* date, uint16_t* tod) {
  time_t tt = t;
  struct tm tmv;
  gmtime_r(&tt, &tmv);
  // The date word counts years from 1980, so earlier times become zero words. For 2024-03-05
  // 10:20:31 UTC the date is 44 << 9 | 3 << 5 | 5 = 0x5865 and the time is 10 << 11 | 20 << 5 | 15
  // = 0x528F, with the seconds halved.
  if (tmv.tm_year < 80) {
    *date = 0;
    *tod = 0;
    return;
  }
  *date = static_cast<uint16_t>(((tmv.tm_year - 80) << 9) | ((tmv.tm_mon + 1) << 5) | tmv.tm_mday);
  *tod = static_cast<uint16_t>((tmv.tm_hour << 11) | (tmv.tm_min << 5) | (tmv.tm_sec / 2));
}
// Keeps the read-only, hidden, system, directory and archive bits. A file with none of them is
// reported as normal, since 0 is not a valid attribute value in a reply.
uint32_t ExtAttributes(const SMB_STAT_def& st) {
  uint32_t a = st.wAttributes & 0x37;
  return a ? a : 0x80;  // FILE_ATTRIBUTE_NORMAL
}
bool IsDir(const SMB_STAT_def& st) { return (st.wAttributes & SMB_ATTR_DIRECTORY) != 0; }

// One SMB message and the position of one command's block in it.
struct Req {
  // A view into the caller's frame, which must outlive the request and the spans taken from it.
  std::span<const uint8_t> msg;  // from the SMB header on
  uint8_t cmd = 0;
  size_t wcOff = 32;             // the block's word count
  uint8_t wc = 0;
  size_t bytesOff = 0;
  uint16_t bc = 0;
  bool unicode = false;
  // No check of its own: each handler compares wc with the number of words it needs before it
  // reads them.
  uint16_t Word(size_t i) const { return Get16(msg, wcOff + 1 + 2 * i); }
  // The index counts 16-bit words here too, so Dword(3) is made of words 3 and 4.
  uint32_t Dword(size_t i) const { return Get32(msg, wcOff + 1 + 2 * i); }
  std::span<const uint8_t> Bytes() const { return msg.subspan(bytesOff, bc); }
};

// Reads a string at the absolute message offset o, ending inside [.., end):
// UTF-16 aligned to two bytes from the header when unicode, else 8-bit.
bool PullString(std::span<const uint8_t> msg, size_t o, size_t end, bool unicode, bool align, std::u16string* out,
                size_t* next) {
  out->clear();
  // The alignment is counted from the start of the span, which is why it is asked for with whole
  // messages and not with the parameter block of a transaction.
  if (unicode && align && (o & 1)) ++o;
  // An offset at or past end is not an error and gives an empty string. A string without a
  // terminator ends at end, and one longer than kMaxPathUnits makes the call fail.
  if (end > msg.size()) return false;
  if (unicode) {
    while (o + 2 <= end) {
      char16_t c = Get16(msg, o);
      o += 2;
      if (!c) break;
      out->push_back(c);
      if (out->size() > kMaxPathUnits) return false;
    }
  } else {
    while (o < end) {
      uint8_t c = msg[o++];
      if (!c) break;
      out->push_back(c);
      if (out->size() > kMaxPathUnits) return false;
    }
  }
  // Stands after the terminator, where the next string begins, so callers can chain calls with the
  // same variable.
  if (next) *next = o;
  return true;
}

// The reply being built: a NetBIOS header, the SMB header, then blocks.
struct Out {
  std::vector<uint8_t> v;
  size_t wcPos = 0;
  size_t bcPos = 0;
  // Offsets inside SMB replies leave out the 4 bytes of the NetBIOS header that v starts with.
  size_t Off() const { return v.size() - 4; }  // offset from the SMB header
  // A block is built in a fixed order: Begin, the words, EndWords, the bytes, EndBytes. Both
  // counts are placeholders until their End call.
  void Begin() {
    wcPos = v.size();
    v.push_back(0);
  }
  // Marks the block as the last of its chain. ProcessSmb overwrites the command and the offset
  // when another block follows.
  void AndX() {
    App8(v, 0xFF);
    App8(v, 0);
    App16(v, 0);
  }
  // Derives the word count from what was appended since Begin, so a handler must append an even
  // number of bytes. The 34 bytes of a negotiate reply give 17.
  void EndWords() {
    v[wcPos] = static_cast<uint8_t>((v.size() - wcPos - 1) / 2);
    bcPos = v.size();
    App16(v, 0);
  }
  void EndBytes() { Put16(v, bcPos, static_cast<uint16_t>(v.size() - bcPos - 2)); }
  // Judges by the offset from the SMB header, where a client looks for the alignment of UTF-16
  // text.
  void Pad2() {
    if (Off() & 1) v.push_back(0);
  }
};

// uid and tid are copies for this command. A handler that assigns a new one writes it into the
// reply header, and ProcessSmb reads it back from there for the next command of the chain.
struct Ctx {
  Conn& c;
  const Req& r;
  Out& o;
  uint16_t uid;
  uint16_t tid;
  bool resumed;
};

// The pointer goes into the map and stays good while other sessions are added, but not after this
// one is erased.
Session* FindSession(Conn& c, uint16_t uid) {
  auto it = c.sessions.find(uid);
  return it == c.sessions.end() ? nullptr : &it->second;
}

// The callbacks' path for a client path in a tree: the share's path, then
// the client's path with "/" as "\" and no trailing backslash.
bool FullPath(const Tree& t, const std::u16string& rel, std::u16string* out) {
  // With the share path "C:\data\" the client path "/a/b/" becomes "C:\data\a\b", and an empty one
  // gives the share path itself without its trailing backslash.
  std::u16string p;
  for (char16_t ch : rel) p.push_back(ch == u'/' ? u'\\' : ch);
  while (!p.empty() && p.back() == u'\\') p.pop_back();
  size_t start = 0;
  while (start < p.size() && p[start] == u'\\') ++start;
  p.erase(0, start);
  // No "." or ".." components: the callbacks see only plain names.
  size_t pos = 0;
  // Goes up to and including the end, so the last component is checked as well. Thus "docs\..\x"
  // is refused, and so is "a\\b" for its empty component, while a wholly empty path passes.
  while (pos <= p.size()) {
    size_t e = p.find(u'\\', pos);
    if (e == std::u16string::npos) e = p.size();
    std::u16string comp = p.substr(pos, e - pos);
    if (comp == u"." || comp == u"..") return false;
    if (pos < p.size() && comp.empty()) return false;
    pos = e + 1;
  }
  std::u16string base = t.path;
  while (!base.empty() && base.back() == u'\\') base.pop_back();
  *out = p.empty() ? (base.empty() ? u"\\" : base) : base + u"\\" + p;
  // Bounds the joined path, since the share path comes on top of what PullString has already
  // limited.
  return out->size() <= kMaxPathUnits;
}

bool StatPath(const std::u16string& path, SMB_STAT_def* st) {
  // The result is cleared first, and just an answer of 1 counts as found. Without the callback no
  // path exists for the client.
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  *st = SMB_STAT_def{};
  return h.sFs.sysStat && h.sFs.sysStat(path, st) == 1;
}

// ------------------------------------------------------------ negotiate and logon

uint32_t Negotiate(Ctx& x) {
  const Req& r = x.r;
  if (r.wc != 0) return kErrGeneral;
  auto b = r.Bytes();
  int index = -1, n = 0;
  size_t i = 0;
  // The body is a list of entries, each a byte 0x02 and a zero-terminated name. index is the
  // position in the client's list, counted from 0, and the reply names the dialect by that number.
  while (i < b.size()) {
    if (b[i] != 0x02) return kErrGeneral;
    size_t e = i + 1;
    while (e < b.size() && b[e]) ++e;
    std::string d(reinterpret_cast<const char*>(b.data() + i + 1), e - i - 1);
    if (d == "NT LM 0.12") index = n;
    ++n;
    i = e + 1;
  }
  // No common dialect is still a successful reply, of one word 0xFFFF. The connection does not
  // become negotiated by it.
  if (index < 0) {
    x.o.Begin();
    App16(x.o.v, 0xFFFF);
    x.o.EndWords();
    x.o.EndBytes();
    return kOk;
  }
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  uint8_t challenge[8];
  // The hook supplies the challenge and may park the request. Nothing in the connection has
  // changed by then, so running the frame again later starts from the same state.
  if (h.pfnNegotiate) {
    SMB_LOGON_CONTEXT_def ctx{x.c.fd, x.c.addr, x.c.clientName, x.resumed ? 1 : 0, r.msg};
    int rc = h.pfnNegotiate(&ctx, challenge);
    if (rc == SMB_PARKED) return kPark;
    if (rc != 1) return kErrGeneral;
  } else if (getrandom(challenge, sizeof challenge, 0) != sizeof challenge) {
    return kErrGeneral;
  }
  // Kept for SessionSetup, which hands it to the host's hook together with the client's responses;
  // both must belong to the same challenge.
  memcpy(x.c.challenge, challenge, 8);
  x.c.negotiated = true;
  x.c.sessionKey = ++x.c.negotiations;
  Out& o = x.o;
  o.Begin();
  App16(o.v, static_cast<uint16_t>(index));
  App8(o.v, 3);                  // user level, challenge-response
  App16(o.v, 1);                 // maximum multiplex
  App16(o.v, 10);                // virtual circuits
  App32(o.v, SMB_MAX_BUFFER);
  App32(o.v, SMB_MAX_BUFFER);    // raw size
  App32(o.v, x.c.sessionKey);
  App32(o.v, 0x14);              // Unicode, NT SMBs
  App64(o.v, FileTime(static_cast<uint32_t>(time(nullptr))));
  App16(o.v, 0);
  App8(o.v, 8);
  o.EndWords();
  o.v.insert(o.v.end(), challenge, challenge + 8);
  if (r.unicode) {
    AppU16(o.v, U16(SMB_S_Domain()), true);
    AppU16(o.v, U16(SMB_S_NetbiosName()), true);
  } else {
    AppAscii(o.v, SMB_S_Domain());
    AppAscii(o.v, SMB_S_NetbiosName());
  }
  o.EndBytes();
  return kOk;
}

// The order matters: the request is parsed, the host decides, and then the session is stored. A
// uid that is already known is logged on again in place, while an unknown one gets a new number.
uint32_t SessionSetup(Ctx& x) {
  const Req& r = x.r;
  if (r.wc != 13) return kErrGeneral;
  // Without a negotiate there is no challenge that the responses could answer, so the connection
  // is closed.
  if (!x.c.negotiated) return kClose;
  uint16_t lmLen = r.Word(7), ntLen = r.Word(8);
  auto b = r.Bytes();
  // Both lengths come from the client. The sum is made in size_t, so two large 16-bit values
  // cannot wrap around below the size of the byte area.
  if (static_cast<size_t>(lmLen) + ntLen > b.size()) return kErrGeneral;
  SMB_LOGON_def logon;
  logon.lmResponse.assign(b.begin(), b.begin() + lmLen);
  logon.ntResponse.assign(b.begin() + lmLen, b.begin() + lmLen + ntLen);
  memcpy(logon.abChallenge, x.c.challenge, 8);
  size_t end = r.bytesOff + r.bc;
  // The two responses stand first in the byte area, followed by the user and then the domain.
  size_t o = r.bytesOff + lmLen + ntLen;
  if (!PullString(r.msg, o, end, r.unicode, true, &logon.sUser, &o)) return kErrGeneral;
  if (!PullString(r.msg, o, end, r.unicode, true, &logon.sDomain, &o)) return kErrGeneral;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  void* login = nullptr;
  // This value stays when the host has set no hook, so the logon is refused then.
  int rc = SMB_ERR_BADPW;
  if (h.pfnSessionSetup) {
    SMB_LOGON_CONTEXT_def ctx{x.c.fd, x.c.addr, x.c.clientName, x.resumed ? 1 : 0, r.msg};
    rc = h.pfnSessionSetup(&ctx, &logon, &login);
  }
  if (rc == SMB_PARKED) return kPark;
  if (rc == -1) return kClose;
  if (rc != 1) {
    Log("smb_session_setup_andx: logon of %s\\%s refused (%d)\n", Narrow(logon.sDomain).c_str(),
        Narrow(logon.sUser).c_str(), rc);
    // A positive code from the host goes to the client as a server error; anything else that is
    // not a success becomes a bad password.
    return Err(SMB_ERRSRV, static_cast<uint16_t>(rc > 0 && rc < 0xFFFF ? rc : SMB_ERR_BADPW));
  }
  uint16_t uid = x.uid;
  if (!FindSession(x.c, uid)) {
    if (x.c.sessions.size() >= kMaxSessions) {
      // The hook has already handed over a login that no session will own, so it must be released
      // here.
      SMB_ReleaseLogin(login);
      return kErrGeneral;
    }
    // Goes round the 16-bit counter past 0, 0xFFFF and the numbers in use; the first uid is 0x801.
    // The limit on sessions above makes sure that a free number exists.
    do uid = ++x.c.nextUid; while (uid == 0 || uid == 0xFFFF || FindSession(x.c, uid));
  }
  // A repeated logon replaces the login of the session. The old one is released unless the hook
  // returned the same pointer, which the session goes on using.
  if (Session* old = FindSession(x.c, uid); old && old->login != login) SMB_ReleaseLogin(old->login);
  x.c.sessions[uid] = Session{login};
  // Offset 28 in the SMB header, after the 4 bytes of the NetBIOS header. A command chained to
  // this one runs under the new uid.
  Put16(x.o.v, 4 + 28, uid);  // the reply header's UID
  x.o.Begin();
  x.o.AndX();
  App16(x.o.v, 0);  // action
  x.o.EndWords();
  // The three strings (native OS, LAN manager, domain), empty.
  if (r.unicode) {
    x.o.Pad2();
    AppZeros(x.o.v, 6);
  } else {
    AppZeros(x.o.v, 3);
  }
  x.o.EndBytes();
  return kOk;
}

uint32_t Logoff(Ctx& x) {
  if (x.r.wc != 2) return kErrGeneral;
  // The login goes back to the host before the entry is erased, since the map holds the last copy
  // of the pointer.
  if (Session* s = FindSession(x.c, x.uid)) SMB_ReleaseLogin(s->login);
  x.c.sessions.erase(x.uid);
  x.o.Begin();
  x.o.AndX();
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

uint32_t TreeConnect(Ctx& x) {
  const Req& r = x.r;
  if (r.wc != 4) return kErrGeneral;
  // The password is stepped over and not looked at; access is decided by the session's login when
  // a file is opened.
  uint16_t pwLen = r.Word(3);
  if (pwLen > r.bc) return kErrGeneral;
  size_t end = r.bytesOff + r.bc, o = r.bytesOff + pwLen;
  std::u16string path, service;
  if (!PullString(r.msg, o, end, r.unicode, true, &path, &o)) return kErrGeneral;
  // The service name is 8-bit text without alignment even in a Unicode request.
  if (!PullString(r.msg, o, end, false, false, &service, &o)) return kErrGeneral;
  // Takes the last component alone, so "\\SERVER\DATA" looks up "DATA" whatever server name the
  // client used.
  size_t slash = path.find_last_of(u'\\');
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  Tree t;
  int index = 0;
  if (!SMB_S_FindShare(name, &t.path, &index)) return kErrBadShare;
  t.ipc = name.size() == 4 && SMB_EqualNoCase(name, u"IPC$");
  t.index = index;
  std::string svc = Narrow(service);
  if (svc != "?????" && svc != (t.ipc ? "IPC" : "A:")) return kErrBadShare;
  if (x.c.trees.size() >= kMaxTrees) return kErrGeneral;
  uint16_t tid = x.c.nextTid;
  do tid = ++x.c.nextTid; while (tid == 0 || tid == 0xFFFF || x.c.trees.count(tid));
  x.c.trees[tid] = t;
  Put16(x.o.v, 4 + 24, tid);
  x.o.Begin();
  x.o.AndX();
  App16(x.o.v, 0x0001);  // search bits supported
  x.o.EndWords();
  AppAscii(x.o.v, t.ipc ? "IPC" : "A:");
  if (r.unicode) {
    x.o.Pad2();
    AppU16(x.o.v, t.ipc ? u"" : u"NTFS", true);
  } else {
    AppAscii(x.o.v, t.ipc ? "" : "NTFS");
  }
  x.o.EndBytes();
  return kOk;
}

uint32_t TreeDisconnect(Ctx& x) {
  if (x.r.wc != 0) return kErrGeneral;
  x.c.trees.erase(x.tid);
  x.o.Begin();
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

// Builds one reply with sequence number 1. The count is left in the connection, and ProcessSmb
// makes the repeated copies from it.
uint32_t Echo(Ctx& x) {
  const Req& r = x.r;
  if (r.wc != 1) return kErrGeneral;
  x.c.echoCount = r.Word(0);
  x.o.Begin();
  App16(x.o.v, 1);
  x.o.EndWords();
  auto b = r.Bytes();
  x.o.v.insert(x.o.v.end(), b.begin(), b.end());
  x.o.EndBytes();
  return kOk;
}

// ------------------------------------------------------------ files

uint16_t NewFid(Conn& c) {
  uint16_t fid = c.nextFid;
  // Passes over 0, 0xFFFF and open files. OpenForRead checks kMaxFiles first, so the search finds
  // a free number.
  do fid = ++c.nextFid; while (fid == 0 || fid == 0xFFFF || c.files.count(fid));
  return fid;
}

// Opens a path for reading; the error when it cannot be.
uint32_t OpenForRead(Ctx& x, const Tree& t, const std::u16string& rel, bool wantDir, bool wantFile, uint16_t* pFid,
                     SMB_STAT_def* st) {
  if (t.ipc) return kErrBadFile;
  std::u16string path;
  if (!FullPath(t, rel, &path)) return kErrBadFile;
  if (!StatPath(path, st)) return kErrBadFile;
  // Code 267 says that the name is not a directory, so the client can tell this from a missing
  // path.
  if (wantDir && !IsDir(*st)) return Err(SMB_ERRDOS, 267);
  if (wantFile && IsDir(*st)) return kErrNoAccess;
  // Checked before the host opens anything, so there is no handle to give back on this way out.
  if (x.c.files.size() >= kMaxFiles) return kErrNoFids;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  Session* s = FindSession(x.c, x.uid);
  // The host decides with the session's login whether this user may read the path; -1 refuses.
  intptr_t hf = h.sFs.sysOpenFile ? h.sFs.sysOpenFile(path, s ? s->login : nullptr) : -1;
  if (hf == -1) return kErrNoAccess;
  uint16_t fid = NewFid(x.c);
  // The tid is stored with the file, and FindFile accepts the number under that tree alone.
  x.c.files[fid] = OpenFile{hf, path, IsDir(*st), x.tid};
  *pFid = fid;
  return kOk;
}

// The write-side callbacks: a request to change something is answered with
// what the host's callback says (a missing callback refuses).
uint32_t WriteSide(int rc) { return rc == 0 ? kOk : kErrNoAccess; }

uint32_t NtCreate(Ctx& x, const Tree& t) {
  const Req& r = x.r;
  if (r.wc != 24) return kErrGeneral;
  // Words: andx(2), reserved byte, name length, flags, root fid, access, ...
  size_t w = r.wcOff + 1;
  // The fields lie at odd offsets, because a reserved byte follows the 4 bytes of AndX: 4 + 1 + 2
  // for the name length + 4 for the flags = 11. This is why they are read by offset and not with
  // Dword.
  uint32_t rootFid = Get32(r.msg, w + 11);
  uint32_t access = Get32(r.msg, w + 15);
  uint32_t disposition = Get32(r.msg, w + 35);
  uint32_t options = Get32(r.msg, w + 39);
  std::u16string name;
  if (!PullString(r.msg, r.bytesOff, r.bytesOff + r.bc, r.unicode, true, &name, nullptr)) return kErrGeneral;
  // Opening relative to a directory handle is not supported.
  if (rootFid) return kErrBadFid;
  // Write, append, attribute, delete, owner and permission rights with the generic write and full
  // rights. One of them is enough to make the request a write.
  const uint32_t writeBits = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x10000000 | 0x40000000;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  // Disposition 1 opens what exists and creates nothing; option 0x1000 asks for a deletion at
  // close.
  if ((access & writeBits) || disposition != 1 || (options & 0x1000)) {
    // The component gives no handle to write through: the host's callback
    // hears of the creation, and the request is refused.
    std::u16string path;
    if (t.ipc || !FullPath(t, name, &path)) return kErrNoAccess;
    // Option 0x1 asks for a directory and disposition 2 for a new one. The callback's answer does
    // not change the refusal.
    if ((options & 0x1) && disposition == 2) {
      if (h.sFs.sysMkdir) h.sFs.sysMkdir(path);
    } else if (h.sFs.sysCreateFile) {
      h.sFs.sysCreateFile(path);
    }
    return kErrNoAccess;
  }
  uint16_t fid = 0;
  SMB_STAT_def st;
  uint32_t rc = OpenForRead(x, t, name, (options & 0x1) != 0, (options & 0x40) != 0, &fid, &st);
  if (rc != kOk) return rc;
  Out& o = x.o;
  o.Begin();
  o.AndX();
  App8(o.v, 0);  // no oplock
  App16(o.v, fid);
  App32(o.v, 1);  // opened
  App64(o.v, FileTime(st.dwCreationTime));
  App64(o.v, FileTime(st.dwAccessTime));
  App64(o.v, FileTime(st.dwModifyTime));
  App64(o.v, FileTime(st.dwModifyTime));
  App32(o.v, ExtAttributes(st));
  // Allocation size and end of file are both the plain size, and 0 for a directory.
  App64(o.v, IsDir(st) ? 0 : st.qwSize);
  App64(o.v, IsDir(st) ? 0 : st.qwSize);
  App16(o.v, 0);  // disk file
  App16(o.v, 0);
  App8(o.v, IsDir(st) ? 1 : 0);
  o.EndWords();
  o.EndBytes();
  return kOk;
}

uint32_t OpenAndX(Ctx& x, const Tree& t) {
  const Req& r = x.r;
  if (r.wc != 15) return kErrGeneral;
  uint16_t accessMode = r.Word(3);
  uint16_t openMode = r.Word(8);
  std::u16string name;
  if (!PullString(r.msg, r.bytesOff, r.bytesOff + r.bc, r.unicode, true, &name, nullptr)) return kErrGeneral;
  // The low bits of the access mode are 1 for writing and 2 for both ways. An open mode other than
  // 1 in its low two bits would create or truncate. These cases are refused after the callback has
  // been told.
  if ((accessMode & 0x7) == 1 || (accessMode & 0x7) == 2 || (openMode & 0x3) != 1) {
    std::u16string path;
    SMB_HOST_HOOKS_def h = SMB_Hooks();
    if (!t.ipc && FullPath(t, name, &path) && h.sFs.sysCreateFile) h.sFs.sysCreateFile(path);
    return kErrNoAccess;
  }
  uint16_t fid = 0;
  SMB_STAT_def st;
  uint32_t rc = OpenForRead(x, t, name, false, true, &fid, &st);
  if (rc != kOk) return rc;
  uint16_t d, tm;
  DosTime(st.dwModifyTime, &d, &tm);
  Out& o = x.o;
  o.Begin();
  o.AndX();
  App16(o.v, fid);
  App16(o.v, st.wAttributes & 0x37);
  App32(o.v, st.dwModifyTime);
  // The field has 32 bits, so a file of 4 GB or more is reported as 0xFFFFFFFF and not by its low
  // bits.
  App32(o.v, static_cast<uint32_t>(std::min<uint64_t>(st.qwSize, 0xFFFFFFFFu)));
  App16(o.v, 0);  // read access
  App16(o.v, 0);
  App16(o.v, 0);
  App16(o.v, 1);  // existed and was opened
  App32(o.v, 0);
  App16(o.v, 0);
  o.EndWords();
  o.EndBytes();
  return kOk;
}

// A number opened under another tree counts as unknown, so a client cannot reach a file through a
// tree it was not opened in.
OpenFile* FindFile(Ctx& x, uint16_t fid) {
  auto it = x.c.files.find(fid);
  if (it == x.c.files.end() || it->second.tid != x.tid) return nullptr;
  return &it->second;
}

// The reply is written in place: the words come first with empty length fields, the file data is
// read straight into the reply buffer, and the lengths are filled in at the end.
uint32_t ReadAndX(Ctx& x) {
  const Req& r = x.r;
  if (r.wc != 10 && r.wc != 12) return kErrGeneral;
  OpenFile* f = FindFile(x, r.Word(2));
  if (!f) return kErrBadFid;
  if (f->dir) return kErrNoAccess;
  uint64_t offset = r.Dword(3);
  // The longer form of 12 words carries the high half of the offset, which files beyond 4 GB need.
  if (r.wc == 12) offset |= static_cast<uint64_t>(r.Dword(10)) << 32;
  // A request for more is cut, which leaves 128 bytes for the headers. The client sees the real
  // length in the reply.
  uint32_t want = std::min<uint32_t>(r.Word(5), SMB_MAX_BUFFER - 128);
  Out& o = x.o;
  o.Begin();
  o.AndX();
  App16(o.v, 0xFFFF);  // available: not a pipe
  App16(o.v, 0);
  App16(o.v, 0);
  size_t lenPos = o.v.size();
  App16(o.v, 0);  // data length
  App16(o.v, 0);  // data offset
  App16(o.v, 0);  // data length high
  AppZeros(o.v, 8);
  o.EndWords();
  // In a reply that is not chained the data would start at 32 + 1 + 24 + 2 = 59; the pad byte
  // moves it to 60.
  o.v.push_back(0);  // pad
  size_t dataOff = o.Off();
  size_t start = o.v.size();
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  uint32_t got = 0;
  // When the seek does not land on the offset nothing is read, and the reply carries no data, as
  // at the end of a file.
  if (want && h.sFs.sysLseek && h.sFs.sysReadFileData &&
      h.sFs.sysLseek(f->h, static_cast<int64_t>(offset), 0) == static_cast<int64_t>(offset)) {
    o.v.resize(start + want);
    // The callback may return less than asked, so the pieces are joined until the request is full
    // or 0 marks the end of the file.
    while (got < want) {
      int64_t n = h.sFs.sysReadFileData(f->h, o.v.data() + start + got, want - got);
      if (n < 0) {
        // An error with nothing read is reported. After some data the part that was read is sent,
        // and the client meets the error when it asks for the rest.
        if (!got) return Err(3, 30);
        break;
      }
      if (n == 0) break;
      got += static_cast<uint32_t>(n);
    }
    o.v.resize(start + got);
  }
  Put16(o.v, lenPos, static_cast<uint16_t>(got));
  Put16(o.v, lenPos + 2, static_cast<uint16_t>(dataOff));
  o.EndBytes();
  return kOk;
}

uint32_t Close(Ctx& x) {
  const Req& r = x.r;
  if (r.wc != 3) return kErrGeneral;
  OpenFile* f = FindFile(x, r.Word(0));
  if (!f) return kErrBadFid;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  // The host closes the handle first; the erase that follows ends the life of the entry f points
  // to.
  if (h.sFs.sysCloseFile) h.sFs.sysCloseFile(f->h);
  x.c.files.erase(r.Word(0));
  x.o.Begin();
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

// Whether the session's user may open a path. A request answered from a
// path's stat alone (path information, check directory) asks this first,
// since the stat takes no login: a user that the path refuses learns that it
// exists, as an open would tell, but not its size, times or attributes.
bool MayOpen(Ctx& x, const std::u16string& path) {
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  Session* s = FindSession(x.c, x.uid);
  // The open serves as the question alone. The handle is closed at once and takes no place in the
  // connection's file table.
  const intptr_t hf = h.sFs.sysOpenFile ? h.sFs.sysOpenFile(path, s ? s->login : nullptr) : -1;
  if (hf == -1) return false;
  if (h.sFs.sysCloseFile) h.sFs.sysCloseFile(hf);
  return true;
}

uint32_t CheckDirectory(Ctx& x, const Tree& t) {
  const Req& r = x.r;
  if (r.wc != 0 || r.bc < 1 || r.msg[r.bytesOff] != 0x04) return kErrGeneral;
  std::u16string name, path;
  if (!PullString(r.msg, r.bytesOff + 1, r.bytesOff + r.bc, r.unicode, true, &name, nullptr)) return kErrGeneral;
  SMB_STAT_def st;
  // A bad name, a missing path and a plain file all give the same answer, a bad path.
  if (t.ipc || !FullPath(t, name, &path) || !StatPath(path, &st) || !IsDir(st)) return kErrBadPath;
  if (!MayOpen(x, path)) return kErrNoAccess;
  x.o.Begin();
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

// The requests that would change something: each goes to its write-side
// callback and is refused unless the callback says otherwise.
uint32_t WriteRequest(Ctx& x, const Tree& t) {
  const Req& r = x.r;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  std::u16string name, path, name2, path2;
  size_t o = r.bytesOff, end = r.bytesOff + r.bc;
  // True when the request begins with a well-formed path inside a disk share. o then stands after
  // that name, where a rename carries its second one.
  bool named = r.bc > 0 && r.msg[o] == 0x04 && PullString(r.msg, o + 1, end, r.unicode, true, &name, &o) &&
               !t.ipc && FullPath(t, name, &path);
  // Stays -1 unless a callback changes it, so a missing callback or a bad name ends in the refusal
  // below.
  int rc = -1;
  switch (r.cmd) {
    case 0x00:  // create directory
      if (named && h.sFs.sysMkdir) rc = h.sFs.sysMkdir(path);
      break;
    case 0x01:  // delete directory
      if (named && h.sFs.sysRmdir) rc = h.sFs.sysRmdir(path);
      break;
    case 0x06:  // delete
      if (named && h.sFs.sysUnlink) rc = h.sFs.sysUnlink(path);
      break;
    case 0x07:  // rename
      if (named && o < end && r.msg[o] == 0x04 && PullString(r.msg, o + 1, end, r.unicode, true, &name2, &o) &&
          FullPath(t, name2, &path2) && h.sFs.sysRename)
        rc = h.sFs.sysRename(path, path2);
      break;
    case 0x09:  // set information
      if (named && h.sFs.sysSetFileInfo) rc = h.sFs.sysSetFileInfo(path);
      break;
    // The other write commands just tell the host of the path; rc is left at -1, and they are
    // refused whatever the callback returns.
    default:
      if (named && h.sFs.sysCreateFile) h.sFs.sysCreateFile(path);
      break;
  }
  if (WriteSide(rc) != kOk) return kErrNoAccess;
  x.o.Begin();
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

// ------------------------------------------------------------ transactions

struct TransReq {
  // Views into the request, good while its frame lives.
  std::span<const uint8_t> params, data;
  std::vector<uint16_t> setup;
  uint32_t maxParams = 0, maxData = 0;
  std::u16string name;  // TRANS only
};

// A transaction's reply: parameters and data (whole, one message).
void TransReply(Out& o, const std::vector<uint8_t>& params, const std::vector<uint8_t>& data, bool nt) {
  // The offsets depend on where the padding puts the blocks, so they go in as zeros and are
  // patched once both blocks stand.
  o.Begin();
  // Kept as an index and not as a pointer, because appending may move the buffer.
  size_t w = o.v.size();
  if (nt) {
    AppZeros(o.v, 3);
    App32(o.v, static_cast<uint32_t>(params.size()));
    App32(o.v, static_cast<uint32_t>(data.size()));
    App32(o.v, static_cast<uint32_t>(params.size()));
    App32(o.v, 0);  // parameter offset
    App32(o.v, 0);
    App32(o.v, static_cast<uint32_t>(data.size()));
    App32(o.v, 0);  // data offset
    App32(o.v, 0);
    App8(o.v, 0);
  } else {
    App16(o.v, static_cast<uint16_t>(params.size()));
    App16(o.v, static_cast<uint16_t>(data.size()));
    App16(o.v, 0);
    App16(o.v, static_cast<uint16_t>(params.size()));
    App16(o.v, 0);  // parameter offset
    App16(o.v, 0);
    App16(o.v, static_cast<uint16_t>(data.size()));
    App16(o.v, 0);  // data offset
    App16(o.v, 0);
    App8(o.v, 0);
    App8(o.v, 0);
  }
  o.EndWords();
  while (o.Off() & 3) o.v.push_back(0);
  // Both blocks start on a multiple of 4. In a plain reply that is not chained the byte area
  // begins at 32 + 1 + 20 + 2 = 55, so the parameters go to 56, and 8 bytes of them put the data
  // at 64.
  size_t pOff = o.Off();
  o.v.insert(o.v.end(), params.begin(), params.end());
  while (o.Off() & 3) o.v.push_back(0);
  size_t dOff = o.Off();
  o.v.insert(o.v.end(), data.begin(), data.end());
  if (nt) {
    // Counted from the three reserved bytes: the parameter offset follows three 4-byte counts at
    // 12, and the data offset stands at 24.
    Put32(o.v, w + 3 + 12, static_cast<uint32_t>(pOff));
    Put32(o.v, w + 3 + 24, static_cast<uint32_t>(dOff));
  } else {
    Put16(o.v, w + 8, static_cast<uint16_t>(pOff));
    Put16(o.v, w + 14, static_cast<uint16_t>(dOff));
  }
  o.EndBytes();
}

// Parses TRANS (0x25), TRANS2 (0x32) and NT_TRANSACT (0xA0); only whole
// (single-message) transactions are taken.
bool ParseTrans(const Req& r, TransReq* t) {
  size_t pc, po, dc, doff, tp, td, sc, so;
  if (r.cmd == 0xA0) {
    if (r.wc < 19) return false;
    size_t w = r.wcOff + 1;
    tp = Get32(r.msg, w + 3);
    td = Get32(r.msg, w + 7);
    t->maxParams = Get32(r.msg, w + 11);
    t->maxData = Get32(r.msg, w + 15);
    pc = Get32(r.msg, w + 19);
    po = Get32(r.msg, w + 23);
    dc = Get32(r.msg, w + 27);
    doff = Get32(r.msg, w + 31);
    sc = r.msg[w + 35];
    // The setup words must fill the block exactly, which also proves that reading them stays
    // inside it.
    if (r.wc != 19 + sc) return false;
    // The function code takes the place of the first setup word, so NtTrans reads setup[0] just as
    // Trans2 does. The real setup words of an NT request are not kept.
    t->setup.push_back(Get16(r.msg, w + 36));  // function
    so = w + 38;
  } else {
    if (r.wc < 14) return false;
    tp = r.Word(0);
    td = r.Word(1);
    t->maxParams = r.Word(2);
    t->maxData = r.Word(3);
    pc = r.Word(9);
    po = r.Word(10);
    dc = r.Word(11);
    doff = r.Word(12);
    sc = r.msg[r.wcOff + 1 + 26];
    if (r.wc != 14 + sc) return false;
    so = r.wcOff + 1 + 28;
  }
  // A total larger than the part in this message means that more messages would follow; those are
  // refused.
  if (pc != tp || dc != td) return false;
  // Compared by subtraction after the offset is known to be inside, so large 32-bit values cannot
  // wrap around in a sum.
  if (po > r.msg.size() || pc > r.msg.size() - po || doff > r.msg.size() || dc > r.msg.size() - doff) return false;
  for (size_t i = 0; i < sc && r.cmd != 0xA0; ++i) t->setup.push_back(Get16(r.msg, so + 2 * i));
  t->params = r.msg.subspan(po, pc);
  t->data = r.msg.subspan(doff, dc);
  if (r.cmd == 0x25 && !PullString(r.msg, r.bytesOff, r.bytesOff + r.bc, r.unicode, true, &t->name, nullptr))
    return false;
  return true;
}

// RAP over \PIPE\LANMAN: the share list and the server's information.
uint32_t Rap(Ctx& x, const TransReq& t) {
  auto p = t.params;
  if (p.size() < 2) return kErrGeneral;
  uint16_t api = Get16(p, 0);
  size_t o = 2;
  // Steps over two zero-terminated strings. A missing terminator carries o past the end, and the
  // check after the loop catches it.
  for (int k = 0; k < 2; ++k) {  // the two descriptors
    while (o < p.size() && p[o]) ++o;
    ++o;
  }
  if (o + 4 > p.size()) return kErrGeneral;
  uint16_t level = Get16(p, o), bufSize = Get16(p, o + 2);
  std::vector<uint8_t> params, data;
  // The smallest of what the client's buffer holds, what the transaction may return and a fixed
  // bound that keeps the 16-bit counts from overflowing.
  const uint16_t room = static_cast<uint16_t>(std::min<uint32_t>({bufSize, t.maxData, 60000}));
  if (api == 0 && level == 1) {  // NetShareEnum
    std::vector<Share> shares = Shares();
    size_t fit = 0, strings = 0;
    for (const Share& s : shares) {
      // An entry costs 20 bytes plus its remark and a zero. Two shares with remarks of 4 and 0
      // characters need 40 + 5 + 1 = 46 bytes. The first that does not fit ends the list.
      if ((fit + 1) * 20 + strings + s.remark.size() + 1 > room) break;
      ++fit;
      strings += s.remark.size() + 1;
    }
    std::string tail;
    for (size_t i = 0; i < fit; ++i) {
      const Share& s = shares[i];
      uint8_t entry[20] = {};
      std::string n = Narrow(s.name);
      memcpy(entry, n.data(), std::min<size_t>(n.size(), 12));
      bool ipc = SMB_EqualNoCase(s.name, u"IPC$");
      entry[14] = ipc ? 3 : 0;
      // The remarks lie behind the last entry, and the pointer is their offset from the start of
      // the data. In the example of two shares they are at 40 and 45.
      uint32_t ptr = static_cast<uint32_t>(fit * 20 + tail.size());
      entry[16] = static_cast<uint8_t>(ptr);
      entry[17] = static_cast<uint8_t>(ptr >> 8);
      entry[18] = entry[19] = 0;
      data.insert(data.end(), entry, entry + 20);
      tail += Narrow(s.remark);
      tail.push_back(0);
    }
    data.insert(data.end(), tail.begin(), tail.end());
    // 234 tells the client that there is more. The two counts that follow, sent and total, let it
    // ask again with a larger buffer.
    App16(params, fit < shares.size() ? 234 : 0);
    App16(params, 0);
    App16(params, static_cast<uint16_t>(fit));
    App16(params, static_cast<uint16_t>(shares.size()));
  } else if (api == 13 && (level == 0 || level == 1)) {  // NetServerGetInfo
    uint8_t name[16] = {};
    std::string n = SMB_S_NetbiosName();
    memcpy(name, n.data(), std::min<size_t>(n.size(), 15));
    data.insert(data.end(), name, name + 16);
    if (level == 1) {
      App8(data, static_cast<uint8_t>(gNqVersionMajor.load()));
      App8(data, static_cast<uint8_t>(gNqVersionMinor.load()));
      App32(data, gServerType.load());
      // The comment comes right after the fixed part, which has 16 + 1 + 1 + 4 + 4 = 26 bytes.
      App32(data, 26);
      AppAscii(data, Comment());
    }
    bool fits = data.size() <= room;
    // The information is sent whole or not at all; the size needed goes out in the parameters
    // either way.
    if (!fits) data.clear();
    App16(params, fits ? 0 : 234);
    App16(params, 0);
    App16(params, static_cast<uint16_t>(level == 1 ? 26 + Comment().size() + 1 : 16));
  } else {
    // The refusal is a status inside a successful reply, where a RAP client looks for it.
    App16(params, 50);  // not supported
    App16(params, 0);
  }
  TransReply(x.o, params, data, false);
  return kOk;
}

// The information levels of a file or directory (QUERY_PATH_INFORMATION,
// QUERY_FILE_INFORMATION).
uint32_t FileInfo(uint16_t level, const SMB_STAT_def& st, const std::u16string& name, std::vector<uint8_t>* d) {
  // A directory is reported with size 0 at the levels that carry a size, whatever the stat says.
  bool dir = IsDir(st);
  uint64_t size = dir ? 0 : st.qwSize;
  uint16_t cd, ct, ad, at, wd, wt;
  DosTime(st.dwCreationTime, &cd, &ct);
  DosTime(st.dwAccessTime, &ad, &at);
  DosTime(st.dwModifyTime, &wd, &wt);
  // Shared with level 0x107, which is the basic and the standard part joined with the name, so the
  // layouts cannot drift apart.
  auto basic = [&]() {
    App64(*d, FileTime(st.dwCreationTime));
    App64(*d, FileTime(st.dwAccessTime));
    App64(*d, FileTime(st.dwModifyTime));
    App64(*d, FileTime(st.dwModifyTime));
    App32(*d, ExtAttributes(st));
    App32(*d, 0);
  };
  auto standard = [&]() {
    App64(*d, size);
    App64(*d, size);
    App32(*d, 1);
    App8(*d, 0);
    App8(*d, dir ? 1 : 0);
  };
  switch (level) {
    case 0x1:
    case 0x2:
      App16(*d, cd), App16(*d, ct), App16(*d, ad), App16(*d, at), App16(*d, wd), App16(*d, wt);
      App32(*d, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
      App32(*d, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
      App16(*d, st.wAttributes & 0x37);
      if (level == 0x2) App32(*d, 0);
      return kOk;
    case 0x101:
      basic();
      return kOk;
    case 0x102:
      standard();
      App16(*d, 0);
      return kOk;
    case 0x103:
      App32(*d, 0);
      return kOk;
    case 0x104:
      App32(*d, static_cast<uint32_t>(name.size() * 2));
      AppU16(*d, name, false);
      return kOk;
    case 0x107:
      basic();
      standard();
      App16(*d, 0);
      App32(*d, 0);  // EA size
      App32(*d, static_cast<uint32_t>(name.size() * 2));
      AppU16(*d, name, false);
      return kOk;
    case 0x109:
      // A file has one unnamed data stream, whose name takes 7 units and so 14 bytes. A directory
      // has none and gets empty data with success.
      if (!dir) {
        App32(*d, 0);
        App32(*d, 14);
        App64(*d, size);
        App64(*d, size);
        AppU16(*d, u"::$DATA", false);
      }
      return kOk;
    default:
      return kErrUnknownLevel;
  }
}

std::u16string BaseName(const std::u16string& path) {
  size_t s = path.find_last_of(u'\\');
  return s == std::u16string::npos ? path : path.substr(s + 1);
}

// Matches from pi in the mask and si in the name. "*" and "<" take a run of characters, "?" and
// ">" take exactly one, and a double quote stands for a dot. For "*.txt" on "a.b.txt" the star
// tries positions 0, 1 and 2 in vain and succeeds at 3.
bool WildMatch(const std::u16string& pat, size_t pi, const std::u16string& s, size_t si, int depth = 0) {
  // Each star adds a level of recursion; a mask that goes deeper than 64 counts as no match.
  if (depth > 64) return false;
  while (pi < pat.size()) {
    char16_t p = pat[pi];
    if (p == u'*' || p == u'<') {
      while (pi < pat.size() && (pat[pi] == u'*' || pat[pi] == u'<')) ++pi;
      // A star at the end takes the rest of the name, so nothing needs trying.
      if (pi == pat.size()) return true;
      for (size_t k = si; k <= s.size(); ++k)
        if (WildMatch(pat, pi, s, k, depth + 1)) return true;
      return false;
    }
    if (si >= s.size()) {
      // "." and a trailing DOS "." match the end of a name without extension
      if (p == u'"' || p == u'.') {
        ++pi;
        continue;
      }
      return false;
    }
    if (p == u'?' || p == u'>') {
      ++pi, ++si;
      continue;
    }
    if (p == u'"') p = u'.';
    if (SMB_Upper(p) != SMB_Upper(s[si])) return false;
    ++pi, ++si;
  }
  return si == s.size();
}

bool MaskMatch(const std::u16string& mask, const std::u16string& name) {
  // These masks take every name, with or without a dot, and spare the matching for a plain
  // listing.
  if (mask == u"*" || mask == u"*.*" || mask == u"<.*" || mask.empty()) return true;
  return WildMatch(mask, 0, name, 0);
}

// One directory entry at a find level; false when it does not fit.
bool FindEntry(uint16_t level, bool resumeKeys, const Entry& e, uint32_t index, bool unicode, size_t room,
               std::vector<uint8_t>* d, size_t* lastNameOff) {
  // The entry is built apart, so that one that does not fit leaves d as it was.
  std::vector<uint8_t> b;
  const SMB_STAT_def& st = e.st;
  uint64_t size = IsDir(st) ? 0 : st.qwSize;
  std::vector<uint8_t> nm;
  if (unicode)
    AppU16(nm, e.name, false);
  else
    for (char16_t c : e.name) nm.push_back(c < 0x100 ? static_cast<uint8_t>(c) : '?');
  size_t nameAt = 0;
  if (level == 0x1 || level == 0x2) {
    uint16_t cd, ct, ad, at, wd, wt;
    DosTime(st.dwCreationTime, &cd, &ct);
    DosTime(st.dwAccessTime, &ad, &at);
    DosTime(st.dwModifyTime, &wd, &wt);
    // The resume key precedes the entry at these two levels when the client asked for it; the
    // higher levels carry the index in a fixed field.
    if (resumeKeys) App32(b, index);
    App16(b, cd), App16(b, ct), App16(b, ad), App16(b, at), App16(b, wd), App16(b, wt);
    App32(b, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
    App32(b, static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu)));
    App16(b, st.wAttributes & 0x37);
    if (level == 0x2) App32(b, 0);
    // The length field is one byte. Returning true with nothing added lets FindFill pass over the
    // entry without counting it.
    if (nm.size() > 255) return true;  // a name the level cannot carry is left out
    App8(b, static_cast<uint8_t>(nm.size()));
    nameAt = b.size();
    b.insert(b.end(), nm.begin(), nm.end());
    App8(b, 0);
    if (unicode) App8(b, 0);
  } else {
    App32(b, 0);  // next entry offset, set below
    App32(b, index);
    if (level != 0x103) {
      App64(b, FileTime(st.dwCreationTime));
      App64(b, FileTime(st.dwAccessTime));
      App64(b, FileTime(st.dwModifyTime));
      App64(b, FileTime(st.dwModifyTime));
      App64(b, size);
      App64(b, size);
      App32(b, ExtAttributes(st));
    }
    App32(b, static_cast<uint32_t>(nm.size()));
    if (level == 0x102 || level == 0x104) App32(b, 0);  // EA size
    if (level == 0x104) {
      App8(b, 0);  // no short name
      App8(b, 0);
      AppZeros(b, 24);
    }
    nameAt = b.size();
    b.insert(b.end(), nm.begin(), nm.end());
    while (b.size() & 7) b.push_back(0);
    // The distance to the next entry is this entry's padded size. At level 0x101 the fixed part
    // has 64 bytes, so a Unicode name of 3 characters makes 70, padded to 72. The multiple of 8
    // keeps the following entries aligned.
    Put32(b, 0, static_cast<uint32_t>(b.size()));
  }
  if (d->size() + b.size() > room) return false;
  *lastNameOff = d->size() + nameAt;
  d->insert(d->end(), b.begin(), b.end());
  return true;
}

bool FindLevelKnown(uint16_t level) { return level == 0x1 || level == 0x2 || (level >= 0x101 && level <= 0x104); }

// Fills a reply's data with the search's next entries; whether it ended.
bool FindFill(Search& s, uint16_t level, bool resumeKeys, uint16_t maxCount, bool unicode, size_t room,
              std::vector<uint8_t>* d, uint16_t* count, size_t* lastNameOff) {
  *count = 0;
  size_t lastEntryStart = 0;
  // A maximum of 0 sets no limit, and just the room ends the reply then.
  while (s.pos < s.entries.size() && (*count < maxCount || !maxCount)) {
    size_t before = d->size();
    // An entry that does not fit leaves s.pos on it, so the next reply begins with that entry. Its
    // index is pos + 1, which makes a resume key name the position after the entry.
    if (!FindEntry(level, resumeKeys, s.entries[s.pos], static_cast<uint32_t>(s.pos + 1), unicode, room, d,
                   lastNameOff))
      break;
    if (d->size() != before) {
      lastEntryStart = before;
      ++*count;
    }
    ++s.pos;
  }
  // The last entry was given the distance to a successor that is not in this reply; a client
  // following it would run past the data.
  if (*count && level >= 0x101) Put32(*d, lastEntryStart, 0);  // the last entry has no next
  return s.pos >= s.entries.size();
}

uint32_t FindFirst(Ctx& x, const Tree& t, const TransReq& tr, std::vector<uint8_t>* params, std::vector<uint8_t>* data) {
  auto p = tr.params;
  if (p.size() < 12) return kErrGeneral;
  uint16_t maxCount = Get16(p, 2), flags = Get16(p, 4), level = Get16(p, 6);
  if (!FindLevelKnown(level)) return kErrUnknownLevel;
  std::u16string pattern;
  if (!PullString(p, 12, p.size(), x.r.unicode, false, &pattern, nullptr)) return kErrGeneral;
  for (char16_t& c : pattern)
    if (c == u'/') c = u'\\';
  // "\docs\*.txt" is split into the directory "\docs" and the mask "*.txt". Without a backslash
  // the mask applies to the share's root.
  size_t slash = pattern.find_last_of(u'\\');
  std::u16string dirRel = slash == std::u16string::npos ? u"" : pattern.substr(0, slash);
  std::u16string mask = slash == std::u16string::npos ? pattern : pattern.substr(slash + 1);
  std::u16string dirPath;
  if (t.ipc || !FullPath(t, dirRel, &dirPath)) return kErrBadPath;
  SMB_STAT_def dirSt;
  if (!StatPath(dirPath, &dirSt) || !IsDir(dirSt)) return kErrBadPath;
  if (x.c.searches.size() >= kMaxSearches) return kErrNoFids;
  // The limit covers the lists of all open searches together, since a client could otherwise
  // multiply it by opening many.
  size_t held = 0;  // entries kept by the connection's open searches
  for (const auto& [sid, open] : x.c.searches) held += open.entries.size();
  if (held >= kMaxEntries) return kErrNoFids;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  Session* sess = FindSession(x.c, x.uid);
  Search s;
  // The directory's own stat serves for "." and "..", so nothing above the directory is looked up.
  if (MaskMatch(mask, u".")) {
    s.entries.push_back(Entry{u".", dirSt});
    s.entries.push_back(Entry{u"..", dirSt});
  }
  if (!h.sFs.sysOpenDir || !h.sFs.sysFindNext) return kErrBadPath;
  // The handle starts at -1 and keeps that value when the callback does not open the directory.
  SMB_SEARCH_def sr{-1, 0, u""};
  h.sFs.sysOpenDir(dirPath, &sr, sess ? sess->login : nullptr);
  // The directory exists (its stat passed): a search that cannot start was
  // refused to the session's user.
  if (sr.hDir == -1) return kErrNoAccess;
  // The whole directory is read now into a list and the host's search is closed. FindNext then
  // serves from this snapshot, which does not see later changes and allows going back.
  while (held + s.entries.size() < kMaxEntries) {
    SMB_SEARCH_def* next = h.sFs.sysFindNext(&sr);
    if (!next) break;
    if (!MaskMatch(mask, next->sName)) continue;
    Entry e{next->sName, next->sStat};
    // The host may leave out the stat, which is then fetched by path. An entry whose stat fails,
    // such as a file deleted meanwhile, is dropped.
    if (!next->flStat) {
      std::u16string child = dirPath == u"\\" ? u"\\" + e.name : dirPath + u"\\" + e.name;
      if (!StatPath(child, &e.st)) continue;
    }
    s.entries.push_back(std::move(e));
  }
  if (h.sFs.sysFindClose) h.sFs.sysFindClose(&sr);
  // A mask that matches nothing is an error to the client, not an empty success.
  if (s.entries.empty()) return kErrBadFile;
  size_t room = std::min<size_t>(tr.maxData, SMB_MAX_BUFFER - 512);
  uint16_t count = 0;
  size_t lastName = 0;
  bool end = FindFill(s, level, (flags & 0x4) != 0, maxCount, x.r.unicode, room, data, &count, &lastName);
  // There are entries but not one fitted, so the client's buffer is too small to make progress.
  if (!count) return kErrGeneral;
  uint16_t sid = 0;
  // Flag 0x1 closes the search after this reply, and flag 0x2 closes it if the end was reached. It
  // is then not stored, and the client gets the id 0.
  bool close = (flags & 0x1) || (end && (flags & 0x2));
  if (!close) {
    do sid = ++x.c.nextSid; while (sid == 0 || sid == 0xFFFF || x.c.searches.count(sid));
    s.tid = x.tid;
    // Stored after the first fill, so s.pos already stands behind the entries that were sent.
    x.c.searches[sid] = std::move(s);
  }
  App16(*params, sid);
  App16(*params, count);
  App16(*params, end ? 1 : 0);
  App16(*params, 0);
  App16(*params, static_cast<uint16_t>(lastName));
  return kOk;
}

uint32_t FindNext(Ctx& x, const TransReq& tr, std::vector<uint8_t>* params, std::vector<uint8_t>* data) {
  auto p = tr.params;
  if (p.size() < 12) return kErrGeneral;
  uint16_t sid = Get16(p, 0), maxCount = Get16(p, 2), level = Get16(p, 4), flags = Get16(p, 10);
  uint32_t resumeKey = Get32(p, 6);
  auto it = x.c.searches.find(sid);
  // The search belongs to the tree it was started in, as files do.
  if (it == x.c.searches.end() || it->second.tid != x.tid) return kErrBadFid;
  if (!FindLevelKnown(level)) return kErrUnknownLevel;
  Search& s = it->second;
  std::u16string resumeName;
  PullString(p, 12, p.size(), x.r.unicode, false, &resumeName, nullptr);
  if (!(flags & 0x8)) {  // resume after the named entry (or the key) rather than where the last reply ended
    size_t pos = s.pos;
    // The name takes precedence over the key. A name that is not in the list leaves the position
    // where the last reply ended.
    if (!resumeName.empty()) {
      for (size_t i = 0; i < s.entries.size(); ++i)
        if (s.entries[i].name == resumeName) {
          pos = i + 1;
          break;
        }
    } else if (resumeKey && resumeKey <= s.entries.size()) {
      // Keys are given out as index + 1: key 5 belongs to the entry at index 4, and going on after
      // it means position 5.
      pos = resumeKey;
    }
    s.pos = pos;
  }
  size_t room = std::min<size_t>(tr.maxData, SMB_MAX_BUFFER - 512);
  uint16_t count = 0;
  size_t lastName = 0;
  bool end = FindFill(s, level, (flags & 0x4) != 0, maxCount, x.r.unicode, room, data, &count, &lastName);
  // With entries left but none that fits, an empty success would make the client ask forever. At
  // the end of the list an empty reply is right.
  if (!count && !end) return kErrGeneral;
  // Comes after the fill, because erasing the entry ends the life of s.
  if ((flags & 0x1) || (end && (flags & 0x2))) x.c.searches.erase(it);
  App16(*params, count);
  App16(*params, end ? 1 : 0);
  App16(*params, 0);
  App16(*params, static_cast<uint16_t>(lastName));
  return kOk;
}

uint32_t QueryFs(Ctx& x, const Tree& t, const TransReq& tr, std::vector<uint8_t>* d) {
  if (tr.params.size() < 2) return kErrGeneral;
  uint16_t level = Get16(tr.params, 0);
  // These values stand when the host has no callback, so the reply still describes a volume, with
  // no space on it.
  SMB_VOL_INFO_def vi{512, 1, 0, 0};
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  if (h.sFs.sysGetVolInfo) h.sFs.sysGetVolInfo(t.path, &vi);
  switch (level) {
    case 0x1:
      App32(*d, 0);
      App32(*d, vi.dwBlocksPerUnit);
      App32(*d, vi.dwTotalUnits);
      App32(*d, vi.dwFreeUnits);
      App16(*d, static_cast<uint16_t>(std::min<uint32_t>(vi.dwBytesPerBlock, 0xFFFF)));
      return kOk;
    case 0x2:
      App32(*d, 0);
      App8(*d, 0);
      return kOk;
    case 0x102:
      App64(*d, 0);
      App32(*d, 0);
      App32(*d, 0);
      App16(*d, 0);
      return kOk;
    case 0x103:
      App64(*d, vi.dwTotalUnits);
      App64(*d, vi.dwFreeUnits);
      App32(*d, vi.dwBlocksPerUnit);
      App32(*d, vi.dwBytesPerBlock);
      return kOk;
    case 0x104:
      App32(*d, 7);  // disk
      App32(*d, 0);
      return kOk;
    case 0x105:
      App32(*d, 0x3);  // case-sensitive search, case preserved
      App32(*d, 255);
      App32(*d, 8);
      AppU16(*d, u"NTFS", false);
      return kOk;
    default:
      return kErrUnknownLevel;
  }
}

uint32_t Trans2(Ctx& x, const Tree& t) {
  TransReq tr;
  // The single setup word is the subcommand.
  if (!ParseTrans(x.r, &tr) || tr.setup.size() != 1) return kErrGeneral;
  std::vector<uint8_t> params, data;
  uint32_t rc;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  switch (tr.setup[0]) {
    case 0x1:
      rc = FindFirst(x, t, tr, &params, &data);
      break;
    case 0x2:
      rc = FindNext(x, tr, &params, &data);
      break;
    case 0x3:
      rc = t.ipc ? kErrBadFunc : QueryFs(x, t, tr, &data);
      break;
    case 0x5: {  // query path information
      if (tr.params.size() < 6) return kErrGeneral;
      std::u16string rel, path;
      // The path follows the 2-byte level and 4 reserved bytes.
      if (!PullString(tr.params, 6, tr.params.size(), x.r.unicode, false, &rel, nullptr)) return kErrGeneral;
      SMB_STAT_def st;
      if (t.ipc || !FullPath(t, rel, &path) || !StatPath(path, &st)) return kErrBadFile;
      if (!MayOpen(x, path)) return kErrNoAccess;
      rc = FileInfo(Get16(tr.params, 0), st, BaseName(path), &data);
      App16(params, 0);
      break;
    }
    case 0x7: {  // query file information
      if (tr.params.size() < 4) return kErrGeneral;
      OpenFile* f = FindFile(x, Get16(tr.params, 0));
      if (!f) return kErrBadFid;
      SMB_STAT_def st{};
      // Asks through the open handle and not by the stored path, so the answer belongs to the file
      // the client has open.
      if (!h.sFs.sysStatHandle || h.sFs.sysStatHandle(f->h, &st) != 1) return kErrGeneral;
      rc = FileInfo(Get16(tr.params, 2), st, BaseName(f->path), &data);
      App16(params, 0);
      break;
    }
    case 0x0:  // open2
    case 0x6:  // set path information
    case 0x8:  // set file information
    case 0xD:  // create directory
    {
      std::u16string rel, path;
      // Creating a directory succeeds when the callback returns 0; the other three subcommands
      // fall through to the refusal.
      if (tr.setup[0] == 0xD && tr.params.size() >= 4 &&
          PullString(tr.params, 4, tr.params.size(), x.r.unicode, false, &rel, nullptr) && !t.ipc &&
          FullPath(t, rel, &path) && h.sFs.sysMkdir && h.sFs.sysMkdir(path) == 0) {
        App16(params, 0);
        rc = kOk;
        break;
      }
      return kErrNoAccess;
    }
    default:
      return kErrBadFunc;
  }
  if (rc != kOk) return rc;
  // Too large a reply is refused as a whole with code 122 and not cut, since a shortened structure
  // could not be told from a complete one.
  if (data.size() > tr.maxData || params.size() > tr.maxParams) return Err(SMB_ERRDOS, 122);
  TransReply(x.o, params, data, false);
  return kOk;
}

uint32_t Trans(Ctx& x, const Tree& t) {
  TransReq tr;
  if (!ParseTrans(x.r, &tr)) return kErrGeneral;
  std::u16string name;
  for (char16_t c : tr.name) name.push_back(SMB_Upper(c));
  // RAP over the LANMAN pipe is the one transaction served, and just on the pipe share. The name
  // was raised to capitals first, so its case does not matter.
  if (!t.ipc || name != u"\\PIPE\\LANMAN") return kErrBadFile;
  return Rap(x, tr);
}

uint32_t NtTrans(Ctx& x) {
  TransReq tr;
  if (!ParseTrans(x.r, &tr)) return kErrGeneral;
  uint16_t function = tr.setup.empty() ? 0 : tr.setup[0];
  if (function == 1 || function == 3) return kErrNoAccess;  // create, set security
  if (function != 6) return kErrBadFunc;
  if (tr.params.size() < 8) return kErrGeneral;
  OpenFile* f = FindFile(x, Get16(tr.params, 0));
  if (!f) return kErrBadFid;
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  std::vector<uint8_t> sd(SMB_MAX_BUFFER);
  uint32_t copied = 0, whole = 0;
  SMB_SECURITY_REQUEST_def rq{0, SMB_MAX_BUFFER, sd.data(), &copied, &whole};
  if (!h.sFs.sysGetSecurityData || h.sFs.sysGetSecurityData(f->h, &rq) != 0) return kErrNoAccess;
  // The callback reports this number itself; the bound keeps the resize below inside what the
  // buffer held.
  copied = std::min<uint32_t>(copied, SMB_MAX_BUFFER);
  std::vector<uint8_t> params;
  App32(params, whole);
  if (whole > tr.maxData || copied < whole) {
    // Too small a buffer: the size needed, as the client asks again with it.
    x.o.Begin();
    x.o.EndWords();
    x.o.EndBytes();
    return Err(SMB_ERRDOS, 122);
  }
  sd.resize(copied);
  TransReply(x.o, params, sd, true);
  return kOk;
}

uint32_t FindClose2(Ctx& x) {
  if (x.r.wc != 1) return kErrGeneral;
  // Erasing gives 0 for an unknown id, which becomes the error.
  if (!x.c.searches.erase(x.r.Word(0))) return kErrBadFid;
  x.o.Begin();
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

uint32_t DiskInfo(Ctx& x, const Tree& t) {
  SMB_VOL_INFO_def vi{512, 1, 0, 0};
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  if (h.sFs.sysGetVolInfo) h.sFs.sysGetVolInfo(t.path, &vi);
  x.o.Begin();
  // The fields have 16 bits and stop at the top instead of wrapping: 100000 units are reported as
  // 65535.
  App16(x.o.v, static_cast<uint16_t>(std::min<uint32_t>(vi.dwTotalUnits, 0xFFFF)));
  App16(x.o.v, static_cast<uint16_t>(std::min<uint32_t>(vi.dwBlocksPerUnit, 0xFFFF)));
  App16(x.o.v, static_cast<uint16_t>(std::min<uint32_t>(vi.dwBytesPerBlock, 0xFFFF)));
  App16(x.o.v, static_cast<uint16_t>(std::min<uint32_t>(vi.dwFreeUnits, 0xFFFF)));
  App16(x.o.v, 0);
  x.o.EndWords();
  x.o.EndBytes();
  return kOk;
}

// The commands whose first two words name a following command and its offset. ProcessSmb requires
// those two words before it runs one of them.
bool IsAndX(uint8_t cmd) {
  return cmd == 0x73 || cmd == 0x75 || cmd == 0x74 || cmd == 0xA2 || cmd == 0x2D || cmd == 0x2E;
}

// Commands listed here go to WriteRequest before the read-side switch is reached, so a command
// added here no longer gets to a handler there.
bool IsWriteCommand(uint8_t cmd) {
  switch (cmd) {
    case 0x00: case 0x01: case 0x03: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0B: case 0x0E:
    case 0x0F: case 0x14: case 0x1D: case 0x1E: case 0x22: case 0x29: case 0x2A: case 0x2C: case 0x2F:
    case 0xA5:
      return true;
    default:
      return false;
  }
}

// The order of the tests is the protocol's order of rights. Negotiate, echo and logon need
// nothing, logoff and tree connect need a session, and the rest need a session and a tree.
uint32_t Dispatch(Ctx& x) {
  const uint8_t cmd = x.r.cmd;
  if (cmd == 0x72) return Negotiate(x);
  if (cmd == 0x2B) return Echo(x);
  if (cmd == 0x73) return SessionSetup(x);
  if (!x.c.negotiated) return kErrGeneral;
  if (!FindSession(x.c, x.uid)) return kErrBadUid;
  if (cmd == 0x74) return Logoff(x);
  if (cmd == 0x75) return TreeConnect(x);
  auto it = x.c.trees.find(x.tid);
  if (it == x.c.trees.end()) return kErrBadTid;
  // A copy, because TreeDisconnect erases the entry from the map.
  const Tree t = it->second;
  if (IsWriteCommand(cmd)) return WriteRequest(x, t);
  switch (cmd) {
    case 0x71: return TreeDisconnect(x);
    case 0xA2: return NtCreate(x, t);
    case 0x2D: return OpenAndX(x, t);
    case 0x2E: return ReadAndX(x);
    case 0x04: return Close(x);
    case 0x10: return CheckDirectory(x, t);
    case 0x32: return Trans2(x, t);
    case 0x25: return Trans(x, t);
    case 0xA0: return NtTrans(x);
    case 0x34: return FindClose2(x);
    case 0x80: return DiskInfo(x, t);
    default: return kErrBadCmd;
  }
}

// The length has 17 bits: 65583 = 0x1002F goes out as 01 00 2F after the type.
void NbHeader(std::vector<uint8_t>& v, size_t at, uint8_t type, size_t len) {
  v[at] = type;
  v[at + 1] = static_cast<uint8_t>((len >> 16) & 1);
  v[at + 2] = static_cast<uint8_t>(len >> 8);
  v[at + 3] = static_cast<uint8_t>(len);
}

// Serves one SMB message; kOk with a reply, or kPark / kClose.
uint32_t ProcessSmb(Conn& c, std::span<const uint8_t> msg, bool resumed, std::vector<uint8_t>* pOut) {
  // The smallest message is the 32-byte header, a word count of 0 and a 2-byte byte count.
  if (msg.size() < 35 || msg[0] != 0xFF || msg[1] != 'S' || msg[2] != 'M' || msg[3] != 'B') {
    Log("smb_Batch: not an SMB1 message (%zu bytes), closing the connection\n", msg.size());
    return kClose;
  }
  Out o;
  o.v.assign(4, 0);
  // The reply starts from the request's header, so the ids a client uses to match replies come
  // back unchanged; status, flags and the security field are then overwritten.
  o.v.insert(o.v.end(), msg.begin(), msg.begin() + 32);
  uint8_t* h = o.v.data() + 4;
  memset(h + 5, 0, 4);   // status
  h[9] = 0x98;            // reply, case-insensitive, canonical names
  uint16_t flags2 = Get16(msg, 10);
  bool unicode = (flags2 & 0x8000) != 0;
  uint16_t rf2 = static_cast<uint16_t>((flags2 & 0x8000) | 0x0001);
  h[10] = static_cast<uint8_t>(rf2);
  h[11] = static_cast<uint8_t>(rf2 >> 8);
  memset(h + 14, 0, 8);   // security features
  uint16_t tid = Get16(msg, 24), uid = Get16(msg, 28);
  uint8_t cmd = msg[4];
  size_t wcOff = 32;
  size_t prevAndX = 0;  // the reply offset of the previous block's AndX words, 0 for none
  uint32_t rc = kOk;
  for (size_t n = 0;; ++n) {
    Req r;
    r.msg = msg;
    r.cmd = cmd;
    r.unicode = unicode;
    r.wcOff = wcOff;
    size_t blockStart = o.v.size();
    // Each step proves that the next read lies inside the message: the word count, then the byte
    // count behind the words, then the bytes. The handlers rely on this and check just their own
    // word counts and offsets.
    bool wellFormed = wcOff < msg.size();
    if (wellFormed) {
      r.wc = msg[wcOff];
      size_t bcOff = wcOff + 1 + 2 * static_cast<size_t>(r.wc);
      wellFormed = bcOff + 2 <= msg.size();
      if (wellFormed) {
        r.bc = Get16(msg, bcOff);
        r.bytesOff = bcOff + 2;
        wellFormed = r.bytesOff + r.bc <= msg.size();
      }
      if (wellFormed && IsAndX(cmd)) wellFormed = r.wc >= 2;
    }
    if (!wellFormed) {
      rc = kErrGeneral;
    } else {
      Ctx x{c, r, o, uid, tid, resumed};
      rc = Dispatch(x);
      // SessionSetup and TreeConnect put new ids into the reply header. Reading them back lets a
      // tree connect chained to a logon run under the uid just given.
      uid = Get16(o.v, 4 + 28);
      tid = Get16(o.v, 4 + 24);
    }
    // The reply built so far is dropped. A parked request is later run again from its first
    // command.
    if (rc == kPark || rc == kClose) return rc;
    if (rc != kOk) {
      // A handler may fail with its block half written, so the block is cut off and replaced by an
      // empty one: a word count of 0 and a byte count of 0, three bytes.
      o.v.resize(blockStart);
      AppZeros(o.v, 3);
    }
    if (prevAndX) {
      // The previous block's AndX words now get this command and its offset. It can be done just
      // here, because the block's place is not known until the previous one is finished.
      o.v[prevAndX] = cmd;
      Put16(o.v, prevAndX + 2, static_cast<uint16_t>(blockStart - 4));
    }
    if (rc != kOk || !IsAndX(cmd)) break;
    uint8_t next = msg[wcOff + 1];
    uint16_t nextOff = Get16(msg, wcOff + 3);
    if (next == 0xFF) break;
    // A chain runs forward only and a few steps at most; anything else
    // answers the chained command with an error.
    prevAndX = blockStart + 1;
    cmd = next;
    // Offsets must grow, which rules out loops, and at most kMaxChain commands are run.
    if (n + 1 >= kMaxChain || nextOff <= wcOff || nextOff >= msg.size()) {
      o.v[prevAndX] = cmd;
      Put16(o.v, prevAndX + 2, static_cast<uint16_t>(o.v.size() - 4));
      AppZeros(o.v, 3);
      rc = kErrGeneral;
      break;
    }
    wcOff = nextOff;
  }
  if (rc != kOk) {
    uint8_t* hh = o.v.data() + 4;
    // The class goes to byte 5 and the code to bytes 7 and 8, low byte first: 0x0003001E gives 03,
    // 00, 1E, 00. The one status covers the chain, which ends at its first error.
    hh[5] = static_cast<uint8_t>(rc >> 16);
    hh[7] = static_cast<uint8_t>(rc);
    hh[8] = static_cast<uint8_t>(rc >> 8);
  }
  // Written last, when the length of the whole reply is known.
  NbHeader(o.v, 0, 0x00, o.v.size() - 4);
  if (cmd == 0x2B && rc == kOk) {  // one reply per requested echo, at most a few
    uint16_t count = std::min<uint16_t>(c.echoCount, 16);
    // A count of 0 asks for no reply, so the output stays empty while the connection goes on.
    if (count == 0) return kOk;
    std::vector<uint8_t> one = o.v;
    for (uint16_t i = 1; i <= count; ++i) {
      // In an echo that stands alone the sequence number is the word behind the word count at
      // offset 32.
      Put16(one, 4 + 33, i);
      pOut->insert(pOut->end(), one.begin(), one.end());
    }
    return kOk;
  }
  pOut->insert(pOut->end(), o.v.begin(), o.v.end());
  return kOk;
}

// Compares the 15 name characters without their padding and without regard to case; the suffix
// byte is ignored.
bool NameIs(const char abName[16], const std::string& want) {
  std::string n(abName, 15);
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (n.size() != want.size()) return false;
  for (size_t i = 0; i < n.size(); ++i)
    if (toupper(static_cast<unsigned char>(n[i])) != toupper(static_cast<unsigned char>(want[i]))) return false;
  return true;
}

}  // namespace

uint64_t SMB_S_FileTime(uint32_t dwUnixSeconds) { return FileTime(dwUnixSeconds); }
void SMB_S_DosTime(uint32_t dwUnixSeconds, uint16_t* pwDate, uint16_t* pwTime) { DosTime(dwUnixSeconds, pwDate, pwTime); }

// Writes the first-level form: the length 32, two letters per byte, and a zero that ends the name
// without a scope. "A" is 0x41 and becomes "EB", and a padding space is 0x20 and becomes "CA".
void nb_EncodeName(const char* pszName, uint8_t bSuffix, uint8_t abOut[34]) {
  char name[16];
  memset(name, ' ', 15);
  size_t n = strnlen(pszName, 15);
  for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>(toupper(static_cast<unsigned char>(pszName[i])));
  // The wildcard name is filled up with zeros instead of spaces.
  if (pszName[0] == '*') name[1] = 0, memset(name + 1, 0, 14);
  name[15] = static_cast<char>(bSuffix);
  abOut[0] = 32;
  for (int i = 0; i < 16; ++i) {
    uint8_t c = static_cast<uint8_t>(name[i]);
    abOut[1 + 2 * i] = static_cast<uint8_t>('A' + (c >> 4));
    abOut[2 + 2 * i] = static_cast<uint8_t>('A' + (c & 0xF));
  }
  abOut[33] = 0;
}

// Fills the 16 bytes as sent, with the padding and the suffix at index 15. On a failure some of
// them may already be written, so abName counts just when the result is 1.
int nb_DecodeName(std::span<const uint8_t> in, size_t dwOffset, char abName[16], size_t* pdwNext) {
  if (dwOffset >= in.size() || in[dwOffset] != 32 || in.size() - dwOffset < 34) return 0;
  for (int i = 0; i < 16; ++i) {
    uint8_t a = in[dwOffset + 1 + 2 * i], b = in[dwOffset + 2 + 2 * i];
    if (a < 'A' || a > 'P' || b < 'A' || b > 'P') return 0;
    abName[i] = static_cast<char>(((a - 'A') << 4) | (b - 'A'));
  }
  // Skip a scope: labels up to the terminating zero.
  size_t o = dwOffset + 33;
  for (int labels = 0; labels < 64; ++labels) {
    if (o >= in.size()) return 0;
    uint8_t len = in[o];
    if (len == 0) {
      if (pdwNext) *pdwNext = o + 1;
      return 1;
    }
    // Larger values would be compression pointers. Refusing them means that o just moves forward
    // and the walk ends.
    if (len > 63) return 0;
    o += 1 + len;
  }
  return 0;
}

int SMB_S_NewConnection(int iSocket, uint32_t dwClientAddress) {
  auto c = std::make_unique<Conn>();
  c->fd = iSocket;
  c->addr = dwClientAddress;
  std::unique_ptr<Conn> old;
  {
    std::lock_guard<std::mutex> l(g_lock);
    std::unique_ptr<Conn>& slot = g_conns[iSocket];
    // The old record is moved out under the lock and released after it, because ReleaseConn takes
    // g_lock.
    old = std::move(slot);
    slot = std::move(c);
  }
  // An entry left for the same socket number belongs to a connection that is
  // gone: its files, logons and pass-through session are released with it.
  if (old) {
    Log("SMB_S_NewConnection: socket %d still had a connection; it is released\n", iSocket);
    ReleaseConn(*old);
  }
  return 1;
}

// Releases what a connection had open through the callbacks.
void smbi::ReleaseConn(Conn& c) {
  // Callers take the record out of the table first and must not hold g_lock. The files are closed
  // before the logins they were opened with are released, and the notice of the end comes last.
  SMB_HOST_HOOKS_def h = SMB_Hooks();
  for (auto& [fid, f] : c.files)
    if (h.sFs.sysCloseFile) h.sFs.sysCloseFile(f.h);
  c.files.clear();
  c.searches.clear();
  for (auto& [uid, session] : c.sessions) SMB_ReleaseLogin(session.login);
  c.sessions.clear();
  SMB_CONNECTION_END_def pfn;
  {
    std::lock_guard<std::mutex> l(g_lock);
    pfn = g_pfnConnectionEnd;
  }
  // The session id is read without the lock, since no other thread can reach a record that has
  // left the table.
  if (pfn) pfn(c.fd, c.qwSessionId);
}

int smbi::ProcessFrame(Conn& c, std::span<const uint8_t> frame, bool resumed, std::vector<uint8_t>* pOut) {
  if (frame.size() < 4) return 0;
  uint8_t type = frame[0];
  size_t len = (static_cast<size_t>(frame[1] & 1) << 16) | (frame[2] << 8) | frame[3];
  // The header must describe exactly what was passed in; the handlers then need to look at the
  // span's size alone.
  if (len != frame.size() - 4) return 0;
  auto body = frame.subspan(4);
  if (type == 0x85) return 1;  // keep-alive
  if (type == 0x81) {          // session request
    char called[16], calling[16];
    size_t next = 0;
    // A second session request, or one whose names cannot be decoded, gets the negative response
    // with code 0x8F and the connection ends.
    if (c.sessionStarted || !nb_DecodeName(body, 0, called, &next) || !nb_DecodeName(body, next, calling, nullptr)) {
      std::vector<uint8_t> neg = {0x83, 0, 0, 1, 0x8F};
      pOut->insert(pOut->end(), neg.begin(), neg.end());
      return 0;
    }
    // Clients that know just the server's address use the general name "*SMBSERVER", so it is
    // accepted beside the server's own.
    if (!NameIs(called, SMB_S_NetbiosName()) && !NameIs(called, "*SMBSERVER")) {
      Log("smb_Batch: session request for another name, refused\n");
      std::vector<uint8_t> neg = {0x83, 0, 0, 1, 0x82};  // called name not present
      pOut->insert(pOut->end(), neg.begin(), neg.end());
      return 0;
    }
    // Some names are padded with zeros and not spaces, so both are trimmed before the name is
    // stored.
    std::string name(calling, 15);
    while (!name.empty() && (name.back() == ' ' || name.back() == 0)) name.pop_back();
    snprintf(c.clientName, sizeof c.clientName, "%s", name.c_str());
    c.sessionStarted = true;
    std::vector<uint8_t> pos = {0x82, 0, 0, 0};
    pOut->insert(pOut->end(), pos.begin(), pos.end());
    return 1;
  }
  if (type != 0x00) return 0;
  // A message may come without a session request before it. From then on the session counts as
  // started, and a later session request is refused.
  c.sessionStarted = true;
  uint32_t rc = ProcessSmb(c, body, resumed, pOut);
  if (rc == kClose) return 0;
  // The frame is kept with its 4-byte header, because SMB_S_ResumeParked passes it through this
  // function again.
  if (rc == kPark) c.parked.assign(frame.begin(), frame.end());
  return 1;
}

// Runs a frame that is already in memory against an existing connection. The reply stays in pOut
// and is not sent; an unknown socket gives 0.
int SMB_S_ProcessFrame(int iSocket, std::span<const uint8_t> frame, std::vector<uint8_t>* pOut) {
  Conn* c = FindConn(iSocket);
  if (!c) return 0;
  return ProcessFrame(*c, frame, false, pOut);
}
