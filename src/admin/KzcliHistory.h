// The administrative interface's copy of the job history file to a folder
// of the caller's, as disaster recovery takes it for each chain.
#pragma once

#include "platform/WinTypes.h"

#define KZCLI_HISTORY_FILE_NAME "history.txt"
#define KZCLI_HISTORY_LOCK_WAIT_MS 10000

// Copies "history.txt" from the first repository location whose type is not
// 7 (the server's data folder) over the destination, holding the
// configuration-files lock (waiting at most 10 s for it); 1 on success, 0
// at once when there is no such location, 0 when the lock is busy or the
// copy fails.
int KZCLI_S_CopyHistoryFromRepositoryToDisk(const char* pszDestination);
