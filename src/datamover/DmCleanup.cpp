#include "datamover/DmCleanup.h"

int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void) { return 0; }

// The cleanup keeps no persisted state yet, so it is ready at once.
int DM_CLEANUP_S_HasCleanupFinishedInitialization(void) { return 1; }

int DM_CLEANUP_S_ChangeState(DWORD) { return 1; }

int DM_CLEANUP_S_Proceed(void) { return 1; }
