/*
 * Handles text whose character width, 8 or 16 bits, is chosen by a flag on each call. The 8-bit
 * paths lean on the C library, while the UTF-16 paths walk code units through two memcpy-based
 * accessors until a zero unit. Lengths and offsets count bytes in both widths, so appending is
 * plain byte arithmetic on the destination. Nothing is allocated and no state is kept: the caller
 * owns the buffers, and only the routines that take a size limit what they write.
 */
#include "foundation/AutoStr.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwctype>

// UTF-16 units are read and written through memcpy: names sit in packed
// records at any alignment.
static inline WCHAR AUTO_Get(const void* p, size_t i) {
  WCHAR w;
  memcpy(&w, static_cast<const char*>(p) + 2 * i, 2);
  return w;
}

static inline void AUTO_Set(void* p, size_t i, WCHAR w) { memcpy(static_cast<char*>(p) + 2 * i, &w, 2); }

// Counts units, not bytes; the text must end in a zero unit or the loop runs on past it.
static size_t AUTO_Units(const void* p) {
  size_t n = 0;
  while (AUTO_Get(p, n) != 0) ++n;
  return n;
}

int autoStrPeek(const void* pPos, WCHAR* pwcOut, int flUnicode) {
  if (flUnicode) {
    if (pwcOut) *pwcOut = AUTO_Get(pPos, 0);
    return 2;
  }
  if (pwcOut) *pwcOut = *static_cast<const unsigned char*>(pPos);
  return 1;
}

int autoStrPoke(void* pPos, WCHAR wc, int flUnicode) {
  if (flUnicode) {
    AUTO_Set(pPos, 0, wc);
    return 2;
  }
  *static_cast<unsigned char*>(pPos) = static_cast<unsigned char>(wc & 0xFF);
  return 1;
}

int autoStrLen(const void* pText, int flUnicode) {
  // Units are doubled to bytes, so a text of three characters gives 6 here and 3 in the 8-bit
  // path.
  if (flUnicode) return static_cast<int>(2 * AUTO_Units(pText));
  return static_cast<int>(strlen(static_cast<const char*>(pText)));
}

int autoStrCpy(void* pDst, const void* pSrc, int flUnicode) {
  const int len = autoStrLen(pSrc, flUnicode);
  // The length is measured first and memmove is used, so source and destination may overlap; the
  // extra 2 or 1 bytes carry the terminator.
  memmove(pDst, pSrc, static_cast<size_t>(len) + (flUnicode ? 2 : 1));
  return len;
}

void autoStrNCpy(void* pDst, const void* pSrc, int n, int flUnicode) {
  if (n <= 0) return;
  if (!flUnicode) {
    strncpy(static_cast<char*>(pDst), static_cast<const char*>(pSrc), static_cast<size_t>(n));
    return;
  }
  if (n < 4) {
    // Room for no character: at most the terminator.
    if (n >= 2) AUTO_Set(pDst, 0, 0);
    return;
  }
  int count = 0;
  for (size_t i = 0;; ++i) {
    const WCHAR w = AUTO_Get(pSrc, i);
    AUTO_Set(pDst, i, w);
    count += 2;
    if (w == 0) return;
    // For n = 8 the limit is 5: three units (6 bytes) go in and the terminator takes the last two.
    // For n = 7 the limit is 4, which gives two units and the terminator, 6 bytes in all.
    if (count >= n - 3) {
      AUTO_Set(pDst, i + 1, 0);
      return;
    }
  }
}

int autoStrCat(void* pDst, const void* pSrc, int flUnicode) {
  const int len = autoStrLen(pDst, flUnicode);
  return len + autoStrCpy(static_cast<char*>(pDst) + len, pSrc, flUnicode);
}

void autoStrNCat(void* pDst, const void* pSrc, int n, int flUnicode) {
  if (n <= 0) return;
  // The limit applies from the old terminator on, not to the buffer as a whole.
  autoStrNCpy(static_cast<char*>(pDst) + autoStrLen(pDst, flUnicode), pSrc, n, flUnicode);
}

void* autoStrChr(const void* pText, WCHAR wc, int flUnicode) {
  if (!flUnicode) {
    // Without this test the cast to char would cut 0x141 down to 0x41 and find an 'A'.
    if (wc > 0xFF) return nullptr;
    return const_cast<char*>(strchr(static_cast<const char*>(pText), static_cast<char>(wc)));
  }
  for (size_t i = 0;; ++i) {
    const WCHAR w = AUTO_Get(pText, i);
    // The match is tested before the end of the text, which is what lets a search for 0 succeed.
    if (w == wc) return const_cast<char*>(static_cast<const char*>(pText) + 2 * i);
    if (w == 0) return nullptr;
  }
}

void* autoStrRChr(const void* pText, WCHAR wc, int flUnicode) {
  if (!flUnicode) {
    if (wc > 0xFF) return nullptr;
    return const_cast<char*>(strrchr(static_cast<const char*>(pText), static_cast<char>(wc)));
  }
  const char* found = nullptr;
  for (size_t i = 0;; ++i) {
    const WCHAR w = AUTO_Get(pText, i);
    if (w == wc) found = static_cast<const char*>(pText) + 2 * i;
    if (w == 0) return const_cast<char*>(found);
  }
}

// Plain arithmetic instead of tolower keeps the result independent of the C locale; bytes above
// 127 pass unchanged.
static int AUTO_FoldAscii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int autoStrFold(int c, int flUnicode) {
  return flUnicode ? static_cast<WCHAR>(towupper(static_cast<wint_t>(c))) : AUTO_FoldAscii(c);
}

static int AUTO_Compare(const void* pA, const void* pB, int flUnicode, bool flFold) {
  for (size_t i = 0;; ++i) {
    int a, b;
    if (flUnicode) {
      a = AUTO_Get(pA, i);
      b = AUTO_Get(pB, i);
    } else {
      a = static_cast<const unsigned char*>(pA)[i];
      b = static_cast<const unsigned char*>(pB)[i];
    }
    if (flFold) {
      a = autoStrFold(a, flUnicode);
      b = autoStrFold(b, flUnicode);
    }
    if (a != b) return a - b;
    // Both characters are equal here, so one zero ends both texts. A shorter text has already
    // differed by its terminator: "ab" against "abc" gives 0 - 99 = -99.
    if (a == 0) return 0;
  }
}

int autoStrCmp(const void* pA, const void* pB, int flUnicode) { return AUTO_Compare(pA, pB, flUnicode, false); }

int autoStrICmp(const void* pA, const void* pB, int flUnicode) { return AUTO_Compare(pA, pB, flUnicode, true); }

void* autoStrstr(const void* pText, const void* pPattern, int flUnicode) {
  if (!flUnicode)
    return const_cast<char*>(strstr(static_cast<const char*>(pText), static_cast<const char*>(pPattern)));
  const WCHAR first = AUTO_Get(pPattern, 0);
  if (first == 0) return const_cast<void*>(pText);
  for (size_t i = 0;; ++i) {
    const WCHAR w = AUTO_Get(pText, i);
    if (w == 0) return nullptr;
    if (w != first) continue;
    // The text's terminator never equals a nonzero pattern unit, so this extension cannot run past
    // the end of the text.
    size_t k = 1;
    while (AUTO_Get(pPattern, k) != 0 && AUTO_Get(pText, i + k) == AUTO_Get(pPattern, k)) ++k;
    // After a partial match the outer loop resumes one unit further on, so "aab" is found in
    // "aaab" at unit 1.
    if (AUTO_Get(pPattern, k) == 0) return const_cast<char*>(static_cast<const char*>(pText) + 2 * i);
  }
}

int autoStrConvertAsciiToUnicode(void* pDst, const char* pszSrc) {
  size_t i = 0;
  // The unsigned cast prevents sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; pszSrc[i]; ++i) AUTO_Set(pDst, i, static_cast<unsigned char>(pszSrc[i]));
  AUTO_Set(pDst, i, 0);
  return static_cast<int>(2 * i);
}

int autoStrNConvertAsciiToUnicode(void* pDst, const char* pszSrc, int dwSize) {
  const long long len = static_cast<long long>(strlen(pszSrc));
  // The sums are done in long long so that neither side can overflow an int. Three characters need
  // a dwSize of at least 8.
  if (static_cast<long long>(dwSize) - 2 >= 2 * len) return autoStrConvertAsciiToUnicode(pDst, pszSrc);
  if (dwSize >= 2) AUTO_Set(pDst, 0, 0);
  return 0;
}

int autoStrConvertUnicodeToAscii(char* pszDst, const void* pSrc) {
  size_t i = 0;
  for (WCHAR w; (w = AUTO_Get(pSrc, i)) != 0; ++i) pszDst[i] = static_cast<char>(w & 0xFF);
  pszDst[i] = 0;
  return static_cast<int>(i);
}

int autoStrNConvertUnicodeToAscii(char* pszDst, const void* pSrc, int dwSize) {
  const long long units = static_cast<long long>(AUTO_Units(pSrc));
  if (static_cast<long long>(dwSize) - 2 >= units) return autoStrConvertUnicodeToAscii(pszDst, pSrc);
  if (dwSize >= 1) pszDst[0] = 0;
  return 0;
}

int autoAtoi(const void* pText, int flUnicode) {
  if (!flUnicode) return atoi(static_cast<const char*>(pText));
  // Narrow the leading white space away, then the sign and digits: an int
  // has no more than ten digits, so 63 units decide the value.
  size_t i = 0;
  for (WCHAR w; (w = AUTO_Get(pText, i)) != 0 && isspace(w & 0xFF); ++i) {
  }
  char narrow[64];
  size_t k = 0;
  for (WCHAR w; k + 1 < sizeof narrow && (w = AUTO_Get(pText, i + k)) != 0; ++k) narrow[k] = static_cast<char>(w & 0xFF);
  narrow[k] = 0;
  return atoi(narrow);
}
