// STAND-IN for file-level access, run on the scan threads: answered 1 until
// its subsystem lands.
#include "catalog/CLCache.h"

int FLR_S_PerformAction(void*) { return 1; }
