// Small text helpers of the administrative commands.
#include "admin/KzCliText.h"

#include "foundation/mlCat.h"

#include <cctype>
#include <cstdarg>
#include <cstring>

// The cast to unsigned char matters for bytes from 0x80 up, since tolower is undefined for the
// negative values a signed char would give.
int tolowerStr(char* pszText) {
  if (!pszText) return 0;
  for (char* p = pszText; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return 1;
}

int KZCLI_ExtractNameByLength(const char* pszText, char* pszOut, DWORD* pdwSize) {
  if (!pszText || !pszOut || !pdwSize || *pdwSize == 0) return 0;
  const char* p = pszText;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  unsigned long length = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    length = length * 10 + static_cast<unsigned long>(*p - '0');
    // Tested after each digit, so a long run of digits stops early. It also keeps a byte for the
    // terminator: with *pdwSize 5, length 4 passes and 5 fails.
    if (length >= *pdwSize) return 0;
    ++p;
  }
  if (*p != ' ') return 0;
  ++p;
  // The length rules, not a delimiter, so names may hold blanks; "0 " succeeds with an empty name.
  if (strnlen(p, length) < length) return 0;
  memcpy(pszOut, p, length);
  pszOut[length] = 0;
  *pdwSize = static_cast<DWORD>(length);
  return 1;
}

int CopyErrorMsgToBuffer(char* pszOut, DWORD dwSize, int iMessageNumber, ...) {
  if (!pszOut || dwSize == 0) return 0;
  pszOut[0] = 0;
  char* text = nullptr;
  va_list args;
  va_start(args, iMessageNumber);
  const int ok = ml_catVsprintf(&text, iMessageNumber, args);
  va_end(args);
  if (!ok || !text) return 0;
  // Longer messages are cut silently to dwSize - 1 bytes and still answer 1.
  const size_t n = strnlen(text, dwSize - 1);
  memcpy(pszOut, text, n);
  pszOut[n] = 0;
  ml_catFreeNotNull(text);
  return 1;
}
