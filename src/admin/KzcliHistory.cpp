#include "admin/KzcliHistory.h"

#include "foundation/DebugSemaphore.h"
#include "manager/MGR.h"
#include "repository/LocationParams.h"
#include "repository/RepDb.h"
#include "service/EventLog.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

int KZCLI_S_CopyHistoryFromRepositoryToDisk(const char* pszDestination) {
  if (!pszDestination) return 0;
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  std::error_code ec;
  std::filesystem::path dataFolder = std::filesystem::weakly_canonical(data, ec);
  std::string source;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && source.empty();
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    if (!p || !p->PhysicalPath[0]) continue;
    if (std::filesystem::weakly_canonical(p->PhysicalPath, ec) == dataFolder) continue;
    source = std::string(p->PhysicalPath) + KZCLI_HISTORY_FILE_NAME;
  }
  if (source.empty()) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_S_CopyHistoryFromRepositoryToDisk: no repository location to copy from\n");
    return 0;
  }
  if (MGR_hConfigurationFilesProtectionSemaphore &&
      !M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, KZCLI_HISTORY_LOCK_WAIT_MS)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_S_CopyHistoryFromRepositoryToDisk: the configuration files are busy\n");
    return 0;
  }
  bool ok = std::filesystem::copy_file(source, pszDestination, std::filesystem::copy_options::overwrite_existing, ec);
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (!ok)
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_S_CopyHistoryFromRepositoryToDisk: copy of %s failed (%s)\n", source.c_str(),
                    ec.message().c_str());
  return ok ? 1 : 0;
}
