// Directory walking over the portable layer's searches, and the crash-dump
// keeping of start-up.
#include "foundation/DirSearch.h"

#include "foundation/HandleMgr.h"
#include "manager/MGR.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepDb.h"
#include "repository/Vntl.h"
#include "service/Conf.h"
#include "service/EventLog.h"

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

// ---- tree walks --------------------------------------------------------------------

namespace {

enum class DirEntryKind { File, Folder, Link, Other };

const char* DIR_SEARCH_Leaf(const char* pszFullName) {
  const char* a = strrchr(pszFullName, '\\');
  const char* b = strrchr(pszFullName, '/');
  const char* p = a > b ? a : b;
  return p ? p + 1 : pszFullName;
}

bool DIR_SEARCH_IsDots(const char* pszLeaf) { return !strcmp(pszLeaf, ".") || !strcmp(pszLeaf, ".."); }

// A link (to a folder, a file or nothing) is never followed by a walk.
bool DIR_SEARCH_IsLink(const char* pszPath) {
  char linuxPath[4096];
  struct stat st;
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
      if (DIR_SEARCH_IsLink(name))
        kind = DirEntryKind::Link;
      else if (HANDLE_MGR_stat(name, &st) != 0)
        known = false;
      else if (S_ISREG(st.st_mode))
        kind = DirEntryKind::File;
      else if (S_ISDIR(st.st_mode))
        kind = DirEntryKind::Folder;
      if (known && !fn(std::string(name), leaf, kind)) {
        completed = false;
        break;
      }
    }
    r = WIN32_SearchFileNext(&search, name);
  }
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

int DIR_SEARCH_RemoveTree(const char* pszPath, bool flKeepCdp) {
  if (!pszPath || !*pszPath) return 0;
  if (strstr(pszPath, DIR_SEARCH_UNTOUCHABLE_PATH)) return 1;
  if (DIR_SEARCH_CanonicalFolder(pszPath) == "/") {
    PrintToTrace("DIR_SEARCH_S_RemoveSubDirectories: refusing to remove the root folder [%s]\n", pszPath);
    return 0;
  }
  std::string folder = DIR_SEARCH_Folder(pszPath);
  DIR_SEARCH_Walk(folder + "*", [&](const std::string& name, const char* leaf, DirEntryKind kind) {
    switch (kind) {
      case DirEntryKind::File:
        if (strstr(leaf, DIR_SEARCH_LOCATION_SIGNATURE_FILE) || !strcmp(leaf, VNTL_ACCESS_TEST_FILE_NAME)) break;
        DIR_SEARCH_MakeReadWrite(name);
        if (REP_FSI_S_IsDedupedFile(name.c_str()))
          VNTLFileDelete(name.c_str());
        else
          ml_DeleteFile(name.c_str());
        break;
      case DirEntryKind::Link:
        if (!strstr(leaf, DIR_SEARCH_LOCATION_SIGNATURE_FILE)) ml_DeleteFile(name.c_str());
        break;
      case DirEntryKind::Folder:
        if (!strcmp(leaf, VNTL_DATA_FOLDER_NAME) || (flKeepCdp && !strcmp(leaf, DIR_SEARCH_CDP_FOLDER))) break;
        DIR_SEARCH_RemoveTree((name + "\\").c_str(), flKeepCdp);
        break;
      case DirEntryKind::Other:
        break;
    }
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
  if (from.empty() || to.empty() || to == from || (to.size() > from.size() && to.compare(0, from.size(), from) == 0 &&
                                                   (from == "/" || to[from.size()] == '/'))) {
    PrintToTrace("DIR_SEARCH_S_CopySubDirectories: can't copy [%s] into [%s]\n", pszSource, pszDestination);
    return DIR_SEARCH_COPY_FAILED;
  }
  DIR_SEARCH_CreateSubDirectories(pszDestination);
  bool completed =
      DIR_SEARCH_Walk(std::string(pszSource) + "*", [&](const std::string& name, const char* leaf, DirEntryKind kind) {
        if (kind == DirEntryKind::File) {
          std::string target = std::string(pszDestination) + leaf;
          DIR_SEARCH_CreateSubDirectories(target.c_str());
          if (ml_GetFileAttributes(target.c_str()) != INVALID_FILE_ATTRIBUTES) {
            ml_SetFileAttributes(target.c_str(), FILE_ATTRIBUTE_NORMAL);
            ml_DeleteFile(target.c_str());
          }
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
        return true;
      });
  if (!completed) return DIR_SEARCH_COPY_FAILED;
  if (flMove) ml_RemoveDirectory(pszSource);
  return DIR_SEARCH_COPY_DONE;
}

int DIR_SEARCH_S_MoveSubDirectories(const char* pszDestination, const char* pszSource) {
  return DIR_SEARCH_S_CopySubDirectories(pszDestination, pszSource, 1);
}

int DIR_SEARCH_S_OpenCloseAllFilesInDirectory(const char* pszPath) {
  if (!pszPath || !*pszPath) return 1;
  DIR_SEARCH_Walk(DIR_SEARCH_Folder(pszPath) + "*", [&](const std::string& name, const char* leaf, DirEntryKind kind) {
    if (kind == DirEntryKind::File && !strstr(leaf, DIR_SEARCH_LOCATION_SIGNATURE_FILE)) {
      DIR_SEARCH_MakeReadWrite(name);
      int fd = ml_open(name.c_str(), _O_RDWR | _O_BINARY);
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
    if (at && at + strlen(pszEnding) == name.c_str() + name.size()) {
      DIR_SEARCH_MakeReadWrite(name);
      if (!ml_DeleteFile(name.c_str()))
        PrintToTrace("DIR_SEARCH_S_RemoveDirectorieContentFiltered:deletion of file %s failed\n", name.c_str());
    }
    return true;
  });
  return 1;
}

// ---- crash-dump keeping --------------------------------------------------------------

namespace {

// One dump kept in the repository, as its slot records it.
struct DIR_SEARCH_DUMP_SLOT_def {
  DWORD dwLocation = 0;
  ULONGLONG qwSize = 0;
  std::string sName;
};

// Where the next dump goes: the slot, whether "NextDeleted" named it, and
// the dump the slot holds now.
struct DIR_SEARCH_DUMP_TARGET_def {
  DWORD dwSlot = 1;
  bool flRotating = false;
  bool flOccupied = false;
  DIR_SEARCH_DUMP_SLOT_def sOld;
};

// The configuration-files lock for the lifetime of the object.
class DIR_SEARCH_ConfLock {
 public:
  DIR_SEARCH_ConfLock() { M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore); }
  ~DIR_SEARCH_ConfLock() { M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore); }
  DIR_SEARCH_ConfLock(const DIR_SEARCH_ConfLock&) = delete;
  DIR_SEARCH_ConfLock& operator=(const DIR_SEARCH_ConfLock&) = delete;
};

DWORD DIR_SEARCH_SlotCount() { return MGR_dwMaxDumpsNumber ? MGR_dwMaxDumpsNumber : 1; }

// Opens the state file for reading: a handle, -1 when it cannot be opened
// and -2 when it does not exist yet (no slot is recorded then).
int DIR_SEARCH_OpenStateForReading() {
  if (!szMGRState[0]) return -1;
  if (ml_access(szMGRState, 0) != 0) return -2;
  return CONF_S_OpenFile(szMGRState, CONF_OPEN_READ_ONLY, 1);
}

// A slot's entry "%d,%d,%s"; sizes of 2 GB and more were once written as
// negative numbers and are read back as their unsigned 32-bit value.
bool DIR_SEARCH_ReadSlot(int h, DWORD dwSlot, DIR_SEARCH_DUMP_SLOT_def* psSlot) {
  char subject[16], value[CONF_LINE_BUFFER_SIZE];
  snprintf(subject, sizeof subject, "%u", static_cast<unsigned>(dwSlot));
  DWORD len = sizeof value;
  if (CONF_S_ReadString(h, DIR_SEARCH_DUMP_TITLE, subject, value, &len) != 1) return false;
  char* end = nullptr;
  errno = 0;
  long long location = strtoll(value, &end, 10);
  if (end == value || *end != ',' || errno) return false;
  const char* sizeText = end + 1;
  long long size = strtoll(sizeText, &end, 10);
  if (end == sizeText || *end != ',' || errno || !end[1] || location < 0 || location > 0xFFFFFFFFLL) return false;
  if (size < 0) size += 0x100000000LL;
  if (size < 0) return false;
  psSlot->dwLocation = static_cast<DWORD>(location);
  psSlot->qwSize = static_cast<ULONGLONG>(size);
  psSlot->sName = end + 1;
  return true;
}

// Adds (or with flSubtract takes away, never below 0) a dump's size to the
// used size from history of its location.
void DIR_SEARCH_AdjustLocationSize(const DIR_SEARCH_DUMP_SLOT_def& slot, bool flSubtract) {
  CLocation* location = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, slot.dwLocation);
  ULONGLONG size = 0;
  if (!location || !REP_DB_GetFolderSizeCalculatedFromHistory(location, &size)) return;
  if (flSubtract)
    size = size > slot.qwSize ? size - slot.qwSize : 0;
  else
    size += slot.qwSize;
  REP_DB_SetFolderSizeCalculatedFromHistory(location, size);
}

// The slot the next dump takes: "NextDeleted" when it is there, else the
// first slot without an entry (slot 1 when all hold one). 0 when the state
// file cannot be read.
int DIR_SEARCH_GetLastDumpName(DIR_SEARCH_DUMP_TARGET_def* psTarget) {
  DIR_SEARCH_ConfLock lock;
  *psTarget = DIR_SEARCH_DUMP_TARGET_def();
  int h = DIR_SEARCH_OpenStateForReading();
  if (h == -2) return 1;
  if (h < 0) return 0;
  char value[64];
  DWORD len = sizeof value;
  DWORD slots = DIR_SEARCH_SlotCount();
  if (CONF_S_ReadString(h, DIR_SEARCH_DUMP_TITLE, DIR_SEARCH_DUMP_NEXT_DELETED, value, &len) == 1) {
    unsigned long next = strtoul(value, nullptr, 10);
    psTarget->dwSlot = next >= 1 && next <= slots ? static_cast<DWORD>(next) : 1;
    psTarget->flRotating = true;
  } else {
    DIR_SEARCH_DUMP_SLOT_def unused;
    for (DWORD i = slots; i >= 1; --i)
      if (!DIR_SEARCH_ReadSlot(h, i, &unused)) psTarget->dwSlot = i;
  }
  psTarget->flOccupied = DIR_SEARCH_ReadSlot(h, psTarget->dwSlot, &psTarget->sOld);
  CONF_S_CloseFile(h);
  return 1;
}

// Forgets a slot's entry once its dump is gone from the repository.
void DIR_SEARCH_ClearSlot(DWORD dwSlot) {
  DIR_SEARCH_ConfLock lock;
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h < 0) return;
  char subject[16];
  snprintf(subject, sizeof subject, "%u", static_cast<unsigned>(dwSlot));
  CONF_S_RemoveSubject(h, DIR_SEARCH_DUMP_TITLE, subject);
  CONF_S_CloseFile(h);
}

// Deletes a dump kept in the repository: 1 when it is gone (also when it was
// gone already), 0 when it is there and cannot be deleted.
int DIR_SEARCH_DeleteFileRepository(const DIR_SEARCH_DUMP_SLOT_def& slot) {
  int h = HANDLE_MGR_OpenFileInRepository(slot.sName.c_str(), _O_RDWR | _O_BINARY, 0, 0);
  if (h == -1) {
    struct stat st;
    std::string path = std::string(HANDLE_MGR_REPOSITORY_PREFIX) + slot.sName;
    return HANDLE_MGR_stat(path.c_str(), &st) == 0 ? 0 : 1;
  }
  char path[HANDLE_MGR_PATH_SIZE] = "";
  DWORD location = 0;
  HANDLE_MGR_GetFileNameLocationInRepository(h, path, sizeof path, &location);
  HANDLE_MGR_CloseAndFlush(h);
  if (!path[0]) return 0;
  ml_SetFileAttributes(path, FILE_ATTRIBUTE_NORMAL);
  return ml_DeleteFile(path) ? 1 : 0;
}

// Makes room in the target slot. 0 when the dump must not be moved now.
int DIR_SEARCH_RemoveLastDump(DIR_SEARCH_DUMP_TARGET_def* psTarget) {
  if (!DIR_SEARCH_GetLastDumpName(psTarget)) {
    PrintToTrace("DIR_SEARCH_RemoveLastDump:failed to DIR_SEARCH_GetLastDumpName \n");
    return 0;
  }
  if (!psTarget->flOccupied) return 1;
  if (!DIR_SEARCH_DeleteFileRepository(psTarget->sOld)) {
    PrintToTrace("DIR_SEARCH_RemoveLastDump:failed to DIR_SEARCH_DeleteFileRepository \n");
    return 0;
  }
  DIR_SEARCH_AdjustLocationSize(psTarget->sOld, true);
  DIR_SEARCH_ClearSlot(psTarget->dwSlot);
  psTarget->flOccupied = false;
  return 1;
}

// Records a moved dump in the target slot and moves "NextDeleted" on; 1, or 0.
int DIR_SEARCH_SetLastName(const DIR_SEARCH_DUMP_TARGET_def& target, const DIR_SEARCH_DUMP_SLOT_def& slot) {
  DIR_SEARCH_ConfLock lock;
  int h = CONF_S_OpenFile(szMGRState, CONF_OPEN_ALWAYS, 1);
  if (h < 0) {
    PrintToTrace("DIR_SEARCH_SetLastName:failed to CONF_S_OpenFile \n");
    return 0;
  }
  char subject[16], entry[CONF_LINE_BUFFER_SIZE], next[16];
  snprintf(subject, sizeof subject, "%u", static_cast<unsigned>(target.dwSlot));
  snprintf(entry, sizeof entry, "%d,%llu,%s", static_cast<int>(slot.dwLocation),
           static_cast<unsigned long long>(slot.qwSize), slot.sName.c_str());
  DWORD slots = DIR_SEARCH_SlotCount();
  snprintf(next, sizeof next, "%u", target.flRotating ? static_cast<unsigned>(target.dwSlot % slots + 1) : 1u);
  int ok = 1;
  if (!CONF_S_WriteString(h, DIR_SEARCH_DUMP_TITLE, subject, entry)) {
    PrintToTrace(target.flRotating ? "DIR_SEARCH_SetLastName:failed to CONF_S_WriteString3 \n"
                                   : "DIR_SEARCH_SetLastName:failed to CONF_S_WriteString1 \n");
    ok = 0;
  } else if (!CONF_S_WriteString(h, DIR_SEARCH_DUMP_TITLE, DIR_SEARCH_DUMP_NEXT_DELETED, next)) {
    PrintToTrace(target.flRotating ? "DIR_SEARCH_SetLastName:failed to CONF_S_WriteString4 \n"
                                   : "DIR_SEARCH_SetLastName:failed to CONF_S_WriteString2 \n");
    // The slot holds a dump that is about to be deleted again.
    CONF_S_RemoveSubject(h, DIR_SEARCH_DUMP_TITLE, subject);
    ok = 0;
  }
  CONF_S_CloseFile(h);
  return ok;
}

// Copies a dump into the repository under its own name and records it. 1
// when it is there and recorded; on failure nothing of it stays in the
// repository.
int DIR_SEARCH_MoveFileToRepository(const std::string& dumpPath, const char* pszName, ULONGLONG qwSize,
                                    const DIR_SEARCH_DUMP_TARGET_def& target) {
  int h = HANDLE_MGR_OpenFileInRepository(pszName, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0, 0);
  if (h == -1) {
    PrintToTrace("DIR_SEARCH_MoveFileToRepository:failed to M_OpenRepository \n");
    return 0;
  }
  DIR_SEARCH_DUMP_SLOT_def slot;
  slot.qwSize = qwSize;
  slot.sName = pszName;
  char path[HANDLE_MGR_PATH_SIZE] = "";
  // The file is made the dump's size so that its location is charged for it.
  bool sized = HANDLE_MGR_chsize(h, static_cast<LONGLONG>(qwSize)) == 0;
  HANDLE_MGR_GetFileNameLocationInRepository(h, path, sizeof path, &slot.dwLocation);
  HANDLE_MGR_CloseAndFlush(h);
  if (!sized) {
    PrintToTrace("DIR_SEARCH_MoveFileToRepository:failed to M_OpenRepository \n");
    HANDLE_MGR_DeleteFileInRepository(pszName);
    return 0;
  }
  if (!path[0]) {
    PrintToTrace("DIR_SEARCH_MoveFileToRepository:failed to M_GetFilePathInRepository \n");
    HANDLE_MGR_DeleteFileInRepository(pszName);
    return 0;
  }
  if (!ml_CopyFile(dumpPath.c_str(), path, FALSE)) {
    PrintToTrace("DIR_SEARCH_MoveFileToRepository:failed to CopyFile \n");
    ml_DeleteFile(path);
    return 0;
  }
  if (!DIR_SEARCH_SetLastName(target, slot)) {
    ml_DeleteFile(path);
    return 0;
  }
  DIR_SEARCH_AdjustLocationSize(slot, false);
  return 1;
}

}  // namespace

int DIR_SEARCH_S_CopyDumpsToRepository(void) {
  if (!MGR_hConfigurationFilesProtectionSemaphore || !szMGRState[0]) {
    PrintToTrace("DIR_SEARCH_S_CopyDumpsToRepository: the state file is not ready, dumps stay where they are\n");
    return 1;
  }
  // The dumps kept so far count in their locations' sizes.
  {
    DIR_SEARCH_ConfLock lock;
    int h = DIR_SEARCH_OpenStateForReading();
    if (h >= 0) {
      for (DWORD i = 1; i <= DIR_SEARCH_SlotCount(); ++i) {
        DIR_SEARCH_DUMP_SLOT_def slot;
        if (DIR_SEARCH_ReadSlot(h, i, &slot)) DIR_SEARCH_AdjustLocationSize(slot, false);
      }
      CONF_S_CloseFile(h);
    }
  }
  char folder[WIN32_SEARCH_PATH_SIZE];
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) return 1;
  char pattern[WIN32_SEARCH_PATH_SIZE + 32];
  snprintf(pattern, sizeof pattern, DIR_SEARCH_DUMP_PATTERN, folder);
  std::vector<std::string> dumps;
  DIR_SEARCH_Walk(pattern, [&](const std::string& name, const char*, DirEntryKind kind) {
    if (kind == DirEntryKind::File) dumps.push_back(name);
    return true;
  });
  for (const std::string& dump : dumps) {
    struct stat st;
    if (HANDLE_MGR_stat(dump.c_str(), &st) != 0) continue;
    DIR_SEARCH_DUMP_TARGET_def target;
    if (!DIR_SEARCH_RemoveLastDump(&target)) continue;
    // The local dump goes only once it is safely in the repository.
    if (DIR_SEARCH_MoveFileToRepository(dump, DIR_SEARCH_Leaf(dump.c_str()), static_cast<ULONGLONG>(st.st_size),
                                        target))
      ml_DeleteFile(dump.c_str());
  }
  if (!MGR_S_RedundantConfigurationFile(szMGRState, 1))
    PrintToTrace("DIR_SEARCH_S_CopyDumpsToRepository: Can't MGR_S_RedundantConfigurationFile [%s]\n", szMGRState);
  return 1;
}
