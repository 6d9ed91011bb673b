// The walks of the repository's locations for the redundant configuration
// files: the spread of a file to every location, the start-up reconciliation
// of one file with its copies and the look-up of a repository path.
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Covers both bin types, which ForEachLocation passes over, so no copy of a file is looked for in
// a bin.
bool IsStorageBin(const _REPOSITORY_LOCATION_PARAMATERS_def* p) {
  return p->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY || p->Type == REPOSITORY_LOCATION_TYPE_SB_BIN;
}

// The type alone does not separate the data folder from the mirror: both carry the data folder
// type, and only the sub type, 2 here and 1 in IsMirror, tells them apart.
bool IsDataFolder(const _REPOSITORY_LOCATION_PARAMATERS_def* p) {
  return p->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER && p->SubType == 2;
}

// A walk does visit the mirror, but both callers rank it below the other locations.
bool IsMirror(const _REPOSITORY_LOCATION_PARAMATERS_def* p) {
  return p->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER && p->SubType == 1;
}

// Folder + "/" + name, with backslashes made slashes and no doubled separator.
std::string Join(const char* pszFolder, const char* pszName) {
  std::string s = pszFolder;
  for (char& c : s)
    if (c == '\\') c = '/';
  // An empty folder gets no slash, which would turn a bare name into a path from the root.
  // "D:\Rep" with "a.cfg" gives "D:/Rep/a.cfg"; backslashes inside the name are left as they are.
  if (!s.empty() && s.back() != '/') s += '/';
  return s + pszName;
}

// Only '/' counts as a separator, so backslashes must be converted before the call. The result
// points into the argument and lives no longer than it.
const char* LastPart(const char* pszPath) {
  const char* s = strrchr(pszPath, '/');
  return s ? s + 1 : pszPath;
}

// The locations a walk visits, in list order.
template <class F>
void ForEachLocation(F&& visit) {
  // Without the repository manager there is no list, and the callers simply see no visit.
  if (!pRepManager.load()) return;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    // A location without a path must be skipped, since Join would then give a name relative to the
    // current folder.
    if (!p || IsStorageBin(p) || IsDataFolder(p) || !p->PhysicalPath[0]) continue;
    // The visitor returns true to go on and false to end the walk.
    if (!visit(p)) return;
  }
}

}  // namespace

// REP_FSI_SpreadFileOnRepository is the file store's (RepFsiOps.cpp).

int FSI_REDUNDENT_SyncRedundentConfigurationFile(const char* pszPath, const char* pszSubPath, int* pflWasCopied) {
  // The flag is cleared only after all argument checks, so a return of 0 leaves the caller's value
  // as it was.
  if (!pflWasCopied) {
    EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Sorry pflWasCopiedFromRepository is NULL \n");
    return 0;
  }
  if (!pszPath) {
    EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: SOrry szSourcePath is NULL \n");
    return 0;
  }
  // The search starts one character in, hence the test for an empty string before it. "/a.cfg" is
  // refused and "/data/a.cfg" accepted.
  if (!pszSubPath && (!pszPath[0] || !strchr(pszPath + 1, '/'))) {
    EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Can't find the '//' sign\n");
    return 0;
  }
  *pflWasCopied = 0;
  std::string server = pszSubPath ? Join(pszPath, pszSubPath) : std::string(pszPath);
  for (char& c : server)
    if (c == '\\') c = '/';
  const std::string serverSig = server + FSI_REDUNDENT_SIG_SUFFIX;
  // A write or a signing cut short by the end of the process is no damage.
  FSI_REDUNDENT_S_MendCutSigning(server.c_str());
  // Stays 0 unless the server's file is good. As 0 is the failure value, the first valid copy then
  // differs from it and is taken.
  uint64_t current = 0;
  const int found = FSI_REDUNDENT_S_CheckFile(server.c_str(), 1, &current);
  if (found != FSI_FOUND_GOOD) {
    EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Failed FSI_REDUNDENT_SignatureFile [%s] \n",
                    server.c_str());
    // A damaged version goes aside, with its ".sig", before a copy is
    // written in its place; the operator is told either way.
    if (found != FSI_FOUND_ABSENT && !FSI_REDUNDENT_S_MoveDamagedAside(server.c_str(), found))
      EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Failed\tRenameConfigurationFiles [%s] and sig",
                      server.c_str());
  }
  std::string restoredFrom;
  const char* part = pszSubPath ? pszSubPath : LastPart(server.c_str());
  // Once this is set, a mirror copy that differs no longer replaces the server's file.
  bool agreementSeen = false;
  // A valid copy outside the mirror wins over the server's file even when that file is valid too.
  // With signatures 5 on the server, 7 at the first location and 9 at the second, both are copied
  // in turn and the server ends with 9.
  ForEachLocation([&](_REPOSITORY_LOCATION_PARAMATERS_def* p) {
    const std::string copy = Join(p->PhysicalPath, part);
    // A location can lead back to the server's own file, which must not be copied onto itself.
    if (strcasecmp(copy.c_str(), server.c_str()) == 0) return true;
    // A missing copy is not damage; this function reads from the locations and leaves filling them
    // to the spread.
    if (ml_GetFileAttributes(copy.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    const std::string copySig = copy + FSI_REDUNDENT_SIG_SUFFIX;
    uint64_t value = 0;
    const int copyFound = FSI_REDUNDENT_S_CheckFile(copy.c_str(), 1, &value);
    if (copyFound != FSI_FOUND_GOOD) {
      EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile (on locations): Failed FSI_REDUNDENT_SignatureFile [%s] \n",
                      copy.c_str());
      if (!FSI_REDUNDENT_S_MoveDamagedAside(copy.c_str(), copyFound))
        EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Failed\tRenameConfigurationFiles [%s] and sig",
                        copy.c_str());
      return true;
    }
    if (value == current) {
      agreementSeen = true;
      return true;
    }
    *pflWasCopied = 1;
    if (IsMirror(p) && agreementSeen) return true;
    current = value;
    EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Redundent file is better [%s] > [%s] (Copying) \n",
                    copy.c_str(), server.c_str());
    // Through a temporary name: a failed copy leaves the previous version.
    if (!ml_SafeCopyFile(copy.c_str(), server.c_str(), FALSE)) {
      EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile: Failed ml_CopyFile [%s] to [%s]. Error (%d)\n",
                      copy.c_str(), server.c_str(), errno);
      return true;
    }
    EVENT_LOG_TRACE(4, FSI, "FSI_SyncRedundentConfigurationFile: Prev version (if existed) of [%s] was overriden\n",
                    server.c_str());
    restoredFrom = copy;
    // The ".sig" follows its file, and agreement is noted here only when both have arrived.
    if (ml_SafeCopyFile(copySig.c_str(), serverSig.c_str(), FALSE)) {
      EVENT_LOG_TRACE(4, FSI, "FSI_SyncRedundentConfigurationFile (sig): Prev version (if existed) of [%s] was overriden\n",
                      serverSig.c_str());
      agreementSeen = true;
    } else {
      EVENT_LOG_TRACE(14, FSI, "FSI_SyncRedundentConfigurationFile (sig): Failed ml_CopyFile [%s] to [%s]. Error (%d)\n",
                      copySig.c_str(), serverSig.c_str(), errno);
    }
    return true;
  });
  // The version in force is the last copy taken.
  if (!restoredFrom.empty()) FSI_REDUNDENT_S_ReportRestored(server.c_str(), restoredFrom.c_str());
  return 1;
}

int FSI_REDUNDENT_S_FindARepositoryPath(char* pszBuffer, DWORD* pdwLength) {
  if (!pszBuffer || !pdwLength || !*pdwLength) return 0;
  std::string chosen;
  bool repository = false;
  ForEachLocation([&](_REPOSITORY_LOCATION_PARAMATERS_def* p) {
    if (IsMirror(p)) {
      if (chosen.empty()) chosen = p->PhysicalPath;
      return true;
    }
    // Any location but the mirror settles the search and replaces a mirror path remembered earlier
    // in the walk.
    chosen = p->PhysicalPath;
    repository = true;
    return false;
  });
  (void)repository;
  if (chosen.empty()) return 0;
  const DWORD size = *pdwLength;
  // The zeros supply the terminator for both copies below.
  memset(pszBuffer, 0, size);
  for (char& c : chosen)
    if (c == '\\') c = '/';
  // The terminator needs a byte too, so a buffer of 10 holds at most 9 characters. The doubled
  // size is just the next size to try: a path of 50 characters takes a caller from 10 over 20 and
  // 40 to 80.
  if (chosen.size() >= size) {
    memcpy(pszBuffer, chosen.data(), size - 1);
    *pdwLength = size * 2;
    EVENT_LOG_TRACE(14, MGR, "FSI_REDUNDENT_S_FindARepositoryPath: Failed to copy path due to repository path too long\n");
    return 0;
  }
  memcpy(pszBuffer, chosen.data(), chosen.size());
  *pdwLength = static_cast<DWORD>(chosen.size());
  return 1;
}
