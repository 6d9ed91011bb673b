// The copy-on-write side's members inside a job record (its data mover
// area B): whether a quick copy-on-write may run on the job and whether one
// does. Cleared at the job's creation.
#pragma once

#include "platform/WinTypes.h"

// Records
struct COW_JOB_AREA_def {
  DWORD flQuickCOWAllowed;
  DWORD eQuickCOWOnThisJob;  // 0 at creation
};
