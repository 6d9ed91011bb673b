// The copy of the repository's job history to a file of the caller's: for
// the administrative clients (0x1410, a name inside the data folder) and for
// disaster recovery (any path of its own).
#include "admin/KzcliHistory.h"

#include "admin/KzCli.h"
#include "admin/KzCliFamilies.h"
#include "foundation/DebugSemaphore.h"
#include "manager/MGR.h"
#include "repository/LocationParams.h"
#include "repository/RepDb.h"
#include "security/Crypto.h"
#include "security/Users.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <strings.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

int KZCLI_S_CopyHistoryFromRepositoryToDisk(const char* pszDestination) {
  if (!pszDestination) return 0;
  std::string source;
  // The walk stops at the first location that yields a source. Locations without parameters are
  // passed over like the data folder, and the file's existence is not tested here: if it is
  // missing, the copy fails and later locations are not tried.
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && source.empty();
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    if (!p || p->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER) continue;
    source = std::string(p->PhysicalPath) + "/" + KZCLI_HISTORY_FILE_NAME;
  }
  if (source.empty()) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_S_CopyHistoryFromRepositoryToDisk: Copying history file from a non-common location is "
                    "impossible, There is no such location\n");
    return 0;
  }
  // When the semaphore has not been created the copy runs without a lock, and the release below
  // makes the same null test.
  if (MGR_hConfigurationFilesProtectionSemaphore &&
      !M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, KZCLI_HISTORY_LOCK_WAIT_MS)) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_S_CopyHistoryFromRepositoryToDisk: Copying history file is currently impossible, "
                    "MGR_hConfigurationFilesProtectionSemaphore is occupied\n");
    return 0;
  }
  std::error_code ec;
  // The error_code form reports failures without throwing, so the semaphore is given back on every
  // outcome. Missing folders of the destination are not created; the copy then fails and the
  // answer is 0.
  const bool ok = fs::copy_file(source, pszDestination, fs::copy_options::overwrite_existing, ec);
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (!ok)
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_S_CopyHistoryFromRepositoryToDisk: failed to ml_CopyFile [%s] to dest [%s]\n",
                    source.c_str(), pszDestination);
  return ok ? 1 : 0;
}

// The data folder's path of a client's destination, or empty when refused.
static fs::path KZCLI_ClientHistoryPath(const char* pszDestination) {
  if (!pszDestination || !pszDestination[0]) return {};
  // Backslashes become slashes first, so the checks below see the same path parts for "sub\h.txt"
  // and "sub/h.txt".
  std::string name = pszDestination;
  for (char& c : name)
    if (c == '\\') c = '/';
  // An absolute right-hand side would replace the data folder in the path join further down, so a
  // leading slash is refused; a colon is refused anywhere, which covers drive names such as "C:".
  if (name[0] == '/' || name.find(':') != std::string::npos) return {};
  const fs::path relative(name);
  // Only a whole part equal to ".." is refused; "a..b" is an ordinary name.
  for (const fs::path& part : relative)
    if (part == "..") return {};
  // "sub/" names a folder and no file, so it is refused.
  if (!relative.has_filename()) return {};
  const std::string file = relative.filename().string();
  // These names are refused in every subfolder and in any letter case, as are names ending in
  // ".sig".
  if (strcasecmp(file.c_str(), CRYPTO_KEY_FILE_NAME) == 0 || strcasecmp(file.c_str(), MGR_INSTALL_FILE_NAME) == 0)
    return {};
  if (file.size() >= 4 && strcasecmp(file.c_str() + file.size() - 4, ".sig") == 0) return {};
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  std::error_code ec;
  // weakly_canonical resolves the part of the path that exists and accepts a tail that does not,
  // so a new file can be named. The protected files are brought to the same form below, which
  // makes the comparison one of locations and not of spellings.
  const fs::path target = fs::weakly_canonical(fs::path(data) / relative, ec);
  if (ec) return {};
  const char* const protectedFiles[] = {szMGRHistory, szMGRInprogress, szMGRState,     szMGRConf,
                                        szMGRKZVersionFile, szUSERUsers_Enc, szGeneralConfQuelmConf};
  for (const char* p : protectedFiles) {
    if (!p[0]) continue;
    if (fs::weakly_canonical(p, ec) == target) return {};
  }
  return target;
}

// Gives the same verdict as the copy command, but copies nothing.
int KZCLI_IsClientHistoryDestination(const char* pszDestination) {
  return KZCLI_ClientHistoryPath(pszDestination).empty() ? 0 : 1;
}

static int KZCLI_CopyHistoryCommand(KZCLI_EXEC_def* e) {
  const fs::path target = KZCLI_ClientHistoryPath(e->pszString1);
  if (target.empty()) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_COPY_HISTORY_FROM_REPOSITORY_TO_DISK: destination [%s] refused\n",
                    e->pszString1);
    e->iInteger = 0;
    return 1;
  }
  // The resolved path is passed on, not the client's text, so the copy goes to the path that was
  // checked.
  e->iInteger = KZCLI_S_CopyHistoryFromRepositoryToDisk(target.c_str());
  return 1;
}

int KZCLI_S_RegisterHistoryCommands(void) {
  return KZCLI_S_SetCommandHandler(0x1410, KZCLI_CopyHistoryCommand, KZCLI_CLASS_CONFIG, 0);
}
