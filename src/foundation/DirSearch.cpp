// Directory walking over the portable layer's searches.
#include "foundation/DirSearch.h"

#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Puts folder part and name into a full name; 0 when it does not fit.
static int WIN32_PutFullName(const WIN32_SEARCH_FILE_def* pSearch, const char* pszName, char* pszFullName) {
  // The extra 1 is the terminating null, which memcpy of b + 1 bytes brings along. A folder part
  // of 300 and a name of 219 characters need exactly 520 bytes and fit; a name of 220 fails with
  // an empty result and the too-long error.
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

// These errors mean "nothing found" rather than trouble, so start and next answer them with 1 and
// an empty name. A missing folder therefore looks like an empty one to the callers.
static bool WIN32_IsEndOfSearch(DWORD dwError) {
  return dwError == ERROR_NO_MORE_FILES || dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

int WIN32_SearchFileStart(WIN32_SEARCH_FILE_def* pSearch, const char* pszPattern, char* pszFullName) {
  if (!pSearch || !pszPattern || !pszFullName) return 0;
  // Marked closed before anything can fail, so that a next or a close after a failed start finds
  // no handle to use.
  pSearch->hFind = INVALID_HANDLE_VALUE;
  pSearch->szPath[0] = 0;
  pszFullName[0] = 0;
  std::string pattern = pszPattern;
  if (pattern.find('\\') == std::string::npos) pattern += "\\*.*";
  if (pattern.size() + 1 > WIN32_SEARCH_PATH_SIZE) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  // szPath first carries the whole pattern for the search and is cut back to its folder part
  // afterwards.
  memcpy(pSearch->szPath, pattern.c_str(), pattern.size() + 1);
  WIN32_FIND_DATAA fd;
  HANDLE h = ml_FindFirstFile(pSearch->szPath, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    pSearch->szPath[0] = 0;
    return WIN32_IsEndOfSearch(GetLastError()) ? 1 : 0;
  }
  pSearch->hFind = h;
  // A separator is sure to be found, since a pattern without a backslash was given one above. For
  // "D:\rep\*.txt" it is at index 6, and the cut at index 7 leaves "D:\rep\", to which each found
  // name is appended.
  size_t sep = pattern.find_last_of("\\/");
  pSearch->szPath[sep + 1] = 0;
  // When the name does not fit, this gives 0 with the search still open, so the caller must close
  // it even after a failed start.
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
  // Forgetting the handle makes a second close harmless; it then returns 1.
  pSearch->hFind = INVALID_HANDLE_VALUE;
  return ok ? 1 : 0;
}

int DIR_SEARCH_CreateSubDirectories(const char* pszPath) {
  if (!pszPath) return 1;
  std::string path = pszPath;
  // Starting at 1 skips a leading separator, which would give an empty prefix. "a\b\c.txt" creates
  // "a" and then "a\b", parents before children; "c.txt" has no separator after it and is left to
  // the caller.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '\\' && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    // Nothing to create for the separators that open a network path.
    if (prefix.find_first_not_of("\\/") == std::string::npos) continue;
    // The result is ignored because a prefix may exist already. A folder that really could not be
    // made shows only when the caller uses the path.
    ml_CreateDirectory(prefix.c_str(), nullptr);
  }
  return 1;
}

int MatchWildCardAscii(const char* pszName, const char* pszPattern, int flCase) {
  if (!pszName || !pszPattern) return 0;
  char name[WIN32_SEARCH_PATH_SIZE], pattern[WIN32_SEARCH_PATH_SIZE];
  // The comparison works on copies, so lowering the case leaves the caller's strings alone. Both
  // are cut to 519 characters, and only the letters A to Z are folded.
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
  // Matches without recursion by remembering only the last star. On a mismatch that star swallows
  // one more character and the rest is tried again. With name "abcb" and pattern "*b", the first
  // "b" matches but leaves "cb" over, so the retry moves on to "c" and then to the last "b", which
  // ends both strings.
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
  // Stars left over match an empty run; anything else left over needs a character the name no
  // longer has, so "ab" does not match "ab?".
  return *p == 0 ? 1 : 0;
}

// ---- tree walks --------------------------------------------------------------------

// The deduplicating store's delete; it must live for the rest of the process.
static std::atomic<int (*)(const char*)> DIR_SEARCH_pfnStoreFileDelete{nullptr};

void DIR_SEARCH_S_RegisterStoreFileDelete(int (*pfnDelete)(const char* pszPath)) {
  DIR_SEARCH_pfnStoreFileDelete.store(pfnDelete);
}

// 1 when the store took the file (deleted through it), else 0.
static int DIR_SEARCH_DeleteStoreFile(const char* pszPath) {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // unregisters it in between.
  int (*fn)(const char*) = DIR_SEARCH_pfnStoreFileDelete.load();
  return fn ? fn(pszPath) : 0;
}

namespace {

enum class DirEntryKind { File, Folder, Link, Other };

const char* DIR_SEARCH_Leaf(const char* pszFullName) {
  const char* a = strrchr(pszFullName, '\\');
  const char* b = strrchr(pszFullName, '/');
  // The later of the two separators wins, with a missing one counting as null: "D:\a/b.txt" gives
  // "b.txt". The result points into the argument and lives no longer than it.
  const char* p = a > b ? a : b;
  return p ? p + 1 : pszFullName;
}

bool DIR_SEARCH_IsDots(const char* pszLeaf) { return !strcmp(pszLeaf, ".") || !strcmp(pszLeaf, ".."); }

// A link (to a folder, a file or nothing) is never followed by a walk.
bool DIR_SEARCH_IsLink(const char* pszPath) {
  char linuxPath[4096];
  struct stat st;
  // lstat looks at the entry itself, where stat would report what the link points to. A path that
  // cannot be mapped or read counts as no link.
  return PLAT_MapPath(pszPath, linuxPath, sizeof linuxPath) && lstat(linuxPath, &st) == 0 && S_ISLNK(st.st_mode);
}

// Calls fn(full name, leaf, kind) for every entry of the search but "." and
// ".."; entries whose status cannot be read are passed over. fn returns
// false to stop the walk; the result is false when it did.
template <class Fn>
bool DIR_SEARCH_Walk(const std::string& pattern, Fn&& fn) {
  WIN32_SEARCH_FILE_def search;
  char name[WIN32_SEARCH_PATH_SIZE];
  bool completed = true;
  int r = WIN32_SearchFileStart(&search, pattern.c_str(), name);
  while (r == 1 && name[0]) {
    const char* leaf = DIR_SEARCH_Leaf(name);
    if (!DIR_SEARCH_IsDots(leaf)) {
      DirEntryKind kind = DirEntryKind::Other;
      struct stat st;
      bool known = true;
      // The link test comes first, so a link to a folder is handed on as Link and the callbacks
      // never descend into it.
      if (DIR_SEARCH_IsLink(name))
        kind = DirEntryKind::Link;
      else if (HANDLE_MGR_stat(name, &st) != 0)
        known = false;
      else if (S_ISREG(st.st_mode))
        kind = DirEntryKind::File;
      else if (S_ISDIR(st.st_mode))
        kind = DirEntryKind::Folder;
      // fn gets its own copy of the full name, but leaf points into the search buffer, which the
      // next step overwrites; a callback must not keep it.
      if (known && !fn(std::string(name), leaf, kind)) {
        completed = false;
        break;
      }
    }
    r = WIN32_SearchFileNext(&search, name);
  }
  // Closed on both ways out of the loop and before returning, so a caller removes the walked
  // folder only after its search has ended.
  WIN32_SearchFileClose(&search);
  return completed;
}

void DIR_SEARCH_MakeReadWrite(const std::string& path) { ml_chmod(path.c_str(), _S_IREAD | _S_IWRITE); }

// A folder path as the walks use it: ending in a separator, so that its
// pattern never reaches into a sibling whose name begins the same.
std::string DIR_SEARCH_Folder(const char* pszPath) {
  std::string folder = pszPath;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return folder;
}

std::string DIR_SEARCH_CanonicalFolder(const char* pszPath);

// Removes depth first: files and links of a level go during the walk, sub-folders by recursion,
// and the folder itself last. The path checks run again at each level.
int DIR_SEARCH_RemoveTree(const char* pszPath, bool flKeepCdp) {
  if (!pszPath || !*pszPath) return 0;
  if (strstr(pszPath, DIR_SEARCH_UNTOUCHABLE_PATH)) return 1;
  // Compared in resolved form, so that the root is also recognised when it is reached through ".."
  // or a link.
  if (DIR_SEARCH_CanonicalFolder(pszPath) == "/") {
    PrintToTrace("DIR_SEARCH_S_RemoveSubDirectories: refusing to remove the root folder [%s]\n", pszPath);
    return 0;
  }
  std::string folder = DIR_SEARCH_Folder(pszPath);
  DIR_SEARCH_Walk(folder + "*", [&](const std::string& name, const char* leaf, DirEntryKind kind) {
    switch (kind) {
      case DirEntryKind::File:
        if (strstr(leaf, DIR_SEARCH_LOCATION_SIGNATURE_FILE) || !strcmp(leaf, DIR_SEARCH_STORE_ACCESS_TEST_FILE)) break;
        DIR_SEARCH_MakeReadWrite(name);
        // The store is asked first; the plain delete runs only when it answers 0 or none is
        // registered.
        if (!DIR_SEARCH_DeleteStoreFile(name.c_str())) ml_DeleteFile(name.c_str());
        break;
      case DirEntryKind::Link:
        if (!strstr(leaf, DIR_SEARCH_LOCATION_SIGNATURE_FILE)) ml_DeleteFile(name.c_str());
        break;
      case DirEntryKind::Folder:
        if (!strcmp(leaf, DIR_SEARCH_STORE_DATA_FOLDER) || (flKeepCdp && !strcmp(leaf, DIR_SEARCH_CDP_FOLDER))) break;
        // The result is not looked at: whatever stays behind below keeps this folder from being
        // empty, which shows in the final removal.
        DIR_SEARCH_RemoveTree((name + "\\").c_str(), flKeepCdp);
        break;
      case DirEntryKind::Other:
        break;
    }
    // The walk goes on after a failed delete, so one stubborn file does not save the others.
    return true;
  });
  return ml_RemoveDirectory(folder.c_str()) ? 1 : 0;
}

// The Linux form of a server folder path, with "." and ".." resolved and
// links of its existing part followed.
std::string DIR_SEARCH_CanonicalFolder(const char* pszPath) {
  char linuxPath[4096];
  if (!PLAT_MapPath(pszPath, linuxPath, sizeof linuxPath)) return std::string();
  std::error_code ec;
  // Unlike a strict canonical form, this accepts a path whose last parts do not exist yet, as a
  // copy's destination may not. An empty string reports failure, and the copy then refuses to
  // start.
  std::string canonical = std::filesystem::weakly_canonical(linuxPath, ec).string();
  if (ec) return std::string();
  while (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
  return canonical;
}

}  // namespace

int DIR_SEARCH_S_RemoveSubDirectories(const char* pszPath) { return DIR_SEARCH_RemoveTree(pszPath, false); }

int DIR_SEARCH_S_RemoveSubDirectoriesWithoutCDP(const char* pszPath) { return DIR_SEARCH_RemoveTree(pszPath, true); }

int DIR_SEARCH_S_CopySubDirectories(const char* pszDestinationIn, const char* pszSourceIn, int flMove) {
  if (!pszDestinationIn || !pszSourceIn || !*pszDestinationIn || !*pszSourceIn) return DIR_SEARCH_COPY_FAILED;
  std::string destination = DIR_SEARCH_Folder(pszDestinationIn), source = DIR_SEARCH_Folder(pszSourceIn);
  const char* pszDestination = destination.c_str();
  const char* pszSource = source.c_str();
  // A copy onto itself would delete each file before copying it, and a copy
  // into its own tree would never end.
  std::string from = DIR_SEARCH_CanonicalFolder(pszSource), to = DIR_SEARCH_CanonicalFolder(pszDestination);
  // The character after the common prefix must be a separator: with source "/a/b", the destination
  // "/a/b/c" is refused but "/a/bc" is allowed. The root already ends in its separator, so it
  // needs the case of its own.
  if (from.empty() || to.empty() || to == from || (to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
                                                   (from == "/" || to[from.size()] == '/'))) {
    PrintToTrace("DIR_SEARCH_S_CopySubDirectories: can't copy [%s] into [%s]\n", pszSource, pszDestination);
    return DIR_SEARCH_COPY_FAILED;
  }
  // Done before the walk and at each level, so empty source folders are created in the destination
  // too.
  DIR_SEARCH_CreateSubDirectories(pszDestination);
  bool completed =
      DIR_SEARCH_Walk(std::string(pszSource) + "*", [&](const std::string& name, const char* leaf, DirEntryKind kind) {
        if (kind == DirEntryKind::File) {
          std::string target = std::string(pszDestination) + leaf;
          DIR_SEARCH_CreateSubDirectories(target.c_str());
          if (ml_GetFileAttributes(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            // An existing target may be read-only, so its attributes are reset before it is
            // deleted to make room for the copy.
            ml_SetFileAttributes(target.c_str(), FILE_ATTRIBUTE_NORMAL);
            ml_DeleteFile(target.c_str());
          }
          // Stops the walk, and the failure passes up through every level of the recursion. Files
          // copied so far stay in the destination, and in a move their sources are already gone.
          if (!ml_CopyFile(name.c_str(), target.c_str(), FALSE)) return false;
          if (flMove) {
            DIR_SEARCH_MakeReadWrite(name);
            ml_DeleteFile(name.c_str());
          }
        } else if (kind == DirEntryKind::Folder) {
          std::string target = std::string(pszDestination) + leaf + "\\";
          if (DIR_SEARCH_S_CopySubDirectories(target.c_str(), (name + "\\").c_str(), flMove) == DIR_SEARCH_COPY_FAILED)
            return false;
        }
        // Links and other special entries arrive here uncopied and do not count as a failure.
        return true;
      });
  if (!completed) return DIR_SEARCH_COPY_FAILED;
  // Works only on a folder the walk has emptied. The result is ignored, so a source folder that
  // still holds a link stays while the move reports success.
  if (flMove) ml_RemoveDirectory(pszSource);
  return DIR_SEARCH_COPY_DONE;
}

int DIR_SEARCH_S_MoveSubDirectories(const char* pszDestination, const char* pszSource) {
  // The destination comes first here as well; swapping the two would move the tree the wrong way.
  return DIR_SEARCH_S_CopySubDirectories(pszDestination, pszSource, 1);
}

int DIR_SEARCH_S_OpenCloseAllFilesInDirectory(const char* pszPath) {
  if (!pszPath || !*pszPath) return 1;
  DIR_SEARCH_Walk(DIR_SEARCH_Folder(pszPath) + "*", [&](const std::string& name, const char* leaf, DirEntryKind kind) {
    if (kind == DirEntryKind::File && !strstr(leaf, DIR_SEARCH_LOCATION_SIGNATURE_FILE)) {
      // A read-only file could not be opened for writing, so its mode is changed first, and it
      // stays changed afterwards.
      DIR_SEARCH_MakeReadWrite(name);
      int fd = ml_open(name.c_str(), _O_RDWR | _O_BINARY);
      // A file that cannot be opened is only traced; the walk continues and the result stays 1.
      if (fd == -1)
        PrintToTrace("DIR_SEARCH_S_OpenCloseAllFilesInDirectory: Couldn't open file '%s', (errno = %d)\n", name.c_str(),
                     errno);
      else
        close(fd);
    } else if (kind == DirEntryKind::Folder) {
      DIR_SEARCH_S_OpenCloseAllFilesInDirectory((name + "\\").c_str());
    }
    return true;
  });
  return 1;
}

int DIR_SEARCH_S_RemoveDirectorieContentFiltered(const char* pszFolder, const char* pszEnding) {
  if (!pszFolder || !*pszFolder || !pszEnding) return 1;
  DIR_SEARCH_Walk(std::string(pszFolder) + "\\*", [&](const std::string& name, const char*, DirEntryKind kind) {
    const char* at = kind == DirEntryKind::File ? strstr(name.c_str(), pszEnding) : nullptr;
    // The first occurrence must reach exactly to the end of the name. With ".tmp", "D:\a\x.tmp" is
    // deleted, while "D:\a\x.tmp.tmp" stays because its first ".tmp" ends four characters early.
    // An empty text is found at the start of the name and so matches nothing.
    if (at && at + strlen(pszEnding) == name.c_str() + name.size()) {
      DIR_SEARCH_MakeReadWrite(name);
      if (!ml_DeleteFile(name.c_str()))
        PrintToTrace("DIR_SEARCH_S_RemoveDirectorieContentFiltered:deletion of file %s failed\n", name.c_str());
    }
    return true;
  });
  return 1;
}
