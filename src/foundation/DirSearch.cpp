// Directory walking over the portable layer's searches.
#include "foundation/DirSearch.h"

#include "platform/LastError.h"
#include "platform/mlFileFunctions.h"

#include <cstring>
#include <string>

// Puts folder part and name into a full name; 0 when it does not fit.
static int WIN32_PutFullName(const WIN32_SEARCH_FILE_def* pSearch, const char* pszName, char* pszFullName) {
  size_t a = strlen(pSearch->szPath), b = strlen(pszName);
  if (a + b + 1 > WIN32_SEARCH_PATH_SIZE) {
    pszFullName[0] = 0;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  memcpy(pszFullName, pSearch->szPath, a);
  memcpy(pszFullName + a, pszName, b + 1);
  return 1;
}

static bool WIN32_IsEndOfSearch(DWORD dwError) {
  return dwError == ERROR_NO_MORE_FILES || dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

int WIN32_SearchFileStart(WIN32_SEARCH_FILE_def* pSearch, const char* pszPattern, char* pszFullName) {
  if (!pSearch || !pszPattern || !pszFullName) return 0;
  pSearch->hFind = INVALID_HANDLE_VALUE;
  pSearch->szPath[0] = 0;
  pszFullName[0] = 0;
  std::string pattern = pszPattern;
  if (pattern.find('\\') == std::string::npos) pattern += "\\*.*";
  if (pattern.size() + 1 > WIN32_SEARCH_PATH_SIZE) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  memcpy(pSearch->szPath, pattern.c_str(), pattern.size() + 1);
  WIN32_FIND_DATAA fd;
  HANDLE h = ml_FindFirstFile(pSearch->szPath, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    pSearch->szPath[0] = 0;
    return WIN32_IsEndOfSearch(GetLastError()) ? 1 : 0;
  }
  pSearch->hFind = h;
  size_t sep = pattern.find_last_of("\\/");
  pSearch->szPath[sep + 1] = 0;
  return WIN32_PutFullName(pSearch, fd.cFileName, pszFullName);
}

int WIN32_SearchFileNext(WIN32_SEARCH_FILE_def* pSearch, char* pszFullName) {
  if (!pSearch || !pszFullName) return 0;
  pszFullName[0] = 0;
  if (pSearch->hFind == INVALID_HANDLE_VALUE) return 1;
  WIN32_FIND_DATAA fd;
  if (!ml_FindNextFile(pSearch->hFind, &fd)) return WIN32_IsEndOfSearch(GetLastError()) ? 1 : 0;
  return WIN32_PutFullName(pSearch, fd.cFileName, pszFullName);
}

int WIN32_SearchFileClose(WIN32_SEARCH_FILE_def* pSearch) {
  if (!pSearch || pSearch->hFind == INVALID_HANDLE_VALUE) return 1;
  BOOL ok = ml_FindClose(pSearch->hFind);
  pSearch->hFind = INVALID_HANDLE_VALUE;
  return ok ? 1 : 0;
}

int DIR_SEARCH_CreateSubDirectories(const char* pszPath) {
  if (!pszPath) return 1;
  std::string path = pszPath;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '\\' && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    // Nothing to create for the separators that open a network path.
    if (prefix.find_first_not_of("\\/") == std::string::npos) continue;
    ml_CreateDirectory(prefix.c_str(), nullptr);
  }
  return 1;
}

int MatchWildCardAscii(const char* pszName, const char* pszPattern, int flCase) {
  if (!pszName || !pszPattern) return 0;
  char name[WIN32_SEARCH_PATH_SIZE], pattern[WIN32_SEARCH_PATH_SIZE];
  snprintf(name, sizeof name, "%s", pszName);
  snprintf(pattern, sizeof pattern, "%s", pszPattern);
  if (!flCase) {
    for (char* p = name; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
    for (char* p = pattern; *p; ++p)
      if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + ('a' - 'A'));
  }
  const char* n = name;
  const char* p = pattern;
  const char* afterStar = nullptr;  // pattern position after the last '*'
  const char* retry = nullptr;      // name position to retry from
  while (*n) {
    if (*p == '*') {
      afterStar = ++p;
      retry = n;
    } else if (*p && (*p == '?' || *p == *n)) {
      ++p;
      ++n;
    } else if (afterStar) {
      p = afterStar;
      n = ++retry;
    } else {
      return 0;
    }
  }
  while (*p == '*') ++p;
  return *p == 0 ? 1 : 0;
}
