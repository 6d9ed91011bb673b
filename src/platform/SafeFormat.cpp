/*
 * Turns a printf-style format and its arguments into text in a caller's buffer, working only with
 * the stack, and writes text to a file descriptor. PLAT_SafeVFormat does the parsing and sends its
 * output through an Out, which drops whatever does not fit; the variadic entry points only gather
 * their arguments and call it. PLAT_SafeWriteFormat formats into a buffer of its own and hands the
 * result to PLAT_SafeWrite.
 */
#include "platform/SafeFormat.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace {

struct Out {
  char* p;
  size_t size;
  size_t len;
  void Put(char c) {
    // One byte stays free for the terminator: with size 4, "abcdef" leaves "abc" and len 3.
    if (len + 1 < size) p[len++] = c;
  }
  void Pad(char c, int n) {
    while (n-- > 0) Put(c);
  }
};

// Digits of v in the given base, most significant first; returns the count.
int Digits(char* buf, unsigned long long v, unsigned base, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // A 64-bit value has at most 20 decimal or 16 hexadecimal digits, the two bases used here.
  char rev[24];
  int n = 0;
  // The test comes after the first digit so that 0 gives "0" and not an empty text.
  do {
    rev[n++] = set[v % base];
    v /= base;
  } while (v);
  for (int i = 0; i < n; ++i) buf[i] = rev[n - 1 - i];
  return n;
}

}  // namespace

size_t PLAT_SafeVFormat(char* pszOut, size_t dwSize, const char* pszFormat, va_list args) {
  Out o{pszOut, dwSize, 0};
  if (!pszOut || dwSize == 0) return 0;
  for (const char* f = pszFormat; f && *f; ++f) {
    if (*f != '%') {
      o.Put(*f);
      continue;
    }
    const char* start = f++;
    bool left = false, plus = false, zero = false;
    for (;; ++f) {
      if (*f == '-')
        left = true;
      else if (*f == '+')
        plus = true;
      else if (*f == '0')
        zero = true;
      else
        break;
    }
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    // -1 means no precision was given, while "%.s" gives 0 and prints nothing. Only %s uses it.
    int precision = -1;
    if (*f == '.') {
      ++f;
      precision = 0;
      while (*f >= '0' && *f <= '9') precision = precision * 10 + (*f++ - '0');
    }
    int longs = 0;
    bool half = false, sizeT = false;
    for (;; ++f) {
      if (*f == 'l')
        ++longs;
      else if (*f == 'h')
        half = true;
      else if (*f == 'z')
        sizeT = true;
      else
        break;
    }
    char conv = *f;
    char num[32];
    int n = 0;
    char sign = 0;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v = sizeT ? static_cast<long long>(va_arg(args, ptrdiff_t))
                      : longs >= 2 ? va_arg(args, long long)
                      : longs == 1 ? va_arg(args, long)
                                   : va_arg(args, int);
        // A short arrives promoted to int, so it is cut back here: 65535 under %hd prints -1.
        if (half) v = static_cast<short>(v);
        // The negation is done unsigned because the most negative long long has no positive
        // counterpart.
        unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        if (v < 0)
          sign = '-';
        else if (plus)
          sign = '+';
        n = Digits(num, u, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long long v = sizeT ? va_arg(args, size_t)
                               : longs >= 2 ? va_arg(args, unsigned long long)
                               : longs == 1 ? va_arg(args, unsigned long)
                                            : va_arg(args, unsigned int);
        if (half) v = static_cast<unsigned short>(v);
        n = Digits(num, v, conv == 'u' ? 10 : 16, conv == 'X');
        break;
      }
      case 'p': {
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        num[0] = '0';
        num[1] = 'x';
        n = 2 + Digits(num + 2, v, 16, false);
        break;
      }
      case 'c':
        num[0] = static_cast<char>(va_arg(args, int));
        n = 1;
        break;
      case 's': {
        const char* s = va_arg(args, const char*);
        if (!s) s = "(null)";
        // With a precision, strnlen looks at no more than that many bytes, so such a text needs no
        // terminator.
        size_t len = precision >= 0 ? strnlen(s, static_cast<size_t>(precision)) : strlen(s);
        int pad = width > static_cast<int>(len) ? width - static_cast<int>(len) : 0;
        if (!left) o.Pad(' ', pad);
        for (size_t i = 0; i < len; ++i) o.Put(s[i]);
        if (left) o.Pad(' ', pad);
        continue;
      }
      case '%':
        o.Put('%');
        continue;
      default:
        // Unknown conversion: copy it as written.
        for (const char* c = start; c <= f && *c; ++c) o.Put(*c);
        // The loop's own ++f then lands on the terminator and ends; without the step back it would
        // read past the format.
        if (!*f) --f;  // the text ended inside the conversion
        continue;
    }
    // The sign counts towards the width: "%+05d" with 42 has total 3 and pad 2, giving "+0042".
    int total = n + (sign ? 1 : 0);
    int pad = width > total ? width - total : 0;
    if (left) {
      if (sign) o.Put(sign);
      for (int i = 0; i < n; ++i) o.Put(num[i]);
      o.Pad(' ', pad);
    } else if (zero) {
      if (sign) o.Put(sign);
      o.Pad('0', pad);
      for (int i = 0; i < n; ++i) o.Put(num[i]);
    } else {
      o.Pad(' ', pad);
      if (sign) o.Put(sign);
      for (int i = 0; i < n; ++i) o.Put(num[i]);
    }
  }
  o.p[o.len] = 0;
  return o.len;
}

size_t PLAT_SafeFormat(char* pszOut, size_t dwSize, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  size_t n = PLAT_SafeVFormat(pszOut, dwSize, pszFormat, ap);
  va_end(ap);
  return n;
}

int PLAT_SafeWrite(int fd, const char* pszText, size_t dwLength) {
  if (fd < 0 || !pszText) return 0;
  while (dwLength > 0) {
    // A write may take only part of the text, so the loop goes on with the rest; an interrupted
    // one is repeated.
    ssize_t w = write(fd, pszText, dwLength);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    pszText += w;
    dwLength -= static_cast<size_t>(w);
  }
  return 1;
}

int PLAT_SafeWriteFormat(int fd, const char* pszFormat, ...) {
  if (fd < 0) return 0;
  char buf[1024];
  va_list ap;
  va_start(ap, pszFormat);
  size_t n = PLAT_SafeVFormat(buf, sizeof buf, pszFormat, ap);
  va_end(ap);
  return PLAT_SafeWrite(fd, buf, n);
}
