// The data mover's throttle, as the administrative clients and the scan
// threads use it (DM.h has the rest of the engine).
#pragma once

#include "platform/WinTypes.h"

// Adds dwWeight / 10 one-millisecond pauses before the data mover's next
// messages, at most 100 pending; 1.
int DM_S_SlowOperation(DWORD dwWeight);
