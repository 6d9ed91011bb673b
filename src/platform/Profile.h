// Profile (INI) files: "[section]" lines and "key=value" lines, read and
// written with the semantics the server relies on: sections and keys compared
// without regard to ASCII case, blanks around keys and values ignored, a
// value in matching quotes taken without them, the first of duplicate
// sections or keys wins, defaults for what is missing, lists of names as
// zero-terminated texts ended by an empty text. A write rewrites the file
// through a temporary file and a rename (lines end in CR LF); lines the write
// does not touch keep their bytes. Paths are Linux paths.
#pragma once

#include "platform/WinTypes.h"

// The value of a key (or its default) into the buffer: the byte count without
// the terminator, size-1 when it was cut. With no section: the list of
// section names; with no key: the list of the section's keys (a cut list
// gives size-2 and ends with two zero bytes).
DWORD PROF_GetString(const char* pszSection, const char* pszKey, const char* pszDefault, char* pszOut, DWORD dwSize,
                     const char* pszFile);
// The number of a key: leading blanks, a sign, decimal or 0x hexadecimal
// digits; 0 for a value that is no number; the default when the key is missing.
UINT PROF_GetInt(const char* pszSection, const char* pszKey, INT iDefault, const char* pszFile);
DWORD PROF_GetSectionNames(char* pszOut, DWORD dwSize, const char* pszFile);
// The "key=value" lines of a section as a list.
DWORD PROF_GetSection(const char* pszSection, char* pszOut, DWORD dwSize, const char* pszFile);
// Sets a key (a new key ends its section, a new section ends the file); no
// value deletes the key, no key deletes the section. 1/0 with the last error.
BOOL PROF_WriteString(const char* pszSection, const char* pszKey, const char* pszValue, const char* pszFile);
