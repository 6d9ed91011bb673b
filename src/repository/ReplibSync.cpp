/*
 * Picks the account for the synchronisation share, the stored repository share user or else the
 * default pair, and passes it with the folder to WinUtils_S_SyncInit, whose result is returned.
 */
#include "repository/ReplibSync.h"

#include "service/WinUtilsSync.h"
#include "security/AccountsPolicy.h"

int REPLIB_MGR_S_InitPrcessesSynchronization(char* pszSyncFile) {
  if (!pszSyncFile || !pszSyncFile[0]) return 0;
  char buffer[USER_ENTRY_SIZE];
  DWORD len = sizeof buffer;
  char* domain = nullptr;
  char* user = nullptr;
  const char* pszUser = REPLIB_MGR_SYNC_DEFAULT_USER;
  const char* pszDomain = REPLIB_MGR_SYNC_DEFAULT_DOMAIN;
  if (USER_S_GetRepShareUserAndDomain(buffer, &len, &domain, &user) && user && user[0]) {
    pszUser = user;
    // The default domain goes only with the default user.
    pszDomain = domain ? domain : "";
  }
  return WinUtils_S_SyncInit(pszSyncFile, pszUser, pszDomain);
}
