// The data mover's cleanup state as the status indications read it, until
// the cleanup (consolidation) engine lands here.
#pragma once

// Operations
// 1 while a cleanup job runs in the data mover, else 0; no lock.
int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void);
