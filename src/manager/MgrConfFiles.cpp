// The manager's side of the configuration files as far as the configuration
// engine and the general configuration need it today: the opener of the
// in-progress, state and policies files, the refresh of a file's redundant
// copies and the heart-beat sender address. The install record that guards
// against re-creating those files, and the signature files and repository
// copies, come with the manager proper; until then a guarded open is a plain
// open and a refresh has nothing to do.
#include "manager/MGR.h"

#include "service/Conf.h"
#include "service/EventLog.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

char szMGRInprogress[MAX_PATH * 2] = "";
char szMGRState[MAX_PATH * 2] = "";
char szMGRConf[MAX_PATH * 2] = "";

int MGR_S_OpenHistoryEnvelop(const char* pszPath, int iOpenType, int iCheckFlag, const char* pszTag) {
  (void)pszTag;
  return CONF_OpenFile(pszPath, iOpenType, iCheckFlag);
}

int MGR_S_RedundantConfigurationFile(const char* pszPath, int iFlag) {
  (void)pszPath;
  (void)iFlag;
  return 1;
}

void HEART_BEAT_S_GetDefaultSender(char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return;
  char host[256] = "";
  char domain[256] = "";
  bool haveHost = gethostname(host, sizeof host - 1) == 0 && host[0];
  bool haveDomain = getdomainname(domain, sizeof domain - 1) == 0 && domain[0] && strcmp(domain, "(none)") != 0;
  if (!haveHost) {
    EVENT_LOG_TRACE(12, HEARTBEAT, "HEART_BEAT_S_GetDefaultSender: NetWkstaGetInfo failed, using default name\n");
    snprintf(pszOut, dwSize, "%s", "quorvane@localhost");
    return;
  }
  // A host without a domain name stays addressable on its own network.
  snprintf(pszOut, dwSize, "%s@%s", host, haveDomain ? domain : "localdomain");
}
