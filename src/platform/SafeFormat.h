// Text formatting that is safe inside a signal handler: no allocation, no
// locks, no locale. It knows the conversions the crash path writes: %d %i %u
// %x %X %c %s %p and %%, with the flags "-", "+", "0", a width, a precision
// for %s, and the length letters h, l, ll and z. Anything else is copied as
// it stands.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into pszOut (size dwSize, always NUL-terminated when dwSize > 0)
// and returns the length written, cut to fit.
size_t PLAT_SafeFormat(char* pszOut, size_t dwSize, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
size_t PLAT_SafeVFormat(char* pszOut, size_t dwSize, const char* pszFormat, va_list args);

// Formats at most 1024 bytes and writes them to a file descriptor; 1 when
// all were written, 0 otherwise (or for fd < 0).
int PLAT_SafeWriteFormat(int fd, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// Writes a whole text to a file descriptor; 1 when all were written.
int PLAT_SafeWrite(int fd, const char* pszText, size_t dwLength);
