// The synchronisation share and lock file the server shares with the mount
// tool, prepared once at start-up. The account given to the share is the
// repository share user; without one, "Everyone", which the lock file's
// module replaces with the mount tool's group.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define REPLIB_MGR_SYNC_DEFAULT_USER "Everyone"
#define REPLIB_MGR_SYNC_DEFAULT_DOMAIN "TORVILBRISKO"

// Operations
// pszSyncFile: the synchronisation folder without a trailing separator, in a
// buffer of WIN_UTILS_SYNC_PATH_SIZE bytes; it holds the lock file's path
// afterwards. 1, or 0 (an empty folder text, or the share or file could not
// be prepared).
int REPLIB_MGR_S_InitPrcessesSynchronization(char* pszSyncFile);
