// SMTP sessions over libcurl, the Base64 encoder and their UTF-8 wrappers.
#include "platform/Smtp.h"

#include "platform/mlInternal.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What one client handle stands for. No connection is kept in it: SmtpConnect and SmtpCloseMessage
// each build a libcurl handle of their own from these fields and drop it when the transfer ends.
struct Session {
  std::string sUrl;  // "smtp://host:port/" and the local domain
  // Seconds. It limits the connecting and each wait for a server reply; only the trial connection
  // in SmtpConnect is also limited as a whole by it.
  long lTimeOut = 30;
  // True from SmtpCreateMessage until SmtpCloseMessage has tried to send; recipients and data are
  // refused outside that span.
  bool flMessage = false;
  std::string sFrom;
  std::vector<std::string> vRecipients;
  // The message as it was appended, piece after piece; line ends are put right only when it is
  // sent.
  std::string sData;
};

// Guards the map and g_nextClient. It is held for a lookup or a change, not during a transfer, so
// a slow server does not hold up other handles.
std::mutex g_sessionsLock;
// The pointers are shared so that a call that has already found its session keeps it alive when
// SmtpDisconnect erases the entry meanwhile.
std::map<SMTP_HCLIENT, std::shared_ptr<Session>> g_sessions;
SMTP_HCLIENT g_nextClient = 1;

// Kept per thread, so one thread's failure does not replace another's. Of the calls that succeed,
// only SmtpConnect and SmtpCloseMessage reset it; after the others an older error can still stand
// here.
thread_local DWORD t_dwLastError = SMTP_ERROR_NONE;
thread_local std::string t_sLastDetail;  // the network's or server's words for the last failure

std::once_flag g_curlOnce;
bool g_curlReady = false;

// Records the failure and returns SMTP_ERROR, so a caller can fail in one return statement.
// Without a detail the old one is cleared and cannot be attached to the new error.
int Fail(DWORD dwError, const std::string& sDetail = "") {
  t_dwLastError = dwError;
  t_sLastDetail = sDetail;
  return SMTP_ERROR;
}

// The global libcurl setup must run once before the first handle is made, even when several
// threads connect together. Its result is kept: a failed setup is not tried again.
bool CurlReady() {
  std::call_once(g_curlOnce, [] { g_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return g_curlReady;
}

// Null for an unknown handle. The lock is released on return, and the returned pointer keeps the
// session alive from then on.
std::shared_ptr<Session> Find(SMTP_HCLIENT hClient) {
  std::lock_guard<std::mutex> g(g_sessionsLock);
  auto it = g_sessions.find(hClient);
  if (it == g_sessions.end()) return nullptr;
  return it->second;
}

bool IsHostNameChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which a plain char holds
  // for bytes above 0x7F.
  return isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

bool IsHostName(const std::string& s) {
  // 253 characters is the longest a DNS name can be in text form.
  if (s.empty() || s.size() > 253) return false;
  for (char c : s)
    if (!IsHostNameChar(c)) return false;
  return true;
}

// Tests only the length and the characters, not the grouping. 45 characters hold the longest IPv6
// text, the one with an IPv4 tail. A zone suffix is refused because "%" is not in the set.
bool IsV6Address(const std::string& s) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s)
    if (!isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  return true;
}

// The server text as the URL's authority: "host:port" or "[v6]:port". Only
// host names and addresses are taken, so nothing in the text can change
// what the URL means.
bool ServerAuthority(const char* pszHost, UINT dwPort, std::string* psOut) {
  std::string text = pszHost;
  std::string host, port;
  bool v6 = false;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return false;
    // For "[::1]:25" the bracket closes at 4, so the host is the 3 characters from 1, "::1", and
    // the port is the text from 6, "25".
    host = text.substr(1, close - 1);
    if (!IsV6Address(host)) return false;
    v6 = true;
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      port = text.substr(close + 2);
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    // Two or more colons without brackets can only be a bare IPv6 address. It cannot carry a port,
    // since the last group could not be told from one.
    host = text;
    if (!IsV6Address(host)) return false;
    v6 = true;
  } else {
    size_t colon = text.find(':');
    // At most one colon is left here. Without one, colon is npos and substr takes the whole text
    // as the host.
    host = text.substr(0, colon);
    if (colon != std::string::npos) port = text.substr(colon + 1);
    if (!IsHostName(host)) return false;
  }
  unsigned long number = SMTP_DEFAULT_PORT;
  // The port argument comes first, then the port in the text, then the default. With "mail:2525"
  // and dwPort 25 the result is "mail:25".
  if (dwPort) {
    number = dwPort;
  } else if (!port.empty()) {
    // Digits only and at most five of them, so stoul can neither throw nor overflow. A value such
    // as 99999 gets through here and is refused by the range test below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    number = std::stoul(port);
  } else if (text.find(':') != std::string::npos && !v6) {
    return false;  // "host:" without a port
  }
  if (number == 0 || number > 65535) return false;
  *psOut = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(number);
  return true;
}

// A mail address without the blanks around it; false when it is no usable
// address (empty, too long, or holding control characters that could end
// an SMTP command early).
bool CleanAddress(const char* pszAddress, std::string* psOut, bool flMayBeEmpty) {
  std::string s = pszAddress ? pszAddress : "";
  size_t first = s.find_first_not_of(" \t");
  size_t last = s.find_last_not_of(" \t");
  // For " a@b " first is 1 and last is 3, which leaves "a@b". A text of blanks only has no first
  // character and becomes empty.
  s = first == std::string::npos ? "" : s.substr(first, last - first + 1);
  if (s.empty()) {
    *psOut = s;
    // An empty sender is the null return path of SMTP, used for bounces, so SmtpCreateMessage
    // allows it; SmtpAddRecipient does not.
    return flMayBeEmpty;
  }
  if (s.size() > SMTP_MAX_ADDRESS_LENGTH) return false;
  // The bytes are compared unsigned. As signed chars, the bytes of UTF-8 letters would be negative
  // and be refused as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  *psOut = s;
  return true;
}

// Line feeds not preceded by a carriage return get one.
std::string WithCrLf(const std::string& s) {
  std::string out;
  // Room for one added carriage return per 32 bytes; a text with shorter lines just makes the
  // string grow.
  out.reserve(s.size() + s.size() / 32);
  for (size_t i = 0; i < s.size(); ++i) {
    // Looks back in the source, so a pair that is already complete is not doubled: "a\nb\r\n"
    // becomes "a\r\nb\r\n". A carriage return standing alone is left as it is.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

// Turns libcurl's result into the library's code. flSending tells the phase: the same broken
// exchange means a rejected message while sending, but a failed connection while connecting.
DWORD ErrorOfCurl(CURLcode rc, bool flSending) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return SMTP_ERROR_RESOLVE;
    case CURLE_COULDNT_CONNECT: return SMTP_ERROR_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return SMTP_ERROR_TIMEOUT;
    case CURLE_OUT_OF_MEMORY: return SMTP_ERROR_OUT_OF_MEMORY;
    case CURLE_SEND_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UPLOAD_FAILED:
    case CURLE_RECV_ERROR:
      return flSending ? SMTP_ERROR_REJECTED : SMTP_ERROR_CONNECT;
    default: return flSending ? SMTP_ERROR_TRANSFER : SMTP_ERROR_CONNECT;
  }
}

// Sets what every transfer of a session shares; false when libcurl refuses.
bool CommonOptions(CURL* c, const Session& s, char* pszErrors) {
  // The chain stops at the first option refused. libcurl copies the strings but keeps the pointer
  // to pszErrors, so that buffer must hold CURL_ERROR_SIZE bytes and outlive the handle. NOSIGNAL
  // keeps timeouts from using signals, which would be unsafe with several threads.
  return curl_easy_setopt(c, CURLOPT_URL, s.sUrl.c_str()) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.lTimeOut) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, s.lTimeOut) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_ERRORBUFFER, pszErrors) == CURLE_OK;
}

// The reading position of one transfer. It points to the data without owning it, so the string
// must stay unchanged until curl_easy_perform returns.
struct Upload {
  const std::string* psData;
  size_t dwOffset;
};

size_t ReadUpload(char* pBuffer, size_t dwSize, size_t dwCount, void* pArg) {
  auto* u = static_cast<Upload*>(pArg);
  // Hands over what fits or what is left, whichever is less. 100000 bytes through a 65536-byte
  // buffer go as 65536, then 34464, then 0, which libcurl takes as the end of the data.
  size_t n = std::min(dwSize * dwCount, u->psData->size() - u->dwOffset);
  memcpy(pBuffer, u->psData->data() + u->dwOffset, n);
  u->dwOffset += n;
  return n;
}

// Fixed English names, as mail dates require; strftime would follow the program's locale. The
// indexes are those of struct tm, where Sunday and January are 0.
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Null for a code without a text of its own; SmtpGetErrorString then writes the number instead.
const char* TextOfError(DWORD dwError) {
  switch (dwError) {
    case SMTP_ERROR_INVALID_HANDLE: return "The client handle is invalid";
    case SMTP_ERROR_INVALID_PARAMETER: return "A parameter is invalid";
    case SMTP_ERROR_INVALID_ADDRESS: return "The mail address is invalid";
    case SMTP_ERROR_INVALID_SERVER: return "The server name is invalid";
    case SMTP_ERROR_RESOLVE: return "The server name cannot be resolved";
    case SMTP_ERROR_CONNECT: return "Unable to connect to the server";
    case SMTP_ERROR_TIMEOUT: return "The server did not answer in time";
    case SMTP_ERROR_NO_MESSAGE: return "No message has been created";
    case SMTP_ERROR_NO_RECIPIENTS: return "The message has no recipients";
    case SMTP_ERROR_REJECTED: return "The server rejected the message";
    case SMTP_ERROR_TRANSFER: return "The message could not be sent";
    case SMTP_ERROR_BUFFER_TOO_SMALL: return "The buffer is too small";
    case SMTP_ERROR_OUT_OF_MEMORY: return "Not enough memory";
    case SMTP_ERROR_CONVERSION: return "A text cannot be converted to Unicode";
    default: return nullptr;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The library

SMTP_HCLIENT SmtpConnect(const char* pszHost, UINT dwPort, UINT dwTimeOut, DWORD dwOptions,
                         const char* pszLocalDomain) {
  // Strings and the map can throw when memory runs out; the catch below turns that into an error
  // code so that no exception reaches the caller.
  try {
    std::string authority;
    if (!pszHost || !ServerAuthority(pszHost, dwPort, &authority)) return Fail(SMTP_ERROR_INVALID_SERVER);
    // The local domain becomes the path of the URL, so it must pass the host name test; a slash or
    // a percent sign would change the URL.
    if (pszLocalDomain && *pszLocalDomain && !IsHostName(pszLocalDomain)) return Fail(SMTP_ERROR_INVALID_PARAMETER);
    if (!CurlReady()) return Fail(SMTP_ERROR_OUT_OF_MEMORY);
    auto session = std::make_shared<Session>();
    session->sUrl = "smtp://" + authority + "/" + (pszLocalDomain ? pszLocalDomain : "");
    session->lTimeOut = dwTimeOut ? static_cast<long>(dwTimeOut) : 30L;

    // Reach the server and greet it now, so that an unreachable server is
    // reported by the connection and not by the first message.
    CURL* c = curl_easy_init();
    if (!c) return Fail(SMTP_ERROR_OUT_OF_MEMORY);
    char errors[CURL_ERROR_SIZE] = "";
    // Stands when an option is refused and nothing is performed; ErrorOfCurl then makes it
    // SMTP_ERROR_CONNECT.
    CURLcode rc = CURLE_FAILED_INIT;
    if (CommonOptions(c, *session, errors) && curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_TIMEOUT, session->lTimeOut) == CURLE_OK)
      rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // libcurl does not fill the error buffer for every failure, so its general text for the code
    // is the fallback.
    if (rc != CURLE_OK) return Fail(ErrorOfCurl(rc, false), *errors ? errors : curl_easy_strerror(rc));

    std::lock_guard<std::mutex> g(g_sessionsLock);
    SMTP_HCLIENT h = g_nextClient;
    // Restarts at 1 after the largest positive value, so the counter neither overflows nor hands
    // out 0.
    g_nextClient = g_nextClient == 0x7FFFFFFF ? 1 : g_nextClient + 1;
    g_sessions[h] = session;
    t_dwLastError = SMTP_ERROR_NONE;
    return h;
  } catch (...) {
    return Fail(SMTP_ERROR_OUT_OF_MEMORY);
  }
}

INT SmtpCreateMessage(SMTP_HCLIENT hClient, const char* pszFrom, DWORD, DWORD) {
  std::shared_ptr<Session> s = Find(hClient);
  if (!s) return Fail(SMTP_ERROR_INVALID_HANDLE);
  std::string from;
  // Tested before the session is touched, so a bad sender leaves a message already begun as it
  // was.
  if (!CleanAddress(pszFrom, &from, true)) return Fail(SMTP_ERROR_INVALID_ADDRESS);
  try {
    // Starting a message discards the recipients and data of one that was not sent. The two option
    // arguments have no effect.
    s->flMessage = true;
    s->sFrom = from;
    s->vRecipients.clear();
    s->sData.clear();
  } catch (...) {
    return Fail(SMTP_ERROR_OUT_OF_MEMORY);
  }
  return 0;
}

INT SmtpAddRecipient(SMTP_HCLIENT hClient, const char* pszRecipient) {
  std::shared_ptr<Session> s = Find(hClient);
  if (!s) return Fail(SMTP_ERROR_INVALID_HANDLE);
  if (!s->flMessage) return Fail(SMTP_ERROR_NO_MESSAGE);
  std::string recipient;
  if (!CleanAddress(pszRecipient, &recipient, false)) return Fail(SMTP_ERROR_INVALID_ADDRESS);
  try {
    // Recipients keep their order, and an address added twice is listed twice.
    s->vRecipients.push_back(recipient);
  } catch (...) {
    return Fail(SMTP_ERROR_OUT_OF_MEMORY);
  }
  return 0;
}

INT SmtpAppendMessage(SMTP_HCLIENT hClient, const void* pData, INT iLength, DWORD dwOptions) {
  std::shared_ptr<Session> s = Find(hClient);
  if (!s) return Fail(SMTP_ERROR_INVALID_HANDLE);
  if (!s->flMessage) return Fail(SMTP_ERROR_NO_MESSAGE);
  if (!pData) return Fail(SMTP_ERROR_INVALID_PARAMETER);
  size_t length;
  // For text the length is taken up to the terminator and iLength is ignored. With other options
  // iLength counts, so the data may contain zero bytes, and 0 appends nothing.
  if (dwOptions == SMTP_MESSAGE_TEXT) {
    length = strlen(static_cast<const char*>(pData));
  } else {
    if (iLength < 0) return Fail(SMTP_ERROR_INVALID_PARAMETER);
    length = static_cast<size_t>(iLength);
  }
  try {
    s->sData.append(static_cast<const char*>(pData), length);
  } catch (...) {
    return Fail(SMTP_ERROR_OUT_OF_MEMORY);
  }
  return 0;
}

INT SmtpCloseMessage(SMTP_HCLIENT hClient) {
  std::shared_ptr<Session> s = Find(hClient);
  if (!s) return Fail(SMTP_ERROR_INVALID_HANDLE);
  if (!s->flMessage) return Fail(SMTP_ERROR_NO_MESSAGE);
  // Returns with the message still open, so a recipient can be added and the call repeated.
  if (s->vRecipients.empty()) return Fail(SMTP_ERROR_NO_RECIPIENTS);
  try {
    // Done on the whole message and not on each appended piece: a carriage return ending one piece
    // and a line feed starting the next are then seen as one pair.
    std::string data = WithCrLf(s->sData);
    CURL* c = curl_easy_init();
    if (!c) return Fail(SMTP_ERROR_OUT_OF_MEMORY);
    struct curl_slist* recipients = nullptr;
    bool listed = true;
    for (const std::string& r : s->vRecipients) {
      // On failure curl_slist_append returns null and leaves the old list intact, so the result
      // goes into next first; assigned directly, the list could no longer be freed.
      struct curl_slist* next = curl_slist_append(recipients, r.c_str());
      if (!next) {
        listed = false;
        break;
      }
      recipients = next;
    }
    char errors[CURL_ERROR_SIZE] = "";
    Upload upload = {&data, 0};
    // The result when the recipient list is incomplete or an option is refused: nothing is sent
    // then, and the call reports SMTP_ERROR_OUT_OF_MEMORY.
    CURLcode rc = CURLE_OUT_OF_MEMORY;
    if (listed && CommonOptions(c, *s, errors) &&
        curl_easy_setopt(c, CURLOPT_MAIL_FROM, s->sFrom.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_READDATA, &upload) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size())) == CURLE_OK)
      rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    // libcurl uses the recipient list without copying it, so it is freed only after the handle
    // that refers to it is gone.
    curl_slist_free_all(recipients);
    // The message is dropped whether or not it was sent; another try has to begin with
    // SmtpCreateMessage.
    s->flMessage = false;
    s->vRecipients.clear();
    s->sData.clear();
    if (rc != CURLE_OK) return Fail(ErrorOfCurl(rc, true), *errors ? errors : curl_easy_strerror(rc));
  } catch (...) {
    return Fail(SMTP_ERROR_OUT_OF_MEMORY);
  }
  t_dwLastError = SMTP_ERROR_NONE;
  return 0;
}

// Only forgets the session, with any unsent message; there is no open connection to end. A second
// call with the same handle fails.
INT SmtpDisconnect(SMTP_HCLIENT hClient) {
  std::lock_guard<std::mutex> g(g_sessionsLock);
  if (!g_sessions.erase(hClient)) return Fail(SMTP_ERROR_INVALID_HANDLE);
  return 0;
}

INT SmtpGetCurrentDate(char* pszBuffer, INT iSize) {
  if (!pszBuffer || iSize <= 0) return Fail(SMTP_ERROR_INVALID_PARAMETER);
  time_t now = time(nullptr);
  struct tm tm;
  if (!localtime_r(&now, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11)
    return Fail(SMTP_ERROR_INVALID_PARAMETER);
  // tm_gmtoff is in seconds east of UTC. For -12600 this gives -210 minutes; the sign is taken
  // before the value is made positive, and 210 prints as "-0330".
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  int n = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                   kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
                   offset % 60);
  // n does not count the terminator, so a 31-character date needs a buffer of 32.
  if (n < 0 || n >= iSize) return Fail(SMTP_ERROR_BUFFER_TOO_SMALL);
  memcpy(pszBuffer, text, static_cast<size_t>(n) + 1);
  return n;
}

DWORD SmtpGetLastError(void) { return t_dwLastError; }

void SmtpSetLastError(DWORD dwError) {
  t_dwLastError = dwError;
  // The detail belongs to the failure before and must not be shown with a code set by hand.
  t_sLastDetail.clear();
}

// Returns the length of the text, or 0 when there is no error or the buffer is too small; the text
// is not cut short.
INT SmtpGetErrorString(DWORD dwError, char* pszBuffer, INT iSize) {
  if (!pszBuffer || iSize <= 0 || dwError == SMTP_ERROR_NONE) return 0;
  std::string text;
  if (const char* known = TextOfError(dwError))
    text = known;
  else
    text = "Unknown error " + std::to_string(dwError);
  // The detail is added only when the code asked for is this thread's last error, since it
  // describes that failure and no other.
  if (dwError == t_dwLastError && !t_sLastDetail.empty()) text += ": " + t_sLastDetail;
  if (text.size() >= static_cast<size_t>(iSize)) return 0;
  memcpy(pszBuffer, text.c_str(), text.size() + 1);
  return static_cast<INT>(text.size());
}

INT EncodeBuffer(const void* pSource, INT iLength, char* pszTarget, INT iSize, DWORD dwEncoding) {
  if (dwEncoding != SMTP_ENCODE_BASE64 || iLength < 0 || (!pSource && iLength)) {
    return Fail(SMTP_ERROR_INVALID_PARAMETER);
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each group of three bytes, the last one possibly short, gives four characters: 4 bytes make (4
  // + 2) / 3 * 4 = 8.
  size_t chars = (static_cast<size_t>(iLength) + 2) / 3 * 4;
  // Breaks stand between lines and not after the last, hence the minus one: exactly one full line
  // needs none, and four characters more need one.
  size_t breaks = chars ? (chars - 1) / SMTP_BASE64_LINE_LENGTH : 0;
  size_t needed = chars + 2 * breaks;
  if (needed > 0x7FFFFFFF) return Fail(SMTP_ERROR_INVALID_PARAMETER);
  // A null target asks for the size, which does not include a terminator.
  if (!pszTarget) return static_cast<INT>(needed);
  if (iSize < 0 || needed > static_cast<size_t>(iSize)) return Fail(SMTP_ERROR_BUFFER_TOO_SMALL);
  const auto* in = static_cast<const BYTE*>(pSource);
  char* out = pszTarget;
  size_t line = 0;
  for (size_t i = 0; i < static_cast<size_t>(iLength); i += 3) {
    // The break is written before the next group, which agrees with the count above. The test for
    // equality needs a line length that is a multiple of 4, as line grows by 4.
    if (line == SMTP_BASE64_LINE_LENGTH) {
      *out++ = '\r';
      *out++ = '\n';
      line = 0;
    }
    size_t left = static_cast<size_t>(iLength) - i;
    // Up to three bytes are packed into 24 bits and cut into four 6-bit indexes. "Ma" gives
    // 0x4D6100, indexes 19, 22 and 4, and so "TWE=", with padding for the absent third byte.
    DWORD v = static_cast<DWORD>(in[i]) << 16;
    if (left > 1) v |= static_cast<DWORD>(in[i + 1]) << 8;
    if (left > 2) v |= in[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = left > 2 ? kAlphabet[v & 63] : '=';
    line += 4;
  }
  // The terminator is written only if there is room: a buffer of exactly the needed size is filled
  // without one and is no error.
  if (needed < static_cast<size_t>(iSize)) *out = 0;
  return static_cast<INT>(needed);
}

// ---------------------------------------------------------------------------
// The portable layer's wrappers

// Fails a wrapper whose text does not convert.
#define SMTP_CONVERT_FAIL(name)             \
  do {                                      \
    SmtpSetLastError(SMTP_ERROR_CONVERSION); \
    ML_LOG_CONVERT_FAIL(name);              \
    return SMTP_ERROR;                      \
  } while (0)

SMTP_HCLIENT ml_SocketToolsSmtpConnect(const char* pszHost, UINT dwPort, UINT dwTimeOut, DWORD dwOptions,
                                       const char* pszLocalDomain) {
  // Null arguments pass this test and are left to SmtpConnect, which refuses a null host and
  // accepts a null local domain.
  if ((pszHost && !ML_ArgFits(pszHost)) || (pszLocalDomain && !ML_ArgFits(pszLocalDomain)))
    SMTP_CONVERT_FAIL("ml_SocketToolsSmtpConnect");
  return SmtpConnect(pszHost, dwPort, dwTimeOut, dwOptions, pszLocalDomain);
}

INT ml_SocketToolsSmtpCreateMessage(SMTP_HCLIENT hClient, const char* pszFrom, DWORD dwOption1, DWORD dwOption2) {
  if (pszFrom && !ML_ArgFits(pszFrom)) SMTP_CONVERT_FAIL("ml_SocketToolsSmtpCreateMessage");
  return SmtpCreateMessage(hClient, pszFrom, dwOption1, dwOption2);
}

INT ml_SocketToolsSmtpAddRecipient(SMTP_HCLIENT hClient, const char* pszRecipient) {
  if (pszRecipient && !ML_ArgFits(pszRecipient)) SMTP_CONVERT_FAIL("ml_SocketToolsSmtpAddRecipient");
  return SmtpAddRecipient(hClient, pszRecipient);
}

INT ml_SocketToolsSmtpAppendMessage(SMTP_HCLIENT hClient, const void* pData, INT iLength, DWORD dwOptions) {
  if (dwOptions == SMTP_MESSAGE_TEXT) {
    // A null text is reported as a conversion failure here, before SmtpAppendMessage could call it
    // an invalid parameter. Other data goes through untested, as it need not be text.
    if (!pData || !ML_ArgFits(static_cast<const char*>(pData))) SMTP_CONVERT_FAIL("ml_SocketToolsSmtpAppendMessage");
    return SmtpAppendMessage(hClient, pData, 0, SMTP_MESSAGE_TEXT);
  }
  return SmtpAppendMessage(hClient, pData, iLength, dwOptions);
}

INT ml_SocketToolsSmtpCloseMessage(SMTP_HCLIENT hClient) { return SmtpCloseMessage(hClient); }

INT ml_SocketToolsSmtpDisconnect(SMTP_HCLIENT hClient) { return SmtpDisconnect(hClient); }

INT ml_SocketToolsSmtpGetCurrentDate(char* pszBuffer, INT iSize) {
  if (iSize > SMTP_TEXT_UNITS) {
    SmtpSetLastError(SMTP_ERROR_CONVERSION);
    return SMTP_ERROR;
  }
  // Three bytes for each unit, the most that UTF-8 needs for one UTF-16 unit.
  char text[SMTP_TEXT_UNITS * 3];
  INT n = SmtpGetCurrentDate(text, sizeof text);
  // SmtpGetCurrentDate has already recorded its own error, which must not be replaced by the
  // conversion error.
  if (n < 0) return SMTP_ERROR;
  if (!pszBuffer || iSize <= 0 || !ML_ArgFits(text, SMTP_TEXT_UNITS) ||
      !ML_CopyOut(text, static_cast<size_t>(n), pszBuffer, static_cast<size_t>(iSize)))
    SMTP_CONVERT_FAIL("ml_SocketToolsSmtpGetCurrentDate");
  return n;
}

// Does not set the last error when it fails, so the caller can ask again with a larger buffer and
// still get the same error's text.
BOOL ml_SocketToolsSmtpGetLastErrorAsString(char* pszBuffer, INT iSize) {
  if (!pszBuffer || iSize <= 0) return FALSE;
  char text[SMTP_TEXT_UNITS * 3];
  // The text must fit both the caller's buffer and the layer's own limit, so the smaller of the
  // two is tested.
  INT units = iSize < SMTP_TEXT_UNITS ? iSize : SMTP_TEXT_UNITS;
  INT n = SmtpGetErrorString(SmtpGetLastError(), text, sizeof text);
  if (n <= 0) return FALSE;
  if (!ML_ArgFits(text, static_cast<size_t>(units)) ||
      !ML_CopyOut(text, static_cast<size_t>(n), pszBuffer, static_cast<size_t>(iSize))) {
    ML_LOG_CONVERT_FAIL("ml_SocketToolsSmtpGetLastErrorAsString");
    return FALSE;
  }
  return TRUE;
}
