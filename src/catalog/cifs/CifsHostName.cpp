/*
 * Reads the host name and has CIFS_S_BuildServerName format it, falling back when it is empty.
 */
#include "catalog/cifs/CifsHostName.h"

#include "service/WinUtilsCards.h"

int CIFS_S_GetServerName(char* pszOut) {
  char host[CIFS_HOST_NAME_ROOM + 1] = "";
  DWORD size = sizeof host;
  CIFS_S_BuildServerName(WinUtils_S_GetHostName(host, &size) == 1 && host[0] ? host : nullptr, pszOut);
  return 1;
}
