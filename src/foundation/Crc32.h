// CRC-32 checksums and name hashes: the reflected CRC-32 (polynomial
// 0xEDB88320) without initial or final inversion. The caller gives the start
// value (usually 0xFFFFFFFF, or a previous result to go on over several
// pieces) and takes the result as it comes; the standard CRC-32 is the
// complement of the result from 0xFFFFFFFF. The case-folding forms hash a
// path alike whatever the case of its ASCII letters and the direction of its
// slashes.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

// Tables
// The 256-entry table of the reflected CRC-32, as published with IEEE 802.3.
extern const DWORD crctab[256];
// Every byte to itself, except "a"-"z" to "A"-"Z" and "\" to "/".
extern const unsigned char szToUpperNoBackSlash[256];

// Operations
// CRC of a zero-terminated text's bytes (terminator excluded); a null text
// gives the start value.
DWORD CalcHashValue(const char* pszText, DWORD dwStart);
// CRC of dwCount bytes (through zlib's crc32).
DWORD CalcHashValueWithLength(const void* pData, DWORD dwStart, size_t dwCount);
// The same value by slicing-by-16 tables of our own (benchmarks compare them).
DWORD CalcHashValueWithLengthSliced(const void* pData, DWORD dwStart, size_t dwCount);
// The same value as CalcHashValue.
DWORD CalcHashValueForFileSystem(const char* pszName, DWORD dwStart);
// CRC of the bytes translated through szToUpperNoBackSlash.
DWORD CalcHashValueUpperWithLength(const void* pData, DWORD dwStart, size_t dwCount);
// CalcHashValueUpperWithLength over a zero-terminated name.
DWORD CalcHashValueUpperForFileSystem(const char* pszName, DWORD dwStart);
