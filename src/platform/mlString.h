// Text, number and character functions of the portable layer. They work on
// UTF-8 bytes: lengths and offsets count bytes, comparisons compare bytes,
// case and class rules know only ASCII ("C" locale), and bytes 0x80-0xFF
// belong to no class and have no case.
#pragma once

#include "platform/WinTypes.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Formatted output
int ml_printf(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
int ml_fprintf(FILE* f, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
char* ml_sprintf(char* pszBuffer, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
int ml_vprintf(const char* pszFormat, va_list ap);
int ml_vfprintf(FILE* f, const char* pszFormat, va_list ap);
int ml_vsprintf(char* pszBuffer, const char* pszFormat, va_list ap);
// Writes at most dwSize bytes; returns the byte count when the text fits and
// -1 when it does not. A text of dwSize bytes or more leaves the buffer
// without a terminator.
int ml_snprintf(char* pszBuffer, size_t dwSize, const char* pszFormat, ...) __attribute__((format(printf, 3, 4)));
int ml_vsnprintf(char* pszBuffer, size_t dwSize, const char* pszFormat, va_list ap);
int ml_sscanf(const char* pszText, const char* pszFormat, ...) __attribute__((format(scanf, 2, 3)));

// Strings (counts in bytes)
size_t ml_strbytelen(const char* psz);
size_t ml_strcharlen(const char* psz);
char* ml_strcpy(char* pszDest, const char* pszSrc);
char* ml_strncpy(char* pszDest, const char* pszSrc, size_t dwCount);
char* ml_strcat(char* pszDest, const char* pszSrc);
char* ml_strncat(char* pszDest, const char* pszSrc, size_t dwCount);
char* ml_strchr(const char* psz, int c);
char* ml_strrchr(const char* psz, int c);
char* ml_strstr(const char* psz, const char* pszFind);
char* ml_strpbrk(const char* psz, const char* pszSet);
size_t ml_strcspn(const char* psz, const char* pszSet);
size_t ml_strspn(const char* psz, const char* pszSet);
int ml_strcmp(const char* a, const char* b);
int ml_strncmp(const char* a, const char* b, size_t n);
int ml_stricmp(const char* a, const char* b);
int ml_strnicmp(const char* a, const char* b, size_t n);
char* ml_strlwr(char* psz);
char* ml_strupr(char* psz);
char* ml_strtok(char* psz, const char* pszDelimiters);
char* ml_strtok_s(char* psz, const char* pszDelimiters, char** ppszContext);
char* ml_strdup(const char* psz);
char* ml_strset(char* psz, int c);
char* ml_strnset(char* psz, int c, size_t n);

// Numbers
int ml_atoi(const char* psz);
long ml_atol(const char* psz);
long long ml_atoi64(const char* psz);
unsigned long ml_strtoul(const char* psz, char** ppszEnd, int iBase);
long ml_strtol(const char* psz, char** ppszEnd, int iBase);
double ml_strtod(const char* psz, char** ppszEnd);
char* ml_itoa(int iValue, char* pszBuffer, int iRadix);
char* ml_ltoa(long lValue, char* pszBuffer, int iRadix);
char* ml_ultoa(unsigned long ulValue, char* pszBuffer, int iRadix);
char* ml_i64toa(long long llValue, char* pszBuffer, int iRadix);
char* ml_ui64toa(unsigned long long ullValue, char* pszBuffer, int iRadix);
// Value of a hexadecimal text ending at a terminator, blank, slash or
// backslash; -1 at any other byte.
int ml_strHex2Int(const char* psz);
// Overwrite the buffer with the number as "%.2d", "%.4d", "%.10d".
char* ml_strcat_2d(char* pszBuffer, int iValue);
char* ml_strcat_4d(char* pszBuffer, int iValue);
char* ml_strcat_10d(char* pszBuffer, int iValue);

// Characters (one byte each)
int ml_isalpha(int c);
int ml_isdigit(int c);
int ml_isxdigit(int c);
int ml_islower(int c);
int ml_isupper(int c);
int ml_isspace(int c);
int ml_iscntrl(int c);
int ml_isalnum(int c);
int ml_isgraph(int c);
int ml_isprint(int c);
int ml_ispunct(int c);
int ml_isascii(int c);
int ml_toupper(int c);
int ml_tolower(int c);

// UTF-16 helpers
WCHAR* ml_strlwrW(WCHAR* pwsz);
size_t ml_strbytelenW(const WCHAR* pwsz);
size_t ml_strcharlenW(const WCHAR* pwsz);

// Streams and time texts
char* ml_fgets(char* pszBuffer, int iSize, FILE* f);
int ml_fgetc(FILE* f);
int ml_fputc(int c, FILE* f);
int ml_fputs(const char* psz, FILE* f);
int ml_getc(FILE* f);
int ml_putc(int c, FILE* f);
int ml_getchar(void);
int ml_putchar(int c);
int ml_puts(const char* psz);
int ml_ungetc(int c, FILE* f);
void ml_perror(const char* psz);
FILE* ml_fdopen(int iFd, const char* pszMode);
// The 24-character date text and a newline, in a per-thread buffer that the
// next call on the same thread overwrites.
char* ml_asctime(const struct tm* pTm);
char* ml_ctime(const time_t* pTime);
size_t ml_strftime(char* pszBuffer, size_t dwSize, const char* pszFormat, const struct tm* pTm);
