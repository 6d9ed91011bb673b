// A text written into a caller's buffer of fixed size, for the reports that
// build long texts piece by piece: every write is bounded by the room left,
// and a write that does not fit leaves the text as it was (zero-terminated)
// and marks it full, so that the caller ends the report.
#pragma once

#include "platform/WinTypes.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

struct BOUNDED_TEXT_def {
  char* p;
  DWORD size;
  DWORD used = 0;
  bool full = false;

  BOUNDED_TEXT_def(char* pszBuffer, DWORD dwSize) : p(pszBuffer), size(dwSize) {
    if (size) p[0] = 0;
  }
  DWORD Left() const { return size > used ? size - used : 0; }
  __attribute__((format(printf, 2, 3))) bool Add(const char* pszFormat, ...) {
    if (full) return false;
    const DWORD room = Left();
    va_list args;
    va_start(args, pszFormat);
    const int n = room ? vsnprintf(p + used, room, pszFormat, args) : -1;
    va_end(args);
    if (n < 0 || static_cast<DWORD>(n) >= room) {
      full = true;
      if (room) p[used] = 0;
      return false;
    }
    used += static_cast<DWORD>(n);
    return true;
  }
  // Appends dwLength bytes as they stand.
  bool Raw(const char* pszText, DWORD dwLength) {
    if (full || dwLength >= Left()) {
      full = true;
      return false;
    }
    memcpy(p + used, pszText, dwLength);
    used += dwLength;
    p[used] = 0;
    return true;
  }
};

// Copies a text into a fixed-size field, cut to the field and always
// zero-terminated. True when the whole text fit.
inline bool CopyTextCut(char* pszField, size_t size, const char* pszText) {
  if (!size) return false;
  size_t n = strnlen(pszText, size);
  const bool whole = n < size;
  if (!whole) n = size - 1;
  memcpy(pszField, pszText, n);
  pszField[n] = 0;
  return whole;
}
