// The configuration-files lock (MGR_hConfigurationFilesProtectionSemaphore)
// held for a scope by the job manager's readers and writers of the
// in-progress file (nothing is taken while the manager has not made it),
// and the read-only open of such a file.
#pragma once

#include "manager/MGR.h"
#include "platform/mlFileFunctions.h"
#include "service/Conf.h"

// Opens a configuration file for reading; -1 at once when there is none
// (the engine would wait and try again).
inline int JOB_OpenForReading(const char* pszPath) {
  if (!pszPath || !pszPath[0] || ml_access(pszPath, 0) != 0) return -1;
  return CONF_S_OpenFile(pszPath, CONF_OPEN_READ_ONLY, 1);
}

class JOB_CONF_LOCK {
 public:
  JOB_CONF_LOCK() {
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  }
  ~JOB_CONF_LOCK() {
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  }
  JOB_CONF_LOCK(const JOB_CONF_LOCK&) = delete;
  JOB_CONF_LOCK& operator=(const JOB_CONF_LOCK&) = delete;
};
