// The crash dumps of start-up: the dumps the data folder holds move into the
// repository, where the state file keeps at most MGR_dwMaxDumpsNumber of them
// in rotating slots and their sizes count in their locations' used sizes.
// The state file is read and written under the configuration-files lock.
#include "repository/DumpKeeping.h"

#include "foundation/DirSearch.h"
#include "foundation/EventLog.h"
#include "foundation/HandleMgr.h"
#include "manager/MGR.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/RepDb.h"
#include "repository/ReplibListMgr.h"
#include "service/Conf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

// ---- crash-dump keeping --------------------------------------------------------------

namespace {

const char* DIR_SEARCH_Leaf(const char* pszFullName) {
  const char* a = strrchr(pszFullName, '\\');
  const char* b = strrchr(pszFullName, '/');
  const char* p = a > b ? a : b;
  return p ? p + 1 : pszFullName;
}

// The full names of the regular files the search pattern finds; links are
// never followed and entries whose status cannot be read are passed over.
std::vector<std::string> DIR_SEARCH_ListFiles(const char* pszPattern) {
  std::vector<std::string> files;
  WIN32_SEARCH_FILE_def search;
  char name[WIN32_SEARCH_PATH_SIZE];
  int r = WIN32_SearchFileStart(&search, pszPattern, name);
  while (r == 1 && name[0]) {
    const char* leaf = DIR_SEARCH_Leaf(name);
    if (strcmp(leaf, ".") && strcmp(leaf, "..")) {
      char linuxPath[4096];
      struct stat st;
      bool link = PLAT_MapPath(name, linuxPath, sizeof linuxPath) && lstat(linuxPath, &st) == 0 && S_ISLNK(st.st_mode);
      if (!link && HANDLE_MGR_stat(name, &st) == 0 && S_ISREG(st.st_mode)) files.push_back(name);
    }
    r = WIN32_SearchFileNext(&search, name);
  }
  WIN32_SearchFileClose(&search);
  return files;
}

}  // namespace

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
  std::vector<std::string> dumps = DIR_SEARCH_ListFiles(pattern);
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
