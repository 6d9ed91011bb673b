// The data mover's limit of read errors in a job, until the data mover's
// engine lands here: a completed job with errors up to this many is kept
// but marked uncertain.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

// Globals
// The largest number of errors a job may meet and still complete (default 10).
extern std::atomic<DWORD> DM_dwMaximumErrorsPerJob;
