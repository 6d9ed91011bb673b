// Directory walking: a file search that yields full path names, creation of
// every folder along a path, and the wildcard match of the administrative
// clients' file search.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define WIN32_SEARCH_PATH_SIZE 520  // folder part of a search, and every full name returned

// Records: one search, on the caller's stack.
struct WIN32_SEARCH_FILE_def {
  char szPath[WIN32_SEARCH_PATH_SIZE];  // the pattern's folder part, ending in a separator
  HANDLE hFind;                         // INVALID_HANDLE_VALUE when closed
};

// Operations

// Starts a search. A pattern without any backslash is a folder: "\*.*" is
// appended. The first full name (folder part and found name, "." and ".."
// included) goes into pszFullName (WIN32_SEARCH_PATH_SIZE bytes). 1 also when
// nothing matches (empty name); 0 on other errors.
int WIN32_SearchFileStart(WIN32_SEARCH_FILE_def* pSearch, const char* pszPattern, char* pszFullName);
// The next full name; an empty name and 1 at the end; 0 on other errors.
int WIN32_SearchFileNext(WIN32_SEARCH_FILE_def* pSearch, char* pszFullName);
// Closes the search; 1 when it was not open.
int WIN32_SearchFileClose(WIN32_SEARCH_FILE_def* pSearch);
// Creates every folder along the path at each backslash or slash (the last
// component only when the path ends in a separator). Always 1.
int DIR_SEARCH_CreateSubDirectories(const char* pszPath);
// 1 when the name matches the pattern: '*' any run, '?' exactly one
// character; without flCase both are compared in lower case.
int MatchWildCardAscii(const char* pszName, const char* pszPattern, int flCase);
