// The synchroniser's completion of pending refines as the manager calls it.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

// Completes every pending refine as if the agents had answered (every 5 s); 1.
int COW_SYNC_S_FakeCheckpoints(void);
// Calls counted by the stand-in until the synchroniser lands.
extern std::atomic<DWORD> COW_SYNC_dwStandInFakeCheckpoints;
