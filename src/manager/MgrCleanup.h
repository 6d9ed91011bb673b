// The general cleanup process: it first removes the jobs of deleted
// policies, then starts the data mover's cleanup on one chain due for
// automatic consolidation at a time, advanced by the manager's timer
// ("tMGR_C", every 60 ticks or 5 ticks after an acceleration request), and
// ends with a report of the space freed. "server/DoNotRunCleanUp" holds
// every start back.
#pragma once

#include "platform/WinTypes.h"

// Customer-log entries of the process.
#define MGR_CLOG_CLEANUP_STARTED 1519
#define MGR_CLOG_CLEANUP_ENDED 1520

// Operations
// 1 when the request was handled (started, already running, or held back
// by the flag file), 0 for a null out-parameter or while a repository is
// being removed; *pflStarted is 1 only when this call started the process.
int MGR_S_InitiateCleanUpProcessIfAllowed(DWORD* pflStarted);
// One timer step; 1.
int MGR_S_ContinueCleanUpProcessOnTimer(void);
// Empties the list of chains due so that the process ends after the chain
// being cleaned; 1.
int MGR_S_StopCleanUpProcessASAP(void);
// Probes "server/DoNotRunCleanUp" and sets MGR_flDoNotRunCleanUpExists; 1.
int MGR_S_DoesDoNotRunCleanUpExists(void);
