/*
 * Defines the job error limit, atomic so threads can share it.
 */
#include "datamover/DmErrors.h"

std::atomic<DWORD> DM_dwMaximumErrorsPerJob{10};
