// Text, number and character functions on UTF-8 bytes.
#include "platform/mlString.h"

#include "platform/mlInternal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

// Formatted output

int ml_printf(const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  int r = vprintf(pszFormat, ap);
  va_end(ap);
  return r;
}

int ml_fprintf(FILE* f, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  int r = vfprintf(f, pszFormat, ap);
  va_end(ap);
  return r;
}

// Returns the buffer, not the character count that sprintf returns. The buffer must be large
// enough for the whole text, as no size is passed.
char* ml_sprintf(char* pszBuffer, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  vsprintf(pszBuffer, pszFormat, ap);
  va_end(ap);
  return pszBuffer;
}

int ml_vprintf(const char* pszFormat, va_list ap) { return vprintf(pszFormat, ap); }
int ml_vfprintf(FILE* f, const char* pszFormat, va_list ap) { return vfprintf(f, pszFormat, ap); }
int ml_vsprintf(char* pszBuffer, const char* pszFormat, va_list ap) { return vsprintf(pszBuffer, pszFormat, ap); }

// Formats once to learn the length, and a second time only when text and terminator do not fit.
// With dwSize 4, "abc" returns 3 and is terminated, "abcd" returns 4 without a terminator, and
// "abcde" returns -1 and leaves "abcd" in the buffer.
int ml_vsnprintf(char* pszBuffer, size_t dwSize, const char* pszFormat, va_list ap) {
  va_list ap2;
  // The first vsnprintf uses up ap, so the second formatting needs its own copy, which each return
  // path must end.
  va_copy(ap2, ap);
  int n = vsnprintf(pszBuffer, dwSize, pszFormat, ap);
  if (n < 0) {
    va_end(ap2);
    return -1;
  }
  if (static_cast<size_t>(n) < dwSize) {
    va_end(ap2);
    return n;
  }
  // The text does not fit with its terminator: fill the buffer with its
  // first bytes and leave no terminator.
  std::unique_ptr<char[]> full(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
  // If the allocation fails, the buffer keeps what the first call wrote, which is one byte shorter
  // and terminated. The return value is the same either way.
  if (full) {
    vsnprintf(full.get(), static_cast<size_t>(n) + 1, pszFormat, ap2);
    if (dwSize) memcpy(pszBuffer, full.get(), dwSize);
  }
  va_end(ap2);
  return static_cast<size_t>(n) == dwSize ? n : -1;
}

int ml_snprintf(char* pszBuffer, size_t dwSize, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  int r = ml_vsnprintf(pszBuffer, dwSize, pszFormat, ap);
  va_end(ap);
  return r;
}

int ml_sscanf(const char* pszText, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  int r = vsscanf(pszText, pszFormat, ap);
  va_end(ap);
  return r;
}

// Strings

size_t ml_strbytelen(const char* psz) { return strlen(psz); }
size_t ml_strcharlen(const char* psz) { return strlen(psz); }
char* ml_strcpy(char* pszDest, const char* pszSrc) { return strcpy(pszDest, pszSrc); }
char* ml_strncpy(char* pszDest, const char* pszSrc, size_t dwCount) {
  // Copies up to dwCount bytes, pads with zeros, writes no terminator when
  // the source fills the count.
  size_t i = 0;
  for (; i < dwCount && pszSrc[i]; ++i) pszDest[i] = pszSrc[i];
  for (; i < dwCount; ++i) pszDest[i] = 0;
  return pszDest;
}
char* ml_strcat(char* pszDest, const char* pszSrc) { return strcat(pszDest, pszSrc); }
// strncat adds a terminator after the copied bytes, so the destination needs room for dwCount + 1
// bytes behind its present text.
char* ml_strncat(char* pszDest, const char* pszSrc, size_t dwCount) { return strncat(pszDest, pszSrc, dwCount); }
char* ml_strchr(const char* psz, int c) { return const_cast<char*>(strchr(psz, c)); }
char* ml_strrchr(const char* psz, int c) { return const_cast<char*>(strrchr(psz, c)); }
char* ml_strstr(const char* psz, const char* pszFind) { return const_cast<char*>(strstr(psz, pszFind)); }
char* ml_strpbrk(const char* psz, const char* pszSet) { return const_cast<char*>(strpbrk(psz, pszSet)); }
size_t ml_strcspn(const char* psz, const char* pszSet) { return strcspn(psz, pszSet); }
size_t ml_strspn(const char* psz, const char* pszSet) { return strspn(psz, pszSet); }
int ml_strcmp(const char* a, const char* b) { return strcmp(a, b); }
int ml_strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }

// Taking an unsigned char keeps bytes from 0x80 up positive; they come back unchanged, so UTF-8
// sequences are not damaged.
static inline int ML_Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Returns the difference of the first pair of folded bytes that differ: "ABC" against "abd" gives
// 'c' - 'd', which is -1. A count of 0 compares as equal.
int ml_strnicmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int ca = ML_Fold(static_cast<unsigned char>(a[i]));
    int cb = ML_Fold(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    // Both texts end here together; going on would read past their terminators.
    if (ca == 0) return 0;
  }
  return 0;
}

// SIZE_MAX removes the count limit, so only a difference or the common terminator ends the
// comparison.
int ml_stricmp(const char* a, const char* b) { return ml_strnicmp(a, b, SIZE_MAX); }

// Changes the text in place, so it must be writable and not a literal.
char* ml_strlwr(char* psz) {
  for (char* p = psz; *p; ++p) *p = static_cast<char>(ML_Fold(static_cast<unsigned char>(*p)));
  return psz;
}

char* ml_strupr(char* psz) {
  for (char* p = psz; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - ('a' - 'A'));
  return psz;
}

// Cuts the text in place and keeps the position in *ppszContext. For "a,,b" with "," the first
// call returns "a", the next skips the second comma and returns "b", and the third returns null.
// Empty fields are thus never returned.
char* ml_strtok_s(char* psz, const char* pszDelimiters, char** ppszContext) {
  char* p = psz ? psz : *ppszContext;
  if (!p) return nullptr;
  p += strspn(p, pszDelimiters);
  if (!*p) {
    *ppszContext = p;
    return nullptr;
  }
  char* end = p + strcspn(p, pszDelimiters);
  // At the end of the text there is no delimiter to overwrite, and the context stays on the
  // terminator; one step further and the next call would read past the text.
  if (*end) {
    *end = 0;
    *ppszContext = end + 1;
  } else {
    *ppszContext = end;
  }
  return p;
}

char* ml_strtok(char* psz, const char* pszDelimiters) {
  // Each thread has its own position, but two texts split in turn on the same thread would share
  // it. ml_strtok_s avoids that with a context per text.
  static thread_local char* s_pszPosition = nullptr;
  return ml_strtok_s(psz, pszDelimiters, &s_pszPosition);
}

// The copy comes from malloc, so it is released with free, not delete.
char* ml_strdup(const char* psz) { return strdup(psz); }

char* ml_strset(char* psz, int c) {
  for (char* p = psz; *p; ++p) *p = static_cast<char>(c);
  return psz;
}

// Stops at n or at the terminator, whichever comes first, so the text never becomes longer.
char* ml_strnset(char* psz, int c, size_t n) {
  for (size_t i = 0; i < n && psz[i]; ++i) psz[i] = static_cast<char>(c);
  return psz;
}

// Numbers

int ml_atoi(const char* psz) { return atoi(psz); }
long ml_atol(const char* psz) { return atol(psz); }
long long ml_atoi64(const char* psz) { return atoll(psz); }
unsigned long ml_strtoul(const char* psz, char** ppszEnd, int iBase) { return strtoul(psz, ppszEnd, iBase); }
long ml_strtol(const char* psz, char** ppszEnd, int iBase) { return strtol(psz, ppszEnd, iBase); }
double ml_strtod(const char* psz, char** ppszEnd) { return strtod(psz, ppszEnd); }

// Writes the digits of a magnitude in a radix of 2 to 36.
static char* ML_ToText(unsigned long long value, bool negative, char* pszBuffer, int iRadix) {
  // An unsupported radix gives an empty text, not an error value.
  if (iRadix < 2 || iRadix > 36) {
    pszBuffer[0] = 0;
    return pszBuffer;
  }
  // The longest case is a 64-bit value in radix 2, with 64 digits.
  char tmp[72];
  int n = 0;
  // Digits come out lowest first and are copied back in reverse: 10 in radix 2 yields 0, 1, 0, 1
  // and is written as "1010". Testing at the end makes 0 give one digit.
  do {
    int d = static_cast<int>(value % static_cast<unsigned>(iRadix));
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= static_cast<unsigned>(iRadix);
  } while (value);
  char* p = pszBuffer;
  if (negative) *p++ = '-';
  while (n) *p++ = tmp[--n];
  *p = 0;
  return pszBuffer;
}

// The magnitude is found by unsigned 64-bit subtraction, because negating the lowest int would
// overflow; it comes out as 2147483648.
char* ml_itoa(int iValue, char* pszBuffer, int iRadix) {
  // Like the run-time library: signed only in radix 10.
  if (iRadix == 10 && iValue < 0) return ML_ToText(0ULL - static_cast<unsigned long long>(iValue), true, pszBuffer, 10);
  // In other radixes a negative value shows its 32-bit pattern: -1 in radix 16 is "ffffffff".
  return ML_ToText(static_cast<unsigned int>(iValue), false, pszBuffer, iRadix);
}

char* ml_ltoa(long lValue, char* pszBuffer, int iRadix) {
  if (iRadix == 10 && lValue < 0) return ML_ToText(0ULL - static_cast<unsigned long long>(lValue), true, pszBuffer, 10);
  // The run-time library's long is 32 bits wide.
  return ML_ToText(static_cast<uint32_t>(lValue), false, pszBuffer, iRadix);
}

char* ml_ultoa(unsigned long ulValue, char* pszBuffer, int iRadix) {
  return ML_ToText(ulValue, false, pszBuffer, iRadix);
}

char* ml_i64toa(long long llValue, char* pszBuffer, int iRadix) {
  // The lowest long long works as well: its magnitude, 2 to the power of 63, fits the unsigned
  // type.
  if (iRadix == 10 && llValue < 0) return ML_ToText(0ULL - static_cast<unsigned long long>(llValue), true, pszBuffer, 10);
  return ML_ToText(static_cast<unsigned long long>(llValue), false, pszBuffer, iRadix);
}

char* ml_ui64toa(unsigned long long ullValue, char* pszBuffer, int iRadix) {
  return ML_ToText(ullValue, false, pszBuffer, iRadix);
}

int ml_strHex2Int(const char* psz) {
  uint32_t value = 0;
  for (const char* p = psz; ; ++p) {
    char c = *p;
    // "1F/2" stops at the slash and gives 31; an empty text gives 0.
    if (c == 0 || c == ' ' || c == '/' || c == '\\') return static_cast<int>(value);
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else {
      // Lower-case digits are raised first, so one range test covers both cases.
      c = static_cast<char>(ml_toupper(static_cast<unsigned char>(c)));
      if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return -1;
    }
    // The arithmetic is unsigned, so beyond eight digits the upper ones are shifted out and only
    // the last eight count.
    value = value * 16u + static_cast<uint32_t>(d);
  }
}

char* ml_strcat_2d(char* pszBuffer, int iValue) {
  if (!pszBuffer) return nullptr;
  // The precision is a minimum number of digits: 7 gives "07", but 123 gives "123" and -7 gives
  // "-07", so the buffer may need more than three bytes.
  sprintf(pszBuffer, "%.2d", iValue);
  return pszBuffer;
}

char* ml_strcat_4d(char* pszBuffer, int iValue) {
  if (!pszBuffer) return nullptr;
  sprintf(pszBuffer, "%.4d", iValue);
  return pszBuffer;
}

char* ml_strcat_10d(char* pszBuffer, int iValue) {
  if (!pszBuffer) return nullptr;
  // No int has more than ten digits, so with a sign and the terminator 12 bytes are enough.
  sprintf(pszBuffer, "%.10d", iValue);
  return pszBuffer;
}

// Characters: ASCII rules on one byte, whatever the process locale.

int ml_isupper(int c) { return c >= 'A' && c <= 'Z'; }
int ml_islower(int c) { return c >= 'a' && c <= 'z'; }
int ml_isalpha(int c) { return ml_isupper(c) || ml_islower(c); }
int ml_isdigit(int c) { return c >= '0' && c <= '9'; }
int ml_isxdigit(int c) { return ml_isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The range from tab to carriage return also takes in newline, vertical tab and form feed.
int ml_isspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
int ml_iscntrl(int c) { return (c >= 0 && c < 0x20) || c == 0x7F; }
int ml_isalnum(int c) { return ml_isalpha(c) || ml_isdigit(c); }
int ml_isgraph(int c) { return c > 0x20 && c < 0x7F; }
int ml_isprint(int c) { return c >= 0x20 && c < 0x7F; }
// Whatever is visible and neither letter nor digit; the blank is excluded by ml_isgraph.
int ml_ispunct(int c) { return ml_isgraph(c) && !ml_isalnum(c); }
int ml_isascii(int c) { return c >= 0 && c < 0x80; }
int ml_toupper(int c) { return ml_islower(c) ? c - ('a' - 'A') : c; }
int ml_tolower(int c) { return ml_isupper(c) ? c + ('a' - 'A') : c; }

// UTF-16 helpers

WCHAR* ml_strlwrW(WCHAR* pwsz) {
  for (WCHAR* p = pwsz; *p; ++p)
    if (*p >= u'A' && *p <= u'Z') *p = static_cast<WCHAR>(*p + (u'a' - u'A'));
  return pwsz;
}

// Counts 16-bit units, so a character stored as a surrogate pair counts as two. A null pointer
// counts as empty.
size_t ml_strcharlenW(const WCHAR* pwsz) {
  if (!pwsz) return 0;
  size_t n = 0;
  while (pwsz[n]) ++n;
  return n;
}

// Without the terminator: "ab" gives 4.
size_t ml_strbytelenW(const WCHAR* pwsz) { return ml_strcharlenW(pwsz) * 2; }

// Streams and time texts

char* ml_fgets(char* pszBuffer, int iSize, FILE* f) { return fgets(pszBuffer, iSize, f); }
int ml_fgetc(FILE* f) { return fgetc(f); }
int ml_fputc(int c, FILE* f) { return fputc(c, f); }
int ml_fputs(const char* psz, FILE* f) { return fputs(psz, f); }
int ml_getc(FILE* f) { return getc(f); }
int ml_putc(int c, FILE* f) { return putc(c, f); }
int ml_getchar(void) { return getchar(); }
int ml_putchar(int c) { return putchar(c); }
int ml_puts(const char* psz) { return puts(psz); }
int ml_ungetc(int c, FILE* f) { return ungetc(c, f); }
void ml_perror(const char* psz) { perror(psz); }

FILE* ml_fdopen(int iFd, const char* pszMode) {
  char mode[16];
  // A refused mode returns before fdopen is reached, so the descriptor stays open and still
  // belongs to the caller.
  if (!ML_StreamMode(pszMode, mode, sizeof mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return fdopen(iFd, mode);
}

char* ml_asctime(const struct tm* pTm) {
  static thread_local char s_szText[64];
  return asctime_r(pTm, s_szText);
}

// Converts to local time and then uses the buffer of ml_asctime, so on one thread each of the two
// calls overwrites the other's result.
char* ml_ctime(const time_t* pTime) {
  struct tm t;
  if (!localtime_r(pTime, &t)) return nullptr;
  return ml_asctime(&t);
}

size_t ml_strftime(char* pszBuffer, size_t dwSize, const char* pszFormat, const struct tm* pTm) {
  // strftime returns 0 when the text does not fit, and the buffer's content is then not to be
  // used.
  return strftime(pszBuffer, dwSize, pszFormat, pTm);
}
