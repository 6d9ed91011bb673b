// The continuous-data services the job manager calls, with the least
// behaviour until continuous data protection lands here: no job has
// continuous data yet, so finalising one only counts the call.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "platform/WinTypes.h"

#include <atomic>

// Globals
// Serialises continuous-data writes; made on first use.
extern M_SEMAPHORE_HANDLE_def* SCS_hReadWriteProtectionSemaphore;
// Calls of SCS_FinalizeContinuousJob since the process started (tests).
extern std::atomic<DWORD> SCS_dwStandInFinalizeCalls;

// Operations
// Closes the job's continuous data and control files (status 2); 1.
int SCS_FinalizeContinuousJob(DWORD dwJobID, DWORD dwStatus);
