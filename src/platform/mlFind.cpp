// Directory searches of the portable layer: the run-time form (ml_findfirst)
// and the platform form (ml_FindFirstFile), both over one search object.
#include "platform/FileObjects.h"
#include "platform/KernelObjects.h"
#include "platform/LastError.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace {

// One entry found, before it is put into a caller's record.
struct ML_FOUND_def {
  std::string sName;
  struct stat st;
  // False when neither stat nor lstat worked. The record in st is then all zero, so size and times
  // come out as 0 and the attributes as the plain "normal" value.
  bool flHaveStat;
};

// State of one open search, reached by callers through its handle. Either flSingle is set and pDir
// stays null, or pDir is an open directory stream; NextEntry tests flSingle first, so readdir
// never sees the null stream.
struct ML_SEARCH_def : PLAT_OBJECT_def {
  DIR* pDir = nullptr;
  std::string sFolder;   // Linux folder, ending in '/'
  std::string sPattern;  // name pattern
  bool flSingle = false; // a pattern without wildcards: one entry at most
  bool flDone = false;
  BOOL Close() override {
    if (pDir) closedir(pDir);
    // Cleared so that a repeated Close does not hand the same stream to closedir twice.
    pDir = nullptr;
    return TRUE;
  }
};

// Looks for the same two characters that ML_Wild treats specially; others such as '[' are plain
// text in a pattern.
bool HasWildcards(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The next matching entry; false at the end (last error ERROR_NO_MORE_FILES)
// or on a failure (its last error).
bool NextEntry(ML_SEARCH_def* s, ML_FOUND_def* f) {
  if (s->flDone) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  if (s->flSingle) {
    // Marked done before the stat, so whether or not the entry exists, the next call reports
    // ERROR_NO_MORE_FILES.
    s->flDone = true;
    f->sName = s->sPattern;
    std::string full = s->sFolder + f->sName;
    if (stat(full.c_str(), &f->st) != 0) {
      SetLastError(PLAT_ErrorFromErrnoForPath(errno, full.c_str()));
      return false;
    }
    f->flHaveStat = true;
    return true;
  }
  for (;;) {
    // readdir returns null both at the end and on a failure, and leaves errno alone at the end.
    // Resetting it before each call keeps an old value from being taken for a read error.
    errno = 0;
    struct dirent* d = readdir(s->pDir);
    if (!d) {
      s->flDone = true;
      SetLastError(errno ? PLAT_ErrorFromErrno(errno) : ERROR_NO_MORE_FILES);
      return false;
    }
    // Entries come in directory order, unsorted, and "." and ".." are returned like others when
    // the pattern matches them.
    if (!ML_MatchSearchPattern(d->d_name, s->sPattern.c_str())) continue;
    f->sName = d->d_name;
    std::string full = s->sFolder + f->sName;
    // stat follows links, so a link shows its target's data. When the target is missing, lstat
    // describes the link itself, and the entry is still listed.
    f->flHaveStat = stat(full.c_str(), &f->st) == 0 || lstat(full.c_str(), &f->st) == 0;
    if (!f->flHaveStat) memset(&f->st, 0, sizeof f->st);
    return true;
  }
}

// Opens a search on a server pattern and finds its first entry. Returns the
// search or null with the last error (ERROR_FILE_NOT_FOUND when nothing
// matches, ERROR_PATH_NOT_FOUND when the folder is missing).
ML_SEARCH_def* OpenSearch(const ML_PATH_def& mapped, ML_FOUND_def* first) {
  std::string folder, pattern;
  ML_SplitPattern(mapped.sz, folder, pattern);
  auto* s = new ML_SEARCH_def();
  // A pattern without a separator searches the current folder. The trailing slash matters because
  // NextEntry appends names directly to sFolder.
  s->sFolder = folder.empty() ? "./" : folder;
  s->sPattern = pattern;
  if (pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    PLAT_Release(s);
    return nullptr;
  }
  // Without wildcards one stat answers the search, so the folder is not read and need not be
  // listable.
  if (!HasWildcards(pattern)) {
    s->flSingle = true;
  } else {
    s->pDir = opendir(s->sFolder.c_str());
    if (!s->pDir) {
      int e = errno;
      SetLastError(e == ENOENT || e == ENOTDIR ? ERROR_PATH_NOT_FOUND : PLAT_ErrorFromErrno(e));
      PLAT_Release(s);
      return nullptr;
    }
  }
  if (!NextEntry(s, first)) {
    // The error is picked up before the release, which may change it. Running out on the very
    // first entry means nothing matched, hence the change to ERROR_FILE_NOT_FOUND.
    DWORD e = GetLastError();
    PLAT_Release(s);
    SetLastError(e == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : e);
    return nullptr;
  }
  return s;
}

ML_SEARCH_def* SearchFromHandle(HANDLE h) {
  // The dynamic cast also rejects handles of other object kinds, not just null ones.
  auto* s = dynamic_cast<ML_SEARCH_def*>(PLAT_ObjectFromHandle(h));
  if (!s) SetLastError(ERROR_INVALID_HANDLE);
  return s;
}

// Fills the caller's records; false when a name does not fit its field.
bool PutRuntime(const ML_FOUND_def& f, _finddata_t* p) {
  // The first test counts bytes and protects the memcpy below; the second also refuses names that
  // are not well-formed UTF-8 or are too long in UTF-16 units.
  if (f.sName.size() + 1 > sizeof p->name || !ML_ArgFits(f.sName.c_str(), ML_FIND_NAME_SIZE)) return false;
  p->attrib = f.flHaveStat ? PLAT_AttributesFromMode(f.st.st_mode) : _A_NORMAL;
  // struct stat has no creation time, so the modification time stands in for it.
  p->time_create = static_cast<int32_t>(f.st.st_mtim.tv_sec);
  p->time_access = static_cast<int32_t>(f.st.st_atim.tv_sec);
  p->time_write = static_cast<int32_t>(f.st.st_mtim.tv_sec);
  p->size = S_ISDIR(f.st.st_mode) ? 0 : static_cast<uint64_t>(f.st.st_size);
  memcpy(p->name, f.sName.c_str(), f.sName.size() + 1);
  return true;
}

bool PutPlatform(const ML_FOUND_def& f, WIN32_FIND_DATAA* p) {
  // A null record is accepted: the search still moves on, but nothing is reported.
  if (!p) return true;
  if (f.sName.size() + 1 > sizeof p->cFileName || !ML_ArgFits(f.sName.c_str(), ML_FIND_NAME_SIZE)) return false;
  memset(p, 0, sizeof *p);
  p->dwFileAttributes = f.flHaveStat ? PLAT_AttributesFromMode(f.st.st_mode) : FILE_ATTRIBUTE_NORMAL;
  p->ftCreationTime = PLAT_FileTimeFromUnix(f.st.st_mtim.tv_sec, f.st.st_mtim.tv_nsec);
  p->ftLastAccessTime = PLAT_FileTimeFromUnix(f.st.st_atim.tv_sec, f.st.st_atim.tv_nsec);
  p->ftLastWriteTime = PLAT_FileTimeFromUnix(f.st.st_mtim.tv_sec, f.st.st_mtim.tv_nsec);
  uint64_t size = S_ISDIR(f.st.st_mode) ? 0 : static_cast<uint64_t>(f.st.st_size);
  // The 64-bit size is split in two halves: 5 GiB (0x140000000) gives high 1 and low 0x40000000.
  p->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  p->nFileSizeLow = static_cast<DWORD>(size);
  memcpy(p->cFileName, f.sName.c_str(), f.sName.size() + 1);
  return true;
}

}  // namespace

void ML_SplitPattern(const char* pszPattern, std::string& sFolder, std::string& sName) {
  std::string s(pszPattern);
  size_t sep = s.find_last_of("\\/");
  if (sep == std::string::npos) {
    sFolder.clear();
    sName = s;
  } else {
    sFolder = s.substr(0, sep + 1);
    sName = s.substr(sep + 1);
  }
}

// Matches bytes without recursion, backtracking only to the latest '*'. For "aab" against "*ab",
// the star first takes nothing; 'a' fits, then 'a' against 'b' fails, so the star takes one byte
// and "ab" matches the rest.
static bool ML_Wild(const char* n, const char* p) {
  const char* star = nullptr;
  const char* mark = nullptr;
  while (*n) {
    // Tested before the literal comparison, so a '*' inside a file name cannot use up the
    // pattern's star as an ordinary character.
    if (*p == '*') {
      star = ++p;
      mark = n;
    } else if (*p == '?' || *p == *n) {
      ++p;
      ++n;
    } else if (star) {
      p = star;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  // The name is used up here and stars may match nothing: "ab" fits "ab*" but not "ab?".
  return *p == 0;
}

bool ML_MatchSearchPattern(const char* pszName, const char* pszPattern) {
  if (ML_Wild(pszName, pszPattern)) return true;
  size_t len = strlen(pszPattern);
  // Retries without the ".*" for names that have no dot: "makefile" fails "*.*" at first, then
  // matches the remaining "*".
  if (len >= 2 && pszPattern[len - 2] == '.' && pszPattern[len - 1] == '*' && !strchr(pszName, '.')) {
    std::string cut(pszPattern, len - 2);
    return ML_Wild(pszName, cut.c_str());
  }
  return false;
}

// Run-time searches

intptr_t ml_findfirst(const char* pszPattern, _finddata_t* pFind) {
  ML_PATH_def path;
  int r = ML_Path(pszPattern, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL_N("ml_findfirst", 1);
    return -1;
  }
  // ML_Path has already set the last error for an overlong path, so only the conversion failure
  // above is logged.
  if (r < 0) return -1;
  ML_FOUND_def f;
  ML_SEARCH_def* s = OpenSearch(path, &f);
  if (!s) {
    errno = ENOENT;
    return -1;
  }
  // Kept across the record filling and logging, either of which may change the last error.
  DWORD saved = GetLastError();
  if (!pFind || !PutRuntime(f, pFind)) {
    ML_LOG_CONVERT_FAIL_N("ml_findfirst", 2);
    PLAT_Release(s);
    SetLastError(saved);
    errno = ENOENT;
    return -1;
  }
  SetLastError(saved);
  // The object's address serves as the handle, so it must not be used after ml_findclose.
  return reinterpret_cast<intptr_t>(static_cast<HANDLE>(s));
}

int ml_findnext(intptr_t hSearch, _finddata_t* pFind) {
  ML_SEARCH_def* s = SearchFromHandle(reinterpret_cast<HANDLE>(hSearch));
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  ML_FOUND_def f;
  if (!NextEntry(s, &f)) {
    errno = ENOENT;
    return -1;
  }
  DWORD saved = GetLastError();
  // The entry is already consumed at this point, but the search stays open; a further call
  // continues with the one after it.
  if (!pFind || !PutRuntime(f, pFind)) {
    ML_LOG_CONVERT_FAIL_N("ml_findnext", 2);
    SetLastError(saved);
    errno = ENOENT;
    return -1;
  }
  SetLastError(saved);
  return 0;
}

int ml_findclose(intptr_t hSearch) {
  ML_SEARCH_def* s = SearchFromHandle(reinterpret_cast<HANDLE>(hSearch));
  if (!s) {
    errno = EINVAL;
    return -1;
  }
  PLAT_Release(s);
  return 0;
}

// Platform searches

HANDLE ml_FindFirstFile(const char* pszPattern, WIN32_FIND_DATAA* pFind) {
  ML_PATH_def path;
  int r = ML_Path(pszPattern, &path);
  if (r == 0) {
    ML_LOG_CONVERT_FAIL_N("ml_FindFirstFile", 1);
    return INVALID_HANDLE_VALUE;
  }
  if (r < 0) return INVALID_HANDLE_VALUE;
  ML_FOUND_def f;
  ML_SEARCH_def* s = OpenSearch(path, &f);
  if (!s) return INVALID_HANDLE_VALUE;
  if (!PutPlatform(f, pFind)) {
    ML_LOG_CONVERT_FAIL_N("ml_FindFirstFile", 2);
    PLAT_Release(s);
    return INVALID_HANDLE_VALUE;
  }
  return s;
}

BOOL ml_FindNextFile(HANDLE hSearch, WIN32_FIND_DATAA* pFind) {
  ML_SEARCH_def* s = SearchFromHandle(hSearch);
  if (!s) return FALSE;
  ML_FOUND_def f;
  if (!NextEntry(s, &f)) return FALSE;
  if (!PutPlatform(f, pFind)) {
    ML_LOG_CONVERT_FAIL_N("ml_FindNextFile", 2);
    return FALSE;
  }
  return TRUE;
}

BOOL ml_FindClose(HANDLE hSearch) {
  ML_SEARCH_def* s = SearchFromHandle(hSearch);
  if (!s) return FALSE;
  return PLAT_Release(s);
}
