// Event log, account, host-name, computer, environment and time-zone calls
// of the portable layer.
#include "platform/Accounts.h"
#include "platform/EventSink.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Root.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"
#include "platform/mlWin.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

// System event log

HANDLE ml_RegisterEventSource(const char* pszServer, const char* pszSource) {
  // The server name is only tested here: one that does not fit fails the call although the sink is
  // opened with the source alone.
  if ((pszServer && !ML_ArgFits(pszServer)) || (pszSource && !ML_ArgFits(pszSource))) {
    ML_LOG_CONVERT_FAIL("ml_RegisterEventSource");
    return nullptr;
  }
  return EVSINK_S_Open(pszSource);
}

// Another host's log, file-backed: the events of "<folder>/<host>.tsv",
// read newest first. Each line is "type <TAB> time <TAB> source <TAB> first
// string" (the time in seconds since 1970); a line that does not parse is
// skipped, and so is one longer than kEventLogMaxLine.
namespace {
// The handle object for another host's log. The whole file is parsed when the log is opened, so
// reads work on a snapshot, and lines added to the file later appear only through a new handle.
// ml_ReadEventLog recognises this type by dynamic_cast; other event handles have nothing to read
// back.
struct ML_EVENT_LOG_READER_def : EVENT_SOURCE_def {
  struct Entry {
    WORD wType;
    DWORD dwTime;
    std::string sSource, sFirst;
  };
  std::string sHost;
  std::vector<Entry> entries;  // in file order
  // Runs from 0 to entries.size(). The entry to read next is entries[size - 1 - next], so with
  // three entries the indexes are 2, 1, 0.
  size_t next = 0;             // entries read so far, from the end
};

// The most of a host's log that is read: a larger file is read to here.
constexpr size_t kEventLogMaxEntries = 100000;
constexpr size_t kEventLogMaxLine = 4096;

// Both objects are allocated and never freed, so they stay usable while other static objects are
// being destroyed at exit.
std::mutex& g_eventLogFolderLock = *new std::mutex;
std::string& g_eventLogFolder = *new std::string;  // under g_eventLogFolderLock

// A host name that is a plain file name of the folder.
bool PlainHostName(const char* h) {
  if (!h || !*h || strcmp(h, ".") == 0 || strcmp(h, "..") == 0 || strlen(h) > 255) return false;
  for (const char* c = h; *c; ++c)
    if (*c == '/' || *c == '\\' || static_cast<unsigned char>(*c) < 0x20) return false;
  return true;
}

// Appends the file's parsable lines to r->entries. A file that cannot be opened leaves the list
// empty, which the reader later sees as the end of the log and not as an error.
void ML_LoadEventLog(ML_EVENT_LOG_READER_def* r, const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return;
  // The two extra bytes are for the newline and the terminator, so a line of exactly 4096
  // characters still arrives in one fgets call.
  std::vector<char> line(kEventLogMaxLine + 2);
  while (r->entries.size() < kEventLogMaxEntries && fgets(line.data(), static_cast<int>(line.size()), f)) {
    std::string l(line.data());
    // No newline and no end of file means that the line was cut. The rest is read away up to its
    // newline, otherwise the tail would be parsed as a line of its own. A last line without a
    // newline is still accepted.
    if ((l.empty() || l.back() != '\n') && !feof(f)) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      continue;
    }
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // Finds the three tabs that end type, time and source. A missing tab carries npos through to
    // the test on c. Further tabs stay in the text, so everything after the third one is the first
    // string.
    const size_t a = l.find('\t');
    const size_t b = a == std::string::npos ? a : l.find('\t', a + 1);
    const size_t c = b == std::string::npos ? b : l.find('\t', b + 1);
    if (c == std::string::npos) continue;
    char* end = nullptr;
    const unsigned long type = strtoul(l.c_str(), &end, 10);
    // The number must end exactly at the tab, so "4x" is refused, and it must fit the WORD it is
    // stored in. The time gets the same test against 32 bits.
    if (end != l.c_str() + a || type > 0xFFFF) continue;
    const unsigned long long time = strtoull(l.c_str() + a + 1, &end, 10);
    if (end != l.c_str() + b || time > 0xFFFFFFFFull) continue;
    r->entries.push_back(
        {static_cast<WORD>(type), static_cast<DWORD>(time), l.substr(b + 1, c - b - 1), l.substr(c + 1)});
  }
  fclose(f);
}
}  // namespace

void ml_SetEventLogFolder(const char* pszFolder) {
  std::lock_guard<std::mutex> g(g_eventLogFolderLock);
  g_eventLogFolder = pszFolder ? pszFolder : "";
}

HANDLE ml_OpenEventLog(const char* pszServer, const char* pszSource) {
  if ((pszServer && !ML_ArgFits(pszServer)) || (pszSource && !ML_ArgFits(pszSource))) {
    ML_LOG_CONVERT_FAIL("ml_OpenEventLog");
    return nullptr;
  }
  std::string folder;
  {
    // The folder is copied under the lock and the file read after it is released, so a slow read
    // does not hold up ml_SetEventLogFolder. A later folder change does not affect handles already
    // open.
    std::lock_guard<std::mutex> g(g_eventLogFolderLock);
    folder = g_eventLogFolder;
  }
  if (!pszServer || !*pszServer || folder.empty()) return EVSINK_S_Open(pszSource);
  auto* r = new ML_EVENT_LOG_READER_def();
  r->sSource = pszSource ? pszSource : "";
  r->sHost = pszServer;
  // A host name that is refused still yields a handle, only with no entries, so the caller gets
  // ERROR_HANDLE_EOF from the first read.
  if (PlainHostName(pszServer)) ML_LoadEventLog(r, folder + "/" + pszServer + ".tsv");
  return r;
}

// The user identifier, the raw data and its size are accepted but not passed on. All strings are
// checked before the sink is called, so one that is too long means that nothing is reported.
BOOL ml_ReportEvent(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventId, PSID, WORD wNumStrings, DWORD,
                    const char** ppszStrings, void*) {
  if (!ppszStrings || wNumStrings == 0) return EVSINK_S_Report(hEventLog, wType, wCategory, dwEventId, 0, nullptr);
  // The pointer array lives only for this call; the texts stay the caller's. Null entries are
  // handed on as null.
  std::unique_ptr<const char*[]> strings(new (std::nothrow) const char*[wNumStrings]);
  if (!strings) {
    ML_LOG_CONVERT_FAIL_N("ml_ReportEvent", 1);
    return FALSE;
  }
  for (WORD i = 0; i < wNumStrings; ++i) {
    strings[i] = ppszStrings[i];
    // Each string has its own converted copy of at most 2048 bytes of
    // UTF-16: 1023 units and the terminator.
    if (ppszStrings[i] && !ML_ArgFits(ppszStrings[i], ML_MAX_CHAR / 2)) {
      ML_LOG_CONVERT_FAIL_N("ml_ReportEvent", 3);
      return FALSE;
    }
  }
  return EVSINK_S_Report(hEventLog, wType, wCategory, dwEventId, wNumStrings, strings.get());
}

// Copies entries into the caller's buffer as packed EVENTLOGRECORDs and moves the handle's
// position past each one copied. The read flags and record offset are ignored: reading always
// continues where the last call stopped.
BOOL ml_ReadEventLog(HANDLE hEventLog, DWORD, DWORD, void* pBuffer, DWORD dwToRead, DWORD* pdwRead,
                     DWORD* pdwNeeded) {
  if (pdwRead) *pdwRead = 0;
  if (pdwNeeded) *pdwNeeded = 0;
  PLAT_OBJECT_def* o = PLAT_ObjectFromHandle(hEventLog);
  auto* r = dynamic_cast<ML_EVENT_LOG_READER_def*>(o);
  if (!r || r->next >= r->entries.size()) {
    // A valid handle reports the end of the log, whether its entries are used up or it is not a
    // file-backed reader. Only a handle with no object behind it is invalid.
    SetLastError(o ? ERROR_HANDLE_EOF : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD used = 0;
  auto* out = static_cast<BYTE*>(pBuffer);
  while (r->next < r->entries.size()) {
    const ML_EVENT_LOG_READER_def::Entry& e = r->entries[r->entries.size() - 1 - r->next];
    const DWORD strings = static_cast<DWORD>(sizeof(EVENTLOGRECORD) + e.sSource.size() + 1 + r->sHost.size() + 1);
    // The string and its terminator are padded to a multiple of 4, then 4 bytes are added for the
    // closing length. With source "app", host "web1" and string "started", strings is 56 + 4 + 5 =
    // 65 and length is (65 + 7 + 1 + 3) / 4 * 4 + 4 = 80.
    const DWORD length = (strings + static_cast<DWORD>(e.sFirst.size()) + 1 + 3) / 4 * 4 + 4;
    // used never exceeds dwToRead, so the subtraction cannot wrap. If records were already copied
    // the call succeeds with those; if not, it reports the size needed and leaves the position
    // alone, so the same record can be asked for again. A null buffer works as such a size query.
    if (!out || dwToRead - used < length) {
      if (used) break;
      if (pdwNeeded) *pdwNeeded = length;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    BYTE* at = out + used;
    memset(at, 0, length);
    // The header is built in a local record and copied over, because the place in the caller's
    // byte buffer need not be aligned for a struct.
    EVENTLOGRECORD rec{};
    rec.Length = length;
    // Numbers follow file order: the oldest entry is 1 and the newest, read first, has the number
    // of entries.
    rec.RecordNumber = static_cast<DWORD>(r->entries.size() - r->next);
    rec.TimeGenerated = rec.TimeWritten = e.dwTime;
    rec.EventType = e.wType;
    rec.NumStrings = 1;
    // The identifier and data lengths stay 0, so their offsets mark empty ranges and simply share
    // the string's offset.
    rec.StringOffset = rec.UserSidOffset = rec.DataOffset = strings;
    memcpy(at, &rec, sizeof rec);
    memcpy(at + sizeof rec, e.sSource.c_str(), e.sSource.size() + 1);
    memcpy(at + sizeof rec + e.sSource.size() + 1, r->sHost.c_str(), r->sHost.size() + 1);
    memcpy(at + strings, e.sFirst.c_str(), e.sFirst.size() + 1);
    memcpy(at + length - 4, &length, 4);
    used += length;
    ++r->next;
  }
  if (pdwRead) *pdwRead = used;
  return TRUE;
}

// Accounts

static bool ML_EqualFold(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return *a == *b;
}

BOOL ml_LookupAccountSid(const char* pszSystem, PSID pSid, char* pszName, DWORD* pcbName, char* pszDomain,
                         DWORD* pcbDomain, SID_NAME_USE* peUse) {
  if (pszSystem && !ML_ArgFits(pszSystem)) {
    ML_LOG_CONVERT_FAIL_N("ml_LookupAccountSid", 1);
    return FALSE;
  }
  std::string name, domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!ACC_S_LookupSid(pSid, &name, &domain, &use)) return FALSE;
  // The kind of account is set before the names are copied, so it is filled in even when a buffer
  // proves too small.
  if (peUse) *peUse = use;
  bool ok = ML_ArgFits(name.c_str(), ML_RETURN_BUFFER_UNITS) && ML_ArgFits(domain.c_str(), ML_RETURN_BUFFER_UNITS);
  // The name and domain sizes are read here as capacities and overwritten below with the sizes
  // needed, so the copies must come first. A null size pointer counts as a failure.
  ok = ok && pcbName && ML_CopyOut(name.c_str(), name.size(), pszName, *pcbName);
  ok = ok && pcbDomain && ML_CopyOut(domain.c_str(), domain.size(), pszDomain, *pcbDomain);
  // Both sizes count the terminator, on success as well as on failure: a name of 4 bytes gives 5.
  if (pcbName) *pcbName = static_cast<DWORD>(name.size() + 1);
  if (pcbDomain) *pcbDomain = static_cast<DWORD>(domain.size() + 1);
  if (!ok) {
    ML_LOG_CONVERT_FAIL_N("ml_LookupAccountSid", 2);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  return TRUE;
}

BOOL ml_LookupAccountName(const char* pszSystem, const char* pszAccount, PSID pSid, DWORD* pcbSid, char* pszDomain,
                          DWORD* pcbDomain, SID_NAME_USE* peUse) {
  // "EveryOne" (after any domain prefix, in any case) is the world
  // identifier whatever the system calls that group.
  if (pszAccount && pcbSid) {
    // Only the text after the first backslash is compared, so "HOST\everyone" matches as well.
    const char* name = strchr(pszAccount, '\\');
    name = name ? name + 1 : pszAccount;
    if (ML_EqualFold(name, "EveryOne")) {
      // 12 bytes hold an identifier with one sub-authority: 8 fixed bytes and 4 for the
      // sub-authority.
      BYTE world[12];
      DWORD sub = 0;
      DWORD len = ACC_S_BuildSid(1, &sub, 1, world, sizeof world);
      char localName[520], localDomain[520];
      DWORD nameSize = sizeof localName;
      DWORD localSize = sizeof localDomain;
      // Without both a domain buffer and its size the look-up writes to the local pair, since
      // ml_LookupAccountSid fails when it has no size pointer.
      bool callerDomain = pszDomain && pcbDomain;
      DWORD* pDomainSize = callerDomain ? pcbDomain : &localSize;
      char* domain = callerDomain ? pszDomain : localDomain;
      if (len && ml_LookupAccountSid(pszSystem, world, localName, &nameSize, domain, pDomainSize, peUse)) {
        if (!pSid || *pcbSid < len) {
          *pcbSid = len;
          if (pcbDomain) *pcbDomain = *pDomainSize;
          SetLastError(ERROR_INSUFFICIENT_BUFFER);
          return FALSE;
        }
        *pcbSid = len;
        memcpy(pSid, world, len);
        return TRUE;
      }
    }
  }
  if ((pszSystem && !ML_ArgFits(pszSystem)) || !ML_ArgFits(pszAccount)) {
    ML_LOG_CONVERT_FAIL_N("ml_LookupAccountName", 1);
    return FALSE;
  }
  // The system's look-up: sizes of the domain in UTF-16 units, its buffer
  // 2048 units when the caller gave one.
  std::string sid, domain;
  SID_NAME_USE use = SidTypeUnknown;
  if (!ACC_S_LookupName(pszAccount, &sid, &domain, &use)) return FALSE;
  DWORD err;
  long domainUnits = ML_Utf8To16(domain.data(), domain.size(), nullptr, 0, &err) + 1;
  DWORD unitsGiven = pszDomain ? ML_RETURN_BUFFER_UNITS : 0;
  if (!pcbSid || !pcbDomain || !pSid || *pcbSid < sid.size() || unitsGiven < static_cast<DWORD>(domainUnits)) {
    if (pcbSid) *pcbSid = static_cast<DWORD>(sid.size());
    // The size is given in bytes, at four for each UTF-16 unit, which covers any UTF-8 form of the
    // text: "CORP" is 5 units with its terminator and asks for 20 bytes.
    if (pcbDomain) *pcbDomain = static_cast<DWORD>(domainUnits) * 4;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  *pcbSid = static_cast<DWORD>(sid.size());
  memcpy(pSid, sid.data(), sid.size());
  if (peUse) *peUse = use;
  if (!ML_CopyOut(domain.c_str(), domain.size(), pszDomain, *pcbDomain)) {
    *pcbDomain = static_cast<DWORD>(domain.size() + 1);
    ML_LOG_CONVERT_FAIL_N("ml_LookupAccountName", 2);
    return FALSE;
  }
  *pcbDomain = static_cast<DWORD>(domain.size());
  return TRUE;
}

BOOL ml_LookupPrivilegeValue(const char* pszSystem, const char* pszName, LUID* pLuid) {
  if ((pszSystem && !ML_ArgFits(pszSystem)) || !ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL("ml_LookupPrivilegeValue");
    return FALSE;
  }
  if (pLuid) *pLuid = LUID{0, 0};
  return TRUE;
}

// Host names

namespace {

// The calling thread's host record and the resolver's storage behind it.
struct HostTls {
  struct hostent copy;
  struct hostent result;
  std::vector<char> aux = std::vector<char>(8192);
  char szName[ML_HOST_NAME_SIZE];
};

thread_local HostTls t_host;

// Fills the thread's record from the resolver's; false when the name does
// not convert.
bool FillHost(const struct hostent* r) {
  t_host.copy = *r;
  memset(t_host.szName, 0, sizeof t_host.szName);
  t_host.copy.h_name = nullptr;
  if (r->h_name) {
    t_host.copy.h_name = t_host.szName;
    if (*r->h_name && !ml_ConvertCurrCodePagetoUTF8(r->h_name, t_host.szName, sizeof t_host.szName)) return false;
  }
  return true;
}

}  // namespace

struct hostent* ml_gethostbyname(const char* pszName) {
  char cp[ML_MAX_CHAR];
  if (pszName) {
    if (!ml_ConvertUTF8toCurrCodePage(pszName, cp, sizeof cp)) {
      ml_Logger("ml_gethostbyname: had failed at ml_ConvertUTF8toCurrCodePage");
      return nullptr;
    }
  } else if (gethostname(cp, sizeof cp) != 0) {
    return nullptr;
  }
  struct hostent* r = nullptr;
  int herr = 0;
  for (;;) {
    int rc = gethostbyname_r(cp, &t_host.result, t_host.aux.data(), t_host.aux.size(), &r, &herr);
    // ERANGE means that the storage was too small. It doubles from 8 KiB up to 1 MiB, seven steps
    // at most, and stays at the size reached for the thread's later look-ups. Any other result
    // ends the loop and r decides.
    if (rc == ERANGE && t_host.aux.size() < (1u << 20)) {
      t_host.aux.resize(t_host.aux.size() * 2);
      continue;
    }
    break;
  }
  if (!r) return nullptr;
  if (!FillHost(r)) {
    ml_Logger("ml_gethostbyname: had failed at ml_ConvertCurrCodePagetoUTF8");
    return nullptr;
  }
  return &t_host.copy;
}

struct hostent* ml_gethostbyaddr(const char* pAddress, int iLength, int iType) {
  struct hostent* r = nullptr;
  int herr = 0;
  // The length must be positive before it is cast to socklen_t, which is unsigned and would turn a
  // negative value into a huge one.
  if (!pAddress || iLength <= 0) return nullptr;
  for (;;) {
    int rc = gethostbyaddr_r(pAddress, static_cast<socklen_t>(iLength), iType, &t_host.result, t_host.aux.data(),
                             t_host.aux.size(), &r, &herr);
    if (rc == ERANGE && t_host.aux.size() < (1u << 20)) {
      t_host.aux.resize(t_host.aux.size() * 2);
      continue;
    }
    break;
  }
  if (!r) return nullptr;
  // Unlike the look-up by name, a record without a name is a failure here.
  if (!r->h_name || !*r->h_name || !FillHost(r)) {
    ml_Logger("ml_gethostbyaddr: had failed at ml_ConvertCurrCodePagetoUTF8");
    return nullptr;
  }
  return &t_host.copy;
}

int ml_gethostname(char* pszBuffer, int iSize) {
  char cp[ML_MAX_CHAR];
  if (gethostname(cp, sizeof cp) != 0) return -1;
  // POSIX does not promise a terminator when the name is cut to fit.
  cp[sizeof cp - 1] = 0;
  if (!pszBuffer || iSize <= 0 || !ml_ConvertCurrCodePagetoUTF8(cp, pszBuffer, iSize)) {
    ml_Logger("ml_gethostname: had failed at ml_ConvertCurrCodePagetoUTF8");
    return -1;
  }
  return 0;
}

// Computer, version, folders

// Returns a name with the in/out size convention of the computer-name calls.
static BOOL ML_ReturnName(const char* pszFunction, const std::string& name, char* pszBuffer, DWORD* pdwSize) {
  if (!pdwSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!ML_ArgFits(name.c_str(), ML_RETURN_BUFFER_UNITS) || !ML_CopyOut(name.c_str(), name.size(), pszBuffer, *pdwSize)) {
    ml_Logger("%s has failed to convert 2 at %d line, file: %s", pszFunction, __LINE__, __FILE__);
    *pdwSize = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *pdwSize = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL ml_GetComputerName(char* pszBuffer, DWORD* pdwSize) {
  return ML_ReturnName("ml_GetComputerName", ACC_S_ComputerName(), pszBuffer, pdwSize);
}

BOOL ml_GetComputerNameEx(int iFormat, char* pszBuffer, DWORD* pdwSize) {
  // The zeroed array and the size reduced by one keep the name terminated even if it was cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  std::string full = host;
  size_t dot = full.find('.');
  std::string name;
  // For "web1.lab" the host forms give "web1", the domain forms "lab" and the full forms the whole
  // text. Without a dot, find returns npos, so the host is the whole text and the domain is empty.
  // The NetBIOS forms are not shortened or put in upper case here.
  switch (iFormat) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname: name = full.substr(0, dot); break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain: name = dot == std::string::npos ? "" : full.substr(dot + 1); break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified: name = full; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  return ML_ReturnName("ml_GetComputerNameEx", name, pszBuffer, pdwSize);
}

BOOL ml_GetVersionEx(OSVERSIONINFOEXA* pVersion) {
  if (!pVersion) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct utsname u;
  if (uname(&u) != 0) {
    PLAT_SetLastErrorFromErrno();
    return FALSE;
  }
  unsigned major = 0, minor = 0, build = 0;
  // Parsing stops at the first part that does not match and leaves the rest 0: "6.8.0-41-generic"
  // gives 6, 8, 0 and "6.1-rc2" gives 6, 1, 0.
  sscanf(u.release, "%u.%u.%u", &major, &minor, &build);
  // The size field is written and never read, so the caller must pass a whole OSVERSIONINFOEXA.
  pVersion->dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  pVersion->dwMajorVersion = major;
  pVersion->dwMinorVersion = minor;
  pVersion->dwBuildNumber = build;
  pVersion->dwPlatformId = 2;
  pVersion->szCSDVersion[0] = 0;
  pVersion->wServicePackMajor = 0;
  pVersion->wServicePackMinor = 0;
  pVersion->wSuiteMask = 0;
  pVersion->wProductType = 3;  // a server
  pVersion->wReserved = 0;
  return TRUE;
}

// Returns 0 if the folder does not convert, its length if it was copied, and the length plus one
// if the copy failed. For "/srv/app" that is 8 on success and 9 when the buffer is too small.
static UINT ML_ReturnFolder(const char* pszFunction, const char* pszFolder, char* pszBuffer, UINT uSize) {
  size_t len = strlen(pszFolder);
  if (!ML_ArgFits(pszFolder, ML_RETURN_BUFFER_UNITS)) {
    ml_Logger("%s has failed to convert at %d line, file: %s", pszFunction, __LINE__, __FILE__);
    return 0;
  }
  if (!ML_CopyOut(pszFolder, len, pszBuffer, uSize)) return static_cast<UINT>(len + 1);
  return static_cast<UINT>(len);
}

UINT ml_GetSystemDirectory(char* pszBuffer, UINT uSize) {
  return ML_ReturnFolder("ml_GetSystemDirectory", PLAT_S_GetRoot(), pszBuffer, uSize);
}

UINT ml_GetWindowsDirectory(char* pszBuffer, UINT uSize) {
  return ML_ReturnFolder("ml_GetWindowsDirectory", PLAT_S_GetRoot(), pszBuffer, uSize);
}

// Environment

DWORD ml_GetEnvironmentVariable(const char* pszName, char* pszBuffer, DWORD dwSize) {
  if (!ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL_N("ml_GetEnvironmentVariable", 1);
    return 0;
  }
  std::string value;
  // A missing variable is the case that sets ERROR_ENVVAR_NOT_FOUND; a variable with an empty
  // value also returns 0.
  if (!PROC_S_GetEnv(pszName, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  if (!ML_ArgFits(value.c_str(), ML_RETURN_BUFFER_UNITS)) {
    ML_LOG_CONVERT_FAIL_N("ml_GetEnvironmentVariable", 2);
    return 0;
  }
  if (!ML_CopyOut(value.c_str(), value.size(), pszBuffer, dwSize)) return static_cast<DWORD>(value.size() + 1);
  return static_cast<DWORD>(value.size());
}

BOOL ml_SetEnvironmentVariable(const char* pszName, const char* pszValue) {
  if (!ML_ArgFits(pszName) || (pszValue && !ML_ArgFits(pszValue))) {
    ML_LOG_CONVERT_FAIL("ml_SetEnvironmentVariable");
    return FALSE;
  }
  // An equals sign separates name and value in an environment entry, so it cannot be part of the
  // name.
  if (!*pszName || strchr(pszName, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  PROC_S_SetEnv(pszName, pszValue);
  return TRUE;
}

char* ml_getenv(const char* pszName) {
  static thread_local std::string s_value;
  if (!ML_ArgFits(pszName)) {
    ML_LOG_CONVERT_FAIL("ml_getenv");
    return nullptr;
  }
  if (!PROC_S_GetEnv(pszName, &s_value)) return nullptr;
  // The caller may write through this pointer, but that changes only the thread's copy and not the
  // environment.
  return s_value.data();
}

// Time zones

namespace {

// The month must be 1 to 12, since it indexes the table directly.
int DaysInMonth(int year, int month) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : d[month - 1];
}

// Returns seconds east of UTC, the opposite sign of the Bias fields, which are minutes to add to
// local time to get UTC.
long Offset(time_t t, int* isDst) {
  struct tm lt;
  localtime_r(&t, &lt);
  if (isDst) *isDst = lt.tm_isdst > 0;
  return lt.tm_gmtoff;
}

// The instant within (lo, hi] where the daylight flag changes.
time_t FindChange(time_t lo, time_t hi) {
  int d0;
  Offset(lo, &d0);
  while (hi - lo > 1) {
    time_t mid = lo + (hi - lo) / 2;
    int d;
    Offset(mid, &d);
    if (d == d0)
      lo = mid;
    else
      hi = mid;
  }
  return hi;
}

// A change at instant t in the recurring form: month, weekday, its
// occurrence in the month (5 = the last) and the local time before it.
SYSTEMTIME RuleOf(time_t t, long offsetBefore) {
  time_t local = t + offsetBefore;
  struct tm b;
  gmtime_r(&local, &b);
  // wYear stays 0, which is how RuleInstant tells a recurring rule from a fixed date.
  SYSTEMTIME st{};
  st.wMonth = static_cast<WORD>(b.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(b.tm_wday);
  // A day with no same weekday after it in the month counts as the last. Sunday the 10th of a
  // 31-day month gives 9 / 7 + 1 = 2, the second Sunday; the 31st gives 5.
  st.wDay = static_cast<WORD>(b.tm_mday + 7 > DaysInMonth(b.tm_year + 1900, b.tm_mon + 1) ? 5 : (b.tm_mday - 1) / 7 + 1);
  st.wHour = static_cast<WORD>(b.tm_hour);
  st.wMinute = static_cast<WORD>(b.tm_min);
  st.wSecond = static_cast<WORD>(b.tm_sec);
  return st;
}

// The local wall-clock instant of a rule in a year, counted as if UTC.
time_t RuleInstant(int year, const SYSTEMTIME& r) {
  struct tm b{};
  b.tm_year = (r.wYear ? r.wYear : year) - 1900;
  b.tm_mon = r.wMonth - 1;
  b.tm_hour = r.wHour;
  b.tm_min = r.wMinute;
  b.tm_sec = r.wSecond;
  if (r.wYear) {
    b.tm_mday = r.wDay;
  } else {
    b.tm_mday = 1;
    time_t first = timegm(&b);
    struct tm fb;
    gmtime_r(&first, &fb);
    // Finds the first matching weekday, then adds whole weeks; the 7 keeps the remainder from
    // going negative. If the month starts on a Friday, the second Sunday is 1 + 2 + 7 = 10.
    // Occurrence 5 can pass the end of the month and then steps back a week.
    int day = 1 + (r.wDayOfWeek - fb.tm_wday + 7) % 7 + (r.wDay - 1) * 7;
    while (day > DaysInMonth(b.tm_year + 1900, r.wMonth)) day -= 7;
    b.tm_mday = day;
  }
  return timegm(&b);
}

// time_t holds whole seconds, so the milliseconds are passed beside it and put back unchanged.
SYSTEMTIME ToSystemTime(time_t t, WORD ms) {
  struct tm b;
  gmtime_r(&t, &b);
  SYSTEMTIME st;
  st.wYear = static_cast<WORD>(b.tm_year + 1900);
  st.wMonth = static_cast<WORD>(b.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(b.tm_wday);
  st.wDay = static_cast<WORD>(b.tm_mday);
  st.wHour = static_cast<WORD>(b.tm_hour);
  st.wMinute = static_cast<WORD>(b.tm_min);
  st.wSecond = static_cast<WORD>(b.tm_sec);
  st.wMilliseconds = ms;
  return st;
}

// The weekday and milliseconds of the input are not used.
time_t FromSystemTime(const SYSTEMTIME& st) {
  struct tm b{};
  b.tm_year = st.wYear - 1900;
  b.tm_mon = st.wMonth - 1;
  b.tm_mday = st.wDay;
  b.tm_hour = st.wHour;
  b.tm_min = st.wMinute;
  b.tm_sec = st.wSecond;
  return timegm(&b);
}

}  // namespace

DWORD ml_GetTimeZoneInformation(ML_TIME_ZONE_INFORMATION_def* pZone) {
  if (!pZone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  // Loads the zone settings, including the tzname entries read further down; localtime_r is not
  // required to do this.
  tzset();
  time_t now = time(nullptr);
  int nowDst;
  long nowOff = Offset(now, &nowDst);
  struct tm b;
  gmtime_r(&now, &b);
  struct tm jan{};
  jan.tm_year = b.tm_year;
  jan.tm_mday = 1;
  time_t start = timegm(&jan);
  jan.tm_year += 1;
  time_t end = timegm(&jan);
  // Scan the year in hours for the two changes of the daylight flag.
  time_t toDst = 0, toStd = 0;
  long stdOff = nowOff, dstOff = nowOff;
  int prev;
  Offset(start, &prev);
  for (time_t t = start + 3600; t <= end; t += 3600) {
    int d;
    Offset(t, &d);
    // Only the daylight flag is watched, so an offset change that leaves it alone is not seen as a
    // change.
    if (d != prev) {
      time_t at = FindChange(t - 3600, t);
      if (d) toDst = at; else toStd = at;
      prev = d;
    }
  }
  memset(pZone, 0, sizeof *pZone);
  // Rules are written only when the year has a change in each direction. Otherwise both dates stay
  // zero, the two offsets stay equal to the current one and DaylightBias is 0.
  if (toDst && toStd) {
    stdOff = Offset(toDst - 1, nullptr);
    dstOff = Offset(toDst, nullptr);
    // Each change is expressed in the local time in force just before it: the end of daylight time
    // in daylight time, its start in standard time.
    pZone->StandardDate = RuleOf(toStd, dstOff);
    pZone->DaylightDate = RuleOf(toDst, stdOff);
  }
  // Seconds east become minutes west: a zone one hour east has stdOff 3600 and Bias -60, and a
  // daylight offset of 7200 gives DaylightBias -60.
  pZone->Bias = static_cast<int32_t>(-stdOff / 60);
  pZone->StandardBias = 0;
  pZone->DaylightBias = static_cast<int32_t>(-(dstOff - stdOff) / 60);
  const char* stdName = tzname[0] ? tzname[0] : "";
  const char* dstName = tzname[1] ? tzname[1] : stdName;
  // This must stay ahead of the strcpy calls, which have no limit of their own. On failure the
  // biases and dates are already filled in, so the return value has to be checked before the
  // record is used.
  if (!ML_ArgFits(stdName, 64) || !ML_ArgFits(dstName, 64) || strlen(stdName) >= 128 || strlen(dstName) >= 128) {
    ML_LOG_CONVERT_FAIL("ml_GetTimeZoneInformation");
    return TIME_ZONE_ID_INVALID;
  }
  strcpy(pZone->StandardName, stdName);
  strcpy(pZone->DaylightName, dstName);
  if (!toDst || !toStd) return TIME_ZONE_ID_UNKNOWN;
  return nowDst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

BOOL ml_SystemTimeToTzSpecificLocalTime(const ML_TIME_ZONE_INFORMATION_def* pZone, const SYSTEMTIME* pUniversal,
                                        SYSTEMTIME* pLocal) {
  if (!pUniversal || !pLocal) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The input is read before the output is written, so both pointers may name the same record.
  time_t t = FromSystemTime(*pUniversal);
  if (!pZone) {
    time_t local = t + Offset(t, nullptr);
    *pLocal = ToSystemTime(local, pUniversal->wMilliseconds);
    return TRUE;
  }
  // The platform's record holds each zone name in 32 units.
  if (!ML_ArgFits(pZone->StandardName, 32) || !ML_ArgFits(pZone->DaylightName, 32)) {
    ML_LOG_CONVERT_FAIL("ml_SystemTimeToTzSpecificLocalTime");
    return FALSE;
  }
  long bias = pZone->Bias + pZone->StandardBias;
  if (pZone->DaylightDate.wMonth && pZone->StandardDate.wMonth) {
    int year = pUniversal->wYear;
    // Turns each rule into UTC with the bias in force before the change, matching RuleOf. With
    // Bias -60 and DaylightBias -60, a start at 02:00 and an end at 03:00 local time both become
    // 01:00 UTC.
    time_t dstStart = RuleInstant(year, pZone->DaylightDate) + (pZone->Bias + pZone->StandardBias) * 60L;
    time_t dstEnd = RuleInstant(year, pZone->StandardDate) + (pZone->Bias + pZone->DaylightBias) * 60L;
    // When daylight time starts later in the year than it ends, as in the southern hemisphere, it
    // covers both ends of the year, so the test is for being outside the standard period. The
    // start instant belongs to daylight time and the end instant to standard time.
    bool inDst = dstStart < dstEnd ? (t >= dstStart && t < dstEnd) : !(t >= dstEnd && t < dstStart);
    if (inDst) bias = pZone->Bias + pZone->DaylightBias;
  }
  *pLocal = ToSystemTime(t - bias * 60, pUniversal->wMilliseconds);
  return TRUE;
}
