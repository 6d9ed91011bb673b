// What the rest of the server asks of the indexed search until it lands: the
// de-index list of removed jobs.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

// Puts a job on the search de-index list; 1.
int ADVANCED_SEARCH_S_deindexJob(DWORD dwJobID);
// The jobs put on the list so far, oldest first.
std::vector<DWORD> ADVANCED_SEARCH_S_GetDeindexedJobs(void);
