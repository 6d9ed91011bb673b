#include "datamover/DmCleanup.h"

int DM_CLEANUP_S_IsCleanupHappeningNoLocking(void) { return 0; }
