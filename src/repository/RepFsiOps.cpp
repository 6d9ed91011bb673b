// Operations on a repository-relative file or folder across every location,
// the status table, and the resolution of job files on the job's primary
// locations.
#include "repository/RepFsiStore.h"

#include "foundation/DirSearch.h"
#include "foundation/FileWrappers.h"
#include "jobs/JobLocationList.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "repository/ReplibListMgr.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <cstring>
#include <string>

namespace {

const char* Owner() { return REPLIB_LISTMGR_szRepositoryName; }

// Mode 0 asks for existence alone, so this answers for files and folders alike. Any failure of the
// call, whatever its cause, reads as "not there".
bool Exists(const std::string& path) { return ml_access(path.c_str(), 0) == 0; }

// Calls f(location, record) for every location with a record, in list order;
// stops when f returns false.
template <typename F>
void ForEachLocation(F f) {
  // The next location is looked up from the current one, so f must not remove the location it is
  // handed. No list lock is taken here: a caller that needs the list to stand still for the whole
  // walk holds a ListLock around it.
  for (CLocation* l = REP_DB_GetNextLocation(Owner(), nullptr); l; l = REP_DB_GetNextLocation(Owner(), l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    // A location without a record is passed over and does not end the walk.
    if (rec && !f(l, rec)) return;
  }
}

// Holds the location-list semaphore for a scope, so that early returns give it back too.
struct ListLock {
  ListLock() { M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore); }
  ~ListLock() { M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore); }
};

bool IsDataFolder(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  return rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER;
}

// 1 when the folder holds nothing but its continuous-data folder.
int OnlyContinuousDataLeft(const std::string& folder) {
  char mapped[REP_FSI_PATH_SIZE * 2];
  if (!PLAT_MapPath(folder.c_str(), mapped, sizeof mapped)) return 0;
  std::error_code ec;
  // With the error_code form, a folder that can't be opened gives an empty range instead of an
  // exception. The loop then runs zero times, and ec has to decide the result afterwards.
  for (const auto& e : std::filesystem::directory_iterator(mapped, ec))
    if (e.path().filename() != REP_FSI_CDP_FOLDER_NAME) return 0;
  // An empty folder also counts as 1; a folder that could not be opened counts as 0.
  return ec ? 0 : 1;
}

// Each guards the copy pairs (the file, then its ".sig") of the destinations
// whose paths hash to it: two spreads of one file at once, from threads that
// each wrote a version of it, would otherwise leave one version at a
// location beside the other's ".sig". Only the two copies run under it.
std::mutex g_spreadPairLocks[16];

// One destination text maps to one lock: a hash of 35 gives 35 % 16 = lock 3. Two different
// destinations may share a lock, which costs only waiting. The text itself is the key, so callers
// must pass it in one spelling, as Slashed gives it.
std::mutex& SpreadPairLock(const std::string& dest) {
  return g_spreadPairLocks[std::hash<std::string>{}(dest) % std::size(g_spreadPairLocks)];
}

// Works on its own copy. The slashes are changed in place through data(), and the return through
// c_str() rebuilds the string up to its first null, so the length is right even if the call
// shortened the text.
std::string Slashed(std::string s) {
  REP_FSI_ChangeSlashes(s.data());
  return s.c_str();
}

}  // namespace

// ---- files -------------------------------------------------------------------

int REP_FSI_S_RenameFileInRepository(const char* pszNew, const char* pszOld) {
  if (!pszNew || !pszOld) return 0;
  int result = 0;
  bool done = false;
  // The first location that holds the old name decides the outcome: whether the rename there works
  // or fails, the walk ends and later locations are not tried.
  ForEachLocation([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (IsDataFolder(rec)) return true;
    // The separator is put in here, whereas REP_FSI_S_RemoveFileInRepository appends its name
    // directly to the physical path and needs it to bring its own.
    std::string from = std::string(rec->PhysicalPath) + "\\" + pszOld;
    if (!Exists(from)) return true;
    std::string to = std::string(rec->PhysicalPath) + "\\" + pszNew;
    if (ml_rename(from.c_str(), to.c_str()) == 0) {
      result = 1;
    } else {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RenameFileInRepository: ml_rename failed from %s to %s (errno=%d)\n",
                      from.c_str(), to.c_str(), errno);
    }
    done = true;
    return false;
  });
  // 0 stands both for a failed rename and for a name found at no location; only the trace tells
  // them apart.
  return done ? result : 0;
}

int REP_FSI_DeleteFile(const char* pszName) {
  if (!pszName) return 0;
  char path[REP_FSI_PATH_SIZE] = "", mirror[REP_FSI_PATH_SIZE] = "";
  DWORD id = 0, mirrorID = 0;
  // A name containing "JOB" is resolved through its job's location list instead of the repository
  // look-up below.
  if (strstr(pszName, "JOB")) {
    // The look-up also returns 1 when no primary location holds the file, leaving the path empty,
    // so both the result and the path have to be tested.
    if (!REP_FILE_LOCATION_S_GetLocationPathForFile(pszName, &id, path, &mirrorID, mirror, nullptr, 0) || !path[0])
      return 0;
    return WIN_Delete(path);
  }
  // Any other name is deleted where the look-up finds it.
  DWORD exists = 0, found = 0;
  char root[REP_FSI_PATH_SIZE];
  {
    // The list lock covers the look-up alone; the path has been copied into a local buffer, so the
    // delete runs after the lock is released.
    ListLock g;
    REP_FSI_S_GetFullPath(pszName, &id, root, sizeof root, path, sizeof path, &exists, 0, nullptr, &found, nullptr, 0);
  }
  return exists && path[0] ? WIN_Delete(path) : 0;
}

int REP_FSI_S_RemoveFileInRepository(const char* pszName) {
  // No name means nothing to remove, which counts as done. The result is 1 on the other path too,
  // so it does not tell the caller whether any copy was deleted.
  if (!pszName) return 1;
  // Open handles are closed before the deletes, since Windows can refuse to delete a file that is
  // still open. A failure to close is traced and the deletes are tried all the same.
  if (REP_FSI_CloseFile(pszName, 0, 1) != 0)
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RemoveFileInRepository can't REP_FSI_S_CloseFileInRepository\n");
  ListLock g;
  ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    // A locked location keeps its copy and its used-space figure.
    if (REP_DB_IsLocationLocked(l)) return true;
    std::string path = std::string(rec->PhysicalPath) + pszName;
    // The size has to be read before the delete, while the file is still there to measure.
    QWORD size = REP_FSI_GetFileSize(path.c_str());
    // The size is unsigned, so it is made signed before it is negated: a file of 4096 bytes adds
    // -4096 to the used space.
    if (size) REP_DB_AddToLocationUsedSpace(l, -static_cast<LONGLONG>(size));
    WIN_Delete(path.c_str());
    return true;
  });
  return 1;
}

// ---- folders -----------------------------------------------------------------

int REP_FSI_S_RemoveSubDirectoriesInRepository(const char* pszDir, int flAll) {
  // An empty name must be refused: appended to a physical path it would name the location's own
  // root, and the removal would run on the whole location.
  if (!pszDir || !pszDir[0]) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RemoveSubDirectoriesInRepository: NULL Input or empty path name\n");
    return 0;
  }
  if (!REP_FSI_CloseAllFilesInRepository(pszDir, 1))
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RemoveSubDirectoriesInRepository: can't REP_FSI_S_CloseAllFilesInRepository\n");
  int result = 1;
  // A failure at one location sets the result to 0, but the walk goes on, so the folder is still
  // removed wherever that is possible.
  ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (IsDataFolder(rec)) return true;
    std::string path = std::string(rec->PhysicalPath) + pszDir;
    if (!Exists(path)) return true;  // nothing to remove here
    path += "\\";
    int r = flAll ? DIR_SEARCH_S_RemoveSubDirectories(path.c_str())
                  : DIR_SEARCH_S_RemoveSubDirectoriesWithoutCDP(path.c_str());
    // Without all, a folder left holding only its continuous data is done.
    if (!r && !flAll) r = OnlyContinuousDataLeft(path);
    if (!r) {
      result = 0;
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RemoveSubDirectoriesInRepository: DIR_SEARCH_S_RemoveSubDirectories failed at path %s\n",
                      path.c_str());
    }
    // Runs after a failed removal too, because part of the folder may be gone and the used space
    // has changed with it.
    REP_DB_RecalculateLocationUsedSpace(l);
    return true;
  });
  return result;
}

int REP_FSI_S_ForceRemoveSubDirectoriesInRepository(const char* pszDir) {
  if (!REP_FSI_S_RemoveSubDirectoriesInRepository(pszDir, 1))
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_ForceRemoveSubDirectoriesInRepository: REP_FSI_S_RemoveSubDirectoriesInRepository failed for subdir '%s'\n",
                    pszDir ? pszDir : "");
  // Success is judged by whether the folder still exists, not by what the removal returned. The
  // same test follows the second attempt.
  if (!REP_FSI_S_DoesDirectoryExistInRepository(pszDir)) return 1;
  EVENT_LOG_TRACE(8, FSI, "REP_FSI_S_ForceRemoveSubDirectoriesInRepository: Coueln't remove subdir '%s', will try to sove handle problem\n",
                  pszDir);
  // The second attempt differs from the first in this step: the folder's files are opened and
  // closed at each location before the removal is repeated.
  if (!REP_FSI_S_OpenCloseFilesInRepositoryFolder(pszDir))
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_ForceRemoveSubDirectoriesInRepository: REP_FSI_S_OpenCloseFilesInRepositoryFolder failed for subdir '%s'\n",
                    pszDir);
  if (!REP_FSI_S_RemoveSubDirectoriesInRepository(pszDir, 1))
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_ForceRemoveSubDirectoriesInRepository: REP_FSI_S_RemoveSubDirectoriesInRepository failed for subdir (2) '%s'\n",
                    pszDir);
  if (!REP_FSI_S_DoesDirectoryExistInRepository(pszDir)) return 1;
  EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_ForceRemoveSubDirectoriesInRepository: REP_FSI_S_DoesDirectoryExistInRepository, subdir '%s' still exists after closeing handles, operation failed\n",
                  pszDir);
  return 0;
}

int REP_FSI_S_OpenCloseFilesInRepositoryFolder(const char* pszDir) {
  if (!pszDir || !pszDir[0]) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_OpenCloseFilesInRepositoryFolder: NULL Input or empty path name\n");
    return 0;
  }
  if (!REP_FSI_CloseAllFilesInRepository(pszDir, 1))
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_OpenCloseFilesInRepositoryFolder: can't REP_FSI_S_CloseAllFilesInRepository\n");
  ListLock g;
  ForEachLocation([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    // Data-folder locations are visited here as well, unlike in the removal. The outcome at each
    // location is not collected, so the result is 1 for any non-empty name.
    DIR_SEARCH_S_OpenCloseAllFilesInDirectory((std::string(rec->PhysicalPath) + pszDir).c_str());
    return true;
  });
  return 1;
}

int REP_FSI_S_RenameSubDirectoriesInRepository(const char* pszNew, const char* pszOld) {
  if (!pszNew || !pszOld) return 0;
  // Files under both names are closed, because an open handle in either tree can make the folder
  // rename fail. A failure here is traced and the rename is still tried.
  if (!REP_FSI_S_CloseAllFilesInRepository(pszOld) || !REP_FSI_S_CloseAllFilesInRepository(pszNew))
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RenameSubDirectoriesInRepository can't REP_FSI_S_CloseAllFilesInRepository\n");
  int result = 1;
  ListLock g;
  ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (REP_DB_IsLocationLocked(l) || IsDataFolder(rec)) return true;
    std::string from = std::string(rec->PhysicalPath) + pszOld, to = std::string(rec->PhysicalPath) + pszNew;
    // A location without the old folder is no failure. A call repeated after a partial rename
    // therefore passes over the locations already done.
    if (WIN_Access(from.c_str(), 0) != 0) return true;
    int error = 0;
    // The wait comes before each retry, not before the first attempt, so n attempts wait at most n
    // - 1 times. The list lock is held throughout: raising either constant also lengthens the time
    // other users of the location list may be blocked.
    for (int attempt = 0; attempt < REP_FSI_RENAME_ATTEMPTS; ++attempt) {
      if (attempt) {
        EVENT_LOG_TRACE(8, FSI, "REP_FSI_S_RenameSubDirectoriesInRepository: trying OS rename from [%s] to [%s], retry number %d. prev failure errno=%d\n",
                        from.c_str(), to.c_str(), attempt, error);
        INI_S_Sleep(REP_FSI_RENAME_RETRY_MS);
      }
      if (ml_rename(from.c_str(), to.c_str()) == 0) return true;
      // errno is saved at once, since the trace and sleep calls before the next attempt may change
      // it.
      error = errno;
    }
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_RenameSubDirectoriesInRepository can't rename dir [%s], tried %d times\n",
                    from.c_str(), REP_FSI_RENAME_ATTEMPTS);
    result = 0;
    // The first location that can't be renamed ends the walk. Locations renamed before it keep the
    // new name, and those after it keep the old one.
    return false;
  });
  return result;
}

int REP_FSI_S_DoesDirectoryExistInRepository(const char* pszPath) {
  if (!pszPath || !pszPath[0]) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_DoesDirectoryExistInRepository: NULL Input or empty path name\n");
    return 0;
  }
  int found = 0;
  ListLock g;
  ForEachLocation([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (!IsDataFolder(rec) && Exists(std::string(rec->PhysicalPath) + pszPath)) found = 1;
    // Stops at the first location that has the path.
    return !found;
  });
  return found;
}

// Shares the folder test because that test looks for existence alone and does not ask whether the
// path is a file or a folder.
int REP_FSI_S_DoesFileExistInRepository(const char* pszPath) { return REP_FSI_S_DoesDirectoryExistInRepository(pszPath); }

// Walks the usable locations by path: null gives the first, and a path gives the one after it.
// With A, B and C in the list, null gives A, "A" gives B and "C" gives null. A path that matches
// no usable location also gives null. The result points into the location's record and is not a
// copy, and the list lock is released on return.
const char* REP_FSI_S_GetNextRepositoryLocation(const char* pszPrevious) {
  const char* result = nullptr;
  bool take = pszPrevious == nullptr;
  ListLock g;
  ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (REP_DB_IsLocationLocked(l) || rec->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY) return true;
    if (take) {
      result = rec->PhysicalPath;
      return false;
    }
    // Checked after the take test, so the matching location itself is not returned; the next
    // usable one is. The comparison is exact, including case and slashes.
    if (strcmp(rec->PhysicalPath, pszPrevious) == 0) take = true;
    return true;
  });
  return result;
}

// ---- spreading ---------------------------------------------------------------

int REP_FSI_SpreadFileOnRepository(const char* pszSource, const char* pszSubPath, int flTakeSanityLock) {
  if (!GEN_flInitializationStageCompleted && !GEN_flForceRedundentConfigurationFiles) {
    // A staging copy left now would be spread later in place of the newer file.
    if (pszSource) ml_DeleteFile((std::string(pszSource) + ".tmp").c_str());
    return 1;
  }
  // A caller that asks for the sanity lock does not wait for a running sanity check: the spread is
  // skipped and reported as 1.
  if (flTakeSanityLock && REPLIB_LISTMGR_flSanityCheckInProgress) return 1;
  if (!pszSource) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: szSourcePathis NULL \n");
    return 0;
  }
  std::string destName;
  if (pszSubPath) {
    destName = pszSubPath;
  } else {
    // Takes the text after the last '/': "D:/conf/a.ini" gives "a.ini". The search starts at the
    // second character, so a slash in first place does not count and "/a.ini" is refused. An empty
    // source is tested first, because the search would otherwise begin past its terminator.
    const char* slash = pszSource[0] ? strrchr(pszSource + 1, '/') : nullptr;
    if (!slash) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: Can't find the '//' sign\n");
      return 0;
    }
    destName = slash + 1;
  }
  // Taken after the input checks, so none of the returns above can leave it held. From here on the
  // code must run down to the unlock at the end.
  if (flTakeSanityLock && !REPLIB_LISTMGR_S_LockSanity()) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: call to REPLIB_LISTMGR_S_LockSanity failed\n");
    return 0;
  }
  std::string source = Slashed(pszSubPath ? std::string(pszSource) + "/" + pszSubPath : std::string(pszSource));
  int result = 1;
  {
    // Every location gets one version and the ".sig" of that version, and
    // the process does not end half-way through a copy pair.
    FsiSpreadHold spreading;
    std::string pair;
    if (!FSI_REDUNDENT_S_TakeSignedPair(source.c_str(), &pair)) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: [%s] and its signature can't be read; not spread\n",
                      source.c_str());
      result = 0;
    }
    ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
      // result is 0 when the signed pair could not be taken, and also after a failed copy, so a
      // failure at one location ends the walk at the next.
      if (!result) return false;
      // Storage-bin secondaries get no copy. Data folders do, except those of sub-type 2.
      if (rec->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY || (IsDataFolder(rec) && rec->SubType == 2)) return true;
      REP_DB_CheckLocationAvailability(l);
      // Status is read after the availability check, so that it shows what the check left there.
      // The atomic read allows for other threads writing the field; relaxed order is enough
      // because a single bit is tested and no other data depends on it. An unavailable location is
      // skipped without making the result 0.
      if (!(std::atomic_ref<DWORD>(rec->Status).load(std::memory_order_relaxed) & REP_LOCATION_STATUS_AVAILABLE)) {
        EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: Path %s didn't Exists.", rec->PhysicalPath);
        return true;
      }
      std::string dest = Slashed(std::string(rec->PhysicalPath) + "/" + destName);
      // The source may itself lie in one of the locations, and must not be copied onto itself. The
      // comparison works because both paths went through Slashed.
      if (dest == source) return true;
      std::lock_guard<std::mutex> pairAtDest(SpreadPairLock(dest));
      if (!ml_SafeCopyFile(pair.c_str(), dest.c_str(), FALSE)) {
        result = 0;
        EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: Failed ml_SafeCopyFile [%s] to [%s], error(%d)\n",
                        source.c_str(), dest.c_str(), (int)GetLastError());
        EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: The [%s] file will not be copied\n", (source + ".sig").c_str());
        // The ".sig" is left out when the file was not copied; otherwise the new signature would
        // stand beside the old file.
        return true;
      }
      if (!ml_SafeCopyFile((pair + ".sig").c_str(), (dest + ".sig").c_str(), FALSE)) {
        result = 0;
        EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: Sorry, can't copy from [%s] to [%s], error(%X)\n",
                        (source + ".sig").c_str(), (dest + ".sig").c_str(), (unsigned)GetLastError());
      }
      return true;
    });
    // The staged pair is given back once the walk is over, with the result telling whether the
    // spread succeeded. It must come after the last copy, since all copies read from the pair and
    // not from the source.
    if (!pair.empty()) FSI_REDUNDENT_S_DropSignedPair(source.c_str(), pair.c_str(), result);
  }
  if (flTakeSanityLock && !REPLIB_LISTMGR_S_UnLockSanity())
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_SpreadFileOnRepository: call to REPLIB_LISTMGR_S_UnLockSanity failed\n");
  return result;
}

// Copies the folder pszSource to pszSubDir under each available location that is no storage-bin
// secondary. pszSubDir is appended directly to the physical path, so it must bring its own leading
// separator. pfnCheck may be null; otherwise it can spare a location the copy.
int REP_FSI_S_SpreadDirectoryOnRepository(const char* pszSource, const char* pszSubDir,
                                          int (*pfnCheck)(const char* pszSource, const char* pszDest),
                                          int flTakeSanityLock) {
  if (flTakeSanityLock && REPLIB_LISTMGR_flSanityCheckInProgress) return 1;
  if (!pszSource || !pszSubDir) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: pszSourceDirPathis NULL \n");
    return 0;
  }
  if (flTakeSanityLock && !REPLIB_LISTMGR_S_LockSanity()) {
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: call to REPLIB_LISTMGR_S_LockSanity failed\n");
    return 0;
  }
  int result = 1;
  ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (rec->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY) return true;
    REP_DB_CheckLocationAvailability(l);
    if (!(std::atomic_ref<DWORD>(rec->Status).load(std::memory_order_relaxed) & REP_LOCATION_STATUS_AVAILABLE)) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: Path %s didn't Exists.", rec->PhysicalPath);
      return true;
    }
    if (strlen(pszSource) >= REP_FSI_PATH_SIZE || strlen(rec->PhysicalPath) >= REP_FSI_PATH_SIZE) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: buffer size to small for %s or %s\n", pszSource,
                      rec->PhysicalPath);
      result = 0;
      return false;
    }
    // The 1 is for the trailing backslash, and >= keeps room for the terminator: a path of 10 and
    // a sub-folder of 5 make 16 characters, which need a size of at least 17.
    if (strlen(rec->PhysicalPath) + strlen(pszSubDir) + 1 >= REP_FSI_PATH_SIZE) {
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: szDestName buffer size to small for %s and %s\n",
                      rec->PhysicalPath, pszSubDir);
      result = 0;
      // Ends the walk but not the function, so the sanity lock is still released below.
      return false;
    }
    std::string dest = std::string(rec->PhysicalPath) + pszSubDir + "\\", source = std::string(pszSource) + "\\";
    if (dest == source) return true;
    // pfnCheck is asked only about a destination that exists, and only its answer 1 skips the
    // copy. A missing destination is copied without asking.
    if (Exists(dest) && pfnCheck && pfnCheck(source.c_str(), dest.c_str()) == 1) return true;
    // 2 is the one result taken as success. After any other the walk goes on, so the remaining
    // locations still get their copy.
    if (DIR_SEARCH_S_CopySubDirectories(dest.c_str(), source.c_str(), 0) != 2) {
      result = 0;
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: Sorry, can't copy from [%s] to [%s]\n",
                      source.c_str(), dest.c_str());
    }
    return true;
  });
  if (flTakeSanityLock && !REPLIB_LISTMGR_S_UnLockSanity())
    EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_SpreadDirectoryOnRepository: call to REPLIB_LISTMGR_S_UnLockSanity failed\n");
  return result;
}

int REP_FSI_S_PrintRepositoryStatus(void) {
  PrintToTrace("/%s\\\n", std::string(113, '-').c_str());
  PrintToTrace("|----------------------------------------- Repository Locations State -(Sizes in sectors)--------------------------|\n");
  ForEachLocation([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (IsDataFolder(rec)) return true;
    LONGLONG limit = 0, used = 0;
    if (!REP_DB_GetLocationSizeInSectors(l, &limit, &used))
      EVENT_LOG_TRACE(14, FSI, "REP_FSI_S_PrintRepositoryStatus: REP_DB_GetLocationSizeInSectors failed for location id 0x%x\n",
                      rec->Signature);
    else
      PrintToTrace("|- Location ID: 0x%x\tPath: %s\tTotal Size: %lld\tFree Size: %lld\t-|\n", rec->Signature,
                   rec->PhysicalPath, (long long)limit, (long long)(limit - used));
    return true;
  });
  PrintToTrace("|------------------------------------------ Repository Status - END ----------------------------------------------|\n");
  PrintToTrace("\\%s/\n", std::string(112, '-').c_str());
  return 1;
}

// ---- job files -----------------------------------------------------------------

int REP_FILE_LOCATION_S_GetLocationPath(DWORD dwLocationID, char* pszRoot) {
  if (!pszRoot) {
    EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_GetLocationPath: Null input.\n");
    return 0;
  }
  pszRoot[0] = 0;
  CLocation* l = REP_DB_FindLocationByID(Owner(), dwLocationID);
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
  if (!rec) {
    if (!l)
      EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_GetLocationPathByLocationID: location not found location ID - [%d].\n",
                      (int)dwLocationID);
    else
      EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_GetLocationPathByLocationID: REP_DB_GetLocationParams failed location ID - [%d].\n",
                      (int)dwLocationID);
    EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_GetLocationPath: REP_DB_GetLocationPathByLocationID failed location ID - [%d].\n",
                    (int)dwLocationID);
    return 0;
  }
  snprintf(pszRoot, REP_FSI_PATH_SIZE, "%s", rec->PhysicalPath);
  return 1;
}

// Finds the first primary location of the job that actually holds the file. 1 means that the job's
// list could be read, not that the file was found: an empty pszPrimaryPath with 1 means that no
// primary has it. Both path buffers are required, and the primary one must hold REP_FSI_PATH_SIZE
// characters. The mirror path is just emptied and the mirror ID is left as it was.
int REP_FILE_LOCATION_S_GetLocationPathForFile(const char* pszName, DWORD* pdwPrimaryID, char* pszPrimaryPath,
                                               DWORD* pdwMirrorID, char* pszMirrorPath, const char* pszJobLocations,
                                               int) {
  if (!pszName || !pszPrimaryPath || !pszMirrorPath) {
    EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_S_GetLocationPathForFile: Null input.\n");
    return 0;
  }
  pszPrimaryPath[0] = pszMirrorPath[0] = 0;
  if (!strstr(pszName, "JOB")) {
    EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_S_GetLocationPathForFile: does not support non-job location search .\n");
    return 0;
  }
  DWORD job = JOB_LOCATION_LIST_S_JobIDFromName(pszName);
  // prev = 0 asks for the first location of the job, and a returned loc of 0 marks the end of the
  // list.
  DWORD prev = 0, loc = 0, role = 0;
  for (;;) {
    if (!JOB_LOCATION_LIST_S_GetNextLocation(job, prev, &loc, &role, pszJobLocations)) {
      EVENT_LOG_TRACE(12, FSI, "REP_FILE_LOCATION_S_GetNextJobLocation: JOB_LOCATION_LIST_S_GetNextLocation failed.\n");
      return 0;
    }
    if (!loc) return 1;
    // Must be set before the continues below; otherwise the same location would be asked for again
    // without end. With locations 3 (not primary), 7 (primary, file missing) and 9 (primary, file
    // present), prev goes 0, 3, 7 and the call returns with ID 9.
    prev = loc;
    if (role != JOB_LOCATION_LIST_ROLE_PRIMARY) continue;
    char root[REP_FSI_PATH_SIZE];
    // A location that can't be resolved does not end the search; a later primary may still hold
    // the file.
    if (!REP_FILE_LOCATION_S_GetLocationPath(loc, root)) continue;
    std::string candidate = std::string(root) + pszName;
    // A candidate too long for the caller's buffer is passed over, so the path returned is never a
    // truncated one.
    if (candidate.size() < REP_FSI_PATH_SIZE && WIN_Access(candidate.c_str(), 0) == 0) {
      if (pdwPrimaryID) *pdwPrimaryID = loc;
      snprintf(pszPrimaryPath, REP_FSI_PATH_SIZE, "%s", candidate.c_str());
      return 1;
    }
    pszPrimaryPath[0] = 0;
  }
}

int REP_FSI_INTERNAL_RestoreFilePrimaryToMirror(const char* pszName) {
  char primary[REP_FSI_PATH_SIZE] = "", mirror[REP_FSI_PATH_SIZE] = "";
  DWORD id = 0, mirrorID = 0;
  // The path is tested besides the result, because the look-up returns 1 with an empty path when
  // no primary holds the file. A null name is turned away by the look-up itself, which is why the
  // trace below guards against it.
  if (!REP_FILE_LOCATION_S_GetLocationPathForFile(pszName, &id, primary, &mirrorID, mirror, nullptr, 0) || !primary[0]) {
    EVENT_LOG_TRACE(12, FSI, "REP_FSI_INTERNAL_RestoreFilePrimaryToMirror: failed to REP_FILE_LOCATION_S_GetLocationPathForFile - [%s].\n",
                    pszName ? pszName : "");
    return 0;
  }
  EVENT_LOG_TRACE(12, FSI, "REP_FSI_INTERNAL_RestoreFilePrimaryToMirror: no mirror location for [%s].\n", primary);
  EVENT_LOG_TRACE(12, FSI, "REP_FSI_INTERNAL_RestoreFilePrimaryToMirror: failed to REP_FSI_INTERNAL_CopyFileToMirror - [%s].\n",
                  pszName);
  return 0;
}
