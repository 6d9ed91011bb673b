// The name the CIFS server announces, as the rest of the server names it:
// "KZ-" and the machine's host name in upper case, cut at 16 characters, or
// "KZSRV" when the host name cannot be read.
#pragma once

#include "catalog/cifs/UsrCifs.h"

// The server name into a buffer of CIFS_SERVER_NAME_MAX + 1 bytes; 1.
int CIFS_S_GetServerName(char* pszOut);
