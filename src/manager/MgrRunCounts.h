// Run counters of (policy, schedule) pairs kept in the state file's
// "Scheduling JOBS" section.
#pragma once

#include "platform/WinTypes.h"

// The run count of (schedule, policy); with delta 0 only reads it, otherwise
// adds the delta. 0 when the pair has no counter.
DWORD MGR_IncreaseHistoryJobCountByID(INT iActionItemID, INT iJobID, INT iDelta);
