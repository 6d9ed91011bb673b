// The end of an application database quiesce on a job's agents (0x508).
#pragma once

#include "platform/WinTypes.h"

// Operations
// Sends the quiesce stop to the job's agents with the log-purge request; 1
// when sent or when there is nothing to thaw.
int AGI_S_DBQuieseStop(DWORD dwJobID, DWORD dwPurgeLogs);
