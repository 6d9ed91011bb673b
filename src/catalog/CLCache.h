// The catalogs' logical browse views, as far as the agent registry needs them
// until the catalog subsystem lands here: no view is built yet, so freeing
// them only counts the request.
#pragma once

#include "catalog/CatCache.h"
#include "platform/WinTypes.h"

// Operations
// Frees both logical browse views so that they are rebuilt; 1.
int CLCACHE_S_FreeLogicView(void);
// How many times the views were freed since the process started.
DWORD CLCACHE_S_GetFreeLogicViewCount(void);
// Rebuilds the logical views from the history; 1 (no view is built yet).
int CLCACHE_S_RefreshLogicView(void);
// A view update request of a job's catalog (scan-thread action 4): answered
// 1 until the catalog cache lands.
int CLCACHE_UpdateLogicView(void* pvRequest);
// A file-level browse or restore request (scan-thread action 3): answered 1
// until file-level access lands.
int FLR_S_PerformAction(void* pvRequest);
