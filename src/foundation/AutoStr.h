// Dual-width string routines: the usual string work on names whose width is
// known only at run time. The width flag is 0 for 8-bit text (ended by a zero
// byte) and anything else for UTF-16 text (units in machine order, ended by a
// zero unit; any alignment). Lengths and sizes count bytes for both widths.
// Widening and narrowing move code units as numbers: no code page mapping.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Reads one character at pPos (an 8-bit one zero-extended); its width in
// bytes, 1 or 2.
int autoStrPeek(const void* pPos, WCHAR* pwcOut, int flUnicode);
// Writes one character at pPos (its low byte for 8-bit text); 1 or 2.
int autoStrPoke(void* pPos, WCHAR wc, int flUnicode);
// Length in bytes without the terminator.
int autoStrLen(const void* pText, int flUnicode);
// Copies the text with its terminator; the bytes copied without it.
int autoStrCpy(void* pDst, const void* pSrc, int flUnicode);
// Bounded copy of at most n bytes; nothing for n <= 0. 8-bit text: as
// strncpy, so a source of n bytes or more leaves no terminator and a shorter
// one is padded with zero bytes up to n. UTF-16 text: always terminated, at
// most n bytes for an even n (n - 2 bytes of text and the terminator); for
// n of 2 or 3 only the terminator, for n of 1 nothing.
void autoStrNCpy(void* pDst, const void* pSrc, int n, int flUnicode);
// Appends; the new length in bytes.
int autoStrCat(void* pDst, const void* pSrc, int flUnicode);
// autoStrNCpy at the destination's end with the limit n; nothing for n <= 0.
void autoStrNCat(void* pDst, const void* pSrc, int n, int flUnicode);
// First (last) position of the character, or null. A search for 0 finds the
// terminator; in 8-bit text a character above 255 is never found.
void* autoStrChr(const void* pText, WCHAR wc, int flUnicode);
void* autoStrRChr(const void* pText, WCHAR wc, int flUnicode);
// 0 when equal, else the difference of the first differing characters
// (unsigned bytes or unsigned 16-bit units).
int autoStrCmp(const void* pA, const void* pB, int flUnicode);
// Case-insensitive compare: 8-bit text with ASCII capitals folded to lower
// case, UTF-16 units both folded by towupper; the difference of the first
// differing folded characters, 0 when equal.
int autoStrICmp(const void* pA, const void* pB, int flUnicode);
// One character (an unsigned byte or a UTF-16 unit) folded as autoStrICmp
// folds it; keys made of folded characters match where autoStrICmp gives 0.
int autoStrFold(int c, int flUnicode);
// First position of the pattern, or null; an empty pattern gives the text.
void* autoStrstr(const void* pText, const void* pPattern, int flUnicode);
// Each byte becomes one unit of the same value, then the terminator; the
// bytes written without the terminator (2 per character).
int autoStrConvertAsciiToUnicode(void* pDst, const char* pszSrc);
// The same when dwSize - 2 >= 2 * source length; else an empty text (when a
// unit fits) and 0.
int autoStrNConvertAsciiToUnicode(void* pDst, const char* pszSrc, int dwSize);
// Each unit becomes its low byte, then the terminator; the characters
// written without the terminator.
int autoStrConvertUnicodeToAscii(char* pszDst, const void* pSrc);
// The same when dwSize - 2 >= source length in units; else an empty text
// (when a byte fits) and 0.
int autoStrNConvertUnicodeToAscii(char* pszDst, const void* pSrc, int dwSize);
// atoi of the text; UTF-16 text is narrowed first.
int autoAtoi(const void* pText, int flUnicode);
