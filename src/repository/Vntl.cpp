#include "repository/Vntl.h"

#include "repository/RepDb.h"
#include "service/EventLog.h"

#include <atomic>
#include <cstring>

static std::atomic<VNTL_FILE_DELETE_FUNCTION> VNTL_pfnFileDelete{nullptr};

static bool VNTL_EndsWith(const char* s, const char* end) {
  size_t a = strlen(s), b = strlen(end);
  return a >= b && strcmp(s + a - b, end) == 0;
}

int REP_FSI_S_IsDedupedFile(const char* pszPath) {
  if (!pszPath || REPLIB_MGR_S_GetRepositoryType() != REPLIB_MGR_REPOSITORY_TYPE_DEDUPED) return 0;
  return strstr(pszPath, "MBLK") && (VNTL_EndsWith(pszPath, ".DAT") || VNTL_EndsWith(pszPath, ".DDPDAT")) ? 1 : 0;
}

void VNTLFileDelete(const char* pszPath) {
  VNTL_FILE_DELETE_FUNCTION pfn = VNTL_pfnFileDelete.load();
  if (!pfn) {
    EVENT_LOG_TRACE(14, GENERAL, "VNTLFileDelete: VNTL not initialized. repository is set to null.\n");
    return;
  }
  if (pszPath) pfn(pszPath);
}

void VNTL_S_RegisterFileDelete(VNTL_FILE_DELETE_FUNCTION pfnDelete) { VNTL_pfnFileDelete.store(pfnDelete); }
