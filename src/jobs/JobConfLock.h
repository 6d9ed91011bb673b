// The configuration-files lock (MGR_hConfigurationFilesProtectionSemaphore)
// held for a scope by the job manager's readers and writers of the
// in-progress file; nothing is taken while the manager has not made it.
#pragma once

#include "manager/MGR.h"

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
